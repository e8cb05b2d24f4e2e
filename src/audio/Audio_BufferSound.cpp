/*
 * Turns a span of a script buffer's bytes into a sound the mixer plays without copying them.
 * Create checks the request, takes a table slot, makes a mixer buffer over the buffer's own bytes
 * and raises the buffer's use count; the id handed out is the slot plus kBufferSoundBase.
 * g_bufferSounds and g_bytes are parallel tables indexed by slot, resized and cleared together.
 * Freeing stops the sound's voices, lowers the use count and deletes the record. If the mixer
 * buffer still exists, it then gets a private copy of its bytes, so a queued playback can finish.
 */
#include "audio/Audio_BufferSound.h"

#include <cstring>
#include <vector>

#include "audio/Audio_Main.h"
#include "audio/Audio_Sound.h"
#include "audio/VXOpenAL/Mixer.h"
#include "containers/Buffer_Main.h"
#include "containers/Buffer_Table.h"
#include "foundation/MemoryManager.h"
#include "foundation/Support_Console.h"
#include "script/Code_Error.h"

using namespace vxal;

namespace {

// Format codes accepted from scripts; any other value raises a script error rather than a console
// message.
constexpr int32_t kFormatU8 = 1;
constexpr int32_t kFormatS16 = 4;
// Slots added at once when no empty slot is left, so the tables grow in steps of 16 rather than
// one at a time.
constexpr size_t kTableGrowth = 16;

std::vector<cAudio_Sound*> g_bufferSounds;  // owning; an empty slot is null
std::vector<const uint8_t*> g_bytes;         // per slot: the bytes its mixer buffer plays

// Scans from zero so freed ids are reused first; when none is free both tables grow by
// kTableGrowth and the first new slot is returned, e.g. a full table of 16 returns 16 and now
// holds 32 slots.
size_t TakeSlot()
{
    for (size_t i = 0; i < g_bufferSounds.size(); ++i)
        if (g_bufferSounds[i] == nullptr)
            return i;
    const size_t slot = g_bufferSounds.size();
    g_bufferSounds.resize(slot + kTableGrowth, nullptr);
    g_bytes.resize(slot + kTableGrowth, nullptr);
    return slot;
}

// Nulls the slot before releasing, so TakeSlot sees it as free; an already empty slot is a no-op.
// g_bytes is left to the caller.
void DeleteRecord(size_t slot)
{
    cAudio_Sound* s = g_bufferSounds[slot];
    g_bufferSounds[slot] = nullptr;
    if (s == nullptr)
        return;
    s->Release();
    delete s;
}

// A mixer buffer still queued on a source when its sound goes: the mixing
// thread may still read it after the script buffer is gone, so it takes a
// copy of its bytes of its own (freed with it once the queue lets it go).
void KeepOwnCopy(uint32_t id, const uint8_t* bytes)
{
    // Reads back the format the buffer was loaded with, so the copy is reloaded with the same
    // size, layout and rate.
    int32_t size = 0, bits = 0, channels = 0, frequency = 0;
    alGetBufferi(id, AL_SIZE, &size);
    alGetBufferi(id, AL_BITS, &bits);
    alGetBufferi(id, AL_CHANNELS, &channels);
    alGetBufferi(id, AL_FREQUENCY, &frequency);
    if (size <= 0 || bytes == nullptr)
        return;
    auto* copy = static_cast<uint8_t*>(KILN_ALLOC(size_t(size), false));
    std::memcpy(copy, bytes, size_t(size));
    const int32_t format = bits == 16 ? (channels == 2 ? AL_FORMAT_STEREO16 : AL_FORMAT_MONO16)
                                      : (channels == 2 ? AL_FORMAT_STEREO8 : AL_FORMAT_MONO8);
    // Reloading the same id keeps any source queue that holds it valid, now over bytes that no
    // longer depend on the script buffer.
    alBufferData(id, format, copy, size, frequency);
    alBufferSetOwnsData(id);
}

// lowestRate is the only difference between the two public entry points. Every rejection returns
// -1 with no slot taken; bad format and channel count become script errors, the rest console
// messages.
int32_t Create(int32_t buffer, int32_t format, int32_t rate, int32_t lowestRate, int32_t offset, int32_t length,
               int32_t channels)
{
    if (format != kFormatU8 && format != kFormatS16) {
        RaiseRuntimeError("audio_create_buffer_sound: unsupported format (use buffer_u8,buffer_s16)");
        return -1;
    }
    IBuffer* b = GetBuffer(buffer);
    if (b == nullptr) {
        g_pConsole->Output("audio_create_buffer_sound: Invalid buffer id: %d\n", buffer);
        return -1;
    }
    if (b->m_kind == BUFFER_GROW) {
        g_pConsole->Output("audio_create_buffer_sound: unsupported buffer type (buffer_grow)\n");
        return -1;
    }
    const int32_t used = b->m_usedSize;
    if (used == 0) {
        g_pConsole->Output("audio_create_buffer_sound: not queueing data, buffer %d is empty\n", buffer);
        return -1;
    }
    // The rate is clamped, not rejected: 4000 with lowestRate 8000 becomes 8000, and 96000 becomes
    // 48000.
    rate = rate < lowestRate ? lowestRate : (rate > 48000 ? 48000 : rate);
    // The unsigned cast makes negative counts fail as well, so only 0, 1 and 2 pass.
    if (static_cast<uint32_t>(channels) > 2) {
        RaiseRuntimeError("audio_create_buffer_sound: channels should be audio_mono, audio_stereo, or audio_3d");
        return -1;
    }
    if (offset < 0)
        offset = 0;
    // The sum is formed in 64 bits so a large offset plus length cannot wrap past the check.
    if (length < 0 || int64_t(offset) + length > used) {
        g_pConsole->Output("audio_create_buffer_sound: not enough data in buffer to create sound with offset %d "
                           "length %d",
                           offset, length);
        return -1;
    }
    // Length 0 means up to the end of the used bytes: used 1000, offset 200 gives 800. An offset
    // beyond used with length 0 passes the check above but yields a negative size, refused below.
    const int32_t size = length != 0 ? length : used - offset;
    if (size <= 0) {
        g_pConsole->Output("audio_create_buffer_sound: not enough data in buffer to create sound with offset %d "
                           "length %d",
                           offset, length);
        return -1;
    }
    // The record is placed before any mixer call so DeleteRecord can undo either mixer failure.
    const size_t slot = TakeSlot();
    auto* s = new cAudio_Sound();
    g_bufferSounds[slot] = s;
    uint32_t id = 0;
    alGenBuffers(1, &id);
    if (Audio_MixerFailed("Audio_CreateBufferSound(1)")) {
        DeleteRecord(slot);
        return -1;
    }
    s->mixerBuffer = static_cast<int32_t>(id);
    // Only channels 1 loads as stereo; 0 and 2 both load as mono.
    const bool stereo = channels == 1;
    const int32_t mixerFormat = format == kFormatS16 ? (stereo ? AL_FORMAT_STEREO16 : AL_FORMAT_MONO16)
                                                     : (stereo ? AL_FORMAT_STEREO8 : AL_FORMAT_MONO8);
    // The address is kept in g_bytes below, so a later free can copy from the same bytes.
    alBufferData(id, mixerFormat, b->m_pData + offset, size, rate);
    if (Audio_MixerFailed("Audio_CreateBufferSound(2)")) {
        DeleteRecord(slot);
        g_pConsole->Output(
            "audio_create_buffer_sound: can't create buffer from this data - please check the parameters");
        return -1;
    }
    s->channels = stereo ? 2 : 1;
    s->sampleRate = rate;
    s->bufferIndex = buffer;
    const int32_t frameBytes = s->channels * (format == kFormatS16 ? 2 : 1);
    // Seconds from whole frames: 88200 bytes of stereo s16 is 22050 frames, 1.0 s at 22050 Hz; a
    // trailing partial frame is dropped by the integer division.
    s->length = static_cast<float>(size / frameBytes) / static_cast<float>(rate);
    g_bytes[slot] = b->m_pData + offset;
    ++b->m_useCount;
    // Audio_GetBufferSound and Audio_FreeBufferSound subtract the base again to find the slot.
    return kBufferSoundBase + static_cast<int32_t>(slot);
}

} // namespace

