/*
 * Turns image bytes into top-row-first RGBA blocks, choosing the decoder from the first four bytes
 * (PNG or QOI for texture pages; PNG, JPEG or GIF for run-time files). PNG goes through DecodePng
 * inside ReadPNG, which adds the signature check and console messages. Image_DecodeJob packs a
 * decode into a heap record for a job worker: running it decodes, optionally halves for the
 * texture scale and hands the pixels to the completion callback, and cancelling it reports
 * failure. getTextureInfo reads only headers to fill a platform texture's size.
 */
#include "graphics/Image_Decoders.h"

#include <png.h>

#include <csetjmp>
#include <cstring>

#include "foundation/MemoryManager.h"
#include "foundation/Support_Console.h"
#include "foundation/Thread_Jobs.h"
#include "graphics/TexturesM.h"

namespace {

// Little-endian, so the first word compares directly with the kImageMagic constants.
uint32_t ReadU32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// PNG stores IHDR width and height big-endian.
uint32_t ReadU32BE(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Read cursor over the caller's bytes; pos starts at 8 because ReadPNG has already checked the
// signature.
struct PngSource {
    const uint8_t* data;
    size_t size;
    size_t pos;
};

void PngRead(png_structp png, png_bytep out, png_size_t length)
{
    auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
    // Compares against the bytes left rather than computing pos + length, so a huge length cannot
    // wrap; png_error ends in PngError's longjmp.
    if (length > src->size - src->pos)
        png_error(png, "read past the end of the data");
    std::memcpy(out, src->data + src->pos, length);
    src->pos += length;
}

// Jumps back to DecodePng's setjmp; the text is dropped because ReadPNG prints its own message.
void PngError(png_structp png, png_const_charp)
{
    png_longjmp(png, 1);
}

void PngWarning(png_structp, png_const_charp) {}

// Kept apart from any C++ object with a destructor: the decoder's errors
// return here by longjmp. With outPixels null only the header is read (the
// same transformations set up, stopped after the info update).
bool DecodePng(PngSource* src, uint8_t** outPixels, int* outW, int* outH)
{
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, PngError, PngWarning);
    if (png == nullptr)
        return false;
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return false;
    }
    // volatile so the values assigned after setjmp are still seen by the error branch after a
    // longjmp, which frees them.
    uint8_t* volatile pixels = nullptr;
    png_bytep* volatile rows = nullptr;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        KILN_FREE(pixels);
        KILN_FREE(rows);
        return false;
    }
    // libpng refuses a wider or taller header before it allocates a row.
    png_set_user_limits(png, kImageMaxSide, kImageMaxSide);
    png_set_read_fn(png, src, PngRead);
    // Matches PngSource.pos = 8: libpng must not expect the signature again.
    png_set_sig_bytes(png, 8);
    png_read_info(png, info);
    const png_uint_32 w = png_get_image_width(png, info);
    const png_uint_32 h = png_get_image_height(png, info);
    const int depth = png_get_bit_depth(png, info);
    const int type = png_get_color_type(png, info);
    // Deflate expands at most about 1032 to 1: a header promising more
    // filtered bytes than the data could hold is refused before anything is
    // allocated, and so is an image of more than kImageMaxBytes decoded.
    const uint64_t filtered = uint64_t(h) * (uint64_t(png_get_rowbytes(png, info)) + 1);
    if (filtered > uint64_t(src->size) * 1100 || !Image_SizeAllowed(w, h))
        png_longjmp(png, 1);
    // These steps bring every colour type and depth to 8-bit RGBA, filler alpha 0xFF last.
    if (depth == 16)
        png_set_strip_16(png);
    if (type == PNG_COLOR_TYPE_PALETTE)
        png_set_palette_to_rgb(png);
    if (type == PNG_COLOR_TYPE_GRAY && depth < 8)
        png_set_expand_gray_1_2_4_to_8(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS))
        png_set_tRNS_to_alpha(png);
    if (type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA)
        png_set_gray_to_rgb(png);
    if ((type & PNG_COLOR_MASK_ALPHA) == 0)
        png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    // After the update any layout other than exactly 4 bytes a pixel is refused, so the buffer
    // below is always big enough.
    if (png_get_rowbytes(png, info) != size_t(w) * 4)
        png_longjmp(png, 1);
    if (outPixels != nullptr) {
        pixels = static_cast<uint8_t*>(KILN_ALLOC(size_t(w) * h * 4, false));
        rows = static_cast<png_bytep*>(KILN_ALLOC(sizeof(png_bytep) * h, false));
        // Rows point straight into the result: libpng writes the final pixels.
        for (png_uint_32 y = 0; y < h; y++)
            rows[y] = pixels + size_t(y) * w * 4;
        // With interlace handling set, png_read_image runs all passes into the same rows.
        png_read_image(png, rows);
        png_read_end(png, nullptr);
        // Only the rows array is freed; the pixel block passes to the caller.
        KILN_FREE(rows);
        *outPixels = pixels;
    }
    png_destroy_read_struct(&png, &info, nullptr);
    *outW = int(w);
    *outH = int(h);
    return true;
}

