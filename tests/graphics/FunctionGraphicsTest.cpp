// The drawing family's built-ins: the registration table, the argument
// readers' messages as the members raise them, colour arithmetic, circle
// precision and the window members' fixed answers without a window; then,
// on a real GL context, the pixels the shape and primitive members draw.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/LoadSave.h"
#include "graphics/BuiltinCallSupport.h"
#include "graphics/Function_Graphics.h"
#include "graphics/Function_Graphics_Members.h"
#include "graphics/GraphicsTestSupport.h"
#include "graphics/Graphics_Core.h"
#include "graphics/Graphics_Primitives.h"
#include "graphics/Graphics_Surface.h"
#include "graphics/Graphics_TextureTable.h"
#include "graphics/Image_Writers.h"
#include "script/ScriptTestSupport.h"
#include "support/Subprocess.h"
#include "vm/Code_Function.h"
#include "world/Path_Class.h"

using namespace script_test;

namespace {

// Errors set the flag and return instead of throwing while it lives.
struct ErrorProbe {
    bool saved = g_ErrorProbeMode;
    ErrorProbe()
    {
        g_ErrorProbeMode = true;
        g_ErrorFlag = false;
    }
    ~ErrorProbe()
    {
        g_ErrorFlag = false;
        g_ErrorProbeMode = saved;
    }
};

double CallReal(const char* name, std::vector<RValue> args)
{
    RValue r = CallBuiltin(name, std::move(args));
    EXPECT_EQ(ValueKind(r), VALUE_REAL) << name;
    return r.val;
}

class GraphicsBuiltinsTest : public ScriptTest {
protected:
    void SetUp() override
    {
        ScriptTest::SetUp();
        FreeBuiltins();
        RegisterGraphicsBuiltins();
        GR_Primitives_Init();
        GR_SetColour(0);
        GR_SetAlpha(1.0f);
    }
    void TearDown() override
    {
        FreeBuiltins();
        GraphicsBuiltins_ResetState();
        // The surface members leave surfaces and texture records behind
        // (a failed surface keeps its record for reuse), as a run does
        // until its end.
        GR_Surface_FreeAll();
        GR_Texture_Shutdown();
        GR_SetColour(0);
        GR_SetAlpha(1.0f);
        ScriptTest::TearDown();
    }
    std::string Raised(const char* name, std::vector<RValue> args)
    {
        return ErrorOf([&] { CallBuiltin(name, std::move(args)); });
    }
};

TEST_F(GraphicsBuiltinsTest, TheTableKeepsEveryRowAndRegistersOnlyBuiltMembers)
{
    int32_t count = 0;
    const BuiltinEntry* table = GraphicsBuiltins_Table(&count);
    ASSERT_EQ(count, 259);
    EXPECT_STREQ(table[0].name, "display_get_width");
    EXPECT_STREQ(table[258].name, "draw_get_swf_aa_level");
    // Registered in table order, skipping the rows of families not built.
    int32_t registered = 0;
    std::map<std::string, BuiltinFunction> byName;
    for (int32_t i = 0; i < count; ++i) {
        byName[table[i].name] = table[i].function;
        if (table[i].function == nullptr) {
            int32_t index = -1;
            EXPECT_FALSE(FindFunctionIndex(table[i].name, &index)) << table[i].name;
            continue;
        }
        const BuiltinEntry* entry = Builtin_At(registered);
        ASSERT_NE(entry, nullptr);
        EXPECT_STREQ(entry->name, table[i].name);
        EXPECT_EQ(entry->argc, table[i].argc) << table[i].name;
        ++registered;
    }
    EXPECT_EQ(registered, GraphicsBuiltins_RegisteredCount());
    EXPECT_EQ(g_BuiltinCount, registered);
    // Each _color/color_ name is its _colour/colour_ twin's function.
    int aliases = 0;
    for (const auto& [name, function] : byName) {
        const size_t at = name.find("color");
        if (at == std::string::npos || function == nullptr)
            continue;
        std::string twin = name;
        twin.replace(at, 5, "colour");
        ASSERT_TRUE(byName.count(twin)) << name;
        EXPECT_EQ(byName[twin], function) << name;
        ++aliases;
    }
    EXPECT_EQ(aliases, 24);
    // The rows later families fill are there, unregistered.
    for (const char* later : {"draw_text", "draw_sprite", "sprite_get_uvs", "skeleton_find_slot"})
        EXPECT_EQ(byName.at(later), nullptr) << later;
}

// Every registered member, called with each argument count up to its own
// and with arguments of every awkward kind, reads only what it was given
// (the argument block is exactly that long, so the sanitizer build sees any
// read past it) and raises or does nothing, never crashes.
TEST_F(GraphicsBuiltinsTest, EveryMemberReadsOnlyTheArgumentsItWasGiven)
{
    int32_t count = 0;
    const BuiltinEntry* table = GraphicsBuiltins_Table(&count);
    Str text("x"), digits("7"), empty("");
    const RValue kinds[] = {Number(0), Number(NAN), Number(1e300), Number(-1e300), Undefined(), text, digits, empty,
                            Int64(INT64_MIN), Ref(-1), Bool(1), Kind(VALUE_PTR)};
    ErrorProbe probe;
    for (int32_t i = 0; i < count; ++i) {
        if (table[i].function == nullptr)
            continue;
        const int most = table[i].argc + 2;
        for (int argc = 0; argc <= most; ++argc)
            for (const RValue& kind : kinds) {
                std::vector<RValue> args(size_t(argc), kind);
                RValue* block = argc > 0 ? args.data() : nullptr;
                RValue result;
                SetUndefined(&result);
                g_pCurrentBuiltinName = table[i].name;
                table[i].function(result, nullptr, nullptr, argc, block);
                ReleaseValue(&result);
                g_ErrorFlag = false;
            }
    }
    g_pCurrentBuiltinName = nullptr;
}

TEST_F(GraphicsBuiltinsTest, ArgumentReadersRaiseTheirMessagesNamingTheMember)
{
    Str abc("abc"), minus("-5"), twelve("12");
    const struct {
        const char* name;
        std::vector<RValue> args;
        const char* message;
    } cases[] = {
        {"draw_set_alpha", {abc}, "draw_set_alpha argument 1 incorrect type (string) expecting a Number (VXGF)"},
        {"draw_set_colour", {abc}, "draw_set_colour argument 1 incorrect type (string) expecting a Number (VXGI32)"},
        {"draw_set_color", {minus}, "draw_set_color argument 1 incorrect type (string) expecting a Number (VXGI32)"},
        {"draw_rectangle", {Number(0), Number(0), Number(1), Number(1), abc},
         "draw_rectangle argument 5 incorrect type (string) expecting a Boolean (VXGB)"},
        {"window_set_caption", {Undefined()},
         "window_set_caption argument 1 incorrect type (undefined) expecting a String (VXGS)"},
        {"window_get_visible_rects", {Number(0), abc, Number(0), Number(0)},
         "window_get_visible_rects argument 2 incorrect type (string) expecting a Number (VXGR)"},
        {"draw_primitive_begin_texture", {Number(4), abc},
         "draw_primitive_begin_texture argument 2 incorrect type (string) expecting a Number or Pointer"},
        {"draw_line", {Number(1), Number(2)}, "incorrect number of arguments to draw_line"},
        {"draw_healthbar", {Number(0), Number(0), Number(1), Number(1), Number(5), Number(0), Number(0), Number(0),
                            Number(0), Number(1)},
         "incorrect number of arguments to draw_healthbar"},
        {"draw_path", {Number(12345), Number(0), Number(0), Number(1)}, "Trying to drawn non-existing path."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Raised(c.name, c.args), c.message) << c.name;

    // Accepted kinds: "-5" as a float (alpha clamps to 0), digit-led text,
    // bools, int64 (low bits) and refs as whole numbers.
    CallBuiltin("draw_set_alpha", {minus});
    EXPECT_EQ(CallReal("draw_get_alpha", {}), 0.0);
    const struct {
        RValue value;
        double colour;
    } accepted[] = {{twelve, 12}, {Bool(1), 1}, {Int64(0x100000007LL), 7}, {Ref(100004), 100004}, {Number(9.9), 9}};
    for (const auto& a : accepted) {
        CallBuiltin("draw_set_colour", {a.value});
        EXPECT_EQ(CallReal("draw_get_colour", {}), a.colour);
    }
}

TEST_F(GraphicsBuiltinsTest, ColourArithmetic)
{
    const struct {
        const char* name;
        std::vector<double> args;
        double expected;
    } cases[] = {
        {"make_colour_rgb", {300, 0, 0}, 300},  // no clamping: carries into green
        {"make_color_rgb", {1, 2, 3}, 1 + 2 * 256 + 3 * 65536},
        {"make_colour_hsv", {255, 255, 255}, 0x0000FF},  // hue 255 wraps to red
        {"make_colour_hsv", {85, 255, 255}, 0x00FF00},
        {"make_color_hsv", {300, -4, 128}, 0x808080},  // clamped: saturation 0, a grey
        {"colour_get_hue", {0x00FF00}, 85.0},
        {"color_get_hue", {0x808080}, 0.0},
        {"colour_get_saturation", {0x808080}, 0.0},
        {"colour_get_value", {0x0000FF}, 255.0},
        {"colour_get_red", {0x123456}, 0x56},
        {"color_get_green", {0x123456}, 0x34},
        {"colour_get_blue", {0x123456}, 0x12},
        {"merge_colour", {0, 0xFFFFFF, 0.5}, 0x808080},
        {"merge_color", {0x0000FF, 0xFF0000, 0.25}, 0x4000BF},
    };
    for (const auto& c : cases) {
        std::vector<RValue> args;
        for (double d : c.args)
            args.push_back(Number(d));
        EXPECT_EQ(CallReal(c.name, args), c.expected) << c.name;
    }
    // Alpha is kept as a whole 0..255; colour keeps the alpha.
    CallBuiltin("draw_set_alpha", {Number(0.5)});
    EXPECT_EQ(CallReal("draw_get_alpha", {}), 127.0 / 255.0);
    CallBuiltin("draw_set_colour", {Number(0x7FFFFFFF)});
    EXPECT_EQ(CallReal("draw_get_colour", {}), 0xFFFFFF);
    EXPECT_EQ(GR_DrawColour, 0x7FFFFFFFu);
    CallBuiltin("draw_set_alpha", {Number(2)});
    EXPECT_EQ(CallReal("draw_get_alpha", {}), 1.0);
}

TEST_F(GraphicsBuiltinsTest, CirclePrecisionIsAMultipleOfFourFrom4To64)
{
    const int cases[][2] = {{3, 4}, {30, 28}, {65, 64}, {64, 64}, {-100, 4}, {33, 32}};
    for (const auto& c : cases) {
        CallBuiltin("draw_set_circle_precision", {Number(c[0])});
        EXPECT_EQ(CallReal("draw_get_circle_precision", {}), c[1]) << c[0];
    }
}

TEST_F(GraphicsBuiltinsTest, WindowMembersWithoutAWindow)
{
    EXPECT_EQ(CallReal("display_get_frequency", {}), 60);
    EXPECT_EQ(CallReal("display_get_orientation", {}), 0);
    EXPECT_EQ(CallReal("display_get_width", {}), 0);
    EXPECT_EQ(CallReal("window_get_x", {}), 0);
    EXPECT_EQ(CallReal("display_set_ui_visibility", {Number(3)}), 0);
    EXPECT_EQ(CallReal("display_set_windows_alternate_sync", {Number(1)}), 0);
    EXPECT_EQ(ValueKind(CallBuiltin("window_set_visible", {Number(0)})), VALUE_UNDEFINED);
    EXPECT_EQ(CallReal("window_get_visible", {}), 1);
    EXPECT_EQ(CallReal("window_get_stayontop", {}), 0);
    // The timing method takes 0 or 1 only.
    EXPECT_EQ(CallReal("display_get_timing_method", {}), 1);
    CallBuiltin("display_set_timing_method", {Number(2)});
    EXPECT_EQ(CallReal("display_get_timing_method", {}), 1);
    CallBuiltin("display_set_timing_method", {Number(0)});
    EXPECT_EQ(CallReal("display_get_timing_method", {}), 0);
    // The vector-sprite anti-aliasing level clamps to 0..1.
    EXPECT_EQ(CallReal("draw_get_swf_aa_level", {}), 1.0);
    CallBuiltin("draw_set_swf_aa_level", {Number(1.5)});
    EXPECT_EQ(CallReal("draw_get_swf_aa_level", {}), 1.0);
    CallBuiltin("draw_set_swf_aa_level", {Number(-1)});
    EXPECT_EQ(CallReal("draw_get_swf_aa_level", {}), 0.0);
    // No monitor reports visible parts.
    RValue rects = CallBuiltin("window_get_visible_rects", {Number(0), Number(0), Number(100), Number(100)});
    ASSERT_EQ(ValueKind(rects), VALUE_ARRAY);
    EXPECT_EQ(rects.pArray->m_length, 0);
    // The window colour is kept with alpha and answered without it; the
    // caption is a copy.
    CallBuiltin("window_set_colour", {Number(0x123456)});
    EXPECT_EQ(CallReal("window_get_color", {}), 0x123456);
    Str caption("A caption");
    CallBuiltin("window_set_caption", {caption});
    RValue text = CallBuiltin("window_get_caption", {});
    ASSERT_EQ(ValueKind(text), VALUE_STRING);
    EXPECT_STREQ(ValueStringText(text), "A caption");
    ReleaseValue(&text);
    // The sleep margin is kept here until a shell keeps it.
    CallBuiltin("display_set_sleep_margin", {Number(4)});
    EXPECT_EQ(CallReal("display_get_sleep_margin", {}), 4);
}

// ---- pixels ------------------------------------------------------------------------

class GraphicsBuiltinsPixelTest : public GraphicsTest {
protected:
    void SetUp() override
    {
        GraphicsTest::SetUp();
        FreeBuiltins();
        RegisterGraphicsBuiltins();
        GR_Primitives_Init();
        GR_SetDepth(0.0f);
        GR_SetAlpha(1.0f);
        GR_SetColour(0xFFFFFF);
        Call("draw_clear", {0});
    }
    void TearDown() override
    {
        FreeBuiltins();
        GR_SetColour(0);
        GraphicsTest::TearDown();
    }
    static void Call(const char* name, std::vector<double> args)
    {
        std::vector<RValue> values;
        for (double d : args)
            values.push_back(Number(d));
        CallBuiltin(name, values);
    }
    // The pixel as a colour word 0xBBGGRR.
    uint32_t At(int x, int y)
    {
        const Rgba c = WindowPixel(x, y);
        return uint32_t(c.r) | uint32_t(c.g) << 8 | uint32_t(c.b) << 16;
    }
};

constexpr uint32_t kRed = 0x0000FF, kGreen = 0x00FF00, kBlue = 0xFF0000, kWhite = 0xFFFFFF;

TEST_F(GraphicsBuiltinsPixelTest, ClearRectanglesAndTheOutlineTests)
{
    Call("draw_clear", {kBlue});
    EXPECT_EQ(At(1, 1), kBlue);
    EXPECT_EQ(WindowPixel(1, 1).a, 255);

    Call("draw_set_colour", {kGreen});
    Call("draw_rectangle", {10, 10, 20, 20, 0});
    EXPECT_EQ(At(15, 15), kGreen);
    EXPECT_EQ(At(21, 21), kBlue);
    Call("draw_set_color", {kRed});
    Call("draw_rectangle", {30, 10, 40, 20, 1});
    EXPECT_EQ(At(30, 10), kRed);
    EXPECT_EQ(At(40, 20), kRed);
    EXPECT_EQ(At(35, 15), kBlue);

    // 0.3 is false for the rectangle (a boolean test) and true for the
    // triangle (a float test).
    Call("draw_clear", {0});
    Call("draw_set_colour", {kWhite});
    Call("draw_rectangle", {2, 2, 12, 12, 0.3});
    EXPECT_EQ(At(7, 7), kWhite);
    Call("draw_triangle", {20, 2, 60, 2, 20, 42, 0.3});
    EXPECT_EQ(At(28, 10), 0u);  // inside, not on an edge
    EXPECT_EQ(At(40, 2), kWhite);
    Call("draw_triangle", {20, 50, 60, 50, 20, 62, 0});
    EXPECT_EQ(At(25, 54), kWhite);

    // The colour variant: four corner colours.
    Call("draw_clear", {0});
    Call("draw_rectangle_colour", {0, 0, 63, 63, kRed, kRed, kGreen, kGreen, 0});
    const Rgba top = WindowPixel(32, 0), bottom = WindowPixel(32, 63);
    EXPECT_GT(top.r, 240);
    EXPECT_GT(bottom.g, 240);
}

TEST_F(GraphicsBuiltinsPixelTest, CirclesLinesAndHealthBars)
{
    Call("draw_circle", {32, 32, 10, 0});
    EXPECT_EQ(At(32, 32), kWhite);
    EXPECT_EQ(At(32 + 13, 32), 0u);
    Call("draw_clear", {0});
    Call("draw_circle", {32, 32, 10, 1});
    EXPECT_EQ(At(32, 32), 0u);
    bool rim = false;
    for (int x = 40; x <= 43; x++)
        for (int y = 31; y <= 33; y++)
            rim = rim || At(x, y) == kWhite;
    EXPECT_TRUE(rim);
    // Centre and rim colours of the filled colour variant.
    Call("draw_clear", {0});
    Call("draw_circle_colour", {32, 32, 20, kRed, kGreen, 0});
    EXPECT_GT(WindowPixel(32, 32).r, 200);
    EXPECT_GT(WindowPixel(51, 32).g, 150);

    Call("draw_clear", {0});
    Call("draw_line_width", {4, 30, 60, 30, 6});
    EXPECT_EQ(At(30, 28), kWhite);
    EXPECT_EQ(At(30, 32), kWhite);
    EXPECT_EQ(At(30, 36), 0u);
    Call("draw_line_width", {4, 50, 4, 50, 6});  // zero length: nothing
    EXPECT_EQ(At(4, 50), 0u);

    // Amount 0 with the back shown: only the back (and its black border).
    Call("draw_clear", {kWhite});
    Call("draw_healthbar", {10, 10, 50, 20, 0, kBlue, kRed, kGreen, 0, 1, 1});
    EXPECT_EQ(At(30, 15), kBlue);
    EXPECT_EQ(At(10, 10), 0u);  // the border
    EXPECT_EQ(At(5, 5), kWhite);
    // Full: the bar in the maximum colour over the back; half: the middle
    // colour (the merge of minimum and maximum).
    Call("draw_healthbar", {10, 30, 50, 40, 100, kBlue, kRed, kGreen, 0, 1, 0});
    EXPECT_EQ(At(30, 35), kGreen);
    Call("draw_healthbar", {10, 50, 50, 60, 50, kBlue, kRed, kGreen, 0, 0, 0});
    EXPECT_EQ(At(15, 55), 0x008080u);
    EXPECT_EQ(At(45, 55), kWhite);  // beyond the half bar, no back
}

TEST_F(GraphicsBuiltinsPixelTest, ScriptBuiltPrimitivesOfEachKindWithVertexColours)
{
    // Kinds 1 points, 2 line list, 3 line strip, 4 triangle list,
    // 5 triangle strip, 6 triangle fan; (x, y) to test after each.
    struct Case {
        int kind;
        std::vector<std::array<double, 2>> vertices;
        int x, y;
    } cases[] = {
        {1, {{5.5, 5.5}, {9.5, 5.5}}, 9, 5},
        {2, {{0, 10.5}, {40, 10.5}}, 20, 10},
        {3, {{0, 20.5}, {30.5, 20.5}, {30.5, 40}}, 30, 30},
        {4, {{0, 44}, {20, 44}, {0, 64}}, 4, 48},
        {5, {{40, 40}, {64, 40}, {40, 64}, {64, 64}}, 60, 60},
        {6, {{50, 0}, {64, 0}, {64, 14}, {50, 14}}, 57, 7},
    };
    for (const Case& c : cases) {
        Call("draw_clear", {0});
        Call("draw_primitive_begin", {double(c.kind)});
        for (const auto& v : c.vertices)
            Call("draw_vertex_colour", {v[0], v[1], kRed, 1});
        Call("draw_primitive_end", {});
        EXPECT_EQ(At(c.x, c.y), kRed) << "kind " << c.kind;
    }
    // Plain vertices take the drawing colour.
    Call("draw_clear", {0});
    Call("draw_set_colour", {kGreen});
    Call("draw_primitive_begin", {4});
    Call("draw_vertex", {0, 0});
    Call("draw_vertex", {64, 0});
    Call("draw_vertex", {0, 64});
    Call("draw_primitive_end", {});
    EXPECT_EQ(At(5, 5), kGreen);
    // A bare number is not a texture.
    {
        ErrorProbe probe;
        Call("draw_primitive_begin_texture", {4, 123456789});
        EXPECT_TRUE(g_ErrorFlag);
    }
}

TEST_F(GraphicsBuiltinsPixelTest, PathsAreDrawnThroughTheBatchAtTheirPlaceOrMovedToAPoint)
{
    Path_Init();
    const int32_t index = Path_Add();
    CPath* path = Path_Find(index);
    ASSERT_NE(path, nullptr);
    path->SetClosed(false);
    path->AddPoint(4.5f, 10.5f, 100);
    path->AddPoint(60.5f, 10.5f, 100);
    Call("draw_set_colour", {kRed});
    Call("draw_path", {double(index), 0, 0, 1});  // absolute: where it is
    EXPECT_EQ(At(30, 10), kRed);
    EXPECT_EQ(At(30, 40), 0u);
    Call("draw_clear", {0});
    Call("draw_path", {double(index), 4.5, 40.5, 0});  // its start moved to (x, y)
    EXPECT_EQ(At(30, 40), kRed);
    EXPECT_EQ(At(30, 10), 0u);
    Path_Free();
}

TEST_F(GraphicsBuiltinsPixelTest, TexturedPrimitivesTakeTableTexturesOnly)
{
    GR_Texture_ResetTable();
    const uint8_t blue[4 * 4] = {0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255};
    const int id = GR_Texture_CreateFromData(2, 2, blue, sizeof blue);
    Call("draw_primitive_begin_texture", {4, double(id)});
    Call("draw_vertex_texture", {0, 0, 0, 0});
    Call("draw_vertex_texture", {64, 0, 1, 0});
    Call("draw_vertex_texture", {0, 64, 0, 1});
    Call("draw_primitive_end", {});
    EXPECT_EQ(At(4, 4), kBlue);  // white drawing colour times the texel
    // The list is closed by its end: a second end draws nothing, and so
    // never reaches the texture once it is freed.
    GR_Texture_Free(id);
    Call("draw_clear", {0});
    Call("draw_primitive_end", {});
    EXPECT_EQ(At(4, 4), 0u);
    // Ids past the table and numbers that look like addresses are refused.
    for (double bad : {double(id + 1), 123456789.0, -2.0}) {
        ErrorProbe probe;
        Call("draw_primitive_begin_texture", {4, bad});
        EXPECT_TRUE(g_ErrorFlag) << bad;
    }
    GR_Texture_Shutdown();
}

TEST_F(GraphicsBuiltinsPixelTest, GetPixelReadsWhatWasDrawn)
{
    Call("draw_clear", {0x204060});
    Call("draw_set_colour", {0x0A0B0C});
    Call("draw_point", {7, 9});
    RValue r = CallBuiltin("draw_getpixel", {Number(7), Number(9)});
    EXPECT_EQ(r.val, double(0x0A0B0C));
    r = CallBuiltin("draw_getpixel", {Number(20), Number(20)});
    EXPECT_EQ(r.val, double(0x204060));
    r = CallBuiltin("draw_getpixel_ext", {Number(20), Number(20)});
    EXPECT_EQ(r.val, double(0xFF204060u));
    // Outside the window: 0.
    r = CallBuiltin("draw_getpixel", {Number(-5), Number(1000)});
    EXPECT_EQ(r.val, 0.0);
}

// ---- screen shots ------------------------------------------------------------------

struct Png {
    bool ok = false;
    int width = 0, height = 0;
    std::vector<uint8_t> rgba;
};

Png ReadPng(const std::string& path)
{
    Png out;
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return out;
    image.format = PNG_FORMAT_RGBA;
    out.rgba.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr))
        return out;
    out.ok = true;
    out.width = int(image.width);
    out.height = int(image.height);
    return out;
}

