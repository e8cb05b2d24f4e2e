#include <cstdint>
#include <vector>

#include "foundation/Support_Bytes.h"
#include "foundation/Support_Console.h"
#include "script/Code_GC.h"
#include "vm/Code_Main_Entries.h"
#include "script/Code_Error.h"
#include "world/Command_Main.h"
#include "world/Instance_Class.h"

namespace {

std::vector<int32_t> g_gameEndList;
// -1 once the list has run: the functions run once per process.
int32_t g_gameEndCount = 0;
bool g_gameEndRunning = false;

bool RoomExists(int32_t index)
{
    return CommandRoomHooks.roomExists != nullptr && CommandRoomHooks.roomExists(index);
}

int32_t CurrentRoomIndex()
{
    return CommandRoomHooks.currentRoomIndex != nullptr ? CommandRoomHooks.currentRoomIndex() : -1;
}

// A game-end function runs as the global scripts do: a code entry made for
// it, run with the global object as self and other, then freed.
void RunGameEndCode(int32_t codeId)
{
    if (CommandRoomHooks.runGameEndCode != nullptr) {
        CommandRoomHooks.runGameEndCode(codeId);
        return;
    }
    CCode* code = new CCode(codeId, 0);
    RValue result;
    SetUndefined(&result);
    ExecuteCodeEntry(g_pGlobalObject, g_pGlobalObject, code, &result);
    ReleaseValue(&result);
    delete code;
}

bool Exiting() { return NewRoomCode == -100 || NewRoomCode == -400; }

}  // namespace

void Command_RoomGoto(int32_t index)
{
    if (Exiting()) {
        g_pConsole->Output("Unable to change room when exiting the game\n");
        return;
    }
    // The room is checked before the request is made: a script that catches
    // the error must not be left with a change to a missing room pending.
    if (!RoomExists(index)) {
        RaiseRuntimeError("Unexisting room number: %d", index);
        NewRoomCode = -400;
        return;
    }
    NewRoomCode = index;
    g_TransitionKind = 0;
}

void Command_RoomGotoPrevious()
{
    const int32_t current = CurrentRoomIndex();
    if (CommandRoomHooks.roomFirst == nullptr || current == CommandRoomHooks.roomFirst()) {
        RaiseRuntimeErrorText("Moving to previous room before the first room.");
        NewRoomCode = -400;
        return;
    }
    Command_RoomGoto(CommandRoomHooks.roomPrevious != nullptr ? CommandRoomHooks.roomPrevious(current) : -1);
}

void Command_RoomGotoNext()
{
    const int32_t current = CurrentRoomIndex();
    if (CommandRoomHooks.roomLast == nullptr || current == CommandRoomHooks.roomLast()) {
        RaiseRuntimeErrorText("Moving to next room after the last room.");
        NewRoomCode = -400;
        return;
    }
    Command_RoomGoto(CommandRoomHooks.roomNext != nullptr ? CommandRoomHooks.roomNext(current) : -1);
}

void Command_RoomRestart() { Command_RoomGoto(CurrentRoomIndex()); }

void Command_SetGameEndList(const int32_t* codeIds, int32_t count)
{
    g_gameEndList.assign(codeIds, codeIds + (count > 0 ? count : 0));
    g_gameEndCount = count > 0 ? count : 0;
}

void Command_SetGameEndListBytes(const uint8_t* littleEndianIds, int32_t count)
{
    std::vector<int32_t> ids;
    for (int32_t i = 0; littleEndianIds != nullptr && i < count; ++i)
        ids.push_back(int32_t(Bytes_LoadU32(littleEndianIds + 4 * size_t(i))));
    Command_SetGameEndList(ids.data(), int32_t(ids.size()));
}

void Command_GameEnd()
{
    if (CommandRoomHooks.debuggerRestarting != nullptr && CommandRoomHooks.debuggerRestarting())
        return;
    g_gameEndRunning = true;
    if (g_gameEndCount > 0) {
        const std::vector<int32_t> list = g_gameEndList;
        g_gameEndCount = -1;
        for (int32_t id : list)
            RunGameEndCode(id);
    }
    g_gameEndCount = -1;
    g_gameEndRunning = false;
    NewRoomCode = -100;
}

void Command_GameRestart() { NewRoomCode = -200; }
