/*
 * Runs the voice engine on the mixer's OpenAL calls. Start-up makes a fixed array of sources, and
 * voices (CNoise) are made on demand, each owning the source at its own index. A play goes through
 * CheckPlayRequest, then Audio_AllocVoice, which reuses a free or finished voice, grows the pool,
 * or steals one of lower priority. Then Audio_StartVoice sets the handle, request fields, emitter
 * and source settings, and PlayOnVoice attaches a buffer, a stream or a play queue. Audio_TickAt,
 * once per frame, advances sound and voice fades, turns soft stops into immediate ones, and steps
 * groups, streamers, emitters, play queues and recordings.
 */
#include "audio/Audio_Main.h"

#include <algorithm>
#include <vector>

#include "audio/Audio_BufferSound.h"
#include "audio/Audio_Emitter.h"
#include "audio/Audio_Group.h"
#include "audio/Audio_Ogg.h"
#include "audio/Audio_Queue.h"
#include "audio/Audio_Record.h"
#include "audio/Audio_Settings.h"
#include "audio/Audio_Sound.h"
#include "audio/Audio_Stream.h"
#include "audio/VXOpenAL/ALCdevice.h"
#include "audio/VXOpenAL/Mixer.h"
#include "foundation/Support_Console.h"
#include "foundation/Support_Timing.h"
#include "world/Option_Main.h"

using namespace vxal;

