// The shell's wiring of the asynchronous phase and of game save and load:
// the step's asynchronous phase and queued-load hooks, the request list's
// header maps and the extension interface's posting slot, the save's access
// to the input state and draw_enable_drawevent.
//
// Main thread only.
#pragma once

#include <cstdint>

// Installs the hooks above and the timing overlay's (start-up, before game
// start).
void Run_InstallAsyncAndSave();
