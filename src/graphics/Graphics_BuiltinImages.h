// The images compiled into the runner: a table written at build time by
// tools/builtinimages (i32 count, then count x {i32 byte size, i32 offset from
// the table start}, then the "RAW " and PNG files). Image 0 is a white 64 x 64
// square, 1 to 14 and 16 are the particle shapes, 15 is the overlay's
// 256 x 128 glyph sheet (characters 32 to 136, placed by the glyph table) and
// 17 a 1920 x 1080 backdrop.
//
// Textures made from these images borrow their bytes: the back end never
// frees data that lies inside the table. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

struct PlatformTexture;

// Written by tools/builtinimages.
extern const uint8_t g_BuiltinImageTable[];
extern const size_t g_BuiltinImageTableSize;
// Per character 32..136: x, y, width (also the advance), height on image 15.
extern const uint8_t g_BuiltinGlyphTable[];

// The layered format's default font (DejaVu Sans Mono at 11 points, 32 to
// 127): a FONT entry's fields from the size on, 96 glyph records and the
// PNG glyph sheet (read by CFontKL::InitFromBlob).
extern const uint8_t g_BuiltinFontDescription[];
extern const size_t g_BuiltinFontDescriptionSize;

constexpr int kBuiltinGlyphFirst = 32;
constexpr int kBuiltinGlyphLast = 136;
constexpr int kBuiltinGlyphSheet = 15;

// Registers a table; false (nothing registered) when its count, sizes or
// offsets do not fit the given size.
bool BuiltinImage_Init(const uint8_t* table, size_t size);
// The start-up row: registers the compiled-in table.
bool BuiltinImage_InitCompiled();
int BuiltinImage_Count();
// Image n's file bytes and size; null and 0 for an unknown n.
const uint8_t* BuiltinImage_GetData(int n);
size_t BuiltinImage_GetSize(int n);
// A platform texture (no texture record) over image n, or null. The texture
// is left out of the global texture scale and does not own the bytes.
PlatformTexture* BuiltinImage_CreateTexture(int n);
// Whether p lies inside the registered images.
bool BuiltinImage_Contains(const void* p);
// Glyph c of the sheet: false for a character outside 32..136.
bool BuiltinImage_Glyph(int c, int* x, int* y, int* width, int* height);
