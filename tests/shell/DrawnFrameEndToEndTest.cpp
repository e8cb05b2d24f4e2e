// End to end: a game the game builder makes, whose draw event calls the
// drawing built-ins and whose GUI event saves the screen, is played by kiln-runner as a
// process on a private X server; the saved frame is read back with libpng and
// its pixels checked.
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
using frame_test::Png;
using frame_test::ReadPng;

TEST(DrawnFrameEndToEnd, TheDrawEventsBuiltInsRenderTheFrameTheGameSaves)
{
    ASSERT_FALSE(Xvfb_Display().empty()) << "no Xvfb";
    std::string dir = ::testing::TempDir() + "kiln_drawn_XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    fs::create_directories(dir + "/bin/assets");
    fs::copy_file(KILN_RUNNER_PATH, dir + "/bin/kiln-runner");

    const std::string draw = CallWith("draw_clear", {0}) + CallWith("draw_set_colour", {0x0000FF}) +
                             CallWith("draw_rectangle", {10, 10, 29, 29, 0}) +
                             CallWith("draw_set_colour", {0x00FF00}) + CallWith("draw_circle", {60, 20, 8, 0}) +
                             CallWith("draw_line_width_colour", {0, 50, 127, 50, 4, 0xFF0000, 0xFF0000}) +
                             CallWith("draw_healthbar", {70, 70, 120, 90, 0, 0xFFFFFF, 0, 0, 0, 1, 0});
    // The room is drawn into the application surface, which is in the
    // window by the GUI events: the frame is saved there.
    const std::string save = " push.s \"frame.png\"\n conv.s.v\n call.i screen_save 1\n popz.v\n"
                             " push.s \"../escaped.png\"\n conv.s.v\n call.i screen_save 1\n popz.v\n"
                             " call.i game_end 0\n popz.v\n";
    const std::string game = "header\n version 17\n name \"drawn\"\n window 128 96 0\n rooms 0\n display \"Drawn Frame\"\nend\n"
                             "code painter_draw\n" + draw + " exit.i\nend\n"
                             "code painter_gui\n" + save + " exit.i\nend\n"
                             "object painter\n event 8 0 painter_draw\n event 8 64 painter_gui\nend\n"
                             "room drawn\n size 128 96\n colour 0x808080\n speed 60\n instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\nend\n";
    std::vector<uint8_t> file;
    std::vector<GameBuilderError> errors;
    ASSERT_TRUE(GameBuilder_Build(game, file, errors)) << (errors.empty() ? "" : errors[0].message);
    std::ofstream(dir + "/bin/assets/game.unx", std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));

    const std::string out = dir + "/out.txt";
    const std::string command = "cd '" + dir + "/bin' && HOME='" + dir + "' " + process_test::RunnerEnvironment() +
                                "timeout 120 ./kiln-runner >'" + out + "' 2>&1 </dev/null";
    const int status = system(command.c_str());
    std::stringstream log;
    log << std::ifstream(out).rdbuf();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log.str();

    const Png png = ReadPng(dir + "/.config/drawn/frame.png");
    ASSERT_TRUE(png.ok) << log.str();
    ASSERT_EQ(png.width, 128);
    ASSERT_EQ(png.height, 96);
    EXPECT_EQ(png.At(20, 20), 0x0000FFu);  // the red square
    EXPECT_EQ(png.At(60, 20), 0x00FF00u);  // the green circle
    EXPECT_EQ(png.At(40, 50), 0xFF0000u);  // the blue wide line
    EXPECT_EQ(png.At(95, 80), 0xFFFFFFu);  // the health bar's back only
    EXPECT_EQ(png.At(5, 90), 0u);          // cleared
    for (size_t i = 3; i < png.rgba.size(); i += 4)
        ASSERT_EQ(png.rgba[i], 255);
    // A name that leads out of the save area writes nothing and says nothing.
    EXPECT_FALSE(fs::exists(dir + "/.config/escaped.png"));
    EXPECT_EQ(log.str().find("escaped.png"), std::string::npos) << log.str();

    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

} // namespace
