// Window and screen coordinates: the letterbox, window-to-room mapping
// through the views, and room drawing's clears by pixels.
#include "graphics/Graphics_Camera.h"
#include "graphics/Graphics_Primitives.h"
#include "graphics/Graphics_RoomDraw.h"
#include "graphics/Graphics_RoomSeam.h"
#include "graphics/Graphics_Bitmap.h"
#include "graphics/Graphics_Surface.h"
#include "graphics/Graphics_TextureTable.h"
#include "graphics/Graphics_Window.h"
#include "script/Code_Error.h"
#include "graphics/GraphicsTestSupport.h"
#include "world/Instance_Class.h"

namespace {

class WindowCoordsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        savedLayer_ = g_WorldLayerModel;
        g_WorldLayerModel = false;
        g_AppSurface = AppSurfaceState{};
        GR_View_ClearAllPortMappings();
        g_PortScaleX = g_PortScaleY = 1.0f;
        g_pGraphicsRoom = &room_;
    }
    void TearDown() override
    {
        g_pGraphicsRoom = nullptr;
        g_AppSurface = AppSurfaceState{};
        GR_View_ClearAllPortMappings();
        g_WorldLayerModel = savedLayer_;
        Display_SetClientSize(0, 0);
    }
    // A visible view k mapping room (vx, vy, vw, vh) to port (px, py, pw, ph).
    void View(int k, float vx, float vy, float vw, float vh, int px, int py, int pw, int ph)
    {
        GraphicsRoomView& v = room_.views[k];
        v.visible = true;
        v.surfaceId = -1;
        GR_View_SetPortMapping(k, -1, -1, float(px), float(py), float(pw), float(ph), vx, vy, vw, vh, 0);
    }
    GraphicsRoom room_;
    bool savedLayer_ = true;
};

TEST_F(WindowCoordsTest, KeepAspectLetterboxesTheApplicationSurface)
{
    Display_SetClientSize(1280, 720);
    g_AppSurface.inUse = g_AppSurface.inUseLastFrame = true;
    g_AppSurface.width = 800;
    g_AppSurface.height = 600;
    int l, t, r, b;
    GR_Window_GetAppSurfaceRect(&l, &t, &r, &b);
    EXPECT_EQ((std::vector<int>{l, t, r, b}), (std::vector<int>{0, 0, 1280, 720}));
    g_AppSurface.keepAspect = true;
    GR_Window_GetAppSurfaceRect(&l, &t, &r, &b);
    EXPECT_EQ((std::vector<int>{l, t, r, b}), (std::vector<int>{160, 0, 1120, 720}));
    int ox, oy;
    GR_Window_AppSurfaceLetterbox(&ox, &oy);
    EXPECT_EQ(ox, 160);
    EXPECT_EQ(oy, 0);
}

TEST_F(WindowCoordsTest, TheLeftBarMapsToANegativeRoomX)
{
    Display_SetClientSize(1280, 720);
    g_AppSurface = {true, true, 800, 600, true};
    View(0, 0, 0, 800, 600, 0, 0, 800, 600);
    int rx = 0, ry = 0;
    GR_Window_ToRoomPos(80, 360, &rx, &ry);
    EXPECT_LT(rx, 0);
    EXPECT_EQ(ry, 300);
    GR_Window_ToRoomPos(160, 0, &rx, &ry);
    EXPECT_EQ(rx, 0);
}

