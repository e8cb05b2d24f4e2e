/*
 * Owns the table of object definitions, a 512-bucket hash of doubly linked nodes keyed by object
 * index. Object_Load reads the OBJT chunk: for each non-zero offset it makes a definition, maps
 * it, and reads the entry with bounds checks through Reader. Events come from NewEvent, which
 * records each CEvent so that FreeEvents can delete it and its code at the end. Once every entry
 * has loaded, ResolveParents cuts looping parent links, wires parent pointers and child maps,
 * inherits events and then expands collision events, in that order; a hidden internal object is
 * then appended. Object_FreeAll deletes the definitions, the map and the events, and Object_Init
 * calls it first.
 */
#include "world/Object_Main.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "foundation/MemoryManager.h"
#include "foundation/Support_Bytes.h"
#include "foundation/Support_Console.h"
#include "foundation/Support_Timing.h"
#include "vm/Code_Load.h"
#include "vm/Code_Main_Entries.h"
#include "world/Instance_Class.h"

// The index Object_Add gave the internal object after the last load.
int32_t HiddenObjectIndex = 0;
// Collects the top bit of sprite words that LoadEntry strips.
uint32_t ObjectMarkerWord = 0;
bool g_ObjectAnyManaged = false;
// All bits stay set until Object_Load stores the header word; CreateColPairs tests one of them.
uint64_t g_ObjectHeaderOptions = ~uint64_t(0);

