// Vertex formats: the built-ins' layouts, ordinals and messages, and the byte
// swap checked against Python's struct module.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <GL/gl.h>

#include "graphics/BuiltinCallSupport.h"
#include "graphics/Graphics_VertexFormat.h"
#include "script/ScriptTestSupport.h"
#include "support/Subprocess.h"
#include "vm/Code_Function.h"

using namespace script_test;

namespace {

class VertexFormatTest : public ScriptTest {
protected:
    void SetUp() override
    {
        ScriptTest::SetUp();
        FreeBuiltins();
        VertexFormat_RegisterBuiltins();
    }
    void TearDown() override
    {
        // Leave no format open for the next test.
        ErrorOf([] { Call("vertex_format_end", {}); });
        VertexFormat_DeleteAll();
        FreeBuiltins();
        ScriptTest::TearDown();
    }
    // Returns only the numeric `val` of the built-in's result. Format ids come back this way as a
    // double and are cast to `int32_t` by callers.
    static double Call(const char* name, std::vector<RValue> args) { return CallBuiltin(name, std::move(args)).val; }
    // Yields the error text `ErrorOf` captures for the call. A call that raises nothing gives "<no
    // error>", which the 32-element loop below relies on.
    static std::string Raised(const char* name, std::vector<RValue> args = {})
    {
        return ErrorOf([&] { Call(name, std::move(args)); });
    }
    // A format from add_ built-ins; its record.
    static const VertexFormat* Make(const std::vector<const char*>& adds)
    {
        // The whole begin, add, end sequence runs here, so no format is left open if this returns.
        // Every add is called with no arguments, so it suits only the fixed built-ins and not
        // `add_custom`.
        Call("vertex_format_begin", {});
        for (const char* a : adds)
            Call(a, {});
        // `end` returns the new id, and `VertexFormat_Get` turns it into the record, or nullptr if
        // the id is unknown.
        return VertexFormat_Get(int32_t(Call("vertex_format_end", {})));
    }
};

TEST_F(VertexFormatTest, IdsOffsetsSizesAndOrdinals)
{
    const VertexFormat* f =
        Make({"vertex_format_add_position_3d", "vertex_format_add_colour", "vertex_format_add_texcoord"});
    ASSERT_NE(f, nullptr);
    // Every format id is expected to carry bit 0x1000000, whatever count the id is built from.
    EXPECT_NE(f->id & 0x1000000, 0);
    EXPECT_EQ(f->elementCount, 3);
    // Offsets pack with no padding: the 3D position is 3 four-byte floats at 0, the colour 4 bytes
    // at 12, and the texcoord 2 floats at 16. That gives a byte size of 16 + 8 = 24.
    EXPECT_EQ(f->elements[0].offset, 0);
    EXPECT_EQ(f->elements[1].offset, 12);
    EXPECT_EQ(f->elements[2].offset, 16);
    EXPECT_EQ(f->byteSize, 24);
    // One bit per element, so 3 elements give 0b111.
    EXPECT_EQ(f->elementMask, 7u);
    // Usage bits: position is 1, colour 2 and texture coordinate 4, as the custom cases below
    // confirm for 2 and 4.
    EXPECT_EQ(f->usageMask, (1u << 1) | (1u << 2) | (1u << 4));
    EXPECT_EQ(f->gl[1].glType, GLenum(GL_UNSIGNED_BYTE));
    EXPECT_EQ(f->gl[1].normalised, 1);

    // Two texture coordinates, then a custom usage 5, which counts as a third.
    Call("vertex_format_begin", {});
    Call("vertex_format_add_texcoord", {});
    Call("vertex_format_add_textcoord", {});
    // Arguments are type 2, usage 5. The usage is stored as 4, so it takes the next texture
    // ordinal, 2, after the two plain texcoords at 0 and 1.
    Call("vertex_format_add_custom", {Number(2), Number(5)});
    const VertexFormat* g = VertexFormat_Get(int32_t(Call("vertex_format_end", {})));
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->id, f->id + 1) << "ids count up";
    EXPECT_EQ(g->elements[2].usage, 4);
    EXPECT_EQ(g->gl[0].ordinal, 0);
    EXPECT_EQ(g->gl[1].ordinal, 1);
    EXPECT_EQ(g->gl[2].ordinal, 2);

