/*
 * Keeps the game's sound assets in two tables indexed by asset number: owned sound records and
 * their SOND names, with a null slot wherever an entry was bad. Audio_Load rebuilds both tables
 * from SOND, and AudioGroup_Load makes the group records from AGRP. Audio_WAVs then points each
 * record of one group at its AUDO entry, and Audio_Prepare or Audio_PrepareGroup turns that entry
 * into a mixer buffer or stream setup. The shared flag g_hasGroups, set only by AgroupLoad, forces
 * every sound into group 0 when the game has no groups. Audio_FreeSounds tears everything down,
 * groups first.
 */
#include "audio/Audio_Sound.h"

#include <cstring>
#include <string>
#include <vector>

#include "audio/Audio_Group.h"
#include "audio/Audio_Main.h"
#include "audio/Audio_Ogg.h"
#include "audio/VXOpenAL/Mixer.h"
#include "audio/VXOpenAL/Mixer_WavImage.h"
#include "foundation/MemoryManager.h"
#include "foundation/Support_Bytes.h"
#include "foundation/Support_Console.h"

namespace {

// Owned records, one per SOND entry; the index is the asset number, and a slot stays null when its
// entry was out of the file.
std::vector<cAudio_Sound*> g_sounds;
// Parallel to g_sounds: owned copies of each entry's first name, searched by
// Audio_FindSoundByName; may hold nulls.
std::vector<char*> g_names;
// False means no AGRP groups: Prepare and Audio_WAVs then rewrite every sound's group to 0, so any
// group argument reaches all of them.
bool g_hasGroups = false;

// The count word and the entry offsets that lie inside the chunk: a count
// beyond the chunk keeps the entries it holds.
uint32_t EntryCount(const uint8_t* chunk, size_t chunkSize)
{
    // The chunk must hold at least its count word.
    if (chunk == nullptr || chunkSize < 4)
        return 0;
    const uint32_t n = Bytes_LoadU32(chunk);
    // A 14-byte chunk has room for (14 - 4) / 4 = 2 offsets, so a stored count of 5 yields 2.
    const size_t fits = (chunkSize - 4) / 4;
    return n > fits ? static_cast<uint32_t>(fits) : n;
}

// The text at a file offset when it ends inside the file; null for 0 or a bad one.
const char* FileText(const uint8_t* file, size_t fileSize, uint32_t at)
{
    // Offset 0 means no text, and an offset at or past the end is refused; memchr is bounded by
    // the bytes left, so text with no terminator before the file ends gives null.
    if (at == 0 || at >= fileSize)
        return nullptr;
    const void* end = memchr(file + at, 0, fileSize - at);
    return end != nullptr ? reinterpret_cast<const char*>(file + at) : nullptr;
}

char* Dup(const char* text)
{
    // Null stays null, so a missing name leaves the field empty instead of failing.
    return text != nullptr ? MemoryManager_StrDup(text) : nullptr;
}

void FreeSound(cAudio_Sound* s)
{
    // Release frees the record's strings and mixer buffer before the record itself goes.
    if (s == nullptr)
        return;
    s->Release();
    delete s;
}

// Flags below 100 set or clear both streamed fields together (positive sets them, zero or negative
// clears them); 100 sets both; 102 streams from memory only; 103 decodes at load. Any other value
// of 100 or more leaves the fresh record's defaults.
void SetFlags(cAudio_Sound* s, int32_t flags)
{
    if (flags < 100) {
        s->streamedFromFile = s->streamed = flags > 0 ? 1 : 0;
    } else if (flags == 100) {
        s->streamedFromFile = s->streamed = 1;
    } else if (flags == 102) {
        s->streamed = 1;
    } else if (flags == 103) {
        s->decodeAtLoad = 1;
    }
}

// The AUDO entry starts with its u32 byte length; data must already be bound.
uint32_t EntryLength(const cAudio_Sound* s)
{
    return Bytes_LoadU32(s->data);
}

} // namespace

// Frees both owned strings and nulls them, then drops the mixer buffer.
void cAudio_Sound::Release()
{
    MemoryManager_Free(name);
    name = nullptr;
    MemoryManager_Free(resolvedPath);
    resolvedPath = nullptr;
    ReleaseBuffer();
}

