#include "script/Code_Object.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <new>

#include "foundation/MemoryManager.h"
#include "foundation/MemoryManager_Bucket.h"
#include "script/Code_Array.h"
#include "script/Code_Error.h"
#include "script/Code_GC.h"
#include "script/Code_GCThread.h"
#include "script/Code_Main.h"
#include "script/Code_ObjectSlots.h"

ScriptObjectHooks g_ScriptObjectHooks;
GCObjectContainer* g_pRootContainer = nullptr;
VXObjectBase** g_contextStack = nullptr;
int32_t g_contextCount = 0;
// Grows by doubling from 1.
int32_t g_contextCapacity = 0;

namespace {

int32_t FindMemberId(const char* name)
{
    if (name == nullptr || g_ScriptObjectHooks.findMemberId == nullptr)
        return -1;
    return g_ScriptObjectHooks.findMemberId(name);
}

int32_t GetOrAddMemberId(const char* name)
{
    if (name == nullptr || g_ScriptObjectHooks.getOrAddMemberId == nullptr)
        return -1;
    return g_ScriptObjectHooks.getOrAddMemberId(name);
}

// ---- value cells ----------------------------------------------------------------

using CellBucket = CBucket<16u, 1048576u, false>;

// Free cells of the pool, main thread, in two stores: a stack of pointers
// (cells given back one by one or by a main-thread release of an object's
// members), taken first, and a chain linked through the cells' first 8 bytes
// (the collector thread's cells, spliced in whole). Taking a cell from the
// stack reads no cell, so the cells of the next few calls can be fetched
// ahead; a chain can only be walked one cell at a time. The count covers
// both.
RValue** g_cellStack = nullptr;
int32_t g_cellStackCount = 0;
int32_t g_cellStackCapacity = 0;
RValue* g_cellFreeHead = nullptr;
int32_t g_cellFreeCount = 0;
// How many pops ahead ValueCell_Alloc asks for a stacked cell's line: it is
// written (made undefined) by its call.
constexpr int32_t kCellAhead = 4;

// Room on the stack for more cells.
__attribute__((noinline)) void GrowCellStack(int32_t more)
{
    int32_t capacity = g_cellStackCapacity == 0 ? 1024 : g_cellStackCapacity;
    while (capacity - g_cellStackCount < more)
        capacity *= 2;
    g_cellStack = static_cast<RValue**>(KILN_REALLOC(g_cellStack, sizeof(RValue*) * static_cast<size_t>(capacity)));
    g_cellStackCapacity = capacity;
}

inline void PushFreeCell(RValue* cell)
{
    if (__builtin_expect(g_cellStackCount == g_cellStackCapacity, 0))
        GrowCellStack(1);
    g_cellStack[g_cellStackCount++] = cell;
    ++g_cellFreeCount;
}

int64_t CellPoolFreeBytes();

// Made by the first object construction; its Init creates the "BucketMutex".
CellBucket* Cells()
{
    static CellBucket* bucket = [] {
        CellBucket* b = new CellBucket();
        b->Init();
        MemoryManager_SetExtraFreeBytes(CellPoolFreeBytes);
        return b;
    }();
    return bucket;
}

int64_t CellPoolFreeBytes()
{
    return (int64_t(Cells()->FreeCount()) + g_cellFreeCount) * int64_t(sizeof(RValue));
}

inline RValue*& CellLink(RValue* cell)
{
    return *reinterpret_cast<RValue**>(cell);
}

// Without pooling (the sanitizer build) cells come and go one by one through
// the memory manager, so that the sanitizers see every one.
RValue* NewCell()
{
    if (MemoryManager_PoolingEnabled()) {
        if (void* cell = Cells()->Alloc(false))
            return static_cast<RValue*>(cell);
    }
    return static_cast<RValue*>(KILN_ALLOC(sizeof(RValue), false));
}

void DropCell(RValue* cell)
{
    if (!Cells()->Free(cell))
        KILN_FREE(cell);
}

// ---- property maps ----------------------------------------------------------------

// Emptied maps of the default capacity, waiting for the next object that
// needs one: structs are made and dropped by the thousand per frame, and
// each one's map would otherwise be two blocks allocated, cleared and freed
// again. Main thread only. Sized for the structs of several frames: with the
// collector thread a collection can span frames, and the maps of every
// struct it frees then come back at once (2^15 pointers, 256 KiB).
constexpr int32_t kCachedMapCapacity = 8;
constexpr int32_t kMapCacheLimit = 32768;
// How many calls ahead PropertyMap_New asks for a cached map's header and
// its slots: reaching the slots reads the header, which must be there by
// then.
constexpr int32_t kMapHeaderAhead = 6;
constexpr int32_t kMapSlotsAhead = 3;
CPropertyMap* g_mapCache[kMapCacheLimit];
// Each cached map's slot array, noted when it is cached: fetching a map's
// slots ahead then does not wait for its header first.
const void* g_mapCacheSlots[kMapCacheLimit];
int32_t g_mapCacheCount = 0;

void CacheMap(CPropertyMap* map)
{
    g_mapCacheSlots[g_mapCacheCount] = &map->SlotAt(0);
    g_mapCache[g_mapCacheCount++] = map;
}


// ---- per-kind pools ---------------------------------------------------------------

VXObjectBase* g_objectPools[OBJECT_KIND_MAX] = {};

void PushPooled(VXObjectBase* object)
{
    VXObjectBase*& head = g_objectPools[object->m_kind];
    object->m_pNextPool = head;
    object->m_pPrevPoolOrScope = nullptr;
    if (head != nullptr)
        head->m_pPrevPoolOrScope = object;
    head = object;
}

// The getter of a weak reference's "ref": the target as a struct value, or
// undefined once the target has been freed.
void WeakRefGetRef(VXObjectBase* self, VXObjectBase*, RValue* result, int argc, RValue** args)
{
    if (argc > 0 && args[0] != nullptr && static_cast<uint32_t>(args[0]->v64) != 0x80000000u) {
        RaiseRuntimeError("trying to index a property which is not an array");
        return;
    }
    ReleaseValue(result);
    VXObjectBase* target = self != nullptr && self->m_kind == OBJECT_KIND_WEAKREF
                               ? static_cast<CWeakRef*>(self)->m_target
                               : nullptr;
    if (target == nullptr) {
        SetUndefined(result);
        return;
    }
    result->pObj = target;
    result->flags = 0;
    result->kind = VALUE_OBJECT;
}

// A cell of the object itself for the id: the slot array entry when it has
// one, else the map's cell.
RValue* OwnCell(VXObjectBase* object, int32_t id)
{
    if (object->m_slots != nullptr)
        return static_cast<uint32_t>(id) < object->m_slotCount ? &object->m_slots[id] : nullptr;
    return object->FindSlot(id);
}

bool IsCallableValue(const RValue& v)
{
    return ValueKind(v) == VALUE_OBJECT && v.pObj != nullptr && v.pObj->m_kind == OBJECT_KIND_SCRIPTREF;
}

// The "dispose" member of a plain struct, called once with the struct as
// self and other.
void CallDisposeMember(VXObjectBase* object)
{
    // Nothing to find: no own member, no prototype and no own-property hook
    // (every call's "Locals" struct usually ends so). Spares the name lookup.
    if (object->m_prototype == nullptr && object->m_getOwnProperty == nullptr &&
        object->m_pPropertyMap.Count() == 0)
        return;
    RValue dispose;
    SetUnset(&dispose);
    Object_GetNamed(object, &dispose, "dispose");
    if (IsCallableValue(dispose) && g_ScriptObjectHooks.callMethod != nullptr) {
        RValue result;
        SetUndefined(&result);
        g_ScriptObjectHooks.callMethod(object, object, &result, dispose.pObj, 0, nullptr);
        ReleaseValue(&result);
    }
    ReleaseValue(&dispose);
}

inline void ReleaseSmallMembers(PropertyMapField& field, GCDecrefList* decref);

inline void ReleaseSlotOf(VXObjectBase* object)
{
    if (object->m_collectorSlot >= 0)
        FreeObjectSlot(object->m_collectorSlot);
    object->m_collectorSlot = -1;
}

void FreeOnMainThread(VXObjectBase* object, bool keepMap, bool callDispose)
{
    if ((object->m_flags & OBJFLAG_GRAY) != 0)
        GC_ForgetGray(object);
    if (object->m_kind == OBJECT_KIND_SCRIPTREF) {
        ReleaseSlotOf(object);
        object->ClearWeakRefs();
        delete object;
        return;
    }
    if (object->m_collectorSlot >= 0) {
        ReleaseSlotOf(object);
        object->m_generation = 0;
    }
    if (callDispose && object->m_kind == OBJECT_KIND_STRUCT && object->m_slots == nullptr)
        CallDisposeMember(object);
    object->m_prototype = nullptr;
    object->m_class = nullptr;
    object->m_flags = OBJFLAG_EXTENSIBLE;
    const int32_t kind = object->m_kind;
    if (kind == OBJECT_KIND_STRUCT) {
        // A struct is a plain VXObjectBase (its pool hands it out again as
        // one): the base Free's work without its virtual calls.
        if (object->m_pWeakRefs != nullptr || object->m_numWeakRefs != 0)
            object->VXObjectBase::ClearWeakRefs();
        if (object->m_slots == nullptr && object->m_pPropertyMap.IsSmall()) {
            // ReleaseProperties' work for members in the struct's own block.
            object->m_slotCount = 0;
            object->m_slotCapacity = 0;
            ReleaseSmallMembers(object->m_pPropertyMap, nullptr);
        } else {
            object->ReleaseProperties(keepMap, nullptr);
        }
        PushPooled(object);
        return;
    }
    object->Free(keepMap);
    // Kinds above 4 deleted themselves; instances tear themselves down.
    if (ObjectKind_IsPooled(kind))
        PushPooled(object);
}

} // namespace