int32_t Audio_CreateBufferSound(int32_t buffer, int32_t format, int32_t rate, int32_t offset, int32_t length,
                                int32_t channels)
{
    return Create(buffer, format, rate, 8000, offset, length, channels);
}

int32_t Audio_CreateQueueBufferSound(int32_t buffer, int32_t format, int32_t rate, int32_t offset, int32_t length,
                                     int32_t channels)
{
    return Create(buffer, format, rate, 1000, offset, length, channels);
}

int32_t Audio_FindBufferSoundOfMixerBuffer(uint32_t mixerBuffer)
{
    // Linear scan over every slot; the first match wins.
    for (size_t i = 0; i < g_bufferSounds.size(); ++i)
        if (g_bufferSounds[i] != nullptr && uint32_t(g_bufferSounds[i]->mixerBuffer) == mixerBuffer)
            return kBufferSoundBase + static_cast<int32_t>(i);
    return -1;
}

cAudio_Sound* Audio_GetBufferSound(int32_t id)
{
    // Done in 64 bits so an id far below the base cannot wrap into a valid slot; ids from
    // kPlayQueueBase up are rejected.
    const int64_t slot = int64_t(id) - kBufferSoundBase;
    if (id < kBufferSoundBase || id >= kPlayQueueBase || slot >= int64_t(g_bufferSounds.size()))
        return nullptr;
    return g_bufferSounds[size_t(slot)];
}

