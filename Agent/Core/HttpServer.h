#pragma once
// The agent's local HTTP/1.0 server: the listening socket, the thread "Agent HTTP accept"
// that takes connections and gathers their request heads, a fixed pool of request workers
// (one per physical processor, at least 2) fed from a bounded queue, one job per
// connection (one request, one reply, then the connection is closed), the request callback
// that refuses browser requests, authorizes the client and hands the request to the
// resource tree, the choice of port and the port file "Agent.dat".
//
// Connections are bounded: at most ConnectionLimits::maxOpen are open at once (by default
// the descriptor limit less a reserve kept for the database, the pipe and the port file);
// when that many are open, the oldest connection still waiting for its head is dropped to
// make room, and accepting pauses while none is waiting. One peer uid holds at most
// ConnectionLimits::perUid connections, a uid that can never be admitted (neither this
// process's nor root's) at most perForeignUid; the kernel is asked for the uid only once
// kUidLookupOpen connections are open. A connection whose head has not
// arrived by the head deadline is dropped without a reply. No worker waits for a head:
// a connection reaches the queue only with its head complete (or over the head limit).
//
// Port order of InitHttpServer: the "--port=" value, else the port file's, else 1120, else
// the first free port of 6881-6999. The bound port is written back to the port file.
//
// Requests that a web page could send are refused without a reply: in loopback-only mode
// (no "--allowexternip") one with "Referer:" or "User-Agent: Mozilla" in its header text,
// or whose Host is not a loopback name or address; in every mode one that carries an
// "Origin" header.
#include "Agent/Core/AgentRequest.h"
#include "Agent/Core/HttpParser.h"
#include "System/Platform/CountingSemaphore.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <vector>

namespace Vantrell::Thread {
struct Record;
} // namespace Vantrell::Thread

namespace Agent {

struct ClientPeer;

// One received request as the request callback sees it. Texts are the job's own strings,
// valid while the job lives, or copies.
class HttpRequest {
public:
    virtual ~HttpRequest() = default;
    virtual uint32_t GetSerial() const = 0;
    // A copy of the query parameter's value, "" when absent.
    virtual std::string GetQueryParam(const std::string& name) const = 0;
    // The values of all query parameters in byte order of their names, each followed by
    // "\n" (the names are not included).
    virtual std::string GetQueryText() const = 0;
    virtual const std::string& GetTarget() const = 0;
    virtual const std::string& GetPath() const = 0;
    virtual void* GetContext() const = 0;
    // The body; empty until it has been received (see ReceiveBody).
    virtual const std::string& GetBody() const = 0;
    // Every header as name + ": " + value + "\n", in case-insensitive order of the names.
    virtual std::string GetHeaderText() const = 0;
    // 1 GET, 2 POST, 3 PUT, 4 DELETE, 0 anything else.
    virtual int32_t GetMethod() const = 0;
    virtual sockaddr_in GetPeerAddress() const = 0;
    // This end of the connection (the address pair names the client's socket to the kernel).
    virtual sockaddr_in GetLocalAddress() const = 0;
    // Reads the body the head announced, unless that was done before the callback; false
    // when it failed (a canned reply may have gone out): then the callback answers false.
    virtual bool ReceiveBody() = 0;
};

// What the callback answers: the status and the body text.
struct HttpReply {
    int32_t status = 404;
    std::string text;
};

// False: no reply at all, the connection is closed.
using HttpRequestCallback = bool (*)(HttpRequest& request, HttpReply& reply);

class HttpProtocolServer;

// One accepted connection, served on a worker.
class HTTPJob final : public HttpRequest {
public:
    // `pending` holds the bytes already read from the connection (its head).
    HTTPJob(uint32_t serial, int connection, HttpProtocolServer* server, void* context, const sockaddr_in& peer,
            uint32_t uid, std::string pending);
    // Closes the connection and leaves the server's count of open connections.
    ~HTTPJob() override;
    HTTPJob(const HTTPJob&) = delete;
    HTTPJob& operator=(const HTTPJob&) = delete;

