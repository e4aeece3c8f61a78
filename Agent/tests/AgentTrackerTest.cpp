// The usage report of a sampled run, seen from outside: the agent is started with a stored
// "tracker_report_modifier" of 1 and its tracker pointed at a stand-in on 127.0.0.1.
#include "AgentTestSupport.h"
#include "Packages/Version/BundleVersion.h"
#include "System/Regex.h"
#include "TestSupport/TestServers.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

namespace {

using namespace AgentTest;

class AgentTracker : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(sandbox_.Create("/tmp/vantrell-agent-tracker-XXXXXX"));
        ASSERT_TRUE(tracker_.Start());
        // The temporary stream closes at the end of the statement, so the stored setting is
        // complete in the file before RunOnce starts an agent.
        std::ofstream(sandbox_.root / "agent.db")
            << R"({"/agent": {"resource": {"agentroot": {"config_xml": )"
               R"("<settings><setting name=\"tracker_report_modifier\" value=\"1\"/></settings>"}}, )"
               R"("links": ["/agent"]}})";
    }
    void TearDown() override
    {
        Stop();
        sandbox_.Remove();
    }

    // Starts the agent and waits until both announces of its start arrived.
    std::vector<std::string> RunOnce()
    {
        // The count marks where this run begins: with 2 queries from an earlier run, the wait is
        // for 4 and the result starts at index 2.
        const size_t before = Queries().size();
        const std::vector<std::string> environment =
            sandbox_.Environment({"http_proxy=", "HTTP_PROXY="},
                                 {"VANTRELL_TRACKER_HOST=127.0.0.1:" + std::to_string(tracker_.Port())});
        pid_ = Spawn({sandbox_.executable.string(), "--port=" + std::to_string(FreePort())}, environment,
                     sandbox_.root / "output.txt", sandbox_.root);
        EXPECT_NE(pid_, -1);
        EXPECT_TRUE(WaitFor([&] { return Queries().size() >= before + 2; }, std::chrono::seconds(20),
                            std::chrono::milliseconds(20)))
            << ReadFile(sandbox_.root / "output.txt");
        Stop();
        // Read again after the agent has ended, so an announce beyond the expected two shows up in
        // the result and fails the callers' size checks.
        const auto all = Queries();
        return std::vector<std::string>(all.begin() + static_cast<ptrdiff_t>(before), all.end());
    }
    // May be called twice, as RunOnce and then TearDown do: resetting pid_ keeps the second call
    // from signalling a pid that is no longer the agent's.
    void Stop()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            if (WaitForExit(pid_, std::chrono::seconds(5)) == -1) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
            pid_ = -1;
        }
    }
    std::vector<std::string> Queries() const
    {
        std::vector<std::string> lines;
        std::istringstream text(TestSupport::LoopbackGet(tracker_.Port(), "/__queries"));
        for (std::string line; std::getline(text, line);)
            lines.push_back(line);
        return lines;
    }

    AgentSandbox sandbox_;
    TestSupport::ScriptServer tracker_{TestSupport::ScriptFolder() + "/announce_tracker.py"};
    pid_t pid_ = -1;
};

TEST_F(AgentTracker, SampledRunAnnouncesItsStartWithAPeerIdKeptPerInstall)
{
    Version::ProgramVersion version;
    ASSERT_TRUE(Version::ReadBundleVersion((sandbox_.holder / "Agent.app").c_str(), &version));
    const std::string build = std::to_string(version.Build());

    const std::vector<std::string> first = RunOnce();
    ASSERT_EQ(first.size(), 2u);
    // Anchored at both ends, so an additional or reordered parameter fails the match. Group 1 is
    // the peer id, the part by which the later runs are compared.
    const Vantrell::Regex started(("^info_hash=DOTRYTARNHOLDKEEPERS&peer_id=([0-9A-F]{20})&key=[0-8]{8}&port=3724"
                                   "&uploaded=0&downloaded=0&left=1&event=started&stats=app=VIDA,ver=" +
                                   build + ",lang=enUS,stg=1000,sta=0$")
                                      .c_str());
    std::vector<Vantrell::Regex::Group> groups;
    ASSERT_TRUE(started.Search(first[0], &groups)) << first[0];
    const std::string peer = first[0].substr(static_cast<size_t>(groups[1].start), groups[1].length);
    // The stop announce must repeat the hash, peer id, key and port of the start exactly, so the
    // text up to uploaded=0 is reused. After it downloaded becomes 1, left 0 and event stopped,
    // and the stats are absent.
    const std::string head = first[0].substr(0, first[0].find("&uploaded=0") + std::string("&uploaded=0").size());
    EXPECT_EQ(first[1], head + "&downloaded=1&left=0&event=stopped");

    // The identifier is kept in the data folder: the same peer id after a restart, a new
    // one once the file is gone.
    EXPECT_TRUE(fs::exists(sandbox_.root / "Tracker.id"));
    const std::vector<std::string> second = RunOnce();
    ASSERT_EQ(second.size(), 2u);
    // The surrounding ampersands make the whole value match, not a part of a longer one.
    EXPECT_NE(second[0].find("&peer_id=" + peer + "&"), std::string::npos) << second[0];
    fs::remove(sandbox_.root / "Tracker.id");
    const std::vector<std::string> third = RunOnce();
    ASSERT_EQ(third.size(), 2u);
    EXPECT_EQ(third[0].find("&peer_id=" + peer + "&"), std::string::npos) << third[0];
}

} // namespace
