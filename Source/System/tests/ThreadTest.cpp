/*
 * Tests the thread layer and thread-local storage with real threads: the life of a thread record,
 * suspension, joining, detaching, cancelling, the watchdog, periodic callbacks, the single-slot
 * worker and per-thread values. Thread entries report through a struct on the test's stack and
 * wait at a gate, so a test can look at a thread in a known state before letting it end. A created
 * record is held by both its creator and its thread, and a test reads the result before it
 * releases its own hold. The storage tests count constructions and destructions in static
 * counters, which the fixture resets before each test.
 */
#include "System/Platform/ThreadName.h"
#include "System/Thread.h"
#include "System/ThreadLocalStorage.h"

#include "ThreadTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace Vantrell;

namespace {

using ThreadTestSupport::Eventually;
using ThreadTestSupport::Gate;

// Here current comes from GetCurrentRecord and currentTask from GetCurrent. On a thread started by
// Create both are the same record; they differ only inside a pool task.
struct Probe {
    Gate gate;
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    Thread::Record* current = nullptr;
    Thread::Record* currentTask = nullptr;
    char systemName[32] = {};
};

// The plain fields are written before started is stored, so a test that has seen started may read
// them while the thread still waits at the gate.
uint32_t WaitingEntry(void* argument)
{
    auto* probe = static_cast<Probe*>(argument);
    probe->current = Thread::GetCurrentRecord();
    probe->currentTask = Thread::GetCurrent();
    Platform::GetCurrentThreadName(probe->systemName, sizeof probe->systemName);
    probe->started.store(true);
    probe->gate.Wait();
    probe->finished.store(true);
    return 42;
}

// Leaves its loop only on a cancel request. The result 7 tells a run that ended this way from one
// that never entered the function, which leaves 0.
uint32_t UntilCancelled(void* argument)
{
    auto* probe = static_cast<Probe*>(argument);
    probe->started.store(true);
    while (!Thread::IsCancelRequested())
        Thread::Sleep(1);
    probe->finished.store(true);
    return 7;
}

} // namespace

TEST(ThreadLayer, CreateRunsTheEntryUnderItsOwnRecord)
{
    const char* name = "Agent HTTP accept worker with a long name";
    Probe probe;
    probe.gate.Open();
    Thread::Record* record = nullptr;
    ASSERT_TRUE(Thread::Create(WaitingEntry, &probe, &record, name, 0, 0));
    ASSERT_NE(nullptr, record);
    EXPECT_TRUE(Thread::Join(record));

    EXPECT_FALSE(Thread::IsRunning(record));
    EXPECT_EQ(Thread::kStateFinished, record->state.load());
    EXPECT_EQ(42u, record->result);
    EXPECT_EQ(record, probe.current);
    EXPECT_EQ(record, probe.currentTask);
    // The record keeps the whole name; the system name is its first 15 bytes.
    EXPECT_STREQ(name, record->Name());
    // The first 15 bytes of the name are "Agent HTTP acce". Linux keeps thread names in 16 bytes
    // including the terminating zero, while the record has no such limit.
    EXPECT_EQ(std::string(name, 15), probe.systemName);
    EXPECT_TRUE(Thread::Release(record));
}

TEST(ThreadLayer, SystemNamesAreCutBetweenCharacters)
{
    // 14 ASCII bytes, then a two-byte character that would straddle the 15-byte limit.
    const std::string name = std::string(14, 'a') + "\xC3\xA9" + "tail";
    std::string seen;
    // The name is set on a temporary thread so that the test thread keeps its own.
    std::thread([&] {
        Platform::SetCurrentThreadName(name.c_str());
        char buffer[32] = {};
        Platform::GetCurrentThreadName(buffer, sizeof buffer);
        seen = buffer;
    }).join();
    EXPECT_EQ(std::string(14, 'a'), seen);
}

TEST(ThreadLayer, MainThreadHasTheMainRecord)
{
    Thread::Record* main = Thread::GetMainRecord();
    ASSERT_NE(nullptr, main);
    EXPECT_EQ(main, Thread::GetCurrentRecord());
    EXPECT_EQ(main, Thread::GetCurrent());
    EXPECT_TRUE(Thread::IsRunning(main));
    EXPECT_STREQ("", main->Name());
    EXPECT_FALSE(Thread::Join(main)); // the main thread cannot be joined

    // Threads not started through the layer have no record.
    Thread::Record* foreign = main;
    std::thread([&] { foreign = Thread::GetCurrentRecord(); }).join();
    EXPECT_EQ(nullptr, foreign);
    EXPECT_NE(0u, Thread::GetSystemThreadId());
}

