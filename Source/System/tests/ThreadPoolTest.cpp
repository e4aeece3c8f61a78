/*
 * Runs small tasks on a thread pool with real threads and checks the pool's worker counts and the
 * records handed back. A task and its test share a struct on the test's stack: the task notes what
 * it sees, then waits at a gate that the test opens, so the test decides how long a worker stays
 * busy. The fixture holds one pool and deletes it after the test. A record obtained from a run
 * stays valid until the test releases it, so results are read between join and release. Where a
 * worker becomes free at an unknown moment, a refused run is tried again.
 */
#include "System/ThreadPool.h"

#include "ThreadTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace Vantrell;

namespace {

using ThreadTestSupport::Eventually;
using ThreadTestSupport::Gate;

// Lives on the test's stack, so a test has to wait for the task before the struct goes out of
// scope. The flags are atomic because the test reads them while the task may still run; the plain
// pointers are read only after a join, and result is set before the run.
struct Task {
    Gate gate;
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    Thread::Record* current = nullptr;     // GetCurrent inside the task
    Thread::Record* ownThread = nullptr;   // GetCurrentRecord inside the task
    uint32_t result = 0;
};

// Runs straight through if the gate was opened beforehand, otherwise occupies its worker until the
// test opens it. The returned value arrives in the result of the task's record.
uint32_t GatedTask(void* argument)
{
    auto* task = static_cast<Task*>(argument);
    task->current = Thread::GetCurrent();
    task->ownThread = Thread::GetCurrentRecord();
    task->started.store(true);
    task->gate.Wait();
    task->finished.store(true);
    return task->result;
}

// Has no gate and ends only when a cancel request is seen. It returns 9 so that a task that ran
// can be told from one that was cancelled before its start, whose result is 0.
uint32_t UntilCancelled(void* argument)
{
    auto* task = static_cast<Task*>(argument);
    task->started.store(true);
    while (!Thread::IsCancelRequested())
        Thread::Sleep(1);
    task->finished.store(true);
    return 9;
}

// TearDown also runs after a failed assertion, so the pool is deleted then too. Delete accepts
// null, which covers tests that never made a pool; a test that deletes the pool itself must reset
// the pointer, or it would be deleted twice.
struct PoolFixture : ::testing::Test {
    void TearDown() override { ThreadPool::Delete(pool); }
    // A maximum of 0 sets no upper limit: a pool made with (1, 0) grows to three workers in a test
    // below, while (2, 2) refuses a third task.
    void Make(int32_t initial, int32_t maximum)
    {
        ASSERT_TRUE(ThreadPool::Create(&pool, initial, maximum, 0, ThreadPool::Settings{}));
        ASSERT_NE(nullptr, pool);
    }
    ThreadPool* pool = nullptr;
};

} // namespace

using ThreadPoolTest = PoolFixture;

TEST_F(ThreadPoolTest, TaskRunsUnderItsOwnRecordOnAReusedWorker)
{
    Make(1, 0);
    EXPECT_EQ(1, pool->GetWorkerCount());
    EXPECT_EQ(1, pool->GetIdleCount());

    Task first;
    first.result = 5;
    first.gate.Open();
    Thread::Record* record = nullptr;
    ASSERT_TRUE(ThreadPool::Run(pool, GatedTask, &first, &record, 0, 0));
    ASSERT_NE(nullptr, record);
    EXPECT_TRUE(Thread::Join(record));
    EXPECT_TRUE(first.finished.load());
    EXPECT_FALSE(Thread::IsRunning(record));
    EXPECT_EQ(5u, record->result);

    // GetCurrent in a task is the task's record, with an empty name, not the worker's.
    EXPECT_EQ(record, first.current);
    EXPECT_STREQ("", record->Name());
    ASSERT_NE(nullptr, first.ownThread);
    EXPECT_NE(record, first.ownThread);
    EXPECT_STREQ(ThreadPool::kWorkerThreadName, first.ownThread->Name());
    // The record stands for the task alone; the system thread belongs to the worker, which
    // outlives the task.
    EXPECT_FALSE(record->ownsThread);

    Task second;
    second.gate.Open();
    Thread::Record* again = nullptr;
    ASSERT_TRUE(ThreadPool::Run(pool, GatedTask, &second, &again, 0, 0));
    EXPECT_TRUE(Thread::Join(again));
    EXPECT_EQ(first.ownThread, second.ownThread); // the same worker thread
    // With no maximum the pool was free to add a second worker. The count is still 1 because the
    // join returned only once the first worker could be used again.
    EXPECT_EQ(1, pool->GetWorkerCount());
    Thread::Release(record);
    Thread::Release(again);
}

