#include "script/Code_GCThread.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "foundation/MemoryManager.h"
#include "foundation/Support_Console.h"
#include "foundation/Support_Timing.h"
#include "foundation/Thread_Mutex.h"
#include "script/Code_Array.h"
#include "script/Code_GC.h"
#include "script/Code_GCPrefetch.h"

GCDecrefList g_GCDecref;
GCThreadHooks g_GCThreadHooks;

namespace {

// Hand-over list: written by the main thread, read by the thread for the
// current request (g_threadCount entries).
VXObjectBase** g_handOver = nullptr;
int32_t g_handOverCount = 0;
int32_t g_handOverCapacity = 0;
int32_t g_threadCount = 0;

std::atomic<int32_t> g_requests{0};
std::atomic<int32_t> g_completions{0};
std::atomic<int32_t> g_lastPassDuration{0};

// Objects of kinds 0, 2 and 4 freed on the thread, not yet back in the pools.
VXObjectBase* g_pendingHead[OBJECT_KIND_MAX] = {};
VXObjectBase* g_pendingTail[OBJECT_KIND_MAX] = {};

CThread* g_thread = nullptr;

// The thread's sleep: a timed wait that the main thread can cut short when
// it needs the thread now (a wait for it, or the stop request). Never
// destroyed: the thread may still be waiting when the process ends.
struct WakeSignal {
    std::mutex mutex;
    std::condition_variable signal;
    bool requested = false;
};
WakeSignal& Wake()
{
    static WakeSignal* wake = new WakeSignal();
    return *wake;
}

constexpr int64_t kLongestFrame = 40000;   // the thread wakes at least this often (microseconds)
constexpr double kSleepShare = 0.7;        // of the time left in the frame
constexpr double kSleepSmoothing = 0.02;

// Read-ahead distances over the hand-over list, in objects.
constexpr int32_t kAheadObject = 12;
constexpr int32_t kAheadMap = 8;
constexpr int32_t kAheadSlots = 4;
constexpr int32_t kAheadCells = 2;

template <typename T>
void Grow(T** items, int32_t* capacity, int32_t needed)
{
    if (needed <= *capacity)
        return;
    int32_t c = *capacity == 0 ? 1 : *capacity;
    while (c < needed)
        c *= 2;
    *items = static_cast<T*>(KILN_REALLOC(*items, sizeof(T) * static_cast<size_t>(c)));
    *capacity = c;
}

void WakeThread()
{
    WakeSignal& wake = Wake();
    {
        std::lock_guard<std::mutex> lock(wake.mutex);
        wake.requested = true;
    }
    wake.signal.notify_one();
}

void SleepUntilWoken(int64_t microseconds)
{
    WakeSignal& wake = Wake();
    std::unique_lock<std::mutex> lock(wake.mutex);
    wake.signal.wait_for(lock, std::chrono::microseconds(microseconds), [&wake] { return wake.requested; });
    wake.requested = false;
}

void DeleteQueuedArrays(GCDecrefList* decref)
{
    for (int32_t i = decref->m_arrayCount - 1; i >= 0; --i) {
        VXObjectBase* array = decref->m_pArrays[i];
        if (array == nullptr) {
            g_pConsole->Output("NULL array found in free list\n");
            continue;
        }
        delete array;
    }
    decref->m_arrayCount = 0;
}

// One request: the arrays of the previous one are deleted, then every object
// handed over is freed into the decref list.
void ProcessRequest()
{
    DeleteQueuedArrays(&g_GCDecref);
    // Each object's chain is fetched a few objects ahead (Code_GCPrefetch.h).
    const int32_t count = g_threadCount;
    for (int32_t i = 0; i < count; ++i) {
        if (i + kAheadObject < count)
            gc_prefetch::Object(g_handOver[i + kAheadObject]);
        if (i + kAheadMap < count)
            gc_prefetch::Map(g_handOver[i + kAheadMap]);
        if (i + kAheadSlots < count)
            gc_prefetch::MapSlots(g_handOver[i + kAheadSlots]);
        if (i + kAheadCells < count)
            gc_prefetch::Cells(g_handOver[i + kAheadCells]);
        GC_QueueFreeObject(g_handOver[i], false, &g_GCDecref);
    }
}

thread_local bool t_onCollectorThread = false;

void GC_ThreadMain(CThread* self)
{
    t_onCollectorThread = true;
    int64_t last = -1;
    int64_t sleep = -1;
    for (;;) {
        if (self->StopRequested())
            return;
        const int64_t now = Timing_Time();
        const bool pending = g_completions.load(std::memory_order_relaxed) < g_requests.load(std::memory_order_acquire);
        int64_t deadline = -1;
        if (last != -1) {
            const double fps = g_GCThreadHooks.framesPerSecond != nullptr ? g_GCThreadHooks.framesPerSecond() : 30.0;
            const int32_t rate = fps >= 2.0 ? static_cast<int32_t>(fps) : 1;
            const int64_t frame = 1000000 / rate;
            const int64_t span = pending ? now - last : frame;
            deadline = now + std::min({span, frame, kLongestFrame});
        }
        if (pending) {
            ProcessRequest();
            g_lastPassDuration.store(static_cast<int32_t>(Timing_Time() - now), std::memory_order_relaxed);
            g_completions.fetch_add(1, std::memory_order_release);
            g_completions.notify_all();
        }
        last = now;
        if (deadline < 0)
            continue;
        const int64_t t = Timing_Time();
        if (sleep < 0) {
            sleep = 0;
        } else {
            const double left = static_cast<double>(deadline - t);
            const double x = left * kSleepShare;
            double next = static_cast<double>(sleep) > x ? x : sleep + (left - sleep) * kSleepSmoothing;
            sleep = next < 0 ? 0 : static_cast<int64_t>(next);
        }
        SleepUntilWoken(sleep);
    }
}

} // namespace

