// End to end: kiln-runner plays a layered builder game whose instances have
// no draw event, so each draws its own sprite: a nine-slice panel from the
// SPRT block at scale 3 x 2 (corners at their own size, edges and centre
// filled), a bitmap sprite rotated by 90 degrees at scale 2 from a QOI page,
// a plain one from a packed QOI page, and a vector sprite (a square shape
// written by the sprite tests' block writer) at scale 2. A GUI event saves
// the frame.
#include <gtest/gtest.h>

#include <png.h>

#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "GameBuilder.h"
#include "GameBuilder_Format.h"
#include "shell/FrameTestSupport.h"
#include "shell/ProcessTestSupport.h"
#include "shell/VectorSpriteSupport.h"
#include "shell/XvfbSupport.h"

namespace {

namespace fs = std::filesystem;

using frame_test::Png;
using frame_test::ReadPng;

// A 24 x 24 panel image: corners (insets 8) red, edges green, centre blue.
bool WritePanel(const std::string& path)
{
    std::vector<uint8_t> rgba(24 * 24 * 4);
    for (int y = 0; y < 24; y++)
        for (int x = 0; x < 24; x++) {
            const int edges = (x < 8 || x >= 16) + (y < 8 || y >= 16);
            uint8_t* p = &rgba[size_t(y * 24 + x) * 4];
            p[0] = edges == 2 ? 255 : 0;
            p[1] = edges == 1 ? 255 : 0;
            p[2] = edges == 0 ? 255 : 0;
            p[3] = 255;
        }
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = image.height = 24;
    image.format = PNG_FORMAT_RGBA;
    return png_image_write_to_file(&image, path.c_str(), 0, rgba.data(), 0, nullptr) != 0;
}

TEST(NineSliceEndToEnd, InstancesDrawNineSliceRotatedAndQoiSprites)
{
    ASSERT_FALSE(Xvfb_Display().empty()) << "no Xvfb";
    const std::string panel = ::testing::TempDir() + "kiln_panel_" + std::to_string(getpid()) + ".png";
    ASSERT_TRUE(WritePanel(panel));
    const std::string body = vector_sprite::SquareBody(::testing::TempDir());
    ASSERT_FALSE(body.empty());
    const std::string game =
        "header\n version 17\n major 2\n last_instance 100010\n name \"ninedraw\"\n window 160 120 0\n rooms 0\n"
        " display \"Sprites\"\nend\n"
        "code saver_gui\n push.s \"frame.png\"\n conv.s.v\n call.i screen_save 1\n popz.v\n"
        " call.i game_end 0\n popz.v\n exit.i\nend\n"
        "object panel\n sprite 0\nend\n"
        "object turned\n sprite 1\nend\n"
        "object plain\n sprite 2\nend\n"
        "object shape\n sprite 3\nend\n"
        "object saver\n event 8 64 saver_gui\nend\n"
        "room scene\n size 160 120\n colour 0x808080\n speed 60\n flags 0x00020000\n"
        // The panel at (10, 10) scaled 3 x 2: 72 x 48.
        " instance 10 10 0 100001 -1 -1 3 2 0 0 0xFFFFFFFF 0\n"
        // 16 x 8 turned by 90 degrees at scale 2 about its origin (0, 0) at
        // (100, 80): x 100..116, y 48..80.
        " instance 100 80 1 100002 -1 -1 2 2 0 0 0xFFFFFFFF 90\n"
        " instance 20 90 2 100003 -1 -1 1 1 0 0 0xFFFFFFFF 0\n"
        " instance 0 0 4 100004 -1 -1 1 1 0 0 0xFFFFFFFF 0\n"
        // The 16 x 16 square at (120, 90) scaled 2: x 120..152, y 90..122.
        " instance 120 90 3 100005 -1 -1 2 2 0 0 0xFFFFFFFF 0\n"
        " layer Inst 1 instances 0 0 0 0 0 1 1\n layer_instances 100001 100002 100003 100004 100005\nend\n"
        "page 24 24 file \"" + panel + "\"\n"
        "page 16 8 qoi fill 0xFFFF00FF\n"
        "page 8 8 qoi2z fill 0xFF00FFFF\n"
        "entry 0 0 0 24 24 0 0 24 24 24 24\n"
        "entry 1 0 0 16 8 0 0 16 8 16 8\n"
        "entry 2 0 0 8 8 0 0 8 8 8 8\n"
        "sprite spr_panel\n size 24 24\n bbox 0 23 23 0\n extended 3 0\n"
        " nineslice 8 8 8 8 1 0 0 0 0 0\n frame 0\nend\n"
        "sprite spr_turned\n size 16 8\n bbox 0 15 7 0\n frame 1\nend\n"
        "sprite spr_plain\n size 8 8\n bbox 0 7 7 0\n frame 2\nend\n"
        "sprite spr_shape\n extended 1 1\n body \"" + GameBase64_Encode(body) + "\"\nend\n";
    std::vector<uint8_t> file;
    std::vector<GameBuilderError> errors;
    ASSERT_TRUE(GameBuilder_Build(game, file, errors)) << (errors.empty() ? "" : errors[0].message);
    std::error_code ignored;
    fs::remove(panel, ignored);
    frame_test::GameRun run;
    ASSERT_TRUE(frame_test::PlayGame(file, "kiln_ninedraw", &run));
    EXPECT_TRUE(run.exitedZero) << run.log;
    const Png png = ReadPng(run.dir + "/.config/ninedraw/frame.png");
    ASSERT_TRUE(png.ok) << run.log;
    ASSERT_EQ(png.width, 160);
    const uint32_t red = 0x0000FF, green = 0x00FF00, blue = 0xFF0000, grey = 0x808080;
    const uint32_t yellow = 0x00FFFF, magenta = 0xFF00FF, cyan = 0xFFFF00;
    struct Probe {
        int x, y;
        uint32_t colour;
        const char* what;
    };
    const Probe probes[] = {
        {11, 11, red, "the panel's top-left corner at its own size"},
        {17, 17, red, "the corner's far pixel"},
        {19, 12, green, "the top edge starts after 8 pixels"},
        {72, 12, green, "the top edge stretched to 56 pixels"},
        {79, 12, red, "the top-right corner"},
        {12, 40, green, "the left edge stretched to 32 pixels"},
        {45, 35, blue, "the centre"},
        {79, 55, red, "the bottom-right corner"},
        {83, 35, grey, "right of the panel"},
        {45, 59, grey, "below the panel"},
        {108, 52, yellow, "the turned sprite's far end"},
        {108, 78, yellow, "the turned sprite near its origin"},
        {118, 60, grey, "the turned sprite is 16 wide"},
        {98, 60, grey, "and starts at its origin"},
        {24, 94, magenta, "the packed page's sprite"},
        {121, 91, cyan, "the vector square's corner"},
        {150, 110, cyan, "the vector square scaled 2"},
        {155, 110, grey, "past the vector square"},
    };
    // Within 3 per channel: the vector shape's solid colour takes white's
    // 255 to 254 before blending.
    auto close = [](uint32_t a, uint32_t b) {
        for (int shift = 0; shift < 24; shift += 8)
            if (std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)) > 3)
                return false;
        return true;
    };
    for (const Probe& p : probes)
        EXPECT_TRUE(close(png.At(p.x, p.y), p.colour)) << p.what << ": " << std::hex << png.At(p.x, p.y);
    fs::remove_all(run.dir, ignored);
}

} // namespace
