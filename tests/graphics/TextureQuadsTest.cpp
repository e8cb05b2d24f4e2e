// Textured quads of the texture table: the vertices they write into the batch
// (corners, rotation thresholds, crop margins, tiling) and what a page entry
// draws into the window, read back by pixels.
#include <cmath>

#include "graphics/GraphicsTestSupport.h"
#include "graphics/Graphics_TextureQuads.h"
#include "graphics/Graphics_TextureTable.h"

namespace {

class TextureQuadsTest : public GraphicsTest {
protected:
    void SetUp() override
    {
        GraphicsTest::SetUp();
        GR_Texture_ResetTable();
        GR_Batch_Flush();
    }
    void TearDown() override
    {
        GR_Batch_Flush();
        GR_Texture_Shutdown();
        GraphicsTest::TearDown();
    }
    // x, y of vertex i of the batch (24-byte layout).
    static float VX(int i) { return Field(i, 12); }
    static float VY(int i) { return Field(i, 16); }
    static float VU(int i) { return Field(i, 0); }
    static float Field(int i, int offset)
    {
        float f;
        std::memcpy(&f, GR_Batch_Info().memory + 24 * i + offset, 4);
        return f;
    }
    // A texture of w x h whose left half is red and right half green.
    int HalfTexture(int w, int h)
    {
        std::vector<uint32_t> px(size_t(w) * h);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                px[size_t(y) * w + x] = x < w / 2 ? RGBA(255, 0, 0, 255) : RGBA(0, 255, 0, 255);
        return GR_Texture_Wrap(PlatformTexture_CreateFromPixels(px.data(), w, h), w, h);
    }
    static TPageEntry Entry(int id, int x, int y, int w, int h, int xo, int yo, int cw, int ch, int fw, int fh)
    {
        TPageEntry e{};
        e.x = uint16_t(x);
        e.y = uint16_t(y);
        e.w = uint16_t(w);
        e.h = uint16_t(h);
        e.xOffset = int16_t(xo);
        e.yOffset = int16_t(yo);
        e.cropWidth = uint16_t(cw);
        e.cropHeight = uint16_t(ch);
        e.frameWidth = uint16_t(fw);
        e.frameHeight = uint16_t(fh);
        e.textureId = int16_t(id);
        return e;
    }
};

TEST_F(TextureQuadsTest, RotationThresholdsOfTheExtAndGeneralWriters)
{
    const int id = HalfTexture(8, 8);
    ASSERT_TRUE(GR_Texture_DrawExt(id, 0xFFFFFF, 0, 0, 10, 20, 1, 1, 0.0005f, 1));
    EXPECT_FLOAT_EQ(VX(0), 10.0f);
    EXPECT_FLOAT_EQ(VY(0), 20.0f);
    EXPECT_FLOAT_EQ(VX(1), 18.0f);
    EXPECT_FLOAT_EQ(VY(1), 20.0f) << "unrotated below 0.001";
    GR_Batch_Flush();
    ASSERT_TRUE(GR_Texture_DrawGeneral(id, 0, 0, 0, 0, 0, 0, 8, 8, 10, 20, 1, 1, 0.0005f, 1));
    EXPECT_NE(VY(1), 20.0f) << "rotated from 0.0001";
    EXPECT_NEAR(VY(1), 20.0f - 8.0f * std::sin(0.0005f), 1e-4);
    GR_Batch_Flush();
    // A positive angle turns counter-clockwise on screen: the top-right
    // corner of a quarter turn lies above the position.
    ASSERT_TRUE(GR_Texture_DrawExt(id, 0xFFFFFF, 0, 0, 10, 20, 1, 1, float(M_PI / 2), 1));
    EXPECT_NEAR(VX(1), 10.0f, 1e-4);
    EXPECT_NEAR(VY(1), 12.0f, 1e-4);
}

TEST_F(TextureQuadsTest, PartsInsideTheCropMarginMoveAndShorten)
{
    const int id = HalfTexture(16, 16);
    // Crop area starts 4 frame pixels in; 8 wide.
    TPageEntry e = Entry(id, 0, 0, 8, 8, 4, 0, 8, 8, 16, 8);
    ASSERT_TRUE(TPageEntry_DrawPart(&e, 0xFFFFFF, 2, 0, 6, 8, 100, 50, 2, 1, 0, 1));
    // d = 2: width 4, drawn from x + 2 x scale 2.
    EXPECT_FLOAT_EQ(VX(0), 104.0f);
    EXPECT_FLOAT_EQ(VX(1), 112.0f);
    EXPECT_FLOAT_EQ(VU(0), 0.0f);
    EXPECT_FLOAT_EQ(VU(1), 4.0f / 16.0f);
    GR_Batch_Flush();
    // Wholly inside the margin: nothing written, still true.
    ASSERT_TRUE(TPageEntry_DrawPart(&e, 0xFFFFFF, 0, 0, 3, 8, 100, 50, 1, 1, 0, 1));
    EXPECT_EQ(GR_Batch_Info().count, 0);
    // A crop size of 0 is taken as 1 and written back.
    TPageEntry zero = Entry(id, 0, 0, 1, 1, 0, 0, 0, 0, 1, 1);
    ASSERT_TRUE(TPageEntry_DrawExt(&zero, 0xFFFFFF, 0, 0, 0, 0, 1, 1, 0, 1));
    EXPECT_EQ(zero.cropWidth, 1);
    EXPECT_EQ(zero.cropHeight, 1);
}

TEST_F(TextureQuadsTest, EntryTilingStepsByTheFullFrame)
{
    const int id = HalfTexture(16, 16);
    TPageEntry e = Entry(id, 0, 0, 10, 10, 0, 0, 10, 10, 20, 20);
    EXPECT_FALSE(TPageEntry_DrawTiled(&e, true, false, 0xFFFFFF, 0, 0, 0, 0, 0.5f, 1, 1)) << "x scale 0.5";
    EXPECT_EQ(GR_Batch_Info().count, 0);
    ASSERT_TRUE(TPageEntry_DrawTiled(&e, true, false, 0xFFFFFF, 0, 0, 0, 0, 1.5f, 1, 1));
    const int vertices = GR_Batch_Info().count;
    ASSERT_GE(vertices, 12);
    // Each tile is 15 wide (crop x 1.5); tiles step by the frame width 20.
    EXPECT_FLOAT_EQ(VX(2) - VX(1), 15.0f);
    EXPECT_FLOAT_EQ(VX(6 + 1) - VX(1), 20.0f);
    // The columns cover the view: the target is 64 wide.
    EXPECT_EQ(vertices / 6, int((20 - 1 + 64) / 20 + 2));
    GR_Batch_Flush();
    // A frame of size 0 has no step: nothing is drawn.
    TPageEntry flat = Entry(id, 0, 0, 10, 10, 0, 0, 10, 10, 0, 0);
    EXPECT_FALSE(TPageEntry_DrawTiled(&flat, true, true, 0xFFFFFF, 0, 0, 0, 0, 1, 1, 1));
    EXPECT_EQ(GR_Batch_Info().count, 0);
}

TEST_F(TextureQuadsTest, TiledTexturesStartBelowTheView)
{
    const int id = HalfTexture(100, 10);
    struct Case {
        float viewX, x;
        float first;
    };
    const Case cases[] = {{250, 30, 230}, {230, 30, 130}, {-250, 30, -270}};
    for (const Case& c : cases) {
        GR_Batch_Flush();
        // Fans never merge: an empty view width leaves the first column in the batch.
        ASSERT_TRUE(GR_Texture_DrawTiled(id, true, false, 0xFFFFFF, 0, 0, c.x, 0, 1, 1, c.viewX, 0, 0, 10, 1));
        EXPECT_FLOAT_EQ(VX(0), c.first) << "view x " << c.viewX;
    }
    // A texture that is still loading draws nothing by id.
    const int external = GR_Texture_CreateForPage(nullptr, 0, true);
    EXPECT_FALSE(GR_Texture_Draw(external, 0, 0));
    EXPECT_FALSE(GR_Texture_DrawTiled(id, true, false, 0xFFFFFF, 0, 0, 0, 0, 0.001f, 1, 0, 0, 10, 10, 1));
}

TEST_F(TextureQuadsTest, AnEntryDrawsItsSourceRectangle)
{
    const int id = HalfTexture(4, 2);
    TPageEntry e = Entry(id, 2, 0, 2, 2, 0, 0, 2, 2, 2, 2);  // the green half
    GR_Device_Clear(RGBA(0, 0, 0, 255), 0, 1, 1.0f);
    SetWindowView();
    ASSERT_TRUE(TPageEntry_DrawExt(&e, 0xFFFFFF, 0, 0, 8, 8, 8, 8, 0, 1));
    GR_Batch_Flush();
    EXPECT_EQ(WindowPixel(10, 10), (Rgba{0, 255, 0, 255}));
    EXPECT_EQ(WindowPixel(22, 22), (Rgba{0, 255, 0, 255}));
    EXPECT_EQ(WindowPixel(30, 10), (Rgba{0, 0, 0, 255}));
}

}  // namespace

namespace {

TEST(TextureTableShutdownTest, TheTableEndsSafelyAfterTheDeviceFreedEveryTexture)
{
    GR_Texture_ResetTable();
    const int id = GR_Texture_Wrap(PlatformTexture_Create(4, 4, 0, 0, 6), 4, 4);
    ASSERT_NE(GR_Texture_GetRecord(id)->platform, nullptr);
    PlatformTexture_FreeAll();  // as the device's shutdown does
    GR_Texture_FlushAll();
    GR_Texture_Shutdown();
    EXPECT_EQ(GR_Texture_Count(), 0);
}

}  // namespace
