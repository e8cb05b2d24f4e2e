// The collision tree over real instances and the collision event pass:
// lazy population, the dirty and collision-event lists, and the events of
// still, moving and solid pairs. Games come from the game builder through
// the runner's loader passes.
#include <algorithm>
#include <utility>
#include <vector>

#include "WorldTestSupport.h"
#include "world/Command_Main.h"
#include "world/Collision_Event.h"
#include "world/Collision_Query.h"
#include "shell/Run_Frame.h"
#include "script/Code_Object.h"
#include <random>

namespace {

using world_test::WorldTest;

// (self id, other id) of every collision event that ran.
std::vector<std::pair<int32_t, int32_t>> g_events;
// When set, the first event run deactivates an instance of the pair it
// does not belong to.
CInstance* g_deactivateOnEvent = nullptr;
CInstance* g_deactivateElse = nullptr;

void Record(RValue& result, CInstance* self, CInstance* other, int, RValue*)
{
    g_events.emplace_back(IsInstance(self) ? self->i_id : -1, IsInstance(other) ? other->i_id : -1);
    if (g_deactivateOnEvent != nullptr) {
        CInstance* target = g_deactivateOnEvent;
        if (self == target || other == target)
            target = g_deactivateElse;
        target->m_instFlags |= IF_DEACTIVATED;
        g_deactivateOnEvent = nullptr;
    }
    SetUndefined(&result);
}

// Objects: 0 a and 1 b collide with each other; 2 rest collides with 3
// plain, which has no events; 4 wall is solid without events; 5 mover has
// an event with the wall; 6 child of plain; 7 loner has nothing, 8 is its
// child.
const char* const kCollisionTreeGame =
    "code record\n call.i kiln_record 0\n popz.v\n exit.i\nend\n"
    "object a\n sprite 0\n event 4 1 record\nend\n"
    "object b\n sprite 0\n event 4 0 record\nend\n"
    "object rest\n sprite 0\n event 4 3 record\nend\n"
    "object plain\n sprite 0\nend\n"
    "object wall\n sprite 0\n solid 1\nend\n"
    "object mover\n sprite 0\n event 4 4 record\nend\n"
    "object child\n sprite 0\n parent 3\nend\n"
    "object loner\n sprite 0\nend\n"
    "object lonerkid\n sprite 0\n parent 7\nend\n";

class CollisionTreeTest : public WorldTest {
protected:
    void SetUp() override
    {
        WorldTest::SetUp();
        g_events.clear();
        g_deactivateOnEvent = nullptr;
        builtins_ = {{"kiln_record", Record}};
        ASSERT_TRUE(Load(kCollisionTreeGame)) << log_;
        Object_CreateEventLists();  // marks the objects with collision events
        // These scenes set their instances' boxes by hand: the cores test
        // boxes only, and create into the scene's own lists.
        CollisionShapeHooks = CollisionShapeHooksT{};
        CommandRoomHooks.createAtDepth = nullptr;
        g_pCurrentRoom = &room_;
        CollisionTree_Rebuild(true);
    }
    void TearDown() override
    {
        WorldTest::TearDown();
        CollisionTree_Reset();
    }

