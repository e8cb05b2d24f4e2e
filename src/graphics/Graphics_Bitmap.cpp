/*
 * TBitmap keeps its pixels in one header-carrying block, and BitmapLoader hands out copies of such
 * a block as new TBitmaps. The setters store a size or format and call Recompute, which refreshes
 * the stride. Lock allocates a cleared block on first use. Assign and AttachBlock instead take a
 * block and check its stored pixel offset and sizes against its byte count before pointing m_bits
 * into it; a block that fails is still owned but gives no pixels.
 */
#include "graphics/Graphics_Bitmap.h"

#include <cstddef>
#include <cstring>

#include "foundation/MemoryManager.h"
#include "foundation/Support_Bytes.h"
#include "graphics/Image_Decoders.h"

namespace {

// Indexed by format code; entry 0 is never read because BitsOf sends codes outside 1..7 straight
// to 32.
constexpr int kBitsPerPixel[8] = {32, 1, 4, 8, 15, 16, 24, 32};

int BitsOf(int format)
{
    return format >= 1 && format <= 7 ? kBitsPerPixel[format] : 32;
}

int FormatOfBits(int bits)
{
    // Only codes 1..6 are searched, so 32 bits and any depth not in the table give code 7; 15
    // gives 4, 24 gives 6.
    for (int f = 1; f <= 6; f++)
        if (kBitsPerPixel[f] == bits)
            return f;
    return kBitmapFormat32;
}

// Bytes a row of `width` pixels takes, partial bytes rounded up.
int64_t StrideOf(int format, int64_t width)
{
    const int bits = BitsOf(format);
    // 15-bit pixels take two whole bytes. Examples: 12 pixels at 1 bit give (12 + 7) / 8 = 2
    // bytes, 5 at 24 bits give 15, 10 at 15 bits give 20.
    return bits == 15 ? width * 2 : (width * bits + 7) / 8;
}

void Store32(uint8_t* p, uint32_t v)
{
    std::memcpy(p, &v, 4);
}

// The header of a block made here for width x height 32-bit pixels.
void WriteHeader(uint8_t* block, int width, int height)
{
    // Fields not written here keep the zeros of the cleared allocation.
    Store32(block + 8, kBitmapPixelOffset);
    Store32(block + 12, 40);
    Store32(block + 16, uint32_t(width));
    Store32(block + 20, uint32_t(height));
    block[24] = 1;  // planes
    block[26] = 32;  // bits per pixel
}

}  // namespace

TBitmap::~TBitmap()
{
    KILN_FREE(m_block);
}

TBitmap* TBitmap_New()
{
    return new TBitmap();
}

bool TBitmap::SizeAllowed() const
{
    // The product is taken in 64 bits so a huge height x stride cannot wrap before the limit test.
    return m_width >= 0 && m_height >= 0 && m_width <= kImageMaxSide && m_height <= kImageMaxSide &&
           uint64_t(m_height) * uint64_t(StrideOf(m_format, m_width)) <= kImageMaxBytes;
}

void TBitmap::Recompute()
{
    m_changes++;
    m_stride = m_width >= 0 && m_width <= kImageMaxSide ? int(StrideOf(m_format, m_width)) : 0;
}

void TBitmap::SetWidth(int width)
{
    m_width = width;
    Recompute();
}

void TBitmap::SetHeight(int height)
{
    m_height = height;
    Recompute();
}

void TBitmap::SetFormat(int format)
{
    m_format = format;
    Recompute();
}

uint8_t* TBitmap::Lock(int row, uint8_t** rowOut, int* strideOut)
{
    if (m_block == nullptr) {
        if (!SizeAllowed())
            return nullptr;
        // Example: 10 x 3 pixels at format 7 give stride 40 and 3 * 40 + 52 = 172 bytes. Only the
        // offset is stored, so the header size field stays 0 and Assign later reads no sizes from
        // this block.
        const size_t size = size_t(m_height) * size_t(m_stride) + kBitmapPixelOffset;
        m_block = static_cast<uint8_t*>(KILN_ALLOC(size, true));
        m_blockSize = int32_t(size);
        Store32(m_block + 8, kBitmapPixelOffset);
        m_bits = m_block + kBitmapPixelOffset;
    }
    if (strideOut != nullptr)
        *strideOut = m_stride;
    if (rowOut != nullptr)
        *rowOut = m_bits != nullptr ? m_bits + ptrdiff_t(row) * m_stride : nullptr;
    return m_bits;
}

