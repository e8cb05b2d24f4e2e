// CSprite: the record's housekeeping (clearing, textures and entries of
// run-time frames, read-back), its bounding box and its collision masks.
#include "assets/Sprite_Class.h"
#include "assets/Skeleton_Sprite.h"
#include "assets/Sprite_NineSlice.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "foundation/MemoryManager.h"
#include "graphics/Graphics_Bitmap32.h"
#include "graphics/Graphics_TextureTable.h"
#include "graphics/TexturesM.h"

// Stores the affine 2D transform in the row-major layout the header gives, so the argument order
// (a, c, tx, b, d, ty) is not the storage order: a and b fill row 0 (m[0], m[1]), c and d fill row
// 1 (m[4], m[5]), and tx, ty fill row 3 (m[12], m[13]).
void VectorMatrix::Set(float a, float c, float tx, float b, float d, float ty)
{
    // Zeroing first matters when a matrix is reused: every entry that Set does not write must be 0
    // for the transform to stay affine.
    std::fill(m, m + 16, 0.0f);
    m[0] = a;
    m[1] = b;
    m[4] = c;
    m[5] = d;
    m[10] = 1;
    m[12] = tx;
    m[13] = ty;
    m[15] = 1;
}

// The function pointers stay null until the sequence player installs them, and every call site
// checks for null first.
SpriteSequenceHooksT SpriteSequenceHooks;

CSprite::CSprite()
{
    precise = true;
    // On a fresh object Clear finds nothing to free: the skeleton, sequence and nine-slice are
    // null and the containers are empty. It only applies the defaults.
    Clear();
}

CSprite::~CSprite()
{
    Clear();
}

void CSprite::Clear()
{
    if (skeleton != nullptr) {
        skeleton->Free();
        skeleton.reset();
    }
    FreeMasks();
    FreeTextures();
    textureIds.clear();
    // Owned entries are unregistered while the unique_ptrs still hold them, before
    // ownedEntries.clear() destroys them.
    for (const std::unique_ptr<TPageEntry>& e : ownedEntries)
        TPageEntry_Unregister(e.get());
    ownedEntries.clear();
    entriesOwned = false;
    // frames may point into the file image or into ownedEntries. Clearing it frees nothing, and by
    // this point the owned entries are already gone.
    frames.clear();
    frameBitmaps.clear();
    if (vector != nullptr) {
        // The textures the block's bitmaps and gradients were decoded into.
        for (VectorItem& item : vector->items) {
            if (item.textureId >= 0)
                GR_Texture_Free(item.textureId);
            for (VectorSubShape& sub : item.subShapes)
                for (VectorFillStyle& f : sub.fills)
                    if (f.rampTexture >= 0)
                        GR_Texture_Free(f.rampTexture);
        }
        vector.reset();
    }
    sequenceOffset = 0;
    // Without an installed release hook the sequence pointer is simply dropped.
    if (sequence != nullptr && SpriteSequenceHooks.release != nullptr)
        SpriteSequenceHooks.release(sequence);
    sequence = nullptr;
    frameKeys.clear();
    // Detaching here may delete the old nine-slice object (see SetNineSlice) and clears the
    // nineSlice flag through SyncNineSlice.
    SetNineSlice(nullptr);
    // Stored masks live in the file image, so the pointer is reset, not freed.
    storedMasks = nullptr;
    width = height = 1;
    originX = originY = 0;
    bboxLeft = bboxTop = bboxRight = bboxBottom = 0;
    bboxMode = 0;
    frameCount = 0;
    kind = 0;
    transparent = true;
    smooth = false;
    preload = true;
    precise = true;
    name = nullptr;
    index = 0;
}

// ---- masks ----------------------------------------------------------------------------------

