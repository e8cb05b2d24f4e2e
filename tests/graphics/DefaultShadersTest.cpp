// The built-in programs: every variant compiles as GLSL 1.20, the program
// chosen per draw, lights and fog uniforms, and what they draw.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "graphics/GraphicsTestSupport.h"

namespace {

using DefaultShadersTest = GraphicsTest;

std::vector<int> AllHandles()
{
    std::vector<int> all;
    // Handles are gathered in the order textured, textured with normals, lit, colour only; 28 in
    // all.
    for (int h : g_DefaultShaders.textured) all.push_back(h);
    for (int h : g_DefaultShaders.texturedNormals) all.push_back(h);
    for (int h : g_DefaultShaders.lit) all.push_back(h);
    for (int h : g_DefaultShaders.colourOnly) all.push_back(h);
    return all;
}

TEST_F(DefaultShadersTest, EveryVariantLinksUnderTheDriver)
{
    const std::vector<int> all = AllHandles();
    ASSERT_EQ(all.size(), 28u);
    for (size_t i = 0; i < all.size(); i++) {
        ASSERT_GE(all[i], 0) << i;
        // A non-negative handle means the variant was created, and a non-negative program means it
        // linked.
        EXPECT_GE(ShaderManager_Get(all[i])->program, 0) << i;
    }
}

#ifdef GLSLANG_VALIDATOR
TEST_F(DefaultShadersTest, EveryVariantIsValidGLSL120)
{
    // Each process gets its own temporary directory so parallel runs cannot overwrite each other's
    // files; on failure the validator log is printed with the file name.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("kiln_glsl_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    struct Set {
        const char* name;
        int variants;
        const char* vertexBody;
        const char* fragmentBody;
        bool lit;
    };
    // Lit variants are four light classes times four fog and alpha-test combinations, which makes
    // 16.
    const Set sets[] = {
        {"textured", 4, kTexturedVertexBody, kTexturedFragmentBody, false},
        {"lit", 16, kLitVertexBody, kTexturedFragmentBody, true},
        {"colour", 4, kColourVertexBody, kColourFragmentBody, false},
    };
    for (const Set& s : sets) {
        for (int v = 0; v < s.variants; v++) {
            for (bool vertex : {true, false}) {
                const std::string text =
                    DefaultShader_BuildSource(v, vertex ? kVertexPrefix : kFragmentPrefix,
                                              vertex ? kVertexPreamble : kFragmentPreamble,
                                              vertex ? s.vertexBody : s.fragmentBody, s.lit);
                const std::filesystem::path file =
                    dir / (std::string(s.name) + std::to_string(v) + (vertex ? ".vert" : ".frag"));
                std::ofstream(file) << text;
                const std::string command = std::string(GLSLANG_VALIDATOR) + " " + file.string() + " > " +
                                            file.string() + ".log 2>&1";
                EXPECT_EQ(std::system(command.c_str()), 0) << file << "\n" << std::ifstream(file.string() + ".log").rdbuf();
            }
        }
    }
    std::filesystem::remove_all(dir);
}
#endif

TEST_F(DefaultShadersTest, SourcesCarryTheirDefinesInOrder)
{
    // Variant 11 = 4 * 2 + 3: bits 0 and 1 (fog, alpha test) are set and the light class is 2,
    // which defines MAX_VS_LIGHTS 4. The defines come after the prefix and before the preamble.
    const std::string lit = DefaultShader_BuildSource(4 * 2 + 3, kVertexPrefix, "PRE\n", "BODY\n", true);
    EXPECT_EQ(lit, std::string(kVertexPrefix) + "#define USE_FOG\n#define USE_ALPHATEST\n#define MAX_VS_LIGHTS 4\nPRE\nBODY\n");
    // With no flags and no lighting, nothing is added between the prefix and the preamble.
    const std::string plain = DefaultShader_BuildSource(0, kFragmentPrefix, "PRE\n", "BODY\n", false);
    EXPECT_EQ(plain, "#version 120\n#define HIGHPREC \n#define LOWPREC \nPRE\nBODY\n");
}

TEST_F(DefaultShadersTest, SixteenByteVerticesWithFogAndAlphaTestUseColourOnlyVariantThree)
{
    RenderStateManager& rsm = g_RenderStateManager;
    rsm.SetRenderState(RS_FogEnable, 1);
    rsm.SetRenderState(RS_AlphaTestEnable, 1);
    Quad16(0, 0, 8, 8, RGBA(255, 255, 255, 255));
    GR_Batch_Flush();
    // Variant 3 has both bit 0 (fog) and bit 1 (alpha test) set. Sixteen-byte quads pick the
    // colour-only table, and the 24-byte quad below picks the textured one.
    EXPECT_EQ(ShaderManager_CachedProgram(), GLuint(ShaderManager_Get(g_DefaultShaders.colourOnly[3])->program));
    Quad24(nullptr, 0, 0, 8, 8, RGBA(255, 255, 255, 255));
    GR_Batch_Flush();
    EXPECT_EQ(ShaderManager_CachedProgram(), GLuint(ShaderManager_Get(g_DefaultShaders.textured[3])->program));
}