namespace {

struct ObjectMapNode {
    ObjectMapNode* prev;
    ObjectMapNode* next;
    int32_t index;
    CGameObject* definition;
};
struct ObjectMapBucket {
    ObjectMapNode* first;
    ObjectMapNode* last;
};
// A power of two, so index & 511 picks the bucket: index 1000 goes to bucket 488, and -1 to bucket
// 511.
constexpr int32_t kBuckets = 512;

ObjectMapBucket* g_map = nullptr;
// Counts index slots, including gaps left by zero offsets and added objects, not live definitions;
// Object_Delete does not lower it.
int32_t g_objectCount = 0;

// Every CEvent the reader made: they live until module end.
CEvent** g_events = nullptr;
int32_t g_eventCount = 0, g_eventCapacity = 0;

CEvent* NewEvent(int32_t owner)
{
    if (g_eventCount == g_eventCapacity) {
        // Starts at 64 and doubles.
        g_eventCapacity = g_eventCapacity == 0 ? 64 : g_eventCapacity * 2;
        g_events = static_cast<CEvent**>(KILN_REALLOC(g_events, sizeof(CEvent*) * size_t(g_eventCapacity)));
    }
    auto* event = new CEvent(owner);
    g_events[g_eventCount++] = event;
    return event;
}

void FreeEvents()
{
    for (int32_t i = 0; i < g_eventCount; ++i) {
        // Each event's code is deleted with it; definitions' maps hold only pointers into this
        // list.
        delete g_events[i]->m_code;
        delete g_events[i];
    }
    KILN_FREE(g_events);
    g_events = nullptr;
    g_eventCount = g_eventCapacity = 0;
}

ObjectMapNode* FindNode(int32_t index)
{
    if (g_map == nullptr)
        return nullptr;
    // The bucket chain is walked linearly from its head.
    for (ObjectMapNode* n = g_map[index & (kBuckets - 1)].first; n != nullptr; n = n->next)
        if (n->index == index)
            return n;
    return nullptr;
}

void MapInsert(int32_t index, CGameObject* definition)
{
    // There is no duplicate check: a second node for the same index goes at the tail, and FindNode
    // keeps returning the earlier one.
    auto* node = static_cast<ObjectMapNode*>(KILN_ALLOC(sizeof(ObjectMapNode), false));
    ObjectMapBucket& bucket = g_map[index & (kBuckets - 1)];
    node->prev = bucket.last;
    node->next = nullptr;
    node->index = index;
    node->definition = definition;
    if (bucket.last != nullptr)
        bucket.last->next = node;
    else
        bucket.first = node;
    bucket.last = node;
}

// Unlinks in constant time through prev and frees only the node, never the definition.
void MapUnlink(ObjectMapNode* node)
{
    ObjectMapBucket& bucket = g_map[node->index & (kBuckets - 1)];
    if (node->prev != nullptr)
        node->prev->next = node->next;
    else
        bucket.first = node->next;
    if (node->next != nullptr)
        node->next->prev = node->prev;
    else
        bucket.last = node->prev;
    KILN_FREE(node);
}

template <typename F>
void ForEachDefinition(F fn)
{
    // Visits bucket by bucket and then in insertion order, not in index order.
    if (g_map == nullptr)
        return;
    for (int32_t b = 0; b < kBuckets; ++b)
        for (ObjectMapNode* n = g_map[b].first; n != nullptr; n = n->next)
            if (n->definition != nullptr)
                fn(n->definition);
}

// ---- the reader ------------------------------------------------------------------------------

struct Reader {
    const uint8_t* file;
    size_t size;
    // A record of n bytes at offset lies inside the file.
    bool Fits(uint64_t offset, uint64_t n) const { return offset <= size && n <= size - offset; }
};

bool LoadEntry(const Reader& r, CGameObject* object, uint32_t entryOffset, uint8_t version)
{
    const int32_t i = object->m_index;
    // 36 bytes is the fixed head of an entry: name, sprite, flags, depth, parent and mask words.
    if (!r.Fits(entryOffset, 36))
        return CodeLoad_Fail("OBJT: entry %d (file offset %u) does not lie inside the file", i, entryOffset);
    const uint8_t* e = r.file + entryOffset;
    // Defaults are applied before the fields are read, so a reload keeps nothing from an earlier
    // one.
    object->Clear();
    bool ok = true;
    const char* name = CodeLoad_FileText(CodeLoadFile{const_cast<uint8_t*>(r.file), r.size}, Bytes_LoadU32(e), &ok);
    if (!ok)
        return CodeLoad_Fail("OBJT: the name of object %d is not a text inside the file", i);
    object->SetName(name);

    const uint32_t sprite = Bytes_LoadU32(e + 4);
    // When bits 28 to 30 are all clear, the top bit moves into ObjectMarkerWord and is stripped:
    // 0x80000005 gives sprite 5. Otherwise the whole word is kept.
    if ((sprite & 0x70000000u) == 0) {
        ObjectMarkerWord |= sprite & 0x80000000u;
        object->m_spriteIndex = static_cast<int32_t>(sprite & 0x7FFFFFFFu);
    } else {
        object->m_spriteIndex = static_cast<int32_t>(sprite);
    }
    // A nonzero word sets the bit and a zero word clears it, so each default from Clear is
    // overwritten.
    auto flag = [&](uint32_t at, uint32_t bit) {
        if (Bytes_LoadU32(e + at) != 0)
            object->m_flags |= bit;
        else
            object->m_flags &= ~bit;
    };
    flag(8, OBJECT_FLAG_VISIBLE);
    flag(12, OBJECT_FLAG_MANAGED);
    if (object->m_flags & OBJECT_FLAG_MANAGED)
        g_ObjectAnyManaged = true;
    flag(16, OBJECT_FLAG_SOLID);
    object->m_depth = static_cast<int32_t>(Bytes_LoadU32(e + 20));
    flag(24, OBJECT_FLAG_PERSISTENT);
    object->m_parentIndex = static_cast<int32_t>(Bytes_LoadU32(e + 28));
    object->m_maskIndex = static_cast<int32_t>(Bytes_LoadU32(e + 32));

    uint64_t at = entryOffset + 36;
    // The physics block exists only from version 6; from version 9 it is 48 bytes, adding
    // friction, awake and kinematic, and before that it is 36.
    if (version >= 6) {
        const uint64_t fixed = version >= 9 ? 48 : 36;
        if (!r.Fits(at, fixed))
            return CodeLoad_Fail("OBJT: the physics block of object %d runs past the end of the file", i);
        const uint8_t* p = r.file + at;
        // memcpy reads a float at any alignment.
        auto f32 = [&](size_t off) {
            float v;
            memcpy(&v, p + off, 4);
            return v;
        };
        object->m_usesPhysics = Bytes_LoadU32(p) != 0;
        object->m_sensor = Bytes_LoadU32(p + 4) != 0;
        object->m_shape = static_cast<int32_t>(Bytes_LoadU32(p + 8));
        object->m_density = f32(12);
        object->m_restitution = f32(16);
        object->m_collisionGroup = static_cast<int32_t>(Bytes_LoadU32(p + 20));
        object->m_linearDamping = f32(24);
        object->m_angularDamping = f32(28);
        const uint32_t points = Bytes_LoadU32(p + 32);
        if (version >= 9) {
            object->m_friction = f32(36);
            object->m_awake = Bytes_LoadU32(p + 40) != 0;
            object->m_kinematic = Bytes_LoadU32(p + 44) != 0;
        } else {
            const uint32_t bits = 0x3E4CCCCD;  // 0.2
            memcpy(&object->m_friction, &bits, 4);
            object->m_awake = 1;
            object->m_kinematic = 0;
        }
        at += fixed;
        // Each shape point takes 8 bytes, two floats; the product is formed in 64 bits so a large
        // count cannot wrap.
        if (!r.Fits(at, uint64_t(points) * 8))
            return CodeLoad_Fail("OBJT: the %u shape points of object %d run past the end of the file", points, i);
        object->m_pointCount = static_cast<int32_t>(points);
        // Any shape from an earlier load is released before being replaced.
        KILN_FREE(object->m_pShapePoints);
        object->m_pShapePoints = nullptr;
        if (points > 0) {
            object->m_pShapePoints = static_cast<float*>(KILN_ALLOC(size_t(points) * 8, false));
            memcpy(object->m_pShapePoints, r.file + at, size_t(points) * 8);
        }
        at += uint64_t(points) * 8;
    }

    if (!r.Fits(at, 4))
        return CodeLoad_Fail("OBJT: the event table of object %d runs past the end of the file", i);
    // The event table is a count followed by that many offsets; the position t of an offset is
    // used as the event type.
    const uint32_t typeCount = Bytes_LoadU32(r.file + at);
    if (!r.Fits(at + 4, uint64_t(typeCount) * 4))
        return CodeLoad_Fail("OBJT: the %u event types of object %d run past the end of the file", typeCount, i);
    for (uint32_t t = 0; t < typeCount; ++t) {
        const uint32_t typeOffset = Bytes_LoadU32(r.file + at + 4 + 4 * uint64_t(t));
        if (!r.Fits(typeOffset, 4))
            return CodeLoad_Fail("OBJT: event type %u of object %d lies outside the file", t, i);
        // Each type list is a count followed by offsets to event records of subtype, action count
        // and action offsets.
        const uint32_t eventCount = Bytes_LoadU32(r.file + typeOffset);
        if (!r.Fits(uint64_t(typeOffset) + 4, uint64_t(eventCount) * 4))
            return CodeLoad_Fail("OBJT: the %u events of type %u of object %d run past the end of the file",
                                 eventCount, t, i);
        for (uint32_t k = 0; k < eventCount; ++k) {
            const uint32_t eventOffset = Bytes_LoadU32(r.file + typeOffset + 4 + 4 * uint64_t(k));
            if (!r.Fits(eventOffset, 8))
                return CodeLoad_Fail("OBJT: event %u of type %u of object %d lies outside the file", k, t, i);
            const int32_t subtype = static_cast<int32_t>(Bytes_LoadU32(r.file + eventOffset));
            const uint32_t actionCount = Bytes_LoadU32(r.file + eventOffset + 4);
            if (!r.Fits(uint64_t(eventOffset) + 8, uint64_t(actionCount) * 4))
                return CodeLoad_Fail("OBJT: the actions of event (%u, %d) of object %d run past the end of the file",
                                     t, subtype, i);
            const uint8_t* firstAction = nullptr;
            // Only the first action is read; its word at byte 32 is the code index.
            if (actionCount > 0) {
                const uint32_t actionOffset = Bytes_LoadU32(r.file + eventOffset + 8);
                if (!r.Fits(actionOffset, 36))
                    return CodeLoad_Fail("OBJT: the action of event (%u, %d) of object %d lies outside the file", t,
                                         subtype, i);
                firstAction = r.file + actionOffset;
                const uint32_t codeIndex = Bytes_LoadU32(firstAction + 32);
                // Checked only when a code chunk exists, the same condition under which CreateCode
                // uses the index.
                if (g_CodeChunk.file != nullptr && codeIndex >= uint32_t(g_CodeChunk.count))
                    return CodeLoad_Fail("OBJT: event (%u, %d) of object %d names code entry %u of %d", t, subtype,
                                         i, codeIndex, g_CodeChunk.count);
            }
            // The event's owner is this object's index, which FindOwnEvent and
            // RemoveInheritedEvents test.
            CEvent* event = NewEvent(i);
            event->CreateCode(firstAction);
            object->AddEvent(static_cast<int32_t>(t), subtype, event);
        }
    }
    return true;
}

void ResolveParents()
{
    // A parent chain that loops would make every walk up the parents endless:
    // the link that closes a loop is cut.
    ForEachDefinition([](CGameObject* o) {
        int32_t steps = 0;
        // The walk ends when it reaches o again or takes more steps than there are objects; either
        // way o's own link is cut. Parent indices outside 0 to 99999 end the walk.
        for (int32_t p = o->m_parentIndex; p >= 0 && p <= 99999; ++steps) {
            if (p == o->m_index || steps > g_objectCount) {
                g_pConsole->Output("Object %s (%d) is its own ancestor: its parent link is cut\n",
                                   o->m_pName != nullptr ? o->m_pName : "<unnamed>", o->m_index);
                o->m_parentIndex = -1;
                break;
            }
            CGameObject* parent = Object_Get(p);
            // A parent index with no definition ends the walk without cutting anything.
            if (parent == nullptr)
                break;
            p = parent->m_parentIndex;
        }
    });
    // Runs after all cutting, so no parent pointer or child entry is made for a cut link.
    ForEachDefinition([](CGameObject* o) {
        const int32_t p = o->m_parentIndex;
        if (p < 0 || p > 99999)
            return;
        CGameObject* parent = Object_Get(p);
        if (parent == nullptr)
            return;
        o->m_pParent = parent;
        parent->m_pChildren->Insert(o->m_index, o);
    });
    const int64_t start = Timing_Time();
    // Every object inherits before any expands, so expansion sees inherited collision events.
    ForEachDefinition([](CGameObject* o) { o->InheritEvents(); });
    ForEachDefinition([](CGameObject* o) { o->ExpandCollisionEvents(); });
    g_pConsole->Output("Collision Event time(microsecs)=%ld\n", static_cast<long>(Timing_Time() - start));
}

} // namespace

