// Time sources through their built-ins after the real start-up: creation and
// ids, periods and their clipping, the firing rule, repetitions, callbacks
// that change the tree, the roots, call_later, the collector, game unload,
// the order the tree walks visit sources in and chains as deep as scripts
// can make them.
#include <cmath>
#include <limits>
#include <vector>

#include "script/Code_ObjectSlots.h"
#include "sequence/Function_TimeSource.h"
#include "sequence/SequenceTestSupport.h"
#include "sequence/TimeSource.h"

namespace {

using namespace sequence_test;

// A game with one trivial script, enough for the start-up to run. The sources call the test
// callback instead.
const char* const kTimeSourceGame = "code main\n push.d 1\n conv.d.v\n ret.v\nend\nscript main main\n";

class TimeSourceTest : public SequenceTest {
protected:
    // Every test starts from a loaded game with the test clock in use.
    void SetUp() override
    {
        SequenceTest::SetUp();
        ASSERT_TRUE(Load(kTimeSourceGame));
        UseClock();
    }

    // time_source_create with the callback; returns the id.
    int Create(double parent, double period, double units, double reps = 1, double expiry = 1)
    {
        return int(Num(Call("time_source_create",
                            {Value(parent), Value(period), Value(units), CallbackValue(), ArrayOf({}), Value(reps),
                             Value(expiry)})));
    }
    // A missing id yields nullptr through the cast, which several tests check.
    static CConfigurableTimeSource* Source(int id)
    {
        return static_cast<CConfigurableTimeSource*>(TimeSource_Find(id, false));
    }
};

TEST_F(TimeSourceTest, CreationGivesIdThreeAndWaitsForStart)
{
    std::string console;
    const Value id = Call("time_source_create", {Value(0), Value(1), Value(0), CallbackValue()}, &console);
    // Ids 0 to 2 belong to the built-in roots, so the first source made gets 3.
    EXPECT_EQ(Num(id), 3);
    EXPECT_EQ(console, "");
    EXPECT_EQ(Num(Call("time_source_get_state", {Value(3)})), TIMESOURCE_STATE_INITIAL);
    // Two seconds pass without a call because the source is not started yet.
    Frame(2000000, 2000000);
    EXPECT_EQ(Calls(), 0) << "a source in its initial state does not run";
    Call("time_source_start", {Value(3)});
    Frame(1000000, 1000000);
    EXPECT_EQ(Calls(), 1);

    // Root 2 cannot serve as a parent. The call prints an error and returns -1 rather than
    // throwing.
    EXPECT_EQ(Num(Call("time_source_create", {Value(2), Value(1), Value(0), CallbackValue()}, &console)), -1);
    EXPECT_EQ(console, "Error: Index 2 does not correspond to an existing time source\n");

    // Eight arguments are one too many, and the error gives the accepted range.
    EXPECT_EQ(ErrorOf([&] {
                  Call("time_source_create", {Value(0), Value(1), Value(0), CallbackValue(), ArrayOf({}), Value(1),
                                              Value(1), Value(0)});
              }),
              "time_source_create: 4-7 arguments are required");
    EXPECT_EQ(ErrorOf([&] { Call("time_source_reconfigure", {Value(3)}); }),
              "time_source_reconfigure: 4-7 arguments are required");
}

TEST_F(TimeSourceTest, ValidationErrorsLeaveNoSource)
{
    struct Row {
        std::initializer_list<Value> extra;  // units, then arguments 4..6
        const char* error;
    };
    // Each bad argument throws before a source is made: unit 5, a callback that cannot be called,
    // a non-array argument list, repetitions of -2 and expiry 2.
    EXPECT_EQ(ErrorOf([&] { Call("time_source_create", {Value(0), Value(1), Value(5), CallbackValue()}); }),
              "Illegal time source unit type: 5");
    EXPECT_EQ(ErrorOf([&] { Call("time_source_create", {Value(0), Value(1), Value(0), Value("x")}); }),
              "Time source callback must be a method or function");
    EXPECT_EQ(ErrorOf([&] { Call("time_source_create", {Value(0), Value(1), Value(0), CallbackValue(), Value(3)}); }),
              "Time source callback arguments must be an array");
    EXPECT_EQ(ErrorOf([&] {
                  Call("time_source_create", {Value(0), Value(1), Value(0), CallbackValue(), ArrayOf({}), Value(-2)});
              }),
              "Illegal time source repetition value: -2");
    EXPECT_EQ(ErrorOf([&] {
                  Call("time_source_create",
                       {Value(0), Value(1), Value(0), CallbackValue(), ArrayOf({}), Value(1), Value(2)});
              }),
              "Illegal time source expiry type: 2");
    // No source exists after the five failures.
    EXPECT_EQ(TimeSource_Count(), 0);
    // The ids the failed attempts took are not handed out again.
    EXPECT_GE(Create(0, 1, 0), 3);
}

TEST_F(TimeSourceTest, PeriodsAreClippedAndTruncated)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const char* const low = "Warning: Frame-based time source period was too low and will be clipped (min: 1).\n";
    const char* const fraction =
        "Warning: Non-integral period for a frame-based time source will be converted to an integer.\n";
    const char* const lowSeconds =
        "Warning: Second-based time source period was too low and will be clipped (min: 1e-6).\n";
    // Frame periods below 1, NaN included, clip to 1, and fractions are truncated. Second periods
    // below 1e-6 clip to 1e-6. Infinite and huge periods clamp without a warning, and the seconds
    // ceiling is the frame ceiling divided by 10^6, matching the microsecond periods seen below.
    struct Row {
        double period;
        int units;
        const char* warning;
        double got;  // time_source_get_period
    } rows[] = {
        {0.5, 1, low, 1},
        {2.5, 1, fraction, 2},
        {0.0000001, 0, lowSeconds, 1e-6},
        {0, 0, lowSeconds, 1e-6},
        {nan, 1, low, 1},
        {nan, 0, lowSeconds, 1e-6},
        {-inf, 0, lowSeconds, 1e-6},
        {inf, 1, "", 9.223372036854775e18},
        {inf, 0, "", 9.223372036854775e18 / 1e6},
        {1e300, 0, "", 9.223372036854775e18 / 1e6},
        {0.25, 0, "", 0.25},
    };
    for (const Row& row : rows) {
        std::string console;
        const Value id =
            Call("time_source_create", {Value(0), Value(row.period), Value(row.units), CallbackValue()}, &console);
        // The warning, or nothing, is the whole console output of the creation.
        EXPECT_EQ(console, row.warning) << row.period;
        EXPECT_EQ(Num(Call("time_source_get_period", {id})), row.got) << row.period;
        EXPECT_EQ(Num(Call("time_source_get_units", {id})), row.units);
    }
}

