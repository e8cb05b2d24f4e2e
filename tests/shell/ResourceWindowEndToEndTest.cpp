// The resource members that need a window, played by kiln-runner on a
// private X server in a newer-format builder game: an animated GIF recorded
// from surfaces (fixed palette, NeuQuant, offsets and the background index)
// and read back with giflib and, as an outside peer, Pillow; sprites built
// from surfaces and saved as PNG files; texture groups prefetched, tested
// and flushed; and an effect made, given parameters and put on a layer.
#include <gif_lib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "shell/CallScript.h"
#include "shell/FilterEffectSupport.h"
#include "shell/FrameTestSupport.h"
#include "shell/ProcessTestSupport.h"

using namespace call_script;
using namespace process_test;

namespace {

// A filter effect (a shader that passes the texture through) whose
// definition has a two-float parameter and the single-layer flag.
std::string TintEffect()
{
    return filter_effect::FilterShader(
        "fx_tint", "void main()\n{\n    gl_FragColor = texture2D(kl_BaseTexture, v_uv);\n}\n",
        "{\\\"name\\\":\\\"g_Tint\\\",\\\"type\\\":\\\"float\\\",\\\"elements\\\":2,"
        "\\\"default\\\":[0,0]},"
        "{\\\"name\\\":\\\"klAffectsSingleLayerOnly\\\",\\\"type\\\":\\\"bool\\\","
        "\\\"default\\\":false}");
}

class ResourceWindowEndToEnd : public RunnerProcess {
protected:
    // One instance draws the surfaces in its draw event and runs gui in its
    // GUI event, which ends the game.
    RunResult Play(const std::string& gui)
    {
        const std::string draw =
            // s: 32 x 32, red with its right half green; u: 64 x 32 of one colour.
            Set("s", C("surface_create", {N(32), N(32)})) + Do(C("surface_set_target", {G("s")})) +
            Do(C("draw_clear_alpha", {N(0x0000FF), N(1)})) + Do(C("draw_set_colour", {N(0x00FF00)})) +
            Do(C("draw_rectangle", {N(16), N(0), N(31), N(31), N(0)})) + Do(C("surface_reset_target")) +
            Set("u", C("surface_create", {N(64), N(32)})) + Do(C("surface_set_target", {G("u")})) +
            Do(C("draw_clear_alpha", {N(0xCC6633), N(1)})) + Do(C("surface_reset_target"));
        Game("bin/assets/game.unx",
             "header\n version 17\n major 2\n name \"resources\"\n window 64 64 0\n rooms 0\nend\n"
             "page 16 16 png fill 0xFF0000FF\npage 16 16 png fill 0xFF00FF00\n"
             "entry 0 0 0 8 8 0 0 8 8 8 8\n"
             "group \"level1\" textures 0\ngroup \"level2\" textures 1\n"
             "sprite spr_file\n size 8 8\n bbox 0 7 7 0\n frame 0\nend\n" +
                 TintEffect() +
                 "code painter_draw\n" + draw + " exit.i\nend\n"
                 "code painter_gui\n" + gui + Do(C("game_end")) + " exit.i\nend\n"
                 "object painter\n event 8 0 painter_draw\n event 8 64 painter_gui\nend\n"
                 "room shaded\n size 64 64\n colour 0\n speed 60\n flags 0x00020000\n"
                 " layer Back 5 instances 0 0 0 0 0 1 1\n layer_instances 100001\n"
                 " instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\nend\n");
        return Run("-noerrors");
    }
    std::string Saved(const char* name) const { return dir_ + "/home/.config/resources/" + name; }
};

std::string ResourceWindowOut(const Expr& e)
{
    return Print(C("string_concat", {S("@"), C("string", {e})}));
}

std::vector<std::string> ResourceWindowMarked(const std::string& text)
{
    std::vector<std::string> out;
    size_t at = 0;
    while ((at = text.find('@', at)) != std::string::npos) {
        const size_t end = text.find('\n', at);
        out.push_back(text.substr(at + 1, end - at - 1));
        at = end;
    }
    return out;
}

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The colour of frame pixel (x, y) through its local map, 0xRRGGBB.
uint32_t ColourAt(const SavedImage& frame, int x, int y)
{
    const GifColorType c =
        frame.ImageDesc.ColorMap->Colors[frame.RasterBits[size_t(y) * size_t(frame.ImageDesc.Width) + size_t(x)]];
    return uint32_t(c.Red) << 16 | uint32_t(c.Green) << 8 | c.Blue;
}

TEST_F(ResourceWindowEndToEnd, GifRecordingSpritesTexturesAndEffects)
{
    ASSERT_FALSE(Xvfb_Display().empty()) << "no Xvfb";
    const std::string gif =
        // The background colour is red: fixed-palette index 224.
        ResourceWindowOut(C("gif_open", {N(64), N(32), N(0x0000FF)})) + ResourceWindowOut(C("gif_open", {N(320), N(240)})) +
        ResourceWindowOut(C("gif_add_surface", {N(0), G("s"), N(5), N(0), N(0), N(0)})) +
        ResourceWindowOut(C("gif_add_surface", {N(0), G("u"), N(7)})) +
        ResourceWindowOut(C("gif_add_surface", {N(0), G("s"), N(9), N(8), N(0), N(0)})) +
        ResourceWindowOut(C("gif_save", {N(0), S("rec.gif")})) + ResourceWindowOut(C("gif_open", {N(20), N(20)})) +
        ResourceWindowOut(C("gif_add_surface", {N(1), G("s"), N(2), N(0), N(0), N(0)})) + Do(C("buffer_save", {C("gif_save_buffer", {N(1)}), S("buf.gif")})) +
        // A frame of 20 x 20 may take the fixed palette.
        ResourceWindowOut(C("gif_add_surface", {N(0), G("s"), N(1), N(0), N(0), N(0)})) + ResourceWindowOut(C("gif_save", {N(5), S("x.gif")}));
    const std::string sprites =
        Set("sp", C("sprite_create_from_surface", {G("s"), N(0), N(0), N(32), N(32), N(0), N(0), N(3), N(4)})) +
        ResourceWindowOut(C("sprite_get_width", {G("sp")})) + ResourceWindowOut(C("sprite_get_xoffset", {G("sp")})) +
        Do(C("sprite_add_from_surface", {G("sp"), G("s"), N(16), N(0), N(16), N(32), N(0), N(0)})) +
        ResourceWindowOut(C("sprite_get_number", {G("sp")})) + Do(C("sprite_save", {G("sp"), N(1), S("green.png")})) +
        Do(C("sprite_save_strip", {G("sp"), S("both.png")}));
    const std::string textures =
        Do(C("texture_debug_messages", {N(1)})) + ResourceWindowOut(C("texture_prefetch", {S("level1")})) + Do(C("texture_prefetch", {S("level2")})) +
        ResourceWindowOut(C("texture_is_ready", {S("level1")})) + Do(C("texture_flush", {S("level1")})) +
        ResourceWindowOut(C("texture_is_ready", {S("level1")})) + ResourceWindowOut(C("texture_is_ready", {S("level2")})) +
        ResourceWindowOut(C("sprite_prefetch", {N(0)})) + ResourceWindowOut(C("texture_is_ready", {S("level1")}));
    const std::string effects =
        Set("e", C("fx_create", {S("fx_tint")})) + ResourceWindowOut(C("fx_get_name", {G("e")})) +
        Do(C("fx_set_parameter", {G("e"), S("g_Tint"), N(0.25), N(0.5)})) +
        ResourceWindowOut(C("array_length", {C("fx_get_parameter", {G("e"), S("g_Tint")})})) +
        Do(C("fx_set_single_layer", {G("e"), N(1)})) + ResourceWindowOut(C("fx_get_single_layer", {G("e")})) +
        Do(C("layer_set_fx", {S("Back"), G("e")})) + ResourceWindowOut(C("fx_get_name", {C("layer_get_fx", {S("Back")})})) +
        Do(C("layer_enable_fx", {S("Back"), N(0)})) + ResourceWindowOut(C("layer_fx_is_enabled", {S("Back")})) +
        Do(C("layer_clear_fx", {S("Back")})) + ResourceWindowOut(C("layer_get_fx", {S("Back")})) +
        ResourceWindowOut(C("layer_fx_is_enabled", {S("nope")}));
    const RunResult r = Play(gif + sprites + textures + effects);
    EXPECT_EQ(r.status, 0) << r.out;
    ExpectNoSanitizerReport(r.out);
    const std::vector<std::string> want = {"0", "1", "0", "0", "0", "0", "0", "0", "0", "-1",
                                           "32", "3", "2",
                                           "-1", "1", "0", "1", "0", "1",
                                           "fx_tint", "2", "1", "fx_tint", "0", "-1", "1"};
    EXPECT_EQ(ResourceWindowMarked(r.out), want) << r.out;
    // The debug level names the group of each texture made or dropped.
    for (const char* line : {"Texture flushed - Group: \"level1\", Texture ID: 0, Width: 16, Height 16\n",
                             "Texture unpacked - Group: \"level1\", Texture ID: 0, Width: 16, Height 16\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;

    // The recording: three frames with their delays, each carrying the loop
    // block and a local map.
    int error = 0;
    GifFileType* file = DGifOpenFileName(Saved("rec.gif").c_str(), &error);
    ASSERT_NE(file, nullptr) << r.out;
    ASSERT_EQ(DGifSlurp(file), GIF_OK);
    EXPECT_EQ(file->SWidth, 64);
    EXPECT_EQ(file->SBackGroundColor, 224);
    ASSERT_EQ(file->ImageCount, 3);
    const int delays[] = {5, 7, 9};
    for (int i = 0; i < 3; ++i) {
        const SavedImage& frame = file->SavedImages[i];
        GraphicsControlBlock control{};
        ASSERT_EQ(DGifSavedExtensionToGCB(file, i, &control), GIF_OK);
        EXPECT_EQ(control.DelayTime, delays[i]);
        EXPECT_EQ(control.TransparentColor, NO_TRANSPARENT_COLOR);
        ASSERT_GE(frame.ExtensionBlockCount, 3);
        EXPECT_EQ(frame.ExtensionBlocks[0].Function, APPLICATION_EXT_FUNC_CODE);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(frame.ExtensionBlocks[0].Bytes), 11), "NETSCAPE2.0");
        EXPECT_EQ(frame.ExtensionBlocks[1].Function, CONTINUE_EXT_FUNC_CODE);
        EXPECT_EQ(frame.ExtensionBlocks[1].Bytes[0], 1);
        ASSERT_NE(frame.ImageDesc.ColorMap, nullptr) << i;
        EXPECT_EQ(frame.ImageDesc.ColorMap->ColorCount, 256);
    }
    // Fixed palette: red (239, 15, 31), green (15, 239, 31); outside the
    // surface the background (red) stays; the offset shifts what is taken.
    const struct {
        int frame, x, y;
        uint32_t colour;
    } probes[] = {{0, 4, 4, 0xEF0F1F},  {0, 24, 4, 0x0FEF1F}, {0, 48, 20, 0xEF0F1F},
                  {2, 4, 4, 0xEF0F1F},  {2, 12, 4, 0x0FEF1F}, {2, 20, 30, 0x0FEF1F},
                  {1, 0, 0, 0x3366CC},  {1, 63, 31, 0x3366CC}};
    for (const auto& p : probes)
        EXPECT_EQ(ColourAt(file->SavedImages[p.frame], p.x, p.y), p.colour) << p.frame << " " << p.x << "," << p.y;
    EXPECT_EQ(file->SavedImages[2].RasterBits[40], 224);
    DGifCloseFile(file, &error);

    EXPECT_EQ(ReadAll(Saved("buf.gif")).substr(0, 6), "GIF89a");
    // Pillow reads the recording as an outside peer: three frames, 50 ms first.
    const std::string py = "/usr/bin/python3 -c \"from PIL import Image; im = Image.open('" + Saved("rec.gif") +
                           "'); print(im.n_frames, im.info['duration'], im.info.get('loop'))\" > '" + dir_ +
                           "/pil.txt' 2>&1";
    if (std::system(py.c_str()) == 0) {
        EXPECT_EQ(ReadAll(dir_ + "/pil.txt"), "3 50 0\n");
    }

    const frame_test::Png green = frame_test::ReadPng(Saved("green.png"));
    ASSERT_TRUE(green.ok) << r.out;
    EXPECT_EQ(green.width, 32);
    EXPECT_EQ(green.At(2, 2), 0x00FF00u);
    const frame_test::Png both = frame_test::ReadPng(Saved("both.png"));
    ASSERT_TRUE(both.ok);
    EXPECT_EQ(both.width, 64);
    EXPECT_EQ(both.At(2, 2), 0x0000FFu);
    EXPECT_EQ(both.At(40, 2), 0x00FF00u);
}

TEST_F(ResourceWindowEndToEnd, ANeuQuantFrameOfTwentyByTwentyIsTooSmall)
{
    ASSERT_FALSE(Xvfb_Display().empty()) << "no Xvfb";
    const RunResult r = Play(Do(C("gif_add_surface", {C("gif_open", {N(20), N(20)}), G("s"), N(1)})));
    EXPECT_NE(r.out.find("Gif too small"), std::string::npos) << r.out;
    ExpectNoSanitizerReport(r.out);
}

} // namespace
