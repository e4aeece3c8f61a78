// The agent's local API as outside clients see it: curl and Python's http.client talk to the
// real program on 127.0.0.1.
#include "AgentTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace AgentTest;
using std::chrono::milliseconds;
using std::chrono::seconds;

const char* Python()
{
    return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

// The command line of a curl that names its own pid in a "pid:" header: the shell replaces
// itself with curl, so "$$" is curl's pid.
std::vector<std::string> CurlWithPid(std::vector<std::string> arguments)
{
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" -H \"pid: $$\"", "curl"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
}

struct Output {
    int status = -1; // exit code, or -1 when it did not end in time or was signalled
    std::string text;
};

// A port on 127.0.0.1 held by a listener that accepts every connection and closes it at
// once, so that whoever asks there gets no answer but does not wait for one either.
class PortHolder {
public:
    explicit PortHolder(uint16_t port)
    {
        socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // As the agent does: a port whose earlier connections linger in TIME_WAIT can be
        // bound again, so the holder really holds it.
        const int reuse = 1;
        setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(socket_, 16) != 0) {
            close(socket_);
            socket_ = -1;
            return;
        }
        socklen_t size = sizeof address;
        getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            while (true) {
                const int connection = accept(socket_, nullptr, nullptr);
                if (connection < 0)
                    return;
                close(connection);
            }
        });
    }
    ~PortHolder()
    {
        if (socket_ >= 0) {
            shutdown(socket_, SHUT_RDWR);
            close(socket_);
        }
        if (thread_.joinable())
            thread_.join();
    }
    bool Held() const { return socket_ >= 0; }
    uint16_t Port() const { return port_; }

private:
    int socket_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

