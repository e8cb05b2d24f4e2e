// Window and screen coordinates: the letterbox, window-to-room mapping
// through the views, and room drawing's clears by pixels.
#include "graphics/Graphics_Camera.h"
#include "graphics/Graphics_Primitives.h"
#include "graphics/Graphics_RoomDraw.h"
#include "graphics/Graphics_RoomSeam.h"
#include "graphics/Graphics_Window.h"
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
    g_AppSurface.inUse = true;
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
        GraphicsTest::TearDown();
    }
    GraphicsRoom room_;
    bool savedLayer_ = true;
};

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

}  // namespace
