#include "script/Code_GCThread.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <numeric>

#include "foundation/MemoryManager.h"
#include "foundation/Support_Console.h"
#include "foundation/Support_Timing.h"
#include "foundation/Thread_Mutex.h"
#include "script/Code_Array.h"
#include "script/Code_GC.h"
#include "script/Code_GCPrefetch.h"

// What the thread writes for every object and cell it frees (the decref
// list, the pending pools) starts a cache line of its own, and what the main
// thread reads or writes meanwhile (the counters, the hand-over list) sits on
// another: sharing a line, each write on one core would take the line away
// from the other.
alignas(64) GCDecrefList g_GCDecref;
GCThreadHooks g_GCThreadHooks;

namespace {

// Hand-over list: written by the main thread, read by the thread for the
// current request (g_threadCount entries).
VXObjectBase** g_handOver = nullptr;
int32_t g_handOverCount = 0;
int32_t g_handOverCapacity = 0;
int32_t g_threadCount = 0;

alignas(64) std::atomic<int32_t> g_requests{0};
std::atomic<int32_t> g_completions{0};
std::atomic<int32_t> g_lastPassDuration{0};

// Objects of kinds 0, 2 and 4 freed on the thread, not yet back in the pools.
alignas(64) VXObjectBase* g_pendingHead[OBJECT_KIND_MAX] = {};
VXObjectBase* g_pendingTail[OBJECT_KIND_MAX] = {};

alignas(64) CThread* g_thread = nullptr;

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
constexpr int32_t kAheadObject = 24;
constexpr int32_t kAheadMap = 16;
constexpr int32_t kAheadSlots = 10;
constexpr int32_t kAheadCells = 4;

template <typename T>
void Grow(T** items, int32_t* capacity, int32_t needed)
{
    if (needed <= *capacity)
        return;
    int32_t c = *capacity == 0 ? 1 : *capacity;
    while (c < needed)
        c *= 2;
    // Every entry is written before it is read: the new room needs no clearing.
    *items = static_cast<T*>(KILN_REALLOC_UNCLEARED(*items, sizeof(T) * static_cast<size_t>(c)));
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

// ---- free order ----------------------------------------------------------------
//
// What one request frees goes back to the main thread as chains (the cell
// chain, one pending pool per kind) and the emptied maps, and the main thread
// takes the next cell, object or map from their heads while it makes new
// structs. Every one of them was last written on this thread, so each comes
// from another core's cache, and a chain cannot be read ahead: its next link
// is in the element itself. In the order the sweep handed the objects over
// (slot order), one element after the other is a miss that the next cannot
// start before. So a request hands everything back in address order: the
// thread frees the objects highest address first (each kind's pending pool
// gains them at its head and so gives them out lowest first), links the
// request's cells into the chain lowest address first, and queues the
// emptied maps highest first (the map cache gives out the last one queued
// first). The main thread then walks upwards through memory: neighbours share
// cache lines and the processor fetches ahead on its own. The thread's own
// walk over the objects is in address order too, and so mostly over their
// maps and cells, which were taken in that order when the objects were made.

// Ordering by address: a bit per 16 bytes in a bitmap per 1 MiB window of
// the address space, set for each address and read back window by window.
// Linear in the count (a comparison sort of a request's tens of thousands of
// cells would cost the thread more than freeing them). Only the code that
// processes a request uses it (the thread, or the main thread when no thread
// runs), one request at a time.
constexpr int kOrderGrainShift = 4;   // cells, objects and maps are 16-byte aligned
constexpr int kOrderWindowShift = 20;
constexpr int32_t kOrderWindowWords = (1 << (kOrderWindowShift - kOrderGrainShift)) / 64;
constexpr int32_t kOrderMaxWindows = 256;  // more: the order is left as it is
// Shortest average run for a list to be ordered by merging its runs rather
// than through the bitmaps.
constexpr int32_t kOrderMinRun = 16;
// A summary bit per bitmap word, so that reading a window back visits only
// the words in use.
constexpr int32_t kOrderSummaryWords = kOrderWindowWords / 64;

struct OrderWindow {
    uintptr_t number;   // address >> kOrderWindowShift
    uint64_t* bits;     // kOrderWindowWords words, then the summary; all clear between uses
};

struct AddressOrder {
    OrderWindow windows[kOrderMaxWindows];
    int32_t windowCount = 0;
    uint64_t* spareBits[kOrderMaxWindows] = {};  // bitmaps kept for reuse
    uintptr_t* out = nullptr;
    int32_t outCapacity = 0;
    int32_t* bounds = nullptr;  // where each run starts, then the count
    int32_t boundsCapacity = 0;
};
alignas(64) AddressOrder g_order;

// The window of an address, made when new; null when there are too many.
OrderWindow* WindowOf(uintptr_t address, int32_t* last)
{
    const uintptr_t number = address >> kOrderWindowShift;
    AddressOrder& o = g_order;
    if (*last >= 0 && o.windows[*last].number == number)
        return &o.windows[*last];
    for (int32_t i = 0; i < o.windowCount; ++i) {
        if (o.windows[i].number == number) {
            *last = i;
            return &o.windows[i];
        }
    }
    if (o.windowCount == kOrderMaxWindows)
        return nullptr;
    const int32_t i = o.windowCount;
    if (o.spareBits[i] == nullptr)
        o.spareBits[i] =
            static_cast<uint64_t*>(KILN_ALLOC(sizeof(uint64_t) * (kOrderWindowWords + kOrderSummaryWords), true));
    o.windows[i] = OrderWindow{number, o.spareBits[i]};
    ++o.windowCount;
    *last = i;
    return &o.windows[i];
}

// Puts distinct 16-byte aligned addresses in ascending order. Returns false
// when they are not all distinct and aligned or span too many windows, the
// same addresses then left in some order: the order is only ever a help.
bool OrderByAddress(uintptr_t* items, int32_t count)
{
    if (count < 2)
        return true;
    // Most requests come ordered one way or the other (things made one after
    // the other from address-ordered free lists, and walked in address
    // order), or nearly so: a few long runs, or a few things out of place.
    // Those are turned the mostly right way and their rising runs merged;
    // only the rest take the bitmaps.
    if ((std::reduce(items, items + count, uintptr_t(0), std::bit_or<>()) &
         ((uintptr_t(1) << kOrderGrainShift) - 1)) != 0)
        return false;
    // Which way is mostly right is told by the list at large (sixteen
    // samples), not by neighbours: a walk down through objects whose cells
    // go up within each is descending, though most neighbours rise.
    int32_t falls = 0;
    if (count >= 32) {
        const int32_t step = count / 16;
        for (int32_t k = 0; k < 16; ++k)
            falls += items[k * step] > items[(k + 1) * step - 1] ? 1 : 0;
        falls *= 2;
    } else {
        for (int32_t i = 1; i < count; ++i)
            falls += items[i - 1] > items[i] ? 1 : 0;
        falls = falls * 32 / (count - 1);
    }
    if (falls > 16)
        std::reverse(items, items + count);
    int32_t runs = 1;
    for (int32_t i = 1; i < count; ++i)
        runs += items[i - 1] > items[i] ? 1 : 0;
    AddressOrder& o = g_order;
    if (runs <= count / kOrderMinRun) {
        // A few long rising runs: merged pairwise, a pass per doubling.
        Grow(&o.out, &o.outCapacity, count);
        Grow(&o.bounds, &o.boundsCapacity, runs + 1);
        int32_t r = 0;
        o.bounds[r++] = 0;
        for (int32_t i = 1; i < count; ++i) {
            if (items[i - 1] > items[i])
                o.bounds[r++] = i;
        }
        o.bounds[r] = count;
        uintptr_t* from = items;
        uintptr_t* to = o.out;
        while (r > 1) {
            int32_t w = 0;
            for (int32_t k = 0; k < r; k += 2) {
                const int32_t lo = o.bounds[k];
                const int32_t mid = o.bounds[k + 1];
                const int32_t hi = o.bounds[std::min(k + 2, r)];
                std::merge(from + lo, from + mid, from + mid, from + hi, to + lo);
                o.bounds[w++] = lo;
            }
            o.bounds[w] = count;
            r = w;
            std::swap(from, to);
        }
        if (from != items)
            std::copy(from, from + count, items);
        for (int32_t i = 1; i < count; ++i) {
            if (items[i - 1] == items[i])
                return false;
        }
        return true;
    }
    o.windowCount = 0;
    // A repeated address sets its bit twice and so is missed when the bits
    // are read back: the count read back tells, and nothing is checked per
    // address.
    uintptr_t misaligned = 0;
    int32_t last = -1;
    int32_t set = 0;
    for (; set < count; ++set) {
        const uintptr_t address = items[set];
        OrderWindow* window = WindowOf(address, &last);
        if (window == nullptr)
            break;
        misaligned |= address;
        const uint32_t grain = static_cast<uint32_t>(address >> kOrderGrainShift) &
                               ((uint32_t(1) << (kOrderWindowShift - kOrderGrainShift)) - 1);
        window->bits[grain >> 6] |= uint64_t(1) << (grain & 63);
        window->bits[kOrderWindowWords + (grain >> 12)] |= uint64_t(1) << ((grain >> 6) & 63);
    }
    const bool usable = set == count && (misaligned & ((uintptr_t(1) << kOrderGrainShift) - 1)) == 0;
    std::sort(o.windows, o.windows + o.windowCount,
              [](const OrderWindow& a, const OrderWindow& b) { return a.number < b.number; });
    if (usable)
        Grow(&o.out, &o.outCapacity, count);
    int32_t n = 0;
    for (int32_t w = 0; w < o.windowCount; ++w) {
        const OrderWindow& window = o.windows[w];
        const uintptr_t base = window.number << kOrderWindowShift;
        uint64_t* summary = window.bits + kOrderWindowWords;
        for (int32_t s = 0; s < kOrderSummaryWords; ++s) {
            uint64_t used = summary[s];
            summary[s] = 0;
            while (used != 0) {
                const int32_t i = s * 64 + __builtin_ctzll(used);
                used &= used - 1;
                uint64_t word = window.bits[i];
                window.bits[i] = 0;
                while (usable && word != 0) {
                    const int bit = __builtin_ctzll(word);
                    word &= word - 1;
                    o.out[n++] =
                        base + ((static_cast<uintptr_t>(i) * 64 + static_cast<uintptr_t>(bit)) << kOrderGrainShift);
                }
            }
        }
    }
    // The bitmaps stay with their slots for the next use.
    for (int32_t w = 0; w < o.windowCount; ++w)
        o.spareBits[w] = o.windows[w].bits;
    o.windowCount = 0;
    if (!usable || n != count)
        return false;
    std::copy(o.out, o.out + count, items);
    return true;
}

// Cells the thread releases into the decref list during a request, gathered
// by PushCell and linked into the list's chain in address order at its end.
struct CellGathering {
    GCDecrefList* list = nullptr;  // the list gathered for; null when none
    uintptr_t* items = nullptr;
    int32_t count = 0;
    int32_t capacity = 0;
};
alignas(64) CellGathering g_cellGathering;

void BeginCellGathering(GCDecrefList* decref)
{
    g_cellGathering.list = decref;
    g_cellGathering.count = 0;
}

// Links the gathered cells behind the chain's tail, in address order when
// they allow it, else in the order they were released.
void EndCellGathering(GCDecrefList* decref)
{
    CellGathering& g = g_cellGathering;
    g.list = nullptr;
    if (g.count == 0)
        return;
    OrderByAddress(g.items, g.count);
    auto cellAt = [&g](int32_t i) { return reinterpret_cast<RValue*>(g.items[i]); };
    for (int32_t i = 0; i + 1 < g.count; ++i)
        *reinterpret_cast<RValue**>(cellAt(i)) = cellAt(i + 1);
    *reinterpret_cast<RValue**>(cellAt(g.count - 1)) = nullptr;
    if (decref->m_cellTail == nullptr)
        decref->m_cellHead = cellAt(0);
    else
        *reinterpret_cast<RValue**>(decref->m_cellTail) = cellAt(0);
    decref->m_cellTail = cellAt(g.count - 1);
    g.count = 0;
}

// The maps emptied since the list's first given one, highest address first
// (the main thread's map cache gives out the last one queued first).
void OrderQueuedMaps(GCDecrefList* decref, int32_t first)
{
    CPropertyMap** maps = decref->m_pMaps + first;
    const int32_t n = decref->m_mapCount - first;
    static_assert(sizeof(CPropertyMap*) == sizeof(uintptr_t), "maps are ordered by address");
    if (n < 2 || !OrderByAddress(reinterpret_cast<uintptr_t*>(maps), n))
        return;
    std::reverse(maps, maps + n);
}

// One request: the arrays of the previous one are deleted, then every object
// handed over is freed into the decref list, highest address first.
void ProcessRequest()
{
    DeleteQueuedArrays(&g_GCDecref);
    const int32_t count = g_threadCount;
    static_assert(sizeof(VXObjectBase*) == sizeof(uintptr_t), "objects are ordered by address");
    OrderByAddress(reinterpret_cast<uintptr_t*>(g_handOver), count);
    BeginCellGathering(&g_GCDecref);
    const int32_t firstMap = g_GCDecref.m_mapCount;
    // Each object's chain is fetched a few objects ahead (Code_GCPrefetch.h),
    // ready to be written: the object, its map and its cells are all
    // written here, and were last written on the main thread's core.
    for (int32_t i = count - 1; i >= 0; --i) {
        if (i - kAheadObject >= 0)
            gc_prefetch::Object(g_handOver[i - kAheadObject], true);
        if (i - kAheadMap >= 0)
            gc_prefetch::Map(g_handOver[i - kAheadMap], true);
        if (i - kAheadSlots >= 0)
            gc_prefetch::MapSlots(g_handOver[i - kAheadSlots], true);
        if (i - kAheadCells >= 0)
            gc_prefetch::Cells(g_handOver[i - kAheadCells], true);
        GC_QueueFreeObject(g_handOver[i], false, &g_GCDecref);
    }
    EndCellGathering(&g_GCDecref);
    OrderQueuedMaps(&g_GCDecref, firstMap);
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
    CellGathering& g = g_cellGathering;
    if (g.list == this) {
        // Linked at the end of the request, in address order.
        if (g.count == g.capacity)
            Grow(&g.items, &g.capacity, g.count + 1);
        g.items[g.count++] = reinterpret_cast<uintptr_t>(cell);
        ++m_numCells;
        return;
    }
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

bool GC_OrderByAddress(uintptr_t* items, int32_t count)
{
    return OrderByAddress(items, count);
}
