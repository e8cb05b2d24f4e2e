// End to end: kiln-runner plays an older-format builder game whose draw event
// sets the draw colour and a FONT font and draws text with draw_text, left-
// and right-aligned, with draw_text_colour blending red into green along a
// line, then with the default font; a GUI event saves the frame. The glyph
// cells (solid white on their page) land where the pen and the alignment put
// them, and the default font's glyphs leave pixels in their box.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "GameBuilder.h"
#include "library/RunScriptFixture.h"
#include "shell/CallScript.h"
#include "shell/FrameTestSupport.h"
#include "shell/ProcessTestSupport.h"
#include "shell/XvfbSupport.h"

namespace {

namespace fs = std::filesystem;

using frame_test::Png;
using frame_test::ReadPng;
using namespace call_script;

std::string TextDrawNum(double v)
{
    return " push.d " + std::to_string(v) + "\n conv.d.v\n";
}

std::string TextDrawStr(const char* s)
{
    return std::string(" push.s \"") + s + "\"\n conv.s.v\n";
}

// draw_text(x, y, text): the arguments are pushed last first.
std::string DrawText(double x, double y, const char* text)
{
    return TextDrawStr(text) + TextDrawNum(y) + TextDrawNum(x) + " call.i draw_text 3\n popz.v\n";
}

std::string Call1(const char* name, double v)
{
    return TextDrawNum(v) + " call.i " + name + " 1\n popz.v\n";
}

TEST(TextDrawEndToEnd, DrawTextPlacesFontGlyphsByPenAndAlignment)
{
    ASSERT_FALSE(Xvfb_Display().empty()) << "no Xvfb";
    const std::string draw = "code drawer_draw\n" + Call1("draw_set_colour", 0xFF0000) + Call1("draw_set_font", 0) +
                             DrawText(4, 4, "AB") +
                             // draw_text_colour(30, 4, "AB", red, green, green, red, 1)
                             TextDrawNum(1) + TextDrawNum(0x0000FF) + TextDrawNum(0x00FF00) + TextDrawNum(0x00FF00) + TextDrawNum(0x0000FF) + TextDrawStr("AB") +
                             TextDrawNum(4) + TextDrawNum(30) + " call.i draw_text_colour 8\n popz.v\n" +
                             Call1("draw_set_halign", 2) + DrawText(60, 30, "A") + Call1("draw_set_font", -1) +
                             Call1("draw_set_halign", 0) + DrawText(2, 30, "##") + " exit.i\nend\n";
    const std::string game =
        std::string("header\n version 17\n major 1\n name \"textdraw\"\n window 64 48 0\n rooms 0\n"
                    " display \"Text\"\nend\n") +
        draw +
        "code saver_gui\n push.s \"frame.png\"\n conv.s.v\n call.i screen_save 1\n popz.v\n"
        " call.i game_end 0\n popz.v\n exit.i\nend\n"
        "object drawer\n event 8 0 drawer_draw\nend\n"
        "object saver\n event 8 64 saver_gui\nend\n"
        "room drawn\n size 64 48\n colour 0x808080\n speed 60\n"
        " instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
        " instance 0 0 1 100002 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
        "end\n"
        "page 16 16 png fill 0xFFFFFFFF\n"
        "entry 0 0 0 16 16 0 0 16 16 16 16\n"
        // Both glyphs show the same solid 8 x 14 cell and advance 12.
        "font mono\n entry 0\n glyph 65 2 1 8 14 12 0\n glyph 66 2 1 8 14 12 0\nend\n";
    std::vector<uint8_t> file;
    std::vector<GameBuilderError> errors;
    ASSERT_TRUE(GameBuilder_Build(game, file, errors)) << (errors.empty() ? "" : errors[0].message);
    frame_test::GameRun run;
    ASSERT_TRUE(frame_test::PlayGame(file, "kiln_textdraw", &run));
    EXPECT_TRUE(run.exitedZero) << run.log;
    const Png png = ReadPng(run.dir + "/.config/textdraw/frame.png");
    ASSERT_TRUE(png.ok) << run.log;
    ASSERT_EQ(png.width, 64);
    ASSERT_EQ(png.height, 48);
    const uint32_t blue = 0xFF0000, grey = 0x808080;  // R | G << 8 | B << 16
    struct Probe {
        int x, y;
        uint32_t colour;
        const char* what;
    };
    // A glyph's quad is its cell with a one-texel frame: (pen - 1, y - 1) to (pen + 9, y + 15).
    const Probe probes[] = {
        {8, 10, blue, "A at the pen"},
        {14, 10, grey, "the gap between A's quad and B's"},
        {20, 10, blue, "B one advance on"},
        {27, 10, grey, "past B"},
        {52, 36, blue, "A right-aligned to x 60 (its advance 12 back)"},
        {46, 36, grey, "left of the right-aligned A"},
        {60, 36, grey, "right of the right-aligned A"},
    };
    for (const Probe& p : probes)
        EXPECT_EQ(png.At(p.x, p.y) & 0xFFFFFF, p.colour) << p.what;
    // The colour form: A's left edge nearly red, B's right edge nearly green.
    const uint32_t left = png.At(31, 10), right = png.At(49, 10);
    EXPECT_GT(left & 0xFF, 180u) << std::hex << left;
    EXPECT_LT((left >> 8) & 0xFF, 80u) << std::hex << left;
    EXPECT_GT((right >> 8) & 0xFF, 180u) << std::hex << right;
    EXPECT_LT(right & 0xFF, 80u) << std::hex << right;
    // The default font: some pixels of the two glyphs differ from the room.
    int marked = 0;
    for (int y = 30; y < 46; ++y)
        for (int x = 2; x < 24; ++x)
            marked += (png.At(x, y) & 0xFFFFFF) != grey ? 1 : 0;
    EXPECT_GT(marked, 10) << "the default font drew nothing";

    std::error_code ignored;
    fs::remove_all(run.dir, ignored);
}

// show_debug_message of "@" and the value, so the lines stand out of the
// runner's own output.
std::string TextDrawOut(const Expr& e)
{
    return Print(C("string_concat", {S("@"), C("string", {e})}));
}

// The text members' state, measures and each drawing form, with the solid
// glyph blocks of a FONT font (every glyph the same 8 x 14 cell advancing
// 12, line height 14): numbers drawn as their text, alignments, wrapping
// with a separation, scale, a quarter turn, colours with alpha, and a font
// index that names no font drawing with the default font.
TEST(TextDrawEndToEnd, EachTextMemberDrawsWhereTheMetricsSay)
{
    ASSERT_FALSE(Xvfb_Display().empty()) << "no Xvfb";
    const Expr blue = N(0xFF0000), red = N(0x0000FF), green = N(0x00FF00);
    const std::string state =
        Do(C("draw_set_halign", {N(7)})) + TextDrawOut(C("draw_get_halign")) + Do(C("draw_set_font", {N(7)})) +
        TextDrawOut(C("draw_get_font")) + Do(C("draw_set_font", {N(0)})) + TextDrawOut(C("string_height", {S("")})) +
        TextDrawOut(C("string_height", {S("a\\nb")})) + TextDrawOut(C("string_height_ext", {S("a\\nb\\nc"), N(20), N(-1)})) +
        TextDrawOut(C("string_width", {N(12)})) + TextDrawOut(C("string_width", {N(0.5)}));
    const std::string drawn =
        Do(C("draw_set_colour", {red})) + Do(C("draw_text", {N(4), N(4), N(12)})) +
        Do(C("draw_text", {N(40), N(4), N(0.5)})) + Do(C("draw_set_halign", {N(1)})) +
        Do(C("draw_text", {N(130), N(4), S("AB")})) + Do(C("draw_set_halign", {N(0)})) +
        Do(C("draw_text_ext", {N(4), N(24), S("AB AB"), N(20), N(30)})) + Do(C("draw_set_valign", {N(2)})) +
        Do(C("draw_text", {N(60), N(60), S("A")})) + Do(C("draw_set_valign", {N(0)})) +
        Do(C("draw_text_transformed", {N(80), N(30), S("A"), N(2), N(2), N(0)})) +
        Do(C("draw_text_ext_transformed", {N(140), N(100), S("AB"), N(-1), N(-1), N(1), N(1), N(90)})) +
        Do(C("draw_text_ext_transformed_colour",
             {N(4), N(70), S("AB\\nAB"), N(20), N(-1), N(1), N(1), N(0), blue, blue, blue, blue, N(0.5)})) +
        Do(C("draw_text_ext_colour", {N(40), N(70), S("AB"), N(-1), N(-1), red, green, green, red, N(1)})) +
        Do(C("draw_text_transformed_colour",
             {N(40), N(100), S("A"), N(1), N(1), N(0), green, green, green, green, N(1)})) +
        Do(C("draw_set_font", {N(7)})) + Do(C("draw_text", {N(100), N(70), S("##")}));
    std::string glyphs;
    for (int c : {46, 48, 49, 50, 53, 65, 66})
        glyphs += " glyph " + std::to_string(c) + " 2 1 8 14 12 0\n";
    const std::string game =
        "header\n version 17\n major 1\n name \"textmembers\"\n window 160 120 0\n rooms 0\n display \"Text\"\nend\n"
        "code drawer_draw\n" + state + drawn + " exit.i\nend\n"
        "code saver_gui\n" + Do(C("screen_save", {S("frame.png")})) + Do(C("game_end")) + " exit.i\nend\n"
        "object drawer\n event 8 0 drawer_draw\nend\n"
        "object saver\n event 8 64 saver_gui\nend\n"
        "room drawn\n size 160 120\n colour 0x808080\n speed 60\n"
        " instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
        " instance 0 0 1 100002 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
        "end\n"
        "page 16 16 png fill 0xFFFFFFFF\n"
        "entry 0 0 0 16 16 0 0 16 16 16 16\n"
        "font blocks\n entry 0\n" + glyphs + "end\n";
    std::vector<uint8_t> file;
    std::vector<GameBuilderError> errors;
    ASSERT_TRUE(GameBuilder_Build(game, file, errors)) << (errors.empty() ? "" : errors[0].message);
    frame_test::GameRun run;
    ASSERT_TRUE(frame_test::PlayGame(file, "kiln_textmembers", &run));
    EXPECT_TRUE(run.exitedZero) << run.log;
    // halign 7 reads 0; a font naming none reads -1; heights of "", two
    // lines and three lines 20 apart; the widths of "12" and "0.50".
    process_test::ExpectInOrder(run.log, {"@0\n", "@-1\n", "@0\n", "@28\n", "@54\n", "@24\n", "@48\n"});
    const Png png = ReadPng(run.dir + "/.config/textmembers/frame.png");
    ASSERT_TRUE(png.ok) << run.log;
    ASSERT_EQ(png.width, 160);
    const uint32_t r = 0x0000FF, grey = 0x808080;  // R | G << 8 | B << 16
    struct Probe {
        int x, y;
        uint32_t colour;
        const char* what;
    };
    // A glyph at pen (px, py) covers x px - 1 to px + 9 and y py - 1 to py + 15.
    const Probe probes[] = {
        {8, 10, r, "12: the 1"},
        {20, 10, r, "12: the 2"},
        {30, 10, grey, "12: nothing after two glyphs"},
        {80, 10, r, "0.50: the fourth glyph"},
        {92, 10, grey, "0.50: nothing after four glyphs"},
        {120, 10, r, "centred AB: A from 118"},
        {136, 10, r, "centred AB: B to 142"},
        {114, 10, grey, "centred AB: left of it"},
        {143, 10, grey, "centred AB: right of it"},
        {8, 30, r, "wrapped: first line A"},
        {20, 30, r, "wrapped: first line B"},
        {32, 30, grey, "wrapped: the second word is not on the first line"},
        {8, 50, r, "wrapped: second line 20 below"},
        {20, 50, r, "wrapped: second line B"},
        {64, 50, r, "bottom-aligned: the line ends at y 60"},
        {64, 66, grey, "bottom-aligned: nothing below y 60"},
        {95, 55, r, "scaled 2: the block reaches 98, 60"},
        {100, 55, grey, "scaled 2: right of it"},
        {146, 96, r, "turned 90: A above the pen"},
        {146, 84, r, "turned 90: B above A"},
        {146, 106, grey, "turned 90: nothing below the pen"},
        {157, 106, grey, "turned 90: nothing right of the turned line"},
        {8, 87, grey, "colour lines: the gap between the lines 20 apart"},
        {44, 106, 0x00FF00, "transformed colour: green"},
    };
    for (const Probe& p : probes)
        EXPECT_EQ(png.At(p.x, p.y) & 0xFFFFFF, p.colour) << p.what << " at " << p.x << "," << p.y << std::hex
                                                         << " got " << png.At(p.x, p.y);
    // Blue at alpha 0.5 over grey, on both lines.
    for (int y : {76, 96}) {
        const uint32_t c = png.At(8, y);
        EXPECT_NEAR(double(c & 0xFF), 64.0, 2.0) << std::hex << c;
        EXPECT_NEAR(double(c >> 8 & 0xFF), 64.0, 2.0) << std::hex << c;
        EXPECT_NEAR(double(c >> 16 & 0xFF), 191.0, 2.0) << std::hex << c;
    }
    // The colour form blends red into green along its line.
    const uint32_t left = png.At(40, 76), right = png.At(60, 76);
    EXPECT_GT(left & 0xFF, 180u) << std::hex << left;
    EXPECT_LT(left >> 8 & 0xFF, 80u) << std::hex << left;
    EXPECT_GT(right >> 8 & 0xFF, 150u) << std::hex << right;
    EXPECT_LT(right & 0xFF, 100u) << std::hex << right;
    // The default font drew "##" in red.
    int marked = 0;
    for (int y = 66; y < 90; ++y)
        for (int x = 98; x < 130; ++x)
            marked += (png.At(x, y) & 0xFFFFFF) == r ? 1 : 0;
    EXPECT_GT(marked, 10) << "the default font drew nothing";
    std::error_code ignored;
    fs::remove_all(run.dir, ignored);
}

using TextMemberErrors = RunScriptFixture;

// The drawing members read their text first, so a bad text is reported
// before a bad x; a call with fewer arguments than the member reads is
// refused before any is read.
TEST_F(TextMemberErrors, TheTextIsReadFirstAndShortCallsAreRefused)
{
    const struct {
        const char* name;
        Expr call;
        const char* message;
    } cases[] = {
        {"text", C("draw_text", {S("abc"), N(0), A({N(1)})}), "draw_text argument 3 incorrect type (array)"},
        {"coloured", C("draw_text_colour", {S("abc"), N(0), A({N(1)}), N(0), N(0), N(0), N(0), N(1)}),
         "draw_text_colour argument 3 incorrect type (array)"},
        {"short", C("draw_text_ext", {N(0), N(0), S("a"), N(-1)}), "incorrect number of arguments to draw_text_ext"},
        {"measure", C("string_height_ext", {S("a"), N(-1)}), "incorrect number of arguments to string_height_ext"},
    };
    std::string scripts;
    for (const auto& c : cases)
        scripts += Script(c.name, Do(c.call));
    Build("header\n version 17\n major 2\nend\n" + scripts, "game.unx");
    for (const auto& c : cases) {
        EXPECT_EQ(Run(Path("game.unx") + " " + c.name), 1) << c.name;
        EXPECT_NE(Stderr().find(c.message), std::string::npos) << c.name << "\n" << Stderr();
    }
}

// draw_highscore with the default font: the names start at x1, the scores end
// at x2 (nothing of them lies right of it).
TEST(TextDrawEndToEnd, TheHighscoreTableDrawsNamesFromX1AndScoresToX2)
{
    ASSERT_FALSE(Xvfb_Display().empty()) << "no Xvfb";
    const std::string draw = "code drawer_draw\n" + Call1("draw_set_colour", 0xFF0000) +
                             " call.i highscore_clear 0\n popz.v\n" + TextDrawNum(250) + TextDrawStr("AB") +
                             " call.i highscore_add 2\n popz.v\n" + TextDrawNum(150) + TextDrawNum(50) + TextDrawNum(2) + TextDrawNum(4) +
                             " call.i draw_highscore 4\n popz.v\n exit.i\nend\n";
    const std::string game =
        std::string("header\n version 17\n major 1\n name \"scoredraw\"\n window 64 48 0\n rooms 0\n"
                    " display \"Text\"\nend\n") +
        draw +
        "code saver_gui\n push.s \"frame.png\"\n conv.s.v\n call.i screen_save 1\n popz.v\n"
        " call.i game_end 0\n popz.v\n exit.i\nend\n"
        "object drawer\n event 8 0 drawer_draw\nend\n"
        "object saver\n event 8 64 saver_gui\nend\n"
        "room drawn\n size 64 48\n colour 0x808080\n speed 60\n"
        " instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
        " instance 0 0 1 100002 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
        "end\n";
    std::vector<uint8_t> file;
    std::vector<GameBuilderError> errors;
    ASSERT_TRUE(GameBuilder_Build(game, file, errors)) << (errors.empty() ? "" : errors[0].message);
    frame_test::GameRun run;
    ASSERT_TRUE(frame_test::PlayGame(file, "kiln_scoredraw", &run));
    EXPECT_TRUE(run.exitedZero) << run.log;
    const Png png = ReadPng(run.dir + "/.config/scoredraw/frame.png");
    ASSERT_TRUE(png.ok) << run.log;
    const uint32_t grey = 0x808080;
    auto marked = [&](int x0, int x1, int y0, int y1) {
        int n = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                n += (png.At(x, y) & 0xFFFFFF) != grey ? 1 : 0;
        return n;
    };
    // The first row (y 2 to 16): "AB" from x1 = 4, "250" ending at x2 = 50.
    // The rows below hold the cleared places' default names, which may run
    // past x2.
    EXPECT_GT(marked(2, 20, 2, 16), 10) << "the first name at x1";
    EXPECT_GT(marked(28, 51, 2, 16), 10) << "the first score ending at x2";
    EXPECT_EQ(marked(51, 64, 2, 16), 0) << "nothing of the first row right of x2";
    EXPECT_EQ(marked(0, 2, 2, 16), 0) << "nothing of the first row left of x1";
    EXPECT_EQ(marked(20, 28, 2, 16), 0) << "the gap between the name and the score";
    std::error_code ignored;
    fs::remove_all(run.dir, ignored);
}

} // namespace
