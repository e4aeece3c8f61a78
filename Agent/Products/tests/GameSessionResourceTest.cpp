// Launching games through "/gamesession", the session nodes and their restore from
// agent.db, and DELETE on a product resource.
#include "Agent/Products/GameResource.h"
#include "Agent/Products/GameSessionResource.h"

#include "Agent/Core/AgentInit.h"
#include "Agent/Core/ResourceDatabase.h"
#include "Agent/Core/tests/ResourceTestSupport.h"
#include "ProductTestSupport.h"
#include "System/Process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <sstream>
#include <sys/wait.h>
#include <thread>

using namespace Agent;

namespace {

bool EndsWithin(int32_t pid, int ms)
{
    // Polls every 20 ms, so 1000 gives 50 checks. A limit below 20 gives none and returns false at
    // once.
    for (int i = 0; i < ms / 20; ++i) {
        if (!Vantrell::Process::Exists(pid))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// One product "one" whose folder holds the stand-in game as Game.app, in a database loaded
// from a file; `extra` is more of the product's stored record.
class SessionFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(ResourceDatabase::Instance(), nullptr);
        game_ = folder_ / "one";
        // The program has to sit at Contents/MacOS/Game inside the bundle, because the stored
        // launch path names the Game.app folder and not the executable.
        ASSERT_EQ(std::system(("mkdir -p '" + game_ + "/Game.app/Contents/MacOS' && cp '" VANTRELL_STANDIN_GAME "' '" +
                               game_ + "/Game.app/Contents/MacOS/Game'").c_str()),
                  0);
        // When the agent runs as root, a game starts as the owner of its folder and is refused if
        // that owner is root. Ordinary ownership also lets the game write its record here.
        if (::geteuid() == 0) {
            ASSERT_EQ(std::system(("chown -R 65534:65534 '" + folder_.Path() + "'").c_str()), 0);
        }
        // Both variables are set before any launch, because a child gets its copy of the
        // environment when it starts. "sleep" keeps the game running until it is ended.
        record_ = folder_ / "record.txt";
        ::setenv("VANTRELL_STANDIN_RECORD", record_.c_str(), 1);
        ::setenv("VANTRELL_STANDIN_MODE", "sleep", 1);
    }
    void TearDown() override
    {
        ResourceDatabase::DestroyInstance();
        SetUninstallStarter(nullptr);
        ::unsetenv("VANTRELL_STANDIN_RECORD");
        ::unsetenv("VANTRELL_STANDIN_MODE");
        // A sleeping game would otherwise outlive its test. The result of kill is ignored, as the
        // game may have ended already.
        for (int32_t pid : started_)
            ::kill(pid, SIGKILL);
    }

    // The extra text is pasted straight after the launch path, so it must begin with a comma and
    // hold complete members.
    void Open(const std::string& extra = std::string())
    {
        ProductTest::WriteText(folder_ / "agent.db", R"({
            "/game/one": {"resource": {"game": {"uid": "one", "install_dir": ")" + game_ +
                                                         R"(", "binary_launch_path": "Game.app")" + extra + R"(}},
                          "links": ["/game/one"]},
            "/game": {"resource": {"gameroot": ["one"]}, "links": ["/game"]},
            "/gamesession": {"resource": {"gamesessionroot": []}, "links": ["/gamesession"]}
        })");
        ::chmod((folder_ / "agent.db").c_str(), 0600);
        RegisterStoredNodeTypes();
        ASSERT_TRUE(ResourceDatabase::Open((folder_ / "agent.db").c_str(), false, true, true));
    }

    // The lines the game wrote (its pid first), waiting at most 5 s for them.
    std::vector<std::string> Record()
    {
        const std::vector<std::string> lines = ProductTest::ReadGameRecord(record_);
        // The first line is the pid. Calling this twice for one game stores it twice, which merely
        // repeats the kill in TearDown.
        if (!lines.empty())
            started_.push_back(std::stoi(lines[0]));
        return lines;
    }

    // Dispatches one request and returns its reply as compact text. The status is written when the
    // caller passes a pointer for it.
    static std::string Post(const std::string& path, const std::string& body, int32_t* status = nullptr)
    {
        ResourceTest::Call call(kMethodPost, path, body);
        call.Dispatch();
        if (status)
            *status = call.response.status;
        return ProductTest::Compact(call.Body());
    }
    static json::Object Get(const std::string& path, int32_t* status = nullptr)
    {
        ResourceTest::Call call(kMethodGet, path);
        call.Dispatch();
        if (status)
            *status = call.response.status;
        return call.Json();
    }

    ProductTest::TempFolder folder_;
    std::string game_;
    std::string record_;
    std::vector<int32_t> started_;
};

