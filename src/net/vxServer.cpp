/*
 * Runs one listening endpoint's non-blocking service pass. Service picks one of two passes. The
 * stream pass polls the listener and every watched client, reads each ready client, drops any
 * whose read failed or that were flagged, and then accepts. The datagram pass drains every waiting
 * datagram into m_receive and treats it as coming from the listener. ProcessClientData moves each
 * stream client through its states: awaiting the WebSocket upgrade, awaiting the handshake answer,
 * then logged in, where packets go to the debugger hooks or are posted as data. AcceptClient,
 * RemoveClient and DropClient keep the watched list, the client count and the socket table slots
 * in step.
 */
#include "net/vxServer.h"

#include "containers/Buffer_Table.h"
#include "foundation/Support_Console.h"
#include "net/Network_Main.h"
#include "net/Network_Protocol.h"
#include "net/WebSocket_Frame.h"

#include <poll.h>

#include <cstring>
#include <string>

using namespace net_protocol;

// Every hook starts null, so until the debugger sets them its server drops debugger requests and
// logs in every well-formed answer.
NetDebuggerHooks g_NetDebuggerHooks;

namespace {

// Initial capacity of m_receive; DatagramPass grows it for larger datagrams.
constexpr int32_t kServerReceiveSize = 65536;
constexpr int32_t kListenBacklog = 5;
// Minimum growth step for m_receive: capacity 65536 and a 70000-byte datagram gives 98304; a
// 200000-byte datagram gives exactly 200000.
constexpr int32_t kDatagramGrowth = 32768;

// A debugger request opens with the magic word and the header word, so fewer than 8 bytes is never
// one.
bool IsDebugRequest(const uint8_t* bytes, int32_t length)
{
    return length >= 8 && Word(bytes) == kDebugMagic && Word(bytes + 4) == kDebugHeaderWord;
}

// Full teardown of a client with no table slot (or one being refused). The pointer is deleted, so
// callers must not touch it afterward.
void DestroyClient(vxSocket* client)
{
    client->CloseDescriptor();
    client->m_state = SOCKSTATE_CLOSED;
    client->Destroy();
    delete client;
}

// Stream types listen, accept and use the stream pass; every other type is serviced as datagrams.
bool IsStreamType(int32_t type)
{
    return type == SOCKET_TCP || type == SOCKET_TCP_UNBOUND || type == SOCKET_WS || type == SOCKET_WSS;
}

} // namespace

// Resets to a TCP server with no listener. raw makes accepted clients skip the framed handshake.
void vxServer::Init(bool raw)
{
    m_listener = nullptr;
    m_watched = nullptr;
    m_receive.Reserve(kServerReceiveSize);
    m_replyBufferSize = NET_REPLY_BUFFER_SIZE;
    m_raw = raw;
    m_type = SOCKET_TCP;
    m_maxClients = NET_MAX_CLIENTS;
    m_clientCount = 0;
    Network_EnsureStarted();
}

// The type and client cap are recorded before validation. Any previous listener is destroyed
// before the new one is made.
int32_t vxServer::Create(int32_t type, int32_t port, int32_t maxClients, bool debugger, const char* bindAddress)
{
    m_maxClients = maxClients;
    m_type = type;
    if (type < SOCKET_TCP || type > SOCKET_WSS || type == SOCKET_BLUETOOTH)
        return -1;
    if (m_listener != nullptr) {
        m_listener->Destroy();
        delete m_listener;
        m_listener = nullptr;
    }
    auto* listener = new vxSocket;
    listener->Init(type);
    listener->m_debugger = debugger;
    if (bindAddress != nullptr)
        snprintf(listener->m_bindAddress, sizeof(listener->m_bindAddress), "%s", bindAddress);
    listener->CreateServerSocket();
    // Used on each failure so that no half-made listener outlives Create.
    auto drop = [&listener] {
        listener->Destroy();
        delete listener;
    };
    if (listener->m_descriptor < 0) {
        g_pConsole->Output("Error: Can't open main server socket\n");
        drop();
        return -1;
    }
    int32_t r = listener->BindPort(port);
    if (r != 0) {
        g_pConsole->Output("cannot bind port ");
        drop();
        return r < 0 ? r : -1;
    }
    // Only stream sockets listen; datagram servers get a reply buffer instead.
    if (IsStreamType(type)) {
        r = listener->Listen(kListenBacklog);
        if (r != 0) {
            g_pConsole->Output("cannot listen on selected port");
            drop();
            return r < 0 ? r : -1;
        }
    } else {
        m_replyBuffer = CreateBuffer(NET_REPLY_BUFFER_SIZE, 1, 1);
    }
    listener->m_port = port;
    // The listener is stored only after every step succeeds. It sits at index 0 of the watched
    // list, which HasClient and RemoveClient skip.
    m_listener = listener;
    m_watched = new NetClientList;
    m_watched->sockets[0] = listener;
    return 0;
}

