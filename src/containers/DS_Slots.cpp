/*
 * Keeps one global slot table per container kind and maps a script handle, a slot index, to its
 * container. Tables reuse their lowest free slot and grow by doubling. Maps and lists are
 * destroyed through DsDestroyWave: a slot is freed first, nested maps and lists are queued by
 * DsDestroyNested, and the outermost wave deletes them one by one, then raises any held error. A
 * DS_GCProxy ties a container to the collector. C-callable add functions wrap C strings as string
 * keys and take DsMutex around map access.
 */
#include "containers/DS_Slots.h"

#include <cstring>
#include <exception>
#include <vector>

#include "containers/DS_Grid.h"
#include "containers/DS_List.h"
#include "containers/DS_Map.h"
#include "containers/DS_Stack.h"
#include "foundation/MemoryManager.h"
#include "script/Code_BuiltinResult.h"
#include "script/Code_Error.h"
#include "script/Code_GC.h"
#include "script/Code_Main.h"

// All three start at 1, so a container whose stamp is still 0 is below either threshold the first
// time it is met.
uint32_t g_DsDestroyCounter = 1;
uint32_t g_DsMapThreshold = 1;
uint32_t g_DsListThreshold = 1;

namespace {

// Indexed by kind code; index 0 is named by no kind and receives any out-of-range kind from
// DsTable.
DsSlotTable g_tables[7];

constexpr const char* kNoSuchDs = "Data structure with index does not exist.";

} // namespace

// ---- tables -------------------------------------------------------------------------------

int32_t DsSlotTable::Alloc()
{
    // Every slot below lowestFree is occupied, so the scan starts there.
    for (int32_t i = lowestFree; i < count; ++i) {
        if (slots[i] == nullptr) {
            // Not past it: the caller has yet to store the container.
            lowestFree = i;
            return i;
        }
    }
    // Every slot up to count is full, so the new slot is the one at count, returned below.
    lowestFree = count;
    if (count >= capacity) {
        // At least doubling: a game making n containers copies the table
        // O(n) times in all, not O(n^2) by 16 slots at a time.
        const int32_t grown = capacity * 2 > count + 16 ? capacity * 2 : count + 16;
        slots = static_cast<void**>(KILN_REALLOC(slots, sizeof(void*) * static_cast<size_t>(grown)));
        // New entries are nulled so Get and Occupied read them as free.
        for (int32_t i = capacity; i < grown; ++i)
            slots[i] = nullptr;
        capacity = grown;
    }
    return count++;
}

int32_t DsSlotTable::Occupied(int32_t* highest, int32_t* tableCount) const
{
    int32_t n = 0;
    int32_t top = -1;
    // Counts only non-null slots, so freed slots below the top are not included.
    for (int32_t i = 0; i < count; ++i) {
        if (slots[i] != nullptr) {
            ++n;
            top = i;
        }
    }
    if (highest != nullptr)
        *highest = top;
    if (tableCount != nullptr)
        *tableCount = count;
    return n;
}

DsSlotTable& DsTable(int32_t kind)
{
    // Kinds outside 1..6 return table 0, which stays empty because no kind code names it.
    return g_tables[(kind >= 1 && kind <= 6) ? kind : 0];
}

int32_t DsMapCount(int32_t* h, int32_t* c) { return DsTable(DS_KIND_MAP).Occupied(h, c); }
int32_t DsListCount(int32_t* h, int32_t* c) { return DsTable(DS_KIND_LIST).Occupied(h, c); }
int32_t DsStackCount(int32_t* h, int32_t* c) { return DsTable(DS_KIND_STACK).Occupied(h, c); }
int32_t DsQueueCount(int32_t* h, int32_t* c) { return DsTable(DS_KIND_QUEUE).Occupied(h, c); }
int32_t DsGridCount(int32_t* h, int32_t* c) { return DsTable(DS_KIND_GRID).Occupied(h, c); }
int32_t DsPriorityCount(int32_t* h, int32_t* c) { return DsTable(DS_KIND_PRIORITY).Occupied(h, c); }

// ---- DsMutex ------------------------------------------------------------------------------

CMutex* DsMutex_Get()
{
    // Function-local static: created once on the first call, for the whole process.
    static CMutex* mutex = Mutex_Create("DsMutex");
    return mutex;
}