namespace {

// Given to a voice that is fading to a soft stop, so the priority steal in Audio_AllocVoice takes
// it before any voice that is really playing.
constexpr float kStopPriority = -1e9f;
constexpr float kPlainMaxDistance = 100000.0f;
// Audio_Init makes one more source than this, 128, and Audio_CreateSources then sets the limit to
// that count.
constexpr int32_t kDefaultMaxVoices = 127;

// The layer through which the engine brings up the mixer's output device:
// only its start-up is used.
struct SoundHardware {
    float masterVolume = 1.0f;
    bool initialised = false;
    int32_t Init(bool noAudio);
};

int32_t SoundHardware::Init(bool noAudio)
{
    if (noAudio)
        return 0;
    initialised = true;
    // Refuses after the first time: a later game keeps the device.
    Mixer_Startup(nullptr, nullptr);
    const int32_t error = alGetError();
    if (error != AL_NO_ERROR)
        g_pConsole->Output("AL Error : %08x(%d)\n", error, error);
    return 0;
}

struct Engine {
    bool noAudio = false;
    std::vector<uint32_t> sources;
    int32_t maxVoices = kDefaultMaxVoices;
    std::vector<CNoise*> voices;
    // Each play takes the next value, so later plays do not reuse a handle.
    int32_t nextHandle = kVoiceHandleBase + 1;  // counts for the whole process
    int64_t tickTime = 0;
};
Engine g_engine;
SoundHardware g_hardware;

void CheckError(const char* label)
{
    Audio_MixerFailed(label);
}

bool Off()
{
    return Audio_Off();
}

bool IsPlayQueueId(int32_t id)
{
    return id >= kPlayQueueBase && id < kStreamBase;
}

uint32_t SourceOf(const CNoise* v)
{
    return Audio_SourceOf(v);
}

void LeaveEmitter(CNoise* v)
{
    if (v->emitter != nullptr)
        v->emitter->RemoveVoice(v);
}

int32_t SourceState(const CNoise* v)
{
    // Starts as AL_INITIAL, which Audio_AllocVoice treats like a stopped source.
    int32_t state = AL_INITIAL;
    alGetSourcei(SourceOf(v), AL_SOURCE_STATE, &state);
    return state;
}

// A finished or stopped voice becomes free: its buffer leaves the source.
void MakeInactive(CNoise* v)
{
    // Clearing the countdown and stop flag lets the voice be handed out again at once. A play
    // queue voice first has its processed buffers released, then the source's buffer is detached.
    v->active = 0;
    v->stopCountdown = 0;
    v->stoppingNow = 0;
    LeaveEmitter(v);
    if (IsPlayQueueId(v->soundId))
        Audio_ReleaseProcessedBuffers(v, v->soundId, 1);
    alSourcei(SourceOf(v), AL_BUFFER, 0);
}

void PushGain(const CNoise* v)
{
    // A voice with a negative source index has no source, so nothing is pushed.
    if (v->sourceIndex >= 0)
        alSourcef(SourceOf(v), AL_GAIN, static_cast<float>(v->ComputeGain()));
}

float Lerp(float start, float target, int64_t from, int64_t to, int64_t now)
{
    // Linear in time: start 0, target 1, from 1000, to 2000 and now 1500 give t = 0.5 and a value
    // of 0.5.
    const double t = double(now - from) / double(to - from);
    return start + (target - start) * static_cast<float>(t);
}

CNoise* VoiceOfHandle(int32_t handle)
{
    return Audio_VoiceOfHandle(handle);
}

bool SoundIsStreamed(const cAudio_Sound* s)
{
    return Audio_SoundIsStreamed(s);
}

bool CheckPlayRequest(const AudioPlayRequest& r)
{
    // Checks run in order: audio off, missing sound, unloaded group, then, for an emitter play, a
    // missing or inactive emitter. Every failure after the first logs why.
    if (Off())
        return false;
    if (r.sound == nullptr) {
        g_pConsole->Output("Error: No sound found for asset index %d\n", r.soundId);
        return false;
    }
    if (!Audio_GroupIsLoaded(r.sound->group)) {
        g_pConsole->Output("Error: Audio group for %s (%d) is not loaded\n", Audio_GetName(r.soundId), r.sound->group);
        return false;
    }
    if (r.kind == 2) {
        const CEmitter* e = Audio_GetEmitter(r.emitterIndex);
        if (e == nullptr) {
            g_pConsole->Output("Error: No emitter found for index %d\n", r.emitterIndex);
            return false;
        }
        if (!e->active) {
            g_pConsole->Output("Error: Emitter %d is inactive\n", r.emitterIndex);
            return false;
        }
    }
    return true;
}

void ApplyVoiceSettings(const CNoise* v, const AudioPlayRequest& r)
{
    const uint32_t s = SourceOf(v);
    alSourcef(s, AL_GAIN, static_cast<float>(v->ComputeGain()));
    alSourcef(s, AL_PITCH, static_cast<float>(v->ComputePitch()));
    // A plain play (kind 0) is placed relative to the listener, at the origin with no velocity, so
    // it stays at the listener wherever the listener moves.
    if (r.kind == 0) {
        alSourcef(s, AL_MAX_DISTANCE, kPlainMaxDistance);
        alSourcei(s, AL_SOURCE_RELATIVE, 1);
        alSource3f(s, AL_POSITION, 0.0f, 0.0f, 0.0f);
        alSource3f(s, AL_VELOCITY, 0.0f, 0.0f, 0.0f);
        return;
    }
    // Kind 1 takes its place and falloff from the request, and kind 2 takes them from the emitter
    // as it is now. CheckPlayRequest has already rejected a missing emitter.
    const CEmitter* e = r.kind == 2 ? Audio_GetEmitter(r.emitterIndex) : nullptr;
    alSourcef(s, AL_MAX_DISTANCE, e != nullptr ? e->maxDistance : r.maxDistance);
    alSourcei(s, AL_SOURCE_RELATIVE, 0);
    if (e != nullptr) {
        alSource3f(s, AL_POSITION, e->x, e->y, e->z);
        alSource3f(s, AL_VELOCITY, e->vx, e->vy, e->vz);
    } else {
        alSource3f(s, AL_POSITION, r.x, r.y, r.z);
        alSource3f(s, AL_VELOCITY, 0.0f, 0.0f, 0.0f);
    }
    alSourcef(s, AL_REFERENCE_DISTANCE, e != nullptr ? e->referenceDistance : r.referenceDistance);
    alSourcef(s, AL_ROLLOFF_FACTOR, e != nullptr ? e->falloffFactor : r.falloffFactor);
    alSourcei(s, AL_SOURCE_ATTENUATION_MODEL, Audio_FalloffToMixerModel());
}

} // namespace

