// Feeds arbitrary request messages of the named pipe to the agent's dispatcher. The first
// byte chooses how the message is cut into chunks (low 7 bits) and whether authorization
// is off (high bit), the rest is the message. Every message must get exactly one
// well-formed reply, and the split must account for every byte.
#include "Agent/Core/AgentRequest.h"
#include "Agent/Core/ClientRegistry.h"
#include "Agent/Core/PipeDispatcher.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int32_t EchoDispatch(Agent::AgentRequest* request, Agent::AgentResponse* response)
{
    // Touch every text the dispatch may read, and write a body as the real one does.
    const size_t length = std::strlen(request->path) + std::strlen(request->headers) + request->bodyLength;
    response->status = 200 + int32_t(length % 100);
    response->body = static_cast<char*>(response->reallocate(response->body, 3));
    std::memcpy(response->body, "ok", 3);
    response->bodyCapacity = 3;
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    static Agent::ClientRegistry registry;
    static Agent::NamedPipe::Dispatcher dispatcher("fuzz.pipe", &EchoDispatch, &registry);
    const size_t chunk = size_t(data[0] & 0x7F) + 1;
    const bool open = (data[0] & 0x80) != 0;
    Agent::SetAuthorizationMode(open ? Agent::kAuthorizationOff : Agent::kAuthorizationHandshake);
    const char* message = reinterpret_cast<const char*>(data + 1);
    const size_t length = size - 1;

    Agent::NamedPipe::PipeMessage fields;
    Agent::NamedPipe::SplitPipeMessage(message, length, &fields);
    if (fields.method.size() + fields.uri.size() + fields.headers.size() + fields.body.size() > length)
        abort();
    Agent::NamedPipe::PipeMethodCode(fields.method.c_str());

    // A peer without kernel credentials: the handshake is refused, token checks still run.
    const Vantrell::NamedPipe::Peer peer;
    size_t offset = 0;
    do {
        const size_t n = std::min(chunk, length - offset);
        dispatcher.OnData(message + offset, n, offset + n == length, peer);
        offset += n;
    } while (offset < length);

    std::string reply;
    dispatcher.GetReply(reply);
    int32_t status = 0;
    if (reply.size() < 4)
        abort();
    std::memcpy(&status, reply.data(), 4);
    const bool refused = status == 401 && reply.size() == 4;
    const bool answered = status >= 200 && status < 300 && reply.size() == 7 && std::memcmp(reply.data() + 4, "ok", 3) == 0;
    if (open ? !answered : !refused)
        abort();
    return 0;
}
