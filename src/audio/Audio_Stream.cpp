/*
 * Manages script-made streams as owned records in a slot vector, with id = kStreamBase + slot.
 * Audio_CreateStream resolves the file in the save area, then in the bundle, and fills the lowest
 * free slot. Audio_DestroyStream stops the stream's voices and only marks the record.
 * Audio_ReapStreams later frees marked records that no channel still plays, which frees their
 * slots. Lookups go through SlotOf, which refuses ids outside the stream range, and
 * Audio_GetStream also hides marked records.
 */
#include "audio/Audio_Stream.h"

#include <string>
#include <vector>

#include "audio/Audio_Main.h"
#include "audio/Audio_Sound.h"
#include "foundation/LoadSave.h"
#include "foundation/LoadSave_Confined.h"
#include "foundation/MemoryManager.h"
#include "foundation/Support_Console.h"

namespace {

// A null slot is free; a destroyed record keeps its slot until it is reaped.
std::vector<cAudio_Sound*> g_streams;

// The on-disk path of the area's file for the name, or "" when the area
// has no such regular file (or the name is refused).
std::string AreaPath(FileArea area, const char* name)
{
    if (!Confined_FileExists(area, name))
        return {};
    // A name that Confined_IsPicked accepts is used as the path unchanged; any other is mapped to
    // its relative form and appended to the area's root.
    if (Confined_IsPicked(name))
        return name;
    char relative[kMappedPathSize];
    if (!Confined_Relative(name, relative))
        return {};
    return std::string(Confined_Root(area)) + relative;
}

cAudio_Sound* SlotOf(int32_t id)
{
    // Widened to 64 bits before subtracting. Ids from kVoiceHandleBase up are voice handles, not
    // streams. With two slots, kStreamBase + 2 falls past the vector and gives null.
    const int64_t slot = int64_t(id) - kStreamBase;
    if (id < kStreamBase || id >= kVoiceHandleBase || slot >= int64_t(g_streams.size()))
        return nullptr;
    return g_streams[size_t(slot)];
}

void FreeRecord(cAudio_Sound* s)
{
    s->Release();
    delete s;
}

} // namespace

int32_t Audio_CreateStream(const char* name)
{
    std::string path = AreaPath(FileArea::Save, name);
    if (path.empty())
        path = AreaPath(FileArea::Bundle, name);
    if (path.empty()) {
        g_pConsole->Output("audio_create_stream : could not file file '%s'\n", name != nullptr ? name : "");
        return -1;
    }
    auto* s = new cAudio_Sound();
    // The record's name and resolvedPath are separate copies of the same resolved path.
    s->name = MemoryManager_StrDup(path.c_str());
    s->resolvedPath = MemoryManager_StrDup(path.c_str());
    s->streamedFromFile = 1;
    s->streamed = 1;
    s->mixerBuffer = 0;
    s->channels = 1;
    s->length = 0.0f;
    // Reuses the lowest free slot: with slots [A, null, B] the new stream takes slot 1 and gets id
    // kStreamBase + 1.
    size_t slot = 0;
    while (slot < g_streams.size() && g_streams[slot] != nullptr)
        ++slot;
    if (slot == g_streams.size())
        g_streams.push_back(s);
    else
        g_streams[slot] = s;
    return kStreamBase + static_cast<int32_t>(slot);
}

int32_t Audio_DestroyStream(int32_t id)
{
    // Only an out-of-range id is logged; an empty or already destroyed slot returns -1 quietly.
    if (id < kStreamBase || id >= kVoiceHandleBase) {
        g_pConsole->Output("audio_destroy_stream : Invalid stream id: %d\n", id);
        return -1;
    }
    cAudio_Sound* s = SlotOf(id);
    if (s == nullptr || s->destroyed)
        return -1;
    // Every voice playing this id is stopped before the record is marked, so nothing new reads it
    // through these voices.
    for (int32_t i = 0; i < Audio_VoiceCount(); ++i)
        if (CNoise* v = Audio_VoiceAt(i); v->soundId == id)
            Audio_StopVoice(v, true);
    s->destroyed = 1;
    return 1;
}

cAudio_Sound* Audio_GetStream(int32_t id)
{
    cAudio_Sound* s = SlotOf(id);
    return s != nullptr && !s->destroyed ? s : nullptr;
}

bool Audio_StreamSlotFilled(int32_t id)
{
    return SlotOf(id) != nullptr;
}

void Audio_ReapStreams(bool (*inUse)(const cAudio_Sound* stream))
{
    // Frees slots but never shrinks the vector, so the ids of other live streams stay valid.
    for (size_t slot = g_streams.size(); slot-- > 0;) {
        cAudio_Sound* s = g_streams[slot];
        if (s != nullptr && s->destroyed && !inUse(s)) {
            FreeRecord(s);
            g_streams[slot] = nullptr;
        }
    }
}

void Audio_FreeStreams()
{
    // Frees every record whether or not it is destroyed or still in use.
    for (cAudio_Sound* s : g_streams)
        if (s != nullptr)
            FreeRecord(s);
    g_streams.clear();
}
