// End to end: runscript loads a game with sprites through the runner's real
// start-up. Two precise sprites of 8 x 8, one solid only in its left column,
// the other only in its right: an instance placed so that the boxes overlap
// but the columns do not meets nothing; three pixels further left the
// columns meet. The instances read image_number, sprite_width and bbox_left
// from their sprite.
#include "library/RunScriptFixture.h"

namespace {

const char* const kGame =
    "header\n"
    " version 17\n"
    "end\n"
    "code main\n"
    " push.d 0\n"
    " conv.d.v\n"
    " push.d 0\n"
    " conv.d.v\n"
    " push.d 100\n"
    " conv.d.v\n"
    " push.d 100\n"
    " conv.d.v\n"
    " call.i instance_create_depth 4\n"
    " popz.v\n"
    " push.d 1\n"
    " conv.d.v\n"
    " push.d 0\n"
    " conv.d.v\n"
    " push.d 100\n"
    " conv.d.v\n"
    " push.d 96\n"
    " conv.d.v\n"
    " call.i instance_create_depth 4\n"
    " popz.v\n"
    " push.d 1\n"
    " conv.d.v\n"
    " push.d 0\n"
    " conv.d.v\n"
    " push.d 100\n"
    " conv.d.v\n"
    " push.d 93\n"
    " conv.d.v\n"
    " call.i instance_create_depth 4\n"
    " popz.v\n"
    " push.d 0\n"
    " conv.d.v\n"
    " ret.v\n"
    "end\n"
    "code bcreate\n"
    " push.d 0\n"
    " conv.d.v\n"
    " push.v self $y$\n"
    " push.v self $x$\n"
    " call.i instance_place 3\n"
    " call.i show_debug_message 1\n"
    " popz.v\n"
    " push.v self $image_number$\n"
    " call.i show_debug_message 1\n"
    " popz.v\n"
    " push.v self $sprite_width$\n"
    " call.i show_debug_message 1\n"
    " popz.v\n"
    " push.v self $bbox_left$\n"
    " call.i show_debug_message 1\n"
    " popz.v\n"
    " exit.i\n"
    "end\n"
    "script main main\n"
    "object obj_a\n"
    " sprite 0\n"
    "end\n"
    "object obj_b\n"
    " sprite 1\n"
    " event 0 0 bcreate\n"
    "end\n"
    "page 64 64 png fill 0xFF0000FF\n"
    "entry 0 0 0 8 8 0 0 8 8 8 8\n"
    "sprite spr_a\n"
    " size 8 8\n"
    " bbox 0 7 7 0\n"
    " collision 1\n"
    " frame 0\n"
    " mask \"#.......\" \"#.......\" \"#.......\" \"#.......\" \"#.......\" \"#.......\" \"#.......\" \"#.......\"\n"
    "end\n"
    "sprite spr_b\n"
    " size 8 8\n"
    " bbox 0 7 7 0\n"
    " collision 1\n"
    " extended 1 0\n"
    " frame 0 0 0\n"
    " mask \".......#\" \".......#\" \".......#\" \".......#\" \".......#\" \".......#\" \".......#\" \".......#\"\n"
    "end\n"
;

TEST_F(RunScriptFixture, PreciseSpritesMeetOnlyWherePixelsDo)
{
    Build(kGame, "game.unx");
    ASSERT_EQ(Run(Path("game.unx") + " main"), 0) << Stderr();
    // Per obj_b instance: instance_place's answer, image_number, sprite_width, bbox_left.
    const std::string out = Stdout();
    EXPECT_NE(out.find("-4\n3\n8\n96\n"), std::string::npos) << out;
    EXPECT_NE(out.find("ref 100001\n3\n8\n93\n"), std::string::npos) << out;
    EXPECT_NE(out.find("result: 0"), std::string::npos) << out;
}

} // namespace

