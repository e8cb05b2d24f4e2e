// Timelines: the TMLN reader through the real loader passes, the moment
// queries and edits, the table's add and delete, the world's stepper hook,
// the preparation step and malformed chunks.
#include <cstring>

#include "foundation/Support_Bytes.h"
#include "sequence/SequenceTestSupport.h"
#include "sequence/TimeLine.h"
#include "shell/Kiln.h"
#include "world/Event_Main.h"
#include "world/Object_Class.h"

namespace {

using namespace sequence_test;

// tick calls kiln_test_callback, so Calls() counts its runs; other does not call it. The entries
// make slots 0 to 3: tl0 has moments at 0, 10 and 20 (the last with no event), tl1 has one at 5,
// slot 2 is empty and tl3 has none.
const char* const kTimeLineGame =
    "code tick\n call.i kiln_test_callback 0\n popz.v\n push.d 1\n conv.d.v\n ret.v\nend\n"
    "code other\n push.d 2\n conv.d.v\n ret.v\nend\n"
    "script tick tick\n"
    "timeline tl0\n moment 0 tick\n moment 10 other\n moment 20 -\nend\n"
    "timeline tl1\n moment 5 tick\nend\n"
    "timeline-empty\n"
    "timeline tl3\nend\n";

class TimeLineTest : public SequenceTest {
protected:
    // The prepare hook is global. The value saved when the fixture was built is put back before
    // the base teardown, so a hook one test replaced does not reach the next.
    void TearDown() override
    {
        TimelineEventHooks.prepare = savedPrepare_;
        SequenceTest::TearDown();
    }

    // The file offset of a chunk's payload (0 when absent).
    size_t ChunkPayload(const char* tag) const
    {
        // Chunks follow an 8-byte header, each laid out as tag, size and payload, with the payload
        // 8 bytes after the chunk start.
        for (size_t at = 8; at + 8 <= file_.size();) {
            const uint32_t size = Bytes_LoadU32(file_.data() + at + 4);
            if (memcmp(file_.data() + at, tag, 4) == 0)
                return at + 8;
            at += 8 + size;
        }
        return 0;
    }

    // Read while the fixture is constructed, before any test body replaces the hook.
    decltype(TimelineEventHooks.prepare) savedPrepare_ = TimelineEventHooks.prepare;
};

TEST_F(TimeLineTest, LoadsSlotsNamesAndMomentEvents)
{
    ASSERT_TRUE(Load(kTimeLineGame));
    // Count includes the empty slot 2; CountLive does not.
    EXPECT_EQ(TimeLine_Count(), 4);
    EXPECT_EQ(TimeLine_CountLive(), 3);
    EXPECT_FALSE(TimeLine_Exists(2));
    EXPECT_EQ(GetTimeline(2), nullptr);
    // An empty slot and an index past the end both report the name <undefined>.
    EXPECT_STREQ(TimeLine_GetName(2), "<undefined>");
    EXPECT_STREQ(TimeLine_GetName(0), "tl0");
    EXPECT_STREQ(TimeLine_GetName(3), "tl3");
    EXPECT_STREQ(TimeLine_GetName(4), "<undefined>");
    EXPECT_EQ(TimeLine_Find("tl1"), 1);
    EXPECT_EQ(TimeLine_Find("TL1"), -1) << "names compare case-sensitively";

    const CTimeLine* tl0 = GetTimeline(0);
    ASSERT_NE(tl0, nullptr);
    ASSERT_EQ(tl0->GetMomentCount(), 3);
    EXPECT_EQ(tl0->GetMomentTime(1), 10);
    // Moment events come back untyped and are read as CEvent to check their code.
    const auto* first = reinterpret_cast<const CEvent*>(tl0->GetMomentEvent(0));
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first->m_code, nullptr);
    const auto* bare = reinterpret_cast<const CEvent*>(tl0->GetMomentEvent(2));
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(bare->m_code, nullptr) << "a moment without an event record has an event without code";
    EXPECT_EQ(GetTimeline(3)->GetMomentCount(), 0);
    // A timeline with no moments answers 0 for any moment index, even -1.
    EXPECT_EQ(GetTimeline(3)->GetMomentTime(-1), 0);
}