// ---- value cells ---------------------------------------------------------------

namespace {

// A cell from the chain of the collector thread's cells, else a new one.
__attribute__((noinline)) RValue* ValueCell_AllocSlow()
{
    RValue* cell = g_cellFreeHead;
    if (cell != nullptr) {
        g_cellFreeHead = CellLink(cell);
        --g_cellFreeCount;
        __builtin_prefetch(g_cellFreeHead, 1);
    } else {
        cell = NewCell();
    }
    SetUndefined(cell);
    return cell;
}

// ValueCell_Alloc, its common case inline for the member paths here.
inline RValue* TakeCell()
{
    if (__builtin_expect(g_cellStackCount == 0, 0))
        return ValueCell_AllocSlow();
    RValue* cell = g_cellStack[--g_cellStackCount];
    --g_cellFreeCount;
    // Struct members are made in runs: the cell of a call a few ahead is
    // asked for now.
    if (g_cellStackCount >= kCellAhead)
        __builtin_prefetch(g_cellStack[g_cellStackCount - kCellAhead], 1);
    SetUndefined(cell);
    return cell;
}

} // namespace

RValue* ValueCell_Alloc()
{
    return TakeCell();
}

uint32_t g_ValueCellEpoch = 0;
uint64_t g_ValueCellFreeEpoch = 0;

void ValueCell_Free(RValue* cell)
{
    ++g_ValueCellEpoch;
    ++g_ValueCellFreeEpoch;
    SetUndefined(cell);
    if (!MemoryManager_PoolingEnabled()) {
        DropCell(cell);
        return;
    }
    PushFreeCell(cell);
}

RValue* ValueCell_AllocShared()
{
    RValue* cell = NewCell();
    SetUndefined(cell);
    return cell;
}

void ValueCell_PushChain(RValue* head, RValue* tail, int32_t count)
{
    if (head == nullptr)
        return;
    if (!MemoryManager_PoolingEnabled()) {
        while (head != nullptr) {
            RValue* next = CellLink(head);
            DropCell(head);
            head = next;
        }
        return;
    }
    CellLink(tail) = g_cellFreeHead;
    g_cellFreeHead = head;
    g_cellFreeCount += count;
}

int32_t ValueCell_FreeCount()
{
    return g_cellFreeCount;
}

int64_t GetValueCellMemory()
{
    return (int64_t(Cells()->UsedCount()) + g_cellFreeCount) * int64_t(sizeof(RValue));
}

// ---- property maps ----------------------------------------------------------------

CPropertyMap* PropertyMap_New()
{
    if (g_mapCacheCount > 0) {
        // Maps of calls to come are fetched now (their headers further ahead
        // than their slot arrays): maps emptied on the collector thread
        // arrive from another core's cache.
        if (g_mapCacheCount >= kMapSlotsAhead + 1) {
            // Both lines of the eight slots.
            const char* slots = static_cast<const char*>(g_mapCacheSlots[g_mapCacheCount - 1 - kMapSlotsAhead]);
            __builtin_prefetch(slots, 1);
            __builtin_prefetch(slots + (kCachedMapCapacity - 1) * sizeof(CPropertyMap::Slot), 1);
        }
        if (g_mapCacheCount >= kMapHeaderAhead + 1)
            __builtin_prefetch(g_mapCache[g_mapCacheCount - 1 - kMapHeaderAhead], 1);
        return g_mapCache[--g_mapCacheCount];
    }
    return new CPropertyMap(kCachedMapCapacity);
}

