/*
 * Exercises reference counts, atomic words, mutexes, one-time calls, events and counting
 * semaphores, largely by having threads contend and then checking return values and elapsed time.
 * Fixtures create the primitive before a test body and destroy it after, and the typed suites run
 * one body against two implementations of the same interface. Threads started by a test are joined
 * before the results they wrote are checked, so plain variables can carry those results. Short
 * sleeps put threads in the wanted order, while time-outs of several seconds only bound a wait
 * that should end early.
 */
#include "System/Lock.h"

#include "System/Time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <semaphore.h>
#include <sys/resource.h>
#include <thread>
#include <type_traits>
#include <unistd.h>
#include <vector>

using namespace Vantrell;
using Clock = std::chrono::steady_clock;

namespace {

// Uses the steady clock, so a change of the system time cannot disturb a measurement. The cast
// truncates: 19.6 ms reads as 19, and the lower bounds in the tests sit one millisecond under the
// requested wait.
int64_t MillisecondsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Reports its own destruction through a flag held outside the object, since the object cannot be
// inspected once it is gone. The flag must outlive the object.
class Counted : public Lock::RefCounted {
public:
    explicit Counted(bool* destroyed) : destroyed_(destroyed) {}
    ~Counted() override { *destroyed_ = true; }

private:
    bool* destroyed_;
};

} // namespace

TEST(LockRefCounted, ReleaseDestroysAtZeroOnly)
{
    bool destroyed = false;
    auto* object = new Counted(&destroyed);
    // A new object starts with no references, so the creator must call AddRef before sharing it.
    // AddRef and Release return the count after the change: 1, 2, then 1, 0.
    EXPECT_EQ(0u, object->RefCount());
    EXPECT_EQ(1u, object->AddRef());
    EXPECT_EQ(2u, object->AddRef());
    EXPECT_EQ(1u, object->Release());
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(0u, object->Release());
    EXPECT_TRUE(destroyed);
}

