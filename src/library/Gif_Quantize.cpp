// The GIF writer's colour reduction. The network is the classic NeuQuant
// (Kohonen) quantiser with double-precision neurons: three special neurons
// (black, white and the first sampled colour) and 253 that learn from about
// one pixel in thirty, visited in a prime-step order so that the samples
// spread over the frame; the colours found are then sorted by green and
// indexed for a fast nearest-colour search.
#include "library/Gif_Quantize.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

constexpr int kNeurons = 256;
constexpr int kSpecials = 3;
constexpr int kHighest = kNeurons - 1;
constexpr int kSampling = 30;
constexpr int kRadiusShift = 6;
constexpr int kInitBiasRadius = 32 << kRadiusShift;
constexpr int kRadiusDecrease = 30;
constexpr int kInitAlpha = 1 << 10;
constexpr double kGamma = 1024.0;
constexpr double kBeta = 1.0 / 1024.0;
constexpr double kBetaGamma = kBeta * kGamma;
constexpr int kCycles = 100;

struct Network {
    double neuron[kNeurons][3];  // blue, green, red
    double bias[kNeurons];
    double freq[kNeurons];
    int colour[kNeurons][4];  // blue, green, red, neuron number
    int greenIndex[256];

    void Setup()
    {
        for (int i = 0; i < kNeurons; ++i) {
            const double grey = i < kSpecials ? 0.0 : double(i - kSpecials) * 255.0 / double(kNeurons - kSpecials);
            neuron[i][0] = neuron[i][1] = neuron[i][2] = grey;
            freq[i] = 1.0 / kNeurons;
            bias[i] = 0.0;
        }
        neuron[1][0] = neuron[1][1] = neuron[1][2] = 255.0;
    }

    // The neuron whose bias-adjusted distance is smallest, after moving
    // every frequency and bias.
    int Contest(double b, double g, double r)
    {
        double bestDistance = 1e300, bestBiasDistance = 1e300;
        int best = -1, bestBias = -1;
        for (int i = kSpecials; i < kNeurons; ++i) {
            const double* n = neuron[i];
            const double distance = std::fabs(n[0] - b) + std::fabs(n[1] - g) + std::fabs(n[2] - r);
            if (distance < bestDistance) {
                bestDistance = distance;
                best = i;
            }
            const double biasDistance = distance - bias[i];
            if (biasDistance < bestBiasDistance) {
                bestBiasDistance = biasDistance;
                bestBias = i;
            }
            freq[i] -= kBeta * freq[i];
            bias[i] += kBetaGamma * freq[i];
        }
        freq[best] += kBeta;
        bias[best] -= kBetaGamma;
        return bestBias;
    }

    void Move(int i, double factor, double b, double g, double r)
    {
        double* n = neuron[i];
        n[0] -= (n[0] - b) * factor;
        n[1] -= (n[1] - g) * factor;
        n[2] -= (n[2] - r) * factor;
    }

    void AlterNeighbours(double alpha, int radius, int winner, double b, double g, double r)
    {
        const int lo = std::max(winner - radius, kSpecials - 1), hi = std::min(winner + radius, kNeurons);
        const double square = double(radius) * radius;
        int up = winner + 1, down = winner - 1;
        for (int q = 0; up < hi || down > lo; ++q) {
            const double factor = alpha * (square - double(q) * q) / square;
            if (up < hi)
                Move(up++, factor, b, g, r);
            if (down > lo)
                Move(down--, factor, b, g, r);
        }
    }

    void Learn(const uint32_t* pixels, int64_t count)
    {
        const int64_t samples = count / kSampling;
        // Frames of fewer than 3000 pixels take fewer than 100 samples: the
        // schedule then moves at every sample rather than never.
        const int64_t delta = std::max<int64_t>(1, samples / kCycles);
        int alpha = kInitAlpha, biasRadius = kInitBiasRadius;
        const int alphaDecrease = kSampling + (kSampling - 1) / 3;
        auto radiusOf = [](int value) {
            const int radius = value >> kRadiusShift;
            return radius <= 1 ? 0 : radius;
        };
        int radius = radiusOf(biasRadius);
        const int64_t step = count % 499 != 0 ? 499 : count % 491 != 0 ? 491 : count % 487 != 0 ? 487 : 503;
        int64_t position = 0;
        for (int64_t i = 0; i < samples;) {
            const uint32_t p = pixels[position];
            const double b = double((p >> 16) & 0xFF), g = double((p >> 8) & 0xFF), r = double(p & 0xFF);
            if (i == 0) {
                neuron[2][0] = b;
                neuron[2][1] = g;
                neuron[2][2] = r;
            }
            int winner = -1;
            for (int s = 0; s < kSpecials && winner < 0; ++s)
                if (neuron[s][0] == b && neuron[s][1] == g && neuron[s][2] == r)
                    winner = s;
            if (winner < 0)
                winner = Contest(b, g, r);
            if (winner >= kSpecials) {
                const double a = double(alpha) / kInitAlpha;
                Move(winner, a, b, g, r);
                if (radius > 0)
                    AlterNeighbours(a, radius, winner, b, g, r);
            }
            position = (position + step) % count;
            if (++i % delta == 0) {
                alpha -= alpha / alphaDecrease;
                biasRadius -= biasRadius / kRadiusDecrease;
                radius = radiusOf(biasRadius);
            }
        }
    }