namespace {

// Whether the map cache takes this map. Without pooling (the sanitizer
// build) every map goes, so that the sanitizers see each one; the collector
// thread never touches the cache.
bool MapCacheTakes(const CPropertyMap* map)
{
    return g_mapCacheCount < kMapCacheLimit && map->Capacity() == kCachedMapCapacity &&
           MemoryManager_PoolingEnabled() && !GC_OnCollectorThread();
}

// An emptied map into the cache, or freed.
void RecycleEmptiedMap(CPropertyMap* map)
{
    if (MapCacheTakes(map))
        CacheMap(map);
    else
        delete map;
}

} // namespace

void PropertyMap_Recycle(CPropertyMap* map)
{
    if (map == nullptr)
        return;
    if (!MapCacheTakes(map)) {
        delete map;
        return;
    }
    map->ClearSmall<kCachedMapCapacity>();
    CacheMap(map);
}

void PropertyMap_RecycleEmptied(CPropertyMap* map)
{
    if (g_mapCacheCount == kMapCacheLimit) {
        delete map;
        return;
    }
    CacheMap(map);
}

int32_t PropertyMap_CachedCount()
{
    return g_mapCacheCount;
}

// ---- small member blocks -------------------------------------------------------------

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(VXObjectBase, m_pPropertyMap) + PropertyMapField::kBlockFromField == sizeof(VXObjectBase),
              "the small block follows the object");
static_assert(offsetof(ObjectSmallMembers, cells) == 0 && offsetof(ObjectSmallMembers, keys) == 80,
              "the first four cells fill the block's first line");
static_assert(
    [] {
        for (uint32_t used = 0; used < 32; ++used) {
            int32_t n = 0;
            for (uint32_t b = used; b != 0; b >>= 1)
                n += static_cast<int32_t>(b & 1);
            if (PropertyMapField::CountUsed(used) != n)
                return false;
        }
        return true;
    }(),
    "CountUsed counts the bits of every mask");
#pragma GCC diagnostic pop

void ObjectSmallMembers::Place(int32_t index, int32_t home)
{
    constexpr int32_t mask = kSlots - 1;
    // CPropertyMap's placement: a resident nearer its home than the
    // newcomer has come gives up its slot and moves on.
    uint8_t carried = static_cast<uint8_t>(index + 1);
    int32_t distance = 0;
    for (int32_t pos = home;; pos = (pos + 1) & mask, ++distance) {
        const uint8_t resident = slots[pos];
        if (resident == 0) {
            slots[pos] = carried;
            break;
        }
        const int32_t r = (pos + kSlots - homes[resident - 1]) & mask;
        if (r < distance) {
            slots[pos] = carried;
            carried = resident;
            distance = r;
        }
    }
}

void ObjectSmallMembers::Remove(int32_t index)
{
    const uint8_t entry = static_cast<uint8_t>(index + 1);
    constexpr int32_t mask = kSlots - 1;
    int32_t pos = 0;
    while (slots[pos] != entry)
        ++pos;
    // CPropertyMap's backward shift.
    for (;;) {
        const int32_t next = (pos + 1) & mask;
        const uint8_t n = slots[next];
        if (n == 0 || homes[n - 1] == next)
            break;
        slots[pos] = n;
        pos = next;
    }
    slots[pos] = 0;
}

CPropertyMap* PropertyMapField::MakeGeneral() const
{
    ObjectSmallMembers* small = Small();
    // Main thread only (the collector thread reads the small block itself).
    CPropertyMap* map = PropertyMap_New();
    // Inserted from just after an empty slot, in slot order: each id then
    // lands where the small block's slots hold it (the homes along a run
    // never decrease), wrapped runs included.
    int32_t start = 0;
    while (small->slots[(start + ObjectSmallMembers::kSlots - 1) & (ObjectSmallMembers::kSlots - 1)] != 0)
        ++start;
    for (int32_t k = 0; k < ObjectSmallMembers::kSlots; ++k) {
        const uint8_t entry = small->slots[(start + k) & (ObjectSmallMembers::kSlots - 1)];
        if (entry != 0)
            map->InsertNew(small->keys[entry - 1], &small->cells[entry - 1]);
    }
    auto& self = const_cast<PropertyMapField&>(*this);
    self.m_bits = reinterpret_cast<uintptr_t>(map) | 1;
    return map;
}

namespace {

// A cell an object holds inside its own memory (a small block's, a slot
// array's) given up by the object: its value released (on the collector
// thread a string or an array moves into a cell of its own for the main
// thread to release, since the object's memory is reused or freed).
inline void ReleaseBlockCell(RValue* cell, GCDecrefList* decref)
{
    const uint32_t kind = ValueKind(*cell);
    if (decref != nullptr && (kind == VALUE_STRING || kind == VALUE_ARRAY)) {
        RValue* moved = ValueCell_AllocShared();
        *moved = *cell;
        decref->QueueValue(moved, true);
    } else {
        ReleaseValue(cell);
    }
    SetUndefined(cell);
}

// A member's cell given up on the main thread: its value released, then the
// cell back to the pool, or, a block cell, left with its struct (reused by
// the small form, unused by the general one until the struct is freed) with
// the cell epochs moved as a freed cell moves them.
inline void GiveUpMemberCell(const PropertyMapField& field, RValue* cell)
{
    ReleaseValue(cell);
    SetUndefined(cell);
    if (field.OwnsCell(cell)) {
        ++g_ValueCellEpoch;
        ++g_ValueCellFreeEpoch;
    } else {
        ValueCell_Free(cell);
    }
}

// Releases every member of a small block and empties it. A block whose
// members hold nothing to release (numbers, struct references) is only
// emptied: its cells are read, and its second line is left alone unless a
// member sits there. Otherwise the members are released in slot order. On
// the main thread the cell epochs move as for cells given back one by one.
__attribute__((noinline)) void ReleaseSmallMembersInOrder(PropertyMapField& field, GCDecrefList* decref)
{
    field.SmallForEach([decref](int32_t, RValue* cell) { ReleaseBlockCell(cell, decref); });
}

inline void ReleaseSmallMembers(PropertyMapField& field, GCDecrefList* decref)
{
    const uint32_t used = field.Used();
    if (used == 0)
        return;
    uint32_t kinds = 0;
    field.SmallForEachCell([&kinds](const RValue* cell) { kinds |= 1u << (cell->kind & 31); });
    if ((kinds & RELEASE_KIND_MASK) != 0)
        ReleaseSmallMembersInOrder(field, decref);
    field.SmallClear();
    if (decref == nullptr) {
        const int32_t count = PropertyMapField::CountUsed(used);
        g_ValueCellEpoch += static_cast<uint32_t>(count);
        g_ValueCellFreeEpoch += static_cast<uint64_t>(count);
    }
}

} // namespace