// ---- decref list ------------------------------------------------------------------

void GCDecrefList::QueueValue(RValue* value, bool returnCell)
{
    if (m_valueCount == m_valueCapacity) {
        const int32_t capacity = m_valueCapacity == 0 ? 1 : m_valueCapacity * 2;
        m_pValues = static_cast<RValue**>(KILN_REALLOC(m_pValues, sizeof(RValue*) * static_cast<size_t>(capacity)));
        m_pReturnCell = static_cast<uint8_t*>(KILN_REALLOC(m_pReturnCell, static_cast<size_t>(capacity)));
        m_valueCapacity = capacity;
    }
    m_pValues[m_valueCount] = value;
    m_pReturnCell[m_valueCount] = returnCell ? 1 : 0;
    ++m_valueCount;
}

void GCDecrefList::PushCell(RValue* cell)
{
    *reinterpret_cast<RValue**>(cell) = nullptr;
    if (m_cellTail == nullptr)
        m_cellHead = cell;
    else
        *reinterpret_cast<RValue**>(m_cellTail) = cell;
    m_cellTail = cell;
    ++m_numCells;
}

void GCDecrefList::QueueArray(VXObjectBase* array)
{
    Grow(&m_pArrays, &m_arrayCapacity, m_arrayCount + 1);
    m_pArrays[m_arrayCount++] = array;
}

void GCDecrefList::QueueMap(CPropertyMap* map)
{
    Grow(&m_pMaps, &m_mapCapacity, m_mapCount + 1);
    m_pMaps[m_mapCount++] = map;
}

void GC_QueueFreeObject(VXObjectBase* object, bool keepMap, GCDecrefList* decref)
{
    const int32_t kind = object->m_kind;
    object->FreeProperties(keepMap, decref);
    if (!ObjectKind_IsPooled(kind))
        return;
    object->m_pNextPool = g_pendingHead[kind];
    object->m_pPrevPoolOrScope = nullptr;
    if (g_pendingHead[kind] == nullptr)
        g_pendingTail[kind] = object;
    g_pendingHead[kind] = object;
}

// ---- hand-over ------------------------------------------------------------------------

void GC_HandOver(VXObjectBase* object)
{
    Grow(&g_handOver, &g_handOverCapacity, g_handOverCount + 1);
    g_handOver[g_handOverCount++] = object;
}

int32_t GC_HandOverCount()
{
    return g_handOverCount;
}

void GC_SignalThread()
{
    if (g_handOverCount == 0) {
        g_lastPassDuration.store(0, std::memory_order_relaxed);
        return;
    }
    g_threadCount = g_handOverCount;
    g_requests.fetch_add(1, std::memory_order_release);
    // Freed at once, the objects are back in the pools by the next step, and
    // that step finds the thread idle instead of leaving its collection open.
    WakeThread();
}