namespace {

// Each mask row is padded to whole bytes. For example, a 10 x 3 sprite needs (10 + 7) / 8 = 2
// bytes per row, so 6 bytes in all. A size of zero or less gives 0.
size_t MaskBytes(int32_t width, int32_t height)
{
    return width > 0 && height > 0 ? size_t((width + 7) / 8) * size_t(height) : 0;
}

// Gives a true modulo for negative frames, so Wrap(-1, 4) is 3, not -1. count must be nonzero;
// every caller checks this before calling.
inline int32_t Wrap(int32_t n, int32_t count)
{
    int32_t m = n % count;
    return m < 0 ? m + count : m;
}

inline uint32_t AlphaOf(uint32_t pixel)
{
    return pixel >> 24;
}

// Mask kind 0 from a frame bitmap, or a shape (2 ellipse, 3 diamond, other
// none) over the box; base (when given) OR-ed in.
void SpriteMask_Build(const float* box, std::vector<uint8_t>& mask, int32_t width, const CBitmap32* frame,
                      int32_t maskKind, const std::vector<uint8_t>* base)
{
    // Bits run most significant first within each byte. Pixel x = 10 lands in byte 1 under bit
    // 0x80 >> 2 = 0x20.
    const size_t stride = size_t((width + 7) / 8);
    // Kind 0 only ORs bits in and never clears, so callers pass a zeroed vector.
    if (maskKind == 0) {
        if (frame != nullptr && frame->IsValid()) {
            const int32_t w = std::min(width, frame->GetWidth());
            // The row count comes from the mask's size, so the mask is never overrun. The max with
            // 1 avoids a division by zero when width is 0 or less.
            const int32_t h = std::min(int32_t(mask.size() / std::max<size_t>(stride, 1)), frame->GetHeight());
            const uint32_t* px = frame->GetPixelArray().pixels;
            for (int32_t y = 0; y < h; ++y)
                for (int32_t x = 0; x < w; ++x)
                    if (AlphaOf(px[size_t(y) * size_t(frame->GetWidth()) + size_t(x)]) > 0)
                        mask[size_t(y) * stride + size_t(x >> 3)] |= uint8_t(0x80u >> (x & 7));
        }
    } else {
        std::fill(mask.begin(), mask.end(), 0);
        const double left = box[0], top = box[1], right = box[2], bottom = box[3];
        const double cx = (left + right) / 2, cy = (top + bottom) / 2;
        // The radii are half the box plus half a pixel. For a box from 0 to 9, cx is 4.5 and rx is
        // 5.0, so the centres of the edge pixels fall inside the ellipse.
        const double rx = cx - left + 0.5, ry = cy - top + 0.5;
        if (rx > 0 && ry > 0) {
            // The box is walked inclusively from its truncated corners. Points left of column 0,
            // above row 0, at or past width, or below the mask's last row are skipped, so a box
            // larger than the sprite is clipped.
            for (int32_t i = int32_t(std::trunc(top)); i <= int32_t(std::trunc(bottom)); ++i)
                for (int32_t j = int32_t(std::trunc(left)); j <= int32_t(std::trunc(right)); ++j) {
                    const double dx = (j - cx) / rx, dy = (i - cy) / ry;
                    bool solid = false;
                    if (maskKind == 2)
                        solid = dx * dx + dy * dy < 1;
                    else if (maskKind == 3)
                        solid = std::fabs(dx) + std::fabs(dy) < 1;
                    // Any maskKind other than 2 or 3 leaves this branch's mask empty, apart from
                    // base.
                    if (!solid || j < 0 || i < 0 || j >= width)
                        continue;
                    const size_t at = size_t(i) * stride + size_t(j >> 3);
                    if (at < mask.size())
                        mask[at] |= uint8_t(0x80u >> (j & 7));
                }
        }
    }
    // base lets every frame share the bits of one mask; only the overlapping bytes are ORed in.
    if (base != nullptr)
        for (size_t k = 0; k < mask.size() && k < base->size(); ++k)
            mask[k] |= (*base)[k];
}

} // namespace

const uint8_t* CSprite::MaskBits(int32_t frame) const
{
    // Built masks take precedence over stored ones.
    if (!builtMasks.empty()) {
        const int32_t n = separateMasks ? Wrap(frame, int32_t(builtMasks.size())) : 0;
        const std::vector<uint8_t>& m = builtMasks[size_t(n)];
        // Returns null when a built mask is smaller than the current size needs, for example after
        // the sprite has grown since the masks were built.
        return m.size() >= MaskBytes(width, height) && !m.empty() ? m.data() : nullptr;
    }
    if (storedMasks != nullptr && storedMaskCount > 0) {
        const int32_t n = separateMasks ? Wrap(frame, storedMaskCount) : 0;
        // Stored masks are laid out back to back in the file, each MaskBytes long, so frame n
        // starts n masks in.
        return storedMasks + size_t(n) * MaskBytes(width, height);
    }
    return nullptr;
}