// ---- VXObjectBase --------------------------------------------------------------

VXObjectBase::VXObjectBase(uint32_t slotCount, uint32_t defaultValueKind)
    : m_slotCapacity(slotCount), m_slotCount(slotCount), m_defaultValueKind(defaultValueKind)
{
    Cells();
}

VXObjectBase::~VXObjectBase()
{
    ReleaseProperties(false, nullptr);
    KILN_FREE(m_pWeakRefs);
    m_pWeakRefs = nullptr;
    m_numWeakRefs = 0;
}

void VXObjectBase::ReleaseProperties(bool keepMap, GCDecrefList* decref)
{
    if (m_slots != nullptr) {
        for (uint32_t i = 0; i < m_slotCount; ++i)
            ReleaseBlockCell(&m_slots[i], decref);
        KILN_FREE(m_slots);
        m_slots = nullptr;
    }
    m_slotCount = 0;
    m_slotCapacity = 0;

    if (m_pPropertyMap.IsSmall()) {
        ReleaseSmallMembers(m_pPropertyMap, decref);
        m_prototype = nullptr;
        return;
    }
    CPropertyMap* const map = m_pPropertyMap.General();
    if (map != nullptr) {
        // A struct's small block may have given cells to its general map:
        // those are released in place, never given to the cell pool.
        const PropertyMapField& field = m_pPropertyMap;
        if (decref != nullptr) {
            // Backwards: an object's cells were mostly taken in the order of
            // its members, so they are handed over highest address first,
            // like the objects themselves, and the hand-back rarely needs to
            // reorder them.
            for (int32_t i = map->Capacity() - 1; i >= 0; --i) {
                const CPropertyMap::Slot& slot = map->SlotAt(i);
                if (slot.hash == 0)
                    continue;
                RValue* cell = slot.value;
                if (field.OwnsCell(cell)) {
                    ReleaseBlockCell(cell, decref);
                    continue;
                }
                const uint32_t kind = ValueKind(*cell);
                if (kind == VALUE_STRING || kind == VALUE_ARRAY) {
                    decref->QueueValue(cell, true);
                    continue;
                }
                ReleaseValue(cell);
                SetUndefined(cell);
                decref->PushCell(cell);
            }
        } else if (MemoryManager_PoolingEnabled()) {
            // ValueCell_Free's work without its per-cell pooling test: each
            // cell on top of the free stack as it is released (a release may
            // itself free cells), the epochs advanced once per cell. The
            // same walk empties the map, which then needs no clearing of its
            // own before it is kept or cached.
            const int32_t count = map->Count();
            if (field.HasBlock()) {
                map->TakeAll([&field](RValue* cell) {
                    ReleaseValue(cell);
                    SetUndefined(cell);
                    if (!field.OwnsCell(cell))
                        PushFreeCell(cell);
                });
            } else {
                map->TakeAll([](RValue* cell) {
                    ReleaseValue(cell);
                    SetUndefined(cell);
                    PushFreeCell(cell);
                });
            }
            g_ValueCellEpoch += static_cast<uint32_t>(count);
            g_ValueCellFreeEpoch += static_cast<uint64_t>(count);
            const int32_t capacity = map->Capacity();
            if (!keepMap || capacity > 8) {
                RecycleEmptiedMap(map);
                m_pPropertyMap = nullptr;
            }
            m_prototype = nullptr;
            return;
        } else {
            for (auto& entry : *map)
                GiveUpMemberCell(field, entry.value);
        }
        if (keepMap && map->Capacity() <= 8) {
            map->Clear();
        } else if (decref != nullptr) {
            // The main thread takes the emptied map back with the cells.
            if (MemoryManager_PoolingEnabled() && map->Capacity() == kCachedMapCapacity) {
                map->Clear();
                decref->QueueMap(map);
            } else {
                delete map;
            }
            m_pPropertyMap = nullptr;
        } else {
            PropertyMap_Recycle(map);
            m_pPropertyMap = nullptr;
        }
    }
    m_prototype = nullptr;
}

namespace {

// A new cell of the object's default kind.
inline RValue* NewMemberCell(const VXObjectBase* object)
{
    RValue* cell = TakeCell();
    cell->v64 = 0;
    cell->flags = 0;
    cell->kind = object->m_defaultValueKind;
    return cell;
}

// The object's own cell of the id, made (of the default kind) when the map
// does not hold it, with one walk of the map for both; *made tells which.
inline RValue* FindOrAddOwnCell(VXObjectBase* object, int32_t id, bool* made)
{
    PropertyMapField& field = object->m_pPropertyMap;
    if (field.IsSmall()) {
        if (RValue* cell = field.SmallFind(id)) {
            *made = false;
            return cell;
        }
        if (RValue* cell = field.SmallAdd(id)) {
            cell->v64 = 0;
            cell->flags = 0;
            cell->kind = object->m_defaultValueKind;
            *made = true;
            return cell;
        }
        // A sixth member: the general form, which then grows as the map
        // would have.
        field.Map();
    } else if (field.General() == nullptr) {
        field = PropertyMap_New();
    }
    return field.General()->FindOrInsert(id, [object] { return NewMemberCell(object); }, made);
}

} // namespace

RValue* VXObjectBase::FindOrAllocSlot(int32_t id)
{
    bool made;
    return FindOrAddOwnCell(this, id, &made);
}

RValue* VXObjectBase::FindMember(const char* name)
{
    const int32_t id = FindMemberId(name);
    if (id < 0)
        return nullptr;
    if (m_slots != nullptr)
        return static_cast<uint32_t>(id) < m_slotCount ? &m_slots[id] : nullptr;
    return FindOrAllocSlot(id);
}

RValue* VXObjectBase::GetOrAddMember(const char* name)
{
    const int32_t id = GetOrAddMemberId(name);
    if (id < 0)
        return nullptr;
    if (m_slots != nullptr)
        return static_cast<uint32_t>(id) < m_slotCount ? &m_slots[id] : nullptr;
    return FindOrAllocSlot(id);
}

bool VXObjectBase::HasMember(const char* name)
{
    const int32_t id = FindMemberId(name);
    if (id < 0)
        return false;
    RValue* cell = FindSlot(id);
    return cell != nullptr && ValueKind(*cell) != VALUE_UNSET;
}

RValue* VXObjectBase::GetVarRef(int32_t id)
{
    if (!m_pPropertyMap.HasBlock() && m_pPropertyMap.General() == nullptr)
        m_pPropertyMap = PropertyMap_New();
    RValue* cell = FindSlot(id);
    if (cell == nullptr && m_prototype != nullptr)
        cell = m_prototype->FindSlot(id);
    if (cell == nullptr)
        cell = FindOrAllocSlot(id);
    if (IsPropertyValue(*cell)) {
        // The value read lives in the frame's scratch arena.
        RValue* scratch = static_cast<RValue*>(Scratch_Alloc(sizeof(RValue)));
        SetUndefined(scratch);
        ArrayGetElement(scratch, cell, this, ARRAY_INDEX_WHOLE, false, false);
        return scratch;
    }
    return cell;
}

