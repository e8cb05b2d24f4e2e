/*
 * Mixes several Ogg streams, sample by sample, into one mixer source so that they play in step.
 * Each group runs its own thread, which calls Pass at a steady pace. Each pass decodes every live
 * channel's next half through SOggChannel::Fill, adds it with a gain ramp into one of the group's
 * two shared halves, and uploads that half to one of two alternating buffers. The main thread
 * posts sounds and play, stop, pause and resume requests under the group's messages.lock, and Pass
 * copies and clears them under that lock. The pool functions keep the groups in a vector of
 * reusable slots; Start must come before AddSound, and Destroy joins the thread before Free.
 */
#include "audio/Audio_OggSync.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio/Audio_Sound.h"
#include "audio/VXOpenAL/Mixer.h"
#include "foundation/MemoryManager.h"
#include "foundation/Support_Console.h"
#include "foundation/Support_Timing.h"

using namespace vxal;

namespace {

constexpr size_t kMixBlockBytes = 32895;

// The group's thread body. It runs passes until Pass returns false, which happens once failed or
// quit is set, and then calls Leave.
void SyncThreadMain(CThread* thread)
{
    auto* group = static_cast<COggSyncGroup*>(thread->argument);
    for (;;) {
        const int64_t began = Timing_Time();
        bool paced = true;
        if (!group->Pass(&paced))
            break;
        // The pass time divided by 1000 is compared with 16, so a pass measured at 5000 sleeps 11.
        // An unpaced pass, such as one after an open failure, loops again at once so that the
        // failure ends the thread without a wait.
        const int64_t elapsed = (Timing_Time() - began) / 1000;
        if (paced && elapsed < 16)
            Thread_Sleep(static_cast<uint32_t>(16 - elapsed));
    }
    group->Leave();
}

} // namespace

bool COggSyncGroup::Start(int32_t slotIndex, int32_t capacityCount)
{
    slot = slotIndex;
    capacity = capacityCount;
    messages.lock = Mutex_Create("OggMutex");
    // At least one channel is made even for a capacity of 0 or less, so channels is never null
    // after Start.
    channels = std::make_unique<SOggChannel[]>(size_t(capacity > 0 ? capacity : 1));
    for (int32_t j = 0; j < capacity; ++j)
        channels[size_t(j)].Init(0, -1, &messages);
    failed = quit = suspended = 0;
    running = 0;
    mixBlock = static_cast<uint8_t*>(KILN_ALLOC(kMixBlockBytes, true));
    const auto base = reinterpret_cast<uintptr_t>(mixBlock);
    // Rounds half[0] up to the next 128-byte boundary: a base with base % 128 == 40 moves by 88,
    // and an aligned base moves by 0. half[1] follows directly, so the two halves are contiguous.
    half[0] = mixBlock + ((128 - base % 128) % 128);
    half[1] = half[0] + kOggHalfBytes;
    alGenSources(1, &source);
    // The source stays silent until the first play pass raises its gain to 1.
    alSourcef(source, AL_GAIN, 0.0f);
    alSourcei(source, AL_SOURCE_ATTENUATION_MODEL, 0);
    alSourcei(source, AL_SOURCE_UNPANNED, 1);
    alGenBuffers(2, buffers);
    currentHalf = 0;
    snapshot.assign(size_t(capacity > 0 ? capacity : 1), 0);
    running = 1;
    // If the thread cannot start, everything allocated so far is released and started stays 0, so
    // WithStartedGroup and AddSound ignore the group.
    if (!Ogg_StartThread(&thread, SyncThreadMain, this, "Ogg Sync Thread")) {
        running = 0;
        g_pConsole->Output("Error %d creating ogg thread\n", thread.creationResult);
        Free();
        return false;
    }
    started = 1;
    return true;
}

void COggSyncGroup::Free()
{
    // The source is stopped and emptied before deletion, so the buffers are no longer attached
    // when they are deleted.
    if (source != 0) {
        alSourceStop(source);
        Ogg_UnqueueAll(source);
        alDeleteSources(1, &source);
    }
    source = 0;
    alDeleteBuffers(2, buffers);
    buffers[0] = buffers[1] = 0;
    for (int32_t j = 0; j < capacity && channels != nullptr; ++j)
        channels[size_t(j)].Release();
    channels.reset();
    snapshot.clear();
    MemoryManager_Free(mixBlock);
    mixBlock = half[0] = half[1] = nullptr;
    Mutex_Free(messages.lock);
    messages.lock = nullptr;
    capacity = 0;
    added = 0;
    started = 0;
}

