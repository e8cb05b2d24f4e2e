// Fonts made during play. FreeType fonts over Debian's DejaVu faces are
// compared with FreeType's own Python binding (advances, bearings, kerning,
// the size at 96 dpi); the glyph cache's recycling and cell images; the
// refusals of bad font files; sprite fonts and the table's add, replace and
// delete rules.
#include <ft2build.h>
#include FT_FREETYPE_H
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "SpriteTestSupport.h"
#include "assets/Asset_Table.h"
#include "assets/Font_Main.h"
#include "foundation/LoadSave.h"
#include "graphics/TexturesM.h"
#include "support/Subprocess.h"

namespace sprite_test {
namespace {

namespace fs = std::filesystem;

// Directory of the built-in font; both test faces are copied from here, and the oracle reads the
// same files.
const fs::path kDejaVu = fs::path(KILN_BUILTIN_FONT).parent_path();

class FontRuntimeTest : public SpriteTest {
protected:
    // Every test starts with a sprite named digits of ten 8 x 8 frames, an empty font table and a
    // bundle root that points at a fresh temporary directory holding copies of both faces.
    // Font_Init runs only after the root and files are in place.
    void SetUp() override
    {
        SpriteTest::SetUp();
        // Ten 8 x 8 frames.
        std::string text = "sprite digits\n size 8 8\n frame";
        for (int k = 0; k < 10; ++k)
            text += " " + std::to_string(k);
        text += "\nend\n";
        ASSERT_TRUE(LoadSprites(text, 1, 10));
        // mkdtemp replaces the trailing XXXXXX in place, so the string's own buffer is passed and
        // holds the real directory name afterwards.
        dir_ = ::testing::TempDir() + "kiln_fonts_XXXXXX";
        ASSERT_NE(mkdtemp(dir_.data()), nullptr);
        // The previous root is kept so that TearDown can put it back for the tests that run later.
        savedRoot_ = Bundle_Root();
        Bundle_SetRoot((dir_ + "/").c_str());
        // The confined names are lower-cased: the files lie under those.
        fs::copy_file(kDejaVu / "DejaVuSans.ttf", fs::path(dir_) / "dejavusans.ttf");
        fs::copy_file(kDejaVu / "DejaVuSansMono.ttf", fs::path(dir_) / "dejavusansmono.ttf");
        Font_Init();
    }
    void TearDown() override
    {
        // Teardown runs in reverse order: the fonts are freed while their files and root still
        // exist, and the directory is removed last. The error_code overload keeps a failed removal
        // from throwing.
        Font_Free();
        Bundle_SetRoot(savedRoot_.c_str());
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
        SpriteTest::TearDown();
    }

    // The oracle's lines by their first word and the rest.
    static std::multimap<std::string, std::vector<int>> Oracle(const char* face, const std::string& codes,
                                                             const std::string& pairs)
    {
        // Runs the Python script on the face at 12 points, with the code points and the
        // colon-separated pairs as single-quoted arguments. Each output line becomes one entry: a
        // line "kern 1 2 3" is stored under the key kern with the values {1, 2, 3}. A multimap
        // keeps the repeated glyph and kern lines.
        const SubprocessResult r = RunSubprocess(std::string("/usr/bin/python3 ") + FREETYPE_ORACLE_PY + " '" +
                                                 (kDejaVu / face).string() + "' 12 '" + codes + "' '" + pairs + "'");
        std::multimap<std::string, std::vector<int>> out;
        std::istringstream lines(r.output);
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            std::string key;
            words >> key;
            std::vector<int> values;
            // Reading stops at the first word that is not an integer.
            for (int v; words >> v;)
                values.push_back(v);
            out.emplace(key, values);
        }
        return out;
    }

