#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/MemoryManager.h"
#include "foundation/MemoryManager_Bucket.h"
#include "support/CaptureStdout.h"

namespace {

uint32_t U32At(const void* p, ptrdiff_t offset)
{
    uint32_t v;
    std::memcpy(&v, static_cast<const uint8_t*>(p) + offset, 4);
    return v;
}

// Runs the pooled path whatever the build: the sanitizer build serves small
// blocks from the system allocator unless pooling is switched on.
class PooledMemory : public ::testing::Test {
protected:
    void SetUp() override
    {
        was_ = MemoryManager_PoolingEnabled();
        MemoryManager_SetPooling(true);
    }
    void TearDown() override { MemoryManager_SetPooling(was_); }

private:
    bool was_ = false;
};

TEST_F(PooledMemory, SizeClassesRouteByRequestedSize)
{
    struct Case {
        size_t size;
        size_t elementSize;  // 0: a large block
    };
    const Case cases[] = {{1, 8},     {8, 8},       {9, 16},    {16, 16},       {17, 32},  {33, 64},
                          {65, 128},  {128, 128},   {129, 256}, {257, 512},     {512, 512}, {513, 0},
                          {16383, 0}, {16384, 16384}, {16385, 0}, {100000, 0}};
    for (const Case& c : cases) {
        void* p = KILN_ALLOC(c.size, false);
        ASSERT_NE(p, nullptr) << c.size;
        EXPECT_EQ(MemoryManager_BucketSize(p), c.elementSize) << c.size;
        EXPECT_EQ(MemoryManager_IsAllocated(p), c.elementSize == 0) << c.size;
        if (c.elementSize) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % c.elementSize, 0u) << "aligned to its class: " << c.size;
        }
        KILN_FREE(p);
    }
    EXPECT_EQ(KILN_ALLOC(0, true), nullptr);
    EXPECT_FALSE(MemoryManager_IsAllocated(nullptr));
}

TEST_F(PooledMemory, ReallocRules)
{
    char* p = static_cast<char*>(KILN_ALLOC(10, true));
    std::memcpy(p, "abcdefghij", 10);
    // The class size is what counts: 16 is the block's own size.
    EXPECT_EQ(KILN_REALLOC(p, 16), p);
    char* q = static_cast<char*>(KILN_REALLOC(p, 12));
    ASSERT_NE(q, nullptr);
    EXPECT_NE(q, p);
    EXPECT_EQ(MemoryManager_BucketSize(q), 16u);
    EXPECT_EQ(std::memcmp(q, "abcdefghij", 10), 0);
    char* r = static_cast<char*>(KILN_REALLOC(q, 1000));
    EXPECT_TRUE(MemoryManager_IsAllocated(r));
    EXPECT_EQ(std::memcmp(r, "abcdefghij", 10), 0);
    for (int i = 16; i < 1000; ++i)
        ASSERT_EQ(r[i], 0) << "grown bytes are zeroed";
    EXPECT_EQ(KILN_REALLOC(r, 0), nullptr);
    // Growth within the class keeps the pointer, so what it exposes must
    // already be zero (fresh pool elements are filled with 0x78).
    auto* small = static_cast<uint8_t*>(KILN_ALLOC(4, true));
    ASSERT_EQ(KILN_REALLOC(small, 8), small);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(small[i], 0) << i;
    auto* moved = static_cast<uint8_t*>(KILN_REALLOC(small, 12));
    ASSERT_EQ(KILN_REALLOC(moved, 16), moved);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(moved[i], 0) << i;
    KILN_FREE(moved);
    // A null pointer reallocates as a fresh zeroed block.
    void* fresh = KILN_REALLOC(nullptr, 40);
    ASSERT_NE(fresh, nullptr);
    KILN_FREE(fresh);
}

