// The GPU-state, matrix and light built-ins from bytecode in builder-made
// games run by runscript (no window: the render-state manager, the matrix
// arithmetic and the light records need none): state maps made and applied,
// blend modes and fog read back, matrices against their closed forms, the
// script matrix stack, the light records, every refusal with its message,
// and the older format without the GPU-state names.
#include <string>
#include <vector>

#include "library/RunScriptFixture.h"
#include "shell/CallScript.h"

using namespace call_script;

namespace {

// Runs the GPU-state, matrix and light built-ins end to end, with no window. Each test writes a
// game whose header says version 17 and major 2, adds scripts made with the call_script helpers,
// and runs one script by name through the runscript fixture. RunMain handles the common case: it
// builds the game, expects the given exit status, and returns stdout without the runner's closing
// result line. GpuBuiltinsLines then splits that output so each Print can be checked by position.
// The refusal test builds every case into one game and runs each script by name, expecting status
// 1, while the last test uses major 1 to show the older format.
class GpuBuiltinsEndToEnd : public RunScriptFixture {
protected:
    // Builds a layered game of the scripts and runs one; its output.
    std::string RunMain(const std::string& scripts, const char* name = "main", int wantStatus = 0)
    {
        // Every game built here shares this major-2 header, the format that has the GPU-state
        // names; the last test uses major 1 to show what the older format lacks.
        Build("header\n version 17\n major 2\nend\n" + scripts, "game.unx");
        // Stderr is attached to the failure message, so a wrong exit status shows the runner's
        // complaint.
        EXPECT_EQ(Run(Path("game.unx") + " " + name), wantStatus) << Stderr();
        std::string out = Stdout();
        // A successful run ends with this line. It is stripped only if it is really there, so a
        // failing run or a different result keeps it and makes the comparison fail visibly. For
        // example, "1\n2\nresult: 0\n" becomes "1\n2\n".
        const std::string tail = "result: 0\n";
        if (out.size() >= tail.size() && out.compare(out.size() - tail.size(), tail.size(), tail) == 0)
            out.resize(out.size() - tail.size());
        return out;
    }
};

// Splits text into lines without their newlines, and a trailing newline adds no empty last line.
// For example, "a\n\nb\n" gives {"a", "", "b"}, and "a\nb" gives {"a", "b"}.
std::vector<std::string> GpuBuiltinsLines(const std::string& text)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        out.push_back(text.substr(at, end - at));
        // When no newline is left, find gives npos, so substr takes the rest of the text and the
        // loop ends.
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

TEST_F(GpuBuiltinsEndToEnd, StateMapsHoldEveryStateAndRestoreIt)
{
    // Prints the value stored under one key of the state map held in global m.
    const auto find = [](const char* key) { return Print(C("ds_map_find_value", {G("m"), S(key)})); };
    std::string body = Set("m", C("gpu_get_state")) + Print(C("ds_map_size", {G("m")})) + find("magfilter0") +
                       find("magfilter7") + find("maxmip3") + find("mipmip5") + find("fogend") +
                       find("colorwriteenable") + find("mipenable2") + find("srcblend") +
                       Print(C("ds_map_write", {G("m")}));
    // Changes on every kind of state, then the map puts all of them back.
    body += Do(C("gpu_set_texfilter", {N(0)})) + Do(C("gpu_set_tex_max_mip_ext", {N(3), N(4)})) +
            Do(C("gpu_set_blendmode", {N(1)})) + Do(C("gpu_set_fog", {N(1), N(255), N(10), N(20)})) +
            Do(C("gpu_set_colourwriteenable", {N(1), N(0), N(1), N(0)})) + Do(C("gpu_set_tex_repeat_ext", {N(7), N(1)})) +
            Do(C("gpu_set_state", {G("m")})) + Print(C("ds_map_write", {C("gpu_get_state")}));
    // Keys: a bare stem is stage 0; stages beyond 7 (however long), a
    // misspelt stem, other keys and a real key set nothing.
    body += Set("k", C("ds_map_create")) + Do(C("ds_map_add", {G("k"), S("magfilter9"), N(0)})) +
            Do(C("ds_map_add", {G("k"), S("magfilter99999999999"), N(0)})) +
            Do(C("ds_map_add", {G("k"), S("minmip0"), N(7)})) + Do(C("ds_map_add", {G("k"), S("nothing"), N(7)})) +
            Do(C("ds_map_add", {G("k"), N(5), N(0)})) + Do(C("gpu_set_state", {G("k")})) +
            Print(C("ds_map_write", {C("gpu_get_state")})) + Do(C("ds_map_add", {G("k"), S("magfilter"), N(0)})) +
            Do(C("gpu_set_state", {G("k")})) + Print(C("gpu_get_texfilter_ext", {N(0)})) +
            Print(C("gpu_get_texfilter_ext", {N(1)}));
    // The 14 lines are, in order: the map size, the eight looked-up keys, the map as first written
    // (9), the state after the map is applied again (10), the state after the junk keys (11), and
    // the texture filters of stages 0 and 1 (12, 13).
    const std::vector<std::string> out = GpuBuiltinsLines(RunMain(Script("main", body)));
    ASSERT_EQ(out.size(), 14u) << Stdout() << Stderr();
    // These are the map size, then the eight find values in the order of the find calls above.
    const std::vector<std::string> values = {"98", "1", "1", "16", "0", "1", "15", "2", "5"};
    for (size_t i = 0; i < values.size(); i++)
        EXPECT_EQ(out[i], values[i]) << i;
    // out[9] was written before any change, so equal text shows that gpu_set_state undid every
    // setter call.
    EXPECT_EQ(out[10], out[9]) << "restored by the map";
    EXPECT_EQ(out[11], out[9]) << "keys that name no state set nothing";
    // Only the bare "magfilter" key, added last, changes a filter, so stage 0 reads 0 while stage
    // 1 keeps 1.
    EXPECT_EQ(out[12], "0") << "a bare stem sets stage 0";
    EXPECT_EQ(out[13], "1");
}

TEST_F(GpuBuiltinsEndToEnd, BlendModesFogWriteMasksAndSamplerGetters)
{
    // Each Print adds one output line. The blend-mode setters are read back in between, so each
    // line shows what the previous setter left behind.
    const std::string body =
        Do(C("gpu_set_blendmode", {N(1)})) + Print(C("gpu_get_blendmode")) +
        Do(C("gpu_set_blendmode_ext_sepalpha", {N(5), N(6), N(2), N(2)})) + Print(C("gpu_get_blendmode")) +
        Do(C("gpu_set_blendmode_ext", {N(1), N(4)})) + Print(C("gpu_get_blendmode")) +
        Print(C("gpu_get_blendmode_ext_sepalpha")) + Do(C("gpu_set_blendmode_ext", {A({N(2), N(2), N(99)})})) +
        Print(C("gpu_get_blendmode_ext")) + Do(C("gpu_set_fog", {A({N(1), N(255), N(10), N(20)})})) +
        Print(C("gpu_get_fog")) + Do(C("gpu_set_fog", {N(0), N(0), N(0), N(0)})) + Print(C("gpu_get_fog")) +
        Do(C("gpu_set_colourwriteenable", {N(1), N(0), N(1), N(0)})) + Print(C("gpu_get_colourwriteenable")) +
        Print(C("ds_map_find_value", {C("gpu_get_state"), S("colorwriteenable")})) +
        // Anisotropy outside 1..16 prints its diagnostic and sets nothing; a
        // stage beyond 7 is ignored.
        Do(C("gpu_set_tex_max_aniso", {N(17)})) + Do(C("gpu_set_tex_max_aniso_ext", {N(9), N(4)})) +
        Print(C("gpu_get_tex_max_aniso")) + Print(C("gpu_get_texfilter_ext", {N(8)})) +
        Print(C("gpu_get_tex_mip_bias_ext", {N(-1)})) + Do(C("gpu_set_zwriteenable", {N(0)})) +
        Print(C("gpu_get_zwriteenable")) + Print(C("gpu_get_texrepeat")) + Print(C("gpu_get_tex_max_mip"));
    // The blend mode reads -1 after the separate-alpha setter and 3 after ext(1,4). The
    // three-element array gives [ 2,2 ], so its extra element is dropped. Turning fog off keeps
    // its colour, start and end. The colour write mask also reads back as 5 through the state map.
    EXPECT_EQ(RunMain(Script("main", body)),
              "1\n-1\n3\n[ 1,4,1,4 ]\n[ 2,2 ]\n[ 1,4278190335,10,20 ]\n[ 0,4278190335,10,20 ]\n[ 1,0,1,0 ]\n5\n"
              "16\n0\n-1\n0\n0\n16\n");
    // The anisotropy diagnostic goes to stderr, yet the run still exits with status 0, because
    // RunMain expected 0 here.
    EXPECT_NE(Stderr().find("gpu_set_tex_max_aniso() - value must be between 1 and 16"), std::string::npos);
}

TEST_F(GpuBuiltinsEndToEnd, MatricesTheStackAndLights)
{
    // Each Print adds one output line. Matrix rows are compared as printed text, with the decimals
    // the runner chooses.
    const std::string body =
        Print(C("matrix_build", {N(0), N(0), N(0), N(0), N(0), N(90), N(2), N(1), N(1)})) +
        Print(C("matrix_build", {N(10), N(20), N(30), N(0), N(0), N(0), N(1), N(1), N(1)})) +
        Print(C("matrix_transform_vertex", {C("matrix_build", {N(5), N(0), N(0), N(0), N(0), N(0), N(1), N(1), N(1)}),
                                           N(1), N(2), N(3)})) +
        Print(C("matrix_transform_vertex", {A({N(1), N(0), N(0), N(0), N(0), N(1)}), N(1), N(2), N(3)})) +
        Print(C("matrix_build_projection_ortho", {N(0), N(100), N(1), N(10)})) +
        Print(C("matrix_build_projection_ortho", {N(200), N(100), N(0), N(10)})) +
        Print(C("matrix_build_projection_perspective", {N(2), N(4), N(1), N(3)})) +
        Print(C("matrix_build_lookat", {N(0), N(0), N(-10), N(0), N(0), N(0), N(0), N(1), N(0)})) +
        // Two pushes leave m2 x m1 on top.
        Set("m1", C("matrix_build", {N(1), N(2), N(3), N(0), N(0), N(90), N(1), N(1), N(1)})) +
        Set("m2", C("matrix_build", {N(0), N(0), N(0), N(0), N(0), N(0), N(2), N(3), N(4)})) +
        Print(C("matrix_stack_is_empty")) + Do(C("matrix_stack_push", {G("m1")})) +
        Do(C("matrix_stack_push", {G("m2")})) + Print(C("matrix_stack_top")) +
        Print(C("matrix_multiply", {G("m2"), G("m1")})) + Print(C("matrix_stack_is_empty")) +
        Do(C("matrix_stack_pop")) + Do(C("matrix_stack_pop")) + Do(C("matrix_stack_pop")) +
        Print(C("matrix_stack_top")) +
        // Lights: empty, a point light, enabled; a direction stored negated
        // and unit; a zero direction keeps the light as it was.
        Print(C("draw_light_get", {N(3)})) +
        Do(C("draw_light_define_point", {N(3), N(10), N(20), N(30), N(100), N(255)})) +
        Print(C("draw_light_get", {N(3)})) + Do(C("draw_light_enable", {N(3), N(1)})) +
        Print(C("draw_light_get", {N(3)})) + Do(C("draw_light_define_direction", {N(2), N(0), N(0), N(2), N(255)})) +
        Do(C("draw_light_define_direction", {N(2), N(0), N(0), N(0), N(65280)})) +
        Print(C("draw_light_get", {N(2)})) + Do(C("draw_light_define_ambient", {N(0x102030)})) +
        Print(C("draw_light_get_ambient")) + Do(C("draw_set_lighting", {N(1)})) + Print(C("draw_get_lighting"));
    // The two stack lines, out[9] and out[10], are left empty in want and compared with each other
    // below. The three pops on a two-entry stack raise nothing, and the top then reads as identity
    // (out[12]).
    const std::vector<std::string> out = GpuBuiltinsLines(RunMain(Script("main", body)));
    // The direction light (out[16]) stores (0,0,2) as the negated unit vector (0,0,-1). The later
    // zero-direction call, with colour 65280, leaves it as it was, so the first colour stays.
    const std::vector<std::string> want = {
        "[ -0.00,-1,0,0,2,-0.00,0,0,0,0,1,0,0,0,0,1 ]",
        "[ 1,0,0,0,0,1,0,0,0,0,1,0,10,20,30,1 ]",
        "[ 6,2,3 ]",
        "[ 1,2,0 ]",  // the missing elements read as 0
        "[ 1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1 ]",
        "[ 0.01,0,0,0,0,0.02,0,0,0,0,0.10,0,0,0,0,1 ]",
        "[ 1,0,0,0,0,0.50,0,0,0,0,1.50,1,0,0,-1.50,0 ]",
        "[ 1,0,0,0,0,1,0,0,0,0,1,0,0,0,10,1 ]",
        "1",
        "",  // the top, compared below with the product
        "",
        "0",
        "[ 1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1 ]",
        "[ 0,0,0,0,0,0,0 ]",
        "[ 0,1,10,20,30,100,4278190335 ]",
        "[ 1,1,10,20,30,100,4278190335 ]",
        "[ 0,0,0,0,-1,1,4278190335 ]",
        "1056816",
        "1",
    };
    // Stdout and stderr are attached, so a missing or extra line, which would shift every index,
    // can be diagnosed.
    ASSERT_EQ(out.size(), want.size()) << Stdout() << Stderr();
    for (size_t i = 0; i < want.size(); i++)
        if (!want[i].empty()) {
            EXPECT_EQ(out[i], want[i]) << i;
        }
    EXPECT_EQ(out[9], out[10]) << "push(m1), push(m2) leaves m2 x m1";
    // Shows the top is a real product and not the identity left by an empty stack.
    EXPECT_NE(out[9], "[ 1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1 ]");
}

TEST_F(GpuBuiltinsEndToEnd, RefusalsRaiseTheirMessages)
{
    // Fifty pushes with no argument; the "full" case adds one more push after them.
    std::string fifty;
    for (int i = 0; i < 50; i++)
        fifty += Do(C("matrix_stack_push"));
    // Each case is a script name, the body it runs, and the stderr text that must appear when that
    // script is run.
    const struct {
        const char* name;
        std::string body;
        std::string message;
    } cases[] = {
        {"blendenable", Do(C("gpu_set_blendenable")),
         "gpu_set_blendenable() - wrong number of parameters (takes a single true\false parameter)"},
        {"zwrite", Do(C("gpu_set_zwriteenable", {N(1), N(1)})),
         "gpu_set_zwriteenable() - wrong number of parameters (takes a single true\false parameter)"},
        {"fogcount", Do(C("gpu_set_fog", {N(1), N(2)})),
         "gpu_set_fog() - wrong number of parameters (parameters are (enable, color, start, end))"},
        {"fogarray", Do(C("gpu_set_fog", {A({N(1), N(2), N(3)})})), "gpu_set_fog() - invalid array (must be 4 values)"},
        {"extarray", Do(C("gpu_set_blendmode_ext", {A({N(1)})})),
         "gpu_set_blendmode_ext() - invalid array (must be 2 values)"},
        {"colorwrite", Do(C("gpu_set_colorwriteenable", {N(1), N(1)})),
         "gpu_set_colourwriteenable() - should be passed four parameters"},
        {"getter", Do(C("gpu_get_colorwriteenable", {N(1)})),
         "gpu_get_colorwriteenable_r() - shouldn't take any arguments"},
        {"mipext", Do(C("gpu_set_tex_min_mip_ext", {N(1)})),
         "gpu_set_texminmip_ext() - incorrect number of parameters, should be (stage,minmip)"},
        {"badmap", Do(C("gpu_set_state", {N(99)})), "gpu_set_state() - ds_map index is invalid"},
        {"setcount", Do(C("gpu_set_state")), "gpu_set_state() - wrong number of arguments - should take ds_map"},
        {"full", fifty + Do(C("matrix_stack_push")), "matrix_stack_push() - stack is full"},
        {"pushkind", Do(C("matrix_stack_push", {N(1)})), "matrix_stack_push() - argument must be matrix"},
        {"pushsize", Do(C("matrix_stack_push", {A({N(1)})})), "matrix_stack_push() - matrix not valid"},
        {"stackset", Do(C("matrix_stack_set", {A({N(1)})})), "matrix_stack_set() - Illegal matrix"},
        {"matrixkind", Do(C("matrix_get", {N(3)})), "Illegal matrix type"},
        {"matrixset", Do(C("matrix_set", {N(0), N(1)})), "Illegal argument type, expecting matrix"},
        {"multiply", Do(C("matrix_multiply", {A({N(1)})})), "Illegal argument count expected 2 got 1"},
        {"multiplysize", Do(C("matrix_multiply", {A({N(1)}), A({N(1)})})),
         "Illegal matrix expected array with 16 elements"},
        {"perspective", Do(C("matrix_build_projection_perspective", {N(0), N(100), N(1), N(10)})),
         "matrix_build_projection_perspective() - can't have width or height of zero"},
        {"fov", Do(C("matrix_build_projection_perspective_fov", {N(60), N(0), N(1), N(10)})),
         "matrix_build_projection_perspective_fov() - can't have fov or aspect of zero"},
        {"short", Do(C("matrix_build_lookat", {N(1)})), "incorrect number of arguments to matrix_build_lookat"},
        {"light", Do(C("draw_light_enable", {N(8), N(1)})),
         "Light index out of range - must be between 0 and 7 (inclusive)"},
        {"lightget", Do(C("draw_light_get", {N(-1)})), "draw_light_get() - light index out of range"},
    };
    // All cases share one game so that it is built only once; each case is then selected by its
    // script name.
    std::string scripts;
    for (const auto& c : cases)
        scripts += Script(c.name, c.body);
    Build("header\n version 17\n major 2\nend\n" + scripts, "game.unx");
    for (const auto& c : cases) {
        EXPECT_EQ(Run(Path("game.unx") + " " + c.name), 1) << c.name;
        // The message is searched for with its newline, so a longer message that merely starts
        // with the same text does not match.
        EXPECT_NE(Stderr().find(c.message + "\n"), std::string::npos) << c.name << "\n" << Stderr();
    }
}

TEST_F(GpuBuiltinsEndToEnd, TheOlderFormatHasTheMatricesButNoGpuState)
{
    // Major 1 selects the older format; the header is otherwise the same as the one RunMain uses.
    const std::string header = "header\n version 17\n major 1\nend\n";
    Build(header + Script("main", Print(C("matrix_build_identity")) + Print(C("draw_flush"))), "game.unx");
    ASSERT_EQ(Run(Path("game.unx") + " main"), 0) << Stderr();
    // The matrix built-ins still work in this format, and draw_flush prints 0 before the result
    // line.
    EXPECT_EQ(Stdout(), "[ 1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1 ]\n0\nresult: 0\n");
    Build(header + Script("main", Print(C("gpu_set_blendmode", {N(1)}))), "gpu.unx");
    // Building succeeds, but running stops with status 1, because gpu_set_blendmode cannot be
    // found at run time in the older format.
    EXPECT_EQ(Run(Path("gpu.unx") + " main"), 1);
    EXPECT_NE(Stderr().find("Unable to find function gpu_set_blendmode"), std::string::npos) << Stderr();
}

} // namespace