TEST_F(TimeLineTest, TheWorldRunsMomentsThroughTheTable)
{
    ASSERT_TRUE(Load(kTimeLineGame));
    ASSERT_TRUE(Script_Prepare());
    // After the two objects come the timeline index and the moment index, so moment 0 of tl0 runs
    // tick.
    PerformTimelineMoment(g_pGlobalObject, g_pGlobalObject, 0, 0);
    EXPECT_EQ(Calls(), 1);
    PerformTimelineMoment(g_pGlobalObject, g_pGlobalObject, 0, 2);  // no action
    PerformTimelineMoment(g_pGlobalObject, g_pGlobalObject, 2, 0);  // empty slot
    // tl1's only moment runs tick again, which is the second call.
    PerformTimelineMoment(g_pGlobalObject, g_pGlobalObject, 1, 0);
    EXPECT_EQ(Calls(), 2);
}

TEST_F(TimeLineTest, MomentSearchesAndEdits)
{
    CTimeLine tl;
    // Added out of order at 20, 0 and 10, the moments are kept sorted, so index 1 holds time 10
    // with script 2. The later add at 10 with script 9 leaves them as they are.
    tl.AddMomentScript(20, 3);
    tl.AddMomentScript(0, 1);
    tl.AddMomentScript(10, 2);
    tl.AddMomentScript(10, 9);  // a moment exists there: nothing changes
    ASSERT_EQ(tl.GetMomentCount(), 3);
    EXPECT_EQ(tl.GetMomentEvent(1), TimelineMomentScriptTag(2));

    struct Row {
        double t;
        int after, before;
    } rows[] = {{-1, 0, -1}, {0, 0, 0}, {10, 1, 1}, {10.5, 2, 1}, {20, 2, 2}, {25, 3, 2}};
    for (const Row& row : rows) {
        EXPECT_EQ(tl.FindMomentAtOrAfter(row.t), row.after) << row.t;
        EXPECT_EQ(tl.FindMomentAtOrBefore(row.t), row.before) << row.t;
    }
    // FindMoment needs an exact time and gives -1 otherwise.
    EXPECT_EQ(tl.FindMoment(20), 2);
    EXPECT_EQ(tl.FindMoment(15), -1);
    // With no moments, the forward search gives 0 and the backward search -1.
    EXPECT_EQ(CTimeLine().FindMomentAtOrAfter(3), 0);
    EXPECT_EQ(CTimeLine().FindMomentAtOrBefore(3), -1);

    // Setting a script at an existing time replaces it in place.
    tl.SetMomentScript(10, 7);
    EXPECT_EQ(tl.GetMomentEvent(1), TimelineMomentScriptTag(7));

    // Deleting a moment removes it with its action; the count follows.
    tl.AddMomentScript(30, 4);
    // No moment sits at 15, so the count stays at 4.
    tl.DeleteMoment(15);
    EXPECT_EQ(tl.GetMomentCount(), 4);
    // Removing time 10 shifts 20 and 30 down one index, each with its script.
    tl.DeleteMoment(10);
    ASSERT_EQ(tl.GetMomentCount(), 3);
    EXPECT_EQ(tl.GetMomentTime(0), 0);
    EXPECT_EQ(tl.GetMomentTime(1), 20);
    EXPECT_EQ(tl.GetMomentTime(2), 30);
    EXPECT_EQ(tl.GetMomentEvent(1), TimelineMomentScriptTag(3));
    EXPECT_EQ(tl.GetMomentEvent(2), TimelineMomentScriptTag(4));
}

TEST_F(TimeLineTest, AddAppendsAndDeleteLeavesTheSlotEmpty)
{
    ASSERT_TRUE(Load(kTimeLineGame));
    // Add appends at the current count: four slots give index 4, then 5.
    EXPECT_EQ(TimeLine_Add(), 4);
    EXPECT_EQ(TimeLine_Add(), 5) << "a game with 5 slots adds at 5";
    EXPECT_STREQ(TimeLine_GetName(5), "__newtimeline5");
    // Delete refuses an empty slot and any index out of range.
    EXPECT_FALSE(TimeLine_Delete(2)) << "an empty slot";
    EXPECT_FALSE(TimeLine_Delete(-1));
    EXPECT_FALSE(TimeLine_Delete(6));
    // Deleting empties the slot without shifting. Count stays at 6 below, and the next Add appends
    // at 6 without reusing 3 or 4.
    EXPECT_TRUE(TimeLine_Delete(3));
    EXPECT_FALSE(TimeLine_Exists(3));
    EXPECT_STREQ(TimeLine_GetName(4), "__newtimeline4") << "later timelines keep their index";
    EXPECT_EQ(TimeLine_Find("__newtimeline5"), 5);
    EXPECT_TRUE(TimeLine_Delete(4));
    EXPECT_EQ(TimeLine_Count(), 6);
    EXPECT_EQ(TimeLine_Add(), 6);
    EXPECT_STREQ(TimeLine_GetName(6), "__newtimeline6");
    EXPECT_TRUE(TimeLine_Delete(0)) << "a loaded timeline goes with its events";
    // Live slots after the adds are 0, 1, 3, 4 and 5. Deleting 3 and 4 leaves three, Add makes
    // four, and deleting 0 leaves three.
    EXPECT_EQ(TimeLine_CountLive(), 3);
}

