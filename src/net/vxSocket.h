// One network endpoint: a client socket a script made, the listening socket
// of a server, or a client a server accepted. The record owns its descriptor
// and the growable blocks received and sent bytes pass through, keeps the
// progress of a connect (non-blocking connect, framed handshake) and turns
// received bytes into framed packets and packets into data events.
//
// Invariants:
// - every operation runs with "SocketMutex" held (Network_Main.h);
// - blocks only grow while the socket lives; pending packet bytes never
//   exceed the largest packet a header may claim (Network_Protocol.h), since
//   a header claiming more closes the connection;
// - a delivered packet never reaches past the bytes received.
//
// The operating-system half of the record (descriptors, connects, sends,
// reads, name look-ups) is vxSocketM; nothing else here includes a socket
// header.
#pragma once

#include <cstdint>

class vxServer;
class RawWebSocketClient;
struct WebSocketURL;

// Socket type codes, as scripts give them.
enum SocketType : int32_t {
    SOCKET_TCP = 0,
    SOCKET_UDP = 1,
    SOCKET_BLUETOOTH = 2,
    SOCKET_TCP_UNBOUND = 3,   // like 0; its descriptor is never bound
    SOCKET_STREAM_DGRAM4 = 4, // stream descriptors read by the datagram path
    SOCKET_STREAM_DGRAM5 = 5,
    SOCKET_WS = 6,
    SOCKET_WSS = 7,
};

// Socket states (the server side uses 1, 2 and 4).
enum SocketState : int32_t {
    SOCKSTATE_NONE = 0,
    SOCKSTATE_AWAIT_ANSWER = 1,
    SOCKSTATE_LOGGED_IN = 2,
    SOCKSTATE_CLOSED = 3,
    SOCKSTATE_AWAIT_UPGRADE = 4,
};

// Result codes of the send and connect operations (a resolver failure gives
// the resolver's own error instead).
constexpr int32_t NET_ERR_DESCRIPTOR = -1;
constexpr int32_t NET_ERR_SEND = -2;
constexpr int32_t NET_ERR_PARTIAL = -3;
constexpr int32_t NET_ERR_TIMEOUT = -5;
constexpr int32_t NET_ERR_WAIT = -6;

// The largest UDP payload over IPv4.
constexpr int32_t NET_MAX_DATAGRAM = 65507;

// A growable block from the memory manager.
struct NetBlock {
    uint8_t* data = nullptr;
    int32_t capacity = 0;
    int32_t count = 0;      // used by the pending blocks only

    // Grows to at least size bytes, keeping the contents.
    void Reserve(int64_t size);
    void Free();
};

class vxSocket {
public:
    // ---- record (vxSocket) ----
    void Init(int32_t type);
    void InitAccepted(int32_t descriptor, int32_t type, bool withBuffer);
    void Destroy();
    void AllocReceiveBuffer(int32_t size);

    // 0 or a negative code; address is a host name or dotted address.
    int32_t ConnectWrap(const char* address, int32_t port, bool framed);
    // The connection tick: non-blocking connect, handshake, their time-outs.
    void Tick();
    // Whether the tick may read the socket (no connect or handshake running).
    bool Readable() const { return m_receive.data != nullptr && !m_connecting && !m_openingWebSocket &&
                                   !m_handshakePending; }
    bool ReceiveStream(vxServer* server);
    void ReceiveDatagrams();
    int32_t ReadAvailable(int32_t count);
    void PostData(int32_t length, const uint8_t* bytes, int32_t messageType);

    // Cuts the next packet out of [*cursor, *end); true when one was
    // delivered (see the framing rules in vxSocket.cpp).
    bool UnpackKLS(const uint8_t** cursor, const uint8_t** end, const uint8_t** packet, int32_t* length);

    // The frame decoder of a WebSocket server's clients: true when it
    // delivered one message (text or binary); the caller asks again. Control
    // frames are answered here; a protocol fault asks for the client to be
    // dropped (m_drop).
    bool UnpackWebSocketFrame(const uint8_t** cursor, const uint8_t** end, const uint8_t** message, int32_t* length,
                              bool* isText);
    // One WebSocket message to the peer of a server's client (wrap: as a
    // framed packet); the length, or -1.
    int32_t SendWebSocket(const uint8_t* data, int32_t length, bool wrap, bool text);

    // The WebSocket client of a type 6 or 7 socket over its connected
    // descriptor; StopWebSocket destroys it.
    bool StartWebSocket();
    void StopWebSocket();

    int32_t SendPacket(const uint8_t* data, int32_t length);
    int32_t SendTo(const char* host, int32_t port, const uint8_t* data, int32_t length, bool framed);

