// The rollback network's socket, transport and host parsers, and the peer
// protocol between two endpoints over 127.0.0.1.
#include <gtest/gtest.h>

#include <cstring>
#include <sched.h>
#include <string>

#include "rollback/ChildProcess.h"
#include "rollback/NetHarness.h"
#include "rollback/lib/BitVector.h"
#include "rollback/lib/network/UdpRelayMsg.h"

using namespace rollback_test;

TEST(UdpTest, HostParsersAsATable)
{
    struct Case {
        const char* text;
        bool hostPort;  // the host-and-port parser accepts it
        uint16_t port;
    };
    const Case cases[] = {
        {"127.0.0.1:7000", true, 7000},
        {"localhost:7000", true, 7000},
        {"127.0.0.1", false, 0},
        {"", false, 0},
        {"127.0.0.1:70000", true, 4464},                 // the port keeps its low 16 bits
        {"127.0.0.1:99999999999999999999", false, 0},    // past 64 bits
    };
    for (const Case& c : cases) {
        uint32_t address = 0;
        uint16_t port = 0;
        EXPECT_EQ(Udp_ParseHostAndPort(c.text, &address, &port), c.hostPort) << c.text;
        if (c.hostPort) {
            EXPECT_EQ(address, Loopback()) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        }
    }
    for (const char* host : {"127.0.0.1", "localhost"}) {
        uint32_t address = 0;
        EXPECT_TRUE(Udp_ParseHost(host, &address)) << host;
        EXPECT_EQ(address, Loopback()) << host;
    }
    uint32_t address = 0;
    EXPECT_FALSE(Udp_ParseHost("", &address));
    // Wide texts go through UTF-8 first.
    uint16_t port = 0;
    EXPECT_TRUE(Udp_ParseHostAndPort(L"127.0.0.1:7001", &address, &port));
    EXPECT_EQ(port, 7001);
    EXPECT_TRUE(Udp_ParseHost(L"localhost", &address));
}

TEST(UdpTest, WideHostNamesAreMatchedAsUtf8)
{
    // A name with non-ASCII letters reaches the resolver as UTF-8 and fails
    // there (the log names the bytes it was given). The lookup runs in a child
    // inside a network namespace of its own, so no query leaves the machine.
    ChildResult child;
    RunInChild(
        [] {
            if (unshare(CLONE_NEWNET) != 0) {
                std::printf("no namespace\n");
                std::fflush(stdout);
                return;
            }
            setenv("ggpo_log", "true", 1);
            uint32_t address = 0;
            uint16_t port = 0;
            const bool parsed = Udp_ParseHostAndPort(L"h\u00e9te-kiln-nowhere.invalid:7000", &address, &port);
            std::printf("parsed=%d\n", parsed ? 1 : 0);
            std::fflush(stdout);
        },
        &child);
    EXPECT_EQ(child.exitStatus, 0) << child.err;
    if (child.out.find("no namespace") != std::string::npos)
        GTEST_SKIP() << "no network namespace may be made here";
    EXPECT_NE(child.out.find("parsed=0"), std::string::npos) << child.out;
    EXPECT_NE(child.out.find("Failed getting address info for: h\xc3\xa9te-kiln-nowhere.invalid."), std::string::npos)
        << child.out;
}

