// A PNG decoder for the window's icon and splash until the graphics core's
// image decoding exists: the file bytes in, straight RGBA bytes out (4 per
// pixel, rows top to bottom). Bad or truncated data gives false, never a
// crash; images above 16384 pixels a side are refused.
#pragma once

#include <cstddef>
#include <cstdint>

// On success *pixels is a memory-manager block (KILN_FREE) of width ×
// height × 4 bytes.
bool Image_DecodePNG(const uint8_t* data, size_t size, uint8_t** pixels, int* width, int* height);

// Reads a whole file into a memory-manager block; false when it cannot be read.
bool Image_ReadFile(const char* path, uint8_t** data, size_t* size);
