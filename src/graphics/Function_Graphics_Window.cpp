// The window and display members of the drawing family (see
// Function_Graphics.h): thin adapters over the shell's window through
// GraphicsShellHooks and over the graphics core's window state. Members that
// only make sense on other platforms are no-ops with fixed answers.
#include <algorithm>

#include "graphics/Function_Graphics.h"
#include "graphics/Function_Graphics_Members.h"
#include "graphics/Graphics_Window.h"
#include "graphics/TexturesM.h"
#include "script/Code_Array.h"
#include "script/Code_BuiltinResult.h"
#include "script/Code_Error.h"
#include "script/Code_Main.h"

// Table of optional shell callbacks, read through Shell(); every hook used in this file is
// null-checked first, so with no shell attached the setters do nothing and the getters report 0 or
// false.
GraphicsShellHooks g_GraphicsShellHooks;

using namespace graphics_builtins;

namespace {

// Reported unchanged by display_get_frequency; no display is queried.
constexpr int kDisplayFrequency = 60;

// Settings that scripts set and read back, held in this file rather than in the shell or graphics
// core; GraphicsBuiltins_ResetState restores these defaults, and the two anti-aliasing fields are
// exposed through GraphicsBuiltins_VectorAntialias and GraphicsBuiltins_VectorAntialiasLevel.
struct FamilyState {
    // Only 0 or 1 is ever stored; display_set_timing_method ignores any other value.
    int timingMethod = 1;
    int sleepMargin = 10;  // kept here only while no shell keeps it
    bool swfAntialias = false;
    // Kept within 0..1 by draw_set_swf_aa_level.
    float swfAntialiasLevel = 1.0f;
};
FamilyState s_state;

const GraphicsShellHooks& Shell()
{
    return g_GraphicsShellHooks;
}

// Getter adapter: an absent hook reads as 0, so display_get_width with no shell returns 0 instead
// of calling through null.
int Call(int (*hook)())
{
    return hook != nullptr ? hook() : 0;
}

// Frees whatever the result held before storing the new string; a null text becomes an empty
// string rather than a null.
void SetString(RValue& result, const char* text)
{
    ReleaseValue(&result);
    MakeStringValue(&result, text != nullptr ? text : "");
}

// The window mouse position mapped through a view into room coordinates (the
// window position itself when the view maps nothing).
void ViewMouse(int view, int* rx, int* ry)
{
    // The outputs are seeded with the window position before the mapping call, and the fallback
    // described above depends on that order.
    const int mx = GR_Window_MouseX(), my = GR_Window_MouseY();
    *rx = mx;
    *ry = my;
    GR_View_WindowToRoom(view, mx, my, rx, ry);
}

} // namespace

void GraphicsBuiltins_ResetState()
{
    // Value-initialising a fresh FamilyState puts back the member defaults: timing method 1, sleep
    // margin 10, vector anti-aliasing off at level 1.
    s_state = FamilyState{};
}

// ---- display --------------------------------------------------------------------

GRAPHICS_BUILTIN(display_get_width)
{
    SetResultReal(result, Call(Shell().displayWidth));
}

GRAPHICS_BUILTIN(display_get_height)
{
    SetResultReal(result, Call(Shell().displayHeight));
}

GRAPHICS_BUILTIN(display_get_frequency)
{
    SetResultReal(result, kDisplayFrequency);
}

GRAPHICS_BUILTIN(display_get_orientation)
{
    SetResultReal(result, 0);
}

// The anti-aliasing level does nothing here; vertical sync is applied now
// and the graphics reset runs at the next frame. The member is registered
// with one argument: the vertical-sync flag is read only when a second one
// is given, and left as it is otherwise.
GRAPHICS_BUILTIN(display_reset)
{
    // Need rejects a short argument list; each argument getter may record an error that Failed
    // then reports, and every effect below waits for that check, so a bad argument changes
    // nothing. The first argument is read only to validate it.
    if (!Need(argc, 1))
        return;
    (void)GetArgInt32(args, 0);
    // display_reset(4) leaves vertical sync alone and only requests the reset; display_reset(4,
    // true) also calls setVSync(true) before the reset request.
    const bool hasVSync = argc >= 2;
    const bool vsync = hasVSync && GetArgBool(args, 1);
    if (Failed())
        return;
    if (hasVSync && Shell().setVSync != nullptr)
        Shell().setVSync(vsync);
    if (Shell().requestGraphicsReset != nullptr)
        Shell().requestGraphicsReset();
}

GRAPHICS_BUILTIN(display_mouse_get_x)
{
    SetResultReal(result, Call(Shell().displayMouseX));
}

GRAPHICS_BUILTIN(display_mouse_get_y)
{
    SetResultReal(result, Call(Shell().displayMouseY));
}

GRAPHICS_BUILTIN(display_mouse_set)
{
    if (!Need(argc, 2))
        return;
    const int x = GetArgInt32(args, 0), y = GetArgInt32(args, 1);
    if (!Failed() && Shell().displaySetMouse != nullptr)
        Shell().displaySetMouse(x, y);
}

