// Allocation churn of short-lived structs beside a long-lived set, frame by
// frame, against the same program in Lua 5.4 ("lua5.4", run as a
// subprocess; it times itself).
//
// One frame: make 1000 structs {x, y, z, next} chained to each other (they
// die at the end of the frame), then replace 20 random entries of a
// long-lived set of 10000 structs {x, y, z} with new ones (old-to-young
// stores; the replaced ones die), then,
// on our side, one collection step. 500 frames per run.
//  - gc_struct_churn: the run's wall time with the collector thread in use
//    (throughput: structs per second in the counters);
//  - gc_struct_churn_mainthread: the same with the sweep freeing on the main
//    thread (the thread switched off);
//  - gc_struct_churn_pause: the longest frame of the run (our frame includes
//    its collection step; Lua collects incrementally inside its allocations).
// The churn cases also count where a run's time goes: its collection steps
// and the rest of the main thread's time (making and storing the structs),
// how many collections completed and how many objects each marked, and how
// large the collector's slot table grew against the most objects alive at a
// frame's end.
//
// Times are CPU times on both sides, as the reference's os.clock gives them:
// the run's from the process clock (the collector thread's work counts), a
// frame's and a step's from the main thread's clock (what the frame costs
// the game; a frame's collection step never waits for the thread, it
// retries next frame). Wall times ride along in counters ("wall_*"): on a
// loaded machine, or pinned to one CPU with the collector thread, they also
// hold whatever else ran on that CPU, which the reference's figures never do.
//
// Each case runs in a new process of its own (this program started again),
// so it begins where a fresh game begins (generation statistics,
// pacing, thresholds, the slot table and its free order, the pools and the
// map cache, the collector thread) and no case measures what an earlier one
// left; the order of cases does not change a case's figure. Within a case
// each run starts from a clean heap but keeps the generation statistics the
// last run left, as a game that builds a new long-lived set mid-game would.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "script/Code_GC.h"
#include "script/Code_GCThread.h"
#include "script/Code_Object.h"
#include "script/Code_ObjectSlots.h"

