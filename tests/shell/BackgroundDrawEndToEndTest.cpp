// End to end: kiln-runner plays an older-format builder game whose room has a
// tiled background slot, two tiles and an instance between them in depth; a
// GUI event saves the frame. The slot fills the room, the deeper tile lies
// under the instance and the shallower tile over it. A FONT chunk whose glyph
// offset points outside the file ends the load with its error and status 1.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "GameBuilder.h"
#include "shell/FrameTestSupport.h"
#include "shell/ProcessTestSupport.h"
#include "shell/XvfbSupport.h"

namespace {

namespace fs = std::filesystem;

using frame_test::Png;
using frame_test::ReadPng;

const char* const kSaver =
    "code saver_gui\n push.s \"frame.png\"\n conv.s.v\n call.i screen_save 1\n popz.v\n"
    " call.i game_end 0\n popz.v\n exit.i\nend\n";

TEST(BackgroundDrawEndToEnd, SlotsAndTilesDrawInDepthOrderAmongInstances)
{
    ASSERT_FALSE(Xvfb_Display().empty()) << "no Xvfb";
    const std::string game =
        std::string("header\n version 17\n major 1\n name \"bgdraw\"\n window 64 48 0\n rooms 0\n display \"Bg\"\nend\n") +
        kSaver +
        "object block\n sprite 0\n depth 50\nend\n"
        "object saver\n event 8 64 saver_gui\nend\n"
        "room drawn\n size 64 48\n colour 0x808080\n speed 60\n"
        // background 0 tiled from (3, 5) over the room; tile 1 deep, tile 2 shallow.
        " background 1 0 0 3 5 1 1 0 0 0\n"
        " instance 16 16 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
        " instance 0 0 1 100002 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
        " tile 8 8 1 0 0 16 16 100 10000001 1 1 0xFFFFFFFF\n"
        " tile 24 24 2 4 4 8 8 10 10000002 2 2 0xFFFFFFFF\n"
        "end\n"
        "page 8 8 png fill 0x0000FFFF\n"
        "page 16 16 png fill 0xFF0000FF\n"
        "page 16 16 png fill 0x00FF00FF\n"
        "page 16 16 png fill 0xFFFF00FF\n"
        "entry 0 0 0 8 8 0 0 8 8 8 8\n"
        "entry 1 0 0 16 16 0 0 16 16 16 16\n"
        "entry 2 0 0 16 16 0 0 16 16 16 16\n"
        "entry 3 0 0 16 16 0 0 16 16 16 16\n"
        "sprite spr_block\n size 16 16\n bbox 0 15 15 0\n frame 3\nend\n"
        "background bg_sky\n entry 0\nend\n"
        "background bg_deep\n entry 1\nend\n"
        "background bg_near\n entry 2\nend\n";
    std::vector<uint8_t> file;
    std::vector<GameBuilderError> errors;
    ASSERT_TRUE(GameBuilder_Build(game, file, errors)) << (errors.empty() ? "" : errors[0].message);
    frame_test::GameRun run;
    ASSERT_TRUE(frame_test::PlayGame(file, "kiln_bgdraw", &run));
    EXPECT_TRUE(run.exitedZero) << run.log;
    const Png png = ReadPng(run.dir + "/.config/bgdraw/frame.png");
    ASSERT_TRUE(png.ok) << run.log;
    ASSERT_EQ(png.width, 64);
    ASSERT_EQ(png.height, 48);
    const uint32_t blue = 0xFF0000, red = 0x0000FF, green = 0x00FF00, yellow = 0x00FFFF;  // R | G << 8 | B << 16
    struct Probe {
        int x, y;
        uint32_t colour;
        const char* what;
    };
    const Probe probes[] = {
        {1, 1, blue, "the slot, tiled to the room's corner"},
        {62, 46, blue, "the slot at the far corner"},
        {10, 10, red, "the deep tile alone"},
        {20, 20, yellow, "the instance over the deep tile"},
        {30, 30, green, "the shallow tile over the instance (8 x 8 scaled 2)"},
        {38, 38, green, "the shallow tile's far corner"},
        {42, 42, blue, "past the shallow tile"},
    };
    for (const Probe& p : probes)
        EXPECT_EQ(png.At(p.x, p.y) & 0xFFFFFF, p.colour) << p.what;

    std::error_code ignored;
    fs::remove_all(run.dir, ignored);
}

TEST(BackgroundDrawEndToEnd, AFontGlyphOutsideTheFileEndsTheLoad)
{
    const std::string game = "header\n version 17\n name \"badfont\"\nend\n"
                             "font f\n glyph 65 0 0 1 1 1 0\n glyph-raw 0xFFFFFF00\nend\n";
    std::vector<uint8_t> file;
    std::vector<GameBuilderError> errors;
    ASSERT_TRUE(GameBuilder_Build(game, file, errors)) << (errors.empty() ? "" : errors[0].message);
    frame_test::GameRun run;
    ASSERT_TRUE(frame_test::PlayGame(file, "kiln_badfont", &run));
    EXPECT_FALSE(run.exitedZero) << run.log;
    EXPECT_NE(run.log.find("glyph 1 (file offset 4294967040) lies outside the file"), std::string::npos) << run.log;
    std::error_code ignored;
    fs::remove_all(run.dir, ignored);
}

} // namespace