TEST_F(SessionFixture, RefusedLaunchRequests)
{
    Open();
    // Malformed requests answer 400, while an unknown uid is a well-formed request and answers 200
    // with an error in the body.
    struct Case {
        const char* body;
        int32_t status;
        const char* answer;
    } cases[] = {
        {R"({})", 400, R"({"error":2312})"},
        {R"({"uid": 5})", 400, R"({"error":2312})"},
        {R"({"uid": "nobody"})", 200, R"({"error":2421})"},
        {R"({"uid": "one", "launch_arguments": ["a\nb"]})", 400, R"({"error":2311})"},
        {R"({"uid": "one", "launch_arguments": ["a", 3]})", 400, R"({"error":2311})"},
    };
    for (const Case& c : cases) {
        int32_t status = 0;
        EXPECT_EQ(Post("/gamesession", c.body, &status), c.answer) << c.body;
        EXPECT_EQ(status, c.status) << c.body;
    }
    // A started game would create the record file, so its absence shows that none of the refused
    // bodies launched one.
    EXPECT_NE(::access(record_.c_str(), F_OK), 0);
}

TEST_F(SessionFixture, LaunchFollowAndEnd)
{
    Open();
    EXPECT_EQ(Post("/gamesession", R"({"uid": "one", "launch_arguments": ["-a", "b \"c\"", "d"]})"),
              R"({"response_uri":"/gamesession/one"})");
    const std::vector<std::string> lines = Record();
    ASSERT_EQ(lines.size(), 4u);
    // The space and the quotes inside the second argument survive, so each argument reaches the
    // program whole.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), (std::vector<std::string>{"-a", "b \"c\"", "d"}));
    const int32_t pid = std::stoi(lines[0]);

    json::Object status = Get("/gamesession/one/1");
    EXPECT_EQ(status["pid"].AsNumber().Value(), pid);
    // The stored text joins the arguments with newlines and drops the quotes: b "c" becomes b c.
    // An argument holding a newline could not be told apart from two, and such requests are
    // refused.
    EXPECT_EQ(status["launch_arguments"].AsString().Value(), "-a\nb c\nd");
    json::Object listing = Get("/gamesession");
    EXPECT_EQ(listing["one"]["link"].AsString().Value(), "/gamesession/one");
    EXPECT_EQ(Get("/gamesession/one")["1"]["pid"].AsNumber().Value(), pid);

    // One game at a time for a product without multibox.
    EXPECT_EQ(Post("/gamesession", R"({"uid": "one"})"), R"({"error":2410,"conflict_uri":"/gamesession/one"})");

    // Deleting the session ends the game and also removes its node, so the same path answers 404
    // afterwards.
    ResourceTest::Call end(kMethodDelete, "/gamesession/one/1");
    end.Dispatch();
    EXPECT_EQ(end.response.status, 200);
    EXPECT_TRUE(EndsWithin(pid, 1000));
    int32_t gone = 0;
    Get("/gamesession/one/1", &gone);
    EXPECT_EQ(gone, 404);

    // Numbers are reused, and a game that quits by itself reads -1 and stamps last_played.
    ::unlink(record_.c_str());
    ::setenv("VANTRELL_STANDIN_MODE", "exit", 1);
    EXPECT_EQ(Post("/gamesession", R"({"uid": "one"})"), R"({"response_uri":"/gamesession/one"})");
    // The old record file was removed before this launch, so the line read here comes from the new
    // game. It is the pid alone, as no arguments were passed.
    ASSERT_EQ(Record().size(), 1u);
    const Scoped<Product> product = GameResource::FindProduct("one");
    ASSERT_TRUE(product);
    // The game must be gone before the status is asked for, or the reply could still carry its
    // live pid.
    EXPECT_TRUE(EndsWithin(std::stoi(Record()[0]), 2000));
    const json::Object ended = Get("/gamesession/one/1");
    // The number 1 is in use again. An ended game reads -1, and without arguments the reply has no
    // "launch_arguments" member.
    EXPECT_EQ(ProductTest::Text(ended), R"({"pid":-1,"launch_path":")" + game_ + R"(/Game.app"})");
    EXPECT_NE(product->lastPlayed, 0);
}

TEST_F(SessionFixture, LaunchFailureNamesThePath)
{
    Open();
    // The bundle is removed after Open, so the product still resolves and it is the launch that
    // fails.
    ASSERT_EQ(std::system(("rm -rf '" + game_ + "/Game.app'").c_str()), 0);
    const json::Object answer = ProductTest::Parse(Post("/gamesession", R"({"uid": "one"})"));
    ASSERT_NE(answer.Find("error"), answer.End());
    EXPECT_EQ(answer.Find("error")->element.AsNumber().Value(), 2115);
    EXPECT_EQ(answer.Find("launch_path")->element.AsString().Value(), game_ + "/Game.app");
    // A failed launch leaves no session behind in the listing.
    EXPECT_EQ(Get("/gamesession").Size(), 0u);
}

