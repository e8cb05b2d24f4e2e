// Text, on a GL context of its own (Xvfb in CI), with DejaVu Sans Mono added
// through FreeType:
// - kiln:text_cached, 100 lines of 100 resident glyphs drawn with DrawLine
//   (glyph lookup, kerning, quads into the batch), then the batch drawn,
//   against ref:text_cached, the same number of quads prebuilt once and drawn
//   in one call on the same texture;
// - kiln:glyph_first_use, a glyph that is not resident made so (rasterised,
//   its cell cleared and written, the cell uploaded), against
//   ref:glyph_first_use, FT_Load_Glyph and FT_Render_Glyph alone;
// - kiln:split_lines, 1 MB of UTF-8 (letters, accents, CJK, line breaks)
//   broken into lines without wrapping, against ref:split_lines, a plain
//   UTF-8 decoding loop into code points.
#include <benchmark/benchmark.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "assets/Font_Main.h"
#include "assets/Text_Main.h"
#include "foundation/LoadSave.h"
#include "graphics/Graphics_BuiltinImages.h"
#include "graphics/Graphics_DeviceM.h"
#include "graphics/Graphics_TextureTable.h"
#include "graphics/TexturesM.h"
#include "support/BenchGLDevice.h"
#include "support/GLTestContext.h"

