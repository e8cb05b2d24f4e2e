// The frame tick, its pacing and the step phases: a logging object shows the
// order of the per-step events, a room change in begin step stops the step,
// pacing follows the room or game speed with an injected clock, animation
// wraps, depth changes re-sort the active list, the motion walk rests while
// nothing can move and wakes for every write that can, timing markers are
// bounded.
// Games come from the game builder through both loader passes.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "shell/Kiln.h"
#include "shell/Run_Frame.h"
#include "shell/Runner_Variables.h"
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

void LogBuiltin(RValue& result, CInstance*, CInstance*, int argc, RValue* args)
{
    SetUndefined(&result);
    Log().push_back(argc > 0 ? TextOfAccess::TextOf(args[0]) : "");
}

void GotoBuiltin(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    SetUndefined(&result);
    NewRoomCode = 0;
}

// A code entry that logs its text.
std::string Logging(const std::string& name, const std::string& text, const std::string& extra = "")
{
    return "code " + name + "\n push.s \"" + text + "\"\n conv.s.v\n call.i kiln_test_log 1\n popz.v\n" + extra +
           " exit.i\nend\n";
}

// The clock the tests drive: sleeping moves it on.
int64_t g_runFrameNow = 0;
std::vector<int64_t> g_sleeps;

class RunFrameTest : public world_test::WorldTest {
protected:
    void SetUp() override
    {
        WorldTest::SetUp();
        Log().clear();
        builtins_ = {{"kiln_test_log", LogBuiltin}, {"kiln_test_goto", GotoBuiltin}};
        g_runFrameNow = 0;
        g_sleeps.clear();
        g_RunClock.now = [] { return g_runFrameNow; };
        g_RunClock.sleep = [](int64_t us) {
            g_sleeps.push_back(us);
            g_runFrameNow += us;
        };
        g_RunPhaseHooks = RunPhaseHooks{};
        g_RunPhaseHooks.collect = [] {};
        g_RunFrame = RunFrameState{};
        g_RunGameSpeed = GameSpeedTimer{};
    }
    void TearDown() override
    {
        g_RunClock = RunClock{};
        g_RunPhaseHooks = RunPhaseHooks{};
        g_RunFrame = RunFrameState{};
        g_RunGameSpeed = GameSpeedTimer{};
        g_KilnSettings.inAWindow = false;
        WorldTest::TearDown();
    }

    bool LoadGame(const std::string& text, int version = 17)
    {
        if (!Load(text, version))
            return false;
        Object_Prepare();
        Object_CreateEventLists();
        return true;
    }
};

const std::string kLogger = Logging("bs", "begin step") + Logging("al", "alarm") + Logging("st", "step") +
                            Logging("ot", "other") + Logging("es", "end step") + Logging("an", "animation end") +
                            "object logger\n event 3 1 bs\n event 2 0 al\n event 3 0 st\n event 7 0 ot\n"
                            " event 3 2 es\n event 7 7 an\nend\n";

TEST_F(RunFrameTest, OneStepRaisesThePerStepEventsInPhaseOrder)
{
    ASSERT_TRUE(LoadGame(kLogger)) << log_;
    CInstance* i = Create(0);
    i->i_x = -10;  // outside the room
    i->i_timer[0] = 1;
    g_RunPhaseHooks.keyboard = [] { Log().push_back("keyboard"); };
    g_RunPhaseHooks.async = [] { Log().push_back("async"); };
    g_RunPhaseHooks.collision = [] { Log().push_back("collision"); };
    g_RunPhaseHooks.drawRoom = [] { Log().push_back("draw"); };
    Run_Start();
    Run_Frame();
    EXPECT_EQ(Log(), (std::vector<std::string>{"begin step", "alarm", "keyboard", "step", "other", "async",
                                               "collision", "end step", "draw"}));
    EXPECT_TRUE(g_RunFrame.presented);
    // The alarm went to -1 after firing; "Outside Room" waits for the next excursion.
    Log().clear();
    Run_Frame();
    EXPECT_EQ(Log(), (std::vector<std::string>{"begin step", "keyboard", "step", "async", "collision", "end step",
                                               "draw"}));
    EXPECT_EQ(i->i_timer[0], -1);
}

