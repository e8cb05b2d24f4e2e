// Asset tags: one table of distinct tag names (every text exists once, so
// tags compare by pointer) and one table of tag lists keyed by asset
// (type << 24 | index & 0xFFFFFF), filled from the TAGS chunk and changed
// by the tag built-ins.
//
// Invariants:
// - an asset's list holds only interned names, each at most once;
// - names read from the file point into the file image; names made at run
//   time are owned copies; both tables are dropped when the game is
//   unloaded, since the image they point into goes with it.
//
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

struct AssetTagList {
    int32_t count = 0;
    int32_t capacity = 0;
    const char** tags = nullptr;
};

constexpr int32_t TAGS_VERSION = 1;

inline int32_t AssetTagKey(int32_t index, int32_t type)
{
    return static_cast<int32_t>((uint32_t(type) << 24) | (uint32_t(index) & 0xFFFFFFu));
}

// Reads the TAGS payload; every offset is checked against the image. A
// version other than 1 writes the version message and reads nothing more
// (true). False with *error set (a static text) when the chunk is
// malformed; the tables are then empty.
bool ReadTagsChunk(const uint8_t* payload, size_t size, const uint8_t* image, size_t imageSize, const char** error);
// Drops both tables and every owned name.
void TagManager_Free();

// Interns in place; returns how many results were written.
int32_t TagManager_InternTags(const char** strings, int32_t count, bool create);
AssetTagList* TagManager_GetAssetTags(int32_t index, int32_t type);
bool TagManager_AddAssetTags(int32_t index, int32_t type, const char** strings, int32_t count);
bool TagManager_RemoveAssetTags(int32_t index, int32_t type, const char** strings, int32_t count);
bool TagManager_ClearAssetTags(int32_t index, int32_t type);
bool TagManager_AssetHasTags(int32_t index, int32_t type, const char** strings, int32_t count, bool all);
// New arrays (memory-manager blocks the caller frees); *outCount gets the
// number of entries. Null when nothing matches.
int32_t* TagManager_GetAssetIdsWithTags(const char** strings, int32_t type, int32_t count, int32_t* outCount);
const char** TagManager_GetAssetNamesWithTags(const char** strings, int32_t count, int32_t* outCount);

// The eight tag built-ins.
void RegisterTagBuiltins();
