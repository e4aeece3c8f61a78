/*
 * Checks how raw pipe messages become agent requests and how the answers become reply bytes. A
 * message is method, URI, headers and body divided by zero bytes; a reply is a four-byte status
 * followed by an optional body. The tests first check the split and the reply layout alone, then
 * feed chunks straight into a dispatcher, and last run a server thread that a client reaches over
 * a real socket. The dispatch functions are plain function pointers, so what they see and answer
 * goes through globals that the fixture resets before each of its tests. A pid handshake has to
 * come first, since later requests need the token it leaves in the registry.
 */
#include "Agent/Core/PipeDispatcher.h"

#include "Agent/Core/AgentRequest.h"
#include "Agent/Core/ClientRegistry.h"
#include "System/NamedPipe.h"
#include "System/Thread.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <unistd.h>
#include <vector>

using namespace Agent;
using Agent::NamedPipe::PipeMessage;

namespace {

// The explicit length keeps the zero bytes inside a literal; building a string from the bare
// pointer would stop at the first one.
std::string Bytes(const char* text, size_t length) { return std::string(text, length); }

// What the dispatch was handed, and what it answers.
struct SeenRequest {
    int32_t method = -1;
    std::string path, query, headers, body;
    // The raw token bytes, not their hex form.
    std::string token;
};
std::vector<SeenRequest> g_seen;
std::string g_replyBody = "{}";
int32_t g_replyStatus = 200;

// Copies everything out of the request, so the tests can look at it after the call has returned.
// The answer is taken from g_replyBody and g_replyStatus; an empty g_replyBody leaves the response
// without a body.
int32_t RecordingDispatch(AgentRequest* request, AgentResponse* response)
{
    SeenRequest seen;
    seen.method = request->method;
    seen.path = request->path;
    seen.query = request->query;
    seen.headers = request->headers;
    seen.body.assign(request->body, request->bodyLength);
    seen.token.assign(reinterpret_cast<const char*>(request->clientToken), kClientTokenSize);
    g_seen.push_back(seen);
    response->status = g_replyStatus;
    if (!g_replyBody.empty()) {
        // The buffer must come from the response's own reallocate. One byte more than the text is
        // taken for the closing zero, which is sent too: "{}" becomes 3 body bytes and a 7-byte
        // reply.
        response->body = static_cast<char*>(response->reallocate(response->body, g_replyBody.size() + 1));
        std::memcpy(response->body, g_replyBody.c_str(), g_replyBody.size() + 1);
        response->bodyCapacity = g_replyBody.size() + 1;
    }
    return 0;
}

// Fails without setting a status, which the dispatcher has to turn into a 500.
int32_t SilentDispatch(AgentRequest*, AgentResponse*) { return -1; }

// Reads the status at the front of a reply; a reply shorter than four bytes gives 0.
int32_t Status(const std::string& reply)
{
    int32_t status = 0;
    if (reply.size() >= 4)
        std::memcpy(&status, reply.data(), 4); // little-endian, as this machine
    return status;
}

// The peer as the transport would report it for this process. Its pid has to agree with the "pid:"
// line that the handshake messages carry.
Vantrell::NamedPipe::Peer ThisProcess()
{
    Vantrell::NamedPipe::Peer peer;
    peer.known = true;
    peer.pid = getpid();
    peer.uid = geteuid();
    peer.gid = getegid();
    return peer;
}

// Sends its requests one after the other and keeps the replies.
class PipeClient : public Vantrell::NamedPipe::Dispatcher {
public:
    explicit PipeClient(std::string name) : name_(std::move(name)) {}
    void OnData(const char* bytes, size_t length, bool last, const Vantrell::NamedPipe::Peer&) override
    {
        current_.append(bytes, length);
        // A reply may come in several chunks. Only the last one closes it, and the exchange
        // empties the buffer for the next reply.
        if (last)
            replies.push_back(std::exchange(current_, std::string()));
    }
    // On the client side this hands out the next request to send; an empty string means that none
    // is left.
    void GetReply(std::string& out) override
    {
        out.clear();
        if (!requests.empty()) {
            out = std::move(requests.front());
            requests.pop_front();
        }
    }
    bool IsRunning() override { return true; }
    const char* GetName() override { return name_.c_str(); }

    std::deque<std::string> requests;
    std::vector<std::string> replies;

private:
    std::string name_;
    std::string current_;
};

class PipeDispatcherFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_seen.clear();
        g_replyBody = "{}";
        g_replyStatus = 200;
        // The authorization mode is shared by the whole process, so the old one is kept here and
        // put back in TearDown.
        previousMode_ = GetAuthorizationMode();
        SetAuthorizationMode(kAuthorizationHandshake);
    }
    void TearDown() override { SetAuthorizationMode(previousMode_); }

    ClientRegistry registry;

