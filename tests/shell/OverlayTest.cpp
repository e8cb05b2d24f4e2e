// The timing overlay: the frame statistics (from the 101st frame, a 0 µs
// frame clamped), flag 0x2 from show_debug_overlay, and the timing bars by
// pixels on a real GL context (Xvfb, Mesa): a bar spans (end − start) /
// 66666.664 of the draw width, at rows 10 to 20, in the marker's colour;
// the texts by pixels against the glyph sheet (tabs, the frame rate, the
// header band, the texture-group page).
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "audio/Audio_Ogg.h"
#include "audio/VXOpenAL/ALu.h"
#include "audio/VXOpenAL/Mixer.h"
#include "foundation/MemoryManager.h"
#include "graphics/GL_Functions.h"
#include "graphics/Graphics_BuiltinImages.h"
#include "graphics/Graphics_Core.h"
#include "graphics/Graphics_DeviceM.h"
#include "graphics/Graphics_Hooks.h"
#include "graphics/Graphics_RenderState.h"
#include "graphics/Graphics_Window.h"
#include "graphics/TexturesM.h"
#include "shell/IO_Main.h"
#include "shell/Run_Frame.h"
#include "shell/Run_Overlay.h"
#include "shell/Window_X11M.h"
#include "shell/XvfbSupport.h"
#include "support/CaptureStdout.h"
#include "support/GLTestContext.h"

