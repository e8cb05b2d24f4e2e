// Decoders of the image formats textures, sprites and the window's icon and
// splash are made from. The bytes come from the game data file, the bundle,
// the save area or a download: every one is untrusted, so each reader checks
// sizes against the data it was given, refuses an image larger than the
// limits below before it allocates anything, and never reads or writes past
// a block.
//
// Decoded pixels are width x height x 4 bytes R, G, B, A, top row first, no
// row padding, in a block from the memory manager that the caller frees with
// KILN_FREE.
//
// - PNG through libpng (16-bit samples stripped, palettes, gray and low bit
//   depths expanded, an opaque alpha added where the image has none);
// - QOI texture data in two forms: plain ("fioq") and bzip2-packed ("2zoq",
//   a bzip2 stream holding a whole plain image), decoded here;
// - JPEG through libjpeg (gray and CMYK become opaque RGB);
// - GIF through giflib (the first frame only).
//
// The job decoders run on job workers and touch only their own records; the
// JPEG reader with script errors raised is for the main thread.
#pragma once

#include <cstddef>
#include <cstdint>

// First 32-bit words (little-endian) of the image kinds.
enum : uint32_t {
    kImageMagicRaw = 0x20574152,     // "RAW "
    kImageMagicPng = 0x474E5089,     // 0x89 'P' 'N' 'G'
    kImageMagicQoi = 0x716F6966,     // "fioq"
    kImageMagicQoiZip = 0x716F7A32,  // "2zoq"
};

// The largest side a decoder accepts.
constexpr int kImageMaxSide = 16384;
// The largest decoded image in bytes (8192 x 8192 RGBA).
constexpr uint64_t kImageMaxBytes = uint64_t(256) << 20;

// True when an image of this size may be decoded: both sides 1..kImageMaxSide
// and width x height x 4 at most kImageMaxBytes (in 64 bits).
bool Image_SizeAllowed(uint64_t width, uint64_t height);

// Width and height from the image's header, without decoding; false when the
// data is too short or not an image of a known kind.
bool Image_HeaderSize(const uint8_t* data, size_t size, int* width, int* height);

// PNG. PNG_LoadPixels decodes into a block of its own on every call (so a
// result kept by one caller is never handed to the next). PNG_GetSize reads
// the header through libpng only.
bool PNG_LoadPixels(const uint8_t* data, size_t size, uint8_t** pixels, int* width, int* height);
bool PNG_GetSize(const uint8_t* data, size_t size, int* width, int* height);

// QOI in both forms; null on failure (width and height -1). A stream that ends
// early leaves the remaining pixels 0.
uint8_t* DecodeQOI(const uint8_t* data, size_t size, int* width, int* height);
bool QOI_GetSize(const uint8_t* data, size_t size, int* width, int* height);

// JPEG and GIF; null on failure (width and height -1). A JPEG error is a
// console line; with raiseScriptError it is raised as a script runtime error
// carrying libjpeg's message once the decoder is cleaned up.
uint8_t* ReadJPEG(const uint8_t* data, size_t size, int* width, int* height, bool raiseScriptError = false);
uint8_t* ReadGIF(const uint8_t* data, size_t size, int* width, int* height);

// Texture pages: PNG and both QOI forms.
bool Image_DecodeRGBA(const uint8_t* data, size_t size, uint8_t** pixels, int* width, int* height);
// Image files added at run time: PNG, JPEG or GIF told by their first bytes.
bool Image_DecodeFile(const uint8_t* data, size_t size, uint8_t** pixels, int* width, int* height,
                      bool raiseScriptError = false);

// A decode run by a job worker: the pixels are handed to complete on the
// worker's thread (ok false and null pixels on failure). The data must live
// until completion; complete owns the pixels.
struct JobManager;
using ImageDecodeDone = void (*)(void* user, bool ok, uint8_t* pixels, int width, int height);
// halveScale is the texture scale the pixels are halved for (1: full size).
int64_t Image_DecodeJob(JobManager* jobs, const uint8_t* data, size_t size, ImageDecodeDone complete, void* user,
                        int halveScale = 1);

// The texture scale: decoded pages are halved once for every factor of two
// in it, while both sides allow (width above 1, height at least 2). In place.
void Image_HalveForScale(uint8_t* rgba, int* width, int* height, int scale);
// dst (dw x dh) from src (sw x sh): each pixel the average of a 2 x 2 block,
// sampled with 16.16 fixed-point steps. dst may be src. RGBA: 4 bytes a
// pixel; RGB: 3 (rows tightly packed), logged on every call.
void HalfTextureRGBA(const uint8_t* src, int sw, int sh, uint8_t* dst, int dw, int dh);
void HalfTextureRGB(const uint8_t* src, int sw, int sh, uint8_t* dst, int dw, int dh);

// Width, height and the pixel format 6 (RGBA8) of the PNG or QOI data a
// platform texture holds, read from its header.
struct PlatformTexture;
void getTextureInfo(PlatformTexture* texture);
