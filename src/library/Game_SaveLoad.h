// Saving the whole state of a running game into a buffer or a file of the
// save area, and loading it back: saving happens at once, a load is queued
// and applied at the start of the next step.
//
// The save is a sequence of buffer values (s32, f64, NUL-terminated
// strings) aligned to the buffer's alignment: magic 852, the game-state
// values, the global variables, the cameras, the runtime rooms with their
// instances and the input state.
//
// Saved games are outside input (a file of the writable save area, or a
// buffer a script filled): the reader checks the whole save first, every
// count, id and text against its limits and the bytes left, and applies
// nothing unless all of it would load. A load that fails leaves the game as
// it was.
//
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

// Writes the save at the buffer's position; false when no such buffer exists.
bool Game_SaveToBuffer(int32_t buffer);
// Writes the save to the named file of the save area; false when it fails.
bool Game_SaveToFile(const char* name);
// Reads the named file (save area, then bundle) and queues it.
void Game_Load(const char* name);
// Queues a buffer to be loaded.
void Game_QueueLoadBuffer(int32_t buffer);
// Applies the queued load, if any; false when there was none or it failed.
bool Game_ApplyQueuedLoad();

// The magic the last applied load read (852 for a good save).
int32_t Game_LastLoadMagic();
// Drops a queued load (game end): the buffer a file load made is freed.
void Game_ClearQueuedLoad();

// The typed stream the input state's block is written to and read from.
class GameSaveStream {
public:
    virtual ~GameSaveStream() = default;
    virtual void WriteS32(int32_t v) = 0;
    virtual void WriteS16(int16_t v) = 0;
    virtual bool ReadS32(int32_t* v) = 0;  // false at the end of the data
    virtual bool ReadS16(int16_t* v) = 0;
    virtual size_t BytesLeft() const = 0;
};

// What the save needs of the shell above it, filled at start-up. A null
// member: nothing of that state is saved (loading then skips nothing and
// expects no block).
struct GameSaveHooksT {
    // The input state's block: written, checked without change (true when
    // a load would take it), loaded.
    void (*saveInput)(GameSaveStream* stream) = nullptr;
    bool (*checkInput)(GameSaveStream* stream) = nullptr;
    bool (*loadInput)(GameSaveStream* stream) = nullptr;
    // draw_enable_drawevent.
    bool (*drawEnabled)() = nullptr;
    void (*setDrawEnabled)(bool enabled) = nullptr;
};
extern GameSaveHooksT g_GameSaveHooks;
