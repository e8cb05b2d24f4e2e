// End to end: kiln-runner plays an older-format builder game that adds fonts
// while it runs: the bundle's DejaVu Sans Mono through FreeType twice, once
// with a glyph cache of ten cells and once with a roomy one, and a sprite
// font. Each FreeType font draws ten letters (all resident: their quads wait
// in the batch) and then six more in the same frame, which take the cells of
// the first ones. The two lines come out pixel for pixel alike (the batch was
// drawn before a cell it samples was refilled); the sprite font's frames sit
// at its advances.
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

std::string FontNum(double v)
{
    return " push.d " + std::to_string(v) + "\n conv.d.v\n";
}

std::string FontStr(const char* s)
{
    return std::string(" push.s \"") + s + "\"\n conv.s.v\n";
}

std::string FontPrint(const std::string& push)
{
    return push + " call.i show_debug_message 1\n popz.v\n";
}

// font_add(file, 12, 0, 0, 32, 127) into a global, the cache side set first.
std::string AddFont(const char* global, int side)
{
    return FontNum(side) + " pop.v.v builtin $font_texture_page_size$\n" + FontNum(127) + FontNum(32) + FontNum(0) + FontNum(0) +
           FontNum(12) + FontStr("DejaVuSansMono.ttf") + " call.i font_add 6\n pop.v.v global $" + global + "$\n";
}

std::string DrawWith(const char* global, double x, double y, const char* text)
{
    return std::string(" push.v global $") + global + "$\n call.i draw_set_font 1\n popz.v\n" + FontStr(text) + FontNum(y) +
           FontNum(x) + " call.i draw_text 3\n popz.v\n";
}

TEST(FontEndToEnd, FreeTypeAndSpriteFontsDrawInARunningGame)
{
    ASSERT_FALSE(Xvfb_Display().empty()) << "no Xvfb";
    const std::string create =
        "code drawer_create\n" + AddFont("small", 64) + AddFont("big", 1024) +
        // font_add_sprite(sprite 0, "0", not proportional, separation 2)
        FontNum(2) + FontNum(0) + FontNum(48) + FontNum(0) + " call.i font_add_sprite 4\n pop.v.v global $digits$\n" +
        FontPrint(" push.v global $small$\n") + FontPrint(" push.v global $big$\n") + FontPrint(" push.v global $digits$\n") +
        FontPrint(" push.v global $big$\n call.i font_get_name 1\n") +
        FontPrint(" push.v global $big$\n call.i font_get_last 1\n") + FontPrint(FontNum(0) + " call.i font_exists 1\n") +
        " exit.i\nend\n";
    const std::string draw = "code drawer_draw\n" + FontNum(0xFFFFFF) + " call.i draw_set_colour 1\n popz.v\n" +
                             DrawWith("small", 2, 2, "ABCDEFGHIJ") + DrawWith("small", 102, 2, "KLMNOP") +
                             DrawWith("big", 2, 28, "ABCDEFGHIJ") + DrawWith("big", 102, 28, "KLMNOP") +
                             DrawWith("digits", 2, 54, "0 1") + " exit.i\nend\n";
    const std::string game =
        std::string("header\n version 17\n major 1\n name \"fontadd\"\n window 176 72 0\n rooms 0\n"
                    " display \"Fonts\"\nend\n") +
        create + draw +
        "code saver_gui\n push.s \"frame.png\"\n conv.s.v\n call.i screen_save 1\n popz.v\n"
        " call.i game_end 0\n popz.v\n exit.i\nend\n"
        "object drawer\n event 0 0 drawer_create\n event 8 0 drawer_draw\nend\n"
        "object saver\n event 8 64 saver_gui\nend\n"
        "room drawn\n size 176 72\n colour 0x808080\n speed 60\n"
        " instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
        " instance 0 0 1 100002 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
        "end\n"
        "page 16 16 png fill 0xFFFFFFFF\n"
        "entry 0 0 0 8 8 0 0 8 8 8 8\n"
        "sprite digit\n size 8 8\n frame 0 0\nend\n";
    std::vector<uint8_t> file;
    std::vector<GameBuilderError> errors;
    ASSERT_TRUE(GameBuilder_Build(game, file, errors)) << (errors.empty() ? "" : errors[0].message);
    frame_test::GameRun run;
    ASSERT_TRUE(frame_test::PlayGame(file, "kiln_fontadd", &run, {{"dejavusansmono.ttf", KILN_BUILTIN_FONT}}));
    EXPECT_TRUE(run.exitedZero) << run.log;
    // The new indices, the name of the second, its declared last, font 0 there.
    EXPECT_NE(run.log.find("0\n1\n2\n__newfont1\n127\n1\n"), std::string::npos) << run.log;
    const Png png = ReadPng(run.dir + "/.config/fontadd/frame.png");
    ASSERT_TRUE(png.ok) << run.log;
    ASSERT_EQ(png.width, 176);
    const uint32_t grey = 0x808080, white = 0xFFFFFF;
    int differing = 0, inked = 0;
    for (int y = 0; y < 26; ++y)
        for (int x = 0; x < 176; ++x) {
            differing += (png.At(x, y) & 0xFFFFFF) != (png.At(x, y + 26) & 0xFFFFFF) ? 1 : 0;
            inked += (png.At(x, y) & 0xFFFFFF) != grey ? 1 : 0;
        }
    EXPECT_EQ(differing, 0) << "the small cache's line differs from the roomy one's";
    EXPECT_GT(inked, 16 * 15) << "the letters left ink";
    // Each letter of the roomy line has ink within its 10-pixel advance.
    for (int k = 0; k < 16; ++k) {
        int ink = 0;
        for (int y = 28; y < 50; ++y)
            for (int x = 2 + 10 * k; x < 12 + 10 * k; ++x)
                ink += (png.At(x, y) & 0xFFFFFF) != grey ? 1 : 0;
        EXPECT_GT(ink, 8) << "letter " << char('A' + k);
    }
    // The sprite font: "0" at 2, the space's advance (the widest, 10), "1" at 22.
    struct Probe {
        int x, y;
        uint32_t colour;
        const char* what;
    } probes[] = {
        {5, 57, white, "frame of 0"},
        {15, 57, grey, "the space draws nothing"},
        {25, 57, white, "frame of 1 two advances on"},
        {33, 57, grey, "past 1"},
    };
    for (const Probe& p : probes)
        EXPECT_EQ(png.At(p.x, p.y) & 0xFFFFFF, p.colour) << p.what;
    std::error_code ignored;
    fs::remove_all(run.dir, ignored);
}

} // namespace

