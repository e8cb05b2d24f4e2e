// The monotonic clock, sleeping, environment lookup and the game-speed clock.
#include "foundation/Support_Timing.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "foundation/MemoryManager.h"

namespace {

// Written once at start-up, read from every thread.
std::atomic<int64_t> s_timingBase{0};
// Holds the same start-up reading as s_timingBase, so Timing_Time() + Timing_BaseTime() gives the
// absolute monotonic reading in microseconds.
std::atomic<int64_t> s_timingBaseAbsolute{0};

constexpr int64_t kMaxSleepMicroseconds = 3000000;

int64_t MonotonicNanoseconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int64_t MonotonicMicroseconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The result is truncated to whole microseconds: tv_sec 2 and tv_nsec 1500 give 2000001.5,
    // which becomes 2000001.
    return static_cast<int64_t>((static_cast<double>(now.tv_nsec) + static_cast<double>(now.tv_sec) * 1e9) / 1000.0);
}

}  // namespace

void Timing_Init()
{
    // One reading goes into both bases, so they always agree after Init.
    int64_t base = MonotonicMicroseconds();
    s_timingBase.store(base, std::memory_order_relaxed);
    s_timingBaseAbsolute.store(base, std::memory_order_relaxed);
}

int64_t Timing_Time()
{
    return MonotonicMicroseconds() - s_timingBase.load(std::memory_order_relaxed);
}

int64_t Timing_BaseTime()
{
    return s_timingBaseAbsolute.load(std::memory_order_relaxed);
}

void Timing_Sleep(int64_t microseconds, bool precise)
{
    if (microseconds <= 0)
        return;
    if (microseconds > kMaxSleepMicroseconds)
        microseconds = kMaxSleepMicroseconds;
    if (!precise) {
        usleep(static_cast<useconds_t>(microseconds));
        return;
    }
    // Nap in 1 ms steps, charging what really passed, then spin out the rest.
    // Measured in nanoseconds: whole-microsecond readings could end the wait
    // up to a microsecond per reading too soon.
    int64_t remaining = microseconds * 1000;
    // Example: a precise 2500 us gives 2,500,000 ns; a nap measured at 1,080,000 ns leaves
    // 1,420,000, a second nap leaves about 340,000, and that part is spun. An overshooting nap can
    // make remaining negative, which ends the spin at once.
    while (remaining > 1000000) {
        int64_t before = MonotonicNanoseconds();
        usleep(1000);
        remaining -= MonotonicNanoseconds() - before;
    }
    int64_t start = MonotonicNanoseconds();
    while (MonotonicNanoseconds() - start < remaining) {
    }
}

void Support_Sleep(int64_t microseconds, bool precise)
{
    Timing_Sleep(microseconds, precise);
}

char* GetEnvironmentString(const char* name)
{
    const char* value = getenv(name);
    if (value == nullptr)
        return nullptr;
    size_t length = strlen(value);
    char* copy = static_cast<char*>(KILN_ALLOC(length + 1, false));
    if (copy == nullptr)
        return nullptr;
    memcpy(copy, value, length + 1);
    return copy;
}

void GameSpeed_Set(GameSpeedTimer* timer, double fps)
{
    timer->fps = fps;
    GameSpeed_Reset(timer);
}

void GameSpeed_Reset(GameSpeedTimer* timer)
{
    timer->elapsed = 0;
    // With a rate, later ticks count from this reading; without one, Tick measures against real
    // time.
    timer->lastTick = timer->fps > 0.0 ? Timing_Time() : 0;
    timer->lastFrame = 0;
    timer->paused = 0;
}

void GameSpeed_Tick(GameSpeedTimer* timer)
{
    int64_t now;
    if (timer->fps > 0.0)
        now = timer->lastTick + static_cast<long>(1.0 / timer->fps * 1000000.0);
    else
        now = Timing_Time();
    timer->lastFrame = now - timer->lastTick;
    // A paused clock still records the frame length and moves lastTick, so resuming adds no jump
    // to elapsed.
    if (!timer->paused)
        timer->elapsed += timer->lastFrame;
    timer->lastTick = now;
}

double GameSpeed_GetFPS(const GameSpeedTimer* timer)
{
    if (timer->fps > 0.0)
        return timer->fps;
    if (timer->lastFrame < 1)
        return 30.0;
    // Example: a last frame of 20000 us gives 50 fps.
    return 1000000.0 / static_cast<double>(timer->lastFrame);
}