TEST_F(WindowCoordsTest, OverlappingViewsMapThroughTheHigherOneAndSurfaceViewsNever)
{
    Display_SetClientSize(640, 480);
    View(0, 0, 0, 640, 480, 0, 0, 640, 480);
    View(2, 1000, 1000, 320, 240, 0, 0, 320, 240);
    int rx, ry;
    GR_Window_ToRoomPos(100, 100, &rx, &ry);
    EXPECT_EQ(rx, 1100);
    EXPECT_EQ(GR_View_FindAtWindowPos(100, 100), 2);
    // Outside view 2: view 0's mapping.
    GR_Window_ToRoomPos(500, 400, &rx, &ry);
    EXPECT_EQ(rx, 500);
    EXPECT_EQ(GR_View_FindAtWindowPos(500, 400), 0);
    // A view that draws into a surface never captures the pointer.
    room_.views[2].surfaceId = 4;
    GR_Window_ToRoomPos(100, 100, &rx, &ry);
    EXPECT_EQ(rx, 100);
    EXPECT_EQ(GR_View_FindAtWindowPos(100, 100), 0);
}

TEST_F(WindowCoordsTest, ZeroSizesMapNothing)
{
    Display_SetClientSize(0, 0);
    View(0, 0, 0, 640, 480, 0, 0, 640, 480);
    int rx = 7, ry = 7;
    EXPECT_FALSE(GR_View_WindowToRoom(0, 10, 10, &rx, &ry));
    EXPECT_EQ(rx, 7);
    Display_SetClientSize(640, 480);
    GR_View_SetPortMapping(1, -1, -1, 0, 0, 0, 0, 0, 0, 640, 480, 0);
    EXPECT_FALSE(GR_View_WindowToRoom(1, 10, 10, &rx, &ry));
}

TEST_F(WindowCoordsTest, RoomToWindowAndBackWithARotatedView)
{
    Display_SetClientSize(640, 480);
    GR_View_SetPortMapping(0, -1, -1, 0, 0, 640, 480, 100, 100, 640, 480, 0.00005f);
    int px, py, rx, ry;
    GR_View_RoomToWindow(0, &px, &py, 150, 130);
    EXPECT_EQ(px, 50);
    EXPECT_EQ(py, 30);
    GR_View_WindowToRoom(0, 50, 30, &rx, &ry);
    EXPECT_EQ(rx, 150);
    EXPECT_EQ(ry, 130);
}

TEST_F(WindowCoordsTest, WindowColourAndCaption)
{
    GR_Window_SetColour(0x123456);
    EXPECT_EQ(GR_Window_GetColour(), 0x123456u);
    GR_Window_SetCaption(nullptr);
    ASSERT_NE(GR_Window_GetCaption(), nullptr);
    EXPECT_STREQ(GR_Window_GetCaption(), "");
    GR_Window_SetCaption("kiln");
    EXPECT_STREQ(GR_Window_GetCaption(), "kiln");
}

// Room drawing on the window: the room colour clears each view's port, the
// window colour the rest.
class RoomPixelsTest : public GraphicsTest {
protected:
    void SetUp() override
    {
        GraphicsTest::SetUp();
        GR_Texture_ResetTable();
        savedLayer_ = g_WorldLayerModel;
        g_pGraphicsRoom = &room_;
        GR_Primitives_Init();
    }
    void TearDown() override
    {
        g_pGraphicsRoom = nullptr;
        g_WorldLayerModel = savedLayer_;
        GR_Window_SetColour(0);
        g_CM.Clear();
        g_RoomDrawHooks.drawTile = nullptr;
        while (GR_Surface_StackDepth() > 0)
            GR_Surface_ResetTarget();
        GR_Surface_FreeAll();
        GR_Texture_Shutdown();
        g_AppSurface = AppSurfaceState{};
        GR_View_ClearAllPortMappings();
        GraphicsTest::TearDown();
    }
    // The application surface in use at w x h, as the game's header and the
    // device's start leave it.
    void UseApplicationSurface(int w, int h, bool keepAspect)
    {
        g_AppSurface = AppSurfaceState{};
        g_AppSurface.inUse = g_AppSurface.inUseLastFrame = true;
        GR_AppSurface_SetHeaderSize(w, h);
        g_AppSurface.keepAspect = keepAspect;
    }
    // A surface pixel as the room sees it (row 0 at the room's top).
    Rgba SurfacePixel(int id, int x, int y)
    {
        TBitmap* b = GR_Surface_GetPixels(id, x, y, 1, 1);
        if (b == nullptr)
            return {-1, -1, -1, -1};
        const uint8_t* p = b->Lock(0, nullptr, nullptr);
        const Rgba c{p[0], p[1], p[2], p[3]};
        delete b;
        return c;
    }
    GraphicsRoom room_;
    bool savedLayer_ = true;
};

