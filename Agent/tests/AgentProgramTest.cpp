// The agent program as a whole: started from its bundle in a data folder of its own, ended
// by a signal, by a failed start or by itself when no client needs it.
#include "AgentTestSupport.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace AgentTest;

// Each test runs at most one agent in a sandbox of its own. pid_ tells whether a process is still
// to be reaped: Start sets it, a successful WaitForExit puts it back to -1, and TearDown kills
// whatever is left. Run files are looked up by pattern because their stamp is not known
// beforehand.
class AgentProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure inside Create only leaves Create; the wrapper makes SetUp return too,
        // and the test body is then skipped while TearDown still runs.
        ASSERT_NO_FATAL_FAILURE(sandbox_.Create("/tmp/vantrell-agent-XXXXXX"));
    }

    void TearDown() override
    {
        // A test that failed midway leaves its agent running. The guard matters, since kill(-1,
        // SIGKILL) would reach every process this user may signal. Reaping comes before Remove so
        // that the agent no longer writes into the folder being deleted.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        sandbox_.Remove();
    }

    // Starts the agent with the arguments; its output goes to <root>/output.txt.
    void Start(const std::vector<std::string>& arguments)
    {
        std::vector<std::string> argv = {executable_.string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        pid_ = Spawn(argv, sandbox_.Environment(), root_ / "output.txt", root_);
        ASSERT_NE(pid_, -1);
    }

    // The one file of the folder whose name is <base>-<run stamp>.log; "" while there is none.
    fs::path RunFile(const fs::path& folder, const std::string& base) const
    {
        // <base>-YYYYMMDD-HHMMSSmmm.log
        auto matches = [&base](const std::string& name) {
            // A 0 in the shape stands for a digit, other characters for themselves. With base
            // "Agent" the shape has 5 + 1 + 8 + 1 + 9 + 4 = 28 characters, so an "AgentErrors"
            // file already fails on its length of 34.
            const std::string shape = base + "-00000000-000000000.log";
            if (name.size() != shape.size() || name.compare(0, base.size() + 1, base + "-") != 0)
                return false;
            // Starts behind the base, which was compared literally. The cast is needed because
            // isdigit is undefined for negative char values.
            for (size_t i = base.size() + 1; i < shape.size(); ++i)
                if (shape[i] == '0' ? !std::isdigit(static_cast<unsigned char>(name[i])) : name[i] != shape[i])
                    return false;
            return true;
        };
        // With an error code a missing folder gives an empty loop instead of an exception, so
        // callers can poll before the log folder exists.
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(folder, error))
            if (matches(entry.path().filename().string()))
                return entry.path();
        return {};
    }
    fs::path AgentLog() const { return RunFile(holder_ / "Logs", "Agent"); }
    fs::path ErrorLog() const { return RunFile(holder_ / "Logs", "AgentErrors"); }
    fs::path ShutdownLog() const { return RunFile(holder_, "Shutdown"); }

    // Takes a function rather than a path because the file may not exist yet: the lookup is
    // repeated at each try until a name turns up.
    static bool WaitForText(const std::function<fs::path()>& file, const std::string& text,
                            std::chrono::milliseconds limit)
    {
        return WaitFor(
            [&] {
                const fs::path path = file();
                return !path.empty() && ReadFile(path).find(text) != std::string::npos;
            },
            limit, std::chrono::milliseconds(20));
    }

    // The process's wait status once it has ended within the limit, else -1.
    int WaitForExit(std::chrono::milliseconds limit)
    {
        const int status = AgentTest::WaitForExit(pid_, limit);
        // The process has been reaped and its number may be reused, so TearDown must not signal
        // it. After a timeout pid_ stays, and TearDown ends the agent.
        if (status != -1)
            pid_ = -1;
        return status;
    }

    // Waits for the registration that the signal test expects after that of the shutdown event, so
    // a signal sent from here on finds that event registered.
    void WaitUntilRunning()
    {
        ASSERT_TRUE(WaitForText([this] { return AgentLog(); }, "Registered Event: \"database flush event\"\n",
                                std::chrono::seconds(20)))
            << ReadFile(root_ / "output.txt");
    }

    AgentSandbox sandbox_;
    // These refer into sandbox_, so it must be declared first; they see the paths that Create
    // assigns later.
    const fs::path& root_ = sandbox_.root;
    const fs::path& holder_ = sandbox_.holder;
    const fs::path& executable_ = sandbox_.executable;
    pid_t pid_ = -1;
};

class AgentProgramSignal : public AgentProgram, public ::testing::WithParamInterface<int> {};