    // The client side of the framed handshake: 0 failed, 1 running, 2 done.
    int32_t ProcessKLSHandshake();
    int32_t ProcessKLSHandshakeData1();
    int32_t ProcessKLSHandshakeData2();

    // ---- operating system (vxSocketM) ----
    int32_t CreateDescriptor();
    int32_t CreateServerSocket();
    int32_t BindPort(int32_t port);
    int32_t Listen(int32_t backlog);
    // The accepted descriptor, or -1.
    int32_t Accept();
    // The peer's address into ip and its port into other port.
    void ReadPeerAddress();
    int32_t Recv(uint8_t* buffer, int32_t size, int32_t flags);
    int32_t RecvFrom(uint8_t* buffer, int32_t size, const char** address, int32_t* port);
    int32_t Available();
    // The size of the next datagram, -1 when none waits.
    int32_t NextDatagramSize();
    int32_t Send(const uint8_t* bytes, int32_t length);
    int32_t SendToAddress(const char* host, int32_t port, const uint8_t* bytes, int32_t length);
    int32_t SendBroadcast(int32_t port, const uint8_t* bytes, int32_t length);
    int32_t Connect(const char* host, int32_t port);
    int32_t PollConnect();
    int32_t SetTimeouts(int32_t readMs, int32_t writeMs);
    int32_t ClearLinger();
    void CloseDescriptor();
    // Shuts both directions, then closes.
    void ShutdownAndClose();
    // Whether the peer has closed its side (no descriptor counts as closed).
    bool PeerClosed();
    // Waits up to the milliseconds for bytes to read; true when some wait.
    bool WaitReadable(int32_t milliseconds);

    int32_t m_descriptor = -1;
    int32_t m_type = SOCKET_TCP;
    int32_t m_state = SOCKSTATE_NONE;
    bool m_debugger = false;
    bool m_connecting = false;
    bool m_openingWebSocket = false;
    bool m_framed = false;
    bool m_handshakePending = false;
    bool m_reliable = false;
    bool m_broadcastOn = false;   // SO_BROADCAST has been set on the descriptor
    int32_t m_handshakeStep = 0;
    int64_t m_stepStart = 0;
    int64_t m_connectStart = 0;
    NetBlock m_receive;
    NetBlock m_send;
    NetBlock m_staging;
    NetBlock m_pending;
    int32_t m_id = -1;
    char m_ip[64] = {};
    // The numeric IPv4 address BindPort binds to; empty: every interface.
    char m_bindAddress[64] = {};
    int32_t m_port = 0;
    int32_t m_otherPort = 0;
    int32_t m_readTimeout = 120;
    int32_t m_writeTimeout = 120;
    char* m_subProtocol = nullptr;
    vxServer* m_owner = nullptr;
    // Server side: the reassembled WebSocket message, the frame bytes kept
    // between reads, the opening request or handshake answer gathered so far.
    NetBlock m_wsMessage;
    NetBlock m_framePending;
    NetBlock m_gathered;
    bool m_wsText = false;
    bool m_wsFragmented = false;
    // Set when the client must go: the server's pass drops it after the read.
    enum DropKind : uint8_t { DROP_NONE, DROP_SILENT, DROP_DISCONNECT };
    DropKind m_drop = DROP_NONE;
    int32_t m_replyBuffer = -1;   // a debugger client's reply buffer
    // Client side of a type 6 or 7 socket: its URL and WebSocket client.
    WebSocketURL* m_url = nullptr;
    RawWebSocketClient* m_wsClient = nullptr;

private:
    // Closes after a header that claims an impossible length.
    void DropBadHeader(uint64_t length);
    // Whether a handshake step is still within the connect time-out; prints
    // the step's time-out line when it is not.
    bool StepWithinTime(const char* timeoutFormat);
    // A handshake message of exactly the size: from the stream, or as one
    // WebSocket message. n when it came, 0 while waiting, -1 when it never will.
    int32_t HandshakeRead(uint8_t* out, int32_t size);
    int32_t HandshakeWrite(const uint8_t* bytes, int32_t size);
    int32_t ConnectWebSocket(const char* address, int32_t port, bool framed);
    // Sends a close frame with the status and asks for the client to go.
    void FailWebSocket(uint16_t status);
};

// A numbered hex dump of the bytes on the console ("-networkdebug").
void Network_HexDump(const char* prefix, const uint8_t* bytes, int32_t length);

// The platform's network start-up (nothing to do on this platform).
int32_t Network_PlatformStart();
// The dotted IPv4 address of a host into out (16 bytes); false when it does
// not resolve. "localhost" and dotted addresses need no look-up.
bool Network_ResolveToText(const char* host, char* out, int32_t outSize);
// The last resolver error (a negative code) of a failed look-up.
extern int32_t g_NetworkLastResolveError;