TEST(UdpTest, BindingPortZeroLogsTheChosenPortAndShortMagicGoesToOnMsg)
{
    ChildResult child;
    RunInChild(
        [] {
            setenv("ggpo_log", "true", 1);
            struct Sink : Udp::Callbacks {
                int peer = 0, relay = 0;
                void OnMsg(const sockaddr_in&, const uint8_t*, int32_t) override { ++peer; }
                void OnRelayMsg(const sockaddr_in&, const UdpRelayMsg&, int32_t) override { ++relay; }
            } sink;
            PollSinkList poll;
            Udp udp;
            udp.Start(0, &poll, &sink);
            const uint16_t port = PortOf(udp);
            std::printf("port=%d\n", port);
            // The magic's first 7 bytes: a peer message. All 8: a relay message.
            udp.Send(kRelayMagic, 7, 0, Udp_MakeAddress(Loopback(), port));
            uint8_t relay[kUdpMaxDatagram];
            UdpRelayMsg ping;
            ping.type = kRelayPing;
            udp.Send(relay, UdpRelayMsg_Encode(ping, relay), 0, Udp_MakeAddress(Loopback(), port));
            poll.Pump();
            std::printf("peer=%d relay=%d sent=%u received=%u bytes=%u\n", sink.peer, sink.relay, udp.packetsSent,
                        udp.packetsReceived, udp.bytesReceived);
            std::fflush(stdout);
        },
        &child);
    ASSERT_EQ(child.exitStatus, 0) << child.err;
    const size_t at = child.out.find("port=");
    ASSERT_NE(at, std::string::npos);
    const int port = std::atoi(child.out.c_str() + at + 5);
    EXPECT_GT(port, 0);
    EXPECT_NE(child.out.find("UDP bound to port " + std::to_string(port) + ".\n"), std::string::npos) << child.out;
    EXPECT_NE(child.out.find("peer=1 relay=1 sent=2 received=2 bytes=31"), std::string::npos) << child.out;
}

TEST(UdpProtocolTest, FiveSyncRoundTripsAndTheRequestedSideAsksAtOnce)
{
    NetClockGuard clock;
    NetSide a, b;
    a.Connect(b);
    b.Connect(a);
    b.endpoint.Synchronize();
    a.endpoint.Synchronize();
    // b reads a's request: it answers and sends its own request in the same
    // poll, without waiting for its retry time.
    b.poll.Pump();
    a.poll.Pump();
    EXPECT_EQ(a.CountType(kMsgSyncReply), 1);
    EXPECT_EQ(a.CountType(kMsgSyncRequest), 2);

    // A reply with a wrong random value counts nothing.
    const uint32_t before = a.endpoint.SyncRoundTripsLeft();
    std::vector<uint8_t> wrong = PeerMessage(b.endpoint.Magic(), 0, kMsgSyncReply, {0, 0, 0, 0});
    Put32At(wrong, 12, a.endpoint.SyncRandom() ^ 0x5A5A);
    b.SendRaw(a, wrong);
    a.poll.Pump();
    EXPECT_EQ(a.endpoint.SyncRoundTripsLeft(), before);

    std::vector<UdpEvent> eventsA, eventsB;
    for (int i = 0; i < 100; ++i) {
        PumpPair(a, b, 1);
        for (const UdpEvent& e : a.Events())
            eventsA.push_back(e);
        for (const UdpEvent& e : b.Events())
            eventsB.push_back(e);
    }
    for (const auto* events : {&eventsA, &eventsB}) {
        std::vector<int32_t> types, counts;
        for (const UdpEvent& e : *events) {
            types.push_back(e.type);
            if (e.type == UdpEvent::kSynchronizing)
                counts.push_back(e.count);
        }
        EXPECT_EQ(types, (std::vector<int32_t>{UdpEvent::kConnected, 1, 1, 1, 1, UdpEvent::kSynchronized}));
        EXPECT_EQ(counts, (std::vector<int32_t>{1, 2, 3, 4}));
    }
    EXPECT_TRUE(a.endpoint.IsRunning());
    EXPECT_TRUE(b.endpoint.IsRunning());
    EXPECT_EQ(a.endpoint.RemoteMagic(), b.endpoint.Magic());
}

