// The shell's side of the debugger and the profiler: the debug-server step's
// settings, the hooks of the frame tick, the script start-up wait, the error
// report and the library that reach the debugger, and the profiler's frame.
#pragma once

#include "net/Debug_NetworkInterface.h"

// The settings the next debug-server step opens the server with.
void Run_SetDebuggerConfig(const DebugServerConfig& config);
// The shell's debug-server hooks (the process start-up installs them unless
// a test installed its own).
void Run_InstallDebugServer();
// The lower layers' debugger and profiler hooks (every registration pass).
void Run_InstallDebuggerHooks();
// The debugger's share of the frame tick: the service, then the tick's pause
// and pacing follow the debugger's.
void Run_DebugTick();