TEST_F(RunFrameTest, ARoomChangeInBeginStepStopsTheStepAndThePresentation)
{
    ASSERT_TRUE(LoadGame(Logging("bs", "begin step", " call.i kiln_test_goto 0\n popz.v\n") +
                         Logging("st", "step") + "object o\n event 3 1 bs\n event 3 0 st\nend\n"))
        << log_;
    Create(0);
    std::vector<int32_t> rooms;
    static std::vector<int32_t>* seen = &rooms;
    g_RunPhaseHooks.switchRoom = [](int32_t room) { seen->push_back(room); NewRoomCode = -1; };
    g_RunPhaseHooks.drawRoom = [] { Log().push_back("draw"); };
    g_RunPhaseHooks.collision = [] { Log().push_back("collision"); };
    g_RunPhaseHooks.endFrame = [](bool present) { Log().push_back(present ? "present" : "no present"); };
    Run_Start();
    Run_Frame();
    EXPECT_EQ(Log(), (std::vector<std::string>{"begin step", "no present"}));
    EXPECT_EQ(rooms, std::vector<int32_t>{0});
    EXPECT_TRUE(g_RunFrame.running);
}

TEST_F(RunFrameTest, GameEndDrawsNothingAndEndsTheLoopAfterTheTick)
{
    ASSERT_TRUE(LoadGame("code st\n call.i game_end 0\n popz.v\n exit.i\nend\n" + Logging("es", "end step") +
                         "object o\n event 3 0 st\n event 3 2 es\nend\n"))
        << log_;
    Create(0);
    g_RunPhaseHooks.drawRoom = [] { Log().push_back("draw"); };
    g_RunPhaseHooks.debugTick = [] { Log().push_back("debugger"); };
    Run_Start();
    Run_Loop();
    EXPECT_EQ(g_RunFrame.ticks, 1);
    EXPECT_FALSE(g_RunFrame.running);
    EXPECT_EQ(Log(), std::vector<std::string>{});  // no end step, no drawing, no debugger tick
    EXPECT_EQ(NewRoomCode, -1);  // spent by the loop
}

TEST_F(RunFrameTest, AnInstanceMadeByAStepEventGetsEndStepButNotStep)
{
    const std::string make = " push.d 1\n conv.d.v\n push.d 0\n conv.d.v\n push.d 0\n conv.d.v\n push.d 0\n"
                             " conv.d.v\n call.i instance_create_depth 4\n popz.v\n";
    ASSERT_TRUE(LoadGame("code st\n" + make + " exit.i\nend\n" + Logging("cs", "child step") +
                         Logging("ce", "child end step") + "object maker\n event 3 0 st\nend\n" +
                         "object child\n event 3 0 cs\n event 3 2 ce\nend\n"))
        << log_;
    Create(0);
    Run_Start();
    Run_Frame();
    EXPECT_EQ(Log(), std::vector<std::string>{"child end step"});
}