void COggSyncGroup::Destroy()
{
    if (!started)
        return;
    {
        MutexLock hold(messages.lock);
        quit = 1;
    }
    Thread_Join(&thread);
    // Flushed after the join, so messages added by the thread's last pass are still printed.
    messages.Flush(slot);
    Free();
}

int32_t COggSyncGroup::AddSound(cAudio_Sound* sound)
{
    if (!started)
        return -1;
    // Capacity comes from CreateSyncGroup (channelTotal / threads); sounds past it are refused.
    if (added == capacity) {
        g_pConsole->Output("Too many sounds added to sync group, not adding this one.\n");
        return -1;
    }
    // The group adds its sounds sample by sample: they must match the
    // first one's rate and channel count.
    if (sound->sampleRate < 1)
        OggSound_Probe(sound);
    // Only channel 0 is the reference for rate and channel count, because DecodeMix adds raw
    // 16-bit samples with no conversion.
    if (added > 0) {
        const cAudio_Sound* first = channels[0].pendingSound;
        if (first != nullptr && (first->sampleRate != sound->sampleRate || first->channels != sound->channels)) {
            g_pConsole->Output("Sync group sound %s has %d channels at %d Hz, not %d at %d Hz: not adding it\n",
                               sound->name != nullptr ? sound->name : "", sound->channels, sound->sampleRate,
                               first->channels, first->sampleRate);
            return -1;
        }
    }
    // The sound only becomes the channel's current sound at the next Pass, which copies
    // pendingSound into sound.
    const int32_t index = added++;
    SOggChannel& c = channels[size_t(index)];
    MutexLock hold(messages.lock);
    c.command = kOggPlay;
    c.listenerMask = 1;
    c.seekPosition = 0.0f;
    c.pendingSound = sound;
    c.active = 1;
    c.buffersPlayed = 0;
    return index;
}

// Main thread: prints the group's pending messages and reports whether an open failed.
bool COggSyncGroup::CheckMessages(int32_t slotIndex)
{
    if (messages.lock == nullptr)
        return false;
    messages.Flush(slotIndex);
    MutexLock hold(messages.lock);
    return failed != 0;
}

SOggChannel* COggSyncGroup::FindChannel(int32_t v)
{
    for (int32_t j = 0; j < added && channels != nullptr; ++j)
        if (channels[size_t(j)].voiceIndex == v)
            return &channels[size_t(j)];
    return nullptr;
}