// A stored session comes back under "/gamesession"; one whose pid names an unrelated program
// (while the game itself runs) is never signalled.
TEST_F(SessionFixture, RestoredSessions)
{
    // The test forks the game itself because its pid and start time have to be known before the
    // database file is written.
    const pid_t game = ::fork();
    // The child leaves through exec or _exit, so it cannot return into the test runner and carry
    // on with a second copy of the tests.
    if (game == 0) {
        const std::string program = game_ + "/Game.app/Contents/MacOS/Game";
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const pid_t other = ::fork();
    if (other == 0) {
        ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(game, 0);
    ASSERT_GT(other, 0);
    // A written record proves that the game has replaced the forked test process. The sleep
    // program writes none, so the short pause after this gives it time to do the same.
    ASSERT_EQ(Record().size(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto start = [](pid_t pid) { return std::to_string(Vantrell::Process::GetStartTime(pid)); };
    // Both stored start times are genuine. That leaves the program itself as the reason to spare
    // process 2, since its start time matches.
    Open(R"(, "sessions": {"1": {"pid": )" + std::to_string(game) + R"(, "start_time": )" + start(game) +
         R"(}, "2": {"pid": )" + std::to_string(other) + R"(, "start_time": )" + start(other) + "}}");

    EXPECT_EQ(Get("/gamesession/one/1")["pid"].AsNumber().Value(), game);
    // The session still reports the stored pid, because the game it belongs to is running, even
    // though this pid is another program.
    EXPECT_EQ(Get("/gamesession/one/2")["pid"].AsNumber().Value(), other);
    ResourceTest::Call wrong(kMethodDelete, "/gamesession/one/2");
    wrong.Dispatch();
    // The request succeeds and the session goes, although no signal is sent to the unrelated
    // process.
    EXPECT_EQ(wrong.response.status, 200);
    ResourceTest::Call right(kMethodDelete, "/gamesession/one/1");
    right.Dispatch();
    bool reaped = false;
    // The game is a child of the test, so it stays a zombie until collected here. The loop does
    // not block and gives it 50 rounds of 20 ms, about a second.
    for (int i = 0; i < 50 && !reaped; ++i) {
        reaped = ::waitpid(game, nullptr, WNOHANG) == game;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(reaped);
    EXPECT_TRUE(Vantrell::Process::Exists(other));
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
}

// The starter is installed as a plain function pointer and cannot carry state, so it reports its
// call through this global.
bool g_uninstallStarted = false;
bool FakeStartUninstall(Operation* operation, Product* product)
{
    // Records that both objects arrived and that the product is the right one, then claims success
    // without removing anything.
    g_uninstallStarted = operation && product && product->uid == "one";
    return true;
}

TEST_F(SessionFixture, DeleteUninstalls)
{
    Open();
    // A product that describes its uninstall goes through the uninstall task; without one
    // nothing starts and the product stays.
    const Scoped<Product> product = GameResource::FindProduct("one");
    ASSERT_TRUE(product);
    // A non-empty uninstall list is what sends the DELETE to the uninstall task instead of
    // removing the folder directly.
    product->uninstall.Insert(json::String("step"));
    ResourceTest::Call none(kMethodDelete, "/game/one");
    none.Dispatch();
    // With no starter installed the request still answers 200, but with an empty object and no
    // "response_uri" to follow.
    EXPECT_EQ(none.response.status, 200);
    EXPECT_EQ(ProductTest::Compact(none.Body()), "{}");
    SetUninstallStarter(&FakeStartUninstall);
    ResourceTest::Call task(kMethodDelete, "/game/one");
    task.Dispatch();
    EXPECT_EQ(ProductTest::Compact(task.Body()), R"({"response_uri":"/uninstall/one"})");
    EXPECT_TRUE(g_uninstallStarted);
    // The fake removes nothing, so the product must still be there: handing over to the task does
    // not delete it.
    EXPECT_TRUE(GameResource::FindProduct("one"));

    // Without it, the folder goes at once and so does the product.
    product->uninstall = json::Array();
    ProductTest::WriteText(game_ + "/.agent.db", "{}");
    ResourceTest::Call now(kMethodDelete, "/game/one");
    now.Dispatch();
    EXPECT_EQ(now.response.status, 200);
    // With the list empty the request does the work itself, and the folder is gone when it
    // returns.
    EXPECT_NE(::access(game_.c_str(), F_OK), 0);
    int32_t status = 0;
    Get("/game/one", &status);
    EXPECT_EQ(status, 404);
    ResourceTest::Call again(kMethodDelete, "/game/one");
    again.Dispatch();
    EXPECT_EQ(again.response.status, 404);
}

TEST_F(SessionFixture, DeleteWhileAGameRunsIsRefused)
{
    // The uninstall list sends the DELETE below to the task path, where it meets the running
    // session.
    Open(R"(, "uninstall": ["step"])");
    EXPECT_EQ(Post("/gamesession", R"({"uid": "one"})"), R"({"response_uri":"/gamesession/one"})");
    // Reading the record waits until the game is up and also notes its pid for TearDown. With no
    // lines, at() throws instead of reading past the end.
    const int32_t pid = std::stoi(Record().at(0));
    // The session's operation allows no uninstall beside it.
    ResourceTest::Call refused(kMethodDelete, "/game/one");
    refused.Dispatch();
    EXPECT_EQ(ProductTest::Compact(refused.Body()), R"({"error":2410,"conflict_uri":"/gamesession/one"})");
    // The refusal must leave both sides untouched: the process lives on and its session stays
    // listed.
    EXPECT_TRUE(Vantrell::Process::Exists(pid));
    EXPECT_EQ(Get("/gamesession").Size(), 1u);
}

} // namespace