TEST_F(RunFrameTest, PacingWaitsForTheRestOfTheFrame)
{
    ASSERT_TRUE(LoadGame("header\n major 1\nend\nobject o\nend\n", 13)) << log_;  // the older format
    g_pCurrentRoom = &room_;
    room_.m_stepValues.speed = 30;
    Run_Start();
    g_RunPhaseHooks.collect = [] { g_runFrameNow += 10000; };  // the step takes 10,000 us
    Run_Frame();  // the first frame: nothing has elapsed yet
    EXPECT_EQ(g_RunFrame.wait, 33333);
    Run_Frame();
    EXPECT_EQ(g_RunFrame.rate, 30);
    EXPECT_EQ(g_RunFrame.wait, 23333);
    EXPECT_EQ(g_sleeps.back(), 23333);

    // A step longer than the frame: no wait.
    g_RunPhaseHooks.collect = [] { g_runFrameNow += 50000; };
    Run_Frame();
    const size_t sleeps = g_sleeps.size();
    Run_Frame();
    EXPECT_EQ(g_RunFrame.wait, 0);
    EXPECT_EQ(g_sleeps.size(), sleeps);

    // A clock that goes back starts the frame again.
    g_RunPhaseHooks.collect = [] {};
    g_runFrameNow -= 1000000;
    Run_Frame();
    EXPECT_EQ(g_RunFrame.wait, 33333);

    // Speed 0 becomes 1 in the room.
    room_.m_stepValues.speed = 0;
    EXPECT_EQ(Run_TargetRate(), 1);
    EXPECT_EQ(room_.m_stepValues.speed, 1);
    EXPECT_EQ(Run_ComputeWait(1, 2000000), 0);
    EXPECT_EQ(Run_ComputeWait(1, -5000000), 1000000);
}

TEST_F(RunFrameTest, TheLayeredFormatPacesByTheHeadersGameSpeed)
{
    struct Case {
        const char* speed;
        int32_t rate;
        int64_t firstWait;
    } cases[] = {{"30", 30, 33333}, {"0", 60, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.speed);
        ASSERT_TRUE(LoadGame(std::string("header\n version 14\n major 2\n speed ") + c.speed + "\nend\n", 14))
            << log_;
        EXPECT_TRUE(Runner_Header().hasGameSpeed);
        EXPECT_EQ(g_RunGameSpeed.fps, atof(c.speed));
        Run_Start();
        Run_Frame();
        EXPECT_EQ(g_RunFrame.rate, c.rate);
        EXPECT_EQ(g_RunFrame.wait, c.firstWait);
        World_End();
        Runner_UnloadGame();
        Variable_FreeTables();
        GC_ReleaseGlobalRoots();
        g_RunFrame = RunFrameState{};
    }
}

TEST_F(RunFrameTest, AnimationWrapsAndRaisesAnimationEnd)
{
    ASSERT_TRUE(LoadGame("header\n major 1\nend\n" + kLogger)) << log_;
    g_RunPhaseHooks.imageNumber = [](CInstance*) { return 4; };
    CInstance* i = Create(0);
    struct Case {
        float index, speed, after;
        bool event;
    } cases[] = {{2.0f, 1.0f, 3.0f, false}, {3.0f, 1.0f, 0.0f, true}, {0.0f, -1.0f, 3.0f, true}};
    for (const Case& c : cases) {
        Log().clear();
        i->i_imageindex = c.index;
        i->i_imagespeed = c.speed;
        Run_AdvanceAnimation(i);
        EXPECT_FLOAT_EQ(i->i_imageindex, c.after);
        EXPECT_EQ(Log(), c.event ? std::vector<std::string>{"animation end"} : std::vector<std::string>{});
    }
    // Without frames the index only counts.
    g_RunPhaseHooks.imageNumber = nullptr;
    Log().clear();
    i->i_imageindex = 7;
    i->i_imagespeed = 1;
    Run_AdvanceAnimation(i);
    EXPECT_FLOAT_EQ(i->i_imageindex, 8);
    EXPECT_TRUE(Log().empty());
}

