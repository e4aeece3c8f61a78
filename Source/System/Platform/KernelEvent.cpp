#include "System/Platform/KernelEvent.h"

#include "System/Platform/MonotonicClock.h"
#include "System/Platform/Sleep.h"

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace Vantrell::Platform {

bool KernelEventCreate(KernelEvent* event)
{
    // Non-semaphore mode: one read returns and clears every pending signal.
    event->fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return event->fd >= 0;
}

void KernelEventSignal(KernelEvent* event)
{
    if (event->fd < 0)
        return;
    const uint64_t one = 1;
    while (write(event->fd, &one, sizeof one) == -1 && errno == EINTR) {
    }
}

bool KernelEventWait(KernelEvent* event, int64_t timeoutMs)
{
    if (event->fd < 0) {
        // Nothing can signal it: a timed wait still takes its time, so that a polling loop
        // around it does not spin.
        if (timeoutMs > 0)
            SleepMicroseconds(static_cast<uint64_t>(timeoutMs) * 1000u);
        return false;
    }
    const bool unlimited = timeoutMs < 0;
    const uint64_t deadline = unlimited ? 0 : MonotonicNanoseconds() + static_cast<uint64_t>(timeoutMs) * 1000000u;
    for (;;) {
        int waitMs = -1;
        if (!unlimited) {
            const uint64_t now = MonotonicNanoseconds();
            const uint64_t leftNs = now < deadline ? deadline - now : 0;
            // Round up so that a wait never ends before its time-out.
            const uint64_t leftMs = (leftNs + 999999) / 1000000;
            waitMs = leftMs > INT32_MAX ? INT32_MAX : static_cast<int>(leftMs);
        }
        pollfd pfd{event->fd, POLLIN, 0};
        const int ready = poll(&pfd, 1, waitMs);
        if (ready < 0 && errno != EINTR)
            return false;
        if (ready > 0) {
            if (pfd.revents & (POLLERR | POLLNVAL))
                return false;
            uint64_t count;
            if (read(event->fd, &count, sizeof count) == static_cast<ssize_t>(sizeof count))
                return true;
            if (errno != EAGAIN && errno != EINTR)
                return false;
            // Another waiter took the signal first: keep waiting.
        }
        if (!unlimited && MonotonicNanoseconds() >= deadline)
            return false;
    }
}

void KernelEventDestroy(KernelEvent* event)
{
    if (event->fd >= 0)
        close(event->fd);
    event->fd = -1;
}

} // namespace Vantrell::Platform