TEST_F(PooledMemory, NewPoolElementsAreFilledAndFreeListReused)
{
    // A 16384 element is rare enough that the test can reach a fresh pool:
    // take every free element, then one more forces a new pool.
    std::vector<void*> held;
    for (int i = 0; i < 40; ++i)
        held.push_back(KILN_ALLOC(16384, false));
    void* last = held.back();
    const uint8_t* bytes = static_cast<const uint8_t*>(last);
    for (size_t i = 8; i < 16384; ++i)
        ASSERT_EQ(bytes[i], 0x78) << "byte " << i;
    for (void* p : held)
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16384, 0u);
    KILN_FREE(last);
    // The element just released is the head of the free list.
    void* again = KILN_ALLOC(16384, true);
    EXPECT_EQ(again, last);
    EXPECT_EQ(*static_cast<void**>(again), nullptr) << "a cleared request zeroes the link word";
    held.back() = again;
    for (void* p : held)
        KILN_FREE(p);
}

TEST_F(PooledMemory, BytesFreeTracksPooledElements)
{
    void* p = KILN_ALLOC(200, false);
    int64_t before = Bucket_BytesFree();
    KILN_FREE(p);
    EXPECT_EQ(Bucket_BytesFree(), before + 256);
}

TEST_F(PooledMemory, ThreadsAllocateAndFreeConcurrently)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            std::vector<uint32_t*> mine;
            for (int i = 0; i < 20000; ++i) {
                size_t n = 1 + (i * 7 + t) % 120;
                auto* p = static_cast<uint32_t*>(KILN_ALLOC(n * 4, false));
                for (size_t k = 0; k < n; ++k)
                    p[k] = uint32_t(t * 1000003 + i);
                mine.push_back(p);
                if (i % 3 == 0) {
                    uint32_t* old = mine[mine.size() / 2];
                    mine[mine.size() / 2] = mine.back();
                    mine.pop_back();
                    KILN_FREE(old);
                }
            }
            for (uint32_t* p : mine)
                KILN_FREE(p);
        });
    }
    for (auto& th : threads)
        th.join();
}

// Kept large blocks: each case starts with none kept and the usual limit.
class RetainedBlocks : public PooledMemory {
protected:
    void SetUp() override
    {
        PooledMemory::SetUp();
        MemoryManager_ReleaseRetained();
        limit_ = MemoryManager_SetRetainLimit(size_t(64) << 20);
    }
    void TearDown() override
    {
        MemoryManager_SetRetainLimit(limit_);
        MemoryManager_ReleaseRetained();
        PooledMemory::TearDown();
    }

private:
    size_t limit_ = 0;
};

TEST_F(RetainedBlocks, AFreedBlockIsReusedForANearSizeZeroedAndWithItsOwnHeader)
{
    struct Case {
        size_t first;   // freed with its bytes dirty
        size_t second;  // asked for next, cleared
        int reused;  // 1: the same block again; 0: another; -1: not kept, the C library decides
    };
    const Case cases[] = {
        {100000, 100000, 1}, {100000, 60000, 1},  {100000, 40000, 0},  // at most twice the request
        {100000, 120000, 0}, {16385, 16385, -1},  {1 << 20, 700000, 1},  // 16385 is too small to keep
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << " then " << c.second);
        auto* a = static_cast<uint8_t*>(KILN_ALLOC(c.first, false));
        ASSERT_NE(a, nullptr);
        std::memset(a, 0xEE, c.first);
        const MemoryStatsT before = MemoryManager_GetStats();
        KILN_FREE(a);
        EXPECT_EQ(before.current - MemoryManager_GetStats().current, c.first);
        EXPECT_EQ(MemoryManager_RetainedBytes() >= int64_t(c.first), c.reused >= 0);
        if (c.reused >= 0) {
            EXPECT_FALSE(MemoryManager_IsAllocated(a)) << "a kept block no longer reads as allocated";
        }
        auto* b = static_cast<uint8_t*>(KILN_ALLOC(c.second, true));
        ASSERT_NE(b, nullptr);
        if (c.reused >= 0) {
            EXPECT_EQ(b == a, c.reused == 1);
        }
        EXPECT_TRUE(MemoryManager_IsAllocated(b));
        EXPECT_EQ(U32At(b, -24), uint32_t(c.second));
        for (size_t i = 0; i < c.second; ++i)
            ASSERT_EQ(b[i], 0) << "byte " << i;
        // Shrinking and growing keep the bytes whatever the block's past.
        std::memset(b, 0x5A, c.second);
        b = static_cast<uint8_t*>(KILN_REALLOC(b, c.second + 5000));
        ASSERT_NE(b, nullptr);
        for (size_t i = 0; i < c.second; ++i)
            ASSERT_EQ(b[i], 0x5A) << "byte " << i;
        for (size_t i = c.second; i < c.second + 5000; ++i)
            ASSERT_EQ(b[i], 0) << "byte " << i;
        KILN_FREE(b);
        MemoryManager_ReleaseRetained();
        EXPECT_EQ(MemoryManager_RetainedBytes(), 0);
    }
}

