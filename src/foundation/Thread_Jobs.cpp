// Job workers: per-worker rings of jobs, a polling worker loop and the
// manager's submission, cancellation and idle accounting.
#include "foundation/Thread_Jobs.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "foundation/MemoryManager.h"
#include "foundation/Support_Timing.h"

namespace {

// Ids are unique over all workers.
std::atomic<int64_t> s_nextJobId{0};

// Submission looks at no more than this many workers.
constexpr int32_t kSubmitProbeLimit = 8;
// An idle worker polls its ring at this interval instead of waiting on a
// condition.
constexpr int64_t kIdlePollMicroseconds = 250;

}  // namespace

JobWorker::JobWorker(int32_t index)
    : thread(new CThread),
      ring(static_cast<Job**>(KILN_ALLOC(sizeof(Job*) * kJobWorkerInitialCapacity, true))),
      capacity(ring != nullptr ? kJobWorkerInitialCapacity : 0),
      id(index),
      ringMutex(Mutex_Create("JobWorker"))
{
}

JobWorker::~JobWorker()
{
    delete thread;
    Mutex_Free(ringMutex);
    KILN_FREE(ring);
}

int64_t JobWorker::Enqueue(JobFunction function, JobFunction cancel, void* data)
{
    if (function == nullptr)
        return -1;
    Job* job = static_cast<Job*>(KILN_ALLOC(sizeof(Job), true));
    if (job == nullptr)
        return -1;
    job->id = s_nextJobId.fetch_add(1);
    job->function = function;
    job->cancel = cancel;
    job->data = data;

    MutexLock lock(ringMutex);
    int32_t count = pending.load(std::memory_order_relaxed);
    if (count >= capacity - 1) {
        // Keep one slot free so that head == tail always means empty.
        int32_t oldCapacity = capacity;
        int32_t newCapacity = oldCapacity != 0 ? oldCapacity * 2 : 2;
        Job** grown = static_cast<Job**>(KILN_REALLOC(ring, sizeof(Job*) * newCapacity));
        if (grown == nullptr) {
            KILN_FREE(job);
            return -1;
        }
        ring = grown;
        capacity = newCapacity;
        if (tail < head) {
            // The queue wrapped: move its front part after the old end so it is
            // contiguous again.
            memmove(ring + oldCapacity, ring, sizeof(Job*) * tail);
            tail += oldCapacity;
        }
    }
    int64_t jobId = job->id;
    ring[tail] = job;
    tail = (tail + 1) % capacity;
    int32_t now = pending.fetch_add(1) + 1;
    if (now > highestPending)
        highestPending = now;
    return jobId;
}

// Removes the job at head and makes it the current job, both under the ring
// mutex, so that a concurrent IsDone sees it in one place or the other.
static Job* JobWorker_Take(JobWorker* worker)
{
    MutexLock lock(worker->ringMutex);
    // Checked again under the mutex: a Cancel may have emptied the ring since
    // the caller looked.
    if (worker->pending.load(std::memory_order_relaxed) == 0)
        return nullptr;
    Job* job = worker->ring[worker->head];
    worker->ring[worker->head] = nullptr;
    worker->head = (worker->head + 1) % worker->capacity;
    worker->pending.fetch_sub(1);
    worker->currentJob.exchange(job->id);
    return job;
}

static void JobWorker_Execute(JobWorker* worker, Job* job)
{
    job->function(job->data);
    worker->currentJob.exchange(-1);
    KILN_FREE(job);
}

bool JobWorker::Step()
{
    if (thread->StopRequested())
        return false;
    if (pending.load() == 0) {
        state.exchange(JOBWORKER_IDLE);
        Timing_Sleep(kIdlePollMicroseconds, false);
        return true;
    }
    state.exchange(JOBWORKER_BUSY);
    if (pending.load() == 0)
        return true;
    Job* job = JobWorker_Take(this);
    if (job != nullptr)
        JobWorker_Execute(this, job);
    return true;
}

void JobWorker::Run(CThread* thread)
{
    JobWorker* worker = static_cast<JobWorker*>(thread->argument);
    while (worker->Step()) {
    }
}

bool JobWorker::RunOne()
{
    Job* job = JobWorker_Take(this);
    if (job == nullptr)
        return false;
    JobWorker_Execute(this, job);
    return true;
}

bool JobWorker::Cancel(int64_t jobId)
{
    MutexLock lock(ringMutex);
    for (int32_t i = head; i != tail; i = (i + 1) % capacity) {
        Job* job = ring[i];
        if (job->id != jobId)
            continue;
        if (job->cancel != nullptr)
            job->cancel(job->data);
        KILN_FREE(job);
        // Close the gap: every later job moves one slot towards head.
        for (int32_t j = i, next = (i + 1) % capacity; next != tail; j = next, next = (next + 1) % capacity)
            ring[j] = ring[next];
        tail = (capacity + tail - 1) % capacity;
        ring[tail] = nullptr;
        pending.fetch_sub(1);
        return true;
    }
    return false;
}