GRAPHICS_BUILTIN(draw_enable_drawevent)
{
    if (!Need(argc, 1))
        return;
    const bool on = GetArgBool(args, 0);
    if (!Failed() && Shell().setDrawEnabled != nullptr)
        Shell().setDrawEnabled(on);
}

GRAPHICS_BUILTIN(display_set_windows_alternate_sync)
{
    SetResultReal(result, 0);
}

GRAPHICS_BUILTIN(display_set_ui_visibility)
{
    SetResultReal(result, 0);
}

GRAPHICS_BUILTIN(display_set_timing_method)
{
    if (!Need(argc, 1))
        return;
    const int method = GetArgInt32(args, 0);
    // Out-of-range methods, such as 2, are dropped without error and the previous method stays.
    if (!Failed() && (method == 0 || method == 1))
        s_state.timingMethod = method;
}

GRAPHICS_BUILTIN(display_get_timing_method)
{
    SetResultReal(result, s_state.timingMethod);
}

GRAPHICS_BUILTIN(display_set_sleep_margin)
{
    if (!Need(argc, 1))
        return;
    const int ms = GetArgInt32(args, 0);
    if (Failed())
        return;
    // With a shell hook the margin lives in the shell and the local field is left untouched;
    // display_get_sleep_margin makes the same choice through its getter hook.
    if (Shell().setSleepMargin != nullptr)
        Shell().setSleepMargin(ms);
    else
        s_state.sleepMargin = ms;
}

GRAPHICS_BUILTIN(display_get_sleep_margin)
{
    SetResultReal(result, Shell().sleepMargin != nullptr ? Shell().sleepMargin() : s_state.sleepMargin);
}

// ---- window flags ---------------------------------------------------------------

GRAPHICS_BUILTIN(window_set_visible) {}

GRAPHICS_BUILTIN(window_get_visible)
{
    SetResultReal(result, 1);
}

GRAPHICS_BUILTIN(window_set_fullscreen)
{
    if (!Need(argc, 1))
        return;
    const bool on = GetArgBool(args, 0);
    if (!Failed() && Shell().setFullscreen != nullptr)
        Shell().setFullscreen(on);
}

GRAPHICS_BUILTIN(window_get_fullscreen)
{
    // Without the hook the window counts as windowed, reporting 0.
    SetResultReal(result, Shell().fullscreen != nullptr && Shell().fullscreen() ? 1 : 0);
}

GRAPHICS_BUILTIN(window_set_showborder) {}
GRAPHICS_BUILTIN(window_set_showicons) {}
GRAPHICS_BUILTIN(window_set_stayontop) {}
GRAPHICS_BUILTIN(window_set_sizeable) {}

GRAPHICS_BUILTIN(window_get_showborder)
{
    SetResultReal(result, 0);
}

GRAPHICS_BUILTIN(window_get_showicons)
{
    SetResultReal(result, 0);
}

GRAPHICS_BUILTIN(window_get_stayontop)
{
    SetResultReal(result, 0);
}

GRAPHICS_BUILTIN(window_get_sizeable)
{
    SetResultReal(result, 0);
}

// ---- caption, cursor, colour, size limits ---------------------------------------

GRAPHICS_BUILTIN(window_set_caption)
{
    if (!Need(argc, 1))
        return;
    const char* text = GetArgString(args, 0);
    if (!Failed())
        GR_Window_SetCaption(text);
}

GRAPHICS_BUILTIN(window_get_caption)
{
    SetString(result, GR_Window_GetCaption());
}

GRAPHICS_BUILTIN(window_set_cursor)
{
    if (!Need(argc, 1))
        return;
    const int cursor = GetArgInt32(args, 0);
    if (!Failed() && Shell().setCursor != nullptr)
        Shell().setCursor(cursor);
}

GRAPHICS_BUILTIN(window_get_cursor)
{
    SetResultReal(result, Call(Shell().cursor));
}

GRAPHICS_BUILTIN(window_set_colour)
{
    if (Need(argc, 1))
        GR_Window_SetColour(ArgColour(args, 0));
}

GRAPHICS_BUILTIN(window_get_colour)
{
    SetResultReal(result, GR_Window_GetColour());
}

GRAPHICS_BUILTIN(window_set_min_width)
{
    if (Need(argc, 1))
        GR_Window_SetMinWidth(GetArgInt32(args, 0));
}

GRAPHICS_BUILTIN(window_set_max_width)
{
    if (Need(argc, 1))
        GR_Window_SetMaxWidth(GetArgInt32(args, 0));
}

GRAPHICS_BUILTIN(window_set_min_height)
{
    if (Need(argc, 1))
        GR_Window_SetMinHeight(GetArgInt32(args, 0));
}

GRAPHICS_BUILTIN(window_set_max_height)
{
    if (Need(argc, 1))
        GR_Window_SetMaxHeight(GetArgInt32(args, 0));
}

// ---- position and size ----------------------------------------------------------

GRAPHICS_BUILTIN(window_set_position)
{
    if (!Need(argc, 2))
        return;
    const int x = GetArgInt32(args, 0), y = GetArgInt32(args, 1);
    if (!Failed() && Shell().setPosition != nullptr)
        Shell().setPosition(x, y);
}