TEST_F(DefaultShadersTest, AVertexFormatOfPositionAndTextureCoordinateDrawsNothing)
{
    const int32_t types[] = {3, 2}, usages[] = {1, 4};
    const int32_t id = VertexFormat_CreateFrom(types, usages, 2);
    // A layout of position plus texture coordinate only; the flush then issues no draw call and
    // enables no vertex attributes for it.
    EXPECT_EQ(GR_LayoutAttributeMask(id), 5);
    ASSERT_NE(GR_Batch_Alloc(PT_TriangleList, nullptr, id, 3), nullptr);
    GLCallLog log;
    GR_Batch_Flush();
    EXPECT_EQ(log.Count("glDrawArrays"), 0u);
    EXPECT_EQ(log.Count("glEnableVertexAttribArray"), 0u);
}

TEST_F(DefaultShadersTest, ThreePointLightsAndOneDirectionalUploadFourSlotsOfEach)
{
    GR_Light_SetPoint(0, 0x0000FF, 1, 2, 3, 10);
    GR_Light_SetPoint(1, 0x00FF00, 4, 5, 6, 0);
    GR_Light_SetDirectional(2, 0xFF0000, 0, 0, 1);
    GR_Light_SetPoint(5, 0xFFFFFF, 7, 8, 9, 30);
    for (int slot : {0, 1, 2, 5})
        GR_Light_Enable(slot, true);
    // Three point lights outnumber the one directional light, so the count is 3. That rounds up to
    // 4 uploaded slots and light class 2.
    EXPECT_EQ(g_Lights.lightCountMax, 3);
    EXPECT_EQ(GR_LightSlotsUploaded(3), 4);
    EXPECT_EQ(GR_LightClass(3), 2);
    // A range of 0 is stored as 0.001.
    EXPECT_EQ(g_Lights.slots[1].w, 0.001f) << "range 0";

    GR_SetLighting(true);
    // Zeroed 36-byte vertices with lighting on select lit[2 * 4], which is class 2 with no fog and
    // no alpha test.
    auto* v = static_cast<uint8_t*>(GR_Batch_Alloc(PT_TriangleList, nullptr, 36, 3));
    ASSERT_NE(v, nullptr);
    std::memset(v, 0, 36 * 3);
    GR_Batch_Flush();
    ShaderProgram* p = ShaderManager_Get(g_DefaultShaders.lit[2 * 4]);
    ASSERT_EQ(ShaderManager_CachedProgram(), GLuint(p->program));
    auto uniform = [&](const char* name) {
        // Starting at -1 makes a uniform that was never written show up in the comparison.
        float f[4] = {-1, -1, -1, -1};
        g_GL.GetUniformfv(GLuint(p->program), g_GL.GetUniformLocation(GLuint(p->program), name), f);
        return std::vector<float>{f[0], f[1], f[2], f[3]};
    };
    EXPECT_EQ(uniform("u_LightEnv.m_pointLights_posrange[0]"), (std::vector<float>{1, 2, 3, 10}));
    EXPECT_EQ(uniform("u_LightEnv.m_pointLights_posrange[1]"), (std::vector<float>{4, 5, 6, 0.001f}));
    // Point lights are packed in slot order 0, 1, 5, so entry 2 is the white light from slot 5 and
    // entry 3 is empty.
    EXPECT_EQ(uniform("u_LightEnv.m_pointLights_diffusecol[2]"), (std::vector<float>{1, 1, 1, 1}));
    EXPECT_EQ(uniform("u_LightEnv.m_pointLights_diffusecol[3]"), (std::vector<float>{0, 0, 0, 0}));
    EXPECT_EQ(uniform("u_LightEnv.m_dirLights_dir[0]"), (std::vector<float>{0, 0, 1, 1000000}));
    // 0xFF0000 keeps red in the low byte, so this light's colour uploads as blue (0, 0, 1).
    EXPECT_EQ(uniform("u_LightEnv.m_dirLights_diffusecol[0]"), (std::vector<float>{0, 0, 1, 1}));
    for (const char* unused : {"u_LightEnv.m_dirLights_diffusecol[1]", "u_LightEnv.m_dirLights_diffusecol[3]"})
        EXPECT_EQ(uniform(unused), (std::vector<float>{0, 0, 0, 0})) << unused;
    EXPECT_EQ(uniform("u_LightEnv.m_dirLights_dir[3]"), (std::vector<float>{0, 1, 0, 1}));
}

