// One whole step (every update phase, drawing and UpdateActiveLists after
// each phase) of 10,000 instances of 10 objects whose step code is trivial,
// against an embedded Lua 5.4 calling a trivial method on 10,000 tables
// ("step"); and the step against the step events alone ("phases": what the
// phases without events add to the dispatch). Pacing at 30, 60 and 144
// frames per second prints the frame-start error against 1,000,000 / rate
// (mean and 99th percentile) and the share of a core the frames used. A
// step's code making 5,000 built-in and 5,000 script calls runs with the
// profiler sampling ("kiln:step_profiled") against the same code with the
// profiler off ("ref:step_profiled", named so that the pair's ratio prints).
#include <benchmark/benchmark.h>

#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "GameBuilder.h"
#include "net/Profiler.h"
#include "script/Code_GC.h"
#include "shell/Run_Frame.h"
#include "shell/Runner_Load.h"
#include "vm/Code_Load.h"
#include "vm/Code_Variable.h"
#include "vm/Script_Class.h"
#include "vm/Script_Main.h"
#include "vm/VM_Exec.h"
#include "world/Instance_Class.h"
#include "world/Object_Main.h"
#include "world/World_Seams.h"
#include "world/World_Step.h"

namespace {

constexpr int kInstances = 10000;
constexpr int kObjects = 10;

struct Lua {
    lua_State* L = luaL_newstate();
    Lua()
    {
        luaL_openlibs(L);
        luaL_dostring(L, R"LUA(
local Obj = {}
Obj.__index = Obj
function Obj:step() end
objects = {}
for i = 1, 10000 do objects[i] = setmetatable({x = 0, y = 0}, Obj) end
function step_all()
  local list = objects
  for i = 1, #list do list[i]:step() end
end
)LUA");
    }
    ~Lua() { lua_close(L); }
};

// The reference's tables are made before the game's instances, so that they
// lie together as in a Lua program of their own: made later, they would fill
// the gaps the instances' cache-line-aligned allocations leave.
Lua& LuaRef()
{
    static Lua lua;
    return lua;
}

struct KilnGame {
    std::vector<uint8_t> file;
    WorldRoomLists room;
    bool ok = false;
    KilnGame()
    {
        LuaRef();
        std::string text = "header\n version 17\n major 1\nend\ncode st\n exit.i\nend\n"
                           "code leaf\n push.i.i 0\n conv.i.v\n ret.v\nend\nscript leaf leaf\n"
                           "code work\n push.d 0\n conv.d.v\n pop.v.v global $k$\n"
                           "top:\n push.v global $k$\n push.d 5000\n conv.d.v\n set.v.v lt\n bf done\n"
                           " push.d -1\n conv.d.v\n call.i abs 1\n popz.v\n call.i leaf 0\n popz.v\n"
                           " push.v global $k$\n push.d 1\n conv.d.v\n add.v.v\n pop.v.v global $k$\n b top\n"
                           "done:\n exit.i\nend\nscript work work\n";
        for (int i = 0; i < kObjects; ++i)
            text += "object o" + std::to_string(i) + "\n event 3 0 st\nend\n";
        std::vector<GameBuilderError> errors;
        if (!GameBuilder_Build(text, file, errors))
            return;
        VM_Init();
        VM_InstallHooks();
        Variable_InstallMemberIdHooks();
        g_RunnerStartCollectorThread = false;
        g_CodeLoadExit = [](int) {};
        if (!Game_LoadHeader(file.data(), file.size()) || !Game_LoadChunks(file.data(), file.size()))
            return;
        Script_Prepare();
        Object_Prepare();
        Object_CreateEventLists();
        g_pCurrentRoom = &room;
        for (int i = 0; i < kInstances; ++i) {
            auto* instance = new CInstance(0, 0, ++InstanceId, i % kObjects, true);
            InstanceIdMap_Add(instance);
            GC_AddRoot(instance);
            room.AddActive(instance);
        }
        g_RunPhaseHooks.collect = [] {};
        ok = true;
    }
};

KilnGame& Game()
{
    static KilnGame game;
    return game;
}

void KilnStep(benchmark::State& state)
{
    if (!Game().ok) {
        state.SkipWithError("the game did not load");
        return;
    }
    for (auto _ : state) {
        Run_Update();
        Run_Draw();
    }
    state.SetItemsProcessed(state.iterations() * kInstances);
}

void KilnDispatchOnly(benchmark::State& state)
{
    if (!Game().ok) {
        state.SkipWithError("the game did not load");
        return;
    }
    for (auto _ : state)
        HandleStep(0);
    state.SetItemsProcessed(state.iterations() * kInstances);
}

void LuaStep(benchmark::State& state)
{
    Lua& lua = LuaRef();
    for (auto _ : state) {
        lua_getglobal(lua.L, "step_all");
        lua_call(lua.L, 0, 0);
    }
    state.SetItemsProcessed(state.iterations() * kInstances);
}

// Frames of an empty step at a room speed: the error of each frame's start
// against the period, and the CPU share of the whole run.
void Pacing(benchmark::State& state)
{
    const int rate = static_cast<int>(state.range(0));
    const int frames = rate;  // one second
    WorldRoomLists room;
    room.m_stepValues.speed = rate;
    WorldRoom* savedRoom = g_pCurrentRoom;
    g_pCurrentRoom = &room;
    std::vector<double> errors;
    double cpuShare = 0;
    for (auto _ : state) {
        errors.clear();
        Run_Start();
        Run_Frame();
        int64_t last = g_RunFrame.frameStart;
        const clock_t cpu0 = clock();
        const int64_t wall0 = Timing_Time();
        for (int i = 0; i < frames; ++i) {
            Run_Frame();
            errors.push_back(std::abs(double(g_RunFrame.frameStart - last) - 1e6 / rate));
            last = g_RunFrame.frameStart;
        }
        cpuShare = double(clock() - cpu0) / CLOCKS_PER_SEC / (double(Timing_Time() - wall0) / 1e6);
    }
    std::sort(errors.begin(), errors.end());
    double mean = 0;
    for (double e : errors)
        mean += e;
    mean /= double(errors.size());
    state.counters["mean_err_us"] = mean;
    state.counters["p99_err_us"] = errors[size_t(double(errors.size() - 1) * 0.99)];
    state.counters["cpu_share"] = cpuShare;
    g_pCurrentRoom = savedRoom;
}

// The step code of 10,000 calls, profiled or not: each iteration is one
// profiler frame around it.
void ProfiledWork(benchmark::State& state, bool profiled)
{
    if (!Game().ok) {
        state.SkipWithError("the game did not load");
        return;
    }
    const CScript* script = Script_Count() > 1 ? GetScript(1) : nullptr;
    CCode* work = script != nullptr ? script->GetCode() : nullptr;
    if (work == nullptr) {
        state.SkipWithError("no work script");
        return;
    }
    static bool initialised = false;
    if (!initialised) {
        Profiler_Init(nullptr, 0, true, "bench", 6);
        initialised = true;
    }
    g_VMProfiler.begin = Profiler_Begin;
    g_VMProfiler.end = Profiler_End;
    g_VMProfiler.setPaused = Profiler_SetPaused;
    Profiler_SetEnabled(profiled);
    for (auto _ : state) {
        Profiler_FrameBegin();
        ExecuteCode(work, g_pGlobalObject, g_pGlobalObject, nullptr, nullptr, 0, nullptr);
        Profiler_FrameEnd();
    }
    Profiler_SetEnabled(false);
    state.SetItemsProcessed(state.iterations() * 10000);
}

} // namespace

BENCHMARK_CAPTURE(ProfiledWork, profiled, true)->Name("kiln:step_profiled")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ProfiledWork, unprofiled, false)->Name("ref:step_profiled")->Unit(benchmark::kMicrosecond);
BENCHMARK(KilnStep)->Name("kiln:step")->Unit(benchmark::kMicrosecond);
BENCHMARK(LuaStep)->Name("ref:step")->Unit(benchmark::kMicrosecond);
BENCHMARK(KilnStep)->Name("kiln:phases")->Unit(benchmark::kMicrosecond);
BENCHMARK(KilnDispatchOnly)->Name("ref:phases")->Unit(benchmark::kMicrosecond);
BENCHMARK(Pacing)->Name("pacing")->Arg(30)->Arg(60)->Arg(144)->Iterations(1)->Unit(benchmark::kMillisecond);
