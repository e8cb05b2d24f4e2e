// The game builder's ROOM chunk: entry sizes and fields by version, every
// list, round trips through the dump, errors with line numbers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "GameBuilder.h"

namespace {

// Builds the text and records a failure that names the first error's line and message, but lets
// the test go on. On failure the returned file may be empty, and the readers below then yield 0
// instead of reading out of bounds.
std::vector<uint8_t> GameBuilderRoomBuild(const std::string& text)
{
    std::vector<uint8_t> file;
    std::vector<GameBuilderError> errors;
    EXPECT_TRUE(GameBuilder_Build(text, file, errors))
        << (errors.empty() ? "" : "line " + std::to_string(errors[0].line) + ": " + errors[0].message);
    return file;
}

// Reads a 32-bit word in the host's byte order. Any offset whose four bytes would run past the end
// gives 0, so a chain of offsets followed through a short file ends in zeros rather than a crash.
uint32_t GameBuilderRoomU32(const std::vector<uint8_t>& f, size_t at)
{
    uint32_t v = 0;
    if (at + 4 <= f.size())
        memcpy(&v, f.data() + at, 4);
    return v;
}

// Walks chunks from byte 8, each being a 4-byte tag, a 4-byte payload size and the payload, so a
// chunk at 8 with size 100 is followed by one at 116. It returns the payload's offset, or 0 when
// no chunk has the tag; 0 can never be a real payload offset, since the earliest is 16.
size_t GameBuilderRoomChunk(const std::vector<uint8_t>& f, const char* tag)
{
    for (size_t at = 8; at + 8 <= f.size(); at += 8 + GameBuilderRoomU32(f, at + 4))
        if (memcmp(f.data() + at, tag, 4) == 0)
            return at + 8;
    return 0;
}

// Wraps the room text in a header of the given version and one code entry named c, which is
// therefore code index 0 in the room checks.
std::string GameBuilderRoomGame(int version, const std::string& rest)
{
    return "header\n version " + std::to_string(version) + "\n rooms 0 2\nend\ncode c\n exit.i\nend\n" + rest;
}

// Three rooms: rm_a with every list filled, a zero slot from room-empty, and rm_c whose instance
// and view lists are declared empty. %PHYSICS% and %SEQUENCES% sit where whole lines go, so what
// replaces them must be empty or end in a newline.
const char* const kRoom =
    "room rm_a\n caption \"Level one\"\n size 800 600\n speed 60\n persistent 1\n colour 0x102030\n"
    " show_colour 0\n code c\n flags %FLAGS%\n%PHYSICS%"
    " background 1 0 3 -4 5 1 0 2 -2 1\n view 1 100 50 320 240 0 0 640 480 32 32 -1 -1 0\n"
    " instance 10 20 0 100001 c -1 2 0.5 1 3 0x80FF0000 45\n"
    " tile 0 0 1 2 3 16 16 100 10000057 1 1 0xFFFFFFFF\n%SEQUENCES%end\n"
    "room-empty\nroom rm_c\n empty instances\n empty views\nend\n";

// Replaces each marker once; 7, 9 and 11 are the lengths of "%FLAGS%", "%PHYSICS%" and
// "%SEQUENCES%", and each occurs exactly once in kRoom, so every find succeeds.
std::string Rooms(const char* flags, const char* physics, const char* sequences)
{
    std::string text = kRoom;
    text.replace(text.find("%FLAGS%"), 7, flags);
    text.replace(text.find("%PHYSICS%"), 9, physics);
    text.replace(text.find("%SEQUENCES%"), 11, sequences);
    return text;
}

TEST(GameBuilderRoomTest, EntriesByVersion)
{
    // Flags 0x00020000 and 0x00030007 carry the entry versions 2 and 3 that layers and 'sequences'
    // need, as the error rows below show. listsAt grows 56, 88, 92, 96 as physics fields, then a
    // layer list offset, then a sequence list offset join the entry.
    const struct {
        int version;
        const char* flags;
        const char* physics;
        const char* sequences;
        size_t listsAt;  // where the first list follows the entry
    } cases[] = {
        {5, "0", "", "", 56},
        {9, "1", " physics 1 0 9.8 0.1\n unread 1 2 3 4\n", "", 88},
        {5, "0x00020000", " physics 1 0 9.8 0.1\n", "", 92},
        {17, "0x00030007", " physics 0 0 0 0.1\n", " sequences 4 -1\n", 96},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        const std::vector<uint8_t> f = GameBuilderRoomBuild(GameBuilderRoomGame(c.version, Rooms(c.flags, c.physics, c.sequences)));
        const size_t room = GameBuilderRoomChunk(f, "ROOM");
        ASSERT_NE(room, 0u);
        // The ROOM payload is a count followed by one offset per room.
        EXPECT_EQ(GameBuilderRoomU32(f, room), 3u);
        EXPECT_EQ(GameBuilderRoomU32(f, room + 8), 0u);  // the hole
        // e is rm_a's entry: width at +8, persistent at +20, colour at +24, creation code index at
        // +32, then the offsets of the background, view, instance and tile lists at +40, +44, +48
        // and +52.
        const size_t e = GameBuilderRoomU32(f, room + 4);
        EXPECT_EQ(GameBuilderRoomU32(f, e + 8), 800u);
        EXPECT_EQ(GameBuilderRoomU32(f, e + 20), 1u);
        EXPECT_EQ(GameBuilderRoomU32(f, e + 24), 0x102030u);
        EXPECT_EQ(GameBuilderRoomU32(f, e + 32), 0u);  // code entry c
        // The first list starts right after the entry's fixed part, so this offset measures the
        // entry's size, e.g. 56 bytes for version 5 with flags 0.
        EXPECT_EQ(GameBuilderRoomU32(f, e + 40), e + c.listsAt);
        // Each list is a count followed by one offset per element, so +4 is the first element.
        // Background words follow the text's order: the fourth number, -4, is at +12 and the tenth
        // at +36.
        const size_t background = GameBuilderRoomU32(f, GameBuilderRoomU32(f, e + 40) + 4);
        EXPECT_EQ(GameBuilderRoomU32(f, background + 12), uint32_t(-4));
        EXPECT_EQ(GameBuilderRoomU32(f, background + 36), 1u);  // stretch
        // The instance record does not follow text order: its id, the fourth number, is at +12,
        // but the colour word 0x80FF0000 lands at +36 and -1 at +44.
        const size_t instance = GameBuilderRoomU32(f, GameBuilderRoomU32(f, e + 48) + 4);
        EXPECT_EQ(GameBuilderRoomU32(f, instance + 12), 100001u);
        EXPECT_EQ(GameBuilderRoomU32(f, instance + 36), 0x80FF0000u);
        EXPECT_EQ(GameBuilderRoomU32(f, instance + 44), uint32_t(-1));
        // The tile's ninth number, 10000057, is its ninth word, at +32.
        const size_t tile = GameBuilderRoomU32(f, GameBuilderRoomU32(f, e + 52) + 4);
        EXPECT_EQ(GameBuilderRoomU32(f, tile + 32), 10000057u);
        // Gravity is a float at +80. It is 9.8 in the two cases that give it and 0 in the version
        // 17 case, whose physics line has 0 in that place.
        if (c.listsAt >= 88) {
            float gravity;
            memcpy(&gravity, f.data() + e + 80, 4);
            EXPECT_EQ(gravity, std::string(c.physics).find("9.8") != std::string::npos ? 9.8f : 0.0f);
        }
        // An entry of 92 bytes or more holds a layer list offset at +88; with no layer lines that
        // list is just a zero count.
        if (c.listsAt >= 92) {
            EXPECT_EQ(GameBuilderRoomU32(f, GameBuilderRoomU32(f, e + 88)), 0u);  // an empty layer list
        }
        // The sequence list holds the ids themselves after the count, so "sequences 4 -1" gives a
        // count of 2 with -1 as the second id at +8.
        if (c.listsAt >= 96) {
            const size_t s = GameBuilderRoomU32(f, e + 92);
            EXPECT_EQ(GameBuilderRoomU32(f, s), 2u);
            EXPECT_EQ(GameBuilderRoomU32(f, s + 8), uint32_t(-1));
        }
        // The third room has empty instance and view lists and no others.
        const size_t third = GameBuilderRoomU32(f, room + 12);
        // An 'empty' list is written as an offset to a zero count, while a list never mentioned
        // gets offset 0, as the background offset at +40 shows.
        EXPECT_EQ(GameBuilderRoomU32(f, GameBuilderRoomU32(f, third + 48)), 0u);
        EXPECT_NE(GameBuilderRoomU32(f, third + 44), 0u);
        EXPECT_EQ(GameBuilderRoomU32(f, third + 40), 0u);
    }
}

// Builds, dumps and rebuilds each text, and the rebuilt bytes must equal the first build. So every
// word the dump prints, including negative physics values, the unread words and a three-id
// sequence list, must read back to the same bytes.
TEST(GameBuilderRoomTest, RoundTripsAreByteIdentical)
{
    const std::string texts[] = {
        GameBuilderRoomGame(5, Rooms("0", "", "")),
        GameBuilderRoomGame(9, Rooms("1", " physics 1 -3 9.8 0.25\n unread 1 2 3 -4\n", "")),
        GameBuilderRoomGame(5, Rooms("0x00020000", " physics 1 0 9.8 0.1\n", "")),
        GameBuilderRoomGame(17, Rooms("0x00030007", "", " sequences 4 -1 9\n")),
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        const std::vector<uint8_t> file = GameBuilderRoomBuild(text);
        std::string dumped, error;
        ASSERT_TRUE(GameBuilder_Dump(file.data(), file.size(), dumped, error)) << error;
        EXPECT_EQ(GameBuilderRoomBuild(dumped), file) << dumped;
    }
}

// Every layer type with its statements (entry version 2).
const char* const kLayers =
    "room layered\n flags 0x00020000\n"
    " layer Back 5 background 200 1 2 0.5 0 1 1\n"
    " layer_effect \"_filter_tint\"\n"
    " layer_param 0 \"g_Amount\" \"0.5\"\n layer_param 1 \"g_Col\" \"#FF0000FF\"\n"
    " layer_background 1 0 3 1 0 0 0x80FFFFFF 0 1 0\n"
    " layer Inst 9 instances 100 0 0 0 0 1 1\n layer_instances 100001 100002\n"
    " layer Assets 7 assets 0 0 0 0 0 1 1\n"
    " layer_tile 16 0 1 16 0 16 16 100 8 1 1 0xFFFFFFFF\n"
    " layer_sprite spr 3 10 20 2 1 0x40FF00FF 1 0 2 45\n"
    " layer_sequence seq 1 5 6 1 1 0xFFFFFFFF 0.5 1 3 0\n"
    " layer Map 11 tilemap -50 0 0 0 0 1 1\n layer_tilemap 4 2 1 5 6\n"
    " layer Empty 12 tilemap -60 0 0 0 0 0 1\n layer_tilemap -1 0 0\n"
    " layer Nothing 13 none 0 0 0 0 0 1 1\n"
    " layer Fx 14 effect -100 0 0 0 0 1 0\n layer_effect \"_filter_blur\"\n"
    "end\n";

// Checks the layered room three ways: the dump rebuilds the same bytes, a separate Python reader
// prints the expected fields, and a layer type word of 7 stops the dump with an error naming it.
TEST(GameBuilderRoomTest, LayersRoundTripAndAnIndependentReaderAgrees)
{
    const std::vector<uint8_t> file = GameBuilderRoomBuild(GameBuilderRoomGame(17, kLayers));
    std::string dumped, error;
    ASSERT_TRUE(GameBuilder_Dump(file.data(), file.size(), dumped, error)) << error;
    EXPECT_EQ(GameBuilderRoomBuild(dumped), file) << dumped;
    // The dump indents layer elements by four spaces and prints the sequence element's fields
    // exactly as written.
    EXPECT_NE(dumped.find("    layer_sequence seq 1 5 6 1 1 0xFFFFFFFF 0.5 1 3 0\n"), std::string::npos) << dumped;

    const std::string dir = ::testing::TempDir();
    // The process id in the name keeps concurrent test runs from writing the same temp file.
    const std::string path = dir + "wadread_layers_" + std::to_string(getpid()) + ".unx";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                                static_cast<std::streamsize>(file.size()));
    const std::string out = path + ".txt";
    // WADREAD_PATH is a macro giving the reader script's path. Its output goes to a text file, and
    // a nonzero exit status fails the test.
    ASSERT_EQ(system(("python3 '" WADREAD_PATH "' '" + path + "' >'" + out + "'").c_str()), 0);
    std::stringstream read;
    read << std::ifstream(out).rdbuf();
    const std::string fields = read.str();
    // The reader labels layer headers with words (id, type, depth, offset, speed, visible, fx) but
    // prints element lines in the builder's own order, and shows strings such as _filter_blur
    // without quotes.
    for (const char* line : {
             "layer Back id 5 type background depth 200 offset 1 2 speed 0.5 0 visible 1 fx 1",
             "layer_param 1 g_Col #FF0000FF",
             "layer_background 1 0 3 1 0 0 0x80FFFFFF 0 1 0",
             "layer_instances 100001 100002",
             "layer_tile 16 0 1 16 0 16 16 100 8 1 1 0xFFFFFFFF",
             "layer_sprite spr 3 10 20 2 1 0x40FF00FF 1 0 2 45",
             "layer_sequence seq 1 5 6 1 1 0xFFFFFFFF 0.5 1 3 0",
             "layer_tilemap 4 2 1 5 6",
             "layer_tilemap -1 0 0",
             "layer Fx id 14 type effect depth -100 offset 0 0 speed 0 0 visible 1 fx 0",
             "layer_effect _filter_blur",
         })
        EXPECT_NE(fields.find(std::string(line) + "\n"), std::string::npos) << line << " in\n" << fields;
    std::remove(path.c_str());
    std::remove(out.c_str());

