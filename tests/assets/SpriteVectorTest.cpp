// Vector blocks written by an independent Python writer (vector_block.py)
// read back: items, styles, polygon sets, the timeline and its display
// objects, run-length masks; gradient ramps against the writer's integer
// oracle; and a vector sprite whose bitmap items are JPEG, PNG and GIF files
// loading through the runner's start-up.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "GameBuilder_Format.h"
#include "SpriteTestSupport.h"
#include "library/RunScriptFixture.h"

namespace sprite_test {
namespace {

// The writer's output for a mode and a JSON text.
std::string Writer(const std::string& mode, const std::string& json)
{
    char in[] = "/tmp/vector_in_XXXXXX";
    const int fd = mkstemp(in);
    EXPECT_GE(fd, 0);
    close(fd);
    std::ofstream(in) << json;
    const std::string out = std::string(in) + ".out";
    const std::string command = "/usr/bin/python3 " ASSETS_TEST_DIR "/vector_block.py " + mode + " < " + in + " > " + out;
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::stringstream text;
    text << std::ifstream(out, std::ios::binary).rdbuf();
    std::remove(in);
    std::remove(out.c_str());
    return text.str();
}

const char* const kBlock = R"({
  "version": 8,
  "items": [
    {"type": 2, "id": 7, "format": 3, "width": 4, "height": 2, "page": 2},
    {"type": 9, "id": 8},
    {"type": 1, "id": 5, "words": [1, 2, 3, 4],
     "subshapes": [{
       "fills": [{"type": 1, "colour": 4278190335},
                 {"type": 2, "kind": 0, "index": 3, "matrix": [2, 0, 10, 0, 3, 20],
                  "stops": [[0, 4278190335], [255, 4294901760]]},
                 {"type": 3, "mode": 1, "bitmap": 7, "matrix": [1, 0, 0, 0, 1, 0]},
                 {"type": 4}],
       "lines": [4278255360],
       "sets": [{"header": [0, 1, 0],
                 "arrays": [[0, 0, 10, 0, 10, 10], [0, 1], [0, 1, 2], [5, 5], [], [], [], [], [1.5, 2.5]]}]}]}
  ],
  "timeline": {"word": 9, "bounds": [0, 16, 0, 8], "mask_size": [16, 8],
               "frames": [{"bounds": [0, 16, 0, 8],
                           "objects": [{"words": [1, 2, 3, 0, 1, 1, 1, 1, 0, 5, 6, 7], "bounds": [1, 2, 3, 4],
                                        "matrix": [1, 0, 4, 0, 1, 5]}]},
                          {"bounds": [1, 15, 1, 7], "objects": []}]},
  "masks": ["8500", "ff"]
})";