void CSprite::FreeMasks()
{
    // Only built masks are dropped; the stored-mask pointer is left alone.
    builtMasks.clear();
    masksOwned = false;
}

void CSprite::BuildMasks()
{
    FreeMasks();
    // Masks are built only for precise, transparent, kind-0 sprites whose frames are run-time
    // entries.
    if (!precise || !transparent || kind != 0 || frameCount <= 0 || !entriesOwned)
        return;
    const size_t bytes = MaskBytes(width, height);
    for (int32_t n = 0; n < frameCount; ++n) {
        // A frame with no bitmap still gets a zeroed mask, so the mask count always equals
        // frameCount.
        std::vector<uint8_t> mask(bytes, 0);
        const CBitmap32* frame = size_t(n) < frameBitmaps.size() ? frameBitmaps[size_t(n)].get() : nullptr;
        SpriteMask_Build(nullptr, mask, width, frame, 0, nullptr);
        builtMasks.push_back(std::move(mask));
    }
    masksOwned = true;
}

void CSprite::SetCollisionMask(bool separate, int32_t mode, const float* box, int32_t maskKind, uint32_t tolerance)
{
    // Vector and kind-1 sprites return before FreeMasks, so their masks stay as they are.
    if (vectorBody || kind == 1)
        return;
    FreeMasks();
    // Frames of the data file keep their stored masks and box.
    if (!frames.empty() && !entriesOwned)
        return;
    bboxMode = mode;
    // A mode outside 0..2 only records bboxMode and leaves the box as it is.
    if (mode == 2) {
        bboxLeft = std::clamp(box[0], 0.0f, float(width - 1));
        bboxTop = std::clamp(box[1], 0.0f, float(height - 1));
        bboxRight = std::clamp(box[2], 0.0f, float(width - 1));
        bboxBottom = std::clamp(box[3], 0.0f, float(height - 1));
    } else if (mode == 1) {
        bboxLeft = bboxTop = 0;
        bboxRight = float(width - 1);
        bboxBottom = float(height - 1);
    } else if (mode == 0) {
        // The extremes start inverted so the first pixel that passes the test sets all four sides.
        float l = FLT_MAX, t = FLT_MAX, r = -FLT_MAX, b = -FLT_MAX;
        if (frameCount == 0)
            l = t = r = b = 0;
        bool any = false;
        for (size_t n = 0; n < frameBitmaps.size(); ++n) {
            const CBitmap32* f = frameBitmaps[n].get();
            if (f == nullptr || !f->IsValid())
                continue;
            const uint32_t* px = f->GetPixelArray().pixels;
            // The crop of a frame's own entry: its pixels with alpha above 0.
            int32_t cl = INT32_MAX, ct = INT32_MAX, cr = -1, cb = -1;
            for (int32_t y = 0; y < f->GetHeight(); ++y)
                for (int32_t x = 0; x < f->GetWidth(); ++x) {
                    const uint32_t p = px[size_t(y) * size_t(f->GetWidth()) + size_t(x)];
                    // tolerance is alpha << 24 and is compared against the unshifted alpha byte. A
                    // tolerance of 0 counts any pixel with alpha 1 or more; 0x7F000000 counts only
                    // pixels with alpha 128 or more.
                    if ((p & 0xFF000000u) > tolerance) {
                        any = true;
                        l = std::min(l, float(x));
                        t = std::min(t, float(y));
                        r = std::max(r, float(x));
                        b = std::max(b, float(y));
                    }
                    // The entry's crop ignores tolerance and keeps every pixel that is not fully
                    // transparent.
                    if (AlphaOf(p) > 0) {
                        cl = std::min(cl, x);
                        ct = std::min(ct, y);
                        cr = std::max(cr, x);
                        cb = std::max(cb, y);
                    }
                }
            if (entriesOwned && n < frames.size() && frames[n] != nullptr) {
                // Set from the uncropped frame every time, so a second call
                // crops the same way as the first.
                TPageEntry* e = frames[n];
                // A frame that is fully transparent gets a 1 x 1 entry at 0, 0 instead of an empty
                // one.
                if (cr < 0) {
                    e->xOffset = e->yOffset = 0;
                    e->cropWidth = e->cropHeight = 1;
                    e->x = e->y = 0;
                    e->w = e->h = 1;
                } else {
                    e->xOffset = int16_t(cl);
                    e->yOffset = int16_t(ct);
                    e->cropWidth = uint16_t(cr - cl + 1);
                    e->cropHeight = uint16_t(cb - ct + 1);
                    e->x = uint16_t(cl);
                    e->y = uint16_t(ct);
                    e->w = e->cropWidth;
                    e->h = e->cropHeight;
                }
            }
        }
        // If no pixel passes the tolerance in any frame, the box becomes all zeros.
        if (!any)
            l = t = r = b = 0;
        bboxLeft = l;
        bboxTop = t;
        bboxRight = r;
        bboxBottom = b;
    }
    // Kind 1 sets the box but builds no masks.
    if (maskKind == 1)
        return;
    // The shape masks follow the box just set, so mode 2's clamped box or mode 0's computed box
    // shapes them.
    const float shape[4] = {bboxLeft, bboxTop, bboxRight, bboxBottom};
    const size_t bytes = MaskBytes(width, height);
    for (int32_t n = 0; n < frameCount; ++n) {
        std::vector<uint8_t> mask(bytes, 0);
        const CBitmap32* frame = size_t(n) < frameBitmaps.size() ? frameBitmaps[size_t(n)].get() : nullptr;
        // When masks are not separate, each mask after the first also carries frame 0's bits. The
        // pointer to builtMasks[0] is used before the next push_back can move the vector's
        // storage.
        SpriteMask_Build(shape, mask, width, frame, maskKind, separate || n == 0 ? nullptr : &builtMasks[0]);
        builtMasks.push_back(std::move(mask));
    }
    masksOwned = true;
}

