/*
 * Runs POSIX threads behind reference-counted records, and builds a hang watchdog, a shared
 * periodic-callback thread and a one-function worker on top of them. Create hands a new record to
 * ThreadMain, which puts it into thread-local storage, runs the entry, publishes the result
 * through FinishRecord and drops the thread's reference. The atomic state carries start, resume
 * and finish between threads, while joinState decides who may join or detach. Live records sit in
 * one set under a mutex. InitializeLayer must have run before that mutex or the key is used, so
 * Create, CreateRecord and the lookups through either call it themselves.
 */
#include "System/Thread.h"

#include "System/Memory.h"
#include "System/Platform/FaultSignals.h"
#include "System/Platform/ThreadName.h"
#include "System/ThreadLocalStorage.h"
#include "System/ThreadPool.h"
#include "System/Using.h"

#include <climits>
#include <cstring>
#include <new>
#include <set>
#include <vector>

namespace Vantrell::Thread {

namespace {

Lock::OnceFlag gLayerOnce;
// Guards the live set and its creation and deletion.
Lock::Mutex gThreadListMutex;
std::set<Record*>* gThreadSet = nullptr;
// In every thread started here, that thread's record.
ThreadLocalStorage::Key gCurrentThreadKey;
std::atomic<Record*> gMainRecord{nullptr};
std::atomic<size_t> gDefaultStackSize{0};

struct ListLock {
    ListLock() { Lock::MutexLock(&gThreadListMutex); }
    ~ListLock() { Lock::MutexUnlock(&gThreadListMutex); }
    ListLock(const ListLock&) = delete;
    ListLock& operator=(const ListLock&) = delete;
};

// A zeroed record with its name, registered in the live set.
Record* NewRecord(Entry entry, void* argument, const char* name, int32_t state)
{
    if (!name)
        name = "";
    const size_t length = std::strlen(name);
    // The name shares the record's allocation, so one Free releases both: "io" adds 3 bytes, two
    // letters and the terminator.
    void* memory = Memory::Allocate(sizeof(Record) + length + 1, Memory::kZeroFill);
    if (!memory)
        return nullptr;
    // Value initialisation leaves ownsThread false, joinState at kJoinable and worker null; Create
    // sets ownsThread afterwards for records with a thread.
    Record* record = new (memory) Record{};
    record->argument = argument;
    record->entry = entry;
    record->state.store(state);
    record->referenceCount.store(2);
    std::memcpy(record->Name(), name, length + 1);

    // Inserted only after the fields above are filled, because the watchdog reaches records
    // through the set as soon as the lock is released.
    ListLock lock;
    if (!gThreadSet)
        gThreadSet = new std::set<Record*>;
    gThreadSet->insert(record);
    return record;
}

// Frees a record whatever its reference count is. Callers must know that nobody else uses it:
// either Release has counted down to 0, or no thread was started.
void FreeRecord(Record* record)
{
    {
        // The record leaves the set before its memory is freed, so a walk under the same lock
        // never meets a dead pointer. The set goes with its last record, and NewRecord makes a new
        // one when needed.
        ListLock lock;
        if (gThreadSet) {
            gThreadSet->erase(record);
            if (gThreadSet->empty()) {
                delete gThreadSet;
                gThreadSet = nullptr;
            }
        }
    }
    record->~Record();
    Memory::Free(record);
}

// Runs inside the call-once of InitializeLayer, so it uses NewRecord and CreateKeyOnceUnchecked,
// which do not call InitializeLayer again. The order matters: creating the key takes the storage
// mutex, and NewRecord takes the list mutex.
void InitializeOnce(void*)
{
    ThreadLocalStorage::detail::InitializeStorage();
    Lock::MutexInit(&gThreadListMutex);
    ThreadLocalStorage::detail::CreateKeyOnceUnchecked(&gCurrentThreadKey, nullptr);
    Record* main = NewRecord(nullptr, nullptr, "", kStateRunning);
    if (main) {
        // Nobody created this record through Create, so the one reference is the layer's own,
        // dropped by ShutdownThreadModule.
        main->referenceCount.store(1);
        ThreadLocalStorage::SetValue(&gCurrentThreadKey, main);
    }
    gMainRecord.store(main);
}

// Common entry of every thread started by Create.
void* ThreadMain(void* parameter)
{
    Record* record = static_cast<Record*>(parameter);
    ThreadLocalStorage::SetValue(&gCurrentThreadKey, record);
    Platform::SetCurrentThreadName(record->Name());
    // A fault on this thread is caught on a stack of its own, so that even a stack overflow
    // reaches the crash handling.
    if (Platform::FaultHandlersInstalled())
        Platform::EnsureAlternateSignalStack();
    // A suspended thread waits here for Resume.
    while (record->state.load(std::memory_order_acquire) == kStateCreated)
        Sleep(1);
    uint32_t result = 0;
    // Cancel sets the flag before it resumes a suspended record, so a thread let go that way sees
    // the flag here, skips its entry and finishes with result 0.
    if (!record->cancelRequested.load(std::memory_order_acquire))
        result = record->entry(record->argument);
    FinishRecord(record, result);
    // The record may be freed by the release below.
    ThreadLocalStorage::SetValue(&gCurrentThreadKey, nullptr);
    Release(record);
    return nullptr;
}

// Blocks until the state turns negative. Resume changes 0 to 1 without a notification, which is
// enough because only the change to -1, notified by FinishRecord, ends the wait.
void WaitUntilFinished(Record* record)
{
    int32_t state;
    while ((state = record->state.load(std::memory_order_acquire)) >= 0)
        record->state.wait(state, std::memory_order_acquire);
}

void ShutdownThreadModule()
{
    ThreadPool::DeleteDefault();
    // The exchange makes sure the layer's reference is dropped only once.
    if (Record* main = gMainRecord.exchange(nullptr)) {
        // Thread storage can be changed only by its own thread. Clearing it there keeps
        // GetCurrentRecord from returning the record after it is freed.
        if (ThreadLocalStorage::GetValue(&gCurrentThreadKey) == main)
            ThreadLocalStorage::SetValue(&gCurrentThreadKey, nullptr);
        Release(main);
    }
}

// The module's declaration; it also records that thread-local storage uses threads, and
// sets up the layer on the main thread during static initialisation.
struct ThreadModuleDeclaration {
    // As a member it is constructed before the constructor's body, so the module is declared
    // before its dependencies are added.
    Using::ScopedUse use{"Vantrell::Thread", ShutdownThreadModule};
    ThreadModuleDeclaration()
    {
        Using::AddDependency("Vantrell::Thread", "Vantrell::Memory");
        Using::AddDependency("Vantrell::ThreadLocalStorage", "Vantrell::Thread");
        InitializeLayer();
    }
};

// Has to stay below the once flag, mutex, key and set it uses, since objects in one source file
// are initialised in order of definition.
ThreadModuleDeclaration gThreadModule;

// ---- Watchdog

std::atomic<HangHandler> gHangHandler{nullptr};
Lock::OnceFlag gCheckerOnce;

// Makes one pass over the live records. The handler runs with the list lock held, so creating or
// freeing a record on another thread waits until it returns.
void CheckHungThreads()
{
    const HangHandler handler = gHangHandler.load();
    const Time::Timestamp now = Time::GetTimestamp();
    // The list lock keeps every record of the set alive while it is looked at.
    ListLock lock;
    if (!gThreadSet || !handler)
        return;
    for (Record* record : *gThreadSet) {
        const int64_t limit = record->watchdogLimit.load();
        if (limit == 0)
            continue;
        // Subtracting as unsigned avoids signed overflow. A heartbeat stamped after `now` was read
        // gives a negative result, for example 1000 - 1200 = -200, which stays below a positive
        // limit.
        const auto elapsed = static_cast<int64_t>(static_cast<uint64_t>(now) -
                                                  static_cast<uint64_t>(record->lastHeartbeat.load()));
        if (elapsed >= limit)
            handler(record, now);
    }
}

uint32_t CheckerMain(void*)
{
    for (;;) {
        // The pause sets the precision: a limit of 1 s is noticed between 1 s and roughly 1.25 s
        // after the last heartbeat. A record that stays silent is reported again on each pass.
        Sleep(250);
        CheckHungThreads();
    }
}

void StartChecker(void*) { StartDetached(CheckerMain, nullptr, "Vantrell Thread Watchdog"); }

// ---- Periodic callbacks

struct PeriodicEntry {
    PeriodicCallback callback;
    void* argument;
    Time::Timestamp due;
};

Lock::OnceFlag gPeriodicOnce;
Lock::Mutex gPeriodicMutex;
std::vector<PeriodicEntry>* gPeriodicEntries = nullptr; // guarded by gPeriodicMutex
Record* gPeriodicThread = nullptr;                      // guarded by gPeriodicMutex

void InitializePeriodic(void*) { Lock::MutexInit(&gPeriodicMutex); }

// Initialises its mutex on first use, as InitializeOnce does not cover it.
struct PeriodicLock {
    PeriodicLock()
    {
        Lock::CallOnce(&gPeriodicOnce, InitializePeriodic, nullptr);
        Lock::MutexLock(&gPeriodicMutex);
    }
    ~PeriodicLock() { Lock::MutexUnlock(&gPeriodicMutex); }
    PeriodicLock(const PeriodicLock&) = delete;
    PeriodicLock& operator=(const PeriodicLock&) = delete;
};

// Also bounds how long a newly added callback or a cancel request can go unnoticed, because
// nothing wakes the periodic thread early.
constexpr int64_t kPeriodicMaxSleepNs = 100 * 1000000LL;

uint32_t PeriodicMain(void*)
{
    while (!IsCancelRequested()) {
        Time::Timestamp now = Time::GetTimestamp();
        int64_t sleepNs = kPeriodicMaxSleepNs;
        {
            PeriodicLock lock;
            std::vector<PeriodicEntry>& entries = *gPeriodicEntries;
            // By index: a callback may add further callbacks.
            for (size_t i = 0; i < entries.size();) {
                if (entries[i].due <= now) {
                    // A copy, because a callback that adds another one can make the vector
                    // reallocate and would leave a reference dangling.
                    const PeriodicEntry entry = entries[i];
                    const Time::Timestamp next = entry.callback(entry.argument);
                    // The callback may have stopped the thread, which drops every entry.
                    if (i >= entries.size())
                        break;
                    if (next == 0) {
                        // The next entry moves into index i, so the loop continues without
                        // advancing.
                        entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
                        continue;
                    }
                    entries[i].due = next;
                }
                ++i;
            }
            // The callbacks took time, so the clock is read again before the remaining waits are
            // worked out.
            now = Time::GetTimestamp();
            for (const PeriodicEntry& entry : entries) {
                if (entry.due - now < sleepNs)
                    sleepNs = entry.due - now;
            }
        }
        // Rounded up to whole milliseconds: 1,500,000 ns becomes 2 ms. Rounding down would turn a
        // wait below 1 ms into 0 and make the loop spin until the entry is due.
        Sleep(sleepNs > 0 ? static_cast<uint32_t>((sleepNs + 999999) / 1000000) : 0);
    }
    return 0;
}

} // namespace

// ---- Layer and records

void InitializeLayer() { Lock::CallOnce(&gLayerOnce, InitializeOnce, nullptr); }

Record* CreateRecord(Entry entry, void* argument, const char* name, int32_t state)
{
    InitializeLayer();
    return NewRecord(entry, argument, name, state);
}

// The result is written before the release store, so a thread that sees the finished state with an
// acquire load also sees the result.
void FinishRecord(Record* record, uint32_t result)
{
    record->result = result;
    record->state.store(kStateFinished, std::memory_order_release);
    record->state.notify_all();
}

bool Create(Entry entry, void* argument, Record** out, const char* name, uint32_t flags, size_t stackSize)
{
    InitializeLayer();
    if (out)
        *out = nullptr;
    if (!entry)
        return false;
    Record* record = NewRecord(entry, argument, name, (flags & kCreateSuspended) ? kStateCreated : kStateRunning);
    if (!record)
        return false;
    // Set before the thread starts, because GetCurrent reads it on the new thread.
    record->ownsThread = true;

    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        // Freed directly: both references are still unused, and a Release down to 0 would try to
        // detach a thread that does not exist.
        FreeRecord(record);
        return false;
    }
    // An explicit size wins over the default. If both are 0 the attribute stays untouched; a
    // smaller size than PTHREAD_STACK_MIN is raised to it, since pthread_attr_setstacksize rejects
    // such values.
    size_t size = stackSize ? stackSize : gDefaultStackSize.load();
    if (size > 0) {
        if (size < static_cast<size_t>(PTHREAD_STACK_MIN))
            size = PTHREAD_STACK_MIN;
        pthread_attr_setstacksize(&attributes, size);
    }
    pthread_t handle;
    const int error = pthread_create(&handle, &attributes, ThreadMain, record);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        FreeRecord(record);
        return false;
    }
    // The thread reads the handle only in its last release, which follows the creator's.
    record->handle = handle;
    if (out)
        *out = record;
    else
        Release(record);
    return true;
}

