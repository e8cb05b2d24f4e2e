// Pieces of the rollback state format that its writer, reader and differ
// share (see Rollback_State.h for the layout).
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "rollback/Rollback_State.h"

// The tag before the body of an array or a non-instance object.
constexpr uint8_t kRollbackTagFirst = 0;  // s32 new object index, then the body
constexpr uint8_t kRollbackTagSeen = 1;   // s32 the index of its first occurrence
constexpr uint8_t kRollbackTagOwner = 2;  // the instance whose record is being written
constexpr uint8_t kRollbackTagNone = 3;   // no array: s32 0 follows

// A string value without text is written as this one-character text, and
// that text reads back as a string without text.
constexpr const char* kRollbackNoText = "\x04";

// Fixed part of an instance record before its path flag: flags, object,
// sprite, nine image floats, blend, mask, two depths, thirteen motion floats,
// four box floats, persistent, twelve alarms.
constexpr int32_t kRollbackRecordHead = 4 * (3 + 9 + 2 + 2 + 13 + 4 + 1 + 12);

// The function index of the script whose constructor made the struct (its
// statics are the struct's prototype); -1 for any other struct.
int32_t RollbackFormat_ConstructorIndex(VXObjectBase* object);
// The set (id, value cell) pairs of the object's own variables by ascending id.
void RollbackFormat_SortedVariables(VXObjectBase* object, std::vector<std::pair<int32_t, RValue*>>& out);
// Managed, neither marked deleted nor waiting for a deferred destroy.
bool Rollback_IsSavedInstance(const CInstance* instance);
// Rollback_ReadDetachedInstances, raising its error only when asked.
bool RollbackFormat_ReadDetached(const uint8_t* state, size_t length, size_t offset, std::vector<CInstance*>& out,
                                 size_t* end, bool raise);
