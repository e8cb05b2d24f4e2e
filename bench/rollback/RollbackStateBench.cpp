// The instance section of a rollback state: saving and restoring 1000
// managed instances with 20 variables each (numbers, strings and one struct
// they all share) against a bare memcpy of the same bytes, the least a saved
// frame can cost. An 8-frame rollback of such a world is one restore and eight
// saves, which must fit in a 16.7 ms frame.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "GameBuilder.h"
#include "library/Game_State.h"
#include "rollback/RollbackStateGame.h"
#include "rollback/Rollback_State.h"
#include "script/Code_GC.h"
#include "script/Code_Object.h"
#include "shell/Run_Room.h"
#include "shell/Runner_Load.h"
#include "vm/Code_Load.h"
#include "vm/Code_Variable.h"
#include "vm/Script_Main.h"
#include "world/Instance_Class.h"
#include "world/Object_Main.h"
#include "world/Room_Class.h"
#include "world/Room_Main.h"

namespace {

constexpr int kInstances = 1000;
constexpr int kVariables = 20;

struct StateWorld {
    std::vector<uint8_t> file;
    std::vector<uint8_t> section;
    std::vector<int32_t> ids;
    bool ok = false;
    StateWorld()
    {
        std::vector<GameBuilderError> errors;
        if (!GameBuilder_Build(std::string("header\n version 17\nend\n") + rollback_test::kStateGame, file, errors))
            return;
        g_RunnerStartCollectorThread = false;
        g_CodeLoadExit = [](int) {};
        GameState_Start();
        if (!Game_LoadHeader(file.data(), file.size()) || !Game_LoadChunks(file.data(), file.size()) ||
            !Script_Prepare())
            return;
        Object_Prepare();
        if (!Room_Prepare())
            return;
        Run_InstallRoomHooks();
        if (!Run_GameStart())
            return;
        InstanceId = 200000;
        int32_t names[kVariables];
        for (int v = 0; v < kVariables; ++v)
            names[v] = Struct_GetOrAddMemberId(("v" + std::to_string(v)).c_str());
        RValue shared;
        MakeStructValue(&shared);
        CRoom* room = Room_Current();
        for (int i = 1; i < kInstances; ++i)  // the room's own mover is the first
            room->CreateInstanceAtDepth(0, 0, float(i), float(i));
        for (int i = 0; i < kInstances; ++i) {
            CInstance* instance = i == 0 ? InstanceIdMap_Find(100001) : InstanceIdMap_Find(200000 + i);
            for (int v = 0; v < kVariables; ++v) {
                RValue* slot = instance->FindOrAllocSlot(names[v]);
                ReleaseValue(slot);
                if (v == 0)
                    *slot = shared;
                else if (v < 12)
                    SetReal(slot, i * 0.5 + v);
                else
                    MakeStringValue(slot, ("text " + std::to_string(i * kVariables + v)).c_str());
            }
        }
        RollbackBytes b;
        if (!Rollback_SerializeInstances(b, ids))
            return;
        section.assign(b.Data(), b.Data() + b.Size());
        ok = true;
    }
};

StateWorld& World()
{
    static StateWorld world;
    return world;
}

void KilnSave(benchmark::State& state)
{
    StateWorld& w = World();
    if (!w.ok) {
        state.SkipWithError("the world did not start");
        return;
    }
    RollbackBytes b;
    std::vector<int32_t> ids;
    for (auto _ : state) {
        b.Clear();
        Rollback_SerializeInstances(b, ids);
        benchmark::DoNotOptimize(b.Data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(w.section.size()));
}

void KilnRestore(benchmark::State& state)
{
    StateWorld& w = World();
    if (!w.ok) {
        state.SkipWithError("the world did not start");
        return;
    }
    int64_t restores = 0;
    for (auto _ : state) {
        Rollback_RestoreInstances(w.section.data(), w.section.size(), 0, w.ids.data(), int32_t(w.ids.size()));
        // What each restore lets go (the struct it made), as a run's
        // collection step frees it.
        if (++restores % 64 == 0) {
            state.PauseTiming();
            GC_CollectAll();
            state.ResumeTiming();
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(w.section.size()));
}

void RefMemcpy(benchmark::State& state)
{
    StateWorld& w = World();
    std::vector<uint8_t> copy(w.section.size());
    for (auto _ : state) {
        memcpy(copy.data(), w.section.data(), w.section.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(w.section.size()));
}

} // namespace

BENCHMARK(KilnSave)->Name("kiln:save_1000x20");
BENCHMARK(RefMemcpy)->Name("ref:save_1000x20");
BENCHMARK(KilnRestore)->Name("kiln:restore_1000x20");
BENCHMARK(RefMemcpy)->Name("ref:restore_1000x20");
