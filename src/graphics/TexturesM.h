// Platform textures, texture stages, render targets and pixel read-back of
// the OpenGL back end.
//
// A PlatformTexture is the back end's record of one GL texture and the image
// it is made from. GL objects are made lazily (first bind or explicit upload)
// and can be released and remade from the kept pixels. Render-target textures
// own a framebuffer (texture on colour attachment 0, optional depth-stencil
// renderbuffer). The white 16 x 16 default texture stands in wherever no
// texture is given.
//
// The render-target stack has the window's default framebuffer as entry 0;
// TargetYFlip is 1 while the window is the target and -1 while a texture is,
// which flips the viewport's y and the front-face winding.
//
// This unit holds what the device and its batch need: textures from pixels
// and as render targets, the default texture, stage binding, the screen
// target, entry 0 of the target stack and the window read-back. Textures made
// over file images (PNG, QOI, "RAW ") and the rest of the read-backs come with
// the texture loader. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

// Flags of PlatformTexture::flags.
enum : uint32_t {
    PTF_DepthWanted = 0x01,
    PTF_NoScale = 0x02,
    PTF_NonPowerOfTwo = 0x04,
    PTF_DepthWanted2 = 0x08,
    PTF_PageWantsMips = 0x10,
    PTF_HasMips = 0x20,
    PTF_Level0FromPixels = 0x40,
    PTF_Resident = 0x80,
};

// Creation flags of PlatformTexture_Create.
enum : uint32_t {
    PTC_RenderTarget = 0x2,
    PTC_DepthBuffer = 0x4,
};

struct PlatformTexture {
    int32_t format = 6;  // 6 RGBA8; 11 RGBA4444
    int32_t width = 0, height = 0;
    int32_t mipmapSetting = 0;
    int32_t owningTextureId = -1;
    uint32_t flags = 0;
    int64_t glTexture = -1, framebuffer = -1, depthRenderbuffer = -1, stencilRenderbuffer = -1;
    // Sampler cache (see Graphics_StateApplyM.h); -1 when never set.
    int32_t cMag = -1, cMin = -1, cMip = -1, cWrapU = -1, cWrapV = -1;
    float cMinLod = -1.0f, cMaxLod = -1.0f, cLodBias = -1.0f;
    int32_t cAniso = -1;
    bool forceSampler = true;
    int64_t samplerSerial = -1;
    uint32_t* pixelBlock = nullptr;  // owned; width x height x 4 + 16 bytes
    uint32_t* pixels = nullptr;      // rows of width pixels, or null
    // The file image the GL texture is made from ("RAW ", PNG, QOI, PVR);
    // freed with the record only when owned (not inside the game data file
    // or the built-in images).
    const uint8_t* imageData = nullptr;
    size_t imageSize = 0;
    bool ownsImageData = false;
    PlatformTexture* next = nullptr;
};

// Records and GL objects.
PlatformTexture* PlatformTexture_Create(int width, int height, int mipmapSetting, uint32_t creationFlags, int format);
// A record with kept pixels (RGBA bytes, top row first) and its GL texture.
PlatformTexture* PlatformTexture_CreateFromPixels(const void* rgba, int width, int height);
// Replaces level 0 of the texture with a plane of 1 (red) or 2 (red, green)
// bytes per texel, `width` x `height` texels whose rows lie `lineSize` bytes
// apart; the texture is bound through the active stage's bookkeeping. False
// (nothing uploaded) for another texel size or a line shorter than a row.
bool PlatformTexture_UploadPlane(PlatformTexture* tex, const uint8_t* plane, int width, int height, int lineSize,
                                 int bytesPerTexel);
// Makes level 0 of the GL texture: from the kept pixels, or, for a record
// without pixels, an empty level with a framebuffer (a render target). With
// rebind the default texture is first bound on the active unit. mode is the
// mipmap mode (-1: no mipmaps).
void PlatformTexture_Upload(PlatformTexture* tex, bool rebind, int mode);
// With image data and explicit pixels (RGBA8, width x height): those become
// level 0.
void PlatformTexture_UploadPixels(PlatformTexture* tex, bool rebind, int mode, const void* rgba, int width, int height);

// What CreateFromData reports: bits per pixel 32 for format 6, else 16.
struct TextureInfo {
    int width, height, bitsPerPixel, reserved, format;
};
// A record over a file image (no GL object yet); width, height and format
// from its header. takeOwnership: the record frees the data with itself
// (KILN_FREE). scalable false sets PTF_NoScale.
PlatformTexture* PlatformTexture_CreateFromData(const uint8_t* data, size_t size, TextureInfo* info, int format,
                                                bool scalable, bool takeOwnership = false);
