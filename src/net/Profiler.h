// The profiler: a call tree per frame of built-in calls (category 0), code
// entries (category 1) and named engine sections (category 6). The reports
// go to the debugger with every status reply, and to a text file when the
// command line asks for a dump ("-profiledump file seconds").
//
// One profiler exists for the run; instrumented sites call it only while
// ProfilerEnabled (the interpreter's active-this-frame byte) is set. Times
// are kept in ticks of the profiler's clock (the processor's invariant cycle
// counter where there is one, else microseconds of g_ProfilerClock) with the
// profiler's own bookkeeping subtracted, and leave it as microseconds: the
// report, the dump and the per-frame samples convert.
//
// Main thread only (the debugger thread only pauses and unpauses it).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vm/VM_Exec.h"   // the engine sections and the active-this-frame byte

class IBuffer;

// "HandleCollision", ...; null beyond the last section.
const char* Profiler_SectionName(int32_t section);

struct ProfileNode {
    uint32_t key = 0;        // category << 28 | id
    int64_t calls = 0;
    int64_t total = 0;       // ticks
    int32_t firstChild = -1;
    int32_t nextSibling = -1;
    int64_t thisFrame = 0;   // ticks
};

// The whole state, readable by tests.
struct ProfilerState {
    bool on = false;
    bool sampling = false;
    bool paused = false;
    bool insideFrame = false;
    bool keepFrameSamples = false;
    bool dumping = false;
    std::string dumpPath;
    int32_t dumpInterval = 0;   // seconds
    int64_t lastDump = -1;      // ticks, -1 before the first frame
    int64_t overhead = 0;
    int64_t frameCount = 0;
    int64_t frameTotal = 0;
    int64_t stepTotal = 0;
    int64_t wallTotal = 0;
    int64_t frameStart = -1;    // -1: none
    int64_t stepStart = 0;
    int64_t lastStepTime = 0;
    int32_t current = 0;
    std::string gameName;
    int32_t osType = 6;
    struct Entry {
        int32_t category;
        int32_t id;
        int32_t node;
        int64_t start;
    };
    std::vector<Entry> stack;
    std::vector<ProfileNode> nodes;
    std::vector<int32_t> samples;   // per-frame sample records
};
extern ProfilerState g_Profiler;

// The clock the profiler reads (µs); default Timing_Time, read through the
// cycle counter where there is one. Tests replace it before Profiler_Init,
// which picks the clock for the profiler's life.
extern int64_t (*g_ProfilerClock)();

// dumpPath null or empty: no dump. A path without a directory part goes into
// the save area. layered: the layer model (no per-frame samples are kept).
void Profiler_Init(const char* dumpPath, int32_t dumpIntervalSeconds, bool layered, const char* gameName,
                   int32_t osType);
void Profiler_FrameBegin();
void Profiler_FrameEnd();
void Profiler_Begin(int32_t category, int32_t id);
void Profiler_End();
void Profiler_BeginStep();
void Profiler_EndStep();
void Profiler_SetPaused(bool paused);
void Profiler_SetEnabled(bool sampling);
// The report at the end of a status reply; empties the tree and the
// counters unless it only wrote s32 0.
void Profiler_WriteToDebugger(IBuffer* reply);
// The dump file's text as it is written (for the dump and its tests).
std::string Profiler_DumpText();
void Profiler_Dump();
void Profiler_DumpAtExit();
void Profiler_Free();
