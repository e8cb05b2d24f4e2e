// The time-source family of built-ins (time_source_create and its
// companions, call_later, call_cancel, the beat conversions) and the cores
// they call. Every core looks the source up by id (roots 0 and 1 and their
// trees; call_cancel: root 2's tree), refuses what the source's kind does not
// allow with a console message, and calls the class operations of
// TimeSource.h.
//
// Main thread only.
#pragma once

#include <cstdint>

#include "script/Code_Value.h"

class CTimeSource;

// Registers the 21 names in their fixed order.
void RegisterTimeSourceBuiltins();

// ---- cores --------------------------------------------------------------------------------

// The source with the id under roots 0 and 1, destroyed ones excluded; null
// (with the index message when report is set) when none.
CTimeSource* TimeSource_Find(int32_t id, bool report);
// The new source's id, or -1 (messages written).
int32_t TimeSource_Create(int32_t parentId, double period, int32_t units, const RValue* callback,
                          const RValue* arguments, int64_t repetitions, int32_t expiryType);
void TimeSource_Destroy(int32_t id);
void TimeSource_DestroyTree(int32_t id);
int32_t TimeSource_CallLater(double period, int32_t units, const RValue* callback, bool loop);
void TimeSource_CallCancel(int32_t id);
