#include "world/Room_Layers.h"

#include <cstdio>
#include <cstring>

#include "foundation/Support_Number.h"
#include "foundation/MemoryManager.h"
#include "script/Code_Value.h"
#include "vm/Code_VariableAccess.h"
#include "world/Instance_Class.h"
#include "world/Room_Class.h"

int32_t LayerNextId = 1;

namespace {

char* Duplicate(const char* text)
{
    const size_t n = strlen(text) + 1;
    auto* copy = static_cast<char*>(KILN_ALLOC(n, false));
    memcpy(copy, text, n);
    return copy;
}

} // namespace

void Layer_Insert(CRoom* room, CLayer* layer)
{
    CLayer** at = &room->m_pLayers;
    while (*at != nullptr && (*at)->depth <= layer->depth)
        at = &(*at)->next;
    layer->next = *at;
    *at = layer;
    ++room->m_layerCount;
    if (layer->id >= LayerNextId)
        LayerNextId = layer->id + 1;
}

CLayer* Layer_Add(CRoom* room, int32_t depth, const char* name, bool dynamic)
{
    auto* layer = new CLayer();
    layer->id = LayerNextId++;
    if (name != nullptr) {
        layer->name = Duplicate(name);
    } else {
        char text[32];
        snprintf(text, sizeof text, "_layer_%08x", static_cast<unsigned>(layer->id));
        layer->name = Duplicate(text);
    }
    layer->depth = depth;
    layer->dynamic = dynamic;
    Layer_Insert(room, layer);
    return layer;
}

CLayer* Layer_FindById(CRoom* room, int32_t id)
{
    for (CLayer* l = room->m_pLayers; l != nullptr; l = l->next)
        if (l->id == id)
            return l;
    return nullptr;
}

CLayer* Layer_FindByName(CRoom* room, const char* name)
{
    for (CLayer* l = room->m_pLayers; l != nullptr; l = l->next)
        if (l->name != nullptr && name != nullptr && strcmp(l->name, name) == 0)
            return l;
    return nullptr;
}

void Layer_Free(CLayer* layer)
{
    if (layer == nullptr)
        return;
    KILN_FREE(layer->name);
    delete layer;
}

void Layer_ClearAll(CRoom* room)
{
    while (room->m_pLayers != nullptr) {
        CLayer* next = room->m_pLayers->next;
        Layer_Free(room->m_pLayers);
        room->m_pLayers = next;
    }
    room->m_layerCount = 0;
}

void Layer_CopyAll(CRoom* destination, const CRoom* source)
{
    for (const CLayer* l = source->m_pLayers; l != nullptr; l = l->next) {
        auto* copy = new CLayer(*l);
        copy->name = l->name != nullptr ? Duplicate(l->name) : nullptr;
        copy->next = nullptr;
        Layer_Insert(destination, copy);
    }
}

int32_t Layer_Count(const CRoom* room)
{
    return room->m_layerCount;
}

void Layer_AddInstance(CLayer* layer, CInstance* instance)
{
    instance->m_layerId = layer->id;
    instance->m_instFlags |= IF_ON_LAYER;
}

void Layer_AssignInstance(CRoom* room, CInstance* instance)
{
    // Rooms of the older format have no layers: a layer made here would turn
    // the room's drawing into the layer walk, which only reaches instances
    // that stand on layers.
    if (!g_WorldLayerModel || (instance->m_instFlags & IF_ON_LAYER) != 0)
        return;
    CLayer* layer = Layer_FindById(room, instance->m_layerId);
    const int32_t depth = SaturateToInt32(instance->i_depth);
    if (layer == nullptr)
        for (CLayer* l = room->m_pLayers; l != nullptr && layer == nullptr; l = l->next)
            if (l->dynamic && l->depth == depth)
                layer = l;
    if (layer == nullptr)
        layer = Layer_Add(room, depth, nullptr, true);
    Layer_AddInstance(layer, instance);
}

void Layer_AssignRoomInstances(CRoom* room)
{
    for (CInstance* i = room->m_activeHead; i != nullptr; i = i->m_pNextInRoom)
        Layer_AssignInstance(room, i);
    for (CInstance* i = room->m_deactivatedHead; i != nullptr; i = i->m_pNextInRoom)
        Layer_AssignInstance(room, i);
}

