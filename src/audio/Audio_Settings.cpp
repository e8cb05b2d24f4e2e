/*
 * Implements the script settings for gain, pitch, track position, length, falloff, listener mask
 * and sound groups, each taking either a voice handle (ids at or past kVoiceHandleBase) or a sound
 * id. Settings for a sound are stored on its record and pushed to every active voice of that sound
 * with no stop running; settings for a handle touch only its voice. The mixer is called only for
 * voices that hold a source. A streamed voice's position is rebuilt from its stream channel's
 * buffer count rather than from the source offset alone.
 */
#include "audio/Audio_Settings.h"

#include <cmath>

#include "audio/Audio_Emitter.h"
#include "audio/Audio_Main.h"
#include "audio/Audio_Ogg.h"
#include "audio/Audio_Queue.h"
#include "audio/Audio_Sound.h"
#include "audio/VXOpenAL/Mixer.h"
#include "foundation/Support_Console.h"

using namespace vxal;

namespace {

// Pitch is clamped, not refused: 0 becomes 0.0039 and 1000 becomes 256.
constexpr float kMinPitch = 0.0039f;
constexpr float kMaxPitch = 256.0f;
// Bytes of one streamer half: a played buffer counts this many bytes of
// 16-bit samples.
constexpr int32_t kStreamBufferBytes = 16384;

int32_t g_falloffModel = 0;

// Index is the script's falloff model number; entry 0 maps to 0 and the others to the mixer's own
// model codes.
const int32_t kMixerModels[9] = {0, 0xD001, 0xD002, 0xD003, 0xD004, 0xD005, 0xD006, 0xD007, 0xD008};

bool IsHandle(int32_t id) { return id >= kVoiceHandleBase; }
bool IsPlayQueueId(int32_t id) { return id >= kPlayQueueBase && id < kStreamBase; }

// The sound record of a sound id, or of a handle's voice.
cAudio_Sound* SoundOf(int32_t id)
{
    if (!IsHandle(id))
        return Audio_ResolveSound(id);
    const CNoise* v = Audio_VoiceOfHandle(id);
    return v != nullptr ? Audio_ResolveSound(v->soundId) : nullptr;
}

// A fade's end: 64-bit, so fades of hours do not wrap.
int64_t FadeEnd(int32_t milliseconds)
{
    // Milliseconds are multiplied by 1000 to match the tick clock, so a 2000 ms fade ends
    // 2,000,000 ticks after now.
    return Audio_TickTime() + int64_t(milliseconds) * 1000;
}

template <typename F>
void ForActiveVoicesOf(int32_t soundId, F f)
{
    for (int32_t i = 0; i < Audio_VoiceCount(); ++i) {
        CNoise* v = Audio_VoiceAt(i);
        // Voices with a stop already running are skipped, so a fade-out in progress is not
        // overridden.
        if (v->active && v->stopCountdown == 0 && v->soundId == soundId)
            f(v);
    }
}

float StreamedPosition(const CNoise* v, cAudio_Sound* s)
{
    if (v->stoppingNow)
        return 0.0f;
    // Probes the stream when its rate is still unknown; if the rate stays at zero, the position
    // reads as 0.
    if (s->sampleRate <= 0)
        OggSound_Probe(s);
    int32_t offset = 0;
    alGetSourcei(Audio_SourceOf(v), AL_SAMPLE_OFFSET, &offset);
    Audio_MixerFailed("Audio_GetTrackPos");
    const SOggChannel* c = OggPool().FindChannel(v->sourceIndex, -1);
    if (c == nullptr || s->sampleRate <= 0)
        return 0.0f;
    int32_t processed = 0;
    alGetSourcei(c->source, AL_BUFFERS_PROCESSED, &processed);
    const int64_t channels = s->channels > 0 ? s->channels : 1;
    // One streamer half holds kStreamBufferBytes / (channels * 2) sample frames. Stereo with 10
    // buffers played, 1 processed and a source offset of 500 gives 11 * 4096 + 500 = 45556 frames,
    // about 1.033 s at 44100 Hz, before the seek position is added.
    const int64_t samples =
        (int64_t(c->buffersPlayed) + processed) * (kStreamBufferBytes / (channels * 2)) + offset;
    float position = static_cast<float>(double(samples) / double(s->sampleRate)) + c->seekPosition;
    const float length = s->length;
    // Past the known length, a looping voice wraps and any other voice stops at the end: 31 s of a
    // 30 s sound reads 1 s when looping, else 30 s.
    if (length > 0.0f && position > length)
        position = v->loop ? std::fmod(position, length) : length;
    return position;
}

} // namespace

