// 64 voices streaming a 3-minute 44.1 kHz stereo Ogg file (made by oggenc)
// through the streamer pool while OpenAL Soft's silent backend consumes them
// in real time, against a bare ov_read loop decoding the same amount.
// - kiln:ogg_stream_64: the CPU time of the streamer threads over five visit
//   periods of playback (see kLead); the counter dry counts the times a
//   playing voice's source was seen stopped (run dry);
// - ref:ogg_stream_64: the CPU time of one thread decoding the same amount
//   (64 x five visits' bytes) of the same file with ov_read (the limit; goal:
//   kiln at most 1.15 times it).
// Both report CPU seconds as their time.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>
#include <vorbis/vorbisfile.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "audio/Audio_Main.h"
#include "audio/Audio_Ogg.h"
#include "audio/Audio_Stream.h"
#include "audio/VXOpenAL/Mixer.h"
#include "foundation/LoadSave.h"
#include "world/Option_Main.h"

namespace {

constexpr int kStreams = 64;
constexpr int kRate = 44100;
// A streamer decodes kOggAheadBytes of a stream at a visit, and the 64
// streams, started together, are visited in step: one such visit every
// period, the first once the first half has played (the start decodes only
// the two halves). A window of whole periods that begins half a period after
// a visit holds the same number of visits whatever the start-up jitter (a
// window of 2 s held 5 or 6, 0.93 to 1.10 of its nominal amount), so the
// streamers decode exactly what the reference does.
constexpr double kPeriod = double(kOggAheadBytes) / (kRate * 4);
constexpr int kVisits = 5;
constexpr double kSeconds = kVisits * kPeriod;
constexpr double kLead = double(kOggHalfBytes) / (kRate * 4) + kPeriod / 2;
constexpr int64_t kBytes = int64_t(kStreams) * kVisits * kOggAheadBytes;

// The file, made once: a 3-minute stereo tone pair.
const std::string& OggFile()
{
    static const std::string path = [] {
        char dir[] = "/tmp/kiln_ogg_bench_XXXXXX";
        if (mkdtemp(dir) == nullptr)
            abort();
        const std::string wav = std::string(dir) + "/music.wav", ogg = std::string(dir) + "/music.ogg";
        const uint32_t frames = 180 * kRate;
        FILE* f = fopen(wav.c_str(), "wb");
        const uint32_t header[] = {0x46464952, 36 + frames * 4, 0x45564157, 0x20746d66, 16, 0x00020001, kRate,
                                   kRate * 4, 0x00100004, 0x61746164, frames * 4};
        fwrite(header, sizeof header, 1, f);
        std::vector<int16_t> block(2 * 4410);
        for (uint32_t at = 0; at < frames; at += 4410) {
            for (uint32_t i = 0; i < 4410; ++i) {
                block[2 * i] = int16_t(9000 * std::sin((at + i) * 0.031));
                block[2 * i + 1] = int16_t(7000 * std::sin((at + i) * 0.047));
            }
            fwrite(block.data(), 4, 4410, f);
        }
        fclose(f);
        if (system(("oggenc -Q -q 4 -o '" + ogg + "' '" + wav + "'").c_str()) != 0)
            abort();
        remove(wav.c_str());
        Bundle_SetRoot((std::string(dir) + "/").c_str());
        // The file and its directory go when the bench ends.
        static std::string made;
        made = dir;
        atexit([] {
            remove((made + "/music.ogg").c_str());
            rmdir(made.c_str());
        });
        return ogg;
    }();
    return path;
}

double ThreadCpu(pthread_t thread)
{
    clockid_t clock;
    timespec t{};
    if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &t) != 0)
        return 0.0;
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

double StreamerCpu()
{
    double sum = 0.0;
    COggAudioPool& pool = OggPool();
    for (int32_t t = 0; t < pool.threadCount; ++t)
        if (pool.streamers[size_t(t)].threadRunning)
            sum += ThreadCpu(pthread_t(pool.streamers[size_t(t)].thread.handle));
    return sum;
}

// Plays the stream on every voice and waits (at most 2 s) until every
// source plays; the handles.
std::vector<int32_t> PlayAll(int32_t stream)
{
    std::vector<int32_t> handles;
    for (int i = 0; i < kStreams; ++i)
        handles.push_back(Audio_PlaySound(Audio_PlainRequest(stream, true, 1.0f)));
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (bool all = false; !all && std::chrono::steady_clock::now() < limit;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        Audio_Tick();
        all = true;
        for (int32_t h : handles) {
            const CNoise* v = Audio_VoiceOfHandle(h);
            int32_t s = 0;
            if (v != nullptr)
                vxal::alGetSourcei(Audio_SourceOf(v), vxal::AL_SOURCE_STATE, &s);
            all = all && s == vxal::AL_PLAYING;
        }
    }
    return handles;
}

void StopAll()
{
    Audio_StopAll(true);
    for (int i = 0; i < 10; ++i) {
        Audio_Tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
}

void OggStream64(benchmark::State& state)
{
    OggFile();
    setenv("ALSOFT_DRIVERS", "null", 0);
    GameOptions.switches[OPTION_AUDIO] = 1;
    if (Audio_SourceCount() == 0)
        Audio_Init(false);
    Audio_StopAll(true);
    const int32_t stream = Audio_CreateStream("music.ogg");
    int32_t dry = 0;
    // The first opens of 64 decoders fault their memory in, which spreads
    // the starts over a few hundred milliseconds: a play before the clock
    // runs takes that.
    PlayAll(stream);
    StopAll();
    for (auto _ : state) {
        const std::vector<int32_t> handles = PlayAll(stream);
        std::this_thread::sleep_for(std::chrono::duration<double>(kLead));
        const double before = StreamerCpu();
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(kSeconds);
        while (std::chrono::steady_clock::now() < end) {
            Audio_Tick();
            for (int32_t h : handles)
                if (const CNoise* v = Audio_VoiceOfHandle(h)) {
                    int32_t s = 0;
                    vxal::alGetSourcei(Audio_SourceOf(v), vxal::AL_SOURCE_STATE, &s);
                    dry += s == vxal::AL_STOPPED ? 1 : 0;
                }
            std::this_thread::sleep_for(std::chrono::milliseconds(16));
        }
        state.SetIterationTime(StreamerCpu() - before);
        StopAll();
    }
    Audio_DestroyStream(stream);
    // The streamer threads end here, not in the exit's destructors.
    Audio_Quit();
    state.counters["dry"] = dry;
    state.SetBytesProcessed(state.iterations() * kBytes);
}

void OvRead(benchmark::State& state)
{
    const std::string& path = OggFile();
    std::vector<char> block(16384);
    for (auto _ : state) {
        const double before = ThreadCpu(pthread_self());
        OggVorbis_File vf;
        if (ov_fopen(path.c_str(), &vf) != 0)
            abort();
        int64_t left = kBytes;
        int section = 0;
        while (left > 0) {
            const long n = ov_read(&vf, block.data(), int(block.size()), 0, 2, 1, &section);
            if (n <= 0) {
                ov_pcm_seek(&vf, 0);
                continue;
            }
            left -= n;
        }
        ov_clear(&vf);
        state.SetIterationTime(ThreadCpu(pthread_self()) - before);
    }
    state.SetBytesProcessed(state.iterations() * kBytes);
}

BENCHMARK(OggStream64)->Name("kiln:ogg_stream_64")->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(OvRead)->Name("ref:ogg_stream_64")->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace
