// The instance, motion and room command cores: destroy once, create and
// change with their events and errors, snapping, contact and bounce moves
// against solid walls, and the room requests with NewRoomCode.
#include <string>
#include <utility>
#include <vector>

#include "support/CaptureStdout.h"
#include "WorldTestSupport.h"
#include "world/Command_Main.h"

namespace {

using world_test::WorldTest;

// (self id, event type) of every event that ran.
std::vector<std::pair<int32_t, int32_t>> g_runs;

// The event type is read from g_CurrentEventType rather than passed in, and a self that is not an
// instance is recorded as -1, so each pair shows which event ran on which instance.
void RecordCommand(RValue& result, CInstance* self, CInstance*, int, RValue*)
{
    g_runs.emplace_back(IsInstance(self) ? self->i_id : -1, g_CurrentEventType);
    SetUndefined(&result);
}

// 0 thing: create, destroy, clean-up and pre-create record; 1 wall: solid;
// 2 ball: nothing.
const char* const kCommandGame =
    "code record\n call.i kiln_record 0\n popz.v\n exit.i\nend\n"
    "object thing\n sprite 0\n event 0 0 record\n event 1 0 record\n event 12 0 record\n event 14 0 record\nend\n"
    "object wall\n sprite 0\n solid 1\nend\n"
    "object ball\n sprite 0\nend\n";

std::string MessageOf(const VXKSLException& e)
{
    // Returns "" when the thrown object has no message member or the member has no string text, so
    // comparing against "" needs no null check.
    const RValue* m = Object_FindMemberValue(e.value.pObj, "message");
    const char* text = m != nullptr ? ValueStringText(*m) : nullptr;
    return text != nullptr ? text : "";
}

// Runs fn and returns the message of the runtime error it raised ("" none).
template <class F>
std::string Raised(F fn)
{
    // Only VXKSLException is caught; any other exception leaves Raised and fails the test.
    try {
        fn();
    } catch (const VXKSLException& e) {
        return MessageOf(e);
    }
    return "";
}

class CommandTest : public WorldTest {
protected:
    // SetUp loads the game before it sets the error hook, the room and the tree, and it clears the
    // room and shape hooks and the pending-deletion count, so no test sees another test's hooks or
    // counts.
    void SetUp() override
    {
        WorldTest::SetUp();
        g_runs.clear();
        builtins_ = {{"kiln_record", RecordCommand}};
        ASSERT_TRUE(Load(kCommandGame)) << log_;
        // With the code tables reported ready, runtime errors are raised as VXKSLException, which
        // Raised catches; RoomRequests turns this off to see the other path.
        g_ScriptErrorHooks.codeTablesReady = [] { return true; };
        g_pCurrentRoom = &room_;
        CollisionTree_Rebuild(true);
        CommandRoomHooks = CommandRoomHooksT{};
        // The scenes set their boxes by hand: the cores test boxes only.
        CollisionShapeHooks = CollisionShapeHooksT{};
        // Zeroed so that DestroyingTwice can expect exactly one pending deletion.
        g_PendingDeletions = 0;
    }
    void TearDown() override
    {
        CommandRoomHooks = CommandRoomHooksT{};
        WorldTest::TearDown();
    }
    // A 10 × 10 instance at (x, y) whose stand-in box travels with it.
    CInstance* At(int32_t object, float x, float y, float w = 10, float h = 10)
    {
        // Creation goes through the command core, so the pre-create and create events of thing
        // have already run and tests clear g_runs after At. The hand-written box, the
        // IF_BBOX_DIRTY flag and MarkDirty let the tree renew the entry at this box; with no
        // collision shape hooks, boxes are all the cores test.
        CInstance* i = Command_InstanceCreateDepth(object, 0, nullptr, nullptr, x, y);
        i->i_xprevious = x;
        i->i_yprevious = y;
        float box[4] = {x, y, x + w, y + h};
        std::memcpy(i->i_bbox, box, sizeof box);
        i->m_instFlags |= IF_BBOX_DIRTY;
        CollisionTree_MarkDirty(i);
        return i;
    }
};

TEST_F(CommandTest, DestroyingTwiceRunsDestroyAndCleanUpOnce)
{
    CInstance* t = At(0, 0, 0);
    g_runs.clear();
    // The second destroy finds IF_MARKED already set and runs no events, so the count of pending
    // deletions stays at 1.
    Command_InstanceDestroy(t);
    Command_InstanceDestroy(t);
    EXPECT_EQ(g_runs, (std::vector<std::pair<int32_t, int32_t>>{{t->i_id, EVENT_DESTROY}, {t->i_id, EVENT_CLEANUP}}));
    EXPECT_TRUE(t->m_instFlags & IF_MARKED);
    EXPECT_EQ(g_PendingDeletions, 1);
    EXPECT_TRUE(g_CleanActiveList);
    VXObjectBase* s = AllocObject(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    EXPECT_EQ(Raised([&] { Command_InstanceDestroy(s); }), "not an instance");
}

TEST_F(CommandTest, CreationRunsPreCreateThenCreateAndReportsBadObjectsAndLayers)
{
    // Pre-create is recorded before create, and the depth argument (-5) becomes i_depth.
    CInstance* t = Command_InstanceCreateDepth(0, -5, nullptr, nullptr, 3, 4);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(g_runs, (std::vector<std::pair<int32_t, int32_t>>{{t->i_id, EVENT_PRECREATE}, {t->i_id, EVENT_CREATE}}));
    EXPECT_TRUE(t->m_instFlags & IF_CREATED);
    EXPECT_EQ(t->i_depth, -5.0f);
    EXPECT_EQ(Raised([] { Command_InstanceCreateDepth(7, 0, nullptr, nullptr, 0, 0); }),
              "Creating instance for non-existing object: 7");
    CaptureStdout capture;
    // An unknown layer id only prints a line and answers nullptr, while an unknown layer name
    // raises an error.
    EXPECT_EQ(Command_InstanceCreateLayer(0, 12345, nullptr, nullptr, 0, 0), nullptr);
    EXPECT_EQ(capture.Finish(), "Specified layer does not exist\n");
    EXPECT_EQ(Raised([] { Command_InstanceCreateLayerName(0, "Ghosts", nullptr, nullptr, 0, 0); }),
              "instance_create_layer :: specified layer \"Ghosts\" does not exist");
    // A solid instance enters the tree at creation.
    CInstance* w = Command_InstanceCreateDepth(1, 0, nullptr, nullptr, 0, 0);
    EXPECT_TRUE(w->m_instFlags & IF_IN_TREE);
    // With no current room, creation answers nullptr and raises no error.
    g_pCurrentRoom = nullptr;
    EXPECT_EQ(Command_InstanceCreateDepth(0, 0, nullptr, nullptr, 0, 0), nullptr);
}

TEST_F(CommandTest, VariablesStructIsCopiedAndItsBoundMethodsBindToTheInstance)
{
    VXObjectBase* s = AllocObject(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    SetReal(s->GetOrAddMember("hp"), 5);
    RValue method;
    MakeMethodValue(&method);
    auto* original = static_cast<CScriptRef*>(method.pObj);
    original->m_boundSelf.kind = VALUE_OBJECT;
    original->m_boundSelf.flags = 0;
    original->m_boundSelf.pObj = s;
    original->m_name = "hit";
    *s->GetOrAddMember("hit") = method;
    // A method bound to something else is copied as it is.
    RValue loose;
    MakeMethodValue(&loose);
    *s->GetOrAddMember("free") = loose;
    // hp is copied by value. The method bound to the struct gets a new method object bound to t
    // under the same name, and the original's bound self also ends up as t. The loose method keeps
    // the same object.
    CInstance* t = Command_InstanceCreateDepth(0, 0, nullptr, s, 0, 0);
    ASSERT_NE(t, nullptr);
    RValue* hp = t->FindMember("hp");
    ASSERT_NE(hp, nullptr);
    EXPECT_EQ(hp->val, 5.0);
    RValue* hit = t->FindMember("hit");
    ASSERT_TRUE(hit != nullptr && hit->kind == VALUE_OBJECT);
    auto* bound = static_cast<CScriptRef*>(hit->pObj);
    EXPECT_NE(bound, original);
    EXPECT_EQ(bound->m_boundSelf.pObj, t);
    EXPECT_STREQ(bound->m_name, "hit");
    EXPECT_EQ(original->m_boundSelf.pObj, t);
    RValue* copied = t->FindMember("free");
    ASSERT_TRUE(copied != nullptr && copied->kind == VALUE_OBJECT);
    EXPECT_EQ(copied->pObj, loose.pObj);
}

TEST_F(CommandTest, ChangeRunsTheEventsAroundTheChange)
{
    CInstance* t = At(0, 0, 0);
    g_runs.clear();
    // Changing into the current object runs no events at all.
    Command_InstanceChange(t, 0, true);  // already that object
    EXPECT_TRUE(g_runs.empty());
    // Changing with events runs only the events the old and new objects define: thing's destroy
    // and clean-up, and nothing for ball.
    Command_InstanceChange(t, 2, true);
    // Destroy and clean-up of thing; ball has no pre-create or create.
    EXPECT_EQ(g_runs, (std::vector<std::pair<int32_t, int32_t>>{{t->i_id, EVENT_DESTROY}, {t->i_id, EVENT_CLEANUP}}));
    EXPECT_EQ(t->i_objindex, 2);
    EXPECT_EQ(Raised([&] { Command_InstanceChange(t, 9, false); }), "Asking to change into non-existing object: 9");
}

TEST_F(CommandTest, MoveSnap)
{
    // Each coordinate is divided by its snap, rounded half to even, and multiplied back. For
    // example 24/16 = 1.5 gives 2 and 32, and -24/16 = -1.5 gives -32. A snap of 0 or below leaves
    // that axis alone.
    struct Case {
        float x, y, hsnap, vsnap, wantX, wantY;
    } cases[] = {
        {24, 5, 16, 0, 32, 5},   // 1.5 goes to the even 2
        {8, 5, 16, 0, 0, 5},     // 0.5 goes to the even 0
        {25, 37, 16, 16, 32, 32},
        {-24, 7, 16, -1, -32, 7},
    };
    for (const Case& c : cases) {
        CInstance* b = At(2, c.x, c.y);
        Command_MoveSnap(b, c.hsnap, c.vsnap);
        EXPECT_EQ(b->i_x, c.wantX) << c.x;
        EXPECT_EQ(b->i_y, c.wantY) << c.x;
    }
}

TEST_F(CommandTest, MoveContactStopsAtTheWallOrAfterAThousandSteps)
{
    CInstance* b = At(2, 0, 0);
    // With nothing solid, the move goes one unit per step at direction 0 for 1000 steps.
    Command_MoveContact(b, false, 0, 0);
    EXPECT_EQ(b->i_x, 1000.0f);
    EXPECT_EQ(b->i_y, 0.0f);
    CInstance* c = At(2, 0, 100);
    At(1, 40, 100);
    Command_MoveContact(c, false, 0, -1);
    // A box ending at 40 does not overlap one starting at 40, so 30 is the last free place before
    // the wall.
    EXPECT_EQ(c->i_x, 30.0f);  // box 30..40 touches the wall at 40
    // Out of a wall, up to the distance given.
    CInstance* d = At(2, 35, 100);
    // d's box 35..45 overlaps the wall 40..50. A limit of 3 stops it at 32 while it still
    // overlaps. A limit of 0 goes on to 30, the first place that is outside.
    Command_MoveOutside(d, false, 180, 3);
    EXPECT_EQ(d->i_x, 32.0f);
    Command_MoveOutside(d, false, 180, 0);
    EXPECT_EQ(d->i_x, 30.0f);
}

TEST_F(CommandTest, MoveBounceNegatesTheBlockedComponents)
{
    // The wall spans x 15..25. Moving by (8, 3) would hit it only along x, so only hspeed is
    // negated.
    At(1, 15, -100, 10, 300);  // a vertical wall
    CInstance* b = At(2, 0, 0);
    b->i_hspeed = 8;
    b->i_vspeed = 3;
    Command_MoveBounce(b, false, false);
    EXPECT_EQ(b->i_hspeed, -8.0f);
    EXPECT_EQ(b->i_vspeed, 3.0f);
    // In a corner: a floor below as well.
    At(1, -100, 15, 300, 10);
    CInstance* c = At(2, 0, 0);
    c->i_hspeed = 8;
    c->i_vspeed = 8;
    Command_MoveBounce(c, false, false);
    EXPECT_EQ(c->i_hspeed, -8.0f);
    EXPECT_EQ(c->i_vspeed, -8.0f);
}

// The room order of the tests: rooms 0, 3 and 5; the current one settable.
int32_t g_currentRoom = 0;
// Counts calls to runGameEndCode, one for each id in the game-end list.
int32_t g_endRuns = 0;
void InstallRooms()
{
    // Rooms run 0, 3, 5. Next from the last and previous from the first answer -1.
    CommandRoomHooks.roomExists = [](int32_t i) { return i == 0 || i == 3 || i == 5; };
    CommandRoomHooks.roomFirst = [] { return 0; };
    CommandRoomHooks.roomLast = [] { return 5; };
    CommandRoomHooks.roomNext = [](int32_t i) { return i == 0 ? 3 : i == 3 ? 5 : -1; };
    CommandRoomHooks.roomPrevious = [](int32_t i) { return i == 5 ? 3 : i == 3 ? 0 : -1; };
    CommandRoomHooks.currentRoomIndex = [] { return g_currentRoom; };
    CommandRoomHooks.runGameEndCode = [](int32_t) { ++g_endRuns; };
}

TEST_F(CommandTest, RoomRequests)
{
    InstallRooms();
    g_currentRoom = 3;
    g_TransitionKind = 7;
    // The request goes to NewRoomCode while the current room stays 3, so the previous and restart
    // calls that follow also start from 3. The transition kind is reset to 0.
    Command_RoomGotoNext();
    EXPECT_EQ(NewRoomCode, 5);
    EXPECT_EQ(g_TransitionKind, 0);
    Command_RoomGotoPrevious();
    EXPECT_EQ(NewRoomCode, 0);
    Command_RoomRestart();
    EXPECT_EQ(NewRoomCode, 3);
    g_currentRoom = 5;
    EXPECT_EQ(Raised([] { Command_RoomGotoNext(); }), "Moving to next room after the last room.");
    // A reporter that returns sets the quit code.
    g_ScriptErrorHooks.codeTablesReady = [] { return false; };
    NewRoomCode = -1;
    CaptureStdout quiet;
    Command_RoomGotoNext();
    quiet.Finish();
    EXPECT_EQ(NewRoomCode, -400);
}

TEST_F(CommandTest, MissingRoomLeavesNoChangePendingWhenTheErrorIsCaught)
{
    InstallRooms();
    NewRoomCode = 3;
    // The error is raised before NewRoomCode is written, so the pending 3 is kept.
    EXPECT_EQ(Raised([] { Command_RoomGoto(4); }), "Unexisting room number: 4");
    EXPECT_EQ(NewRoomCode, 3);
}

TEST_F(CommandTest, GameEndRunsItsFunctionsOnceAndBlocksRoomChanges)
{
    InstallRooms();
    g_endRuns = 0;
    const int32_t ids[] = {4, 9};
    Command_SetGameEndList(ids, 2);
    // Game end runs the end code once per listed id and sets -100. Later room changes only print a
    // message, a second game end runs nothing, and a restart still sets -200.
    Command_GameEnd();
    EXPECT_EQ(g_endRuns, 2);
    EXPECT_EQ(NewRoomCode, -100);
    CaptureStdout capture;
    Command_RoomGoto(3);
    EXPECT_EQ(capture.Finish(), "Unable to change room when exiting the game\n");
    EXPECT_EQ(NewRoomCode, -100);
    Command_GameEnd();
    EXPECT_EQ(g_endRuns, 2);
    Command_GameRestart();
    EXPECT_EQ(NewRoomCode, -200);
}

}  // namespace
