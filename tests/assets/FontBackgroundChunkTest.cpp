// The BGND and FONT chunks through the real loader: the tile-set fields by
// header model and entry version, empty slots, tile images and animation,
// the FONT entry's size, anti-alias and line-height rules by format version,
// glyph lookup with its fallback, measuring, and entries that do not fit.
#include <cstring>

#include "SpriteTestSupport.h"
#include "assets/Background_Main.h"
#include "assets/Font_Main.h"

namespace sprite_test {
namespace {

// TearDown frees fonts and backgrounds before the sprite fixture tears down.
class FontBackgroundTest : public SpriteTest {
protected:
    void TearDown() override
    {
        Font_Free();
        Background_Free();
        SpriteTest::TearDown();
    }
    bool Load(const std::string& text, int version = 17, int major = 2)
    {
        // Every file gets a header with the chosen version and major, and one 64x64 page with
        // texture entry 0 (64x32). Tile sets and glyphs refer to that entry.
        std::string full = "header\n version " + std::to_string(version) + "\n major " + std::to_string(major) +
                           "\nend\npage 64 64 png fill 0xFF0000FF\nentry 0 0 0 64 32 0 0 64 32 64 32\n" + text;
        std::vector<GameBuilderError> errors;
        if (!GameBuilder_Build(full, file_, errors)) {
            // Reports only the first build error with its line.
            ADD_FAILURE() << "line " << errors[0].line << ": " << errors[0].message;
            return false;
        }
        return LoadFile();
    }
};

// Slot 0 is a tile set on entry 0, slot 1 is empty and slot 2 has no texture.
const char* const kTileSet =
    "background tiles\n entry 0\n version 2\n tiles 16 16 2 2 4 4 2 250000\n ids 0 1 2 3 4 5 6 7\nend\n"
    "background-empty\n"
    "background plain\n transparent 1\nend\n";

TEST_F(FontBackgroundTest, BackgroundsReadTheirTileSetFieldsOnlyInTheLayeredModel)
{
    ASSERT_TRUE(Load(kTileSet)) << log_;
    const CBackground* t = Background_Get(0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->GetWidth(), 64);
    EXPECT_EQ(t->GetHeight(), 32);
    EXPECT_EQ(t->columns, 4);
    EXPECT_EQ(t->TileImage(1, 6), 6u);  // tile 1, frame 6 mod 4 = 2: ids[1 x 4 + 2]
    int32_t x = 0, y = 0;
    t->ImagePosition(5, &x, &y);
    EXPECT_EQ(x, 22);
    EXPECT_EQ(y, 22);
    // 4 frames of 250000 us at 60 steps a second: one frame every 15 steps.
    EXPECT_DOUBLE_EQ(1.0 / Background_FrameAdvance(t, 60.0), 15.0);
    EXPECT_FALSE(Background_Exists(1));
    // An empty slot answers "<undefined>" as its name.
    EXPECT_STREQ(Background_GetName(1), "<undefined>");
    EXPECT_STREQ(Background_GetName(2), "plain");
    EXPECT_TRUE(Background_Get(2)->transparent);
    // With no texture entry the width reads 0.
    EXPECT_EQ(Background_Get(2)->GetWidth(), 0);
    EXPECT_EQ(Background_Find("plain"), 2);
    // Names are matched case-sensitively.
    EXPECT_EQ(Background_Find("Plain"), -1);
    EXPECT_EQ(Background_Get(3), nullptr);

    // With major 1 the same text leaves the tile-set fields unread: no columns, no ids.
    ASSERT_TRUE(Load(kTileSet, 17, 1)) << log_;
    EXPECT_EQ(Background_Get(0)->columns, 0);
    EXPECT_EQ(Background_Get(0)->tileIds, nullptr);
}

TEST_F(FontBackgroundTest, BadBackgroundEntriesEndTheLoad)
{
    struct Case {
        const char* name;
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"tile ids past the file", "background b\n version 2\n tiles 16 16 0 0 4 4 100000 0\nend\n",
         "tile ids do not fit"},
        {"tiles without columns", "background b\n version 2\n tiles 16 16 0 0 0 1 1 0\n ids 1\nend\n",
         "1 tiles in 0 columns"},
        {"negative count", "background b\n version 2\n tiles 16 16 0 0 1 1 -1 0\nend\n", "-1 tiles"},
    };
    for (const Case& c : cases) {
        // Each case must fail, and the loader's error must contain the expected text.
        EXPECT_FALSE(Load(c.text)) << c.name;
        EXPECT_NE(std::string(Background_LoadError()).find(c.error), std::string::npos) << Background_LoadError();
    }
}

TEST_F(FontBackgroundTest, FontEntriesFollowTheFormatVersion)
{
    // The glyph records come out of order (66, 65, 9647). B carries a kerning pair against A of
    // -2.
    const std::string glyphs = " entry 0\n glyph 66 10 0 7 12 8 0 65 -2\n glyph 65 0 0 8 14 9 1\n"
                               " glyph 9647 20 0 6 10 5 0\n";
    ASSERT_TRUE(Load("font f16\n face \"Sans\"\n size 14\n first 32 0 1\n last 127\n" + glyphs + "end\n"
                     "font-empty\nfont none\n first 32 3 0\nend\n",
                     16))
        << log_;
    const CFontKL* f = Font_Get(0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->size, 14.0f);
    EXPECT_EQ(f->ascender, 0);
    EXPECT_EQ(f->antiAlias, 0);  // top byte 1
    // In version 16 the line height follows the size, 14.
    EXPECT_EQ(f->lineHeight, 14);
    EXPECT_STREQ(f->GetFontName(), "Sans");
    EXPECT_EQ(f->textureWidth, 64);
    // The glyph records were out of order: lookups still find them.
    ASSERT_NE(f->GetGlyph('A'), nullptr);
    EXPECT_EQ(f->GetGlyph('A')->shift, 9);
    // A missing code point falls back to the U+25AF glyph.
    EXPECT_EQ(f->GetGlyph('Z'), f->GetGlyph(0x25AF));
    EXPECT_EQ(f->GetGlyph(0x10041), f->GetGlyph(0x25AF));  // no aliasing of 'A'
    // Kerning: B after A moves 2 left.
    EXPECT_EQ(f->GetGlyph('B')->Kerning('A'), -2);
    const uint32_t ab[] = {'A', 'B', 0};
    EXPECT_EQ(f->TextWidth(ab, 2.0f), 9 + 2 + 8);
    // With one letter the result is A's shift 9 plus the 2.0 argument, 11. Two letters give 19,
    // the same as TextWidth.
    EXPECT_FLOAT_EQ(f->TextWidthCount(ab, 1, 2.0f), 11.0f);
    EXPECT_FLOAT_EQ(f->TextWidthCount(ab, 2, 2.0f), 19.0f);
    EXPECT_FLOAT_EQ(f->TextWidthCount(ab, 0, 2.0f), 0.0f);
    const CFontKL* none = Font_Get(2);
    EXPECT_EQ(none->charset, 3);
    EXPECT_EQ(none->antiAlias, 0);
    EXPECT_EQ(none->lineHeight, 0);
    EXPECT_EQ(none->GetGlyph('A'), nullptr);
    EXPECT_FALSE(Font_Exists(1));
    EXPECT_EQ(Font_Count(), 2);
    EXPECT_EQ(Font_Find("none"), 2);

    // Version 17 reads a negative size as 14 and honours lineheight. "tall" has no size or
    // lineheight lines, yet its line height reads 14.
    ASSERT_TRUE(Load("font f17\n size -14\n ascender 3 11\n lineheight 20\n first 32 0 0\n glyph 65 0 0 8 14 9 1\nend\n"
                     "font tall\n glyph 65 0 0 8 14 9 1\nend\n",
                     17))
        << log_;
    EXPECT_EQ(Font_Get(0)->size, 14.0f);
    EXPECT_EQ(Font_Get(0)->ascenderOffset, 3);
    EXPECT_EQ(Font_Get(0)->lineHeight, 20);
    EXPECT_EQ(Font_Get(1)->lineHeight, 14);
    // The missing code point without U+25AF: nothing, no advance.
    const uint32_t az[] = {'A', 'Z', 0};
    EXPECT_EQ(Font_Get(0)->GetGlyph('Z'), nullptr);
    // Z adds nothing, so the width is A's shift 9 alone.
    EXPECT_EQ(Font_Get(0)->TextWidth(az, 0.0f), 9);
    // A deleted index stays empty.
    EXPECT_TRUE(Font_Delete(0));
    EXPECT_FALSE(Font_Delete(0));
    EXPECT_STREQ(Font_GetName(1), "tall");
}

TEST_F(FontBackgroundTest, BadFontEntriesEndTheLoad)
{
    // The raw glyph word points the second glyph far outside the file. The error shows that offset
    // as an unsigned decimal.
    EXPECT_FALSE(Load("font f\n glyph 65 0 0 1 1 1 0\n glyph-raw 0xFFFFFF00\nend\n"));
    EXPECT_STREQ(Font_LoadError(), "Font \"f\": glyph 1 (file offset 4294967040) lies outside the file");
}

} // namespace
} // namespace sprite_test
