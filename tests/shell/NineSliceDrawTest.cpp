// Nine-slice drawing on a real GL context (Xvfb, Mesa): the grid lines of a
// stretched frame at several widths, mirrored with its triangles reversed;
// the cells of the tiled geometry (repeat, mirror, one copy, hidden, a
// trimmed frame); and the colours a frame draws into the window.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "assets/Sprite_Class.h"
#include "assets/Sprite_Draw.h"
#include "assets/Sprite_NineSlice.h"
#include "foundation/Support_Matrix.h"
#include "graphics/GL_Functions.h"
#include "graphics/Graphics_Core.h"
#include "graphics/Graphics_DeviceM.h"
#include "graphics/Graphics_RenderState.h"
#include "graphics/Graphics_RoomDraw.h"
#include "graphics/Graphics_TextureTable.h"
#include "graphics/Graphics_Window.h"
#include "graphics/TexturesM.h"
#include "shell/Window_X11M.h"
#include "shell/XvfbSupport.h"
#include "support/CaptureStdout.h"
#include "support/GLTestContext.h"

namespace {

constexpr int kSize = 128;

struct Rect {
    float x0, y0, x1, y1;
    float u0, u1;  // of the top-left and top-right corners
};

class NineSliceDrawTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(Xvfb_Display().empty()) << "no Xvfb";
        savedSizes_ = g_WindowSizes;
        g_WindowSizes.currentWidth = kSize;
        g_WindowSizes.currentHeight = kSize;
        std::string why;
        ASSERT_TRUE(context_.Open(kSize, kSize, &why)) << why;
        opened_ = true;
        CaptureStdout quiet;
        ASSERT_TRUE(Graphics_InitDevice(&GLTestContext::GetProc, kSize, kSize, 0));
        GR_Core_Init(kSize, kSize, 0);
        quiet.Finish();
        GR_Window_SetDrawSize(kSize, kSize);
        float view[16], projection[16], identity[16];
        const float eye[3] = {kSize / 2.0f, kSize / 2.0f, -16000.0f}, target[3] = {kSize / 2.0f, kSize / 2.0f, 0};
        const float up[3] = {0, 1, 0};
        Matrix_LookAt(view, eye, target, up);
        Matrix_Ortho(projection, kSize, -float(TargetYFlip) * kSize, 1.0f, 32000.0f);
        for (int i = 0; i < 16; i++)
            identity[i] = (i % 5 == 0) ? 1.0f : 0.0f;
        GR_Core_SetMatrices(identity, view, projection);
        GR_Device_SetViewport(0, 0, kSize, kSize);
        GR_Clear(0xFF000000u);
        g_RoomDrawNoCulling = true;
    }
    void TearDown() override
    {
        sprite_.SetNineSlice(nullptr);
        sprite_.textureIds.clear();
        sprite_.frames.clear();
        if (opened_) {
            GR_Batch_Flush();
            GR_Texture_Shutdown();
            GR_Core_End();
            Graphics_ShutdownDevice();
            g_RenderStateManager.Reset();
            context_.Close();
        }
        g_RoomDrawNoCulling = false;
        GR_Window_SetDrawSize(640, 480);
        g_WindowSizes = savedSizes_;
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
    // Bytes R, G, B of a window pixel, x and y from the top left.
    static uint32_t Pixel(int x, int y)
    {
        GR_Batch_Flush();
        uint8_t p[4] = {};
        g_GL.PixelStorei(GL_PACK_ALIGNMENT, 1);
        g_GL.ReadPixels(x, kSize - 1 - y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p);
        return p[0] | p[1] << 8 | p[2] << 16;
    }

    GLTestContext context_;
    bool opened_ = false;
    WindowSizes savedSizes_;
    CSprite sprite_;
    TPageEntry entry_{};
    CNineSliceData* nine_ = nullptr;
};

TEST_F(NineSliceDrawTest, StretchedColumnsFollowTheTargetWidthAndMirror)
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

TEST_F(NineSliceDrawTest, TiledGeometryCellsRepeatMirrorAndHide)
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

TEST_F(NineSliceDrawTest, FramesDrawCornersAtTheirSizeAndFillTheRest)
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

} // namespace