void Audio_SoundGain(int32_t id, float gain, int32_t milliseconds)
{
    if (Audio_Off())
        return;
    // Negated so that NaN as well as negative gains become 0.
    if (!(gain >= 0.0f))
        gain = 0.0f;
    if (IsHandle(id)) {
        CNoise* v = Audio_VoiceOfHandle(id);
        if (v == nullptr)
            return;
        // A timed change only records the fade's start, target and times; the gain itself is not
        // changed here.
        if (milliseconds != 0) {
            v->fadeStartGain = v->gain;
            v->fadeTargetGain = gain;
            v->fadeStartTime = Audio_TickTime();
            v->fadeEndTime = FadeEnd(milliseconds);
        } else if (gain != v->gain || v->fadeEndTime > 0) {
            v->gain = gain;
            v->fadeEndTime = 0;
            if (v->sourceIndex >= 0)
                alSourcef(Audio_SourceOf(v), AL_GAIN, static_cast<float>(v->ComputeGain()));
        }
        return;
    }
    cAudio_Sound* s = Audio_ResolveSound(id);
    if (s == nullptr)
        return;
    // A timed fade on a sound is recorded on the sound only; no voice is touched here.
    if (milliseconds != 0) {
        s->fadeStartGain = s->gain;
        s->fadeTargetGain = gain;
        s->fadeStartTime = Audio_TickTime();
        s->fadeEndTime = FadeEnd(milliseconds);
        return;
    }
    if (gain == s->gain && s->fadeEndTime <= 0)
        return;
    s->gain = gain;
    s->fadeEndTime = 0;
    // An instant sound gain is pushed to every active voice of that sound through each voice's own
    // ComputeGain.
    ForActiveVoicesOf(id, [](CNoise* v) {
        if (v->sourceIndex >= 0)
            alSourcef(Audio_SourceOf(v), AL_GAIN, static_cast<float>(v->ComputeGain()));
    });
}

float Audio_GetSoundGain(int32_t id)
{
    if (Audio_Off())
        return 0.0f;
    if (IsHandle(id)) {
        const CNoise* v = Audio_VoiceOfHandle(id);
        return v != nullptr ? v->gain : 0.0f;
    }
    const cAudio_Sound* s = Audio_ResolveSound(id);
    return s != nullptr ? s->gain : 0.0f;
}

void Audio_SoundPitch(int32_t id, float pitch)
{
    if (Audio_Off())
        return;
    pitch = std::fmax(kMinPitch, std::fmin(kMaxPitch, pitch));
    auto push = [](CNoise* v) {
        if (v->sourceIndex >= 0)
            alSourcef(Audio_SourceOf(v), AL_PITCH, static_cast<float>(v->ComputePitch()));
    };
    if (IsHandle(id)) {
        if (CNoise* v = Audio_VoiceOfHandle(id)) {
            v->pitch = pitch;
            push(v);
        }
        return;
    }
    cAudio_Sound* s = Audio_ResolveSound(id);
    if (s == nullptr)
        return;
    s->pitch = pitch;
    ForActiveVoicesOf(id, push);
}

float Audio_GetSoundPitch(int32_t id)
{
    if (Audio_Off())
        return 1.0f;
    if (IsHandle(id)) {
        const CNoise* v = Audio_VoiceOfHandle(id);
        return v != nullptr ? v->pitch : 1.0f;
    }
    const cAudio_Sound* s = Audio_ResolveSound(id);
    return s != nullptr ? s->pitch : 1.0f;
}