    // Reads the request, calls the server's callback and sends its reply.
    void Run();

    uint32_t GetSerial() const override { return serial_; }
    std::string GetQueryParam(const std::string& name) const override;
    std::string GetQueryText() const override;
    const std::string& GetTarget() const override { return transaction_.GetTarget(); }
    const std::string& GetPath() const override { return transaction_.GetPath(); }
    void* GetContext() const override { return context_; }
    const std::string& GetBody() const override { return transaction_.GetBody(); }
    std::string GetHeaderText() const override;
    int32_t GetMethod() const override;
    sockaddr_in GetPeerAddress() const override { return peer_; }
    sockaddr_in GetLocalAddress() const override;
    bool ReceiveBody() override { return transaction_.ProcessBody() == 0; }

    HttpTransaction& Transaction() { return transaction_; }

private:
    uint32_t serial_;
    HttpTransaction transaction_;
    int connection_;
    HttpProtocolServer* server_;
    void* context_;
    sockaddr_in peer_;
    uint32_t uid_;
    uint64_t queuedAtUs_ = 0; // when it was queued for a worker coming free (tick microseconds)
    friend class HttpProtocolServer;
};

class HttpProtocolServer {
public:
    struct ConnectionLimits {
        int32_t maxOpen = 0;              // 0: the descriptor limit less the reserve (at most 4096)
        int32_t reservedDescriptors = 64; // left to the rest of the process
        int32_t perUid = 256;             // open connections of this process's uid or root's
        int32_t perForeignUid = 8;        // of any other uid (which never gets a token)
    };
    static constexpr int32_t kMaxOpenConnections = 4096;
    // The kernel is asked for a connection's uid only while at least this many connections
    // (and at least the smaller uid limit) are open: a few clients at a time cost no
    // lookups, and the connections taken before that count against no uid.
    static constexpr int32_t kUidLookupOpen = 32;
    static constexpr uint32_t kUnknownUid = 0xFFFFFFFFu;

    // Asks for one status line so that the status table exists before the first request.
    HttpProtocolServer();
    // Stops the server when that has not been done.
    ~HttpProtocolServer();
    HttpProtocolServer(const HttpProtocolServer&) = delete;
    HttpProtocolServer& operator=(const HttpProtocolServer&) = delete;

    // Binds the first free port of [firstPort, lastPort] (0 means 1119; ports outside
    // 1-65535 are refused), on 127.0.0.1 when loopbackOnly, else on every interface, starts
    // the workers and the accept thread. SO_REUSEADDR only when both ports are the same.
    // False when the server already runs or nothing could be bound or started.
    bool Listen(HttpRequestCallback callback, void* context, bool loopbackOnly, int32_t firstPort, int32_t lastPort,
                uint16_t* boundPort = nullptr);
    // Stops accepting, drops the connections still waiting for their request or a worker,
    // lets every request being answered finish, then ends the accept thread and the
    // workers. Must not be called from a worker or the accept thread. True.
    bool Stop();

    uint16_t GetPort() const { return port_.load(); }
    // Connections open now: waiting for their head, queued, or being served.
    int32_t GetLiveJobCount() const { return liveJobs_.load(); }
    // Request workers (a fixed number while the server runs); 0 when stopped.
    int32_t GetWorkerCount() const { return workerCount_.load(); }
    // Accepts that failed since the server was made.
    uint64_t GetAcceptFailures() const { return acceptFailures_.load(); }
    // Connections closed unserved to keep the limits (the oldest waiting one, or one over
    // its uid's limit) since the server was made.
    uint64_t GetRefusedConnections() const { return refused_.load(); }
    // The bound on open connections in force (after Listen).
    int32_t GetOpenLimit() const { return openLimit_; }

    // The bounds every connection's transaction is read with; set before Listen.
    void SetLimits(const HttpTransaction::Limits& limits) { limits_ = limits; }
    const HttpTransaction::Limits& GetLimits() const { return limits_; }
    void SetConnectionLimits(const ConnectionLimits& limits) { connectionLimits_ = limits; }
    // When set (before Listen), the callback runs once the head is read and reads the body
    // itself (HttpRequest::ReceiveBody), so that a request can be refused unread.
    void SetBodyOnDemand(bool onDemand) { bodyOnDemand_ = onDemand; }