bool Audio_BufferSoundSlotExists(int32_t id)
{
    return id >= kBufferSoundBase && id < kPlayQueueBase && size_t(id - kBufferSoundBase) < g_bufferSounds.size();
}

int32_t Audio_FreeBufferSound(int32_t id)
{
    cAudio_Sound* s = Audio_GetBufferSound(id);
    if (s == nullptr)
        return 0;
    // Voices playing this id are stopped first, so none outlives the record they refer to.
    for (int32_t i = 0; i < Audio_VoiceCount(); ++i)
        if (CNoise* v = Audio_VoiceAt(i); v->soundId == id)
            Audio_StopVoice(v, true);
    // The script buffer may already be gone; then only the sound itself is torn down.
    if (IBuffer* b = GetBuffer(s->bufferIndex))
        if (--b->m_useCount < 0)
            g_pConsole->Output("Decrementing buffer ref count to less than zero\n");
    const size_t slot = size_t(id - kBufferSoundBase);
    // The mixer buffer id and byte pointer are read before DeleteRecord destroys the record.
    const int32_t mixerBuffer = s->mixerBuffer;
    const uint8_t* bytes = g_bytes[slot];
    g_bytes[slot] = nullptr;
    DeleteRecord(slot);
    // alGetError clears any pending error first; an id of zero, or one the mixer no longer knows,
    // gets no copy.
    if (mixerBuffer > 0 && alIsBuffer(uint32_t(mixerBuffer))) {
        alGetError();
        KeepOwnCopy(uint32_t(mixerBuffer), bytes);
    }
    return 1;
}

void Audio_FreeBufferSounds()
{
    // Each sound is freed through Audio_FreeBufferSound so voices and use counts are unwound;
    // clearing afterwards makes ids start again at slot zero.
    for (size_t i = 0; i < g_bufferSounds.size(); ++i)
        if (g_bufferSounds[i] != nullptr)
            Audio_FreeBufferSound(kBufferSoundBase + static_cast<int32_t>(i));
    g_bufferSounds.clear();
    g_bytes.clear();
}