// ---- bounding box ---------------------------------------------------------------------------

void CSprite::ComputeCullRadius()
{
    int32_t best = 0;
    // The four corners lie at these x and y distances from the origin. int64 keeps the squares
    // from overflowing.
    for (int64_t dx : {int64_t(originX), int64_t(width) - originX})
        for (int64_t dy : {int64_t(originY), int64_t(height) - originY}) {
            const float root = std::sqrt(float(dx * dx + dy * dy));
            // For example, a 32 x 32 sprite with its origin at 16, 16 gives sqrt(512) ≈ 22.6,
            // rounded up to 23. The result is capped at INT32_MAX / 2.
            best = std::max(best, int32_t(std::min(std::ceil(root), float(INT32_MAX / 2))));
        }
    cullRadius = best;
}

void CSprite::ComputeBoundingBox()
{
    ComputeCullRadius();
    // A manual box is kept, but the cull radius above is still refreshed.
    if (bboxMode == 2)
        return;
    if (bboxMode == 1 || !transparent) {
        bboxLeft = bboxTop = 0;
        bboxRight = float(width - 1);
        bboxBottom = float(height - 1);
    }
    // With no frames the box collapses to zeros, even after the full box set just above.
    if (frameCount == 0) {
        bboxLeft = bboxTop = bboxRight = bboxBottom = 0;
        return;
    }
    if (vectorBody || kind == 1) {
        if (vector != nullptr) {
            bboxLeft = vector->timeline.minX;
            bboxTop = vector->timeline.minY;
            bboxRight = vector->timeline.maxX;
            bboxBottom = vector->timeline.maxY;
        }
        return;
    }
    if (bboxMode == 1)
        return;
    // When no bitmaps are held, they are read back from the textures only for this measurement and
    // then discarded, so the sprite keeps no extra memory.
    const bool readBack = frameBitmaps.empty();
    if (readBack && !BuildFrameBitmapsFromTextures()) {
        frameBitmaps.clear();
        // On a failed read-back the box keeps its earlier values.
        return;
    }
    // The box starts inverted, at (width - 1, height - 1) to (0, 0). If no frame reports bounds,
    // it stays that way.
    float l = float(width - 1), t = float(height - 1), r = 0, b = 0;
    for (const std::unique_ptr<CBitmap32>& f : frameBitmaps) {
        if (f == nullptr)
            continue;
        float* bounds = f->GetOpaqueBounds();
        if (bounds == nullptr)
            continue;
        l = std::min(l, bounds[0]);
        t = std::min(t, bounds[1]);
        r = std::max(r, bounds[2]);
        b = std::max(b, bounds[3]);
        // GetOpaqueBounds returns an allocated array, which the caller must free.
        KILN_FREE(bounds);
    }
    bboxLeft = l;
    bboxTop = t;
    bboxRight = r;
    bboxBottom = b;
    if (readBack)
        frameBitmaps.clear();
}

