#include "Agent/Core/AsyncTask.h"

#include "Agent/Core/AgentEvents.h"
#include "Agent/Core/AgentLog.h"
#include "Agent/Core/AgentUtil.h"
#include "Agent/Core/ResourceNode.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace Agent {

namespace {

// Every task whose thread is in its body, and the count of threads that have left the
// body but still drop their task reference (which may destroy the task). A task in the
// list is alive: its thread holds a reference until it has left the list.
struct RunningTasks {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<IAsyncTask*> tasks;
    size_t releasing = 0;
};

RunningTasks& Running()
{
    // Never destroyed: detached task threads may still end during process exit.
    static RunningTasks* running = new RunningTasks;
    return *running;
}

void AddRunning(IAsyncTask* task)
{
    RunningTasks& running = Running();
    std::lock_guard<std::mutex> lock(running.mutex);
    running.tasks.push_back(task);
}

// Takes the task off the list; with `releasing`, counts its thread as releasing until
// EndReleasing.
void RemoveRunning(IAsyncTask* task, bool releasing)
{
    RunningTasks& running = Running();
    std::lock_guard<std::mutex> lock(running.mutex);
    auto it = std::find(running.tasks.begin(), running.tasks.end(), task);
    if (it != running.tasks.end())
        running.tasks.erase(it);
    if (releasing)
        ++running.releasing;
    running.changed.notify_all();
}

void EndReleasing()
{
    RunningTasks& running = Running();
    std::lock_guard<std::mutex> lock(running.mutex);
    --running.releasing;
    running.changed.notify_all();
}

// Holds the concurrency guard for a scope when asked to.
class GuardScope {
public:
    explicit GuardScope(bool hold) : guard_(hold ? ConcurrencyGuard::Acquire() : nullptr) {}
    ~GuardScope()
    {
        if (guard_)
            guard_->Release();
    }
    GuardScope(const GuardScope&) = delete;
    GuardScope& operator=(const GuardScope&) = delete;

private:
    ConcurrencyGuard* guard_;
};

} // namespace

// ---- IAsyncTask

IAsyncTask::IAsyncTask(const char* name) : IAsyncTask(std::string(name ? name : "")) {}

IAsyncTask::IAsyncTask(std::string name) : name_(std::move(name)) { Vantrell::Lock::MutexInit(&mutex_); }

IAsyncTask::~IAsyncTask()
{
    for (Vantrell::Thread::Record* record : retired_)
        Vantrell::Thread::Release(record);
    Vantrell::Thread::Release(thread_);
    Vantrell::Lock::MutexDestroy(&mutex_);
}

void IAsyncTask::RetireThreadLocked()
{
    if (!thread_)
        return;
    if (joiners_ > 0)
        retired_.push_back(thread_);
    else
        Vantrell::Thread::Release(thread_);
    thread_ = nullptr;
}

bool IAsyncTask::Start()
{
    Vantrell::Lock::MutexLock(&mutex_);
    if (runState_ == RunState::kRunning) {
        Vantrell::Lock::MutexUnlock(&mutex_);
        return false;
    }
    // The thread's own reference, dropped when the body has returned.
    AddRef();
    AddRunning(this);
    Vantrell::Thread::Record* record = nullptr;
    // The new thread waits for the task mutex before it looks at the task, so the record
    // and the state below are in place when it runs.
    if (!Vantrell::Thread::Create(&IAsyncTask::ThreadEntry, this, &record, name_.c_str(), 0, 0)) {
        RemoveRunning(this, false);
        Vantrell::Lock::MutexUnlock(&mutex_);
        Release(); // may be the last reference; the mutex is no longer held
        return false;
    }
    RetireThreadLocked();
    thread_ = record;
    runState_ = RunState::kRunning;
    Vantrell::Lock::MutexUnlock(&mutex_);
    return true;
}

uint32_t IAsyncTask::ThreadEntry(void* argument)
{
    auto* task = static_cast<IAsyncTask*>(argument);
    const uint32_t result = task->ThreadMain();
    {
        NodeLock lock(task->mutex_);
        task->runState_ = RunState::kFinished;
    }
    task->OnRunEnded();
    RemoveRunning(task, true);
    task->Release();
    EndReleasing();
    return result;
}

uint32_t IAsyncTask::ThreadMain()
{
    {
        NodeLock lock(mutex_);
        if (IsCancelRequested())
            return 0;
        started_ = true;
    }
    return Run();
}

bool IAsyncTask::Join()
{
    Vantrell::Thread::Record* record;
    {
        NodeLock lock(mutex_);
        // A finished body may still be dropping the thread's own reference: join the thread
        // anyway, so that a caller who joined sees the task's thread completely done.
        if (!thread_)
            return true;
        record = thread_;
        ++joiners_;
    }
    const bool joined = Vantrell::Thread::Join(record);
    std::vector<Vantrell::Thread::Record*> release;
    {
        NodeLock lock(mutex_);
        if (--joiners_ == 0)
            release.swap(retired_);
    }
    for (Vantrell::Thread::Record* old : release)
        Vantrell::Thread::Release(old);
    return joined;
}

