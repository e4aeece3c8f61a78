#pragma once
// The agent's side of the named pipe: the local API over the core's pipe transport.
//
// A request message is four fields, the first three each ended by a zero byte: the method
// name ("GET", "POST", "PUT", "DELETE", "PATCH", any case), the URI as the dispatch looks it
// up, the header text (lines "name:value\n"; a blank after the colon is allowed) and the
// body (a trailing zero byte is not part of it). A field whose zero byte is missing is
// empty, and so is every field behind it. The request is admitted as an HTTP one is
// (AuthorizeRequest: a token, or the pid handshake with the peer's pid and uid from the
// kernel) and handed to the same dispatch. The reply is the status as a 32-bit
// little-endian number followed by the body bytes with their terminating zero byte (none
// when the dispatch wrote no body); a refused request gets 401 and nothing else.
//
// The transport gathers each message in its connection's own buffer and delivers its
// chunks in one run, never mixed with another connection's; the dispatcher's buffer holds
// one message at a time and is emptied after each.
#include "System/Lock.h"
#include "System/NamedPipe.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace Agent {

struct AgentRequest;
struct AgentResponse;
class ClientRegistry;

// The pipe's path: the data folder, the bundle name and ".pipe"; the elevated agent's has
// ".admin" behind it.
std::string GetNamedPipeName(bool elevated);
// The same rule on given parts (the data folder ends with '/').
std::string NamedPipeNameOf(const std::string& dataFolder, const std::string& bundleName, bool elevated);

namespace NamedPipe {

// The method code of a method name (ignoring case); 0 for a name not in the table.
int32_t PipeMethodCode(const char* name);

// A request message split into its fields.
struct PipeMessage {
    std::string method;
    std::string uri;
    std::string headers;
    std::string body;
};
void SplitPipeMessage(const char* data, size_t length, PipeMessage* out);

// The reply payload: status (4 bytes, little-endian), then `capacity` bytes of body.
std::string BuildPipeReply(int32_t status, const char* body, size_t capacity);

class Dispatcher : public Vantrell::NamedPipe::Dispatcher {
public:
    using DispatchFunction = int32_t (*)(AgentRequest* request, AgentResponse* response);

    // Running, with empty buffer and queue. Requests go to DispatchRequest and are admitted
    // by the process's client registry unless others are given (tests).
    explicit Dispatcher(const std::string& name, DispatchFunction dispatch = nullptr,
                        ClientRegistry* registry = nullptr);
    ~Dispatcher() override;
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // One chunk of a request; the request is handled when `last` is set.
    void OnData(const char* bytes, size_t length, bool last, const Vantrell::NamedPipe::Peer& peer) override;
    // The reply to the request just handled. Waits while none is queued and the dispatcher
    // runs; gives an empty reply once it is stopped.
    void GetReply(std::string& out) override;
    bool IsRunning() override;
    const char* GetName() override;
    // To "Logs/AgentErrors.log".
    void LogError(const char* format, const char* name, int error) override;

    // The transport's loop ends once it sees this.
    void Stop();
    // Queues the reply payload of the response and wakes a waiting GetReply.
    void PostReply(const AgentResponse& response);

private:
    void Handle(const Vantrell::NamedPipe::Peer& peer);

    std::atomic<bool> running_{true};
    std::string buffer_;
    Vantrell::NamedPipe::Peer bufferPeer_;
    std::deque<std::string> replies_;
    Vantrell::Lock::Event replyEvent_;
    Vantrell::Lock::Mutex queueMutex_;
    std::string name_;
    DispatchFunction dispatch_;
    ClientRegistry* registry_;
};

// The agent's pipe server: a dispatcher named GetNamedPipeName(elevated) served on the
// thread "NamedPipe Server Thread". The HTTP server starts and stops it beside itself
// (PipeFrontEnd of Agent/Core/HttpServer.h). Start is false when a server runs already or
// the thread cannot be started; stop waits for the thread and deletes the dispatcher.
bool StartPipeServer(bool elevated);
void StopPipeServer();

} // namespace NamedPipe
} // namespace Agent