bool GC_IsThreadIdle()
{
    return g_completions.load(std::memory_order_acquire) >= g_requests.load(std::memory_order_relaxed);
}

void GC_WaitForThread()
{
    if (GC_IsThreadIdle())
        return;
    if (!GC_ThreadRunning()) {
        // Nobody would answer: do the outstanding request here.
        ProcessRequest();
        g_completions.fetch_add(1, std::memory_order_release);
        return;
    }
    WakeThread();
    for (;;) {
        const int32_t done = g_completions.load(std::memory_order_acquire);
        if (done >= g_requests.load(std::memory_order_relaxed))
            return;
        g_completions.wait(done, std::memory_order_acquire);
    }
}

void GC_ProcessDecrefList()
{
    for (int32_t kind = 0; kind < OBJECT_KIND_MAX; ++kind) {
        if (g_pendingHead[kind] == nullptr || g_pendingTail[kind] == nullptr)
            continue;
        VXObjectBase*& pool = ObjectPool_Head(kind);
        g_pendingTail[kind]->m_pNextPool = pool;
        if (pool != nullptr)
            pool->m_pPrevPoolOrScope = g_pendingTail[kind];
        pool = g_pendingHead[kind];
        g_pendingHead[kind] = nullptr;
        g_pendingTail[kind] = nullptr;
    }

    GCDecrefList& decref = g_GCDecref;
    for (int32_t i = decref.m_valueCount - 1; i >= 0; --i) {
        RValue* value = decref.m_pValues[i];
        switch (ValueKind(*value)) {
        case VALUE_STRING:
            ReleaseValue(value);
            break;
        case VALUE_ARRAY:
            // Only the count, and only where it matters: the collector frees
            // arrays.
            if (value->pArray != nullptr && g_ArrayCopyOnWrite)
                --value->pArray->m_refCount;
            break;
        default:
            g_pConsole->Output("Invalid rval found in decref list\n");
            break;
        }
        SetUnset(value);
        if (decref.m_pReturnCell[i] != 0)
            decref.PushCell(value);
    }
    ValueCell_PushChain(decref.m_cellHead, decref.m_cellTail, decref.m_numCells);
    for (int32_t i = 0; i < decref.m_mapCount; ++i)
        PropertyMap_RecycleEmptied(decref.m_pMaps[i]);
    decref.m_mapCount = 0;
    decref.m_cellHead = nullptr;
    decref.m_cellTail = nullptr;
    decref.m_numCells = 0;
    decref.m_valueCount = 0;
    g_handOverCount = 0;
}

void GC_FlushArrayQueue()
{
    DeleteQueuedArrays(&g_GCDecref);
}

// ---- the thread ------------------------------------------------------------------

void GC_StartThread()
{
    if (g_thread != nullptr)
        return;
    Wake();
    g_thread = new CThread();
    if (!Thread_Start(g_thread, GC_ThreadMain, nullptr, "GC Thread", 1)) {
        delete g_thread;
        g_thread = nullptr;
    }
}

void GC_StopThread()
{
    if (g_thread == nullptr)
        return;
    GC_WaitForThread();
    GC_ProcessDecrefList();
    g_thread->RequestStop();
    WakeThread();
    Thread_Join(g_thread);
    delete g_thread;
    g_thread = nullptr;
    // No request follows: what the last one emptied is deleted now.
    GC_SetThreadInUse(false);
    GC_FlushArrayQueue();
}

bool GC_OnCollectorThread()
{
    return t_onCollectorThread;
}

bool GC_ThreadRunning()
{
    return g_thread != nullptr && g_thread->running.load() != 0;
}

int32_t GC_LastPassDuration()
{
    return g_lastPassDuration.load(std::memory_order_relaxed);
}

int32_t GC_ThreadRequests()
{
    return g_requests.load(std::memory_order_relaxed);
}

int32_t GC_ThreadCompletions()
{
    return g_completions.load(std::memory_order_acquire);
}

VXObjectBase* GC_PendingPoolHead(int32_t kind)
{
    return g_pendingHead[kind];
}
