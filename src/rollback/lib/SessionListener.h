// How the session library calls back into the game. The game side implements
// it (one object for the whole run, handed to every session); the library's
// tests implement their own small games.
//
// Saving, loading and freeing states go through the synchronisation core
// (Sync); AdvanceFrame, LogGameState, CompareStates, OnEvent and PlayersReady
// are called by the back ends. SaveGameState, LoadGameState and AdvanceFrame
// nest during a rollback (load, then several advances, each saving).
#pragma once

#include <cstdint>

struct SessionEvent;

class SessionListener {
public:
    // Hands out a new state block and a block of i32 values (an id list) with
    // their lengths in bytes; both are released through FreeGameState.
    virtual bool SaveGameState(uint8_t** state, int32_t* length, int32_t** extra, int32_t* extraLength) = 0;
    virtual bool LoadGameState(const uint8_t* state, int32_t length, const int32_t* extra, int32_t extraLength) = 0;
    // The sync-test back end's report of a mismatch: both states are written
    // and then compared.
    virtual int32_t LogGameState(const char* fileName, const uint8_t* state, int32_t length) = 0;
    virtual bool CompareStates(const uint8_t* base, int32_t baseLength, const uint8_t* rollback,
                               int32_t rollbackLength) = 0;
    // Releases a block of SaveGameState; null is ignored.
    virtual void FreeGameState(void* block) = 0;
    // Simulates one frame with the session's frame inputs and ends it through
    // the session's EndFrame.
    virtual bool AdvanceFrame() = 0;
    virtual bool OnEvent(const SessionEvent& event) = 0;
    // Whether every player's assets are ready (peer-to-peer sessions only).
    virtual bool PlayersReady() = 0;
    virtual ~SessionListener() = default;
};
