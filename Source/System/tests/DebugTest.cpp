// Error reports, assertions and the pieces of the crash log that can be checked in-process.
// A report ends its process, so those cases run in death-test children.
#include "System/Debug.h"
#include "System/Platform/BundleLocation.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace Vantrell::Debug;
namespace fs = std::filesystem;

// Keeps each Write as one entry, so a test can count the lines of a dump and search them.
class LinesWriter : public ILogWriter {
public:
    // The hidden this pointer is argument 1 of a member function, so the format is 2 and its
    // values begin at 3.
    void Write(const char* format, ...) override VANTRELL_PRINTF(2, 3)
    {
        char line[512] = {};
        // A null format adds an empty line.
        if (format) {
            va_list args;
            va_start(args, format);
            Vantrell::String::VFormat(line, sizeof line, format, args);
            va_end(args);
        }
        lines.emplace_back(line);
    }
    std::vector<std::string> lines;
};

TEST(DebugTest, FaultDescriptionsUseTheExceptionNamesAndCodes)
{
    // For SIGSEGV the text holds 1 for an unmapped address or 2 for a protected one, then the
    // address in eight hex digits. A code without a name of its own, like ILL_PRVOPC, leaves just
    // the exception name, and a signal outside the table gives the last text.
    struct Case {
        int signal, code;
        uintptr_t address;
        const char* text;
    } cases[] = {
        {SIGSEGV, SEGV_MAPERR, 0x10, "EXC_BAD_ACCESS KERN_INVALID_ADDRESS 00000001 00000010"},
        {SIGSEGV, SEGV_ACCERR, 0x1234, "EXC_BAD_ACCESS KERN_PROTECTION_FAILURE 00000002 00001234"},
        {SIGILL, ILL_ILLOPN, 0, "EXC_BAD_INSTRUCTION EXC_I386_INVOP"},
        {SIGILL, ILL_PRVOPC, 0, "EXC_BAD_INSTRUCTION"},
        {SIGFPE, FPE_INTDIV, 0, "EXC_ARITHMETIC EXC_I386_DIV"},
        {SIGFPE, FPE_INTOVF, 0, "EXC_ARITHMETIC EXC_I386_INTO"},
        {SIGABRT, 0, 0, "EXC_SOFTWARE"},
        {SIGTERM, 0, 0, "UNKNOWN EXCEPTION"},
    };
    for (const Case& c : cases) {
        char text[256];
        DescribeFault(c.signal, c.code, c.address, text, sizeof text);
        EXPECT_STREQ(text, c.text);
    }
}

TEST(DebugTest, TitlesAndTheCriticalErrorBlockFollowTheErrorNumber)
{
    ErrorTexts texts = {};
    // The number after # is the low half of the code: 0x002a is 42.
    std::strcpy(texts.title, "ERROR #42 (0x00ab002a) Unknown Error");
    std::strcpy(texts.programPath, "/x/Agent.app");
    ErrorReport report = {};
    report.texts = &texts;
    // This differs from the number in the title on purpose: both texts below repeat the title as
    // stored, and the short one also prints this value in decimal, where 322371586 is 0x13370002.
    report.errorNumber = kAssertionFailure;
    report.text = "file.cpp";
    report.line = 12;
    report.description = "a > b";
    char out[2048];
    FormatCriticalError(report, out, sizeof out);
    EXPECT_STREQ(out, "This application has encountered a critical error:\n\nERROR #42 (0x00ab002a) Unknown Error\n"
                      "Program:\t/x/Agent.app\nFile:\tfile.cpp\nLine:\t12\nExpression:\ta > b\n");
    FormatErrorText(report, out, sizeof out);
    EXPECT_STREQ(out, "file.cpp(12) : error 322371586: ERROR #42 (0x00ab002a) Unknown Error");
    EXPECT_STREQ(ErrorName(0xab002a), "Unknown Error");
}

// Reports make their "Errors" folder beside the bundle: a temporary one, which the forked
// children share.
class DebugDeathTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The fast style forks without starting the test program anew, so the child keeps the
        // folder and the bundle path set below. The other style would run SetUp again in the child
        // and give it a different folder.
        GTEST_FLAG_SET(death_test_style, "fast");
        char pattern[] = "/tmp/DebugTest.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        fs::create_directories(root_ / "Probe.app");
        Vantrell::Platform::SetMainBundlePathOverride((root_ / "Probe.app").c_str());
    }
    void TearDown() override
    {
        // The override is process-wide, so it is removed before its folder goes and later tests
        // run.
        Vantrell::Platform::SetMainBundlePathOverride(nullptr);
        fs::remove_all(root_);
    }
    fs::path root_;
};