GRAPHICS_BUILTIN(window_set_size)
{
    if (!Need(argc, 2))
        return;
    const int w = GetArgInt32(args, 0), h = GetArgInt32(args, 1);
    if (!Failed() && Shell().setSize != nullptr)
        Shell().setSize(w, h);
}

// Moves and sizes the window in one call.
GRAPHICS_BUILTIN(window_set_rectangle)
{
    if (!Need(argc, 4))
        return;
    const int x = GetArgInt32(args, 0), y = GetArgInt32(args, 1);
    const int w = GetArgInt32(args, 2), h = GetArgInt32(args, 3);
    // All four arguments are checked before either hook runs, so a bad height cannot leave the
    // window moved but not resized; position is applied before size.
    if (Failed())
        return;
    if (Shell().setPosition != nullptr)
        Shell().setPosition(x, y);
    if (Shell().setSize != nullptr)
        Shell().setSize(w, h);
}

GRAPHICS_BUILTIN(window_center)
{
    if (Shell().centre != nullptr)
        Shell().centre();
}

GRAPHICS_BUILTIN(window_default) {}

GRAPHICS_BUILTIN(window_get_x)
{
    SetResultReal(result, Call(Shell().x));
}

GRAPHICS_BUILTIN(window_get_y)
{
    SetResultReal(result, Call(Shell().y));
}

GRAPHICS_BUILTIN(window_get_width)
{
    // Width and height come from the graphics core's window state, unlike x and y, which come from
    // shell hooks.
    SetResultReal(result, Window_GetWidth());
}

GRAPHICS_BUILTIN(window_get_height)
{
    SetResultReal(result, Window_GetHeight());
}

// No monitor reports visible parts on this platform: always an empty array.
GRAPHICS_BUILTIN(window_get_visible_rects)
{
    if (!Need(argc, 4))
        return;
    // The four arguments are read only so that wrong types are reported; none affects the result.
    for (int i = 0; i < 4; ++i)
        (void)GetArgReal(args, i);
    if (Failed())
        return;
    // The old result value is released before it is replaced by a zero-length array.
    ReleaseValue(&result);
    CreateArrayFromReals(&result, 0);
}

// ---- the mouse ------------------------------------------------------------------

GRAPHICS_BUILTIN(window_mouse_get_x)
{
    SetResultReal(result, GR_Window_MouseX());
}

GRAPHICS_BUILTIN(window_mouse_get_y)
{
    SetResultReal(result, GR_Window_MouseY());
}

GRAPHICS_BUILTIN(window_mouse_set)
{
    if (!Need(argc, 2))
        return;
    const int x = GetArgInt32(args, 0), y = GetArgInt32(args, 1);
    if (!Failed() && Shell().setMousePosition != nullptr)
        Shell().setMousePosition(x, y);
}

GRAPHICS_BUILTIN(window_view_mouse_get_x)
{
    if (!Need(argc, 1))
        return;
    int x = 0, y = 0;
    // Argument 0 picks the view; only the room x of the mapped pair is returned.
    ViewMouse(GetArgInt32(args, 0), &x, &y);
    SetResultReal(result, x);
}

GRAPHICS_BUILTIN(window_view_mouse_get_y)
{
    if (!Need(argc, 1))
        return;
    int x = 0, y = 0;
    ViewMouse(GetArgInt32(args, 0), &x, &y);
    SetResultReal(result, y);
}

GRAPHICS_BUILTIN(window_view_mouse_set) {}
GRAPHICS_BUILTIN(window_views_mouse_set) {}

GRAPHICS_BUILTIN(window_views_mouse_get_x)
{
    SetResultReal(result, GR_Window_ViewsMouseX(0));
}

GRAPHICS_BUILTIN(window_views_mouse_get_y)
{
    SetResultReal(result, GR_Window_ViewsMouseY(0));
}

// ---- vector-sprite anti-aliasing ------------------------------------------------

GRAPHICS_BUILTIN(draw_enable_swf_aa)
{
    if (!Need(argc, 1))
        return;
    const bool on = GetArgBool(args, 0);
    if (!Failed())
        s_state.swfAntialias = on;
}

GRAPHICS_BUILTIN(draw_set_swf_aa_level)
{
    if (!Need(argc, 1))
        return;
    const float level = GetArgFloat(args, 0);
    // level != level holds only for NaN, which becomes 0; other values are clamped, so 1.5 stores
    // 1 and -0.2 stores 0.
    if (!Failed())
        s_state.swfAntialiasLevel = level != level ? 0.0f : std::clamp(level, 0.0f, 1.0f);
}

GRAPHICS_BUILTIN(draw_get_swf_aa_level)
{
    SetResultReal(result, s_state.swfAntialiasLevel);
}

// Read-only access, for code outside this file, to the script-set vector anti-aliasing flag and
// level.
bool GraphicsBuiltins_VectorAntialias()
{
    return s_state.swfAntialias;
}

float GraphicsBuiltins_VectorAntialiasLevel()
{
    return s_state.swfAntialiasLevel;
}
