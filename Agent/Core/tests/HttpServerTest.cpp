#include "Agent/Core/HttpServer.h"

#include "Agent/Core/AgentLog.h"
#include "Agent/Core/AgentOptions.h"
#include "Agent/Core/ClientRegistry.h"
#include "AgentLogTestSupport.h"
#include "System/SystemInfo.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using Agent::HttpProtocolServer;
using Agent::HttpReply;
using Agent::HttpRequest;

namespace {

// How soon a client that must not be held up is served. ThreadSanitizer slows every lock and
// atomic several times over, so its builds get a wider bound; a client that is held up waits
// for a head deadline, seconds.
#if defined(__SANITIZE_THREAD__)
constexpr auto kServedPromptly = 1000ms;
#else
constexpr auto kServedPromptly = 100ms;
#endif

// ---- Client side

int Connect(uint16_t port)
{
    // The caller owns the descriptor returned and has to close it; -1 means that no connection was
    // made.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // When no socket could be made, the connect is skipped and the function returns that same -1.
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A send may take part of the data, so it loops until the rest is empty. MSG_NOSIGNAL turns a
// write to a closed connection into an error return, where the default SIGPIPE would end the test
// process.
bool SendAll(int fd, std::string_view data)
{
    while (!data.empty()) {
        const ssize_t sent = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        data.remove_prefix(size_t(sent));
    }
    return true;
}

// Everything the server sends until it closes; *closed tells whether it did within the time.
std::string ReadToEnd(int fd, std::chrono::milliseconds limit = 5000ms, bool* closed = nullptr)
{
    std::string text;
    // One end time for the whole read: data that trickles in shortens the time left and cannot
    // extend it.
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd wait{fd, POLLIN, 0};
        // A time-out and a failing poll both leave the loop, and the connection is then reported
        // as still open.
        if (left.count() <= 0 || poll(&wait, 1, int(left.count())) <= 0)
            break;
        char buffer[65536];
        const ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
        // A receive error such as a reset counts as closed, just like an orderly end.
        if (got <= 0) {
            if (closed)
                *closed = true;
            return text;
        }
        text.append(buffer, size_t(got));
    }
    if (closed)
        *closed = false;
    return text;
}

// Sends one request on a new connection and returns the whole reply. Trouble is written into the
// returned text, so comparing it with the expected reply also checks that a connection was made
// and that the server closed it.
std::string Exchange(uint16_t port, const std::string& request)
{
    const int fd = Connect(port);
    if (fd < 0)
        return "<no connection>";
    // The result is ignored on purpose: the server may answer and close before it has taken the
    // whole request, as it does with an oversize head.
    SendAll(fd, request);
    bool closed = false;
    std::string reply = ReadToEnd(fd, 5000ms, &closed);
    close(fd);
    return closed ? reply : reply + "<still open>";
}

// A socket bound to a port of 127.0.0.1 and listening, so nobody else can bind it.
struct BusyPort {
    int fd = -1;
    // Stays 0 if binding or listening failed, and callers check for that.
    uint16_t port = 0;
    BusyPort()
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        // Port 0 in the address lets the kernel choose a free one, and getsockname then tells
        // which.
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && listen(fd, 1) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port = ntohs(address.sin_port);
    }
    ~BusyPort() { Release(); }
    // Clearing the descriptor lets the destructor run after an explicit release without closing a
    // number that may belong to something else by then.
    void Release()
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
};

// A port that was free a moment ago.
uint16_t FreePort()
{
    // The probe lets go of the port on return, so another process may take it before the caller
    // binds it. The fixtures therefore try up to twenty ports.
    BusyPort probe;
    return probe.port;
}

// ---- Server side

// The callbacks of a test, reached through the job's context.
using Handler = std::function<bool(HttpRequest&, HttpReply&)>;

// Listen takes a plain function and a context pointer; this adapter turns the context back into
// the test's Handler. The handler must outlive every job that may still call it.
bool CallHandler(HttpRequest& request, HttpReply& reply)
{
    return (*static_cast<Handler*>(request.GetContext()))(request, reply);
}

// Holds one server and the handler it calls. The handler is declared first, so it is destroyed
// after the server. TearDown runs after the test body has returned, so a handler that captures
// locals of the body must be done with its requests by then.
class HttpServerTest : public ::testing::Test {
protected:
    // Sets the handler and the limits, then listens on the first port that can be had. To be
    // called once per test, as the loop runs while no port is set.
    void Start(Handler handler, const Agent::HttpTransaction::Limits& limits = {})
    {
        handler_ = std::move(handler);
        server_.SetLimits(limits);
        for (int attempt = 0; attempt < 20 && port_ == 0; ++attempt) {
            const uint16_t port = FreePort();
            // First and last port are the same, so the server gets exactly this port or none.
            if (server_.Listen(&CallHandler, &handler_, true, port, port, &port_)) {
                ASSERT_EQ(port_, port);
            }
        }
        // An ASSERT inside a helper leaves the helper and not the calling test; the failure is
        // recorded all the same.
        ASSERT_NE(port_, 0);
    }
    void TearDown() override { server_.Stop(); }

    // Polls once a millisecond, because the server's threads change the count in their own time
    // and a client may be done earlier. Returns false when the limit passes first.
    bool WaitForLiveJobs(int32_t count, std::chrono::milliseconds limit = 5000ms)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (server_.GetLiveJobCount() != count) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    Handler handler_;
    HttpProtocolServer server_;
    uint16_t port_ = 0;
};

} // namespace

