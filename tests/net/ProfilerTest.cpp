// The profiler in-process on a clock the test turns: the call tree, the
// subtraction of its own bookkeeping, the report to the debugger and the
// dump's merged lines.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "containers/Buffer_Main.h"
#include "foundation/Support_Timing.h"
#include "net/Profiler.h"
#include "vm/VM_Exec.h"

namespace {

// Each read of the clock advances it by the step (the bookkeeping's cost),
// and Work adds time spent by the measured code.
int64_t g_now = 0;
int64_t g_step = 0;
int64_t Clock()
{
    g_now += g_step;
    return g_now;
}
void Work(int64_t us)
{
    g_now += us;
}

class ProfilerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_now = 1000;
        g_step = 0;
        g_ProfilerClock = Clock;
        Profiler_Init(nullptr, 0, true, "game.unx", 6);
        Profiler_SetEnabled(true);
    }
    void TearDown() override
    {
        Profiler_Free();
        g_ProfilerClock = Timing_Time;
    }

    // A node's index by its parent and key (category << 28 | id).
    int32_t Child(int32_t parent, uint32_t key) const
    {
        for (int32_t at = g_Profiler.nodes[size_t(parent)].firstChild; at >= 0;
             at = g_Profiler.nodes[size_t(at)].nextSibling)
            if (g_Profiler.nodes[size_t(at)].key == key)
                return at;
        return -1;
    }

    static void Call(int32_t category, int32_t id, int64_t us)
    {
        Profiler_Begin(category, id);
        Work(us);
        Profiler_End();
    }

    // The report's words.
    static std::vector<uint32_t> Report()
    {
        IBuffer reply(64, 1, 1);
        Profiler_WriteToDebugger(&reply);
        std::vector<uint32_t> words(size_t(reply.m_position) / 4);
        memcpy(words.data(), reply.m_pData, words.size() * 4);
        return words;
    }
};

TEST_F(ProfilerTest, CallsFromOneCallerShareANodeAndTwoCallersMakeTwo)
{
    Profiler_FrameBegin();
    ASSERT_EQ(ProfilerEnabled, 1);
    Profiler_Begin(1, 7);   // caller a
    Call(0, 3, 10);
    Call(0, 3, 20);
    Profiler_End();
    Profiler_Begin(1, 8);   // caller b
    Call(0, 3, 5);
    Profiler_End();
    Profiler_FrameEnd();

    const int32_t a = Child(0, 1u << 28 | 7), b = Child(0, 1u << 28 | 8);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    const int32_t inA = Child(a, 3), inB = Child(b, 3);
    ASSERT_GE(inA, 0);
    ASSERT_GE(inB, 0);
    EXPECT_NE(inA, inB);
    EXPECT_EQ(g_Profiler.nodes[size_t(inA)].calls, 2);
    EXPECT_EQ(g_Profiler.nodes[size_t(inA)].total, 30);
    EXPECT_EQ(g_Profiler.nodes[size_t(inB)].calls, 1);
    EXPECT_EQ(g_Profiler.nodes[size_t(a)].total, 30);
    // The dump merges the two nodes of built-in 3 into one line of 3 calls.
    const std::string dump = Profiler_DumpText();
    size_t lines = 0;
    for (size_t at = dump.find("\n<?>"); at != std::string::npos; at = dump.find("\n<?>", at + 1))
        ++lines;
    EXPECT_EQ(lines, 3u) << dump;   // built-in 3 once, the two unknown code entries
    EXPECT_NE(dump.find("0.035        0.012        3.000\n"), std::string::npos) << dump;
}

// A caller of many callees, each called again after all the others: every
// callee keeps its one node (the remembered nodes of calls made again never
// mix two keys), and after a report has emptied the tree the same calls make
// fresh nodes.
TEST_F(ProfilerTest, ManyCalleesOfOneCallerKeepTheirNodesAcrossAReport)
{
    constexpr int32_t kCallees = 300;
    Profiler_FrameBegin();
    Profiler_Begin(1, 7);
    for (int round = 0; round < 2; ++round)
        for (int32_t id = 0; id < kCallees; ++id)
            Call(0, id, 1 + id % 3);
    Profiler_End();
    Profiler_FrameEnd();
    ASSERT_EQ(g_Profiler.nodes.size(), size_t(kCallees + 2));
    const int32_t caller = Child(0, 1u << 28 | 7);
    ASSERT_GE(caller, 0);
    for (int32_t id = 0; id < kCallees; ++id) {
        const int32_t node = Child(caller, uint32_t(id));
        ASSERT_GE(node, 0) << id;
        EXPECT_EQ(g_Profiler.nodes[size_t(node)].calls, 2) << id;
        EXPECT_EQ(g_Profiler.nodes[size_t(node)].total, 2 * (1 + id % 3)) << id;
    }

    Report();
    Profiler_FrameBegin();
    Profiler_Begin(1, 7);
    Call(0, kCallees - 1, 4);
    Profiler_End();
    Profiler_FrameEnd();
    ASSERT_EQ(g_Profiler.nodes.size(), 3u);
    ASSERT_EQ(Child(0, 1u << 28 | 7), 1);
    ASSERT_EQ(Child(1, uint32_t(kCallees - 1)), 2);
    EXPECT_EQ(g_Profiler.nodes[2].calls, 1);
    EXPECT_EQ(g_Profiler.nodes[2].total, 4);
}

