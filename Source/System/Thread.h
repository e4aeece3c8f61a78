#pragma once
// Threads of the core library. Every thread is started here: a named thread with an entry
// function and one argument, described by a reference-counted record that the creator can
// join, test and release, and that the thread finds again through thread-local storage.
// Thread-pool tasks (System/ThreadPool.h) run under records of the same kind.
//
// A record starts with two references: the creator's and the running thread's. The creator
// releases its own (StartDetached does so at once); the thread releases the other when its
// entry has returned. The release that reaches 0 detaches the thread unless it was joined,
// so no thread stays unjoined. Joining after the last release is not allowed.
#include "System/Lock.h"
#include "System/Time.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <pthread.h>

namespace Vantrell {

struct ThreadPoolWorker;

namespace Thread {

// The entry function of a thread or pool task.
using Entry = uint32_t (*)(void* argument);

// Flags of Create and ThreadPool::Run.
enum : uint32_t {
    kCreateSuspended = 1, // state 0 until Resume
};

// Values of Record::state.
enum : int32_t {
    kStateCreated = 0,   // created, not started (suspended)
    kStateRunning = 1,   // started or running
    kStateFinished = -1, // the entry has returned (or was skipped after a cancel)
};

// Values of Record::joinState for a record with a thread of its own.
enum : uint8_t {
    kJoinable = 0,
    kJoined = 1,
    kDetached = 2,
};

// One allocation: these fields, then the zero-terminated name.
struct Record {
    pthread_t handle;                       // written once the thread exists; 0 without one
    void* argument;
    Entry entry;
    std::atomic<int32_t> state;             // kState*; read by other threads without a lock
    std::atomic<uint32_t> referenceCount;   // 2 at creation
    uint32_t result;                        // the entry's result, valid once state is -1
    std::atomic<ThreadPoolWorker*> worker;  // the pool worker running this task, or the
                                            // worker whose own thread this is; null otherwise
    std::atomic<Time::Timestamp> lastHeartbeat;
    std::atomic<int64_t> watchdogLimit;     // nanoseconds; 0 = none
    std::atomic<uint8_t> joinState;         // kJoinable, kJoined or kDetached
    std::atomic<bool> cancelRequested;      // set by Cancel; the entry checks it
    bool ownsThread;                        // started by Create (not a pool task, not main)

