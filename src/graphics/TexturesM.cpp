/*
 * Keeps every texture record of the OpenGL back end in one list and moves their pixels into GL
 * textures: kept RGBA pixels, RAW, PNG or QOI data, or empty render-target storage with a
 * framebuffer. Uploads are lazy: GR_Texture_SetStage uploads a record whose GL texture is missing
 * or whose mip levels disagree with the stage's mip setting, then binds it, and a null record
 * binds the 16 x 16 default texture instead. Per-unit records and dirty flags remember what each
 * of the 8 units holds, so repeated binds are skipped and units touched by other binds are rebound
 * by GR_Texture_RebindDirtyStages. Render targets form a stack whose entry 0 is the window;
 * pushing copies the top, binding changes the top, popping rebinds the entry below. Read-back
 * functions flush the draw batch first and then restore the current framebuffer.
 */
#include "graphics/TexturesM.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "foundation/MemoryManager.h"
#include "foundation/Support_Console.h"
#include "graphics/GL_Functions.h"
#include "graphics/Graphics_Core.h"
#include "graphics/Graphics_DeviceM.h"
#include "graphics/Graphics_RenderState.h"
#include "graphics/Graphics_StateApplyM.h"
#include "graphics/Graphics_TextureQuads.h"
#include "graphics/Image_Decoders.h"
#include "script/Code_Error.h"

// 1 while the window is the target; RenderTarget_Bind sets -1 when a texture's framebuffer becomes
// the target, and a pop back to depth 0 sets 1 again.
int TargetYFlip = 1;
// Counts texture binds made here; a bind of the default onto a unit that already records it is not
// counted.
int32_t g_TextureBindCount = 0;

namespace {

// Texture units tracked by s_stageRecord and s_stageDirty; stage numbers outside 0..7 are ignored
// by the lookups below.
constexpr int kStages = 8;

// Singly linked through PlatformTexture::next; Link pushes at the head, Unlink walks from the
// head, and PlatformTexture_IsLive is a linear search of it.
PlatformTexture* s_list = nullptr;  // every record, newest first
// The record last bound on each unit through BindRecordOnActive; nulled when that record's GL
// texture is released or the record is freed.
PlatformTexture* s_stageRecord[kStages] = {};
// 1 when a unit's GL binding may differ from s_stageRecord, because another bind used the unit;
// every unit starts dirty so the first rebind pass binds all of them.
uint8_t s_stageDirty[kStages] = {1, 1, 1, 1, 1, 1, 1, 1};
int s_activeUnit = 0;
// Set only around GR_Texture_SetStage calls from the dirty-stage pass, so the "already bound"
// early return is skipped there.
bool s_forcedBind = false;
PlatformTexture* s_default = nullptr;

// Client size from Display_SetClientSize; TargetsInit copies it into the window entry at index 0.
int s_clientWidth = 0, s_clientHeight = 0;
PlatformTexture* s_screenTarget = nullptr;

// One level of the target stack; framebuffer 0 means the window's default framebuffer.
struct TargetEntry {
    uint32_t framebuffer;
    // GL texture names attached at GL_COLOR_ATTACHMENT0 + slot for slots 1..3; slot 0 is the
    // framebuffer's own texture, recorded in the record rather than here.
    uint32_t attachments[4];  // slot 0 never written
    int width, height;
};
// Depth runs 0..99, so at most 99 pushes above the window entry.
constexpr int kTargetEntries = 100;
TargetEntry s_targets[kTargetEntries];
int s_targetDepth = 0;
bool s_targetsInitialised = false;
// GL_MAX_COLOR_ATTACHMENTS clamped to 1..4 to fit the attachments array; slots at or above it are
// refused by RenderTarget_Bind.
int s_maxAttachments = 1;
GLenum s_defaultDrawBuffer = GL_BACK;
// The framebuffer the code returns to after temporary binds (framebuffer creation, read-back,
// region copy).
uint32_t s_currentFramebuffer = 0;
int s_targetWidth = 0, s_targetHeight = 0;

// Rejects zero and negatives; e.g. 64 & 63 is 0, while 48 & 47 is 32.
bool IsPowerOfTwo(int v)
{
    return v > 0 && (v & (v - 1)) == 0;
}

void Link(PlatformTexture* t)
{
    t->next = s_list;
    s_list = t;
}

// Walks by the address of each next pointer, so unlinking the head needs no special case; a record
// not in the list is left alone.
void Unlink(PlatformTexture* t)
{
    for (PlatformTexture** p = &s_list; *p != nullptr; p = &(*p)->next) {
        if (*p == t) {
            *p = t->next;
            return;
        }
    }
}

// Runs once per GL context (RenderTarget_Reset clears the flag), because it queries GL limits and
// the default draw buffer and resets the whole stack.
void TargetsInit()
{
    if (s_targetsInitialised)
        return;
    s_targetsInitialised = true;
    for (TargetEntry& e : s_targets)
        e = {0, {0, 0, 0, 0}, -1, -1};
    s_targetDepth = 0;
    s_targets[0].width = s_clientWidth;
    s_targets[0].height = s_clientHeight;
    s_targetWidth = s_clientWidth;
    s_targetHeight = s_clientHeight;
    GLint maxAttach = 1;
    g_GL.GetIntegerv(GL_MAX_COLOR_ATTACHMENTS, &maxAttach);
    // E.g. a driver reporting 8 attachments gives 4; a report of 0 gives 1.
    s_maxAttachments = maxAttach < 1 ? 1 : (maxAttach > 4 ? 4 : maxAttach);
    GLint drawBuffer = GL_BACK;
    // The window's draw buffer is recorded so RenderTarget_SetDrawBuffers can restore it when the
    // window entry is on top.
    g_GL.GetIntegerv(GL_DRAW_BUFFER, &drawBuffer);
    s_defaultDrawBuffer = GLenum(drawBuffer);
}

// A handle of -1 only prints the caller's name to the console; the bind is still issued with the
// converted value.
void BindFramebufferChecked(int64_t name, const char* where)
{
    if (name == -1)
        g_pConsole->Output("File: %s\n, Line: %d\n\n", where, 0);
    g_GL.BindFramebuffer(GL_FRAMEBUFFER, GLuint(name));
}

// The mip chain of the bound texture from level 0's pixels: each level halves
// the sides (a side of 1 stays 1); a level one pixel wide or high averages
// pairs along its longer side, others 2 x 2 blocks, each channel rounded down.
void BuildMipChain(int w, int h, const uint32_t* pixels)
{
    // Both scratch buffers are sized for level 1; every later level is no larger, so the two can
    // ping-pong to the end of the chain.
    const int nw0 = w >= 2 ? w / 2 : 1, nh0 = h >= 2 ? h / 2 : 1;
    auto* a = static_cast<uint8_t*>(KILN_ALLOC(size_t(nw0) * nh0 * 4, false));
    auto* b = static_cast<uint8_t*>(KILN_ALLOC(size_t(nw0) * nh0 * 4, false));
    const uint8_t* src = reinterpret_cast<const uint8_t*>(pixels);
    uint8_t* dst = a;
    int level = 1;
    // E.g. 8 x 4 gives levels 1..3 of 4 x 2, 2 x 1 and 1 x 1; an odd side such as 5 gives 2, so
    // the last column or row is skipped.
    while (w > 1 || h > 1) {
        const int nw = w >= 2 ? w / 2 : 1, nh = h >= 2 ? h / 2 : 1;
        if (w == 1 || h == 1) {
            // For a 1-pixel-high row the pairs are neighbouring pixels; for a 1-pixel-wide column
            // they are neighbouring rows, w * 4 bytes apart.
            const bool alongX = w >= h;
            for (int y = 0; y < nh; y++) {
                for (int x = 0; x < nw; x++) {
                    const uint8_t* p0 = alongX ? src + (size_t(2 * x)) * 4 : src + size_t(2 * y) * w * 4;
                    const uint8_t* p1 = alongX ? p0 + 4 : p0 + size_t(w) * 4;
                    uint8_t* o = dst + (size_t(y) * nw + x) * 4;
                    for (int c = 0; c < 4; c++)
                        o[c] = uint8_t((p0[c] + p1[c]) >> 1);
                }
            }
        } else {
            for (int y = 0; y < nh; y++) {
                for (int x = 0; x < nw; x++) {
                    const uint8_t* p0 = src + (size_t(2 * y) * w + 2 * x) * 4;
                    const uint8_t* p1 = p0 + size_t(w) * 4;
                    uint8_t* o = dst + (size_t(y) * nw + x) * 4;
                    for (int c = 0; c < 4; c++)
                        o[c] = uint8_t((p0[c] + p0[4 + c] + p1[c] + p1[4 + c]) >> 2);
                }
            }
        }
        g_GL.TexImage2D(GL_TEXTURE_2D, level, GL_RGBA, nw, nh, 0, GL_RGBA, GL_UNSIGNED_BYTE, dst);
        level++;
        w = nw;
        h = nh;
        // The level just written becomes the source of the next one, and the other buffer takes
        // the next output.
        src = dst;
        dst = dst == a ? b : a;
    }
    KILN_FREE(a);
    KILN_FREE(b);
}

// Whether the texture's mip state disagrees with the mipmap mode.
bool MipStateMismatch(const PlatformTexture* t, int mode)
{
    // Mode 0 wants no mips, mode 1 wants mips when level 0 came from kept or decoded pixels, mode
    // 2 wants them only for records with PTF_PageWantsMips; any other mode never counts as a
    // mismatch.
    const bool hasMips = (t->flags & PTF_HasMips) != 0;
    switch (mode) {
    case 0: return hasMips;
    case 1: return (t->flags & PTF_Level0FromPixels) != 0 && !hasMips;
    case 2: return ((t->flags & PTF_PageWantsMips) != 0) != hasMips;
    default: return false;
    }
}

// Callers must have selected the unit; the unit is marked clean because its binding now matches
// its record.
void BindRecordOnActive(PlatformTexture* t)
{
    g_GL.BindTexture(GL_TEXTURE_2D, GLuint(t->glTexture));
    s_stageRecord[s_activeUnit] = t;
    s_stageDirty[s_activeUnit] = 0;  // the unit now holds what its record says
}

}  // namespace

