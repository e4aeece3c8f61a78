/*
 * Changes signal masks and dispositions, and turns blocked signals into return values of
 * SignalWaiter::Wait. The signals have to be blocked before Open's descriptor can serve them,
 * otherwise their normal disposition takes them first. Wait watches two descriptors, a signalfd
 * for the signals and an eventfd that Wake writes to from other threads.
 */
#include "System/Platform/Signals.h"

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace Vantrell::Platform {
namespace {

bool MakeSet(std::initializer_list<int> signals, sigset_t* set)
{
    sigemptyset(set);
    for (int signal : signals)
        if (sigaddset(set, signal) != 0)
            return false;
    return true;
}

} // namespace

bool BlockSignals(std::initializer_list<int> signals)
{
    sigset_t set;
    return MakeSet(signals, &set) && pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

bool IsSignalBlocked(int signal)
{
    // With a null new set the call changes nothing and only reports the current mask.
    sigset_t current;
    return pthread_sigmask(SIG_BLOCK, nullptr, &current) == 0 && sigismember(&current, signal) == 1;
}

bool IgnoreSignal(int signal)
{
    struct sigaction action = {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    return sigaction(signal, &action, nullptr) == 0;
}

bool SignalWaiter::Open(std::initializer_list<int> signals)
{
    Close();
    sigset_t set;
    if (!MakeSet(signals, &set))
        return false;
    signalFd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Both descriptors are needed; Close releases whichever one did open.
    if (signalFd_ < 0 || wakeFd_ < 0) {
        Close();
        return false;
    }
    return true;
}

int SignalWaiter::Wait()
{
    if (signalFd_ < 0)
        return 0;
    for (;;) {
        signalfd_siginfo info;
        // The read comes before the poll, and being non-blocking it fails with EAGAIN when nothing
        // is pending. This order is what lets a pending signal win over a wake.
        const ssize_t got = read(signalFd_, &info, sizeof info);
        if (got == static_cast<ssize_t>(sizeof info))
            return static_cast<int>(info.ssi_signo);
        if (got < 0 && errno != EAGAIN && errno != EINTR)
            return 0;

        pollfd waits[2] = {{signalFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        const int ready = poll(waits, 2, -1);
        if (ready < 0 && errno != EINTR)
            return 0;
        // When both descriptors are ready the loop goes round and reads the signal first.
        if (ready > 0 && !(waits[0].revents & POLLIN) && (waits[1].revents & (POLLIN | POLLERR | POLLHUP)))
            return 0; // woken and no signal pending; the wake count stays set for later waits
    }
}

void SignalWaiter::Wake()
{
    if (wakeFd_ < 0)
        return;
    const uint64_t one = 1;
    ssize_t written;
    do
        written = write(wakeFd_, &one, sizeof one);
    while (written < 0 && errno == EINTR);
}

void SignalWaiter::Close()
{
    if (signalFd_ >= 0)
        close(signalFd_);
    if (wakeFd_ >= 0)
        close(wakeFd_);
    // Resetting to -1 lets Close run again, as it does in the destructor and at the start of Open.
    signalFd_ = -1;
    wakeFd_ = -1;
}

} // namespace Vantrell::Platform
