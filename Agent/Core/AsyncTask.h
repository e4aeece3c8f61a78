#pragma once
// Asynchronous tasks and the listener interfaces of the update pipeline.
//
// A task is a reference-counted object whose body (Run) runs on a thread of its own, named
// after the task. It can be started, cancelled, joined and asked whether it runs, from any
// thread. Cancelling is cooperative: it sets a flag that the body polls and calls the
// task's OnCancel hook, which wakes whatever the body waits for; it never waits for the
// thread.
//
//   IAsync            the abstract task (slots Run, Join, OnCancel, Start, IsRunning)
//   IAsyncTask        a task with its own named thread
//   IAsyncOperation   a task that holds the product operation it performs; optionally its
//                     body runs under the concurrency guard, one such body at a time
//   IAsyncHandler     a task served to clients through a task node (AsyncTaskResource)
//   IUpdateComponent  one stage of the update pipeline, reporting to UpdateListeners
//
// Lifetime: tasks live on the heap and are held through Scoped holders; the caller of
// Start holds a reference. A started thread takes a reference of its own and drops it
// when the body has returned, so a task whose last holder lets go (a DELETE of its node,
// a cancel at the last release) lives on until its body has ended; the task may then be
// destroyed on its own thread.
//
// Shutdown: the resource database cancels every task node, then calls
// IAsyncTask::WaitForCancelledTasks with a bound, so that no cancelled body still runs
// when the database goes away.
#include "Agent/Core/Scoped.h"
#include "Packages/Json/Json.h"
#include "System/Lock.h"
#include "System/Thread.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Shared::BitTorrent {
struct FileInfo; // one file of a torrent, as the torrent layer describes it
}

namespace Agent {

class PriorityInfo; // the priority layout of a torrent (reference counted)

// ---- Tasks

class IAsync : public Vantrell::Lock::RefCounted {
public:
    ~IAsync() override = default;

    // The task body, on the task's thread.
    virtual uint32_t Run() = 0;
    // Waits until the thread has ended; true at once when there is none or it has ended.
    virtual bool Join() = 0;
    // Makes the body stop early (wakes its waits, cancels its sub-tasks).
    virtual void OnCancel() = 0;
    // Creates the thread; true when a new one was created.
    virtual bool Start() = 0;
    // A thread exists and the body has not returned yet.
    virtual bool IsRunning() = 0;
};

class IAsyncTask : public IAsync {
public:
    explicit IAsyncTask(const char* name);
    explicit IAsyncTask(std::string name);
    // Releases the thread record (the thread is detached when that was its last
    // reference); never waits for the thread.
    ~IAsyncTask() override;

    uint32_t Run() override = 0;
    // False when the calling thread is the task's own thread that still runs, or the
    // system join fails.
    bool Join() override;
    void OnCancel() override = 0;
    // False, creating nothing, while the thread runs or when it cannot be created. A task
    // whose thread has ended may be started again; Start resets neither the cancel nor
    // the started flag.
    bool Start() override;
    bool IsRunning() override;

    // The thread's work: skips the body when a cancel came first, else marks the task
    // started and runs the body.
    virtual uint32_t ThreadMain();
    // Sets the cancel flag, then calls OnCancel outside the task mutex.
    virtual void Cancel();

    // The cancel flag; task bodies poll it.
    bool IsCancelRequested() const { return cancelRequested_.load(std::memory_order_acquire); }
    // The body has begun (in any run).
    bool HasStarted();
    // A thread exists and its body has returned; false before the first Start.
    bool HasFinished();

    const std::string& GetName() const { return name_; }

    // Waits at most `milliseconds` until no thread of a cancelled task runs any more
    // (bodies that still run and the releases that follow them). True when none is left;
    // otherwise logs the tasks still running to "Logs/AgentErrors.log" and answers false.
    static bool WaitForCancelledTasks(uint32_t milliseconds);
    // Tasks whose threads are in their body, cancelled or not (for tests and logs).
    static size_t GetRunningTaskCount();

protected:
    // The task mutex (recursive): guards the thread record and the started flag;
    // subclasses may guard small state of their own with it. Never held while the body,
    // OnCancel or a listener runs.
    Vantrell::Lock::Mutex& TaskMutex() { return mutex_; }
    // On the task's thread once ThreadMain has returned and the task counts as finished.
    virtual void OnRunEnded() {}

private:
    enum class RunState : uint8_t { kNone, kRunning, kFinished };