// Without frame counts the previous-position and animation walk takes the
// list from both ends at once: whatever the list's length and wherever an
// instance left it, each active instance is visited once and a deactivated
// one not at all.
TEST_F(RunFrameTest, ThePreviousPositionAndAnimationWalkVisitsEachActiveInstanceOnce)
{
    ASSERT_TRUE(LoadGame("header\n major 1\nend\nobject o\nend\n")) << log_;
    ASSERT_FALSE(Run_Layered());
    struct Case {
        const char* name;
        int count;
        int removed;  // the list position taken out before the step, -1 none
    } cases[] = {{"empty", 0, -1},     {"one", 1, -1},      {"two", 2, -1},       {"three", 3, -1},
                 {"four", 4, -1},      {"seven", 7, -1},    {"head left", 4, 0},  {"tail left", 5, 4},
                 {"middle left", 5, 2}, {"last of two left", 2, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<CInstance*> made;
        for (int k = 0; k < c.count; ++k) {
            CInstance* i = Create(0);  // equal depths: the list keeps the making order
            i->i_x = float(10 + k);
            i->i_y = float(20 + k);
            i->i_imageindex = float(k);
            i->i_imagespeed = 0.5f;
            made.push_back(i);
        }
        CInstance* off = Create(0);
        room_.Remove(off);
        room_.AddDeactivated(off);
        off->i_x = 5;
        if (c.removed >= 0)
            room_.Remove(made[size_t(c.removed)]);
        Run_Update();
        for (int k = 0; k < c.count; ++k) {
            const CInstance* i = made[size_t(k)];
            const bool active = k != c.removed;
            EXPECT_EQ(i->i_xprevious, active ? i->i_x : 0.0f) << k;
            EXPECT_EQ(i->i_yprevious, active ? i->i_y : 0.0f) << k;
            EXPECT_EQ(i->i_imageindex, float(k) + (active ? 0.5f : 0.0f)) << k;
        }
        EXPECT_EQ(off->i_xprevious, 0.0f);
        EXPECT_EQ(off->i_imageindex, 0.0f);
        for (int k = 0; k < c.count; ++k)
            if (k != c.removed)
                room_.Remove(made[size_t(k)]);
        room_.Remove(off);
    }
}

// From the second step on that walk goes by a copy of the active list, and
// only while no link of a room list has changed: after every change between
// steps (instances taken out and deleted, one made, one deactivated, a depth
// change, another room, the first room again) a step advances exactly the
// current room's active instances, once each. A walk by a stale copy would
// reach a deleted instance, which the sanitizer build reports. A path record
// has its previous position taken by both walks.
TEST_F(RunFrameTest, ThePreviousPositionWalkFollowsEveryListChangeBetweenSteps)
{
    ASSERT_TRUE(LoadGame("header\n major 1\nend\nobject o\nend\n")) << log_;
    std::map<CInstance*, float> counted;  // the image index each should have
    std::vector<CInstance*> made;
    for (int k = 0; k < 6; ++k) {
        made.push_back(Create(0, float(k)));
        counted[made.back()] = 0;
    }
    WorldRoomLists other;
    CInstance* elsewhere = nullptr;
    made[1]->PathTimeline()->pathPosition = 0.25f;
    const std::pair<const char*, std::function<void()>> changes[] = {
        {"first step", [] {}},
        {"unchanged", [&] { made[1]->PathTimeline()->pathPosition = 0.5f; }},
        {"taken out and deleted",
         [&] {
             for (int k : {2, 4}) {
                 room_.Remove(made[size_t(k)]);
                 counted.erase(made[size_t(k)]);
                 delete made[size_t(k)];
             }
         }},
        {"made", [&] { counted[Create(0, 2.5f)] = 0; }},
        {"deactivated",
         [&] {
             room_.Remove(made[0]);
             room_.AddDeactivated(made[0]);
         }},
        {"depth change",
         [&] {
             made[5]->i_depth = -1;
             room_.ReinsertByDepth(made[5]);
         }},
        {"another room",
         [&] {
             elsewhere = new CInstance(0, 0, ++InstanceId, 0, true);
             other.AddActive(elsewhere);
             counted[elsewhere] = 0;
             g_pCurrentRoom = &other;
         }},
        {"the first room again", [&] { g_pCurrentRoom = &room_; }},
    };
    float x = 0;
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        change();
        for (auto& [i, index] : counted)
            i->i_x = ++x;
        Run_Update();
        for (CInstance* i = g_pCurrentRoom->ActiveHead(); i != nullptr; i = i->m_pNextInRoom) {
            counted[i] += 1;
            EXPECT_EQ(i->i_xprevious, i->i_x);
        }
        for (const auto& [i, index] : counted)
            EXPECT_EQ(i->i_imageindex, index) << i->i_id;
        if (g_pCurrentRoom == &room_) {
            EXPECT_EQ(made[1]->m_pPathTimeline->pathPositionPrevious, made[1]->m_pPathTimeline->pathPosition);
        }
    }
    other.Remove(elsewhere);
    delete elsewhere;
}

