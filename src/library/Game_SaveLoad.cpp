#include "library/Game_SaveLoad.h"

// Stand-ins until the save format is built.
bool Game_SaveToBuffer(int32_t) { return false; }
bool Game_SaveToFile(const char*) { return false; }
void Game_Load(const char*) {}
void Game_QueueLoadBuffer(int32_t) {}
bool Game_ApplyQueuedLoad() { return false; }
