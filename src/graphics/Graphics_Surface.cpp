/*
 * Keeps surface records in an id-ordered map, each owning one render-target texture from the
 * texture table, and a fixed-depth stack of saved drawing states. SetTarget on slot 0 saves the
 * viewport, view, matrices and slots, binds the surface and sets a view covering it; ResetTarget
 * pops that entry and rebinds and restores only when the slots changed, so every SetTarget needs
 * one matching ResetTarget. Releasing, freeing or resizing a bound surface resets the target
 * first. The drawing functions hand the surface's texture to the textured quads, and GetPixels and
 * the buffer hooks read and write its pixels through the platform texture.
 */
#include "graphics/Graphics_Surface.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>

#include "containers/Buffer_Main.h"
#include "foundation/MemoryManager.h"
#include "foundation/Support_Console.h"
#include "graphics/Graphics_Bitmap.h"
#include "graphics/Graphics_Camera.h"
#include "graphics/Graphics_Core.h"
#include "graphics/Graphics_DeviceM.h"
#include "graphics/Graphics_RoomDraw.h"
#include "graphics/Graphics_RoomSeam.h"
#include "graphics/Graphics_TextureQuads.h"
#include "graphics/Graphics_TextureTable.h"
#include "graphics/Graphics_Window.h"
#include "graphics/Image_Decoders.h"
#include "graphics/TexturesM.h"
#include "script/Code_Error.h"
#include "world/Instance_Class.h"

// Holds kNoAppSurface until CreateWith makes the application surface, and again after FreeAll or a
// failed creation; GetWidth and GetHeight test it before the map, so the application surface
// reports g_AppSurface's size.
int32_t AppSurfaceId = kNoAppSurface;

