// The GIF writer's colour reduction. The network is the classic NeuQuant
// (Kohonen) quantiser with double-precision neurons: three special neurons
// (black, white and the first sampled colour) and 253 that learn from about
// one pixel in thirty, visited in a prime-step order so that the samples
// spread over the frame; the colours found are then sorted by green and
// indexed for a fast nearest-colour search.
//
// The arithmetic is the classic one, operation for operation, so palettes
// and rasters do not depend on how the loops are arranged: the neurons are
// kept component by component (one array of blues, one of greens, one of
// reds) so that the contest and the neighbour moves run over contiguous
// doubles, and the search computes whole blocks of distances at once.
#include "library/Gif_Quantize.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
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
// Distances are computed in blocks of this many sorted colours, one
// vector of 16-bit lanes.
constexpr int kBlock = 8;
typedef int16_t Lanes __attribute__((vector_size(kBlock * sizeof(int16_t))));

// The contest runs over blocks of this many doubles.
constexpr int kWide = 2;
typedef double Wide __attribute__((vector_size(kWide * sizeof(double))));

inline Wide WideAbsolute(Wide v)
{
    typedef uint64_t Bits __attribute__((vector_size(kWide * sizeof(double))));
    return Wide(Bits(v) & (Bits{} + 0x7FFFFFFFFFFFFFFFull));
}

inline double WideSmallest(Wide v)
{
    double result = v[0];
    for (int k = 1; k < kWide; ++k)
        result = std::min(result, v[k]);
    return result;
}

// The smallest of the lanes, which hold 0..0x7FFF: pairs of lanes are
// swapped and the smaller kept, then pairs of pairs.
inline int SmallestLane(Lanes v)
{
    typedef uint32_t Pairs __attribute__((vector_size(sizeof(Lanes))));
    typedef uint64_t Quads __attribute__((vector_size(sizeof(Lanes))));
    const Pairs pairs = Pairs(v);
    Lanes swapped = Lanes((pairs >> 16) | (pairs << 16));
    v = swapped < v ? swapped : v;
    const Quads quads = Quads(v);
    swapped = Lanes((quads >> 32) | (quads << 32));
    v = swapped < v ? swapped : v;
    int result = v[0];
    for (int k = 4; k < kBlock; k += 4)
        result = std::min<int>(result, v[k]);
    return result;
}

// The search's visit number of the sorted position up + o, at
// number[256 + o]: 2o going up, -2o - 1 going down.
struct VisitTable {
    int16_t number[2 * kNeurons];
    constexpr VisitTable() : number()
    {
        for (int o = -kNeurons; o < kNeurons; ++o)
            number[kNeurons + o] = int16_t(o >= 0 ? 2 * o : -2 * o - 1);
    }
};
constexpr VisitTable kVisits;
// Visit numbers are below 512; a key of a distance below kShortDistance and
// a visit number fits a signed 16-bit lane.
constexpr int kVisitBits = 9;
constexpr int kVisitLimit = 1 << kVisitBits;
constexpr int kShortDistance = 63;

inline Lanes Absolute(Lanes v)
{
    const Lanes negated = -v;
    return v < negated ? negated : v;
}

struct Network {
    // Neuron components, blue, green and red, one array each.
    double blue[kNeurons], green[kNeurons], red[kNeurons];
    alignas(32) double bias[kNeurons];
    double freq[kNeurons];
    // Scratch of the contest: each neuron's distance and bias distance.
    alignas(32) double distance[kNeurons], biasedDistance[kNeurons];
    // The neighbour factors for the current alpha and radius, by q.
    double factor[kInitBiasRadius >> kRadiusShift];
    // The colour map sorted by green, one array per component (the
    // neuron numbers are not needed once sorted).
    alignas(16) int16_t mapBlue[kNeurons], mapGreen[kNeurons], mapRed[kNeurons];
    int greenIndex[256];
    // firstAtLeast[v]: the first sorted position whose green is v or more
    // (256 when none is).
    int firstAtLeast[257];

