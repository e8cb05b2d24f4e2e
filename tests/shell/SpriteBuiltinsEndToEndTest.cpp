// The sprite members of the drawing family in builder-made games with a
// 4-frame sprite of solid colours (red, green, blue, white): drawn by
// kiln-runner on a private X server and probed by pixel, and their
// refusals through runscript and the runner.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "GameBuilder_Format.h"
#include "Kasm_Syntax.h"
#include "library/RunScriptFixture.h"
#include "shell/CallScript.h"
#include "shell/FrameTestSupport.h"
#include "shell/ProcessTestSupport.h"

using namespace call_script;
using namespace process_test;

namespace {

// Four 8 x 8 pages of one colour each, their entries and the sprite.
const char* const kSprite =
    "page 8 8 png fill 0xFF0000FF\npage 8 8 png fill 0x00FF00FF\npage 8 8 png fill 0x0000FFFF\n"
    "page 8 8 png fill 0xFFFFFFFF\n"
    "entry 0 0 0 8 8 0 0 8 8 8 8\nentry 1 0 0 8 8 0 0 8 8 8 8\nentry 2 0 0 8 8 0 0 8 8 8 8\n"
    "entry 3 0 0 8 8 0 0 8 8 8 8\n"
    "sprite spr\n size 8 8\n bbox 0 7 7 0\n frame 0 1 2 3\nend\n";

// Play builds the game and runs it; Frame then reads the file the GUI event's screen_save wrote,
// under a directory named after the header's name "sprites", so Frame only has something to read
// after Play and the two names must agree.
class SpriteBuiltinsEndToEnd : public RunnerProcess {
protected:
    // A 128 x 96 layered game: the painter (sprite spr at 40, 70) runs draw
    // in its draw event; the GUI event saves the frame and ends the game.
    RunResult Play(const std::string& draw, const std::string& extra = "")
    {
        // The extra text goes between the painter object and the room, so sprites added there come
        // after spr and take index 1 onward; the room's one instance is object 0, the painter, at
        // (40, 70).
        Game("bin/assets/game.unx",
             "header\n version 17\n major 2\n name \"sprites\"\n window 128 96 0\n rooms 0\nend\n" +
                 std::string(kSprite) + "code painter_draw\n" + draw + " exit.i\nend\n"
                 "code painter_gui\n" + Do(C("screen_save", {S("frame.png")})) + Do(C("game_end")) +
                 " exit.i\nend\n"
                 "object painter\n sprite 0\n event 8 0 painter_draw\n event 8 64 painter_gui\nend\n" + extra +
                 "room shaded\n size 128 96\n colour 0\n speed 60\n"
                 " instance 40 70 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\nend\n");
        return Run("-noerrors");
    }
    frame_test::Png Frame() const { return frame_test::ReadPng(dir_ + "/home/.config/sprites/frame.png"); }
};

// Frame colours are read as R | G << 8 | B << 16, so the page fills give frame 0 = 0x0000FF, 1 =
// 0x00FF00, 2 = 0xFF0000 and 3 = 0xFFFFFF.
TEST_F(SpriteBuiltinsEndToEnd, MembersDrawTheFramesTheirArgumentsAndTheInstanceName)
{
    // Drawing needs an X server, so without one the test stops here instead of failing every
    // probe.
    ASSERT_FALSE(Xvfb_Display().empty()) << "no Xvfb";
    // image_speed 0 keeps image_index at 1, so draw_sprite's -1 (the instance's frame) stays
    // green, while draw_sprite_pos wraps -1 to frame 3; the stretched call covers x 10..26, y
    // 40..44, and the part call draws a 4 x 4 corner of frame 2 at x 100..104.
    const std::string draw =
        SetSelf("image_speed", N(0)) + SetSelf("image_index", N(1)) +
        Do(C("draw_sprite", {N(0), N(-1), N(10), N(10)})) +
        Do(C("draw_sprite_pos", {N(0), N(-1), N(30), N(10), N(38), N(10), N(38), N(18), N(30), N(18), N(1)})) +
        // Mirrored, a quarter turn, half transparent: pixel (px, py) lands
        // at (60 + py, 40 + px).
        Do(C("draw_sprite_ext", {N(0), N(0), N(60), N(40), N(-1), N(1), N(90), N(0xFFFFFF), N(0.5)})) +
        Do(C("draw_sprite_ext", {N(0), N(3), N(80), N(40), N(1), N(1), N(0), N(0x00FFFF), N(1)})) +
        Do(C("draw_sprite_stretched", {N(0), N(2), N(10), N(40), N(16), N(4)})) +
        Do(C("draw_sprite_part", {N(0), N(2), N(0), N(0), N(4), N(4), N(100), N(10)})) + Do(C("draw_self"));
    const RunResult r = Play(draw);
    EXPECT_EQ(r.status, 0) << r.out;
    ExpectNoSanitizerReport(r.out);
    const frame_test::Png frame = Frame();
    // Without a decoded frame the probes below would read nothing meaningful, so this stops the
    // test.
    ASSERT_TRUE(frame.ok) << r.out;
    const struct {
        const char* what;
        int x, y;
        uint32_t colour;
    } probes[] = {
        {"draw_sprite -1: the instance's frame 1", 13, 13, 0x00FF00},
        {"draw_sprite_pos -1 wraps to frame 3", 33, 13, 0xFFFFFF},
        {"blended white", 83, 43, 0x00FFFF},
        {"stretched", 24, 42, 0xFF0000},
        {"below the stretched frame", 13, 46, 0},
        {"part", 101, 11, 0xFF0000},
        {"beside the part", 105, 11, 0},
        {"draw_self", 43, 73, 0x00FF00},
        {"beside the turned frame", 58, 43, 0},
    };
    // Each probe lies a few pixels inside or just outside a drawn rectangle; "blended white" is
    // frame 3 multiplied by 0x00FFFF.
    for (const auto& p : probes)
        EXPECT_EQ(frame.At(p.x, p.y), p.colour) << p.what;
    // Both points lie inside the turned frame's square x 60..68, y 40..48; red at alpha 0.5 over
    // the black room gives red near 128 and green and blue 0.
    for (const auto& [x, y] : std::vector<std::pair<int, int>>{{61, 41}, {66, 46}}) {
        const uint32_t c = frame.At(x, y);
        EXPECT_NEAR(double(c & 0xFF), 128, 1.0) << x << "," << y;
        EXPECT_EQ(c >> 8, 0u) << x << "," << y;
    }
}

TEST_F(SpriteBuiltinsEndToEnd, DrawSelfWithoutASpriteIsRefused)
{
    // Only the refusal message is checked, not the exit status.
    ASSERT_FALSE(Xvfb_Display().empty()) << "no Xvfb";
    const RunResult r = Play(SetSelf("sprite_index", N(-1)) + Do(C("draw_self")));
    ExpectInOrder(r.out, {"Trying to draw non-existing sprite."});
    ExpectNoSanitizerReport(r.out);
}

using SpriteRefusals = RunScriptFixture;

// "missing" passes a string as argument 3 yet reports the missing sprite, while "typed" passes the
// same string with sprite 0 and reports the type, so the sprite check comes before the type check.
TEST_F(SpriteRefusals, MissingSpritesComeFirstAndTiledMembersNeedARoom)
{
    const struct {
        const char* name;
        Expr call;
        const char* message;
    } cases[] = {
        {"missing", C("draw_sprite", {N(9), N(0), S("x"), N(0)}), "Trying to draw non-existing sprite."},
        {"pos", C("draw_sprite_pos", {N(9), N(0), N(0), N(0), N(0), N(0), N(0), N(0), N(0), N(0), N(1)}),
         "Trying to draw non-existing sprite."},
        {"typed", C("draw_sprite", {N(0), N(0), S("x"), N(0)}), "draw_sprite argument 3 incorrect type"},
        {"context", C("draw_sprite_part", {N(0), N(-1), N(0), N(0), N(1), N(1), N(0), N(0)}),
         "draw_sprite_part() must be called in an instance context"},
        {"short", C("draw_sprite_ext", {N(0), N(0), N(0)}), "incorrect number of arguments to draw_sprite_ext"},
    };
    // Each case becomes a script of its own name, so each run below reaches exactly one refusal.
    std::string scripts;
    for (const auto& c : cases)
        scripts += Script(c.name, Do(c.call));
    // The tiled members get the same missing sprite 9 but are expected to finish with status 0,
    // since this game has no room.
    scripts += Script("quiet", Do(C("draw_sprite_tiled", {N(9), N(0), N(0), N(0)})) +
                                   Do(C("draw_sprite_tiled_ext", {N(9), N(0), N(0), N(0), N(1), N(1), N(0), N(1)})));
    Build("header\n version 17\n major 2\nend\n" + std::string(kSprite) + scripts, "game.unx");
    for (const auto& c : cases) {
        // A refused call ends the run with status 1 and its message on stderr.
        EXPECT_EQ(Run(Path("game.unx") + " " + c.name), 1) << c.name;
        EXPECT_NE(Stderr().find(c.message), std::string::npos) << c.name << "\n" << Stderr();
    }
    ASSERT_EQ(Run(Path("game.unx") + " quiet"), 0) << Stderr();
}

// The bytes of little-endian words.
std::string Words(std::initializer_list<uint32_t> words)
{
    // Each word adds four bytes, lowest first: 0x41200000 adds 00 00 20 41.
    std::string bytes;
    for (uint32_t w : words)
        for (int k = 0; k < 4; ++k)
            bytes += char(w >> (8 * k));
    return bytes;
}

// A skeleton sprite (its texts unreadable: the sprite stays, of kind 2) and a
// vector sprite of one triangle: each member that cannot draw a kind names
// itself and the kind.
TEST_F(SpriteRefusals, KindsAMemberCannotDrawAreRefusedByName)
{
    const std::string bones = Words({2, 0, 4, 4, 1}) + "jsonatls" + Words({1, 1, 4, 0});
    const uint32_t ten = 0x41200000, eighty = 0x42A00000, forty = 0x42200000;  // floats
    const std::string vector = Words({0, 0, 1, 1, 3, 0, 0, 0, 0, 1, 1, 1, 1, 1, 0xFF0000FF, 0xFF00FF00, 0, 0, 0, 3,
                                      0, 1, 0, 0, 0, 0, ten, 0, 0, ten, 0, 1, 2, 0, 1, 0, eighty, 0, forty, 1, 4, 2,
                                      0, 0, eighty, 0, forty, 2, 0x00008483});
    // count zeros plus the sprite make the call's argument total, count + 1.
    const struct {
        const char* member;
        int count;  // arguments after the sprite
    } members[] = {{"draw_sprite_pos", 10},  {"draw_sprite_part", 7},      {"draw_sprite_part_ext", 11},
                   {"draw_sprite_general", 15}, {"draw_sprite_stretched", 5}, {"draw_sprite_stretched_ext", 7}};
    struct Case {
        std::string name, message;
    };
    std::vector<Case> cases;
    std::string scripts;
    // Sprites are numbered in build order: spr 0, bones 1, vec 2.
    for (const auto& m : members)
        for (int sprite : {1, 2}) {
            // The vector sprites are drawn by the stretched members.
            if (sprite == 2 && std::string(m.member).find("stretched") != std::string::npos)
                continue;
            // The call is written by hand: count zero pushes, then the sprite pushed last, then
            // call.i with count + 1, for example draw_sprite_part with 7 zeros and argument total
            // 8.
            std::string call;
            for (int k = 0; k < m.count; ++k)
                call += N(0).code;
            call += N(sprite).code + " call.i " + m.member + " " + std::to_string(m.count + 1) + "\n";
            const std::string name = std::string(m.member) + "_" + std::to_string(sprite);
            scripts += Script(name, Do({call}));
            // Ten cases in all: six members for the skeleton sprite and four for the vector one,
            // named for example "draw_sprite_part_2".
            cases.push_back({name, std::string(m.member) + (sprite == 1 ? ": not supported for skeleton based sprites"
                                                                        : ": not supported for vector sprites")});
        }
    Build("header\n version 17\n major 2\nend\n" + std::string(kSprite) +
              "sprite bones\n size 8 8\n extended 2 2\n body \"" + GameBase64_Encode(bones) + "\"\nend\n"
              "sprite vec\n size 4 2\n extended 1 1\n body \"" + GameBase64_Encode(vector) + "\"\nend\n" + scripts,
          "game.unx");
    for (const Case& c : cases) {
        EXPECT_EQ(Run(Path("game.unx") + " " + c.name), 1) << c.name;
        // The trailing newline makes the message end its line, so a longer message with the same
        // start does not pass.
        EXPECT_NE(Stderr().find(c.message + "\n"), std::string::npos) << c.name << "\n" << Stderr();
    }
}

} // namespace