TEST_F(RetainedBlocks, AGrowingBlockMovesIntoAKeptBlockOrGrowsInPlace)
{
    auto* kept = static_cast<uint8_t*>(KILN_ALLOC(400000, false));
    std::memset(kept, 0xEE, 400000);
    KILN_FREE(kept);
    auto* p = static_cast<uint8_t*>(KILN_ALLOC(120000, false));
    std::memset(p, 0x11, 120000);
    const MemoryStatsT before = MemoryManager_GetStats();
    // Four times the request at most: 400000 serves a block growing to 150000.
    auto* q = static_cast<uint8_t*>(KILN_REALLOC(p, 150000));
    ASSERT_EQ(q, kept);
    // The spare room of the kept block is grown into without a move.
    auto* r = static_cast<uint8_t*>(KILN_REALLOC(q, 390000));
    ASSERT_EQ(r, q);
    for (size_t i = 0; i < 120000; ++i)
        ASSERT_EQ(r[i], 0x11) << "byte " << i;
    for (size_t i = 120000; i < 390000; ++i)
        ASSERT_EQ(r[i], 0) << "byte " << i;
    EXPECT_EQ(U32At(r, -24), 390000u);
    EXPECT_EQ(MemoryManager_GetStats().current - before.current, 390000u - 120000u);
    EXPECT_TRUE(MemoryManager_IsAllocated(r));
    EXPECT_FALSE(MemoryManager_IsAllocated(p) && p != r) << "the block moved from is kept, not allocated";
    KILN_FREE(r);
}

// The uncleared resize keeps every byte the block had up to the smaller of
// the two sizes, from a pool element to a larger one, to a large block, into
// a kept block, in place and back down, and the totals follow it.
TEST_F(RetainedBlocks, AnUnclearedResizeKeepsTheBytesAndTheTotals)
{
    auto* kept = static_cast<uint8_t*>(KILN_ALLOC(400000, false));
    std::memset(kept, 0xEE, 400000);
    KILN_FREE(kept);
    auto* p = static_cast<uint8_t*>(KILN_REALLOC_UNCLEARED(nullptr, 10));
    ASSERT_NE(p, nullptr);
    std::memset(p, 0x11, 10);
    size_t filled = 10;
    uint8_t fill = 0x11;
    // The 200-byte step's bucket carves its first pool page here, not inside
    // the measured steps (which page a fresh process has already carved
    // depends on what ran before).
    KILN_FREE(KILN_ALLOC(200, false));
    const MemoryStatsT before = MemoryManager_GetStats();
    for (size_t size : {size_t(200), size_t(60000), size_t(150000), size_t(390000), size_t(1) << 21, size_t(5000)}) {
        p = static_cast<uint8_t*>(KILN_REALLOC_UNCLEARED(p, size));
        ASSERT_NE(p, nullptr) << size;
        const size_t same = filled < size ? filled : size;
        for (size_t i = 0; i < same; ++i)
            ASSERT_EQ(p[i], fill) << size << " at " << i;
        fill = uint8_t(fill + 1);
        std::memset(p, fill, size);
        filled = size;
        if (MemoryManager_FindBucket(p) == nullptr) {
            EXPECT_EQ(U32At(p, -24), uint32_t(size));
        }
    }
    EXPECT_EQ(MemoryManager_GetStats().current - before.current, 5000u);
    EXPECT_EQ(KILN_REALLOC_UNCLEARED(p, 0), nullptr);
}

