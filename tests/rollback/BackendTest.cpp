// The session facade with the single-player and sync-test back ends, driven
// through the tests' counter game.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "rollback/CounterGame.h"
#include "rollback/lib/RollbackSession.h"
#include "support/CaptureStdout.h"

using rollback_test::CounterGame;

namespace {

// A record with only the player number set: in these tests number 1 becomes handle 0, number 3
// becomes handle 2, and a number above the session's player count gets kPlayerOutOfRange.
PlayerRecord Local(int32_t number) { return {0, number, 0, 0}; }

// A running sync-test session of the counter game.
struct SyncTestRun {
    CounterGame game;
    RollbackSession session;

    // The game is handed the session before the sync test starts; the last two zeros leave manual
    // start and preferences off, as the argument order in StartWaitsForTheRequestWhenAsked shows.
    SyncTestRun(int players, bool randomInputs) : game(players)
    {
        game.Drive(&session);
        session.StartSyncTest(&game, "kiln", players, 1, 0, 0);
        session.SetRandomInputs(randomInputs ? 1 : 0);
        // The first Poll raises the running event; before it SubmitLocalInput answers kNotRunning,
        // so every Frame can submit at once.
        session.Poll();
    }
    // One live frame of the game with the local player's byte.
    void Frame(uint8_t local, bool syncPoint = false)
    {
        session.Poll();
        // Polling before each submit matches the single-player test's order, where input is only
        // taken once a Poll has raised kSessionRunning.
        ASSERT_EQ(session.SubmitLocalInput(0, &local, 1), kOk);
        // The game asks for the point during its frame; the back end takes
        // the frame being simulated either way.
        if (syncPoint) {
            // The point is requested mid-frame, before Step, so it lands on the frame about to be
            // simulated.
            ASSERT_EQ(session.SyncOnFrame(1), kOk);
        }
        game.Step(false);
    }
};

} // namespace

// With no back end, every call returns kNoSession and the confirmed frame is -1.
TEST(BackendTest, FacadeWithoutABackEnd)
{
    RollbackSession session;
    EXPECT_EQ(session.Poll(), kNoSession);
    EXPECT_EQ(session.GetConfirmedFrame(), -1);
    EXPECT_EQ(session.EndFrame(), kNoSession);
    EXPECT_EQ(session.SetFrameDelay(2), kNoSession);
    EXPECT_EQ(session.CloseSession(), kNoSession);
    // More than four players: no session.
    CounterGame game(2);
    // A five-player start is refused outright and leaves the facade without a back end.
    EXPECT_EQ(session.StartSession(&game, "kiln", 5, 1, 7000, 0, 0, 0), kPlayerOutOfRange);
    EXPECT_FALSE(session.HasBackend());
}

