// A listening endpoint made by network_create_server(_raw) or the debugger:
// its listening socket and the list of clients it accepted. Each service
// pass (never blocking) accepts or refuses new clients, runs the server side
// of the framed handshake and of the WebSocket opening handshake, reads the
// clients' bytes and posts connect, disconnect and data events.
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
    // bindAddress: a numeric IPv4 address (null or empty: every interface).
    int32_t Create(int32_t type, int32_t port, int32_t maxClients, bool debugger, const char* bindAddress = nullptr);
    void SetId(int32_t id);
    // One service pass; nothing without a listening socket.
    void Service();
    // What to do with one packet of a client (messageType < 0: none).
    void ProcessClientData(vxSocket* client, const uint8_t* bytes, int32_t length, int32_t messageType);
    // The server side of the WebSocket opening handshake; the request may
    // come in several reads and is judged once its blank line arrives.
    void UpgradeWebSocket(vxSocket* client, const uint8_t* bytes, int32_t length);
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

private:
    void StreamPass();
    void DatagramPass();
    void AcceptClient();
    // Refuses an accepted client with the refusal text and destroys it.
    void Refuse(vxSocket* client);
    // A client that has gone or must go: out of the list and its slot freed;
    // announce prints the line and posts the disconnect event.
    void DropClient(vxSocket* client, bool announce);
    void PostConnect(vxSocket* client);
    // Sends a handshake message: a binary WebSocket message on a WebSocket
    // server, else plainly; false when it did not go out whole.
    bool SendHandshake(vxSocket* client, const uint8_t* bytes, int32_t length);
};

// What the debugger's server hands to the debugger. Unset entries do
// nothing: a debugger request is then dropped.
struct NetDebuggerHooks {
    // A debugger request: the client, its reply buffer (seeked to its start),
    // the packet and its length.
    void (*processPacket)(vxSocket* client, int32_t replyBuffer, const uint8_t* bytes, int32_t length) = nullptr;
    // A debugger client's handshake answer: whether it has the right form,
    // and its reserved word. Answers whether the client logs in. Unset: every
    // answer of the right form logs in.
    bool (*login)(bool formOk, uint32_t reserved) = nullptr;
    // A debugger client logged in.
    void (*connected)() = nullptr;
    // A debugger client went away.
    void (*disconnected)(vxSocket* client) = nullptr;
};
extern NetDebuggerHooks g_NetDebuggerHooks;