// ---- records ---------------------------------------------------------------

PlatformTexture* PlatformTexture_Create(int width, int height, int mipmapSetting, uint32_t creationFlags, int format)
{
    // The record is linked even when the size is not positive, so it can still be freed through
    // the list.
    auto* t = new PlatformTexture();
    t->format = format;
    t->mipmapSetting = mipmapSetting;
    if (width <= 0 || height <= 0) {
        Link(t);
        return t;
    }
    t->width = width;
    t->height = height;
    Link(t);
    // Puts the default texture back on the active unit before a new record is set up; skipped
    // before the default exists or the device is ready.
    if (s_default != nullptr && s_default != t && GR_Device_IsReady())
        GR_DefaultTexture_BindActiveStage();
    if ((creationFlags & PTC_RenderTarget) == 0) {
        // Plain textures keep a CPU copy of width x height RGBA8 pixels (plus 16 bytes) and get no
        // GL texture until they are uploaded.
        t->pixelBlock = static_cast<uint32_t*>(KILN_ALLOC(size_t(width) * height * 4 + 16, true));
        t->pixels = t->pixelBlock;
        return t;
    }
    // Both depth flags are tested together by PlatformTexture_CreateFramebuffer, so either one
    // adds the depth attachment.
    if ((creationFlags & PTC_DepthBuffer) != 0)
        t->flags |= PTF_DepthWanted | PTF_DepthWanted2;
    // Without a device a render target stays a bare record; PlatformTexture_UploadPixels later
    // creates its empty storage and framebuffer, because it has neither image data nor pixels.
    if (!GR_Device_IsReady())
        return t;
    GLuint name = 0;
    g_GL.GenTextures(1, &name);
    t->glTexture = name;
    g_GL.BindTexture(GL_TEXTURE_2D, name);
    GR_MarkStageDirty(s_activeUnit);
    // Level 0 storage only, with no pixel data; the framebuffer clear below gives it defined
    // contents.
    g_GL.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    if (!IsPowerOfTwo(width) || !IsPowerOfTwo(height))
        t->flags |= PTF_NonPowerOfTwo;
    PlatformTexture_CreateFramebuffer(t, width, height);
    return t;
}

PlatformTexture* PlatformTexture_CreateFromPixels(const void* rgba, int width, int height)
{
    // A null rgba still yields an uploaded texture, using whatever the pixel block holds.
    PlatformTexture* t = PlatformTexture_Create(width, height, 0, 0, 6);
    if (t->pixels != nullptr && rgba != nullptr)
        std::memcpy(t->pixels, rgba, size_t(width) * height * 4);
    PlatformTexture_Upload(t, true, -1);
    return t;
}

