// Fuzz target of the video player: any bytes as a clip in a temporary
// bundle, opened through the FFmpeg libraries, drawn for a bounded number of
// frames on a clock the target advances (one frame or several a draw),
// sought once to a point the last bytes choose, drawn again and closed. The
// planes go to a checksum sink that reads every byte of them, so a plane
// shorter than its size and row stride say is caught; the surfaces are
// stand-ins.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "audio/Video_Main.h"
#include "containers/Async_Events.h"
#include "foundation/LoadSave.h"
#include "foundation/MemoryManager.h"

namespace {

std::string g_clip;
int64_t g_clock = 0;
uint32_t g_sum = 0;

void Sink(int32_t, const uint8_t* plane, int32_t width, int32_t height, int32_t lineSize, int32_t bytesPerTexel)
{
    if (plane == nullptr || lineSize < width * bytesPerTexel)
        abort();
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width * bytesPerTexel; ++x)
            g_sum = g_sum * 31 + plane[size_t(y) * size_t(lineSize) + size_t(x)];
}

int64_t Clock() { return g_clock; }

int32_t Surface(int32_t, int32_t, int32_t format) { return format; }

// Draws up to n frames, the clock stepping `step` microseconds a draw.
void Draw(int n, int64_t step)
{
    for (int i = 0; i < n; ++i) {
        g_clock += step;
        int32_t out[3];
        Video_Draw(out);
        if (out[0] != 0)
            return;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    MemoryManager_Init();
    char dir[] = "/tmp/kiln_video_fuzz_XXXXXX";
    if (mkdtemp(dir) == nullptr)
        abort();
    Bundle_SetRoot((std::string(dir) + "/").c_str());
    g_clip = std::string(dir) + "/clip";
    VideoHooks.uploadPlane = Sink;
    VideoHooks.now = Clock;
    VideoHooks.createSurface = Surface;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 256 * 1024)
        return 0;
    FILE* f = fopen(g_clip.c_str(), "wb");
    if (f == nullptr)
        abort();
    if (size > 0 && fwrite(data, 1, size, f) != size)
        abort();
    fclose(f);
    const uint8_t choice = size > 0 ? data[size - 1] : 0;
    if (Video_Open("clip") >= 0) {
        // One frame a draw, or late draws that skip frames.
        const int64_t step = (choice & 1) ? 50000 : 16667;
        Draw(12, step);
        Video_SeekTo((choice >> 1) * 40 - 200);
        Draw(6, step);
        Video_Close();
    }
    // The "video_start" and "video_end" events' maps.
    Async_FreeAll();
    return 0;
}
