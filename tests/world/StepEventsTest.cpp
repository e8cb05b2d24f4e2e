// The per-step event handlers: alarms count down and fire at 0, "Outside
// Room" fires once per excursion and "Intersect Boundary" every step, view
// rectangles round halves to even, timelines run the moments their position
// passes and loop back, the time sources' step hands over the step time, and
// a step walk's kept activation starts every event as a first one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/CaptureStdout.h"
#include "vm/Code_Main_Entries.h"
#include "vm/VM_Exec.h"
#include "world/WorldTestSupport.h"
#include "world/World_Step.h"

namespace {

std::vector<std::string>& Log()
{
    static std::vector<std::string> log;
    return log;
}

struct TextOfAccess : script_test::ScriptTest {
    using ScriptTest::TextOf;
};

// Logs its text, with the moment's time while a timeline moment runs.
void LogBuiltin(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    SetUndefined(&result);
    std::string text = argc > 0 ? TextOfAccess::TextOf(args[0]) : "";
    if (g_CurrentEventType == EVENT_TIMELINE)
        text += " " + std::to_string(g_CurrentEventNumber);
    Log().push_back(text);
}

// Logs its text with what the running event sees of the interpreter: the
// innermost context (and whether it is the only one), the argument globals.
void ContextBuiltin(RValue& result, CInstance* self, CInstance*, int argc, RValue* args)
{
    SetUndefined(&result);
    const VMRunContext* ctx = g_pCurrentVMContext;
    const bool alone = ctx != nullptr && ctx->older == nullptr && ctx->self == self && ctx->depth == 0;
    Log().push_back((argc > 0 ? TextOfAccess::TextOf(args[0]) : "") + (alone ? "" : " (context?)"));
}

void FailBuiltin(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    SetUndefined(&result);
    RaiseRuntimeError("kiln test failure");
}

std::string Logging(const std::string& name, const std::string& text)
{
    return "code " + name + "\n push.s \"" + text + "\"\n conv.s.v\n call.i kiln_test_log 1\n popz.v\n exit.i\nend\n";
}

class StepEventsTest : public world_test::WorldTest {
protected:
    void SetUp() override
    {
        WorldTest::SetUp();
        Log().clear();
        builtins_ = {{"kiln_test_log", LogBuiltin}, {"kiln_test_seen", ContextBuiltin}, {"kiln_test_fail", FailBuiltin}};
    }
    void TearDown() override
    {
        WorldStepHooks = WorldStepHooksT{};
        TimelineHooks = TimelineHooksT{};
        g_WorldLayeredFormat = false;
        WorldTest::TearDown();
    }
    bool LoadGame(const std::string& text)
    {
        if (!Load(text))
            return false;
        Object_Prepare();
        Object_CreateEventLists();
        return true;
    }
};

TEST_F(StepEventsTest, AlarmsFireWhenTheyReachZero)
{
    ASSERT_TRUE(LoadGame(Logging("a0", "alarm 0") + Logging("a1", "alarm 1") +
                         "object o\n event 2 0 a0\n event 2 1 a1\nend\n"))
        << log_;
    CInstance* i = Create(0);
    i->i_timer[0] = 0;
    i->i_timer[1] = 2;
    HandleAlarm();
    EXPECT_TRUE(Log().empty());  // 0 becomes -1 silently; 2 becomes 1
    EXPECT_EQ(i->i_timer[0], -1);
    HandleAlarm();
    EXPECT_EQ(Log(), std::vector<std::string>{"alarm 1"});
    HandleAlarm();
    EXPECT_EQ(i->i_timer[1], -1);
    EXPECT_EQ(Log().size(), 1u);
}

// A step walk keeps one activation's set-up from event to event; every way
// an event's run can end (an error its own try catches, raised there or a
// script call up, a locals struct, a stack grown by a deep recursion, exit,
// an error no try takes, which ends the game) leaves the next event the state of a first one, and the walk
// leaves nothing behind.
TEST_F(StepEventsTest, AStepWalkRunsEveryKindOfEventEndAsAFreshActivation)
{
    const std::string seen = " call.i kiln_test_seen 1\n popz.v\n";
    ASSERT_TRUE(LoadGame(
        "code plain\n push.s \"plain\"\n conv.s.v\n" + seen + " exit.i\nend\n"
        // try { fail() } catch { seen("caught") }
        "code caught\n push.i.i -1\n conv.i.v\n push.i catch\n conv.i.v\n call.i @@try_hook@@ 2\n popz.v\n"
        " call.i kiln_test_fail 0\n popz.v\n call.i @@try_unhook@@ 0\n popz.v\n b done\n"
        "catch:\n call.i @@try_unhook@@ 0\n popz.v\n call.i @@finish_catch@@ 0\n popz.v\n popz.v\n"
        " push.s \"caught\"\n conv.s.v\n" + seen + "done:\n exit.i\nend\n"
        "code local locals 1\n push.d 5\n conv.d.v\n pop.v.v local $n$\n push.v local $n$\n" + seen + " exit.i\nend\n"
        // countdown(): counts the global k down to 0, one frame a count.
        "code countdown\n push.v global $k$\n push.d 1\n conv.d.v\n sub.v.v\n pop.v.v global $k$\n"
        " push.v global $k$\n push.d 0\n conv.d.v\n set.v.v gt\n bf bottom\n call.i countdown 0\n popz.v\n"
        "bottom:\n push.d 0\n conv.d.v\n ret.v\nend\nscript countdown countdown\n"
        "code deep\n push.d 400\n conv.d.v\n pop.v.v global $k$\n call.i countdown 0\n popz.v\n"
        " push.v global $k$\n" + seen + " exit.i\nend\n"
        "code failing\n push.s \"failing\"\n conv.s.v\n" + seen +
        " call.i kiln_test_fail 0\n popz.v\n push.s \"not reached\"\n conv.s.v\n" + seen + " exit.i\nend\n"
        "object a\n event 3 0 plain\nend\nobject b\n event 3 0 caught\nend\n"
        "object c\n event 3 0 local\nend\nobject d\n event 3 0 deep\nend\nobject e\n event 3 0 plain\nend\n"
        "object f\n event 3 0 failing\nend\n"
        // try { fails() } catch { seen("nested caught") }: the error raised a
        // frame up, the catch found through the kept outermost frame.
        "code fails\n call.i kiln_test_fail 0\n popz.v\n push.d 0\n conv.d.v\n ret.v\nend\nscript fails fails\n"
        "code nested\n push.i.i -1\n conv.i.v\n push.i catch\n conv.i.v\n call.i @@try_hook@@ 2\n popz.v\n"
        " call.i fails 0\n popz.v\n call.i @@try_unhook@@ 0\n popz.v\n b done\n"
        "catch:\n call.i @@try_unhook@@ 0\n popz.v\n call.i @@finish_catch@@ 0\n popz.v\n popz.v\n"
        " push.s \"nested caught\"\n conv.s.v\n" + seen + "done:\n exit.i\nend\n"
        "object g\n event 3 0 nested\nend\n"))
        << log_;
    Script_Prepare();
    g_ScriptErrorHooks.codeTablesReady = [] { return true; };
    const int32_t usedBefore = VMStack_PoolUsedCount();
    RValue* const argsBefore = g_VMArguments;
    const int32_t argCountBefore = g_VMArgumentCount;
    for (int32_t object : {0, 1, 1, 2, 2, 3, 3, 4})
        Create(object);
    for (int32_t object : {6, 6})
        Create(object);
    // Out of the walks until the last one.
    CInstance* failing = Create(5);
    failing->m_instFlags |= IF_MARKED;
    for (bool stream : {true, false}) {
        SCOPED_TRACE(stream ? "stream" : "handlers");
        const bool saved = g_VMFastOps;
        g_VMFastOps = stream;
        Log().clear();
        HandleStep(0);
        g_VMFastOps = saved;
        EXPECT_EQ(Log(), (std::vector<std::string>{"plain", "caught", "caught", "5", "5", "0", "0", "plain",
                                                   "nested caught", "nested caught"}));
        EXPECT_EQ(g_pCurrentVMContext, nullptr);
        EXPECT_EQ(g_VMArguments, argsBefore);
        EXPECT_EQ(g_VMArgumentCount, argCountBefore);
        EXPECT_EQ(EventDepth, 0);
        EXPECT_EQ(VMStack_PoolUsedCount(), usedBefore);
    }
    // An error no try takes is reported and ends the game: the walk stops
    // there, the activation torn down.
    failing->m_instFlags &= ~IF_MARKED;
    Log().clear();
    CaptureStdout capture;
    int status = -1;
    try {
        HandleStep(0);
    } catch (const script_test::ProcessExit& exit) {
        status = exit.status;
    }
    const std::string report = capture.Finish();
    EXPECT_EQ(status, 1);
    EXPECT_NE(report.find("kiln test failure"), std::string::npos) << report;
    EXPECT_EQ(Log().back(), "failing");
    EXPECT_EQ(g_pCurrentVMContext, nullptr);
    EXPECT_EQ(g_VMArguments, argsBefore);
    EXPECT_EQ(g_VMArgumentCount, argCountBefore);
    EXPECT_EQ(EventDepth, 0);
    EXPECT_EQ(VMStack_PoolUsedCount(), usedBefore);
}

TEST_F(StepEventsTest, OutsideRoomOncePerExcursionIntersectBoundaryEveryStep)
{
    ASSERT_TRUE(LoadGame(Logging("out", "outside") + Logging("edge", "boundary") +
                         "object o\n event 7 0 out\n event 7 1 edge\nend\n"))
        << log_;
    CInstance* i = Create(0);
    room_.m_stepValues.width = 100;
    room_.m_stepValues.height = 100;
    struct Step {
        float x;
        std::vector<std::string> events;
    } steps[] = {
        {100.0f, {}},                          // on the edge: inside
        {100.5f, {"outside", "boundary"}},     // just outside
        {300.0f, {"boundary"}},                // still outside: no second "outside"
        {50.0f, {}},                           // back in
        {-1.0f, {"outside", "boundary"}},      // a new excursion
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.x);
        Log().clear();
        i->i_x = s.x;
        HandleOther();
        EXPECT_EQ(Log(), s.events);
    }
}