TEST(BackendTest, SinglePlayerCombinesInputsAndCountsFrames)
{
    CounterGame game(1);
    RollbackSession session;
    ASSERT_EQ(session.StartSession(&game, "kiln", 1, 1, 0, 0, 0, 0), kOk);
    int32_t handle = -1;
    // The session has one player, so player number 2 is out of range.
    EXPECT_EQ(session.RegisterPlayer(Local(2), &handle), kPlayerOutOfRange);
    EXPECT_EQ(session.RegisterPlayer(Local(1), &handle), kOk);
    EXPECT_EQ(handle, 0);
    const uint8_t one = 0x01, two = 0x02;
    EXPECT_EQ(session.SubmitLocalInput(handle, &one, 1), kNotRunning);
    EXPECT_EQ(session.Poll(), kOk);
    ASSERT_EQ(game.events.size(), 1u);
    EXPECT_EQ(game.events[0].code, kSessionRunning);
    // The running event is raised once; a second Poll adds nothing.
    session.Poll();
    EXPECT_EQ(game.events.size(), 1u);

    EXPECT_EQ(session.GetConfirmedFrame(), -1);
    // Two submissions in one frame are ORed: 0x01 | 0x02 gives the 0x03 read back, and
    // GetFrameInputs writes only the one byte asked for, leaving inputs[1] at 0xEE.
    EXPECT_EQ(session.SubmitLocalInput(handle, &one, 1), kOk);
    EXPECT_EQ(session.SubmitLocalInput(handle, &two, 1), kOk);
    uint8_t inputs[2] = {0xEE, 0xEE};
    int32_t flags = -1;
    EXPECT_EQ(session.GetFrameInputs(inputs, 1, &flags), kOk);
    EXPECT_EQ(inputs[0], 0x03);
    EXPECT_EQ(inputs[1], 0xEE);
    EXPECT_EQ(flags, 0);
    // EndFrame confirms frame 0 and starts the next frame with no input, so the next read gives
    // 0x00.
    EXPECT_EQ(session.EndFrame(), kOk);
    EXPECT_EQ(session.GetConfirmedFrame(), 0);
    session.GetFrameInputs(inputs, 1, &flags);
    EXPECT_EQ(inputs[0], 0x00);

    // Sync points and disconnects are accepted; delay, random inputs and another player's
    // preferences are kUnsupported.
    EXPECT_EQ(session.SyncOnFrame(1), kOk);
    EXPECT_EQ(session.DisconnectPlayer(0), kOk);
    EXPECT_EQ(session.SetFrameDelay(2), kUnsupported);
    EXPECT_EQ(session.SetRandomInputs(1), kUnsupported);
    EXPECT_EQ(session.SetPlayerPrefsFor("x", 1, 1), kUnsupported);
    // Preferences are off: a local prefs event is not allowed.
    EXPECT_EQ(session.SetPlayerPrefs("x", 1), kNotAllowed);
}

TEST(BackendTest, StartWaitsForTheRequestWhenAsked)
{
    struct Case {
        const char* name;
        bool syncTest;
        uint8_t manualStart, prefs;
    } cases[] = {
        {"single player, preferences", false, 0, 1},
        {"single player, manual start", false, 1, 0},
        {"sync test, preferences", true, 0, 1},
        {"sync test, manual start", true, 1, 0},
    };
    for (const Case& c : cases) {
        CounterGame game(1);
        RollbackSession session;
        if (c.syncTest)
            session.StartSyncTest(&game, "kiln", 1, 1, c.manualStart, c.prefs);
        else
            session.StartSession(&game, "kiln", 1, 1, 0, 0, c.manualStart, c.prefs);
        session.Poll();
        EXPECT_TRUE(game.events.empty()) << c.name;
        // With preferences on, the start request is refused until this player sends them; an
        // 801-byte set is refused as kTooLong, and a valid set is reported to the game at once,
        // without a Poll.
        if (c.prefs) {
            EXPECT_EQ(session.RequestStartGame(), kNotAllowed) << c.name;
            session.Poll();
            EXPECT_TRUE(game.events.empty()) << c.name;
            const std::string tooLong(801, 'p');
            EXPECT_EQ(session.SetPlayerPrefs(tooLong.data(), 801), kTooLong) << c.name;
            EXPECT_EQ(session.SetPlayerPrefs("pref", 4), kOk) << c.name;
            ASSERT_EQ(game.events.size(), 1u) << c.name;
            EXPECT_EQ(game.events[0].code, kPrefsReceived) << c.name;
            EXPECT_EQ(game.events[0].prefs.player, 0) << c.name;
            EXPECT_EQ(game.events[0].prefs.length, 4) << c.name;
            EXPECT_EQ(std::memcmp(game.events[0].prefs.data, "pref", 4), 0) << c.name;
            game.events.clear();
        }
        // Whichever case applies, the session runs only after an accepted RequestStartGame and the
        // next Poll.
        EXPECT_EQ(session.RequestStartGame(), kOk) << c.name;
        session.Poll();
        ASSERT_EQ(game.events.size(), 1u) << c.name;
        EXPECT_EQ(game.events[0].code, kSessionRunning) << c.name;
        // Preferences are fixed once the session runs.
        EXPECT_EQ(session.SetPlayerPrefs("pref", 4), kNotAllowed) << c.name;

        // The 300-character chat is delivered at once from player 0 to player 1, its text cut to
        // 127 characters.
        const std::string longChat(300, 'c');
        EXPECT_EQ(session.SendChatMessage(longChat.c_str(), 1), kOk) << c.name;
        ASSERT_EQ(game.events.size(), 2u) << c.name;
        EXPECT_EQ(game.events[1].code, kChatReceived) << c.name;
        EXPECT_EQ(game.events[1].chat.from, 0) << c.name;
        EXPECT_EQ(game.events[1].chat.to, 1) << c.name;
        EXPECT_EQ(std::strlen(game.events[1].chat.text), 127u) << c.name;
    }
}

