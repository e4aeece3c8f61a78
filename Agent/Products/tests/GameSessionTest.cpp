// The game-session record: running state of the launched program or its child, the pid to
// act on and the start-time check before a stored pid is trusted.
#include "Agent/Products/Product.h"
#include "ProductTestSupport.h"
#include "System/Process.h"

#include <gtest/gtest.h>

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

} // namespace
