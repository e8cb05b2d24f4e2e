// Fuzz target for the rollback network's readers: random datagrams into a
// peer-protocol endpoint in each state (synchronising, running, disconnected)
// and into the relay decoder and the relay protocol.
//
// Input: byte 0 selects the target (low 2 bits: 0 synchronising, 1 running,
// 2 disconnected, 3 relay; bit 7: stamp the expected magic into bytes 5-6 of
// each peer datagram, so that the fuzzer gets past the magic check). Then
// datagrams, each a 2-byte little-endian length and that many bytes.
//
// The endpoints talk through an in-memory transport, so every run starts from
// the same synchronised pair. With KILN_FUZZ_WRITE_SEEDS=<dir> the target
// records the datagrams of a real exchange (synchronisation, inputs,
// quality reports, relay messages) as the seed corpus and exits.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "foundation/MemoryManager.h"
#include "rollback/lib/Rollback_Log.h"
#include "rollback/lib/network/Udp.h"
#include "rollback/lib/network/UdpProtocol.h"
#include "rollback/lib/network/UdpRelayMsg.h"
#include "rollback/lib/network/UdpRelayProtocol.h"

namespace {

int64_t g_ms = 0;
RollbackClockReading FuzzClock() { return {g_ms / 1000, (g_ms % 1000) * 1000000}; }

std::vector<std::vector<uint8_t>>* g_recorded = nullptr;

// Datagrams go straight into the other side's inbox.
struct MemoryBackend : UdpBackend {
    std::deque<std::vector<uint8_t>> inbox;
    MemoryBackend* peer = nullptr;
    uint16_t port = 0;
    int32_t Send(const void* bytes, int32_t length, int32_t, const sockaddr_in&) override
    {
        const uint8_t* b = static_cast<const uint8_t*>(bytes);
        if (g_recorded != nullptr)
            g_recorded->emplace_back(b, b + length);
        if (peer != nullptr)
            peer->inbox.emplace_back(b, b + length);
        return length;
    }
    int32_t Receive(void* buffer, sockaddr_in* from, int32_t size) override
    {
        if (inbox.empty())
            return -1;
        const std::vector<uint8_t> d = std::move(inbox.front());
        inbox.pop_front();
        const int32_t n = std::min<int32_t>(size, static_cast<int32_t>(d.size()));
        std::memcpy(buffer, d.data(), static_cast<size_t>(n));
        *from = Udp_MakeAddress(htonl(INADDR_LOOPBACK), peer != nullptr ? peer->port : 0);
        return n;
    }
};

struct Side : Udp::Callbacks {
    PollSinkList poll;
    Udp udp;
    UdpProtocol endpoint;
    std::unique_ptr<UdpRelayProtocol> relay;
    MemoryBackend* socket = nullptr;
    PeerConnectStatus status[kUdpMsgMaxPlayers];

    explicit Side(uint16_t port)
    {
        auto backend = std::make_unique<MemoryBackend>();
        backend->port = port;
        socket = backend.get();
        udp.StartWith(std::move(backend), &poll, this);
    }
    void OnMsg(const sockaddr_in& from, const uint8_t* bytes, int32_t length) override
    {
        if (endpoint.AcceptsSender(from, bytes, length))
            endpoint.OnMsg(bytes, length);
    }
    void OnRelayMsg(const sockaddr_in& from, const UdpRelayMsg& message, int32_t) override
    {
        if (relay != nullptr)
            relay->OnMsg(from, message);
    }
    void Drain()
    {
        UdpEvent e;
        while (endpoint.GetEvent(&e)) {
        }
        RelayEvent r;
        while (relay != nullptr && relay->GetEvent(&r)) {
        }
    }
};

void Pump(Side& a, Side& b, int rounds)
{
    for (int i = 0; i < rounds; ++i) {
        a.poll.Pump();
        b.poll.Pump();
        a.Drain();
        b.Drain();
        g_ms += 5;
    }
}

// A pair in the asked state; b is the endpoint the datagrams go to.
void MakePair(Side& a, Side& b, int state)
{
    a.socket->peer = b.socket;
    b.socket->peer = a.socket;
    a.endpoint.Start(&a.udp, &a.poll, 0, htonl(INADDR_LOOPBACK), 2, a.status, 0);
    b.endpoint.Start(&b.udp, &b.poll, 0, htonl(INADDR_LOOPBACK), 1, b.status, 0);
    b.endpoint.SetExpectedInputSize(2);
    for (Side* s : {&a, &b}) {
        s->endpoint.SetDisconnectTimeout(5000);
        s->endpoint.SetDisconnectNotifyStart(750);
    }
    b.endpoint.Synchronize();
    if (state == 0)
        return;
    a.endpoint.Synchronize();
    Pump(a, b, 20);
    if (state == 2)
        b.endpoint.Disconnect();
}

void Feed(Side& b, uint16_t magic, bool stamp, bool relay, const uint8_t* data, size_t size)
{
    size_t at = 0;
    while (at + 2 <= size) {
        size_t n = static_cast<size_t>(data[at] | data[at + 1] << 8);
        at += 2;
        n = std::min(n, size - at);
        std::vector<uint8_t> d(data + at, data + at + n);
        at += n;
        if (d.size() > static_cast<size_t>(kUdpMaxDatagram))
            d.resize(kUdpMaxDatagram);
        if (stamp && !relay && d.size() >= 7) {
            d[5] = static_cast<uint8_t>(magic);
            d[6] = static_cast<uint8_t>(magic >> 8);
        }
        b.udp.Deliver(Udp_MakeAddress(htonl(INADDR_LOOPBACK), relay ? 3 : 2), d.data(), static_cast<int32_t>(d.size()));
        b.poll.Pump();
        b.Drain();
        g_ms += 50;
    }
}

void WriteSeed(const std::string& path, uint8_t selector, const std::vector<std::vector<uint8_t>>& datagrams)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return;
    std::fputc(selector, f);
    for (const auto& d : datagrams) {
        std::fputc(static_cast<int>(d.size() & 0xFF), f);
        std::fputc(static_cast<int>(d.size() >> 8), f);
        std::fwrite(d.data(), 1, d.size(), f);
    }
    std::fclose(f);
}

