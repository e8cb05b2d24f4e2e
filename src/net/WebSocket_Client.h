// The client end of a WebSocket connection (RFC 6455) over a stream that a
// socket of type 6 or 7 has connected: the URL of the connection, the
// opening request and the check of its answer, masked frames out and
// messages in. The stream is plain (the socket's descriptor) or TLS
// (OpenSSL over a memory BIO pair, so the descriptor stays the socket's).
//
// Invariants: frames are written only after the answer "101" with the
// accept value of the key sent; every frame sent is masked with a random
// key; no message grows past websocket::kMaxMessage.
#pragma once

#include <cstdint>
#include <string>

#include "net/vxSocket.h"

struct WebSocketURL {
    bool secure = false;
    std::string host;
    int32_t port = 80;
    std::string path = "/";

    // False (and the reason "Invalid WebSocket URL '...'") when the text
    // is not a ws or wss URL.
    bool Parse(const char* text, bool secureByDefault, std::string* error);
};

class WebSocketStream {
public:
    virtual ~WebSocketStream() = default;
    // 0 in progress, 1 ready, 2 failed.
    virtual int32_t Connect() = 0;
    virtual int32_t Read(uint8_t* buffer, int32_t maximum) = 0;
    virtual bool HasData() = 0;
    virtual int32_t Write(const uint8_t* bytes, int32_t length) = 0;
};

// The plain stream: the socket's own descriptor, already connected.
class WebSocketPlainStream : public WebSocketStream {
public:
    explicit WebSocketPlainStream(vxSocket* socket) : m_socket(socket) {}
    int32_t Connect() override { return m_socket->m_descriptor >= 0 ? 1 : 2; }
    int32_t Read(uint8_t* buffer, int32_t maximum) override;
    bool HasData() override;
    int32_t Write(const uint8_t* bytes, int32_t length) override;

private:
    vxSocket* m_socket;
};

// The TLS stream: the server is verified against the default trust store
// (SSL_CERT_FILE for tests) and its certificate must name the host. One
// OpenSSL context serves all streams; the last stream to go frees it.
class WebSocketTlsStream : public WebSocketStream {
public:
    WebSocketTlsStream(vxSocket* socket, const std::string& host);
    ~WebSocketTlsStream() override;
    int32_t Connect() override;
    int32_t Read(uint8_t* buffer, int32_t maximum) override;
    bool HasData() override;
    int32_t Write(const uint8_t* bytes, int32_t length) override;

private:
    void PumpIn();
    void PumpOut();
    vxSocket* m_socket;
    std::string m_host;
    struct ssl_st* m_ssl = nullptr;
    struct bio_st* m_network = nullptr;
    NetBlock m_in;
    NetBlock m_out;
    int64_t m_start = 0;
    bool m_ended = false;   // the peer closed the descriptor
};

// 0 the certificate names the host, 1 it does not, 3 a name in it is
// malformed, 4 no host or certificate (or a check error).
int32_t WebSocket_ValidateHostName(const char* host, struct x509_st* certificate);

class RawWebSocketClient {
public:
    RawWebSocketClient(int32_t id, const WebSocketURL& url, WebSocketStream* stream, const char* subProtocol);
    ~RawWebSocketClient();
    RawWebSocketClient(const RawWebSocketClient&) = delete;
    RawWebSocketClient& operator=(const RawWebSocketClient&) = delete;

    // One opening step: 0 still opening, 1 open, 2 failed.
    int32_t Update();
    // Runs Update until it is nonzero or the milliseconds have passed (0).
    int32_t WaitForConnection(int32_t milliseconds);
    bool SendMessage(const uint8_t* bytes, int32_t length, bool text);
    // True when a message was delivered; its bytes last until the next call.
    bool ReceiveMessage(const uint8_t** bytes, int32_t* length, bool* isText);
    bool IsClosed() const { return m_closed; }

    // Judges an answer to the opening request once its blank line is in:
    // 0 wait for more, 1 open (the header is removed), 2 failed (its lines
    // printed). Public for the fuzz target.
    int32_t CheckAnswer(bool readSomething);
    // Frames in the receive buffer: true when a message completed.
    bool DecodeFrame();

    NetBlock m_receive;   // count: bytes held

private:
    void Flush();
    void WriteFrame(uint8_t opcode, const uint8_t* payload, int32_t length);
    void Fail(uint16_t status);

    int32_t m_id;
    WebSocketURL m_url;
    WebSocketStream* m_stream;
    std::string m_subProtocol;
    std::string m_key;
    bool m_connected = false;
    bool m_requestSent = false;
    bool m_open = false;
    bool m_closed = false;
    bool m_delivered = false;
    bool m_text = false;
    bool m_fragmented = false;
    NetBlock m_message;
    NetBlock m_queue;
    NetBlock m_frame;
};