void Audio_StartVoice(CNoise* v, const AudioPlayRequest& r)
{
    // Clears any fade and soft stop left from the voice's previous use.
    v->stopCountdown = 0;
    v->fadeStartGain = v->fadeTargetGain = 0.0f;
    v->fadeStartTime = v->fadeEndTime = 0;
    v->handle = g_engine.nextHandle++;
    v->soundId = r.soundId;
    v->priority = r.priority;
    v->loop = r.loop;
    v->gain = r.gain;
    v->startOffset = r.startOffset;
    v->pitch = r.pitch;
    v->listenerMask = r.listenerMask;
    // Joined before the settings are applied, so the emitter's gain and pitch already enter
    // ComputeGain and ComputePitch through the voice's back pointer.
    if (r.kind == 2)
        if (CEmitter* e = Audio_GetEmitter(r.emitterIndex))
            e->AddVoice(v);
    ApplyVoiceSettings(v, r);
}

namespace {

// Attaches the sound's buffer to the voice's source and starts it.
bool PlayOnVoice(cAudio_Sound* sound, CNoise* v)
{
    if (g_engine.noAudio)
        return false;
    if (sound->isPlayQueue) {
        // The source already holds the queued buffers.
        alSetContextMask(v->listenerMask);
        alSourcePlay(SourceOf(v));
        v->stoppingNow = 0;
        v->streamed = 0;
        v->active = 1;
        return true;
    }
    if (SoundIsStreamed(sound)) {
        // Passes -1 for no sync group; Audio_PlayInSyncGroup is the path that names one. On
        // failure the voice leaves its emitter, so the emitter lists no voice that never started.
        if (OggPool().PlaySound(sound, v, -1) < 0) {
            LeaveEmitter(v);
            return false;
        }
        v->stoppingNow = 0;
        v->streamed = 1;
        v->active = 1;
        return true;
    }
    // A sound with no mixer buffer cannot play, and the voice stays inactive.
    if (sound->mixerBuffer <= 0) {
        LeaveEmitter(v);
        return false;
    }
    const uint32_t s = SourceOf(v);
    const auto buffer = static_cast<uint32_t>(sound->mixerBuffer);
    alSourcei(s, AL_BUFFER, sound->mixerBuffer);
    alBufferSetName(buffer, sound->name);
    if (const int32_t error = alGetError(); error != AL_NO_ERROR)
        g_pConsole->Output("Error setting audio sample buffer %d\n", error);
    alSourcei(s, AL_LOOPING, v->loop);
    // A start offset of -1 means none was asked for, so the sound's own offset is used.
    alSourcef(s, AL_SEC_OFFSET, v->startOffset != -1.0f ? v->startOffset : sound->startOffset);
    CheckError("Failed to set track position");
    alSetContextMask(v->listenerMask);
    alSourcePlay(s);
    v->stoppingNow = 0;
    v->streamed = 0;
    v->active = 1;
    return true;
}

void DeleteSources()
{
    // Buffers are detached from every source before the sources are deleted.
    for (uint32_t s : g_engine.sources)
        alSourcei(s, AL_BUFFER, 0);
    if (!g_engine.sources.empty())
        alDeleteSources(static_cast<int32_t>(g_engine.sources.size()), g_engine.sources.data());
    g_engine.sources.clear();
}

void DeleteVoices()
{
    // Emitter lists are emptied first, since they hold pointers to these voices without owning
    // them.
    Audio_ClearEmitterVoices();
    for (CNoise* v : g_engine.voices)
        delete v;
    g_engine.voices.clear();
}

void AdvanceSoundFade(cAudio_Sound* s, int64_t now)
{
    // Past the end, the gain snaps to the target and the end time is cleared, so the tick's
    // fadeEndTime > 0 test stops visiting this sound.
    if (now > s->fadeEndTime) {
        s->gain = s->fadeTargetGain;
        s->fadeEndTime = 0;
    } else {
        s->gain = Lerp(s->fadeStartGain, s->fadeTargetGain, s->fadeStartTime, s->fadeEndTime, now);
    }
}

void AdvanceVoiceFade(CNoise* v, int64_t now)
{
    if (v->fadeEndTime <= 0)
        return;
    if (now > v->fadeEndTime) {
        v->gain = v->fadeTargetGain;
        v->fadeEndTime = 0;
    } else {
        v->gain = Lerp(v->fadeStartGain, v->fadeTargetGain, v->fadeStartTime, v->fadeEndTime, now);
    }
}

} // namespace