namespace {

bool WantsMips(const PlatformTexture* t, int mode)
{
    // Mode -1 from callers never asks for mips.
    return mode == 1 || (mode == 2 && (t->flags & PTF_PageWantsMips) != 0);
}

uint32_t DataWord(const PlatformTexture* t, size_t offset)
{
    const uint8_t* p = t->imageData + offset;
    // Reads a little-endian 32-bit word byte by byte, so any offset works whatever its alignment.
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// Level 0 from RGBA8 rows; rows are tightly packed whatever the width.
void UploadLevel0Rgba(PlatformTexture* t, int mode, const void* rgba, int w, int h)
{
    // Alignment 1 makes GL read rows exactly w * 4 bytes apart; the chain built below is uploaded
    // under the same setting.
    g_GL.PixelStorei(GL_UNPACK_ALIGNMENT, 1);
    g_GL.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    t->flags |= PTF_Level0FromPixels;
    // The old mip flag is cleared first so a texture re-uploaded without mips is not reported as
    // having them.
    t->flags &= ~uint32_t(PTF_HasMips);
    if (WantsMips(t, mode)) {
        BuildMipChain(w, h, static_cast<const uint32_t*>(rgba));
        t->flags |= PTF_HasMips;
    }
}

void GenAndBind(PlatformTexture* t)
{
    GLuint name = 0;
    g_GL.GenTextures(1, &name);
    t->glTexture = name;
    g_GL.BindTexture(GL_TEXTURE_2D, name);
    // The new texture replaced whatever the active unit held, so the unit must be rebound before
    // its record is trusted.
    GR_MarkStageDirty(s_activeUnit);
}

// "RAW ": {magic, width, height, format word} then the pixels. The header is
// outside input: sizes must be sane and the data must hold every pixel.
bool RawHeader(const PlatformTexture* t, int* w, int* h, bool* is4444)
{
    // The four header words need 16 bytes; shorter data is refused before any word is read.
    if (t->imageData == nullptr || t->imageSize < 16)
        return false;
    const uint32_t rw = DataWord(t, 4), rh = DataWord(t, 8);
    // Format word 1 means 2 bytes per pixel, uploaded as 4-4-4-4; any other value means 4 bytes.
    const bool small = DataWord(t, 12) == 1;
    if (rw == 0 || rh == 0 || rw > uint32_t(kImageMaxSide) || rh > uint32_t(kImageMaxSide))
        return false;
    // Computed in 64 bits so large sides cannot wrap; e.g. 4 x 2 at 2 bytes a pixel needs 16 + 16
    // = 32 bytes.
    const uint64_t need = 16 + uint64_t(rw) * rh * (small ? 2 : 4);
    if (need > t->imageSize)
        return false;
    *w = int(rw);
    *h = int(rh);
    *is4444 = small;
    return true;
}

bool LoadTextureFromPNG(PlatformTexture* t, int mode)
{
    uint8_t* rgba = nullptr;
    int w = 0, h = 0;
    // The message names PNG when the data starts with the PNG magic, otherwise QOIF, since this
    // path serves all three magics.
    if (!Image_DecodeRGBA(t->imageData, t->imageSize, &rgba, &w, &h)) {
        g_pConsole->Output("%s", DataWord(t, 0) == kImageMagicPng ? "LoadTextureFromPNG :: a PNG error occured"
                                                                  : "LoadTextureFromQOIF :: a QOIF error occured");
        return false;
    }
    // Records created with scalable false keep their decoded size whatever g_TextureScale holds.
    if ((t->flags & PTF_NoScale) == 0)
        Image_HalveForScale(rgba, &w, &h, g_TextureScale);
    // Only the active unit's record changes here; GenAndBind then binds the new texture and marks
    // the unit dirty.
    if (s_default != nullptr && s_default != t)
        s_stageRecord[s_activeUnit] = s_default;
    t->width = w;
    t->height = h;
    GenAndBind(t);
    UploadLevel0Rgba(t, mode, rgba, w, h);
    KILN_FREE(rgba);
    t->format = 6;
    return true;
}

}  // namespace

bool PlatformTexture_UploadPlane(PlatformTexture* t, const uint8_t* plane, int width, int height, int lineSize,
                                 int bytesPerTexel)
{
    // Rows are lineSize bytes apart and must hold width texels in whole texels; e.g. width 100 at
    // 2 bytes needs lineSize 200 or more and even.
    if (t == nullptr || plane == nullptr || width <= 0 || height <= 0 || (bytesPerTexel != 1 && bytesPerTexel != 2) ||
        lineSize < width * bytesPerTexel || lineSize % bytesPerTexel != 0)
        return false;
    // Returns true with nothing uploaded, so the caller's state still counts as accepted.
    if (!GR_Device_IsReady())
        return true;
    if (t->glTexture < 0)
        GenAndBind(t);
    g_GL.BindTexture(GL_TEXTURE_2D, t->glTexture);
    GR_MarkStageDirty(s_activeUnit);
    g_GL.PixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // Row length is in texels: lineSize 256 with 2 bytes a texel gives 128.
    g_GL.PixelStorei(GL_UNPACK_ROW_LENGTH, lineSize / bytesPerTexel);
    const bool one = bytesPerTexel == 1;
    g_GL.TexImage2D(GL_TEXTURE_2D, 0, one ? GL_R8 : GL_RG8, width, height, 0, one ? GL_RED : GL_RG, GL_UNSIGNED_BYTE,
                    plane);
    // Reset so later uploads that rely on tightly packed rows are not read with this stride.
    g_GL.PixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    return true;
}

// Called with the owning texture id each time a record gains or loses its resident flag, on upload
// and in PlatformTexture_ReleaseGL.
void (*g_TextureResidencyHook)(int owningTextureId) = nullptr;

void PlatformTexture_Upload(PlatformTexture* t, bool rebind, int mode)
{
    PlatformTexture_UploadPixels(t, rebind, mode, nullptr, 0, 0);
}

// rgba, pw and ph override the record's image data when both sides are positive; otherwise the
// source is the kept pixels, the image data, or empty render-target storage.
void PlatformTexture_UploadPixels(PlatformTexture* t, bool rebind, int mode, const void* rgba, int pw, int ph)
{
    if (t == nullptr || !GR_Device_IsReady())
        return;
    // With rebind the default texture is bound on the active unit first; it is uploaded with
    // rebind false, so this never recurses into another rebind.
    if (rebind && s_default != nullptr && t != s_default) {
        if (s_stageRecord[s_activeUnit] != s_default)
            g_TextureBindCount++;
        if (s_default->glTexture < 0)
            PlatformTexture_Upload(s_default, false, -1);
        BindRecordOnActive(s_default);
        PlatformTexture_ApplySampler();
    }
    // Records without image data upload their kept pixels; records without either get empty RGBA8
    // storage plus a framebuffer, as render targets do.
    if (t->imageData == nullptr) {
        GenAndBind(t);
        if (t->pixels != nullptr) {
            UploadLevel0Rgba(t, mode, t->pixels, t->width, t->height);
        } else {
            g_GL.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, t->width, t->height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
            PlatformTexture_CreateFramebuffer(t, t->width, t->height);
        }
    } else if (rgba != nullptr && pw > 0 && ph > 0) {
        t->width = pw;
        t->height = ph;
        t->format = 6;
        GenAndBind(t);
        UploadLevel0Rgba(t, mode, rgba, pw, ph);
    } else {
        // Data shorter than 4 bytes gives magic 0, which falls to the "Unknown texture format"
        // failure below.
        const uint32_t magic = t->imageSize >= 4 ? DataWord(t, 0) : 0;
        if (magic == kImageMagicRaw) {
            int w = 0, h = 0;
            bool small = false;
            // A bad header returns before any GL texture exists and before the resident flag is
            // set.
            if (!RawHeader(t, &w, &h, &small)) {
                g_pConsole->Output("FAILED: texture data shorter than its header says (%u bytes)\n",
                                   unsigned(t->imageSize));
                return;
            }
            t->width = w;
            t->height = h;
            GenAndBind(t);
            if (small) {
                t->format = 11;
                g_GL.PixelStorei(GL_UNPACK_ALIGNMENT, 1);
                g_GL.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, GL_RGBA, GL_UNSIGNED_SHORT_4_4_4_4,
                                t->imageData + 16);
                // 4-4-4-4 data is never given mips here, and clearing PTF_Level0FromPixels keeps
                // MipStateMismatch mode 1 from asking for them.
                t->flags &= ~uint32_t(PTF_HasMips | PTF_Level0FromPixels);
            } else {
                t->format = 6;
                // The pixels start at byte 16 and may sit at any address, so
                // the mip builder works on an aligned copy.
                auto* copy = static_cast<uint8_t*>(KILN_ALLOC(size_t(w) * h * 4, false));
                std::memcpy(copy, t->imageData + 16, size_t(w) * h * 4);
                UploadLevel0Rgba(t, mode, copy, w, h);
                KILN_FREE(copy);
            }
        } else if (magic == kImageMagicPng || magic == kImageMagicQoi || magic == kImageMagicQoiZip) {
            if (!LoadTextureFromPNG(t, mode))
                return;
        } else if (t->imageSize >= 48 && std::memcmp(t->imageData + 44, "PVR!", 4) == 0) {
            t->height = int(DataWord(t, 4));
            t->width = int(DataWord(t, 8));
            t->format = 6;
            GenAndBind(t);
        } else {
            g_pConsole->Output("FAILED: Unknown texture format. %08x\n", unsigned(magic));
            return;
        }
    }
    // The hook fires only on the change from not resident to resident, not on every re-upload.
    if ((t->flags & PTF_Resident) == 0) {
        t->flags |= PTF_Resident;
        if (g_TextureResidencyHook != nullptr)
            g_TextureResidencyHook(t->owningTextureId);
    }
    // A zero side counts as non-power-of-two as well.
    if (t->width == 0 || t->height == 0 || !IsPowerOfTwo(t->width) || !IsPowerOfTwo(t->height))
        t->flags |= PTF_NonPowerOfTwo;
    // Forces the sampler settings to be applied again at the next sampler update for this record.
    t->forceSampler = true;
    t->samplerSerial = -1;
}