TEST(ThreadLayer, SuspendedThreadWaitsForResume)
{
    Probe probe;
    probe.gate.Open();
    Thread::Record* record = nullptr;
    ASSERT_TRUE(Thread::Create(WaitingEntry, &probe, &record, "suspended", Thread::kCreateSuspended, 0));
    EXPECT_TRUE(Thread::IsRunning(record));
    // The system thread may exist already, but the state stays at created until Resume; IsRunning
    // is true in this state too.
    EXPECT_EQ(Thread::kStateCreated, record->state.load());
    Thread::Sleep(20);
    EXPECT_FALSE(probe.started.load());

    EXPECT_TRUE(Thread::Resume(record));
    EXPECT_TRUE(Thread::Join(record));
    EXPECT_TRUE(probe.finished.load());
    EXPECT_EQ(42u, record->result);
    Thread::Release(record);
}

TEST(ThreadLayer, JoinWaitsForTheEntryAndIsSafeFromSeveralThreads)
{
    EXPECT_TRUE(Thread::Join(nullptr));

    Probe probe;
    Thread::Record* record = nullptr;
    ASSERT_TRUE(Thread::Create(WaitingEntry, &probe, &record, "joined", 0, 0));
    // Ensures the entry is at or near its gate before the joiners start, so both of them really
    // have to wait.
    ASSERT_TRUE(Eventually([&] { return probe.started.load(); }));

    // Two joiners at once: one joins the system thread, the other waits for the state.
    std::atomic<int> joined{0};
    // Starts true and can only be cleared, so a single early return by either joiner is enough to
    // fail the test.
    std::atomic<bool> sawFinished{true};
    auto joiner = [&] {
        if (Thread::Join(record)) {
            if (!probe.finished.load())
                sawFinished.store(false);
            joined.fetch_add(1);
        }
    };
    std::thread first(joiner), second(joiner);
    Thread::Sleep(20);
    // The gate is still closed, so neither joiner may have come back yet.
    EXPECT_EQ(0, joined.load());
    probe.gate.Open();
    first.join();
    second.join();
    EXPECT_EQ(2, joined.load());
    EXPECT_TRUE(sawFinished.load());

    // Joining a finished thread again returns at once; it is never detached afterwards.
    EXPECT_TRUE(Thread::Join(record));
    // Joined and detached exclude each other: once a join has claimed the thread, Detach returns
    // false.
    EXPECT_EQ(Thread::kJoined, record->joinState.load());
    EXPECT_FALSE(Thread::Detach(record));
    Thread::Release(record);
}

TEST(ThreadLayer, ThreadIsDetachedOnceAndOnlyWhenNotJoined)
{
    Probe probe;
    probe.gate.Open();
    Thread::Record* record = nullptr;
    ASSERT_TRUE(Thread::Create(WaitingEntry, &probe, &record, "detached", 0, 0));
    // Waits by polling the state instead of calling Join, because a join would mark the thread as
    // joined and the Detach below would be refused.
    ASSERT_TRUE(Eventually([&] { return !Thread::IsRunning(record); }));
    EXPECT_TRUE(Thread::Detach(record));
    EXPECT_FALSE(Thread::Detach(record));
    EXPECT_EQ(Thread::kDetached, record->joinState.load());
    // A finished, detached thread still joins as finished.
    EXPECT_TRUE(Thread::Join(record));
    Thread::Release(record);
}

// A record has two holders, the creator and the running thread, and goes away when the last one
// lets go. The test releases first in both halves, so the thread's own exit has to free the
// record.
TEST(ThreadLayer, ThreadFreesItsRecordWhenTheCreatorLetGoFirst)
{
    Probe probe;
    Thread::Record* record = nullptr;
    ASSERT_TRUE(Thread::Create(WaitingEntry, &probe, &record, "orphan", 0, 0));
    // From here the test has no hold on the record. Touching its contents is fine only while the
    // closed gate keeps the thread alive; after that the pointer serves just as an address to look
    // up.
    Thread::Release(record);
    // The thread still holds its reference while it waits at the gate.
    EXPECT_TRUE(Thread::IsLiveRecord(record));
    EXPECT_TRUE(Thread::IsRunning(record));
    probe.gate.Open();
    // Joining is not possible without a hold on the record, so the test polls until the address is
    // no longer listed.
    EXPECT_TRUE(Eventually([&] { return !Thread::IsLiveRecord(record); }));
    EXPECT_TRUE(probe.finished.load());

    Probe detached;
    ASSERT_TRUE(Thread::StartDetached(WaitingEntry, &detached, "start detached"));
    ASSERT_TRUE(Eventually([&] { return detached.started.load(); }));
    // The detached start hands back no record, so the address comes from the thread itself. It was
    // stored before started was set, which the line above has waited for.
    record = detached.current;
    EXPECT_TRUE(Thread::IsLiveRecord(record));
    detached.gate.Open();
    EXPECT_TRUE(Eventually([&] { return !Thread::IsLiveRecord(record); }));
}

