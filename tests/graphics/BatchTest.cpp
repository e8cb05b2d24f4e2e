// The vertex batch: merging, joins, flushing rules, deferred states.
#include "graphics/GraphicsTestSupport.h"

namespace {

using BatchTest = GraphicsTest;

// Writes n vertices of a 16-byte strip whose x runs from x0.
uint8_t* Strip16(int n, float x0, uint32_t colour)
{
    auto* v = static_cast<uint8_t*>(GR_Batch_Alloc(PT_TriangleStrip, nullptr, 16, n));
    for (int i = 0; v != nullptr && i < n; i++)
        PutVertex16(v + i * 16, x0 + float(i / 2) * 4, float(i % 2) * 8, 0, colour);
    return v;
}

// Grows the batch to room for 1000 vertices of the layout and empties it, so
// that the cases below see merging rather than overflow.
void Warm(int layout)
{
    GR_Batch_Flush();
    ASSERT_NE(GR_Batch_Alloc(PT_TriangleList, nullptr, layout, 1000), nullptr);
    GR_Batch_Reset();
}

float VertexX(const BatchInfo& b, int i)
{
    float x;
    std::memcpy(&x, b.memory + size_t(i) * size_t(b.stride), 4);
    return x;
}

TEST_F(BatchTest, TwoFourVertexStripsBecomeOneStripOfTen)
{
    Warm(16);
    uint8_t* first = Strip16(4, 0, RGBA(255, 0, 0, 255));
    uint8_t* second = Strip16(4, 20, RGBA(255, 0, 0, 255));
    EXPECT_EQ(second - first, 6 * 16);  // 4 + 2 joining vertices
    const BatchInfo b = GR_Batch_Info();
    EXPECT_EQ(b.count, 10);
    EXPECT_EQ(b.joinIndex, 4);
    GLCallLog log;
    GR_Batch_Flush();
    EXPECT_EQ(log.Count("glDrawArrays"), 1u);
    // The join repeats the last vertex of the first strip and the first of
    // the second (filled at the flush, after the second strip was written).
    const BatchInfo after = GR_Batch_Info();
    EXPECT_EQ(VertexX(after, 4), VertexX(after, 3));
    EXPECT_EQ(VertexX(after, 5), VertexX(after, 6));
    EXPECT_EQ(VertexX(after, 6), 20.0f);
}

TEST_F(BatchTest, AfterAFiveVertexStripTheNextStartsAtIndexEight)
{
    Warm(16);
    uint8_t* first = Strip16(5, 0, RGBA(255, 0, 0, 255));
    uint8_t* second = Strip16(4, 20, RGBA(255, 0, 0, 255));
    EXPECT_EQ(second - first, 8 * 16);
    EXPECT_EQ(GR_Batch_Info().count, 12);
    Strip16(4, 40, RGBA(255, 0, 0, 255));  // fills the previous join now
    const BatchInfo b = GR_Batch_Info();
    EXPECT_EQ(VertexX(b, 5), VertexX(b, 4));
    EXPECT_EQ(VertexX(b, 6), 20.0f);
    EXPECT_EQ(VertexX(b, 7), 20.0f);
    EXPECT_EQ(b.count, 12 + 2 + 4);
}

TEST_F(BatchTest, LineStripsAndFansNeverMerge)
{
    Warm(16);
    for (int type : {PT_LineStrip, PT_TriangleFan}) {
        GR_Batch_Flush();
        const int drawn = g_BatchesDrawn;
        ASSERT_NE(GR_Batch_Alloc(type, nullptr, 16, 3), nullptr);
        ASSERT_NE(GR_Batch_Alloc(type, nullptr, 16, 3), nullptr);
        EXPECT_EQ(g_BatchesDrawn, drawn + 1) << type;
        EXPECT_EQ(GR_Batch_Info().count, 3) << type;
        ASSERT_NE(GR_Batch_Alloc(PT_TriangleList, nullptr, 16, 3), nullptr);
        ASSERT_NE(GR_Batch_Alloc(PT_TriangleList, nullptr, 16, 3), nullptr);
        EXPECT_EQ(GR_Batch_Info().count, 6) << "triangle lists merge";
    }
}

TEST_F(BatchTest, AnAllocationPastCapacityLessThreeFlushesFirst)
{
    GR_Batch_Flush();
    ASSERT_NE(GR_Batch_Alloc(PT_TriangleList, nullptr, 24, 100), nullptr);
    const int capacity = GR_Batch_Info().capacity;
    ASSERT_EQ(capacity, 4096 / 24);  // 2400 bytes rounded up to a power of two
    const int drawn = g_BatchesDrawn;
    ASSERT_NE(GR_Batch_Alloc(PT_TriangleList, nullptr, 24, capacity - 3 - 100), nullptr);
    EXPECT_EQ(g_BatchesDrawn, drawn);
    EXPECT_EQ(GR_Batch_Info().count, capacity - 3);
    ASSERT_NE(GR_Batch_Alloc(PT_TriangleList, nullptr, 24, 1), nullptr);
    EXPECT_EQ(g_BatchesDrawn, drawn + 1);
    EXPECT_EQ(GR_Batch_Info().count, 1);
    // The batch grew so that the whole overflowing batch fits next time.
    EXPECT_GE(GR_Batch_Info().capacity - 3, capacity - 3 + 1);
}

TEST_F(BatchTest, VerticesKeepTheStatesInForceWhenWritten)
{
    GR_Device_Clear(0xFF000000u, 0, 1, 1.0f);
    // Half-transparent white: blended over black it is grey; unblended white.
    Quad16(0, 0, 16, 16, RGBA(255, 255, 255, 128));
    g_RenderStateManager.SetRenderState(RS_AlphaBlendEnable, 0);  // after writing
    Quad16(32, 0, 48, 16, RGBA(255, 255, 255, 128));
    GR_Batch_Flush();
    const Rgba blended = WindowPixel(8, 8);
    EXPECT_TRUE(Near(blended, Rgba{128, 128, 128, 191}, 2)) << blended;
    EXPECT_EQ(WindowPixel(40, 8), (Rgba{255, 255, 255, 128}));
}

TEST_F(BatchTest, QuadsOfOneTextureDrawOncePerFullBatch)
{
    uint32_t px[4];
    for (uint32_t& p : px)
        p = RGBA(255, 255, 255, 255);
    PlatformTexture* tex = PlatformTexture_CreateFromPixels(px, 2, 2);
    auto frame = [&] {
        for (int i = 0; i < 10000; i++)
            Quad24(tex, float(i % 60), float(i % 50), float(i % 60) + 4, float(i % 50) + 4, RGBA(255, 255, 255, 255));
        GR_Batch_Flush();
    };
    frame();  // the batch grows during the first frame only
    const int reallocations = g_BatchReallocations;
    GLCallLog log;
    frame();
    EXPECT_EQ(g_BatchReallocations, reallocations);
    // A draw only when the batch is full: it holds 16384 vertices and more
    // (the largest batch that grows), so 60,000 vertices take few draws.
    const int capacity = GR_Batch_Info().capacity;
    ASSERT_GE(capacity, 16384);
    const int quadsPerDraw = (capacity - 3) / 6;
    EXPECT_EQ(log.Count("glDrawArrays"), size_t((10000 + quadsPerDraw - 1) / quadsPerDraw));
    EXPECT_EQ(log.Count("glBindTexture"), 0u);
    PlatformTexture_Free(tex);
}

TEST_F(BatchTest, FreeingTheBatchTextureDrawsItsVerticesWhite)
{
    GR_Device_Clear(0xFF000000u, 0, 1, 1.0f);
    const uint32_t red[4] = {RGBA(255, 0, 0, 255), RGBA(255, 0, 0, 255), RGBA(255, 0, 0, 255), RGBA(255, 0, 0, 255)};
    PlatformTexture* tex = PlatformTexture_CreateFromPixels(red, 2, 2);
    Quad24(tex, 0, 0, 16, 16, RGBA(255, 255, 255, 255));
    PlatformTexture_Free(tex);
    GR_Batch_Flush();
    EXPECT_EQ(WindowPixel(8, 8), (Rgba{255, 255, 255, 255}));
}

TEST_F(BatchTest, AnUnregisteredVertexFormatGetsNoRoom)
{
    GR_Batch_Flush();
    CaptureStdout capture;
    EXPECT_EQ(GR_Batch_Alloc(PT_TriangleList, nullptr, 0x1000007, 3), nullptr);
    EXPECT_EQ(capture.Finish(), "Invalid vertex format: 0x1000007\n");
    EXPECT_EQ(GR_Batch_Info().count, 0);
}

TEST_F(BatchTest, AFormatDeletedAfterItsVerticesWereBatchedDrawsNothing)
{
    const int32_t types[] = {3, 5}, usages[] = {1, 2};
    const int32_t id = VertexFormat_CreateFrom(types, usages, 2);
    auto* v = static_cast<uint8_t*>(GR_Batch_Alloc(PT_TriangleList, nullptr, id, 3));
    ASSERT_NE(v, nullptr);
    PutVertex16(v, 0, 0, 0, RGBA(255, 255, 255, 255));
    PutVertex16(v + 16, 16, 0, 0, RGBA(255, 255, 255, 255));
    PutVertex16(v + 32, 0, 16, 0, RGBA(255, 255, 255, 255));
    VertexFormat_Delete(VertexFormat_Get(id));
    GLCallLog log;
    GR_Batch_Flush();
    EXPECT_EQ(log.Count("glDrawArrays"), 0u);
}

TEST_F(BatchTest, AVertexFormatWithPositionAndColourDraws)
{
    GR_Device_Clear(0xFF000000u, 0, 1, 1.0f);
    // Colour first, then position: the elements feed their attributes by
    // usage, not by place.
    const int32_t types[] = {5, 3}, usages[] = {2, 1};
    const int32_t id = VertexFormat_CreateFrom(types, usages, 2);
    auto* v = static_cast<uint8_t*>(GR_Batch_Alloc(PT_TriangleStrip, nullptr, id, 4));
    ASSERT_NE(v, nullptr);
    const float corners[4][2] = {{0, 0}, {16, 0}, {0, 16}, {16, 16}};
    for (int i = 0; i < 4; i++) {
        const uint32_t c = RGBA(0, 0, 255, 255);
        const float xyz[3] = {corners[i][0], corners[i][1], 0};
        std::memcpy(v + i * 16, &c, 4);
        std::memcpy(v + i * 16 + 4, xyz, 12);
    }
    GR_Batch_Flush();
    EXPECT_EQ(WindowPixel(8, 8), (Rgba{0, 0, 255, 255}));
}

}  // namespace
