#pragma once
// Starting programs and waiting for them: posix_spawn with an argument vector (never a
// shell), and a bounded wait on a process descriptor (pidfd).
//
// Every child starts with the default disposition of every signal and an empty signal
// mask (so one that the parent ignores, such as SIGPIPE, is not ignored in the child), and
// with only descriptors 0 to 2 open: the parent's sockets and files are never inherited.
#include <cstdint>
#include <string>
#include <vector>

namespace Vantrell::Platform {

struct SpawnOptions {
    const char* workingDirectory = nullptr; // null: the parent's
    bool searchPath = false;                // a program name without '/' is looked up in PATH
    bool newSession = false;                // the child leads a session of its own (setsid)
    // Both >= 0: the child drops its supplementary groups and takes this group and user
    // (setresgid, setresuid) before it executes the program. Needs root.
    int64_t userId = -1;
    int64_t groupId = -1;
};

// Starts program with arguments as its whole argument vector (argument 0 included). On
// success returns 0 and stores the process id; otherwise returns the errno, also when the
// program could not be executed.
int SpawnProcess(const char* program, const std::vector<std::string>& arguments, const SpawnOptions& options,
                 int32_t* pid);

// A child being waited for. The descriptor is -1 where the kernel has no pidfd; waits then
// poll waitpid every 10 ms.
struct ChildHandle {
    int32_t pid = -1;
    int pidfd = -1;
};

bool OpenChild(int32_t pid, ChildHandle* child);
void CloseChild(ChildHandle* child);

enum class WaitOutcome {
    Ended,      // the child has ended and was collected; *status holds its wait status
    Lost,       // the child is gone without a status (collected elsewhere, or not a child)
    TimedOut,   // the child still runs
};

// Waits at most timeoutMs (>= 0) for the child to end.
WaitOutcome WaitChild(ChildHandle* child, int timeoutMs, int* status);

// Collects the child if it has ended, without waiting. True when it is gone (collected now,
// or not a child of this process any more).
bool TryCollectChild(int32_t pid);

} // namespace Vantrell::Platform