// The thread may already have finished when the creator's reference is dropped here. Then this
// release is the last one and does the detaching.
bool StartDetached(Entry entry, void* argument, const char* name)
{
    Record* record = nullptr;
    if (!Create(entry, argument, &record, name, 0, 0))
        return false;
    Release(record);
    return true;
}

bool Release(Record* record)
{
    if (!record)
        return true;
    if (Lock::AtomicDecrement(&record->referenceCount) != 0)
        return true;
    // Has no effect on the main record, on a pool task or after a join; otherwise it lets the
    // system reclaim the thread when it ends.
    Detach(record);
    FreeRecord(record);
    return true;
}

bool Detach(Record* record)
{
    if (!record || !record->ownsThread)
        return false;
    // Join claims joinState by the same exchange, so only one of them uses the handle; POSIX does
    // not allow a handle to be used after a join or detach.
    uint8_t expected = kJoinable;
    if (!record->joinState.compare_exchange_strong(expected, kDetached))
        return false;
    return pthread_detach(record->handle) == 0;
}

bool Join(Record* record)
{
    if (!record)
        return true;
    const bool finished = record->state.load(std::memory_order_acquire) < 0;
    if (!record->ownsThread) {
        if (finished)
            return true;
        if (!record->IsPoolTask())
            return false; // the main thread's record
        // A pool task: wait for the task itself, not for its worker.
        WaitUntilFinished(record);
        return true;
    }
    // A thread waiting for its own end would never return, so the answer is just whether the entry
    // has finished.
    if (GetCurrentRecord() == record)
        return finished;
    // A finished entry is joined too: its thread may still be ending, and a caller that joins
    // expects it gone.
    uint8_t expected = kJoinable;
    if (record->joinState.compare_exchange_strong(expected, kJoined)) {
        if (pthread_join(record->handle, nullptr) == 0)
            return true;
        // Gives the claim back, so that a later Join can try again or the last Release can still
        // detach.
        record->joinState.store(kJoinable);
        return false;
    }
    // Joined by another thread, or detached: the state tells when the entry has returned.
    WaitUntilFinished(record);
    return true;
}

