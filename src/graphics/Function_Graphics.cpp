// The drawing family's registration table, the colour and primitive members,
// screen shots and pixel reads (see Function_Graphics.h). The window and
// display members are in Function_Graphics_Window.cpp.
#include "graphics/Function_Graphics.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "foundation/LoadSave.h"
#include "foundation/MemoryManager.h"
#include "foundation/Support_Colour.h"
#include "foundation/Support_Console.h"
#include "graphics/Function_Graphics_Members.h"
#include "graphics/Graphics_Core.h"
#include "graphics/Graphics_DeviceM.h"
#include "graphics/Graphics_Primitives.h"
#include "graphics/Graphics_RoomDraw.h"
#include "graphics/Graphics_TextureTable.h"
#include "graphics/Graphics_Window.h"
#include "graphics/Image_Writers.h"
#include "graphics/TexturesM.h"
#include "script/Code_Array.h"
#include "script/Code_BuiltinResult.h"
#include "script/Code_Error.h"
#include "script/Code_Main.h"
#include "vm/Code_Function.h"
#include "world/Motion_Seams.h"
#include "world/Path_Class.h"

namespace graphics_builtins {

// Succeeds when at least `wanted` arguments arrived, so extra arguments are accepted. Otherwise it
// raises a runtime error and returns false, and every caller then returns without reading `args`
// or touching `result`.
bool Need(int argc, int wanted)
{
    if (argc >= wanted)
        return true;
    // The message names the built-in being run, or ends with an empty name when
    // `g_pCurrentBuiltinName` is null.
    RaiseRuntimeError("incorrect number of arguments to %s", g_pCurrentBuiltinName != nullptr ? g_pCurrentBuiltinName : "");
    return false;
}

// True only when an error has been raised and `g_ErrorProbeMode` is on. Callers test it after
// reading their arguments and before acting on them. With probe mode off, this stays false even
// after an argument read raised an error, so those callers go on with whatever the read returned.
bool Failed()
{
    return g_ErrorFlag && g_ErrorProbeMode;
}

// Turns a script coordinate into an int without leaving int range: NaN maps to 0, and values are
// clamped to ±1e9 before the truncating cast. For example, 2.5e9 gives 1000000000, -3e12 gives
// -1000000000, 3.7 gives 3 and -3.7 gives -3.
int ToPixel(double v)
{
    // NaN fails every comparison, so it lands in this branch. `v != v` then tells it apart from a
    // genuinely large negative value.
    if (!(v > -1e9))
        return v != v ? 0 : -1000000000;
    if (v > 1e9)
        return 1000000000;
    return int(v);
}

// The signed 32-bit argument is reinterpreted, not clamped, so -1 becomes 0xFFFFFFFF and high bits
// pass through to whoever uses the colour.
uint32_t ArgColour(RValue* args, int index)
{
    return static_cast<uint32_t>(GetArgInt32(args, index));
}

// Per-vertex colours of the `_colour` shapes take the current draw alpha here, so a shape drawn
// with explicit colours still follows `draw_set_alpha`.
uint32_t ShapeColour(RValue* args, int index)
{
    return GR_ColourWithAlpha(ArgColour(args, index), GR_DrawAlpha);
}

// Copies the 16 floats into a new 16-element real array in storage order, element 0 first,
// widening each to double.
void MatrixResult(RValue& result, const float* m)
{
    CreateArrayFromReals(&result, 16, double(m[0]), double(m[1]), double(m[2]), double(m[3]), double(m[4]),
                         double(m[5]), double(m[6]), double(m[7]), double(m[8]), double(m[9]), double(m[10]),
                         double(m[11]), double(m[12]), double(m[13]), double(m[14]), double(m[15]));
}

} // namespace graphics_builtins

using namespace graphics_builtins;

