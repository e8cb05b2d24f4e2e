// The sprite table's run-time makers: files of the bundle (a URL written in
// capitals is a file name), strips, duplicates read back from the page,
// deleting, and the errors of merge and alpha transfer on data-file sprites.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <png.h>

#include "SpriteTestSupport.h"
#include "foundation/LoadSave.h"
#include "graphics/Graphics_Bitmap32.h"
#include "graphics/Graphics_Core.h"

namespace sprite_test {
namespace {

class SpriteTableTest : public SpriteTest {
protected:
    void SetUp() override
    {
        SpriteTest::SetUp();
        char pattern[] = "/tmp/sprite_table_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        Bundle_SetRoot((dir_.string() + "/").c_str());
    }
    void TearDown() override
    {
        Bundle_SetRoot(nullptr);
        std::filesystem::remove_all(dir_);
        SpriteTest::TearDown();
    }
    // A PNG of w x h whose column x has colour column(x) (RGBA).
    template <typename F>
    void WritePng(const char* name, int w, int h, F column)
    {
        std::vector<uint8_t> rgba(size_t(w) * h * 4);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const uint32_t c = column(x, y);
                for (int k = 0; k < 4; ++k)
                    rgba[(size_t(y) * w + x) * 4 + k] = uint8_t(c >> (24 - 8 * k));
            }
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        image.width = uint32_t(w);
        image.height = uint32_t(h);
        image.format = PNG_FORMAT_RGBA;
        ASSERT_TRUE(png_image_write_to_file(&image, (dir_ / name).c_str(), 0, rgba.data(), 0, nullptr));
    }
    static uint32_t Pixel(const CSprite* s, int frame, int x, int y)
    {
        const CBitmap32* b = s->frameBitmaps[size_t(frame)].get();
        return b->GetPixelArray().pixels[size_t(y) * size_t(b->GetWidth()) + size_t(x)];
    }

