/*
 * Runs the editor's debugger server: Debug_OpenServer resets the shared g_Debug state, binds a
 * one-client TCP port and installs its callbacks into the network layer (packets, connect,
 * disconnect, login) and the interpreter (the pause interface, profiler hooks, output capture).
 * Every frame Debug_Tick lifts the armed breakpoint words, lets the server run any requests that
 * arrived, then arms the words again, so requests always edit the g_VMBreakpoints table while no
 * word is armed. Each request goes through Debug_BuildReply, which checks the header and either
 * changes state (pause, step, breakpoints, restart, quit) or writes a reply through ReadCommand.
 * While the game is stopped, Debug_WaitWhilePaused keeps servicing the server until a step or a
 * resume arrives.
 */
#include "net/Debug_NetworkInterface.h"
#include "net/Debug_GameData.h"
#include "net/Debug_Views.h"
#include "net/Debug_Watch.h"
#include "script/Code_Array.h"
#include "world/Instance_Class.h"
#include "net/Debug_Reply.h"
#include "net/Debug_Request.h"

#include "containers/Buffer_Main.h"
#include "containers/Buffer_Table.h"
#include "foundation/MemoryManager.h"
#include "foundation/Support_Console.h"
#include "foundation/Support_Timing.h"
#include "net/Network_Main.h"
#include "net/Network_Protocol.h"
#include "net/Profiler.h"
#include "net/vxServer.h"
#include "net/vxSocket.h"
#include "script/Code_Error.h"
#include "vm/Code_Function.h"
#include "vm/Code_Main_Entries.h"
#include "vm/Script_Class.h"
#include "vm/Script_Main.h"
#include "vm/VM_Exec.h"
#include "vm/VM_Instruction.h"
#include "world/Command_Main.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

using namespace net_protocol;
using namespace debug_reply;
using debug_request::Reader;

// Debug_OpenServer overwrites this with a fresh DebugState, so nothing in it carries over from an
// earlier server.
DebugState g_Debug;
DebugGameHooks g_DebugGameHooks;

