// The mixer library: every sound the runner plays is mixed here, through an
// interface shaped like OpenAL 1.1 (its call names and values, in the
// namespace vxal so the system library's own symbols of the same names never
// meet these) with a few parameters and calls of its own. The system library,
// when one is used at all, only receives the finished mix from the output
// device.
//
// Objects: one MixerContext holds the listener, the sources (in creation
// order, which is the mixing order, plus a free list of deleted ones) and the
// buffers; sources and buffers are named by 32-bit ids counted from 1 by the
// context. Buffer ids are never handed out twice; a deleted source waits on
// the free list and comes back with its id and settings.
//
// Invariants:
// - every call that touches sources, buffers or the listener holds the
//   current context's recursive mutex "ALC" for its whole run; the mix and the
//   advance step (ALu.h) hold it for one period, so changes land at period
//   boundaries. alGetError, the context calls and alSetContextMask take no
//   lock;
// - a buffer sits in at most one source queue (its queue links live in the
//   buffer, and queueOwner names that source); a buffer that any source holds,
//   current or queued, cannot be deleted, and a deleted source holds nothing;
// - buffers point at their caller's samples without copying them: the caller
//   keeps the block alive and unchanged while the buffer uses it, or hands it
//   over with alBufferSetOwnsData;
// - errors are reported only through the last error (alGetError), which each
//   failing call replaces; without a current context every call does nothing
//   (getters leave their outputs) except alGetError.
//
// Callers: the audio engine, its streamers and the video player on their
// threads, and the output device's mixing thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "audio/VXOpenAL/Mixer_Enums.h"
#include "foundation/Thread_Mutex.h"

namespace vxal {

// Speakers of a device layout, indices into a panning-table entry.
enum Speaker : int32_t {
    kFrontLeft = 0,
    kFrontRight,
    kFrontCentre,
    kLowFrequency,
    kBackLeft,
    kBackRight,
    kBackCentre,
    kSideLeft,
    kSideRight,
    kSpeakerCount  // 9
};
constexpr int kPanningEntries = 512;

// The base of every device: the fields the mixing core reads, and the device
// operations, which here all do nothing (the output and capture devices
// override them).
struct ALCdevice_struct {
    ALCdevice_struct() = default;
    virtual ~ALCdevice_struct() = default;
    ALCdevice_struct(const ALCdevice_struct&) = delete;
    ALCdevice_struct& operator=(const ALCdevice_struct&) = delete;

    virtual void SetChannelOrder() {}
    virtual void Open(const char* name) {}
    virtual void Close() {}
    virtual void Reset() {}
    virtual void StartPlayback() {}
    virtual void StopPlayback() {}
    virtual void OpenCapture(uint32_t frequency, uint32_t samples) {}
    virtual void CloseCapture() {}
    virtual void StartCapture() {}
    virtual void StopCapture() {}
    virtual int32_t CaptureSamples(void* buffer, uint32_t samples) { return 0; }
    virtual int32_t AvailableSamples() { return 0; }