TEST_F(RetainedBlocks, WhatIsKeptStaysWithinTheLimitAndTheOldestGoFirst)
{
    MemoryManager_SetRetainLimit(350000);
    std::vector<void*> blocks;
    for (int i = 0; i < 4; ++i)
        blocks.push_back(KILN_ALLOC(100000, false));
    for (void* p : blocks)
        KILN_FREE(p);
    EXPECT_LE(MemoryManager_RetainedBytes(), 350000);
    EXPECT_GE(MemoryManager_RetainedBytes(), 300000) << "the three newest are kept";
    // The first freed went back; the newest is handed out first among equals.
    std::vector<void*> again;
    for (int i = 0; i < 3; ++i)
        again.push_back(KILN_ALLOC(100000, false));
    EXPECT_EQ(MemoryManager_RetainedBytes(), 0);
    for (void* p : again)
        EXPECT_NE(std::find(blocks.begin() + 1, blocks.end(), p), blocks.end());
    for (void* p : again)
        KILN_FREE(p);

    // A lower limit gives back at once; a block over the per-block bound or
    // the limit is never kept.
    MemoryManager_SetRetainLimit(1000);
    EXPECT_EQ(MemoryManager_RetainedBytes(), 0);
    KILN_FREE(KILN_ALLOC(100000, false));
    EXPECT_EQ(MemoryManager_RetainedBytes(), 0);
    MemoryManager_SetRetainLimit(size_t(256) << 20);
    KILN_FREE(KILN_ALLOC(size_t(40) << 20, false));
    EXPECT_EQ(MemoryManager_RetainedBytes(), 0);

    // At most 32 blocks, whatever their bytes.
    std::vector<void*> many;
    for (int i = 0; i < 40; ++i)
        many.push_back(KILN_ALLOC(40000, false));
    for (void* p : many)
        KILN_FREE(p);
    EXPECT_GE(MemoryManager_RetainedBytes(), 32 * 40000);
    EXPECT_LT(MemoryManager_RetainedBytes(), 33 * 40000);

    // Kept blocks are free memory in the report (the sanitizers' allocators
    // give no C library totals to compare).
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    int64_t inUseKept = 0;
    Debug_GetMemoryStats(&inUseKept, nullptr, nullptr);
    MemoryManager_ReleaseRetained();
    int64_t inUseReleased = 0;
    Debug_GetMemoryStats(&inUseReleased, nullptr, nullptr);
    EXPECT_LT(std::llabs(inUseKept - inUseReleased), 200000) << "kept " << inUseKept << " released " << inUseReleased;
#endif
}

TEST_F(RetainedBlocks, NothingIsKeptWithPoolingOff)
{
    KILN_FREE(KILN_ALLOC(100000, false));
    EXPECT_GT(MemoryManager_RetainedBytes(), 0);
    MemoryManager_SetPooling(false);
    EXPECT_EQ(MemoryManager_RetainedBytes(), 0) << "switching off gives the kept blocks back";
    KILN_FREE(KILN_ALLOC(100000, false));
    EXPECT_EQ(MemoryManager_RetainedBytes(), 0);
    MemoryManager_SetPooling(true);
}

