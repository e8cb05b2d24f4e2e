// matrix_multiply as the interpreter calls it (two 16-element script arrays
// read, multiplied, the product made a new script array) against glm's
// product of the same two matrices plus making the same 16-element script
// array from it (goal at or below 1.5).
#include <benchmark/benchmark.h>

#include <glm/glm.hpp>
#include <glm/gtc/type_ptr.hpp>

#include <cstdio>
#include <cstring>

#include "graphics/Function_Gpu.h"
#include "script/Code_Array.h"
#include "script/Code_Value.h"
#include "vm/Code_Function.h"

namespace {

// Each timed iteration runs 1,000 products, so the reported time divided by 1,000 gives the cost
// of one product.
constexpr int kProducts = 1000;

// The same two matrices are held in both forms: script arrays for the built-in and glm matrices
// for the reference; glm's 1.0f constructor starts a and b as identity matrices.
struct Operands {
    BuiltinFunction multiply = nullptr;
    RValue args[2]{};
    glm::mat4 a{1.0f}, b{1.0f};
};

// The count 16 tells the variadic call how many doubles follow, so exactly sixteen are passed,
// each widened explicitly.
void FillArray(RValue* out, const float* m)
{
    CreateArrayFromReals(out, 16, double(m[0]), double(m[1]), double(m[2]), double(m[3]), double(m[4]),
                         double(m[5]), double(m[6]), double(m[7]), double(m[8]), double(m[9]), double(m[10]),
                         double(m[11]), double(m[12]), double(m[13]), double(m[14]), double(m[15]));
}

Operands& GetOperands()
{
    // Built once. If the lookup fails, the object is returned with multiply still null, which
    // KilnMatrixMultiply turns into a skip; the reference would then multiply the two identity
    // matrices.
    static Operands* ops = [] {
        auto* o = new Operands();
        RegisterGpuBuiltins(true);
        int32_t index = -1;
        const char* name = nullptr;
        int32_t argc = 0;
        if (!FindFunctionIndex("matrix_multiply", &index) || !GetBuiltinEntry(index, &name, &o->multiply, &argc))
            return o;
        float a[16], b[16];
        for (int i = 0; i < 16; ++i) {
            // For i = 3, a[3] = 3 x 0.5 + 1 = 2.5 and b[3] = (21 mod 11) x 0.25 - 1 = 1.5.
            a[i] = float(i % 5) * 0.5f + 1.0f;
            b[i] = float((i * 7) % 11) * 0.25f - 1.0f;
        }
        FillArray(&o->args[0], a);
        FillArray(&o->args[1], b);
        // The same 16 floats, in the same order as the script arrays, are copied into glm's
        // storage, so both sides start from identical values.
        std::memcpy(glm::value_ptr(o->a), a, sizeof a);
        std::memcpy(glm::value_ptr(o->b), b, sizeof b);
        return o;
    }();
    return *ops;
}

void KilnMatrixMultiply(benchmark::State& state)
{
    Operands& o = GetOperands();
    if (o.multiply == nullptr) {
        state.SkipWithError("matrix_multiply is not registered");
        return;
    }
    for (auto _ : state) {
        for (int i = 0; i < kProducts; ++i) {
            RValue result{};
            // The call passes null self and other, with two arguments: the two script arrays.
            o.multiply(result, nullptr, nullptr, 2, o.args);
            benchmark::DoNotOptimize(result);
            // Each result is released inside the loop, so the 1,000 arrays made per iteration do
            // not pile up.
            ReleaseValue(&result);
        }
    }
}

void RefMatrixMultiply(benchmark::State& state)
{
    Operands& o = GetOperands();
    for (auto _ : state) {
        for (int i = 0; i < kProducts; ++i) {
            // Marking a as possibly changed stops the compiler from computing the constant product
            // once and hoisting it out of the loop.
            benchmark::DoNotOptimize(o.a);
            // glm's operator* here computes b times a; swapping the operands changes the product,
            // because matrix products do not commute.
            const glm::mat4 product = o.b * o.a;
            RValue result{};
            FillArray(&result, glm::value_ptr(product));
            benchmark::DoNotOptimize(result);
            ReleaseValue(&result);
        }
    }
}

} // namespace

BENCHMARK(KilnMatrixMultiply)->Name("kiln:matrix_multiply")->Unit(benchmark::kMicrosecond);
BENCHMARK(RefMatrixMultiply)->Name("ref:matrix_multiply")->Unit(benchmark::kMicrosecond);