TEST(UdpProtocolTest, InputsTravelAsDifferencesAndAcknowledgementsRideAlong)
{
    NetClockGuard clock;
    NetSide a, b;
    SynchronizePair(a, b);
    ASSERT_TRUE(a.endpoint.IsRunning());
    // Frames 10-12 of generation 10; 11 repeats 10.
    const uint8_t bytes[3] = {0x01, 0x01, 0x03};
    for (int i = 0; i < 3; ++i)
        a.endpoint.SendInput(Byte(bytes[i], 10, 10 + i));
    b.received.clear();
    b.poll.Pump();
    ASSERT_EQ(b.CountType(kMsgInput), 3);
    const std::vector<uint8_t>& last = b.received.back();
    // 10: change of bit 0 (1 + 1 + 8 bits) and the end bit; 11: the end bit
    // alone; 12: change of bit 1 and the end bit.
    ASSERT_EQ(last[60] | last[61] << 8, 23);
    int offset = 11;
    EXPECT_EQ(BitVector_ReadBit(&last[63], &offset), 0);
    std::vector<std::pair<int32_t, uint8_t>> got;
    for (const UdpEvent& e : b.Events()) {
        if (e.type == UdpEvent::kInput)
            got.push_back({e.input.frame, e.input.bits[0]});
    }
    EXPECT_EQ(got, (std::vector<std::pair<int32_t, uint8_t>>{{10, 0x01}, {11, 0x01}, {12, 0x03}}));

    // An input message without inputs still acknowledges and reports the
    // connect status: b's next one empties a's pending output.
    EXPECT_EQ(a.endpoint.PendingOutputCount(), 3u);
    b.status[1].Set(false, 3);
    b.status[1].lastFrame = 42;
    NetClockGuard::Advance(300);
    b.received.clear();
    a.received.clear();
    b.poll.Pump();  // resends its (empty) pending output
    a.poll.Pump();
    ASSERT_GE(a.CountType(kMsgInput), 1);
    EXPECT_EQ(a.endpoint.PendingOutputCount(), 0u);
    int32_t lastFrame = 0;
    EXPECT_TRUE(a.endpoint.GetPeerConnectStatus(1, &lastFrame));
    EXPECT_EQ(lastFrame, 42);
}

TEST(UdpProtocolTest, SequenceWindowDropsOnlyOlderMessages)
{
    NetClockGuard clock;
    NetSide a, b;
    SynchronizePair(a, b);
    ASSERT_TRUE(a.endpoint.IsRunning());
    const uint16_t magic = b.endpoint.Magic();
    struct Case {
        uint16_t behind;
        bool kept;
    };
    const Case cases[] = {{1, false}, {0x7FFF, false}, {0x8000, true}, {0, true}, {0xFFFF, true}};
    for (const Case& c : cases) {
        b.SendRaw(a, PeerMessage(magic, 1000, kMsgKeepAlive));
        a.poll.Pump();
        ASSERT_EQ(a.endpoint.LastReceivedSequence(), 1000);
        const uint16_t sequence = static_cast<uint16_t>(1000 - c.behind);
        b.SendRaw(a, PeerMessage(magic, sequence, kMsgKeepAlive));
        a.poll.Pump();
        EXPECT_EQ(a.endpoint.LastReceivedSequence(), c.kept ? sequence : 1000) << c.behind;
    }
}

TEST(UdpProtocolTest, SimulatedLatencyHoldsEachMessage66To132Ms)
{
    for (unsigned seed : {1u, 2u, 3u, 4u}) {
        NetClockGuard clock(10000, seed, 100);
        NetSide a, b;
        a.Connect(b);
        b.Connect(a);
        const uint32_t queued = NetClockGuard::Now();
        a.endpoint.Synchronize();  // queues a sync request
        uint32_t arrived = 0;
        for (int i = 0; i < 300 && arrived == 0; ++i) {
            NetClockGuard::Advance(1);
            a.poll.Pump();
            b.udp.OnPoll();
            if (b.CountType(kMsgSyncRequest) > 0)
                arrived = NetClockGuard::Now();
        }
        EXPECT_GE(arrived - queued, 66u) << seed;
        EXPECT_LE(arrived - queued, 132u) << seed;
    }
}