void DsMutexLock() { Mutex_Lock(DsMutex_Get()); }
void DsMutexUnlock() { Mutex_Unlock(DsMutex_Get()); }

// ---- proxy --------------------------------------------------------------------------------

DS_GCProxy::DS_GCProxy(int32_t kind, void* container)
    : VXObjectBase(0, VALUE_UNSET), m_dsKind(kind), m_container(container)
{
    m_kind = OBJECT_KIND_CONTAINER;
    Object_TakeCollectorSlot(this);
}

DS_GCProxy::~DS_GCProxy()
{
    // Freed while still attached (the collector's final sweep at shutdown):
    // the container must not keep a pointer to it.
    switch (m_dsKind) {
    // Only the container's back pointer is cleared; after DsProxy_Detach the kind is -1 and the
    // default case touches nothing.
    case DS_KIND_MAP: static_cast<CDS_Map*>(m_container)->m_proxy = nullptr; break;
    case DS_KIND_LIST: static_cast<CDS_List*>(m_container)->m_proxy = nullptr; break;
    case DS_KIND_STACK: static_cast<CDS_Stack*>(m_container)->m_proxy = nullptr; break;
    case DS_KIND_QUEUE: static_cast<CDS_Queue*>(m_container)->m_proxy = nullptr; break;
    case DS_KIND_GRID: static_cast<CDS_Grid*>(m_container)->m_proxy = nullptr; break;
    case DS_KIND_PRIORITY: static_cast<CDS_Priority*>(m_container)->m_proxy = nullptr; break;
    default: break;
    }
}

bool DS_GCProxy::Mark(uint32_t* visited, int32_t visitedBits)
{
    // When the base Mark returns false, the container is not walked again, so a cycle through
    // containers ends.
    if (!VXObjectBase::Mark(visited, visitedBits))
        return false;
    // Other threads fill (and destroy) maps under the lock while the
    // collector walks.
    DsLock lock;
    switch (m_dsKind) {
    case DS_KIND_MAP: static_cast<CDS_Map*>(m_container)->GreyValues(); break;
    case DS_KIND_LIST: static_cast<CDS_List*>(m_container)->GreyValues(); break;
    case DS_KIND_STACK: static_cast<CDS_Stack*>(m_container)->GreyValues(); break;
    case DS_KIND_QUEUE: static_cast<CDS_Queue*>(m_container)->GreyValues(); break;
    case DS_KIND_GRID: static_cast<CDS_Grid*>(m_container)->GreyValues(); break;
    case DS_KIND_PRIORITY: static_cast<CDS_Priority*>(m_container)->GreyValues(); break;
    default: break;
    }
    return true;
}

DS_GCProxy* DsProxy_Attach(int32_t kind, void* container)
{
    auto* proxy = new DS_GCProxy(kind, container);
    // Registered as a root, so the collector reaches the container's values even when no script
    // value references the proxy.
    GC_AddRoot(proxy);
    return proxy;
}

void DsProxy_Detach(DS_GCProxy** proxy)
{
    if (*proxy == nullptr)
        return;
    (*proxy)->m_dsKind = -1;
    (*proxy)->m_container = nullptr;
    // Only the root is removed; the proxy object itself is left for the collector to free.
    GC_RemoveRoot(*proxy);
    *proxy = nullptr;
}

// ---- destruction ------------------------------------------------------------------------------

namespace {

// The wave's queue and held error (under DsMutex).
struct QueuedContainer {
    int32_t kind;
    void* container;
};
std::vector<QueuedContainer> g_destroyQueue;
int32_t g_waveDepth = 0;
std::exception_ptr g_waveError;

} // namespace

// m_lock is declared before m_outer, so the lock is already held when g_waveDepth is read here.
DsDestroyWave::DsDestroyWave() : m_outer(g_waveDepth == 0)
{
    ++g_waveDepth;
}

DsDestroyWave::~DsDestroyWave()
{
    if (m_outer) {
        Drain();
        // The destructor may not raise, so an error that Finish did not report is dropped here.
        g_waveError = nullptr;
    }
    --g_waveDepth;
}

