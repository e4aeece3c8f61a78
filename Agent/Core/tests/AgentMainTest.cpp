/*
 * Checks the agent's main loop, shutdown and restart, its startup messages, and the sampling of
 * its usage report. Tests that change the agent's process-wide state run in a child process
 * through EXPECT_EXIT, where the statement boils its checks down to exit code 0 or 1, so the
 * parent sees only pass or fail. The usage report tests put a recording tracker and fixed number
 * sources in place of the real ones, which makes the sampling decision predictable.
 */
#include "Agent/Core/AgentMain.h"

#include "Agent/Core/AgentEvents.h"
#include "Agent/Core/AgentLog.h"
#include "AgentLogTestSupport.h"
#include "Agent/Core/EventManager.h"
#include "Agent/Core/UsageReport.h"
#include "System/SystemInfo.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>
#include <chrono>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// A tracker report that keeps what each send carried.
class RecordingTracker : public Agent::ITrackerReport {
public:
    void Initialize(const char* code, const char* version, const char* locale) override
    {
        initialised = true;
        application = code;
        this->version = version;
        this->locale = locale;
    }
    void SetInt(const char* name, int32_t value) override { fields[name] = value; }
    void RemoveField(const char* name) override { fields.erase(name); }
    // Drops a send before Initialize, as the interface demands, and otherwise keeps a copy of the
    // fields, so later removals do not change what was recorded.
    void Send() override
    {
        if (initialised)
            sends.push_back(fields);
    }

    bool initialised = false;
    std::string application, version, locale;
    std::map<std::string, int32_t> fields;
    std::vector<std::map<std::string, int32_t>> sends;
};

// Globals, because the report takes its sources as plain function pointers, which cannot carry
// state of their own.
int32_t g_modifier = 1;
int32_t g_random = 0;
int32_t Modifier() { return g_modifier; }
int32_t Random() { return g_random; }

} // namespace

TEST(AgentMainRestart, ArgumentsOfTheRestartCommand)
{
    Agent::AgentState state;
    state.SetRestart("/d/Agent.8/Agent.app", "a\nb");
    std::string text;
    // The restart's own arguments come first, then those of the running process without the
    // program path at index 0, joined by line breaks.
    ASSERT_TRUE(Agent::BuildRestartArguments(state, {"/d/Agent.7/Agent.app/Contents/MacOS/Agent", "--port=5000"},
                                             &text));
    EXPECT_EQ(text, "a\nb\n--port=5000");

    // An empty side adds no line break: here nothing follows the restart arguments, and in the
    // next case, with empty restart arguments, nothing precedes the process's own.
    ASSERT_TRUE(Agent::BuildRestartArguments(state, {"/prog"}, &text));
    EXPECT_EQ(text, "a\nb");

    Agent::AgentState plain;
    plain.SetRestart("/d/Agent.8/Agent.app", "");
    ASSERT_TRUE(Agent::BuildRestartArguments(plain, {"/prog", "--port=1", "--locale=deDE"}, &text));
    EXPECT_EQ(text, "--port=1\n--locale=deDE");

    // Long arguments pass whole; one with a line break stops the restart instead of
    // reaching the new agent changed.
    for (size_t length : {size_t(1023), size_t(1024), size_t(5000)}) {
        // The prefix --db_path=/ has 11 characters, so the argument is exactly length characters
        // long.
        const std::string argument = "--db_path=/" + std::string(length - 11, 'x');
        ASSERT_TRUE(Agent::BuildRestartArguments(plain, {"/prog", "--port=1", argument}, &text)) << length;
        EXPECT_EQ(text, "--port=1\n" + argument);
    }

    text = "unchanged";
    size_t bad = 0;
    // The line break would split the argument in two, so the call fails, stores the argument's
    // index, counted with the program path at 0, and leaves the text as it was.
    EXPECT_FALSE(Agent::BuildRestartArguments(plain, {"/prog", "--db_path=/a\n/b"}, &text, &bad));
    EXPECT_EQ(bad, 1u);
    EXPECT_EQ(text, "unchanged");
}

TEST(AgentMainState, RestartAndShutdownFlag)
{
    Agent::AgentState state;
    EXPECT_EQ(state.RestartCommand(), "");
    EXPECT_FALSE(state.IsShutdownRequested());
    state.SetRestart("/x/Agent.app", "--a");
    EXPECT_EQ(state.RestartCommand(), "/x/Agent.app");
    EXPECT_EQ(state.RestartArguments(), "--a");
    state.ClearRestartCommand();
    EXPECT_EQ(state.RestartCommand(), "");
    state.RequestShutdown();
    EXPECT_TRUE(state.IsShutdownRequested());
}

