// The relay protocol against a server socket of the test, and a two-player
// session through the stand-in relay server (relay_stub.py).
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <map>
#include <cstdio>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "rollback/ChildProcess.h"
#include "rollback/NetHarness.h"
#include "rollback/lib/backends/Peer2PeerBackend.h"
#include "rollback/lib/network/UdpRelayProtocol.h"

// environ is handed to posix_spawnp below, so the python3 child sees the test's own environment.
extern char** environ;

using namespace rollback_test;

namespace {

// The token mixes upper and lower case hex digits; the first test expects its first decoded byte
// to be 0x01, and the user token test spells out all sixteen bytes.
constexpr const char* kToken = "0123abcd-4567-89EF-aBcD-0123456789ef";

// A client relay protocol on its own socket and a bare server socket.
struct RelayPair : Udp::Callbacks {
    // Declared first, the clock guard is built before every other member and destroyed after them
    // all.
    NetClockGuard clock;
    PollSinkList poll;
    Udp client;
    // Port 0 at construction; BoundPort() gives the relay the port the socket actually got.
    UdpSocket server{0};
    std::unique_ptr<UdpRelayProtocol> relay;
    sockaddr_in clientAddress{};

    RelayPair()
    {
        // Start has to come before the relay is made and before PortOf(client) is read; passing
        // this routes decoded relay messages to OnRelayMsg.
        client.Start(0, &poll, this);
        // The 77 and 5 given here come back as headerValue and joinValue in the request-info
        // message the first test checks.
        relay = std::make_unique<UdpRelayProtocol>(&client, 77, Loopback(), server.BoundPort(), 5, 0);
        // Appending the relay lets each poll.Pump() reach it as well; the tests get pings, resends
        // and chats out only by pumping.
        poll.Append(relay.get());
        clientAddress = Udp_MakeAddress(Loopback(), PortOf(client));
    }
    void OnMsg(const sockaddr_in&, const uint8_t*, int32_t) override {}
    // Every decoded relay message goes to the relay whatever its sender, so telling the server's
    // address from another one is left to the relay (the stranger check in the first test).
    void OnRelayMsg(const sockaddr_in& from, const UdpRelayMsg& message, int32_t) override
    {
        relay->OnMsg(from, message);
    }
    // Every message the server got since the last call.
    std::vector<UdpRelayMsg> ServerReads()
    {
        std::vector<UdpRelayMsg> got;
        uint8_t buffer[kUdpMaxDatagram];
        sockaddr_in from{};
        int32_t n;
        // The drain stops at the first negative result from Receive, so it reads only what is
        // already waiting; call it after a Pump.
        while ((n = server.Receive(buffer, &from, kUdpMaxDatagram)) >= 0) {
            UdpRelayMsg m;
            UdpRelayMsg_Decode(buffer, n, &m);
            got.push_back(m);
        }
        return got;
    }
    void ServerSends(UdpRelayMsg message)
    {
        uint8_t buffer[kUdpMaxDatagram];
        server.Send(buffer, UdpRelayMsg_Encode(message, buffer), 0, clientAddress);
    }
    std::vector<RelayEvent> Events()
    {
        std::vector<RelayEvent> events;
        RelayEvent e;
        while (relay->GetEvent(&e))
            events.push_back(e);
        return events;
    }
};

// The id is what the client's acknowledgement echoes as ackId; the sequence decides when the
// message is delivered as an event.
UdpRelayMsg Reliable(uint8_t type, uint32_t id, uint32_t sequence)
{
    UdpRelayMsg m;
    m.type = type;
    m.id = id;
    m.sequence = sequence;
    return m;
}

// The stand-in relay server as a child process of the test; it ends by
// itself, and the test ends it earlier by its process id.
class RelayStub {
public:
    explicit RelayStub(int room)
    {
        int fds[2];
        // If the pipe fails, pid_ stays -1 and port_ stays 0, so the test's Port() check fails
        // instead of hanging.
        if (pipe(fds) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's stdout becomes the pipe's write end, so the first line the stub prints, its
        // port, reaches this process.
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        const std::string roomText = std::to_string(room);
        const char* argv[] = {"python3", RELAY_STUB_PY, "--room", roomText.c_str(), "--seconds", "60", nullptr};
        // On a failed spawn pid_ is set to -1, so the destructor sends no signal.
        if (posix_spawnp(&pid_, "python3", &actions, nullptr, const_cast<char**>(argv), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The parent's copy of the write end must be closed, or fgets would never see end of file
        // if the stub exited without printing.
        close(fds[1]);
        char line[32] = {};
        std::FILE* out = fdopen(fds[0], "r");
        // atoi gives 0 for a line that is no number, which the test's Port() check refuses.
        if (out != nullptr && std::fgets(line, sizeof line, out) != nullptr)
            port_ = std::atoi(line);
        if (out != nullptr)
            std::fclose(out);
    }
    ~RelayStub()
    {
        // SIGTERM, then waitpid to reap the child, only when a process was started.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    int Port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

} // namespace

TEST(RelayTest, ThreePingsThenOneRequestInfoWithTheAverageLatency)
{
    RelayPair p;
    ASSERT_EQ(p.relay->SetUserToken(kToken), kOk);
    std::vector<UdpRelayMsg> pings, requests;
    // Each pong is sent 20, 30 or 40 ms after its ping; the min clamps any further ping to 40. The
    // average is (20 + 30 + 40) / 3 = 30, the latency the request must carry.
    const int delays[] = {20, 30, 40};
    for (int round = 0; round < 10; ++round) {
        p.poll.Pump();
        for (const UdpRelayMsg& m : p.ServerReads()) {
            if (m.type == kRelayPing) {
                pings.push_back(m);
                // The clock moves before the pong goes out, so the echoed time is that many
                // milliseconds old when the relay reads it.
                NetClockGuard::Advance(delays[std::min<size_t>(pings.size() - 1, 2)]);
                UdpRelayMsg pong;
                pong.type = kRelayPong;
                pong.time = m.time;
                p.ServerSends(pong);
            } else if (m.type == kRelayRequestInfo) {
                requests.push_back(m);
            }
        }
    }
    ASSERT_EQ(pings.size(), 3u);
    ASSERT_EQ(requests.size(), 1u) << "not re-sent before 200 ms";
    EXPECT_EQ(requests[0].latency, 30u);
    EXPECT_EQ(requests[0].headerValue, 77u);
    EXPECT_EQ(requests[0].joinValue, 5u);
    EXPECT_EQ(requests[0].token[0], 0x01);
    EXPECT_EQ(p.relay->State(), UdpRelayProtocol::kRequestSent);
    // A pong of a time to come is no echo of ours.
    UdpRelayMsg future;
    future.type = kRelayPong;
    future.time = NetClockGuard::Now() + 1000;
    p.ServerSends(future);
    p.poll.Pump();
    EXPECT_EQ(p.relay->AverageLatency(), 30.0f);
    // Unacknowledged, it goes again after 200 ms, then after 400 more.
    std::vector<uint32_t> resent;
    // Each millisecond records when a request-info went out; any other message is recorded as 9999
    // so that it fails the checks below.
    for (int ms = 0; ms < 700; ++ms) {
        NetClockGuard::Advance(1);
        p.poll.Pump();
        for (const UdpRelayMsg& m : p.ServerReads())
            resent.push_back(m.type == kRelayRequestInfo ? static_cast<uint32_t>(ms) : 9999u);
    }
    ASSERT_GE(resent.size(), 2u);
    EXPECT_NEAR(resent[0], 200, 2);
    // The resends come at about 200 ms and then 200 + 400 = 600 ms; the tolerance allows for the
    // step in which the clock and pump meet.
    EXPECT_NEAR(resent[1], 600, 3);
    // A response from another address is not the server's.
    UdpSocket stranger(0);
    UdpRelayMsg response = Reliable(kRelayResponseInfo, 0, 0);
    response.roomSize = 2;
    uint8_t bytes[kUdpMaxDatagram];
    stranger.Send(bytes, UdpRelayMsg_Encode(response, bytes), 0, p.clientAddress);
    p.poll.Pump();
    EXPECT_TRUE(p.Events().empty());
    p.ServerSends(response);
    p.poll.Pump();
    const std::vector<RelayEvent> events = p.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, RelayEvent::kConnected);
    EXPECT_EQ(events[0].roomSize, 2);
}

TEST(RelayTest, OrderedMessagesWaitForTheirTurnAndRepeatsAreAcknowledgedOnce)
{
    RelayPair p;
    UdpRelayMsg start = Reliable(kRelayStartGame, 10, 2);
    start.mask = 3;
    p.ServerSends(start);
    p.poll.Pump();
    // Start-game has sequence 2, so it is held until preferences 0 and 1 have been delivered.
    EXPECT_TRUE(p.Events().empty()) << "start-game 2 waits for preferences 0 and 1";
    for (uint32_t s = 0; s < 2; ++s) {
        UdpRelayMsg prefs = Reliable(kRelayPlayerPrefs, 11 + s, s);
        prefs.prefsLength = 1;
        prefs.prefs[0] = static_cast<uint8_t>(s);
        p.ServerSends(prefs);
    }
    // The chat's sequence 0 is delivered after start-game 2, so chats are counted in a sequence of
    // their own.
    UdpRelayMsg chat = Reliable(kRelayChatMsg, 20, 0);
    std::strcpy(chat.chat, "hello");
    p.ServerSends(chat);
    // The repeat is acknowledged again (the two 20s below) but delivered only once.
    p.ServerSends(chat);  // a repeat of the same message
    p.poll.Pump();
    std::vector<std::pair<int32_t, int32_t>> order;
    for (const RelayEvent& e : p.Events())
        order.push_back({e.kind, e.sequence});
    EXPECT_EQ(order, (std::vector<std::pair<int32_t, int32_t>>{
                         {RelayEvent::kPlayerPrefs, 0}, {RelayEvent::kPlayerPrefs, 1}, {RelayEvent::kStartGame, 2},
                         {RelayEvent::kChatMsg, 0}}));
    std::vector<uint32_t> acks;
    for (const UdpRelayMsg& m : p.ServerReads()) {
        if (m.type == kRelayMsgAck)
            acks.push_back(m.ackId);
    }
    // Acknowledgements follow arrival order: start-game 10 is acknowledged at once even though its
    // event waits.
    EXPECT_EQ(acks, (std::vector<uint32_t>{10, 11, 12, 20, 20}));
}

TEST(RelayTest, ChatsLeaveAtLeast100MsApartAndBadTokensAreRefused)
{
    RelayPair p;
    p.relay->SendChat("one", 1);
    p.relay->SendChat("two", 1);
    std::map<uint32_t, int> firstSeen;
    // Each millisecond pumps, then advances the clock; firstSeen keeps only each sequence's first
    // sending, so resends do not count.
    for (int ms = 0; ms < 300; ++ms) {
        p.poll.Pump();
        for (const UdpRelayMsg& m : p.ServerReads()) {
            if (m.type == kRelayChatMsg && !firstSeen.count(m.sequence))
                firstSeen[m.sequence] = ms;
        }
        NetClockGuard::Advance(1);
    }
    ASSERT_EQ(firstSeen.size(), 2u);
    EXPECT_GE(firstSeen[1] - firstSeen[0], 100);
    // Thirty-six digits without dashes are refused; the valid token is still accepted after that
    // refusal.
    EXPECT_EQ(p.relay->SetUserToken("012345678901234567890123456789012345"), kBadUserToken);
    EXPECT_EQ(p.relay->SetUserToken(kToken), kOk);
}

TEST(RelayTest, TwoPlayersThroughTheStubAgree)
{
    RelayStub stub(2);
    // Port 0 means the stub never printed its port.
    ASSERT_GT(stub.Port(), 0);
    NetClockGuard clock;
    ChecksumGame games[2] = {ChecksumGame(2), ChecksumGame(2)};
    RollbackSession sessions[2];
    for (int i = 0; i < 2; ++i) {
        games[i].Drive(&sessions[i]);
        ASSERT_EQ(sessions[i].StartRelaySession(&games[i], "kiln", 1, 77, "127.0.0.1", stub.Port(), 5, 0, 0, kToken),
                  kOk);
    }
    // A refused token leaves session 0 able to start again with the good one.
    EXPECT_EQ(sessions[0].StartRelaySession(&games[0], "kiln", 1, 77, "127.0.0.1", stub.Port(), 5, 0, 0,
                                            "012345678901234567890123456789012345"),
              kBadUserToken);
    ASSERT_EQ(sessions[0].StartRelaySession(&games[0], "kiln", 1, 77, "127.0.0.1", stub.Port(), 5, 0, 0, kToken), kOk);
    // The stub is another process: on a busy machine it may lag behind the
    // test clock, which must not count as silence.
    for (RollbackSession& session : sessions) {
        session.SetDisconnectTimeout(0);
        session.SetDisconnectNotifyDelay(0);
    }
    // A handle stays -1 until the session reports kRelayJoined with the player's number.
    int32_t handles[2] = {-1, -1};
    // 40000 steps of 4 ms cap the run at 160 s of test clock, plus about 8 s of real sleeping.
    for (int i = 0; i < 40000 && (games[0].state.frame < 300 || games[1].state.frame < 300); ++i) {
        for (int s = 0; s < 2; ++s) {
            sessions[s].Poll();
            // A game stops stepping at frame 300, so both end on exactly that frame.
            if (!games[s].running || games[s].state.frame >= 300)
                continue;
            if (handles[s] < 0) {
                for (const SessionEvent& e : games[s].events) {
                    if (e.code == kRelayJoined)
                        handles[s] = e.relayJoined.player;
                }
            }
            // The input depends on frame and player, so the two players' inputs differ and are
            // reproducible: frame 10 of player 1 gives 73.
            const uint8_t input = static_cast<uint8_t>(games[s].state.frame * 7 + s * 3);
            // Before the join, or whenever the session refuses the input, the game does not step
            // this round.
            if (sessions[s].SubmitLocalInput(handles[s], &input, 1) == kOk)
                games[s].Step(false);
        }
        NetClockGuard::Advance(4);
        // The sleep gives the stub process real time to forward datagrams.
        usleep(200);
    }
    ASSERT_EQ(games[0].state.frame, 300);
    ASSERT_EQ(games[1].state.frame, 300);
    EXPECT_NE(handles[0], handles[1]);
    const int32_t confirmed = std::min(sessions[0].GetConfirmedFrame(), sessions[1].GetConfirmedFrame());
    EXPECT_GE(confirmed, 250);
    // Only frames both sessions have confirmed must agree; 250 of the 300 at least.
    for (int32_t f = 0; f <= confirmed; ++f)
        ASSERT_EQ(games[0].checksums[f], games[1].checksums[f]) << f;
    EXPECT_EQ(sessions[0].RequestStartGame(), kOk);
    EXPECT_EQ(sessions[0].SendChatMessage("hi", 1), kOk);
}