bool Exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

class ScreenSaveTest : public GraphicsBuiltinsPixelTest {
protected:
    void SetUp() override
    {
        GraphicsBuiltinsPixelTest::SetUp();
        char dir[] = "/tmp/kiln_screen_save_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        home_ = dir;
        const char* old = getenv("HOME");
        hadHome_ = old != nullptr;
        if (hadHome_)
            oldHome_ = old;
        setenv("HOME", dir, 1);
        SaveArea_SetGameNameSource([] { return "ShotGame"; });
        SaveArea_ResetRoot();
        area_ = GetSaveDirectory();
        ASSERT_FALSE(area_.empty());
    }
    void TearDown() override
    {
        FileSandbox_SetDisabled(false);
        SaveArea_SetGameNameSource(nullptr);
        if (hadHome_)
            setenv("HOME", oldHome_.c_str(), 1);
        else
            unsetenv("HOME");
        SaveArea_ResetRoot();
        RunSubprocess("rm -rf '" + home_ + "'");
        GraphicsBuiltinsPixelTest::TearDown();
    }
    static void Save(const char* name, std::vector<RValue> rest = {})
    {
        Str text(name);
        std::vector<RValue> args{text};
        args.insert(args.end(), rest.begin(), rest.end());
        CallBuiltin(rest.empty() ? "screen_save" : "screen_save_part", args);
    }
    std::string home_, area_, oldHome_;
    bool hadHome_ = false;
};