    // add_custom (5, 2): a normalised colour.
    Call("vertex_format_begin", {});
    // Type 5 with usage 2 is expected to give the same GL layout as the colour built-in: 4
    // normalised components.
    Call("vertex_format_add_custom", {Number(5), Number(2)});
    const VertexFormat* c = VertexFormat_Get(int32_t(Call("vertex_format_end", {})));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->gl[0].components, 4);
    EXPECT_EQ(c->gl[0].normalised, 1);

    // Deleting an id forgets it (and the one-entry cache); an unknown id is ignored.
    const int32_t id = c->id;
    Call("vertex_format_delete", {Number(id)});
    EXPECT_EQ(VertexFormat_Get(id), nullptr);
    // The second delete finds no such id and must not raise. Fetching `g` afterwards shows that
    // deleting `c` left the other formats in place.
    Call("vertex_format_delete", {Number(id)});
    EXPECT_NE(VertexFormat_Get(g->id), nullptr);
}

// Alias rows (color, texcoord) expect the message to name the canonical built-in, which is the
// second column.
TEST_F(VertexFormatTest, EveryAddBuiltInReportsNoOpenFormatAndTooManyElements)
{
    const struct {
        const char* name;
        const char* text;
    } rows[] = {
        {"vertex_format_add_position", "vertex_format_add_position"},
        {"vertex_format_add_position_3d", "vertex_format_add_position_3d"},
        {"vertex_format_add_normal", "vertex_format_add_normal"},
        {"vertex_format_add_colour", "vertex_format_add_colour"},
        {"vertex_format_add_color", "vertex_format_add_colour"},
        {"vertex_format_add_textcoord", "vertex_format_add_textcoord"},
        {"vertex_format_add_texcoord", "vertex_format_add_textcoord"},
        {"vertex_format_add_custom", "vertex_format_add_custom"},
    };
    for (const auto& row : rows) {
        const bool custom = std::strcmp(row.name, "vertex_format_add_custom") == 0;
        // `add_custom` needs exactly two arguments. Type 1 and usage 9 both lie inside the bounds
        // that the message test below rejects at 0/7 and 0/15.
        const std::vector<RValue> args = custom ? std::vector<RValue>{Number(1), Number(9)} : std::vector<RValue>{};
        EXPECT_EQ(Raised(row.name, args), std::string(row.text) + "(): haven't started a new format.") << row.name;
        Call("vertex_format_begin", {});
        // 32 elements are the most a format may hold. The 33rd add fails and changes nothing, so
        // ending still yields a 32-element format.
        for (int i = 0; i < 32; i++)
            ASSERT_EQ(Raised(row.name, args), "<no error>") << row.name << " " << i;
        EXPECT_EQ(Raised(row.name, args), std::string(row.text) + "(): Too many elements") << row.name;
        const VertexFormat* f = VertexFormat_Get(int32_t(Call("vertex_format_end", {})));
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->elementCount, 32) << "the failed call left the format as it was";
    }
}

TEST_F(VertexFormatTest, BeginEndAndCustomMessages)
{
    EXPECT_EQ(Raised("vertex_format_end"), "vertex_format_end(): Can't end format, you haven't started one yet.");
    // Any argument to `begin` is refused on count alone, before the "already open" check.
    EXPECT_EQ(Raised("vertex_format_begin", {Number(1)}), "vertex_format_begin(): Illegal argument count");
    Call("vertex_format_begin", {});
    EXPECT_EQ(Raised("vertex_format_begin"),
              "vertex_format_begin(): Can't start a new format, still creating another one.");
    EXPECT_EQ(Raised("vertex_format_add_custom", {Number(7), Number(1)}), "vertex_format_add_custom(): illegal types");
    EXPECT_EQ(Raised("vertex_format_add_custom", {Number(0), Number(1)}), "vertex_format_add_custom(): illegal types");
    EXPECT_EQ(Raised("vertex_format_add_custom", {Number(1), Number(15)}), "vertex_format_add_custom(): illegal usage");
    EXPECT_EQ(Raised("vertex_format_add_custom", {Number(1), Number(0)}), "vertex_format_add_custom(): illegal usage");
    // None of the failed custom adds was stored, so the still-open format ends empty.
    const VertexFormat* f = VertexFormat_Get(int32_t(Call("vertex_format_end", {})));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->elementCount, 0);
}

