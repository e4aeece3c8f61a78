// "agent.db" survives the agent being killed at any moment. The real program is started,
// changed through its local API while its database saves run, and killed with SIGKILL at a
// random moment; then it is started again. Every round checks that:
// - the database loads: the agent serves again, reports no unreadable database text and
//   leaves no "agent.db.bad" beside the file, and the file is the owner's alone (0600);
// - every change that a reply confirmed well before the kill (so that the save it asked
//   for had begun) is in the file the agent loads, and the agent's restored settings are
//   those of such a save or a later one.
// Changes: client registrations (each from a process of its own, stored in "agent.db" with
// its pid, each asking for a save) and the agent's "opt_in_feedback" setting.
//
// VANTRELL_DB_CRASH_ROUNDS sets the number of rounds (default 50; about half a minute).
#include "AgentTestSupport.h"
#include "Packages/Json/Json.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace AgentTest;
using std::chrono::milliseconds;

// A change confirmed this long before the kill had its save begun and finished: the main
// loop runs a requested save within about 100 ms, and a save of this tree takes a few.
constexpr milliseconds kSaveMargin{600};

sockaddr_in Loopback(uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

struct Reply {
    bool answered = false;
    int status = 0;
    std::string body;
};

// One HTTP/1.0 exchange on a connection of its own.
Reply Exchange(uint16_t port, const std::string& request)
{
    Reply reply;
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return reply;
    timeval timeout{2, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    const sockaddr_in address = Loopback(port);
    std::string text;
    if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::send(s, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        ssize_t got;
        while ((got = ::recv(s, buffer, sizeof buffer, 0)) > 0)
            text.append(buffer, static_cast<size_t>(got));
    }
    ::close(s);
    const size_t head = text.find("\r\n\r\n");
    if (text.rfind("HTTP/1.", 0) != 0 || head == std::string::npos)
        return reply;
    reply.answered = true;
    reply.status = std::atoi(text.c_str() + text.find(' ') + 1);
    reply.body = text.substr(head + 4);
    return reply;
}

std::string Request(uint16_t port, const char* method, const char* path, const std::string& headers,
                    const std::string& body = std::string())
{
    std::string request = std::string(method) + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\n" + headers;
    if (!body.empty())
        request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    return request + "\r\n" + body;
}

json::Object ParseObject(const std::string& text)
{
    json::Object object;
    try {
        json::Reader::Read(object, text);
    } catch (const json::Exception&) {
        object.Clear();
    }
    return object;
}

// A client process: it makes its own connection, names its own pid in the handshake (the
// agent checks with the kernel that the pid holds the connection), tells the test through
// the pipe whether the agent answered 200, and stays until it is killed. Between fork and
// its end the child makes system calls only.
pid_t StartRegisteredClient(uint16_t port, int* confirmation)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    const std::string prefix = "GET /agent HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\npid: ";
    const sockaddr_in address = Loopback(port);
    const pid_t pid = ::fork();
    if (pid == 0) {
        char request[256];
        size_t length = prefix.size();
        std::memcpy(request, prefix.data(), length);
        char digits[16];
        int count = 0;
        for (unsigned value = static_cast<unsigned>(::getpid()); value || count == 0; value /= 10)
            digits[count++] = static_cast<char>('0' + value % 10);
        while (count)
            request[length++] = digits[--count];
        std::memcpy(request + length, "\r\n\r\n", 4);
        length += 4;
        char answer = '0';
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        if (s >= 0 && ::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
            ::write(s, request, length) == static_cast<ssize_t>(length)) {
            char reply[512];
            size_t got = 0;
            ssize_t n;
            while (got < sizeof reply && (n = ::read(s, reply + got, sizeof reply - got)) > 0)
                got += static_cast<size_t>(n);
            while ((n = ::read(s, request, sizeof request)) > 0) {
            }
            if (got >= 12 && std::memcmp(reply, "HTTP/1.0 200", 12) == 0)
                answer = '1';
        }
        (void)!::write(fds[1], &answer, 1);
        for (;;)
            ::pause();
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return -1;
    }
    *confirmation = fds[0];
    return pid;
}

class AgentDatabaseCrash : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(sandbox_.Create("/tmp/vantrell-agent-db-XXXXXX"));
        environment_ = sandbox_.Environment({"http_proxy=", "HTTP_PROXY="});
    }

    void TearDown() override
    {
        StopClients();
        if (agent_ > 0) {
            ::kill(agent_, SIGKILL);
            ::waitpid(agent_, nullptr, 0);
        }
        sandbox_.Remove();
    }

    pid_t StartAgent(uint16_t port, const fs::path& output)
    {
        return Spawn({executable_.string(), "--port=" + std::to_string(port)}, environment_, output, root_);
    }

    static bool WaitForText(const fs::path& file, const std::string& text)
    {
        return AgentTest::WaitForText(file, text, std::chrono::seconds(20), milliseconds(2));
    }

    void StopClients()
    {
        for (pid_t client : clients_) {
            ::kill(client, SIGKILL);
            ::waitpid(client, nullptr, 0);
        }
        clients_.clear();
    }

    // The text the agent loads: the file when it reads as a JSON object, else the complete
    // text of an interrupted save, else the save before it.
    json::Object LoadableDatabase() const
    {
        for (const char* suffix : {"", ".new", ".old"}) {
            const fs::path file = root_ / (std::string("agent.db") + suffix);
            if (!fs::exists(file))
                continue;
            json::Object object = ParseObject(ReadFile(file));
            if (!object.Empty())
                return object;
        }
        return {};
    }

    // The stored "opt_in_feedback" of the agent root; -1 when there is none.
    static int StoredOptIn(const json::Object& database)
    {
        const auto agent = database.Find("/agent");
        if (agent == database.End())
            return -1;
        try {
            return agent->element["resource"]["agentroot"]["opt_in_feedback"].AsBoolean().Value() ? 1 : 0;
        } catch (const json::Exception&) {
            return -1;
        }
    }

    AgentSandbox sandbox_;
    const fs::path& root_ = sandbox_.root;
    const fs::path& executable_ = sandbox_.executable;
    std::vector<std::string> environment_;
    pid_t agent_ = -1;
    std::vector<pid_t> clients_;
};

