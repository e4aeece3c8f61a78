// The game-session record: running state of the launched program or its child, the pid to
// act on and the start-time check before a stored pid is trusted.
#include "Agent/Products/Product.h"
#include "ProductTestSupport.h"
#include "System/Process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <sys/wait.h>
#include <thread>

using namespace Agent;

namespace {

std::string SelfPath()
{
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    return length > 0 ? std::string(self, static_cast<size_t>(length)) : std::string();
}

TEST(GameSession, RunningStateAndPid)
{
    const std::string self = SelfPath();
    ASSERT_FALSE(self.empty());
    Scoped<GameSession> running(new GameSession(::getpid(), self, "-a\n\"quoted\"", false, true));
    EXPECT_TRUE(running->IsRunning());
    EXPECT_EQ(running->GetLaunchArguments(), "-a\nquoted");
    EXPECT_EQ(running->GetStartTime(), Vantrell::Process::GetStartTime(::getpid()));
    EXPECT_TRUE(running->IsSameProcess());

    Scoped<GameSession> reused(new GameSession(::getpid(), self, "", false, false, 12345));
    EXPECT_FALSE(reused->IsSameProcess());
    Scoped<GameSession> empty(new GameSession(::getpid(), "", "", false, false));
    EXPECT_FALSE(empty->IsRunning());

    // A launcher that handed over: running while its child is looked for, then while the
    // child's program runs; the child's pid is the one to act on.
    Scoped<GameSession> launcher(new GameSession(1, "/nonexistent/Launcher.app", "", true, false));
    EXPECT_TRUE(launcher->IsRunning());
    launcher->Record().childSearchDone = true;
    launcher->Record().childPath = self;
    launcher->Record().childPid = ::getpid();
    EXPECT_TRUE(launcher->IsRunning());
    EXPECT_EQ(launcher->GetPid(), ::getpid());
    launcher->Record().childPath = "/nonexistent/Game.app";
    EXPECT_FALSE(launcher->IsRunning());
}

TEST(GameSession, StatusOfARunningAndAnEndedSession)
{
    const std::string self = SelfPath();
    Scoped<Product> product(new Product("p", false));
    product->sessions[1] = new GameSession(::getpid(), self, "-x", false, false);
    product->sessions[2] = new GameSession(::getpid(), "/nonexistent/Game.app", "", false, false);
    json::Object status;
    product->WriteSessionStatusJson(1, status);
    EXPECT_EQ(ProductTest::Text(status),
              R"({"pid":)" + std::to_string(::getpid()) + R"(,"launch_path":")" + self + R"(","launch_arguments":"-x"})");
    json::Object ended;
    product->WriteSessionStatusJson(2, ended);
    EXPECT_EQ(ended["pid"].AsNumber().Value(), -1);
    EXPECT_NE(product->lastPlayed, 0);
    EXPECT_TRUE(product->PruneDeadSessions());
    EXPECT_EQ(product->sessions.size(), 1u);
    EXPECT_FALSE(product->PruneDeadSessions());
    product->sessions.clear();
}

// A fake game bundle around the stand-in program, and the record file it writes.
class GameLaunch : public ::testing::Test {
protected:
    void SetUp() override
    {
        bundle_ = folder_ / "Game.app";
        ASSERT_EQ(std::system(("mkdir -p '" + bundle_ + "/Contents/MacOS' && cp '" VANTRELL_STANDIN_GAME "' '" +
                               bundle_ + "/Contents/MacOS/Game'").c_str()),
                  0);
        record_ = folder_ / "record.txt";
        // As root, games start as the owner of their folder: give it to an ordinary user.
        if (::geteuid() == 0) {
            ASSERT_EQ(std::system(("chown -R 65534:65534 '" + folder_.Path() + "'").c_str()), 0);
        }
        ::setenv("VANTRELL_STANDIN_RECORD", record_.c_str(), 1);
        ::setenv("VANTRELL_STANDIN_MODE", "sleep", 1);
    }
    void TearDown() override
    {
        ::unsetenv("VANTRELL_STANDIN_RECORD");
        ::unsetenv("VANTRELL_STANDIN_MODE");
    }
    // The lines the game wrote (its pid first), waiting at most 5 s for them.
    std::vector<std::string> Record() { return ProductTest::ReadGameRecord(record_); }
    static bool EndsWithin(int32_t pid, int ms)
    {
        for (int i = 0; i < ms / 20; ++i) {
            if (!Vantrell::Process::Exists(pid))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    ProductTest::TempFolder folder_;
    std::string bundle_;
    std::string record_;
};

TEST_F(GameLaunch, ArgumentsArriveWholeAndKillEndsTheGame)
{
    Scoped<GameSession> session = GameSession::Launch(bundle_, {"-a", "b \"c\"", "d"}, false, false);
    ASSERT_TRUE(session);
    const std::vector<std::string> lines = Record();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], std::to_string(session->GetPid()));
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
              (std::vector<std::string>{"-a", "b \"c\"", "d"}));
    EXPECT_EQ(session->GetLaunchArguments(), "-a\nb c\nd");
    EXPECT_TRUE(session->IsRunning());
    EXPECT_TRUE(session->Kill());
    EXPECT_TRUE(EndsWithin(session->GetPid(), 2000));
}