namespace {

// Owns every record: each one is deleted when it leaves the map. DeleteRecords is the exception
// that leaves the textures alone.
std::map<int, CSurface*> s_surfaces;
// Where the search for a new id starts; CreateWith sets it one past each id it hands out.
int s_nextId = 0;
// The surface id on each of the four target slots, -1 when a slot has none; only slot 0 pushes and
// pops stack entries.
int s_slots[4] = {-1, -1, -1, -1};

// One saved drawing state per SetTarget on slot 0; ResetTarget consumes the top one.
struct StackEntry {
    // x, y, width, height as read from the device before the surface's viewport replaced it.
    int viewport[4];
    // The active camera's view (layered rooms) or the core's 2D view.
    float view[5];  // x, y, width, height, angle
    // The matrices in force at the push: view, projection (as the camera
    // holds it when there is one) and world.
    float matrices[3][16];
    // Id of the camera active at the push, or -1; ForgetCamera sets it to -1 when that camera goes
    // away.
    int cameraId;
    bool hadCamera;  // cameraId may be forgotten later; this stays
    // g_RoomDrawNoCulling at the push, put back by ResetTarget.
    bool noCulling;
    // s_slots at the push; ResetTarget compares them with the current slots to decide whether a
    // render target must be popped.
    int savedSlots[4];
};
// SetTarget refuses any slot once kSurfaceStackMax entries are in use.
StackEntry s_stack[kSurfaceStackMax];
int s_depth = 0;

// The view a target of width x height is drawn with: a 2D camera in layered
// rooms (the room's view camera or the scratch camera), else the core's view.
void SetTargetView(int width, int height)
{
    // Both branches give a view at 0,0 of the target's size with no rotation: a 256x128 surface
    // gets the view 0, 0, 256, 128.
    if (g_WorldLayerModel)
        GR_SetViewToCamera(0, 0, float(width), float(height), 0);
    else
        GR_Core_SetView(0, 0, float(width), float(height), 0);
}

// Puts back the view an entry saved.
void RestoreView(const StackEntry& e)
{
    if (!g_WorldLayerModel || !e.hadCamera) {
        // No camera was active at the push (older rooms, or drawing outside
        // the views): the core's view and its matrices come back as they were,
        // and the camera the target was drawn with stops being active.
        if (g_WorldLayerModel)
            g_CM.SetActiveCamera(-1);
        GR_Core_SetView(e.view[0], e.view[1], e.view[2], e.view[3], e.view[4]);
        GR_Core_SetMatrices(e.matrices[2], e.matrices[0], e.matrices[1]);
        return;
    }
    // A forgotten camera (cameraId -1) or one that no longer exists falls through to the general
    // restore below, which goes through whichever camera is active.
    if (e.cameraId != -1) {
        if (CCamera* camera = g_CM.GetCamera(e.cameraId)) {
            g_CM.SetActiveCamera(e.cameraId);
            camera->ApplyMatrices();
            const GraphicsRoom* room = GR_RoomSeam_Current();
            // The room's current view camera takes the general path below; any other camera gets
            // its saved fields written back directly.
            const bool roomViewCamera =
                room != nullptr && g_CurrentView >= 0 && g_CurrentView < 8 &&
                room->views[g_CurrentView].cameraId == e.cameraId;
            if (!roomViewCamera) {
                // The target may have been drawn through this very camera
                // (the default or scratch camera of a room without views):
                // it gets back the view and matrices it had at the push.
                camera->viewX = e.view[0];
                camera->viewY = e.view[1];
                camera->viewWidth = e.view[2];
                camera->viewHeight = e.view[3];
                camera->angle = e.view[4];
                camera->viewChanged = false;
                camera->SetViewMat(e.matrices[0]);
                camera->SetProjMat(e.matrices[1]);
                camera->ApplyMatrices();
                // Culling uses the restored view rectangle as well.
                GR_SetCullRect(e.view[0], e.view[1], e.view[2], e.view[3], e.view[4]);
                return;
            }
        }
    }
    // Sets the saved view through the camera path, then puts the saved view and projection
    // matrices back on the active camera so matrices in force before the push survive.
    GR_SetViewToCamera(e.view[0], e.view[1], e.view[2], e.view[3], e.view[4]);
    if (CCamera* camera = g_CM.GetActiveCamera()) {
        camera->SetViewMat(e.matrices[0]);
        camera->SetProjMat(e.matrices[1]);
        camera->ApplyMatrices();
    }
}

// True when the surface is bound on any of the four slots, not only slot 0.
bool BoundInAnySlot(int id)
{
    for (int s : s_slots)
        if (s == id)
            return true;
    return false;
}

// Whether targets made from now on get a depth buffer.
bool s_depthForNew = true;

// Returns the new texture id, or -1 for a non-positive size or when the table gives no platform
// texture or no framebuffer; the partly made texture is then freed.
int MakeTexture(int width, int height, bool mipmapped, int format)
{
    if (width <= 0 || height <= 0)
        return -1;
    // The depth buffer follows s_depthForNew as it is at creation time.
    const int tex = GR_Texture_CreateRenderTarget(width, height, true, mipmapped, format, s_depthForNew);
    const CTexture* r = GR_Texture_GetRecord(tex);
    if (r == nullptr || r->platform == nullptr || r->platform->framebuffer < 0) {
        GR_Texture_Free(tex);
        return -1;
    }
    return tex;
}

// With id < 0 a new record is made under the first free id from s_nextId; with an existing id the
// record is reused and only its texture and size change. Returns the id, or -1.
int CreateWith(int width, int height, int id, bool mipmapped, int format, bool application = false)
{
    CSurface* s = nullptr;
    if (id < 0) {
        id = s_nextId;
        // Skips ids already in the map: with s_nextId 3 and ids 3 and 4 present, the new id is 5
        // and s_nextId becomes 6.
        while (s_surfaces.count(id) != 0)
            id++;
        s_nextId = id + 1;
        s = new CSurface();
        s->id = id;
        s_surfaces[id] = s;
        // The application surface's id is known before its texture is made,
        // so its stored size follows this creation.
        if (application)
            AppSurfaceId = id;
    } else {
        auto found = s_surfaces.find(id);
        if (found == s_surfaces.end())
            return -1;
        s = found->second;
    }
    const int tex = MakeTexture(width, height, mipmapped, format);
    if (tex < 0) {
        // On texture failure the record is erased and deleted whether it was new or reused, so a
        // failed Resize leaves the id gone; the application surface also loses its id and reports
        // 1x1.
        s_surfaces.erase(id);
        delete s;
        if (id == AppSurfaceId) {
            g_AppSurface.width = g_AppSurface.height = 1;
            AppSurfaceId = kNoAppSurface;
        }
        return -1;
    }
    s->textureId = tex;
    s->width = width;
    s->height = height;
    // Keeps the application surface's reported size in step with its texture.
    if (id == AppSurfaceId) {
        g_AppSurface.width = width;
        g_AppSurface.height = height;
    }
    return id;
}

}  // namespace

