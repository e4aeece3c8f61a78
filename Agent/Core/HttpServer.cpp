#include "Agent/Core/HttpServer.h"

#include "Agent/Core/AgentLog.h"
#include "Agent/Core/AgentOptions.h"
#include "Agent/Core/AgentUtil.h"
#include "Agent/Core/ClientRegistry.h"
#include "Agent/Core/ResourceDatabase.h"
#include "Agent/Core/UsageReport.h"
#include "System/File.h"
#include "System/Net.h"
#include "System/Platform/CaseInsensitivePath.h"
#include "System/Strings.h"
#include "System/SystemInfo.h"
#include "System/Thread.h"
#include "System/Platform/SocketOwner.h"
#include "System/Time.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <malloc.h>
#include <mutex>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Agent {

namespace {

constexpr const char* kAcceptThreadName = "Agent HTTP accept";
constexpr const char* kWorkerThreadName = "Agent HTTP worker";
// Connections the kernel holds until the accept thread takes them; a short queue would
// overflow in a burst of clients, and each refused connection attempt waits a second
// before its retry.
constexpr int kListenBacklog = SOMAXCONN;
// A body this large leaves its memory to the allocator for good unless it is trimmed.
constexpr size_t kLargeBodyBytes = 1024 * 1024;

// ---- Process-wide state of the agent's server. The hooks and flags are written before
// the server listens and only read by its threads afterwards.
std::atomic<HttpProtocolServer*> g_server{nullptr};
std::atomic<DispatchHook> g_dispatch{nullptr};
std::atomic<AuthorizeHook> g_authorize{nullptr};
std::atomic<bool> g_loopbackOnly{true};
std::atomic<int32_t> g_previousPort{0};
PipeFrontEnd g_pipe;
bool g_pipeStarted = false;

std::mutex g_settingsMutex; // guards the test settings below
std::string g_portFileOverride;
HttpTransaction::Limits g_serverLimits;
int32_t g_fixedPort = kDefaultAgentPort;
int32_t g_rangeFirst = kFallbackPortFirst;
int32_t g_rangeLast = kFallbackPortLast;

bool IsValidPort(int32_t port)
{
    return port >= 1 && port <= 65535;
}

std::string Trimmed(std::string_view text)
{
    size_t first = 0;
    size_t last = text.size();
    while (first < last && (text[first] == ' ' || text[first] == '\t'))
        ++first;
    while (last > first && (text[last - 1] == ' ' || text[last - 1] == '\t' || text[last - 1] == '\r'))
        --last;
    return std::string(text.substr(first, last - first));
}

bool EqualsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = char(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// Dotted IPv4 text whose first part is 127.
bool IsLoopbackAddressText(std::string_view text)
{
    int parts = 0;
    size_t i = 0;
    int first = -1;
    while (parts < 4) {
        size_t start = i;
        int value = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3)
            value = value * 10 + (text[i++] - '0');
        if (i == start || value > 255)
            return false;
        if (parts == 0)
            first = value;
        ++parts;
        if (parts < 4) {
            if (i >= text.size() || text[i] != '.')
                return false;
            ++i;
        }
    }
    return i == text.size() && first == 127;
}

// Writes the whole text to a new file beside the target, makes it durable and renames it
// over the target, so that a reader sees either the old or the new content.
bool ReplaceFileAtomically(const std::string& target, const std::string& text)
{
    const size_t slash = target.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash + 1);
    std::string temporary = target + ".XXXXXX";
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = fchmod(fd, 0644) == 0;
    size_t written = 0;
    while (ok && written < text.size()) {
        const ssize_t result = write(fd, text.data() + written, text.size() - written);
        if (result < 0 && errno == EINTR)
            continue;
        ok = result > 0;
        if (ok)
            written += size_t(result);
    }
    ok = ok && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    ok = ok && rename(temporary.c_str(), target.c_str()) == 0;
    if (!ok) {
        unlink(temporary.c_str());
        return false;
    }
    const int folderFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd >= 0) {
        fsync(folderFd);
        close(folderFd);
    }
    return true;
}

} // namespace

// ---- HTTPJob

HTTPJob::HTTPJob(uint32_t serial, int connection, HttpProtocolServer* server, void* context, const sockaddr_in& peer,
                 uint32_t uid, std::string pending)
    : serial_(serial), connection_(connection), server_(server), context_(context), peer_(peer), uid_(uid)
{
    transaction_.SetLimits(server->GetLimits());
    transaction_.SetReceiveFunction([server](int socket, char* buffer, int size, int timeoutMs) {
        return server->Receive(socket, buffer, size, timeoutMs);
    });
    transaction_.SetPendingInput(std::move(pending));
}

