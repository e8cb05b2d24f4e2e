// End to end: kiln-runner plays, on a private X server, a layered game whose
// 4-frame sprite (one colour per frame) carries its own sequence: a looping
// frames track of one key per image, one frame each, played one frame per
// game frame, with a message key at frame 2. An instance prints its
// image_index every step, the animation-end and the broadcast events, and
// sets image_index to 2 in step 5; a second instance animates at half speed
// and a layer sprite element at twice the speed. The frame saved at step 3
// shows the frame each of them reached.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "GameBuilder.h"
#include "shell/FrameTestSupport.h"
#include "shell/ProcessTestSupport.h"
#include "shell/XvfbSupport.h"

namespace {

namespace fs = std::filesystem;

// The lines the game printed that start with one of the markers.
std::vector<std::string> SpriteSequenceMarked(const std::string& log)
{
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("index ", 0) == 0 || line == "end" || line == "heard")
            lines.push_back(line);
    return lines;
}

TEST(SpriteSequenceEndToEnd, InstancesAndSpriteElementsStepByTheSpritesSequence)
{
    ASSERT_FALSE(Xvfb_Display().empty()) << "no Xvfb";
    const std::string print = " push.s \"index \"\n conv.s.v\n push.v self $image_index$\n call.i string 1\n add.v.v\n"
                              " call.i show_debug_message 1\n popz.v\n";
    const std::string game =
        "header\n version 17\n major 2\n last_instance 100010\n name \"sprseq\"\n window 96 32 0\n rooms 0\nend\n"
        "code init\n push.d 0\n conv.d.v\n pop.v.v global $steps$\n exit.i\nend\nglobal init\n"
        "code walk\n push.v global $steps$\n push.d 1\n add.d.v\n pop.v.v global $steps$\n" + print +
        " push.v global $steps$\n push.d 5\n set.d.v eq\n bf done\n"
        " push.d 2\n conv.d.v\n pop.v.v self $image_index$\ndone:\n exit.i\nend\n"
        "code ended\n push.s \"end\"\n conv.s.v\n call.i show_debug_message 1\n popz.v\n exit.i\nend\n"
        "code heard\n push.s \"heard\"\n conv.s.v\n call.i show_debug_message 1\n popz.v\n exit.i\nend\n"
        "code slow\n push.d 0.5\n conv.d.v\n pop.v.v self $image_speed$\n exit.i\nend\n"
        "code gui\n push.v global $steps$\n push.d 3\n set.d.v eq\n bf later\n"
        " push.s \"frame.png\"\n conv.s.v\n call.i screen_save 1\n popz.v\nlater:\n"
        " push.v global $steps$\n push.d 7\n set.d.v eq\n bf wait\n call.i game_end 0\n popz.v\nwait:\n exit.i\nend\n"
        "object keeper\n event 8 64 gui\nend\n"
        "object walker\n sprite 0\n event 3 0 walk\n event 7 7 ended\n event 7 76 heard\nend\n"
        "object sluggard\n sprite 1\n event 0 0 slow\nend\n"
        "page 16 16 png fill 0xFF0000FF\npage 16 16 png fill 0x00FF00FF\n"
        "page 16 16 png fill 0x0000FFFF\npage 16 16 png fill 0xFFFFFFFF\n"
        "entry 0 0 0 16 16 0 0 16 16 16 16\nentry 1 0 0 16 16 0 0 16 16 16 16\n"
        "entry 2 0 0 16 16 0 0 16 16 16 16\nentry 3 0 0 16 16 0 0 16 16 16 16\n"
        "sprite spr\n size 16 16\n bbox 0 15 15 0\n extended 2 0\n speed 1 1\n sequence-of 0\n"
        " frame 0 1 2 3\nend\n"
        "sprite quiet\n size 16 16\n bbox 0 15 15 0\n extended 2 0\n speed 1 1\n sequence-of 1\n"
        " frame 0 1 2 3\nend\n"
        "sequence frames\n length 4\n playback 1\n speed 1\n speed_type 1\n"
        " message 2 0 ch 0 \"two\"\n"
        " track SpriteFramesTrack \"frames\"\n"
        "  key 0 1 ch 0 0\n  key 1 1 ch 0 1\n  key 2 1 ch 0 2\n  key 3 1 ch 0 3\n"
        " end\n"
        "end\n"
        "sequence quiet\n length 4\n playback 1\n speed 1\n speed_type 1\n"
        " track SpriteFramesTrack \"frames\"\n"
        "  key 0 1 ch 0 0\n  key 1 1 ch 0 1\n  key 2 1 ch 0 2\n  key 3 1 ch 0 3\n"
        " end\n"
        "end\n"
        "room r\n size 96 32\n colour 0x000000\n speed 60\n flags 0x00020000\n"
        " instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
        " instance 0 8 1 100002 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
        " instance 32 8 2 100003 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
        " layer Inst 1 instances 0 0 0 0 0 1 1\n layer_instances 100001 100002 100003\n"
        " layer Assets 2 assets 10 0 0 0 0 1 1\n layer_sprite quiet 1 64 8 1 1 0xFFFFFFFF 2 1 0 0\n"
        "end\n";
    std::vector<uint8_t> file;
    std::vector<GameBuilderError> errors;
    ASSERT_TRUE(GameBuilder_Build(game, file, errors))
        << (errors.empty() ? "" : "line " + std::to_string(errors[0].line) + ": " + errors[0].message);
    frame_test::GameRun run;
    ASSERT_TRUE(frame_test::PlayGame(file, "kiln_sprseq", &run));
    EXPECT_TRUE(run.exitedZero) << run.log;
    process_test::ExpectNoSanitizerReport(run.log);
    // The head moves one frame a step from 0 and wraps at 4 (animation end);
    // the message key at 2 is broadcast as a sprite event in the step whose
    // move starts on it (the store's crossing rule: from inclusive, to
    // exclusive). image_index 2 set in step 5 moves the head to 2 without a
    // message; the next step moves on from there and so passes the key.
    const std::vector<std::string> expected = {"index 1", "index 2", "index 3", "heard", "end",  "index 0",
                                               "index 1", "index 3", "heard",   "end",   "index 0"};
    EXPECT_EQ(SpriteSequenceMarked(run.log), expected) << run.log;
    const frame_test::Png png = frame_test::ReadPng(run.dir + "/.config/sprseq/frame.png");
    ASSERT_TRUE(png.ok) << run.log;
    struct Spot {
        const char* what;
        int x, y;
        uint32_t colour;  // R | G << 8 | B << 16
    } spots[] = {
        {"the instance at step 3: frame 3", 8, 16, 0xFFFFFF},
        {"half speed: head 1.5, frame 1", 40, 16, 0x00FF00},
        {"the element at twice the speed: head 6 wraps to 2", 72, 16, 0xFF0000},
        {"beside the sprites", 24, 16, 0x000000},
    };
    for (const Spot& s : spots)
        EXPECT_EQ(png.At(s.x, s.y), s.colour) << s.what;
    std::error_code ignored;
    fs::remove_all(run.dir, ignored);
}

} // namespace