void DsDestroyWave::Finish()
{
    if (!m_outer)
        return;
    Drain();
    // The error is cleared before the rethrow, so the destructor that runs during unwinding finds
    // nothing to drop.
    std::exception_ptr error = g_waveError;
    g_waveError = nullptr;
    if (error)
        std::rethrow_exception(error);
}

void DsDestroyWave::Drain()
{
    // Each destruction clears its container inside this wave, which queues
    // the containers nested in it here.
    while (!g_destroyQueue.empty()) {
        // Taken from the back: deleting this container can push more entries, and the loop keeps
        // going until none remain.
        const QueuedContainer next = g_destroyQueue.back();
        g_destroyQueue.pop_back();
        // Only maps and lists are queued, by DsDestroyNested, so any other kind here is a list.
        if (next.kind == DS_KIND_MAP)
            delete static_cast<CDS_Map*>(next.container);
        else
            delete static_cast<CDS_List*>(next.container);
    }
}

void DsMap_DestroyHandle(int32_t handle)
{
    // Opened before the lookup, so the slot is read and freed under DsMutex. Inside an outer wave,
    // this wave's Finish does nothing and the queue is drained by the outer one.
    DsDestroyWave wave;
    DsSlotTable& t = DsTable(DS_KIND_MAP);
    auto* map = static_cast<CDS_Map*>(t.Get(handle));
    if (map == nullptr)
        return;
    t.Free(handle);  // first, so a cycle of marks back to it stops here
    delete map;      // clears, queueing nested containers
    // Raises the first error held while nested values were read, after everything queued has been
    // deleted.
    wave.Finish();
}

void DsList_DestroyHandle(int32_t handle)
{
    DsDestroyWave wave;
    DsSlotTable& t = DsTable(DS_KIND_LIST);
    auto* list = static_cast<CDS_List*>(t.Get(handle));
    if (list == nullptr)
        return;
    t.Free(handle);
    delete list;
    wave.Finish();
}

void DsDestroyNested(const RValue& value)
{
    const bool isMap = (value.kind & KIND_MARK_MAP) != 0;
    if (!isMap && (value.kind & KIND_MARK_LIST) == 0)
        return;
    DsDestroyWave wave;
    // Reading the handle can raise when a marked value is not a number; only the first such error
    // is kept, and the wave still drains.
    int32_t handle;
    try {
        handle = ValueToInt32(value);
    } catch (...) {
        if (!g_waveError)
            g_waveError = std::current_exception();
        wave.Finish();
        return;
    }
    DsSlotTable& t = DsTable(isMap ? DS_KIND_MAP : DS_KIND_LIST);
    void* container = t.Get(handle);
    // A handle that is already free, for example because it was freed earlier in this wave, ends
    // here; the wave's destructor drains.
    if (container == nullptr)
        return;
    uint32_t& stamp = isMap ? static_cast<CDS_Map*>(container)->m_stamp : static_cast<CDS_List*>(container)->m_stamp;
    uint32_t& threshold = isMap ? g_DsMapThreshold : g_DsListThreshold;
    // Example: counter 1, thresholds 1, and a map with stamp 0: 0 < 1, so the counter, the map
    // threshold and the stamp all become 2. Another map with stamp 0 then gets 3. Only the map
    // stamped last equals the threshold, so it is skipped.
    if (stamp >= threshold)
        return;
    ++g_DsDestroyCounter;
    threshold = g_DsDestroyCounter;
    stamp = g_DsDestroyCounter;
    // The slot is freed now, but deletion waits for the outermost wave's Drain.
    t.Free(handle);
    g_destroyQueue.push_back(QueuedContainer{isMap ? DS_KIND_MAP : DS_KIND_LIST, container});
    wave.Finish();
}

bool DsDestroyHandle(int32_t kind, int32_t handle)
{
    // Neither a lock nor a wave: these kinds are neither queued nor nested.
    DsSlotTable& t = DsTable(kind);
    void* container = t.Get(handle);
    if (container == nullptr)
        return false;
    t.Free(handle);
    switch (kind) {
    case DS_KIND_STACK: delete static_cast<CDS_Stack*>(container); break;
    case DS_KIND_QUEUE: delete static_cast<CDS_Queue*>(container); break;
    case DS_KIND_GRID: delete static_cast<CDS_Grid*>(container); break;
    case DS_KIND_PRIORITY: delete static_cast<CDS_Priority*>(container); break;
    default: break;
    }
    return true;
}

