// The surface members of the drawing family and the corner-id switch:
// creating, sizing and freeing surfaces, render targets, drawing surfaces,
// reading back, saving and copying. Sizes and ids are checked here; the
// surface table, the application surface and the target stack are the
// graphics core's (Graphics_Surface.h).
#include <algorithm>

#include "foundation/MemoryManager.h"
#include "graphics/Function_Graphics.h"
#include "graphics/Function_Graphics_Members.h"
#include "graphics/Graphics_Core.h"
#include "graphics/Graphics_DeviceM.h"
#include "graphics/Graphics_RenderState.h"
#include "graphics/Graphics_RoomSeam.h"
#include "graphics/Graphics_Surface.h"
#include "graphics/Graphics_TextureTable.h"
#include "graphics/Graphics_Window.h"
#include "graphics/Image_Writers.h"
#include "graphics/TexturesM.h"
#include "script/Code_BuiltinResult.h"
#include "script/Code_Error.h"
#include "script/Code_Main.h"

using namespace graphics_builtins;

namespace {

// The one missing-surface message, raised both by SurfaceArg and by the part members when the
// core's draw fails on an id that does not exist.
const char* const kNoSurface = "Trying to use non-existing surface.";

// The surface id at index exists; raises the missing-surface error when not.
bool SurfaceArg(RValue* args, int index, int32_t* id)
{
    *id = GetArgInt32(args, index);
    // A failed read of the id stops here without a second error, and the caller then returns
    // before it reads any further argument.
    if (Failed())
        return false;
    if (GR_Surface_Exists(*id))
        return true;
    RaiseRuntimeErrorText(kNoSurface);
    return false;
}

// Shorthand for GetArgFloat, so the long argument lists of the drawing members stay readable; a
// failed read shows up in Failed() afterwards.
float Float(RValue* args, int index)
{
    return GetArgFloat(args, index);
}

// w x h pixels of the surface at (x, y), clipped to it; null when nothing
// of it is inside or the read fails. The caller frees the block.
uint8_t* ReadSurface(int32_t id, int* x, int* y, int* w, int* h)
{
    const CSurface* s = GR_Surface_Get(id);
    // With no ready device or no live surface there is nothing to read, and the caller gets null.
    // SavePart treats that as nothing written and PixelOf as colour 0.
    if (s == nullptr || !GR_Device_IsReady())
        return nullptr;
    PlatformTexture* p = GR_Texture_GetPlatformTexture(s->textureId);
    if (p == nullptr)
        return nullptr;
    // The rectangle is clipped to the texture in 64-bit arithmetic so x + w cannot overflow. For x
    // = -5 and w = 20 on a 100-wide texture, x0 = 0 and x1 = 15, so the read starts at 0 and is 15
    // wide.
    const int64_t x0 = std::max<int64_t>(*x, 0), y0 = std::max<int64_t>(*y, 0);
    const int64_t x1 = std::min<int64_t>(int64_t(*x) + *w, p->width), y1 = std::min<int64_t>(int64_t(*y) + *h, p->height);
    // Checking w and h here also rejects a negative size whose sum would still land inside the
    // texture.
    if (*w < 1 || *h < 1 || x1 <= x0 || y1 <= y0)
        return nullptr;
    *x = int(x0);
    *y = int(y0);
    *w = int(x1 - x0);
    *h = int(y1 - y0);
    // The batch is flushed before the pixels are read from the target, so the read follows any
    // drawing still queued in it.
    GR_Batch_Flush();
    return PlatformTexture_ReadPixelsFromTarget(p, *x, *y, *w, *h);
}

void SavePart(int32_t id, const char* name, int x, int y, int w, int h)
{
    // x, y, w and h come back clipped, so the PNG has the size of the part that lies on the
    // surface, not the size asked for.
    uint8_t* pixels = ReadSurface(id, &x, &y, &w, &h);
    if (pixels == nullptr)
        return;
    // The name goes through the save area's confinement like every PNG the
    // game writes.
    write_png_file(name, pixels, w, h);
    // The block from ReadSurface is freed here on every path that got one.
    KILN_FREE(pixels);
}

uint32_t PixelOf(int32_t id, int x, int y)
{
    // A one-pixel read: ReadSurface returns null when (x, y) is off the surface, so coordinates
    // outside it give 0.
    int w = 1, h = 1;
    uint8_t* p = ReadSurface(id, &x, &y, &w, &h);
    if (p == nullptr)
        return 0;
    // The four bytes are packed lowest first. For example, bytes 10, 20, 30, 255 give 0xFF1E140A,
    // with the fourth byte in the top eight bits.
    const uint32_t word = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    KILN_FREE(p);
    return word;
}

// Copies the region of src into dest at (x, y) with dest as the target,
// leaving the render states and the target stack as they were.
void CopySurface(int32_t dest, int x, int y, int32_t src, int sx, int sy, int sw, int sh)
{
    const CSurface* d = GR_Surface_Get(dest);
    const CSurface* s = GR_Surface_Get(src);
    // dest becomes target slot 0 before anything is changed. When that fails, nothing has been
    // pushed and the function returns with the stack untouched.
    if (d == nullptr || s == nullptr || !GR_Surface_SetTarget(0, dest))
        return;
    // States are pushed so that turning off the depth test for the copy does not leak into later
    // drawing. PopStates comes before ResetTarget, which undoes the setup in reverse order.
    g_RenderStateManager.PushStates();
    g_RenderStateManager.SetRenderState(RS_ZEnable, 0);
    PlatformTexture_CopyRegion(GR_Texture_GetPlatformTexture(d->textureId), x, y,
                               GR_Texture_GetPlatformTexture(s->textureId), sx, sy, sw, sh);
    g_RenderStateManager.PopStates(true);
    GR_Surface_ResetTarget();
}

} // namespace