TEST_F(StepEventsTest, ABoxWithASpriteUsesItsBounds)
{
    ASSERT_TRUE(LoadGame("header\n major 1\nend\n" + Logging("out", "outside") + Logging("edge", "boundary") +
                         Logging("v0", "outside view") +
                         Logging("b0", "boundary view") +
                         "object o\n event 7 0 out\n event 7 1 edge\n event 7 40 v0\n event 7 50 b0\nend\n"))
        << log_;
    WorldStepHooks.spriteExists = [](int32_t sprite) { return sprite == 3; };
    CInstance* i = Create(0);
    i->i_spriteindex = 3;
    room_.m_stepValues.width = 100;
    room_.m_stepValues.height = 100;
    room_.m_stepValues.viewsEnabled = true;
    room_.m_stepValues.views[0] = {true, 0, 0, 50, 50, 0, -1};
    const float box[4] = {40, 10, 60, 20};  // crosses the view's right edge, inside the room
    memcpy(i->i_bbox, box, sizeof box);
    HandleOther();
    EXPECT_EQ(Log(), std::vector<std::string>{"boundary view"});
    Log().clear();
    const float outside[4] = {120, 10, 140, 20};
    memcpy(i->i_bbox, outside, sizeof outside);
    HandleOther();
    EXPECT_EQ(Log(), (std::vector<std::string>{"outside", "boundary", "outside view"}));
}

