// The one allocator of the runner.
//
// Small requests come from eight fixed-size pools (CBucket size classes 8, 16,
// 32, 64, 128, 256, 512 and exactly 16384 bytes); every other request is a
// large block: a C-library allocation with a 32-byte guarded header in front
// of the caller's bytes. Bucket elements carry no header: their owner is found
// in a two-level map from each 64 KiB chunk of the registered pools to its
// bucket (two loads, no lock).
//
// Invariants:
// - a pointer is a large block when the u32 words 20 and 16 bytes before it
//   hold 0xDEADC0DE and 0xBAADB00B; the header also keeps the full 64-bit size;
// - lock order is stripe mutex, then a bucket's mutex, then
//   "MemoryManagerMutex"; the failure callback never runs with any of them held;
// - pools are never returned and the owner map only grows; outside the
//   sanitizer build they are carved from 2 MiB aligned regions the manager
//   maps itself, offers for huge pages and has a helper thread fault in
//   ahead of need (counted as in use by the memory report, as the C
//   library's blocks they replace were);
// - freed large blocks of 32 KiB to 32 MiB are kept for reuse, at most 64 MiB
//   together (the oldest go back to the system first); a kept block is reused
//   for a request it exceeds by at most twice (four times for a growing
//   block). Kept blocks count as free in the memory report.
//
// Built with KILN_SYSTEM_POOLS (the sanitizer build), small requests become
// large blocks too and no freed block is kept, so the sanitizers see every
// block; tests can turn the pools (and the keeping) back on at run time with
// MemoryManager_SetPooling.
#pragma once

#include <cstddef>
#include <cstdint>

// Global operator new/delete route through the manager; allocation calls carry
// the caller's file and line, which are accepted and not used.
void MemoryManager_Init();
void* MemoryManager_Alloc(size_t size, const char* file, int line, bool clear);
void MemoryManager_Free(void* p);
void* MemoryManager_ReAlloc(void* p, size_t size, const char* file, int line);
void* MemoryManager_ReAllocPtr(void** p, size_t size, const char* file, int line);
// As MemoryManager_ReAlloc, but the bytes past the old size are left as they
// come (not zeroed): for a caller that writes every byte it later reads, such
// as a growing array that clears only the elements it adds.
void* MemoryManager_ReAllocUncleared(void* p, size_t size, const char* file, int line);
void* MemoryManager_AllocAligned(size_t size, size_t alignment, const char* file, int line, bool clear);
bool MemoryManager_IsAllocated(const void* p);

// Report of the memory totals: calls back (user, "totalUsed", bytes in use)
// when a callback is given; unless quiet prints "Total memory used = ..." and
// "Peak memory used = ..." on the console.
using MemoryDumpCallback = void (*)(void* user, const char* key, int64_t value);
void MemoryManager_DumpMemory(MemoryDumpCallback callback, void* user, bool quiet);

// Exhaustion: after the memory report the callback receives
// "Memory allocation failed: Attempting to allocate %llu bytes\n" and 1.
// Start-up installs the runtime-error raiser, which may throw.
using MemoryFailureCallback = void (*)(const char* message, int flag);
void MemoryManager_SetFailureCallback(MemoryFailureCallback callback);
MemoryFailureCallback MemoryManager_GetFailureCallback();

// Hooks for the JSON library.
void* MemoryManager_Malloc(size_t size);
void* MemoryManager_Calloc(size_t count, size_t size);
void* MemoryManager_CRealloc(void* p, size_t size);
void MemoryManager_CFree(void* p);
char* MemoryManager_StrDup(const char* text);

// Sum over the eight manager buckets and the interpreter-stack bucket of
// free elements x element size.
int64_t Bucket_BytesFree();

// Memory totals for the report and the debugger: in use = the C library's
// in-use bytes - Bucket_BytesFree - the kept large blocks - the free bytes of
// pools registered with MemoryManager_SetExtraFreeBytes (the collector's cell
// pool); peak = the manager's peak statistic.
void Debug_GetMemoryStats(int64_t* inUse, int64_t* freeBytes, int64_t* peak);
void MemoryManager_SetExtraFreeBytes(int64_t (*query)());

// The byte figures are 64-bit; total32 is total2's low 32 bits (it wraps past
// 2 GiB, as a 32-bit running total does).
struct MemoryStatsT {
    uint64_t current;
    uint64_t peak;
    uint64_t total2;
    int32_t blockCount;
    int32_t total32;
    // Every change of the large-block totals (a block made, resized or given
    // back): a caller that must not allocate checks it stays the same.
    uint64_t changes;
};
MemoryStatsT MemoryManager_GetStats();
// Counts large blocks made (added bytes, blocks > 0) or given back (removed
// bytes, blocks < 0) in the statistics, as every large-block path does; for
// tests of the totals past 32 bits, which real blocks would make slow in the
// sanitizer build.
void MemoryManager_CountLarge(uint64_t added, uint64_t removed, int32_t blocks);

// Internal operations, exposed for the buckets owned by other subsystems
// (interpreter stacks, property-map cells) and for tests.
class CBucketBase;
void* BucketAlloc(size_t size, bool clear);
void* MemoryManager_AllocBlock(size_t size, bool clear);
// Records a pool in the owner map; first must be 64 KiB aligned and the pool
// a whole number of 64 KiB chunks. False (nothing recorded) otherwise, or when
// the map could not grow.
bool MemoryManager_RegisterPool(void* first, void* last);
CBucketBase* MemoryManager_FindBucket(const void* p);
size_t MemoryManager_BucketSize(const void* p);
void MemoryManager_SetCorrupt();
bool MemoryManager_IsCorrupt();

// Switches pooling of small requests, and keeping freed large blocks, on or
// off at run time (tests of the pooled path in the sanitizer build). Blocks
// already handed out stay valid; switching off gives back the kept blocks.
void MemoryManager_SetPooling(bool on);
bool MemoryManager_PoolingEnabled();

// The kept large blocks: their bytes, giving them all back to the system, and
// the limit on their total (returns the former one; kept blocks over a lower
// limit go back at once).
int64_t MemoryManager_RetainedBytes();
void MemoryManager_ReleaseRetained();
size_t MemoryManager_SetRetainLimit(size_t bytes);

// Convenience macros that pass the caller's file and line.
#define KILN_ALLOC(size, clear) MemoryManager_Alloc((size), __FILE__, __LINE__, (clear))
#define KILN_REALLOC(p, size) MemoryManager_ReAlloc((p), (size), __FILE__, __LINE__)
#define KILN_REALLOC_UNCLEARED(p, size) MemoryManager_ReAllocUncleared((p), (size), __FILE__, __LINE__)
#define KILN_FREE(p) MemoryManager_Free(p)
