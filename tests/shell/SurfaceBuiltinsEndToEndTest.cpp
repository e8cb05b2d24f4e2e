// The surface built-ins in builder-made games: played by kiln-runner on a
// private X server (targets, pixel reads, saving, copying, resizing, drawing
// a surface mirrored, turned, tinted and half transparent into the frame),
// and the size refusals through runscript, which needs no window for them.
#include <filesystem>
#include <string>
#include <vector>

#include "library/RunScriptFixture.h"
#include "shell/CallScript.h"
#include "shell/FrameTestSupport.h"
#include "shell/ProcessTestSupport.h"

using namespace call_script;
using namespace process_test;

namespace {

class SurfaceBuiltinsEndToEnd : public RunnerProcess {
protected:
    // A 128 x 96 layered game whose one instance runs draw in its draw event
    // and gui in its GUI event, then ends the game.
    RunResult Play(const std::string& draw, const std::string& gui)
    {
        Game("bin/assets/game.unx",
             "header\n version 17\n major 2\n name \"surfaces\"\n window 128 96 0\n rooms 0\nend\n"
             "code painter_draw\n" + draw + " exit.i\nend\n"
             "code painter_gui\n" + gui + Do(C("game_end")) + " exit.i\nend\n"
             "object painter\n event 8 0 painter_draw\n event 8 64 painter_gui\nend\n"
             "room shaded\n size 128 96\n colour 0\n speed 60\n"
             " instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\nend\n");
        return Run("-noerrors");
    }
    std::string Saved(const char* name) const { return dir_ + "/home/.config/surfaces/" + name; }
};

std::vector<std::string> SurfaceBuiltinsLines(const std::string& text, const std::string& marker)
{
    std::vector<std::string> out;
    size_t at = 0;
    while ((at = text.find(marker, at)) != std::string::npos) {
        const size_t end = text.find('\n', at);
        out.push_back(text.substr(at + marker.size(), end - at - marker.size()));
        at = end;
    }
    return out;
}

// show_debug_message of "@" and the value, so the lines stand out of the
// runner's own output.
std::string SurfaceBuiltinsOut(const Expr& e)
{
    return Print(C("string_concat", {S("@"), C("string", {e})}));
}

TEST_F(SurfaceBuiltinsEndToEnd, TargetsPixelsSavingCopyingAndDrawing)
{
    ASSERT_FALSE(Xvfb_Display().empty()) << "no Xvfb";
    // s: 20 x 10, left half red, right half green; t: 32 x 32.
    const std::string make =
        Set("s", C("surface_create", {N(20), N(10)})) + SurfaceBuiltinsOut(C("surface_set_target", {G("s")})) +
        SurfaceBuiltinsOut(C("surface_get_target")) + SurfaceBuiltinsOut(G("s")) + Do(C("draw_clear_alpha", {N(0x0000FF), N(1)})) +
        Do(C("draw_set_colour", {N(0x00FF00)})) + Do(C("draw_rectangle", {N(10), N(0), N(19), N(9), N(0)})) +
        SurfaceBuiltinsOut(C("surface_reset_target")) + SurfaceBuiltinsOut(C("surface_get_target")) +
        SurfaceBuiltinsOut(C("surface_getpixel_ext", {G("s"), N(1), N(1)})) + SurfaceBuiltinsOut(C("surface_getpixel", {G("s"), N(1), N(1)})) +
        SurfaceBuiltinsOut(C("surface_getpixel", {G("s"), N(15), N(5)})) + SurfaceBuiltinsOut(C("surface_getpixel_ext", {G("s"), N(100), N(5)})) +
        SurfaceBuiltinsOut(C("surface_getpixel_ext", {G("s"), N(-1), N(0)}));
    const std::string save = Do(C("surface_save", {G("s"), S("whole.png")})) +
                             Do(C("surface_save_part", {G("s"), S("part.png"), N(16), N(6), N(10), N(10)})) +
                             Do(C("surface_save_part", {G("s"), S("none.png"), N(0), N(0), N(0), N(5)})) +
                             Do(C("surface_save", {G("s"), S("../escaped.png")}));
    // The copy keeps the blend mode, the target and the stack as they were.
    const std::string copy = Set("t", C("surface_create", {N(32), N(32)})) + Do(C("gpu_set_blendmode", {N(1)})) +
                             Do(C("surface_copy", {G("t"), N(4), N(4), G("s")})) + SurfaceBuiltinsOut(C("gpu_get_blendmode")) +
                             SurfaceBuiltinsOut(C("surface_get_target")) + SurfaceBuiltinsOut(C("surface_getpixel_ext", {G("t"), N(5), N(5)})) +
                             SurfaceBuiltinsOut(C("surface_getpixel_ext", {G("t"), N(1), N(1)})) +
                             Do(C("gpu_set_blendmode", {N(0)}));
    const std::string sizes =
        SurfaceBuiltinsOut(C("surface_resize", {G("t"), N(8192), N(8)})) + SurfaceBuiltinsOut(C("surface_get_width", {G("t")})) +
        SurfaceBuiltinsOut(C("surface_get_depth_disable")) + Do(C("surface_depth_disable", {N(1)})) +
        SurfaceBuiltinsOut(C("surface_get_depth_disable")) + Set("big", C("surface_create", {N(9000), N(9000)})) +
        Do(C("surface_free", {G("big")})) + Do(C("surface_depth_disable", {N(0)})) + Do(C("surface_free", {G("t")})) +
        SurfaceBuiltinsOut(C("surface_exists", {G("t")})) + SurfaceBuiltinsOut(C("surface_get_width", {G("t")})) + Do(C("surface_free", {N(-1)}));
    // Mirrored, turned a quarter, tinted and half transparent, into the
    // black frame at (100, 50).
    const std::string draw = Do(C("draw_surface_ext", {G("s"), N(100), N(50), N(-1), N(1), N(90), N(0xFFFFFF), N(0.5)}));
    const RunResult r = Play(make + save + copy + sizes + draw,
                             Do(C("screen_save", {S("frame.png")})));
    EXPECT_EQ(r.status, 0) << r.out;
    ExpectNoSanitizerReport(r.out);
    const std::vector<std::string> out = SurfaceBuiltinsLines(r.out, "@");
    const std::vector<std::string> want = {"1", "", "", "1", "", "4278190335", "255", "65280", "0", "0",
                                           "1", "", "4278190335", "0", "1", "8192", "0", "1", "0", "-1"};
    ASSERT_EQ(out.size(), want.size()) << r.out;
    for (size_t i = 0; i < want.size(); i++)
        if (!want[i].empty()) {
            EXPECT_EQ(out[i], want[i]) << i;
        }
    EXPECT_EQ(out[1], out[2]) << "the target is the surface";
    // Outside surface_set_target the draw event's target is the application
    // surface; the copy leaves it so.
    EXPECT_NE(out[4], out[2]);
    EXPECT_EQ(out[11], out[4]);

    const frame_test::Png whole = frame_test::ReadPng(Saved("whole.png"));
    ASSERT_TRUE(whole.ok) << r.out;
    EXPECT_EQ(whole.width, 20);
    EXPECT_EQ(whole.height, 10);
    EXPECT_EQ(whole.At(2, 2), 0x0000FFu);
    EXPECT_EQ(whole.At(17, 8), 0x00FF00u);
    const frame_test::Png part = frame_test::ReadPng(Saved("part.png"));
    ASSERT_TRUE(part.ok);
    EXPECT_EQ(part.width, 4) << "clipped to the surface";
    EXPECT_EQ(part.height, 4);
    EXPECT_FALSE(std::filesystem::exists(Saved("none.png")));
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/home/.config/escaped.png"));

    // Surface pixel (px, py) lands at (100 + py, 50 + px) after the mirror
    // and the quarter turn; half of red and green over black.
    const frame_test::Png frame = frame_test::ReadPng(Saved("frame.png"));
    ASSERT_TRUE(frame.ok) << r.out;
    const struct {
        int x, y;
        int r, g;
    } probes[] = {{104, 53, 128, 0}, {108, 58, 128, 0}, {104, 63, 0, 128}, {101, 68, 0, 128},
                  {95, 55, 0, 0},    {112, 55, 0, 0},   {104, 45, 0, 0},   {104, 72, 0, 0}};
    for (const auto& p : probes) {
        const uint32_t c = frame.At(p.x, p.y);
        EXPECT_NEAR(double(c & 0xFF), p.r, 1.0) << p.x << "," << p.y;
        EXPECT_NEAR(double(c >> 8 & 0xFF), p.g, 1.0) << p.x << "," << p.y;
        EXPECT_EQ(c >> 16, 0u) << p.x << "," << p.y;
    }
}

TEST_F(SurfaceBuiltinsEndToEnd, InUseSurfacesAndTheDeepestTargetAreRefused)
{
    ASSERT_FALSE(Xvfb_Display().empty()) << "no Xvfb";
    // Freeing the current target is refused (after the reset it frees: the
    // test above frees a surface surface_copy had as its target).
    const std::string make = Set("s", C("surface_create", {N(8), N(8)}));
    RunResult r = Play(make + Do(C("surface_set_target", {G("s")})) + Do(C("surface_free", {G("s")})), "");
    ExpectInOrder(r.out, {"Surface in use via surface_set_target(). It can not be freed until it has been removed "
                          "from the surface stack."});
    // The draw event draws into the application surface, the first of the
    // 17 entries: sixteen nested targets, and the next raises.
    std::string nested;
    for (int i = 0; i < 16; i++)
        nested += Do(C("surface_set_target", {G("s")}));
    r = Play(make + nested + SurfaceBuiltinsOut(N(16)) + Do(C("surface_set_target", {G("s")})), "");
    ExpectInOrder(r.out, {"@16", "Surface stack is full - ensure surface_reset_target() is called for each "
                                 "surface_set_target()."});
    ExpectNoSanitizerReport(r.out);
}

// buffer_get_surface writes the surface's rows, top first, at the offset (a
// grow buffer grows); buffer_set_surface puts them back into another
// surface, and a buffer too short for the surface from the offset changes
// nothing.
TEST_F(SurfaceBuiltinsEndToEnd, BuffersTakeAndGiveSurfacePixels)
{
    ASSERT_FALSE(Xvfb_Display().empty()) << "no Xvfb";
    // s: 4 x 2, red with its right half green.
    const std::string make = Set("s", C("surface_create", {N(4), N(2)})) + Do(C("surface_set_target", {G("s")})) +
                             Do(C("draw_clear_alpha", {N(0x0000FF), N(1)})) + Do(C("draw_set_colour", {N(0x00FF00)})) +
                             Do(C("draw_rectangle", {N(2), N(-1), N(5), N(3), N(0)})) +
                             Do(C("surface_reset_target"));
    const std::string take = Set("b", C("buffer_create", {N(4), N(1), N(1)})) +
                             Do(C("buffer_get_surface", {G("b"), G("s"), N(4)})) + SurfaceBuiltinsOut(C("buffer_tell", {G("b")})) +
                             SurfaceBuiltinsOut(C("buffer_peek", {G("b"), N(4), N(5)})) +
                             SurfaceBuiltinsOut(C("buffer_peek", {G("b"), N(4 + 3 * 4), N(5)})) +
                             SurfaceBuiltinsOut(C("buffer_peek", {G("b"), N(4 + 7 * 4), N(5)}));
    // Pixel (0, 0) made blue in the buffer, then the whole into t.
    const std::string give = Do(C("buffer_poke", {G("b"), N(4), N(5), N(4294901760.0)})) +
                             Set("t", C("surface_create", {N(4), N(2)})) +
                             Do(C("buffer_set_surface", {G("b"), G("t"), N(4)})) +
                             SurfaceBuiltinsOut(C("surface_getpixel_ext", {G("t"), N(0), N(0)})) +
                             SurfaceBuiltinsOut(C("surface_getpixel_ext", {G("t"), N(1), N(1)})) +
                             SurfaceBuiltinsOut(C("surface_getpixel_ext", {G("t"), N(3), N(1)})) +
                             Set("f", C("buffer_create", {N(31), N(0), N(1)})) +
                             Do(C("buffer_set_surface", {G("f"), G("t"), N(0)})) +
                             SurfaceBuiltinsOut(C("surface_getpixel_ext", {G("t"), N(0), N(0)}));
    const RunResult r = Play(make + take + give + Do(C("buffer_get_surface", {G("b"), N(99), N(0)})), "");
    ExpectNoSanitizerReport(r.out);
    const std::vector<std::string> out = SurfaceBuiltinsLines(r.out, "@");
    const std::vector<std::string> want = {"36",         "4278190335", "4278255360", "4278255360",
                                           "4294901760", "4278190335", "4278255360", "4294901760"};
    EXPECT_EQ(out, want) << r.out;
    ExpectInOrder(r.out, {"surface does not exist 99"});
}

// Resizing the application surface is a request: the surface keeps its size
// for the rest of the frame and has the new one at the next.
TEST_F(SurfaceBuiltinsEndToEnd, TheApplicationSurfaceResizesAtTheNextFrame)
{
    ASSERT_FALSE(Xvfb_Display().empty()) << "no Xvfb";
    const Expr app{" push.v builtin $application_surface$\n"};
    const std::string draw = SurfaceBuiltinsOut(C("surface_get_width", {app})) +
                             SurfaceBuiltinsOut(C("surface_resize", {app, N(100), N(80)})) + SurfaceBuiltinsOut(C("surface_get_width", {app}));
    Game("bin/assets/game.unx",
         "header\n version 17\n major 2\n name \"surfaces\"\n window 128 96 0\n rooms 0\nend\n"
         "code painter_create\n" + Set("n", N(0)) + " exit.i\nend\n"
         "code painter_draw\n" + draw + " exit.i\nend\n"
         "code painter_gui\n push.v global $n$\n push.d 1\n add.d.v\n pop.v.v global $n$\n"
         " push.v global $n$\n push.d 2\n set.d.v ge\n bf running\n" + Do(C("game_end")) +
         " exit.i\nrunning:\n exit.i\nend\n"
         "object painter\n event 0 0 painter_create\n event 8 0 painter_draw\n event 8 64 painter_gui\nend\n"
         "room shaded\n size 128 96\n colour 0\n speed 60\n"
         " instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\nend\n");
    const RunResult r = Run("-noerrors");
    EXPECT_EQ(r.status, 0) << r.out;
    const std::vector<std::string> want = {"128", "1", "128", "100", "1", "100"};
    EXPECT_EQ(SurfaceBuiltinsLines(r.out, "@"), want) << r.out;
}

using SurfaceSizes = RunScriptFixture;

TEST_F(SurfaceSizes, SizesAreCheckedBeforeTheCore)
{
    const struct {
        const char* name;
        Expr call;
        const char* message;
    } cases[] = {
        {"zero", C("surface_create", {N(0), N(10)}),
         "Can't create a surface with either a width or height with a value less than or equal to zero"},
        {"wide", C("surface_resize", {N(-5), N(8193), N(8)}), "Invalid surface dimensions"},
        {"flat", C("surface_resize", {N(-5), N(8), N(0)}), "Invalid surface dimensions"},
        {"missing", C("surface_resize", {N(-5), N(8192), N(8)}), "Surface does not exist"},
        {"ext", C("surface_create_ext", {S("x"), N(8), N(8)}), "surface_create_ext() not supported"},
        {"draw", C("draw_surface", {N(3), N(0), N(0)}), "Trying to use non-existing surface."},
        {"pixel", C("surface_getpixel", {N(3), N(0), N(0)}), "Trying to use non-existing surface."},
    };
    std::string scripts;
    for (const auto& c : cases)
        scripts += Script(c.name, Do(c.call));
    // Without a room the tiled members do nothing, not even for a missing
    // surface; freeing -1 is nothing either.
    scripts += Script("quiet", Do(C("draw_surface_tiled", {N(3), N(0), N(0)})) + Do(C("surface_free", {N(-1)})) +
                                   Print(C("surface_get_target_ext", {N(4)})) + Print(C("surface_get_width", {N(3)})));
    Build("header\n version 17\n major 2\nend\n" + scripts, "game.unx");
    for (const auto& c : cases) {
        EXPECT_EQ(Run(Path("game.unx") + " " + c.name), 1) << c.name;
        EXPECT_NE(Stderr().find(std::string(c.message) + "\n"), std::string::npos) << c.name << "\n" << Stderr();
    }
    ASSERT_EQ(Run(Path("game.unx") + " quiet"), 0) << Stderr();
    EXPECT_EQ(Stdout(), "-1\n-1\nresult: 0\n");
}

} // namespace
