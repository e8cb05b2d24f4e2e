// Appending 10^6 numbers to a script array, against the same program in
// Lua 5.4 (lua5.4 run as a process; it times its own loop with os.clock and
// prints the seconds, so start-up is not counted):
//  - array_push: the array_push built-in called once per element, with the
//    arguments on a stack as the interpreter passes them; Lua t[#t+1] = i;
//  - index_append: the element store of `a[i] = i` (ArraySetElement at the
//    length); Lua t[i] = i.
// Both sides build a fresh array per iteration and time only the appending
// (manual time on both sides, so that the pairs' names match): freeing ours
// is not timed, as Lua's table is freed after its clock stops.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "script/Code_Array.h"
#include "script/Code_ObjectSlots.h"
#include "script/Function_Array.h"

namespace {

constexpr int kElements = 1000000;

void FreeArray(RValue* value)
{
    RefDynamicArrayOfRValue* array = value->pArray;
    FreeObjectSlot(array->m_collectorSlot);
    delete array;
    SetUndefined(value);
}

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void KilnArrayPush(benchmark::State& state)
{
    const int n = kElements;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        RValue args[2];
        args[0].pArray = CreateArray();
        args[0].flags = 0;
        args[0].kind = VALUE_ARRAY;
        RValue result;
        SetUndefined(&result);
        for (int i = 0; i < n; ++i) {
            SetReal(&args[1], i);
            array_push(result, nullptr, nullptr, 2, args);
        }
        benchmark::DoNotOptimize(args[0].pArray->m_items);
        state.SetIterationTime(SecondsSince(start));
        if (args[0].pArray->m_length != n)
            state.SkipWithError("wrong length");
        FreeArray(&args[0]);
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void KilnIndexAppend(benchmark::State& state)
{
    const int n = kElements;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        RValue variable;
        variable.pArray = CreateArray();
        variable.flags = 0;
        variable.kind = VALUE_ARRAY;
        for (int i = 0; i < n; ++i) {
            RValue v;
            SetReal(&v, i);
            ArraySetElement(&variable, &v, nullptr, i);
        }
        benchmark::DoNotOptimize(variable.pArray->m_items);
        state.SetIterationTime(SecondsSince(start));
        if (variable.pArray->m_length != n)
            state.SkipWithError("wrong length");
        FreeArray(&variable);
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// Runs one Lua program that prints the seconds its loop took.
void LuaLoop(benchmark::State& state, const char* body)
{
    const int n = kElements;
    std::string command = "lua5.4 -e 'local n = " + std::to_string(n) +
                          " local t0 = os.clock() local t = {} " + body +
                          " local t1 = os.clock() assert(#t == n) io.write(string.format(\"%.9f\", t1 - t0))' 2>&1";
    for (auto _ : state) {
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr) {
            state.SkipWithError("lua5.4 could not be started");
            return;
        }
        char text[128] = {};
        const size_t got = fread(text, 1, sizeof(text) - 1, pipe);
        const int status = pclose(pipe);
        char* end = nullptr;
        const double seconds = strtod(text, &end);
        if (status != 0 || got == 0 || end == text) {
            state.SkipWithError(("lua5.4 failed: " + std::string(text)).c_str());
            return;
        }
        state.SetIterationTime(seconds);
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void LuaArrayPush(benchmark::State& state)
{
    LuaLoop(state, "for i = 1, n do t[#t + 1] = i end");
}

void LuaIndexAppend(benchmark::State& state)
{
    LuaLoop(state, "for i = 1, n do t[i] = i end");
}

} // namespace

// The same iteration count and manual timing on both sides of a pair.
#define ARRAY_PAIR(function, name) \
    BENCHMARK(function)->Name(name)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond)

ARRAY_PAIR(KilnArrayPush, "kiln:array_push/1000000");
ARRAY_PAIR(LuaArrayPush, "ref:array_push/1000000");
ARRAY_PAIR(KilnIndexAppend, "kiln:index_append/1000000");
ARRAY_PAIR(LuaIndexAppend, "ref:index_append/1000000");