// The gates stay closed while the tasks are handed over, so no worker becomes idle in between and
// the pool has to grow.
TEST_F(ThreadPoolTest, UnlimitedPoolGrowsAndKeepsItsWorkers)
{
    Make(1, 0);
    Task tasks[3];
    Thread::Record* records[3] = {};
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(ThreadPool::Run(pool, GatedTask, &tasks[i], &records[i], 0, 0));
    // The initial worker takes the first task and two more are added for the others: 3 workers, 0
    // idle. This holds only until the gates open, so it is checked first.
    EXPECT_EQ(3, pool->GetWorkerCount());
    EXPECT_EQ(0, pool->GetIdleCount());
    for (Task& task : tasks)
        task.gate.Open();
    for (Thread::Record* record : records) {
        EXPECT_TRUE(Thread::Join(record));
        Thread::Release(record);
    }
    EXPECT_EQ(3, pool->GetWorkerCount());
    EXPECT_EQ(3, pool->GetIdleCount());
}

TEST_F(ThreadPoolTest, FullPoolRefusesAtOnceAndQueuesNothing)
{
    Make(2, 2);
    Task busy[2];
    Thread::Record* records[2] = {};
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(ThreadPool::Run(pool, GatedTask, &busy[i], &records[i], 0, 0));

    const size_t recordsBefore = Thread::GetRecordCount();
    Task refused;
    // Opened in advance so that the task would run to its end if the pool had queued it; the check
    // of started below would then fail.
    refused.gate.Open();
    // A non-null start value shows that a refused run writes null to the output itself. The
    // pointer is never dereferenced.
    Thread::Record* none = reinterpret_cast<Thread::Record*>(1);
    EXPECT_FALSE(ThreadPool::Run(pool, GatedTask, &refused, &none, 0, 0));
    EXPECT_EQ(nullptr, none);
    EXPECT_LE(Thread::GetRecordCount(), recordsBefore); // others may end meanwhile, none is added
    EXPECT_EQ(2, pool->GetWorkerCount());

    for (int i = 0; i < 2; ++i) {
        busy[i].gate.Open();
        Thread::Join(records[i]);
        Thread::Release(records[i]);
    }
    EXPECT_FALSE(refused.started.load());
    // A joined task's worker is free again at once.
    ASSERT_TRUE(ThreadPool::Run(pool, GatedTask, &refused, &none, 0, 0));
    EXPECT_TRUE(Thread::Join(none));
    Thread::Release(none);
}

TEST_F(ThreadPoolTest, JoinWaitsForThatTaskNotForTheWorker)
{
    // One worker: after the first task it goes straight on to a second, long one. A join
    // of the first must return when the first is done, whatever the worker does next.
    Make(1, 1);
    Task first, second;
    Thread::Record* firstRecord = nullptr;
    ASSERT_TRUE(ThreadPool::Run(pool, GatedTask, &first, &firstRecord, 0, 0));

    std::atomic<bool> joined{false};
    // Taken on the joining thread directly after Join returns. Reading finished later from the
    // test thread could hide a join that returned too early.
    std::atomic<bool> finishedAtJoin{false};
    std::thread joiner([&] {
        Thread::Join(firstRecord);
        finishedAtJoin.store(first.finished.load());
        joined.store(true);
    });
    Thread::Sleep(20);
    EXPECT_FALSE(joined.load());

    first.gate.Open();
    Thread::Record* secondRecord = nullptr;
    // The only worker is busy until the first task ends, and the pool refuses meanwhile, so the
    // run is repeated until it is accepted.
    ASSERT_TRUE(Eventually([&] { return ThreadPool::Run(pool, GatedTask, &second, &secondRecord, 0, 0); }));
    EXPECT_TRUE(Eventually([&] { return joined.load(); }));
    EXPECT_TRUE(finishedAtJoin.load());
    // The second gate is still closed, so the worker is occupied at this point although the join
    // of the first task has returned.
    EXPECT_TRUE(Thread::IsRunning(secondRecord));

    second.gate.Open();
    joiner.join();
    EXPECT_TRUE(Thread::Join(secondRecord));
    Thread::Release(firstRecord);
    Thread::Release(secondRecord);
}

