// Colour words and hue/saturation/value, colour mixing, and the positive
// modulo that wraps frame positions.
//
// A colour word is 0xBBGGRR: red in the low byte, the top byte 0. Hue,
// saturation and value are all on a 0..255 scale (hue 255 is a full turn).
// Every conversion to a channel clamps to 0..255 first, so out-of-range or NaN
// input can never spill into a neighbouring channel.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>

struct ColourHSV {
    double hue;
    double saturation;
    double value;
};

ColourHSV Colour_ToHSV(uint32_t colour);
uint32_t Colour_FromHSV(double hue, double saturation, double value);
// Clamps the three in place to 0..255 (make_colour_hsv does this first).
void Colour_ClampHSV(double* hue, double* saturation, double* value);

// Per channel b x amount + a x (1 - amount) in single precision, rounded to
// nearest-even and held to 0..255 (amounts outside 0..1 saturate).
uint32_t Colour_Merge(uint32_t a, uint32_t b, float amount);

// x << 16 | y << 8 | z from the low byte of each.
uint32_t Colour_PackBytes(uint32_t x, uint32_t y, uint32_t z);
// The same from three bytes in memory: p[0] << 16 | p[1] << 8 | p[2].
uint32_t Colour_FromBytes(const uint8_t* p);

// a wrapped into [0, b): a itself when b <= 0 or a is already in range.
// Computed in double; a value that would round up to b in single precision
// is a full period, so it wraps to 0.
float Math_PositiveFmod(double a, double b);
