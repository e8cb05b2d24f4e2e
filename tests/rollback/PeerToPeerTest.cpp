// Peer-to-peer and spectator sessions between facades in one process over
// 127.0.0.1, with the test clock and seeded rand.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>

#include "rollback/NetHarness.h"
#include "rollback/lib/backends/Peer2PeerBackend.h"
#include "rollback/lib/backends/SpectatorBackend.h"

using namespace rollback_test;

namespace {

// Step in the game reads inputs through this session and ends frames through it. handle is the
// local player's handle, and side makes the two players' inputs differ.
struct Player {
    explicit Player(int players = 2) : game(players) { game.Drive(&session); }
    ChecksumGame game;
    RollbackSession session;
    int32_t handle = -1;
    int side = 0;

    // This is valid only after StartSession has made the current backend a peer-to-peer one.
    Peer2PeerBackend& P2P() { return *static_cast<Peer2PeerBackend*>(session.CurrentBackend()); }
    uint16_t Port() { return PortOf(P2P().Transport()); }
    // One frame when the session runs and takes the input: poll, submit,
    // simulate, end the frame.
    bool Frame()
    {
        // Events arrive only through Poll, so game.running turns true only after a poll delivers
        // kSessionRunning.
        session.Poll();
        if (!game.running)
            return false;
        const int32_t frame = game.state.frame;
        // The input depends only on frame and side, so it is the same on every run. At frame 0,
        // side 0 submits 0 and side 1 submits 77.
        const uint8_t input = static_cast<uint8_t>(((static_cast<uint32_t>(frame) * 2654435761u) >> 13) + side * 77);
        // When the submit is refused the frame is not simulated, and the next round tries the same
        // frame again.
        if (session.SubmitLocalInput(handle, &input, 1) != kOk)
            return false;
        game.Step(false);
        return true;
    }
};

// Two players that know each other's ports; player 1 is a, player 2 is b.
void StartPair(Player& a, Player& b)
{
    ASSERT_EQ(a.session.StartSession(&a.game, "kiln", 2, 1, 0, 0, 0, 0), kOk);
    ASSERT_EQ(b.session.StartSession(&b.game, "kiln", 2, 1, 0, 0, 0, 0), kOk);
    a.side = 0;
    b.side = 1;
    // As used in these tests, a record reads kind (0 local, 1 remote, 2 spectator), player number,
    // address and port.
    ASSERT_EQ(a.session.RegisterPlayer({0, 1, 0, 0}, &a.handle), kOk);
    int32_t remote = -1;
    ASSERT_EQ(a.session.RegisterPlayer({1, 2, Loopback(), b.Port()}, &remote), kOk);
    // Player number 2, the second one registered, gets handle 1.
    EXPECT_EQ(remote, 1);
    ASSERT_EQ(b.session.RegisterPlayer({0, 2, 0, 0}, &b.handle), kOk);
    ASSERT_EQ(b.session.RegisterPlayer({1, 1, Loopback(), a.Port()}, &remote), kOk);
}

void Play(Player& a, Player& b, int frames, int64_t msPerRound = 16)
{
    // The limit of frames * 20 rounds ends a stalled run. Each side stops at frames, and each
    // round moves the clock 16 ms, about one frame at 60 Hz.
    for (int i = 0; i < frames * 20 && (a.game.state.frame < frames || b.game.state.frame < frames); ++i) {
        if (a.game.state.frame < frames)
            a.Frame();
        if (b.game.state.frame < frames)
            b.Frame();
        NetClockGuard::Advance(msPerRound);
    }
}

// Every frame both sides confirmed has the same checksum on both.
void ExpectEqualChecksums(Player& a, Player& b, int atLeast)
{
    // Only frames both sides confirmed are compared. A rolled-back frame holds the checksum of its
    // last save, which is the re-simulated one.
    const int32_t confirmed = std::min(a.session.GetConfirmedFrame(), b.session.GetConfirmedFrame());
    EXPECT_GE(confirmed, atLeast);
    for (int32_t f = 0; f <= confirmed; ++f) {
        ASSERT_TRUE(a.game.checksums.count(f) && b.game.checksums.count(f)) << f;
        ASSERT_EQ(a.game.checksums[f], b.game.checksums[f]) << "frame " << f;
    }
}

} // namespace