TEST_F(TimeSourceTest, SecondsFireOncePerStepAndKeepTheRest)
{
    // Period 0.1 s, repeating forever.
    const int id = Create(0, 0.1, 0, -1);
    Call("time_source_start", {Value(id)});
    // 250,000 us hold two and a half periods. One call is made, and 250,000 - 200,000 = 50,000 us
    // carry over, leaving 0.05 s to go.
    Frame(250000, 250000);
    EXPECT_EQ(Calls(), 1) << "whole extra periods are dropped";
    EXPECT_NEAR(Num(Call("time_source_get_time_remaining", {Value(id)})), 0.05, 1e-12);
    EXPECT_EQ(Source(id)->m_elapsed, 50000);
}

TEST_F(TimeSourceTest, NearestExpiryFiresEarlyOnlyWhenNearerThisStep)
{
    // Three ticks of 16,667 us leave 10,000 us (not fired: 10,000 is not
    // below 6,667) or 5,000 us (fired, the next period starts at -5,000).
    const int late = Create(0, 0.060001, 0, -1, 0);
    const int early = Create(0, 0.055001, 0, -1, 0);
    // Second periods are stored in microseconds, so 0.060001 s becomes 60,001. The last argument 0
    // selects the nearest expiry.
    ASSERT_EQ(Source(late)->m_period, 60001);
    ASSERT_EQ(Source(early)->m_period, 55001);
    Call("time_source_start", {Value(late)});
    Call("time_source_start", {Value(early)});
    for (int i = 0; i < 3; ++i)
        Frame(16667, 16667);
    EXPECT_EQ(Source(late)->m_completed, 0);
    EXPECT_EQ(Source(early)->m_completed, 1);
    // early fired with 5,000 us still to go, so the next period starts 5,000 us in debt.
    EXPECT_EQ(Source(early)->m_elapsed, -5000);
    Frame(16667, 16667);
    EXPECT_EQ(Source(late)->m_completed, 1);
    // A fourth tick brings late to 66,668 us, past 60,001, and the 6,667 beyond the period carry
    // over.
    EXPECT_EQ(Source(late)->m_elapsed, 66668 % 60001);

    // Expiry type 1 never fires before the period has run out.
    const int after = Create(0, 0.055001, 0, -1, 1);
    Call("time_source_start", {Value(after)});
    for (int i = 0; i < 3; ++i)
        Frame(16667, 16667);
    // Three ticks give 50,001 of 55,001 us, so expiry 1 makes no call.
    EXPECT_EQ(Source(after)->m_completed, 0);
}

