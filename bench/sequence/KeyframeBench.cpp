// Keyframe searches on a store of 10,000 keys at random heads: the key in
// force (FindKeyIndex) and the keys crossed by a step (FindCrossedKeyframes,
// one-shot) against std::upper_bound over a plain array of the same frames,
// one binary search being the least either can do. Goal: at or below 2.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "sequence/Sequence_Keyframe.h"

namespace {

constexpr int kKeys = 10000;
constexpr int kHeads = 10000;

struct Scene {
    IKeyframeStore* store = KeyframeStore_New(SEQKEY_GRAPHIC);
    std::vector<float> frames;
    std::vector<float> heads;
    Scene()
    {
        std::mt19937 rng(65);
        for (int i = 0; i < kKeys; ++i) {
            const float frame = float(i) * 4;
            frames.push_back(frame);
            auto* map = new KeyChannelMap(1);
            CTrackKeyBase* datum = TrackKey_New(SEQKEY_GRAPHIC);
            datum->m_channel = 0;
            map->Insert(0, datum);
            store->InsertKeyframe(false, false, map, frame, 3);
        }
        std::uniform_real_distribution<float> head(0, float(kKeys) * 4);
        for (int i = 0; i < kHeads; ++i)
            heads.push_back(head(rng));
    }
};

Scene& TheScene()
{
    static Scene scene;
    return scene;
}

void KilnFindKeyIndex(benchmark::State& state)
{
    Scene& s = TheScene();
    for (auto _ : state) {
        int32_t sum = 0;
        for (float h : s.heads)
            sum += s.store->FindKeyIndex(h, 0);
        benchmark::DoNotOptimize(sum);
    }
}

void KilnFindCrossed(benchmark::State& state)
{
    Scene& s = TheScene();
    for (auto _ : state) {
        int32_t sum = 0;
        for (float h : s.heads) {
            int32_t first[2], last[2];
            s.store->FindCrossedKeyframes(0, first, last, true, false, 1, float(kKeys) * 4, h, h + 1.5f, 1);
            sum += first[0] + last[0];
        }
        benchmark::DoNotOptimize(sum);
    }
}

void RefUpperBound(benchmark::State& state)
{
    Scene& s = TheScene();
    for (auto _ : state) {
        int64_t sum = 0;
        for (float h : s.heads)
            sum += std::upper_bound(s.frames.begin(), s.frames.end(), h) - s.frames.begin();
        benchmark::DoNotOptimize(sum);
    }
}

} // namespace

BENCHMARK(KilnFindKeyIndex)->Name("kiln:key in force, 10000 keys");
BENCHMARK(RefUpperBound)->Name("ref:key in force, 10000 keys");
BENCHMARK(KilnFindCrossed)->Name("kiln:keys crossed, 10000 keys");
BENCHMARK(RefUpperBound)->Name("ref:keys crossed, 10000 keys");