// The path selects what the handler does. Returning false closes the connection without a byte,
// returning true with an untouched reply gives a 404, and an unknown status goes out as 500 but
// keeps its body. Other paths record what the request getters return.
TEST_F(HttpServerTest, OneRequestOneReplyThenClose)
{
    struct Seen {
        uint32_t serial = 0;
        std::string target, path, body, headers, queryText, uid, missing;
        int32_t method = -1;
        sockaddr_in peer{}, local{};
    };
    std::mutex mutex;
    Seen seen;
    Start([&](HttpRequest& request, HttpReply& reply) {
        const std::string& path = request.GetPath();
        if (path == "/refuse")
            return false;
        if (path == "/empty")
            return true; // status 404, no body
        if (path == "/odd") {
            reply.status = 299;
            reply.text = "x";
            return true;
        }
        // The lock covers the handler's thread against the test's. The special paths return before
        // this point and leave `seen` as it was.
        std::lock_guard<std::mutex> lock(mutex);
        seen = {request.GetSerial(), request.GetTarget(), path, request.GetBody(), request.GetHeaderText(),
                request.GetQueryText(), request.GetQueryParam("uid"), request.GetQueryParam("none"),
                request.GetMethod(), request.GetPeerAddress(), request.GetLocalAddress()};
        reply.status = 200;
        reply.text = "{\"status\":\"ok\"}\r\n";
        return true;
    });

    EXPECT_EQ(Exchange(port_, "POST /game?uid=abc&lang=enUS HTTP/1.1\r\nHost: 127.0.0.1\r\nb: 2\r\nContent-Length: "
                              "4\r\n\r\nbody"),
              "HTTP/1.0 200 OK\r\nContent-Length: 17\r\n\r\n{\"status\":\"ok\"}\r\n");
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The reply has been read to its end here, so the handler has already filled the record.
        EXPECT_EQ(seen.method, Agent::kMethodPost);
        EXPECT_EQ(seen.target, "/game?uid=abc&lang=enUS");
        EXPECT_EQ(seen.path, "/game");
        EXPECT_EQ(seen.body, "body");
        // One "name: value" line per header, each ended by a bare line feed, sorted without regard
        // to case but in the sender's spelling.
        EXPECT_EQ(seen.headers, "b: 2\nContent-Length: 4\nHost: 127.0.0.1\n");
        EXPECT_EQ(seen.queryText, "enUS\nabc\n"); // values in the byte order of the names
        EXPECT_EQ(seen.uid, "abc");
        // A parameter that is not there reads as an empty string.
        EXPECT_EQ(seen.missing, "");
        // Addresses are in network byte order, hence the conversions on this line and the next.
        EXPECT_EQ(seen.peer.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
        EXPECT_EQ(ntohs(seen.local.sin_port), port_);
        EXPECT_EQ(seen.local.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    }
    const uint32_t firstSerial = seen.serial;
    EXPECT_EQ(Exchange(port_, "DELETE /x HTTP/1.0\r\n\r\n"), "HTTP/1.0 200 OK\r\nContent-Length: 17\r\n\r\n{\"status\":\"ok\"}\r\n");
    // Serials grow from one request to a later one; by how much is left open.
    EXPECT_GT(seen.serial, firstSerial);
    EXPECT_EQ(seen.method, Agent::kMethodDelete);

    EXPECT_EQ(Exchange(port_, "GET /empty HTTP/1.0\r\n\r\n"), "HTTP/1.0 404 Not Found\r\n\r\n");
    EXPECT_EQ(Exchange(port_, "GET /odd HTTP/1.0\r\n\r\n"), "HTTP/1.0 500 Internal Server Error\r\nContent-Length: 1\r\n\r\nx");
    EXPECT_EQ(Exchange(port_, "GET /refuse HTTP/1.0\r\n\r\n"), "");
    // These two fail in the parser, before the handler is asked. An unknown method ends in silence
    // and a negative length gets the canned 411.
    EXPECT_EQ(Exchange(port_, "PATCH /x HTTP/1.0\r\n\r\n"), "");
    EXPECT_EQ(Exchange(port_, "POST /x HTTP/1.0\r\nContent-Length: -1\r\n\r\n"), "HTTP/1.0 411 Length Required\r\n\r\n");
    EXPECT_TRUE(WaitForLiveJobs(0));
}

TEST_F(HttpServerTest, FixedWorkersServeTheQueueInTurn)
{
    // More requests than workers, each holding its worker until all workers are busy: the
    // rest wait in the queue and are served as workers come free; no worker is added.
    const int32_t workers = std::max<int32_t>(2, Vantrell::System::GetCpuCount());
    const int requests = workers + 3;
    std::mutex mutex;
    std::condition_variable allBusy;
    int inside = 0;
    int most = 0;
    Start([&](HttpRequest&, HttpReply& reply) {
        std::unique_lock<std::mutex> lock(mutex);
        // The peak is updated under the lock on entry, so it equals the largest number of
        // callbacks that were inside at once.
        most = std::max(most, ++inside);
        allBusy.notify_all();
        // Waiting releases the mutex, which lets the other workers enter. The condition looks at
        // the peak, which never falls, so requests served later pass straight through. The 2 s end
        // the wait if the workers never all arrive.
        allBusy.wait_for(lock, 2s, [&] { return most >= workers; });
        --inside;
        reply.status = 200;
        return true;
    });
    EXPECT_EQ(server_.GetWorkerCount(), workers);

    // Sized before the threads start: each client writes its own element and no lock is needed.
    // The texts are read after the joins.
    std::vector<std::string> replies(static_cast<size_t>(requests));
    std::vector<std::thread> clients;
    for (int i = 0; i < requests; ++i)
        clients.emplace_back([&, i] { replies[size_t(i)] = Exchange(port_, "GET /busy HTTP/1.0\r\n\r\n"); });
    for (auto& client : clients)
        client.join();
    for (const std::string& reply : replies)
        EXPECT_EQ(reply, "HTTP/1.0 200 OK\r\n\r\n");
    // A lower peak would mean that a worker stayed idle while requests were waiting, a higher one
    // that a thread had been added.
    EXPECT_EQ(most, workers);
    EXPECT_EQ(server_.GetWorkerCount(), workers);
}

TEST_F(HttpServerTest, AConnectionQueuedForABusyWorkerGoesToAnIdleOneWhenTheBusyOneTakesLong)
{
    // A new connection may wait for a busy worker to come free; one that stays busy must
    // not hold it up while other workers are idle.
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;
    bool release = false;
    Start([&](HttpRequest& request, HttpReply& reply) {
        // Keeps one worker inside the callback until the test lets go. The client of this request
        // stops reading after the five seconds of Exchange, so the quick requests below have to
        // fit into that time.
        if (request.GetPath() == "/hold") {
            std::unique_lock<std::mutex> lock(mutex);
            holding = true;
            changed.notify_all();
            changed.wait_for(lock, 10s, [&] { return release; });
        }
        reply.status = 200;
        return true;
    });
    std::string held;
    std::thread holder([&] { held = Exchange(port_, "GET /hold HTTP/1.0\r\n\r\n"); });
    {
        // Goes on only when a worker is really held; otherwise the quick requests might be served
        // before there is a busy worker at all.
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return holding; }));
    }
    // Several in a row, each while the first request is still held.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(Exchange(port_, "GET /quick HTTP/1.0\r\n\r\n"), "HTTP/1.0 200 OK\r\n\r\n");
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_FALSE(release);
        // Set under the mutex, so the waiting handler cannot miss the change between checking its
        // condition and going to sleep.
        release = true;
    }
    changed.notify_all();
    holder.join();
    EXPECT_EQ(held, "HTTP/1.0 200 OK\r\n\r\n");
    EXPECT_TRUE(WaitForLiveJobs(0));
}