TEST(UdpProtocolTest, SilenceInterruptsAt750AndDisconnectsAt5000)
{
    NetClockGuard clock;
    NetSide a, b;
    SynchronizePair(a, b);
    ASSERT_TRUE(a.endpoint.IsRunning());
    a.Events();
    const uint32_t silentFrom = NetClockGuard::Now();
    std::vector<std::pair<uint32_t, UdpEvent>> seen;
    for (int i = 0; i < 5100; ++i) {
        NetClockGuard::Advance(1);
        a.poll.Pump();
        for (const UdpEvent& e : a.Events())
            seen.push_back({NetClockGuard::Now() - silentFrom, e});
    }
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].second.type, UdpEvent::kNetworkInterrupted);
    EXPECT_EQ(seen[0].second.msLeft, 4250);
    EXPECT_NEAR(seen[0].first, 751, 2);
    EXPECT_EQ(seen[1].second.type, UdpEvent::kDisconnected);
    EXPECT_NEAR(seen[1].first, 5001, 2);
}

// Peer data never reaches an assertion: each datagram is dropped with a log
// line and the link goes on.
TEST(UdpProtocolTest, HostileDatagramsAreDroppedAndTheLinkGoesOn)
{
    ChildResult child;
    RunInChild(
        [] {
            setenv("ggpo_log", "true", 1);
            NetClockGuard clock;
            NetSide a, b;
            SynchronizePair(a, b);
            a.endpoint.SetExpectedInputSize(1);
            const uint16_t m = b.endpoint.Magic();
            // A valid start: frames 0 and 1 of generation 0.
            b.SendRaw(a, InputMessage(m, 100, 0, 0, 2, 1, {0x00}));
            a.poll.Pump();
            const std::vector<std::vector<uint8_t>> hostile = {
                std::vector<uint8_t>(5, 0),                           // shorter than a header
                PeerMessage(m, 101, kMsgQualityReport, {60}),         // shorter than its type
                InputMessage(m, 102, 0, 2, 1, 0, {0x00}),             // input size 0
                InputMessage(m, 103, 0, 2, 1, 31, {0x00}),            // input size 31
                InputMessage(m, 104, 0, 2, 1, 2, {0x00}),             // not the session's size
                InputMessage(m, 105, 0, 2, 40, 1, {0x00}),            // bits past the datagram
                InputMessage(m, 106, 0, 2, 5000, 1, std::vector<uint8_t>(625, 0)),  // above 4096 bits
                InputMessage(m, 107, 0, 9, 1, 1, {0x00}),             // frame jump
                InputMessage(m, 108, 0, 2, 10, 1, {0x03, 0x02}),      // bit index 8 in a 1-byte input
                InputMessage(m, 109, 0, 2, 1, 1, {0x01}),             // a change past the bit count
                InputMessage(m, 111, 0, 2, 10, 1, {0x03, 0x00}),      // a frame not ended
                InputMessage(m, 110, 5, 7, 1, 1, {0x00}),             // generation not at its first frame
            };
            for (const auto& datagram : hostile) {
                b.SendRaw(a, datagram);
                a.poll.Pump();
            }
            // A newer generation, then one going back.
            b.SendRaw(a, InputMessage(m, 120, 5, 5, 1, 1, {0x00}));
            a.poll.Pump();
            b.SendRaw(a, InputMessage(m, 121, 0, 2, 1, 1, {0x00}));
            a.poll.Pump();
            // The link still takes the next frame of the newer generation.
            b.SendRaw(a, InputMessage(m, 122, 5, 6, 1, 1, {0x00}));
            a.poll.Pump();
            std::printf("last=(%d,%d) running=%d\n", a.endpoint.LastReceivedInput().generation,
                        a.endpoint.LastReceivedInput().frame, a.endpoint.IsRunning() ? 1 : 0);
            std::fflush(stdout);
        },
        &child);
    ASSERT_EQ(child.exitStatus, 0) << child.err;
    for (const char* reason :
         {"shorter than a header", "shorter than its type", "input size", "bit count past the datagram",
          "bit count above 4096", "frame jump", "bit index past the input", "frame not ended", "change past the bit count",
          "generation not at its first frame", "generation going back"}) {
        EXPECT_NE(child.out.find(std::string("(") + reason + ").\n"), std::string::npos) << reason;
    }
    EXPECT_NE(child.out.find("Dropping malformed message from 127.0.0.1:"), std::string::npos);
    EXPECT_NE(child.out.find("last=(5,6) running=1"), std::string::npos) << child.out.substr(child.out.size() - 2000);
}
