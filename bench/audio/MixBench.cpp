// One 800-frame period of 32 or 128 playing sources (44.1 kHz 16-bit, mono
// and stereo, mixed pitches and positions, gains changing every tenth
// period) into the 48 kHz stereo 16-bit block of the output device, reported
// as voices mixed per second:
// - kiln:mix_N: ALu_MixData and ALu_Advance;
// - ref:float_loop_N: the same resampling, gains and 16-bit conversion as one
//   flat loop over the same samples, with no lists, lock or parameters (the
//   limit; goal: kiln at most 1.5 times its time);
// - ref:openal_soft_N: the same sources through OpenAL Soft's loopback device
//   with its linear resampler (goal: kiln at or below its time).
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "audio/VXOpenAL/ALu.h"
#include "audio/VXOpenAL/Mixer.h"
#include "audio/peer/SoftPeer.h"

namespace {

constexpr int kFrames = 800;
constexpr int kBufferFrames = 44100;  // one second per buffer

struct Voice {
    int channels;
    float pitch;
    float x, z;
};

const std::vector<int16_t>& Samples()
{
    static std::vector<int16_t> s = [] {
        std::vector<int16_t> v(size_t(kBufferFrames) * 2);
        for (size_t i = 0; i < v.size(); ++i)
            v[i] = int16_t(8000.0 * std::sin(double(i) * 0.031) + 3000.0 * std::sin(double(i) * 0.17));
        return v;
    }();
    return s;
}

std::vector<Voice> Voices(int n)
{
    std::vector<Voice> v;
    for (int i = 0; i < n; ++i)
        v.push_back({1 + i % 2, 0.75f + 0.5f * float((i * 7) % 11) / 10.0f, float(i % 9) - 4.0f,
                     -1.0f - float(i % 6)});
    return v;
}

float GainOf(int period, int i) { return 0.2f + 0.01f * float((period / 10 + i) % 50); }

void MixKiln(benchmark::State& state, int n)
{
    using namespace vxal;
    ALCdevice_struct device;
    Mixer_BuildPanningTable(&device);
    MixerContext* ctx = alcCreateContext(&device);
    alcMakeContextCurrent(ctx);
    uint32_t buffers[2];
    alGenBuffers(2, buffers);
    alBufferData(buffers[0], AL_FORMAT_MONO16, Samples().data(), kBufferFrames * 2, 44100);
    alBufferData(buffers[1], AL_FORMAT_STEREO16, Samples().data(), kBufferFrames * 4, 44100);
    std::vector<uint32_t> ids(static_cast<size_t>(n));
    alGenSources(n, ids.data());
    const std::vector<Voice> voices = Voices(n);
    for (int i = 0; i < n; ++i) {
        alSourcei(ids[i], AL_BUFFER, int32_t(buffers[voices[i].channels - 1]));
        alSourcei(ids[i], AL_LOOPING, 1);
        alSourcef(ids[i], AL_PITCH, voices[i].pitch);
        alSource3f(ids[i], AL_POSITION, voices[i].x, 0.0f, voices[i].z);
        alSourcePlay(ids[i]);
    }
    std::vector<int16_t> out(kFrames * 2);
    int period = 0;
    for (auto _ : state) {
        if (period % 10 == 0)
            for (int i = 0; i < n; ++i)
                alSourcef(ids[i], AL_GAIN, GainOf(period, i));
        ALu_MixData(&device, out.data(), kFrames, 1);
        ALu_Advance(&device, kFrames);
        benchmark::DoNotOptimize(out.data());
        ++period;
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * n);
    alcMakeContextCurrent(nullptr);
    alcDestroyContext(ctx);
}

// The flat loop: each voice's fixed-point position, interpolated 16-bit
// samples times a left and right gain, summed in floats, then converted.
void MixFloatLoop(benchmark::State& state, int n)
{
    const std::vector<Voice> voices = Voices(n);
    const int16_t* samples = Samples().data();
    std::vector<uint64_t> pos(size_t(n), 0);
    std::vector<uint64_t> step(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        step[i] = uint64_t(44100.0f * voices[i].pitch / 48000.0f * 16384.0f);
    std::vector<float> mix(kFrames * 2);
    std::vector<int16_t> out(kFrames * 2);
    int period = 0;
    for (auto _ : state) {
        std::fill(mix.begin(), mix.end(), 0.0f);
        for (int i = 0; i < n; ++i) {
            const float g = GainOf(period, i);
            const float gl = g * 0.6f, gr = g * 0.8f;
            const int ch = voices[i].channels;
            uint64_t p = pos[i];
            for (int k = 0; k < kFrames; ++k) {
                const uint64_t f = p >> 14, next = f + 1 < uint64_t(kBufferFrames) ? f + 1 : 0;
                const float t = float(p & 16383) / 16384.0f;
                if (ch == 1) {
                    const float s = (samples[f] * (1.0f - t) + samples[next] * t) / 32768.0f;
                    mix[k * 2] += s * gl;
                    mix[k * 2 + 1] += s * gr;
                } else {
                    mix[k * 2] += (samples[f * 2] * (1.0f - t) + samples[next * 2] * t) / 32768.0f * gl;
                    mix[k * 2 + 1] += (samples[f * 2 + 1] * (1.0f - t) + samples[next * 2 + 1] * t) / 32768.0f * gr;
                }
                p += step[i];
                if ((p >> 14) >= uint64_t(kBufferFrames))
                    p -= uint64_t(kBufferFrames) << 14;
            }
            pos[i] = p;
        }
        for (int k = 0; k < kFrames * 2; ++k)
            out[k] = int16_t(std::min(std::max(mix[k] * 32768.0f, -32768.0f), 32767.0f));
        benchmark::DoNotOptimize(out.data());
        ++period;
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * n);
}

void MixOpenALSoft(benchmark::State& state, int n)
{
    std::vector<softpeer::SourceSetup> setups;
    for (const Voice& v : Voices(n))
        setups.push_back({Samples().data(), kBufferFrames, v.channels, 44100, v.pitch, v.x, v.z});
    auto scene = std::make_unique<softpeer::Scene>(setups);
    std::vector<float> out(kFrames * 2);
    int period = 0;
    for (auto _ : state) {
        if (period % 10 == 0)
            scene->SetGains(GainOf(period, 0));
        scene->Render(out.data(), kFrames);
        benchmark::DoNotOptimize(out.data());
        ++period;
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * n);
}

} // namespace

// Registered by name, so the names carry no argument suffix.
const bool kRegistered = [] {
    for (int n : {32, 128}) {
        const std::string size = std::to_string(n);
        benchmark::RegisterBenchmark(("kiln:mix_" + size).c_str(), MixKiln, n);
        benchmark::RegisterBenchmark(("ref:float_loop_" + size).c_str(), MixFloatLoop, n);
        benchmark::RegisterBenchmark(("ref:openal_soft_" + size).c_str(), MixOpenALSoft, n);
    }
    return true;
}();
