// The game's sound assets: the sound records read from the SOND chunk, their
// audio data bound from an AUDO chunk, the audio group names of AGRP, and
// the preparation that turns each in-memory WAV image into a mixer buffer.
// Every offset and length read from the chunks is checked against the file
// that holds them; a bad one leaves its slot (or the sound's data) empty.
#pragma once

#include <cstddef>
#include <cstdint>

#include "audio/Audio_Group.h"

struct CNoise;

struct cAudio_Sound {
    char* name = nullptr;  // the SOND file name (owned)
    float gain = 1.0f;
    float pitch = 1.0f;
    const uint8_t* data = nullptr;  // the AUDO entry: u32 length, then the bytes
    int32_t bufferIndex = 0;
    int32_t dataIndex = 0;
    int32_t mixerBuffer = 0;  // 0 or -1: none
    float fadeStartGain = 0.0f;
    float fadeTargetGain = 0.0f;
    int64_t fadeStartTime = 0;
    int64_t fadeEndTime = 0;
    uint8_t streamedFromFile = 0;
    uint8_t streamed = 0;
    uint8_t decodeAtLoad = 0;
    uint8_t destroyed = 0;
    const uint8_t* compressed = nullptr;
    int32_t compressedLength = 0;
    char* resolvedPath = nullptr;  // owned
    float length = -1.0f;
    int32_t sampleRate = 0;
    int32_t channels = 1;
    int64_t lengthSamples = 0;
    float startOffset = 0.0f;
    int32_t group = 0;
    int32_t queueFormat = 0;
    int32_t queueChannels = 0;
    CNoise* queueVoice = nullptr;
    uint8_t isPlayQueue = 0;

    // Makes the sound ready to play when it belongs to group g.
    void Prepare(int32_t g);
    // Frees the names and the mixer buffer.
    void Release();
    // Deletes only the mixer buffer; the id becomes -1.
    void ReleaseBuffer();
};

// SOND: replaces the sound-asset table and the sound-name list. Logs
// "Audio_Load()\n". Never fails: a bad entry leaves an empty slot.
bool Audio_Load(const uint8_t* chunk, size_t chunkSize, const uint8_t* file, size_t fileSize);

// AGRP: the group records and their names. Logs "AudioGroup_Load()\n".
bool AudioGroup_Load(const uint8_t* chunk, size_t chunkSize, const uint8_t* file, size_t fileSize);

// AUDO of the file at `base` (fileSize bytes) for group g: binds the data of
// group g's sounds. Logs "Audio_WAVs()\n".
bool Audio_WAVs(const uint8_t* chunk, size_t chunkSize, const uint8_t* base, size_t fileSize, int32_t g);

// Prepares every sound of group 0 (nothing with audio off).
void Audio_Prepare();
void Audio_PrepareGroup(int32_t g);

// The asset table: null for an empty slot or an index outside it.
cAudio_Sound* Audio_GetSound(int32_t index);
int32_t Audio_GetSoundCount();
// The last asset whose SOND name equals the text, or -1.
int32_t Audio_FindSoundByName(const char* name);
int32_t Audio_GetSoundNameCount();
// The SOND name of an asset, or null for an empty slot.
const char* Audio_GetSoundNameAt(int32_t index);

// The group records made by AGRP (none for a game without them):
// AudioGroup_Count and AudioGroup_Name of Audio_Group.h.

// Frees every sound record, name and group record.
void Audio_FreeSounds();