private:
    int32_t previousMode_ = kAuthorizationHandshake;
};

} // namespace

TEST(PipeDispatcherFormat, MessagesSplitIntoFourFields)
{
    // A field counts only when the zero before it is there: "GET" without a zero gives no method
    // at all, and "GET\0/agent" gives the method but no URI. The body runs to the end of the
    // message and loses at most one closing zero.
    const struct {
        std::string wire;
        PipeMessage expected;
    } cases[] = {
        {Bytes("GET\0/agent\0pid:12\n\0", 19), {"GET", "/agent", "pid:12\n", ""}},
        {Bytes("POST\0/install\0\0{\"a\":1}\0", 23), {"POST", "/install", "", "{\"a\":1}"}}, // body's zero dropped
        {Bytes("POST\0/x\0h\0body", 14), {"POST", "/x", "h", "body"}},                     // body without one
        {Bytes("PUT\0/x\0h\0a\0b\0", 13), {"PUT", "/x", "h", Bytes("a\0b", 3)}},           // only the last zero
        {Bytes("GET\0/agent", 10), {"GET", "", "", ""}},                                   // fields behind a missing zero
        {"GET", {"", "", "", ""}},
        {"", {"", "", "", ""}},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.wire);
        PipeMessage message;
        Agent::NamedPipe::SplitPipeMessage(entry.wire.data(), entry.wire.size(), &message);
        EXPECT_EQ(message.method, entry.expected.method);
        EXPECT_EQ(message.uri, entry.expected.uri);
        EXPECT_EQ(message.headers, entry.expected.headers);
        EXPECT_EQ(message.body, entry.expected.body);
    }

    // Names match whole and in any letter case; anything else, such as "GETX" or an empty name,
    // gives 0.
    const struct {
        const char* name;
        int32_t code;
    } methods[] = {{"GET", 1}, {"post", 2}, {"Put", 3}, {"DELETE", 4}, {"patch", 5}, {"HEAD", 0}, {"", 0}, {"GETX", 0}};
    for (const auto& entry : methods)
        EXPECT_EQ(Agent::NamedPipe::PipeMethodCode(entry.name), entry.code) << entry.name;

    // The status goes out low byte first: 401 is 0x191, so 0x91 0x01 0x00 0x00. The length 3 for
    // "ok" counts its closing zero, which makes 4 + 3 = 7 bytes.
    EXPECT_EQ(Agent::NamedPipe::BuildPipeReply(401, nullptr, 0), Bytes("\x91\x01\x00\x00", 4));
    EXPECT_EQ(Agent::NamedPipe::BuildPipeReply(200, "ok", 3), Bytes("\xC8\x00\x00\x00ok\0", 7));

    EXPECT_EQ(NamedPipeNameOf("/data/", "Agent.app", false), "/data/Agent.app.pipe");
    EXPECT_EQ(NamedPipeNameOf("/data/", "Agent.app", true), "/data/Agent.app.pipe.admin");
}

TEST_F(PipeDispatcherFixture, ChunksAreDispatchedOnceWhenComplete)
{
    // The pipe name is not used here, as the chunks are passed to OnData by hand and no server is
    // started.
    Agent::NamedPipe::Dispatcher dispatcher("unused", &RecordingDispatch, &registry);
    const Vantrell::NamedPipe::Peer peer = ThisProcess();
    const std::string message = Bytes("GET\0/agent\0", 11) + "pid:" + std::to_string(getpid()) + "\n" + Bytes("\0", 1);
    // The cuts ignore the field borders: the first chunk is "GET", the second a zero and "/age",
    // and the third holds the rest.
    dispatcher.OnData(message.data(), 3, false, peer);
    dispatcher.OnData(message.data() + 3, 5, false, peer);
    EXPECT_TRUE(g_seen.empty());
    dispatcher.OnData(message.data() + 8, message.size() - 8, true, peer);
    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].method, kMethodGet);
    EXPECT_EQ(g_seen[0].path, "/agent");
    EXPECT_EQ(g_seen[0].query, "");
    // The handshake's token reaches the dispatch in the token field only.
    EXPECT_EQ(g_seen[0].headers, "pid:" + std::to_string(getpid()) + "\n");
    EXPECT_NE(g_seen[0].token, std::string(kClientTokenSize, '\0'));
    std::string reply;
    dispatcher.GetReply(reply);
    EXPECT_EQ(reply, Bytes("\xC8\x00\x00\x00{}\0", 7));

    // A half message of one peer is not completed by another's chunks.
    Vantrell::NamedPipe::Peer stranger = peer;
    // Another pid makes it another sender. Were its "GET" put in front of the next chunk, that
    // message would no longer start as "GET\0/other".
    stranger.pid = peer.pid + 1;
    dispatcher.OnData("GET", 3, false, stranger);
    const std::string whole = Bytes("GET\0/other\0", 11);
    dispatcher.OnData(whole.data(), whole.size(), true, peer);
    dispatcher.GetReply(reply);
    EXPECT_EQ(Status(reply), 401); // "/other" without a token
    // The refused request was answered by the dispatcher itself and did not reach the dispatch
    // function.
    EXPECT_EQ(g_seen.size(), 1u);

    // A reply not sent yet: GetReply of a stopped dispatcher gives an empty one at once.
    dispatcher.Stop();
    EXPECT_FALSE(dispatcher.IsRunning());
    dispatcher.GetReply(reply);
    EXPECT_TRUE(reply.empty());
}