bool COggSyncGroup::Pass(bool* paced)
{
    // While the pool is suspended, the pass does nothing and the thread keeps sleeping between
    // passes.
    suspended = OggPool().suspend ? 1 : 0;
    if (suspended)
        return true;
    bool play, stop, pause, resume, end;
    {
        MutexLock hold(messages.lock);
        end = failed || quit;
        play = playRequest;
        stop = stopRequest;
        pause = pauseRequest;
        resume = resumeRequest;
        // Requests are consumed once: each is read and cleared under the same lock, so a request
        // posted during a pass waits for the next one.
        playRequest = stopRequest = pauseRequest = resumeRequest = 0;
        for (int32_t j = 0; j < capacity; ++j) {
            SOggChannel& c = channels[size_t(j)];
            snapshot[size_t(j)] = c.command;
            c.sound = c.pendingSound;
            // Seconds to milliseconds: a seekPosition of 0.5 gives 500.
            c.seekTarget = static_cast<int32_t>(c.seekPosition * 1000.0);
            c.command = 0;
        }
    }
    if (end)
        return false;
    // The state is read once, before play or stop, and the later checks use this value.
    const int32_t state = Ogg_SourceState(source);
    if (play && (state == AL_PLAYING || state == AL_PAUSED)) {
        // The play is ignored; a stop, pause or resume of the same pass is
        // still handled.
        messages.Add("OggSyncThread already playing, ignoring new play request\n");
        play = false;
    }
    if (play) {
        // Clears both halves at once because they are contiguous.
        memset(half[0], 0, 2 * kOggHalfBytes);
        inPlay = 0;
        // inPlay is one past the last channel with a sound: sounds in channels 0 and 2 give 3, and
        // the null channel 1 is skipped below.
        for (int32_t j = 0; j < added; ++j)
            if (channels[size_t(j)].sound != nullptr)
                inPlay = j + 1;
        {
            // Positions are reset under the lock because GetSyncGroupTrackPos reads position from
            // the main thread.
            MutexLock hold(messages.lock);
            for (int32_t j = 0; j < added; ++j)
                channels[size_t(j)].position = 0;
            position = 0;
        }
        currentHalf = 0;
        for (int32_t j = 0; j < inPlay; ++j) {
            SOggChannel& c = channels[size_t(j)];
            if (c.sound == nullptr)
                continue;
            c.lastGain = c.sound->gain;
            if (!c.Open()) {
                messages.Add("failed to open stream file!");
                MutexLock hold(messages.lock);
                failed = 1;
                *paced = false;
                return true;
            }
            c.state = loop ? 4 : 3;
            {
                MutexLock hold(messages.lock);
                c.active = 1;
            }
            c.buffersPlayed = 0;
            // The stream's total sample frames; DecodeMix wraps the position by this value when
            // looping, and MixNext seeks only within it.
            c.loopLength = ov_pcm_total(&c.vf, -1);
            c.nextHalf = 0;
            // Mixes the first half into half[0] directly, so buffersPlayed is not counted for it;
            // a channel that yields nothing is closed and made inactive.
            if (DecodeMix(c, loop != 0) < 1) {
                c.Clear();
                c.state = 0;
                c.buffersPlayed = 0;
                MutexLock hold(messages.lock);
                c.active = 0;
            }
        }
        const SOggChannel& first = channels[0];
        // The format and rate are taken from channel 0, which AddSound made the reference for the
        // group.
        format = first.Channels() == 1 ? AL_FORMAT_MONO16 : AL_FORMAT_STEREO16;
        rate = first.Rate();
        UpdatePosition();
        UpdatePlaying();
        alBufferData(buffers[0], format, half[0], kOggHalfBytes, rate);
        // The second half is mixed through MixNext into half[1]; currentHalf then returns to 0,
        // because buffers[0], filled from half[0], is the first buffer to come back processed.
        currentHalf = 1;
        MixNext(inPlay, loop != 0);
        alBufferData(buffers[1], format, half[1], kOggHalfBytes, rate);
        alSourceQueueBuffers(source, 2, buffers);
        alSourcePlay(source);
        alSourcef(source, AL_GAIN, 1.0f);
        currentHalf = 0;
    }
    if (stop) {
        alSourceStop(source);
        Ogg_UnqueueAll(source);
        inPlay = 0;
    }
    // A source that stopped with sounds still in play has run dry: its buffers are refilled and it
    // is restarted, and fails counts each restart.
    if (state == AL_PLAYING || (state == AL_STOPPED && inPlay >= 1))
        Refill();
    if (state == AL_STOPPED && inPlay >= 1 && !stop) {
        alSourcePlay(source);
        ++fails;
    }
    if (pause && state == AL_PLAYING)
        alSourcePause(source);
    if (resume && state == AL_PAUSED)
        alSourcePlay(source);
    return true;
}

void COggSyncGroup::Refill()
{
    int32_t processed = 0;
    alGetSourcei(source, AL_BUFFERS_PROCESSED, &processed);
    // Buffers come back in the order they were queued, alternating buffers[0] and buffers[1], so
    // half[currentHalf] is the half this buffer played. Rewriting it leaves the half of the
    // still-queued buffer untouched.
    for (int32_t i = 0; i < processed; ++i) {
        uint32_t id = 0;
        alSourceUnqueueBuffers(source, 1, &id);
        memset(half[currentHalf], 0, kOggHalfBytes);
        MixNext(inPlay, loop != 0);
        alBufferData(id, format, half[currentHalf], kOggHalfBytes, rate);
        currentHalf ^= 1;
        alSourceQueueBuffers(source, 1, &id);
    }
}