void CSprite::SetBBoxMode(int32_t mode)
{
    // Values outside 0..2, and the current mode, are ignored, so no needless recomputation
    // happens.
    if (mode < 0 || mode > 2 || mode == bboxMode)
        return;
    bboxMode = mode;
    ComputeBoundingBox();
}

void CSprite::SetManualBBox(const float* box)
{
    // Only mode 2 accepts a manual box. Unlike mode 2 in SetCollisionMask, the box is not clamped
    // to the sprite.
    if (bboxMode != 2)
        return;
    bboxLeft = box[0];
    bboxTop = box[1];
    bboxRight = box[2];
    bboxBottom = box[3];
}

// ---- textures and entries -------------------------------------------------------------------

void CSprite::FreeTextures()
{
    for (int32_t& id : textureIds) {
        if (id >= 0)
            GR_Texture_Free(id);
        // The slots stay, holding -1, so indices still line up with the frames until the vector is
        // cleared.
        id = -1;
    }
}

void CSprite::CreateTextures()
{
    // File sprites keep their file textures.
    if (!frames.empty() && !entriesOwned)
        return;
    FreeTextures();
    textureIds.clear();
    for (const std::unique_ptr<CBitmap32>& f : frameBitmaps)
        textureIds.push_back(GR_Texture_CreateFromBitmap32(f.get()));
}

void CSprite::CreateFrameEntries()
{
    // Entries of the data file are never replaced.
    if (!frames.empty() && !entriesOwned)
        return;
    for (const std::unique_ptr<TPageEntry>& e : ownedEntries)
        TPageEntry_Unregister(e.get());
    ownedEntries.clear();
    frames.clear();
    for (size_t n = 0; n < frameBitmaps.size(); ++n) {
        const CBitmap32* f = frameBitmaps[n].get();
        auto e = std::make_unique<TPageEntry>();
        const uint16_t w = f != nullptr ? uint16_t(f->GetWidth()) : 0, h = f != nullptr ? uint16_t(f->GetHeight()) : 0;
        e->x = e->y = 0;
        e->w = e->cropWidth = e->frameWidth = w;
        e->h = e->cropHeight = e->frameHeight = h;
        e->xOffset = e->yOffset = 0;
        // Call CreateTextures first; otherwise an entry finds no id and gets -1. The id is
        // narrowed to 16 bits.
        e->textureId = int16_t(n < textureIds.size() ? textureIds[n] : -1);
        TPageEntry_RegisterRunnerMade(e.get());
        frames.push_back(e.get());
        ownedEntries.push_back(std::move(e));
    }
    // With no bitmaps, frames is left empty, so later calls to the guards above still proceed.
    entriesOwned = !frameBitmaps.empty();
}

bool CSprite::BuildFrameBitmapsFromTextures()
{
    if (vectorBody || kind == 1)
        return false;
    frameBitmaps.clear();
    for (const TPageEntry* e : frames) {
        // Any frame that fails stops the read with false and leaves frameBitmaps partly filled;
        // the caller clears it.
        if (e == nullptr || e->w == 0 || e->h == 0)
            return false;
        CTexture* texture = GR_Texture_Get(e->textureId, false, true, true, false);
        if (texture == nullptr || texture->platform == nullptr)
            return false;
        uint8_t* rgba = PlatformTexture_ReadPixels(texture->platform, e->x, e->y, e->w, e->h);
        if (rgba == nullptr)
            return false;
        // s is the integer ratio of an entry's crop width to the sprite's width, and at least 1.
        // The frame size and offsets are divided by s, while the read pixels are placed one to one
        // and clipped to the frame.
        const int32_t s = width > 0 && e->cropWidth / width > 0 ? e->cropWidth / width : 1;
        const int32_t fw = std::max(1, e->frameWidth / s), fh = std::max(1, e->frameHeight / s);
        std::unique_ptr<CBitmap32> bitmap(CBitmap32::CreateFilled(fw, fh, 0));
        if (bitmap == nullptr || !bitmap->IsValid()) {
            KILN_FREE(rgba);
            return false;
        }
        uint32_t* px = bitmap->GetPixelArray().pixels;
        std::fill(px, px + size_t(fw) * size_t(fh), 0u);
        const int32_t ox = e->xOffset / s, oy = e->yOffset / s;
        for (int32_t y = 0; y < e->h; ++y) {
            const int32_t ty = oy + y;
            if (ty < 0 || ty >= fh)
                continue;
            for (int32_t x = 0; x < e->w; ++x) {
                const int32_t tx = ox + x;
                if (tx < 0 || tx >= fw)
                    continue;
                uint32_t word;
                // memcpy reads the pixel word from the byte buffer whatever its alignment.
                memcpy(&word, rgba + (size_t(y) * e->w + size_t(x)) * 4, 4);
                px[size_t(ty) * size_t(fw) + size_t(tx)] = word;
            }
        }
        KILN_FREE(rgba);
        frameBitmaps.push_back(std::move(bitmap));
    }
    return true;
}

