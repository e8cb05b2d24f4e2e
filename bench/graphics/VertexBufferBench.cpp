// Script vertex buffers on a GL context of their own (Mesa llvmpipe under
// Xvfb in CI).
//
// kiln:vertex_write_release / kiln:vertex_write_checked: 10,000 vertices of
//   position, colour and texture coordinate written through the built-ins'
//   entry points (the release writers, then the validating ones), as the
//   interpreter calls them. ref: a C++ loop storing the same values.
//   ref-calls: the same calls to a built-in that only sets its result (what
//   the calls and their argument values cost before any writer work).
// kiln:vertex_submit: one buffer of 1,000,000 24-byte triangle-list vertices
//   handed to the batch, which uploads them whole to its stream buffer object
//   (the pending draw is dropped untimed, never drawn).
//   ref: memcpy of the same bytes.
// kiln:vertex_draw: the same vertices frozen and drawn from their buffer
//   object; ref: submitted (one upload) and drawn from the batch's stream
//   object (frozen against unfrozen, glFinish included).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "graphics/Graphics_DeviceM.h"
#include "graphics/Graphics_VertexBuffer.h"
#include "graphics/Graphics_VertexFormat.h"
#include "script/Code_Value.h"
#include "support/GLTestContext.h"
#include "vm/Code_Function.h"

namespace {

constexpr int kWrites = 10000;
constexpr int kSubmitVertices = 1000000;

struct Scene {
    GLTestContext context;
    bool ready = false;
    std::string why;
    int32_t format = -1;
};

Scene& GetScene()
{
    static Scene* scene = [] {
        auto* s = new Scene();
        if (!s->context.Open(64, 64, &s->why))
            return s;
        if (!Graphics_InitDevice(&GLTestContext::GetProc, 64, 64, 0)) {
            s->why = "device start-up failed";
            return s;
        }
        FreeBuiltins();
        VertexBuffer_RegisterBuiltins();
        const int32_t types[] = {3, 5, 2}, usages[] = {1, 2, 4};
        s->format = VertexFormat_CreateFrom(types, usages, 3);
        s->ready = true;
        return s;
    }();
    return *scene;
}

BuiltinFunction Find(const char* name)
{
    int32_t index = -1;
    FindFunctionIndex(name, &index);
    const BuiltinEntry* e = Builtin_At(index);
    return e != nullptr ? e->function : nullptr;
}

RValue Real(double d)
{
    RValue v;
    SetReal(&v, d);
    return v;
}

struct Caller {
    BuiltinFunction begin, end, position, colour, texcoord;
    Caller()
        : begin(Find("vertex_begin")), end(Find("vertex_end")), position(Find("vertex_position_3d")),
          colour(Find("vertex_colour")), texcoord(Find("vertex_texcoord"))
    {
    }
    // A write pass of n vertices into buffer b, as scripts make it.
    void Fill(int32_t b, int32_t format, int n) const
    {
        RValue result;
        RValue args[4] = {Real(b), Real(format), Real(0), Real(0)};
        begin(result, nullptr, nullptr, 2, args);
        for (int i = 0; i < n; i++) {
            RValue p[4] = {Real(b), Real(i & 63), Real(i >> 6 & 63), Real(0)};
            position(result, nullptr, nullptr, 4, p);
            RValue c[3] = {Real(b), Real(0xFFFFFF), Real(1)};
            colour(result, nullptr, nullptr, 3, c);
            RValue t[3] = {Real(b), Real(0.5), Real(0.5)};
            texcoord(result, nullptr, nullptr, 3, t);
        }
        end(result, nullptr, nullptr, 1, args);
    }
};

int32_t NewBuffer()
{
    RValue result;
    Find("vertex_create_buffer")(result, nullptr, nullptr, 0, nullptr);
    return int32_t(result.val);
}

void Write(benchmark::State& state, bool release)
{
    Scene& s = GetScene();
    if (!s.ready) {
        state.SkipWithError(("no GL context: " + s.why).c_str());
        return;
    }
    RegisterVertexBuiltinsFast(!release);
    const Caller calls;
    const int32_t b = NewBuffer();
    calls.Fill(b, s.format, kWrites);  // grows the buffer once, untimed
    for (auto _ : state)
        calls.Fill(b, s.format, kWrites);
    RegisterVertexBuiltinsFast(true);
    state.counters["vertices_per_s"] =
        benchmark::Counter(double(kWrites), benchmark::Counter::kIsIterationInvariantRate);
}

void WriteRef(benchmark::State& state)
{
    std::vector<uint8_t> block(size_t(kWrites) * 24);
    for (auto _ : state) {
        uint8_t* p = block.data();
        for (int i = 0; i < kWrites; i++, p += 24) {
            const float xyz[3] = {float(i & 63), float(i >> 6 & 63), 0.0f};
            const uint32_t colour = 0xFFFFFFFFu;
            const float uv[2] = {0.5f, 0.5f};
            std::memcpy(p, xyz, 12);
            std::memcpy(p + 12, &colour, 4);
            std::memcpy(p + 16, uv, 8);
        }
        benchmark::DoNotOptimize(block.data());
        benchmark::ClobberMemory();
    }
}

// A built-in that does nothing but set its result, as the writers do.
void NoWrite(RValue& result, CInstance*, CInstance*, int, RValue*)
{
    SetReal(&result, 0.0);
}
// Read at run time, so the calls stay indirect.
BuiltinFunction volatile s_noWrite = NoWrite;

void WriteCalls(benchmark::State& state)
{
    Scene& s = GetScene();
    if (!s.ready) {
        state.SkipWithError(("no GL context: " + s.why).c_str());
        return;
    }
    Caller calls;
    calls.position = calls.colour = calls.texcoord = s_noWrite;
    const int32_t b = NewBuffer();
    for (auto _ : state)
        calls.Fill(b, s.format, kWrites);
}

// A buffer of the submit's million vertices, filled once.
int32_t MillionBuffer(Scene& s)
{
    static int32_t b = -1;
    if (b < 0) {
        RegisterVertexBuiltinsFast(true);
        b = NewBuffer();
        Caller().Fill(b, s.format, kSubmitVertices);
    }
    return b;
}

void Submit(benchmark::State& state)
{
    Scene& s = GetScene();
    if (!s.ready) {
        state.SkipWithError(("no GL context: " + s.why).c_str());
        return;
    }
    const BuiltinFunction submit = Find("vertex_submit");
    RValue args[3] = {Real(MillionBuffer(s)), Real(PT_TriangleList), Real(-1)};
    RValue result;
    for (auto _ : state) {
        submit(result, nullptr, nullptr, 3, args);
        state.PauseTiming();
        GR_Batch_Reset();
        state.ResumeTiming();
    }
}

void SubmitRef(benchmark::State& state)
{
    std::vector<uint8_t> from(size_t(kSubmitVertices) * 24, 1), to(from.size());
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size());
        benchmark::ClobberMemory();
    }
}

