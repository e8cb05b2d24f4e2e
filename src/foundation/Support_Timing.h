// Time and sleeping. All time of the runner is microseconds from one
// monotonic base taken by Timing_Init at start-up (the module init list runs
// it before the other modules start). The game-speed clock advances either by
// real time (free-running) or by exactly one frame of a fixed rate per tick.
// Every function here may be called from any thread; a GameSpeedTimer belongs
// to the thread that ticks it (the main loop).
#pragma once

#include <cstdint>

// Takes the monotonic base; Timing_Time starts near 0 afterwards.
void Timing_Init();
// Microseconds since the base.
int64_t Timing_Time();
// The base itself as an absolute monotonic reading, for callers that need the
// clock's own value (Timing_Time() + Timing_BaseTime()).
int64_t Timing_BaseTime();

// Nothing for 0 or less; the request is capped at 3,000,000 (3 seconds). Not
// precise: one usleep of the request. Precise: 1 ms naps while more than
// 1000 us remain, then a spin on the clock, so it never returns early.
void Timing_Sleep(int64_t microseconds, bool precise);
// The same, as the frame pacing calls it.
void Support_Sleep(int64_t microseconds, bool precise);

// A new copy of the variable's value (release with KILN_FREE), or null when
// the variable is unset.
char* GetEnvironmentString(const char* name);

struct GameSpeedTimer {
    int64_t elapsed = 0;    // microseconds advanced while not paused
    int64_t lastTick = 0;   // Timing_Time of the last tick (0 without a rate)
    uint8_t paused = 0;
    double fps = 0.0;       // 0 or below: free-running on real time
    int64_t lastFrame = 0;  // length of the last frame in microseconds
};

// Sets the rate and restarts the clock.
void GameSpeed_Set(GameSpeedTimer* timer, double fps);
// Restarts the clock at its current rate.
void GameSpeed_Reset(GameSpeedTimer* timer);
// Advances one frame: by exactly (long)(1,000,000 / fps) with a rate, else to now.
void GameSpeed_Tick(GameSpeedTimer* timer);
// The set rate; free-running: 30 before a frame has a length, else the rate of
// the last frame.
double GameSpeed_GetFPS(const GameSpeedTimer* timer);