// ---- the table ----------------------------------------------------------------------------

void Object_Init()
{
    // Re-initialising drops the previous table and every event first.
    Object_FreeAll();
    g_objectCount = 0;
    g_map = static_cast<ObjectMapBucket*>(KILN_ALLOC(sizeof(ObjectMapBucket) * kBuckets, true));
}

bool Object_Load(const uint8_t* chunk, size_t chunkSize, const uint8_t* file, size_t fileSize, uint8_t version,
                 uint64_t optionWord)
{
    if (g_map == nullptr)
        Object_Init();
    // Stored before any check, so it holds even when the load then fails.
    g_ObjectHeaderOptions = optionWord;
    if (chunkSize < 4)
        return CodeLoad_Fail("OBJT: the chunk of %zu bytes has no count", chunkSize);
    const uint32_t count = Bytes_LoadU32(chunk);
    // The bound is both the chunk size, at 4 bytes per offset after the 4-byte count, and 100000;
    // a 40-byte chunk holds at most 9.
    if (count > (chunkSize - 4) / 4 || count > 100000)
        return CodeLoad_Fail("OBJT: the chunk of %zu bytes cannot hold %u objects", chunkSize, count);
    const Reader r{file, fileSize};
    // Set before the entries load, so Object_Add numbers the hidden object after the last slot.
    g_objectCount = static_cast<int32_t>(count);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t offset = Bytes_LoadU32(chunk + 4 + 4 * size_t(i));
        // A zero offset leaves a gap: no definition exists, but the index is still counted.
        if (offset == 0)
            continue;
        auto* object = new CGameObject(static_cast<int32_t>(i));
        // The definition is mapped before it is read, so on failure Object_FreeAll still deletes
        // it.
        MapInsert(static_cast<int32_t>(i), object);
        // A failure returns at once: definitions read so far remain, parents stay unresolved and
        // no hidden object is made.
        if (!LoadEntry(r, object, offset, version))
            return false;
    }
    ResolveParents();
    // Added after ResolveParents, so the hidden object has no parent and inherits nothing.
    HiddenObjectIndex = Object_Add();
    return true;
}

