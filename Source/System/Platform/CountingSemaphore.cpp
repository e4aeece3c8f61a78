/*
 * Wraps an unnamed semaphore with a valid flag that create sets and the other calls test, so a
 * semaphore that failed to initialize is never passed to the system. Create must come first.
 */
#include "System/Platform/CountingSemaphore.h"

#include <cerrno>
#include <ctime>

namespace Vantrell::Platform {

bool CountingSemaphoreCreate(CountingSemaphore* sem)
{
    sem->valid = sem_init(&sem->sem, 0, 0) == 0;
    return sem->valid;
}

void CountingSemaphorePost(CountingSemaphore* sem)
{
    if (sem->valid)
        sem_post(&sem->sem);
}

bool CountingSemaphoreWait(CountingSemaphore* sem)
{
    if (!sem->valid)
        return false;
    int rc;
    while ((rc = sem_wait(&sem->sem)) == -1 && errno == EINTR) {
    }
    return rc == 0;
}

bool CountingSemaphoreWaitTimeout(CountingSemaphore* sem, uint32_t timeoutMs)
{
    if (!sem->valid)
        return false;
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(timeoutMs / 1000);
    deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000;
    // With 700000000 ns on the clock, 1500 ms gives 1200000000 ns, which becomes one more second
    // and 200000000 ns.
    if (deadline.tv_nsec >= 1000000000) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000;
    }
    int rc;
    // The deadline is absolute, so resuming after a signal does not lengthen the wait.
    while ((rc = sem_clockwait(&sem->sem, CLOCK_MONOTONIC, &deadline)) == -1 && errno == EINTR) {
    }
    return rc == 0;
}

void CountingSemaphoreDestroy(CountingSemaphore* sem)
{
    if (sem->valid)
        sem_destroy(&sem->sem);
    sem->valid = false;
}

} // namespace Vantrell::Platform