    void Setup()
    {
        for (int i = 0; i < kNeurons; ++i) {
            const double grey = i < kSpecials ? 0.0 : double(i - kSpecials) * 255.0 / double(kNeurons - kSpecials);
            blue[i] = green[i] = red[i] = grey;
            freq[i] = 1.0 / kNeurons;
            bias[i] = 0.0;
        }
        blue[1] = green[1] = red[1] = 255.0;
    }

    // The neuron whose bias-adjusted distance is smallest, after moving
    // every frequency and bias; ties go to the lower neuron.
    int Contest(double b, double g, double r)
    {
        // One pass computes every distance and bias distance, their
        // smallest values and the frequency and bias updates; the first
        // neuron holding each smallest value is then looked up. The pass
        // starts at neuron 2, whose distance is made infinite (the specials
        // take no part; their frequency and bias are never read).
        const Wide vb = Wide{} + b, vg = Wide{} + g, vr = Wide{} + r;
        Wide smallest = Wide{} + HUGE_VAL, smallestBiased = smallest;
        Wide exclude = Wide{} + HUGE_VAL;
        for (int k = 1; k < kWide; ++k)
            exclude[k] = 0.0;
        for (int base = kSpecials - 1; base < kNeurons; base += kWide) {
            Wide nb, ng, nr, f, n;
            std::memcpy(&nb, blue + base, sizeof nb);
            std::memcpy(&ng, green + base, sizeof ng);
            std::memcpy(&nr, red + base, sizeof nr);
            std::memcpy(&f, freq + base, sizeof f);
            std::memcpy(&n, bias + base, sizeof n);
            const Wide d = WideAbsolute(nb - vb) + WideAbsolute(ng - vg) + WideAbsolute(nr - vr) + exclude;
            exclude = Wide{};
            const Wide biasDistance = d - n;
            smallest = d < smallest ? d : smallest;
            smallestBiased = biasDistance < smallestBiased ? biasDistance : smallestBiased;
            std::memcpy(distance + base, &d, sizeof d);
            std::memcpy(biasedDistance + base, &biasDistance, sizeof biasDistance);
            f -= kBeta * f;
            n += kBetaGamma * f;
            std::memcpy(freq + base, &f, sizeof f);
            std::memcpy(bias + base, &n, sizeof n);
        }
        const int nearest = FirstOf(distance, WideSmallest(smallest));
        freq[nearest] += kBeta;
        bias[nearest] -= kBetaGamma;
        return FirstOf(biasedDistance, WideSmallest(smallestBiased));
    }

    // The first free neuron whose value is the one given, which is in the
    // array. Neither holds a negative zero or a NaN, so equal doubles are
    // equal bit patterns, and the scan compares those.
    static int FirstOf(const double* values, double value)
    {
        uint64_t bits, wanted;
        std::memcpy(&wanted, &value, sizeof wanted);
        int i = kSpecials;
        for (;; ++i) {
            std::memcpy(&bits, values + i, sizeof bits);
            if (bits == wanted)
                return i;
        }
    }

    void Move(int i, double f, double b, double g, double r)
    {
        blue[i] -= (blue[i] - b) * f;
        green[i] -= (green[i] - g) * f;
        red[i] -= (red[i] - r) * f;
    }

    void SetFactors(int alpha, int radius)
    {
        const double a = double(alpha) / kInitAlpha, square = double(radius) * radius;
        for (int q = 0; q < radius; ++q)
            factor[q] = a * (square - double(q) * q) / square;
    }

