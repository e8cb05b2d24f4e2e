/*
 * Keeps, for each event type and subtype, the ascending indices of objects whose event map holds
 * that key, inherited entries included, so dispatch can walk only those objects. It also keeps a
 * set of unordered pairs of object indices joined by a collision event. Object_CreateEventLists
 * rebuilds all of this from the definitions as they stand when it runs: it builds every
 * non-collision type, empties the collision lists, then runs CreateColPairs. That pass flags the
 * objects taking part in collisions and fills the pair set only when the game needs one.
 * Object_FreeEventLists releases every list and the set.
 */
#include <cinttypes>
#include <cstring>

#include "foundation/MemoryManager.h"
#include "foundation/Support_Console.h"
#include "foundation/Support_Timing.h"
#include "world/Object_Main.h"

namespace {

// The table has a fixed size; each list's item array grows on demand and is kept between rebuilds.
ObjectEventList g_lists[EVENT_TYPE_COUNT][OBJECT_EVENT_SUBTYPES];
// Keys pack two object indices, the larger in the upper 32 bits; only the presence of a key is
// used.
Hash<uint64_t, uint8_t>* g_pairs = nullptr;
int32_t g_pairResizes = 0;

void Append(ObjectEventList& list, int32_t index)
{
    if (list.count == list.capacity) {
        // Grows five entries at a time: 0, 5, 10 and so on.
        list.capacity += 5;
        list.items = static_cast<int32_t*>(KILN_REALLOC(list.items, sizeof(int32_t) * size_t(list.capacity)));
    }
    list.items[list.count++] = index;
}

} // namespace

ObjectEventList* Object_EventList(int32_t type, int32_t subtype)
{
    // An out-of-range type or subtype returns null rather than being clamped.
    if (type < 0 || type >= EVENT_TYPE_COUNT || subtype < 0 || subtype >= OBJECT_EVENT_SUBTYPES)
        return nullptr;
    return &g_lists[type][subtype];
}

void Object_BuildEventList(int32_t type, int32_t maximum)
{
    if (type < 0 || type >= EVENT_TYPE_COUNT)
        return;
    // Every subtype's count is reset, including those above maximum, while the storage is kept for
    // reuse.
    for (auto& list : g_lists[type])
        list.count = 0;
    // Clamped to the last subtype slot of the table.
    if (maximum >= OBJECT_EVENT_SUBTYPES)
        maximum = OBJECT_EVENT_SUBTYPES - 1;
    const int32_t count = Object_Count();
    // Subtype is the outer loop and index the inner, so each list comes out in ascending object
    // index; index gaps yield null and are skipped.
    for (int32_t subtype = 0; subtype <= maximum; ++subtype)
        for (int32_t index = 0; index < count; ++index) {
            CGameObject* o = Object_Get(index);
            if (o != nullptr && o->HasEvent(type, subtype))
                Append(g_lists[type][subtype], index);
        }
}

void Object_CreateEventLists()
{
    // The key lists cover every key code a key event can carry (0-255), so
    // keys above 128 such as F12 reach their events.
    static const struct {
        int32_t type, maximum;
    } kRows[] = {{EVENT_CREATE, 0},    {EVENT_DESTROY, 0},    {EVENT_ALARM, 12},       {EVENT_STEP, 16},
                 {EVENT_KEYBOARD, 255}, {EVENT_MOUSE, 128},    {EVENT_OTHER, 128},      {EVENT_DRAW, 77},
                 {EVENT_KEYPRESS, 255}, {EVENT_KEYRELEASE, 255}, {EVENT_GESTURE, 128}, {EVENT_PRECREATE, 0}};
    for (const auto& row : kRows)
        Object_BuildEventList(row.type, row.maximum);
    // Collision lists are emptied but not filled here.
    for (auto& list : g_lists[EVENT_COLLISION])
        list.count = 0;
    CreateColPairs();
}

void Object_FreeEventLists()
{
    for (auto& type : g_lists)
        for (auto& list : type) {
            KILN_FREE(list.items);
            // Reset to the default, so a later Append starts again from zero capacity.
            list = ObjectEventList{};
        }
    delete g_pairs;
    g_pairs = nullptr;
}

void CreateColPairs()
{
    const int64_t start = Timing_Time();
    if (g_pairs == nullptr)
        g_pairs = new Hash<uint64_t, uint8_t>(64);
    const int32_t count = Object_Count();
    bool anyPhysics = false;
    // A first pass over all objects decides whether pairs are recorded at all.
    for (int32_t i = 0; i < count; ++i)
        if (CGameObject* o = Object_Get(i); o != nullptr && o->m_usesPhysics)
            anyPhysics = true;
    // Pairs are stored only when some object is managed, some uses physics, or bit 57 of the
    // header options is set. The options word has every bit set until Object_Load stores one.
    const bool wanted = g_ObjectAnyManaged || anyPhysics || (g_ObjectHeaderOptions & (uint64_t(1) << 57)) != 0;
    int32_t collisionObjects = 0, physicsObjects = 0;
    for (int32_t i = 0; i < count; ++i) {
        CGameObject* o = Object_Get(i);
        if (o == nullptr)
            continue;
        if (o->m_usesPhysics)
            ++physicsObjects;
        bool any = false;
        for (auto& entry : *o->m_pEvents) {
            if (EventKey_Type(entry.key) != EVENT_COLLISION)
                continue;
            any = true;
            // Both sides are flagged even when pairs are not wanted.
            o->m_flags |= OBJECT_FLAG_COLLISIONS;
            const int32_t otherIndex = EventKey_Subtype(entry.key);
            CGameObject* other = Object_Get(otherIndex);
            // A subtype naming no object still flags and counts this object, but adds no pair.
            if (other == nullptr)
                continue;
            other->m_flags |= OBJECT_FLAG_COLLISIONS;
            if (!wanted)
                continue;
            const uint64_t a = static_cast<uint32_t>(i), b = static_cast<uint32_t>(otherIndex);
            // The order does not matter: (3, 7) and (7, 3) both give (7 << 32) | 3.
            const uint64_t key = a > b ? (a << 32) | b : (b << 32) | a;
            if (g_pairs->Find(key) == nullptr) {
                // Resizes are detected by comparing capacity before and after the insert, and are
                // only reported.
                const int32_t before = g_pairs->Capacity();
                g_pairs->Insert(key, 1);
                if (g_pairs->Capacity() != before)
                    ++g_pairResizes;
            }
        }
        if (any)
            ++collisionObjects;
    }
    const int64_t elapsed = Timing_Time() - start;
    // The elapsed value is printed raw and also as elapsed / 1000 / 1000.0; the first division is
    // integer, so 1234567 prints as 1.234.
    g_pConsole->Output(
        "CreateColPairs took %lfs %lld usecs for %d object types obj_col_numb=%d physobjcount=%d resizes %d final "
        "size %d\n",
        static_cast<double>(elapsed / 1000) / 1000.0, static_cast<long long>(elapsed), count, collisionObjects,
        physicsObjects, g_pairResizes, g_pairs->Count());
}

bool Object_HasCollisionPair(int32_t a, int32_t b)
{
    if (g_pairs == nullptr)
        return false;
    const uint64_t x = static_cast<uint32_t>(a), y = static_cast<uint32_t>(b);
    // Packs the pair in the same way as CreateColPairs, so (a, b) and (b, a) find the same key.
    return g_pairs->Find(x > y ? (x << 32) | y : (y << 32) | x) != nullptr;
}

int32_t Object_CollisionPairCount()
{
    // Reports 0 until CreateColPairs has made the set.
    return g_pairs != nullptr ? g_pairs->Count() : 0;
}