namespace {

// Owned here; non-null exactly while a server is open, which most entry points check before doing
// anything.
vxServer* s_server = nullptr;
// Handed to the interpreter through DebuggerActive; Debug_OpenServer fills its pause and condition
// callbacks.
VMDebuggerInterface s_interface;
// Guards the output capture: console lines come from any thread.
std::mutex s_outputMutex;
// The servicing thread of Debug_StartThread; s_threadRunning says whether it must be joined.
std::thread s_thread;
std::atomic<bool> s_threadStop{false};
bool s_threadRunning = false;

// Minimum gap between two pings, in the units of Timing_Time.
constexpr int64_t kPingInterval = 500000;
constexpr int32_t kBreakpointSlots = VM_BREAKPOINT_COUNT - 1;   // slot 255 is never used

// ---- breakpoints ------------------------------------------------------------------------------

VMBreakpoint* SlotOf(uint64_t address)
{
    // A slot whose address is -1 is free; only the first kBreakpointSlots slots are searched.
    for (int32_t i = 0; i < kBreakpointSlots; ++i)
        if (g_VMBreakpoints[i].address != -1 && uint64_t(g_VMBreakpoints[i].address) == address)
            return &g_VMBreakpoints[i];
    return nullptr;
}

// Frees the condition and marks the slot free without writing its saved word back, so the word
// must not be armed at that point; Debug_Tick and Debug_ResetBreakpoints restore the words before
// any call reaches here.
void FreeSlot(VMBreakpoint& slot)
{
    delete[] slot.conditionCode;
    slot.conditionCode = nullptr;
    slot.conditionLength = 0;
    slot.address = -1;
    slot.savedWord = 0;
}

// ---- the state --------------------------------------------------------------------------------

void SetPaused(bool paused)
{
    // Clearing the step's line and code means a pause or a resume drops any step target that was
    // still pending.
    Profiler_SetPaused(paused);
    g_Debug.paused = paused;
    StepRequest.line = -1;
    StepRequest.code = nullptr;
}

// On disconnect, frame pacing and the profiler go back to their defaults, because only a client's
// status request (command 1) changes them.
void SetConnected(bool connected)
{
    g_Debug.connected = connected;
    g_pConsole->Output(connected ? "Debugger connected\n" : "Debugger disconnected\n");
    if (!connected) {
        g_Debug.framePacing = true;
        Profiler_SetEnabled(false);
    }
}

void DestroyPingSocket()
{
    // The slot is freed under the socket mutex because the debugger thread may be servicing
    // sockets at the same moment.
    if (g_Debug.pingSocket >= 0) {
        g_pConsole->Output("DebuggerDestroyIPSocket %d\n", g_Debug.pingSocket);
        MutexLock lock(Network_SocketMutex());
        FreeSocket(g_Debug.pingSocket);
        g_Debug.pingSocket = -1;
    }
}

void CreatePingSocket()
{
    // Without an editor host there is nobody to ping, so pingSocket stays -1 and Debug_Tick never
    // pings.
    if (g_Debug.editorHost.empty())
        return;
    g_pConsole->Output("DebuggerCreateIPSocket\n");
    MutexLock lock(Network_SocketMutex());
    const int32_t id = Network_AllocSocket();
    // No free socket slot: the server runs without pinging.
    if (id < 0)
        return;
    auto* s = new vxSocket;
    s->Init(SOCKET_UDP);
    s->m_id = id;
    g_SocketTable[id].socket = s;
    s->CreateDescriptor();
    g_Debug.pingSocket = id;
}

void PingIP()
{
    const int64_t now = Timing_Time();
    // Throttle: with lastPing at 0 and now at 400000 nothing is sent; at 600000 the ping goes out
    // and lastPing becomes 600000.
    if (now <= g_Debug.lastPing + kPingInterval)
        return;
    g_Debug.lastPing = now;
    MutexLock lock(Network_SocketMutex());
    g_pConsole->Output("PingIP %s Port:%d\n", g_Debug.editorHost.c_str(), g_Debug.editorPort);
    const int32_t id = g_Debug.pingSocket;
    // The socket may have been freed elsewhere, so its slot is checked again under the lock before
    // it is used.
    if (id < 0 || id >= NET_MAX_SOCKETS || !g_SocketTable[id].inUse || g_SocketTable[id].socket == nullptr)
        return;
    // Eight bytes sent without a terminator; Debug_Tick pings only while no client is connected,
    // and OnConnected frees this socket.
    static const uint8_t kPing[8] = {'K', 'L', 'S', ':', 'P', 'i', 'n', 'g'};
    const int32_t sent = g_SocketTable[id].socket->SendTo(g_Debug.editorHost.c_str(), g_Debug.editorPort, kPing, 8,
                                                          true);
    g_pConsole->Output("---sent= %d\n", sent);
}

// Equal without an early exit, so the time taken says nothing of the token.
bool SameToken(uint32_t a, uint32_t b)
{
    // Each of the four byte pairs adds its XOR into diff, and any differing bit leaves diff
    // non-zero.
    volatile uint32_t diff = 0;
    for (int i = 0; i < 4; ++i)
        diff = diff | (((a >> (8 * i)) & 0xFF) ^ ((b >> (8 * i)) & 0xFF));
    return diff == 0;
}

// Login callback for the network layer; formOk says whether the handshake itself was well formed.
bool OnLogin(bool formOk, uint32_t reserved)
{
    bool ok = formOk;
    // On loopback the reserved word is not looked at; off it, it is the token.
    if (ok && g_Debug.token != 0)
        ok = SameToken(reserved, g_Debug.token);
    // The third failure sets closeRequested, and Debug_Tick or the pause loop then destroys the
    // server. For example, two wrong tokens followed by the right one still log in, with
    // failedLogins left at 2.
    if (!ok && ++g_Debug.failedLogins >= 3)
        g_Debug.closeRequested = true;
    // Once closing has been requested, even a correct token is refused.
    return ok && !g_Debug.closeRequested;
}

void OnConnected()
{
    // A client is connected, so the editor no longer needs to be pinged.
    DestroyPingSocket();
    SetConnected(true);
}

void OnDisconnected(vxSocket*)
{
    if (!g_Debug.connected)
        return;   // a client that never logged in
    // A lost client must not leave the game stopped or its breakpoints armed: the breakpoints are
    // cleared first, then the game resumes.
    Debug_ResetBreakpoints();
    SetPaused(false);
    SetConnected(false);
}

void DestroyServer()
{
    // The thread is stopped first so that it cannot be servicing s_server while the server is
    // destroyed and deleted.
    Debug_StopThread();
    if (s_server != nullptr) {
        {
            MutexLock lock(Network_SocketMutex());
            s_server->Destroy();
        }
        delete s_server;
        s_server = nullptr;
    }
    DestroyPingSocket();
    Debug_FreeWatchInstance();
    if (g_Debug.connected)
        SetConnected(false);
    Debug_ResetBreakpoints();
    g_Debug.exists = false;
    g_Debug.paused = false;
    DebuggerActive = nullptr;
    // Clearing the hooks stops the network layer from calling back into a server that no longer
    // exists.
    g_NetDebuggerHooks = NetDebuggerHooks{};
}

std::string Resolve(const char* address)
{
    if (address == nullptr || address[0] == '\0' || strcmp(address, "localhost") == 0)
        return "127.0.0.1";
    in_addr a;
    if (inet_pton(AF_INET, address, &a) == 1)
        return address;
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    std::string out;
    if (getaddrinfo(address, nullptr, &hints, &found) == 0 && found != nullptr) {
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof(text));
        out = text;
    }
    if (found != nullptr)
        freeaddrinfo(found);
    return out;
}