// Opens more unfinished connections than one uid may hold and checks three things in turn: that
// the number kept is bounded, that a complete request is still served promptly, and that every
// idle connection is closed in the end.
TEST_F(HttpServerTest, IdleConnectionsNeitherStarveOthersNorStay)
{
    // With the process's own descriptor limit: idle connections are bounded by the server,
    // not by the limit.
    Agent::HttpTransaction::Limits limits;
    // Long enough to open the connections on a busy machine under a sanitizer, where opening
    // them takes seconds: none may reach its deadline before the count below.
    limits.headTimeoutMs = 6000;
    Agent::HttpProtocolServer::ConnectionLimits connections;
    // Below the 300 connections opened, so the server has to drop some of them.
    connections.perUid = 200;
    server_.SetConnectionLimits(connections);
    Start([](HttpRequest&, HttpReply& reply) {
        reply.status = 200;
        reply.text = "fresh";
        return true;
    }, limits);

    // More connections of this uid than it may hold, each starting a request and never
    // finishing its head: the oldest ones make room for the newer.
    constexpr int kIdle = 300;
    std::vector<int> idle;
    for (int i = 0; i < kIdle; ++i) {
        const int fd = Connect(port_);
        ASSERT_GE(fd, 0) << "connection " << i;
        // Stops in the middle of a header value, so the head is incomplete and the connection
        // keeps waiting.
        SendAll(fd, "GET /agent HTTP/1.0\r\nHost: 127.");
        idle.push_back(fd);
    }
    // The first connections are taken before any uid is asked for, the rest count against
    // the uid's limit. Which of the first are asked for depends on when the server counts
    // them, so the count lies between the uid's limit and that limit plus the first ones;
    // it is read once it has stopped changing.
    const int32_t most = connections.perUid + HttpProtocolServer::kUidLookupOpen;
    const auto settled = std::chrono::steady_clock::now() + 5s;
    int32_t live = -1;
    auto changed = std::chrono::steady_clock::now();
    // Ends in one of three ways: the count reaches its upper bound, it has stood still for 300 ms
    // at or above the uid's limit, or five seconds are over.
    while (std::chrono::steady_clock::now() < settled) {
        const int32_t count = server_.GetLiveJobCount();
        if (count == most)
            break;
        // A change restarts the 300 ms, so a count that is still moving is not taken as final.
        if (count != live) {
            live = count;
            changed = std::chrono::steady_clock::now();
        } else if (live >= connections.perUid && std::chrono::steady_clock::now() - changed > 300ms) {
            break;
        }
        std::this_thread::sleep_for(1ms);
    }
    // Read again, because the loop leaves by its first break without storing the count.
    live = server_.GetLiveJobCount();
    EXPECT_LE(live, most);
    EXPECT_GE(live, connections.perUid);

    const auto start = std::chrono::steady_clock::now();
    // One more connection of the same uid, which already holds as many as it may: an older one has
    // to give way, and a worker has to be free. The time includes connecting and reading the
    // reply.
    const std::string reply = Exchange(port_, "GET /agent HTTP/1.0\r\n\r\n");
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(reply, "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nfresh");
    EXPECT_LT(elapsed, kServedPromptly);
    // Idle connections must neither take up workers nor cause new ones to be started.
    EXPECT_EQ(server_.GetWorkerCount(), std::max<int32_t>(2, Vantrell::System::GetCpuCount()));

    // Dropped to make room, or past the head deadline: every idle connection is closed
    // without a reply.
    int dropped = 0;
    // Ten seconds exceed the 6 s head deadline, so connections that were not dropped earlier end
    // within the wait. Their deadlines run side by side, so the waits do not add up over 300
    // sockets.
    for (int fd : idle) {
        bool closed = false;
        const std::string text = ReadToEnd(fd, 10000ms, &closed);
        // Counts 1 only if the connection was closed and not a byte came.
        dropped += closed && text.empty();
        close(fd);
    }
    EXPECT_EQ(dropped, kIdle);
    EXPECT_TRUE(WaitForLiveJobs(0));
}

// Fills the server to its total limit with unfinished requests and then sends a complete one,
// which must be served at the expense of the connection that has waited longest.
TEST_F(HttpServerTest, FullServerDropsTheOldestWaitingConnection)
{
    Agent::HttpProtocolServer::ConnectionLimits connections;
    connections.maxOpen = 20;
    server_.SetConnectionLimits(connections);
    Start([](HttpRequest&, HttpReply& reply) {
        reply.status = 200;
        return true;
    });
    EXPECT_EQ(server_.GetOpenLimit(), 20);
    std::vector<int> idle;
    for (int i = 0; i < 20; ++i) {
        idle.push_back(Connect(port_));
        SendAll(idle.back(), "GET / HTTP/1.0\r\n");
    }
    // A connect succeeds as soon as the kernel has queued it, so this waits until the server has
    // really taken all twenty.
    ASSERT_TRUE(WaitForLiveJobs(20));
    // The twenty-first connection is the one that needs room.
    EXPECT_EQ(Exchange(port_, "GET / HTTP/1.0\r\n\r\n"), "HTTP/1.0 200 OK\r\n\r\n");
    // The first idle connection went to make room; the last ones are still open.
    bool closed = false;
    EXPECT_EQ(ReadToEnd(idle.front(), 1000ms, &closed), "");
    EXPECT_TRUE(closed);
    closed = false;
    // A short look is enough, as the default head deadline of 10 s is far off; a connection closed
    // within 100 ms was dropped.
    ReadToEnd(idle.back(), 100ms, &closed);
    EXPECT_FALSE(closed);
    // A connection dropped to make room counts as refused. The test asks for at least one and
    // leaves the exact number open.
    EXPECT_GE(server_.GetRefusedConnections(), 1u);
    for (int fd : idle)
        close(fd);
    EXPECT_TRUE(WaitForLiveJobs(0));
}

// The handler answers with the size of the body, so the last reply proves that all of it arrived.
// The first two requests are refused by the parser and must leave the server able to take the
// third.
TEST_F(HttpServerTest, OversizeInputIsAnsweredAndTheServerGoesOn)
{
    Start([](HttpRequest& request, HttpReply& reply) {
        reply.status = 200;
        reply.text = std::to_string(request.GetBody().size());
        return true;
    });
    // A head over 64 KiB.
    std::string head = "GET / HTTP/1.0\r\nX-Big: " + std::string(70 * 1024, 'h') + "\r\n\r\n";
    EXPECT_EQ(Exchange(port_, head), "HTTP/1.0 431 Request Header Fields Too Large\r\n\r\n");

    // A body announced over 16 MiB, while the client is still sending it: the reply
    // arrives whole and the connection ends without a reset.
    const int fd = Connect(port_);
    ASSERT_GE(fd, 0);
    SendAll(fd, "POST /upload HTTP/1.0\r\nContent-Length: 20000000\r\n\r\n");
    // 2 MiB of an announced 20000000 bytes. Closing a TCP socket with unread input makes the
    // kernel send a reset, which can destroy a reply that the client has not read yet, so the
    // server must deal with the incoming bytes before it closes.
    std::thread sender([fd] { SendAll(fd, std::string(2 << 20, 'b')); });
    bool closed = false;
    EXPECT_EQ(ReadToEnd(fd, 5000ms, &closed), "HTTP/1.0 413 Request Entity Too Large\r\n\r\n");
    EXPECT_TRUE(closed);
    // The sender has to be finished before the descriptor is closed, or it might write to a number
    // that has been given to another socket.
    sender.join();
    close(fd);

    // A body of exactly 16 MiB is taken.
    const std::string body(16 * 1024 * 1024, 'c');
    // 16777216 is 16 * 1024 * 1024, the limit itself, which still passes. The reply is that number
    // as text, eight digits long.
    EXPECT_EQ(Exchange(port_, "POST / HTTP/1.0\r\nContent-Length: 16777216\r\n\r\n" + body),
              "HTTP/1.0 200 OK\r\nContent-Length: 8\r\n\r\n16777216");
}