bool IsRunning(const Record* record)
{
    return record && record->state.load(std::memory_order_acquire) >= 0;
}

bool Resume(Record* record)
{
    if (!record)
        return true;
    // Only the caller that changes 0 to 1 goes on, so repeated or concurrent calls signal a pool
    // worker just once.
    int32_t expected = kStateCreated;
    if (!record->state.compare_exchange_strong(expected, kStateRunning))
        return true;
    // A suspended pool task: its worker waits for the work signal. A thread of its own is
    // polling its state.
    if (record->IsPoolTask())
        Lock::EventSignal(&record->worker.load()->workEvent);
    return true;
}

bool CancelThread(Record* record)
{
    if (!record)
        return false;
    record->cancelRequested.store(true, std::memory_order_release);
    return true;
}

bool Cancel(Record* record)
{
    if (!CancelThread(record))
        return false;
    // Start a suspended record so that it can finish without running its entry.
    if (record->state.load(std::memory_order_acquire) == kStateCreated)
        Resume(record);
    return true;
}

bool IsCancelRequested(const Record* record)
{
    if (!record)
        record = GetCurrent();
    return record && record->cancelRequested.load(std::memory_order_acquire);
}

Record* GetCurrentRecord()
{
    InitializeLayer();
    return static_cast<Record*>(ThreadLocalStorage::GetValue(&gCurrentThreadKey));
}