class AgentApi : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(sandbox_.Create("/tmp/vantrell-agent-api-XXXXXX"));
        environment_ = sandbox_.Environment({"http_proxy=", "HTTP_PROXY=", "all_proxy=", "ALL_PROXY="}, {"NO_PROXY=*"});
    }

    void TearDown() override
    {
        for (pid_t pid : started_) {
            if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
        sandbox_.Remove();
    }

    // Starts a program (searched on PATH) with stdout and stderr going to the file.
    pid_t Spawn(const std::vector<std::string>& argv, const fs::path& output)
    {
        const pid_t pid = AgentTest::Spawn(argv, environment_, output, root_);
        if (pid < 0)
            return -1;
        started_.push_back(pid);
        return pid;
    }

    // Starts the agent; its output goes to <root>/<name>.
    pid_t StartAgent(const std::vector<std::string>& arguments, const std::string& name = "agent.txt")
    {
        std::vector<std::string> argv = {executable_.string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return Spawn(argv, root_ / name);
    }

    static bool IsRunning(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == 0; }

    static bool WaitForText(const fs::path& file, const std::string& text, Clock::duration limit)
    {
        return AgentTest::WaitForText(file, text, limit, milliseconds(10));
    }

    // The port the agent reports in its output once it serves, 0 when it did not start.
    int WaitUntilServing(const std::string& name = "agent.txt") const
    {
        const std::string marker = "Agent started on port #";
        if (!WaitForText(root_ / name, marker, seconds(20)))
            return 0;
        const std::string text = ReadFile(root_ / name);
        return std::atoi(text.c_str() + text.find(marker) + marker.size());
    }

    // Runs a client to its end and returns its standard output.
    Output Run(const std::vector<std::string>& argv, Clock::duration limit = seconds(20))
    {
        const fs::path output = root_ / ("client-" + std::to_string(++clients_) + ".txt");
        const pid_t pid = Spawn(argv, output);
        Output result;
        if (pid < 0)
            return result;
        const int status = WaitForExit(pid, limit);
        if (status != -1 && WIFEXITED(status))
            result.status = WEXITSTATUS(status);
        result.text = ReadFile(output);
        return result;
    }

    Output Curl(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), {"curl", "-s", "-i", "--max-time", "10", "--noproxy", "*"});
        return Run(arguments);
    }
    // curl with its pid in a "pid:" header.
    Output CurlHandshake(int port, std::vector<std::string> extra = {})
    {
        std::vector<std::string> arguments = {"-s", "--max-time", "10", "--noproxy", "*"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        arguments.push_back(Url(port, "/agent"));
        return Run(CurlWithPid(arguments));
    }
    Output PythonClient(const std::string& script, const std::vector<std::string>& arguments)
    {
        std::vector<std::string> argv = {Python(), "-c", script};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return Run(argv);
    }

    static std::string Url(int port, const std::string& path) { return "http://127.0.0.1:" + std::to_string(port) + path; }

    // The 32 hexadecimal digits of "authorization" in a GET "/agent" body, "" without one.
    static std::string TokenOf(const std::string& body)
    {
        const std::string key = "\"authorization\":";
        size_t at = body.find(key);
        if (at == std::string::npos)
            return {};
        at = body.find('"', at + key.size());
        if (at == std::string::npos || at + 34 > body.size() || body[at + 33] != '"')
            return {};
        const std::string token = body.substr(at + 1, 32);
        for (char c : token)
            if (!std::isdigit(static_cast<unsigned char>(c)) && (c < 'A' || c > 'F'))
                return {};
        return token;
    }

    // Every log file of the agent and its standard output.
    std::string AllLogs() const
    {
        std::string text;
        std::error_code error;
        for (const auto& entry : fs::recursive_directory_iterator(holder_, error))
            if (entry.is_regular_file() && entry.path().extension() == ".log")
                text += ReadFile(entry.path());
        for (const auto& entry : fs::directory_iterator(root_, error))
            if (entry.path().filename().string().rfind("agent", 0) == 0)
                text += ReadFile(entry.path());
        return text;
    }

    // "Logs/Agent.log" of the run (the one run so far): "" while there is none.
    fs::path AgentLogFile() const
    {
        // Agent-YYYYMMDD-HHMMSSmmm.log
        const std::string shape = "Agent-00000000-000000000.log";
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(holder_ / "Logs", error)) {
            const std::string name = entry.path().filename().string();
            bool matches = name.size() == shape.size();
            for (size_t i = 0; matches && i < shape.size(); ++i)
                matches = shape[i] == '0' ? std::isdigit(static_cast<unsigned char>(name[i])) != 0 : name[i] == shape[i];
            if (matches)
                return entry.path();
        }
        return {};
    }
    bool WaitForLogText(const std::string& text, Clock::duration limit) const
    {
        return WaitFor(
            [&] {
                const fs::path file = AgentLogFile();
                return !file.empty() && ReadFile(file).find(text) != std::string::npos;
            },
            limit, milliseconds(10));
    }

    std::string PortFileText() const { return ReadFile(root_ / "Agent.dat"); }
    void WritePortFile(const std::string& text) const { std::ofstream(root_ / "Agent.dat") << text; }

    AgentSandbox sandbox_;
    const fs::path& root_ = sandbox_.root;
    const fs::path& holder_ = sandbox_.holder;
    const fs::path& executable_ = sandbox_.executable;
    std::vector<std::string> environment_;
    std::vector<pid_t> started_;
    int clients_ = 0;
};

constexpr const char* kHandshakeScript = R"(
import http.client, json, os, sys
port = int(sys.argv[1])
c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
c.request("GET", "/agent", headers={"pid": str(os.getpid())})
r = c.getresponse()
status = json.loads(r.read())
c.close()
token = status.get("authorization", "")
c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
c.request("GET", "/game", headers={"Authorization": token})
r2 = c.getresponse()
r2.read()
print(r.status, status["pid"], status["port"], token, r2.status)
)";

} // namespace