    static uint32_t ThreadEntry(void* argument);
    void RetireThreadLocked();

    Vantrell::Thread::Record* thread_ = nullptr;
    bool started_ = false;
    RunState runState_ = RunState::kNone;
    const std::string name_;
    Vantrell::Lock::Mutex mutex_;
    std::atomic<bool> cancelRequested_{false};
    // Joins in progress; while there are any, records of earlier runs are kept here
    // instead of released, so that a join never reads a freed record.
    uint32_t joiners_ = 0;
    std::vector<Vantrell::Thread::Record*> retired_;
};

// ---- Operations: tasks that hold the product operation they perform

class IAsyncOperation : public IAsyncTask {
public:
    // With holdGuard, the body runs under the concurrency guard (Agent::ConcurrencyGuard),
    // so the bodies of all such operations run one at a time and shutdown waits for them.
    IAsyncOperation(const char* name, bool holdGuard);
    IAsyncOperation(std::string name, bool holdGuard);
    ~IAsyncOperation() override;

    // Under the guard (when held) the task's ThreadMain; then the operation record is
    // released. Once the task counts as finished a save of the resource database is
    // requested, so that the save stores the task's new state.
    uint32_t ThreadMain() override;
    // Cancel and release: cancels, and when the body has not begun releases the operation
    // record at once (a running body releases it when it returns).
    void Cancel() override;

    // Hands the task the product's operation record (granted by the product), which keeps
    // the product busy with this kind of operation while it is held.
    void SetOperation(Vantrell::Lock::RefCounted* operation);
    bool HasOperation();
    // Drops the operation record, freeing the product for other operations.
    void ReleaseOperation();

    bool HoldsGuard() const { return holdGuard_; }

protected:
    void OnRunEnded() override;

private:
    const bool holdGuard_;
    Scoped<Vantrell::Lock::RefCounted> operation_; // guarded by the task mutex
};

// ---- Handlers: tasks served through a task node

class IAsyncHandler : public IAsyncOperation {
public:
    using IAsyncOperation::IAsyncOperation;

    // The task's status members for a GET of its node, and the HTTP status. Default: 405.
    virtual int32_t GetStatus(json::Object& out);
    // A posted body: a new request, or the stored configuration at a restore. Default: 405.
    virtual int32_t Post(const json::Object& body, json::Object& out);
    // A DELETE of the node while the task runs. Default: Cancel, 200.
    virtual int32_t Delete(json::Object& out);
    // Asked after a successful Post and after a restore: start the thread now? Default: true.
    virtual bool ShouldStart(json::Object& out);
    // Whether a POST may reach a running task. Default: false.
    virtual bool AcceptsPostWhileRunning();
    // Writes the task's configuration into `out` as the member `name`.
    virtual void WriteConfig(const char* name, json::Object& out) = 0;
    // The task's kind as stored in the database. Default: "unknown" (not restored).
    virtual const char* GetTypeName();
};

// ---- Listener interfaces

// Progress and events of one update stage. `source` is the stage's number (SetSource).
class UpdateListener {
public:
    virtual ~UpdateListener() = default;

    // The stage failed with an error code.
    virtual void OnError(int source, int error) = 0;
    // The stage is held up for the given reason; 0 clears the stage's impediment.
    virtual void SetImpediment(int source, int impediment) = 0;
    // The amount of one section (0 to 2) done so far.
    virtual void OnProgress(int source, int section, int64_t progress) = 0;
    // The work is divided into three sections, done in order; `thresholds` holds the amount
    // still to do per section, `speed` the stage's current rate.
    virtual void OnInitialized(int source, const std::vector<int64_t>& thresholds, double speed) = 0;
    virtual void OnSectionComplete(int source, int section) = 0;
    // The stage finished all its sections.
    virtual void OnComplete(int source) = 0;
};

// Events of the downloader stage.
class PieceListener {
public:
    virtual ~PieceListener() = default;

