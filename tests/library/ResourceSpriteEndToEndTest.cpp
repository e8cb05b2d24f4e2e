// The resource family's sprite files, prefetch and texture members, and the
// effect and GIF members' argument errors, from bytecode in builder-made
// games run by runscript from a directory of their own (the bundle is
// "assets/" there, the save area under its "home"): a strip added from a
// bundle image, its frames saved as PNG files into the save area only, the
// file names a script may not use, and the console lines of missing
// sprites, groups and bitmaps.
#include <png.h>

#include <filesystem>
#include <string>
#include <vector>

#include "library/RunScriptFixture.h"
#include "support/BytecodeText.h"

namespace {

using bytecode_text::Call;
using bytecode_text::G;
using bytecode_text::N;
using bytecode_text::S;
using bytecode_text::Set;
using bytecode_text::Show;

// Appends popz.v so the value the call left on the stack is thrown away; used for calls whose
// answer the test does not print.
std::string Drop(const std::string& value)
{
    return value + " popz.v\n";
}

// Each test gets its own temporary directory from RunScriptFixture, and Make writes game.unx into
// it; game.unx is rewritten on each call, and RunIn overwrites the output files, so lines from an
// earlier game in the same test do not remain.
class ResourceSpriteEndToEnd : public RunScriptFixture {
protected:
    // A newer-format game with a data-file sprite 0 in the texture group
    // "level1" and the script main.
    void Make(const std::string& body)
    {
        // The body runs before the fixed tail, which returns 0 from main; "script main main" ties
        // the script name main to the code main that runscript is asked to run.
        Build("header\n version 17\n major 2\n name \"sprites\"\nend\n"
              "page 64 64 png fill 0xFF0000FF\n"
              "entry 0 0 0 8 8 0 0 8 8 8 8\n"
              "group \"level1\" textures 0\n"
              "sprite spr_file\n size 8 8\n bbox 0 7 7 0\n frame 0\nend\n"
              "code main\n" + body + " push.d 0\n conv.d.v\n ret.v\nend\nscript main main\n",
              "game.unx");
    }
    // Running from dir_ makes relative names such as "assets/strip.png" and "../escaped.png"
    // resolve against the test directory, and HOME is pointed at dir_/home so anything saved lands
    // inside it; the result is the exit status, or -1 when the process did not exit normally.
    int RunIn()
    {
        const std::string command = "cd '" + dir_.string() + "' && HOME='" + Path("home") + "' " +
                                    std::string(RUNSCRIPT_PATH) + " game.unx main >" + Path("stdout") + " 2>" +
                                    Path("stderr");
        const int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // The last directory is the same as the name "sprites" given in Make's header.
    std::string Saved(const char* name) const { return (dir_ / "home/.config/sprites" / name).string(); }
    // Both streams are joined so a search finds a line on either one and a failed check prints
    // everything.
    std::string All() const { return Stdout() + Stderr(); }
};

struct Png {
    bool ok = false;
    int width = 0, height = 0;
    std::vector<uint8_t> rgba;
    // Packs one pixel with red in the low byte and alpha in the high byte, so opaque green (0,
    // 255, 0, 255) reads as 0xFF00FF00; x and y must lie inside width and height.
    uint32_t At(int x, int y) const
    {
        const uint8_t* p = &rgba[(size_t(y) * width + x) * 4];
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    }
};

// Uses libpng's simplified API; on a missing or unreadable file ok stays false and the size stays
// 0 x 0.
Png ReadPng(const std::string& path)
{
    Png out;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return out;
    // Set after begin so that finish converts any stored format to 8-bit RGBA, four bytes per
    // pixel.
    image.format = PNG_FORMAT_RGBA;
    out.rgba.resize(PNG_IMAGE_SIZE(image));
    // A row stride of 0 means tightly packed rows of width * 4 bytes.
    out.ok = png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr) != 0;
    out.width = int(image.width);
    out.height = int(image.height);
    return out;
}

TEST_F(ResourceSpriteEndToEnd, AStripFromTheBundleIsSavedFrameByFrameAndWhole)
{
    // strip.png: 30 x 10, three frames of 10 columns coloured red, green
    // and blue, opaque.
    std::filesystem::create_directories(dir_ / "assets");
    // Every byte starts at 255, so alpha stays opaque and only the colour channels are set below.
    std::vector<uint8_t> rgba(30 * 10 * 4, 255);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 30; ++x)
            for (int k = 0; k < 3; ++k)
                rgba[(size_t(y) * 30 + x) * 4 + k] = k == x / 10 ? 255 : 0;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = 30;
    image.height = 10;
    image.format = PNG_FORMAT_RGBA;
    ASSERT_TRUE(png_image_write_to_file(&image, Path("assets/strip.png").c_str(), 0, rgba.data(), 0, nullptr));
    const std::string s = G("s");
    // sprite_add takes the name, the frame count, two flags and the x and y origin, so 30 / 3
    // frames gives width 10 and x offset 2.
    const std::string body =
        Set("s", Call("sprite_add", {S("strip.png"), N(3), N(0), N(0), N(2), N(3)})) +
        Show(Call("sprite_get_number", {s})) + Show(Call("sprite_get_width", {s})) +
        Show(Call("sprite_get_xoffset", {s})) +
        // Names outside the game's files load nothing.
        Show(Call("sprite_add", {S(Path("assets/strip.png")), N(1), N(0), N(0), N(0), N(0)})) +
        Show(Call("sprite_add", {S("../assets/strip.png"), N(1), N(0), N(0), N(0), N(0)})) +
        Show(Call("sprite_add", {S("nope.png"), N(1), N(0), N(0), N(0), N(0)})) +
        Drop(Call("sprite_save", {s, N(1), S("frame1.png")})) +
        Drop(Call("sprite_save_strip", {s, S("sub/strip.png")})) +
        Drop(Call("sprite_save", {s, N(0), S("../escaped.png")})) +
        Drop(Call("sprite_save_strip", {s, S(Path("absolute.png"))})) +
        // A data-file sprite has no bitmaps of its own.
        Drop(Call("sprite_save", {N(0), N(0), S("none.png")})) +
        Drop(Call("sprite_save_strip", {N(0), S("none_strip.png")})) +
        // Replacing reads the file again with another frame count; a full
        // collision mask switches the box mode.
        Show(Call("sprite_replace", {s, S("strip.png"), N(2), N(0), N(0), N(0), N(0)})) +
        Show(Call("sprite_get_number", {s})) +
        Show(Call("sprite_replace", {s, S("/etc/hostname"), N(1), N(0), N(0), N(0), N(0)})) +
        Drop(Call("sprite_collision_mask", {s, N(0), N(1), N(0), N(0), N(0), N(0), N(0), N(0)})) +
        Show(Call("sprite_get_bbox_mode", {s})) + Show(Call("sprite_get_bbox_right", {s}));
    Make(body);
    ASSERT_EQ(RunIn(), 0) << All();
    // The printed values in order are 3, 10 and 2 for the strip; -1 for each of the three refused
    // adds; 1 for the replace; 2 for the new frame count, which makes 30 / 2 = 15 columns; 0 for
    // the refused replace; and 1 for the box mode. The last value is 14, the right edge of a
    // 15-column mask.
    EXPECT_NE(Stdout().find("3\n10\n2\n-1\n-1\n-1\n1\n2\n0\n1\n14\n"), std::string::npos) << All();