double CNoise::ComputeGain() const
{
    const cAudio_Sound* s = Audio_ResolveSound(soundId);
    // The product of the sound's, the voice's and the emitter's gains, each 1 when absent: 0.5 ×
    // 0.8 × 1 = 0.4.
    return (s != nullptr ? double(s->gain) : 1.0) * double(gain) * (emitter != nullptr ? double(emitter->gain) : 1.0);
}

double CNoise::ComputePitch() const
{
    const cAudio_Sound* s = Audio_ResolveSound(soundId);
    return (s != nullptr ? double(s->pitch) : 1.0) * double(pitch) *
           (emitter != nullptr ? double(emitter->pitch) : 1.0);
}

AudioPlayRequest Audio_EmitterRequest(int32_t emitter, int32_t soundId, bool loop, float priority)
{
    AudioPlayRequest r = Audio_PlainRequest(soundId, loop, priority);
    r.kind = 2;
    r.emitterIndex = emitter;
    const CEmitter* e = Audio_GetEmitter(emitter);
    // A missing emitter gives mask 1 here, and CheckPlayRequest later rejects the play.
    r.listenerMask = e != nullptr ? e->listenerMask : 1;
    return r;
}

AudioPlayRequest Audio_PositionRequest(int32_t soundId, bool loop, const float place[6], float priority)
{
    AudioPlayRequest r = Audio_PlainRequest(soundId, loop, priority);
    r.kind = 1;
    // place holds x, y, z, then the reference distance, the maximum distance and the falloff
    // factor.
    r.x = place[0];
    r.y = place[1];
    r.z = place[2];
    r.referenceDistance = place[3];
    r.maxDistance = place[4];
    r.falloffFactor = place[5];
    return r;
}

AudioPlayRequest Audio_PlainRequest(int32_t soundId, bool loop, float priority)
{
    AudioPlayRequest r;
    r.kind = 0;
    r.soundId = soundId;
    r.sound = Audio_ResolveSound(soundId);
    r.loop = loop ? 1 : 0;
    r.priority = priority;
    return r;
}

void Audio_Init(bool noAudio)
{
    g_engine.noAudio = noAudio;
    Audio_InitListener();
    g_hardware.Init(noAudio);
    if (noAudio) {
        // With no audio, the audio switch is turned off, so Audio_Enabled reads false from then
        // on.
        GameOptions.switches[OPTION_AUDIO] = 0;
        return;
    }
    if (!Audio_Enabled())
        return;
    Audio_CreateSources(g_engine.maxVoices + 1);
    alDistanceModel(0xD001);
    alListener3f(AL_POSITION, 0.0f, 0.0f, 0.0f);
    // Looks along +z with +y up, the same as AudioListener's defaults.
    const float orientation[6] = {0.0f, 0.0f, 1.0f, 0.0f, 1.0f, 0.0f};
    alListenerfv(AL_ORIENTATION, orientation);
    CheckError("Audio_Init");
}

bool Audio_Enabled()
{
    return !g_engine.noAudio && GameOptions.switches[OPTION_AUDIO] != 0;
}

bool Audio_NoAudio() { return g_engine.noAudio; }

bool Audio_MixerFailed(const char* label)
{
    const int32_t error = alGetError();
    if (error == AL_NO_ERROR)
        return false;
    g_pConsole->Output("OpenAL error: %d (%s)\n", error, label);
    return true;
}

bool Audio_Off()
{
    return g_engine.noAudio || !Audio_Enabled();
}

uint32_t Audio_SourceOf(const CNoise* v)
{
    // Voice i owns source i. An index outside the table gives source 0.
    return v->sourceIndex >= 0 && size_t(v->sourceIndex) < g_engine.sources.size()
               ? g_engine.sources[size_t(v->sourceIndex)]
               : 0;
}