void cAudio_Sound::ReleaseBuffer()
{
    // Ids 0 and -1 both mean no buffer; alIsBuffer guards against deleting an id the mixer no
    // longer knows.
    if (mixerBuffer > 0) {
        const uint32_t id = static_cast<uint32_t>(mixerBuffer);
        if (vxal::alIsBuffer(id))
            vxal::alDeleteBuffers(1, &id);
    }
    mixerBuffer = -1;
}

// Does nothing when audio is off or no AUDO entry is bound. With groups, it also does nothing
// unless the sound is in group g; without groups, the sound becomes group 0 and is prepared
// whatever g is.
void cAudio_Sound::Prepare(int32_t g)
{
    if (!Audio_Enabled() || data == nullptr)
        return;
    if (!g_hasGroups)
        group = 0;
    else if (group != g)
        return;
    // A sound streamed from a file gets no buffer here; only its resolved path is dropped.
    if (streamedFromFile) {
        MemoryManager_Free(resolvedPath);
        resolvedPath = nullptr;
        return;
    }
    if (decodeAtLoad || streamed) {
        // Ogg data: streamed from memory by the streamer pool, or decoded
        // whole now.
        compressed = data + 4;
        // The compressed bytes start after the length word, and the length word gives their count.
        compressedLength = static_cast<int32_t>(EntryLength(this));
        if (decodeAtLoad) {
            // The old buffer is freed first so preparing again does not leak it; a failed decode
            // (id 0) leaves the id at -1.
            ReleaseBuffer();
            if (const uint32_t id = DecompressOgg(this); id != 0)
                mixerBuffer = static_cast<int32_t>(id);
        }
        return;
    }
    // Clears any pending mixer error, so the check after the upload sees only this upload's
    // result.
    vxal::alGetError();
    const uint32_t id = vxal::Mixer_BufferFromWavImage(data + 4, EntryLength(this));
    if (id != 0 && vxal::alGetError() == vxal::AL_NO_ERROR)
        mixerBuffer = static_cast<int32_t>(id);
}

// Frees the records and names past the new count before shrinking the tables, then frees and
// rebuilds every slot below it. Each entry is read as: first name offset at 0, flags at 4, file
// name offset at 12, float gain at 20, group at 28, data index at 32, which is why 36 bytes must
// remain.
bool Audio_Load(const uint8_t* chunk, size_t chunkSize, const uint8_t* file, size_t fileSize)
{
    g_pConsole->Output("Audio_Load()\n");
    const uint32_t n = EntryCount(chunk, chunkSize);
    for (size_t i = n; i < g_sounds.size(); ++i)
        FreeSound(g_sounds[i]);
    for (size_t i = n; i < g_names.size(); ++i)
        MemoryManager_Free(g_names[i]);
    g_sounds.resize(n, nullptr);
    g_names.resize(n, nullptr);
    for (uint32_t i = 0; i < n; ++i) {
        FreeSound(g_sounds[i]);
        g_sounds[i] = nullptr;
        MemoryManager_Free(g_names[i]);
        g_names[i] = nullptr;
        const uint32_t at = Bytes_LoadU32(chunk + 4 + 4 * size_t(i));
        // A file of 100 bytes with an entry at 70 leaves 30 bytes, fewer than 36, so that slot
        // stays empty.
        if (at == 0 || at > fileSize || fileSize - at < 36)
            continue;
        const uint8_t* e = file + at;
        auto* s = new cAudio_Sound();
        s->name = Dup(FileText(file, fileSize, Bytes_LoadU32(e + 12)));
        float volume;
        // memcpy reads the float's bits without assuming the entry is aligned.
        memcpy(&volume, e + 20, 4);
        s->gain = volume;
        s->group = Bytes_LoadI32(e + 28);
        s->dataIndex = Bytes_LoadI32(e + 32);
        SetFlags(s, Bytes_LoadI32(e + 4));
        g_sounds[i] = s;
        g_names[i] = Dup(FileText(file, fileSize, Bytes_LoadU32(e)));
    }
    AudioGroup_BindSounds();
    return true;
}

