// Colour reduction for the GIF writer: a fixed 3-3-2 palette, and a
// NeuQuant network of 256 neurons trained on one frame's pixels.
//
// Pixels are 32-bit words with red in the low byte, green next, blue in
// bits 16..23 (the top byte is ignored). Palettes are 256 entries of
// red, green, blue bytes.
#pragma once

#include <cstdint>

// Entry r x 32 + g x 4 + b of the fixed palette: each level at the middle
// of its band (red and green 15, 47, ... 239; blue 31, 95, 159, 223).
void Gif_FixedPalette(uint8_t palette[256 * 3]);
// The fixed-palette index of a colour.
inline uint8_t Gif_FixedIndex(uint32_t red, uint32_t green, uint32_t blue)
{
    return uint8_t((blue >> 6) + (green >> 5) * 4 + (red >> 5) * 32);
}

// Trains a network on the count pixels and maps each of them: palette
// receives the 256 colours sorted by green, raster (count bytes) the index
// of each pixel's nearest colour. count is at least 1.
void Gif_NeuQuant(const uint32_t* pixels, int64_t count, uint8_t palette[256 * 3], uint8_t* raster);