CNoise* Audio_VoiceOfHandle(int32_t handle)
{
    // Only a voice that is active and not in a soft stop answers to its handle, so a fading voice
    // can no longer be paused, queried or stopped by handle.
    for (CNoise* v : g_engine.voices)
        if (v->active && v->stopCountdown == 0 && v->handle == handle)
            return v;
    return nullptr;
}

bool Audio_SoundIsStreamed(const cAudio_Sound* s)
{
    return s != nullptr && (s->streamed || s->streamedFromFile);
}

int64_t Audio_TickTime() { return g_engine.tickTime; }

void Audio_CreateSources(int32_t count)
{
    if (count < 0)
        count = 0;
    // The limit ends equal to the source count, so the pool can grow to one voice per source.
    g_engine.maxVoices = count - 1;
    g_engine.sources.assign(size_t(count), 0);
    if (count > 0)
        alGenSources(count, g_engine.sources.data());
    if (const int32_t error = alGetError(); error != AL_NO_ERROR)
        g_pConsole->Output("Error creating audio sources %d\n", error);
    OggPool().Init(kOggThreads, count);
    g_engine.maxVoices = count;
    CheckError("Audio_CreateSources");
}

void Audio_SetChannelCount(int32_t n)
{
    if (!Audio_Enabled())
        return;
    // The count is raised to at least 2, then m % 4 is added: 6 gives 8, 5 gives 6, 1 gives 4. An
    // unchanged count does nothing.
    const int32_t m = n > 2 ? n : 2;
    const int32_t c = m + m % 4;
    if (c == Audio_SourceCount())
        return;
    g_pConsole->Output("Audio setting channel count to %d\n", c);
    // Voices stop, the streamers shut down, the sources go and the voices are deleted, all before
    // the new sources and stream pool are made.
    if (!g_engine.noAudio)
        Audio_StopAll(true);
    OggPool().Shutdown();
    DeleteSources();
    DeleteVoices();
    Audio_CreateSources(c);
}

int32_t Audio_SourceCount() { return static_cast<int32_t>(g_engine.sources.size()); }

void Audio_Quit()
{
    Audio_FreePlayQueues();
    Audio_FreeBufferSounds();
    if (Audio_Enabled()) {
        Audio_StopAll(true);
        OggPool().Shutdown();
        DeleteSources();
        DeleteVoices();
    }
    Audio_FreeStreams();
    Audio_FreeRecordings();
    // A later game of the process starts from the file's defaults.
    g_engine.maxVoices = kDefaultMaxVoices;
    Audio_FreeEmitters();
    Audio_ResetSettings();
    Audio_FreeSounds();
}

void Audio_Tick()
{
    Audio_TickAt(Timing_Time());
}

void Audio_TickAt(int64_t now)
{
    if (!Audio_Enabled())
        return;
    int64_t zero = 0;
    // Only the first tick seeds LastMixTime, because the exchange writes now only while the value
    // still holds 0.
    LastMixTime.compare_exchange_strong(zero, now);
    g_engine.tickTime = now;
    AudioTickTime.store(now);
    Audio_PushListener();
    CheckError("Audio_Tick Start");
    OggPool().Tick();
    AudioGroup_Tick();
    // Fades run for asset sounds, buffer sounds and play queues. Buffer sound ids are walked from
    // kBufferSoundBase up to the first id with no slot.
    for (int32_t i = 0; i < Audio_GetSoundCount(); ++i)
        if (cAudio_Sound* s = Audio_GetSound(i); s != nullptr && s->fadeEndTime > 0)
            AdvanceSoundFade(s, now);
    for (int32_t id = kBufferSoundBase; Audio_BufferSoundSlotExists(id); ++id)
        if (cAudio_Sound* s = Audio_GetBufferSound(id); s != nullptr && s->fadeEndTime > 0)
            AdvanceSoundFade(s, now);
    for (int32_t k = 0; k < Audio_PlayQueueSlots(); ++k)
        if (cAudio_Sound* s = Audio_GetPlayQueue(kPlayQueueBase + k); s != nullptr && s->fadeEndTime > 0)
            AdvanceSoundFade(s, now);
    const size_t count = g_engine.voices.size();
    for (size_t i = 0; i < count; ++i) {
        CNoise* v = g_engine.voices[i];
        if (!v->active)
            continue;
        // Soft stop: Audio_StopVoice set the countdown to 1 and the gain to 0. The next tick takes
        // it to 2, and the one after to 3, which stops the voice at once and, for a non-streamed
        // voice, clears the countdown. A streamed voice keeps 3 until the following tick, where
        // the old value 3 sends it back to 0.
        if (v->stopCountdown != 0) {
            const int32_t old = v->stopCountdown++;
            if (old >= 3)
                v->stopCountdown = 0;
            else if (v->stopCountdown == 3)
                Audio_StopVoice(v, true);
            continue;
        }
        // An active voice not stopping has its fade advanced and its gain pushed every tick, so
        // changes in sound or emitter gain reach the source.
        AdvanceVoiceFade(v, now);
        PushGain(v);
    }
    Audio_StepEmitters();
    Audio_TickPlayQueues();
    Audio_PollRecordings();
    CheckError("Audio_Tick End");
}

