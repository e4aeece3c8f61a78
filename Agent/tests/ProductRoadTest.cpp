// Products through the real agent program, as a new client meets them: a python3 client
// registers a product from a stand-in version service, changes its settings, launches its
// game (the stand-in game program in a fake Game.app), ends it and uninstalls it.
#include "AgentTestSupport.h"
#include "Agent/Products/ProductConfig.h"
#include "System/Hash.h"
#include "System/Process.h"
#include "TestSupport/TestServers.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace AgentTest;
using std::chrono::seconds;

std::string Md5Hex(const std::string& text)
{
    uint8_t digest[16];
    Vantrell::Hash::MD5(digest, text.data(), text.size());
    return Agent::DigestText(digest);
}

void Write(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Starts the sandbox's agent on a free port; 0 (and a test failure) when it does not serve.
pid_t StartAgent(const AgentSandbox& sandbox, const std::vector<std::string>& environment, uint16_t& port)
{
    port = FreePort();
    const fs::path output = sandbox.root / "agent.txt";
    const pid_t agent = Spawn({sandbox.executable.string(), "--port=" + std::to_string(port)}, environment, output,
                              sandbox.root);
    EXPECT_GT(agent, 0);
    if (agent <= 0)
        return 0;
    EXPECT_TRUE(WaitForText(output, "Agent started on port #", seconds(20), std::chrono::milliseconds(10)))
        << ReadFile(output);
    return agent;
}

void StopAgent(pid_t agent)
{
    // StartAgent gives 0 on a failed start, and kill with 0 would signal the test's own process
    // group.
    if (agent <= 0)
        return;
    kill(agent, SIGTERM);
    if (WaitForExit(agent, seconds(10)) == -1) {
        kill(agent, SIGKILL);
        waitpid(agent, nullptr, 0);
    }
}

TEST(ProductRoad, RegisterSettingsSessionsAndUninstall)
{
    AgentSandbox sandbox;
    ASSERT_NO_FATAL_FAILURE(sandbox.Create("/tmp/vantrell-product-road-XXXXXX"));
    const fs::path root = sandbox.root;
    const fs::path game = root / "game";
    // The folder name supplies the locale: the game blob's locale_regex takes deDE from
    // "Data/deDE/x.lang", and uid_format_string filled with it reads Tnh_deDE, which differs from
    // the valid uid tnh_dede just in case. The blob's search_dirs list a folder that does not
    // exist ahead of this one.
    Write(game / "Data/enUS/x.lang", "x");
    Write(game / "Data/deDE/x.lang", "x");
    fs::create_directories(game / "Game.app/Contents/MacOS");
    fs::copy_file(VANTRELL_STANDIN_GAME, game / "Game.app/Contents/MacOS/Game");
    Write(root / "inline/Data/enUS/x.lang", "x");
    fs::create_directories(root / "empty");
    // Leaves a file named "ran" in the root if it is executed, so that a launch from outside the
    // game folder can be noticed.
    Write(root / "outside.sh", "#!/bin/sh\ntouch '" + (root / "ran").string() + "'\n");
    fs::permissions(root / "outside.sh", fs::perms::owner_all);
    if (geteuid() == 0) {
        // As root, games start as the owner of their folder: an ordinary user's folder.
        fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        // Done after the game's files are in place, since files added later would belong to root.
        // The read and execute rights set above let that user reach the folder through the sandbox
        // root.
        ASSERT_EQ(std::system(("chown -R 65534:65534 '" + game.string() + "'").c_str()), 0);
    }

    // The product's blobs: the game blob's merge holds the registration instructions.
    const std::string gameBlob = R"({"config": {"binary_launch_path": "Game.app", "supported_locales": ["enUS", "deDE"],
        "register_game_info": {"valid_uids": ["tnh_enus", "tnh_dede"],
            "search_dirs": [")" + (root / "missing").string() + R"(", ")" + game.string() + R"("],
            "locale_regex": "/(?<locale_name>[a-z]{2}[A-Z]{2})/x\\.lang$", "uid_format_string": "Tnh_%s"}}})";
    const std::string installBlob = R"({"config": {"product": "Tnh"}})";
    const fs::path docs = root / "docs";
    // Each blob's file name holds the MD5 of its content, and the table row lists the same
    // digests, install blob first.
    Write(docs / ("tnh_install_" + Md5Hex(installBlob) + ".blob"), installBlob);
    Write(docs / ("tnh_game_" + Md5Hex(gameBlob) + ".blob"), gameBlob);
    Write(docs / "table.json",
          "{\"Tnh/blob\": \"{base}/files;" + Md5Hex(installBlob) + ";" + Md5Hex(gameBlob) + "\"}");
    TestSupport::ScriptServer service(TestSupport::ScriptFolder() + "/version_service.py",
                                      {(docs / "table.json").string(), docs.string()});
    ASSERT_TRUE(service.Start());

    const std::vector<std::string> environment = sandbox.Environment(
        {"http_proxy=", "HTTP_PROXY=", "all_proxy=", "ALL_PROXY="},
        {"NO_PROXY=*", "VANTRELL_STANDIN_RECORD=" + (game / "record.txt").string(), "VANTRELL_STANDIN_MODE=sleep"});
    uint16_t port = 0;
    const pid_t agent = StartAgent(sandbox, environment, port);
    ASSERT_GT(agent, 0);

    // The client script does the checks and reports through its exit status. Its arguments are the
    // agent's port, the patch URL, the sandbox root and the holder folder.
    const pid_t client = Spawn({"python3", VANTRELL_TEST_FIXTURES "/product_road.py", std::to_string(port),
                                service.Url("/patch"), root.string(), sandbox.holder.string()},
                               environment, root / "client.txt", root);
    ASSERT_GT(client, 0);
    const int status = WaitForExit(client, seconds(60));
    // A result of -1 stands for a timeout and is no wait status, so it is excluded before the
    // macros look at it.
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(root / "client.txt");

    StopAgent(agent);
    service.Stop();
    sandbox.Remove();
}