// Calls Stop with one request inside its callback and one connection still waiting for the rest of
// its head. The first must get its full reply; the second is closed at once and without one.
TEST_F(HttpServerTest, StopCompletesRepliesAndDropsWaitingConnections)
{
    std::atomic<bool> inCallback{false};
    Start([&](HttpRequest&, HttpReply& reply) {
        // Tells the test that the callback has begun. The sleep after it keeps the callback
        // running while Stop is called.
        inCallback = true;
        std::this_thread::sleep_for(300ms);
        reply.status = 200;
        reply.text = "done";
        return true;
    });
    const int waiting = Connect(port_);
    ASSERT_GE(waiting, 0);
    SendAll(waiting, "GET /slow HTTP/1.0\r\n"); // head not finished
    const int answered = Connect(port_);
    ASSERT_GE(answered, 0);
    SendAll(answered, "GET /slow HTTP/1.0\r\n\r\n");
    // Stopping earlier could catch the second request before a worker has it, and the test would
    // then check something else.
    while (!inCallback)
        std::this_thread::sleep_for(1ms);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(server_.Stop());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s); // not the 10 s head deadline
    // Read after Stop has returned, so the reply must have been handed to the socket completely
    // before the server went down.
    EXPECT_EQ(ReadToEnd(answered), "HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\ndone");
    bool closed = false;
    EXPECT_EQ(ReadToEnd(waiting, 1000ms, &closed), "");
    EXPECT_TRUE(closed);
    EXPECT_EQ(server_.GetLiveJobCount(), 0);
    EXPECT_EQ(Connect(port_), -1); // nothing listens any more
    close(waiting);
    close(answered);
}

// Leaves the process without free descriptors while a client is waiting, counts the failed accepts
// over half a second, then restores the limit and expects the same client to be served.
TEST_F(HttpServerTest, FailingAcceptBacksOff)
{
    std::atomic<int> answered{0};
    Start([&](HttpRequest&, HttpReply& reply) {
        ++answered;
        reply.status = 200;
        return true;
    });
    // Made before the limit is lowered, since no new descriptor can be had afterwards.
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    // Limit the descriptors to those open now: every accept fails (EMFILE) until the
    // limit is raised again.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // The kernel hands out the lowest free number, and the limit is one more than the highest
    // number allowed. If this returns 9, a limit of 9 permits 0 to 8, which leaves nothing to open
    // as long as no lower one is closed.
    const int lowest = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowest, 0);
    close(lowest);
    rlimit low = saved;
    low.rlim_cur = rlim_t(lowest);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const uint64_t before = server_.GetAcceptFailures();
    // The kernel completes the connection from the listen queue, so this succeeds although the
    // server cannot accept it.
    const bool connected = connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    const bool sent = connected && SendAll(client, "GET / HTTP/1.0\r\n\r\n");
    std::this_thread::sleep_for(500ms);
    const uint64_t during = server_.GetAcceptFailures() - before;
    // Restored before the next ASSERT, so a failure there does not leave the rest of the process
    // with the low limit.
    setrlimit(RLIMIT_NOFILE, &saved);

    ASSERT_TRUE(sent);
    EXPECT_GE(during, 1u);
    // With waits that double from 10 ms, failures fall at about 0, 10, 30, 70, 150 and 310 ms, six
    // in the half second. Twelve allows for some variation, while a loop without waits would make
    // thousands.
    EXPECT_LE(during, 12u); // 10, 20, 40 ... ms apart, not a spin
    // Once descriptors are free again the waiting connection is served.
    EXPECT_EQ(ReadToEnd(client), "HTTP/1.0 200 OK\r\n\r\n");
    close(client);
    // The request was answered once; the failed accepts did not lose or repeat it.
    EXPECT_EQ(answered.load(), 1);
}

TEST(HttpServerPorts, ListenRefusesBadPortsAndSkipsBusyOnes)
{
    HttpProtocolServer server;
    // Each value is tried as both ends of the range and then as the upper end behind a valid first
    // port, so both ends have to be checked.
    for (int32_t port : {-1, 65536, 70000, INT32_MIN}) {
        EXPECT_FALSE(server.Listen(&CallHandler, nullptr, true, port, port)) << port;
        EXPECT_FALSE(server.Listen(&CallHandler, nullptr, true, 6881, port)) << port;
    }
    // A busy port at the start of a range is skipped.
    for (int attempt = 0; attempt < 20; ++attempt) {
        BusyPort busy;
        // 65535 has no port above it to move on to, and 0 means that the probe failed.
        if (busy.port == 0 || busy.port == 65535)
            continue;
        uint16_t bound = 0;
        // The range is two ports wide and the first is taken, so success can only mean the second.
        if (!server.Listen(&CallHandler, nullptr, true, busy.port, busy.port + 1, &bound))
            continue; // the next port is taken too; try elsewhere
        EXPECT_EQ(bound, busy.port + 1);
        EXPECT_EQ(server.GetPort(), busy.port + 1);
        // A listening server does not listen a second time.
        const uint16_t other = FreePort();
        // Refused although this port was free a moment ago: the server that is already listening
        // is the reason.
        EXPECT_FALSE(server.Listen(&CallHandler, nullptr, true, other, other));
        EXPECT_TRUE(server.Stop());
        // One pair of ports is enough. Failure is reported only after twenty tries without one.
        return;
    }
    FAIL() << "no pair of neighbouring ports found";
}

// ---- The request callback with stand-ins for authorization and dispatch

namespace {

struct CallbackRecord {
    std::mutex mutex;
    int authorizations = 0;
    int32_t method = -1;
    std::string path, headerText;
    sockaddr_in peer{}, local{};
    bool authorize = true;
    // What the dispatch saw.
    int dispatches = 0;
    std::string dispatchedPath, dispatchedQuery, dispatchedHeaders, dispatchedBody, dispatchedMime;
    size_t dispatchedBodyLength = 0;
    uint8_t token[16] = {};
    // What it answers.
    int32_t status = 200;
    std::string body;       // written through the response's reallocation function
    // When false, the dispatch leaves the response's body as it found it and sets just the status.
    bool writeBody = true;
};
CallbackRecord* g_record = nullptr;

// Records its arguments first and decides afterwards, so refused requests are visible to the tests
// too. On admission it fills the 16 token bytes and adds a line to the header text, which is
// passed by reference and goes on to the dispatch.
bool FakeAuthorize(int32_t method, const char* path, const Agent::ClientPeer& peer, std::string& headerText,
                   uint8_t* token)
{
    std::lock_guard<std::mutex> lock(g_record->mutex);
    ++g_record->authorizations;
    g_record->method = method;
    g_record->path = path;
    // Copied before the line is added below, so the record holds the text as the server built it.
    g_record->headerText = headerText;
    // The TCP part may be absent; the recorded addresses then keep their previous value.
    if (peer.tcp) {
        g_record->peer = peer.tcp->peer;
        g_record->local = peer.tcp->local;
    }
    if (!g_record->authorize)
        return false;
    // Sixteen different bytes, A0 to AF, so a shifted or shortened copy shows at the ends the test
    // compares.
    for (int i = 0; i < 16; ++i)
        token[i] = uint8_t(0xA0 + i);
    headerText += "Authorization:A0A1A2A3A4A5A6A7A8A9AAABACADAEAF\n";
    return true;
}

// Copies the request into the record, then writes the status and, if asked to, a body for the
// response.
int32_t FakeDispatch(Agent::AgentRequest* request, Agent::AgentResponse* response)
{
    std::lock_guard<std::mutex> lock(g_record->mutex);
    ++g_record->dispatches;
    g_record->dispatchedPath = request->path;
    g_record->dispatchedQuery = request->query;
    g_record->dispatchedHeaders = request->headers;
    g_record->dispatchedBody = request->body;
    g_record->dispatchedBodyLength = request->bodyLength;
    // Read before the response is changed, so it is what the server had put there in advance.
    g_record->dispatchedMime = response->headerText ? response->headerText : "<none>";
    std::memcpy(g_record->token, request->clientToken, 16);
    response->status = g_record->status;
    if (g_record->writeBody) {
        // The buffer is obtained through the response's own function, with one byte more for the
        // ending zero: a body of 17 characters asks for 18.
        response->body = static_cast<char*>(response->reallocate(response->body, g_record->body.size() + 1));
        std::memcpy(response->body, g_record->body.data(), g_record->body.size());
        // The response has no length field set here, and the reply ends at the first zero byte, so
        // the terminator is needed.
        response->body[g_record->body.size()] = '\0';
        response->bodyCapacity = g_record->body.size() + 1;
    }
    return 0;
}

class HttpServerCallbackTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set before the hooks are installed and before the server listens, so no request can meet
        // a null record.
        g_record = &record_;
        Agent::HttpServerTesting::SetRequestHooks(&FakeAuthorize, &FakeDispatch, true);
        server_.SetBodyOnDemand(true); // as the agent's server: authorized before the body is read
        for (int attempt = 0; attempt < 20 && port_ == 0; ++attempt) {
            const uint16_t port = FreePort();
            server_.Listen(&Agent::HandleHttpRequest, nullptr, true, port, port, &port_);
        }
        ASSERT_NE(port_, 0);
    }
    // The server stops first, because its workers may still be in a hook that uses the record.
    // Then the hooks go, and the pointer last.
    void TearDown() override
    {
        server_.Stop();
        Agent::HttpServerTesting::SetRequestHooks(nullptr, nullptr, true);
        g_record = nullptr;
    }
    std::string Request(const std::string& text) { return Exchange(port_, text); }

    CallbackRecord record_;
    HttpProtocolServer server_;
    uint16_t port_ = 0;
};

} // namespace