// Copies pixels (RGBA, rows of width) into the kept pixels; makes the GL
// texture when there is none.
void PlatformTexture_SetPixels(PlatformTexture* tex, const void* rgba, int width, int height);
// Uploads when the GL texture is missing or its mips disagree with stage 0's
// mipmap mode.
void PlatformTexture_ReplacePixels(PlatformTexture* tex, const void* rgba, int width, int height);
void PlatformTexture_UpdateMips(PlatformTexture* tex);
// Copies a rectangle of the kept pixels into the GL texture.
bool PlatformTexture_UpdateRegion(PlatformTexture* tex, int x, int y, int w, int h);
// Writes a rectangle of given pixels into the GL texture, clipped to it.
void PlatformTexture_WritePixels(const void* rgba, PlatformTexture* tex, int x, int y, int w, int h);
// A GL texture with mipmaps straight from decoded PNG rows (colour type 2:
// RGB rows, else RGBA), halving while both sides are at least 4.
void GL_CreatePNGTexture(PlatformTexture* tex, int colourType, int width, int height, int stride, int bitDepth,
                         uint8_t* pixels);
// The texture's level 0 read through GL, rows in GL order (bottom first),
// RGBA8; null when it has no GL texture. The caller frees (KILN_FREE).
uint8_t* PlatformTexture_ReadTexture(PlatformTexture* tex);
// Told when a texture becomes resident or is flushed (the texture groups
// keep their status by it); null until the texture loader installs it.
extern void (*g_TextureResidencyHook)(int owningTextureId);
void PlatformTexture_ReleaseGL(PlatformTexture* tex);
void PlatformTexture_Free(PlatformTexture* tex);
void PlatformTexture_CreateFramebuffer(PlatformTexture* tex, int width, int height);
// Frees every record (shutdown).
void PlatformTexture_FreeAll();
// Whether the record is still in the list of all records (not freed).
bool PlatformTexture_IsLive(const PlatformTexture* tex);

// Stages.
void GR_Texture_SetStage(int stage, PlatformTexture* tex);
// Makes the unit active (glActiveTexture only when it differs).
void GR_Texture_SelectUnit(int stage);
int GR_Texture_ActiveUnit();
PlatformTexture* GR_Texture_StageRecord(int stage);
void GR_MarkStageDirty(int stage);
// For each of the first count stages marked dirty: binds the recorded texture
// again (forced) and clears the mark (the draw calls it).
void GR_Texture_RebindDirtyStages(int count);
// The texture binds counter of the timing overlay.
extern int32_t g_TextureBindCount;

void GR_DefaultTexture_Create();
void GR_DefaultTexture_Recreate();
void GR_DefaultTexture_Free();
void GR_DefaultTexture_BindActiveStage();
PlatformTexture* GR_DefaultTexture();
int GR_MaxTextureSize();

// Render targets.
extern int TargetYFlip;
bool RenderTarget_Push();
int RenderTarget_Pop();
bool RenderTarget_Bind(int slot, PlatformTexture* tex);
void RenderTarget_BindFramebuffer(uint32_t fbo, int width, int height);
void RenderTarget_SetDrawBuffers();
int RenderTarget_Depth();
// The bound target's size (the window client size while the window is it).
int GR_TargetWidth();
int GR_TargetHeight();
void GR_SetTargetSize(int width, int height);
// Forgets the stack (device shutdown or a new window).
void RenderTarget_Reset();

// Read-back. Returned blocks come from the memory manager; the caller frees.
uint8_t* GR_Core_ReadBackBuffer(int x, int y, int w, int h);
uint8_t* PlatformTexture_ReadPixelsFromTarget(PlatformTexture* tex, int x, int y, int w, int h);
// w x h pixels at (x, y) of any texture. A texture that is no target and has
// no GL texture (or the texture scale is not 1) answers from its kept pixels
// or its image data at full size; otherwise GL is read through a temporary
// framebuffer (GL row order). Null when neither can answer or the rectangle
// leaves the texture.
uint8_t* PlatformTexture_ReadPixels(PlatformTexture* tex, int x, int y, int w, int h);
// Draws the rectangle (sx, sy, w, h) of src into the render target dst at
// (x, y); matrices, the 2D view, the viewport and the bound target are put
// back afterwards.
void PlatformTexture_CopyRegion(PlatformTexture* dst, int x, int y, PlatformTexture* src, int sx, int sy, int w,
                                int h);
// The global texture scale (1: full size). Stays 1 until the game options
// carry one.
extern int g_TextureScale;

// The window's client size, kept by the window layer (Display_SetClientSize
// when the window is made or resized); entry 0 of the target stack takes it.
void Display_SetClientSize(int width, int height);
// The size last given to Display_SetClientSize (what Window_GetWidth and
// Window_GetHeight answer while no window exists).
int Display_GetClientWidth();
int Display_GetClientHeight();
int Window_GetWidth();
int Window_GetHeight();
// The screen target: a render-target texture of the back-buffer size.
bool Display_CreateScreenTarget(int width, int height);
void Display_FreeScreenTarget();
PlatformTexture* Display_ScreenTarget();