void Audio_SetMasterGain(int32_t listener, float gain)
{
    AudioListener* l = Audio_GetListener(listener);
    if (Audio_Off() || l == nullptr)
        return;
    if (!(gain >= 0.0f))
        gain = 0.0f;
    l->masterGain = gain;
    l->dirty = 1;
    // Besides marking the listener dirty, the gain is written straight into the current mixer
    // context under its lock, so the mixer sees it without waiting for the listener to be applied.
    if (MixerContext* ctx = Mixer_CurrentContext()) {
        MutexLock hold(&ctx->mutex);
        ctx->listenerGain = gain;
    }
}

float Audio_GetMasterGain(int32_t listener)
{
    const AudioListener* l = Audio_GetListener(listener);
    return l != nullptr ? l->masterGain : 0.0f;
}

void Audio_SetFalloffModel(int32_t model)
{
    if (Audio_NoAudio())
        return;
    // The number is stored even when it is unknown, so Audio_FalloffToMixerModel later prints a
    // line and returns -1 for it.
    g_falloffModel = model;
    if (model >= 0 && model <= 8)
        alDistanceModel(kMixerModels[model]);
    else
        g_pConsole->Output("Attempting to set audio falloff to unknown model\n");
}

int32_t Audio_FalloffModel() { return g_falloffModel; }

int32_t Audio_FalloffToMixerModel()
{
    if (g_falloffModel >= 0 && g_falloffModel <= 8)
        return kMixerModels[g_falloffModel];
    g_pConsole->Output("Audio falloff is an unknown model\n");
    return -1;
}

float Audio_GetLength(int32_t id)
{
    if (Audio_Off())
        return -1.0f;
    cAudio_Sound* s = SoundOf(id);
    if (s == nullptr)
        return -1.0f;
    // A length already known is returned as it stands; streamed sounds get theirs from a probe,
    // and loaded ones derive it once from the mixer buffer and keep it.
    if (s->length > 0.0f)
        return s->length;
    if (Audio_SoundIsStreamed(s)) {
        OggSound_Probe(s);
        return s->length;
    }
    if (s->mixerBuffer > 0) {
        const auto buffer = static_cast<uint32_t>(s->mixerBuffer);
        int32_t size = 0, bits = 0, channels = 0, frequency = 0;
        alGetBufferi(buffer, AL_SIZE, &size);
        alGetBufferi(buffer, AL_BITS, &bits);
        alGetBufferi(buffer, AL_CHANNELS, &channels);
        alGetBufferi(buffer, AL_FREQUENCY, &frequency);
        if (alGetError() != AL_NO_ERROR || channels <= 0 || bits < 8 || frequency <= 0)
            return -1.0f;
        // Divides in integers, step by step: 176400 bytes, 2 channels and 16 bits give 44100
        // frames, which is 1.0 s at 44100 Hz. On a mixer error nothing is stored and -1 is
        // returned.
        s->length = static_cast<float>(size / channels / (bits / 8)) / static_cast<float>(frequency);
    }
    return s->length;
}

void Audio_SetTrackPos(int32_t id, float seconds)
{
    if (Audio_Off())
        return;
    if (!(seconds >= 0.0f))
        seconds = 0.0f;
    if (IsPlayQueueId(id)) {
        g_pConsole->Output("Error: audio_sound_set_track_position not supported on sound queues.\n");
        return;
    }
    if (!IsHandle(id)) {
        cAudio_Sound* s = Audio_ResolveSound(id);
        // For a sound id the value becomes the start offset of later plays, and only when it lies
        // before the length; a length of -1 leaves the offset unchanged.
        if (s != nullptr && seconds < Audio_GetLength(id))
            s->startOffset = seconds;
        return;
    }
    CNoise* v = Audio_VoiceOfHandle(id);
    if (v == nullptr)
        return;
    // Streamed voices seek by decoding again from the new place; other voices set the source
    // offset, and only while they are busy.
    if (v->streamed) {
        OggPool().SeekVoice(v->sourceIndex, seconds);
        return;
    }
    if (Audio_VoiceIsBusy(v)) {
        alSourcef(Audio_SourceOf(v), AL_SEC_OFFSET, seconds);
        Audio_MixerFailed("Set track position failed");
    }
}

