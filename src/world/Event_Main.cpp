/*
 * Runs object events on instances and keeps track of the event that is running. The perform
 * functions gate the call (a current room, the room-change limits, no clean-up after an error),
 * find the event on the object, bound the nesting with EventDepth, and run the event's code while
 * CurrentEventScope sets the current event object, type and number. PerformInstanceEvent and
 * PerformListedInstanceEvent catch script exceptions and report them; PerformEvent,
 * PerformEventForObject and PerformEventAll let them pass. The second half turns event types,
 * subtypes and key codes into display names.
 */
#include "world/Event_Main.h"

#include <cstdio>

#include "script/Code_Error.h"
#include "script/Code_Object.h"
#include "vm/Code_Main_Entries.h"
#include "vm/Code_VariableAccess.h"
#include "vm/Script_Main.h"
#include "vm/VM_Exec.h"
#include "world/Instance_Class.h"
#include "world/Object_Main.h"
#include "world/World_Seams.h"

// Raised by PerformFoundEvent for each nested event and lowered by the destructor of that event's
// scope.
int32_t EventDepth = 0;
int32_t g_CurrentEventObject = -1;
int32_t g_CurrentEventType = 0;
int32_t g_CurrentEventNumber = 0;

namespace {

// Saves the current event values on entry and puts them back however the
// scope ends, so a script exception caught further out does not leave the
// values (or the depth) of the abandoned perform behind.
struct CurrentEventScope {
    int32_t object, type, number;
    bool countsDepth;
    // Only the perform path raised EventDepth; the timeline scope passes false so the depth is not
    // lowered for it.
    CurrentEventScope(int32_t o, int32_t t, int32_t n, bool depth)
        : object(g_CurrentEventObject), type(g_CurrentEventType), number(g_CurrentEventNumber), countsDepth(depth)
    {
        g_CurrentEventObject = o;
        g_CurrentEventType = t;
        g_CurrentEventNumber = n;
    }
    ~CurrentEventScope()
    {
        g_CurrentEventObject = object;
        g_CurrentEventType = type;
        g_CurrentEventNumber = number;
        if (countsDepth)
            --EventDepth;
    }
};

// Clears g_ArgumentRelative for the event's code and restores the caller's value on any exit,
// including by exception.
struct ArgumentRelativeScope {
    uint8_t saved = g_ArgumentRelative;
    ArgumentRelativeScope() { g_ArgumentRelative = 0; }
    ~ArgumentRelativeScope() { g_ArgumentRelative = saved; }
};

bool RoomChangePending()
{
    // -1 means that no room change is requested.
    return NewRoomCode != -1;
}

// Step 3 of the gating: while a room change is pending only a persistent
// instance (or any instance of a persistent room) runs, and only create,
// destroy, alarm, other and pre-create.
bool AllowedDuringRoomChange(const CInstance* instance, int32_t type)
{
    // A non-persistent instance in a non-persistent room runs nothing during a pending room
    // change.
    if ((instance->m_instFlags & IF_PERSISTENT) == 0 &&
        (g_pCurrentRoom == nullptr || !g_pCurrentRoom->IsPersistent()))
        return false;
    return type == EVENT_CREATE || type == EVENT_DESTROY || type == EVENT_ALARM || type == EVENT_OTHER ||
           type == EVENT_PRECREATE;
}

// The gating of an instance's event; true when the event may run.
inline bool GateInstance(const CInstance* instance, int32_t type)
{
    if (g_pCurrentRoom == nullptr)
        return false;
    // Clean-up bypasses the room-change limit and is blocked only when g_ErrorFlag is set; every
    // other type faces only the room-change gate.
    if (type != EVENT_CLEANUP && RoomChangePending() && !AllowedDuringRoomChange(instance, type))
        return false;
    if (type == EVENT_CLEANUP && g_ErrorFlag)
        return false;
    return true;
}

// The shared gating, the object first checked to be an instance.
bool Gate(VXObjectBase* self, int32_t type)
{
    if (!IsInstance(self)) {
        RaiseRuntimeError("Attempt to dispatch event on non-instance object");
        return false;
    }
    return GateInstance(static_cast<CInstance*>(self), type);
}

} // namespace

