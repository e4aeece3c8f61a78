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
#include "System/ThreadPool.h"
#include "System/Time.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Agent {

namespace {

constexpr const char* kAcceptThreadName = "Agent HTTP accept";
// Connections the kernel holds until the accept thread takes them. Taking one may have to
// start a worker thread; a short queue would then overflow in a burst of clients, and each
// refused connection attempt waits a second before its retry.
constexpr int kListenBacklog = SOMAXCONN;
constexpr int kPoolAttempts = 101;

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

HTTPJob::HTTPJob(uint32_t serial, int connection, HttpProtocolServer* server, void* context, const sockaddr_in& peer)
    : serial_(serial), connection_(connection), server_(server), context_(context), peer_(peer)
{
    transaction_.SetLimits(server->GetLimits());
    transaction_.SetReceiveFunction([server](int socket, char* buffer, int size, int timeoutMs) {
        return server->Receive(socket, buffer, size, timeoutMs);
    });
}

HTTPJob::~HTTPJob()
{
    Vantrell::Net::CloseSocket(&connection_);
    server_->ForgetJob(serial_);
    Vantrell::Lock::AtomicDecrement(&server_->liveJobs_);
}

sockaddr_in HTTPJob::GetLocalAddress() const
{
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
    if (transaction_.Process(connection_, this) != 0)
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
}

// ---- HttpProtocolServer

HttpProtocolServer::HttpProtocolServer()
{
    Vantrell::Lock::MutexInit(&mutex_);
    HttpStatusLine(200); // builds the status table before the first request
}

HttpProtocolServer::~HttpProtocolServer()
{
    Stop();
    Vantrell::Lock::MutexDestroy(&mutex_);
}

int32_t HttpProtocolServer::GetWorkerCount() const
{
    return pool_ ? pool_->GetWorkerCount() : 0;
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
    if (pool_ || acceptThread_ || !Vantrell::Net::Startup())
        return false;
    if (firstPort == 0)
        firstPort = kIgnoredStoredPort;
    if (lastPort == 0)
        lastPort = kIgnoredStoredPort;
    if (!IsValidPort(firstPort) || !IsValidPort(lastPort))
        return false;
    if (!BindInRange(loopbackOnly, firstPort, lastPort))
        return false;
    if (boundPort)
        *boundPort = port_.load();
    listening_ = true;
    stop_ = false;

    auto undo = [this] {
        Vantrell::Net::CloseSocket(&socket_);
        if (stopEvent_ >= 0)
            close(stopEvent_);
        stopEvent_ = -1;
        if (pool_)
            Vantrell::ThreadPool::Delete(pool_);
        pool_ = nullptr;
        port_ = 0;
        listening_ = false;
        Vantrell::Net::Cleanup();
        return false;
    };
    stopEvent_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopEvent_ < 0)
        return undo();
    const int32_t workers = std::max<int32_t>(2, Vantrell::System::GetCpuCount());
    if (!Vantrell::ThreadPool::Create(&pool_, workers, 0, 0, {}))
        return undo();
    callback_ = callback;
    context_ = context;
    if (!Vantrell::Thread::Create(&AcceptMain, this, &acceptThread_, kAcceptThreadName, 0, 0))
        return undo();
    return true;
}

