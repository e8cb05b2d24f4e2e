// Which frame each sprite-drawing member draws, read back as pixels on a
// real GL context (Xvfb, Mesa): a 4-frame sprite of one colour per frame
// (textures), each member called with fractional, negative and too large
// frames. DrawSpriteFrame floors then wraps, the instance members truncate
// then wrap, the others wrap the integer frame they are given (the corner
// form draws only frames on page entries; the numbered-line test covers it).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "assets/Sprite_Class.h"
#include "assets/Sprite_Draw.h"
#include "graphics/Graphics_RoomDraw.h"
#include "graphics/Graphics_TextureTable.h"
#include "graphics/TexturesM.h"
#include "shell/GLViewSupport.h"
#include "world/Instance_Class.h"

namespace {

constexpr int kSpriteFrameRuleDrawSize = 32;
// R | G << 8 | B << 16 of frames 0..3.
constexpr uint32_t kColours[4] = {0x0000FF, 0x00FF00, 0xFF0000, 0xFFFFFF};

class SpriteFrameRuleDrawTest : public GLViewTest {
protected:
    SpriteFrameRuleDrawTest() : GLViewTest(kSpriteFrameRuleDrawSize) {}
    void SetUp() override
    {
        GLViewTest::SetUp();
        if (HasFatalFailure())
            return;
        g_RoomDrawNoCulling = true;
        sprite_.name = "frames";
        sprite_.width = sprite_.height = 8;
        sprite_.frameCount = 4;
        sprite_.cullRadius = 16;
        for (uint32_t c : kColours) {
            // 0xAABBGGRR pixels of the colour, opaque.
            std::vector<uint32_t> px(64, 0xFF000000u | c);
            sprite_.textureIds.push_back(
                GR_Texture_Wrap(PlatformTexture_CreateFromPixels(px.data(), 8, 8), 8, 8));
        }
    }
    void TearDown() override
    {
        sprite_.textureIds.clear();
        EndView([] { GR_Texture_Shutdown(); });
        g_RoomDrawNoCulling = false;
    }
    CSprite sprite_;
};

TEST_F(SpriteFrameRuleDrawTest, EachMemberPicksItsFrameByItsRule)
{
    CInstance inst(8, 8, 100900, -1, false);
    const float area[4] = {0, 0, 16, 16};
    struct Case {
        const char* member;
        float frame;
        int wantFrame;
    } cases[] = {
        {"frame", 2.7f, 2},      {"frame", -0.5f, 3},     {"frame", -1, 3},         {"frame", 5, 1},
        {"instance", -0.5f, 0},  {"instance", 2.7f, 2},   {"instance", -1.5f, 3},   {"instance", 6, 2},
        {"instance simple", -0.5f, 0}, {"instance simple", 7.9f, 3},
        {"simple", -1, 3},       {"simple", 9, 1},
        {"stretched", -2, 2},    {"stretched", 4, 0},
        {"part", -3, 1},         {"part", 6, 2},
        {"general", -1, 3},      {"general", 5, 1},
        {"tiled", -4, 0},        {"tiled", 7, 3},
    };
    for (const Case& c : cases) {
        GR_Clear(0xFF000000u);
        const std::string m = c.member;
        const auto n = int32_t(c.frame);
        inst.i_imageindex = c.frame;
        if (m == "frame")
            DrawSpriteFrame(&sprite_, 0xFFFFFF, c.frame, 8, 8, 1, 1, 0, 1);
        else if (m == "instance")
            sprite_.DrawInstance(&inst);
        else if (m == "instance simple")
            sprite_.DrawInstanceSimple(&inst);
        else if (m == "simple")
            sprite_.DrawSimple(n, 8, 8);
        else if (m == "stretched")
            sprite_.DrawStretched(n, 0xFFFFFF, 8, 8, 8, 8, 1);
        else if (m == "part")
            sprite_.DrawPart(n, 0xFFFFFF, 0, 0, 8, 8, 8, 8, 1, 1, 1);
        else if (m == "general")
            sprite_.DrawGeneral(n, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0, 0, 8, 8, 8, 8, 1, 1, 0, 1);
        else
            sprite_.DrawTiled(n, 0xFFFFFF, true, true, 0, 0, 1, 1, area, 1);
        EXPECT_EQ(Pixel(11, 11), kColours[c.wantFrame]) << m << " with frame " << c.frame;
    }
}

} // namespace