void vxServer::SetId(int32_t id)
{
    m_id = id;
    if (m_listener != nullptr)
        m_listener->m_id = id;
}

void vxServer::Service()
{
    if (m_listener == nullptr)
        return;
    if (IsStreamType(m_type))
        StreamPass();
    else
        DatagramPass();
}

void vxServer::StreamPass()
{
    MutexLock lock(Network_SocketMutex());
    // sockets[i] pairs each pollfd with its socket; a zero timeout keeps poll from blocking.
    pollfd set[NET_MAX_WATCHED];
    vxSocket* sockets[NET_MAX_WATCHED];
    nfds_t count = 0;
    for (vxSocket* s : m_watched->sockets) {
        if (s != nullptr && s->m_descriptor >= 0) {
            set[count] = {s->m_descriptor, POLLIN, 0};
            sockets[count++] = s;
        }
    }
    // Nothing ready, or a poll error, ends the pass.
    if (poll(set, count, 0) <= 0)
        return;
    // New clients are taken after the reads, so that no socket made in this
    // pass can stand at the address of one dropped in it.
    bool accept = false;
    for (nfds_t i = 0; i < count; ++i) {
        // Error and hang-up events also get a read, so a failing client is dropped through the
        // same path as a closed one.
        if ((set[i].revents & (POLLIN | POLLERR | POLLHUP)) == 0)
            continue;
        vxSocket* s = sockets[i];
        if (s == m_listener) {
            accept = true;
            continue;
        }
        // An earlier client's work in this pass may have dropped this one.
        if (!HasClient(s))
            continue;
        const bool read = s->ReceiveStream(this);
        // A failed read or a disconnect flag drops the client with a line and an event; a silent
        // flag drops it without either.
        if (!read || s->m_drop == vxSocket::DROP_DISCONNECT)
            DropClient(s, true);
        else if (s->m_drop == vxSocket::DROP_SILENT)
            DropClient(s, false);
    }
    if (accept)
        AcceptClient();
}

// A refused client never entered the watched list, so it is destroyed directly rather than through
// DropClient.
void vxServer::Refuse(vxSocket* client)
{
    client->ReadPeerAddress();
    g_pConsole->Output("Client Refused: %s\n", client->m_ip);
    if (client->Send(reinterpret_cast<const uint8_t*>(kRefusal), kRefusalSize) != kRefusalSize)
        g_pConsole->Output("send error");
    DestroyClient(client);
}