void DsDestroyAll()
{
    // One wave for the whole ending: nothing is left to a script that could
    // catch an error, so a held error is dropped and every container still
    // goes.
    DsDestroyWave wave;
    // count is read again each pass; tables never shrink, and each freed slot stays in range.
    for (int32_t i = 0; i < DsTable(DS_KIND_MAP).count; ++i)
        DsMap_DestroyHandle(i);
    for (int32_t i = 0; i < DsTable(DS_KIND_LIST).count; ++i)
        DsList_DestroyHandle(i);
    // Kinds 3 to 6 are contiguous, so the loop covers stack, queue, grid and priority queue.
    for (int32_t kind = DS_KIND_STACK; kind <= DS_KIND_PRIORITY; ++kind)
        for (int32_t i = 0; i < DsTable(kind).count; ++i)
            DsDestroyHandle(kind, i);
}

// ---- slot functions ------------------------------------------------------------------------------

int32_t DsMapAllocSlot()
{
    // DsMutex is recursive, so callers already holding it may call this.
    DsLock lock;
    return DsTable(DS_KIND_MAP).Alloc();
}

int32_t DsListAllocSlot()
{
    return DsTable(DS_KIND_LIST).Alloc();
}

CDS_Map* DsMapGet(int32_t handle)
{
    DsLock lock;
    // Takes the lock itself; under an outer DsLock the lock nests.
    return static_cast<CDS_Map*>(DsTable(DS_KIND_MAP).Get(handle));
}

CDS_List* DsListGet(int32_t handle)
{
    return static_cast<CDS_List*>(DsTable(DS_KIND_LIST).Get(handle));
}

CDS_List* DsListLookup(int32_t handle)
{
    CDS_List* list = DsListGet(handle);
    if (list == nullptr)
        RaiseRuntimeError("%s", kNoSuchDs);
    return list;
}

CDS_Map* DsMapLookup(int32_t handle)
{
    CDS_Map* map = DsMapGet(handle);
    if (map == nullptr)
        RaiseRuntimeError("%s", kNoSuchDs);
    return map;
}

// ---- C-callable functions ----------------------------------------------------------------------

namespace {

// Owns a string value and releases it on scope exit, also when Add raises.
struct StringKey {
    RValue v;
    explicit StringKey(const char* text) { MakeStringValue(&v, text); }
    ~StringKey() { ReleaseValue(&v); }
};

bool AddUnderLock(int32_t handle, const RValue* key, const RValue* value)
{
    DsLock lock;
    CDS_Map* map = DsMapGet(handle);
    // False both when the handle names no map and when the key already exists.
    return map != nullptr && map->Add(key, value);
}

bool AddStringKeyed(int32_t handle, const char* key, const RValue* value)
{
    if (key == nullptr)
        return false;
    StringKey k(key);
    return AddUnderLock(handle, &k.v, value);
}

// The Checked forms: the slot is read under the lock, the entry added after.
bool AddChecked(int32_t handle, const char* key, const RValue* value)
{
    if (key == nullptr)
        return false;
    CDS_Map* map = DsMapGet(handle);
    if (map == nullptr)
        return false;
    StringKey k(key);
    // Add's result is ignored: true means the map was found, even when the key existed and nothing
    // changed.
    map->Add(&k.v, value);
    return true;
}

} // namespace

int32_t DsMap_CreateFromPairs(int32_t count, const char* const* keys, const double* reals,
                              const char* const* strings)
{
    // The map is filled before it has a slot, so no handle reaches it while it is filled; the lock
    // covers only the slot.
    auto* map = new CDS_Map();
    for (int32_t i = 0; i < count; ++i) {
        if (keys == nullptr || keys[i] == nullptr)
            continue;
        // Null key entries are skipped; a missing strings or reals array gives null text or 0.0
        // for every key.
        map->AddStringKey(keys[i], strings != nullptr ? strings[i] : nullptr, reals != nullptr ? reals[i] : 0.0);
    }
    DsLock lock;
    const int32_t handle = DsTable(DS_KIND_MAP).Alloc();
    DsTable(DS_KIND_MAP).slots[handle] = map;
    return handle;
}

