// The collector thread ("GC Thread") and deferred freeing.
//
// The sweep does not free unreachable objects itself when the thread is in
// use: it clears their weak references, gives back their collector slots and
// hands them over; the thread releases their members and deletes or pools
// them while the game goes on. What the main thread also touches (string and
// array reference counts, the value-cell free list, the per-kind pools) is
// not released on the thread: it is queued in the decref list and finished
// by the main thread at the next synchronisation point.
//
// Invariants:
// - ownership of the hand-over list, the decref list and the pending pools
//   passes by two counters: the main thread fills them and then raises the
//   request counter (release); the thread works on them only between seeing
//   completion < request (acquire) and raising the completion counter
//   (release); the main thread touches them again only once completion >=
//   request (acquire). At most one request is outstanding;
// - the thread never touches the value-cell free list, the object pools, the
//   property-map cache or any live object; instances (kind 1) are never handed over: they are torn
//   down by the sweep on the main thread;
// - arrays emptied by one request are deleted at the start of the next, after
//   the main thread has released the values queued from their elements;
// - the main thread never spins: it blocks until the thread completes, and
//   wakes the thread when it waits for it.
#pragma once

#include <atomic>
#include <cstdint>

#include "script/Code_Object.h"

class RefDynamicArrayOfRValue;

struct GCDecrefList {
    RValue* m_cellHead = nullptr;       // released cells waiting for the free list
    RValue* m_cellTail = nullptr;
    int32_t m_numCells = 0;
    RValue** m_pValues = nullptr;       // string and array values to release on the main thread
    uint8_t* m_pReturnCell = nullptr;   // 1: the entry is a cell to return after its release
    int32_t m_valueCapacity = 0;
    int32_t m_valueCount = 0;
    VXObjectBase** m_pArrays = nullptr; // arrays emptied on the thread, deleted by the next request
    int32_t m_arrayCapacity = 0;
    int32_t m_arrayCount = 0;
    CPropertyMap** m_pMaps = nullptr;   // emptied property maps for the main thread's map cache
    int32_t m_mapCapacity = 0;
    int32_t m_mapCount = 0;

    // Queues a value (returnCell: the value is a map cell to give back).
    void QueueValue(RValue* value, bool returnCell);
    // Pushes a released cell on the list's own chain.
    void PushCell(RValue* cell);
    void QueueArray(VXObjectBase* array);
    // Queues an emptied property map (PropertyMap_Recycle on the main thread).
    void QueueMap(CPropertyMap* map);
};

extern GCDecrefList g_GCDecref;

// ---- hand-over (main thread) --------------------------------------------------------

// Appends an unreachable object, its weak references cleared and its
// collector slot given back.
void GC_HandOver(VXObjectBase* object);
int32_t GC_HandOverCount();
// Raises a request when the hand-over list is not empty; else the last pass
// duration becomes 0.
void GC_SignalThread();
bool GC_IsThreadIdle();
// Blocks until the thread is idle (waking it first).
void GC_WaitForThread();
// Main thread, thread idle: pending pools back into the live pools, queued
// values released, cells back on the free list, emptied maps back in the map
// cache, hand-over list emptied.
void GC_ProcessDecrefList();
// Main thread, thread idle and no longer used: deletes the arrays that the
// last request emptied (normally the next request deletes them).
void GC_FlushArrayQueue();

// ---- the thread ------------------------------------------------------------------

// Creates and starts the thread once (a second call does nothing).
void GC_StartThread();
// Finishes outstanding work, stops and joins the thread (shutdown and tests).
void GC_StopThread();
bool GC_ThreadRunning();
// Whether the caller runs on the collector thread.
bool GC_OnCollectorThread();
// Microseconds the thread's last pass took (0 after a collection that handed
// nothing over).
int32_t GC_LastPassDuration();
// Requests raised and completed so far.
int32_t GC_ThreadRequests();
int32_t GC_ThreadCompletions();
// Pending pool of a kind (objects freed on the thread, not yet handed back).
VXObjectBase* GC_PendingPoolHead(int32_t kind);
// The ordering the thread hands things back in: puts distinct 16-byte
// aligned addresses in ascending order; false (the same addresses left in
// some order) when they are not all distinct and aligned or span too much of
// the address space.
bool GC_OrderByAddress(uintptr_t* items, int32_t count);

// Installed at start-up, before GC_StartThread (the thread reads them).
struct GCThreadHooks {
    // The game speed in frames per second (the thread wakes about once per
    // frame). Default: 30.
    double (*framesPerSecond)() = nullptr;
};
extern GCThreadHooks g_GCThreadHooks;
