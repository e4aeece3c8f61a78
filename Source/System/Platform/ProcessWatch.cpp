/*
 * Wraps the Linux pidfd system calls, with fallbacks that report failure when the headers lack
 * their numbers, and has ProcessWatch own one such descriptor for polling.
 */
#include "System/Platform/ProcessWatch.h"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Vantrell::Platform {

int OpenProcessDescriptor(int32_t pid)
{
#ifdef SYS_pidfd_open
    // The kernel makes the descriptor close-on-exec.
    if (pid > 0)
        return int(::syscall(SYS_pidfd_open, pid_t(pid), 0));
#else
    (void)pid;
#endif
    return -1;
}

bool KillByDescriptor(int descriptor)
{
#ifdef SYS_pidfd_send_signal
    return descriptor >= 0 && ::syscall(SYS_pidfd_send_signal, descriptor, SIGKILL, nullptr, 0) == 0;
#else
    (void)descriptor;
    return false;
#endif
}

ProcessWatch::ProcessWatch(int32_t pid) : descriptor_(OpenProcessDescriptor(pid)) {}

ProcessWatch::~ProcessWatch()
{
    if (descriptor_ >= 0)
        ::close(descriptor_);
}

bool ProcessWatch::Ended() const
{
    // Without this check poll would skip the negative descriptor and report 0, which reads as
    // still running.
    if (descriptor_ < 0)
        return true;
    // A process descriptor turns readable when its process ends.
    pollfd watched{descriptor_, POLLIN, 0};
    int ready;
    do
        ready = ::poll(&watched, 1, 0);
    while (ready < 0 && errno == EINTR);
    // 0 means still running; 1 means ended, and a poll error counts as ended too.
    return ready != 0;
}

} // namespace Vantrell::Platform