HTTPJob::~HTTPJob()
{
    // Accepted blocking: closed as it is, keeping errno as the socket close does.
    if (connection_ >= 0) {
        const int saved = errno;
        close(connection_);
        errno = saved;
    }
    server_->ConnectionClosed(uid_);
}

sockaddr_in HTTPJob::GetLocalAddress() const
{
    // A listener bound to one address gives every connection that address and its port.
    if (server_->listenAddress_.sin_addr.s_addr != htonl(INADDR_ANY))
        return server_->listenAddress_;
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    if (getsockname(connection_, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        local = sockaddr_in{};
    return local;
}

std::string HTTPJob::GetQueryParam(const std::string& name) const
{
    const std::string* value = transaction_.FindQueryParam(name);
    return value ? *value : std::string();
}

std::string HTTPJob::GetQueryText() const
{
    std::string text;
    for (const auto& entry : transaction_.GetQuery())
        text.append(entry.second).push_back('\n');
    return text;
}

std::string HTTPJob::GetHeaderText() const
{
    std::string text;
    for (const auto& [name, value] : transaction_.GetHeaders())
        text.append(name).append(": ").append(value).push_back('\n');
    return text;
}

int32_t HTTPJob::GetMethod() const
{
    switch (transaction_.GetMethod()) {
    case HttpTransaction::kGet:
        return kMethodGet;
    case HttpTransaction::kPost:
        return kMethodPost;
    case HttpTransaction::kPut:
        return kMethodPut;
    case HttpTransaction::kDelete:
        return kMethodDelete;
    default:
        return kMethodOther;
    }
}

void HTTPJob::Run()
{
    if (transaction_.ProcessHead(connection_, this) != 0)
        return;
    if (!server_->bodyOnDemand_ && transaction_.ProcessBody() != 0)
        return;
    HttpReply reply;
    if (!server_->callback_ || !server_->callback_(*this, reply))
        return;
    if (!reply.text.empty()) {
        char length[32];
        Vantrell::String::Format(length, sizeof(length), "%d", int(reply.text.size()));
        transaction_.AddReplyHeader("Content-Length", length);
        transaction_.AppendReplyText(reply.text);
    }
    transaction_.SendReply(HttpStatusLine(reply.status));
    // Answered without its body (refused before it was read): the body is never read.
    if (!transaction_.IsBodyRead() && transaction_.GetContentLength() > 0)
        transaction_.FinishWithoutBody();
}

// ---- HttpProtocolServer

// A connection whose head is still arriving; only the accept thread touches it.
struct HttpProtocolServer::Waiting {
    int fd = -1;
    sockaddr_in peer{};
    uint32_t uid = kUnknownUid;
    uint32_t acceptedAt = 0; // tick count
    std::string bytes;       // received so far
    bool watched = false;    // in the poll set
    std::list<Waiting*>::iterator position;
};

HttpProtocolServer::HttpProtocolServer()
{
    HttpStatusLine(200); // builds the status table before the first request
}

HttpProtocolServer::~HttpProtocolServer()
{
    Stop();
}

bool HttpProtocolServer::BindInRange(bool loopbackOnly, int32_t firstPort, int32_t lastPort)
{
    const bool reuse = firstPort == lastPort;
    for (int32_t port = firstPort; port <= lastPort; ++port) {
        int socket = -1;
        if (Vantrell::Net::Listen(uint16_t(port), &socket, reuse, kListenBacklog, Vantrell::Net::kDefaultBufferSize,
                                  Vantrell::Net::kDefaultBufferSize, loopbackOnly, false)) {
            socket_ = socket;
            port_ = uint16_t(port);
            return true;
        }
    }
    return false;
}

bool HttpProtocolServer::Listen(HttpRequestCallback callback, void* context, bool loopbackOnly, int32_t firstPort,
                                int32_t lastPort, uint16_t* boundPort)
{
    if (acceptThread_ || !workers_.empty() || !Vantrell::Net::Startup())
        return false;
    if (firstPort == 0)
        firstPort = kIgnoredStoredPort;
    if (lastPort == 0)
        lastPort = kIgnoredStoredPort;
    if (!IsValidPort(firstPort) || !IsValidPort(lastPort) || !BindInRange(loopbackOnly, firstPort, lastPort)) {
        Vantrell::Net::Cleanup();
        return false;
    }
    if (boundPort)
        *boundPort = port_.load();
    socklen_t addressLength = sizeof(listenAddress_);
    if (getsockname(socket_, reinterpret_cast<sockaddr*>(&listenAddress_), &addressLength) != 0 ||
        listenAddress_.sin_family != AF_INET)
        listenAddress_ = sockaddr_in{}; // INADDR_ANY: each connection is asked
    listening_ = true;
    stop_ = false;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        queueClosed_ = false;
    }

    // Descriptors beyond the connections' share stay for the database, the pipe and the
    // port file.
    openLimit_ = connectionLimits_.maxOpen;
    if (openLimit_ <= 0) {
        rlimit files{};
        const rlim_t available = getrlimit(RLIMIT_NOFILE, &files) == 0 ? files.rlim_cur : 1024;
        const rlim_t reserve = rlim_t(std::max<int32_t>(connectionLimits_.reservedDescriptors, 0));
        openLimit_ = int32_t(std::min<rlim_t>(available > reserve + 16 ? available - reserve : 16,
                                              rlim_t(kMaxOpenConnections)));
    }

    callback_ = callback;
    context_ = context;
    // The kernel hands a connection over once its first bytes are there (or after a few
    // seconds without any): most heads are then read whole with the accept.
    const int deferSeconds = 2;
    setsockopt(socket_, IPPROTO_TCP, TCP_DEFER_ACCEPT, &deferSeconds, sizeof(deferSeconds));
    const int flags = fcntl(socket_, F_GETFL, 0);
    stopEvent_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    bool ok = flags >= 0 && fcntl(socket_, F_SETFL, flags | O_NONBLOCK) == 0 && stopEvent_ >= 0 && epoll_ >= 0;
    if (ok) {
        epoll_event listen{};
        listen.events = EPOLLIN;
        listen.data.ptr = nullptr;
        epoll_event stop{};
        stop.events = EPOLLIN;
        stop.data.ptr = &stopEvent_;
        ok = epoll_ctl(epoll_, EPOLL_CTL_ADD, socket_, &listen) == 0 &&
             epoll_ctl(epoll_, EPOLL_CTL_ADD, stopEvent_, &stop) == 0;
    }
    // One worker per physical processor, at least two.
    const int32_t workers = std::max<int32_t>(2, Vantrell::System::GetCpuCount());
    nextSlot_ = 0;
    for (int32_t i = 0; ok && i < workers; ++i) {
        slots_.push_back(std::make_unique<IdleWorker>());
        ok = Vantrell::Platform::CountingSemaphoreCreate(&slots_.back()->ready);
    }
    for (int32_t i = 0; ok && i < workers; ++i) {
        Vantrell::Thread::Record* worker = nullptr;
        ok = Vantrell::Thread::Create(&WorkerMain, this, &worker, kWorkerThreadName, 0, 0);
        if (ok)
            workers_.push_back(worker);
    }
    workerCount_ = int32_t(workers_.size());
    ok = ok && Vantrell::Thread::Create(&AcceptMain, this, &acceptThread_, kAcceptThreadName, 0, 0);
    if (!ok) {
        Stop();
        return false;
    }
    return true;
}

bool HttpProtocolServer::Stop()
{
    stop_ = true;
    if (stopEvent_ >= 0) {
        // Wakes the accept thread and every job waiting for request bytes.
        const uint64_t one = 1;
        (void)!write(stopEvent_, &one, sizeof(one));
    }
    // The listening descriptor is closed only once the accept thread has ended, so its
    // number cannot be reused under it.
    if (socket_ >= 0)
        shutdown(socket_, SHUT_RDWR);
    if (acceptThread_) {
        Vantrell::Thread::Join(acceptThread_);
        Vantrell::Thread::Release(acceptThread_);
        acceptThread_ = nullptr;
    }
    std::deque<HTTPJob*> unserved;
    std::vector<IdleWorker*> idle;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        queueClosed_ = true;
        unserved.swap(queue_);
        idle.swap(idle_);
    }
    for (IdleWorker* worker : idle) {
        worker->job = nullptr; // no job: the worker ends
        Vantrell::Platform::CountingSemaphorePost(&worker->ready);
    }
    for (HTTPJob* job : unserved)
        delete job; // waited for a worker: dropped like a connection still waiting for its head
    for (Vantrell::Thread::Record* worker : workers_) {
        Vantrell::Thread::Join(worker);
        Vantrell::Thread::Release(worker);
    }
    workers_.clear();
    for (const std::unique_ptr<IdleWorker>& slot : slots_)
        Vantrell::Platform::CountingSemaphoreDestroy(&slot->ready);
    slots_.clear();
    workerCount_ = 0;
    Vantrell::Net::CloseSocket(&socket_);
    for (int* fd : {&epoll_, &stopEvent_}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
    if (listening_) {
        Vantrell::Net::Cleanup();
        listening_ = false;
    }
    return true;
}

uint32_t HttpProtocolServer::AcceptMain(void* server)
{
    static_cast<HttpProtocolServer*>(server)->AcceptLoop();
    return 0;
}

uint32_t HttpProtocolServer::WorkerMain(void* server)
{
    static_cast<HttpProtocolServer*>(server)->WorkerLoop();
    return 0;
}

void HttpProtocolServer::WorkerLoop()
{
    IdleWorker& self = *slots_[nextSlot_.fetch_add(1)];
    for (;;) {
        HTTPJob* job = nullptr;
        bool wait = false;
        {
            std::lock_guard<std::mutex> lock(queueMutex_);
            if (queueClosed_)
                return;
            if (!queue_.empty()) {
                job = queue_.front();
                queue_.pop_front();
            } else {
                idle_.push_back(&self);
                wait = true;
            }
        }
        if (wait) {
            // Posted once, by the hand-over that took this slot off the idle list.
            if (!Vantrell::Platform::CountingSemaphoreWait(&self.ready))
                return;
            job = self.job;
            self.job = nullptr;
            if (!job)
                return; // closed
        }
        job->Run();
        const bool large = job->GetBody().capacity() > kLargeBodyBytes;
        delete job;
        // A large body leaves its pages with the allocator: give them back.
        if (large)
            malloc_trim(0);
    }
}

void HttpProtocolServer::Enqueue(HTTPJob* job)
{
    IdleWorker* worker = nullptr;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        // A busy worker looks at the queue before it sleeps: under load connections pass
        // from one request to the next on a running worker instead of waking another.
        const size_t busy = size_t(workerCount_.load()) - std::min(idle_.size(), size_t(workerCount_.load()));
        if (!queueClosed_ && (idle_.empty() || queue_.size() < kQueuedPerBusy * busy)) {
            job->queuedAtUs_ = Vantrell::Time::GetTickMicroseconds();
            queue_.push_back(job);
            return;
        }
        if (!queueClosed_) {
            worker = idle_.back();
            idle_.pop_back();
        }
    }
    if (!worker) {
        delete job;
        return;
    }
    // The slot is this hand-over's alone once off the list: fill it, then wake its worker.
    worker->job = job;
    Vantrell::Platform::CountingSemaphorePost(&worker->ready);
}

