// Render and sampler states as OpenGL sees them, read back with glGet.
#include "graphics/GraphicsTestSupport.h"

namespace {

using StateApplyTest = GraphicsTest;

// Four slots, so a query that returns several values still has room.
GLint GetInt(GLenum pname)
{
    GLint v[4] = {};
    g_GL.GetIntegerv(pname, v);
    return v[0];
}

TEST_F(StateApplyTest, StateValuesBecomeTheirGLState)
{
    struct Case {
        const char* name;
        int state;
        uint32_t value;
        GLenum query;
        GLint expected;
    };
    const Case cases[] = {
        {"blend code 12 is zero", RS_SrcBlend, 12, GL_BLEND_SRC_RGB, GL_ZERO},
        {"blend code 0 is zero", RS_DestBlend, 0, GL_BLEND_DST_RGB, GL_ZERO},
        {"colour code 3 on alpha is source alpha", RS_SrcBlendAlpha, 3, GL_BLEND_SRC_ALPHA, GL_SRC_ALPHA},
        {"colour code 10 on alpha", RS_DestBlendAlpha, 10, GL_BLEND_DST_ALPHA, GL_ONE_MINUS_DST_ALPHA},
        {"stencil op 7 increments with clamping", RS_StencilPass, 7, GL_STENCIL_PASS_DEPTH_PASS, GL_INCR},
        {"stencil op 8 decrements with clamping", RS_StencilZFail, 8, GL_STENCIL_PASS_DEPTH_FAIL, GL_DECR},
        {"stencil op 9 keeps", RS_StencilFail, 9, GL_STENCIL_FAIL, GL_KEEP},
        {"compare 8 is always", RS_ZFunc, 8, GL_DEPTH_FUNC, GL_ALWAYS},
        {"compare 0 is always", RS_ZFunc, 0, GL_DEPTH_FUNC, GL_ALWAYS},
        {"compare 5 is greater", RS_StencilFunc, 5, GL_STENCIL_FUNC, GL_GREATER},
        {"stencil reference", RS_StencilRef, 3, GL_STENCIL_REF, 3},
        {"stencil write mask", RS_StencilWriteMask, 0x0F, GL_STENCIL_WRITEMASK, 0x0F},
        {"depth test on", RS_ZEnable, 1, GL_DEPTH_TEST, 1},
        {"blending off", RS_AlphaBlendEnable, 0, GL_BLEND, 0},
        {"stencil test on", RS_StencilEnable, 1, GL_STENCIL_TEST, 1},
    };
    // Each case sets one state and flushes, because the flush is what sends pending states to GL;
    // the read-back then sees only that state.
    for (const Case& c : cases) {
        g_RenderStateManager.SetRenderState(c.state, c.value);
        GR_Batch_Flush();
        EXPECT_EQ(GetInt(c.query), c.expected) << c.name;
    }
    // 5 is binary 0101, so red and blue stay writable while green and alpha are masked.
    g_RenderStateManager.SetRenderState(RS_ColourWriteEnable, 5);
    GR_Batch_Flush();
    GLboolean mask[4];
    g_GL.GetBooleanv(GL_COLOR_WRITEMASK, mask);
    EXPECT_EQ((std::vector<int>{mask[0], mask[1], mask[2], mask[3]}), (std::vector<int>{1, 0, 1, 0}));
}

TEST_F(StateApplyTest, TheFourBlendFactorsAlwaysGoOutTogether)
{
    RenderStateManager& rsm = g_RenderStateManager;
    rsm.SetRenderState(RS_SrcBlendAlpha, 2);  // one
    GR_Batch_Flush();
    // Created after the first flush, so it counts only the calls made by the second flush.
    GLCallLog log;
    rsm.SetRenderState(RS_DestBlend, 9);  // destination colour
    GR_Batch_Flush();
    // Changing one factor still sends all four in a single call; the other three keep their
    // earlier values.
    EXPECT_EQ(log.Count("glBlendFuncSeparate"), 1u);
    EXPECT_EQ(GetInt(GL_BLEND_SRC_RGB), GL_SRC_ALPHA);
    EXPECT_EQ(GetInt(GL_BLEND_DST_RGB), GL_DST_COLOR);
    EXPECT_EQ(GetInt(GL_BLEND_SRC_ALPHA), GL_ONE);
    EXPECT_EQ(GetInt(GL_BLEND_DST_ALPHA), GL_ONE_MINUS_SRC_ALPHA);
}

TEST_F(StateApplyTest, CullModeOneFrontFaceFollowsTheTarget)
{
    RenderStateManager& rsm = g_RenderStateManager;
    rsm.SetRenderState(RS_CullMode, 1);
    GR_Batch_Flush();
    EXPECT_EQ(GetInt(GL_CULL_FACE), 1);
    // The window draws with the y axis unflipped, where cull mode 1 makes counter-clockwise the
    // front face.
    EXPECT_EQ(GetInt(GL_FRONT_FACE), GL_CCW) << "window";
    rsm.SetRenderState(RS_CullMode, 2);
    GR_Batch_Flush();
    EXPECT_EQ(GetInt(GL_FRONT_FACE), GL_CW) << "window, mode 2";

    PlatformTexture* surface = PlatformTexture_Create(8, 8, 0, PTC_RenderTarget, 6);
    ASSERT_TRUE(RenderTarget_Push());
    ASSERT_TRUE(RenderTarget_Bind(0, surface));
    // Drawing into a surface flips y, which reverses the winding, so mode 1 gives clockwise below.
    ASSERT_EQ(TargetYFlip, -1);
    rsm.SetRenderState(RS_CullMode, 1);
    GR_Batch_Flush();
    EXPECT_EQ(GetInt(GL_FRONT_FACE), GL_CW) << "surface";
    rsm.SetRenderState(RS_CullMode, 0);
    GR_Batch_Flush();
    EXPECT_EQ(GetInt(GL_CULL_FACE), 0);
    RenderTarget_Pop();
    // Popping the last target restores the window's unflipped y.
    EXPECT_EQ(TargetYFlip, 1);
    PlatformTexture_Free(surface);
}

TEST_F(StateApplyTest, ATextureWithoutMipmapsIgnoresMipSettingsAndOnlyChangesGoOut)
{
    const uint32_t px[16] = {};
    PlatformTexture* tex = PlatformTexture_CreateFromPixels(px, 4, 4);
    // Binding the texture and flushing here comes before the log starts, so the log catches only
    // the sampler changes that follow.
    GR_Texture_SetStage(0, tex);
    GR_Batch_Flush();
    ASSERT_EQ(tex->flags & PTF_HasMips, 0u);
    RenderStateManager& rsm = g_RenderStateManager;
    {
        GLCallLog log;
        rsm.SetSamplerState(0, SS_MipFilter, 0);
        rsm.SetSamplerState(0, SS_MipBias, FloatBits(1.5f));
        rsm.SetSamplerState(0, SS_MaxAniso, 2);
        rsm.SetSamplerState(0, SS_MinMip, FloatBits(1.0f));
        rsm.SetSamplerState(0, SS_MaxMip, FloatBits(3.0f));
        GR_Batch_Flush();
        // The texture has no mip levels, so none of the mip settings reaches GL.
        EXPECT_TRUE(log.texParameterNames.empty());
    }
    {
        GLCallLog log;
        ASSERT_EQ(rsm.GetSamplerState(0, SS_MagFilter), 0u);  // no interpolation at start-up
        rsm.SetSamplerState(0, SS_MagFilter, 1);
        GR_Batch_Flush();
        // Only the changed state goes out: a single parameter call for the magnification filter.
        EXPECT_EQ(log.texParameterNames, std::vector<unsigned>{GL_TEXTURE_MAG_FILTER});
    }
    GLint mag = 0;
    g_GL.GetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, &mag);
    EXPECT_EQ(mag, GL_LINEAR);
    PlatformTexture_Free(tex);
}