constexpr Rgba kWindowRed{255, 0, 0, 255}, kWindowGreen{0, 255, 0, 255}, kWindowBlue{0, 0, 255, 255};

// The tile drawer stands in for the background unit: each tile is a green
// rectangle at its place in the room.
void GreenTiles()
{
    g_RoomDrawHooks.drawTile = [](const GraphicsTile& t) {
        GR_SetColour(0x00FF00);
        GR_SetAlpha(1);
        GR_Draw_Rectangle(false, t.x, t.y, t.x + float(t.width) - 1, t.y + float(t.height) - 1);
    };
}

TEST_F(RoomPixelsTest, ViewPortsTakeTheRoomColourAndTheRestTheWindowColour)
{
    for (bool layered : {false, true}) {
        g_WorldLayerModel = layered;
        GR_Window_SetColour(0xFF0000);  // blue
        room_.colour = 0x0000FF;        // red
        room_.width = room_.height = 64;
        room_.viewsEnabled = true;
        GraphicsRoomView& v = room_.views[0];
        v.visible = true;
        v.viewX = v.viewY = 0;
        v.viewWidth = 32, v.viewHeight = 64;
        v.portX = v.portY = 0;
        v.portWidth = 32, v.portHeight = 64;
        if (layered)
            v.cameraId = g_CM.CreateFromRoomView(0, 0, 32, 64, -1, -1, 0, 0, -1)->id;
        // The port scale maps the union of the ports onto the whole window.
        DrawRoom();
        EXPECT_EQ(WindowPixel(5, 5), (Rgba{255, 0, 0, 255})) << layered;
        EXPECT_EQ(WindowPixel(60, 5), (Rgba{255, 0, 0, 255})) << layered;
        room_.views[1] = v;
        room_.views[1].portX = 32;
        room_.views[1].visible = false;
        room_.views[2] = room_.views[1];
        room_.views[2].visible = true;
        room_.views[2].portWidth = 32;
        room_.views[0].portWidth = 16;  // the ports no longer touch
        DrawRoom();
        EXPECT_EQ(WindowPixel(5, 5), (Rgba{255, 0, 0, 255})) << layered;
        EXPECT_EQ(WindowPixel(30, 5), (Rgba{0, 0, 255, 255})) << layered;
        EXPECT_EQ(WindowPixel(60, 5), (Rgba{255, 0, 0, 255})) << layered;
        room_ = GraphicsRoom{};
    }
}

