// Video playback: one video at a time, decoded by the FFmpeg 5.1 libraries,
// which are opened with dlopen at the first video_open (never linked; a
// failed load is tried again at the next open). Frames are decoded on the
// main thread inside video_draw, on the wall clock, converted to NV12 when
// the decoder gives another format, and uploaded into two surfaces: the luma
// plane (1 byte a texel) and the interleaved chroma plane (2 bytes a texel,
// half size rounded up). The sound is resampled to 44100 Hz stereo 16-bit
// and played through a play queue fed from a ring of 64 fast buffers of 4096
// bytes. Opening and the end post asynchronous event 70 {"type":
// "video_start" / "video_end"}.
//
// The file: "assets/" + the script's name, through the confined mapping of
// the game's files (save area, then bundle; no "..", no absolute name, no
// link out), handed to FFmpeg as an open descriptor with only the "file"
// protocol and plain media containers allowed.
//
// Main thread only.
#pragma once

#include <cstdint>

// The seams of the player: the plane upload (a surface, the plane's bytes,
// its size in texels, the bytes between rows, 1 or 2 bytes a texel), the
// clock in microseconds, and the making of the two surfaces (size, surface
// format 1 or 2; the surfaces such a hook made are not freed by the
// player). Null restores the graphics upload, the monotonic clock and the
// graphics core's surfaces.
struct VideoHooksT {
    void (*uploadPlane)(int32_t surface, const uint8_t* plane, int32_t width, int32_t height, int32_t lineSize,
                        int32_t bytesPerTexel) = nullptr;
    int64_t (*now)() = nullptr;
    int32_t (*createSurface)(int32_t width, int32_t height, int32_t format) = nullptr;
};
extern VideoHooksT VideoHooks;

// The 14 video built-ins, registered in their fixed order.
void RegisterVideoBuiltins();

// The cores of the built-ins, for the tests and the fuzz target.
int32_t Video_Open(const char* name);
int32_t Video_Close();
// [status, luma surface, chroma surface].
void Video_Draw(int32_t out[3]);
void Video_SeekTo(int32_t milliseconds);
int32_t Video_GetStatus();
void Video_Pause();
void Video_Resume();
void Video_EnableLoop(bool loop);
// The shown frame's time from the stream's start in milliseconds (0 when
// none).
double Video_GetPosition();
// Closes any open video (the game's end).
void Video_Shutdown();