void CSprite::SetNineSlice(CNineSliceData* data)
{
    CNineSliceData* previous = m_nineSlice;
    m_nineSlice = data;
    if (data != nullptr) {
        // One proxy is made and reused while any object is attached. The write barrier tells the
        // collector that the proxy now references data.
        if (m_proxy == nullptr)
            m_proxy = new Sprite_GCProxy(this);
        GC_WriteBarrier(m_proxy, data);
    } else if (m_proxy != nullptr) {
        m_proxy->Detach();
        m_proxy = nullptr;
    }
    // Without a game's collector no script can hold the object, and nothing
    // would ever free it; with one, a script may still hold it, so it is
    // left to the collector.
    if (previous != nullptr && previous != data && g_pRootContainer == nullptr)
        delete previous;
    // Runs last, so the world's fields match whatever is attached now.
    SyncNineSlice();
}

void CSprite::SyncNineSlice()
{
    nineSlice = m_nineSlice != nullptr && m_nineSlice->enabled;
    // When detached, only the flag is cleared; the old insets remain.
    if (m_nineSlice != nullptr) {
        nineInsets[0] = m_nineSlice->left;
        nineInsets[1] = m_nineSlice->top;
        nineInsets[2] = m_nineSlice->right;
        nineInsets[3] = m_nineSlice->bottom;
    }
}

bool CSprite::NineSliceOn() const
{
    return m_nineSlice != nullptr && m_nineSlice->enabled;
}

int64_t CSprite::GetFrameTexture(int32_t n) const
{
    if (vectorBody || kind == 1 || frameCount <= 0)
        return -1;
    // Frames wrap: with 3 frames, n = 5 gives frame 2 and n = -1 gives frame 2.
    const int32_t k = Wrap(n, frameCount);
    if (!frames.empty())
        return size_t(k) < frames.size() ? int64_t(reinterpret_cast<intptr_t>(frames[size_t(k)])) : -1;
    return size_t(k) < textureIds.size() ? textureIds[size_t(k)] : -1;
}

void CSprite::GetFrameBounds(int32_t n, float* bounds) const
{
    std::fill(bounds, bounds + 4, 0.0f);
    // Unlike GetFrameTexture, n does not wrap; out of range gives zeros.
    if (n < 0 || n >= frameCount)
        return;
    if (vector != nullptr && size_t(n) < vector->timeline.frames.size()) {
        const float* b = vector->timeline.frames[size_t(n)].bounds;
        bounds[0] = b[0];
        // Vector frame bounds are stored as min x, max x, min y, max y, so they are reordered here
        // into left, top, right, bottom.
        bounds[1] = b[2];
        bounds[2] = b[1];
        bounds[3] = b[3];
    } else if (!frames.empty()) {
        const TPageEntry* e = size_t(n) < frames.size() ? frames[size_t(n)] : nullptr;
        if (e != nullptr) {
            bounds[0] = e->xOffset;
            bounds[1] = e->yOffset;
            // Right and bottom are exclusive here: the offset plus the crop size.
            bounds[2] = float(e->xOffset + e->cropWidth);
            bounds[3] = float(e->yOffset + e->cropHeight);
        }
    } else if (size_t(n) < frameBitmaps.size() && frameBitmaps[size_t(n)] != nullptr) {
        float* b = frameBitmaps[size_t(n)]->GetOpaqueBounds();
        if (b != nullptr) {
            std::copy(b, b + 4, bounds);
            KILN_FREE(b);
        }
    }
}