GRAPHICS_BUILTIN(shader_enable_corner_id)
{
    if (!Need(argc, 1))
        return;
    const bool on = GetArgBool(args, 0);
    // The switch is set only when the argument was read cleanly.
    if (!Failed())
        GR_SetCornerId(on);
}

GRAPHICS_BUILTIN(surface_create)
{
    if (!Need(argc, 2))
        return;
    const int32_t w = GetArgInt32(args, 0), h = GetArgInt32(args, 1);
    if (Failed())
        return;
    // Zero and negative sizes are refused before the core is asked; a size of 1 x 1 passes.
    if (w < 1 || h < 1) {
        RaiseRuntimeErrorText(
            "Can't create a surface with either a width or height with a value less than or equal to zero");
        return;
    }
    // The result is the core's id as given, and the debugger message is sent only for an id of 0
    // or more.
    const int id = GR_Surface_Create(w, h, -1);
    if (id >= 0)
        GraphicsBuiltins_ResourceMessage("Create %ix%i surface (id %i)", w, h, id);
    SetResultReal(result, id);
}

GRAPHICS_BUILTIN(surface_create_ext)
{
    // Always raises; nothing is created and the result is left as it came.
    RaiseRuntimeErrorText("surface_create_ext() not supported");
}

GRAPHICS_BUILTIN(surface_resize)
{
    if (!Need(argc, 3))
        return;
    const int32_t id = GetArgInt32(args, 0), w = GetArgInt32(args, 1), h = GetArgInt32(args, 2);
    if (Failed())
        return;
    // Subtracting 1 in unsigned arithmetic holds both sizes to 1..8192 in one compare. A size of 0
    // becomes 4294967295 and 8193 becomes 8192, so both are refused, while 8192 becomes 8191 and
    // passes.
    if (uint32_t(w) - 1u >= 8192u || uint32_t(h) - 1u >= 8192u) {
        RaiseRuntimeErrorText("Invalid surface dimensions");
        return;
    }
    // The application surface is not resized here: the request goes to the core and the call
    // answers 1 at once. The second test keeps the no-app-surface value from matching.
    if (id == AppSurfaceId && id != kNoAppSurface) {
        GR_AppSurface_RequestResize(w, h);
        SetResultReal(result, 1);
        return;
    }
    if (!GR_Surface_Exists(id)) {
        RaiseRuntimeErrorText("Surface does not exist");
        return;
    }
    // A failed resize leaves the result as it came and sends no message.
    if (GR_Surface_Resize(id, w, h)) {
        GraphicsBuiltins_ResourceMessage("Resize surface to %ix%i (id %i)", w, h, id);
        SetResultReal(result, 1);
    }
}

GRAPHICS_BUILTIN(surface_exists)
{
    if (!Need(argc, 1))
        return;
    const int32_t id = GetArgInt32(args, 0);
    if (!Failed())
        SetResultReal(result, GR_Surface_Exists(id) ? 1 : 0);
}

