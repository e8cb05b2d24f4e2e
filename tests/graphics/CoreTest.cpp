// The graphics core: colour, alpha, depth, the view and its culling
// rectangles, quad colours, clears and pixel read-back.
#include <cmath>

#include "graphics/Graphics_Core.h"
#include "graphics/GraphicsTestSupport.h"

namespace {

using CoreTest = GraphicsTest;

TEST_F(CoreTest, AlphaClampsAndTruncatesAndColourKeepsTheAlpha)
{
    // 1.5 clamps to 255, and 0.5 * 255 = 127.5 truncates to 127.
    GR_SetAlpha(1.5f);
    EXPECT_EQ(GR_DrawAlpha, 255);
    GR_SetAlpha(0.5f);
    EXPECT_EQ(GR_DrawAlpha, 127);
    EXPECT_EQ(GR_GetColour() >> 24, 127u);
    GR_SetAlpha(0.0f);
    // Setting the colour keeps the current alpha in the top byte: 0 gives 0x00FF0000, and alpha 1
    // then gives 0xFFFF0000.
    GR_SetColour(0xFF0000);
    EXPECT_EQ(GR_GetColour(), 0x00FF0000u);
    GR_SetAlpha(1.0f);
    EXPECT_EQ(GR_GetColour(), 0xFFFF0000u);
    EXPECT_FLOAT_EQ(GR_GetAlpha(), 1.0f);
    // Put back to black so later tests start from the default colour.
    GR_SetColour(0);
}

TEST_F(CoreTest, DepthIsClampedTo16000)
{
    GR_SetDepth(20000.0f);
    EXPECT_EQ(GR_DrawDepth, 16000.0f);
    GR_SetDepth(-20000.0f);
    EXPECT_EQ(GR_DrawDepth, -16000.0f);
    // Reset so the clamped depth does not leak into later tests.
    GR_SetDepth(0.0f);
}

TEST_F(CoreTest, CullRectangleOfRotatedAndNearlyAxisAlignedViews)
{
    // 200 x 100 centred on (100, 50).
    GR_SetCullRect(0, 0, 200, 100, 90);
    // Turned 90 degrees about (100, 50), the width and height swap: x spans 100 +/- 50 and y spans
    // 50 +/- 100.
    EXPECT_NEAR(ViewCullRect.xmin, 50, 1e-3);
    EXPECT_NEAR(ViewCullRect.xmax, 150, 1e-3);
    EXPECT_NEAR(ViewCullRect.ymin, -50, 1e-3);
    EXPECT_NEAR(ViewCullRect.ymax, 150, 1e-3);
    GR_SetCullRect(0, 0, 200, 100, 0.0005f);
    // A near-zero angle keeps the axis-aligned rectangle and only widens it by 0.999 on each side.
    EXPECT_FLOAT_EQ(ViewCullRect.xmin, -0.999f);
    EXPECT_FLOAT_EQ(ViewCullRect.xmax, 200.999f);
    EXPECT_FLOAT_EQ(ViewCullRect.ymax, 100.999f);
}

TEST_F(CoreTest, WorldClipRectFollowsTheWorldMatrixAndASingularOneCullsNothing)
{
    GR_Core_SetView(0, 0, 64, 64, 0);
    float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 10, 20, 0, 1};  // translate (10, 20)
    GR_Core_SetMatrix(MATRIX_WORLD, m);
    GR_Core_MarkMatricesDirty();
    GR_Core_UpdateWorldClipRect();
    EXPECT_EQ(WorldClipRect.xmin, -10.0f);  // trunc(-0.999 - 10)
    EXPECT_EQ(WorldClipRect.ymin, -20.0f);
    // The clip rectangle is the view moved back by the translation: 64 - 10 = 54.
    EXPECT_EQ(WorldClipRect.xmax, 54.0f);
    float singular[16] = {0};
    singular[15] = 1;
    // A matrix with only m[15] set cannot be inverted, so the clip rectangle opens to huge bounds
    // and culls nothing.
    GR_Core_SetMatrix(MATRIX_WORLD, singular);
    GR_Core_MarkMatricesDirty();
    GR_Core_UpdateWorldClipRect();
    EXPECT_LT(WorldClipRect.xmin, -1e37f);
    EXPECT_GT(WorldClipRect.xmax, 1e37f);
}