namespace {

class OverlayTest : public ::testing::Test {
protected:
    void SetUp() override { g_Overlay = OverlayState{}; }
    void TearDown() override { g_Overlay = OverlayState{}; }
};

TEST_F(OverlayTest, StatisticsStartAfterAHundredFramesAndFpsRealIsFinite)
{
    g_Overlay.flags = 0;  // no drawing (no device here either)
    for (int i = 0; i < 101; ++i)
        Overlay_EndFrame();
    EXPECT_EQ(g_Overlay.minimumFps, INT_MAX);
    EXPECT_EQ(g_Overlay.maximumFps, INT_MIN);
    EXPECT_EQ(g_Overlay.averageFps, 30);
    // A frame with no time between its marker's start and end: the rate is
    // clamped to a finite value and its integer form is defined.
    Overlay_EndFrame();
    EXPECT_EQ(g_Overlay.frames, 102);
    EXPECT_GT(g_Overlay.minimumFps, 0);
    EXPECT_LE(g_Overlay.maximumFps, 1000000);
    EXPECT_TRUE(g_Overlay.fpsReal > 0.0f && g_Overlay.fpsReal <= 1000000.0f);
    Overlay_Show(true);
    EXPECT_EQ(g_Overlay.flags, 0x2u);
    Overlay_Show(false);
    EXPECT_EQ(g_Overlay.flags, 0u);
}

// A release on CLOSE clears the header bits; the open sequence's seven taps
// show the header; a tap elsewhere starts the sequence again.
TEST_F(OverlayTest, CloseAndTheOpenSequence)
{
    int savedW = 0, savedH = 0;
    GR_Core_GetBackBufferSize(&savedW, &savedH);
    GR_Core_SetBackBufferSize(640, 480);
    GR_Window_SetDrawSize(640, 480);
    IO_Init();
    auto release = [](int x, int y) {
        g_IOState.mouseX = x;
        g_IOState.mouseY = y;
        g_IOState.buttonReleased[0][0] = 1;
        Overlay_HandlePointer();
        g_IOState.buttonReleased[0][0] = 0;
    };
    g_Overlay.flags = 0x1 | 0x2 | 0x8;
    release(600, 88);
    EXPECT_EQ(g_Overlay.flags, 0x2u);
    // Corners of a 10 x 10 grid: top left, top right, bottom right, bottom
    // left, top left, top right, centre.
    const int taps[7][2] = {{5, 5}, {635, 5}, {635, 475}, {5, 475}, {5, 5}, {635, 5}, {320, 240}};
    for (int i = 0; i < 6; ++i)
        release(taps[i][0], taps[i][1]);
    release(320, 5);  // a wrong cell: the sequence starts again
    for (const auto& t : taps)
        release(t[0], t[1]);
    EXPECT_EQ(g_Overlay.flags, 0x3u);
    // Without a release nothing happens.
    g_IOState.mouseX = 600;
    g_IOState.mouseY = 88;
    Overlay_HandlePointer();
    EXPECT_EQ(g_Overlay.flags, 0x3u);
    IO_End();
    GR_Window_SetDrawSize(640, 480);
    GR_Core_SetBackBufferSize(savedW, savedH);
}

class OverlayPixelTest : public OverlayTest {
protected:
    int width_ = 200;
    int height_ = 40;
    void SetUp() override
    {
        OverlayTest::SetUp();
        ASSERT_FALSE(Xvfb_Display().empty()) << "no Xvfb";
        ASSERT_TRUE(BuiltinImage_InitCompiled());
        // The graphics core reads the window's size from the window layer,
        // which has no window open here.
        savedSizes_ = g_WindowSizes;
        Open();
    }
    void TearDown() override
    {
        Close();
        GR_Window_SetDrawSize(640, 480);
        g_WindowSizes = savedSizes_;
        OverlayTest::TearDown();
    }
    void Open()
    {
        g_WindowSizes.currentWidth = width_;
        g_WindowSizes.currentHeight = height_;
        std::string why;
        ASSERT_TRUE(context_.Open(width_, height_, &why)) << why;
        opened_ = true;
        CaptureStdout quiet;
        ASSERT_TRUE(Graphics_InitDevice(&GLTestContext::GetProc, width_, height_, 0));
        GR_Core_Init(width_, height_, 0);
        quiet.Finish();
        GR_Window_SetDrawSize(width_, height_);
        GR_Device_SetViewport(0, 0, width_, height_);
        GR_Clear(0xFF000000u);
    }
    void Close()
    {
        if (opened_) {
            GR_Core_End();
            Graphics_ShutdownDevice();
            g_RenderStateManager.Reset();
            context_.Close();
            opened_ = false;
        }
    }
    // Opens the context again at the size the test set.
    void SetUpAgain()
    {
        Close();
        Open();
    }
    // Bytes R, G, B of a window pixel (x, y from the top left), read from
    // the GL context (the window layer of this binary has no window open).
    std::string Pixel(int x, int y)
    {
        GR_Batch_Flush();
        uint8_t p[4] = {};
        g_GL.PixelStorei(GL_PACK_ALIGNMENT, 1);
        g_GL.ReadPixels(x, height_ - 1 - y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p);
        return std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]);
    }
    // The window, RGBA rows from the top.
    std::vector<uint8_t> Frame()
    {
        GR_Batch_Flush();
        std::vector<uint8_t> rows(size_t(width_) * height_ * 4);
        g_GL.PixelStorei(GL_PACK_ALIGNMENT, 1);
        g_GL.ReadPixels(0, 0, width_, height_, GL_RGBA, GL_UNSIGNED_BYTE, rows.data());
        std::vector<uint8_t> flipped(rows.size());
        for (int y = 0; y < height_; ++y)
            std::memcpy(&flipped[size_t(y) * width_ * 4], &rows[size_t(height_ - 1 - y) * width_ * 4],
                        size_t(width_) * 4);
        return flipped;
    }
    // Pixels of the glyph cell of c placed at (x, y) that disagree with the
    // sheet: white where the glyph is solid, not white where it is clear.
    static int GlyphMismatches(const std::vector<uint8_t>& frame, int width, int c, int x, int y)
    {
        int gx, gy, gw, gh;
        if (!BuiltinImage_Glyph(c, &gx, &gy, &gw, &gh))
            return -1;
        const uint8_t* sheet = BuiltinImage_GetData(kBuiltinGlyphSheet) + 16;
        int wrong = 0;
        for (int r = 0; r < gh; ++r)
            for (int k = 0; k < gw; ++k) {
                const uint8_t alpha = sheet[(size_t(gy + r) * 256 + gx + k) * 4 + 3];
                const uint8_t* p = &frame[(size_t(y + r) * width + x + k) * 4];
                const bool white = p[0] > 200 && p[1] > 200 && p[2] > 200;
                if ((alpha == 255 && !white) || (alpha == 0 && white))
                    ++wrong;
            }
        return wrong;
    }
    // The characters of text drawn from (x, y) one glyph width apart (the
    // sheet is monospaced).
    void ExpectText(const std::vector<uint8_t>& frame, const char* text, int x, int y)
    {
        for (int i = 0; text[i] != '\0'; ++i)
            EXPECT_EQ(GlyphMismatches(frame, width_, text[i], x + i * GlyphWidth(), y), 0)
                << "'" << text[i] << "' of \"" << text << "\" at " << x + i * GlyphWidth() << "," << y;
    }
    static int GlyphWidth()
    {
        int x, y, w, h;
        BuiltinImage_Glyph('A', &x, &y, &w, &h);
        return w;
    }
    GLTestContext context_;
    bool opened_ = false;
    WindowSizes savedSizes_;
};

