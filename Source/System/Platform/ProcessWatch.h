#pragma once
// Watching a running process through a descriptor that names it (a pidfd): the descriptor
// keeps naming that one process even once its pid is given to another, and tells without
// a look at /proc whether the process has ended.
#include <cstdint>

namespace Vantrell::Platform {

// A descriptor naming the process that has the pid now (close-on-exec), or -1 when there is no
// such process or the kernel has no process descriptors. The caller closes it.
int OpenProcessDescriptor(int32_t pid);
// Kills the process a descriptor names; false when the signal could not be sent.
bool KillByDescriptor(int descriptor);

// Owns a process descriptor; closes it when destroyed.
class ProcessWatch {
public:
    // A watch of the process that has the pid now; Valid() is false when there is no such
    // process or the kernel has no process descriptors.
    explicit ProcessWatch(int32_t pid);
    ~ProcessWatch();
    ProcessWatch(const ProcessWatch&) = delete;
    ProcessWatch& operator=(const ProcessWatch&) = delete;

    bool Valid() const { return descriptor_ >= 0; }
    // The watched process has ended (always true for an invalid watch). One poll, no wait.
    bool Ended() const;

private:
    int descriptor_ = -1;
};

} // namespace Vantrell::Platform
