// End to end: kiln-runner plays a builder game whose instances have no draw
// event, so the room drawing draws their sprites itself; a GUI event saves
// the frame, whose pixels are checked. One instance is scaled 2 x 3 and
// turned 90 degrees about its origin (the general path), one is plain (the
// unscaled, unrotated path), one lies wholly outside the room's view
// (culled), and one mirrors its sprite.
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

TEST(SpriteDrawEndToEnd, InstancesWithoutADrawEventDrawTheirSprites)
{
    ASSERT_FALSE(Xvfb_Display().empty()) << "no Xvfb";
    const std::string game =
        "header\n version 17\n name \"sprdraw\"\n window 128 96 0\n rooms 0\n display \"Sprites\"\nend\n"
        "code saver_gui\n push.s \"frame.png\"\n conv.s.v\n call.i screen_save 1\n popz.v\n"
        " call.i game_end 0\n popz.v\n exit.i\nend\n"
        "object bar\n sprite 0\nend\n"
        "object saver\n event 8 64 saver_gui\nend\n"
        "room drawn\n size 128 96\n colour 0x808080\n speed 60\n"
        // 16 x 4 with its origin at the top-left: 32 long and 12 wide once
        // scaled, pointing up from (40, 60) once turned.
        " instance 40 60 0 100001 -1 -1 2 3 1 0 0xFFFFFFFF 90\n"
        " instance 90 10 0 100002 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
        " instance 400 400 0 100003 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
        " instance 120 80 0 100004 -1 -1 -1 1 1 0 0xFFFFFFFF 0\n"
        " instance 0 0 1 100005 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
        "end\n"
        "page 64 64 png fill 0xFF0000FF\n"
        "entry 0 0 0 16 4 0 0 16 4 16 4\n"
        "sprite spr_bar\n size 16 4\n bbox 0 15 3 0\n frame 0\nend\n";
    std::vector<uint8_t> file;
    std::vector<GameBuilderError> errors;
    ASSERT_TRUE(GameBuilder_Build(game, file, errors)) << (errors.empty() ? "" : errors[0].message);
    frame_test::GameRun run;
    ASSERT_TRUE(frame_test::PlayGame(file, "kiln_sprdraw", &run));
    EXPECT_TRUE(run.exitedZero) << run.log;
    const Png png = ReadPng(run.dir + "/.config/sprdraw/frame.png");
    ASSERT_TRUE(png.ok) << run.log;
    ASSERT_EQ(png.width, 128);
    ASSERT_EQ(png.height, 96);
    const uint32_t red = png.At(46, 44), grey = png.At(5, 90);
    EXPECT_EQ(grey, 0x808080u);
    EXPECT_NE(red, grey);
    struct Probe {
        int x, y;
        bool sprite;
    };
    const Probe probes[] = {
        {41, 29, true},   {51, 59, true},  // the turned bar's far corners: x 40..52, y 28..60
        {54, 44, false},  {46, 26, false},  // just past its width and length
        {60, 62, false},                    // where the unturned bar would lie
        {98, 12, true},   {105, 13, true},  {98, 15, false},  // the plain instance: x 90..106, y 10..14
        {110, 82, true},  {121, 82, false},                   // the mirrored one: x 104..120, y 80..84
    };
    for (const Probe& p : probes)
        EXPECT_EQ(png.At(p.x, p.y), p.sprite ? red : grey) << p.x << ", " << p.y;
    EXPECT_EQ(run.log.find("Error attempting to draw sprite"), std::string::npos) << run.log;

    std::error_code ignored;
    fs::remove_all(run.dir, ignored);
}

} // namespace