// Blocks made on one thread and released on another, small and large, while
// every thread also allocates: the per-thread caches and the kept large
// blocks must hand out no block twice (each block carries its owner's mark,
// checked before release).
TEST_F(RetainedBlocks, BlocksReleasedByAnotherThreadStayConsistent)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 3000;
    struct Mailbox {
        std::mutex mutex;
        std::vector<std::pair<uint32_t*, size_t>> items;
    };
    Mailbox boxes[kThreads];
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &boxes, &failures] {
            std::vector<std::pair<uint32_t*, size_t>> inbox;
            for (int i = 0; i < kRounds; ++i) {
                size_t words = (i % 50 == 0) ? 10000 + size_t(i % 7) * 3000 : 1 + size_t(i * 13 + t) % 100;
                auto* p = static_cast<uint32_t*>(KILN_ALLOC(words * 4, false));
                const uint32_t mark = uint32_t(t * 100000 + i);
                for (size_t k = 0; k < words; ++k)
                    p[k] = mark;
                {
                    Mailbox& to = boxes[(t + 1) % kThreads];
                    std::lock_guard<std::mutex> lock(to.mutex);
                    to.items.emplace_back(p, words);
                }
                if (i % 8 == 0) {
                    {
                        std::lock_guard<std::mutex> lock(boxes[t].mutex);
                        inbox.swap(boxes[t].items);
                    }
                    for (auto& [q, n] : inbox) {
                        for (size_t k = 1; k < n; ++k)
                            if (q[k] != q[0]) {
                                ++failures;
                                break;
                            }
                        KILN_FREE(q);
                    }
                    inbox.clear();
                }
            }
        });
    }
    for (auto& th : threads)
        th.join();
    for (Mailbox& box : boxes)
        for (auto& [q, n] : box.items)
            KILN_FREE(q);
    EXPECT_EQ(failures.load(), 0);
}

TEST(MemoryManager, LargeBlockHeaderAndStatistics)
{
    MemoryStatsT before = MemoryManager_GetStats();
    void* p = KILN_ALLOC(100000, true);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(U32At(p, -24), 100000u);
    EXPECT_EQ(U32At(p, -20), 0xDEADC0DEu);
    EXPECT_EQ(U32At(p, -16), 0xBAADB00Bu);
    EXPECT_TRUE(MemoryManager_IsAllocated(p));
    MemoryStatsT during = MemoryManager_GetStats();
    EXPECT_GE(during.current, before.current + 100000);
    EXPECT_GE(during.peak, during.current);
    EXPECT_EQ(during.total2 - before.total2, during.current - before.current);
    EXPECT_EQ(during.total32, int32_t(uint32_t(during.total2))) << "the 32-bit total is the 64-bit one's low bits";
    KILN_FREE(p);
    MemoryStatsT after = MemoryManager_GetStats();
    EXPECT_EQ(during.current - after.current, 100000u) << "release lowers the total by the recorded size";
    EXPECT_GE(after.peak, during.peak) << "the peak never decreases";
}