TEST(AgentMainStartup, StackLimitMessages)
{
    EXPECT_EQ(Agent::StackLimitErrorMessage(ENOTSUP),
              "Failed to set the stack limit: This operation is not supported.  The operation, though supported in "
              "general, is not supported for the requested resource.\n");
    EXPECT_EQ(Agent::StackLimitErrorMessage(EPERM).rfind("Failed to set the stack limit: Permission denied.", 0), 0u);
    EXPECT_EQ(Agent::StackLimitErrorMessage(EINVAL).rfind("Failed to set the stack limit: An invalid parameter", 0),
              0u);
    EXPECT_EQ(Agent::StackLimitErrorMessage(EFAULT).rfind("Failed to set the stack limit: The address used", 0), 0u);
    EXPECT_EQ(Agent::StackLimitErrorMessage(12345), "Failed to set the stack limit: Unknown error 12345\n");
}

// The process-wide state is changed for good by these, so each runs in a child process.
TEST(AgentMainShutdownWait, EndsWhenTheLoopHasFinished)
{
    // A helper thread plays the main loop. The child passes if the shutdown flag is set, the
    // restart command given beforehand has been cleared, and the wait ended within a second
    // instead of running to its limit.
    EXPECT_EXIT(
        {
            Agent::GetAgentState()->SetRestart("/x/Agent.app", "--a");
            std::thread loop([] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                // Storing the exit code is what tells the waiting side that the loop is over.
                Agent::SetAgentExitCode(0);
            });
            const auto start = Clock::now();
            Agent::RequestShutdownAndWait();
            const auto waited = Clock::now() - start;
            loop.join();
            const bool ok = Agent::GetAgentState()->IsShutdownRequested() &&
                            Agent::GetAgentState()->RestartCommand().empty() &&
                            waited < std::chrono::milliseconds(1000);
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(AgentMainShutdownWait, GivesUpAfterAboutFourAndAHalfSeconds)
{
    // Nothing stores an exit code here, so the wait must run out and answer false. The lower bound
    // is the waiting time itself; the upper one, 15 s, leaves slack for a slow machine.
    EXPECT_EXIT(
        {
            const auto start = Clock::now();
            const bool ended = Agent::RequestShutdownAndWait();
            const auto waited = Clock::now() - start;
            const bool ok = !ended && Agent::GetAgentExitCode() == Agent::kLoopRunning &&
                            waited >= std::chrono::milliseconds(4500) && waited < std::chrono::milliseconds(15000);
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(AgentMainShutdownWait, HandlerLogsTheExitOnlyWhenTheLoopHasEnded)
{
    // One child calls the handler twice with a 50 ms limit: first while the loop counts as
    // running, then after exit code 0 is stored. The early text is read before the second call,
    // because both calls log to the same file.
    EXPECT_EXIT(
        {
            // The loop is still running when the wait ends: no exit code is claimed.
            Agent::ShutdownHandler(SIGTERM, 50);
            FlushAgentLogs();
            const std::string early = ReadAgentLog(kShutdownLogFile);
            bool ok = early.find("Exiting with code") == std::string::npos &&
                      early.find("Stopped waiting after 50 ms: the main loop has not ended yet") != std::string::npos;
            Agent::SetAgentExitCode(0);
            Agent::ShutdownHandler(SIGTERM, 50);
            FlushAgentLogs();
            ok = ok && ReadAgentLog(kShutdownLogFile).find("Exiting with code 0\n") != std::string::npos;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The restart after a self-update: the command is started with the restart arguments and
// the process's own options; an option that cannot be passed on unchanged stops it.
TEST(AgentMainShutdown, RestartCommandGetsTheArguments)
{
    char pattern[] = "/tmp/vantrell-restart-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string folder = pattern;

    // The restart command is touch, so each path it gets turns into a file: first comes from the
    // restart arguments, second from the process's own command line. Both files existing shows
    // that the two arrived as separate arguments.
    auto restart = [&folder] {
        const std::string first = folder + "/first";
        const std::string second = folder + "/second";
        const char* argv[] = {"/x/Agent.app/Contents/MacOS/Agent", second.c_str()};
        Vantrell::System::SetCommandLine(2, argv);
        Agent::GetAgentState()->SetRestart("/usr/bin/touch", first);
        Agent::AgentShutdown();
        bool made = false;
        // The command runs in a process of its own, so the files are polled for, up to 500 times
        // 10 ms, or about 5 s.
        for (int i = 0; i < 500 && !made; ++i) {
            made = access(first.c_str(), F_OK) == 0 && access(second.c_str(), F_OK) == 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::exit(made ? 0 : 1);
    };
    EXPECT_EXIT(restart(), ::testing::ExitedWithCode(0), "");

    auto refuse = [&folder] {
        const std::string refused = folder + "/refused";
        const std::string overlong = "--db_path=/" + std::string(2000, 'x');
        const char* argv[] = {"/x/Agent.app/Contents/MacOS/Agent", overlong.c_str()};
        Vantrell::System::SetCommandLine(2, argv);
        Agent::GetAgentState()->SetRestart("/usr/bin/touch", refused);
        Agent::AgentShutdown();
        // The absence of a file cannot be polled for, so the child waits a fixed 300 ms before it
        // looks.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::exit(access(refused.c_str(), F_OK) != 0 ? 0 : 1);
    };
    EXPECT_EXIT(refuse(), ::testing::ExitedWithCode(0), "");
    std::system(("rm -rf '" + folder + "'").c_str());
}

namespace {

// Counts its runs and asks for the shutdown on the third.
class CountingEvent : public Agent::AgentEvent {
public:
    // The counter belongs to the caller and must outlive the event, which keeps only a pointer to
    // it.
    explicit CountingEvent(int* runs) : Agent::AgentEvent(Agent::UriKey("counting event")), runs_(runs) {}
    bool Run() override
    {
        if (++*runs_ == 3)
            Agent::GetAgentState()->RequestShutdown();
        return true;
    }

private:
    int* runs_;
};

} // namespace

TEST(AgentMainLoop, RunsEventsUntilTheFlagIsSet)
{
    // The test holds its own reference while it registers the event and releases it afterwards.
    // Two waits of up to 100 ms come to about 200 ms, so the lower bound of 150 ms leaves some
    // slack.
    EXPECT_EXIT(
        {
            int runs = 0;
            auto* event = new CountingEvent(&runs);
            event->AddRef();
            Agent::GetEventManager()->RegisterPeriodicEvent(event, 0, 0);
            event->Release();
            const auto start = Clock::now();
            Agent::RunMainLoop();
            const auto took = Clock::now() - start;
            // Each pass runs the due event, then waits up to 100 ms: three passes, two waits.
            const bool ok = runs == 3 && took >= std::chrono::milliseconds(150) && took < std::chrono::seconds(5);
            Agent::RunMainLoop(); // the flag is set: returns at once without a pass
            std::exit(ok && runs == 3 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(AgentMainUsageReport, SampledRunsSendTheirFields)
{
    RecordingTracker tracker;
    // Any draw leaves remainder 0 when divided by 1, so this run is sampled whatever the random
    // number is.
    g_modifier = 1;
    g_random = 12345;
    Agent::UsageReport report(tracker, &Modifier, &Random);
    EXPECT_TRUE(report.Init("deDE"));
    ASSERT_EQ(tracker.sends.size(), 1u);
    EXPECT_EQ(tracker.sends[0], (std::map<std::string, int32_t>{{"stg", 1000}, {"sta", 0}}));
    EXPECT_EQ(tracker.application, "VIDA");
    EXPECT_EQ(tracker.locale, "deDE");
    EXPECT_EQ(tracker.version, Agent::GetAgentBuildText());

    report.Report(5, 42);
    ASSERT_EQ(tracker.sends.size(), 2u);
    EXPECT_EQ(tracker.sends[1], (std::map<std::string, int32_t>{{"sta", 3}, {"stg", 5}, {"err", 42}}));
    EXPECT_TRUE(tracker.fields.empty());
    EXPECT_TRUE(report.Init("frFR")); // decided once
    EXPECT_EQ(tracker.sends.size(), 2u);
}

TEST(AgentMainUsageReport, UnsampledAndOutOfRangeModifiersSendNothing)
{
    struct Case {
        int32_t modifier;
        int32_t random;
    };
    // A draw of 7 with modifier 100 leaves remainder 7, so that run is not sampled. The other
    // cases must be stopped by the range check: 0 would be divided by, and both 10 % -5 and 0 %
    // INT32_MIN are 0, which would count as sampled.
    for (const Case c : {Case{100, 7}, Case{0, 7}, Case{0, 0}, Case{-5, 10}, Case{INT32_MIN, 0}}) {
        SCOPED_TRACE(c.modifier);
        RecordingTracker tracker;
        g_modifier = c.modifier;
        g_random = c.random;
        Agent::UsageReport report(tracker, &Modifier, &Random);
        EXPECT_FALSE(report.Init("enUS"));
        // Init has already run, so the Init inside Report now answers true, and the fields are set
        // and sent. The tracker drops the send because it was never initialised, and the removals
        // leave no fields behind.
        report.Report(0, 0);
        EXPECT_FALSE(tracker.initialised);
        EXPECT_TRUE(tracker.sends.empty());
        EXPECT_TRUE(tracker.fields.empty());
    }
}
