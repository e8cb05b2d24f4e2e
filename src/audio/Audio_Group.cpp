/*
 * Keeps the table of audio groups and takes each group other than 0 through loading and unloading
 * its side file. AudioGroup_CreateAll makes the records, and AudioGroup_BindSounds lists each
 * group's sounds. AudioGroup_LoadGroup reads and checks the file, hands its AUDO chunk to
 * Audio_WAVs, and prepares the sounds on a loader thread, or inline when the thread cannot start.
 * AudioGroup_Tick runs once per frame: it turns a finished load into state 2, and frees an
 * unloading group's data once its voices are silent. The loader and the main thread share only the
 * loaded count and the progress, under the loader's term mutex.
 */
#include "audio/Audio_Group.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "audio/Audio_Main.h"
#include "audio/Audio_Settings.h"
#include "audio/Audio_Sound.h"
#include "containers/Async_Events.h"
#include "containers/DS_Slots.h"
#include "foundation/LoadSave_Confined.h"
#include "foundation/MemoryManager.h"
#include "foundation/Support_Bytes.h"
#include "foundation/Support_Console.h"
#include "foundation/Thread_Mutex.h"

namespace {

constexpr int32_t kGroupLoadEvent = 72;
// Indexed by the state value, so SetState must only be given 0 to 3.
constexpr const char* kStateNames[4] = {"Unloaded", "Loading...", "Loaded", "Unloading..."};
// "FORM", the rest's size, then the AUDO chunk's tag and length.
constexpr size_t kHeaderBytes = 16;

std::vector<AudioGroup*> g_groups;
AudioGroupThreadStarter g_starter = Thread_Start;
void (*g_progressHook)(int32_t, int32_t) = nullptr;

void SetState(AudioGroup* g, int32_t state)
{
    g->state = state;
    g_pConsole->Output("Audio group %d -> %s\n", g->index, kStateNames[state]);
}

void AddProgress(AudioGroup* g)
{
    // Taken because AudioGroup_GetProgress reads the progress under the same lock on the main
    // thread.
    MutexLock hold(g->loader->termMutex);
    ++g->loadedCount;
    // Progress is a whole percent: 3 of 8 sounds gives 3*100/8 = 37. A group with no sounds reads
    // 100 rather than dividing by zero.
    g->progress = g->soundCount > 0 ? g->loadedCount * 100 / g->soundCount : 100;
}

// The loader body: prepares the group's sounds in id order.
void LoadGroupSounds(CThread* thread)
{
    auto* g = static_cast<AudioGroup*>(thread->argument);
    // Runs on the loader thread, or on the main thread when the starter fails. The hook sees the
    // count prepared so far, so for the first sound it gets 0.
    for (int32_t i = 0; i < g->soundsAdded; ++i) {
        if (g_progressHook != nullptr)
            g_progressHook(g->index, i);
        g->sounds[i]->Prepare(g->index);
        AddProgress(g);
    }
}

void FreeGroup(AudioGroup* g)
{
    // The loader is joined before the record is freed, since a running loader still reads the
    // record and its sounds.
    if (g->loader != nullptr) {
        Thread_Join(g->loader);
        delete g->loader;
    }
    KILN_FREE(g->fileBlock);
    MemoryManager_Free(g->name);
    delete[] g->sounds;
    delete g;
}

// The group's sounds no longer have data: their buffers are deleted and
// their pointers into the file block dropped.
void ReleaseGroupSounds(AudioGroup* g)
{
    // Only the first soundsAdded entries of the list are filled, so only they are walked.
    for (int32_t i = 0; i < g->soundsAdded; ++i) {
        cAudio_Sound* s = g->sounds[i];
        s->ReleaseBuffer();
        s->data = nullptr;
        s->compressed = nullptr;
        s->compressedLength = 0;
    }
}

void PostLoaded(int32_t index)
{
    static const char* const kKeys[2] = {"type", "group_id"};
    static const char* const kTexts[2] = {"audiogroup_load", nullptr};
    const double reals[2] = {0.0, double(index)};
    // Posts async event 72 with a map whose type is audiogroup_load and whose group_id is the
    // group's index.
    PostAsyncEvent(DsMap_CreateFromPairs(2, kKeys, reals, kTexts), kGroupLoadEvent);
}

// The record of a group other than 0, or null.
AudioGroup* Loadable(int32_t index)
{
    // Group 0's sounds are in the game file, so it is never loaded or unloaded here.
    return index > 0 ? AudioGroup_Get(index) : nullptr;
}

} // namespace

void AudioGroup_CreateAll(int32_t count)
{
    // Any earlier table is freed first, joining its loaders, so a second call leaves only the new
    // records.
    AudioGroup_DestroyAll();
    for (int32_t i = 0; i < count; ++i) {
        auto* g = new AudioGroup();
        g->index = i;
        g_groups.push_back(g);
    }
}

void AudioGroup_SetName(int32_t group, const char* text)
{
    if (AudioGroup* g = AudioGroup_Get(group)) {
        MemoryManager_Free(g->name);
        g->name = text != nullptr ? MemoryManager_StrDup(text) : nullptr;
    }
}

AudioGroup* AudioGroup_Get(int32_t index)
{
    return index >= 0 && size_t(index) < g_groups.size() ? g_groups[size_t(index)] : nullptr;
}

int32_t AudioGroup_Count() { return static_cast<int32_t>(g_groups.size()); }

const char* AudioGroup_Name(int32_t group)
{
    const AudioGroup* g = AudioGroup_Get(group);
    return g == nullptr ? nullptr : g->name != nullptr ? g->name : "";
}