GRAPHICS_BUILTIN(surface_free)
{
    if (!Need(argc, 1))
        return;
    const int32_t id = GetArgInt32(args, 0);
    // Negative ids are ignored without an error.
    if (Failed() || id < 0)
        return;
    // A surface still on the target stack may not be freed. This check comes first, so nothing is
    // freed when it raises.
    if (GR_Surface_IsInUse(id)) {
        RaiseRuntimeErrorText("Surface in use via surface_set_target(). It can not be freed until it has been "
                              "removed from the surface stack.");
        return;
    }
    // Existence is taken before the free, since afterwards the id no longer exists and the message
    // would never be sent.
    const bool existed = GR_Surface_Exists(id);
    GR_Surface_Free(id, false);
    if (existed)
        GraphicsBuiltins_ResourceMessage("Free surface (id %i)", id);
}

GRAPHICS_BUILTIN(surface_get_width)
{
    if (!Need(argc, 1))
        return;
    const int32_t id = GetArgInt32(args, 0);
    // A missing surface answers -1 instead of raising.
    if (!Failed())
        SetResultReal(result, GR_Surface_Exists(id) ? GR_Surface_GetWidth(id) : -1);
}

GRAPHICS_BUILTIN(surface_get_height)
{
    if (!Need(argc, 1))
        return;
    const int32_t id = GetArgInt32(args, 0);
    if (!Failed())
        SetResultReal(result, GR_Surface_Exists(id) ? GR_Surface_GetHeight(id) : -1);
}

GRAPHICS_BUILTIN(surface_get_texture)
{
    if (!Need(argc, 1))
        return;
    const int32_t id = GetArgInt32(args, 0);
    if (Failed())
        return;
    // A missing surface answers the real -1, not a pointer-kind value.
    if (!GR_Surface_Exists(id)) {
        SetResultReal(result, -1);
        return;
    }
    // A pointer-kind value carrying the texture id (what the texture
    // members take).
    SetResultReal(result, 0);
    // The real is set first and then overwritten field by field. This turns the result into a
    // pointer-kind value whose pointer holds the texture id as an integer.
    result.ptr = reinterpret_cast<void*>(intptr_t(GR_Surface_GetTexture(id)));
    result.flags = 0;
    result.kind = VALUE_PTR;
}

GRAPHICS_BUILTIN(surface_depth_disable)
{
    if (!Need(argc, 1))
        return;
    const bool disable = GetArgBool(args, 0);
    // The core keeps whether new surfaces get depth, so the flag is stored inverted: disable =
    // true stores false.
    if (!Failed())
        GR_Surface_SetDepthForNew(!disable);
}

GRAPHICS_BUILTIN(surface_get_depth_disable)
{
    // Reads the same stored setting, inverted back, so it answers 1 when depth is off.
    SetResultReal(result, GR_Surface_DepthForNew() ? 0 : 1);
}

GRAPHICS_BUILTIN(surface_set_target)
{
    if (!Need(argc, 1))
        return;
    const int32_t id = GetArgInt32(args, 0);
    // The plain form always targets slot 0; the answer is 1 when the core accepted the surface.
    if (!Failed())
        SetResultReal(result, GR_Surface_SetTarget(0, id) ? 1 : 0);
}

GRAPHICS_BUILTIN(surface_set_target_ext)
{
    if (!Need(argc, 2))
        return;
    const int32_t slot = GetArgInt32(args, 0), id = GetArgInt32(args, 1);
    if (!Failed())
        SetResultReal(result, GR_Surface_SetTarget(slot, id) ? 1 : 0);
}

GRAPHICS_BUILTIN(surface_get_target)
{
    SetResultReal(result, GR_Surface_GetTarget());
}

GRAPHICS_BUILTIN(surface_get_target_ext)
{
    if (!Need(argc, 1))
        return;
    const int32_t slot = GetArgInt32(args, 0);
    // The unsigned cast folds negative slots into the out-of-range case. Only slots 0..3 reach the
    // core, and any other slot answers -1.
    if (!Failed())
        SetResultReal(result, uint32_t(slot) < 4u ? GR_Surface_GetTargetExt(slot) : -1);
}

GRAPHICS_BUILTIN(surface_reset_target)
{
    // Answers 1 when the core reset the target, 0 otherwise.
    SetResultReal(result, GR_Surface_ResetTarget() ? 1 : 0);
}

// ---- drawing surfaces -------------------------------------------------------------

GRAPHICS_BUILTIN(draw_surface)
{
    int32_t id = -1;
    // Need is checked before SurfaceArg, so a short call raises the argument-count error and no
    // argument is read.
    if (!Need(argc, 3) || !SurfaceArg(args, 0, &id))
        return;
    const float x = Float(args, 1), y = Float(args, 2);
    if (!Failed())
        GR_Surface_Draw(id, x, y);
}

