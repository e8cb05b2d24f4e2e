#include "audio/VXOpenAL/ALCdevice.h"

#include <unistd.h>

#include "audio/VXOpenAL/ALCdevice_system.h"
#include "audio/VXOpenAL/ALu.h"
#include "foundation/MemoryManager.h"
#include "foundation/Support_Console.h"
#include "foundation/Support_Timing.h"

namespace vxal {
namespace {

bool g_started = false;
MixerContext* g_context = nullptr;

// One refill of the sink per wake-up, so the mix runs exactly as fast as the
// system library plays.
void PlaybackLoop(CThread* thread)
{
    auto* d = static_cast<ALCdevice_openal*>(thread->argument);
    while (!thread->StopRequested()) {
        usleep(1000);
        if (sysal::ProcessedBuffers() <= 0)
            continue;
        const int32_t i = sysal::TakeBuffer();
        if (i < 0)
            continue;
        d->frequency = 48000;
        d->format = AL_FORMAT_STEREO16;
        d->outputMask = 1;
        ALu_MixData(d, d->staging[i], kSinkFrames, 1);
        // A failed refill mixes the same period again next time.
        if (!sysal::RefillBuffer(i, d->staging[i], kSinkBytes))
            continue;
        sysal::KeepPlaying();
        ALu_Advance(d, kSinkFrames);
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

} // namespace

ALCdevice_openal::ALCdevice_openal()
{
    sysal::Load();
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