namespace {

// ---- colour state and colour arithmetic -------------------------------------------

GRAPHICS_BUILTIN(draw_set_colour)
{
    if (Need(argc, 1))
        GR_SetColour(ArgColour(args, 0));
}

GRAPHICS_BUILTIN(draw_set_alpha)
{
    if (Need(argc, 1))
        GR_SetAlpha(GetArgFloat(args, 0));
}

GRAPHICS_BUILTIN(draw_get_colour)
{
    // Masks to the low 24 bits, so the result is always 0..16777215, whatever top byte
    // `GR_SetColour` stored.
    SetResultReal(result, double(GR_GetColour() & 0xFFFFFFu));
}

GRAPHICS_BUILTIN(draw_get_alpha)
{
    // Reports the stored 0..255 alpha as a fraction: 255 reads back as 1, and 128 as about 0.502.
    SetResultReal(result, double(GR_DrawAlpha) / 255.0);
}

GRAPHICS_BUILTIN(make_colour_rgb)
{
    if (!Need(argc, 3))
        return;
    // Red is the low byte, green the next and blue the third. For example, r=10, g=20, b=30 gives
    // 10 + 5120 + 1966080 = 1971210. The final int32 cast means sums at or above 2^31 come back
    // negative.
    const uint32_t r = ArgColour(args, 0), g = ArgColour(args, 1), b = ArgColour(args, 2);
    // 32-bit arithmetic without clamping: a channel above 255 carries into
    // the next one.
    SetResultReal(result, double(int32_t(r + g * 256u + b * 65536u)));
}

GRAPHICS_BUILTIN(make_colour_hsv)
{
    if (!Need(argc, 3))
        return;
    double h = GetArgFloat(args, 0), s = GetArgFloat(args, 1), v = GetArgFloat(args, 2);
    // The three components are clamped in place by `Colour_ClampHSV` before conversion, so
    // out-of-range script values never reach `Colour_FromHSV`.
    Colour_ClampHSV(&h, &s, &v);
    SetResultReal(result, double(Colour_FromHSV(h, s, v)));
}

GRAPHICS_BUILTIN(colour_get_red)
{
    // Layout as in `make_colour_rgb`: for 1971210 this gives red 10, and green and blue below give
    // 20 and 30. The mask keeps each result in 0..255.
    if (Need(argc, 1))
        SetResultReal(result, double(ArgColour(args, 0) & 0xFF));
}

GRAPHICS_BUILTIN(colour_get_green)
{
    if (Need(argc, 1))
        SetResultReal(result, double(ArgColour(args, 0) >> 8 & 0xFF));
}

GRAPHICS_BUILTIN(colour_get_blue)
{
    if (Need(argc, 1))
        SetResultReal(result, double(ArgColour(args, 0) >> 16 & 0xFF));
}

GRAPHICS_BUILTIN(colour_get_hue)
{
    // Each of the three HSV getters converts the whole colour again and keeps one field.
    if (Need(argc, 1))
        SetResultReal(result, Colour_ToHSV(ArgColour(args, 0)).hue);
}

GRAPHICS_BUILTIN(colour_get_saturation)
{
    if (Need(argc, 1))
        SetResultReal(result, Colour_ToHSV(ArgColour(args, 0)).saturation);
}

GRAPHICS_BUILTIN(colour_get_value)
{
    if (Need(argc, 1))
        SetResultReal(result, Colour_ToHSV(ArgColour(args, 0)).value);
}

GRAPHICS_BUILTIN(merge_colour)
{
    if (!Need(argc, 3))
        return;
    const uint32_t a = ArgColour(args, 0), b = ArgColour(args, 1);
    // `amount` goes to `Colour_Merge` as read, with no clamping here. `draw_healthbar` uses the
    // same call with 0.5 for its middle colour.
    const float amount = GetArgFloat(args, 2);
    SetResultReal(result, double(Colour_Merge(a, b, amount)));
}

// ---- clearing and shapes ----------------------------------------------------------

GRAPHICS_BUILTIN(draw_clear)
{
    // The top byte is forced to 0xFF, so this clear is always opaque. `draw_clear_alpha` instead
    // hands the colour and a separate alpha to `GR_ClearAlpha`.
    if (Need(argc, 1))
        GR_Clear(ArgColour(args, 0) | 0xFF000000u);
}

GRAPHICS_BUILTIN(draw_clear_alpha)
{
    if (!Need(argc, 2))
        return;
    const uint32_t colour = ArgColour(args, 0);
    GR_ClearAlpha(colour, GetArgFloat(args, 1));
}

GRAPHICS_BUILTIN(draw_point)
{
    if (!Need(argc, 2))
        return;
    const float x = GetArgFloat(args, 0), y = GetArgFloat(args, 1);
    // Plain shapes pass no colour: `GR_Draw_*` draws them with the current draw colour and alpha
    // state.
    GR_Draw_Point(x, y);
}

GRAPHICS_BUILTIN(draw_point_colour)
{
    if (!Need(argc, 3))
        return;
    const float x = GetArgFloat(args, 0), y = GetArgFloat(args, 1);
    GR_Draw_PointColour(ShapeColour(args, 2), x, y);
}

GRAPHICS_BUILTIN(draw_line)
{
    if (!Need(argc, 4))
        return;
    const float x1 = GetArgFloat(args, 0), y1 = GetArgFloat(args, 1), x2 = GetArgFloat(args, 2),
                y2 = GetArgFloat(args, 3);
    GR_Draw_Line(x1, y1, x2, y2);
}

GRAPHICS_BUILTIN(draw_line_width)
{
    if (!Need(argc, 5))
        return;
    const float x1 = GetArgFloat(args, 0), y1 = GetArgFloat(args, 1), x2 = GetArgFloat(args, 2),
                y2 = GetArgFloat(args, 3), w = GetArgFloat(args, 4);
    GR_Draw_LineWidth(x1, y1, x2, y2, w);
}

GRAPHICS_BUILTIN(draw_line_colour)
{
    if (!Need(argc, 6))
        return;
    const float x1 = GetArgFloat(args, 0), y1 = GetArgFloat(args, 1), x2 = GetArgFloat(args, 2),
                y2 = GetArgFloat(args, 3);
    const uint32_t c1 = ShapeColour(args, 4), c2 = ShapeColour(args, 5);
    GR_Draw_LineColour(c1, c2, x1, y1, x2, y2);
}

GRAPHICS_BUILTIN(draw_line_width_colour)
{
    if (!Need(argc, 7))
        return;
    const float x1 = GetArgFloat(args, 0), y1 = GetArgFloat(args, 1), x2 = GetArgFloat(args, 2),
                y2 = GetArgFloat(args, 3), w = GetArgFloat(args, 4);
    const uint32_t c1 = ShapeColour(args, 5), c2 = ShapeColour(args, 6);
    GR_Draw_LineWidthColour(c1, c2, x1, y1, x2, y2, w);
}

GRAPHICS_BUILTIN(draw_rectangle)
{
    if (!Need(argc, 5))
        return;
    const float x1 = GetArgFloat(args, 0), y1 = GetArgFloat(args, 1), x2 = GetArgFloat(args, 2),
                y2 = GetArgFloat(args, 3);
    // Here the outline flag goes through `GetArgBool`. The rounded-rectangle `_ext` form and the
    // triangle use a "> 0" float test instead.
    const bool outline = GetArgBool(args, 4);
    GR_Draw_Rectangle(outline, x1, y1, x2, y2);
}

GRAPHICS_BUILTIN(draw_rectangle_colour)
{
    if (!Need(argc, 9))
        return;
    const float x1 = GetArgFloat(args, 0), y1 = GetArgFloat(args, 1), x2 = GetArgFloat(args, 2),
                y2 = GetArgFloat(args, 3);
    const uint32_t c1 = ShapeColour(args, 4), c2 = ShapeColour(args, 5), c3 = ShapeColour(args, 6),
                   c4 = ShapeColour(args, 7);
    const bool outline = GetArgBool(args, 8);
    GR_Draw_RectangleColour(c1, c2, c3, c4, outline, x1, y1, x2, y2);
}

GRAPHICS_BUILTIN(draw_roundrect)
{
    if (!Need(argc, 5))
        return;
    const float x1 = GetArgFloat(args, 0), y1 = GetArgFloat(args, 1), x2 = GetArgFloat(args, 2),
                y2 = GetArgFloat(args, 3);
    const bool outline = GetArgBool(args, 4);
    // Without `_ext`, both corner radii are fixed at 10.
    GR_Draw_RoundRect(outline, x1, y1, x2, y2, 10.0f, 10.0f);
}

// The radii are read first, then the rectangle; the outline is a float test.
GRAPHICS_BUILTIN(draw_roundrect_ext)
{
    if (!Need(argc, 7))
        return;
    const float rx = GetArgFloat(args, 4), ry = GetArgFloat(args, 5);
    const float x1 = GetArgFloat(args, 0), y1 = GetArgFloat(args, 1), x2 = GetArgFloat(args, 2),
                y2 = GetArgFloat(args, 3);
    // The argument order is rectangle (0..3), radii (4, 5), flag (6). So 0.5 draws an outline and
    // 0 or -1 draws it filled.
    const bool outline = GetArgFloat(args, 6) > 0.0f;
    GR_Draw_RoundRect(outline, x1, y1, x2, y2, rx, ry);
}

GRAPHICS_BUILTIN(draw_roundrect_colour)
{
    if (!Need(argc, 7))
        return;
    const float x1 = GetArgFloat(args, 0), y1 = GetArgFloat(args, 1), x2 = GetArgFloat(args, 2),
                y2 = GetArgFloat(args, 3);
    const uint32_t c1 = ShapeColour(args, 4), c2 = ShapeColour(args, 5);
    const bool outline = GetArgBool(args, 6);
    // Same fixed radii of 10 as `draw_roundrect`. The two colours fill from centre to edge
    // according to `GR_Draw_RoundRectColour`.
    GR_Draw_RoundRectColour(c1, c2, outline, x1, y1, x2, y2, 10.0f, 10.0f);
}

GRAPHICS_BUILTIN(draw_roundrect_colour_ext)
{
    if (!Need(argc, 9))
        return;
    // Argument order: rectangle 0..3, radii 4 and 5, colours 6 and 7, outline flag 8.
    const float rx = GetArgFloat(args, 4), ry = GetArgFloat(args, 5);
    const float x1 = GetArgFloat(args, 0), y1 = GetArgFloat(args, 1), x2 = GetArgFloat(args, 2),
                y2 = GetArgFloat(args, 3);
    const uint32_t c1 = ShapeColour(args, 6), c2 = ShapeColour(args, 7);
    const bool outline = GetArgBool(args, 8);
    GR_Draw_RoundRectColour(c1, c2, outline, x1, y1, x2, y2, rx, ry);
}

// The outline is a float test (true above 0), unlike the rectangle's.
GRAPHICS_BUILTIN(draw_triangle)
{
    if (!Need(argc, 7))
        return;
    const float x1 = GetArgFloat(args, 0), y1 = GetArgFloat(args, 1), x2 = GetArgFloat(args, 2),
                y2 = GetArgFloat(args, 3), x3 = GetArgFloat(args, 4), y3 = GetArgFloat(args, 5);
    // A flag of 1 or 0.5 outlines; 0 or any negative value fills.
    const bool outline = GetArgFloat(args, 6) > 0.0f;
    GR_Draw_Triangle(outline, x1, y1, x2, y2, x3, y3);
}

GRAPHICS_BUILTIN(draw_triangle_colour)
{
    if (!Need(argc, 10))
        return;
    const float x1 = GetArgFloat(args, 0), y1 = GetArgFloat(args, 1), x2 = GetArgFloat(args, 2),
                y2 = GetArgFloat(args, 3), x3 = GetArgFloat(args, 4), y3 = GetArgFloat(args, 5);
    const uint32_t c1 = ShapeColour(args, 6), c2 = ShapeColour(args, 7), c3 = ShapeColour(args, 8);
    // The colour triangle's flag uses `GetArgBool`, not the float test of `draw_triangle` above.
    const bool outline = GetArgBool(args, 9);
    GR_Draw_TriangleColour(c1, c2, c3, outline, x1, y1, x2, y2, x3, y3);
}

GRAPHICS_BUILTIN(draw_circle)
{
    if (!Need(argc, 4))
        return;
    const float x = GetArgFloat(args, 0), y = GetArgFloat(args, 1), r = GetArgFloat(args, 2);
    const bool outline = GetArgBool(args, 3);
    GR_Draw_Circle(outline, x, y, r);
}

GRAPHICS_BUILTIN(draw_circle_colour)
{
    if (!Need(argc, 6))
        return;
    const float x = GetArgFloat(args, 0), y = GetArgFloat(args, 1), r = GetArgFloat(args, 2);
    const uint32_t c1 = ShapeColour(args, 3), c2 = ShapeColour(args, 4);
    const bool outline = GetArgBool(args, 5);
    GR_Draw_CircleColour(c1, c2, outline, x, y, r);
}

GRAPHICS_BUILTIN(draw_ellipse)
{
    if (!Need(argc, 5))
        return;
    const float x1 = GetArgFloat(args, 0), y1 = GetArgFloat(args, 1), x2 = GetArgFloat(args, 2),
                y2 = GetArgFloat(args, 3);
    const bool outline = GetArgBool(args, 4);
    GR_Draw_Ellipse(outline, x1, y1, x2, y2);
}

GRAPHICS_BUILTIN(draw_ellipse_colour)
{
    if (!Need(argc, 7))
        return;
    const float x1 = GetArgFloat(args, 0), y1 = GetArgFloat(args, 1), x2 = GetArgFloat(args, 2),
                y2 = GetArgFloat(args, 3);
    const uint32_t c1 = ShapeColour(args, 4), c2 = ShapeColour(args, 5);
    const bool outline = GetArgBool(args, 6);
    GR_Draw_EllipseColour(c1, c2, outline, x1, y1, x2, y2);
}

GRAPHICS_BUILTIN(draw_arrow)
{
    if (!Need(argc, 5))
        return;
    const float x1 = GetArgFloat(args, 0), y1 = GetArgFloat(args, 1), x2 = GetArgFloat(args, 2),
                y2 = GetArgFloat(args, 3), size = GetArgFloat(args, 4);
    GR_Draw_Arrow(x1, y1, x2, y2, size);
}

GRAPHICS_BUILTIN(draw_button)
{
    if (!Need(argc, 5))
        return;
    const float x1 = GetArgFloat(args, 0), y1 = GetArgFloat(args, 1), x2 = GetArgFloat(args, 2),
                y2 = GetArgFloat(args, 3);
    const bool up = GetArgBool(args, 4);
    GR_Draw_Button(up, x1, y1, x2, y2);
}

GRAPHICS_BUILTIN(draw_healthbar)
{
    if (!Need(argc, 11))
        return;
    const float x1 = GetArgFloat(args, 0), y1 = GetArgFloat(args, 1), x2 = GetArgFloat(args, 2),
                y2 = GetArgFloat(args, 3), amount = GetArgFloat(args, 4);
    // These colours are read with `ArgColour`, not `ShapeColour`, so the draw alpha is not folded
    // into them here.
    const uint32_t back = ArgColour(args, 5), minColour = ArgColour(args, 6), maxColour = ArgColour(args, 7);
    const int direction = GetArgInt32(args, 8);
    const bool showBack = GetArgBool(args, 9), showBorder = GetArgBool(args, 10);
    // The middle colour is the even blend of the minimum and maximum colours; the bar colour for a
    // given `amount` is chosen inside `GR_Draw_Healthbar`.
    const uint32_t midColour = Colour_Merge(minColour, maxColour, 0.5f);
    GR_Draw_Healthbar(back, minColour, midColour, maxColour, direction, showBack, x1, y1, x2, y2, amount, showBorder);
}

GRAPHICS_BUILTIN(draw_path)
{
    if (!Need(argc, 4))
        return;
    const int32_t index = GetArgInt32(args, 0);
    const bool absolute = GetArgBool(args, 3);
    // The index and mode are read first, so a failed argument stops the call before any path
    // lookup.
    if (Failed())
        return;
    CPath* path = Path_Find(index);
    // An unknown index raises a runtime error and draws nothing.
    if (path == nullptr) {
        RaiseRuntimeError("Trying to drawn non-existing path.");
        return;
    }
    // Absolute mode draws at the path's own coordinates with a zero offset; arguments 1 and 2 are
    // never read.
    if (absolute) {
        Path_Draw(path, true, 0.0f, 0.0f);
        return;
    }
    // Relative mode reads the offset only now and passes it as the path's origin.
    const float x = GetArgFloat(args, 1), y = GetArgFloat(args, 2);
    Path_Draw(path, false, x, y);
}

// ---- circle precision and script-built primitives --------------------------------

GRAPHICS_BUILTIN(draw_set_circle_precision)
{
    if (Need(argc, 1))
        GR_SetCirclePrecision(GetArgInt32(args, 0));
}

GRAPHICS_BUILTIN(draw_get_circle_precision)
{
    SetResultReal(result, double(GR_GetCirclePrecision()));
}

GRAPHICS_BUILTIN(draw_primitive_begin)
{
    // A texture of -1 begins an untextured primitive; `draw_primitive_begin_texture` passes a real
    // handle instead.
    if (Need(argc, 1))
        GR_Primitive_Begin(GetArgInt32(args, 0), -1);
}

GRAPHICS_BUILTIN(draw_primitive_begin_texture)
{
    if (!Need(argc, 2))
        return;
    const int32_t kind = GetArgInt32(args, 0);
    // The handle may be a pointer value or a number and is passed on unchanged; no check against
    // the texture table happens here.
    const int64_t texture = GetArgPtrOrNumber(args, 1);
    if (!Failed())
        GR_Primitive_Begin(kind, texture);
}

GRAPHICS_BUILTIN(draw_primitive_end)
{
    GR_Primitive_End();
}

GRAPHICS_BUILTIN(draw_vertex)
{
    if (!Need(argc, 2))
        return;
    const float x = GetArgFloat(args, 0), y = GetArgFloat(args, 1);
    GR_Primitive_Vertex(x, y);
}

GRAPHICS_BUILTIN(draw_vertex_colour)
{
    if (!Need(argc, 4))
        return;
    const float x = GetArgFloat(args, 0), y = GetArgFloat(args, 1);
    const uint32_t colour = ArgColour(args, 2);
    const float alpha = GetArgFloat(args, 3);
    // Explicit colour and alpha for this one vertex, independent of the draw colour state.
    GR_Primitive_VertexColour(x, y, colour, alpha);
}

GRAPHICS_BUILTIN(draw_vertex_texture)
{
    if (!Need(argc, 4))
        return;
    const float x = GetArgFloat(args, 0), y = GetArgFloat(args, 1), u = GetArgFloat(args, 2),
                v = GetArgFloat(args, 3);
    GR_Primitive_VertexTexture(x, y, u, v);
}

GRAPHICS_BUILTIN(draw_vertex_texture_colour)
{
    if (!Need(argc, 6))
        return;
    const float x = GetArgFloat(args, 0), y = GetArgFloat(args, 1), u = GetArgFloat(args, 2),
                v = GetArgFloat(args, 3);
    const uint32_t colour = ArgColour(args, 4);
    const float alpha = GetArgFloat(args, 5);
    GR_Primitive_VertexTextureColour(x, y, u, v, colour, alpha);
}

// ---- screen shots and pixel reads ------------------------------------------------

// Reads the window region (clipped to the window; nothing below 1 x 1) and
// writes it as a PNG with every alpha byte 255.
void SaveWindowRegion(const char* name, int x, int y, int w, int h)
{
    // A negative origin shrinks the region by the overhang: x=-10, w=100 becomes x=0, w=90.
    if (x < 0) {
        w += x;
        x = 0;
    }
    if (y < 0) {
        h += y;
        y = 0;
    }
    // Clips the far edges to the window: a window 640 wide with x=600, w=100 gives w=40.
    w = std::min(w, Window_GetWidth() - x);
    h = std::min(h, Window_GetHeight() - y);
    // A region that is empty or wholly outside the window writes no file at all.
    if (w < 1 || h < 1)
        return;
    // A failed read-back also returns without writing anything.
    uint8_t* pixels = GR_Core_ReadBackBuffer(x, y, w, h);
    if (pixels == nullptr)
        return;
    const size_t count = size_t(w) * size_t(h);
    // Pixels are 4 bytes each with alpha at offset 3. Setting every alpha to 255 makes the PNG
    // opaque whatever alpha the back buffer held.
    for (size_t i = 0; i < count; ++i)
        pixels[i * 4 + 3] = 0xFF;
    write_png_file(name, pixels, w, h);
    // The read-back buffer belongs to this function and is released only after the PNG has been
    // written.
    KILN_FREE(pixels);
}

GRAPHICS_BUILTIN(screen_save)
{
    if (!Need(argc, 1))
        return;
    const char* name = GetArgString(args, 0);
    if (Failed())
        return;
    int left = 0, top = 0, right = 0, bottom = 0;
    // Saves exactly the application-surface rectangle reported by `GR_Window_GetAppSurfaceRect`,
    // turning its edges into origin plus size.
    GR_Window_GetAppSurfaceRect(&left, &top, &right, &bottom);
    SaveWindowRegion(name, left, top, right - left, bottom - top);
}

GRAPHICS_BUILTIN(screen_save_part)
{
    if (!Need(argc, 5))
        return;
    const char* name = GetArgString(args, 0);
    // `ToPixel` keeps huge or NaN script values from overflowing the int conversions; NaN becomes
    // 0.
    const int x = ToPixel(GetArgFloat(args, 1)), y = ToPixel(GetArgFloat(args, 2));
    const int w = ToPixel(GetArgFloat(args, 3)), h = ToPixel(GetArgFloat(args, 4));
    if (Failed())
        return;
    SaveWindowRegion(name, x, y, w, h);
}

uint32_t PixelAt(RValue* args)
{
    const float x = GetArgFloat(args, 0), y = GetArgFloat(args, 1);
    int wx = 0, wy = 0;
    // Converts room coordinates through the current view into window pixel coordinates before
    // reading, so the same room point reads the right pixel under any view.
    GR_View_RoomToWindow(g_CurrentView, &wx, &wy, x, y);
    return GR_Core_GetPixel(wx, wy);
}

GRAPHICS_BUILTIN(draw_getpixel)
{
    // Drops the top byte, giving a 24-bit colour; `draw_getpixel_ext` returns all 32 bits read.
    if (Need(argc, 2))
        SetResultReal(result, double(PixelAt(args) & 0xFFFFFFu));
}

GRAPHICS_BUILTIN(draw_getpixel_ext)
{
    if (Need(argc, 2))
        SetResultReal(result, double(PixelAt(args)));
}

// ---- textures ---------------------------------------------------------------------

// The texture id a handle names: an id as it is, a known entry's texture id;
// -1 for anything else.
int TextureIdOf(int64_t handle)
{
    // Handles inside [0, texture count) are taken as texture ids as they are. With 5 textures, 3
    // gives id 3, while 7 is looked up as a texture-page entry and yields that entry's texture id,
    // or -1.
    if (handle >= 0 && handle < int64_t(GR_Texture_Count()))
        return int(handle);
    const TPageEntry* entry = TPageEntry_FromValue(handle);
    return entry != nullptr ? int(entry->textureId) : -1;
}

GRAPHICS_BUILTIN(texture_get_width)
{
    if (!Need(argc, 1))
        return;
    const int64_t handle = GetArgPtrOrNumber(args, 0);
    // The handle goes straight to `GR_Texture_GetUVWidth`, without `TextureIdOf`.
    if (!Failed())
        SetResultReal(result, double(GR_Texture_GetUVWidth(handle)));
}

GRAPHICS_BUILTIN(texture_get_height)
{
    if (!Need(argc, 1))
        return;
    const int64_t handle = GetArgPtrOrNumber(args, 0);
    if (!Failed())
        SetResultReal(result, double(GR_Texture_GetUVHeight(handle)));
}

GRAPHICS_BUILTIN(texture_get_uvs)
{
    if (!Need(argc, 1))
        return;
    const int64_t handle = GetArgPtrOrNumber(args, 0);
    // A handle that names no entry gives a null entry, and `GraphicsBuiltins_UVList` then returns
    // its default values.
    if (!Failed())
        GraphicsBuiltins_UVList(result, TPageEntry_FromValue(handle));
}

GRAPHICS_BUILTIN(texture_preload)
{
    if (!Need(argc, 1))
        return;
    const int id = TextureIdOf(GetArgPtrOrNumber(args, 0));
    // Handles that resolve to no texture are ignored without an error.
    if (Failed() || id < 0)
        return;
    // The texture is fetched only when `TextureLoadManager_EnsureTexture` reports success.
    if (TextureLoadManager_EnsureTexture(id, false, false, false, true))
        GR_Texture_Get(id, false, false, false, true);
}

GRAPHICS_BUILTIN(texture_set_priority)
{
    if (!Need(argc, 2))
        return;
    const int id = TextureIdOf(GetArgPtrOrNumber(args, 0));
    GetArgInt32(args, 1);  // read for its checks; the priority is not kept
    // The only effect is fetching the texture through `GR_Texture_Get`, the same call
    // `texture_preload` makes.
    if (!Failed() && id >= 0)
        GR_Texture_Get(id, false, false, false, true);
}

GRAPHICS_BUILTIN(texture_global_scale)
{
    if (!Need(argc, 1))
        return;
    const int32_t scale = GetArgInt32(args, 0);
    if (Failed())
        return;
    // A power of two has one bit set, so `scale & (scale - 1)` is zero: 8 & 7 = 0 passes, 6 & 5 =
    // 4 fails. Zero and negatives fail the first test. On error, the old scale stays.
    if (scale < 1 || (scale & (scale - 1)) != 0) {
        RaiseRuntimeErrorText("texture global scale needs to be a positive power of 2 integer (i.e. 1, 2, 4, 8....)");
        return;
    }
    g_TextureScale = scale;
}

// ---- what the members need of the layers below ----------------------------------

// The game world draws paths through these.
DrawVertex* PathLineStrip(int32_t count)
{
    static_assert(sizeof(DrawVertex) == 16, "the 16-byte position-colour layout");
    // Reserves `count` 16-byte position-colour vertices as one line strip on the white texture. It
    // returns the batch memory for the caller to fill, so the layout must match the assert above.
    return static_cast<DrawVertex*>(GR_Batch_Alloc(PT_LineStrip, GR_WhiteTexture, 16, count));
}

// Gives the world layer its drawing entry points; `RegisterGraphicsBuiltins` runs this before
// registering any name. The colour hook masks to 24 bits, like `draw_get_colour`.
void InstallLowerHooks()
{
    DrawHooks.lineStrip = PathLineStrip;
    DrawHooks.rectangleColour = GR_Draw_RectangleColour;
    DrawHooks.colour = [] { return GR_DrawColour & 0xFFFFFFu; };
    DrawHooks.alpha = [] { return GR_GetAlpha(); };
    DrawHooks.depth = [] { return GR_DrawDepth; };
}

// ---- the registration table ------------------------------------------------------

#define ROW(name, argc) {#name, F_##name, argc}
// Registers a second name for the same function: `draw_set_color` calls `F_draw_set_colour`.
#define ALIAS(name, function, argc) {#name, F_##function, argc}
// A member of a family that is not built yet: its place is kept, nothing is
// registered.
#define LATER(name, argc) {#name, nullptr, argc}
// A member registered by the text module (assets): its place is kept here.
#define TEXT(name, argc) {#name, nullptr, argc}
// A member the sprite module (assets) provides before the table is
// registered (GraphicsBuiltins_Provide); registered in its place.
#define SPRITE(name, argc) {#name, nullptr, argc}

// Rows in registration order. Rows with a null function are filled from `s_provided` by
// `GraphicsBuiltins_Provide`, or skipped. The section counts in the comments add up to the 259
// that the assert below checks.
const BuiltinEntry kTable[] = {
    // Display and window (58).
    ROW(display_get_width, 0), ROW(display_get_height, 0), ROW(display_get_frequency, 0),
    ROW(display_get_orientation, 0), ROW(display_reset, 1), ROW(display_mouse_get_x, 0),
    ROW(display_mouse_get_y, 0), ROW(display_mouse_set, 2), ROW(draw_enable_drawevent, 1),
    ROW(display_set_windows_alternate_sync, 1), ROW(display_set_ui_visibility, 1),
    ROW(display_set_timing_method, 1), ROW(display_get_timing_method, 0), ROW(display_set_sleep_margin, 1),
    ROW(display_get_sleep_margin, 0), ROW(window_set_visible, 1), ROW(window_get_visible, 0),
    ROW(window_set_fullscreen, 1), ROW(window_get_fullscreen, 0), ROW(window_set_showborder, 1),
    ROW(window_get_showborder, 0), ROW(window_set_showicons, 1), ROW(window_get_showicons, 0),
    ROW(window_set_stayontop, 1), ROW(window_get_stayontop, 0), ROW(window_set_sizeable, 1),
    ROW(window_get_sizeable, 0), ROW(window_set_caption, 1), ROW(window_get_caption, 0),
    ROW(window_set_cursor, 1), ROW(window_get_cursor, 0), ALIAS(window_set_color, window_set_colour, 1),
    ROW(window_set_colour, 1), ALIAS(window_get_color, window_get_colour, 0), ROW(window_get_colour, 0),
    ROW(window_set_min_width, 1), ROW(window_set_max_width, 1), ROW(window_set_min_height, 1),
    ROW(window_set_max_height, 1), ROW(window_set_position, 2), ROW(window_set_size, 2),
    ROW(window_set_rectangle, 4), ROW(window_center, 0), ROW(window_default, 0), ROW(window_get_x, 0),
    ROW(window_get_y, 0), ROW(window_get_width, 0), ROW(window_get_height, 0), ROW(window_get_visible_rects, 4),
    ROW(window_mouse_get_x, 0), ROW(window_mouse_get_y, 0), ROW(window_mouse_set, 2),
    ROW(window_view_mouse_get_x, 1), ROW(window_view_mouse_get_y, 1), ROW(window_view_mouse_set, 3),
    ROW(window_views_mouse_get_x, 0), ROW(window_views_mouse_get_y, 0), ROW(window_views_mouse_set, 2),
    // Screen capture and pixel reads (4).
    ROW(screen_save, 1), ROW(screen_save_part, 5), ROW(draw_getpixel, 2), ROW(draw_getpixel_ext, 2),
    // Colour state and colour arithmetic (24).
    ALIAS(draw_set_color, draw_set_colour, 1), ROW(draw_set_colour, 1), ROW(draw_set_alpha, 1),
    ALIAS(draw_get_color, draw_get_colour, 0), ROW(draw_get_colour, 0), ROW(draw_get_alpha, 0),
    ALIAS(make_color_rgb, make_colour_rgb, 3), ROW(make_colour_rgb, 3), ALIAS(make_color_hsv, make_colour_hsv, 3),
    ROW(make_colour_hsv, 3), ALIAS(color_get_red, colour_get_red, 1), ROW(colour_get_red, 1),
    ALIAS(color_get_green, colour_get_green, 1), ROW(colour_get_green, 1), ALIAS(color_get_blue, colour_get_blue, 1),
    ROW(colour_get_blue, 1), ALIAS(color_get_hue, colour_get_hue, 1), ROW(colour_get_hue, 1),
    ALIAS(color_get_saturation, colour_get_saturation, 1), ROW(colour_get_saturation, 1),
    ALIAS(color_get_value, colour_get_value, 1), ROW(colour_get_value, 1), ALIAS(merge_color, merge_colour, 3),
    ROW(merge_colour, 3),
    // Clearing, primitives, circle precision, primitive building (44).
    ROW(draw_clear, 1), ROW(draw_clear_alpha, 2), ROW(draw_point, 2), ROW(draw_line, 4), ROW(draw_line_width, 5),
    ROW(draw_rectangle, 5), ROW(draw_roundrect, 5), ROW(draw_roundrect_ext, 5), ROW(draw_triangle, 7),
    ROW(draw_circle, 4), ROW(draw_ellipse, 5), ROW(draw_arrow, 5), ROW(draw_button, 5), ROW(draw_healthbar, 11),
    ROW(draw_path, 4), ALIAS(draw_point_color, draw_point_colour, 3), ROW(draw_point_colour, 3),
    ALIAS(draw_line_color, draw_line_colour, 6), ROW(draw_line_colour, 6),
    ALIAS(draw_line_width_color, draw_line_width_colour, 7), ROW(draw_line_width_colour, 7),
    ALIAS(draw_rectangle_color, draw_rectangle_colour, 9), ROW(draw_rectangle_colour, 9),
    ALIAS(draw_roundrect_color, draw_roundrect_colour, 7), ROW(draw_roundrect_colour, 7),
    ALIAS(draw_roundrect_color_ext, draw_roundrect_colour_ext, 7), ROW(draw_roundrect_colour_ext, 7),
    ALIAS(draw_triangle_color, draw_triangle_colour, 10), ROW(draw_triangle_colour, 10),
    ALIAS(draw_circle_color, draw_circle_colour, 6), ROW(draw_circle_colour, 6),
    ALIAS(draw_ellipse_color, draw_ellipse_colour, 7), ROW(draw_ellipse_colour, 7),
    ROW(draw_get_circle_precision, 0), ROW(draw_set_circle_precision, 1), ROW(draw_primitive_begin, 1),
    ROW(draw_primitive_begin_texture, 2), ROW(draw_primitive_end, 0), ROW(draw_vertex, 2),
    ALIAS(draw_vertex_color, draw_vertex_colour, 4), ROW(draw_vertex_colour, 4), ROW(draw_vertex_texture, 4),
    ALIAS(draw_vertex_texture_color, draw_vertex_texture_colour, 6), ROW(draw_vertex_texture_colour, 6),
    // Texture, UV and asset information (13).
    // The sprite and font members come from the asset modules (provided).
    SPRITE(sprite_get_uvs, 2), SPRITE(font_get_uvs, 2), SPRITE(font_get_info, 1), SPRITE(font_cache_glyph, 2),
    SPRITE(sprite_get_texture, 2), SPRITE(sprite_get_info, 1), SPRITE(font_get_texture, 1),
    ROW(texture_get_width, 1), ROW(texture_get_height, 1), ROW(texture_preload, 1),
    ROW(texture_set_priority, 2), ROW(texture_global_scale, 1), ROW(texture_get_uvs, 1),
    // Text (22): registered right after this table, in this order, by the
    // text module, which lives beside the fonts it drives.
    TEXT(draw_get_font, 0), TEXT(draw_set_font, 1), TEXT(draw_get_halign, 0), TEXT(draw_set_halign, 1),
    TEXT(draw_get_valign, 0), TEXT(draw_set_valign, 1), TEXT(string_width, 1), TEXT(string_height, 1),
    TEXT(string_width_ext, 3), TEXT(string_height_ext, 3), TEXT(draw_text, 3), TEXT(draw_text_ext, 5),
    TEXT(draw_text_transformed, 6), TEXT(draw_text_ext_transformed, 8), TEXT(draw_text_color, 8),
    TEXT(draw_text_colour, 8), TEXT(draw_text_transformed_color, 11), TEXT(draw_text_transformed_colour, 11),
    TEXT(draw_text_ext_color, 10), TEXT(draw_text_ext_colour, 10), TEXT(draw_text_ext_transformed_color, 13),
    TEXT(draw_text_ext_transformed_colour, 13),
    // Sprites (11).
    SPRITE(draw_self, 0), SPRITE(draw_sprite, 4), SPRITE(draw_sprite_ext, 9), SPRITE(draw_sprite_pos, 11),
    SPRITE(draw_sprite_stretched, 6), SPRITE(draw_sprite_stretched_ext, 8), SPRITE(draw_sprite_part, 8),
    SPRITE(draw_sprite_part_ext, 12), SPRITE(draw_sprite_general, 16), SPRITE(draw_sprite_tiled, 4),
    SPRITE(draw_sprite_tiled_ext, 8),
    // Corner ids and surfaces (31).
    ROW(shader_enable_corner_id, 1), ROW(surface_create, 2), ROW(surface_create_ext, 3),
    ROW(surface_resize, 3), ROW(surface_free, 1), ROW(surface_exists, 1), ROW(surface_get_width, 1),
    ROW(surface_get_height, 1), ROW(surface_get_texture, 1), ROW(surface_get_target, 0),
    ROW(surface_set_target, 1), ROW(surface_get_target_ext, 1), ROW(surface_set_target_ext, 2),
    ROW(surface_reset_target, 0), ROW(surface_depth_disable, 1), ROW(surface_get_depth_disable, 0),
    ROW(draw_surface, 3), ROW(draw_surface_ext, 8), ROW(draw_surface_stretched, 5),
    ROW(draw_surface_stretched_ext, 7), ROW(draw_surface_part, 7), ROW(draw_surface_part_ext, 11),
    ROW(draw_surface_general, 15), ROW(draw_surface_tiled, 3), ROW(draw_surface_tiled_ext, 7),
    ROW(surface_save, 2), ROW(surface_save_part, 6), ROW(surface_getpixel, 3), ROW(surface_getpixel_ext, 3),
    ROW(surface_copy, 4), ROW(surface_copy_part, 8),
    // Skeletons (49).
    LATER(skeleton_animation_set, 1), LATER(skeleton_animation_get, 0), LATER(skeleton_animation_mix, 3),
    LATER(skeleton_animation_set_ext, 2), LATER(skeleton_animation_get_ext, 1),
    LATER(skeleton_animation_get_duration, 1), LATER(skeleton_animation_get_frames, 1),
    LATER(skeleton_animation_clear, 1), LATER(skeleton_skin_set, 2), LATER(skeleton_skin_get, 2),
    LATER(skeleton_skin_create, 2), LATER(skeleton_attachment_set, 2), LATER(skeleton_attachment_get, 2),
    LATER(skeleton_attachment_create, 8), LATER(skeleton_attachment_create_colour, 10),
    LATER(skeleton_attachment_create_color, 10), LATER(skeleton_collision_draw_set, 1),
    LATER(skeleton_bone_data_get, 2), LATER(skeleton_bone_data_set, 2), LATER(skeleton_bone_state_get, 2),
    LATER(skeleton_bone_state_set, 2), LATER(draw_skeleton, 11), LATER(draw_skeleton_time, 11),
    LATER(draw_skeleton_instance, 4), LATER(draw_skeleton_collision, 9), LATER(draw_enable_skeleton_blendmodes, 1),
    LATER(draw_get_enable_skeleton_blendmodes, 0), LATER(skeleton_animation_list, 2), LATER(skeleton_skin_list, 2),
    LATER(skeleton_bone_list, 2), LATER(skeleton_slot_list, 2), LATER(skeleton_slot_data, 2),
    LATER(skeleton_slot_data_instance, 1), LATER(skeleton_slot_colour_set, 3), LATER(skeleton_slot_color_set, 3),
    LATER(skeleton_slot_colour_get, 1), LATER(skeleton_slot_color_get, 1), LATER(skeleton_slot_alpha_get, 1),
    LATER(skeleton_animation_get_frame, 1), LATER(skeleton_animation_set_frame, 2),
    LATER(skeleton_animation_is_looping, 1), LATER(skeleton_animation_is_finished, 1),
    LATER(skeleton_animation_get_position, 1), LATER(skeleton_animation_set_position, 2),
    LATER(skeleton_animation_get_event_frames, 2), LATER(skeleton_get_minmax, 0), LATER(skeleton_get_num_bounds, 0),
    LATER(skeleton_get_bounds, 1), LATER(skeleton_find_slot, 3),
    // Vector sprite anti-aliasing (3).
    ROW(draw_enable_swf_aa, 1), ROW(draw_set_swf_aa_level, 1), ROW(draw_get_swf_aa_level, 0),
};
// Derived from the array, so adding or removing a row changes it, and the assert then fails until
// its number is updated.
constexpr int32_t kTableCount = int32_t(sizeof(kTable) / sizeof(kTable[0]));
static_assert(kTableCount == 259, "the drawing family has 259 rows");

#undef ROW
#undef ALIAS
#undef LATER
#undef TEXT
#undef SPRITE

// Functions provided for rows the table keeps empty, by row.
BuiltinFunction s_provided[kTableCount] = {};

} // namespace