void Audio_PollStreamers()
{
    if (Audio_Enabled() && OggPool().polling)
        OggPool().Tick();
}

void Audio_ReleaseVoice(CNoise* v)
{
    MakeInactive(v);
}

CNoise* Audio_AllocVoice(int32_t soundId, float priority)
{
    if (g_engine.noAudio)
        return nullptr;
    // A streamed sound only takes a source that a streamer serves.
    // A play queue keeps its own voice while that is not playing.
    if (IsPlayQueueId(soundId))
        if (CNoise* own = Audio_FindVoiceOfSound(soundId); own != nullptr && !Audio_VoiceIsBusy(own))
            return own;
    const bool streamed = SoundIsStreamed(Audio_ResolveSound(soundId));
    // Sources below the pool's channel total are the ones its streamers serve.
    const int32_t served = OggPool().channelTotal;
    for (size_t i = 0; i < g_engine.voices.size(); ++i) {
        CNoise* v = g_engine.voices[i];
        if (streamed && v->sourceIndex >= served)
            continue;
        // A play queue voice still holding queued buffers is never taken, even when inactive.
        if (IsPlayQueueId(v->soundId)) {
            int32_t queued = 0;
            alGetSourcei(SourceOf(v), AL_BUFFERS_QUEUED, &queued);
            if (queued > 0)
                continue;
        }
        // The first choice is any free voice. Next, a non-streamed voice whose source has stopped
        // or never started is freed and taken. A busy streamed voice is left to its streamer.
        if (!v->active)
            return v;
        if (v->streamed)
            continue;
        const int32_t state = SourceState(v);
        if (state == AL_INITIAL || state == AL_STOPPED) {
            MakeInactive(v);
            return v;
        }
    }
    // Grows the pool while below the limit, and the new voice's source index is its place in the
    // list. A streamed sound is also bounded by the served channel count.
    const int32_t limit = streamed ? std::min(g_engine.maxVoices, served) : g_engine.maxVoices;
    if (static_cast<int32_t>(g_engine.voices.size()) < limit) {
        auto* v = new CNoise();
        v->sourceIndex = static_cast<int32_t>(g_engine.voices.size());
        g_engine.voices.push_back(v);
        return v;
    }
    if (g_engine.voices.empty())
        return nullptr;
    // Steals the voice with the lowest priority strictly below the request's. An equal priority
    // does not steal, and finding none returns null. A streamed voice is not stolen for a
    // non-streamed sound, and a streamed sound only steals a served source.
    CNoise* candidate = nullptr;
    float lowest = priority;
    for (CNoise* v : g_engine.voices) {
        if ((v->streamed && !streamed) || (streamed && v->sourceIndex >= served))
            continue;
        if (v->priority < lowest) {
            candidate = v;
            lowest = v->priority;
        }
    }
    if (candidate != nullptr)
        Audio_StopVoice(candidate, true);
    return candidate;
}

int32_t Audio_PlaySound(const AudioPlayRequest& request)
{
    if (!CheckPlayRequest(request))
        return -1;
    CNoise* v = Audio_AllocVoice(request.soundId, request.priority);
    if (v == nullptr)
        return -1;
    CheckError("Before playing sound");
    Audio_StartVoice(v, request);
    // A sound that could not start gives no handle: the voice stays free.
    const bool played = PlayOnVoice(request.sound, v);
    CheckError("After playing sound");
    return played ? v->handle : -1;
}