TEST(LockRefCounted, CountsFromManyThreads)
{
    bool destroyed = false;
    auto* object = new Counted(&destroyed);
    // This reference keeps the count at 1 or more while the threads run. Without it, a Release in
    // one thread could reach zero and destroy the object under the others.
    object->AddRef();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([object] {
            for (int i = 0; i < 20000; ++i) {
                object->AddRef();
                object->Release();
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(1u, object->RefCount());
    EXPECT_FALSE(destroyed);
    object->Release();
    EXPECT_TRUE(destroyed);
}

TEST(LockAtomic, IncrementDecrementAndCompareAndSwap)
{
    // Starts two below the wrap: the increments give 0xFFFFFFFF and then 0, and the decrement
    // wraps back to 0xFFFFFFFF. Each call returns the new value, not the previous one.
    std::atomic<uint32_t> word{0xFFFFFFFEu};
    EXPECT_EQ(0xFFFFFFFFu, Lock::AtomicIncrement(&word));
    EXPECT_EQ(0u, Lock::AtomicIncrement(&word));
    EXPECT_EQ(0xFFFFFFFFu, Lock::AtomicDecrement(&word));
    // Arguments are the expected value, the replacement and the word. The word holds 0xFFFFFFFF
    // rather than 5, so the swap is refused and the word keeps its value.
    EXPECT_FALSE(Lock::CompareAndSwap(5u, 6u, &word));
    EXPECT_EQ(0xFFFFFFFFu, word.load());
    EXPECT_TRUE(Lock::CompareAndSwap(0xFFFFFFFFu, 6u, &word));
    EXPECT_EQ(6u, word.load());

    std::atomic<int32_t> signedWord{0};
    EXPECT_EQ(-1, Lock::AtomicDecrement(&signedWord));
    EXPECT_TRUE(Lock::CompareAndSwap(-1, 3, &signedWord));
}

class LockMutex : public ::testing::Test {
protected:
    // A fatal failure here makes the framework skip the test body, so no test uses a mutex whose
    // initialisation failed.
    void SetUp() override { ASSERT_EQ(0, Lock::MutexInit(&mutex)); }
    void TearDown() override { Lock::MutexDestroy(&mutex); }

    // Runs a try-lock on another thread and returns whether it got the mutex.
    bool OtherThreadGets(uint32_t milliseconds)
    {
        // The mutex is recursive, so the owning thread would succeed at once; only a different
        // thread can show whether it is held. The join completes before the result is read, which
        // makes the capture by reference sound.
        bool got = false;
        std::thread([&] {
            if (Lock::MutexTryLock(milliseconds, &mutex)) {
                got = true;
                Lock::MutexUnlock(&mutex);
            }
        }).join();
        return got;
    }

    Lock::Mutex mutex;
};

TEST_F(LockMutex, RecursiveForTheOwnerAndNeedsOneUnlockPerLock)
{
    ASSERT_EQ(0, Lock::MutexLock(&mutex));
    EXPECT_EQ(&mutex, Lock::MutexTryLock(0, &mutex));    // owner relocks at once
    EXPECT_EQ(&mutex, Lock::MutexTryLock(1000, &mutex)); // and with a time-out too
    EXPECT_EQ(&mutex, Lock::MutexTryLockNow(&mutex));
    // Four locks are outstanding here. Three unlocks leave one, so the other thread is still
    // refused after the loop, and only the fourth unlock lets it in.
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(OtherThreadGets(0));
        Lock::MutexUnlock(&mutex);
    }
    EXPECT_FALSE(OtherThreadGets(0));
    Lock::MutexUnlock(&mutex);
    EXPECT_TRUE(OtherThreadGets(0));
}

TEST_F(LockMutex, TryLockOfAHeldMutexGivesUpAfterItsTimeOut)
{
    Lock::MutexLock(&mutex);
    auto start = Clock::now();
    EXPECT_FALSE(OtherThreadGets(0));
    EXPECT_LT(MillisecondsSince(start), 1000);

    start = Clock::now();
    EXPECT_FALSE(OtherThreadGets(5));
    const int64_t waited = MillisecondsSince(start);
    EXPECT_GE(waited, 4); // the tick count has millisecond steps
    EXPECT_LT(waited, 1000);
    Lock::MutexUnlock(&mutex);
}

TEST_F(LockMutex, TryLockGetsTheMutexWhenReleasedWithinTheTimeOut)
{
    std::atomic<bool> locked{false};
    std::thread holder([&] {
        Lock::MutexLock(&mutex);
        locked = true;
        Thread::Sleep(30);
        Lock::MutexUnlock(&mutex);
    });
    // Waits until the holder really owns the mutex; otherwise this thread could take it first and
    // the timed path would not be tested.
    while (!locked)
        Thread::Sleep(1);
    EXPECT_EQ(&mutex, Lock::MutexTryLock(10000, &mutex));
    Lock::MutexUnlock(&mutex);
    holder.join();
}

namespace {
std::atomic<int> gOnceRuns{0};
std::atomic<bool> gOnceFinished{false};
// The sleep keeps the first caller inside long enough for the second to arrive. The finished flag
// is set last, so a caller that sees it set knows the value has been written.
void SlowInitialiser(void* argument)
{
    ++gOnceRuns;
    Thread::Sleep(50);
    *static_cast<int*>(argument) = 42;
    gOnceFinished = true;
}
} // namespace

TEST(LockCallOnce, TwoThreadsRunTheInitialiserOnceAndBothWaitForIt)
{
    // The counters are globals, so they are reset to keep a repeated run in the same process
    // correct.
    gOnceRuns = 0;
    gOnceFinished = false;
    Lock::OnceFlag flag;
    int value = 0;
    std::atomic<int> ready{0};
    bool finishedOnReturn[2] = {false, false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            // A spinning start line: neither thread goes on until both have arrived, so their
            // calls overlap instead of running one after the other.
            ++ready;
            while (ready < 2) {
            }
            Lock::CallOnce(&flag, SlowInitialiser, &value);
            // Records whether the initialiser had ended by the time this call returned. A caller
            // that merely skipped a running initialiser would store false.
            finishedOnReturn[t] = gOnceFinished;
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(1, gOnceRuns);
    EXPECT_EQ(42, value);
    EXPECT_TRUE(finishedOnReturn[0]);
    EXPECT_TRUE(finishedOnReturn[1]);
    // Both overlapping calls were counted as entries, though only one ran the function. The later
    // call finds the work done and leaves the count at 2.
    EXPECT_EQ(2u, flag.entries.load());
    Lock::CallOnce(&flag, SlowInitialiser, &value); // done: returns without counting
    EXPECT_EQ(1, gOnceRuns);
    EXPECT_EQ(2u, flag.entries.load());
}

TEST(LockEventFailed, AgentEventCreationReportsFailure)
{
    // No descriptor left: the kernel event cannot be made.
    rlimit saved{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
    // dup returns the lowest free descriptor, so every number below the probe is in use. A soft
    // limit equal to the probe therefore leaves none to hand out: if the probe is 3, then 0 to 2
    // are taken and 3 is out of range.
    const int probe = dup(0);
    ASSERT_GE(probe, 0);
    close(probe);
    rlimit tight = saved;
    tight.rlim_cur = rlim_t(probe);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &tight));
    Lock::AgentEvent event;
    const bool created = Lock::EventCreate(&event);
    // The limit is restored before the result is checked, so a failed expectation cannot leave the
    // rest of the process without descriptors. Only the soft limit was lowered, so raising it
    // again needs no privilege.
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
    EXPECT_FALSE(created);
    // Destroying an event whose creation failed must be harmless, so callers can clean up without
    // tracking the outcome.
    Lock::EventDestroy(&event);

    Lock::AgentEvent good;
    EXPECT_TRUE(Lock::EventCreate(&good));
    Lock::EventDestroy(&good);
}

// ---- Events: both forms behave as one auto-reset event.

template <typename E>
class LockEvent : public ::testing::Test {
protected:
    void SetUp() override { Lock::EventCreate(&event); }
    void TearDown() override { Lock::EventDestroy(&event); }
    E event;
};

using EventForms = ::testing::Types<Lock::AgentEvent, Lock::BootstrapperEvent>;
// Each test of this suite runs once per listed type, and overload resolution on the event pointer
// picks the implementation.
TYPED_TEST_SUITE(LockEvent, EventForms);

TYPED_TEST(LockEvent, ZeroWaitReturnsOnlyAPendingSignalAndClearsIt)
{
    // The fixture is a template base, so its member has to be reached through this.
    EXPECT_EQ(nullptr, Lock::EventWaitTimeout(0, &this->event));
    Lock::EventSignal(&this->event);
    EXPECT_EQ(&this->event, Lock::EventWaitTimeout(0, &this->event));
    EXPECT_EQ(nullptr, Lock::EventWaitTimeout(0, &this->event));
}

TYPED_TEST(LockEvent, SignalsGivenWhileNobodyWaitsDoNotAccumulate)
{
    Lock::EventSignal(&this->event);
    Lock::EventSignal(&this->event);
    // Returns the event only because a signal is pending; a 20 ms wait would run out.
    EXPECT_EQ(&this->event, Lock::EventWaitTimeout(20, &this->event));
    const auto start = Clock::now();
    EXPECT_EQ(nullptr, Lock::EventWaitTimeout(20, &this->event));
    EXPECT_GE(MillisecondsSince(start), 19);
}

TYPED_TEST(LockEvent, SignalFromAnotherThreadReleasesWaiters)
{
    std::thread signaller([this] {
        Thread::Sleep(20);
        Lock::EventSignal(&this->event);
        // The gap lets the first signal be consumed before the second is given. Back to back they
        // could merge into one pending signal, and the second wait would run out.
        Thread::Sleep(20);
        Lock::EventSignal(&this->event);
    });
    Lock::EventWait(&this->event);
    EXPECT_EQ(&this->event, Lock::EventWaitTimeout(10000, &this->event));
    signaller.join();
}

TYPED_TEST(LockEvent, OneSignalReleasesExactlyOneOfSeveralWaiters)
{
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            // The time-out lets the two waiters that get no signal finish, so the joins below
            // return.
            if (Lock::EventWaitTimeout(500, &this->event))
                ++released;
        });
    // Gives the waiters time to block, so the signal meets several of them at once.
    Thread::Sleep(30);
    Lock::EventSignal(&this->event);
    for (auto& waiter : waiters)
        waiter.join();
    EXPECT_EQ(1, released);
}