// Sends its own pid to obtain a token, checks that the stored session is listed with the unrelated
// pid, then deletes it. sys.exit with a text prints it and ends with status 1, which the test sees
// as failure. The last sleep leaves time for a signal to take effect before the test looks at the
// process.
constexpr const char* kRestartClient = R"(
import http.client, json, os, sys, time
port, other = int(sys.argv[1]), int(sys.argv[2])
def call(method, path, headers):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    c.request(method, path, headers=headers)
    r = c.getresponse()
    text = r.read()
    c.close()
    return r.status, json.loads(text) if text.strip() else {}
token = call("GET", "/agent", {"pid": str(os.getpid())})[1]["authorization"]
status, session = call("GET", "/gamesession/tnh_dede/1", {"Authorization": token})
if session.get("pid") != other:
    sys.exit("restored session: %r" % session)
if call("DELETE", "/gamesession/tnh_dede/1", {"Authorization": token})[0] != 200:
    sys.exit("delete refused")
time.sleep(0.5)
)";

// After a restart, a stored session whose pid now names an unrelated program (while the game
// itself still runs) is listed, and its DELETE leaves that program alone.
TEST(ProductRoad, RestoredSessionNeverSignalsAnUnrelatedPid)
{
    AgentSandbox sandbox;
    ASSERT_NO_FATAL_FAILURE(sandbox.Create("/tmp/vantrell-product-restart-XXXXXX"));
    const fs::path root = sandbox.root;
    const fs::path game = root / "game";
    fs::create_directories(game / "Game.app/Contents/MacOS");
    const fs::path program = game / "Game.app/Contents/MacOS/Game";
    fs::copy_file(VANTRELL_STANDIN_GAME, program);

    // Started by the test and not by the agent, so both programs are the test's own children and
    // waitpid can tell later whether they still run. If exec fails, _exit ends the child without
    // running the parent's test code or exit handlers.
    const pid_t running = fork();
    if (running == 0) {
        execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    const pid_t other = fork();
    if (other == 0) {
        execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(running, 0);
    ASSERT_GT(other, 0);
    // Gives both children time to get past exec, so that they are seen as their own programs.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The stored start time is the true one of the unrelated program. Pid and start time thus both
    // match, and what gives the session away is the program itself.
    const std::string startTime = std::to_string(Vantrell::Process::GetStartTime(other));
    Write(root / "agent.db", R"({"/game/tnh_dede": {"resource": {"game": {"uid": "tnh_dede", "install_dir": ")" +
                                 game.string() + R"(", "binary_launch_path": "Game.app", "sessions": {"1": {"pid": )" +
                                 std::to_string(other) + R"(, "start_time": )" + startTime +
                                 R"(}}}}, "links": ["/game/tnh_dede"]},
        "/game": {"resource": {"gameroot": ["tnh_dede"]}, "links": ["/game"]},
        "/gamesession": {"resource": {"gamesessionroot": []}, "links": ["/gamesession"]},
        "/": {"resource": {"root": ["game", "gamesession"]}, "links": ["/"]}})");
    fs::permissions(root / "agent.db", fs::perms::owner_read | fs::perms::owner_write);

    const std::vector<std::string> environment =
        sandbox.Environment({"http_proxy=", "HTTP_PROXY=", "all_proxy=", "ALL_PROXY="}, {"NO_PROXY=*"});
    uint16_t port = 0;
    const pid_t agent = StartAgent(sandbox, environment, port);
    ASSERT_GT(agent, 0);
    const pid_t client = Spawn({"python3", "-c", kRestartClient, std::to_string(port), std::to_string(other)},
                               environment, root / "client.txt", root);
    ASSERT_GT(client, 0);
    const int status = WaitForExit(client, seconds(30));
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(root / "client.txt");
    // With WNOHANG, waitpid returns 0 while the child still runs and its pid once it has ended.
    // The game is checked as well, since deleting the session must leave it running too.
    EXPECT_EQ(waitpid(other, nullptr, WNOHANG), 0) << "the unrelated program was ended";
    EXPECT_EQ(waitpid(running, nullptr, WNOHANG), 0);

    StopAgent(agent);
    for (pid_t pid : {running, other}) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    sandbox.Remove();
}

} // namespace
