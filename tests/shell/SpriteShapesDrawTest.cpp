// Nine-slice and vector sprite drawing on a real GL context (Xvfb, Mesa).
// Nine-slice: the grid lines of a stretched frame at several widths,
// mirrored with its triangles reversed; the cells of the tiled geometry
// (repeat, mirror, one copy, hidden, a trimmed frame); the colours a frame
// draws into the window. Vector: fills and lines by pixels and by the
// vertices written, fringes and their colours, the limit on points, stencil
// clipping by depth, and the render states put back after a frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "assets/Sprite_Class.h"
#include "assets/Sprite_Draw.h"
#include "assets/Sprite_NineSlice.h"
#include "assets/Sprite_VectorDraw.h"
#include "graphics/GL_Functions.h"
#include "graphics/Function_Graphics.h"
#include "graphics/Function_Graphics_Members.h"
#include "graphics/Graphics_Core.h"
#include "graphics/Graphics_DeviceM.h"
#include "graphics/Graphics_RenderState.h"
#include "graphics/Graphics_RoomDraw.h"
#include "graphics/Graphics_TextureTable.h"
#include "graphics/TexturesM.h"
#include "shell/GLViewSupport.h"

namespace {

constexpr int kSpriteShapesDrawSize = 128;

struct Rect {
    float x0, y0, x1, y1;
    float u0, u1;  // of the top-left and top-right corners
};

class SpriteShapesDrawTest : public GLViewTest {
protected:
    SpriteShapesDrawTest() : GLViewTest(kSpriteShapesDrawSize) {}
    void SetUp() override
    {
        GLViewTest::SetUp();
        if (HasFatalFailure())
            return;
        g_RoomDrawNoCulling = true;
    }
    void TearDown() override
    {
        sprite_.SetNineSlice(nullptr);
        sprite_.textureIds.clear();
        sprite_.frames.clear();
        EndView([] { GR_Texture_Shutdown(); });
        g_RoomDrawNoCulling = false;
        GraphicsBuiltins_ResetState();
    }

    // A size x size texture: the corner cells (insets inset) red, the edges
    // green, the centre blue; as the sprite's one frame, by texture id or
    // by a page entry.
    void MakeSprite(int size, int inset, bool entry)
    {
        std::vector<uint32_t> px(size_t(size) * size);
        for (int y = 0; y < size; y++)
            for (int x = 0; x < size; x++) {
                const int edges = (x < inset || x >= size - inset) + (y < inset || y >= size - inset);
                px[size_t(y) * size + x] = edges == 2 ? 0xFF0000FFu : (edges == 1 ? 0xFF00FF00u : 0xFFFF0000u);
            }
        const int id = GR_Texture_Wrap(PlatformTexture_CreateFromPixels(px.data(), size, size), size, size);
        sprite_.width = sprite_.height = size;
        sprite_.frameCount = 1;
        sprite_.cullRadius = size * 2;
        if (entry) {
            entry_ = TPageEntry{};
            entry_.w = entry_.h = entry_.cropWidth = entry_.cropHeight = uint16_t(size);
            entry_.frameWidth = entry_.frameHeight = uint16_t(size);
            entry_.textureId = int16_t(id);
            sprite_.frames.assign(1, &entry_);
        } else {
            sprite_.textureIds.assign(1, id);
        }
        nine_ = new CNineSliceData();
        nine_->left = nine_->top = nine_->right = nine_->bottom = inset;
        nine_->enabled = true;
        sprite_.SetNineSlice(nine_);
    }
    static float Field(int vertex, int offset)
    {
        float f;
        std::memcpy(&f, GR_Batch_Info().memory + 24 * vertex + offset, 4);
        return f;
    }
    // The cached geometry's quads (six vertices each) as rectangles.
    std::vector<Rect> Quads() const
    {
        std::vector<Rect> out;
        const std::vector<float>& p = nine_->positions;
        for (size_t q = 0; q + 12 <= p.size(); q += 12) {
            Rect r{1e9f, 1e9f, -1e9f, -1e9f, 0, 0};
            for (size_t k = q; k < q + 12; k += 2) {
                r.x0 = std::min(r.x0, p[k]);
                r.x1 = std::max(r.x1, p[k]);
                r.y0 = std::min(r.y0, p[k + 1]);
                r.y1 = std::max(r.y1, p[k + 1]);
            }
            // Vertices 0 and 1 of a quad are its top-left and top-right.
            r.u0 = nine_->uvs[q];
            r.u1 = nine_->uvs[q + 2];
            out.push_back(r);
        }
        return out;
    }
    // Quads lying within [x0, x1] x [y0, y1].
    std::vector<Rect> QuadsIn(float x0, float y0, float x1, float y1) const
    {
        std::vector<Rect> out;
        for (const Rect& r : Quads())
            if (r.x0 >= x0 && r.x1 <= x1 && r.y0 >= y0 && r.y1 <= y1)
                out.push_back(r);
        std::sort(out.begin(), out.end(), [](const Rect& a, const Rect& b) { return a.x0 < b.x0; });
        return out;
    }