TEST_F(StepEventsTest, ViewRecordsRoundHalvesToEvenAndRotate)
{
    WorldStepRoom room;
    room.viewsEnabled = true;
    room.views[0] = {true, 10.5f, 11.5f, 100, 50, 0, -1};
    room.views[1] = {true, 0, 0, 100, 100, 90, -1};
    room.views[2] = {false, 0, 0, 10, 10, 0, -1};
    WorldViewRecord r;
    ASSERT_TRUE(World_BuildViewRecord(room, 0, &r));
    EXPECT_EQ(r.left, 10);
    EXPECT_EQ(r.top, 12);
    EXPECT_EQ(r.right, 110);
    EXPECT_EQ(r.bottom, 62);
    EXPECT_EQ(r.marker, 0.0f);
    ASSERT_TRUE(World_BuildViewRecord(room, 1, &r));
    EXPECT_EQ(r.marker, 90.0f);
    EXPECT_EQ(r.left, 0);
    EXPECT_EQ(r.right, 100);
    EXPECT_FALSE(World_BuildViewRecord(room, 2, &r));
    // With cameras, an id naming no camera gives the empty rectangle.
    g_WorldLayeredFormat = true;
    ASSERT_TRUE(World_BuildViewRecord(room, 0, &r));
    EXPECT_EQ(r.right, 0);
    EXPECT_EQ(r.bottom, 0);
}