// Null until someone installs a handler; until then, `GraphicsBuiltins_ResourceMessage` formats
// and sends nothing.
void (*g_GraphicsResourceMessage)(const char* text) = nullptr;

// `SetResultReal` is called first to give the value a base state; the pointer, flags and kind are
// then overwritten so the result is a pointer value carrying the handle bits.
void GraphicsBuiltins_TextureResult(RValue& result, int64_t handle)
{
    SetResultReal(result, 0);
    result.ptr = reinterpret_cast<void*>(intptr_t(handle));
    result.flags = 0;
    result.kind = VALUE_PTR;
}

// Defaults {0,0,1,1,0,0,1,1} stand when the entry is null, its texture is missing, or it has zero
// size. With a 1024x512 texture, x=256, y=128 and a 64x32 crop, the first four are 0.25, 0.25,
// 0.3125, 0.3125. Then come the pixel offsets, then the w/frameWidth and h/frameHeight ratios; 64
// over 128 gives 0.5.
void GraphicsBuiltins_UVList(RValue& result, const TPageEntry* entry, int32_t count)
{
    double uv[8] = {0, 0, 1, 1, 0, 0, 1, 1};
    const CTexture* texture =
        entry != nullptr ? GR_Texture_Get(entry->textureId, true, false, false, true) : nullptr;
    if (texture != nullptr && texture->textureWidth > 0 && texture->textureHeight > 0) {
        const double w = texture->textureWidth, h = texture->textureHeight;
        uv[0] = entry->x / w;
        uv[1] = entry->y / h;
        uv[2] = (entry->x + entry->cropWidth) / w;
        uv[3] = (entry->y + entry->cropHeight) / h;
        uv[4] = entry->xOffset;
        uv[5] = entry->yOffset;
        // A zero frame size gives a ratio of 1 instead of a division by zero.
        uv[6] = entry->frameWidth > 0 ? double(entry->w) / entry->frameWidth : 1.0;
        uv[7] = entry->frameHeight > 0 ? double(entry->h) / entry->frameHeight : 1.0;
    }
    // A count of 4 returns only the normalized rectangle; any other count returns all eight
    // values.
    if (count == 4)
        CreateArrayFromReals(&result, 4, uv[0], uv[1], uv[2], uv[3]);
    else
        CreateArrayFromReals(&result, 8, uv[0], uv[1], uv[2], uv[3], uv[4], uv[5], uv[6], uv[7]);
}

