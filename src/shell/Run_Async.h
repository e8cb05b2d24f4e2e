// The shell's wiring of the asynchronous phase and of game save and load:
// the step's asynchronous phase and queued-load hooks, the request list's
// header maps and the extension interface's posting slot, the save's access
// to the input state and draw_enable_drawevent, and stand-in built-ins
// (game_save, game_load, event_perform_async) until the built-in families
// that own them exist.
//
// Main thread only.
#pragma once

#include <cstdint>

// Installs the hooks above (start-up, before game start).
void Run_InstallAsyncAndSave();
// Registers the stand-in built-ins whose names are not taken yet; answers
// how many it registered.
int32_t Run_RegisterAsyncAndSaveStandIns();