    // A piece finished (finished false); when the whole torrent finished, once more with
    // piece 0 and finished true.
    virtual void OnPieceComplete(int piece, bool finished) = 0;
    // The torrent's file list and a flag, as the torrent layer delivers them when the
    // torrent is added.
    virtual void OnFileList(const std::vector<Shared::BitTorrent::FileInfo>& files, int flag) = 0;
    // The torrent's priority layout.
    virtual void OnPriorityInfo(Scoped<PriorityInfo>& info) = 0;
    // A rate value of the torrent status, after every status update.
    virtual void OnRateChanged(int rate) = 0;
    // The torrent began checking its data.
    virtual void OnCheckingStarted() = 0;
    // The torrent finished downloading.
    virtual void OnDownloadFinished() = 0;
};

// A list of listeners of interface T, in the order they were added. The registry takes no
// references and owns nothing: a listener stays alive while it is registered.
//
// Notify calls the listeners one at a time on the notifying thread with the registry's
// mutex held. A listener must not add itself to or remove itself from the same registry
// from inside a notification (a change made there is not a crash, but listeners may be
// skipped or called twice in that pass).
template <class T>
class ListenerRegistry {
public:
    using Function = std::function<void(T*)>;

    ListenerRegistry() { Vantrell::Lock::MutexInit(&mutex_); }
    virtual ~ListenerRegistry() { Vantrell::Lock::MutexDestroy(&mutex_); }
    ListenerRegistry(const ListenerRegistry&) = delete;
    ListenerRegistry& operator=(const ListenerRegistry&) = delete;

    // Calls the function once with each listener, in list order.
    virtual void Notify(const Function& function)
    {
        Vantrell::Lock::MutexLock(&mutex_);
        for (size_t i = 0; i < listeners_.size(); ++i)
            function(listeners_[i]);
        Vantrell::Lock::MutexUnlock(&mutex_);
    }
    // Called (under the mutex) with every listener added.
    virtual void OnListenerAdded(T*) {}

    // Appends the listener; one added twice is called twice.
    void AddListener(T* listener)
    {
        Vantrell::Lock::MutexLock(&mutex_);
        listeners_.push_back(listener);
        OnListenerAdded(listener);
        Vantrell::Lock::MutexUnlock(&mutex_);
    }
    // Removes the first occurrence; a listener not in the list changes nothing.
    void RemoveListener(T* listener)
    {
        Vantrell::Lock::MutexLock(&mutex_);
        for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
            if (*it == listener) {
                listeners_.erase(it);
                break;
            }
        }
        Vantrell::Lock::MutexUnlock(&mutex_);
    }

    // Sends one event: calls the listener operation with the same arguments on every
    // listener, e.g. Send(&UpdateListener::OnProgress, source, section, done).
    template <class... Params, class... Args>
    void Send(void (T::*operation)(Params...), Args&&... args)
    {
        Notify([&](T* listener) { (listener->*operation)(args...); });
    }

    size_t GetListenerCount()
    {
        Vantrell::Lock::MutexLock(&mutex_);
        const size_t count = listeners_.size();
        Vantrell::Lock::MutexUnlock(&mutex_);
        return count;
    }

private:
    std::vector<T*> listeners_;
    Vantrell::Lock::Mutex mutex_;
};

// ---- Update stages

class IUpdateComponent : public IAsyncTask {
public:
    using IAsyncTask::IAsyncTask;

    // Every implementation adds the listener to (removes it from) its
    // ListenerRegistry<UpdateListener>.
    virtual void AddUpdateListener(UpdateListener* listener) = 0;
    virtual void RemoveUpdateListener(UpdateListener* listener) = 0;
    // Replaces the thresholds with a copy and marks them changed; a stage that works by
    // thresholds takes the new list at its next step (TakeChangedThresholds).
    virtual void SetThresholds(const std::vector<int32_t>& thresholds);
    // The number that identifies this stage in its UpdateListener calls.
    virtual void SetSource(int32_t source);

    int32_t GetSource() const { return source_.load(std::memory_order_acquire); }
    std::vector<int32_t> GetThresholds();

protected:
    // When the thresholds changed since the last call: copies them into `out`, clears the
    // changed mark and answers true; otherwise false and `out` unchanged.
    bool TakeChangedThresholds(std::vector<int32_t>& out);

private:
    std::atomic<int32_t> source_{0};
    bool thresholdsChanged_ = false;  // guarded by the task mutex
    std::vector<int32_t> thresholds_; // guarded by the task mutex
};

} // namespace Agent