TEST_F(AgentApi, PortComesFromTheOptionThenThePortFileThenTheFallbacks)
{
    // "--port=" wins and is written to the port file.
    const uint16_t wished = FreePort();
    pid_t agent = StartAgent({"--port=" + std::to_string(wished)});
    ASSERT_EQ(WaitUntilServing(), wished) << ReadFile(root_ / "agent.txt");
    EXPECT_EQ(PortFileText(), std::to_string(wished));
    Output reply = Curl({Url(wished, "/agent")});
    EXPECT_EQ(reply.text.rfind("HTTP/1.0 ", 0), 0u) << reply.text;
    kill(agent, SIGTERM);
    ASSERT_NE(WaitForExit(agent, seconds(10)), -1);

    // Without the option, the port file's port.
    const uint16_t stored = FreePort();
    WritePortFile(std::to_string(stored));
    agent = StartAgent({}, "agent-2.txt");
    ASSERT_EQ(WaitUntilServing("agent-2.txt"), stored) << ReadFile(root_ / "agent-2.txt");
    EXPECT_EQ(PortFileText(), std::to_string(stored));
    kill(agent, SIGTERM);
    ASSERT_NE(WaitForExit(agent, seconds(10)), -1);

    // The port file's port taken and 1120 taken (by this test, or by anybody): the range
    // from 6881. A stored 1119 counts as no port at all.
    PortHolder busy(0);
    PortHolder fixed(1120); // may fail when something else holds 1120: it is taken either way
    for (const std::string& text : {std::to_string(busy.Port()), std::string("1119")}) {
        SCOPED_TRACE(text);
        WritePortFile(text);
        const std::string name = "agent-fallback-" + text + ".txt";
        agent = StartAgent({}, name);
        const int port = WaitUntilServing(name);
        // When another agent held 1120 instead of this test, it may have let it go since.
        if (!(port == 1120 && !fixed.Held())) {
            EXPECT_GE(port, 6881) << ReadFile(root_ / name);
            EXPECT_LE(port, 6999);
        }
        EXPECT_EQ(PortFileText(), std::to_string(port));
        reply = Curl({Url(port, "/agent")});
        EXPECT_EQ(reply.text.rfind("HTTP/1.0 ", 0), 0u) << reply.text;
        kill(agent, SIGTERM);
        ASSERT_NE(WaitForExit(agent, seconds(10)), -1);
    }
}

TEST_F(AgentApi, PidHandshakeHandsOutATokenThatIsNeverLogged)
{
    StartAgent({"--port=" + std::to_string(FreePort())});
    const int port = WaitUntilServing();
    ASSERT_GT(port, 0);
    const std::string pid = std::to_string(started_.back());

    const Output curl = CurlHandshake(port);
    ASSERT_EQ(curl.status, 0) << curl.text;
    const std::string curlToken = TokenOf(curl.text);
    EXPECT_EQ(curlToken.size(), 32u) << curl.text;
    EXPECT_NE(curl.text.find("\"pid\": " + pid), std::string::npos) << curl.text;
    EXPECT_NE(curl.text.find("\"port\": " + std::to_string(port)), std::string::npos) << curl.text;

    // http.client: the token admits a request to another resource.
    const Output python = PythonClient(kHandshakeScript, {std::to_string(port)});
    ASSERT_EQ(python.status, 0) << python.text;
    std::istringstream fields(python.text);
    std::string status, agentPid, agentPort, pythonToken, second;
    fields >> status >> agentPid >> agentPort >> pythonToken >> second;
    EXPECT_EQ(status, "200");
    EXPECT_EQ(agentPid, pid);
    EXPECT_EQ(agentPort, std::to_string(port));
    EXPECT_EQ(pythonToken.size(), 32u);
    EXPECT_NE(pythonToken, curlToken);
    EXPECT_EQ(second, "200");

    const std::string logs = AllLogs();
    EXPECT_NE(logs.find("Request Issued: GET /agent"), std::string::npos);
    EXPECT_EQ(logs.find(curlToken), std::string::npos);
    EXPECT_EQ(logs.find(pythonToken), std::string::npos);
}

TEST_F(AgentApi, RequestsWithoutATokenGetTheBareUnauthorizedReply)
{
    StartAgent({"--port=" + std::to_string(FreePort())});
    const int port = WaitUntilServing();
    ASSERT_GT(port, 0);
    const std::string unauthorized = "HTTP/1.0 401 Unauthorized\r\n\r\n";
    EXPECT_EQ(Curl({Url(port, "/game")}).text, unauthorized);
    EXPECT_EQ(Curl({"-H", "Authorization: 0123456789ABCDEF0123456789ABCDEF", Url(port, "/game")}).text, unauthorized);
    // The handshake is a GET of exactly "/agent".
    EXPECT_EQ(Run(CurlWithPid({"-s", "-i", "--noproxy", "*", Url(port, "/Agent")})).text, unauthorized);
    EXPECT_EQ(Run(CurlWithPid({"-s", "-i", "--noproxy", "*", "-d", "{}", Url(port, "/agent")})).text, unauthorized);
}

