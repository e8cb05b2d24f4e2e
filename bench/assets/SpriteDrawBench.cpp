// Sprite drawing into the vertex batch, on a GL context of its own (Xvfb in
// CI):
// - kiln:sprite_frames_<n>: n DrawSpriteFrame calls of 16 x 16 frames with
//   varying scale and angle from one texture page, then the flush; against
//   ref:sprite_frames_<n>, a plain loop writing the same rotated corners
//   straight into the batch (the batch as the client array), flushed once:
//   one GL draw call per texture page and per full batch, the limit;
// - kiln:sprite_frames_pages_<n>, the same with two pages alternating every
//   1000 sprites (one draw per page change on both sides).
// Each case reports its GL draw calls per iteration ("draws"), which must
// equal the reference's.
// - kiln:vector_triangles_<aa>: a vector frame of one shape of about 50,000
//   triangles with fringes on or off, against ref:vector_triangles_<aa>, the
//   same triangles (and fringe quads) pre-transformed and drawn in one call.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "assets/Sprite_Class.h"
#include "assets/Sprite_Draw.h"
#include "graphics/Function_Graphics.h"
#include "graphics/Function_Graphics_Members.h"
#include "graphics/Graphics_Core.h"
#include "graphics/Graphics_DeviceM.h"
#include "graphics/Graphics_RoomDraw.h"
#include "graphics/Graphics_TextureTable.h"
#include "graphics/TexturesM.h"
#include "support/BenchGLDevice.h"
#include "support/GLTestContext.h"

