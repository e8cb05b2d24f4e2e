// Fixed-size block pools.
//
// A CBucket hands out elements of one size from pools carved whole from
// blocks of their own. A pool starts with a 16-byte head {next pool, owning
// bucket}; every element is aligned to its own size. Free elements are linked
// through their first 8 bytes; the list and the counts change only under the
// bucket's mutex. A new pool's elements go out once the free list is empty,
// highest address first, each filled with 0x78 when it first goes, so that
// a pool's pages are first touched as its elements are needed.
//
// Registered buckets (the manager's eight size classes) carve 64 KiB aligned
// pools of exactly their pool bytes (the head takes the first element's
// place) and record them in the manager's owner map, so a pointer's owner is
// found by address and Free needs no check. Unregistered buckets (interpreter
// stacks, property cells) carve blocks of pool bytes + element size + 16,
// whose first element sits at the lowest multiple of the element size above
// the head, and find the owning pool by walking their own pool list. Outside
// the sanitizer build every pool lies in the manager's huge-page regions
// (MemoryManager.cpp), so a new pool does not fault in page by page.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/Thread_Mutex.h"

struct BucketPool {
    BucketPool* next;
    class CBucketBase* owner;
};

class CBucketBase {
public:
    virtual void Init() = 0;
    virtual void CheckFreeList() = 0;
    virtual size_t ElementSize() = 0;
    virtual bool Free(void* element) = 0;

    // Moves up to max elements to out (the former free-list head last), or
    // takes n elements back; the per-thread caches of the manager trade with
    // their bucket in such batches.
    int PopBatch(void** out, int max, size_t elemSize, size_t poolBytes, bool registered);
    void PushBatch(void* const* in, int n);

    int32_t classIndex = -1;  // position among the manager's cached classes

    int32_t UsedCount() const { return used; }
    int32_t FreeCount() const { return freeCount; }
    CMutex* Mutex() const { return mutex; }

protected:
    ~CBucketBase() = default;

    // Carves one pool and threads its elements onto the free list; false when
    // the large block could not be had. Caller holds the bucket's mutex.
    bool CarvePool(size_t elemSize, size_t poolBytes, bool registered);
    void* PopLocked(bool clear);
    // Whether an element can be had without a new pool. Caller holds the
    // bucket's mutex.
    bool HasFree() const { return freeList != nullptr || freshNext != freshEnd; }
    // The highest never-used element of the newest pool, filled with 0x78.
    void* TakeFresh();
    bool OwnsElement(const void* p, size_t elemSize, size_t poolBytes, bool registered) const;
    void CheckFreeListImpl(size_t elemSize, size_t poolBytes, bool registered);
    void InitImpl();

    BucketPool* pools = nullptr;
    void* freeList = nullptr;
    // The newest pool's elements not yet handed out: [freshNext, freshEnd),
    // taken from the top once the free list is empty (counted free).
    uint8_t* freshNext = nullptr;
    uint8_t* freshEnd = nullptr;
    size_t freshStep = 0;
    int32_t used = 0;
    int32_t freeCount = 0;
    CMutex* mutex = nullptr;
};

template <uint32_t ElemSize, uint32_t PoolBytes, bool Registered>
class CBucket final : public CBucketBase {
    static_assert((ElemSize & (ElemSize - 1)) == 0, "element size must be a power of two");
    static_assert(ElemSize >= 8, "an element must hold its free-list link");

public:
    static constexpr uint32_t kElementSize = ElemSize;
    static constexpr uint32_t kPoolBytes = PoolBytes;
    static constexpr uint32_t kElementsPerPool =
        Registered ? (PoolBytes - (ElemSize < 16 ? 16 : ElemSize)) / ElemSize : PoolBytes / ElemSize - 1;
    static constexpr size_t kPoolBlockSize = Registered ? size_t(PoolBytes) : size_t(PoolBytes) + ElemSize + 16;

    void Init() override { InitImpl(); }
    void CheckFreeList() override { CheckFreeListImpl(ElemSize, PoolBytes, Registered); }
    size_t ElementSize() override { return ElemSize; }
    // Whether the element is one of this bucket's (a walk of its pools).
    bool Owns(const void* element) const
    {
        MutexLock lock(mutex);
        return OwnsElement(element, ElemSize, PoolBytes, Registered);
    }

    // Null when a new pool was needed and could not be had; the caller runs
    // the failure path once this bucket's mutex is released.
    void* Alloc(bool clear)
    {
        MutexLock lock(mutex);
        if (!HasFree() && !CarvePool(ElemSize, PoolBytes, Registered))
            return nullptr;
        return PopLocked(clear);
    }

    bool Free(void* element) override
    {
        MutexLock lock(mutex);
        if (!Registered && !OwnsElement(element, ElemSize, PoolBytes, false))
            return false;
        *static_cast<void**>(element) = freeList;
        freeList = element;
        ++freeCount;
        --used;
        return true;
    }
};

// Bytes free in the interpreter-stack bucket, counted by Bucket_BytesFree; the
// interpreter registers it when it creates that bucket.
void Bucket_RegisterStackBucket(CBucketBase* bucket);