int32_t HttpProtocolServer::HandOverdueQueued()
{
    for (;;) {
        IdleWorker* worker = nullptr;
        {
            std::lock_guard<std::mutex> lock(queueMutex_);
            if (queueClosed_ || queue_.empty() || idle_.empty())
                return -1;
            const uint64_t waited = Vantrell::Time::GetTickMicroseconds() - queue_.front()->queuedAtUs_;
            if (waited < kQueuedForBusyUs)
                return int32_t((kQueuedForBusyUs - waited + 999) / 1000);
            worker = idle_.back();
            idle_.pop_back();
            worker->job = queue_.front();
            queue_.pop_front();
        }
        Vantrell::Platform::CountingSemaphorePost(&worker->ready);
    }
}

bool HttpProtocolServer::AdmitUid(uint32_t uid)
{
    // A connection whose uid was not looked up counts against no limit.
    if (uid == kUnknownUid)
        return true;
    const bool foreign = uid != geteuid() && uid != 0;
    const int32_t limit = foreign ? connectionLimits_.perForeignUid : connectionLimits_.perUid;
    std::lock_guard<std::mutex> lock(uidMutex_);
    int32_t& count = uidCounts_[uid];
    if (limit > 0 && count >= limit)
        return false;
    ++count;
    return true;
}

