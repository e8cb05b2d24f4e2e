// The room and game built-ins of the game family, and the family's
// registration. Room changes and the game's end only set the pending change
// through the world's room commands; saving writes at once, loading queues
// (both through the game's save and load).
#include "library/Function_Game.h"
#include "library/Function_Instance.h"

#include <cstdint>

#include "foundation/Support_Console.h"
#include "foundation/Support_Timing.h"
#include "library/Game_SaveLoad.h"
#include "script/Code_BuiltinResult.h"
#include "script/Code_Main.h"
#include "vm/Code_Function.h"
#include "world/Command_Main.h"
#include "world/Room_Main.h"

int32_t g_GameEndStatus = 0;

namespace {

int32_t ArgRoom(RValue* args)
{
    return GetArgInt32(args, 0);
}

void F_RoomGoto(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    Command_RoomGoto(ArgRoom(args));
}

void F_RoomGotoPrevious(RValue&, CInstance*, CInstance*, int, RValue*)
{
    Command_RoomGotoPrevious();
}

void F_RoomGotoNext(RValue&, CInstance*, CInstance*, int, RValue*)
{
    Command_RoomGotoNext();
}

// The neighbours in the room order; -1 for a missing room and at either end.
void F_RoomPrevious(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    const int32_t room = ArgRoom(args);
    SetResultReal(result, Room_Exists(room) ? Room_Previous(room) : -1);
}

void F_RoomNext(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    const int32_t room = ArgRoom(args);
    SetResultReal(result, Room_Exists(room) ? Room_Next(room) : -1);
}

void F_RoomRestart(RValue&, CInstance*, CInstance*, int, RValue*)
{
    Command_RoomRestart();
}

// game_end ([status]): the status is kept for later calls without one.
void F_GameEnd(RValue&, CInstance*, CInstance*, int argc, RValue* args)
{
    if (argc >= 1)
        g_GameEndStatus = GetArgInt32(args, 0);
    g_pConsole->Output("###game_end###%d\n", g_GameEndStatus);
    Command_GameEnd();
}

void F_GameRestart(RValue&, CInstance*, CInstance*, int, RValue*)
{
    Command_GameRestart();
    Debug_Notify("Game restarted");
}

void F_GameLoad(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    Game_Load(GetArgString(args, 0));
}

// A save that cannot be written is said on the console, as a failed load is:
// a game that thinks it saved must not lose its player's progress silently.
void F_GameSave(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    const char* name = GetArgString(args, 0);
    if (!Game_SaveToFile(name))
        g_pConsole->Output("WARNING: Game save failed, %s could not be written\n", name != nullptr ? name : "");
}

void F_GameSaveBuffer(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    Game_SaveToBuffer(GetArgInt32(args, 0));
}

void F_GameLoadBuffer(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    Game_QueueLoadBuffer(GetArgInt32(args, 0));
}

void F_MinusOne(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    SetResultReal(result, -1);
}

void F_Nothing(RValue&, CInstance*, CInstance*, int, RValue*) {}

// sleep (milliseconds): blocks the main thread; a negative or not-a-number
// time sleeps not at all.
void F_Sleep(RValue&, CInstance*, CInstance*, int, RValue* args)
{
    const double ms = GetArgReal(args, 0);
    if (!(ms > 0))
        return;
    const double us = ms * 1000.0;
    Timing_Sleep(us < 9.0e18 ? static_cast<int64_t>(us) : INT64_MAX, false);
}

// This family's own names, in their registration order.
const BuiltinEntry kRoomAndGame[] = {
    {"room_goto", F_RoomGoto, 1},
    {"room_goto_previous", F_RoomGotoPrevious, 0},
    {"room_goto_next", F_RoomGotoNext, 0},
    {"room_previous", F_RoomPrevious, 1},
    {"room_next", F_RoomNext, 1},
    {"room_restart", F_RoomRestart, 0},
    {"game_end", F_GameEnd, -1},
    {"game_restart", F_GameRestart, 0},
    {"game_load", F_GameLoad, 1},
    {"game_save", F_GameSave, 1},
    {"game_save_buffer", F_GameSaveBuffer, 1},
    {"game_load_buffer", F_GameLoadBuffer, 1},
    {"transition_define", F_MinusOne, 2},
    {"transition_exists", F_MinusOne, 1},
    {"sleep", F_Sleep, 1},
    {"scheduler_resolution_set", F_Nothing, 1},
    {"scheduler_resolution_get", F_MinusOne, 0},
};

} // namespace

void RegisterGameBuiltins()
{
    RegisterMotionBuiltins();
    RegisterPlanningBuiltins();
    RegisterCollisionBuiltins();
    RegisterInstanceBuiltins();
    for (const BuiltinEntry& e : kRoomAndGame)
        RegisterBuiltin(e.name, e.function, e.argc);
    RegisterGeometryBuiltins();
}
