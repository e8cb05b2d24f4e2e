// Script vertex buffers on a real GL context: the validating builder's edge
// cases and messages, submit's list chunking (the batch's draws recorded),
// frozen buffers against unfrozen ones pixel for pixel (also after the
// graphics reset), the release builder's guard, copies from byte buffers and
// the buffer-object sets of recorded graphics.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "containers/Buffer_Main.h"
#include "containers/Buffer_Table.h"
#include "graphics/BuiltinCallSupport.h"
#include "graphics/GraphicsTestSupport.h"
#include "graphics/Graphics_Core.h"
#include "graphics/Graphics_VertexBuffer.h"
#include "graphics/Graphics_VertexBufferM.h"
#include "script/ScriptTestSupport.h"
#include "vm/Code_Function.h"

namespace {

// The recording DrawArrays below is a lambda with no captures, so the counts it keeps live here at
// file scope; DrawRecorder clears them when it is made.
std::vector<int> s_drawCounts;

class VertexBufferTest : public GraphicsTest {
protected:
    // Base graphics first, then error capture; the builtins are freed and only the vertex format
    // and vertex buffer ones registered. The window is cleared to opaque black, and format_ is 12
    // bytes a vertex, two floats then a 4-byte colour, as the offsets read in the tests show.
    void SetUp() override
    {
        GraphicsTest::SetUp();
        errors_.SetUp();
        FreeBuiltins();
        VertexFormat_RegisterBuiltins();
        VertexBuffer_RegisterBuiltins();
        GR_Device_Clear(0xFF000000u, 0, 1, 1.0f);
        // position 2D, colour
        const int32_t types[] = {2, 5}, usages[] = {1, 2};
        format_ = VertexFormat_CreateFrom(types, usages, 2);
    }
    void TearDown() override
    {
        // Validating writers are put back so a test that switched to the release ones does not
        // pass them on; the rest undoes SetUp in reverse order.
        RegisterVertexBuiltinsFast(true);
        VertexBuffer_FreeAll();
        FreeBuiltins();
        errors_.TearDown();
        GraphicsTest::TearDown();
    }
    static RValue N(double d) { return script_test::Number(d); }
    // Call keeps only the numeric value of the result; Raised gives the message the builtin
    // raised, or "<no error>" when it raised none.
    static double Call(const char* name, std::vector<RValue> args) { return CallBuiltin(name, std::move(args)).val; }
    static std::string Raised(const char* name, std::vector<RValue> args)
    {
        return ScriptErrors::RaisedBy(name, std::move(args));
    }
    // A buffer of the quad (x0, y0)-(x1, y1) as a triangle list in format_.
    int Quad(float x0, float y0, float x1, float y1, uint32_t colour)
    {
        // Two triangles, six vertices, each written position then colour in format_ order with
        // alpha 1, and ended, so the buffer is ready to submit or freeze.
        const int b = int(Call("vertex_create_buffer", {}));
        Call("vertex_begin", {N(b), N(format_)});
        const float corners[6][2] = {{x0, y0}, {x1, y0}, {x0, y1}, {x1, y0}, {x1, y1}, {x0, y1}};
        for (const auto& c : corners) {
            Call("vertex_position", {N(b), N(c[0]), N(c[1])});
            Call("vertex_colour", {N(b), N(colour), N(1)});
        }
        Call("vertex_end", {N(b)});
        return b;
    }
    // Records the count of every glDrawArrays while it lives.
    struct DrawRecorder {
        // saved is initialised before the constructor body replaces DrawArrays, and the destructor
        // puts it back, so recording lasts only for the recorder's scope.
        decltype(g_GL.DrawArrays) saved = g_GL.DrawArrays;
        DrawRecorder()
        {
            s_drawCounts.clear();
            g_GL.DrawArrays = [](GLenum, GLint, GLsizei count) { s_drawCounts.push_back(count); };
        }
        ~DrawRecorder() { g_GL.DrawArrays = saved; }
    };