void HttpProtocolServer::ReleaseUid(uint32_t uid)
{
    if (uid == kUnknownUid)
        return;
    std::lock_guard<std::mutex> lock(uidMutex_);
    auto entry = uidCounts_.find(uid);
    if (entry != uidCounts_.end() && --entry->second <= 0)
        uidCounts_.erase(entry);
}

void HttpProtocolServer::ConnectionClosed(uint32_t uid)
{
    ReleaseUid(uid);
    liveJobs_.fetch_sub(1);
}

void HttpProtocolServer::DropWaiting(Waiting* waiting)
{
    if (waiting->watched)
        epoll_ctl(epoll_, EPOLL_CTL_DEL, waiting->fd, nullptr);
    Vantrell::Net::CloseSocket(&waiting->fd);
    waiting_.erase(waiting->position);
    ConnectionClosed(waiting->uid);
    delete waiting;
}

bool HttpProtocolServer::AcceptReady(uint32_t* backoff)
{
    while (!stop_) {
        sockaddr_in peer{};
        socklen_t length = sizeof(peer);
        // A blocking socket, as the worker wants it: the head is read with MSG_DONTWAIT.
        const int fd = accept4(socket_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK || stop_) {
                *backoff = 0;
                return true;
            }
            acceptFailures_.fetch_add(1);
            // A connection that went away before it was taken: nothing is wrong with the
            // listener, go on at once.
            if (error == ECONNABORTED || error == EPROTO || error == EINTR)
                continue;
            // Anything else (no descriptors left, no memory) would fail again at once.
            if (*backoff == 0)
                LogAndPrint(kAgentErrorsLogFile, 0, "HTTP accept failed (errno %d); pausing before the next accept.\n",
                            error);
            *backoff = *backoff == 0 ? kAcceptBackoffFirstMs : std::min(*backoff * 2, kAcceptBackoffMaxMs);
            return false;
        }
        *backoff = 0;
        if (liveJobs_.load() >= openLimit_) {
            // Full: the oldest connection still waiting for its head makes room; with none
            // waiting, the new one is refused (and the listener is left alone until a
            // connection ends).
            if (waiting_.empty()) {
                close(fd);
                refused_.fetch_add(1);
                return true;
            }
            DropWaiting(waiting_.front());
            refused_.fetch_add(1);
        }
        // Only once enough connections are open for some uid to reach its limit is the
        // kernel asked whose this one is.
        uint32_t uid = kUnknownUid;
        const int32_t smallest = std::min(connectionLimits_.perUid, connectionLimits_.perForeignUid);
        if (smallest > 0 && liveJobs_.load() >= std::max(smallest, kUidLookupOpen)) {
            sockaddr_in local{};
            socklen_t localLength = sizeof(local);
            Vantrell::Platform::TcpSocketFacts facts;
            if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) == 0 &&
                Vantrell::Platform::FindTcpSocket(peer, local, &facts))
                uid = facts.uid;
        }
        if (!AdmitUid(uid)) {
            // The uid is at its limit: its oldest connection still waiting for a head makes
            // room (a client's new request wins over its own idle ones); without one, the
            // new connection is refused.
            Waiting* oldest = nullptr;
            for (Waiting* candidate : waiting_)
                if (candidate->uid == uid) {
                    oldest = candidate;
                    break;
                }
            refused_.fetch_add(1);
            if (!oldest) {
                close(fd);
                continue;
            }
            DropWaiting(oldest);
            AdmitUid(uid);
        }
        liveJobs_.fetch_add(1);
        auto* waiting = new Waiting;
        waiting->fd = fd;
        waiting->peer = peer;
        waiting->uid = uid;
        waiting->acceptedAt = Vantrell::Time::GetTickCount();
        waiting->position = waiting_.insert(waiting_.end(), waiting);
        // Most clients send their head with the connection (and the listener defers the
        // accept until data is there): read it now, watch the connection only when needed.
        ReadWaiting(waiting);
    }
    return true;
}