    int32_t error = 0;
    int32_t format = AL_FORMAT_STEREO16;
    uint32_t frequency = 48000;
    uint32_t updateSize = 1600;  // frames per period
    int32_t outputMask = 1;      // sources sharing no bit with it are not mixed
    // Filled by Mixer_BuildPanningTable from the format.
    int32_t channelCount = 2;
    int32_t channelOrder[kSpeakerCount] = {kFrontLeft, kFrontRight};
    float panningTable[kPanningEntries][kSpeakerCount] = {};
};

struct MixerSource;

struct MixerBuffer {
    MixerBuffer* next = nullptr;  // buffer list
    MixerBuffer* prev = nullptr;
    MixerBuffer* queueNext = nullptr;  // the queue of queueOwner
    MixerBuffer* queuePrev = nullptr;
    const uint8_t* data = nullptr;  // the caller's sample frames (not copied)
    int32_t size = 0;               // bytes
    int32_t format = 0;
    int32_t frequency = 0;  // Hz
    int32_t uploadFormat = 0;
    int32_t uploadSize = 0;
    int32_t frameSize = 0;  // bytes per frame
    int32_t loopStart = 0;  // frames; every upload sets 0
    int32_t frameCount = 0;  // the loop end
    int32_t useCount = 0;    // while non-zero: no new data, no deletion
    int32_t flags = 0;       // kBufferOwnsData
    uint32_t id = 0;
    char* name = nullptr;  // owned copy, for diagnostics
    MixerSource* queueOwner = nullptr;  // the source whose queue holds it
};
// The data block is freed through the memory manager with the buffer.
constexpr int32_t kBufferOwnsData = 1;

struct MixerSource {
    MixerSource* next = nullptr;  // source list; the free list uses next only
    MixerSource* prev = nullptr;
    MixerBuffer* queueHead = nullptr;
    MixerBuffer* queueTail = nullptr;
    int32_t buffersQueued = 0;
    int32_t buffersProcessed = 0;
    int32_t mask = 1;  // mixed only while mask & the device's output mask
    uint32_t id = 0;
    int32_t state = AL_INITIAL;
    uint8_t justStarted = 0;  // set by alSourcePlay, cleared by the first mix
    uint8_t unpanned = 0;     // no panning, no doppler
    float previousGains[kSpeakerCount] = {};  // written by the mix
    float previousRatio = 0.0f;
    int64_t startTime = 0;  // AudioTickTime when played
    int32_t framesMixed = 0;  // this period, read by the advance step
    float pitch = 1.0f;
    float appliedGain = 1.0f;  // the gain last taken by the mix
    float gain = 1.0f;
    float coneOuterGain = 0.0f;
    float minGain = 0.0f;
    float maxGain = 1.0f;
    float coneInnerAngle = 360.0f;
    float coneOuterAngle = 360.0f;
    float referenceDistance = 1.0f;
    float maxDistance = 3.4028235e38f;
    float rolloffFactor = 1.0f;
    float position[3] = {};
    float velocity[3] = {};
    float direction[3] = {};
    uint8_t relative = 0;
    uint8_t looping = 0;
    int32_t distanceModel = AL_INVERSE_DISTANCE_CLAMPED;
    uint32_t frame = 0;     // position within the current buffer
    uint32_t fraction = 0;  // 14 bits
    float dopplerFactor = 1.0f;
    MixerBuffer* currentBuffer = nullptr;
    int32_t sourceType = AL_UNDETERMINED;
    float dopplerRatio = 0.0f;  // of the current period, written by the mix
};

struct MixerContext {
    int32_t lastError = AL_NO_ERROR;  // never read back
    int32_t distanceModel = 0;        // recorded only; sources carry their own
    float listenerPosition[3] = {};
    float listenerVelocity[3] = {};
    float listenerUp[3] = {0.0f, 1.0f, 0.0f};
    float listenerAt[3] = {0.0f, 0.0f, -1.0f};
    float listenerGain = 1.0f;
    float dopplerFactor = 1.0f;
    float dopplerVelocity = 1.0f;
    float speedOfSound = 343.3f;
    std::atomic<int32_t> sourceMask{1};  // copied into a source when it plays
    CMutex mutex;                        // "ALC", recursive
    MixerSource* sourceHead = nullptr;   // creation order = mixing order
    MixerSource* sourceTail = nullptr;
    uint32_t nextSourceId = 1;
    MixerSource* freeSources = nullptr;  // deleted sources, last deleted first
    MixerBuffer* bufferHead = nullptr;
    MixerBuffer* bufferTail = nullptr;
    uint32_t nextBufferId = 1;
    ALCdevice_struct* device = nullptr;
};

// The stamps shared with the audio engine, in microseconds of Timing_Time:
// the engine's tick writes AudioTickTime at its start (sources played in the
// tick take it as their start time); the mix writes LastMixTime after every
// period, and the engine sets it while it is still 0.
extern std::atomic<int64_t> AudioTickTime;
extern std::atomic<int64_t> LastMixTime;

// The current context, or null.
MixerContext* Mixer_CurrentContext();
// Records an error in the process-wide last error and the context's.
void Mixer_SetError(MixerContext* context, int32_t error);

// Format facts: channels (0 for an unknown format) and bytes per sample (the
// Loki quad formats 1 and 2; 0 when unknown).
int32_t Mixer_FormatChannels(int32_t format);
int32_t Mixer_FormatBytes(int32_t format);

// Errors and context.
int32_t alGetError();
MixerContext* alcCreateContext(ALCdevice_struct* device);
void alcDestroyContext(MixerContext* context);
int32_t alcMakeContextCurrent(MixerContext* context);
MixerContext* alcGetCurrentContext();
ALCdevice_struct* alcGetContextsDevice(MixerContext* context);
void alSetContextMask(int32_t mask);

// Listener and distance model.
void alListener3f(int32_t param, float x, float y, float z);
void alListenerfv(int32_t param, const float* values);
void alDistanceModel(int32_t model);

// Buffers.
void alGenBuffers(int32_t n, uint32_t* ids);
void alDeleteBuffers(int32_t n, const uint32_t* ids);
int32_t alIsBuffer(uint32_t id);
void alBufferData(uint32_t id, int32_t format, const void* data, int32_t size, int32_t frequency);
void alGetBufferi(uint32_t id, int32_t param, int32_t* out);
void alBufferSetOwnsData(uint32_t id);
void alBufferSetName(uint32_t id, const char* name);

// Sources.
void alGenSources(int32_t n, uint32_t* ids);
void alDeleteSources(int32_t n, const uint32_t* ids);
void alSourcePlay(uint32_t id);
void alSourcePause(uint32_t id);
void alSourceStop(uint32_t id);
void alSourceQueueBuffers(uint32_t id, int32_t n, const uint32_t* ids);
void alSourceUnqueueBuffers(uint32_t id, int32_t n, uint32_t* ids);
void alSetSourceMask(uint32_t id, int32_t mask);
void alSourcef(uint32_t id, int32_t param, float value);
void alSourcei(uint32_t id, int32_t param, int32_t value);
void alSource3f(uint32_t id, int32_t param, float x, float y, float z);
void alGetSourcei(uint32_t id, int32_t param, int32_t* out);
void alGetSourcef(uint32_t id, int32_t param, float* out);

// Device queries and capture. The capture device list comes from the system
// library, which the output device loads; until a provider is installed the
// list is none.
const char* alcGetString(ALCdevice_struct* device, int32_t param);
void alcGetIntegerv(ALCdevice_struct* device, int32_t param, int32_t size, int32_t* out);
void alcCaptureStart(ALCdevice_struct* device);
void alcCaptureStop(ALCdevice_struct* device);
int32_t alcCaptureCloseDevice(ALCdevice_struct* device);
void alcCaptureSamples(ALCdevice_struct* device, void* buffer, int32_t samples);
using CaptureDeviceListProvider = const char* (*)();
void Mixer_SetCaptureDeviceListProvider(CaptureDeviceListProvider provider);

} // namespace vxal