namespace {

constexpr float kRadians = 3.14159265358979f / 180.0f;
constexpr int kGrid = 160;  // points per side of the vector shape's grid

struct Scene {
    GLTestContext context;
    bool ready = false;
    std::string why;
    PlatformTexture* pages[2] = {};
    TPageEntry entries[2] = {};
    CSprite sprites[2];
    CSprite shape;
    std::vector<float> px, py, scale, angle;
};

void MakeShape(CSprite& s)
{
    s.kind = 1;
    s.width = s.height = 256;
    s.frameCount = 1;
    s.vector = std::make_unique<VectorData>();
    VectorItem item;
    item.type = 1;
    VectorSubShape sub;
    VectorFillStyle fill;
    fill.type = 1;
    fill.colour = 0xFF3080C0u;
    sub.fills.push_back(fill);
    VectorPolygonSet set;
    set.header[1] = 0;
    set.header[2] = -1;
    // A grid of points a pixel and a half apart (twentieths), two triangles
    // per cell; a fringe along every horizontal cell edge.
    for (int y = 0; y < kGrid; y++)
        for (int x = 0; x < kGrid; x++) {
            set.points[0].push_back(float(x) * 30.0f);
            set.points[0].push_back(float(y) * 30.0f);
            set.points[6].push_back(0.0f);
            set.points[6].push_back(-1.0f);
        }
    for (int y = 0; y + 1 < kGrid; y++)
        for (int x = 0; x + 1 < kGrid; x++) {
            const uint16_t a = uint16_t(y * kGrid + x), b = uint16_t(a + 1), c = uint16_t(a + kGrid),
                           d = uint16_t(c + 1);
            set.indices[2].insert(set.indices[2].end(), {a, b, c, c, b, d});
            set.indices[5].insert(set.indices[5].end(), {a, b});
        }
    sub.sets.push_back(set);
    item.subShapes.push_back(sub);
    s.vector->items.push_back(item);
    VectorFrame frame;
    VectorDisplayObject o;
    o.words[0] = 1;
    for (int i = 4; i < 8; i++)
        o.words[i] = 256;
    o.matrix.Set(1, 0, 0, 0, 1, 0);
    frame.objects.push_back(o);
    s.vector->timeline.frames.push_back(frame);
}

Scene& GetScene()
{
    static Scene* scene = [] {
        auto* s = new Scene();
        if (!BenchGL_Start(s->context, &s->why))
            return s;
        g_RoomDrawNoCulling = true;
        std::vector<uint32_t> pixels(64 * 64, 0xFFFFFFFFu);
        for (int k = 0; k < 2; k++) {
            const int id = GR_Texture_Wrap(PlatformTexture_CreateFromPixels(pixels.data(), 64, 64), 64, 64);
            s->pages[k] = GR_Texture_GetPlatformTexture(id);
            TPageEntry& e = s->entries[k];
            e.w = e.h = e.cropWidth = e.cropHeight = e.frameWidth = e.frameHeight = 16;
            e.textureId = int16_t(id);
            CSprite& sp = s->sprites[k];
            sp.width = sp.height = 16;
            sp.originX = sp.originY = 8;
            sp.frameCount = 1;
            sp.cullRadius = 12;
            sp.frames.assign(1, &e);
        }
        for (int i = 0; i < 100000; i++) {
            s->px.push_back(float(i % 240) + 8);
            s->py.push_back(float((i / 240) % 240) + 8);
            s->scale.push_back(0.5f + float(i % 7) * 0.25f);
            s->angle.push_back(float(i % 360));
        }
        MakeShape(s->shape);
        s->ready = true;
        return s;
    }();
    return *scene;
}

bool Ready(benchmark::State& state)
{
    return BenchGL_Ready(state, GetScene());
}

void KilnFrames(benchmark::State& state, bool twoPages)
{
    if (!Ready(state))
        return;
    Scene& s = GetScene();
    const int n = int(state.range(0));
    const int32_t before = g_BatchesDrawn;
    for (auto _ : state) {
        for (int i = 0; i < n; i++) {
            CSprite* sprite = &s.sprites[twoPages ? (i / 1000) % 2 : 0];
            DrawSpriteFrame(sprite, 0xFFFFFF, 0, s.px[i], s.py[i], s.scale[i], s.scale[i], s.angle[i], 1);
        }
        GR_Batch_Flush();
    }
    state.counters["draws"] = double(g_BatchesDrawn - before) / double(state.iterations());
    state.SetItemsProcessed(state.iterations() * n);
}

// The corners of the frames, written by hand: TL, TR, BR, BR, BL, TL, as
// the quad writers order them.
void RefFrames(benchmark::State& state, bool twoPages)
{
    if (!Ready(state))
        return;
    Scene& s = GetScene();
    const int n = int(state.range(0));
    const int32_t before = g_BatchesDrawn;
    const int order[6] = {0, 1, 2, 2, 3, 0};
    const float u[4] = {0, 0.25f, 0.25f, 0}, v[4] = {0, 0, 0.25f, 0.25f};
    for (auto _ : state) {
        for (int i = 0; i < n; i++) {
            PlatformTexture* page = s.pages[twoPages ? (i / 1000) % 2 : 0];
            auto* p = static_cast<uint8_t*>(GR_Batch_Alloc(PT_TriangleList, page, 24, 6));
            const float a = s.angle[i] * kRadians, sn = std::sin(a), cs = std::cos(a), k = s.scale[i];
            const float dx[4] = {-8 * k, 8 * k, 8 * k, -8 * k}, dy[4] = {-8 * k, -8 * k, 8 * k, 8 * k};
            for (int c = 0; c < 6; c++) {
                const int q = order[c];
                GR_PutVertex24(p + 24 * c, u[q], v[q], 0xFFFFFFFFu, s.px[i] + dx[q] * cs + dy[q] * sn,
                               s.py[i] - dx[q] * sn + dy[q] * cs, 0.0f);
            }
        }
        GR_Batch_Flush();
    }
    state.counters["draws"] = double(g_BatchesDrawn - before) / double(state.iterations());
    state.SetItemsProcessed(state.iterations() * n);
}

void SetAntialias(bool on)
{
    RValue arg, result;
    SetReal(&arg, on ? 1 : 0);
    SetUndefined(&result);
    F_draw_enable_swf_aa(result, nullptr, nullptr, 1, &arg);
}

void KilnVector(benchmark::State& state, bool antialias)
{
    if (!Ready(state))
        return;
    Scene& s = GetScene();
    SetAntialias(antialias);
    for (auto _ : state) {
        s.shape.DrawVectorFrame(0, 0xFFFFFF, 0, 0, 8, 8, 1, 1, 15, 1);
        GR_Batch_Flush();
    }
    SetAntialias(false);
    state.SetItemsProcessed(state.iterations() * int64_t(s.shape.vector->items[0].subShapes[0].sets[0].indices[2].size() / 3));
}

// The same triangles (and fringe quads), transformed once, in one call.
void RefVector(benchmark::State& state, bool antialias)
{
    if (!Ready(state))
        return;
    Scene& s = GetScene();
    const VectorPolygonSet& set = s.shape.vector->items[0].subShapes[0].sets[0];
    std::vector<uint8_t> vertices;
    const float a = 15 * kRadians, sn = std::sin(a), cs = std::cos(a);
    auto put = [&](size_t i, float offset, uint32_t colour) {
        const float x = set.points[0][2 * i] * 0.05f, y = set.points[0][2 * i + 1] * 0.05f + offset;
        const float wx = 8 + x * cs + y * sn, wy = 8 - x * sn + y * cs, z = 0;
        uint8_t v[16];
        std::memcpy(v, &wx, 4);
        std::memcpy(v + 4, &wy, 4);
        std::memcpy(v + 8, &z, 4);
        std::memcpy(v + 12, &colour, 4);
        vertices.insert(vertices.end(), v, v + 16);
    };
    if (antialias)
        for (size_t e = 0; e + 1 < set.indices[5].size(); e += 2) {
            const size_t i = set.indices[5][e], j = set.indices[5][e + 1];
            put(i, 0, 0xFFC08030u);
            put(j, 0, 0xFFC08030u);
            put(i, -1, 0x00C08030u);
            put(i, -1, 0x00C08030u);
            put(j, 0, 0xFFC08030u);
            put(j, -1, 0x00C08030u);
        }
    for (uint16_t i : set.indices[2])
        put(i, 0, 0xFFC08030u);
    for (auto _ : state) {
        GR_DrawPrimitives(PT_TriangleList, int(vertices.size() / 16), vertices.data(), 16);
        GR_Batch_Flush();
    }
    state.SetItemsProcessed(state.iterations() * int64_t(set.indices[2].size() / 3));
}

} // namespace

BENCHMARK_CAPTURE(KilnFrames, one, false)->Name("kiln:sprite_frames")->Arg(10000)->Arg(50000)->Arg(100000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RefFrames, one, false)->Name("ref:sprite_frames")->Arg(10000)->Arg(50000)->Arg(100000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(KilnFrames, two, true)->Name("kiln:sprite_frames_pages")->Arg(10000)->Arg(50000)->Arg(100000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RefFrames, two, true)->Name("ref:sprite_frames_pages")->Arg(10000)->Arg(50000)->Arg(100000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(KilnVector, off, false)->Name("kiln:vector_triangles_aa_off")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RefVector, off, false)->Name("ref:vector_triangles_aa_off")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(KilnVector, on, true)->Name("kiln:vector_triangles_aa_on")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RefVector, on, true)->Name("ref:vector_triangles_aa_on")->Unit(benchmark::kMillisecond);