TEST_F(ScreenSaveTest, TheWholeWindowAsAnOpaquePng)
{
    // Drawn at alpha 0.5 over a cleared half-transparent window: the file
    // still says 255 everywhere.
    Call("draw_clear_alpha", {kBlue, 0.25});
    Call("draw_set_alpha", {0.5});
    Call("draw_set_colour", {kRed});
    Call("draw_rectangle", {0, 0, 9, 9, 0});
    Save("Shot.png");
    const Png png = ReadPng(area_ + "shot.png");  // names are lower-cased
    ASSERT_TRUE(png.ok);
    ASSERT_EQ(png.width, kWidth);
    ASSERT_EQ(png.height, kHeight);
    for (size_t i = 3; i < png.rgba.size(); i += 4)
        ASSERT_EQ(png.rgba[i], 255) << "pixel " << i / 4;
    // Rows top-down: the square is at the top left.
    EXPECT_GT(png.rgba[0], 100);
    EXPECT_EQ(png.rgba[2], 0u + WindowPixel(0, 0).b);
    const size_t last = (size_t(kHeight - 1) * kWidth + (kWidth - 1)) * 4;
    EXPECT_EQ(png.rgba[last + 0], 0);
    EXPECT_EQ(png.rgba[last + 2], WindowPixel(kWidth - 1, kHeight - 1).b);
}