namespace {

// CEvent_Execute's body, inline on the perform paths; through the walk's
// kept activation when it has one.
inline void ExecuteEvent(CEvent* event, VXObjectBase* self, VXObjectBase* other, VMActivationRun* run = nullptr)
{
    // A missing event or an event with no code does nothing and touches no saved state.
    if (event == nullptr || event->m_code == nullptr)
        return;
    ArgumentRelativeScope relative;
    RValue result;
    SetUndefined(&result);
    // A walk passes its kept activation so the code runs through it; otherwise a fresh code entry
    // run is made.
    if (run != nullptr)
        run->Run(self, other, event->m_code, &result);
    else
        RunCodeEntry(self, other, event->m_code, &result);
    ReleaseValue(&result);
}

// PerformEvent's body once the object is known.
inline void PerformFoundEvent(VXObjectBase* self, VXObjectBase* other, CGameObject* object, int32_t type,
                              int32_t subtype, VMActivationRun* run = nullptr)
{
    if (object == nullptr)
        return;
    CEvent* event = object->FindEvent(type, subtype);
    if (event == nullptr)
        return;
    // The depth before the increment is compared. With EVENT_MAX_DEPTH n, nesting levels 0 to n-1
    // run and the next one raises.
    const int32_t depth = EventDepth++;
    if (depth >= EVENT_MAX_DEPTH) {
        // Taken back before the error is raised: a handler that leaves by an
        // exception must not leave the count raised.
        --EventDepth;
        RaiseRuntimeError("PerformEvent recursion depth failure - check for infinite loops, check objects for "
                          "parenting");
        return;
    }
    // The current event object is the event's m_owner, not the index that was asked for.
    CurrentEventScope scope(event->m_owner, type, subtype, true);
    ExecuteEvent(event, self, other, run);
}

} // namespace

void CEvent_Execute(CEvent* event, VXObjectBase* self, VXObjectBase* other)
{
    ExecuteEvent(event, self, other);
}

void PerformEvent(VXObjectBase* self, VXObjectBase* other, int32_t objectIndex, int32_t type, int32_t subtype)
{
    PerformFoundEvent(self, other, Object_Get(objectIndex), type, subtype);
}

void PerformInstanceEvent(VXObjectBase* self, VXObjectBase* other, int32_t type, int32_t subtype)
{
    // Gate raises for a non-instance and then returns false, so no event runs.
    if (!Gate(self, type))
        return;
    try {
        // A script exception from the event is reported here, so it does not reach the caller.
        PerformEvent(self, other, static_cast<CInstance*>(self)->i_objindex, type, subtype);
    } catch (const VXKSLException& e) {
        ReportUnhandledException(e.value);
    }
}

void PerformListedInstanceEvent(CInstance* instance, int32_t listedIndex, CGameObject* listed, int32_t type,
                                int32_t subtype, VMActivationRun* run)
{
    // No instance test: an object's instance list holds only instances (and
    // reading the kind would take the record's header into the cache on
    // every event of a walk).
    if (!GateInstance(instance, type))
        return;
    // The walk already holds the definition of the object it lists: the
    // instance's own object is looked up only when it is another one.
    const int32_t index = instance->i_objindex;
    try {
        // The listed definition is reused when the instance's own object is the listed one;
        // otherwise the instance's object is looked up.
        PerformFoundEvent(instance, instance, index == listedIndex ? listed : Object_Get(index), type, subtype, run);
    } catch (const VXKSLException& e) {
        ReportUnhandledException(e.value);
    }
}

void PerformEventForObject(VXObjectBase* self, VXObjectBase* other, int32_t objectIndex, int32_t type,
                           int32_t subtype)
{
    if (!Gate(self, type))
        return;
    PerformEvent(self, other, objectIndex, type, subtype);
}

void PerformEventAll(int32_t type, int32_t subtype)
{
    // With a pending room change the whole walk is skipped, and with no room or an empty active
    // list there is nothing to walk.
    if (RoomChangePending() || g_pCurrentRoom == nullptr || g_pCurrentRoom->ActiveHead() == nullptr)
        return;
    CInstance* instance = g_pCurrentRoom->ActiveHead();
    while (instance != nullptr) {
        CInstance* next = instance->m_pNextInRoom;
        // The gate is repeated for each instance, inline. A room change requested by an earlier
        // handler limits the rest of the walk to the events allowed during it, and excluded
        // instances are skipped.
        if ((instance->m_instFlags & IF_EXCLUDED) == 0 && IsInstance(instance) && g_pCurrentRoom != nullptr) {
            bool run;
            if (type == EVENT_CLEANUP)
                run = !g_ErrorFlag;
            else if (RoomChangePending())
                run = AllowedDuringRoomChange(instance, type);
            else
                run = true;
            if (run)
                PerformEvent(instance, instance, instance->i_objindex, type, subtype);
        }
        instance = next;
    }
}

