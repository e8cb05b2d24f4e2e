// The with-iterator: turns a target number (an instance id, an object index
// meaning its instances and its descendants', or self, other, all, global)
// into a sequence of instances. It does not filter: callers skip what they
// must (usually any of IF_EXCLUDED).
//
// Order for an object target: the object's all-instances list (joining
// order), then instances changed into it during this step (pending
// object-change list), then deactivated ones being activated in this step,
// then, when asked, the room's remaining deactivated instances of it. For
// all (-3): the room's active list.
//
// Callers loop: Current; stop at null; Next; then use the instance taken
// (which may then be destroyed or moved without breaking the walk).
#pragma once

#include <cstdint>

class CInstance;
class CGameObject;
class VXObjectBase;
struct SLinkedListNode;

struct WithIterator {
    SLinkedListNode* listCursor;
    CInstance* activeCursor;
    CInstance* deactivatedCursor;
    CGameObject* object;
    VXObjectBase* single;
    int32_t target;
    // -2 room's active list, -1 single, 0 object's all-list, 1 pending
    // object-change list, 2 pending activation list, 3 room's deactivated list.
    int32_t state;
    int32_t index;
    bool includeDeactivated;
};

void WithIterator_Init(WithIterator* it, int32_t target, VXObjectBase* self, VXObjectBase* other,
                       bool includeDeactivated);
VXObjectBase* WithIterator_Current(WithIterator* it);
void WithIterator_Next(WithIterator* it);

// Whether the instance has an object whose index, or an ancestor's, is target.
bool Instance_MatchesTarget(const CInstance* instance, int32_t target);
