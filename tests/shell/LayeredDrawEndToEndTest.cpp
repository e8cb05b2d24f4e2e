// End to end: a layered game (major 2) whose room places instances on an
// instances layer and at depths of their objects, one made by
// instance_create_depth between them, is played by kiln-runner as a process
// on a private X server; each instance fills an overlapping rectangle of its
// colour, and the saved frame shows them stacked by layer depth, the two of
// one layer in file order.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "GameBuilder.h"
#include "shell/FrameTestSupport.h"
#include "shell/ProcessTestSupport.h"
#include "shell/XvfbSupport.h"

namespace {

namespace fs = std::filesystem;

using frame_test::CallWith;

// A draw event filling the square from (at, at), 50 pixels wide.
std::string LayeredDrawPainter(const std::string& name, double colour, double at)
{
    return "code " + name + "\n" + CallWith("draw_set_colour", {colour}) +
           CallWith("draw_rectangle", {at, at, at + 49, at + 49, 0}) + " exit.i\nend\n";
}

TEST(LayeredDrawEndToEnd, RoomInstancesDrawOnTheirLayersInDepthOrder)
{
    ASSERT_FALSE(Xvfb_Display().empty()) << "no Xvfb";

    const std::string save = " push.s \"frame.png\"\n conv.s.v\n call.i screen_save 1\n popz.v\n"
                             " call.i game_end 0\n popz.v\n";
    // Objects: 0 blue at depth 100, 1 green and 2 red on the layer at 0 (in
    // that file order), 3 white at depth -100, 4 yellow made at depth 50 by
    // the blue one's create event.
    const std::string game =
        "header\n version 17\n major 2\n last_instance 100010\n name \"layered\"\n window 128 128 0\n rooms 0\n display \"Layers\"\nend\n" +
        LayeredDrawPainter("blue_draw", 0xFF0000, 10) + LayeredDrawPainter("green_draw", 0x00FF00, 30) + LayeredDrawPainter("red_draw", 0x0000FF, 40) +
        LayeredDrawPainter("white_draw", 0xFFFFFF, 50) + LayeredDrawPainter("yellow_draw", 0x00FFFF, 20) +
        "code blue_create\n" + CallWith("instance_create_depth", {0, 0, 50, 4}) + " exit.i\nend\n"
        "code saver\n" + save + " exit.i\nend\n"
        "object blue\n depth 100\n event 0 0 blue_create\n event 8 0 blue_draw\nend\n"
        "object green\n event 8 0 green_draw\nend\n"
        "object red\n event 8 0 red_draw\nend\n"
        "object white\n depth -100\n event 8 0 white_draw\n event 8 64 saver\nend\n"
        "object yellow\n event 8 0 yellow_draw\nend\n"
        "room layered\n size 128 128\n colour 0x000000\n speed 60\n flags 0x00020000\n"
        " instance 0 0 3 100004 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
        " instance 0 0 1 100002 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
        " instance 0 0 2 100003 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
        " instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
        " layer Instances 1 instances 0 0 0 0 0 1 1\n layer_instances 100002 100003\n"
        "end\n";
    std::vector<uint8_t> file;
    std::vector<GameBuilderError> errors;
    ASSERT_TRUE(GameBuilder_Build(game, file, errors)) << (errors.empty() ? "" : errors[0].message);
    frame_test::GameRun run;
    ASSERT_TRUE(frame_test::PlayGame(file, "kiln_layered", &run));
    EXPECT_TRUE(run.exitedZero) << run.log;
    const frame_test::Png png = frame_test::ReadPng(run.dir + "/.config/layered/frame.png");
    ASSERT_TRUE(png.ok) << run.log;
    ASSERT_EQ(png.width, 128);
    struct Spot {
        const char* what;
        int at;
        uint32_t colour;  // R | G << 8 | B << 16
    } spots[] = {
        {"blue alone (depth 100)", 15, 0xFF0000},
        {"yellow (made at 50) over blue", 25, 0x00FFFF},
        {"green (layer at 0) over yellow", 35, 0x00FF00},
        {"red over green: the later one of one layer", 45, 0x0000FF},
        {"white (depth -100) over everything", 55, 0xFFFFFF},
        {"the room's colour outside", 120, 0x000000},
    };
    for (const Spot& s : spots)
        EXPECT_EQ(png.At(s.at, s.at), s.colour) << s.what;

    std::error_code ignored;
    fs::remove_all(run.dir, ignored);
}

} // namespace
