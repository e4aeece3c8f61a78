/*
 * Resolves a path to an executable, starts it as a child and follows it until it ends, next to
 * some queries on running processes. Launch picks a starter, which builds the argument vector,
 * goes through Spawn, marks the record as running and hands the pid to MonitorProcess. From there
 * the child belongs to a monitor thread, which writes the caller's LaunchResult, or to the
 * mutex-guarded orphan list, which later launches and queries sweep. The record is shared with the
 * monitor thread, so ProcessMonitor::Stop has to run before the record goes away.
 */
#include "System/Process.h"

#include "System/Platform/BundleLocation.h"
#include "System/Platform/ProcFs.h"
#include "System/Platform/Spawn.h"
#include "System/Strings.h"
#include "System/SystemInfo.h"
#include "System/Time.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Vantrell::Process {

namespace {

// ---- Children that nobody waits for. They are collected whenever the process queries
// run, so that one that has ended no longer counts as existing.

std::mutex g_orphanMutex;
// Guarded by g_orphanMutex. A pid stays here until TryCollectChild returns true for it.
std::vector<int32_t> g_orphans;

void AddOrphan(int32_t pid)
{
    // To the wait calls, zero and negative ids mean a process group or any child, so only real
    // pids may enter the list.
    if (pid <= 0)
        return;
    std::lock_guard<std::mutex> lock(g_orphanMutex);
    g_orphans.push_back(pid);
}

// Holds the lock for the whole sweep, because a monitor thread may call AddOrphan at the same
// moment and a push_back would invalidate the iterators in use.
void CollectOrphans()
{
    std::lock_guard<std::mutex> lock(g_orphanMutex);
    g_orphans.erase(std::remove_if(g_orphans.begin(), g_orphans.end(),
                                   [](int32_t pid) { return Platform::TryCollectChild(pid); }),
                    g_orphans.end());
}

// ---- Paths

std::string ForwardSlashes(const char* path)
{
    // A null path becomes empty text, which ResolveExecutable and IsApplicationRunning both turn
    // down.
    std::string text = path ? path : "";
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

// Directories can carry the execute bit too, hence the test for a regular file. stat follows
// symbolic links, so a link to an executable passes.
bool IsExecutableFile(const std::string& path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

// A directory is an application bundle whose executable is started; a file is its own
// executable.
bool ResolveExecutable(const std::string& path, std::string* executable)
{
    struct stat info {};
    if (path.empty() || stat(path.c_str(), &info) != 0)
        return false;
    if (S_ISDIR(info.st_mode)) {
        *executable = Platform::BundleExecutablePath(path);
        return !executable->empty() && IsExecutableFile(*executable);
    }
    *executable = path;
    // Execute permission is not tested for a plain file, only for a bundle's executable. A file
    // that cannot be run is therefore not reported as kErrorNotFound; its start is left to Spawn.
    return true;
}

// A variable that is set but empty counts as not set.
std::string Elevator()
{
    const char* setting = std::getenv(kElevatorVariable);
    return setting && *setting ? setting : kDefaultElevator;
}

// The elevator's exit codes for a prompt the user dismissed and for a refused authorisation.
bool IsElevatorRefusal(int status)
{
    // Takes the raw wait status, not an exit code. An elevator killed by a signal is not a
    // refusal.
    return WIFEXITED(status) && (WEXITSTATUS(status) == 126 || WEXITSTATUS(status) == 127);
}

// Folds a raw wait status into one number: exit code 3 gives 3, and an end by SIGKILL gives 9,
// which looks the same as exit code 9.
int32_t ExitStatus(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return WTERMSIG(status);
    return status;
}

// Takes the arguments by value so that it can put the program in front as argv[0] without changing
// the caller's vector. Callers pass the arguments proper only.
bool Spawn(const std::string& program, std::vector<std::string> arguments, const Platform::SpawnOptions& options,
           int32_t* pid)
{
    arguments.insert(arguments.begin(), program);
    return Platform::SpawnProcess(program.c_str(), arguments, options, pid) == 0 && *pid > 0;
}

void Fail(LaunchResult* result, int32_t error)
{
    result->state = kStateFailed;
    result->error = error;
}

// The pid is stored before the state, so a thread that reads kStateRunning also finds the process
// id.
void Started(LaunchResult* result, int32_t pid)
{
    result->processId = pid;
    result->state = kStateRunning;
}

// ---- The monitor

struct MonitorRecord {
    int32_t pid;
    uint32_t flags;
    // Counted from the start of RunMonitor, not from the launch itself; 0 means no limit.
    uint64_t timeoutMs;
    // Runs on the thread that executes RunMonitor, which is the caller's own when no monitor
    // thread could be created.
    ExitCallback onExit;
    void* context;
    // Borrowed from the caller and written until RunMonitor returns.
    LaunchResult* result;
};

// Also bounds how long a stop request goes unnoticed: Stop may block for about one slice while it
// joins.
constexpr int kWaitSliceMs = 100;

// Waits in short slices so that the stop flag and the timeout are looked at between them. On a
// stop or timeout only the error changes: the state stays kStateRunning, the callback is not
// called and the child moves to the orphan list.
void RunMonitor(MonitorRecord* monitor)
{
    LaunchResult* result = monitor->result;
    const uint64_t startNs = Time::GetTickNanoseconds();
    Platform::ChildHandle child;
    Platform::OpenChild(monitor->pid, &child);

    bool ended = false;
    int status = 0;
    bool haveStatus = false;
    for (;;) {
        if (result->stop.load()) {
            result->error = kErrorStopped;
            break;
        }
        int slice = kWaitSliceMs;
        if (monitor->timeoutMs) {
            const uint64_t elapsedMs = (Time::GetTickNanoseconds() - startNs) / 1000000;
            // This test also keeps the subtraction below from wrapping around, as the types are
            // unsigned.
            if (elapsedMs >= monitor->timeoutMs) {
                result->error = kErrorTimedOut;
                break;
            }
            // Shortens the last slice to the time left: a timeout of 250 ms is waited for as
            // roughly 100, 100 and 50.
            slice = int(std::min<uint64_t>(uint64_t(slice), monitor->timeoutMs - elapsedMs));
        }
        const Platform::WaitOutcome outcome = Platform::WaitChild(&child, slice, &status);
        if (outcome == Platform::WaitOutcome::TimedOut)
            continue;
        ended = true;
        // An outcome other than Ended or TimedOut still counts as the end but brings no status, so
        // neither a refusal nor an exit code is read from it.
        haveStatus = outcome == Platform::WaitOutcome::Ended;
        break;
    }
    Platform::CloseChild(&child);

    if (!ended) {
        // Stopped or timed out: the program keeps running and is collected later.
        AddOrphan(monitor->pid);
        return;
    }
    // Tested before the normal end, so that a refusal becomes kStateFailed and returns without
    // calling onExit.
    if (haveStatus && (monitor->flags & kMonitorElevator) && IsElevatorRefusal(status)) {
        // The elevator refused; the program itself never ran.
        Fail(result, kErrorAuthorizationDenied);
        return;
    }
    if (haveStatus && (monitor->flags & kMonitorTask))
        result->exitStatus = ExitStatus(status);
    // Stored after the exit status, so a thread that sees kStateEnded can read the code. The
    // callback comes last and finds the record complete.
    result->state = kStateEnded;
    if (monitor->onExit)
        monitor->onExit(monitor->context);
}

// Thread entry. It owns the MonitorRecord once the thread exists, but not the LaunchResult the
// record points to.
uint32_t MonitorMain(void* argument)
{
    auto* monitor = static_cast<MonitorRecord*>(argument);
    RunMonitor(monitor);
    delete monitor;
    return 0;
}

// ---- The three ways to start

bool LaunchElevated(const std::string& executable, const LaunchOptions& options, LaunchResult* record,
                    LaunchResult* result)
{
    std::vector<std::string> arguments;
    // The limit is checked before the executable is put in front, so 49 arguments make 51 entries
    // in the elevator's argv. It applies to the direct start as root as well.
    if (!SplitArguments(options, &arguments) || arguments.size() > kMaxElevatedArguments) {
        Fail(record, kErrorArguments);
        return false;
    }
    // Launch comes here for kElevationRequired, or for kElevationDefault as root. Only the first
    // uses the elevator, and it does so even when this process is root.
    const bool throughElevator = !(options.elevation == kElevationDefault && System::IsRoot());
    Platform::SpawnOptions spawn;
    spawn.newSession = true;
    int32_t pid = -1;
    bool started;
    if (throughElevator) {
        arguments.insert(arguments.begin(), executable);
        // The elevator may be a bare command name such as the default, so it is looked up in PATH.
        // The direct start below uses the resolved path instead.
        spawn.searchPath = true;
        started = Spawn(Elevator(), arguments, spawn, &pid);
    } else {
        started = Spawn(executable, arguments, spawn, &pid);
    }
    if (!started) {
        Fail(record, kErrorLaunchFailed);
        return false;
    }
    // Through the elevator, this is the id of the elevator process that was spawned.
    Started(record, pid);
    // Passes result, not record: without a caller's result, record is a local of Launch that a
    // monitor thread could outlive. A null result sends the child to the orphan list.
    MonitorProcess(pid, throughElevator ? uint32_t(kMonitorElevator) : 0u, options, result);
    // A wait that saw the elevator refuse reports the launch as failed.
    return !(options.wait && result && record->error.load() == kErrorAuthorizationDenied);
}

bool LaunchIndependent(const std::string& executable, const LaunchOptions& options, LaunchResult* record,
                       LaunchResult* result)
{
    std::vector<std::string> arguments;
    SplitArguments(options, &arguments);
    Platform::SpawnOptions spawn;
    spawn.newSession = true;
    int32_t pid = -1;
    if (!Spawn(executable, arguments, spawn, &pid)) {
        Fail(record, kErrorLaunchFailed);
        return false;
    }
    Started(record, pid);
    MonitorProcess(pid, 0, options, result);
    return true;
}

// The rights a de-elevated launch takes as root: the owner of the working folder, else of
// the program. False for an owner that is root.
bool DeElevatedOwner(const std::string& executable, const LaunchOptions& options, Platform::SpawnOptions* spawn)
{
    struct stat info {};
    const char* owned = options.workingDirectory ? options.workingDirectory : executable.c_str();
    // An owner with uid 0 is turned down because the program would then keep root's rights.
    if (stat(owned, &info) != 0 || info.st_uid == 0)
        return false;
    spawn->userId = int64_t(info.st_uid);
    spawn->groupId = int64_t(info.st_gid);
    return true;
}

bool LaunchDeElevated(const std::string& executable, const LaunchOptions& options, LaunchResult* record,
                      LaunchResult* result)
{
    std::vector<std::string> arguments;
    if (!SplitArguments(options, &arguments)) {
        Fail(record, kErrorArguments);
        return false;
    }
    Platform::SpawnOptions spawn;
    spawn.newSession = true;
    spawn.workingDirectory = options.workingDirectory;
    // Only root looks up an owner; for other users spawn.userId stays as it was and the program
    // runs as the current user.
    if (System::IsRoot() && !DeElevatedOwner(executable, options, &spawn)) {
        Fail(record, kErrorDeElevation);
        return false;
    }
    int32_t pid = -1;
    if (!Spawn(executable, arguments, spawn, &pid)) {
        // DeElevatedOwner sets the user id only when this process is root, so the id tells which
        // of the two errors applies.
        Fail(record, spawn.userId >= 0 ? kErrorDeElevation : kErrorLaunchFailed);
        return false;
    }
    Started(record, pid);
    MonitorProcess(pid, 0, options, result);
    return true;
}

// Leaves newSession unset, unlike the other starters, so the child stays in this program's
// session. kMonitorTask makes the monitor record the exit status.
bool StartTaskInto(const char* executable, const LaunchOptions& options, LaunchResult* record,
                   LaunchResult* result)
{
    std::vector<std::string> arguments;
    if (!SplitArguments(options, &arguments)) {
        Fail(record, kErrorArguments);
        return false;
    }
    Platform::SpawnOptions spawn;
    spawn.workingDirectory = options.workingDirectory;
    int32_t pid = -1;
    // The null test must come first, since Spawn builds a std::string from the pointer. StartTask
    // passes its argument on unchecked.
    if (!executable || !Spawn(executable, arguments, spawn, &pid)) {
        Fail(record, kErrorLaunchFailed);
        return false;
    }
    Started(record, pid);
    MonitorProcess(pid, kMonitorTask, options, result);
    return true;
}

// ---- Running applications

// The bundle a running executable belongs to: the "*.app" folder when the executable lies
// in its Contents/MacOS, else the executable itself.
std::string BundleLocation(const std::string& executable)
{
    static constexpr char kInner[] = "/Contents/MacOS/";
    const size_t at = executable.rfind(kInner);
    // sizeof counts the terminator, so the search starts right behind the inner path's last slash.
    // "/opt/Foo.app/Contents/MacOS/Foo" gives "/opt/Foo.app", while ".../MacOS/tools/Foo" has a
    // further slash and is returned whole.
    if (at != std::string::npos && executable.find('/', at + sizeof kInner - 1) == std::string::npos) {
        const std::string bundle = executable.substr(0, at);
        // More than four characters are required, so a bare ".app" is not taken for a bundle.
        if (bundle.size() > 4 && String::EqualI(bundle.c_str() + bundle.size() - 4, ".app"))
            return bundle;
    }
    return executable;
}

// Input and answer of one walk over the processes: path and byName stay fixed, and VisitRunning
// writes found.
struct RunningQuery {
    std::string path;
    bool byName;
    bool found;
};

bool MatchesRunning(const RunningQuery& query, const std::string& location)
{
    if (query.byName) {
        const char* name = String::FindFileNameConst(location.c_str());
        // Compares only as many characters as the query has, so "foo" matches "/opt/Foobar.app". A
        // miss falls through to the path comparison.
        if (String::EqualNI(query.path.c_str(), name, query.path.size()))
            return true;
    }
    const size_t length = location.size();
    if (!String::EqualNI(location.c_str(), query.path.c_str(), length))
        return false;
    // The location is a prefix of the query here; it must also end at a path boundary.
    // "/opt/Foo.app" matches the queries "/opt/Foo.app" and "/opt/Foo.app/Contents", but not
    // "/opt/Foo.app2".
    return query.path.size() == length || query.path[length] == '/';
}

// Returns true to go on to the next process and false once a match is found. A process whose
// executable cannot be read is passed over.
bool VisitRunning(int32_t pid, void* context)
{
    auto* query = static_cast<RunningQuery*>(context);
    std::string executable;
    if (!Platform::ReadProcessExecutable(pid, &executable))
        return true;
    const std::string location = BundleLocation(executable);
    // An empty location must not reach MatchesRunning: it would be a prefix of any query, and a
    // query starting with '/' would match it.
    if (location.empty() || location.size() >= 1024)
        return true;
    query->found = MatchesRunning(*query, location);
    return !query->found;
}

} // namespace

int32_t GetCurrentProcessId()
{
    return int32_t(getpid());
}

bool Exists(int32_t pid)
{
    CollectOrphans();
    return Platform::ProcessIdExists(pid);
}

Time::Timestamp GetStartTime(int32_t pid)
{
    int64_t seconds = 0;
    if (!Platform::ReadProcessStartTime(pid, &seconds))
        return 0;
    // Moves the POSIX time to the 2000 epoch before scaling: 946684810 seconds becomes 10 seconds,
    // or 10000000000 ns.
    return (seconds - Time::kPosixEpochOffsetSeconds) * Time::kNanosecondsPerSecond;
}

// Appends to out without clearing it and has no failing path, so kErrorArguments in practice comes
// from the limit in LaunchElevated.
bool SplitArguments(const LaunchOptions& options, std::vector<std::string>* out)
{
    for (const std::string& text : options.arguments) {
        size_t begin = 0;
        // For "a\n\nb" the pieces end at 1, 2 and 4; the middle one is empty and skipped. The last
        // piece sets begin to size + 1, which ends the loop.
        while (begin <= text.size()) {
            size_t end = text.find('\n', begin);
            if (end == std::string::npos)
                end = text.size();
            if (end > begin)
                out->push_back(text.substr(begin, end - begin));
            begin = end + 1;
        }
    }
    return true;
}

bool IsPlainArgumentText(const char* text)
{
    if (!text)
        return true;
    for (; *text; ++text) {
        // Without the cast, bytes from 0x80 up, as in UTF-8 text, would be negative where char is
        // signed and be taken for control characters.
        const unsigned char c = static_cast<unsigned char>(*text);
        if (c < 0x20 || c == 0x7F)
            return false;
    }
    return true;
}

// The argument is passed whole, not split at '\n', and null becomes an empty argument. The path is
// not resolved, so it must name the executable itself, not a bundle.
bool SpawnWithArgument(const char* path, const char* argument)
{
    CollectOrphans();
    if (!path || !*path)
        return false;
    Platform::SpawnOptions spawn;
    spawn.newSession = true;
    int32_t pid = -1;
    if (!Spawn(path, {argument ? argument : ""}, spawn, &pid))
        return false;
    AddOrphan(pid);
    return true;
}

bool Launch(const char* path, const LaunchOptions& options, LaunchResult* result)
{
    if (!result && options.wait) {
        // Waiting needs a monitor, and a monitor needs a record: this call's own.
        LaunchResult local;
        const bool launched = Launch(path, options, &local);
        // MonitorProcess only joins the thread when waiting; its record is released here.
        ProcessMonitor::Stop(&local);
        return launched;
    }
    LaunchResult local;
    LaunchResult* record = result ? result : &local;
    // Set to failed up front, so an early return needs to add only the error. A record serves one
    // launch: stop is not reset here, and a flag still set ends a new monitor on its first pass.
    record->state = kStateFailed;
    record->error = kErrorNone;
    CollectOrphans();

    std::string executable;
    if (!ResolveExecutable(ForwardSlashes(path), &executable)) {
        record->error = kErrorNotFound;
        return false;
    }
    // Tested before the elevation, so this flag wins even over kElevationRequired.
    if (options.flags & kLaunchDeElevated)
        return LaunchDeElevated(executable, options, record, result);
    const bool elevated = options.elevation == kElevationRequired ||
                          (options.elevation == kElevationDefault && System::IsRoot());
    if (elevated)
        return LaunchElevated(executable, options, record, result);
    if (options.flags & kLaunchAsTask)
        return StartTaskInto(executable.c_str(), options, record, result);
    return LaunchIndependent(executable, options, record, result);
}

// Skips path resolution and the elevation choice. Without a result the wait option has no effect,
// because MonitorProcess then returns at once.
bool StartTask(const char* executable, const LaunchOptions& options, LaunchResult* result)
{
    LaunchResult local;
    return StartTaskInto(executable, options, result ? result : &local, result);
}

void MonitorProcess(int32_t pid, uint32_t monitorFlags, const LaunchOptions& options, LaunchResult* result)
{
    if (!result) {
        AddOrphan(pid);
        return;
    }
    // Owned by the monitor thread once Create succeeds; on failure it is deleted here, after any
    // use on the caller's thread.
    auto* monitor = new MonitorRecord{pid, monitorFlags, options.timeoutMs, options.onExit, options.context, result};
    char name[64];
    String::Format(name, sizeof name, "Process Monitor Thread (PID: %d)", int(pid));
    if (!Thread::Create(&MonitorMain, monitor, &result->monitorThread, name, 0, 0)) {
        // No thread: a caller that waits is served on its own thread, else the child is
        // only collected.
        if (options.wait)
            RunMonitor(monitor);
        else
            AddOrphan(pid);
        delete monitor;
        return;
    }
    if (options.wait)
        Thread::Join(result->monitorThread);
}

void ProcessMonitor::Stop(LaunchResult* result)
{
    if (!result)
        return;
    // Must be set before the join, which would otherwise last until the program ends or the
    // timeout passes. The program itself is not ended.
    result->stop = 1;
    if (result->monitorThread) {
        Thread::Join(result->monitorThread);
        Thread::Release(result->monitorThread);
        // Cleared so that a second Stop does not join or release the same thread again.
        result->monitorThread = nullptr;
    }
}

bool LaunchApplication(const char* path, ExitCallback callback, void* context, uint8_t sameInstance, int32_t* pid)
{
    return LaunchCommandLine(path, nullptr, callback, context, sameInstance, pid, 0);
}

bool LaunchCommandLine(const char* path, const char* commandLine, ExitCallback callback, void* context,
                       uint8_t sameInstance, int32_t* pid, uint8_t wait)
{
    LaunchOptions options;
    if (commandLine && *commandLine)
        options.arguments.emplace_back(commandLine);
    options.onExit = callback;
    options.context = context;
    options.sameInstance = sameInstance;
    options.wait = wait;
    LaunchResult result;
    const bool launched = Launch(path, options, &result);
    if (pid)
        *pid = result.processId.load();
    // The monitor writes to the local result, so it has to be finished before this function
    // returns. A program still running goes to the orphan list.
    ProcessMonitor::Stop(&result);
    return launched;
}

bool LaunchPath(const char* path, const std::vector<std::string>& arguments, const std::vector<std::string>* environment,
                bool defaultLaunch, int32_t* pid)
{
    if (pid)
        *pid = -1;
    if (!path || !*path || (environment && !environment->empty()))
        return false;
    LaunchOptions options;
    // An empty argument is refused because SplitArguments would drop it. The search for '\0' is
    // needed since IsPlainArgumentText stops at the first one and would miss a '\n' behind it.
    for (const std::string& argument : arguments) {
        // The launcher splits its argument texts at '\n'; a whole argument must not hold one.
        if (argument.empty() || argument.find('\0') != std::string::npos || !IsPlainArgumentText(argument.c_str()))
            return false;
        options.arguments.push_back(argument);
    }
    // Keeps a root process off the elevated path, which the default setting would choose along
    // with its argument limit.
    options.elevation = kElevationNone;
    options.sameInstance = defaultLaunch ? 1 : 0;
    LaunchResult result;
    const bool launched = Launch(path, options, &result);
    if (pid && launched)
        *pid = result.processId.load();
    ProcessMonitor::Stop(&result);
    return launched;
}

bool IsApplicationRunning(const char* path, bool byName)
{
    CollectOrphans();
    RunningQuery query{ForwardSlashes(path), byName, false};
    // With byName, an empty text would be a prefix of every program's name.
    if (query.path.empty())
        return false;
    Platform::ForEachProcessId(&VisitRunning, &query);
    return query.found;
}

} // namespace Vantrell::Process

namespace Vantrell::System {

// On failure the buffer is left untouched.
bool GetProcessName(int32_t pid, char* buffer, size_t size)
{
    std::string name;
    if (!Platform::ReadProcessCommandName(pid, &name))
        return false;
    String::Copy(buffer, name.c_str(), size);
    return true;
}

} // namespace Vantrell::System
