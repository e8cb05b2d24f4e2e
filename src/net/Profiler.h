// The profiler: a call tree per frame of built-in calls (category 0), code
// entries (category 1) and named engine sections (category 6). The reports
// go to the debugger with every status reply, and to a text file when the
// command line asks for a dump ("-profiledump file seconds").
//
// One profiler exists for the run; instrumented sites call it only while
// ProfilerEnabled (the interpreter's active-this-frame byte) is set. Times
// are microseconds with the profiler's own bookkeeping subtracted.
//
// Main thread only (the debugger thread only pauses and unpauses it).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class IBuffer;

// The engine sections of category 6.
enum ProfilerSection : int32_t {
    PROF_HANDLE_COLLISION = 0,
    PROF_COLLISION_INSTANCE = 1,
    PROF_COMPUTE_BBOX = 2,
    PROF_PRECISE_COLLISION = 3,
    PROF_HANDLE_STEP = 4,
    PROF_INSTANCE_MOVEMENT = 5,
    PROF_PHYSICS_UPDATE = 6,
    PROF_UPDATE_ACTIVE_LISTS = 7,
    PROF_HANDLE_ALARM = 8,
    PROF_HANDLE_MOUSE = 9,
    PROF_HANDLE_OTHER = 10,
    PROF_PARTICLES = 11,
    PROF_DRAW_ROOM = 12,
    PROF_DRAW_THE_ROOM = 13,
    PROF_GRAPHICS_FLUSH = 14,
    PROF_SPRITE_DRAW = 15,
    PROF_SPRITE_DRAW_SIMPLE = 16,
    PROF_SOUND_TICK = 17,
    PROF_PROCESS_MESSAGES = 18,
    PROF_MAINLOOP = 19,
    PROF_ROOM_SPEED_SYNC = 20,
    PROF_DO_A_STEP = 21,
    PROF_ROUND_TRIP = 22,
    PROF_PROFILE_CODE = 23,
    PROF_TICK_DEBUGGER = 24,
    PROF_START_FRAME = 25,
    PROF_END_FRAME = 26,
    PROF_SECTION_COUNT = 27,
};
// "HandleCollision", ...; null beyond the last section.
const char* Profiler_SectionName(int32_t section);

struct ProfileNode {
    uint32_t key = 0;        // category << 28 | id
    int64_t calls = 0;
    int64_t total = 0;       // µs
    int32_t firstChild = -1;
    int32_t nextSibling = -1;
    int64_t thisFrame = 0;   // µs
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
    int64_t lastDump = -1;      // µs, -1 before the first frame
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

// The clock the profiler reads (µs); default Timing_Time. Tests replace it.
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
