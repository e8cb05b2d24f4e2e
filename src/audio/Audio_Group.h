// Audio groups: group 0's sounds live in the game file and are ready once the
// game is prepared; every other group N keeps its sound data in the side file
// "audiogroupN.dat" beside the game, loaded on a worker thread ("Audio group
// load thread") and unloaded at run time by the scripts.
//
// A group's state runs 0 unloaded -> 1 loading -> 2 loaded -> 3 unloading ->
// 0; a load is refused in every state but 0 and an unload in every state but
// 2, so one group never loads twice at once. Each change of a group N logs
// "Audio group N -> <state name>".
//
// Invariants:
// - the loader thread touches only its group's sound records and the loaded
//   count and progress, which it writes under its thread's "TermMutex"; the
//   main thread reads the progress under that lock and the thread's running
//   flag without one;
// - the file block stays until no voice plays a sound of the group (the tick
//   frees it in state 3): the group's sound records point into it;
// - the side file is read through the bundle's confined reader, and every
//   offset in it is checked against the block before it is used.
//
// Main thread, but for the loader body.
#pragma once

#include <cstdint>

struct cAudio_Sound;
struct CThread;

struct AudioGroup {
    int32_t state = 0;
    int32_t index = 0;
    int32_t soundCount = 0;
    int32_t soundsAdded = 0;
    int32_t loadedCount = 0;
    int32_t progress = 0;
    uint8_t threadStarted = 0;
    uint8_t* fileBlock = nullptr;  // KILN_FREE
    char* name = nullptr;          // owned
    CThread* loader = nullptr;     // made on the first load, kept
    cAudio_Sound** sounds = nullptr;
};

void AudioGroup_CreateAll(int32_t count);
void AudioGroup_SetName(int32_t group, const char* text);
AudioGroup* AudioGroup_Get(int32_t index);
int32_t AudioGroup_Count();
// The AGRP name ("" for an entry without one), or null outside the table.
const char* AudioGroup_Name(int32_t group);
// Counts every sound of each group and lists them (by the SOND and AGRP
// readers, so that global scripts may already load groups).
void AudioGroup_BindSounds();

// The cores of audio_group_load, _unload, _is_loaded, _load_progress and
// _name.
bool AudioGroup_LoadGroup(int32_t index);
bool AudioGroup_UnloadGroup(int32_t index);
bool AudioGroup_IsLoaded(int32_t index);
int32_t AudioGroup_GetProgress(int32_t index);
const char* AudioGroup_GetName(int32_t index);

// Once per frame: a finished load becomes loaded (event 72); an unloading
// group whose voices are gone frees its data.
void AudioGroup_Tick();
// Joins the loaders and frees every record (the engine's shut-down).
void AudioGroup_DestroyAll();

// Seams for the tests: the thread start (to make it fail), and a call before
// each sound a loader prepares, given the count prepared so far (to pause the
// loader between sounds).
using AudioGroupThreadStarter = bool (*)(CThread* thread, void (*entry)(CThread*), void* argument,
                                         const char* name, int priority);
void AudioGroup_SetThreadStarter(AudioGroupThreadStarter starter);
void AudioGroup_SetProgressHook(void (*hook)(int32_t group, int32_t loaded));
