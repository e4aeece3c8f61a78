#pragma once
// Worker threads kept alive between tasks. A task is handed to an idle worker together with
// a fresh thread record of its own, so the caller can join, test, resume or cancel it like a
// thread (System/Thread.h); the worker's thread stays behind for the next task. A pool
// either grows on demand without limit or is capped at a maximum number of workers; when no
// worker can be had, Run fails at once and nothing is queued.
//
//   ThreadPool* pool = nullptr;
//   ThreadPool::Create(&pool, 4, 4, 0, {});          // 4 workers, never more
//   ThreadPool::RunDetached(pool, Work, context, 0, 0);
//   ThreadPool::Delete(pool);                         // each worker finishes its task first
#include "System/Lock.h"
#include "System/Thread.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Vantrell {

class ThreadPool;

// A worker of a thread pool (ThreadPool::Worker).
struct ThreadPoolWorker {
    Thread::Record* thread = nullptr;       // the worker's own thread
    ThreadPool* pool = nullptr;
    Lock::Event workEvent;                  // here is a task (or: quit)
    Lock::Event readyEvent;                 // the worker waits for work, or has quit
    std::atomic<Thread::Record*> task{nullptr}; // the task being run; null while idle
    Thread::Entry entry = nullptr;          // of that task
    void* argument = nullptr;

    // Makes the worker's thread quit once its current task has returned, joins it and
    // frees the events. The worker object itself stays with the caller.
    static void Stop(ThreadPoolWorker* worker);
};

class ThreadPool {
public:
    using Worker = ThreadPoolWorker;

    // Stored with the pool; they have no effect. Callers pass {1, 0}.
    struct Settings {
        uint32_t first = 1;
        uint32_t second = 0;
    };

    // Name of every worker's thread.
    static constexpr const char* kWorkerThreadName = "Vantrell Thread Pool Worker";

    ThreadPool() = default;
    // Destroys the pool when that has not been done.
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Allocates a pool with `initial` workers started at once and at most `maximum`
    // (0 = no limit). A reserved value other than 0 gives false and creates nothing.
    static bool Create(ThreadPool** out, int32_t initial, int32_t maximum, uint64_t reserved, Settings settings);
    // The same set-up on a pool object owned by the caller (Destroy, not Delete, ends it).
    static bool InitializeWithCounts(ThreadPool* pool, int32_t initial, int32_t maximum);
    // Creates the process-wide default pool (1 worker, no limit) unless it exists. True
    // when it exists afterwards.
    static bool CreateDefault();
    // The default pool, or null before its first use.
    static ThreadPool* GetDefault();
    // Deletes the default pool (the "Vantrell::Thread" module's shutdown does this).
    static void DeleteDefault();

    // Runs entry(argument) on a worker of the pool (null: the default pool, created on
    // demand). *out receives the task's record, owned by the caller (a null out releases
    // it). Flags bit 0 creates the task suspended: it starts on Thread::Resume. The stack
    // size applies only when a new worker thread has to be started. False, creating
    // nothing, when no worker can be had (pool closed, or at its maximum with none idle).
    static bool Run(ThreadPool* pool, Thread::Entry entry, void* argument, Thread::Record** out, uint32_t flags,
                    size_t stackSize);
    // Run, then the task's record is released at once.
    static bool RunDetached(ThreadPool* pool, Thread::Entry entry, void* argument, uint32_t flags = 0,
                            size_t stackSize = 0);
    // RunDetached on the default pool.
    static bool RunDetached(Thread::Entry entry, void* argument, uint32_t flags = 0, size_t stackSize = 0);

    // An idle worker (last in, first out), or a new one when the maximum allows; null when
    // the pool is closed, full, or a new worker's thread cannot be started. The caller must
    // hand the worker a task (Run does).
    static Worker* AcquireWorker(ThreadPool* pool, uint32_t flags, size_t stackSize);

    // Closes the pool, waits for Runs that are handing a worker its task, then stops every
    // worker in order (each finishes its current task first). Task records stay valid for
    // their holders. Safe against concurrent Runs until it returns. True.
    static bool Destroy(ThreadPool* pool);
    // Destroy, then frees a pool made by Create. Null is ignored. True.
    static bool Delete(ThreadPool* pool);

    int32_t GetWorkerCount();
    int32_t GetIdleCount();
    int32_t GetMaximumCount();
    bool IsOpen();
    Settings GetSettings() const { return settings_; }

private:
    friend struct ThreadPoolWorker;
    static uint32_t WorkerMain(void* worker);
    static Worker* StartWorker(ThreadPool* pool, size_t stackSize);
    void ReturnIdle(Worker* worker);
    // Run has handed the acquired worker its task (or given the worker back).
    void FinishHandover();

    int32_t initialCount_ = 0;   // also the open mark: 0 hands out no workers
    int32_t maximumCount_ = 0;   // 0 = no limit
    Lock::Mutex mutex_{};        // guards the counts and both lists
    std::vector<Worker*> idle_;  // waiting for a task; used last in, first out
    std::vector<Worker*> all_;   // every worker started
    int32_t handing_ = 0;        // workers acquired by Run and not yet handed their task
    Settings settings_{};
    std::atomic<bool> initialized_{false};
    bool mutexReady_ = false;
};

} // namespace Vantrell