    std::string dir_, savedRoot_;
};

bool HaveOracle()
{
    // The exit status is 0 only when python3 can import the freetype module, so the oracle tests
    // are skipped rather than failed on machines without it.
    return std::system("/usr/bin/python3 -c 'import freetype' >/dev/null 2>&1") == 0;
}

TEST_F(FontRuntimeTest, FreeTypeRecordsEqualTheOracleAt96Dpi)
{
    if (!HaveOracle())
        GTEST_SKIP() << "python3-freetype is not installed";
    struct Case {
        const char* face;
        bool kerned;  // DejaVu Sans has a kern table, the mono face none
    } cases[] = {{"DejaVuSans.ttf", true}, {"DejaVuSansMono.ttf", false}};
    const std::string codes = "AVTo.Wa";
    const std::string pairs = "A:V V:A T:o W:a o:T";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.face);
        const auto oracle = Oracle(c.face, codes, pairs);
        ASSERT_EQ(oracle.count("map"), 1u);
        // The range asks for last 1000, but the check below expects it held to 255. The name and
        // texture-side arguments feed the checks that follow.
        const int32_t index = Font_AddFromFile(c.face, false, false, 32, 1000, 12.0f, 1024);
        ASSERT_GE(index, 0);
        EXPECT_STREQ(Font_GetName(index), ("__newfont" + std::to_string(index)).c_str());
        CFontKL* font = Font_Get(index);
        EXPECT_EQ(font->GetLast(), 255) << "last is held to 255";
        // 12 points at 96 dpi: 12 * 96 / 72 = 16 pixels.
        EXPECT_EQ(font->cache.face->size->metrics.x_ppem, 16) << "12 points are 16 pixels per em";
        EXPECT_EQ(font->lineHeight, oracle.find("line")->second[0]);
        // Every code point of the map below 0x10000 has a record, plus the space record.
        EXPECT_EQ(int(font->glyphs.size()), oracle.find("map")->second[0] + 1);
        auto [from, to] = oracle.equal_range("glyph");
        for (auto it = from; it != to; ++it) {
            const std::vector<int>& v = it->second;
            const CFontGlyph* g = font->GetGlyph(uint32_t(v[0]));
            ASSERT_NE(g, nullptr) << v[0];
            EXPECT_EQ(g->shift, v[1]) << "advance of " << v[0];
            EXPECT_EQ(g->offset, v[2]) << "bearing of " << v[0];
        }
        int kernedPairs = 0;
        auto [kFrom, kTo] = oracle.equal_range("kern");
        for (auto it = kFrom; it != kTo; ++it) {
            const std::vector<int>& v = it->second;
            const CFontGlyph* right = font->GetGlyph(uint32_t(v[1]));
            // A pair's kerning is stored on the right-hand glyph and looked up by the code point
            // that precedes it.
            EXPECT_EQ(right->Kerning(uint32_t(v[0])), v[2]) << v[0] << " before " << v[1];
            kernedPairs += v[2] != 0 ? 1 : 0;
        }
        // The Sans face must produce at least one nonzero pair among those asked, and the mono
        // face none.
        EXPECT_EQ(kernedPairs > 0, c.kerned);
        // Pairs only between code points within first..last.
        for (const CFontGlyph* g : font->glyphs) {
            if (g->kerningCount == 0)
                continue;
            EXPECT_LE(g->codePoint, 255);
            // Kerning records sit directly after the CFontGlyph in memory, 4 bytes each, with the
            // preceding code point in the first two bytes, low byte first. For example, bytes 0x41
            // 0x00 read as 65.
            const uint8_t* p = reinterpret_cast<const uint8_t*>(g) + sizeof(CFontGlyph);
            for (int k = 0; k < g->kerningCount; ++k) {
                const int preceding = p[4 * k] | p[4 * k + 1] << 8;
                EXPECT_TRUE(preceding >= 32 && preceding <= 255) << preceding;
            }
        }
    }
}

