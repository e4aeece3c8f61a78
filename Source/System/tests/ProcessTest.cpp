/*
 * Runs real programs through the process launcher and checks what comes back in the result record:
 * state, error, exit status and process id. The fixture gives each test a fresh temporary
 * directory, where most tests write small shell scripts that log their arguments for the test to
 * read back. After a launch with wait set, results can be checked at once; otherwise the test
 * polls for them. The elevator variable and the process probe belong to the whole test process, so
 * the fixture resets them. Long-running programs are noted in a list and killed at teardown.
 */
#include "System/Platform/ProcFs.h"
#include "System/Process.h"
#include "System/Time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace Vantrell;

class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a string literal.
        char pattern[] = "/tmp/process-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // A value inherited from the caller's environment would send elevated launches to a real
        // elevator.
        unsetenv(Process::kElevatorVariable);
    }

    // Runs even when an ASSERT has ended the test early, so sleeping programs and the directory do
    // not pile up after failures.
    void TearDown() override
    {
        // Only positive ids belong in this list: kill takes 0 as the caller's own process group
        // and -1 as every process it may signal. An id that has already ended merely makes kill
        // fail, which is ignored here.
        for (int32_t pid : running_)
            kill(pid, SIGKILL);
        unsetenv(Process::kElevatorVariable);
        // The probe is global state, so a fake one left by a test would go on answering in the
        // tests after it.
        Platform::SetProcessProbe(nullptr);
        std::error_code ignored;
        // The overload with an error code reports failure without throwing, so a leftover file
        // cannot turn cleanup into a test failure.
        fs::remove_all(dir_, ignored);
    }

    // Writes an executable shell script and returns its path.
    std::string Script(const std::string& name, const std::string& body)
    {
        const std::string path = dir_ + "/" + name;
        // The name may contain directories, as in "Agent.app/Contents/MacOS/Agent", which lets the
        // same helper build a bundle.
        fs::create_directories(fs::path(path).parent_path());
        // The stream is a temporary that closes at the end of this statement. The text is
        // therefore on disk before the launch, and no open write handle makes the kernel refuse to
        // execute the file.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        chmod(path.c_str(), 0755);
        return path;
    }

    // A script that writes each of its arguments on a line of its own into `log`.
    std::string ArgumentRecorder(const std::string& name, const std::string& log, const std::string& tail = "")
    {
        // The redirection covers the whole loop, so the log is emptied on each run and exists even
        // when there are no arguments. Quoting "$@" keeps an argument with spaces on one line, and
        // `tail` runs after the log is written. The log path sits in single quotes and so must not
        // contain one.
        return Script(name, "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + log + "'\n" + tail);
    }

    // A file that does not exist yet gives an empty list, so a test can poll this before the
    // program has written anything.
    static std::vector<std::string> Lines(const std::string& path)
    {
        std::ifstream in(path);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    // Checks every 10 ms, up to 500 times with the default limit, and once more after the last
    // sleep so that a condition met during that sleep still counts. The limit counts sleeps and
    // not the time spent in the condition.
    static bool WaitFor(const std::function<bool()>& condition, int milliseconds = 5000)
    {
        for (int waited = 0; waited < milliseconds; waited += 10) {
            if (condition())
                return true;
            usleep(10000);
        }
        return condition();
    }

    std::string dir_;
    std::vector<int32_t> running_; // killed at the end of the test
};

// Matches the launcher's exit callback; the context must point to an atomic<int> that outlives the
// monitor. Being atomic, the counter can be raised from a thread other than the test's.
void CountExit(void* context)
{
    ++*static_cast<std::atomic<int>*>(context);
}

TEST_F(ProcessTest, SplitArgumentsSkipsEmptyPieces)
{
    Process::LaunchOptions options;
    // Newlines separate arguments inside one string, and empty pieces vanish: "a\n\nb" gives a and
    // b, "" gives nothing, and "\nc d\n" gives "c d" with its space kept.
    options.arguments = {"a\n\nb", "", "\nc d\n", "e"};
    std::vector<std::string> out;
    EXPECT_TRUE(Process::SplitArguments(options, &out));
    EXPECT_EQ(out, (std::vector<std::string>{"a", "b", "c d", "e"}));
}

TEST_F(ProcessTest, PlainArgumentTextRefusesControlCharacters)
{
    // Null and empty text count as plain, and so do bytes from 0x80 up. Those bytes are negative
    // where char is signed, so a bare "less than 0x20" comparison would wrongly refuse the
    // accented letter. DEL (0x7f) is refused along with the control characters below 0x20.
    struct Case {
        const char* text;
        bool plain;
    } cases[] = {
        {"--port=5000", true}, {"", true}, {nullptr, true}, {"caf\xc3\xa9 \"x\"", true},
        {"a\nb", false},       {"a\rb", false}, {"tab\there", false}, {"del\x7f", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Process::IsPlainArgumentText(c.text), c.plain) << (c.text ? c.text : "(null)");
}

TEST_F(ProcessTest, TaskGetsArgumentVectorExitCodeAndCallback)
{
    const std::string log = dir_ + "/args.txt";
    // The tail appends the working directory as a last line and ends with 7, a status that a shell
    // failure would not give by chance.
    const std::string program = ArgumentRecorder("tool", log, "pwd >> '" + log + "'\nexit 7");
    std::atomic<int> calls{0};
    Process::LaunchOptions options;
    // No shell sees these: quotes, variables and spaces arrive as they are.
    options.arguments = {"one\ntwo words", "$HOME", "'q' ; echo x"};
    options.workingDirectory = dir_.c_str();
    options.flags = Process::kLaunchAsTask;
    options.elevation = Process::kElevationNone;
    // With wait set, Launch returns after the program has ended, so the log, the status and the
    // callback count can be read without polling.
    options.wait = 1;
    options.onExit = &CountExit;
    options.context = &calls;
    Process::LaunchResult result;
    ASSERT_TRUE(Process::Launch(program.c_str(), options, &result));
    EXPECT_EQ(result.state.load(), Process::kStateEnded);
    EXPECT_EQ(result.error.load(), Process::kErrorNone);
    EXPECT_EQ(result.exitStatus.load(), 7);
    EXPECT_GT(result.processId.load(), 0);
    EXPECT_EQ(calls.load(), 1);
    // The first string splits at its newline, so three strings arrive as four arguments. The last
    // line comes from pwd, which may print the path with links resolved; canonical does the same
    // to the expected value.
    EXPECT_EQ(Lines(log), (std::vector<std::string>{"one", "two words", "$HOME", "'q' ; echo x",
                                                    fs::canonical(dir_).string()}));
    // The record is a local variable that the monitor works on, so monitoring is stopped before it
    // goes out of scope.
    Process::ProcessMonitor::Stop(&result);
    EXPECT_EQ(result.monitorThread, nullptr);
}

TEST_F(ProcessTest, MissingProgramOrBundleWithoutExecutableGivesErrorOne)
{
    fs::create_directories(dir_ + "/Empty.app/Contents/MacOS");
    fs::create_directories(dir_ + "/plain-folder");
    // Four ways of having nothing to run: no such file, a bundle whose MacOS folder is empty, a
    // folder that is no bundle, and an empty path. They share one error, and the record is filled
    // in although no process was started.
    for (const std::string& path : {dir_ + "/missing", dir_ + "/Empty.app", dir_ + "/plain-folder", std::string()}) {
        Process::LaunchOptions options;
        Process::LaunchResult result;
        EXPECT_FALSE(Process::Launch(path.c_str(), options, &result)) << path;
        EXPECT_EQ(result.state.load(), Process::kStateFailed) << path;
        EXPECT_EQ(result.error.load(), Process::kErrorNotFound) << path;
    }
}

TEST_F(ProcessTest, FileThatCannotBeExecutedGivesErrorThree)
{
    // The file has its execute permission but neither a "#!" line nor a binary header, so it is
    // found and then refused by the kernel at exec.
    const std::string path = dir_ + "/not-a-program";
    std::ofstream(path) << "data";
    chmod(path.c_str(), 0755);
    // The failed exec has to reach the caller both for a detached launch and for a task, instead
    // of passing as a program that started and ended quickly.
    for (uint32_t flags : {0u, uint32_t(Process::kLaunchAsTask)}) {
        Process::LaunchOptions options;
        options.elevation = Process::kElevationNone;
        options.flags = flags;
        Process::LaunchResult result;
        EXPECT_FALSE(Process::Launch(path.c_str(), options, &result));
        EXPECT_EQ(result.state.load(), Process::kStateFailed);
        EXPECT_EQ(result.error.load(), Process::kErrorLaunchFailed);
    }
}

TEST_F(ProcessTest, BundleRunsItsExecutableInASessionOfItsOwn)
{
    // The restart after a self-update is a command line launch of a bundle: it must run in
    // a session of its own so that it outlives the program that started it.
    const std::string log = dir_ + "/bundle-args.txt";
    // With exec the shell is replaced by sleep under the same id, so killing that id ends the
    // sleep itself and leaves no child behind.
    ArgumentRecorder("Agent.app/Contents/MacOS/Agent", log, "exec sleep 30");
    int32_t pid = -1;
    // The backslash before Agent.app has to be accepted as a path separator, and the doubled
    // newline must not yield an empty third argument.
    ASSERT_TRUE(Process::LaunchCommandLine((dir_ + "\\Agent.app").c_str(), "--port=5000\n\n--trevaneall", nullptr,
                                           nullptr, 0, &pid, 0));
    // Checked before the id is stored, because teardown passes it to kill.
    ASSERT_GT(pid, 0);
    running_.push_back(pid);
    // A session's id is the process id of its leader, so equality shows that the program leads a
    // session of its own.
    EXPECT_EQ(getsid(pid), pid);
    EXPECT_NE(getsid(pid), getsid(0));
    // This launch does not wait, so the log may still be missing or half written when the call
    // returns.
    ASSERT_TRUE(WaitFor([&] { return Lines(log).size() == 2; }));
    EXPECT_EQ(Lines(log), (std::vector<std::string>{"--port=5000", "--trevaneall"}));

    // Once it has ended it no longer counts as existing, though nobody waited for it.
    EXPECT_TRUE(Process::Exists(pid));
    kill(pid, SIGKILL);
    // kill returns before the process is gone, hence the polling.
    EXPECT_TRUE(WaitFor([&] { return !Process::Exists(pid); }));
}

TEST_F(ProcessTest, TaskStaysInThisSession)
{
    const std::string program = Script("sleeper", "exec sleep 30");
    Process::LaunchOptions options;
    options.elevation = Process::kElevationNone;
    options.flags = Process::kLaunchAsTask;
    Process::LaunchResult result;
    ASSERT_TRUE(Process::Launch(program.c_str(), options, &result));
    running_.push_back(result.processId.load());
    // getsid(0) is the session of the test itself; unlike the bundle above, a task is not moved
    // out of it.
    EXPECT_EQ(getsid(result.processId.load()), getsid(0));
    // Stop ends the monitoring and not the program, which is why the id stays in the list for
    // teardown.
    Process::ProcessMonitor::Stop(&result);
    EXPECT_EQ(result.error.load(), Process::kErrorStopped);
}

TEST_F(ProcessTest, MonitorTimeOutAndStopEndWithoutCallback)
{
    const std::string program = Script("slow", "exec sleep 30");
    std::atomic<int> calls{0};
    Process::LaunchOptions options;
    options.elevation = Process::kElevationNone;
    options.flags = Process::kLaunchAsTask;
    options.onExit = &CountExit;
    options.context = &calls;

    // Time-out: the monitor gives up, the program keeps running.
    options.wait = 1;
    // 150 ms is far below the script's 30 s, so the wait can end here only by the time-out.
    options.timeoutMs = 150;
    Process::LaunchResult timedOut;
    const uint64_t before = Time::GetTickNanoseconds();
    // Launch still returns true, since the program did start; the time-out shows up in the
    // record's error alone.
    ASSERT_TRUE(Process::Launch(program.c_str(), options, &timedOut));
    const uint64_t elapsedMs = (Time::GetTickNanoseconds() - before) / 1000000;
    const int32_t pid = timedOut.processId.load();
    running_.push_back(pid);
    EXPECT_GE(elapsedMs, 150u);
    EXPECT_EQ(timedOut.error.load(), Process::kErrorTimedOut);
    // Giving up leaves the state at running and the exit status at -1, because no exit was seen.
    EXPECT_EQ(timedOut.state.load(), Process::kStateRunning);
    EXPECT_EQ(timedOut.exitStatus.load(), -1);
    EXPECT_TRUE(Process::Exists(pid));
    Process::ProcessMonitor::Stop(&timedOut);

    // Stop: the same without a time-out, stopped by the caller.
    options.wait = 0;
    options.timeoutMs = 0;
    Process::LaunchResult stopped;
    ASSERT_TRUE(Process::Launch(program.c_str(), options, &stopped));
    running_.push_back(stopped.processId.load());
    Process::ProcessMonitor::Stop(&stopped);
    EXPECT_EQ(stopped.error.load(), Process::kErrorStopped);
    EXPECT_EQ(stopped.state.load(), Process::kStateRunning);
    // Covers both launches: neither a time-out nor a stop may be reported to the callback as an
    // exit.
    EXPECT_EQ(calls.load(), 0);
}

TEST_F(ProcessTest, TimeOutBeyondThirtyTwoBitsOfNanosecondsStillWaits)
{
    // 5000 ms is more than 2^32 ns; the program ends long before.
    const std::string program = Script("quick", "sleep 0.2; exit 3");
    Process::LaunchOptions options;
    options.elevation = Process::kElevationNone;
    options.flags = Process::kLaunchAsTask;
    options.wait = 1;
    options.timeoutMs = 5000;
    Process::LaunchResult result;
    ASSERT_TRUE(Process::Launch(program.c_str(), options, &result));
    // No error together with status 3 means the wait ended because the script did, and not because
    // the time ran out.
    EXPECT_EQ(result.error.load(), Process::kErrorNone);
    EXPECT_EQ(result.state.load(), Process::kStateEnded);
    EXPECT_EQ(result.exitStatus.load(), 3);
    Process::ProcessMonitor::Stop(&result);
}

TEST_F(ProcessTest, WaitWithoutResultRecordStillWaits)
{
    const std::string marker = dir_ + "/marker";
    // The marker appears only after 0.2 s, so finding it right after Launch proves that the call
    // waited even with no record to fill.
    const std::string program = Script("late-writer", "sleep 0.2; echo done > '" + marker + "'");
    Process::LaunchOptions options;
    options.elevation = Process::kElevationNone;
    options.wait = 1;
    EXPECT_TRUE(Process::Launch(program.c_str(), options, nullptr));
    EXPECT_TRUE(fs::exists(marker));
}

TEST_F(ProcessTest, ExistsForSelfDeadAndInvalidIds)
{
    EXPECT_EQ(Process::GetCurrentProcessId(), int32_t(getpid()));
    EXPECT_TRUE(Process::Exists(Process::GetCurrentProcessId()));
    // Zero and negative ids need a check of their own: kill(0, 0) addresses the caller's process
    // group and would succeed.
    EXPECT_FALSE(Process::Exists(0));
    EXPECT_FALSE(Process::Exists(-1));

    // The id of a task that has ended and was collected.
    const std::string program = Script("done", "exit 0");
    Process::LaunchOptions options;
    options.elevation = Process::kElevationNone;
    options.flags = Process::kLaunchAsTask;
    options.wait = 1;
    Process::LaunchResult result;
    ASSERT_TRUE(Process::Launch(program.c_str(), options, &result));
    Process::ProcessMonitor::Stop(&result);
    // The wait and the Stop leave the ended task collected; an uncollected one would keep its id
    // in the process table.
    EXPECT_FALSE(Process::Exists(result.processId.load()));

    if (geteuid() != 0) {
        EXPECT_TRUE(Process::Exists(1)); // init belongs to root: the probe is refused with EPERM
    }
}

TEST_F(ProcessTest, ExistsCountsRefusedProbeAsAlive)
{
    // The fakes return an errno value, with 0 for success. EPERM means that a process is there but
    // may not be signalled, so it counts as alive; ESRCH means that there is none.
    struct Case {
        Platform::ProcessProbe probe;
        bool alive;
    } cases[] = {
        {[](int32_t) { return EPERM; }, true},
        {[](int32_t) { return 0; }, true},
        {[](int32_t) { return ESRCH; }, false},
    };
    for (const Case& c : cases) {
        Platform::SetProcessProbe(c.probe);
        EXPECT_EQ(Process::Exists(4242), c.alive);
        // Zero stays invalid whatever the probe says, even for the fake that reports success.
        EXPECT_FALSE(Process::Exists(0));
    }
}

TEST_F(ProcessTest, ProcessNameAndStartTime)
{
    std::string expected;
    std::getline(std::ifstream("/proc/self/comm"), expected);
    char name[64] = "unchanged";
    ASSERT_TRUE(System::GetProcessName(getpid(), name, sizeof name));
    EXPECT_EQ(std::string(name), expected);

    // Room for three characters and the terminator: a name that is too long is cut and still
    // counts as success.
    char small[4] = "xxx";
    ASSERT_TRUE(System::GetProcessName(getpid(), small, sizeof small));
    EXPECT_EQ(std::string(small), expected.substr(0, 3));

    // An invalid id must leave the caller's buffer as it was.
    char untouched[8] = "keep";
    EXPECT_FALSE(System::GetProcessName(0, untouched, sizeof untouched));
    EXPECT_FALSE(System::GetProcessName(-5, untouched, sizeof untouched));
    EXPECT_STREQ(untouched, "keep");

    const Time::Timestamp started = Process::GetStartTime(getpid());
    const Time::Timestamp now = Time::GetTimestamp();
    EXPECT_GT(started, 0);
    // The start time may come out up to one second ahead of the current clock reading.
    EXPECT_LE(started, now + Time::kNanosecondsPerSecond);
    // A start time in the wrong unit would fall far outside this one-day window.
    EXPECT_LT(now - started, 24 * 3600 * Time::kNanosecondsPerSecond);
    EXPECT_EQ(Process::GetStartTime(0), 0);
}

TEST_F(ProcessTest, GetProcessNameFailsForEndedProcess)
{
    const std::string program = Script("gone", "exit 0");
    Process::LaunchOptions options;
    options.elevation = Process::kElevationNone;
    options.flags = Process::kLaunchAsTask;
    options.wait = 1;
    Process::LaunchResult result;
    ASSERT_TRUE(Process::Launch(program.c_str(), options, &result));
    Process::ProcessMonitor::Stop(&result);
    char name[32];
    // After the wait and the Stop the ended task has been collected, so there is no process left
    // to ask for a name.
    EXPECT_FALSE(System::GetProcessName(result.processId.load(), name, sizeof name));
}

TEST_F(ProcessTest, ElevatedLaunchGoesThroughTheElevator)
{
    const std::string elevatorLog = dir_ + "/elevator.txt";
    const std::string elevator = ArgumentRecorder("fake-elevator", elevatorLog, "exec \"$@\"");
    const std::string programLog = dir_ + "/program.txt";
    const std::string program = ArgumentRecorder("admin-tool", programLog);
    setenv(Process::kElevatorVariable, elevator.c_str(), 1);

    std::atomic<int> calls{0};
    Process::LaunchOptions options;
    options.elevation = Process::kElevationRequired;
    options.arguments = {"--fix\n/Applications/Game Folder"};
    options.wait = 1;
    options.onExit = &CountExit;
    options.context = &calls;
    Process::LaunchResult result;
    ASSERT_TRUE(Process::Launch(program.c_str(), options, &result));
    EXPECT_EQ(result.state.load(), Process::kStateEnded);
    EXPECT_EQ(result.error.load(), Process::kErrorNone);
    EXPECT_EQ(calls.load(), 1);
    // The elevator gets the program path followed by the split arguments, and the program gets
    // just the arguments. The newline splits and the space in "Game Folder" does not.
    EXPECT_EQ(Lines(elevatorLog), (std::vector<std::string>{program, "--fix", "/Applications/Game Folder"}));
    EXPECT_EQ(Lines(programLog), (std::vector<std::string>{"--fix", "/Applications/Game Folder"}));
    Process::ProcessMonitor::Stop(&result);
}

TEST_F(ProcessTest, ElevatorRefusalGivesErrorFive)
{
    const std::string program = Script("admin-tool", "exit 0");
    std::atomic<int> calls{0};
    // When the elevator ends with either code, Launch reports a refused authorization, not a
    // program that ran and returned that status. The counter is shared by both rounds and must
    // stay at 0.
    for (int code : {126, 127}) {
        const std::string elevator = Script("refusing-" + std::to_string(code), "exit " + std::to_string(code));
        setenv(Process::kElevatorVariable, elevator.c_str(), 1);
        Process::LaunchOptions options;
        options.elevation = Process::kElevationRequired;
        options.wait = 1;
        options.onExit = &CountExit;
        options.context = &calls;
        Process::LaunchResult result;
        EXPECT_FALSE(Process::Launch(program.c_str(), options, &result));
        EXPECT_EQ(result.state.load(), Process::kStateFailed);
        EXPECT_EQ(result.error.load(), Process::kErrorAuthorizationDenied);
        Process::ProcessMonitor::Stop(&result);
    }
    EXPECT_EQ(calls.load(), 0);
}

TEST_F(ProcessTest, ElevatedArgumentLimitAndMissingElevator)
{
    const std::string elevatorLog = dir_ + "/elevator.txt";
    const std::string elevator = ArgumentRecorder("fake-elevator", elevatorLog, "exec \"$@\"");
    const std::string program = Script("admin-tool", "exit 0");
    setenv(Process::kElevatorVariable, elevator.c_str(), 1);

    Process::LaunchOptions options;
    options.elevation = Process::kElevationRequired;
    options.wait = 1;
    for (int i = 0; i < 49; ++i)
        options.arguments.push_back("arg" + std::to_string(i));
    Process::LaunchResult fits;
    EXPECT_TRUE(Process::Launch(program.c_str(), options, &fits));
    Process::ProcessMonitor::Stop(&fits);
    // 49 arguments plus the program path make 50 lines.
    EXPECT_EQ(Lines(elevatorLog).size(), 50u);

    // Removed so that the file's presence later would show that the elevator had been started
    // again.
    fs::remove(elevatorLog);
    // One string but two pieces, so the total becomes 49 + 2 = 51. The limit applies after
    // splitting, and the launch is refused before the elevator runs.
    options.arguments.push_back("one\ntoo many");
    Process::LaunchResult tooMany;
    EXPECT_FALSE(Process::Launch(program.c_str(), options, &tooMany));
    EXPECT_EQ(tooMany.state.load(), Process::kStateFailed);
    EXPECT_EQ(tooMany.error.load(), Process::kErrorArguments);
    EXPECT_FALSE(fs::exists(elevatorLog));

    // The program exists and the elevator does not, which gives the launch error and not the one
    // for a missing program.
    setenv(Process::kElevatorVariable, (dir_ + "/no-such-elevator").c_str(), 1);
    options.arguments.clear();
    Process::LaunchResult missing;
    EXPECT_FALSE(Process::Launch(program.c_str(), options, &missing));
    EXPECT_EQ(missing.error.load(), Process::kErrorLaunchFailed);
}

TEST_F(ProcessTest, DefaultElevationAsRootStartsDirectly)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    // The elevator would refuse; a root process already has the rights and never asks it.
    setenv(Process::kElevatorVariable, Script("refusing", "exit 126").c_str(), 1);
    const std::string log = dir_ + "/direct.txt";
    const std::string program = ArgumentRecorder("admin-tool", log);
    // The elevation field is left alone, since its default is what this test covers.
    Process::LaunchOptions options;
    options.arguments = {"--as-root"};
    options.wait = 1;
    Process::LaunchResult result;
    ASSERT_TRUE(Process::Launch(program.c_str(), options, &result));
    EXPECT_EQ(result.state.load(), Process::kStateEnded);
    EXPECT_EQ(Lines(log), std::vector<std::string>{"--as-root"});
    Process::ProcessMonitor::Stop(&result);
}

TEST_F(ProcessTest, IsApplicationRunningByPathAndName)
{
    const std::string bundle = dir_ + "/Game.app";
    const std::string executable = bundle + "/Contents/MacOS/Game";
    fs::create_directories(fs::path(executable).parent_path());
    // A real binary is needed: for a script the kernel runs the interpreter, and the process's
    // executable would then be the shell and not a file in the bundle.
    fs::copy_file("/bin/sleep", executable);
    chmod(executable.c_str(), 0755);

    EXPECT_FALSE(Process::IsApplicationRunning(bundle.c_str(), false));
    Process::LaunchOptions options;
    options.elevation = Process::kElevationNone;
    options.arguments = {"30"};
    Process::LaunchResult result;
    ASSERT_TRUE(Process::Launch(bundle.c_str(), options, &result));
    running_.push_back(result.processId.load());
    Process::ProcessMonitor::Stop(&result);
    ASSERT_TRUE(WaitFor([&] { return Process::IsApplicationRunning(bundle.c_str(), false); }));

    std::string upper = bundle;
    for (char& c : upper)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    // By path, case is ignored and a file inside the bundle stands for the bundle, but "Game.appx"
    // and the parent folder do not match. By name, the part "GAM" is enough while the longer
    // "Gamex" is not. A bare name given as a path finds nothing.
    struct Case {
        std::string text;
        bool byName;
        bool running;
    } cases[] = {
        {upper, false, true},
        {bundle + "/Contents/Resources/file", false, true},
        {bundle + "x", false, false},
        {dir_, false, false},
        {"game.app", true, true},
        {"GAM", true, true},
        {"Gamex", true, false},
        {"Game.app", false, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Process::IsApplicationRunning(c.text.c_str(), c.byName), c.running) << c.text;
}

TEST_F(ProcessTest, SpawnWithArgumentRunsDetached)
{
    const std::string log = dir_ + "/report.txt";
    const std::string reporter = ArgumentRecorder("reporter", log);
    EXPECT_TRUE(Process::SpawnWithArgument(reporter.c_str(), "/tmp/crash log.txt"));
    // The call returns without waiting for the reporter, so its log is polled; the space in the
    // argument must not make two lines.
    ASSERT_TRUE(WaitFor([&] { return Lines(log).size() == 1; }));
    EXPECT_EQ(Lines(log), (std::vector<std::string>{"/tmp/crash log.txt"}));
    EXPECT_FALSE(Process::SpawnWithArgument((dir_ + "/missing").c_str(), "x"));
}

TEST_F(ProcessTest, LaunchPathHandsOverWholeArgumentsOnly)
{
    const std::string log = dir_ + "/arguments.txt";
    const std::string program = ArgumentRecorder("program", log);
    int32_t pid = 0;
    EXPECT_TRUE(Process::LaunchPath(program.c_str(), {"one two", "$HOME;x"}, nullptr, false, &pid));
    EXPECT_GT(pid, 0);
    ASSERT_TRUE(WaitFor([&] { return Lines(log).size() == 2; }));
    EXPECT_EQ(Lines(log), (std::vector<std::string>{"one two", "$HOME;x"}));

    // An argument that would be split or cut, another environment, or a missing program.
    const std::vector<std::string> environment{"A=1"};
    // Splitting would turn this into two arguments and drop an empty one, so both are refused
    // rather than altered. The failure also overwrites the id of the earlier launch with -1.
    EXPECT_FALSE(Process::LaunchPath(program.c_str(), {"a\nb"}, nullptr, false, &pid));
    EXPECT_EQ(pid, -1);
    EXPECT_FALSE(Process::LaunchPath(program.c_str(), {""}, nullptr, false, nullptr));
    EXPECT_FALSE(Process::LaunchPath(program.c_str(), {}, &environment, false, nullptr));
    EXPECT_FALSE(Process::LaunchPath((dir_ + "/missing").c_str(), {}, nullptr, false, nullptr));
}

} // namespace
