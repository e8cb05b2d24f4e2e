#include "foundation/MemoryManager.h"

#include <malloc.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/MemoryManager_Bucket.h"
#include "foundation/Support_Console.h"
#include "foundation/Thread_Mutex.h"

namespace {

// LargeBlockHeader, the 32 bytes in front of a large block's user bytes:
//   +0  u64 full requested size (64 bits, so blocks of 4 GiB and more keep it)
//   +8  u32 requested size, low 32 bits
//   +12 u32 0xDEADC0DE
//   +16 u32 0xBAADB00B
//   +20 12 bytes, zeroed
constexpr uint32_t kGuard1 = 0xDEADC0DEu;
constexpr uint32_t kGuard2 = 0xBAADB00Bu;
constexpr size_t kHeaderSize = 32;
// Aligned blocks moved off their large block's start carry, just before the
// returned address, u32 0x1234ABCD then u32 (distance | 0x80000000).
constexpr uint32_t kAlignedMark = 0x1234ABCDu;

// The owner map: for each 64 KiB chunk of the address space that a registered
// pool covers, the pool's bucket. Registered pools are 64 KiB aligned and a
// whole number of chunks long, so a chunk never holds anything but one pool.
// Two levels: a root of 2^16 leaves (address bits 32-47), each leaf 2^16
// entries (bits 16-31), made when a pool first lands in its range. Entries
// go from null to their bucket once, under "MemoryManagerMutex", before any
// element of the pool is handed out; readers (every release) take no lock.
// Pools are never returned, so an entry never changes again.
constexpr int kChunkShift = 16;
constexpr size_t kChunkBytes = size_t(1) << kChunkShift;
constexpr int kLeafBits = 16;
constexpr int kAddressBits = 48;

struct OwnerLeaf {
    std::atomic<CBucketBase*> owners[size_t(1) << kLeafBits];
};

std::atomic<OwnerLeaf*> g_ownerRoot[size_t(1) << (kAddressBits - kChunkShift - kLeafBits)];

// Freed large blocks kept for reuse (see "Retained large blocks" below).
constexpr size_t kRetainMinBlock = size_t(32) << 10;
constexpr size_t kRetainMaxBlock = size_t(32) << 20;
constexpr size_t kDefaultRetainLimit = size_t(64) << 20;
constexpr int32_t kRetainSlots = 32;

struct RetainedBlock {
    uint8_t* block;   // the C library's block, header first
    size_t capacity;  // its usable bytes
};

struct ManagerState {
    std::atomic<bool> started{false};
    std::atomic<bool> bucketsReady{false};
    std::atomic<bool> corrupt{false};
    std::atomic<bool> pooling{
#ifdef KILN_SYSTEM_POOLS
        false
#else
        true
#endif
    };
    std::atomic<CMutex*> mutex{nullptr};
    std::atomic<CMutex*> stripes{nullptr};  // array of 32
    MemoryStatsT stats{};
    MemoryFailureCallback failureCallback = nullptr;
    int64_t (*extraFreeBytes)() = nullptr;
    CBucketBase* stackBucket = nullptr;
    // Kept large blocks, oldest first; under "MemoryManagerMutex" (the byte
    // total is also read without it, for the memory report).
    RetainedBlock retained[kRetainSlots] = {};
    int32_t retainedCount = 0;
    std::atomic<size_t> retainedBytes{0};
    size_t retainLimit = kDefaultRetainLimit;
    // The pools' address space (see "Pool regions" below); under
    // "MemoryManagerMutex" (the byte total is also read without it).
    uint8_t* regionNext = nullptr;
    uint8_t* regionEnd = nullptr;
    uint8_t* regionAhead = nullptr;  // the next region, mapped ahead of need
    std::atomic<size_t> regionBytes{0};
};

// Constant-initialised, so it is ready before any static initialiser of any
// unit allocates, and reaching it costs no guard.
constinit ManagerState g_state;

inline ManagerState& State() { return g_state; }

CMutex* ManagerMutex()
{
    ManagerState& s = State();
    CMutex* m = s.mutex.load(std::memory_order_acquire);
    if (m)
        return m;
    CMutex* fresh = Mutex_CreateRaw("MemoryManagerMutex");
    CMutex* expected = nullptr;
    if (!s.mutex.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
        Mutex_FreeRaw(fresh);
        return expected;
    }
    return fresh;
}

CMutex* StripeFor(const void* p)
{
    ManagerState& s = State();
    CMutex* stripes = s.stripes.load(std::memory_order_acquire);
    if (!stripes) {
        MutexLock lock(ManagerMutex());
        stripes = s.stripes.load(std::memory_order_acquire);
        if (!stripes) {
            stripes = static_cast<CMutex*>(std::malloc(sizeof(CMutex) * 32));
            for (int i = 0; i < 32; ++i) {
                new (&stripes[i]) CMutex();
                Mutex_InitNamed(&stripes[i], "MemoryManagerReallocMutex");
            }
            s.stripes.store(stripes, std::memory_order_release);
        }
    }
    uint32_t a = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
    uint32_t index = ((a ^ (a >> 8)) * 7u) % 32u;
    return &stripes[index];
}

// The eight size classes of the manager, in table order.
CBucket<8u, 131072u, true> g_bucket8;
CBucket<16u, 262144u, true> g_bucket16;
CBucket<32u, 262144u, true> g_bucket32;
CBucket<64u, 524288u, true> g_bucket64;
CBucket<128u, 524288u, true> g_bucket128;
CBucket<256u, 1048576u, true> g_bucket256;
CBucket<512u, 2097152u, true> g_bucket512;
CBucket<16384u, 262144u, true> g_bucket16384;

CBucketBase* const g_buckets[8] = {&g_bucket8,   &g_bucket16,  &g_bucket32,  &g_bucket64,
                                   &g_bucket128, &g_bucket256, &g_bucket512, &g_bucket16384};

void* AllocFromClass(size_t size, bool clear)
{
    if (size <= 8)
        return g_bucket8.Alloc(clear);
    if (size <= 16)
        return g_bucket16.Alloc(clear);
    if (size <= 32)
        return g_bucket32.Alloc(clear);
    if (size <= 64)
        return g_bucket64.Alloc(clear);
    if (size <= 128)
        return g_bucket128.Alloc(clear);
    if (size <= 256)
        return g_bucket256.Alloc(clear);
    if (size <= 512)
        return g_bucket512.Alloc(clear);
    return g_bucket16384.Alloc(clear);
}

// ---- Per-thread caches ---------------------------------------------------------
// Each thread keeps a small LIFO stack of free elements per class (8 to 512
// bytes; the 16384 class is too scarce to hoard) and trades with the bucket in
// batches, so the common allocation and release take no lock at all. From the
// bucket's view cached elements are in use; Bucket_BytesFree adds them back.
// A thread's cache returns everything to the buckets when the thread ends.
constexpr int kCachedClasses = 7;
constexpr int kCacheCapacity = 256;
constexpr int kCacheBatch = 128;

struct ThreadCache {
    std::atomic<int32_t> counts[kCachedClasses];  // written by the owner only
    void* items[kCachedClasses][kCacheCapacity];
    bool registered;
    bool dead;
    ThreadCache* next;
    ThreadCache* prev;
};

thread_local ThreadCache t_cache;

struct CacheRegistry {
    CMutex* mutex = nullptr;
    ThreadCache* head = nullptr;
    pthread_key_t key;
};

CacheRegistry& Registry();
void ReleaseCache(void* cache);

uint32_t ReadU32(const void* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

void WriteU32(void* p, uint32_t v) { std::memcpy(p, &v, 4); }

// Header tests read bytes just before a pointer that may not be ours; they are
// deliberate and must not be reported by the address sanitizer.
__attribute__((no_sanitize_address)) bool HasLargeHeader(const void* p)
{
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return ReadU32(b - 20) == kGuard1 && ReadU32(b - 16) == kGuard2;
}

__attribute__((no_sanitize_address)) uint64_t LargeSize(const void* p)
{
    uint64_t v;
    std::memcpy(&v, static_cast<const uint8_t*>(p) - 32, 8);
    return v;
}

// The large block behind an aligned block, or null when p is not one.
__attribute__((no_sanitize_address)) void* AlignedBase(const void* p)
{
    const uint8_t* b = static_cast<const uint8_t*>(p);
    uint32_t tag = ReadU32(b - 4);
    if ((tag & 0x80000000u) == 0 || ReadU32(b - 8) != kAlignedMark)
        return nullptr;
    uint32_t distance = tag & 0x7FFFFFFFu;
    const uint8_t* base = b - distance;
    if (distance < 8 || !HasLargeHeader(base))
        return nullptr;
    return const_cast<uint8_t*>(base);
}

// No request beyond the 47-bit user address space can be served; refusing it
// here keeps such requests away from the C library (and its sanitizer
// interceptors, which would abort instead of failing).
constexpr size_t kLargestRequest = size_t(1) << 47;

void WriteLargeHeader(uint8_t* block, size_t size)
{
    uint64_t full = size;
    std::memcpy(block, &full, 8);
    WriteU32(block + 8, static_cast<uint32_t>(size));
    WriteU32(block + 12, kGuard1);
    WriteU32(block + 16, kGuard2);
    std::memset(block + 20, 0, 12);
}

// Every change of the statistics goes through here, under "MemoryManagerMutex".
// The byte totals are kept in 64 bits; the 32-bit running total is the low 32
// bits of the 64-bit one, so past 2 GiB it wraps as a 32-bit counter does,
// with no signed overflow on the way.
void CountLarge(ManagerState& s, uint64_t added, uint64_t removed, int32_t blocks)
{
    s.stats.current = s.stats.current - removed + added;
    if (s.stats.current > s.stats.peak)
        s.stats.peak = s.stats.current;
    s.stats.total2 = s.stats.total2 - removed + added;
    s.stats.blockCount += blocks;
    s.stats.changes += 1;
    s.stats.total32 = static_cast<int32_t>(static_cast<uint32_t>(s.stats.total2));
}

void CountNewLarge(ManagerState& s, size_t size) { CountLarge(s, size, 0, 1); }

// ---- Retained large blocks -----------------------------------------------------
// Games free and make big blocks again at a high rate (an array built up each
// step, a map rebuilt as it doubles). Handing each back to the C library sends
// it to the system and the next one of that size comes back as fresh pages,
// each page a fault. So a freed large block of kRetainMinBlock to
// kRetainMaxBlock bytes is kept for reuse, up to kRetainSlots blocks and
// retainLimit bytes together; the oldest go back to the system first, so a
// game that frees a lot still returns most of it. A kept block has its guard
// words cleared: it no longer reads as allocated. Only with pooling on: the
// sanitizer build hands every block back so it sees each use after release.

// The best-fitting kept block for need bytes, one of at most most bytes, taken
// off the list; null when none fits. Caller holds "MemoryManagerMutex".
uint8_t* TakeRetained(ManagerState& s, size_t need, size_t most)
{
    int32_t best = -1;
    for (int32_t i = 0; i < s.retainedCount; ++i) {
        size_t capacity = s.retained[i].capacity;
        if (capacity >= need && capacity <= most && (best < 0 || capacity < s.retained[best].capacity))
            best = i;
    }
    if (best < 0)
        return nullptr;
    uint8_t* block = s.retained[best].block;
    s.retainedBytes.store(s.retainedBytes.load(std::memory_order_relaxed) - s.retained[best].capacity,
                          std::memory_order_relaxed);
    std::memmove(&s.retained[best], &s.retained[best + 1], sizeof(RetainedBlock) * size_t(s.retainedCount - best - 1));
    --s.retainedCount;
    return block;
}

// Keeps a freed block when it qualifies; the blocks it pushes out (and the
// block itself when it does not qualify) go to out for the caller to free once
// the mutex is released. Returns how many went to out.
int32_t RetainOrEvict(ManagerState& s, uint8_t* block, uint8_t** out)
{
    const size_t capacity = malloc_usable_size(block);
    const size_t limit = s.retainLimit;
    if (!s.pooling.load(std::memory_order_relaxed) || capacity < kRetainMinBlock || capacity > kRetainMaxBlock ||
        capacity > limit) {
        out[0] = block;
        return 1;
    }
    int32_t n = 0;
    size_t bytes = s.retainedBytes.load(std::memory_order_relaxed);
    int32_t dropped = 0;
    while (s.retainedCount - dropped == kRetainSlots || bytes + capacity > limit) {
        out[n++] = s.retained[dropped].block;
        bytes -= s.retained[dropped].capacity;
        ++dropped;
    }
    if (dropped) {
        std::memmove(&s.retained[0], &s.retained[dropped], sizeof(RetainedBlock) * size_t(s.retainedCount - dropped));
        s.retainedCount -= dropped;
    }
    WriteU32(block + 12, 0);
    WriteU32(block + 16, 0);
    s.retained[s.retainedCount++] = RetainedBlock{block, capacity};
    s.retainedBytes.store(bytes + capacity, std::memory_order_relaxed);
    return n;
}

// How much bigger than asked a kept block may be: twice for a new block, four
// times for one that grows (its owner grows it geometrically, and the spare
// room saves the next steps), plus the page rounding of the C library.
constexpr size_t kRetainSlack = 8192;
size_t MostForNew(size_t need) { return need * 2 + kRetainSlack; }
size_t MostForGrowth(size_t need) { return need * 4 + kRetainSlack; }

// A new large block or null; no failure reporting here, so callers holding a
// lock can release it before the failure path runs.
void* AllocLargeRaw(size_t size, bool clear)
{
    if (size > kLargestRequest)
        return nullptr;
    ManagerState& s = State();
    const size_t need = size + kHeaderSize;
    uint8_t* block = nullptr;
    bool reused = false;
    {
        MutexLock lock(ManagerMutex());
        if (s.retainedCount > 0 && need >= kRetainMinBlock / 2)
            block = TakeRetained(s, need, MostForNew(need));
        reused = block != nullptr;
        if (!block)
            block = static_cast<uint8_t*>(clear ? std::calloc(1, need) : std::malloc(need));
        if (!block)
            return nullptr;
        WriteLargeHeader(block, size);
        CountNewLarge(s, size);
    }
    // Large blocks from calloc come zeroed (lazily, page by page, for big
    // ones); a kept block is zeroed here, with no lock held.
    if (reused && clear)
        std::memset(block + kHeaderSize, 0, size);
    return block + kHeaderSize;
}

void FreeLarge(void* user)
{
    ManagerState& s = State();
    uint8_t* release[kRetainSlots + 1];
    int32_t n = 0;
    {
        MutexLock lock(ManagerMutex());
        CountLarge(s, 0, LargeSize(user), -1);
        n = RetainOrEvict(s, static_cast<uint8_t*>(user) - kHeaderSize, release);
    }
    for (int32_t i = 0; i < n; ++i)
        std::free(release[i]);
}

// Resizes a large block; null (the block unchanged) when it cannot be had.
// Growth stays in place when the C library's block already has the room,
// else takes a kept block, else goes through realloc (in place where it can
// be). Shrinking goes through realloc, which gives the tail back.
void* ReallocLarge(void* user, uint64_t oldSize, size_t size, bool clearTail)
{
    if (size > kLargestRequest)
        return nullptr;
    ManagerState& s = State();
    uint8_t* block = static_cast<uint8_t*>(user) - kHeaderSize;
    const size_t need = size + kHeaderSize;
    if (size > oldSize) {
        uint8_t* fresh = nullptr;
        {
            MutexLock lock(ManagerMutex());
            if (need <= malloc_usable_size(block)) {
                fresh = block;
            } else if (s.retainedCount > 0) {
                fresh = TakeRetained(s, need, MostForGrowth(need));
                if (fresh)
                    CountNewLarge(s, size);
            }
            if (fresh == block) {
                WriteLargeHeader(block, size);
                CountLarge(s, size, oldSize, 0);
            } else if (fresh) {
                WriteLargeHeader(fresh, size);
            }
        }
        if (fresh) {
            if (fresh != block)
                std::memcpy(fresh + kHeaderSize, user, oldSize);
            if (clearTail)
                std::memset(fresh + kHeaderSize + oldSize, 0, size - oldSize);
            if (fresh != block)
                FreeLarge(user);
            return fresh + kHeaderSize;
        }
    }
    MutexLock lock(ManagerMutex());
    block = static_cast<uint8_t*>(std::realloc(block, need));
    if (!block)
        return nullptr;
    uint64_t full = size;
    std::memcpy(block, &full, 8);
    WriteU32(block + 8, static_cast<uint32_t>(size));
    if (size > oldSize && clearTail)
        std::memset(block + kHeaderSize + oldSize, 0, size - oldSize);
    CountLarge(s, size, oldSize, 0);
    return block + kHeaderSize;
}

void SetupBuckets()
{
    ManagerState& s = State();
    MutexLock lock(ManagerMutex());
    if (s.bucketsReady.load(std::memory_order_acquire))
        return;
    for (CBucketBase* b : g_buckets)
        b->Init();
    for (int i = 0; i < kCachedClasses; ++i)
        g_buckets[i]->classIndex = i;
    s.bucketsReady.store(true, std::memory_order_release);
}

// Memory report, then the failure callback, with no manager lock held.
void ReportFailure(size_t size)
{
    MemoryManager_DumpMemory(nullptr, nullptr, false);
    char message[1024];
    std::snprintf(message, sizeof message, "Memory allocation failed: Attempting to allocate %llu bytes\n",
                  static_cast<unsigned long long>(size));
    MemoryFailureCallback cb = State().failureCallback;
    if (cb)
        cb(message, 1);
}

void* AllocBlockRaw(size_t size, bool clear)
{
    void* p = BucketAlloc(size, clear);
    if (p)
        return p;
    return AllocLargeRaw(size, clear);
}

int ClassIndex(size_t size)
{
    if (size <= 8)
        return 0;
    if (size <= 16)
        return 1;
    if (size <= 32)
        return 2;
    if (size <= 64)
        return 3;
    if (size <= 128)
        return 4;
    if (size <= 256)
        return 5;
    return 6;
}

// Elements of cached class cls, taken from the bucket when the cache is
// empty; null only when the bucket could not carve a pool.
template <typename Bucket>
void* CachedAlloc(ThreadCache& c, int cls, Bucket& bucket)
{
    int32_t n = c.counts[cls].load(std::memory_order_relaxed);
    if (n == 0) {
        n = bucket.PopBatch(c.items[cls], kCacheBatch, Bucket::kElementSize, Bucket::kPoolBytes, true);
        if (n == 0)
            return nullptr;
    }
    --n;
    c.counts[cls].store(n, std::memory_order_relaxed);
    return c.items[cls][n];
}

ThreadCache* UsableCache()
{
    ThreadCache& c = t_cache;
    if (c.dead)
        return nullptr;
    if (!c.registered) {
        CacheRegistry& r = Registry();
        MutexLock lock(r.mutex);
        c.next = r.head;
        c.prev = nullptr;
        if (r.head)
            r.head->prev = &c;
        r.head = &c;
        c.registered = true;
        pthread_setspecific(r.key, &c);
    }
    return &c;
}

void* PooledAlloc(size_t size, bool clear)
{
    if (size > 512)
        return g_bucket16384.Alloc(clear);
    ThreadCache* c = UsableCache();
    if (!c)
        return AllocFromClass(size, clear);
    switch (ClassIndex(size)) {
    case 0: return CachedAlloc(*c, 0, g_bucket8);
    case 1: return CachedAlloc(*c, 1, g_bucket16);
    case 2: return CachedAlloc(*c, 2, g_bucket32);
    case 3: return CachedAlloc(*c, 3, g_bucket64);
    case 4: return CachedAlloc(*c, 4, g_bucket128);
    case 5: return CachedAlloc(*c, 5, g_bucket256);
    default: return CachedAlloc(*c, 6, g_bucket512);
    }
}

// True when the element went into this thread's cache.
bool CachedFree(CBucketBase* bucket, void* p)
{
    int cls = bucket->classIndex;
    if (cls < 0)
        return false;
    ThreadCache* c = UsableCache();
    if (!c)
        return false;
    int32_t n = c->counts[cls].load(std::memory_order_relaxed);
    if (n == kCacheCapacity) {
        // Hand the oldest half back so the cache keeps the warm elements.
        bucket->PushBatch(c->items[cls], kCacheBatch);
        std::memmove(c->items[cls], c->items[cls] + kCacheBatch, sizeof(void*) * (kCacheCapacity - kCacheBatch));
        n -= kCacheBatch;
    }
    c->items[cls][n] = p;
    c->counts[cls].store(n + 1, std::memory_order_relaxed);
    return true;
}

CacheRegistry& Registry()
{
    static CacheRegistry* r = [] {
        auto* reg = new (std::malloc(sizeof(CacheRegistry))) CacheRegistry();
        reg->mutex = Mutex_CreateRaw("MemoryManagerCacheMutex");
        pthread_key_create(&reg->key, ReleaseCache);
        return reg;
    }();
    return *r;
}

void ReleaseCache(void* cache)
{
    auto* c = static_cast<ThreadCache*>(cache);
    CacheRegistry& r = Registry();
    {
        MutexLock lock(r.mutex);
        if (c->prev)
            c->prev->next = c->next;
        else
            r.head = c->next;
        if (c->next)
            c->next->prev = c->prev;
    }
    for (int cls = 0; cls < kCachedClasses; ++cls) {
        int32_t n = c->counts[cls].load(std::memory_order_relaxed);
        if (n)
            g_buckets[cls]->PushBatch(c->items[cls], n);
        c->counts[cls].store(0, std::memory_order_relaxed);
    }
    c->dead = true;  // later releases on this thread go straight to the buckets
}

int64_t CachedBytes()
{
    int64_t total = 0;
    CacheRegistry& r = Registry();
    MutexLock lock(r.mutex);
    for (ThreadCache* c = r.head; c; c = c->next)
        for (int cls = 0; cls < kCachedClasses; ++cls)
            total += int64_t(c->counts[cls].load(std::memory_order_relaxed)) * (int64_t(8) << cls);
    return total;
}

// Bytes a bucket element of a request really has: its class size. A cleared
// element is zeroed to its class size, because a later reallocation within
// the class keeps the pointer and hands those bytes out as they are.
size_t ClassSize(size_t size) { return size > 512 ? 16384 : size_t(8) << ClassIndex(size); }

// Large blocks come zeroed from calloc (lazily, page by page, for big ones);
// a bucket element only has its link word cleared and is zeroed here.
void* AllocOrFail(size_t size, bool clear)
{
    void* p = BucketAlloc(size, clear);
    if (p) {
        if (clear)
            std::memset(p, 0, ClassSize(size));
        return p;
    }
    p = AllocLargeRaw(size, clear);
    if (!p)
        ReportFailure(size);
    return p;
}

} // namespace

// ---- CBucketBase ---------------------------------------------------------------

void CBucketBase::InitImpl()
{
    pools = nullptr;
    freeList = nullptr;
    freshNext = freshEnd = nullptr;
    used = 0;
    freeCount = 0;
    if (!mutex)
        mutex = Mutex_CreateRaw("BucketMutex");
}

namespace {

// Where a pool's elements lie. A registered pool is one 64 KiB aligned block
// of exactly the pool bytes: its 16-byte head takes the first element's place
// (the first two of 8-byte elements). Any other pool is a large block of pool
// bytes + element size + 16, whose first element sits at the lowest multiple
// of the element size above the head.
void PoolArea(uintptr_t start, size_t elemSize, size_t poolBytes, bool registered, uintptr_t* first, size_t* count)
{
    if (registered) {
        const size_t head = elemSize < sizeof(BucketPool) ? sizeof(BucketPool) : elemSize;
        *first = start + head;
        *count = (poolBytes - head) / elemSize;
    } else {
        *first = (start + sizeof(BucketPool)) / elemSize * elemSize + elemSize;
        *count = poolBytes / elemSize - 1;
    }
}

// ---- Pool regions -------------------------------------------------------------
// A pool's pages are first touched as its elements go out, and on a virtual
// machine a first touch costs tens of microseconds a page: a frame that used
// a few hundred new elements paid milliseconds for them. So pools are carved
// from regions of address space the manager maps itself (2 MiB aligned,
// offered to the kernel for huge pages), and each region is faulted in by a
// helper thread as soon as it is mapped, together with the region after it:
// the frames find their pools' pages present. Where the kernel lacks the
// populate request the pages fault on first touch, as before. Pools are never
// returned, so the regions are never unmapped. The sanitizer build keeps the
// C library's blocks, so that the sanitizers see every pool.
#ifndef KILN_SYSTEM_POOLS
constexpr size_t kHugePageBytes = size_t(2) << 20;
constexpr size_t kRegionBytes = size_t(4) << 20;

// Ranges for the helper thread to fault in. One producer at a time (under
// "MemoryManagerMutex"), one consumer. Nothing here allocates or locks, so a
// child forked while the thread works is not stuck on it (its requests simply
// go unserved: its pages fault on first touch).
struct PrefaultQueue {
    static constexpr uint32_t kSlots = 16;
    std::atomic<uintptr_t> start[kSlots];
    std::atomic<size_t> length[kSlots];
    std::atomic<uint32_t> head{0};
    std::atomic<uint32_t> tail{0};
    sem_t ready;
    bool started = false;  // under "MemoryManagerMutex"
    bool failed = false;
};
PrefaultQueue g_prefault;

void* PrefaultMain(void*)
{
    PrefaultQueue& q = g_prefault;
    for (;;) {
        if (sem_wait(&q.ready) != 0)
            continue;
        const uint32_t at = q.head.load(std::memory_order_relaxed) % PrefaultQueue::kSlots;
        void* range = reinterpret_cast<void*>(q.start[at].load(std::memory_order_acquire));
        const size_t length = q.length[at].load(std::memory_order_acquire);
        q.head.fetch_add(1, std::memory_order_release);
        // Faults the pages in without changing a byte, so it is safe on a
        // range whose elements are already in use.
        madvise(range, length, MADV_POPULATE_WRITE);
    }
    return nullptr;
}

// Asks the helper thread to fault the range in. Caller holds
// "MemoryManagerMutex".
void Prefault(void* range, size_t length)
{
    PrefaultQueue& q = g_prefault;
    if (q.failed)
        return;
    if (!q.started) {
        q.started = true;
        pthread_t thread;
        pthread_attr_t attributes;
        if (sem_init(&q.ready, 0, 0) != 0 || pthread_attr_init(&attributes) != 0) {
            q.failed = true;
            return;
        }
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        pthread_attr_setstacksize(&attributes, size_t(64) << 10);
        q.failed = pthread_create(&thread, &attributes, PrefaultMain, nullptr) != 0;
        pthread_attr_destroy(&attributes);
        if (q.failed)
            return;
    }
    const uint32_t tail = q.tail.load(std::memory_order_relaxed);
    if (tail - q.head.load(std::memory_order_acquire) >= PrefaultQueue::kSlots)
        return;
    q.start[tail % PrefaultQueue::kSlots].store(reinterpret_cast<uintptr_t>(range), std::memory_order_release);
    q.length[tail % PrefaultQueue::kSlots].store(length, std::memory_order_release);
    q.tail.store(tail + 1, std::memory_order_release);
    sem_post(&q.ready);
}

// A new region of length bytes (a multiple of the huge page), aligned to the
// huge page; null when no address space could be had.
uint8_t* MapRegion(size_t length)
{
    void* raw = mmap(nullptr, length + kHugePageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED)
        return nullptr;
    const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t aligned = (start + kHugePageBytes - 1) & ~uintptr_t(kHugePageBytes - 1);
    // The slack on either side of the aligned range goes back.
    if (aligned > start)
        munmap(raw, aligned - start);
    if (aligned + length < start + length + kHugePageBytes)
        munmap(reinterpret_cast<void*>(aligned + length), start + kHugePageBytes - aligned);
    madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
    return reinterpret_cast<uint8_t*>(aligned);
}

// bytes (a whole number of 64 KiB chunks) of a region, 64 KiB aligned; null
// when no address space could be had. Caller holds "MemoryManagerMutex".
uint8_t* TakeRegionSpace(ManagerState& s, size_t bytes)
{
    if (size_t(s.regionEnd - s.regionNext) < bytes) {
        // The next region (what the old one had left stays unused: never
        // touched, it takes no memory unless its huge page was). Usually
        // the one mapped ahead, already faulted in or on its way.
        uint8_t* region = nullptr;
        size_t length = kRegionBytes;
        if (bytes <= kRegionBytes && s.regionAhead != nullptr) {
            region = s.regionAhead;
            s.regionAhead = nullptr;
        } else {
            length = (bytes + kRegionBytes - 1) / kRegionBytes * kRegionBytes;
            region = MapRegion(length);
            if (region == nullptr)
                return nullptr;
            Prefault(region, length);
        }
        s.regionNext = region;
        s.regionEnd = region + length;
        if (s.regionAhead == nullptr) {
            s.regionAhead = MapRegion(kRegionBytes);
            if (s.regionAhead != nullptr)
                Prefault(s.regionAhead, kRegionBytes);
        }
    }
    uint8_t* space = s.regionNext;
    s.regionNext += bytes;
    s.regionBytes.fetch_add(bytes, std::memory_order_relaxed);
    return space;
}
#endif

uint8_t* NewRegisteredPool(size_t poolBytes)
{
    if (poolBytes % kChunkBytes != 0)
        return nullptr;
    ManagerState& s = State();
#ifdef KILN_SYSTEM_POOLS
    void* block = nullptr;
    if (posix_memalign(&block, kChunkBytes, poolBytes) != 0)
        return nullptr;
    MutexLock lock(ManagerMutex());
#else
    MutexLock lock(ManagerMutex());
    void* block = TakeRegionSpace(s, poolBytes);
    if (block == nullptr)
        return nullptr;
#endif
    CountNewLarge(s, poolBytes);
    return static_cast<uint8_t*>(block);
}

// The block of an unregistered bucket's pool (never given back).
uint8_t* NewUnregisteredPool(size_t blockSize)
{
#ifdef KILN_SYSTEM_POOLS
    return static_cast<uint8_t*>(AllocLargeRaw(blockSize, true));
#else
    ManagerState& s = State();
    MutexLock lock(ManagerMutex());
    uint8_t* block = TakeRegionSpace(s, (blockSize + kChunkBytes - 1) / kChunkBytes * kChunkBytes);
    if (block != nullptr)
        CountNewLarge(s, blockSize);
    return block;
#endif
}

} // namespace

bool CBucketBase::CarvePool(size_t elemSize, size_t poolBytes, bool registered)
{
    const size_t blockSize = registered ? poolBytes : poolBytes + elemSize + 16;
    uint8_t* start = registered ? NewRegisteredPool(poolBytes) : NewUnregisteredPool(blockSize);
    if (!start)
        return false;
    BucketPool* pool = reinterpret_cast<BucketPool*>(start);
    pool->owner = this;
    if (registered && !MemoryManager_RegisterPool(start, start + blockSize - 1)) {
        // Unknown by address, its elements could not be released: give it up.
        {
            MutexLock lock(ManagerMutex());
            CountLarge(State(), 0, blockSize, -1);
        }
#ifdef KILN_SYSTEM_POOLS
        std::free(start);
#else
        // Region space is never unmapped: it stays unused.
        State().regionBytes.fetch_sub(blockSize, std::memory_order_relaxed);
#endif
        return false;
    }
    pool->next = pools;
    pools = pool;

    uintptr_t first = 0;
    size_t count = 0;
    PoolArea(reinterpret_cast<uintptr_t>(start), elemSize, poolBytes, registered, &first, &count);
    // The elements are handed out as they are needed, each filled when it
    // first goes (TakeFresh): carving touches no page of the pool, and no
    // frame pays for more new pages than it uses. They go highest address
    // first, the order a pool's linked free list used to give them in, which
    // the collector thread's hand-back (ordered by address) is tuned for.
    freshNext = reinterpret_cast<uint8_t*>(first);
    freshEnd = freshNext + count * elemSize;
    freshStep = elemSize;
    freeCount += static_cast<int32_t>(count);
    return true;
}

void* CBucketBase::TakeFresh()
{
    freshEnd -= freshStep;
    std::memset(freshEnd, 0x78, freshStep);
    return freshEnd;
}

void* CBucketBase::PopLocked(bool clear)
{
    void* element = freeList;
    if (element != nullptr)
        freeList = *static_cast<void**>(element);
    else
        element = TakeFresh();
    --freeCount;
    ++used;
    if (clear)
        *static_cast<void**>(element) = nullptr;
    return element;
}

int CBucketBase::PopBatch(void** out, int max, size_t elemSize, size_t poolBytes, bool registered)
{
    MutexLock lock(mutex);
    if (!HasFree() && !CarvePool(elemSize, poolBytes, registered))
        return 0;
    int n = 0;
    while (n < max && freeList) {
        out[n++] = freeList;
        freeList = *static_cast<void**>(freeList);
    }
    while (n < max && freshNext != freshEnd)
        out[n++] = TakeFresh();
    // The former head goes last, so the cache hands it out first.
    for (int i = 0, j = n - 1; i < j; ++i, --j) {
        void* t = out[i];
        out[i] = out[j];
        out[j] = t;
    }
    freeCount -= n;
    used += n;
    return n;
}

void CBucketBase::PushBatch(void* const* in, int n)
{
    MutexLock lock(mutex);
    for (int i = 0; i < n; ++i) {
        *static_cast<void**>(in[i]) = freeList;
        freeList = in[i];
    }
    freeCount += n;
    used -= n;
}

bool CBucketBase::OwnsElement(const void* p, size_t elemSize, size_t poolBytes, bool registered) const
{
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    for (BucketPool* pool = pools; pool; pool = pool->next) {
        uintptr_t first = 0;
        size_t count = 0;
        PoolArea(reinterpret_cast<uintptr_t>(pool), elemSize, poolBytes, registered, &first, &count);
        if (a >= first && a < first + count * elemSize)
            return true;
    }
    return false;
}

void CBucketBase::CheckFreeListImpl(size_t elemSize, size_t poolBytes, bool registered)
{
    MutexLock lock(mutex);
    for (void* e = freeList; e; e = *static_cast<void**>(e)) {
        if (!OwnsElement(e, elemSize, poolBytes, registered)) {
            MemoryManager_SetCorrupt();
            __builtin_trap();
        }
    }
}

void Bucket_RegisterStackBucket(CBucketBase* bucket) { State().stackBucket = bucket; }

// ---- The manager ---------------------------------------------------------------

void MemoryManager_Init()
{
    State().started.store(true, std::memory_order_release);
    ManagerMutex();
}

void MemoryManager_SetPooling(bool on)
{
    State().pooling.store(on, std::memory_order_release);
    if (!on)
        MemoryManager_ReleaseRetained();
}

void MemoryManager_ReleaseRetained()
{
    ManagerState& s = State();
    uint8_t* release[kRetainSlots];
    int32_t n = 0;
    {
        MutexLock lock(ManagerMutex());
        for (; n < s.retainedCount; ++n)
            release[n] = s.retained[n].block;
        s.retainedCount = 0;
        s.retainedBytes.store(0, std::memory_order_relaxed);
    }
    for (int32_t i = 0; i < n; ++i)
        std::free(release[i]);
}

int64_t MemoryManager_RetainedBytes() { return int64_t(State().retainedBytes.load(std::memory_order_relaxed)); }

size_t MemoryManager_SetRetainLimit(size_t bytes)
{
    ManagerState& s = State();
    size_t was;
    {
        MutexLock lock(ManagerMutex());
        was = s.retainLimit;
        s.retainLimit = bytes;
    }
    // What is kept over the new limit goes back at once.
    if (MemoryManager_RetainedBytes() > int64_t(bytes))
        MemoryManager_ReleaseRetained();
    return was;
}
bool MemoryManager_PoolingEnabled() { return State().pooling.load(std::memory_order_acquire); }

// Whether a request of this size would be served by a bucket now.
static bool WouldPool(size_t size)
{
    ManagerState& s = State();
    return s.pooling.load(std::memory_order_relaxed) && s.started.load(std::memory_order_acquire) &&
           (size <= 512 || size == 16384);
}

void* BucketAlloc(size_t size, bool clear)
{
    ManagerState& s = State();
    if (!s.pooling.load(std::memory_order_relaxed))
        return nullptr;
    if (!s.bucketsReady.load(std::memory_order_acquire)) {
        if (!s.started.load(std::memory_order_acquire))
            return nullptr;
        SetupBuckets();
    }
    if (size > 512 && size != 16384)
        return nullptr;
    return PooledAlloc(size, clear);
}

void* MemoryManager_AllocBlock(size_t size, bool clear) { return AllocBlockRaw(size, clear); }

void* MemoryManager_Alloc(size_t size, const char*, int, bool clear)
{
    if (size == 0)
        return nullptr;
    return AllocOrFail(size, clear);
}

bool MemoryManager_RegisterPool(void* first, void* last)
{
    const uintptr_t a = reinterpret_cast<uintptr_t>(first);
    const uintptr_t b = reinterpret_cast<uintptr_t>(last);
    if ((a & (kChunkBytes - 1)) != 0 || ((b + 1) & (kChunkBytes - 1)) != 0 || b < a || (b >> kAddressBits) != 0)
        return false;
    CBucketBase* owner = static_cast<BucketPool*>(first)->owner;
    MutexLock lock(ManagerMutex());
    // Every leaf first, so a failure leaves no entry behind.
    for (uintptr_t c = a >> kChunkShift; c <= (b >> kChunkShift); ++c) {
        std::atomic<OwnerLeaf*>& slot = g_ownerRoot[c >> kLeafBits];
        if (slot.load(std::memory_order_relaxed) == nullptr) {
            auto* leaf = static_cast<OwnerLeaf*>(std::calloc(1, sizeof(OwnerLeaf)));
            if (!leaf)
                return false;
            slot.store(leaf, std::memory_order_release);
        }
    }
    for (uintptr_t c = a >> kChunkShift; c <= (b >> kChunkShift); ++c) {
        OwnerLeaf* leaf = g_ownerRoot[c >> kLeafBits].load(std::memory_order_relaxed);
        leaf->owners[c & ((uintptr_t(1) << kLeafBits) - 1)].store(owner, std::memory_order_release);
    }
    return true;
}

CBucketBase* MemoryManager_FindBucket(const void* p)
{
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    if ((a >> kAddressBits) != 0)
        return nullptr;
    OwnerLeaf* leaf = g_ownerRoot[a >> (kChunkShift + kLeafBits)].load(std::memory_order_acquire);
    if (!leaf)
        return nullptr;
    return leaf->owners[(a >> kChunkShift) & ((uintptr_t(1) << kLeafBits) - 1)].load(std::memory_order_acquire);
}

size_t MemoryManager_BucketSize(const void* p)
{
    CBucketBase* b = MemoryManager_FindBucket(p);
    return b ? b->ElementSize() : 0;
}

void MemoryManager_SetCorrupt() { State().corrupt.store(true); }
bool MemoryManager_IsCorrupt() { return State().corrupt.load(); }

void MemoryManager_Free(void* p)
{
    if (!p)
        return;
    CBucketBase* b = MemoryManager_FindBucket(p);
    if (b && CachedFree(b, p))
        return;
    MutexLock stripe(StripeFor(p));
    if (b && b->Free(p))
        return;
    if (void* base = AlignedBase(p)) {
        FreeLarge(base);
        return;
    }
    if (HasLargeHeader(p)) {
        FreeLarge(p);
        return;
    }
    std::free(p);
}

bool MemoryManager_IsAllocated(const void* p)
{
    if (!p || MemoryManager_FindBucket(p))
        return false;
    return AlignedBase(p) != nullptr || HasLargeHeader(p);
}

namespace {

// MemoryManager_ReAlloc and MemoryManager_ReAllocUncleared: clearTail says
// whether the bytes past the old size are zeroed.
void* ReAllocBlock(void* p, size_t size, const char* file, int line, bool clearTail)
{
    if (!p)
        return MemoryManager_Alloc(size, file, line, clearTail);

    void* result = nullptr;
    {
        MutexLock stripe(StripeFor(p));
        uint64_t oldSize = MemoryManager_BucketSize(p);
        bool plainLarge = false;
        if (oldSize == 0) {
            if (void* base = AlignedBase(p)) {
                // What an aligned block holds is not recorded; its large
                // block runs to base + size, which bounds what may be copied.
                uint64_t distance = static_cast<uint8_t*>(p) - static_cast<uint8_t*>(base);
                oldSize = LargeSize(base) - distance;
            } else if (HasLargeHeader(p)) {
                oldSize = LargeSize(p);
                plainLarge = true;
            } else {
                g_pConsole->Output("Why are we reallocing a block that we didn't alloc?!\n");
                __builtin_trap();
            }
        }
        if (size == oldSize)
            return p;
        if (size == 0) {
            MemoryManager_Free(p);
            return nullptr;
        }
        // A large block that stays large is resized by the C library, in
        // place where it can be: growing arrays and buffers then avoid a copy
        // and fresh pages on every step. The bytes past the old size read
        // zero either way.
        if (plainLarge && !WouldPool(size)) {
            result = ReallocLarge(p, oldSize, size, clearTail);
            if (result)
                return result;
        } else {
            result = AllocBlockRaw(size, false);
        }
        if (result) {
            size_t kept = size < oldSize ? size : size_t(oldSize);
            size_t usable = MemoryManager_BucketSize(result);
            if (usable < size)
                usable = size;
            std::memcpy(result, p, kept);
            if (clearTail)
                std::memset(static_cast<uint8_t*>(result) + kept, 0, usable - kept);
            MemoryManager_Free(p);
            return result;
        }
    }
    // Out of memory: the old block stays; report with the stripe released.
    ReportFailure(size);
    return nullptr;
}

} // namespace

void* MemoryManager_ReAlloc(void* p, size_t size, const char* file, int line)
{
    return ReAllocBlock(p, size, file, line, true);
}

void* MemoryManager_ReAllocUncleared(void* p, size_t size, const char* file, int line)
{
    return ReAllocBlock(p, size, file, line, false);
}

void* MemoryManager_ReAllocPtr(void** p, size_t size, const char* file, int line)
{
    void* r = MemoryManager_ReAlloc(*p, size, file, line);
    *p = r;
    return r;
}

void* MemoryManager_AllocAligned(size_t size, size_t alignment, const char*, int, bool clear)
{
    if (size == 0)
        return nullptr;
    if (alignment == 0 || (alignment & (alignment - 1)) != 0 || size > SIZE_MAX - alignment) {
        ReportFailure(size);
        return nullptr;
    }
    size_t total = size + alignment - 1;
    uint8_t* base = static_cast<uint8_t*>(AllocLargeRaw(total, false));
    if (!base) {
        ReportFailure(size);
        return nullptr;
    }
    uintptr_t aligned = (reinterpret_cast<uintptr_t>(base) + alignment - 1) & ~(uintptr_t(alignment) - 1);
    uint8_t* user = reinterpret_cast<uint8_t*>(aligned);
    if (user != base) {
        uint32_t distance = static_cast<uint32_t>(user - base);
        WriteU32(user - 8, kAlignedMark);
        WriteU32(user - 4, distance | 0x80000000u);
    }
    if (clear)
        std::memset(user, 0, size);
    return user;
}

void MemoryManager_SetFailureCallback(MemoryFailureCallback callback) { State().failureCallback = callback; }
MemoryFailureCallback MemoryManager_GetFailureCallback() { return State().failureCallback; }

void MemoryManager_SetExtraFreeBytes(int64_t (*query)()) { State().extraFreeBytes = query; }

void MemoryManager_CountLarge(uint64_t added, uint64_t removed, int32_t blocks)
{
    MutexLock lock(ManagerMutex());
    CountLarge(State(), added, removed, blocks);
}

MemoryStatsT MemoryManager_GetStats()
{
    MutexLock lock(ManagerMutex());
    return State().stats;
}

int64_t Bucket_BytesFree()
{
    int64_t total = 0;
    ManagerState& s = State();
    if (s.bucketsReady.load(std::memory_order_acquire)) {
        for (CBucketBase* b : g_buckets) {
            MutexLock lock(b->Mutex());
            total += int64_t(b->FreeCount()) * int64_t(b->ElementSize());
        }
        total += CachedBytes();
    }
    if (CBucketBase* b = s.stackBucket) {
        MutexLock lock(b->Mutex());
        total += int64_t(b->FreeCount()) * int64_t(b->ElementSize());
    }
    return total;
}

void Debug_GetMemoryStats(int64_t* inUse, int64_t* freeBytes, int64_t* peak)
{
    struct mallinfo2 info = mallinfo2();
    int64_t pooledFree = Bucket_BytesFree() + MemoryManager_RetainedBytes();
    int64_t extra = State().extraFreeBytes ? State().extraFreeBytes() : 0;
    if (inUse)
        *inUse = int64_t(info.hblkhd + info.uordblks + State().regionBytes.load(std::memory_order_relaxed)) -
                 pooledFree - extra;
    if (freeBytes)
        *freeBytes = int64_t(info.fordblks) + pooledFree + extra;
    if (peak) {
        MutexLock lock(ManagerMutex());
        *peak = int64_t(State().stats.peak);
    }
}

void MemoryManager_DumpMemory(MemoryDumpCallback callback, void* user, bool quiet)
{
    // No manager lock around this: the bucket counts take each bucket's
    // mutex, which ranks before the manager's (a pool being carved holds its
    // bucket's mutex and then asks for the manager's).
    int64_t inUse = 0, freeBytes = 0, peak = 0;
    Debug_GetMemoryStats(&inUse, &freeBytes, &peak);
    if (callback)
        callback(user, "totalUsed", inUse);
    if (!quiet) {
        g_pConsole->Output("Total memory used = %lld(0x%08llx) bytes %.2fMB\n", (long long)inUse,
                           (unsigned long long)inUse, double(inUse) / 1024.0 / 1024.0);
        g_pConsole->Output("Peak memory used = %lld(0x%08llx) bytes %.2fMB\n", (long long)peak,
                           (unsigned long long)peak, double(peak) / 1024.0 / 1024.0);
    }
}

// ---- Hooks for the JSON library -------------------------------------------------

void* MemoryManager_Malloc(size_t size) { return MemoryManager_Alloc(size, __FILE__, __LINE__, false); }

void* MemoryManager_Calloc(size_t count, size_t size)
{
    if (size != 0 && count > SIZE_MAX / size) {
        ReportFailure(SIZE_MAX);
        return nullptr;
    }
    return MemoryManager_Alloc(count * size, __FILE__, __LINE__, true);
}

void* MemoryManager_CRealloc(void* p, size_t size) { return MemoryManager_ReAlloc(p, size, __FILE__, __LINE__); }
void MemoryManager_CFree(void* p) { MemoryManager_Free(p); }

char* MemoryManager_StrDup(const char* text)
{
    size_t n = std::strlen(text) + 1;
    char* copy = static_cast<char*>(MemoryManager_Alloc(n, __FILE__, __LINE__, true));
    if (copy)
        std::memcpy(copy, text, n);
    return copy;
}

// ---- Global operators --------------------------------------------------------------
// Blocks come back zero-filled. A request that cannot be served runs the
// failure path and then throws std::bad_alloc: operator new never returns
// null. A zero-byte request gets a real one-byte block, as a distinct
// non-null pointer is what callers of new are promised.

namespace {
void* NewBlock(size_t size)
{
    void* p = AllocOrFail(size == 0 ? 1 : size, true);
    if (!p)
        throw std::bad_alloc();
    return p;
}

void* NewBlockNoThrow(size_t size) noexcept
{
    try {
        return AllocOrFail(size == 0 ? 1 : size, true);
    } catch (...) {
        return nullptr;
    }
}
} // namespace

void* operator new(size_t size) { return NewBlock(size); }
void* operator new[](size_t size) { return NewBlock(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return NewBlockNoThrow(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return NewBlockNoThrow(size); }
void operator delete(void* p) noexcept { MemoryManager_Free(p); }
void operator delete[](void* p) noexcept { MemoryManager_Free(p); }
void operator delete(void* p, size_t) noexcept { MemoryManager_Free(p); }
void operator delete[](void* p, size_t) noexcept { MemoryManager_Free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { MemoryManager_Free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { MemoryManager_Free(p); }