TEST_F(StateApplyTest, ATextureWithMipmapsTakesTheMipSettings)
{
    RenderStateManager& rsm = g_RenderStateManager;
    rsm.SetSamplerState(0, SS_MipEnable, 1);  // mipmaps for every texture
    GR_Batch_Flush();
    uint32_t px[8 * 8];
    for (uint32_t& p : px)
        p = RGBA(10, 20, 30, 255);
    PlatformTexture* tex = PlatformTexture_CreateFromPixels(px, 8, 8);
    GR_Texture_SetStage(0, tex);
    ASSERT_NE(tex->flags & PTF_HasMips, 0u) << "re-uploaded with mipmaps at its bind";
    GLint min = 0;
    g_GL.GetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &min);
    EXPECT_EQ(min, GL_NEAREST_MIPMAP_LINEAR);  // no interpolation at start-up
    GLCallLog log;
    rsm.SetSamplerState(0, SS_MipBias, FloatBits(0.5f));
    GR_Batch_Flush();
    // Only the bias changed, so only the LOD bias goes out.
    EXPECT_EQ(log.texParameterNames, std::vector<unsigned>{GL_TEXTURE_LOD_BIAS});
    log.texParameterNames.clear();
    rsm.SetSamplerState(0, SS_MipFilter, 0);
    GR_Batch_Flush();
    EXPECT_EQ(log.texParameterNames, std::vector<unsigned>{GL_TEXTURE_MIN_FILTER});
    g_GL.GetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &min);
    // Mip filter 0, with no interpolation at start-up, gives nearest within a level and nearest
    // between levels.
    EXPECT_EQ(min, GL_NEAREST_MIPMAP_NEAREST);
    PlatformTexture_Free(tex);
}

}  // namespace
