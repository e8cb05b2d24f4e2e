/*
 * CBitmap32 keeps width x height 32-bit words in one memory-manager block, and every maker goes
 * through Allocate, which frees and invalidates first, so a failed step leaves an empty invalid
 * bitmap. Convert copies the rows of a 24- or 32-bit IBitmap through Lock, going through a TBitmap
 * copy when the source reports another format, then may run RemoveBackground followed by
 * SmoothEdges, which works from the zero alphas the first pass leaves. Resize, GetOpaqueBounds and
 * SetAlphaFromBitmap work on the words in place, and ToTBitmap writes them out as a 32-bit
 * TBitmap.
 */
#include "graphics/Graphics_Bitmap32.h"

#include <cstring>

#include "foundation/MemoryManager.h"
#include "graphics/Graphics_Bitmap.h"
#include "graphics/Image_Decoders.h"

namespace {

constexpr uint32_t kAlphaMask = 0xFF000000u;
constexpr uint32_t kColourMask = 0x00FFFFFFu;
// What the edge pass takes from each pixel around a transparent one.
constexpr uint32_t kEdgeStep = 0x20u;

inline bool Transparent(uint32_t p)
{
    // Alpha byte zero: any word up to 0x00FFFFFF, whatever its colour.
    return p <= kColourMask;
}

}  // namespace

CBitmap32::~CBitmap32()
{
    KILN_FREE(m_pixels.pixels);
}

bool CBitmap32::Allocate(int64_t width, int64_t height)
{
    // Reset before the checks, so a refused size, and Allocate(0, 0) used as a reset, leave an
    // invalid, empty bitmap.
    KILN_FREE(m_pixels.pixels);
    m_pixels = {};
    m_valid = false;
    m_width = m_height = 0;
    if (width < 1 || height < 1 || !Image_SizeAllowed(uint64_t(width), uint64_t(height)))
        return false;
    m_pixels.length = int32_t(width * height * 4);
    m_pixels.pixels = static_cast<uint32_t*>(KILN_ALLOC(size_t(m_pixels.length), true));
    m_width = int32_t(width);
    m_height = int32_t(height);
    m_valid = true;
    return true;
}

CBitmap32* CBitmap32::CreateCopy(const CBitmap32* other)
{
    auto* b = new CBitmap32();
    // A null or invalid source still yields a new bitmap, invalid, never null.
    if (other != nullptr && other->m_valid && b->Allocate(other->m_width, other->m_height))
        std::memcpy(b->m_pixels.pixels, other->m_pixels.pixels, size_t(b->m_pixels.length));
    return b;
}

CBitmap32* CBitmap32::CreateRegion(const CBitmap32* source, int x, int y, int w, int h)
{
    auto* b = new CBitmap32();
    // The 64-bit sums keep x + w from wrapping; with a source 10 pixels wide, x 8 and w 3 reach 11
    // and are refused.
    if (source == nullptr || !source->m_valid || x < 0 || y < 0 || w < 1 || h < 1 ||
        int64_t(x) + w > source->m_width || int64_t(y) + h > source->m_height || !b->Allocate(w, h))
        return b;
    // Destination row r is w words from source row y + r starting at column x.
    for (int r = 0; r < h; r++)
        std::memcpy(b->m_pixels.pixels + size_t(r) * size_t(w),
                    source->m_pixels.pixels + size_t(y + r) * size_t(source->m_width) + size_t(x), size_t(w) * 4);
    return b;
}

CBitmap32* CBitmap32::CreateFilled(int w, int h, uint32_t colour)
{
    auto* b = new CBitmap32();
    // Sizes of 0 become 1, but negative sizes give an invalid bitmap.
    if (w < 0 || h < 0 || !b->Allocate(w > 0 ? w : 1, h > 0 ? h : 1))
        return b;
    // The low and third bytes trade places under full alpha: 0x112233 becomes 0xFF332211.
    const uint32_t p = kAlphaMask | ((colour & 0xFF) << 16) | (colour & 0xFF00) | ((colour >> 16) & 0xFF);
    for (int32_t i = 0; i < b->m_width * b->m_height; i++)
        b->m_pixels.pixels[i] = p;
    return b;
}