TEST_F(TimeSourceTest, FramesCountStepsWhateverTheirLength)
{
    const int id = Create(1, 3, 1);
    Call("time_source_start", {Value(id)});
    Frame(1, 1);
    Frame(10000000, 10000000);
    EXPECT_EQ(Calls(), 0);
    Frame(0, 0);
    // A ten-second step still counts as one frame. Two frames pass without a call, and a
    // zero-length third frame fires.
    EXPECT_EQ(Calls(), 1);
}

TEST_F(TimeSourceTest, RepetitionsRunOutAndStartRunsThemAgain)
{
    const int id = Create(1, 1, 1, 3);
    Call("time_source_start", {Value(id)});
    for (int i = 0; i < 4; ++i)
        Frame(16667, 16667);
    // Three repetitions of a one-frame period: the fourth frame finds the source stopped.
    EXPECT_EQ(Calls(), 3);
    EXPECT_EQ(Num(Call("time_source_get_state", {Value(id)})), TIMESOURCE_STATE_STOPPED);
    EXPECT_EQ(Num(Call("time_source_get_reps_remaining", {Value(id)})), 0);
    EXPECT_EQ(Num(Call("time_source_get_reps_completed", {Value(id)})), 3);
    EXPECT_EQ(Num(Call("time_source_get_time_remaining", {Value(id)})), 0);
    // Starting again runs three more repetitions, and the completed count goes on from 3 to 6.
    Call("time_source_start", {Value(id)});
    for (int i = 0; i < 5; ++i)
        Frame(16667, 16667);
    EXPECT_EQ(Num(Call("time_source_get_reps_completed", {Value(id)})), 6);

    const int forever = Create(1, 1, 1, -1);
    Call("time_source_start", {Value(forever)});
    for (int i = 0; i < 10; ++i)
        Frame(16667, 16667);
    EXPECT_EQ(Num(Call("time_source_get_reps_completed", {Value(forever)})), 10);
    // With repetitions -1 the remaining count is undefined, and the source stays active.
    EXPECT_TRUE(IsUndefined(Call("time_source_get_reps_remaining", {Value(forever)})));
    EXPECT_EQ(Num(Call("time_source_get_state", {Value(forever)})), TIMESOURCE_STATE_ACTIVE);
}

