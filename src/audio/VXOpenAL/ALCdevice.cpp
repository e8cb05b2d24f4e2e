#include "audio/VXOpenAL/ALCdevice.h"

#include <unistd.h>

#include <cstdlib>

#include "audio/VXOpenAL/ALCdevice_system.h"
#include "audio/VXOpenAL/ALu.h"
#include "foundation/MemoryManager.h"
#include "foundation/Support_Console.h"
#include "foundation/Support_Timing.h"

namespace vxal {
namespace {

bool g_started = false;
MixerContext* g_context = nullptr;

// Mixes the next period into buffer i and queues it; false when the refill
// failed (the same period is mixed again next time).
bool QueueNextPeriod(ALCdevice_openal* d, int32_t i)
{
    d->frequency = 48000;
    d->format = AL_FORMAT_STEREO16;
    d->outputMask = 1;
    ALu_MixData(d, d->staging[i], kSinkFrames, 1);
    if (!sysal::RefillBuffer(i, d->staging[i], kSinkBytes))
        return false;
    ALu_Advance(d, kSinkFrames);
    return true;
}

// One refill of the sink per wake-up while it plays, so the mix runs exactly
// as fast as the system library plays.
//
// A sink that ran dry (this thread held back longer than the queue lasts)
// stops, and a stopped source plays its whole queue again from the start:
// before it restarts, the buffers it played take new periods and the ones
// it never reached keep theirs, in order, so no period sounds twice or goes
// missing. A buffer queued while the sink was seen stopped right after is
// one it never reached.
void PlaybackLoop(CThread* thread)
{
    auto* d = static_cast<ALCdevice_openal*>(thread->argument);
    bool unplayed[4] = {};
    while (!thread->StopRequested()) {
        usleep(1000);
        if (sysal::SinkPlaying()) {
            if (sysal::ProcessedBuffers() <= 0)
                continue;
            const int32_t i = sysal::TakeBuffer();
            if (i >= 0 && QueueNextPeriod(d, i))
                unplayed[i] = !sysal::SinkPlaying();
            continue;
        }
        int32_t taken[4];
        int32_t count = 0;
        for (int32_t played = sysal::ProcessedBuffers(); played > 0 && count < 4; --played) {
            const int32_t i = sysal::TakeBuffer();
            if (i < 0)
                break;
            taken[count++] = i;
        }
        for (int32_t k = 0; k < count; ++k)
            if (unplayed[taken[k]])
                sysal::RefillBuffer(taken[k], d->staging[taken[k]], kSinkBytes);
        for (int32_t k = 0; k < count; ++k) {
            if (!unplayed[taken[k]])
                QueueNextPeriod(d, taken[k]);
            unplayed[taken[k]] = false;
        }
        sysal::KeepPlaying();
    }
}

void SilentLoop(CThread* thread)
{
    auto* d = static_cast<ALCdevice_null*>(thread->argument);
    const size_t bytes = size_t(d->updateSize) * size_t(d->channelCount) * size_t(Mixer_FormatBytes(d->format));
    if (d->block == nullptr)
        d->block = KILN_ALLOC(bytes > 0 ? bytes : 1, true);
    int64_t base = Timing_Time();
    while (!thread->StopRequested()) {
        int64_t due = (Timing_Time() - base) * int64_t(d->frequency) / 1000000;
        if (due < int64_t(d->updateSize)) {
            Thread_Sleep(1);
            continue;
        }
        while (due >= int64_t(d->updateSize)) {
            ALu_MixData(d, d->block, int32_t(d->updateSize), 1);
            ALu_Advance(d, int32_t(d->updateSize));
            due -= d->updateSize;
            base += int64_t(d->updateSize) * 1000000 / int64_t(d->frequency);
        }
    }
}

void CaptureLoop(CThread* thread)
{
    auto* d = static_cast<ALCdevice_capture_openal*>(thread->argument);
    constexpr int32_t kBlockBytes = int32_t(sizeof(d->block));
    while (!thread->StopRequested()) {
        Thread_Sleep(10);
        if (!d->capturing.load() || !sysal::Loaded() || sysal::CaptureWaiting() < 1024)
            continue;
        sysal::CaptureRead(d->block, 1024);
        if (d->ring.WriteAvailable() >= kBlockBytes)
            d->ring.Write(d->block, kBlockBytes);
    }
}

} // namespace

ALCdevice_capture_openal::~ALCdevice_capture_openal()
{
    if (captureOpen) {
        sysal::StopCapture();
        CloseCapture();
    }
    sysal::CloseCapture();
}

void ALCdevice_capture_openal::OpenCapture(uint32_t, uint32_t samples)
{
    captureOpen = 1;
    ring.Init(uint64_t(samples) * 2);
    Thread_Start(&thread, CaptureLoop, this, "ALCdevice_capture_openal openRecording", 1);
}

void ALCdevice_capture_openal::CloseCapture()
{
    StopCapture();
    thread.RequestStop();
    Thread_Join(&thread);
    ring.Free();
    captureOpen = 0;
}

void ALCdevice_capture_openal::StartCapture()
{
    sysal::StartCapture();
    capturing.store(1);
}

void ALCdevice_capture_openal::StopCapture()
{
    sysal::StopCapture();
    capturing.store(0);
}

int32_t ALCdevice_capture_openal::CaptureSamples(void* buffer, uint32_t samples)
{
    if (!captureOpen || samples > 0x3FFFFFFF)
        return 0;
    return ring.Read(buffer, int32_t(samples * 2));
}

int32_t ALCdevice_capture_openal::AvailableSamples()
{
    return captureOpen ? ring.ReadAvailable() / 2 : 0;
}

ALCdevice_capture_openal* OpenCaptureDevice(const char* name, uint32_t, int32_t, int32_t)
{
    sysal::OpenCapture(name, 16000, 65536);
    auto* d = new ALCdevice_capture_openal();
    d->OpenCapture(16000, 32000);
    return d;
}

ALCdevice_openal::ALCdevice_openal()
{
    sysal::Load();
    Mixer_SetCaptureDeviceListProvider(sysal::CaptureDeviceList);
}

ALCdevice_openal::~ALCdevice_openal()
{
    thread.RequestStop();
    Thread_Join(&thread);
    sysal::Unload();
}

void ALCdevice_openal::Open(const char*)
{
    if (!sysal::Loaded()) {
        Mixer_SetError(nullptr, AL_INVALID_VALUE);
        failed = true;
        return;
    }
    failed = !sysal::OpenPlayback();
}

void ALCdevice_openal::Close()
{
    sysal::ClosePlayback();
}

void ALCdevice_openal::StartPlayback()
{
    if (failed || !sysal::MakeSink(staging[0], kSinkBytes)) {
        failed = true;
        return;
    }
    if (!Thread_Start(&thread, PlaybackLoop, this, "ALCdevice_openal Playback Thread", 1))
        failed = true;
}

void ALCdevice_openal::StopPlayback()
{
    sysal::StopSink();
    thread.RequestStop();
    // The thread calls into the sink until it sees the request; the sink
    // goes only once it has ended (it looks every millisecond).
    Thread_Join(&thread);
    sysal::FreeSink();
}

ALCdevice_null::~ALCdevice_null()
{
    thread.RequestStop();
    Thread_Join(&thread);
    MemoryManager_Free(block);
}

void ALCdevice_null::StartPlayback()
{
    Thread_Start(&thread, SilentLoop, this, "ALCdevice_null thread", 1);
}

// The mixing thread ends before StopPlayback returns, so the context it
// mixes may go right after.
void ALCdevice_null::StopPlayback()
{
    thread.RequestStop();
    Thread_Join(&thread);
}

ALCdevice_struct* OpenOutputDevice()
{
    auto* d = new ALCdevice_openal();
    d->Open("null");
    if (!d->failed) {
        Mixer_BuildPanningTable(d);
        d->Reset();
        d->StartPlayback();
        if (!d->failed)
            return d;
        d->StopPlayback();
        d->Close();
    }
    alGetError();
    delete d;
    g_pConsole->Output("Could not initialize audio output device.  Falling back to use dummy output.\n");
    auto* n = new ALCdevice_null();
    n->Open("null");
    Mixer_BuildPanningTable(n);
    n->Reset();
    n->StartPlayback();
    return n;
}

int32_t CloseDevice(ALCdevice_struct* device)
{
    device->StopPlayback();
    device->Close();
    delete device;
    return 1;
}

int32_t Mixer_Startup(const int32_t* count, const char* const* arguments)
{
    if (g_started || (count == nullptr) != (arguments == nullptr))
        return 0;
    ALCdevice_struct* device = OpenOutputDevice();
    MixerContext* context = alcCreateContext(device);
    if (!alcMakeContextCurrent(context)) {
        alcDestroyContext(context);
        CloseDevice(device);
        return 0;
    }
    g_context = context;
    g_started = true;
    // A process that ends without shutting the mixer down (a test, an exit
    // from deep inside a run) must still stop the device's thread before the
    // system library's own clean-up destroys the lists that thread locks.
    static const bool atExit = std::atexit([] { Mixer_Shutdown(); }) == 0;
    (void)atExit;
    return 1;
}

int32_t Mixer_Shutdown()
{
    if (!g_started)
        return 0;
    alcMakeContextCurrent(nullptr);
    ALCdevice_struct* device = alcGetContextsDevice(g_context);
    // The device's thread may be mixing into the context: it ends first.
    device->StopPlayback();
    alcDestroyContext(g_context);
    g_context = nullptr;
    if (device->error != 0)
        return 0;
    CloseDevice(device);
    g_started = false;
    return 1;
}

bool Mixer_Started() { return g_started; }

} // namespace vxal
