// A tile map's drawing: Tilemap_Draw of a 1000 x 1000 map of 16-pixel tiles
// under a 1920 x 1080 view into a surface (an FBO), against one
// glDrawArrays (GR_DrawPrimitives) of a prebuilt array of the same visible
// quads, through the same program and texture (the limit; goal at or below
// 1.5). The draw path is the fast one (a tile set with a texture of its
// own); "slow" reports the part-drawing path of a cropped tile set beside
// it on a 100 x 100 map (it visits every cell), without a reference.
// Frames end with glFinish, so the rasteriser is in the time.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "GameBuilder.h"
#include "assets/Background_Main.h"
#include "assets/Layer_Draw.h"
#include "graphics/Graphics_Core.h"
#include "graphics/Graphics_DeviceM.h"
#include "graphics/Graphics_Surface.h"
#include "graphics/Graphics_TextureTable.h"
#include "graphics/TexturesM.h"
#include "support/BenchGLDevice.h"
#include "support/GLTestContext.h"
#include "world/Room_Layers.h"

namespace {

constexpr int kSide = 1000, kTile = 16, kViewW = 1920, kViewH = 1080;

struct Scene {
    GLTestContext context;
    bool ready = false;
    std::string why;
    std::vector<uint8_t> file;  // the tile set's ids live in it
    PlatformTexture* texture = nullptr;
    int surface = -1;
    std::vector<uint32_t> cells;
    CLayerTilemapElement map;
    std::vector<uint8_t> quads;  // the visible quads, six 24-byte vertices each
    int quadCount = 0;
    TPageEntry cropped{};
};

// Loads one 20-tile set of 16 x 16 tiles in 4 columns from a builder game.
bool LoadTileSet(Scene* s)
{
    std::string ids;
    for (int i = 0; i < 20; ++i) {
        ids += " ";
        ids += std::to_string(i);
    }
    std::vector<GameBuilderError> errors;
    if (!GameBuilder_Build("header\n version 17\n major 2\nend\nbackground ts\n entry -1\n version 2\n"
                           " tiles 16 16 0 0 4 1 20 0\n ids" + ids + "\nend\n",
                           s->file, errors))
        return false;
    for (size_t at = 8; at + 8 <= s->file.size(); at += 4)
        if (std::memcmp(s->file.data() + at, "BGND", 4) == 0) {
            uint32_t size;
            std::memcpy(&size, s->file.data() + at + 4, 4);
            Background_Init();
            return Background_Load(s->file.data() + at + 8, size, s->file.data(), s->file.size(), true,
                                   [](const uint8_t*) { return false; });
        }
    return false;
}

Scene& GetScene()
{
    static Scene* scene = [] {
        auto* s = new Scene();
        if (!BenchGL_Start(s->context, &s->why))
            return s;
        if (!LoadTileSet(s)) {
            s->why = "the tile set did not load";
            return s;
        }
        // 64 x 80 pixels: 4 columns x 5 rows of tiles, each of its own shade.
        std::vector<uint32_t> pixels(64 * 80);
        for (int y = 0; y < 80; ++y)
            for (int x = 0; x < 64; ++x)
                pixels[size_t(y * 64 + x)] = 0xFF000000u | uint32_t((y / 16) * 4 + x / 16) * 0x0C0A08u;
        s->texture = PlatformTexture_CreateFromPixels(pixels.data(), 64, 80);
        CBackground* set = Background_Get(0);
        set->textureId = GR_Texture_Wrap(s->texture, 64, 80);
        set->width = 64;
        set->height = 80;
        s->cells.resize(size_t(kSide) * kSide);
        for (size_t i = 0; i < s->cells.size(); ++i)
            s->cells[i] = uint32_t(1 + (i * 7) % 19) | (i % 5 == 0 ? 1u << 28 : 0u);
        s->map.tileSet = 0;
        s->map.width = s->map.height = kSide;
        s->map.cells = s->cells.data();
        s->surface = GR_Surface_Create(kViewW, kViewH, -1);
        if (s->surface < 0) {
            s->why = "no surface";
            return s;
        }
        // Every case draws into the surface.
        GR_Surface_SetTarget(0, s->surface);
        GR_Batch_Flush();
        s->ready = true;
        return s;
    }();
    return *scene;
}

const CullRect kView{0, 0, float(kViewW), float(kViewH)};

void DrawFrame(Scene& s)
{
    Tilemap_Draw(kView, nullptr, &s.map, 0, 0, 0);
    GR_Batch_Flush();
    g_GL.Finish();
}

// The visible quads as plain untransformed cells (the same count, texture
// and vertex size as the fast path's).
void BuildQuads(Scene& s)
{
    const int cols = kViewW / kTile + 1, rows = kViewH / kTile + 1;
    s.quadCount = cols * rows;
    s.quads.resize(size_t(s.quadCount) * 6 * 24);
    uint8_t* v = s.quads.data();
    const uint32_t white = 0xFFFFFFFFu;
    const float z = 0;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            const float x = float(c * kTile), y = float(r * kTile);
            const int image = 1 + (r * kSide + c) * 7 % 19;
            const float u = float(image % 4) / 4.0f, w = float(image / 4) / 5.0f;
            const float corners[6][4] = {{x, y, u, w},
                                         {x + kTile, y, u + 0.25f, w},
                                         {x + kTile, y + kTile, u + 0.25f, w + 0.2f},
                                         {x + kTile, y + kTile, u + 0.25f, w + 0.2f},
                                         {x, y + kTile, u, w + 0.2f},
                                         {x, y, u, w}};
            for (const auto& k : corners) {
                std::memcpy(v, &k[2], 8);
                std::memcpy(v + 8, &white, 4);
                std::memcpy(v + 12, &k[0], 8);
                std::memcpy(v + 20, &z, 4);
                v += 24;
            }
        }
}