TEST(LockEventFailed, AgentEventTimedWaitsTakeTheirTimeUntimedOnesReturn)
{
    Lock::AgentEvent failed; // as left by a failed creation
    // A polling loop around it waits rather than spinning.
    auto start = Clock::now();
    EXPECT_EQ(nullptr, Lock::EventWaitTimeout(60, &failed));
    EXPECT_GE(MillisecondsSince(start), 59);
    // Nothing can signal it: a wait without a time-out does not hang.
    start = Clock::now();
    Lock::EventWait(&failed);
    Lock::EventSignal(&failed);
    EXPECT_EQ(nullptr, Lock::EventWaitTimeout(0, &failed));
    EXPECT_LT(MillisecondsSince(start), 1000);
}

TEST(LockEventFailed, BootstrapperEventTimesOut)
{
    Lock::BootstrapperEvent failed; // as left by a failed creation
    // The signal is dropped rather than stored, so the wait below still takes its full time.
    Lock::EventSignal(&failed);
    const auto start = Clock::now();
    EXPECT_EQ(nullptr, Lock::EventWaitTimeout(20, &failed));
    EXPECT_GE(MillisecondsSince(start), 19);
}

TEST(LockAgentEvent, IdentifiersComeFromOneCounter)
{
    Lock::AgentEvent a, b;
    Lock::EventCreate(&a);
    Lock::EventInit(&b);
    EXPECT_NE(0u, a.identifier);
    // Creation and initialisation draw from the same counter, so the identifiers are consecutive
    // as long as no other event is made in between.
    EXPECT_EQ(a.identifier + 1, b.identifier);
    Lock::EventDestroy(&a);
    Lock::EventDestroy(&b);
}