TEST_F(FontRuntimeTest, TheCacheSideHalvesWhileItHoldsFarMoreCellsThanGlyphs)
{
    FT_Library library = static_cast<FT_Library>(Font_FreeTypeLibrary());
    ASSERT_NE(library, nullptr);
    // The side the rule gives for the face's own metrics at a size.
    auto sideFor = [&](int64_t s, float points) {
        FT_Face face = nullptr;
        EXPECT_EQ(FT_New_Face(library, (kDejaVu / "DejaVuSansMono.ttf").c_str(), 0, &face), 0);
        EXPECT_EQ(FT_Set_Char_Size(face, 0, FT_F26Dot6(points * 64), 96, 96), 0);
        FT_UInt gi = 0;
        int64_t n = 0;
        for (FT_ULong c = FT_Get_First_Char(face, &gi); gi != 0; c = FT_Get_Next_Char(face, c, &gi))
            n += c < 0x10000 ? 1 : 0;
        const FT_Size_Metrics& m = face->size->metrics;
        // Adding 63 and shifting right by 6 rounds the 26.6 fixed-point metrics up to whole
        // pixels.
        const int64_t area = (((m.max_advance + 63) >> 6) + 4) * (((m.height + 63) >> 6) + 4);
        FT_Done_Face(face);
        while (s * s / area > 4 * (n + 1))
            s /= 2;
        return s;
    };
    struct Case {
        int32_t asked;
        float points;
        int64_t side;
    } cases[] = {
        {1024, 12.0f, sideFor(1024, 12.0f)},
        {1024, 1.0f, sideFor(1024, 1.0f)},  // tiny cells: halved
        {1 << 20, 12.0f, sideFor(GR_MaxTextureSize(), 12.0f)},  // held to the largest texture
        {3, 12.0f, sideFor(64, 12.0f)},                         // and to 64 at least
    };
    for (const Case& c : cases) {
        // The asked side is first clamped, to at most the largest texture and at least 64. Only
        // then is the halving rule applied, which is why the cases feed sideFor the clamped
        // values.
        const int32_t index = Font_AddFromFile("DejaVuSansMono.ttf", false, false, 32, 127, c.points, c.asked);
        ASSERT_GE(index, 0);
        const GlyphCache& cache = Font_Get(index)->cache;
        EXPECT_EQ(cache.textureWidth, c.side) << c.asked;
        EXPECT_EQ(cache.textureHeight, c.side) << c.asked;
    }
    // This guards the 1-point case: without it, that case could pass without the halving ever
    // taking place.
    EXPECT_LT(sideFor(1024, 1.0f), 1024) << "the rule halves a cache of tiny cells";
}

TEST_F(FontRuntimeTest, BadFontFilesAddNothing)
{
    std::ofstream(dir_ + "/garbage.ttf") << std::string(4096, 'x');
    // A sparse file above the limit: refused before it is read.
    {
        std::ofstream big(dir_ + "/huge.ttf");
    }
    // Growing an empty file makes it sparse, so it is one byte over the limit without writing that
    // much data. The size check must refuse it before any read.
    fs::resize_file(dir_ + "/huge.ttf", uintmax_t(kFontFileLimit) + 1);
    struct Case {
        const char* name;
        const char* message;
    } cases[] = {
        {"missing.ttf", "FreeType :: unable to find font file missing.ttf\n"},
        {"../DejaVuSans.ttf", "FreeType :: unable to find font file ../DejaVuSans.ttf\n"},
        {"garbage.ttf", ":: Unable to open font file garbage.ttf\n"},
        {"huge.ttf", "FreeType :: font file huge.ttf is larger than"},
    };
    for (const Case& c : cases) {
        CaptureStdout capture;
        EXPECT_EQ(Font_AddFromFile(c.name, false, false, 32, 127, 12.0f, 1024), -1) << c.name;
        const std::string printed = capture.Finish();
        EXPECT_NE(printed.find(c.message), std::string::npos) << printed;
    }
    // No failed add, of any kind, may leave a slot behind in the table.
    EXPECT_EQ(Font_SlotCount(), 0) << "a failed font takes no slot";
}

// The coverage FreeType itself renders for a code point, as the cell's alpha.
std::vector<uint8_t> Rendered(FT_Face face, uint32_t cp, bool antiAliased, int* width, int* rows, int* top)
{
    // Loads and renders with FreeType directly, as the reference the cache's texture must match.
    EXPECT_EQ(FT_Load_Glyph(face, FT_Get_Char_Index(face, cp), FT_LOAD_DEFAULT), 0);
    EXPECT_EQ(FT_Render_Glyph(face->glyph, antiAliased ? FT_RENDER_MODE_NORMAL : FT_RENDER_MODE_MONO), 0);
    const FT_Bitmap& b = face->glyph->bitmap;
    *width = int(b.width);
    *rows = int(b.rows);
    *top = std::max(0, int((face->size->metrics.ascender - face->glyph->metrics.horiBearingY + 63) >> 6));
    std::vector<uint8_t> out;
    // A mono bitmap packs eight pixels per byte, highest bit first. Each bit is widened to 0 or
    // 255 so that both modes compare as alpha.
    for (int y = 0; y < *rows; ++y)
        for (int x = 0; x < *width; ++x)
            out.push_back(antiAliased ? b.buffer[y * b.pitch + x]
                                      : ((b.buffer[y * b.pitch + x / 8] >> (7 - x % 8)) & 1) * 255);
    return out;
}