TEST(ThreadLayer, FailedCreationLeavesNothingBehind)
{
    const size_t before = Thread::GetRecordCount();
    // A non-null value, never dereferenced, proves that the failed call clears the output.
    Thread::Record* record = reinterpret_cast<Thread::Record*>(1);
    EXPECT_FALSE(Thread::Create(nullptr, nullptr, &record, "no entry", 0, 0));
    EXPECT_EQ(nullptr, record);

    // A stack no system can give.
    Probe probe;
    probe.gate.Open();
    record = reinterpret_cast<Thread::Record*>(1);
    // The entry is valid this time and only the stack request of 2^60 bytes fails. As the gate is
    // open, a thread that ran after all would have set started.
    EXPECT_FALSE(Thread::Create(WaitingEntry, &probe, &record, "huge stack", 0, size_t{1} << 60));
    EXPECT_EQ(nullptr, record);
    EXPECT_FALSE(probe.started.load());
    EXPECT_LE(Thread::GetRecordCount(), before); // others may end meanwhile, none is added
}

TEST(ThreadLayer, StackSizeIsAppliedAndDefaultsToTheProcessSetting)
{
    // The size stays 0 if the attributes cannot be read, so a failed query shows up as a failed
    // check instead of passing unnoticed.
    struct StackProbe {
        size_t size = 0;
    };
    auto entry = [](void* argument) -> uint32_t {
        pthread_attr_t attributes;
        // The GNU extension pthread_getattr_np reads the attributes of the running thread, so this
        // is the stack really in use, not the size asked for. The attribute object it fills has to
        // be destroyed.
        if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
            pthread_attr_getstacksize(&attributes, &static_cast<StackProbe*>(argument)->size);
            pthread_attr_destroy(&attributes);
        }
        return 0;
    };
    // Both above the system's usual 8 MB, so that neither can come from the system default.
    constexpr size_t kExplicit = 12 * 1024 * 1024;
    // Larger than the explicit size, so a default of 16 MB cannot be met by a thread that merely
    // got the earlier 12 MB.
    constexpr size_t kDefault = 16 * 1024 * 1024;
    StackProbe explicitSize, defaultSize;
    Thread::Record* record = nullptr;
    ASSERT_TRUE(Thread::Create(entry, &explicitSize, &record, "stack", 0, kExplicit));
    Thread::Join(record);
    Thread::Release(record);

    Thread::SetDefaultStackSize(kDefault);
    ASSERT_TRUE(Thread::Create(entry, &defaultSize, &record, "stack", 0, 0));
    // The default applies to the whole process, so it is reset as soon as the thread exists. The
    // new thread keeps the size it was created with.
    Thread::SetDefaultStackSize(0);
    Thread::Join(record);
    Thread::Release(record);

    // At least, not exactly: the system may round a stack size up.
    EXPECT_GE(explicitSize.size, kExplicit);
    EXPECT_GE(defaultSize.size, kDefault);
}