TEST_F(OverlayPixelTest, BarsSpanTheirShareOfTheDrawWidth)
{
    // Total (red here) over half of 1/15 s, a green marker over its second
    // quarter; their times set by hand so the widths are exact.
    TimingBar_BeginFrame();
    TimingBar_Begin(0xFF00FF00u, "Inner");
    TimingBar_End();
    TimingBar_End();
    int32_t count = 0;
    auto* markers = const_cast<TimingMarker*>(TimingBar_Markers(&count));
    ASSERT_EQ(count, 2);
    const int64_t start = TimingBar_FrameStart();
    markers[0] = {start, start + 33333, 0xFFFF0000u, "Total"};
    markers[1] = {start + 16667, start + 33333, 0xFF00FF00u, "Inner"};
    ASSERT_TRUE(Overlay_Begin2D());
    Overlay_DrawTimingBars();
    Overlay_End2D();
    TimingBar_FinishFrame();

    // Total reaches x 100 of 200; the inner bar covers 50 to 100 over it.
    EXPECT_EQ(Pixel(10, 15), "255,0,0");
    EXPECT_EQ(Pixel(48, 15), "255,0,0");
    EXPECT_EQ(Pixel(52, 15), "0,255,0");
    EXPECT_EQ(Pixel(98, 15), "0,255,0");
    EXPECT_EQ(Pixel(102, 15), "0,0,0");
    // Outside rows 10 to 20 nothing but the white ticks (x 0, 50, 100, 150
    // from row 8).
    EXPECT_EQ(Pixel(10, 5), "0,0,0");
    EXPECT_EQ(Pixel(10, 25), "0,0,0");
    // A one-pixel line on a pixel boundary lands on one side of it.
    EXPECT_TRUE(Pixel(149, 9) == "255,255,255" || Pixel(150, 9) == "255,255,255") << Pixel(149, 9);
    EXPECT_EQ(Pixel(152, 15), "0,0,0");
}

// A shown virtual key is drawn where the key maps into the window (no GUI
// size: window pixels), through the overlay's bracket.
TEST_F(OverlayPixelTest, AShownVirtualKeyLandsWhereItMaps)
{
    IO_Init();
    const int handle = IO_VirtualKeyAdd(20, 5, 30, 10, 65);
    ASSERT_GT(handle, 0);
    g_IOState.virtualKeys[handle - 1].flags |= 2;
    const IOVirtualKeyDrawHooks saved = g_IOVirtualKeyDrawHooks;
    const GraphicsOverlayHooks savedOverlay = g_GraphicsOverlayHooks;
    Overlay_InstallHooks();
    IO_DrawVirtualKeys();
    g_IOVirtualKeyDrawHooks = saved;
    g_GraphicsOverlayHooks = savedOverlay;
    IO_End();
    EXPECT_EQ(Pixel(22, 7), "255,255,255");
    EXPECT_EQ(Pixel(48, 13), "255,255,255");
    EXPECT_EQ(Pixel(18, 10), "0,0,0");
    EXPECT_EQ(Pixel(30, 17), "0,0,0");
}

// The texts: a tab moves the pen to the next 64-pixel column; glyphs come
// from the sheet where the table places them; a character without a glyph
// draws nothing and does not move the pen.
TEST_F(OverlayPixelTest, TextsDrawTheSheetsGlyphsAndTabsReachTheNextColumn)
{
    width_ = 160;
    height_ = 60;
    SetUpAgain();
    const int w = GlyphWidth();
    ASSERT_TRUE(Overlay_Begin2D());
    EXPECT_EQ(Overlay_DrawText(0xFFFFFFFFu, "Ab\tZ", 4, 3.7f, 2.0f, 1, 1), 64 + w - 3);
    EXPECT_EQ(Overlay_DrawText(0xFFFFFFFFu, "k\x01m\x89", 4, 0, 30, 1, 1), 2 * w);
    EXPECT_EQ(Overlay_TextWidth("k\x01m\x89", 4), 2 * w);
    Overlay_End2D();
    const std::vector<uint8_t> frame = Frame();
    ExpectText(frame, "Ab", 3, 2);
    ExpectText(frame, "Z", 64, 2);
    ExpectText(frame, "km", 0, 30);
    // Between "b" and the tab's column nothing is drawn.
    for (int x = 3 + 2 * w; x < 64; ++x)
        EXPECT_EQ(Pixel(x, 8), "0,0,0") << x;
}

