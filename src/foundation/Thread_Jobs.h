// The job system: a fixed set of JobWorker threads owned by a JobManager,
// each with its own ring of queued Job records. The texture loader's image
// decoders submit jobs; the main loop starts the workers and asks them for
// idle time.
//
// Invariants:
// - a worker's ring, head, tail and capacity change only under its ring mutex
//   ("JobWorker"); the pending count changes by atomic increment/decrement
//   under that mutex too and may be read without it;
// - a job leaves the ring and becomes the worker's current job in one step
//   under the ring mutex, so IsDone never sees a taken job as done before it ran;
// - job ids come from one process-wide counter and are unique over all workers;
// - job functions run on the worker thread with no lock held.
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/Thread_Mutex.h"

using JobFunction = void (*)(void* data);

// Allocated through the memory manager, zero-filled.
struct Job {
    int64_t id;
    JobFunction function;  // called with data on the worker thread
    JobFunction cancel;    // null, or called with data when the job is dropped
    void* data;
};

// Worker states, written by atomic exchange.
enum : int32_t {
    JOBWORKER_BUSY = 1,  // the state at construction
    JOBWORKER_IDLE = 2,
    JOBWORKER_STOPPING = 3,
};

constexpr int32_t kJobWorkerInitialCapacity = 8;

struct JobWorker {
    CThread* thread = nullptr;       // not started until Jobs_Start
    Job** ring = nullptr;
    int32_t head = 0;                // next job to run
    int32_t tail = 0;                // next free slot
    std::atomic<int32_t> pending{0};
    int32_t capacity = 0;
    int32_t highestPending = 0;
    int32_t id = 0;                  // index in the manager
    std::atomic<int32_t> state{JOBWORKER_BUSY};
    std::atomic<int64_t> currentJob{-1};  // -1 while no job runs
    CMutex* ringMutex = nullptr;          // "JobWorker"

    explicit JobWorker(int32_t index);
    // Releases the CThread, its mutex, the ring mutex and the ring. Stop first.
    ~JobWorker();
    JobWorker(const JobWorker&) = delete;
    JobWorker& operator=(const JobWorker&) = delete;

    // Queues a job; -1 when function is null. The ring doubles when the job
    // would fill its last free slot.
    int64_t Enqueue(JobFunction function, JobFunction cancel, void* data);
    // Entry of the worker thread (argument: the worker).
    static void Run(CThread* thread);
    // One pass of Run: false when a stop was requested, else an idle nap or
    // one job.
    bool Step();
    // Runs the next queued job on the calling thread; false when none.
    bool RunOne();
    // Drops a queued job (calling its cancel function); false when it is not
    // queued here (unknown, or already running).
    bool Cancel(int64_t jobId);
    bool IsDone(int64_t jobId);
    // Stops and joins the thread, then runs every queued job through its
    // cancel function (else its function) in queue order.
    void Stop();

    int32_t PendingCount() const { return pending.load(std::memory_order_relaxed); }
    int32_t State() const { return state.load(std::memory_order_relaxed); }
};

struct JobManager {
    JobWorker** workers = nullptr;
    int32_t count = 0;
};

void JobManager_Init(JobManager* manager);
// Stops and releases every worker and the array.
void JobManager_Destroy(JobManager* manager);

// What the machine reports as hardware threads.
int Jobs_HardwareThreads();
// hardware threads - 2 when that is above 0, else 1.
int Jobs_WorkerCountFor(int hardwareThreads);
// Constructs the workers (threads not started): one per Jobs_WorkerCountFor.
void Jobs_Init(JobManager* manager);
void Jobs_Init(JobManager* manager, int hardwareThreads);
void Jobs_Start(JobManager* manager);

// Job id, or -1 when there are no workers or function is null. Prefers an idle
// worker among at most 8 probed, else the least loaded.
int64_t Jobs_Submit(JobManager* manager, JobFunction function, JobFunction cancel, void* data);
bool Jobs_Cancel(JobManager* manager, int64_t jobId);
// False while some worker runs the job or holds it queued.
bool Jobs_IsDone(JobManager* manager, int64_t jobId);
uint32_t Jobs_PendingCount(JobManager* manager);
// Remaining idle budget in microseconds (never below 0); runs no job here.
int64_t Jobs_SpendIdle(JobManager* manager, int64_t budgetMicroseconds);
void Jobs_StopAll(JobManager* manager);

// Called by the main loop on entry and each frame; no observable effect.
void Jobs_MainLoopHook(JobManager* manager);
void Jobs_FrameTick(JobManager* manager);