// Formats into a 256-byte buffer; `vsnprintf` cuts longer messages to 255 characters. A formatting
// failure sends an empty string instead.
void GraphicsBuiltins_ResourceMessage(const char* format, ...)
{
    if (g_GraphicsResourceMessage == nullptr)
        return;
    char text[256];
    va_list list;
    va_start(list, format);
    const int written = std::vsnprintf(text, sizeof text, format, list);
    va_end(list);
    g_GraphicsResourceMessage(written < 0 ? "" : text);
}

// Stores `function` against the first row whose function is null and whose name matches, whether
// the row is marked `SPRITE`, `TEXT` or `LATER`. It returns false for unknown names and for rows
// with their own function. Providing the same name again overwrites the earlier function. Only
// calls made before `RegisterGraphicsBuiltins` take effect.
bool GraphicsBuiltins_Provide(const char* name, BuiltinFunction function)
{
    for (int32_t i = 0; i < kTableCount; i++)
        if (kTable[i].function == nullptr && std::strcmp(kTable[i].name, name) == 0) {
            s_provided[i] = function;
            return true;
        }
    return false;
}

// Hooks go in before any name is registered. A row's own function wins over a provided one, and
// rows with neither are skipped, so the table order decides registration order.
void RegisterGraphicsBuiltins()
{
    InstallLowerHooks();
    for (int32_t i = 0; i < kTableCount; i++) {
        const BuiltinEntry& row = kTable[i];
        const BuiltinFunction function = row.function != nullptr ? row.function : s_provided[i];
        if (function != nullptr)
            RegisterBuiltin(row.name, function, row.argc);
    }
}

// The count includes the rows that register nothing; the returned table is static and lives for
// the whole run.
const BuiltinEntry* GraphicsBuiltins_Table(int32_t* count)
{
    *count = kTableCount;
    return kTable;
}

// Counts the rows `RegisterGraphicsBuiltins` would register now, under the same test it uses, so
// calls to `GraphicsBuiltins_Provide` made later change the result.
int32_t GraphicsBuiltins_RegisteredCount()
{
    int32_t n = 0;
    for (int32_t i = 0; i < kTableCount; i++)
        n += kTable[i].function != nullptr || s_provided[i] != nullptr ? 1 : 0;
    return n;
}