void COggSyncGroup::Leave()
{
    alSourceStop(source);
    Ogg_UnqueueAll(source);
    {
        MutexLock hold(messages.lock);
        for (int32_t j = 0; j < capacity; ++j) {
            SOggChannel& c = channels[size_t(j)];
            // Done under the lock because the main thread reads active and state-derived flags;
            // channels that were never opened are left as they are.
            if (c.state != 0) {
                c.Clear();
                c.state = 0;
                c.buffersPlayed = 0;
                c.active = 0;
            }
        }
    }
    // With every channel inactive, this sets playing to 0 for IsSyncGroupPlaying.
    UpdatePlaying();
    running = 0;
}

void COggSyncGroup::MixNext(int32_t n, bool looping)
{
    for (int32_t j = 0; j < n; ++j) {
        SOggChannel& c = channels[size_t(j)];
        bool live;
        {
            MutexLock hold(messages.lock);
            // active is read under the lock because the main thread writes it.
            live = c.active != 0;
        }
        if (!live || !c.open)
            continue;
        ++c.buffersPlayed;
        // Moves the decoder back to the channel's mixed position when the two differ, such as
        // after a loop wrap, but only while the position lies within the stream.
        if (ov_pcm_tell(&c.vf) != c.position && c.position <= c.loopLength)
            ov_pcm_seek(&c.vf, c.position);
        if (DecodeMix(c, looping) < 1) {
            c.state = 5;
            c.Clear();
            c.state = 0;
            c.buffersPlayed = 0;
            MutexLock hold(messages.lock);
            c.active = 0;
        }
    }
    UpdatePosition();
    UpdatePlaying();
}

void COggSyncGroup::UpdatePosition()
{
    MutexLock hold(messages.lock);
    // The group position is the furthest channel position, capped at the longest stream. Positions
    // 3000 and 500 with lengths 2000 and 4000 give 3000.
    int64_t most = 0, longest = 0;
    for (int32_t j = 0; j < added; ++j) {
        most = std::max(most, channels[size_t(j)].position);
        longest = std::max(longest, channels[size_t(j)].loopLength);
    }
    position = std::min(most, longest);
}

int32_t COggSyncGroup::DecodeMix(SOggChannel& c, bool looping)
{
    // With pcmLoop set, the end of the data goes back by ov_pcm_seek. The bytes are read from
    // c.half[c.nextHalf], and nextHalf is toggled on failure as well, so the channel's halves keep
    // alternating.
    const int32_t bytes = c.Fill(looping, true);
    if (bytes < 1) {
        c.nextHalf ^= 1;
        return bytes;
    }
    const float g = c.sound != nullptr ? c.sound->gain : 1.0f;
    const float g0 = c.lastGain;
    const int32_t samples = bytes / 2;
    const auto* in = reinterpret_cast<const int16_t*>(c.half[c.nextHalf]);
    auto* out = reinterpret_cast<int16_t*>(half[currentHalf]);
    for (int32_t i = 0; i < samples; ++i) {
        // Linear ramp from the last gain to the current one across the block: with g0 = 0.5, g =
        // 1.0 and 8192 samples, sample 4096 is scaled by 0.75. This way a gain change takes effect
        // without a jump.
        const float ramp = float(i) / float(samples) * (g - g0) + g0;
        const float sum = std::trunc(float(in[i]) * ramp + float(out[i]));
        // The sum with what earlier channels mixed is clamped to ±32767.
        out[i] = static_cast<int16_t>(std::clamp(sum, -32767.0f, 32767.0f));
    }
    c.lastGain = g;
    // Samples are interleaved, so frames are bytes / (2 × channels): 16384 stereo bytes advance
    // the position by 4096.
    c.position += bytes / (2 * c.Channels());
    if (looping && c.loopLength > 0)
        c.position %= c.loopLength;
    c.nextHalf ^= 1;
    return bytes;
}

void COggSyncGroup::UpdatePlaying()
{
    MutexLock hold(messages.lock);
    bool any = false;
    for (int32_t j = 0; j < added; ++j)
        any = any || channels[size_t(j)].active != 0;
    playing = any ? 1 : 0;
    // When no channel is active, a stop is requested, so the next pass stops the source.
    if (!any)
        stopRequest = 1;
}