TEST_F(AgentDatabaseCrash, KilledAtRandomMomentsTheDatabaseLoadsAndKeepsEveryConfirmedChange)
{
    int rounds = 50;
    if (const char* text = std::getenv("VANTRELL_DB_CRASH_ROUNDS"); text && std::atoi(text) > 0)
        rounds = std::atoi(text);
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const std::string self = "pid: " + std::to_string(::getpid()) + "\r\n";

    int expectedOptIn = 0; // what the next start must restore: the file's value as loaded
    int quietRounds = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const fs::path output = root_ / ("agent-" + std::to_string(round) + ".txt");
        const uint16_t port = FreePort();
        agent_ = StartAgent(port, output);
        ASSERT_GT(agent_, 0);
        ASSERT_TRUE(WaitForText(output, "Agent started on port #")) << ReadFile(output);

        // The database loaded: nothing unreadable, no copy of unreadable text.
        const std::string started = ReadFile(output);
        for (const char* complaint : {"Bad JSON in Database", "Unreadable database text", "Database entry \"",
                                      "Database parse failure"})
            ASSERT_EQ(started.find(complaint), std::string::npos) << started;
        ASSERT_FALSE(fs::exists(root_ / "agent.db.bad"));

        const Reply hello = Exchange(port, Request(port, "GET", "/agent", self));
        ASSERT_TRUE(hello.answered && hello.status == 200) << hello.body;
        const json::Object status = ParseObject(hello.body);
        ASSERT_NE(status.Find("opt_in_feedback"), status.End()) << hello.body;
        ASSERT_NE(status.Find("authorization"), status.End()) << hello.body;
        const bool restored = status["opt_in_feedback"].AsBoolean().Value();
        ASSERT_EQ(restored ? 1 : 0, expectedOptIn);
        const std::string token = "Authorization: " + status["authorization"].AsString().Value() + "\r\n";

        // Steps until the kill: the setting flips (its reply confirms it), then a client
        // registers (which asks for a save). In a quiet round the steps stop well before the
        // kill, so their last save must be the one kept; otherwise the kill comes at a random
        // moment among them, saves running.
        struct Step {
            bool optIn = false;
            bool saveAsked = false;
            Clock::time_point asked;
        };
        std::vector<Step> steps;
        const bool quiet = random() % 2 == 0;
        quietRounds += quiet;
        std::atomic<bool> killed{false};
        Clock::time_point killTime;
        const milliseconds delay = quiet ? milliseconds(0) : milliseconds(30 + random() % 600);
        std::thread killer;
        if (!quiet) {
            killer = std::thread([&, pid = agent_] {
                std::this_thread::sleep_for(delay);
                killTime = Clock::now();
                ::kill(pid, SIGKILL);
                killed = true;
            });
        }
        bool value = restored;
        const size_t quietSteps = 1 + random() % 4;
        while (!killed && (!quiet || steps.size() < quietSteps)) {
            value = !value;
            Step step;
            step.optIn = value;
            steps.push_back(step);
            const std::string body = std::string("{\"opt_in_feedback\": ") + (value ? "true" : "false") + "}";
            const Reply reply = Exchange(port, Request(port, "POST", "/agent", token, body));
            if (!reply.answered || reply.status != 200)
                break;
            int confirmation = -1;
            const pid_t client = StartRegisteredClient(port, &confirmation);
            if (client <= 0) {
                ADD_FAILURE() << "no client process";
                break;
            }
            clients_.push_back(client);
            char answer = '0';
            const bool read = ::read(confirmation, &answer, 1) == 1;
            ::close(confirmation);
            if (!read || answer != '1')
                break;
            steps.back().saveAsked = true;
            steps.back().asked = Clock::now();
            std::this_thread::sleep_for(milliseconds(random() % 20));
        }
        if (quiet) {
            std::this_thread::sleep_for(kSaveMargin + milliseconds(random() % 100));
            killTime = Clock::now();
            ::kill(agent_, SIGKILL);
        } else {
            killer.join();
        }
        ASSERT_EQ(::waitpid(agent_, nullptr, 0), agent_);
        agent_ = -1;
        StopClients();

        // What the next start loads holds the setting of the last step whose save was due
        // before the kill, or of a later step.
        const json::Object database = LoadableDatabase();
        const int stored = StoredOptIn(database);
        ASSERT_NE(stored, -1) << "no loadable database with the agent's settings";
        std::set<int> allowed;
        size_t from = 0;
        for (size_t i = 0; i < steps.size(); ++i) {
            if (steps[i].saveAsked && steps[i].asked <= killTime - kSaveMargin)
                from = i + 1;
        }
        if (from == 0)
            allowed.insert(restored ? 1 : 0);
        for (size_t i = from == 0 ? 0 : from - 1; i < steps.size(); ++i)
            allowed.insert(steps[i].optIn ? 1 : 0);
        EXPECT_TRUE(allowed.count(stored)) << "stored opt_in_feedback " << stored << " after " << steps.size()
                                           << " steps, due " << from;
        if (quiet && !steps.empty() && steps.back().saveAsked) {
            EXPECT_EQ(stored, steps.back().optIn ? 1 : 0);
        }
        if (fs::exists(root_ / "agent.db")) {
            struct stat st;
            ASSERT_EQ(::stat((root_ / "agent.db").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        }
        expectedOptIn = stored;
        if (HasFailure())
            return;
    }
    EXPECT_GT(quietRounds, 0);
}

} // namespace

