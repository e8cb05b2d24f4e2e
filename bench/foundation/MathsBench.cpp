// The generator behind particles and shuffles, and the matrix product behind
// every world-view-projection update.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "foundation/Support_Matrix.h"
#include "foundation/Support_Random.h"

namespace {

void KilnRandomNext(benchmark::State& state)
{
    // Reseeding at the start of the case makes the timed sequence the same on every run.
    Random_SetSeed(1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(Random_Next());
    }
}
BENCHMARK(KilnRandomNext)->Name("kiln:random_next");

void RefRandomNext(benchmark::State& state)
{
    // The reference engine, std::mt19937, also uses seed 1 and returns one 32-bit value per call.
    std::mt19937 engine(1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(engine());
    }
}
BENCHMARK(RefRandomNext)->Name("ref:random_next");

// Each entry is sin(seed + i), so values lie in [-1, 1], and the seeds 0.5 and 1.5 give two
// different, non-trivial matrices.
void Fill(float* m, float seed)
{
    for (int i = 0; i < 16; ++i) {
        m[i] = std::sin(seed + static_cast<float>(i));
    }
}

void KilnMatrixMultiply(benchmark::State& state)
{
    float a[16], b[16], out[16];
    Fill(a, 0.5f);
    Fill(b, 1.5f);
    for (auto _ : state) {
        // Marking the inputs as observed in each round stops the compiler from computing the
        // product once and hoisting it out of the loop.
        benchmark::DoNotOptimize(a);
        Matrix_MultiplySimd(out, a, b);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(KilnMatrixMultiply)->Name("kiln:matrix_multiply");

// The scalar product as a plain triple loop.
void RefMatrixMultiply(benchmark::State& state)
{
    float a[16], b[16], out[16];
    Fill(a, 0.5f);
    Fill(b, 1.5f);
    for (auto _ : state) {
        benchmark::DoNotOptimize(a);
        for (int r = 0; r < 4; ++r) {
            for (int c = 0; c < 4; ++c) {
                float sum = 0.0f;
                for (int k = 0; k < 4; ++k) {
                    // Row-major product: out[r][c] is the sum over k of a[r][k] times b[k][c], so
                    // entry 1 uses a[0..3] with b[1], b[5], b[9] and b[13].
                    sum += a[r * 4 + k] * b[k * 4 + c];
                }
                out[r * 4 + c] = sum;
            }
        }
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(RefMatrixMultiply)->Name("ref:matrix_multiply");

}  // namespace
