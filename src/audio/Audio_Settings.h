// Settings and queries of sounds and voices: gain with timed fades, pitch,
// the master gain, the falloff model, track position and length, names,
// kinds, existence, the listener masks of voices and the operations on all
// sounds of an audio group. Each takes a sound id (reaching the sound record
// and every voice of it) or a voice handle (the first active voice without a
// stop running that carries it). Unknown ids are no error: setters do nothing
// and getters give gain 0, pitch 1, length -1, position 0, name
// "<undefined>", type -1, mask 1, existence false.
//
// Main thread only.
#pragma once

#include <cstdint>

void Audio_SoundGain(int32_t id, float gain, int32_t milliseconds);
float Audio_GetSoundGain(int32_t id);
void Audio_SoundPitch(int32_t id, float pitch);
float Audio_GetSoundPitch(int32_t id);

// Listener 0 only: also the mixer context's listener gain.
void Audio_SetMasterGain(int32_t listener, float gain);
float Audio_GetMasterGain(int32_t listener);

// Models 0..8; another value is kept but logged, and plays at a position
// then go unattenuated.
void Audio_SetFalloffModel(int32_t model);
int32_t Audio_FalloffModel();
// The mixer distance model of the current model (-1 when unknown, logged).
int32_t Audio_FalloffToMixerModel();

void Audio_SetTrackPos(int32_t id, float seconds);
float Audio_GetTrackPos(int32_t id);
float Audio_GetLength(int32_t id);

int32_t Audio_GetType(int32_t id);
bool Audio_Exists(int32_t id);

int32_t Audio_GetVoiceListenerMask(int32_t handle);
void Audio_SetVoiceListenerMask(int32_t handle, int32_t mask);

void Audio_GroupStopAll(int32_t group);
void Audio_GroupSetGain(int32_t group, float gain, int32_t milliseconds);
// No active voice plays a sound of the group.
bool Audio_GroupIsSilent(int32_t group);

// A new game starts with falloff model 0.
void Audio_ResetSettings();
