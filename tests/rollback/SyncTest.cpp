// The synchronisation core with the tests' counter game: the prediction
// barrier, saved frames and their checksums, rollbacks after a wrong
// prediction, synchronisation points and disconnected players.
#include <gtest/gtest.h>

#include <vector>

#include "rollback/CounterGame.h"
#include "rollback/lib/Sync.h"

using rollback_test::Byte;
using rollback_test::CounterGame;
using rollback_test::CounterState;
using rollback_test::StepCounters;

namespace {

// Two players of one input byte: player 0 local, player 1 remote.
struct TwoPlayers {
    CounterGame game{2};
    Sync sync;
    std::vector<bool> both{true, true};

    explicit TwoPlayers(ConnectStatus* connectStatus = nullptr) : sync(connectStatus)
    {
        SyncConfig config;
        config.listener = &game;
        config.predictionFrames = 8;
        config.numPlayers = 2;
        config.inputSize = 1;
        sync.Init(config);
        game.Drive(&sync);
    }
    // One live frame: local input, rollback when needed, simulate, next frame.
    void Frame(uint8_t local)
    {
        ASSERT_EQ(sync.QueueLocalInput(0, Byte(local), both).result, 0);
        sync.RollbackIfMispredicted();
        game.Step(false);
    }
    void Remote(int32_t frame, uint8_t bits, int32_t generation = 0)
    {
        sync.QueueRemoteInput(1, Byte(bits, generation, frame));
    }
};

} // namespace

TEST(SyncTest, PredictionBarrier)
{
    struct Case {
        const char* name;
        int remoteFrames;        // remote inputs of frames 0..n-1 confirmed
        std::vector<bool> active;
        int32_t firstRefused;
    } cases[] = {
        {"minimum confirmed frame 2", 3, {true, true}, 10},
        {"nothing confirmed", 0, {false, true}, 8},
    };
    for (const Case& c : cases) {
        TwoPlayers s;
        for (int f = 0; f < c.remoteFrames; ++f)
            s.Remote(f, 1);
        for (int32_t frame = 0; frame < c.firstRefused; ++frame) {
            ASSERT_EQ(s.sync.FrameCount(), frame);
            ASSERT_EQ(s.sync.QueueLocalInput(0, Byte(1), c.active).result, 0) << c.name << " frame " << frame;
            s.sync.NextFrame();
        }
        const LocalInputResult refused = s.sync.QueueLocalInput(0, Byte(1), c.active);
        EXPECT_EQ(refused.result, 4) << c.name;
        EXPECT_TRUE(refused.inputs.empty()) << c.name;
        EXPECT_EQ(s.sync.PredictionBarrierRefusals(), 1) << c.name;
    }
}

TEST(SyncTest, FrameZeroIsSavedBeforeTheFirstLocalInput)
{
    TwoPlayers s;
    s.game.state.counters[0] = 77;
    EXPECT_EQ(s.game.saves, 0);
    const LocalInputResult sent = s.sync.QueueLocalInput(0, Byte(5), s.both);
    EXPECT_EQ(s.game.saves, 1);
    EXPECT_EQ(s.sync.GetLastSavedFrame(), 0);
    ASSERT_EQ(sent.inputs.size(), 1u);
    EXPECT_EQ(sent.inputs[0].frame, 0);
    uint32_t checksum = 0;
    ASSERT_TRUE(s.sync.GetSavedFrameChecksum(0, &checksum));
    EXPECT_EQ(checksum, Fletcher32(&s.game.state, sizeof s.game.state));
    EXPECT_EQ(s.sync.GetCurrentSavedFrame().stateSize, static_cast<int32_t>(sizeof(CounterState)));
}