bool Audio_VoiceIsBusy(const CNoise* v)
{
    if (v == nullptr || !v->active)
        return false;
    const cAudio_Sound* s = Audio_ResolveSound(v->soundId);
    if (s == nullptr)
        return false;
    // An active voice of a streamed sound counts as busy without asking its source.
    if (SoundIsStreamed(s))
        return true;
    const int32_t state = SourceState(v);
    return state == AL_PLAYING || state == AL_PAUSED;
}

void Audio_StopVoice(CNoise* v, bool immediate)
{
    // An inactive voice is ignored unless it belongs to a play queue, whose source may still hold
    // queued buffers.
    if (v == nullptr || g_engine.noAudio || (!v->active && !IsPlayQueueId(v->soundId)))
        return;
    if (immediate) {
        v->stoppingNow = 1;
        // The streamer ends a streamed voice; the pool's tick releases it.
        if (v->streamed) {
            OggPool().StopVoice(v->sourceIndex);
            return;
        }
        alSourceStop(SourceOf(v));
        if (const int32_t error = alGetError(); error != AL_NO_ERROR)
            g_pConsole->Output("Error stopping sound %d error code %d\n", v->soundId, error);
        MakeInactive(v);
        return;
    }
    if (v->stopCountdown != 0)
        return;
    // Soft stop: silent now and lowest priority for reuse. The tick finishes the stop two ticks
    // later.
    v->stopCountdown = 1;
    v->gain = 0.0f;
    v->priority = kStopPriority;
    PushGain(v);
}

void Audio_StopSound(int32_t id)
{
    if (Off())
        return;
    if (id >= kVoiceHandleBase) {
        Audio_StopVoice(VoiceOfHandle(id), false);
        return;
    }
    // Voices already stopping are skipped, so a stop by sound id touches each voice once.
    for (CNoise* v : g_engine.voices)
        if (v->soundId == id && !v->stoppingNow && v->stopCountdown == 0 && (v->active || IsPlayQueueId(id)))
            Audio_StopVoice(v, false);
}

void Audio_StopAll(bool immediate)
{
    for (CNoise* v : g_engine.voices)
        Audio_StopVoice(v, immediate);
}

namespace {

void PauseVoice(CNoise* v)
{
    if (!v->active || Audio_ResolveSound(v->soundId) == nullptr)
        return;
    if (v->streamed) {
        OggPool().PauseVoice(v->sourceIndex);
        return;
    }
    // Only a playing source is paused and only a paused one resumed, so a repeated call does
    // nothing.
    if (SourceState(v) != AL_PLAYING)
        return;
    alSourcePause(SourceOf(v));
    if (const int32_t error = alGetError(); error != AL_NO_ERROR)
        g_pConsole->Output("Error pausing sound %d error code %d\n", v->soundId, error);
}

void ResumeVoice(CNoise* v)
{
    if (!v->active || Audio_ResolveSound(v->soundId) == nullptr)
        return;
    if (v->streamed) {
        OggPool().ResumeVoice(v->sourceIndex, v);
        return;
    }
    if (SourceState(v) != AL_PAUSED)
        return;
    alSetContextMask(v->listenerMask);
    alSourcePlay(SourceOf(v));
    if (const int32_t error = alGetError(); error != AL_NO_ERROR)
        g_pConsole->Output("Error resuming sound %d error code %d\n", v->soundId, error);
}

// The one voice of a handle, or every voice of a sound.
template <typename F>
void ForVoicesOf(int32_t id, F f)
{
    if (Off())
        return;
    // Ids from kVoiceHandleBase up are voice handles. Smaller ids address every voice of that
    // sound.
    if (id >= kVoiceHandleBase) {
        if (CNoise* v = VoiceOfHandle(id))
            f(v);
        return;
    }
    for (CNoise* v : g_engine.voices)
        if (v->soundId == id)
            f(v);
}

} // namespace

void Audio_PauseSound(int32_t id) { ForVoicesOf(id, PauseVoice); }
void Audio_ResumeSound(int32_t id) { ForVoicesOf(id, ResumeVoice); }