void HttpProtocolServer::ReadWaiting(Waiting* waiting)
{
    // The head, and no more than one chunk past the head limit (which the worker answers).
    const size_t bound = limits_.maxHeadBytes + size_t(HttpTransaction::kReceiveChunk);
    bool complete = false;
    while (!complete && waiting->bytes.size() < bound) {
        char buffer[HttpTransaction::kReceiveChunk];
        const size_t room = std::min(sizeof(buffer), bound - waiting->bytes.size());
        const ssize_t got = recv(waiting->fd, buffer, room, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // More later: the poll set watches it from now on.
            if (!waiting->watched) {
                epoll_event event{};
                event.events = EPOLLIN | EPOLLRDHUP;
                event.data.ptr = waiting;
                if (epoll_ctl(epoll_, EPOLL_CTL_ADD, waiting->fd, &event) != 0) {
                    DropWaiting(waiting);
                    return;
                }
                waiting->watched = true;
            }
            return;
        }
        if (got <= 0) {
            DropWaiting(waiting); // closed or failed before its head was complete
            return;
        }
        const size_t searchFrom = waiting->bytes.size() < 3 ? 0 : waiting->bytes.size() - 3;
        waiting->bytes.append(buffer, size_t(got));
        complete = waiting->bytes.find("\r\n\r\n", searchFrom) != std::string::npos;
    }
    // A complete head, or one over the limit: off to a worker.
    if (waiting->watched)
        epoll_ctl(epoll_, EPOLL_CTL_DEL, waiting->fd, nullptr);
    waiting_.erase(waiting->position);
    const uint32_t serial = serial_.fetch_add(1) + 1;
    Enqueue(new HTTPJob(serial, waiting->fd, this, context_, waiting->peer, waiting->uid, std::move(waiting->bytes)));
    delete waiting;
}