// ---- the memory figures -------------------------------------------------------------------

void PutMemory(IBuffer* reply)
{
    // used is sent as 32 bits and free as 64 bits, each clamped at zero once the subtractions are
    // done.
    int64_t used = 0, free = 0, peak = 0;
    Debug_GetMemoryStats(&used, &free, &peak);
    // The debugger's own blocks are not the game's.
    if (s_server != nullptr)
        used -= s_server->m_receive.capacity + s_server->m_replyBufferSize;
    if (g_Debug.capturing)
        used -= DEBUG_OUTPUT_CAPACITY;
    PutU32(reply, uint32_t(used < 0 ? 0 : used));
    PutU64(reply, uint64_t(free < 0 ? 0 : free));
}

// ---- commands ---------------------------------------------------------------------------------

void WriteStatus(IBuffer* reply, Reader& in)
{
    // The echo word comes back unchanged so the client can match this reply to its request.
    const uint32_t echo = in.U32();
    const uint32_t flags = in.U32();
    if (in.failed)
        return;
    PutU32(reply, g_Debug.paused ? 1 : 0);
    PutU32(reply, echo);
    // Layered games get every queued frame-rate sample (at most 128, see Debug_Tick) followed by
    // the current fps. The older format gets one average instead.
    if (g_Debug.layered) {
        PutU32(reply, uint32_t(g_Debug.fpsSamples.size()));
        for (float f : g_Debug.fpsSamples)
            PutF32(reply, f);
        PutU32(reply, uint32_t(g_DebugGameHooks.fps != nullptr ? g_DebugGameHooks.fps() : 0));
        g_Debug.fpsSamples.clear();
    } else {
        // An average over no frames is 0.
        const double average = g_Debug.fpsCount > 0 ? g_Debug.fpsSum / g_Debug.fpsCount : 0.0;
        PutU32(reply, uint32_t(int32_t(average)));
        g_Debug.fpsSum = 0;
        g_Debug.fpsCount = 0;
    }
    PutMemory(reply);
    if (g_Debug.layered) {
        PutU16(reply, uint16_t(g_Debug.messages.size()));
        for (const DebugState::Message& m : g_Debug.messages) {
            PutU16(reply, uint16_t(m.kind));
            PutString(reply, m.text.c_str());
        }
        g_Debug.messages.clear();
    }
    Debug_TakeOutput(reply);
    // Flag bit 0 turns the profiler on; a set bit 1 turns frame pacing off. The profiler's data
    // goes at the end of the reply.
    Profiler_SetEnabled((flags & 1) != 0);
    g_Debug.framePacing = (flags & 2) == 0;
    Profiler_WriteToDebugger(reply);
}

