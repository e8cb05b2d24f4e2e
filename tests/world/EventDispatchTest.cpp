// Event dispatch over builder-made objects: the recursion guard and the
// restored state after caught errors, the current event values of inherited
// events, the gating while a room change is pending (one perform and the
// step walks), the object whose event a walk runs, non-instance selves,
// performs over the room, timeline moments and the display names.
#include "WorldTestSupport.h"
#include "script/Code_Main.h"
#include "world/World_Step.h"

namespace {

using world_test::WorldTest;

struct Seen {
    int32_t runs = 0;
    int32_t eventObject = -2, eventType = -2, eventNumber = -2, objectIndex = -2, depth = -2;
};
Seen g_seen;

// kiln_record(): notes what the running event sees.
void RecordDispatch(RValue& result, CInstance* self, CInstance*, int, RValue*)
{
    ++g_seen.runs;
    g_seen.eventObject = g_CurrentEventObject;
    g_seen.eventType = g_CurrentEventType;
    g_seen.eventNumber = g_CurrentEventNumber;
    g_seen.depth = EventDepth;
    g_seen.objectIndex = IsInstance(self) ? self->i_objindex : -1;
    SetUndefined(&result);
}

// kiln_fail(): raises a runtime error.
void Fail(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    SetUndefined(&result);
    RaiseRuntimeError("kiln test failure");
}

// kiln_perform(type, subtype): performs an event of self's object on self,
// as event_perform does.
void Perform(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args)
{
    SetUndefined(&result);
    if (argc == 2 && IsInstance(self))
        PerformEvent(self, other, self->i_objindex, GetArgInt32(args, 0), GetArgInt32(args, 1));
}

const char* const kDispatchGame =
    "code record\n call.i kiln_record 0\n popz.v\n exit.i\nend\n"
    "code recurse\n call.i kiln_record 0\n popz.v\n"
    " push.d 0\n conv.d.v\n push.d 3\n conv.d.v\n call.i kiln_perform 2\n popz.v\n exit.i\nend\n"
    "code moment\n call.i kiln_record 0\n popz.v\n exit.i\nend\n"
    "code failing\n call.i kiln_fail 0\n popz.v\n exit.i\nend\n"
    "script moment moment\n"
    // parent (0): create, destroy, clean up, alarm 0 and user event 0
    // record; step 0 performs itself. child (1) declares only step 1.
    "object parent\n event 0 0 record\n event 1 0 record\n event 12 0 record\n event 7 10 record\n"
    " event 2 0 record\n"
    " event 3 0 recurse\n event 3 2 record\nend\n"
    "object child\n parent 0\n event 3 1 record\nend\n"
    "object wall\n event 7 11 failing\nend\n";

class EventDispatchTest : public WorldTest {
protected:
    void SetUp() override
    {
        WorldTest::SetUp();
        g_seen = Seen{};
        builtins_ = {{"kiln_record", RecordDispatch}, {"kiln_perform", Perform}, {"kiln_fail", Fail}};
        ASSERT_TRUE(Load(kDispatchGame)) << log_;
        // Errors leave as script exceptions, as they do while a game runs code.
        g_ScriptErrorHooks.codeTablesReady = [] { return true; };
    }

    static std::string ErrorMessage(const VXKSLException& e)
    {
        const RValue* m = Object_FindMemberValue(e.value.pObj, "message");
        const char* text = m != nullptr ? ValueStringText(*m) : nullptr;
        return text != nullptr ? text : "";
    }
};

TEST_F(EventDispatchTest, The33rdNestedPerformFailsAndTheStateIsRestored)
{
    CInstance* a = Create(0);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        g_seen = Seen{};
        try {
            PerformEvent(a, a, 0, 3, 0);
            ADD_FAILURE() << "no error";
        } catch (const VXKSLException& e) {
            EXPECT_EQ(ErrorMessage(e), "PerformEvent recursion depth failure - check for infinite loops, check "
                                       "objects for parenting");
        }
        EXPECT_EQ(g_seen.runs, 32);   // 32 levels ran, the 33rd nothing
        EXPECT_EQ(g_seen.depth, 32);
        // However the performs ended, nothing stays raised.
        EXPECT_EQ(EventDepth, 0);
        EXPECT_EQ(g_CurrentEventObject, -1);
        EXPECT_EQ(g_CurrentEventType, 0);
        EXPECT_EQ(g_CurrentEventNumber, 0);
    }
    // Events still run after the caught errors.
    g_seen = Seen{};
    PerformEvent(a, a, 0, 3, 2);
    EXPECT_EQ(g_seen.runs, 1);
    EXPECT_EQ(g_seen.depth, 1);
}

