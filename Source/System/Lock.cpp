/*
 * Builds recursive mutexes, run-once initialisation, events and semaphores on pthreads, atomics
 * and the Platform layer. Creating a mutex goes through CallOnce to make one shared attribute, so
 * CallOnce itself works without a mutex, on two atomics and short sleeps. Timed waits on mutexes
 * and named semaphores poll a try call against the tick count, while the agent's forms hand the
 * time-out down to the platform. Success comes back as the object's own pointer, running out of
 * time as null.
 */
#include "System/Lock.h"

#include "System/Time.h"

namespace Vantrell::Lock {

// Defined out of line so that the vtable is emitted with this source and not in each user of the
// header.
RefCounted::~RefCounted() = default;

// ---- Mutex

namespace {

pthread_mutexattr_t gRecursiveAttribute;
OnceFlag gRecursiveAttributeOnce;

void CreateRecursiveAttribute(void*)
{
    pthread_mutexattr_init(&gRecursiveAttribute);
    pthread_mutexattr_settype(&gRecursiveAttribute, PTHREAD_MUTEX_RECURSIVE);
}

} // namespace

int MutexInit(Mutex* mutex)
{
    // The attribute must be complete before pthread_mutex_init reads it, even when two threads
    // create their first mutexes at once.
    CallOnce(&gRecursiveAttributeOnce, CreateRecursiveAttribute, nullptr);
    return pthread_mutex_init(&mutex->native, &gRecursiveAttribute);
}

int MutexLock(Mutex* mutex) { return pthread_mutex_lock(&mutex->native); }
int MutexUnlock(Mutex* mutex) { return pthread_mutex_unlock(&mutex->native); }
int MutexDestroy(Mutex* mutex) { return pthread_mutex_destroy(&mutex->native); }

Mutex* MutexTryLockNow(Mutex* mutex)
{
    // Also succeeds when the calling thread already owns the mutex; that adds a level which needs
    // its own unlock.
    return pthread_mutex_trylock(&mutex->native) == 0 ? mutex : nullptr;
}

Mutex* MutexTryLock(uint32_t milliseconds, Mutex* mutex)
{
    if (milliseconds == 0)
        return MutexTryLockNow(mutex);
    const uint32_t start = Time::GetTickCount();
    for (;;) {
        if (MutexTryLockNow(mutex))
            return mutex;
        // Unsigned subtraction survives a wrap of the tick count: start 0xFFFFFFF0 and a reading
        // of 0x10 give 32 elapsed.
        if (Time::GetTickCount() - start >= milliseconds)
            return nullptr;
        Thread::Sleep(1);
    }
}

// ---- Run once

void MutexConstructAt(void* record)
{
    // MutexInit calls CallOnce again, but on the attribute's flag and not on this record's, so the
    // nested call does not wait for itself.
    if (record != nullptr)
        MutexInit(&static_cast<OnceMutex*>(record)->mutex);
}

void CallOnce(OnceFlag* flag, OnceFunction initialiser, void* argument)
{
    if (flag->done.load())
        return;
    // fetch_add returns the old count, so the one caller that sees 0 runs the initialiser and the
    // others wait. An initialiser that called CallOnce on its own flag would wait forever.
    if (flag->entries.fetch_add(1) == 0) {
        initialiser(argument);
        // Stored last: a thread that reads 1 may use what the initialiser built without a lock.
        flag->done.store(1);
        return;
    }
    while (!flag->done.load())
        Thread::Sleep(1);
}

// ---- Agent event

namespace {
std::atomic<uint32_t> gEventIdentifiers{0};
std::atomic<uint32_t> gSemaphoreIdentifiers{0};

// Keeps the low 32 bits of the nanosecond clock, which fit the eight hex digits of a semaphore
// name and repeat about every 4.3 seconds.
uint32_t ClockStamp(void*) { return static_cast<uint32_t>(Time::GetTickNanoseconds()); }

// Polls a try-wait every 1 ms until it succeeds or the tick count says the time ran out.
bool PollNamed(Platform::NamedSemaphore* semaphore, uint32_t milliseconds)
{
    if (milliseconds == 0)
        return Platform::NamedSemaphoreTryWait(semaphore);
    const uint32_t start = Time::GetTickCount();
    for (;;) {
        if (Platform::NamedSemaphoreTryWait(semaphore))
            return true;
        if (Time::GetTickCount() - start >= milliseconds)
            return false;
        Thread::Sleep(1);
    }
}
} // namespace

bool EventCreate(AgentEvent* event)
{
    event->identifier = AtomicIncrement(&gEventIdentifiers);
    return Platform::KernelEventCreate(&event->kernel);
}

bool EventInit(AgentEvent* event) { return EventCreate(event); }
void EventSignal(AgentEvent* event) { Platform::KernelEventSignal(&event->kernel); }
void EventWait(AgentEvent* event) { Platform::KernelEventWait(&event->kernel, -1); }

AgentEvent* EventWaitTimeout(uint32_t milliseconds, AgentEvent* event)
{
    return Platform::KernelEventWait(&event->kernel, milliseconds) ? event : nullptr;
}

void EventDestroy(AgentEvent* event) { Platform::KernelEventDestroy(&event->kernel); }

// ---- Setup program's event

void EventCreate(BootstrapperEvent* event)
{
    Platform::NamedSemaphoreCreate(&event->semaphore, "com.vantrell.event-", ClockStamp, nullptr);
}

void EventInit(BootstrapperEvent* event) { EventCreate(event); }

void EventSignal(BootstrapperEvent* event)
{
    Platform::NamedSemaphoreTryWait(&event->semaphore);
    Platform::NamedSemaphorePost(&event->semaphore);
}

void EventWait(BootstrapperEvent* event) { Platform::NamedSemaphoreWait(&event->semaphore); }

BootstrapperEvent* EventWaitTimeout(uint32_t milliseconds, BootstrapperEvent* event)
{
    return PollNamed(&event->semaphore, milliseconds) ? event : nullptr;
}

void EventDestroy(BootstrapperEvent* event) { Platform::NamedSemaphoreClose(&event->semaphore); }

// ---- Semaphores

void SemaphoreCreate(AgentSemaphore* semaphore)
{
    semaphore->identifier = AtomicIncrement(&gSemaphoreIdentifiers);
    Platform::CountingSemaphoreCreate(&semaphore->semaphore);
}

void SemaphoreSignal(AgentSemaphore* semaphore) { Platform::CountingSemaphorePost(&semaphore->semaphore); }
void SemaphoreWait(AgentSemaphore* semaphore) { Platform::CountingSemaphoreWait(&semaphore->semaphore); }

AgentSemaphore* SemaphoreWaitTimeout(uint32_t milliseconds, AgentSemaphore* semaphore)
{
    return Platform::CountingSemaphoreWaitTimeout(&semaphore->semaphore, milliseconds) ? semaphore : nullptr;
}

void SemaphoreDestroy(AgentSemaphore* semaphore) { Platform::CountingSemaphoreDestroy(&semaphore->semaphore); }

void SemaphoreCreate(BootstrapperSemaphore* semaphore)
{
    Platform::NamedSemaphoreCreate(&semaphore->semaphore, "com.vantrell.sem-", ClockStamp, nullptr);
}

// Posts without draining first, unlike EventSignal: three signals let three waits through.
void SemaphoreSignal(BootstrapperSemaphore* semaphore) { Platform::NamedSemaphorePost(&semaphore->semaphore); }
void SemaphoreWait(BootstrapperSemaphore* semaphore) { Platform::NamedSemaphoreWait(&semaphore->semaphore); }

BootstrapperSemaphore* SemaphoreWaitTimeout(uint32_t milliseconds, BootstrapperSemaphore* semaphore)
{
    return PollNamed(&semaphore->semaphore, milliseconds) ? semaphore : nullptr;
}

void SemaphoreDestroy(BootstrapperSemaphore* semaphore) { Platform::NamedSemaphoreClose(&semaphore->semaphore); }

} // namespace Vantrell::Lock
