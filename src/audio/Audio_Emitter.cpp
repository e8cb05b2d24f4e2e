/*
 * Keeps the table of emitters and the single listener that positional audio reads. Emitter records
 * are reused: creating resets an inactive record, freeing stops its voices and marks it inactive,
 * and only Audio_FreeEmitters deletes records. Setters store values on the record; gain, pitch,
 * mask and falloff are also pushed at once to the sources of the emitter's voices. Position and
 * velocity reach the sources in Audio_StepEmitters, which also drops voices no longer busy.
 * Listener setters only mark it dirty; Audio_PushListener sends it to the mixer and clears the
 * flag.
 */
#include "audio/Audio_Emitter.h"

#include "audio/Audio_Main.h"
#include "audio/VXOpenAL/Mixer.h"
#include "foundation/Support_Console.h"

using namespace vxal;

namespace {

// Emitter slots added at once when every existing record is active.
constexpr int32_t kEmitterGrowth = 8;

std::vector<CEmitter*> g_emitters;  // owning; a slot may hold no record
AudioListener* g_listener = nullptr;
// Mask each emitter gets when reset; Audio_FreeEmitters sets it back to 1.
int32_t g_defaultListenerMask = 1;

// Every script-facing emitter call goes through this, so with audio off each acts as if the
// emitter did not exist.
CEmitter* Live(int32_t index)
{
    if (Audio_Off())
        return nullptr;
    return Audio_GetEmitter(index);
}

// Reassigning a default CEmitter clears all fields before the default mask and active flag are
// set.
void Reset(CEmitter* e)
{
    *e = CEmitter();
    e->listenerMask = g_defaultListenerMask;
    e->active = 1;
}

// Every active voice of the emitter without a stop running, on a source.
template <typename F>
void ForPlayingVoices(CEmitter* e, F f)
{
    // Voices with a stop countdown running are skipped so their stop is not overridden;
    // sourceIndex below 0 means there is no source to address.
    for (CNoise* v : e->voices)
        if (v != nullptr && v->active && v->stopCountdown == 0 && v->sourceIndex >= 0)
            f(v, Audio_SourceOf(v));
}

void CheckEmitterError()
{
    if (const int32_t error = alGetError(); error != AL_NO_ERROR)
        g_pConsole->Output("Error updating audio emitter %d\n", error);
}

} // namespace

// The voice is linked to this emitter, then takes the first empty or inactive entry, so the list
// only grows when every entry is a live voice.
void CEmitter::AddVoice(CNoise* voice)
{
    voice->emitter = this;
    for (CNoise*& slot : voices)
        if (slot == nullptr || !slot->active) {
            slot = voice;
            return;
        }
    voices.push_back(voice);
}

// Only the first matching entry is cleared; the voice is unlinked even when it was not found.
void CEmitter::RemoveVoice(CNoise* voice)
{
    for (CNoise*& slot : voices)
        if (slot == voice) {
            slot = nullptr;
            break;
        }
    voice->emitter = nullptr;
}

CEmitter* Audio_GetEmitter(int32_t index)
{
    return index >= 0 && size_t(index) < g_emitters.size() ? g_emitters[size_t(index)] : nullptr;
}

// Slots are walked in order, an empty one gets a fresh record before being tested, and the first
// inactive record is reset and returned; with 8 slots all active the table grows to 16 and 8 is
// returned.
int32_t Audio_CreateEmitter()
{
    if (Audio_Off())
        return -1;
    for (size_t i = 0; i < g_emitters.size(); ++i) {
        if (g_emitters[i] == nullptr)
            g_emitters[i] = new CEmitter();
        if (!g_emitters[i]->active) {
            Reset(g_emitters[i]);
            return static_cast<int32_t>(i);
        }
    }
    const size_t index = g_emitters.size();
    g_emitters.resize(index + kEmitterGrowth, nullptr);
    g_emitters[index] = new CEmitter();
    Reset(g_emitters[index]);
    return static_cast<int32_t>(index);
}

void Audio_FreeEmitter(int32_t index)
{
    CEmitter* e = Live(index);
    if (e == nullptr)
        return;
    // Each playing voice is stopped through its handle; the record stays in the table for reuse.
    ForPlayingVoices(e, [](CNoise* v, uint32_t) { Audio_StopSound(v->handle); });
    e->active = 0;
}