#define KILN_NEED_SCENE()                                                 \
    Scene& s = GetScene();                                                \
    if (!s.ready) {                                                       \
        state.SkipWithError(("no tile-map scene: " + s.why).c_str());    \
        return;                                                           \
    }

void KilnTilemap(benchmark::State& state)
{
    KILN_NEED_SCENE();
    DrawFrame(s);  // the first frame may grow the batch
    for (auto _ : state)
        DrawFrame(s);
    state.counters["cells_visited"] = double(Tilemap_CellsVisited);
}

void RefTilemap(benchmark::State& state)
{
    KILN_NEED_SCENE();
    if (s.quads.empty())
        BuildQuads(s);
    for (auto _ : state) {
        GR_Texture_SetStage(0, s.texture);
        GR_DrawPrimitives(PT_TriangleList, s.quadCount * 6, s.quads.data(), 24);
        g_GL.Finish();
    }
    state.counters["cells_visited"] = double(s.quadCount);
}

// The same set with a cropped page entry: every cell goes through the set's
// part drawing.
void SlowTilemap(benchmark::State& state)
{
    KILN_NEED_SCENE();
    CBackground* set = Background_Get(0);
    TPageEntry& e = s.cropped;
    e.w = e.cropWidth = 62;
    e.h = e.cropHeight = 80;
    e.frameWidth = 64;
    e.frameHeight = 80;
    e.xOffset = 1;
    e.textureId = int16_t(set->textureId);
    set->entry = &e;
    CLayerTilemapElement small = s.map;
    small.width = small.height = 100;
    for (auto _ : state) {
        Tilemap_Draw(kView, nullptr, &small, 0, 0, 0);
        GR_Batch_Flush();
        g_GL.Finish();
    }
    set->entry = nullptr;
    state.counters["cells_visited"] = double(Tilemap_CellsVisited);
}

} // namespace

BENCHMARK(KilnTilemap)->Name("kiln:tilemap_draw 1000x1000 under 1920x1080")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RefTilemap)->Name("ref:tilemap_draw 1000x1000 under 1920x1080")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SlowTilemap)->Name("slow path: tilemap_draw 100x100, cropped set")->Unit(benchmark::kMillisecond)->UseRealTime();
