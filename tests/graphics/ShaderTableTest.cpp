// The game's shader table: the SHDR chunk's reader against good and damaged
// chunks, then on a real GL context the linked entries, the built-ins that
// switch shaders and set uniforms (read back with glGetUniform), the stage
// built-ins and the fall-back of a shader that failed to compile.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "graphics/BuiltinCallSupport.h"
#include "graphics/GraphicsTestSupport.h"
#include "graphics/Graphics_Core.h"
#include "graphics/Graphics_Shader.h"
#include "graphics/Graphics_TextureTable.h"
#include "script/Code_Array.h"
#include "script/ScriptTestSupport.h"
#include "vm/Code_Function.h"

namespace {

// ---- a game image holding an SHDR payload ---------------------------------------

struct ShaderDef {
    // Looked up by Shader_FindByName and Shader_GetName; an empty name makes the name word 0.
    std::string name;
    std::string vertex, fragment;
    std::vector<std::string> attributes;
    std::string other;  // source text 1 (another back end)
};

// The texts first (each with its 0), then the entries, then the chunk's
// payload {count, offsets}; an empty name makes an offset of 0.
struct Image {
    // The eight zero bytes put the first text or entry at offset 8, so no real offset is ever 0.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(8, 0);  // offset 0 means absent
    // Set by Chunk and passed by Read; a test may lower payloadSize afterwards to cut the chunk
    // short without touching the bytes.
    size_t payload = 0, payloadSize = 0;