// Only the header is read here and no GL work is done; the data pointer is stored as given and
// freed in PlatformTexture_Free only when takeOwnership is set.
PlatformTexture* PlatformTexture_CreateFromData(const uint8_t* data, size_t size, TextureInfo* info, int format,
                                                bool scalable, bool takeOwnership)
{
    auto* t = new PlatformTexture();
    t->format = format;
    t->imageData = data;
    // A null data pointer forces size 0, so every magic test below sees magic 0.
    t->imageSize = data != nullptr ? size : 0;
    t->ownsImageData = takeOwnership;
    if (!scalable)
        t->flags |= PTF_NoScale;
    Link(t);
    const uint32_t magic = t->imageSize >= 4 ? DataWord(t, 0) : 0;
    int w = 0, h = 0;
    bool small = false;
    if (magic == kImageMagicRaw) {
        // On a bad RAW header the size stays 0 and the format stays the caller's.
        if (RawHeader(t, &w, &h, &small)) {
            t->width = w;
            t->height = h;
            t->format = small ? 11 : 6;
        }
    } else if (magic == kImageMagicPng || magic == kImageMagicQoi || magic == kImageMagicQoiZip) {
        getTextureInfo(t);
        t->format = 6;
    } else if (t->imageSize >= 48 && std::memcmp(t->imageData + 44, "PVR!", 4) == 0) {
        t->height = int(DataWord(t, 4));
        t->width = int(DataWord(t, 8));
        t->format = 6;
    }
    if (info != nullptr)
        *info = {t->width, t->height, t->format == 6 ? 32 : 16, 0, t->format};
    return t;
}

// Only records with kept pixels take this path; the input is copied into the overlap of both
// sizes.
void PlatformTexture_SetPixels(PlatformTexture* t, const void* rgba, int w, int h)
{
    if (t == nullptr || rgba == nullptr || w <= 0 || h <= 0 || t->pixels == nullptr)
        return;
    // E.g. a 4 x 4 record given 2 x 3 pixels: all 64 bytes are cleared, then 3 rows of 2 pixels
    // are copied, so the rest stays zero.
    if (w < t->width || h < t->height)
        std::memset(t->pixels, 0, size_t(t->width) * t->height * 4);
    const int cw = w < t->width ? w : t->width, ch = h < t->height ? h : t->height;
    for (int y = 0; y < ch; y++)
        std::memcpy(t->pixels + size_t(y) * t->width, static_cast<const uint8_t*>(rgba) + size_t(y) * w * 4,
                    size_t(cw) * 4);
    // A record that already has a GL texture only gets its CPU copy updated here;
    // PlatformTexture_UpdateRegion sends changed rows.
    if (t->glTexture < 0) {
        PlatformTexture_ReleaseGL(t);
        PlatformTexture_Upload(t, true, -1);
    }
}

void PlatformTexture_ReplacePixels(PlatformTexture* t, const void* rgba, int w, int h)
{
    if (t == nullptr)
        return;
    // The mip setting is read from stage 0's applied sampler state, not from the stage the record
    // may later use.
    const int mode = int(g_RenderStateManager.GetAppliedSamplerState(0, SS_MipEnable));
    // An existing texture with agreeing mip state is kept, and the given pixels are not uploaded
    // in that case.
    if (t->glTexture >= 0 && !MipStateMismatch(t, mode))
        return;
    PlatformTexture_ReleaseGL(t);
    PlatformTexture_UploadPixels(t, true, mode, rgba, w, h);
}

void PlatformTexture_UpdateMips(PlatformTexture* t)
{
    if (t == nullptr)
        return;
    const int mode = int(g_RenderStateManager.GetAppliedSamplerState(0, SS_MipEnable));
    if (t->glTexture >= 0 && !MipStateMismatch(t, mode))
        return;
    PlatformTexture_ReleaseGL(t);
    PlatformTexture_Upload(t, true, mode);
}

bool PlatformTexture_UpdateRegion(PlatformTexture* t, int x, int y, int w, int h)
{
    if (t == nullptr || t->pixels == nullptr || t->glTexture < 0 || !GR_Device_IsReady())
        return false;
    // Written as x > width - w so x + w cannot overflow; e.g. width 64, x 60, w 8 gives 60 > 56,
    // refused.
    if (x < 0 || y < 0 || w <= 0 || h <= 0 || x > t->width - w || y > t->height - h)
        return false;
    g_GL.BindTexture(GL_TEXTURE_2D, GLuint(t->glTexture));
    GR_MarkStageDirty(s_activeUnit);
    // One upload of the rectangle: the kept rows are t->width pixels apart.
    g_GL.PixelStorei(GL_UNPACK_ALIGNMENT, 1);
    g_GL.PixelStorei(GL_UNPACK_ROW_LENGTH, t->width);
    // The start pointer is the rectangle's top-left in the kept pixels, whose rows are t->width
    // pixels apart.
    g_GL.TexSubImage2D(GL_TEXTURE_2D, 0, x, y, w, h, GL_RGBA, GL_UNSIGNED_BYTE, t->pixels + size_t(y) * t->width + x);
    g_GL.PixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    return true;
}

void PlatformTexture_WritePixels(const void* rgba, PlatformTexture* t, int x, int y, int w, int h)
{
    if (t == nullptr || rgba == nullptr || t->glTexture < 0 || w <= 0 || h <= 0 || !GR_Device_IsReady())
        return;
    // Clipped to the texture; e.g. x -2, w 10 on a 6-wide texture gives x0 0 and x1 6.
    const int x0 = x < 0 ? 0 : x, y0 = y < 0 ? 0 : y;
    const int64_t x1 = std::min<int64_t>(int64_t(x) + w, t->width), y1 = std::min<int64_t>(int64_t(y) + h, t->height);
    if (x1 <= x0 || y1 <= y0)
        return;
    g_GL.BindTexture(GL_TEXTURE_2D, GLuint(t->glTexture));
    GR_MarkStageDirty(s_activeUnit);
    // One upload of the clipped part: the given rows are w pixels apart (the
    // row length is set only when the part is narrower than them).
    g_GL.PixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // Only horizontal clipping needs a row length; clipping only rows leaves rows tightly packed
    // at w pixels.
    const bool narrower = int(x1) - x0 != w;
    if (narrower)
        g_GL.PixelStorei(GL_UNPACK_ROW_LENGTH, w);
    const auto* src = static_cast<const uint8_t*>(rgba);
    g_GL.TexSubImage2D(GL_TEXTURE_2D, 0, x0, y0, int(x1) - x0, int(y1) - y0, GL_RGBA, GL_UNSIGNED_BYTE,
                       src + (size_t(y0 - y) * size_t(w) + size_t(x0 - x)) * 4);
    if (narrower)
        g_GL.PixelStorei(GL_UNPACK_ROW_LENGTH, 0);
}