void HttpProtocolServer::AcceptLoop()
{
    uint32_t backoff = 0;   // pause after failed accepts, 0 while accepting works
    uint32_t retryAt = 0;   // tick count of the next attempt while paused
    bool listenerWatched = true;
    epoll_event events[64];
    while (!stop_) {
        // Accepting pauses after a failure that would recur at once, and while every
        // connection slot is held by a served or queued connection.
        const bool room = liveJobs_.load() < openLimit_ || !waiting_.empty();
        const bool watch = room && backoff == 0;
        if (watch != listenerWatched) {
            epoll_event listen{};
            listen.events = watch ? uint32_t(EPOLLIN) : 0u;
            epoll_ctl(epoll_, EPOLL_CTL_MOD, socket_, &listen);
            listenerWatched = watch;
        }
        // Due hand-overs of queued connections, and heads past their deadline, end the wait.
        int64_t timeout = HandOverdueQueued();
        const uint32_t now = Vantrell::Time::GetTickCount();
        if (!waiting_.empty()) {
            const int64_t untilDeadline =
                std::max<int64_t>(0, int64_t(limits_.headTimeoutMs) - int64_t(now - waiting_.front()->acceptedAt));
            timeout = timeout < 0 ? untilDeadline : std::min(timeout, untilDeadline);
        }
        if (backoff != 0) {
            const int64_t untilRetry = std::max<int64_t>(0, int32_t(retryAt - now));
            timeout = timeout < 0 ? untilRetry : std::min(timeout, untilRetry);
        } else if (!room) {
            timeout = timeout < 0 ? 10 : std::min<int64_t>(timeout, 10);
        }
        const int ready = epoll_wait(epoll_, events, int(std::size(events)), int(timeout));
        if (stop_)
            break;
        if (ready < 0 && errno != EINTR) {
            Vantrell::Thread::Sleep(10);
            continue;
        }
        bool acceptNow = backoff != 0 && int32_t(Vantrell::Time::GetTickCount() - retryAt) >= 0;
        for (int i = 0; i < ready; ++i) {
            void* tag = events[i].data.ptr;
            if (tag == &stopEvent_)
                continue;
            if (tag == nullptr)
                acceptNow = true;
            else
                ReadWaiting(static_cast<Waiting*>(tag));
        }
        if (acceptNow && !AcceptReady(&backoff))
            retryAt = Vantrell::Time::GetTickCount() + backoff;
        // Heads past their deadline are dropped without a reply.
        const uint32_t later = Vantrell::Time::GetTickCount();
        while (!waiting_.empty() && int64_t(later - waiting_.front()->acceptedAt) >= int64_t(limits_.headTimeoutMs))
            DropWaiting(waiting_.front());
    }
    while (!waiting_.empty())
        DropWaiting(waiting_.front());
}

int HttpProtocolServer::Receive(int socket, char* buffer, int size, int timeoutMs) const
{
    return HttpTransaction::ReceiveUnlessCancelled(socket, stopEvent_, buffer, size, timeoutMs);
}

// ---- Request callback

bool FindHeaderValue(const std::string& headerText, std::string_view name, std::string* value)
{
    size_t start = 0;
    while (start < headerText.size()) {
        size_t end = headerText.find('\n', start);
        if (end == std::string::npos)
            end = headerText.size();
        const std::string_view line(headerText.data() + start, end - start);
        if (line.size() >= name.size() + 2 && EqualsNoCase(line.substr(0, name.size()), name) &&
            line.substr(name.size(), 2) == ": ") {
            if (value)
                value->assign(line.substr(name.size() + 2));
            return true;
        }
        start = end + 1;
    }
    return false;
}

