// End to end: kiln-runner plays, on a private X server, a layered game whose
// room holds sequence elements standing still at chosen heads. A stretched
// graphic key at frame 5, the last of a one-shot sequence of 16 frames (so
// its frames run to 10), shows a 4-frame sprite (one colour per frame); the
// saved frame shows the frame each head picks, and an image_index track of 7
// shows the last frame. A sprite that carries its own sequence (one frame
// per game frame, its keys showing the frames backwards) shows, under a
// sequence of 30 frames a second, the image its sequence reaches: head 3
// is 6 of its frames, looped to 2, which shows frame 1.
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
        "header\n version 17\n major 2\n last_instance 100010\n name \"seqdraw\"\n window 160 32 0\n rooms 0\nend\n"
        "code saver\n" + save + " exit.i\nend\n"
        "object saver\n event 8 64 saver\nend\n"
        "page 16 16 png fill 0xFF0000FF\npage 16 16 png fill 0x00FF00FF\n"
        "page 16 16 png fill 0x0000FFFF\npage 16 16 png fill 0xFFFFFFFF\n"
        "entry 0 0 0 16 16 0 0 16 16 16 16\nentry 1 0 0 16 16 0 0 16 16 16 16\n"
        "entry 2 0 0 16 16 0 0 16 16 16 16\nentry 3 0 0 16 16 0 0 16 16 16 16\n"
        "sprite spr\n size 16 16\n bbox 0 15 15 0\n extended 1 0\n speed 30 0\n frame 0 1 2 3\nend\n"
        "sprite own\n size 16 16\n bbox 0 15 15 0\n extended 2 0\n speed 1 1\n sequence-of 2\n frame 0 1 2 3\nend\n"
        "sequence plain\n length 16\n playback 0\n speed 30\n speed_type 0\n"
        " track GraphicTrack \"g\"\n  key 5 10 stretch 1 ch 0 0\n end\n"
        "end\n"
        "sequence indexed\n length 30\n playback 1\n speed 30\n speed_type 0\n"
        " track GraphicTrack \"g\"\n  key 0 30 ch 0 0\n"
        "  track RealTrack \"image_index\"\n   param 18\n   key 0 1 ch 0 7 0 -1\n  end\n"
        " end\n"
        "end\n"
        "sequence frames\n length 4\n playback 1\n speed 1\n speed_type 1\n"
        " track SpriteFramesTrack \"frames\"\n"
        "  key 0 1 ch 0 3\n  key 1 1 ch 0 2\n  key 2 1 ch 0 1\n  key 3 1 ch 0 0\n"
        " end\n"
        "end\n"
        "sequence owned\n length 30\n playback 1\n speed 30\n speed_type 0\n"
        " track GraphicTrack \"g\"\n  key 0 30 ch 0 1\n end\n"
        "end\n"
        "room r\n size 160 32\n colour 0x000000\n speed 60\n flags 0x00020000\n"
        " instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
        " layer Inst 1 instances 0 0 0 0 0 1 1\n layer_instances 100001\n"
        " layer Seq 2 assets 10 0 0 0 0 1 1\n" +
        element("plain", 0, 0, 7) + element("plain", 0, 32, 20) + element("plain", 0, 64, 6) +
        element("indexed", 1, 96, 3) + element("owned", 3, 128, 3) + "end\n";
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
        {"the sprite's own sequence picks frame 1 (a plain sprite would show 3)", 136, 16, 0x00FF00},
        {"outside the sprites", 24, 16, 0x000000},
        {"above the sprites", 8, 4, 0x000000},
    };
    for (const Spot& s : spots)
        EXPECT_EQ(png.At(s.x, s.y), s.colour) << s.what;
    std::error_code ignored;
    fs::remove_all(run.dir, ignored);
}

// The pixels of a rectangle that are not black.
int Lit(const frame_test::Png& png, int x0, int y0, int x1, int y1)
{
    int lit = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            lit += png.At(x, y) != 0 ? 1 : 0;
    return lit;
}