bool JobWorker::IsDone(int64_t jobId)
{
    MutexLock lock(ringMutex);
    if (currentJob.load() == jobId)
        return false;
    for (int32_t i = head; i != tail; i = (i + 1) % capacity) {
        if (ring[i]->id == jobId)
            return false;
    }
    return true;
}

void JobWorker::Stop()
{
    state.exchange(JOBWORKER_STOPPING);
    thread->RequestStop();
    Thread_Join(thread);
    // The loop may have marked itself idle after the first store.
    state.exchange(JOBWORKER_STOPPING);

    MutexLock lock(ringMutex);
    for (int32_t i = head; i != tail; i = (i + 1) % capacity) {
        Job* job = ring[i];
        ring[i] = nullptr;
        if (job->cancel != nullptr)
            job->cancel(job->data);
        else
            job->function(job->data);
        KILN_FREE(job);
    }
    pending.store(0);
    head = 0;
    tail = 0;
}

void JobManager_Init(JobManager* manager)
{
    manager->workers = nullptr;
    manager->count = 0;
}

void JobManager_Destroy(JobManager* manager)
{
    for (int32_t i = 0; i < manager->count; ++i) {
        JobWorker* worker = manager->workers[i];
        if (worker == nullptr)
            continue;
        worker->Stop();
        delete worker;
    }
    KILN_FREE(manager->workers);
    manager->workers = nullptr;
    manager->count = 0;
}

int Jobs_HardwareThreads()
{
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

int Jobs_WorkerCountFor(int hardwareThreads)
{
    // Two hardware threads stay for the main loop and the rest of the system.
    int count = hardwareThreads - 2;
    return count > 0 ? count : 1;
}

void Jobs_Init(JobManager* manager)
{
    Jobs_Init(manager, Jobs_HardwareThreads());
}

void Jobs_Init(JobManager* manager, int hardwareThreads)
{
    int32_t count = Jobs_WorkerCountFor(hardwareThreads);
    manager->workers = static_cast<JobWorker**>(KILN_ALLOC(sizeof(JobWorker*) * count, true));
    if (manager->workers == nullptr) {
        manager->count = 0;
        return;
    }
    manager->count = count;
    for (int32_t i = 0; i < count; ++i)
        manager->workers[i] = new JobWorker(i);
}

void Jobs_Start(JobManager* manager)
{
    for (int32_t i = 0; i < manager->count; ++i) {
        JobWorker* worker = manager->workers[i];
        Thread_Start(worker->thread, JobWorker::Run, worker, "Job Worker Thread", 1);
    }
}

int64_t Jobs_Submit(JobManager* manager, JobFunction function, JobFunction cancel, void* data)
{
    int32_t n = manager->count;
    if (n <= 0)
        return -1;
    int32_t probes = n < kSubmitProbeLimit ? n : kSubmitProbeLimit;
    JobWorker* best = nullptr;
    int32_t bestPending = 0;
    for (int32_t i = 0; i < probes; ++i) {
        JobWorker* candidate = n > kSubmitProbeLimit ? manager->workers[rand() % n] : manager->workers[i];
        int32_t load = candidate->PendingCount();
        if (load == 0)
            return candidate->Enqueue(function, cancel, data);
        if (best == nullptr || load < bestPending) {
            best = candidate;
            bestPending = load;
        }
    }
    return best->Enqueue(function, cancel, data);
}

bool Jobs_Cancel(JobManager* manager, int64_t jobId)
{
    for (int32_t i = 0; i < manager->count; ++i) {
        if (manager->workers[i]->Cancel(jobId))
            return true;
    }
    return false;
}

bool Jobs_IsDone(JobManager* manager, int64_t jobId)
{
    for (int32_t i = 0; i < manager->count; ++i) {
        if (!manager->workers[i]->IsDone(jobId))
            return false;
    }
    return true;
}

uint32_t Jobs_PendingCount(JobManager* manager)
{
    uint32_t total = 0;
    for (int32_t i = 0; i < manager->count; ++i)
        total += static_cast<uint32_t>(manager->workers[i]->PendingCount());
    return total;
}

int64_t Jobs_SpendIdle(JobManager* manager, int64_t budgetMicroseconds)
{
    // No job runs on the main thread: only the time spent looking is charged.
    if (manager->count > 0 && manager->workers[0]->PendingCount() > 0) {
        int64_t start = Timing_Time();
        budgetMicroseconds -= Timing_Time() - start;
    }
    return budgetMicroseconds > 0 ? budgetMicroseconds : 0;
}

void Jobs_StopAll(JobManager* manager)
{
    for (int32_t i = 0; i < manager->count; ++i)
        manager->workers[i]->Stop();
}

void Jobs_MainLoopHook(JobManager* manager) {}

void Jobs_FrameTick(JobManager* manager) {}