// A pool worker's thread keeps its own record in thread storage. The task is therefore looked up
// through the worker, and between tasks the worker's own record is returned.
Record* GetCurrent()
{
    Record* record = GetCurrentRecord();
    if (record && record->ownsThread) {
        if (ThreadPoolWorker* worker = record->worker.load()) {
            if (Record* task = worker->task.load())
                return task;
        }
    }
    return record;
}

Record* GetMainRecord()
{
    InitializeLayer();
    return gMainRecord.load();
}

size_t GetRecordCount()
{
    InitializeLayer();
    ListLock lock;
    return gThreadSet ? gThreadSet->size() : 0;
}

// The answer can be outdated as soon as the lock is released, unless the caller holds a reference.
bool IsLiveRecord(const Record* record)
{
    InitializeLayer();
    ListLock lock;
    return gThreadSet && gThreadSet->count(const_cast<Record*>(record)) != 0;
}

void SetDefaultStackSize(size_t stackSize) { gDefaultStackSize.store(stackSize); }
size_t GetDefaultStackSize() { return gDefaultStackSize.load(); }

uint32_t GetSystemThreadId() { return Platform::GetKernelThreadId(); }

// ---- Watchdog

void SetHangHandler(HangHandler handler) { gHangHandler.store(handler); }

bool SetTimeout(Record* record, int64_t limitNanoseconds)
{
    if (!record)
        return false;
    // Stamped before the limit is stored. In the other order the checker could pair the new limit
    // with an old or zero heartbeat and report a hang at once.
    if (limitNanoseconds != 0)
        record->lastHeartbeat.store(Time::GetTimestamp());
    record->watchdogLimit.store(limitNanoseconds);
    if (limitNanoseconds != 0)
        Lock::CallOnce(&gCheckerOnce, StartChecker, nullptr);
    return true;
}

