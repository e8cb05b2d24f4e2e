// End to end: kiln-runner plays a layered builder game whose room has an
// effect layer carrying a FEDS filter (an SHDR shader that inverts colours)
// between two instance layers. The whole-target filter inverts what was
// drawn before it (the room colour and the deeper layer) and leaves the
// nearer layer as drawn; a second room puts the same filter on the deeper
// instance layer itself, where it filters only that layer's pixels. What
// the draw GUI event draws over the filtered region is never filtered.
#include <gtest/gtest.h>

#include <png.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "GameBuilder.h"
#include "GameBuilder_Format.h"
#include "shell/FilterEffectSupport.h"
#include "shell/FrameTestSupport.h"
#include "shell/ProcessTestSupport.h"
#include "shell/VectorSpriteSupport.h"
#include "shell/XvfbSupport.h"

namespace {

using filter_effect::FilterShader;
using frame_test::CallWith;
using frame_test::Png;
using frame_test::ReadPng;

std::string LayerEffectsPainter(const std::string& name, double colour, double x1, double y1, double x2, double y2)
{
    return "code " + name + "\n" + CallWith("draw_set_colour", {colour}) +
           CallWith("draw_rectangle", {x1, y1, x2, y2, 0}) + " exit.i\nend\n";
}

std::string InvertShader()
{
    return FilterShader("fx_invert", "void main()\n{\n"
                                     "    vec4 c = texture2D(kl_BaseTexture, v_uv);\n"
                                     "    gl_FragColor = vec4((1.0 - c.rgb) * c.a, c.a);\n}\n");
}

struct LayerEffectsProbe {
    int x, y;
    uint32_t colour;  // R | G << 8 | B << 16
    const char* what;
};

// A colour near another: each channel within 2 of it (8-bit rounding of
// the blending steps).
bool LayerEffectsNear(uint32_t a, uint32_t b)
{
    for (int shift = 0; shift < 24; shift += 8) {
        const int d = int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF);
        if (d < -2 || d > 2)
            return false;
    }
    return true;
}

void PlayAndProbe(const std::string& room, const std::vector<LayerEffectsProbe>& probes, const char* name,
                  const std::string& shaders = InvertShader(), const std::string& redDrawMore = "")
{
    const std::string save = " push.s \"frame.png\"\n conv.s.v\n call.i screen_save 1\n popz.v\n"
                             " call.i game_end 0\n popz.v\n";
    const std::string game =
        std::string("header\n version 17\n major 2\n last_instance 100010\n name \"") + name +
        "\"\n window 64 64 0\n rooms 0\n display \"Fx\"\nend\n" +
        // The red object also draws a half-transparent red square on the
        // room colour.
        "code red_draw\n" + CallWith("draw_set_colour", {0x0000FF}) + CallWith("draw_rectangle", {0, 0, 31, 63, 0}) +
        CallWith("draw_set_alpha", {0.5}) + CallWith("draw_rectangle", {36, 2, 47, 13, 0}) +
        CallWith("draw_set_alpha", {1}) + redDrawMore + " exit.i\nend\n" + LayerEffectsPainter("green_draw", 0x00FF00, 32, 32, 63, 63) +
        LayerEffectsPainter("blue_gui", 0xFF0000, 4, 44, 11, 59) + "code saver\n" + save + " exit.i\nend\n"
        "object red\n event 8 0 red_draw\n event 8 64 blue_gui\nend\n"
        "object green\n event 8 0 green_draw\n event 8 64 saver\nend\n" + room + shaders;
    std::vector<uint8_t> file;
    std::vector<GameBuilderError> errors;
    ASSERT_TRUE(GameBuilder_Build(game, file, errors)) << (errors.empty() ? "" : errors[0].message);
    frame_test::GameRun run;
    ASSERT_TRUE(frame_test::PlayGame(file, std::string("kiln_") + name, &run));
    EXPECT_TRUE(run.exitedZero) << run.log;
    const Png png = ReadPng(run.dir + "/.config/" + name + "/frame.png");
    ASSERT_TRUE(png.ok) << run.log;
    for (const LayerEffectsProbe& p : probes)
        EXPECT_TRUE(LayerEffectsNear(png.At(p.x, p.y) & 0xFFFFFF, p.colour))
            << p.what << ": " << std::hex << (png.At(p.x, p.y) & 0xFFFFFF) << " against " << p.colour << "\n"
            << run.log;
    std::error_code ignored;
    std::filesystem::remove_all(run.dir, ignored);
}