    void BuildIndex()
    {
        for (int i = 0; i < kNeurons; ++i) {
            for (int k = 0; k < 3; ++k)
                colour[i][k] = std::clamp(int(neuron[i][k] + 0.5), 0, 255);
            colour[i][3] = i;
        }
        int previous = 0, start = 0;
        for (int i = 0; i < kNeurons; ++i) {
            int smallest = i, value = colour[i][1];
            for (int j = i + 1; j < kNeurons; ++j)
                if (colour[j][1] < value) {
                    smallest = j;
                    value = colour[j][1];
                }
            if (smallest != i)
                for (int k = 0; k < 4; ++k)
                    std::swap(colour[i][k], colour[smallest][k]);
            if (value != previous) {
                greenIndex[previous] = (start + i) >> 1;
                for (int j = previous + 1; j < value; ++j)
                    greenIndex[j] = i;
                previous = value;
                start = i;
            }
        }
        greenIndex[previous] = (start + kHighest) >> 1;
        for (int j = previous + 1; j < 256; ++j)
            greenIndex[j] = kHighest;
    }

    // The sorted position of the colour nearest to (b, g, r). Each direction
    // stops where the green alone is at least the best distance away.
    int Search(int b, int g, int r) const
    {
        int bestDistance = 1000, best = 0;
        int up = greenIndex[g], down = up - 1;
        while (up < kNeurons || down >= 0) {
            if (up < kNeurons) {
                const int* c = colour[up];
                int distance = c[1] - g;
                if (distance >= bestDistance) {
                    up = kNeurons;
                } else {
                    distance = std::abs(distance) + std::abs(c[0] - b);
                    if (distance < bestDistance) {
                        distance += std::abs(c[2] - r);
                        if (distance < bestDistance) {
                            bestDistance = distance;
                            best = up;
                        }
                    }
                    ++up;
                }
            }
            if (down >= 0) {
                const int* c = colour[down];
                int distance = g - c[1];
                if (distance >= bestDistance) {
                    down = -1;
                } else {
                    distance = std::abs(distance) + std::abs(c[0] - b);
                    if (distance < bestDistance) {
                        distance += std::abs(c[2] - r);
                        if (distance < bestDistance) {
                            bestDistance = distance;
                            best = down;
                        }
                    }
                    --down;
                }
            }
        }
        return best;
    }
};

} // namespace

void Gif_FixedPalette(uint8_t palette[256 * 3])
{
    for (int r = 0; r < 8; ++r)
        for (int g = 0; g < 8; ++g)
            for (int b = 0; b < 4; ++b) {
                uint8_t* entry = palette + 3 * (r * 32 + g * 4 + b);
                entry[0] = uint8_t((r * 2 + 1) * 255 / 16);
                entry[1] = uint8_t((g * 2 + 1) * 255 / 16);
                entry[2] = uint8_t((b * 2 + 1) * 255 / 8);
            }
}

void Gif_NeuQuant(const uint32_t* pixels, int64_t count, uint8_t palette[256 * 3], uint8_t* raster)
{
    auto net = std::make_unique<Network>();
    net->Setup();
    net->Learn(pixels, count);
    net->BuildIndex();
    for (int m = 0; m < kNeurons; ++m) {
        palette[3 * m] = uint8_t(net->colour[m][2]);
        palette[3 * m + 1] = uint8_t(net->colour[m][1]);
        palette[3 * m + 2] = uint8_t(net->colour[m][0]);
    }
    // Frames repeat colours: the answers of recent colours are kept in a
    // direct-mapped table (an empty slot holds a key no colour has).
    constexpr size_t kCacheSize = size_t(1) << 14;
    std::vector<uint32_t> keys(kCacheSize, 0xFFFFFFFFu);
    std::vector<uint8_t> answers(kCacheSize);
    for (int64_t i = 0; i < count; ++i) {
        const uint32_t p = pixels[i] & 0xFFFFFFu;
        const size_t slot = ((p * 0x9E3779B1u) >> 18) & (kCacheSize - 1);
        if (keys[slot] != p) {
            keys[slot] = p;
            answers[slot] = uint8_t(net->Search(int((p >> 16) & 0xFF), int((p >> 8) & 0xFF), int(p & 0xFF)));
        }
        raster[i] = answers[slot];
    }
}