    // Neurons winner + 1 + q (below hi) and winner - 1 - q (above lo) move
    // with factor q; q stays below the radius on both sides.
    void AlterNeighbours(int radius, int winner, double b, double g, double r)
    {
        const int lo = std::max(winner - radius, kSpecials - 1), hi = std::min(winner + radius, kNeurons);
        for (int i = winner + 1; i < hi; ++i)
            Move(i, factor[i - winner - 1], b, g, r);
        for (int i = winner - 1; i > lo; --i)
            Move(i, factor[winner - 1 - i], b, g, r);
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
        SetFactors(alpha, radius);
        const int64_t step = count % 499 != 0 ? 499 : count % 491 != 0 ? 491 : count % 487 != 0 ? 487 : 503;
        int64_t position = 0;
        for (int64_t i = 0; i < samples;) {
            const uint32_t p = pixels[position];
            const double b = double((p >> 16) & 0xFF), g = double((p >> 8) & 0xFF), r = double(p & 0xFF);
            if (i == 0) {
                blue[2] = b;
                green[2] = g;
                red[2] = r;
            }
            int winner = -1;
            for (int s = 0; s < kSpecials && winner < 0; ++s)
                if (blue[s] == b && green[s] == g && red[s] == r)
                    winner = s;
            if (winner < 0)
                winner = Contest(b, g, r);
            if (winner >= kSpecials) {
                Move(winner, double(alpha) / kInitAlpha, b, g, r);
                if (radius > 0)
                    AlterNeighbours(radius, winner, b, g, r);
            }
            position = (position + step) % count;
            if (++i % delta == 0) {
                alpha -= alpha / alphaDecrease;
                biasRadius -= biasRadius / kRadiusDecrease;
                radius = radiusOf(biasRadius);
                SetFactors(alpha, radius);
            }
        }
    }