TEST(BackendTest, SyncTestOfADeterministicGameRunsEveryFrameTwiceQuietly)
{
    // Twenty frames with two players and random inputs for the second.
    SyncTestRun run(2, true);
    CaptureStdout errors(2);
    for (int frame = 0; frame < 20; ++frame)
        run.Frame(static_cast<uint8_t>(frame * 7));
    EXPECT_EQ(errors.Finish(), "");
    // The first frame has no earlier state to roll back to, so 20 frames give 19 re-simulations,
    // loading frames 1 through 19 in order.
    EXPECT_EQ(run.game.advances, 19);  // every frame after the first, once more
    EXPECT_TRUE(run.game.logged.empty());
    EXPECT_EQ(run.session.GetConfirmedFrame(), 19);
    EXPECT_EQ(run.game.loaded.size(), 19u);
    EXPECT_EQ(run.game.loaded.front(), 1);
    EXPECT_EQ(run.game.loaded.back(), 19);
}

TEST(BackendTest, SyncTestReportsAStateThatDependsOnSomethingOutside)
{
    SyncTestRun run(1, false);
    // A leaky game's state depends on something outside it, so a re-run of a frame differs from
    // the first run.
    run.game.leaky = true;
    CaptureStdout errors(2);
    for (int frame = 0; frame < 4; ++frame)
        run.Frame(1);
    const std::string text = errors.Finish();
    // The first mismatch is reported for frame 2 and begins the captured output; frame 3 is
    // reported too, and the session keeps comparing rather than stopping.
    EXPECT_EQ(text.rfind("Checksum for frame 2 does not match saved (", 0), 0u) << text;
    EXPECT_NE(text.find("Checksum for frame 3 does not match saved ("), std::string::npos) << text;
    EXPECT_EQ(text.find("Frame number"), std::string::npos) << text;
    ASSERT_GE(run.game.logged.size(), 2u);
    // On a mismatch the game is asked to write both states, the first run's before the re-run's.
    EXPECT_EQ(run.game.logged[0], "state-original.log");
    EXPECT_EQ(run.game.logged[1], "state-rollback.log");
    EXPECT_EQ(run.game.compares, 3);  // frames 2, 3 and 4: the session goes on
    EXPECT_EQ(run.session.GetConfirmedFrame(), 3);
}

TEST(BackendTest, SyncTestSkipsTheTwoChecksAfterASyncPoint)
{
    SyncTestRun run(1, false);
    // A sync point requested during frame 4 skips the checks of the two following frames, so
    // frames 4 and 5 are never loaded: 10 - 1 - 2 = 7 re-simulations.
    for (int frame = 0; frame < 10; ++frame)
        run.Frame(1, frame == 4);
    // Checks after frames 1..9 except the first and the two after the point.
    EXPECT_EQ(run.game.advances, 10 - 1 - 2);
    EXPECT_EQ(run.game.loaded, (std::vector<int32_t>{1, 2, 3, 6, 7, 8, 9}));
}

TEST(BackendTest, SyncTestInputsAreTheSubmittedBytesAndTheResimulationGetsTheFirstRunsBytes)
{
    SyncTestRun run(1, false);
    for (int frame = 0; frame < 6; ++frame) {
        const uint8_t extra = 0x80;
        run.session.Poll();
        const uint8_t local = static_cast<uint8_t>(0x11 * frame);
        run.session.SubmitLocalInput(0, &local, 1);
        // Both bytes go into the same frame, so each frame's single input is 0x11 x frame ORed
        // with 0x80.
        run.session.SubmitLocalInput(0, &extra, 1);
        run.game.Step(false);
    }
    int live = 0, rerun = 0;
    for (const CounterGame::Seen& seen : run.game.seen) {
        ASSERT_EQ(seen.inputs.size(), 1u);
        EXPECT_EQ(seen.inputs[0], static_cast<uint8_t>(0x11 * seen.frame) | 0x80) << seen.frame;
        (seen.resimulated ? rerun : live)++;
    }
    // Six live frames but five re-runs, since the first frame is never re-simulated.
    EXPECT_EQ(live, 6);
    EXPECT_EQ(rerun, 5);
}