    const char* Name() const { return reinterpret_cast<const char*>(this + 1); }
    char* Name() { return reinterpret_cast<char*>(this + 1); }
    // A task handed to a thread-pool worker (rather than a thread of its own).
    bool IsPoolTask() const { return !ownsThread && worker.load() != nullptr; }
};

// Sets up the layer once (mutexes, the current-thread key, the main thread's record). Every
// thread and storage operation calls it; the "Vantrell::Thread" module's declaration calls
// it first, during static initialisation.
void InitializeLayer();

// Starts entry(argument) on a new thread named `name` (null reads as empty). Flags bit 0
// creates it suspended (state 0; the entry waits for Resume). Stack size 0 takes the
// process-wide default, and when that is 0 too the system's. On success *out holds the
// creator's reference; a null out releases it at once. On failure no record remains,
// *out is null and the result is false.
bool Create(Entry entry, void* argument, Record** out, const char* name, uint32_t flags, size_t stackSize);
// Create with flags 0 and the default stack, then the creator's reference is released.
bool StartDetached(Entry entry, void* argument, const char* name);

// Drops one reference; the last one detaches a thread that was not joined and frees the
// record. Always true; null is ignored.
bool Release(Record* record);
// Waits until the entry has returned. True at once for null or a finished record; true
// after the thread (or pool task) has ended; false when the wait is impossible (the main
// thread's record, a thread joining itself, a failed system join).
bool Join(Record* record);
// True while the state is 0 or 1; false for null.
bool IsRunning(const Record* record);
// Starts a suspended record (thread or pool task); nothing for one already started. True.
bool Resume(Record* record);
// Asks the record's entry to stop: sets the cancel flag that IsCancelRequested reports.
// Cancelling is cooperative; no thread is killed. A record that has not begun its entry
// (suspended, or not yet scheduled) skips it and finishes with result 0; a suspended one
// is started for that. For a pool task the task is cancelled, never its worker. False for
// null.
bool Cancel(Record* record);
// The cancel flag of the record, or with null of the calling thread's task (GetCurrent).
bool IsCancelRequested(const Record* record = nullptr);

// The calling thread's record: null in threads not started through this layer, other than
// the main thread.
Record* GetCurrentRecord();
// In a pool worker's thread the record of the task it runs; otherwise GetCurrentRecord.
Record* GetCurrent();
// The record of the thread that set up the layer (the main thread).
Record* GetMainRecord();
// Number of live records (threads, pool tasks and the main record).
size_t GetRecordCount();
// Whether a record at that address is live (compares addresses; never reads the record).
bool IsLiveRecord(const Record* record);

// The stack size used when Create is given 0; 0 (the initial value) means the system's.
void SetDefaultStackSize(size_t stackSize);
size_t GetDefaultStackSize();

// ---- Watchdog for hung threads. A thread with a limit must call Heartbeat more often than
// the limit; a checker thread, started when the first limit is set, looks every 250 ms and
// calls the hang handler (when one is installed) for each record whose last heartbeat is
// at least the limit ago, with the record and the current timestamp.

using HangHandler = void (*)(Record* record, Time::Timestamp now);
void SetHangHandler(HangHandler handler);
// Stores the limit (nanoseconds, 0 = none); a limit other than 0 also stamps the heartbeat.
bool SetTimeout(Record* record, int64_t limitNanoseconds);
// Stamps the current timestamp into the record (null: GetCurrent). False without a record.
bool Heartbeat(Record* record = nullptr);

// ---- Periodic callbacks, run on one shared thread started by the first registration.
// A callback is due at once when added; it returns the timestamp it is next due at, or 0
// to be dropped. The thread sleeps until the earliest due time, at most 100 ms at a time.

using PeriodicCallback = Time::Timestamp (*)(void* argument);
bool AddPeriodicCallback(PeriodicCallback callback, void* argument);
// Ends the periodic thread and drops every callback; waits until the thread has ended.
// Must not be called from a callback.
void StopPeriodicCallbacks();

// ---- A thread that runs one posted function at a time (256 KB stack).
class Worker {
public:
    using Function = void (*)(void* argument);

    Worker() = default;
    ~Worker() { Stop(); }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Creates the two events and starts the thread; false when it cannot.
    bool Start();
    // Hands the thread a function; false while one is still pending or running, or when
    // the worker is not started.
    bool Post(Function function, void* argument);
    // Waits until the posted function has run; false after the time-out (milliseconds).
    bool WaitDone(uint32_t milliseconds);
    bool IsBusy();
    // Lets a running function finish, ends the thread and frees the events.
    void Stop();

private:
    static uint32_t Main(void* self);

    Record* thread_ = nullptr;
    Lock::Event work_;
    Lock::Event done_;
    Lock::Mutex mutex_{};
    Function function_ = nullptr; // guarded by mutex_
    void* argument_ = nullptr;
    bool stopping_ = false;
};

// ---- Thin platform wrappers, used by the operations above.

// Creates a bare record (not started, no thread) with the given state; registered in the
// live set. Null when it cannot be allocated. The thread pool makes its task records so.
Record* CreateRecord(Entry entry, void* argument, const char* name, int32_t state);
// Stores the result, marks the record finished and wakes its joiners.
void FinishRecord(Record* record, uint32_t result);
// Detaches the record's thread when it has one that was neither joined nor detached.
bool Detach(Record* record);
// Sets the record's cancel flag (nothing else). False for null.
bool CancelThread(Record* record);
// The kernel's identifier of the calling thread.
uint32_t GetSystemThreadId();

} // namespace Thread
} // namespace Vantrell
