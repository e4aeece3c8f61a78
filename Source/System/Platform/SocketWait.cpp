/*
 * Copies the caller's entries into a pollfd array, waits once in ppoll and writes the results back
 * into the same entries. The index ties the two arrays together, so skipped entries keep their
 * place.
 */
#include "System/Platform/SocketWait.h"

#include <cerrno>
#include <memory>
#include <poll.h>
#include <time.h>

namespace Vantrell::Platform {

int WaitForDescriptors(WaitEntry* entries, size_t count, int64_t timeoutMicroseconds) {
    constexpr size_t kOnStack = 64;
    pollfd stackFds[kOnStack];
    std::unique_ptr<pollfd[]> heapFds;
    pollfd* fds = stackFds;
    if (count > kOnStack) {
        heapFds.reset(new pollfd[count]);
        fds = heapFds.get();
    }
    for (size_t i = 0; i < count; ++i) {
        WaitEntry& e = entries[i];
        // Cleared before the wait, so that a time-out leaves no flag from an earlier call.
        e.readable = e.writable = false;
        fds[i].fd = e.fd; // a negative descriptor is ignored by poll
        fds[i].events = static_cast<short>((e.wantRead ? POLLIN : 0) | (e.wantWrite ? POLLOUT : 0));
        fds[i].revents = 0;
    }

    timespec limit{};
    timespec* limitPtr = nullptr;
    if (timeoutMicroseconds >= 0) {
        limit.tv_sec = static_cast<time_t>(timeoutMicroseconds / 1000000);
        // The rest below a full second, in nanoseconds: 2500000 gives 2 s and 500000000 ns.
        limit.tv_nsec = static_cast<long>((timeoutMicroseconds % 1000000) * 1000);
        limitPtr = &limit;
    }
    int result = ppoll(fds, count, limitPtr, nullptr);
    if (result <= 0)
        return result;

    int ready = 0;
    for (size_t i = 0; i < count; ++i) {
        short got = fds[i].revents;
        if (got & POLLNVAL) {
            errno = EBADF;
            return -1;
        }
        WaitEntry& e = entries[i];
        e.readable = e.wantRead && (got & (POLLIN | POLLHUP | POLLERR));
        e.writable = e.wantWrite && (got & (POLLOUT | POLLERR));
        // An entry that is ready both ways counts once.
        if (e.readable || e.writable)
            ++ready;
    }
    return ready;
}

} // namespace Vantrell::Platform
