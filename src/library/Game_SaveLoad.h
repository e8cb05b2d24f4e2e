// Saving the whole state of a running game into a buffer or a file of the
// save area, and loading it back: saving happens at once, a load is queued
// and applied at the start of the next step.
#pragma once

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