bool Audio_EmitterExists(int32_t index)
{
    const CEmitter* e = Live(index);
    return e != nullptr && e->active;
}

void Audio_SetEmitterPosition(int32_t index, float x, float y, float z)
{
    if (CEmitter* e = Live(index)) {
        e->x = x;
        e->y = y;
        e->z = z;
    }
}

void Audio_SetEmitterVelocity(int32_t index, float vx, float vy, float vz)
{
    if (CEmitter* e = Live(index)) {
        e->vx = vx;
        e->vy = vy;
        e->vz = vz;
    }
}

// Stored values apply to later voices; voices that Audio_VoiceIsBusy reports get all three
// distances at once, with an error check after each.
void Audio_SetEmitterFalloff(int32_t index, float reference, float maximum, float factor)
{
    CEmitter* e = Live(index);
    if (e == nullptr)
        return;
    e->referenceDistance = reference;
    e->maxDistance = maximum;
    e->falloffFactor = factor;
    for (CNoise* v : e->voices) {
        if (!Audio_VoiceIsBusy(v))
            continue;
        const uint32_t s = Audio_SourceOf(v);
        alSourcef(s, AL_MAX_DISTANCE, maximum);
        alSourcef(s, AL_REFERENCE_DISTANCE, reference);
        alSourcef(s, AL_ROLLOFF_FACTOR, factor);
        CheckEmitterError();
    }
}

void Audio_SetEmitterGain(int32_t index, float gain)
{
    CEmitter* e = Live(index);
    if (e == nullptr)
        return;
    // Negative gain is clamped to 0; each playing source is sent the voice's ComputeGain result
    // rather than the emitter gain itself.
    e->gain = gain < 0.0f ? 0.0f : gain;
    ForPlayingVoices(
        e, [](CNoise* v, uint32_t s) { alSourcef(s, AL_GAIN, static_cast<float>(v->ComputeGain())); });
}

float Audio_GetEmitterGain(int32_t index)
{
    const CEmitter* e = Live(index);
    return e != nullptr ? e->gain : 0.0f;
}

void Audio_SetEmitterPitch(int32_t index, float pitch)
{
    CEmitter* e = Live(index);
    // A negative pitch is ignored rather than clamped.
    if (e == nullptr || pitch < 0.0f)
        return;
    e->pitch = pitch;
    ForPlayingVoices(
        e, [](CNoise* v, uint32_t s) { alSourcef(s, AL_PITCH, static_cast<float>(v->ComputePitch())); });
}

float Audio_GetEmitterPitch(int32_t index)
{
    const CEmitter* e = Live(index);
    return e != nullptr ? e->pitch : 1.0f;
}

void Audio_SetEmitterListenerMask(int32_t index, int32_t mask)
{
    CEmitter* e = Live(index);
    if (e == nullptr)
        return;
    e->listenerMask = mask;
    // The mask is copied onto each playing voice as well as its source.
    ForPlayingVoices(e, [mask](CNoise* v, uint32_t s) {
        v->listenerMask = mask;
        alSetSourceMask(s, mask);
    });
}

int32_t Audio_GetEmitterListenerMask(int32_t index)
{
    const CEmitter* e = Live(index);
    return e != nullptr ? e->listenerMask : 1;
}

float Audio_GetEmitterComponent(int32_t index, int32_t component)
{
    const CEmitter* e = Live(index);
    // Components 0-2 are position x, y, z and 3-5 velocity; any other value or a missing emitter
    // gives 0.
    if (e == nullptr || component < 0 || component > 5)
        return 0.0f;
    const float values[6] = {e->x, e->y, e->z, e->vx, e->vy, e->vz};
    return values[component];
}

// Counts records, active or not; lastRecord is the highest slot holding one.
AudioEmitterStats Audio_GetEmitterStats()
{
    AudioEmitterStats stats;
    stats.slots = static_cast<int32_t>(g_emitters.size());
    for (size_t i = 0; i < g_emitters.size(); ++i)
        if (g_emitters[i] != nullptr) {
            ++stats.records;
            stats.lastRecord = static_cast<int32_t>(i);
        }
    return stats;
}

