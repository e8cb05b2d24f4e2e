// A byte ring that one thread fills and another drains (the audio capture
// thread and the main thread). One byte always stays free, so a ring of size n
// holds at most n - 1 bytes and read index == write index means empty. Only
// the writer moves the write index and only the reader the read index; each
// operation takes the ring's "VXRingBufferMutex" once to read the indices and
// once to copy, so both sides may run at the same time.
#pragma once

#include <cstdint>

struct CMutex;

struct RingBuffer {
    CMutex* mutex = nullptr;
    uint8_t* data = nullptr;  // size bytes from the memory manager
    uint64_t size = 0;
    int32_t readIndex = 0;
    int32_t writeIndex = 0;

    // Allocates size zero-filled bytes, clears both indices and makes the mutex.
    void Init(uint64_t size);
    // Releases the data and the mutex; a freed ring may be freed again.
    void Free();

    int32_t ReadAvailable();   // (size + write - read) mod size
    int32_t WriteAvailable();  // (size + read - write - 1) mod size

    // Copy at most n bytes in or out, wrapping at the end of the data; the
    // result is the number of bytes moved (0 when n is not positive).
    int32_t Write(const void* source, int32_t n);
    int32_t Read(void* target, int32_t n);
};