TEST_F(SpriteTest, VectorBlocksReadBackWhatThePythonWriterWrote)
{
    const std::string bytes = Writer("block", kBlock);
    ASSERT_FALSE(bytes.empty());
    CSprite s;
    std::string why;
    ASSERT_TRUE(s.ReadVectorData(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 3, 4, &why)) << why;
    const VectorData& v = *s.vector;
    EXPECT_EQ(v.version, 8);
    ASSERT_EQ(v.items.size(), 3u);
    EXPECT_EQ(v.items[0].type, 2);
    EXPECT_EQ(v.items[0].pageIndex, 2);
    EXPECT_EQ(v.items[1].type, 9);  // an unknown type: an empty record
    const VectorItem& shape = v.items[2];
    EXPECT_EQ(shape.words[3], 4);
    ASSERT_EQ(shape.subShapes.size(), 1u);
    const VectorSubShape& sub = shape.subShapes[0];
    ASSERT_EQ(sub.fills.size(), 4u);
    EXPECT_EQ(sub.fills[0].colour, 4278190335u);
    EXPECT_EQ(sub.fills[1].gradientIndex, 3);
    EXPECT_EQ(sub.fills[1].matrix.m[0], 2);   // a
    EXPECT_EQ(sub.fills[1].matrix.m[5], 3);   // d
    EXPECT_EQ(sub.fills[1].matrix.m[12], 10);  // tx
    EXPECT_EQ(sub.fills[1].matrix.m[13], 20);  // ty
    EXPECT_EQ(sub.fills[1].stops.size(), 2u);
    EXPECT_EQ(sub.fills[2].itemIndex, 0);  // bitmap id 7 is item 0
    EXPECT_EQ(sub.fills[3].type, 4);
    EXPECT_EQ(sub.lines[0], 4278255360u);
    const VectorPolygonSet& set = sub.sets[0];
    EXPECT_EQ(set.header[1], 1);
    EXPECT_EQ(set.points[0].size(), 6u);
    EXPECT_EQ(set.indices[2].size(), 3u);
    EXPECT_EQ(set.points[8][1], 2.5f);
    const VectorTimeline& t = v.timeline;
    EXPECT_EQ(t.word, 9);
    EXPECT_EQ(t.maxX, 16);
    ASSERT_EQ(t.frames.size(), 2u);
    EXPECT_EQ(t.frames[1].bounds[0], 1);
    const VectorDisplayObject& o = t.frames[0].objects[0];
    EXPECT_EQ(o.words[1], 2);
    EXPECT_EQ(o.bounds[3], 4);
    EXPECT_EQ(o.matrix.m[12], 4);
    EXPECT_EQ(o.fringeAdd[0], 0);
    EXPECT_EQ(o.fringeAdd[1], 5);
    EXPECT_EQ(o.fringeAdd[3], 7);
    // Sizes and box from the masks and the timeline; frames from the timeline.
    EXPECT_EQ(s.width, 16);
    EXPECT_EQ(s.height, 8);
    EXPECT_EQ(s.frameCount, 2);
    EXPECT_EQ(s.originX, 3);
    EXPECT_EQ(s.bboxRight, 16);
    // Run-length 0x85: six solid pixels; 0x00: one clear.
    for (int x = 0; x < 6; ++x)
        EXPECT_TRUE(Bit(&s, 0, x, 0)) << x;
    EXPECT_FALSE(Bit(&s, 0, 6, 0));
    EXPECT_FALSE(Bit(&s, 0, 0, 1));
    EXPECT_TRUE(Bit(&s, 1, 15, 7));  // 0xFF: 128 solid

    // Every cut of the block is refused, never read past.
    for (size_t cut = 0; cut < bytes.size(); cut += 7) {
        CSprite part;
        EXPECT_FALSE(part.ReadVectorData(reinterpret_cast<const uint8_t*>(bytes.data()), cut, 0, 0, &why)) << cut;
    }
}

TEST_F(SpriteTest, BoundsThatAreNotNumbersAreRefused)
{
    // The timeline's box, a frame's and a display object's, each with one
    // bound NaN or infinite: no size or box may come from them.
    const char* const cases[] = {
        R"({"timeline": {"bounds": [0, NaN, 0, 8]}})",
        R"({"timeline": {"bounds": [0, 16, -Infinity, 8]}})",
        R"({"timeline": {"bounds": [0, 16, 0, 8], "frames": [{"bounds": [0, Infinity, 0, 8]}]}})",
        R"({"timeline": {"bounds": [0, 16, 0, 8], "frames": [{"bounds": [0, 16, 0, 8],
            "objects": [{"words": [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0], "bounds": [NaN, 2, 3, 4]}]}]}})",
    };
    for (const char* json : cases) {
        const std::string bytes = Writer("block", json);
        ASSERT_FALSE(bytes.empty()) << json;
        CSprite s;
        std::string why;
        EXPECT_FALSE(s.ReadVectorData(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 0, 0, &why)) << json;
        EXPECT_NE(why.find("not a number"), std::string::npos) << why;
    }
    // The same block with finite bounds reads.
    const std::string good = Writer("block", R"({"timeline": {"bounds": [0, 16, 0, 8]}})");
    CSprite s;
    std::string why;
    EXPECT_TRUE(s.ReadVectorData(reinterpret_cast<const uint8_t*>(good.data()), good.size(), 0, 0, &why)) << why;
    EXPECT_EQ(s.width, 16);
}

TEST_F(SpriteTest, GradientRampsMatchTheIntegerOracle)
{
    const std::string oracle = Writer("ramp", "[[0, 4278190335], [100, 8388863], [100, 1], [255, 305419896]]");
    VectorFillStyle style;
    style.stops = {{0, 4278190335u}, {100, 8388863u}, {100, 1u}, {255, 305419896u}};
    std::vector<uint8_t> rgba;
    VectorGradient_BuildTexture(style, &rgba);
    ASSERT_EQ(rgba.size(), 256u * 4);
    std::istringstream lines(oracle);
    std::string line;
    for (int pos = 0; pos < 256 && std::getline(lines, line); ++pos) {
        uint32_t c;
        memcpy(&c, &rgba[size_t(pos) * 4], 4);
        EXPECT_EQ(c, uint32_t(std::stoul(line, nullptr, 16))) << pos;
    }
    style.gradientKind = 1;
    VectorGradient_BuildTexture(style, &rgba);
    EXPECT_EQ(rgba.size(), 64u * 64 * 4);
}

