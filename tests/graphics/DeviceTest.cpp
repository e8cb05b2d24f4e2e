// The device: clears, viewport, matrices and the cull mode, frames.
#include "graphics/GraphicsTestSupport.h"

#include "foundation/MemoryManager.h"

namespace {

using DeviceTest = GraphicsTest;

TEST_F(DeviceTest, ClearWithFlagsZeroDoesNothing)
{
    // Flags 1 clears colour only, so this paints the window red and gives the later check a known
    // colour to compare against.
    GR_Device_Clear(0xFF0000FFu, 0, 1, 1.0f);
    ASSERT_EQ(WindowPixel(10, 10), (Rgba{255, 0, 0, 255}));
    // The log records the GL calls made while it lives: flags 0 must issue none at all, and the
    // window must stay red.
    GLCallLog log;
    GR_Device_Clear(0xFF00FF00u, 0, 0, 1.0f);
    EXPECT_TRUE(log.Calls().empty());
    EXPECT_EQ(WindowPixel(10, 10), (Rgba{255, 0, 0, 255}));
}

TEST_F(DeviceTest, ClearColourWordBytesAreRedGreenBlueAlpha)
{
    // On a target with alpha (a surface): 0x80FF0000 is red 0, green 0,
    // blue 1.0 and alpha 128/255.
    PlatformTexture* target = PlatformTexture_Create(16, 16, 0, PTC_RenderTarget, 6);
    ASSERT_TRUE(RenderTarget_Push());
    ASSERT_TRUE(RenderTarget_Bind(0, target));
    GR_Device_SetViewport(0, 0, 16, 16);
    GR_Device_Clear(0x80FF0000u, 0, 1, 1.0f);
    const Rgba c = TargetPixel(target, 3, 3);
    // A tolerance of 1 lets alpha 128/255 come back as 127 to 129 after its trip through the
    // target's format.
    EXPECT_TRUE(Near(c, Rgba{0, 0, 255, 128}, 1)) << c;
    // Pop answers 1 when it removed the target pushed above; it must be balanced before the
    // texture is freed.
    EXPECT_EQ(RenderTarget_Pop(), 1);
    PlatformTexture_Free(target);
}

TEST_F(DeviceTest, AFullTargetViewportClearsAllAndASmallerOneOnlyItself)
{
    // The default viewport covers the whole window, so both opposite corners turn red.
    GR_Device_Clear(0xFF0000FFu, 0, 1, 1.0f);  // red, viewport = the window
    EXPECT_EQ(WindowPixel(0, 0), (Rgba{255, 0, 0, 255}));
    EXPECT_EQ(WindowPixel(63, 63), (Rgba{255, 0, 0, 255}));
    // The viewport (8, 8, 16, 16) spans pixels 8 to 23 on each axis. The checks probe both sides
    // of every edge: 7 and 24 stay red, while 8 and 23 turn blue.
    GR_Device_SetViewport(8, 8, 16, 16);
    GR_Device_Clear(0xFFFF0000u, 0, 1, 1.0f);  // blue inside the viewport only
    GR_Device_SetViewport(0, 0, kWidth, kHeight);
    EXPECT_EQ(WindowPixel(7, 8), (Rgba{255, 0, 0, 255}));
    EXPECT_EQ(WindowPixel(8, 7), (Rgba{255, 0, 0, 255}));
    EXPECT_EQ(WindowPixel(8, 8), (Rgba{0, 0, 255, 255}));
    EXPECT_EQ(WindowPixel(23, 23), (Rgba{0, 0, 255, 255}));
    EXPECT_EQ(WindowPixel(24, 23), (Rgba{255, 0, 0, 255}));
    EXPECT_EQ(WindowPixel(23, 24), (Rgba{255, 0, 0, 255}));
}

TEST_F(DeviceTest, AViewportWithTheTargetsSidesSwappedIsNotAFullClear)
{
    // A 32 x 16 surface with a 16 x 32 viewport: its width equals the
    // target's height and its height the target's width, which is not the
    // whole target.
    PlatformTexture* surface = PlatformTexture_Create(32, 16, 0, PTC_RenderTarget, 6);
    ASSERT_TRUE(RenderTarget_Push());
    ASSERT_TRUE(RenderTarget_Bind(0, surface));
    // A full-size viewport first fills the whole 32 x 16 surface with green.
    GR_Device_SetViewport(0, 0, 32, 16);
    GR_Device_Clear(0xFF00FF00u, 0, 1, 1.0f);
    // This viewport has the target's area but not its shape. The clear must stay inside its own
    // rectangle: x 2 turns blue and x 20 stays green.
    GR_Device_SetViewport(0, 0, 16, 32);
    GR_Device_Clear(0xFFFF0000u, 0, 1, 1.0f);
    EXPECT_EQ(TargetPixel(surface, 2, 2), (Rgba{0, 0, 255, 255}));
    EXPECT_EQ(TargetPixel(surface, 20, 2), (Rgba{0, 255, 0, 255}));
    RenderTarget_Pop();
    PlatformTexture_Free(surface);
}

TEST_F(DeviceTest, DepthClearUsesItsDepthArgument)
{
    // Flags 2 clear only depth, so the colour word 0 is unused and depth becomes 0.25.
    GR_Device_Clear(0, 0, 2, 0.25f);
    // -1 lies outside the 0 to 1 depth range, so a read that writes nothing cannot pass.
    float depth = -1.0f;
    g_GL.ReadPixels(5, 5, 1, 1, GL_DEPTH_COMPONENT, GL_FLOAT, &depth);
    EXPECT_NEAR(depth, 0.25f, 0.001f);
    // A second value proves the depth follows the argument and is not a fixed default.
    GR_Device_Clear(0, 0, 2, 1.0f);
    g_GL.ReadPixels(5, 5, 1, 1, GL_DEPTH_COMPONENT, GL_FLOAT, &depth);
    EXPECT_NEAR(depth, 1.0f, 0.001f);
}

TEST_F(DeviceTest, ClearLeavesTheRenderStatesAsTheyWere)
{
    RenderStateManager& rsm = g_RenderStateManager;
    rsm.SetRenderState(RS_ColourWriteEnable, 1);
    rsm.SetRenderState(RS_AlphaBlendEnable, 1);
    // The flush hands the pending states to GL before the clear runs.
    GR_Batch_Flush();
    // Flags 3 clear colour and depth, and every channel is written even though the states above
    // limit colour writes.
    GR_Device_Clear(0xFFFFFFFFu, 0, 3, 1.0f);
    EXPECT_EQ(WindowPixel(1, 1), (Rgba{255, 255, 255, 255})) << "cleared with every channel";
    EXPECT_EQ(rsm.GetRenderState(RS_ColourWriteEnable), 1u);
    EXPECT_EQ(rsm.GetRenderState(RS_StencilEnable), 0u);
    GR_Batch_Flush();
    GLboolean mask[4];
    // Once flushed, the write-enable value 1 leaves green masked, so the clear did not overwrite
    // the manager's state in GL.
    g_GL.GetBooleanv(GL_COLOR_WRITEMASK, mask);
    EXPECT_EQ(mask[1], GL_FALSE);
}

TEST_F(DeviceTest, ViewportYIsFlippedOnTheWindowAndScissorFollows)
{
    // GL counts rows from the bottom, so a box whose bottom edge lies 8 + 12 = 20 rows from the
    // top starts kHeight - 20 rows from the bottom. The scissor box must get the same flipped
    // rectangle.
    GR_Device_SetViewport(4, 8, 10, 12);
    GLint vp[4], sc[4];
    g_GL.GetIntegerv(GL_VIEWPORT, vp);
    g_GL.GetIntegerv(GL_SCISSOR_BOX, sc);
    EXPECT_EQ((std::vector<int>{vp[0], vp[1], vp[2], vp[3]}), (std::vector<int>{4, kHeight - 8 - 12, 10, 12}));
    EXPECT_EQ((std::vector<int>{sc[0], sc[1], sc[2], sc[3]}), (std::vector<int>{4, kHeight - 8 - 12, 10, 12}));
}

TEST_F(DeviceTest, OnlyTheProjectionReappliesTheCullMode)
{
    float m[16];
    GR_Core_GetMatrix(MATRIX_PROJECTION, m);
    // The cull state reaches GL as glFrontFace and glEnable/glDisable calls, so the count catches
    // any cull write.
    auto cullCalls = [](const GLCallLog& log) {
        return log.Count("glFrontFace") + log.Count("glEnable") + log.Count("glDisable");
    };
    {
        GLCallLog log;
        // Setting back the matrix just read changes nothing in it, so any cull calls come from the
        // set itself.
        GR_Core_SetMatrix(MATRIX_PROJECTION, m);
        EXPECT_GE(cullCalls(log), 1u);
    }
    GR_Core_GetMatrix(MATRIX_VIEW, m);
    {
        GLCallLog log;
        GR_Core_SetMatrix(MATRIX_VIEW, m);
        GR_Core_GetMatrix(MATRIX_WORLD, m);
        GR_Core_SetMatrix(MATRIX_WORLD, m);
        EXPECT_EQ(cullCalls(log), 0u);
    }
}

TEST_F(DeviceTest, MatricesDeriveWorldViewAndWorldViewProjection)
{
    // World scales by 2 with w kept at 1. View is identity plus an x translation of 3 in element
    // 12. Projection halves y.
    float world[16] = {}, view[16] = {}, projection[16] = {};
    for (int i = 0; i < 4; i++) {
        world[i * 5] = 2.0f;
        view[i * 5] = 1.0f;
        projection[i * 5] = 1.0f;
    }
    world[15] = 1.0f;
    view[12] = 3.0f;  // translation x
    projection[5] = 0.5f;
    const uint32_t serial = MatrixSerial;
    GR_Core_SetMatrices(world, view, projection);
    // Each of the three matrices bumps the serial once.
    EXPECT_EQ(MatrixSerial, serial + 3);
    float wv[16], wvp[16];
    GR_Core_GetMatrix(MATRIX_WORLD_VIEW, wv);
    GR_Core_GetMatrix(MATRIX_WORLD_VIEW_PROJECTION, wvp);
    EXPECT_EQ(wv[0], 2.0f);
    // World is applied first, so the translation stays 3. Applying view first would scale it to 6.
    EXPECT_EQ(wv[12], 3.0f);  // world first, then view
    EXPECT_EQ(wvp[5], 1.0f);  // 2 x 0.5
}

TEST_F(DeviceTest, FramesBindTheDefaultTextureAndEndWithAnEmptyBatch)
{
    // Starting a frame must bind the default texture to stage 0.
    GR_Device_BeginScene();
    EXPECT_TRUE(GR_Device_InFrame());
    EXPECT_EQ(GR_Texture_StageRecord(0), GR_DefaultTexture());
    Quad16(0, 0, 8, 8, RGBA(0, 255, 0, 255));
    EXPECT_GT(GR_Batch_Info().count, 0);
    // Ending the frame flushes the queued quad. Batch type -1 then marks the batch empty, and the
    // green reaches the window.
    GR_Device_EndScene();
    EXPECT_FALSE(GR_Device_InFrame());
    EXPECT_EQ(GR_Batch_Info().type, -1);
    EXPECT_EQ(WindowPixel(4, 4), (Rgba{0, 255, 0, 255}));
    EXPECT_FALSE(GR_Device_LastFrameRoomPending());  // the room code reads -1: nothing pending
}

TEST_F(DeviceTest, TheDefaultTextureIsSixteenSquareOpaqueWhite)
{
    PlatformTexture* white = GR_DefaultTexture();
    ASSERT_NE(white, nullptr);
    EXPECT_EQ(white->width, 16);
    EXPECT_EQ(white->height, 16);
    EXPECT_GE(white->glTexture, 0);
    // A quad drawn with no texture given comes out pure white only if the texel it samples is
    // opaque white.
    Quad24(nullptr, 0, 0, 16, 16, RGBA(255, 255, 255, 255));
    GR_Batch_Flush();
    EXPECT_EQ(WindowPixel(8, 8), (Rgba{255, 255, 255, 255}));
    ASSERT_NE(Display_ScreenTarget(), nullptr);
    EXPECT_EQ(Display_ScreenTarget()->width, kWidth);
    EXPECT_GE(Display_ScreenTarget()->framebuffer, 0);
}

TEST_F(DeviceTest, TheWindowReadBackReturnsTheTopRowFirst)
{
    GR_Device_Clear(0xFF000000u, 0, 1, 1.0f);
    // A one-pixel-high red quad covers row 0 in top-down coordinates over the black clear.
    Quad16(0, 0, float(kWidth), 1, RGBA(255, 0, 0, 255));  // the top row
    GR_Batch_Flush();
    // The read-back holds 4 bytes per pixel, so for a 2-pixel-wide read row 1 begins at byte 8.
    // Red at byte 0 and black at byte 8 means the rows come top first.
    uint8_t* rows = GR_Core_ReadBackBuffer(0, 0, 2, 2);
    ASSERT_NE(rows, nullptr);
    EXPECT_EQ(rows[0], 255);      // row 0: red
    EXPECT_EQ(rows[2 * 4], 0);    // row 1: black
    KILN_FREE(rows);
}

TEST_F(DeviceTest, TheQuadClearDrawsTheColourAndPutsMatricesAndStatesBack)
{
    float projection[16];
    GR_Core_GetMatrix(MATRIX_PROJECTION, projection);
    // A cull mode other than the default lets the restore be seen.
    g_RenderStateManager.SetRenderState(RS_CullMode, 2);
    // The quad clear draws a window-sized quad instead of a GL clear. It must still cover both
    // corners and then restore the projection and the cull mode.
    GR_Device_SetQuadClear(true);
    GR_Device_Clear(0xFF00FF00u, 0, 1, 0.5f);
    GR_Device_SetQuadClear(false);
    EXPECT_EQ(WindowPixel(0, 0), (Rgba{0, 255, 0, 255}));
    EXPECT_EQ(WindowPixel(63, 63), (Rgba{0, 255, 0, 255}));
    float after[16];
    GR_Core_GetMatrix(MATRIX_PROJECTION, after);
    EXPECT_EQ(std::memcmp(projection, after, sizeof after), 0);
    EXPECT_EQ(g_RenderStateManager.GetRenderState(RS_CullMode), 2u);
}

TEST_F(DeviceTest, ATextureIsNotSampledWhileItIsTheTarget)
{
    PlatformTexture* surface = PlatformTexture_Create(8, 8, 0, PTC_RenderTarget, 6);
    ASSERT_TRUE(RenderTarget_Push());
    ASSERT_TRUE(RenderTarget_Bind(0, surface));
    CaptureStdout capture;
    // The texture is bound as the current target, so the stage refuses it, prints the message and
    // keeps its old record.
    GR_Texture_SetStage(1, surface);
    EXPECT_EQ(capture.Finish(), "Trying to set texture that is also bound as surface - bailing...\n");
    EXPECT_NE(GR_Texture_StageRecord(1), surface);
    RenderTarget_Pop();
    // Once the target is popped, the same texture binds normally.
    GR_Texture_SetStage(1, surface);
    EXPECT_EQ(GR_Texture_StageRecord(1), surface);
    EXPECT_EQ(RenderTarget_Pop(), 0) << "popping the window does nothing";
    PlatformTexture_Free(surface);
}

}  // namespace
