/*
 * Carries requests from a local named pipe to the agent's dispatch and brings the answers back.
 * The transport hands chunks to OnData, which gathers them until the last one arrives; Handle then
 * splits the message, authorizes it, dispatches it and queues one reply, which the transport
 * fetches with GetReply. The request buffer has no lock, so OnData must not run on two threads at
 * once, while the reply queue has a mutex and the running flag is atomic. StartPipeServer and
 * StopPipeServer keep one dispatcher and its thread for the whole process.
 */
#include "Agent/Core/PipeDispatcher.h"

#include "Agent/Core/AgentLog.h"
#include "Agent/Core/AgentRequest.h"
#include "Agent/Core/AgentUtil.h"
#include "Agent/Core/ClientRegistry.h"
#include "Agent/Core/ResourceDatabase.h"
#include "Agent/Core/UsageReport.h"
#include "System/Strings.h"
#include "System/Thread.h"

#include <mutex>

#include <cstring>

namespace Agent {

namespace {

constexpr const char* kPipeSuffix = ".pipe";
constexpr const char* kAdminSuffix = ".admin";

// Searched in this order.
const struct {
    const char* name;
    int32_t code;
} kPipeMethodTable[] = {
    {"GET", kMethodGet}, {"DELETE", kMethodDelete}, {"PUT", kMethodPut}, {"POST", kMethodPost}, {"PATCH", kMethodPatch},
};

// Unauthorized requests are counted with this stage of the usage report.
constexpr int32_t kUnauthorizedStage = 7;
constexpr int32_t kUnauthorizedStatus = 401;
// What a request the dispatch left unanswered gets, as over HTTP.
constexpr int32_t kUnansweredStatus = 500;

std::mutex gServerMutex; // guards the two below
Agent::NamedPipe::Dispatcher* gServerDispatcher = nullptr;
Vantrell::Thread::Record* gServerThread = nullptr;

// The known flag is compared as well as the ids, so a peer without a known identity does not equal
// a known one that happens to carry the same numbers.
bool SamePeer(const Vantrell::NamedPipe::Peer& a, const Vantrell::NamedPipe::Peer& b)
{
    return a.known == b.known && a.pid == b.pid && a.uid == b.uid && a.gid == b.gid;
}

} // namespace

// With "/data/", "agent" and elevated set the result is "/data/agent.pipe.admin". No separator is
// inserted, so the folder has to bring its own slash.
std::string NamedPipeNameOf(const std::string& dataFolder, const std::string& bundleName, bool elevated)
{
    std::string name = dataFolder + bundleName + kPipeSuffix;
    if (elevated)
        name += kAdminSuffix;
    return name;
}

std::string GetNamedPipeName(bool elevated) { return NamedPipeNameOf(GetDataFolder(), GetBundleName(), elevated); }

namespace NamedPipe {

int32_t PipeMethodCode(const char* name)
{
    // A null name is compared as an empty text, which equals no entry, and so ends as
    // kMethodOther.
    for (const auto& entry : kPipeMethodTable)
        if (Vantrell::String::EqualI(entry.name, name ? name : ""))
            return entry.code;
    return kMethodOther;
}

// Example: "GET", "/agent", an empty header text and "{}", each with its zero byte, make 15 bytes.
// The offset moves to 4, 11 and 12; three bytes remain, the last is zero, and the body becomes the
// two bytes "{}".
void SplitPipeMessage(const char* data, size_t length, PipeMessage* out)
{
    *out = PipeMessage{};
    std::string* fields[] = {&out->method, &out->uri, &out->headers};
    size_t offset = 0;
    for (std::string* field : fields) {
        // The offset is at most the length, because a zero byte is only found before the end. At
        // the very end the search covers no bytes and finds nothing.
        const void* zero = std::memchr(data + offset, 0, length - offset);
        if (!zero) {
            // No terminator: this field and those behind it stay empty.
            return;
        }
        const size_t end = size_t(static_cast<const char*>(zero) - data);
        field->assign(data + offset, end - offset);
        offset = end + 1;
    }
    size_t bodyLength = length - offset;
    // The check for a nonempty body matters when the message ends with the header's zero byte:
    // without it that byte would be taken for the body's and the size would wrap below zero. One
    // zero byte is dropped; others inside the body stay.
    if (bodyLength > 0 && data[length - 1] == '\0')
        --bodyLength;
    out->body.assign(data + offset, bodyLength);
}

std::string BuildPipeReply(int32_t status, const char* body, size_t capacity)
{
    std::string reply(4 + (body ? capacity : 0), '\0');
    const uint32_t value = uint32_t(status);
    // Shifting makes the order independent of the host: 401 is 0x191 and becomes the bytes 91 01
    // 00 00.
    for (int i = 0; i < 4; ++i)
        reply[size_t(i)] = char((value >> (8 * i)) & 0xFF);
    if (body && capacity)
        std::memcpy(reply.data() + 4, body, capacity);
    return reply;
}

// A null registry is kept as null and makes Handle use the free AuthorizeRequest. A null dispatch
// is replaced here, so Handle can call it without a check.
Dispatcher::Dispatcher(const std::string& name, DispatchFunction dispatch, ClientRegistry* registry)
    : name_(name), dispatch_(dispatch ? dispatch : &DispatchRequest), registry_(registry)
{
    Vantrell::Lock::EventCreate(&replyEvent_);
    Vantrell::Lock::MutexInit(&queueMutex_);
}

Dispatcher::~Dispatcher()
{
    Vantrell::Lock::MutexDestroy(&queueMutex_);
    Vantrell::Lock::EventDestroy(&replyEvent_);
}

void Dispatcher::OnData(const char* bytes, size_t length, bool last, const Vantrell::NamedPipe::Peer& peer)
{
    // A message is only ever continued by the connection that began it; should another
    // peer's chunk turn up, the unfinished one is dropped rather than joined to it.
    if (!buffer_.empty() && !SamePeer(bufferPeer_, peer))
        buffer_.clear();
    bufferPeer_ = peer;
    if (bytes && length) // the transport bounds a message (kMaxMessageSize)
        buffer_.append(bytes, length);
    if (!last)
        return;
    Handle(peer);
    // Swapping with a temporary gives the memory back as well, which clear() need not do, so one
    // large message does not keep its buffer.
    std::string().swap(buffer_);
}

// The request only borrows the texts of the split message, which therefore has to live until the
// dispatch has returned.
void Dispatcher::Handle(const Vantrell::NamedPipe::Peer& peer)
{
    PipeMessage message;
    SplitPipeMessage(buffer_.data(), buffer_.size(), &message);

    AgentRequest request;
    request.method = PipeMethodCode(message.method.c_str());
    request.path = message.uri.c_str();
    // The URI is not split at a question mark: the whole text goes into the path.
    request.query = "";
    request.headers = message.headers.c_str();
    request.body = message.body.c_str();
    request.bodyLength = message.body.size();

    AgentResponse response;
    SetJsonMimeType(&response);

    // The handshake may append its token to the header text: that goes to a copy, so the
    // request keeps its headers as received and the token reaches the dispatch only in the
    // request's token field.
    std::string headers = message.headers;
    uint8_t token[kClientTokenSize] = {};
    const ClientPeer client{nullptr, &peer};
    const bool authorized =
        registry_ ? registry_->AuthorizeRequest(GetAuthorizationMode(), request.method, request.path, client, headers,
                                                token)
                  : AuthorizeRequest(request.method, request.path, client, headers, token);
    if (authorized) {
        std::memcpy(request.clientToken, token, kClientTokenSize);
        dispatch_(&request, &response);
        // A handler may leave the status unset, and DispatchRequest does not touch it for a method
        // code it does not know.
        if (response.status == 0)
            response.status = kUnansweredStatus;
        PostReply(response);
    } else {
        UsageReport::Instance().Report(kUnauthorizedStage, 0);
        response.status = kUnauthorizedStatus; // and no body: nothing was dispatched
        PostReply(response);
    }
    // The queued reply holds its own copy of the body, so the buffers can go now, on both
    // branches.
    FreeResponseBuffers(&response);
}

void Dispatcher::PostReply(const AgentResponse& response)
{
    // The payload is built before the lock is taken, and pushed before the signal, so a woken
    // GetReply finds it in the queue.
    std::string reply = BuildPipeReply(response.status, response.body, response.body ? response.bodyCapacity : 0);
    Vantrell::Lock::MutexLock(&queueMutex_);
    replies_.push_back(std::move(reply));
    Vantrell::Lock::MutexUnlock(&queueMutex_);
    Vantrell::Lock::EventSignal(&replyEvent_);
}

void Dispatcher::GetReply(std::string& out)
{
    constexpr uint32_t kWaitStepMs = 100;
    for (;;) {
        Vantrell::Lock::MutexLock(&queueMutex_);
        // The queue is looked at before the running flag, so a reply queued before a stop is still
        // handed out.
        if (!replies_.empty()) {
            out = std::move(replies_.front());
            replies_.pop_front();
            Vantrell::Lock::MutexUnlock(&queueMutex_);
            return;
        }
        Vantrell::Lock::MutexUnlock(&queueMutex_);
        if (!running_.load()) {
            out.clear();
            return;
        }
        // Stop does not signal the event. The time limit makes a waiting thread look at the
        // running flag again after about 100 ms.
        Vantrell::Lock::EventWaitTimeout(kWaitStepMs, &replyEvent_);
    }
}

bool Dispatcher::IsRunning() { return running_.load(); }

const char* Dispatcher::GetName() { return name_.c_str(); }

void Dispatcher::LogError(const char* format, const char* name, int error)
{
    // The transport's own constant texts, each with one %s and one %d.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    Log(kAgentErrorsLogFile, 0, format, name, error);
#pragma GCC diagnostic pop
}

void Dispatcher::Stop() { running_.store(false); }

bool StartPipeServer(bool elevated)
{
    std::lock_guard<std::mutex> lock(gServerMutex);
    if (gServerDispatcher)
        return false;
    auto* dispatcher = new Dispatcher(GetNamedPipeName(elevated));
    Vantrell::Thread::Record* thread = nullptr;
    if (!Vantrell::NamedPipe::StartServerThread(dispatcher, &thread)) {
        delete dispatcher;
        return false;
    }
    // The globals are set only once the thread has started, so a failed start leaves nothing
    // behind and can be tried again.
    gServerDispatcher = dispatcher;
    gServerThread = thread;
    return true;
}

void StopPipeServer()
{
    std::lock_guard<std::mutex> lock(gServerMutex);
    if (!gServerDispatcher)
        return;
    // The order matters: the thread uses the dispatcher until Join returns, so the flag is cleared
    // first and the object deleted last. The server mutex is held throughout, and a start at the
    // same time waits for the end.
    gServerDispatcher->Stop();
    Vantrell::Thread::Join(gServerThread);
    Vantrell::Thread::Release(gServerThread);
    delete gServerDispatcher; // replies still queued are dropped with it
    gServerDispatcher = nullptr;
    gServerThread = nullptr;
}

} // namespace NamedPipe
} // namespace Agent