namespace {

constexpr int kFrames = 500;
constexpr int kPerFrame = 1000;
constexpr int kLongLived = 10000;
constexpr int kReplaced = 20;

// Member ids: x, y, z, next, then the set's entries.
constexpr int32_t kIdX = 100000;
constexpr int32_t kIdY = 100001;
constexpr int32_t kIdZ = 100002;
constexpr int32_t kIdNext = 100003;
constexpr int32_t kIdSet = 100004;
constexpr int32_t kIdEntries = 200000;

int32_t FindId(const char* name)
{
    return std::string(name) == "ObjectContainer" ? 100999 : -1;
}

void SetUpCollector()
{
    static bool ready = false;
    if (ready)
        return;
    ready = true;
    g_ScriptObjectHooks.findMemberId = FindId;
    g_ScriptObjectHooks.getOrAddMemberId = FindId;
    GC_CreateGlobalObjects(0);
    GC_EndLoading();
    GC_StartThread();
    // The frames here run back to back at a few thousand per second; the
    // thread paces itself by the game speed, which is told so.
    g_GCThreadHooks.framesPerSecond = [] { return 5000.0; };
}

struct Lcg {
    uint32_t seed = 12345;
    int Next(int n)
    {
        seed = static_cast<uint32_t>((uint64_t(seed) * 1103515245u + 12345u) % 2147483648u);
        return static_cast<int>(seed % static_cast<uint32_t>(n));
    }
};

VXObjectBase* NewPoint(double x, double y, double z, const RValue& next)
{
    RValue v;
    MakeStructValue(&v);
    VXObjectBase* s = v.pObj;
    SetReal(s->GetOwnVarRef(kIdX), x);
    SetReal(s->GetOwnVarRef(kIdY), y);
    SetReal(s->GetOwnVarRef(kIdZ), z);
    PushContextStack(s);
    AssignValue(s->GetOwnVarRef(kIdNext), &next);
    PopContextStack(1);
    return s;
}

RValue ObjectValue(VXObjectBase* o)
{
    RValue v;
    v.pObj = o;
    v.flags = 0;
    v.kind = VALUE_OBJECT;
    return v;
}

double CpuSeconds(clockid_t clock)
{
    timespec t{};
    clock_gettime(clock, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

double ProcessCpu() { return CpuSeconds(CLOCK_PROCESS_CPUTIME_ID); }
double ThreadCpu() { return CpuSeconds(CLOCK_THREAD_CPUTIME_ID); }

struct RunResult {
    double seconds;
    double longestFrame;
    double longestStep;
    double stepSeconds;  // the collection steps' share of the run
    double mainSeconds;  // the main thread's part of the run
    double wallSeconds;
    double longestFrameWall;
    int32_t liveAtEnd;
    int32_t liveMost;      // the most objects alive at a frame's end
    int32_t slotCapacity;  // the slot table's capacity at the run's end
    int64_t collections;   // collections completed during the frames
    int64_t marked;        // objects the completed collections marked
};

RunResult KilnRun(bool useThread)
{
    using Clock = std::chrono::steady_clock;
    SetUpCollector();
    // Each run starts from a clean heap, in the mode asked for (it takes
    // effect at the synchronisation point of this collection).
    GC_SetThreadRequested(useThread);
    GC_CollectAll();
    RValue none;
    SetUndefined(&none);
    VXObjectBase* set = AllocObject(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    {
        RValue v = ObjectValue(set);
        PushContextStack(g_pGlobalObject);
        AssignValue(g_pGlobalObject->GetOwnVarRef(kIdSet), &v);
        PopContextStack(1);
    }
    for (int i = 0; i < kLongLived; ++i) {
        RValue v = ObjectValue(NewPoint(i, i, i, none));
        PushContextStack(set);
        AssignValue(set->GetOwnVarRef(kIdEntries + i), &v);
        PopContextStack(1);
    }
    Lcg random;
    RunResult result{};
    const auto start = Clock::now();
    const double cpuStart = ProcessCpu();
    const double mainStart = ThreadCpu();
    // A completed collection stamps its generation's record with the
    // collection count (read here rather than through GC_GetStats, which
    // walks the whole slot table).
    auto lastCompleted = [](int32_t* generation) {
        int32_t last = -1;
        for (int32_t k = 0; k < GC_NUM_GENERATIONS; ++k) {
            if (g_GCGenerations[k].m_lastCollection > last) {
                last = g_GCGenerations[k].m_lastCollection;
                *generation = k;
            }
        }
        return last;
    };
    int32_t collectedGeneration = 0;
    int32_t lastCollection = lastCompleted(&collectedGeneration);
    for (int frame = 0; frame < kFrames; ++frame) {
        const auto frameStartWall = Clock::now();
        const double frameStart = ThreadCpu();
        RValue previous = none;
        for (int i = 0; i < kPerFrame; ++i)
            previous = ObjectValue(NewPoint(i, i * 2.0, frame, previous));
        for (int r = 0; r < kReplaced; ++r) {
            RValue v = ObjectValue(NewPoint(r, frame, 0, none));
            PushContextStack(set);
            AssignValue(set->GetOwnVarRef(kIdEntries + random.Next(kLongLived)), &v);
            PopContextStack(1);
        }
        const double stepStart = ThreadCpu();
        GC_Collect(-1);
        const double frameEnd = ThreadCpu();
        if (const int32_t last = lastCompleted(&collectedGeneration); last != lastCollection) {
            lastCollection = last;
            ++result.collections;
            result.marked += g_GCGenerations[collectedGeneration].m_marked;
        }
        const auto frameEndWall = Clock::now();
        result.longestFrame = std::max(result.longestFrame, frameEnd - frameStart);
        result.longestFrameWall =
            std::max(result.longestFrameWall, std::chrono::duration<double>(frameEndWall - frameStartWall).count());
        const double step = frameEnd - stepStart;
        result.longestStep = std::max(result.longestStep, step);
        result.stepSeconds += step;
        result.liveMost = std::max(result.liveMost, g_ObjectSlots.m_liveCount);
    }
    result.seconds = ProcessCpu() - cpuStart;
    result.mainSeconds = ThreadCpu() - mainStart;
    result.wallSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.liveAtEnd = g_ObjectSlots.m_liveCount;
    result.slotCapacity = g_ObjectSlots.m_capacity;
    // The set goes with the next collections.
    PushContextStack(g_pGlobalObject);
    AssignValue(g_pGlobalObject->GetOwnVarRef(kIdSet), &none);
    PopContextStack(1);
    return result;
}

// Each case's runs are made by a new process of this program (started
// afresh, not forked: a forked child would share this process's pages and
// pay copy-on-write faults no game pays), told by this variable what to run:
// "<thread 0|1> <runs> <result fd>". It runs the hidden case below and
// writes the runs' results to the fd.
constexpr const char* kChildVariable = "KILN_GCBENCH_CHILD";
constexpr const char* kChildCase = "gcbench_child_process";

void ChildRuns(benchmark::State& state)
{
    (void)state;
    int thread = 0;
    long long count = 0;
    int fd = -1;
    const char* what = std::getenv(kChildVariable);
    if (what == nullptr || std::sscanf(what, "%d %lld %d", &thread, &count, &fd) != 3 || fd < 0)
        _exit(2);
    bool ok = true;
    for (long long i = 0; i < count && ok; ++i) {
        const RunResult r = KilnRun(thread != 0);
        ok = write(fd, &r, sizeof(r)) == static_cast<ssize_t>(sizeof(r));
    }
    // No exit handlers: the collector thread and the heap simply go.
    _exit(ok ? 0 : 1);
}

// Registered in the child only, so a normal run never lists it.
const bool g_childRegistered = std::getenv(kChildVariable) != nullptr &&
                               benchmark::RegisterBenchmark(kChildCase, ChildRuns)->Iterations(1) != nullptr;

// The case's runs, made in a new process that starts as a fresh game does
// (this process never sets up the collector). False, with the reason, when
// the child failed.
bool KilnRunsApart(bool useThread, int64_t count, std::vector<RunResult>* runs, std::string* error)
{
    int fds[2];
    if (pipe(fds) != 0) {
        *error = "pipe failed";
        return false;
    }
    const std::string what =
        std::to_string(useThread ? 1 : 0) + " " + std::to_string(count) + " " + std::to_string(fds[1]);
    const std::string filter = std::string("--benchmark_filter=^") + kChildCase + "/";
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        close(fds[0]);
        close(fds[1]);
        *error = "fork failed";
        return false;
    }
    if (child == 0) {
        close(fds[0]);
        const int quiet = open("/dev/null", O_WRONLY);
        if (quiet >= 0) {
            dup2(quiet, 1);
            dup2(quiet, 2);
        }
        setenv(kChildVariable, what.c_str(), 1);
        execl("/proc/self/exe", "kiln_bench_script", filter.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    runs->assign(static_cast<size_t>(count), RunResult{});
    const size_t want = sizeof(RunResult) * static_cast<size_t>(count);
    size_t got = 0;
    auto* bytes = reinterpret_cast<char*>(runs->data());
    while (got < want) {
        const ssize_t n = read(fds[0], bytes + got, want - got);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (got != want || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *error = "the benchmark's child process failed";
        return false;
    }
    return true;
}

const char* kLuaProgram = R"(
local F, K, L, R = 500, 1000, 10000, 20
local clock = os.clock
local set = {}
for i = 1, L do set[i] = {x = i, y = i, z = i} end
local seed = 12345
local function rnd(n)
  seed = (seed * 1103515245 + 12345) % 2147483648
  return seed % n + 1
end
local longest = 0
local t0 = clock()
for f = 0, F - 1 do
  local fs = clock()
  local prev = nil
  for i = 0, K - 1 do
    prev = {x = i, y = i * 2, z = f, next = prev}
  end
  for r = 0, R - 1 do
    set[rnd(L)] = {x = r, y = f, z = 0}
  end
  local fe = clock()
  if fe - fs > longest then longest = fe - fs end
end
print(string.format("%.9f %.9f", clock() - t0, longest))
)";

bool LuaRun(RunResult* result, std::string* error)
{
    char path[] = "/tmp/kiln_gcbench_XXXXXX.lua";
    const int fd = mkstemps(path, 4);
    if (fd < 0) {
        *error = "mkstemps failed";
        return false;
    }
    close(fd);
    std::ofstream(path) << kLuaProgram;
    FILE* pipe = popen((std::string("lua5.4 ") + path + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        std::remove(path);
        *error = "cannot run lua5.4";
        return false;
    }
    char line[256] = {};
    const bool read = fgets(line, sizeof(line), pipe) != nullptr;
    const int status = pclose(pipe);
    std::remove(path);
    if (!read || status != 0 || std::sscanf(line, "%lf %lf", &result->seconds, &result->longestFrame) != 2) {
        *error = std::string("lua5.4 failed: ") + line;
        return false;
    }
    return true;
}

void Report(benchmark::State& state, const RunResult& total, double longest, int runs)
{
    state.counters["structs_per_s"] =
        benchmark::Counter(double(kFrames) * (kPerFrame + kReplaced) * runs / total.seconds);
    state.counters["longest_frame_us"] = benchmark::Counter(longest * 1e6);
}

void KilnChurn(benchmark::State& state, bool useThread)
{
    RunResult total{};
    double longest = 0;
    double longestStep = 0;
    int32_t live = 0;
    int32_t liveMost = 0;
    int32_t capacity = 0;
    std::vector<RunResult> results;
    std::string error;
    if (!KilnRunsApart(useThread, state.max_iterations, &results, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    size_t next = 0;
    for (auto _ : state) {
        const RunResult& r = results[next++];
        live = std::max(live, r.liveAtEnd);
        liveMost = std::max(liveMost, r.liveMost);
        capacity = std::max(capacity, r.slotCapacity);
        state.SetIterationTime(r.seconds);
        total.seconds += r.seconds;
        total.stepSeconds += r.stepSeconds;
        total.mainSeconds += r.mainSeconds;
        total.wallSeconds += r.wallSeconds;
        total.collections += r.collections;
        total.marked += r.marked;
        longest = std::max(longest, r.longestFrame);
        longestStep = std::max(longestStep, r.longestStep);
        total.longestFrameWall = std::max(total.longestFrameWall, r.longestFrameWall);
    }
    Report(state, total, longest, static_cast<int>(state.iterations()));
    state.counters["longest_gc_step_us"] = benchmark::Counter(longestStep * 1e6);
    const double runs = static_cast<double>(state.iterations());
    state.counters["gc_steps_ms_per_run"] = benchmark::Counter(total.stepSeconds * 1e3 / runs);
    state.counters["rest_ms_per_run"] = benchmark::Counter((total.mainSeconds - total.stepSeconds) * 1e3 / runs);
    state.counters["wall_ms_per_run"] = benchmark::Counter(total.wallSeconds * 1e3 / runs);
    state.counters["wall_longest_frame_us"] = benchmark::Counter(total.longestFrameWall * 1e6);
    state.counters["live_objects_at_end"] = benchmark::Counter(live);
    state.counters["live_objects_most"] = benchmark::Counter(liveMost);
    state.counters["slot_capacity"] = benchmark::Counter(capacity);
    state.counters["collections_per_run"] = benchmark::Counter(double(total.collections) / runs);
    state.counters["marked_per_collection"] =
        benchmark::Counter(total.collections > 0 ? double(total.marked) / double(total.collections) : 0.0);
}

void KilnChurnPause(benchmark::State& state)
{
    double longest = 0;
    double longestWall = 0;
    std::vector<RunResult> runs;
    std::string error;
    if (!KilnRunsApart(true, state.max_iterations, &runs, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    size_t next = 0;
    for (auto _ : state) {
        const RunResult& r = runs[next++];
        state.SetIterationTime(r.longestFrame);
        longest = std::max(longest, r.longestFrame);
        longestWall = std::max(longestWall, r.longestFrameWall);
    }
    state.counters["longest_frame_us"] = benchmark::Counter(longest * 1e6);
    state.counters["wall_longest_frame_us"] = benchmark::Counter(longestWall * 1e6);
}

void LuaChurn(benchmark::State& state)
{
    RunResult total{};
    double longest = 0;
    for (auto _ : state) {
        RunResult r{};
        std::string error;
        if (!LuaRun(&r, &error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        state.SetIterationTime(r.seconds);
        total.seconds += r.seconds;
        longest = std::max(longest, r.longestFrame);
    }
    Report(state, total, longest, static_cast<int>(state.iterations()));
}

void LuaChurnPause(benchmark::State& state)
{
    double longest = 0;
    for (auto _ : state) {
        RunResult r{};
        std::string error;
        if (!LuaRun(&r, &error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        state.SetIterationTime(r.longestFrame);
        longest = std::max(longest, r.longestFrame);
    }
    state.counters["longest_frame_us"] = benchmark::Counter(longest * 1e6);
}

} // namespace

BENCHMARK_CAPTURE(KilnChurn, thread, true)
    ->Name("kiln:gc_struct_churn")
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(LuaChurn)->Name("ref:gc_struct_churn")->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(KilnChurn, mainthread, false)
    ->Name("kiln:gc_struct_churn_mainthread")
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(LuaChurn)
    ->Name("ref:gc_struct_churn_mainthread")
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(KilnChurnPause)
    ->Name("kiln:gc_struct_churn_pause")
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(LuaChurnPause)
    ->Name("ref:gc_struct_churn_pause")
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMicrosecond);
