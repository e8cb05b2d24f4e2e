// Grids through their built-ins against the plainest code doing the same
// work: region set, add and sum over 2000 x 2000 cells against a loop over as
// many doubles; ds_grid_sort of 10^6 rows against std::stable_sort of (key,
// row) pairs; ds_grid_write of 10^6 reals against a loop spelling the same
// bytes in hexadecimal.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "ContainersBenchSupport.h"
#include "containers/DS_Grid.h"
#include "foundation/Support_Random.h"

namespace {

using namespace containers_bench;

// 2000 x 2000 gives 4,000,000 cells per region operation.
constexpr int kSide = 2000;
constexpr int kRows = 1000000;

void KilnGridRegion(benchmark::State& state)
{
    static Builtin create("ds_grid_create"), set("ds_grid_set_region"), add("ds_grid_add_region"),
        sum("ds_grid_get_sum"), destroy("ds_grid_destroy");
    // Each iteration sets every cell to 1 and then adds 2. The sum is therefore 3 x 4,000,000 =
    // 12,000,000 per iteration.
    const double g = create({Num(kSide), Num(kSide)});
    // The region's far corner, (1999, 1999).
    const RValue last = Num(kSide - 1);
    double total = 0;
    for (auto _ : state) {
        set({Num(g), Num(0), Num(0), last, last, Num(1)});
        add({Num(g), Num(0), Num(0), last, last, Num(2)});
        total += sum({Num(g), Num(0), Num(0), last, last});
    }
    benchmark::DoNotOptimize(total);
    destroy({Num(g)});
}

void RefGridRegion(benchmark::State& state)
{
    std::vector<double> cells(size_t(kSide) * kSide);
    double total = 0;
    for (auto _ : state) {
        for (double& c : cells)
            c = 1;
        // Stops the compiler from fusing the three loops, so the reference also makes three passes
        // over memory.
        benchmark::ClobberMemory();
        for (double& c : cells)
            c += 2;
        benchmark::ClobberMemory();
        double s = 0;
        for (double c : cells)
            s += c;
        total += s;
    }
    benchmark::DoNotOptimize(total);
}

// Column 0 holds random keys, column 1 the row's number.
void FillRows(CDS_Grid* grid)
{
    // A fixed seed gives this fill and RefGridSort the same key sequence.
    Random_SetSeed(7);
    for (int y = 0; y < kRows; ++y) {
        // 10^6 draws from 10^6 values repeat many keys. The row number kept in column 1 records
        // the original order of equal keys.
        RValue key = Num(double(Random_Int(1000000))), row = Num(y);
        grid->SetCell(0, y, &key);
        grid->SetCell(1, y, &row);
    }
}

void KilnGridSort(benchmark::State& state)
{
    static Builtin create("ds_grid_create"), sort("ds_grid_sort"), destroy("ds_grid_destroy");
    const double g = create({Num(2), Num(kRows)});
    for (auto _ : state) {
        state.PauseTiming();
        // Refilled untimed, because the sort leaves the rows ordered.
        FillRows(DsGridGet(int32_t(g)));
        state.ResumeTiming();
        sort({Num(g), Num(0), Num(1)});
    }
    destroy({Num(g)});
}

void RefGridSort(benchmark::State& state)
{
    std::vector<std::pair<double, int32_t>> rows(kRows);
    for (auto _ : state) {
        state.PauseTiming();
        Random_SetSeed(7);
        for (int y = 0; y < kRows; ++y)
            rows[size_t(y)] = {double(Random_Int(1000000)), y};
        state.ResumeTiming();
        // Compares keys only, so equal keys keep their row order.
        std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        benchmark::DoNotOptimize(rows.data());
    }
}

void KilnGridWrite(benchmark::State& state)
{
    static Builtin create("ds_grid_create"), destroy("ds_grid_destroy");
    static BuiltinFunction write = Fn("ds_grid_write");
    const double g = create({Num(1000), Num(1000)});
    CDS_Grid* grid = DsGridGet(int32_t(g));
    // Cell i goes to column i % 1000 and row i / 1000 with the value i * 0.25. For example, i =
    // 1001 puts 250.25 at (1, 1).
    for (int i = 0; i < kRows; ++i) {
        RValue v = Num(i * 0.25);
        grid->SetCell(i % 1000, i / 1000, &v);
    }
    for (auto _ : state) {
        RValue args[1] = {Num(g)}, result;
        SetUndefined(&result);
        // Called directly because the result is a string, which Builtin would drop. It is released
        // after each iteration.
        write(result, nullptr, nullptr, 1, args);
        benchmark::DoNotOptimize(result.pRefString);
        ReleaseValue(&result);
    }
    destroy({Num(g)});
}

void RefGridWrite(benchmark::State& state)
{
    // The same stream: magic, width, height, then (kind, double) per cell.
    std::vector<uint8_t> bytes(12 + size_t(kRows) * 12);
    // The first 12 bytes stay zero. Each cell takes 12 bytes from offset 12 + 12i: four zero
    // bytes, then the double.
    for (int i = 0; i < kRows; ++i) {
        const double d = i * 0.25;
        memset(&bytes[12 + size_t(i) * 12], 0, 4);
        memcpy(&bytes[16 + size_t(i) * 12], &d, 8);
    }
    static const char digits[] = "0123456789ABCDEF";
    for (auto _ : state) {
        // Each byte becomes two uppercase hex digits, high nibble first, so the text is twice the
        // byte count.
        std::string text(bytes.size() * 2, '\0');
        for (size_t i = 0; i < bytes.size(); ++i) {
            text[2 * i] = digits[bytes[i] >> 4];
            text[2 * i + 1] = digits[bytes[i] & 15];
        }
        benchmark::DoNotOptimize(text.data());
    }
}

// Redefined with plain BENCHMARK because these functions take no argument.
#define PAIR(name, kilnFn, refFn)                                                                       \
    BENCHMARK(kilnFn)->Name("kiln:" #name)->Unit(benchmark::kMillisecond)->Iterations(3);           \
    BENCHMARK(refFn)->Name("ref:" #name)->Unit(benchmark::kMillisecond)->Iterations(3)

PAIR(grid_region_2000, KilnGridRegion, RefGridRegion);
PAIR(grid_sort_1m, KilnGridSort, RefGridSort);
PAIR(grid_write_1m, KilnGridWrite, RefGridWrite);

} // namespace
