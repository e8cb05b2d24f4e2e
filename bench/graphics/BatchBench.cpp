// Textured quads through the vertex batch against an immediate-style
// baseline on the same GL context (Mesa llvmpipe under Xvfb in CI).
//
// kiln:  every quad is six 24-byte vertices written into the batch with
//        GR_Batch_Alloc; the batch draws when it is full or the texture
//        changes, and once at the end of the frame.
// ref:   every quad is written into a small array and drawn at once with its
//        own GR_DrawPrimitives (one glDrawArrays per quad), through the same
//        programs, states and texture binding.
//
// A frame ends with glFinish, so the time includes the rasteriser. Cases run
// 10,000, 50,000 and 100,000 quads with one texture and with two textures
// alternating quad by quad (the batch then draws at every change: the cost of
// a texture change, not of batching). Counters: quads per second, draw calls
// per frame, and batch reallocations after the first frame (expected 0).
//
// kiln:page_entry_quads draws the same quads through TPageEntry_DrawExt on
// page entries of the texture table (one texture, or two alternating), so
// the cost per quad includes the writer's corner and UV work; it also counts
// texture binds per frame.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "graphics/Graphics_DeviceM.h"
#include "graphics/Graphics_RenderState.h"
#include "graphics/Graphics_TextureQuads.h"
#include "graphics/Graphics_TextureTable.h"
#include "graphics/TexturesM.h"
#include "support/GLTestContext.h"

namespace {

constexpr int kSize = 256;

struct Scene {
    GLTestContext context;
    bool ready = false;
    std::string why;
    PlatformTexture* textures[2] = {};
    TPageEntry entries[2] = {};
    int drawCalls = 0;
};

int s_draws = 0;
void (*s_drawArrays)(GLenum, GLint, GLsizei) = nullptr;
void CountingDrawArrays(GLenum mode, GLint first, GLsizei count)
{
    s_draws++;
    s_drawArrays(mode, first, count);
}

Scene& GetScene()
{
    static Scene* scene = [] {
        auto* s = new Scene();
        if (!s->context.Open(kSize, kSize, &s->why))
            return s;
        std::fprintf(stderr, "graphics bench: starting the device\n");
        if (!Graphics_InitDevice(&GLTestContext::GetProc, kSize, kSize, 0)) {
            s->why = "device start-up failed";
            return s;
        }
        uint32_t px[16 * 16];
        for (int t = 0; t < 2; t++) {
            for (int i = 0; i < 16 * 16; i++)
                px[i] = t == 0 ? 0xFF2080FFu : 0xFFFF8020u;
            s->textures[t] = PlatformTexture_CreateFromPixels(px, 16, 16);
            TPageEntry& e = s->entries[t];
            e.w = e.h = e.cropWidth = e.cropHeight = e.frameWidth = e.frameHeight = 16;
            e.textureId = int16_t(GR_Texture_Wrap(s->textures[t], 16, 16));
            TPageEntry_RegisterRunnerMade(&e);
        }
        s_drawArrays = g_GL.DrawArrays;
        g_GL.DrawArrays = CountingDrawArrays;
        s->ready = true;
        return s;
    }();
    return *scene;
}

void PutQuad(uint8_t* v, int i)
{
    const float x = float((i * 37) % (kSize - 8)), y = float((i * 91) % (kSize - 8));
    const float corners[6][4] = {{x, y, 0, 0},         {x + 8, y, 1, 0},     {x + 8, y + 8, 1, 1},
                                 {x + 8, y + 8, 1, 1}, {x, y + 8, 0, 1},     {x, y, 0, 0}};
    const uint32_t white = 0xFFFFFFFFu;
    const float z = 0.0f;
    for (int k = 0; k < 6; k++) {
        uint8_t* p = v + k * 24;
        std::memcpy(p, &corners[k][2], 8);
        std::memcpy(p + 8, &white, 4);
        std::memcpy(p + 12, &corners[k][0], 8);
        std::memcpy(p + 20, &z, 4);
    }
}

void FrameBatched(Scene& s, int quads, int textureCount)
{
    for (int i = 0; i < quads; i++) {
        auto* v = static_cast<uint8_t*>(GR_Batch_Alloc(PT_TriangleList, s.textures[i % textureCount], 24, 6));
        PutQuad(v, i);
    }
    GR_Batch_Flush();
    g_GL.Finish();
}

void FrameImmediate(Scene& s, int quads, int textureCount)
{
    uint8_t v[6 * 24];
    for (int i = 0; i < quads; i++) {
        GR_Texture_SetStage(0, s.textures[i % textureCount]);
        PutQuad(v, i);
        GR_DrawPrimitives(PT_TriangleList, 6, v, 24);
    }
    g_GL.Finish();
}

void FrameEntries(Scene& s, int quads, int textureCount)
{
    for (int i = 0; i < quads; i++) {
        const float x = float((i * 37) % (kSize - 8)), y = float((i * 91) % (kSize - 8));
        TPageEntry_DrawExt(&s.entries[i % textureCount], 0xFFFFFF, 0, 0, x, y, 0.5f, 0.5f, 0, 1);
    }
    GR_Batch_Flush();
    g_GL.Finish();
}

void Entries(benchmark::State& state)
{
    Scene& s = GetScene();
    if (!s.ready) {
        state.SkipWithError(("no GL context: " + s.why).c_str());
        return;
    }
    const int quads = int(state.range(0));
    const int textureCount = int(state.range(1));
    FrameEntries(s, quads, textureCount);
    s_draws = 0;
    const int32_t binds = g_TextureBindCount;
    int64_t frames = 0;
    for (auto _ : state) {
        FrameEntries(s, quads, textureCount);
        frames++;
    }
    state.counters["quads_per_s"] = benchmark::Counter(double(quads), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["draws_per_frame"] = frames > 0 ? double(s_draws) / double(frames) : 0.0;
    state.counters["binds_per_frame"] = frames > 0 ? double(g_TextureBindCount - binds) / double(frames) : 0.0;
}

void Run(benchmark::State& state, bool batched)
{
    Scene& s = GetScene();
    if (!s.ready) {
        state.SkipWithError(("no GL context: " + s.why).c_str());
        return;
    }
    const int quads = int(state.range(0));
    const int textureCount = int(state.range(1));
    // The first frame may grow the batch; it is not timed.
    if (batched)
        FrameBatched(s, quads, textureCount);
    else
        FrameImmediate(s, quads, textureCount);
    const int reallocations = g_BatchReallocations;
    s_draws = 0;
    int64_t frames = 0;
    for (auto _ : state) {
        if (batched)
            FrameBatched(s, quads, textureCount);
        else
            FrameImmediate(s, quads, textureCount);
        frames++;
    }
    state.counters["quads_per_s"] = benchmark::Counter(double(quads), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["draws_per_frame"] = frames > 0 ? double(s_draws) / double(frames) : 0.0;
    state.counters["reallocs"] = double(g_BatchReallocations - reallocations);
}

void Batched(benchmark::State& state)
{
    Run(state, true);
}

void Immediate(benchmark::State& state)
{
    Run(state, false);
}

void Args(benchmark::internal::Benchmark* b)
{
    for (int quads : {10000, 50000, 100000})
        for (int textures : {1, 2})
            b->Args({quads, textures});
    b->ArgNames({"quads", "textures"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(Batched)->Name("kiln:textured_quads")->Apply(Args);
BENCHMARK(Immediate)->Name("ref:textured_quads")->Apply(Args);
BENCHMARK(Entries)->Name("kiln:page_entry_quads")->Apply(Args);

}  // namespace