void GL_CreatePNGTexture(PlatformTexture* t, int colourType, int width, int height, int stride, int bitDepth,
                         uint8_t* pixels)
{
    if (t == nullptr || pixels == nullptr || width <= 0 || height <= 0 || !GR_Device_IsReady())
        return;
    g_pConsole->Output("width=%d, height=%d, stride=%d bit_depth=%d, color_type=%d", width, height, stride, bitDepth,
                       colourType);
    GenAndBind(t);
    // Colour type 2 is uploaded as 3-byte RGB; every other colour type is treated as 4-byte RGBA.
    const bool rgb = colourType == 2;
    const GLenum fmt = rgb ? GL_RGB : GL_RGBA;
    // RGB rows of odd width are not 4-byte multiples: without alignment 1 GL
    // would skew every level.
    g_GL.PixelStorei(GL_UNPACK_ALIGNMENT, 1);
    int w = width, h = height, level = 0;
    // Uploads a level, then halves in place while both sides are at least 4; e.g. 16 x 8 gives
    // levels 16 x 8, 8 x 4 and 4 x 2. The caller's pixels are overwritten by the smaller levels.
    for (;;) {
        g_GL.TexImage2D(GL_TEXTURE_2D, level, GLint(fmt), w, h, 0, fmt, GL_UNSIGNED_BYTE, pixels);
        if (w < 4 || h < 4)
            break;
        // Halve in place: 2 x 2 averages, rows tightly packed.
        const int nw = w / 2, nh = h / 2;
        if (rgb)
            HalfTextureRGB(pixels, w, h, pixels, nw, nh);
        else
            HalfTextureRGBA(pixels, w, h, pixels, nw, nh);
        w = nw;
        h = nh;
        level++;
    }
    t->width = width;
    t->height = height;
    // Both flags are set so MipStateMismatch sees these as mipped textures built from pixels.
    t->flags |= PTF_Level0FromPixels | PTF_HasMips;
}

uint8_t* PlatformTexture_ReadTexture(PlatformTexture* t)
{
    if (t == nullptr || t->glTexture < 0 || t->width <= 0 || t->height <= 0 || !GR_Device_IsReady())
        return nullptr;
    // Pending batched draws are flushed first so drawing into this texture has reached it before
    // it is read.
    GR_Batch_Flush();
    g_GL.BindTexture(GL_TEXTURE_2D, GLuint(t->glTexture));
    GR_MarkStageDirty(s_activeUnit);
    g_GL.PixelStorei(GL_PACK_ALIGNMENT, 4);
    // Returns width x height RGBA8 rows from level 0; the caller receives the allocation.
    auto* out = static_cast<uint8_t*>(KILN_ALLOC(size_t(t->width) * t->height * 4, false));
    g_GL.GetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, out);
    return out;
}

// Drops the GL objects only: kept pixels and image data stay, so the record can be uploaded again.
void PlatformTexture_ReleaseGL(PlatformTexture* t)
{
    if (t == nullptr)
        return;
    if ((t->flags & PTF_Resident) != 0) {
        t->flags &= ~uint32_t(PTF_Resident);
        if (g_TextureResidencyHook != nullptr)
            g_TextureResidencyHook(t->owningTextureId);
    }
    t->flags &= ~uint32_t(PTF_HasMips);
    if (t->glTexture >= 0) {
        // Without a device the names are not deleted, but the handles are still cleared so the
        // next use uploads afresh.
        if (GR_Device_IsReady()) {
            const GLuint name = GLuint(t->glTexture);
            g_GL.DeleteTextures(1, &name);
        }
        t->glTexture = -1;
        // Units that recorded this texture are cleared and marked dirty so the next rebind does
        // not trust a deleted name.
        for (int s = 0; s < kStages; s++) {
            if (s_stageRecord[s] == t) {
                s_stageRecord[s] = nullptr;
                s_stageDirty[s] = 1;
            }
        }
    }
    if (GR_Device_IsReady()) {
        if (t->framebuffer >= 0) {
            const GLuint name = GLuint(t->framebuffer);
            g_GL.DeleteFramebuffers(1, &name);
        }
        if (t->depthRenderbuffer >= 0) {
            const GLuint name = GLuint(t->depthRenderbuffer);
            g_GL.DeleteRenderbuffers(1, &name);
        }
        if (t->stencilRenderbuffer >= 0) {
            const GLuint name = GLuint(t->stencilRenderbuffer);
            g_GL.DeleteRenderbuffers(1, &name);
        }
    }
    t->framebuffer = t->depthRenderbuffer = t->stencilRenderbuffer = -1;
    t->forceSampler = true;
    t->samplerSerial = -1;
}

// Order matters: other holders of the pointer (render state, batch, units) forget it before the GL
// objects and memory go and the record is unlinked and deleted.
void PlatformTexture_Free(PlatformTexture* t)
{
    if (t == nullptr)
        return;
    g_RenderStateManager.ForgetTexture(t);
    GR_Batch_ForgetTexture(t);
    for (int s = 0; s < kStages; s++) {
        if (s_stageRecord[s] == t) {
            s_stageRecord[s] = nullptr;
            s_stageDirty[s] = 1;
        }
    }
    PlatformTexture_ReleaseGL(t);
    KILN_FREE(t->pixelBlock);
    if (t->ownsImageData)
        KILN_FREE(const_cast<uint8_t*>(t->imageData));
    Unlink(t);
    // Clearing the default and screen-target pointers keeps them from pointing at a deleted
    // record.
    if (t == s_default)
        s_default = nullptr;
    if (t == s_screenTarget)
        s_screenTarget = nullptr;
    delete t;
}

bool PlatformTexture_IsLive(const PlatformTexture* tex)
{
    for (const PlatformTexture* t = s_list; t != nullptr; t = t->next)
        if (t == tex)
            return true;
    return false;
}

void PlatformTexture_FreeAll()
{
    // Each free unlinks the current head, so the loop ends when the list is empty.
    while (s_list != nullptr)
        PlatformTexture_Free(s_list);
}

