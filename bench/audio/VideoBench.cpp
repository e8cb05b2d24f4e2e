// A 1080p60 h264 clip with AAC sound (4 s, made once by the ffmpeg command)
// decoded whole:
// - kiln:video_1080p: through the video player's frame path (open, a draw
//   per frame on a clock that moves one frame a draw, the conversion to
//   NV12 where the decoder gives another format, the sound decoded and
//   resampled), the plane upload and the surfaces left out;
// - ref:video_1080p: `ffmpeg -benchmark -threads 1 -i clip -pix_fmt nv12
//   -f null -`, its own reported real time: the same decoders on the same
//   single decoding thread the player's codec contexts use.
// Both report the frames a second as the counter fps; goal: kiln at least
// 0.9 of ffmpeg's (a time ratio of at most 1.11).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "audio/Video_Main.h"
#include "containers/Async_Events.h"
#include "foundation/LoadSave.h"

namespace {

constexpr int kFrames = 240;  // 4 s at 60 a second

const std::string& ClipDir()
{
    static const std::string dir = [] {
        char made[] = "/tmp/kiln_video_bench_XXXXXX";
        if (mkdtemp(made) == nullptr)
            abort();
        const std::string command = std::string("ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                                                "testsrc2=size=1920x1080:rate=60 -f lavfi -i sine=frequency=440 "
                                                "-t 4 -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac '") +
                                    made + "/clip.mp4'";
        if (std::system(command.c_str()) != 0)
            abort();
        return std::string(made);
    }();
    return dir;
}

int64_t g_clock = 0;
int64_t Clock() { return g_clock; }
void NoUpload(int32_t, const uint8_t*, int32_t, int32_t, int32_t, int32_t) {}
int32_t Surface(int32_t, int32_t, int32_t format) { return format; }

void KilnVideo(benchmark::State& state)
{
    Bundle_SetRoot((ClipDir() + "/").c_str());
    VideoHooks.uploadPlane = NoUpload;
    VideoHooks.now = Clock;
    VideoHooks.createSurface = Surface;
    int64_t frames = 0;
    for (auto _ : state) {
        if (Video_Open("clip.mp4") < 0) {
            state.SkipWithError("the clip would not open");
            break;
        }
        int32_t out[3] = {0, 0, 0};
        while (out[0] == 0) {
            g_clock += 16667;
            Video_Draw(out);
            ++frames;
        }
        Video_Close();
        Async_FreeAll();
    }
    VideoHooks = VideoHooksT{};
    state.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}

void FfmpegVideo(benchmark::State& state)
{
    const std::string command = "ffmpeg -nostdin -benchmark -threads 1 -i '" + ClipDir() +
                                "/clip.mp4' -pix_fmt nv12 -f null - 2>&1";
    int64_t frames = 0;
    for (auto _ : state) {
        FILE* p = popen(command.c_str(), "r");
        double real = 0.0;
        char line[512];
        while (p != nullptr && std::fgets(line, sizeof line, p) != nullptr)
            if (const char* at = std::strstr(line, "rtime="))
                real = std::strtod(at + 6, nullptr);
        if (p == nullptr || pclose(p) != 0 || real <= 0.0) {
            state.SkipWithError("ffmpeg failed");
            break;
        }
        state.SetIterationTime(real);
        frames += kFrames;
    }
    state.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}

BENCHMARK(KilnVideo)->Name("kiln:video_1080p")->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(FfmpegVideo)->Name("ref:video_1080p")->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace
