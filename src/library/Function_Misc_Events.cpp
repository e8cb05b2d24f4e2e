// The event, alarm, game-speed and external-call built-ins of the
// Function_Misc family. The event built-ins act on self and pass self and
// other on to the world's dispatcher, which keeps the nesting limit and the
// room-change gating.
#include "library/Function_Game.h"

#include <cmath>

#include "containers/Async_Events.h"
#include "foundation/Support_Timing.h"
#include "script/Code_BuiltinResult.h"
#include "script/Code_Error.h"
#include "script/Code_Main.h"
#include "vm/Code_Function.h"
#include "vm/Extension_Libraries.h"
#include "world/Event_Main.h"
#include "world/Instance_Class.h"
#include "world/Object_Class.h"
#include "world/Object_Main.h"

LibraryShellHooks g_LibraryShellHooks;

namespace {

// ---- events ------------------------------------------------------------------------------------

constexpr int32_t kEventUserType = 7;
constexpr int32_t kEventUserBase = 10;

// The parent's version of the event being run: the dispatcher knows which
// object's event runs (not necessarily self's object, when that event was
// itself inherited), and the parent's own ancestry finds the event.
void F_EventInherited(RValue&, CInstance* self, CInstance* other, int, RValue*)
{
    if (!Object_Exists(g_CurrentEventObject)) {
        RaiseRuntimeError("Attempt to dispatch event on non-instance object");
        return;
    }
    const CGameObject* object = Object_Get(g_CurrentEventObject);
    PerformEventForObject(self, other, object->m_parentIndex, g_CurrentEventType, g_CurrentEventNumber);
}

void F_EventPerform(RValue&, CInstance* self, CInstance* other, int, RValue* args)
{
    PerformInstanceEvent(self, other, GetArgInt32(args, 0), GetArgInt32(args, 1));
}

// (subtype, map): delivered in the next step's asynchronous phase.
void F_EventPerformAsync(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    PostAsyncEvent(GetArgInt32(args, 1), GetArgInt32(args, 0));
}

void F_EventUser(RValue&, CInstance* self, CInstance* other, int, RValue* args)
{
    PerformInstanceEvent(self, other, kEventUserType, GetArgInt32(args, 0) + kEventUserBase);
}

void F_EventPerformObject(RValue&, CInstance* self, CInstance* other, int, RValue* args)
{
    PerformEventForObject(self, other, GetArgInt32(args, 0), GetArgInt32(args, 1), GetArgInt32(args, 2));
}

// ---- external calls ----------------------------------------------------------------------------

constexpr int32_t kFixedDefineArguments = 5;
constexpr int32_t kMaxExternalArguments = EXTERNAL_FLAG_COUNT - 1;
constexpr int32_t kMaxTextArguments = 4;

// (library, function, call type, result type, n, n argument types): the
// function's id; -1 stays the result when an error is raised.
void F_ExternalDefine(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    SetResultReal(result, -1);
    if (argc < kFixedDefineArguments) {
        RaiseRuntimeErrorText("Wrong number of arguments to external_define()");
        return;
    }
    const int64_t n = GetArgInt32(args, 4);
    if (static_cast<int64_t>(argc) != n + kFixedDefineArguments) {
        RaiseRuntimeErrorText("Wrong number of arguments to external_define()");
        return;
    }
    if (n > kMaxExternalArguments) {
        RaiseRuntimeErrorText("DLL functions can have at most 16 arguments");
        return;
    }
    int32_t isText[EXTERNAL_FLAG_COUNT] = {};
    for (int32_t i = 0; i < static_cast<int32_t>(n); ++i) {
        const int32_t type = GetArgInt32(args, kFixedDefineArguments + i);
        if (n > kMaxTextArguments && type != 0) {
            RaiseRuntimeErrorText("DLL functions with more than 4 arguments cannot have string arguments");
            return;
        }
        isText[i] = type == 1 ? 1 : 0;
    }
    const char* library = GetArgString(args, 0);
    const char* function = GetArgString(args, 1);
    const int32_t callType = GetArgInt32(args, 2);
    const bool textResult = GetArgInt32(args, 3) == 1;
    const int32_t id =
        Extension_BindFunction(library, function, callType, static_cast<int32_t>(n), isText, textResult);
    if (id == -1) {
        RaiseRuntimeErrorText("Error defining an external function.");
        return;
    }
    SetResultReal(result, id);
}

void F_ExternalCall(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args)
{
    const int32_t id = argc >= 1 ? GetArgInt32(args, 0) : -1;
    if (id < 0) {
        SetResultReal(result, -1);
        return;
    }
    if (g_LibraryShellHooks.externalCallsOff != nullptr && g_LibraryShellHooks.externalCallsOff())
        return;
    ReleaseValue(&result);
    ExternalCall_Dispatch(self, other, id, argc - 1, args + 1, &result);
}

// The library is named as the game names it; only a bundle library can have
// been opened, so only its canonical path can match an open one.
void F_ExternalFree(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    const char* name = GetArgString(args, 0);
    char path[4096];
    const char* reason = nullptr;
    if (name != nullptr && ExtensionM_BundleLibraryPath(name, path, sizeof path, &reason))
        Extension_FreeLibrary(path);
}

// ---- alarms ------------------------------------------------------------------------------------

void F_AlarmSet(RValue&, CInstance* self, CInstance*, int, RValue* args)
{
    if (IsInstance(self))
        self->SetAlarm(GetArgInt32(args, 0), GetArgInt32(args, 1));
}

void F_AlarmGet(RValue& result, CInstance* self, CInstance*, int, RValue* args)
{
    SetResultReal(result, IsInstance(self) ? self->GetAlarm(GetArgInt32(args, 0)) : -1);
}

// ---- game speed --------------------------------------------------------------------------------

constexpr int32_t kSpeedFramesPerSecond = 0;
constexpr int32_t kSpeedMicrosecondsPerFrame = 1;
constexpr double kMicrosecondsPerSecond = 1000000.0;

GameSpeedTimer& SpeedClock()
{
    static GameSpeedTimer own;
    return g_LibraryShellHooks.gameSpeed != nullptr ? *g_LibraryShellHooks.gameSpeed : own;
}

void F_GameSetSpeed(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    const double speed = GetArgReal(args, 0);
    const int32_t kind = GetArgInt32(args, 1);
    if (speed < 0) {
        RaiseRuntimeErrorText("game_set_speed() - game time can't run backwards");
        return;
    }
    // A rate that is no number, or infinite, could only stall the pacing.
    if (!std::isfinite(speed))
        return;
    double fps;
    if (speed == 0)
        fps = 0;
    else if (kind == kSpeedFramesPerSecond)
        fps = speed;
    else if (kind == kSpeedMicrosecondsPerFrame)
        fps = kMicrosecondsPerSecond / speed;
    else
        return;
    GameSpeed_Set(&SpeedClock(), fps);
}

void F_GameGetSpeed(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    const GameSpeedTimer& clock = SpeedClock();
    if (!(clock.fps > 0)) {
        SetResultReal(result, 0);
        return;
    }
    const double fps = GameSpeed_GetFPS(&clock);
    SetResultReal(result, GetArgInt32(args, 0) == kSpeedFramesPerSecond ? fps : kMicrosecondsPerSecond / fps);
}

const BuiltinEntry kEvents[] = {
    {"event_inherited", F_EventInherited, 0},
    {"event_perform", F_EventPerform, 2},
    {"event_perform_async", F_EventPerformAsync, 2},
    {"event_user", F_EventUser, 1},
    {"event_perform_object", F_EventPerformObject, 3},
};
const BuiltinEntry kExternal[] = {
    {"external_define", F_ExternalDefine, -1},
    {"external_call", F_ExternalCall, -1},
    {"external_free", F_ExternalFree, 1},
};
const BuiltinEntry kAlarms[] = {
    {"alarm_set", F_AlarmSet, 2},
    {"alarm_get", F_AlarmGet, 1},
};
// game_get_speed reads one argument and is registered with one.
const BuiltinEntry kSpeed[] = {
    {"game_set_speed", F_GameSetSpeed, 2},
    {"game_get_speed", F_GameGetSpeed, 1},
};

template <size_t N>
void Register(const BuiltinEntry (&entries)[N])
{
    for (const BuiltinEntry& e : entries)
        RegisterBuiltin(e.name, e.function, e.argc);
}

} // namespace

void RegisterMiscEventBuiltins()
{
    Register(kEvents);
}

void RegisterMiscExternalBuiltins()
{
    if (g_LibraryShellHooks.externalCallsAllowed == nullptr || g_LibraryShellHooks.externalCallsAllowed())
        Register(kExternal);
}

void RegisterMiscAlarmBuiltins()
{
    Register(kAlarms);
}

void RegisterMiscSpeedBuiltins()
{
    Register(kSpeed);
}
