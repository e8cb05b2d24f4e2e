// Sprites that carry a sequence of their own, loaded from a builder game:
// the entry's sequence gives the origin, the playback and the frame keys;
// an instance's step and a layer sprite element's step follow its head
// through the loop modes; a script's image index moves the head.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "graphics/Graphics_TextureTable.h"
#include "assets/Sprite_Class.h"
#include "assets/Sprite_Main.h"
#include "sequence/SequenceTestSupport.h"
#include "sequence/Sequence_Manager.h"
#include "sequence/Sequence_Playback.h"
#include "sequence/Sequence_Track.h"
#include "world/Instance_Class.h"
#include "world/Room_Layers.h"

namespace {

using namespace sequence_test;

// One 4-frame sprite whose sequence (loop mode and speed given, the entry's
// own speed words the same, as the editor writes them) has a frames track
// of four one-frame keys; the origin comes from the sequence.
std::string SpriteSequenceGame(int loopMode, const char* speed, int speedType)
{
    return "page 8 8 png fill 0xFF0000FF\n"
           "entry 0 0 0 8 8 0 0 8 8 8 8\n"
           "sprite spr\n size 8 8\n bbox 0 7 7 0\n origin 1 1\n extended 2 0\n speed " + std::string(speed) + " " +
           std::to_string(speedType) + "\n sequence-of 0\n"
           " frame 0 0 0 0\nend\n"
           "sequence frames\n length 4\n origin 3 5\n playback " + std::to_string(loopMode) + "\n speed " + speed +
           "\n speed_type " + std::to_string(speedType) + "\n"
           " track SpriteFramesTrack \"frames\"\n"
           "  key 0 1 ch 0 0\n  key 1 1 ch 0 1\n  key 2 1 ch 0 2\n  key 3 1 ch 0 3\n"
           " end\n"
           "end\n";
}

class SpriteSequenceTest : public SequenceTest {
protected:
    void TearDown() override
    {
        delete instance_;
        instance_ = nullptr;
        SequenceTest::TearDown();
        GR_Texture_Shutdown();   // the game's page records
    }
    CInstance* Instance()
    {
        instance_ = new CInstance(0, 0, 100900, -1, false);
        instance_->i_spriteindex = 0;
        return instance_;
    }
    CInstance* instance_ = nullptr;
};

TEST_F(SpriteSequenceTest, TheEntrysSequenceGivesOriginPlaybackAndFrameKeys)
{
    ASSERT_TRUE(Load(SpriteSequenceGame(1, "15", 1)));
    CSprite* s = GetSprite(0);
    ASSERT_NE(s, nullptr);
    ASSERT_NE(s->sequence, nullptr);
    EXPECT_EQ(s->originX, 3);
    EXPECT_EQ(s->originY, 5);
    float speed = 0;
    int32_t type = 0;
    ASSERT_TRUE(SpriteSequence_GetSpeed(s, &speed, &type));
    EXPECT_EQ(speed, 15);
    EXPECT_EQ(type, 1);
    ASSERT_EQ(s->frameKeys.size(), 4u);
    EXPECT_EQ(s->frameKeys[2], std::make_pair(2.0f, 1.0f));
    // A sprite whose index would wrap: 5.5 of 4 keys is key 1, half way.
    float wrapped = 0, frame = 0;
    ASSERT_TRUE(s->SequenceFrameOf(5.5f, &wrapped, &frame));
    EXPECT_EQ(wrapped, 1.5f);
    EXPECT_EQ(frame, 1.5f);
    ASSERT_TRUE(s->SequenceFrameOf(-0.5f, &wrapped, &frame));
    EXPECT_EQ(wrapped, 3.5f);
    EXPECT_FALSE(s->SequenceFrameOf(NAN, &wrapped, &frame));
}

TEST_F(SpriteSequenceTest, InstanceHeadsFollowTheLoopModes)
{
    struct Case {
        const char* what;
        int loopMode;
        float speed, imageSpeed, head, direction;
        float wantHead, wantIndex, wantDirection;
    } cases[] = {
        {"loop: 3.5 + 1 wraps to 0.5", 1, 1, 1, 3.5f, 1, 0.5f, 0.5f, 1},
        {"loop backwards: 0.25 - 1 wraps to 3.25", 1, 1, 1, 0.25f, -1, 3.25f, 3.25f, -1},
        {"ping-pong turns at the end", 2, 1, 1, 3.5f, 1, 3.5f, 3.5f, -1},
        {"one-shot stops at the end: no key covers it", 0, 1, 1, 3.5f, 1, 4, -1, 1},
        {"inside: speed 2 x image speed 0.5", 1, 2, 0.5f, 1, 1, 2, 2, 1},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(Load(SpriteSequenceGame(c.loopMode, std::to_string(c.speed).c_str(), 1))) << c.what;
        CInstance* i = Instance();
        i->i_imagespeed = c.imageSpeed;
        i->m_sequenceFrame = c.head;
        i->m_playbackScale = c.direction;
        i->i_imageindex = SpriteFramesTrack_GetImageIndexAt(
            static_cast<CSequence*>(GetSprite(0)->sequence)->m_tracksHead, c.head);
        ASSERT_TRUE(SpriteSequence_AnimateInstance(i)) << c.what;
        EXPECT_FLOAT_EQ(i->m_sequenceFrame, c.wantHead) << c.what;
        EXPECT_FLOAT_EQ(i->i_imageindex, c.wantIndex) << c.what;
        EXPECT_EQ(i->m_playbackScale, c.wantDirection) << c.what;
        EXPECT_FLOAT_EQ(i->m_unnamedFloat, c.head) << c.what << ": the previous head";
        delete instance_;
        instance_ = nullptr;
        UnloadForNextLoad();
    }
}

TEST_F(SpriteSequenceTest, AScriptsImageIndexMovesTheHeadAndGameSpeedZeroHoldsPerSecondPlayback)
{
    ASSERT_TRUE(Load(SpriteSequenceGame(1, "1", 1)));
    CInstance* i = Instance();
    // Written directly (not through the setter): the step sees that the
    // index is not the frame at the head, and moves the head there first.
    i->i_imageindex = 6.5f;
    ASSERT_TRUE(SpriteSequence_AnimateInstance(i));
    EXPECT_FLOAT_EQ(i->m_sequenceFrame, 3.5f) << "6.5 wraps to key 2, half way, then one frame on";
    EXPECT_FLOAT_EQ(i->i_imageindex, 3.5f);
    EXPECT_FLOAT_EQ(i->m_unnamedFloat, 2.5f);
    // Through the setter the head moves at once.
    i->SetImageIndex(1.25f);
    EXPECT_FLOAT_EQ(i->m_sequenceFrame, 1.25f);
    delete instance_;
    instance_ = nullptr;
    UnloadForNextLoad();

    ASSERT_TRUE(Load(SpriteSequenceGame(1, "30", 0)));
    double (*const saved)() = SequencePlayback_GameFps;
    SequencePlayback_GameFps = [] { return 0.0; };
    i = Instance();
    ASSERT_TRUE(SpriteSequence_AnimateInstance(i));
    EXPECT_EQ(i->m_sequenceFrame, 0) << "frames per second at a game speed of 0 stand still";
    SequencePlayback_GameFps = [] { return 60.0; };
    ASSERT_TRUE(SpriteSequence_AnimateInstance(i));
    EXPECT_FLOAT_EQ(i->m_sequenceFrame, 0.5f) << "30 per second in a 60-step game";
    SequencePlayback_GameFps = saved;
}

TEST_F(SpriteSequenceTest, SpriteElementsStepByTheSpritesPlaybackAndShowTheKeysImage)
{
    ASSERT_TRUE(Load(SpriteSequenceGame(1, "1", 1)));
    CLayerSpriteElement e;
    e.spriteIndex = 0;
    e.imageSpeed = 1.5f;
    struct Step {
        float wantHead, wantIndex;
    } steps[] = {{1.5f, 1}, {3, 3}, {0.5f, 0}};
    for (const Step& s : steps) {
        ASSERT_TRUE(SpriteSequence_StepElement(&e, 60));
        EXPECT_FLOAT_EQ(e.sequencePosition, s.wantHead);
        EXPECT_EQ(e.imageIndex, s.wantIndex) << "the covering key's image";
    }
    e.spriteIndex = 5;
    EXPECT_FALSE(SpriteSequence_StepElement(&e, 60)) << "a missing sprite steps as a plain one";
    UnloadForNextLoad();

    // Per second at a game speed of 0: the element stands still.
    ASSERT_TRUE(Load(SpriteSequenceGame(1, "30", 0)));
    CLayerSpriteElement still;
    still.spriteIndex = 0;
    ASSERT_TRUE(SpriteSequence_StepElement(&still, 0));
    EXPECT_EQ(still.sequencePosition, 0);
    ASSERT_TRUE(SpriteSequence_StepElement(&still, 60));
    EXPECT_FLOAT_EQ(still.sequencePosition, 0.5f);
}

// A duplicate, and an assigned copy, get a sequence of their own: equal
// to the source's as it is (a speed set by script included), and a speed
// set on one leaves the other alone; the copy outlives its source.
TEST_F(SpriteSequenceTest, CopiesOfASpriteCarryTheirOwnSequence)
{
    ASSERT_TRUE(Load(SpriteSequenceGame(1, "15", 1)));
    Call("sprite_set_offset", {Value(0), Value(2), Value(4)});
    Call("sprite_set_speed", {Value(0), Value(20), Value(1)});
    const int32_t copy = int32_t(Num(Call("sprite_duplicate", {Value(0)})));
    ASSERT_EQ(copy, 1);
    const CSprite* source = GetSprite(0);
    const CSprite* d = GetSprite(copy);
    ASSERT_NE(d->sequence, nullptr);
    EXPECT_NE(d->sequence, source->sequence);
    EXPECT_EQ(d->sequenceOffset, source->sequenceOffset);
    EXPECT_EQ(d->frameKeys, source->frameKeys);
    EXPECT_EQ(d->originX, 2) << "the source's origin as set, not the sequence's";
    EXPECT_EQ(d->originY, 4);
    EXPECT_EQ(Num(Call("sprite_get_speed", {Value(copy)})), 20);

    Call("sprite_set_speed", {Value(copy), Value(7), Value(0)});
    EXPECT_EQ(Num(Call("sprite_get_speed", {Value(copy)})), 7);
    EXPECT_EQ(Num(Call("sprite_get_speed_type", {Value(copy)})), 0);
    EXPECT_EQ(Num(Call("sprite_get_speed", {Value(0)})), 20) << "the source keeps its speed";
    EXPECT_EQ(Num(Call("sprite_get_speed_type", {Value(0)})), 1);

    const int32_t empty = Sprite_AddEmpty();
    Call("sprite_assign", {Value(empty), Value(copy)});
    ASSERT_NE(GetSprite(empty)->sequence, nullptr);
    EXPECT_NE(GetSprite(empty)->sequence, GetSprite(copy)->sequence);
    EXPECT_EQ(Num(Call("sprite_get_speed", {Value(empty)})), 7);

    Call("sprite_delete", {Value(0)});
    CInstance* i = Instance();
    i->i_spriteindex = copy;
    i->i_imagespeed = 1;
    ASSERT_TRUE(SpriteSequence_AnimateInstance(i)) << "the copy's sequence outlives the source";
    EXPECT_FLOAT_EQ(i->m_sequenceFrame, 7.0f / 60) << "the copy's own 7 per second in a 60-step game";
}

} // namespace

