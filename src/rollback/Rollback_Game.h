// The game side of a rollback session: the rollback built-ins and variables,
// the session listener, the frame hook that replaces the normal step while a
// session exists, and the per-player input (definitions, packing, reading).
//
// While the hook is installed the world advances only in whole simulation
// frames the session allows, with the session's own random-number state
// swapped in; drawing runs once per display frame with the ordinary random
// state and managed objects locked. Only the single-player and the sync-test
// sessions can be created from a game; a multiplayer create is refused.
//
// The shell lies above this module: the phases of its step and its frame
// hook come through RollbackShellHooks, which the shell fills when it
// registers this family. Main thread only.
#pragma once

#include <cstdint>
#include <vector>

struct RollbackShellHooksT {
    // Installs (true) or removes the frame hook that calls Rollback_FrameStep.
    void (*setFrameHook)(bool installed) = nullptr;
    void (*phaseFrameStart)() = nullptr;
    void (*phaseIO)() = nullptr;
    void (*phaseUpdate)() = nullptr;
    void (*phaseDraw)() = nullptr;
    void (*phaseCollect)() = nullptr;
    void (*setRollbackFrame)(int64_t frame) = nullptr;
    void (*setConfirmedFrame)(int64_t frame) = nullptr;
    void (*setRollbackActive)(bool active) = nullptr;
    // Applies the pending room change; true when the game ends.
    bool (*handleRoomChange)() = nullptr;
};
extern RollbackShellHooksT RollbackShellHooks;

// Registers the 19 built-ins in their order and the six variables' owner.
void RegisterRollbackBuiltins();

// The frame hook: once per display frame instead of the normal step.
void Rollback_FrameStep();
// Simulates one frame; false when nothing was simulated.
bool Rollback_AdvanceFrame();
// Ends the session and clears the state ("Resetting the game state").
void Rollback_ResetGameState();
// Warns about references of persistent managed instances to instances that
// are not live managed instances of the room.
void Rollback_CheckPersistentReferences();

// Input: the local input packed by the definition; the buffers sized for a
// number of players; the per-player rotation after each frame's inputs; the
// definitions freed when the game leaves.
const std::vector<uint8_t>& Rollback_CollectLocalInput();
void Rollback_SetupInputBuffers(int32_t players);
void Rollback_RotateInputs();
void Rollback_FreeInputDefinitions();
int32_t Rollback_InputSize();

// For tests: whether a session exists and the session's statistics holder.
bool Rollback_HasSession();