// With no path or timeline record anywhere the walk by the copy runs two
// instances a turn and asks for lines far ahead: at every list length around
// its turns, over four steps (the first takes the copy, the next go by it),
// each active instance gets its own position bit for bit (a negative zero, a
// NaN) and its own image speed once a step, a deactivated one nothing; and a
// running timeline on the second instance (the other place of a turn) or on
// the last still lets the timeline phase run (it begins one more pass).
TEST_F(RunFrameTest, TheWalkByTheCopyAdvancesEachInstanceOnceAtEveryLength)
{
    ASSERT_TRUE(LoadGame("header\n major 1\nend\nobject o\nend\n")) << log_;
    ASSERT_EQ(Instance_PathTimelineRecords, 0);
    for (int count : {1, 2, 3, 34, 35, 36, 37, 71}) {
        SCOPED_TRACE(count);
        std::vector<CInstance*> made;
        for (int k = 0; k < count; ++k) {
            CInstance* i = Create(0);
            i->i_imageindex = float(k);
            i->i_imagespeed = 0.25f * float(k % 3);
            made.push_back(i);
        }
        CInstance* off = Create(0);
        room_.Remove(off);
        room_.AddDeactivated(off);
        // (The first instance's x stays -0: a NaN on it would let the
        // motion walk write +0 back.)
        const int nanAt = count > 1 ? count - 1 : -1;
        uint64_t plainPasses = 0;
        for (int step = 1; step <= 4; ++step) {
            for (int k = 0; k < count; ++k) {
                made[size_t(k)]->i_x = k == 0 ? -0.0f : float(step * 100 + k);
                made[size_t(k)]->i_y = k == nanAt ? NAN : float(-k);
            }
            CInstance* const timeline = step == 3 ? made[count > 1 ? 1 : 0] : step == 4 ? made.back() : nullptr;
            for (CInstance* i : made)
                i->m_instFlags &= ~IF_TIMELINE_RUNNING;
            if (timeline != nullptr)
                timeline->m_instFlags |= IF_TIMELINE_RUNNING;
            const uint64_t before = EventPassCounter;
            Run_Update();
            const uint64_t passes = EventPassCounter - before;
            if (step == 2)
                plainPasses = passes;
            if (timeline != nullptr) {
                EXPECT_EQ(passes, plainPasses + 1) << step;
            }
            for (int k = 0; k < count; ++k) {
                const CInstance* i = made[size_t(k)];
                EXPECT_EQ(std::signbit(i->i_xprevious), std::signbit(i->i_x)) << k;
                EXPECT_EQ(i->i_xprevious, i->i_x) << k;
                if (k == nanAt)
                    EXPECT_TRUE(std::isnan(i->i_yprevious)) << k;
                else
                    EXPECT_EQ(i->i_yprevious, i->i_y) << k;
                EXPECT_EQ(i->i_imageindex, float(k) + float(step) * 0.25f * float(k % 3)) << k;
            }
            EXPECT_EQ(off->i_xprevious, 0.0f);
            EXPECT_EQ(off->i_imageindex, 0.0f);
        }
        for (CInstance* i : made) {
            i->m_instFlags &= ~IF_TIMELINE_RUNNING;
            room_.Remove(i);
        }
        room_.Remove(off);
    }
}