TEST(SyncTest, WrongPredictionRollsBackAndResimulates)
{
    TwoPlayers s;
    // Frames 0..4: the remote input arrives in time. Frames 5..8 are
    // predicted from frame 4's input (0x10).
    for (int32_t frame = 0; frame < 9; ++frame) {
        if (frame < 5)
            s.Remote(frame, 0x10);
        s.Frame(static_cast<uint8_t>(frame));
    }
    EXPECT_EQ(s.game.advances, 0);
    ASSERT_EQ(s.sync.FrameCount(), 9);
    // At frame 9 the real inputs of 5..8 arrive, and 5 contradicts.
    for (int32_t frame = 5; frame < 9; ++frame)
        s.Remote(frame, 0x20);
    EXPECT_EQ(s.sync.Queue(1).FirstMispredictedFrame(), 5);
    s.sync.RollbackIfMispredicted();

    EXPECT_EQ(s.game.loaded, std::vector<int32_t>{5});
    EXPECT_EQ(s.game.advances, 4);
    EXPECT_EQ(s.sync.FramesResimulated(), 4);
    EXPECT_EQ(s.sync.FrameCount(), 9);
    EXPECT_FALSE(s.sync.RollingBack());
    // The state is what the true inputs give.
    CounterState truth;
    for (int32_t frame = 0; frame < 9; ++frame) {
        const uint8_t inputs[2] = {static_cast<uint8_t>(frame), static_cast<uint8_t>(frame < 5 ? 0x10 : 0x20)};
        StepCounters(&truth, inputs, 2);
    }
    EXPECT_EQ(std::memcmp(&truth, &s.game.state, sizeof truth), 0);
    // Nothing more to correct.
    s.sync.RollbackIfMispredicted();
    EXPECT_EQ(s.game.advances, 4);
}

TEST(SyncTest, SyncOnFrameStartsAGenerationOrAsksForARerun)
{
    struct Case {
        const char* name;
        int32_t remoteUpTo;
        bool succeeds;
    } cases[] = {
        {"every queue at frame 20", 20, true},
        {"one queue at frame 18", 18, false},
    };
    for (const Case& c : cases) {
        TwoPlayers s;
        for (int32_t frame = 0; frame < 20; ++frame) {
            if (frame <= c.remoteUpTo)
                s.Remote(frame, 3);
            s.Frame(1);
        }
        // Frame 20 up to the synchronisation point, before its end.
        ASSERT_EQ(s.sync.QueueLocalInput(0, Byte(1), s.both).result, 0);
        if (c.remoteUpTo >= 20)
            s.Remote(20, 3);
        s.sync.RollbackIfMispredicted();
        uint8_t inputs[2];
        s.sync.CurrentFrameInputs(inputs, 2);
        EXPECT_EQ(s.sync.SyncOnFrame(true, s.both), c.succeeds) << c.name;
        s.sync.NextFrame();
        const int loadsBefore = static_cast<int>(s.game.loaded.size());
        if (c.succeeds) {
            EXPECT_EQ(s.sync.CurrentGeneration(), 21) << c.name;
            EXPECT_EQ(s.sync.GetLastConfirmedFrame(), 20) << c.name;
            // The next frame belongs to generation 21; old inputs are dropped.
            const LocalInputResult sent = s.sync.QueueLocalInput(0, Byte(1), s.both);
            ASSERT_EQ(sent.inputs.size(), 1u) << c.name;
            EXPECT_EQ(sent.inputs[0].generation, 21) << c.name;
            s.Remote(21, 3, 20);
            EXPECT_EQ(s.sync.Queue(1).GetLastConfirmedFrame(), 20) << c.name;
            s.Remote(21, 3, 21);
            EXPECT_EQ(s.sync.Queue(1).GetLastConfirmedFrame(), 21) << c.name;
            s.sync.RollbackIfMispredicted();
            EXPECT_EQ(static_cast<int>(s.game.loaded.size()), loadsBefore) << c.name;
        } else {
            EXPECT_EQ(s.sync.CurrentGeneration(), 0) << c.name;
            s.sync.RollbackIfMispredicted();
            ASSERT_EQ(static_cast<int>(s.game.loaded.size()), loadsBefore + 1) << c.name;
            EXPECT_EQ(s.game.loaded.back(), 20) << c.name;
            EXPECT_EQ(s.game.advances, 1) << c.name;
            EXPECT_EQ(s.sync.FrameCount(), 21) << c.name;
        }
    }
}

