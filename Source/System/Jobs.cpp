#include "System/Jobs.h"

#include "System/ThreadPool.h"

#include "System/Platform/MonotonicClock.h"

#include <atomic>
#include <map>

namespace Vantrell::Jobs {

// How a dispatcher waiting in WaitForFinished learns that there is something to dispatch:
// a job finished, or jobs were submitted or resumed. The event is signalled only while the
// dispatcher is blocked on it (or about to be), which spares a system call per job while
// it is busy dispatching or spinning.
struct DispatchSignal {
    Lock::Event event;
    std::atomic<uint32_t> changes{0}; // only whether it changed matters
    std::atomic<bool> waiting{false};

    void Notify()
    {
        // Sequentially consistent on both sides: either the notifier sees the waiter, or the
        // waiter sees the new count before it blocks.
        changes.fetch_add(1);
        if (waiting.load())
            Lock::EventSignal(&event);
    }
};

namespace {

class MutexGuard {
public:
    explicit MutexGuard(Lock::Mutex* mutex) : mutex_(mutex) { Lock::MutexLock(mutex_); }
    ~MutexGuard() { Lock::MutexUnlock(mutex_); }
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;

private:
    Lock::Mutex* mutex_;
};

// How long WaitForFinished watches for a finishing job before it blocks, and for a thread
// that has finished its job to be back in its pool.
constexpr uint64_t kFinishSpinNanoseconds = 5000;
constexpr uint64_t kReturnSpinNanoseconds = 2000;

inline void Pause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Spins until done() or the time has passed; true when done() answered true.
template <class Done>
bool SpinFor(uint64_t nanoseconds, Done done)
{
    const uint64_t until = Platform::MonotonicNanoseconds() + nanoseconds;
    do {
        for (int i = 0; i < 32; ++i) {
            if (done())
                return true;
            Pause();
        }
    } while (Platform::MonotonicNanoseconds() < until);
    return false;
}

void SpinFor(uint64_t nanoseconds)
{
    SpinFor(nanoseconds, [] { return false; });
}

} // namespace

// ---- JobData

JobData::~JobData() = default;

// ---- Job

Job::Job(int32_t inputCount) : inputCount_(inputCount > kMaxInputs ? kMaxInputs : inputCount) {}

Job::~Job() = default;

bool Job::IsReady() const
{
    for (int32_t slot = 0; slot < inputCount_; ++slot) {
        if (!inputs_[slot])
            return false;
    }
    return true;
}

void Job::SetData(int32_t slot, JobData* data)
{
    if (slot < 0 || slot >= kMaxInputs)
        return;
    inputs_[slot] = data;
}

JobData* Job::GetInput(int32_t slot) const
{
    if (slot < 0 || slot >= kMaxInputs)
        return nullptr;
    return inputs_[slot].Get();
}

bool Job::HasInput(int32_t slot) const
{
    return slot >= 0 && slot < inputCount_ && inputs_[slot];
}

bool Job::Execute()
{
    succeeded_ = failedInput_ ? false : Run();
    return succeeded_;
}

// ---- JobGraph

JobGraph::JobGraph() : data_(new Data) {}

JobGraph::~JobGraph() = default;

JobGraph::JobGraph(JobGraph&& other) noexcept = default;

JobGraph& JobGraph::operator=(JobGraph&& other) noexcept = default;

int32_t JobGraph::AddJob(const RefPtr<Job>& job)
{
    if (!job)
        return -1;
    if (!data_)
        data_.reset(new Data);
    data_->jobs.push_back(job);
    data_->hasOutgoing.push_back(0);
    data_->linkedSlots.push_back(0);
    return static_cast<int32_t>(data_->jobs.size() - 1);
}

RefPtr<Job> JobGraph::GetJob(int32_t index) const
{
    if (!data_ || index < 0 || static_cast<size_t>(index) >= data_->jobs.size())
        return {};
    return data_->jobs[index];
}

int32_t JobGraph::GetJobCount() const
{
    return data_ ? static_cast<int32_t>(data_->jobs.size()) : 0;
}

bool JobGraph::ConnectJobs(int32_t from, int32_t to, int32_t slot)
{
    if (!data_)
        return false;
    const int32_t count = static_cast<int32_t>(data_->jobs.size());
    if (from < 0 || from >= count || to < 0 || to >= count)
        return false;
    Job* target = data_->jobs[to].Get();
    if (slot < 0 || slot >= target->GetInputCount())
        return false;
    if (data_->hasOutgoing[from])                    // an output goes to one job only
        return false;
    if (data_->linkedSlots[to] & (1u << slot))
        return false;
    if (target->inputs_[slot])
        return false;
    data_->links.push_back(Link{from, to, slot});
    data_->hasOutgoing[from] = 1;
    data_->linkedSlots[to] |= uint8_t(1u << slot);
    return true;
}

bool JobGraph::IsValid() const
{
    const size_t count = data_->jobs.size();

    // Every input slot is fed in exactly one way: data given, or a link.
    for (size_t i = 0; i < count; ++i) {
        const Job* job = data_->jobs[i].Get();
        for (int32_t slot = 0; slot < job->GetInputCount(); ++slot) {
            const bool hasData = static_cast<bool>(job->inputs_[slot]);
            const bool linked = (data_->linkedSlots[i] >> slot) & 1u;
            if (hasData == linked)
                return false;
        }
    }

    // Each job has at most one outgoing link; following them from any job must never meet
    // a job twice. Marks: 0 unvisited, 1 on the path being walked, 2 known to end.
    std::vector<int32_t> next(count, -1);
    for (const Link& link : data_->links)
        next[link.from] = link.to;
    std::vector<uint8_t> mark(count, 0);
    std::vector<int32_t> path;
    for (size_t start = 0; start < count; ++start) {
        path.clear();
        int32_t at = static_cast<int32_t>(start);
        while (at >= 0 && mark[at] == 0) {
            mark[at] = 1;
            path.push_back(at);
            at = next[at];
        }
        if (at >= 0 && mark[at] == 1)
            return false;
        for (int32_t visited : path)
            mark[visited] = 2;
    }
    return true;
}

bool JobGraph::Start(JobController* controller)
{
    if (!controller)
        return false;
    if (!data_)
        return true;
    if (!IsValid())
        return false;

    // Sources of links first, in link order; then the ready jobs that feed no other job
    // (a graph of one job, or jobs that stand alone), in graph order.
    std::vector<RefPtr<Job>> ready;
    for (const Link& link : data_->links) {
        const RefPtr<Job>& job = data_->jobs[link.from];
        if (job->IsReady())
            ready.push_back(job);
    }
    for (size_t i = 0; i < data_->jobs.size(); ++i) {
        if (!data_->hasOutgoing[i] && data_->jobs[i]->IsReady())
            ready.push_back(data_->jobs[i]);
    }

    // All or nothing: the links are made and the jobs queued only once every ready job has
    // a pool, so a refused start leaves no job running.
    return controller->SubmitJobs(ready, [this] {
        for (const Link& link : data_->links) {
            Job* from = data_->jobs[link.from].Get();
            from->next_ = data_->jobs[link.to];
            from->nextSlot_ = link.slot;
        }
    });
}

void JobGraph::Destroy()
{
    data_.reset();
}

// ---- WorkerPool

struct WorkerPool::State {
    int32_t busy = 0;      // jobs handed to threads (or run inline) and not yet taken back
    bool stopping = false;
    ThreadPool* threadPool = nullptr;
    Util::ThreadSafeQueue<RefPtr<Job>> pending;
    Util::ThreadSafeQueue<Job*> finished; // each pointer carries one reference
    DispatchSignal* dispatchSignal = nullptr;
    JobController* controller = nullptr; // hands finished outputs on from the worker itself
};

struct WorkerPool::Task {
    Job* job;                               // one reference, handed on or to the finished queue
    Util::ThreadSafeQueue<Job*>* finished;
    DispatchSignal* dispatchSignal;
    WorkerPool* pool;
    JobController* controller;
};

WorkerPool::WorkerPool(int32_t threadCount) : state_(new State), threadCount_(threadCount)
{
    if (!ThreadPool::Create(&state_->threadPool, threadCount, threadCount, 0, ThreadPool::Settings{1, 0}))
        state_->threadPool = nullptr;
}

WorkerPool::~WorkerPool()
{
    // Each worker finishes its current task first.
    if (state_->threadPool)
        ThreadPool::Delete(state_->threadPool);
    Job* job = nullptr;
    while (state_->finished.TryPop(job))
        job->Release();
    delete state_;
}

bool WorkerPool::RunTask(TaskFunction function, void* argument)
{
    if (!state_->threadPool)
        return false;
    return ThreadPool::RunDetached(state_->threadPool, function, argument, 0, 0);
}

uint32_t WorkerPool::RunTaskBody(void* argument)
{
    Task* task = static_cast<Task*>(argument);
    Job* job = task->job;
    if (job->runInline_ || !task->controller) {
        // Run by the dispatcher itself: it takes the job back from the finished queue.
        job->Execute();
        task->finished->Push(job);
        DispatchSignal* const signal = task->dispatchSignal;
        delete task;
        if (signal)
            signal->Notify();
        return 0;
    }
    // A worker hands its job's output on itself and goes straight on with the next pending
    // job of its pool: no round trip through the dispatcher per job. It returns to its
    // thread pool only when its queue has nothing it may run.
    while (job) {
        job->Execute();
        job = task->controller->FinishOnWorker(task->pool, job);
    }
    delete task;
    return 0;
}

void WorkerPool::Enqueue(Job* job)
{
    if (job->failedInput_) {
        // Nothing to run: the job completes at once and passes the failure on.
        job->AddRef();
        job->succeeded_ = false;
        state_->finished.Push(job);
        ++state_->busy;
        return;
    }
    state_->pending.Push(RefPtr<Job>(job));
}

bool WorkerPool::RunJob(Job* job)
{
    if (state_->stopping)
        return false;
    job->AddRef();
    Task* task = new Task{job, &state_->finished, state_->dispatchSignal, this, state_->controller};
    if (job->runInline_) {
        RunTaskBody(task);
    } else if (!RunTask(&WorkerPool::RunTaskBody, task)) {
        delete task;
        job->Release();
        return false;
    }
    ++state_->busy;
    return true;
}

RefPtr<Job> WorkerPool::TakeFinished()
{
    Job* job = nullptr;
    if (!state_->finished.TryPop(job))
        return {};
    --state_->busy;
    RefPtr<Job> held = RefPtr<Job>::Adopt(job);
    if (state_->stopping)
        return {};
    return held;
}

bool WorkerPool::Pump()
{
    if (state_->stopping) {
        while (!state_->finished.IsEmpty())
            TakeFinished();
    }
    for (int32_t started = 0; started < threadCount_; ++started) {
        RefPtr<Job>* front = state_->pending.Front();
        if (!front)
            break;
        RefPtr<Job> job = *front;
        if (!RunJob(job.Get()))
            break; // every thread is busy: the job stays pending for the next pump
        // An inline job may have queued more jobs behind it, never in front of it; it may also
        // have stopped the pool, which empties the queue.
        front = state_->pending.Front();
        if (front && front->Get() == job.Get())
            state_->pending.PopFront();
    }
    return state_->busy > 0 || !state_->pending.IsEmpty() || !state_->finished.IsEmpty();
}

void WorkerPool::Stop()
{
    state_->pending.Clear();
    state_->stopping = true;
    while (!state_->finished.IsEmpty())
        TakeFinished();
}

void WorkerPool::Resume()
{
    state_->stopping = false;
}

bool WorkerPool::IsStopping() const
{
    return state_->stopping;
}

int32_t WorkerPool::GetBusyCount() const
{
    return state_->busy;
}

uint32_t WorkerPool::GetPendingCount() const
{
    return static_cast<uint32_t>(state_->pending.Size());
}

uint32_t WorkerPool::GetFinishedCount() const
{
    return static_cast<uint32_t>(state_->finished.Size());
}

WorkerPool::PendingState WorkerPool::GetPendingState() const
{
    if (state_->stopping)
        return PendingState::kNone;
    RefPtr<Job>* front = state_->pending.Front();
    if (!front)
        return PendingState::kNone;
    if ((*front)->IsRunInline())
        return PendingState::kStartable;
    if (state_->busy >= threadCount_)
        return PendingState::kNone;
    if (state_->threadPool && state_->threadPool->GetIdleCount() > 0)
        return PendingState::kStartable;
    return PendingState::kThreadReturning;
}

void WorkerPool::Attach(JobController* controller, DispatchSignal* signal)
{
    state_->controller = controller;
    state_->dispatchSignal = signal;
}

bool WorkerPool::StartFromWorker()
{
    while (!state_->stopping && state_->busy < threadCount_) {
        RefPtr<Job>* front = state_->pending.Front();
        if (!front)
            return false;
        if ((*front)->IsRunInline())
            return true; // runs on the dispatching thread only
        RefPtr<Job> job = *front;
        if (!RunJob(job.Get()))
            return true; // a thread is on its way back: the dispatcher's pump starts it
        state_->pending.PopFront();
    }
    return false;
}

// ---- JobController

struct JobController::Registry {
    std::vector<WorkerPool*> pools;      // owned; a pool's index is its identity
    std::map<int32_t, int32_t> typeMap;  // job type to pool index
    Lock::Mutex mutex;
    DispatchSignal dispatchSignal;
};

JobController::JobController() : registry_(new Registry)
{
    Lock::MutexInit(&registry_->mutex);
    Lock::EventCreate(&registry_->dispatchSignal.event);
}

JobController::~JobController()
{
    // Workers hand jobs on to other pools: stop them all before the first pool goes away.
    {
        MutexGuard guard(&registry_->mutex);
        for (WorkerPool* pool : registry_->pools)
            pool->Stop();
    }
    for (WorkerPool* pool : registry_->pools)
        delete pool;
    registry_->pools.clear();
    Lock::EventDestroy(&registry_->dispatchSignal.event);
    Lock::MutexDestroy(&registry_->mutex);
    delete registry_;
}

WorkerPool* JobController::CreateWorkerPool(int32_t threadCount)
{
    return new WorkerPool(threadCount);
}

int32_t JobController::AddWorkerPool(int32_t threadCount)
{
    MutexGuard guard(&registry_->mutex);
    WorkerPool* pool = CreateWorkerPool(threadCount);
    if (!pool)
        return -1;
    pool->Attach(this, &registry_->dispatchSignal);
    registry_->pools.push_back(pool);
    return static_cast<int32_t>(registry_->pools.size() - 1);
}

void JobController::SetPoolForType(uint32_t jobType, int32_t poolIndex)
{
    MutexGuard guard(&registry_->mutex);
    registry_->typeMap[static_cast<int32_t>(jobType)] = poolIndex;
}

int32_t JobController::PoolIndexFor(const Job& job) const
{
    const auto found = registry_->typeMap.find(static_cast<int32_t>(job.GetType()));
    const int32_t index = found == registry_->typeMap.end() ? 0 : found->second;
    if (index < 0 || static_cast<size_t>(index) >= registry_->pools.size())
        return -1;
    return index;
}

bool JobController::SubmitJob(const RefPtr<Job>& job)
{
    if (!job)
        return false;
    return SubmitJobs({job}, nullptr);
}

bool JobController::SubmitJobs(const std::vector<RefPtr<Job>>& jobs, const std::function<void()>& beforeQueueing)
{
    MutexGuard guard(&registry_->mutex);
    std::vector<int32_t> pools;
    pools.reserve(jobs.size());
    for (const RefPtr<Job>& job : jobs) {
        const int32_t index = job && job->IsReady() ? PoolIndexFor(*job) : -1;
        if (index < 0)
            return false;
        pools.push_back(index);
    }
    if (beforeQueueing)
        beforeQueueing();
    for (size_t i = 0; i < jobs.size(); ++i)
        registry_->pools[pools[i]]->Enqueue(jobs[i].Get());
    if (!jobs.empty())
        registry_->dispatchSignal.Notify(); // for a dispatcher waiting on another thread
    return true;
}

RefPtr<Job> JobController::PassOutput(Job* job)
{
    if (!job || !job->next_ || job->nextSlot_ < 0 || job->nextSlot_ >= Job::kMaxInputs)
        return {};
    RefPtr<Job> next = job->next_;
    if (job->succeeded_ && job->output_) {
        next->SetData(job->nextSlot_, job->output_.Get());
        job->output_.Reset();
    } else {
        next->SetData(job->nextSlot_, new JobData);
        next->failedInput_ = true;
    }
    return next;
}

Job* JobController::FinishOnWorker(WorkerPool* pool, Job* job)
{
    WorkerPool::State* const state = pool->state_;
    Job* taken = nullptr;
    bool notify = false;
    {
        MutexGuard guard(&registry_->mutex);
        --state->busy;
        if (!state->stopping) {
            RefPtr<Job> next = PassOutput(job);
            if (next && next->IsReady()) {
                const int32_t index = PoolIndexFor(*next);
                if (index >= 0) {
                    WorkerPool* target = registry_->pools[index];
                    target->Enqueue(next.Get());
                    if (next->failedInput_)
                        notify = true; // completed at once: the dispatcher passes the failure on
                    else if (target != pool && target->StartFromWorker())
                        notify = true;
                }
            }
            RefPtr<Job>* front = state->pending.Front();
            if (front && !(*front)->IsRunInline()) {
                taken = front->Detach();
                state->pending.PopFront();
                ++state->busy;
            }
        }
        // Going back to its thread pool (its queue is empty, stopped, or fronted by a job
        // that runs inline) is the one moment a dispatcher needs to hear of.
        if (!taken)
            notify = true;
    }
    job->Release();
    if (notify && state->dispatchSignal)
        state->dispatchSignal->Notify();
    return taken;
}

bool JobController::DispatchFinished()
{
    MutexGuard guard(&registry_->mutex);
    if (registry_->pools.empty())
        return false;
    // By index: an inline job that runs during a submit may not change the vector, but the
    // loop must not depend on that.
    for (size_t i = 0; i < registry_->pools.size(); ++i) {
        WorkerPool* pool = registry_->pools[i];
        while (pool->GetFinishedCount() > 0) {
            RefPtr<Job> job = pool->TakeFinished();
            if (!job)
                continue;
            RefPtr<Job> next = PassOutput(job.Get());
            if (next && next->IsReady())
                SubmitJob(next);
        }
    }
    bool busy = false;
    for (size_t i = 0; i < registry_->pools.size(); ++i) {
        if (registry_->pools[i]->Pump())
            busy = true;
    }
    return busy;
}

void JobController::CancelAndWait()
{
    {
        MutexGuard guard(&registry_->mutex);
        for (WorkerPool* pool : registry_->pools)
            pool->Stop();
    }
    for (;;) {
        const uint32_t seen = registry_->dispatchSignal.changes.load();
        bool running = false;
        {
            MutexGuard guard(&registry_->mutex);
            for (WorkerPool* pool : registry_->pools) {
                if (pool->GetBusyCount() != static_cast<int32_t>(pool->GetFinishedCount()))
                    running = true;
                pool->Pump(); // drops the finished jobs
            }
        }
        if (!running)
            return;
        // At most 10 ms, and at once when a job finishes.
        WaitForSignal(seen, 10, false);
    }
}

void JobController::ResumeAll()
{
    MutexGuard guard(&registry_->mutex);
    for (WorkerPool* pool : registry_->pools)
        pool->Resume();
    registry_->dispatchSignal.Notify();
}

bool JobController::WaitForFinished(uint32_t milliseconds)
{
    DispatchSignal& signal = registry_->dispatchSignal;
    const uint32_t seen = signal.changes.load();
    bool returning = false;
    {
        MutexGuard guard(&registry_->mutex);
        for (WorkerPool* pool : registry_->pools) {
            if (pool->GetFinishedCount() > 0)
                return true;
            switch (pool->GetPendingState()) {
            case WorkerPool::PendingState::kStartable:
                return true;
            case WorkerPool::PendingState::kThreadReturning:
                returning = true;
                break;
            case WorkerPool::PendingState::kNone:
                break;
            }
        }
    }
    if (returning) {
        // A thread has delivered its job but is not back in its pool yet. It will be within
        // microseconds, and nothing signals then: watch for it rather than block or yield
        // (a yield may give the processor away for a whole time slice).
        SpinFor(kReturnSpinNanoseconds);
        return true;
    }
    return WaitForSignal(seen, milliseconds, true);
}

bool JobController::WaitForSignal(uint32_t seen, uint32_t milliseconds, bool spin)
{
    DispatchSignal& signal = registry_->dispatchSignal;
    // Jobs often finish within microseconds of each other: watching the count for a short
    // while answers sooner than a wake-up through the event would.
    if (spin && SpinFor(kFinishSpinNanoseconds, [&] { return signal.changes.load(std::memory_order_relaxed) != seen; }))
        return true;
    signal.waiting.store(true);
    bool woken = signal.changes.load() != seen;
    if (!woken)
        woken = Lock::EventWaitTimeout(milliseconds, &signal.event) != nullptr;
    signal.waiting.store(false);
    return woken || signal.changes.load() != seen;
}

int32_t JobController::GetPoolCount()
{
    MutexGuard guard(&registry_->mutex);
    return static_cast<int32_t>(registry_->pools.size());
}

uint32_t JobController::GetPoolQueueLength(int32_t poolIndex)
{
    MutexGuard guard(&registry_->mutex);
    if (poolIndex < 0 || static_cast<size_t>(poolIndex) >= registry_->pools.size())
        return 0;
    return registry_->pools[poolIndex]->GetPendingCount();
}

uint32_t JobController::GetTotalQueueLength()
{
    MutexGuard guard(&registry_->mutex);
    uint32_t total = 0;
    for (WorkerPool* pool : registry_->pools)
        total += pool->GetPendingCount();
    return total;
}

} // namespace Vantrell::Jobs