bool DsMapAddReal(int32_t map, const char* key, double value)
{
    RValue v;
    SetReal(&v, value);
    return AddStringKeyed(map, key, &v);
}

bool DsMapAddString(int32_t map, const char* key, const char* value)
{
    RValue v;
    MakeStringValue(&v, value);
    const bool added = AddStringKeyed(map, key, &v);
    // The local string is released whether or not the key was added.
    ReleaseValue(&v);
    return added;
}

bool DsMapAddInt64(int32_t map, const char* key, int64_t value)
{
    RValue v;
    // Built by hand, with flags 0, because there is no setter call here for a 64-bit integer.
    v.v64 = value;
    v.flags = 0;
    v.kind = VALUE_INT64;
    return AddStringKeyed(map, key, &v);
}

bool DsMapAddRValue(int32_t map, const char* key, const RValue* value)
{
    return value != nullptr && AddStringKeyed(map, key, value);
}

bool DsMapAddRealKeyReal(int32_t map, double key, double value)
{
    RValue k, v;
    SetReal(&k, key);
    SetReal(&v, value);
    return AddUnderLock(map, &k, &v);
}

bool DsMapAddRealKeyString(int32_t map, double key, const char* value)
{
    RValue k, v;
    SetReal(&k, key);
    MakeStringValue(&v, value);
    const bool added = AddUnderLock(map, &k, &v);
    ReleaseValue(&v);
    return added;
}

bool DsMapAddValue(int32_t handle, const RValue* key, const RValue* value)
{
    DsLock lock;
    CDS_Map* map = DsMapGet(handle);
    // The handle is checked before the key and value, so an unknown map raises even when key or
    // value is null.
    if (map == nullptr) {
        RaiseRuntimeError("Data structure with index %d, does not exist", handle);
        return false;
    }
    return key != nullptr && value != nullptr && map->Add(key, value);
}

bool DsMapAddRealChecked(int32_t map, const char* key, double value)
{
    RValue v;
    SetReal(&v, value);
    return AddChecked(map, key, &v);
}

bool DsMapAddStringChecked(int32_t map, const char* key, const char* value)
{
    RValue v;
    MakeStringValue(&v, value);
    const bool reached = AddChecked(map, key, &v);
    ReleaseValue(&v);
    return reached;
}

bool DsMapAddBoolChecked(int32_t map, const char* key, bool value)
{
    RValue v;
    SetReal(&v, value ? 1.0 : 0.0);
    // The payload stays 1.0 or 0.0 from SetReal; only the kind changes to bool.
    v.kind = VALUE_BOOL;
    return AddChecked(map, key, &v);
}

bool DsMapAddObjectChecked(int32_t map, const char* key, VXObjectBase* object)
{
    RValue v;
    v.pObj = object;
    v.flags = 0;
    v.kind = VALUE_OBJECT;
    return AddChecked(map, key, &v);
}

// DsMap_DestroyHandle takes DsMutex through its wave, so no lock is taken here.
void DsMapDestroy(int32_t map) { DsMap_DestroyHandle(map); }
void DsListDestroy(int32_t list)
{
    // Held for the whole destroy, so the list's slot is read and freed under it as well as inside
    // the wave.
    DsLock lock;
    DsList_DestroyHandle(list);
}

int32_t DsListSizeChecked(int32_t handle)
{
    CDS_List* list = DsListLookup(handle);
    // Falls back to 0 when the lookup yields null.
    return list != nullptr ? list->Size() : 0;
}

// ---- ds_exists -----------------------------------------------------------------------------------

void F_DsExists(RValue& result, CInstance*, CInstance*, int, RValue* args)
{
    const int32_t handle = GetArgInt32(args, 0);
    const int32_t kind = GetArgInt32(args, 1);
    DsLock lock;
    // A kind outside 1..6 answers 0 without touching any table; the arguments are read before the
    // lock is taken.
    const bool exists = kind >= 1 && kind <= 6 && DsTable(kind).Get(handle) != nullptr;
    SetResultReal(result, exists ? 1.0 : 0.0);
}