int32_t Object_Add()
{
    if (g_map == nullptr)
        Object_Init();
    // The new index is the slot count, so an index freed by Object_Delete is not reused here.
    const int32_t index = g_objectCount;
    auto* object = new CGameObject(index);
    char name[48];
    // 48 bytes holds the prefix, any int32 and the terminator.
    snprintf(name, sizeof name, "__VXInternalObject__%d", index);
    object->SetName(name);
    MapInsert(index, object);
    ++g_objectCount;
    return index;
}

void Object_Prepare()
{
    g_pDummyConsole->Output("Preparing %d objects:\n", g_objectCount);
}

bool Object_Exists(int32_t index)
{
    return Object_Get(index) != nullptr;
}

CGameObject* Object_Get(int32_t index)
{
    ObjectMapNode* node = FindNode(index);
    return node != nullptr ? node->definition : nullptr;
}

const char* Object_GetName(int32_t index)
{
    CGameObject* o = Object_Get(index);
    return o != nullptr && o->m_pName != nullptr ? o->m_pName : "<undefined>";
}

int32_t Object_FindByName(const char* name)
{
    if (g_map == nullptr || name == nullptr)
        return -1;
    // A linear scan over every bucket: with repeated names, the first match in bucket order wins,
    // which need not be the lowest index.
    for (int32_t b = 0; b < kBuckets; ++b)
        for (ObjectMapNode* n = g_map[b].first; n != nullptr; n = n->next)
            if (n->definition != nullptr && n->definition->m_pName != nullptr &&
                strcmp(n->definition->m_pName, name) == 0)
                return n->definition->m_index;
    return -1;
}

