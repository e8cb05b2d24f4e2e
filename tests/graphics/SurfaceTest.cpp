// Surfaces and the surface stack on a real GL context: nesting limits and
// their messages, the extra slots, resizing in use, id choice and the
// read-back of a rectangle into a bitmap, checked by pixels.
#include <functional>

#include "foundation/MemoryManager.h"
#include "graphics/GraphicsTestSupport.h"
#include "graphics/Graphics_Bitmap.h"
#include "graphics/Graphics_Surface.h"
#include "graphics/Graphics_Camera.h"
#include "graphics/Graphics_Core.h"
#include "graphics/Graphics_RoomDraw.h"
#include "graphics/Graphics_TextureTable.h"
#include "graphics/TexturesM.h"
#include "script/Code_Error.h"
#include "world/Instance_Class.h"

namespace {

class SurfaceTest : public GraphicsTest {
protected:
    void SetUp() override
    {
        GraphicsTest::SetUp();
        // Surfaces own texture records, so each test starts with an empty texture table.
        GR_Texture_ResetTable();
    }
    void TearDown() override
    {
        // Pops every target that a failed test left pushed before freeing, so no freed surface
        // stays bound.
        while (GR_Surface_StackDepth() > 0)
            GR_Surface_ResetTarget();
        GR_Surface_FreeAll();
        GR_Texture_Shutdown();
        // Error reports set g_GameEnding; clearing it keeps it from reaching the next test.
        g_GameEnding = false;
        GraphicsTest::TearDown();
    }
    // A 16 x 16 surface: red, its right half green, its bottom-left quarter blue.
    int ThreeColourSurface()
    {
        const int s = GR_Surface_Create(16, 16, -1);
        EXPECT_TRUE(GR_Surface_SetTarget(0, s));
        // The clear fills all 16 x 16 pixels red; the two quads then cover x 8 to 16 on every row,
        // and the bottom-left 8 x 8 square.
        GR_Device_Clear(RGBA(255, 0, 0, 255), 0, 1, 1.0f);
        Quad16(8, 0, 16, 16, RGBA(0, 255, 0, 255));
        Quad16(0, 8, 8, 16, RGBA(0, 0, 255, 255));
        EXPECT_TRUE(GR_Surface_ResetTarget());
        return s;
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
    // Alternating a and b makes every push bind a different surface, so every push also adds a
    // render-target entry and the two depths match.
    for (int i = 0; i < kSurfaceStackMax; i++)
        ASSERT_TRUE(GR_Surface_SetTarget(0, i % 2 == 0 ? a : b)) << i;
    EXPECT_EQ(RenderTarget_Depth(), kSurfaceStackMax);
    bool ok = true;
    // One push past the limit fails and prints the stack-full message, leaving the stack
    // unchanged.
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
    // With the stack empty, one more reset fails and prints its own message.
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
    // While a surface is the target, the viewport takes the surface's own 16 x 8 size.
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
    // The second set needs its own reset; only after both is the window the target again.
    ASSERT_TRUE(GR_Surface_ResetTarget());
    GR_Device_GetViewport(&vx, &vy, &vw, &vh);
    EXPECT_EQ(vw, kWidth);
    EXPECT_EQ(GR_Surface_GetTarget(), -1);
    PlatformTexture* p = GR_Texture_GetPlatformTexture(GR_Surface_GetTexture(s));
    // (15, 7) is the surface's far corner, red from the clear made while it was the target.
    EXPECT_EQ(TargetPixel(p, 15, 7), (Rgba{255, 0, 0, 255}));
}

TEST_F(SurfaceTest, ExtraSlotsDoNotPushAndTheResetRestoresAllFour)
{
    const int main = GR_Surface_Create(8, 8, -1), extra = GR_Surface_Create(8, 8, -1);
    ASSERT_TRUE(GR_Surface_SetTarget(0, main));
    // Slot 2 binds an extra target without pushing, so the stack depth stays at 1.
    ASSERT_TRUE(GR_Surface_SetTarget(2, extra));
    EXPECT_EQ(GR_Surface_StackDepth(), 1);
    EXPECT_EQ(GR_Surface_GetTargetExt(2), extra);
    EXPECT_EQ(GR_Surface_GetTargetExt(7), -1);
    // Slot 4 is refused, since slots run from 0 to 3.
    EXPECT_FALSE(GR_Surface_SetTarget(4, extra));
    ASSERT_TRUE(GR_Surface_ResetTarget());
    for (int slot = 0; slot < 4; slot++)
        EXPECT_EQ(GR_Surface_GetTargetExt(slot), -1) << slot;
}

TEST_F(SurfaceTest, InUseSurfacesAreNotResizedAndIdsAreNeverReused)
{
    const int a = GR_Surface_Create(8, 8, -1), b = GR_Surface_Create(8, 8, -1);
    ASSERT_TRUE(GR_Surface_SetTarget(0, a));
    // A set of b saves a in the stack, and a saved surface counts as in use.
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
    // Once both targets are popped, a is free to resize.
    ASSERT_TRUE(GR_Surface_Resize(a, 32, 16));
    EXPECT_EQ(GR_Surface_GetWidth(a), 32);
    EXPECT_EQ(GR_Surface_GetHeight(a), 16);
    EXPECT_TRUE(GR_Surface_Exists(a));

    GR_Surface_Free(a, false);
    EXPECT_FALSE(GR_Surface_Exists(a));
    const int c = GR_Surface_Create(4, 4, -1);
    // Ids keep counting up, so c is above b even though a's id was freed.
    EXPECT_GT(c, b) << "a freed id is not handed out again";
    // Asking for id 999, which names no surface, makes nothing.
    EXPECT_EQ(GR_Surface_Create(4, 4, 999), -1) << "a missing id";
    EXPECT_EQ(GR_Surface_Create(0, 4, -1), -1);
}

TEST_F(SurfaceTest, GrabbingOutsideTheSurfaceLeavesTransparentBlack)
{
    const int s = GR_Surface_Create(100, 100, -1);
    ASSERT_TRUE(GR_Surface_SetTarget(0, s));
    GR_Device_Clear(RGBA(0, 0, 255, 255), 0, 1, 1.0f);
    ASSERT_TRUE(GR_Surface_ResetTarget());
    TBitmap* bitmap = nullptr;
    // Only the rectangle from (0, 0) to (9, 9) lies inside the surface, and it lands at (10, 10)
    // to (19, 19) in the bitmap. The rest stays transparent black, and the call prints the
    // out-of-bounds note.
    const std::string out = Printed([&] { bitmap = GR_Surface_GetPixels(s, -10, -10, 20, 20); });
    EXPECT_NE(out.find("Trying to grab data from outside surface bounds: x = -10, y = -10, w = 20, h = 20\n"),
              std::string::npos)
        << out;
    ASSERT_NE(bitmap, nullptr);
    ASSERT_EQ(bitmap->GetWidth(), 20);
    ASSERT_EQ(bitmap->GetHeight(), 20);
    // Locks on each call and steps one stride per row and 4 bytes per pixel, bytes in R, G, B, A
    // order; it captures bitmap by reference, so it follows reassignment.
    auto at = [&](int x, int y) {
        const uint8_t* p = bitmap->Lock(0, nullptr, nullptr) + size_t(y) * size_t(bitmap->GetStride()) + size_t(x) * 4;
        return Rgba{p[0], p[1], p[2], p[3]};
    };
    EXPECT_EQ(at(0, 0), (Rgba{0, 0, 0, 0}));
    EXPECT_EQ(at(9, 9), (Rgba{0, 0, 0, 0}));
    EXPECT_EQ(at(15, 5), (Rgba{0, 0, 0, 0}));
    EXPECT_EQ(at(5, 15), (Rgba{0, 0, 0, 0}));
    EXPECT_EQ(at(10, 10), (Rgba{0, 0, 255, 255}));
    EXPECT_EQ(at(19, 19), (Rgba{0, 0, 255, 255}));
    delete bitmap;

    // (90, 90) with size 10 is the bottom-right corner, wholly inside the surface.
    bitmap = GR_Surface_GetPixels(s, 90, 90, 10, 10);
    ASSERT_NE(bitmap, nullptr);
    EXPECT_EQ(at(9, 9), (Rgba{0, 0, 255, 255}));
    delete bitmap;
    // A 70000 x 70000 request answers null instead of a bitmap.
    EXPECT_EQ(GR_Surface_GetPixels(s, 0, 0, 70000, 70000), nullptr);
    EXPECT_EQ(GR_Surface_GetPixels(12345, 0, 0, 1, 1), nullptr);
}

TEST_F(SurfaceTest, AGraphicsResetFreesEverySurface)
{
    const int a = GR_Surface_Create(8, 8, -1), b = GR_Surface_Create(8, 8, -1);
    // Pointing the application surface at b shows that the reset clears that id as well.
    AppSurfaceId = b;
    const int texture = GR_Surface_GetTexture(a);
    ASSERT_TRUE(GR_Core_Reset());
    EXPECT_FALSE(GR_Surface_Exists(a));
    EXPECT_FALSE(GR_Surface_Exists(b));
    EXPECT_EQ(AppSurfaceId, kNoAppSurface);
    // The surface's texture record is released together with the surface.
    EXPECT_EQ(GR_Texture_GetRecord(texture), nullptr) << "its texture record is free again";
}

// Each wrapper draws the surface into the window; the probes are window pixels.
TEST_F(SurfaceTest, DrawingWrappersPutTheSurfaceWhereTheyAsk)
{
    const int s = ThreeColourSurface();
    const Rgba red{255, 0, 0, 255}, green{0, 255, 0, 255}, blue{0, 0, 255, 255}, back{0, 0, 0, 255};
    // A window pixel and the colour expected there.
    struct Probe {
        int x, y;
        Rgba colour;
    };
    struct Case {
        const char* what;
        std::function<bool()> draw;
        std::vector<Probe> probes;
        int tolerance = 0;  // corner colours blend across the quad
    };
    // A colour of 0xFFFFFF leaves the surface's colours unchanged.
    const uint32_t white = 0xFFFFFF;
    // Draw at (10, 20) covers window 10 to 26 across and 20 to 36 down, so (20, 22) is in the
    // green right half and (12, 32) in the blue quarter. DrawTiled starts a tile at x 5, so tiles
    // cover -11 to 5, 5 to 21, and so on: (1, 2) is at tile x 12 (green) and (55, 2) at tile x 2
    // (red). Tiling is only across, so (30, 20) below row 16 is background.
    const std::vector<Case> cases = {
        {"Draw at (10, 20)", [&] { return GR_Surface_Draw(s, 10, 20); },
         {{12, 22, red}, {20, 22, green}, {12, 32, blue}, {25, 35, green}, {8, 22, back}, {27, 22, back},
          {12, 37, back}}},
        {"DrawExt twice as wide", [&] { return GR_Surface_DrawExt(s, white, 0, 0, 2, 1, 0, 1); },
         {{2, 2, red}, {15, 2, red}, {17, 2, green}, {31, 14, green}, {10, 12, blue}, {33, 2, back}}},
        // 180 degrees about (32, 32): the surface lies up and left of it, mirrored.
        {"DrawExt turned 180 degrees", [&] { return GR_Surface_DrawExt(s, white, 32, 32, 1, 1, 180, 1); },
         {{30, 30, red}, {20, 30, green}, {30, 20, blue}, {34, 30, back}}},
        {"DrawExt tinted", [&] { return GR_Surface_DrawExt(s, 0x0000FF, 0, 0, 1, 1, 0, 1); },
         {{2, 2, red}, {12, 2, back}}},
        {"DrawStretched to 64 x 8", [&] { return GR_Surface_DrawStretched(s, white, 0, 0, 64, 8, 1); },
         {{10, 1, red}, {10, 6, blue}, {40, 4, green}, {10, 10, back}}},
        {"DrawStretched to a width of 0", [&] { return GR_Surface_DrawStretched(s, white, 0, 0, 0, 8, 1); },
         {{0, 0, back}, {5, 5, back}}},
        {"DrawPart: the right half", [&] { return GR_Surface_DrawPart(s, white, 8, 0, 8, 16, 0, 0, 1, 1, 1); },
         {{2, 2, green}, {2, 14, green}, {9, 2, back}}},
        {"DrawGeneral: corner colours",
         [&] { return GR_Surface_DrawGeneral(s, white, 0x00FF00, 0x00FF00, white, 0, 0, 16, 16, 0, 0, 1, 1, 0, 1); },
         {{1, 1, red}, {15, 1, green}, {1, 15, blue}, {17, 1, back}},
         32},
        {"DrawTiled across", [&] { return GR_Surface_DrawTiled(s, true, false, white, 5, 0, 1, 1, 0, 0, 64, 64, 1); },
         {{1, 2, green}, {6, 2, red}, {14, 2, green}, {55, 2, red}, {60, 12, blue}, {30, 20, back}}},
    };
    for (const Case& c : cases) {
        SetWindowView();
        GR_Device_Clear(RGBA(0, 0, 0, 255), 0, 1, 1.0f);
        // Each case starts from a black window in the window's view, so the probes see only this
        // draw.
        const bool drew = c.draw();
        GR_Batch_Flush();
        // Only the zero-width stretch reports drawing nothing.
        EXPECT_EQ(drew, std::string(c.what).find("width of 0") == std::string::npos) << c.what;
        for (const Probe& p : c.probes)
            EXPECT_TRUE(Near(WindowPixel(p.x, p.y), p.colour, c.tolerance))
                << c.what << " at (" << p.x << ", " << p.y << "): " << WindowPixel(p.x, p.y);
    }
    // A missing surface draws nothing; drawing part of one is an error.
    EXPECT_FALSE(GR_Surface_Draw(999, 0, 0));
    // The same holds for the tiled draw of a missing surface.
    EXPECT_FALSE(GR_Surface_DrawTiled(999, true, true, white, 0, 0, 1, 1, 0, 0, 64, 64, 1));
    bool ok = true;
    // A partial draw of a missing surface prints an error as well as failing.
    const std::string out = Printed([&] { ok = GR_Surface_DrawPart(999, white, 0, 0, 1, 1, 0, 0, 1, 1, 1); });
    EXPECT_FALSE(ok);
    EXPECT_NE(out.find("Trying to use non-existing surface."), std::string::npos) << out;
}

TEST_F(SurfaceTest, CopyRegionDrawsARectangleIntoAnotherTarget)
{
    const int src = ThreeColourSurface();
    const int dst = GR_Surface_Create(32, 32, -1);
    ASSERT_TRUE(GR_Surface_SetTarget(0, dst));
    // Fills the destination with white, so any pixel outside the copied rectangle reads white.
    GR_Device_Clear(RGBA(255, 255, 255, 255), 0, 1, 1.0f);
    ASSERT_TRUE(GR_Surface_ResetTarget());
    SetWindowView();
    // Saves the viewport and view here; the copy must leave both as they were, checked below.
    int vx, vy, vw, vh;
    GR_Device_GetViewport(&vx, &vy, &vw, &vh);
    float cx, cy, cw, ch, ca;
    GR_Core_GetView(&cx, &cy, &cw, &ch, &ca);
    PlatformTexture* ps = GR_Texture_GetPlatformTexture(GR_Surface_GetTexture(src));
    PlatformTexture* pd = GR_Texture_GetPlatformTexture(GR_Surface_GetTexture(dst));
    // The blue quarter and a column of the red above it land at (4, 4).
    PlatformTexture_CopyRegion(pd, 4, 4, ps, 4, 6, 4, 10);
    auto* copied = PlatformTexture_ReadPixelsFromTarget(pd, 4, 4, 4, 10);
    auto* source = PlatformTexture_ReadPixelsFromTarget(ps, 4, 6, 4, 10);
    ASSERT_NE(copied, nullptr);
    ASSERT_NE(source, nullptr);
    // 4 x 10 pixels at 4 bytes each.
    EXPECT_EQ(std::memcmp(copied, source, 4 * 10 * 4), 0);
    // The two read-backs are released through the memory manager.
    KILN_FREE(copied);
    KILN_FREE(source);
    TBitmap* bitmap = GR_Surface_GetPixels(dst, 0, 0, 32, 32);
    ASSERT_NE(bitmap, nullptr);
    auto at = [&](int x, int y) {
        const uint8_t* p = bitmap->Lock(0, nullptr, nullptr) + size_t(y) * size_t(bitmap->GetStride()) + size_t(x) * 4;
        return Rgba{p[0], p[1], p[2], p[3]};
    };
    EXPECT_EQ(at(5, 5), (Rgba{255, 0, 0, 255}));
    EXPECT_EQ(at(5, 12), (Rgba{0, 0, 255, 255}));
    // x 3, x 8 and y 14 lie just outside the copied rectangle, which spans x 4 to 7 and y 4 to 13.
    EXPECT_EQ(at(3, 5), (Rgba{255, 255, 255, 255}));
    EXPECT_EQ(at(8, 5), (Rgba{255, 255, 255, 255}));
    EXPECT_EQ(at(5, 14), (Rgba{255, 255, 255, 255}));
    delete bitmap;
    // Viewport, view and the window as target are back.
    int ax, ay, aw, ah;
    GR_Device_GetViewport(&ax, &ay, &aw, &ah);
    EXPECT_EQ(std::vector<int>({ax, ay, aw, ah}), std::vector<int>({vx, vy, vw, vh}));
    float ax2, ay2, aw2, ah2, aa;
    GR_Core_GetView(&ax2, &ay2, &aw2, &ah2, &aa);
    EXPECT_EQ(std::vector<float>({ax2, ay2, aw2, ah2}), std::vector<float>({cx, cy, cw, ch}));
    // The draw after the copy still lands in the window, so the window remains the target.
    GR_Device_Clear(RGBA(0, 0, 0, 255), 0, 1, 1.0f);
    Quad16(0, 0, 8, 8, RGBA(0, 255, 0, 255));
    GR_Batch_Flush();
    EXPECT_EQ(WindowPixel(2, 2), (Rgba{0, 255, 0, 255}));
    EXPECT_EQ(WindowPixel(10, 10), (Rgba{0, 0, 0, 255}));
}

// What a reset puts back: the camera that was active (layered rooms), a 2D
// view rebuilt from the saved rectangle when that camera is gone, or the
// core's 2D view. Probed by drawing at room (110, 60) after the reset: with
// the view at (100, 50) it lands at window pixel (10, 10).
TEST_F(SurfaceTest, ResetPutsBackTheCameraOrViewOfThePush)
{
    // Each case sets the world model, and the saved value is restored at the end.
    const bool layered = g_WorldLayerModel;
    struct Case {
        const char* what;
        bool layered;
        bool destroyCamera;
        // Off only in the last case, where a layered room has no camera of its own.
        bool camera = true;
    };
    const Case cases[] = {
        {"the active camera comes back", true, false},
        {"a destroyed camera's view is rebuilt", true, true},
        {"the core's 2D view comes back", false, false},
        {"no camera was active in a layered room", true, false, false},
    };
    const int s = GR_Surface_Create(16, 16, -1);
    for (const Case& c : cases) {
        g_WorldLayerModel = c.layered;
        // Removes any camera left by the previous case.
        g_CM.Clear();
        CCamera* camera = nullptr;
        GR_Device_SetViewport(0, 0, kWidth, kHeight);
        // Layered rooms with a camera get their view from the camera; every other case sets the
        // core's 2D view.
        if (c.layered && c.camera) {
            camera = g_CM.CreateCamera();
            Camera_SetupRoomView(camera, 100, 50, float(kWidth), float(kHeight), 0);
            g_CM.SetActiveCamera(camera->id);
        } else {
            GR_Core_SetView(100, 50, float(kWidth), float(kHeight), 0);
        }
        const int cameraId = camera != nullptr ? camera->id : -1;
        ASSERT_TRUE(GR_Surface_SetTarget(0, s)) << c.what;
        float x, y, w, h, a;
        GR_Core_GetView(&x, &y, &w, &h, &a);
        // While pushed, the view is the whole 16 x 16 surface.
        EXPECT_EQ(std::vector<float>({x, y, w, h}), std::vector<float>({0, 0, 16, 16})) << c.what;
        if (c.layered) {
            EXPECT_NE(g_CM.GetActiveCamera(), nullptr) << c.what;
        }
        if (camera != nullptr) {
            // The push keeps a camera active in a layered room, but not the room's own camera.
            EXPECT_NE(g_CM.GetActiveCamera(), camera) << c.what;
        }
        // Destroying the camera during the push forces the reset to rebuild the view from the
        // saved rectangle.
        if (c.destroyCamera)
            g_CM.DestroyCamera(cameraId);
        ASSERT_TRUE(GR_Surface_ResetTarget()) << c.what;
        GR_Core_GetView(&x, &y, &w, &h, &a);
        EXPECT_EQ(std::vector<float>({x, y, w, h}), std::vector<float>({100, 50, float(kWidth), float(kHeight)}))
            << c.what;
        if (c.layered && !c.destroyCamera) {
            EXPECT_EQ(g_CM.GetActiveCamera(), camera) << c.what;  // null when none was active
        }
        GR_Device_Clear(RGBA(0, 0, 0, 255), 0, 1, 1.0f);
        // Room (110, 60) minus the view at (100, 50) is window (10, 10). The quad covers window 10
        // to 18, so (12, 12) is green and (8, 8) stays black.
        Quad16(110, 60, 118, 68, RGBA(0, 255, 0, 255));
        GR_Batch_Flush();
        EXPECT_EQ(WindowPixel(12, 12), (Rgba{0, 255, 0, 255})) << c.what;
        EXPECT_EQ(WindowPixel(8, 8), (Rgba{0, 0, 0, 255})) << c.what;
    }
    g_CM.Clear();
    g_WorldLayerModel = layered;
}

TEST_F(SurfaceTest, EmptyingTheStackDuringTheGuiEventsSetsTheGuiViewUp)
{
    const int s = GR_Surface_Create(16, 16, -1);
    // A small viewport at the push; this reset must put the full window back instead of restoring
    // it.
    GR_Device_SetViewport(5, 5, 20, 20);
    g_RoomDrawNoCulling = true;
    // The culling flag is true at the push, and the reset is expected to restore it.
    ASSERT_TRUE(GR_Surface_SetTarget(0, s));
    g_RoomDrawNoCulling = false;
    // Emptying the stack while this flag is set sets the view up for the GUI.
    g_RoomDrawingGUI = true;
    ASSERT_TRUE(GR_Surface_ResetTarget());
    g_RoomDrawingGUI = false;
    EXPECT_TRUE(g_RoomDrawNoCulling) << "the flag of the push comes back";
    int vx, vy, vw, vh;
    GR_Device_GetViewport(&vx, &vy, &vw, &vh);
    EXPECT_EQ(std::vector<int>({vx, vy, vw, vh}), std::vector<int>({0, 0, Window_GetWidth(), Window_GetHeight()}));
    // Clears the flag that the reset restored, so it does not leak into other tests.
    g_RoomDrawNoCulling = false;
}

}  // namespace

namespace {

// Surfaces made while the depth switch is off have no depth attachment;
// those made before keep theirs.
TEST_F(SurfaceTest, TheDepthSwitchDecidesForSurfacesMadeAfterIt)
{
    // A depth renderbuffer id of 0 or more means the surface's texture has a depth attachment; a
    // missing surface or texture counts as none.
    const auto depthBuffer = [](int id) {
        const CSurface* s = GR_Surface_Get(id);
        const PlatformTexture* p = s != nullptr ? GR_Texture_GetPlatformTexture(s->textureId) : nullptr;
        return p != nullptr && p->depthRenderbuffer >= 0;
    };
    ASSERT_TRUE(GR_Surface_DepthForNew());
    const int before = GR_Surface_Create(8, 8, -1);
    GR_Surface_SetDepthForNew(false);
    const int after = GR_Surface_Create(8, 8, -1);
    // Turns the switch back on before the checks, so a failed check cannot leave it off for other
    // tests.
    GR_Surface_SetDepthForNew(true);
    EXPECT_TRUE(depthBuffer(before));
    EXPECT_FALSE(depthBuffer(after));
    // With the switch back on, new surfaces get a depth attachment again.
    EXPECT_TRUE(depthBuffer(GR_Surface_Create(8, 8, -1)));
}

}  // namespace