float Audio_GetTrackPos(int32_t id)
{
    if (Audio_Off())
        return 0.0f;
    const CNoise* v = nullptr;
    if (IsHandle(id)) {
        v = Audio_VoiceOfHandle(id);
    } else if (IsPlayQueueId(id)) {
        // A queue id reads the position of the queue's voice, found by its id with no stop
        // running.
        v = Audio_FindVoiceOfSound(id);
    } else {
        const cAudio_Sound* s = Audio_ResolveSound(id);
        return s != nullptr ? s->startOffset : 0.0f;
    }
    cAudio_Sound* s = v != nullptr ? Audio_ResolveSound(v->soundId) : nullptr;
    if (s == nullptr)
        return 0.0f;
    if (Audio_SoundIsStreamed(s))
        return StreamedPosition(v, s);
    float position = 0.0f;
    alGetSourcef(Audio_SourceOf(v), AL_SEC_OFFSET, &position);
    return position;
}

int32_t Audio_GetType(int32_t id)
{
    if (Audio_NoAudio())
        return -1;
    const cAudio_Sound* s = SoundOf(id);
    // 1 for a sound streamed from a file, 0 for any other sound, -1 for an unknown id.
    return s != nullptr ? (s->streamedFromFile ? 1 : 0) : -1;
}

bool Audio_Exists(int32_t id)
{
    if (Audio_NoAudio())
        return false;
    if (IsHandle(id))
        return Audio_VoiceIsBusy(Audio_VoiceOfHandle(id));
    // A sound id exists when it resolves to a record or its slot is filled.
    return Audio_ResolveSound(id) != nullptr || Audio_SoundSlotFilled(id);
}

int32_t Audio_GetVoiceListenerMask(int32_t handle)
{
    // 1 is returned when there is no such voice or audio is off.
    if (Audio_Off() || !IsHandle(handle))
        return 1;
    const CNoise* v = Audio_VoiceOfHandle(handle);
    return v != nullptr ? v->listenerMask : 1;
}

void Audio_SetVoiceListenerMask(int32_t handle, int32_t mask)
{
    if (Audio_Off() || !IsHandle(handle))
        return;
    if (CNoise* v = Audio_VoiceOfHandle(handle)) {
        v->listenerMask = mask;
        alSetSourceMask(Audio_SourceOf(v), mask);
    }
}

void Audio_GroupStopAll(int32_t group)
{
    if (Audio_NoAudio())
        return;
    for (int32_t i = 0; i < Audio_VoiceCount(); ++i) {
        CNoise* v = Audio_VoiceAt(i);
        const cAudio_Sound* s = Audio_ResolveSound(v->soundId);
        // Voices whose stop is already running are left alone.
        if (v->active && v->stopCountdown == 0 && s != nullptr && s->group == group)
            Audio_StopVoice(v, false);
    }
}

void Audio_GroupSetGain(int32_t group, float gain, int32_t milliseconds)
{
    // Each table index is passed to Audio_SoundGain as the sound id, so the group change follows
    // that function's instant and fading rules for each sound.
    for (int32_t i = 0; i < Audio_GetSoundCount(); ++i)
        if (const cAudio_Sound* s = Audio_GetSound(i); s != nullptr && s->group == group)
            Audio_SoundGain(i, gain, milliseconds);
}

bool Audio_GroupIsSilent(int32_t group)
{
    for (int32_t i = 0; i < Audio_VoiceCount(); ++i) {
        const CNoise* v = Audio_VoiceAt(i);
        const cAudio_Sound* s = Audio_ResolveSound(v->soundId);
        // Unlike stopping a group, a voice with a stop running still counts here, so a group
        // fading out is not silent until its voices end.
        if (v->active && s != nullptr && s->group == group)
            return false;
    }
    return true;
}

// Only the stored number is reset; the mixer's distance model is not changed here.
void Audio_ResetSettings() { g_falloffModel = 0; }