void GR_Surface_SetDepthForNew(bool on)
{
    s_depthForNew = on;
}

bool GR_Surface_DepthForNew()
{
    return s_depthForNew;
}

int GR_Surface_Create(int width, int height, int id)
{
    return CreateWith(width, height, id, false, 4);
}

int GR_Surface_CreateExt(int width, int height, int id, int surfaceFormat)
{
    return CreateWith(width, height, id, true, surfaceFormat);
}

int GR_Surface_CreateApplication(int width, int height)
{
    return CreateWith(width, height, -1, false, 4, true);
}

CSurface* GR_Surface_Get(int id)
{
    auto found = s_surfaces.find(id);
    return found != s_surfaces.end() ? found->second : nullptr;
}

bool GR_Surface_Exists(int id)
{
    return GR_Surface_Get(id) != nullptr;
}

int GR_Surface_GetWidth(int id)
{
    // The second test stops a lookup of the sentinel itself from reading g_AppSurface while no
    // application surface exists.
    if (id == AppSurfaceId && id != kNoAppSurface)
        return g_AppSurface.width;
    // -1 for an unknown id; a surface whose texture was released reports 0.
    const CSurface* s = GR_Surface_Get(id);
    return s != nullptr ? s->width : -1;
}

int GR_Surface_GetHeight(int id)
{
    if (id == AppSurfaceId && id != kNoAppSurface)
        return g_AppSurface.height;
    const CSurface* s = GR_Surface_Get(id);
    return s != nullptr ? s->height : -1;
}

int GR_Surface_GetTexture(int id)
{
    const CSurface* s = GR_Surface_Get(id);
    return s != nullptr ? s->textureId : -1;
}

// Also scans the slots saved in every stack entry, since ResetTarget would bind those again later.
bool GR_Surface_IsInUse(int id)
{
    if (BoundInAnySlot(id))
        return true;
    for (int d = 0; d < s_depth; d++)
        for (int s : s_stack[d].savedSlots)
            if (s == id)
                return true;
    return false;
}

bool GR_Surface_Resize(int id, int width, int height)
{
    if (GR_Surface_IsInUse(id)) {
        RaiseRuntimeError("Surface in use via surface_set_target(). It can not be resized until it has been removed "
                          "from the surface stack.");
        return false;
    }
    // The old texture is freed before the new one is made under the same id; if the new one cannot
    // be made, the surface is gone.
    if (!GR_Surface_ReleaseTexture(id))
        return false;
    return GR_Surface_Create(width, height, id) >= 0;
}

bool GR_Surface_ReleaseTexture(int id)
{
    // Flushed first so quads already batched with this texture are drawn before it is freed.
    GR_Batch_Flush();
    CSurface* s = GR_Surface_Get(id);
    if (s == nullptr)
        return false;
    // One ResetTarget pops only the top stack entry.
    if (BoundInAnySlot(id))
        GR_Surface_ResetTarget();
    if (s->textureId >= 0)
        GR_Texture_Free(s->textureId);
    s->textureId = -1;
    // The record stays, with no texture and size 0, so Create with this id can give it a texture
    // again.
    s->width = s->height = 0;
    if (id == AppSurfaceId)
        g_AppSurface.width = g_AppSurface.height = 1;
    return true;
}

void GR_Surface_Free(int id, bool force)
{
    // The application surface survives an unforced free.
    if (id == AppSurfaceId && !force)
        return;
    GR_Batch_Flush();
    CSurface* s = GR_Surface_Get(id);
    if (s == nullptr)
        return;
    if (BoundInAnySlot(id))
        GR_Surface_ResetTarget();
    if (s->textureId >= 0)
        GR_Texture_Free(s->textureId);
    s_surfaces.erase(id);
    delete s;
}

void GR_Surface_ForEach(void (*function)(const CSurface& surface, void* user), void* user)
{
    for (const auto& [id, s] : s_surfaces)
        function(*s, user);
}

void GR_Surface_FreeAll()
{
    // ResetTarget leaves the map alone, so the iteration is undisturbed.
    for (auto& [id, s] : s_surfaces) {
        if (BoundInAnySlot(id))
            GR_Surface_ResetTarget();
        if (s->textureId >= 0)
            GR_Texture_Free(s->textureId);
        delete s;
    }
    s_surfaces.clear();
    AppSurfaceId = kNoAppSurface;
}