void Draw(benchmark::State& state, bool frozen)
{
    Scene& s = GetScene();
    if (!s.ready) {
        state.SkipWithError(("no GL context: " + s.why).c_str());
        return;
    }
    static int32_t frozenBuffer = -1;
    int32_t b = MillionBuffer(s);
    RValue result;
    if (frozen) {
        if (frozenBuffer < 0) {
            frozenBuffer = NewBuffer();
            Caller().Fill(frozenBuffer, s.format, kSubmitVertices);
            RValue one[1] = {Real(frozenBuffer)};
            Find("vertex_freeze")(result, nullptr, nullptr, 1, one);
        }
        b = frozenBuffer;
    }
    const BuiltinFunction submit = Find("vertex_submit");
    RValue args[3] = {Real(b), Real(PT_TriangleList), Real(-1)};
    for (auto _ : state) {
        submit(result, nullptr, nullptr, 3, args);
        GR_Batch_Flush();
        g_GL.Finish();
    }
}

BENCHMARK_CAPTURE(Write, release, true)->Name("kiln:vertex_write_release")->Unit(benchmark::kMicrosecond);
BENCHMARK(WriteRef)->Name("ref:vertex_write_release")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Write, checked, false)->Name("kiln:vertex_write_checked")->Unit(benchmark::kMicrosecond);
BENCHMARK(WriteRef)->Name("ref:vertex_write_checked")->Unit(benchmark::kMicrosecond);
BENCHMARK(WriteCalls)->Name("ref-calls:vertex_write_release")->Unit(benchmark::kMicrosecond);
BENCHMARK(WriteCalls)->Name("ref-calls:vertex_write_checked")->Unit(benchmark::kMicrosecond);
BENCHMARK(Submit)->Name("kiln:vertex_submit")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SubmitRef)->Name("ref:vertex_submit")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Draw, frozen, true)->Name("kiln:vertex_draw")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Draw, unfrozen, false)->Name("ref:vertex_draw")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