    CSprite sprite_;
    TPageEntry entry_{};
    CNineSliceData* nine_ = nullptr;
};

TEST_F(SpriteShapesDrawTest, StretchedColumnsFollowTheTargetWidthAndMirror)
{
    MakeSprite(48, 16, false);
    struct Case {
        float width;
        float columns[4];
    };
    const Case cases[] = {
        {96, {0, 16, 80, 96}},
        {24, {0, 16, 16, 24}},
        {8, {0, 8, 8, 8}},
        {-96, {0, -16, -80, -96}},
    };
    for (const Case& c : cases) {
        NineSliceGrid g;
        ASSERT_TRUE(NineSlice_StretchGrid(*nine_, 0, &sprite_, c.width, 48, &g));
        for (int i = 0; i < 4; i++)
            EXPECT_FLOAT_EQ(g.x[i], c.columns[i]) << c.width << " column " << i;
    }
    // The source lines of the full width: the insets on the texture.
    NineSliceGrid g;
    ASSERT_TRUE(NineSlice_StretchGrid(*nine_, 0, &sprite_, 96, 48, &g));
    EXPECT_FLOAT_EQ(g.u[1], 16.0f / 48);
    EXPECT_FLOAT_EQ(g.u[2], 32.0f / 48);

    // One batch of 54 vertices; mirrored, every triangle is written in
    // reverse, so the turn of its corners on the screen stays the same.
    auto firstTurn = [&](float width) {
        GR_Batch_Flush();
        DrawSpriteFrame(&sprite_, 0xFFFFFF, 0, 64, 64, width / 48, 1, 0, 1);
        EXPECT_EQ(GR_Batch_Info().count, 54) << width;
        const float ax = Field(1, 12) - Field(0, 12), ay = Field(1, 16) - Field(0, 16);
        const float bx = Field(2, 12) - Field(0, 12), by = Field(2, 16) - Field(0, 16);
        return ax * by - ay * bx;
    };
    const float plain = firstTurn(96), mirrored = firstTurn(-96);
    EXPECT_NE(plain, 0.0f);
    EXPECT_GT(plain * mirrored, 0.0f);
    GR_Batch_Flush();
}

TEST_F(SpriteShapesDrawTest, TiledGeometryCellsRepeatMirrorAndHide)
{
    MakeSprite(32, 8, true);
    // All stretched: corners 8 x 8, edges 84 x 8 and 8 x 34, centre 84 x 34.
    nine_->BuildGeometry(0, &sprite_, 100, 50);
    std::vector<Rect> quads = Quads();
    ASSERT_EQ(quads.size(), 9u);
    std::vector<std::pair<float, float>> sizes;
    for (const Rect& r : quads)
        sizes.emplace_back(r.x1 - r.x0, r.y1 - r.y0);
    const std::vector<std::pair<float, float>> expected = {{8, 8},  {84, 8}, {8, 8},  {8, 34}, {84, 34},
                                                           {8, 34}, {8, 8},  {84, 8}, {8, 8}};
    EXPECT_EQ(sizes, expected);

    struct Case {
        int32_t topMode;
        std::vector<float> widths;   // of the top edge's quads, left to right
        std::vector<bool> mirrored;  // u0 above u1
    };
    const Case cases[] = {
        {NINESLICE_REPEAT, {16, 16, 16, 16, 16, 4}, {false, false, false, false, false, false}},
        {NINESLICE_MIRROR, {16, 16, 16, 16, 16, 4}, {false, true, false, true, false, true}},
        {NINESLICE_ONCE, {16}, {false}},
        {7, {16}, {false}},  // any other value draws as one copy
        {NINESLICE_HIDE, {}, {}},
    };
    for (const Case& c : cases) {
        nine_->tileMode[1] = c.topMode;
        nine_->BuildGeometry(0, &sprite_, 100, 50);
        const std::vector<Rect> top = QuadsIn(8, 0, 92, 8);
        std::vector<float> widths;
        std::vector<bool> mirrored;
        for (const Rect& r : top) {
            widths.push_back(r.x1 - r.x0);
            mirrored.push_back(r.u0 > r.u1);
            EXPECT_FLOAT_EQ(r.x0, 8 + 16 * float(widths.size() - 1)) << c.topMode;
        }
        EXPECT_EQ(widths, c.widths) << c.topMode;
        EXPECT_EQ(mirrored, c.mirrored) << c.topMode;
        EXPECT_EQ(Quads().size(), 8 + c.widths.size()) << c.topMode;
    }

    // A trimmed frame (its image 24 x 24 at 4, 4 of the 32 x 32 frame): the
    // cells still follow the full frame, the margins draw nothing.
    nine_->tileMode[1] = NINESLICE_REPEAT;
    entry_.xOffset = entry_.yOffset = 4;
    entry_.cropWidth = entry_.cropHeight = 24;
    entry_.w = entry_.h = 24;
    nine_->BuildGeometry(0, &sprite_, 100, 50);
    float minX = 1e9f, minY = 1e9f, maxX = -1e9f;
    for (const Rect& r : Quads()) {
        minX = std::min(minX, r.x0);
        minY = std::min(minY, r.y0);
        maxX = std::max(maxX, r.x1);
    }
    EXPECT_FLOAT_EQ(minX, 4);
    EXPECT_FLOAT_EQ(minY, 4);
    EXPECT_FLOAT_EQ(maxX, 96);

    // A negative width mirrors the cells about the origin.
    entry_ = TPageEntry{0, 0, 32, 32, 0, 0, 32, 32, 32, 32, entry_.textureId};
    nine_->tileMode[1] = NINESLICE_STRETCH;
    nine_->BuildGeometry(0, &sprite_, -100, 50);
    minX = 1e9f;
    maxX = -1e9f;
    for (const Rect& r : Quads()) {
        minX = std::min(minX, r.x0);
        maxX = std::max(maxX, r.x1);
    }
    EXPECT_FLOAT_EQ(minX, -100);
    EXPECT_FLOAT_EQ(maxX, 0);
}

TEST_F(SpriteShapesDrawTest, FramesDrawCornersAtTheirSizeAndFillTheRest)
{
    MakeSprite(32, 8, true);
    const uint32_t red = 0x0000FF, green = 0x00FF00, blue = 0xFF0000;
    struct Probe {
        int x, y;
        uint32_t colour;
    };
    // Stretched to 96 x 64 at (16, 16), then tiled (the centre repeats).
    for (int32_t centre : {NINESLICE_STRETCH, NINESLICE_REPEAT}) {
        nine_->tileMode[4] = centre;
        GR_Clear(0xFF000000u);
        DrawSpriteFrame(&sprite_, 0xFFFFFF, 0, 16, 16, 3, 2, 0, 1);
        const Probe probes[] = {
            {17, 17, red},  {23, 23, red},   {25, 20, green}, {100, 20, green}, {105, 20, red},
            {20, 40, green}, {60, 40, blue}, {108, 76, red},  {60, 78, green},  {113, 40, 0},
        };
        for (const Probe& p : probes)
            EXPECT_EQ(Pixel(p.x, p.y), p.colour) << centre << " at " << p.x << ", " << p.y;
    }
    // The stretch form ignores the origin; 0 x 0 draws nothing.
    sprite_.originX = sprite_.originY = 16;
    GR_Clear(0xFF000000u);
    sprite_.DrawStretched(0, 0xFFFFFF, 10, 10, 40, 40, 1);
    EXPECT_EQ(Pixel(11, 11), red);
    EXPECT_EQ(Pixel(30, 30), blue);
    EXPECT_EQ(Pixel(49, 49), red);
    EXPECT_EQ(Pixel(51, 51), 0u);
}


TEST_F(SpriteShapesDrawTest, SpritesOfOnePageShareABatch)
{
    // Two 16 x 16 sprites, each on a page of its own.
    std::vector<uint32_t> px(16 * 16, 0xFFFFFFFFu);
    TPageEntry entries[2] = {};
    CSprite sprites[2];
    for (int k = 0; k < 2; k++) {
        entries[k].w = entries[k].h = entries[k].cropWidth = entries[k].cropHeight = 16;
        entries[k].frameWidth = entries[k].frameHeight = 16;
        entries[k].textureId = int16_t(GR_Texture_Wrap(PlatformTexture_CreateFromPixels(px.data(), 16, 16), 16, 16));
        sprites[k].width = sprites[k].height = 16;
        sprites[k].frameCount = 1;
        sprites[k].cullRadius = 16;
        sprites[k].frames.assign(1, &entries[k]);
    }
    // The batch doubles each time a frame overflows it, until a frame fits.
    int32_t before = 0;
    for (int pass = 0; pass < 6; pass++) {
        GR_Batch_Flush();
        before = g_BatchesDrawn;
        for (int i = 0; i < 1000; i++)
            DrawSpriteFrame(&sprites[0], 0xFFFFFF, 0, float(i % 100), float(i / 10), 1 + float(i % 3), 1, float(i),
                            1);
        GR_Batch_Flush();
    }
    EXPECT_EQ(g_BatchesDrawn - before, 1) << "1000 sprites of one page";
    before = g_BatchesDrawn;
    for (int i = 0; i < 10; i++)
        DrawSpriteFrame(&sprites[i % 2], 0xFFFFFF, 0, 20, 20, 1, 1, 0, 1);
    GR_Batch_Flush();
    EXPECT_EQ(g_BatchesDrawn - before, 10) << "one draw per change of page";
    for (CSprite& s : sprites)
        s.frames.clear();
}

// ---- vector sprites ------------------------------------------------------------------------------

// Colours R | G << 8 | B << 16 within 3 per channel.
bool Close(uint32_t a, uint32_t b)
{
    for (int shift = 0; shift < 24; shift += 8)
        if (std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)) > 3)
            return false;
    return true;
}