bool Object_HasAncestor(CGameObject* definition, int32_t index)
{
    if (definition == nullptr)
        return false;
    // Bounded by the count as well: a parent changed at run time could
    // close a loop after the load-time check.
    int32_t steps = 0;
    // The walk starts at the parent, so a definition is not its own ancestor.
    for (int32_t p = definition->m_parentIndex; p >= 0 && steps <= g_objectCount; ++steps) {
        if (p == index)
            return true;
        CGameObject* parent = Object_Get(p);
        if (parent == nullptr)
            return false;
        p = parent->m_parentIndex;
    }
    return false;
}

bool Object_Delete(int32_t index)
{
    ObjectMapNode* node = FindNode(index);
    // Deleting an index with no definition still reports success.
    if (node == nullptr)
        return true;
    CGameObject* definition = node->definition;
    MapUnlink(node);
    // No definition keeps a pointer to the one going.
    ForEachDefinition([definition](CGameObject* o) {
        if (o->m_pParent == definition)
            o->m_pParent = nullptr;
        o->m_pChildren->Remove(definition->m_index);
    });
    delete definition;
    return true;
}

void Object_FreeAll()
{
    if (g_map != nullptr) {
        // The hidden object goes through Object_Delete first; the rest are then deleted without
        // unlinking one another, since all of them go.
        Object_Delete(HiddenObjectIndex);
        for (int32_t b = 0; b < kBuckets; ++b) {
            ObjectMapNode* n = g_map[b].first;
            while (n != nullptr) {
                ObjectMapNode* next = n->next;
                delete n->definition;
                KILN_FREE(n);
                n = next;
            }
        }
        KILN_FREE(g_map);
        g_map = nullptr;
    }
    HiddenObjectIndex = 0;
    g_objectCount = 0;
    g_ObjectAnyManaged = false;
    ObjectMarkerWord = 0;
    // Events are freed last, once no definition can still point at them.
    FreeEvents();
}

void Object_ClearAllInstanceLists()
{
    // Only the intrusive lists are detached; the instances themselves are untouched.
    ForEachDefinition([](CGameObject* o) { o->ClearInstanceLists(); });
}

int32_t Object_Count()
{
    return g_objectCount;
}
