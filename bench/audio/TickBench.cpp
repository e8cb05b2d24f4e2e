// The audio engine's frame tick with 128 playing voices while OpenAL Soft's
// silent backend drives the mixing thread: the tick pushes one locked gain
// per voice.
// - kiln:audio_tick_128: Audio_Tick;
// - ref:locked_set_128: 128 bare alSourcef gain writes, each taking the
//   context's lock (the limit; goal: kiln at most 1.3 times its time);
// - info:alc_hold_128: one period of the same 128 voices mixed and advanced,
//   which holds the "ALC" lock for its whole run; the counter max_us is the
//   longest such hold seen.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "audio/Audio_Main.h"
#include "audio/Audio_Sound.h"
#include "audio/VXOpenAL/ALCdevice.h"
#include "audio/VXOpenAL/ALu.h"
#include "audio/VXOpenAL/Mixer.h"
#include "world/Option_Main.h"

namespace {

constexpr int kVoices = 128;

void Put32(std::vector<uint8_t>& f, size_t at, uint32_t v) { memcpy(f.data() + at, &v, 4); }

// A file image holding a SOND chunk of one looping-ready tone and its AUDO
// entry, and the offsets of the two chunk payloads.
struct SoundImage {
    std::vector<uint8_t> file;
    size_t sond = 4, sondSize = 8, audo = 64, audoSize = 8;
};

SoundImage MakeSounds()
{
    constexpr uint32_t n = 48000;
    SoundImage s;
    s.file.assign(72 + 4 + 44 + n * 2, 0);
    auto& f = s.file;
    Put32(f, 4, 1);
    Put32(f, 8, 16);
    Put32(f, 16, 60);  // name
    const float volume = 1.0f;
    memcpy(f.data() + 36, &volume, 4);
    memcpy(f.data() + 60, "t", 2);
    Put32(f, 64, 1);
    Put32(f, 68, 72);
    Put32(f, 72, 44 + n * 2);
    uint8_t* w = f.data() + 76;
    const uint32_t header[] = {0x46464952, 36 + n * 2, 0x45564157, 0x20746d66, 16, 0x00010001, 48000, 96000,
                               0x00100002, 0x61746164, n * 2};
    memcpy(w, header, sizeof(header));
    for (uint32_t i = 0; i < n; ++i) {
        const auto v = int16_t(8000.0 * std::sin(double(i) * 0.05));
        memcpy(w + 44 + 2 * i, &v, 2);
    }
    return s;
}

SoundImage& Engine()
{
    static SoundImage image = [] {
        setenv("ALSOFT_DRIVERS", "null", 0);
        GameOptions.switches[OPTION_AUDIO] = 1;
        Audio_Init(false);
        SoundImage s = MakeSounds();
        Audio_Load(s.file.data() + s.sond, s.sondSize, s.file.data(), s.file.size());
        Audio_WAVs(s.file.data() + s.audo, s.audoSize, s.file.data(), s.file.size(), 0);
        Audio_Prepare();
        for (int i = 0; i < kVoices; ++i)
            Audio_PlaySound(Audio_PlainRequest(0, true, 1.0f));
        return s;
    }();
    return image;
}

void Tick(benchmark::State& state)
{
    Engine();
    for (auto _ : state)
        Audio_Tick();
    state.SetItemsProcessed(state.iterations() * kVoices);
}

void LockedSet(benchmark::State& state)
{
    Engine();
    float gain = 0.5f;
    for (auto _ : state) {
        for (int i = 0; i < kVoices; ++i)
            vxal::alSourcef(Audio_SourceAt(i), vxal::AL_GAIN, gain);
        gain = 1.5f - gain;
    }
    state.SetItemsProcessed(state.iterations() * kVoices);
}

void AlcHold(benchmark::State& state)
{
    Engine();
    vxal::ALCdevice_struct device;
    vxal::Mixer_BuildPanningTable(&device);
    std::vector<int16_t> out(size_t(vxal::kSinkFrames) * 2);
    double longest = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        vxal::ALu_MixData(&device, out.data(), vxal::kSinkFrames, 1);
        vxal::ALu_Advance(&device, vxal::kSinkFrames);
        const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        longest = us > longest ? us : longest;
    }
    state.counters["max_us"] = longest;
}

BENCHMARK(Tick)->Name("kiln:audio_tick_128");
BENCHMARK(LockedSet)->Name("ref:locked_set_128");
BENCHMARK(AlcHold)->Name("info:alc_hold_128");

} // namespace
