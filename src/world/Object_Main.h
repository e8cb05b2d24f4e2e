// The table of object definitions (ObjectMap), the OBJT chunk reader, the
// per-event object lists and the collision pairs.
//
// Invariants:
// - the map is keyed by object index (512 chained buckets, bucket = index &
//   511, new nodes at a bucket's tail); the object count is the number of
//   indices handed out, holes included;
// - a parent chain never loops: the reader cuts a loop where it closes (with
//   a console line), so every walk up the parents ends;
// - the event lists hold object indices in ascending order; their storage
//   survives rebuilds, only the counts are reset.
//
// Callers: the second loader pass (Object_Init, Object_Load), game
// preparation (Object_Prepare), game start (Object_CreateEventLists), the
// dispatcher and instances (lookups), module end. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "world/Instance_Class.h"
#include "world/Object_Class.h"

// ---- the table ----------------------------------------------------------------------------

void Object_Init();
// Reads the OBJT payload. file/fileSize: the whole game data file (offsets
// are from its first byte); version: the header's format version byte;
// optionWord: the header's 64-bit option word. Every offset and count is
// checked against the file: a bad chunk is a load error (CodeLoad_Fail).
bool Object_Load(const uint8_t* chunk, size_t chunkSize, const uint8_t* file, size_t fileSize, uint8_t version,
                 uint64_t optionWord);
// A new empty definition "__VXInternalObject__<index>" at index = count.
int32_t Object_Add();
void Object_Prepare();
bool Object_Exists(int32_t index);
// The definition of an index, or null.
CGameObject* Object_Get(int32_t index);
const char* Object_GetName(int32_t index);  // "<undefined>" when none
int32_t Object_FindByName(const char* name);
bool Object_HasAncestor(CGameObject* definition, int32_t index);
bool Object_Delete(int32_t index);
void Object_FreeAll();
void Object_ClearAllInstanceLists();
int32_t Object_Count();

extern int32_t HiddenObjectIndex;
// Bit 31 of sprite words whose bits 28-30 are clear (the timing overlay's
// asterisk).
extern uint32_t ObjectMarkerWord;
// Some object is managed (set by the reader); read by CreateColPairs.
extern bool g_ObjectAnyManaged;
// The header's 64-bit option word as the reader last saw it (bit 57:
// collision pairs are wanted).
extern uint64_t g_ObjectHeaderOptions;

// ---- event lists ----------------------------------------------------------------------------

constexpr int32_t OBJECT_EVENT_SUBTYPES = 256;

struct ObjectEventList {
    int32_t count = 0;
    int32_t capacity = 0;
    int32_t* items = nullptr;
};
// The list of objects having event (type, subtype); null outside 0..14 x
// 0..255.
ObjectEventList* Object_EventList(int32_t type, int32_t subtype);
// Calls visit(instance) for each instance of every object listed for event
// (type, subtype), as the event walks take them: each object's own instance
// list from its head, the next node read before the visit, and the list's
// count read again after every object, so objects an event adds take part.
// Object_ForEachListedInstanceOf passes the listed object the instance was
// reached through too: visit(instance, objectIndex, object).
template <typename Visit>
void Object_ForEachListedInstanceOf(int32_t type, int32_t subtype, Visit visit)
{
    ObjectEventList* list = Object_EventList(type, subtype);
    if (list == nullptr)
        return;
    for (int32_t i = 0; i < list->count; ++i) {
        const int32_t index = list->items[i];
        CGameObject* object = Object_Get(index);
        if (object == nullptr)
            continue;
        for (SLinkedListNode* node = object->m_instances.head; node != nullptr;) {
            // Every node of an own list is its instance's own node, whose
            // link ends the instance's walk line: the walk reads that one
            // line an instance and not the node's item.
            CInstance* const instance = CInstance::FromOwnNode(node);
            SLinkedListNode* const next = node->next;
            // A visit (an event's run) lasts long enough to bring in the
            // line of the instance after the next one; the next one's line,
            // asked for by the visit before, is read here.
            if (next != nullptr)
                __builtin_prefetch(next->next);
            visit(instance, index, object);
            node = next;
        }
    }
}
template <typename Visit>
inline void Object_ForEachListedInstance(int32_t type, int32_t subtype, Visit visit)
{
    Object_ForEachListedInstanceOf(type, subtype, [&](CInstance* instance, int32_t, CGameObject*) { visit(instance); });
}

void Object_CreateEventLists();
void Object_BuildEventList(int32_t type, int32_t maximum);
void Object_FreeEventLists();
void CreateColPairs();
// Whether the unordered pair (a, b) has a collision event between them.
bool Object_HasCollisionPair(int32_t a, int32_t b);
int32_t Object_CollisionPairCount();
