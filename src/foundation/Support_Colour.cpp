/*
 * Converts 0xBBGGRR colour words to and from hue, saturation and value on 0..255 scales, blends
 * two colours channel by channel, packs three bytes into a word and wraps values into a positive
 * modulo range. The HSV and blend paths end in a clamping helper, so no channel leaves 0..255
 * before it is shifted into place.
 */
#include "foundation/Support_Colour.h"

#include <cmath>

namespace {

double Clamp255(double x)
{
    return x < 0.0 ? 0.0 : (x > 255.0 ? 255.0 : x);
}

// (int)(channel x 255 + 0.5) held to 0..255; NaN gives 0. The clamp comes
// before the conversion, which would be undefined out of int range.
uint32_t ChannelByte(double channel)
{
    const double x = channel * 255.0 + 0.5;
    if (!(x >= 0.0)) {
        return 0;
    }
    if (x >= 255.0) {
        return 255;
    }
    return static_cast<uint32_t>(static_cast<int>(x));
}

// Float counterpart of ChannelByte for values already scaled to 0..255: lrint rounds in the
// current rounding mode, so under the default both 127.5 and 128.5 give 128.
uint32_t RoundChannel(float x)
{
    if (!(x >= 0.0f)) {
        return 0;
    }
    if (x >= 255.0f) {
        return 255;
    }
    return static_cast<uint32_t>(std::lrint(x));
}

}  // namespace

// Example: 0x00FF00 gives r 0, g 1, b 0, so max and delta are 1, s is 1, and the green branch
// gives 120 degrees, returned as {85, 255, 255}.
ColourHSV Colour_ToHSV(uint32_t colour)
{
    const double r = static_cast<double>(colour & 0xFF) / 255.0;
    const double g = static_cast<double>((colour >> 8) & 0xFF) / 255.0;
    const double b = static_cast<double>((colour >> 16) & 0xFF) / 255.0;
    const double max = std::fmax(r, std::fmax(g, b));
    const double min = std::fmin(r, std::fmin(g, b));
    const double delta = max - min;

    // Black (max 0) and greys (delta 0) get saturation 0 and skip the hue branch, so delta is
    // never a divisor when it is zero.
    const double s = max == 0.0 ? 0.0 : delta / max;
    double h = 0.0;
    if (s != 0.0) {
        if (r == max) {
            h = (g - b) * 60.0 / delta;
        } else if (g == max) {
            h = (b - r) * 60.0 / delta + 120.0;
        } else {
            h = (r - g) * 60.0 / delta + 240.0;
        }
        if (h < 0.0) {
            h += 360.0;
        }
    }
    return {Clamp255(h * 255.0 / 360.0), Clamp255(s * 255.0), Clamp255(max * 255.0)};
}

uint32_t Colour_FromHSV(double hue, double saturation, double value)
{
    const double s = saturation / 255.0;
    const double v = value / 255.0;
    double r, g, b;
    if (s == 0.0) {
        r = g = b = v;
    } else {
        // Hue 255 becomes 360 degrees and is folded to 0. Example: hue 85 gives 120, h 2.0, sector
        // 2 with f 0; with s and v at 255 the result is 0x00FF00.
        double h = hue * 360.0 / 255.0;
        if (h == 360.0) {
            h = 0.0;
        }
        h /= 60.0;
        // Sector 0..5; anything else (including NaN and huge hues, whose
        // conversion to int would be undefined) takes the last sector.
        const int i = (h >= 0.0 && h < 6.0) ? static_cast<int>(h) : 6;
        const double f = i == 6 ? h - std::trunc(h) : h - i;
        const double p = (1.0 - s) * v;
        const double q = (1.0 - s * f) * v;
        const double t = (1.0 - s * (1.0 - f)) * v;
        switch (i) {
        case 0: r = v; g = t; b = p; break;
        case 1: r = q; g = v; b = p; break;
        case 2: r = p; g = v; b = t; break;
        case 3: r = p; g = q; b = v; break;
        case 4: r = t; g = p; b = v; break;
        default: r = v; g = p; b = q; break;
        }
    }
    return ChannelByte(r) | ChannelByte(g) << 8 | ChannelByte(b) << 16;
}

void Colour_ClampHSV(double* hue, double* saturation, double* value)
{
    *hue = Clamp255(*hue);
    *saturation = Clamp255(*saturation);
    *value = Clamp255(*value);
}

uint32_t Colour_Merge(uint32_t a, uint32_t b, float amount)
{
    const float keep = 1.0f - amount;
    uint32_t result = 0;
    // Shifts 0, 8 and 16 visit red, green and blue, leaving the top byte 0; a black, b 0x0000FF
    // and amount 0.5 give red 127.5, rounded to 128.
    for (int shift = 0; shift <= 16; shift += 8) {
        const float ca = static_cast<float>((a >> shift) & 0xFF);
        const float cb = static_cast<float>((b >> shift) & 0xFF);
        result |= RoundChannel(cb * amount + ca * keep) << shift;
    }
    return result;
}

uint32_t Colour_PackBytes(uint32_t x, uint32_t y, uint32_t z)
{
    return (x & 0xFF) << 16 | (y & 0xFF) << 8 | (z & 0xFF);
}

uint32_t Colour_FromBytes(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
}

float Math_PositiveFmod(double a, double b)
{
    double r = a;
    // Example: a -1, b 360: the inner fmod gives -1, plus 360 is 359, kept by the outer fmod; for
    // a -360 the inner sum is exactly 360 and the outer fmod folds it to 0.
    if (!(b <= 0.0) && !(a >= 0.0 && a < b)) {
        r = std::fmod(std::fmod(a, b) + b, b);
    }
    const float result = static_cast<float>(r);
    // Example: a -1e-9 with b 360 gives 359.999999999 in double, which rounds to 360.0f, so 0 is
    // returned.
    if (b > 0.0 && r < b && result >= static_cast<float>(b)) {
        return 0.0f;
    }
    return result;
}
