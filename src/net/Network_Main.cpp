/*
 * Owns the global socket table, the socket and WebSocket mutexes created on first request,
 * per-frame servicing, and the posting of network async events. Network_AllocSocket claims slots
 * and FreeSocket releases them, tearing down a server with its accepted clients or a single socket
 * and clearing the slot's reliable-UDP state. Network_Tick ticks sockets, services servers and
 * polls the readable sockets once, then dispatches receives by type and runs the reliable-UDP
 * tick. The Post functions build a ds_map under DsLock, taking SocketMutex first when they read a
 * slot's address.
 */
#include "net/Network_Main.h"

#include "containers/DS_Builtins.h"
#include "containers/DS_Slots.h"
#include "containers/Async_Events.h"
#include "foundation/Support_Console.h"
#include "net/Network_Protocol.h"
#include "net/Network_Rely.h"
#include "net/vxServer.h"
#include "net/vxSocket.h"

// Indexed by socket id; inUse marks a claimed slot, which holds either a socket or a server.
SSocketEntry g_SocketTable[NET_MAX_SOCKETS];
NetworkSettings g_NetworkSettings;

namespace {

CMutex* g_socketMutex = nullptr;
CMutex* g_wsMutex = nullptr;

// The event map of a socket slot: "ip" and "port" come from the slot's
// socket (a server slot's listening socket).
vxSocket* SlotSocket(int32_t id)
{
    if (id < 0 || id >= NET_MAX_SOCKETS || !g_SocketTable[id].inUse)
        return nullptr;
    const SSocketEntry& e = g_SocketTable[id];
    if (e.socket != nullptr)
        return e.socket;
    return e.server != nullptr ? e.server->m_listener : nullptr;
}

void AddAddress(int32_t map, int32_t id)
{
    const vxSocket* s = SlotSocket(id);
    // A free slot gives an empty ip and port 0.
    DsMapAddString(map, "ip", s != nullptr ? s->m_ip : "");
    DsMapAddReal(map, "port", s != nullptr ? s->m_port : 0);
}

void DestroySocket(vxSocket* socket)
{
    socket->CloseDescriptor();
    socket->m_state = SOCKSTATE_CLOSED;
    socket->Destroy();
    delete socket;
}

// The id comes from the pointer difference, so &g_SocketTable[3] gives 3. The socket and server
// are not freed here; callers destroy them first.
void ClearSlot(SSocketEntry& e)
{
    e.inUse = false;
    e.acceptedClient = false;
    Rely_ForgetSocket(int32_t(&e - g_SocketTable));
    e.socket = nullptr;
    e.server = nullptr;
}

} // namespace

void Network_EnsureStarted()
{
    if (!g_NetworkSettings.started) {
        Network_PlatformStart();
        g_NetworkSettings.started = true;
    }
}

CMutex* Network_SocketMutex()
{
    if (g_socketMutex == nullptr)
        g_socketMutex = Mutex_Create("SocketMutex");
    return g_socketMutex;
}

CMutex* Network_WsMutex()
{
    if (g_wsMutex == nullptr)
        g_wsMutex = Mutex_Create("WsMutex");
    return g_wsMutex;
}

void Network_LockSockets()
{
    Mutex_Lock(Network_SocketMutex());
}

void Network_UnlockSockets()
{
    Mutex_Unlock(Network_SocketMutex());
}

int32_t Network_AllocSocket()
{
    MutexLock lock(Network_SocketMutex());
    // The first free slot wins, and ClearSlot wipes anything left in it before it is marked in
    // use. The create built-ins already hold SocketMutex when they call this, so it is taken a
    // second time on the same thread.
    for (int32_t i = 0; i < NET_MAX_SOCKETS; ++i) {
        SSocketEntry& e = g_SocketTable[i];
        if (!e.inUse) {
            ClearSlot(e);
            e.inUse = true;
            return i;
        }
    }
    return -1;
}

void FreeSocket(int32_t id)
{
    // Negative ids get the same line as ids past the table.
    if (id < 0 || id >= NET_MAX_SOCKETS) {
        g_pConsole->Output("FreeSocket: Specified socket %d invalid\n", id);
        return;
    }
    MutexLock lock(Network_SocketMutex());
    SSocketEntry& e = g_SocketTable[id];
    if (!e.inUse)
        return;
    e.inUse = false;
    e.acceptedClient = false;
    if (e.server != nullptr) {
        vxServer* server = e.server;
        // Every accepted-client slot that the server agrees to remove is destroyed and cleared
        // before the server goes.
        for (SSocketEntry& c : g_SocketTable) {
            if (c.inUse && c.acceptedClient && c.socket != nullptr && server->RemoveClient(c.socket)) {
                DestroySocket(c.socket);
                ClearSlot(c);
            }
        }
        server->Destroy();
        delete server;
    } else if (e.socket != nullptr) {
        // A plain socket is removed from every server's client list first, so no server keeps the
        // pointer after the delete.
        for (SSocketEntry& s : g_SocketTable)
            if (s.inUse && s.server != nullptr)
                s.server->RemoveClient(e.socket);
        DestroySocket(e.socket);
    }
    ClearSlot(e);
}

