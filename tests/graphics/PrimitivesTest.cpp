// Primitive drawing: pixel coverage on the window and vertex counts in the
// batch.
#include <vector>

#include "graphics/Graphics_Core.h"
#include "graphics/Graphics_Primitives.h"
#include "graphics/Graphics_TextureTable.h"
#include "graphics/GraphicsTestSupport.h"
#include "foundation/MemoryManager.h"
#include "script/Code_Error.h"

namespace {

class PrimitivesTest : public GraphicsTest {
protected:
    // Every test starts from opaque white at depth 0 on an opaque black window. That is why IsLit
    // can test only the red channel, and why Lit can treat any non-black pixel as drawn.
    void SetUp() override
    {
        GraphicsTest::SetUp();
        GR_Primitives_Init();
        GR_SetAlpha(1.0f);
        GR_SetColour(0xFFFFFF);
        GR_SetDepth(0.0f);
        GR_Clear(0xFF000000u);
    }
    void TearDown() override
    {
        GR_SetColour(0);
        GraphicsTest::TearDown();
    }

    // The lit pixels of the window (any non-black colour).
    std::vector<std::pair<int, int>> Lit()
    {
        std::vector<std::pair<int, int>> out;
        // The buffer holds 4 bytes per pixel, in rows from the top-left corner. If it comes back
        // null, the loop condition skips the scan and the result is an empty list. Pixels are
        // collected row by row, so front() is the first lit pixel of the topmost lit row and
        // back() is the last lit pixel of the lowest lit row.
        uint8_t* p = GR_Core_ReadBackBuffer(0, 0, kWidth, kHeight);
        for (int y = 0; p != nullptr && y < kHeight; y++)
            for (int x = 0; x < kWidth; x++) {
                // For example, pixel (3, 2) starts at byte (2 * kWidth + 3) * 4.
                const uint8_t* c = p + (size_t(y) * kWidth + size_t(x)) * 4;
                // The fourth byte is not tested: the clear colour is opaque, so it is never zero
                // and would count every pixel.
                if (c[0] != 0 || c[1] != 0 || c[2] != 0)
                    out.emplace_back(x, y);
            }
        // The scan allocates its own buffer, so it is released here before the list is returned.
        KILN_FREE(p);
        return out;
    }
    // This reads the red channel only. That works for white and for colour 0x0000FF, which reads
    // back as red in PointsAndLinesLandOnTheirPixels.
    bool IsLit(int x, int y) { return WindowPixel(x, y).r != 0; }
};

TEST_F(PrimitivesTest, FilledRectangleCoversElevenByEleven)
{
    // Both corners are inclusive, so 10 to 20 spans 11 pixels on each axis: 11 * 11 = 121. The
    // row-by-row scan puts (10,10) first and (20,20) last.
    GR_Draw_Rectangle(false, 10, 10, 20, 20);
    const auto lit = Lit();
    ASSERT_EQ(lit.size(), 121u);
    EXPECT_EQ(lit.front(), std::make_pair(10, 10));
    EXPECT_EQ(lit.back(), std::make_pair(20, 20));
}

TEST_F(PrimitivesTest, ReversedFilledRectangleFillsWhatTheOrderedOneFills)
{
    // Columns 5 to 10 and rows 0 to 4, inclusive, give 6 * 5 = 30 pixels. The reversed x corners
    // must light exactly the same set.
    GR_Draw_Rectangle(false, 5, 0, 10, 4);
    const auto ordered = Lit();
    GR_Clear(0xFF000000u);
    GR_Draw_Rectangle(false, 10, 0, 5, 4);
    EXPECT_EQ(Lit(), ordered);
    EXPECT_EQ(ordered.size(), 6u * 5u);
}

TEST_F(PrimitivesTest, OutlinedRectangleSetsAllFourCornersAndNotTheInside)
{
    // The outline includes all four corner pixels. (15,15) lies inside the rectangle and (21,21)
    // lies just past its far corner.
    GR_Draw_Rectangle(true, 10, 10, 20, 20);
    EXPECT_TRUE(IsLit(10, 10));
    EXPECT_TRUE(IsLit(20, 10));
    EXPECT_TRUE(IsLit(20, 20));
    EXPECT_TRUE(IsLit(10, 20));
    EXPECT_FALSE(IsLit(15, 15));
    EXPECT_FALSE(IsLit(21, 21));
}

TEST_F(PrimitivesTest, CirclePrecisionAndVertexCounts)
{
    struct Case {
        int given, kept;
    };
    // Each Case pairs a requested precision with the value read back. 3 rises to 4, 30 falls to
    // 28, 100 falls to 64, and 24 stays 24.
    for (const Case c : {Case{3, 4}, Case{30, 28}, Case{100, 64}, Case{24, 24}}) {
        GR_SetCirclePrecision(c.given);
        EXPECT_EQ(GR_GetCirclePrecision(), c.kept) << c.given;
        // Each draw is preceded by a flush, so the batch count covers that single shape.
        GR_Batch_Flush();
        GR_Draw_Circle(false, 30, 30, 10);
        // A filled circle adds 3 vertices per segment: at 24 segments that is 72. An outlined
        // circle adds kept + 1 vertices: 25 at 24 segments.
        EXPECT_EQ(GR_Batch_Info().count, 3 * c.kept);
        GR_Batch_Flush();
        GR_Draw_Circle(true, 30, 30, 10);
        EXPECT_EQ(GR_Batch_Info().count, c.kept + 1);
        GR_Batch_Flush();
    }
    // SetUp does not reset the precision, so it is returned to 24 here.
    GR_SetCirclePrecision(24);
}

TEST_F(PrimitivesTest, FilledCircleCoversItsCentreAndNotBeyondItsRadius)
{
    // With radius 10 about (32,32), (24,32) lies 8 away and is inside. (32,44) lies 12 away and
    // (20,20) about 17 away, so both are outside.
    GR_Draw_Circle(false, 32, 32, 10);
    EXPECT_TRUE(IsLit(32, 32));
    EXPECT_TRUE(IsLit(24, 32));
    EXPECT_FALSE(IsLit(32, 44));
    EXPECT_FALSE(IsLit(20, 20));
}

TEST_F(PrimitivesTest, ZeroLengthWideLinesAndArrowsDrawNothing)
{
    GR_Batch_Flush();
    // Each of these calls has a start equal to its end. None may add a vertex, and none may light
    // a pixel.
    GR_Draw_LineWidth(10, 10, 10, 10, 5);
    GR_Draw_LineWidthColour(0xFF, 0xFF00, 10, 10, 10, 10, 5);
    GR_Draw_Arrow(20, 20, 20, 20, 8);
    EXPECT_EQ(GR_Batch_Info().count, 0);
    EXPECT_TRUE(Lit().empty());
    // A width-6 line along y = 30 reaches rows 28 and 32 but not row 36.
    GR_Draw_LineWidth(10, 30, 50, 30, 6);
    EXPECT_TRUE(IsLit(30, 28));
    EXPECT_TRUE(IsLit(30, 32));
    EXPECT_FALSE(IsLit(30, 36));
}

TEST_F(PrimitivesTest, RoundRectWithRadiusBeyondItsSizeHasThirtyVertices)
{
    GR_Batch_Flush();
    // The radius of 50 exceeds the 10-by-10 size, yet the shape still adds exactly 30 vertices.
    GR_Draw_RoundRect(false, 10, 10, 20, 20, 50, 50);
    EXPECT_EQ(GR_Batch_Info().count, 30);
}

TEST_F(PrimitivesTest, HealthbarColoursAndAmounts)
{
    EXPECT_EQ(GR_MergeColour(0x000000, 0x0000FF, 0.5f), 0x000080u);  // lrint(127.5) = 128
    // amount 0 with the back: only the back.
    GR_Draw_Healthbar(0x00FF00, 0x0000FF, 0x00FFFF, 0xFF0000, 0, true, 0, 0, 40, 10, 0, false);
    EXPECT_EQ(WindowPixel(35, 5), (Rgba{0, 255, 0, 255}));
    // amount 75 from the left: mid and max mixed at 0.5 up to x = 30.
    GR_Clear(0xFF000000u);
    // The colours in order are back 0, min red, mid green and max blue. At amount 75, green and
    // blue are mixed at 0.5, which reads back as {0,128,128}.
    GR_Draw_Healthbar(0, 0x0000FF, 0x00FF00, 0xFF0000, 0, false, 0, 0, 40, 10, 75, false);
    EXPECT_EQ(WindowPixel(20, 5), (Rgba{0, 128, 128, 255}));
    // With the back switched off, the unfilled quarter of the bar stays the cleared black.
    EXPECT_FALSE(IsLit(35, 5));
}

TEST_F(PrimitivesTest, VertexListsCountAndCapAndDrawIncompletePrimitives)
{
    GR_Batch_Flush();
    // Texture -1 means no texture. Two vertices of a triangle list reach the batch as nothing at
    // all. Four vertices reach it as four.
    GR_Primitive_Begin(PT_TriangleList, -1);
    GR_Primitive_Vertex(0, 0);
    GR_Primitive_Vertex(10, 0);
    GR_Primitive_End();
    EXPECT_EQ(GR_Batch_Info().count, 0);
    GR_Primitive_Begin(PT_TriangleList, -1);
    for (int i = 0; i < 4; i++)
        GR_Primitive_Vertex(float(i), 0);
    GR_Primitive_End();
    EXPECT_EQ(GR_Batch_Info().count, 4);
    GR_Batch_Flush();
    GR_Primitive_Begin(PT_PointList, -1);
    // A point list given 1002 vertices keeps only 1001.
    for (int i = 0; i < 1002; i++)
        GR_Primitive_VertexColour(1, 1, 0xFF, 0.5f);
    EXPECT_EQ(GR_Primitive_Count(), 1001);
    GR_Batch_Reset();
}

TEST_F(PrimitivesTest, AnIllegalTextureRaisesTheError)
{
    // Probe mode lets the texture check report through g_ErrorFlag. The previous mode is put back
    // afterwards.
    const bool savedProbe = g_ErrorProbeMode;
    g_ErrorProbeMode = true;
    g_ErrorFlag = false;
    // 5 is not the id of any texture that exists at this point.
    GR_Primitive_Begin(PT_TriangleList, 5);
    EXPECT_TRUE(g_ErrorFlag);
    g_ErrorFlag = false;
    GR_Primitive_Begin(PT_TriangleList, 0x5000);  // never read as an address
    EXPECT_TRUE(g_ErrorFlag);
    g_ErrorFlag = false;
    g_ErrorProbeMode = savedProbe;
}

// A vertex list over a texture id spans the whole texture; over a page entry
// its UVs map into the entry's crop area. Entries the runner does not know
// are refused like any other bad number.
TEST_F(PrimitivesTest, VertexListsDrawTexturesAndPageEntries)
{
    GR_Texture_ResetTable();
    // This is a 4-by-2 texture in which columns 0 and 1 are red and columns 2 and 3 are green in
    // both rows.
    std::vector<uint32_t> px(8);
    for (int i = 0; i < 8; i++)
        px[size_t(i)] = (i % 4) < 2 ? RGBA(255, 0, 0, 255) : RGBA(0, 255, 0, 255);
    const int id = GR_Texture_Wrap(PlatformTexture_CreateFromPixels(px.data(), 4, 2), 4, 2);
    TPageEntry entry{};
    // The entry crops the two green columns, starting at x = 2, out of that texture.
    entry.x = 2;
    entry.w = entry.cropWidth = entry.frameWidth = 2;
    entry.h = entry.cropHeight = entry.frameHeight = 2;
    entry.textureId = int16_t(id);
    // Registering the entry is what lets its address be accepted as a texture argument further
    // down.
    TPageEntry_RegisterRunnerMade(&entry);
    // Each quad is a 20-by-20 triangle strip with UVs from 0 to 1. The last vertex is white at
    // alpha 1, so it does not tint the texture.
    auto quad = [](int64_t texture, float x) {
        GR_Primitive_Begin(PT_TriangleStrip, texture);
        GR_Primitive_VertexTexture(x, 0, 0, 0);
        GR_Primitive_VertexTexture(x + 20, 0, 1, 0);
        GR_Primitive_VertexTexture(x, 20, 0, 1);
        GR_Primitive_VertexTextureColour(x + 20, 20, 1, 1, 0xFFFFFF, 1);
        GR_Primitive_End();
    };
    SetWindowView();
    quad(id, 0);
    quad(int64_t(reinterpret_cast<uintptr_t>(&entry)), 30);
    GR_Batch_Flush();
    // Over the whole texture, the left edge (x = 3) samples red and the right edge (x = 17)
    // samples green. Over the entry, both edges sample green.
    EXPECT_EQ(WindowPixel(3, 10), (Rgba{255, 0, 0, 255}));
    EXPECT_EQ(WindowPixel(17, 10), (Rgba{0, 255, 0, 255}));
    EXPECT_EQ(WindowPixel(33, 10), (Rgba{0, 255, 0, 255})) << "the entry's crop area only";
    EXPECT_EQ(WindowPixel(47, 10), (Rgba{0, 255, 0, 255}));

    // The copy has identical contents but was never registered, so the refusal shows entries are
    // looked up by address.
    TPageEntry stranger = entry;
    const bool savedProbe = g_ErrorProbeMode;
    g_ErrorProbeMode = true;
    g_ErrorFlag = false;
    GR_Primitive_Begin(PT_TriangleList, int64_t(reinterpret_cast<uintptr_t>(&stranger)));
    EXPECT_TRUE(g_ErrorFlag);
    g_ErrorFlag = false;
    g_ErrorProbeMode = savedProbe;
    // The entry is unregistered before the local variable goes away.
    TPageEntry_Unregister(&entry);
    GR_Batch_Flush();
    GR_Texture_Shutdown();
}

TEST_F(PrimitivesTest, PointsAndLinesLandOnTheirPixels)
{
    // Colour 0x0000FF reads back as red, so its low byte is the red channel.
    GR_SetColour(0x0000FF);
    GR_Draw_Point(3, 4);
    EXPECT_EQ(WindowPixel(3, 4), (Rgba{255, 0, 0, 255}));
    // The horizontal line at y = 40 covers row 40 only.
    GR_Draw_Line(0, 40, 20, 40);
    EXPECT_TRUE(IsLit(10, 40));
    EXPECT_FALSE(IsLit(10, 41));
    // (58,58) lies beyond the hypotenuse, where x + y = 100; here x + y = 116.
    GR_Draw_Triangle(false, 40, 40, 60, 40, 40, 60);
    EXPECT_TRUE(IsLit(45, 45));
    EXPECT_FALSE(IsLit(58, 58));
}

}  // namespace
