// Bytes a hostile WebSocket peer may send. The first input byte (mod 5)
// picks the path:
// 0, 1 - a client of a WebSocket server reads the rest as reads of random
//   sizes through a socket pair (1: the client starts awaiting the opening
//   request, else already upgraded). Checked: the kept frame bytes and every
//   delivered message stay within the message cap, and a client asked to go
//   reads nothing more;
// 2 - the opening-request reader judges the rest; an accepted request has a
//   key and a 28-character accept value;
// 3 - the WebSocket client: the first run is an answer to its opening
//   request, the others frames from the server; messages stay under the cap;
// 4 - the URL reader; an accepted URL has a host and a path from "/";
// 5 - datagrams reaching a reliable UDP socket from a few senders, with
//   messages of its own waiting and ticks between: a delivered payload lies
//   inside its datagram, peers and waiting messages stay within their caps.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "containers/Async_Events.h"
#include "foundation/MemoryManager.h"
#include "net/Network_Main.h"
#include "net/Network_Rely.h"
#include "net/WebSocket_Client.h"
#include "net/WebSocket_Frame.h"
#include "net/vxServer.h"
#include "net/vxSocket.h"

namespace {

struct Reader {
    const uint8_t* p;
    size_t n;
    uint8_t U8() { return n > 0 ? (--n, *p++) : 0; }
    std::string Bytes(size_t max)
    {
        size_t count = U8();
        count = (count << 8 | U8()) % (max + 1);
        if (count > n)
            count = n;
        std::string out(reinterpret_cast<const char*>(p), count);
        p += count;
        n -= count;
        return out;
    }
};

void Check(bool ok)
{
    if (!ok)
        abort();
}

void Drain(int fd)
{
    char sink[4096];
    while (read(fd, sink, sizeof(sink)) > 0) {
    }
}

void Frames(Reader& r, bool awaitingUpgrade)
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        return;
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    vxServer server;
    server.Init(true);
    server.m_type = SOCKET_WS;
    server.m_watched = new NetClientList;
    vxSocket client;
    client.InitAccepted(fds[0], SOCKET_WS, true);
    client.m_owner = &server;
    client.m_state = awaitingUpgrade ? SOCKSTATE_AWAIT_UPGRADE : SOCKSTATE_LOGGED_IN;
    server.m_watched->sockets[1] = &client;
    server.m_clientCount = 1;
    while (r.n > 0 && client.m_drop == vxSocket::DROP_NONE) {
        const std::string chunk = r.Bytes(4096);
        if (chunk.empty())
            continue;
        if (write(fds[1], chunk.data(), chunk.size()) != ssize_t(chunk.size()))
            break;
        client.ReceiveStream(&server);
        Drain(fds[1]);
        Check(uint64_t(client.m_framePending.count) <= websocket::kMaxMessage + 14);
        Check(uint64_t(client.m_wsMessage.count) <= websocket::kMaxMessage);
        Check(client.m_gathered.count <= websocket::kMaxRequest + 4096);
    }
    client.Destroy();
    server.Destroy();
    close(fds[1]);
}

void Request(Reader& r)
{
    const std::string bytes = r.Bytes(16384);
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    const int32_t end = websocket::RequestEnd(data, int32_t(bytes.size()));
    Check(end <= int32_t(bytes.size()));
    std::string key;
    if (websocket::CheckUpgradeRequest(data, end < 0 ? int32_t(bytes.size()) : end, &key) == nullptr) {
        Check(!key.empty());
        Check(websocket::AcceptValue(key).size() == 28);
    }
}

// A stream that takes every write and has nothing to read.
class SinkStream : public WebSocketStream {
public:
    int32_t Connect() override { return 1; }
    int32_t Read(uint8_t*, int32_t) override { return 0; }
    bool HasData() override { return false; }
    int32_t Write(const uint8_t*, int32_t length) override { return length; }
};

void Client(Reader& r)
{
    WebSocketURL url;
    url.host = "fuzz";
    RawWebSocketClient client(1, url, new SinkStream, nullptr);
    auto feed = [&client](const std::string& bytes) {
        client.m_receive.Reserve(int64_t(client.m_receive.count) + int64_t(bytes.size()) + 1);
        memcpy(client.m_receive.data + client.m_receive.count, bytes.data(), bytes.size());
        client.m_receive.count += int32_t(bytes.size());
    };
    feed(r.Bytes(8192));
    const int32_t answer = client.CheckAnswer(true);
    Check(answer == 0 || answer == 2);   // no key was sent, so no answer opens
    client.m_receive.count = 0;
    while (r.n > 0 && !client.IsClosed()) {
        feed(r.Bytes(4096));
        while (client.DecodeFrame()) {
        }
        Check(uint64_t(client.m_receive.count) <= websocket::kMaxMessage + 14);
    }
}

void Url(Reader& r)
{
    const std::string text = r.Bytes(1024);
    WebSocketURL url;
    std::string error;
    if (url.Parse(text.c_str(), (r.U8() & 1) != 0, &error)) {
        Check(!url.host.empty() && !url.path.empty() && url.path[0] == '/');
        Check(url.port >= 0 && url.port <= 65535);
    }
}

void Reliable(Reader& r)
{
    Rely_SetOption("resend_time", "0");
    Rely_SetOption("ack_send_time", "0");
    const uint8_t mine[4] = {1, 2, 3, 4};
    for (int i = r.U8() % 4; i > 0; --i)
        Rely_SendReliable(7, "127.0.0.1", 4000, mine, 4);
    while (r.n > 0) {
        const int32_t port = 4000 + r.U8() % 80;
        const std::string datagram = r.Bytes(2048);
        int32_t length = -1;
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(datagram.data());
        const uint8_t* payload = Rely_Receive(7, bytes, int32_t(datagram.size()), "127.0.0.1", port, &length);
        if (payload != nullptr)
            Check(payload >= bytes && length >= 0 && payload + length == bytes + datagram.size());
        if (r.U8() & 1)
            Rely_Tick();
        Check(Rely_PeerCount() <= kRelyMaxPeersPerSocket && Rely_PendingCount() <= kRelyMaxPendingPerSocket);
    }
    Rely_Reset();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    MemoryManager_Init();
    if (getenv("KILN_FUZZ_VERBOSE") == nullptr) {
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            close(null);
        }
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Reader r{data, size};
    switch (r.U8() % 6) {
    case 0:
        Frames(r, false);
        break;
    case 1:
        Frames(r, true);
        break;
    case 2:
        Request(r);
        break;
    case 3:
        Client(r);
        break;
    case 4:
        Url(r);
        break;
    default:
        Reliable(r);
        break;
    }
    Async_FreeAll();
    return 0;
}
