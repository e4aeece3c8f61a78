// The agent program as a whole: started from its bundle in a data folder of its own, ended
// by a signal, by a failed start or by itself when no client needs it.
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
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string ReadFile(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

class AgentProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/vantrell-agent-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        // The data folder is the temporary folder: <root>/Agent.7/Agent.app.
        holder_ = root_ / "Agent.7";
        fs::create_directories(holder_);
        fs::copy(AGENT_BUNDLE_PATH, holder_ / "Agent.app", fs::copy_options::recursive);
        executable_ = holder_ / "Agent.app" / "Contents" / "MacOS" / "Agent";
        ASSERT_TRUE(fs::exists(executable_));
        for (const char* folder : {"home", "config", "data", "cache", "shared", "run"})
            fs::create_directories(root_ / folder);
        fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    }

    void TearDown() override
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // Starts the agent with the arguments; its output goes to <root>/output.txt.
    void Start(const std::vector<std::string>& arguments)
    {
        std::vector<std::string> environment;
        for (char** entry = environ; *entry; ++entry) {
            const std::string text = *entry;
            if (text.rfind("HOME=", 0) == 0 || text.rfind("XDG_", 0) == 0 || text.rfind("VANTRELL_", 0) == 0)
                continue;
            environment.push_back(text);
        }
        environment.push_back("HOME=" + (root_ / "home").string());
        environment.push_back("XDG_CONFIG_HOME=" + (root_ / "config").string());
        environment.push_back("XDG_DATA_HOME=" + (root_ / "data").string());
        environment.push_back("XDG_CACHE_HOME=" + (root_ / "cache").string());
        environment.push_back("XDG_RUNTIME_DIR=" + (root_ / "run").string());
        environment.push_back("VANTRELL_SHARED_ROOT=" + (root_ / "shared").string());

        std::vector<std::string> argv = {executable_.string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<char*> argvPointers;
        for (std::string& text : argv)
            argvPointers.push_back(text.data());
        argvPointers.push_back(nullptr);
        std::vector<char*> envPointers;
        for (std::string& text : environment)
            envPointers.push_back(text.data());
        envPointers.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string output = (root_ / "output.txt").string();
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addchdir_np(&actions, root_.c_str());
        const int started = posix_spawn(&pid_, executable_.c_str(), &actions, nullptr, argvPointers.data(),
                                        envPointers.data());
        posix_spawn_file_actions_destroy(&actions);
        ASSERT_EQ(started, 0);
    }

    // The one file of the folder whose name is <base>-<run stamp>.log; "" while there is none.
    fs::path RunFile(const fs::path& folder, const std::string& base) const
    {
        // <base>-YYYYMMDD-HHMMSSmmm.log
        auto matches = [&base](const std::string& name) {
            const std::string shape = base + "-00000000-000000000.log";
            if (name.size() != shape.size() || name.compare(0, base.size() + 1, base + "-") != 0)
                return false;
            for (size_t i = base.size() + 1; i < shape.size(); ++i)
                if (shape[i] == '0' ? !std::isdigit(static_cast<unsigned char>(name[i])) : name[i] != shape[i])
                    return false;
            return true;
        };
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(folder, error))
            if (matches(entry.path().filename().string()))
                return entry.path();
        return {};
    }
    fs::path AgentLog() const { return RunFile(holder_ / "Logs", "Agent"); }
    fs::path ErrorLog() const { return RunFile(holder_ / "Logs", "AgentErrors"); }
    fs::path ShutdownLog() const { return RunFile(holder_, "Shutdown"); }

    bool WaitForText(const std::function<fs::path()>& file, const std::string& text, std::chrono::milliseconds limit)
    {
        const auto end = Clock::now() + limit;
        do {
            const fs::path path = file();
            if (!path.empty() && ReadFile(path).find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (Clock::now() < end);
        return false;
    }

    // The process's wait status once it has ended within the limit, else -1.
    int WaitForExit(std::chrono::milliseconds limit)
    {
        const auto end = Clock::now() + limit;
        do {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } while (Clock::now() < end);
        return -1;
    }

    void WaitUntilRunning()
    {
        ASSERT_TRUE(WaitForText([this] { return AgentLog(); }, "Registered Event: \"database flush event\"\n",
                                std::chrono::seconds(20)))
            << ReadFile(root_ / "output.txt");
    }

    fs::path root_;
    fs::path holder_;
    fs::path executable_;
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
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);

    EXPECT_NE(ReadFile(AgentLog()).find("Agent is shutting down\n"), std::string::npos);
    ASSERT_FALSE(ShutdownLog().empty());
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
    EXPECT_EQ(WEXITSTATUS(status), 255); // -1
    const std::string errors = ReadFile(ErrorLog());
    EXPECT_NE(errors.find("Failed to initialize Agent.\n"), std::string::npos) << errors;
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
    EXPECT_TRUE(ShutdownLog().empty());
}

TEST_F(AgentProgram, NoClientCheckWithoutAuthorization)
{
    Start({"--nohttpauth"});
    WaitUntilRunning();
    EXPECT_EQ(ReadFile(AgentLog()).find("auth validation event"), std::string::npos);
    ASSERT_EQ(kill(pid_, SIGTERM), 0);
    const int status = WaitForExit(std::chrono::seconds(5));
    ASSERT_NE(status, -1);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

} // namespace