void Network_FreeAllSockets()
{
    for (int32_t i = 0; i < NET_MAX_SOCKETS; ++i)
        FreeSocket(i);
    Rely_Reset();
}

void Network_ServiceServers()
{
    MutexLock lock(Network_SocketMutex());
    for (SSocketEntry& e : g_SocketTable)
        if (e.inUse && e.server != nullptr)
            e.server->Service();
}

void Network_Tick()
{
    MutexLock lock(Network_SocketMutex());
    int32_t descriptors[NET_MAX_SOCKETS];
    int32_t ids[NET_MAX_SOCKETS];
    int32_t count = 0;
    // Every in-use socket is ticked and every server serviced; servers and accepted clients are
    // never polled here.
    for (int32_t i = 0; i < NET_MAX_SOCKETS; ++i) {
        SSocketEntry& e = g_SocketTable[i];
        if (!e.inUse)
            continue;
        if (e.socket != nullptr)
            e.socket->Tick();
        if (e.server != nullptr) {
            e.server->Service();
            continue;
        }
        // The tick reads only sockets of its own whose connect and handshake
        // are over; the kernel is then asked once which of them have bytes.
        vxSocket* s = e.socket;
        if (s != nullptr && !e.acceptedClient && s->Readable() && s->m_descriptor >= 0) {
            descriptors[count] = s->m_descriptor;
            ids[count++] = i;
        }
    }
    // With nothing to poll, only the reliable-UDP tick runs.
    if (count == 0) {
        Rely_Tick();
        return;
    }
    uint8_t ready[NET_MAX_SOCKETS];
    // ready[k] answers for descriptors[k] and the slot ids[k].
    Network_PollReadable(descriptors, count, ready);
    for (int32_t k = 0; k < count; ++k) {
        // A data event's poster may not free slots, but check the slot still
        // holds a readable socket on the same descriptor all the same.
        vxSocket* s = g_SocketTable[ids[k]].socket;
        // A WebSocket client may hold decoded bytes or frames still to send
        // whatever the descriptor says.
        const bool wsClient = s != nullptr && s->m_wsClient != nullptr;
        if ((!ready[k] && !wsClient) || s == nullptr || s->m_descriptor != descriptors[k])
            continue;
        // Stream types receive one stream read, datagram types drain their datagrams, and any
        // other type gets nothing.
        switch (s->m_type) {
        case SOCKET_TCP:
        case SOCKET_TCP_UNBOUND:
        case SOCKET_WS:
        case SOCKET_WSS:
            s->ReceiveStream(nullptr);
            break;
        case SOCKET_UDP:
        case SOCKET_STREAM_DGRAM4:
        case SOCKET_STREAM_DGRAM5:
            s->ReceiveDatagrams();
            break;
        default:
            break;
        }
    }
    Rely_Tick();
}

// ---- events ------------------------------------------------------------------------------------

namespace {

// A new event map of the type (the caller holds DsMutex).
int32_t NewEventMap(int32_t type)
{
    const int32_t map = DsMapCreate(256);
    DsMapAddReal(map, "type", type);
    return map;
}

} // namespace

void Network_PostConnectEvent(int32_t serverId, int32_t clientId, int32_t port, int32_t otherPort, const char* ip,
                              bool connected)
{
    DsLock ds;
    // Type 1 means connected and 2 disconnected; data events use 3 and connect results use 4. This
    // event takes only DsLock because it reads no slot.
    const int32_t map = NewEventMap(connected ? 1 : 2);
    DsMapAddReal(map, "id", serverId);
    DsMapAddReal(map, "socket", clientId);
    DsMapAddReal(map, "port", port);
    DsMapAddReal(map, "other_port", otherPort);
    DsMapAddString(map, "ip", ip != nullptr ? ip : "");
    PostAsyncEvent(map, net_protocol::kNetworkEventSubtype);
}

void Network_PostConnectResultEvent(int32_t id, bool succeeded)
{
    // SocketMutex is taken before DsLock here and in the data event, because AddAddress reads the
    // table.
    MutexLock lock(Network_SocketMutex());
    DsLock ds;
    const int32_t map = NewEventMap(4);
    DsMapAddReal(map, "socket", id);
    DsMapAddReal(map, "id", id);
    DsMapAddReal(map, "succeeded", succeeded ? 1 : 0);
    AddAddress(map, id);
    PostAsyncEvent(map, net_protocol::kNetworkEventSubtype);
}

void Network_PostDataEvent(int32_t id, int32_t buffer, int32_t size, int32_t messageType)
{
    MutexLock lock(Network_SocketMutex());
    DsLock ds;
    const int32_t map = NewEventMap(3);
    DsMapAddReal(map, "id", id);
    DsMapAddReal(map, "buffer", buffer);
    DsMapAddReal(map, "size", size);
    AddAddress(map, id);
    // message_type is added only when it is non-negative.
    if (messageType >= 0)
        DsMapAddReal(map, "message_type", messageType);
    PostAsyncEventWithBuffer(map, buffer, net_protocol::kNetworkEventSubtype);
}