namespace {

namespace fs = std::filesystem;

constexpr int kLines = 100, kPerLine = 100;

struct Scene {
    GLTestContext context;
    bool ready = false;
    std::string why;
    CFontKL* font = nullptr;
    CFontKL* small = nullptr;  // ten cells: every glyph taken in turn misses
    FT_Face face = nullptr;  // the reference's own face
    std::vector<uint32_t> line;
    std::vector<uint8_t> quads;
};

Scene& GetScene()
{
    static Scene* scene = [] {
        auto* s = new Scene();
        BuiltinImage_InitCompiled();
        if (!BenchGL_Start(s->context, &s->why))
            return s;
        // The bundle: a directory holding the face under its confined name.
        std::string dir = "/tmp/kiln_textbench_XXXXXX";
        if (mkdtemp(dir.data()) == nullptr) {
            s->why = "no temporary directory";
            return s;
        }
        fs::copy_file(KILN_BUILTIN_FONT, dir + "/mono.ttf");
        Bundle_SetRoot((dir + "/").c_str());
        Font_Init();
        const int32_t index = Font_AddFromFile("mono.ttf", false, false, 32, 127, 12.0f, 1024);
        s->font = Font_Get(index);
        s->small = Font_Get(Font_AddFromFile("mono.ttf", false, false, 32, 127, 12.0f, 64));
        FT_Library library = static_cast<FT_Library>(Font_FreeTypeLibrary());
        if (s->font == nullptr || s->small == nullptr || FT_New_Face(library, KILN_BUILTIN_FONT, 0, &s->face) != 0 ||
            FT_Set_Char_Size(s->face, 0, 12 * 64, 96, 96) != 0) {
            s->why = "the font could not be added";
            return s;
        }
        std::error_code ignored;
        fs::remove_all(dir, ignored);
        for (int k = 0; k < kPerLine; ++k)
            s->line.push_back(uint32_t(33 + k % 90));
        s->line.push_back(0);
        // Make the line's glyphs resident, and the reference's quads.
        (void)s->font->TextWidth(s->line.data(), 0.0f);
        // The quads DrawLine writes for these lines: each glyph's cell with
        // its one-texel frame, the pen moving by the advance.
        CTexture* record = GR_Texture_GetRecord(s->font->textureId);
        for (int k = 0; k < kLines; ++k) {
            float pen = 0.0f;
            for (int j = 0; j < kPerLine; ++j) {
                const CFontGlyph* g = s->font->GetGlyph(s->line[size_t(j)]);
                const float l = pen + float(g->offset) - 1.0f, t = float(k) * 2.5f - 1.0f;
                const float r = l + float(g->width + 2), b = t + float(g->height + 2);
                const float u0 = (float(g->x) - 1.0f) * record->texelWidth;
                const float u1 = (float(g->x + g->width) + 1.0f) * record->texelWidth;
                const float v0 = (float(g->y) - 1.0f) * record->texelHeight;
                const float v1 = (float(g->y + g->height) + 1.0f) * record->texelHeight;
                const float corners[6][4] = {{u0, v0, l, t}, {u1, v0, r, t}, {u1, v1, r, b},
                                             {u1, v1, r, b}, {u0, v1, l, b}, {u0, v0, l, t}};
                for (const auto& c : corners) {
                    uint8_t vertex[24];
                    const uint32_t colour = 0xFFFFFFFF;
                    const float z = 0.0f;
                    std::memcpy(vertex, c, 8);
                    std::memcpy(vertex + 8, &colour, 4);
                    std::memcpy(vertex + 12, c + 2, 8);
                    std::memcpy(vertex + 20, &z, 4);
                    s->quads.insert(s->quads.end(), vertex, vertex + 24);
                }
                pen += float(g->shift);
            }
        }
        s->ready = true;
        return s;
    }();
    return *scene;
}

#define NEED_SCENE(s)                        \
    Scene& s = GetScene();                   \
    if (!s.ready) {                          \
        state.SkipWithError(s.why.c_str());  \
        return;                              \
    }

void KilnTextCached(benchmark::State& state)
{
    NEED_SCENE(s)
    for (auto _ : state) {
        for (int k = 0; k < kLines; ++k)
            s.font->DrawLine(s.line.data(), 0xFFFFFF, 0.0f, float(k) * 2.5f, 1.0f);
        GR_Batch_Flush();
        g_GL.Finish();
    }
    state.SetItemsProcessed(state.iterations() * kLines * kPerLine);
}

void RefTextCached(benchmark::State& state)
{
    NEED_SCENE(s)
    PlatformTexture* texture = GR_Texture_GetRecord(s.font->textureId)->platform;
    for (auto _ : state) {
        GR_Texture_SetStage(0, texture);
        GR_DrawPrimitives(PT_TriangleList, kLines * kPerLine * 6, s.quads.data(), 24);
        g_GL.Finish();
    }
    state.SetItemsProcessed(state.iterations() * kLines * kPerLine);
}

// The small font's code points taken in turn: far more than its cache
// holds, so every one misses when its turn comes again.
uint32_t NextCodePoint(const Scene& s, uint32_t& k)
{
    k = (k + 1) % uint32_t(s.small->glyphs.size());
    return s.small->glyphs[k]->codePoint;
}

void KilnGlyphFirstUse(benchmark::State& state)
{
    NEED_SCENE(s)
    uint32_t k = 0;
    for (auto _ : state) {
        const uint32_t cp = NextCodePoint(s, k);
        const CFontGlyph* g = s.small->GetGlyph(cp);
        benchmark::DoNotOptimize(g);
    }
    state.SetItemsProcessed(state.iterations());
}

void RefGlyphFirstUse(benchmark::State& state)
{
    NEED_SCENE(s)
    uint32_t k = 0;
    for (auto _ : state) {
        const uint32_t cp = NextCodePoint(s, k);
        FT_Load_Glyph(s.face, FT_Get_Char_Index(s.face, cp), FT_LOAD_DEFAULT);
        FT_Render_Glyph(s.face->glyph, FT_RENDER_MODE_NORMAL);
        benchmark::DoNotOptimize(s.face->glyph->bitmap.buffer);
    }
    state.SetItemsProcessed(state.iterations());
}

const std::string& Megabyte()
{
    static const std::string text = [] {
        const std::string piece = "The quick brown fox \xC3\xA9t\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC jumps\r\nover it\n";
        std::string t;
        while (t.size() < (1u << 20))
            t += piece;
        return t;
    }();
    return text;
}

void KilnSplitLines(benchmark::State& state)
{
    const std::string& text = Megabyte();
    TStringList list;
    for (auto _ : state) {
        GR_Text_SplitLines(text.c_str(), -1, &list);
        benchmark::DoNotOptimize(list.lines.data());
    }
    state.SetBytesProcessed(state.iterations() * int64_t(text.size()));
}

void RefSplitLines(benchmark::State& state)
{
    const std::string& text = Megabyte();
    std::vector<uint32_t> out;
    for (auto _ : state) {
        out.clear();
        const auto* p = reinterpret_cast<const uint8_t*>(text.c_str());
        while (*p != 0) {
            uint32_t c = *p++;
            if (c >= 0xF0) {
                c = (c & 7) << 18 | (p[0] & 0x3Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
                p += 3;
            } else if (c >= 0xE0) {
                c = (c & 15) << 12 | (p[0] & 0x3Fu) << 6 | (p[1] & 0x3Fu);
                p += 2;
            } else if (c >= 0xC0) {
                c = (c & 31) << 6 | (p[0] & 0x3Fu);
                p += 1;
            }
            out.push_back(c);
        }
        out.push_back(0);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * int64_t(text.size()));
}

} // namespace

BENCHMARK(KilnTextCached)->Name("kiln:text_cached")->Unit(benchmark::kMillisecond);
BENCHMARK(RefTextCached)->Name("ref:text_cached")->Unit(benchmark::kMillisecond);
BENCHMARK(KilnGlyphFirstUse)->Name("kiln:glyph_first_use")->Unit(benchmark::kMicrosecond);
BENCHMARK(RefGlyphFirstUse)->Name("ref:glyph_first_use")->Unit(benchmark::kMicrosecond);
BENCHMARK(KilnSplitLines)->Name("kiln:split_lines")->Unit(benchmark::kMillisecond);
BENCHMARK(RefSplitLines)->Name("ref:split_lines")->Unit(benchmark::kMillisecond);
