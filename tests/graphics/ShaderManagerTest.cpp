// The shader manager: sampler stages, constant uploads, attribute names,
// program selection, release and restore.
#include "graphics/GraphicsTestSupport.h"
#include "foundation/MemoryManager.h"
#include "script/Code_Error.h"

namespace {

using ShaderManagerTest = GraphicsTest;

// This vertex program is shared by most tests. All four attributes feed v_c, so the linker keeps
// each one active. Position is transformed by the fifth matrix of kl_Matrices.
const char* const kVertex =
    "#version 120\n"
    "attribute vec3 in_Position;\n"
    "attribute vec4 in_Colour;\n"
    "attribute vec4 in_Colour1;\n"
    "attribute vec2 in_Extra;\n"
    "varying vec4 v_c;\n"
    "uniform mat4 kl_Matrices[5];\n"
    "void main() { v_c = in_Colour + in_Colour1 + vec4(in_Extra, 0.0, 0.0);\n"
    "  gl_Position = kl_Matrices[4] * vec4(in_Position, 1.0); }\n";

// Fragment text with the given declarations and the expression of its colour.
std::string Fragment(const std::string& decls, const std::string& colour)
{
    // The colour expression must be a vec4, because it is added to v_c.
    return "#version 120\nvarying vec4 v_c;\n" + decls + "void main() { gl_FragColor = v_c + " + colour + "; }\n";
}

int Add(const std::string& fragment, int nameCount = 0, const char* const* names = nullptr)
{
    // Null is passed for both error outputs, and by default no attribute names are given.
    return ShaderManager_Add(kVertex, fragment.c_str(), nullptr, nullptr, nameCount, names);
}

// Makes a program the current game shader (at the next flush, as scripts do).
void Select(int handle)
{
    // The request only takes effect at the next flush. A failing ASSERT returns from this helper
    // only, not from the calling test.
    ShaderManager_Request(handle);
    GR_Batch_Flush();
    ASSERT_EQ(ShaderManager_Current(), handle);
}

TEST_F(ShaderManagerTest, SamplerStagesPutTheBaseTextureOnStageZero)
{
    // Declared, used and named so that the driver lists kl_BaseTexture second
    // whether it orders uniforms by declaration or by name.
    const int h = Add(Fragment("uniform sampler2D a_first;\nuniform sampler2D kl_BaseTexture;\nuniform sampler2D z_last;\n",
                               "texture2D(a_first, v_c.xy) + texture2D(kl_BaseTexture, v_c.xy) + texture2D(z_last, v_c.xy)"));
    // kl_BaseTexture must take stage 0 wherever the driver lists it.
    ASSERT_GE(h, 0);
    ShaderProgram* p = ShaderManager_Get(h);
    ASSERT_EQ(p->samplers.size(), 3u);
    EXPECT_EQ(Shader_GetSamplerIndex(h, "kl_BaseTexture"), 0);
    // The others take stages 1 and 2 in the order the driver lists them.
    std::vector<std::string> order;
    GLint active = 0;
    g_GL.GetProgramiv(GLuint(p->program), GL_ACTIVE_UNIFORMS, &active);
    // This walks the program's active uniforms and keeps the 2D samplers, in the driver's order.
    for (GLint i = 0; i < active; i++) {
        char name[128];
        GLint size;
        GLenum type;
        g_GL.GetActiveUniform(GLuint(p->program), GLuint(i), sizeof name, nullptr, &size, &type, name);
        if (type == GL_SAMPLER_2D)
            order.push_back(name);
    }
    ASSERT_EQ(order, (std::vector<std::string>{"a_first", "kl_BaseTexture", "z_last"}));
    // The base texture is removed, leaving the two other samplers in driver order. They must take
    // stages 1 and 2.
    order.erase(order.begin() + 1);
    EXPECT_EQ(Shader_GetSamplerIndex(h, order[0].c_str()), 1);
    EXPECT_EQ(Shader_GetSamplerIndex(h, order[1].c_str()), 2);
    // Each sampler uniform must hold its stage number as its texture unit.
    for (const ShaderSampler& s : p->samplers) {
        GLint unit = -1;
        g_GL.GetUniformiv(GLuint(p->program), s.location, &unit);
        EXPECT_EQ(unit, s.stage) << s.name;
    }
    EXPECT_EQ(ShaderManager_CachedProgram(), 0u) << "reading uniforms leaves no program current";
}

TEST_F(ShaderManagerTest, WithoutTheBaseTextureSamplersStartAtZeroAndCubesGetNone)
{
    // With no kl_BaseTexture, the 2D samplers start at stage 0. The cube sampler appears neither
    // among the samplers nor among the constants.
    const int h = Add(Fragment("uniform sampler2D s_a;\nuniform sampler2D s_b;\nuniform samplerCube s_cube;\n",
                               "texture2D(s_a, v_c.xy) + texture2D(s_b, v_c.xy) + textureCube(s_cube, v_c.xyz)"));
    ASSERT_GE(h, 0);
    ShaderProgram* p = ShaderManager_Get(h);
    ASSERT_EQ(p->samplers.size(), 2u);
    EXPECT_EQ(p->samplers[0].stage, 0);
    EXPECT_EQ(p->samplers[1].stage, 1);
    EXPECT_EQ(Shader_GetSamplerIndex(h, "s_cube"), -1);
    for (const ShaderConstant& c : p->constants)
        EXPECT_NE(c.name, "s_cube");
}

TEST_F(ShaderManagerTest, FloatArraysSetWholeElementsAndRefuseTooMany)
{
    // A vec4 array of 2 is recorded as 4 components and an array size of 2.
    const int h = Add(Fragment("uniform vec4 u_arr[2];\n", "u_arr[0] + u_arr[1]"));
    ASSERT_GE(h, 0);
    Select(h);
    const int index = Shader_GetUniformIndex(h, "u_arr");
    ASSERT_GE(index, 0);
    ShaderProgram* p = ShaderManager_Get(h);
    const ShaderConstant& c = p->constants[size_t(index)];
    EXPECT_EQ(c.components, 4);
    EXPECT_EQ(c.arraySize, 2);
    const float five[5] = {1, 2, 3, 4, 5};
    // 5 values cover 2 elements once 5 / 4 is rounded up, so u_arr[1] begins with 5. 9 values
    // would need 3 elements, more than the 2 the array has, so the setter prints an error and
    // changes nothing: u_arr[0] keeps the 1 set earlier.
    EXPECT_TRUE(Shader_SetUniformFloatArray(index, 5, five));
    float got[4];
    g_GL.GetUniformfv(GLuint(p->program), g_GL.GetUniformLocation(GLuint(p->program), "u_arr[1]"), got);
    EXPECT_EQ(got[0], 5.0f);  // 5 / 4 rounded up: two elements

    const float nine[9] = {9, 9, 9, 9, 9, 9, 9, 9, 9};
    CaptureStdout capture;
    Shader_SetUniformFloatArray(index, 9, nine);
    const std::string printed = capture.Finish();
    g_GameEnding = false;
    EXPECT_NE(printed.find("shader_set_uniform_f_array: Array too large for shader"), std::string::npos) << printed;
    g_GL.GetUniformfv(GLuint(p->program), g_GL.GetUniformLocation(GLuint(p->program), "u_arr[0]"), got);
    EXPECT_EQ(got[0], 1.0f) << "nothing set";
}

TEST_F(ShaderManagerTest, MatrixArraysSetWholeMatricesOnly)
{
    // Only whole mat4 values are set. 15 floats make no full matrix, so nothing changes. 16 floats
    // set one matrix in the order given, so got[1] is 2.
    const int h = Add(Fragment("uniform mat4 u_m;\n", "u_m[0]"));
    ASSERT_GE(h, 0);
    Select(h);
    const int index = Shader_GetUniformIndex(h, "u_m");
    ASSERT_GE(index, 0);
    ShaderProgram* p = ShaderManager_Get(h);
    const GLint location = p->constants[size_t(index)].location;
    float m[16];
    for (int i = 0; i < 16; i++)
        m[i] = float(i + 1);
    EXPECT_TRUE(Shader_SetUniformFloatArray(index, 15, m));
    float got[16];
    g_GL.GetUniformfv(GLuint(p->program), location, got);
    EXPECT_EQ(got[15], 0.0f) << "15 values set no matrix";
    EXPECT_TRUE(Shader_SetUniformFloatArray(index, 16, m));
    g_GL.GetUniformfv(GLuint(p->program), location, got);
    EXPECT_EQ(got[15], 16.0f);
    EXPECT_EQ(got[1], 2.0f);  // not transposed
}

TEST_F(ShaderManagerTest, UniformSettersNeedACurrentGameShaderAndAValidIndex)
{
    // Setting fails without a current game shader, and fails for an index of -1 or 99. A count of
    // 4 against the vec3 is lowered to 3.
    const int h = Add(Fragment("uniform vec3 u_v;\n", "vec4(u_v, 0.0)"));
    ASSERT_GE(h, 0);
    const int index = Shader_GetUniformIndex(h, "u_v");
    ASSERT_GE(index, 0);
    EXPECT_FALSE(Shader_SetUniformFloat(index, 3, 1, 2, 3, 0)) << "no game shader current";
    Select(h);
    EXPECT_FALSE(Shader_SetUniformFloat(-1, 3, 1, 2, 3, 0));
    EXPECT_FALSE(Shader_SetUniformFloat(99, 3, 1, 2, 3, 0));
    EXPECT_TRUE(Shader_SetUniformFloat(index, 4, 1, 2, 3, 4));  // lowered to 3
    ShaderProgram* p = ShaderManager_Get(h);
    float got[3];
    g_GL.GetUniformfv(GLuint(p->program), p->constants[size_t(index)].location, got);
    EXPECT_EQ((std::vector<float>{got[0], got[1], got[2]}), (std::vector<float>{1, 2, 3}));
}

TEST_F(ShaderManagerTest, AttributeNamesGetUsagesAndOrdinals)
{
    // Usages are 1 for position, 2 for colour and 4 otherwise. Ordinals count up within a usage,
    // so in_Colour1 is colour ordinal 1.
    const char* names[] = {"in_Position", "in_Colour", "in_Colour1", "in_Extra"};
    const int h = Add(Fragment("", "vec4(0.0)"), 4, names);
    ASSERT_GE(h, 0);
    ShaderProgram* p = ShaderManager_Get(h);
    EXPECT_EQ(p->namedUsage, (std::vector<int>{1, 2, 2, 4}));
    EXPECT_EQ(p->namedOrdinal, (std::vector<int>{0, 0, 1, 0}));
    for (GLint loc : p->namedLocation)
        EXPECT_GE(loc, 0);
    struct Case {
        const char* name;
        int usage;
    };
    // These cases show in_Color, in_Colour and in_Colour0 to in_Colour16 taking the colour usage.
    // in_Colour17 and in_Colourful fall to 4, and in_Normal takes 3.
    for (const Case& c : {Case{"in_Color", 2}, Case{"in_Color16", 2}, Case{"in_Colour0", 2}, Case{"in_Colour17", 4},
                          Case{"in_Normal", 3}, Case{"in_TextureCoord", 4}, Case{"in_Colourful", 4}})
        EXPECT_EQ(Shader_AttributeUsage(c.name), c.usage) << c.name;
}

TEST_F(ShaderManagerTest, RequestingTheCurrentProgramLeavesNoChangePending)
{
    const int h = Add(Fragment("", "vec4(0.0)"));
    ASSERT_GE(h, 0);
    Select(h);
    // Requesting the program that is already current leaves no change pending, even after a
    // pending request for -1.
    ShaderManager_Request(h);
    EXPECT_FALSE(ShaderManager_ChangePending());
    ShaderManager_Request(-1);
    EXPECT_TRUE(ShaderManager_ChangePending());
    ShaderManager_Request(h);
    EXPECT_FALSE(ShaderManager_ChangePending());
}

TEST_F(ShaderManagerTest, CompileAndLinkFailuresPrintAndKeepTheirLog)
{
    // The fragment fails to compile. Add returns -1, sets fragmentFailed to 1, prints the log and
    // hands back a copy of it, which the caller frees with KILN_FREE.
    char* error = nullptr;
    int fragmentFailed = -1;
    CaptureStdout capture;
    EXPECT_EQ(ShaderManager_Add(kVertex, "#version 120\nvoid main() { gl_FragColor = nonsense; }\n", &error,
                                &fragmentFailed, 0, nullptr),
              -1);
    const std::string printed = capture.Finish();
    EXPECT_EQ(fragmentFailed, 1);
    ASSERT_NE(error, nullptr);
    EXPECT_NE(printed.find("Error compiling shader:\n"), std::string::npos);
    EXPECT_NE(printed.find("Copying error "), std::string::npos);
    KILN_FREE(error);
    // An empty or null vertex source is refused with -1.
    EXPECT_EQ(ShaderManager_Add("", "x", nullptr, nullptr, 0, nullptr), -1);
    EXPECT_EQ(ShaderManager_Add(nullptr, "x", nullptr, nullptr, 0, nullptr), -1);
}

TEST_F(ShaderManagerTest, ReleaseThenRestoreRelinksEveryProgram)
{
    const int h = Add(Fragment("uniform vec4 u_tint;\n", "u_tint"));
    ASSERT_GE(h, 0);
    // Release sets every program, built-ins included, to -1. Restore links each one again and
    // resolves the uniforms once more.
    ShaderManager_ReleaseGL();
    for (int i = 0; i < ShaderManager_Count(); i++)
        ASSERT_EQ(ShaderManager_Get(i)->program, -1) << i;
    ShaderManager_Restore();
    for (int i = 0; i < ShaderManager_Count(); i++)
        EXPECT_GE(ShaderManager_Get(i)->program, 0) << i;
    EXPECT_GE(Shader_GetUniformIndex(h, "u_tint"), 0);
    // The built-in programs draw again.
    GR_Device_Clear(0xFF000000u, 0, 1, 1.0f);
    Quad16(0, 0, 8, 8, RGBA(0, 255, 0, 255));
    GR_Batch_Flush();
    EXPECT_EQ(WindowPixel(4, 4), (Rgba{0, 255, 0, 255}));
}

TEST_F(ShaderManagerTest, AGameShaderDrawsWithTheMatricesAndItsUniforms)
{
    // This vertex program has only position and colour. The output is v_c + u_tint, so a red quad
    // tinted with (0,0,1,0) reads magenta. x = 12 lies outside the 8-pixel quad and stays black.
    const char* const vertex =
        "#version 120\nattribute vec3 in_Position;\nattribute vec4 in_Colour;\nvarying vec4 v_c;\n"
        "uniform mat4 kl_Matrices[5];\n"
        "void main() { v_c = in_Colour; gl_Position = kl_Matrices[4] * vec4(in_Position, 1.0); }\n";
    const int h = ShaderManager_Add(vertex, Fragment("uniform vec4 u_tint;\n", "u_tint").c_str(), nullptr, nullptr, 0,
                                    nullptr);
    ASSERT_GE(h, 0);
    GR_Device_Clear(0xFF000000u, 0, 1, 1.0f);
    Select(h);
    ASSERT_TRUE(Shader_SetUniformFloat(Shader_GetUniformIndex(h, "u_tint"), 4, 0, 0, 1, 0));
    Quad16(0, 0, 8, 8, RGBA(255, 0, 0, 255));
    GR_Batch_Flush();
    EXPECT_EQ(WindowPixel(4, 4), (Rgba{255, 0, 255, 255}));
    EXPECT_EQ(WindowPixel(12, 4), (Rgba{0, 0, 0, 255}));
    // Requesting -1 and flushing leave no game shader current for later tests.
    ShaderManager_Request(-1);
    GR_Batch_Flush();
}

}  // namespace