bool IAsyncTask::IsRunning()
{
    NodeLock lock(mutex_);
    return runState_ == RunState::kRunning;
}

bool IAsyncTask::HasStarted()
{
    NodeLock lock(mutex_);
    return started_;
}

bool IAsyncTask::HasFinished()
{
    NodeLock lock(mutex_);
    return runState_ == RunState::kFinished;
}

void IAsyncTask::Cancel()
{
    {
        NodeLock lock(mutex_);
        cancelRequested_.store(true, std::memory_order_release);
    }
    OnCancel();
}

bool IAsyncTask::WaitForCancelledTasks(uint32_t milliseconds)
{
    RunningTasks& running = Running();
    std::unique_lock<std::mutex> lock(running.mutex);
    auto pending = [&running] {
        return running.releasing > 0 ||
               std::any_of(running.tasks.begin(), running.tasks.end(),
                           [](IAsyncTask* task) { return task->IsCancelRequested(); });
    };
    if (running.changed.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return !pending(); }))
        return true;

    std::string names;
    size_t count = 0;
    for (IAsyncTask* task : running.tasks) {
        if (!task->IsCancelRequested())
            continue;
        if (count++)
            names += ", ";
        names += '"' + task->GetName() + '"';
    }
    const size_t releasing = running.releasing;
    lock.unlock();
    LogAndPrint(kAgentErrorsLogFile, 0,
                "Cancelled tasks still running after %u ms: %zu (%s), %zu ending; shutdown goes on without them\n",
                milliseconds, count, names.c_str(), releasing);
    return false;
}

size_t IAsyncTask::GetRunningTaskCount()
{
    RunningTasks& running = Running();
    std::lock_guard<std::mutex> lock(running.mutex);
    return running.tasks.size();
}

// ---- IAsyncOperation

IAsyncOperation::IAsyncOperation(const char* name, bool holdGuard) : IAsyncTask(name), holdGuard_(holdGuard) {}

IAsyncOperation::IAsyncOperation(std::string name, bool holdGuard)
    : IAsyncTask(std::move(name)), holdGuard_(holdGuard)
{
}

IAsyncOperation::~IAsyncOperation() = default;

uint32_t IAsyncOperation::ThreadMain()
{
    uint32_t result;
    {
        GuardScope guard(holdGuard_);
        result = IAsyncTask::ThreadMain();
    }
    ReleaseOperation();
    return result;
}

void IAsyncOperation::OnRunEnded()
{
    // Requested only now, so that a save it causes finds the task finished.
    RequestDatabaseFlush();
}

void IAsyncOperation::Cancel()
{
    IAsyncTask::Cancel();
    // A body that has not begun never will (the cancel flag is set), so its operation can
    // go now; a running body releases it when it returns.
    if (!HasStarted())
        ReleaseOperation();
}

void IAsyncOperation::SetOperation(Vantrell::Lock::RefCounted* operation)
{
    Scoped<Vantrell::Lock::RefCounted> old;
    {
        NodeLock lock(TaskMutex());
        old = std::move(operation_);
        operation_ = operation;
    }
}

bool IAsyncOperation::HasOperation()
{
    NodeLock lock(TaskMutex());
    return static_cast<bool>(operation_);
}

void IAsyncOperation::ReleaseOperation()
{
    // The record is dropped outside the task mutex: its release reaches the product.
    Scoped<Vantrell::Lock::RefCounted> old;
    {
        NodeLock lock(TaskMutex());
        old = std::move(operation_);
    }
}

// ---- IAsyncHandler defaults

int32_t IAsyncHandler::GetStatus(json::Object&) { return 405; }

int32_t IAsyncHandler::Post(const json::Object&, json::Object&) { return 405; }

int32_t IAsyncHandler::Delete(json::Object&)
{
    Cancel();
    return 200;
}

bool IAsyncHandler::ShouldStart(json::Object&) { return true; }

bool IAsyncHandler::AcceptsPostWhileRunning() { return false; }

const char* IAsyncHandler::GetTypeName() { return "unknown"; }

// ---- IUpdateComponent

void IUpdateComponent::SetThresholds(const std::vector<int32_t>& thresholds)
{
    NodeLock lock(TaskMutex());
    thresholds_ = thresholds;
    thresholdsChanged_ = true;
}

void IUpdateComponent::SetSource(int32_t source) { source_.store(source, std::memory_order_release); }

std::vector<int32_t> IUpdateComponent::GetThresholds()
{
    NodeLock lock(TaskMutex());
    return thresholds_;
}

bool IUpdateComponent::TakeChangedThresholds(std::vector<int32_t>& out)
{
    NodeLock lock(TaskMutex());
    if (!thresholdsChanged_)
        return false;
    out = thresholds_;
    thresholdsChanged_ = false;
    return true;
}

} // namespace Agent
