// The QOI texture forms. Plain: a 12-byte header (magic, u16 width, u16
// height, u32 size of what follows) and a chunk stream. Packed: the same
// header with the magic "2zoq" and the unpacked size, then a bzip2 stream that
// unpacks to a whole plain image, whose own header rules the decode.
//
// The chunk stream (first byte tells the kind; additions wrap modulo 256):
//   00iiiiii                     pixel = table[i]                  written once
//   010nnnnn                     pixel written n + 1 times
//   011nnnnn mmmmmmmm            pixel written n * 256 + m + 33 times
//   10rrggbb                     R, G, B += 2-bit two's-complement each
//   110rrrrr ggggbbbb            R += 5-bit, G, B += 4-bit (two's complement)
//   1110rrrr rgggggbb bbbaaaaa   R, G, B, A += 5-bit each (two's complement)
//   1111RGBA then one byte a flag  channels whose flag is set are replaced
// The last four kinds then store the pixel in the table at
// (R ^ G ^ B ^ A) & 63 and write it once. The pixel starts as (0, 0, 0, 255),
// the table all zero.
#include <bzlib.h>

#include <climits>
#include <cstring>

#include "foundation/MemoryManager.h"
#include "foundation/Support_Bytes.h"
#include "graphics/Image_Decoders.h"

namespace {

constexpr size_t kQoiHeader = 12;

// A two's-complement number of `bits` bits.
inline int Signed(unsigned v, int bits)
{
    return int(v ^ (1u << (bits - 1))) - (1 << (bits - 1));
}

inline uint32_t Pack(const uint8_t c[4])
{
    return uint32_t(c[0]) | (uint32_t(c[1]) << 8) | (uint32_t(c[2]) << 16) | (uint32_t(c[3]) << 24);
}

// Runs the chunk stream into the pixels until count pixels are written or
// the data ends; returns how many were written.
size_t RunChunks(const uint8_t* p, const uint8_t* end, uint32_t* out, size_t count)
{
    uint32_t table[64] = {};
    uint8_t c[4] = {0, 0, 0, 255};
    uint32_t pixel = Pack(c);
    size_t i = 0;
    while (i < count && p < end) {
        const unsigned b = *p++;
        if (b < 0x40) {
            pixel = table[b];
            std::memcpy(c, &pixel, 4);
            out[i++] = pixel;
            continue;
        }
        if (b < 0x80) {
            size_t run;
            if (b < 0x60) {
                run = (b & 0x1F) + 1;
            } else {
                if (p >= end)
                    break;
                run = (size_t(b & 0x1F) << 8) + *p++ + 33;
            }
            if (run > count - i)
                run = count - i;
            for (size_t k = 0; k < run; k++)
                out[i + k] = pixel;
            i += run;
            continue;
        }
        if (b < 0xC0) {
            c[0] = uint8_t(c[0] + Signed((b >> 4) & 3, 2));
            c[1] = uint8_t(c[1] + Signed((b >> 2) & 3, 2));
            c[2] = uint8_t(c[2] + Signed(b & 3, 2));
        } else if (b < 0xE0) {
            if (p >= end)
                break;
            const unsigned b2 = *p++;
            c[0] = uint8_t(c[0] + Signed(b & 0x1F, 5));
            c[1] = uint8_t(c[1] + Signed(b2 >> 4, 4));
            c[2] = uint8_t(c[2] + Signed(b2 & 0x0F, 4));
        } else if (b < 0xF0) {
            if (end - p < 2)
                break;
            const unsigned b2 = p[0], b3 = p[1];
            p += 2;
            c[0] = uint8_t(c[0] + Signed(((b & 0x0F) << 1) | (b2 >> 7), 5));
            c[1] = uint8_t(c[1] + Signed((b2 >> 2) & 0x1F, 5));
            c[2] = uint8_t(c[2] + Signed(((b2 & 3) << 3) | (b3 >> 5), 5));
            c[3] = uint8_t(c[3] + Signed(b3 & 0x1F, 5));
        } else {
            const int need = ((b >> 3) & 1) + ((b >> 2) & 1) + ((b >> 1) & 1) + (b & 1);
            if (end - p < need)
                break;
            for (int k = 0; k < 4; k++)
                if ((b & (8u >> k)) != 0)
                    c[k] = *p++;
        }
        pixel = Pack(c);
        table[(c[0] ^ c[1] ^ c[2] ^ c[3]) & 63] = pixel;
        out[i++] = pixel;
    }
    return i;
}

bool HeaderSize(const uint8_t* data, size_t size, uint32_t* w, uint32_t* h)
{
    if (data == nullptr || size < kQoiHeader)
        return false;
    *w = uint32_t(data[4]) | (uint32_t(data[5]) << 8);
    *h = uint32_t(data[6]) | (uint32_t(data[7]) << 8);
    return Image_SizeAllowed(*w, *h);
}

}  // namespace

bool QOI_GetSize(const uint8_t* data, size_t size, int* width, int* height)
{
    uint32_t w = 0, h = 0;
    if (!HeaderSize(data, size, &w, &h))
        return false;
    *width = int(w);
    *height = int(h);
    return true;
}

uint8_t* DecodeQOI(const uint8_t* data, size_t size, int* width, int* height)
{
    *width = *height = -1;
    uint32_t w = 0, h = 0;
    if (!HeaderSize(data, size, &w, &h))
        return nullptr;
    const uint32_t magic = Bytes_LoadU32(data);
    if (magic != kImageMagicQoi && magic != kImageMagicQoiZip)
        return nullptr;
    uint8_t* unpacked = nullptr;
    if (magic == kImageMagicQoiZip) {
        // The unpacked image cannot need more than its header and 5 bytes a
        // pixel (the longest chunk), counted by the outer header's size.
        const uint64_t want = Bytes_LoadU32(data + 8);
        if (want < kQoiHeader || want > kQoiHeader + uint64_t(w) * h * 5 || size - kQoiHeader > UINT_MAX)
            return nullptr;
        unpacked = static_cast<uint8_t*>(KILN_ALLOC(size_t(want), false));
        unsigned int got = unsigned(want);
        const int rc = BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(unpacked), &got,
                                                  const_cast<char*>(reinterpret_cast<const char*>(data + kQoiHeader)),
                                                  unsigned(size - kQoiHeader), 1, 0);
        // The inner image rules from here on; the pixels are sized by it.
        if (rc != BZ_OK || !HeaderSize(unpacked, got, &w, &h) || Bytes_LoadU32(unpacked) != kImageMagicQoi) {
            KILN_FREE(unpacked);
            return nullptr;
        }
        data = unpacked;
        size = got;
    }
    // Only what the stream leaves unwritten is cleared.
    const size_t count = size_t(w) * h;
    auto* pixels = static_cast<uint8_t*>(KILN_ALLOC(count * 4, false));
    const size_t written = RunChunks(data + kQoiHeader, data + size, reinterpret_cast<uint32_t*>(pixels), count);
    std::memset(pixels + written * 4, 0, (count - written) * 4);
    KILN_FREE(unpacked);
    *width = int(w);
    *height = int(h);
    return pixels;
}