TEST_P(AgentProgramSignal, EndsCleanlyWithinASecond)
{
    const int signal = GetParam();
    Start({"--port=5000", "--show"});
    WaitUntilRunning();

    const std::string log = ReadFile(AgentLog());
    EXPECT_NE(log.find("Argument[0]: '" + executable_.string() + "'\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Argument[1]: '--port=5000'\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Argument[2]: '--show'\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Registered Periodic Event: \"auth validation event\" with a resolution of 10000 and a start "
                       "delay of 10000\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Registered Event: \"shutdown event\"\n"), std::string::npos) << log;
    EXPECT_LT(log.find("Registered Event: \"shutdown event\"\n"), log.find("Registered Event: \"database flush"));
    // Every file of the run carries the same stamp.
    const std::string stamp = AgentLog().filename().string().substr(6, 18);

    ASSERT_EQ(kill(pid_, signal), 0);
    const int status = WaitForExit(std::chrono::milliseconds(1000));
    ASSERT_NE(status, -1) << "still running a second after signal " << signal;
    // Death by an unhandled signal also gives a wait status, but WIFEXITED is false for it.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);

    EXPECT_NE(ReadFile(AgentLog()).find("Agent is shutting down\n"), std::string::npos);
    ASSERT_FALSE(ShutdownLog().empty());
    // "Agent-" has 6 characters and the stamp 8 + 1 + 9 = 18, which is what substr(6, 18) cut out
    // above.
    EXPECT_EQ(ShutdownLog().filename().string(), "Shutdown-" + stamp + ".log");
    const std::string shutdown = ReadFile(ShutdownLog());
    const std::string called = "ShutdownHandler called with signal = " + std::to_string(signal) + "\n";
    EXPECT_NE(shutdown.find(called), std::string::npos) << shutdown;
    EXPECT_NE(shutdown.find("Exiting with code 0\n"), std::string::npos) << shutdown;
    EXPECT_LT(shutdown.find(called), shutdown.find("Exiting with code 0\n"));

    // The same lines went to standard output.
    const std::string output = ReadFile(root_ / "output.txt");
    EXPECT_NE(output.find("Argument[1]: '--port=5000'\n"), std::string::npos) << output;
    EXPECT_NE(output.find(called), std::string::npos) << output;
    EXPECT_NE(output.find("Agent is shutting down\n"), std::string::npos) << output;
}

INSTANTIATE_TEST_SUITE_P(Signals, AgentProgramSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGTERM ? "SIGTERM"
                                                : info.param == SIGINT ? "SIGINT"
                                                                       : "SIGHUP");
                         });

TEST_F(AgentProgram, FailedStartEndsWithMinusOne)
{
    // A child agent cannot register with a parent yet, so its initialisation fails.
    Start({"--betaport=5000"});
    const int status = WaitForExit(std::chrono::seconds(20));
    ASSERT_NE(status, -1);
    ASSERT_TRUE(WIFEXITED(status));
    // The parent sees only the low eight bits of an exit code: -1 & 0xff is 255.
    EXPECT_EQ(WEXITSTATUS(status), 255); // -1
    const std::string errors = ReadFile(ErrorLog());
    EXPECT_NE(errors.find("Failed to initialize Agent.\n"), std::string::npos) << errors;
    // Holds too when no Agent log exists: the path is then empty and ReadFile gives "" for it.
    EXPECT_EQ(ReadFile(AgentLog()).find("Agent is shutting down\n"), std::string::npos);
}

TEST_F(AgentProgram, EndsByItselfWithoutClients)
{
    // The first client check runs at once; with no client the shutdown event follows 10 s
    // later.
    Start({"--autoclosedelay=0"});
    WaitUntilRunning();
    const int status = WaitForExit(std::chrono::seconds(30));
    ASSERT_NE(status, -1);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string log = ReadFile(AgentLog());
    EXPECT_NE(log.find("Handle Event: \"auth validation event\"\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Handle Event: \"shutdown event\"\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Agent is shutting down\n"), std::string::npos) << log;
    // No signal was sent, so the file with the handler's lines must not appear.
    EXPECT_TRUE(ShutdownLog().empty());
}

TEST_F(AgentProgram, NoClientCheckWithoutAuthorization)
{
    Start({"--nohttpauth"});
    WaitUntilRunning();
    // The bare event name would match both its registration line and its handling line.
    EXPECT_EQ(ReadFile(AgentLog()).find("auth validation event"), std::string::npos);
    ASSERT_EQ(kill(pid_, SIGTERM), 0);
    const int status = WaitForExit(std::chrono::seconds(5));
    ASSERT_NE(status, -1);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

} // namespace