TEST(ThreadLayer, CancelIsCooperative)
{
    Probe running;
    Thread::Record* record = nullptr;
    ASSERT_TRUE(Thread::Create(UntilCancelled, &running, &record, "cancelled", 0, 0));
    // A thread cancelled before its entry starts may never run it, as the second half shows, so
    // the request is sent only once the entry is inside its loop.
    ASSERT_TRUE(Eventually([&] { return running.started.load(); }));
    EXPECT_FALSE(Thread::IsCancelRequested(record));
    EXPECT_TRUE(Thread::Cancel(record));
    // With a record the question is asked from outside; the entry itself uses the form without an
    // argument, which asks about the calling thread.
    EXPECT_TRUE(Thread::IsCancelRequested(record));
    EXPECT_TRUE(Thread::Join(record));
    // The entry saw the request and returned on its own.
    EXPECT_TRUE(running.finished.load());
    EXPECT_EQ(7u, record->result);
    Thread::Release(record);

    // A suspended thread that is cancelled never runs its entry.
    Probe suspended;
    ASSERT_TRUE(Thread::Create(UntilCancelled, &suspended, &record, "never", Thread::kCreateSuspended, 0));
    EXPECT_TRUE(Thread::Cancel(record));
    EXPECT_TRUE(Thread::Join(record));
    EXPECT_FALSE(suspended.started.load());
    EXPECT_FALSE(Thread::IsRunning(record));
    EXPECT_EQ(0u, record->result);
    Thread::Release(record);

    EXPECT_FALSE(Thread::Cancel(nullptr));
    EXPECT_FALSE(Thread::IsRunning(nullptr));
}

namespace {
// The hang handler is a plain function without a user argument, so it can reach the test only
// through a global.
std::atomic<Thread::Record*> gHungRecord{nullptr};
void OnHang(Thread::Record* record, Time::Timestamp) { gHungRecord.store(record); }
} // namespace

TEST(ThreadLayer, WatchdogReportsThreadsWithoutHeartbeat)
{
    Probe probe;
    Thread::Record* record = nullptr;
    // The gate stays closed and the entry sends no heartbeat, so after the one sent below the
    // thread is silent for the rest of the test.
    ASSERT_TRUE(Thread::Create(WaitingEntry, &probe, &record, "hung", 0, 0));

    const Time::Timestamp before = record->lastHeartbeat.load();
    EXPECT_TRUE(Thread::Heartbeat(record));
    EXPECT_GE(record->lastHeartbeat.load(), before);

    Thread::SetHangHandler(OnHang);
    EXPECT_TRUE(Thread::SetTimeout(record, 1)); // every check finds it overdue
    EXPECT_TRUE(Eventually([&] { return gHungRecord.load() == record; }));
    // The timeout and the handler are taken away while the record is still held, so no later check
    // reports this thread or a record that has been released.
    Thread::SetTimeout(record, 0);
    Thread::SetHangHandler(nullptr);

    probe.gate.Open();
    Thread::Join(record);
    Thread::Release(record);
}

namespace {
std::atomic<int> gPeriodicCalls{0};
// The return value is the time of the next call, or 0 to be dropped. fetch_add gives the count
// before the call: calls one and two compute 1 and 2, both below 3, and ask for another turn; the
// third computes 3 and returns 0. Timestamps are in nanoseconds, so 1000000 is 1 ms.
Time::Timestamp ThreeTimes(void*)
{
    // Due again in 1 ms, until the third call drops the callback.
    return gPeriodicCalls.fetch_add(1) + 1 < 3 ? Time::GetTimestamp() + 1000000 : 0;
}
} // namespace

TEST(ThreadLayer, PeriodicCallbacksRunUntilTheyAskToBeDropped)
{
    gPeriodicCalls.store(0);
    ASSERT_TRUE(Thread::AddPeriodicCallback(ThreeTimes, nullptr));
    EXPECT_TRUE(Eventually([] { return gPeriodicCalls.load() >= 3; }));
    // At one call per millisecond, 50 ms would be ample for a fourth call if the callback had not
    // been dropped.
    Thread::Sleep(50);
    EXPECT_EQ(3, gPeriodicCalls.load());
    Thread::StopPeriodicCallbacks();
    EXPECT_FALSE(Thread::AddPeriodicCallback(nullptr, nullptr));
}

TEST(ThreadLayer, WorkerRunsOnePostedFunctionAtATime)
{
    struct Job {
        Gate gate;
        std::atomic<int> runs{0};
    } job;
    auto function = [](void* argument) {
        auto* j = static_cast<Job*>(argument);
        // Holds the first post so that the second one meets a busy worker. The gate stays open
        // afterwards, so the later post passes without being released again.
        j->gate.Wait();
        j->runs.fetch_add(1);
    };

    Thread::Worker worker;
    EXPECT_FALSE(worker.Post(function, &job)); // not started
    ASSERT_TRUE(worker.Start());
    ASSERT_TRUE(worker.Post(function, &job));
    // The worker has room for one function and does not queue: a second post is refused, not
    // delayed, and runs therefore ends at 1 for this round.
    EXPECT_FALSE(worker.Post(function, &job)); // one is pending
    EXPECT_TRUE(worker.IsBusy());
    job.gate.Open();
    EXPECT_TRUE(worker.WaitDone(10000));
    EXPECT_EQ(1, job.runs.load());

    ASSERT_TRUE(worker.Post(function, &job));
    EXPECT_TRUE(worker.WaitDone(10000));
    EXPECT_EQ(2, job.runs.load());
    worker.Stop();
    // A stopped worker refuses like one that was never started.
    EXPECT_FALSE(worker.Post(function, &job));
}

