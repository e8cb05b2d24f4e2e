// End to end: kiln-runner plays, on a private X server, a layered game whose
// room holds sequence elements standing still at chosen heads. A stretched
// graphic key at frame 5, the last of a one-shot sequence of 16 frames (so
// its frames run to 10), shows a 4-frame sprite (one colour per frame); the
// saved frame shows the frame each head picks, and an image_index track of 7
// shows the last frame.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "GameBuilder.h"
#include "shell/FrameTestSupport.h"
#include "shell/XvfbSupport.h"

namespace {

namespace fs = std::filesystem;

TEST(SequenceDrawEndToEnd, GraphicTracksShowTheFrameOfTheirHead)
{
    ASSERT_FALSE(Xvfb_Display().empty()) << "no Xvfb";
    const std::string save = " push.s \"frame.png\"\n conv.s.v\n call.i screen_save 1\n popz.v\n"
                             " call.i game_end 0\n popz.v\n";
    // Elements (name index x y xscale yscale colour speed type head angle):
    // speed 0 keeps each at its head.
    auto element = [](const char* sequence, int index, int x, double head) {
        return std::string(" layer_sequence ") + sequence + " " + std::to_string(index) + " " + std::to_string(x) +
               " 8 1 1 0xFFFFFFFF 0 0 " + std::to_string(head) + " 0\n";
    };
    const std::string game =
        "header\n version 17\n major 2\n last_instance 100010\n name \"seqdraw\"\n window 128 32 0\n rooms 0\nend\n"
        "code saver\n" + save + " exit.i\nend\n"
        "object saver\n event 8 64 saver\nend\n"
        "page 16 16 png fill 0xFF0000FF\npage 16 16 png fill 0x00FF00FF\n"
        "page 16 16 png fill 0x0000FFFF\npage 16 16 png fill 0xFFFFFFFF\n"
        "entry 0 0 0 16 16 0 0 16 16 16 16\nentry 1 0 0 16 16 0 0 16 16 16 16\n"
        "entry 2 0 0 16 16 0 0 16 16 16 16\nentry 3 0 0 16 16 0 0 16 16 16 16\n"
        "sprite spr\n size 16 16\n bbox 0 15 15 0\n extended 1 0\n speed 30 0\n frame 0 1 2 3\nend\n"
        "sequence plain\n length 16\n playback 0\n speed 30\n speed_type 0\n"
        " track GraphicTrack \"g\"\n  key 5 10 stretch 1 ch 0 0\n end\n"
        "end\n"
        "sequence indexed\n length 30\n playback 1\n speed 30\n speed_type 0\n"
        " track GraphicTrack \"g\"\n  key 0 30 ch 0 0\n"
        "  track RealTrack \"image_index\"\n   param 18\n   key 0 1 ch 0 7 0 -1\n  end\n"
        " end\n"
        "end\n"
        "room r\n size 128 32\n colour 0x000000\n speed 60\n flags 0x00020000\n"
        " instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
        " layer Inst 1 instances 0 0 0 0 0 1 1\n layer_instances 100001\n"
        " layer Seq 2 assets 10 0 0 0 0 1 1\n" +
        element("plain", 0, 0, 7) + element("plain", 0, 32, 20) + element("plain", 0, 64, 6) +
        element("indexed", 1, 96, 3) + "end\n";
    std::vector<uint8_t> file;
    std::vector<GameBuilderError> errors;
    ASSERT_TRUE(GameBuilder_Build(game, file, errors))
        << (errors.empty() ? "" : "line " + std::to_string(errors[0].line) + ": " + errors[0].message);
    frame_test::GameRun run;
    ASSERT_TRUE(frame_test::PlayGame(file, "kiln_seqdraw", &run));
    EXPECT_TRUE(run.exitedZero) << run.log;
    const frame_test::Png png = frame_test::ReadPng(run.dir + "/.config/seqdraw/frame.png");
    ASSERT_TRUE(png.ok) << run.log;
    struct Spot {
        const char* what;
        int x, y;
        uint32_t colour;  // R | G << 8 | B << 16
    } spots[] = {
        {"head 7: two frames into the key", 8, 16, 0xFF0000},
        {"head 20 (held at the end, 16): the key's last frame, 10 mod 4", 40, 16, 0xFF0000},
        {"head 6: one frame into the key", 72, 16, 0x00FF00},
        {"an image index of 7 on 4 frames shows the last", 104, 16, 0xFFFFFF},
        {"outside the sprites", 24, 16, 0x000000},
        {"above the sprites", 8, 4, 0x000000},
    };
    for (const Spot& s : spots)
        EXPECT_EQ(png.At(s.x, s.y), s.colour) << s.what;
    std::error_code ignored;
    fs::remove_all(run.dir, ignored);
}

} // namespace