TEST_F(ScreenSaveTest, APartIsClippedToTheWindow)
{
    Call("draw_clear", {kGreen});
    Save("inside.png", {Number(10), Number(20), Number(5), Number(7)});
    Png png = ReadPng(area_ + "inside.png");
    ASSERT_TRUE(png.ok);
    EXPECT_EQ(png.width, 5);
    EXPECT_EQ(png.height, 7);
    EXPECT_EQ(png.rgba[1], 255);
    // Over the top-left corner: only the part inside.
    Save("corner.png", {Number(-10), Number(-4), Number(30), Number(20)});
    png = ReadPng(area_ + "corner.png");
    ASSERT_TRUE(png.ok);
    EXPECT_EQ(png.width, 20);
    EXPECT_EQ(png.height, 16);
    // Over the bottom-right corner, and huge.
    Save("edge.png", {Number(60), Number(62), Number(1e12), Number(2147483647)});
    png = ReadPng(area_ + "edge.png");
    ASSERT_TRUE(png.ok);
    EXPECT_EQ(png.width, kWidth - 60);
    EXPECT_EQ(png.height, kHeight - 62);
    // Wholly outside (left, above, beyond), or empty: no file.
    const struct {
        const char* name;
        double x, y, w, h;
    } none[] = {{"left.png", -50, 0, 40, 10}, {"above.png", 0, -50, 10, 50}, {"beyond.png", 64, 0, 10, 10},
                {"empty.png", 5, 5, 0, 10}, {"negative.png", 5, 5, -3, 10}, {"nan.png", 0, 0, NAN, 10}};
    for (const auto& n : none) {
        Save(n.name, {Number(n.x), Number(n.y), Number(n.w), Number(n.h)});
        EXPECT_FALSE(Exists(area_ + n.name)) << n.name;
    }
}

