// Event dispatch: runs event (type, subtype) of an object for an instance,
// guarding against runaway nesting, publishing the current event to the
// built-in variables event_type, event_number and event_object, and gating
// what runs while a room change is pending. Also the display names of
// events and keys for error reports.
//
// Invariants: EventDepth and the current event object, type and number are
// restored however a perform ends (normal exit or a script exception), so
// the values code sees are always those of the innermost perform running.
//
// Main thread only.
#pragma once

#include <cstdint>

class CInstance;
class CEvent;
class CGameObject;
class VXObjectBase;
class VMActivationRun;

// Performs in progress.
extern int32_t EventDepth;
// The owner of the running event's code (not the instance's object).
extern int32_t g_CurrentEventObject;
// 100000 while a timeline moment runs.
extern int32_t g_CurrentEventType;
// A timeline moment's step time while it runs.
extern int32_t g_CurrentEventNumber;
// g_ArgumentRelative (vm/Code_VariableAccess.h), the argument_relative
// built-in variable, is cleared while an event's code runs.

constexpr int32_t EVENT_MAX_DEPTH = 32;

void PerformEvent(VXObjectBase* self, VXObjectBase* other, int32_t objectIndex, int32_t type, int32_t subtype);
void PerformInstanceEvent(VXObjectBase* self, VXObjectBase* other, int32_t type, int32_t subtype);
// PerformInstanceEvent(instance, instance, type, subtype) for an instance an
// event walk reached through the list of object listedIndex, whose
// definition (listed) the walk holds; the code runs in the walk's kept
// activation when run is given (the same effects, less set-up an event).
void PerformListedInstanceEvent(CInstance* instance, int32_t listedIndex, CGameObject* listed, int32_t type,
                                int32_t subtype, VMActivationRun* run = nullptr);
void PerformEventForObject(VXObjectBase* self, VXObjectBase* other, int32_t objectIndex, int32_t type,
                           int32_t subtype);
void PerformEventAll(int32_t type, int32_t subtype);
void PerformTimelineMoment(VXObjectBase* self, VXObjectBase* other, int32_t timelineIndex, int32_t moment);
void CEvent_Execute(CEvent* event, VXObjectBase* self, VXObjectBase* other);

// Display names; formatted ones live in static buffers the next call
// overwrites.
const char* Event_GetName(int32_t type, int32_t subtype);
const char* Key_GetName(int32_t key);
