// Decoders of the image formats textures are made from. The bytes come from
// the game data file, the bundle or the save area: every one is untrusted, so
// each reader checks sizes against the data it was given and refuses what does
// not fit.
//
// PNG decodes through libpng to RGBA8 (16-bit samples stripped, palettes,
// gray and low bit depths expanded, an opaque alpha added). Plain and packed
// QOI report their size but do not decode yet.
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

// Width and height from the image's header, without decoding; false when the
// data is too short or not an image of a known kind.
bool Image_HeaderSize(const uint8_t* data, size_t size, int* width, int* height);

// Decodes to RGBA8 rows, top row first, in a block from the memory manager
// (the caller frees it with KILN_FREE). False, with nothing allocated, when
// the data is not a whole image the decoder can read.
bool PNG_LoadPixels(const uint8_t* data, size_t size, uint8_t** pixels, int* width, int* height);
bool Image_DecodeRGBA(const uint8_t* data, size_t size, uint8_t** pixels, int* width, int* height);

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
// sampled with 16.16 fixed-point steps. dst may be src.
void HalfTextureRGBA(const uint8_t* src, int sw, int sh, uint8_t* dst, int dw, int dh);