// The room draws into the application surface, which is drawn into the
// window: letterboxed with keep aspect (bars in the window colour), the
// room's top at the top of the surface, and the pointer mapped through the
// rectangle where it landed.
TEST_F(RoomPixelsTest, TheRoomIsDrawnIntoTheApplicationSurfaceAndLetterboxedIntoTheWindow)
{
    for (bool layered : {false, true}) {
        g_WorldLayerModel = layered;
        GR_Window_SetColour(0xFF0000);  // blue
        room_.colour = 0x0000FF;        // red
        room_.width = 32;
        room_.height = 16;
        room_.tiles = {GraphicsTile{}};
        room_.tiles[0].width = 8;
        room_.tiles[0].height = 8;
        GreenTiles();
        UseApplicationSurface(32, 16, true);
        DrawRoom();
        ASSERT_TRUE(GR_Surface_Exists(AppSurfaceId)) << layered;
        EXPECT_EQ(GR_Surface_GetWidth(AppSurfaceId), 32);
        EXPECT_EQ(GR_Window_GetDrawWidth(), 32);
        EXPECT_EQ(SurfacePixel(AppSurfaceId, 2, 2), kWindowGreen) << layered;
        EXPECT_EQ(SurfacePixel(AppSurfaceId, 20, 12), kWindowRed) << layered;
        // 32 x 16 in 64 x 64: rows 16..47, bars above and below.
        int l, t, r, b;
        GR_Window_GetAppSurfaceRect(&l, &t, &r, &b);
        EXPECT_EQ((std::vector<int>{l, t, r, b}), (std::vector<int>{0, 16, 64, 48}));
        EXPECT_EQ((std::vector<int>(g_AppSurfaceRect, g_AppSurfaceRect + 4)), (std::vector<int>{0, 16, 64, 48}));
        EXPECT_EQ(WindowPixel(32, 5), kWindowBlue) << layered;
        EXPECT_EQ(WindowPixel(5, 20), kWindowGreen) << layered;
        EXPECT_EQ(WindowPixel(40, 40), kWindowRed) << layered;
        EXPECT_EQ(WindowPixel(32, 60), kWindowBlue) << layered;
        // The top bar maps above the room.
        int rx = 0, ry = 0;
        GR_Window_ToRoomPos(32, 4, &rx, &ry);
        EXPECT_LT(ry, 0);
        GR_Window_ToRoomPos(32, 40, &rx, &ry);
        EXPECT_EQ((std::vector<int>{rx, ry}), (std::vector<int>{16, 12}));

        // A resize asked for is made by the next frame, under the same id.
        const int id = AppSurfaceId;
        GR_AppSurface_RequestResize(16, 16);
        DrawRoom();
        EXPECT_EQ(AppSurfaceId, id);
        EXPECT_EQ(GR_Surface_GetWidth(id), 16);
        GR_Window_GetAppSurfaceRect(&l, &t, &r, &b);
        EXPECT_EQ((std::vector<int>{l, t, r, b}), (std::vector<int>{0, 0, 64, 64}));

        // Switched off: freed, and the room draws straight into the window.
        GR_AppSurface_SetEnabled(false);
        DrawRoom();
        EXPECT_FALSE(GR_Surface_Exists(id));
        EXPECT_EQ(AppSurfaceId, kNoAppSurface);
        EXPECT_EQ(WindowPixel(5, 5), kWindowGreen) << layered;
        EXPECT_EQ(WindowPixel(60, 60), kWindowRed) << layered;
        // Back on: made again at the size it had.
        GR_AppSurface_SetEnabled(true);
        DrawRoom();
        ASSERT_TRUE(GR_Surface_Exists(AppSurfaceId));
        EXPECT_EQ(GR_Surface_GetWidth(AppSurfaceId), 16);
        GR_Surface_Free(AppSurfaceId, true);
        AppSurfaceId = kNoAppSurface;
        room_ = GraphicsRoom{};
    }
}

// application_surface_draw_enable off: the room still draws into the
// surface, but nothing is put into the window.
TEST_F(RoomPixelsTest, WithoutAutomaticDrawingTheSurfaceStaysOutOfTheWindow)
{
    g_WorldLayerModel = false;
    GR_Window_SetColour(0xFF0000);
    room_.colour = 0x0000FF;
    UseApplicationSurface(64, 64, false);
    g_AppSurface.drawEnabled = false;
    GR_Clear(0xFF00FF00);
    DrawRoom();
    EXPECT_EQ(SurfacePixel(AppSurfaceId, 10, 10), kWindowRed);
    EXPECT_EQ(WindowPixel(10, 10), kWindowBlue);
}