    std::filesystem::path dir_;
};

TEST_F(SpriteTableTest, AddingFilesAndStrips)
{
    ASSERT_TRUE(LoadSprites("sprite first\n size 8 8\n frame 0\nend\n")) << log_;
    const int32_t before = Sprite_Count();
    EXPECT_EQ(Sprite_Add("missing.png", 1, false, false, false, 0, 0), -1);
    EXPECT_EQ(Sprite_Count(), before);
    // Capital letters make no URL: a file name, and no such file.
    EXPECT_EQ(Sprite_Add("HTTP://a.png", 1, false, false, false, 0, 0), -1);
    EXPECT_EQ(Sprite_Count(), before);
    EXPECT_EQ(Sprite_Add("../escape.png", 1, false, false, false, 0, 0), -1);

    // A 100 x 20 strip of 3: frames of 33 x 20 at 0, 33 and 66.
    WritePng("strip.png", 100, 20, [](int x, int) { return 0xFF0000FFu | (uint32_t(x) << 16); });
    const int32_t strip = Sprite_Add("strip.png", 3, false, false, false, 2, 3);
    ASSERT_EQ(strip, before);
    const CSprite* s = GetSprite(strip);
    EXPECT_EQ(s->frameCount, 3);
    EXPECT_EQ(s->width, 33);
    EXPECT_EQ(s->height, 20);
    EXPECT_EQ(s->originX, 2);
    for (int f = 0; f < 3; ++f)
        EXPECT_EQ((Pixel(s, f, 0, 0) >> 8) & 0xFF, uint32_t(33 * f)) << f;  // green holds the column
    EXPECT_EQ(Sprite_Find(s->name), strip);
    // More frames than columns: one per column at most.
    EXPECT_EQ(GetSprite(Sprite_Add("strip.png", 1000, false, false, false, 0, 0))->frameCount, 100);

    // Background removal clears the corner colour; keeping alpha does not.
    WritePng("spot.png", 4, 4, [](int x, int y) { return x == 1 && y == 1 ? 0xFF0000FFu : 0x00FF00FFu; });
    const CSprite* removed = GetSprite(Sprite_Add("spot.png", 1, true, true, false, 0, 0));
    EXPECT_EQ(Pixel(removed, 0, 0, 0) >> 24, 0u);
    EXPECT_EQ(Pixel(removed, 0, 1, 1) >> 24, 255u);
    EXPECT_EQ(removed->bboxLeft, 1);
    EXPECT_EQ(removed->bboxRight, 1);
    EXPECT_TRUE(Bit(removed, 0, 1, 1));
    EXPECT_FALSE(Bit(removed, 0, 0, 0));
}

TEST_F(SpriteTableTest, DeleteDuplicateAndErrors)
{
    ASSERT_TRUE(LoadSprites("sprite page\n size 8 8\n bbox 0 7 7 0\n frame 0\nend\n")) << log_;
    // A duplicate of a data-file sprite reads its frames back from the page.
    const int32_t copy = Sprite_Duplicate(0);
    ASSERT_GE(copy, 1);
    const CSprite* d = GetSprite(copy);
    ASSERT_EQ(d->frameBitmaps.size(), 1u);
    EXPECT_EQ(Pixel(d, 0, 3, 3), 0xFF0000FFu);  // the page's RGBA bytes FF 00 00 FF
    EXPECT_TRUE(d->entriesOwned);
    EXPECT_NE(d->frames[0], GetSprite(0)->frames[0]);

    EXPECT_TRUE(Sprite_Delete(copy));
    EXPECT_FALSE(Sprite_Delete(copy));
    EXPECT_EQ(GetSprite(copy), nullptr);
    const int32_t next = Sprite_AddEmpty();
    EXPECT_EQ(next, copy + 1);  // the deleted index stays empty
    EXPECT_TRUE(Sprite_Assign(copy, 0));
    EXPECT_NE(GetSprite(copy), nullptr);

    EXPECT_EQ(Raised([] { Sprite_Merge(GetSprite(1), GetSprite(0)); }),
              "sprite_merge() requires the destination sprite to have been duplicated");
    EXPECT_EQ(Raised([] { Sprite_SetAlphaFromSprite(GetSprite(0), GetSprite(0)); }),
              "sprite_set_alpha_from_sprite() requires the destination sprite to have been duplicated");
}

// The placeholder image: a 64 x 64 circle of radius 32 in the drawing
// colour, the corners cleared by the background removal. An avatar is the
// same circle with its own alpha kept, not precise.
TEST_F(SpriteTableTest, APlaceholderIsACircleInTheDrawingColour)
{
    ASSERT_TRUE(LoadSprites("sprite first\n size 8 8\n frame 0\nend\n")) << log_;
    const uint32_t colour = GR_DrawColour;
    GR_DrawColour = 0xFF2040C0u;   // 0xAABBGGRR
    const int32_t index = Sprite_AddEmpty();
    const int32_t avatar = Sprite_AddEmpty();
    EXPECT_EQ(Sprite_MakePlaceholder(index), index);
    EXPECT_EQ(Sprite_MakePlaceholder(avatar, CircleImage::Avatar), avatar);
    EXPECT_EQ(Sprite_MakePlaceholder(9999), -1);
    GR_DrawColour = colour;
    for (const int32_t k : {index, avatar}) {
        const CSprite* s = GetSprite(k);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->width, 64);
        EXPECT_EQ(s->height, 64);
        EXPECT_EQ(Pixel(s, 0, 32, 32), 0xFFC04020u) << k;   // bitmaps hold 0xAARRGGBB
        EXPECT_EQ(Pixel(s, 0, 0, 0) >> 24, 0u) << k;
        EXPECT_EQ(Pixel(s, 0, 63, 63) >> 24, 0u) << k;
    }
    EXPECT_TRUE(Bit(GetSprite(index), 0, 32, 32));
    EXPECT_FALSE(Bit(GetSprite(index), 0, 0, 0));
    EXPECT_TRUE(Bit(GetSprite(avatar), 0, 0, 0)) << "not precise: the whole box";
    EXPECT_TRUE(GetSprite(index)->precise);
    EXPECT_TRUE(GetSprite(index)->smooth);
    EXPECT_FALSE(GetSprite(avatar)->precise);
    EXPECT_FALSE(GetSprite(avatar)->smooth);
}

} // namespace
} // namespace sprite_test
