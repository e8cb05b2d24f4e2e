/*
 * Defines the world's shared globals and the in-tree room, whose instance lists are doubly linked
 * through each instance's room links. Every link change bumps g_RoomListEpoch, so code holding a
 * copy of a list can tell when it has gone stale. WorldRoomLists inserts active instances by depth
 * and appends deactivated ones at the tail. IF_IN_DEACTIVATED_LIST records which list holds an
 * instance, so Remove and ReinsertByDepth act on the right one. The three collision-tree calls
 * forward to a hook when one is set, and otherwise to the core tree.
 */
#include "world/World_Seams.h"

#include "world/Collision_Tree.h"
#include "world/Instance_Class.h"
#include "world/Object_Class.h"
#include "script/Code_Object.h"

WorldRoom* g_pCurrentRoom = nullptr;
uint64_t g_RoomListEpoch = 0;
const void* g_InstanceQuietRoom = nullptr;
CollisionTreeHooksT CollisionTreeHooks;
bool CollisionTreeAllInstances = false;
InstanceHooksT InstanceHooks;
TimelineHooksT TimelineHooks;

// ---- the in-tree room -------------------------------------------------------------------------

namespace {

// Neighbours are patched first. Head or tail moves only when the instance was first or last on
// this list. Clearing its own links at the end leaves it ready for a fresh insert.
void Unlink(CInstance* instance, CInstance*& head, CInstance*& tail)
{
    ++g_RoomListEpoch;
    if (instance->m_pPrevInRoom != nullptr)
        instance->m_pPrevInRoom->m_pNextInRoom = instance->m_pNextInRoom;
    else if (head == instance)
        head = instance->m_pNextInRoom;
    if (instance->m_pNextInRoom != nullptr)
        instance->m_pNextInRoom->m_pPrevInRoom = instance->m_pPrevInRoom;
    else if (tail == instance)
        tail = instance->m_pPrevInRoom;
    instance->m_pNextInRoom = instance->m_pPrevInRoom = nullptr;
}

} // namespace

void RoomList_InsertByDepth(CInstance*& head, CInstance*& tail, CInstance* instance)
{
    ++g_RoomListEpoch;
    instance->NoteMotion();
    // The list depth is kept apart from i_depth, so the order stays consistent even after i_depth
    // changes, until ReinsertByDepth runs.
    instance->m_listDepth = instance->i_depth;
    CInstance* after = tail;
    // Scans back from the tail past strictly deeper instances, so equal depths keep insertion
    // order. Depths 1, 3, 3, 5 plus a new 3 put it between the second 3 and the 5. When nothing is
    // at most its depth, it becomes the head.
    while (after != nullptr && after->m_listDepth > instance->m_listDepth)
        after = after->m_pPrevInRoom;
    instance->m_pPrevInRoom = after;
    instance->m_pNextInRoom = after != nullptr ? after->m_pNextInRoom : head;
    if (instance->m_pNextInRoom != nullptr)
        instance->m_pNextInRoom->m_pPrevInRoom = instance;
    else
        tail = instance;
    if (after != nullptr)
        after->m_pNextInRoom = instance;
    else
        head = instance;
}

void RoomList_Append(CInstance*& head, CInstance*& tail, CInstance* instance)
{
    ++g_RoomListEpoch;
    instance->m_pNextInRoom = nullptr;
    instance->m_pPrevInRoom = tail;
    if (tail != nullptr)
        tail->m_pNextInRoom = instance;
    else
        head = instance;
    tail = instance;
}

void WorldRoomLists::AddActive(CInstance* instance)
{
    RoomList_InsertByDepth(m_activeHead, m_activeTail, instance);
}

void WorldRoomLists::AddDeactivated(CInstance* instance)
{
    RoomList_Append(m_deactivatedHead, m_deactivatedTail, instance);
    instance->m_instFlags |= IF_IN_DEACTIVATED_LIST;
}

void WorldRoomLists::Remove(CInstance* instance)
{
    // The flag, not a search, picks the list, so the flag must match the list the instance is
    // actually on.
    if (instance->m_instFlags & IF_IN_DEACTIVATED_LIST) {
        Unlink(instance, m_deactivatedHead, m_deactivatedTail);
        instance->m_instFlags &= ~IF_IN_DEACTIVATED_LIST;
    } else {
        Unlink(instance, m_activeHead, m_activeTail);
    }
}

void WorldRoomLists::ReinsertByDepth(CInstance* instance)
{
    // Deactivated instances are not depth ordered, so they are left in place.
    if (instance->m_instFlags & IF_IN_DEACTIVATED_LIST)
        return;
    Unlink(instance, m_activeHead, m_activeTail);
    AddActive(instance);
}

CInstance* WorldRoomLists::CreateInstanceAtDepth(float depth, int32_t objectIndex, float x, float y)
{
    // Pre-increment gives each new instance the next id before it enters the id map, the GC roots
    // and the active list.
    auto* instance = new CInstance(x, y, ++InstanceId, objectIndex, true);
    instance->i_depth = depth;
    InstanceIdMap_Add(instance);
    GC_AddRoot(instance);
    AddActive(instance);
    return instance;
}

// ---- the collision tree ---------------------------------------------------------------------

void CollisionTree_MarkDirty(CInstance* instance)
{
    // A set hook replaces the core tree entirely; the core call is skipped.
    if (CollisionTreeHooks.markDirty != nullptr) {
        CollisionTreeHooks.markDirty(instance);
        return;
    }
    CollisionTree_MarkDirtyCore(instance);
}

void CollisionTree_Remove(CInstance* instance)
{
    if (CollisionTreeHooks.remove != nullptr) {
        CollisionTreeHooks.remove(instance);
        return;
    }
    CollisionTree_RemoveCore(instance);
}

void CollisionTree_UpdateEntry(CInstance* instance, const float* oldBox)
{
    if (CollisionTreeHooks.updateEntry != nullptr) {
        CollisionTreeHooks.updateEntry(instance, oldBox);
        return;
    }
    CollisionTree_UpdateEntryCore(instance, oldBox);
}
