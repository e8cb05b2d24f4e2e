// What the source files of the drawing family share: the member signature
// and the small argument helpers. Internal to Function_Graphics*.cpp.
#pragma once

#include <cstdint>

#include "script/Code_Value.h"

class CInstance;

#define GRAPHICS_BUILTIN(name) \
    void F_##name([[maybe_unused]] RValue& result, [[maybe_unused]] CInstance* self, \
                  [[maybe_unused]] CInstance* other, [[maybe_unused]] int argc, [[maybe_unused]] RValue* args)

namespace graphics_builtins {

// True when the call passed at least wanted arguments; otherwise raises
// "incorrect number of arguments to <name>" (a member never reads past the
// arguments it was given).
bool Need(int argc, int wanted);
// A reader raised its error in probe mode (the member stops before any work).
bool Failed();
// A window coordinate from a script real: truncated, NaN as 0, held to
// +-10^9 so the arithmetic after it cannot overflow.
int ToPixel(double v);
// A colour argument: GetArgInt32's value as the colour word.
uint32_t ArgColour(RValue* args, int index);
// A colour argument of a shape: the colour word with the drawing alpha in its
// top byte (a shape's colour arguments are drawn at the current alpha).
uint32_t ShapeColour(RValue* args, int index);
// A 4 x 4 matrix as a new script array of 16 reals.
void MatrixResult(RValue& result, const float* m);

} // namespace graphics_builtins

// The window and display members (Function_Graphics_Window.cpp).
#define GRAPHICS_WINDOW_MEMBERS(X)                                                                                  \
    X(display_get_width) X(display_get_height) X(display_get_frequency) X(display_get_orientation) X(display_reset) \
    X(display_mouse_get_x) X(display_mouse_get_y) X(display_mouse_set) X(draw_enable_drawevent)                    \
    X(display_set_windows_alternate_sync) X(display_set_ui_visibility) X(display_set_timing_method)                \
    X(display_get_timing_method) X(display_set_sleep_margin) X(display_get_sleep_margin) X(window_set_visible)     \
    X(window_get_visible) X(window_set_fullscreen) X(window_get_fullscreen) X(window_set_showborder)               \
    X(window_get_showborder) X(window_set_showicons) X(window_get_showicons) X(window_set_stayontop)               \
    X(window_get_stayontop) X(window_set_sizeable) X(window_get_sizeable) X(window_set_caption)                    \
    X(window_get_caption) X(window_set_cursor) X(window_get_cursor) X(window_set_colour) X(window_get_colour)      \
    X(window_set_min_width) X(window_set_max_width) X(window_set_min_height) X(window_set_max_height)              \
    X(window_set_position) X(window_set_size) X(window_set_rectangle) X(window_center) X(window_default)           \
    X(window_get_x) X(window_get_y) X(window_get_width) X(window_get_height) X(window_get_visible_rects)           \
    X(window_mouse_get_x) X(window_mouse_get_y) X(window_mouse_set) X(window_view_mouse_get_x)                     \
    X(window_view_mouse_get_y) X(window_view_mouse_set) X(window_views_mouse_get_x) X(window_views_mouse_get_y)    \
    X(window_views_mouse_set) X(draw_enable_swf_aa) X(draw_set_swf_aa_level) X(draw_get_swf_aa_level)

// The surface members and the corner-id switch (Function_Graphics_Surface.cpp).
#define GRAPHICS_SURFACE_MEMBERS(X)                                                                                 \
    X(shader_enable_corner_id) X(surface_create) X(surface_create_ext) X(surface_resize) X(surface_free)           \
    X(surface_exists) X(surface_get_width) X(surface_get_height) X(surface_get_texture) X(surface_get_target)      \
    X(surface_set_target) X(surface_get_target_ext) X(surface_set_target_ext) X(surface_reset_target)              \
    X(surface_depth_disable) X(surface_get_depth_disable) X(draw_surface) X(draw_surface_ext)                     \
    X(draw_surface_stretched) X(draw_surface_stretched_ext) X(draw_surface_part) X(draw_surface_part_ext)         \
    X(draw_surface_general) X(draw_surface_tiled) X(draw_surface_tiled_ext) X(surface_save) X(surface_save_part)  \
    X(surface_getpixel) X(surface_getpixel_ext) X(surface_copy) X(surface_copy_part)

#define GRAPHICS_DECLARE_MEMBER(name) GRAPHICS_BUILTIN(name);
GRAPHICS_WINDOW_MEMBERS(GRAPHICS_DECLARE_MEMBER)
GRAPHICS_SURFACE_MEMBERS(GRAPHICS_DECLARE_MEMBER)
#undef GRAPHICS_DECLARE_MEMBER

// Resets the family's own small state (timing method, vector-sprite
// anti-aliasing, the sleep margin kept without a shell) to its start values.
void GraphicsBuiltins_ResetState();