bool GR_Surface_SetTarget(int slot, int id)
{
    if (slot < 0 || slot >= 4)
        return false;
    // A flush happens only when the slot's surface changes; in that case a device that is not
    // ready refuses the call.
    if (s_slots[slot] != id) {
        if (!GR_Device_IsReady())
            return false;
        GR_Batch_Flush();
    }
    CSurface* s = GR_Surface_Get(id);
    if (s == nullptr) {
        RaiseRuntimeError("Trying to set a surface target that does not exist.");
        return false;
    }
    PlatformTexture* platform = GR_Texture_GetPlatformTexture(s->textureId);
    if (platform == nullptr)
        return false;
    // Checked for every slot, although only slot 0 pushes an entry.
    if (s_depth >= kSurfaceStackMax) {
        RaiseRuntimeError("Surface stack is full - ensure surface_reset_target() is called for each "
                          "surface_set_target().");
        return false;
    }
    // Slots 1..3 are bound directly with no stack entry; setting the same surface there again does
    // nothing.
    if (slot != 0) {
        if (s_slots[slot] == id)
            return true;
        s_slots[slot] = id;
        return RenderTarget_Bind(slot, platform);
    }
    // Everything ResetTarget needs is saved before anything is changed.
    StackEntry& e = s_stack[s_depth];
    GR_Device_GetViewport(&e.viewport[0], &e.viewport[1], &e.viewport[2], &e.viewport[3]);
    GR_Core_GetMatrix(MATRIX_VIEW, e.matrices[0]);
    GR_Core_GetMatrix(MATRIX_PROJECTION, e.matrices[1]);
    GR_Core_GetMatrix(MATRIX_WORLD, e.matrices[2]);
    CCamera* camera = g_WorldLayerModel ? g_CM.GetActiveCamera() : nullptr;
    // In layered rooms the camera's view and matrices replace the core's view and projection just
    // read, because RestoreView puts them back through the camera.
    if (camera != nullptr) {
        const float view[5] = {camera->viewX, camera->viewY, camera->viewWidth, camera->viewHeight, camera->angle};
        std::memcpy(e.view, view, sizeof view);
        std::memcpy(e.matrices[0], camera->view, sizeof camera->view);
        std::memcpy(e.matrices[1], camera->projection, sizeof camera->projection);
        e.cameraId = camera->id;
        e.hadCamera = true;
    } else {
        GR_Core_GetView(&e.view[0], &e.view[1], &e.view[2], &e.view[3], &e.view[4]);
        e.cameraId = -1;
        e.hadCamera = false;
    }
    e.noCulling = g_RoomDrawNoCulling;
    std::memcpy(e.savedSlots, s_slots, sizeof s_slots);
    // The depth grows even when the surface is already slot 0's target, so each SetTarget still
    // matches one ResetTarget; the saved slots then equal the current ones and that reset skips
    // the pop.
    s_depth++;
    if (s_slots[0] == id)
        return true;
    if (!RenderTarget_Push()) {
        RaiseRuntimeError("surface stack is full - ensure surface_reset_target() is called for each "
                          "surface_set_target().");
        return false;
    }
    if (!RenderTarget_Bind(0, platform))
        return false;
    // Viewport and view cover the whole surface, so drawing coordinates map one to one onto its
    // pixels.
    GR_Device_SetViewport(0, 0, s->width, s->height);
    SetTargetView(s->width, s->height);
    s_slots[0] = id;
    GR_Core_MarkMatricesDirty();
    return true;
}

bool GR_Surface_ResetTarget()
{
    if (s_depth == 0) {
        RaiseRuntimeError("Unbalanced surface stack. you are trying to pop a surface that has not been set.");
        return false;
    }
    StackEntry& e = s_stack[s_depth - 1];
    bool changed = false;
    // A pop is needed only when the slots differ from those saved at the push.
    if (std::memcmp(e.savedSlots, s_slots, sizeof s_slots) != 0) {
        if (!GR_Device_IsReady())
            return false;
        GR_Batch_Flush();
        if (RenderTarget_Pop() == 0)
            return false;
        changed = true;
    }
    s_depth--;
    std::memcpy(s_slots, e.savedSlots, sizeof s_slots);
    g_RoomDrawNoCulling = e.noCulling;
    // Back at the outermost level while the GUI is being drawn, GUI_Setup sets the view instead of
    // the saved state, even when nothing was popped.
    if (s_depth == 0 && g_RoomDrawingGUI) {
        GUI_Setup();
        return true;
    }
    // Nothing was rebound, so the viewport and view in force before the push were never replaced.
    if (!changed)
        return true;
    GR_Device_SetViewport(e.viewport[0], e.viewport[1], e.viewport[2], e.viewport[3]);
    RestoreView(e);
    GR_Core_MarkMatricesDirty();
    return true;
}

