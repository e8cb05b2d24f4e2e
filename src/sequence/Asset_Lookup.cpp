/*
 * Answers two questions for every asset type: the index and type of a name, and the name at a type
 * and index. FindAssetByName walks a fixed list of per-type finders and stops at the first that
 * returns 0 or more, so a name used by two types resolves to the earlier one. Scripts are tried
 * between timelines and rooms and must answer at or above their own index base. GetAssetByType
 * dispatches on the type code and checks that the asset exists before asking for its name. Sound
 * and room lookups go through AssetLookupHooks and find nothing while a hook is null.
 */
#include "sequence/Asset_Lookup.h"

#include "assets/Background_Main.h"
#include "assets/Font_Main.h"
#include "assets/Sprite_Main.h"
#include "graphics/Graphics_Shader.h"
#include "sequence/Sequence_Manager.h"
#include "sequence/TimeLine.h"
#include "vm/Script_Main.h"
#include "world/Object_Main.h"
#include "world/Path_Class.h"
#include "world/World_Step.h"

// Starts with all four hooks null, so sounds and rooms are neither found nor named until their
// modules set them.
AssetLookupHooksT AssetLookupHooks;

namespace {
// Start of the script index space: only answers from FindScriptByName at or above this value are
// taken as scripts.
constexpr int32_t kScriptIndexBase = 100000;
}

int32_t AssetBackgroundType()
{
    // Newer data files hold tile sets where the older ones held backgrounds.
    return g_WorldLayeredFormat ? ASSET_TILESET : ASSET_BACKGROUND;
}

int32_t FindAssetByName(const char* name, int32_t* type)
{
    *type = -1;
    // *type is already -1 here, so a null name reports no asset of any type.
    if (name == nullptr)
        return -1;
    struct Table {
        int32_t type;
        int32_t (*find)(const char*);
    };
    // The search order: the first table holding the name wins.
    const Table tables[] = {
        {ASSET_OBJECT, Object_FindByName},
        {ASSET_SPRITE, Sprite_Find},
        {ASSET_SOUND, AssetLookupHooks.findSound},
        {AssetBackgroundType(), Background_Find},
        {ASSET_PATH, Path_FindByName},
        {ASSET_FONT, Font_Find},
        {ASSET_TIMELINE, TimeLine_Find},
    };
    for (const Table& table : tables) {
        // A null hook counts as not found and the search moves on to the next table.
        const int32_t index = table.find != nullptr ? table.find(name) : -1;
        if (index >= 0) {
            *type = table.type;
            return index;
        }
    }
    // Scripts answer in the script index space (100000 and above).
    int32_t index = FindScriptByName(name);
    // An answer below 100000, -1 included, is not taken as a script, and the search goes on to
    // rooms.
    if (index >= kScriptIndexBase) {
        *type = ASSET_SCRIPT;
        return index;
    }
    // This list is searched only after scripts, so a room, shader, sequence or curve sharing a
    // name with an earlier type is never returned.
    const Table later[] = {
        {ASSET_ROOM, AssetLookupHooks.findRoom},
        {ASSET_SHADER, Shader_FindByName},
        {ASSET_SEQUENCE, [](const char* n) { return g_SequenceManager.FindSequenceIndex(n); }},
        {ASSET_ANIMCURVE, CurveList_FindIndexByName},
    };
    for (const Table& table : later) {
        index = table.find != nullptr ? table.find(name) : -1;
        if (index >= 0) {
            *type = table.type;
            return index;
        }
    }
    return -1;
}

const char* GetAssetByType(int32_t index, int32_t type)
{
    switch (type) {
    case ASSET_OBJECT:
        return Object_Exists(index) ? Object_GetName(index) : nullptr;
    case ASSET_SPRITE:
        return SpriteExists(index) ? Sprite_GetName(index) : nullptr;
    // Both codes read the background table, whatever the data file's format, so either code
    // returned by AssetBackgroundType names the same asset.
    case ASSET_BACKGROUND:
    case ASSET_TILESET:
        return Background_Exists(index) ? Background_GetName(index) : nullptr;
    case ASSET_PATH:
        return Path_Exists(index) ? Path_GetName(index) : nullptr;
    case ASSET_FONT:
        return Font_Exists(index) ? Font_GetName(index) : nullptr;
    case ASSET_SOUND:
        return AssetLookupHooks.soundName != nullptr ? AssetLookupHooks.soundName(index) : nullptr;
    case ASSET_ROOM:
        return AssetLookupHooks.roomName != nullptr ? AssetLookupHooks.roomName(index) : nullptr;
    // For example, 100003 and 3 both give the name of script 3.
    case ASSET_SCRIPT:
        // Either space: the script's own index or 100000 above it.
        if (index >= kScriptIndexBase)
            index -= kScriptIndexBase;
        return ScriptExists(index) ? GetScriptName(index) : nullptr;
    case ASSET_TIMELINE:
        return TimeLine_Exists(index) ? TimeLine_GetName(index) : nullptr;
    case ASSET_SHADER:
        return Shader_Exists(index) ? Shader_GetName(index) : nullptr;
    case ASSET_SEQUENCE:
        return g_SequenceManager.SequenceExists(index) ? g_SequenceManager.GetSequenceName(index) : nullptr;
    case ASSET_ANIMCURVE:
        return CurveList_Exists(index) ? CurveList_GetName(index) : nullptr;
    // Unknown type codes, negative ones included, give null.
    default:
        return nullptr;
    }
}