TEST_F(AgentApi, NegativeLengthGetsTheLengthRequiredReply)
{
    StartAgent({"--port=" + std::to_string(FreePort())});
    const int port = WaitUntilServing();
    ASSERT_GT(port, 0);
    // A negative length on a POST or PUT is answered by itself, before authorization.
    for (const char* method : {"POST", "PUT"})
        EXPECT_EQ(Curl({"-X", method, "-H", "Content-Length: -1", Url(port, "/agent")}).text,
                  "HTTP/1.0 411 Length Required\r\n\r\n");

    const Output python = PythonClient(R"(
import http.client, sys
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=10)
c.putrequest("POST", "/agent")
c.putheader("Content-Length", "-1")
c.endheaders()
r = c.getresponse()
print(r.status, r.reason, len(r.getheaders()), len(r.read()))
)",
                                       {std::to_string(port)});
    EXPECT_EQ(python.text, "411 Length Required 0 0\n");
}

TEST_F(AgentApi, BrowserRequestsAreClosedWithoutAReply)
{
    StartAgent({"--port=" + std::to_string(FreePort())});
    const int port = WaitUntilServing();
    ASSERT_GT(port, 0);
    // Each would otherwise be a handshake that hands out a token.
    const std::vector<std::vector<std::string>> browsers = {
        {"-H", "Origin: http://web.example"},
        {"-H", "Host: web.example"},
        {"-H", "Host: 127.0.0.1.web.example"},
        {"-A", "Mozilla/5.0 (X11; Linux x86_64)"},
        {"-H", "Referer: http://web.example/page"},
    };
    for (const auto& headers : browsers) {
        SCOPED_TRACE(headers[1]);
        const Output reply = CurlHandshake(port, headers);
        EXPECT_EQ(reply.status, 52) << reply.text; // curl: empty reply from server
        EXPECT_EQ(reply.text, "");
    }
    const Output python = PythonClient(R"(
import http.client, os, sys
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=10)
c.request("GET", "/agent", headers={"pid": str(os.getpid()), "Origin": "null"})
try:
    c.getresponse()
    print("answered")
except http.client.RemoteDisconnected:
    print("closed")
)",
                                       {std::to_string(port)});
    EXPECT_EQ(python.text, "closed\n");
    // The agent still serves.
    EXPECT_EQ(TokenOf(CurlHandshake(port).text).size(), 32u);
}

TEST_F(AgentApi, SecondIdenticalAgentEndsWithoutBinding)
{
    const pid_t first = StartAgent({"--port=" + std::to_string(FreePort())});
    const int port = WaitUntilServing();
    ASSERT_GT(port, 0);

    // Same bundle, same data folder: it finds the first on the port file's port.
    const pid_t second = StartAgent({}, "agent-second.txt");
    const int status = WaitForExit(second, seconds(20));
    ASSERT_NE(status, -1) << ReadFile(root_ / "agent-second.txt");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string output = ReadFile(root_ / "agent-second.txt");
    EXPECT_NE(output.find("An Agent of the same version and branch answers on port " + std::to_string(port)),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find("Initialize HttpProtocol Server Called."), std::string::npos) << output;
    EXPECT_EQ(output.find("Agent started on port"), std::string::npos) << output;

    EXPECT_TRUE(IsRunning(first));
    EXPECT_EQ(PortFileText(), std::to_string(port));
    EXPECT_EQ(TokenOf(CurlHandshake(port).text).size(), 32u);
}