// Blocks of 1.5 GiB take the totals past 2 GiB: the 64-bit figures hold the
// true sum and the 32-bit running total wraps (no overflow trap in the
// sanitizer build). Counted without real blocks, which the sanitizer build
// would take seconds to map and poison; the real paths count through the
// same routine (the test above).
TEST(MemoryManager, StatisticsPastTwoGibibytes)
{
    constexpr uint64_t kBlock = uint64_t(3) << 29;
    const MemoryStatsT before = MemoryManager_GetStats();
    MemoryManager_CountLarge(kBlock, 0, 1);
    MemoryManager_CountLarge(kBlock, 0, 1);
    // A block growing in place from 1.5 to 5 GiB.
    MemoryManager_CountLarge(uint64_t(5) << 30, kBlock, 0);
    const MemoryStatsT during = MemoryManager_GetStats();
    const uint64_t grown = kBlock + (uint64_t(5) << 30);
    EXPECT_EQ(during.current - before.current, grown);
    EXPECT_EQ(during.total2 - before.total2, grown);
    EXPECT_GE(during.peak, during.current);
    EXPECT_EQ(during.blockCount - before.blockCount, 2);
    EXPECT_EQ(during.total32, int32_t(uint32_t(during.total2)));
    EXPECT_EQ(uint32_t(during.total32) - uint32_t(before.total32), uint32_t(grown));
    MemoryManager_CountLarge(0, kBlock, -1);
    MemoryManager_CountLarge(0, uint64_t(5) << 30, -1);
    const MemoryStatsT after = MemoryManager_GetStats();
    EXPECT_EQ(after.current, before.current);
    EXPECT_EQ(after.total2, before.total2);
    EXPECT_EQ(after.total32, before.total32);
    EXPECT_EQ(after.blockCount, before.blockCount);
    EXPECT_GE(after.peak, during.peak) << "the peak never decreases";
}

TEST(MemoryManager, LargeBlocksResizeKeepingBytesHeaderAndTotals)
{
    auto* p = static_cast<uint8_t*>(KILN_ALLOC(4000, false));
    std::memset(p, 0xC3, 4000);
    MemoryStatsT before = MemoryManager_GetStats();
    for (size_t size : {size_t(9000), size_t(1) << 20, size_t(6000)}) {
        p = static_cast<uint8_t*>(KILN_REALLOC(p, size));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(U32At(p, -24), uint32_t(size));
        EXPECT_TRUE(MemoryManager_IsAllocated(p));
        for (size_t i = 0; i < 4000; ++i)
            ASSERT_EQ(p[i], 0xC3) << size << " at " << i;
        for (size_t i = 4000; i < size; ++i)
            ASSERT_EQ(p[i], 0) << size << " at " << i;
    }
    MemoryStatsT after = MemoryManager_GetStats();
    EXPECT_EQ(after.current - before.current, 2000u) << "the totals follow the block from 4000 to 6000 bytes";
    KILN_FREE(p);
}

TEST(MemoryManager, AlignedBlocks)
{
    for (size_t align : {16u, 64u, 128u, 4096u}) {
        auto* p = static_cast<uint8_t*>(MemoryManager_AllocAligned(300, align, __FILE__, __LINE__, true));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % align, 0u);
        EXPECT_TRUE(MemoryManager_IsAllocated(p));
        for (int i = 0; i < 300; ++i)
            ASSERT_EQ(p[i], 0);
        std::memset(p, 0xAB, 300);
        // Reallocating an aligned block keeps its bytes.
        auto* q = static_cast<uint8_t*>(KILN_REALLOC(p, 600));
        ASSERT_NE(q, nullptr);
        for (int i = 0; i < 300; ++i)
            ASSERT_EQ(q[i], 0xAB);
        KILN_FREE(q);
    }
    EXPECT_EQ(MemoryManager_AllocAligned(0, 128, __FILE__, __LINE__, true), nullptr);
}

TEST(MemoryManager, BlocksOfFourGiBKeepTheirSize)
{
    // The block is zero-filled lazily by the kernel, so only the pages touched
    // here become resident. Its size does not fit 32 bits: shrinking it must
    // still copy everything the smaller block can hold.
    const size_t big = (size_t(1) << 32) + 16;
    auto* p = static_cast<uint8_t*>(KILN_ALLOC(big, true));
    if (!p)
        GTEST_SKIP() << "no 4 GiB of address space here";
    for (int i = 0; i < 64; ++i)
        p[i] = uint8_t(i + 1);
    p[big - 1] = 0x5A;
    auto* q = static_cast<uint8_t*>(KILN_REALLOC(p, 64));
    ASSERT_NE(q, nullptr);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(q[i], uint8_t(i + 1)) << i;
    KILN_FREE(q);
}

