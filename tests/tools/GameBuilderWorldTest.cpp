// The game builder's OBJT, OPTN and PATH chunks: byte layouts by format version,
// round trips through the dump, errors with line numbers, damaged chunks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "GameBuilder.h"

namespace {

// Builds the text and records a non-fatal failure that names the first error's line and message.
// It returns whatever file holds, possibly empty, so the caller's checks still run.
std::vector<uint8_t> GameBuilderWorldBuild(const std::string& text)
{
    std::vector<uint8_t> file;
    std::vector<GameBuilderError> errors;
    EXPECT_TRUE(GameBuilder_Build(text, file, errors))
        << (errors.empty() ? "" : "line " + std::to_string(errors[0].line) + ": " + errors[0].message);
    return file;
}

// Reads four bytes in host byte order, or returns 0 when they would run past the end, so offsets
// taken from damaged input stay inside the vector.
uint32_t GameBuilderWorldU32(const std::vector<uint8_t>& f, size_t at)
{
    uint32_t v = 0;
    if (at + 4 <= f.size())
        memcpy(&v, f.data() + at, 4);
    return v;
}

// The payload offset of the chunk with the tag (0 when none).
size_t GameBuilderWorldChunk(const std::vector<uint8_t>& f, const char* tag)
{
    // Steps over chunks laid out as a 4-byte tag, a 4-byte size and the payload, starting after
    // the first 8 bytes.
    for (size_t at = 8; at + 8 <= f.size(); at += 8 + GameBuilderWorldU32(f, at + 4))
        if (memcmp(f.data() + at, tag, 4) == 0)
            return at + 8;
    return 0;
}

std::string GameBuilderWorldGame(int version, const std::string& rest)
{
    // Puts a header with the given format version and two code entries, c and d, each just exit.i,
    // in front of the rest. Events name these entries, and the checks read d back as code entry 1.
    return "header\n version " + std::to_string(version) + "\nend\ncode c\n exit.i\nend\ncode d\n exit.i\nend\n" + rest;
}

// Object a has a sprite, solid, depth and three events; two of them are type 3, declared as
// subtype 2 then subtype 0. Object b takes object 0 as its parent and has a single type 4 event.
const char* const kObjects =
    "object a\n sprite 0x80000005\n solid 1\n depth -3\n event 0 0 c\n event 3 2 d\n event 3 0 c\nend\n"
    "object-empty\n"
    "object b\n parent 0\n mask 7\n managed 1\n event 4 0 d\nend\n";

// Path route has two three-value points, including a fractional and a negative coordinate; path
// bare has no fields at all.
const char* const kPaths = "path route\n kind 1\n closed 0\n precision 12\n point 0 0 100\n point 40.5 -2 50\nend\n"
                           "path-empty\n"
                           "path bare\nend\n";

TEST(GameBuilderWorldTest, ObjectEntriesByFormatVersion)
{
    struct Case {
        int version;
        const char* physics;
        // Where the event table starts, measured from the entry: 36 at version 5, 72 + 8 at
        // version 8 (whose case adds one point), and 84 at version 9.
        size_t eventTableAt;  // from the entry
    } cases[] = {{5, "", 36}, {8, " physics 1 0 1 0.5 0.1 2 0.1 0.1\n point 1 2\n", 72 + 8}, {9, " physics9 0.5 0 1\n", 84}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        std::vector<uint8_t> f =
            GameBuilderWorldBuild(GameBuilderWorldGame(c.version, std::string("object a\n sprite 0x80000005\n depth -3\n") + c.physics +
                                      " event 0 0 c\n event 3 2 d\n event 3 0 c\nend\n"));
        const size_t objt = GameBuilderWorldChunk(f, "OBJT");
        ASSERT_NE(objt, 0u);
        // One object, so the count is 1 and its single entry offset is at +4.
        EXPECT_EQ(GameBuilderWorldU32(f, objt), 1u);
        const size_t e = GameBuilderWorldU32(f, objt + 4);
        EXPECT_EQ(GameBuilderWorldU32(f, e + 4), 0x80000005u);
        EXPECT_EQ(GameBuilderWorldU32(f, e + 8), 1u);            // visible by default
        // Depth -3 is stored as its 32-bit two's complement, 0xFFFFFFFD.
        EXPECT_EQ(GameBuilderWorldU32(f, e + 20), uint32_t(-3));
        EXPECT_EQ(GameBuilderWorldU32(f, e + 28), uint32_t(-1));  // no parent
        if (c.version == 9) {
            float friction;
            // At version 9, physics9's first value, 0.5, is stored as a float at +72, and its
            // third value, 1, as a word at +80.
            memcpy(&friction, f.data() + e + 72, 4);
            EXPECT_EQ(friction, 0.5f);
            EXPECT_EQ(GameBuilderWorldU32(f, e + 80), 1u);  // kinematic
        }
        // Types 0..3, in type order; two step events in declaration order.
        const size_t t = e + c.eventTableAt;
        // One list per type from 0 to the highest declared type, 3, makes 4. The list for a type
        // is reached through the offset at t + 4 * (type + 1).
        EXPECT_EQ(GameBuilderWorldU32(f, t), 4u);
        // t + 4 * 2 is type 1's list; its count is 0 because no type 1 event is declared.
        EXPECT_EQ(GameBuilderWorldU32(f, GameBuilderWorldU32(f, t + 4 * 2)), 0u);  // no alarm events
        // Type 3's list keeps declaration order, "event 3 2 d" before "event 3 0 c", rather than
        // sorting by subtype.
        const size_t step = GameBuilderWorldU32(f, t + 4 * 4);
        ASSERT_EQ(GameBuilderWorldU32(f, step), 2u);
        const size_t first = GameBuilderWorldU32(f, step + 4);
        EXPECT_EQ(GameBuilderWorldU32(f, first), 2u);                   // subtype
        EXPECT_EQ(GameBuilderWorldU32(f, first + 4), 1u);               // one action
        // The event's action list offset is at +8, and the action's word at +32 is the code entry
        // index, 1 for d.
        EXPECT_EQ(GameBuilderWorldU32(f, GameBuilderWorldU32(f, first + 8) + 32), 1u);  // code entry d
    }
}

TEST(GameBuilderWorldTest, OptionLayouts)
{
    // 0x300000004 needs more than 32 bits, so this checks how the newer layout stores a 64-bit
    // flags value.
    std::vector<uint8_t> f = GameBuilderWorldBuild(GameBuilderWorldGame(17, "options newer\n flags 0x300000004\n colour 0x123456\n"
                                            " constant \"A\" \"1\"\nend\n"));
    size_t o = GameBuilderWorldChunk(f, "OPTN");
    // The newer layout opens with 0x80000000, then 2. The flags follow as low word 4 at +8 and
    // high word 3 at +12, and +60 holds the constant count.
    EXPECT_EQ(GameBuilderWorldU32(f, o), 0x80000000u);
    EXPECT_EQ(GameBuilderWorldU32(f, o + 4), 2u);
    EXPECT_EQ(GameBuilderWorldU32(f, o + 8), 4u);
    EXPECT_EQ(GameBuilderWorldU32(f, o + 12), 3u);
    EXPECT_EQ(GameBuilderWorldU32(f, o + 20), 0x123456u);
    EXPECT_EQ(GameBuilderWorldU32(f, o + 60), 1u);
    // 0x200015 sets bits 0, 2, 4 and 21. The older layout gives each flag bit a word of its own,
    // which holds 1 here for those bits, while scale keeps its own word at +20.
    f = GameBuilderWorldBuild(GameBuilderWorldGame(17, "options older\n flags 0x200015\n scale 7\nend\n"));
    o = GameBuilderWorldChunk(f, "OPTN");
    EXPECT_EQ(GameBuilderWorldU32(f, o + 0), 1u);    // switch 0
    EXPECT_EQ(GameBuilderWorldU32(f, o + 8), 1u);    // audio (2)
    EXPECT_EQ(GameBuilderWorldU32(f, o + 16), 1u);   // cursor (4)
    EXPECT_EQ(GameBuilderWorldU32(f, o + 20), 7u);   // scale
    EXPECT_EQ(GameBuilderWorldU32(f, o + 128), 1u);  // abort on errors (21)
    EXPECT_EQ(GameBuilderWorldU32(f, o + 140), 0u);  // no constants
}

TEST(GameBuilderWorldTest, RoundTripsAreByteIdentical)
{
    // Covers object layouts at versions 4, 5, 8 and 17, both option layouts with constants (one
    // named with a leading @@), and paths ahead of objects.
    const std::string texts[] = {
        GameBuilderWorldGame(5, kObjects),
        GameBuilderWorldGame(8, std::string(kObjects) + "object p\n physics 1 1 2 0.25 0.5 -1 0.75 1\n point 1.5 -2\nend\n"),
        GameBuilderWorldGame(17, std::string(kObjects) + "object p\n physics9 0.125 0 1\n point 0 0\n point 3 4\nend\n"),
        GameBuilderWorldGame(17, "options newer\n layout 3\n flags 0x20200004\n scale 50\n colour 0xFF\n settings -1 2\n text \"x\"\n"
                 " switch56 0\n constant \"A\" \"1\"\n constant \"@@DrawColour\" \"0x10\"\nend\n"),
        GameBuilderWorldGame(4, "options older\n flags 0xF0007F\n text \"y\"\n constant \"K\" \"v\"\nend\n" + std::string(kObjects)),
        GameBuilderWorldGame(17, std::string(kPaths) + kObjects),
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        const std::vector<uint8_t> file = GameBuilderWorldBuild(text);
        std::string dumped, error;
        ASSERT_TRUE(GameBuilder_Dump(file.data(), file.size(), dumped, error)) << error;
        // The dumped text must build back to the identical bytes.
        EXPECT_EQ(GameBuilderWorldBuild(dumped), file) << dumped;
    }
}

TEST(GameBuilderWorldTest, BadTextNamesTheLine)
{
    const struct {
        const char* name;
        std::string text;
        int line;
        const char* message;
    } rows[] = {
        {"physics before version 6", "header\n version 5\nend\nobject a\n physics 1 0 0 0 0 0 0 0\nend\n", 5,
         "physics block needs version 6"},
        {"physics9 before version 9", "header\n version 8\nend\nobject a\n physics9 0.2 1 0\nend\n", 5,
         "'physics9' needs version 9"},
        {"event without code", "object a\n event 0 0 nowhere\nend\n", 2, "no code entry 'nowhere'"},
        {"bad event type", "code c\nend\nobject a\n event x 0 c\nend\n", 4, "bad event type 'x'"},
        {"unknown object field", "object a\n colour 3\nend\n", 2, "unknown object field 'colour'"},
        {"object not closed", "object a\n depth 1\n", 1, "object without its 'end'"},
        {"object without name", "object\nend\n", 1, "'object' takes a name"},
        {"bad number", "object a\n point 1 zz\nend\n", 2, "bad number 'zz'"},
        {"options layout word", "options sideways\nend\n", 1, "newer or older"},
        {"options twice", "options newer\nend\noptions older\nend\n", 3, "options given twice"},
        {"older flag without a switch", "options older\n flags 0x1000000\nend\n", 2, "bit 24 has no switch"},
        {"layout of the older", "options older\n layout 2\nend\n", 2, "'layout' is a field of the newer layout"},
        {"constant needs two", "options newer\n constant \"A\"\nend\n", 2, "'constant' takes 2 values"},
        {"path point needs three", "path p\n point 1 2\nend\n", 2, "'point' takes 3 values"},
        {"unknown path field", "path p\n speed 3\nend\n", 2, "unknown path field 'speed'"},
        {"path not closed", "path p\n kind 1\n", 1, "path without its 'end'"},
        {"path without name", "path\nend\n", 1, "'path' takes a name"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<uint8_t> file;
        std::vector<GameBuilderError> errors;
        ASSERT_FALSE(GameBuilder_Build(row.text, file, errors));
        ASSERT_FALSE(errors.empty());
        // The expected line is the line that holds the fault, except for an unclosed object or
        // path, which is reported at its opening line.
        EXPECT_EQ(errors[0].line, row.line) << errors[0].message;
        EXPECT_NE(errors[0].message.find(row.message), std::string::npos) << errors[0].message;
    }
}

TEST(GameBuilderWorldTest, DamagedChunksNeverCrashTheDump)
{
    const std::vector<uint8_t> file =
        GameBuilderWorldBuild(GameBuilderWorldGame(17, "options older\n constant \"K\" \"v\"\nend\n" + std::string(kPaths) + kObjects));
    // Subtracting 8 includes OPTN's tag and size in the damage.
    const size_t from = GameBuilderWorldChunk(file, "OPTN") - 8;
    for (size_t at = from; at < file.size(); ++at) {
        for (uint8_t flip : {0x01, 0x80, 0xFF}) {
            std::vector<uint8_t> bad = file;
            bad[at] ^= flip;
            std::string out, error;
            // Each damaged file either dumps to text that rebuilds exactly those bytes, or is
            // refused with a non-empty error.
            if (GameBuilder_Dump(bad.data(), bad.size(), out, error))
                EXPECT_EQ(GameBuilderWorldBuild(out), bad) << at;
            else
                EXPECT_FALSE(error.empty()) << at;
        }
    }
    // Cutting the file anywhere from OPTN's header up to one byte short of the whole leaves a
    // chunk incomplete, and every such size must be refused.
    for (size_t size = from; size < file.size(); ++size) {
        std::string out, error;
        EXPECT_FALSE(GameBuilder_Dump(file.data(), size, out, error)) << size;
    }
}

} // namespace