TEST_F(DefaultShadersTest, RedefiningAnEnabledLightRecountsItsKind)
{
    GR_Light_SetPoint(0, 0xFFFFFF, 0, 0, 0, 5);
    GR_Light_Enable(0, true);
    GR_Light_SetPoint(1, 0xFFFFFF, 0, 0, 0, 5);
    GR_Light_Enable(1, true);
    EXPECT_EQ(g_Lights.pointCount, 2);
    GR_Light_SetDirectional(1, 0xFFFFFF, 0, 0, 1);
    // Turning enabled slot 1 into a directional light moves it from the point count to the
    // directional count.
    EXPECT_EQ(g_Lights.pointCount, 1);
    EXPECT_EQ(g_Lights.dirCount, 1);
    EXPECT_EQ(g_Lights.lightCountMax, 1);
    // Five enabled lights of one kind with a class for one: the upload writes
    // no more entries than the slots it sends.
    for (int slot = 0; slot < 5; slot++) {
        GR_Light_SetPoint(slot, 0xFFFFFF, float(slot), 0, 0, 5);
        GR_Light_Enable(slot, true);
    }
    EXPECT_EQ(g_Lights.lightCountMax, 5);
    ShaderProgram* p = ShaderManager_Get(g_DefaultShaders.lit[0]);
    ShaderManager_UseProgram(GLuint(p->program));
    Shader_UploadLights(p, 1);
    float f[4];
    g_GL.GetUniformfv(GLuint(p->program), g_GL.GetUniformLocation(GLuint(p->program), "u_LightEnv.m_pointLights_posrange[0]"), f);
    // Light 0 was placed at x 0, so the first entry holds it.
    EXPECT_EQ(f[0], 0.0f);
}

TEST_F(DefaultShadersTest, ReciprocalFogRangeIsOneWhenTheRangeIsEmpty)
{
    RenderStateManager& rsm = g_RenderStateManager;
    rsm.SetRenderState(RS_FogEnable, 1);
    rsm.SetRenderState(RS_FogStart, FloatBits(5.0f));
    rsm.SetRenderState(RS_FogEnd, FloatBits(5.0f));
    Quad24(nullptr, 0, 0, 8, 8, RGBA(255, 255, 255, 255));
    GR_Batch_Flush();
    // Index 1 has only the fog bit set.
    ShaderProgram* p = ShaderManager_Get(g_DefaultShaders.textured[1]);
    float f = 0;
    g_GL.GetUniformfv(GLuint(p->program), p->uRcpFogRange, &f);
    // With start equal to end the range is empty, and the reciprocal is 1 rather than a division
    // by zero. From 5 to 9 it becomes 1 / 4 = 0.25.
    EXPECT_EQ(f, 1.0f);
    rsm.SetRenderState(RS_FogEnd, FloatBits(9.0f));
    Quad24(nullptr, 0, 0, 8, 8, RGBA(255, 255, 255, 255));
    GR_Batch_Flush();
    g_GL.GetUniformfv(GLuint(p->program), p->uRcpFogRange, &f);
    EXPECT_EQ(f, 0.25f);
}

// ---- pixels ------------------------------------------------------------------

TEST_F(DefaultShadersTest, VertexColourTimesTexture)
{
    GR_Device_Clear(0xFF000000u, 0, 1, 1.0f);
    uint32_t px[4];
    for (uint32_t& p : px)
        p = RGBA(200, 100, 50, 255);
    PlatformTexture* tex = PlatformTexture_CreateFromPixels(px, 2, 2);
    Quad24(tex, 0, 0, 16, 16, RGBA(128, 255, 255, 255));
    GR_Batch_Flush();
    const Rgba c = WindowPixel(8, 8);
    // Vertex colour times texel: 128 * 200 / 255 ≈ 100, 255 * 100 / 255 = 100, and 255 * 50 / 255
    // = 50.
    EXPECT_TRUE(Near(c, Rgba{100, 100, 50, 255}, 2)) << c;
    PlatformTexture_Free(tex);
}

