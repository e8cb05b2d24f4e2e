// The collector on object graphs: which objects die and which live, on the
// main-thread sweep and through the collector thread.
#include <random>

#include "GCTestSupport.h"

namespace script_test {
namespace {

using GCGraphTest = GCBothModesTest;

TEST_P(GCGraphTest, StructDroppedWithinAFrameDiesInTheNextYoungCollection)
{
    VXObjectBase* dropped = NewStruct();
    VXObjectBase* kept = NewStruct();
    Link(global, "kept", kept);
    Collect(0);
    EXPECT_FALSE(IsLive(dropped));
    EXPECT_TRUE(IsLive(kept));
    EXPECT_TRUE(IsLive(global));
    EXPECT_TRUE(IsLive(g_pRootContainer));
}

TEST_P(GCGraphTest, CyclesDieWhenUnreachableAndLiveWhenReachable)
{
    // a <-> b, nothing else reaches them; c -> d -> e -> c reached from the global.
    VXObjectBase* a = NewStruct();
    VXObjectBase* b = NewStruct();
    Link(a, "next", b);
    Link(b, "next", a);
    Link(a, "self", a);
    VXObjectBase* c = NewStruct();
    VXObjectBase* d = NewStruct();
    VXObjectBase* e = NewStruct();
    Link(c, "next", d);
    Link(d, "next", e);
    Link(e, "next", c);
    Link(global, "ring", d);
    Collect(0);
    EXPECT_FALSE(IsLive(a));
    EXPECT_FALSE(IsLive(b));
    EXPECT_TRUE(IsLive(c));
    EXPECT_TRUE(IsLive(d));
    EXPECT_TRUE(IsLive(e));

    // Cut loose, the ring is still in generation 0's remembered set (it was
    // stored into the global object), so young collections keep it; the
    // next collection of generation 1 lets the whole cycle go.
    Unlink(global, "ring");
    Collect(0);
    EXPECT_TRUE(IsLive(d));
    Collect(1);
    EXPECT_FALSE(IsLive(c));
    EXPECT_FALSE(IsLive(d));
    EXPECT_FALSE(IsLive(e));
}

TEST_P(GCGraphTest, DeepChainLivesWholeAndItsCutTailDies)
{
    constexpr int kLength = 20000;
    std::vector<VXObjectBase*> chain;
    chain.push_back(NewStruct());
    Link(global, "head", chain[0]);
    for (int i = 1; i < kLength; ++i) {
        chain.push_back(NewStruct());
        Link(chain[i - 1], "next", chain[i]);
    }
    Collect(0);
    std::set<const VXObjectBase*> live = LiveSet();
    for (VXObjectBase* o : chain)
        ASSERT_TRUE(live.count(o));

    Unlink(chain[kLength / 2], "next");
    Collect(0);
    live = LiveSet();
    for (int i = 0; i < kLength; ++i)
        ASSERT_EQ(live.count(chain[i]) != 0, i <= kLength / 2) << i;
}

TEST_P(GCGraphTest, YoungObjectStoredInAnOldOneSurvivesYoungCollections)
{
    // An old holder: promoted to generation 3 by full collections.
    VXObjectBase* old = NewStruct();
    Link(global, "old", old);
    for (int i = 0; i < 4; ++i)
        Collect(4);
    ASSERT_EQ(old->m_generation, 3);
    Unlink(global, "old");
    GC_AddRoot(old);

    VXObjectBase* young = NewStruct();
    VXObjectBase* child = NewStruct();
    Link(young, "child", child);
    Link(old, "young", young);
    EXPECT_EQ(young->m_generation, 0);
    EXPECT_NE(young->m_flags & OBJFLAG_REMEMBERED, 0u);
    EXPECT_NE(g_GCGenerations[0].m_pRememberedSet->Find(young), nullptr);
    // The owner is remembered in the generations between.
    EXPECT_NE(g_GCGenerations[1].m_pRememberedSet->Find(old), nullptr);
    EXPECT_NE(g_GCGenerations[2].m_pRememberedSet->Find(old), nullptr);

    for (int g = 0; g <= 2; ++g) {
        Collect(g);
        ASSERT_TRUE(IsLive(young)) << g;
        ASSERT_TRUE(IsLive(child)) << g;
    }
    Unlink(old, "young");
    Collect(3);
    EXPECT_FALSE(IsLive(young));
    EXPECT_FALSE(IsLive(child));
    EXPECT_TRUE(IsLive(old));
}

TEST_P(GCGraphTest, ArraysKeepTheirElementsAndDieWithTheirHolders)
{
    // The array takes a lower slot than its holder: the sweep reaches it
    // first, and the holder's release must still find it.
    RefDynamicArrayOfRValue* array = CreateArray();
    VXObjectBase* holder = NewStruct();
    Link(global, "holder", holder);
    ASSERT_LT(array->m_collectorSlot, holder->m_collectorSlot);
    RValue arrayValue = Kind(VALUE_ARRAY, array);
    holder->AddValue("items", &arrayValue, 0);
    --array->m_refCount;  // the creation's own count moved into the member
    VXObjectBase* element = NewStruct();
    RValue elementValue = Kind(VALUE_OBJECT, element);
    Array_Push(array, &elementValue);
    Str text("an element");
    Array_Push(array, &text.v);
    RefDynamicArrayOfRValue* nested = CreateArray();
    RValue nestedValue = Kind(VALUE_ARRAY, nested);
    Array_Push(array, &nestedValue);
    --nested->m_refCount;

    Collect(0);
    EXPECT_TRUE(IsLive(array));
    EXPECT_TRUE(IsLive(element));
    EXPECT_TRUE(IsLive(nested));
    EXPECT_EQ(RefString_Count(text.v.pRefString), 2);

    Unlink(global, "holder");
    Collect(1);
    EXPECT_FALSE(IsLive(holder));
    EXPECT_FALSE(IsLive(array));
    EXPECT_FALSE(IsLive(element));
    EXPECT_FALSE(IsLive(nested));
    // The element's string reference went back with the array.
    EXPECT_EQ(RefString_Count(text.v.pRefString), 1);
    // A second round frees the arrays the thread emptied before.
    Collect(0);
}

TEST_P(GCGraphTest, ShutdownSequenceFreesEverything)
{
    for (int i = 0; i < 50; ++i) {
        VXObjectBase* o = NewStruct();
        Link(global, ("m" + std::to_string(i)).c_str(), o);
        GC_AddRoot(NewStruct());
    }
    Collect(0);
    GC_ReleaseGlobalRoots();
    GC_CollectAll();
    GC_ResetGenerations();
    EXPECT_EQ(g_ObjectSlots.m_liveCount, 0);
    EXPECT_EQ(g_pGlobalObject, nullptr);
    EXPECT_EQ(g_pRootContainer, nullptr);
    EXPECT_EQ(GC_NextGeneration(), 0);
    for (const CGCGeneration& record : g_GCGenerations) {
        EXPECT_EQ(record.m_pRememberedSet->Count(), 0);
        EXPECT_EQ(record.m_lastCollection, -1);
        EXPECT_EQ(record.m_refFreedRatio, 4096.0f);
    }
}

// A random graph of structs and arrays, mutated between collections of random
// generations, against a reachability computed here from the recorded edges.
TEST_P(GCGraphTest, RandomGraphsMatchAnIndependentReachability)
{
    std::mt19937 random(GetParam() ? 77 : 78);
    struct Node {
        VXObjectBase* object;
        bool isArray;
        std::vector<int> edges;  // member k (or element k) -> node index, -1 none
    };
    std::vector<Node> nodes;
    std::set<int> roots;  // nodes held by members of the global object

    auto makeNode = [&]() {
        Node node;
        node.isArray = random() % 4 == 0;
        node.object = node.isArray ? static_cast<VXObjectBase*>(CreateArray()) : NewStruct();
        if (node.isArray)
            static_cast<RefDynamicArrayOfRValue*>(node.object)->m_refCount = 0;
        nodes.push_back(node);
        return static_cast<int>(nodes.size()) - 1;
    };
    auto valueOf = [&](int target) {
        return target < 0 ? Undefined()
                          : Kind(nodes[target].isArray ? VALUE_ARRAY : VALUE_OBJECT, nodes[target].object);
    };
    auto setEdge = [&](int from, int slot, int target) {
        Node& node = nodes[from];
        if (static_cast<int>(node.edges.size()) <= slot)
            node.edges.resize(slot + 1, -1);
        node.edges[slot] = target;
        RValue v = valueOf(target);
        if (node.isArray) {
            auto* array = static_cast<RefDynamicArrayOfRValue*>(node.object);
            while (array->m_length <= slot) {
                RValue none = Undefined();
                Array_Push(array, &none);
            }
            PushContextStack(array);
            AssignValue(&array->m_items[slot], &v);
            PopContextStack(1);
        } else {
            node.object->AddValue(("e" + std::to_string(slot)).c_str(), &v, 0);
        }
    };
    auto setRoot = [&](int slot, int target) {
        RValue v = valueOf(target);
        global->AddValue(("root" + std::to_string(slot)).c_str(), &v, 0);
    };
    std::vector<int> rootSlots(8, -1);

    for (int round = 0; round < 40; ++round) {
        // Grow: new nodes linked from random live nodes or roots.
        std::vector<int> alive;
        for (int i = 0; i < static_cast<int>(nodes.size()); ++i) {
            if (nodes[i].object != nullptr)
                alive.push_back(i);
        }
        const int added = 30 + static_cast<int>(random() % 60);
        for (int n = 0; n < added; ++n)
            alive.push_back(makeNode());
        // Mutate: random edges among live nodes, random roots.
        for (int n = 0; n < 120; ++n) {
            const int from = alive[random() % alive.size()];
            const int to = random() % 5 == 0 ? -1 : alive[random() % alive.size()];
            setEdge(from, static_cast<int>(random() % 4), to);
        }
        for (int n = 0; n < 3; ++n) {
            const int slot = static_cast<int>(random() % rootSlots.size());
            rootSlots[slot] = random() % 4 == 0 ? -1 : alive[random() % alive.size()];
            setRoot(slot, rootSlots[slot]);
        }

        // Expected: everything reachable from the roots through the edges.
        std::vector<bool> reachable(nodes.size(), false);
        std::vector<int> stack;
        for (int r : rootSlots) {
            if (r >= 0 && !reachable[r]) {
                reachable[r] = true;
                stack.push_back(r);
            }
        }
        while (!stack.empty()) {
            const int i = stack.back();
            stack.pop_back();
            for (int t : nodes[i].edges) {
                if (t >= 0 && !reachable[t]) {
                    reachable[t] = true;
                    stack.push_back(t);
                }
            }
        }

        // A full collection must free exactly the unreachable; a younger one
        // may keep garbage (what older garbage or a remembered set still
        // holds) but never frees a reachable object.
        const int32_t generation = round % 5 == 4 ? 4 : static_cast<int32_t>(random() % 4);
        Collect(generation);
        const std::set<const VXObjectBase*> live = LiveSet();
        for (int i : alive) {
            const bool isLive = live.count(nodes[i].object) != 0;
            if (reachable[i]) {
                ASSERT_TRUE(isLive) << "round " << round << " node " << i;
            } else if (generation == 4) {
                ASSERT_FALSE(isLive) << "round " << round << " node " << i;
            }
            if (!isLive) {
                nodes[i].object = nullptr;
                nodes[i].edges.clear();
            }
        }
        // Edges to dead nodes can only come from dead nodes.
        for (int i : alive) {
            if (nodes[i].object == nullptr)
                continue;
            for (int t : nodes[i].edges)
                ASSERT_TRUE(t < 0 || nodes[t].object != nullptr) << "live node " << i << " -> dead " << t;
        }
    }
}

// The sweep passes over slots it knows to hold older objects without reading
// them: an object that a compaction moved into the slot of a freed older one
// must still count as its own generation there.
std::vector<VXObjectBase*> g_extraRoots;

TEST_P(GCGraphTest, ObjectMovedIntoAnOlderObjectsSlotDiesInItsOwnGenerationsCollection)
{
    // Kept by the engine-owned roots hook, so that no remembered set holds
    // them once the hook lets them go.
    constexpr int kCount = 16;
    std::vector<VXObjectBase*> older;
    GC_SetNewObjectGeneration(2);
    for (int i = 0; i < kCount; ++i)
        older.push_back(NewStruct());
    GC_SetNewObjectGeneration(0);
    g_extraRoots.clear();
    for (int i = 0; i < kCount; ++i)
        g_extraRoots.push_back(NewStruct());
    g_GCHooks.extraRoots = [](VXObjectBase** out, int max) {
        const int n = std::min(max, static_cast<int>(g_extraRoots.size()));
        std::copy_n(g_extraRoots.begin(), n, out);
        return n;
    };
    int32_t lowestOlder = INT_MAX;
    for (VXObjectBase* o : older)
        lowestOlder = std::min(lowestOlder, o->m_collectorSlot);
    // Frees the older objects; the young ones become generation 1 and move
    // down into the freed slots.
    Collect(3);
    const std::vector<VXObjectBase*> young = g_extraRoots;
    int32_t movedIntoOlderSlots = 0;
    for (VXObjectBase* o : young) {
        ASSERT_TRUE(IsLive(o));
        ASSERT_EQ(o->m_generation, 1);
        movedIntoOlderSlots += o->m_collectorSlot >= lowestOlder && o->m_collectorSlot < lowestOlder + kCount ? 1 : 0;
    }
    EXPECT_EQ(movedIntoOlderSlots, kCount);
    g_extraRoots.clear();
    Collect(1);
    for (VXObjectBase* o : young)
        EXPECT_FALSE(IsLive(o));
}

// The sweep frees a few objects behind its scan. An instance whose teardown
// frees an unreachable struct that the scan has already passed must not have
// that struct freed a second time.
class FreeingInstance : public TestInstance {
public:
    void Free(bool keepMap) override
    {
        for (VXObjectBase* o : s_frees) {
            if (o->m_collectorSlot >= 0)
                GC_FreeObject(o, false);
        }
        TestInstance::Free(keepMap);
    }
    static inline std::vector<VXObjectBase*> s_frees;
};

TEST_P(GCGraphTest, ObjectFreedByAnEarlierTeardownInTheSameSweepIsNotFreedAgain)
{
    // A struct (pooled when freed) and a method object (deleted when freed,
    // so that reading it afterwards is a fault the sanitizer build sees).
    auto* instance = new FreeingInstance();
    std::vector<VXObjectBase*> after;
    for (int i = 0; i < 5; ++i)
        after.push_back(NewStruct());
    after.push_back(new CScriptRef());
    for (int i = 0; i < 5; ++i)
        after.push_back(NewStruct());
    for (VXObjectBase* o : after)
        ASSERT_GT(o->m_collectorSlot, instance->m_collectorSlot);
    FreeingInstance::s_frees = {after[2], after[5]};
    VXObjectBase* kept = NewStruct();
    Link(global, "kept", kept);
    const int32_t liveBefore = g_ObjectSlots.m_liveCount;
    Collect(0);
    FreeingInstance::s_frees.clear();
    EXPECT_EQ(TestInstance::s_freedOnMain.load(), 1);
    EXPECT_EQ(g_ObjectSlots.m_liveCount, liveBefore - 12);
    EXPECT_TRUE(IsLive(kept));
    // The pool holds each freed struct once.
    std::set<VXObjectBase*> pooled;
    int32_t count = 0;
    for (VXObjectBase* o = ObjectPool_Head(OBJECT_KIND_STRUCT); o != nullptr; o = o->m_pNextPool, ++count)
        pooled.insert(o);
    EXPECT_EQ(static_cast<int32_t>(pooled.size()), count);
}

// A struct with a large map (a table of many members): marking walks every
// slot of it, the last ones too, and keeps exactly the objects it still
// holds; numbers and strings between them change nothing.
TEST_P(GCGraphTest, EveryMemberOfALargeStructKeepsItsObject)
{
    constexpr int kMembers = 300;
    VXObjectBase* table = NewStruct();
    Link(global, "table", table);
    std::vector<VXObjectBase*> held;
    for (int i = 0; i < kMembers; ++i) {
        const std::string name = "m" + std::to_string(i);
        if (i % 3 == 1) {
            RValue n = Number(i);
            table->AddValue(name.c_str(), &n, 0);
        } else if (i % 3 == 2) {
            Str text("text");
            table->AddValue(name.c_str(), &text.v, 0);
        } else {
            held.push_back(NewStruct());
            Link(table, name.c_str(), held.back());
        }
    }
    ASSERT_GT(table->m_pPropertyMap->Capacity(), 256);
    Collect(0);
    for (VXObjectBase* o : held)
        EXPECT_TRUE(IsLive(o));
    for (int i = 0; i < kMembers; i += 6)
        Unlink(table, ("m" + std::to_string(i)).c_str());
    Collect(4);
    for (size_t k = 0; k < held.size(); ++k)
        EXPECT_EQ(IsLive(held[k]), k % 2 == 1) << "member m" << k * 3;
}

// A struct made member by member (each member's cell found or made in one
// walk of its map) that outgrows the map it started with: the map grows
// between making a member's cell and placing it, and every member, before
// and after the growth, keeps its value and its object through young and
// full collections; dropped, the struct and its objects all die.
// A member of an object kind may hold no object; marking, and what it
// fetches ahead while marking, pass over it.
TEST_P(GCGraphTest, AMemberOfAnObjectKindHoldingNoObjectIsPassedOver)
{
    VXObjectBase* owner = NewStruct();
    Link(global, "owner", owner);
    std::vector<VXObjectBase*> held;
    for (int i = 0; i < 8; ++i) {
        held.push_back(NewStruct());
        RValue none = Kind(VALUE_OBJECT, nullptr);
        held.back()->AddValue("none", &none, 0);
        Link(held.back(), "self", held.back());
        Link(owner, ("held" + std::to_string(i)).c_str(), held.back());
    }
    for (int32_t generation : {0, 4}) {
        Collect(generation);
        for (size_t k = 0; k < held.size(); ++k)
            EXPECT_TRUE(IsLive(held[k])) << k << " after generation " << generation;
    }
    Unlink(global, "owner");
    Collect(4);
    EXPECT_FALSE(IsLive(owner));
}

TEST_P(GCGraphTest, StructOutgrowingItsFirstMapKeepsEveryMemberAndObject)
{
    constexpr int kMembers = 20;
    VXObjectBase* owner = NewStruct();
    Link(global, "owner", owner);
    std::vector<VXObjectBase*> held;
    std::vector<int32_t> ids;
    for (int i = 0; i < kMembers; ++i) {
        const int32_t id = g_ScriptObjectHooks.getOrAddMemberId(("grown" + std::to_string(i)).c_str());
        ids.push_back(id);
        RValue* cell = owner->GetOwnVarRef(id);
        ASSERT_EQ(owner->GetOwnVarRef(id), cell) << "a second call finds the same cell";
        if (i % 2 == 0) {
            held.push_back(NewStruct());
            RValue v = Kind(VALUE_OBJECT, held.back());
            PushContextStack(owner);
            AssignValue(cell, &v);
            PopContextStack(1);
        } else {
            *cell = Number(i);
        }
    }
    ASSERT_GT(owner->m_pPropertyMap->Capacity(), 8);
    for (int32_t generation : {0, 0, 4}) {
        Collect(generation);
        EXPECT_TRUE(IsLive(owner));
        for (size_t k = 0; k < held.size(); ++k)
            EXPECT_TRUE(IsLive(held[k])) << "member grown" << k * 2 << " after generation " << generation;
    }
    ASSERT_EQ(owner->m_pPropertyMap->Count(), kMembers);
    for (int i = 0; i < kMembers; ++i) {
        const RValue* cell = owner->FindSlot(ids[i]);
        ASSERT_NE(cell, nullptr) << i;
        if (i % 2 == 0)
            EXPECT_EQ(cell->pObj, held[i / 2]) << i;
        else
            EXPECT_EQ(cell->val, i) << i;
    }
    Unlink(global, "owner");
    Collect(4);
    EXPECT_FALSE(IsLive(owner));
    for (VXObjectBase* o : held)
        EXPECT_FALSE(IsLive(o));
}

// The maps of freed structs are kept for the next structs (taken back from
// the collector thread at the synchronisation point): a reused map starts
// empty, whatever its last struct held, and a map that grew goes.
TEST_P(GCGraphTest, MapsOfFreedStructsComeBackEmpty)
{
    if (!MemoryManager_PoolingEnabled())
        GTEST_SKIP() << "without pooling every map is freed";
    GC_PurgeObjectPools();
    ASSERT_EQ(PropertyMap_CachedCount(), 0);
    constexpr int kCount = 50;
    for (int i = 0; i < kCount; ++i) {
        VXObjectBase* dead = NewStruct();
        Str text("text");
        dead->AddValue("a", &text.v, 0);
        RValue n = Number(i);
        dead->AddValue("b", &n, 0);
        Link(dead, "c", NewStruct());
        ASSERT_NE(dead->m_pPropertyMap.Map(), nullptr);  // the general form, as a reader of the map makes it
    }
    VXObjectBase* big = NewStruct();
    for (int i = 0; i < 12; ++i) {
        RValue n = Number(i);
        big->AddValue(("m" + std::to_string(i)).c_str(), &n, 0);
    }
    ASSERT_GT(big->m_pPropertyMap->Capacity(), 8);
    Collect(0);
    // The fifty maps with members; the empty structs never had one, and the
    // grown one is not kept.
    EXPECT_EQ(PropertyMap_CachedCount(), kCount);
    const int32_t idA = g_ScriptObjectHooks.findMemberId("a");
    const int32_t idB = g_ScriptObjectHooks.findMemberId("b");
    const int32_t idC = g_ScriptObjectHooks.findMemberId("c");
    for (int i = 0; i < kCount; ++i) {
        VXObjectBase* reborn = NewStruct();
        RValue n = Number(1);
        reborn->AddValue("z", &n, 0);
        EXPECT_TRUE(reborn->m_pPropertyMap.IsSmall());
        ASSERT_NE(reborn->m_pPropertyMap.Map(), nullptr);
        EXPECT_EQ(reborn->m_pPropertyMap->Count(), 1);
        EXPECT_EQ(reborn->FindSlot(idA), nullptr);
        EXPECT_EQ(reborn->FindSlot(idB), nullptr);
        EXPECT_EQ(reborn->FindSlot(idC), nullptr);
    }
    EXPECT_EQ(PropertyMap_CachedCount(), 0);
    GC_PurgeObjectPools();
}

INSTANTIATE_TEST_SUITE_P(Modes, GCGraphTest, ::testing::Bool(), ModeName);

} // namespace
} // namespace script_test