// The PNG reader's checks and messages around DecodePng.
bool ReadPNG(const uint8_t* data, size_t size, uint8_t** pixels, int* width, int* height)
{
    *width = *height = -1;
    // A missing or wrong signature prints both lines.
    if (data == nullptr || size < 8 || png_sig_cmp(data, 0, 8) != 0) {
        g_pConsole->Output("Not a PNG\n");
        g_pConsole->Output("ReadPNG :: a PNG error occured\n");
        return false;
    }
    PngSource src{data, size, 8};
    if (!DecodePng(&src, pixels, width, height)) {
        *width = *height = -1;
        g_pConsole->Output("ReadPNG :: a PNG error occured\n");
        return false;
    }
    return true;
}

struct DecodeJobData {
    const uint8_t* data;
    size_t size;
    ImageDecodeDone complete;
    int halveScale;
    void* user;
};

// The callback receives ownership of the pixels, or null and 0 x 0 on failure; the record is
// deleted afterwards, so complete must not keep it.
void RunDecodeJob(void* p)
{
    auto* job = static_cast<DecodeJobData*>(p);
    uint8_t* pixels = nullptr;
    int w = 0, h = 0;
    const bool ok = Image_DecodeRGBA(job->data, job->size, &pixels, &w, &h);
    if (ok)
        Image_HalveForScale(pixels, &w, &h, job->halveScale);
    job->complete(job->user, ok, ok ? pixels : nullptr, ok ? w : 0, ok ? h : 0);
    delete job;
}

// Cancelled work still calls complete once, with failure, and frees the record.
void CancelDecodeJob(void* p)
{
    auto* job = static_cast<DecodeJobData*>(p);
    job->complete(job->user, false, nullptr, 0, 0);
    delete job;
}

}  // namespace

// Reads the PNG size from fixed offsets without libpng: 8-byte signature, 4-byte length, "IHDR" at
// 12, width at 16, height at 20; only the first four signature bytes are checked.
bool Image_HeaderSize(const uint8_t* data, size_t size, int* width, int* height)
{
    if (data == nullptr || size < 4)
        return false;
    const uint32_t magic = ReadU32(data);
    if (magic == kImageMagicPng) {
        // Signature (8), IHDR length and name (8), then width and height.
        if (size < 24 || std::memcmp(data + 12, "IHDR", 4) != 0)
            return false;
        const uint32_t w = ReadU32BE(data + 16), h = ReadU32BE(data + 20);
        if (!Image_SizeAllowed(w, h))
            return false;
        *width = int(w);
        *height = int(h);
        return true;
    }
    return (magic == kImageMagicQoi || magic == kImageMagicQoiZip) && QOI_GetSize(data, size, width, height);
}

// In 64 bits 16384 x 16384 x 4 = 1 GiB is computed exactly and refused, as it is over 256 MiB.
bool Image_SizeAllowed(uint64_t width, uint64_t height)
{
    return width >= 1 && height >= 1 && width <= uint64_t(kImageMaxSide) && height <= uint64_t(kImageMaxSide) &&
           width * height * 4 <= kImageMaxBytes;
}

bool PNG_LoadPixels(const uint8_t* data, size_t size, uint8_t** pixels, int* width, int* height)
{
    *pixels = nullptr;
    return ReadPNG(data, size, pixels, width, height);
}

bool PNG_GetSize(const uint8_t* data, size_t size, int* width, int* height)
{
    return ReadPNG(data, size, nullptr, width, height);
}

// Any other first word leaves pixels null, so the result is false.
bool Image_DecodeRGBA(const uint8_t* data, size_t size, uint8_t** pixels, int* width, int* height)
{
    *pixels = nullptr;
    if (data == nullptr || size < 4)
        return false;
    const uint32_t magic = ReadU32(data);
    if (magic == kImageMagicPng)
        return PNG_LoadPixels(data, size, pixels, width, height);
    if (magic == kImageMagicQoi || magic == kImageMagicQoiZip)
        *pixels = DecodeQOI(data, size, width, height);
    return *pixels != nullptr;
}