TEST_F(RunFrameTest, ADepthChangeReSortsAfterEqualDepths)
{
    ASSERT_TRUE(LoadGame("header\n major 1\nend\nobject o\nend\n", 13)) << log_;
    CInstance* a = Create(0, 5);
    CInstance* c = Create(0, 7);
    CInstance* b = Create(0, 10);
    b->i_depth = 5;
    PendingInstanceLists.depthChange.Add(b);
    UpdateActiveLists();
    std::vector<CInstance*> order;
    for (CInstance* i = g_pCurrentRoom->ActiveHead(); i != nullptr; i = i->m_pNextInRoom)
        order.push_back(i);
    EXPECT_EQ(order, (std::vector<CInstance*>{a, b, c}));
    EXPECT_EQ(PendingInstanceLists.depthChange.count, 0);
}

TEST_F(RunFrameTest, TheResizePassRaisesTheWindowResizeEvent)
{
    ASSERT_TRUE(LoadGame(Logging("rs", "resize") + "object o\n event 8 65 rs\nend\n")) << log_;
    Create(0);
    Run_RequestResizePass();
    Run_Update();
    Run_Update();
    EXPECT_EQ(Log(), std::vector<std::string>{"resize"});
}

// The motion phase as the runner installs it: friction and gravity, paths,
// and positions through the instance's own setter.
void UseRunnerMotion()
{
    g_RunPhaseHooks.applyFrictionGravity = [](CInstance* i) { i->ApplyFrictionGravity(); };
    g_RunPhaseHooks.updatePath = [](CInstance* i) { return i->UpdatePath(); };
    g_RunPhaseHooks.setPosition = [](CInstance* i, float x, float y) { i->SetPosition(x, y); };
}

// A step whose motion walk finds every instance at rest notes the room
// quiet and the next steps skip the walk; each script write that can start
// a motion takes the note back, so the step after it moves the instance.
// Every case's instance rests for a step, then its alarm runs the write.
TEST_F(RunFrameTest, TheMotionWalkRestsUntilAScriptWriteCanMoveAnInstance)
{
    auto set = [](const char* name, const char* value) {
        return std::string(" push.d ") + value + "\n conv.d.v\n pop.v.v self $" + name + "$\n";
    };
    auto call = [](const char* name, std::vector<const char*> args) {
        std::string code;
        for (auto a = args.rbegin(); a != args.rend(); ++a)
            code += std::string(" push.d ") + *a + "\n conv.d.v\n";
        return code + " call.i " + name + " " + std::to_string(args.size()) + "\n popz.v\n";
    };
    struct Case {
        const char* name;
        std::string code;
    };
    const Case cases[] = {
        {"hspeed", set("hspeed", "2")},
        {"vspeed", set("vspeed", "-2")},
        {"speed", set("speed", "2")},
        {"gravity", set("gravity", "1")},
        {"motion_set", call("motion_set", {"90", "2"})},
        {"motion_add", call("motion_add", {"0", "2"})},
        {"move_towards_point", call("move_towards_point", {"50", "50", "2"})},
        {"path_start", call("path_start", {"0", "4", "0", "0"})},
    };
    std::string game = "path p_route\n point 0 0 100\n point 100 0 100\nend\n";
    for (size_t k = 0; k < std::size(cases); ++k) {
        const std::string n = std::to_string(k);
        game += "code w" + n + "\n" + cases[k].code + " exit.i\nend\nobject o" + n + "\n event 2 0 w" + n + "\nend\n";
    }
    // The built-in rows as the runner starts them, before the load that
    // resolves the names.
    Runner_InitBuiltinVariables();
    struct End {
        ~End() { Runner_EndBuiltinVariables(); }
    } end;
    ASSERT_TRUE(LoadGame(game)) << log_;
    UseRunnerMotion();
    for (size_t k = 0; k < std::size(cases); ++k) {
        SCOPED_TRACE(cases[k].name);
        CInstance* i = Create(int32_t(k));
        i->i_timer[0] = 2;
        Run_Update();
        EXPECT_EQ(g_InstanceQuietRoom, g_pCurrentRoom);
        Run_Update();  // the alarm writes, the walk moves
        EXPECT_TRUE(i->i_x != 0 || i->i_y != 0) << i->i_x << ", " << i->i_y;
        EXPECT_EQ(g_InstanceQuietRoom, nullptr);
        room_.Remove(i);
    }
}