// Makes the record's texture the colour attachment 0 of a new framebuffer, adds depth (and
// stencil) storage when asked, and clears it.
void PlatformTexture_CreateFramebuffer(PlatformTexture* t, int width, int height)
{
    if (t == nullptr || t->glTexture < 0 || !GR_Device_IsReady())
        return;
    TargetsInit();
    g_GL.BindTexture(GL_TEXTURE_2D, GLuint(t->glTexture));
    GR_MarkStageDirty(s_activeUnit);
    // Render targets sample with linear filtering and clamped edges, set once here.
    g_GL.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    g_GL.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    g_GL.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    g_GL.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    GLuint fbo = 0;
    g_GL.GenFramebuffers(1, &fbo);
    t->framebuffer = fbo;
    g_GL.BindFramebuffer(GL_FRAMEBUFFER, fbo);
    g_GL.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, GLuint(t->glTexture), 0);
    // Either depth flag adds storage; packed depth-stencil when available, else 24- or 16-bit
    // depth with an optional separate 8-bit stencil buffer.
    if ((t->flags & (PTF_DepthWanted | PTF_DepthWanted2)) != 0) {
        GLuint rb = 0;
        g_GL.GenRenderbuffers(1, &rb);
        t->depthRenderbuffer = rb;
        g_GL.BindRenderbuffer(GL_RENDERBUFFER, rb);
        if (g_DeviceCaps.packedDepthStencil) {
            g_GL.RenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, width, height);
            g_GL.FramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, rb);
        } else {
            g_GL.RenderbufferStorage(GL_RENDERBUFFER, g_DeviceCaps.depth24 ? GL_DEPTH_COMPONENT24 : GL_DEPTH_COMPONENT16,
                                     width, height);
            g_GL.FramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, rb);
            if (g_DeviceCaps.separateStencil8) {
                GLuint sb = 0;
                g_GL.GenRenderbuffers(1, &sb);
                t->stencilRenderbuffer = sb;
                g_pConsole->Output("StencilID: %d\n", int(sb));
                g_GL.BindRenderbuffer(GL_RENDERBUFFER, sb);
                g_GL.RenderbufferStorage(GL_RENDERBUFFER, GL_STENCIL_INDEX8, width, height);
                g_GL.FramebufferRenderbuffer(GL_FRAMEBUFFER, GL_STENCIL_ATTACHMENT, GL_RENDERBUFFER, sb);
            }
        }
    }
    // A new target starts transparent black with its depth at the far plane.
    int vx, vy, vw, vh;
    // The device viewport is saved so the clear can cover the whole target and the caller's
    // viewport is restored afterwards.
    GR_Device_GetViewport(&vx, &vy, &vw, &vh);
    g_GL.Viewport(0, 0, width, height);
    g_GL.Scissor(0, 0, width, height);
    g_GL.ClearColor(0.0f, 0.0f, 0.0f, 0.0f);
    g_GL.ClearDepth(1.0);
    // The scissor test is turned off around the clear, since a clear honours the scissor
    // rectangle, and turned on again after.
    g_GL.Disable(GL_SCISSOR_TEST);
    g_GL.Clear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    g_GL.Enable(GL_SCISSOR_TEST);
    GR_Device_SetViewport(vx, vy, vw, vh);
    const GLenum status = g_GL.CheckFramebufferStatus(GL_FRAMEBUFFER);
    if (status != GL_FRAMEBUFFER_COMPLETE)
        g_pConsole->Output("CreateTexture(): Ooops frame buffer Kaput(1) 0x%04x (%d)\n", unsigned(status), int(status));
    // The new framebuffer was bound only for setup; the current target is bound again.
    BindFramebufferChecked(s_currentFramebuffer, "CreateFramebuffer");
}

// ---- stages ----------------------------------------------------------------

void GR_Texture_SelectUnit(int stage)
{
    // The cache avoids redundant glActiveTexture calls; the stage is stored even without a device,
    // and it is not range checked here.
    if (stage == s_activeUnit)
        return;
    s_activeUnit = stage;
    if (GR_Device_IsReady())
        g_GL.ActiveTexture(GLenum(GL_TEXTURE0 + stage));
}

int GR_Texture_ActiveUnit()
{
    return s_activeUnit;
}

PlatformTexture* GR_Texture_StageRecord(int stage)
{
    return stage >= 0 && stage < kStages ? s_stageRecord[stage] : nullptr;
}

void GR_MarkStageDirty(int stage)
{
    if (stage >= 0 && stage < kStages)
        s_stageDirty[stage] = 1;
}

// Rebinds the recorded texture of each dirty unit below count, bypassing the early return, then
// marks the unit clean.
void GR_Texture_RebindDirtyStages(int count)
{
    for (int s = 0; s < count && s < kStages; s++) {
        if (s_stageDirty[s] == 0)
            continue;
        s_forcedBind = true;
        GR_Texture_SetStage(s, g_RenderStateManager.StageTexture(s));
        s_forcedBind = false;
        s_stageDirty[s] = 0;
    }
}

void GR_Texture_SetStage(int stage, PlatformTexture* rec)
{
    // The state manager records the texture even for out-of-range stages or without a device, so a
    // later rebind pass still knows it.
    g_RenderStateManager.RecordStageTexture(stage, rec);
    if (stage < 0 || stage >= kStages)
        return;
    if (!GR_Device_IsReady())
        return;
    if (!s_forcedBind) {
        // A null record means the default texture; the early return needs the unit to already hold
        // it with a live GL texture.
        PlatformTexture* want = rec != nullptr ? rec : s_default;
        if (want != nullptr && s_stageRecord[stage] == want && want->glTexture >= 0)
            return;
    }
    GR_Texture_SelectUnit(stage);
    if (rec != nullptr) {
        // Sampling a texture while drawing into it is a feedback loop with an
        // undefined result: refuse a texture whose framebuffer is the bound
        // target or that is attached to it as an extra colour buffer.
        if (rec->framebuffer >= 0 && s_targetsInitialised) {
            // Checks only the top of the target stack: its framebuffer and its extra colour
            // attachments in slots 1..3.
            const TargetEntry& top = s_targets[s_targetDepth];
            bool bound = top.framebuffer != 0 && top.framebuffer == uint32_t(rec->framebuffer);
            for (int slot = 1; slot < 4 && !bound; slot++)
                bound = top.attachments[slot] != 0 && rec->glTexture >= 0 &&
                        top.attachments[slot] == uint32_t(rec->glTexture);
            if (bound) {
                g_pConsole->Output("Trying to set texture that is also bound as surface - bailing...\n");
                return;
            }
        }
        const int mode = int(g_RenderStateManager.GetAppliedSamplerState(stage, SS_MipEnable));
        // A missing texture or a mip state that disagrees with the stage's setting causes a full
        // re-upload before the bind.
        if (rec->glTexture < 0 || MipStateMismatch(rec, mode)) {
            PlatformTexture_ReleaseGL(rec);
            PlatformTexture_Upload(rec, true, mode);
        }
        g_TextureBindCount++;
        BindRecordOnActive(rec);
    } else {
        // Without a default texture a null record leaves the unit as it is.
        if (s_default == nullptr)
            return;
        if (s_default->glTexture < 0)
            PlatformTexture_Upload(s_default, false, -1);
        g_TextureBindCount++;
        BindRecordOnActive(s_default);
    }
    // Sampler parameters are applied to whatever was just bound.
    PlatformTexture_ApplySampler();
}

// ---- default texture -------------------------------------------------------

void GR_DefaultTexture_Create()
{
    // Creating twice keeps the existing default.
    if (s_default != nullptr)
        return;
    s_default = PlatformTexture_Create(16, 16, 0, 0, 6);
    // Every byte 0xFF: opaque white, so a draw with no texture shows its vertex colour unchanged.
    std::memset(s_default->pixels, 0xFF, 16 * 16 * 4);
    PlatformTexture_Upload(s_default, true, -1);
}

void GR_DefaultTexture_Free()
{
    if (s_default != nullptr)
        PlatformTexture_Free(s_default);
    s_default = nullptr;
}

void GR_DefaultTexture_Recreate()
{
    GR_DefaultTexture_Free();
    GR_DefaultTexture_Create();
}

void GR_DefaultTexture_BindActiveStage()
{
    if (s_default == nullptr || !GR_Device_IsReady())
        return;
    // The bind count grows only when the unit did not already record the default.
    if (s_stageRecord[s_activeUnit] != s_default)
        g_TextureBindCount++;
    if (s_default->glTexture < 0)
        PlatformTexture_Upload(s_default, false, -1);
    BindRecordOnActive(s_default);
    PlatformTexture_ApplySampler();
}

PlatformTexture* GR_DefaultTexture()
{
    return s_default;
}

int GR_MaxTextureSize()
{
    return g_DeviceCaps.maxTextureSize;
}

// ---- render targets --------------------------------------------------------

bool RenderTarget_Push()
{
    // Push copies the top entry so drawing continues on the same target until a bind changes the
    // new top.
    TargetsInit();
    if (s_targetDepth >= kTargetEntries - 1)
        return false;
    s_targets[s_targetDepth + 1] = s_targets[s_targetDepth];
    s_targetDepth++;
    return true;
}