bool IsLoopbackHost(std::string_view host)
{
    std::string_view name = host;
    if (!name.empty() && name.front() == '[') {
        const size_t close = name.find(']');
        if (close == std::string_view::npos)
            return false;
        const std::string_view rest = name.substr(close + 1);
        name = name.substr(1, close - 1);
        if (!rest.empty() && (rest.front() != ':' || rest.size() == 1))
            return false;
        if (rest.size() > 1 && rest.substr(1).find_first_not_of("0123456789") != std::string_view::npos)
            return false;
        return name == "::1";
    }
    const size_t colon = name.find(':');
    if (colon != std::string_view::npos) {
        const std::string_view port = name.substr(colon + 1);
        if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos)
            return false;
        name = name.substr(0, colon);
    }
    return EqualsNoCase(name, "localhost") || EqualsNoCase(name, "localhost.") || IsLoopbackAddressText(name);
}

bool IsRefusedRequest(const std::string& headerText, bool loopbackOnly)
{
    // A page in a web browser can make requests to this port; nothing else sends Origin.
    if (FindHeaderValue(headerText, "Origin", nullptr))
        return true;
    if (!loopbackOnly)
        return false;
    if (headerText.find("Referer:") != std::string::npos || headerText.find("User-Agent: Mozilla") != std::string::npos)
        return true;
    // A page whose host name has been pointed at 127.0.0.1 sends its own name as Host. A
    // request without Host (HTTP/1.0 allows that) comes from no browser.
    std::string host;
    return FindHeaderValue(headerText, "Host", &host) && !IsLoopbackHost(Trimmed(host));
}

bool HandleHttpRequest(HttpRequest& request, HttpReply& reply)
{
    const int32_t method = request.GetMethod();
    const std::string& target = request.GetTarget();
    const std::string path = target.substr(0, target.find('?'));
    std::string headerText = request.GetHeaderText();
    if (IsRefusedRequest(headerText, g_loopbackOnly.load()))
        return false;

    uint8_t token[kClientTokenSize] = {};
    TcpConnection connection;
    connection.local = request.GetLocalAddress();
    connection.peer = request.GetPeerAddress();
    ClientPeer peer;
    peer.tcp = &connection;
    const AuthorizeHook authorize = g_authorize.load();
    if (!authorize || !authorize(method, path.c_str(), peer, headerText, token)) {
        UsageReport::Instance().Report(7, 0);
        reply.status = 401;
        return true;
    }
    // Only an admitted request has its body read.
    if (!request.ReceiveBody())
        return false;
    const DispatchHook dispatch = g_dispatch.load();
    if (!dispatch)
        return true;

    const std::string query = request.GetQueryText();
    const std::string& body = request.GetBody();
    AgentResponse response;
    SetJsonMimeType(&response);
    AgentRequest agentRequest;
    agentRequest.method = method;
    agentRequest.path = path.c_str();
    agentRequest.query = query.c_str();
    agentRequest.headers = headerText.c_str();
    agentRequest.body = body.c_str();
    agentRequest.bodyLength = body.size();
    std::memcpy(agentRequest.clientToken, token, kClientTokenSize);
    dispatch(&agentRequest, &response);
    reply.text.append(ResponseBodyText(response));
    reply.status = response.status;
    FreeResponseBuffers(&response);
    return true;
}

// ---- The agent's server

void SetPipeFrontEnd(const PipeFrontEnd& frontEnd)
{
    g_pipe = frontEnd;
}

std::string GetPortFilePath()
{
    {
        std::lock_guard<std::mutex> lock(g_settingsMutex);
        if (!g_portFileOverride.empty())
            return g_portFileOverride;
    }
    return GetDataFolder() + "Agent.dat";
}

int32_t ReadPortFile(int32_t& port)
{
    const std::string path = GetPortFilePath();
    Vantrell::File::Handle* handle = nullptr;
    if (!Vantrell::File::Open(path.c_str(), Vantrell::File::kModeReadExisting, &handle))
        return port;
    std::string text;
    Vantrell::File::FileInfo info;
    // A port takes five digits; a larger file is no port file of ours, and its start is enough.
    if (Vantrell::File::GetFileInfoByHandle(handle, &info) && info.size > 0) {
        text.resize(size_t(std::min<uint64_t>(info.size, 4096)));
        if (!Vantrell::File::ReadExactEx(handle, text.data(), 0, uint32_t(text.size())))
            text.clear();
    }
    Vantrell::File::Close(handle);
    if (!text.empty()) {
        const int32_t value = HttpDetail::ParseDecimal(text);
        if (IsValidPort(value))
            port = value;
    }
    return port;
}