    void BuildIndex()
    {
        int colour[kNeurons][3];  // blue, green, red
        for (int i = 0; i < kNeurons; ++i) {
            colour[i][0] = std::clamp(int(blue[i] + 0.5), 0, 255);
            colour[i][1] = std::clamp(int(green[i] + 0.5), 0, 255);
            colour[i][2] = std::clamp(int(red[i] + 0.5), 0, 255);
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
                for (int k = 0; k < 3; ++k)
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
        for (int i = 0; i < kNeurons; ++i) {
            mapBlue[i] = int16_t(colour[i][0]);
            mapGreen[i] = int16_t(colour[i][1]);
            mapRed[i] = int16_t(colour[i][2]);
        }
        for (int v = 0, i = 0; v <= 256; ++v) {
            while (i < kNeurons && mapGreen[i] < v)
                ++i;
            firstAtLeast[v] = i;
        }
    }

    // The distance of sorted colour i to (b, g, r).
    int DistanceTo(int i, int b, int g, int r) const
    {
        return std::abs(mapGreen[i] - g) + std::abs(mapBlue[i] - b) + std::abs(mapRed[i] - r);
    }

    // The distances of the block of sorted colours at base to the colour
    // (each component in every lane). A distance is at most 765 and each
    // difference fits 16 bits.
    Lanes BlockDistances(int base, Lanes vb, Lanes vg, Lanes vr) const
    {
        Lanes cb, cg, cr;
        std::memcpy(&cb, mapBlue + base, sizeof cb);
        std::memcpy(&cg, mapGreen + base, sizeof cg);
        std::memcpy(&cr, mapRed + base, sizeof cr);
        return Absolute(cg - vg) + Absolute(cb - vb) + Absolute(cr - vr);
    }

    // Distances of the sorted colours [from, to) (whole blocks) to the
    // colour, into out; the result is the smallest of them.
    int Distances(int from, int to, int b, int g, int r, int16_t* out) const
    {
        const Lanes vb = Lanes{} + int16_t(b), vg = Lanes{} + int16_t(g), vr = Lanes{} + int16_t(r);
        Lanes smallest = Lanes{} + int16_t(1000);
        for (int base = from; base < to; base += kBlock) {
            const Lanes d = BlockDistances(base, vb, vg, vr);
            std::memcpy(out + base, &d, sizeof d);
            smallest = d < smallest ? d : smallest;
        }
        return SmallestLane(smallest);
    }

    // The keys distance x kVisitLimit + visit number of the sorted colours
    // [from, to) (whole blocks) seen from up, distances capped at
    // kShortDistance so that every key fits a lane; the smallest per lane.
    Lanes Keys(int from, int to, int up, int b, int g, int r) const
    {
        const Lanes vb = Lanes{} + int16_t(b), vg = Lanes{} + int16_t(g), vr = Lanes{} + int16_t(r);
        const Lanes cap = Lanes{} + int16_t(kShortDistance);
        Lanes smallest = Lanes{} + int16_t(0x7FFF);
        for (int base = from; base < to; base += kBlock) {
            Lanes visit, d = BlockDistances(base, vb, vg, vr);
            std::memcpy(&visit, kVisits.number + kNeurons + base - up, sizeof visit);
            d = d < cap ? d : cap;
            const Lanes key = (d << kVisitBits) | visit;
            smallest = key < smallest ? key : smallest;
        }
        return smallest;
    }

    // The sorted position of the colour nearest to (b, g, r). The classic
    // search walks up from greenIndex[g] and down from the entry below it
    // alternately, and a direction stops once the green alone is at least
    // the best distance away; a later entry replaces the best only when
    // strictly nearer. Its answer is therefore the nearest colour of all,
    // ties going to the one that walk meets first: up-step k is the walk's
    // (2k)th visit, down-step k its (2k + 1)th. Here the distances of the
    // start and of the hint (any sorted position; the caller passes the
    // previous answer, as neighbouring pixels tend to share one) bound the
    // best; every colour as near lies within that bound in green alone, a
    // contiguous range of sorted positions, whose distances are computed
    // in blocks.
    int Search(int b, int g, int r, int hint) const
    {
        const int up = greenIndex[g];
        alignas(16) int16_t distances[kNeurons];
        const int bound = std::min(DistanceTo(hint, b, g, r), DistanceTo(up, b, g, r));
        const int from = firstAtLeast[std::max(0, g - bound)] / kBlock * kBlock;
        const int to = (firstAtLeast[std::min(256, g + bound + 1)] + kBlock - 1) / kBlock * kBlock;
        Lanes first;
        if (bound < kShortDistance) {
            // Short distances: one pass over keys of distance and visit
            // number, a distance of kShortDistance or more (never the best)
            // counting as kShortDistance.
            first = Keys(from, to, up, b, g, r);
        } else {
            // The smallest distance first, then the first visit among the
            // colours at that distance: each block's lanes take their visit
            // number where the distance is the best (else more than any
            // visit number), and the smallest wins.
            const int best = Distances(from, to, b, g, r, distances);
            const Lanes bestLanes = Lanes{} + int16_t(best), none = Lanes{} + int16_t(0x7FFF);
            first = none;
            for (int base = from; base < to; base += kBlock) {
                Lanes d, visit;
                std::memcpy(&d, distances + base, sizeof d);
                std::memcpy(&visit, kVisits.number + kNeurons + base - up, sizeof visit);
                const Lanes candidate = visit | (~(d == bestLanes) & none);
                first = candidate < first ? candidate : first;
            }
        }
        const int visit = SmallestLane(first) & (kVisitLimit - 1);
        return (visit & 1) == 0 ? up + visit / 2 : up - (visit + 1) / 2;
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
        palette[3 * m] = uint8_t(net->mapRed[m]);
        palette[3 * m + 1] = uint8_t(net->mapGreen[m]);
        palette[3 * m + 2] = uint8_t(net->mapBlue[m]);
    }
    // Frames repeat colours: the answers of recent colours are kept in a
    // direct-mapped table (an empty slot holds a key no colour has). Each
    // search starts from the previous answer.
    constexpr size_t kCacheSize = size_t(1) << 14;
    std::vector<uint32_t> keys(kCacheSize, 0xFFFFFFFFu);
    std::vector<uint8_t> answers(kCacheSize);
    int last = 0;
    for (int64_t i = 0; i < count; ++i) {
        const uint32_t p = pixels[i] & 0xFFFFFFu;
        const size_t slot = ((p * 0x9E3779B1u) >> 18) & (kCacheSize - 1);
        if (keys[slot] != p) {
            keys[slot] = p;
            last = net->Search(int((p >> 16) & 0xFF), int((p >> 8) & 0xFF), int(p & 0xFF), last);
            answers[slot] = uint8_t(last);
        }
        raster[i] = answers[slot];
    }
}