TEST(BackendTest, SyncTestRandomInputsFillTheOtherPlayers)
{
    SyncTestRun run(3, true);
    std::vector<uint8_t> others;
    for (int frame = 0; frame < 8; ++frame)
        run.Frame(0x42);
    for (const CounterGame::Seen& seen : run.game.seen) {
        ASSERT_EQ(seen.inputs.size(), 3u);
        // Only player 0's byte is the submitted one; players 1 and 2 receive generated bytes.
        EXPECT_EQ(seen.inputs[0], 0x42);
        if (!seen.resimulated) {
            others.push_back(seen.inputs[1]);
            others.push_back(seen.inputs[2]);
        }
    }
    // Sixteen random bytes are not all alike.
    EXPECT_NE(std::count(others.begin(), others.end(), others[0]), static_cast<long>(others.size()));
    int32_t handle = -1;
    // Registering a player works during the run; player 4 exceeds the three players.
    EXPECT_EQ(run.session.RegisterPlayer(Local(3), &handle), kOk);
    EXPECT_EQ(handle, 2);
    EXPECT_EQ(run.session.RegisterPlayer(Local(4), &handle), kPlayerOutOfRange);
    EXPECT_EQ(run.session.SetFrameDelay(2), kUnsupported);
    EXPECT_EQ(run.session.SetNetworkDelay(2), kUnsupported);
}

TEST(BackendTest, SecondSyncTestReplacesAndDeletesTheFirst)
{
    SyncTestRun run(1, false);
    for (int frame = 0; frame < 3; ++frame)
        run.Frame(1);
    // The counter game tallies saved and freed states, so the replacement can be checked against
    // what the first back end still held.
    const int saved = run.game.saves;
    const int freedBefore = run.game.frees;
    ASSERT_GT(saved, 0);
    run.game.events.clear();
    EXPECT_EQ(run.session.StartSyncTest(&run.game, "kiln", 1, 1, 0, 0), kOk);
    // Every state the first back end still held went back to the game.
    EXPECT_EQ(run.game.frees - freedBefore, 2 * (saved - freedBefore / 2));
    // The new back end starts afresh.
    EXPECT_EQ(run.session.GetConfirmedFrame(), 0);
    run.session.Poll();
    ASSERT_EQ(run.game.events.size(), 1u);
    EXPECT_EQ(run.game.events[0].code, kSessionRunning);
    // Closing drops the back end, so Poll falls back to kNoSession.
    EXPECT_EQ(run.session.CloseSession(), kOk);
    EXPECT_EQ(run.session.Poll(), kNoSession);
}

TEST(BackendTest, PollSinksArePumpedInOrder)
{
    struct Sink : IPollSink {
        Sink(std::string* trace, char name, bool answer) : trace(trace), name(name), answer(answer) {}
        bool OnPoll() override
        {
            *trace += name;
            return answer;
        }
        std::string* trace;
        char name;
        bool answer;
    };
    std::string trace;
    Sink a(&trace, 'a', true), b(&trace, 'b', true), c(&trace, 'c', false);
    IPollSink plain;
    PollSinkList list;
    list.Append(&a);
    // A null entry is accepted and skipped when pumping; the base IPollSink adds nothing to the
    // trace.
    list.Append(nullptr);
    list.Append(&b);
    list.Append(&plain);
    // Pump returns true only when some sink answers false; here a, b and the base sink all answer
    // true.
    EXPECT_FALSE(list.Pump());  // every sink answered true
    EXPECT_EQ(trace, "ab");
    list.Append(&c);
    list.Append(&a);  // no duplicate check: pumped twice
    // After c answers false, pumping goes on to the a appended after it, so every sink runs each
    // time and the trace grows by "abca".
    EXPECT_TRUE(list.Pump());
    EXPECT_EQ(trace, "ababca");
}
