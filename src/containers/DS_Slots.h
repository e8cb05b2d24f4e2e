// Data-structure slots: the six kinds of script containers (maps, lists,
// stacks, queues, grids, priority queues) each live in a global slot table of
// their own, and a script's handle for a container is its slot index. This
// unit owns the tables, the recursive "DsMutex" that lets code outside the
// interpreter create and fill maps and lists, the collector proxy that keeps
// collectable values inside a container alive, the destruction of containers
// nested (marked) in maps and lists, ds_exists and DsDestroyAll.
//
// Invariants:
// - a table's count is one past the highest slot ever used and never
//   shrinks; a free slot is null and the lowest one is reused first;
// - a container's slot is emptied before the container is cleared, so a
//   cycle of nested marks (a map holding a list that holds the map) finds the
//   slot free and stops;
// - nested containers are destroyed from a queue by the outermost destroy
//   wave, never by recursion, so the host stack does not grow with the
//   depth of nesting;
// - a container holding an array, struct or accessor has a proxy (object
//   kind 7) registered as a collector root; clearing or destroying the
//   container detaches the proxy (kind -1) and leaves it to the collector;
// - maps and their slots are touched only under DsMutex; lists are created
//   and cleared under it; the other list work and the other kinds run on the
//   script thread.
#pragma once

#include <cstdint>

#include "foundation/Thread_Mutex.h"
#include "script/Code_Object.h"
#include "script/Code_Value.h"

class CDS_Map;
class CDS_List;
class CInstance;

// Kind codes (the type argument of ds_exists and the kind of a proxy).
enum DsKind : int32_t {
    DS_KIND_MAP = 1,
    DS_KIND_LIST = 2,
    DS_KIND_STACK = 3,
    DS_KIND_QUEUE = 4,
    DS_KIND_GRID = 5,
    DS_KIND_PRIORITY = 6,
};

// One kind's table: pointers (null = free), count, capacity. Grows when
// full to count + 16 entries or twice its capacity, whichever is more.
struct DsSlotTable {
    void** slots = nullptr;
    int32_t count = 0;
    int32_t capacity = 0;
    // Every slot below it is occupied, so a search for the lowest free slot
    // starts there: making n containers in a row takes O(n), not O(n^2).
    // Slots are freed through Free, which lowers it.
    int32_t lowestFree = 0;

    // The lowest free slot, else a new one at the end; the slot stays null
    // until the caller stores the container.
    int32_t Alloc();
    // Empties an occupied slot (the caller destroys its container).
    void Free(int32_t handle)
    {
        slots[handle] = nullptr;
        if (handle < lowestFree)
            lowestFree = handle;
    }
    void* Get(int32_t handle) const
    {
        return (handle >= 0 && handle < count) ? slots[handle] : nullptr;
    }
    // Occupied slots; highest occupied handle (-1 when none) and the count.
    int32_t Occupied(int32_t* highest, int32_t* tableCount) const;
};

DsSlotTable& DsTable(int32_t kind);  // kind 1..6

// ---- DsMutex ----------------------------------------------------------------------

CMutex* DsMutex_Get();  // created on first use, lives for the process
void DsMutexLock();
void DsMutexUnlock();
class DsLock {
public:
    DsLock() { DsMutexLock(); }
    ~DsLock() { DsMutexUnlock(); }
    DsLock(const DsLock&) = delete;
    DsLock& operator=(const DsLock&) = delete;
};

// ---- collector proxy ----------------------------------------------------------------

class DS_GCProxy : public VXObjectBase {
public:
    DS_GCProxy(int32_t kind, void* container);
    ~DS_GCProxy() override;
    // Marks itself; when newly marked greys every value its container holds.
    bool Mark(uint32_t* visited, int32_t visitedBits) override;

    int32_t m_dsKind;       // DsKind, or -1 once detached
    void* m_container;
};

// Kinds 2 (array), 6 (struct or method) and 11 (accessor).
inline bool IsCollectableValue(const RValue& v)
{
    const uint32_t k = ValueKind(v);
    return k == VALUE_ARRAY || k == VALUE_OBJECT || k == VALUE_ACCESSOR;
}

// A new proxy for the container, registered as a root.
DS_GCProxy* DsProxy_Attach(int32_t kind, void* container);
// Sets kind -1, unregisters the root; the pointer is cleared.
void DsProxy_Detach(DS_GCProxy** proxy);

