// Client registrations per second through the agent's own HTTP server (the pid handshake,
// a new connection each), with the resource database saving as the agent does (every
// registration asks for a save; the main loop makes one save per pass for all the requests
// that came before it) against the same registrations with saving switched off. The tree
// holds 2,000 stored nodes, so one save costs what a real one costs, flushes included.
// Prints the rates of each round, the saves made, and the ratio of the medians.
//
//   build/bench/RegistrationBench [registrations per round] [rounds]
#include "Agent/Core/AgentEvents.h"
#include "Agent/Core/ClientRegistry.h"
#include "Agent/Core/EventManager.h"
#include "Agent/Core/HttpServer.h"
#include "Agent/Core/ResourceDatabase.h"
#include "Agent/Core/ResourceDatabaseFile.h"
#include "Agent/Core/ResourceNode.h"
#include "System/Log.h"

#include "BenchSupport.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Vantrell::Bench::Clock;

std::atomic<int> gSaves{0};

bool CountSaves(Agent::DatabaseSaveStep step, void*)
{
    if (step == Agent::DatabaseSaveStep::kWriteNew)
        ++gSaves;
    return true;
}

// One handshake on a connection of its own; true when the agent answered.
bool Register(uint16_t port, const std::string& request)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool answered = false;
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
        char buffer[4096];
        ssize_t got;
        while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
            answered = true;
    }
    if (fd >= 0)
        ::close(fd);
    return answered;
}

// A port of 127.0.0.1 that was free a moment ago.
uint16_t FreePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    uint16_t port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    if (fd >= 0)
        ::close(fd);
    return port;
}

} // namespace

int main(int argc, char** argv)
{
    const int registrations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;

    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vantrell-regbench-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        return 1;
    const fs::path folder = pattern;
    static std::string logFolder = pattern + "/";
    Vantrell::Log::SetOption(0, Vantrell::Log::kOptionDirectory, reinterpret_cast<intptr_t>(logFolder.c_str()));
    Vantrell::Log::SetOption(0, Vantrell::Log::kOptionDisabled, 1);
    // Every registration is echoed to standard output: keep it quiet while measuring.
    std::fflush(stdout);
    const int savedOut = ::dup(STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, STDOUT_FILENO);

    Agent::ResourceDatabase* database =
        Agent::ResourceDatabase::Open((folder / "agent.db").c_str(), true, true, false);
    auto* root = new Agent::RootResource(Agent::UriKey("/", true));
    database->Insert(Agent::UriKey("/", true), root);
    auto* games = new Agent::CompositeResource(Agent::UriKey("game", true));
    root->AddChild(games);
    for (int i = 0; i < 2000; ++i)
        games->AddChild(new Agent::CompositeResource(Agent::UriKey("prod" + std::to_string(i), true)));
    Agent::SetDatabaseSaveHook(&CountSaves, nullptr);

    // The main loop: events run, then a wait of at most 100 ms that a fired event cuts short.
    Agent::EventManager* events = Agent::GetEventManager();
    auto* flush = new Agent::AgentDatabaseFlushEvent;
    flush->AddRef();
    events->RegisterEvent(flush);
    flush->Release();
    std::atomic<bool> stop{false};
    std::thread loop([&] {
        while (!stop) {
            events->Process();
            events->Wait(100);
        }
    });

    Agent::SetAuthorizationMode(Agent::kAuthorizationHandshake);
    Agent::HttpServerTesting::SetRequestHooks(&Agent::AuthorizeRequest, &Agent::DispatchRequest, true);
    Agent::HttpProtocolServer server;
    server.SetBodyOnDemand(true);
    uint16_t port = 0;
    for (int attempt = 0; attempt < 20 && port == 0; ++attempt) {
        const uint16_t free = FreePort();
        server.Listen(&Agent::HandleHttpRequest, nullptr, true, free, free, &port);
    }
    if (port == 0)
        return 1;
    const std::string request = "GET /agent HTTP/1.0\r\nHost: 127.0.0.1\r\npid: " + std::to_string(getpid()) + "\r\n\r\n";

    struct Round {
        double withSaves = 0, withoutSaves = 0;
        int saves = 0;
    };
    std::vector<Round> results;
    bool allAnswered = true;
    for (int round = 0; round < rounds; ++round) {
        Round result;
        for (bool saving : {true, false}) {
            database->SetSaveEnabled(saving);
            events->Process(); // nothing left over from before
            const int savesBefore = gSaves.load();
            const Clock::time_point start = Clock::now();
            for (int i = 0; i < registrations; ++i)
                allAnswered = Register(port, request) && allAnswered;
            const double rate = registrations / Vantrell::Bench::Seconds(start);
            (saving ? result.withSaves : result.withoutSaves) = rate;
            if (saving)
                result.saves = gSaves.load() - savesBefore;
        }
        results.push_back(result);
    }

    server.Stop();
    stop = true;
    events->FireEvent(Agent::UriKey(Agent::kDatabaseFlushEventName));
    loop.join();
    Agent::HttpServerTesting::SetRequestHooks(nullptr, nullptr, true);
    Agent::SetDatabaseSaveHook(nullptr, nullptr);
    Agent::ResourceDatabase::DestroyInstance();
    std::fflush(stdout);
    ::dup2(savedOut, STDOUT_FILENO);
    ::close(savedOut);
    ::close(null);
    fs::remove_all(folder);

    std::vector<double> with, without;
    std::printf("Registrations per second (%d per round), saving as the agent does against no saves\n",
                registrations);
    for (size_t i = 0; i < results.size(); ++i) {
        std::printf("  round %zu: %8.0f/s with %4d saves, %8.0f/s without, ratio %.2f\n", i + 1, results[i].withSaves,
                    results[i].saves, results[i].withoutSaves, results[i].withSaves / results[i].withoutSaves);
        with.push_back(results[i].withSaves);
        without.push_back(results[i].withoutSaves);
    }
    const double ratio = Vantrell::Bench::Median(with) / Vantrell::Bench::Median(without);
    std::printf("median: %.0f/s with saves, %.0f/s without, ratio %.2f (goal >= 0.8)%s\n",
                Vantrell::Bench::Median(with), Vantrell::Bench::Median(without), ratio,
                allAnswered ? "" : "  (some handshakes went unanswered)");
    return 0;
}