TEST_F(GameLaunch, AsRootTheGameRunsAsTheFolderOwnerOrNotAtAll)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    Scoped<GameSession> session = GameSession::Launch(bundle_, {}, false, false);
    ASSERT_TRUE(session);
    ASSERT_EQ(Record().size(), 1u);
    struct stat info {};
    ASSERT_EQ(::stat(("/proc/" + std::to_string(session->GetPid())).c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 65534u);
    EXPECT_TRUE(session->Kill());

    // A folder of root's: no start with the agent's own rights.
    ::unlink(record_.c_str());
    ASSERT_EQ(std::system(("chown -R 0:0 '" + folder_.Path() + "'").c_str()), 0);
    EXPECT_FALSE(GameSession::Launch(bundle_, {}, false, false));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_NE(::access(record_.c_str(), F_OK), 0);
}

TEST_F(GameLaunch, RefusedArgumentsAndMissingProgram)
{
    for (const std::string& bad : {std::string("a\nb"), std::string("tab\there"), std::string()})
        EXPECT_FALSE(GameSession::Launch(bundle_, {"-ok", bad}, false, false)) << bad;
    EXPECT_FALSE(GameSession::Launch(folder_ / "Missing.app", {}, false, false));
    EXPECT_NE(::access(record_.c_str(), F_OK), 0);
}

// A restored session whose stored pid now names another program, or the same program
// started later, is never signalled.
TEST_F(GameLaunch, KillLeavesAProcessThatFailsTheChecks)
{
    const pid_t other = ::fork();
    if (other == 0) {
        ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(other, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Scoped<GameSession> launched = GameSession::Launch(bundle_, {}, false, false);
    ASSERT_TRUE(launched);
    ASSERT_EQ(Record().size(), 1u);

    // The game runs, but the stored pid is the unrelated sleep.
    Scoped<GameSession> wrongProgram(new GameSession(other, bundle_, "", false, false));
    EXPECT_TRUE(wrongProgram->IsRunning());
    EXPECT_FALSE(wrongProgram->Kill());
    // The game's own pid with another start time: a reused pid.
    Scoped<GameSession> wrongStart(new GameSession(launched->GetPid(), bundle_, "", false, false, 12345));
    EXPECT_FALSE(wrongStart->Kill());
    EXPECT_TRUE(Vantrell::Process::Exists(other));
    EXPECT_TRUE(Vantrell::Process::Exists(launched->GetPid()));

    // A restored record that matches is signalled.
    Scoped<GameSession> restored(new GameSession(launched->GetPid(), bundle_, "", false, false));
    EXPECT_TRUE(restored->Kill());
    EXPECT_TRUE(EndsWithin(launched->GetPid(), 2000));
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
}

// A launcher that starts the game as its child and ends: the child is found and is the pid
// to act on.
TEST_F(GameLaunch, LauncherChildIsFound)
{
    ::setenv("VANTRELL_STANDIN_MODE", "child", 1);
    Scoped<GameSession> session = GameSession::Launch(bundle_, {"-x"}, true, false);
    ASSERT_TRUE(session);
    const std::vector<std::string> lines = Record();
    ASSERT_EQ(lines.size(), 2u);
    const int32_t child = std::stoi(lines[0]);
    for (int i = 0; i < 100 && session->GetPid() != child; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(session->GetPid(), child);
    EXPECT_TRUE(session->IsRunning());
    EXPECT_TRUE(session->Kill());
    // Collected once the launcher, its parent, has ended.
    EXPECT_TRUE(EndsWithin(child, 5000));
}

} // namespace
