// CBitmap32: the in-memory 32-bit image that sprite, background and font
// code and the texture table pass around when images are added, cut,
// recoloured or turned into textures at run time.
//
// A pixel is one 32-bit word with the alpha in the top byte; the colour bytes
// keep the source's order (source bytes b0, b1, b2 become
// (b2 << 16) | (b1 << 8) | b0), so RGBA bytes in memory stay RGBA bytes. A
// pixel is transparent when its word is at most 0x00FFFFFF. The pixels come
// from the memory manager, width x height words, row 0 first, no padding.
//
// Makers never fail loudly: bad input (a missing or invalid source, a region
// outside it, negative sizes, sizes beyond kImageMaxSide / kImageMaxBytes)
// gives an invalid bitmap, and operations on an invalid bitmap do nothing or
// answer neutral values. Main thread only.
#pragma once

#include <cstdint>

class IBitmap;
class TBitmap;

struct BitmapPixelArray {
    int32_t length = 0;         // bytes
    uint32_t* pixels = nullptr;
};

class CBitmap32 {
public:
    CBitmap32() = default;
    virtual ~CBitmap32();
    CBitmap32(const CBitmap32&) = delete;
    CBitmap32& operator=(const CBitmap32&) = delete;

    // New bitmaps (delete to free).
    static CBitmap32* CreateCopy(const CBitmap32* other);
    // The w x h block whose top-left pixel is (x, y); invalid unless it lies
    // wholly within the source.
    static CBitmap32* CreateRegion(const CBitmap32* source, int x, int y, int w, int h);
    // Sizes of 0 count as 1; every pixel 0xFF000000 | the colour 0xBBGGRR
    // with red and blue exchanged.
    static CBitmap32* CreateFilled(int w, int h, uint32_t colour);
    // An opaque copy of a 24- or 32-bit bitmap (the first three bytes of each
    // pixel, alpha 255), then the clean-up passes when asked.
    static CBitmap32* CreateFromBitmap(IBitmap* bitmap, bool removeBackground, bool smooth);
    // A 32-bit bitmap's rows unchanged, alpha included, then the passes.
    static CBitmap32* CreateFromBitmapAlpha(IBitmap* bitmap, bool removeBackground, bool smooth);
    static CBitmap32* CreateFromBitmapChoice(IBitmap* bitmap, bool removeBackground, bool smooth, bool keepAlpha);

    // Nearest-neighbour resize; nothing when invalid, unchanged or refused.
    void Resize(int width, int height);
    // Four floats (left, top, right, bottom) in a memory-manager block owned
    // by the caller: the box of the pixels with non-zero alpha, starting from
    // (width - 1, height - 1, 0, 0); all 0 when invalid.
    float* GetOpaqueBounds() const;
    // Each alpha becomes min(alpha, (R + G + B) / 3 of the other's pixel)
    // over the rows and columns both have.
    void SetAlphaFromBitmap(const CBitmap32* other);
    // A new 32-bit TBitmap of the pixels (each word's bytes low first); null
    // when invalid.
    TBitmap* ToTBitmap() const;

    bool IsValid() const { return m_valid; }
    int GetWidth() const { return m_width; }
    int GetHeight() const { return m_height; }
    const BitmapPixelArray& GetPixelArray() const { return m_pixels; }

private:
    bool Allocate(int64_t width, int64_t height);
    void Convert(IBitmap* bitmap, bool keepAlpha, bool removeBackground, bool smooth);
    void RemoveBackground();
    void SmoothEdges();

    bool m_valid = false;
    int32_t m_width = 0;
    int32_t m_height = 0;
    BitmapPixelArray m_pixels;
};