TEST_F(DebugDeathTest, AReportEndsTheProcessWithItsExitCodeAndRunsTheHandlersOnce)
{
    // The block runs in a forked child, and the parent compares its exit code and stderr. Handlers
    // added there vanish with the child, so they do not reach other tests.
    EXPECT_EXIT(
        {
            AddReportAction([](ErrorReport* report) {
                WriteStderr(report->texts->title);
                // A second report while this one runs is refused.
                if (!ReportErrorWith(kFatalException, "again", 0, "", 9))
                    WriteStderr(" second refused");
            });
            ReportErrorWith(0x00ab002a, "x", 0, "", 3);
        },
        ::testing::ExitedWithCode(3), "ERROR #42 \\(0x00ab002a\\) Unknown Error second refused");
    // A fresh report starts with exit code 1 and line -1. Code 7 appears if those defaults differ
    // or if ReportError returns.
    EXPECT_EXIT(
        {
            ErrorReport* report = BeginErrorReport(kFatalException);
            if (report && report->exitCode == 1 && report->line == -1)
                ReportError(report);
            _exit(7);
        },
        ::testing::ExitedWithCode(1), "");
}

TEST_F(DebugDeathTest, TheHandlerTableHoldsFifteenPairs)
{
    // The exit code carries the count out of the child: 16 attempts, 15 stored. It is the same
    // function each time, so a repeated handler still takes up a place.
    EXPECT_EXIT(
        {
            int stored = 0;
            for (int i = 0; i < 16; ++i)
                stored += AddReportAction([](ErrorReport*) {}) ? 1 : 0;
            _exit(stored);
        },
        ::testing::ExitedWithCode(15), "");
}

TEST_F(DebugDeathTest, AFailedAssertionWritesItsLineToStderrAndAssertLogThenAborts)
{
    EXPECT_DEATH(Assert("x > 1", "too small", "src/Thing.cpp", 42),
                 "[0-9]+/[0-9]+/[0-9]+ [0-9:]+  src/Thing.cpp\\(42\\) : Assertion failed: x > 1  \"too small\"");
    // The child wrote this file, and the parent can read it because both use the same folder.
    std::ifstream log(root_ / "Errors" / "Assert.log");
    std::string line;
    ASSERT_TRUE(std::getline(log, line));
    EXPECT_NE(line.find("src/Thing.cpp(42) : Assertion failed: x > 1  \"too small\""), std::string::npos);
}

TEST(DebugTest, AnAssertionRaisedByTheAssertionHandlerIsIgnored)
{
    // Static, because a lambda without captures can reach it only that way. It is set to 0 again
    // for runs that repeat the test in one process.
    static int calls = 0;
    calls = 0;
    SetAssertHandler([](const char*, const char*, const char*, int32_t) {
        ++calls;
        Assert("inner", "", "f", 1);
    });
    Assert("outer", "", "f", 1);
    // The second call shows that the guard is lifted once the handler returns. Each outer call
    // counts once and the inner ones not at all, which makes 2.
    Assert("outer", "", "f", 2);
    // The handler is process-wide, so the usual one is put back for the tests that follow.
    SetAssertHandler(AssertFailed);
    EXPECT_EQ(calls, 2);
}

TEST(DebugTest, AHexDumpShowsRowsOfSixteenAndStopsAtUnreadableMemory)
{
    // The alignment lets the first row begin exactly at bytes[0].
    alignas(16) unsigned char bytes[32];
    for (int i = 0; i < 32; ++i)
        bytes[i] = static_cast<unsigned char>('A' + i);
    // Not a printable character, so it shows as a dot in the text column.
    bytes[1] = 0x01;
    LinesWriter writer;
    HexDump(&writer, reinterpret_cast<uintptr_t>(bytes), 20, false);
    // 20 bytes make one full row and one of 4.
    ASSERT_EQ(writer.lines.size(), 2u);
    EXPECT_NE(writer.lines[0].find(": 41 01 43 44  45 46 47 48  49 4A 4B 4C  4D 4E 4F 50  A.CDEFGHIJKLMNOP"),
              std::string::npos)
        << writer.lines[0];

    // A page that cannot be read ends the dump.
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    writer.lines.clear();
    // 64 readable bytes would take four rows; here a single line reports the failure and the dump
    // ends.
    HexDump(&writer, reinterpret_cast<uintptr_t>(page), 64, false);
    ASSERT_EQ(writer.lines.size(), 1u);
    EXPECT_NE(writer.lines[0].find("<can't read from this address>"), std::string::npos);
    munmap(page, 4096);
}