void Layer_RemoveInstance(CRoom*, CInstance* instance)
{
    instance->m_instFlags &= ~IF_ON_LAYER;
}

// ---- saved form ----------------------------------------------------------------------------------

bool Room_ReadText(VariableSaveBuffer* b, std::string* out)
{
    RValue text;
    SetUndefined(&text);
    if (!b->ReadString(&text))
        return false;
    const char* t = ValueKind(text) == VALUE_STRING ? RefString_Text(text.pRefString) : nullptr;
    if (t != nullptr)
        out->assign(t);
    ReleaseValue(&text);
    return t != nullptr;
}

void Layer_Serialise(const CLayer* layer, VariableSaveBuffer* b)
{
    b->WriteS32(layer->id);
    b->WriteString(layer->name != nullptr ? layer->name : "");
    b->WriteS32(layer->depth);
    b->WriteF32(layer->xOffset);
    b->WriteF32(layer->yOffset);
    b->WriteF32(layer->hSpeed);
    b->WriteF32(layer->vSpeed);
    b->WriteS32(layer->visible ? 1 : 0);
    b->WriteS32(layer->dynamic ? 1 : 0);
    b->WriteS32(-1);  // begin script
    b->WriteS32(-1);  // end script
    b->WriteS32(-1);  // effect
    b->WriteS32(-1);  // shader
    for (int k = 0; k < 4; ++k)
        b->WriteS32(0);  // background, tile map, sprite and tile elements
}

namespace {

// Reads n values of the given kinds ('i' s32/u32, 'f' f32, 's' string).
bool Skip(VariableSaveBuffer* b, const char* kinds)
{
    std::string text;
    for (const char* k = kinds; *k != 0; ++k) {
        int32_t i;
        float f;
        const bool ok = *k == 'f' ? b->ReadF32(&f) : *k == 's' ? Room_ReadText(b, &text) : b->ReadS32(&i);
        if (!ok)
            return false;
    }
    return true;
}

bool ReadCount(VariableSaveBuffer* b, int32_t* n)
{
    return b->ReadS32(n) && *n >= 0;
}

} // namespace

CLayer* Layer_Parse(VariableSaveBuffer* b)
{
    auto* layer = new CLayer();
    std::string name;
    int32_t visible = 0, dynamic = 0, scripts[4];
    bool ok = b->ReadS32(&layer->id) && Room_ReadText(b, &name) && b->ReadS32(&layer->depth) &&
              b->ReadF32(&layer->xOffset) && b->ReadF32(&layer->yOffset) && b->ReadF32(&layer->hSpeed) &&
              b->ReadF32(&layer->vSpeed) && b->ReadS32(&visible) && b->ReadS32(&dynamic) && b->ReadS32(&scripts[0]) &&
              b->ReadS32(&scripts[1]) && b->ReadS32(&scripts[2]) && b->ReadS32(&scripts[3]);
    ok = ok && layer->id >= 0;
    // Elements: kept in step and dropped (the in-tree list holds none).
    int32_t n = 0;
    ok = ok && ReadCount(b, &n);
    for (int32_t i = 0; ok && i < n; ++i)
        ok = Skip(b, "iiiiiffiifffi");
    ok = ok && ReadCount(b, &n);
    for (int32_t i = 0; ok && i < n; ++i) {
        int32_t w = 0, h = 0;
        ok = Skip(b, "isff") && b->ReadS32(&w) && b->ReadS32(&h) && w >= 0 && h >= 0 && Skip(b, "f");
        const int64_t cells = int64_t(w) * int64_t(h);
        for (int64_t c = 0; ok && c < cells; ++c)
            ok = Skip(b, "i");
        ok = ok && Skip(b, "i");
    }
    ok = ok && ReadCount(b, &n);
    for (int32_t i = 0; ok && i < n; ++i)
        ok = Skip(b, "ififffifff");
    ok = ok && ReadCount(b, &n);
    for (int32_t i = 0; ok && i < n; ++i)
        ok = Skip(b, "iiffiifffifii");
    if (!ok) {
        delete layer;
        return nullptr;
    }
    layer->name = Duplicate(name.c_str());
    layer->visible = visible != 0;
    layer->dynamic = dynamic != 0;
    return layer;
}