    const Png frame = ReadPng(Saved("frame1.png"));
    ASSERT_TRUE(frame.ok) << All();
    EXPECT_EQ(frame.width, 10);
    EXPECT_EQ(frame.height, 10);
    // Frame 1 is the green one, sampled in its middle.
    EXPECT_EQ(frame.At(4, 4), 0xFF00FF00u);
    const Png strip = ReadPng(Saved("sub/strip.png"));
    ASSERT_TRUE(strip.ok) << All();
    EXPECT_EQ(strip.width, 30);
    EXPECT_EQ(strip.height, 10);
    // Column 5 lies in the red frame 0 and column 25 in the blue frame 2; the save keeps them in
    // order.
    EXPECT_EQ(strip.At(5, 5), 0xFF0000FFu);
    EXPECT_EQ(strip.At(25, 5), 0xFFFF0000u);
    // "../escaped.png" taken from the save area would land one level up, beside the sprites
    // directory.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "home/.config/escaped.png"));
    EXPECT_FALSE(std::filesystem::exists(Path("absolute.png")));
    EXPECT_FALSE(std::filesystem::exists(Saved("none.png")));
    EXPECT_FALSE(std::filesystem::exists(Saved("none_strip.png")));
    EXPECT_NE(All().find("sprite_save() failed - no bitmap data available\n"), std::string::npos) << All();
    EXPECT_NE(All().find("sprite_save_strip() failed - Missing bitmap data\n"), std::string::npos) << All();
}