TEST(DebugTest, ASecretShowsOnlyAsHexBytesInADump)
{
    // The 14 x's put the secret across a row boundary: S and E close the first row and the other
    // 13 characters begin the second. Masking therefore has to work on the memory and not on
    // single rows.
    alignas(16) char bytes[48] = "xxxxxxxxxxxxxxSECRETTOKEN4242yyyyyyyyyyyyyyyyy";
    AddCrashSecret("SECRETTOKEN4242", 15);
    LinesWriter writer;
    HexDump(&writer, reinterpret_cast<uintptr_t>(bytes), 48, false);
    // Taken out again so that dumps in later tests are not masked.
    RemoveCrashSecret("SECRETTOKEN4242", 15);
    std::string all;
    for (const auto& line : writer.lines)
        all += line + "\n";
    EXPECT_EQ(all.find("SECRET"), std::string::npos) << all;
    EXPECT_NE(all.find("xxxxxxxxxxxxxx**"), std::string::npos) << all;
    EXPECT_NE(all.find("53 45"), std::string::npos) << all; // 'S' 'E' stay in the hex columns
}

TEST(DebugTest, TextsAreWrittenWithCrLfLineEnds)
{
    // The few bytes fit into the pipe's buffer, so writing everything before reading does not
    // block.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    WriteTextCRLF(fds[1], "a\nb\r\nc");
    close(fds[1]);
    char buffer[64] = {};
    ASSERT_GT(read(fds[0], buffer, sizeof buffer - 1), 0);
    close(fds[0]);
    // A line end is added before and after the text, and the \r\n already in it is not doubled.
    EXPECT_STREQ(buffer, "\r\na\r\nb\r\nc\r\n");
}

TEST(DebugTest, TheProjectNumberSpellsTheProjectCode)
{
    // The same number the crash log test expects in its "Project:" line.
    EXPECT_EQ(MakeProjectNumber(13, 0), 19130011u);
    EXPECT_EQ(MakeProjectNumber(115, 12), 19150211u);
}

// Must not be inlined, as the test looks for this function's own frame by name.
__attribute__((noinline)) int WalkHere(StackFrame* frames)
{
    uint32_t thread = 0;
    const int count = BacktraceThread(&thread, frames, kMaxFrames, nullptr, 0, 0);
    // Work left after the call keeps the compiler from turning it into a tail call, which would
    // remove this frame from the stack.
    asm volatile("" ::: "memory");
    return count;
}

TEST(DebugTest, AWalkWithoutContextStartsInTheWalkersCaller)
{
    StackFrame frames[kMaxFrames];
    const int count = WalkHere(frames);
    ASSERT_GE(count, 1);
    char symbol[1024];
    uint32_t offset = 0;
    LookupSymbolName(frames[0].codeAddress, symbol, sizeof symbol, &offset, nullptr, 0, nullptr);
    // Frame 0 is the function that called BacktraceThread, not the walker itself, and its name
    // comes out demangled.
    EXPECT_EQ(std::string(symbol), "(anonymous namespace)::WalkHere(Vantrell::Debug::StackFrame*)");
}

} // namespace

namespace {

TEST(DebugTest, TheReporterIsTheFirstTrustedCandidateInTheFolder)
{
    char pattern[] = "/tmp/DebugReporter.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path folder = pattern;
    ::chmod(folder.c_str(), 0755);
    const fs::path program = folder / "Faultmere D.app" / "Contents" / "MacOS" / "Faultmere D";
    fs::create_directories(program.parent_path());
    // The temporary stream closes at the end of the statement, so the file is complete before its
    // mode is set.
    std::ofstream(program) << "#!/bin/sh\n";
    ::chmod(program.c_str(), 0755);

    // The first name has no bundle in the folder, so the search has to go on to the second.
    const char* names[] = {"Faultmere.app", "Faultmere D.app"};
    CrashConfig config = {};
    LocateCrashReporter(&config, names, 2, folder.c_str());
    EXPECT_EQ(std::string(config.reporterPath), program.string());

    // A bundle folder anyone may write into disqualifies the candidate.
    ::chmod((folder / "Faultmere D.app" / "Contents").c_str(), 0777);
    // The same config is used again, so an empty path also shows that the earlier result is
    // cleared.
    LocateCrashReporter(&config, names, 2, folder.c_str());
    EXPECT_STREQ(config.reporterPath, "");
    fs::remove_all(folder);
}

} // namespace
