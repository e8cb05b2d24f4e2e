#include "sequence/Asset_Lookup.h"

#include "graphics/Graphics_Shader.h"
#include "sequence/TimeLine.h"
#include "vm/Script_Main.h"
#include "world/Object_Main.h"

AssetLookupHooksT AssetLookupHooks;

namespace {
constexpr int32_t kScriptIndexBase = 100000;
}

int32_t FindAssetByName(const char* name, int32_t* type)
{
    *type = -1;
    if (name == nullptr)
        return -1;
    int32_t index = -1;
    if ((index = Object_FindByName(name)) >= 0) {
        *type = ASSET_OBJECT;
        return index;
    }
    if (AssetLookupHooks.findSound != nullptr && (index = AssetLookupHooks.findSound(name)) >= 0) {
        *type = ASSET_SOUND;
        return index;
    }
    if (AssetLookupHooks.findRoom != nullptr && (index = AssetLookupHooks.findRoom(name)) >= 0) {
        *type = ASSET_ROOM;
        return index;
    }
    if ((index = FindScriptByName(name)) >= kScriptIndexBase) {
        *type = ASSET_SCRIPT;
        return index - kScriptIndexBase;
    }
    if ((index = TimeLine_Find(name)) >= 0) {
        *type = ASSET_TIMELINE;
        return index;
    }
    if ((index = Shader_FindByName(name)) >= 0) {
        *type = ASSET_SHADER;
        return index;
    }
    return -1;
}

const char* GetAssetByType(int32_t index, int32_t type)
{
    switch (type) {
    case ASSET_OBJECT:
        return Object_Exists(index) ? Object_GetName(index) : nullptr;
    case ASSET_SOUND:
        return AssetLookupHooks.soundName != nullptr ? AssetLookupHooks.soundName(index) : nullptr;
    case ASSET_ROOM:
        return AssetLookupHooks.roomName != nullptr ? AssetLookupHooks.roomName(index) : nullptr;
    case ASSET_SCRIPT:
        return ScriptExists(index) ? GetScriptName(index) : nullptr;
    case ASSET_TIMELINE:
        return TimeLine_Exists(index) ? TimeLine_GetName(index) : nullptr;
    case ASSET_SHADER:
        return Shader_Exists(index) ? Shader_GetName(index) : nullptr;
    default:
        return nullptr;
    }
}
