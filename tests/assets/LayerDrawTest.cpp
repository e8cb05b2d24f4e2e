// Layer element drawing without a GL device: which tile-map cells a view
// visits, which image a cell draws under its mask and frame, and the
// background element's guards (a stretched sprite of no size draws nothing;
// a sprite that exists reaches the sprite's tiled drawing, which reports
// that its frame has no image).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "SpriteTestSupport.h"
#include "assets/Background_Main.h"
#include "assets/Layer_Draw.h"
#include "assets/Sprite_Class.h"
#include "assets/Sprite_Main.h"
#include "graphics/Graphics_Core.h"
#include "world/Room_Layers.h"

namespace {

TEST(LayerDraw, ATileMapVisitsOnlyTheCellsAViewCanMeet)
{
    struct Case {
        const char* what;
        CullRect view;
        float x, y;
        int32_t cells;  // columns x rows visited
    } const cases[] = {
        {"20 x 15 cells inside a 100 x 100 map", {160, 80, 480, 320}, 0, 0, 21 * 16},
        {"the map's corner", {-100, -100, 40, 40}, 0, 0, 3 * 3},
        {"a view past the map", {2000, 0, 2320, 240}, 0, 0, 0},
        {"a map moved by its position", {160, 80, 480, 320}, 160, 80, 21 * 16},
        {"a view to the left of a moved map", {0, 0, 100, 100}, 200, 0, 0},
    };
    for (const Case& c : cases) {
        const TilemapCellRange r = Tilemap_VisibleCells(c.view, c.x, c.y, 16, 16, 100, 100);
        const int32_t n = r.c1 > r.c0 && r.r1 > r.r0 ? (r.c1 - r.c0) * (r.r1 - r.r0) : 0;
        EXPECT_EQ(n, c.cells) << c.what;
    }
}

TEST(LayerDraw, ACellDrawsItsTilesImageOnlyWhenItsIndexNamesATile)
{
    // Two tiles of two frames: tile 0 is empty, tile 1 shows images 5, 6.
    const uint32_t ids[4] = {0, 0, 5, 6};
    CBackground set;
    set.tileCount = 2;
    set.framesPerTile = 2;
    set.tileIds = reinterpret_cast<const uint8_t*>(ids);
    struct Case {
        uint32_t cell, mask;
        int32_t frame;
        uint32_t image;
    } const cases[] = {
        {1, 0x7FFFFFFF, 0, 5},
        {1, 0x7FFFFFFF, 1, 6},
        {1, 0x7FFFFFFF, 3, 6},                    // frames wrap
        {1 | (7u << 28), 0x7FFFFFFF, 0, 5},       // flag bits are not the index
        {0 | (7u << 28), 0x7FFFFFFF, 0, 0},       // index 0: nothing whatever its flags
        {2, 0x7FFFFFFF, 0, 0},                    // past the tile count
        {0x7FFFF, 0x7FFFFFFF, 0, 0},
        {1, 0x7FFFFFFE, 0, 0},                    // the mask takes the index away
    };
    for (const Case& c : cases)
        EXPECT_EQ(Tilemap_CellImage(&set, c.cell, c.mask, c.frame), c.image) << std::hex << c.cell;
}

class LayerDrawSpriteTest : public sprite_test::SpriteTest {};

TEST_F(LayerDrawSpriteTest, AStretchedBackgroundOverASpriteOfNoSizeDrawsNothing)
{
    ASSERT_TRUE(LoadSprites("sprite spr\n size 8 8\n frame 0\nend\n")) << log_;
    CSprite* sprite = GetSprite(0);
    ASSERT_NE(sprite, nullptr);
    // Frames on no entry: a draw that reaches them says so.
    sprite->frames.assign(size_t(sprite->frameCount), nullptr);
    CLayer layer;
    CLayerBackgroundElement element;
    LayerBackground background;
    background.index = 0;
    element.background = &background;
    const CullRect rect{0, 0, 64, 64};
    auto drawn = [&] {
        CaptureStdout capture;
        Layer_DrawBackgroundElement(rect, &layer, &element);
        return capture.Finish();
    };
    EXPECT_NE(drawn().find("Error attempting to draw sprite"), std::string::npos);
    background.stretch = true;
    sprite->width = 0;
    EXPECT_EQ(drawn(), "");
    background.visible = false;
    sprite->width = 8;
    EXPECT_EQ(drawn(), "");
    element.background = nullptr;
    EXPECT_EQ(Layer_GetSpriteFrameCount(0), 1);
    EXPECT_EQ(Layer_GetSpriteFrameCount(7), 0);
}

} // namespace
