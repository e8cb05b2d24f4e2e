// The networking tick on local socket pairs against the bare system calls
// doing the same work, in the same run:
// - tick_idle_64: 64 connected sockets in the table with nothing waiting:
//   one Network_Tick against one poll over the same 64 descriptors;
// - framed_64k / framed_100: one framed packet written by the peer, then a
//   tick that reads it, cuts it and posts its data event (buffer and map),
//   the event dropped afterwards; against a bare recv loop that copies each
//   packet once into a new block.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "containers/Async_Events.h"
#include "net/Network_Main.h"
#include "net/Network_Protocol.h"
#include "net/vxSocket.h"

namespace {

using namespace net_protocol;

// count socket pairs; the table's slots hold sockets on the first ends.
struct Pairs {
    explicit Pairs(int count)
    {
        for (int i = 0; i < count; ++i) {
            int fds[2];
            if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
                abort();
            // Room for a whole 64 KB packet in one write.
            const int size = 1 << 20;
            setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
            setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
            ours.push_back(fds[0]);
            peers.push_back(fds[1]);
        }
    }
    ~Pairs()
    {
        for (int fd : peers)
            close(fd);
        for (int fd : ours)
            close(fd);
    }
    // Puts sockets over our ends into the table (they close with it).
    void Fill()
    {
        for (size_t i = 0; i < ours.size(); ++i) {
            const int32_t id = Network_AllocSocket();
            auto* s = new vxSocket;
            s->Init(SOCKET_TCP);
            s->AllocReceiveBuffer(65536);
            s->m_id = id;
            s->m_descriptor = dup(ours[i]);
            g_SocketTable[id].socket = s;
        }
    }
    std::vector<int> ours, peers;
};

std::vector<uint8_t> Packet(size_t payload)
{
    std::vector<uint8_t> p(payload + kFramedHeaderSize, 'p');
    const uint32_t header[3] = {kFramedMagic, kFramedHeaderSize, uint32_t(payload)};
    memcpy(p.data(), header, sizeof(header));
    return p;
}

void KilnTickIdle(benchmark::State& state)
{
    Pairs pairs(64);
    pairs.Fill();
    for (auto _ : state)
        Network_Tick();
    Network_FreeAllSockets();
}

void RefPollIdle(benchmark::State& state)
{
    Pairs pairs(64);
    std::vector<pollfd> set;
    for (int fd : pairs.ours)
        set.push_back({fd, POLLIN, 0});
    for (auto _ : state)
        benchmark::DoNotOptimize(poll(set.data(), set.size(), 0));
}

void KilnFramed(benchmark::State& state)
{
    Pairs pairs(1);
    pairs.Fill();
    const std::vector<uint8_t> packet = Packet(size_t(state.range(0)));
    for (auto _ : state) {
        if (write(pairs.peers[0], packet.data(), packet.size()) != ssize_t(packet.size()))
            abort();
        Network_Tick();
        state.PauseTiming();
        Async_FreeAll();
        state.ResumeTiming();
    }
    Network_FreeAllSockets();
}

void RefRecvCopy(benchmark::State& state)
{
    Pairs pairs(1);
    const std::vector<uint8_t> packet = Packet(size_t(state.range(0)));
    std::vector<uint8_t> block(packet.size() + 16384);
    for (auto _ : state) {
        if (write(pairs.peers[0], packet.data(), packet.size()) != ssize_t(packet.size()))
            abort();
        size_t got = 0;
        while (got < packet.size()) {
            const ssize_t n = recv(pairs.ours[0], block.data() + got, block.size() - got, 0);
            if (n <= 0)
                abort();
            got += size_t(n);
        }
        auto* copy = static_cast<uint8_t*>(malloc(got - kFramedHeaderSize));
        memcpy(copy, block.data() + kFramedHeaderSize, got - kFramedHeaderSize);
        benchmark::DoNotOptimize(copy);
        free(copy);
    }
}

} // namespace

BENCHMARK(KilnTickIdle)->Name("kiln:tick_idle_64");
BENCHMARK(RefPollIdle)->Name("ref:tick_idle_64");
BENCHMARK(KilnFramed)->Name("kiln:framed_64k")->Arg(65536);
BENCHMARK(RefRecvCopy)->Name("ref:framed_64k")->Arg(65536);
BENCHMARK(KilnFramed)->Name("kiln:framed_100")->Arg(100);
BENCHMARK(RefRecvCopy)->Name("ref:framed_100")->Arg(100);