TEST_F(ThreadPoolTest, SuspendedTaskWaitsForResume)
{
    Make(1, 0);
    Task task;
    // With the gate open, only the suspension can keep the task from starting.
    task.gate.Open();
    Thread::Record* record = nullptr;
    ASSERT_TRUE(ThreadPool::Run(pool, GatedTask, &task, &record, Thread::kCreateSuspended, 0));
    // A suspended task counts as running: IsRunning tells that it has not finished, not that its
    // function was entered.
    EXPECT_TRUE(Thread::IsRunning(record));
    Thread::Sleep(20);
    EXPECT_FALSE(task.started.load());

    EXPECT_TRUE(Thread::Resume(record));
    EXPECT_TRUE(Thread::Join(record));
    EXPECT_TRUE(task.finished.load());
    EXPECT_TRUE(Thread::Resume(record)); // a finished task stays finished
    EXPECT_FALSE(Thread::IsRunning(record));
    Thread::Release(record);
}

TEST_F(ThreadPoolTest, CancelStopsTheTaskAndKeepsTheWorker)
{
    Make(1, 1);
    Task running;
    Thread::Record* record = nullptr;
    ASSERT_TRUE(ThreadPool::Run(pool, UntilCancelled, &running, &record, 0, 0));
    // Cancelling before the function is entered could end the task without running it, as the
    // suspended case below does, and the result would not be 9.
    ASSERT_TRUE(Eventually([&] { return running.started.load(); }));
    EXPECT_TRUE(Thread::Cancel(record));
    EXPECT_TRUE(Thread::Join(record));
    EXPECT_TRUE(running.finished.load());
    EXPECT_EQ(9u, record->result);
    Thread::Release(record);

    // A cancelled suspended task finishes without running.
    Task suspended;
    ASSERT_TRUE(Eventually(
        [&] { return ThreadPool::Run(pool, UntilCancelled, &suspended, &record, Thread::kCreateSuspended, 0); }));
    EXPECT_TRUE(Thread::Cancel(record));
    EXPECT_TRUE(Thread::Join(record));
    EXPECT_FALSE(suspended.started.load());
    EXPECT_EQ(0u, record->result);
    Thread::Release(record);

    // The single worker is still there for the next task.
    Task next;
    next.gate.Open();
    ASSERT_TRUE(Eventually([&] { return ThreadPool::Run(pool, GatedTask, &next, &record, 0, 0); }));
    EXPECT_TRUE(Thread::Join(record));
    EXPECT_TRUE(next.finished.load());
    EXPECT_EQ(1, pool->GetWorkerCount());
    Thread::Release(record);
}

TEST_F(ThreadPoolTest, DeletingThePoolLetsRunningTasksFinish)
{
    Make(2, 0);
    Task running, suspended;
    running.result = 3;
    suspended.gate.Open();
    Thread::Record* runningRecord = nullptr;
    Thread::Record* suspendedRecord = nullptr;
    ASSERT_TRUE(ThreadPool::Run(pool, GatedTask, &running, &runningRecord, 0, 0));
    ASSERT_TRUE(ThreadPool::Run(pool, GatedTask, &suspended, &suspendedRecord, Thread::kCreateSuspended, 0));
    ASSERT_TRUE(Eventually([&] { return running.started.load(); }));

    // Delete blocks the test thread until the running task ends, so the gate has to be opened from
    // another thread. Opening it after Delete on this thread would never be reached.
    std::thread opener([&] {
        Thread::Sleep(30);
        running.gate.Open();
    });
    EXPECT_TRUE(ThreadPool::Delete(pool));
    // Keeps TearDown from deleting the same pool again.
    pool = nullptr;
    opener.join();

    // Deleting waited for the running task; the suspended one was started on the way out.
    EXPECT_TRUE(running.finished.load());
    EXPECT_TRUE(suspended.finished.load());
    // The records stay valid for their holders.
    EXPECT_FALSE(Thread::IsRunning(runningRecord));
    EXPECT_EQ(3u, runningRecord->result);
    EXPECT_TRUE(Thread::Join(runningRecord));
    EXPECT_TRUE(Thread::Join(suspendedRecord));
    Thread::Release(runningRecord);
    Thread::Release(suspendedRecord);
}

TEST_F(ThreadPoolTest, RefusalsCreateNothing)
{
    ThreadPool* refused = reinterpret_cast<ThreadPool*>(1);
    EXPECT_FALSE(ThreadPool::Create(&refused, 1, 0, 1, ThreadPool::Settings{}));
    EXPECT_EQ(nullptr, refused);

    // No initial workers: the pool hands out none at all.
    Make(0, 0);
    EXPECT_FALSE(pool->IsOpen());
    Task task;
    task.gate.Open();
    Thread::Record* record = nullptr;
    EXPECT_FALSE(ThreadPool::Run(pool, GatedTask, &task, &record, 0, 0));
    EXPECT_EQ(0, pool->GetWorkerCount());
    EXPECT_EQ(nullptr, ThreadPool::AcquireWorker(pool, 0, 0));

    ThreadPool* open = nullptr;
    ASSERT_TRUE(ThreadPool::Create(&open, 1, 0, 0, ThreadPool::Settings{1, 0}));
    // A null function is refused before a worker is used up: the idle count stays at 1.
    EXPECT_FALSE(ThreadPool::Run(open, nullptr, nullptr, &record, 0, 0));
    EXPECT_EQ(1, open->GetIdleCount());
    EXPECT_EQ(1u, open->GetSettings().first);
    ThreadPool::Delete(open);
    EXPECT_TRUE(ThreadPool::Delete(nullptr));
}