// Takes at most one client per pass. The checks run in order: client cap, table slot for
// non-debugger servers, then a free watched entry. With a cap of 4 and 4 clients held, the fifth
// is refused.
void vxServer::AcceptClient()
{
    const int32_t descriptor = m_listener->Accept();
    if (descriptor < 0)
        return;   // nothing is kept of a failed accept
    auto* client = new vxSocket;
    client->InitAccepted(descriptor, m_type, true);
    client->m_owner = this;
    if (m_clientCount >= m_maxClients) {
        Refuse(client);
        return;
    }
    int32_t slot = -1;
    if (m_listener->m_debugger) {
        client->m_debugger = true;
        client->m_id = -1;
    } else {
        slot = Network_AllocSocket();
        if (slot < 0) {
            Refuse(client);
            return;
        }
        g_SocketTable[slot].acceptedClient = true;
        g_SocketTable[slot].socket = client;
    }
    int32_t free = 1;
    // The search starts at 1 because index 0 is the listener; it can fill only when the cap
    // exceeds 1023.
    while (free < NET_MAX_WATCHED && m_watched->sockets[free] != nullptr)
        ++free;
    if (free == NET_MAX_WATCHED) {
        // The list is full (only when max clients is set above it).
        if (slot >= 0)
            g_SocketTable[slot] = SSocketEntry();
        Refuse(client);
        return;
    }
    ++m_clientCount;
    m_watched->sockets[free] = client;
    client->ReadPeerAddress();
    g_pConsole->Output("Client(%d) Connected: %s\n", slot, client->m_ip);
    client->m_port = m_listener->m_port;
    if (slot >= 0)
        client->m_id = slot;
    if (client->m_debugger)
        client->m_replyBuffer = CreateBuffer(m_replyBufferSize, 1, 1);
    // WebSocket clients get the greeting only after their upgrade request is accepted, in
    // UpgradeWebSocket.
    if (m_type == SOCKET_WS) {
        client->m_state = SOCKSTATE_AWAIT_UPGRADE;
        return;
    }
    // Framed clients are greeted and await their answer; raw clients are logged in and announced
    // at once.
    if (!m_raw) {
        client->m_state = SOCKSTATE_AWAIT_ANSWER;
        if (client->Send(reinterpret_cast<const uint8_t*>(kGreeting), kGreetingSize) != kGreetingSize) {
            g_pConsole->Output("send error");
            DropClient(client, false);
        }
        return;
    }
    client->m_state = SOCKSTATE_LOGGED_IN;
    PostConnect(client);
}

void vxServer::PostConnect(vxSocket* client)
{
    Network_PostConnectEvent(m_id, client->m_id, client->m_port, client->m_otherPort, client->m_ip, true);
}

void vxServer::DropClient(vxSocket* client, bool announce)
{
    // These values are copied first because the event is posted after the client is closed and its
    // slot freed. Debugger or slotless clients are destroyed here, while the others go through
    // FreeSocket. A disconnect event is posted only from the logged-in or awaiting-upgrade states.
    const int32_t state = client->m_state;
    const int32_t id = client->m_id;
    const int32_t port = client->m_port;
    const int32_t otherPort = client->m_otherPort;
    char ip[65];
    snprintf(ip, sizeof(ip), "%s", client->m_ip);
    if (announce)
        g_pConsole->Output("Client(%d) Disconnected: %s\n", id, ip);
    if (client->m_debugger && g_NetDebuggerHooks.disconnected != nullptr)
        g_NetDebuggerHooks.disconnected(client);
    RemoveClient(client);
    client->CloseDescriptor();
    client->m_state = SOCKSTATE_CLOSED;
    if (client->m_debugger || id < 0) {
        DestroyClient(client);
        return;
    }
    FreeSocket(id);
    if (announce && (state == SOCKSTATE_LOGGED_IN || state == SOCKSTATE_AWAIT_UPGRADE))
        Network_PostConnectEvent(m_id, id, port, otherPort, ip, false);
}

bool vxServer::SendHandshake(vxSocket* client, const uint8_t* bytes, int32_t length)
{
    // A WebSocket server wraps the message in a binary WebSocket frame, so a framed handshake can
    // run over it.
    if (m_type == SOCKET_WS)
        return client->SendWebSocket(bytes, length, false, false) == length;
    return client->Send(bytes, length) == length;
}

void vxServer::DatagramPass()
{
    pollfd p = {m_listener->m_descriptor, POLLIN, 0};
    if (p.fd < 0 || poll(&p, 1, 0) <= 0)
        return;
    // Drains every waiting datagram, stopping when no size is available or a receive fails. The
    // sender's address and port are stored on the listener before the datagram is processed.
    for (;;) {
        const int32_t size = m_listener->NextDatagramSize();
        if (size < 0)
            break;
        // Grows by the larger of one growth step or the datagram's size, as in the kDatagramGrowth
        // example.
        if (size > m_receive.capacity)
            m_receive.Reserve(int64_t(m_receive.capacity) + kDatagramGrowth > size
                                  ? int64_t(m_receive.capacity) + kDatagramGrowth
                                  : size);
        const char* from = "";
        int32_t fromPort = 0;
        const int32_t n = m_listener->RecvFrom(m_receive.data, m_receive.capacity, &from, &fromPort);
        if (n < 0)
            break;
        snprintf(m_listener->m_ip, sizeof(m_listener->m_ip), "%s", from);
        m_listener->m_port = fromPort;
        m_listener->m_otherPort = fromPort;
        ProcessClientData(m_listener, m_receive.data, n, -1);
    }
}