    // Appends s with its terminating 0, then pads to a multiple of 4 so the next word stays
    // aligned, and answers where s starts. With 8 bytes already present, "v" lands at 8 and the
    // next text or word starts at 12; an empty string appends nothing and answers 0.
    uint32_t Text(const std::string& s)
    {
        if (s.empty())
            return 0;
        const auto at = uint32_t(bytes.size());
        bytes.insert(bytes.end(), s.begin(), s.end());
        bytes.push_back(0);
        while (bytes.size() % 4 != 0)
            bytes.push_back(0);
        return at;
    }
    // Appends v as four little-endian bytes at the end of the image.
    void Word(uint32_t v)
    {
        for (int i = 0; i < 4; i++)
            bytes.push_back(uint8_t(v >> (8 * i)));
    }
    // Overwrites the four bytes at `at` in place, little-endian; the damage cases use it to
    // corrupt words that Entry or Chunk already wrote.
    void Put(size_t at, uint32_t v)
    {
        for (int i = 0; i < 4; i++)
            bytes[at + i] = uint8_t(v >> (8 * i));
    }
    // Writes the texts first, then the entry's words, so every offset points backwards into the
    // image. Word offsets from the entry start: +0 name, +4 kind, +8 the other back end's text,
    // +12 zero, +16 vertex, +20 fragment, +24 to +36 zero, +40 attribute count, +44 onward one
    // name offset per attribute. The reader exposes the text words as texts[0] to texts[3], which
    // is why texts[0] is the other text and texts[2] the vertex source.
    uint32_t Entry(const ShaderDef& d)
    {
        const uint32_t name = Text(d.name), other = Text(d.other), vs = Text(d.vertex), fs = Text(d.fragment);
        std::vector<uint32_t> names;
        for (const std::string& a : d.attributes)
            names.push_back(Text(a));
        const auto at = uint32_t(bytes.size());
        Word(name);
        // The kind word; the extra-block test overwrites it with a value that has bit 31 set.
        Word(1);
        Word(other);
        Word(0);
        Word(vs);
        Word(fs);
        for (int k = 0; k < 4; k++)
            Word(0);
        Word(uint32_t(names.size()));
        for (uint32_t n : names)
            Word(n);
        return at;
    }
    // Puts the payload at the current end: the count, then one word per offset. For three offsets
    // that is 4 + 3 * 4 = 16 bytes.
    void Chunk(const std::vector<uint32_t>& offsets)
    {
        payload = bytes.size();
        Word(uint32_t(offsets.size()));
        for (uint32_t o : offsets)
            Word(o);
        payloadSize = bytes.size() - payload;
    }
    // Passes the whole byte vector as the file, so offsets count from bytes[0]. On success the
    // error text is emptied; on failure it takes the reader's reason.
    bool Read(std::string* error = nullptr)
    {
        const char* why = nullptr;
        const bool ok = Shader_ReadChunk(bytes.data() + payload, payloadSize, bytes.data(), bytes.size(), &why);
        if (error != nullptr)
            *error = ok ? "" : why;
        return ok;
    }
};

// ---- fixture shaders: GLSL 1.20 behind the shader manager's preambles ---------------------

std::string Vertex()
{
    // The attribute names match kAttributes, which every GLSL entry lists, and the varyings match
    // those that Fragment declares.
    return std::string(kVertexPrefix) + kVertexPreamble +
           "attribute vec3 in_Position;\n"
           "attribute vec4 in_Colour;\n"
           "attribute vec2 in_TextureCoord;\n"
           "varying vec4 v_colour;\n"
           "varying vec2 v_uv;\n"
           "void main()\n"
           "{\n"
           "    gl_Position = kl_Matrices[MATRIX_WORLD_VIEW_PROJECTION] * vec4(in_Position, 1.0);\n"
           "    v_colour = in_Colour;\n"
           "    v_uv = in_TextureCoord;\n"
           "}\n";
}

// The fragment preamble sits before the varyings, and each body defines only main.
std::string Fragment(const std::string& body)
{
    return std::string(kFragmentPrefix) + kFragmentPreamble + "varying vec4 v_colour;\nvarying vec2 v_uv;\n" + body;
}

// White vertices come out orange.
const std::string kTint = "void main()\n{\n    gl_FragColor = v_colour * vec4(1.0, 0.5, 0.0, 1.0);\n}\n";
// Every uniform the built-ins and the current-shader uploads feed.
const std::string kUniforms =
    "uniform vec4 u_four;\n"
    "uniform mat4 u_mats[2];\n"
    "uniform vec4 kl_Lights_Colour[8];\n"
    "uniform vec4 kl_AmbientColour;\n"
    "void main()\n{\n"
    "    gl_FragColor = u_four + u_mats[0][0] + u_mats[1][0] + kl_Lights_Colour[0] + kl_Lights_Colour[7] +\n"
    "                   kl_AmbientColour;\n}\n";
// The base texture times a second sampler (stage 1).
const std::string kTwoStages =
    "uniform sampler2D u_second;\n"
    "void main()\n{\n"
    "    gl_FragColor = texture2D(kl_BaseTexture, v_uv) * texture2D(u_second, vec2(0.5, 0.5));\n}\n";
// No kl_BaseTexture: the batch binds no texture for it.
const std::string kNoBase =
    "uniform sampler2D u_only;\n"
    "void main()\n{\n    gl_FragColor = texture2D(u_only, v_uv);\n}\n";
// Uses an undeclared name so that the fragment stage fails to compile; a later test finds this
// name in the driver's log.
const std::string kBroken = "void main()\n{\n    gl_FragColor = undeclared_colour;\n}\n";

// Every GLSL entry lists these three, matching the attributes declared in Vertex.
const std::vector<std::string> kAttributes = {"in_Position", "in_Colour", "in_TextureCoord"};

// ---- the reader ------------------------------------------------------------------

class ShaderChunkTest : public ::testing::Test {
protected:
    // Clears the table after each test, so every test starts with no entries.
    void TearDown() override { Shader_FreeAll(); }
};

TEST_F(ShaderChunkTest, AZeroOffsetMakesNoEntryAndLaterEntriesCloseUp)
{
    Image image;
    const uint32_t a = image.Entry({"sh_first", "v", "f", {"in_Position"}, ""});
    const uint32_t b = image.Entry({"sh_second", "v", "f", {}, "hlsl"});
    // The middle zero makes no entry, so b becomes index 1 rather than 2.
    image.Chunk({a, 0, b});
    ASSERT_TRUE(image.Read());
    ASSERT_EQ(Shader_Count(), 2);
    EXPECT_STREQ(Shader_GetName(0), "sh_first");
    EXPECT_STREQ(Shader_GetName(1), "sh_second");
    // Index 2 is past the two entries, and an out-of-range name reads as this placeholder instead
    // of failing.
    EXPECT_STREQ(Shader_GetName(2), "<undefined>");
    EXPECT_EQ(Shader_FindByName("sh_second"), 1);
    // The name lookup is case-sensitive, so a different capital letter finds nothing.
    EXPECT_EQ(Shader_FindByName("sh_Second"), -1);
    const ShaderEntry* first = Shader_GetByIndex(0);
    ASSERT_EQ(first->attributeCount, 1);
    EXPECT_STREQ(first->attributes[0], "in_Position");
    EXPECT_STREQ(first->texts[2], "v");
    EXPECT_STREQ(Shader_GetByIndex(1)->texts[0], "hlsl");
    // Without a device nothing is linked, and nothing is called invalid.
    EXPECT_EQ(first->program, -1);
    EXPECT_EQ(first->error, nullptr);
}

// Each case builds a one-entry image with one attribute, damages one word and expects the load to
// fail with a message naming the part, and to leave no entries behind.
TEST_F(ShaderChunkTest, DamagedChunksEndTheLoadWithAClearErrorAndNoEntries)
{
    struct Case {
        const char* name;
        void (*damage)(Image& image, uint32_t entry);
        const char* message;
    };
    const Case cases[] = {
        {"count past the chunk", [](Image& i, uint32_t) { i.Put(i.payload, 1000); }, "shader offsets run past"},
        {"entry past the file", [](Image& i, uint32_t) { i.Put(i.payload + 4, uint32_t(i.bytes.size() - 8)); },
         "runs past the end of the file"},
        {"name outside the file", [](Image& i, uint32_t e) { i.Put(e, 0x7FFFFFF0u); }, "name of shader 0"},
        {"text without its 0",
         [](Image& i, uint32_t e) {
             // Points the vertex text word (+16) at the current end of the file, then appends two
             // letters with no 0 after them.
             i.Put(e + 16, uint32_t(i.bytes.size()));
             i.bytes.push_back('x');
             i.bytes.push_back('y');
         },
         "source text of shader 0"},
        {"attribute count past the file", [](Image& i, uint32_t e) { i.Put(e + 40, 0x40000000u); },
         "attribute names of shader 0"},
        {"attribute name outside the file", [](Image& i, uint32_t e) { i.Put(e + 44, 0xFFFFFFFFu); },
         "attribute name of shader 0"},
        {"extra block past the file", [](Image& i, uint32_t e) { i.Put(e + 4, 0x80000001u); i.Put(e + 40, 1); },
         "extra block of shader 0"},
    };
    for (const Case& c : cases) {
        Image image;
        const uint32_t e = image.Entry({"sh", "v", "f", {"in_Position"}, ""});
        image.Chunk({e});
        c.damage(image, e);
        std::string error;
        EXPECT_FALSE(image.Read(&error)) << c.name;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
        // No partial table survives a failed load.
        EXPECT_EQ(Shader_Count(), 0) << c.name;
    }
    // A chunk too short for its count.
    Image image;
    // An empty chunk has only its count word. Cutting it to 2 bytes leaves no room even for that.
    image.Chunk({});
    image.payloadSize = 2;
    std::string error;
    EXPECT_FALSE(image.Read(&error));
    EXPECT_NE(error.find("holds no shader count"), std::string::npos) << error;
}

TEST_F(ShaderChunkTest, TheExtraBlockIsReadOnlyWithBit31AndItsDataMustLieInTheFile)
{
    // The block's count decides how many words follow: eight for count 1 and eleven for count 2.
    for (uint32_t count : {1u, 2u}) {
        Image image;
        const uint32_t blob = image.Text("extra-data");
        const uint32_t e = image.Entry({"sh", "v", "f", {}, ""});
        // Bit 31 asks for the extra block; the low bits survive as kind 7, as checked below.
        image.Put(e + 4, 0x80000007u);
        // With no attributes the count word at +40 is 0, so the block's count lands at +44.
        image.Word(count);
        const uint32_t words[11] = {blob, 4, 0, 0, 0, 0, 0, 0, blob, 0, blob};
        for (int k = 0; k < (count >= 2 ? 11 : 8); k++)
            image.Word(words[k]);
        image.Chunk({e});
        ASSERT_TRUE(image.Read()) << count;
        const ShaderEntry* s = Shader_GetByIndex(0);
        EXPECT_EQ(s->kind, 7u);
        EXPECT_EQ(s->extra.count, count);
        EXPECT_EQ(s->extra.sizes[0], 4u);
        // The data pointers point into the image itself, at the text's offset, so they stay valid
        // only while the image's bytes are unchanged.
        EXPECT_EQ(s->extra.data[0], image.bytes.data() + blob);
        EXPECT_EQ(s->extra.data[5], count >= 2 ? image.bytes.data() + blob : nullptr);
        // The same block with a size past the end of the file is refused.
        image.Put(e + 44 + 8, 0x7FFFFFFFu);
        EXPECT_FALSE(image.Read()) << count;
    }
}

// ---- linked shaders and their built-ins --------------------------------------------------

RValue Call(const char* name, std::vector<RValue> args)
{
    // Runs a registered script built-in by name and answers its result.
    return CallBuiltin(name, std::move(args));
}

double Real(const char* name, std::vector<RValue> args)
{
    // Keeps only the numeric field, so use it only with built-ins that answer a number.
    return Call(name, std::move(args)).val;
}

// Values made for arguments, released by the fixture.
std::vector<RValue> s_made;

// Makes a script array value holding the given numbers as reals. An empty list makes an array of
// length 0, which the count checks rely on.
RValue Array(const std::vector<double>& items)
{
    RValue v;
    SetUndefined(&v);
    RefDynamicArrayOfRValue* a = CreateArray();
    Array_SetLength(a, int64_t(items.size()));
    for (size_t i = 0; i < items.size(); i++)
        SetReal(&a->m_items[i], items[i]);
    v.kind = VALUE_ARRAY;
    v.pArray = a;
    s_made.push_back(v);
    return v;
}

RValue Text(const char* text)
{
    RValue v;
    SetUndefined(&v);
    SetStringValue(&v, text);
    s_made.push_back(v);
    return v;
}

class ShaderTableTest : public GraphicsTest {
protected:
    // Matches the order of Defs, since each entry's index is its place in the chunk.
    enum { kTintIndex, kUniformsIndex, kTwoStagesIndex, kNoBaseIndex, kBrokenIndex, kNoGlslIndex };