void CBitmap32::Convert(IBitmap* bitmap, bool keepAlpha, bool removeBackground, bool smooth)
{
    if (bitmap == nullptr)
        return;
    TBitmap copy;
    IBitmap* source = bitmap;
    int format = bitmap->GetFormat();
    // Alpha is kept only from a 32-bit source; any other format with keepAlpha leaves the bitmap
    // invalid before any copy.
    if (keepAlpha && format != kBitmapFormat32)
        return;
    if (format != 6 && format != kBitmapFormat32) {
        // Fewer bits a pixel: taken through a copy of the block; only the
        // 24- and 32-bit layouts convert (nothing in the runner makes others).
        copy.Assign(bitmap);
        source = &copy;
        // The copy's format comes from its block's header when it has one, so it can differ from
        // what the source reported.
        format = copy.GetFormat();
        if (format != 6 && format != kBitmapFormat32)
            return;
    }
    const int bytes = format == 6 ? 3 : 4;
    if (!Allocate(source->GetWidth(), source->GetHeight()))
        return;
    for (int y = 0; y < m_height; y++) {
        uint8_t* row = nullptr;
        int stride = 0;
        // A missing row, or one shorter than width x bytes (a 5-pixel 24-bit row needs 15),
        // discards everything through Allocate(0, 0).
        if (source->Lock(y, &row, &stride) == nullptr || row == nullptr || stride < m_width * bytes) {
            Allocate(0, 0);
            return;
        }
        uint32_t* out = m_pixels.pixels + size_t(y) * size_t(m_width);
        for (int x = 0; x < m_width; x++) {
            const uint8_t* p = row + size_t(x) * size_t(bytes);
            // Bytes b0, b1, b2 go to bits 0, 8 and 16, so the source's byte order is kept.
            const uint32_t alpha = keepAlpha ? uint32_t(p[3]) << 24 : kAlphaMask;
            out[x] = alpha | (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
        }
    }
    source->Unlock();
    // smooth has no effect unless removeBackground is set.
    if (removeBackground) {
        RemoveBackground();
        if (smooth)
            SmoothEdges();
    }
}

CBitmap32* CBitmap32::CreateFromBitmap(IBitmap* bitmap, bool removeBackground, bool smooth)
{
    auto* b = new CBitmap32();
    b->Convert(bitmap, false, removeBackground, smooth);
    return b;
}

CBitmap32* CBitmap32::CreateFromBitmapAlpha(IBitmap* bitmap, bool removeBackground, bool smooth)
{
    auto* b = new CBitmap32();
    b->Convert(bitmap, true, removeBackground, smooth);
    return b;
}

CBitmap32* CBitmap32::CreateFromBitmapChoice(IBitmap* bitmap, bool removeBackground, bool smooth, bool keepAlpha)
{
    return keepAlpha ? CreateFromBitmapAlpha(bitmap, removeBackground, smooth)
                     : CreateFromBitmap(bitmap, removeBackground, smooth);
}

// The bottom-left pixel's colour becomes transparent everywhere; then every
// transparent pixel takes the colour of its first opaque neighbour (left,
// right, above, below) so that filtering at the edges blends toward the
// image's own colours, not the key.
void CBitmap32::RemoveBackground()
{
    uint32_t* px = m_pixels.pixels;
    const int w = m_width, h = m_height;
    // Row h - 1, column 0; this runs only after a successful Allocate, so h is at least 1.
    const uint32_t key = px[size_t(w) * size_t(h - 1)] & kColourMask;
    for (int32_t i = 0; i < w * h; i++)
        if ((px[i] & kColourMask) == key)
            px[i] &= kColourMask;
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            uint32_t& p = px[size_t(y) * size_t(w) + size_t(x)];
            if (!Transparent(p))
                continue;
            const uint32_t* at = &p;
            const uint32_t* candidates[4] = {x > 0 ? at - 1 : nullptr, x < w - 1 ? at + 1 : nullptr,
                                             y > 0 ? at - w : nullptr, y < h - 1 ? at + w : nullptr};
            for (const uint32_t* c : candidates) {
                if (c != nullptr && !Transparent(*c)) {
                    // The copied colour keeps alpha 0, so a pixel filled earlier in the scan never
                    // serves as a source; colours spread one pixel deep.
                    p = *c & kColourMask;
                    break;
                }
            }
        }
    }
}

// Around each transparent pixel (in scan order, in place) the pixels of the
// 3 x 3 block lose kEdgeStep of alpha while they have that much.
void CBitmap32::SmoothEdges()
{
    uint32_t* px = m_pixels.pixels;
    const int w = m_width, h = m_height;
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            if (!Transparent(px[size_t(y) * size_t(w) + size_t(x)]))
                continue;
            for (int ny = y - 1; ny <= y + 1; ny++) {
                for (int nx = x - 1; nx <= x + 1; nx++) {
                    if (nx < 0 || ny < 0 || nx >= w || ny >= h)
                        continue;
                    uint32_t& q = px[size_t(ny) * size_t(w) + size_t(nx)];
                    // An opaque pixel beside one transparent pixel drops from 0xFF to 0xDF, beside
                    // two to 0xBF. A pixel brought to 0 becomes transparent and, since the pass is
                    // in place, starts its own 3 x 3 step if the scan has not reached it yet.
                    if ((q >> 24) >= kEdgeStep)
                        q -= kEdgeStep << 24;
                }
            }
        }
    }
}