void vxServer::ProcessClientData(vxSocket* client, const uint8_t* bytes, int32_t length, int32_t messageType)
{
    // Datagrams skip the handshake states and go straight to delivery.
    const bool datagram = !IsStreamType(m_type);
    if (!datagram && client->m_state == SOCKSTATE_AWAIT_ANSWER) {
        // The answer is judged on its 16 bytes, however many reads bring them.
        NetBlock& got = client->m_gathered;
        got.Reserve(int64_t(got.count) + length);
        memcpy(got.data + got.count, bytes, size_t(length));
        got.count += length;
        if (got.count < int32_t(kAnswerSize))
            return;
        const uint8_t* a = got.data;
        // A well-formed answer holds the two halves of kAnswer and then the answer size. Its
        // fourth word goes to the login hook as the reserved value.
        bool accepted = Word(a) == uint32_t(kAnswer) && Word(a + 4) == uint32_t(kAnswer >> 32) &&
                        Word(a + 8) == kAnswerSize;
        if (client->m_debugger && g_NetDebuggerHooks.login != nullptr)
            accepted = g_NetDebuggerHooks.login(accepted, Word(a + 12));
        if (!accepted) {
            g_pConsole->Output("ERROR: login failed\n");
            client->m_drop = vxSocket::DROP_SILENT;
            return;
        }
        uint8_t confirmation[kConfirmationSize];
        // The confirmation mirrors the answer's form: the two halves of kConfirmation, then its
        // size.
        PutWord(confirmation, uint32_t(kConfirmation));
        PutWord(confirmation + 4, uint32_t(kConfirmation >> 32));
        PutWord(confirmation + 8, kConfirmationSize);
        SendHandshake(client, confirmation, kConfirmationSize);
        client->m_state = SOCKSTATE_LOGGED_IN;
        if (client->m_debugger) {
            if (g_NetDebuggerHooks.connected != nullptr)
                g_NetDebuggerHooks.connected();
        } else {
            PostConnect(client);
        }
        // Bytes that came along with the answer are the first packets.
        const int32_t rest = got.count - int32_t(kAnswerSize);
        got.count = 0;
        if (rest > 0) {
            const uint8_t* cursor = got.data + kAnswerSize;
            const uint8_t* end = cursor + rest;
            const uint8_t* packet;
            int32_t size;
            // The state is now logged in, so each unpacked packet is delivered by the recursive
            // call. Unpacking stops once the client is flagged for dropping.
            while (client->m_drop == vxSocket::DROP_NONE && client->UnpackKLS(&cursor, &end, &packet, &size))
                ProcessClientData(client, packet, size, messageType);
        }
        return;
    }
    if (!datagram && client->m_state == SOCKSTATE_AWAIT_UPGRADE) {
        UpgradeWebSocket(client, bytes, length);
        return;
    }
    // Packets from stream clients still in a handshake state are dropped.
    if (!datagram && client->m_state != SOCKSTATE_LOGGED_IN)
        return;
    if (client->m_debugger && IsDebugRequest(bytes, length)) {
        if (g_NetDebuggerHooks.processPacket != nullptr) {
            // The reply buffer is rewound so each request's reply starts at offset 0.
            if (IBuffer* reply = GetBuffer(client->m_replyBuffer))
                reply->Seek(0, 0);
            g_NetDebuggerHooks.processPacket(client, client->m_replyBuffer, bytes, length);
        }
        return;
    }
    if (client->m_debugger)
        return;   // a debugger connection has no slot to deliver to
    client->PostData(length, bytes, messageType);
}