    ScriptErrors errors_;
    int32_t format_ = -1;
};

TEST_F(VertexBufferTest, BuilderEdgeCases)
{
    // Colour before position in a position-then-colour format: one warning,
    // the right vertex.
    const int b = int(Call("vertex_create_buffer_ext", {N(10)}));
    EXPECT_EQ(Call("vertex_get_buffer_size", {N(b)}), 256.0);
    EXPECT_EQ(Call("vertex_get_number", {N(b)}), 0.0);
    Call("vertex_begin", {N(b), N(format_)});
    CaptureStdout log;
    // Colour before position: the warning is printed once and the colour still lands at its format
    // offset 8. Alpha 0.5 gives 127.5, truncated to 0x7F in the top byte.
    Call("vertex_colour", {N(b), N(0x332211), N(0.5)});
    Call("vertex_position", {N(b), N(3), N(4)});
    const std::string warnings = log.Finish();
    EXPECT_EQ(warnings, "warning - vertex_colour - vertex buffer is being filled out of order, should be filled in "
                        "same order as format declaration\n");
    const VertexBuffer* vb = VertexBuffer_Get(b);
    float xy[2];
    uint32_t colour = 0;
    std::memcpy(xy, vb->data, 8);
    std::memcpy(&colour, vb->data + 8, 4);
    EXPECT_EQ(xy[0], 3.0f);
    EXPECT_EQ(xy[1], 4.0f);
    EXPECT_EQ(colour, 0x7F332211u) << "alpha 0.5 x 255 truncated";
    EXPECT_EQ(vb->vertexCount, 1u);

    // The same element twice within a vertex.
    Call("vertex_position", {N(b), N(1), N(1)});
    EXPECT_EQ(Raised("vertex_position", {N(b), N(1), N(1)}),
              "VERTEX BUILDER: element already written, must write the whole vertex first\n\n");
    EXPECT_EQ(Raised("vertex_end", {N(b)}), "Must finish writing vertex before end.");
    EXPECT_EQ(Raised("vertex_normal", {N(b), N(0), N(0), N(1)}),
              "VERTEX BUILDER: Vertex format does not contain selected type.\n\n");

    // Two texture coordinates take the first unwritten one in turn.
    const int32_t types[] = {2, 2}, usages[] = {4, 4};
    const int32_t twoUV = VertexFormat_CreateFrom(types, usages, 2);
    const int c = int(Call("vertex_create_buffer", {}));
    Call("vertex_begin", {N(c), N(twoUV)});
    // Both elements are texture coordinates; each call fills the first one not yet written in the
    // vertex.
    Call("vertex_texcoord", {N(c), N(1), N(2)});
    Call("vertex_texcoord", {N(c), N(3), N(4)});
    float uv[4];
    std::memcpy(uv, VertexBuffer_Get(c)->data, 16);
    EXPECT_EQ(std::vector<float>(uv, uv + 4), (std::vector<float>{1, 2, 3, 4}));

    // The argb word has red and blue exchanged; ubyte4 takes low bytes.
    const int32_t t2[] = {5, 6}, u2[] = {2, 9};
    const int32_t bytes = VertexFormat_CreateFrom(t2, u2, 2);
    Call("vertex_begin", {N(c), N(bytes)});
    // 0x80112233 is stored as 0x80332211, the bytes at bits 16 and 0 swapped. ubyte4 keeps each
    // argument's low byte, the first argument lowest: 257 gives 0x01 and -1 gives 0xFF.
    // vertex_begin on c writes from offset 0 again, which the reads from data assume.
    Call("vertex_argb", {N(c), N(double(0x80112233u))});
    Call("vertex_ubyte4", {N(c), N(257), N(-1), N(3), N(4)});
    uint32_t words[2];
    std::memcpy(words, VertexBuffer_Get(c)->data, 8);
    EXPECT_EQ(words[0], 0x80332211u);
    EXPECT_EQ(words[1], 0x0403FF01u);
    // A texture coordinate first in a position, colour, texture format: one
    // warning for each element before it.
    const int32_t t3[] = {2, 5, 2}, u3[] = {1, 2, 4};
    Call("vertex_begin", {N(c), N(VertexFormat_CreateFrom(t3, u3, 3))});
    CaptureStdout two;
    // Writing the third element first warns once for each of the two elements it skips.
    Call("vertex_texcoord", {N(c), N(0), N(0)});
    const std::string line = "warning - vertex_texcoord - vertex buffer is being filled out of order, should be "
                             "filled in same order as format declaration\n";
    EXPECT_EQ(two.Finish(), line + line);
    // The format deleted during a pass: the next write is refused (deleting
    // another one changes nothing).
    const int32_t gone = VertexFormat_CreateFrom(t3, u3, 3);
    Call("vertex_begin", {N(c), N(gone)});
    Call("vertex_position", {N(c), N(1), N(2)});
    // Deleting an unrelated, newly made format leaves this pass working; deleting the pass's own
    // format makes the next write fail.
    Call("vertex_format_delete", {N(VertexFormat_CreateFrom(t3, u3, 3))});
    EXPECT_EQ(Raised("vertex_colour", {N(c), N(0), N(1)}), "<no error>");
    Call("vertex_format_delete", {N(gone)});
    EXPECT_EQ(Raised("vertex_texcoord", {N(c), N(0), N(0)}), "VERTEX BUILDER: vertex format invalid\n\n");
    // Growth keeps the bytes and never shrinks.
    Call("vertex_begin", {N(b), N(format_)});
    for (int i = 0; i < 30; i++) {
        Call("vertex_position", {N(b), N(i), N(i)});
        Call("vertex_colour", {N(b), N(0xFFFFFF), N(1)});
    }
    EXPECT_EQ(Call("vertex_get_number", {N(b)}), 30.0);
    EXPECT_GT(Call("vertex_get_buffer_size", {N(b)}), 256.0);
    std::memcpy(xy, VertexBuffer_Get(b)->data + 12 * 29, 8);
    EXPECT_EQ(xy[0], 29.0f);
}

TEST_F(VertexBufferTest, EveryMessage)
{
    // b is made but never begun; frozen is a finished quad, for which vertex_freeze returns 0.
    const int b = int(Call("vertex_create_buffer", {}));
    const int frozen = Quad(0, 0, 4, 4, 0xFFFFFF);
    ASSERT_EQ(Call("vertex_freeze", {N(frozen)}), 0.0);
    // A frozen buffer is refused by vertex_begin, by the writers and by a second freeze with the
    // same texts as a missing one. Submitting b, never begun, reports that it was not ended;
    // primitive types 6 and 0 are refused.
    const struct {
        const char* name;
        std::vector<RValue> args;
        const char* message;
    } rows[] = {
        {"vertex_create_buffer", {N(1)}, "vertex_create_buffer: Illegal argument count"},
        {"vertex_delete_buffer", {N(99)}, "vertex_delete_buffer: Invalid vertex buffer specified"},
        {"vertex_delete_buffer", {N(1), N(2)}, "vertex_delete_buffer: Illegal argument count"},
        {"vertex_begin", {N(99), N(format_)}, "Illegal vertex buffer specified"},
        {"vertex_begin", {N(frozen), N(format_)}, "Illegal vertex buffer specified"},
        {"vertex_begin", {N(b), N(12345)}, "Illegal vertex format specified"},
        {"vertex_end", {N(99)}, "Illegal vertex buffer specified."},
        {"vertex_position", {N(b), N(1)}, "VERTEX BUILDER: Illegal argument count"},
        {"vertex_position", {N(99), N(1), N(2)}, "VERTEX BUILDER: Illegal vertex buffer specified."},
        {"vertex_position", {N(frozen), N(1), N(2)}, "VERTEX BUILDER: Illegal vertex buffer specified."},
        {"vertex_position", {N(b), N(1), N(2)}, "VERTEX BUILDER: Must use vertex_begin() before writing to buffer"},
        {"vertex_submit", {N(b), N(4)}, "vertex_submit: Illegal argument count"},
        {"vertex_submit", {N(99), N(4), N(-1)}, "vertex_submit: Illegal vertex buffer specified."},
        {"vertex_submit", {N(b), N(4), N(-1)}, "vertex_submit: Must finish with vertex_end() before submitting."},
        {"vertex_submit", {N(frozen), N(6), N(-1)}, "vertex_submit: Primitive type error."},
        {"vertex_submit", {N(frozen), N(0), N(-1)}, "vertex_submit: Primitive type error."},
        {"vertex_freeze", {}, "vertex_freeze: Illegal argument count"},
        {"vertex_freeze", {N(frozen)}, "vertex_freeze: Illegal vertex buffer specified."},
        {"vertex_get_number", {N(99)}, "vertex_get_number: specified vertex buffer doesn't exists"},
        {"vertex_get_number", {}, "vertex_get_number: Illegal argument count"},
        {"vertex_get_buffer_size", {N(99)}, "Vertex Buffer index is out of range"},
        {"vertex_create_buffer_from_buffer", {N(0)}, "vertex_create_buffer_from_buffer: Illegal argument count"},
        {"vertex_create_buffer_from_buffer", {N(999), N(format_)},
         "vertex_create_buffer_from_buffer: specified buffer doesn't exists"},
        {"vertex_create_buffer_from_buffer_ext", {N(0)},
         "vertex_create_buffer_from_buffer_ext: Illegal argument count"},
        {"vertex_create_buffer_from_buffer_ext", {N(999), N(format_), N(0), N(1)},
         "vertex_create_buffer_from_buffer_ext: specified buffer doesn't exists"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(Raised(row.name, row.args), row.message) << row.name;
    // Freezing is refused while a pass is open.
    Call("vertex_begin", {N(b), N(format_)});
    EXPECT_EQ(Raised("vertex_freeze", {N(b)}), "vertex_freeze: must end the vertex builder first");
}

TEST_F(VertexBufferTest, SubmitChunksListsAndRefusesLongStrips)
{
    // 12 + 4 + 8 = 24 bytes a vertex.
    const int32_t types[] = {3, 5, 2}, usages[] = {1, 2, 4};  // 24 bytes
    const int32_t f = VertexFormat_CreateFrom(types, usages, 3);
    const int b = int(Call("vertex_create_buffer", {}));
    Call("vertex_begin", {N(b), N(f)});
    // Overlapping triangles of changing colours, in both chunks: the pixels
    // show the order of the draws as well as their vertices.
    for (int i = 0; i < 20000; i++) {
        // x runs 0 to 63 and y, (i % 7) * 3, runs 0 to 18, so every vertex falls in the 64 x 20
        // area the pixels lambda reads; the colour changes from vertex to vertex.
        Call("vertex_position_3d", {N(b), N(i % 64), N(i % 7 * 3), N(0)});
        Call("vertex_colour", {N(b), N(uint32_t(i) * 2654435761u & 0xFFFFFF), N(1)});
        Call("vertex_texcoord", {N(b), N(0), N(0)});
    }
    Call("vertex_end", {N(b)});
    // The batch is emptied first so its count below holds only this submit.
    GR_Batch_Flush();
    {
        // The list goes whole to the stream object, drawn in the chunks.
        DrawRecorder draws;
        Call("vertex_submit", {N(b), N(4), N(-1)});
        EXPECT_EQ(VertexBuffer_LastSubmit().chunks, 2);
        // The chunks hold 16383 and 3617 vertices; 16383 is 3 x 5461, so the first chunk ends on a
        // whole triangle.
        EXPECT_EQ(VertexBuffer_LastSubmit().firstChunk, 16383);
        EXPECT_TRUE(GR_Batch_Info().streamed);
        EXPECT_EQ(GR_Batch_Info().count, 20000);
        // Nothing is drawn at submit; the recorder sees both chunks only at the flush.
        EXPECT_TRUE(s_drawCounts.empty()) << "drawn at the flush";
        GR_Batch_Flush();
        EXPECT_EQ(s_drawCounts, (std::vector<int>{16383, 3617}));
    }
    auto pixels = [&] {
        std::vector<Rgba> out;
        for (int y = 0; y < 20; y++)
            for (int x = 0; x < 64; x++)
                out.push_back(WindowPixel(x, y));
        return out;
    };
    Call("vertex_submit", {N(b), N(4), N(-1)});
    GR_Batch_Flush();
    const std::vector<Rgba> streamed = pixels();
    EXPECT_NE(streamed[size_t(3 * 64 + 30)], (Rgba{0, 0, 0, 255})) << "something drawn";
    // Without buffer objects the chunks go through the batch block; the
    // pixels are the same.
    GR_Device_Clear(0xFF000000u, 0, 1, 1.0f);
    // The capability is off for one submit and turned back on right after its flush, so later
    // steps stream again.
    g_DeviceCaps.vertexBufferObjects = false;
    Call("vertex_submit", {N(b), N(4), N(-1)});
    EXPECT_FALSE(GR_Batch_Info().streamed);
    EXPECT_EQ(VertexBuffer_LastSubmit().chunks, 2);
    GR_Batch_Flush();
    g_DeviceCaps.vertexBufferObjects = true;
    EXPECT_EQ(pixels(), streamed);
    {
        DrawRecorder draws;
        CaptureStdout log;
        // Primitive 5 over 20000 vertices is refused with the printed line: no chunks and no draw,
        // even at the flush.
        Call("vertex_submit", {N(b), N(5), N(-1)});
        GR_Batch_Flush();
        EXPECT_EQ(log.Finish(), "vertex_submit()::size exceeds maximum allowable size\n");
        EXPECT_TRUE(s_drawCounts.empty());
        EXPECT_EQ(VertexBuffer_LastSubmit().chunks, 0);
    }
}

TEST_F(VertexBufferTest, FrozenAndUnfrozenDrawTheSamePixelsAlsoAfterAGraphicsReset)
{
    // Two buffers of the same green quad; only the second is frozen, and freezing keeps its count
    // of 6.
    const int plain = Quad(4, 4, 20, 20, 0x00FF00);
    const int frozen = Quad(4, 4, 20, 20, 0x00FF00);
    ASSERT_EQ(Call("vertex_freeze", {N(frozen)}), 0.0);
    EXPECT_EQ(Call("vertex_get_number", {N(frozen)}), 6.0);
    auto pixels = [&] {
        std::vector<Rgba> out;
        // Rows and columns 3, 4, 12, 19 and 20 straddle the quad's edges at 4 and 20, so the
        // comparison covers which edge pixels each path fills.
        for (int y : {3, 4, 12, 19, 20})
            for (int x : {3, 4, 12, 19, 20})
                out.push_back(WindowPixel(x, y));
        return out;
    };
    Call("vertex_submit", {N(plain), N(4), N(-1)});
    GR_Batch_Flush();
    const std::vector<Rgba> expected = pixels();
    EXPECT_EQ(WindowPixel(12, 12), (Rgba{0, 255, 0, 255}));
    GR_Device_Clear(0xFF000000u, 0, 1, 1.0f);
    Call("vertex_submit", {N(frozen), N(4), N(-1)});
    EXPECT_EQ(pixels(), expected);
    // The graphics reset releases every object; the kept bytes make it again.
    ASSERT_TRUE(GR_Core_Reset());
    SetWindowView();
    EXPECT_FALSE(GR_VertexBuffer_IsReady(&VertexBuffer_Get(frozen)->vbo));
    GR_Device_Clear(0xFF000000u, 0, 1, 1.0f);
    Call("vertex_submit", {N(frozen), N(4), N(-1)});
    EXPECT_EQ(pixels(), expected);

    // A frozen count of 0 draws nothing and does not flush the batch.
    const int empty = int(Call("vertex_create_buffer", {}));
    Call("vertex_begin", {N(empty), N(format_)});
    Call("vertex_end", {N(empty)});
    ASSERT_EQ(Call("vertex_freeze", {N(empty)}), 0.0);
    Quad16(0, 0, 2, 2, RGBA(255, 255, 255, 255));
    // The 6 vertices from Quad16 must still be pending after this submit.
    Call("vertex_submit", {N(empty), N(4), N(-1)});
    EXPECT_EQ(GR_Batch_Info().count, 6);

    // A frozen buffer whose format was deleted is refused, and draws nothing.
    const int32_t types[] = {2, 5}, usages[] = {1, 2};
    const int32_t gone = VertexFormat_CreateFrom(types, usages, 2);
    const int b = int(Call("vertex_create_buffer", {}));
    Call("vertex_begin", {N(b), N(gone)});
    Call("vertex_position", {N(b), N(0), N(0)});
    Call("vertex_colour", {N(b), N(0), N(1)});
    Call("vertex_end", {N(b)});
    // Freezing succeeds while the format exists; it is deleted afterwards, so only submit can find
    // it missing.
    ASSERT_EQ(Call("vertex_freeze", {N(b)}), 0.0);
    Call("vertex_format_delete", {N(gone)});
    EXPECT_EQ(Raised("vertex_submit", {N(b), N(4), N(-1)}), "vertex_submit: vertex format invalid");
}

TEST_F(VertexBufferTest, ReleaseWritersDrawAsTheValidatingOnesAndKeepTheirGuard)
{
    const int checked = Quad(4, 4, 20, 20, 0x0000FF);
    Call("vertex_submit", {N(checked), N(4), N(-1)});
    GR_Batch_Flush();
    const Rgba expected = WindowPixel(12, 12);
    // The colour 0x0000FF reads back as red 255: the low byte of the colour word is red.
    EXPECT_EQ(expected, (Rgba{255, 0, 0, 255}));
    GR_Device_Clear(0xFF000000u, 0, 1, 1.0f);

    RegisterVertexBuiltinsFast(false);
    const int fast = Quad(4, 4, 20, 20, 0x0000FF);
    // The release writers store the same 72 bytes, six vertices of 12.
    EXPECT_EQ(std::memcmp(VertexBuffer_Get(fast)->data, VertexBuffer_Get(checked)->data, 6 * 12), 0);
    EXPECT_EQ(VertexBuffer_Get(fast)->vertexCount, 6u);
    Call("vertex_submit", {N(fast), N(4), N(-1)});
    GR_Batch_Flush();
    EXPECT_EQ(WindowPixel(12, 12), expected);

    // A bad handle, a write outside a pass and a frozen buffer change nothing.
    const std::vector<uint8_t> before(VertexBuffer_Get(fast)->data, VertexBuffer_Get(fast)->data + 72);
    EXPECT_EQ(Raised("vertex_position", {N(99), N(1), N(1)}), "<no error>");
    Call("vertex_position", {N(-5), N(1), N(1)});
    Call("vertex_position", {N(fast), N(1), N(1)});
    Call("vertex_submit", {N(99), N(4), N(-1)});
    EXPECT_EQ(Call("vertex_freeze", {N(99)}), -1.0);
    EXPECT_EQ(std::vector<uint8_t>(VertexBuffer_Get(fast)->data, VertexBuffer_Get(fast)->data + 72), before);
    EXPECT_EQ(VertexBuffer_Get(fast)->vertexCount, 6u);
    // Writes past the block grow it, however the elements are mixed.
    const int small = int(Call("vertex_create_buffer_ext", {N(1)}));
    Call("vertex_begin", {N(small), N(format_)});
    for (int i = 0; i < 100; i++)
        Call("vertex_float4", {N(small), N(1), N(2), N(3), N(4)});
    EXPECT_GE(VertexBuffer_Get(small)->capacity, 1600u);
    // 1600 bytes make 133 whole 12-byte vertices with 4 bytes left over.
    Call("vertex_end", {N(small)});
    Call("vertex_submit", {N(small), N(4), N(-1)});  // whole vertices inside the block only
    GR_Batch_Flush();

    // A freed buffer whose slot is taken again: both forms reach the new
    // buffer (outside a pass, so the write is refused), never the freed one.
    for (const bool validating : {false, true}) {
        // Release writers first, then validating ones. old is deleted mid-pass and its slot goes
        // to a 1-byte buffer never begun; a write through the same number must leave that buffer's
        // writeOffset at 0.
        RegisterVertexBuiltinsFast(validating);
        const int old = int(Call("vertex_create_buffer", {}));
        Call("vertex_begin", {N(old), N(format_)});
        Call("vertex_position", {N(old), N(1), N(2)});
        Call("vertex_delete_buffer", {N(old)});
        const int reused = int(Call("vertex_create_buffer_ext", {N(1)}));
        ASSERT_EQ(reused, old);
        EXPECT_EQ(Raised("vertex_position", {N(reused), N(1), N(2)}),
                  validating ? "VERTEX BUILDER: Must use vertex_begin() before writing to buffer" : "<no error>");
        EXPECT_EQ(VertexBuffer_Get(reused)->writeOffset, 0u);
        Call("vertex_delete_buffer", {N(reused)});
    }
}

// The writers keep the buffer named last and know it again by the bits of
// the handle: a NaN (what "none" holds) reaches no buffer, -0 names buffer
// 0 as 0 does, and two passes written in turn each get their own vertices.
TEST_F(VertexBufferTest, WritersFindTheirBufferHoweverTheHandleIsWritten)
{
    // The buffer written last is deleted just before, so the NaN writes follow a buffer that no
    // longer exists.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const bool validating : {true, false}) {
        SCOPED_TRACE(validating ? "validating" : "release");
        RegisterVertexBuiltinsFast(validating);
        const int gone = int(Call("vertex_create_buffer", {}));
        Call("vertex_begin", {N(gone), N(format_)});
        Call("vertex_position", {N(gone), N(1), N(2)});
        Call("vertex_delete_buffer", {N(gone)});
        EXPECT_EQ(Raised("vertex_position", {N(nan), N(1), N(2)}),
                  validating ? "VERTEX BUILDER: Illegal vertex buffer specified." : "<no error>");
        EXPECT_EQ(Raised("vertex_colour", {N(nan), N(0), N(1)}),
                  validating ? "VERTEX BUILDER: Illegal vertex buffer specified." : "<no error>");

        const int a = int(Call("vertex_create_buffer", {}));
        const int b = int(Call("vertex_create_buffer", {}));
        // a must be buffer 0 for -0.0 to be tested as naming it.
        ASSERT_EQ(a, 0);
        Call("vertex_begin", {N(a), N(format_)});
        Call("vertex_begin", {N(b), N(format_)});
        std::vector<uint8_t> wantA, wantB;
        auto vertex = [](std::vector<uint8_t>& out, float x, float y, uint32_t colour) {
            const size_t at = out.size();
            out.resize(at + 12);
            std::memcpy(out.data() + at, &x, 4);
            std::memcpy(out.data() + at + 4, &y, 4);
            std::memcpy(out.data() + at + 8, &colour, 4);
        };
        // The writes to a and b interleave, with a's handle 0.0 or -0.0 in turn; a's colour at
        // alpha 0.5 gives 0x7F0000FF and b's at alpha 1 gives 0xFF00FF00.
        for (int i = 0; i < 3; i++) {
            const double handleA = i == 1 ? -0.0 : 0.0;
            Call("vertex_position", {N(handleA), N(i), N(i + 0.5)});
            Call("vertex_position", {N(b), N(10 + i), N(20 + i)});
            Call("vertex_colour", {N(b), N(0x00FF00), N(1)});
            Call("vertex_colour", {N(i == 2 ? -0.0 : 0.0), N(0x0000FF), N(0.5)});
            vertex(wantA, float(i), float(i + 0.5), 0x7F0000FFu);
            vertex(wantB, float(10 + i), float(20 + i), 0xFF00FF00u);
        }
        Call("vertex_end", {N(a)});
        Call("vertex_end", {N(b)});
        for (const auto& [handle, want] : {std::pair{a, &wantA}, std::pair{b, &wantB}}) {
            const VertexBuffer* vb = VertexBuffer_Get(handle);
            EXPECT_EQ(vb->vertexCount, 3u) << handle;
            EXPECT_EQ(std::vector<uint8_t>(vb->data, vb->data + 36), *want) << handle;
        }
        Call("vertex_delete_buffer", {N(a)});
        Call("vertex_delete_buffer", {N(b)});
    }
}

TEST_F(VertexBufferTest, CopiesFromByteBuffers)
{
    // A 40-byte wrap buffer holding the bytes 0 to 39.
    const int32_t source = CreateBuffer(40, BUFFER_WRAP, 1);
    ASSERT_GE(source, 0);
    IBuffer* bytes = GetBuffer(source);
    for (int i = 0; i < 40; i++)
        bytes->m_pData[i] = uint8_t(i);
    // 40 bytes hold 3 whole 12-byte vertices, 36 bytes; the buffer size is still 256, as for a
    // small request.
    const int whole = int(Call("vertex_create_buffer_from_buffer", {N(source), N(format_)}));
    EXPECT_EQ(Call("vertex_get_buffer_size", {N(whole)}), 256.0);
    EXPECT_EQ(Call("vertex_get_number", {N(whole)}), 3.0) << "40 / 12";
    // The _ext form wraps around a wrap buffer.
    const int part = int(Call("vertex_create_buffer_from_buffer_ext", {N(source), N(format_), N(36), N(1)}));
    EXPECT_EQ(Call("vertex_get_buffer_size", {N(part)}), 12.0);
    const uint8_t* d = VertexBuffer_Get(part)->data;
    EXPECT_EQ(std::vector<uint8_t>(d, d + 12), (std::vector<uint8_t>{36, 37, 38, 39, 0, 1, 2, 3, 4, 5, 6, 7}));
    // Counts of -1 and 1e12 vertices are both refused.
    for (double count : {-1.0, 1e12})
        EXPECT_EQ(Raised("vertex_create_buffer_from_buffer_ext", {N(source), N(format_), N(0), N(count)}),
                  "vertex_create_buffer_from_buffer_ext: could not create vertex buffer")
            << count;
    EXPECT_EQ(Raised("vertex_create_buffer_from_buffer", {N(source), N(4242)}),
              "vertex_create_buffer_from_buffer: specified vertex format doesn't exist");
    FreeBuffer(source);
}

TEST_F(VertexBufferTest, ABufferSetHoldsAtMost999999VerticesAnObject)
{
    // 2000000 x 36 bytes of zeros; the set splits the vertices into objects of at most 999999,
    // giving 999999 + 999999 + 2. 999999 is 3 x 333333, so each full object ends on a whole
    // triangle.
    std::vector<uint8_t> vertices(size_t(2000000) * 36, 0);
    GR_BufferSet* set = GR_BufferSet_Create(vertices.data(), 2000000);
    ASSERT_NE(set, nullptr);
    ASSERT_EQ(set->objects.size(), 3u);
    EXPECT_EQ(set->objects[0].count, 999999);
    EXPECT_EQ(set->objects[1].count, 999999);
    EXPECT_EQ(set->objects[2].count, 2);
    GR_BufferSet_Free(set);
}

} // namespace
