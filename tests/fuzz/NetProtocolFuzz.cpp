// Bytes a hostile WebSocket peer may send a server. The first input byte
// picks the path:
// - even: a client of a WebSocket server reads the rest as reads of random
//   sizes through a socket pair (bit 1 of the byte: the client starts
//   awaiting the opening request, else already upgraded). Checked: the kept
//   frame bytes and every delivered message stay within the message cap,
//   and a client asked to go reads nothing more;
// - odd: the opening-request reader judges the rest; an accepted request has
//   a key and a 28-character accept value.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "containers/Async_Events.h"
#include "foundation/MemoryManager.h"
#include "net/Network_Main.h"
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
    const uint8_t mode = r.U8();
    if (mode & 1)
        Request(r);
    else
        Frames(r, (mode & 2) != 0);
    Async_FreeAll();
    return 0;
}