TEST_F(ScreenSaveTest, FileNamesStayInTheSaveAreaWhateverTheSandboxOption)
{
    Call("draw_clear", {kRed});
    // A directory that links out of the save area.
    const std::string outside = home_ + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    ASSERT_EQ(symlink(outside.c_str(), (area_ + "out").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/target.png").c_str(), (area_ + "link.png").c_str()), 0);
    for (bool sandboxOff : {false, true}) {
        FileSandbox_SetDisabled(sandboxOff);
        for (const char* name : {"../escape.png", "sub/../../escape.png", "/tmp/kiln_screen_save_abs.png",
                                 "out/through.png", "link.png", ""}) {
            Save(name);
            SCOPED_TRACE(std::string(name) + (sandboxOff ? " (sandbox off)" : ""));
            EXPECT_FALSE(Exists(home_ + "/.config/escape.png"));
            EXPECT_FALSE(Exists("/tmp/kiln_screen_save_abs.png"));
            EXPECT_FALSE(Exists(outside + "/through.png"));
            EXPECT_FALSE(Exists(outside + "/target.png"));
        }
    }
    // Directories inside are made; "assets/" names land in the save area too.
    Save("shots/day1/a.png");
    EXPECT_TRUE(ReadPng(area_ + "shots/day1/a.png").ok);
    Save("assets/b.png");
    EXPECT_TRUE(ReadPng(area_ + "b.png").ok);
}

// The writer itself: a valid one-pixel file (pngcheck, Pillow), directories
// made, refused names silent, a libpng failure named by its stage.
TEST_F(ScreenSaveTest, TheWriterMakesValidFilesAndNamesItsFailures)
{
    const uint8_t pixel[4] = {12, 34, 56, 78};
    ASSERT_TRUE(write_png_file("one.png", pixel, 1, 1));
    const SubprocessResult check = RunSubprocess("pngcheck '" + area_ + "one.png'");
    EXPECT_TRUE(check.ok) << check.output << check.error;
    const SubprocessResult pil = RunSubprocess(
        "/usr/bin/python3 -c 'import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
        "print(im.mode, im.size, im.getpixel((0, 0)))' '" + area_ + "one.png'");
    EXPECT_EQ(pil.output, "RGBA (1, 1) (12, 34, 56, 78)\n") << pil.error;
    EXPECT_TRUE(write_png_file("a/b/c.png", pixel, 1, 1));
    EXPECT_TRUE(ReadPng(area_ + "a/b/c.png").ok);
    struct Case {
        const char* name;
        int width;
        const char* printed;
    } cases[] = {
        {"../x.png", 1, ""},
        {"/tmp/kiln_writer_abs.png", 1, ""},
        {"zero.png", 0, "[write_png_file] Error during writing header\n"},
        {"negative.png", -4, "[write_png_file] Error during writing header\n"},
    };
    for (const Case& c : cases) {
        CaptureStdout capture;
        const bool ok = write_png_file(c.name, pixel, c.width, 1);
        EXPECT_EQ(capture.Finish(), c.printed) << c.name;
        EXPECT_FALSE(ok) << c.name;
    }
    EXPECT_FALSE(Exists("/tmp/kiln_writer_abs.png"));
    EXPECT_FALSE(Exists(home_ + "/.config/x.png"));
}

} // namespace
