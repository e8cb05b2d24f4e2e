// Drawing built-ins run as game bytecode through the interpreter, into a
// 1920 x 1080 surface (an FBO), against the same drawing asked of the
// services straight from C++ in the same run (goal at or below 1.3 each):
// - kiln:draw_sprite_ext: 100,000 draw_sprite_ext calls of a 16 x 16 sprite
//   (position, angle varying per call) from a script's loop, against
//   ref:draw_sprite_ext, the same quads through DrawSpriteFrame;
// - kiln:draw_text: 1,000 draw_text calls of 50-glyph lines (50,000 glyphs)
//   of a FONT font, against ref:draw_text, the same lines through
//   GR_Text_Draw.
// Frames end with the batch flushed and glFinish, so the rasteriser is in
// both times. The game is written by the game builder and loaded by the
// runner's own loader passes (its texture page, sprite and font), as
// runscript does; the loops run as scripts with the global object as self.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "assets/Sprite_Draw.h"
#include "assets/Sprite_Main.h"
#include "assets/Text_Main.h"
#include "graphics/Graphics_Core.h"
#include "graphics/Graphics_DeviceM.h"
#include "graphics/Graphics_Surface.h"
#include "script/Code_GC.h"
#include "script/Code_Value.h"
#include "support/BenchGLDevice.h"
#include "support/BuilderGameLoad.h"
#include "support/GLTestContext.h"
#include "vm/Script_Main.h"
#include "vm/VM_Exec.h"

namespace {

constexpr int kSprites = 100000, kLines = 1000, kGlyphs = 50, kViewW = 1920, kViewH = 1080;

// The 50-glyph line both sides draw.
std::string Line()
{
    std::string line;
    for (int i = 0; i < kGlyphs; ++i)
        line += char('A' + i % 26);
    return line;
}

// for i below count: body; then returns 0 (the local i a number value).
std::string Loop(int count, const std::string& body)
{
    return " push.i 0\n conv.i.v\n pop.v.v local $i$\ntop:\n push.l.v local $i$\n push.i " + std::to_string(count) +
           "\n set.i.v lt\n bf done\n" + body +
           " push.l.v local $i$\n push.i 1\n add.i.v\n pop.v.v local $i$\n b top\n"
           "done:\n push.i 0\n conv.i.v\n ret.v\n";
}

// i mod m, a value on top.
std::string LocalMod(int m)
{
    return " push.l.v local $i$\n push.i " + std::to_string(m) + "\n mod.i.v\n";
}

std::string Real(double v)
{
    return " push.d " + std::to_string(v) + "\n conv.d.v\n";
}

std::string GameText()
{
    // draw_sprite_ext(0, 0, i mod 1900, i mod 1060, 1, 1, i mod 360, 0xFFFFFF, 1), pushed last first.
    const std::string sprite = Real(1) + Real(0xFFFFFF) + LocalMod(360) + Real(1) + Real(1) + LocalMod(1060) +
                               LocalMod(1900) + Real(0) + Real(0) + " call.i draw_sprite_ext 9\n popz.v\n";
    // draw_text(0, (i mod 60) * 16, line).
    const std::string text = " push.s \"" + Line() + "\"\n conv.s.v\n" + LocalMod(60) +
                             " push.i 16\n mul.i.v\n" + Real(0) + " call.i draw_text 3\n popz.v\n";
    std::string glyphs;
    for (int c = 'A'; c <= 'Z'; ++c)
        glyphs += " glyph " + std::to_string(c) + " 2 1 8 14 12 0\n";
    return "header\n version 17\n major 2\n rooms 0\nend\n"
           "code sprites locals 1\n" + Loop(kSprites, sprite) + "end\nscript sprites sprites\n"
           "code lines locals 1\n" + Loop(kLines, text) + "end\nscript lines lines\n"
           "page 16 16 png fill 0xFFFFFFFF\n"
           "entry 0 0 0 16 16 0 0 16 16 16 16\n"
           "entry 0 0 0 16 16 0 0 16 16 16 16\n"
           "sprite spr\n size 16 16\n origin 8 8\n bbox 0 15 15 0\n frame 0\nend\n"
           "font mono\n entry 1\n" + glyphs + "end\n";
}

struct Scene {
    GLTestContext context;
    std::vector<uint8_t> file;
    int32_t scripts[2] = {-1, -1};
    bool ready = false;
    std::string why;
};

Scene& GetScene()
{
    static Scene* scene = [] {
        auto* s = new Scene();
        if (!BenchGL_Start(s->context, &s->why))
            return s;
        if (!Bench_LoadBuilderGame(GameText(), s->file) || !Script_Prepare()) {
            s->why = "the game did not load";
            return s;
        }
        const char* names[2] = {"sprites", "lines"};
        for (int i = 0; i < 2; ++i)
            if ((s->scripts[i] = FindScriptByName(names[i])) < 0) {
                s->why = "a script is missing";
                return s;
            }
        if (GetSprite(0) == nullptr) {
            s->why = "the sprite did not load";
            return s;
        }
        const int surface = GR_Surface_Create(kViewW, kViewH, -1);
        if (surface < 0) {
            s->why = "no surface";
            return s;
        }
        // Every case draws into the surface, in the font.
        GR_Surface_SetTarget(0, surface);
        GR_Text_SetFont(0);
        GR_Batch_Flush();
        s->ready = true;
        return s;
    }();
    return *scene;
}

bool Ready(benchmark::State& state)
{
    return BenchGL_Ready(state, GetScene());
}

void EndFrame()
{
    GR_Batch_Flush();
    g_GL.Finish();
}

void KilnSprites(benchmark::State& state)
{
    if (!Ready(state))
        return;
    Scene& s = GetScene();
    for (auto _ : state) {
        benchmark::DoNotOptimize(Bench_RunScript(s.scripts[0]));
        EndFrame();
    }
    state.SetItemsProcessed(state.iterations() * kSprites);
}

void RefSprites(benchmark::State& state)
{
    if (!Ready(state))
        return;
    CSprite* sprite = GetSprite(0);
    for (auto _ : state) {
        for (int i = 0; i < kSprites; ++i)
            DrawSpriteFrame(sprite, 0xFFFFFF, 0, float(i % 1900), float(i % 1060), 1, 1, float(i % 360), 1);
        EndFrame();
    }
    state.SetItemsProcessed(state.iterations() * kSprites);
}

void KilnText(benchmark::State& state)
{
    if (!Ready(state))
        return;
    Scene& s = GetScene();
    for (auto _ : state) {
        benchmark::DoNotOptimize(Bench_RunScript(s.scripts[1]));
        EndFrame();
    }
    state.SetItemsProcessed(state.iterations() * kLines * kGlyphs);
}

void RefText(benchmark::State& state)
{
    if (!Ready(state))
        return;
    const std::string line = Line();
    for (auto _ : state) {
        for (int i = 0; i < kLines; ++i)
            GR_Text_Draw(line.c_str(), -1, -1, 0, float(i % 60 * 16));
        EndFrame();
    }
    state.SetItemsProcessed(state.iterations() * kLines * kGlyphs);
}

} // namespace

BENCHMARK(KilnSprites)->Name("kiln:draw_sprite_ext")->Unit(benchmark::kMillisecond);
BENCHMARK(RefSprites)->Name("ref:draw_sprite_ext")->Unit(benchmark::kMillisecond);
BENCHMARK(KilnText)->Name("kiln:draw_text")->Unit(benchmark::kMillisecond);
BENCHMARK(RefText)->Name("ref:draw_text")->Unit(benchmark::kMillisecond);