namespace {

// A new own cell shadows the prototype's member and starts as its copy.
__attribute__((noinline)) RValue* InheritOwnCell(VXObjectBase* object, RValue* cell, int32_t id)
{
    if (RValue* inherited = object->m_prototype != object ? object->m_prototype->FindSlot(id) : nullptr) {
        PushContextStack(object);
        CopyValue(cell, inherited);
        PopContextStack(1);
    }
    return cell;
}

// GetOwnVarRef past the small block: a full block, or a general map.
__attribute__((noinline)) RValue* GetOwnVarRefGeneral(VXObjectBase* object, int32_t id)
{
    bool made;
    RValue* cell = FindOrAddOwnCell(object, id, &made);
    if (!made || object->m_prototype == nullptr)
        return cell;
    return InheritOwnCell(object, cell, id);
}

} // namespace

RValue* VXObjectBase::GetOwnVarRef(int32_t id)
{
    // A struct's writes to its first members: the small block, without a
    // frame of its own.
    PropertyMapField& field = m_pPropertyMap;
    if (__builtin_expect(field.IsSmall(), 1)) {
        if (RValue* cell = field.SmallFind(id))
            return cell;
        if (RValue* cell = field.SmallAddAtHome(id)) {
            cell->v64 = 0;
            cell->flags = 0;
            cell->kind = m_defaultValueKind;
            if (m_prototype == nullptr)
                return cell;
            return InheritOwnCell(this, cell, id);
        }
    }
    return GetOwnVarRefGeneral(this, id);
}

bool VXObjectBase::MarkSelf(uint32_t* visited, int32_t visitedBits)
{
    if (m_markStamp >= g_GCMarkStamp)
        return false;
    m_markStamp = g_GCMarkStamp;
    if (m_collectorSlot >= 0 && m_collectorSlot < visitedBits)
        visited[m_collectorSlot >> 5] |= 1u << (m_collectorSlot & 31);
    return true;
}

void VXObjectBase::MarkChildren(uint32_t* visited, int32_t visitedBits)
{
    auto markValue = [&](const RValue& v) {
        const uint32_t kind = ValueKind(v);
        if ((kind == VALUE_OBJECT || kind == VALUE_ACCESSOR) && v.pObj != nullptr)
            v.pObj->MarkSelf(visited, visitedBits);
    };
    if (m_prototype != nullptr)
        m_prototype->MarkSelf(visited, visitedBits);
    if (m_pPropertyMap.IsSmall()) {
        m_pPropertyMap.SmallForEachCell([&](RValue* cell) { markValue(*cell); });
    } else if (CPropertyMap* map = m_pPropertyMap.General()) {
        for (auto& entry : *map)
            markValue(*entry.value);
    }
    if (m_slots != nullptr) {
        for (uint32_t i = 0; i < m_slotCount; ++i)
            markValue(m_slots[i]);
    }
}

void VXObjectBase::Free(bool keepMap)
{
    ClearWeakRefs();
    ReleaseProperties(keepMap, nullptr);
    if (m_kind == OBJECT_KIND_ARRAY)
        Array_ReleaseElementsForFree(this, nullptr);
    if (!ObjectKind_IsPooled(m_kind) && m_kind != OBJECT_KIND_INSTANCE)
        delete this;
}

void VXObjectBase::FreeProperties(bool keepMap, GCDecrefList* decref)
{
    ReleaseProperties(keepMap, decref);
    if (m_kind == OBJECT_KIND_ARRAY) {
        Array_ReleaseElementsForFree(this, decref);
        if (decref != nullptr) {
            // Its element block still holds the queued values: the thread
            // deletes it with the next request.
            decref->QueueArray(this);
            return;
        }
    }
    if (!ObjectKind_IsPooled(m_kind) && m_kind != OBJECT_KIND_INSTANCE)
        delete this;
}

void VXObjectBase::ClearWeakRefs()
{
    if (m_pWeakRefs == nullptr && m_numWeakRefs == 0)
        return;
    for (uint32_t i = 0; i < m_numWeakRefs; ++i)
        m_pWeakRefs[i]->m_target = nullptr;
    KILN_FREE(m_pWeakRefs);
    m_pWeakRefs = nullptr;
    m_numWeakRefs = 0;
}

RValue* VXObjectBase::FindDisposeMethod()
{
    if (g_ScriptObjectHooks.gameRunning == nullptr || !g_ScriptObjectHooks.gameRunning())
        return nullptr;
    const int32_t id = FindMemberId("@@Dispose@@");
    if (id < 0)
        return nullptr;
    RValue* cell = OwnCell(this, id);
    if (cell == nullptr || ValueKind(*cell) != VALUE_OBJECT)
        return nullptr;
    return cell;
}

// ---- typed setters ----------------------------------------------------------------

namespace {

// The member's cell with its old value released, or null when the object is
// not extensible or the name has no id.
RValue* SetterCell(VXObjectBase* object, const char* name)
{
    if ((object->m_flags & OBJFLAG_EXTENSIBLE) == 0)
        return nullptr;
    RValue* cell = object->GetOrAddMember(name);
    if (cell != nullptr)
        ReleaseValue(cell);
    return cell;
}

} // namespace

void VXObjectBase::AddObject(const char* name, VXObjectBase* target, int32_t attributes)
{
    RValue* cell = SetterCell(this, name);
    if (cell == nullptr)
        return;
    cell->pObj = target;
    cell->flags = attributes;
    cell->kind = VALUE_OBJECT;
    GC_WriteBarrier(this, target);
}

void VXObjectBase::AddBool(const char* name, int32_t value, int32_t attributes)
{
    RValue* cell = SetterCell(this, name);
    if (cell == nullptr)
        return;
    cell->val = (value & 0xFF) != 0 ? 1.0 : 0.0;
    cell->flags = attributes;
    cell->kind = VALUE_BOOL;
}

void VXObjectBase::AddInt(const char* name, int32_t value, int32_t attributes)
{
    AddReal(name, static_cast<double>(value), attributes);
}

void VXObjectBase::AddReal(const char* name, double value, int32_t attributes)
{
    RValue* cell = SetterCell(this, name);
    if (cell == nullptr)
        return;
    cell->val = value;
    cell->flags = attributes;
    cell->kind = VALUE_REAL;
}

