/*
 * Starts a product's game, follows its process and ends it. Launch() starts the program, builds
 * the session and gives a background thread a raw pointer to it; that thread finds a launcher's
 * child through CheckChildPid() and then brings the game's process to the front. Both sides work
 * on the one GameSessionRecord: once childPid is set, GetPid(), IsSameProcess() and Kill() turn
 * from the launcher to the child. The destructor stops and joins the thread before the record
 * goes. IsRunning() goes by program path, while Kill() also needs the exact process, known by
 * descriptor or by path and start time.
 */
#include "Agent/Products/GameSession.h"

#include "Agent/Core/AgentLog.h"
#include "Agent/Core/AgentUtil.h"
#include "System/Platform/BundleLocation.h"
#include "System/Platform/ProcessWatch.h"
#include "System/Platform/ProcFs.h"
#include "System/Process.h"
#include "System/SystemInfo.h"

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace Agent {

GameSession::GameSession(int32_t pid, const std::string& launchPath, const std::string& launchArguments,
                         bool hasChild, bool run64bit, Vantrell::Time::Timestamp startTime)
{
    record_.pid = pid;
    record_.launchPath = launchPath;
    record_.launchArguments = launchArguments;
    // std::remove() only moves the kept characters forward, so erase() has to cut off the leftover
    // tail. The stored text no longer shows where quotes stood.
    record_.launchArguments.erase(
        std::remove(record_.launchArguments.begin(), record_.launchArguments.end(), '"'),
        record_.launchArguments.end());
    record_.hasChild = hasChild;
    record_.run64bit = run64bit;
    // A given start time is kept as it is, so a later process with a reused pid is not mistaken
    // for this one. With no valid pid there is nothing to read and the value stays 0, which makes
    // IsSameProcess() answer false.
    record_.startTime = startTime != 0 || pid <= 0 ? startTime : Vantrell::Process::GetStartTime(pid);
}

GameSession::~GameSession()
{
    // The thread holds a plain pointer to this session, so it has to be finished before the
    // members are destroyed. Setting stop first keeps the join short: the thread's pauses look at
    // the flag every 50 ms.
    record_.stop = true;
    if (record_.bringToFront) {
        Vantrell::Thread::Join(record_.bringToFront);
        Vantrell::Thread::Release(record_.bringToFront);
    }
    if (record_.pidfd >= 0)
        close(record_.pidfd);
}

bool GameSession::IsRunning() const
{
    if (record_.launchPath.empty())
        return false;
    if (Vantrell::Process::IsApplicationRunning(record_.launchPath.c_str(), false))
        return true;
    if (!record_.hasChild)
        return false;
    // While the thread still searches, a launcher may have ended before its child is known.
    // Answering true here keeps the session from looking finished in that gap; childSearchDone
    // closes it whether or not a child turned up.
    if (!record_.childSearchDone)
        return true;
    return !record_.childPath.empty() && Vantrell::Process::IsApplicationRunning(record_.childPath.c_str(), false);
}

int32_t GameSession::GetPid() const { return record_.childPid != 0 ? record_.childPid : record_.pid; }

bool GameSession::IsSameProcess() const
{
    // An unknown start time counts as a mismatch, so without one the pid cannot pass as the
    // recorded process.
    const int32_t pid = GetPid();
    if (pid <= 0 || record_.startTime == 0)
        return false;
    return Vantrell::Process::GetStartTime(pid) == record_.startTime;
}

namespace {

// Together these give about 10 seconds (40 x 250 ms) for finding the child, and as long again for
// bringing the process to the front.
constexpr int kFrontAttempts = 40;
constexpr uint32_t kFrontPauseMs = 250;

// The executable that a launch path stands for, links resolved: the bundle's for a folder.
std::string ResolvedExecutable(const std::string& path)
{
    // Backslashes are turned into slashes first, since stat() and realpath() would take them as
    // part of a file name.
    std::string location = path;
    std::replace(location.begin(), location.end(), '\\', '/');
    struct stat info {};
    if (stat(location.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
        location = Vantrell::Platform::BundleExecutablePath(location);
    char resolved[PATH_MAX];
    // realpath() fails for a path that does not exist; the caller then gets an empty text instead
    // of an unresolved path.
    return !location.empty() && realpath(location.c_str(), resolved) ? std::string(resolved) : std::string();
}

// True when the process runs the program of the path: the same executable, or one inside
// the bundle folder that the path names.
bool RunsProgramOf(int32_t pid, const std::string& path)
{
    std::string running;
    if (path.empty() || !Vantrell::Platform::ReadProcessExecutable(pid, &running))
        return false;
    if (running == ResolvedExecutable(path))
        return true;
    char bundle[PATH_MAX];
    std::string location = path;
    std::replace(location.begin(), location.end(), '\\', '/');
    if (!realpath(location.c_str(), bundle))
        return false;
    // The closing slash keeps the match to whole folder names: "/Games/Foo.app/" is the start of
    // "/Games/Foo.app/Contents/MacOS/Foo" but not of "/Games/Foo.app2/Foo". When the path names a
    // file, nothing can lie below it and the test fails.
    const std::string prefix = std::string(bundle) + "/";
    return running.compare(0, prefix.size(), prefix) == 0;
}

// Pauses 250 ms in five slices of 50 ms, so that a stop request is noticed within about one slice.
// False means that the session is being destroyed and the thread should leave.
bool Sleep(GameSessionRecord& record)
{
    for (uint32_t slept = 0; slept < kFrontPauseMs && !record.stop; slept += 50)
        usleep(50 * 1000);
    return !record.stop;
}

// Runs in two stages: for a launcher it first waits for the child, then it tries to bring the
// target process to the front. Each stage gives up after its attempts, and both leave early when
// stop is set. The return value is 0 on every path, so the outcome shows only in the log and in
// the record.
uint32_t BringToFrontFunc(void* argument)
{
    auto* session = static_cast<GameSession*>(argument);
    GameSessionRecord& record = session->Record();
    LogAndPrint(kAgentLogFile, 0, "GameSession BringToFrontFunc: hasChild: %s, pid %d, childPid %d.\n",
                record.hasChild ? "true" : "false", record.pid, record.childPid);
    int32_t target = record.childPid != 0 ? record.childPid : record.pid;
    if (record.hasChild && record.childPid == 0) {
        session->CheckChildPid();
        // One look has already been made, so the child gets up to 41 looks in all, each further
        // one after a pause.
        for (int tries = 0; !record.stop && record.childPid == 0 && tries < kFrontAttempts; ++tries) {
            if (!Sleep(record))
                break;
            session->CheckChildPid();
        }
        // Set after the last look, when childPid and childPath hold their final values: from here
        // on IsRunning() judges a launcher by the child path instead of assuming that the search
        // will succeed.
        record.childSearchDone = true;
        if (record.stop) {
            LogAndPrint(kAgentLogFile, 0, "GameSession: Stopped BringToFront thread.");
            return 0;
        }
        if (record.childPid == 0) {
            LogAndPrint(kAgentErrorsLogFile, 0, "GameSession: Could not find the child process id for %d\n",
                        record.pid);
            return 0;
        }
        target = record.childPid;
    }
    for (int attempt = 0; attempt < kFrontAttempts; ++attempt) {
        if (record.stop) {
            LogAndPrint(kAgentLogFile, 0, "GameSession: Stopped BringToFront thread.");
            return 0;
        }
        if (BringProcessToFront(pid_t(target)))
            return 0;
        if (!Sleep(record)) {
            LogAndPrint(kAgentLogFile, 0, "GameSession: Stopped BringToFront thread.");
            return 0;
        }
    }
    LogAndPrint(kAgentErrorsLogFile, 0,
                "GameSession: Could not set the process of the pid %d/child-pid %d to the foreground.\n", record.pid,
                target);
    return 0;
}

} // namespace

Scoped<GameSession> GameSession::Launch(const std::string& path, const std::vector<std::string>& arguments,
                                        bool hasChild, bool run64bit)
{
    Vantrell::Process::LaunchOptions options;
    for (const std::string& argument : arguments) {
        // The launcher splits its texts at '\n' and skips empty pieces: such an argument
        // would not arrive as the one the caller gave.
        if (argument.empty() || !Vantrell::Process::IsPlainArgumentText(argument.c_str())) {
            LogAndPrint(kAgentErrorsLogFile, 0, "GameSession: A malformed argument was passed to LaunchChildProcess\n");
            return Scoped<GameSession>();
        }
        options.arguments.push_back(argument);
    }
    options.elevation = Vantrell::Process::kElevationNone;
    options.flags = Vantrell::Process::kLaunchDeElevated;
    const size_t cut = path.find_last_of("/\\");
    // The program's own folder becomes the working directory, cut to 1023 characters.
    // "/Games/Foo/foo" gives "/Games/Foo"; a bare name, or a program directly under "/", gives an
    // empty text and leaves the option unset. The string has to outlive both launch attempts, as
    // the option points into it.
    const std::string folder = cut == std::string::npos ? std::string() : path.substr(0, std::min(cut, size_t(1023)));
    struct stat info {};
    if (!folder.empty() && stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
        options.workingDirectory = folder.c_str();

    Vantrell::Process::LaunchResult result;
    bool launched = Vantrell::Process::Launch(path.c_str(), options, &result);
    if (!launched && result.error == Vantrell::Process::kErrorDeElevation && !Vantrell::System::IsRoot()) {
        // Only without root is the agent's own token the ordinary user's: as root the game
        // is never started with the agent's rights.
        LogAndPrint(kAgentLogFile, 0, "GameSession: Failed to launch process de-elevated. Trying again as current token\n");
        options.flags = 0;
        launched = Vantrell::Process::Launch(path.c_str(), options, &result);
    }
    // The session watches the game itself: the launcher's monitor ends here, before the
    // result it writes to goes out of scope, and the launcher collects the game once it ends.
    Vantrell::Process::ProcessMonitor::Stop(&result);
    if (!launched) {
        switch (result.error.load()) {
        case Vantrell::Process::kErrorNotFound:
            LogAndPrint(kAgentErrorsLogFile, 0, "GameSession: Could not find the binary launch path at \"%s\".\n", path.c_str());
            break;
        case Vantrell::Process::kErrorArguments:
            LogAndPrint(kAgentErrorsLogFile, 0, "GameSession: A malformed argument was passed to LaunchChildProcess\n");
            break;
        case Vantrell::Process::kErrorLaunchFailed:
            LogAndPrint(kAgentErrorsLogFile, 0, "GameSession: Failed to launch the binary launch path at \"%s\".\n", path.c_str());
            break;
        default:
            LogAndPrint(kAgentErrorsLogFile, 0, "GameSession: An error occurred launching the binary launch path at \"%s\".\n", path.c_str());
            break;
        }
        return Scoped<GameSession>();
    }
    const int32_t pid = result.processId;
    // Taken right after the start, while the pid still stands for the new process. A negative
    // value means that there is no descriptor, and Kill() then uses the checked pid instead.
    const int pidfd = Vantrell::Platform::OpenProcessDescriptor(pid);
    std::string joined;
    // {"-a", "-b"} becomes "-a\n-b". The separator is unambiguous because arguments that hold it
    // were refused above.
    for (size_t i = 0; i < arguments.size(); ++i)
        joined += (i ? "\n" : "") + arguments[i];
    // Arguments can carry login tickets: the log shows how many there were, not their text.
    LogAndPrint(kAgentLogFile, 0, "Launched %s as PID: %d w/ %zu argument(s)\n**********************************************\n",
                path.c_str(), pid, arguments.size());
    Scoped<GameSession> session(new GameSession(pid, path, joined, hasChild, run64bit));
    // Stored before the thread starts, so the record is complete when the thread first reads it.
    session->record_.pidfd = pidfd;
    // When the thread cannot be created the session is still returned, as the game already runs.
    // The null pointer tells the destructor that there is nothing to join.
    if (!Vantrell::Thread::Create(BringToFrontFunc, session.get(), &session->record_.bringToFront,
                                  "BringToFront Thread", 0, 0))
        session->record_.bringToFront = nullptr;
    return session;
}

bool GameSession::CheckChildPid()
{
    if (!record_.hasChild || record_.childPid != 0)
        return true;
    pid_t child = 0;
    std::string bundle;
    // A failed look changes nothing in the record, so the thread can simply call again after a
    // pause.
    if (!FindChildProcess(pid_t(record_.pid), &child, &bundle) || child <= 0)
        return false;
    // A non-zero childPid is what switches GetPid() and Kill() to the child, so the child's path
    // and start time are filled in before it. The start time replaces the launcher's, because
    // IsSameProcess() compares it with the process behind GetPid().
    record_.childPath = bundle;
    record_.startTime = Vantrell::Process::GetStartTime(int32_t(child));
    record_.childPid = int32_t(child);
    LogAndPrint(kAgentLogFile, 0, "CheckChildPid: found child pid: %d using path %s.\n", int32_t(child), bundle.c_str());
    return true;
}

bool GameSession::Kill()
{
    // This check goes by path, so a second copy of the program satisfies it too. It only rules out
    // the plain case; the steps below decide whether the recorded process may be signalled.
    if (!IsRunning())
        return false;
    // The held descriptor belongs to the launched process, so it serves only while no child is
    // known. After that the child is the game, and it has to be identified through its pid.
    if (record_.childPid == 0 && record_.pidfd >= 0)
        return Vantrell::Platform::KillByDescriptor(record_.pidfd);
    const int32_t pid = GetPid();
    const std::string& program = record_.childPid != 0 ? record_.childPath : record_.launchPath;
    // All three must hold: a usable pid, the expected program behind it and the recorded start
    // time. The program alone would also accept a newer copy that got the same pid.
    if (pid <= 0 || !RunsProgramOf(pid, program) || !IsSameProcess())
        return false;
    // Checked by name and start time; a descriptor taken now, checked once more, keeps the
    // signal on that process even if it ends in between.
    const int pidfd = Vantrell::Platform::OpenProcessDescriptor(pid);
    if (pidfd < 0)
        return false;
    const bool sent = IsSameProcess() && Vantrell::Platform::KillByDescriptor(pidfd);
    close(pidfd);
    return sent;
}

} // namespace Agent
