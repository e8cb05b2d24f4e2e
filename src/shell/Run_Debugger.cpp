/*
 * Connects the shell to the debug server and the profiler. Run_SetDebuggerConfig stores the
 * settings that the server-open hook reads when it runs, and Run_InstallDebugServer installs that
 * hook. Run_InstallDebuggerHooks fills the lower layers' hook tables with calls into the debugger
 * and profiler, including Run_DebugTick as the frame's debug tick. Each frame, Run_DebugTick
 * reapplies breakpoints, services the server, then sets the frame's pause and pacing flags from
 * the debugger's state.
 */
#include "shell/Run_Debugger.h"

#include "library/Function_Game.h"
#include "net/Profiler.h"
#include "script/Code_Error.h"
#include "shell/IO_Events.h"
#include "shell/Kiln.h"
#include "shell/Run_Frame.h"
#include "shell/Runner_DebugInfo.h"
#include "vm/Script_Main.h"
#include "world/Command_Main.h"
#include "vm/VM_Instruction.h"
#include "vm/VM_Exec.h"

namespace {

// Read only when the open hook runs, so settings stored after installation but before the server
// opens still apply.
DebugServerConfig s_config;

// The idle loops wait this long on the server's sockets between passes.
constexpr int32_t kIdleWaitMs = 16;

} // namespace

void Run_SetDebuggerConfig(const DebugServerConfig& config)
{
    s_config = config;
}

void Run_InstallDebugServer()
{
    // A hook already installed keeps both open and close untouched.
    if (g_KilnDebugServer.open == nullptr) {
        g_KilnDebugServer.open = [](const char* address, int port) {
            return Debug_OpenServer(address, port, s_config);
        };
        g_KilnDebugServer.close = Debug_CloseServer;
    }
}

void Run_DebugTick()
{
    Debug_ReapplyBreakpoints();
    Debug_Tick();
    // With no debugger this gives waiting false and pacing true; pacing turns off only when a
    // debugger exists and has turned frame pacing off.
    g_RunFrame.waitingForDebugger = g_Debug.exists && g_Debug.paused;
    g_RunFrame.pacing = !g_Debug.exists || g_Debug.framePacing;
    // A paused game without pacing would spin a core.
    if (g_RunFrame.waitingForDebugger && !g_RunFrame.pacing)
        Debug_WaitForActivity(kIdleWaitMs);
}

void Run_InstallDebuggerHooks()
{
    g_VMProfiler.begin = Profiler_Begin;
    g_VMProfiler.end = Profiler_End;
    g_VMProfiler.setPaused = Profiler_SetPaused;
    g_IOMouseHooks.profileBegin = [](const char*, int) { Profiler_Begin(6, PROF_HANDLE_MOUSE); };
    g_IOMouseHooks.profileEnd = Profiler_End;
    g_RunPhaseHooks.debugTick = Run_DebugTick;
    g_ScriptHooks.debuggerWaiting = Debug_StartupWaiting;
    // Each poll waits up to 16 ms, so the start-up wait loop does not spin.
    g_ScriptHooks.debuggerPoll = [] {
        Debug_Tick();
        Debug_WaitForActivity(kIdleWaitMs);
    };
    // A restart the debugger asked for runs no game-end code.
    CommandRoomHooks.debuggerRestarting = [] { return g_Debug.exists && BreakpointsSuspended != 0; };
    g_ScriptErrorHooks.debuggerConnected = Debug_ServerConnected;
    g_ScriptErrorHooks.debuggerPauseOnError = Debug_PauseOnError;
    g_LibraryDebuggerHooks.connected = Debug_ServerConnected;
    g_LibraryDebuggerHooks.addMessage = Debug_PostMessage;
    g_LibraryDebuggerHooks.notify = [](const char* what) { Debug_PostMessage(2, what); };
    // A listing of debugger code names its strings from the expression's table.
    g_VMListingHooks.debugString = [](int32_t i) -> const char* {
        // An index outside the table, or no table, yields null.
        return DebuggerStringTable != nullptr && i >= 0 && i < DebuggerStringCount ? DebuggerStringTable[i] : nullptr;
    };
    g_DebugGameHooks.realFps = [] { return g_RunFrame.realFps; };
    g_DebugGameHooks.fps = [] { return g_RunFrame.fps; };
    // The caller must pass a non-null size, which is written before the image is returned.
    g_DebugGameHooks.companion = [](size_t* size) {
        *size = DebugInfo_ImageSize();
        return DebugInfo_Image();
    };
    g_DebugGameHooks.instanceNames = DebugInfo_InstanceRecords;
}