// QOI is not accepted here; width and height are preset to -1 for every failure path.
bool Image_DecodeFile(const uint8_t* data, size_t size, uint8_t** pixels, int* width, int* height,
                      bool raiseScriptError)
{
    *pixels = nullptr;
    *width = *height = -1;
    if (data == nullptr || size < 4)
        return false;
    if (ReadU32(data) == kImageMagicPng)
        return PNG_LoadPixels(data, size, pixels, width, height);
    // Safe to read two bytes because size is at least 4; JPEG starts FF D8 and GIF with "GIF".
    if (data[0] == 0xFF && data[1] == 0xD8)
        *pixels = ReadJPEG(data, size, width, height, raiseScriptError);
    else if (std::memcmp(data, "GIF", 3) == 0)
        *pixels = ReadGIF(data, size, width, height);
    return *pixels != nullptr;
}

int64_t Image_DecodeJob(JobManager* jobs, const uint8_t* data, size_t size, ImageDecodeDone complete, void* user,
                        int halveScale)
{
    auto* job = new DecodeJobData{data, size, complete, halveScale, user};
    // Without a job manager the decode runs on the calling thread before returning -1.
    if (jobs == nullptr) {
        RunDecodeJob(job);
        return -1;
    }
    // Without workers the decode runs here, so completion always comes.
    const int64_t id = Jobs_Submit(jobs, RunDecodeJob, CancelDecodeJob, job);
    // A failed submit runs the job here too and returns the negative id.
    if (id < 0)
        RunDecodeJob(job);
    return id;
}

namespace {

// 16.16 steps of sw/dw: for sw 5 and dw 2, step 2.5 gives source columns 0 and 2, each averaged
// with the next column. Requiring sw >= 2 x dw keeps sx + 1 and sy + 1 inside the source. In place
// works because each output offset is at or before the source offset it reads.
template <int kBytes>
void HalfTexture(const uint8_t* src, int sw, int sh, uint8_t* dst, int dw, int dh)
{
    if (src == nullptr || dst == nullptr || dw < 1 || dh < 1 || sw < 2 * dw || sh < 2 * dh)
        return;
    const uint64_t stepX = (uint64_t(sw) << 16) / uint64_t(dw), stepY = (uint64_t(sh) << 16) / uint64_t(dh);
    for (int y = 0; y < dh; y++) {
        const size_t sy = size_t((uint64_t(y) * stepY) >> 16);
        for (int x = 0; x < dw; x++) {
            const size_t sx = size_t((uint64_t(x) * stepX) >> 16);
            const uint8_t* a = src + (sy * size_t(sw) + sx) * kBytes;
            const uint8_t* b = a + size_t(sw) * kBytes;
            uint8_t* out = dst + (size_t(y) * size_t(dw) + size_t(x)) * kBytes;
            for (int c = 0; c < kBytes; c++)
                out[c] = uint8_t((unsigned(a[c]) + a[c + kBytes] + b[c] + b[c + kBytes]) >> 2);
        }
    }
}

}  // namespace

void HalfTextureRGBA(const uint8_t* src, int sw, int sh, uint8_t* dst, int dw, int dh)
{
    HalfTexture<4>(src, sw, sh, dst, dw, dh);
}

void HalfTextureRGB(const uint8_t* src, int sw, int sh, uint8_t* dst, int dw, int dh)
{
    g_pConsole->Output("HalfTextureRGB( %d, %d, 0x%X, %d,%d, 0x%X\n", dw, dh,
                       unsigned(reinterpret_cast<uintptr_t>(dst)), sw, sh, unsigned(reinterpret_cast<uintptr_t>(src)));
    HalfTexture<3>(src, sw, sh, dst, dw, dh);
}

// Halves once for scale 2 or 3, twice for 4 to 7 (scale halves each pass); for example 256 x 256
// at scale 4 becomes 128 x 128, then 64 x 64.
void Image_HalveForScale(uint8_t* rgba, int* width, int* height, int scale)
{
    if (rgba == nullptr || scale <= 1)
        return;
    while (*width > 1 && *height >= 2) {
        const int dw = *width / 2, dh = *height / 2;
        HalfTextureRGBA(rgba, *width, *height, rgba, dw, dh);
        *width = dw;
        *height = dh;
        if (scale < 4)
            break;
        scale /= 2;
    }
}

void getTextureInfo(PlatformTexture* t)
{
    if (t == nullptr || t->imageData == nullptr)
        return;
    int w = 0, h = 0;
    // Data under four bytes gets magic 0 and so takes the QOI path.
    const uint32_t magic = t->imageSize >= 4 ? ReadU32(t->imageData) : 0;
    const bool ok = magic == kImageMagicPng ? PNG_GetSize(t->imageData, t->imageSize, &w, &h)
                                            : QOI_GetSize(t->imageData, t->imageSize, &w, &h);
    // Only a PNG failure is logged here, in addition to ReadPNG's own lines.
    if (!ok) {
        if (magic == kImageMagicPng)
            g_pConsole->Output("getTextureInfo :: a PNG error occured\n");
        return;
    }
    t->width = w;
    t->height = h;
    t->format = 6;
}
