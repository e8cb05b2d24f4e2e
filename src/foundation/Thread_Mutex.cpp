// Recursive mutexes and threads over POSIX threads.
#include "foundation/Thread_Mutex.h"

#include <cstdlib>
#include <ctime>
#include <new>

#include "foundation/MemoryManager.h"

void Mutex_Init(CMutex* mutex)
{
    // Every lock of the runner is recursive: code that holds a lock may call
    // helpers that take it again (the memory manager from inside itself).
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&mutex->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

void Mutex_InitNamed(CMutex* mutex, const char* label)
{
    // The label only names the lock where it is created; it is not kept.
    Mutex_Init(mutex);
}

void Mutex_Destroy(CMutex* mutex)
{
    pthread_mutex_destroy(&mutex->mutex);
}

bool Mutex_Lock(CMutex* mutex)
{
    return pthread_mutex_lock(&mutex->mutex) == 0;
}

void Mutex_Unlock(CMutex* mutex)
{
    pthread_mutex_unlock(&mutex->mutex);
}

CMutex* Mutex_CreateRaw(const char* label)
{
    void* block = malloc(sizeof(CMutex));
    if (block == nullptr)
        return nullptr;
    CMutex* mutex = new (block) CMutex;
    Mutex_InitNamed(mutex, label);
    return mutex;
}

void Mutex_FreeRaw(CMutex* mutex)
{
    if (mutex == nullptr)
        return;
    Mutex_Destroy(mutex);
    mutex->~CMutex();
    free(mutex);
}

CMutex* Mutex_Create(const char* label)
{
    void* block = KILN_ALLOC(sizeof(CMutex), true);
    if (block == nullptr)
        return nullptr;
    CMutex* mutex = new (block) CMutex;
    Mutex_InitNamed(mutex, label);
    return mutex;
}

void Mutex_Free(CMutex* mutex)
{
    if (mutex == nullptr)
        return;
    Mutex_Destroy(mutex);
    mutex->~CMutex();
    KILN_FREE(mutex);
}

CThread::CThread() : termMutex(Mutex_Create("TermMutex")) {}

CThread::~CThread()
{
    Mutex_Free(termMutex);
}

void CThread::RequestStop()
{
    MutexLock lock(termMutex);
    stopRequest = 1;
}

bool CThread::StopRequested()
{
    MutexLock lock(termMutex);
    return stopRequest != 0;
}

static void* Thread_Trampoline(void* p)
{
    CThread* thread = static_cast<CThread*>(p);
    thread->entry(thread);
    thread->running.store(0);
    return nullptr;
}

bool Thread_Start(CThread* thread, ThreadEntry entry, void* argument, const char* name, int priority)
{
    thread->argument = argument;
    thread->entry = entry;
    // Set before the thread exists so that a short entry cannot clear it first.
    thread->running.store(1);
    pthread_t handle;
    thread->creationResult = pthread_create(&handle, nullptr, Thread_Trampoline, thread);
    if (thread->creationResult != 0) {
        thread->running.store(0);
        return false;
    }
    thread->handle = static_cast<uint64_t>(handle);
    return true;
}

void Thread_Join(CThread* thread)
{
    // A handle of 0 means no thread was created (or it was joined already);
    // joining it would be undefined.
    if (thread->handle == 0)
        return;
    pthread_join(static_cast<pthread_t>(thread->handle), nullptr);
    thread->handle = 0;
}

void Thread_Sleep(uint32_t milliseconds)
{
    // nanosleep refuses a nanosecond field of a second or more, so whole
    // seconds go into their own field.
    timespec request;
    request.tv_sec = static_cast<time_t>(milliseconds / 1000);
    request.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    nanosleep(&request, nullptr);
}