    // Pause after a failed accept that may recur at once (no descriptors, no memory): it
    // starts at the first value and doubles up to the second while the failures go on.
    static constexpr uint32_t kAcceptBackoffFirstMs = 10;
    static constexpr uint32_t kAcceptBackoffMaxMs = 1000;
    // How long a connection queued for a busy worker may wait while another worker is idle,
    // and how many may be queued for each busy worker before idle ones are woken.
    static constexpr uint64_t kQueuedForBusyUs = 1000;
    static constexpr size_t kQueuedPerBusy = 8;

private:
    friend class HTTPJob;
    struct Waiting;

    static uint32_t AcceptMain(void* server);
    static uint32_t WorkerMain(void* server);
    void AcceptLoop();
    void WorkerLoop();
    bool BindInRange(bool loopbackOnly, int32_t firstPort, int32_t lastPort);
    // Accepts what the listener holds while there is room; false after a failed accept
    // that calls for a pause.
    bool AcceptReady(uint32_t* backoff);
    // Reads what a waiting connection sent; hands it to the queue once its head is there.
    void ReadWaiting(Waiting* waiting);
    void DropWaiting(Waiting* waiting);
    // The one hand-over of a connection to the workers: to the queue while fewer than
    // kQueuedPerBusy are queued for each busy worker (one of them takes it as it comes
    // free, with no wake-up), else
    // straight to the most recently idle worker (whose caches are warm), else to the queue.
    void Enqueue(HTTPJob* job);
    // Hands connections queued for longer than kQueuedForBusyUs to idle workers (the busy
    // ones are taking long); answers the milliseconds until the next is due, -1 for none.
    int32_t HandOverdueQueued();
    // Counts the connection against its uid's limit; false when the uid is at its limit.
    bool AdmitUid(uint32_t uid);
    void ReleaseUid(uint32_t uid);
    void ConnectionClosed(uint32_t uid);
    // Receives for a job: gives up at once (as a time-out) when the server is stopping.
    int Receive(int socket, char* buffer, int size, int timeoutMs) const;

    Vantrell::Thread::Record* acceptThread_ = nullptr;
    std::vector<Vantrell::Thread::Record*> workers_;
    std::atomic<int32_t> workerCount_{0};
    int socket_ = -1;
    sockaddr_in listenAddress_{}; // the listener's own address (INADDR_ANY: every interface)
    int epoll_ = -1;
    std::atomic<uint16_t> port_{0};
    std::atomic<int32_t> liveJobs_{0};
    bool listening_ = false;
    bool bodyOnDemand_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<uint32_t> serial_{0};
    std::atomic<uint64_t> acceptFailures_{0};
    std::atomic<uint64_t> refused_{0};
    HttpRequestCallback callback_ = nullptr;
    void* context_ = nullptr;
    HttpTransaction::Limits limits_;
    ConnectionLimits connectionLimits_;
    int32_t openLimit_ = 0;
    int stopEvent_ = -1;                     // eventfd, readable once Stop has begun

    // The accept thread's own: connections waiting for their head, oldest first.
    std::list<Waiting*> waiting_;

    // A worker's hand-over slot: taken off the idle list under the queue mutex, given its
    // job (none: the server stops) and then woken alone by its own semaphore, with the
    // mutex already released, so that the woken worker never waits for it.
    struct IdleWorker {
        Vantrell::Platform::CountingSemaphore ready;
        HTTPJob* job = nullptr;
    };
    std::vector<std::unique_ptr<IdleWorker>> slots_; // one per worker, made before the workers
    std::atomic<size_t> nextSlot_{0};
    std::mutex queueMutex_;                  // guards queue_, idle_ and queueClosed_
    std::deque<HTTPJob*> queue_;             // connections no idle worker was there for
    std::vector<IdleWorker*> idle_;          // the most recently idle worker last
    bool queueClosed_ = false;

