/*
 * Checks the colour helpers against Python's colorsys, run once per test as a reference process.
 * Each reference test writes one batch of input lines, gets all answers back in one stream, and
 * reads them in the same loop order it wrote them, so the writing and reading loops must stay in
 * step. Colour words hold red in the low byte, green in the next and blue in bits 16 to 23, with
 * the top byte zero. Other tests cover fixed named colours, the HSV round trip, inputs outside the
 * range, merge rounding, clamping, byte packing and Math_PositiveFmod.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "PythonReference.h"
#include "foundation/Support_Colour.h"

namespace {

// Builds a word in the layout the helpers use, e.g. Rgb(0x10, 0x20, 0x30) = 0x302010; channels are
// not masked, so callers pass values of 0 to 255.
uint32_t Rgb(uint32_t r, uint32_t g, uint32_t b)
{
    return r | g << 8 | b << 16;
}

// Colour words from a grid of channel values that hits every hue sector,
// ties between channels, and the extremes.
std::vector<uint32_t> SampleColours()
{
    // Nine levels give 9 * 9 * 9 = 729 colours; the pairs 127/128 and 254/255 place neighbours on
    // both sides of the midpoint and at the top.
    const uint32_t levels[] = {0, 1, 37, 64, 127, 128, 200, 254, 255};
    std::vector<uint32_t> colours;
    for (uint32_t r : levels) {
        for (uint32_t g : levels) {
            for (uint32_t b : levels) {
                colours.push_back(Rgb(r, g, b));
            }
        }
    }
    return colours;
}

// Python's colorsys as the reference, scaled to the 0..255 ranges. Input
// lines are "tohsv colour", "fromhsv h s v" or "merge a b amount"; merge
// repeats the single-precision arithmetic by rounding through a 4-byte float
// at every step and rounds half to even as lrint does.
const char kPythonColour[] = R"PY(
import colorsys, struct, sys
def f32(x): return struct.unpack('<f', struct.pack('<f', x))[0]
def channels(c): return [(c >> s) & 0xFF for s in (0, 8, 16)]
for line in sys.stdin:
    t = line.split()
    if t[0] == 'tohsv':
        r, g, b = (x / 255.0 for x in channels(int(t[1])))
        h, s, v = colorsys.rgb_to_hsv(r, g, b)
        print(repr(h * 255), repr(s * 255), repr(v * 255))
    elif t[0] == 'fromhsv':
        h, s, v = (float(x) / 255.0 for x in t[1:4])
        rgb = colorsys.hsv_to_rgb(h, s, v)
        scaled = [c * 255 + 0.5 for c in rgb]
        # a channel within rounding of .5 may fall either way
        tie = any(abs((c * 255) % 1.0 - 0.5) < 1e-9 for c in rgb)
        word = sum(min(255, max(0, int(x))) << sh for x, sh in zip(scaled, (0, 8, 16)))
        print(word, int(tie))
    elif t[0] == 'merge':
        a, b = channels(int(t[1])), channels(int(t[2]))
        amount = f32(float(t[3])); keep = f32(1.0 - amount)
        word = 0
        for i in range(3):
            x = f32(f32(b[i] * amount) + f32(a[i] * keep))
            x = 0 if not x >= 0 else (255 if x >= 255 else round(x))
            word |= x << (8 * i)
        print(word)
)PY";

std::istringstream RunReference(const std::string& input)
{
    // One Python process answers the whole batch; a failed run is reported with its error text but
    // does not stop the test, and the ASSERT on each read then stops it when answers run short.
    const python_reference::Result ref = python_reference::Run(kPythonColour, input);
    EXPECT_TRUE(ref.ok) << ref.error;
    return std::istringstream(ref.output);
}

TEST(ColourTest, ToHSVMatchesColorsys)
{
    const std::vector<uint32_t> colours = SampleColours();
    std::string input;
    for (uint32_t c : colours) {
        input += "tohsv " + std::to_string(c) + "\n";
    }
    // Answers come back one line per input line in input order, so the loop below must walk the
    // colours in the same order as the loop above.
    std::istringstream expected = RunReference(input);
    for (uint32_t c : colours) {
        double h, s, v;
        ASSERT_TRUE(expected >> h >> s >> v) << "reference ended early";
        const ColourHSV hsv = Colour_ToHSV(c);
        // Hue, saturation and value are all on a 0 to 255 scale, and 1e-9 allows for a different
        // order of floating-point steps.
        EXPECT_NEAR(hsv.hue, h, 1e-9) << std::hex << c;
        EXPECT_NEAR(hsv.saturation, s, 1e-9) << std::hex << c;
        EXPECT_NEAR(hsv.value, v, 1e-9) << std::hex << c;
    }
}

TEST(ColourTest, FromHSVMatchesColorsys)
{
    std::vector<double> hues;
    // Steps of 5 give 52 hues and seven off-grid hues are added, so 59 hues * 36 saturation/value
    // pairs = 2124 reference lines.
    for (int h = 0; h <= 255; h += 5) {
        hues.push_back(h);
    }
    for (double h : {12.3, 42.5, 84.9, 127.5, 170.01, 212.5, 254.999}) {
        hues.push_back(h);
    }
    const double levels[] = {0, 1, 64, 127.5, 200, 255};
    std::ostringstream input;
    // Seventeen significant digits let Python parse back the same double that the C++ call
    // receives.
    input.precision(17);
    for (double h : hues) {
        for (double s : levels) {
            for (double v : levels) {
                input << "fromhsv " << h << ' ' << s << ' ' << v << '\n';
            }
        }
    }
    std::istringstream expected = RunReference(input.str());
    for (double h : hues) {
        for (double s : levels) {
            for (double v : levels) {
                uint32_t word;
                int tie;
                ASSERT_TRUE(expected >> word >> tie) << "reference ended early";
                const uint32_t got = Colour_FromHSV(h, s, v);
                // No result may set the top byte.
                EXPECT_EQ(got & 0xFF000000u, 0u);
                // When the reference reports a channel within 1e-9 of a .5 boundary, either
                // rounding is acceptable, so each channel may differ by one instead of the whole
                // word matching.
                if (!tie) {
                    EXPECT_EQ(got, word) << std::hex << "hsv " << h << ' ' << s << ' ' << v;
                    continue;
                }
                for (int shift = 0; shift <= 16; shift += 8) {
                    const int a = static_cast<int>((got >> shift) & 0xFF);
                    const int b = static_cast<int>((word >> shift) & 0xFF);
                    EXPECT_LE(std::abs(a - b), 1) << "hsv " << h << ' ' << s << ' ' << v;
                }
            }
        }
    }
}

TEST(ColourTest, HSVRoundTripsEveryColour)
{
    // Every sampled colour, greys included, must come back exactly after ToHSV and then FromHSV.
    for (uint32_t c : SampleColours()) {
        const ColourHSV hsv = Colour_ToHSV(c);
        EXPECT_EQ(Colour_FromHSV(hsv.hue, hsv.saturation, hsv.value), c) << std::hex << c;
    }
}

TEST(ColourTest, NamedColours)
{
    const ColourHSV red = Colour_ToHSV(0x0000FF);
    EXPECT_DOUBLE_EQ(red.hue, 0);
    EXPECT_DOUBLE_EQ(red.saturation, 255);
    EXPECT_DOUBLE_EQ(red.value, 255);
    // 0xFF0000 is pure blue in this layout, two thirds of the way round: 255 * 2 / 3 = 170.
    EXPECT_DOUBLE_EQ(Colour_ToHSV(0xFF0000).hue, 170);
    // A hue of 85 is one third of the way round, which is pure green.
    EXPECT_EQ(Colour_FromHSV(85, 255, 255), 0x00FF00u);
    EXPECT_EQ(Colour_FromHSV(255, 255, 255), 0x0000FFu);  // a full turn is red again
    EXPECT_EQ(Colour_FromHSV(123, 0, 100), 0x646464u);     // no saturation: grey
    // Each channel is 0 * 0.5 + 255 * 0.5 = 127.5, which rounds half to even to 128, giving 0x80.
    EXPECT_EQ(Colour_Merge(0x000000, 0xFFFFFF, 0.5f), 0x808080u);
}

TEST(ColourTest, FromHSVOutsideRangeStaysInChannels)
{
    // Direct callers may skip the clamp; every channel must still be a byte.
    const double wild[] = {-1e300, -300, -0.5, 256, 1000, 1e300, NAN, INFINITY, -INFINITY};
    // Each of the nine wild values is put into each of the three arguments in turn, with the other
    // two kept in range.
    for (double x : wild) {
        for (int which = 0; which < 3; ++which) {
            double hsv[3] = {100, 200, 150};
            hsv[which] = x;
            const uint32_t c = Colour_FromHSV(hsv[0], hsv[1], hsv[2]);
            EXPECT_EQ(c & 0xFF000000u, 0u) << "argument " << which << " = " << x;
        }
    }
    // Above the scale the extra sector rule applies: value 300 saturates.
    EXPECT_EQ(Colour_FromHSV(0, 0, 300), 0xFFFFFFu);
}

TEST(ColourTest, MergeMatchesSinglePrecisionReference)
{
    const uint32_t pairs[][2] = {
        {0x000000, 0xFFFFFF}, {0x102030, 0xF0E0D0}, {0xFF00FF, 0x00FF00},
        {0x7F7F7F, 0x808080}, {0x0A0B0C, 0x0A0B0C}, {0x123456, 0xABCDEF},
        // At 0.1 these land on exact halves in single precision (0.5, 2.5),
        // just above them in double.
        {0x000000, 0x190005},
    };
    // Amounts outside 0 to 1 push channels below 0 or above 255, so they exercise the clamp that
    // the reference applies as 0 for anything not at least 0 and 255 for anything at least 255.
    const float amounts[] = {0.0f, 0.1f, 0.25f, 0.5f, 1.0f / 3.0f, 0.3f, 0.75f, 1.0f,
                             -0.5f, 1.5f, 2.0f, -3.0f};
    std::ostringstream input;
    // Nine significant digits are enough to bring any float back unchanged, and the reference then
    // narrows the parsed value to single precision again.
    input.precision(9);
    for (const auto& p : pairs) {
        for (float amount : amounts) {
            input << "merge " << p[0] << ' ' << p[1] << ' ' << amount << '\n';
        }
    }
    std::istringstream expected = RunReference(input.str());
    for (const auto& p : pairs) {
        for (float amount : amounts) {
            uint32_t word;
            ASSERT_TRUE(expected >> word) << "reference ended early";
            // Exact equality is expected because the reference repeats the single-precision steps
            // and the half-to-even rounding.
            EXPECT_EQ(Colour_Merge(p[0], p[1], amount), word)
                << std::hex << p[0] << " " << p[1] << " at " << amount;
        }
    }
    // The top byte of either input never reaches the result.
    EXPECT_EQ(Colour_Merge(0xFF000000u, 0xAB000000u, 0.5f), 0u);
    // With a NaN amount only the top byte is checked.
    EXPECT_EQ(Colour_Merge(0x000000, 0xFFFFFF, NAN) & 0xFF000000u, 0u);
}

TEST(ColourTest, ClampAndPack)
{
    // A hue below the range clamps to 0 and a saturation above it to 255, while an in-range value
    // keeps its fraction.
    double h = -20, s = 300, v = 128.5;
    Colour_ClampHSV(&h, &s, &v);
    EXPECT_EQ(h, 0);
    EXPECT_EQ(s, 255);
    EXPECT_EQ(v, 128.5);

    // PackBytes puts its first argument in the high byte, the opposite order to Rgb.
    EXPECT_EQ(Colour_PackBytes(0x12, 0x34, 0x56), 0x123456u);
    // 0x1FF, 0xF00 and 0xABC keep only their low bytes 0xFF, 0x00 and 0xBC.
    EXPECT_EQ(Colour_PackBytes(0x1FF, 0xF00, 0xABC), 0xFF00BCu);  // low byte of each
    const uint8_t bytes[3] = {0xAA, 0xBB, 0xCC};
    // bytes[0] becomes the high byte, so FromBytes matches PackBytes(bytes[0], bytes[1],
    // bytes[2]).
    EXPECT_EQ(Colour_FromBytes(bytes), 0xAABBCCu);
    // Blue, green, red bytes give the colour word of that red, green, blue.
    const uint8_t bgr[3] = {0x30, 0x20, 0x10};
    EXPECT_EQ(Colour_FromBytes(bgr), Rgb(0x10, 0x20, 0x30));
}

TEST(ColourTest, PositiveFmod)
{
    // The expected value is a float because Math_PositiveFmod returns one.
    struct Case {
        const char* name;
        double a, b;
        float expected;
    };
    // A divisor of zero or below returns a unchanged, and for positive divisors the result lies in
    // [0, b); e.g. -1234567.5 + 7 * 176367 = 1.5.
    const Case cases[] = {
        {"negative_wraps", -1, 10, 9},
        {"above_wraps", 25, 10, 5},
        {"zero_divisor_keeps_a", 3, 0, 3},
        {"negative_divisor_keeps_a", -7.5, -2, -7.5f},
        {"in_range_kept", 4.25, 10, 4.25f},
        {"exact_period", 20, 10, 0},
        {"negative_exact_period", -30, 10, 0},
        {"fraction", -0.25, 1, 0.75f},
        {"large_negative", -1234567.5, 7, 1.5f},
        // Just under the period in double, which single precision would round
        // up to the divisor itself: one full period, so 0.
        {"rounds_to_period_from_below", -1e-9, 10, 0},
        {"in_range_rounds_to_period", 9.9999999999, 10, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The result is a float, so a double just under b can round up to b; for -1e-9 and 10 the
        // double result is 9.999999999, and the expected float is 0.
        const float got = Math_PositiveFmod(c.a, c.b);
        EXPECT_EQ(got, c.expected);
        // The range check applies only to positive divisors, because the other cases return a as
        // it is.
        if (c.b > 0) {
            EXPECT_GE(got, 0.0f);
            EXPECT_LT(got, static_cast<float>(c.b));
        }
    }
}

}  // namespace