    void SetUp() override
    {
        GraphicsTest::SetUp();
        errors_.SetUp();
        // Clears the built-in table and registers only the shader built-ins, so Call finds them by
        // name.
        FreeBuiltins();
        Shader_RegisterBuiltins();
        // Loading on a live context compiles and links each entry and prints its problems. The
        // capture keeps that output in log_ so tests can check it.
        CaptureStdout quiet;
        std::vector<uint32_t> offsets;
        for (const ShaderDef& d : Defs())
            offsets.push_back(image_.Entry(d));
        image_.Chunk(offsets);
        ASSERT_TRUE(image_.Read());
        log_ = quiet.Finish();
    }
    // Frees the shaders first, then the built-ins, then the argument values, then the shared
    // fixtures, in the reverse order of SetUp.
    void TearDown() override
    {
        Shader_FreeAll();
        FreeBuiltins();
        for (RValue& v : s_made)
            ReleaseValue(&v);
        s_made.clear();
        errors_.TearDown();
        GraphicsTest::TearDown();
    }
    static std::vector<ShaderDef> Defs()
    {
        // The last entry has only the other back end's text and no GLSL, so it cannot be linked
        // here.
        return {{"sh_tint", Vertex(), Fragment(kTint), kAttributes, ""},
                {"sh_uniforms", Vertex(), Fragment(kUniforms), kAttributes, ""},
                {"sh_two_stages", Vertex(), Fragment(kTwoStages), kAttributes, ""},
                {"sh_no_base", Vertex(), Fragment(kNoBase), kAttributes, ""},
                {"sh_broken", Vertex(), Fragment(kBroken), kAttributes, ""},
                {"sh_no_glsl", "", "", {}, "another back end's text"}};
    }
    std::string Raised(const char* name, std::vector<RValue> args)
    {
        // Answers the message of the script error raised by the built-in.
        return ScriptErrors::RaisedBy(name, std::move(args));
    }
    static RValue N(double d) { return script_test::Number(d); }
    // Reads a uniform of the current game program.
    std::vector<float> Uniform(const char* name, int count)
    {
        // Goes from the current table entry to its shader-manager program and then to the GL
        // program name, so the read-back sees the program that is really in use.
        const ShaderEntry* e = Shader_GetByIndex(int32_t(Real("shader_current", {})));
        const GLuint program = GLuint(ShaderManager_Get(e->program)->program);
        // glGetUniformfv writes the whole value at the location, and a mat4 takes 16 floats. The
        // 16 spare floats cover that, and the -1 fill shows any slot left unwritten.
        std::vector<float> out(size_t(count) * 4 + 16, -1.0f);
        const GLint location = g_GL.GetUniformLocation(program, name);
        EXPECT_NE(location, -1) << name;
        g_GL.GetUniformfv(program, location, out.data());
        return out;
    }
    void WhiteQuad()
    {
        // A 16 x 16 quad from (8, 8) to (24, 24), so window pixel (16, 16) lies inside it; the
        // flush draws it before any read-back.
        Quad16(8, 8, 24, 24, RGBA(255, 255, 255, 255));
        GR_Batch_Flush();
    }

