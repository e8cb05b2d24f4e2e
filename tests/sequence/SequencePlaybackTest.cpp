// Sequence playback's rules on loaded sequences: loop modes at the ends,
// parameter-track values (points, interpolation, colours, missing curves,
// the image-time integral), sprite-frames image indices, the instance
// array's slots, track paths, and the evaluation nodes of a track tree
// (disabled tracks, colour merging, nested sequences at their local heads).
#include <gmock/gmock.h>

#include <cmath>
#include <cstring>
#include <random>
#include <sstream>

#include "graphics/Graphics_TextureTable.h"
#include "sequence/SequenceTestSupport.h"
#include "sequence/Sequence_Manager.h"
#include "sequence/Sequence_Playback.h"
#include "sequence/Sequence_Track.h"
#include "support/CaptureStdout.h"
#include "support/Subprocess.h"
#include "world/Instance_Class.h"
#include "world/Room_Layers.h"

namespace {

using namespace sequence_test;

// Checks sequence playback against text fixtures loaded through the SequenceTest fixture's Load,
// reading the loaded sequences back from g_SequenceManager by index. Parameter-track tests share
// kParams and look values up through At, which searches only the direct children of the first
// top-level track. Evaluation tests build TrackEvalNode trees with EvaluateTrackTree, always
// inside a TrackPathScope for the evaluated sequence. The audio test swaps in FakeAudio's
// recording callbacks and compares the log. PlacedTest adds a sprite, a placed CInstance and a
// layer element, and its last test compares node matrices and placements with a numpy model run in
// a subprocess.
TEST(SequenceLoopModes, HeadsAndDirectionsAtTheEnds)
{
    // One row per rule check, with modes named by the rows: 0 one-shot, 1 loop, 2 ping-pong. For
    // example, a loop of length 60 at 60.5 wraps to 0.5, while ping-pong reflects 60.5 to 59.5 and
    // turns the direction to exactly -1, even from 0.5. A length of 0 or less pins the head at 0
    // and finishes.
    struct Case {
        const char* what;
        int32_t mode;
        float length, head, direction;
        float wantHead, wantDirection;
        bool wantFinished, wantWrapped;
    } cases[] = {
        {"one-shot past the end", 0, 60, 60.5f, 1, 60, 1, true, true},
        {"one-shot backwards from 0 ends at once", 0, 60, -1, -1, 0, -1, true, true},
        {"one-shot at the end going back is not finished", 0, 60, 60, -1, 60, -1, false, false},
        {"loop past the end", 1, 60, 60.5f, 1, 0.5f, 1, false, true},
        {"loop exactly at the end", 1, 60, 60, 1, 0, 1, false, true},
        {"loop below 0", 1, 60, -0.5f, -1, 59.5f, -1, false, true},
        {"ping-pong past the end turns back", 2, 60, 60.5f, 1, 59.5f, -1, false, true},
        {"ping-pong below 0 turns forward", 2, 60, -0.5f, -1, 0.5f, 1, false, true},
        {"ping-pong makes a slow direction exactly -1", 2, 60, 60.5f, 0.5f, 59.5f, -1, false, true},
        {"inside: nothing", 2, 60, 30, 0.5f, 30, 0.5f, false, false},
        {"no length loops as a one-shot at 0", 1, 0, 5, 1, 0, 1, true, true},
        {"no length bounces as a one-shot at 0", 2, -3, -2, -1, 0, -1, true, true},
    };
    for (const Case& c : cases) {
        float h = c.head, d = c.direction;
        // Finished starts true, so the rows expecting false prove the rule clears it; wrapped
        // starts false because the rule only ever sets it, as the check below shows.
        bool finished = true, wrapped = false;
        ApplyLoopModeRule(c.mode, c.length, &h, &d, &finished, &wrapped);
        EXPECT_FLOAT_EQ(h, c.wantHead) << c.what;
        // Exact comparison, because ping-pong must give exactly -1 or 1, not a scaled direction.
        EXPECT_EQ(d, c.wantDirection) << c.what;
        EXPECT_EQ(finished, c.wantFinished) << c.what;
        EXPECT_EQ(wrapped, c.wantWrapped) << c.what;
    }
    // Head 10 lies inside the 60-frame loop, so nothing wraps; a flag the caller already set to
    // true must survive.
    float h = 10, d = 1;
    bool finished = false, wrapped = true;
    ApplyLoopModeRule(1, 60, &h, &d, &finished, &wrapped);
    EXPECT_TRUE(wrapped) << "wrapped is never cleared";
}

// A 30-frame sequence whose group "g" holds seven tracks. The tests below show param 14 feeding
// the node's position, 8 its rotation, 10 its multiply colour, 9 its additive colour and 17 its
// image speed. "step" has no interpolation line and holds each key's value until the next key. The
// "curve" key differs from the others in its last field, 7 where they have -1.
const char* const kParams =
    "sequence p\n length 30\n"
    " track GroupTrack \"g\"\n"
    "  track RealTrack \"linear\"\n   param 14\n   interpolation 1\n"
    "   key 0 1 ch 0 0 0 -1\n   key 10 1 ch 0 10 0 -1\n  end\n"
    "  track RealTrack \"step\"\n   param 15\n   key 0 1 ch 0 0 0 -1\n   key 10 1 ch 0 10 0 -1\n  end\n"
    "  track RealTrack \"stretched\"\n   param 8\n   interpolation 1\n"
    "   key 0 1 stretch 1 ch 0 2 0 -1\n   key 20 1 ch 0 6 0 -1\n  end\n"
    "  track ColourTrack \"colour\"\n   param 10\n   interpolation 1\n"
    "   key 0 1 stretch 1 ch 0 0xFF000000 0 -1\n   key 20 1 ch 0 0xFFFFFFFF 0 -1\n  end\n"
    "  track ColourTrack \"plain\"\n   param 9\n   key 0 1 ch 0 0x80FF0000 0 -1\n  end\n"
    "  track RealTrack \"curve\"\n   param 5\n   key 0 5 ch 0 1 0 7\n  end\n"
    "  track RealTrack \"speed\"\n   param 17\n   key 0 1 ch 0 2 0 -1\n  end\n"
    " end\n"
    "end\n";

class SequencePlaybackTest : public SequenceTest {
protected:
    // Linear scan of one level only, skipping unnamed tracks; returns nullptr when no child
    // matches.
    static CSequenceBaseTrack* Child(CSequenceBaseTrack* parent, const char* name)
    {
        for (CSequenceBaseTrack* t = parent->m_childrenHead; t != nullptr; t = t->m_nextSibling)
            if (t->m_name != nullptr && std::strcmp(t->m_name, name) == 0)
                return t;
        return nullptr;
    }
    CSequenceBaseTrack* Track(const char* name)
    {
        // Looks under the first top-level track of sequence 0, which is group "g" in kParams.
        return Child(g_SequenceManager.GetSequence(0)->m_tracksHead, name);
    }
    // Channel 0 of a track at h, NAN when it answers nothing.
    float At(const char* name, float h, int32_t channel = 0)
    {
        // The value is returned only when the lookup reports success; otherwise the result is NAN.
        float v = NAN;
        return ParameterTrack_GetChannelValue(Track(name), channel, &v, h, 30) ? v : NAN;
    }
};

TEST_F(SequencePlaybackTest, ParameterValuesFromPoints)
{
    ASSERT_TRUE(Load(kParams));
    // Traced from kParams: linear runs (0,0) to (10,10), so 5 gives 5, and values clamp to 10
    // after the last key and to 0 before the first. Step stays 0 until exactly 10. The stretched
    // key holds 2 until 20, so 19.99 still reads 2. The colour's channel 1 is 0 at 19 and rises to
    // 1 by 20. Plain's 0x80FF0000 reads 128/255 on channel 0, from the top byte, and 1 on channel
    // 3, from the 0xFF byte.
    struct Case {
        const char* track;
        int32_t channel;
        float head, want;
    } cases[] = {
        {"linear", 0, 5, 5},      {"linear", 0, 12, 10},     {"linear", 0, -3, 0},
        {"step", 0, 9.9f, 0},     {"step", 0, 10, 10},
        {"stretched", 0, 19.99f, 2}, {"stretched", 0, 20, 6},
        {"colour", 1, 19, 0},     {"colour", 1, 19.5f, 0.5f}, {"colour", 1, 20, 1},
        {"plain", 0, 0, 128.0f / 255}, {"plain", 1, 0, 0}, {"plain", 2, 0, 0}, {"plain", 3, 0, 1},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(At(c.track, c.head, c.channel), c.want, 1e-5) << c.track << " at " << c.head;
    // The stretch becomes an extra point at the next key's position carrying the first key's
    // value, which turns the step at 20 into a vertical segment.
    const ParameterPoints* points = Track("stretched")->m_points;
    ASSERT_NE(points, nullptr);
    ASSERT_EQ(points->points[0].size(), 3u) << "(0,2), (20,2), (20,6)";
    EXPECT_EQ(points->points[0][1].position, 20);

    uint32_t colour = 0;
    // With no float output and an integer output, a colour track answers with its packed word
    // rather than per-channel floats.
    ASSERT_TRUE(ParameterTrack_GetValueLinked(Track("plain"), 0, nullptr, &colour, 0, 30));
    EXPECT_EQ(colour, 0x80FF0000u) << "the word comes back whole";
}

TEST_F(SequencePlaybackTest, AMissingCurveIsReportedOncePerRebuild)
{
    ASSERT_TRUE(Load(kParams));
    // Captures stdout across both lookups so that every printed report is counted.
    CaptureStdout capture;
    EXPECT_TRUE(std::isnan(At("curve", 1))) << "the key adds no points";
    EXPECT_TRUE(std::isnan(At("curve", 2)));
    const std::string out = capture.Finish();
    // Advancing one past each hit counts every occurrence of the line.
    size_t count = 0;
    for (size_t at = 0; (at = out.find("Could not find anim curve.\n", at)) != std::string::npos; ++at)
        ++count;
    EXPECT_EQ(count, 2u) << "a channel without points is rebuilt at each lookup\n" << out;
}

TEST_F(SequencePlaybackTest, IntegralsImageTimeAndHeldCreationParameters)
{
    ASSERT_TRUE(Load(kParams));
    // The trapezoid integral of each piece (exact for straight pieces).
    struct Case {
        const char* track;
        float from, to, want;
    } cases[] = {
        {"linear", 0, 10, 50},  {"linear", -5, 0, 0},   {"linear", 10, 15, 50}, {"linear", 5, 5, 0},
        {"step", 0, 10, 0},     {"step", 5, 15, 50},    {"stretched", 10, 25, 2 * 10 + 6 * 5},
        {"speed", 10, 15, 10},
    };
    for (const Case& c : cases) {
        // Starts at -1 so that a success that wrote nothing would show.
        float v = -1;
        ASSERT_TRUE(ParameterTrack_IntegrateChannel(Track(c.track), 0, &v, c.from, c.to)) << c.track;
        EXPECT_NEAR(v, c.want, 1e-4) << c.track << " " << c.from << ".." << c.to;
    }

    // A creation-only position holds the value of the node's first
    // evaluation.
    CSequenceBaseTrack* group = g_SequenceManager.GetSequence(0)->m_tracksHead;
    Track("linear")->m_creationOnly = true;
    TrackEvalNode node;
    // Every bit of the mask argument set, with the sequence length 30.
    ApplyParameterTracks(group, &node, ~0u, 5, 30);
    EXPECT_EQ(node.posx, 5);
    // A normal linear track would give 8 here; creation-only keeps the 5 from the first call on
    // this node.
    ApplyParameterTracks(group, &node, ~0u, 8, 30);
    EXPECT_EQ(node.posx, 5) << "held";
    // Head 8 falls inside the stretch held from 0 to 20.
    EXPECT_EQ(node.rotation, 2) << "the stretched key's value";
    // Bit 4 of overrideFlags is set because the speed track (param 17) is present.
    EXPECT_EQ(node.overrideFlags & 4, 4u) << "image speed given";
    EXPECT_NEAR(node.colourAdd[3], 128.0f / 255, 1e-6) << "alpha of the plain colour";
}

TEST_F(SequencePlaybackTest, ANodeReadsTheSameValuesWhereverItsHeadWent)
{
    // The node remembers where each lookup landed; the values must be the
    // searched ones for every walk of the head, including a track whose
    // overlapping keys leave its points out of order.
    ASSERT_TRUE(Load("sequence w\n length 40\n"
                     " track GroupTrack \"g\"\n"
                     "  track RealTrack \"position\"\n   param 14\n   interpolation 1\n"
                     "   key 0 1 ch 0 0 0 -1 ch 1 5 0 -1\n   key 4 1 ch 0 8 0 -1 ch 1 1 0 -1\n"
                     "   key 9 1 ch 0 -3 0 -1 ch 1 2 0 -1\n   key 10 1 ch 0 6 0 -1 ch 1 9 0 -1\n"
                     "   key 30 1 ch 0 1 0 -1 ch 1 4 0 -1\n  end\n"
                     "  track RealTrack \"overlap\"\n   param 8\n   interpolation 1\n"
                     "   key 0 20 ch 0 1 0 -1\n   key 10 1 ch 0 7 0 -1\n   key 25 1 ch 0 3 0 -1\n  end\n"
                     "  track ColourTrack \"colour\"\n   param 10\n   interpolation 1\n"
                     "   key 0 1 ch 0 0xFF000000 0 -1\n   key 12 1 ch 0 0x80FF8040 0 -1\n"
                     "   key 13 1 ch 0 0xFFFFFFFF 0 -1\n  end\n"
                     " end\n"
                     "end\n"));
    CSequenceBaseTrack* group = g_SequenceManager.GetSequence(0)->m_tracksHead;
    // Points are not built at load; the check after the loop shows lookups built them and that
    // channel 0's ascending flag is clear.
    ASSERT_EQ(Track("overlap")->m_points, nullptr);
    std::vector<float> heads;
    // Forward in half frames past both ends, backward in 0.75 steps, then jumps in mixed order
    // with a repeat at 12.5, so the node's remembered positions are tested in every direction.
    for (float h = -2; h < 42; h += 0.5f)
        heads.push_back(h);
    for (float h = 41; h > -3; h -= 0.75f)
        heads.push_back(h);
    for (float h : {9.5f, 30.0f, 0.0f, 12.5f, 12.5f, 13.0f, 4.0f, 25.0f, 20.0f, 10.0f, 40.0f})
        heads.push_back(h);
    TrackEvalNode node;
    // One node is reused across all heads so its remembered lookups carry over; each value must
    // equal a fresh search through At, compared exactly.
    for (float h : heads) {
        ApplyParameterTracks(group, &node, ~0u, h, 40);
        EXPECT_EQ(node.posx, At("position", h, 0)) << "x at " << h;
        EXPECT_EQ(node.posy, At("position", h, 1)) << "y at " << h;
        EXPECT_EQ(node.rotation, At("overlap", h)) << "out-of-order points at " << h;
        uint32_t word = 0;
        ASSERT_TRUE(ParameterTrack_GetValueLinked(Track("colour"), 0, nullptr, &word, h, 40));
        // Node colour channels are the word's bytes over 255: green from bits 8 to 15, alpha from
        // the top byte.
        EXPECT_EQ(node.colourMultiply[1], float((word >> 8) & 0xFF) / 255.0f) << "green at " << h;
        EXPECT_EQ(node.colourMultiply[3], float((word >> 24) & 0xFF) / 255.0f) << "alpha at " << h;
    }
    EXPECT_EQ(Track("overlap")->m_points->ascending[0], 0) << "the fixture's points are out of order";
}

TEST_F(SequencePlaybackTest, AnInstanceTrackWithNothingToPlaceStillAnswersAndEvaluatesItsChildren)
{
    ASSERT_TRUE(Load("sequence s\n length 10\n"
                     " track InstanceTrack \"i\"\n  key 0 10 ch 0 0\n"
                     "  track GroupTrack \"below\"\n  end\n"
                     " end\n"
                     "end\n"));
    CSequence* s = g_SequenceManager.GetSequence(0);
    CSequenceInstance* inst = g_SequenceManager.NewInstance();
    inst->sequenceIndex = 0;
    // Identity 4x4 world matrix; PlacedTest shows the translation in entries 12 and 13.
    float world[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    TrackPathScope scope(s);
    // No layer element; head 2, previous head 1, direction 1. No CreateTrackInstances call was
    // made, so the instance track has no entries to place.
    EvaluateTrackTree(nullptr, s, inst, &inst->evalRoot, inst, 2, 1, 1, world, nullptr, s->m_tracksHead, false);
    ASSERT_NE(inst->evalRoot, nullptr);
    EXPECT_EQ(inst->evalRoot->instanceId, -4) << "no instance entries: the node says none";
    ASSERT_NE(inst->evalRoot->firstChild, nullptr);
    EXPECT_STREQ(inst->evalRoot->firstChild->track->m_name, "below");
}

TEST_F(SequencePlaybackTest, SpriteFramesImageIndices)
{
    ASSERT_TRUE(Load("sequence f\n length 10\n"
                     " track SpriteFramesTrack \"two\"\n  key 0 4 ch 0 0\n  key 4 1 ch 0 4\n end\n"
                     " track SpriteFramesTrack \"one\"\n  key 0 0 ch 0 0\n end\n"
                     "end\n"));
    CSequence* s = g_SequenceManager.GetSequence(0);
    CSequenceBaseTrack* two = s->m_tracksHead;
    CSequenceBaseTrack* one = two->m_nextSibling;
    // The test does not rely on the order of the top-level tracks; it swaps them by name.
    if (std::strcmp(two->m_name, "two") != 0)
        std::swap(one, two);
    // "two" starts a 4-frame key at 0 with value 0, so head 2 is image 2.
    EXPECT_FLOAT_EQ(SpriteFramesTrack_GetImageIndexAt(two, 2), 2.0f);
    EXPECT_FLOAT_EQ(SpriteFramesTrack_GetImageIndexAt(one, 0.5f), 0.5f) << "a key of length 0 counts one frame";
    // Past the one frame that the length-0 key covers there is no image, and -1 comes back.
    EXPECT_FLOAT_EQ(SpriteFramesTrack_GetImageIndexAt(one, 1.5f), -1.0f);
    // Counts both keys of "two".
    EXPECT_EQ(Track_GetLinkedKeyframeCount(two), 2);
}

TEST_F(SequencePlaybackTest, InstanceSlotsGrowByDoublingAndFreedSlotsComeFirst)
{
    ASSERT_TRUE(Load("sequence s\n length 10\nend\n"));
    CSequenceInstance* a = g_SequenceManager.NewInstance();
    // Capacity grows 1, 2, 4 as instances are added, and c takes slot 2.
    EXPECT_EQ(g_SequenceManager.m_instanceCapacity, 1);
    CSequenceInstance* b = g_SequenceManager.NewInstance();
    EXPECT_EQ(g_SequenceManager.m_instanceCapacity, 2);
    CSequenceInstance* c = g_SequenceManager.NewInstance();
    EXPECT_EQ(g_SequenceManager.m_instanceCapacity, 4);
    EXPECT_EQ(c->slotIndex, 2);
    // Freeing empties slot 0, and the next NewInstance reuses it without growing, even though slot
    // 3 is still free.
    g_SequenceManager.FreeInstance(a);
    EXPECT_EQ(g_SequenceManager.GetInstance(0), nullptr);
    CSequenceInstance* d = g_SequenceManager.NewInstance();
    EXPECT_EQ(d->slotIndex, 0) << "the freed slot before any growth";
    EXPECT_EQ(g_SequenceManager.m_instanceCapacity, 4);
    EXPECT_EQ(g_SequenceManager.GetInstance(1), b);
    // Indices outside 0..capacity-1 return nullptr rather than reading past the slots.
    EXPECT_EQ(g_SequenceManager.GetInstance(4), nullptr);
    EXPECT_EQ(g_SequenceManager.GetInstance(-1), nullptr);
}

// A recording audio engine: emitters from 7, voices from 100.
struct FakeAudio {
    static std::vector<std::string>& Log()
    {
        // Function-local static so that the captureless lambdas below can reach it.
        static std::vector<std::string> log;
        return log;
    }
    static void Install()
    {
        Log().clear();
        // Statics, because the lambdas assigned to SequenceAudio capture nothing; each Install
        // resets them.
        static int emitters, voices;
        // Indexed by voice id, so voice ids must stay below 1000.
        static bool paused[1000];
        emitters = 7;
        voices = 100;
        std::fill(std::begin(paused), std::end(paused), false);
        SequenceAudio.createEmitter = [] { return emitters++; };
        SequenceAudio.freeEmitter = [](int32_t e) { Log().push_back("free " + std::to_string(e)); };
        SequenceAudio.play = [](int32_t e, int32_t sound, bool loop, float) {
            Log().push_back("play " + std::to_string(sound) + " on " + std::to_string(e) + (loop ? " loop" : ""));
            return voices++;
        };
        SequenceAudio.stop = [](int32_t v) { Log().push_back("stop " + std::to_string(v)); };
        // Reads the flag that pause and resume keep, letting the instance see whether a voice is
        // already paused.
        SequenceAudio.isPaused = [](int32_t v) { return paused[v]; };
        SequenceAudio.pause = [](int32_t v) { paused[v] = true; Log().push_back("pause " + std::to_string(v)); };
        SequenceAudio.resume = [](int32_t v) { paused[v] = false; Log().push_back("resume " + std::to_string(v)); };
        SequenceAudio.setTrackPosition = [](int32_t v, float s) {
            char text[64];
            // Seconds, printed to four decimals.
            std::snprintf(text, sizeof text, "at %d %.4f", v, s);
            Log().push_back(text);
        };
    }
    // Restores a default-constructed SequenceAudio so that later code does not call into this
    // fake.
    ~FakeAudio() { SequenceAudio = SequenceAudioT(); }
};

TEST_F(SequencePlaybackTest, AudioKeysPlayRestartAndPauseThroughTheEngine)
{
    ASSERT_TRUE(Load("sequence song\n length 60\n playback 1\n speed 30\n"
                     " track AudioTrack \"a\"\n  key 0 60 ch 0 3 -1 0\n end\n"
                     "end\n"
                     "sequence twice\n length 60\n speed 30\n"
                     " track SequenceTrack \"n\"\n  key 0 10 ch 0 0\n  key 20 10 ch 0 0\n end\n"
                     "end\n"));
    // Declared before Install so its destructor resets the engine however the test ends.
    FakeAudio fake;
    FakeAudio::Install();
    CSequence* song = g_SequenceManager.GetSequence(0);
    CSequenceInstance* inst = g_SequenceManager.NewInstance();
    inst->sequenceIndex = 0;
    // Takes (previous, head, direction) and passes them to EvaluateTrackTree in the order head,
    // previous, direction.
    auto evaluate = [&](float previous, float head, float direction) {
        float world[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        TrackPathScope scope(song);
        EvaluateTrackTree(nullptr, song, inst, &inst->evalRoot, inst, head, previous, direction, world, nullptr,
                          song->m_tracksHead, false);
    };
    {
        TrackPathScope scope(song);
        // The single audio key gets one emitter, numbered 7 by the fake.
        inst->CreateAudioEmitters(song->m_tracksHead);
    }
    // At speed 30, head 1 seeks voice 100 to 1/30 = 0.0333 s; the evaluation at 2 keeps that voice
    // and logs nothing.
    evaluate(0, 1, 1);
    evaluate(1, 2, 1);
    // Wrapping from 59 to 0.5 stops voice 100 and starts voice 101 at 0.5/30 = 0.0167 s.
    evaluate(59, 0.5f, 1);  // the loop's wrap
    EXPECT_THAT(FakeAudio::Log(), ::testing::ElementsAre("play 3 on 7 loop", "at 100 0.0333", "stop 100",
                                                         "play 3 on 7 loop", "at 101 0.0167"));
    FakeAudio::Log().clear();
    // Reversing restarts the sound at 9/30 = 0.3 s.
    evaluate(51, 50, -1);  // backwards through the key: 60 - 1 - 50 frames in
    EXPECT_THAT(FakeAudio::Log(), ::testing::ElementsAre("stop 101", "play 3 on 7 loop", "at 102 0.3000"));
    FakeAudio::Log().clear();
    evaluate(50, 49.5f, -0.5f);
    EXPECT_TRUE(FakeAudio::Log().empty()) << "a slow head keeps its voice";
    // Each repeated pause or resume logs only once, because isPaused reports the voice's state.
    inst->Pause();
    inst->Pause();
    inst->Resume();
    inst->Resume();
    EXPECT_THAT(FakeAudio::Log(), ::testing::ElementsAre("pause 102", "resume 102"));
    FakeAudio::Log().clear();
    // Freeing stops the live voice before freeing its emitter.
    g_SequenceManager.FreeInstance(inst);
    EXPECT_THAT(FakeAudio::Log(), ::testing::ElementsAre("stop 102", "free 7"));

    // One audio key reached through two nested keys: two emitters.
    FakeAudio::Log().clear();
    CSequence* twice = g_SequenceManager.GetSequence(1);
    // "twice" nests sequence 0 through two keys, so the audio key is reached by two distinct track
    // paths.
    CSequenceInstance* other = g_SequenceManager.NewInstance();
    {
        TrackPathScope scope(twice);
        other->CreateAudioEmitters(twice->m_tracksHead);
    }
    EXPECT_EQ(other->audioMap->Count(), 2);
    g_SequenceManager.FreeInstance(other);
}

TEST(SequenceTrackPath, HashAndEquality)
{
    int a = 0, b = 0;
    const void* ab[] = {&a, &b};
    const void* ba[] = {&b, &a};
    const void* abCopy[] = {&a, &b};
    const TrackPath pab{2, ab}, pba{2, ba}, pa{1, ab}, pabCopy{2, abCopy};
    // Paths compare element by element: the same pointers held in another array are equal.
    EXPECT_TRUE(TrackPathTraits::Equal(pab, pabCopy));
    EXPECT_FALSE(TrackPathTraits::Equal(pab, pba)) << "order matters";
    EXPECT_FALSE(TrackPathTraits::Equal(pab, pa)) << "length matters";
    EXPECT_EQ(TrackPathTraits::Hash(pab), TrackPathTraits::Hash(pabCopy));
    // The hash's top bit is always clear.
    EXPECT_EQ(TrackPathTraits::Hash(pab) & 0x80000000u, 0u);
    // The stack: scopes pop on every way out.
    {
        TrackPathScope outer(&a);
        try {
            // The inner scope's destructor runs during unwinding, so depth returns to 1.
            TrackPathScope inner(&b);
            EXPECT_TRUE(TrackPath_Contains(&b));
            throw 1;
        } catch (int) {
        }
        EXPECT_EQ(TrackPath_Depth(), 1);
    }
    EXPECT_EQ(TrackPath_Depth(), 0);
}

// "inner" is sequence 0 and "outer" is sequence 1. Parent's multiply colour is 0xFFFF80FF;
// "tinted" adds its own and "plain" has none. "off" is tagged disable, and "nested" plays sequence
// 0 from 10 for 30 frames.
const char* const kTree =
    "sequence inner\n length 100\n speed 30\n"
    " track GroupTrack \"leaf\"\n"
    "  track RealTrack \"position\"\n   param 14\n   interpolation 1\n"
    "   key 0 1 ch 0 0 0 -1\n   key 100 1 ch 0 100 0 -1\n  end\n"
    " end\n"
    "end\n"
    "sequence outer\n length 60\n speed 30\n"
    " track GroupTrack \"parent\"\n"
    "  track ColourTrack \"blend_multiply\"\n   param 10\n   key 0 1 stretch 1 ch 0 0xFFFF80FF 0 -1\n  end\n"
    "  track GroupTrack \"tinted\"\n"
    "   track ColourTrack \"blend_multiply\"\n    param 10\n    key 0 1 stretch 1 ch 0 0xFFFFFF80 0 -1\n   end\n"
    "  end\n"
    "  track GroupTrack \"plain\"\n  end\n"
    " end\n"
    " track GroupTrack \"off\"\n  tag disable\n end\n"
    " track SequenceTrack \"nested\"\n  key 10 30 ch 0 0\n end\n"
    "end\n";

TEST_F(SequencePlaybackTest, NodesMergeColoursSkipDisabledTracksAndNestSequences)
{
    ASSERT_TRUE(Load(kTree));
    CSequence* outer = g_SequenceManager.GetSequence(1);
    CSequenceInstance* inst = g_SequenceManager.NewInstance();
    inst->sequenceIndex = 1;
    auto evaluate = [&](float previous, float head) {
        float world[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        TrackPathScope scope(outer);
        EvaluateTrackTree(nullptr, outer, inst, &inst->evalRoot, inst, head, previous, 1, world, nullptr,
                          outer->m_tracksHead, false);
    };
    // Moves the head from 25 to 25.7, direction 1.
    evaluate(25, 25.7f);
    // Top-level nodes: the file's order of tracks, the disabled one without a node.
    std::vector<std::string> names;
    for (TrackEvalNode* n = inst->evalRoot; n != nullptr; n = n->next)
        names.push_back(n->track->m_name);
    EXPECT_THAT(names, ::testing::UnorderedElementsAre("parent", "nested"));

    // Node order is not assumed; the parent is found by its group type.
    TrackEvalNode* parent = inst->evalRoot->track->m_type == SEQTRACK_GROUP ? inst->evalRoot : inst->evalRoot->next;
    TrackEvalNode* nested = parent == inst->evalRoot ? inst->evalRoot->next : inst->evalRoot;
    ASSERT_NE(parent->firstChild, nullptr);
    for (TrackEvalNode* c = parent->firstChild; c != nullptr; c = c->next) {
        const float* m = c->colourMultiply;
        if (std::strcmp(c->track->m_name, "tinted") == 0) {
            // 0xFFFFFF80: red 0x80 here, green 0x80 above.
            EXPECT_NEAR(m[0], 128.0f / 255, 1e-6);
            EXPECT_NEAR(m[1], 128.0f / 255, 1e-6);
            EXPECT_NEAR(m[2], 1, 1e-6);
            EXPECT_NEAR(m[3], 1, 1e-6);
        } else {
            // Plain has no colour track, so it gets the parent's red 1 and green 128/255.
            EXPECT_NEAR(m[0], 1, 1e-6) << "copied from the parent";
            EXPECT_NEAR(m[1], 128.0f / 255, 1e-6) << "copied from the parent";
        }
    }
    // The nested key (10 to 40) at 25.7 evaluates the inner tracks at 15.7.
    EXPECT_EQ(nested->nestedSequence, g_SequenceManager.GetSequence(0));
    ASSERT_NE(nested->firstChild, nullptr);
    // Inner's position runs 0 to 100 over 100 frames, so x equals the local head.
    EXPECT_NEAR(nested->firstChild->posx, 15.7f, 1e-4);
    // The key covers 10 up to, but not including, 40.
    evaluate(39.5f, 40);
    EXPECT_EQ(nested->nestedSequence, nullptr) << "the key no longer acts at 40";
    g_SequenceManager.FreeInstance(inst);
}

// "big" has its origin at (16, 16); "g" shows it at x 10 and scale 2; "i"
// places an instance whose id the test hands it.
const char* const kPlaced =
    "page 32 32 png fill 0xFF0000FF\nentry 0 0 0 32 32 0 0 32 32 32 32\n"
    "sprite big\n size 32 32\n bbox 0 31 31 0\n origin 16 16\n frame 0\nend\n"
    "sequence placed\n length 60\n speed 1\n speed_type 1\n"
    " track GraphicTrack \"g\"\n  key 0 60 ch 0 0\n"
    "  track RealTrack \"position\"\n   param 14\n   key 0 60 ch 0 10 0 -1 ch 1 0 0 -1\n  end\n"
    "  track RealTrack \"scale\"\n   param 15\n   key 0 60 ch 0 2 0 -1 ch 1 2 0 -1\n  end\n"
    " end\n"
    " track InstanceTrack \"i\"\n  key 0 60 ch 0 0\n end\n"
    "end\n";

class PlacedTest : public SequencePlaybackTest {
protected:
    void SetUp() override
    {
        SequencePlaybackTest::SetUp();
        ASSERT_TRUE(Load(kPlaced));
        placed_ = g_SequenceManager.GetSequence(0);
        inst_ = g_SequenceManager.NewInstance();
        inst_->sequenceIndex = 0;
        x_ = new CInstance(0, 0, 100950, -1, false);
        // Registered in the id map so that CreateTrackInstances and evaluation can find it by id.
        InstanceIdMap_Add(x_);
        TrackPathScope scope(placed_);
        inst_->CreateTrackInstances(placed_->m_tracksHead, -3, x_->i_id, -1);
        // The element's scale, angle and position were set by script.
        element_.refreshFlags = SEQ_REFRESH_POSITION | SEQ_REFRESH_ANGLE | SEQ_REFRESH_SCALE;
    }
    void TearDown() override
    {
        // The sequence instance is freed while x_ still exists.
        g_SequenceManager.FreeInstance(inst_);
        delete x_;
        SequencePlaybackTest::TearDown();
        GR_Texture_Shutdown();  // the game's page records
    }
    // Evaluates at a new head under the world matrix.
    void Evaluate(const float* world)
    {
        float w[16];
        std::memcpy(w, world, sizeof(w));
        TrackPathScope scope(placed_);
        // Each call advances one frame, so evaluations run at 1, 2, 3 and so on, with previous
        // head = head - 1 and direction 1.
        head_ += 1;
        EvaluateTrackTree(&element_, placed_, inst_, &inst_->evalRoot, inst_, head_, head_ - 1, 1, w, nullptr,
                          placed_->m_tracksHead, false);
    }
    TrackEvalNode* Node(int type)
    {
        for (TrackEvalNode* n = inst_->evalRoot; n != nullptr; n = n->next)
            if (n->track->m_type == type)
                return n;
        return nullptr;
    }
    CSequence* placed_ = nullptr;
    CSequenceInstance* inst_ = nullptr;
    CInstance* x_ = nullptr;
    CLayerSequenceElement element_;
    float head_ = 0;
};

TEST_F(PlacedTest, ASpritesOriginShiftsTheNodeAndMirroredElementsMirrorInstances)
{
    const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    Evaluate(identity);
    TrackEvalNode* g = Node(SEQTRACK_GRAPHIC);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->xorigin, 16);
    EXPECT_EQ(g->yorigin, 16);
    // T(-16, -16) first, then the scale 2 and x 10.
    EXPECT_EQ(g->matrix[0], 2);
    // x: -16·2 + 10 = -22; y: -16·2 + 0 = -32.
    EXPECT_EQ(g->matrix[12], -22);
    EXPECT_EQ(g->matrix[13], -32);
    Evaluate(identity);
    // The same node is evaluated again and the origin is not accumulated.
    EXPECT_EQ(g->xorigin, 16) << "the origin is added once per evaluation, not again";

    struct Case {
        const char* what;
        float xs, ys;
        float wantXs, wantYs, wantAngle;
    } cases[] = {
        {"x scale -1: the angle (180) is not the node's 0, so x mirrors and turns", -1, 1, -1, 1, -360},
        {"y scale -1: the angle is the node's, so y mirrors", 1, -1, 1, -1, 0},
        {"both: a half turn, no mirror", -1, -1, 1, 1, -180},
    };
    for (const Case& c : cases) {
        // The world's translation (30, 40) places the instance, since "i" has no position track of
        // its own.
        const float world[16] = {c.xs, 0, 0, 0, 0, c.ys, 0, 0, 0, 0, 1, 0, 30, 40, 0, 1};
        Evaluate(world);
        EXPECT_EQ(Node(SEQTRACK_INSTANCE)->instanceId, x_->i_id) << c.what;
        EXPECT_FLOAT_EQ(x_->i_imagescalex, c.wantXs) << c.what;
        EXPECT_FLOAT_EQ(x_->i_imagescaley, c.wantYs) << c.what;
        EXPECT_NEAR(x_->i_imageangle, c.wantAngle, 1e-4) << c.what;
        EXPECT_EQ(x_->i_x, 30) << c.what;
        EXPECT_EQ(x_->i_y, 40) << c.what;
    }
}

// Node matrices of random values and instances placed by random world
// matrices against the numpy reference.
TEST_F(PlacedTest, NodeMatricesAndInstancePlacementsMatchTheReference)
{
    const std::string python = NumpyPython();
    // An empty path means no Python with numpy was found.
    if (python.empty())
        GTEST_SKIP() << "numpy is not installed (scripts/setup installs it)";
    // Fixed seed, so the inputs and the reference run are reproducible.
    std::mt19937 random(67);
    std::uniform_real_distribution<float> any(-50, 50), scale(-3, 3), angle(-400, 400);
    std::ostringstream input;
    // Nine significant digits are enough to round-trip single-precision floats to the model.
    input.precision(9);
    std::vector<std::vector<float>> got;
    for (int k = 0; k < 12; ++k) {
        TrackEvalNode n;
        n.xorigin = any(random), n.yorigin = any(random);
        n.scalex = scale(random), n.scaley = scale(random);
        n.rotation = angle(random);
        n.posx = any(random), n.posy = any(random);
        n.BuildMatrix();
        // One "M" line per node with its seven inputs; got keeps the node's 16 matrix entries in
        // the same order.
        input << "M " << n.xorigin << " " << n.yorigin << " " << n.scalex << " " << n.scaley << " " << n.rotation
              << " " << n.posx << " " << n.posy << "\n";
        got.emplace_back(n.matrix, n.matrix + 16);
    }
    for (int k = 0; k < 12; ++k) {
        // A random affine world matrix; every third mirrored.
        float w[16] = {scale(random), scale(random), 0, 0, scale(random), scale(random), 0, 0,
                       0, 0, 1, 0, any(random), any(random), 0, 1};
        if (k % 3 == 0 && w[0] * w[5] - w[1] * w[4] > 0)
            std::swap(w[0], w[1]);
        Evaluate(w);
        input << "D";
        for (float v : w)
            input << " " << v;
        input << " 0\n";
        // The placement read back from the instance: position, both scales, angle.
        got.push_back({x_->i_x, x_->i_y, x_->i_imagescalex, x_->i_imagescaley, x_->i_imageangle});
    }
    // The model prints whitespace-separated numbers in the order of got: 16 per matrix, 5 per
    // placement.
    const SubprocessResult model = RunSubprocess(python + " " + NODE_MODEL_PATH, input.str());
    ASSERT_TRUE(model.ok) << model.error;
    std::istringstream out(model.output);
    for (size_t k = 0; k < got.size(); ++k) {
        for (size_t i = 0; i < got[k].size(); ++i) {
            double want = 0;
            out >> want;
            // Relative tolerance of 1e-4, with an absolute floor of 1e-4 for values near zero.
            EXPECT_NEAR(got[k][i], want, 1e-4 * std::max(1.0, std::fabs(want))) << "line " << k << " value " << i;
        }
    }
}

} // namespace