// Follows one request through the whole callback: authorization gets the method, path, header text
// and addresses, the dispatch gets the same request with the altered header text and the token,
// and its body becomes the reply.
TEST_F(HttpServerCallbackTest, AuthorizedRequestReachesTheDispatch)
{
    record_.body = "{\"version\":\"1.0\"}";
    const std::string text = Request("POST /agent?b=2&a=1 HTTP/1.1\r\nHost: 127.0.0.1:1120\r\npid: 42\r\n"
                                     "Content-Length: 7\r\n\r\n{\"x\":1}");
    EXPECT_EQ(text, "HTTP/1.0 200 OK\r\nContent-Length: 17\r\n\r\n{\"version\":\"1.0\"}");
    std::lock_guard<std::mutex> lock(record_.mutex);
    EXPECT_EQ(record_.authorizations, 1);
    EXPECT_EQ(record_.method, Agent::kMethodPost);
    EXPECT_EQ(record_.path, "/agent");
    EXPECT_EQ(record_.headerText, "Content-Length: 7\nHost: 127.0.0.1:1120\npid: 42\n");
    EXPECT_EQ(record_.peer.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(ntohs(record_.local.sin_port), port_);
    // The kernel picks the client's port, so the test can only require that there is one.
    EXPECT_NE(record_.peer.sin_port, 0);
    EXPECT_EQ(record_.dispatches, 1);
    EXPECT_EQ(record_.dispatchedPath, "/agent");
    // The query reaches the dispatch as values alone, ordered by name: b=2&a=1 becomes 1 and then
    // 2.
    EXPECT_EQ(record_.dispatchedQuery, "1\n2\n");
    // The dispatch sees the header text as authorization left it.
    EXPECT_EQ(record_.dispatchedHeaders,
              "Content-Length: 7\nHost: 127.0.0.1:1120\npid: 42\nAuthorization:A0A1A2A3A4A5A6A7A8A9AAABACADAEAF\n");
    EXPECT_EQ(record_.dispatchedBody, "{\"x\":1}");
    EXPECT_EQ(record_.dispatchedBodyLength, 7u);
    // The dispatch finds this line preset in the response, yet the reply compared above has no
    // such header.
    EXPECT_EQ(record_.dispatchedMime, "mimetype: JSON");
    EXPECT_EQ(record_.token[0], 0xA0);
    EXPECT_EQ(record_.token[15], 0xAF);
}

// With the body read on demand, as SetUp arranges, the head is enough to decide. A server that
// collected the body first would sit waiting for 16 MiB that never come.
TEST_F(HttpServerCallbackTest, AnUnauthorisedRequestIsAnsweredBeforeItsBodyArrives)
{
    record_.authorize = false;
    const int fd = Connect(port_);
    ASSERT_GE(fd, 0);
    // 16 MiB announced, none of it sent: the refusal comes at once, not at a body deadline.
    SendAll(fd, "POST /install HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: 16777216\r\n\r\n");
    const auto start = std::chrono::steady_clock::now();
    bool closed = false;
    EXPECT_EQ(ReadToEnd(fd, 3000ms, &closed), "HTTP/1.0 401 Unauthorized\r\n\r\n");
    EXPECT_TRUE(closed);
    // Well under the 3 s of the read, so a slow refusal shows up as such and not as a missing
    // reply.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    close(fd);
    EXPECT_EQ(record_.dispatches, 0);
}

// Goes through the replies in which the dispatch adds no body, adds a shortened one or does not
// take part. The record is changed between requests, when the last reply has been read to its end.
TEST_F(HttpServerCallbackTest, RepliesWithoutDispatchBody)
{
    record_.authorize = false;
    EXPECT_EQ(Request("GET /agent HTTP/1.0\r\n\r\n"), "HTTP/1.0 401 Unauthorized\r\n\r\n");
    EXPECT_EQ(record_.dispatches, 0);

    record_.authorize = true;
    record_.status = 404;
    // Without a body the reply has no Content-Length either.
    record_.writeBody = false;
    EXPECT_EQ(Request("GET /nothing HTTP/1.0\r\n\r\n"), "HTTP/1.0 404 Not Found\r\n\r\n");

    // A body is taken up to its first zero byte.
    record_.status = 200;
    record_.writeBody = true;
    // The length of 5 keeps the zero byte in the string. The dispatch copies all five bytes, but
    // the reply carries just "ab".
    record_.body = std::string("ab\0cd", 5);
    EXPECT_EQ(Request("GET /zero HTTP/1.0\r\n\r\n"), "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nab");

    // No dispatch installed: 404 without body.
    Agent::HttpServerTesting::SetRequestHooks(&FakeAuthorize, nullptr, true);
    EXPECT_EQ(Request("GET /agent HTTP/1.0\r\n\r\n"), "HTTP/1.0 404 Not Found\r\n\r\n");
    // No authorization installed: nobody is admitted.
    Agent::HttpServerTesting::SetRequestHooks(nullptr, &FakeDispatch, true);
    EXPECT_EQ(Request("GET /agent HTTP/1.0\r\n\r\n"), "HTTP/1.0 401 Unauthorized\r\n\r\n");
}

// Tells requests of a web page from those of a program by their headers. An Origin header is
// refused in both modes; a Referer, a browser's User-Agent or a foreign Host is refused when the
// server is for loopback only. The refusal comes before authorization and sends nothing.
TEST_F(HttpServerCallbackTest, BrowserRequestsAreClosedWithoutReply)
{
    struct Case {
        const char* headers;
        bool refusedLoopbackOnly;
        bool refusedAllAddresses;
    };
    // The last two rows begin like a loopback name, so comparing just the beginning of Host would
    // let them through.
    const Case cases[] = {
        {"", false, false},
        {"Host: 127.0.0.1:1120\r\nUser-Agent: cinderwing-agent/1.0\r\n", false, false},
        {"Host: localhost\r\n", false, false},
        {"Referer: http://example.com/\r\n", true, false},
        {"User-Agent: Mozilla/5.0 (X11; Linux x86_64)\r\n", true, false},
        {"user-agent: Mozilla/5.0\r\n", false, false}, // the check is case-sensitive
        {"Origin: http://example.com\r\n", true, true},
        {"origin: null\r\n", true, true},
        {"Host: example.com\r\n", true, false},
        {"Host: 127.0.0.1.example.com\r\n", true, false},
        {"Host: localhost.example.com:1120\r\n", true, false},
    };
    for (const Case& c : cases) {
        for (bool loopbackOnly : {true, false}) {
            SCOPED_TRACE(std::string(c.headers) + (loopbackOnly ? " (loopback only)" : " (all addresses)"));
            // Replaced while the server is running; the previous request has been answered and
            // closed by then.
            Agent::HttpServerTesting::SetRequestHooks(&FakeAuthorize, &FakeDispatch, loopbackOnly);
            record_.body = "ok";
            const int before = record_.authorizations;
            const std::string reply = Request(std::string("GET /agent HTTP/1.0\r\n") + c.headers + "\r\n");
            const bool refused = loopbackOnly ? c.refusedLoopbackOnly : c.refusedAllAddresses;
            EXPECT_EQ(reply, refused ? "" : "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok");
            // A refused request must not have reached authorization, which the silent close alone
            // would not show.
            EXPECT_EQ(record_.authorizations - before, refused ? 0 : 1);
        }
    }
}

TEST(HttpServerChecks, LoopbackHostNames)
{
    struct Case {
        const char* host;
        bool loopback;
    };
    const Case cases[] = {
        {"127.0.0.1", true},       {"127.0.0.1:1120", true},  {"localhost", true},
        {"LocalHost:80", true},    {"localhost.", true},      {"127.1.2.3", true},
        {"[::1]", true},           {"[::1]:1120", true},      {"", false},
        {"example.com", false},    {"128.0.0.1", false},      {"127.0.0.256", false},
        {"127.0.0", false},        {"127.0.0.1.", false},     {"localhost:", false},
        {"localhost:80x", false},  {"[::2]", false},          {"[::1", false},
        {"127.0.0.1:1120:1", false}, {"0127.0.0.1", false},   {"localhost.evil", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Agent::IsLoopbackHost(c.host), c.loopback) << c.host;

    std::string value;
    // The name is compared without regard to case but as a whole, from the start of a line, so
    // neither "X-Host" nor "Hostname" is taken for "Host". The value runs to the end of the line
    // and keeps its own colon.
    EXPECT_TRUE(Agent::FindHeaderValue("A: 1\nhOsT: x:1\n", "Host", &value));
    EXPECT_EQ(value, "x:1");
    EXPECT_FALSE(Agent::FindHeaderValue("X-Host: y\nHostname: z\n", "Host", &value));
}

// ---- The agent's server: port order and port file

namespace {

// Starts the agent's server through InitHttpServer with the port file in a new folder under /tmp.
// Tests choose the fallback ports themselves, so the machine's real ones are left alone.
class HttpServerInitTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the generated name into this text, so it has to be an array and not a
        // literal.
        char pattern[] = "/tmp/vantrell-portfile-XXXXXX";
        folder_ = mkdtemp(pattern);
        portFile_ = folder_ + "/Agent.dat";
        Agent::HttpServerTesting::SetPortFilePath(portFile_);
        savedParentPort_ = Agent::GetOptions().parentPort;
    }
    void TearDown() override
    {
        // Comes before the settings are put back, so that no server is running when they change.
        // The result is ignored, as the test may have shut it down already.
        Agent::ShutdownHttpServer();
        Agent::GetOptions().parentPort = savedParentPort_;
        Agent::HttpServerTesting::SetPortFilePath("");
        // The fallback ports apply to the whole process, so later tests get the normal ones back.
        Agent::HttpServerTesting::SetFallbackPorts(Agent::kDefaultAgentPort, Agent::kFallbackPortFirst,
                                                   Agent::kFallbackPortLast);
        std::system(("rm -rf '" + folder_ + "'").c_str());
    }
    void WritePortText(const std::string& text)
    {
        // The stream is a temporary and closes at the end of the statement, so the text is in the
        // file when the function returns.
        std::ofstream(portFile_, std::ios::binary) << text;
    }
    std::string PortText()
    {
        std::ifstream in(portFile_, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        // Copying an empty file does not mark the stream as failed, so "<missing>" stands for a
        // file that could not be opened and an empty one gives "".
        return in ? text.str() : "<missing>";
    }
    // Names with a leading dot are left out, the folder's own "." and ".." among them.
    std::vector<std::string> FolderEntries()
    {
        std::vector<std::string> names;
        if (DIR* dir = opendir(folder_.c_str())) {
            while (dirent* entry = readdir(dir))
                if (entry->d_name[0] != '.')
                    names.emplace_back(entry->d_name);
            closedir(dir);
        }
        return names;
    }

    std::string folder_;
    std::string portFile_;
    int32_t savedParentPort_ = 0;
};

} // namespace

// A valid option comes first, then the port in the file, then the fixed port, then the range. A
// step that is out of range or busy gives way to the next, so 70000 as the option ends at the
// fixed port.
TEST_F(HttpServerInitTest, PortOrder)
{
    // Ports of this machine stand in for 1120 and 6881-6999.
    BusyPort fixedBusy, storedBusy;
    const uint16_t fixed = FreePort();
    const uint16_t requested = FreePort();
    const uint16_t storedFree = FreePort();
    const uint16_t rangeFree = FreePort();

    struct Case {
        const char* name;
        int32_t option;       // "--port=" value
        std::string portFile; // "" = no file
        bool fixedTaken;
        int32_t expected;
        // The file's port if it was valid but not the one used: 1119 or a busy port is reported
        // here, 99999 is not. With a valid option the row expects 0, although the file names a
        // port.
        int32_t previous;     // GetPreviousAgentPort
    };
    const Case cases[] = {
        {"nothing given", 0, "", false, fixed, 0},
        {"the file names the ignored port", 0, "1119", false, fixed, 1119},
        {"the file names a free port", 0, std::to_string(storedFree), false, storedFree, 0},
        {"the file names a busy port", 0, std::to_string(storedBusy.port), false, fixed, storedBusy.port},
        {"the file names a port out of range", 0, "99999", false, fixed, 0},
        {"the file holds text", 0, "port", false, fixed, 0},
        {"the option wins over the file", requested, std::to_string(storedFree), false, requested, 0},
        {"an option out of range", 70000, "", false, fixed, 0},
        {"a negative option", -5, "", false, fixed, 0},
        {"the fixed port is busy", 0, "", true, rangeFree, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The range is a single port, so a case that gets that far has one possible result.
        Agent::HttpServerTesting::SetFallbackPorts(c.fixedTaken ? fixedBusy.port : fixed, rangeFree, rangeFree);
        // The case before has left its own port in the file, which would otherwise count as the
        // stored one.
        unlink(portFile_.c_str());
        if (!c.portFile.empty())
            WritePortText(c.portFile);

        // Goes in as the option and comes back as the port in use.
        int32_t port = c.option;
        ASSERT_TRUE(Agent::InitHttpServer(port, true, 1));
        EXPECT_EQ(port, c.expected);
        EXPECT_EQ(Agent::GetServerPort(), c.expected);
        EXPECT_EQ(Agent::GetPreviousAgentPort(), c.previous);
        // The port file is replaced whole: the port's digits, no temporary file left.
        EXPECT_EQ(PortText(), std::to_string(c.expected));
        EXPECT_EQ(FolderEntries(), std::vector<std::string>{"Agent.dat"});
        struct stat info {};
        ASSERT_EQ(stat(portFile_.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0644u);
        // Frees the port and the server for the next row. Afterwards there is no current port,
        // which reads as -1.
        EXPECT_TRUE(Agent::ShutdownHttpServer());
        EXPECT_EQ(Agent::GetServerPort(), -1);
    }
    // Nothing is running any more, and the return value says so.
    EXPECT_FALSE(Agent::ShutdownHttpServer());
    const std::string log = ReadAgentLog(kAgentLogFile);
    EXPECT_NE(log.find("Initialize HttpProtocol Server Called.\n"), std::string::npos);
    EXPECT_NE(log.find("Agent started on port #" + std::to_string(fixed) + "\n"), std::string::npos);
}

// The stored and the fixed port are the same busy one, and the range is busy too. The file must
// keep its text, as a start without a port has nothing to record.
TEST_F(HttpServerInitTest, NoPortAtAllLeavesThePortFile)
{
    BusyPort a, b;
    Agent::HttpServerTesting::SetFallbackPorts(a.port, b.port, b.port);
    WritePortText(std::to_string(a.port));
    int32_t port = 0;
    EXPECT_FALSE(Agent::InitHttpServer(port, true, 1));
    EXPECT_EQ(PortText(), std::to_string(a.port));
}

// Binding a port is not enough for a start: it also fails if the port cannot be recorded or if the
// pipe front end does not come up.
TEST_F(HttpServerInitTest, StartFailsWhenThePortFileOrThePipeCannotBeMade)
{
    // -1 is not a valid port, so the range offers nothing and the start depends on the fixed port.
    Agent::HttpServerTesting::SetFallbackPorts(FreePort(), -1, -1);
    // The port file's folder does not exist.
    Agent::HttpServerTesting::SetPortFilePath(folder_ + "/missing/Agent.dat");
    int32_t port = 0;
    EXPECT_FALSE(Agent::InitHttpServer(port, true, 1));
    EXPECT_NE(ReadAgentLog(kAgentErrorsLogFile).find("Failed to write the port file " + folder_ + "/missing/Agent.dat"),
              std::string::npos);
    Agent::ShutdownHttpServer();
    Agent::HttpServerTesting::SetPortFilePath(portFile_);

    // A front end that refuses to start, given an empty stop function so that calling it does no
    // harm.
    Agent::PipeFrontEnd failing;
    failing.start = [](bool) { return false; };
    failing.stop = [] {};
    Agent::SetPipeFrontEnd(failing);
    // The first attempt may have changed the variable, and a value other than 0 would count as an
    // option.
    port = 0;
    EXPECT_FALSE(Agent::InitHttpServer(port, true, 1));
    // A start that failed at the pipe leaves no port file behind for others to read.
    EXPECT_EQ(PortText(), "<missing>");
    // The front end belongs to the whole process, so the failing one must not stay for later
    // tests.
    Agent::SetPipeFrontEnd({});
}

TEST_F(HttpServerInitTest, ChildAgentLeavesThePortFile)
{
    Agent::GetOptions().parentPort = 1120;
    // Busy, so the start has to use another port than the stored one. If both were the same, a
    // rewritten file would look untouched.
    BusyPort stored;
    const uint16_t fixed = FreePort();
    Agent::HttpServerTesting::SetFallbackPorts(fixed, -1, -1);
    WritePortText(std::to_string(stored.port));
    int32_t port = 0;
    ASSERT_TRUE(Agent::InitHttpServer(port, true, 2));
    EXPECT_EQ(port, fixed);
    // In PortOrder a start writes the port in use into the file; here the stored text must survive
    // although the server listens elsewhere.
    EXPECT_EQ(PortText(), std::to_string(stored.port));
}

// The argument is the default: it keeps its 77 unless the file holds a number from 1 to 65535.
// Leading blanks and a trailing line end are accepted.
TEST_F(HttpServerInitTest, ReadPortFile)
{
    struct Case {
        const char* text; // null: no file
        int32_t expected;
    };
    const Case cases[] = {
        {nullptr, 77}, {"", 77}, {"1120", 1120}, {"1120\n", 1120}, {" 6882", 6882},
        {"0", 77}, {"-1", 77}, {"65536", 77}, {"65535", 65535}, {"x1", 77},
    };
    for (const Case& c : cases) {
        unlink(portFile_.c_str());
        if (c.text)
            WritePortText(c.text);
        int32_t port = 77;
        // Return value and argument must agree, whether the port came from the file or is the
        // default.
        EXPECT_EQ(Agent::ReadPortFile(port), c.expected) << (c.text ? c.text : "(none)");
        EXPECT_EQ(port, c.expected);
    }
}

TEST_F(HttpServerInitTest, RealAuthorizationRefusesATokenlessRequest)
{
    // Installed by InitHttpServer: the client registry's authorization, which without a
    // registered client admits nothing.
    Agent::HttpServerTesting::SetFallbackPorts(FreePort(), -1, -1);
    int32_t port = 0;
    ASSERT_TRUE(Agent::InitHttpServer(port, true, 1));
    // The loopback Host passes the header check, so the refusal comes from authorization, with a
    // reply. The foreign Host below is turned away earlier, without one.
    EXPECT_EQ(Exchange(uint16_t(port), "GET /game HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"),
              "HTTP/1.0 401 Unauthorized\r\n\r\n");
    EXPECT_EQ(Exchange(uint16_t(port), "GET /game HTTP/1.0\r\nHost: evil.example\r\n\r\n"), "");
}

// ---- Another user's attack on the agent's server

namespace {

// Used on /proc/self/task, which has one entry per thread. Names with a leading dot are skipped,
// and a folder that cannot be opened counts as 0.
int CountEntries(const char* folder)
{
    int count = 0;
    if (DIR* dir = opendir(folder)) {
        while (dirent* entry = readdir(dir))
            count += entry->d_name[0] != '.';
        closedir(dir);
    }
    return count;
}

// Open descriptors, leaving out the netlink sockets that threads keep for asking the kernel
// whose a connection is.
int CountDescriptors()
{
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        // The listing is itself read through a descriptor, which must not be counted.
        const int own = dirfd(dir);
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.')
                continue;
            const int fd = std::atoi(entry->d_name);
            int domain = 0;
            socklen_t length = sizeof domain;
            // The query fails for files and pipes, which are thereby counted like any other
            // descriptor.
            if (fd != own && getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 && domain == AF_NETLINK)
                continue;
            ++count;
        }
        closedir(dir);
    }
    return count;
}

// Reads the resident size from the process's status text. The 6 skips "VmRSS:", and atol passes
// the blanks and stops at the unit. Returns -1 if there is no such line.
long ResidentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

// Admits a request by one exact header line. The line feed is part of the search, so a longer
// value that begins with GOOD does not match.
bool AdmitGoodToken(int32_t, const char*, const Agent::ClientPeer&, std::string& headerText, uint8_t* token)
{
    std::memset(token, 0, 16);
    return headerText.find("Authorization: GOOD\n") != std::string::npos;
}

// Sets no body, so the reply is the status line and a blank line.
int32_t AnswerOk(Agent::AgentRequest*, Agent::AgentResponse* response)
{
    response->status = 200;
    return 0;
}

// The attacker's buffers, made before the fork: the child of a threaded process must not
// allocate.
struct AttackBuffers {
    // The test reserves room for every descriptor beforehand, so the push_back calls in the child
    // stay within the capacity. After the fork another thread's lock on the heap would never be
    // released in the child.
    std::vector<int> held, bodies;
    std::string chunk = std::string(1 << 20, 'b');
    std::string head = "POST /install HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: 16777216\r\n\r\n";
};

// In a child process running as `uid`: opens the idle connections (a request head begun,
// never finished) and the large bodies (announced 16 MiB, 15 MiB sent as far as the server
// takes them), writes one byte to `ready` and stays until `leave` closes.
[[noreturn]] void Attack(AttackBuffers& buffers, uint16_t port, uid_t uid, int idleCount, int bodyCount, int ready,
                         int leave)
{
    std::vector<int>& held = buffers.held;
    std::vector<int>& bodies = buffers.bodies;
    const std::string& chunk = buffers.chunk;
    const std::string& head = buffers.head;
    // Raised while the process is still root, as an ordinary user may not raise the hard limit.
    // The 64 extra cover the descriptors inherited from the parent.
    rlimit files{rlim_t(idleCount + bodyCount + 64), rlim_t(idleCount + bodyCount + 64)};
    setrlimit(RLIMIT_NOFILE, &files);
    // The group has to change first, since the process loses the right to do so with its user id.
    // _exit skips the exit handlers and buffered output copied from the parent.
    if (setgid(uid) != 0 || setuid(uid) != 0)
        _exit(2);
    for (int i = 0; i < idleCount; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // On Linux the send time-out also bounds connect, so a full listen queue delays each
        // attempt by a second at most.
        timeval limit{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            (void)!send(fd, "GET /agent HTTP/1.0\r\nHost: 1", 28, MSG_NOSIGNAL | MSG_DONTWAIT);
        // Kept even if the connect failed; the descriptors close together when the process exits.
        held.push_back(fd);
    }
    for (int i = 0; i < bodyCount; ++i) {
        const int fd = Connect(port);
        if (fd < 0)
            continue;
        (void)!send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        bodies.push_back(fd);
    }
    // Fifteen rounds of at most 1 MiB leave each body short of its announced 16, so none
    // completes. MSG_DONTWAIT skips a connection whose buffer is full.
    for (int round = 0; round < 15; ++round)
        for (int fd : bodies)
            (void)!send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)!write(ready, "1", 1);
    // Blocks until the parent closes the other end, which ends the read and with it the child.
    char byte;
    (void)!read(leave, &byte, 1);
    _exit(0);
}

} // namespace

// A child under another user id opens 6000 unfinished requests and 60 large uploads and holds
// them. Meanwhile a client with the right header must be served promptly, and memory and
// connection count must stay bounded. Once the child is gone, jobs, descriptors and threads must
// be back at their earlier numbers.
TEST(HttpServerAttack, AnotherUsersIdleConnectionsAndLargeBodiesLeaveAnAuthorisedClientServed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    Agent::HttpServerTesting::SetRequestHooks(&AdmitGoodToken, &AnswerOk, true);
    Agent::HttpTransaction::Limits limits;
    limits.headTimeoutMs = 3000;
    HttpProtocolServer server;
    server.SetLimits(limits);
    // Authorization decides on the head, so the uploads, which lack the right header, are refused
    // without their bodies being stored.
    server.SetBodyOnDemand(true);
    uint16_t port = 0;
    for (int attempt = 0; attempt < 20 && port == 0; ++attempt) {
        const uint16_t candidate = FreePort();
        server.Listen(&Agent::HandleHttpRequest, nullptr, true, candidate, candidate, &port);
    }
    ASSERT_NE(port, 0);
    const std::string good = "GET /agent HTTP/1.0\r\nHost: 127.0.0.1\r\nAuthorization: GOOD\r\n\r\n";
    ASSERT_EQ(Exchange(port, good), "HTTP/1.0 200 OK\r\n\r\n");
    // The figures for comparison are taken after one request has been served, so whatever the
    // first request sets up is already in them.
    const int threads = CountEntries("/proc/self/task");
    const int descriptors = CountDescriptors();
    const long resident = ResidentKiB();

    // Two pipes: through `ready` the child reports that its connections are open, and the closing
    // of `leave` tells it to go.
    int ready[2], leave[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(leave, O_CLOEXEC), 0);
    AttackBuffers buffers;
    buffers.held.reserve(6000);
    buffers.bodies.reserve(60);
    const pid_t attacker = fork();
    if (attacker == 0) {
        close(ready[0]);
        close(leave[1]); // the parent's close of its end must reach the child's read
        // Never returns, so the child does not run into the parent's part of the test.
        Attack(buffers, port, 65534, 6000, 60, ready[1], leave[0]);
    }
    ASSERT_GT(attacker, 0);
    // With its own copy of the write end closed, the parent's read ends at once if the child dies
    // early, and the test fails instead of hanging.
    close(ready[1]);
    close(leave[0]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Exchange(port, good), "HTTP/1.0 200 OK\r\n\r\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, kServedPromptly);
    // Sixty bodies of up to 15 MiB sent come to 900 MiB, so a server that stored them would go far
    // past 64 MiB.
    EXPECT_LT(ResidentKiB() - resident, 64 * 1024);
    EXPECT_LE(server.GetLiveJobCount(), HttpProtocolServer::kUidLookupOpen + 8) << "another uid holds few connections";

    close(leave[1]);
    int status = 0;
    // Collects the child. Exit status 2 would mean that it could not change its user id and the
    // load never happened.
    ASSERT_EQ(waitpid(attacker, &status, 0), attacker);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(ready[0]);
    const auto settled = std::chrono::steady_clock::now() + 10s;
    // The server notices the closed connections one by one, so both counts get up to ten seconds
    // to come back.
    while (std::chrono::steady_clock::now() < settled &&
           (server.GetLiveJobCount() != 0 || CountDescriptors() != descriptors))
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server.GetLiveJobCount(), 0);
    EXPECT_EQ(CountDescriptors(), descriptors);
    EXPECT_EQ(CountEntries("/proc/self/task"), threads);
    EXPECT_LT(ResidentKiB() - resident, 64 * 1024);
    EXPECT_EQ(Exchange(port, good), "HTTP/1.0 200 OK\r\n\r\n");
    // Stopped before the hooks are removed, as a worker might still be about to call one.
    server.Stop();
    Agent::HttpServerTesting::SetRequestHooks(nullptr, nullptr, true);
}