// A target a draw left set ends the frame with the unbalanced-stack error:
// the stack (the application surface's entry under it) is unwound and the
// surface is not put into the window; the next frame draws as usual.
TEST_F(RoomPixelsTest, AnUnbalancedStackOverTheApplicationSurfaceIsUnwound)
{
    g_WorldLayerModel = false;
    GR_Window_SetColour(0xFF0000);
    room_.colour = 0x0000FF;
    room_.tiles = {GraphicsTile{}};
    room_.tiles[0].width = room_.tiles[0].height = 4;
    static int s_left;
    s_left = GR_Surface_Create(8, 8, -1);
    g_RoomDrawHooks.drawTile = [](const GraphicsTile&) { GR_Surface_SetTarget(0, s_left); };
    UseApplicationSurface(64, 64, false);
    GR_Clear(0xFF00FF00);
    const bool savedProbe = g_ErrorProbeMode;
    g_ErrorProbeMode = true;
    g_ErrorFlag = false;
    DrawRoom();
    g_ErrorProbeMode = savedProbe;
    EXPECT_TRUE(g_ErrorFlag);
    g_ErrorFlag = false;
    EXPECT_EQ(GR_Surface_StackDepth(), 0);
    EXPECT_EQ(WindowPixel(32, 32), kWindowGreen);
    g_RoomDrawHooks.drawTile = nullptr;
    DrawRoom();
    EXPECT_EQ(WindowPixel(32, 32), kWindowRed);
    GR_Surface_Free(s_left, false);
}

// A view whose surface exists draws into that surface (its camera or view
// over the whole surface) and not into its port; once the surface is gone
// it draws into its port again. The application surface is the target
// around it.
TEST_F(RoomPixelsTest, AViewIntoASurfaceDrawsThereAndNotIntoItsPort)
{
    for (bool layered : {false, true}) {
        g_WorldLayerModel = layered;
        room_.colour = 0x0000FF;
        room_.width = room_.height = 128;
        room_.viewsEnabled = true;
        room_.tiles = {GraphicsTile{}};
        room_.tiles[0].width = room_.tiles[0].height = 8;
        GreenTiles();
        UseApplicationSurface(64, 64, false);
        // View 0 looks past the tile; view 1 at it, into the surface.
        GraphicsRoomView& v0 = room_.views[0];
        v0.visible = true;
        v0.viewX = v0.viewY = 32;
        v0.viewWidth = v0.viewHeight = 64;
        v0.portX = v0.portY = 0;
        v0.portWidth = v0.portHeight = 64;
        GraphicsRoomView& v1 = room_.views[1];
        v1 = v0;
        v1.viewX = v1.viewY = 0;
        v1.viewWidth = v1.viewHeight = 16;
        const int surface = GR_Surface_Create(16, 16, -1);
        ASSERT_GE(surface, 0);
        v1.surfaceId = surface;
        if (layered) {
            v0.cameraId = g_CM.CreateFromRoomView(32, 32, 64, 64, -1, -1, 0, 0, -1)->id;
            v1.cameraId = g_CM.CreateFromRoomView(0, 0, 16, 16, -1, -1, 0, 0, -1)->id;
        }
        DrawRoom();
        EXPECT_EQ(GR_Surface_StackDepth(), 0);
        EXPECT_EQ(SurfacePixel(surface, 3, 3), kWindowGreen) << layered;
        EXPECT_EQ(SurfacePixel(surface, 12, 12), kWindowRed) << layered;
        EXPECT_EQ(WindowPixel(3, 3), kWindowRed) << layered;
        // The view into the surface never captures the pointer.
        EXPECT_EQ(GR_View_FindAtWindowPos(3, 3), 0) << layered;

        GR_Surface_Free(surface, false);
        DrawRoom();
        EXPECT_EQ(WindowPixel(3, 3), kWindowGreen) << layered;
        GR_Surface_Free(AppSurfaceId, true);
        AppSurfaceId = kNoAppSurface;
        room_ = GraphicsRoom{};
        g_CM.Clear();
    }
}

}  // namespace
