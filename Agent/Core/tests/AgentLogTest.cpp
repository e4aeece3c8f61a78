/*
 * Checks how per-run log names are built and what ends up in the log files and on standard output.
 * The name tests compare BuildLogFileName with names put together from the run stamp, and also
 * pass short, zero-sized and null buffers; the others write entries and read them back through
 * ReadAgentLog. Several tests write to the same run file, so they search it for their own text
 * rather than compare the whole content.
 */
#include "Agent/Core/AgentLog.h"

#include "AgentLogTestSupport.h"
#include "System/Log.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

std::string Stamped(const std::string& before, const std::string& after)
{
    return before + "-" + GetRunStamp() + after;
}

std::string Built(const char* fileName, size_t size = kAgentLogNameSize)
{
    char out[kAgentLogNameSize];
    // The buffer starts full of X characters, so a name left without its terminator would show up
    // with X's behind it.
    std::memset(out, 'X', sizeof out);
    BuildLogFileName(fileName, out, size);
    return std::string(out);
}

} // namespace

TEST(AgentLogFiles, RunStampShapeAndStability)
{
    const std::string stamp = GetRunStamp();
    // Eight digits, a dash at index 8 and nine more digits make 18 characters.
    ASSERT_EQ(stamp.size(), 18u);
    for (size_t i = 0; i < stamp.size(); ++i) {
        if (i == 8)
            EXPECT_EQ(stamp[i], '-');
        else
            EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(stamp[i]))) << stamp;
    }
    EXPECT_EQ(GetRunStamp(), GetRunStamp());
    EXPECT_EQ(std::string(GetRunStamp()), stamp);
}

TEST(AgentLogFiles, PerRunNames)
{
    EXPECT_EQ(Built("Logs/Agent.log"), Stamped("Logs/Agent", ".log"));
    EXPECT_EQ(Built("Shutdown.log"), Stamped("Shutdown", ".log"));
    // The last dot counts, also one inside a folder name.
    EXPECT_EQ(Built("Logs.d/Agent"), Stamped("Logs", ".d/Agent"));
    EXPECT_EQ(Built("a.b.c"), Stamped("a.b", ".c"));
    EXPECT_EQ(Built("NoDot"), Stamped("NoDot", ""));
    EXPECT_EQ(Built(nullptr), Stamped("", ""));

    // Cut at the buffer, always terminated, never past it.
    EXPECT_EQ(Built("Logs/Agent.log", 12), "Logs/Agent-");
    // The size counts the terminator: 12 leaves room for the 11 characters of the case above, 5
    // for the four of Logs, and 1 for the empty text.
    EXPECT_EQ(Built("Logs/Agent.log", 5), "Logs");
    EXPECT_EQ(Built("Logs/Agent.log", 1), "");
    char untouched[4] = "abc";
    // With size 0 there is no room even for a terminator, so the buffer must keep its old text.
    BuildLogFileName("Logs/Agent.log", untouched, 0);
    EXPECT_STREQ(untouched, "abc");
    // A null buffer must be left alone even with a non-zero size; the check is that the call
    // returns.
    BuildLogFileName("Logs/Agent.log", nullptr, 10);
}

TEST(AgentLogFiles, EntriesShareTheRunFileAndReopenAfterFlush)
{
    Log("Logs/AgentLogTest.log", 0, "first %d\n", 1);
    // The percent sign arrives as an argument and must reach the file as it is, not be read as a
    // format again.
    Log("Logs/AgentLogTest.log", 0, "%s\n", "second % not a format");
    FlushAgentLogs();
    Log("Logs/AgentLogTest.log", 0, "third\n");
    const std::string text = ReadAgentLog("Logs/AgentLogTest.log");
    const size_t first = text.find("first 1\n");
    const size_t second = text.find("second % not a format\n");
    const size_t third = text.find("third\n");
    ASSERT_NE(first, std::string::npos) << text;
    ASSERT_NE(second, std::string::npos) << text;
    ASSERT_NE(third, std::string::npos) << text;
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);
}

TEST(AgentLogFiles, ShutdownLogLiesInTheBaseFolder)
{
    Log(kShutdownLogFile, 0, "signal\n");
    char name[kAgentLogNameSize];
    BuildLogFileName(kShutdownLogFile, name, sizeof name);
    char expected[Vantrell::Log::kPathSize];
    ASSERT_TRUE(Vantrell::Log::ResolveFileName(0, name, expected, sizeof expected, false));
    bool found = false;
    for (int i = 0; i < Vantrell::Log::kOpenFileCount; ++i) {
        const Vantrell::Log::OpenFileEntry entry = Vantrell::Log::ProcessFacility().GetEntry(i);
        if (entry.name != nullptr && std::strcmp(entry.name, name) == 0) {
            found = true;
            EXPECT_STREQ(entry.path, expected);
        }
    }
    // Without this flag the test would pass when no table entry matched, because the path check in
    // the loop would never run.
    EXPECT_TRUE(found);
    EXPECT_EQ(std::string(expected), AgentLogTestFolder() + Stamped("Shutdown", ".log"));
    EXPECT_NE(ReadAgentLog(kShutdownLogFile).find("signal\n"), std::string::npos);
}

TEST(AgentLogFiles, LogAndPrintEchoesWholeEntries)
{
    // One short entry of several lines, and one past the echo's stack buffer.
    const std::string large(10000, 'x');
    testing::internal::CaptureStdout();
    LogAndPrint("Logs/AgentLogTest.log", 0, "Response: %d\n%s\n", 200, "{\n\t\"pid\": 1\n}");
    LogAndPrint("Logs/AgentLogTest.log", 0, "large %s end\n", large.c_str());
    const std::string echoed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(echoed, "Response: 200\n{\n\t\"pid\": 1\n}\nlarge " + large + " end\n");
    const std::string text = ReadAgentLog("Logs/AgentLogTest.log");
    EXPECT_NE(text.find("Response: 200\n{\n\t\"pid\": 1\n}\n"), std::string::npos);
    EXPECT_NE(text.find("large " + large + " end\n"), std::string::npos);
}

TEST(AgentLogFiles, LogAndPrintWithStandardOutputOnTheNullDeviceStillLogs)
{
    // No echo is formatted for the null device; the file gets the entry all the same.
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(saved, 0);
    ASSERT_GE(null, 0);
    ASSERT_EQ(dup2(null, STDOUT_FILENO), STDOUT_FILENO);
    LogAndPrint("Logs/AgentLogTest.log", 0, "discarded echo %d\n", 42);
    // Flushed while the descriptor still points at the null device, so nothing left in the stdio
    // buffer turns up on the restored output.
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(null);
    EXPECT_NE(ReadAgentLog("Logs/AgentLogTest.log").find("discarded echo 42\n"), std::string::npos);
}
