// Run-time bitmaps: IBitmap, the abstract image of the platform layer, and
// its one implementation TBitmap; IBitmapLoader and BitmapLoader, which hand
// out the frames of a decoded image as TBitmaps.
//
// A bitmap's pixels live in one block from the memory manager laid out like a
// BMP file image without its two signature bytes:
//   0  u32 file size (0 in blocks made here)   4  u32 reserved
//   8  u32 offset of the pixels from the block start (52 in blocks made here)
//   12 the 40-byte information header: size 40, width, height, planes 1,
//      bits per pixel, compression 0, the rest 0
//   52 pixel rows, top row first, each `stride` bytes (no rounding to 4)
// Blocks made by Lock carry only the pixel offset.
//
// Format codes: 1 (1 bit a pixel), 2 (4), 3 (8), 4 (15), 5 (16), 6 (24),
// 7 and any other (32). Strides round partial bytes up (12 pixels at 1 bit:
// 2 bytes). A bitmap whose sizes are negative or whose block would pass the
// image limits (kImageMaxSide, kImageMaxBytes) has no pixels: Lock answers
// null. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int kBitmapPixelOffset = 52;
constexpr int kBitmapFormat32 = 7;

class IBitmap {
public:
    virtual ~IBitmap() = default;
    virtual void SetWidth(int width) = 0;
    virtual int GetWidth() const = 0;
    virtual void SetHeight(int height) = 0;
    virtual int GetHeight() const = 0;
    virtual void SetFormat(int format) = 0;
    virtual int GetFormat() const = 0;
    // The first pixel row, allocating a cleared block on first use; *rowOut
    // (when given) receives row `row`, *strideOut (when given) the stride.
    // Null when the bitmap can have no pixels.
    virtual uint8_t* Lock(int row, uint8_t** rowOut, int* strideOut) = 0;
    virtual void Unlock() = 0;
    virtual void Assign(IBitmap* other) = 0;
    virtual void FreeImage() = 0;
    virtual uint8_t* GetSourceBlock() = 0;
    virtual void AttachBlock(uint8_t* block, int size) = 0;
};

class TBitmap final : public IBitmap {
public:
    TBitmap() = default;
    ~TBitmap() override;
    TBitmap(const TBitmap&) = delete;
    TBitmap& operator=(const TBitmap&) = delete;

    void SetWidth(int width) override;
    int GetWidth() const override { return m_width; }
    void SetHeight(int height) override;
    int GetHeight() const override { return m_height; }
    void SetFormat(int format) override;
    int GetFormat() const override { return m_format; }
    uint8_t* Lock(int row, uint8_t** rowOut, int* strideOut) override;
    void Unlock() override {}
    // A copy of the other's block (its header's width, height, bits per
    // pixel and pixel offset), or no block when it has none.
    void Assign(IBitmap* other) override;
    void FreeImage() override;
    uint8_t* GetSourceBlock() override { return m_sourceBlock; }
    // Adopts a block of this layout holding 32-bit pixels; a header that
    // does not fit the block leaves the bitmap without pixels.
    void AttachBlock(uint8_t* block, int size) override;

    int GetStride() const { return m_stride; }
    int GetChangeCount() const { return m_changes; }
    const uint8_t* GetBlock() const { return m_block; }
    int GetBlockSize() const { return m_blockSize; }

private:
    void Recompute();
    bool SizeAllowed() const;

    uint8_t* m_block = nullptr;
    uint8_t* m_sourceBlock = nullptr;  // nothing in the runner sets it
    uint8_t* m_bits = nullptr;
    int32_t m_blockSize = 0;
    int32_t m_format = kBitmapFormat32;
    int32_t m_width = 0, m_height = 0;
    int32_t m_stride = 0;
    int32_t m_changes = -1;
};

// New TBitmaps (delete to free).
TBitmap* TBitmap_New();

class IBitmapLoader {
public:
    virtual ~IBitmapLoader() = default;
    virtual int GetFrameCount() const = 0;
    // A new bitmap owning a copy of frame n, or null when there is none.
    virtual IBitmap* GetFrame(int n) = 0;
};

class BitmapLoader final : public IBitmapLoader {
public:
    // One frame: the width x height 32-bit pixels as given, in a block of
    // this layout. A size beyond the limits gives no frames.
    BitmapLoader(const uint8_t* pixels, int width, int height);
    ~BitmapLoader() override;
    BitmapLoader(const BitmapLoader&) = delete;
    BitmapLoader& operator=(const BitmapLoader&) = delete;

    int GetFrameCount() const override { return m_frameCount; }
    IBitmap* GetFrame(int n) override;

private:
    uint8_t* m_block = nullptr;
    int32_t m_blockSize = 0;
    int32_t m_frameCount = 0;
};

BitmapLoader* BitmapLoader_NewFromPixels(const uint8_t* pixels, int width, int height);
// An image file (PNG, JPEG or GIF) decoded into a loader; null when it does
// not decode. With raiseScriptError a corrupt JPEG is raised as a script
// runtime error (inside a built-in).
BitmapLoader* BitmapLoader_NewFromFile(const uint8_t* data, size_t size, bool raiseScriptError);