bool Heartbeat(Record* record)
{
    if (!record)
        record = GetCurrent();
    if (!record)
        return false;
    record->lastHeartbeat.store(Time::GetTimestamp());
    return true;
}

// ---- Periodic callbacks

bool AddPeriodicCallback(PeriodicCallback callback, void* argument)
{
    if (!callback)
        return false;
    InitializeLayer();
    PeriodicLock lock;
    if (!gPeriodicEntries)
        gPeriodicEntries = new std::vector<PeriodicEntry>;
    // Due time 0 has already passed, so the callback runs on the thread's next pass.
    gPeriodicEntries->push_back({callback, argument, 0});
    // The new thread's first pass needs the periodic lock, so it waits until this function
    // returns. If Create fails it leaves gPeriodicThread null, and the next registration tries
    // again.
    if (!gPeriodicThread && !Create(PeriodicMain, nullptr, &gPeriodicThread, "Vantrell Periodic Callbacks", 0, 0)) {
        gPeriodicEntries->pop_back();
        return false;
    }
    return true;
}

void StopPeriodicCallbacks()
{
    Record* thread = nullptr;
    {
        PeriodicLock lock;
        // Taking the pointer under the lock means that only one of several callers cancels, joins
        // and releases the thread.
        thread = gPeriodicThread;
        gPeriodicThread = nullptr;
        if (gPeriodicEntries)
            gPeriodicEntries->clear();
    }
    if (!thread)
        return;
    // Done after the lock is released: the thread takes it on each pass, so joining while holding
    // it could wait forever.
    Cancel(thread);
    if (GetCurrentRecord() != thread)
        Join(thread);
    Release(thread);
}