TEST_F(CoreTest, ViewFromMatricesRecoversTheView)
{
    GR_Core_SetView(30, 40, 200, 100, 90);
    float view[16], projection[16];
    GR_Core_GetMatrix(MATRIX_VIEW, view);
    GR_Core_GetMatrix(MATRIX_PROJECTION, projection);
    GR_Core_SetView(0, 0, 1, 1, 0);
    GR_Core_ViewFromMatrices(view, projection, nullptr, nullptr);
    float x, y, w, h, a;
    GR_Core_GetView(&x, &y, &w, &h, &a);
    EXPECT_NEAR(w, 200, 1e-2);
    EXPECT_NEAR(h, 100, 1e-2);
    EXPECT_NEAR(x, 30, 1e-2);
    EXPECT_NEAR(y, 40, 1e-2);
    // The angle is compared modulo 180, so a recovered 90 or -90 both pass.
    EXPECT_NEAR(std::fmod(a + 360.0f, 180.0f), 90, 1e-2);
}

TEST_F(CoreTest, QuadColoursCarryTheCornerIds)
{
    uint32_t c[4];
    GR_SetCornerId(true);
    GR_QuadColours(0xFFFFFF, 1.0f, c);
    // The corner index is carried in bit 0 (index & 1) and bit 16 (index >> 1): corner 0 clears
    // both, 1 clears bit 16, 2 clears bit 0, and 3 clears neither.
    EXPECT_EQ(c[0], 0xFFFEFFFEu);
    EXPECT_EQ(c[1], 0xFFFEFFFFu);
    EXPECT_EQ(c[2], 0xFFFFFFFEu);
    EXPECT_EQ(c[3], 0xFFFFFFFFu);
    GR_SetCornerId(false);
    GR_QuadColours(0xFFFFFF, 1.0f, c);
    EXPECT_EQ(c[0], 0xFFFFFFFFu);
    GR_QuadColours(0x0000FF, 0.5f, c);
    // Alpha 0.5 gives 127 in the top byte, and the colour bytes are unchanged.
    EXPECT_EQ(c[3], 0x7F0000FFu);
}

TEST_F(CoreTest, ClearAndGetPixel)
{
    GR_Clear(0xFF00FF00u);  // green, opaque
    EXPECT_EQ(GR_Core_GetPixel(5, 5), 0xFF00FF00u);
    GR_ClearAlpha(0x0000FF, 1.0f);
    EXPECT_EQ(GR_Core_GetPixel(63, 63), 0xFF0000FFu);
    EXPECT_EQ(GR_Core_GetPixel(64, 0), 0u);  // outside the back buffer
}

TEST_F(CoreTest, BackBufferSizeUnchangedDoesNothing)
{
    int w, h;
    GR_Core_GetBackBufferSize(&w, &h);
    EXPECT_EQ(w, kWidth);
    GR_Core_SetView(5, 5, 10, 10, 0);
    GLCallLog log;
    // Setting the size the back buffer already has makes no GL calls and keeps the current view.
    GR_Core_SetBackBufferSize(kWidth, kHeight);
    EXPECT_TRUE(log.Calls().empty());
    float x, y, vw, vh, a;
    GR_Core_GetView(&x, &y, &vw, &vh, &a);
    EXPECT_EQ(vw, 10.0f);
}

TEST_F(CoreTest, WindowViewProjectionFlipsHeight)
{
    GR_Core_SetView(0, 0, 64, 64, 0);
    float projection[16];
    GR_Core_GetMatrix(MATRIX_PROJECTION, projection);
    EXPECT_LT(projection[5], 0.0f);  // room y grows downwards on the window
}

TEST_F(CoreTest, WhiteTextureExistsAfterInit)
{
    ASSERT_NE(GR_WhiteTexture, nullptr);
    EXPECT_EQ(GR_WhiteTexture->width, 1);
}

}  // namespace