TEST(LockBootstrapperEvent, PrivateNamedSemaphoresAreUnlinkedAndIndependent)
{
    std::vector<Lock::BootstrapperEvent> events(64);
    for (auto& event : events) {
        Lock::EventCreate(&event);
        ASSERT_NE(nullptr, event.semaphore.handle);
        unsigned stamp;
        char tail;
        // A result of 1 means the stamp was read and the trailing character was not, so the name
        // ends right after its hexadecimal digits.
        EXPECT_EQ(1, std::sscanf(event.semaphore.name, "/com.vantrell.event-%8x%c", &stamp, &tail))
            << event.semaphore.name;
        // Opening without the create flag fails because the name has already been removed, while
        // the handle stays usable, as the signal below shows.
        EXPECT_EQ(SEM_FAILED, sem_open(event.semaphore.name, 0));
        EXPECT_EQ(ENOENT, errno);
    }
    Lock::EventSignal(&events[10]);
    // If two events shared a semaphore, the signal could be taken through another index. Only
    // index 10 may receive it.
    for (size_t i = 0; i < events.size(); ++i)
        EXPECT_EQ(i == 10, Lock::EventWaitTimeout(0, &events[i]) != nullptr) << i;
    for (auto& event : events)
        Lock::EventDestroy(&event);
}

namespace {
// Feeds a fixed series of stamps to the creation code and counts how many were drawn. The series
// must hold at least as many entries as there are attempts.
struct StampSequence {
    std::vector<uint32_t> stamps;
    size_t next = 0;
};
uint32_t NextStamp(void* context)
{
    auto* sequence = static_cast<StampSequence*>(context);
    return sequence->stamps[sequence->next++];
}
} // namespace

