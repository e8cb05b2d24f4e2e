#include "world/Room_Start.h"

#include "foundation/Support_Number.h"
#include "script/Code_Error.h"
#include "script/Code_Object.h"
#include "vm/Code_Main_Entries.h"
#include "world/Event_Main.h"
#include "world/Instance_Class.h"
#include "world/Object_Class.h"
#include "world/Object_Main.h"
#include "world/Room_Class.h"
#include "world/Room_Layers.h"
#include "world/Room_Main.h"
#include "world/Room_Seams.h"

int32_t RoomCurrentIndex = -1;

namespace {

void MakeBody(CInstance* instance)
{
    if (instance->m_pObject != nullptr && instance->m_pObject->m_usesPhysics &&
        InstanceHooks.createPhysicsBody != nullptr)
        InstanceHooks.createPhysicsBody(instance, instance->m_pObject);
}

void RunCode(CInstance* instance, CCode* code)
{
    if (code == nullptr)
        return;
    RValue result;
    SetUndefined(&result);
    RunCodeEntry(instance, instance, code, &result);
    ReleaseValue(&result);
}

// A stored room becomes current as it is.
void Restore(CRoom* room)
{
    for (CInstance* i = room->m_activeHead; i != nullptr; i = i->m_pNextInRoom) {
        if (i->m_pObject != nullptr && !i->InObjectLists())
            i->m_pObject->AddInstance(i);
        MakeBody(i);
        InstanceIdMap_Add(i);
        Room_TreeInsert(i);
    }
    for (CInstance* i = room->m_deactivatedHead; i != nullptr; i = i->m_pNextInRoom)
        MakeBody(i);
    Room_TreeRebuild();
}

// A carried instance left its layer with its room.
void ClearCarriedLink(CInstance* instance)
{
    instance->m_instFlags &= ~IF_ON_LAYER;
    instance->m_layerId = -1;
}

CInstance* FindActive(CRoom* room, int32_t id)
{
    for (CInstance* i = room->m_activeHead; i != nullptr; i = i->m_pNextInRoom)
        if (i->i_id == id)
            return i;
    return nullptr;
}

void TakeCarried(CRoom* room)
{
    std::vector<RoomCarriedInstance> carried;
    carried.swap(RoomCarriedInstances);
    for (RoomCarriedInstance& c : carried) {
        CInstance* instance = c.instance;
        if (CInstance* existing = FindActive(room, instance->i_id)) {
            // The stored room's own copy takes over the carried state.
            existing->CopyFrom(instance, true);
            GC_RemoveRoot(instance);
            continue;
        }
        // It stands on the layer of its old layer's name, made at its depth
        // when this room has none; without a name, on the dynamic layer at
        // its depth.
        CLayer* layer = nullptr;
        if (!c.layerName.empty() && g_WorldLayerModel) {
            layer = Layer_FindByName(room, c.layerName.c_str());
            if (layer == nullptr)
                layer = Layer_Create(room, SaturateToInt32(instance->i_depth), c.layerName.c_str());
        }
        ClearCarriedLink(instance);
        if (instance->m_pObject != nullptr && !instance->InObjectLists())
            instance->m_pObject->AddInstance(instance);
        room->InsertActiveByDepth(instance);
        InstanceIdMap_Add(instance);
        if (layer != nullptr)
            Layer_AddInstance(room, layer, instance);
        else
            Layer_AssignInstance(room, instance);
        Room_TreeInsert(instance);
    }
}

void UpdateAndRemove(CRoom* room)
{
    Room_UpdateActiveLists();
    room->RemoveMarkedInstances(false);
}

} // namespace