void VXObjectBase::AddInt64(const char* name, int64_t value, int32_t attributes)
{
    RValue* cell = SetterCell(this, name);
    if (cell == nullptr)
        return;
    cell->v64 = value;
    cell->flags = attributes;
    cell->kind = VALUE_INT64;
}

void VXObjectBase::AddString(const char* name, const char* text, int32_t attributes)
{
    if ((m_flags & OBJFLAG_EXTENSIBLE) == 0)
        return;
    RValue* cell = GetOrAddMember(name);
    if (cell == nullptr)
        return;
    // SetStringValue copies the text before it releases the old value, which
    // may own that text.
    SetStringValue(cell, text);
    cell->flags = attributes;
}

void VXObjectBase::AddPointer(const char* name, void* pointer, int32_t attributes)
{
    RValue* cell = SetterCell(this, name);
    if (cell == nullptr)
        return;
    cell->ptr = pointer;
    cell->flags = attributes;
    cell->kind = VALUE_PTR;
}

void VXObjectBase::AddValue(const char* name, const RValue* value, int32_t attributes)
{
    if ((m_flags & OBJFLAG_EXTENSIBLE) == 0)
        return;
    RValue* cell = GetOrAddMember(name);
    if (cell == nullptr || cell == value)
        return;
    // The copy is counted before the old value goes, which may hold the same
    // reference.
    RValue copy;
    PushContextStack(this);
    CopyValue(&copy, value);
    PopContextStack(1);
    ReleaseValue(cell);
    *cell = copy;
    cell->flags = attributes;
}

void VXObjectBase::AddNativeProperty(const char* name, bool boundFlag, NativePropertyFunction getter,
                                     NativePropertyFunction setter, int32_t attributes)
{
    const int32_t id = GetOrAddMemberId(name);
    if (id < 0)
        return;
    RValue* cell = m_slots != nullptr ? (static_cast<uint32_t>(id) < m_slotCount ? &m_slots[id] : nullptr)
                                      : FindOrAllocSlot(id);
    if (cell == nullptr)
        return;
    ReleaseValue(cell);
    VXObjectBase* property = CreatePropertyObject(boundFlag ? nullptr : this, getter, setter);
    cell->pObj = property;
    cell->flags = attributes;
    cell->kind = VALUE_OBJECT;
    GC_WriteBarrier(this, property);
}

void VXObjectBase::AddWeakRef(CWeakRef* weakRef)
{
    m_pWeakRefs = static_cast<CWeakRef**>(KILN_REALLOC(m_pWeakRefs, sizeof(CWeakRef*) * (m_numWeakRefs + 1)));
    m_pWeakRefs[m_numWeakRefs++] = weakRef;
    GC_WriteBarrier(this, weakRef);
}

// ---- subclasses -------------------------------------------------------------------

CScriptRef::CScriptRef() : VXObjectBase(0, VALUE_UNSET)
{
    m_kind = OBJECT_KIND_SCRIPTREF;
    SetUnset(&m_enclosing);
    SetUnset(&m_boundSelf);
    Object_TakeCollectorSlot(this);
    if (g_ScriptObjectHooks.methodPrototype != nullptr) {
        m_prototype = g_ScriptObjectHooks.methodPrototype();
        GC_WriteBarrier(this, m_prototype);
    }
}

CScriptRef::~CScriptRef()
{
    ReleaseValue(&m_enclosing);
    ReleaseValue(&m_boundSelf);
}

bool CScriptRef::Mark(uint32_t* visited, int32_t visitedBits)
{
    if (!VXObjectBase::Mark(visited, visitedBits))
        return false;
    GC_GreyValue(&m_enclosing);
    GC_GreyValue(&m_boundSelf);
    GC_GreyObject(m_statics, false);
    return true;
}

CWeakRef::CWeakRef() : VXObjectBase(0, VALUE_UNSET)
{
    m_kind = OBJECT_KIND_WEAKREF;
    Object_TakeCollectorSlot(this);
    m_class = "WeakRef";
    if ((m_flags & OBJFLAG_EXTENSIBLE) != 0)
        AddNativeProperty("ref", false, WeakRefGetRef, nullptr, 0);
}

void CWeakRef::SetTarget(VXObjectBase* target)
{
    if (m_target != nullptr && m_target != target) {
        VXObjectBase* old = m_target;
        for (uint32_t i = 0; i < old->m_numWeakRefs; ++i) {
            if (old->m_pWeakRefs[i] == this) {
                old->m_pWeakRefs[i] = old->m_pWeakRefs[--old->m_numWeakRefs];
                break;
            }
        }
    }
    m_target = target;
}

void CWeakRef::ClearWeakRefs()
{
    SetTarget(nullptr);
    VXObjectBase::ClearWeakRefs();
}

GCObjectContainer::GCObjectContainer()
    : VXObjectBase(g_StructSlotCountHint, VALUE_UNSET), m_pObjects(new CObjectPointerSet(8))
{
    m_kind = OBJECT_KIND_CONTAINER;
    m_flags = OBJFLAG_EXTENSIBLE;
    Object_TakeCollectorSlot(this);
}

GCObjectContainer::~GCObjectContainer()
{
    delete m_pObjects;
    m_pObjects = nullptr;
    if (g_pRootContainer == this)
        g_pRootContainer = nullptr;
}

bool GCObjectContainer::Mark(uint32_t* visited, int32_t visitedBits)
{
    if (!VXObjectBase::Mark(visited, visitedBits))
        return false;
    for (auto& entry : *m_pObjects)
        GC_GreyObject(entry.key, false);
    return true;
}

void MakeMethodValue(RValue* v)
{
    v->pObj = new CScriptRef();
    v->flags = 0;
    v->kind = VALUE_OBJECT;
}

// ---- creation and freeing -----------------------------------------------------------

void Object_TakeCollectorSlot(VXObjectBase* object)
{
    object->m_collectorSlot = AllocObjectSlot(object);
}

void Object_ReleaseCollectorSlot(VXObjectBase* object)
{
    if (object->m_collectorSlot >= 0)
        FreeObjectSlot(object->m_collectorSlot);
    object->m_collectorSlot = -1;
}