    std::mutex uidMutex_;                    // guards uidCounts_
    std::map<uint32_t, int32_t> uidCounts_;
};

// ---- The agent's server (process-wide)

// The resource tree's dispatch: 0 when a node handled the request.
using DispatchHook = int32_t (*)(AgentRequest* request, AgentResponse* response);
// Client authorization (AuthorizeRequest of Agent/Core/ClientRegistry.h): true when the
// request may proceed; the client's token goes to `token` (16 bytes, zero when none). May
// append a line to the header text.
using AuthorizeHook = bool (*)(int32_t method, const char* path, const ClientPeer& peer, std::string& headerText,
                               uint8_t* token);

// The named-pipe front end, started beside the HTTP server and stopped with it.
struct PipeFrontEnd {
    bool (*start)(bool elevated) = nullptr; // makes the dispatcher and starts its thread
    void (*stop)() = nullptr;               // stops it and waits for its thread
};
void SetPipeFrontEnd(const PipeFrontEnd& frontEnd);

inline constexpr int32_t kDefaultAgentPort = 1120;
inline constexpr int32_t kFallbackPortFirst = 6881;
inline constexpr int32_t kFallbackPortLast = 6999;
// A port file naming this port counts as naming none.
inline constexpr int32_t kIgnoredStoredPort = 1119;

// Chooses the port (see the port order above), starts the server and the named pipe and
// installs the dispatch and authorization. False when the pipe, the server or the port
// file fails. `port` holds the "--port=" value (0: none) and, after success,
// the bound port, which is also written to the port file. `mode` is the authorization mode:
// 0 none ("--nohttpauth"), 1 token or pid handshake, 2 token only (the elevated agent).
bool InitHttpServer(int32_t& port, bool loopbackOnly, int32_t mode);
// Stops the server and the pipe. False when there was no server.
bool ShutdownHttpServer();
// The bound port, -1 without a server.
int32_t GetServerPort();
// 0 when the port named by the port file at start is the bound one, else that port.
int32_t GetPreviousAgentPort();

// The port file: the data folder + "Agent.dat", holding the port in decimal and nothing else.
std::string GetPortFilePath();
// Sets the variable to the port the file names when it holds one in 1-65535 (a missing,
// unreadable or empty file, or any other number, leaves it); returns the variable's value.
int32_t ReadPortFile(int32_t& port);
// Replaces the file atomically with the port, unless the agent was started with an
// administrator or beta port (then true). A failure is logged and answers false; the
// start-up then fails, since clients could not find the agent.
bool WritePortFile(int32_t port);

// The server's request callback.
bool HandleHttpRequest(HttpRequest& request, HttpReply& reply);

// The checks of the callback before authorization, on the header text of a request: true
// when it must be refused without reply.
bool IsRefusedRequest(const std::string& headerText, bool loopbackOnly);
// A Host value that names this machine's loopback interface: "localhost", an IPv4 address
// of 127.0.0.0/8 or "[::1]", each with an optional ":port".
bool IsLoopbackHost(std::string_view host);
// The value of the first header line of that name (compared without case) in a header
// text of "name: value\n" lines; false when there is none.
bool FindHeaderValue(const std::string& headerText, std::string_view name, std::string* value);

// ---- Test support

namespace HttpServerTesting {
// Replaces the hooks and the loopback flag that InitHttpServer installs.
void SetRequestHooks(AuthorizeHook authorize, DispatchHook dispatch, bool loopbackOnly);
// Makes the port file's path this one ("" goes back to the data folder's).
void SetPortFilePath(const std::string& path);
// The bounds for the servers InitHttpServer makes from now on.
void SetServerLimits(const HttpTransaction::Limits& limits);
// Ports InitHttpServer falls back to (default 1120, then 6881-6999).
void SetFallbackPorts(int32_t fixedPort, int32_t rangeFirst, int32_t rangeLast);
} // namespace HttpServerTesting

} // namespace Agent
