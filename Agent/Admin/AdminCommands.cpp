/*
 * The folder, move, permission, preallocate and link commands take no notice of their arguments:
 * each one adds one to a shared counter and returns the shared configured result. ExecuteBinary
 * stands apart, as it really starts the program and waits for it, and it neither reads that result
 * nor adds to the count. Both shared values are relaxed atomics, so any thread may set or read
 * them, but they order no other memory.
 */
#include "Agent/Admin/AdminCommands.h"

#include <atomic>
#include <cerrno>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace Agent::Admin {
namespace {

std::atomic<int> gResult{kResultDisabled};
std::atomic<uint32_t> gCount{0};

int Answer()
{
    gCount.fetch_add(1, std::memory_order_relaxed);
    return gResult.load(std::memory_order_relaxed);
}

} // namespace

int ExecuteBinary(const std::string& path, const std::vector<std::string>& arguments, bool, bool)
{
    // The array borrows the characters of path and arguments, which must stay alive and unchanged
    // until the spawn returns.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const int failed = ::geteuid() == 0 ? kResultFailed : 0;
    pid_t pid = -1;
    if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
        return failed;
    int status = 0;
    // A handled signal can break off the wait with EINTR, so it is tried again; otherwise the
    // child would be left unreaped.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return failed;
    }
    // Exit code 0 gives 3. Exit code 1 or death by a signal gives 4 as root and 0 otherwise.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? kResultDone : failed;
}

int CreateFolder(const std::string&) { return Answer(); }
int DeleteFolder(const std::string&) { return Answer(); }
int MovePath(const std::string&, const std::string&) { return Answer(); }
int FixFilePermissions(const std::string&) { return Answer(); }
int FixFolderPermissions(const std::string&) { return Answer(); }
int PreallocateFile(const std::string&, uint64_t, int) { return Answer(); }
int CreateLink(const std::string&, const std::string&, const std::string&, const std::string&, const std::string&,
               const std::string&)
{
    return Answer();
}
void PingAdminAgent() {}

void SetCommandResult(int result) { gResult.store(result, std::memory_order_relaxed); }
int GetCommandResult() { return gResult.load(std::memory_order_relaxed); }
uint32_t GetCommandCount() { return gCount.load(std::memory_order_relaxed); }
void ResetCommandCount() { gCount.store(0, std::memory_order_relaxed); }

} // namespace Agent::Admin
