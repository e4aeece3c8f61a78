#pragma once
// A small data-flow engine. Work is cut into reference-counted jobs with up to four input
// slots, one output and a four-character type. A caller-owned JobGraph wires the output of
// one job to an input slot of another; the JobController runs each ready job on the worker
// pool registered for its type. A worker hands its job's output on itself and takes the next
// pending job of its pool; DispatchFinished starts pending jobs on idle threads, runs inline
// jobs and passes failures on.
// A job that fails, or gets no output from its predecessor, makes the rest of its chain
// complete without running, so a graph always drains.
//
// Typical use:
//   controller.AddWorkerPool(4); controller.SetPoolForType(MakeJobType("dcmp"), 0);
//   JobGraph graph; graph.AddJob(...); graph.ConnectJobs(0, 1, 0); graph.Start(&controller);
//   graph.Destroy();                       // the jobs live on through the pools and links
//   while (controller.DispatchFinished())
//       controller.WaitForFinished(10);   // or any other pause between the calls
#include "System/Lock.h"
#include "System/ThreadSafeQueue.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace Vantrell {
class ThreadPool;
}

namespace Vantrell::Jobs {

// ---- RefPtr: one pointer to a reference-counted object and one reference to it.

template <class T>
class RefPtr {
public:
    RefPtr() = default;
    // Takes a reference of its own; RefPtr<Job> job(new MyJob) holds the first one.
    RefPtr(T* object) { Assign(object); }
    RefPtr(const RefPtr& other) { Assign(other.object_); }
    RefPtr(RefPtr&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
    template <class U>
    RefPtr(const RefPtr<U>& other) { Assign(other.Get()); }
    ~RefPtr()
    {
        if (object_)
            object_->Release();
    }

    RefPtr& operator=(const RefPtr& other)
    {
        Assign(other.object_);
        return *this;
    }
    RefPtr& operator=(RefPtr&& other) noexcept
    {
        if (this != &other) {
            T* old = object_;
            object_ = other.object_;
            other.object_ = nullptr;
            if (old)
                old->Release();
        }
        return *this;
    }
    RefPtr& operator=(T* object)
    {
        Assign(object);
        return *this;
    }

    // Adds a reference to the new object before the old one is released, so assigning an
    // object to itself is safe. The new pointer is stored before the release, so that an old
    // object whose destruction reaches this holder finds it already pointing elsewhere.
    void Assign(T* object)
    {
        if (object)
            object->AddRef();
        T* old = object_;
        object_ = object;
        if (old)
            old->Release();
    }
    void AssignIfDifferent(T* object)
    {
        if (object != object_)
            Assign(object);
    }
    void Reset() { Assign(nullptr); }

    // Takes over a reference that the caller already owns.
    static RefPtr Adopt(T* object)
    {
        RefPtr held;
        held.object_ = object;
        return held;
    }
    // Gives up the reference without releasing it; the caller now owns it.
    T* Detach()
    {
        T* object = object_;
        object_ = nullptr;
        return object;
    }

    T* Get() const { return object_; }
    T* operator->() const { return object_; }
    T& operator*() const { return *object_; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    T* object_ = nullptr;
};

// Four-character job type, first character in the most significant byte.
constexpr uint32_t MakeJobType(const char (&code)[5])
{
    return (uint32_t(uint8_t(code[0])) << 24) | (uint32_t(uint8_t(code[1])) << 16) |
           (uint32_t(uint8_t(code[2])) << 8) | uint32_t(uint8_t(code[3]));
}

// ---- JobData: base of every data object passed between jobs. A bare JobData is the empty
// object that stands in for a missing input.

class JobData : public Lock::RefCounted {
public:
    ~JobData() override;
};

class JobController;
class JobGraph;
class WorkerPool;
struct DispatchSignal;

// ---- Job

class Job : public Lock::RefCounted {
public:
    enum : int32_t { kMaxInputs = 4 };

    // inputCount above 4 is cut to 4.
    explicit Job(int32_t inputCount);
    ~Job() override;

    // The work. Reads the inputs, may set an output; true on success. Runs on a pool thread
    // (or on the dispatching thread when run inline).
    virtual bool Run() = 0;
    virtual uint32_t GetType() const = 0;
    // True when each of the first input-count slots holds data.
    virtual bool IsReady() const;

    // Stores data in input slot 0-3 (taking a reference, releasing what was there); other
    // slots are ignored.
    void SetData(int32_t slot, JobData* data);
    JobData* GetInput(int32_t slot) const;
    int32_t GetInputCount() const { return inputCount_; }
    // True for 0 <= slot < input count with data present.
    bool HasInput(int32_t slot) const;

    // The job's output, held with a reference until it is handed on (or the job dies).
    JobData* GetOutput() const { return output_.Get(); }
    void SetOutput(JobData* data) { output_ = data; }

    // false without calling Run when the failed-input mark is set, else Run's result;
    // the result is kept as the job's succeeded state.
    bool Execute();
    bool HasFailed() const { return !succeeded_; }
    bool HasFailedInput() const { return failedInput_; }

    // A job run inline executes on the thread that pumps its pool instead of a pool thread.
    void SetRunInline(bool runInline) { runInline_ = runInline; }
    bool IsRunInline() const { return runInline_; }

    // The job that receives the output, and the slot it goes to; set when a graph starts.
    Job* GetNext() const { return next_.Get(); }
    int32_t GetNextSlot() const { return nextSlot_; }
    // Drops the link to the next job (called by a running job to give up the rest of its
    // chain): nothing is handed on, and the jobs after it never become ready.
    void ClearNext() { next_.Reset(); }

private:
    friend class JobController;
    friend class JobGraph;
    friend class WorkerPool;

    int32_t inputCount_;
    RefPtr<JobData> inputs_[kMaxInputs];
    RefPtr<JobData> output_;
    RefPtr<Job> next_;
    int32_t nextSlot_ = 0;
    bool runInline_ = false;
    bool succeeded_ = true;
    bool failedInput_ = false;
};

// ---- JobGraph: the jobs of one run and the links between them, owned by the caller that
// builds it. After Start the jobs live on through the pools and links, so the graph may be
// destroyed at once.

class JobGraph {
public:
    JobGraph();
    ~JobGraph();
    JobGraph(const JobGraph&) = delete;
    JobGraph& operator=(const JobGraph&) = delete;
    JobGraph(JobGraph&& other) noexcept;
    JobGraph& operator=(JobGraph&& other) noexcept;

    // Appends a reference to the job; returns its index, or -1 for a null job.
    int32_t AddJob(const RefPtr<Job>& job);
    // Null when the index is out of range.
    RefPtr<Job> GetJob(int32_t index) const;
    int32_t GetJobCount() const;
    // Links the output of job `from` to input `slot` of job `to`. False, adding nothing, when
    // an index is invalid, the slot is not below the input count of `to`, `from` already has
    // an outgoing link, (to, slot) is already linked, or that slot already holds data.
    bool ConnectJobs(int32_t from, int32_t to, int32_t slot);
    // Checks the graph (no cycle; each input slot either holds data or is linked, exactly
    // one of the two), links every job to its successor and submits every job that is ready.
    bool Start(JobController* controller);
    // Frees the graph data, releasing the graph's references to the jobs.
    void Destroy();

private:
    struct Link {
        int32_t from;
        int32_t to;
        int32_t slot;
    };
    struct Data {
        std::vector<RefPtr<Job>> jobs;
        std::vector<Link> links;
        std::vector<uint8_t> hasOutgoing; // per job
        std::vector<uint8_t> linkedSlots; // per job, one bit per input slot
    };

    bool IsValid() const;

    std::unique_ptr<Data> data_;
};

// ---- WorkerPool: a fixed number of threads that run the jobs of the types mapped to it.
// Its queues and counts change only under the controller's mutex, on the dispatching thread
// or on a worker between two jobs.

class WorkerPool {
public:
    using TaskFunction = uint32_t (*)(void* argument);

    explicit WorkerPool(int32_t threadCount);
    virtual ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Runs function(argument) detached on one of the pool's threads; false when no thread
    // can be had.
    virtual bool RunTask(TaskFunction function, void* argument);

    // Queues the job for a thread; a job marked failed-input completes at once instead.
    void Enqueue(Job* job);
    // Starts the job on a thread (or inline); false when the pool is stopping or no thread
    // is free.
    bool RunJob(Job* job);
    // The next finished job, or null when there is none (or the pool is stopping, in which
    // case the job is dropped).
    RefPtr<Job> TakeFinished();
    // Starts up to thread-count pending jobs; true while the pool has jobs pending, running
    // or finished and not taken.
    bool Pump();
    // Discards the pending jobs, marks the pool stopping and drops the finished jobs.
    void Stop();
    void Resume();

    int32_t GetThreadCount() const { return threadCount_; }
    bool IsStopping() const;
    int32_t GetBusyCount() const;
    uint32_t GetPendingCount() const;
    uint32_t GetFinishedCount() const;

private:
    friend class JobController;

    enum class PendingState {
        kNone,            // nothing pending, or the pool is stopping or fully busy
        kStartable,       // the next pump starts the front job
        kThreadReturning, // a thread has finished its job but is not back in its pool yet
    };
    PendingState GetPendingState() const;
    // The controller that the pool's workers hand finished jobs to, and the signal for a
    // dispatcher waiting in WaitForFinished.
    void Attach(JobController* controller, DispatchSignal* signal);
    // Starts pending jobs on idle threads from a worker (never one that runs inline); true
    // when a job is left that the dispatcher must start. Under the controller's mutex.
    bool StartFromWorker();

    struct Task;
    struct State;
    static uint32_t RunTaskBody(void* argument);

    State* state_;
    int32_t threadCount_;
};

// ---- JobController: the worker pools and the map from job type to pool.

class JobController {
public:
    JobController();
    virtual ~JobController();
    JobController(const JobController&) = delete;
    JobController& operator=(const JobController&) = delete;

    // A new pool with that many threads; not registered.
    virtual WorkerPool* CreateWorkerPool(int32_t threadCount);

    // Creates a pool through CreateWorkerPool and registers it; returns its index.
    int32_t AddWorkerPool(int32_t threadCount);
    // Runs jobs of that type on the pool; unmapped types run on pool 0.
    void SetPoolForType(uint32_t jobType, int32_t poolIndex);
    // False when the job is not ready (or there is no pool for it); otherwise queues it on
    // the pool for its type, taking a reference of its own.
    bool SubmitJob(const RefPtr<Job>& job);
    // All or none: false, queueing nothing, when some job is not ready or has no pool;
    // otherwise calls beforeQueueing (may be empty) and queues every job, all under the
    // controller's lock.
    bool SubmitJobs(const std::vector<RefPtr<Job>>& jobs, const std::function<void()>& beforeQueueing);
    // Hands the output of every finished job on, submits the jobs that became ready and
    // starts pending jobs; true while any pool still has work.
    bool DispatchFinished();
    // Stops every pool (pending jobs are discarded, finished ones dropped) and returns once
    // no job runs any more. The pools stay stopped until ResumeAll.
    void CancelAndWait();
    void ResumeAll();
    // Hands the finished job's output (or, after a failure or without output, an empty
    // JobData and the failed-input mark) to its next job; returns that job, or null.
    RefPtr<Job> PassOutput(Job* job);

    // Blocks until there may be something to dispatch (a job finished, or jobs were
    // submitted or resumed on another thread) or the time runs out; returns at once when
    // there is something already. For the loop around DispatchFinished, in place of a fixed
    // sleep. True unless the time ran out.
    bool WaitForFinished(uint32_t milliseconds);

private:
    // The pool of the job's type, -1 when there is none. Under the controller's lock.
    int32_t PoolIndexFor(const Job& job) const;

public:

    int32_t GetPoolCount();
    // Jobs waiting in the pending queue of that pool (0 for an index that names no pool).
    uint32_t GetPoolQueueLength(int32_t poolIndex);
    // The sum over every pool.
    uint32_t GetTotalQueueLength();

private:
    friend class WorkerPool;
    struct Registry;
    // Called by a worker with the job it has run (and its reference): hands the output on,
    // queues the next job of the chain, and returns the next pending job of the pool for the
    // worker to run (with a reference, counted busy), or null when it should go idle.
    Job* FinishOnWorker(WorkerPool* pool, Job* job);
    bool WaitForSignal(uint32_t seen, uint32_t milliseconds, bool spin);
    Registry* registry_;
};

} // namespace Vantrell::Jobs
