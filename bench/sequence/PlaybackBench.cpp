// One update's evaluation of 500 sequence instances of a sequence of 20
// group tracks (position, rotation, scale and colour children of 50 linear
// keys each) and 10 instance tracks of 100 keys, every head moved, against a
// plain loop doing one binary search and interpolation per channel and the
// node compositions over flat arrays (the limit). Goal: at or below 3.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "foundation/Support_Matrix.h"
#include "sequence/Sequence_Manager.h"
#include "sequence/Sequence_Playback.h"
#include "sequence/Sequence_Track.h"

namespace {

// With 500 frames and 50 keys, parameter keys fall every 10 frames; instance keys fall every 5.
constexpr int kInstances = 500;
constexpr int kGroups = 20;
constexpr int kParamKeys = 50;
constexpr int kInstanceTracks = 10;
constexpr int kInstanceKeys = 100;
constexpr float kLength = 500;

// Builds one track with 50 keys, each holding two channels; a real key's value is (k*7+seed+c)%13,
// so k 1, seed 0, channel 1 gives 8.
CSequenceBaseTrack* ParameterTrack(int32_t type, int32_t id, int32_t seed)
{
    CSequenceBaseTrack* t = SequenceTrack_New(type);
    t->m_subType = id;
    t->m_interpolation = 1;
    for (int k = 0; k < kParamKeys; ++k) {
        auto* map = new KeyChannelMap(2);
        for (int32_t c = 0; c < 2; ++c) {
            CTrackKeyBase* datum = TrackKey_New(type == SEQTRACK_REAL ? SEQKEY_REAL : SEQKEY_COLOUR);
            datum->m_channel = c;
            if (type == SEQTRACK_REAL)
                static_cast<CRealTrackKey*>(datum)->m_value = float((k * 7 + seed + c) % 13);
            else
                static_cast<CColorTrackKey*>(datum)->m_colour = 0xFF000000u | uint32_t(k * 977 + seed);
            map->Insert(c, datum);
        }
        // Key k sits at frame k*10, so the last key is at 490.
        t->GetKeyframeStore()->InsertKeyframe(false, false, map, float(k) * (kLength / kParamKeys), 1);
    }
    return t;
}

struct Scene {
    CSequence* sequence;
    std::vector<CSequenceInstance*> instances;
    // The flat reference: per group and channel, frames and values.
    std::vector<std::vector<float>> frames, values;
    Scene()
    {
        sequence = g_SequenceManager.NewSequence();
        sequence->m_length = kLength;
        for (int t = 0; t < kInstanceTracks; ++t) {
            CSequenceBaseTrack* track = SequenceTrack_New(SEQTRACK_INSTANCE);
            for (int k = 0; k < kInstanceKeys; ++k) {
                auto* map = new KeyChannelMap(1);
                CTrackKeyBase* datum = TrackKey_New(SEQKEY_INSTANCE);
                datum->m_channel = 0;
                map->Insert(0, datum);
                track->GetKeyframeStore()->InsertKeyframe(false, false, map, float(k) * (kLength / kInstanceKeys), 4);
            }
            sequence->PushTrackFront(track);
        }
        // The four children of each group take these ids in order, and only the fourth is a colour
        // track.
        const int32_t ids[4] = {14, 8, 15, 10};
        for (int g = 0; g < kGroups; ++g) {
            CSequenceBaseTrack* group = SequenceTrack_New(SEQTRACK_GROUP);
            for (int p = 0; p < 4; ++p) {
                group->PushChildFront(ParameterTrack(p == 3 ? SEQTRACK_COLOUR : SEQTRACK_REAL, ids[p], g * 4 + p));
                // The flat reference keeps 2 channels per real track and 4 for the colour track,
                // 10 per group, matching the inner loop of RefUpdate; its values follow
                // (k*7+g+c)%13.
                for (int c = 0; c < (p == 3 ? 4 : 2); ++c) {
                    frames.emplace_back();
                    values.emplace_back();
                    for (int k = 0; k < kParamKeys; ++k) {
                        frames.back().push_back(float(k) * (kLength / kParamKeys));
                        values.back().push_back(float((k * 7 + g + c) % 13));
                    }
                }
            }
            sequence->PushTrackFront(group);
        }
        for (int i = 0; i < kInstances; ++i) {
            CSequenceInstance* inst = g_SequenceManager.NewInstance();
            inst->sequenceIndex = sequence->m_index;
            // Starting heads at i%400 spreads the instances across the sequence instead of leaving
            // them all at one frame.
            inst->headPosition = float(i % 400);
            instances.push_back(inst);
        }
    }
};

Scene& TheScene()
{
    static Scene scene;
    return scene;
}

void KilnUpdate(benchmark::State& state)
{
    Scene& s = TheScene();
    for (auto _ : state) {
        for (CSequenceInstance* inst : s.instances) {
            inst->previousHeadPosition = inst->headPosition;
            // fmod wraps the head back into [0, 500), and previousHeadPosition keeps the old head
            // so the step's span can be passed along.
            inst->headPosition = std::fmod(inst->headPosition + 1.0f, kLength);
            float world[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
            TrackPathScope scope(s.sequence);
            EvaluateTrackTree(nullptr, s.sequence, inst, &inst->evalRoot, inst, inst->headPosition,
                              inst->previousHeadPosition, 1, world, nullptr, s.sequence->m_tracksHead, false);
        }
        benchmark::DoNotOptimize(s.instances[0]->evalRoot);
    }
}

void RefUpdate(benchmark::State& state)
{
    Scene& s = TheScene();
    std::vector<float> heads(kInstances);
    for (int i = 0; i < kInstances; ++i)
        heads[i] = float(i % 400);
    // Each instance gets one 16-float node per group and per instance track.
    std::vector<float> nodes(size_t(kInstances) * (kGroups + kInstanceTracks) * 16);
    for (auto _ : state) {
        for (int i = 0; i < kInstances; ++i) {
            // The reference advances its own copy of the heads with the same wrap as the timed
            // update.
            const float h = heads[i] = std::fmod(heads[i] + 1.0f, kLength);
            float* out = &nodes[size_t(i) * (kGroups + kInstanceTracks) * 16];
            size_t channel = 0;
            for (int g = 0; g < kGroups; ++g) {
                float v[10];
                for (int c = 0; c < 10; ++c, ++channel) {
                    const std::vector<float>& f = s.frames[channel];
                    const std::vector<float>& y = s.values[channel];
                    const size_t at = size_t(std::upper_bound(f.begin(), f.end(), h) - f.begin());
                    // j is the last key at or before h; for example, h 25 gives at 3, j 2, and t
                    // (25-20)/10 = 0.5.
                    const size_t j = at == 0 ? 0 : at - 1;
                    const float t = j + 1 < f.size() ? (h - f[j]) / (f[j + 1] - f[j]) : 0;
                    // From h 490 on, j is the final key and its value is held, since no next key
                    // exists.
                    v[c] = j + 1 < f.size() ? y[j] + (y[j + 1] - y[j]) * t : y[j];
                }
                float m[16], r[16];
                std::memset(m, 0, sizeof m);
                // The diagonal takes the third child's two channels, then rotation by the second
                // child's first channel and translation by the first child's channels follow.
                m[0] = v[4];
                m[5] = v[5];
                m[10] = m[15] = 1;
                Matrix_RotationZ(r, v[2]);
                Matrix_Multiply(m, m, r);
                m[12] += v[0];
                m[13] += v[1];
                std::memcpy(out + g * 16, m, sizeof m);
            }
            for (int t = 0; t < kInstanceTracks; ++t) {
                const std::vector<float>& f = s.frames[0];
                // Each instance track does one search over channel 0's frames and stores the key
                // index found.
                out[(kGroups + t) * 16] = float(std::upper_bound(f.begin(), f.end(), h) - f.begin());
            }
        }
        benchmark::DoNotOptimize(nodes.data());
    }
}

} // namespace

// Milliseconds suit one whole update of all 500 instances per iteration.
BENCHMARK(KilnUpdate)->Name("kiln:update 500 elements x 20 tracks")->Unit(benchmark::kMillisecond);
BENCHMARK(RefUpdate)->Name("ref:update 500 elements x 20 tracks")->Unit(benchmark::kMillisecond);
