// The Hash map against std::unordered_map (insert, find, remove of integer
// and text keys), and CRC-32 against zlib's crc32.
//
// Both maps start empty and grow as they go. Text keys are not owned by
// either map: Hash keeps the const char*, the reference a std::string_view
// of the same bytes; lookups use separate copies of the texts, so both
// compare contents.
//
// The insert cases build a new map per round. Both maps' arrays come from
// the memory manager (the reference's through operator new), which keeps
// freed large blocks for reuse, so at 100000 keys a round reuses the last
// round's arrays instead of faulting in fresh pages.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/Hash.h"
#include "foundation/Support_Hashes.h"

namespace {

// n distinct keys in random order, then n keys that are not among them.
std::vector<int32_t> IntKeys(size_t n)
{
    // The fixed seed gives every integer case, and both maps, the same keys in the same order, so
    // the kiln and ref numbers compare like for like.
    std::mt19937 rng(1234);
    std::vector<int32_t> keys;
    keys.reserve(2 * n);
    // The map rejects repeated draws: emplace's second member is false when the key is already
    // present, so that draw is dropped and the loop draws again until 2n distinct values exist.
    std::unordered_map<int32_t, bool> seen;
    while (keys.size() < 2 * n) {
        // rng() yields a 32-bit unsigned value, so after the cast roughly half the keys are
        // negative and keys spread over the whole int32_t range.
        int32_t k = static_cast<int32_t>(rng());
        if (seen.emplace(k, true).second)
            keys.push_back(k);
    }
    return keys;
}

// Builds 2n texts "obj_player_" followed by i times a constant, modulo another, in decimal; for
// example, i = 0 gives "obj_player_0" and i = 1 gives "obj_player_54435579".
std::vector<std::string> TextKeys(size_t n)
{
    std::vector<std::string> keys;
    keys.reserve(2 * n);
    for (size_t i = 0; i < 2 * n; ++i)
        keys.push_back("obj_player_" + std::to_string(i * 2654435761u % 100000007u));
    return keys;
}

// ---- integer keys ----------------------------------------------------------

void KilnIntInsert(benchmark::State& state)
{
    // state.range(0) is the Arg from the registration below: 1000 or 100000.
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<int32_t> keys = IntKeys(n);
    for (auto _ : state) {
        // The map is declared inside the loop, so its construction, every growth step and its
        // destruction at the end of each round all fall inside the timed region.
        Hash<int32_t, int32_t> map(8);
        for (size_t i = 0; i < n; ++i)
            map.Insert(keys[i], static_cast<int32_t>(i));
        // Passing the count to DoNotOptimize keeps the compiler from discarding the inserts as
        // unused work.
        benchmark::DoNotOptimize(map.Count());
    }
    // Items are counted as n per round, so the reported rate is inserts per second and can be
    // compared across the two sizes.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}

void RefIntInsert(benchmark::State& state)
{
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<int32_t> keys = IntKeys(n);
    for (auto _ : state) {
        std::unordered_map<int32_t, int32_t> map;
        for (size_t i = 0; i < n; ++i)
            map[keys[i]] = static_cast<int32_t>(i);
        benchmark::DoNotOptimize(map.size());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}

// Half of the lookups hit, half miss.
void KilnIntFind(benchmark::State& state)
{
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<int32_t> keys = IntKeys(n);
    Hash<int32_t, int32_t> map(8);
    for (size_t i = 0; i < n; ++i)
        map.Insert(keys[i], static_cast<int32_t>(i));
    // Probes are keys[n/2] to keys[n/2 + n - 1]; for n = 1000 that is indices 500 to 1499, where
    // 500 to 999 were inserted and 1000 to 1499 were not.
    std::vector<int32_t> probes(keys.begin() + static_cast<ptrdiff_t>(n / 2),
                                keys.begin() + static_cast<ptrdiff_t>(n / 2 + n));
    for (auto _ : state) {
        // Adding the found values into sum and handing it to DoNotOptimize keeps every lookup from
        // being optimised away.
        int64_t sum = 0;
        for (int32_t k : probes)
            if (const int32_t* v = map.Find(k))
                sum += *v;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}

void RefIntFind(benchmark::State& state)
{
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<int32_t> keys = IntKeys(n);
    std::unordered_map<int32_t, int32_t> map;
    for (size_t i = 0; i < n; ++i)
        map[keys[i]] = static_cast<int32_t>(i);
    std::vector<int32_t> probes(keys.begin() + static_cast<ptrdiff_t>(n / 2),
                                keys.begin() + static_cast<ptrdiff_t>(n / 2 + n));
    for (auto _ : state) {
        int64_t sum = 0;
        for (int32_t k : probes) {
            auto it = map.find(k);
            if (it != map.end())
                sum += it->second;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}

// Each round removes every key (in another order than inserted) from a
// filled map; filling it again is not timed.
void KilnIntRemove(benchmark::State& state)
{
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<int32_t> keys = IntKeys(n);
    // Removal order is the first n keys reversed, so the last key inserted is the first one
    // removed.
    std::vector<int32_t> order(keys.begin(), keys.begin() + static_cast<ptrdiff_t>(n));
    std::reverse(order.begin(), order.end());
    // The map outlives the rounds: each round refills it with timing paused, so only the n
    // removals are measured, and any storage the map keeps after being emptied is reused by the
    // next refill.
    Hash<int32_t, int32_t> map(8);
    for (auto _ : state) {
        state.PauseTiming();
        for (size_t i = 0; i < n; ++i)
            map.Insert(keys[i], static_cast<int32_t>(i));
        state.ResumeTiming();
        for (int32_t k : order)
            map.Remove(k);
        benchmark::DoNotOptimize(map.Count());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}

void RefIntRemove(benchmark::State& state)
{
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<int32_t> keys = IntKeys(n);
    std::vector<int32_t> order(keys.begin(), keys.begin() + static_cast<ptrdiff_t>(n));
    std::reverse(order.begin(), order.end());
    // After erase, std::unordered_map keeps its bucket array, so refills after the first round do
    // not rehash; this matches what happens on the kiln side.
    std::unordered_map<int32_t, int32_t> map;
    for (auto _ : state) {
        state.PauseTiming();
        for (size_t i = 0; i < n; ++i)
            map[keys[i]] = static_cast<int32_t>(i);
        state.ResumeTiming();
        for (int32_t k : order)
            map.erase(k);
        benchmark::DoNotOptimize(map.size());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}

// ---- text keys -------------------------------------------------------------

void KilnTextInsert(benchmark::State& state)
{
    const size_t n = static_cast<size_t>(state.range(0));
    // The map stores pointers into these strings, so the vector must stay unchanged for as long as
    // the map is in use; nothing modifies it after this line.
    std::vector<std::string> keys = TextKeys(n);
    for (auto _ : state) {
        Hash<const char*, int32_t> map(8);
        for (size_t i = 0; i < n; ++i)
            map.Insert(keys[i].c_str(), static_cast<int32_t>(i));
        benchmark::DoNotOptimize(map.Count());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}

void RefTextInsert(benchmark::State& state)
{
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<std::string> keys = TextKeys(n);
    for (auto _ : state) {
        // Each string_view points into keys[i], so inserting copies no text bytes, matching Hash's
        // stored const char*.
        std::unordered_map<std::string_view, int32_t> map;
        for (size_t i = 0; i < n; ++i)
            map[keys[i]] = static_cast<int32_t>(i);
        benchmark::DoNotOptimize(map.size());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}

void KilnTextFind(benchmark::State& state)
{
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<std::string> keys = TextKeys(n);
    Hash<const char*, int32_t> map(8);
    for (size_t i = 0; i < n; ++i)
        map.Insert(keys[i].c_str(), static_cast<int32_t>(i));
    // The hit/miss split is the same as in the integer case: for n = 100000, probes 50000 to 99999
    // hit and 100000 to 149999 miss.
    std::vector<std::string> probes(keys.begin() + static_cast<ptrdiff_t>(n / 2),
                                    keys.begin() + static_cast<ptrdiff_t>(n / 2 + n));
    for (auto _ : state) {
        int64_t sum = 0;
        for (const std::string& k : probes)
            if (const int32_t* v = map.Find(k.c_str()))
                sum += *v;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}

void RefTextFind(benchmark::State& state)
{
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<std::string> keys = TextKeys(n);
    std::unordered_map<std::string_view, int32_t> map;
    for (size_t i = 0; i < n; ++i)
        map[keys[i]] = static_cast<int32_t>(i);
    std::vector<std::string> probes(keys.begin() + static_cast<ptrdiff_t>(n / 2),
                                    keys.begin() + static_cast<ptrdiff_t>(n / 2 + n));
    for (auto _ : state) {
        int64_t sum = 0;
        for (const std::string& k : probes) {
            // A C text as the runner's callers hold it: the length is found first.
            auto it = map.find(std::string_view(k.c_str()));
            if (it != map.end())
                sum += it->second;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}

void KilnTextRemove(benchmark::State& state)
{
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<std::string> keys = TextKeys(n);
    // These are copies of the first n keys in reverse order, so each Remove receives a different
    // pointer from the one that was inserted.
    std::vector<std::string> order(keys.begin(), keys.begin() + static_cast<ptrdiff_t>(n));
    std::reverse(order.begin(), order.end());
    Hash<const char*, int32_t> map(8);
    for (auto _ : state) {
        state.PauseTiming();
        for (size_t i = 0; i < n; ++i)
            map.Insert(keys[i].c_str(), static_cast<int32_t>(i));
        state.ResumeTiming();
        for (const std::string& k : order)
            map.Remove(k.c_str());
        benchmark::DoNotOptimize(map.Count());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}

void RefTextRemove(benchmark::State& state)
{
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<std::string> keys = TextKeys(n);
    std::vector<std::string> order(keys.begin(), keys.begin() + static_cast<ptrdiff_t>(n));
    std::reverse(order.begin(), order.end());
    std::unordered_map<std::string_view, int32_t> map;
    for (auto _ : state) {
        state.PauseTiming();
        for (size_t i = 0; i < n; ++i)
            map[keys[i]] = static_cast<int32_t>(i);
        state.ResumeTiming();
        for (const std::string& k : order)
            map.erase(std::string_view(k.c_str()));
        benchmark::DoNotOptimize(map.size());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}

// ---- CRC-32 ----------------------------------------------------------------

std::vector<uint8_t> CrcData(size_t n)
{
    // Each byte is the low 8 bits of a 32-bit draw; the fixed seed 99 gives both CRC cases
    // identical input.
    std::vector<uint8_t> data(n);
    std::mt19937 rng(99);
    for (uint8_t& b : data)
        b = static_cast<uint8_t>(rng());
    return data;
}

void KilnCrc32(benchmark::State& state)
{
    // The table set-up runs before the loop, so its cost is not counted in the per-buffer time.
    Crc32_InitTable();
    std::vector<uint8_t> data = CrcData(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(Crc32_Buffer(data.data(), static_cast<int>(data.size())));
    // Counting bytes rather than items makes the report a throughput in bytes per second.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void RefCrc32(benchmark::State& state)
{
    std::vector<uint8_t> data = CrcData(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(crc32(0, data.data(), static_cast<uInt>(data.size())));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

} // namespace

// Each kiln case has a ref twin under the same name after the prefix, both run at 1000 and at
// 100000 keys.
BENCHMARK(KilnIntInsert)->Name("kiln:hash_int_insert")->Arg(1000)->Arg(100000);
BENCHMARK(RefIntInsert)->Name("ref:hash_int_insert")->Arg(1000)->Arg(100000);
BENCHMARK(KilnIntFind)->Name("kiln:hash_int_find")->Arg(1000)->Arg(100000);
BENCHMARK(RefIntFind)->Name("ref:hash_int_find")->Arg(1000)->Arg(100000);
BENCHMARK(KilnIntRemove)->Name("kiln:hash_int_remove")->Arg(1000)->Arg(100000);
BENCHMARK(RefIntRemove)->Name("ref:hash_int_remove")->Arg(1000)->Arg(100000);
BENCHMARK(KilnTextInsert)->Name("kiln:hash_text_insert")->Arg(1000)->Arg(100000);
BENCHMARK(RefTextInsert)->Name("ref:hash_text_insert")->Arg(1000)->Arg(100000);
BENCHMARK(KilnTextFind)->Name("kiln:hash_text_find")->Arg(1000)->Arg(100000);
BENCHMARK(RefTextFind)->Name("ref:hash_text_find")->Arg(1000)->Arg(100000);
BENCHMARK(KilnTextRemove)->Name("kiln:hash_text_remove")->Arg(1000)->Arg(100000);
BENCHMARK(RefTextRemove)->Name("ref:hash_text_remove")->Arg(1000)->Arg(100000);
// The CRC cases run on a 64-byte buffer and on a 4096-byte buffer.
BENCHMARK(KilnCrc32)->Name("kiln:crc32")->Arg(64)->Arg(4096);
BENCHMARK(RefCrc32)->Name("ref:crc32")->Arg(64)->Arg(4096);
