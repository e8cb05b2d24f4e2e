/*
 * Checks the timing helpers against std::chrono::steady_clock: a microsecond clock counted from a
 * base that Timing_Init sets, sleeps that never end early and stop at a three-second cap, the
 * environment-string copy, and GameSpeedTimer, which advances either by a fixed frame or by
 * measured real time. Tests that need a fresh base call Timing_Init before reading the clock. The
 * timer tests call GameSpeed_Set first, then GameSpeed_Tick, and read the struct's fields
 * directly.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>

#include "foundation/MemoryManager.h"
#include "foundation/Support_Timing.h"

namespace {

using Clock = std::chrono::steady_clock;

// Measures real elapsed steady-clock time since start, truncated to whole microseconds; every
// sleep and clock reading below is checked against it.
int64_t MicrosecondsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

TEST(TimingTest, ClockStartsAtTheBaseAndFollowsTheMonotonicClock)
{
    // Right after Timing_Init the clock reads near zero, so the first reading must be under one
    // second. The base itself is a positive absolute value.
    Timing_Init();
    int64_t first = Timing_Time();
    EXPECT_GE(first, 0);
    EXPECT_LT(first, 1000000);
    EXPECT_GT(Timing_BaseTime(), 0);

    auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The clock must advance at least the 20 ms slept and at most the steady-clock time that
    // actually passed plus 1 ms of slack, so it neither lags behind nor runs ahead of the
    // monotonic clock.
    int64_t advanced = Timing_Time() - first;
    EXPECT_GE(advanced, 20000);
    EXPECT_LE(advanced, MicrosecondsSince(start) + 1000);
}

// The one long wait of the suite: a request above the cap sleeps the cap.
TEST(TimingTest, SleepIsCappedAtThreeSeconds)
{
    auto start = Clock::now();
    // The request is 5 s, but only 3 s to 4.5 s is accepted, so a sleep of the full 5 s fails the
    // test.
    Timing_Sleep(5000000, false);
    int64_t elapsed = MicrosecondsSince(start);
    EXPECT_GE(elapsed, 3000000);
    EXPECT_LT(elapsed, 4500000);
}

TEST(TimingTest, SleepNeverReturnsEarly)
{
    struct Row {
        const char* name;
        int64_t microseconds;
        bool precise;
    };
    const Row rows[] = {
        {"precise 1500", 1500, true},
        {"precise below one nap", 700, true},
        {"precise several naps", 12345, true},
        {"plain 1500", 1500, false},
    };
    // Each row goes through both Timing_Sleep and Support_Sleep with the same arguments. Each call
    // is timed on its own, and neither may return before the requested microseconds.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto start = Clock::now();
        Timing_Sleep(row.microseconds, row.precise);
        EXPECT_GE(MicrosecondsSince(start), row.microseconds);
        start = Clock::now();
        Support_Sleep(row.microseconds, row.precise);
        EXPECT_GE(MicrosecondsSince(start), row.microseconds);
    }
}

TEST(TimingTest, NonPositiveSleepReturnsAtOnce)
{
    auto start = Clock::now();
    Timing_Sleep(0, true);
    Timing_Sleep(-1000000, false);
    Timing_Sleep(-1000000, true);
    // Half a second is a loose bound: a zero or negative request must not turn into a long wait in
    // either mode.
    EXPECT_LT(MicrosecondsSince(start), 500000);
}

TEST(TimingTest, EnvironmentStringIsACopyOrNull)
{
    setenv("KILN_TIMING_TEST_VALUE", "abc def", 1);
    char* value = GetEnvironmentString("KILN_TIMING_TEST_VALUE");
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, "abc def");
    // This compares pointers, not text: the result must be a separate copy owned by the caller,
    // which is why it is released with KILN_FREE.
    EXPECT_NE(value, getenv("KILN_TIMING_TEST_VALUE"));
    KILN_FREE(value);

    // An empty value still gives a non-null empty copy; only an unset variable gives null.
    setenv("KILN_TIMING_TEST_VALUE", "", 1);
    value = GetEnvironmentString("KILN_TIMING_TEST_VALUE");
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, "");
    KILN_FREE(value);

    unsetenv("KILN_TIMING_TEST_VALUE");
    EXPECT_EQ(GetEnvironmentString("KILN_TIMING_TEST_VALUE"), nullptr);
}

TEST(GameSpeedTest, FixedRateAdvancesOneFrameWhateverTheRealTime)
{
    GameSpeedTimer timer;
    // A positive rate makes every tick step by a fixed frame of 1000000 / 60 = 16666 µs
    // (truncated), whatever real time passed between ticks.
    GameSpeed_Set(&timer, 60.0);
    EXPECT_EQ(timer.elapsed, 0);
    EXPECT_EQ(timer.lastFrame, 0);
    int64_t start = timer.lastTick;

    for (int frame = 1; frame <= 3; ++frame) {
        // Real time between ticks differs from one frame on purpose.
        std::this_thread::sleep_for(std::chrono::milliseconds(frame == 2 ? 40 : 0));
        GameSpeed_Tick(&timer);
        EXPECT_EQ(timer.lastFrame, 16666);
        EXPECT_EQ(timer.elapsed, 16666 * frame);
        // lastTick moves by whole frames from its starting value, so after frame 2's 40 ms sleep
        // it reads start + 33332, not start plus the real time.
        EXPECT_EQ(timer.lastTick, start + 16666 * frame);
    }
    EXPECT_EQ(GameSpeed_GetFPS(&timer), 60.0);

    // Paused: the frame still passes, elapsed stands still.
    timer.paused = 1;
    GameSpeed_Tick(&timer);
    EXPECT_EQ(timer.lastFrame, 16666);
    EXPECT_EQ(timer.elapsed, 16666 * 3);

    GameSpeed_Reset(&timer);
    EXPECT_EQ(timer.elapsed, 0);
    EXPECT_EQ(timer.paused, 0);
    EXPECT_EQ(timer.lastFrame, 0);
    // Reset clears elapsed, paused and lastFrame; lastTick only has to be no earlier than the
    // original start.
    EXPECT_GE(timer.lastTick, start);
}

TEST(GameSpeedTest, FreeRunningFollowsRealTime)
{
    Timing_Init();
    GameSpeedTimer timer;
    // A rate of 0 selects free running (so does -1, below). lastTick starts at 0, and before any
    // measured frame the FPS reads the default of 30.
    GameSpeed_Set(&timer, 0.0);
    EXPECT_EQ(timer.lastTick, 0);
    EXPECT_EQ(GameSpeed_GetFPS(&timer), 30.0);  // no frame yet

    GameSpeed_Tick(&timer);
    int64_t previous = timer.lastTick;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // In free running, lastFrame is the real gap between the two ticks, at least the 20 ms slept,
    // and the FPS is 1000000 divided by it; for example, a 25000 µs frame gives 40 FPS.
    GameSpeed_Tick(&timer);
    EXPECT_EQ(timer.lastFrame, timer.lastTick - previous);
    EXPECT_GE(timer.lastFrame, 20000);
    EXPECT_DOUBLE_EQ(GameSpeed_GetFPS(&timer), 1000000.0 / static_cast<double>(timer.lastFrame));

    // Setting a negative rate returns to free running, resetting lastTick to 0 and the FPS to the
    // default of 30 whatever frames came before.
    GameSpeed_Set(&timer, -1.0);
    EXPECT_EQ(timer.lastTick, 0);
    EXPECT_EQ(GameSpeed_GetFPS(&timer), 30.0);
}

}  // namespace
