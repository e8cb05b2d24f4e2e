// The lookup of any asset by name and by type and index: the resource
// built-ins, the tag built-ins and the interpreter's asset names use it. The
// tables of this subsystem and below answer directly; sounds and rooms
// through the hooks their modules install.
//
// Type codes: 0 object, 1 sprite, 2 sound, 3 room, 4 background, 5 path,
// 6 script, 7 font, 8 timeline, 9 tile set, 10 shader, 11 sequence,
// 12 animation curve.
//
// Main thread only.
#pragma once

#include <cstdint>

enum AssetType : int32_t {
    ASSET_OBJECT = 0,
    ASSET_SPRITE = 1,
    ASSET_SOUND = 2,
    ASSET_ROOM = 3,
    ASSET_BACKGROUND = 4,
    ASSET_PATH = 5,
    ASSET_SCRIPT = 6,
    ASSET_FONT = 7,
    ASSET_TIMELINE = 8,
    ASSET_TILESET = 9,
    ASSET_SHADER = 10,
    ASSET_SEQUENCE = 11,
    ASSET_ANIMCURVE = 12,
};

// Tables not built yet, installed by their module at start-up. Every field
// may be null: that type then has no assets here.
struct AssetLookupHooksT {
    int32_t (*findRoom)(const char* name) = nullptr;
    const char* (*roomName)(int32_t index) = nullptr;
    int32_t (*findSound)(const char* name) = nullptr;
    const char* (*soundName)(int32_t index) = nullptr;
};
extern AssetLookupHooksT AssetLookupHooks;

// The index of the asset with that exact name and its type in *type; -1 and
// type -1 when no asset has it. Searched in the order objects, sprites,
// sounds, backgrounds (tile sets in a newer data file), paths, fonts,
// timelines, scripts (answered as 100000 + the script's index), rooms,
// shaders, sequences, animation curves.
int32_t FindAssetByName(const char* name, int32_t* type);
// 4 (background) with an older data file, 9 (tile set) with a newer one.
int32_t AssetBackgroundType();
// The asset's name, or null when the type has no asset at that index.
const char* GetAssetByType(int32_t index, int32_t type);