// A shape item of one sub-shape: a solid fill style of the colour word
// (bytes R, G, B, A from the low byte) and one line style.
VectorItem SquareItem(uint32_t fill, float x0, float y0, float x1, float y1)
{
    VectorItem item;
    item.type = 1;
    VectorSubShape sub;
    VectorFillStyle style;
    style.type = 1;
    style.colour = fill;
    sub.fills.push_back(style);
    sub.lines.push_back(0xFFFFFFFFu);
    VectorPolygonSet set;
    set.header[1] = 0;
    set.header[2] = -1;
    // In twentieths of a pixel.
    set.points[0] = {x0 * 20, y0 * 20, x1 * 20, y0 * 20, x1 * 20, y1 * 20, x0 * 20, y1 * 20};
    set.indices[2] = {0, 1, 2, 0, 2, 3};
    sub.sets.push_back(set);
    item.subShapes.push_back(sub);
    return item;
}

VectorDisplayObject Object(int32_t item, int32_t depth, int32_t clipDepth)
{
    VectorDisplayObject o;
    o.words[0] = 1;
    o.words[1] = item;
    o.words[2] = depth;
    o.words[3] = clipDepth;
    for (int i = 4; i < 8; i++)
        o.words[i] = 256;
    o.matrix.Set(1, 0, 0, 0, 1, 0);
    return o;
}