void CBitmap32::Resize(int width, int height)
{
    if (!m_valid || (width == m_width && height == m_height) || width < 1 || height < 1 ||
        !Image_SizeAllowed(uint64_t(width), uint64_t(height)))
        return;
    auto* out = static_cast<uint32_t*>(KILN_ALLOC(size_t(width) * size_t(height) * 4, true));
    for (int y = 0; y < height; y++) {
        // Source index floor(y x old / new) in 64 bits: halving 4 rows samples rows 0 and 2;
        // doubling 2 columns samples 0, 0, 1, 1.
        const size_t sy = size_t(int64_t(y) * m_height / height);
        for (int x = 0; x < width; x++) {
            const size_t sx = size_t(int64_t(x) * m_width / width);
            out[size_t(y) * size_t(width) + size_t(x)] = m_pixels.pixels[sy * size_t(m_width) + sx];
        }
    }
    KILN_FREE(m_pixels.pixels);
    m_pixels.pixels = out;
    m_pixels.length = width * height * 4;
    m_width = width;
    m_height = height;
}

float* CBitmap32::GetOpaqueBounds() const
{
    // Allocated cleared, so an invalid bitmap answers four zeros.
    auto* box = static_cast<float*>(KILN_ALLOC(4 * sizeof(float), true));
    if (!m_valid)
        return box;
    // Bounds are inclusive pixel indices; with no pixel of non-zero alpha the start values remain,
    // left then exceeding right when the width is above 1.
    int left = m_width - 1, top = m_height - 1, right = 0, bottom = 0;
    for (int y = 0; y < m_height; y++) {
        for (int x = 0; x < m_width; x++) {
            if ((m_pixels.pixels[size_t(y) * size_t(m_width) + size_t(x)] & kAlphaMask) == 0)
                continue;
            left = x < left ? x : left;
            top = y < top ? y : top;
            right = x > right ? x : right;
            bottom = y > bottom ? y : bottom;
        }
    }
    box[0] = float(left);
    box[1] = float(top);
    box[2] = float(right);
    box[3] = float(bottom);
    return box;
}

void CBitmap32::SetAlphaFromBitmap(const CBitmap32* other)
{
    if (other == nullptr || !other->m_valid || !m_valid)
        return;
    const int w = m_width < other->m_width ? m_width : other->m_width;
    const int h = m_height < other->m_height ? m_height : other->m_height;
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            const uint32_t o = other->m_pixels.pixels[size_t(y) * size_t(other->m_width) + size_t(x)];
            // Example: bytes 0x90, 0x60, 0x30 give (144 + 96 + 48) / 3 = 96.
            const uint32_t grey = ((o & 0xFF) + ((o >> 8) & 0xFF) + ((o >> 16) & 0xFF)) / 3;
            uint32_t& p = m_pixels.pixels[size_t(y) * size_t(m_width) + size_t(x)];
            if ((p >> 24) > grey)
                p = (p & kColourMask) | (grey << 24);
        }
    }
}

TBitmap* CBitmap32::ToTBitmap() const
{
    if (!m_valid)
        return nullptr;
    TBitmap* b = TBitmap_New();
    // Format first, so each size setter's Recompute gives the 32-bit stride; the first Lock then
    // allocates the cleared block.
    b->SetFormat(kBitmapFormat32);
    b->SetWidth(m_width);
    b->SetHeight(m_height);
    for (int y = 0; y < m_height; y++) {
        uint8_t* row = nullptr;
        b->Lock(y, &row, nullptr);
        const uint32_t* src = m_pixels.pixels + size_t(y) * size_t(m_width);
        for (int x = 0; x < m_width; x++) {
            // Low byte first, alpha last: the layout Convert with keepAlpha reads back into the
            // same word.
            row[x * 4 + 0] = uint8_t(src[x]);
            row[x * 4 + 1] = uint8_t(src[x] >> 8);
            row[x * 4 + 2] = uint8_t(src[x] >> 16);
            row[x * 4 + 3] = uint8_t(src[x] >> 24);
        }
    }
    b->Unlock();
    return b;
}
