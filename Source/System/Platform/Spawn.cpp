#include "System/Platform/Spawn.h"

#include <cerrno>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace Vantrell::Platform {

namespace {

struct SpawnSetup {
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    bool haveAttributes = false;
    bool haveActions = false;

    ~SpawnSetup()
    {
        if (haveActions)
            posix_spawn_file_actions_destroy(&actions);
        if (haveAttributes)
            posix_spawnattr_destroy(&attributes);
    }
};

} // namespace

int SpawnProcess(const char* program, const std::vector<std::string>& arguments, const SpawnOptions& options,
                 int32_t* pid)
{
    if (!program || !*program || arguments.empty())
        return EINVAL;

    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    SpawnSetup setup;
    int error = posix_spawnattr_init(&setup.attributes);
    if (error)
        return error;
    setup.haveAttributes = true;
    error = posix_spawn_file_actions_init(&setup.actions);
    if (error)
        return error;
    setup.haveActions = true;

    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (options.newSession)
        flags |= POSIX_SPAWN_SETSID;
    if ((error = posix_spawnattr_setsigdefault(&setup.attributes, &all)) ||
        (error = posix_spawnattr_setsigmask(&setup.attributes, &none)) ||
        (error = posix_spawnattr_setflags(&setup.attributes, flags)))
        return error;
    if (options.workingDirectory &&
        (error = posix_spawn_file_actions_addchdir_np(&setup.actions, options.workingDirectory)))
        return error;
    if ((error = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3)))
        return error;

    pid_t child = -1;
    error = options.searchPath
                ? posix_spawnp(&child, program, &setup.actions, &setup.attributes, argv.data(), environ)
                : posix_spawn(&child, program, &setup.actions, &setup.attributes, argv.data(), environ);
    if (error)
        return error;
    *pid = int32_t(child);
    return 0;
}

bool OpenChild(int32_t pid, ChildHandle* child)
{
    if (pid <= 0)
        return false;
    child->pid = pid;
#ifdef SYS_pidfd_open
    child->pidfd = int(syscall(SYS_pidfd_open, pid_t(pid), 0));
#else
    child->pidfd = -1;
#endif
    return true;
}

void CloseChild(ChildHandle* child)
{
    if (child->pidfd >= 0)
        close(child->pidfd);
    child->pidfd = -1;
    child->pid = -1;
}

namespace {

// waitpid without blocking: Ended with the status, Lost when it is no child, TimedOut while
// it runs.
WaitOutcome Collect(int32_t pid, int* status)
{
    for (;;) {
        int waitStatus = 0;
        const pid_t got = waitpid(pid_t(pid), &waitStatus, WNOHANG);
        if (got == pid_t(pid)) {
            *status = waitStatus;
            return WaitOutcome::Ended;
        }
        if (got == 0)
            return WaitOutcome::TimedOut;
        if (errno != EINTR)
            return WaitOutcome::Lost;
    }
}

} // namespace

WaitOutcome WaitChild(ChildHandle* child, int timeoutMs, int* status)
{
    if (timeoutMs < 0)
        timeoutMs = 0;
    WaitOutcome outcome = Collect(child->pid, status);
    if (outcome != WaitOutcome::TimedOut || timeoutMs == 0)
        return outcome;
    if (child->pidfd >= 0) {
        // The descriptor becomes readable when the process has ended.
        pollfd entry = {child->pidfd, POLLIN, 0};
        if (poll(&entry, 1, timeoutMs) > 0)
            return Collect(child->pid, status);
        return WaitOutcome::TimedOut;
    }
    for (int left = timeoutMs; left > 0; left -= 10) {
        usleep(useconds_t(left < 10 ? left : 10) * 1000);
        outcome = Collect(child->pid, status);
        if (outcome != WaitOutcome::TimedOut)
            return outcome;
    }
    return WaitOutcome::TimedOut;
}

bool TryCollectChild(int32_t pid)
{
    int status = 0;
    return Collect(pid, &status) != WaitOutcome::TimedOut;
}

} // namespace Vantrell::Platform