class VectorDrawTest : public SpriteShapesDrawTest {
protected:
    void SetUp() override
    {
        SpriteShapesDrawTest::SetUp();
        sprite_.kind = 1;
        sprite_.width = sprite_.height = 64;
        sprite_.frameCount = 1;
        sprite_.vector = std::make_unique<VectorData>();
        sprite_.vector->timeline.frames.resize(1);
    }
    void TearDown() override
    {
        sprite_.vector.reset();
        SpriteShapesDrawTest::TearDown();
    }
    VectorItem& Add(const VectorItem& item)
    {
        sprite_.vector->items.push_back(item);
        return sprite_.vector->items.back();
    }
    std::vector<VectorDisplayObject>& Objects() { return sprite_.vector->timeline.frames[0].objects; }
    void SetAntialias(bool on)
    {
        RValue arg, result;
        SetReal(&arg, on ? 1 : 0);
        SetUndefined(&result);
        F_draw_enable_swf_aa(result, nullptr, nullptr, 1, &arg);
    }
    // The frame at (x, y), then the batch left unflushed.
    void Draw(float x, float y, uint32_t colour = 0xFFFFFF, float alpha = 1)
    {
        GR_Batch_Flush();
        sprite_.DrawVectorFrame(0, colour, 0, 0, x, y, 1, 1, 0, alpha);
    }
    static uint32_t Colour16(int vertex)
    {
        uint32_t c;
        std::memcpy(&c, GR_Batch_Info().memory + 16 * vertex + 12, 4);
        return c;
    }
};