    ScriptErrors errors_;
    Image image_;
    std::string log_;
};

#ifdef GLSLANG_VALIDATOR
TEST_F(ShaderTableTest, FixtureShadersAreValidGLSL120AndTheBrokenOneIsNot)
{
    // The process id in the folder name keeps test runs going at the same time from sharing files.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("kiln_shdr_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    for (const ShaderDef& d : Defs()) {
        // The entry without GLSL has nothing to validate.
        if (d.vertex.empty())
            continue;
        std::ofstream(dir / (d.name + ".vert")) << d.vertex;
        std::ofstream(dir / (d.name + ".frag")) << d.fragment;
        // Passing -l links both stages together, so a fault in either stage makes the validator
        // exit with a non-zero status.
        const std::string command = std::string(GLSLANG_VALIDATOR) + " -l " + (dir / (d.name + ".vert")).string() +
                                    " " + (dir / (d.name + ".frag")).string() + " > /dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()) == 0, d.name != "sh_broken") << d.name;
    }
    std::filesystem::remove_all(dir);
}
#endif

TEST_F(ShaderTableTest, GoodEntriesLinkABrokenOneKeepsTheDriverLogAndOneWithoutGlslIsInvalid)
{
    for (int i : {kTintIndex, kUniformsIndex, kTwoStagesIndex, kNoBaseIndex}) {
        // A compiled entry keeps the index of its linked program, which is 0 or more.
        EXPECT_EQ(Real("shader_is_compiled", {N(i)}), 1.0) << Shader_GetName(i);
        EXPECT_GE(Shader_GetByIndex(i)->program, 0);
    }
    const ShaderEntry* broken = Shader_GetByIndex(kBrokenIndex);
    EXPECT_EQ(Real("shader_is_compiled", {N(kBrokenIndex)}), 0.0);
    ASSERT_NE(broken->error, nullptr);
    EXPECT_NE(std::string(broken->error).find("undeclared_colour"), std::string::npos) << broken->error;
    // The fragment stage is the one flagged, since only kBroken's body is faulty, and a failure
    // leaves the program at -1.
    EXPECT_EQ(broken->fragmentFailed, 1);
    EXPECT_EQ(broken->program, -1);
    EXPECT_EQ(Real("shader_is_compiled", {N(kNoGlslIndex)}), 0.0);
    EXPECT_STREQ(Shader_GetByIndex(kNoGlslIndex)->error, "Invalid shader");
    // The GLSL-less entry prints this notice while loading, and the fixture's SetUp caught it.
    EXPECT_NE(log_.find("Invalid shader (is it marked as incompatible type for this target?) \"sh_no_glsl\":\n"),
              std::string::npos)
        << log_;
    EXPECT_EQ(log_.find("\"sh_broken\""), std::string::npos) << "a compile failure keeps its own log";
    // kl_BaseTexture counts only where the program samples it.
    EXPECT_EQ(Shader_GetByIndex(kTwoStagesIndex)->baseStage, 0);
    // kTint and kNoBase never sample kl_BaseTexture, so neither has a base stage.
    EXPECT_EQ(Shader_GetByIndex(kTintIndex)->baseStage, -1);
    EXPECT_EQ(Shader_GetByIndex(kNoBaseIndex)->baseStage, -1);
}