TEST(LayerEffectsEndToEnd, AWholeTargetFilterInvertsWhatWasDrawnBeforeItsLayer)
{
    ASSERT_FALSE(Xvfb_Display().empty()) << "no Xvfb";
    const std::string room =
        "room fx\n size 64 64\n colour 0x000000\n speed 60\n flags 0x00020000\n"
        " instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
        " instance 0 0 1 100002 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
        " layer Back 3 instances 200 0 0 0 0 1 1\n layer_instances 100001\n"
        " layer Fx 4 effect 100 0 0 0 0 1 1\n layer_effect \"fx_invert\"\n"
        " layer Front 5 instances 0 0 0 0 0 1 1\n layer_instances 100002\n"
        "end\n";
    PlayAndProbe(room,
                 {{10, 10, 0xFFFF00, "the deeper red layer, inverted"},
                  {50, 10, 0xFFFFFF, "the room colour, inverted"},
                  {50, 50, 0x00FF00, "the nearer green layer, as drawn"},
                 {8, 52, 0xFF0000, "the draw GUI event's rectangle, unfiltered"},
                 // Half red over opaque black blends to (0.5, 0, 0) at alpha
                 // 0.5 * 0.5 + 1 * 0.5 = 0.75; the filter gives
                 // ((1 - 0.5) * 0.75, 0.75, 0.75), copied back as it is.
                 {40, 8, 0xBFBF60, "the half-transparent square, inverted with what lay under it"}},
                 "fxwhole");
}

TEST(LayerEffectsEndToEnd, ASingleLayerFilterFiltersOnlyItsOwnLayer)
{
    ASSERT_FALSE(Xvfb_Display().empty()) << "no Xvfb";
    const std::string room =
        "room fx\n size 64 64\n colour 0x000000\n speed 60\n flags 0x00020000\n"
        " instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
        " instance 0 0 1 100002 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
        " layer Back 3 instances 200 0 0 0 0 1 1\n layer_effect \"fx_invert\"\n layer_instances 100001\n"
        " layer Front 5 instances 0 0 0 0 0 1 1\n layer_instances 100002\n"
        "end\n";
    PlayAndProbe(room,
                 {{10, 10, 0xFFFF00, "the filtered red layer, inverted"},
                  {50, 10, 0x000000, "the room colour under it, untouched"},
                  {50, 50, 0x00FF00, "the nearer green layer, as drawn"},
                 {8, 52, 0xFF0000, "the draw GUI event's rectangle, unfiltered"},
                 // The layer's surface holds (0.5, 0, 0) at coverage 0.5
                 // (premultiplied); the filter gives ((1 - 0.5) * 0.5,
                 // (1 - 0) * 0.5, 0.5 * 0.5) = (0.25, 0.5, 0.5) at 0.5, composited
                 // over black with one and one minus source alpha: (64, 128, 128).
                 {40, 8, 0x808040, "the half-transparent square, premultiplied over the room colour"}},
                 "fxsingle");
}

// The values a filter's shader receives, written as colours by a
// whole-target filter on the first frame: the left half shows the surface's
// size / 255 and its texel size times its size, the right half the
// single-layer flag (0 here) and whether the time is still 0 (it counts
// from the filter's first step).
TEST(LayerEffectsEndToEnd, AFilterShaderReceivesTheSurfaceSizeModeAndTime)
{
    ASSERT_FALSE(Xvfb_Display().empty()) << "no Xvfb";
    const std::string shader = FilterShader(
        "fx_values", "uniform vec2 kl_pSurfaceDimensions;\nuniform vec2 kl_pSurfaceTexelSize;\n"
                     "uniform float kl_pPreMultiplyAlpha;\nuniform float kl_pTime;\n"
                     "void main()\n{\n"
                     "    vec2 unit = kl_pSurfaceTexelSize * kl_pSurfaceDimensions;\n"
                     "    if (v_uv.x < 0.5)\n"
                     "        gl_FragColor = vec4(kl_pSurfaceDimensions / 255.0, unit.x * unit.y, 1.0);\n"
                     "    else\n"
                     "        gl_FragColor = vec4(kl_pPreMultiplyAlpha, kl_pTime == 0.0 ? 1.0 : 0.0, 0.5, 1.0);\n}\n");
    const std::string room =
        "room fx\n size 64 64\n colour 0x000000\n speed 60\n flags 0x00020000\n"
        " instance 0 0 1 100002 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
        " layer Fx 4 effect 100 0 0 0 0 1 1\n layer_effect \"fx_values\"\n"
        " layer Front 5 instances 0 0 0 0 0 1 1\n layer_instances 100002\n"
        "end\n";
    PlayAndProbe(room,
                 {{10, 10, 0xFF4040, "the surface's size (64, 64) and texel size (1 / 64, 1 / 64)"},
                  {54, 10, 0x80FF00, "whole-target mode and the time before the second step"}},
                 "fxvalues", shader);
}