void vxServer::UpgradeWebSocket(vxSocket* client, const uint8_t* bytes, int32_t length)
{
    NetBlock& got = client->m_gathered;
    got.Reserve(int64_t(got.count) + length + 1);
    memcpy(got.data + got.count, bytes, size_t(length));
    got.count += length;
    // Only the bytes gathered so far are compared: a first read of "GE" passes, so a request split
    // early is not refused.
    const int32_t prefix = got.count < 3 ? got.count : 3;
    const char* reason = nullptr;
    std::string key;
    if (memcmp(got.data, "GET", size_t(prefix)) != 0) {
        reason = "first packet isn't a HTTP request";
    } else {
        const int32_t end = websocket::RequestEnd(got.data, got.count);
        if (end < 0) {
            // The request waits while up to 8192 bytes lack a blank line; the 8193rd such byte
            // refuses it.
            if (got.count <= websocket::kMaxRequest)
                return;   // the rest of the request is still coming
            reason = "request is too long";
        } else {
            reason = websocket::CheckUpgradeRequest(got.data, end, &key);
        }
    }
    if (reason != nullptr) {
        g_pConsole->Output("Socket(%d): WS handshake failed (%s).\n", client->m_id, reason);
        // Only a non-HTTP first packet is dumped: printable bytes as characters, all others in
        // hex.
        if (strcmp(reason, "first packet isn't a HTTP request") == 0) {
            std::string dump = "Request data:";
            char item[8];
            for (int32_t i = 0; i < got.count; ++i) {
                const uint8_t c = got.data[i];
                snprintf(item, sizeof(item), c >= 32 && c <= 127 ? " %c" : " %02x", c);
                dump += item;
            }
            g_pConsole->Output("%s\n", dump.c_str());
        }
        got.count = 0;
        client->m_drop = vxSocket::DROP_SILENT;
        return;
    }
    // Any bytes gathered past the request's end are discarded along with it.
    got.count = 0;
    const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
                               "Upgrade\r\nSec-WebSocket-Accept: " +
                               websocket::AcceptValue(key) + "\r\n\r\n";
    client->Send(reinterpret_cast<const uint8_t*>(answer.data()), int32_t(answer.size()));
    g_pConsole->Output("Socket(%d): WebSocket handshake completed, switching to WS protocol.\n", client->m_id);
    // Raw servers log the client in right after the upgrade; otherwise the framed handshake
    // starts, and its greeting goes out inside a WebSocket frame.
    if (m_raw) {
        client->m_state = SOCKSTATE_LOGGED_IN;
        PostConnect(client);
        return;
    }
    client->m_state = SOCKSTATE_AWAIT_ANSWER;
    if (!SendHandshake(client, reinterpret_cast<const uint8_t*>(kGreeting), kGreetingSize)) {
        g_pConsole->Output("send error");
        client->m_drop = vxSocket::DROP_SILENT;
    }
}

bool vxServer::HasClient(const vxSocket* socket) const
{
    if (m_watched == nullptr || socket == nullptr)
        return false;
    // Index 0 holds the listener, so the listener is never reported as a client.
    for (int32_t i = 1; i < NET_MAX_WATCHED; ++i)
        if (m_watched->sockets[i] == socket)
            return true;
    return false;
}

bool vxServer::RemoveClient(vxSocket* socket)
{
    if (m_watched == nullptr || socket == nullptr)
        return false;
    // The count drops only when an entry is actually cleared, which keeps it equal to the clients
    // in the list.
    for (int32_t i = 1; i < NET_MAX_WATCHED; ++i) {
        if (m_watched->sockets[i] == socket) {
            m_watched->sockets[i] = nullptr;
            --m_clientCount;
            return true;
        }
    }
    return false;
}

// Frees the listener, the watched list, the receive block and the reply buffer; clients still in
// the list are not freed here.
void vxServer::Destroy()
{
    if (m_listener != nullptr) {
        m_listener->Destroy();
        delete m_listener;
        m_listener = nullptr;
    }
    delete m_watched;
    m_watched = nullptr;
    m_receive.Free();
    if (m_replyBuffer >= 0) {
        FreeBuffer(m_replyBuffer);
        m_replyBuffer = -1;
    }
}