namespace {

TEST_F(AgentDatabaseCrash, ASettingConfirmedAloneIsSavedBeforeAKill)
{
    const std::string self = "pid: " + std::to_string(::getpid()) + "\r\n";
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        const fs::path output = root_ / ("agent-" + std::to_string(start) + ".txt");
        const uint16_t port = FreePort();
        agent_ = StartAgent(port, output);
        ASSERT_GT(agent_, 0);
        ASSERT_TRUE(WaitForText(output, "Agent started on port #")) << ReadFile(output);
        const Reply hello = Exchange(port, Request(port, "GET", "/agent", self));
        ASSERT_TRUE(hello.answered && hello.status == 200) << hello.body;
        const json::Object status = ParseObject(hello.body);
        ASSERT_NE(status.Find("authorization"), status.End()) << hello.body;
        if (start == 1) {
            // The restarted agent has the value that the reply confirmed.
            EXPECT_TRUE(status["opt_in_feedback"].AsBoolean().Value()) << hello.body;
            break;
        }
        const std::string token = "Authorization: " + status["authorization"].AsString().Value() + "\r\n";
        // The handshake's own save comes first; the setting alone must cause another one.
        std::this_thread::sleep_for(kSaveMargin);
        const Reply set = Exchange(port, Request(port, "POST", "/agent", token, "{\"opt_in_feedback\": true}"));
        ASSERT_TRUE(set.answered && set.status == 200) << set.body;
        std::this_thread::sleep_for(kSaveMargin * 2);
        ::kill(agent_, SIGKILL);
        ASSERT_EQ(::waitpid(agent_, nullptr, 0), agent_);
        agent_ = -1;
        EXPECT_EQ(StoredOptIn(LoadableDatabase()), 1);
    }
}

} // namespace
