// The output devices: what calls the mixing core once per period and takes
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

#include <cstdint>

#include "audio/VXOpenAL/Mixer.h"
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