void WriteSeeds(const std::string& dir)
{
    // A real exchange: synchronisation, inputs of two bytes, reports.
    std::vector<std::vector<uint8_t>> recorded;
    g_recorded = &recorded;
    {
        Side a(1), b(2);
        MakePair(a, b, 1);
        for (int f = 0; f < 12; ++f) {
            const uint8_t bytes[2] = {static_cast<uint8_t>(f * 5), static_cast<uint8_t>(f & 1)};
            GameInput input;
            input.Set(bytes, 2);
            input.generation = 0;
            input.frame = f;
            a.endpoint.SendInput(input);
            Pump(a, b, 1);
            g_ms += 300;
        }
        b.endpoint.SendInputAck();
        Pump(a, b, 2);
    }
    g_recorded = nullptr;
    for (size_t i = 0; i < recorded.size(); ++i) {
        const uint8_t state = static_cast<uint8_t>(i % 3);
        WriteSeed(dir + "/peer-" + std::to_string(i), static_cast<uint8_t>(0x80 | state), {recorded[i]});
    }
    WriteSeed(dir + "/peer-all", 0x81, recorded);
    // Relay messages of every type.
    std::vector<std::vector<uint8_t>> relay;
    for (uint8_t type = 1; type <= 13; ++type) {
        UdpRelayMsg m;
        m.type = type;
        m.id = type;
        m.roomSize = 2;
        m.prefsLength = 3;
        m.sequence = type % 3;
        std::snprintf(m.chat, sizeof m.chat, "chat %d", type);
        std::vector<uint8_t> bytes(kUdpMaxDatagram);
        bytes.resize(static_cast<size_t>(UdpRelayMsg_Encode(m, bytes.data())));
        WriteSeed(dir + "/relay-" + std::to_string(type), 3, {bytes});
        relay.push_back(bytes);
    }
    WriteSeed(dir + "/relay-all", 3, relay);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    MemoryManager_Init();
    Rollback_SetClockSource(FuzzClock);
    if (getenv("KILN_FUZZ_VERBOSE") == nullptr) {
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            close(null);
        }
    }
    if (const char* dir = getenv("KILN_FUZZ_WRITE_SEEDS")) {
        WriteSeeds(dir);
        _exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    g_ms = 1000;
    std::srand(1);
    const int target = data[0] & 3;
    const bool stamp = (data[0] & 0x80) != 0;
    Side a(1), b(2);
    if (target == 3) {
        // The relay server is the address of port 3.
        b.relay = std::make_unique<UdpRelayProtocol>(&b.udp, 7, htonl(INADDR_LOOPBACK), 3, 0, 1);
        b.poll.Append(b.relay.get());
        b.poll.Pump();
        Feed(b, 0, false, true, data + 1, size - 1);
        return 0;
    }
    MakePair(a, b, target);
    Feed(b, a.endpoint.Magic(), stamp, false, data + 1, size - 1);
    return 0;
}
