/*
 * Gathers the sequence subsystem's entry points used by start-up, data-file loading and shutdown.
 * The registration functions install the time-source and tag built-ins and the timeline's world
 * hooks. Each chunk reader forwards the payload and the data-file image to its loader and turns a
 * failure's message into CodeLoad_Fail. Shutdown releases sprite sequences and the manager;
 * unloading a game also frees timelines, tags and every time source.
 */
#include "sequence/Sequence.h"

#include "sequence/Function_TimeSource.h"
#include "sequence/Sequence_Load.h"
#include "sequence/Sequence_Manager.h"
#include "sequence/Sequence_Playback.h"
#include "sequence/TagManager.h"
#include "sequence/TimeLine.h"
#include "sequence/TimeSource.h"
#include "vm/Code_Load.h"

void RegisterTimeBuiltins()
{
    RegisterTimeSourceBuiltins();
    TimeLine_InstallWorldHooks();
}

void RegisterResourceTagBuiltins()
{
    RegisterTagBuiltins();
}

void Sequence_LoadInit()
{
    // Sprite entries read their sequences through the hooks.
    SpriteSequence_InstallHooks();
    // Timelines are initialised and the sequence manager is shut down before any chunk of a new
    // data file is read.
    TimeLine_Init();
    SequenceManager_Shutdown();
}

bool Sequence_ReadTimelineChunk(const uint8_t* payload, size_t size, const uint8_t* image, size_t imageSize)
{
    const char* error = nullptr;
    // The loader sets error only on failure, and CodeLoad_Fail's return value becomes the result.
    if (!ReadTimelineChunk(payload, size, image, imageSize, &error))
        return CodeLoad_Fail("%s", error);
    return true;
}

bool Sequence_ReadTagsChunk(const uint8_t* payload, size_t size, const uint8_t* image, size_t imageSize)
{
    const char* error = nullptr;
    if (!ReadTagsChunk(payload, size, image, imageSize, &error))
        return CodeLoad_Fail("%s", error);
    return true;
}

bool Sequence_ReadSequenceChunk(const uint8_t* payload, size_t size, const uint8_t* image, size_t imageSize)
{
    const char* error = nullptr;
    if (!ReadSequenceChunk(payload, size, image, imageSize, &error))
        return CodeLoad_Fail("%s", error);
    return true;
}

bool Sequence_ReadAnimCurveChunk(const uint8_t* payload, size_t size, const uint8_t* image, size_t imageSize)
{
    const char* error = nullptr;
    if (!ReadAnimCurveChunk(payload, size, image, imageSize, &error))
        return CodeLoad_Fail("%s", error);
    return true;
}

void Sequence_Shutdown()
{
    SpriteSequence_ReleaseAll();
    SequenceManager_Shutdown();
}

void Sequence_UnloadGame()
{
    // Same first two steps as Sequence_Shutdown, then the timeline, tag and time-source state
    // owned by the game.
    SpriteSequence_ReleaseAll();
    SequenceManager_Shutdown();
    TimeLine_Free();
    TagManager_Free();
    TimeSource_DeleteAll();
}