struct FailureLog {
    static inline std::string message;
    static inline int flag = 0;
    static inline int calls = 0;
};

void RecordFailure(const char* message, int flag)
{
    FailureLog::message = message;
    FailureLog::flag = flag;
    ++FailureLog::calls;
}

void ThrowOnFailure(const char* message, int) { throw std::runtime_error(message); }

TEST(MemoryManager, ExhaustionWithoutCallbackPrintsReportAndReturnsNull)
{
    MemoryFailureCallback saved = MemoryManager_GetFailureCallback();
    MemoryManager_SetFailureCallback(nullptr);
    CaptureStdout capture;
    void* p = KILN_ALLOC(size_t(1) << 62, false);
    std::string out = capture.Finish();
    MemoryManager_SetFailureCallback(saved);
    EXPECT_EQ(p, nullptr);
    EXPECT_NE(out.find("Total memory used = "), std::string::npos) << out;
    EXPECT_NE(out.find("Peak memory used = "), std::string::npos) << out;
}

TEST(MemoryManager, ExhaustionCallsTheCallbackOnEveryPath)
{
    MemoryFailureCallback saved = MemoryManager_GetFailureCallback();
    MemoryManager_SetFailureCallback(RecordFailure);
    CaptureStdout quiet;
    const size_t huge = size_t(1) << 62;
    const std::string expected = "Memory allocation failed: Attempting to allocate " + std::to_string(huge) + " bytes\n";

    FailureLog::calls = 0;
    EXPECT_EQ(KILN_ALLOC(huge, false), nullptr);
    EXPECT_EQ(FailureLog::message, expected);
    EXPECT_EQ(FailureLog::flag, 1);

    void* small = KILN_ALLOC(32, true);
    EXPECT_EQ(KILN_REALLOC(small, huge), nullptr);
    EXPECT_EQ(FailureLog::message, expected);
    KILN_FREE(small);  // a failed reallocation leaves the old block alive

    EXPECT_EQ(MemoryManager_Malloc(huge), nullptr);
    EXPECT_EQ(MemoryManager_AllocAligned(huge, 128, __FILE__, __LINE__, false), nullptr);
    EXPECT_EQ(FailureLog::calls, 4);

    // operator new never returns null: after the callback it throws. The
    // calls go through pointers so the optimiser cannot elide them.
    void* (*volatile plainNew)(size_t) = &::operator new;
    void* (*volatile nothrowNew)(size_t, const std::nothrow_t&) noexcept = &::operator new;
    EXPECT_THROW(plainNew(huge), std::bad_alloc);
    EXPECT_EQ(nothrowNew(huge, std::nothrow), nullptr);
    quiet.Finish();
    MemoryManager_SetFailureCallback(saved);
}

TEST(MemoryManager, FailureCallbackMayThrowWithNoLockHeld)
{
    // A callback that raises a script error unwinds out of the allocation; the
    // manager's locks must be free afterwards, also for other threads.
    MemoryFailureCallback saved = MemoryManager_GetFailureCallback();
    MemoryManager_SetFailureCallback(ThrowOnFailure);
    CaptureStdout quiet;
    EXPECT_THROW(KILN_ALLOC(size_t(1) << 62, false), std::runtime_error);
    void* small = KILN_ALLOC(24, false);
    EXPECT_THROW(KILN_REALLOC(small, size_t(1) << 62), std::runtime_error);
    quiet.Finish();
    MemoryManager_SetFailureCallback(saved);
    std::thread other([] {
        void* p = KILN_ALLOC(100000, false);
        void* q = KILN_ALLOC(24, false);
        KILN_FREE(p);
        KILN_FREE(q);
    });
    other.join();
    KILN_FREE(small);
}