    // A layer type the text form cannot name is refused by the dump.
    std::vector<uint8_t> bad = file;
    // "layered" is the only room, so e+88 is its layer list and +4 the first layer, whose type
    // word is at +8 of the layer record.
    const size_t e = GameBuilderRoomU32(bad, GameBuilderRoomChunk(bad, "ROOM") + 4);
    const uint32_t first = GameBuilderRoomU32(bad, GameBuilderRoomU32(bad, e + 88) + 4), seven = 7;
    memcpy(bad.data() + first + 8, &seven, 4);
    EXPECT_FALSE(GameBuilder_Dump(bad.data(), bad.size(), dumped, error));
    EXPECT_NE(error.find("has type 7"), std::string::npos) << error;
}

std::string NineViews()
{
    std::string v;
    for (int i = 0; i < 9; ++i)
        v += " view 1 0 0 1 1 0 0 1 1 1 1 1 1 1\n";
    return v;
}

TEST(GameBuilderRoomTest, BadTextNamesTheLineAndDamageIsRefused)
{
    const struct {
        const char* name;
        std::string text;
        int line;
        const char* message;
    } rows[] = {
        {"physics before version 6", "header\n version 5\nend\nroom r\n physics 1 0 0 0\nend\n", 5,
         "physics block needs version 6"},
        {"sequences before entry version 3", "room r\n sequences 1\nend\n", 2, "'sequences' needs entry version 3"},
        {"a ninth view", "room r\n" + NineViews() + "end\n", 10, "at most 8 views"},
        {"unknown code", "room r\n instance 0 0 0 1 nowhere -1 1 1 1 0 0 0\nend\n", 2, "no code entry 'nowhere'"},
        {"unknown field", "room r\n depth 3\nend\n", 2, "unknown room field 'depth'"},
        {"not closed", "room r\n size 1 1\n", 1, "room without its 'end'"},
        {"empty with records", "room r\n empty tiles\n tile 0 0 0 0 0 1 1 0 1 1 1 0\nend\n", 1, "'empty tiles'"},
        {"a layer before entry version 2", "room r\n layer L 1 none 0 0 0 0 0 1 1\nend\n", 2,
         "'layer' needs entry version 2"},
        {"a layer element without a layer", "room r\n flags 0x20000\n layer_instances 1\nend\n", 3,
         "needs a 'layer' before it"},
        {"an element of another type", "room r\n flags 0x20000\n layer L 1 none 0 0 0 0 0 1 1\n"
         " layer_tile 0 0 0 0 0 1 1 0 1 1 1 0\nend\n", 4, "belongs to a layer of type assets"},
        {"an unknown layer type", "room r\n flags 0x20000\n layer L 1 sky 0 0 0 0 0 1 1\nend\n", 3,
         "bad layer type 'sky'"},
        {"a tile map without its cells", "room r\n flags 0x20000\n layer L 1 tilemap 0 0 0 0 0 1 1\n"
         " layer_tilemap 0 2 2 1 2 3\nend\n", 3, "needs as many cells"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<uint8_t> file;
        std::vector<GameBuilderError> errors;
        ASSERT_FALSE(GameBuilder_Build(row.text, file, errors));
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors[0].line, row.line);
        EXPECT_NE(errors[0].message.find(row.message), std::string::npos) << errors[0].message;
    }
    // A damaged list count is a clear dump error.
    std::vector<uint8_t> f = GameBuilderRoomBuild(GameBuilderRoomGame(17, Rooms("0", "", "")));
    const size_t e = GameBuilderRoomU32(f, GameBuilderRoomChunk(f, "ROOM") + 4);
    const uint32_t huge = 0x40000000;
    // Overwrites the instance list's count with 0x40000000, far more four-byte offsets than the
    // file holds. The dump must then fail with an error naming instances.
    memcpy(f.data() + GameBuilderRoomU32(f, e + 48), &huge, 4);
    std::string text, error;
    EXPECT_FALSE(GameBuilder_Dump(f.data(), f.size(), text, error));
    EXPECT_NE(error.find("instances"), std::string::npos) << error;
}

} // namespace