TEST_F(TimeSourceTest, StopResetAndReconfigure)
{
    const int id = Create(1, 4, 1, 2);
    Call("time_source_stop", {Value(id)});
    EXPECT_EQ(Num(Call("time_source_get_state", {Value(id)})), TIMESOURCE_STATE_INITIAL)
        << "stopping a source never started changes nothing";
    Call("time_source_start", {Value(id)});
    // Two of the four frames pass. After the stop the remaining time reads the full period, 4.
    Frame(1, 1);
    Frame(1, 1);
    Call("time_source_stop", {Value(id)});
    EXPECT_EQ(Num(Call("time_source_get_state", {Value(id)})), TIMESOURCE_STATE_STOPPED);
    EXPECT_EQ(Num(Call("time_source_get_time_remaining", {Value(id)})), 4);
    // Reconfiguring to 0.5 s with arguments 7 and "x" and one repetition puts the source back in
    // its initial state, so it needs another start.
    Call("time_source_reconfigure", {Value(id), Value(0.5), Value(0), CallbackValue(), ArrayOf({Value(7), Value("x")}),
                                     Value(1)});
    EXPECT_EQ(Num(Call("time_source_get_state", {Value(id)})), TIMESOURCE_STATE_INITIAL);
    EXPECT_EQ(Num(Call("time_source_get_period", {Value(id)})), 0.5);
    Call("time_source_start", {Value(id)});
    Frame(500000, 500000);
    EXPECT_EQ(Calls(), 1);
    EXPECT_EQ(LastArgs(), (std::vector<std::string>{"7", "x"})) << "the arguments copy reaches the callback";
    // Reset sets the completed count back to 0.
    Call("time_source_reset", {Value(id)});
    EXPECT_EQ(Num(Call("time_source_get_reps_completed", {Value(id)})), 0);

    std::string console;
    Call("time_source_reset", {Value(1)}, &console);
    EXPECT_EQ(console, "Error: Cannot reset a built-in time source\n");
    Call("time_source_stop", {Value(0)}, &console);
    EXPECT_EQ(console, "Error: Cannot stop a built-in time source\n");
    // Reconfiguring a root reports through the reset message.
    Call("time_source_reconfigure", {Value(0), Value(1), Value(0), CallbackValue()}, &console);
    EXPECT_EQ(console, "Error: Cannot reset a built-in time source\n");
}

TEST_F(TimeSourceTest, CallbacksMayChangeTheTree)
{
    // Destroying its own source: fires once, deleted in the same pass.
    const int self = Create(1, 1, 1, -1);
    Call("time_source_start", {Value(self)});
    Action() = [self] { Call("time_source_destroy", {Value(self)}); };
    // The source fires and destroys itself inside its callback, and it is gone when the frame
    // ends. The next frame calls nothing.
    Frame(1, 1);
    EXPECT_EQ(Calls(), 1);
    EXPECT_FALSE(TimeSource_Root1()->HasChild(Source(self)));
    EXPECT_EQ(TimeSource_Count(), 0);
    Frame(1, 1);
    EXPECT_EQ(Calls(), 1);

    // A source made in a callback is first examined in the next step.
    const int maker = Create(1, 1, 1, 1);
    Call("time_source_start", {Value(maker)});
    Calls() = 0;
    int made = -1;
    // The action clears itself first, so the new source firing later creates nothing further.
    Action() = [this, &made] {
        Action() = nullptr;
        made = Create(0, 1e-6, 0, 1);
        Call("time_source_start", {Value(made)});
    };
    // made is created during this step's walk but is not examined until the next step, where 1 us
    // covers its 1e-6 s period.
    Frame(1, 1);
    EXPECT_EQ(Calls(), 1);
    EXPECT_EQ(Num(Call("time_source_get_reps_completed", {Value(made)})), 0);
    Frame(1, 1);
    EXPECT_EQ(Num(Call("time_source_get_reps_completed", {Value(made)})), 1);

    // Destroying a whole tree from inside one of its callbacks marks it; the
    // passes delete it afterwards.
    const int parent = Create(1, 100, 1);
    const int child = Create(parent, 1, 1, -1);
    Call("time_source_start", {Value(parent)});
    Action() = [parent] { Call("time_source_destroy", {Value(parent), Value(1)}); };
    // The child fires and destroys its parent's tree from inside its callback, and by the frame's
    // end the child no longer exists.
    Frame(1, 1);
    EXPECT_FALSE(Num(Call("time_source_exists", {Value(child)})));
    Frame(1, 1);
    EXPECT_EQ(TimeSource_Count(), 2) << "the finished maker and the source it made are left";
}