TEST_F(ShaderTableTest, ATintShaderDrawsAndABrokenOneFallsBackToTheBuiltInProgram)
{
    Call("shader_set", {N(kTintIndex)});
    WhiteQuad();
    // White times the tint is (1, 0.5, 0); 0.5 * 255 = 127.5, and the tolerance of 1 covers
    // rounding it to either 127 or 128.
    EXPECT_TRUE(Near(WindowPixel(16, 16), Rgba{255, 128, 0, 255}, 1)) << WindowPixel(16, 16);
    Call("shader_set", {N(kBrokenIndex)});
    EXPECT_EQ(Real("shader_current", {}), double(kBrokenIndex)) << "a broken shader is still selected";
    WhiteQuad();
    // The built-in program draws the white quad unchanged, which shows that the broken shader's
    // program was not used.
    EXPECT_EQ(WindowPixel(16, 16), (Rgba{255, 255, 255, 255}));
    Call("shader_reset", {});
    EXPECT_EQ(Real("shader_current", {}), -1.0);
}

TEST_F(ShaderTableTest, SwitchingShaders)
{
    // -1 with none current changes nothing, so nothing is flushed.
    Quad16(0, 0, 4, 4, RGBA(255, 255, 255, 255));
    Call("shader_set", {N(-1)});
    // One quad is six vertices, still waiting in the batch.
    EXPECT_EQ(GR_Batch_Info().count, 6);
    // shader_current answers the pending entry.
    Call("shader_set", {N(2)});
    EXPECT_EQ(Real("shader_current", {}), 2.0);
    // Six vertices were waiting before, so a count of 0 means the switch drew them.
    EXPECT_EQ(GR_Batch_Info().count, 0) << "a change flushes";
    EXPECT_EQ(Raised("shader_set", {N(99)}), "Illegal shader handle");
    EXPECT_EQ(Raised("shader_is_compiled", {N(-3)}), "Illegal shader handle");
    EXPECT_EQ(Raised("shader_get_uniform", {N(99), N(0)}), "Illegal shader handle");
    // There are six entries, so index 6 is already out of range.
    EXPECT_EQ(Raised("shader_get_name", {N(6)}), "Illegal shader index 6");
    EXPECT_EQ(Real("shaders_are_supported", {}), 1.0);
    // A texture id with no texture answers a texel size of 1.
    EXPECT_EQ(Real("texture_get_texel_width", {N(-1)}), 1.0);
    EXPECT_EQ(Real("texture_get_texel_height", {N(123456)}), 1.0);
}