void TBitmap::Assign(IBitmap* other)
{
    // Tested before FreeImage so assigning a bitmap to itself keeps its block.
    if (other == this)
        return;
    FreeImage();
    if (other == nullptr)
        return;
    m_width = other->GetWidth();
    m_height = other->GetHeight();
    // Only a TBitmap's block is copied; any other IBitmap passes on its sizes and format but no
    // pixels.
    auto* t = dynamic_cast<TBitmap*>(other);
    const uint8_t* src = t != nullptr ? t->m_block : nullptr;
    const int32_t size = t != nullptr ? t->m_blockSize : 0;
    if (src != nullptr && size >= kBitmapPixelOffset) {
        // The pixels sit at the header's own offset (blocks made here and
        // file images alike store where their pixels begin). A block made by
        // Lock carries only that offset: sizes and format stay the other's.
        const uint32_t offset = Bytes_LoadU32(src + 8);
        // A header size of 40 marks a full header, as WriteHeader and file images have; blocks
        // from Lock hold 0 there.
        const bool hasHeader = Bytes_LoadU32(src + 12) == 40;
        if (hasHeader) {
            m_width = Bytes_LoadI32(src + 16);
            m_height = Bytes_LoadI32(src + 20);
            m_format = FormatOfBits(src[26] | (src[27] << 8));
        } else {
            m_format = other->GetFormat();
        }
        m_block = static_cast<uint8_t*>(KILN_ALLOC(size_t(size), false));
        std::memcpy(m_block, src, size_t(size));
        m_blockSize = size;
        // The rows must fit between the offset and the block's end; otherwise the copy is kept but
        // the bitmap reports 0 x 0 and Lock answers its null m_bits.
        const bool fits = offset <= uint32_t(size) && SizeAllowed() &&
                          uint64_t(m_height) * uint64_t(StrideOf(m_format, m_width)) <= uint64_t(size) - offset;
        m_bits = fits ? m_block + offset : nullptr;
        if (!fits)
            m_width = m_height = 0;
    } else {
        m_format = other->GetFormat();
    }
    Recompute();
}

void TBitmap::FreeImage()
{
    KILN_FREE(m_block);
    m_block = nullptr;
    m_bits = nullptr;
    m_blockSize = 0;
    m_changes++;
}

void TBitmap::AttachBlock(uint8_t* block, int size)
{
    FreeImage();
    m_block = block;
    // From here the block is owned and freed by FreeImage or the destructor, even when its header
    // is rejected.
    m_blockSize = block != nullptr ? size : 0;
    m_format = kBitmapFormat32;
    m_width = m_height = 0;
    if (block != nullptr && size >= kBitmapPixelOffset) {
        const uint32_t offset = Bytes_LoadU32(block + 8);
        const int32_t w = Bytes_LoadI32(block + 16), h = Bytes_LoadI32(block + 20);
        // Pixels count 4 bytes each: a 2 x 2 header with offset 52 needs at least 68 bytes.
        if (offset <= uint32_t(size) && Image_SizeAllowed(uint64_t(w > 0 ? w : 0), uint64_t(h > 0 ? h : 0)) &&
            uint64_t(w) * uint64_t(h) * 4 <= uint64_t(size) - offset) {
            m_width = w;
            m_height = h;
            m_bits = block + offset;
        }
    }
    Recompute();
}

BitmapLoader::BitmapLoader(const uint8_t* pixels, int width, int height)
{
    // m_frameCount stays 0 here, so GetFrame answers null.
    if (pixels == nullptr || width < 1 || height < 1 || !Image_SizeAllowed(uint64_t(width), uint64_t(height)))
        return;
    const size_t bytes = size_t(width) * size_t(height) * 4;
    m_blockSize = int32_t(bytes + kBitmapPixelOffset);
    m_block = static_cast<uint8_t*>(KILN_ALLOC(size_t(m_blockSize), true));
    WriteHeader(m_block, width, height);
    std::memcpy(m_block + kBitmapPixelOffset, pixels, bytes);
    m_frameCount = 1;
}

BitmapLoader::~BitmapLoader()
{
    KILN_FREE(m_block);
}

IBitmap* BitmapLoader::GetFrame(int n)
{
    if (n < 0 || n >= m_frameCount || m_block == nullptr)
        return nullptr;
    // A fresh copy per call, so each returned bitmap owns its block and the loader's stays intact.
    auto* copy = static_cast<uint8_t*>(KILN_ALLOC(size_t(m_blockSize), false));
    std::memcpy(copy, m_block, size_t(m_blockSize));
    TBitmap* b = TBitmap_New();
    b->AttachBlock(copy, m_blockSize);
    return b;
}

BitmapLoader* BitmapLoader_NewFromPixels(const uint8_t* pixels, int width, int height)
{
    return new BitmapLoader(pixels, width, height);
}

BitmapLoader* BitmapLoader_NewFromFile(const uint8_t* data, size_t size, bool raiseScriptError)
{
    uint8_t* pixels = nullptr;
    int w = 0, h = 0;
    // On success the loader copies the decoded buffer, which is freed here; a size the loader
    // refuses still gives a loader, with no frames.
    if (!Image_DecodeFile(data, size, &pixels, &w, &h, raiseScriptError))
        return nullptr;
    BitmapLoader* loader = BitmapLoader_NewFromPixels(pixels, w, h);
    KILN_FREE(pixels);
    return loader;
}
