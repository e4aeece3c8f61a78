#pragma once
// Signals served on a thread of their own instead of in a signal handler. The signals are
// blocked in every thread (block them before the first thread starts: new threads inherit
// the mask) and read from a signalfd by one waiting thread, where any code may run.
#include <csignal>
#include <initializer_list>

namespace Vantrell::Platform {

// Blocks the signals in the calling thread; true when the mask was changed.
bool BlockSignals(std::initializer_list<int> signals);
// Whether the signal is blocked in the calling thread.
bool IsSignalBlocked(int signal);
// Sets the signal to be ignored process-wide; true when that worked.
bool IgnoreSignal(int signal);

// Waits for a set of blocked signals. One thread waits; any thread may wake it.
class SignalWaiter {
public:
    SignalWaiter() = default;
    ~SignalWaiter() { Close(); }
    SignalWaiter(const SignalWaiter&) = delete;
    SignalWaiter& operator=(const SignalWaiter&) = delete;

    // Opens the waiter for the signals; false when it cannot (nothing is left open).
    bool Open(std::initializer_list<int> signals);
    bool IsOpen() const { return signalFd_ >= 0; }
    // Blocks until one of the signals is pending (returns its number and takes it) or Wake
    // was called (returns 0, and keeps returning 0). A pending signal is taken before a
    // wake is seen. 0 as well on an error or when the waiter is not open.
    int Wait();
    // Makes the current and every later Wait return 0 once no signal is pending.
    void Wake();
    void Close();

private:
    int signalFd_ = -1;
    int wakeFd_ = -1;
};

} // namespace Vantrell::Platform
