/*
 * Starts programs by one of two routes and collects them later. SpawnProcess builds the argument
 * vector, then uses fork and exec when both a user and a group are given, because posix_spawn has
 * no attribute for setting arbitrary ids, and posix_spawn otherwise. Both routes return the error
 * number as their result. A started child can then be wrapped by OpenChild, waited for with
 * WaitChild and released with CloseChild; these waits and TryCollectChild get the status through
 * Collect.
 */
#include "System/Platform/Spawn.h"

#include "System/Platform/ProcessWatch.h"

#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace Vantrell::Platform {

namespace {

// Each flag is set only after its init call has succeeded, so an early return from SpawnProcess
// destroys exactly what was initialised.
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

// fork and exec with a change of user in the child. A pipe closed on exec carries the
// child's errno back when any step before the program runs fails.
int SpawnAsUser(const char* program, char* const* argv, const SpawnOptions& options, pid_t* child)
{
    // A successful exec closes the child's write end, and the parent then reads end of file
    // instead of an error number. That is how it tells a started program from a failed one.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return errno;
    const pid_t pid = fork();
    if (pid < 0) {
        const int error = errno;
        close(report[0]);
        close(report[1]);
        return error;
    }
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        // Handlers are reset before the mask is opened below, so that no signal handler of the
        // parent can run in the child. SIGKILL and SIGSTOP refuse the change, which does no harm.
        for (int signal = 1; signal < NSIG; ++signal)
            ::signal(signal, SIG_DFL);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        int error = 0;
        if (options.newSession && setsid() < 0)
            error = errno;
        // The order matters: groups first, then the group id, the user id last. Once the user has
        // changed, the process no longer has the privilege to change its groups.
        if (!error && (setgroups(0, nullptr) != 0 ||
                       setresgid(gid_t(options.groupId), gid_t(options.groupId), gid_t(options.groupId)) != 0 ||
                       setresuid(uid_t(options.userId), uid_t(options.userId), uid_t(options.userId)) != 0))
            error = errno;
        if (!error && options.workingDirectory && chdir(options.workingDirectory) != 0)
            error = errno;
        if (!error) {
            // The write end of the pipe must survive this loop, as it still has to report a
            // failing exec.
            for (int fd = 3; fd < 1024; ++fd)
                if (fd != report[1])
                    close(fd);
            if (options.searchPath)
                execvp(program, argv);
            else
                execv(program, argv);
            // Reached only when exec failed, since a successful one does not return.
            error = errno;
        }
        (void)!write(report[1], &error, sizeof error);
        // _exit leaves out the exit handlers and stdio buffers copied from the parent, which would
        // otherwise run or be flushed a second time.
        _exit(127);
    }
    // Without this the parent would hold a write end itself, and the read below would never see
    // end of file after a successful exec.
    close(report[1]);
    int error = 0;
    ssize_t got;
    do
        got = read(report[0], &error, sizeof error);
    while (got < 0 && errno == EINTR);
    close(report[0]);
    if (got == ssize_t(sizeof error) && error != 0) {
        int status = 0;
        // The failed child is collected here because the caller never learns its process id;
        // otherwise it would stay a zombie.
        waitpid(pid, &status, 0);
        return error;
    }
    *child = pid;
    return 0;
}

} // namespace

int SpawnProcess(const char* program, const std::vector<std::string>& arguments, const SpawnOptions& options,
                 int32_t* pid)
{
    if (!program || !*program || arguments.empty())
        return EINVAL;

    std::vector<char*> argv;
    // The entries point into the strings of arguments, so those must stay unchanged until the
    // program has been started.
    argv.reserve(arguments.size() + 1);
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    if (options.userId >= 0 && options.groupId >= 0) {
        pid_t child = -1;
        const int error = SpawnAsUser(program, argv.data(), options, &child);
        if (error)
            return error;
        *pid = int32_t(child);
        return 0;
    }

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
    // The folder change happens in the child before the exec, so a relative program path is
    // resolved from the new folder, as it is after the chdir in SpawnAsUser.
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
    child->pidfd = OpenProcessDescriptor(pid);
    return true;
}

void CloseChild(ChildHandle* child)
{
    if (child->pidfd >= 0)
        close(child->pidfd);
    // With both fields back at -1, a second CloseChild does nothing.
    child->pidfd = -1;
    child->pid = -1;
}

namespace {

// waitpid without blocking: Ended with the status, Lost when it is no child, TimedOut while
// it runs.
WaitOutcome Collect(int32_t pid, int* status)
{
    // Repeats only when a signal interrupted waitpid; any other outcome returns at once.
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
    // A look before any waiting finds a child that has already ended, also with a time limit of 0.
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
    // The last sleep is shortened to what is left: 25 ms becomes sleeps of 10, 10 and 5 ms, with a
    // look at the child after each.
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
