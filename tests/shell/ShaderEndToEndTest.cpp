// End to end: a game the game builder makes with an SHDR chunk (a tint
// shader, an empty slot, a shader that fails to compile and one without GLSL
// texts) is played by kiln-runner on a private X server; its draw event
// builds a vertex format and two vertex buffers (one frozen), switches
// shaders around them and around rectangles, and its GUI event saves the
// frame, whose pixels are checked. Headless, runscript runs the vertex-format built-ins
// and finds the shaders unlinked.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Kasm_Syntax.h"
#include "graphics/ShaderManagerM.h"
#include "shell/FrameTestSupport.h"
#include "shell/ProcessTestSupport.h"

using namespace process_test;

namespace {

// Forwards to frame_test::CallWith, so every built-in call in the draw event below is assembled
// from a name and numeric arguments in one place.
std::string ShaderCall(const std::string& name, const std::vector<double>& args)
{
    return frame_test::CallWith(name, args);
}

// The stage texts as the editor stores them: the preambles in front.
std::string ShaderTexts()
{
    // The vertex stage moves each position by the world-view-projection matrix and hands the
    // vertex colour on as v_colour; both fragment stages below share it.
    const std::string vertex = std::string(kVertexPrefix) + kVertexPreamble +
                               "attribute vec3 in_Position;\nattribute vec4 in_Colour;\nvarying vec4 v_colour;\n"
                               "void main()\n{\n"
                               "    gl_Position = kl_Matrices[MATRIX_WORLD_VIEW_PROJECTION] * vec4(in_Position, 1.0);\n"
                               "    v_colour = in_Colour;\n}\n";
    const std::string fragment = std::string(kFragmentPrefix) + kFragmentPreamble + "varying vec4 v_colour;\n";
    // Multiplying by (1, 0.5, 0, 1) turns a white input into red 255, green about 128 (0.5 × 255)
    // and blue 0, which is what the tinted pixel checks expect.
    const std::string tint = fragment + "void main()\n{\n    gl_FragColor = v_colour * vec4(1.0, 0.5, 0.0, 1.0);\n}\n";
    // no_such_colour is never declared, so this fragment stage fails to compile; the run's output
    // must name it.
    const std::string broken = fragment + "void main()\n{\n    gl_FragColor = no_such_colour;\n}\n";
    const auto q = [](const std::string& s) { return kasm::QuoteString(s); };
    // sh_tint comes first and is the shader that shader_set(0) tints with in the pixel checks;
    // sh_elsewhere is kind 2 with only a text entry, and the run must report it as an invalid
    // shader by name.
    return "shader sh_tint kind 1\n vertex " + q(vertex) + "\n fragment " + q(tint) +
           "\n attribute \"in_Position\"\n attribute \"in_Colour\"\nend\n"
           "shader-empty\n"
           "shader sh_broken kind 1\n vertex " + q(vertex) + "\n fragment " + q(broken) + "\nend\n"
           "shader sh_elsewhere kind 2\n text 1 \"float4 main() : COLOR0 { return 1; }\"\nend\n";
}

class ShaderEndToEnd : public RunnerProcess {};

TEST_F(ShaderEndToEnd, TheRunnerDrawsRectanglesAndVertexBuffersWithTheGamesTintShader)
{
    // Every pixel check needs a display, so without Xvfb the test stops here.
    ASSERT_FALSE(Xvfb_Display().empty()) << "no Xvfb";
    // A format (the run's first id) and two buffers (handles 0 and 1) of a
    // white quad each; the second is frozen.
    std::string buffers = ShaderCall("vertex_format_begin", {}) + ShaderCall("vertex_format_add_position", {}) +
                          ShaderCall("vertex_format_add_colour", {}) + ShaderCall("vertex_format_end", {}) +
                          ShaderCall("vertex_create_buffer", {}) + ShaderCall("vertex_create_buffer", {});
    // Quad b spans x from 10 + 40b to 20 more, y 40..60: b = 0 covers 10..30 and b = 1 covers
    // 50..70. The probes at (20, 50) and (60, 50) fall inside them.
    for (int b = 0; b < 2; b++) {
        const double x0 = 10 + 40 * b, x1 = x0 + 20, y0 = 40, y1 = 60;
        // 16777216 is the format id; the headless test below sees vertex_format_end print that
        // same value.
        buffers += ShaderCall("vertex_begin", {double(b), 16777216});
        // Six vertices make the quad's two triangles, each white at alpha 1.
        for (const auto& [x, y] : std::vector<std::pair<double, double>>{
                 {x0, y0}, {x1, y0}, {x0, y1}, {x1, y0}, {x1, y1}, {x0, y1}})
            buffers += ShaderCall("vertex_position", {double(b), x, y}) + ShaderCall("vertex_colour", {double(b), 0xFFFFFF, 1});
        buffers += ShaderCall("vertex_end", {double(b)});
    }
    // The frozen buffer 1 is submitted under the tint just like buffer 0, so both quads must come
    // out tinted.
    buffers += ShaderCall("vertex_freeze", {1}) + ShaderCall("shader_set", {0}) + ShaderCall("vertex_submit", {0, 4, -1}) +
               ShaderCall("vertex_submit", {1, 4, -1}) + ShaderCall("shader_reset", {0});
    // The frame is cleared to 0, which the corner probe (5, 80) reads. The three rectangles then
    // sit under the tint (probed at 20, 20), after shader_reset (60, 20) and under shader_set(1)
    // (100, 20).
    const std::string draw = ShaderCall("draw_clear", {0}) + buffers + ShaderCall("draw_set_colour", {0xFFFFFF}) +
                             ShaderCall("shader_set", {0}) + ShaderCall("draw_rectangle", {10, 10, 29, 29, 0}) +
                             ShaderCall("shader_reset", {0}) + ShaderCall("draw_rectangle", {50, 10, 69, 29, 0}) +
                             ShaderCall("shader_set", {1}) + ShaderCall("draw_rectangle", {90, 10, 109, 29, 0}) +
                             ShaderCall("shader_reset", {0});
    // The GUI event saves the frame and then ends the game, so the run exits by itself.
    const std::string save = " push.s \"frame.png\"\n conv.s.v\n call.i screen_save 1\n popz.v\n"
                             " call.i game_end 0\n popz.v\n";
    Game("bin/assets/game.unx",
         "header\n version 17\n name \"shaded\"\n window 128 96 0\n rooms 0\nend\n" + ShaderTexts() +
             "code painter_draw\n" + draw + " exit.i\nend\n"
             "code painter_gui\n" + save + " exit.i\nend\n"
             "object painter\n event 8 0 painter_draw\n event 8 64 painter_gui\nend\n"
             "room shaded\n size 128 96\n colour 0x808080\n speed 60\n"
             " instance 0 0 0 100001 -1 -1 1 1 1 0 0xFFFFFFFF 0\nend\n");
    const RunResult r = Run("");
    EXPECT_EQ(r.status, 0) << r.out;
    ExpectNoSanitizerReport(r.out);
    // The compile error must come before the invalid-shader line for sh_elsewhere.
    ExpectInOrder(r.out, {"no_such_colour",
                          "Invalid shader (is it marked as incompatible type for this target?) \"sh_elsewhere\":\n"});
    // screen_save writes under the save area in HOME's .config, named after the game.
    const frame_test::Png png = frame_test::ReadPng(dir_ + "/home/.config/shaded/frame.png");
    ASSERT_TRUE(png.ok) << r.out;
    // Per probe: red 255, green 128 within 1, blue (and anything higher) 0.
    for (const auto& [x, y] : std::vector<std::pair<int, int>>{{20, 20}, {20, 50}, {60, 50}}) {
        const uint32_t tinted = png.At(x, y);
        EXPECT_EQ(tinted & 0xFF, 255u) << x << "," << y;
        EXPECT_NEAR(double(tinted >> 8 & 0xFF), 128.0, 1.0) << x << "," << y;
        EXPECT_EQ(tinted >> 16, 0u) << x << "," << y;
    }
    EXPECT_EQ(png.At(60, 20), 0xFFFFFFu) << "after shader_reset";
    EXPECT_EQ(png.At(100, 20), 0xFFFFFFu) << "the broken shader draws as the built-in";
    EXPECT_EQ(png.At(5, 80), 0u);
}

// Headless, no display is needed; runscript runs the game's main script directly.
TEST_F(ShaderEndToEnd, HeadlessTheFormatBuiltInsRunAndShadersStayUnlinked)
{
    // The script prints the format id, shader_is_compiled(0) and the tag lookup. It ends with
    // vertex_format_add_normal while no format is begun, which is an error.
    const std::string main = " call.i vertex_format_begin 0\n popz.v\n"
                             " call.i vertex_format_add_position_3d 0\n popz.v\n"
                             " call.i vertex_format_add_colour 0\n popz.v\n"
                             " call.i vertex_format_end 0\n call.i show_debug_message 1\n popz.v\n" +
                             std::string(" push.d 0\n conv.d.v\n call.i shader_is_compiled 1\n") +
                             " call.i show_debug_message 1\n popz.v\n"
                             // The asset lookups find shaders by name.
                             " push.s \"glow\"\n conv.s.v\n push.s \"sh_broken\"\n conv.s.v\n"
                             " call.i asset_add_tags 2\n popz.v\n"
                             " push.s \"glow\"\n conv.s.v\n push.s \"sh_broken\"\n conv.s.v\n"
                             " call.i asset_has_tags 2\n call.i show_debug_message 1\n popz.v\n"
                             " call.i vertex_format_add_normal 0\n popz.v\n exit.i\n";
    Game("game.unx", "header\n version 17\n name \"formats\"\nend\n" + ShaderTexts() + "code main\n" + main +
                         "end\nscript main main\n");
    // HOME points into the test directory, and the timeout keeps a hang from blocking the suite;
    // stdout and stderr both go to out.txt.
    const std::string command = "cd '" + dir_ + "' && HOME='" + dir_ + "/home' timeout 60 " RUNSCRIPT_PATH
                                " game.unx main >out.txt 2>&1 </dev/null";
    const int status = system(command.c_str());
    std::stringstream out;
    out << std::ifstream(dir_ + "/out.txt").rdbuf();
    // A non-zero exit is expected because the script ends with the failing
    // vertex_format_add_normal call.
    EXPECT_NE(WEXITSTATUS(status), 0) << out.str();
    // 16777216 is the first format id, 0 means sh_tint is not compiled headless, and 1 means the
    // tag added to sh_broken is found.
    ExpectInOrder(out.str(),
                  {"16777216\n", "0\n", "1\n", "vertex_format_add_normal(): haven't started a new format."});
    // Headless, nothing is linked, so sh_elsewhere is never reported.
    EXPECT_EQ(out.str().find("Invalid shader"), std::string::npos) << "headless links nothing" << out.str();
    ExpectNoSanitizerReport(out.str());
}

} // namespace