TEST_F(PipeDispatcherFixture, ServesRequestsOverTheTransport)
{
    char folder[] = "/tmp/vantrell-pipe-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string name = NamedPipeNameOf(std::string(folder) + "/", "Agent.app", false);
    Agent::NamedPipe::Dispatcher server(name, &RecordingDispatch, &registry);
    Vantrell::Thread::Record* thread = nullptr;
    ASSERT_TRUE(Vantrell::NamedPipe::StartServerThread(&server, &thread));

    const std::string pid = std::to_string(getpid());
    PipeClient handshake(name);
    // Lower-case "get" and the blank after "pid:" must both be accepted. The two zeros close the
    // headers and an empty body.
    handshake.requests.push_back(Bytes("get\0/agent\0", 11) + "pid: " + pid + "\n" + Bytes("\0\0", 2));
    handshake.requests.push_back(Bytes("GET\0/install\0\0\0", 15)); // no token yet
    // The server thread may still be creating its socket.
    int result = -1;
    // Up to 200 tries with 10 ms between them, about two seconds. Both replies are expected
    // afterwards, so a failed try must leave the requests queued.
    for (int attempt = 0; attempt < 200 && result != 0; ++attempt) {
        result = Vantrell::NamedPipe::ClientSend(&handshake);
        if (result != 0)
            usleep(10000);
    }
    ASSERT_EQ(result, 0);
    ASSERT_EQ(handshake.replies.size(), 2u);
    EXPECT_EQ(handshake.replies[0], Bytes("\xC8\x00\x00\x00{}\0", 7));
    EXPECT_EQ(handshake.replies[1], Bytes("\x91\x01\x00\x00", 4));
    ASSERT_EQ(g_seen.size(), 1u);
    ClientRecord record;
    ASSERT_TRUE(registry.GetClient(getpid(), &record));
    // The dispatch must have been given the same token that the registry now keeps for this pid.
    EXPECT_EQ(g_seen[0].token, std::string(reinterpret_cast<const char*>(record.token), kTokenSize));

    // With the token: PATCH reaches the dispatch with the body; a 2-byte body comes back as
    // status, the two bytes and a zero byte; an unset status goes out as 500.
    char hex[kTokenHexSize];
    HexFromDigest(record.token, hex, sizeof(hex));
    g_replyBody = "ok";
    PipeClient client(name);
    // The first zero ends the headers and the last one closes the body, so the dispatch sees "{}"
    // without it.
    client.requests.push_back(Bytes("patch\0/game/x\0", 14) + "Authorization:" + hex + "\n" + Bytes("\0{}\0", 4));
    ASSERT_EQ(Vantrell::NamedPipe::ClientSend(&client), 0);
    ASSERT_EQ(client.replies.size(), 1u);
    EXPECT_EQ(client.replies[0], Bytes("\xC8\x00\x00\x00ok\0", 7));
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[1].method, kMethodPatch);
    EXPECT_EQ(g_seen[1].path, "/game/x");
    EXPECT_EQ(g_seen[1].body, "{}");

    // This dispatcher has no thread either: the request goes in through OnData and the reply is
    // fetched by hand. 500 is 0x1F4, hence the bytes F4 01.
    Agent::NamedPipe::Dispatcher silent(name + ".2", &SilentDispatch, &registry);
    const std::string request = Bytes("GET\0/x\0", 7) + "Authorization:" + hex + "\n" + Bytes("\0", 1);
    silent.OnData(request.data(), request.size(), true, ThisProcess());
    std::string reply;
    silent.GetReply(reply);
    EXPECT_EQ(reply, Bytes("\xF4\x01\x00\x00", 4));

    // Stop has to come before Join, which waits for the server thread to end. The rmdir below
    // works only on an empty folder, so the socket file must be gone by then.
    server.Stop();
    Vantrell::Thread::Join(thread);
    Vantrell::Thread::Release(thread);
    EXPECT_NE(access(name.c_str(), F_OK), 0); // the socket file went with the server
    rmdir(folder);
}