TEST_F(FontRuntimeTest, TheGlyphCacheRecyclesOldestFirstAndHoldsFreeTypesImages)
{
    for (bool antiAliased : {true, false}) {
        SCOPED_TRACE(antiAliased ? "anti-aliased" : "mono");
        // The setting applies to fonts added afterwards, so each pass adds its own font.
        Font_SetAddAntiAlias(antiAliased);
        // 64 x 64 holds a few cells of this face.
        const int32_t index = Font_AddFromFile("DejaVuSansMono.ttf", false, false, 32, 127, 12.0f, 64);
        ASSERT_GE(index, 0);
        CFontKL* font = Font_Get(index);
        const GlyphCache& cache = font->cache;
        ASSERT_GE(cache.slotCount, 2);
        ASSERT_LT(cache.slotCount, 40);
        // Fill every slot, A first; A used again keeps the order of filling.
        const CFontGlyph* a = font->GetGlyph('A');
        // A cell is keyed as x * 1000 + y. This is unique while y stays below 1000, so duplicates
        // after sorting mean two glyphs share a cell.
        std::vector<int> cells{a->x * 1000 + a->y};
        for (int k = 1; k < cache.slotCount; ++k) {
            const CFontGlyph* g = font->GetGlyph(uint32_t('D' + k));
            cells.push_back(g->x * 1000 + g->y);
        }
        std::sort(cells.begin(), cells.end());
        EXPECT_EQ(std::unique(cells.begin(), cells.end()), cells.end()) << "one cell each";
        // E is already cached, so this is a hit and needs no new cell.
        const CFontGlyph* b = font->GetGlyph('D' + 1);
        // Asking for A again must not refresh it. Eviction follows the order of filling, not the
        // order of use.
        font->GetGlyph('A');
        // C is new and every slot is full, so the cell filled first (A's) is taken, and A's
        // position becomes -1, -1.
        const CFontGlyph* c = font->GetGlyph('C');
        EXPECT_EQ(a->x, -1) << "A was filled first, so its cell went first";
        EXPECT_EQ(a->y, -1);
        EXPECT_NE(b->x, -1);
        // The cell of C holds FreeType's coverage as alpha over white.
        int w = 0, rows = 0, top = 0;
        const std::vector<uint8_t> want = Rendered(cache.face, 'C', antiAliased, &w, &rows, &top);
        EXPECT_EQ(c->width, w);
        EXPECT_EQ(c->height, rows + top);
        const PlatformTexture* t = GR_Texture_GetRecord(cache.textureId)->platform;
        int mismatched = 0, covered = 0;
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < w; ++x) {
                // Pixels are stored with alpha in the top byte. The glyph's rows start top rows
                // below the cell's y.
                const uint32_t px = t->pixels[size_t(c->y + top + y) * size_t(t->width) + size_t(c->x + x)];
                // A pixel counts as wrong if its alpha differs from FreeType's coverage or its
                // colour is not pure white.
                mismatched += (px >> 24) != want[size_t(y * w + x)] || (px & 0xFFFFFF) != 0xFFFFFF ? 1 : 0;
                covered += (px >> 24) != 0 ? 1 : 0;
                if (!antiAliased) {
                    EXPECT_TRUE((px >> 24) == 0 || (px >> 24) == 255);
                }
            }
        EXPECT_EQ(mismatched, 0);
        // Makes sure C actually left coverage, so an empty cell cannot pass the comparison.
        EXPECT_GT(covered, 5);
        // Above the glyph the cell is clear.
        for (int y = 0; y < top; ++y)
            EXPECT_EQ(t->pixels[size_t(c->y + y) * size_t(t->width) + size_t(c->x)], 0x00FFFFFFu);
    }
    // Puts the default back so that later tests add anti-aliased fonts.
    Font_SetAddAntiAlias(true);
}

