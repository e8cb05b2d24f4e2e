// Emitters and the listener. An emitter is a sound source placed in the
// world: position, velocity, falloff distances, its own gain, pitch and
// listener mask, and the voices started on it, whose sources follow it each
// tick. The one listener (index 0) carries the master gain and is handed to
// the mixer every tick. Positions, velocities and distances are in room
// units, passed through unchanged.
//
// Invariants:
// - an emitter's index is its script handle; the table grows by 8 slots, a
//   slot holds no record until first used, and a freed emitter keeps its
//   record (inactive) for reuse;
// - an emitter's voice list does not own its voices; a voice on an emitter
//   points back at it (CNoise::emitter) until it leaves the list.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <vector>

struct CNoise;

struct CEmitter {
    float x = 0.0f, y = 0.0f, z = 0.0f;
    float vx = 0.0f, vy = 0.0f, vz = 0.0f;
    uint8_t active = 0;
    float referenceDistance = 100.0f;
    float maxDistance = 100000.0f;
    float falloffFactor = 1.0f;
    float gain = 1.0f;
    float pitch = 1.0f;
    int32_t listenerMask = 1;
    std::vector<CNoise*> voices;  // an empty slot is null

    void AddVoice(CNoise* voice);
    void RemoveVoice(CNoise* voice);
};

struct AudioListener {
    float x = 0.0f, y = 0.0f, z = 0.0f;
    float vx = 0.0f, vy = 0.0f, vz = 0.0f;
    float lookAt[3] = {0.0f, 0.0f, 1.0f};
    float up[3] = {0.0f, 1.0f, 0.0f};
    float masterGain = 1.0f;
    uint8_t dirty = 0;
};

// The emitter of an index when its slot holds a record, else null.
CEmitter* Audio_GetEmitter(int32_t index);
int32_t Audio_CreateEmitter();
void Audio_FreeEmitter(int32_t index);
bool Audio_EmitterExists(int32_t index);
void Audio_SetEmitterPosition(int32_t index, float x, float y, float z);
void Audio_SetEmitterVelocity(int32_t index, float vx, float vy, float vz);
void Audio_SetEmitterFalloff(int32_t index, float reference, float maximum, float factor);
void Audio_SetEmitterGain(int32_t index, float gain);
float Audio_GetEmitterGain(int32_t index);
void Audio_SetEmitterPitch(int32_t index, float pitch);
float Audio_GetEmitterPitch(int32_t index);
void Audio_SetEmitterListenerMask(int32_t index, int32_t mask);
int32_t Audio_GetEmitterListenerMask(int32_t index);
// Component 0..2 position x, y, z; 3..5 velocity; 0 by default.
float Audio_GetEmitterComponent(int32_t index, int32_t component);

struct AudioEmitterStats {
    int32_t records = 0;  // slots holding a record, active or not
    int32_t lastRecord = -1;
    int32_t slots = 0;
};
AudioEmitterStats Audio_GetEmitterStats();

// The tick's emitter step: busy voices follow their emitter, finished ones
// are made free and leave it.
void Audio_StepEmitters();
// Empties every voice list (the voices are about to be deleted).
void Audio_ClearEmitterVoices();
// The shut-down: every emitter record is freed.
void Audio_FreeEmitters();

// The listener: made by Audio_Init, index 0 only.
void Audio_InitListener();
AudioListener* Audio_GetListener(int32_t index);
void Audio_SetListenerPosition(int32_t index, float x, float y, float z);
void Audio_SetListenerVelocity(int32_t index, float vx, float vy, float vz);
void Audio_SetListenerOrientation(int32_t index, const float lookAtUp[6]);
// Hands the listener to the mixer (only with a current context).
void Audio_PushListener();
int32_t Audio_GetDefaultListenerMask();
void Audio_SetDefaultListenerMask(int32_t mask);