// ---- Single-function worker thread

namespace {
constexpr size_t kWorkerStackSize = 256 * 1024;
}

// A non-null thread_ marks a started worker. The other fields are reset before Create, as the new
// thread may read them at once, and a stopped worker can be started again.
bool Worker::Start()
{
    if (thread_)
        return true;
    Lock::MutexInit(&mutex_);
    Lock::EventCreate(&work_);
    Lock::EventCreate(&done_);
    function_ = nullptr;
    argument_ = nullptr;
    stopping_ = false;
    if (!Create(Main, this, &thread_, "Vantrell Worker", 0, kWorkerStackSize)) {
        Lock::EventDestroy(&work_);
        Lock::EventDestroy(&done_);
        Lock::MutexDestroy(&mutex_);
        return false;
    }
    return true;
}

bool Worker::Post(Function function, void* argument)
{
    if (!thread_ || !function)
        return false;
    Lock::MutexLock(&mutex_);
    // function_ stays set while the function runs, so it serves as the busy mark and a second
    // function is refused until the first has returned.
    if (stopping_ || function_) {
        Lock::MutexUnlock(&mutex_);
        return false;
    }
    function_ = function;
    argument_ = argument;
    Lock::MutexUnlock(&mutex_);
    Lock::EventSignal(&work_);
    return true;
}

bool Worker::IsBusy()
{
    if (!thread_)
        return false;
    Lock::MutexLock(&mutex_);
    const bool busy = function_ != nullptr;
    Lock::MutexUnlock(&mutex_);
    return busy;
}

bool Worker::WaitDone(uint32_t milliseconds)
{
    // The done signal may be left over from an earlier function: the busy mark decides.
    const uint32_t start = Time::GetTickCount();
    while (IsBusy()) {
        // Unsigned subtraction survives a wrap of the tick count: from 4294967290 to 10 gives 16.
        // With a time-out of 100, a leftover signal after 30 ms leads to another wait of 70.
        const uint32_t elapsed = Time::GetTickCount() - start;
        if (elapsed >= milliseconds)
            return false;
        Lock::EventWaitTimeout(milliseconds - elapsed, &done_);
    }
    return true;
}

void Worker::Stop()
{
    if (!thread_)
        return;
    Lock::MutexLock(&mutex_);
    stopping_ = true;
    Lock::MutexUnlock(&mutex_);
    Lock::EventSignal(&work_);
    // The thread still uses the events and the mutex on its way out, so they are destroyed only
    // after the join.
    Join(thread_);
    Release(thread_);
    thread_ = nullptr;
    Lock::EventDestroy(&work_);
    Lock::EventDestroy(&done_);
    Lock::MutexDestroy(&mutex_);
}

uint32_t Worker::Main(void* self)
{
    Worker* worker = static_cast<Worker*>(self);
    for (;;) {
        Lock::EventWait(&worker->work_);
        Lock::MutexLock(&worker->mutex_);
        const Function function = worker->function_;
        void* const argument = worker->argument_;
        Lock::MutexUnlock(&worker->mutex_);
        // Woken without a function: time to end.
        if (!function)
            return 0;
        function(argument);
        Lock::MutexLock(&worker->mutex_);
        // Cleared before the done signal, so that a waiter woken by it finds the worker idle.
        worker->function_ = nullptr;
        worker->argument_ = nullptr;
        // Covers a Stop that arrived before or during the function. One that comes later leaves a
        // signal on work_, and the loop then wakes without a function and ends.
        const bool stopping = worker->stopping_;
        Lock::MutexUnlock(&worker->mutex_);
        Lock::EventSignal(&worker->done_);
        if (stopping)
            return 0;
    }
}

} // namespace Vantrell::Thread
