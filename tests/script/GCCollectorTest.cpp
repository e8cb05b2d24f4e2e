// The collector's generations, incremental marking, requests and statistics.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "GCTestSupport.h"
#include "support/CaptureStdout.h"

namespace script_test {
namespace {

using GCCollectorTest = GCTest;

VXObjectBase* NewRootedInGeneration(int32_t generation)
{
    GC_SetNewObjectGeneration(generation);
    VXObjectBase* object = AllocObject(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    GC_SetNewObjectGeneration(0);
    GC_AddRoot(object);
    return object;
}

TEST_F(GCCollectorTest, CollectionsPromoteOnlyBelowTheCollectedGenerationMinusOne)
{
    struct Row {
        int32_t collected;
        int32_t after[5];  // generations of objects made in 0..4
    };
    const Row rows[] = {
        {0, {0, 1, 2, 3, 4}},
        {1, {0, 1, 2, 3, 4}},
        {2, {1, 1, 2, 3, 4}},
        {3, {1, 2, 2, 3, 4}},
        {4, {1, 2, 3, 3, 4}},
    };
    for (const Row& row : rows) {
        VXObjectBase* objects[5];
        for (int32_t k = 0; k < 5; ++k)
            objects[k] = NewRootedInGeneration(k);
        Collect(row.collected);
        for (int32_t k = 0; k < 5; ++k)
            EXPECT_EQ(objects[k]->m_generation, row.after[k]) << "collection of " << row.collected << ", made in " << k;
        for (VXObjectBase* o : objects)
            GC_RemoveRoot(o);
    }
}

TEST_F(GCCollectorTest, PromotionCompactsTheSurvivorsIntoTheLowestSlots)
{
    std::vector<VXObjectBase*> kept;
    for (int i = 0; i < 300; ++i) {
        VXObjectBase* o = NewStruct();
        if (i % 10 == 0) {
            GC_AddRoot(o);
            kept.push_back(o);
        }
    }
    Collect(2);
    const int32_t live = g_ObjectSlots.m_liveCount;
    for (VXObjectBase* o : kept) {
        EXPECT_LT(o->m_collectorSlot, live);
        EXPECT_EQ(g_ObjectSlots.m_slots[o->m_collectorSlot], o);
        EXPECT_EQ(o->m_generation, 1);
    }
    // The range of generation 1 covers exactly its objects' slots.
    int32_t lowest = INT_MAX;
    int32_t highest = -1;
    for (VXObjectBase* o : kept) {
        lowest = std::min(lowest, o->m_collectorSlot);
        highest = std::max(highest, o->m_collectorSlot);
    }
    EXPECT_EQ(g_GCGenerations[1].m_lowestSlot, lowest);
    EXPECT_EQ(g_GCGenerations[1].m_highestSlot, highest);
    // The objects made next take the slots the packing emptied, from the
    // lowest up, and every one of them is its own object's.
    int32_t packedEnd = g_ObjectSlots.m_capacity;
    while (packedEnd > 0 && g_ObjectSlots.m_slots[packedEnd - 1] == nullptr)
        --packedEnd;
    ASSERT_EQ(packedEnd, live) << "every live object is packed at the bottom";
    std::vector<VXObjectBase*> made;
    for (int i = 0; i < 50; ++i) {
        made.push_back(NewStruct());
        EXPECT_EQ(made.back()->m_collectorSlot, packedEnd + i) << i;
        EXPECT_EQ(g_ObjectSlots.m_slots[made.back()->m_collectorSlot], made.back());
    }
    EXPECT_EQ(g_ObjectSlots.m_liveCount, live + 50);
}

// Marking suspended between frames: the write barrier keeps the collection
// right, and an object made meanwhile is kept.
TEST_F(GCCollectorTest, SuspendedMarkPhaseKeepsWhatIsStoredMeanwhile)
{
    GC_SetTargetFrameTime(-5);
    EXPECT_EQ(GC_GetTargetFrameTime(), 0);

    // global -> holder -> a long chain whose tail holds moved.
    VXObjectBase* holder = NewStruct();
    Link(global, "holder", holder);
    std::vector<VXObjectBase*> chain;
    chain.push_back(NewStruct());
    Link(holder, "chain", chain[0]);
    for (int i = 1; i < 20000; ++i) {
        chain.push_back(NewStruct());
        Link(chain[i - 1], "next", chain[i]);
    }
    VXObjectBase* moved = NewStruct();
    Link(chain.back(), "moved", moved);
    VXObjectBase* attached = NewStruct();  // unreachable until attached below
    VXObjectBase* garbage = NewStruct();

    GC_Collect(-1);
    ASSERT_TRUE(GC_IsMarking()) << "the first step should stop on its time budget";
    // It stopped at a clock check, which comes every 32 gray entries (here
    // one newly marked object each).
    EXPECT_EQ(g_GCMarkedCount % 32, 0);
    while (GC_IsMarking() && holder->m_markStamp != g_GCMarkStamp)
        GC_Collect(-1);
    ASSERT_TRUE(GC_IsMarking());
    ASSERT_LT(moved->m_markStamp, g_GCMarkStamp) << "moved must still be unmarked";

    VXObjectBase* made = NewStruct();

    Link(holder, "attached", attached);  // into an already-marked owner
    Link(holder, "moved", moved);        // taken from an unmarked one...
    Unlink(chain.back(), "moved");       // ...which no longer holds it
    Link(holder, "made", made);

    int steps = 1;
    while (GC_IsMarking()) {
        GC_Collect(-1);
        ++steps;
    }
    EXPECT_GT(steps, 2);
    Sync();
    EXPECT_TRUE(IsLive(attached));
    EXPECT_TRUE(IsLive(moved));
    EXPECT_TRUE(IsLive(made));
    EXPECT_FALSE(IsLive(garbage));
}

// An object made while marking is suspended may take a freed slot inside the
// sweep window: the running collection keeps it, and what is stored into it
// (an object it has not marked) too.
TEST_F(GCCollectorTest, ObjectMadeInsideTheSweepWindowKeepsItselfAndWhatItHolds)
{
    GC_SetTargetFrameTime(0);
    VXObjectBase* holder = NewStruct();
    Link(global, "holder", holder);
    VXObjectBase* previous = holder;
    for (int i = 0; i < 20000; ++i) {
        VXObjectBase* o = NewStruct();
        Link(previous, "next", o);
        previous = o;
    }
    VXObjectBase* victim = NewStruct();  // unreachable; its slot is freed below
    VXObjectBase* white = NewStruct();   // unreachable until the new object holds it
    VXObjectBase* garbage = NewStruct();

    GC_Collect(-1);
    ASSERT_TRUE(GC_IsMarking()) << "the first step should stop on its time budget";
    int32_t windowStart = 0;
    int32_t windowEnd = 0;
    GC_GetSweepWindow(&windowStart, &windowEnd);
    const int32_t freedSlot = victim->m_collectorSlot;
    ASSERT_TRUE(freedSlot >= windowStart && freedSlot < windowEnd);
    GC_FreeObject(victim, false);
    VXObjectBase* made = NewStruct();
    ASSERT_EQ(made->m_collectorSlot, freedSlot) << "the freed slot inside the window is reused";
    Link(made, "held", white);

    while (GC_IsMarking())
        GC_Collect(-1);
    Sync();
    EXPECT_TRUE(IsLive(made)) << "made during the collection, never swept by it";
    EXPECT_TRUE(IsLive(white)) << "stored into an object the sweep keeps";
    EXPECT_FALSE(IsLive(garbage));

    // Now reachable, the pair survives a complete collection; unlinked, both go.
    Link(holder, "made", made);
    GC_CollectAll();
    EXPECT_TRUE(IsLive(made));
    EXPECT_TRUE(IsLive(white));
    Unlink(holder, "made");
    GC_CollectAll();
    EXPECT_FALSE(IsLive(made));
    EXPECT_FALSE(IsLive(white));
}

// The interpreter frees some objects at once (after leaving the remembered
// sets); one that a suspended mark phase has greyed must not be marked later.
TEST_F(GCCollectorTest, ObjectFreedWhileGrayIsDroppedFromTheGrayList)
{
    GC_SetTargetFrameTime(0);
    VXObjectBase* holder = NewStruct();
    Link(global, "holder", holder);
    VXObjectBase* previous = holder;
    for (int i = 0; i < 20000; ++i) {
        VXObjectBase* o = NewStruct();
        Link(previous, "next", o);
        previous = o;
    }
    VXObjectBase* method = MakeMethod([](VXObjectBase*, RValue*, int, RValue*) { return JS_DONE; });
    GC_Collect(-1);
    ASSERT_TRUE(GC_IsMarking());
    ASSERT_EQ(holder->m_markStamp, g_GCMarkStamp);
    Link(holder, "method", method);  // greyed by the barrier
    ASSERT_NE(method->m_flags & OBJFLAG_GRAY, 0u);
    Unlink(holder, "method");
    RememberedSet_RemoveEverywhere(method);
    GC_FreeObject(method, false);  // deleted at once
    while (GC_IsMarking())
        GC_Collect(-1);
    EXPECT_TRUE(IsLive(previous));
}

TEST_F(GCCollectorTest, CollectRequestAbandonsTheMarkPhaseAndCompletesGenerationThree)
{
    GC_SetTargetFrameTime(0);
    VXObjectBase* head = NewStruct();
    Link(global, "head", head);
    VXObjectBase* previous = head;
    for (int i = 0; i < 20000; ++i) {
        VXObjectBase* o = NewStruct();
        Link(previous, "next", o);
        previous = o;
    }
    VXObjectBase* garbage = NewStruct();
    GC_Collect(-1);
    ASSERT_TRUE(GC_IsMarking());
    ASSERT_EQ(GC_CollectedGeneration(), 0);

    GC_RequestCollect();
    EXPECT_EQ(GC_NextGeneration(), 3);
    GC_Collect(-1);
    EXPECT_FALSE(GC_IsMarking());
    GCStats stats;
    GC_GetStats(&stats);
    EXPECT_EQ(stats.generationCollected, 3);
    EXPECT_EQ(stats.frame, 1);
    EXPECT_FALSE(IsLive(garbage));
    EXPECT_TRUE(IsLive(previous));
}

TEST_F(GCCollectorTest, WithAutomaticCollectionOffOnlyARequestCollects)
{
    GC_SetEnabled(false);
    EXPECT_FALSE(GC_IsEnabled());
    VXObjectBase* garbage = NewStruct();
    for (int i = 0; i < 3; ++i)
        GC_Collect(-1);
    EXPECT_TRUE(IsLive(garbage));
    GCStats stats;
    GC_GetStats(&stats);
    EXPECT_EQ(stats.frame, 0);

    GC_RequestCollect();
    GC_Collect(-1);
    EXPECT_FALSE(IsLive(garbage));
    GC_GetStats(&stats);
    EXPECT_EQ(stats.frame, 1);
    EXPECT_EQ(stats.generationCollected, 3);
}

TEST_F(GCCollectorTest, StatisticsDescribeTheLastCompletedCollection)
{
    for (int i = 0; i < 10; ++i)
        Link(global, ("kept" + std::to_string(i)).c_str(), NewStruct());
    for (int i = 0; i < 25; ++i)
        NewStruct();
    Collect(0);
    GCStats stats;
    GC_GetStats(&stats);
    EXPECT_EQ(stats.objectsCollected, 25);
    // The ten kept structs, through the remembered set of generation 0.
    EXPECT_EQ(stats.objectsTouched, 10);
    EXPECT_GE(stats.traversalTime, 0);
    EXPECT_EQ(stats.frame, 1);
    EXPECT_EQ(stats.generationCollected, 0);
    EXPECT_EQ(stats.numGenerations, 5);
    EXPECT_EQ(stats.objectsInGeneration[0], 10);
    EXPECT_EQ(stats.objectsInGeneration[4], 2);  // the global object and the root container

    // Without a collection completing in the last call, the per-collection
    // counts read 0.
    GC_SetEnabled(false);
    GC_Collect(-1);
    GC_GetStats(&stats);
    EXPECT_EQ(stats.objectsTouched, 0);
    EXPECT_EQ(stats.objectsCollected, 0);
    EXPECT_EQ(stats.frame, 1);
}

TEST_F(GCCollectorTest, AutomaticCollectionClimbsWhileEscalationHolds)
{
    auto keep = [&](int n) {
        for (int i = 0; i < n; ++i)
            GC_AddRoot(NewStruct());
    };
    struct Step {
        int added;          // survivors added before the step
        int32_t collected;  // generation the step collects
        int32_t next;       // generation chosen for the next one
    };
    // Every step marks more than 200 objects or none, so no choice below
    // depends on how long a collection took.
    const Step steps[] = {
        {0, 0, 0},     // nothing young: no baseline yet
        {300, 0, 0},   // this collection becomes the baseline
        {700, 0, 1},   // survivors grew from 300 to 1000: more than twice
        {0, 1, 2},     // nothing freed against the initial freed ratio
        {0, 2, 3},
        {0, 3, 0},     // generation 3 escalates only on survivor growth
    };
    GC_SetTargetFrameTime(10000000);  // every step completes its collection
    for (const Step& step : steps) {
        keep(step.added);
        GC_Collect(-1);
        ASSERT_FALSE(GC_IsMarking());
        GCStats stats;
        GC_GetStats(&stats);
        EXPECT_EQ(stats.generationCollected, step.collected);
        EXPECT_EQ(GC_NextGeneration(), step.next) << "after collecting " << step.collected;
    }
}

// A first collection that marks nothing must not stop automatic collection
// from ever escalating: generation 0's remembered set would then keep every
// struct ever stored into the global object.
TEST_F(GCCollectorTest, StructsStoredIntoTheGlobalObjectFrameAfterFrameDoNotPileUp)
{
    GC_SetTargetFrameTime(10000000);
    int32_t peakLive = 0;
    for (int frame = 0; frame < 3000; ++frame) {
        if (frame > 0) {
            VXObjectBase* o = NewStruct();
            for (int i = 0; i < 5; ++i)
                Link(o, ("m" + std::to_string(i)).c_str(), NewStruct());
            Link(global, "current", o);
        }
        GC_Collect(-1);
        peakLive = std::max(peakLive, g_ObjectSlots.m_liveCount);
    }
    EXPECT_LT(peakLive, 2000);
    Collect(4);
    EXPECT_EQ(g_ObjectSlots.m_liveCount, 2 + 6);
}

TEST_F(GCCollectorTest, EngineOwnedInstancesAreRootsWhileTheHookNamesThem)
{
    static VXObjectBase* s_extra = nullptr;
    s_extra = NewStruct();
    VXObjectBase* child = NewStruct();
    Link(s_extra, "child", child);
    g_GCHooks.extraRoots = [](VXObjectBase** out, int max) {
        if (max < 1 || s_extra == nullptr)
            return 0;
        out[0] = s_extra;
        return 1;
    };
    Collect(0);
    EXPECT_TRUE(IsLive(s_extra));
    EXPECT_TRUE(IsLive(child));
    VXObjectBase* was = s_extra;
    s_extra = nullptr;
    Collect(0);
    EXPECT_FALSE(IsLive(was));
    EXPECT_FALSE(IsLive(child));
}

TEST_F(GCCollectorTest, ObjectInTheWrongSlotIsReportedAndStillFreed)
{
    VXObjectBase* garbage = NewStruct();
    VXObjectBase* neighbour = NewStruct();
    Link(global, "neighbour", neighbour);
    const int32_t actual = garbage->m_collectorSlot;
    garbage->m_collectorSlot = neighbour->m_collectorSlot;
    CaptureStdout capture;
    Collect(0);
    const std::string text = capture.Finish();
    EXPECT_NE(text.find("Entry in wrong slot - entry = " + std::to_string(neighbour->m_collectorSlot) +
                        ", actual = " + std::to_string(actual)),
              std::string::npos)
        << text;
    EXPECT_FALSE(IsLive(garbage));
    // The neighbour's own slot was not given away.
    EXPECT_TRUE(IsLive(neighbour));
    EXPECT_EQ(g_ObjectSlots.m_slots[neighbour->m_collectorSlot], neighbour);
}

TEST_F(GCCollectorTest, RootSetShrinksWhenMostlyEmptyButNeverBelowEight)
{
    std::vector<VXObjectBase*> roots;
    for (int i = 0; i < 40; ++i) {
        roots.push_back(NewStruct());
        GC_AddRoot(roots.back());
    }
    CObjectPointerSet* set = g_pRootContainer->m_pObjects;
    EXPECT_EQ(set->Capacity(), 128);
    // Each removal that leaves count x 4 < capacity shrinks the set to the
    // power of two at or above int(count x 1.67): 31 left -> 64, 15 -> 32.
    for (int i = 0; i < 31; ++i)
        GC_RemoveRoot(roots[i]);
    EXPECT_EQ(g_pRootContainer->m_pObjects->Capacity(), 32);
    for (int i = 31; i < 40; ++i)
        GC_RemoveRoot(roots[i]);
    EXPECT_EQ(g_pRootContainer->m_pObjects->Capacity(), 8);
    EXPECT_EQ(g_pRootContainer->m_pObjects->Count(), 0);

    VXObjectBase* rooted = NewStruct();
    GC_AddRoot(rooted);
    VXObjectBase* released = NewStruct();
    GC_AddRoot(released);
    GC_RemoveRoot(released);
    // Registering stored it into the container: generation 0's remembered
    // set keeps it through young collections; generation 1 drops it.
    Collect(1);
    EXPECT_TRUE(IsLive(rooted));
    EXPECT_FALSE(IsLive(released));
}

TEST_F(GCCollectorTest, LocalsKeepTheEnclosingScopeTheyLinkTo)
{
    VXObjectBase* scope = CreateLocalsStruct(0);
    VXObjectBase* captured = NewStruct();
    Link(scope, "captured", captured);
    VXObjectBase* locals = CreateLocalsStruct(0);
    locals->m_pPrevPoolOrScope = scope;
    GC_AddRoot(locals);
    Collect(0);
    EXPECT_TRUE(IsLive(scope));
    EXPECT_TRUE(IsLive(captured));
    GC_RemoveRoot(locals);
    Collect(1);
    EXPECT_FALSE(IsLive(locals));
    EXPECT_FALSE(IsLive(scope));
}

// Young collections whose marking spans many frames, on the main-thread
// sweep and with the collector thread.
class GCSpanningCollectionTest : public GCTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        GCTest::SetUp();
        // Frames run back to back here: the thread is told a matching game
        // speed before it starts.
        g_GCThreadHooks.framesPerSecond = [] { return 5000.0; };
        if (GetParam())
            UseThread();
    }
};

// A large set of long-lived objects stays in generation 0, every collection
// of generation 0 takes many frames to mark it, and every frame makes new
// objects, most of which die.
// The slot table must follow the number of objects alive. Keeping new
// objects out of the sweep window instead made them climb above it frame
// after frame, and each time the table filled it grew by the window's width
// too: hundreds of thousands of slots for a few thousand objects.
TEST_P(GCSpanningCollectionTest, SlotTableFollowsTheLiveCountWhileLongLivedObjectsStayYoung)
{
    constexpr int kLongLived = 4000;
    constexpr int kPerFrame = 200;
    constexpr int kReplaced = 5;
    constexpr int kFrames = 800;
    GC_SetTargetFrameTime(0);  // each step marks only its minimum work
    VXObjectBase* set = NewStruct();
    Link(global, "set", set);
    std::vector<std::string> names;
    for (int i = 0; i < kLongLived; ++i) {
        names.push_back("e" + std::to_string(i));
        Link(set, names.back().c_str(), NewStruct());
    }
    std::mt19937 random(53);
    const int32_t capacityBefore = g_ObjectSlots.m_capacity;
    int32_t peakLive = 0;
    int spanned = 0;
    int completed = 0;
    for (int frame = 0; frame < kFrames; ++frame) {
        VXObjectBase* previous = NewStruct();  // a chain that dies with the frame
        for (int i = 1; i < kPerFrame; ++i) {
            VXObjectBase* o = NewStruct();
            Link(o, "next", previous);
            previous = o;
        }
        for (int r = 0; r < kReplaced; ++r)
            Link(set, names[random() % kLongLived].c_str(), NewStruct());
        // Automatic collection stays at generation 0, as in a game whose
        // statistics no longer escalate: the set's survivors do not grow, and
        // the freed-ratio rule, the only one that would climb here, is off.
        g_GCGenerations[0].m_refFreedRatio = -1.0f;
        // The frame's objects are all made by now, and nothing is freed
        // before the collection step.
        peakLive = std::max(peakLive, g_ObjectSlots.m_liveCount);
        GC_Collect(-1);
        if (GC_IsMarking())
            ++spanned;
        else
            ++completed;
    }
    ASSERT_GT(spanned, kFrames / 2) << "marking should span frames";
    ASSERT_GE(completed, 3) << "collections should still complete";
    ASSERT_EQ(g_GCGenerations[1].m_lastCollection, -1) << "only generation 0 was collected";
    for (const std::string& name : names)
        ASSERT_EQ(set->GetOwnVarRef(FindMemberId(name.c_str()))->pObj->m_generation, 0) << name;
    // The table grows by half when it is full, so it never holds more than
    // half as many slots again as objects were ever alive at once (the table
    // never shrinks: what earlier tests left counts too).
    EXPECT_LE(g_ObjectSlots.m_capacity, std::max(capacityBefore, peakLive * 3 / 2 + 1))
        << "peak live " << peakLive << ", capacity before " << capacityBefore;

    // What the frames left dies with one complete collection.
    Unlink(global, "set");
    Collect(4);
    Sync();
    EXPECT_LT(g_ObjectSlots.m_liveCount, 10);
}

INSTANTIATE_TEST_SUITE_P(Modes, GCSpanningCollectionTest, ::testing::Bool(), ModeName);

// The shell ends a game with the shutdown list's collector rows and may then
// load the next game of the chain in the same process: that game must start
// as the first game of a process does, whatever the game before it grew
// (pacing, statistics, slot order) or switched.
TEST_F(GCCollectorTest, AChainedGameStartsAsTheFirstGameOfAProcessDoes)
{
    constexpr int kChain = 2000;
    // The slots the start of a game takes: its global object's and those of
    // a chain of structs it keeps in a global.
    auto StartGameSlots = [](VXObjectBase* global, int count) {
        std::vector<int32_t> slots{global->m_collectorSlot};
        VXObjectBase* previous = nullptr;
        for (int i = 0; i < count; ++i) {
            VXObjectBase* o = NewStruct();
            if (previous != nullptr)
                Link(o, "next", previous);
            previous = o;
            slots.push_back(o->m_collectorSlot);
        }
        Link(global, "chain", previous);
        return slots;
    };
    const std::vector<int32_t> firstSlots = StartGameSlots(global, kChain);
    // The game grows fast for a few frames (the pacing's minimum work climbs
    // to thousands of objects a step), frees most of it in scattered order,
    // then its scripts turn every switch.
    GC_SetTargetFrameTime(10000000);
    for (int frame = 0; frame < 4; ++frame) {
        VXObjectBase* batch = NewStruct();
        Link(global, ("batch" + std::to_string(frame)).c_str(), batch);
        for (int i = 0; i < 20000; ++i)
            Link(batch, ("m" + std::to_string(i)).c_str(), NewStruct());
        GC_Collect(-1);
    }
    for (int frame = 0; frame < 4; frame += 2)
        Unlink(global, ("batch" + std::to_string(frame)).c_str());
    Collect(3);
    GC_SetEnabled(false);
    GC_SetTargetFrameTime(5000);
    GC_SetThreadRequested(false);
    GC_RequestCollect();

    GC_ReleaseGlobalRoots();
    GC_CollectAll();
    GC_StopThread();
    GC_ResetGenerations();
    EXPECT_TRUE(GC_IsEnabled());
    EXPECT_EQ(GC_GetTargetFrameTime(), 100);

    global = GC_CreateGlobalObjects(0);
    GC_EndLoading();
    EXPECT_EQ(StartGameSlots(global, kChain), firstSlots);
    // A first step has no growth to pace by: with no time budget it stops at
    // its first clock reading, long before the chain is marked.
    GC_SetTargetFrameTime(0);
    GC_Collect(-1);
    EXPECT_TRUE(GC_IsMarking());
    EXPECT_EQ(GC_NextGeneration(), 0);
    // The thread request is back on: a started thread is in use from the
    // next synchronisation point.
    GC_StartThread();
    Collect(0);
    EXPECT_TRUE(GC_ThreadInUse());
}

} // namespace
} // namespace script_test