// The camera offset is the active view's position: a room whose view 0
// looks from (5, 7) hands the filter (5, 7); the views must be switched on
// (room flag bit 0) for the view to make a camera at all.
TEST(LayerEffectsEndToEnd, AFilterShaderReceivesTheViewPositionAsTheCameraOffset)
{
    ASSERT_FALSE(Xvfb_Display().empty()) << "no Xvfb";
    const std::string shader =
        FilterShader("fx_cam", "uniform vec2 kl_pCamOffset;\n"
                               "void main()\n{\n"
                               "    gl_FragColor = vec4(kl_pCamOffset * 16.0 / 255.0, 0.5, 1.0);\n}\n");
    const std::string room =
        "room fx\n size 128 128\n colour 0x000000\n speed 60\n flags 0x00020001\n"
        " view 1 5 7 64 64 0 0 64 64 32 32 -1 -1 -1\n"
        " instance 0 0 1 100002 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
        " layer Fx 4 effect 100 0 0 0 0 1 1\n layer_effect \"fx_cam\"\n"
        " layer Front 5 instances 0 0 0 0 0 1 1\n layer_instances 100002\n"
        "end\n";
    PlayAndProbe(room, {{20, 20, 0x807050, "the view's position (5, 7) times 16"}}, "fxcam", shader);
}

// A 2 x 1 page (a red texel, then a blue one) as PNG bytes.
std::string TwoTexelPage()
{
    const uint8_t rgba[8] = {255, 0, 0, 255, 0, 0, 255, 255};
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = 2;
    image.height = 1;
    image.format = PNG_FORMAT_RGBA;
    std::string bytes(256, '\0');
    png_alloc_size_t size = bytes.size();
    if (!png_image_write_to_memory(&image, bytes.data(), &size, 0, rgba, 0, nullptr))
        return "";
    bytes.resize(size);
    return bytes;
}