TEST_F(TimeSourceTest, DestroyRulesAndTheRoots)
{
    const int parent = Create(0, 1, 0);
    const int child = Create(parent, 1, 0);
    const int other = Create(1, 1, 1);
    std::string console;
    // A source with children is refused unless the tree flag is given.
    Call("time_source_destroy", {Value(parent)}, &console);
    EXPECT_EQ(console, "Error: Cannot destroy the time source (index 3) until its children have been destroyed\n");
    EXPECT_EQ(TimeSource_Count(), 3);
    EXPECT_EQ(Num(Call("time_source_get_parent", {Value(child)})), parent);

    Call("time_source_destroy", {Value(0)}, &console);
    EXPECT_EQ(console, "Error: Cannot destroy a built-in time source\n");
    Call("time_source_pause", {Value(0)}, &console);
    EXPECT_EQ(console, "Error: Cannot change the state of a stateless built-in time source\n");
    // Roots answer -1 for state and units and undefined for period.
    EXPECT_EQ(Num(Call("time_source_get_state", {Value(0)})), -1);
    EXPECT_EQ(Num(Call("time_source_get_units", {Value(1)})), -1);
    EXPECT_TRUE(IsUndefined(Call("time_source_get_period", {Value(1)})));
    EXPECT_TRUE(Num(Call("time_source_exists", {Value(1)})));
    // Root 1 is found by id, root 2 is not.
    EXPECT_FALSE(Num(Call("time_source_exists", {Value(2)})));

    // Pausing root 1 pauses its tree and not root 0's.
    Call("time_source_start", {Value(parent)});
    Call("time_source_start", {Value(other)});
    Call("time_source_pause", {Value(1)});
    EXPECT_EQ(Num(Call("time_source_get_state", {Value(other)})), TIMESOURCE_STATE_PAUSED);
    EXPECT_EQ(Num(Call("time_source_get_state", {Value(parent)})), TIMESOURCE_STATE_ACTIVE);
    Call("time_source_resume", {Value(1)});
    EXPECT_EQ(Num(Call("time_source_get_state", {Value(other)})), TIMESOURCE_STATE_ACTIVE);

    const Value children = Call("time_source_get_children", {Value(0)});
    // Only direct children are listed: 3, but not its child 4.
    EXPECT_EQ(Text(children), "[ 3 ]");
    // With the tree flag on root 0, its children go and the root stays, with no error. Only other,
    // under root 1, is left.
    Call("time_source_destroy", {Value(0), Value(1)}, &console);
    EXPECT_EQ(console, "");
    EXPECT_EQ(Text(Call("time_source_get_children", {Value(0)})), "[  ]");
    EXPECT_EQ(TimeSource_Count(), 1);
    Call("time_source_get_state", {Value(child)}, &console);
    EXPECT_EQ(console, "Error: Index 4 does not correspond to an existing time source\n");
}

TEST_F(TimeSourceTest, CallLaterRunsOnTheRealClockAndCancels)
{
    // call_later with period 1 and units 0 makes a one-shot source that the time_source built-ins
    // cannot find by id.
    const int id = int(Num(Call("call_later", {Value(1), Value(0), CallbackValue()})));
    EXPECT_FALSE(Num(Call("time_source_exists", {Value(id)}))) << "root 2's tree is not found by id";
    // Only the first Frame arguments add up to one second here: 999,999 us then 1 us fire the
    // call. The second arguments total only 33,334 us.
    Frame(999999, 16667);
    EXPECT_EQ(Calls(), 0);
    Frame(1, 16667);
    EXPECT_EQ(Calls(), 1);
    // Having fired once, the one-shot is gone, so there is no second call and cancelling it
    // reports an unknown index.
    Frame(1000000, 16667);
    EXPECT_EQ(Calls(), 1);
    std::string console;
    Call("call_cancel", {Value(id)}, &console);
    EXPECT_EQ(console, "Error: Index " + std::to_string(id) + " does not correspond to an existing time source\n");

    // Units 1 and a fourth argument of 1 fire every frame, adding 4 calls to the first. The cancel
    // then ends it with no message.
    const int loop = int(Num(Call("call_later", {Value(1), Value(1), CallbackValue(), Value(1)})));
    for (int i = 0; i < 4; ++i)
        Frame(16667, 16667);
    EXPECT_EQ(Calls(), 5);
    Call("call_cancel", {Value(loop)}, &console);
    EXPECT_EQ(console, "");
    Frame(16667, 16667);
    EXPECT_EQ(Calls(), 5);
    Call("call_cancel", {Value(2)}, &console);
    EXPECT_EQ(console, "Error: Cannot destroy a built-in time source\n");
    // The one-shot removed itself and cancel removed the loop, so no source is left.
    EXPECT_EQ(TimeSource_Count(), 0);
}

