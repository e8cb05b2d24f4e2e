// What the rollback network tests share: a clock the test moves, endpoints on
// 127.0.0.1 sockets of their own, raw peer messages, and a counter game that
// remembers the checksum of every frame it saved.
#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <vector>

#include "rollback/CounterGame.h"
#include "rollback/lib/Rollback_Log.h"
#include "rollback/lib/Sync.h"
#include "rollback/lib/network/Udp.h"
#include "rollback/lib/network/UdpProtocol.h"

namespace rollback_test {

inline int64_t g_netMs = 0;
inline RollbackClockReading NetClock() { return {g_netMs / 1000, (g_netMs % 1000) * 1000000}; }

// Installs the test clock at start (ms) and seeds rand; clears the simulated
// network switches unless asked for.
class NetClockGuard {
public:
    explicit NetClockGuard(int64_t start = 10000, unsigned seed = 7, int latency = 0, int oopPercent = 0)
    {
        g_netMs = 0;
        Rollback_SetClockSource(NetClock);
        Rollback_GetCurrentTimeMS();  // the first reading is 0
        g_netMs = start;
        std::srand(seed);
        SetSwitch("ggpo_network_delay", latency);
        SetSwitch("ggpo_oop_percent", oopPercent);
    }
    ~NetClockGuard()
    {
        Rollback_SetClockSource(nullptr);
        unsetenv("ggpo_network_delay");
        unsetenv("ggpo_oop_percent");
    }
    static void Advance(int64_t ms) { g_netMs += ms; }
    static uint32_t Now() { return static_cast<uint32_t>(Rollback_GetCurrentTimeMS()); }

private:
    static void SetSwitch(const char* name, int value)
    {
        if (value != 0)
            setenv(name, std::to_string(value).c_str(), 1);
        else
            unsetenv(name);
    }
};

inline uint32_t Loopback() { return htonl(INADDR_LOOPBACK); }
inline uint16_t PortOf(Udp& udp) { return static_cast<UdpSocket*>(udp.Socket())->BoundPort(); }

// One side of a link: a socket of its own, one endpoint, and every datagram
// that arrived.
struct NetSide : Udp::Callbacks {
    PollSinkList poll;
    Udp udp;
    UdpProtocol endpoint;
    std::vector<std::vector<uint8_t>> received;
    PeerConnectStatus status[kUdpMsgMaxPlayers];

    NetSide() { udp.Start(0, &poll, this); }
    void OnMsg(const sockaddr_in& from, const uint8_t* bytes, int32_t length) override
    {
        received.emplace_back(bytes, bytes + length);
        if (endpoint.AcceptsSender(from, bytes, length))
            endpoint.OnMsg(bytes, length);
    }
    void Connect(NetSide& peer, int32_t queue = 0)
    {
        endpoint.Start(&udp, &poll, queue, Loopback(), PortOf(peer.udp), status, 0);
        endpoint.SetDisconnectTimeout(5000);
        endpoint.SetDisconnectNotifyStart(750);
    }
    std::vector<UdpEvent> Events()
    {
        std::vector<UdpEvent> events;
        UdpEvent event;
        while (endpoint.GetEvent(&event))
            events.push_back(event);
        return events;
    }
    // The datagrams of one type that arrived.
    int CountType(uint8_t type) const
    {
        int n = 0;
        for (const auto& d : received)
            n += d.size() >= 12 && d[9] == type ? 1 : 0;
        return n;
    }
    // Sends raw bytes to the peer's socket from this side's socket.
    void SendRaw(NetSide& peer, const std::vector<uint8_t>& bytes)
    {
        udp.Send(bytes.data(), static_cast<int32_t>(bytes.size()), 0, Udp_MakeAddress(Loopback(), PortOf(peer.udp)));
    }
};

// Polls both sides (reads, timers) a number of rounds, moving the clock.
inline void PumpPair(NetSide& a, NetSide& b, int rounds, int64_t msPerRound = 1)
{
    for (int i = 0; i < rounds; ++i) {
        a.poll.Pump();
        b.poll.Pump();
        NetClockGuard::Advance(msPerRound);
    }
}

// Both sides synchronised with each other.
inline void SynchronizePair(NetSide& a, NetSide& b)
{
    a.Connect(b);
    b.Connect(a);
    a.endpoint.Synchronize();
    b.endpoint.Synchronize();
    for (int i = 0; i < 200 && !(a.endpoint.IsRunning() && b.endpoint.IsRunning()); ++i)
        PumpPair(a, b, 1);
}

// A peer message: header with the given magic, sequence and type, and the
// payload bytes after it.
inline std::vector<uint8_t> PeerMessage(uint16_t magic, uint16_t sequence, uint8_t type,
                                        std::vector<uint8_t> payload = {})
{
    std::vector<uint8_t> m = {0, 0, 0, 0, 0, static_cast<uint8_t>(magic), static_cast<uint8_t>(magic >> 8),
                              static_cast<uint8_t>(sequence), static_cast<uint8_t>(sequence >> 8), type, 1, 0};
    m.insert(m.end(), payload.begin(), payload.end());
    return m;
}

inline void Put32At(std::vector<uint8_t>& m, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        m[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

// An input message (type 3): generation, start frame, bit count, input size
// and the bit bytes; acknowledgement fields say nothing received.
inline std::vector<uint8_t> InputMessage(uint16_t magic, uint16_t sequence, int32_t generation, int32_t frame,
                                         int bits, int size, std::vector<uint8_t> bitBytes)
{
    std::vector<uint8_t> m = PeerMessage(magic, sequence, 3, std::vector<uint8_t>(51, 0));
    for (int i = 0; i < 4; ++i)
        Put32At(m, static_cast<size_t>(16 + i * 8), 0xFFFFFFFFu);
    Put32At(m, 44, static_cast<uint32_t>(generation));
    Put32At(m, 48, static_cast<uint32_t>(frame));
    Put32At(m, 52, 0xFFFFFFFFu);
    Put32At(m, 56, 0xFFFFFFFEu);
    m[60] = static_cast<uint8_t>(bits);
    m[61] = static_cast<uint8_t>(bits >> 8);
    m[62] = static_cast<uint8_t>(size);
    m.insert(m.end(), bitBytes.begin(), bitBytes.end());
    return m;
}

// The counter game that also keeps the checksum of every state it saved
// (a re-simulated frame overwrites its entry).
class ChecksumGame : public CounterGame {
public:
    using CounterGame::CounterGame;
    bool SaveGameState(uint8_t** block, int32_t* length, int32_t** extra, int32_t* extraLength) override
    {
        checksums[state.frame] = Fletcher32(&state, sizeof state);
        return CounterGame::SaveGameState(block, length, extra, extraLength);
    }
    int Count(int32_t code) const
    {
        int n = 0;
        for (const SessionEvent& e : events)
            n += e.code == code ? 1 : 0;
        return n;
    }
    bool running = false;
    bool OnEvent(const SessionEvent& event) override
    {
        if (event.code == kSessionRunning)
            running = true;
        return CounterGame::OnEvent(event);
    }
    std::map<int32_t, uint32_t> checksums;
};

} // namespace rollback_test
