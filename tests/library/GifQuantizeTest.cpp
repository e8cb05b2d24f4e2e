// The GIF writer's colour reduction: the fixed 3-3-2 palette and its index,
// NeuQuant on a frame of one colour and on frames too small for its
// schedule, and NeuQuant against a Python model written from the
// quantiser's description (palette and raster of a 64 x 64 gradient).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "library/Gif_Quantize.h"

namespace {

TEST(GifQuantize, FixedPaletteLevelsAndIndex)
{
    uint8_t palette[256 * 3];
    Gif_FixedPalette(palette);
    const struct {
        uint32_t r, g, b;
        int index;
        uint8_t pr, pg, pb;
    } cases[] = {
        {255, 255, 255, 255, 239, 239, 223},  // white
        {255, 0, 0, 224, 239, 15, 31},        // red
        {0, 0, 0, 0, 15, 15, 31},             // black
        {0, 255, 0, 28, 15, 239, 31},         // green
        {0, 0, 255, 3, 15, 15, 223},          // blue
        {100, 150, 40, 3 * 32 + 4 * 4 + 0, 111, 143, 31},
    };
    for (const auto& c : cases) {
        const int i = Gif_FixedIndex(c.r, c.g, c.b);
        EXPECT_EQ(i, c.index) << c.r << " " << c.g << " " << c.b;
        EXPECT_EQ(palette[3 * i], c.pr);
        EXPECT_EQ(palette[3 * i + 1], c.pg);
        EXPECT_EQ(palette[3 * i + 2], c.pb);
    }
}

TEST(GifQuantize, OneColourAndShortFramesDecodeExactly)
{
    // One colour: the first sample becomes the third special neuron and
    // every later sample matches it. 503 and 2999 pixels leave fewer than
    // 100 samples: the schedule still runs (and nothing divides by zero).
    for (const int64_t count : {int64_t(503), int64_t(2999), int64_t(64 * 64)}) {
        const std::vector<uint32_t> pixels(size_t(count), 0x00CC6633u);
        uint8_t palette[256 * 3];
        std::vector<uint8_t> raster(static_cast<size_t>(count));
        Gif_NeuQuant(pixels.data(), count, palette, raster.data());
        for (const uint8_t index : {raster.front(), raster.back()}) {
            EXPECT_EQ(palette[3 * index], 0x33) << count;
            EXPECT_EQ(palette[3 * index + 1], 0x66) << count;
            EXPECT_EQ(palette[3 * index + 2], 0xCC) << count;
        }
    }
}

// Palette and raster of a 64 x 64 frame against the model's.
void ExpectModelResult(const std::vector<uint32_t>& pixels, const char* name)
{
    SCOPED_TRACE(name);
    uint8_t palette[256 * 3];
    std::vector<uint8_t> raster(pixels.size());
    Gif_NeuQuant(pixels.data(), int64_t(pixels.size()), palette, raster.data());

    char dir[] = "/tmp/neuquant_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string in = std::string(dir) + "/pixels", out = std::string(dir) + "/model";
    std::ofstream(in, std::ios::binary)
        .write(reinterpret_cast<const char*>(pixels.data()), std::streamsize(pixels.size() * 4));
    const std::string command = "/usr/bin/python3 '" NEUQUANT_MODEL_PY "' '" + in + "' > '" + out + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream model(out);
    for (int m = 0; m < 256; ++m) {
        int r = -1, g = -1, b = -1;
        model >> r >> g >> b;
        ASSERT_EQ(r, palette[3 * m]) << m;
        ASSERT_EQ(g, palette[3 * m + 1]) << m;
        ASSERT_EQ(b, palette[3 * m + 2]) << m;
    }
    int mismatches = 0;
    for (const uint8_t index : raster) {
        int expected = -1;
        model >> expected;
        mismatches += expected != index;
    }
    EXPECT_EQ(mismatches, 0);
    std::remove(in.c_str());
    std::remove(out.c_str());
    rmdir(dir);
}

TEST(GifQuantize, NeuQuantMatchesTheModel)
{
    // A smooth gradient, and noise: scattered colours make the search's
    // equally near colours common, where the first one the classic walk
    // meets must win.
    const int w = 64, h = 64;
    std::vector<uint32_t> gradient(size_t(w) * h), noise(size_t(w) * h);
    uint32_t state = 12345;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            gradient[size_t(y) * w + x] = uint32_t(x * 4) | uint32_t(y * 4) << 8 | uint32_t((x + y) * 2) << 16;
            state = state * 1664525u + 1013904223u;
            noise[size_t(y) * w + x] = state >> 8;
        }
    ExpectModelResult(gradient, "gradient");
    ExpectModelResult(noise, "noise");
}

} // namespace
