#include "System/ThreadPool.h"

#include <new>

namespace Vantrell {

namespace {

// Whether an event was created and can be waited on (the two event forms).
[[maybe_unused]] bool IsUsable(const Lock::AgentEvent& event) { return event.kernel.fd >= 0; }
[[maybe_unused]] bool IsUsable(const Lock::BootstrapperEvent& event) { return event.semaphore.handle != nullptr; }

class MutexGuard {
public:
    explicit MutexGuard(Lock::Mutex* mutex) : mutex_(mutex) { Lock::MutexLock(mutex_); }
    ~MutexGuard() { Lock::MutexUnlock(mutex_); }
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;

private:
    Lock::Mutex* mutex_;
};

// The process-wide default pool, created on first use.
Lock::OnceFlag gDefaultOnce;
Lock::Mutex gDefaultMutex;
std::atomic<ThreadPool*> gDefaultPool{nullptr};

void InitializeDefaultMutex(void*) { Lock::MutexInit(&gDefaultMutex); }

Lock::Mutex* DefaultMutex()
{
    Lock::CallOnce(&gDefaultOnce, InitializeDefaultMutex, nullptr);
    return &gDefaultMutex;
}

} // namespace

// ---- Workers

void ThreadPoolWorker::Stop(ThreadPoolWorker* worker)
{
    if (worker->thread) {
        // The first signal ends an idle worker or is taken after the current task; the
        // ready signal says it has got that far; the second signal covers a worker that
        // was busy, whose first signal was taken together with its task's.
        Lock::EventSignal(&worker->workEvent);
        Lock::EventWait(&worker->readyEvent);
        Lock::EventSignal(&worker->workEvent);
        Thread::Join(worker->thread);
        Thread::Release(worker->thread);
        worker->thread = nullptr;
    }
    Lock::EventDestroy(&worker->workEvent);
    Lock::EventDestroy(&worker->readyEvent);
}

ThreadPool::Worker* ThreadPool::StartWorker(ThreadPool* pool, size_t stackSize)
{
    Worker* worker = new (std::nothrow) Worker;
    if (!worker)
        return nullptr;
    worker->pool = pool;
    Lock::EventCreate(&worker->workEvent);
    Lock::EventCreate(&worker->readyEvent);
    // A worker whose events cannot wait would never hand anything over.
    if (!IsUsable(worker->workEvent) || !IsUsable(worker->readyEvent) ||
        !Thread::Create(WorkerMain, worker, &worker->thread, kWorkerThreadName, 0, stackSize)) {
        Worker::Stop(worker);
        delete worker;
        return nullptr;
    }
    return worker;
}

uint32_t ThreadPool::WorkerMain(void* parameter)
{
    Worker* worker = static_cast<Worker*>(parameter);
    // GetCurrent on this thread finds the worker's task through its record.
    Thread::GetCurrentRecord()->worker.store(worker);
    for (;;) {
        Lock::EventSignal(&worker->readyEvent);
        Lock::EventWait(&worker->workEvent);
        if (!worker->entry) {
            Lock::EventSignal(&worker->readyEvent);
            return 0;
        }
        Thread::Record* task = worker->task.load();
        if (task->state.load(std::memory_order_acquire) == Thread::kStateCreated) {
            // Woken by the pool's stop while the task is still suspended: start it here,
            // unless a Resume or Cancel has just done so; then take its work signal, which
            // is on its way, so that no stray signal is left behind.
            int32_t expected = Thread::kStateCreated;
            if (!task->state.compare_exchange_strong(expected, Thread::kStateRunning))
                Lock::EventWait(&worker->workEvent);
        }
        const Thread::Entry entry = worker->entry;
        void* const argument = worker->argument;
        uint32_t result = 0;
        if (!task->cancelRequested.load(std::memory_order_acquire))
            result = entry(argument);
        worker->task.store(nullptr);
        worker->entry = nullptr;
        worker->argument = nullptr;
        // Back on the idle stack before the task shows as finished, so that whoever waited
        // for it finds the worker free. A new task is written only after the ready signal.
        worker->pool->ReturnIdle(worker);
        Thread::FinishRecord(task, result);
        Thread::Release(task);
    }
}

void ThreadPool::ReturnIdle(Worker* worker)
{
    MutexGuard lock(&mutex_);
    if (initialCount_ != 0)
        idle_.push_back(worker);
}

// ---- Pools

ThreadPool::~ThreadPool()
{
    if (initialized_)
        Destroy(this);
    if (mutexReady_)
        Lock::MutexDestroy(&mutex_);
}

bool ThreadPool::Create(ThreadPool** out, int32_t initial, int32_t maximum, uint64_t reserved, Settings settings)
{
    if (out)
        *out = nullptr;
    if (reserved != 0 || !out)
        return false;
    ThreadPool* pool = new (std::nothrow) ThreadPool;
    if (!pool)
        return false;
    pool->settings_ = settings;
    InitializeWithCounts(pool, initial, maximum);
    *out = pool;
    return true;
}

bool ThreadPool::InitializeWithCounts(ThreadPool* pool, int32_t initial, int32_t maximum)
{
    if (!pool || pool->initialized_)
        return false;
    Thread::InitializeLayer();
    if (!pool->mutexReady_) {
        Lock::MutexInit(&pool->mutex_);
        pool->mutexReady_ = true;
    }
    pool->idle_.clear();
    pool->all_.clear();
    pool->initialized_ = true;

    MutexGuard lock(&pool->mutex_);
    pool->initialCount_ = initial;
    pool->maximumCount_ = maximum;
    for (int32_t i = 0; i < initial; ++i) {
        // A worker whose thread did not start is not kept; the pool starts another one on
        // demand (within its maximum).
        if (Worker* worker = StartWorker(pool, 0)) {
            pool->all_.push_back(worker);
            pool->idle_.push_back(worker);
        }
    }
    return true;
}

bool ThreadPool::CreateDefault()
{
    MutexGuard lock(DefaultMutex());
    if (!gDefaultPool.load()) {
        ThreadPool* pool = nullptr;
        if (Create(&pool, 1, 0, 0, Settings{}))
            gDefaultPool.store(pool);
    }
    return gDefaultPool.load() != nullptr;
}

ThreadPool* ThreadPool::GetDefault() { return gDefaultPool.load(); }

void ThreadPool::DeleteDefault()
{
    ThreadPool* pool = nullptr;
    {
        MutexGuard lock(DefaultMutex());
        pool = gDefaultPool.exchange(nullptr);
    }
    Delete(pool);
}

ThreadPool::Worker* ThreadPool::AcquireWorker(ThreadPool* pool, uint32_t, size_t stackSize)
{
    if (!pool || !pool->initialized_)
        return nullptr;
    MutexGuard lock(&pool->mutex_);
    if (pool->initialCount_ == 0)
        return nullptr;
    if (!pool->idle_.empty()) {
        Worker* worker = pool->idle_.back();
        pool->idle_.pop_back();
        ++pool->handing_;
        return worker;
    }
    if (pool->maximumCount_ > 0 && pool->all_.size() >= static_cast<size_t>(pool->maximumCount_))
        return nullptr;
    Worker* worker = StartWorker(pool, stackSize);
    if (!worker)
        return nullptr;
    // In use, so not on the idle stack.
    pool->all_.push_back(worker);
    ++pool->handing_;
    return worker;
}

void ThreadPool::FinishHandover()
{
    MutexGuard lock(&mutex_);
    --handing_;
}

bool ThreadPool::Run(ThreadPool* pool, Thread::Entry entry, void* argument, Thread::Record** out, uint32_t flags,
                     size_t stackSize)
{
    if (out)
        *out = nullptr;
    if (!entry)
        return false; // a worker handed no entry would quit
    if (!pool) {
        pool = GetDefault();
        if (!pool) {
            if (!CreateDefault())
                return false;
            pool = GetDefault();
        }
    }
    Worker* worker = AcquireWorker(pool, flags, stackSize);
    if (!worker)
        return false;
    // A new worker signals ready as its loop starts; an idle one did before it slept.
    Lock::EventWait(&worker->readyEvent);

    const int32_t state = (flags & Thread::kCreateSuspended) ? Thread::kStateCreated : Thread::kStateRunning;
    Thread::Record* task = Thread::CreateRecord(entry, argument, "", state);
    if (!task) {
        // Hand the idle worker back with its ready signal.
        Lock::EventSignal(&worker->readyEvent);
        pool->ReturnIdle(worker);
        pool->FinishHandover();
        return false;
    }
    task->worker.store(worker);
    worker->task.store(task);
    worker->entry = entry;
    worker->argument = argument;
    if (out)
        *out = task;
    if (state == Thread::kStateRunning)
        Lock::EventSignal(&worker->workEvent);
    pool->FinishHandover();
    if (!out)
        Thread::Release(task);
    return true;
}

bool ThreadPool::RunDetached(ThreadPool* pool, Thread::Entry entry, void* argument, uint32_t flags, size_t stackSize)
{
    Thread::Record* task = nullptr;
    if (!Run(pool, entry, argument, &task, flags, stackSize))
        return false;
    Thread::Release(task);
    return true;
}

bool ThreadPool::RunDetached(Thread::Entry entry, void* argument, uint32_t flags, size_t stackSize)
{
    return RunDetached(nullptr, entry, argument, flags, stackSize);
}

bool ThreadPool::Destroy(ThreadPool* pool)
{
    if (!pool || !pool->initialized_)
        return true;
    std::vector<Worker*> workers;
    {
        MutexGuard lock(&pool->mutex_);
        pool->idle_.clear();
        pool->initialCount_ = 0; // no worker can be acquired any more
    }
    // A Run that acquired a worker before the pool closed finishes handing it its task
    // first: stopping the worker in between would lose the task or signal a freed worker.
    for (;;) {
        {
            MutexGuard lock(&pool->mutex_);
            if (pool->handing_ == 0) {
                workers = pool->all_;
                break;
            }
        }
        Thread::Sleep(1);
    }
    // Outside the mutex: each stop waits for that worker's current task.
    for (Worker* worker : workers) {
        Worker::Stop(worker);
        delete worker;
    }
    {
        MutexGuard lock(&pool->mutex_);
        pool->all_.clear();
        pool->idle_.clear();
    }
    // The mutex lives as long as the pool object: a Run racing with this Destroy may still
    // take it, and then finds the pool closed.
    pool->initialized_ = false;
    return true;
}

bool ThreadPool::Delete(ThreadPool* pool)
{
    if (!pool)
        return true;
    Destroy(pool);
    delete pool;
    return true;
}

int32_t ThreadPool::GetWorkerCount()
{
    if (!initialized_)
        return 0;
    MutexGuard lock(&mutex_);
    return static_cast<int32_t>(all_.size());
}

int32_t ThreadPool::GetIdleCount()
{
    if (!initialized_)
        return 0;
    MutexGuard lock(&mutex_);
    return static_cast<int32_t>(idle_.size());
}

int32_t ThreadPool::GetMaximumCount()
{
    if (!initialized_)
        return maximumCount_;
    MutexGuard lock(&mutex_);
    return maximumCount_;
}

bool ThreadPool::IsOpen()
{
    if (!initialized_)
        return false;
    MutexGuard lock(&mutex_);
    return initialCount_ != 0;
}

} // namespace Vantrell
