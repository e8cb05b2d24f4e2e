// Particle drawing on a real GL context (Xvfb, Mesa): the vertices a
// built-in shape writes into the batch (centred on the integer position,
// the corner order, rotation, the colour word), the additive blend and its
// reset to normal also after a particle that cannot draw, and the draw
// order deciding which of two overlapping particles shows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "assets/Particle_Main.h"
#include "graphics/GL_Functions.h"
#include "graphics/Graphics_BuiltinImages.h"
#include "graphics/Graphics_Core.h"
#include "graphics/Graphics_DeviceM.h"
#include "graphics/Graphics_RenderState.h"
#include "graphics/TexturesM.h"
#include "shell/GLViewSupport.h"

namespace {

constexpr int kParticleDrawSize = 64;

class ParticleDrawTest : public GLViewTest {
protected:
    ParticleDrawTest() : GLViewTest(kParticleDrawSize) {}
    void SetUp() override
    {
        ASSERT_TRUE(BuiltinImage_InitCompiled());
        GLViewTest::SetUp();
        if (HasFatalFailure())
            return;
        ParticleModule_Init();
        system_ = ParticleSystem_Create(-1, true);
        type_ = ParticleType_Create();
        ParticleType_Shape(type_, 2);  // a filled square
        ParticleType_Life(type_, 10, 10);
    }
    void TearDown() override
    {
        ParticleModule_End();
        GLViewTest::TearDown();
    }
    static float Field(int vertex, int offset)
    {
        float f;
        std::memcpy(&f, GR_Batch_Info().memory + 24 * vertex + offset, 4);
        return f;
    }
    static uint32_t Colour(int vertex)
    {
        uint32_t c;
        std::memcpy(&c, GR_Batch_Info().memory + 24 * vertex + 8, 4);
        return c;
    }
    static bool NormalBlend() { return g_RenderStateManager.GetRenderState(RS_DestBlend) == 6; }

    GLTestContext context_;
    bool opened_ = false;
    WindowSizes savedSizes_;
    int32_t system_ = -1, type_ = -1;
};

TEST_F(ParticleDrawTest, AShapeIsAQuadCentredOnItsIntegerPosition)
{
    ParticleType_Size(type_, 0.5f, 0.5f, 0, 0);
    ParticleType_Scale(type_, 1, 2);
    ParticleType_Alpha1(type_, 0.5f);
    Particles_CreateColour(system_, type_, 0x0000FF, 1, 10.7f, 20.2f);
    ParticleSystem_Position(system_, 0, 0);
    GR_Batch_Flush();
    ParticleSystem_DrawIt(system_);
    ASSERT_EQ(GR_Batch_Info().count, 6);
    // Half extents 16 x 32 about (10, 20): TL, TR, BR, BR, BL, TL.
    const float x[6] = {-6, 26, 26, 26, -6, -6}, y[6] = {-12, -12, 52, 52, 52, -12};
    const float u[6] = {0, 1, 1, 1, 0, 0}, v[6] = {0, 0, 1, 1, 1, 0};
    for (int i = 0; i < 6; ++i) {
        EXPECT_FLOAT_EQ(Field(i, 12), x[i]) << i;
        EXPECT_FLOAT_EQ(Field(i, 16), y[i]) << i;
        EXPECT_FLOAT_EQ(Field(i, 0), u[i]) << i;
        EXPECT_FLOAT_EQ(Field(i, 4), v[i]) << i;
        EXPECT_EQ(Colour(i), 0x7F0000FFu) << i;
    }
    GR_Batch_Flush();
    // A quarter turn: the top-left corner (-a, -b) goes to (x - b, y + a).
    ParticleType_Orientation(type_, false, 90, 90, 0, 0);
    Particles_Clear(system_);
    Particles_Create(system_, type_, 1, 10.7f, 20.2f);
    ParticleSystem_DrawIt(system_);
    EXPECT_NEAR(Field(0, 12), 10 - 32, 1e-4);
    EXPECT_NEAR(Field(0, 16), 20 + 16, 1e-4);
    EXPECT_NEAR(Field(1, 12), 10 - 32, 1e-4);
    EXPECT_NEAR(Field(1, 16), 20 - 16, 1e-4);
    EXPECT_TRUE(NormalBlend());
}

TEST_F(ParticleDrawTest, AdditiveBrightensAndTheBlendEndsNormal)
{
    GR_Clear(0xFF000080u);  // dark red
    ParticleType_Size(type_, 0.25f, 0.25f, 0, 0);
    ParticleType_Colour1(type_, 0x000080);
    ParticleType_Blend(type_, true);
    // A particle of life 0 sits after the additive one: drawn new to old it
    // comes first and is skipped, and the rest still draws.
    Particles_Create(system_, type_, 1, 32, 32);
    const int32_t dead = ParticleType_Create();
    ParticleType_Life(dead, 0, 0);
    Particles_Create(system_, dead, 1, 10, 10);
    ParticleSystem_DrawOrder(system_, false);
    ParticleSystem_DrawIt(system_);
    EXPECT_TRUE(NormalBlend());
    const uint32_t lit = Pixel(32, 32), dark = Pixel(5, 60);
    EXPECT_GE(lit & 0xFF, 0xF0u) << std::hex << lit;
    EXPECT_LE(dark & 0xFF, 0x90u) << std::hex << dark;
    EXPECT_EQ(dark, Pixel(10, 10)) << "the particle of life 0 is not drawn";
}

TEST_F(ParticleDrawTest, DrawOrderDecidesWhichOverlappingParticleShows)
{
    ParticleType_Size(type_, 0.25f, 0.25f, 0, 0);
    Particles_CreateColour(system_, type_, 0x0000FF, 1, 30, 30);
    Particles_CreateColour(system_, type_, 0x00FF00, 1, 34, 34);
    struct Case {
        bool oldToNew;
        uint32_t shown;
    } cases[] = {{true, 0x00FF00}, {false, 0x0000FF}};
    for (const Case& c : cases) {
        GR_Clear(0xFF000000u);
        ParticleSystem_DrawOrder(system_, c.oldToNew);
        ParticleSystem_Draw(system_);
        EXPECT_EQ(Pixel(32, 32), c.shown) << c.oldToNew;
        EXPECT_EQ(Pixel(25, 25), 0x0000FFu);
        EXPECT_EQ(Pixel(40, 40), 0x00FF00u);
    }
    ParticleSystem_AutomaticDraw(system_, false);
    GR_Clear(0xFF000000u);
    ParticleSystem_Draw(system_);
    EXPECT_EQ(Pixel(32, 32), 0u) << "automatic draw off";
}

} // namespace