// ---- Thread-local storage

namespace {

// The counters are static because the create and destroy callbacks receive only a pointer. Values
// die on exiting threads, hence atomic. The owner number shows which thread's argument built a
// value.
struct Counted {
    static std::atomic<int> created;
    static std::atomic<int> destroyed;
    int owner;
};
std::atomic<int> Counted::created{0};
std::atomic<int> Counted::destroyed{0};

// Copies the number out of the argument, so the caller's variable need not outlive the call.
void* NewCounted(void* argument)
{
    Counted::created.fetch_add(1);
    return new Counted{*static_cast<int*>(argument)};
}

void DeleteCounted(void* value)
{
    Counted::destroyed.fetch_add(1);
    delete static_cast<Counted*>(value);
}

struct StorageFixture : ::testing::Test {
    void SetUp() override
    {
        Counted::created.store(0);
        Counted::destroyed.store(0);
    }
    // The value goes first, since finding and destroying it needs the key. Both calls also run in
    // tests that never created the key or have already deleted it.
    void TearDown() override
    {
        ThreadLocalStorage::ClearValue(&key);
        ThreadLocalStorage::DeleteKey(&key);
    }
    ThreadLocalStorage::Key key;
};

} // namespace

using ThreadLocalStorageTest = StorageFixture;

TEST_F(ThreadLocalStorageTest, GetOrCreateMakesOneValuePerThread)
{
    int mainOwner = 1;
    void* first = ThreadLocalStorage::GetOrCreate(&key, NewCounted, &mainOwner, DeleteCounted);
    ASSERT_NE(nullptr, first);
    // The second call finds the stored value and ignores the callback and its argument, so created
    // stays at 1.
    EXPECT_EQ(first, ThreadLocalStorage::GetOrCreate(&key, NewCounted, &mainOwner, DeleteCounted));
    EXPECT_EQ(1, Counted::created.load());
    EXPECT_TRUE(key.created.load());

    // Another thread gets its own value, destroyed by the system when that thread ends.
    struct Other {
        ThreadLocalStorage::Key* key;
        void* value;
        int owner;
    } other{&key, nullptr, 2};
    auto entry = [](void* argument) -> uint32_t {
        auto* o = static_cast<Other*>(argument);
        o->value = ThreadLocalStorage::GetOrCreate(o->key, NewCounted, &o->owner, DeleteCounted);
        // The comparison becomes the thread's result: 1 if both calls gave the same pointer,
        // otherwise 0. The test reads it from the record.
        return o->value == ThreadLocalStorage::GetOrCreate(o->key, NewCounted, &o->owner, DeleteCounted);
    };
    Thread::Record* record = nullptr;
    ASSERT_TRUE(Thread::Create(entry, &other, &record, "storage", 0, 0));
    Thread::Join(record);
    EXPECT_EQ(1u, record->result);
    Thread::Release(record);
    // Only the addresses are compared, since the other value may be gone by now. The first one is
    // still alive, so the two cannot share an address.
    EXPECT_NE(first, other.value);
    EXPECT_EQ(2, Counted::created.load());
    // The system runs the destructor as the thread exits, just after its entry returned.
    EXPECT_TRUE(Eventually([] { return Counted::destroyed.load() == 1; }));
    EXPECT_EQ(1, static_cast<Counted*>(first)->owner);
}