TEST_F(VectorDrawTest, SolidFillsDrawTheirTrianglesAndFringesOnlyWithAntialiasing)
{
    Add(SquareItem(0xFF0000FFu, 0, 0, 20, 20));
    Objects().push_back(Object(0, 1, 0));
    Draw(10, 10);
    EXPECT_EQ(GR_Batch_Info().count, 6) << "two triangles, no fringe with anti-aliasing off";
    // (255 x 255 >> 8) x 256 >> 8 = 254 red at alpha 254, blended.
    EXPECT_TRUE(Close(Pixel(15, 15), 0x0000FFu)) << Pixel(15, 15);
    EXPECT_EQ(Pixel(35, 35), 0u);

    // A fringe along the top edge, pushed out by (0, -1) per unit of the
    // fringe scale. White at alpha 0.5: inner alpha (255 x 127 >> 8) x 256
    // >> 8 = 126, the fringe's outer side alpha 0.
    VectorPolygonSet& set = sprite_.vector->items[0].subShapes[0].sets[0];
    set.points[6] = {0, -1, 0, -1, 0, 0, 0, 0};
    set.indices[5] = {0, 1};
    SetAntialias(true);
    Draw(10, 10, 0xFFFFFF, 0.5f);
    ASSERT_EQ(GR_Batch_Info().count, 6 + 6);
    // Fringe vertices first: i, j inner, i' outer, i' outer, j inner, j' outer.
    EXPECT_EQ(Colour16(0) >> 24, 126u);
    EXPECT_EQ(Colour16(2) >> 24, 0u);
    EXPECT_EQ(Colour16(5) >> 24, 0u);
    EXPECT_EQ(Colour16(6) >> 24, 126u);
    EXPECT_EQ(Colour16(6) & 0xFFFFFF, 0x0000FEu);
    GR_Batch_Flush();
}

TEST_F(VectorDrawTest, TooManyPointsSkipTheSetAndFillTypeFourDrawsOnlyLines)
{
    VectorItem& item = Add(SquareItem(0xFF0000FFu, 0, 0, 20, 20));
    Objects().push_back(Object(0, 1, 0));
    VectorPolygonSet& set = item.subShapes[0].sets[0];
    const std::vector<float> square = set.points[0];
    std::string console;
    for (size_t points : {size_t(kVectorMaxPoints), size_t(kVectorMaxPoints) + 1}) {
        set.points[0] = square;
        set.points[0].resize(points * 2, 0.0f);
        CaptureStdout capture;
        Draw(10, 10);
        console = capture.Finish();
        EXPECT_EQ(GR_Batch_Info().count, points == size_t(kVectorMaxPoints) ? 6 : 0) << points;
    }
    EXPECT_EQ(console, "Vector subshape has too many verts!!\n");
    set.points[0] = square;

    // An index past the points skips the set.
    set.indices[2] = {0, 1, 4};
    Draw(10, 10);
    EXPECT_EQ(GR_Batch_Info().count, 0);

    // Fill type 4: no fill, the set's line triangles still draw (white).
    set.indices[2] = {0, 1, 2};
    item.subShapes[0].fills[0].type = 4;
    set.header[2] = 0;
    set.points[3] = {0, 0, 400, 0, 400, 40};
    set.indices[4] = {0, 1, 2};
    Draw(10, 10);
    ASSERT_EQ(GR_Batch_Info().count, 3);
    EXPECT_EQ(Colour16(0), 0xFEFEFEFEu);
    GR_Batch_Flush();
}

