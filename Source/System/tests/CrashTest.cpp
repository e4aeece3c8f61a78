// Crash handling end to end: CrashProbe faults on purpose with crash handling installed,
// and the tests read the crash log it leaves in "Errors" beside its bundle and the path the
// stand-in reporter recorded. Every run is bounded (a probe that outlives 30 s is killed).
// When run as root, the probe drops to an unprivileged user first, as the reporter is never
// started by a root process.
#include "System/Debug.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// When the tests run as root, the probe gets this id through --user, and the folders it has to
// write are handed to it.
constexpr uid_t kUnprivilegedUser = 65534;

// A file that cannot be opened reads as an empty string, so a test that must tell missing from
// empty checks for existence itself.
std::string ReadWhole(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// "YYYY-MM-DD HH.MM.SS Error.txt", the local time of the crash.
bool IsCrashLogName(const std::string& name)
{
    // A 'd' stands for one digit and every other character for itself. Only the shape is checked:
    // a month of 99 would pass.
    const std::string shape = "dddd-dd-dd dd.dd.dd Error.txt";
    if (name.size() != shape.size())
        return false;
    for (size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(name[i])) : name[i] != shape[i])
            return false;
    return true;
}

// The status is the raw value from waitpid. It stays -1 when the probe could not be started, which
// counts neither as an exit nor as death by a signal.
struct ProbeRun {
    int status = -1;
    bool timedOut = false;
};