void Audio_StepEmitters()
{
    // Busy voices get the emitter's position and velocity; any other voice is marked inactive,
    // unlinked and its entry nulled through the reference, so AddVoice can reuse it.
    for (CEmitter* e : g_emitters) {
        if (e == nullptr || !e->active)
            continue;
        for (CNoise*& v : e->voices) {
            if (v == nullptr)
                continue;
            if (Audio_VoiceIsBusy(v)) {
                const uint32_t s = Audio_SourceOf(v);
                alSource3f(s, AL_POSITION, e->x, e->y, e->z);
                alSource3f(s, AL_VELOCITY, e->vx, e->vy, e->vz);
                CheckEmitterError();
                continue;
            }
            v->active = 0;
            v->stopCountdown = 0;
            v->stoppingNow = 0;
            v->emitter = nullptr;
            v = nullptr;
        }
    }
}

// Unlinks voices without stopping them; the emitter records themselves stay.
void Audio_ClearEmitterVoices()
{
    for (CEmitter* e : g_emitters)
        if (e != nullptr) {
            for (CNoise* v : e->voices)
                if (v != nullptr)
                    v->emitter = nullptr;
            e->voices.clear();
        }
}

void Audio_FreeEmitters()
{
    // Voices are unlinked first so none keeps a pointer to an emitter about to be deleted.
    Audio_ClearEmitterVoices();
    for (CEmitter* e : g_emitters)
        delete e;
    g_emitters.clear();
    g_defaultListenerMask = 1;
}

void Audio_InitListener()
{
    // Created once and then reset in place, so a pointer from Audio_GetListener stays valid across
    // reinitialisation.
    if (g_listener == nullptr)
        g_listener = new AudioListener();
    *g_listener = AudioListener();
}

AudioListener* Audio_GetListener(int32_t index)
{
    // Only listener 0 exists; any other index gives null.
    return index == 0 ? g_listener : nullptr;
}

void Audio_SetListenerPosition(int32_t index, float x, float y, float z)
{
    // With audio off or a nonzero index the call does nothing.
    if (AudioListener* l = Audio_Off() ? nullptr : Audio_GetListener(index)) {
        l->x = x;
        l->y = y;
        l->z = z;
        l->dirty = 1;
    }
}

void Audio_SetListenerVelocity(int32_t index, float vx, float vy, float vz)
{
    if (AudioListener* l = Audio_Off() ? nullptr : Audio_GetListener(index)) {
        l->vx = vx;
        l->vy = vy;
        l->vz = vz;
        l->dirty = 1;
    }
}

// lookAtUp holds the look-at vector in 0-2 and the up vector in 3-5, the order AL_ORIENTATION
// takes.
void Audio_SetListenerOrientation(int32_t index, const float lookAtUp[6])
{
    if (AudioListener* l = Audio_Off() ? nullptr : Audio_GetListener(index)) {
        for (int i = 0; i < 3; ++i) {
            l->lookAt[i] = lookAtUp[i];
            l->up[i] = lookAtUp[i + 3];
        }
        l->dirty = 1;
    }
}

void Audio_PushListener()
{
    AudioListener* l = g_listener;
    // Without a listener or mixer context nothing is sent and the dirty flag stays set.
    if (l == nullptr || Mixer_CurrentContext() == nullptr)
        return;
    alListener3f(AL_POSITION, l->x, l->y, l->z);
    if (const int32_t error = alGetError(); error != AL_NO_ERROR)
        g_pConsole->Output("Error setting listener position %d\n", error);
    alListener3f(AL_VELOCITY, l->vx, l->vy, l->vz);
    if (const int32_t error = alGetError(); error != AL_NO_ERROR)
        g_pConsole->Output("Error setting listener velocity %d\n", error);
    const float orientation[6] = {l->lookAt[0], l->lookAt[1], l->lookAt[2], l->up[0], l->up[1], l->up[2]};
    alListenerfv(AL_ORIENTATION, orientation);
    if (const int32_t error = alGetError(); error != AL_NO_ERROR)
        g_pConsole->Output("Error setting listener orientation %d\n", error);
    // dirty is cleared even when a call above reported an error.
    l->dirty = 0;
}

int32_t Audio_GetDefaultListenerMask() { return g_defaultListenerMask; }
void Audio_SetDefaultListenerMask(int32_t mask) { g_defaultListenerMask = mask; }