// Nested clip masks: the outer mask is a 16-pixel square at 0, the inner
// one the same square moved to 8, the subject a red 32 x 16 bar, so red
// shows at 8 to 15 only. A second element drawn over the same place masks a
// green 8 x 16 bar with the square at 0: it shows only when the first left
// the stencil as it found it. Wrapped text overflowing its 40 x 30 frame is
// cut at the frame; the same text in a frame it fits is drawn whole.
TEST(SequenceDrawEndToEnd, ClipMasksAndFramedTextUseTheStencilAndRestoreIt)
{
    ASSERT_FALSE(Xvfb_Display().empty()) << "no Xvfb";
    const std::string save = " push.s \"frame.png\"\n conv.s.v\n call.i screen_save 1\n popz.v\n"
                             " call.i game_end 0\n popz.v\n";
    auto element = [](const char* sequence, int index, int x, int y) {
        return std::string(" layer_sequence ") + sequence + " " + std::to_string(index) + " " + std::to_string(x) +
               " " + std::to_string(y) + " 1 1 0xFFFFFFFF 0 0 0 0\n";
    };
    auto graphic = [](int sprite, int x) {
        return "track GraphicTrack \"g\"\n key 0 10 ch 0 " + std::to_string(sprite) +
               "\n track RealTrack \"position\"\n  param 14\n  key 0 10 ch 0 " + std::to_string(x) +
               " 0 -1 ch 1 0 0 -1\n end\nend\n";
    };
    auto clip = [](const std::string& mask, const std::string& subject) {
        return "track ClipMaskTrack \"clip\"\ntrack ClipMask_Mask \"mask\"\n" + mask +
               "end\ntrack ClipMask_Subject \"subject\"\n" + subject + "end\nend\n";
    };
    auto text = [](int width, int height) {
        return "track TextTrack \"t\"\n key 0 10 ch 0 \"WWW WWW WWW WWW\" 1 0 -1\n"
               " track RealTrack \"frameSize\"\n  param 20\n  key 0 10 ch 0 " + std::to_string(width) +
               " 0 -1 ch 1 " + std::to_string(height) + " 0 -1\n end\nend\n";
    };
    const std::string head = " length 10\n playback 1\n speed 30\n speed_type 0\n";
    const std::string game =
        "header\n version 17\n major 2\n last_instance 100010\n name \"seqclip\"\n window 160 64 0\n rooms 0\nend\n"
        "code saver\n" + save + " exit.i\nend\n"
        "object saver\n event 8 64 saver\nend\n"
        "page 16 16 png fill 0xFFFFFFFF\npage 32 16 png fill 0xFF0000FF\npage 8 16 png fill 0x00FF00FF\n"
        "entry 0 0 0 16 16 0 0 16 16 16 16\nentry 1 0 0 32 16 0 0 32 16 32 16\nentry 2 0 0 8 16 0 0 8 16 8 16\n"
        "sprite square\n size 16 16\n bbox 0 15 15 0\n extended 1 0\n speed 30 0\n frame 0\nend\n"
        "sprite bar\n size 32 16\n bbox 0 31 15 0\n extended 1 0\n speed 30 0\n frame 1\nend\n"
        "sprite green\n size 8 16\n bbox 0 7 15 0\n extended 1 0\n speed 30 0\n frame 2\nend\n"
        "sequence nested\n" + head + clip(graphic(0, 0), clip(graphic(0, 8), graphic(1, 0))) + "end\n"
        "sequence after\n" + head + clip(graphic(0, 0), graphic(2, 0)) + "end\n"
        "sequence cut\n" + head + text(40, 30) + "end\n"
        "sequence whole\n" + head + text(48, 200) + "end\n"
        "room r\n size 160 64\n colour 0x000000\n speed 60\n flags 0x00020000\n"
        " instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
        " layer Inst 1 instances 0 0 0 0 0 1 1\n layer_instances 100001\n"
        " layer Seq 2 assets 10 0 0 0 0 1 1\n" +
        element("nested", 0, 0, 8) + element("after", 1, 0, 8) + element("cut", 2, 56, 0) +
        element("whole", 3, 108, 0) + "end\n";
    std::vector<uint8_t> file;
    std::vector<GameBuilderError> errors;
    ASSERT_TRUE(GameBuilder_Build(game, file, errors))
        << (errors.empty() ? "" : "line " + std::to_string(errors[0].line) + ": " + errors[0].message);
    frame_test::GameRun run;
    ASSERT_TRUE(frame_test::PlayGame(file, "kiln_seqclip", &run));
    EXPECT_TRUE(run.exitedZero) << run.log;
    const frame_test::Png png = frame_test::ReadPng(run.dir + "/.config/seqclip/frame.png");
    ASSERT_TRUE(png.ok) << run.log;
    struct Spot {
        const char* what;
        int x, y;
        uint32_t colour;  // R | G << 8 | B << 16
    } spots[] = {
        {"inside both masks: the subject", 12, 16, 0x0000FF},
        {"inside the outer mask only: the later element's green", 4, 16, 0x00FF00},
        {"inside neither mask", 24, 16, 0x000000},
        {"above the masks", 12, 4, 0x000000},
    };
    for (const Spot& s : spots)
        EXPECT_EQ(png.At(s.x, s.y), s.colour) << s.what;
    // The font's lines are about 20 pixels apart, the first below y 12.
    EXPECT_GT(Lit(png, 56, 0, 98, 32), 0) << "the cut text's first line";
    EXPECT_EQ(Lit(png, 56, 32, 104, 64), 0) << "nothing of the cut text below its frame";
    EXPECT_GT(Lit(png, 108, 32, 160, 64), 0) << "the text that fits is drawn whole";
    std::error_code ignored;
    fs::remove_all(run.dir, ignored);
}

} // namespace