bool Room_StartRoom(int32_t index, bool gameStart)
{
    CRoom* definition = Room_Find(index);
    if (definition == nullptr)
        return false;
    if (RoomShellHooks.particleEffectsClear != nullptr)
        RoomShellHooks.particleEffectsClear();
    CRoom* room = Room_GetRuntime(index);
    const bool fresh = room == nullptr;
    RoomCurrentIndex = index;
    if (!fresh) {
        Room_SetCurrent(room);
        Restore(room);
    } else {
        room = new CRoom();
        Room_SetRuntime(index, room);
        Room_SetCurrent(room);
        CRoom::CopyFrom(room, definition, false, true);
    }
    // The room's elements come alive (instance elements find their
    // instances) and every instance the definition placed, or a stored room
    // holds, stands on a layer before the carried ones come in.
    Layer_RealiseRoomElements(room);
    if (RoomShellHooks.particlesRoomStart != nullptr)
        RoomShellHooks.particlesRoomStart();
    TakeCarried(room);
    if (fresh) {
        std::vector<CRoom::CreationEntry> entries;
        entries.swap(room->m_creationIds);
        for (const CRoom::CreationEntry& e : entries) {
            CInstance* instance = InstanceIdMap_Find(e.id);
            if (instance == nullptr || (instance->m_instFlags & (IF_MARKED | IF_DEFERRED_DESTROY)))
                continue;
            if (instance->m_instFlags & IF_SKIP_CREATE) {
                instance->m_instFlags &= ~IF_SKIP_CREATE;
                continue;
            }
            PerformInstanceEvent(instance, instance, EVENT_PRECREATE, 0);
            RunCode(instance, e.preCreateCode);
            PerformInstanceEvent(instance, instance, EVENT_CREATE, 0);
            RunCode(instance, e.creationCode);
            instance->m_instFlags |= IF_CREATED;
        }
    }
    UpdateAndRemove(room);
    if (gameStart) {
        PerformEventAll(EVENT_OTHER, 2);
        UpdateAndRemove(room);
    }
    if (fresh && room->m_pCreationCode != nullptr) {
        // The room's code runs with a hidden instance as self and other.
        auto* hidden = new CInstance(0, 0, 0, HiddenObjectIndex, false);
        GC_AddRoot(hidden);
        RunCode(hidden, room->m_pCreationCode);
        hidden->ReleaseProperties(false, nullptr);
        delete hidden;
    }
    PerformEventAll(EVENT_OTHER, 4);
    if (RoomShellHooks.layerEffectsRoomStart != nullptr)
        RoomShellHooks.layerEffectsRoomStart();
    UpdateAndRemove(room);
    return true;
}

void Room_EndRoom()
{
    CRoom* room = Room_Current();
    if (room == nullptr)
        return;
    for (CInstance* i = room->m_activeHead; i != nullptr;) {
        CInstance* next = i->m_pNextInRoom;
        if ((i->m_instFlags & IF_PERSISTENT) && (i->m_instFlags & IF_MARKED) == 0) {
            CLayer* layer = Layer_FindById(room, i->m_layerId);
            RoomCarriedInstances.push_back({i, layer != nullptr && layer->name != nullptr ? layer->name : ""});
            room->DetachInstance(i);
        }
        i = next;
    }
    if (RoomShellHooks.layerEffectsRoomEnd != nullptr)
        RoomShellHooks.layerEffectsRoomEnd();
    if (RoomShellHooks.particlesRoomEnd != nullptr)
        RoomShellHooks.particlesRoomEnd();
    room->RemoveMarkedInstances(true);
    // A stored room's elements let go of their live counterparts (instance
    // links, tile blocks, sequence instances) until it is entered again.
    if (room->m_persistent)
        Layer_UnrealiseRoomElements(room);
    if (!room->m_persistent) {
        Room_SetCurrent(nullptr);
        Room_SetRuntime(RoomCurrentIndex, nullptr);
    } else {
        // A stored room keeps its instances but leaves the id map and the
        // objects' lists until it is entered again.
        for (CInstance* i = room->m_activeHead; i != nullptr; i = i->m_pNextInRoom) {
            InstanceIdMap_Remove(i);
            i->LeaveObjectLists();
            CollisionTree_Remove(i);
        }
        for (CInstance* i = room->m_deactivatedHead; i != nullptr; i = i->m_pNextInRoom)
            InstanceIdMap_Remove(i);
        Room_SetCurrent(nullptr);
    }
    RoomCurrentIndex = -1;
}