void Audio_PauseAll()
{
    if (Off())
        return;
    for (CNoise* v : g_engine.voices)
        PauseVoice(v);
}

void Audio_ResumeAll()
{
    if (Off())
        return;
    for (CNoise* v : g_engine.voices)
        ResumeVoice(v);
}

bool Audio_IsPlaying(int32_t id)
{
    if (Off())
        return false;
    if (id >= kVoiceHandleBase)
        return Audio_VoiceIsBusy(VoiceOfHandle(id));
    // A voice in a soft stop does not count as playing.
    for (CNoise* v : g_engine.voices)
        if (v->soundId == id && v->stopCountdown == 0 && Audio_VoiceIsBusy(v))
            return true;
    return false;
}

bool Audio_IsPaused(int32_t id)
{
    if (Off())
        return false;
    if (id >= kVoiceHandleBase) {
        CNoise* v = VoiceOfHandle(id);
        return v != nullptr && SourceState(v) == AL_PAUSED;
    }
    for (CNoise* v : g_engine.voices)
        if (v->active && v->soundId == id && SourceState(v) == AL_PAUSED)
            return true;
    return false;
}

bool Audio_GroupIsLoaded(int32_t group)
{
    return AudioGroup_IsLoaded(group);
}

cAudio_Sound* Audio_ResolveSound(int32_t id)
{
    // The play queue range is checked before the stream threshold. The remaining ids go by
    // threshold from streams down to asset sounds, and a negative id resolves to null.
    if (IsPlayQueueId(id))
        return Audio_GetPlayQueue(id);
    if (id >= kStreamBase)
        return Audio_GetStream(id);
    if (id >= kBufferSoundBase)
        return Audio_GetBufferSound(id);
    return id >= 0 ? Audio_GetSound(id) : nullptr;
}

bool Audio_SoundSlotFilled(int32_t id)
{
    // Stream ids use the stream table's own slot test rather than resolving a sound.
    if (id >= kStreamBase && id < kVoiceHandleBase)
        return Audio_StreamSlotFilled(id);
    return Audio_ResolveSound(id) != nullptr;
}

const char* Audio_GetName(int32_t id)
{
    if (!Audio_Enabled())
        return "<undefined>";
    if (id >= kVoiceHandleBase) {
        const CNoise* v = VoiceOfHandle(id);
        if (v == nullptr)
            return "<undefined>";
        id = v->soundId;
    }
    const char* name = Audio_GetSoundNameAt(id);
    return name != nullptr ? name : "<undefined>";
}

int32_t Audio_VoiceCount() { return static_cast<int32_t>(g_engine.voices.size()); }

CNoise* Audio_VoiceAt(int32_t index)
{
    return index >= 0 && size_t(index) < g_engine.voices.size() ? g_engine.voices[size_t(index)] : nullptr;
}

uint32_t Audio_SourceAt(int32_t index)
{
    return index >= 0 && size_t(index) < g_engine.sources.size() ? g_engine.sources[size_t(index)] : 0;
}

int32_t Audio_CreateSyncGroup(bool looping)
{
    if (Off())
        return -1;
    const int32_t slot = OggPool().CreateSyncGroup(looping);
    CheckError("Audio_CreateSyncGroup");
    return slot;
}

int32_t Audio_PlayInSyncGroup(int32_t group, int32_t soundId)
{
    if (Off())
        return -1;
    cAudio_Sound* sound = Audio_ResolveSound(soundId);
    if (sound == nullptr) {
        g_pConsole->Output("Error: no sound exists for soundid %d\n", soundId);
        return -1;
    }
    // Only streamed sounds can join a sync group, and their audio group must be loaded.
    if (!SoundIsStreamed(sound)) {
        g_pConsole->Output("Error: cannot play uncompressed sounds in a sync group\n");
        return -1;
    }
    if (!Audio_GroupIsLoaded(sound->group)) {
        g_pConsole->Output("%s: Audio Group %d is not loaded\n", Audio_GetName(soundId), sound->group);
        return -1;
    }
    return OggPool().PlaySound(sound, nullptr, group);
}