TEST_F(VectorDrawTest, AClippingObjectMasksTheObjectsUpToItsClipDepth)
{
    Add(SquareItem(0xFF00FF00u, 20, 20, 40, 40));  // the clipping shape
    Add(SquareItem(0xFF0000FFu, 0, 0, 64, 32));    // red, upper half
    Add(SquareItem(0xFFFF0000u, 0, 32, 64, 64));   // blue, lower half
    Objects().push_back(Object(0, 1, 5));
    Objects().push_back(Object(1, 2, 0));
    Objects().push_back(Object(2, 6, 0));
    g_GL.ClearStencil(0);
    g_GL.Clear(GL_STENCIL_BUFFER_BIT);
    const uint32_t writeMask = g_RenderStateManager.GetRenderState(RS_ColourWriteEnable);
    Draw(0, 0);
    GR_Batch_Flush();
    struct Probe {
        int x, y;
        uint32_t colour;
        const char* what;
    };
    const Probe probes[] = {
        {30, 25, 0x0000FF, "red inside the clip"},
        {10, 10, 0, "red clipped away outside it"},
        {30, 10, 0, "red clipped above the clip"},
        {10, 50, 0xFF0000, "blue (depth 6) past the clip everywhere"},
        {30, 35, 0xFF0000, "blue inside the clip's square too"},
    };
    for (const Probe& p : probes)
        EXPECT_TRUE(Close(Pixel(p.x, p.y), p.colour)) << p.what << ": " << Pixel(p.x, p.y);
    // The clip's stencil is cleared again and the states are back.
    uint8_t stencil = 1;
    g_GL.ReadPixels(30, kSpriteShapesDrawSize - 1 - 30, 1, 1, GL_STENCIL_INDEX, GL_UNSIGNED_BYTE, &stencil);
    EXPECT_EQ(stencil, 0);
    EXPECT_EQ(g_RenderStateManager.GetRenderState(RS_StencilEnable), 0u);
    EXPECT_EQ(g_RenderStateManager.GetRenderState(RS_ColourWriteEnable), writeMask);
}


TEST_F(VectorDrawTest, GradientsClampAndBitmapsRepeatOrClampByTheirMode)
{
    // A 40 x 10 square whose fill style the cases set; its stored points
    // are twentieths of a pixel.
    VectorItem& shape = Add(SquareItem(0, 0, 0, 40, 10));
    Objects().push_back(Object(0, 1, 0));
    VectorItem bitmap;
    bitmap.type = 2;
    const uint32_t texels[2] = {0xFF0000FFu, 0xFF00FF00u};  // red, green
    bitmap.textureId = GR_Texture_CreateFromData(2, 1, reinterpret_cast<const uint8_t*>(texels), sizeof texels);
    bitmap.width = 2;
    bitmap.height = 1;
    Add(bitmap);
    VectorFillStyle& style = sprite_.vector->items[0].subShapes[0].fills[0];
    (void)shape;

    // A linear ramp from red to blue over the first 20 pixels (the gradient
    // square -16384..16384), clamped beyond them.
    style.type = 2;
    style.stops = {{0, 0xFF0000FFu}, {255, 0xFFFF0000u}};
    style.matrix.Set(32768.0f / 400.0f, 0, -16384, 0, 0, 0);
    ASSERT_GE(VectorGradient_BuildTexture(style), 0);
    GR_Clear(0xFF000000u);
    Draw(0, 0);
    // The first column samples the ramp at 0.5 / 20 of its length.
    EXPECT_GT(Pixel(0, 5) & 0xFF, 0xF0u) << std::hex << Pixel(0, 5);
    EXPECT_LT(Pixel(0, 5) >> 16, 0x10u) << std::hex << Pixel(0, 5);
    EXPECT_TRUE(Close(Pixel(25, 5), 0xFF0000)) << std::hex << Pixel(25, 5);
    EXPECT_TRUE(Close(Pixel(38, 5), 0xFF0000)) << std::hex << Pixel(38, 5);
    const uint32_t middle = Pixel(10, 5);
    EXPECT_GT(middle & 0xFF, 0x40u);
    EXPECT_GT(middle >> 16, 0x40u);
    GR_Texture_Free(style.rampTexture);

    // The bitmap's texels 5 pixels wide: repeated under mode 0, the last
    // texel stretched on under mode 1.
    style.type = 3;
    style.itemIndex = 1;
    style.matrix.Set(0.01f, 0, 0, 0, 0.01f, 0);
    for (int32_t mode : {0, 1}) {
        style.bitmapMode = mode;
        GR_Clear(0xFF000000u);
        Draw(0, 0);
        EXPECT_TRUE(Close(Pixel(2, 5), 0x0000FF)) << mode;
        EXPECT_TRUE(Close(Pixel(7, 5), 0x00FF00)) << mode;
        EXPECT_TRUE(Close(Pixel(12, 5), mode == 0 ? 0x0000FFu : 0x00FF00u)) << mode << " " << std::hex << Pixel(12, 5);
    }
    GR_Texture_Free(bitmap.textureId);
    sprite_.vector->items[1].textureId = -1;
}

} // namespace
