// Sprite drawing without a GL device: frames whose entries or textures cannot
// draw make each member print its own numbered console line, which shows
// which member and which path ran, and whether culling let the draw through.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "assets/Sprite_Class.h"
#include "assets/Sprite_Draw.h"
#include "foundation/Support_Console.h"
#include "graphics/Graphics_Camera.h"
#include "graphics/Graphics_Core.h"
#include "graphics/Graphics_RoomDraw.h"
#include "world/Instance_Class.h"
#include "world/World_Step.h"

namespace {

// The console's text as the debugger's capture receives it.
std::string g_Captured;

void Capture(const char* text)
{
    g_Captured += text;
}

class SpriteDrawTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_Captured.clear();
        g_DebugAppendOutput = Capture;
        g_DebugCaptureOutput = true;
        GR_Core_UpdateWorldClipRect();
        WorldClipRect = {0, 0, 100, 100};
        g_RoomDrawNoCulling = false;
        sprite.name = "spr";
        sprite.frameCount = 4;
        sprite.width = sprite.height = 8;
        sprite.cullRadius = 8;
    }
    void TearDown() override
    {
        g_DebugCaptureOutput = false;
        g_DebugAppendOutput = nullptr;
        g_RoomDrawNoCulling = false;
    }
    // Frames on entries (null entries never draw) or on textures (id -1).
    void UseEntries(bool entries)
    {
        sprite.frames.assign(entries ? 4 : 0, nullptr);
        sprite.textureIds.assign(entries ? 0 : 4, -1);
    }
    std::string Take()
    {
        std::string all;
        all.swap(g_Captured);
        return all;
    }
    CSprite sprite;
};

TEST_F(SpriteDrawTest, EachMemberPrintsItsNumberedLineOnAFailedDraw)
{
    CInstance inst(50, 50, 100900, -1, false);
    const float area[4] = {0, 0, 100, 100};
    struct Case {
        const char* member;
        bool entries;
        const char* line;
    };
    const Case cases[] = {
        {"frame", true, "Error attempting to draw sprite spr\n"},
        {"frame", false, "Error attempting to draw sprite spr\n"},
        {"instance", true, "Error attempting to draw sprite (3) spr\n"},
        {"instance", false, "Error attempting to draw sprite (4) spr\n"},
        {"pos", true, "Error attempting to draw sprite (5) spr\n"},
        {"pos", false, ""},  // only sprites with entries draw by corners
        {"simple", false, "Error attempting to draw sprite (6) spr\n"},
        {"simple", true, "Error attempting to draw sprite (7) spr\n"},
        {"instance simple", false, "Error attempting to draw sprite (8) spr\n"},
        {"instance simple", true, "Error attempting to draw sprite (9) spr\n"},
        {"stretched", true, "Error attempting to draw sprite (10) spr\n"},
        {"stretched", false, "Error attempting to draw sprite (11) spr\n"},
        {"part", true, "Error attempting to draw sprite (12) spr\n"},
        {"part", false, "Error attempting to draw sprite (13) spr\n"},
        {"general", true, "Error attempting to draw sprite (14) spr\n"},
        {"general", false, "Error attempting to draw sprite (15) spr\n"},
        {"tiled", true, "Error attempting to draw sprite (16) spr\n"},
        {"tiled", false, "Error attempting to draw sprite (17) spr\n"},
    };
    for (const Case& c : cases) {
        UseEntries(c.entries);
        const std::string m = c.member;
        if (m == "frame")
            DrawSpriteFrame(&sprite, 0xFFFFFF, 1, 50, 50, 1, 1, 0, 1);
        else if (m == "instance")
            sprite.DrawInstance(&inst);
        else if (m == "pos")
            sprite.DrawPos(1, 0xFFFFFF, 0, 0, 8, 0, 8, 8, 0, 8, 1);
        else if (m == "simple")
            sprite.DrawSimple(1, 50, 50);
        else if (m == "instance simple")
            sprite.DrawInstanceSimple(&inst);
        else if (m == "stretched")
            sprite.DrawStretched(1, 0xFFFFFF, 10, 10, 16, 16, 1);
        else if (m == "part")
            sprite.DrawPart(1, 0xFFFFFF, 0, 0, 4, 4, 10, 10, 1, 1, 1);
        else if (m == "general")
            sprite.DrawGeneral(1, 0, 0, 0, 0, 0, 0, 8, 8, 50, 50, 1, 1, 30, 1);
        else
            sprite.DrawTiled(1, 0xFFFFFF, true, true, 0, 0, 1, 1, area, 1);
        EXPECT_EQ(Take(), c.line) << c.member << (c.entries ? " (entries)" : " (textures)");
    }
}