TEST_F(FontRuntimeTest, SpriteFontsMapFramesAndAddASpace)
{
    const int32_t sprite = Sprite_Find("digits");
    ASSERT_GE(sprite, 0);
    struct Case {
        const char* name;
        int32_t index;
        std::vector<uint32_t> codes;
        int32_t spaceShift;
    };
    // Frames map to consecutive code points from 48 ('0'). The expected space shifts, 10 here
    // against 8 with a last argument of 0 below, are the 8-pixel frame width plus that argument.
    const int32_t digits = Font_AddSprite(sprite, 48, false, 2);
    const int32_t mapped = Font_AddSpriteExt(sprite, "a b", false, 0);
    // An empty mapping still yields a font, holding only the added space.
    const int32_t empty = Font_AddSpriteExt(sprite, "", false, 0);
    const Case cases[] = {
        {"ten frames from 48 and a space as wide as the widest", digits,
         {32, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57}, 10},
        {"a mapping with its own space", mapped, {32, 97, 98}, 8},
        {"an empty mapping: the space alone", empty, {32}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CFontKL* font = Font_Get(c.index);
        ASSERT_NE(font, nullptr);
        std::vector<uint32_t> codes;
        for (const CFontGlyph* g : font->glyphs)
            codes.push_back(g->codePoint);
        EXPECT_EQ(codes, c.codes);
        EXPECT_EQ(font->GetGlyph(32)->shift, c.spaceShift);
        EXPECT_STREQ(font->GetFontName(), "digits");
        EXPECT_EQ(font->lineHeight, 8);
    }
    // '7' is code 55, so its frame is 55 - 48 = 7, and that frame index is kept in the width
    // field.
    EXPECT_EQ(Font_Get(digits)->GetGlyph('7')->width, 7) << "the width field holds the frame";
    // First is 32 rather than 48 because the added space is part of the range.
    EXPECT_EQ(Font_Get(digits)->GetFirst(), 32);
    // The fixture loads a single sprite, so sprite + 5 names none, and no font is made.
    EXPECT_EQ(Font_AddSprite(sprite + 5, 48, false, 0), -1) << "no sprite, no font";
}

TEST_F(FontRuntimeTest, DeletedIndicesStayEmptyAndReplacingKeepsTheName)
{
    const int32_t sprite = Sprite_Find("digits");
    std::vector<int32_t> made;
    // The table starts empty, so indices are handed out from 0.
    for (int k = 0; k < 5; ++k)
        made.push_back(Font_AddSprite(sprite, 65, false, 0));
    EXPECT_EQ(made, (std::vector<int32_t>{0, 1, 2, 3, 4}));
    ASSERT_TRUE(Font_Delete(3));
    EXPECT_FALSE(Font_Exists(3));
    EXPECT_TRUE(Font_Exists(4));
    // Deleted index 3 is not reused; the table grows to 5.
    EXPECT_EQ(Font_AddSprite(sprite, 65, false, 0), 5) << "the next font takes a new index";
    // Index 7 was never made, so there is nothing to replace.
    EXPECT_FALSE(Font_ReplaceSprite(7, sprite, 48, false, 0));
    EXPECT_FALSE(Font_ReplaceSprite(2, sprite + 5, 48, false, 0)) << "a bad sprite keeps the old font";
    // The failed replace left the font built from 65 untouched, so 'A' still resolves.
    EXPECT_EQ(Font_Get(2)->GetGlyph('A')->codePoint, 'A');
    ASSERT_TRUE(Font_ReplaceSpriteExt(2, sprite, "xyz", true, 1));
    // Replacing keeps the slot's generated name.
    EXPECT_STREQ(Font_GetName(2), "__newfont2");
    // The new mapping covers only x, y and z, and no fallback glyph is substituted for a missing
    // code point.
    EXPECT_EQ(Font_Get(2)->GetGlyph('A'), nullptr) << "no A and no U+25AF in the new mapping";
    EXPECT_NE(Font_Get(2)->GetGlyph('y'), nullptr);
}

} // namespace
} // namespace sprite_test
