// The audio engine: a pool of voices (CNoise) over a fixed set of mixer
// sources, the play request and how a voice is found, started, stolen,
// stopped, paused and resumed, the gains pushed every frame and the fades,
// the start-up, the change of the source count and the shut-down.
//
// Sound ids share one number space: below 100000 sound assets, from 100000
// buffer sounds, from 200000 play queues, from 300000 streams, from 400000
// playing voices (handles, counted from 400001 for the whole process and
// never reused). The play-queue table is not built yet, so its ids resolve
// to nothing.
//
// Invariants:
// - voice i always plays on source i; voice records are only deleted by a
//   source-count change or the shut-down, and are reused otherwise;
// - with "-noaudio" nothing touches the mixer: every operation does nothing
//   or gives its default;
// - streamed sounds (SOND flags 1-100 and 102) are played by the streamer
//   pool (Audio_Ogg.h) and only on the sources it serves.
//
// Main thread only; the mixer's device thread mixes concurrently, so a
// source's state is read afresh each time it matters.
#pragma once

#include <cstdint>

struct cAudio_Sound;
struct CEmitter;

constexpr int32_t kVoiceHandleBase = 400000;
constexpr int32_t kBufferSoundBase = 100000;
constexpr int32_t kPlayQueueBase = 200000;
constexpr int32_t kStreamBase = 300000;

struct CNoise {
    uint8_t active = 0;
    int32_t stopCountdown = 0;  // 1 to 3 while a soft stop runs
    uint8_t streamed = 0;
    uint8_t stoppingNow = 0;
    int32_t sourceIndex = -1;
    int32_t handle = 0;
    int32_t soundId = 0;
    float priority = 1.0f;
    uint8_t loop = 0;
    float gain = 1.0f;
    float startOffset = 0.0f;  // -1: the sound's own start offset
    float pitch = 1.0f;
    int32_t listenerMask = 1;
    float fadeStartGain = 0.0f;
    float fadeTargetGain = 0.0f;
    int64_t fadeStartTime = 0;
    int64_t fadeEndTime = 0;  // 0: no fade
    CEmitter* emitter = nullptr;  // the emitter it plays on, or null

    double ComputeGain() const;
    double ComputePitch() const;
};

// One play: kind 0 plain (at the listener), 1 at a position, 2 on an
// emitter.
struct AudioPlayRequest {
    int32_t kind = 0;
    float x = 0.0f, y = 0.0f, z = 0.0f;
    float referenceDistance = 0.0f, maxDistance = 0.0f, falloffFactor = 0.0f;
    cAudio_Sound* sound = nullptr;
    int32_t soundId = -1;
    int32_t emitterIndex = -1;
    float priority = 0.0f;
    uint8_t loop = 0;
    float gain = 1.0f;
    float startOffset = -1.0f;
    float pitch = 1.0f;
    int32_t listenerMask = 1;
};
AudioPlayRequest Audio_PlainRequest(int32_t soundId, bool loop, float priority);
// On an emitter: its listener mask, or 1 when the index names no emitter.
AudioPlayRequest Audio_EmitterRequest(int32_t emitter, int32_t soundId, bool loop, float priority);
// At a position, with the falloff reference, maximum and factor.
AudioPlayRequest Audio_PositionRequest(int32_t soundId, bool loop, const float place[6], float priority);

// Starts the engine for a game: opens the mixer's output device (once per
// process; "-noaudio" opens nothing and clears the options' audio switch),
// then, with audio on, makes the sources.
void Audio_Init(bool noAudio);
// Whether sound is on: the options' audio switch is set and "-noaudio" was
// not given.
bool Audio_Enabled();
bool Audio_NoAudio();

void Audio_CreateSources(int32_t count);
// The audio_channel_num core: max(n, 2) rounded as m + m % 4.
void Audio_SetChannelCount(int32_t n);
int32_t Audio_SourceCount();
// The engine's shut-down: stops and frees every voice and source and frees
// the sound records (which point into the game image). The device stays
// open for a later game of the process.
void Audio_Quit();
// Once per frame, before the step: the listener, soft stops, fades, gains,
// emitters, play queues. Audio_TickAt runs it at a given time (Audio_Tick: now).
void Audio_Tick();
void Audio_TickAt(int64_t now);
// The time of the last tick; fades start and end against it.
int64_t Audio_TickTime();
// The mixer's last error, logged as "OpenAL error: %d (%s)" with the label;
// false when there was none.
bool Audio_MixerFailed(const char* label);
// "-noaudio" given or the options' audio switch off.
bool Audio_Off();
// The streamer pool's tick, when it has fallen back to polling (a streamer
// thread could not be started).
void Audio_PollStreamers();
// A streamed voice whose stream has ended becomes free.
void Audio_ReleaseVoice(CNoise* voice);

// The voice handle, or -1 when refused (the console says why), when no voice
// was free, or when the sound could not start.
int32_t Audio_PlaySound(const AudioPlayRequest& request);
CNoise* Audio_AllocVoice(int32_t soundId, float priority);
// Gives the voice a new handle and the request's sound and settings (it is
// not played).
void Audio_StartVoice(CNoise* voice, const AudioPlayRequest& request);
bool Audio_VoiceIsBusy(const CNoise* voice);
void Audio_StopVoice(CNoise* voice, bool immediate);
void Audio_StopSound(int32_t id);
void Audio_StopAll(bool immediate);
void Audio_PauseSound(int32_t id);
void Audio_ResumeSound(int32_t id);
void Audio_PauseAll();
void Audio_ResumeAll();
bool Audio_IsPlaying(int32_t id);
bool Audio_IsPaused(int32_t id);

// The first voice that is active, has no stop running and has the handle.
CNoise* Audio_VoiceOfHandle(int32_t handle);
// The mixer source of a voice (0 when none).
uint32_t Audio_SourceOf(const CNoise* voice);
// A sound streamed by the streamer pool.
bool Audio_SoundIsStreamed(const cAudio_Sound* sound);

// The sound record of a sound id (assets; buffer sounds, play queues and
// streams from their tables), or null.
cAudio_Sound* Audio_ResolveSound(int32_t id);
// The id's table slot is filled (a destroyed stream still counts).
bool Audio_SoundSlotFilled(int32_t id);

// The sound's audio group is loaded (group 0 always is).
bool Audio_GroupIsLoaded(int32_t group);
// The asset's name (of a handle's sound), or "<undefined>".
const char* Audio_GetName(int32_t id);

// The voice table, for the tests and the later parts of the engine.
int32_t Audio_VoiceCount();
CNoise* Audio_VoiceAt(int32_t index);
// The mixer source of a voice slot (0 when none).
uint32_t Audio_SourceAt(int32_t index);

// Sync groups: the group's slot (-1 with audio off), and a streamed sound
// added to a group (its channel index, or -1 with the reason printed).
int32_t Audio_CreateSyncGroup(bool looping);
int32_t Audio_PlayInSyncGroup(int32_t group, int32_t soundId);