GRAPHICS_BUILTIN(draw_surface_ext)
{
    int32_t id = -1;
    if (!Need(argc, 8) || !SurfaceArg(args, 0, &id))
        return;
    const float x = Float(args, 1), y = Float(args, 2), xs = Float(args, 3), ys = Float(args, 4),
                angle = Float(args, 5);
    const uint32_t colour = ArgColour(args, 6);
    const float alpha = Float(args, 7);
    if (!Failed())
        GR_Surface_DrawExt(id, colour, x, y, xs, ys, angle, alpha);
}

GRAPHICS_BUILTIN(draw_surface_stretched)
{
    int32_t id = -1;
    if (!Need(argc, 5) || !SurfaceArg(args, 0, &id))
        return;
    const float x = Float(args, 1), y = Float(args, 2), w = Float(args, 3), h = Float(args, 4);
    // The plain stretched form draws untinted (white) at the current drawing alpha.
    if (!Failed())
        GR_Surface_DrawStretched(id, 0xFFFFFF, x, y, w, h, GR_GetAlpha());
}

GRAPHICS_BUILTIN(draw_surface_stretched_ext)
{
    int32_t id = -1;
    if (!Need(argc, 7) || !SurfaceArg(args, 0, &id))
        return;
    const float x = Float(args, 1), y = Float(args, 2), w = Float(args, 3), h = Float(args, 4);
    const uint32_t colour = ArgColour(args, 5);
    const float alpha = Float(args, 6);
    if (!Failed())
        GR_Surface_DrawStretched(id, colour, x, y, w, h, alpha);
}

// The part members pass the id on; the core reports a missing surface.
GRAPHICS_BUILTIN(draw_surface_part)
{
    if (!Need(argc, 7))
        return;
    const int32_t id = GetArgInt32(args, 0);
    const float left = Float(args, 1), top = Float(args, 2), w = Float(args, 3), h = Float(args, 4),
                x = Float(args, 5), y = Float(args, 6);
    // The id is not checked first. The error is raised only when the draw fails, the surface
    // really is missing and no error was already raised during the call, so a failed draw on a
    // live surface stays silent.
    if (!Failed() && !GR_Surface_DrawPart(id, 0xFFFFFF, left, top, w, h, x, y, 1, 1, GR_GetAlpha()) &&
        !GR_Surface_Exists(id) && !g_ErrorFlag)
        RaiseRuntimeErrorText(kNoSurface);
}

GRAPHICS_BUILTIN(draw_surface_part_ext)
{
    if (!Need(argc, 11))
        return;
    const int32_t id = GetArgInt32(args, 0);
    const float left = Float(args, 1), top = Float(args, 2), w = Float(args, 3), h = Float(args, 4),
                x = Float(args, 5), y = Float(args, 6), xs = Float(args, 7), ys = Float(args, 8);
    const uint32_t colour = ArgColour(args, 9);
    const float alpha = Float(args, 10);
    if (!Failed() && !GR_Surface_DrawPart(id, colour, left, top, w, h, x, y, xs, ys, alpha) &&
        !GR_Surface_Exists(id) && !g_ErrorFlag)
        RaiseRuntimeErrorText(kNoSurface);
}

GRAPHICS_BUILTIN(draw_surface_general)
{
    int32_t id = -1;
    if (!Need(argc, 15) || !SurfaceArg(args, 0, &id))
        return;
    const float left = Float(args, 1), top = Float(args, 2), w = Float(args, 3), h = Float(args, 4),
                x = Float(args, 5), y = Float(args, 6), xs = Float(args, 7), ys = Float(args, 8),
                angle = Float(args, 9);
    const uint32_t c1 = ArgColour(args, 10), c2 = ArgColour(args, 11), c3 = ArgColour(args, 12),
                   c4 = ArgColour(args, 13);
    const float alpha = Float(args, 14);
    if (!Failed())
        GR_Surface_DrawGeneral(id, c1, c2, c3, c4, left, top, w, h, x, y, xs, ys, angle, alpha);
}

