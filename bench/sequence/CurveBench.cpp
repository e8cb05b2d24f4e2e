// Curve evaluation at random x on the tables of two-point curves: 17 samples
// (catmull-rom, 16 iterations) and 33 samples (bezier, 16 iterations),
// through CAnimCurveChannel::Evaluate (which first checks that its table is
// up to date) against std::upper_bound plus one interpolation over a plain
// copy of the same samples (the limit). Goal: at or below 1.5.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "sequence/AnimCurve.h"

namespace {

// Each table draws this many x positions once, and every timed iteration evaluates all of them.
constexpr int kLookups = 10000;

// The channel is allocated once and lives as long as the function-local statics that own the
// tables.
struct Table {
    CAnimCurveChannel* channel = new CAnimCurveChannel();
    std::vector<AnimCurveSample> samples;
    std::vector<float> xs;
    explicit Table(int32_t type)
    {
        channel->m_type = type;
        // The two points are (0, 3) and (1, 11); the first has an outgoing handle of (0.3, 4), the
        // second an incoming handle of (-0.2, -5).
        CCurvePoint* points[2] = {new CCurvePoint(), new CCurvePoint()};
        points[0]->m_value = 3;
        points[1]->m_x = 1;
        points[1]->m_value = 11;
        points[0]->m_handleOutX = 0.3f;
        points[0]->m_handleOutY = 4;
        points[1]->m_handleInX = -0.2f;
        points[1]->m_handleInY = -5;
        channel->SetPoints(points, 2);
        int32_t count = 0;
        const AnimCurveSample* s = channel->GetSamples(&count);
        // The samples are copied into a plain vector so the reference search reads the same data
        // without going through the channel.
        samples.assign(s, s + count);
        // A fixed seed per curve type makes each table's x draw reproducible and different from
        // the other table's.
        std::mt19937 rng(type == ANIMCURVE_BEZIER ? 33 : 17);
        std::uniform_real_distribution<float> x(0, 1);
        for (int i = 0; i < kLookups; ++i)
            xs.push_back(x(rng));
    }
};

Table& TableOf(int32_t type)
{
    // Each static table is built on its first use, before any timed loop runs.
    static Table catmull(ANIMCURVE_CATMULLROM);
    static Table bezier(ANIMCURVE_BEZIER);
    return type == ANIMCURVE_BEZIER ? bezier : catmull;
}

void KilnEvaluate(benchmark::State& state)
{
    Table& t = TableOf(int32_t(state.range(0)));
    state.counters["samples"] = double(t.samples.size());
    for (auto _ : state) {
        float sum = 0;
        for (float x : t.xs)
            sum += t.channel->Evaluate(x);
        benchmark::DoNotOptimize(sum);
    }
}

void RefUpperBound(benchmark::State& state)
{
    Table& t = TableOf(int32_t(state.range(0)));
    const std::vector<AnimCurveSample>& s = t.samples;
    for (auto _ : state) {
        float sum = 0;
        for (float x : t.xs) {
            // The comparator takes the looked-up value first, so this finds the first sample whose
            // x is greater than the lookup.
            auto it = std::upper_bound(s.begin(), s.end(), x,
                                       [](float v, const AnimCurveSample& a) { return v < a.x; });
            // Clamping hi to the range 1 to size minus 1 keeps hi-1 and hi valid: an x before the
            // first sample gives hi 1, and an x past the last gives the final pair; at least two
            // samples are required.
            const size_t hi = std::min<size_t>(std::max<size_t>(size_t(it - s.begin()), 1), s.size() - 1);
            const AnimCurveSample& a = s[hi - 1];
            const AnimCurveSample& b = s[hi];
            // Equal x values would divide by zero, so that pair yields the left value; otherwise
            // this interpolates linearly between the two samples.
            sum += a.x == b.x ? a.value : a.value + (b.value - a.value) * ((x - a.x) / (b.x - a.x));
        }
        benchmark::DoNotOptimize(sum);
    }
}

} // namespace

// Arg sends the curve type to the benchmark as state.range(0), which selects the table.
BENCHMARK(KilnEvaluate)->Name("kiln:curve evaluate, 17 samples")->Arg(ANIMCURVE_CATMULLROM);
BENCHMARK(RefUpperBound)->Name("ref:curve evaluate, 17 samples")->Arg(ANIMCURVE_CATMULLROM);
BENCHMARK(KilnEvaluate)->Name("kiln:curve evaluate, 33 samples")->Arg(ANIMCURVE_BEZIER);
BENCHMARK(RefUpperBound)->Name("ref:curve evaluate, 33 samples")->Arg(ANIMCURVE_BEZIER);