bool AudioGroup_Load(const uint8_t* chunk, size_t chunkSize, const uint8_t* file, size_t fileSize)
{
    g_pConsole->Output("AudioGroup_Load()\n");
    const uint32_t n = EntryCount(chunk, chunkSize);
    // The group records are created before the flag and names are set; an entry with a bad offset
    // keeps whatever name AudioGroup_CreateAll gave it.
    AudioGroup_CreateAll(static_cast<int32_t>(n));
    // Any group at all switches Prepare and Audio_WAVs to per-group matching.
    g_hasGroups = n > 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t at = Bytes_LoadU32(chunk + 4 + 4 * size_t(i));
        if (at == 0 || at > fileSize || fileSize - at < 4)
            continue;
        const char* name = FileText(file, fileSize, Bytes_LoadU32(file + at));
        AudioGroup_SetName(static_cast<int32_t>(i), name != nullptr ? name : "");
    }
    // Global scripts may load a group before the game's sounds are prepared:
    // the groups list their sounds as soon as both tables are read.
    AudioGroup_BindSounds();
    return true;
}

// Touches only the sounds of group g (all sounds when there are no groups). Each one looks up its
// entry by dataIndex, which must be below the chunk's usable count.
bool Audio_WAVs(const uint8_t* chunk, size_t chunkSize, const uint8_t* base, size_t fileSize, int32_t g)
{
    g_pConsole->Output("Audio_WAVs()\n");
    const uint32_t n = EntryCount(chunk, chunkSize);
    for (cAudio_Sound* s : g_sounds) {
        if (s == nullptr)
            continue;
        if (!g_hasGroups)
            s->group = 0;
        if (s->group != g)
            continue;
        // Cleared first so a sound whose entry is now bad ends with no data, not a pointer left
        // from an earlier bind.
        s->data = nullptr;
        if (s->dataIndex < 0 || static_cast<uint32_t>(s->dataIndex) >= n)
            continue;
        const uint32_t at = Bytes_LoadU32(chunk + 4 + 4 * size_t(s->dataIndex));
        // The entry's length word and its bytes lie inside the file.
        if (at == 0 || at > fileSize || fileSize - at < 4 || Bytes_LoadU32(base + at) > fileSize - at - 4)
            continue;
        // A pointer into the caller's bytes, not a copy: they must stay valid while the sound uses
        // this data.
        s->data = base + at;
    }
    return true;
}

// Passing 0 prepares only group 0's sounds when groups exist, and every sound otherwise.
void Audio_Prepare()
{
    if (!Audio_Enabled())
        return;
    for (cAudio_Sound* s : g_sounds)
        if (s != nullptr)
            s->Prepare(0);
}

// Prepare itself checks that audio is on and that data is bound.
void Audio_PrepareGroup(int32_t g)
{
    for (cAudio_Sound* s : g_sounds)
        if (s != nullptr && s->group == g)
            s->Prepare(g);
}

cAudio_Sound* Audio_GetSound(int32_t index)
{
    return index >= 0 && static_cast<size_t>(index) < g_sounds.size() ? g_sounds[index] : nullptr;
}

int32_t Audio_GetSoundCount()
{
    return static_cast<int32_t>(g_sounds.size());
}

int32_t Audio_FindSoundByName(const char* name)
{
    if (name == nullptr)
        return -1;
    // Searches from the end, so of two assets with the same name the higher index wins.
    for (size_t i = g_names.size(); i-- > 0;)
        if (g_names[i] != nullptr && strcmp(g_names[i], name) == 0)
            return static_cast<int32_t>(i);
    return -1;
}

int32_t Audio_GetSoundNameCount()
{
    return static_cast<int32_t>(g_names.size());
}

const char* Audio_GetSoundNameAt(int32_t index)
{
    return index >= 0 && static_cast<size_t>(index) < g_names.size() ? g_names[index] : nullptr;
}

void Audio_FreeSounds()
{
    // The loaders write the sound records: they end first.
    AudioGroup_DestroyAll();
    for (cAudio_Sound* s : g_sounds)
        FreeSound(s);
    for (char* name : g_names)
        MemoryManager_Free(name);
    g_sounds.clear();
    g_names.clear();
    g_hasGroups = false;
}
