// The collector thread: hand-over, deferred freeing and the decref list,
// instances kept on the main thread, the thread switch and its diagnostics.
#include <algorithm>
#include <random>
#include <vector>

#include "GCTestSupport.h"
#include "support/CaptureStdout.h"

namespace script_test {
namespace {

class GCThreadTest : public GCTest {
protected:
    void SetUp() override
    {
        GCTest::SetUp();
        MemoryManager_SetPooling(true);  // cells back on the free list, as in the runner
        // Frames run back to back here: the thread is told a matching game
        // speed (hooks are installed before the thread starts).
        g_GCThreadHooks.framesPerSecond = [] { return 1000.0; };
        UseThread();
        Collect(0);  // the thread setting takes effect at this first synchronisation point
        ASSERT_TRUE(GC_ThreadInUse());
    }
};

// A dead object whose freeing on the collector thread waits until the test
// opens the gate: while it waits the thread is busy, and a collection that
// has finished marking stays open across frames.
class GateObject : public VXObjectBase {
public:
    GateObject() : VXObjectBase(0, VALUE_UNSET)
    {
        m_kind = OBJECT_KIND_CONTAINER;  // not pooled: the base deletes it
        Object_TakeCollectorSlot(this);
    }
    void FreeProperties(bool keepMap, GCDecrefList* decref) override
    {
        while (!s_open.load(std::memory_order_acquire))
            std::this_thread::yield();
        VXObjectBase::FreeProperties(keepMap, decref);
    }
    static inline std::atomic<bool> s_open{true};
};

// Collections whose marking spans frames (the thread still busy with the
// last hand-over) while each frame makes new objects: the slot table and the
// youngest generation's slot range stay the size of what is alive, instead of
// climbing by every frame's objects until a collection of generation 2 or
// higher compacts them.
TEST_F(GCThreadTest, SlotTableStaysBoundedWhileCollectionsSpanFrames)
{
    constexpr int kFrames = 300;
    constexpr int kPerFrame = 100;
    auto makeDead = [] {
        for (int i = 0; i < kPerFrame; ++i)
            NewStruct();
    };
    auto openGateAndWait = [] {
        GateObject::s_open.store(true, std::memory_order_release);
        while (!GC_IsThreadIdle())
            std::this_thread::yield();
        GateObject::s_open.store(false, std::memory_order_release);
    };
    // The table never shrinks: its growth is what counts.
    const int32_t capacityBefore = g_ObjectSlots.m_capacity;
    // The thread starts out held by a dead gate.
    GateObject::s_open.store(false, std::memory_order_release);
    new GateObject();
    GC_Collect(-1);
    ASSERT_FALSE(GC_IsMarking());
    int32_t spanned = 0;
    int32_t widestRange = 0;
    for (int frame = 0; frame < kFrames; ++frame) {
        makeDead();
        new GateObject();  // dead; handed over by this frame's collection
        GC_Collect(-1);    // marks, then waits for the held thread
        if (GC_IsMarking())
            ++spanned;
        makeDead();        // made while the collection is open
        openGateAndWait();
        GC_Collect(-1);    // sweeps and hands the next gate over
        ASSERT_FALSE(GC_IsMarking());
        widestRange = std::max(widestRange, g_GCGenerations[0].m_highestSlot - g_GCGenerations[0].m_lowestSlot + 1);
    }
    EXPECT_EQ(spanned, kFrames);
    EXPECT_EQ(g_GCGenerations[2].m_lastCollection, -1) << "no compacting collection happened in between";
    // Alive at any time: about two frames of objects and two gates.
    EXPECT_LT(g_ObjectSlots.m_capacity - capacityBefore, 8 * kPerFrame) << "slot table growth";
    EXPECT_LT(widestRange, 8 * kPerFrame) << "slot range of generation 0";
    GateObject::s_open.store(true, std::memory_order_release);
    Sync();
    GC_CollectAll();
    EXPECT_LT(g_ObjectSlots.m_liveCount, 10);
}

TEST_F(GCThreadTest, FreedStructsReachThePoolOnlyAfterTheMainThreadProcessesTheRecord)
{
    std::set<VXObjectBase*> dead;
    for (int i = 0; i < 10; ++i) {
        VXObjectBase* o = NewStruct();
        o->AddReal("x", i, 0);
        o->m_class = "Arguments";  // the thread path leaves the class name
        o->m_getOwnProperty = [](VXObjectBase*, RValue*, const char*) {};
        dead.insert(o);
    }
    const int32_t requests = GC_ThreadRequests();
    GC_Collect(0);
    EXPECT_EQ(GC_ThreadRequests(), requests + 1);
    for (VXObjectBase* o : dead)
        EXPECT_FALSE(IsLive(o));  // their slots were given back by the sweep
    GC_WaitForThread();
    EXPECT_EQ(GC_ThreadCompletions(), requests + 1);
    ASSERT_NE(GC_PendingPoolHead(OBJECT_KIND_STRUCT), nullptr);

    // Not yet handed back: a new struct is not one of them.
    VXObjectBase* fresh = NewStruct();
    EXPECT_EQ(dead.count(fresh), 0u);

    GC_ProcessDecrefList();
    EXPECT_EQ(GC_PendingPoolHead(OBJECT_KIND_STRUCT), nullptr);
    VXObjectBase* reused = NewStruct();
    ASSERT_EQ(dead.count(reused), 1u);
    // Freed on the thread path its map was released, whatever keep-map said.
    EXPECT_EQ(reused->m_pPropertyMap, nullptr);
    EXPECT_EQ(reused->m_flags, OBJFLAG_EXTENSIBLE);
    // A reused struct is a plain struct again.
    EXPECT_EQ(reused->m_class, nullptr);
    EXPECT_EQ(reused->m_getOwnProperty, nullptr);
}

// The thread hands a request's cells and structs back in address order (the
// main thread then walks upwards through memory): every member cell exactly
// once in the decref list's chain, lowest address first, the chain ending at
// its tail; every dead struct exactly once in the pending pool, lowest first;
// the emptied maps queued highest first (the map cache gives out the last one
// queued first). Once handed back, the free list gives the cells out in that
// order.
TEST_F(GCThreadTest, ARequestHandsItsCellsAndStructsBackOnceInAddressOrder)
{
    constexpr int kStructs = 300;
    // Slot order unrelated to address order: structs freed in a shuffled
    // order go back to the pool shuffled; a compacting collection forgets
    // their slots, so the structs made next take ascending slots from
    // shuffled addresses.
    std::vector<VXObjectBase*> first;
    for (int i = 0; i < kStructs; ++i)
        first.push_back(NewStruct());
    std::shuffle(first.begin(), first.end(), std::mt19937(7));
    for (VXObjectBase* o : first)
        GC_FreeObject(o, false);
    Collect(2);
    std::set<VXObjectBase*> dead;
    std::set<RValue*> cells;  // the pooled ones: a struct's first five cells are its own
    for (int i = 0; i < kStructs; ++i) {
        VXObjectBase* o = NewStruct();
        if (i % 2 == 0) {
            for (const char* name : {"a", "b", "c", "d", "e", "f", "g"}) {
                o->AddReal(name, i, 0);
                if (!o->m_pPropertyMap.OwnsCell(o->FindMember(name)))
                    cells.insert(o->FindMember(name));
            }
        } else {
            // Three members in a map of the default capacity (the general
            // form, as any reader of the map makes it).
            for (const char* name : {"x", "y", "z"})
                o->AddReal(name, i, 0);
            ASSERT_EQ(o->m_pPropertyMap->Capacity(), 8);
        }
        dead.insert(o);
    }
    const int32_t requests = GC_ThreadRequests();
    GC_Collect(0);
    ASSERT_EQ(GC_ThreadRequests(), requests + 1);
    GC_WaitForThread();

    std::vector<RValue*> chain;
    for (RValue* c = g_GCDecref.m_cellHead; c != nullptr && chain.size() <= cells.size(); c = *reinterpret_cast<RValue**>(c))
        chain.push_back(c);
    ASSERT_EQ(chain.size(), cells.size()) << "the chain holds each member cell once and ends";
    EXPECT_EQ(g_GCDecref.m_numCells, static_cast<int32_t>(cells.size()));
    EXPECT_EQ(chain.back(), g_GCDecref.m_cellTail);
    EXPECT_EQ(std::set<RValue*>(chain.begin(), chain.end()), cells);
    EXPECT_TRUE(std::is_sorted(chain.begin(), chain.end()));

    std::vector<VXObjectBase*> pool;
    for (VXObjectBase* o = GC_PendingPoolHead(OBJECT_KIND_STRUCT); o != nullptr && pool.size() <= dead.size();
         o = o->m_pNextPool)
        pool.push_back(o);
    ASSERT_EQ(pool.size(), dead.size()) << "the pending pool holds each dead struct once and ends";
    EXPECT_EQ(std::set<VXObjectBase*>(pool.begin(), pool.end()), dead);
    EXPECT_TRUE(std::is_sorted(pool.begin(), pool.end()));

    std::vector<CPropertyMap*> maps(g_GCDecref.m_pMaps, g_GCDecref.m_pMaps + g_GCDecref.m_mapCount);
    EXPECT_EQ(maps.size(), static_cast<size_t>(kStructs / 2));
    EXPECT_TRUE(std::is_sorted(maps.rbegin(), maps.rend()));

    // Cells freed before (by earlier tests of this process) go out first:
    // held aside so that the handed-back chain heads the free list.
    std::vector<RValue*> earlier;
    for (int32_t i = ValueCell_FreeCount(); i > 0; --i)
        earlier.push_back(ValueCell_Alloc());
    ASSERT_EQ(ValueCell_FreeCount(), 0);
    GC_ProcessDecrefList();
    for (RValue* expected : chain) {
        RValue* taken = ValueCell_Alloc();
        ASSERT_EQ(taken, expected);
        EXPECT_EQ(ValueKind(*taken), VALUE_UNDEFINED);
    }
    for (RValue* taken : chain)
        ValueCell_Free(taken);
    for (RValue* taken : earlier)
        ValueCell_Free(taken);
}

// The ordering itself, on lists as requests bring them: already ordered
// either way, nearly ordered (a few out of place, the last among them),
// shuffled over several windows; and the lists it must refuse, which keep
// their addresses.
TEST(GCOrderByAddress, OrdersWhatItCanAndKeepsTheAddressesOfWhatItRefuses)
{
    auto run = [](int32_t n, uintptr_t step) {
        std::vector<uintptr_t> v;
        for (int32_t i = 0; i < n; ++i)
            v.push_back(uintptr_t(0x7f1234500000) + static_cast<uintptr_t>(i) * step);
        return v;
    };
    auto nearly = [&run](bool descending) {
        std::vector<uintptr_t> v = run(3000, 48);
        std::swap(v[1500], v.back());
        std::swap(v[10], v[2900]);
        std::rotate(v.begin() + 100, v.begin() + 101, v.begin() + 2000);
        if (descending)
            std::reverse(v.begin(), v.end());
        return v;
    };
    auto shuffled = [&run](int32_t n, uintptr_t step) {
        std::vector<uintptr_t> v = run(n, step);
        std::shuffle(v.begin(), v.end(), std::mt19937(11));
        return v;
    };
    struct Case {
        const char* name;
        std::vector<uintptr_t> items;
        bool ordered;
    };
    std::vector<uintptr_t> duplicate = run(3000, 32);
    duplicate[2000] = duplicate[1000];
    std::vector<uintptr_t> misaligned = run(3000, 32);
    misaligned[5] += 8;
    const Case cases[] = {
        {"ascending", run(3000, 16), true},
        {"descending", [&run] { auto v = run(3000, 16); std::reverse(v.begin(), v.end()); return v; }(), true},
        {"nearly ascending", nearly(false), true},
        {"nearly descending", nearly(true), true},
        {"shuffled over windows", shuffled(5000, 1040), true},
        {"repeated address", duplicate, false},
        {"misaligned address", misaligned, false},
        {"too many windows", shuffled(300, uintptr_t(1) << 20), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uintptr_t> items = c.items;
        EXPECT_EQ(GC_OrderByAddress(items.data(), static_cast<int32_t>(items.size())), c.ordered);
        std::vector<uintptr_t> sorted = c.items;
        std::sort(sorted.begin(), sorted.end());
        if (c.ordered) {
            EXPECT_EQ(items, sorted);
        } else {
            std::sort(items.begin(), items.end());
            EXPECT_EQ(items, sorted) << "the same addresses, in some order";
        }
    }
}

TEST_F(GCThreadTest, StringAndArrayMembersAreReleasedByTheMainThread)
{
    Str shared("shared text");
    RefDynamicArrayOfRValue* array = CreateArray();
    g_ArrayCopyOnWrite = true;
    array->m_refCount = 0;
    RValue arrayValue = Kind(VALUE_ARRAY, array);
    global->AddValue("array", &arrayValue, 0);  // keeps the array alive
    for (int i = 0; i < 5; ++i) {
        VXObjectBase* o = NewStruct();
        o->AddValue("text", &shared.v, 0);
        o->AddValue("array", &arrayValue, 0);
    }
    ASSERT_EQ(RefString_Count(shared.v.pRefString), 6);
    ASSERT_EQ(array->m_refCount, 6);
    const int32_t freeCells = ValueCell_FreeCount();

    GC_Collect(0);
    GC_WaitForThread();
    // The thread queued them; nothing it shares with the main thread changed.
    EXPECT_EQ(RefString_Count(shared.v.pRefString), 6);
    EXPECT_EQ(array->m_refCount, 6);
    EXPECT_GE(g_GCDecref.m_valueCount, 10);

    GC_ProcessDecrefList();
    EXPECT_EQ(RefString_Count(shared.v.pRefString), 1);
    EXPECT_EQ(array->m_refCount, 1);
    EXPECT_TRUE(IsLive(array));
    EXPECT_EQ(g_GCDecref.m_valueCount, 0);
    EXPECT_EQ(GC_HandOverCount(), 0);
    EXPECT_GE(ValueCell_FreeCount(), freeCells + 10);  // every member cell came back
}

TEST_F(GCThreadTest, InstancesAreTornDownOnTheMainThread)
{
    VXObjectBase* kept = new TestInstance();
    Link(global, "kept", kept);
    for (int i = 0; i < 6; ++i) {
        VXObjectBase* instance = new TestInstance();
        instance->AddReal("hp", 10, 0);
        Link(instance, "friend", NewStruct());
    }
    ASSERT_EQ(TestInstance::s_live, 7);
    Collect(0);
    EXPECT_EQ(TestInstance::s_freedOnMain, 6);
    EXPECT_EQ(TestInstance::s_freedElsewhere, 0);
    EXPECT_EQ(TestInstance::s_live, 1);
    EXPECT_TRUE(IsLive(kept));
}

TEST_F(GCThreadTest, CollectionThatFreesNothingRaisesNoRequestAndReportsNoTime)
{
    for (int i = 0; i < 200; ++i)
        NewStruct();
    Collect(0);
    const int32_t requests = GC_ThreadRequests();
    Link(global, "kept", NewStruct());
    Collect(0);
    EXPECT_EQ(GC_ThreadRequests(), requests);
    GCStats stats;
    GC_GetStats(&stats);
    EXPECT_EQ(stats.collectionTime, 0);
    EXPECT_EQ(stats.objectsCollected, 0);
}

TEST_F(GCThreadTest, SwitchingTheThreadOffTakesEffectAtTheNextSynchronisationPoint)
{
    for (int i = 0; i < 5; ++i)
        NewStruct();
    GC_Collect(0);  // handed over
    const int32_t requests = GC_ThreadRequests();
    GC_SetThreadRequested(false);
    EXPECT_TRUE(GC_ThreadInUse());

    VXObjectBase* later = NewStruct();
    GC_Collect(0);  // waits for the outstanding work, then sweeps on the main thread
    EXPECT_FALSE(GC_ThreadInUse());
    EXPECT_EQ(GC_ThreadRequests(), requests);
    EXPECT_FALSE(IsLive(later));
    EXPECT_EQ(ObjectPool_Count(OBJECT_KIND_STRUCT), 6);  // five from the thread, one freed here

    GC_SetThreadRequested(true);
    Collect(0);
    EXPECT_TRUE(GC_ThreadInUse());
}

TEST_F(GCThreadTest, DeadArraysAreDeletedByTheRequestAfterTheirOwn)
{
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 20; ++i) {
            RefDynamicArrayOfRValue* array = CreateArray();
            Str text("element");
            Array_Push(array, &text.v);
            RValue inner = Kind(VALUE_ARRAY, CreateArray());
            Array_Push(array, &inner);
        }
        GC_Collect(0);
        GC_WaitForThread();
        EXPECT_EQ(g_GCDecref.m_arrayCount, 40) << round;  // emptied, waiting for the next request
        GC_ProcessDecrefList();
    }
    // Stopping the thread deletes what its last request emptied.
    GC_StopThread();
    EXPECT_EQ(g_GCDecref.m_arrayCount, 0);
    EXPECT_FALSE(GC_ThreadInUse());
}

TEST_F(GCThreadTest, DecrefDiagnosticsReportAndGoOn)
{
    GC_StopThread();
    RValue* number = ValueCell_Alloc();
    SetReal(number, 5);
    g_GCDecref.QueueValue(number, true);
    const int32_t freeCells = ValueCell_FreeCount();
    CaptureStdout capture;
    GC_ProcessDecrefList();
    g_GCDecref.QueueArray(nullptr);
    GC_FlushArrayQueue();
    const std::string text = capture.Finish();
    EXPECT_NE(text.find("Invalid rval found in decref list\n"), std::string::npos) << text;
    EXPECT_NE(text.find("NULL array found in free list\n"), std::string::npos) << text;
    EXPECT_EQ(ValueCell_FreeCount(), freeCells + 1) << "the cell went back to the free list";
}

TEST_F(GCThreadTest, ObjectsKeepComingAndGoingWhileTheThreadFreesInTheBackground)
{
    // Frames back to back: the thread works while the main thread allocates,
    // stores and collects (run under the thread sanitizer too).
    VXObjectBase* holder = NewStruct();
    Link(global, "holder", holder);
    Str text("payload");
    for (int frame = 0; frame < 400; ++frame) {
        for (int i = 0; i < 50; ++i) {
            VXObjectBase* o = NewStruct();
            o->AddValue("text", &text.v, 0);
            RValue array = Kind(VALUE_ARRAY, CreateArray());
            o->AddValue("array", &array, 0);
            if (i == 0)
                Link(holder, ("m" + std::to_string(frame % 8)).c_str(), o);
        }
        GC_Collect(-1);
    }
    Sync();
    GC_CollectAll();
    EXPECT_EQ(RefString_Count(text.v.pRefString), 1 + 8);
    EXPECT_LT(g_ObjectSlots.m_liveCount, 40);
}

} // namespace
} // namespace script_test