// The other ways a resting room can get an instance to move: one entering
// the active list with its fields written in place (as a restore or an
// activation brings it), a saved game loaded over a resting one, and a
// position written as NaN (which the walk writes back, marking the box).
TEST_F(RunFrameTest, TheMotionWalkWakesForAnEnteringLoadedOrNaNInstance)
{
    ASSERT_TRUE(LoadGame("object o\nend\n")) << log_;
    UseRunnerMotion();
    CInstance* a = Create(0);
    HandleInstanceMovement(false);
    ASSERT_EQ(g_InstanceQuietRoom, g_pCurrentRoom);

    auto* b = new CInstance(0, 0, ++InstanceId, 0, true);
    InstanceIdMap_Add(b);
    GC_AddRoot(b);
    b->i_hspeed = 3;
    room_.AddActive(b);
    HandleInstanceMovement(false);
    EXPECT_EQ(b->i_x, 3.0f);
    b->SetHspeed(0);
    HandleInstanceMovement(false);
    ASSERT_EQ(g_InstanceQuietRoom, g_pCurrentRoom);

    a->SetVspeed(5);
    world_test::MemoryBuffer saved;
    a->Save(&saved);
    a->SetVspeed(0);
    HandleInstanceMovement(false);
    ASSERT_EQ(g_InstanceQuietRoom, g_pCurrentRoom);
    ASSERT_TRUE(a->Load(&saved, true));
    HandleInstanceMovement(false);
    EXPECT_EQ(a->i_y, 5.0f);
    a->SetVspeed(0);
    HandleInstanceMovement(false);
    ASSERT_EQ(g_InstanceQuietRoom, g_pCurrentRoom);

    a->SetPosition(std::nanf(""), 0);
    a->m_instFlags &= ~IF_BBOX_DIRTY;
    HandleInstanceMovement(false);
    EXPECT_TRUE(a->m_instFlags & IF_BBOX_DIRTY);
    EXPECT_EQ(g_InstanceQuietRoom, nullptr);
}

// Nothing marks a debugger as expected until the debug server exists: a
// layered game with debugging on runs its first frame at once. Only an
// expected debugger holds the frames back (the debugger tick alone runs).
TEST_F(RunFrameTest, TheGameWaitsForADebuggerOnlyWhenOneIsExpected)
{
    ASSERT_TRUE(LoadGame("header\n debug_off 0\n major 2\nend\n" + Logging("st", "step") +
                         "object o\n event 3 0 st\nend\n"))
        << log_;
    Create(0);
    g_RunPhaseHooks.debugTick = [] { Log().push_back("debugger"); };
    Run_Start();
    EXPECT_FALSE(g_RunFrame.waitingForDebugger);
    Run_Frame();
    EXPECT_EQ(Log(), (std::vector<std::string>{"step", "debugger"}));

    Log().clear();
    g_RunFrame.running = false;
    g_RunFrame.debuggerExpected = true;
    Run_Start();
    Run_Frame();
    EXPECT_EQ(Log(), std::vector<std::string>{"debugger"});
}

TEST(TimingBar, MarkersAreBoundedAndAnUnmatchedEndIsIgnored)
{
    TimingBar_BeginFrame();
    EXPECT_EQ(TimingBar_Depth(), 1);  // "Total"
    TimingBar_End();
    TimingBar_End();  // nothing open
    EXPECT_EQ(TimingBar_Depth(), 0);
    for (int i = 0; i < 1100; ++i) {
        TimingBar_Begin(0xFF, "m");
        TimingBar_End();
    }
    int32_t count = 0;
    const TimingMarker* markers = TimingBar_Markers(&count);
    EXPECT_EQ(count, TIMING_MAX_MARKERS);
    EXPECT_STREQ(markers[0].name, "Total");
    EXPECT_EQ(markers[0].colour, 0xFF000080u);
}

} // namespace