TEST_F(ThreadLocalStorageTest, ClearValueDestroysOnlyAnExistingValue)
{
    int owner = 0;
    // Creates the key without a value. Clearing then succeeds but has nothing to destroy, so the
    // count stays 0.
    ASSERT_TRUE(ThreadLocalStorage::CreateKeyOnce(&key, DeleteCounted));
    EXPECT_TRUE(ThreadLocalStorage::ClearValue(&key));
    EXPECT_EQ(0, Counted::destroyed.load());

    void* first = ThreadLocalStorage::GetOrCreate(&key, NewCounted, &owner, DeleteCounted);
    EXPECT_TRUE(ThreadLocalStorage::ClearValue(&key));
    EXPECT_EQ(1, Counted::destroyed.load());
    EXPECT_EQ(nullptr, ThreadLocalStorage::GetValue(&key));
    // The first clear also reset the slot to null, so this one does not destroy the same value
    // twice.
    EXPECT_TRUE(ThreadLocalStorage::ClearValue(&key));
    EXPECT_EQ(1, Counted::destroyed.load());

    // Clearing removes the value, not the key: the same key makes a second value, and created
    // reaches 2.
    void* second = ThreadLocalStorage::GetOrCreate(&key, NewCounted, &owner, DeleteCounted);
    EXPECT_NE(nullptr, second);
    EXPECT_EQ(2, Counted::created.load());
    (void)first;
}

TEST_F(ThreadLocalStorageTest, KeysAreCreatedOnceAndListedUntilDeleted)
{
    const size_t before = ThreadLocalStorage::GetKeyCount();
    std::vector<std::thread> threads;
    std::atomic<int> succeeded{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            // Eight threads race for one key. Each call reports success, whether it made the key
            // or found it made, while the key list grows by just one.
            if (ThreadLocalStorage::CreateKeyOnce(&key, DeleteCounted))
                succeeded.fetch_add(1);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(8, succeeded.load());
    EXPECT_EQ(before + 1, ThreadLocalStorage::GetKeyCount());
    EXPECT_EQ(&DeleteCounted, key.destructor);

    ThreadLocalStorage::DeleteKey(&key);
    EXPECT_FALSE(key.created.load());
    EXPECT_EQ(before, ThreadLocalStorage::GetKeyCount());
    EXPECT_EQ(nullptr, ThreadLocalStorage::GetValue(&key));
}

TEST_F(ThreadLocalStorageTest, KeyListRefusesKeysBeyondItsCapacity)
{
    // One key more than the list holds, so the loop has to meet a refusal before it runs out of
    // keys. Keys listed by others count as well: with two already there, it would make kMaxKeys -
    // 2.
    std::vector<ThreadLocalStorage::Key> keys(ThreadLocalStorage::kMaxKeys + 1);
    size_t made = 0;
    while (made < keys.size() && ThreadLocalStorage::CreateKey(&keys[made], nullptr))
        ++made;
    EXPECT_EQ(ThreadLocalStorage::kMaxKeys, ThreadLocalStorage::GetKeyCount());
    EXPECT_LT(made, keys.size());
    // made is the index of the first refused key, which must not be marked as created.
    EXPECT_FALSE(keys[made].created.load());
    // Gives the places back, because the list is shared by the whole process and later key
    // creation would fail.
    for (size_t i = 0; i < made; ++i)
        ThreadLocalStorage::DeleteKey(&keys[i]);
}

TEST_F(ThreadLocalStorageTest, ShutdownDestroysTheExitingThreadsValues)
{
    // On a thread of its own, so that no other module's values on the main thread are touched.
    struct Exiting {
        ThreadLocalStorage::Key* key;
        int owner;
        // Written by the thread and read after the join. It starts false, so a thread that never
        // got there fails the check.
        bool clearedAfterShutdown;
    } exiting{&key, 0, false};
    auto entry = [](void* argument) -> uint32_t {
        auto* e = static_cast<Exiting*>(argument);
        ThreadLocalStorage::GetOrCreate(e->key, NewCounted, &e->owner, DeleteCounted);
        ThreadLocalStorage::DestroyCurrentThreadValues();
        // Cleared, so that nothing finds the destroyed value; a later use makes a new one.
        e->clearedAfterShutdown = ThreadLocalStorage::GetValue(e->key) == nullptr;
        // Makes a second value after the first was destroyed by hand. That gives 2 created, and
        // the thread's exit has to destroy the one remaining.
        ThreadLocalStorage::GetOrCreate(e->key, NewCounted, &e->owner, DeleteCounted);
        return 0;
    };
    Thread::Record* record = nullptr;
    ASSERT_TRUE(Thread::Create(entry, &exiting, &record, "exiting", 0, 0));
    Thread::Join(record);
    Thread::Release(record);
    EXPECT_TRUE(exiting.clearedAfterShutdown);
    EXPECT_EQ(2, Counted::created.load());
    // The second by the system as the thread exits.
    EXPECT_TRUE(Eventually([] { return Counted::destroyed.load() == 2; }));
}
