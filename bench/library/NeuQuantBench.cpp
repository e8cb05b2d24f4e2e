// The GIF writer's NeuQuant quantiser (learning, index and mapping of every
// pixel) on one 640 x 480 frame, against giflib's own median-cut quantiser
// (GifQuantizeBuffer) on the same pixels ("neuquant_640x480" over
// "giflib_quantize_640x480"; goal at or below 4).
#include <benchmark/benchmark.h>
#include <gif_lib.h>

#include <cstdint>
#include <vector>

#include "library/Gif_Quantize.h"

namespace {

constexpr int kWidth = 640, kHeight = 480;

// A frame of smooth gradients with a coarse pattern over them.
const std::vector<uint32_t>& Frame()
{
    static const std::vector<uint32_t> pixels = [] {
        std::vector<uint32_t> p(size_t(kWidth) * kHeight);
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                const uint32_t r = uint32_t(x * 255 / kWidth), g = uint32_t(y * 255 / kHeight);
                const uint32_t b = ((x / 16 + y / 16) % 2) != 0 ? 200u : uint32_t((x + y) % 256);
                p[size_t(y) * kWidth + x] = r | g << 8 | b << 16;
            }
        return p;
    }();
    return pixels;
}

void BM_NeuQuant(benchmark::State& state)
{
    const std::vector<uint32_t>& pixels = Frame();
    std::vector<uint8_t> raster(pixels.size());
    uint8_t palette[256 * 3];
    for (auto _ : state) {
        Gif_NeuQuant(pixels.data(), int64_t(pixels.size()), palette, raster.data());
        benchmark::DoNotOptimize(raster.data());
    }
}
BENCHMARK(BM_NeuQuant)->Name("neuquant_640x480")->Unit(benchmark::kMillisecond);

void BM_GiflibQuantize(benchmark::State& state)
{
    const std::vector<uint32_t>& pixels = Frame();
    std::vector<GifByteType> red(pixels.size()), green(pixels.size()), blue(pixels.size()), raster(pixels.size());
    for (size_t i = 0; i < pixels.size(); ++i) {
        red[i] = GifByteType(pixels[i]);
        green[i] = GifByteType(pixels[i] >> 8);
        blue[i] = GifByteType(pixels[i] >> 16);
    }
    GifColorType map[256];
    for (auto _ : state) {
        int size = 256;
        GifQuantizeBuffer(kWidth, kHeight, &size, red.data(), green.data(), blue.data(), raster.data(), map);
        benchmark::DoNotOptimize(raster.data());
    }
}
BENCHMARK(BM_GiflibQuantize)->Name("giflib_quantize_640x480")->Unit(benchmark::kMillisecond);

} // namespace