// The timeline seam: moments at times 1 to 5, the last at 10 for the looping
// case; each runs script 0, which logs its time.
int32_t g_lastTime = 5;
bool Moment(int32_t timeline, int32_t moment, uintptr_t* reference, int32_t* time)
{
    if (timeline != 0 || moment < 0 || moment > 4)
        return false;
    *reference = 1;  // script 0
    *time = moment == 4 ? g_lastTime : moment + 1;
    return true;
}

TEST_F(StepEventsTest, TimelinesRunTheMomentsTheirPositionPasses)
{
    ASSERT_TRUE(LoadGame(Logging("m", "moment") + "script moment m\nobject o\nend\n")) << log_;
    ASSERT_TRUE(Script_Prepare());
    TimelineHooks.getMoment = Moment;
    CInstance* i = Create(0);
    i->m_instFlags |= IF_TIMELINE_RUNNING;
    PathTimelineState* st = i->PathTimeline();
    st->timelineIndex = 0;
    struct Case {
        float position, speed;
        bool loop;
        int32_t last;
        std::vector<std::string> moments;
        float after;
    } cases[] = {
        {3, 2, false, 5, {"moment 3", "moment 4"}, 5},
        {3, -1, false, 5, {"moment 3"}, 2},
        {9.5f, 1, true, 10, {"moment 10"}, 0},
        {0.5f, -1, true, 10, {}, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.position);
        Log().clear();
        g_lastTime = c.last;
        st->timelinePosition = c.position;
        st->timelineSpeed = c.speed;
        if (c.loop)
            i->m_instFlags |= IF_TIMELINE_LOOP;
        else
            i->m_instFlags &= ~IF_TIMELINE_LOOP;
        EXPECT_TRUE(Timeline_AnyRunning());
        Timeline_StepInstances();
        EXPECT_EQ(Log(), c.moments);
        EXPECT_FLOAT_EQ(st->timelinePosition, c.after);
        EXPECT_FLOAT_EQ(st->timelinePrevious, c.position);
    }
}

TEST_F(StepEventsTest, TheTimeSourcesStepGetsTheStepTime)
{
    static int64_t seen = -1;
    WorldStepHooks.timeSourcesStep = [](int64_t us) { seen = us; };
    g_WorldStepElapsed = 16667;
    TimeSources_Step();
    EXPECT_EQ(seen, 16667);
}

} // namespace