TEST_F(ProfilerTest, TheBookkeepingTimeIsSubtracted)
{
    g_step = 3;   // every clock read costs 3 µs
    Profiler_FrameBegin();
    Profiler_Begin(1, 1);
    Call(0, 2, 100);
    Work(50);
    Profiler_End();
    Profiler_FrameEnd();
    const int32_t outer = Child(0, 1u << 28 | 1);
    const int32_t inner = Child(outer, 2);
    // What a Begin spends (its two clock reads) is measured and left out of
    // every time of the frame; an End's one read falls inside its own
    // measurement. Without the subtraction the outer call would take 162.
    EXPECT_EQ(g_Profiler.nodes[size_t(inner)].total, 100 + 3);
    EXPECT_EQ(g_Profiler.nodes[size_t(outer)].total, 150 + 3 + 3 + 3);
    EXPECT_GT(g_Profiler.overhead, 0);
}

TEST_F(ProfilerTest, AReportBeforeAnyFrameIsZeroAndKeepsTheCounters)
{
    EXPECT_EQ(Report(), std::vector<uint32_t>{0});
    Profiler_FrameBegin();
    Call(6, PROF_DO_A_STEP, 40);
    // Inside a frame: 0 again, nothing emptied.
    EXPECT_EQ(Report(), std::vector<uint32_t>{0});
    Profiler_FrameEnd();
    const std::vector<uint32_t> words = Report();
    ASSERT_GE(words.size(), 6u);
    EXPECT_EQ(words[0], 1u);    // one frame
    EXPECT_EQ(words[4], 2u);    // root and the section
    EXPECT_EQ(words[5 + 5], 600021u);   // 21 + 6 × 100000
    EXPECT_EQ(words[5 + 6], 1u);        // calls
    EXPECT_EQ(words[5 + 7], 40u);       // µs
    EXPECT_EQ(words.back(), 0u);        // no frame samples in the layer model
    // The report emptied the tree and the counters.
    EXPECT_EQ(g_Profiler.nodes.size(), 1u);
    EXPECT_EQ(Report(), std::vector<uint32_t>{0});
}

TEST_F(ProfilerTest, PausedAndUnsampledFramesAreNotCounted)
{
    Profiler_SetPaused(true);
    Profiler_FrameBegin();
    EXPECT_EQ(ProfilerEnabled, 0);
    Profiler_FrameEnd();
    Profiler_SetPaused(false);
    Profiler_SetEnabled(false);
    Profiler_FrameBegin();
    EXPECT_EQ(ProfilerEnabled, 0);
    Profiler_FrameEnd();
    EXPECT_EQ(g_Profiler.frameCount, 0);
    Profiler_SetEnabled(true);
    Profiler_FrameBegin();
    Profiler_FrameEnd();
    EXPECT_EQ(g_Profiler.frameCount, 1);
    // An average over no frames is 0, not 0 / 0.
    Profiler_Init(nullptr, 0, true, "game.unx", 6);
    const std::string dump = Profiler_DumpText();
    EXPECT_NE(dump.find("Average frame time(ms):        0.00\n"), std::string::npos) << dump;
}

TEST_F(ProfilerTest, TheOlderFormatKeepsFrameSamples)
{
    Profiler_Init(nullptr, 0, false, "game.unx", 6);
    Profiler_SetEnabled(true);
    Profiler_FrameBegin();
    Call(6, PROF_HANDLE_STEP, 9);
    Profiler_FrameEnd();
    const std::vector<uint32_t> words = Report();
    // ... n nodes × 5 words, then 1 and the sample record: frame time, step
    // time, 2 nodes, then per node {id, this frame, links}.
    const size_t at = 5 + 2 * 5;
    ASSERT_EQ(words.size(), at + 1 + 3 + 2 * 3);
    EXPECT_EQ(words[at], 1u);
    EXPECT_EQ(words[at + 1], 9u);
    EXPECT_EQ(words[at + 3], 2u);
    EXPECT_EQ(words[at + 4 + 3], 600004u);
    EXPECT_EQ(words[at + 4 + 4], 9u);
    EXPECT_EQ(words[at + 4 + 2], (uint32_t(-1) << 16) | 1u);   // the root: no sibling, child 1
}

// On the real clock (the cycle counter where there is one, converted when
// times leave the profiler), a measured 20 ms sleep reports as 20 ms of the
// system clock, frame after frame, and the frame's time holds the call's:
// the scale neither drifts nor needs time to settle before the first frame.
TEST(ProfilerClockTest, ReportedTimesFollowTheSystemClock)
{
    Profiler_Init(nullptr, 0, true, "game.unx", 6);
    Profiler_SetEnabled(true);
    for (int frame = 0; frame < 3; ++frame) {
        const int64_t frameBefore = Timing_Time();
        Profiler_FrameBegin();
        const int64_t before = Timing_Time();
        Profiler_Begin(6, PROF_HANDLE_STEP);
        Timing_Sleep(20000, true);
        Profiler_End();
        const int64_t spent = Timing_Time() - before;
        Profiler_FrameEnd();
        const int64_t frameSpent = Timing_Time() - frameBefore;
        IBuffer reply(64, 1, 1);
        Profiler_WriteToDebugger(&reply);
        std::vector<uint32_t> words(size_t(reply.m_position) / 4);
        memcpy(words.data(), reply.m_pData, words.size() * 4);
        ASSERT_GE(words.size(), 5u + 2 * 5) << frame;
        ASSERT_EQ(words[5 + 5 + 1], 1u) << "one call of the section";
        // The call's time is within the wall time around it and near 20 ms.
        const int64_t thisCall = words[5 + 5 + 2];
        EXPECT_GE(thisCall, 19000) << frame;
        EXPECT_LE(thisCall, spent + 50) << frame;
        float frameMs = 0;
        memcpy(&frameMs, &words[1], 4);
        EXPECT_GE(frameMs * 1000.0f, float(thisCall) - 2.0f) << frame;
        EXPECT_LE(frameMs * 1000.0f, float(frameSpent) + 50.0f) << frame;
    }
    Profiler_Free();
}

} // namespace