TEST_F(TimeSourceTest, BeatConversions)
{
    const double inf = std::numeric_limits<double>::infinity();
    struct Row {
        double x, expected;
    } rows[] = {{0.5, 120}, {0, inf}, {-1, inf}, {120, 0.5}};
    for (const Row& row : rows) {
        EXPECT_EQ(Num(Call("time_seconds_to_bpm", {Value(row.x)})), row.expected);
        EXPECT_EQ(Num(Call("time_bpm_to_seconds", {Value(row.x)})), row.expected);
    }
}

// Scans every slot of the object table for the pointer. Used below to tell whether a collection
// freed the object.
bool TimeSourceIsLive(const VXObjectBase* object)
{
    for (int32_t i = 0; i < g_ObjectSlots.m_capacity; ++i) {
        if (g_ObjectSlots.m_slots[i] == object)
            return true;
    }
    return false;
}

TEST_F(TimeSourceTest, MethodCallbackHeldOnlyByASourceSurvivesCollection)
{
    // Two method values, of which only held is passed to a source.
    Value held, loose;
    MakeMethodValue(&held.v);
    MakeMethodValue(&loose.v);
    VXObjectBase* heldObject = held.v.pObj;
    VXObjectBase* looseObject = loose.v.pObj;
    const int id = int(Num(Call("time_source_create", {Value(0), Value(1), Value(0), held})));
    // Both local values are cleared, leaving the source as the only holder of held's object.
    SetUndefined(&held.v);
    SetUndefined(&loose.v);
    GC_CollectAll();
    EXPECT_TRUE(TimeSourceIsLive(heldObject));
    EXPECT_FALSE(TimeSourceIsLive(looseObject)) << "the collection ran";
    Call("time_source_destroy", {Value(id)});
    GC_CollectAll();
    EXPECT_FALSE(TimeSourceIsLive(heldObject)) << "a deleted source no longer holds its callback";
}

TEST_F(TimeSourceTest, UnloadingTheGameDeletesEverySource)
{
    Create(0, 1, 0);
    Create(1, 1, 1);
    Call("call_later", {Value(1), Value(1), CallbackValue(), Value(1)});
    Call("time_source_pause", {Value(1)});
    EXPECT_EQ(TimeSource_Count(), 3);
    // Unloading deletes the sources under all three roots, call_later's included, and puts paused
    // root 1 back to active.
    Runner_UnloadGame();
    EXPECT_EQ(TimeSource_Count(), 0);
    EXPECT_EQ(TimeSource_Root1()->m_state, TIMESOURCE_STATE_ACTIVE);
    ASSERT_TRUE(Load(kTimeSourceGame));
    Frame(16667, 16667);
    EXPECT_EQ(Calls(), 0) << "the previous game's callbacks never fire";
    // Ids start again at 3 in the new game.
    EXPECT_EQ(Create(0, 1, 0), 3);
}

// Logs its id when deleted, before its children go.
class RecordingSource : public CConfigurableTimeSource {
public:
    // The base is built with the parent, and the constructor then adds the source to the parent's
    // children itself.
    RecordingSource(CTimeSource* parent, std::vector<int>& log) : CConfigurableTimeSource(parent), log_(log)
    {
        parent->AddChild(this);
    }
    ~RecordingSource() override { log_.push_back(m_id); }

private:
    // A reference, so the log vector must outlive every recording source.
    std::vector<int>& log_;
};