int RenderTarget_Pop()
{
    TargetsInit();
    // Flushes before the target changes so batched vertices go to the target they were drawn for.
    GR_Batch_Flush();
    // Popping at depth 0 does nothing and returns 0; a real pop returns 1.
    if (s_targetDepth == 0)
        return 0;
    const TargetEntry& top = s_targets[s_targetDepth];
    // The extra attachments are detached from the framebuffer still bound before the one below is
    // bound.
    for (int slot = 1; slot < s_maxAttachments; slot++)
        if (top.attachments[slot] != 0)
            g_GL.FramebufferTexture2D(GL_FRAMEBUFFER, GLenum(GL_COLOR_ATTACHMENT0 + slot), GL_TEXTURE_2D, 0, 0);
    const TargetEntry& below = s_targets[s_targetDepth - 1];
    BindFramebufferChecked(below.framebuffer, "RenderTarget_Pop");
    s_currentFramebuffer = below.framebuffer;
    s_targetWidth = below.width;
    s_targetHeight = below.height;
    s_targetDepth--;
    if (s_targetDepth == 0)
        TargetYFlip = 1;
    return 1;
}

// Replaces the top entry's framebuffer and size; extra attachments belong to the old framebuffer
// and are detached from it first.
void RenderTarget_BindFramebuffer(uint32_t fbo, int width, int height)
{
    TargetsInit();
    TargetEntry& e = s_targets[s_targetDepth];
    if (e.framebuffer != 0) {
        for (int slot = 1; slot < s_maxAttachments; slot++) {
            if (e.attachments[slot] != 0) {
                g_GL.FramebufferTexture2D(GL_FRAMEBUFFER, GLenum(GL_COLOR_ATTACHMENT0 + slot), GL_TEXTURE_2D, 0, 0);
                e.attachments[slot] = 0;
            }
        }
    }
    BindFramebufferChecked(fbo, "RenderTarget_BindFramebuffer");
    e.framebuffer = fbo;
    e.width = width;
    e.height = height;
    s_currentFramebuffer = fbo;
    s_targetWidth = width;
    s_targetHeight = height;
    RenderTarget_SetDrawBuffers();
}

void RenderTarget_SetDrawBuffers()
{
    const TargetEntry& e = s_targets[s_targetDepth];
    // The window entry uses the draw buffer recorded in TargetsInit.
    if (e.framebuffer == 0) {
        g_GL.DrawBuffer(s_defaultDrawBuffer);
        return;
    }
    GLenum bufs[4];
    int n = 0;
    bufs[n++] = GL_COLOR_ATTACHMENT0;
    // E.g. only slot 2 set with 4 attachments allowed gives {ATTACHMENT0, ATTACHMENT2}.
    for (int slot = 1; slot < s_maxAttachments; slot++)
        if (e.attachments[slot] != 0)
            bufs[n++] = GLenum(GL_COLOR_ATTACHMENT0 + slot);
    g_GL.DrawBuffers(n, bufs);
}

bool RenderTarget_Bind(int slot, PlatformTexture* tex)
{
    TargetsInit();
    // Flushes before the target changes so batched vertices go to the old target.
    GR_Batch_Flush();
    if (slot < 0 || slot >= s_maxAttachments || tex == nullptr)
        return false;
    if (tex->glTexture < 0)
        PlatformTexture_Upload(tex, true, -1);
    // Slot 0 binds the texture's own framebuffer as the top entry; a texture without one changes
    // nothing yet still returns true.
    if (slot == 0) {
        if (tex->framebuffer >= 0) {
            RenderTarget_BindFramebuffer(uint32_t(tex->framebuffer), tex->width, tex->height);
            TargetYFlip = -1;
        }
        return true;
    }
    TargetEntry& e = s_targets[s_targetDepth];
    // Extra slots attach only when the top entry is a framebuffer; over the window nothing happens
    // and true is still returned.
    if (e.framebuffer != 0) {
        g_GL.FramebufferTexture2D(GL_FRAMEBUFFER, GLenum(GL_COLOR_ATTACHMENT0 + slot), GL_TEXTURE_2D,
                                  GLuint(tex->glTexture), 0);
        e.attachments[slot] = uint32_t(tex->glTexture);
        RenderTarget_SetDrawBuffers();
    }
    return true;
}

int RenderTarget_Depth()
{
    return s_targetDepth;
}

int GR_TargetWidth()
{
    return s_targetWidth;
}

int GR_TargetHeight()
{
    return s_targetHeight;
}

void GR_SetTargetSize(int width, int height)
{
    s_targetWidth = width;
    s_targetHeight = height;
}

// Forgets the stack and unit bindings for a new GL context; the next TargetsInit re-reads the
// limits.
void RenderTarget_Reset()
{
    s_targetsInitialised = false;
    s_targetDepth = 0;
    s_currentFramebuffer = 0;
    TargetYFlip = 1;
    for (int s = 0; s < kStages; s++) {
        s_stageRecord[s] = nullptr;
        s_stageDirty[s] = 1;
    }
    s_activeUnit = 0;
}

// ---- read-back -------------------------------------------------------------

namespace {

// Read-back sizes come from scripts: refuse empty ones and any whose byte
// count does not fit a 32-bit size.
bool ReadBackSizeOk(int w, int h)
{
    // E.g. 32768 x 16384 x 4 is 2^31 bytes, one past INT32_MAX, so it is refused.
    return w > 0 && h > 0 && int64_t(w) * h * 4 <= int64_t(INT32_MAX);
}

}  // namespace

uint8_t* GR_Core_ReadBackBuffer(int x, int y, int w, int h)
{
    if (!GR_Device_IsReady() || !ReadBackSizeOk(w, h))
        return nullptr;
    GR_Batch_Flush();
    const size_t row = size_t(w) * 4;
    auto* scratch = static_cast<uint8_t*>(KILN_ALLOC(row * h, false));
    g_GL.PixelStorei(GL_PACK_ALIGNMENT, 4);
    // GL rows start at the bottom: a window 600 high with y 10 and h 100 reads from row 490.
    g_GL.ReadPixels(x, Window_GetHeight() - y - h, w, h, GL_RGBA, GL_UNSIGNED_BYTE, scratch);
    auto* out = static_cast<uint8_t*>(KILN_ALLOC(row * h, false));
    // Rows are reversed so the first returned row is the top of the rectangle.
    for (int r = 0; r < h; r++)
        std::memcpy(out + size_t(r) * row, scratch + size_t(h - 1 - r) * row, row);
    KILN_FREE(scratch);
    return out;
}

uint8_t* PlatformTexture_ReadPixelsFromTarget(PlatformTexture* tex, int x, int y, int w, int h)
{
    if (tex == nullptr || tex->framebuffer < 0 || !GR_Device_IsReady() || !ReadBackSizeOk(w, h))
        return nullptr;
    GR_Batch_Flush();
    g_GL.PixelStorei(GL_PACK_ALIGNMENT, 4);
    g_GL.Flush();
    BindFramebufferChecked(tex->framebuffer, "ReadPixelsFromTarget");
    g_GL.Flush();
    auto* out = static_cast<uint8_t*>(KILN_ALLOC(size_t(w) * h * 4, false));
    // x and y are passed as given in the target's own coordinates, with no row flip.
    g_GL.ReadPixels(x, y, w, h, GL_RGBA, GL_UNSIGNED_BYTE, out);
    BindFramebufferChecked(s_currentFramebuffer, "ReadPixelsFromTarget");
    return out;
}