// ---------------------------------------------------------------- pool slots

COggSyncGroup* COggAudioPool::Group(int32_t slot)
{
    return slot >= 0 && size_t(slot) < groups.size() ? groups[size_t(slot)] : nullptr;
}

int32_t COggAudioPool::CreateSyncGroup(bool looping)
{
    size_t slot = 0;
    while (slot < groups.size() && groups[slot] != nullptr)
        ++slot;
    // When no slot is free, the vector grows by 8 empty slots; freed slots are reused first.
    if (slot == groups.size())
        groups.resize(groups.size() + 8, nullptr);
    auto* g = new COggSyncGroup();
    g->loop = looping ? 1 : 0;
    groups[slot] = g;
    slotCount = std::max(slotCount, static_cast<int32_t>(slot) + 1);
    const int32_t threads = threadCount > 0 ? threadCount : kOggThreads;
    // Each group may hold as many sounds as one streamer serves: 64 sources over 4 threads give
    // 16.
    g->Start(static_cast<int32_t>(slot), channelTotal / threads);
    return static_cast<int32_t>(slot);
}

int32_t COggAudioPool::AddToSyncGroup(int32_t slot, cAudio_Sound* sound)
{
    COggSyncGroup* g = Group(slot);
    return g != nullptr ? g->AddSound(sound) : 0;
}

namespace {

// Runs f on a started group under its lock; nothing for an empty slot or a
// group whose thread never started.
template <typename F>
void WithStartedGroup(COggSyncGroup* g, F f)
{
    if (g == nullptr || !g->started)
        return;
    // The requests are set under the group's lock, the same lock Pass holds to read and clear
    // them.
    MutexLock hold(g->messages.lock);
    f(*g);
}

} // namespace

void COggAudioPool::StartSyncGroup(int32_t slot)
{
    WithStartedGroup(Group(slot), [](COggSyncGroup& g) {
        if (g.added > 0)
            g.playRequest = g.playing = 1;
    });
}

void COggAudioPool::StopSyncGroup(int32_t slot)
{
    WithStartedGroup(Group(slot), [](COggSyncGroup& g) {
        g.stopRequest = 1;
        g.playing = 0;
    });
}

void COggAudioPool::PauseSyncGroup(int32_t slot)
{
    WithStartedGroup(Group(slot), [](COggSyncGroup& g) { g.pauseRequest = 1; });
}

void COggAudioPool::ResumeSyncGroup(int32_t slot)
{
    WithStartedGroup(Group(slot), [](COggSyncGroup& g) { g.resumeRequest = 1; });
}

bool COggAudioPool::IsSyncGroupPlaying(int32_t slot)
{
    COggSyncGroup* g = Group(slot);
    if (g == nullptr || !g->started)
        return false;
    MutexLock hold(g->messages.lock);
    return g->playing != 0;
}

double COggAudioPool::GetSyncGroupTrackPos(int32_t slot)
{
    COggSyncGroup* g = Group(slot);
    if (g == nullptr || !g->started)
        return -1.0;
    // 44100 is used when the first sound's rate cannot be found.
    int32_t rate = 44100;
    if (cAudio_Sound* s = g->added > 0 ? g->channels[0].pendingSound : nullptr) {
        if (s->sampleRate < 1)
            OggSound_Probe(s);
        if (s->sampleRate >= 1)
            rate = s->sampleRate;
    }
    int32_t offset = 0;
    alGetSourcei(g->source, AL_SAMPLE_OFFSET, &offset);
    int64_t position;
    {
        MutexLock hold(g->messages.lock);
        position = g->position;
    }
    // Mixed frames plus the source's sample offset, in seconds: 88200 + 22050 at 44100 Hz gives
    // 2.5.
    return static_cast<float>(double(position + offset) / double(rate));
}

void COggAudioPool::DestroySyncGroup(int32_t slot)
{
    COggSyncGroup* g = Group(slot);
    if (g == nullptr)
        return;
    // Joins the group's thread and frees its source, buffers and channels before the object is
    // deleted; the emptied slot can then be reused by CreateSyncGroup.
    g->Destroy();
    delete g;
    groups[size_t(slot)] = nullptr;
    slotCount = std::max(slotCount, slot + 1);
}