// JPEG, PNG and GIF files from outside encoders as bitmap items of a vector
// body (older block version, data inline), loaded through runscript's start-up.
TEST_F(RunScriptFixture, VectorSpriteWithImageItemsLoads)
{
    // A 6 x 4 picture as PPM, then JPEG (cjpeg), PNG and GIF (Pillow).
    std::string ppm = "P6\n6 4\n255\n";
    for (int i = 0; i < 24; ++i)
        ppm += std::string{char(i * 10), char(255 - i * 10), char(100)};
    std::ofstream(Path("p.ppm"), std::ios::binary) << ppm;
    ASSERT_EQ(std::system(("cjpeg " + Path("p.ppm") + " > " + Path("p.jpg")).c_str()), 0);
    const std::string pillow = "/usr/bin/python3 -c \"import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
                               "im.save(sys.argv[2]); im.save(sys.argv[3])\" " +
                               Path("p.ppm") + " " + Path("p.png") + " " + Path("p.gif");
    ASSERT_EQ(std::system(pillow.c_str()), 0);
    auto hex = [&](const char* name) {
        std::string out;
        char b[3];
        for (unsigned char c : Read(Path(name))) {
            snprintf(b, sizeof b, "%02x", c);
            out += b;
        }
        return out;
    };
    const std::string json = R"({"items": [)"
                             R"({"type": 2, "id": 1, "format": 1, "width": 6, "height": 4, "data": ")" + hex("p.jpg") +
                             R"("}, {"type": 2, "id": 2, "format": 3, "width": 6, "height": 4, "data": ")" +
                             hex("p.png") +
                             R"("}, {"type": 2, "id": 3, "format": 4, "width": 6, "height": 4, "data": ")" +
                             hex("p.gif") + R"("}],
        "timeline": {"bounds": [0, 6, 0, 4], "frames": [{"bounds": [0, 6, 0, 4], "objects": []}]}})";
    const std::string block = Writer("block", json);
    ASSERT_FALSE(block.empty());
    {
        // Each item decodes into a texture of the picture's size.
        CSprite check;
        std::string why;
        ASSERT_TRUE(check.ReadVectorData(reinterpret_cast<const uint8_t*>(block.data()), block.size(), 0, 0, &why))
            << why;
        for (const VectorItem& item : check.vector->items) {
            EXPECT_GE(item.textureId, 0) << item.format;
            EXPECT_EQ(item.width, 6);
            EXPECT_EQ(item.height, 4);
        }
        check.Clear();
        GR_Texture_Shutdown();
    }
    std::string body(4, '\0');  // raster word 0: the block follows at once
    body += block;
    const std::string game = "header\n version 17\nend\n"
                             "code main\n push.d 0\n conv.d.v\n push.d 0\n conv.d.v\n push.d 0\n conv.d.v\n"
                             " push.d 0\n conv.d.v\n call.i instance_create_depth 4\n popz.v\n push.d 0\n conv.d.v\n"
                             " ret.v\nend\n"
                             "code create\n push.v self $sprite_width$\n call.i show_debug_message 1\n popz.v\n"
                             " push.v self $image_number$\n call.i show_debug_message 1\n popz.v\n exit.i\nend\n"
                             "script main main\n"
                             "object obj\n sprite 0\n event 0 0 create\nend\n"
                             "sprite vec\n extended 1 1\n body \"" +
                             GameBase64_Encode(body) + "\"\nend\n";
    Build(game, "game.unx");
    ASSERT_EQ(Run(Path("game.unx") + " main"), 0) << Stderr() << Stdout();
    EXPECT_NE(Stdout().find("6\n1\nresult: 0"), std::string::npos) << Stdout();
    EXPECT_EQ(Stdout().find("Failed"), std::string::npos) << Stdout();
}

} // namespace
} // namespace sprite_test