VXObjectBase* AllocObject(uint32_t slotCountHint, uint32_t defaultValueKind, int32_t objectKind)
{
    VXObjectBase* object = nullptr;
    if (objectKind >= 0 && objectKind < OBJECT_KIND_MAX)
        object = g_objectPools[objectKind];
    if (object != nullptr) {
        VXObjectBase* next = object->m_pNextPool;
        g_objectPools[objectKind] = next;
        if (next != nullptr) {
            next->m_pPrevPoolOrScope = nullptr;
            // The next call writes both of its lines; the store above asks
            // for the first one.
            __builtin_prefetch(reinterpret_cast<const char*>(next) + 64, 1);
        }
        object->m_slotCount = slotCountHint;
        if (object->m_slotCapacity < slotCountHint)
            object->m_slotCapacity = slotCountHint;
        object->m_defaultValueKind = defaultValueKind;
        object->m_kind = objectKind;
        object->m_pNextPool = nullptr;
        object->m_pPrevPoolOrScope = nullptr;
        object->m_prototype = nullptr;
        // A reused object starts as a fresh one of its kind: hooks and class
        // name of its previous life would make it behave as another class.
        object->m_class = nullptr;
        object->m_getOwnProperty = nullptr;
        object->m_deleteProperty = nullptr;
        object->m_defineOwnProperty = nullptr;
    } else if (objectKind == OBJECT_KIND_STRUCT) {
        // A struct's block holds its first members (ObjectSmallMembers).
        object = new (::operator new(kStructBlockBytes)) VXObjectBase(slotCountHint, defaultValueKind);
        object->m_pPropertyMap.SetHasBlock();
    } else {
        object = new VXObjectBase(slotCountHint, defaultValueKind);
        object->m_kind = objectKind;
    }
    Object_TakeCollectorSlot(object);
    object->m_flags = OBJFLAG_EXTENSIBLE;
    return object;
}

void GC_FreeObject(VXObjectBase* object, bool keepMap)
{
    if (object == nullptr)
        return;
    // A remembered set must never keep a freed object (a deleted method
    // would be greyed by the next collection).
    if ((object->m_flags & OBJFLAG_REMEMBERED) != 0)
        RememberedSet_RemoveEverywhere(object);
    FreeOnMainThread(object, keepMap, true);
}

namespace {

// f(cell) for every member of the object in its map's order.
template <typename F>
void ForEachMemberCell(VXObjectBase* object, F&& f)
{
    Object_ForEachMember(object, [&f](int32_t, RValue* cell) { f(cell); });
}

} // namespace

bool Object_EmptyLocals(VXObjectBase* locals)
{
    constexpr uint32_t kBlocking = OBJFLAG_REMEMBERED | OBJFLAG_IDLE_LOCALS;
    if (locals->m_kind != OBJECT_KIND_STRUCT || locals->m_slots != nullptr || (locals->m_flags & kBlocking) != 0 ||
        locals->m_pWeakRefs != nullptr || locals->m_numWeakRefs != 0 || locals->m_prototype != nullptr ||
        locals->m_getOwnProperty != nullptr || locals->m_collectorSlot < 0 ||
        locals->m_generation != GC_NewObjectGeneration())
        return false;
    // A member a "dispose" lookup could call: GC_FreeObject's path.
    bool callable = false;
    ForEachMemberCell(locals, [&callable](RValue* cell) {
        const RValue& v = *cell;
        const uint32_t kind = ValueKind(v);
        if (kind == VALUE_ACCESSOR ||
            (kind == VALUE_OBJECT && v.pObj != nullptr && v.pObj->m_kind == OBJECT_KIND_SCRIPTREF))
            callable = true;
    });
    if (callable)
        return false;
    GC_ForgetGray(locals);
    locals->m_class = nullptr;
    locals->m_flags = OBJFLAG_EXTENSIBLE;
    // The members are released in the map's order, as ReleaseProperties
    // does, but each cell stays in the map holding the value a new cell
    // starts with: every read treats such a cell as a missing member, and
    // the next call finds its locals' cells made (and a cell cached for this
    // struct is still its member's cell).
    ForEachMemberCell(locals, [locals](RValue* cell) {
        ReleaseValue(cell);
        cell->v64 = 0;
        cell->flags = 0;
        cell->kind = locals->m_defaultValueKind;
    });
    locals->m_slotCount = 0;
    locals->m_pPrevPoolOrScope = nullptr;
    locals->m_flags = OBJFLAG_EXTENSIBLE | OBJFLAG_IDLE_LOCALS;
    return true;
}

void Object_ReviveLocals(VXObjectBase* locals, uint32_t slotCount)
{
    locals->m_serial = Object_NextSerial();
    locals->m_slotCount = slotCount;
    if (locals->m_slotCapacity < slotCount)
        locals->m_slotCapacity = slotCount;
    locals->m_flags = OBJFLAG_EXTENSIBLE;
    locals->m_class = "Locals";
}

namespace {

// The structs an ended call left (Object_KeepIdleLocals), newest last: a
// call then takes no slot, serial record, generation note or pool entry and
// gives none back.
constexpr int32_t kIdleLocalsMax = 32;
VXObjectBase* g_idleLocals[kIdleLocalsMax];
int32_t g_idleLocalsCount = 0;

} // namespace

bool Object_KeepIdleLocals(VXObjectBase* locals)
{
    if (g_idleLocalsCount == kIdleLocalsMax || !Object_EmptyLocals(locals))
        return false;
    g_idleLocals[g_idleLocalsCount++] = locals;
    return true;
}

VXObjectBase* Object_TakeIdleLocals(uint32_t slotCount)
{
    while (g_idleLocalsCount > 0) {
        VXObjectBase* locals = g_idleLocals[--g_idleLocalsCount];
        // (Kept while new objects were made in another generation: loading.)
        if (__builtin_expect(locals->m_generation == GC_NewObjectGeneration(), 1)) {
            Object_ReviveLocals(locals, slotCount);
            return locals;
        }
        GC_FreeObject(locals, true);
    }
    return nullptr;
}

void Object_FreeIdleLocals()
{
    while (g_idleLocalsCount > 0)
        GC_FreeObject(g_idleLocals[--g_idleLocalsCount], true);
}

void Object_FreeUnreachable(VXObjectBase* object)
{
    FreeOnMainThread(object, false, false);
}

void GC_PurgeObjectPools()
{
    Object_FreeIdleLocals();
    while (g_mapCacheCount > 0)
        delete g_mapCache[--g_mapCacheCount];
    for (int32_t kind = 0; kind < OBJECT_KIND_MAX; ++kind) {
        VXObjectBase* object = g_objectPools[kind];
        g_objectPools[kind] = nullptr;
        while (object != nullptr) {
            VXObjectBase* next = object->m_pNextPool;
            delete object;
            object = next;
        }
    }
}

VXObjectBase*& ObjectPool_Head(int32_t kind)
{
    return g_objectPools[kind];
}

int32_t ObjectPool_Count(int32_t kind)
{
    int32_t n = 0;
    for (VXObjectBase* o = g_objectPools[kind]; o != nullptr; o = o->m_pNextPool)
        ++n;
    return n;
}