namespace {

void DrawTiled(RValue* args, bool ext)
{
    int rw = 0, rh = 0;
    // Tiling needs the room's size, since the tiles fill the area from (0, 0) to the room's width
    // and height; without it nothing is drawn.
    if (!GR_RoomSeam_CurrentSize(&rw, &rh))
        return;
    int32_t id = -1;
    if (!SurfaceArg(args, 0, &id))
        return;
    const float x = Float(args, 1), y = Float(args, 2);
    float xs = 1, ys = 1, alpha = GR_GetAlpha();
    uint32_t colour = 0xFFFFFF;
    // Only the ext form reads scale, colour and alpha; the plain form keeps scale 1, white and the
    // current alpha.
    if (ext) {
        xs = Float(args, 3);
        ys = Float(args, 4);
        colour = ArgColour(args, 5);
        alpha = Float(args, 6);
    }
    if (!Failed())
        GR_Surface_DrawTiled(id, true, true, colour, x, y, xs, ys, 0, 0, float(rw), float(rh), alpha);
}

} // namespace

GRAPHICS_BUILTIN(draw_surface_tiled)
{
    // Nothing is drawn outside a room, and the argument count is checked only when there is one.
    if (GR_RoomSeam_Current() != nullptr && Need(argc, 3))
        DrawTiled(args, false);
}

GRAPHICS_BUILTIN(draw_surface_tiled_ext)
{
    if (GR_RoomSeam_Current() != nullptr && Need(argc, 7))
        DrawTiled(args, true);
}

// ---- reading, saving and copying --------------------------------------------------

GRAPHICS_BUILTIN(surface_save)
{
    int32_t id = -1;
    if (!Need(argc, 2) || !SurfaceArg(args, 0, &id))
        return;
    const char* name = GetArgString(args, 1);
    // Saves the whole surface, from (0, 0) at its own width and height.
    if (!Failed())
        SavePart(id, name, 0, 0, GR_Surface_GetWidth(id), GR_Surface_GetHeight(id));
}

GRAPHICS_BUILTIN(surface_save_part)
{
    int32_t id = -1;
    if (!Need(argc, 6) || !SurfaceArg(args, 0, &id))
        return;
    const char* name = GetArgString(args, 1);
    const int32_t x = GetArgInt32(args, 2), y = GetArgInt32(args, 3), w = GetArgInt32(args, 4),
                  h = GetArgInt32(args, 5);
    // ReadSurface clips the rectangle to the surface, and a part lying wholly outside writes no
    // file.
    if (!Failed())
        SavePart(id, name, x, y, w, h);
}

GRAPHICS_BUILTIN(surface_getpixel_ext)
{
    int32_t id = -1;
    if (!Need(argc, 3) || !SurfaceArg(args, 0, &id))
        return;
    const int32_t x = GetArgInt32(args, 1), y = GetArgInt32(args, 2);
    // The answer is the full 32-bit word, fourth byte included.
    if (!Failed())
        SetResultReal(result, double(PixelOf(id, x, y)));
}

GRAPHICS_BUILTIN(surface_getpixel)
{
    int32_t id = -1;
    if (!Need(argc, 3) || !SurfaceArg(args, 0, &id))
        return;
    const int32_t x = GetArgInt32(args, 1), y = GetArgInt32(args, 2);
    // Masking keeps only the low 24 bits, so 0xFF1E140A gives 0x1E140A.
    if (!Failed())
        SetResultReal(result, double(PixelOf(id, x, y) & 0xFFFFFFu));
}

GRAPHICS_BUILTIN(surface_copy)
{
    int32_t dest = -1, src = -1;
    if (!Need(argc, 4) || !SurfaceArg(args, 0, &dest))
        return;
    const int32_t x = GetArgInt32(args, 1), y = GetArgInt32(args, 2);
    // The source is checked only after the destination and the coordinates were read cleanly, so
    // the first bad argument is the one reported.
    if (Failed() || !SurfaceArg(args, 3, &src))
        return;
    // The whole source is copied, with its top-left corner placed at (x, y) on dest.
    CopySurface(dest, x, y, src, 0, 0, GR_Surface_GetWidth(src), GR_Surface_GetHeight(src));
}

GRAPHICS_BUILTIN(surface_copy_part)
{
    int32_t dest = -1, src = -1;
    if (!Need(argc, 8) || !SurfaceArg(args, 0, &dest))
        return;
    const int32_t x = GetArgInt32(args, 1), y = GetArgInt32(args, 2);
    if (Failed() || !SurfaceArg(args, 3, &src))
        return;
    const int32_t sx = GetArgInt32(args, 4), sy = GetArgInt32(args, 5), sw = GetArgInt32(args, 6),
                  sh = GetArgInt32(args, 7);
    // The source rectangle goes to the copy as read, and the region copy itself is done by the
    // platform texture.
    if (!Failed())
        CopySurface(dest, x, y, src, sx, sy, sw, sh);
}
