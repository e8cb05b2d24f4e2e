// The precise sprite-against-sprite test on 64 x 64 masks overlapping by 10
// to 90 % of their width. The masks never meet (one is solid on even rows,
// the other on odd rows, offsets keep the parity), so every test walks its
// whole overlap:
// - kiln:precise_plain (scale 1, angle 0) against ref:precise_plain, the
//   AND of the overlapping mask rows a word at a time (the limit);
// - kiln:precise_rotated (one sprite at 30 degrees) against
//   ref:precise_rotated, a plain per-pixel loop with the same transform.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "assets/Sprite_Class.h"

namespace {

constexpr int kSide = 64;

struct Pair {
    CSprite a, b;
    std::vector<uint64_t> rowsA, rowsB;  // one word per row
    std::vector<int> offsets;            // x offsets of b, 10..90 % of the side
    Pair()
    {
        for (CSprite* s : {&a, &b}) {
            s->width = s->height = kSide;
            s->bboxRight = s->bboxBottom = kSide - 1;
            s->frameCount = 1;
            s->precise = true;
            s->builtMasks.assign(1, std::vector<uint8_t>(kSide * kSide / 8, 0));
        }
        for (int y = 0; y < kSide; ++y) {
            const uint8_t fill = 0xFF;
            std::vector<uint8_t>& m = (y % 2 == 0 ? a : b).builtMasks[0];
            memset(&m[size_t(y) * (kSide / 8)], fill, kSide / 8);
            rowsA.push_back(y % 2 == 0 ? ~uint64_t(0) : 0);
            rowsB.push_back(y % 2 == 1 ? ~uint64_t(0) : 0);
        }
        for (int p = 10; p <= 90; p += 10)
            offsets.push_back(kSide - kSide * p / 100);
    }
};

Pair& Masks()
{
    static Pair pair;
    return pair;
}

void KilnPrecisePlain(benchmark::State& state)
{
    Pair& p = Masks();
    int hits = 0;
    for (auto _ : state) {
        for (int dx : p.offsets) {
            const float boxA[4] = {0, 0, kSide, kSide};
            const float boxB[4] = {float(dx), 2, float(dx + kSide), float(2 + kSide)};
            hits += WorldSprite::PreciseCollision(&p.a, {0, boxA, 0, 0, 1, 1, 0}, &p.b,
                                                  {0, boxB, float(dx), 2, 1, 1, 0});
        }
    }
    benchmark::DoNotOptimize(hits);
}
BENCHMARK(KilnPrecisePlain)->Name("kiln:precise_plain");

void RefPrecisePlain(benchmark::State& state)
{
    Pair& p = Masks();
    int hits = 0;
    for (auto _ : state) {
        for (int dx : p.offsets) {
            bool hit = false;
            for (int y = 2; y < kSide && !hit; ++y)
                hit = ((p.rowsA[size_t(y)] >> dx) & p.rowsB[size_t(y - 2)]) != 0;
            hits += hit;
        }
    }
    benchmark::DoNotOptimize(hits);
}
BENCHMARK(RefPrecisePlain)->Name("ref:precise_plain");

constexpr float kAngle = 30;

void KilnPreciseRotated(benchmark::State& state)
{
    Pair& p = Masks();
    int hits = 0;
    for (auto _ : state) {
        for (int dx : p.offsets) {
            const float boxA[4] = {-20, -20, kSide + 20, kSide + 20};
            const float boxB[4] = {float(dx), 0, float(dx + kSide), kSide};
            hits += WorldSprite::PreciseCollision(&p.a, {0, boxA, 0, 0, 1, 1, kAngle}, &p.b,
                                                  {0, boxB, float(dx), 0, 1, 1, 0});
        }
    }
    benchmark::DoNotOptimize(hits);
}
BENCHMARK(KilnPreciseRotated)->Name("kiln:precise_rotated");

bool Bit(const CSprite& s, double lx, double ly)
{
    if (!(lx >= 0 && ly >= 0 && lx < kSide && ly < kSide))
        return false;
    const int x = int(lx), y = int(ly);
    return (s.builtMasks[0][size_t(y) * (kSide / 8) + size_t(x / 8)] & (0x80 >> (x % 8))) != 0;
}

void RefPreciseRotated(benchmark::State& state)
{
    Pair& p = Masks();
    const double a = -kAngle * 3.14159265358979323846 / 180, s = std::sin(a), c = std::cos(a);
    int hits = 0;
    for (auto _ : state) {
        for (int dx : p.offsets) {
            bool hit = false;
            for (int j = 0; j < kSide && !hit; ++j)
                for (int i = std::max(dx, -20); i < std::min(dx + kSide, kSide + 20) && !hit; ++i) {
                    const double X = i + 0.5, Y = j + 0.5;
                    hit = Bit(p.a, s * Y + c * X, c * Y - s * X) && Bit(p.b, X - dx, Y);
                }
            hits += hit;
        }
    }
    benchmark::DoNotOptimize(hits);
}
BENCHMARK(RefPreciseRotated)->Name("ref:precise_rotated");

} // namespace