    // A new instance with a box of size w × h at (x, y), its entry renewed
    // as the step's tree update does.
    CInstance* At(int32_t object, float x, float y, float w = 10, float h = 10)
    {
        CInstance* i = Create(object);
        i->i_spriteindex = 0;
        Place(i, x, y, w, h);
        CollisionTree_Insert(i);
        return i;
    }
    static void Place(CInstance* i, float x, float y, float w = 10, float h = 10)
    {
        i->i_x = i->i_xprevious = x;
        i->i_y = i->i_yprevious = y;
        i->i_bbox[0] = x;
        i->i_bbox[1] = y;
        i->i_bbox[2] = x + w;
        i->i_bbox[3] = y + h;
        i->m_instFlags |= IF_BBOX_DIRTY;
        CollisionTree_MarkDirty(i);
    }
    // A move within a step: previous position kept, as the motion step does.
    static void Move(CInstance* i, float dx, float dy)
    {
        i->i_xprevious = i->i_x;
        i->i_yprevious = i->i_y;
        Collision_SetPosition(i, i->i_x + dx, i->i_y + dy);
    }
    static int32_t Leaves()
    {
        CollisionRTree* tree = CollisionTree_Get();
        return tree == nullptr ? 0 : tree->Search(CollisionRTree::Cover(tree->Root()), nullptr, nullptr);
    }
    std::vector<std::pair<int32_t, int32_t>> Step()
    {
        g_events.clear();
        HandleCollision();
        return g_events;
    }
    using Events = std::vector<std::pair<int32_t, int32_t>>;
};

TEST_F(CollisionTreeTest, FirstQueryOfAnObjectPopulatesItAndItsDescendantsOnce)
{
    CInstance* p1 = At(7, 0, 0);
    At(7, 50, 0);
    At(8, 100, 0);  // a child of loner
    At(4, 200, 0);  // a solid wall: in the tree anyway
    EXPECT_EQ(Leaves(), 1);  // no events, not solid: no one needs them yet
    CGameObject* out = nullptr;
    EXPECT_EQ(Command_PrepareCollisionTree(7, &out), 1);
    EXPECT_EQ(out, Object_Get(7));
    EXPECT_EQ(Leaves(), 4);
    EXPECT_TRUE(Object_Get(7)->m_flags & OBJECT_FLAG_IN_TREE);
    EXPECT_TRUE(Object_Get(8)->m_flags & OBJECT_FLAG_IN_TREE);
    EXPECT_FALSE(Object_Get(4)->m_flags & OBJECT_FLAG_IN_TREE);
    EXPECT_TRUE(p1->m_instFlags & IF_IN_TREE);
    EXPECT_EQ(Command_PrepareCollisionTree(7, &out), 1);
    EXPECT_EQ(Leaves(), 4);
    // A moved instance of a marked object renews its entry.
    Place(p1, 500, 500);
    CollisionTree_UpdateDirty();
    std::vector<CInstance*> found;
    CollisionTree_Get()->Search(CollisionRTree::Rect{{495, 495}, {500, 500}},
                                [](CInstance* i, void* c) {
                                    static_cast<std::vector<CInstance*>*>(c)->push_back(i);
                                    return true;
                                },
                                &found);
    EXPECT_EQ(found, std::vector<CInstance*>{p1});
    EXPECT_FALSE(CollisionTree_OnDirtyList(p1));
}

TEST_F(CollisionTreeTest, QueryOfAllInstancesSwitchesAllObjectsOn)
{
    At(7, 0, 0);
    CInstance* noSprite = At(7, 20, 0);
    noSprite->i_spriteindex = -1;
    noSprite->i_maskindex = -1;
    EXPECT_EQ(Command_PrepareCollisionTree(-3, nullptr), 1);
    EXPECT_TRUE(CollisionTreeAllInstances);
    EXPECT_EQ(Leaves(), 1);
    EXPECT_FALSE(noSprite->m_instFlags & IF_IN_TREE);
    // From now on new instances of any object enter the tree.
    CInstance* later = At(7, 40, 0);
    EXPECT_TRUE(later->m_instFlags & IF_IN_TREE);
    EXPECT_EQ(Command_PrepareCollisionTree(-3, nullptr), 1);
}

TEST_F(CollisionTreeTest, PrepareAnswersDirectWalkAndNothing)
{
    // Enough solid walls for a tree of level 2.
    for (int i = 0; i < 60; ++i)
        At(4, float(i % 10) * 20, float(i / 10) * 20);
    ASSERT_GE(CollisionTree_Get()->Root()->level, 2);
    At(7, 0, 0);
    CGameObject* out = Object_Get(0);
    struct Case {
        const char* name;
        int32_t target;
        int32_t result;
    } cases[] = {
        {"an instance id", 100001, 2},
        {"one instance, fewer than the levels", 7, 2},
        {"no instances", 0, -1},
        {"no such object", 55, -1},
        {"the walls", 4, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Command_PrepareCollisionTree(c.target, &out), c.result) << c.name;
    EXPECT_EQ(Command_PrepareCollisionTree(55, &out), -1);
    EXPECT_EQ(out, nullptr);
}

TEST_F(CollisionTreeTest, StillOverlappingMutualPairRaisesOneEventEachEveryStep)
{
    CInstance* a = At(0, 0, 0);
    CInstance* b = At(1, 5, 5);
    for (int step = 0; step < 3; ++step) {
        Events events = Step();
        ASSERT_EQ(events.size(), 2u) << "step " << step;
        EXPECT_EQ(Collision_LastPairCount(), 1) << "found once, from one side";
        std::sort(events.begin(), events.end());
        EXPECT_EQ(events, (Events{{a->i_id, b->i_id}, {b->i_id, a->i_id}}));
    }
}

TEST_F(CollisionTreeTest, TheStepPhasesRunTheCollisionPass)
{
    CInstance* a = At(0, 0, 0);
    CInstance* b = At(1, 5, 5);
    g_RunPhaseHooks = RunPhaseHooks{};
    g_events.clear();
    DoAStep();
    std::sort(g_events.begin(), g_events.end());
    EXPECT_EQ(g_events, (Events{{a->i_id, b->i_id}, {b->i_id, a->i_id}}));
    // The motion phase queues a moving instance for the pass. The speed is
    // written in place (no setter marks the box), so the walk is woken as a
    // restore wakes it.
    a->i_hspeed = 1;
    Instance_WakeMotion();
    g_events.clear();
    DoAStep();
    EXPECT_EQ(a->i_x, 1.0f);
    EXPECT_FALSE(CollisionTree_OnDirtyList(a));  // renewed by the pass
    EXPECT_EQ(g_events.size(), 2u);
}

TEST_F(CollisionTreeTest, OneSidedEventRaisesOnlyInStepsWhereTheMoverMoved)
{
    // Plain is the other object of rest's event, which marks it as taking
    // part in collisions; here it stands for an object outside every event
    // (the event names its parent, say), which is never queued.
    Object_Get(3)->m_flags &= ~OBJECT_FLAG_COLLISIONS;
    CInstance* r = At(2, 0, 0);
    CInstance* p = At(3, 5, 0, 20);
    ASSERT_EQ(Command_PrepareCollisionTree(3, nullptr), 1);
    ASSERT_TRUE(p->m_instFlags & IF_IN_TREE);
    EXPECT_EQ(Step(), (Events{{r->i_id, p->i_id}}));
    EXPECT_EQ(Step(), Events{});
    Move(r, 1, 0);
    EXPECT_EQ(Step(), (Events{{r->i_id, p->i_id}}));
    EXPECT_EQ(Step(), Events{});
}

TEST_F(CollisionTreeTest, SolidPairIsPutBackReMovedAndPutBackAgain)
{
    CInstance* wall = At(4, 20, 0);
    CInstance* m = At(5, 0, 0);
    Step();
    m->i_hspeed = 8;
    Move(m, 8, 0);  // box 8..18 touches nothing yet
    EXPECT_EQ(Step(), Events{});
    Move(m, 8, 0);  // 16..26 overlaps the wall at 20
    Events events = Step();
    ASSERT_EQ(events.size(), 1u);  // the wall's object has no event
    EXPECT_EQ(events[0], (std::pair<int32_t, int32_t>{m->i_id, wall->i_id}));
    // Moved again by hspeed from 8 to 16, still overlapping: back at 8.
    EXPECT_EQ(m->i_x, 8.0f);
    EXPECT_EQ(m->i_bbox[0], 8.0f);
    EXPECT_EQ(wall->i_x, 20.0f);
}

TEST_F(CollisionTreeTest, PairDeactivatedByEarlierPairRaisesNothing)
{
    CInstance* a1 = At(0, 0, 0);
    CInstance* b1 = At(1, 5, 0);
    CInstance* a2 = At(0, 300, 0);
    CInstance* b2 = At(1, 305, 0);
    Events first = Step();
    ASSERT_EQ(first.size(), 4u);
    // The first event of the next pass deactivates a member of the other pair.
    g_deactivateOnEvent = a1;
    g_deactivateElse = a2;
    Events events = Step();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[0].first == events[1].second && events[0].second == events[1].first);
    (void)b1;
    (void)b2;
}

TEST_F(CollisionTreeTest, WithoutTreeNoEventButStampAdvances)
{
    // As before any instance needed a tree.
    CollisionTree_Free();
    int32_t stamp = CollisionStepStamp;
    CInstance* a = Create(0);
    CInstance* b = Create(1);
    Place(a, 0, 0);
    Place(b, 5, 5);
    ASSERT_EQ(CollisionTree_Get(), nullptr);
    EXPECT_TRUE(CollisionTree_OnEventList(a));
    EXPECT_EQ(Step(), Events{});
    EXPECT_EQ(CollisionStepStamp, stamp + 1);
    EXPECT_FALSE(CollisionTree_OnEventList(a));
}

TEST_F(CollisionTreeTest, DestroyedInstanceLeavesTreeAndLists)
{
    CInstance* a = At(0, 0, 0);
    EXPECT_TRUE(a->m_instFlags & IF_IN_TREE);
    EXPECT_TRUE(CollisionTree_OnEventList(a));
    CollisionTree_Remove(a);
    EXPECT_FALSE(a->m_instFlags & IF_IN_TREE);
    EXPECT_FALSE(CollisionTree_OnEventList(a));
    EXPECT_FALSE(CollisionTree_OnDirtyList(a));
    EXPECT_EQ(Leaves(), 0);
}

// ---- the query cores ------------------------------------------------------------------------

struct HitVector final : CollisionHitList {
    std::vector<CInstance*> hits;
    void Append(CInstance* hit) override { hits.push_back(hit); }
};

int g_rectangleTests = 0;
bool CountingRectangle(CInstance*, bool, float, float, float, float)
{
    ++g_rectangleTests;
    return true;
}

TEST_F(CollisionTreeTest, RectangleWithOwnIdAndNotmeSearchesNothing)
{
    CInstance* self = At(7, 0, 0);
    CollisionShapeHooks.collisionRectangle = CountingRectangle;
    g_rectangleTests = 0;
    EXPECT_EQ(Command_CollisionRectangle(self, self->i_id, false, true, nullptr, -10, -10, 10, 10), nullptr);
    EXPECT_EQ(g_rectangleTests, 0);
    // Without notme the instance finds itself.
    EXPECT_EQ(Command_CollisionRectangle(self, self->i_id, false, false, nullptr, -10, -10, 10, 10), self);
    EXPECT_EQ(g_rectangleTests, 1);
    CollisionShapeHooks.collisionRectangle = nullptr;
}

TEST_F(CollisionTreeTest, LineSearchStartsFromTheLeftEnd)
{
    CInstance* hit = At(7, 2, 2, 2, 2);
    EXPECT_EQ(Command_CollisionLine(nullptr, -3, false, false, nullptr, 10, 0, 0, 5), hit);
    EXPECT_EQ(g_LastLineSearch.x1, 0.0f);
    EXPECT_EQ(g_LastLineSearch.y1, 5.0f);
    EXPECT_EQ(g_LastLineSearch.dx, 10.0f);
    EXPECT_EQ(g_LastLineSearch.dy, -5.0f);
}

TEST_F(CollisionTreeTest, InstancePlaceLeavesSelfAsItWas)
{
    CInstance* self = At(0, 0.3f, 0.7f, 9.9f, 10.1f);
    CInstance* other = At(7, 40, 0);
    Command_PrepareCollisionTree(7, nullptr);
    float box[4];
    std::memcpy(box, self->i_bbox, sizeof box);
    const float x = self->i_x, y = self->i_y;
    const uint32_t flags = self->m_instFlags;
    struct Case {
        float x, y;
        CInstance* expected;
    } cases[] = {{35, 0, other}, {100, 100, nullptr}, {0.3f, 0.7f, nullptr}};
    for (const Case& c : cases) {
        EXPECT_EQ(Command_InstancePlace(self, 7, nullptr, c.x, c.y), c.expected) << c.x;
        EXPECT_EQ(std::memcmp(box, self->i_bbox, sizeof box), 0) << c.x;
        EXPECT_EQ(std::memcmp(&x, &self->i_x, sizeof x), 0);
        EXPECT_EQ(std::memcmp(&y, &self->i_y, sizeof y), 0);
        EXPECT_EQ(self->m_instFlags & ~IF_IN_TREE, flags & ~IF_IN_TREE);
    }
    EXPECT_TRUE(Command_PlaceMeeting(self, -3, 35, 0));
    EXPECT_FALSE(Command_PlaceEmpty(self, 7, 35, 0));
    EXPECT_TRUE(Command_PlaceEmpty(self, 7, 100, 100));
}

TEST_F(CollisionTreeTest, PlaceFreeIgnoresNonSolids)
{
    CInstance* self = At(7, 0, 0);
    At(1, 30, 0);   // has collision events, not solid
    At(4, 60, 0);   // a solid wall
    EXPECT_TRUE(Command_PlaceFree(self, 25, 0));
    EXPECT_FALSE(Command_PlaceFree(self, 55, 0));
    EXPECT_TRUE(Command_PlaceFree(self, 200, 0));
    EXPECT_EQ(self->i_x, 0.0f);
}

TEST_F(CollisionTreeTest, InstanceNumberCountsInstancesChangingIntoTheObject)
{
    CInstance* mover = At(7, 0, 0);
    At(7, 10, 0);
    At(3, 20, 0);
    EXPECT_EQ(Command_InstanceNumber(7), 2);
    mover->ChangeObject(3);
    EXPECT_EQ(Command_InstanceNumber(3), 2);
    EXPECT_EQ(Command_InstanceNumber(7), 1);
    EXPECT_EQ(Command_InstanceNumber(-3), 3);
    EXPECT_EQ(Command_InstanceNumber(mover->i_id), 1);
    EXPECT_EQ(Command_InstanceNumber(55), 0);
    mover->CompleteObjectChange();
    PendingInstanceLists.objectChange.Clear();
    EXPECT_EQ(Command_InstanceNumber(3), 2);
}

TEST_F(CollisionTreeTest, ListFormsAppendEveryHitAndAnswerNone)
{
    CInstance* a = At(7, 0, 0);
    CInstance* b = At(8, 5, 5);
    At(7, 50, 50);
    HitVector list;
    EXPECT_EQ(Command_CollisionPoint(nullptr, 7, false, false, &list, 6, 6), nullptr);
    EXPECT_EQ(list.hits, (std::vector<CInstance*>{a, b}));
    HitVector rect;
    EXPECT_EQ(Command_CollisionRectangle(nullptr, 7, false, false, &rect, 0, 0, 8, 8), nullptr);
    std::sort(rect.hits.begin(), rect.hits.end());
    std::vector<CInstance*> both{a, b};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(rect.hits, both);
    EXPECT_EQ(Command_InstancePosition(7, nullptr, 6, 6), a);
    EXPECT_TRUE(Command_PositionMeeting(8, 6, 6));
    EXPECT_FALSE(Command_PositionMeeting(8, 1, 1));
}

TEST_F(CollisionTreeTest, NearestGivesTheFirstOfEquals)
{
    CInstance* first = At(7, 10, 0);
    CInstance* second = At(7, -10, 0);
    CInstance* far = At(7, 100, 0);
    EXPECT_EQ(Command_InstanceNearest(7, 0, 0), first);
    EXPECT_EQ(Command_InstanceFurthest(7, 0, 0), far);
    EXPECT_EQ(Command_InstanceNearest(first->i_id, 0, 0), nullptr);
    (void)second;
}

TEST_F(CollisionTreeTest, StructSelfRaisesWithTheNeutralResult)
{
    g_ScriptErrorHooks.codeTablesReady = [] { return true; };
    VXObjectBase* s = AllocObject(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    At(7, 0, 0);
    struct Case {
        const char* name;
        bool (*call)(VXObjectBase*);
    } cases[] = {
        {"instance_place", [](VXObjectBase* self) { return Command_InstancePlace(self, -3, nullptr, 0, 0) == nullptr; }},
        {"place_meeting", [](VXObjectBase* self) { return !Command_PlaceMeeting(self, -3, 0, 0); }},
        {"place_empty", [](VXObjectBase* self) { return Command_PlaceEmpty(self, -3, 0, 0); }},
        {"place_free", [](VXObjectBase* self) { return Command_PlaceFree(self, 0, 0); }},
    };
    for (const Case& c : cases) {
        bool raised = false;
        try {
            EXPECT_TRUE(c.call(s)) << c.name;
        } catch (const VXKSLException& e) {
            raised = true;
            const RValue* m = Object_FindMemberValue(e.value.pObj, "message");
            EXPECT_STREQ(m != nullptr ? ValueStringText(*m) : "", "current self is not an instance") << c.name;
        }
        EXPECT_TRUE(raised) << c.name;
    }
}

TEST_F(CollisionTreeTest, TreeAndDirectWalkFindTheSameSet)
{
    std::mt19937 rng(99);
    std::uniform_real_distribution<float> pos(0, 400), size(1, 30);
    std::vector<CInstance*> all;
    for (int i = 0; i < 300; ++i)
        all.push_back(At(i % 2 == 0 ? 7 : 8, pos(rng), pos(rng), size(rng), size(rng)));
    for (int i = 0; i < 100; ++i)  // some move after entering the tree
        Move(all[size_t(i) * 3], pos(rng) - 200, pos(rng) - 200);
    for (int q = 0; q < 50; ++q) {
        float x = pos(rng), y = pos(rng), w = size(rng) * 3, h = size(rng) * 3;
        HitVector tree;
        Command_CollisionRectangle(nullptr, 7, false, false, &tree, x, y, x + w, y + h);
        std::vector<CInstance*> direct;
        for (CInstance* c : all)
            if (Object_HasAncestor(c->m_pObject, 7) || c->i_objindex == 7)
                if (Collision_Rectangle(c, false, x, y, x + w, y + h))
                    direct.push_back(c);
        std::sort(tree.hits.begin(), tree.hits.end());
        std::sort(direct.begin(), direct.end());
        ASSERT_EQ(tree.hits, direct) << "query " << q;
        // A line through the tree and the instances' own line tests.
        HitVector line;
        Command_CollisionLine(nullptr, -3, false, false, &line, x, y, x + w * 2, y - h);
        std::vector<CInstance*> lineDirect;
        for (CInstance* c : all)
            if (Collision_Line(c, false, x, y, x + w * 2, y - h))
                lineDirect.push_back(c);
        std::sort(line.hits.begin(), line.hits.end());
        std::sort(lineDirect.begin(), lineDirect.end());
        ASSERT_EQ(line.hits, lineDirect) << "query " << q;
    }
}

}  // namespace
