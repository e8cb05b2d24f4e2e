// Threads and locks of the whole runner: CMutex is a recursive POSIX mutex
// (its label only names the lock where it is created), CThread a started
// thread with a stop request guarded by its "TermMutex". Every thread and lock
// of the system comes from here; the memory manager creates its own mutex
// objects with the C library allocator because it cannot allocate through
// itself.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

struct CMutex {
    uint64_t unused = 0;   // kept for layout; this platform does not use it
    pthread_mutex_t mutex;
};

void Mutex_Init(CMutex* mutex);
void Mutex_InitNamed(CMutex* mutex, const char* label);
void Mutex_Destroy(CMutex* mutex);
bool Mutex_Lock(CMutex* mutex);
void Mutex_Unlock(CMutex* mutex);

// Makes a new mutex with the C library allocator (for the memory manager,
// which cannot use itself) or through the memory manager (everybody else).
CMutex* Mutex_CreateRaw(const char* label);
void Mutex_FreeRaw(CMutex* mutex);
CMutex* Mutex_Create(const char* label);
void Mutex_Free(CMutex* mutex);

// Scoped lock for a CMutex.
class MutexLock {
public:
    explicit MutexLock(CMutex* m) : m_(m) { Mutex_Lock(m_); }
    ~MutexLock() { Mutex_Unlock(m_); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    CMutex* m_;
};

struct CThread;
using ThreadEntry = void (*)(CThread* thread);

struct CThread {
    uint64_t handle = 0;          // pthread_t
    int32_t creationResult = 0;   // error number returned by thread creation
    uint8_t stopRequest = 0;      // read and written only under termMutex
    std::atomic<uint8_t> running{0};  // set by Thread_Start, cleared when entry returns
    uint8_t spare = 0;
    void* argument = nullptr;
    ThreadEntry entry = nullptr;
    CMutex* termMutex = nullptr;  // guards stopRequest; labelled "TermMutex"

    CThread();
    ~CThread();
    CThread(const CThread&) = delete;
    CThread& operator=(const CThread&) = delete;

    void RequestStop();
    bool StopRequested();
};

// Starts the thread on a trampoline that calls entry(thread) and clears the
// running flag when it returns. Name and priority are labels only.
bool Thread_Start(CThread* thread, ThreadEntry entry, void* argument, const char* name, int priority);
// Waits for the thread to end. A thread that was never started (or was
// already joined) is not waited for.
void Thread_Join(CThread* thread);

// Short waits, normally 1 to 500 milliseconds; longer waits belong to
// Timing_Sleep. Whole seconds are split off so a wait of a second or more
// still sleeps its full length.
void Thread_Sleep(uint32_t milliseconds);