TEST_F(OverlayPixelTest, TheFrameRateTextAndTheHeaderBand)
{
    width_ = 320;
    height_ = 120;
    SetUpAgain();
    Overlay_Init();
    int gx, gy, gw, gh;
    ASSERT_TRUE(BuiltinImage_Glyph('@', &gx, &gy, &gw, &gh));
    EXPECT_EQ(g_Overlay.lineHeight, float(gh + 2));
    GR_Clear(0xFFFF0000u);  // blue (0xAABBGGRR)

    // A frame of 24 ms: "41fps", then two tabs to x 128, over the bars.
    TimingBar_BeginFrame();
    TimingBar_End();
    int32_t count = 0;
    auto* markers = const_cast<TimingMarker*>(TimingBar_Markers(&count));
    ASSERT_EQ(count, 1);
    markers[0].end = markers[0].start + 24000;
    g_Overlay.flags = 0x2;
    Overlay_EndFrame();
    const int w = GlyphWidth();
    std::vector<uint8_t> frame = Frame();
    ExpectText(frame, "fps", 2 * w, 0);
    ExpectText(frame, "(", 128, 0);
    EXPECT_EQ(Pixel(300, 60), "0,0,255");  // no band

    // The band (black, three quarters opaque) over the blue, under the texts
    // (which overlap where the header's rows meet: only apart ones are read).
    GR_Clear(0xFFFF0000u);
    g_Overlay.flags = 0x1 | 0x8;
    Overlay_EndFrame();
    frame = Frame();
    EXPECT_EQ(Pixel(300, 60), "0,0,63");
    EXPECT_EQ(Pixel(300, 105), "0,0,255");
    // The banner centred at row 40, CLOSE, and the expanded header's toggle.
    const char* banner = "Vexel Games Runner v1.0(999)[r32908] ";
    const int bannerX = static_cast<int>((width_ + 1 - int(std::strlen(banner)) * w) * 0.5f);
    ExpectText(frame, "Runner v1.0(999)[r32908]", bannerX + 12 * w, 40);
    ExpectText(frame, "CLOSE", width_ - 80, 80);
    ExpectText(frame, "FPS : OFF", 10, 10);

    // Collapsed: no toggles.
    GR_Clear(0xFF000000u);
    g_Overlay.flags = 0x1;
    Overlay_EndFrame();
    frame = Frame();
    ExpectText(frame, "CLOSE", width_ - 80, 80);
    for (int x = 10; x < 10 + 9 * w; ++x)
        for (int y = 10; y < 10 + gh; ++y)
            ASSERT_EQ(Pixel(x, y), "0,0,0") << x << "," << y;
}

TEST_F(OverlayPixelTest, TheTextureGroupPageWithoutGroups)
{
    width_ = 320;
    height_ = 160;
    SetUpAgain();
    Overlay_Init();
    g_Overlay.flags = 0x80;
    Overlay_EndFrame();
    const std::vector<uint8_t> frame = Frame();
    ExpectText(frame, "Texture Group Info", 10, 100);
    const int y = 100 + 2 * static_cast<int>(g_Overlay.lineHeight);
    ExpectText(frame, "Name:", 10, y);
    ExpectText(frame, "Status:", 210, y);
}

// The audio pages are drawn by audio through the overlay's pen: the sources
// page's titles over a mixer context, the sync-group page's count line when
// its group does not exist, and nothing for either flag off.
TEST_F(OverlayPixelTest, TheAudioPagesDrawThroughThePen)
{
    width_ = 320;
    height_ = 160;
    SetUpAgain();
    Overlay_Init();
    vxal::ALCdevice_struct device;
    vxal::Mixer_BuildPanningTable(&device);
    vxal::MixerContext* context = vxal::alcCreateContext(&device);
    vxal::alcMakeContextCurrent(context);
    const int L = static_cast<int>(g_Overlay.lineHeight);
    g_Overlay.flags = 0x10;
    Overlay_EndFrame();
    std::vector<uint8_t> frame = Frame();
    ExpectText(frame, "Audio Debug!", 10, 100);
    ExpectText(frame, "Active Sources", 10, 100 + L);

    GR_Clear(0xFF000000u);
    OggPool().SetDebugSyncGroup(3);
    g_Overlay.flags = 0x20;
    Overlay_EndFrame();
    frame = Frame();
    ExpectText(frame, "Audio Sync Count 0", 10, 100);
    EXPECT_EQ(Pixel(12, 100 + L + 3), "0,0,0") << "the titles of the sources page are gone";
    OggPool().SetDebugSyncGroup(0);
    vxal::alcMakeContextCurrent(nullptr);
    vxal::alcDestroyContext(context);
}

} // namespace