TEST(MemoryManager, OperatorNewZeroFillsAndJsonHooksWork)
{
    auto* ints = new int[1000];
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(ints[i], 0);
    delete[] ints;
    int* none = new int[0];
    EXPECT_NE(none, nullptr);
    delete[] none;

    auto* c = static_cast<uint64_t*>(MemoryManager_Calloc(10, 8));
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(c[i], 0u);
    c = static_cast<uint64_t*>(MemoryManager_CRealloc(c, 800));
    MemoryManager_CFree(c);
    char* s = MemoryManager_StrDup("kiln");
    EXPECT_STREQ(s, "kiln");
    MemoryManager_CFree(s);
    EXPECT_EQ(MemoryManager_Calloc(SIZE_MAX / 2, 4), nullptr);
}

TEST(MemoryManager, DumpMemoryReportsThroughCallback)
{
    struct Seen {
        std::string key;
        int64_t value = -1;
    } seen;
    CaptureStdout capture;
    MemoryManager_DumpMemory(
        [](void* user, const char* key, int64_t value) {
            auto* s = static_cast<Seen*>(user);
            s->key = key;
            s->value = value;
        },
        &seen, true);
    EXPECT_EQ(capture.Finish(), "") << "quiet prints nothing";
    EXPECT_EQ(seen.key, "totalUsed");
}

TEST(BucketTest, UnregisteredBucketFindsItsOwnElements)
{
    static CBucket<32768u, 1048576u, false> stacks;
    stacks.Init();
    void* a = stacks.Alloc(true);
    void* b = stacks.Alloc(false);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 32768, 0u);
    EXPECT_EQ(stacks.UsedCount(), 2);
    EXPECT_EQ(stacks.FreeCount(), int(1048576 / 32768 - 1) - 2);
    void* outside[2] = {};
    EXPECT_FALSE(stacks.Free(outside));
    EXPECT_TRUE(stacks.Free(a));
    EXPECT_TRUE(stacks.Free(b));
    EXPECT_EQ(stacks.UsedCount(), 0);
    stacks.CheckFreeList();
    EXPECT_FALSE(MemoryManager_IsCorrupt());
}

TEST(BucketTest, NewPoolGoesOutFromTheTopAfterTheFreeList)
{
    // A pool's elements are handed out as they are needed (its pages are
    // first touched then): highest address first, each filled, counted free
    // until it goes; a released element is taken again before any new one.
    constexpr uint32_t kSize = 4096;
    constexpr int kPerPool = int(65536 / kSize) - 1;
    static CBucket<kSize, 65536u, false> bucket;
    bucket.Init();
    std::vector<uint8_t*> taken;
    for (int i = 0; i < kPerPool; ++i) {
        taken.push_back(static_cast<uint8_t*>(bucket.Alloc(false)));
        ASSERT_NE(taken.back(), nullptr);
        EXPECT_EQ(bucket.FreeCount(), kPerPool - 1 - i);
        if (i > 0) {
            EXPECT_EQ(taken[i - 1] - taken[i], ptrdiff_t(kSize)) << i;
        }
        for (uint32_t b = 8; b < kSize; ++b)
            ASSERT_EQ(taken.back()[b], 0x78) << i << " byte " << b;
    }
    EXPECT_TRUE(bucket.Free(taken[3]));
    EXPECT_EQ(bucket.Alloc(true), taken[3]);
    // The pool is used up: the next element comes from a second one.
    uint8_t* next = static_cast<uint8_t*>(bucket.Alloc(true));
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(*reinterpret_cast<void**>(next), nullptr);
    EXPECT_TRUE(next < taken.back() || next >= taken.front() + kSize);
    EXPECT_EQ(bucket.FreeCount(), kPerPool - 1);
    EXPECT_EQ(bucket.UsedCount(), kPerPool + 1);
    for (uint8_t* p : taken)
        EXPECT_TRUE(bucket.Free(p));
    EXPECT_TRUE(bucket.Free(next));
    bucket.CheckFreeList();
    EXPECT_FALSE(MemoryManager_IsCorrupt());
}

} // namespace
