// Instances over builder-made objects: construction defaults and object
// binding, object changes before and after the update, activation, copies,
// the id map and the with-iterator's order.
#include "WorldTestSupport.h"
#include "script/Code_Main.h"
#include "vm/Extension_Seams.h"

namespace {

using world_test::WorldTest;

const char* const kObjects =
    // parent (0) solid, persistent, invisible, depth 7, sprite 3, mask 9;
    // child (1) of parent; other (2) managed; a hole at 3; lone (4).
    "object parent\n solid 1\n persistent 1\n visible 0\n depth 7\n sprite 3\n mask 9\nend\n"
    "object child\n parent 0\nend\n"
    "object other\n managed 1\nend\n"
    "object-empty\n"
    "object lone\nend\n";

class InstanceTest : public WorldTest {
protected:
    void SetUp() override
    {
        WorldTest::SetUp();
        ASSERT_TRUE(Load(kObjects)) << log_;
    }
    static std::vector<VXObjectBase*> List(std::initializer_list<CInstance*> items)
    {
        return std::vector<VXObjectBase*>(items.begin(), items.end());
    }
    static int32_t OwnCount(int32_t object) { return Object_Get(object)->m_instances.count; }
    static int32_t AllCount(int32_t object) { return Object_Get(object)->m_allInstances.count; }
};

TEST_F(InstanceTest, ANewInstanceTakesItsDefaultsAndItsObject)
{
    EventPassCounter = 41;
    auto* i = new CInstance(3, 4, 100500, 0, true);
    EXPECT_EQ(i->m_kind, OBJECT_KIND_INSTANCE);
    EXPECT_EQ(i->m_creationPass, 41u);
    EXPECT_EQ(i->i_gravitydir, 270.0f);
    for (int32_t alarm : i->i_timer)
        EXPECT_EQ(alarm, -1);
    EXPECT_EQ(i->i_imageblend, 0xFFFFFFu);
    EXPECT_TRUE(i->m_instFlags & IF_DRAWN_BY_SEQUENCE);
    EXPECT_FALSE(i->m_instFlags & IF_PLAIN_TRANSFORM);
    EXPECT_EQ(i->i_xstart, 3.0f);
    EXPECT_EQ(i->i_yprevious, 4.0f);
    EXPECT_EQ(i->m_prototype != nullptr ? std::string(i->m_prototype->m_class) : "", "[[Instance]]");
    // From the object: solid (and dirty), persistent, not visible, depth,
    // sprite and mask; it joined its object's and the ancestors' lists.
    EXPECT_EQ(i->m_instFlags & (IF_SOLID | IF_BBOX_DIRTY | IF_PERSISTENT | IF_VISIBLE),
              IF_SOLID | IF_BBOX_DIRTY | IF_PERSISTENT);
    EXPECT_EQ(i->i_depth, 7.0f);
    EXPECT_EQ(i->i_spriteindex, 3);
    EXPECT_EQ(i->i_maskindex, 9);
    EXPECT_EQ(OwnCount(0), 1);
    EXPECT_TRUE(CollisionTree_OnDirtyList(i));
    auto* c = new CInstance(0, 0, 100501, 1, true);
    EXPECT_EQ(OwnCount(1), 1);
    EXPECT_EQ(AllCount(0), 2);
    auto* m = new CInstance(0, 0, 100502, 2, true);
    EXPECT_TRUE(m->m_instFlags & IF_MANAGED);
    // Object -1: object_index 0, no object, no lists.
    auto* none = new CInstance(0, 0, 100503, -1, true);
    EXPECT_EQ(none->i_objindex, 0);
    EXPECT_EQ(none->m_pObject, nullptr);
    EXPECT_EQ(OwnCount(0), 1);
    auto* hole = new CInstance(0, 0, 100504, 3, true);
    EXPECT_EQ(hole->m_pObject, nullptr);
    for (CInstance* x : {i, c, m, none, hole})
        delete x;
    // Leaving is complete: no list keeps a dead instance.
    EXPECT_EQ(AllCount(0), 0);
    EXPECT_EQ(OwnCount(2), 0);
}

TEST_F(InstanceTest, ObjectChangesCompleteAtTheUpdate)
{
    CInstance* i = Create(4);
    i->ChangeObject(1);
    i->ChangeObject(2);
    // Until the update: in the first object's lists, queued once.
    EXPECT_EQ(OwnCount(4), 1);
    EXPECT_EQ(OwnCount(1) + OwnCount(2), 0);
    EXPECT_EQ(PendingInstanceLists.objectChange.count, 1);
    EXPECT_EQ(i->m_pPendingPrevious, Object_Get(4));
    EXPECT_EQ(i->i_objindex, 2);
    EXPECT_TRUE(i->m_instFlags & IF_CHANGE_PENDING);
    // The with-iterator yields it for the new object and still for the old.
    EXPECT_EQ(Walk(2), List({i}));
    EXPECT_EQ(Walk(4), List({i}));
    EXPECT_TRUE(Walk(1).empty());
    i->CompleteObjectChange();
    PendingInstanceLists.objectChange.Clear();
    EXPECT_EQ(OwnCount(4), 0);
    EXPECT_EQ(OwnCount(2), 1);
    EXPECT_EQ(i->m_pPendingPrevious, nullptr);
    EXPECT_TRUE(Walk(4).empty());
    EXPECT_EQ(Walk(2), List({i}));
    // Under the layer model the depth stays; solid and persistent follow.
    i->ChangeObject(0);
    EXPECT_EQ(i->i_depth, 0.0f);
    EXPECT_TRUE(i->m_instFlags & IF_SOLID);
    EXPECT_TRUE(i->m_instFlags & IF_PERSISTENT);
    EXPECT_EQ(PendingInstanceLists.depthChange.count, 0);
    g_WorldLayerModel = false;
    i->ChangeObject(0);
    g_WorldLayerModel = true;
    EXPECT_EQ(i->i_depth, 7.0f);
    EXPECT_EQ(PendingInstanceLists.depthChange.count, 1);
    // A dying instance leaves every pending list.
    delete i;
    EXPECT_EQ(PendingInstanceLists.objectChange.count, 0);
    EXPECT_EQ(PendingInstanceLists.depthChange.count, 0);
}

TEST_F(InstanceTest, ActivationQueuesOnceAndRaisesTheChangedFlags)
{
    // Deactivated as the room does it: out of the active list and of its
    // object's lists, into the deactivated list.
    CInstance* i = Create(4);
    room_.Remove(i);
    i->LeaveObjectLists();
    i->m_instFlags |= IF_DEACTIVATED;
    room_.AddDeactivated(i);
    PendingInstanceLists.activeListsChanged = false;
    // Deactivated and not being activated: only with deactivated ones asked for.
    EXPECT_TRUE(Walk(4).empty());
    EXPECT_EQ(Walk(4, true), List({i}));
    i->Activate();
    i->Activate();
    EXPECT_EQ(PendingInstanceLists.activation.count, 1);
    EXPECT_TRUE(PendingInstanceLists.activeListsChanged);
    EXPECT_FALSE(i->m_instFlags & IF_DEACTIVATED);
    // Yielded before the update moves it back into the active list.
    EXPECT_EQ(Walk(4), List({i}));
    CInstance* j = Create(4);
    j->Deactivate();
    j->Deactivate();
    EXPECT_EQ(PendingInstanceLists.activation.count, 2);
    j->SetDeactivated(false);
    EXPECT_EQ(PendingInstanceLists.activation.count, 2);
}

TEST_F(InstanceTest, CopyFromCopiesFieldsAndUserVariables)
{
    CInstance* a = Create(1);
    a->i_x = 10;
    a->i_timer[3] = 12;
    a->PathTimeline()->pathPosition = 1.5f;
    RValue text;
    MakeStringValue(&text, "shared");
    Variable_SetValue(a, 100123, ARRAY_INDEX_WHOLE, &text);
    auto* b = new CInstance(0, 0, 100999, 4, true);
    b->CopyFrom(a, true);
    EXPECT_EQ(b->i_id, a->i_id);
    EXPECT_EQ(b->i_x, 10.0f);
    EXPECT_EQ(b->i_timer[3], 12);
    EXPECT_EQ(b->m_pPathTimeline->pathPosition, 1.0f);  // clamped
    EXPECT_EQ(b->m_pObject, Object_Get(1));
    EXPECT_EQ(OwnCount(4), 0);
    EXPECT_EQ(OwnCount(1), 2);
    RValue* copied = b->FindSlot(100123);
    ASSERT_NE(copied, nullptr);
    ASSERT_EQ(ValueKind(*copied), VALUE_STRING);
    EXPECT_EQ(copied->pRefString, text.pRefString);  // the same text, one more reference
    EXPECT_EQ(RefString_Count(text.pRefString), 3);
    ReleaseValue(&text);
    delete b;
    EXPECT_EQ(OwnCount(1), 1);
}

TEST_F(InstanceTest, TheIdMapFindsLiveInstancesOnly)
{
    CInstance* a = Create(0);
    CInstance* b = Create(4);
    EXPECT_EQ(InstanceIdMap_Find(a->i_id), a);
    EXPECT_EQ(InstanceIdMap_Count(), 2);
    EXPECT_EQ(g_VariableInstanceHooks.findById(b->i_id), b);
    b->m_instFlags |= IF_MARKED;
    EXPECT_EQ(g_VariableInstanceHooks.findById(b->i_id), nullptr);
    InstanceIdMap_Remove(a);
    EXPECT_EQ(InstanceIdMap_Find(a->i_id), nullptr);
    EXPECT_EQ(g_ScriptObjectHooks.instanceId(a), a->i_id);
    InstanceIdMap_Add(a);
    InstanceIdMap_Add(a);
    EXPECT_EQ(InstanceIdMap_Count(), 2);
    // 600 more: several share each bucket.
    for (int k = 0; k < 600; ++k)
        Create(4);
    EXPECT_EQ(InstanceIdMap_Find(a->i_id), a);
    EXPECT_EQ(InstanceIdMap_Count(), 602);
}

TEST_F(InstanceTest, TheWithIteratorWalksTargetsInOrder)
{
    CInstance* p = Create(0, 2);
    CInstance* c = Create(1, 1);
    CInstance* l = Create(4, 3);
    EXPECT_EQ(Walk(0), List({p, c}));
    EXPECT_EQ(Walk(1), List({c}));
    EXPECT_EQ(Walk(-3), List({c, p, l}));  // the room's active list by depth
    EXPECT_EQ(Walk(l->i_id), List({l}));
    EXPECT_TRUE(Walk(123456).empty());
    for (int32_t target : {-4, -6, -7, -16, 3, 99999, 2})
        EXPECT_TRUE(Walk(target).empty()) << target;
    // Self, other and global are single.
    WithIterator it;
    WithIterator_Init(&it, -2, p, c, false);
    EXPECT_EQ(WithIterator_Current(&it), c);
    WithIterator_Next(&it);
    EXPECT_EQ(WithIterator_Current(&it), nullptr);
    WithIterator_Init(&it, -5, p, c, false);
    EXPECT_EQ(WithIterator_Current(&it), g_pGlobalObject);
    // All without a room: nothing.
    g_pCurrentRoom = nullptr;
    EXPECT_TRUE(Walk(-3).empty());
    g_pCurrentRoom = &room_;
    // The variable hooks skip excluded instances and count the object's.
    p->m_instFlags |= IF_MARKED;
    EXPECT_EQ(g_VariableInstanceHooks.firstOfObject(0), c);
    EXPECT_EQ(g_VariableInstanceHooks.forEach(0, [](VXObjectBase*, void*) {}, nullptr), 1);
    EXPECT_EQ(g_VariableInstanceHooks.forEach(3, [](VXObjectBase*, void*) {}, nullptr), -1);
    VXObjectBase* out[4];
    EXPECT_EQ(g_VMCallHooks.withInstances(-3, out, 4), 2);
    EXPECT_EQ(g_VMCallHooks.objectFromIndex(0), c);
}

TEST_F(InstanceTest, TheActivationScanStartsAgainAfterTheChangeList)
{
    // Two instances changed into lone, the first of them reached last in the
    // change list; then one being activated.
    CInstance* a = Create(2);
    CInstance* b = Create(2);
    CInstance* d = Create(4);
    room_.Remove(d);
    d->LeaveObjectLists();
    room_.AddDeactivated(d);
    d->m_instFlags |= IF_DEACTIVATED;
    b->ChangeObject(4);
    a->ChangeObject(4);
    d->Activate();
    EXPECT_EQ(Walk(4), List({b, a, d}));
}

// The lists an instance is in: the own lists and the all-lists of objects
// 0..count-1 that hold it.
struct Membership {
    std::vector<int32_t> own, all;
    bool operator==(const Membership&) const = default;
};
Membership ListsHolding(const CInstance* instance, int32_t count)
{
    Membership m;
    for (int32_t o = 0; o < count; ++o) {
        for (SLinkedListNode* n = Object_Get(o)->m_instances.head; n != nullptr; n = n->next)
            if (n->item == instance)
                m.own.push_back(o);
        for (SLinkedListNode* n = Object_Get(o)->m_allInstances.head; n != nullptr; n = n->next)
            if (n->item == instance)
                m.all.push_back(o);
    }
    return m;
}

// Eight generations, each object the parent of the next, every one with a
// step event: an instance of the last is linked by its own node and by
// eight all-list nodes, five carried inline and three of its own.
class DeepAncestryTest : public WorldTest {
protected:
    void SetUp() override
    {
        WorldTest::SetUp();
        std::string text = "code st\n exit.i\nend\n";
        for (int32_t o = 0; o < kDepth; ++o)
            text += "object g" + std::to_string(o) + "\n" + (o > 0 ? " parent " + std::to_string(o - 1) + "\n" : "") +
                    " event 3 0 st\nend\n";
        ASSERT_TRUE(Load(text)) << log_;
        Object_Prepare();
        Object_CreateEventLists();
    }
    // The instances a step walk reaches, with the object listed for each.
    static std::vector<std::pair<CInstance*, int32_t>> StepWalk()
    {
        std::vector<std::pair<CInstance*, int32_t>> out;
        Object_ForEachListedInstanceOf(EVENT_STEP, 0,
                                       [&](CInstance* i, int32_t index, CGameObject*) { out.emplace_back(i, index); });
        return out;
    }
    static std::vector<int32_t> Upto(int32_t last)
    {
        std::vector<int32_t> v;
        for (int32_t o = 0; o <= last; ++o)
            v.push_back(o);
        return v;
    }
    static constexpr int32_t kDepth = 8;
};

// The event walks find each instance from the node of its own object's list:
// whatever its ancestry, an instance is linked there by its own node, in one
// object's lists at a time, and leaves every list it joined.
TEST_F(DeepAncestryTest, AnInstanceIsInOneObjectsListsAtATime)
{
    CInstance* young = Create(kDepth - 1);
    CInstance* old = Create(2);
    EXPECT_EQ(ListsHolding(young, kDepth), (Membership{{kDepth - 1}, Upto(kDepth - 1)}));
    EXPECT_EQ(Object_Get(kDepth - 1)->m_instances.head, &young->m_ownNode);
    using Visits = std::vector<std::pair<CInstance*, int32_t>>;
    EXPECT_EQ(StepWalk(), (Visits{{old, 2}, {young, kDepth - 1}}));
    // Joining another object's lists while in some leaves those first.
    Object_Get(4)->AddInstance(young);
    EXPECT_EQ(ListsHolding(young, kDepth), (Membership{{4}, Upto(4)}));
    EXPECT_EQ(StepWalk(), (Visits{{old, 2}, {young, 4}}));
    young->LeaveObjectLists();
    EXPECT_EQ(ListsHolding(young, kDepth), Membership{});
    EXPECT_EQ(StepWalk(), (Visits{{old, 2}}));
    // Joined again, the nodes of its own are taken again.
    Object_Get(kDepth - 1)->AddInstance(young);
    Object_Get(2)->AddInstance(old);
    EXPECT_EQ(ListsHolding(young, kDepth), (Membership{{kDepth - 1}, Upto(kDepth - 1)}));
    EXPECT_EQ(ListsHolding(old, kDepth), (Membership{{2}, Upto(2)}));
    EXPECT_EQ(StepWalk(), (Visits{{old, 2}, {young, kDepth - 1}}));
    for (CInstance* i : {young, old}) {
        room_.Remove(i);
        delete i;
    }
    for (int32_t o = 0; o < kDepth; ++o)
        EXPECT_EQ(Object_Get(o)->m_allInstances.count + Object_Get(o)->m_instances.count, 0) << o;
}

// Path and timeline records are counted from their making by PathTimeline()
// to their deletion, however the instance gets or loses one.
TEST_F(InstanceTest, PathTimelineRecordsAreCountedFromMakingToDeletion)
{
    const int32_t before = Instance_PathTimelineRecords;
    CInstance* a = Create(4);
    EXPECT_EQ(Instance_PathTimelineRecords, before);
    a->PathTimeline()->pathPosition = 0.5f;
    a->PathTimeline();
    a->SetPathPosition(0.25f);
    EXPECT_EQ(Instance_PathTimelineRecords, before + 1);
    CInstance* b = Create(4);
    b->SetPathPositionPrevious(0.75f);
    EXPECT_EQ(Instance_PathTimelineRecords, before + 2);
    CInstance* c = Create(4);
    c->CopyFrom(a, true);
    EXPECT_EQ(Instance_PathTimelineRecords, before + 3);
    c->DropPathTimeline();
    c->DropPathTimeline();
    EXPECT_EQ(c->m_pPathTimeline, nullptr);
    EXPECT_EQ(Instance_PathTimelineRecords, before + 2);
    room_.Remove(a);
    delete a;
    EXPECT_EQ(Instance_PathTimelineRecords, before + 1);
    room_.Remove(b);
    delete b;
    EXPECT_EQ(Instance_PathTimelineRecords, before);
}

// The start-up gives extensions' init and final functions real instances
// placed in no room: the hidden object's, and a temporary one of an object.
TEST_F(InstanceTest, ExtensionFunctionsRunOnRealInstances)
{
    VXObjectBase* hidden = g_ExtensionWorldHooks.createHiddenInstance();
    VXObjectBase* temporary = g_ExtensionWorldHooks.createTemporaryInstance(0);
    auto* h = dynamic_cast<CInstance*>(hidden);
    auto* t = dynamic_cast<CInstance*>(temporary);
    ASSERT_NE(h, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(h->i_objindex, HiddenObjectIndex);
    EXPECT_EQ(t->i_objindex, 0);
    g_ExtensionWorldHooks.destroyInstance(hidden);
    g_ExtensionWorldHooks.destroyInstance(temporary);
}

} // namespace
