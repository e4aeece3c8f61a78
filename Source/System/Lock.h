#pragma once
// Reference counts, atomics, recursive mutexes, run-once records, events and semaphores.
#include "System/Platform/CountingSemaphore.h"
#include "System/Platform/KernelEvent.h"
#include "System/Platform/NamedSemaphore.h"

#include <atomic>
#include <cstdint>
#include <pthread.h>

namespace Vantrell::Lock {

// ---- Atomic operations on 32-bit words; each is a full barrier.

inline uint32_t AtomicIncrement(std::atomic<uint32_t>* word) { return word->fetch_add(1) + 1; }
inline uint32_t AtomicDecrement(std::atomic<uint32_t>* word) { return word->fetch_sub(1) - 1; }
inline int32_t AtomicIncrement(std::atomic<int32_t>* word) { return word->fetch_add(1) + 1; }
inline int32_t AtomicDecrement(std::atomic<int32_t>* word) { return word->fetch_sub(1) - 1; }
// True when the word held oldValue and now holds newValue.
inline bool CompareAndSwap(uint32_t oldValue, uint32_t newValue, std::atomic<uint32_t>* word)
{
    return word->compare_exchange_strong(oldValue, newValue);
}
inline bool CompareAndSwap(int32_t oldValue, int32_t newValue, std::atomic<int32_t>* word)
{
    return word->compare_exchange_strong(oldValue, newValue);
}

// ---- Reference counting

// Base of every shared object. The count is 0 after construction; the creator takes the
// first reference. The release that reaches 0 deletes the object on the releasing thread.
class RefCounted {
public:
    RefCounted() = default;
    RefCounted(const RefCounted&) = delete;
    RefCounted& operator=(const RefCounted&) = delete;
    virtual ~RefCounted();

    uint32_t AddRef() { return AtomicIncrement(&count_); }
    uint32_t Release()
    {
        const uint32_t left = AtomicDecrement(&count_);
        if (left == 0)
            delete this;
        return left;
    }
    uint32_t RefCount() const { return count_.load(); }

private:
    std::atomic<uint32_t> count_{0};
};

// ---- Recursive mutex. Every mutex is recursive: the owner may lock it again and must
// unlock it as often as it locked it. The functions return what the POSIX calls return.

struct Mutex {
    pthread_mutex_t native;
};

int MutexInit(Mutex* mutex);
int MutexLock(Mutex* mutex);
int MutexUnlock(Mutex* mutex);
int MutexDestroy(Mutex* mutex);
// The mutex when locked, null when it could not be had within the milliseconds
// (0: a single attempt). Polls every 1 ms.
Mutex* MutexTryLock(uint32_t milliseconds, Mutex* mutex);
Mutex* MutexTryLockNow(Mutex* mutex);

// ---- Run once

struct OnceFlag {
    std::atomic<uint8_t> done{0};       // set when the initialiser has returned
    std::atomic<uint32_t> entries{0};   // callers that found the flag not done
};

using OnceFunction = void (*)(void* argument);
// Runs initialiser(argument) exactly once per flag. Latecomers poll every 1 ms and return
// only after the initialiser has finished.
void CallOnce(OnceFlag* flag, OnceFunction initialiser, void* argument);

// A mutex made on first use: a run-once record with the mutex right after it.
struct OnceMutex {
    OnceFlag once;
    Mutex mutex;
};
// The initialiser for CallOnce(&record->once, MutexConstructAt, record): constructs the
// mutex that follows the run-once record (a OnceMutex); nothing for a null record.
void MutexConstructAt(void* record);
// The mutex of the record, constructed by the first caller.
inline Mutex* OnceMutexGet(OnceMutex* record)
{
    CallOnce(&record->once, MutexConstructAt, record);
    return &record->mutex;
}

// ---- Events: auto-reset; one signal releases one wait, signals nobody waits for leave
// the event signalled once. Any thread may signal or wait.
//
// Two forms exist: the agent's on a kernel event, the setup program's on a private named
// semaphore. Both are always built; Event and the Event* calls select the agent's form,
// or the setup program's when VANTRELL_BOOTSTRAPPER is defined (which must then be defined
// for every user of the library as well).

struct AgentEvent {
    Platform::KernelEvent kernel;
    uint32_t identifier = 0; // from a process-wide counter, first event 1
};

struct BootstrapperEvent {
    Platform::NamedSemaphore semaphore; // named "com.vantrell.event-%08x", unlinked at once
};

// False when the event could not be created; the caller must not rely on it then. Such an
// event is never signalled: a wait with a time-out sleeps that long and answers null, a
// wait without one returns at once.
bool EventCreate(AgentEvent* event);
bool EventInit(AgentEvent* event);
void EventSignal(AgentEvent* event);
void EventWait(AgentEvent* event);
// The event when it was signalled (the signal is consumed), null on time-out or failure.
AgentEvent* EventWaitTimeout(uint32_t milliseconds, AgentEvent* event);
void EventDestroy(AgentEvent* event);

// A failed creation leaves an event that is never signalled: timed waits run out.
void EventCreate(BootstrapperEvent* event);
void EventInit(BootstrapperEvent* event);
// Consumes a pending signal first, so that at most one is pending.
void EventSignal(BootstrapperEvent* event);
void EventWait(BootstrapperEvent* event);
// 0: a single attempt; otherwise polls every 1 ms on the tick count.
BootstrapperEvent* EventWaitTimeout(uint32_t milliseconds, BootstrapperEvent* event);
void EventDestroy(BootstrapperEvent* event);

// ---- Counting semaphores (initial count 0), the same two forms.

struct AgentSemaphore {
    Platform::CountingSemaphore semaphore;
    uint32_t identifier = 0; // from a second process-wide counter
};

struct BootstrapperSemaphore {
    Platform::NamedSemaphore semaphore; // named "com.vantrell.sem-%08x", unlinked at once
};

void SemaphoreCreate(AgentSemaphore* semaphore);
void SemaphoreSignal(AgentSemaphore* semaphore);
void SemaphoreWait(AgentSemaphore* semaphore);
AgentSemaphore* SemaphoreWaitTimeout(uint32_t milliseconds, AgentSemaphore* semaphore);
void SemaphoreDestroy(AgentSemaphore* semaphore);

void SemaphoreCreate(BootstrapperSemaphore* semaphore);
void SemaphoreSignal(BootstrapperSemaphore* semaphore);
void SemaphoreWait(BootstrapperSemaphore* semaphore);
BootstrapperSemaphore* SemaphoreWaitTimeout(uint32_t milliseconds, BootstrapperSemaphore* semaphore);
void SemaphoreDestroy(BootstrapperSemaphore* semaphore);

#ifdef VANTRELL_BOOTSTRAPPER
using Event = BootstrapperEvent;
using Semaphore = BootstrapperSemaphore;
#else
using Event = AgentEvent;
using Semaphore = AgentSemaphore;
#endif

} // namespace Vantrell::Lock