void AudioGroup_BindSounds()
{
    // Works in passes: clear, count each group's sounds, make each list exactly that size
    // (zeroed), then fill it in id order. A sound whose group index is outside the table is listed
    // nowhere. The soundsAdded < soundCount check keeps the fill within the counted size.
    for (AudioGroup* g : g_groups) {
        g->soundCount = g->soundsAdded = 0;
        delete[] g->sounds;
        g->sounds = nullptr;
    }
    const int32_t n = Audio_GetSoundCount();
    for (int32_t i = 0; i < n; ++i)
        if (const cAudio_Sound* s = Audio_GetSound(i))
            if (AudioGroup* g = AudioGroup_Get(s->group))
                ++g->soundCount;
    for (AudioGroup* g : g_groups)
        g->sounds = new cAudio_Sound*[size_t(g->soundCount)]();
    for (int32_t i = 0; i < n; ++i)
        if (cAudio_Sound* s = Audio_GetSound(i))
            if (AudioGroup* g = AudioGroup_Get(s->group); g != nullptr && g->soundsAdded < g->soundCount)
                g->sounds[g->soundsAdded++] = s;
}

bool AudioGroup_LoadGroup(int32_t index)
{
    AudioGroup* g = Loadable(index);
    // Refused for group 0, for a group with no sounds, or for a group not in state 0, so one load
    // never overlaps another.
    if (g == nullptr || g->soundCount <= 0 || g->state != 0)
        return false;
    char name[128];
    snprintf(name, sizeof name, "audiogroup%d.dat", index);
    int64_t size = 0;
    uint8_t* block = Confined_ReadFile(FileArea::Bundle, name, &size);
    if (block == nullptr) {
        g_pConsole->Output("Failed to load %s\n", name);
        return false;
    }
    // The AUDO chunk must lie inside the file as well as be non-empty.
    const uint32_t length = size >= int64_t(kHeaderBytes) ? Bytes_LoadU32(block + 12) : 0;
    if (size < int64_t(kHeaderBytes) || memcmp(block + 8, "AUDO", 4) != 0 || length == 0 ||
        length > uint64_t(size) - kHeaderBytes) {
        g_pConsole->Output("Format error loading %s\n", name);
        KILN_FREE(block);
        return false;
    }
    // From here the block belongs to the group and is freed only when the group unloads or is
    // destroyed.
    g->fileBlock = block;
    SetState(g, 1);
    g->loadedCount = 0;
    g->progress = 0;
    Audio_WAVs(block + kHeaderBytes, length, block, size_t(size), index);
    // The CThread is made once and kept for later loads of the same group.
    if (g->loader == nullptr)
        g->loader = new CThread();
    g->threadStarted = g_starter(g->loader, LoadGroupSounds, g, "Audio group load thread", 0) ? 1 : 0;
    if (!g->threadStarted) {
        // The starter did not set the argument, so it is set by hand before the sounds are
        // prepared inline.
        g->loader->argument = g;
        LoadGroupSounds(g->loader);
    }
    return true;
}

bool AudioGroup_UnloadGroup(int32_t index)
{
    AudioGroup* g = Loadable(index);
    if (g == nullptr || g->state != 2)
        return false;
    // Only the voices are stopped here. The data stays until AudioGroup_Tick sees the group
    // silent, because playing voices may still use its buffers and file block.
    SetState(g, 3);
    Audio_GroupStopAll(index);
    return true;
}

bool AudioGroup_IsLoaded(int32_t index)
{
    // Group 0 always counts as loaded.
    if (index == 0)
        return true;
    const AudioGroup* g = AudioGroup_Get(index);
    return g != nullptr && g->state == 2;
}

int32_t AudioGroup_GetProgress(int32_t index)
{
    if (index == 0)
        return 100;
    AudioGroup* g = AudioGroup_Get(index);
    if (g == nullptr)
        return 0;
    if (g->state == 2)
        return 100;
    // A group in state 0 or 3, or one never given a loader, reports 0.
    if (g->state != 1 || g->loader == nullptr)
        return 0;
    MutexLock hold(g->loader->termMutex);
    return g->progress;
}

const char* AudioGroup_GetName(int32_t index)
{
    const char* name = AudioGroup_Name(index);
    return name != nullptr ? name : "<undefined>";
}

void AudioGroup_Tick()
{
    // Starts at 1, because group 0 never changes state.
    for (size_t i = 1; i < g_groups.size(); ++i) {
        AudioGroup* g = g_groups[i];
        // A load counts as finished once the loader's running flag reads 0. The join is skipped
        // when the sounds were prepared inline.
        if (g->state == 1 && g->loader != nullptr && g->loader->running.load() == 0) {
            SetState(g, 2);
            if (g->threadStarted)
                Thread_Join(g->loader);
            PostLoaded(g->index);
        } else if (g->state == 3 && Audio_GroupIsSilent(g->index)) {
            // Buffers are released and the sound records' pointers dropped before the file block
            // is freed, because those pointers point into it.
            ReleaseGroupSounds(g);
            KILN_FREE(g->fileBlock);
            g->fileBlock = nullptr;
            SetState(g, 0);
        }
    }
}

void AudioGroup_DestroyAll()
{
    for (AudioGroup* g : g_groups)
        FreeGroup(g);
    g_groups.clear();
}

void AudioGroup_SetThreadStarter(AudioGroupThreadStarter starter)
{
    // A null starter restores Thread_Start.
    g_starter = starter != nullptr ? starter : Thread_Start;
}

void AudioGroup_SetProgressHook(void (*hook)(int32_t, int32_t)) { g_progressHook = hook; }
