// Buffer sounds: raw PCM bytes of a script buffer played as a sound (ids from
// 100000). The mixer buffer points at the script buffer's own bytes, so the
// script buffer's use count is raised while the sound exists (the buffer
// layer then refuses to delete or resize it).
//
// Main thread only.
#pragma once

#include <cstdint>

struct cAudio_Sound;

// Format 1 (unsigned 8-bit) or 4 (signed 16-bit); channels 0 mono, 1 stereo,
// 2 "3d" (mono); the rate is kept within 8000..48000. The sound id, or -1
// with the reason on the console (or as a script error for a bad format or
// channel count).
int32_t Audio_CreateBufferSound(int32_t buffer, int32_t format, int32_t rate, int32_t offset, int32_t length,
                                int32_t channels);
// The same for a play queue's buffer: the rate is kept within 1000..48000.
int32_t Audio_CreateQueueBufferSound(int32_t buffer, int32_t format, int32_t rate, int32_t offset, int32_t length,
                                     int32_t channels);
// The buffer sound whose mixer buffer has the id, or -1.
int32_t Audio_FindBufferSoundOfMixerBuffer(uint32_t mixerBuffer);
// 1 when a buffer sound was freed (its voices stopped at once), else 0.
int32_t Audio_FreeBufferSound(int32_t id);
// The record of a buffer-sound id, or null.
cAudio_Sound* Audio_GetBufferSound(int32_t id);
// The id lies within the table (its slot may be empty).
bool Audio_BufferSoundSlotExists(int32_t id);
// Every buffer sound of a game: at its end.
void Audio_FreeBufferSounds();