// Each Show prints one answer. Prefetch and flush of sprite 9 give 0 and 0. A non-array to
// prefetch_multi gives -1. Flushing [9, 9] gives 0 and prefetching [0] gives 0. The unknown group
// gives 0 and -1. The group level1 gives -1 and 0. The fx calls give -1 and 1. The four GIF calls
// give -1 each.
TEST_F(ResourceSpriteEndToEnd, PrefetchFlushAndTextureLinesWithoutAWindow)
{
    const std::string body =
        Show(Call("sprite_prefetch", {N(9)})) + Show(Call("sprite_flush", {N(0)})) +
        Show(Call("sprite_prefetch_multi", {N(0)})) +
        Show(Call("sprite_flush_multi", {Call("array_create", {N(2), N(9)})})) +
        Show(Call("sprite_prefetch_multi", {Call("array_create", {N(1), N(0)})})) +
        Show(Call("texture_is_ready", {S("nope")})) + Show(Call("texture_prefetch", {S("nope")})) +
        Show(Call("texture_flush", {S("level1")})) + Show(Call("texture_is_ready", {S("level1")})) +
        Drop(Call("texturegroup_set_mode", {N(1), N(0), N(42)})) +
        Show(Call("fx_create", {S("nope")})) + Show(Call("layer_fx_is_enabled", {S("nowhere")})) +
        // The GIF members of the newer format: sizes a GIF cannot have.
        Show(Call("gif_open", {N(0), N(10)})) + Show(Call("gif_open", {N(70000), N(1)})) +
        Show(Call("gif_add_surface", {N(0), N(0), N(1)})) + Show(Call("gif_save_buffer", {N(3)}));
    Make(body);
    ASSERT_EQ(RunIn(), 0) << All();
    EXPECT_NE(Stdout().find("0\n0\n-1\n0\n0\n0\n-1\n-1\n0\n-1\n1\n-1\n-1\n-1\n-1\n"), std::string::npos) << All();
    // Missing ids and groups are reported on the console while the run still exits with 0.
    for (const char* line : {"sprite_prefetch: Sprite id 9 not found\n",
                             "sprite_prefetch_multi: parameter should be array of sprite indices\n",
                             "sprite_flush_multi: Sprite id 9 not found\n",
                             "texture_is_ready(): Texture group nope not found\n",
                             "texture_prefetch(): Texture group nope not found\n",
                             "texturegroup_mode: Specified sprite 42 does not exist, switching back to default\n"})
        EXPECT_NE(All().find(line), std::string::npos) << line << All();
}

// Only the console text is checked; the exit status of each run is ignored, since a case may end
// the run.
TEST_F(ResourceSpriteEndToEnd, ArgumentErrors)
{
    struct Case {
        std::string call;
        const char* error;
    } cases[] = {
        {Call("sprite_add_from_surface", {N(0), N(0), N(0), N(0), N(8), N(8), N(0), N(0)}),
         "sprite_add_from_surface() requires the destination sprite to have been duplicated"},
        {Call("fx_create", {}), "fx_create() - wrong number of arguments"},
        {Call("fx_get_name", {N(5)}), "fx_get_name() - parameter should be an FX object"},
        {Call("fx_set_parameter", {N(5), S("p")}), "fx_set_parameter() - wrong number of arguments"},
        {Call("fx_set_parameter", {N(5), S("p"), N(1), N(2)}),
         "fx_set_parameter() - first parameter should be an FX object"},
        {Call("fx_set_parameters", {N(5), N(1)}), "fx_set_parameters() - first parameter should be an FX object"},
        {Call("layer_set_fx", {S("a"), N(5)}), "layer_set_fx() - second parameter should be an FX object"},
        {Call("layer_clear_fx", {}), "layer_get_fx() - wrong number of arguments"},
        {Call("gif_open", {N(10)}), "gif_open: must specify dimensions for gif"},
    };
    for (const Case& c : cases) {
        // Each case is its own game and run, so one error cannot hide the next.
        Make(Drop(c.call));
        RunIn();
        EXPECT_NE(All().find(c.error), std::string::npos) << c.error << "\n" << All();
    }
}

} // namespace
