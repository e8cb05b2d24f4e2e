/*
 * Checks that a mutex made by either allocator can be locked again by the thread holding it and is
 * only released by the last matching unlock. Also checks that a thread gets its argument, that its
 * running flag is set during the entry and cleared by the join, that a stop request reaches it,
 * and that sleeps last at least as long as asked.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "foundation/Thread_Mutex.h"

namespace {

TEST(MutexTest, RecursiveLockIsReleasedByMatchingUnlocks)
{
    // Both mutex kinds run the same steps, and each must be freed by its matching free call below.
    for (bool raw : {true, false}) {
        SCOPED_TRACE(raw ? "C library allocator" : "memory manager");
        CMutex* mutex = raw ? Mutex_CreateRaw("TestMutex") : Mutex_Create("TestMutex");
        ASSERT_NE(mutex, nullptr);
        ASSERT_TRUE(Mutex_Lock(mutex));
        ASSERT_TRUE(Mutex_Lock(mutex));  // the same thread may take it again
        Mutex_Unlock(mutex);

        // Still held once: another thread must wait until the last unlock.
        std::atomic<bool> taken{false};
        std::thread other([&] {
            MutexLock lock(mutex);
            taken = true;
        });
        // The 20 ms wait gives the other thread time to block on the mutex, which is still held
        // once after two locks and one unlock.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(taken.load());
        Mutex_Unlock(mutex);
        other.join();
        EXPECT_TRUE(taken.load());

        if (raw)
            Mutex_FreeRaw(mutex);
        else
            Mutex_Free(mutex);
    }
}

struct ThreadProbe {
    std::atomic<bool> release{false};
    std::atomic<bool> entered{false};
    std::atomic<void*> argumentSeen{nullptr};
};

void ProbeEntry(CThread* thread)
{
    ThreadProbe* probe = static_cast<ThreadProbe*>(thread->argument);
    probe->argumentSeen = thread->argument;
    probe->entered = true;
    // Spinning until release keeps the entry running, so the test can read the running flag while
    // it is still 1.
    while (!probe->release.load())
        std::this_thread::yield();
}

TEST(ThreadTest, RunningFlagSpansTheEntry)
{
    ThreadProbe probe;
    CThread thread;
    ASSERT_TRUE(Thread_Start(&thread, ProbeEntry, &probe, "Test Thread", 1));
    EXPECT_EQ(thread.creationResult, 0);
    while (!probe.entered.load())
        std::this_thread::yield();
    EXPECT_EQ(probe.argumentSeen.load(), &probe);
    EXPECT_EQ(thread.running.load(), 1);

    probe.release = true;
    Thread_Join(&thread);
    EXPECT_EQ(thread.running.load(), 0);
    // The second join runs after running has dropped to 0 and must return without waiting.
    Thread_Join(&thread);  // joining again must not touch the finished thread
}

TEST(ThreadTest, StopRequestIsSeenByTheThread)
{
    CThread thread;
    EXPECT_FALSE(thread.StopRequested());
    ASSERT_TRUE(Thread_Start(
        &thread, [](CThread* self) {
            while (!self->StopRequested())
                std::this_thread::yield();
        },
        nullptr, "Test Thread", 1));
    // Without this request the thread's loop never ends, and the join below would hang.
    thread.RequestStop();
    Thread_Join(&thread);
    EXPECT_TRUE(thread.StopRequested());
    EXPECT_EQ(thread.running.load(), 0);
}

TEST(ThreadTest, JoinOfANeverStartedThreadReturns)
{
    CThread thread;
    Thread_Join(&thread);
    EXPECT_EQ(thread.running.load(), 0);
}

// A whole second or more used to put the full request into the nanosecond
// field, which nanosleep refuses, so the wait returned at once.
TEST(ThreadTest, SleepOfASecondOrMoreSleeps)
{
    auto start = std::chrono::steady_clock::now();
    // 1000 ms is the boundary case that has a whole second and no milliseconds left over.
    Thread_Sleep(1000);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(1000));
}

TEST(ThreadTest, ShortSleepSleeps)
{
    auto start = std::chrono::steady_clock::now();
    Thread_Sleep(15);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(15));
}

}  // namespace
