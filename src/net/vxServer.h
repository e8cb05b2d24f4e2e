// A listening endpoint made by network_create_server(_raw): its listening
// socket and the list of clients it accepted. This unit makes and frees
// servers; accepting clients, the server side of the handshake and WebSocket
// upgrades are the service pass's (Service), which does nothing until that
// pass exists.
//
// Invariants: the listening socket is the first entry of the watched list;
// the client count equals the accepted clients still in the list; the
// server never frees its clients itself (FreeSocket of the server's slot
// frees them first).
#pragma once

#include <cstdint>

#include "net/vxSocket.h"

constexpr int32_t NET_MAX_WATCHED = 1024;
constexpr int32_t NET_MAX_CLIENTS = NET_MAX_WATCHED - 10;   // 1014
constexpr int32_t NET_REPLY_BUFFER_SIZE = 131072;

struct NetClientList {
    vxSocket* sockets[NET_MAX_WATCHED] = {};
};

class vxServer {
public:
    void Init(bool raw);
    // 0, or -1 / the failing call's negative result; failures print their
    // lines and leave no listening socket.
    int32_t Create(int32_t type, int32_t port, int32_t maxClients, bool debugger);
    void SetId(int32_t id);
    // One service pass; nothing without a listening socket.
    void Service();
    // True when the socket was in the watched list: its entry is cleared and
    // the client count drops by one.
    bool RemoveClient(vxSocket* socket);
    bool HasClient(const vxSocket* socket) const;
    void Destroy();

    vxSocket* m_listener = nullptr;
    NetClientList* m_watched = nullptr;
    NetBlock m_receive;
    int32_t m_replyBufferSize = NET_REPLY_BUFFER_SIZE;
    int32_t m_id = -1;
    bool m_raw = false;
    int32_t m_type = SOCKET_TCP;
    int32_t m_maxClients = NET_MAX_CLIENTS;
    int32_t m_clientCount = 0;
    int32_t m_replyBuffer = -1;   // the datagram listener's reply buffer handle
};

// The service pass of Networking's server side; until it is installed a
// server listens but accepts nobody.
struct NetServerHooks {
    void (*service)(vxServer* server) = nullptr;
};
extern NetServerHooks g_NetServerHooks;