TEST(LockBootstrapperEvent, NameClashTakesANewStamp)
{
    // Holds a name the way a racing creator would between its open and its unlink.
    const uint32_t taken = 0xA0000000u | static_cast<uint32_t>(getpid() & 0xFFFFFF);
    char takenName[64];
    std::snprintf(takenName, sizeof takenName, "/com.vantrell.event-%08x", taken);
    sem_t* holder = sem_open(takenName, O_CREAT | O_EXCL, 0600, 0u);
    ASSERT_NE(SEM_FAILED, holder);

    // The first two stamps hit the held name and the third is free, so creation must draw exactly
    // three and end up with the name for taken + 1.
    StampSequence sequence{{taken, taken, taken + 1}};
    Platform::NamedSemaphore created;
    const bool ok = Platform::NamedSemaphoreCreate(&created, "com.vantrell.event-", NextStamp, &sequence);
    // The held name is released before the assertion, because a named semaphore outlives the
    // process and a fatal failure would leave it behind.
    sem_close(holder);
    sem_unlink(takenName);

    ASSERT_TRUE(ok);
    EXPECT_EQ(3u, sequence.next);
    char expected[64];
    std::snprintf(expected, sizeof expected, "/com.vantrell.event-%08x", taken + 1);
    EXPECT_STREQ(expected, created.name);
    Platform::NamedSemaphoreClose(&created);
}

// ---- Counting semaphores

template <typename S>
class LockSemaphore : public ::testing::Test {
protected:
    void SetUp() override { Lock::SemaphoreCreate(&semaphore); }
    void TearDown() override { Lock::SemaphoreDestroy(&semaphore); }
    S semaphore;
};

using SemaphoreForms = ::testing::Types<Lock::AgentSemaphore, Lock::BootstrapperSemaphore>;
TYPED_TEST_SUITE(LockSemaphore, SemaphoreForms);

TYPED_TEST(LockSemaphore, CountsSignalsAndTimesOut)
{
    EXPECT_EQ(nullptr, Lock::SemaphoreWaitTimeout(0, &this->semaphore));
    Lock::SemaphoreSignal(&this->semaphore);
    // Unlike an event, a semaphore keeps both signals: the zero wait takes one, the untimed wait
    // takes the other, and the next wait finds none and times out.
    Lock::SemaphoreSignal(&this->semaphore);
    EXPECT_EQ(&this->semaphore, Lock::SemaphoreWaitTimeout(0, &this->semaphore));
    Lock::SemaphoreWait(&this->semaphore);
    const auto start = Clock::now();
    EXPECT_EQ(nullptr, Lock::SemaphoreWaitTimeout(20, &this->semaphore));
    EXPECT_GE(MillisecondsSince(start), 19);

    std::thread signaller([this] {
        Thread::Sleep(20);
        Lock::SemaphoreSignal(&this->semaphore);
    });
    EXPECT_EQ(&this->semaphore, Lock::SemaphoreWaitTimeout(10000, &this->semaphore));
    signaller.join();
}

// ---- The build's own selection

TEST(LockApi, EventAndSemaphoreOfThisBuild)
{
#ifdef VANTRELL_BOOTSTRAPPER
    // Checked at compile time, so a wrong alias stops the build instead of failing a run.
    static_assert(std::is_same_v<Lock::Event, Lock::BootstrapperEvent>);
#else
    static_assert(std::is_same_v<Lock::Event, Lock::AgentEvent>);
    static_assert(std::is_same_v<Lock::Semaphore, Lock::AgentSemaphore>);
#endif
    Lock::Event event;
    Lock::EventInit(&event);
    Lock::EventSignal(&event);
    EXPECT_EQ(&event, Lock::EventWaitTimeout(0, &event));
    EXPECT_EQ(nullptr, Lock::EventWaitTimeout(1, &event));
    Lock::EventDestroy(&event);
}

TEST(LockOnceMutex, ConcurrentFirstUsersShareOneConstructedMutex)
{
    static Vantrell::Lock::OnceMutex record;
    Vantrell::Lock::MutexConstructAt(nullptr); // nothing for a null record
    std::atomic<int> inside{0};
    std::atomic<int> overlap{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                Vantrell::Lock::Mutex* mutex = Vantrell::Lock::OnceMutexGet(&record);
                Vantrell::Lock::MutexLock(mutex);
                // fetch_add returns the previous value, so anything but 0 means another thread is
                // between lock and unlock. That would happen if first users were given different
                // mutexes.
                if (inside.fetch_add(1) != 0)
                    overlap.fetch_add(1);
                inside.fetch_sub(1);
                Vantrell::Lock::MutexUnlock(mutex);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(overlap.load(), 0);
    // The four threads make 800 requests in total, yet the record is marked done once and stays at
    // 1.
    EXPECT_EQ(record.once.done.load(), 1);
}
