/*
 * Exercises the job manager: Jobs_Init sizes the worker pool from a hardware-thread count,
 * Jobs_Submit picks a worker and returns a rising job id, and each worker queues jobs in a
 * growable ring that RunOne drains in order. Most tests never call Jobs_Start, so they drive the
 * rings by hand through Enqueue and RunOne, and the fixture's JobManager_Destroy releases the
 * workers, running queued jobs as one test shows. The started tests hold a worker busy with a Gate
 * job and poll with WaitFor to observe cancel, done and stop while a job runs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/Thread_Jobs.h"

namespace {

// Records which callback ran for which job, in the order they ran.
struct CallLog {
    std::mutex mutex;
    std::vector<int> entries;  // +tag for the function, -tag for the cancel function

    void Add(int value)
    {
        std::lock_guard<std::mutex> lock(mutex);
        entries.push_back(value);
    }
    std::vector<int> Get()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return entries;
    }
};

struct Tagged {
    CallLog* log;
    int tag;
};

void RunTagged(void* data)
{
    auto* t = static_cast<Tagged*>(data);
    // The sign of the logged value tells which callback ran. The data pointer must stay valid
    // until the job ends, so each test fills its vector of Tagged entries before taking any
    // address.
    t->log->Add(t->tag);
}

void CancelTagged(void* data)
{
    auto* t = static_cast<Tagged*>(data);
    t->log->Add(-t->tag);
}

// A job that holds its worker until the test lets it go.
struct Gate {
    std::atomic<bool> entered{false};
    std::atomic<bool> open{false};
    std::atomic<int> runs{0};
};

void GateJob(void* data)
{
    auto* gate = static_cast<Gate*>(data);
    gate->entered = true;
    // Spins with yield instead of blocking, so the test thread can open the gate at any moment.
    // entered is set first so the test knows the worker has picked the job up.
    while (!gate->open.load())
        std::this_thread::yield();
    gate->runs++;
}

template <typename Predicate>
bool WaitFor(Predicate predicate)
{
    // Polls every 100 µs for up to 10 s; returning false lets the caller's ASSERT fail instead of
    // hanging.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

// A manager whose workers are constructed but (unless started) not running,
// released at the end of the test.
struct ManagerFixture : ::testing::Test {
    JobManager manager;
    // Initialised before any Jobs_Init, so a test can also submit to a manager with no workers;
    // the destructor releases whatever the test left behind.
    ManagerFixture() { JobManager_Init(&manager); }
    ~ManagerFixture() override { JobManager_Destroy(&manager); }
};

TEST(JobsTest, WorkerCountFollowsHardwareThreads)
{
    struct Row {
        int hardwareThreads;
        int workers;
    };
    // The rows match max(1, hardware threads - 2): up to 3 threads give one worker, 4 give 2 and 8
    // give 6.
    const Row rows[] = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {8, 6}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.hardwareThreads);
        JobManager manager;
        JobManager_Init(&manager);
        Jobs_Init(&manager, row.hardwareThreads);
        ASSERT_EQ(manager.count, row.workers);
        for (int i = 0; i < manager.count; ++i) {
            JobWorker* worker = manager.workers[i];
            EXPECT_EQ(worker->id, i);
            EXPECT_EQ(worker->capacity, 8);
            // A worker that is created but not started reports BUSY, has no current job (-1) and
            // starts with an 8-slot ring.
            EXPECT_EQ(worker->State(), JOBWORKER_BUSY);
            EXPECT_EQ(worker->currentJob.load(), -1);
            EXPECT_EQ(worker->thread->running.load(), 0);  // not started yet
        }
        JobManager_Destroy(&manager);
        EXPECT_EQ(manager.count, 0);
    }
}

TEST_F(ManagerFixture, SubmitRefusesWithoutWorkersOrFunction)
{
    CallLog log;
    Tagged job{&log, 1};
    // With no workers, or without a run function, Submit returns -1 and queues nothing; a cancel
    // function alone is not enough.
    EXPECT_EQ(Jobs_Submit(&manager, RunTagged, nullptr, &job), -1);  // no workers yet

    Jobs_Init(&manager, 1);
    EXPECT_EQ(Jobs_Submit(&manager, nullptr, CancelTagged, &job), -1);
    EXPECT_EQ(Jobs_PendingCount(&manager), 0u);
    // head equal to tail means the ring is empty.
    EXPECT_EQ(manager.workers[0]->head, manager.workers[0]->tail);
    EXPECT_EQ(manager.workers[0]->Enqueue(nullptr, nullptr, &job), -1);
    EXPECT_EQ(Jobs_PendingCount(&manager), 0u);
}

TEST_F(ManagerFixture, SubmitPrefersIdleThenLeastLoadedWorker)
{
    Jobs_Init(&manager, 4);  // two workers, not started
    ASSERT_EQ(manager.count, 2);
    CallLog log;
    std::vector<Tagged> jobs;
    for (int i = 1; i <= 5; ++i)
        jobs.push_back({&log, i});

    // Loads after each submission: (1,0) (1,1) (2,1) (2,2) (3,2): an idle
    // worker is taken at once, ties keep the earlier worker.
    const int expectedWorker[] = {0, 1, 0, 1, 0};
    int64_t previousId = -1;
    for (int i = 0; i < 5; ++i) {
        // Both counts are read before each submission, so the check can tell which worker gained
        // the job.
        int before[2] = {manager.workers[0]->PendingCount(), manager.workers[1]->PendingCount()};
        int64_t id = Jobs_Submit(&manager, RunTagged, nullptr, &jobs[i]);
        EXPECT_GT(id, previousId);
        previousId = id;
        int w = expectedWorker[i];
        EXPECT_EQ(manager.workers[w]->PendingCount(), before[w] + 1) << "submission " << i;
        EXPECT_FALSE(Jobs_IsDone(&manager, id));
    }
    EXPECT_EQ(Jobs_PendingCount(&manager), 5u);

    // Without cancel functions, the stop runs each queued job, worker by worker.
    JobManager_Destroy(&manager);
    // Destroy drains worker 0 (jobs 1, 3, 5) and then worker 1 (jobs 2, 4), each in queue order.
    EXPECT_EQ(log.Get(), (std::vector<int>{1, 3, 5, 2, 4}));
}

TEST_F(ManagerFixture, RingGrowsAtTheEighthJobAndKeepsWrappedOrder)
{
    Jobs_Init(&manager, 1);
    JobWorker* worker = manager.workers[0];
    CallLog log;
    std::vector<Tagged> jobs;
    for (int i = 0; i < 32; ++i)
        jobs.push_back({&log, i + 1});

    // Advance head to 5 so that the next seven jobs wrap round the end.
    for (int i = 0; i < 5; ++i)
        worker->Enqueue(RunTagged, nullptr, &jobs[i]);
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(worker->RunOne());
    // Running five jobs moves head to slot 5 of 8, so jobs 6 to 12 fill slots 5 to 7 and wrap to
    // slots 0 to 3, leaving tail at 4, behind head.
    ASSERT_EQ(worker->head, 5);

    for (int i = 5; i < 12; ++i)
        worker->Enqueue(RunTagged, nullptr, &jobs[i]);
    EXPECT_EQ(worker->PendingCount(), 7);
    EXPECT_EQ(worker->capacity, 8);
    EXPECT_LT(worker->tail, worker->head);  // wrapped

    // Because head equal to tail means empty, an 8-slot ring cannot hold 8 jobs, so it grows to 16
    // slots as the eighth arrives; highestPending records the peak of 8.
    worker->Enqueue(RunTagged, nullptr, &jobs[12]);  // the 8th queued job
    EXPECT_EQ(worker->capacity, 16);
    EXPECT_EQ(worker->PendingCount(), 8);
    EXPECT_EQ(worker->highestPending, 8);

    // Fill on past the next growth as well.
    for (int i = 13; i < 32; ++i)
        worker->Enqueue(RunTagged, nullptr, &jobs[i]);
    // Pending reaches 27, past 16, so the ring grows again to 32 slots. Draining it must still
    // give jobs 1 to 32 in submission order across both growths.
    EXPECT_EQ(worker->capacity, 32);
    while (worker->RunOne()) {
    }
    std::vector<int> expected;
    for (int i = 1; i <= 32; ++i)
        expected.push_back(i);
    EXPECT_EQ(log.Get(), expected);
    EXPECT_EQ(worker->PendingCount(), 0);
    // Once the ring is drained, no job is current.
    EXPECT_EQ(worker->currentJob.load(), -1);
}

TEST_F(ManagerFixture, CancelDropsQueuedJobsOnlyAcrossAWrap)
{
    Jobs_Init(&manager, 1);
    JobWorker* worker = manager.workers[0];
    CallLog log;
    std::vector<Tagged> jobs;
    for (int i = 0; i < 10; ++i)
        jobs.push_back({&log, i + 1});
    for (int i = 0; i < 6; ++i)
        worker->Enqueue(RunTagged, nullptr, &jobs[i]);
    for (int i = 0; i < 6; ++i)
        worker->RunOne();
    // Clearing the log without its mutex is acceptable here because no worker thread is running.
    log.entries.clear();

    // Jobs 7..10 occupy slots 6, 7, 0, 1.
    std::vector<int64_t> ids;
    ids.push_back(worker->Enqueue(RunTagged, CancelTagged, &jobs[6]));
    ids.push_back(worker->Enqueue(RunTagged, nullptr, &jobs[7]));
    ids.push_back(worker->Enqueue(RunTagged, CancelTagged, &jobs[8]));
    ids.push_back(worker->Enqueue(RunTagged, nullptr, &jobs[9]));

    EXPECT_TRUE(Jobs_Cancel(&manager, ids[0]));  // cancel function runs
    EXPECT_TRUE(Jobs_Cancel(&manager, ids[1]));  // none: dropped silently
    EXPECT_FALSE(Jobs_Cancel(&manager, ids[1]));  // already gone
    // An id that was never issued is not found either.
    EXPECT_FALSE(Jobs_Cancel(&manager, 1 << 30));
    // A cancelled job counts as done, while a still-queued one does not; two jobs remain.
    EXPECT_TRUE(Jobs_IsDone(&manager, ids[0]));
    EXPECT_FALSE(Jobs_IsDone(&manager, ids[2]));
    EXPECT_EQ(worker->PendingCount(), 2);

    while (worker->RunOne()) {
    }
    // Only job 7's cancel function logs, as -7. Job 8 leaves no trace, and jobs 9 and 10 run from
    // slots 0 and 1 after the wrap.
    EXPECT_EQ(log.Get(), (std::vector<int>{-7, 9, 10}));
    EXPECT_TRUE(Jobs_IsDone(&manager, ids[3]));
}

TEST_F(ManagerFixture, CancelOfARunningJobFailsAndItIsNotDoneUntilItEnds)
{
    Jobs_Init(&manager, 1);
    Jobs_Start(&manager);
    Gate gate;
    int64_t id = Jobs_Submit(&manager, GateJob, nullptr, &gate);
    ASSERT_GE(id, 0);
    ASSERT_TRUE(WaitFor([&] { return gate.entered.load(); }));

    // A job that is already running cannot be cancelled and stays not done, and the worker shows
    // its id as current while it is busy.
    EXPECT_FALSE(Jobs_Cancel(&manager, id));
    EXPECT_FALSE(Jobs_IsDone(&manager, id));
    EXPECT_EQ(manager.workers[0]->currentJob.load(), id);
    EXPECT_EQ(manager.workers[0]->State(), JOBWORKER_BUSY);

    gate.open = true;
    ASSERT_TRUE(WaitFor([&] { return Jobs_IsDone(&manager, id); }));
    EXPECT_EQ(gate.runs.load(), 1);
    // Once its ring is empty, the worker returns to IDLE and clears its current job.
    ASSERT_TRUE(WaitFor([&] { return manager.workers[0]->State() == JOBWORKER_IDLE; }));
    EXPECT_EQ(manager.workers[0]->currentJob.load(), -1);
}

TEST_F(ManagerFixture, StopCancelsQueuedJobsOnceEachInOrder)
{
    Jobs_Init(&manager, 1);
    Jobs_Start(&manager);
    JobWorker* worker = manager.workers[0];
    Gate gate;
    ASSERT_GE(Jobs_Submit(&manager, GateJob, nullptr, &gate), 0);
    ASSERT_TRUE(WaitFor([&] { return gate.entered.load(); }));

    CallLog log;
    std::vector<Tagged> jobs;
    for (int i = 1; i <= 4; ++i)
        jobs.push_back({&log, i});
    Jobs_Submit(&manager, RunTagged, CancelTagged, &jobs[0]);
    Jobs_Submit(&manager, RunTagged, nullptr, &jobs[1]);
    Jobs_Submit(&manager, RunTagged, nullptr, &jobs[2]);
    Jobs_Submit(&manager, RunTagged, CancelTagged, &jobs[3]);

    // Stop waits for the running job; let it finish only once the stop
    // request is in, so the queued jobs are left to the stop.
    std::thread stopper([&] { Jobs_StopAll(&manager); });
    ASSERT_TRUE(WaitFor([&] { return worker->thread->StopRequested(); }));
    gate.open = true;
    stopper.join();

    EXPECT_EQ(gate.runs.load(), 1);
    // Queued jobs are each handled once, in queue order: those with a cancel function are
    // cancelled (-1, -4) and those without are run (2, 3). The ring is reset with head and tail at
    // 0, and the worker is left STOPPING with its thread no longer running.
    EXPECT_EQ(log.Get(), (std::vector<int>{-1, 2, 3, -4}));
    EXPECT_EQ(worker->PendingCount(), 0);
    EXPECT_EQ(worker->head, 0);
    EXPECT_EQ(worker->tail, 0);
    EXPECT_EQ(worker->State(), JOBWORKER_STOPPING);
    EXPECT_EQ(worker->thread->running.load(), 0);
}

struct Counter {
    std::atomic<int> runs{0};
};

void CountJob(void* data)
{
    static_cast<Counter*>(data)->runs++;
}

TEST_F(ManagerFixture, StartedWorkersRunEverySubmittedJobOnce)
{
    Jobs_Init(&manager, 5);  // three workers
    Jobs_Start(&manager);
    Counter counter;
    std::vector<int64_t> ids;
    // Submitted from two threads at once to exercise the rings under load.
    std::thread other([&] {
        for (int i = 0; i < 200; ++i)
            Jobs_Submit(&manager, CountJob, nullptr, &counter);
    });
    // ids are collected only on this thread; the other thread's 200 jobs are covered by the shared
    // total of 400.
    for (int i = 0; i < 200; ++i)
        ids.push_back(Jobs_Submit(&manager, CountJob, nullptr, &counter));
    other.join();

    ASSERT_TRUE(WaitFor([&] { return counter.runs.load() == 400; }));
    ASSERT_TRUE(WaitFor([&] { return Jobs_PendingCount(&manager) == 0; }));
    for (int64_t id : ids)
        EXPECT_TRUE(Jobs_IsDone(&manager, id));
    // Stopping after everything has run must not run any job a second time.
    Jobs_StopAll(&manager);
    EXPECT_EQ(counter.runs.load(), 400);
}

TEST_F(ManagerFixture, SpendIdleChargesOnlyWhenTheFirstWorkerHasWork)
{
    Jobs_Init(&manager, 1);
    // With nothing queued the whole budget comes back, and a negative budget returns 0.
    EXPECT_EQ(Jobs_SpendIdle(&manager, 1000), 1000);
    EXPECT_EQ(Jobs_SpendIdle(&manager, -5), 0);

    Counter counter;
    Jobs_Submit(&manager, CountJob, nullptr, &counter);
    // With work queued on the first worker, part of the budget may be charged, so the remainder
    // lies between 0 and 1000; the job itself is not run on the calling thread.
    int64_t left = Jobs_SpendIdle(&manager, 1000);
    EXPECT_GE(left, 0);
    EXPECT_LE(left, 1000);
    EXPECT_EQ(Jobs_SpendIdle(&manager, 0), 0);
    EXPECT_EQ(counter.runs.load(), 0);  // nothing ran on this thread
    EXPECT_EQ(Jobs_PendingCount(&manager), 1u);
    JobManager_Destroy(&manager);
    // The queued job runs during Destroy, for the first and only time.
    EXPECT_EQ(counter.runs.load(), 1);
}

}  // namespace
