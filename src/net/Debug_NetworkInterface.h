// The debugger server: a one-client framed TCP server the editor's debugger
// logs into, the per-frame service, the pause loop, breakpoints and steps,
// and the numbered requests with their replies.
//
// The server binds the loopback interface unless the shell names another
// address. Off loopback a login token is required: the options' 8 hex
// digits, carried in the reserved word of the client's handshake answer and
// compared in constant time; without one the server falls back to
// 127.0.0.1. Three failed logins close the port for the run.
//
// Every request is read through a bounded reader: a request shorter than
// what it claims is dropped with a log line and answers nothing.
//
// Main thread, except that the debugger thread serves requests while a
// modal dialog blocks the main thread (server passes take "SocketMutex").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class vxSocket;
class IBuffer;

struct DebugServerConfig {
    std::string editorHost;    // where "KLS:Ping" goes ("" none)
    int32_t editorPort = 0;
    bool waitForDebugger = false;  // the options selected the debugger: wait for it at start
    uint32_t token = 0;        // 0: none
    bool layered = false;      // the header's major version is above 1
};

// What the debugger needs of the shell; null members do nothing.
struct DebugGameHooks {
    double (*realFps)() = nullptr;   // fps_real
    int32_t (*fps)() = nullptr;      // fps
    // The debug companion image as loaded (null without one).
    const uint8_t* (*companion)(size_t* size) = nullptr;
    // The companion's instance-name table: its bytes after the count.
    const uint8_t* (*instanceNames)(uint32_t* count, size_t* bytes) = nullptr;
};
extern DebugGameHooks g_DebugGameHooks;

// The debugger state, readable by tests.
struct DebugState {
    bool exists = false;       // a holder with a listening server
    bool paused = false;
    bool waiting = false;
    bool waitForDebugger = false;
    bool breakpointsReceived = false;
    bool connected = false;
    bool killRequested = false;
    bool framePacing = true;
    bool closeRequested = false;   // too many failed logins
    int32_t port = 0;
    int32_t failedLogins = 0;
    int32_t pingSocket = -1;
    int64_t lastPing = 0;
    std::string bindAddress;
    std::string editorHost;
    int32_t editorPort = 0;
    uint32_t token = 0;
    bool layered = false;
    std::string errorText;
    std::vector<float> fpsSamples;
    double fpsSum = 0;
    int32_t fpsCount = 0;
    struct Message {
        int32_t kind;
        std::string text;
    };
    std::vector<Message> messages;
    std::string output;        // console output capture (older format)
    bool capturing = false;
};
extern DebugState g_Debug;

constexpr int32_t DEBUG_PORT_ATTEMPTS = 5;
constexpr int32_t DEBUG_MAX_MESSAGES = 4096;
constexpr int32_t DEBUG_OUTPUT_CAPACITY = 32768;

// Whether a numeric address (or "localhost") is on the loopback interface.
bool Debug_IsLoopback(const char* address);
// The token of "debugToken": exactly 8 hex digits, not 0; else 0 (none).
uint32_t Debug_ParseToken(const char* text);

// Opens the server on the address, from the port up (five attempts). The
// shell's debug-server step calls it; false: "[DbgServer]Failed" follows.
bool Debug_OpenServer(const char* address, int32_t port, const DebugServerConfig& config);
// Destroys the server and the holder (shutdown).
void Debug_CloseServer();
// The per-frame service: one pass of the server, the ping, the frame-rate
// samples, the quit and the closing of the port.
void Debug_Tick();
// Waits up to the time on the server's descriptors (the idle loops' pause).
void Debug_WaitForActivity(int32_t milliseconds);
// The pause loop of a breakpoint: 1 when a step was requested, 0 resumed.
int32_t Debug_WaitWhilePaused();
// A runtime error while connected: paused with its text until resumed.
void Debug_PauseOnError(const char* text);
bool Debug_ServerConnected();
// The start-up wait is not over: the options selected the debugger and no
// breakpoint request has arrived.
bool Debug_StartupWaiting();
// Breakpoints lifted by a restart are armed again (after the room change).
void Debug_ReapplyBreakpoints();
// A status message (text cut to 511 bytes); dropped when 4096 are pending.
void Debug_PostMessage(int32_t kind, const char* text);
// Console output for the capture (older format only). The console calls it
// from whichever thread prints; the capture has a lock of its own.
void Debug_AppendOutput(const char* text);
// Puts the capture in a reply as a string and empties it.
void Debug_TakeOutput(IBuffer* reply);
// The debugger thread around a blocking dialog.
void Debug_StartThread();
void Debug_StopThread();

// Breakpoints into the interpreter's table; an address must be the start
// of an instruction inside a loaded code entry.
bool Debug_IsInstructionAddress(uint64_t address);
void Debug_AddBreakpoint(uint64_t address, int32_t conditionLength, const uint8_t* condition);
void Debug_RemoveBreakpoint(uint64_t address);
void Debug_ResetBreakpoints();

// One request of a logged-in client (the server's read path).
void ProcessDebugPacket(vxSocket* client, int32_t replyBuffer, const uint8_t* bytes, int32_t length);
// The reply a request builds, without sending it (tests and the fuzz
// target): false when nothing is sent.
bool Debug_BuildReply(IBuffer* reply, const uint8_t* bytes, int32_t length);
