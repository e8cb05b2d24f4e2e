/*
 * Walks the instances a with-target names, as a small state machine kept in WithIterator. Init
 * picks the starting state from the target: a single instance (-1), the room's active list (-2),
 * or the staged walk of an object's instances (0 to 3). Current moves forward within a stage to
 * the next match and falls through to later stages when one runs out. Next steps past what Current
 * returned, so each Next must follow a Current.
 */
#include "world/With_Iterator.h"

#include "script/Code_GC.h"
#include "world/Instance_Class.h"
#include "world/Object_Main.h"
#include "world/World_Seams.h"

bool Instance_MatchesTarget(const CInstance* instance, int32_t target)
{
    // Parent links never loop (cut at load); the bound guards run-time changes.
    int32_t steps = 0;
    // The step cap ends the walk after at most Object_Count()+1 links, even if a parent chain was
    // made to loop at run time.
    for (const CGameObject* o = instance->m_pObject; o != nullptr && steps <= Object_Count(); o = o->m_pParent, ++steps)
        if (o->m_index == target)
            return true;
    return false;
}

void WithIterator_Init(WithIterator* it, int32_t target, VXObjectBase* self, VXObjectBase* other,
                       bool includeDeactivated)
{
    *it = WithIterator{};
    it->target = target;
    it->includeDeactivated = includeDeactivated;
    // Default state is single; for -3 with no room, single stays null, so Current returns null at
    // once.
    it->state = -1;
    switch (target) {
    case -5: it->single = g_pGlobalObject; return;
    case -3:
        if (g_pCurrentRoom != nullptr) {
            it->activeCursor = g_pCurrentRoom->ActiveHead();
            it->state = -2;
        }
        return;
    case -2: it->single = other; return;
    case -1: it->single = self; return;
    default: break;
    }
    // Targets above 99999 are instance ids, looked up directly rather than matched by object.
    if (target > 99999) {
        it->single = InstanceIdMap_Find(target);
        return;
    }
    it->state = 0;
    // A negative target not handled above gets no object, so state 0 with a null cursor ends the
    // walk immediately.
    it->object = target >= 0 ? Object_Get(target) : nullptr;
    if (it->object != nullptr) {
        it->listCursor = it->object->m_allInstances.head;
        // An empty all-list, or a head node with no item, goes straight to the pending
        // object-change list.
        if (it->listCursor == nullptr || it->listCursor->item == nullptr) {
            it->state = 1;
            it->index = 0;
        }
    }
}

VXObjectBase* WithIterator_Current(WithIterator* it)
{
    for (;;) {
        switch (it->state) {
        case -2: return it->activeCursor;
        case -1: return it->single;
        case 0: return it->listCursor != nullptr ? it->listCursor->item : nullptr;
        case 1: {
            const InstancePendingList& list = PendingInstanceLists.objectChange;
            // The index is left on the match, so Next's increment is what skips it.
            for (; it->index < list.count; ++it->index)
                if (Instance_MatchesTarget(list.items[it->index], it->target))
                    return list.items[it->index];
            it->state = 2;
            it->index = 0;
            continue;
        }
        case 2: {
            const InstancePendingList& list = PendingInstanceLists.activation;
            for (; it->index < list.count; ++it->index) {
                CInstance* instance = list.items[it->index];
                // Only entries still flagged as deactivated count here.
                if ((instance->m_instFlags & IF_IN_DEACTIVATED_LIST) && Instance_MatchesTarget(instance, it->target))
                    return instance;
            }
            it->state = 3;
            it->index = 0;
            // State is already 3, so later calls also return null without includeDeactivated.
            if (!it->includeDeactivated)
                return nullptr;
            it->deactivatedCursor = g_pCurrentRoom != nullptr ? g_pCurrentRoom->DeactivatedHead() : nullptr;
            continue;
        }
        case 3:
            if (!it->includeDeactivated)
                return nullptr;
            for (; it->deactivatedCursor != nullptr; it->deactivatedCursor = it->deactivatedCursor->m_pNextInRoom)
                if (Instance_MatchesTarget(it->deactivatedCursor, it->target))
                    return it->deactivatedCursor;
            return nullptr;
        default: return nullptr;
        }
    }
}

void WithIterator_Next(WithIterator* it)
{
    switch (it->state) {
    case -2:
        if (it->activeCursor != nullptr)
            it->activeCursor = it->activeCursor->m_pNextInRoom;
        break;
    case -1: it->single = nullptr; break;
    case 0:
        it->listCursor = it->listCursor != nullptr ? it->listCursor->next : nullptr;
        if (it->listCursor == nullptr || it->listCursor->item == nullptr) {
            it->state = 1;
            it->index = 0;
        }
        break;
    case 1:
        // Current finds the next match from this index, so a plain increment suffices.
        if (it->index < PendingInstanceLists.objectChange.count) {
            ++it->index;
        } else {
            it->state = 2;
            it->index = 0;
        }
        break;
    case 2:
        if (it->index < PendingInstanceLists.activation.count) {
            ++it->index;
        } else {
            it->state = 3;
            it->index = 0;
        }
        break;
    case 3:
        if (it->deactivatedCursor != nullptr)
            it->deactivatedCursor = it->deactivatedCursor->m_pNextInRoom;
        break;
    default: break;
    }
}
