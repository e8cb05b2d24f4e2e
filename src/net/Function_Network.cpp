// The 17 network built-ins, in their registration order. Every built-in that
// touches the table holds "SocketMutex" from its first table access to its
// return; a script error raised inside leaves through the scoped lock.
//
// Ids are checked before use: the connect built-ins refuse ids past the
// table, free slots, servers and accepted clients with -1; the send
// built-ins refuse unknown ids and buffers with -1 and never send more than
// the buffer holds.
#include <cstring>

#include "containers/Buffer_Table.h"
#include "foundation/MemoryManager.h"
#include "foundation/Support_Timing.h"
#include "net/Network_Main.h"
#include "net/Network_Rely.h"
#include "net/vxServer.h"
#include "net/vxSocket.h"
#include "script/Code_BuiltinResult.h"
#include "script/Code_Builtin.h"
#include "script/Code_Error.h"
#include "script/Code_Main.h"
#include "vm/Code_Function.h"

namespace {

// Each socket made by a script gets a receive buffer of this many bytes.
constexpr int32_t kSocketReceiveSize = 65536;
// These are option bits; the value 3, both bits, is rejected.
constexpr int32_t kSendBinary = 1;
constexpr int32_t kSendText = 2;

// Null for a negative id, an id past the table or a free slot; every table lookup here goes
// through it.
SSocketEntry* Slot(int32_t id)
{
    if (id < 0 || id >= NET_MAX_SOCKETS || !g_SocketTable[id].inUse)
        return nullptr;
    return &g_SocketTable[id];
}

// The socket a send goes through: the slot's socket, or a server's
// listening socket.
vxSocket* SendSocket(int32_t id)
{
    SSocketEntry* e = Slot(id);
    if (e == nullptr)
        return nullptr;
    if (e->socket != nullptr)
        return e->socket;
    return e->server != nullptr ? e->server->m_listener : nullptr;
}

// A client socket that a script made (not a server, not an accepted client).
vxSocket* ClientSocket(int32_t id)
{
    SSocketEntry* e = Slot(id);
    // Server slots and accepted-client slots are refused, so the connect built-ins act only on
    // sockets made by scripts.
    if (e == nullptr || e->server != nullptr || e->acceptedClient)
        return nullptr;
    return e->socket;
}

bool IsWebSocket(const vxSocket* s)
{
    return s->m_type == SOCKET_WS || s->m_type == SOCKET_WSS;
}

// The buffer's first bytes for a send: false for an unknown buffer or a
// negative size; a size past the buffer is cut to the buffer.
bool SendBytes(int32_t buffer, int64_t size, const uint8_t** bytes, int32_t* length)
{
    // A size of 100 with a 40-byte buffer sends 40, a size of 0 sends nothing, and a size of -1
    // answers false.
    IBuffer* b = GetBuffer(buffer);
    if (b == nullptr || size < 0)
        return false;
    *bytes = b->m_pData;
    *length = int32_t(size < b->m_size ? size : b->m_size);
    return true;
}

// The socket (argument 0), buffer bytes and size (the arguments at
// bufferArg and after it) of a send; false when the send answers -1.
struct SendArgs {
    vxSocket* socket;
    const uint8_t* bytes;
    int32_t length;
};
// The buffer handle sits at bufferArg and the size follows it. Packet and raw sends pass 1,
// broadcast passes 2 and UDP passes 3. The && skips the buffer lookup when there is no socket.
bool SendTarget(RValue* args, int bufferArg, SendArgs* out)
{
    out->socket = SendSocket(GetArgInt32(args, 0));
    return out->socket != nullptr &&
           SendBytes(GetArgInt32(args, bufferArg), GetArgCount(args, bufferArg + 1), &out->bytes, &out->length);
}

// ---- creating ----------------------------------------------------------------------------------

int32_t CreateSocket(int32_t type, bool ext, int32_t port)
{
    // Bluetooth is refused before the network starts or a slot is taken.
    if (type == SOCKET_BLUETOOTH) {
        RaiseRuntimeError("Error: Bluetooth not yet implemented");
        return -1;
    }
    Network_EnsureStarted();
    const int32_t id = Network_AllocSocket();
    if (id < 0) {
        RaiseRuntimeError("Cannot allocate any more sockets");
        return -1;
    }
    // The socket goes into its slot before any descriptor exists, so FreeSocket can tear it down
    // when the bind fails.
    auto* s = new vxSocket;
    s->Init(type);
    s->AllocReceiveBuffer(kSocketReceiveSize);
    s->m_id = id;
    g_SocketTable[id].socket = s;
    // Only ext sockets and the datagram types get a descriptor here; plain stream sockets get none
    // at creation.
    if (ext || type == SOCKET_UDP || type == SOCKET_STREAM_DGRAM4 || type == SOCKET_STREAM_DGRAM5)
        s->CreateDescriptor();
    // TCP_UNBOUND skips the bind even with ext. A failed descriptor or bind frees the slot and
    // answers -1 without a script error.
    if (ext && type != SOCKET_TCP_UNBOUND && (s->m_descriptor < 0 || s->BindPort(port) != 0)) {
        FreeSocket(id);
        return -1;
    }
    return id;
}

void network_create_socket(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    // -1 is set before anything can fail, so every early exit leaves -1 as the result.
    SetResultReal(result, -1);
    MutexLock lock(Network_SocketMutex());
    SetResultReal(result, CreateSocket(GetArgInt32(args, 0), false, 0));
}

void network_create_socket_ext(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    SetResultReal(result, -1);
    MutexLock lock(Network_SocketMutex());
    SetResultReal(result, CreateSocket(GetArgInt32(args, 0), true, GetArgInt32(args, 1)));
}

void CreateServer(RValue& result, RValue* args, bool raw)
{
    // All argument checks run before the mutex is taken. A count of 0 raises an error,
    // NET_MAX_CLIENTS itself passes, and NET_MAX_CLIENTS + 1 raises an error.
    SetResultReal(result, -1);
    const int32_t type = GetArgInt32(args, 0);
    const int32_t port = GetArgInt32(args, 1);
    const int64_t maxClients = GetArgCount(args, 2);
    if (maxClients > NET_MAX_CLIENTS) {
        RaiseRuntimeError("Maximum number of clients for server must be less than %d on this platform",
                          NET_MAX_CLIENTS);
        return;
    }
    if (maxClients < 1) {
        RaiseRuntimeError("Maximum number of clients for server cannot be less than 1");
        return;
    }
    if (type == SOCKET_WSS) {
        RaiseRuntimeError("Error: WSS not yet implemented");
        return;
    }
    if (type == SOCKET_BLUETOOTH) {
        RaiseRuntimeError("Error: Bluetooth not yet implemented");
        return;
    }
    MutexLock lock(Network_SocketMutex());
    const int32_t id = Network_AllocSocket();
    if (id < 0) {
        RaiseRuntimeError("Cannot allocate anymore sockets");
        return;
    }
    auto* server = new vxServer;
    server->Init(raw);
    // A failed Create undoes the allocation and answers -1 without a script error.
    if (server->Create(type, port, int32_t(maxClients), false) != 0) {
        server->Destroy();
        delete server;
        FreeSocket(id);
        return;
    }
    server->SetId(id);
    // A server slot holds a server and no socket of its own; sends and settings reach its
    // listening socket instead.
    g_SocketTable[id].server = server;
    SetResultReal(result, id);
}

void network_create_server(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    CreateServer(result, args, false);
}

void network_create_server_raw(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    CreateServer(result, args, true);
}

// ---- connecting --------------------------------------------------------------------------------

// The checks of the connect built-ins; null when the call answers -1.
vxSocket* ConnectTarget(int argc, RValue* args, bool countChecked)
{
    // Only the framed connects check the argument count.
    if (countChecked && argc != 3) {
        RaiseRuntimeError("Illegal argument count");
        return nullptr;
    }
    const int32_t id = GetArgInt32(args, 0);
    // A negative id raises an error. An id past the table, a free slot, a server or an accepted
    // client gives null and -1 without one.
    if (id < 0) {
        RaiseRuntimeError("Illegal socket index");
        return nullptr;
    }
    Network_EnsureStarted();
    return ClientSocket(id);
}

// ConnectWrap with g_network_async_connect forced on or left as it is.
int32_t Connect(vxSocket* s, RValue* args, bool framed, bool forceAsync)
{
    // The global is restored after the call, so an async connect leaves the script's setting as it
    // was.
    const bool previous = g_NetworkSettings.asyncConnect;
    if (forceAsync)
        g_NetworkSettings.asyncConnect = true;
    const int32_t r = s->ConnectWrap(GetArgString(args, 1), GetArgInt32(args, 2), framed);
    g_NetworkSettings.asyncConnect = previous;
    return r;
}

void network_connect(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    SetResultReal(result, -1);
    MutexLock lock(Network_SocketMutex());
    if (vxSocket* s = ConnectTarget(argc, args, true))
        SetResultReal(result, Connect(s, args, true, false));
}

void network_connect_async(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    SetResultReal(result, -1);
    MutexLock lock(Network_SocketMutex());
    if (vxSocket* s = ConnectTarget(argc, args, true))
        SetResultReal(result, Connect(s, args, true, true) == 0 ? s->m_id : -1);
}

void network_connect_raw(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    SetResultReal(result, -1);
    MutexLock lock(Network_SocketMutex());
    vxSocket* s = ConnectTarget(argc, args, false);
    if (s == nullptr)
        return;
    // A raw WebSocket connect still goes through ConnectWrap, unframed; other types connect
    // directly after framing is cleared and the start time is stamped.
    if (IsWebSocket(s)) {
        SetResultReal(result, Connect(s, args, false, false));
        return;
    }
    s->m_framed = false;
    s->m_connectStart = Timing_Time();
    SetResultReal(result, s->Connect(GetArgString(args, 1), GetArgInt32(args, 2)));
}

void network_connect_raw_async(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    SetResultReal(result, -1);
    MutexLock lock(Network_SocketMutex());
    if (vxSocket* s = ConnectTarget(argc, args, false))
        SetResultReal(result, Connect(s, args, false, true) == 0 ? s->m_id : -1);
}

// ---- sending -----------------------------------------------------------------------------------

void network_send_packet(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    SetResultReal(result, -1);
    MutexLock lock(Network_SocketMutex());
    SendArgs a;
    if (!SendTarget(args, 1, &a))
        return;
    if (IsWebSocket(a.socket)) {
        SetResultReal(result, a.socket->SendWebSocket(a.bytes, a.length, true, false));
        return;
    }
    const int32_t sent = a.socket->SendPacket(a.bytes, a.length);
    // Any negative result is reported as -1.
    SetResultReal(result, sent < 0 ? -1 : sent);
}

void network_send_raw(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    SetResultReal(result, -1);
    // Options default to 0, and both option checks run before the lock and the socket lookup. On a
    // WebSocket, 2 sends as text, while 0 and 1 do not. On any other socket, 1 or 2 raises an
    // error, so options 1 on TCP fails and options 0 sends plainly.
    const int32_t options = argc >= 4 ? GetArgInt32(args, 3) : 0;
    if (options == (kSendBinary | kSendText)) {
        RaiseRuntimeError("network_send_raw() - Invalid combined use of network_send_binary and network_send_text");
        return;
    }
    if (options < 0 || options > 3) {
        RaiseRuntimeError("network_send_raw() - Invalid 'options' parameter");
        return;
    }
    MutexLock lock(Network_SocketMutex());
    SendArgs a;
    if (!SendTarget(args, 1, &a))
        return;
    if (IsWebSocket(a.socket)) {
        SetResultReal(result, a.socket->SendWebSocket(a.bytes, a.length, false, options == kSendText));
        return;
    }
    if (options == kSendBinary) {
        RaiseRuntimeError("network_send_raw() - Invalid use of network_send_binary option with non-WebSocket socket");
        return;
    }
    if (options == kSendText) {
        RaiseRuntimeError("network_send_raw() - Invalid use of network_send_text option with non-WebSocket socket");
        return;
    }
    const int32_t sent = a.socket->Send(a.bytes, a.length);
    SetResultReal(result, sent < 0 ? -1 : sent);
}

void network_send_broadcast(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    SetResultReal(result, -1);
    // Arguments: socket, port, buffer, size. Fewer than four raises an error, although the entry
    // registers 3.
    if (argc < 4) {
        RaiseRuntimeError("Illegal argument count");
        return;
    }
    // An unknown buffer raises an error here; SendTarget checks it again under the lock.
    if (GetBuffer(GetArgInt32(args, 2)) == nullptr) {
        RaiseRuntimeError("Illegal Buffer ID");
        return;
    }
    MutexLock lock(Network_SocketMutex());
    SendArgs a;
    if (!SendTarget(args, 2, &a))
        return;
    const int32_t r = a.socket->SendBroadcast(GetArgInt32(args, 1), a.bytes, a.length);
    // A 0 from SendBroadcast becomes the byte count sent; any other value passes through.
    SetResultReal(result, r == 0 ? a.length : r);
}

// Arguments: socket, host, port, buffer, size. Only framed sends on a reliable socket take the
// reliable-UDP path.
void SendUdp(RValue& result, RValue* args, bool framed)
{
    SetResultReal(result, -1);
    MutexLock lock(Network_SocketMutex());
    SendArgs a;
    if (!SendTarget(args, 3, &a))
        return;
    if (framed && a.socket->m_reliable) {
        SetResultReal(result, Rely_SendReliable(GetArgInt32(args, 0), GetArgString(args, 1), GetArgInt32(args, 2),
                                                a.bytes, a.length));
        return;
    }
    const int32_t r = a.socket->SendTo(GetArgString(args, 1), GetArgInt32(args, 2), a.bytes, a.length, framed);
    // Framed sends answer SendTo's result. Raw sends answer the length on success, so a raw send
    // of 40 bytes that returns 0 gives 40.
    SetResultReal(result, framed || r < 0 ? r : a.length);
}

void network_send_udp(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    SendUdp(result, args, true);
}

void network_send_udp_raw(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    SendUdp(result, args, false);
}

// ---- the rest ----------------------------------------------------------------------------------

void network_resolve(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    // Resolving touches no slot and takes no lock. A failure gives an empty string, and the
    // previous result is released before the string is set.
    Network_EnsureStarted();
    char text[64] = {};
    if (!Network_ResolveToText(GetArgString(args, 0), text, sizeof(text)))
        text[0] = '\0';
    ReleaseValue(&result);
    SetStringValue(&result, text);
}

void network_destroy(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    SetResultUndefined(result);
    // FreeSocket takes the lock itself, prints a line for ids outside the table and ignores free
    // slots.
    FreeSocket(GetArgInt32(args, 0));
}

void network_set_timeout(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    // 0 is the answer when the id names no socket or server.
    SetResultReal(result, 0);
    MutexLock lock(Network_SocketMutex());
    if (vxSocket* s = SendSocket(GetArgInt32(args, 0)))
        SetResultReal(result, s->SetTimeouts(GetArgInt32(args, 1), GetArgInt32(args, 2)));
}

void network_set_config(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    SetResultReal(result, 0);
    // A missing option reads as -1, which makes the result -1 and raises an error. Options 0 and 1
    // change global settings and need no slot.
    const int32_t option = argc >= 1 ? GetArgInt32(args, 0) : -1;
    if (option < 0 || option > 5) {
        SetResultReal(result, -1);
        RaiseRuntimeError("network_set_config : unknown parameter");
        return;
    }
    if (argc < 2) {
        RaiseRuntimeError("Illegal argument count");
        return;
    }
    if (option == 0) {
        g_NetworkSettings.connectTimeout = GetArgInt32(args, 1);
        return;
    }
    if (option == 1) {
        g_NetworkSettings.asyncConnect = GetArgBool(args, 1);
        return;
    }
    MutexLock lock(Network_SocketMutex());
    SSocketEntry* e = Slot(GetArgInt32(args, 1));
    if (e == nullptr)
        return;
    // A server accepts only option 4. The message table is indexed by option - 2: option 2 gives
    // 0, option 3 gives 1 and option 5 gives 3. Its null entry belongs to option 4, which never
    // reaches it.
    if (e->server != nullptr && option != 4) {
        static const char* const kServerRefusals[] = {
            "unable to enable reliable UDP on a server it must be a socket",
            "unable to disable reliable UDP on a server it must be a socket",
            nullptr,
            "unable to set WS Protocol on a server it must be a socket",
        };
        RaiseRuntimeErrorText(kServerRefusals[option - 2]);
        return;
    }
    // A server slot gets here only with option 4 and acts on its listening socket.
    vxSocket* s = e->socket != nullptr ? e->socket : e->server->m_listener;
    if (s == nullptr)
        return;
    switch (option) {
    case 2:
    case 3:
        s->m_reliable = option == 2;
        break;
    case 4:
        SetResultReal(result, s->ClearLinger());
        break;
    case 5: {
        if (argc < 3) {
            RaiseRuntimeError("Illegal argument count");
            return;
        }
        // The old protocol is freed only once the argument count has passed, so with fewer than
        // three arguments it stays in place.
        if (s->m_subProtocol != nullptr)
            KILN_FREE(s->m_subProtocol);
        s->m_subProtocol = MemoryManager_StrDup(GetArgString(args, 2));
        break;
    }
    default:
        break;
    }
}

// Each entry holds a name, a function and an argument count, where -1 means any count.
const BuiltinEntry kNetworkBuiltins[] = {
    {"network_create_socket", network_create_socket, 1},
    {"network_create_socket_ext", network_create_socket_ext, 2},
    {"network_create_server", network_create_server, 3},
    {"network_create_server_raw", network_create_server_raw, 3},
    {"network_connect", network_connect, 3},
    {"network_connect_async", network_connect_async, 3},
    {"network_connect_raw", network_connect_raw, 3},
    {"network_connect_raw_async", network_connect_raw_async, 3},
    {"network_send_packet", network_send_packet, 3},
    {"network_send_raw", network_send_raw, 3},
    {"network_send_broadcast", network_send_broadcast, 3},
    {"network_send_udp", network_send_udp, 5},
    {"network_send_udp_raw", network_send_udp_raw, 5},
    {"network_resolve", network_resolve, 1},
    {"network_destroy", network_destroy, 1},
    {"network_set_timeout", network_set_timeout, 3},
    {"network_set_config", network_set_config, -1},
};

} // namespace

void RegisterNetworkBuiltins()
{
    {
        // The table is cleared under the lock before any built-in can run. The WebSocket mutex is
        // created here, ahead of first use.
        MutexLock lock(Network_SocketMutex());
        for (SSocketEntry& e : g_SocketTable)
            e = SSocketEntry();
    }
    Network_WsMutex();
    for (const BuiltinEntry& e : kNetworkBuiltins)
        RegisterBuiltin(e.name, e.function, e.argc);
}

int32_t NetworkBuiltinCount()
{
    return int32_t(sizeof(kNetworkBuiltins) / sizeof(kNetworkBuiltins[0]));
}
