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

#include "RollbackBenchWorld.h"
#include "script/Code_GC.h"

namespace {

// The world and its instance section as saved once: a copy (outside
// bytes, checked when restored) and the block as written, with its seal.
struct StateWorld {
    std::vector<uint8_t> section;
    std::vector<int32_t> ids;
    uint8_t* block = nullptr;
    RollbackSeal seal;
    bool ok = false;
    StateWorld()
    {
        if (!rollback_bench::TheWorld().ok)
            return;
        RollbackBytes b;
        if (!Rollback_SerializeInstances(b, ids))
            return;
        section.assign(b.Data(), b.Data() + b.Size());
        block = b.Release(&seal);
        ok = seal.Valid();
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

void KilnRestore(benchmark::State& state, bool sealed)
{
    StateWorld& w = World();
    if (!w.ok) {
        state.SkipWithError("the world did not start");
        return;
    }
    const uint8_t* bytes = sealed ? w.block : w.section.data();
    const RollbackSeal* seal = sealed ? &w.seal : nullptr;
    int64_t restores = 0;
    for (auto _ : state) {
        Rollback_RestoreInstances(bytes, w.section.size(), 0, w.ids.data(), int32_t(w.ids.size()), nullptr, seal);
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
BENCHMARK_CAPTURE(KilnRestore, checked, false)->Name("kiln:restore_1000x20");
BENCHMARK(RefMemcpy)->Name("ref:restore_1000x20");
// The same restore of the block this process wrote, as a rollback loads its
// own saved frames.
BENCHMARK_CAPTURE(KilnRestore, sealed, true)->Name("kiln:restore_sealed_1000x20");
BENCHMARK(RefMemcpy)->Name("ref:restore_sealed_1000x20");
