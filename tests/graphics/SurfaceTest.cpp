// Surfaces and the surface stack on a real GL context: nesting limits and
// their messages, the extra slots, resizing in use, id choice and the
// read-back of a rectangle into a bitmap, checked by pixels.
#include "graphics/GraphicsTestSupport.h"
#include "graphics/Graphics_Surface.h"
#include "graphics/Graphics_TextureTable.h"
#include "script/Code_Error.h"

namespace {

class SurfaceTest : public GraphicsTest {
protected:
    void SetUp() override
    {
        GraphicsTest::SetUp();
        GR_Texture_ResetTable();
    }
    void TearDown() override
    {
        while (GR_Surface_StackDepth() > 0)
            GR_Surface_ResetTarget();
        GR_Surface_FreeAll();
        GR_Texture_Shutdown();
        g_GameEnding = false;
        GraphicsTest::TearDown();
    }
    // Runs f and answers what it printed; each raise is reported afresh.
    template <typename F>
    std::string Printed(F f)
    {
        g_GameEnding = false;
        CaptureStdout capture;
        f();
        std::string out = capture.Finish();
        g_GameEnding = false;
        return out;
    }
};

TEST_F(SurfaceTest, SeventeenNestedTargetsThenTheStackIsFull)
{
    const int a = GR_Surface_Create(8, 8, -1), b = GR_Surface_Create(8, 8, -1);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    for (int i = 0; i < kSurfaceStackMax; i++)
        ASSERT_TRUE(GR_Surface_SetTarget(0, i % 2 == 0 ? a : b)) << i;
    EXPECT_EQ(RenderTarget_Depth(), kSurfaceStackMax);
    bool ok = true;
    std::string out = Printed([&] { ok = GR_Surface_SetTarget(0, a); });
    EXPECT_FALSE(ok);
    EXPECT_NE(out.find("Surface stack is full - ensure surface_reset_target() is called for each "
                       "surface_set_target()."),
              std::string::npos)
        << out;
    for (int i = 0; i < kSurfaceStackMax; i++)
        ASSERT_TRUE(GR_Surface_ResetTarget()) << i;
    EXPECT_EQ(RenderTarget_Depth(), 0);
    EXPECT_EQ(TargetYFlip, 1);
    out = Printed([&] { ok = GR_Surface_ResetTarget(); });
    EXPECT_FALSE(ok);
    EXPECT_NE(out.find("Unbalanced surface stack. you are trying to pop a surface that has not been set."),
              std::string::npos)
        << out;
}

TEST_F(SurfaceTest, DrawingGoesToTheTargetAndResetRestoresTheWindow)
{
    const int s = GR_Surface_Create(16, 8, -1);
    GR_Device_SetViewport(0, 0, kWidth, kHeight);
    ASSERT_TRUE(GR_Surface_SetTarget(0, s));
    int vx, vy, vw, vh;
    GR_Device_GetViewport(&vx, &vy, &vw, &vh);
    EXPECT_EQ(vw, 16);
    EXPECT_EQ(vh, 8);
    GR_Device_Clear(RGBA(255, 0, 0, 255), 0, 1, 1.0f);
    // The same surface again pushes an entry but binds nothing.
    const int depth = RenderTarget_Depth();
    ASSERT_TRUE(GR_Surface_SetTarget(0, s));
    EXPECT_EQ(RenderTarget_Depth(), depth);
    EXPECT_EQ(GR_Surface_StackDepth(), 2);
    ASSERT_TRUE(GR_Surface_ResetTarget());
    ASSERT_TRUE(GR_Surface_ResetTarget());
    GR_Device_GetViewport(&vx, &vy, &vw, &vh);
    EXPECT_EQ(vw, kWidth);
    EXPECT_EQ(GR_Surface_GetTarget(), -1);
    PlatformTexture* p = GR_Texture_GetPlatformTexture(GR_Surface_GetTexture(s));
    EXPECT_EQ(TargetPixel(p, 15, 7), (Rgba{255, 0, 0, 255}));
}

TEST_F(SurfaceTest, ExtraSlotsDoNotPushAndTheResetRestoresAllFour)
{
    const int main = GR_Surface_Create(8, 8, -1), extra = GR_Surface_Create(8, 8, -1);
    ASSERT_TRUE(GR_Surface_SetTarget(0, main));
    ASSERT_TRUE(GR_Surface_SetTarget(2, extra));
    EXPECT_EQ(GR_Surface_StackDepth(), 1);
    EXPECT_EQ(GR_Surface_GetTargetExt(2), extra);
    EXPECT_EQ(GR_Surface_GetTargetExt(7), -1);
    EXPECT_FALSE(GR_Surface_SetTarget(4, extra));
    ASSERT_TRUE(GR_Surface_ResetTarget());
    for (int slot = 0; slot < 4; slot++)
        EXPECT_EQ(GR_Surface_GetTargetExt(slot), -1) << slot;
}

TEST_F(SurfaceTest, InUseSurfacesAreNotResizedAndIdsAreNeverReused)
{
    const int a = GR_Surface_Create(8, 8, -1), b = GR_Surface_Create(8, 8, -1);
    ASSERT_TRUE(GR_Surface_SetTarget(0, a));
    ASSERT_TRUE(GR_Surface_SetTarget(0, b));  // a is now saved in the stack
    bool ok = true;
    const std::string out = Printed([&] { ok = GR_Surface_Resize(a, 32, 32); });
    EXPECT_FALSE(ok);
    EXPECT_NE(out.find("Surface in use via surface_set_target(). It can not be resized until it has been removed "
                       "from the surface stack."),
              std::string::npos)
        << out;
    EXPECT_EQ(GR_Surface_GetWidth(a), 8);
    ASSERT_TRUE(GR_Surface_ResetTarget());
    ASSERT_TRUE(GR_Surface_ResetTarget());
    ASSERT_TRUE(GR_Surface_Resize(a, 32, 16));
    EXPECT_EQ(GR_Surface_GetWidth(a), 32);
    EXPECT_EQ(GR_Surface_GetHeight(a), 16);
    EXPECT_TRUE(GR_Surface_Exists(a));

    GR_Surface_Free(a, false);
    EXPECT_FALSE(GR_Surface_Exists(a));
    const int c = GR_Surface_Create(4, 4, -1);
    EXPECT_GT(c, b) << "a freed id is not handed out again";
    EXPECT_EQ(GR_Surface_Create(4, 4, 999), -1) << "a missing id";
    EXPECT_EQ(GR_Surface_Create(0, 4, -1), -1);
}

TEST_F(SurfaceTest, GrabbingOutsideTheSurfaceLeavesTransparentBlack)
{
    const int s = GR_Surface_Create(100, 100, -1);
    ASSERT_TRUE(GR_Surface_SetTarget(0, s));
    GR_Device_Clear(RGBA(0, 0, 255, 255), 0, 1, 1.0f);
    ASSERT_TRUE(GR_Surface_ResetTarget());
    Bitmap32* bitmap = nullptr;
    const std::string out = Printed([&] { bitmap = GR_Surface_GetPixels(s, -10, -10, 20, 20); });
    EXPECT_NE(out.find("Trying to grab data from outside surface bounds: x = -10, y = -10, w = 20, h = 20\n"),
              std::string::npos)
        << out;
    ASSERT_NE(bitmap, nullptr);
    ASSERT_EQ(bitmap->width, 20);
    ASSERT_EQ(bitmap->height, 20);
    auto at = [&](int x, int y) {
        const uint8_t* p = bitmap->pixels + size_t(y) * bitmap->pitch + size_t(x) * 4;
        return Rgba{p[0], p[1], p[2], p[3]};
    };
    EXPECT_EQ(at(0, 0), (Rgba{0, 0, 0, 0}));
    EXPECT_EQ(at(9, 9), (Rgba{0, 0, 0, 0}));
    EXPECT_EQ(at(15, 5), (Rgba{0, 0, 0, 0}));
    EXPECT_EQ(at(5, 15), (Rgba{0, 0, 0, 0}));
    EXPECT_EQ(at(10, 10), (Rgba{0, 0, 255, 255}));
    EXPECT_EQ(at(19, 19), (Rgba{0, 0, 255, 255}));
    Bitmap32_Free(bitmap);

    bitmap = GR_Surface_GetPixels(s, 90, 90, 10, 10);
    ASSERT_NE(bitmap, nullptr);
    EXPECT_EQ(at(9, 9), (Rgba{0, 0, 255, 255}));
    Bitmap32_Free(bitmap);
    EXPECT_EQ(GR_Surface_GetPixels(s, 0, 0, 70000, 70000), nullptr);
    EXPECT_EQ(GR_Surface_GetPixels(12345, 0, 0, 1, 1), nullptr);
}

}  // namespace
