#pragma once
// Process-private counting semaphore (unnamed POSIX semaphore).
#include <cstdint>
#include <semaphore.h>

namespace Vantrell::Platform {

struct CountingSemaphore {
    sem_t sem;
    bool valid = false;
};

bool CountingSemaphoreCreate(CountingSemaphore* sem); // initial count 0
void CountingSemaphorePost(CountingSemaphore* sem);
// Waits without limit, resuming after signals; false at once for a failed semaphore.
bool CountingSemaphoreWait(CountingSemaphore* sem);
// Waits at most timeoutMs on the monotonic clock; false when the time ran out.
bool CountingSemaphoreWaitTimeout(CountingSemaphore* sem, uint32_t timeoutMs);
void CountingSemaphoreDestroy(CountingSemaphore* sem);

} // namespace Vantrell::Platform
