/*
 * Loads the system OpenAL library at run time, fills a table with the calls it needs, and wraps
 * them as plain functions for the device code. Playback state is held in file-level globals: one
 * device, one context, and one source fed by four buffers. The capture device is held in an atomic
 * because the capture thread reads it while other threads open and close it. Load must succeed
 * first; until then each public wrapper makes no library call and returns false, -1, 0 or null.
 * The expected order is Load, OpenPlayback, MakeSink, then TakeBuffer and RefillBuffer once per
 * period, then StopSink, FreeSink, ClosePlayback and Unload.
 */
#include "audio/VXOpenAL/ALCdevice_system.h"

#include <AL/al.h>
#include <AL/alc.h>
#include <dlfcn.h>

#include <atomic>

#include "foundation/Support_Console.h"

namespace sysal {
namespace {

// The calls, in the order they are looked up and printed.
struct Table {
    LPALCCREATECONTEXT alcCreateContext;
    LPALCOPENDEVICE alcOpenDevice;
    LPALCMAKECONTEXTCURRENT alcMakeContextCurrent;
    LPALGENBUFFERS alGenBuffers;
    LPALGENSOURCES alGenSources;
    LPALGETERROR alGetError;
    LPALBUFFERDATA alBufferData;
    LPALSOURCEQUEUEBUFFERS alSourceQueueBuffers;
    LPALSOURCEPLAY alSourcePlay;
    LPALSOURCESTOP alSourceStop;
    LPALGETSOURCEI alGetSourcei;
    LPALSOURCEUNQUEUEBUFFERS alSourceUnqueueBuffers;
    LPALDELETESOURCES alDeleteSources;
    LPALDELETEBUFFERS alDeleteBuffers;
    LPALCDESTROYCONTEXT alcDestroyContext;
    LPALCCLOSEDEVICE alcCloseDevice;
    LPALCGETSTRING alcGetString;
    LPALCGETINTEGERV alcGetIntegerv;
    LPALCCAPTUREOPENDEVICE alcCaptureOpenDevice;
    LPALCCAPTURECLOSEDEVICE alcCaptureCloseDevice;
    LPALCCAPTURESTART alcCaptureStart;
    LPALCCAPTURESTOP alcCaptureStop;
    LPALCCAPTURESAMPLES alcCaptureSamples;
};

// Must name the same calls in the same order as Table's fields, because Load writes each dlsym
// result into Table by index; the static_assert checks only that the counts match.
constexpr const char* kNames[] = {
    "alcCreateContext", "alcOpenDevice", "alcMakeContextCurrent", "alGenBuffers", "alGenSources",
    "alGetError", "alBufferData", "alSourceQueueBuffers", "alSourcePlay", "alSourceStop",
    "alGetSourcei", "alSourceUnqueueBuffers", "alDeleteSources", "alDeleteBuffers", "alcDestroyContext",
    "alcCloseDevice", "alcGetString", "alcGetIntegerv", "alcCaptureOpenDevice", "alcCaptureCloseDevice",
    "alcCaptureStart", "alcCaptureStop", "alcCaptureSamples",
};
static_assert(sizeof(kNames) / sizeof(kNames[0]) == sizeof(Table) / sizeof(void*), "one name per call");

void* g_library = nullptr;
Table g_al = {};
ALCdevice* g_device = nullptr;
ALCcontext* g_context = nullptr;
// The positions 0 to 3 of these buffer names are the indices that TakeBuffer returns and
// RefillBuffer takes, so they line up with the device's four staging slots.
ALuint g_buffers[4] = {};
ALuint g_source = 0;
std::atomic<ALCdevice*> g_capture{nullptr};

// alGetError both reads and clears the pending error, so the message is printed only for an error
// raised since the last clear; callers clear it first so an old error is not blamed on their step.
bool Failed(const char* message)
{
    if (g_al.alGetError() == AL_NO_ERROR)
        return false;
    g_pConsole->Output("%s", message);
    return true;
}

} // namespace

bool Load()
{
    if (g_library != nullptr)
        return true;
    g_library = dlopen("libopenal.so", RTLD_NOW);
    // Falls back to the versioned file name when the plain one does not open.
    if (g_library == nullptr)
        g_library = dlopen("libopenal.so.1", RTLD_NOW);
    if (g_library == nullptr) {
        g_pConsole->Output("dlopen failed to open libopenal.so, there will be no sound!\n");
        return false;
    }
    g_pConsole->Output("Opened libopenal.so...\n");
    // Treats the table as an array of function pointers, one slot per entry of kNames.
    void** slots = reinterpret_cast<void**>(&g_al);
    for (size_t i = 0; i < sizeof(kNames) / sizeof(kNames[0]); ++i) {
        slots[i] = dlsym(g_library, kNames[i]);
        g_pConsole->Output("%s : %p\n", kNames[i], slots[i]);
    }
    // A library missing any call is not used: every wrapper would have to
    // test its own entry.
    for (size_t i = 0; i < sizeof(kNames) / sizeof(kNames[0]); ++i) {
        if (slots[i] == nullptr) {
            // Unload also zeroes the table, so Loaded reports false and the wrappers back off.
            Unload();
            return false;
        }
    }
    return true;
}

bool Loaded() { return g_library != nullptr; }

void Unload()
{
    if (g_library == nullptr)
        return;
    dlclose(g_library);
    g_library = nullptr;
    g_al = {};
}

bool OpenPlayback()
{
    if (g_library == nullptr)
        return false;
    // A null name asks for the default output device.
    g_device = g_al.alcOpenDevice(nullptr);
    g_pConsole->Output("g_device is %p\n", static_cast<void*>(g_device));
    if (g_device == nullptr)
        return false;
    g_context = g_al.alcCreateContext(g_device, nullptr);
    g_pConsole->Output("g_context is %p\n", static_cast<void*>(g_context));
    if (g_context != nullptr && g_al.alcMakeContextCurrent(g_context)) {
        g_pConsole->Output("g_context is set as current\n");
        return true;
    }
    // Releases whatever was created; ClosePlayback skips a context or device that is still null.
    ClosePlayback();
    return false;
}

void ClosePlayback()
{
    if (g_library == nullptr)
        return;
    g_al.alcMakeContextCurrent(nullptr);
    if (g_context != nullptr)
        g_al.alcDestroyContext(g_context);
    if (g_device != nullptr)
        g_al.alcCloseDevice(g_device);
    g_context = nullptr;
    g_device = nullptr;
}

bool MakeSink(const int16_t* silence, int32_t bytes)
{
    if (g_library == nullptr || g_context == nullptr)
        return false;
    g_al.alGetError();
    g_al.alGenBuffers(4, g_buffers);
    g_al.alGenSources(1, &g_source);
    if (Failed("Error generating sources + buffers\n"))
        return false;
    // Every buffer starts with the same silence block, so the source can play at once; for
    // example, 3200 bytes is 800 frames, which is about 16.7 ms at 48 kHz, or about 67 ms across
    // the four buffers.
    for (ALuint b : g_buffers)
        g_al.alBufferData(b, AL_FORMAT_STEREO16, silence, bytes, 48000);
    if (Failed("Error buffering data\n"))
        return false;
    g_al.alSourceQueueBuffers(g_source, 4, g_buffers);
    if (Failed("Error queueing data\n"))
        return false;
    g_al.alSourcePlay(g_source);
    return !Failed("Error playing data\n");
}

void FreeSink()
{
    if (g_library == nullptr || g_source == 0)
        return;
    g_al.alGetError();
    g_al.alDeleteSources(1, &g_source);
    g_al.alDeleteBuffers(4, g_buffers);
    Failed("Error deleting sources + buffers\n");
    // Resetting the source to 0 makes a second FreeSink do nothing.
    g_source = 0;
}

int32_t ProcessedBuffers()
{
    ALint n = 0;
    if (g_library != nullptr)
        g_al.alGetSourcei(g_source, AL_BUFFERS_PROCESSED, &n);
    return n;
}

int32_t TakeBuffer()
{
    if (g_library == nullptr)
        return -1;
    ALuint b = 0;
    // Takes the oldest processed buffer off the queue and maps its name back to an index; the
    // result is -1 when the name matches none of the four.
    g_al.alSourceUnqueueBuffers(g_source, 1, &b);
    for (int32_t i = 0; i < 4; ++i)
        if (g_buffers[i] == b)
            return i;
    return -1;
}

bool RefillBuffer(int32_t i, const void* block, int32_t bytes)
{
    if (g_library == nullptr || i < 0 || i >= 4)
        return false;
    g_al.alBufferData(g_buffers[i], AL_FORMAT_STEREO16, block, bytes, 48000);
    // Appends the buffer to the tail of the queue, so it plays after every buffer still queued.
    g_al.alSourceQueueBuffers(g_source, 1, &g_buffers[i]);
    return !Failed("Error buffering data in mixing loop\n");
}

bool SinkPlaying()
{
    if (g_library == nullptr)
        return false;
    ALint state = 0;
    g_al.alGetSourcei(g_source, AL_SOURCE_STATE, &state);
    return state == AL_PLAYING;
}

void KeepPlaying()
{
    // A source that has played all of its queue stops; starting it again plays its queue from the
    // start.
    if (g_library != nullptr && !SinkPlaying())
        g_al.alSourcePlay(g_source);
}

void StopSink()
{
    if (g_library != nullptr && g_source != 0)
        g_al.alSourceStop(g_source);
}

bool OpenCapture(const char* name, uint32_t frequency, int32_t bufferSamples)
{
    if (g_library == nullptr)
        return false;
    // The format is always mono 16-bit; bufferSamples sizes the library's own capture buffer.
    ALCdevice* d = g_al.alcCaptureOpenDevice(name, frequency, AL_FORMAT_MONO16, bufferSamples);
    g_capture.store(d);
    return d != nullptr;
}

void CloseCapture()
{
    // The exchange lets only one caller get the device to close, even if two calls race.
    ALCdevice* d = g_capture.exchange(nullptr);
    if (g_library != nullptr && d != nullptr)
        g_al.alcCaptureCloseDevice(d);
}

void StartCapture()
{
    if (ALCdevice* d = g_capture.load(); g_library != nullptr && d != nullptr)
        g_al.alcCaptureStart(d);
}

void StopCapture()
{
    if (ALCdevice* d = g_capture.load(); g_library != nullptr && d != nullptr)
        g_al.alcCaptureStop(d);
}

int32_t CaptureWaiting()
{
    ALCint n = 0;
    if (ALCdevice* d = g_capture.load(); g_library != nullptr && d != nullptr)
        g_al.alcGetIntegerv(d, ALC_CAPTURE_SAMPLES, 1, &n);
    return n;
}

void CaptureRead(void* buffer, int32_t samples)
{
    if (ALCdevice* d = g_capture.load(); g_library != nullptr && d != nullptr)
        g_al.alcCaptureSamples(d, buffer, samples);
}

const char* CaptureDeviceList()
{
    // With a null device, this query returns the names of the capture devices.
    return g_library != nullptr ? g_al.alcGetString(nullptr, ALC_CAPTURE_DEVICE_SPECIFIER) : nullptr;
}

} // namespace sysal
