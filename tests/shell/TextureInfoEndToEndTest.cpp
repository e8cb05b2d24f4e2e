// End to end: kiln-runner plays a builder game whose GUI event asks the
// texture members about a two-frame sprite, a font with kerning pairs and a
// tile set, prints their answers, and draws three script-built primitives,
// each with the texture one member handed out; the frame's pixels show that
// each handle named its own page.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "GameBuilder.h"
#include "GameBuilder_Format.h"
#include "library/RunScriptFixture.h"
#include "shell/CallScript.h"
#include "shell/FrameTestSupport.h"
#include "shell/ProcessTestSupport.h"
#include "shell/XvfbSupport.h"

namespace {

namespace fs = std::filesystem;

using frame_test::Png;
using frame_test::ReadPng;

std::string TextureInfoNum(double v)
{
    return " push.d " + std::to_string(v) + "\n conv.d.v\n";
}

// name(args...) with its value left on the stack.
std::string TextureInfoCall(const char* name, const std::vector<double>& args)
{
    std::string code;
    for (size_t k = args.size(); k-- > 0;)
        code += TextureInfoNum(args[k]);
    return code + " call.i " + name + " " + std::to_string(args.size()) + "\n";
}

std::string TextureInfoPrint(const std::string& value)
{
    return value + " call.i show_debug_message 1\n popz.v\n";
}

// A 30 x 30 quad at x with the texture the handle call leaves on the stack.
std::string Quad(const std::string& handle, double x)
{
    auto vertex = [](double vx, double vy, double u, double v) {
        return TextureInfoCall("draw_vertex_texture_colour", {vx, vy, u, v, 16777215, 1}) + " popz.v\n";
    };
    return handle + TextureInfoNum(5) + " call.i draw_primitive_begin_texture 2\n popz.v\n" + vertex(x, 0, 0, 0) +
           vertex(x + 30, 0, 1, 0) + vertex(x, 30, 0, 1) + vertex(x + 30, 30, 1, 1) +
           " call.i draw_primitive_end 0\n popz.v\n";
}

TEST(TextureInfoEndToEnd, MembersHandOutTexturesUVsAndInformation)
{
    ASSERT_FALSE(Xvfb_Display().empty()) << "no Xvfb";
    const std::string gui =
        "code shower_gui\n" + TextureInfoPrint(TextureInfoCall("sprite_get_uvs", {0, 1})) +
        TextureInfoPrint(TextureInfoCall("sprite_get_uvs", {0, 3})) +  // frame 3 of 2 is frame 1
        TextureInfoPrint(TextureInfoCall("texture_get_uvs", {0})) +    // a plain texture id
        TextureInfoPrint(TextureInfoCall("font_get_uvs", {0, 0})) + TextureInfoPrint(TextureInfoCall("tileset_get_uvs", {0})) +
        TextureInfoPrint(TextureInfoCall("texture_get_width", {-1})) + TextureInfoPrint(TextureInfoCall("font_cache_glyph", {0, 65})) +
        TextureInfoPrint(TextureInfoCall("font_get_info", {0})) + TextureInfoPrint(TextureInfoCall("font_get_info", {7})) + TextureInfoPrint(TextureInfoCall("sprite_get_info", {0})) +
        Quad(TextureInfoCall("sprite_get_texture", {0, 0}), 0) + Quad(TextureInfoCall("tileset_get_texture", {0}), 40) +
        Quad(TextureInfoCall("font_get_texture", {0}), 80) +
        " push.s \"frame.png\"\n conv.s.v\n call.i screen_save 1\n popz.v\n call.i game_end 0\n popz.v\n"
        " exit.i\nend\n";
    const std::string game =
        "header\n version 17\n name \"texinfo\"\n window 128 48 0\n rooms 0\n display \"Textures\"\nend\n" + gui +
        "object shower\n event 8 64 shower_gui\nend\n"
        "room shown\n size 128 48\n colour 0x808080\n speed 60\n"
        " instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
        "end\n"
        "page 64 64 png fill 0xFF0000FF\n"
        "page 32 32 png fill 0x0000FFFF\n"
        "page 16 16 png fill 0x00FF00FF\n"
        "entry 0 0 0 16 16 0 0 16 16 16 16\n"
        "entry 0 16 8 8 8 1 2 8 8 10 16\n"
        "entry 1 8 0 16 32 0 0 16 32 16 32\n"
        "entry 2 4 0 8 8 0 0 8 8 8 8\n"
        "sprite spr_two\n size 16 16\n bbox 0 15 15 0\n frame 0\n frame 1\nend\n"
        "background bg_tiles\n entry 2\nend\n"
        "font fnt_k\n face \"Kern\"\n size 12\n first 65 0 0\n last 66\n entry 3\n"
        " glyph 65 1 2 5 6 7 0 66 -1 67 2 68 -3\n glyph 66 3 0 4 6 5 1\nend\n";
    std::vector<uint8_t> file;
    std::vector<GameBuilderError> errors;
    ASSERT_TRUE(GameBuilder_Build(game, file, errors)) << (errors.empty() ? "" : errors[0].message);
    frame_test::GameRun run;
    ASSERT_TRUE(frame_test::PlayGame(file, "kiln_texinfo", &run));
    EXPECT_TRUE(run.exitedZero) << run.log;
    // Frame 1's entry (16, 8) 8 x 8 on the 64 x 64 page, offset (1, 2), of a
    // 10 x 16 frame, for sub-image 1 and 3; a plain texture id gives the
    // default list; the font's entry (4, 0) 8 x 8 on the 16 x 16 page; the
    // tile set's entry (8, 0) 16 x 32 on the 32 x 32 page.
    const char* const lines[] = {
        "[ 0.25,0.13,0.38,0.25,1,2,0.80,0.50 ]\n[ 0.25,0.13,0.38,0.25,1,2,0.80,0.50 ]\n[ 0,0,1,1,0,0,1,1 ]\n"
        "[ 0.25,0,0.75,0.50 ]\n[ 0.25,0,0.75,1,0,0,1,1 ]\n1\n",
        "{ x : 5, y : 2 }\n",  // glyph A at (1, 2) plus the entry's (4, 0)
        "kerning : [ 66,-1,67,2,68,-3 ]", "name : \"Kern\"", "texture : 2,", "\nundefined\n",
        "{ h : 8, x : 16, x_offset : 1, crop_width : 8, original_width : 10, w : 8, y : 8, y_offset : 2, "
        "crop_height : 8, original_height : 16, texture : 0 }",
        "name : \"spr_two\"", "frame_speed : -1", "nineslice : undefined", "num_subimages : 2",
    };
    for (const char* line : lines)
        EXPECT_NE(run.log.find(line), std::string::npos) << line << "\n" << run.log;
    EXPECT_EQ(run.log.find("num_atlas"), std::string::npos) << run.log;

    const Png png = ReadPng(run.dir + "/.config/texinfo/frame.png");
    ASSERT_TRUE(png.ok) << run.log;
    // Sprite frame 0 on the red page, the tile set on the blue one, the font's
    // sheet on the green one; grey around them.
    EXPECT_EQ(png.At(15, 15) & 0xFFFFFF, 0x0000FFu);  // the probe reads 0xBBGGRR
    EXPECT_EQ(png.At(55, 15) & 0xFFFFFF, 0xFF0000u);
    EXPECT_EQ(png.At(95, 15) & 0xFFFFFF, 0x00FF00u);
    EXPECT_EQ(png.At(120, 40) & 0xFFFFFF, 0x808080u);
    std::error_code ignored;
    fs::remove_all(run.dir, ignored);
}

// Through runscript: each missing asset is refused with its member's own
// text; a skeleton sprite has no UV list (named as a vector sprite) and no
// texture; the global scale takes powers of two only; the information
// members answer undefined for an index that names nothing.
using TextureInfoRefusals = RunScriptFixture;

TEST_F(TextureInfoRefusals, MissingAssetsKindsAndScalesAreRefusedByName)
{
    using namespace call_script;
    std::string bones;
    for (uint32_t w : {2u, 0u, 4u, 4u, 1u})
        bones.append(reinterpret_cast<const char*>(&w), 4);
    bones += "jsonatls";
    for (uint32_t w : {1u, 1u, 4u, 0u})
        bones.append(reinterpret_cast<const char*>(&w), 4);
    const struct {
        const char* name;
        Expr call;
        const char* message;  // null: runs without an error
    } cases[] = {
        {"sprite_texture", C("sprite_get_texture", {N(9), N(0)}), "Trying to get texture from non-existing sprite."},
        {"sprite_uvs", C("sprite_get_uvs", {N(9), N(0)}), "Trying to get texture from non-existing sprite."},
        {"font_texture", C("font_get_texture", {N(9)}), "trying to get texture from non-existing font"},
        {"tileset", C("tileset_get_uvs", {N(9)}), "Trying to get texture from non-existing background."},
        {"bones_uvs", C("sprite_get_uvs", {N(0), N(0)}), "sprite_get_uvs: not supported for vector sprites"},
        {"bones_texture", C("sprite_get_texture", {N(0), N(0)}),
         "sprite_get_texture: not supported for skeleton based sprites"},
        {"scale_3", C("texture_global_scale", {N(3)}), "texture global scale needs to be a positive power of 2"},
        {"scale_neg", C("texture_global_scale", {N(-2)}), "texture global scale needs to be a positive power of 2"},
        {"context", C("sprite_get_texture", {N(0), N(-1)}), "must be called in an instance context"},
    };
    std::string scripts;
    for (const auto& c : cases)
        scripts += Script(c.name, Do(c.call));
    scripts += Script("quiet", Do(C("texture_global_scale", {N(1)})) + Do(C("texture_global_scale", {N(8)})) +
                                   Print(C("sprite_get_info", {N(9)})) + Print(C("font_get_info", {N(9)})) +
                                   Print(C("texture_get_width", {N(123456)})) + Print(C("texture_get_uvs", {N(-1)})));
    Build("header\n version 17\n major 2\nend\nsprite bones\n size 8 8\n extended 2 2\n body \"" +
              GameBase64_Encode(bones) + "\"\nend\n" + scripts,
          "game.unx");
    for (const auto& c : cases) {
        EXPECT_EQ(Run(Path("game.unx") + " " + c.name), 1) << c.name;
        EXPECT_NE(Stderr().find(c.message), std::string::npos) << c.name << "\n" << Stderr();
    }
    ASSERT_EQ(Run(Path("game.unx") + " quiet"), 0) << Stderr();
    EXPECT_NE(Stdout().find("undefined\nundefined\n1\n[ 0,0,1,1,0,0,1,1 ]\n"), std::string::npos) << Stdout();
}

} // namespace