TEST_F(ThreadPoolTest, NullPoolRunsOnTheDefaultPoolCreatedOnFirstUse)
{
    // Other tests in the process may have created the default pool, so it is removed to make the
    // first use observable.
    ThreadPool::DeleteDefault();
    EXPECT_EQ(nullptr, ThreadPool::GetDefault());

    Task detached;
    detached.gate.Open();
    ASSERT_TRUE(ThreadPool::RunDetached(GatedTask, &detached));
    ASSERT_NE(nullptr, ThreadPool::GetDefault());
    EXPECT_GE(ThreadPool::GetDefault()->GetWorkerCount(), 1);
    EXPECT_EQ(0, ThreadPool::GetDefault()->GetMaximumCount());
    // A detached run hands back no record to join. The flag is the only sign of the end, and the
    // struct on the stack must not go away earlier.
    EXPECT_TRUE(Eventually([&] { return detached.finished.load(); }));

    Task joined;
    joined.gate.Open();
    Thread::Record* record = nullptr;
    ASSERT_TRUE(ThreadPool::Run(nullptr, GatedTask, &joined, &record, 0, 0));
    EXPECT_TRUE(Thread::Join(record));
    Thread::Release(record);
    EXPECT_TRUE(ThreadPool::CreateDefault());
}

TEST_F(ThreadPoolTest, PoolOnCallerStorageRunsManyDetachedTasks)
{
    // The job pools' use: n workers, never more, tasks run detached and retried when all
    // workers are busy.
    constexpr int kTasks = 200;
    std::atomic<int> done{0};
    auto increment = [](void* argument) -> uint32_t {
        static_cast<std::atomic<int>*>(argument)->fetch_add(1);
        return 0;
    };
    {
        // The pool object is a local variable, so it is closed with Destroy; Delete is for pools
        // made by Create.
        ThreadPool local;
        ASSERT_TRUE(ThreadPool::InitializeWithCounts(&local, 4, 4));
        EXPECT_EQ(4, local.GetWorkerCount());
        for (int i = 0; i < kTasks; ++i) {
            // With four workers and 200 tasks, runs are refused whenever all four are busy.
            // Yielding lets a worker finish before the next try.
            while (!ThreadPool::RunDetached(&local, increment, &done, 0, 0))
                std::this_thread::yield();
        }
        EXPECT_TRUE(Eventually([&] { return done.load() == kTasks; }));
        EXPECT_EQ(4, local.GetWorkerCount());
        ThreadPool::Destroy(&local);
        EXPECT_FALSE(local.IsOpen());
    }
    EXPECT_EQ(kTasks, done.load());
}

namespace {

// Global because the tasks are started with a null argument and have no other way to reach a
// counter.
std::atomic<int> gCountedRuns{0};

uint32_t CountRun(void*)
{
    gCountedRuns.fetch_add(1);
    return 0;
}

} // namespace

TEST_F(ThreadPoolTest, DestroyWhileOtherThreadsRunLosesNoAcceptedTask)
{
    for (int round = 0; round < 20; ++round) {
        gCountedRuns = 0;
        Make(2, 4);
        std::atomic<int> accepted{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> callers;
        for (int t = 0; t < 4; ++t)
            callers.emplace_back([&] {
                // Holds all callers at one start line so that their runs overlap with each other
                // and with the Destroy below.
                while (!go.load()) {
                }
                // Runs until the pool refuses: it has been closed.
                for (int i = 0; i < 100000 && ThreadPool::RunDetached(pool, CountRun, nullptr); ++i)
                    accepted.fetch_add(1);
            });
        go = true;
        Thread::Sleep(1);
        // Destroy closes the pool but keeps the object in memory, which the callers still use.
        // Delete, which frees it, has to wait until they are joined.
        ThreadPool::Destroy(pool);
        for (auto& caller : callers)
            caller.join();
        // Every task a Run accepted has run by the time Destroy returned.
        EXPECT_EQ(accepted.load(), gCountedRuns.load()) << "round " << round;
        ThreadPool::Delete(pool);
        pool = nullptr;
    }
}
