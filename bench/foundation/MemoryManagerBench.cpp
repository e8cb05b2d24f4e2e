// Small-block allocate/free through the memory manager against glibc malloc,
// on one thread and on several. Each iteration allocates a batch of mixed
// small sizes, touches them, and frees them in a scrambled order.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "foundation/MemoryManager.h"

namespace {

constexpr int kBatch = 256;

template <typename Alloc, typename Free>
void Churn(benchmark::State& state, Alloc alloc, Free release)
{
    void* blocks[kBatch];
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            size_t size = 8 + (i * 37) % 240;
            blocks[i] = alloc(size);
            std::memset(blocks[i], i, 8);
        }
        for (int i = 0; i < kBatch; ++i)
            release(blocks[(i * 97) % kBatch]);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void KilnSmall(benchmark::State& state)
{
    Churn(state, [](size_t n) { return MemoryManager_Alloc(n, __FILE__, __LINE__, false); },
          [](void* p) { MemoryManager_Free(p); });
}

void MallocSmall(benchmark::State& state)
{
    Churn(state, [](size_t n) { return std::malloc(n); }, [](void* p) { std::free(p); });
}

} // namespace

BENCHMARK(KilnSmall)->Name("kiln:alloc_free_small")->Threads(1);
BENCHMARK(MallocSmall)->Name("ref:alloc_free_small")->Threads(1);
BENCHMARK(KilnSmall)->Name("kiln:alloc_free_small")->Threads(4)->UseRealTime();
BENCHMARK(MallocSmall)->Name("ref:alloc_free_small")->Threads(4)->UseRealTime();