bool WritePortFile(int32_t port)
{
    if (GetOptions().parentPort > 0)
        return true; // an administrator or beta agent leaves the port file to the main agent
    std::string path = GetPortFilePath();
    // Replace the file that is there under whatever letter case it was written.
    std::string found;
    bool exists = false;
    if (access(path.c_str(), F_OK) != 0 && Vantrell::Platform::FindPathNoCase(path.c_str(), &found, true, &exists) &&
        exists)
        path = found;
    char text[16];
    Vantrell::String::Format(text, sizeof(text), "%d", port);
    if (ReplaceFileAtomically(path, text))
        return true;
    LogAndPrint(kAgentErrorsLogFile, 0, "Failed to write the port file %s (errno %d)\n", path.c_str(), errno);
    return false;
}

bool InitHttpServer(int32_t& port, bool loopbackOnly, int32_t mode)
{
    LogAndPrint(kAgentLogFile, 0, "Initialize HttpProtocol Server Called.\n");
    g_previousPort = 0;
    if (port == 0) {
        g_previousPort = ReadPortFile(port);
        if (port == kIgnoredStoredPort)
            port = 0;
    }

    HttpTransaction::Limits limits;
    int32_t fixedPort, rangeFirst, rangeLast;
    {
        std::lock_guard<std::mutex> lock(g_settingsMutex);
        limits = g_serverLimits;
        fixedPort = g_fixedPort;
        rangeFirst = g_rangeFirst;
        rangeLast = g_rangeLast;
    }
    HttpProtocolServer* server = g_server.load();
    if (!server) {
        server = new HttpProtocolServer;
        server->SetLimits(limits);
        server->SetBodyOnDemand(true); // authorized before the body is read
        g_server = server;
    }
    if (!g_pipeStarted && g_pipe.start) {
        g_pipeStarted = g_pipe.start(GetOptions().elevated != 0);
        if (!g_pipeStarted) {
            LogAndPrint(kAgentErrorsLogFile, 0, "The named pipe server could not be started.\n");
            return false;
        }
    }
    g_dispatch = &DispatchRequest;
    g_authorize = &AuthorizeRequest;
    g_loopbackOnly = loopbackOnly;
    SetAuthorizationMode(mode);

    // A port outside 1-65535 is refused by Listen, which leads on to the fallbacks.
    uint16_t bound = 0;
    bool listening = port != 0 && server->Listen(&HandleHttpRequest, nullptr, loopbackOnly, port, port, &bound);
    if (!listening)
        listening = server->Listen(&HandleHttpRequest, nullptr, loopbackOnly, fixedPort, fixedPort, &bound);
    if (!listening)
        listening = server->Listen(&HandleHttpRequest, nullptr, loopbackOnly, rangeFirst, rangeLast, &bound);
    if (!listening)
        return false;

    port = bound;
    // Clients find the agent through the port file: without it the start has failed.
    if (!WritePortFile(port))
        return false;
    LogAndPrint(kAgentLogFile, 0, "Agent started on port #%d\n", port);
    return true;
}

bool ShutdownHttpServer()
{
    bool result = false;
    if (HttpProtocolServer* server = g_server.exchange(nullptr)) {
        result = server->Stop();
        delete server;
    }
    if (g_pipeStarted) {
        if (g_pipe.stop)
            g_pipe.stop();
        g_pipeStarted = false;
    }
    return result;
}

int32_t GetServerPort()
{
    HttpProtocolServer* server = g_server.load();
    return server ? int32_t(server->GetPort()) : -1;
}

int32_t GetPreviousAgentPort()
{
    const int32_t previous = g_previousPort.load();
    return previous == GetServerPort() ? 0 : previous;
}

namespace HttpServerTesting {

void SetRequestHooks(AuthorizeHook authorize, DispatchHook dispatch, bool loopbackOnly)
{
    g_authorize = authorize;
    g_dispatch = dispatch;
    g_loopbackOnly = loopbackOnly;
}

void SetPortFilePath(const std::string& path)
{
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    g_portFileOverride = path;
}

void SetServerLimits(const HttpTransaction::Limits& limits)
{
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    g_serverLimits = limits;
}

void SetFallbackPorts(int32_t fixedPort, int32_t rangeFirst, int32_t rangeLast)
{
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    g_fixedPort = fixedPort;
    g_rangeFirst = rangeFirst;
    g_rangeLast = rangeLast;
}

} // namespace HttpServerTesting

} // namespace Agent