TEST_F(DefaultShadersTest, AlphaTestDiscardsAtAndBelowTheReference)
{
    GR_Device_Clear(0xFF000000u, 0, 1, 1.0f);
    RenderStateManager& rsm = g_RenderStateManager;
    // Blending is off, so the surviving quad writes its alpha of 129 straight into the back
    // buffer.
    rsm.SetRenderState(RS_AlphaBlendEnable, 0);
    rsm.SetRenderState(RS_AlphaTestEnable, 1);
    rsm.SetRenderState(RS_AlphaRef, 128);
    Quad24(nullptr, 0, 0, 8, 8, RGBA(255, 255, 255, 128));
    Quad24(nullptr, 16, 0, 24, 8, RGBA(255, 255, 255, 129));
    GR_Batch_Flush();
    // Alpha 128 equals the reference and is discarded, which leaves the black clear.
    EXPECT_EQ(WindowPixel(4, 4), (Rgba{0, 0, 0, 255}));
    EXPECT_EQ(WindowPixel(20, 4), (Rgba{255, 255, 255, 129}));
}

TEST_F(DefaultShadersTest, LinearFogMixesTowardsTheFogColour)
{
    GR_Device_Clear(0xFF000000u, 0, 1, 1.0f);
    RenderStateManager& rsm = g_RenderStateManager;
    // The view puts the eye at z = -16000: a vertex at z 0 is 16000 deep.
    rsm.SetRenderState(RS_FogEnable, 1);
    // Colours keep red in the low byte, so the quads' RGBA(0, 0, 255) is blue here.
    rsm.SetRenderState(RS_FogColour, 0x0000FF);  // red
    rsm.SetRenderState(RS_FogStart, FloatBits(15000.0f));
    rsm.SetRenderState(RS_FogEnd, FloatBits(17000.0f));
    Quad24(nullptr, 0, 0, 8, 8, RGBA(0, 0, 255, 255));
    rsm.SetRenderState(RS_FogStart, FloatBits(17000.0f));
    rsm.SetRenderState(RS_FogEnd, FloatBits(18000.0f));
    Quad24(nullptr, 16, 0, 24, 8, RGBA(0, 0, 255, 255));
    GR_Batch_Flush();
    const Rgba half = WindowPixel(4, 4);
    // At depth 16000 between 15000 and 17000 the fog factor is (17000 - 16000) / 2000 = 0.5,
    // giving half blue and half red.
    EXPECT_TRUE(Near(half, Rgba{128, 0, 128, 255}, 2)) << half;
    // Depth 16000 lies before the fog start of 17000, so this quad stays unfogged.
    EXPECT_EQ(WindowPixel(20, 4), (Rgba{0, 0, 255, 255})) << "nearer than the fog start";
}

TEST_F(DefaultShadersTest, OneDirectionalLightLightsFacesTowardsIt)
{
    GR_Device_Clear(0xFF000000u, 0, 1, 1.0f);
    // The low byte is red, so the ambient is red 32.
    GR_Light_SetAmbient(0x000020);  // a little red
    GR_Light_SetDirectional(0, 0x0080FF, 0, 0, 1);
    GR_Light_Enable(0, true);
    GR_SetLighting(true);
    // Two 36-byte quads: normal (0, 0, -1) faces the light after the
    // negation in the lighting code; normal (0, 0, 1) faces away.
    for (int q = 0; q < 2; q++) {
        auto* v = static_cast<uint8_t*>(GR_Batch_Alloc(PT_TriangleStrip, nullptr, 36, 4));
        ASSERT_NE(v, nullptr);
        const float x0 = q * 16.0f;
        const float corners[4][2] = {{x0, 0}, {x0 + 8, 0}, {x0, 8}, {x0 + 8, 8}};
        for (int i = 0; i < 4; i++) {
            // Each 36-byte vertex holds the position (x, y, 0) and the normal in bytes 0-23, the
            // colour in bytes 24-27 and the texture coordinate in bytes 28-35.
            const float f[6] = {corners[i][0], corners[i][1], 0, 0, 0, q == 0 ? -1.0f : 1.0f};
            const uint32_t white = RGBA(255, 255, 255, 255);
            const float uv[2] = {0, 0};
            std::memcpy(v + i * 36, f, 24);
            std::memcpy(v + i * 36 + 24, &white, 4);
            std::memcpy(v + i * 36 + 28, uv, 8);
        }
    }
    GR_Batch_Flush();
    const Rgba lit = WindowPixel(4, 4);
    // Ambient plus the light's full diffuse: red 32 + 255 clamps to 255, green 128, blue 0.
    EXPECT_TRUE(Near(lit, Rgba{255, 128, 0, 255}, 2)) << lit;
    const Rgba away = WindowPixel(20, 4);
    // The face turned away gets only the ambient red 32.
    EXPECT_TRUE(Near(away, Rgba{32, 0, 0, 255}, 2)) << away;
}

}  // namespace