// Writes one data command's payload; false when the request was short.
bool ReadCommand(uint32_t command, IBuffer* reply, Reader& in)
{
    // Every list command writes its count before its entries. If the request runs short partway
    // through, in.failed makes the caller drop the whole reply, so the count never goes out with
    // fewer entries than it claims.
    switch (command) {
    case 1:
        WriteStatus(reply, in);
        break;
    case 7: {
        const uint32_t n = in.U32();
        PutU32(reply, n);
        for (uint32_t i = 0; i < n && !in.failed; ++i) {
            const int32_t id = int32_t(in.U32());
            if (in.failed)
                break;
            PutU32(reply, uint32_t(id));
            // Negative ids are never looked up; a flag word of 0 then tells the editor the
            // instance is missing.
            CInstance* instance = id >= 0 ? InstanceIdMap_Find(id) : nullptr;
            PutU32(reply, instance != nullptr ? 1 : 0);
            if (instance != nullptr)
                Debug_WriteInstance(reply, instance);
        }
        break;
    }
    case 8: {
        const uint32_t n = in.U32();
        PutU32(reply, n);
        for (uint32_t i = 0; i < n && !in.failed; ++i) {
            const uint64_t address = in.U64();
            if (in.failed)
                break;
            PutU64(reply, address);
            // The second argument is -1 here, while case 12 passes OBJECT_KIND_ARRAY.
            VXObjectBase* object = Debug_KnownObject(address, -1);
            PutU32(reply, object != nullptr ? 1 : 0);
            if (object != nullptr)
                Debug_WriteStructMembers(reply, object);
        }
        break;
    }
    case 10:
        Debug_WriteWatches(reply, in);
        break;
    case 11: {
        const int32_t flags = int32_t(in.U32());
        if (in.failed)
            break;
        PutU32(reply, g_Debug.paused ? 1 : 0);
        if (g_Debug.paused) {
            PutMemory(reply);
            Debug_WritePausedState(reply, flags);
        } else {
            Debug_WriteRunningState(reply, flags);
        }
        break;
    }
    case 12: {
        const uint32_t n = in.U32();
        PutU32(reply, n);
        for (uint32_t i = 0; i < n && !in.failed; ++i) {
            const uint64_t address = in.U64();
            // A second word per entry is read but not used.
            in.U32();
            if (in.failed)
                break;
            PutU64(reply, address);
            auto* array = static_cast<RefDynamicArrayOfRValue*>(Debug_KnownObject(address, OBJECT_KIND_ARRAY));
            // An unknown address or an array without items is sent as length 0. The layout is
            // length, 0, length, and then every item.
            const int32_t length = array != nullptr && array->m_items != nullptr ? array->m_length : 0;
            PutU32(reply, uint32_t(length));
            PutU32(reply, 0);
            PutU32(reply, uint32_t(length));
            for (int32_t k = 0; k < length; ++k)
                Debug_WriteValue(reply, array->m_items[k]);
        }
        break;
    }
    case 13: {
        const uint32_t n = in.U32();
        PutU32(reply, n);
        for (uint32_t i = 0; i < n && !in.failed; ++i) {
            const uint32_t kind = in.U32();
            const uint32_t handle = in.U32();
            const int32_t start = int32_t(in.U32());
            if (!in.failed)
                Debug_WriteContainer(reply, kind, handle, start);
        }
        break;
    }
    case 16: {
        const int32_t n = int32_t(in.U32());
        PutU32(reply, uint32_t(n));
        for (int32_t i = 0; i < n && !in.failed; ++i) {
            const int32_t handle = int32_t(in.U32());
            const uint32_t page = in.U32();
            if (!in.failed)
                Debug_WriteBufferPage(reply, handle, page);
        }
        break;
    }
    case 18: {
        const int32_t n = int32_t(in.U32());
        PutU32(reply, uint32_t(n));
        for (int32_t i = 0; i < n && !in.failed; ++i) {
            const uint32_t id = in.U32();
            const uint32_t isTexture = in.U32();
            if (!in.failed)
                Debug_WriteTexture(reply, id, isTexture != 0);
        }
        break;
    }
    case 17: {
        const uint32_t kind = in.U32();
        const uint32_t handle = in.U32();
        const int32_t a = int32_t(in.U32());
        const int32_t b = int32_t(in.U32());
        const uint32_t type = in.U32();
        RValue value;
        SetUndefined(&value);
        // A type word of 1 means a string payload; any other value means a double.
        if (type == 1)
            SetStringValue(&value, in.String().c_str());
        else
            SetReal(&value, in.F64());
        if (!in.failed)
            Debug_SetContainerElement(reply, kind, handle, a, b, value);
        // The value is released even when the request was short and nothing was set.
        ReleaseValue(&value);
        break;
    }
    case 15:
        PutU32(reply, 0xFFFFFFFFu);
        break;
    default:
        // An unknown command writes nothing, yet the reply still counts as complete because the
        // reader did not fail.
        g_pConsole->Output("Debug_ReadCommand: unknown command %d\n", int32_t(command));
        break;
    }
    return !in.failed;
}

void SetBreakpointsFromPacket(Reader& in)
{
    const uint32_t n = in.U32();
    if (in.failed)
        return;
    // Set even when the count is 0, so an empty breakpoint request still ends the start-up wait in
    // Debug_StartupWaiting.
    g_Debug.breakpointsReceived = true;
    for (uint32_t i = 0; i < n && !in.failed; ++i) {
        const uint64_t address = in.U64();
        const uint32_t on = in.U32();
        uint32_t length = 0;
        const uint8_t* condition = nullptr;
        // Only layered games send a condition's length and bytes with each entry.
        if (g_Debug.layered) {
            length = in.U32();
            condition = in.Bytes(length);
        }
        // A short packet stops here, and the entries before it stay applied.
        if (in.failed)
            break;
        if (on != 0)
            Debug_AddBreakpoint(address, int32_t(length), length > 0 ? condition : nullptr);
        else
            Debug_RemoveBreakpoint(address);
    }
}