// "drawn" means the draw was tried (its failure line printed).
TEST_F(SpriteDrawTest, CullingFramesAndSizesDecideWhetherADrawIsTried)
{
    UseEntries(true);
    struct Case {
        const char* what;
        float frame, x, y, scale;
        bool sequence, noCulling, drawn;
    };
    const Case cases[] = {
        {"inside", 0, 50, 50, 1, false, false, true},
        {"radius reaches the view", 0, 107, 50, 1, false, false, true},
        {"just beyond the radius", 0, 109, 50, 1, false, false, false},
        {"radius scaled by the larger scale", 0, 115, 50, 2, false, false, true},
        {"negative scale counts as its size", 0, 115, 50, -2, false, false, true},
        {"far off the view", 0, 500, 500, 1, false, false, false},
        {"culling switched off", 0, 500, 500, 1, false, true, true},
        {"negative frame without a sequence", -1, 50, 50, 1, false, false, true},
        {"negative frame with a sequence", -1, 50, 50, 1, true, false, false},
        {"positive frame with a sequence", 1, 50, 50, 1, true, false, true},
    };
    for (const Case& c : cases) {
        sprite.sequenceOffset = c.sequence ? 64 : 0;
        g_RoomDrawNoCulling = c.noCulling;
        DrawSpriteFrame(&sprite, 0xFFFFFF, c.frame, c.x, c.y, c.scale, c.scale, 0, 1);
        EXPECT_EQ(!Take().empty(), c.drawn) << c.what;
    }
    sprite.sequenceOffset = 0;
    g_RoomDrawNoCulling = false;

    // An instance draws a negative image index even with a sequence.
    sprite.sequenceOffset = 64;
    CInstance inst(50, 50, 100900, -1, false);
    inst.i_imageindex = -0.5f;
    sprite.DrawInstance(&inst);
    EXPECT_FALSE(Take().empty());
    sprite.sequenceOffset = 0;

    // Stretching to no width or height, or a sprite without a size, tries nothing.
    sprite.DrawStretched(0, 0xFFFFFF, 10, 10, 0, 8, 1);
    sprite.DrawStretched(0, 0xFFFFFF, 10, 10, 8, -1, 1);
    EXPECT_EQ(Take(), "");

    // The general part is culled by the circle around the rotated part:
    // mirrored, the part lies left of and above (x, y).
    sprite.DrawGeneral(0, 0, 0, 0, 0, 0, 0, 8, 8, 106, 50, 1, 1, 0, 1);
    EXPECT_EQ(Take(), "");
    sprite.DrawGeneral(0, 0, 0, 0, 0, 0, 0, 8, 8, 106, 50, -1, -1, 0, 1);
    EXPECT_FALSE(Take().empty());
    sprite.DrawGeneral(0, 0, 0, 0, 0, 0, 0, 8, 8, -6, 50, -1, -1, 0, 1);
    EXPECT_EQ(Take(), "");

    // Off the view: under a camera that is not a plain 2D one the layered
    // format still tries the draw; the older format and a 2D camera cull.
    struct CameraCase {
        const char* what;
        bool layered, perspective, drawn;
    } cameraCases[] = {
        {"layered, perspective camera", true, true, true},
        {"layered, 2D camera", true, false, false},
        {"older format, perspective camera", false, true, false},
    };
    for (const CameraCase& c : cameraCases) {
        g_CM.Clear();
        CCamera* camera = g_CM.CreateCamera();
        float projection[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 0, 0, -1, 0};
        if (!c.perspective)
            projection[11] = projection[14] = 0;
        camera->SetProjMat(projection);
        g_CM.SetActiveCamera(camera->GetID());
        g_WorldLayeredFormat = c.layered;
        DrawSpriteFrame(&sprite, 0xFFFFFF, 0, 500, 500, 1, 1, 0, 1);
        EXPECT_EQ(!Take().empty(), c.drawn) << c.what;
        sprite.DrawSimple(0, 500, 500);
        EXPECT_EQ(!Take().empty(), c.drawn) << c.what << " (unscaled)";
    }
    g_WorldLayeredFormat = false;
    g_CM.Clear();

    // Sprites without frames draw nothing.
    sprite.frameCount = 0;
    DrawSpriteFrame(&sprite, 0xFFFFFF, 0, 50, 50, 1, 1, 0, 1);
    sprite.DrawSimple(0, 50, 50);
    EXPECT_EQ(Take(), "");
}

} // namespace