bool HttpProtocolServer::Stop()
{
    stop_ = true;
    if (stopEvent_ >= 0) {
        // Wakes every job still waiting for request bytes: those connections are dropped.
        const uint64_t one = 1;
        (void)!write(stopEvent_, &one, sizeof(one));
    }
    // Shutting the listening socket down wakes the accept thread; the descriptor is closed
    // only once that thread has ended, so its number cannot be reused under it.
    if (socket_ >= 0)
        shutdown(socket_, SHUT_RDWR);
    if (acceptThread_) {
        Vantrell::Thread::Join(acceptThread_);
        Vantrell::Thread::Release(acceptThread_);
        acceptThread_ = nullptr;
    }
    Vantrell::Net::CloseSocket(&socket_);
    if (pool_) {
        Vantrell::ThreadPool::Delete(pool_);
        pool_ = nullptr;
    }
    if (stopEvent_ >= 0) {
        close(stopEvent_);
        stopEvent_ = -1;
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

void HttpProtocolServer::AcceptLoop()
{
    uint32_t backoff = 0;
    while (!stop_) {
        int connection = -1;
        sockaddr_in peer{};
        if (Vantrell::Net::Accept(socket_, &connection, &peer)) {
            backoff = 0;
            HandleConnection(connection, peer);
            continue;
        }
        const int error = errno;
        if (stop_)
            break;
        acceptFailures_.fetch_add(1);
        // A connection that went away before it was taken: nothing is wrong with the
        // listener, try again at once.
        if (error == ECONNABORTED || error == EPROTO || error == EINTR)
            continue;
        // Anything else (no descriptors left, no memory) would fail again at once: pause,
        // longer while it goes on, so that the thread does not spin.
        if (backoff == 0)
            LogAndPrint(kAgentErrorsLogFile, 0, "HTTP accept failed (errno %d); pausing before the next accept.\n",
                        error);
        backoff = backoff == 0 ? kAcceptBackoffFirstMs : std::min(backoff * 2, kAcceptBackoffMaxMs);
        pollfd wake{stopEvent_, POLLIN, 0};
        poll(&wake, 1, int(backoff));
    }
    while (liveJobs_.load() > 0)
        Vantrell::Thread::Sleep(25);
}

HTTPJob* HttpProtocolServer::CreateJob(int connection, const sockaddr_in& peer)
{
    const uint32_t serial = Vantrell::Lock::AtomicIncrement(&serial_);
    Vantrell::Lock::AtomicIncrement(&liveJobs_);
    auto* job = new HTTPJob(serial, connection, this, context_, peer);
    Vantrell::Lock::MutexLock(&mutex_);
    jobs_[serial] = job;
    Vantrell::Lock::MutexUnlock(&mutex_);
    return job;
}

void HttpProtocolServer::ForgetJob(uint32_t serial)
{
    Vantrell::Lock::MutexLock(&mutex_);
    jobs_.erase(serial);
    Vantrell::Lock::MutexUnlock(&mutex_);
}

void HttpProtocolServer::HandleConnection(int connection, const sockaddr_in& peer)
{
    HTTPJob* job = CreateJob(connection, peer);
    for (int attempt = 0; attempt < kPoolAttempts; ++attempt) {
        if (attempt > 0)
            Vantrell::Thread::Sleep(1);
        if (Vantrell::ThreadPool::RunDetached(pool_, &RunJob, job))
            return;
    }
    const std::string reply = HttpStatusLine(408) + "\r\n";
    HttpTransaction::DefaultSend(connection, reply.data(), int(reply.size()));
    delete job; // closes the connection
}

uint32_t HttpProtocolServer::RunJob(void* job)
{
    auto* http = static_cast<HTTPJob*>(job);
    http->Run();
    delete http;
    return 0;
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

void WritePortFile(int32_t port)
{
    if (GetOptions().parentPort > 0)
        return; // an administrator or beta agent leaves the port file to the main agent
    std::string path = GetPortFilePath();
    // Replace the file that is there under whatever letter case it was written.
    std::string found;
    bool exists = false;
    if (access(path.c_str(), F_OK) != 0 && Vantrell::Platform::FindPathNoCase(path.c_str(), &found, true, &exists) &&
        exists)
        path = found;
    char text[16];
    Vantrell::String::Format(text, sizeof(text), "%d", port);
    ReplaceFileAtomically(path, text);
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
        g_server = server;
    }
    if (!g_pipeStarted && g_pipe.start) {
        g_pipeStarted = g_pipe.start(GetOptions().elevated != 0);
        if (!g_pipeStarted)
            LogAndPrint(kAgentErrorsLogFile, 0, "The named pipe server could not be started.\n");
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
    WritePortFile(port);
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
