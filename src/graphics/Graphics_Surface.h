// Surfaces: render-target textures of the texture table known by a surface
// id, and the surface stack that redirects drawing into them. Setting a
// surface as target on slot 0 pushes an entry that keeps the viewport, the
// matrices and the four target slots; resetting pops it and puts them back.
// Slots 1..3 attach extra colour buffers without pushing. Ids only grow: a
// freed id is never handed out again. Main thread only.
#pragma once

#include <cstdint>

struct CSurface {
    int32_t id = -1;
    int32_t textureId = -1;
    int32_t width = 0, height = 0;
};

class TBitmap;

constexpr int32_t kNoAppSurface = int32_t(0xFEEEDEAD);
constexpr int kSurfaceStackMax = 17;
extern int32_t AppSurfaceId;

int GR_Surface_Create(int width, int height, int id);
// Whether surfaces made from now on get a depth buffer (on at start); those
// made before keep what they have.
void GR_Surface_SetDepthForNew(bool on);
bool GR_Surface_DepthForNew();
// Makes the application surface: a new surface whose id becomes
// AppSurfaceId before its texture is made (so its stored size follows).
// -1 when the texture cannot be made (no application surface then).
int GR_Surface_CreateApplication(int width, int height);
int GR_Surface_CreateExt(int width, int height, int id, int surfaceFormat);
CSurface* GR_Surface_Get(int id);
bool GR_Surface_Exists(int id);
int GR_Surface_GetWidth(int id);
int GR_Surface_GetHeight(int id);
int GR_Surface_GetTexture(int id);
// Refused (runtime error) while the surface is a target or saved in the stack.
bool GR_Surface_Resize(int id, int width, int height);
bool GR_Surface_ReleaseTexture(int id);
void GR_Surface_Free(int id, bool force);
bool GR_Surface_IsInUse(int id);
// Calls the function with every surface record, in id order.
void GR_Surface_ForEach(void (*function)(const CSurface& surface, void* user), void* user);
void GR_Surface_FreeAll();
// Deletes every record without touching textures, and empties the stack
// (the texture table's end, which has freed the textures).
void GR_Surface_DeleteRecords();
bool GR_Surface_SetTarget(int slot, int id);
bool GR_Surface_ResetTarget();
int GR_Surface_GetTarget();
int GR_Surface_GetTargetExt(int slot);
int GR_Surface_StackDepth();
void GR_Surface_ForgetCamera(int cameraId);
// The rectangle as a new 32-bit bitmap (format 7, RGBA rows; delete to
// free); the part outside the surface stays transparent black (with a
// message). Null for a missing surface or a refused size.
TBitmap* GR_Surface_GetPixels(int id, int x, int y, int width, int height);
// Drawing a surface through the textured quads; a missing surface draws
// nothing (false). Angles are in degrees.
bool GR_Surface_Draw(int id, float x, float y);
bool GR_Surface_DrawExt(int id, uint32_t colour, float x, float y, float xScale, float yScale, float angle,
                        float alpha);
// Nothing when the wanted or the surface's size is not positive.
bool GR_Surface_DrawStretched(int id, uint32_t colour, float x, float y, float width, float height, float alpha);
// A missing surface raises "Trying to use non-existing surface.".
bool GR_Surface_DrawPart(int id, uint32_t colour, float left, float top, float width, float height, float x,
                         float y, float xScale, float yScale, float alpha);
bool GR_Surface_DrawGeneral(int id, uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4, float left, float top,
                            float width, float height, float x, float y, float xScale, float yScale, float angle,
                            float alpha);
bool GR_Surface_DrawTiled(int id, bool horizontal, bool vertical, uint32_t colour, float x, float y, float xScale,
                          float yScale, float viewX, float viewY, float viewWidth, float viewHeight, float alpha);
// The buffers' side of surfaces (buffer_get_surface and buffer_set_surface):
// existence, size, and the pixels read or written whole as RGBA rows, top row
// first.
void GR_Surface_InstallBufferHooks();