void PerformTimelineMoment(VXObjectBase* self, VXObjectBase* other, int32_t timelineIndex, int32_t moment)
{
    if (RoomChangePending() || TimelineHooks.getMoment == nullptr)
        return;
    uintptr_t reference = 0;
    int32_t time = 0;
    if (!TimelineHooks.getMoment(timelineIndex, moment, &reference, &time) || reference == 0)
        return;
    // The scope records the moment's time as the event number and does not touch EventDepth.
    CurrentEventScope scope(timelineIndex, EVENT_TIMELINE, time, false);
    // A reference with its low bit set holds a script index in its upper bits, so 7 runs script 3.
    // An even reference is taken as an event pointer.
    if (reference & 1) {
        RValue result;
        SetUndefined(&result);
        ExecuteScript(static_cast<int32_t>(reference >> 1), self, other, 0, &result, nullptr);
        ReleaseValue(&result);
    } else {
        CEvent_Execute(reinterpret_cast<CEvent*>(reference), self, other);
    }
}

// ---- names -----------------------------------------------------------------------------------

namespace {

const char* MouseName(int32_t subtype)
{
    // The returned text lives in a static buffer or table, and each formatted result overwrites
    // the last.
    static char buffer[32];
    const uint32_t s = static_cast<uint32_t>(subtype);
    static const char* const kFixed[] = {"Left Button",   "Right Button",    "Middle Button",  "No Button",
                                         "Left Pressed",  "Right Pressed",   "Middle Pressed", "Left Released",
                                         "Right Released", "Middle Released", "Mouse Enter",    "Mouse Leave"};
    if (s <= 11)
        return kFixed[s];
    static const char* const kJoystick[] = {"Left", "Right", "Up", "Down"};
    // Joystick directions and buttons are offset ranges; for example, 23 gives "Joystick 1 Button
    // 3". Subtypes in the gaps between the ranges give "<unknown>".
    if (s >= 16 && s <= 19)
        return snprintf(buffer, sizeof buffer, "Joystick 1 %s", kJoystick[s - 16]), buffer;
    if (s >= 21 && s <= 28)
        return snprintf(buffer, sizeof buffer, "Joystick 1 Button %u", s - 20), buffer;
    if (s >= 31 && s <= 34)
        return snprintf(buffer, sizeof buffer, "Joystick 2 %s", kJoystick[s - 31]), buffer;
    if (s >= 36 && s <= 43)
        return snprintf(buffer, sizeof buffer, "Joystick 2 Button %u", s - 35), buffer;
    static const char* const kGlob[] = {"Glob Left Button",    "Glob Right Button",   "Glob Middle Button",
                                        "Glob Left Pressed",   "Glob Right Pressed",  "Glob Middle Pressed",
                                        "Glob Left Released",  "Glob Right Released", "Glob Middle Released"};
    if (s >= 50 && s <= 58)
        return kGlob[s - 50];
    if (s == 60)
        return "Mouse Wheel Up";
    if (s == 61)
        return "Mouse Wheel Down";
    return "<unknown>";
}

const char* OtherName(int32_t subtype)
{
    static char buffer[32];
    const uint32_t s = static_cast<uint32_t>(subtype);
    static const char* const kFixed[] = {"Outside Room", "Intersect Boundary", "Game Start",    "Game End",
                                         "Room Start",   "Room End",           "No More Lives", "Animation End",
                                         "End Of Path",  "No More Health"};
    if (s <= 9)
        return kFixed[s];
    // Subtypes 10 to 25 map to user events 0 to 15, so 12 gives "User Defined 2".
    if (s >= 10 && s <= 25)
        return snprintf(buffer, sizeof buffer, "User Defined %u", s - 10), buffer;
    if (s == 30)
        return "Close Button";
    if (s >= 40 && s <= 47)
        return snprintf(buffer, sizeof buffer, "Outside View %u", s - 40), buffer;
    if (s >= 50 && s <= 57)
        return snprintf(buffer, sizeof buffer, "Boundary View %u", s - 50), buffer;
    if (s == 58)
        return "Animation Update";
    return "<unknown>";
}

const char* AsyncName(int32_t subtype)
{
    static const char* const kNames[] = {"Image Loaded", "Sound Loaded", "HTTP",      "Dialog",
                                         "<unknown>",    "<unknown>",    "IAP",       "Cloud",
                                         "Networking",   "Steam",        "Social",    "Push",
                                         "Save-Load",    "Audio Recording", "Audio Playback", "System Event"};
    // Only subtypes 60 to 75 index the table; for example, 62 gives "HTTP".
    if (subtype >= 60 && subtype <= 75)
        return kNames[subtype - 60];
    return "<unknown>";
}

} // namespace