// Draws a textured quad of src into dst's framebuffer, so view, matrices and viewport are saved
// before and restored after.
void PlatformTexture_CopyRegion(PlatformTexture* dst, int x, int y, PlatformTexture* src, int sx, int sy, int w,
                                int h)
{
    if (dst == nullptr || src == nullptr || dst->framebuffer < 0 || !GR_Device_IsReady() || src->width <= 0 ||
        src->height <= 0)
        return;
    GR_Batch_Flush();
    float view[16], projection[16], world[16];
    GR_Core_GetMatrix(MATRIX_VIEW, view);
    GR_Core_GetMatrix(MATRIX_PROJECTION, projection);
    GR_Core_GetMatrix(MATRIX_WORLD, world);
    // The core's 2D view is kept too: its culling rectangle must not stay the
    // destination's after the copy.
    float viewX, viewY, viewW, viewH, viewAngle;
    GR_Core_GetView(&viewX, &viewY, &viewW, &viewH, &viewAngle);
    int vx, vy, vw, vh;
    GR_Device_GetViewport(&vx, &vy, &vw, &vh);
    BindFramebufferChecked(dst->framebuffer, "CopyRegion");
    const int flip = TargetYFlip;
    // TargetYFlip is -1 only while the view and viewport are set for dst, so they are set up the
    // way a texture target is, and then restored.
    TargetYFlip = -1;
    GR_Core_SetView(0, 0, float(dst->width), float(dst->height), 0);
    GR_Device_SetViewport(0, 0, dst->width, dst->height);
    TargetYFlip = flip;
    const uint32_t white[4] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
    const float fx = float(x), fy = float(y), fw = float(w), fh = float(h);
    const float corners[8] = {fx, fy, fx + fw, fy, fx + fw, fy + fh, fx, fy + fh};
    const float sw = float(src->width), sh = float(src->height);
    // Source coordinates are normalised: src 256 wide, sx 64 and w 32 give u 0.25 to 0.375.
    GR_Texture_CopyQuad(src, white, corners, float(sx) / sw, float(sy) / sh, float(sx + w) / sw, float(sy + h) / sh);
    // The quad must be drawn into dst before the view, matrices and framebuffer are put back.
    GR_Batch_Flush();
    GR_Core_SetView(viewX, viewY, viewW, viewH, viewAngle);
    GR_Core_SetMatrices(world, view, projection);
    GR_Device_SetViewport(vx, vy, vw, vh);
    BindFramebufferChecked(s_currentFramebuffer, "CopyRegion");
}

// The scale passed to Image_HalveForScale when decoding; records created with scalable false
// ignore it.
int g_TextureScale = 1;

uint8_t* PlatformTexture_ReadPixels(PlatformTexture* t, int x, int y, int w, int h)
{
    if (t == nullptr || !ReadBackSizeOk(w, h))
        return nullptr;
    // Records without a framebuffer are read from memory when the scale is not 1 or nothing is
    // uploaded; a rectangle outside the source size then gives nullptr.
    if (t->framebuffer < 0 && (g_TextureScale != 1 || t->glTexture < 0)) {
        const uint8_t* src = nullptr;
        uint8_t* decoded = nullptr;
        int sw = t->width, sh = t->height;
        if (t->imageData == nullptr) {
            src = reinterpret_cast<const uint8_t*>(t->pixels);
        } else {
            const uint32_t magic = t->imageSize >= 4 ? DataWord(t, 0) : 0;
            bool small = false;
            if (magic == kImageMagicRaw) {
                // Only 4-byte RAW data can be copied directly; 4-4-4-4 and PVR data leave src null
                // and fall through to the GL read.
                if (RawHeader(t, &sw, &sh, &small) && !small)
                    src = t->imageData + 16;
            } else if (magic == kImageMagicPng || magic == kImageMagicQoi || magic == kImageMagicQoiZip) {
                if (Image_DecodeRGBA(t->imageData, t->imageSize, &decoded, &sw, &sh))
                    src = decoded;
            } else if (!(t->imageSize >= 48 && std::memcmp(t->imageData + 44, "PVR!", 4) == 0)) {
                g_pConsole->Output("FAILED\n");
            }
        }
        if (src != nullptr) {
            uint8_t* out = nullptr;
            if (x >= 0 && y >= 0 && x <= sw - w && y <= sh - h) {
                out = static_cast<uint8_t*>(KILN_ALLOC(size_t(w) * h * 4, false));
                for (int r = 0; r < h; r++)
                    std::memcpy(out + size_t(r) * w * 4, src + (size_t(y + r) * sw + x) * 4, size_t(w) * 4);
            }
            KILN_FREE(decoded);
            return out;
        }
    }
    if (t->glTexture < 0 || !GR_Device_IsReady())
        return nullptr;
    GR_Batch_Flush();
    g_GL.PixelStorei(GL_PACK_ALIGNMENT, 4);
    g_GL.Flush();
    // A temporary framebuffer makes the texture readable with glReadPixels; it is deleted
    // afterwards and the current target bound again.
    GLuint fbo = 0;
    g_GL.GenFramebuffers(1, &fbo);
    g_GL.BindFramebuffer(GL_FRAMEBUFFER, fbo);
    g_GL.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, GLuint(t->glTexture), 0);
    g_GL.Flush();
    auto* out = static_cast<uint8_t*>(KILN_ALLOC(size_t(w) * h * 4, true));
    g_GL.ReadPixels(x, y, w, h, GL_RGBA, GL_UNSIGNED_BYTE, out);
    g_GL.DeleteFramebuffers(1, &fbo);
    BindFramebufferChecked(s_currentFramebuffer, "ReadPixels");
    return out;
}

// ---- window and screen target ---------------------------------------------

void Display_SetClientSize(int width, int height)
{
    s_clientWidth = width;
    s_clientHeight = height;
}

int Display_GetClientWidth()
{
    return s_clientWidth;
}

int Display_GetClientHeight()
{
    return s_clientHeight;
}

// Weak: the window layer's own definitions win where it is linked in (the
// runner); graphics alone (its tests) answers from Display_SetClientSize.
__attribute__((weak)) int Window_GetWidth()
{
    return s_clientWidth;
}

__attribute__((weak)) int Window_GetHeight()
{
    return s_clientHeight;
}

// A failure shows a message and exits the process, so this only ever returns true; without a
// device the texture is missing and that counts as failure.
bool Display_CreateScreenTarget(int width, int height)
{
    g_pConsole->Output("Display_CreateScreenTarget: %d x %d (window %d x %d)\n", width, height, s_clientWidth,
                       s_clientHeight);
    // Any previous screen target is freed first, so at most one exists.
    Display_FreeScreenTarget();
    s_screenTarget = PlatformTexture_Create(width, height, 0, PTC_RenderTarget, 6);
    if (s_screenTarget == nullptr || s_screenTarget->glTexture < 0 || s_screenTarget->framebuffer < 0) {
        char text[160];
        std::snprintf(text, sizeof text, "Unable to create a screen that is %d x %d - please ensure settings are correct",
                      width, height);
        ShowMessage(text);
        Error_ExitProcess(1);
    }
    return true;
}

void Display_FreeScreenTarget()
{
    if (s_screenTarget != nullptr)
        PlatformTexture_Free(s_screenTarget);
    s_screenTarget = nullptr;
}

PlatformTexture* Display_ScreenTarget()
{
    return s_screenTarget;
}