void Array_ReleaseElementsForFree(VXObjectBase* object, GCDecrefList* decref)
{
    auto* array = static_cast<RefDynamicArrayOfRValue*>(object);
    // An element holding nothing to release is left as it is: the length
    // drops to 0 below, and a large array of numbers is then only read once
    // on its way out, four kind words at a time (the kinds with something to
    // release are 1 to 3, the bits of the mask).
    static_assert(RELEASE_KIND_MASK == 0x0E, "the scan below tests kinds 1 to 3");
    const auto mayRelease = [](const RValue& v) { return uint32_t((v.kind & 31) - 1u < 3u); };
    for (int32_t i = 0;; ++i) {
        const RValue* const items = array->m_items;
        const int32_t length = array->m_length;
        while (i + 4 <= length && (mayRelease(items[i]) | mayRelease(items[i + 1]) | mayRelease(items[i + 2]) |
                                   mayRelease(items[i + 3])) == 0)
            i += 4;
        while (i < length && mayRelease(items[i]) == 0)
            ++i;
        if (i >= length)
            break;
        RValue* element = &array->m_items[i];
        const uint32_t kind = ValueKind(*element);
        if (decref != nullptr && (kind == VALUE_STRING || kind == VALUE_ARRAY)) {
            decref->QueueValue(element, false);
            continue;
        }
        ReleaseValue(element);
        SetUndefined(element);
    }
    array->m_length = 0;
}

// ---- context stack -------------------------------------------------------------

void PushContextStackGrow(VXObjectBase* object)
{
    if (g_contextCount == g_contextCapacity) {
        g_contextCapacity = g_contextCapacity == 0 ? 1 : g_contextCapacity * 2;
        g_contextStack = static_cast<VXObjectBase**>(
            KILN_REALLOC(g_contextStack, sizeof(VXObjectBase*) * static_cast<size_t>(g_contextCapacity)));
    }
    g_contextStack[g_contextCount++] = object;
}

// ---- member reads ------------------------------------------------------------------

bool Object_RemoveMember(VXObjectBase* object, int32_t id)
{
    PropertyMapField& field = object->m_pPropertyMap;
    RValue* cell = nullptr;
    if (field.IsSmall()) {
        cell = field.SmallFind(id);
        if (cell == nullptr)
            return false;
        field.SmallRemove(cell);
    } else {
        CPropertyMap* map = field.General();
        RValue** entry = map != nullptr ? map->Find(id) : nullptr;
        if (entry == nullptr)
            return false;
        cell = *entry;
        map->Remove(id);
    }
    GiveUpMemberCell(field, cell);
    return true;
}

RValue* Object_FindMemberValue(VXObjectBase* object, const char* name)
{
    if (object == nullptr)
        return nullptr;
    const int32_t id = FindMemberId(name);
    if (id < 0)
        return nullptr;
    auto own = [id](VXObjectBase* o) -> RValue* {
        RValue* cell = OwnCell(o, id);
        return cell != nullptr && ValueKind(*cell) != VALUE_UNSET ? cell : nullptr;
    };
    RValue* cell = own(object);
    if (cell == nullptr && object->m_prototype != nullptr)
        cell = own(object->m_prototype);
    return cell;
}

void Object_GetNamed(VXObjectBase* object, RValue* out, const char* name)
{
    SetUnset(out);
    if (object == nullptr)
        return;
    if (g_ScriptObjectHooks.jsGet != nullptr) {
        g_ScriptObjectHooks.jsGet(object, out, name);
        return;
    }
    if (const RValue* cell = Object_FindMemberValue(object, name))
        CopyValue(out, cell);
}

// ---- roots -------------------------------------------------------------------------

void GC_AddRoot(VXObjectBase* object)
{
    if (g_pRootContainer == nullptr || object == nullptr)
        return;
    g_pRootContainer->m_pObjects->Insert(object, object);
    GC_WriteBarrier(g_pRootContainer, object);
}

void GC_RemoveRoot(VXObjectBase* object)
{
    if (object == nullptr)
        return;
    if (object->m_kind == OBJECT_KIND_INSTANCE && g_ScriptObjectHooks.instanceRootRemoved != nullptr)
        g_ScriptObjectHooks.instanceRootRemoved(object);
    if (g_pRootContainer == nullptr)
        return;
    CObjectPointerSet*& set = g_pRootContainer->m_pObjects;
    if (!set->Remove(object))
        return;
    if (set->Count() * 4 < set->Capacity()) {
        int32_t capacity = 8;
        const int32_t wanted = static_cast<int32_t>(set->Count() * 1.6666666);
        while (capacity < wanted)
            capacity <<= 1;
        if (capacity < set->Capacity()) {
            auto* smaller = new CObjectPointerSet(capacity);
            for (auto& entry : *set)
                smaller->Insert(entry.key, entry.value);
            delete set;
            set = smaller;
        }
    }
}

// ---- engine classes ------------------------------------------------------------------

void InitBuiltinClassObject(VXObjectBase* object, VXObjectBase** prototypeHolder, const char* className,
                            const char* prototypeClassName, const BuiltinPropertyRow* rows, int32_t rowCount)
{
    object->m_class = className;
    object->m_flags |= OBJFLAG_EXTENSIBLE;
    object->m_getOwnProperty = g_ScriptObjectHooks.nativeGetOwnProperty;
    object->m_deleteProperty = g_ScriptObjectHooks.nativeDeleteProperty;
    object->m_defineOwnProperty = g_ScriptObjectHooks.nativeDefineOwnProperty;
    if (*prototypeHolder == nullptr) {
        VXObjectBase* prototype = AllocObject(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
        prototype->m_class = prototypeClassName;
        prototype->m_flags |= OBJFLAG_EXTENSIBLE;
        prototype->m_getOwnProperty = g_ScriptObjectHooks.nativeGetOwnProperty;
        for (int32_t i = 0; i < rowCount; ++i)
            prototype->AddNativeProperty(rows[i].name, true, rows[i].getter, rows[i].setter, 0);
        GC_AddRoot(prototype);
        *prototypeHolder = prototype;
    }
    object->m_prototype = *prototypeHolder;
    GC_WriteBarrier(object, object->m_prototype);
}

int32_t GetCurrentDrawDepth(VXObjectBase* object)
{
    float depth = 0.0f;
    if (object != nullptr && object->m_kind == OBJECT_KIND_INSTANCE) {
        if (g_ScriptObjectHooks.instanceDepth != nullptr)
            depth = g_ScriptObjectHooks.instanceDepth(object);
    } else if (g_ScriptObjectHooks.currentDrawDepth != nullptr) {
        depth = g_ScriptObjectHooks.currentDrawDepth();
    }
    // Truncation toward zero, defined for every float.
    if (!(std::fabs(depth) < 2147483648.0f))
        return depth != depth ? 0 : (depth < 0 ? INT32_MIN : INT32_MAX);
    return static_cast<int32_t>(depth);
}