TEST(PeerToPeerTest, TwoPlayersAgreeOnEveryConfirmedFrame)
{
    NetClockGuard clock;
    Player a, b;
    StartPair(a, b);
    // Before synchronisation ends the request is refused; after it the same request returns kOk.
    EXPECT_EQ(a.session.RequestStartGame(), kUnsupported) << "direct mode, synchronising";
    a.session.SetChecksumReporting(1);
    std::vector<int32_t> reported;
    for (int i = 0; i < 20000 && (a.game.state.frame < 600 || b.game.state.frame < 600); ++i) {
        if (a.game.state.frame < 600)
            a.Frame();
        // Only changes are recorded, so reported holds each distinct last-reported frame in the
        // order it appeared.
        if (reported.empty() || reported.back() != a.P2P().LastReportedChecksumFrame())
            reported.push_back(a.P2P().LastReportedChecksumFrame());
        if (b.game.state.frame < 600)
            b.Frame();
        NetClockGuard::Advance(16);
    }
    ASSERT_EQ(a.game.state.frame, 600);
    ASSERT_EQ(b.game.state.frame, 600);
    ExpectEqualChecksums(a, b, 590);
    EXPECT_EQ(a.game.Count(kSessionRunning), 1);
    EXPECT_EQ(a.game.Count(kPeerSynchronized), 1);
    EXPECT_EQ(a.game.Count(kPeerSynchronizing), 4);

    // Checksum reports: the first frames of the generation one by one, then
    // every 60th.
    std::vector<int32_t> expected = {-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // This adds 70, 130, … 550, nine frames, for 21 expected entries in all.
    for (int32_t f = 70; f < 590; f += 60)
        expected.push_back(f);
    // Reports after 550 are cut off. If fewer arrived than expected, the comparison fails.
    reported.resize(std::min(reported.size(), expected.size()));
    EXPECT_EQ(reported, expected);

    // The facade's statistics of the last poll.
    const SessionStatistics& stats = a.session.Statistics();
    EXPECT_EQ(stats.peerCount, 1);
    EXPECT_EQ(stats.relayLatencyMs, -1);
    EXPECT_GT(stats.localFps, 0);
    EXPECT_GT(stats.packetsSentPerSecond, 0);
    EXPECT_EQ(stats.peers[0].player, 1);

    EXPECT_EQ(a.session.RequestStartGame(), kOk) << "running";
    int32_t handle = 0;
    EXPECT_EQ(a.session.RegisterPlayer({2, 0, Loopback(), 9}, &handle), kNotAllowed) << "spectator after the start";
    // a runs two frames ahead of what b confirmed.
    ASSERT_TRUE(a.Frame());
    ASSERT_TRUE(a.Frame());
    EXPECT_EQ(a.session.SyncOnFrame(0), kSyncPending);
}

TEST(PeerToPeerTest, LatencyAndReorderingMakeRollbacksButNoDifference)
{
    // Start at 10000 ms with seed 11, 60 ms of simulated latency and 10 percent out-of-order
    // delivery.
    NetClockGuard clock(10000, 11, 60, 10);
    Player a, b;
    StartPair(a, b);
    Play(a, b, 600);
    ASSERT_EQ(a.game.state.frame, 600);
    ASSERT_EQ(b.game.state.frame, 600);
    // The sum counts rollbacks on either side, since latency may cause them on only one.
    const int32_t resimulated = a.P2P().Core().FramesResimulated() + b.P2P().Core().FramesResimulated();
    EXPECT_GT(resimulated, 0);
    // The floor is 550 rather than 590 because latency delays the confirmations.
    ExpectEqualChecksums(a, b, 550);
}

TEST(PeerToPeerTest, ASilentPeerIsInterruptedThenDisconnectedAndTheCoreCatchesUp)
{
    NetClockGuard clock;
    Player a, b;
    StartPair(a, b);
    Play(a, b, 100);
    ASSERT_EQ(a.game.state.frame, 100);
    const int32_t resimulatedBefore = a.P2P().Core().FramesResimulated();
    const size_t eventsBefore = a.game.events.size();
    // b falls silent; a goes on alone for six seconds.
    int64_t interruptedAt = -1, disconnectedAt = -1;
    int32_t msLeft = 0, resimulatedAtDisconnect = -1;
    // t counts simulated milliseconds, one 16 ms frame per pass. Events are rescanned from
    // eventsBefore each time, and the checks for a negative time keep only the first of each kind.
    for (int t = 0; t < 6000; t += 16) {
        a.Frame();
        NetClockGuard::Advance(16);
        for (size_t i = eventsBefore; i < a.game.events.size(); ++i) {
            const SessionEvent& e = a.game.events[i];
            if (e.code == kPeerInterrupted && interruptedAt < 0) {
                interruptedAt = t;
                msLeft = e.interrupted.msLeft;
            }
            if (e.code == kPeerDisconnected && disconnectedAt < 0) {
                disconnectedAt = t;
                resimulatedAtDisconnect = a.P2P().Core().FramesResimulated();
                EXPECT_EQ(e.disconnected.player, 1);
            }
        }
    }
    // The margin of 40 ms is two and a half rounds. msLeft is 5000 - 750 = 4250, the time still
    // left before the disconnect.
    EXPECT_NEAR(interruptedAt, 750, 40);
    EXPECT_EQ(msLeft, 4250);
    EXPECT_NEAR(disconnectedAt, 5000, 40);
    EXPECT_GT(resimulatedAtDisconnect, resimulatedBefore) << "re-simulated from b's last frame";
    EXPECT_GT(a.game.state.frame, 150) << "a plays on without b";
    int32_t flags = 0;
    uint8_t inputs[2];
    a.session.GetFrameInputs(inputs, 2, &flags);
    EXPECT_EQ(flags, 2);
}

TEST(PeerToPeerTest, ThreePlayersAgreeUnderTheNPlayerRule)
{
    NetClockGuard clock;
    // Each player registers itself as local and the other two as remote by port. Only the local
    // registration's handle is kept.
    Player p[3] = {Player(3), Player(3), Player(3)};
    for (Player& player : p)
        ASSERT_EQ(player.session.StartSession(&player.game, "kiln", 3, 1, 0, 0, 0, 0), kOk);
    for (int i = 0; i < 3; ++i) {
        p[i].side = i;
        for (int j = 0; j < 3; ++j) {
            int32_t handle = -1;
            const PlayerRecord record = i == j ? PlayerRecord{0, j + 1, 0, 0}
                                               : PlayerRecord{1, j + 1, Loopback(), p[j].Port()};
            ASSERT_EQ(p[i].session.RegisterPlayer(record, &handle), kOk);
            if (i == j)
                p[i].handle = handle;
        }
    }
    // Each round steps every player still short of frame 300, and the loop stops once none are.
    for (int round = 0; round < 20000; ++round) {
        bool done = true;
        for (Player& player : p) {
            if (player.game.state.frame < 300) {
                player.Frame();
                done = false;
            }
        }
        if (done)
            break;
        NetClockGuard::Advance(16);
    }
    // p[0] is compared with each other player, so all three must agree.
    for (int i = 1; i < 3; ++i) {
        ASSERT_EQ(p[i].game.state.frame, 300);
        ExpectEqualChecksums(p[0], p[i], 290);
    }
}

TEST(PeerToPeerTest, ThirtyThreeSpectatorsAreTooMany)
{
    NetClockGuard clock;
    Player a;
    ASSERT_EQ(a.session.StartSession(&a.game, "kiln", 2, 1, 0, 0, 0, 0), kOk);
    int32_t handle = 0;
    // The same address and port are accepted again each time; only the count is limited.
    for (int i = 0; i < kMaxSpectators; ++i)
        ASSERT_EQ(a.session.RegisterPlayer({2, 0, Loopback(), 9}, &handle), kOk) << i;
    EXPECT_EQ(a.session.RegisterPlayer({2, 0, Loopback(), 9}, &handle), kSpectatorsFull);
    // Facade argument checks.
    EXPECT_EQ(a.session.StartSession(&a.game, "kiln", 5, 1, 0, 0, 0, 0), kPlayerOutOfRange);
    EXPECT_EQ(a.session.StartSession(&a.game, "kiln", 2, 31, 0, 0, 0, 0), kUnsupported);
    EXPECT_EQ(a.session.StartSession(&a.game, "kiln", 2, 1, 70000, 0, 0, 0), kUnsupported);
}

TEST(PeerToPeerTest, ASpectatorSeesTheConfirmedInputsInOrder)
{
    NetClockGuard clock;
    Player a, b;
    ChecksumGame watcher(2);
    RollbackSession spectator;
    StartPair(a, b);
    // The spectator connects to a's port, and a then registers the spectator's port as a spectator
    // record.
    ASSERT_EQ(spectator.StartSpectating(&watcher, "kiln", 0, 2, 1, "127.0.0.1", a.Port()), kOk);
    const uint16_t spectatorPort = PortOf(static_cast<SpectatorBackend*>(spectator.CurrentBackend())->Transport());
    int32_t handle = 0;
    ASSERT_EQ(a.session.RegisterPlayer({2, 0, Loopback(), spectatorPort}, &handle), kOk);
    std::vector<std::vector<uint8_t>> watched;
    for (int i = 0; i < 20000 && (a.game.state.frame < 200 || b.game.state.frame < 200); ++i) {
        if (a.game.state.frame < 200)
            a.Frame();
        if (b.game.state.frame < 200)
            b.Frame();
        spectator.Poll();
        uint8_t inputs[2];
        // This reads every frame the spectator can hand out now. EndFrame moves it to the next
        // frame, and any result other than kOk stops the loop.
        while (watcher.running && spectator.GetFrameInputs(inputs, 2, nullptr) == kOk) {
            watched.emplace_back(inputs, inputs + 2);
            spectator.EndFrame();
        }
        NetClockGuard::Advance(16);
    }
    EXPECT_EQ(watcher.Count(kSessionRunning), 1);
    ASSERT_GE(watched.size(), 150u);
    // A later re-simulation overwrites a frame's entry, so final holds a's last, confirmed inputs
    // for each frame.
    std::map<int32_t, std::vector<uint8_t>> final;
    for (const auto& seen : a.game.seen)
        final[seen.frame] = seen.inputs;
    for (size_t f = 0; f < watched.size(); ++f)
        ASSERT_EQ(watched[f], final[static_cast<int32_t>(f)]) << "frame " << f;
}

namespace {

// A spectator facade whose host is a bare endpoint of the test.
struct WatchedHost {
    // clock is declared first, so the test clock is installed before the sockets are opened and
    // removed after they are gone.
    NetClockGuard clock;
    NetSide host;
    ChecksumGame watcher{2};
    RollbackSession spectator;

    WatchedHost()
    {
        EXPECT_EQ(spectator.StartSpectating(&watcher, "kiln", 0, 2, 1, "127.0.0.1", PortOf(host.udp)), kOk);
        auto* backend = static_cast<SpectatorBackend*>(spectator.CurrentBackend());
        // The host endpoint serves the spectator under kSpectatorHandleBase and keeps no peer
        // status.
        host.endpoint.Start(&host.udp, &host.poll, kSpectatorHandleBase, Loopback(), PortOf(backend->Transport()),
                            nullptr, 0);
        host.endpoint.Synchronize();
        // The handshake gets at most 200 rounds of 1 ms, pumping both sides each round.
        for (int i = 0; i < 200 && !(watcher.running && host.endpoint.IsRunning()); ++i) {
            host.poll.Pump();
            spectator.Poll();
            NetClockGuard::Advance(1);
        }
        EXPECT_TRUE(watcher.running);
    }
    void Send(int32_t frame)
    {
        // Frame 2, for example, sends the bytes {2, 6}.
        const uint8_t bytes[2] = {static_cast<uint8_t>(frame), static_cast<uint8_t>(frame * 3)};
        GameInput input;
        input.Set(bytes, 2);
        input.generation = 0;
        input.frame = frame;
        host.endpoint.SendInput(input);
        // The spectator's poll receives the input, and the host's pump then takes in the
        // acknowledgement.
        spectator.Poll();
        host.poll.Pump();
    }
    int32_t Read(uint8_t* out)
    {
        // EndFrame runs only after a frame was handed out, so a refused read leaves the spectator
        // on the same frame.
        const int32_t result = spectator.GetFrameInputs(out, 2, nullptr);
        if (result == kOk)
            spectator.EndFrame();
        return result;
    }
};

} // namespace

TEST(SpectatorTest, FramesAreHandedOutInOrderAndAWaitAnswers4)
{
    WatchedHost w;
    EXPECT_EQ(w.spectator.RegisterPlayer({0, 1, 0, 0}, nullptr), kUnsupported);
    EXPECT_EQ(w.spectator.DisconnectPlayer(0), kUnsupported);
    EXPECT_EQ(w.spectator.SetFrameDelay(2), kUnsupported);
    EXPECT_EQ(w.spectator.GetConfirmedFrame(), -1);
    for (int32_t f = 0; f < 3; ++f)
        w.Send(f);
    uint8_t out[2];
    for (int32_t f = 0; f < 3; ++f) {
        ASSERT_EQ(w.Read(out), kOk) << f;
        EXPECT_EQ(out[0], f);
        EXPECT_EQ(out[1], f * 3);
    }
    // Frame 3 has not been sent yet, so the spectator has no input to give.
    EXPECT_EQ(w.Read(out), kPredictionBarrier);
    w.Send(3);
    ASSERT_EQ(w.Read(out), kOk);
    EXPECT_EQ(out[0], 3);
    // After the reads and polls the host holds no unacknowledged input.
    EXPECT_EQ(w.host.endpoint.PendingOutputCount(), 0u) << "every input acknowledged";
}

TEST(SpectatorTest, AFrameSixtyFourAheadOverwritesTheUnreadOne)
{
    WatchedHost w;
    // Frames 0 to 64 are sent with none read. Frame 64, sixty-four past the unread frame 0, takes
    // its place, so reading frame 0 fails.
    for (int32_t f = 0; f <= 64; ++f)
        w.Send(f);
    uint8_t out[2];
    EXPECT_EQ(w.Read(out), kFailed);
}