namespace {

// The default font by format: a layered game draws with the built-in
// DejaVu Sans Mono at 11 points (advance 9, capitals about 11 pixels high),
// an older one with the "debug" font (11 pixels, advance 7). Each prints
// string_width("AB") and draws "AB" in white; the ink's height tells them
// apart in the window.
int InkRows(const frame_test::Png& png)
{
    int top = -1, bottom = -1;
    for (int y = 0; y < png.height; ++y)
        for (int x = 0; x < 40; ++x)
            if ((png.At(x, y) & 0xFFFFFF) != 0x808080) {
                top = top < 0 ? y : top;
                bottom = y;
            }
    return top < 0 ? 0 : bottom - top + 1;
}

TEST(FontEndToEnd, TheDefaultFontFollowsTheFormat)
{
    ASSERT_FALSE(Xvfb_Display().empty()) << "no Xvfb";
    struct Case {
        const char* name;
        bool layered;
        const char* width;
        int minRows, maxRows;
    } cases[] = {
        {"layered: the built-in font", true, "\n18\n", 10, 16},
        {"older: the debug font", false, "\n14\n", 5, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string draw = "code drawer_draw\n" + FontNum(0xFFFFFF) + " call.i draw_set_colour 1\n popz.v\n" +
                                 FontStr("AB") + FontNum(4) + FontNum(4) + " call.i draw_text 3\n popz.v\n" +
                                 FontPrint(FontStr("AB") + " call.i string_width 1\n") + " exit.i\nend\n";
        std::string game = std::string("header\n version 17\n major ") + (c.layered ? "2" : "1") +
                           "\n last_instance 100010\n name \"fontdefault\"\n window 48 32 0\n rooms 0\n"
                           " display \"Fonts\"\nend\n" +
                           draw +
                           "code saver_gui\n push.s \"frame.png\"\n conv.s.v\n call.i screen_save 1\n popz.v\n"
                           " call.i game_end 0\n popz.v\n exit.i\nend\n"
                           "object drawer\n event 8 0 drawer_draw\n event 8 64 saver_gui\nend\n"
                           "room drawn\n size 48 32\n colour 0x808080\n speed 60\n";
        game += c.layered ? " flags 0x00020000\n instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
                            " layer Instances 1 instances 0 0 0 0 0 1 1\n layer_instances 100001\nend\n"
                          : " instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\nend\n";
        std::vector<uint8_t> file;
        std::vector<GameBuilderError> errors;
        ASSERT_TRUE(GameBuilder_Build(game, file, errors)) << (errors.empty() ? "" : errors[0].message);
        frame_test::GameRun run;
        ASSERT_TRUE(frame_test::PlayGame(file, "kiln_fontdefault", &run));
        EXPECT_TRUE(run.exitedZero) << run.log;
        EXPECT_NE(run.log.find(c.width), std::string::npos) << run.log;
        const Png png = ReadPng(run.dir + "/.config/fontdefault/frame.png");
        ASSERT_TRUE(png.ok) << run.log;
        const int rows = InkRows(png);
        EXPECT_GE(rows, c.minRows);
        EXPECT_LE(rows, c.maxRows);
        std::error_code ignored;
        fs::remove_all(run.dir, ignored);
    }
}

} // namespace