void Step(uint32_t mode)
{
    // Modes 0 to 2 are kept; any other value becomes 1.
    StepRequest.mode = mode <= 2 ? int32_t(mode) : 1;
    StepRequest.line = -1;
    StepRequest.code = nullptr;
    StepRequest.depth = 0;
    const VMRunContext* ctx = g_pCurrentVMContext;
    // Records the current source line, code entry and call depth so the interpreter can tell where
    // the step started; without a current context these stay unset.
    if (ctx != nullptr && ctx->code != nullptr) {
        VMSourceLine where{};
        const VMBuffer* lines = VM_LineInfoOf(ctx->code);
        if (lines != nullptr && g_VMHooks.sourceLine != nullptr &&
            g_VMHooks.sourceLine(lines, VM_LineSourceOf(ctx->code), ctx->instrOffset, &where))
            StepRequest.line = where.line;
        StepRequest.code = ctx->code;
        if (g_ScriptErrorHooks.callDepthTotal != nullptr)
            StepRequest.depth = g_ScriptErrorHooks.callDepthTotal();
    }
    // Clearing paused lets the pause loop return. Because StepRequest.mode is now at least 0, it
    // returns 1 (step).
    g_Debug.paused = false;
}

void Restart()
{
    // Breakpoints stay lifted through the restart until Debug_ReapplyBreakpoints clears this flag
    // and arms them again.
    BreakpointsSuspended = 1;
    Debug_RestoreBreakpoints();
    Command_GameRestart();
    if (g_Debug.paused)
        SetPaused(false);
}

} // namespace

// ---- start and end --------------------------------------------------------------------------