TEST_F(TimeLineTest, FailedPreparationStopsStartUp)
{
    ASSERT_TRUE(Load(kTimeLineGame));
    // With the fixture's original hook, preparation passes.
    EXPECT_TRUE(TimeLine_Prepare());
    int prepared = 0;
    static int* counter = nullptr;
    counter = &prepared;
    // The lambda captures nothing and reaches the counter through the static pointer. The first
    // call makes it 1 and returns true; the second makes it 2 and returns false.
    TimelineEventHooks.prepare = [](void*) {
        ++*counter;
        return *counter < 2;
    };
    const uint8_t headless = Headless;
    // Headless is set for the start-up and restored afterwards.
    Headless = 1;
    // PrepareGame writes its message to standard output, which is caught here to be searched.
    CaptureStdout capture;
    const bool ok = PrepareGame();
    const std::string out = capture.Finish();
    Headless = headless;
    EXPECT_FALSE(ok);
    EXPECT_EQ(prepared, 2) << "preparation stops at the first failure";
    EXPECT_NE(out.find("Failed to compile the actions in the time lines.\n"), std::string::npos) << out;
}

TEST_F(TimeLineTest, MalformedChunksEndTheLoad)
{
    struct Row {
        const char* what;
        size_t at;       // from the TMLN payload; the first entry lies at 4 + 4 * 4
        uint32_t value;  // written there
        const char* message;
    } rows[] = {
        {"count", 0, 1000, "cannot hold the offsets of 1000 timelines"},
        {"entry offset", 4, 0xFFFFFF00u, "timeline 0 (file offset"},
        {"moment count", 20, 0x10000000u, "runs past the end of the file"},
        {"name", 16, 0xFFFFFFF0u, "the name of timeline 0"},
        {"order", 16 + 16, 0, "not in ascending order"},
        {"event record", 16 + 12, 0xFFFFFFF0u, "the event of moment 0 of timeline 0"},
    };
    for (const Row& row : rows) {
        ASSERT_TRUE(Load(kTimeLineGame));
        const size_t payload = ChunkPayload("TMLN");
        ASSERT_NE(payload, 0u);
        // Positions from 16 are relative to the first entry (name, moment
        // count, then time and event record per moment).
        size_t at = payload + row.at;
        if (row.at >= 16) {
            // Entry offsets count from the start of the file, not from the payload, so the
            // position is the entry plus the part past 16.
            const uint32_t entry = Bytes_LoadU32(file_.data() + payload + 4);
            at = entry + (row.at - 16);
        }
        std::vector<uint8_t> bad = file_;
        bad[at] = uint8_t(row.value);
        bad[at + 1] = uint8_t(row.value >> 8);
        bad[at + 2] = uint8_t(row.value >> 16);
        bad[at + 3] = uint8_t(row.value >> 24);
        bad.shrink_to_fit();  // a read past the file is a read past the buffer
        // The good load is unloaded before the patched bytes are loaded.
        UnloadForNextLoad();
        std::string log;
        ExitStatus() = -1;
        const bool ok = LoadPasses(bad, "kiln_test_callback", Callback, &log);
        // -1 was set above so a real exit can be told apart. The load must either report failure
        // or exit with status 1.
        EXPECT_TRUE(!ok || ExitStatus() == 1) << row.what;
        EXPECT_NE(log.find(row.message), std::string::npos) << row.what << ": " << log;
        // A failed load leaves no timeline slots at all.
        EXPECT_EQ(TimeLine_Count(), 0) << row.what;
        // The game goes before its bytes do: the tables point into them.
        UnloadForNextLoad();
    }
}

} // namespace