namespace {

// "spr" (4 frames) carries "frames": its keys show the images backwards
// (3, 2, 1, 0), and a message key at 2. "play" shows spr by a graphic key
// from 5 to 25 (sprite and playing speeds given per game frame or second).
std::string PlayingGame(int loopMode, const char* spriteSpeed, int spriteType, const char* playSpeed, int playType)
{
    return "page 8 8 png fill 0xFF0000FF\n"
           "entry 0 0 0 8 8 0 0 8 8 8 8\n"
           "sprite spr\n size 8 8\n bbox 0 7 7 0\n extended 2 0\n speed " + std::string(spriteSpeed) + " " +
           std::to_string(spriteType) + "\n sequence-of 0\n frame 0 0 0 0\nend\n"
           "sequence frames\n length 4\n playback " + std::to_string(loopMode) + "\n speed " + spriteSpeed +
           "\n speed_type " + std::to_string(spriteType) + "\n message 2 1 ch 0 \"two\"\n"
           " track SpriteFramesTrack \"frames\"\n"
           "  key 0 1 ch 0 3\n  key 1 1 ch 0 2\n  key 2 1 ch 0 1\n  key 3 1 ch 0 0\n"
           " end\n"
           "end\n"
           "sequence play\n length 30\n playback 1\n speed " + std::string(playSpeed) + "\n speed_type " +
           std::to_string(playType) + "\n"
           " track GraphicTrack \"g\"\n  key 5 20 ch 0 0\n end\n"
           "end\n"
           // "drive" places an instance by a key from 5 to 25 at image speed 1.
           "sequence drive\n length 30\n playback 1\n speed 1\n speed_type 1\n"
           " track InstanceTrack \"i\"\n  key 5 20 ch 0 0\n"
           "  track RealTrack \"image_speed\"\n   param 17\n   key 0 30 ch 0 1 0 -1\n  end\n"
           " end\n"
           "end\n";
}

class SpriteInSequenceTest : public SpriteSequenceTest {
protected:
    void SetUp() override
    {
        SpriteSequenceTest::SetUp();
        savedFps_ = SequencePlayback_GameFps;
        SequencePlayback_GameFps = [] { return 60.0; };
    }
    void TearDown() override
    {
        SequencePlayback_GameFps = savedFps_;
        SpriteSequenceTest::TearDown();
    }
    double (*savedFps_)() = nullptr;
};

TEST_F(SpriteInSequenceTest, AGraphicKeyShowsTheImageTheSpritesOwnSequenceReaches)
{
    struct Case {
        const char* what;
        int loopMode;
        const char* spriteSpeed;
        int spriteType;
        const char* playSpeed;
        int playType;
        float head;
        uint32_t overrideFlags;
        float imageIndex, imageTime;
        float want;
    } cases[] = {
        {"at the key's start: key 0's image", 1, "1", 1, "1", 1, 5, 0, 0, 0, 3},
        {"2 frames in: key 2's image, not frame 2", 1, "1", 1, "1", 1, 7, 0, 0, 0, 1},
        {"5 frames in loops to frame 1", 1, "1", 1, "1", 1, 10, 0, 0, 0, 2},
        {"5 frames in bounces to frame 3", 2, "1", 1, "1", 1, 10, 0, 0, 0, 0},
        {"a one-shot's end holds the last key's image", 0, "1", 1, "1", 1, 12, 0, 0, 0, 0},
        {"twice the speed: 2 frames at 1 in", 1, "2", 1, "1", 1, 6, 0, 0, 0, 1},
        {"per second against a per-second sequence", 1, "15", 0, "30", 0, 7, 0, 0, 0, 2},
        {"per game frame against 30 per second: twice", 1, "1", 1, "30", 0, 6, 0, 0, 0, 1},
        {"per second against one per game frame", 1, "30", 0, "1", 1, 9, 0, 0, 0, 1},
        {"the image index override, kept below the count", 1, "1", 1, "1", 1, 7, 8, 7, 0, 3},
        {"the image time override", 1, "1", 1, "1", 1, 7, 4, 0, 3, 0},
        {"a stretched head stops at the span", 1, "1", 1, "1", 1, 30, 0, 0, 0, 2},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(Load(PlayingGame(c.loopMode, c.spriteSpeed, c.spriteType, c.playSpeed, c.playType))) << c.what;
        CSequence* play = g_SequenceManager.GetSequence(1);
        ASSERT_NE(play, nullptr);
        TrackEvalNode node;
        node.overrideFlags = c.overrideFlags;
        node.imageIndex = c.imageIndex;
        node.imageTime = c.imageTime;
        // A span of 21 frames: 30 is clamped to 21 frames in, 21 mod 4 = 1.
        EXPECT_EQ(SequenceGraphicFrame(GetSprite(0), 5, 21, play, &node, c.head), c.want) << c.what;
        UnloadForNextLoad();
    }
    // A plain sprite of four frames counts them up from the key's start.
    ASSERT_TRUE(Load("page 8 8 png fill 0xFF0000FF\nentry 0 0 0 8 8 0 0 8 8 8 8\n"
                     "sprite plain\n size 8 8\n bbox 0 7 7 0\n extended 2 0\n speed 1 1\n frame 0 0 0 0\nend\n"
                     "sequence play\n length 30\n speed 1\n speed_type 1\nend\n"));
    TrackEvalNode node;
    EXPECT_EQ(SequenceGraphicFrame(GetSprite(0), 5, 10, g_SequenceManager.GetSequence(0), &node, 7), 2);
}

TEST_F(SpriteInSequenceTest, AGraphicKeyQueuesTheSpritesMessageKeysFromItsOwnFrames)
{
    ASSERT_TRUE(Load(PlayingGame(1, "1", 1, "1", 1)));
    CSequence* play = g_SequenceManager.GetSequence(1);
    CSequenceInstance* inst = g_SequenceManager.NewInstance();
    inst->sequenceIndex = 1;
    auto evaluate = [&](float previous, float head) {
        float world[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        TrackPathScope scope(play);
        const int32_t before = SequenceEvents_PendingSprites();
        EvaluateTrackTree(nullptr, play, inst, &inst->evalRoot, inst, head, previous, 1, world, nullptr,
                          play->m_tracksHead, false);
        return SequenceEvents_PendingSprites() - before;
    };
    // From head 5 the local frames run 0, 1, 2, 3, 0 (looped), 1, 2, 3: the
    // key at 2 is left at heads 8 and 12, never near head 2 before the key.
    std::vector<int> queued;
    for (float h = 1; h <= 12; ++h)
        queued.push_back(evaluate(h - 1, h));
    EXPECT_EQ(queued, (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1})) << "heads 1 to 12";
    EXPECT_EQ(inst->evalRoot->spriteIndex, 0);
    EXPECT_FLOAT_EQ(inst->evalRoot->previousLocalFrame, 3) << "12 is 7 frames in: 3 after the loop";
    // Paused: evaluated, nothing queued, the local frame still followed.
    inst->paused = true;
    EXPECT_EQ(evaluate(12, 14), 0);
    EXPECT_FLOAT_EQ(inst->evalRoot->previousLocalFrame, 1);
    inst->paused = false;
    // Past the key: no sprite, and a return starts from the key's first frame.
    EXPECT_EQ(evaluate(14, 27), 0);
    EXPECT_TRUE(std::isnan(inst->evalRoot->previousLocalFrame));
    EXPECT_EQ(evaluate(27, 8), 1) << "0 to 3 crosses 2";
    g_SequenceManager.FreeInstance(inst);
}

TEST_F(SpriteInSequenceTest, AnInstanceKeyAtAnImageSpeedShowsTheFrameTheSpritesSequenceReaches)
{
    ASSERT_TRUE(Load(PlayingGame(1, "1", 1, "1", 1)));
    CSequence* drive = g_SequenceManager.GetSequence(2);
    ASSERT_NE(drive, nullptr);
    CSequenceInstance* inst = g_SequenceManager.NewInstance();
    inst->sequenceIndex = 2;
    CInstance* x = Instance();
    InstanceIdMap_Add(x);
    {
        // Every key of the track names the instance (an id, so not owned).
        TrackPathScope scope(drive);
        inst->CreateTrackInstances(drive->m_tracksHead, -3, x->i_id, -1);
    }
    struct Step {
        float head, wantIndex, wantFrame;
    } steps[] = {{7, 1, 2}, {14, 2, 1}, {5, 3, 0}};
    float previous = 0;
    for (const Step& s : steps) {
        float world[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        TrackPathScope scope(drive);
        EvaluateTrackTree(nullptr, drive, inst, &inst->evalRoot, inst, s.head, previous, 1, world, nullptr,
                          drive->m_tracksHead, false);
        previous = s.head;
        EXPECT_EQ(x->i_imagespeed, 1) << s.head;
        EXPECT_FLOAT_EQ(x->m_sequenceFrame, s.wantFrame) << s.head << ": image time folded by the loop";
        EXPECT_EQ(x->i_imageindex, s.wantIndex) << s.head << ": the frames key's image";
    }
    g_SequenceManager.FreeInstance(inst);
    EXPECT_EQ(InstanceIdMap_Find(x->i_id), x) << "an instance named by id outlives the sequence instance";
}

} // namespace