// Gives each test its own folder tree: "Probe.app" as the bundle, "data" with the reporter's
// bundle, and, once the probe has crashed, "Errors" and record.txt. A test adjusts owners or modes
// first, then calls RunProbe and looks at what was left behind.
class CrashTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to
        // a literal.
        char pattern[] = "/tmp/CrashTest.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        fs::create_directories(root_ / "Probe.app");
        fs::create_directories(root_ / "data" / "Faultmere.app" / "Contents" / "MacOS");
        reporter_ = root_ / "data" / "Faultmere.app" / "Contents" / "MacOS" / "Faultmere";
        // A copy in the test's own folder, so that tests can change its mode and owner without
        // touching the built program.
        fs::copy_file(VANTRELL_FAULTMERE, reporter_);
        ::chmod(reporter_.c_str(), 0755);
        ::chmod(root_.c_str(), 0755);
        if (geteuid() == 0) {
            // The probe's user owns the folders; the reporter's program stays root's.
            for (const auto& entry : fs::recursive_directory_iterator(root_)) {
                // lchown changes an entry itself and never the target of a link.
                if (entry.path() != reporter_) {
                    ASSERT_EQ(::lchown(entry.path().c_str(), kUnprivilegedUser, kUnprivilegedUser), 0);
                }
            }
            // The recursive iterator does not yield its starting folder, so the root needs a call
            // of its own.
            ASSERT_EQ(::chown(root_.c_str(), kUnprivilegedUser, kUnprivilegedUser), 0);
        }
    }

    void TearDown() override
    {
        // The overload with an error code does not throw, so a failed cleanup does not fail the
        // test.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // Starts the probe with its standard output in stdout.txt and waits for its end. The extra
    // arguments and environment entries go behind the standard ones. dropUser matters only when
    // the tests run as root.
    ProbeRun RunProbe(const std::string& mode, std::vector<std::string> extra = {}, bool dropUser = true,
                      std::vector<std::string> environment = {})
    {
        std::vector<std::string> arguments = {VANTRELL_CRASH_PROBE, mode, "--bundle=" + (root_ / "Probe.app").string(),
                                              "--reporters=" + (root_ / "data").string()};
        if (dropUser && geteuid() == 0)
            arguments.push_back("--user=" + std::to_string(kUnprivilegedUser));
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        std::vector<std::string> env;
        // Variables of the caller with this prefix (9 characters) are left out, as one of them
        // could change the outcome, such as the one that disables the handler. Those a test wants
        // are added below.
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "VANTRELL_", 9) != 0)
                env.emplace_back(*e);
        env.push_back("VANTRELL_FAULTMERE_RECORD=" + (root_ / "record.txt").string());
        env.insert(env.end(), environment.begin(), environment.end());
        // These hold pointers into the strings above, so neither arguments nor env may change from
        // here until the spawn. Both lists must end with a null pointer.
        std::vector<char*> argv, envp;
        for (auto& a : arguments)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        ProbeRun run;
        pid_t pid;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The file is opened in the child as descriptor 1 before the probe's program starts, and
        // O_TRUNC drops the output of an earlier run in the same test.
        posix_spawn_file_actions_addopen(&actions, 1, (root_ / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0)
            return run;
        // The steady clock is not affected when the system time is set.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // With WNOHANG, waitpid returns 0 while the probe still runs. Its pid, or -1 on an error,
        // ends the loop.
        while (waitpid(pid, &run.status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                // This wait blocks until the killed probe is reaped, so that no zombie stays
                // behind.
                waitpid(pid, &run.status, 0);
                run.timedOut = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return run;
    }

    // Lists whatever lies in "Errors", links and foreign names included, in no particular order.
    // Without the folder the list is empty.
    std::vector<fs::path> CrashLogs() const
    {
        std::vector<fs::path> logs;
        if (fs::exists(root_ / "Errors"))
            for (const auto& entry : fs::directory_iterator(root_ / "Errors"))
                logs.push_back(entry.path());
        return logs;
    }

    // The reporter runs on after the probe; give it a moment to record.
    std::string ReporterRecord() const
    {
        // Waits up to 200 times 10 ms, about 2 seconds, for the file to appear.
        for (int i = 0; i < 200 && !fs::exists(root_ / "record.txt"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The file exists before its text is written, hence a short extra wait. If it never came,
        // the result is an empty string.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return ReadWhole(root_ / "record.txt");
    }

    fs::path root_;
    fs::path reporter_;
};

// The exit code means something only after WIFEXITED, so that is tested first. A probe killed at
// the deadline never matches.
bool ExitedWith(const ProbeRun& run, int code)
{
    return !run.timedOut && WIFEXITED(run.status) && WEXITSTATUS(run.status) == code;
}

// The mode is the probe's first argument and also names the test case. The description carries its
// line ends, so it has to fill a whole line of the log.
struct FaultCase {
    const char* mode;
    const char* description;
};

class CrashFaultTest : public CrashTest, public ::testing::WithParamInterface<FaultCase> {};

// Runs once per fault kind and follows one crash through: exit code, flushed output, name and mode
// of the log, its contents, and finally the path handed to the reporter.
TEST_P(CrashFaultTest, AFaultOnAWorkerWritesTheCrashLogStartsTheReporterAndExitsWithOne)
{
    const FaultCase& fault = GetParam();
    // The secret must not turn up as text in the log, and the printed words must reach stdout.txt
    // although the process ends in a crash.
    const ProbeRun run = RunProbe(fault.mode, {"--secret=TOKENSECRET0123456789abcdef", "--print=last words"});
    ASSERT_TRUE(ExitedWith(run, 1)) << "status " << run.status;
    // What the process had written to its standard output is not lost with it.
    EXPECT_EQ(ReadWhole(root_ / "stdout.txt"), "last words\n");

    const auto logs = CrashLogs();
    // An assertion that stops the test, because logs[0] is used from here on.
    ASSERT_EQ(logs.size(), 1u);
    const std::string name = logs[0].filename().string();
    EXPECT_TRUE(IsCrashLogName(name)) << name;
    struct stat info;
    ASSERT_EQ(::stat(logs[0].c_str(), &info), 0);
    // The mask drops the file type bits. The log is for its owner alone, and so is the folder,
    // with 0700.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((root_ / "Errors").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    const std::string log = ReadWhole(logs[0]);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix
    // without scanning the whole log.
    EXPECT_EQ(log.rfind(std::string(78, '=') + "\nAgent:  (build 7)\n", 0), 0u) << log.substr(0, 200);
    // Each text has to occur somewhere in the log; their order is not checked.
    const char* expected[] = {
        "This application has encountered a critical error:\r\n\r\nERROR #1 (0x13370001) Fatal Exception\r\n",
        "Exception:\tshort exception\r\n",
        fault.description,
        "Crashed Thread:\t0x",
        "Project: 19130011\r\nBuild: 7\r\nProject Name: Agent\r\n",
        "    x86 Registers\n",
        "      rip = ",
        "    Stack Trace (Manual)\n",
        "Probe::DeepOuter(",
        "Probe::WorkerEntry(void*)",
        " main+", // the main thread, stopped in the C library
        "    Loaded Modules\n",
        "DBG-MODULE<",
        "CrashProbe\"",
        "    Memory Dump\n",
        "Code: 16 bytes starting at (EIP = ",
        "Stack: 1024 bytes starting at (ESP = ",
    };
    for (const char* text : expected)
        EXPECT_NE(log.find(text), std::string::npos) << "missing: " << text;
    // The secret on the stack shows as hex bytes only.
    EXPECT_EQ(log.find("TOKENSECRET"), std::string::npos);
    // The stars show that the characters were masked, and not merely that the dump missed that
    // part of the stack.
    EXPECT_NE(log.find("****************"), std::string::npos);

    // The record is exactly one line, so the reporter was given the path of this log.
    EXPECT_EQ(ReporterRecord(), logs[0].string() + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CrashFaultTest,
    ::testing::Values(FaultCase{"segv", "\r\nEXC_BAD_ACCESS KERN_INVALID_ADDRESS 00000001 00000000\r\n"},
                      FaultCase{"ill", "\r\nEXC_BAD_INSTRUCTION EXC_I386_INVOP\r\n"},
                      FaultCase{"fpe", "\r\nEXC_ARITHMETIC EXC_I386_DIV\r\n"},
                      FaultCase{"abort", "\r\nEXC_SOFTWARE\r\n"}),
    [](const auto& info) { return std::string(info.param.mode); });

TEST_F(CrashTest, WithTheHandlerDisabledNoLogIsWrittenAndTheProcessDiesByTheSignal)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer catches SIGSEGV itself when no handler of ours is installed: the "
                    "process ends with its report and an exit code instead of dying by the signal";
#endif
    // The mode is the same as in the "segv" case above, so the variable alone makes the
    // difference.
    const ProbeRun run = RunProbe("segv", {}, true, {"VANTRELL_DISABLE_EXCEPTION_HANDLER=1"});
    ASSERT_FALSE(run.timedOut);
    // WTERMSIG is meaningful only for a process that died by a signal.
    ASSERT_TRUE(WIFSIGNALED(run.status)) << "status " << run.status;
    EXPECT_EQ(WTERMSIG(run.status), SIGSEGV);
    EXPECT_TRUE(CrashLogs().empty());
}

TEST_F(CrashTest, ACrashWhileAnotherThreadAllocatesStillWritesTheLogEveryTime)
{
    // Whether the fault hits while the other thread is inside the allocator depends on timing,
    // hence many rounds. A handler that waited for a heap lock would show up as a timeout.
    for (int round = 0; round < 20; ++round) {
        const ProbeRun run = RunProbe("segv", {"--busy-malloc"});
        ASSERT_TRUE(ExitedWith(run, 1)) << "round " << round << " status " << run.status;
        const auto logs = CrashLogs();
        ASSERT_EQ(logs.size(), 1u) << "round " << round;
        EXPECT_NE(ReadWhole(logs[0]).find("Memory Dump"), std::string::npos) << "round " << round;
        // Makes room for the next round, which again expects exactly one log.
        fs::remove(logs[0]);
    }
}

TEST_F(CrashTest, AReporterInAWorldWritableFolderIsNotStarted)
{
    // Only the mode of the outer folder changes; the reporter's own file keeps 0755.
    ASSERT_EQ(::chmod((root_ / "data").c_str(), 0777), 0);
    const ProbeRun run = RunProbe("segv");
    ASSERT_TRUE(ExitedWith(run, 1));
    ASSERT_EQ(CrashLogs().size(), 1u);
    // That something does not happen can only be checked by waiting a while. The log has to be
    // written all the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fs::exists(root_ / "record.txt"));
}

TEST_F(CrashTest, AReporterProgramOthersMayChangeIsNotStarted)
{
    // The opposite case: the folders keep their modes and only the program file is writable by
    // others.
    ASSERT_EQ(::chmod(reporter_.c_str(), 0777), 0);
    const ProbeRun run = RunProbe("segv");
    ASSERT_TRUE(ExitedWith(run, 1));
    ASSERT_EQ(CrashLogs().size(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fs::exists(root_ / "record.txt"));
}

TEST_F(CrashTest, ACrashOfAProcessRunningAsRootStartsNoReporter)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: the probe must crash while running as root";
    // A reporter the root process would trust: root's own folders.
    for (const auto& entry : fs::recursive_directory_iterator(root_ / "data")) {
        // SetUp gave these folders to the unprivileged user. Back in root's hands, their owner is
        // no reason to refuse the reporter, which leaves only the probe's own user.
        ASSERT_EQ(::lchown(entry.path().c_str(), 0, 0), 0);
    }
    ASSERT_EQ(::chown((root_ / "data").c_str(), 0, 0), 0);
    // The false keeps --user off the command line, so the probe crashes as root.
    const ProbeRun run = RunProbe("segv", {}, false);
    ASSERT_TRUE(ExitedWith(run, 1));
    const auto logs = CrashLogs();
    ASSERT_EQ(logs.size(), 1u);
    // The log names the reason, which tells this refusal from one over owners or modes.
    EXPECT_NE(ReadWhole(logs[0]).find("Crash reporter not started: the process runs as root."), std::string::npos);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fs::exists(root_ / "record.txt"));
}

TEST_F(CrashTest, AnErrorsFolderOthersMayWriteIsNotUsed)
{
    fs::create_directories(root_ / "Errors");
    ASSERT_EQ(::chmod((root_ / "Errors").c_str(), 0777), 0);
    // The probe's user owns the folder, as it would one it had made itself, so that the mode is
    // all that speaks against it.
    if (geteuid() == 0) {
        ASSERT_EQ(::chown((root_ / "Errors").c_str(), kUnprivilegedUser, kUnprivilegedUser), 0);
    }
    const ProbeRun run = RunProbe("segv");
    ASSERT_TRUE(ExitedWith(run, 1));
    EXPECT_TRUE(CrashLogs().empty());
    // The log goes to the program folder instead.
    int logs = 0;
    // This iteration does not descend into subfolders, so only a log lying directly beside the
    // bundle counts.
    for (const auto& entry : fs::directory_iterator(root_))
        logs += IsCrashLogName(entry.path().filename().string()) ? 1 : 0;
    EXPECT_EQ(logs, 1);
}

TEST_F(CrashTest, APlantedLinkOrFileInErrorsIsNeverWrittenThrough)
{
    // Whatever lies in "Errors" under any name stays as it is: the log is a new file.
    fs::create_directories(root_ / "Errors");
    ::chmod((root_ / "Errors").c_str(), 0700);
    const fs::path outside = root_ / "outside.txt";
    { std::ofstream(outside) << "keep"; }
    if (geteuid() == 0) {
        ASSERT_EQ(::chown((root_ / "Errors").c_str(), kUnprivilegedUser, kUnprivilegedUser), 0);
        // The probe's user may write this file, so a write through one of the links would succeed
        // and change "keep".
        ASSERT_EQ(::chown(outside.c_str(), kUnprivilegedUser, kUnprivilegedUser), 0);
    }
    // A link for each second of the next few, under the name the log would take.
    const auto now = std::chrono::system_clock::now();
    // Covers the current second and the four after it, since the second in which the probe will
    // crash is not known in advance.
    for (int s = 0; s < 5; ++s) {
        const std::time_t t = std::chrono::system_clock::to_time_t(now + std::chrono::seconds(s));
        // Log names carry local time, so the planted names have to be made from local time too.
        std::tm local;
        localtime_r(&t, &local);
        char name[64];
        std::strftime(name, sizeof name, "%Y-%m-%d %H.%M.%S Error.txt", &local);
        fs::create_symlink(outside, root_ / "Errors" / name);
    }
    const ProbeRun run = RunProbe("segv");
    ASSERT_TRUE(ExitedWith(run, 1));
    EXPECT_EQ(ReadWhole(outside), "keep");
    // symlink_status does not follow links, so the planted ones are not counted and only a newly
    // made regular file is.
    int regular = 0;
    for (const auto& log : CrashLogs())
        if (fs::is_regular_file(fs::symlink_status(log)) && ReadWhole(log).find("Fatal Exception") != std::string::npos)
            ++regular;
    EXPECT_EQ(regular, 1);
}

} // namespace