const char* Event_GetName(int32_t type, int32_t subtype)
{
    // The formatted names share one static buffer, so a returned pointer holds its text only until
    // the next formatted call.
    static char buffer[512];
    switch (type) {
    case EVENT_CREATE: return "Create Event";
    case EVENT_DESTROY: return "Destroy Event";
    case EVENT_ALARM: snprintf(buffer, sizeof buffer, "Alarm Event for alarm %d", subtype); return buffer;
    case EVENT_STEP: snprintf(buffer, sizeof buffer, " Step Event%d", subtype); return buffer;
    case EVENT_COLLISION: snprintf(buffer, sizeof buffer, " Step Event%s", Object_GetName(subtype)); return buffer;
    case EVENT_KEYBOARD:
        snprintf(buffer, sizeof buffer, "Keyboard Event for %s Key", Key_GetName(subtype));
        return buffer;
    case EVENT_MOUSE: snprintf(buffer, sizeof buffer, "Mouse Event for %s", MouseName(subtype)); return buffer;
    case EVENT_OTHER:
        // An other-event subtype of 60 or above is named as an async event.
        if (subtype >= 60)
            snprintf(buffer, sizeof buffer, "Async Event: %s", AsyncName(subtype));
        else
            snprintf(buffer, sizeof buffer, "Other Event: %s", OtherName(subtype));
        return buffer;
    case EVENT_DRAW: return "Draw Event";
    case EVENT_KEYPRESS:
        snprintf(buffer, sizeof buffer, "Key Press Event for %s Key", Key_GetName(subtype));
        return buffer;
    case EVENT_KEYRELEASE:
        snprintf(buffer, sizeof buffer, "Key Release Event for %s Key", Key_GetName(subtype));
        return buffer;
    case EVENT_PRECREATE: return "PreCreate Event";
    default: return "<Unknown Event>";
    }
}

const char* Key_GetName(int32_t key)
{
    static char buffer[64];
    switch (key) {
    case 0: return "<no key>";
    case 1: return "<any key>";
    case 8: return "<Backspace>";
    case 9: return "<Tab>";
    case 13: return "<Enter>";
    case 16: return "<Shift>";
    case 17: return "<Ctrl>";
    case 18: return "<Alt>";
    case 27: return "<Escape>";
    case 32: return "<Space>";
    case 33: return "<Page Up>";
    case 34: return "<Page Down>";
    case 35: return "<End>";
    case 36: return "<Home>";
    case 37: return "<Left>";
    case 38: return "<Up>";
    case 39: return "<Right>";
    case 40: return "<Down>";
    case 45: return "<Insert>";
    case 46: return "<Delete>";
    case 106: return "Keypad *";
    case 107: return "Keypad +";
    case 109: return "Keypad -";
    case 110: return "Keypad .";
    case 111: return "Keypad /";
    default: break;
    }
    // Digits and capital letters print as their own character, so 65 gives "A-key". Keys 96 to 105
    // give Keypad-0 to Keypad-9, and 112 to 123 give F1 to F12.
    if ((key >= 48 && key <= 57) || (key >= 65 && key <= 90))
        snprintf(buffer, sizeof buffer, "%c-key", static_cast<char>(key));
    else if (key >= 96 && key <= 105)
        snprintf(buffer, sizeof buffer, "Keypad-%d", key - 96);
    else if (key >= 112 && key <= 123)
        snprintf(buffer, sizeof buffer, "F%d", key - 111);
    else
        return "<unknown>";
    return buffer;
}
