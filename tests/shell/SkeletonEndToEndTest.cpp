// End to end: kiln-runner plays a builder game whose instance shows a
// skeleton sprite from its SPRT block: an arm of one bone that swings from
// pointing right to pointing up over the first second. The create event sets
// the animation and prints skeleton_animation_get(); frames saved at two
// steps show the limb moved; a collision event with a precise box above the
// root fires only once the arm's bounding polygon reaches its pixels, and an
// ellipse meets the arm only where it meets the polygon. A second arm, drawn
// and never tested for collisions, runs its animation-event event for the
// swing's user event with the event's values in event_data. The dark-colour
// tint of a slot reaches a game shader's uniform.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "GameBuilder.h"
#include "Kasm_Syntax.h"
#include "graphics/ShaderManagerM.h"
#include "shell/FrameTestSupport.h"
#include "shell/ProcessTestSupport.h"
#include "shell/XvfbSupport.h"

namespace {

namespace fs = std::filesystem;

std::string Quote(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

// The arm: a 20 x 4 region from the root along the bone, a bounding box over
// it; "swing" keys 0 -> 90 degrees over 1 s and holds until 3 s.
const char kJson[] =
    R"({"bones": [{"name": "root"}, {"name": "arm", "parent": "root", "length": 20}],)"
    R"( "slots": [{"name": "arm", "bone": "arm", "attachment": "arm"}, {"name": "box", "bone": "arm", "attachment": "box"}],)"
    R"( "skins": [{"name": "default", "attachments": {"arm": {"arm": {"x": 10, "width": 20, "height": 4}},)"
    R"(  "box": {"box": {"type": "boundingbox", "vertexCount": 4, "vertices": [0, -2, 20, -2, 20, 2, 0, 2]}}}}],)"
    R"( "events": {"mark": {"string": "unused"}},)"
    R"( "animations": {"idle": {}, "swing": {"bones": {"arm": {"rotate": [{"time": 0, "angle": 0}, {"time": 1, "angle": 90},)"
    R"(  {"time": 3, "angle": 90}]}}, "events": [{"time": 0.5, "name": "mark", "int": 7, "float": 2.5, "string": "hi"}]}}})";

// Prints event_data's value under key.
std::string SayEventData(const char* key)
{
    return std::string(" push.s \"") + key +
           "\"\n conv.s.v\n push.v builtin $event_data$\n call.i ds_map_find_value 2\n"
           " call.i show_debug_message 1\n popz.v\n";
}
// Prints collision_ellipse(x1, y1, x2, y2, object 0, precise, not me).
std::string Ellipse(double x1, double y1, double x2, double y2)
{
    std::string code;
    for (double v : {0.0, 1.0, 0.0, y2, x2, y1, x1})
        code += " push.d " + std::to_string(v) + "\n conv.d.v\n";
    return code + " call.i collision_ellipse 7\n call.i show_debug_message 1\n popz.v\n";
}

// A "mask" statement's rows for a solid square of n pixels.
std::string SolidMaskRows(int n)
{
    std::string rows;
    for (int i = 0; i < n; ++i)
        rows += " \"" + std::string(size_t(n), '#') + "\"";
    return rows;
}

const char kAtlas[] = "arm.png\nsize: 16, 16\narm\n  xy: 0, 0\n  size: 16, 16\n";

TEST(SkeletonEndToEnd, AnInstanceSwingsItsArmAndCollidesWithItsPolygon)
{
    ASSERT_FALSE(Xvfb_Display().empty()) << "no Xvfb";
    const std::string game =
        "header\n version 17\n name \"skeleton\"\n window 128 96 0\n rooms 0\n display \"Skeleton\"\nend\n"
        "code init\n push.d 0\n conv.d.v\n pop.v.v global $steps$\n exit.i\nend\n"
        "global init\n"
        "code armcreate\n push.s \"swing\"\n conv.s.v\n call.i skeleton_animation_set 1\n popz.v\n"
        " call.i skeleton_animation_get 0\n call.i show_debug_message 1\n popz.v\n"
        " push.v builtin $event_data$\n call.i show_debug_message 1\n popz.v\n exit.i\nend\n"
        "code animevent\n push.s \"event\"\n conv.s.v\n call.i show_debug_message 1\n popz.v\n" +
        SayEventData("name") + SayEventData("track") + SayEventData("integer") + SayEventData("float") +
        SayEventData("string") + " exit.i\nend\n"
        "code hit\n push.s \"hit\"\n conv.s.v\n call.i show_debug_message 1\n popz.v\n"
        " push.v global $steps$\n call.i show_debug_message 1\n popz.v\n exit.i\nend\n"
        "code step\n push.v global $steps$\n push.d 1\n add.d.v\n pop.v.v global $steps$\n exit.i\nend\n"
        "code gui\n"
        " push.v global $steps$\n push.d 2\n set.d.v eq\n bf notfirst\n"
        " push.s \"a.png\"\n conv.s.v\n call.i screen_save 1\n popz.v\n"
        "notfirst:\n"
        // Half way (45 degrees): an ellipse beside the arm inside its box,
        // then one over the arm's middle.
        " push.v global $steps$\n push.d 30\n set.d.v eq\n bf nothalf\n"
        " push.s \"ellipses\"\n conv.s.v\n call.i show_debug_message 1\n popz.v\n" +
        Ellipse(60, 30, 70, 40) + Ellipse(68, 38, 74, 44) +
        "nothalf:\n"
        " push.v global $steps$\n push.d 60\n set.d.v eq\n bf going\n"
        " push.s \"b.png\"\n conv.s.v\n call.i screen_save 1\n popz.v\n call.i game_end 0\n popz.v\n"
        "going:\n exit.i\nend\n"
        "code dancercreate\n push.s \"swing\"\n conv.s.v\n call.i skeleton_animation_set 1\n popz.v\n exit.i\nend\n"
        "object arm\n sprite 0\n event 0 0 armcreate\n event 4 1 hit\nend\n"
        "object target\n sprite 1\nend\n"
        "object saver\n event 3 0 step\n event 8 64 gui\nend\n"
        "object dancer\n sprite 0\n event 0 0 dancercreate\n event 7 59 animevent\nend\n"
        "room drawn\n size 128 96\n colour 0x808080\n speed 60\n"
        " instance 64 48 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
        " instance 60 24 1 100002 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
        " instance 0 0 2 100003 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
        " instance 20 90 3 100004 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
        "end\n"
        "page 64 64 png fill 0x0000FFFF\n"
        "entry 0 0 0 8 8 0 0 8 8 8 8\n"
        "sprite spr_arm\n size 64 64\n extended 2 2\n skeleton 3\n skeleton-json " +
        Quote(kJson) + "\n skeleton-atlas " + Quote(kAtlas) +
        "\n skeleton-page 16 16 fill 0xFF0000FF\nend\n"
        // A precise target whose mask is solid throughout.
        "sprite spr_target\n size 8 8\n bbox 0 7 7 0\n collision 1\n frame 0\n mask" + SolidMaskRows(8) + "\nend\n";
    std::vector<uint8_t> file;
    std::vector<GameBuilderError> errors;
    ASSERT_TRUE(GameBuilder_Build(game, file, errors)) << (errors.empty() ? "" : errors[0].message);
    frame_test::GameRun run;
    ASSERT_TRUE(frame_test::PlayGame(file, "kiln_skeleton", &run));
    EXPECT_TRUE(run.exitedZero) << run.log;
    EXPECT_NE(run.log.find("swing\n-1\n"), std::string::npos) << run.log;
    // The user event half way through the swing, once, with its values.
    const size_t event = run.log.find("event\n");
    const std::string values = "event\nmark\n0\n7\n2.50\nhi\n";
    EXPECT_EQ(run.log.substr(event, values.size()), values) << run.log;
    EXPECT_EQ(run.log.find("event\n", event + 1), std::string::npos) << run.log;

    const frame_test::Png a = frame_test::ReadPng(run.dir + "/.config/skeleton/a.png");
    const frame_test::Png b = frame_test::ReadPng(run.dir + "/.config/skeleton/b.png");
    ASSERT_TRUE(a.ok && b.ok) << run.log;
    const uint32_t grey = 0x808080u;
    // At step 2 the arm points right from (64, 48); at step 60 it points up.
    EXPECT_NE(a.At(74, 48), grey);
    EXPECT_EQ(a.At(64, 38), grey);
    EXPECT_EQ(b.At(74, 48), grey);
    EXPECT_NE(b.At(64, 38), grey);
    EXPECT_EQ(a.At(74, 48), b.At(64, 38));  // the region's colour both times

    const size_t ellipses = run.log.find("ellipses\n");
    ASSERT_NE(ellipses, std::string::npos) << run.log;
    // The first ellipse lies in the arm's box but beside its polygon.
    const std::string expected = "ellipses\n-4\nref 100001\n";
    EXPECT_EQ(run.log.substr(ellipses, expected.size()), expected) << run.log;

    // The precise box (60..68, 24..32) lies above the root: the arm's
    // polygon first covers its pixel (67, 31) at about 74 degrees (step 49);
    // the polygon's box would meet the target's box from about 48 degrees
    // (step 32).
    const size_t at = run.log.find("hit\n");
    ASSERT_NE(at, std::string::npos) << run.log;
    const int first = std::stoi(run.log.substr(at + 4));
    EXPECT_GE(first, 42) << run.log;
    EXPECT_LT(first, 60) << run.log;

    std::error_code ignored;
    fs::remove_all(run.dir, ignored);
}

// The dark-colour tint reaches a game shader on Mesa: a shader that paints
// kl_SpineTintBlackColour draws two skeletons of two square regions, the
// left slot with dark colour 336699, the right without one; the first at
// draw colour white, the second at yellow (0x00FFFF), which scales the
// tint's red, green and blue by the colour's.
TEST(SkeletonEndToEnd, TheDarkColourTintReachesAGameShader)
{
    ASSERT_FALSE(Xvfb_Display().empty()) << "no Xvfb";
    const char json[] =
        R"({"bones": [{"name": "root"}],)"
        R"( "slots": [{"name": "left", "bone": "root", "attachment": "l", "dark": "336699"},)"
        R"(  {"name": "right", "bone": "root", "attachment": "r"}],)"
        R"( "skins": [{"name": "default", "attachments": {"left": {"l": {"path": "px", "x": -12, "width": 16, "height": 16}},)"
        R"(  "right": {"r": {"path": "px", "x": 12, "width": 16, "height": 16}}}}],)"
        R"( "animations": {"idle": {}}})";
    const char atlas[] = "t.png\nsize: 16, 16\npx\n  xy: 0, 0\n  size: 16, 16\n";
    const std::string vertex = std::string(kVertexPrefix) + kVertexPreamble +
                               "attribute vec3 in_Position;\nattribute vec4 in_Colour;\n"
                               "attribute vec2 in_TextureCoord;\n"
                               "void main()\n{\n"
                               "    gl_Position = kl_Matrices[MATRIX_WORLD_VIEW_PROJECTION] * vec4(in_Position, 1.0);\n}\n";
    const std::string fragment = std::string(kFragmentPrefix) + kFragmentPreamble +
                                 "uniform vec4 kl_SpineTintBlackColour;\n"
                                 "void main()\n{\n    gl_FragColor = vec4(kl_SpineTintBlackColour.rgb, 1.0);\n}\n";
    // draw_skeleton(0, "", "", 0, x, y, 1, 1, 0, colour, 1)
    auto draw = [](double x, double y, double colour) {
        std::string code;
        for (double v : {1.0, colour, 0.0, 1.0, 1.0, y, x, 0.0})
            code += " push.d " + std::to_string(v) + "\n conv.d.v\n";
        return code + " push.s \"\"\n conv.s.v\n push.s \"\"\n conv.s.v\n push.d 0\n conv.d.v\n"
                      " call.i draw_skeleton 11\n popz.v\n";
    };
    const std::string game =
        "header\n version 17\n name \"tint\"\n window 96 96 0\n rooms 0\n display \"Tint\"\nend\n"
        "code paint\n push.d 0\n conv.d.v\n call.i shader_set 1\n popz.v\n" + draw(40, 30, 0xFFFFFF) +
        draw(40, 70, 0x00FFFF) + " call.i shader_reset 0\n popz.v\n exit.i\nend\n"
        "code gui\n push.s \"t.png\"\n conv.s.v\n call.i screen_save 1\n popz.v\n"
        " call.i game_end 0\n popz.v\n exit.i\nend\n"
        "object painter\n event 8 0 paint\n event 8 64 gui\nend\n"
        "room drawn\n size 96 96\n colour 0x808080\n speed 60\n"
        " instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\nend\n"
        "shader tint kind 1\n vertex " + kasm::QuoteString(vertex) + "\n fragment " + kasm::QuoteString(fragment) +
        "\n attribute \"in_Position\"\n attribute \"in_Colour\"\n attribute \"in_TextureCoord\"\nend\n"
        "sprite spr_tint\n size 64 64\n extended 2 2\n skeleton 3\n skeleton-json " + Quote(json) +
        "\n skeleton-atlas " + Quote(atlas) + "\n skeleton-page 16 16 fill 0xFFFFFFFF\nend\n";
    std::vector<uint8_t> file;
    std::vector<GameBuilderError> errors;
    ASSERT_TRUE(GameBuilder_Build(game, file, errors)) << (errors.empty() ? "" : errors[0].message);
    frame_test::GameRun run;
    ASSERT_TRUE(frame_test::PlayGame(file, "kiln_tint", &run));
    EXPECT_TRUE(run.exitedZero) << run.log;
    const frame_test::Png png = frame_test::ReadPng(run.dir + "/.config/tint/t.png");
    ASSERT_TRUE(png.ok) << run.log;
    const struct {
        int x, y;
        uint32_t colour;  // R | G << 8 | B << 16
        const char* what;
    } probes[] = {
        {28, 30, 0x996633, "the dark slot at white"},
        {52, 30, 0x000000, "the slot without a dark colour"},
        {28, 70, 0x006633, "the dark slot at yellow"},
        {52, 70, 0x000000, "the slot without a dark colour at yellow"},
        {80, 10, 0x808080, "the room colour"},
    };
    for (const auto& p : probes)
        EXPECT_EQ(png.At(p.x, p.y) & 0xFFFFFF, p.colour)
            << p.what << ": " << std::hex << (png.At(p.x, p.y) & 0xFFFFFF) << "\n" << run.log;
    std::error_code ignored;
    fs::remove_all(run.dir, ignored);
}

} // namespace