TEST(SyncTest, SavedFramesLiveInARingOfTen)
{
    TwoPlayers s;
    for (int32_t frame = 0; frame < 13; ++frame) {
        s.Remote(frame, 0);
        s.Frame(0);
    }
    ASSERT_EQ(s.sync.GetLastSavedFrame(), 13);
    uint32_t checksum = 0;
    EXPECT_FALSE(s.sync.GetSavedFrameChecksum(3, &checksum));  // its entry holds 13
    EXPECT_FALSE(s.sync.GetSavedFrameChecksum(-1, &checksum));
    EXPECT_TRUE(s.sync.GetSavedFrameChecksum(4, &checksum));
    ASSERT_TRUE(s.sync.GetSavedFrameChecksum(13, &checksum));
    EXPECT_EQ(checksum, Fletcher32(&s.game.state, sizeof s.game.state));
    // Each entry's blocks were freed when it was reused: ten entries of two blocks stay.
    EXPECT_EQ(s.game.saves - s.game.frees / 2, 10);
}

// The sync test takes the current state out of the ring instead of copying
// it: it goes back only into its own entry, and only while nothing was saved
// over it; otherwise the taker frees it.
TEST(SyncTest, ATakenStateGoesBackOnlyWhereNothingWasSavedOverIt)
{
    TwoPlayers s;
    s.Remote(0, 0);
    s.Frame(0);
    ASSERT_EQ(s.sync.GetLastSavedFrame(), 1);
    const uint8_t* block = s.sync.GetCurrentSavedFrame().state;
    SavedFrame taken = s.sync.TakeCurrentState();
    EXPECT_EQ(taken.state, block);
    EXPECT_EQ(taken.frame, 1);
    EXPECT_EQ(taken.extra, nullptr);  // the id list stays in the ring
    EXPECT_EQ(s.sync.GetCurrentSavedFrame().state, nullptr);
    ASSERT_TRUE(s.sync.PutBackState(taken));
    uint32_t checksum = 0;
    ASSERT_TRUE(s.sync.GetSavedFrameChecksum(1, &checksum));
    EXPECT_EQ(checksum, Fletcher32(&s.game.state, sizeof s.game.state));
    EXPECT_EQ(s.sync.GetCurrentSavedFrame().state, block);
    EXPECT_NE(s.sync.GetCurrentSavedFrame().extra, nullptr);

    taken = s.sync.TakeCurrentState();
    s.sync.StoreFrame();  // frame 1 saved again into the same entry
    EXPECT_FALSE(s.sync.PutBackState(taken));
    EXPECT_NE(s.sync.GetCurrentSavedFrame().state, taken.state);
    const int frees = s.game.frees;
    s.game.FreeGameState(taken.state);
    EXPECT_EQ(s.game.frees, frees + 1);
    // Two blocks a save: what is not freed is the two entries' (frames 0 and 1).
    EXPECT_EQ(2 * s.game.saves - s.game.frees, 2 * 2);
}

TEST(SyncTest, DisconnectedPlayerGivesZeroBytesAndItsFlag)
{
    ConnectStatus status[2] = {{0, -1}, {1, 3}};
    TwoPlayers s(status);
    for (int32_t frame = 0; frame < 6; ++frame) {
        s.Remote(frame, 0x7F);
        s.Frame(static_cast<uint8_t>(0x40 + frame));
    }
    uint8_t inputs[2];
    EXPECT_EQ(s.sync.ConfirmedFrameInputs(5, inputs, 2), 2);
    EXPECT_EQ(inputs[0], 0x45);
    EXPECT_EQ(inputs[1], 0);
    EXPECT_EQ(s.sync.ConfirmedFrameInputs(3, inputs, 2), 0);  // its last frame is 3
    EXPECT_EQ(inputs[1], 0x7F);
}