namespace {

// With a room to tile over, the tiled members refuse a skeleton sprite by
// name, as the other members do.
TEST_F(SpriteBuiltinsEndToEnd, TiledMembersRefuseSkeletonSpritesInARoom)
{
    // Unlike the body in the previous test, this skeleton sprite is built from readable JSON,
    // atlas and page directives.
    ASSERT_FALSE(Xvfb_Display().empty()) << "no Xvfb";
    const std::string bones =
        "sprite bones\n size 64 64\n extended 2 2\n skeleton 3\n skeleton-json " +
        kasm::QuoteString(R"({"bones": [{"name": "root"}], "animations": {"idle": {}}})") + "\n skeleton-atlas " +
        kasm::QuoteString("t.png\nsize: 16, 16\npx\n  xy: 0, 0\n  size: 16, 16\n") +
        "\n skeleton-page 16 16 fill 0xFFFFFFFF\nend\n";
    const struct {
        const char* member;
        Expr call;
    } cases[] = {
        {"draw_sprite_tiled", C("draw_sprite_tiled", {N(1), N(0), N(0), N(0)})},
        {"draw_sprite_tiled_ext", C("draw_sprite_tiled_ext", {N(1), N(0), N(0), N(0), N(1), N(1), N(0), N(1)})},
    };
    // Each case plays its own game with bones appended as extra, so sprite 1 is the skeleton
    // sprite and the call runs inside the shaded room, where the tiled members go on to check the
    // sprite's kind.
    for (const auto& c : cases) {
        const RunResult r = Play(Do(c.call), bones);
        // Only the message is checked; the exit status is not.
        ExpectInOrder(r.out, {std::string(c.member) + ": not supported for skeleton based sprites"});
        ExpectNoSanitizerReport(r.out);
    }
}

} // namespace
