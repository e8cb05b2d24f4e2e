/*
 * A byte ring buffer guarded by a mutex. Init allocates the storage and creates the mutex, Write
 * and Read copy bytes in and out with wrap-around, and Free releases both and resets the indices.
 * One byte is always left unused, so equal indices mean empty and a ring of size n holds at most n
 * - 1 bytes. Write and Read each take the lock twice: once to size the transfer, then again to
 * copy and move their index.
 */
#include "foundation/RingBuffer.h"

#include <cstring>

#include "foundation/MemoryManager.h"
#include "foundation/Thread_Mutex.h"

namespace {

// Available and free byte counts from one snapshot of the indices. A ring of
// size 0 (never given data) has neither.
int64_t Readable(uint64_t size, int64_t read, int64_t write)
{
    if (size == 0) return 0;
    int64_t n = static_cast<int64_t>(size);
    // Example: size 8, read 2, write 6 gives (8 + 6 - 2) % 8 = 4 readable, and Writable gives (8 +
    // 2 - 6 - 1) % 8 = 3 writable, 7 in all.
    return (n + write - read) % n;
}

int64_t Writable(uint64_t size, int64_t read, int64_t write)
{
    if (size == 0) return 0;
    int64_t n = static_cast<int64_t>(size);
    // The - 1 keeps one slot empty. Without it a full ring would have write == read, the same as
    // an empty one.
    return (n + read - write - 1) % n;
}

}  // namespace

void RingBuffer::Init(uint64_t newSize)
{
    // Reading and writing both start at index 0.
    data = static_cast<uint8_t*>(KILN_ALLOC(newSize, true));
    size = newSize;
    readIndex = 0;
    writeIndex = 0;
    mutex = Mutex_Create("VXRingBufferMutex");
}

void RingBuffer::Free()
{
    // After Free the ring has size 0, so both counts are 0 and Read and Write return 0.
    if (data != nullptr) KILN_FREE(data);
    data = nullptr;
    if (mutex != nullptr) Mutex_Free(mutex);
    mutex = nullptr;
    size = 0;
    readIndex = 0;
    writeIndex = 0;
}

int32_t RingBuffer::ReadAvailable()
{
    MutexLock lock(mutex);
    return static_cast<int32_t>(Readable(size, readIndex, writeIndex));
}

int32_t RingBuffer::WriteAvailable()
{
    MutexLock lock(mutex);
    return static_cast<int32_t>(Writable(size, readIndex, writeIndex));
}

int32_t RingBuffer::Write(const void* source, int32_t n)
{
    if (n <= 0) return 0;
    int64_t space;
    {
        MutexLock lock(mutex);
        space = Writable(size, readIndex, writeIndex);
    }
    // The count is capped by the space measured under the first lock.
    int64_t count = n < space ? n : space;
    if (count == 0) return 0;

    MutexLock lock(mutex);
    const uint8_t* from = static_cast<const uint8_t*>(source);
    uint64_t start = static_cast<uint64_t>(writeIndex);
    uint64_t first = size - start;
    if (first > static_cast<uint64_t>(count)) first = static_cast<uint64_t>(count);
    // Example: size 8, writeIndex 6, count 4. first is 2, so bytes go to 6..7 and then 0..1, and
    // writeIndex becomes 10 % 8 = 2. When no wrap is needed the second memcpy copies 0 bytes.
    memcpy(data + start, from, first);
    memcpy(data, from + first, static_cast<uint64_t>(count) - first);
    writeIndex = static_cast<int32_t>((start + static_cast<uint64_t>(count)) % size);
    return static_cast<int32_t>(count);
}

int32_t RingBuffer::Read(void* target, int32_t n)
{
    if (n <= 0) return 0;
    int64_t available;
    {
        MutexLock lock(mutex);
        available = Readable(size, readIndex, writeIndex);
    }
    int64_t count = n < available ? n : available;
    if (count == 0) return 0;

    MutexLock lock(mutex);
    uint8_t* to = static_cast<uint8_t*>(target);
    uint64_t start = static_cast<uint64_t>(readIndex);
    uint64_t first = size - start;
    if (first > static_cast<uint64_t>(count)) first = static_cast<uint64_t>(count);
    // This mirrors Write: the tail of the storage is copied first, then its start, and readIndex
    // advances modulo size.
    memcpy(to, data + start, first);
    memcpy(to + first, data, static_cast<uint64_t>(count) - first);
    readIndex = static_cast<int32_t>((start + static_cast<uint64_t>(count)) % size);
    return static_cast<int32_t>(count);
}