// The oracle: struct unpacks each word of each vertex little-endian and packs
// it big-endian at the same (wrapped) positions.
std::vector<uint8_t> PythonSwap(const std::vector<uint8_t>& in, int n, int stride, int offset, bool wrap)
{
    // Bytes go out as a decimal list with a trailing comma, which Python's list syntax accepts.
    std::string bytes;
    for (uint8_t b : in)
        bytes += std::to_string(b) + ",";
    // Each vertex holds `stride / 4` words. With wrap, each byte index is taken modulo the buffer
    // length, so a word may straddle the end.
    const std::string script =
        "import struct\n"
        "b = bytearray([" + bytes + "])\n"
        "size, n, stride, off, wrap = len(b), " + std::to_string(n) + ", " + std::to_string(stride) + ", " +
        std::to_string(offset) + ", " + (wrap ? "True" : "False") + "\n"
        "for v in range(n):\n"
        "    for w in range(stride // 4):\n"
        "        at = [(off + v * stride + 4 * w + k) % size if wrap else off + v * stride + 4 * w + k for k in range(4)]\n"
        "        word = struct.unpack('<I', bytes(b[i] for i in at))[0]\n"
        "        for i, x in zip(at, struct.pack('>I', word)):\n"
        "            b[i] = x\n"
        "print(','.join(str(x) for x in b))\n";
    // "python3 -" reads the script from standard input.
    const SubprocessResult r = RunSubprocess("python3 -", script);
    EXPECT_TRUE(r.ok) << r.error;
    std::vector<uint8_t> out;
    size_t at = 0;
    // `stoi` stops at the comma after each number. The last number has no comma after it, so
    // `find` returns npos and the loop ends, ignoring the trailing newline.
    while (at < r.output.size()) {
        out.push_back(uint8_t(std::stoi(r.output.substr(at))));
        at = r.output.find(',', at);
        if (at == std::string::npos)
            break;
        ++at;
    }
    return out;
}

TEST_F(VertexFormatTest, SwapEndianMatchesPythonsStructLinearAndWrapped)
{
    const VertexFormat* f = Make({"vertex_format_add_position_3d"});  // 12 bytes
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> buffer(32);
    // Bytes run 1, 8, 15, ... up to 218, so every byte differs and a swapped word is visible.
    for (size_t i = 0; i < buffer.size(); i++)
        buffer[i] = uint8_t(i * 7 + 1);
    struct Case {
        const char* name;
        int n, offset, size;
        bool wrap;
    };
    // Wrapped: 2 vertices of 12 bytes from 20 cover 20..43, i.e. 20..31 then 0..11. Clipped: 3
    // vertices from 8 would need 36 bytes, but only (32 - 8) / 12 = 2 whole vertices fit.
    const Case cases[] = {
        {"wrapped across the end", 2, 20, 32, true},
        {"linear", 2, 4, 32, false},
        {"linear, clipped to the buffer", 3, 8, 32, false},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> mine = buffer;
        VertexFormat_SwapEndian(f, mine.data(), c.n, c.offset, c.size, c.wrap);
        // The oracle is given the vertex count the engine is expected to swap: all of them when
        // wrapping, otherwise only the whole vertices between the offset and the end.
        const int n = c.wrap ? c.n : std::min(c.n, (c.size - c.offset) / 12);
        EXPECT_EQ(mine, PythonSwap(buffer, n, 12, c.offset, c.wrap)) << c.name;
    }
    // Nothing for a negative size with wrap, or an offset before the buffer.
    std::vector<uint8_t> same = buffer;
    // A negative size with wrap, and a negative offset without it, must both leave the buffer
    // untouched.
    VertexFormat_SwapEndian(f, same.data(), 2, 0, -1, true);
    VertexFormat_SwapEndian(f, same.data(), 2, -4, 32, false);
    EXPECT_EQ(same, buffer);
}

} // namespace