// ---- drawing ---------------------------------------------------------------------------------

namespace {

// Pi over 180: the functions here take degrees and the textured quads take radians.
constexpr float kDegreesToRadians = 0.017453292f;

// The texture id of a surface that can be drawn, or -1.
int DrawableTexture(int id)
{
    const CSurface* s = GR_Surface_Get(id);
    return s != nullptr ? s->textureId : -1;
}

}  // namespace

bool GR_Surface_Draw(int id, float x, float y)
{
    const int tex = DrawableTexture(id);
    return tex >= 0 && GR_Texture_Draw(tex, x, y);
}

bool GR_Surface_DrawExt(int id, uint32_t colour, float x, float y, float xScale, float yScale, float angle,
                        float alpha)
{
    const int tex = DrawableTexture(id);
    return tex >= 0 &&
           GR_Texture_DrawExt(tex, colour, 0, 0, x, y, xScale, yScale, angle * kDegreesToRadians, alpha);
}

bool GR_Surface_DrawStretched(int id, uint32_t colour, float x, float y, float width, float height, float alpha)
{
    const CSurface* s = GR_Surface_Get(id);
    // The negated tests also reject NaN sizes. Scales map the surface onto the wanted box: a
    // 200x100 surface stretched to 400x50 is drawn with scales 2 and 0.5.
    if (s == nullptr || s->textureId < 0 || !(width > 0) || !(height > 0) || s->width <= 0 || s->height <= 0)
        return false;
    return GR_Texture_DrawExt(s->textureId, colour, 0, 0, x, y, width / float(s->width), height / float(s->height),
                              0, alpha);
}

bool GR_Surface_DrawPart(int id, uint32_t colour, float left, float top, float width, float height, float x,
                         float y, float xScale, float yScale, float alpha)
{
    const int tex = DrawableTexture(id);
    if (tex < 0) {
        RaiseRuntimeError("Trying to use non-existing surface.");
        return false;
    }
    return GR_Texture_DrawPart(tex, colour, left, top, width, height, x, y, xScale, yScale, 0, alpha);
}

bool GR_Surface_DrawGeneral(int id, uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4, float left, float top,
                            float width, float height, float x, float y, float xScale, float yScale, float angle,
                            float alpha)
{
    const int tex = DrawableTexture(id);
    return tex >= 0 && GR_Texture_DrawGeneral(tex, c1, c2, c3, c4, left, top, width, height, x, y, xScale, yScale,
                                              angle * kDegreesToRadians, alpha);
}

bool GR_Surface_DrawTiled(int id, bool horizontal, bool vertical, uint32_t colour, float x, float y, float xScale,
                          float yScale, float viewX, float viewY, float viewWidth, float viewHeight, float alpha)
{
    const int tex = DrawableTexture(id);
    return tex >= 0 && GR_Texture_DrawTiled(tex, horizontal, vertical, colour, 0, 0, x, y, xScale, yScale, viewX,
                                            viewY, viewWidth, viewHeight, alpha);
}

void GR_Surface_DeleteRecords()
{
    for (auto& [id, s] : s_surfaces)
        delete s;
    s_surfaces.clear();
    // The stack is emptied without popping render targets or restoring any view.
    s_depth = 0;
    for (int& slot : s_slots)
        slot = -1;
}

int GR_Surface_GetTarget()
{
    return s_slots[0];
}

int GR_Surface_GetTargetExt(int slot)
{
    return slot >= 0 && slot < 4 ? s_slots[slot] : -1;
}

int GR_Surface_StackDepth()
{
    return s_depth;
}

// Entries keep hadCamera, so their restore goes through the active camera instead of the forgotten
// id.
void GR_Surface_ForgetCamera(int cameraId)
{
    for (int d = 0; d < s_depth; d++)
        if (s_stack[d].cameraId == cameraId)
            s_stack[d].cameraId = -1;
}