// Sampler parameters naming sprites, on three whole-target filters (one
// game, one run): each filter's shader owns a third of the width and passes
// the rest through; in its third it shows its sampler read at u 1.25 (the
// clamped blue edge, or red wrapped to u 0.25), at u 0.375 (the red texel,
// or a quarter of blue mixed in by the linear filter) and its sprite's
// "Dimensions" uniform. Before the filters, the deeper instance sets the
// same stage to a green page itself: a bitmap sprite's frame 0 replaces it
// with the sampler states of the definition's options; a vector sprite,
// filtered after a bitmap one, leaves the stage and the uniform as the game
// had them.
TEST(LayerEffectsEndToEnd, ASamplerParameterBindsABitmapSpritesFrameAndLeavesTheStageForAVectorSprite)
{
    ASSERT_FALSE(Xvfb_Display().empty()) << "no Xvfb";
    const std::string page = TwoTexelPage(), body = vector_sprite::SquareBody(::testing::TempDir());
    ASSERT_FALSE(page.empty());
    ASSERT_FALSE(body.empty());
    std::string game = "page 2 1 mip 0 flags 0 index 0 data \"" + GameBase64_Encode(page) + "\"\n"
                       "page 1 1 mip 0 flags 0 index 1 png fill 0x00FF00FF\n"
                       "entry 0 0 0 2 1 0 0 2 1 2 1\n"
                       "entry 1 0 0 1 1 0 0 1 1 1 1\n"
                       "sprite spr_tex\n size 2 1\n frame 0\nend\n"
                       "sprite spr_green\n size 1 1\n frame 1\nend\n"
                       "sprite spr_shape\n extended 1 1\n body \"" + GameBase64_Encode(body) + "\"\nend\n";
    // texture_set_stage(shader_get_sampler_index(0, "g_Tex"), sprite_get_texture(spr_green, 0))
    const std::string greenStage = " push.d 0\n conv.d.v\n push.d 1\n conv.d.v\n call.i sprite_get_texture 2\n"
                                   " push.s \"g_Tex\"\n conv.s.v\n push.d 0\n conv.d.v\n"
                                   " call.i shader_get_sampler_index 2\n call.i texture_set_stage 2\n popz.v\n";
    const uint32_t red = 0x0000FF, blue = 0xFF0000, green = 0x00FF00;
    const struct {
        const char* name;
        const char* sprite;
        const char* options;  // the parameter's "options" member, or none
        uint32_t wrapped, between, dimensions;
    } cases[] = {
        {"fx_clamp", "spr_tex", nullptr, blue, red, 0x800102},
        // 0.75 of red and 0.25 of blue.
        {"fx_repeat", "spr_tex", "filter|repeat", red, 0x4000BF, 0x800102},
        {"fx_vector", "spr_shape", "filter|repeat", green, green, 0x800000},
    };
    std::string layers;
    std::vector<LayerEffectsProbe> probes;
    std::vector<std::string> labels;
    labels.reserve(9);  // the probes keep pointers to these
    for (int i = 0; i < 3; ++i) {
        const auto& c = cases[i];
        std::string json = std::string(R"({"name":"g_Tex","type":"sampler","elements":1,"default":")") + c.sprite +
                           "\"" + (c.options != nullptr ? std::string(R"(,"options":")") + c.options + "\"" : "") +
                           "}";
        std::string parameter;  // quotes escaped for the builder's string
        for (char ch : json)
            parameter += ch == '"' ? std::string("\\\"") : std::string(1, ch);
        const std::string band = std::to_string(3 * i);
        game += FilterShader(c.name,
                             "uniform sampler2D g_Tex;\nuniform vec2 g_TexDimensions;\n"
                             "void main()\n{\n"
                             "    float k = floor(v_uv.x * 9.0) - " + band + ".0;\n"
                             "    if (k < 0.0 || k > 2.0)\n"
                             "        gl_FragColor = texture2D(kl_BaseTexture, v_uv);\n"
                             "    else if (k < 1.0)\n"
                             "        gl_FragColor = texture2D(g_Tex, vec2(1.25, 0.5));\n"
                             "    else if (k < 2.0)\n"
                             "        gl_FragColor = texture2D(g_Tex, vec2(0.375, 0.5));\n"
                             "    else\n"
                             "        gl_FragColor = vec4(g_TexDimensions / 255.0, 0.5, 1.0);\n}\n",
                             parameter);
        layers += " layer " + std::string(c.name) + " " + std::to_string(10 + i) + " effect " +
                  std::to_string(100 - 10 * i) + " 0 0 0 0 1 1\n layer_effect \"" + c.name + "\"\n";
        // The middles of the filter's ninths of the width, in the top half.
        const uint32_t expected[3] = {c.wrapped, c.between, c.dimensions};
        const char* what[3] = {"read at u 1.25", "read at u 0.375", "the sprite's dimensions"};
        for (int k = 0; k < 3; ++k) {
            labels.push_back(std::string(c.name) + ": " + what[k]);
            probes.push_back({int((3 * i + k) * 64 / 9.0 + 3.5), 10, expected[k], labels.back().c_str()});
        }
    }
    const std::string room =
        "room fx\n size 64 64\n colour 0x000000\n speed 60\n flags 0x00020000\n"
        " instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
        " instance 0 0 1 100002 -1 -1 1 1 1 0 0xFFFFFFFF 0\n"
        " layer Back 3 instances 200 0 0 0 0 1 1\n layer_instances 100001\n" + layers +
        " layer Front 5 instances 0 0 0 0 0 1 1\n layer_instances 100002\n"
        "end\n";
    PlayAndProbe(room, probes, "fxsampler", game, greenStage);
}

}  // namespace
