// The resource family from bytecode in builder-made games run by runscript:
// the asset lookup's search order and type codes in both data-file formats,
// the sprite getters, the fixed answers, the nine-slice members, and a row
// whose member is not built raising an error that names it.
#include <string>

#include "library/RunScriptFixture.h"
#include "support/BytecodeText.h"

namespace {

using bytecode_text::Call;
using bytecode_text::Show;

// Emits the bytecode text that pushes d, through bytecode_text::N.
std::string ResourceBuiltinsNum(double d)
{
    return bytecode_text::N(d);
}

// Emits the bytecode text that pushes a string, through bytecode_text::S.
std::string ResourceBuiltinsStr(const std::string& text)
{
    return bytecode_text::S(text);
}

// An object and a sprite both named "shared", a second sprite with two
// frames, a box and an origin, a texture group "level1" of the one page, a
// background "bg", a path "pth", a room "rm",
// and the
// scripts main and count (its argument count); major is the data file's
// major version (the newer one adds a nine-slice sprite).
std::string ResourceBuiltinsGame(int major, const std::string& body)
{
    // Objects come before sprites, so "shared" is index 0 as both object and sprite, spr_two is
    // sprite 1, and spr_panel is sprite 2 only when major exceeds 1. The body runs inside main
    // ahead of its return of 0, and count returns argument_count, so script calls echo how many
    // arguments they got.
    return "header\n version 17\n major " + std::to_string(major) + "\nend\n" +
           "object shared\n sprite 0\nend\n"
           "page 64 64 png fill 0xFF0000FF\n"
           "entry 0 0 0 8 8 0 0 8 8 8 8\n"
           "group \"level1\" textures 0\n"
           "sprite shared\n size 8 8\n bbox 0 7 7 0\n frame 0\nend\n"
           "sprite spr_two\n size 24 16\n origin 3 4\n bbox 1 20 14 2\n mode 2\n frame 0 0\nend\n" +
           std::string(major > 1 ? "sprite spr_panel\n size 8 8\n bbox 0 7 7 0\n extended 3 0\n"
                        " nineslice 2 3 4 5 1 0 1 2 0 1\n frame 0\nend\n"
                      : "") +
           "background bg\n entry -1\nend\n"
           "path pth\n point 0 0 100\nend\n"
           "room rm\n size 64 64\nend\n"
           "code main\n" +
           body + " push.d 0\n conv.d.v\n ret.v\nend\nscript main main\n"
           "code count\n push.v builtin $argument_count$\n ret.v\nend\nscript count count\n";
}

using ResourceBuiltinsEndToEnd = RunScriptFixture;

TEST_F(ResourceBuiltinsEndToEnd, LookupFollowsTheSearchOrderAndTheFormat)
{
    // Expected in order: shared gives index 0 and type 0, so the object wins; spr_two gives 1 and
    // 1; pth's type is 5; main is index 100000, type 6; an unknown name gives -1 for both.
    const std::string body =
        // An object and a sprite share a name: the object wins.
        Show(Call("asset_get_index", {ResourceBuiltinsStr("shared")})) + Show(Call("asset_get_type", {ResourceBuiltinsStr("shared")})) +
        Show(Call("asset_get_index", {ResourceBuiltinsStr("spr_two")})) + Show(Call("asset_get_type", {ResourceBuiltinsStr("spr_two")})) +
        Show(Call("asset_get_type", {ResourceBuiltinsStr("bg")})) + Show(Call("asset_get_type", {ResourceBuiltinsStr("pth")})) +
        // A script answers in the script index space.
        Show(Call("asset_get_index", {ResourceBuiltinsStr("main")})) + Show(Call("asset_get_type", {ResourceBuiltinsStr("main")})) +
        Show(Call("asset_get_index", {ResourceBuiltinsStr("nope")})) + Show(Call("asset_get_type", {ResourceBuiltinsStr("nope")}));
    // Only the background's type code differs between the formats: 9 in major 2, 4 in major 1.
    struct Case {
        int major;
        const char* background;
    } cases[] = {{2, "9"}, {1, "4"}};
    for (const Case& c : cases) {
        Build(ResourceBuiltinsGame(c.major, body), "game.unx");
        ASSERT_EQ(Run(Path("game.unx") + " main"), 0) << Stderr();
        // The lines are searched for inside stdout rather than compared whole, so output around
        // them does not matter.
        EXPECT_NE(Stdout().find("0\n0\n1\n1\n" + std::string(c.background) + "\n5\n100000\n6\n-1\n-1\n"),
                  std::string::npos)
            << c.major << "\n" << Stdout() << Stderr();
    }
}

TEST_F(ResourceBuiltinsEndToEnd, SpriteGettersAndFixedAnswers)
{
    // Sprite 1 is spr_two and sprite 9 does not exist.
    const std::string s = ResourceBuiltinsNum(1), missing = ResourceBuiltinsNum(9);
    std::string body;
    // Each getter is shown for spr_two and then for the missing sprite, so the expected lines
    // alternate: 1 then 0 for exists, spr_two then undefined for the name, and a value then -1 for
    // the rest. The bbox line "1 20 14 2" reads back as left 1, right 20, top 2, bottom 14, so its
    // fields run left, right, bottom, top.
    for (const char* getter : {"sprite_exists", "sprite_get_name", "sprite_get_number", "sprite_get_width",
                               "sprite_get_height", "sprite_get_xoffset", "sprite_get_yoffset", "sprite_get_bbox_mode",
                               "sprite_get_bbox_left", "sprite_get_bbox_right", "sprite_get_bbox_top",
                               "sprite_get_bbox_bottom"})
        body += Show(Call(getter, {s})) + Show(Call(getter, {missing}));
    // The cache-size setters and sprite_get_tpe each show 0, the four closing zeros.
    body += Show(Call("sprite_set_cache_size", {s, ResourceBuiltinsNum(4)})) +
            Show(Call("sprite_set_cache_size_ext", {s, ResourceBuiltinsNum(0), ResourceBuiltinsNum(4)})) +
            Show(Call("font_set_cache_size", {ResourceBuiltinsNum(0), ResourceBuiltinsNum(4)})) + Show(Call("sprite_get_tpe", {s, ResourceBuiltinsNum(0)}));
    Build(ResourceBuiltinsGame(2, body), "game.unx");
    ASSERT_EQ(Run(Path("game.unx") + " main"), 0) << Stderr();
    EXPECT_NE(Stdout().find("1\n0\nspr_two\n<undefined>\n2\n-1\n24\n-1\n16\n-1\n3\n-1\n4\n-1\n2\n-1\n"
                            "1\n-1\n20\n-1\n2\n-1\n14\n-1\n0\n0\n0\n0\n"),
              std::string::npos)
        << Stdout() << Stderr();
}

TEST_F(ResourceBuiltinsEndToEnd, SpriteSettersAndEditors)
{
    const std::string automatic = ResourceBuiltinsNum(0), manual = ResourceBuiltinsNum(1);
    // Expected: sprite 0's left stays 0, while sprite 1 takes left 3 and right 9, so 3.7 and 9.9
    // are truncated. Then comes offset 5, 6 and box mode 1. The speed starts at 30 and becomes 12
    // with speed type 1. Missing sprite 9 gives -1 and logs "Sprite id 9 not found". The copy is
    // 24 wide like spr_two, deleting it answers 1, and it no longer exists afterwards.
    const std::string body =
        // An automatic box stays; a manual one takes the edges, read truncated.
        Call("sprite_set_bbox", {automatic, ResourceBuiltinsNum(3.7), ResourceBuiltinsNum(1), ResourceBuiltinsNum(5), ResourceBuiltinsNum(6)}) + " popz.v\n" +
        Show(Call("sprite_get_bbox_left", {automatic})) +
        Call("sprite_set_bbox", {manual, ResourceBuiltinsNum(3.7), ResourceBuiltinsNum(1.2), ResourceBuiltinsNum(9.9), ResourceBuiltinsNum(6)}) + " popz.v\n" +
        Show(Call("sprite_get_bbox_left", {manual})) + Show(Call("sprite_get_bbox_right", {manual})) +
        Call("sprite_set_offset", {manual, ResourceBuiltinsNum(5), ResourceBuiltinsNum(6)}) + " popz.v\n" +
        Show(Call("sprite_get_xoffset", {manual})) + Show(Call("sprite_get_yoffset", {manual})) +
        Call("sprite_set_bbox_mode", {manual, ResourceBuiltinsNum(1)}) + " popz.v\n" + Show(Call("sprite_get_bbox_mode", {manual})) +
        Show(Call("sprite_get_speed", {manual})) +
        Call("sprite_set_speed", {manual, ResourceBuiltinsNum(12), ResourceBuiltinsNum(1)}) + " popz.v\n" +
        Show(Call("sprite_get_speed", {manual})) + Show(Call("sprite_get_speed_type", {manual})) +
        Show(Call("sprite_get_speed", {ResourceBuiltinsNum(9)})) +
        // A copy is a new index that can be deleted again.
        Call("sprite_duplicate", {manual}) + " pop.v.v global $copy$\n" +
        Show(Call("sprite_get_width", {" push.v global $copy$\n"})) +
        Show(Call("sprite_delete", {" push.v global $copy$\n"})) +
        Show(Call("sprite_exists", {" push.v global $copy$\n"}));
    Build(ResourceBuiltinsGame(2, body), "game.unx");
    ASSERT_EQ(Run(Path("game.unx") + " main"), 0) << Stderr();
    EXPECT_NE(Stdout().find("0\n3\n9\n5\n6\n1\n30\n12\n1\n-1\n24\n1\n0\n"), std::string::npos)
        << Stdout() << Stderr();
    // The not-found message may land on either stream, so both are searched together.
    EXPECT_NE((Stdout() + Stderr()).find("Sprite id 9 not found\n"), std::string::npos);
}

TEST_F(ResourceBuiltinsEndToEnd, TextureGroupLists)
{
    // Shows the length of the array that a texture-group member returns for one group argument.
    const auto length = [](const char* member, const std::string& group) {
        return Show(Call("array_length", {Call(member, {group})}));
    };
    const std::string body =
        length("texturegroup_get_textures", ResourceBuiltinsStr("level1")) +
        Show(Call("array_get", {Call("texturegroup_get_textures", {ResourceBuiltinsStr("level1")}), ResourceBuiltinsNum(0)})) +
        length("texturegroup_get_sprites", ResourceBuiltinsStr("level1")) + length("texturegroup_get_sprites", ResourceBuiltinsStr("nope")) +
        length("texturegroup_get_fonts", ResourceBuiltinsNum(3)) +
        // A number names no group, silently; an unknown name says so.
        Show(Call("texturegroup_load", {ResourceBuiltinsNum(5)})) + Show(Call("texturegroup_get_status", {ResourceBuiltinsStr("nope")}));
    Build(ResourceBuiltinsGame(2, body), "game.unx");
    ASSERT_EQ(Run(Path("game.unx") + " main"), 0) << Stderr();
    // Expected: level1 lists one texture, page 0, and no sprites; "nope" lists no sprites; the
    // number 3 lists no fonts; texturegroup_load(5) shows -1. The status line is not checked here.
    EXPECT_NE(Stdout().find("1\n0\n0\n0\n0\n-1\n"), std::string::npos) << Stdout() << Stderr();
    const std::string all = Stdout() + Stderr();
    EXPECT_NE(all.find("texturegroup_load(): Texture group nope not found\n"), std::string::npos) << all;
    // No message may mention group 5, so the numeric argument is turned away without a log line.
    EXPECT_EQ(all.find("Texture group 5"), std::string::npos) << all;
}

TEST_F(ResourceBuiltinsEndToEnd, NineSliceMembers)
{
    // Shows the "left" member of the struct sprite_get_nineslice returns for a sprite.
    const auto left = [](const std::string& sprite) {
        return Show(Call("variable_struct_get", {Call("sprite_get_nineslice", {sprite}), ResourceBuiltinsStr("left")}));
    };
    const std::string body =
        // The file's settings; a sprite without any is given a fresh one.
        left(ResourceBuiltinsNum(2)) + left(ResourceBuiltinsNum(1)) +
        // Shared into another sprite, then removed from the first with -1.
        Call("sprite_set_nineslice", {ResourceBuiltinsNum(0), Call("sprite_get_nineslice", {ResourceBuiltinsNum(2)})}) + " popz.v\n" + left(ResourceBuiltinsNum(0)) +
        Call("sprite_set_nineslice", {ResourceBuiltinsNum(2), ResourceBuiltinsNum(-1)}) + " popz.v\n" + left(ResourceBuiltinsNum(2)) +
        Show(Call("variable_struct_get", {Call("sprite_nineslice_create", {}), ResourceBuiltinsStr("right")})) +
        Show(Call("sprite_get_nineslice", {ResourceBuiltinsNum(7)}));
    Build(ResourceBuiltinsGame(2, body), "game.unx");
    ASSERT_EQ(Run(Path("game.unx") + " main"), 0) << Stderr();
    // Expected: spr_panel's file settings give left 2; sprite 1, with none, gives 0. After sprite
    // 0 takes spr_panel's struct it reads 2. Once spr_panel is set to -1 it reads 0 again. A newly
    // created struct's right is 0. Sprite 7 gives -1 and logs "Sprite id 7 not found".
    EXPECT_NE(Stdout().find("2\n0\n2\n0\n0\n-1\n"), std::string::npos) << Stdout() << Stderr();
    EXPECT_NE((Stdout() + Stderr()).find("Sprite id 7 not found\n"), std::string::npos) << Stdout() << Stderr();
}

TEST_F(ResourceBuiltinsEndToEnd, ScriptsPathsTimelinesAndObjects)
{
    // 100001 is the script index of count, the next after main's 100000; three is a three-element
    // array of 5s.
    const std::string count = ResourceBuiltinsNum(100001), three = Call("array_create", {ResourceBuiltinsNum(3), ResourceBuiltinsNum(5)});
    const std::string body =
        Show(Call("script_get_name", {ResourceBuiltinsNum(100000)})) + Show(Call("script_get_name", {ResourceBuiltinsNum(0)})) +
        Show(Call("script_get_name", {ResourceBuiltinsNum(-1)})) + Show(Call("script_exists", {count})) +
        Show(Call("script_execute", {count, ResourceBuiltinsNum(1), ResourceBuiltinsNum(2)})) +
        // Offset equal to the length passes nothing; a count lowers it.
        Show(Call("script_execute_ext", {count, three, ResourceBuiltinsNum(3)})) +
        Show(Call("script_execute_ext", {count, three, ResourceBuiltinsNum(1)})) +
        Show(Call("script_execute_ext", {count, three, ResourceBuiltinsNum(0), ResourceBuiltinsNum(1)})) +
        Show(Call("timeline_max_moment", {Call("timeline_add", {})})) +
        Show(Call("path_get_number", {ResourceBuiltinsNum(0)})) + Show(Call("path_get_point_speed", {ResourceBuiltinsNum(0), ResourceBuiltinsNum(0)})) +
        Show(Call("path_get_closed", {ResourceBuiltinsNum(4)})) + Show(Call("path_get_name", {Call("path_add", {})})) +
        Show(Call("object_get_name", {ResourceBuiltinsNum(0)})) + Show(Call("object_get_sprite", {ResourceBuiltinsNum(0)})) +
        Call("object_set_solid", {ResourceBuiltinsNum(0), ResourceBuiltinsNum(1)}) + " popz.v\n" + Show(Call("object_get_solid", {ResourceBuiltinsNum(0)})) +
        Show(Call("object_get_parent", {ResourceBuiltinsNum(3)})) +
        Call("object_add", {}) + " pop.v.v global $child$\n" +
        Call("object_set_parent", {" push.v global $child$\n", ResourceBuiltinsNum(0)}) + " popz.v\n" +
        Show(Call("object_is_ancestor", {" push.v global $child$\n", ResourceBuiltinsNum(0)})) +
        Show(Call("object_get_parent", {" push.v global $child$\n"})) +
        // Rooms: view 8 reads as empty; a missing room's instance is no one.
        Show(Call("array_length", {Call("room_get_viewport", {ResourceBuiltinsNum(0), ResourceBuiltinsNum(8)})})) +
        Show(Call("array_get", {Call("room_get_viewport", {ResourceBuiltinsNum(0), ResourceBuiltinsNum(8)}), ResourceBuiltinsNum(3)})) +
        Call("room_set_viewport", {ResourceBuiltinsNum(0), ResourceBuiltinsNum(2), ResourceBuiltinsNum(1), ResourceBuiltinsNum(5), ResourceBuiltinsNum(6), ResourceBuiltinsNum(70), ResourceBuiltinsNum(80)}) + " popz.v\n" +
        Show(Call("array_get", {Call("room_get_viewport", {ResourceBuiltinsNum(0), ResourceBuiltinsNum(2)}), ResourceBuiltinsNum(3)})) +
        Show(Call("room_get_name", {ResourceBuiltinsNum(0)})) + Show(Call("room_exists", {ResourceBuiltinsNum(5)})) +
        Show(Call("real", {Call("room_instance_add", {ResourceBuiltinsNum(5), ResourceBuiltinsNum(1), ResourceBuiltinsNum(2), ResourceBuiltinsNum(0)})})) +
        Show(Call("real", {Call("room_instance_add", {ResourceBuiltinsNum(0), ResourceBuiltinsNum(1), ResourceBuiltinsNum(2), ResourceBuiltinsNum(0)})}));
    Build(ResourceBuiltinsGame(2, body), "game.unx");
    ASSERT_EQ(Run(Path("game.unx") + " main"), 0) << Stderr();
    // Names: main, move_random, undefined, then exists 1. script_execute passes two arguments, so
    // count returns 2. script_execute_ext with offset 3 returns 0 and with offset 1 returns 2.
    // Offset 0 with count 1 returns 1. Path 0 has 1 point with speed 100, and a new path is named
    // __newpath1. object_set_solid makes object 0 read solid 1. Object 3's parent is -1. After
    // parenting, the new child's ancestor check shows 1 and its parent shows 0. View 8's viewport
    // array has length 5 with element 3 at 0, and view 2's element 3 becomes 70, the sixth
    // argument passed. The missing room's instance gives -1, and room 0's instance gives 100001.
    EXPECT_NE(Stdout().find("main\nmove_random\n<undefined>\n1\n2\n0\n2\n1\n0\n1\n100\n0\n__newpath1\n"
                            "shared\n0\n1\n-1\n1\n0\n5\n0\n70\nrm\n0\n-1\n100001\n"),
              std::string::npos)
        << Stdout() << Stderr();
}

TEST_F(ResourceBuiltinsEndToEnd, ArgumentErrorsAndMembersNotBuilt)
{
    // Each case pairs bytecode that should fail with a fragment of the error it must produce.
    struct Case {
        std::string call;
        const char* error;
    } cases[] = {
        {Call("sprite_get_nineslice", {}), "Invalid number of arguments to sprite_get_nineslice() - should be 1 argument"},
        {Call("sprite_set_nineslice", {ResourceBuiltinsNum(0)}),
         "Invalid number of arguments passed to sprite_set_nineslice() - should be 2 arguments"},
        {Call("asset_get_index", {}), "incorrect number of arguments to asset_get_index"},
        {Call("script_execute_ext", {ResourceBuiltinsNum(100001), Call("array_create", {ResourceBuiltinsNum(3), ResourceBuiltinsNum(5)}), ResourceBuiltinsNum(4)}),
         "array base offset 4 is out of range 0..3"},
        {Call("script_execute", {ResourceBuiltinsNum(100009)}), "Trying to execute non-existing script."},
        {Call("path_append", {ResourceBuiltinsNum(9), ResourceBuiltinsNum(0)}), "Appending to non-existing path."},
        {Call("object_delete", {ResourceBuiltinsNum(9)}), "Trying to delete non-existing object."},
        // A second object whose parent is the first: the first cannot take it as its parent.
        {Call("object_add", {}) + " pop.v.v global $child$\n" +
             Call("object_set_parent", {" push.v global $child$\n", ResourceBuiltinsNum(0)}) + " popz.v\n" +
             Call("object_set_parent", {ResourceBuiltinsNum(0), " push.v global $child$\n"}),
         "Creating a cycle in the parent relation."},
        {Call("object_set_parent", {ResourceBuiltinsNum(0), ResourceBuiltinsNum(7)}), "Setting a non-existing parent."},
        {Call("texturegroup_get_sprites", {ResourceBuiltinsStr("a"), ResourceBuiltinsNum(1)}),
         "texturegroup_get_sprites() - needs the name of the texture group"},
        // The sprite copies test existence before anything else.
        {Call("sprite_assign", {ResourceBuiltinsNum(0), ResourceBuiltinsNum(9)}), "Cannot assign to or from non-existing sprite"},
        {Call("sprite_merge", {ResourceBuiltinsNum(9), ResourceBuiltinsNum(0)}), "Cannot merge to or from non-existing sprite"},
        {Call("sprite_merge", {ResourceBuiltinsNum(0), ResourceBuiltinsNum(1)}), "sprite_merge() requires the destination sprite to have been duplicated"},
    };
    // Each case rebuilds game.unx over the previous one, and main discards the call's result.
    // Run's exit code is ignored, since the error may end the run. The message is searched for in
    // stdout and stderr together.
    for (const Case& c : cases) {
        Build(ResourceBuiltinsGame(2, c.call + " popz.v\n"), "game.unx");
        Run(Path("game.unx") + " main");
        EXPECT_NE((Stdout() + Stderr()).find(c.error), std::string::npos) << c.error << "\n" << Stdout() << Stderr();
    }
}

} // namespace