TBitmap* GR_Surface_GetPixels(int id, int x, int y, int width, int height)
{
    if (!GR_Device_IsReady())
        return nullptr;
    GR_Batch_Flush();
    const CSurface* s = GR_Surface_Get(id);
    if (s == nullptr)
        return nullptr;
    PlatformTexture* p = GR_Texture_GetPlatformTexture(s->textureId);
    // Negative sizes are checked as 0.
    if (p == nullptr || !Image_SizeAllowed(uint64_t(width > 0 ? width : 0), uint64_t(height > 0 ? height : 0)))
        return nullptr;
    // Four bytes per pixel in each row of the result.
    const size_t row = size_t(width) * 4;
    uint8_t* buffer = nullptr;
    // A rectangle wholly inside the texture is read directly; anything else has only its overlap
    // read and copied into a full-size buffer.
    if (x >= 0 && y >= 0 && int64_t(x) + width <= p->width && int64_t(y) + height <= p->height) {
        buffer = PlatformTexture_ReadPixelsFromTarget(p, x, y, width, height);
    } else {
        g_pConsole->Output("Trying to grab data from outside surface bounds: x = %d, y = %d, w = %d, h = %d\n", x, y,
                           width, height);
        buffer = static_cast<uint8_t*>(KILN_ALLOC(row * height, true));
        // The overlap of rectangle and texture: with x -2 and width 10 on an 8-pixel-wide surface,
        // sx 0 and ex 8 give cw 8, and dx 2 puts those columns two pixels in.
        const int sx = x > 0 ? x : 0, sy = y > 0 ? y : 0;
        const int64_t ex = std::min<int64_t>(int64_t(x) + width, p->width);
        const int64_t ey = std::min<int64_t>(int64_t(y) + height, p->height);
        // No overlap reads nothing and leaves the whole buffer as allocated.
        if (ex > sx && ey > sy) {
            const int cw = int(ex - sx), ch = int(ey - sy);
            uint8_t* part = PlatformTexture_ReadPixelsFromTarget(p, sx, sy, cw, ch);
            if (part != nullptr) {
                const int dx = x < 0 ? -x : 0, dy = y < 0 ? -y : 0;
                for (int r = 0; r < ch; r++)
                    std::memcpy(buffer + size_t(dy + r) * row + size_t(dx) * 4, part + size_t(r) * cw * 4,
                                size_t(cw) * 4);
                KILN_FREE(part);
            }
        }
    }
    if (buffer == nullptr)
        return nullptr;
    TBitmap* b = TBitmap_New();
    b->SetFormat(kBitmapFormat32);
    b->SetWidth(width);
    b->SetHeight(height);
    uint8_t* bits = b->Lock(0, nullptr, nullptr);
    std::memcpy(bits, buffer, row * size_t(height));
    b->Unlock();
    KILN_FREE(buffer);
    return b;
}

namespace {

// The surface's texture when it can be read or written through GL.
PlatformTexture* BufferSurfaceTexture(int32_t id)
{
    // Null for a missing surface, a device that is not ready or a texture of zero size, so each
    // hook below stops before touching GL.
    const CSurface* s = GR_Surface_Get(id);
    if (s == nullptr || !GR_Device_IsReady())
        return nullptr;
    PlatformTexture* p = GR_Texture_GetPlatformTexture(s->textureId);
    return p != nullptr && p->width > 0 && p->height > 0 ? p : nullptr;
}

} // namespace

void GR_Surface_InstallBufferHooks()
{
    g_BufferSurfaceHooks.exists = [](int32_t id) { return GR_Surface_Exists(id); };
    // The texture's own size, so reads and writes never leave it.
    g_BufferSurfaceHooks.size = [](int32_t id, int32_t* width, int32_t* height) {
        const PlatformTexture* p = BufferSurfaceTexture(id);
        if (p == nullptr)
            return false;
        *width = p->width;
        *height = p->height;
        return true;
    };
    g_BufferSurfaceHooks.readPixels = [](int32_t id) -> uint8_t* {
        PlatformTexture* p = BufferSurfaceTexture(id);
        return p != nullptr ? PlatformTexture_ReadPixelsFromTarget(p, 0, 0, p->width, p->height) : nullptr;
    };
    g_BufferSurfaceHooks.writePixels = [](int32_t id, const uint8_t* rgba) {
        PlatformTexture* p = BufferSurfaceTexture(id);
        if (p == nullptr)
            return;
        // Quads batched for the surface land before the new pixels.
        GR_Batch_Flush();
        PlatformTexture_WritePixels(rgba, p, 0, 0, p->width, p->height);
    };
}