TEST_F(ShaderTableTest, UniformSettersAndTheCurrentShaderUploads)
{
    GR_Light_SetDirectional(0, 0x0000FF, 0, 0, 1);  // red, left disabled
    // Light 7 takes colour 0x00FF00 and is enabled, so its second channel uploads as 1.0 below.
    GR_Light_SetPoint(7, 0x00FF00, 1, 2, 3, 10);
    GR_Light_Enable(7, true);
    // Each channel of 0x808080 is 128, so the ambient uploads 128 / 255 per channel.
    GR_Light_SetAmbient(0xFF000000u | 0x808080u);
    Call("shader_set", {N(kUniformsIndex)});
    const std::vector<float> colours = Uniform("kl_Lights_Colour", 8);
    const std::vector<float> first(colours.begin(), colours.begin() + 4);
    EXPECT_EQ(first, (std::vector<float>{0, 0, 0, 0})) << "a disabled light uploads colour 0";
    // Reading by the element's own name fetches element 7 rather than element 0.
    const std::vector<float> last = Uniform("kl_Lights_Colour[7]", 1);
    EXPECT_FLOAT_EQ(last[1], 1.0f);
    EXPECT_NEAR(Uniform("kl_AmbientColour", 1)[0], 128.0f / 255.0f, 1e-6);

    const double u = Real("shader_get_uniform", {N(kUniformsIndex), Text("u_four")});
    ASSERT_GE(u, 0.0);
    // Four values are set; the sixth argument is not read.
    Call("shader_set_uniform_f", {N(u), N(1), N(2), N(3), N(4), N(5)});
    const std::vector<float> four = Uniform("u_four", 1);
    EXPECT_EQ(std::vector<float>(four.begin(), four.begin() + 4), (std::vector<float>{1, 2, 3, 4}));

    const double m = Real("shader_get_uniform", {N(kUniformsIndex), Text("u_mats")});
    ASSERT_GE(m, 0.0);
    std::vector<double> twenty;
    for (int i = 0; i < 20; i++)
        twenty.push_back(i + 1);
    // The first 16 values fill u_mats[0] in order. The 4 left over are not enough for a second
    // matrix, so u_mats[1] keeps its initial 0.
    Call("shader_set_uniform_matrix_array", {N(m), Array(twenty)});
    const std::vector<float> mats = Uniform("u_mats[0]", 4);
    EXPECT_EQ(mats[0], 1.0f);
    EXPECT_EQ(mats[15], 16.0f);
    EXPECT_EQ(Uniform("u_mats[1]", 4)[0], 0.0f) << "20 elements set one matrix";

    // A plain number where an array belongs is a type error.
    EXPECT_EQ(Raised("shader_set_uniform_matrix_array", {N(m), N(3)}), "Illegal argument type");
    // Three elements cannot fill even one 16-value matrix.
    EXPECT_EQ(Raised("shader_set_uniform_matrix_array", {N(m), Array({1, 2, 3})}), "Illegal array count");
    EXPECT_EQ(Raised("shader_set_uniform_f_array", {N(u), Array({})}), "Illegal array count");
    EXPECT_EQ(Raised("shader_set_uniform_i_array", {N(u), N(1)}), "Illegal argument type");
    // Puts the lights back to their defaults, since the light state is shared with later tests.
    GR_Light_Reset();
}