TEST_F(EventDispatchTest, AnInheritedEventRunsWithItsOwnerAsEventObject)
{
    CInstance* c = Create(1);
    PerformInstanceEvent(c, c, 0, 0);
    EXPECT_EQ(g_seen.runs, 1);
    EXPECT_EQ(g_seen.eventObject, 0);  // the parent owns the code
    EXPECT_EQ(g_seen.objectIndex, 1);  // the instance stays the child's
    EXPECT_EQ(g_seen.eventType, 0);
    PerformInstanceEvent(c, c, 3, 1);
    EXPECT_EQ(g_seen.eventObject, 1);
    EXPECT_EQ(g_seen.eventNumber, 1);
    // Events the object lacks, and objects that do not exist, run nothing.
    g_seen = Seen{};
    PerformInstanceEvent(c, c, 8, 0);
    PerformEventForObject(c, c, 2, 0, 0);
    PerformEventForObject(c, c, 77, 0, 0);
    EXPECT_EQ(g_seen.runs, 0);
    // The event of another object on this instance.
    PerformEventForObject(c, c, 0, 7, 10);
    EXPECT_EQ(g_seen.runs, 1);
    EXPECT_EQ(g_seen.objectIndex, 1);
}

TEST_F(EventDispatchTest, APendingRoomChangeNarrowsWhatRuns)
{
    CInstance* plain = Create(0);
    CInstance* kept = Create(0);
    kept->m_instFlags |= IF_PERSISTENT;
    struct Case {
        const char* name;
        CInstance* self;
        int32_t type, subtype;
        bool persistentRoom, errorFlag;
        int32_t runs;
    } cases[] = {
        {"step, non-persistent instance", plain, 3, 2, false, false, 0},
        {"step, persistent instance", kept, 3, 2, false, false, 0},
        {"destroy, persistent instance", kept, 1, 0, false, false, 1},
        {"destroy, non-persistent instance", plain, 1, 0, false, false, 0},
        {"other, persistent room", plain, 7, 10, true, false, 1},
        {"clean up, any instance", plain, 12, 0, false, false, 1},
        {"clean up after an error", kept, 12, 0, false, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_seen = Seen{};
        NewRoomCode = 3;
        room_.m_persistent = c.persistentRoom;
        g_ErrorFlag = c.errorFlag;
        PerformInstanceEvent(c.self, c.self, c.type, c.subtype);
        EXPECT_EQ(g_seen.runs, c.runs);
        g_ErrorFlag = false;
    }
    // Without a pending change everything runs; without a room nothing.
    NewRoomCode = -1;
    room_.m_persistent = false;
    g_seen = Seen{};
    PerformInstanceEvent(plain, plain, 3, 2);
    EXPECT_EQ(g_seen.runs, 1);
    g_pCurrentRoom = nullptr;
    PerformInstanceEvent(plain, plain, 3, 2);
    EXPECT_EQ(g_seen.runs, 1);
}

// The walks reach instances through the lists of the objects having the
// event, but run the event of each instance's own object: an instance whose
// change of object is pending is still in its old object's list.
TEST_F(EventDispatchTest, AStepWalkRunsTheEventOfTheInstancesOwnObject)
{
    Object_Prepare();
    Object_CreateEventLists();
    CInstance* child = Create(1);
    CInstance* changing = Create(0);
    changing->ChangeObject(2);  // the wall has no end step
    HandleStep(2);
    EXPECT_EQ(g_seen.runs, 1);
    EXPECT_EQ(g_seen.objectIndex, 1);  // the child, through the inherited event
    EXPECT_EQ(g_seen.eventObject, 0);
    EXPECT_EQ(g_seen.eventType, 3);
    EXPECT_EQ(g_seen.eventNumber, 2);
    (void)child;
}

TEST_F(EventDispatchTest, APendingRoomChangeNarrowsTheStepWalks)
{
    Object_Prepare();
    Object_CreateEventLists();
    CInstance* plain = Create(0);
    CInstance* kept = Create(0);
    kept->m_instFlags |= IF_PERSISTENT;
    plain->i_timer[0] = kept->i_timer[0] = 1;
    NewRoomCode = 3;
    HandleStep(2);  // no step event runs while the room changes
    EXPECT_EQ(g_seen.runs, 0);
    HandleAlarm();  // both count down, only the persistent one's alarm runs
    EXPECT_EQ(g_seen.runs, 1);
    EXPECT_EQ(g_seen.eventType, 2);
    EXPECT_EQ(plain->i_timer[0], 0);
    EXPECT_EQ(kept->i_timer[0], 0);
    g_seen = Seen{};
    room_.m_persistent = true;
    HandleStep(2);  // a persistent room still runs no step event
    EXPECT_EQ(g_seen.runs, 0);
    NewRoomCode = -1;
    room_.m_persistent = false;
    HandleStep(2);
    EXPECT_EQ(g_seen.runs, 2);
}

TEST_F(EventDispatchTest, AnErrorReportNamesTheRunningEventAndObject)
{
    CInstance* w = Create(2);
    try {
        PerformEvent(w, w, 2, 7, 11);
        ADD_FAILURE() << "no error";
    } catch (const VXKSLException& e) {
        const RValue* m = Object_FindMemberValue(e.value.pObj, "longMessage");
        const std::string text = m != nullptr && ValueStringText(*m) != nullptr ? ValueStringText(*m) : "";
        EXPECT_NE(text.find("of Other Event: User Defined 1\nfor object wall:"), std::string::npos) << text;
        EXPECT_NE(text.find("kiln test failure"), std::string::npos) << text;
    }
    EXPECT_EQ(EventDepth, 0);
}

TEST_F(EventDispatchTest, AStructAsSelfIsRefused)
{
    VXObjectBase* s = AllocObject(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    Create(0);
    try {
        PerformInstanceEvent(s, s, 0, 0);
        ADD_FAILURE() << "no error";
    } catch (const VXKSLException& e) {
        EXPECT_EQ(ErrorMessage(e), "Attempt to dispatch event on non-instance object");
    }
    EXPECT_EQ(g_seen.runs, 0);
}

TEST_F(EventDispatchTest, PerformEventAllSkipsExcludedInstances)
{
    CInstance* a = Create(0, 5);
    CInstance* b = Create(1, 1);
    CInstance* gone = Create(0, 2);
    gone->m_instFlags |= IF_MARKED;
    CInstance* off = Create(0, 3);
    off->m_instFlags |= IF_DEACTIVATED;
    PerformEventAll(7, 10);
    EXPECT_EQ(g_seen.runs, 2);
    EXPECT_EQ(g_seen.objectIndex, 0);  // a (depth 5) runs after b (depth 1)
    (void)a;
    (void)b;
    NewRoomCode = 0;
    PerformEventAll(7, 10);
    EXPECT_EQ(g_seen.runs, 2);
}

TEST_F(EventDispatchTest, ATimelineMomentRunsAsType100000)
{
    ASSERT_TRUE(Script_Prepare());
    CInstance* a = Create(0);
    TimelineHooks.getMoment = [](int32_t timeline, int32_t moment, uintptr_t* reference, int32_t* time) {
        if (timeline != 4)
            return false;
        *reference = moment == 0 ? (uintptr_t(0) << 1) | 1 : 0;  // script 0
        *time = 25;
        return true;
    };
    PerformTimelineMoment(a, a, 4, 0);
    TimelineHooks = TimelineHooksT{};
    EXPECT_EQ(g_seen.runs, 1);
    EXPECT_EQ(g_seen.eventType, 100000);
    EXPECT_EQ(g_seen.eventObject, 4);
    EXPECT_EQ(g_seen.eventNumber, 25);
    EXPECT_EQ(g_CurrentEventType, 0);
}

TEST(EventNames, EventsAndKeys)
{
    const int32_t wall = 2;
    struct Case {
        int32_t type, subtype;
        const char* name;
    } cases[] = {
        {0, 0, "Create Event"},
        {2, 3, "Alarm Event for alarm 3"},
        {3, 1, " Step Event1"},
        {7, 59, "Other Event: <unknown>"},
        {7, -1, "Other Event: <unknown>"},
        {7, 12, "Other Event: User Defined 2"},
        {7, 62, "Async Event: HTTP"},
        {7, 76, "Async Event: <unknown>"},
        {6, 24, "Mouse Event for Joystick 1 Button 4"},
        {6, 62, "Mouse Event for <unknown>"},
        {5, 65, "Keyboard Event for A-key Key"},
        {10, 37, "Key Release Event for <Left> Key"},
        {8, 64, "Draw Event"},
        {12, 0, "<Unknown Event>"},
        {14, 0, "PreCreate Event"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(Event_GetName(c.type, c.subtype), c.name) << c.type << "," << c.subtype;
    // Collision names use the other object's name.
    EXPECT_STREQ(Event_GetName(4, wall), " Step Event<undefined>");
    struct Key {
        int32_t code;
        const char* name;
    } keys[] = {{108, "<unknown>"}, {113, "F2"}, {123, "F12"}, {65, "A-key"}, {48, "0-key"}, {98, "Keypad-2"},
                {106, "Keypad *"},  {0, "<no key>"}, {200, "<unknown>"}};
    for (const Key& k : keys)
        EXPECT_STREQ(Key_GetName(k.code), k.name) << k.code;
}

TEST_F(EventDispatchTest, CollisionNamesUseTheOtherObject)
{
    EXPECT_STREQ(Event_GetName(4, 2), " Step Eventwall");
}

} // namespace