namespace {

// kiln-runner, headless, on a room: two pairs of those precise instances,
// the first overlapping by box only, the second by a column of pixels (only
// the second gets collision events); and an instance of a 4-frame sprite at
// image speed 1, whose animation-end event prints the steps counted so far
// (the counter goes up in the step event, after the animation): 3, 7, 11.
// The sprite plays one frame per game frame (the layered format scales the
// image speed by the sprite's playback speed).
// The game ends at step 12.
const char* const kRoomGame =
    "header\n version 17\n rooms 0\nend\n"
    "code init\n push.d 0\n conv.d.v\n pop.v.v global $steps$\n exit.i\nend\n"
    "global init\n"
    "code step\n"
    " push.v global $steps$\n push.d 1\n add.d.v\n pop.v.v global $steps$\n"
    " push.v global $steps$\n push.d 12\n set.d.v eq\n bf going\n"
    " call.i game_end 0\n popz.v\n"
    "going:\n exit.i\nend\n"
    "code anim\n push.s \"animation end\"\n conv.s.v\n call.i show_debug_message 1\n popz.v\n"
    " push.v global $steps$\n call.i show_debug_message 1\n popz.v\n exit.i\nend\n"
    "code hit\n push.s \"hit\"\n conv.s.v\n call.i show_debug_message 1\n popz.v\n"
    " push.v self $id$\n call.i show_debug_message 1\n popz.v\n exit.i\nend\n"
    "object obj_a\n sprite 0\nend\n"
    "object obj_b\n sprite 1\n event 4 0 hit\nend\n"
    "object obj_anim\n sprite 2\n event 7 7 anim\n event 3 0 step\nend\n"
    "room rm\n size 320 240\n speed 60\n"
    " instance 100 100 0 100001 -1 -1 1 1 0 0 0xFFFFFFFF 0\n"
    " instance 96 100 1 100002 -1 -1 1 1 0 0 0xFFFFFFFF 0\n"
    " instance 200 100 0 100003 -1 -1 1 1 0 0 0xFFFFFFFF 0\n"
    " instance 193 100 1 100004 -1 -1 1 1 0 0 0xFFFFFFFF 0\n"
    " instance 20 20 2 100005 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
    "end\n"
    "page 64 64 png fill 0xFF0000FF\n"
    "entry 0 0 0 8 8 0 0 8 8 8 8\n"
    "sprite spr_a\n size 8 8\n bbox 0 7 7 0\n collision 1\n frame 0\n"
    " mask \"#.......\" \"#.......\" \"#.......\" \"#.......\" \"#.......\" \"#.......\" \"#.......\" \"#.......\"\n"
    "end\n"
    "sprite spr_b\n size 8 8\n bbox 0 7 7 0\n collision 1\n frame 0\n"
    " mask \".......#\" \".......#\" \".......#\" \".......#\" \".......#\" \".......#\" \".......#\" \".......#\"\n"
    "end\n"
    "sprite spr_anim\n size 8 8\n bbox 0 7 7 0\n extended 1 0\n speed 1 1\n frame 0 0 0 0\nend\n";

TEST_F(RunScriptFixture, RunnerRaisesPreciseCollisionsAndAnimationEnds)
{
    Build(kRoomGame, "game.unx");
    const std::string command = std::string(KILN_RUNNER_PATH) + " -headless -game " + Path("game.unx") + " >" +
                                Path("stdout") + " 2>&1";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << Stdout();
    EXPECT_EQ(WEXITSTATUS(status), 0) << Stdout();
    const std::string out = Stdout();
    EXPECT_NE(out.find("hit\nref 100004\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("100002"), std::string::npos) << out;
    size_t at = 0;
    std::vector<std::string> ends;
    while ((at = out.find("animation end\n", at)) != std::string::npos) {
        at += 14;
        ends.push_back(out.substr(at, out.find('\n', at) - at));
    }
    EXPECT_EQ(ends, (std::vector<std::string>{"3", "7", "11"})) << out;
}

} // namespace