TEST_F(ShaderTableTest, TextureStagesFeedTheSecondSamplerAndAShaderWithoutBaseTextureBindsNone)
{
    // Starts from an empty texture table so the two 1 x 1 textures get fresh ids.
    GR_Texture_ResetTable();
    const uint8_t red[4] = {255, 0, 0, 255}, blue[4] = {0, 0, 255, 255};
    const int redId = GR_Texture_CreateFromData(1, 1, red, 4);
    const int blueId = GR_Texture_CreateFromData(1, 1, blue, 4);
    ASSERT_GE(redId, 0);
    Call("shader_set", {N(kTwoStagesIndex)});
    Call("texture_set_stage", {N(1), N(redId)});
    // Drawn with no texture. The red result shows that u_second sampled the red texture at stage
    // 1.
    Quad24(nullptr, 8, 8, 24, 24, RGBA(255, 255, 255, 255));
    GR_Batch_Flush();
    EXPECT_EQ(WindowPixel(16, 16), (Rgba{255, 0, 0, 255}));
    // A stage outside the texture units is ignored.
    Call("texture_set_stage", {N(99), N(blueId)});

    Call("shader_set", {N(kNoBaseIndex)});
    Call("texture_set_stage", {N(0), N(redId)});
    // The quad asks for blue, but kNoBase has no kl_BaseTexture, so stage 0 keeps the red that
    // texture_set_stage gave it; u_only reads that red.
    Quad24(GR_Texture_GetPlatformTexture(blueId), 8, 8, 24, 24, RGBA(255, 255, 255, 255));
    GR_Batch_Flush();
    EXPECT_EQ(GR_Texture_StageRecord(0), GR_Texture_GetPlatformTexture(redId)) << "no texture bound by the batch";
    EXPECT_EQ(WindowPixel(16, 16), (Rgba{255, 0, 0, 255}));
    Call("shader_reset", {});
    // Frees the two textures and the table, since later tests rely on a clean texture state.
    GR_Texture_Shutdown();
}

} // namespace