TEST_F(AgentApi, DeleteEndsTheRegistrationAndForcedShutdownTheAgent)
{
    const pid_t agent = StartAgent({"--port=" + std::to_string(FreePort())});
    const int port = WaitUntilServing();
    ASSERT_GT(port, 0);

    // A token lives as long as its process, so one client process does it all: a goodbye
    // without a body ends only its registration, a second one with {"forced_shutdown":
    // true} ends the agent.
    const Output python = PythonClient(R"(
import http.client, json, os, sys
port = int(sys.argv[1])
def call(method, path, headers, body=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    c.request(method, path, body=body, headers=headers)
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, data
def handshake():
    status, data = call("GET", "/agent", {"pid": str(os.getpid())})
    return {"Authorization": json.loads(data)["authorization"]}
token = handshake()
steps = [call("GET", "/game", token)[0], call("DELETE", "/agent", token)[0], call("GET", "/game", token)[0]]
steps.append(call("DELETE", "/agent", handshake(), '{"forced_shutdown": true}')[0])
print(*steps)
)",
                                       {std::to_string(port)});
    EXPECT_EQ(python.text, "200 200 401 200\n");

    const int status = WaitForExit(agent, seconds(10));
    ASSERT_NE(status, -1) << "still running after the forced shutdown";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string output = ReadFile(root_ / "agent.txt");
    EXPECT_NE(output.find("AgentRootResource - force shutdown requested.\n"), std::string::npos) << output;
    EXPECT_NE(output.find("Agent is shutting down\n"), std::string::npos) << output;
    // The database was saved on the way out, with the agent's own settings.
    EXPECT_NE(ReadFile(root_ / "agent.db").find("\"agentroot\""), std::string::npos);
}

TEST_F(AgentApi, AutoCloseDelayTimesTheFirstClientCheck)
{
    // One second after start the clients are checked; without a client the agent ends ten
    // seconds after a check. A client that stays keeps it running past that.
    const pid_t agent = StartAgent({"--port=" + std::to_string(FreePort()), "--autoclosedelay=1"});
    const auto started = Clock::now();
    const int port = WaitUntilServing();
    ASSERT_GT(port, 0);
    const fs::path clientOutput = root_ / "client-stays.txt";
    const pid_t client = Spawn({Python(), "-c", R"(
import http.client, os, sys, time
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=10)
c.request("GET", "/agent", headers={"pid": str(os.getpid())})
print("registered" if "authorization" in c.getresponse().read().decode() else "refused", flush=True)
time.sleep(120)
)",
                                std::to_string(port)},
                               clientOutput);
    ASSERT_GT(client, 0);
    ASSERT_TRUE(WaitForText(clientOutput, "registered", seconds(10))) << ReadFile(clientOutput);
    ASSERT_TRUE(WaitForLogText("Handle Event: \"auth validation event\"", seconds(5)));
    EXPECT_LT(Clock::now() - started, seconds(5));

    std::this_thread::sleep_until(started + milliseconds(12500));
    EXPECT_TRUE(IsRunning(agent)) << "ended although a client was registered";

    kill(client, SIGKILL);
    waitpid(client, nullptr, 0);
    const int status = WaitForExit(agent, seconds(35));
    ASSERT_NE(status, -1) << "still running without clients";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(ReadFile(AgentLogFile()).find("Handle Event: \"shutdown event\""), std::string::npos);
}

TEST_F(AgentApi, UnsafeNetworkOptionsWarnAndAreRefusedTogether)
{
    pid_t agent = StartAgent({"--port=" + std::to_string(FreePort()), "--nohttpauth"});
    ASSERT_GT(WaitUntilServing(), 0);
    EXPECT_NE(ReadFile(root_ / "agent.txt").find("Warning: \"--nohttpauth\" was given"), std::string::npos);
    kill(agent, SIGTERM);
    ASSERT_NE(WaitForExit(agent, seconds(10)), -1);

    agent = StartAgent({"--nohttpauth", "--allowexternip"}, "agent-both.txt");
    const int status = WaitForExit(agent, seconds(20));
    ASSERT_NE(status, -1);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << status;
    const std::string output = ReadFile(root_ / "agent-both.txt");
    EXPECT_NE(output.find("Warning: \"--allowexternip\" was given"), std::string::npos) << output;
    EXPECT_NE(output.find("Refusing to start"), std::string::npos) << output;
    EXPECT_EQ(output.find("Agent started on port"), std::string::npos) << output;
}
