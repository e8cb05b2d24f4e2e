// WebSocket messages and TLS streams against the plain forms of the same
// work, both over loopback TCP to a peer thread of the benchmark's own:
// - ws_echo: one 1 KB binary message sent by a WebSocket client socket of
//   the table, echoed by the peer, read back by ticks until its data event is
//   posted; against the same bytes as a framed packet over a plain socket of
//   the table, echoed the same way;
// - tls_stream: 16 KB writes through the TLS stream (OpenSSL over a memory
//   BIO pair and the socket) to a peer that reads and drops them; against
//   OpenSSL writing the same bytes on a socket BIO. Both negotiate with the
//   same peer, so cipher and record sizes are the same.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "containers/Async_Events.h"
#include "foundation/Http_RequestContext.h"
#include "foundation/Support_Timing.h"
#include "net/Network_Main.h"
#include "net/WebSocket_Client.h"
#include "net/vxSocket.h"

namespace {

constexpr int kMessage = 1024;
constexpr int kChunk = 16384;

int Listen(int* port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 4) != 0)
        abort();
    socklen_t n = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    *port = ntohs(a.sin_port);
    return fd;
}

int AcceptOne(int listener)
{
    const int fd = accept(listener, nullptr, nullptr);
    close(listener);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

// Reads of the peers in blocks (one read per message in the common case, as
// the byte echo does).
struct PeerReader {
    int fd;
    std::vector<uint8_t> block = std::vector<uint8_t>(65536);
    size_t begin = 0;
    size_t end = 0;
    bool Take(uint8_t* p, size_t n)
    {
        while (n > 0) {
            if (begin == end) {
                const ssize_t got = read(fd, block.data(), block.size());
                if (got <= 0)
                    return false;
                begin = 0;
                end = size_t(got);
            }
            const size_t k = std::min(n, end - begin);
            memcpy(p, block.data() + begin, k);
            begin += k;
            p += k;
            n -= k;
        }
        return true;
    }
};

// The peer of ws_echo: answers the opening request, then sends every
// message back unmasked until the connection ends.
void WebSocketEcho(int listener)
{
    const int fd = AcceptOne(listener);
    PeerReader in{fd};
    std::string request;
    uint8_t c;
    while (request.find("\r\n\r\n") == std::string::npos && in.Take(&c, 1))
        request += char(c);
    const std::string name = "Sec-WebSocket-Key: ";
    const size_t at = request.find(name);
    const std::string key = request.substr(at + name.size(), request.find("\r\n", at) - at - name.size()) +
                            "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    unsigned char accept[64];
    EVP_EncodeBlock(accept, digest, SHA_DIGEST_LENGTH);
    const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Accept: " +
                               std::string(reinterpret_cast<char*>(accept)) + "\r\n\r\n";
    if (write(fd, answer.data(), answer.size()) != ssize_t(answer.size()))
        abort();
    std::vector<uint8_t> payload;
    for (;;) {
        uint8_t head[2];
        if (!in.Take(head, 2))
            break;
        uint64_t length = head[1] & 0x7f;
        if (length == 126) {
            uint8_t e[2];
            in.Take(e, 2);
            length = uint64_t(e[0]) << 8 | e[1];
        } else if (length == 127) {
            uint8_t e[8];
            in.Take(e, 8);
            length = 0;
            for (uint8_t b : e)
                length = length << 8 | b;
        }
        uint8_t mask[4] = {};
        if (head[1] & 0x80)
            in.Take(mask, 4);
        payload.resize(length);
        if (!in.Take(payload.data(), length))
            break;
        for (size_t i = 0; i < length; ++i)
            payload[i] ^= mask[i % 4];
        if ((head[0] & 0x0f) == 8)
            break;
        std::vector<uint8_t> frame = {uint8_t(0x80 | (head[0] & 0x0f))};
        if (length < 126) {
            frame.push_back(uint8_t(length));
        } else {
            frame.push_back(126);
            frame.push_back(uint8_t(length >> 8));
            frame.push_back(uint8_t(length));
        }
        frame.insert(frame.end(), payload.begin(), payload.end());
        if (write(fd, frame.data(), frame.size()) != ssize_t(frame.size()))
            break;
    }
    close(fd);
}

// The peer of the framed case: sends back whatever arrives.
void ByteEcho(int listener)
{
    const int fd = AcceptOne(listener);
    uint8_t block[65536];
    for (;;) {
        const ssize_t n = read(fd, block, sizeof(block));
        if (n <= 0 || write(fd, block, size_t(n)) != n)
            break;
    }
    close(fd);
}

vxSocket* TableSocket(int32_t type)
{
    const int32_t id = Network_AllocSocket();
    auto* s = new vxSocket;
    s->Init(type);
    s->AllocReceiveBuffer(65536);
    s->m_id = id;
    g_SocketTable[id].socket = s;
    return s;
}

// Ticks until the echo's data event is posted, then drops it.
void AwaitEcho(benchmark::State& state)
{
    while (HttpRequestList == nullptr)
        Network_Tick();
    state.PauseTiming();
    Async_FreeAll();
    state.ResumeTiming();
}

void KilnWsEcho(benchmark::State& state)
{
    int port = 0;
    std::thread peer(WebSocketEcho, Listen(&port));
    vxSocket* s = TableSocket(SOCKET_WS);
    if (s->ConnectWrap("ws://127.0.0.1/", port, false) != 0)
        abort();
    Async_FreeAll();
    const std::vector<uint8_t> message(kMessage, 'w');
    for (auto _ : state) {
        s->SendWebSocket(message.data(), kMessage, false, false);
        AwaitEcho(state);
    }
    Network_FreeAllSockets();
    peer.join();
}

void RefTcpEcho(benchmark::State& state)
{
    int port = 0;
    std::thread peer(ByteEcho, Listen(&port));
    vxSocket* s = TableSocket(SOCKET_TCP);
    if (s->ConnectWrap("127.0.0.1", port, false) != 0)
        abort();
    Async_FreeAll();
    const std::vector<uint8_t> message(kMessage, 'w');
    for (auto _ : state) {
        s->SendPacket(message.data(), kMessage);
        AwaitEcho(state);
    }
    Network_FreeAllSockets();
    peer.join();
}

// ---- TLS ---------------------------------------------------------------------------------------

struct Certificate {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    std::string file;
};

// A self-signed certificate for localhost, written where the default trust
// store is pointed (SSL_CERT_FILE), before any TLS context exists.
const Certificate& LocalCertificate()
{
    static Certificate c = [] {
        Certificate made;
        made.key = EVP_EC_gen("P-256");
        made.cert = X509_new();
        X509_set_version(made.cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(made.cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(made.cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(made.cert), 86400);
        X509_set_pubkey(made.cert, made.key);
        X509_NAME* name = X509_get_subject_name(made.cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1,
                                   -1, 0);
        X509_set_issuer_name(made.cert, name);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, made.cert, made.cert, nullptr, nullptr, 0);
        for (const auto& [nid, value] : {std::pair<int, const char*>{NID_subject_alt_name, "DNS:localhost"},
                                         std::pair<int, const char*>{NID_basic_constraints, "critical,CA:TRUE"}}) {
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
            X509_add_ext(made.cert, ext, -1);
            X509_EXTENSION_free(ext);
        }
        X509_sign(made.cert, made.key, EVP_sha256());
        char path[] = "/tmp/kiln_bench_tls_XXXXXX";
        const int fd = mkstemp(path);
        FILE* f = fdopen(fd, "w");
        PEM_write_X509(f, made.cert);
        fclose(f);
        made.file = path;
        setenv("SSL_CERT_FILE", path, 1);
        return made;
    }();
    return c;
}

// The peer of both TLS cases: accepts the handshake, then reads and drops.
void TlsSink(int listener)
{
    const Certificate& c = LocalCertificate();
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, c.cert);
    SSL_CTX_use_PrivateKey(ctx, c.key);
    const int fd = AcceptOne(listener);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
        std::vector<uint8_t> block(kChunk);
        while (SSL_read(ssl, block.data(), int(block.size())) > 0) {
        }
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    close(fd);
}

int ConnectTo(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
        abort();
    return fd;
}

void KilnTlsStream(benchmark::State& state)
{
    LocalCertificate();
    int port = 0;
    std::thread peer(TlsSink, Listen(&port));
    vxSocket socket;
    socket.Init(SOCKET_TCP);
    socket.m_descriptor = ConnectTo(port);
    socket.m_connectStart = Timing_Time();
    {
        WebSocketTlsStream stream(&socket, "localhost");
        int32_t r;
        while ((r = stream.Connect()) == 0) {
        }
        if (r != 1)
            abort();
        const std::vector<uint8_t> chunk(kChunk, 't');
        for (auto _ : state)
            if (stream.Write(chunk.data(), kChunk) != kChunk)
                abort();
        state.SetBytesProcessed(int64_t(state.iterations()) * kChunk);
    }
    socket.CloseDescriptor();
    socket.Destroy();
    peer.join();
}

void RefSslSocketBio(benchmark::State& state)
{
    LocalCertificate();
    int port = 0;
    std::thread peer(TlsSink, Listen(&port));
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_default_verify_paths(ctx);
    SSL* ssl = SSL_new(ctx);
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    SSL_set_tlsext_host_name(ssl, "localhost");
    SSL_set1_host(ssl, "localhost");
    const int fd = ConnectTo(port);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1)
        abort();
    const std::vector<uint8_t> chunk(kChunk, 't');
    for (auto _ : state)
        if (SSL_write(ssl, chunk.data(), kChunk) != kChunk)
            abort();
    state.SetBytesProcessed(int64_t(state.iterations()) * kChunk);
    SSL_shutdown(ssl);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    close(fd);
    peer.join();
}

} // namespace

BENCHMARK(KilnWsEcho)->Name("kiln:ws_echo")->UseRealTime();
BENCHMARK(RefTcpEcho)->Name("ref:ws_echo")->UseRealTime();
BENCHMARK(KilnTlsStream)->Name("kiln:tls_stream")->UseRealTime();
BENCHMARK(RefSslSocketBio)->Name("ref:tls_stream")->UseRealTime();
