// The output and capture devices. The output devices are what calls the mixing core once per period and takes
// the samples away. The OpenAL device hands each period to the system's
// OpenAL library (a sink of one source fed by four queued buffers of 800
// frames); the silent device mixes on the monotonic clock and throws the
// result away, so sources still play, advance and end without any sound
// output. Each device's thread is the only caller of ALu_MixData and
// ALu_Advance while it runs.
//
// Mixer_Startup opens the output device and makes the mixer's context
// current, once per process; Mixer_Shutdown undoes it.
#pragma once

#include <atomic>
#include <cstdint>

#include "audio/VXOpenAL/Mixer.h"
#include "foundation/RingBuffer.h"
#include "foundation/Thread_Mutex.h"

namespace vxal {

// The sink's period: 800 frames of 48 kHz stereo 16-bit.
constexpr int32_t kSinkFrames = 800;
constexpr int32_t kSinkBytes = kSinkFrames * 4;

struct ALCdevice_openal : ALCdevice_struct {
    // Loads the system library (printing what happened).
    ALCdevice_openal();
    // Joins the thread and closes the library.
    ~ALCdevice_openal() override;
    void Open(const char* name) override;
    void Close() override;
    void StartPlayback() override;
    void StopPlayback() override;
    // Open or StartPlayback could not give a playing sink.
    bool failed = false;
    CThread thread;
    int16_t staging[4][kSinkFrames * 2] = {};
};

struct ALCdevice_null : ALCdevice_struct {
    ~ALCdevice_null() override;
    void StartPlayback() override;
    void StopPlayback() override;
    CThread thread;
    void* block = nullptr;  // the period mixed and thrown away
};

// Records 16 kHz mono 16-bit samples through the system library: its thread
// moves 1024 samples into the ring whenever at least that many wait (every
// 10 ms); a block that does not fit whole is dropped.
struct ALCdevice_capture_openal : ALCdevice_struct {
    ~ALCdevice_capture_openal() override;
    void OpenCapture(uint32_t frequency, uint32_t samples) override;
    void CloseCapture() override;
    void StartCapture() override;
    void StopCapture() override;
    // Bytes copied: samples x 2, fewer when fewer wait.
    int32_t CaptureSamples(void* buffer, uint32_t samples) override;
    int32_t AvailableSamples() override;
    CThread thread;
    RingBuffer ring;
    std::atomic<uint8_t> capturing{0};
    uint8_t captureOpen = 0;
    int16_t block[1024] = {};
};

// Opens the system capture device (always 16 kHz mono 16-bit: the numbers
// asked for are not used) and starts the device's thread; without the
// library the device records nothing.
ALCdevice_capture_openal* OpenCaptureDevice(const char* name, uint32_t frequency, int32_t format,
                                            int32_t bufferSamples);

// A device that plays: the OpenAL one, or the silent one (with its message)
// when the system library is missing or opens no device, context or sink.
ALCdevice_struct* OpenOutputDevice();
// StopPlayback, Close, then deletes the device.
int32_t CloseDevice(ALCdevice_struct* device);

// Opens the output device and makes a current context on it: 1; 0 when the
// mixer is already started, or when exactly one of the two pointers is null.
int32_t Mixer_Startup(const int32_t* count, const char* const* arguments);
// Releases the context and closes the device: 1; 0 when not started.
int32_t Mixer_Shutdown();
bool Mixer_Started();

} // namespace vxal