bool Debug_IsLoopback(const char* address)
{
    if (address == nullptr)
        return false;
    if (strcmp(address, "localhost") == 0 || strcmp(address, "::1") == 0)
        return true;
    in_addr a;
    return inet_pton(AF_INET, address, &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

uint32_t Debug_ParseToken(const char* text)
{
    // Anything other than exactly 8 characters has no token, and 0 is returned.
    if (text == nullptr || strlen(text) != 8)
        return 0;
    uint32_t value = 0;
    for (int i = 0; i < 8; ++i) {
        const char c = text[i];
        uint32_t digit;
        if (c >= '0' && c <= '9')
            digit = uint32_t(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = uint32_t(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = uint32_t(c - 'A' + 10);
        else
            return 0;
        // Each hex digit shifts the value left by 4 bits. Example: "0000001F" gives 31 and
        // "0000000a" gives 10, while "00000000" gives 0, which means no token.
        value = value << 4 | digit;
    }
    return value;
}

bool Debug_OpenServer(const char* address, int32_t port, const DebugServerConfig& config)
{
    if (s_server != nullptr) {
        g_pConsole->Output("m_Debugger already set\n");
        return false;
    }
    g_Debug = DebugState{};
    g_Debug.editorHost = config.editorHost;
    g_Debug.editorPort = config.editorPort;
    g_Debug.token = config.token;
    g_Debug.layered = config.layered;
    g_Debug.waitForDebugger = config.waitForDebugger;
    const char* wanted = address != nullptr && address[0] != '\0' ? address : "127.0.0.1";
    std::string bind = Resolve(wanted);
    if (!Debug_IsLoopback(bind.c_str()) || bind.empty()) {
        if (config.token == 0) {
            g_pConsole->Output("[DbgServer]debugIP %s is not loopback and options.ini has no debugToken: listening on "
                               "127.0.0.1 only\n",
                               wanted);
            bind = "127.0.0.1";
            if (!g_Debug.editorHost.empty())
                g_Debug.editorHost = "127.0.0.1";
        } else if (bind.empty()) {
            g_pConsole->Output("[DbgServer]debugIP %s cannot be resolved\n", wanted);
            return false;
        }
    } else {
        g_Debug.token = 0;   // on loopback the reserved word is not looked at
    }
    g_Debug.bindAddress = bind;
    s_server = new vxServer;
    s_server->Init(false);
    bool opened = false;
    // Each attempt tries the next port up, so a port of 6502 tries 6502 through 6506 and
    // g_Debug.port keeps the one that opened.
    for (int32_t attempt = 0; attempt < DEBUG_PORT_ATTEMPTS; ++attempt) {
        g_Debug.port = port + attempt;
        g_pConsole->Output("Creating Debugger server port:%d\n", g_Debug.port);
        MutexLock lock(Network_SocketMutex());
        if (s_server->Create(SOCKET_TCP, g_Debug.port, 1, true, bind.c_str()) == 0) {
            opened = true;
            break;
        }
    }
    if (!opened) {
        s_server->Destroy();
        delete s_server;
        s_server = nullptr;
        return false;
    }
    g_pConsole->Output("[DbgServer]%d\n", g_Debug.port);
    // The hooks are installed only once a port is open; a failed open leaves the network layer and
    // the interpreter untouched.
    g_NetDebuggerHooks.processPacket = ProcessDebugPacket;
    g_NetDebuggerHooks.connected = OnConnected;
    g_NetDebuggerHooks.disconnected = OnDisconnected;
    g_NetDebuggerHooks.login = OnLogin;
    s_interface.waitWhilePaused = [] { Debug_WaitWhilePaused(); };
    s_interface.evaluateCondition = Debug_EvaluateCondition;
    DebuggerActive = &s_interface;
    g_Debug.exists = true;
    // waiting stays set until the first Debug_Tick pass that finds the game not paused.
    g_Debug.waiting = true;
    CreatePingSocket();
    g_VMProfiler.begin = Profiler_Begin;
    g_VMProfiler.end = Profiler_End;
    g_VMProfiler.setPaused = Profiler_SetPaused;
    // Games of the older format read console output through the status
    // reply; layered games get their messages in the message list instead.
    g_DebugAppendOutput = Debug_AppendOutput;
    g_DebugCaptureOutput = !config.layered;
    return true;
}

void Debug_CloseServer()
{
    // Capture is switched off before the server goes, so console lines stop adding to the output
    // buffer.
    g_DebugCaptureOutput = false;
    if (s_server != nullptr)
        DestroyServer();
    g_Debug.exists = false;
}

// ---- the service ----------------------------------------------------------------------------

void Debug_Tick()
{
    if (s_server == nullptr)
        return;
    // Breakpoint words are lifted before the service pass so that requests can change the table
    // freely; Debug_SetBreakpoints arms the table that results.
    Debug_RestoreBreakpoints();
    s_server->Service();
    Debug_SetBreakpoints();
    // The service pass can destroy the server, so s_server is checked again before it is used.
    if (s_server == nullptr)
        return;
    // Set by the third failed login in OnLogin; the port stays closed for the rest of the run.
    if (g_Debug.closeRequested) {
        g_pConsole->Output("[DbgServer]Too many failed logins\n");
        DestroyServer();
        return;
    }
    if (g_Debug.waiting && !g_Debug.paused)
        g_Debug.waiting = false;
    if (g_Debug.pingSocket >= 0 && !g_Debug.connected)
        PingIP();
    if (!g_Debug.paused) {
        const double fps = g_DebugGameHooks.realFps != nullptr ? g_DebugGameHooks.realFps() : 0.0;
        if (g_Debug.layered) {
            // Samples are capped at 128 until a status request empties the list.
            if (g_Debug.fpsSamples.size() < 128)
                g_Debug.fpsSamples.push_back(float(fps));
        } else {
            g_Debug.fpsSum += fps;
            ++g_Debug.fpsCount;
        }
    }
    // A quit request (command 20) takes effect only once no client is connected.
    if (!g_Debug.connected && g_Debug.killRequested) {
        g_pConsole->Output("Killing debug server\n");
        g_Debug.killRequested = false;
        DestroyServer();
    }
}

void Debug_WaitForActivity(int32_t milliseconds)
{
    if (s_server == nullptr || s_server->m_watched == nullptr)
        return;
    // Descriptors are collected under the socket mutex, but the mutex is released before poll so
    // it is not held while waiting.
    pollfd set[NET_MAX_WATCHED];
    nfds_t count = 0;
    {
        MutexLock lock(Network_SocketMutex());
        for (vxSocket* s : s_server->m_watched->sockets)
            if (s != nullptr && s->m_descriptor >= 0)
                set[count++] = {s->m_descriptor, POLLIN, 0};
    }
    poll(set, count, milliseconds);
}

int32_t Debug_WaitWhilePaused()
{
    g_Debug.paused = true;
    // Each pass services the server, which runs the requests that may step, resume or close, and
    // then waits up to 16 ms for more traffic.
    for (;;) {
        if (s_server == nullptr) {
            g_Debug.paused = false;
            return 0;
        }
        s_server->Service();
        if (g_Debug.closeRequested) {
            g_pConsole->Output("[DbgServer]Too many failed logins\n");
            DestroyServer();
            return 0;
        }
        // A step is checked before paused, so a step request (which also clears paused) returns 1
        // rather than 0.
        if (StepRequest.mode >= 0)
            return 1;
        if (!g_Debug.paused)
            return 0;
        Debug_WaitForActivity(16);
    }
}

void Debug_PauseOnError(const char* text)
{
    g_Debug.errorText = text != nullptr ? text : "";
    // Setting the mode to -1 drops any earlier step, so the loop does not return at once; it stays
    // paused until a step or a resume arrives.
    StepRequest.mode = -1;
    Profiler_SetPaused(true);
    Debug_RestoreBreakpoints();
    Debug_WaitWhilePaused();
    Profiler_SetPaused(false);
    // After a restart has suspended breakpoints, they are left lifted for
    // Debug_ReapplyBreakpoints.
    if (!BreakpointsSuspended)
        Debug_SetBreakpoints();
    g_Debug.errorText.clear();
}

bool Debug_ServerConnected()
{
    return s_server != nullptr && g_Debug.connected;
}

bool Debug_StartupWaiting()
{
    return s_server != nullptr && g_Debug.waitForDebugger && (g_Debug.waiting || !g_Debug.breakpointsReceived);
}

void Debug_ReapplyBreakpoints()
{
    if (s_server != nullptr && BreakpointsSuspended) {
        BreakpointsSuspended = 0;
        Debug_SetBreakpoints();
    }
}

void Debug_PostMessage(int32_t kind, const char* text)
{
    if (int32_t(g_Debug.messages.size()) >= DEBUG_MAX_MESSAGES)
        return;
    // Copying through a 512-byte block cuts the text to 511 bytes plus its terminator.
    char block[512];
    snprintf(block, sizeof(block), "%s", text != nullptr ? text : "");
    g_Debug.messages.push_back({kind, block});
}

void Debug_AppendOutput(const char* text)
{
    if (text == nullptr)
        return;
    std::lock_guard<std::mutex> lock(s_outputMutex);
    // capturing is set on the first call even if the text is then dropped, so PutMemory subtracts
    // the capture's capacity from then on.
    g_Debug.capturing = true;
    // Text that would not fit is dropped whole rather than cut.
    if (g_Debug.output.size() + strlen(text) > size_t(DEBUG_OUTPUT_CAPACITY - 2))
        return;
    g_Debug.output += text;
}

void Debug_TakeOutput(IBuffer* reply)
{
    std::lock_guard<std::mutex> lock(s_outputMutex);
    PutString(reply, g_Debug.output.c_str());
    g_Debug.output.clear();
}

void Debug_StartThread()
{
    // The profiler is paused even when no thread is started because one is already running or
    // there is no server.
    Profiler_SetPaused(true);
    if (s_threadRunning || s_server == nullptr)
        return;
    s_threadStop = false;
    s_threadRunning = true;
    // The thread services the server about every 16 ms until Debug_StopThread sets the stop flag
    // and joins it.
    s_thread = std::thread([] {
        while (!s_threadStop.load()) {
            s_server->Service();
            std::this_thread::sleep_for(std::chrono::milliseconds(16));
        }
    });
}

void Debug_StopThread()
{
    Profiler_SetPaused(false);
    if (!s_threadRunning)
        return;
    s_threadStop = true;
    s_thread.join();
    s_threadRunning = false;
}

// ---- breakpoints ------------------------------------------------------------------------------

bool Debug_IsInstructionAddress(uint64_t address)
{
    // Finds the code entry whose bytecode contains the address, then walks that entry's
    // instructions from its start.
    for (const CCode* code = g_pFirstCode; code != nullptr; code = code->m_pNext) {
        if (code->m_pCode == nullptr || code->m_pCode->m_pCode == nullptr)
            continue;
        const uint8_t* base = code->m_pCode->m_pCode;
        const int32_t size = code->m_pCode->m_size;
        const uint64_t start = uint64_t(reinterpret_cast<uintptr_t>(base));
        if (address < start || address >= start + uint64_t(size))
            continue;
        const int32_t wanted = int32_t(address - start);
        int32_t at = 0;
        while (at + 4 <= size && at < wanted) {
            uint32_t w;
            memcpy(&w, base + at, 4);
            // Breakpoints stand where the words are armed: their saved words
            // say how long the instruction is.
            if (const VMBreakpoint* slot = FindBreakpoint(base + at))
                w = slot->savedWord;
            // Each instruction takes 4 bytes plus the size of its operand, if it has one. Example:
            // instructions of 4 and 12 bytes put instruction starts at 0, 4 and 16, so an address
            // 12 bytes in is rejected.
            at += 4 + (VMI_HasOperand(w) ? g_VMOperandSize[VMI_Type1(w)] : 0);
        }
        // Only the entry that contains the address decides the result; the loop does not go on to
        // other entries.
        return at == wanted && at + 4 <= size;
    }
    return false;
}

void Debug_AddBreakpoint(uint64_t address, int32_t conditionLength, const uint8_t* condition)
{
    // A duplicate address and an address that is not an instruction start are both ignored.
    if (SlotOf(address) != nullptr || !Debug_IsInstructionAddress(address))
        return;
    for (int32_t i = 0; i < kBreakpointSlots; ++i) {
        VMBreakpoint& slot = g_VMBreakpoints[i];
        if (slot.address != -1)
            continue;
        slot.address = intptr_t(address);
        // The instruction word in place now is saved so that restoring the breakpoint can write it
        // back; arming happens later, in Debug_SetBreakpoints.
        memcpy(&slot.savedWord, reinterpret_cast<const void*>(uintptr_t(address)), 4);
        slot.conditionLength = 0;
        slot.conditionCode = nullptr;
        if (conditionLength > 0 && condition != nullptr) {
            slot.conditionCode = new uint8_t[size_t(conditionLength)];
            memcpy(slot.conditionCode, condition, size_t(conditionLength));
            slot.conditionLength = conditionLength;
        }
        // When every slot is taken, the loop ends without storing anything.
        return;
    }
}

void Debug_RemoveBreakpoint(uint64_t address)
{
    if (VMBreakpoint* slot = SlotOf(address))
        FreeSlot(*slot);
}

void Debug_ResetBreakpoints()
{
    // Words are restored before the slots are freed, because FreeSlot does not write them back.
    // This loop covers every slot, including the last one.
    Debug_RestoreBreakpoints();
    for (VMBreakpoint& slot : g_VMBreakpoints)
        FreeSlot(slot);
}

// ---- requests ---------------------------------------------------------------------------------

bool Debug_BuildReply(IBuffer* reply, const uint8_t* bytes, int32_t length)
{
    Reader in{bytes, length};
    // The first two header words are skipped; the third is the request's total length and the
    // fourth its command.
    in.U32();
    in.U32();
    const uint32_t total = in.U32();
    const uint32_t command = in.U32();
    // The claimed total must be at least the minimum size and no larger than the bytes received;
    // otherwise the request is dropped.
    if (in.failed || total < kMinDebugRequest || total > uint32_t(length)) {
        g_pConsole->Output("ProcessDebugPacket: short request (%d bytes), dropped\n", length);
        return false;
    }
    // The reader is limited to this request's own bytes after its 16-byte header, so bytes after
    // it are never read.
    in.left = int32_t(total) - 16;   // only the request's own bytes
    reply->Seek(0, 0);
    auto header = [reply](uint32_t code) {
        PutU32(reply, kDebugMagic);
        // A length placeholder that PatchLength fills in once the payload is written.
        PutU32(reply, 0);
        PutU32(reply, code);
    };
    switch (command) {
    case 1:
    case 7:
    case 8:
    case 10:
    case 11:
    case 12:
    case 13:
    case 16:
    case 17:
    case 18:
    case 19: {
        header(command);
        // Command 19 is a batch: a count, then sub-commands, each one echoed before its payload.
        if (command == 19) {
            const uint32_t n = in.U32();
            if (!in.failed)
                PutU32(reply, n);
            for (uint32_t i = 0; i < n && !in.failed; ++i) {
                const uint32_t sub = in.U32();
                if (in.failed)
                    break;
                PutU32(reply, sub);
                ReadCommand(sub, reply, in);
            }
        } else {
            ReadCommand(command, reply, in);
        }
        if (in.failed) {
            g_pConsole->Output("ProcessDebugPacket: command %d shorter than its payload, dropped\n",
                               int32_t(command));
            return false;
        }
        PatchLength(reply);
        return true;
    }
    // Game data takes no payload, so the reader is not checked here.
    case 2:
        header(2);
        Debug_WriteGameData(reply);
        PatchLength(reply);
        return true;
    // Commands that only change state answer with nothing, which is why they return false.
    case 3:
        SetPaused(true);
        return false;
    case 4:
        SetPaused(false);
        return false;
    case 6: {
        const uint32_t mode = in.U32();
        if (in.failed) {
            g_pConsole->Output("ProcessDebugPacket: command 6 shorter than its payload, dropped\n");
            return false;
        }
        Step(mode);
        return false;
    }
    case 9:
        SetBreakpointsFromPacket(in);
        if (in.failed)
            g_pConsole->Output("ProcessDebugPacket: command 9 shorter than its payload, the rest dropped\n");
        return false;
    case 14:
        Restart();
        return false;
    case 15:
        header(15);
        PutU32(reply, 0xFFFFFFFFu);
        PatchLength(reply);
        return true;
    case 20:
        g_Debug.killRequested = true;
        g_pConsole->Output("Got Debugger quit command\n");
        return false;
    case 21:
        // Writes its own header, so header() is not called for it.
        Debug_WriteVXDebug(reply);
        return true;
    default:
        g_pConsole->Output("ProcessDebugPacket called with unknown command %d\n", int32_t(command));
        return false;
    }
}

void ProcessDebugPacket(vxSocket* client, int32_t replyBuffer, const uint8_t* bytes, int32_t length)
{
    IBuffer* reply = GetBuffer(replyBuffer);
    if (reply == nullptr || client == nullptr)
        return;
    // Sends the reply's written bytes only when Debug_BuildReply built one.
    if (Debug_BuildReply(reply, bytes, length) && reply->m_pData != nullptr)
        client->Send(reply->m_pData, reply->m_position);
}