// Pushes the proxy (possibly null) on the collector's context stack for the
// lifetime of the scope, so stores into the container meet the write barrier.
class DsContextScope {
public:
    explicit DsContextScope(DS_GCProxy* proxy) { PushContextStack(proxy); }
    ~DsContextScope() { PopContextStack(1); }
    DsContextScope(const DsContextScope&) = delete;
    DsContextScope& operator=(const DsContextScope&) = delete;
};

// ---- nested containers and destruction --------------------------------------------------

// One wave of nested destruction. Containers that a clear finds marked in
// its values are queued rather than destroyed inside that clear, and the
// outermost wave destroys the queue one container at a time: a chain of
// nested maps and lists of any length takes no host stack. An error raised
// while a marked value is read (a marked text that is no number) is held
// back until everything reachable has been destroyed, so nothing is leaked;
// Finish then raises it. Holds DsMutex for its lifetime.
class DsDestroyWave {
public:
    DsDestroyWave();
    // Drains the queue when outermost; a held error is dropped (a destructor
    // may not raise: callers that report use Finish).
    ~DsDestroyWave();
    // When outermost: drains the queue, then raises the first held error.
    void Finish();
    DsDestroyWave(const DsDestroyWave&) = delete;
    DsDestroyWave& operator=(const DsDestroyWave&) = delete;

private:
    void Drain();
    DsLock m_lock;
    bool m_outer;
};

// Queues for destruction the map or list a marked value names (bit 31 map,
// bit 30 list), when it still exists and has not been destroyed in this
// wave; its slot is freed at once. Runs inside a wave of its own when none
// is open.
void DsDestroyNested(const RValue& value);

// Destroys a map / list by handle and frees its slot; a free slot does
// nothing. The slot is emptied before the container is cleared.
void DsMap_DestroyHandle(int32_t handle);
void DsList_DestroyHandle(int32_t handle);

// Frees the slot of a stack, queue, grid or priority queue and deletes the
// container; false when the slot holds none.
bool DsDestroyHandle(int32_t kind, int32_t handle);

// Every container of every kind; tables keep count and capacity. Never
// raises: an error held by the destroy wave is dropped.
void DsDestroyAll();

// Destroy stamps (see the nested-destroy rule).
extern uint32_t g_DsDestroyCounter;
extern uint32_t g_DsMapThreshold;
extern uint32_t g_DsListThreshold;

// ---- slot functions for other subsystems ------------------------------------------------

int32_t DsMapAllocSlot();
int32_t DsListAllocSlot();
CDS_Map* DsMapGet(int32_t handle);      // null when none (never raises)
CDS_List* DsListGet(int32_t handle);    // null when none (never raises)
// Raises "Data structure with index does not exist." and yields null.
CDS_List* DsListLookup(int32_t handle);
CDS_Map* DsMapLookup(int32_t handle);

int32_t DsMapCount(int32_t* highest, int32_t* tableCount);
int32_t DsListCount(int32_t* highest, int32_t* tableCount);
int32_t DsStackCount(int32_t* highest, int32_t* tableCount);
int32_t DsQueueCount(int32_t* highest, int32_t* tableCount);
int32_t DsGridCount(int32_t* highest, int32_t* tableCount);
int32_t DsPriorityCount(int32_t* highest, int32_t* tableCount);

// ---- C-callable map functions (native extensions, asynchronous events) ------------------
// Keys given as C strings become string keys. The unchecked forms answer
// true when the key was new; every form validates the handle (false, or the
// error text for DsMapAddValue, when it names no map).

int32_t DsMap_CreateFromPairs(int32_t count, const char* const* keys, const double* reals,
                              const char* const* strings);
bool DsMapAddReal(int32_t map, const char* key, double value);
bool DsMapAddString(int32_t map, const char* key, const char* value);
bool DsMapAddInt64(int32_t map, const char* key, int64_t value);
bool DsMapAddRValue(int32_t map, const char* key, const RValue* value);
bool DsMapAddRealKeyReal(int32_t map, double key, double value);
bool DsMapAddRealKeyString(int32_t map, double key, const char* value);
bool DsMapAddValue(int32_t map, const RValue* key, const RValue* value);
bool DsMapAddRealChecked(int32_t map, const char* key, double value);
bool DsMapAddStringChecked(int32_t map, const char* key, const char* value);
bool DsMapAddBoolChecked(int32_t map, const char* key, bool value);
bool DsMapAddObjectChecked(int32_t map, const char* key, VXObjectBase* object);
void DsMapDestroy(int32_t map);
void DsListDestroy(int32_t list);
int32_t DsListSizeChecked(int32_t list);

// ds_exists(handle, type)
void F_DsExists(RValue& result, CInstance* self, CInstance* other, int argc, RValue* args);