TEST_F(TimeSourceTest, WalksVisitTheTreeDepthFirstInListOrder)
{
    // 1 -> a (b (d, e), c), f: every source fires each frame.
    const int a = Create(1, 1, 1, -1);
    const int b = Create(a, 1, 1, -1);
    const int d = Create(b, 1, 1, -1);
    const int e = Create(b, 1, 1, -1);
    const int c = Create(a, 1, 1, -1);
    const int f = Create(1, 1, 1, -1);
    EXPECT_EQ(TimeSource_Count(), 6);
    Call("time_source_start", {Value(a)});
    Call("time_source_start", {Value(f)});
    std::vector<int> fired;
    // FindSourceInCallback from root 1 returns the source whose callback is running, so each call
    // logs its own id.
    Action() = [&fired] { fired.push_back(TimeSource_Root1()->FindSourceInCallback()->m_id); };
    Frame(1, 1);
    // The walk is depth first: each source fires before its children, and siblings fire in
    // creation order.
    EXPECT_EQ(fired, (std::vector<int>{a, b, d, e, c, f}));

    // Destroying b's tree from d's callback: e is skipped, b's subtree goes
    // before c fires.
    fired.clear();
    Action() = [&fired, b, d] {
        fired.push_back(TimeSource_Root1()->FindSourceInCallback()->m_id);
        if (fired.back() == d)
            Call("time_source_destroy", {Value(b), Value(1)});
    };
    Frame(1, 1);
    EXPECT_EQ(fired, (std::vector<int>{a, b, d, c, f}));
    // Three sources remain: a, c and f.
    EXPECT_EQ(TimeSource_Count(), 3);
    EXPECT_EQ(Source(e), nullptr);
    EXPECT_EQ(Source(c)->m_elapsed, 0) << "fired in both frames";

    Call("time_source_pause", {Value(a)});
    // Pausing a pauses c below it but not its sibling f.
    EXPECT_EQ(Source(c)->m_state, TIMESOURCE_STATE_PAUSED);
    EXPECT_EQ(Source(f)->m_state, TIMESOURCE_STATE_ACTIVE);

    // Deletion: each source before its children, children last first.
    std::vector<int> deleted;
    // Created with new; removing ra below deletes it and its whole subtree.
    auto* ra = new RecordingSource(TimeSource_Root0(), deleted);
    auto* rb = new RecordingSource(ra, deleted);
    auto* rd = new RecordingSource(rb, deleted);
    auto* re = new RecordingSource(rb, deleted);
    auto* rc = new RecordingSource(ra, deleted);
    // FindById searches only the subtree below the source it is called on.
    EXPECT_EQ(TimeSource_Root0()->FindById(re->m_id), re);
    EXPECT_EQ(TimeSource_Root1()->FindById(re->m_id), nullptr) << "another root's tree";
    EXPECT_EQ(ra->FindById(rc->m_id), rc);
    EXPECT_EQ(rb->FindById(rc->m_id), nullptr);
    re->m_inCallback = rc->m_inCallback = true;
    // With two flagged, the depth-first order reaches re, under rb, before rc.
    EXPECT_EQ(TimeSource_Root0()->FindSourceInCallback(), re);
    re->m_inCallback = rc->m_inCallback = false;
    // Deletion logs each parent before its children and takes the children last first: ra, then
    // rc, then rb, whose children go as re then rd.
    const std::vector<int> expected{ra->m_id, rc->m_id, rb->m_id, re->m_id, rd->m_id};
    TimeSource_Root0()->RemoveChild(ra);
    EXPECT_EQ(deleted, expected);
}

TEST_F(TimeSourceTest, ChainsAsDeepAsMemoryAllowsNeverOverflowTheStack)
{
    // A chain of 100,000 sources, each the only child of the one before.
    constexpr int kDepth = 100000;
    const Value callback = CallbackValue();
    // The C entry point is called directly: parent, period 1, frame units, the callback, no
    // arguments, one repetition and expiry 1.
    const int top = TimeSource_Create(1, 1, TIMESOURCE_UNITS_FRAMES, &callback.v, nullptr, 1, 1);
    int last = top;
    for (int i = 1; i < kDepth; ++i)
        last = TimeSource_Create(last, 1, TIMESOURCE_UNITS_FRAMES, &callback.v, nullptr, 1, 1);
    EXPECT_EQ(TimeSource_Count(), kDepth);
    // Starting the top of the chain reaches the bottom.
    Call("time_source_start", {Value(top)});
    EXPECT_EQ(Source(last)->m_state, TIMESOURCE_STATE_ACTIVE);
    // One frame fires every source once, and with one repetition each then stops.
    Frame(1, 1);
    EXPECT_EQ(Calls(), kDepth) << "the tick and the expiry pass reach the last source";
    EXPECT_EQ(Source(last)->m_state, TIMESOURCE_STATE_STOPPED);

    // The search for the running callback must also reach the bottom of the chain.
    Source(last)->m_inCallback = true;
    EXPECT_EQ(Source(top)->FindSourceInCallback(), Source(last));
    Source(last)->m_inCallback = false;
    // Destroying the tree from the top removes all 100,000 sources.
    Call("time_source_destroy", {Value(top), Value(1)});
    EXPECT_EQ(TimeSource_Count(), 0);
}

} // namespace
