/*
 * Exercises the client registry on three levels. The first tests run against real kernel state,
 * using a loopback socket pair and forked children to check who owns a connection and when a token
 * dies with its process. The next ones send handshakes and token headers through AuthorizeRequest
 * on a registry private to each test. The last group works on the registry that
 * ClientRegistryService also uses, with a resource database and a made-up process table, so a test
 * can kill a process or reuse its pid by changing a field.
 */
#include "Agent/Core/ClientRegistry.h"
#include "Agent/Core/ClientRegistryService.h"

#include "AgentLogTestSupport.h"
#include "ResourceTestSupport.h"
#include "Agent/Core/AgentLog.h"
#include "Agent/Core/AgentRequest.h"
#include "System/Platform/SocketOwner.h"
#include "System/Process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cctype>
#include <csignal>
#include <cstring>
#include <map>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Agent;

namespace {

// ---- Processes the registry sees, made up by the test.

struct FakeProcess {
    // Setting this to false ends the process for the registry while its entry, and so its start
    // time, stays in the table.
    bool alive = true;
    // Tells two processes with the same pid apart: raising it while alive stays true plays a pid
    // that was reused by a later process.
    int64_t started = 1000;
    std::string name = "Bootstrapper";
};
// The lambdas below capture nothing, so they reach the table through this global. It outlives each
// test, which is why the records fixture clears it in SetUp.
std::map<int32_t, FakeProcess> g_processes;

// Stands in for the system's process facts: whether a pid runs, when it started and what it is
// called, in that order.
const ClientRegistry::ProcessFacts kFakeFacts = {
    [](int32_t pid) {
        auto it = g_processes.find(pid);
        return it != g_processes.end() && it->second.alive;
    },
    [](int32_t pid) -> int64_t {
        auto it = g_processes.find(pid);
        // An unlisted pid has start time 0. A listed one reports its time even when dead, so only
        // the first function tells that it ended.
        return it == g_processes.end() ? 0 : it->second.started;
    },
    [](int32_t pid, char* buffer, size_t size) {
        auto it = g_processes.find(pid);
        // A dead process has no name to give, the same as one that was never listed.
        if (it == g_processes.end() || !it->second.alive)
            return false;
        std::snprintf(buffer, size, "%s", it->second.name.c_str());
        return true;
    },
};

// Turns a token into text so that tests can compare it and search for it. The returned string owns
// its copy, so the local buffer may go.
std::string Hex(const uint8_t token[kTokenSize])
{
    char text[kTokenHexSize];
    HexFromDigest(token, text, sizeof(text));
    return text;
}

bool IsZero(const uint8_t token[kTokenSize])
{
    static const uint8_t zero[kTokenSize] = {};
    return std::memcmp(token, zero, kTokenSize) == 0;
}

// A connected loopback pair: the server's accepted end and the client's end.
class LoopbackPair {
public:
    // Opens the listening end only. address_ is filled in after bind, listen and getsockname have
    // all worked, because only then is the port known.
    LoopbackPair()
    {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        // sin_port stays 0, so the kernel picks a free port and getsockname reads it back below. A
        // fixed port could clash with another process.
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(listener_, 4) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        address_ = address;
    }
    ~LoopbackPair()
    {
        // Descriptors that were never opened are still -1 and are skipped, so a pair that got only
        // part of the way is closed correctly.
        for (int fd : {client_, server_, listener_})
            if (fd >= 0)
                close(fd);
    }
    // Connects a client socket of this process.
    bool Connect()
    {
        client_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // One thread can do both ends in turn: the kernel completes the connect against the listen
        // queue, and Accept then takes the finished connection from it.
        return connect(client_, reinterpret_cast<const sockaddr*>(&address_), sizeof(address_)) == 0 && Accept();
    }
    // Separate from Connect so that another process can be the client. It fills connection as the
    // server sees it: peer is the client's end, local is the server's.
    bool Accept()
    {
        server_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        return server_ >= 0 && ReadTcpConnection(server_, &connection);
    }
    const sockaddr_in& Address() const { return address_; }

    TcpConnection connection;

private:
    int listener_ = -1;
    int server_ = -1;
    int client_ = -1;
    sockaddr_in address_{};
};

// A child process that waits to be killed; made before any socket of the test, so it
// holds none of them.
class IdleChild {
public:
    // The child never returns from here, so it cannot run the test's code a second time. The loop
    // is needed because pause returns after a handled signal.
    IdleChild()
    {
        pid_ = fork();
        if (pid_ == 0) {
            for (;;)
                pause();
        }
    }
    ~IdleChild()
    {
        // The check matters when fork failed: pid_ is then -1, and kill(-1, SIGKILL) would hit
        // every process this user may signal. The waitpid collects the child, also when a test has
        // already killed it.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_;
};

} // namespace

// ---- The kernel's view of a connection

TEST(ClientRegistryKernel, LookupFindsOwnSocketFromEitherTable)
{
    IdleChild other;
    ASSERT_GT(other.pid(), 0);
    LoopbackPair pair;
    ASSERT_TRUE(pair.Connect());
    // Both ways of reading the kernel's socket table must give the same answers, so the whole set
    // of checks runs once for each.
    for (auto source : {Vantrell::Platform::SocketTableSource::kNetlink,
                        Vantrell::Platform::SocketTableSource::kProcNetTcp}) {
        SCOPED_TRACE(int(source));
        Vantrell::Platform::SetSocketTableSource(source);
        Vantrell::Platform::TcpSocketFacts facts;
        // The peer's address goes first, so this looks up the client's socket and not the accepted
        // one. Its inode then links the socket to a process that has it open.
        ASSERT_TRUE(Vantrell::Platform::FindTcpSocket(pair.connection.peer, pair.connection.local, &facts));
        EXPECT_EQ(facts.uid, geteuid());
        EXPECT_TRUE(Vantrell::Platform::ProcessHoldsSocket(getpid(), facts.inode));

        // A claimed pid is confirmed only if that process really holds the client's socket.
        EXPECT_EQ(FindConnectionOwner(pair.connection, getpid()), getpid());
        EXPECT_EQ(FindConnectionOwner(pair.connection, -1), getpid()); // no claim: the holder is searched
        EXPECT_EQ(FindConnectionOwner(pair.connection, other.pid()), -1); // a pid that does not hold it
        // A claim of 0 counts as no claim, like -1, and the holder is searched.
        EXPECT_EQ(FindConnectionOwner(pair.connection, 0), getpid());

        // Reversed ends name the server's socket, not the client's; a port of nobody, nothing.
        TcpConnection wrong = pair.connection;
        wrong.peer.sin_port = htons(1);
        EXPECT_EQ(FindConnectionOwner(wrong, getpid()), -1);
        // Lookups after a miss are answered alike (the thread's netlink socket is kept).
        EXPECT_EQ(FindConnectionOwner(pair.connection, getpid()), getpid());
    }
    // The source is not tied to this test's objects, so without this later tests would go on with
    // the last one from the loop.
    Vantrell::Platform::SetSocketTableSource(Vantrell::Platform::SocketTableSource::kAuto);
}

// With the system's facts a client is watched through a descriptor of its own process: its
// token holds while the process runs and ends with it, already before the process is
// collected (when its pid still exists).
TEST(ClientRegistryKernel, WatchedClientsTokenEndsWithItsProcess)
{
    IdleChild child;
    ASSERT_GT(child.pid(), 0);
    ClientRegistry registry;
    uint8_t token[kTokenSize];
    {
        // The inner block releases the lock before GetClient and IsAuthorized, which are called
        // without one. Tests pass true where they change the registry and false where they only
        // read it.
        ClientRegistryLock lock(registry, true);
        ASSERT_TRUE(registry.RegisterClient(lock, "Bootstrapper", token, child.pid()));
    }
    ClientRecord record;
    ASSERT_TRUE(registry.GetClient(child.pid(), &record));
    ASSERT_TRUE(record.watch && record.watch->Valid());
    EXPECT_TRUE(registry.IsAuthorized(token));

    ASSERT_EQ(kill(child.pid(), SIGKILL), 0);
    // The signal takes effect a little later, so poll for at most 500 x 10 ms = 5 seconds. The
    // child is deliberately not waited for here, which leaves its pid in existence for the checks
    // below.
    for (int i = 0; i < 500 && !record.watch->Ended(); ++i)
        usleep(10000);
    EXPECT_TRUE(record.watch->Ended());
    EXPECT_TRUE(Vantrell::Process::Exists(child.pid())); // not collected yet
    // The pid still exists at this point, so a check for the pid alone would wrongly admit the
    // token. The watch is what ends it.
    EXPECT_FALSE(registry.IsAuthorized(token));
}

TEST(ClientRegistryKernel, ClientOfAnotherUserGetsNoToken)
{
    // Only root may switch the child to another user id.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a client as another user";
    LoopbackPair pair;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
        // The group is changed first, because after setuid the child would no longer have the
        // right to change it. The child leaves by _exit so that it does not run the test program's
        // own exit handling.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(1);
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(fd, reinterpret_cast<const sockaddr*>(&pair.Address()), sizeof(sockaddr_in)) != 0)
            _exit(2);
        const char byte = 1;
        // Written only after connect succeeded, so once the parent has read the byte, the
        // connection is waiting to be accepted.
        if (write(ready[1], &byte, 1) != 1)
            _exit(3);
        for (;;)
            pause();
    }
    ASSERT_GT(child, 0);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    ASSERT_TRUE(pair.Accept());

    Vantrell::Platform::TcpSocketFacts facts;
    ASSERT_TRUE(Vantrell::Platform::FindTcpSocket(pair.connection.peer, pair.connection.local, &facts));
    EXPECT_EQ(facts.uid, 65534u);
    EXPECT_TRUE(Vantrell::Platform::ProcessHoldsSocket(child, facts.inode));
    // The child does hold the socket, as the line above shows, so the claim is true. It is refused
    // because the socket belongs to a different user.
    EXPECT_EQ(FindConnectionOwner(pair.connection, child), -1);

    ClientRegistry registry;
    // The header names the child's real pid, so the refusal below cannot come from a false claim.
    std::string headers = "pid: " + std::to_string(child) + "\n";
    uint8_t token[kTokenSize];
    ClientPeer peer{&pair.connection, nullptr};
    EXPECT_FALSE(registry.AuthorizeRequest(kAuthorizationHandshake, kMethodGet, "/agent", peer, headers, token));
    EXPECT_EQ(registry.GetClientCount(), 0u);

    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
}

TEST(ClientRegistryKernel, PipePeerNeedsKernelCredentialsOfThisUserOrRoot)
{
    Vantrell::NamedPipe::Peer peer;
    // A default peer is not marked known, so its pid and uid are not considered.
    EXPECT_EQ(FindPipePeerOwner(peer), -1); // no credentials
    peer.known = true;
    peer.pid = getpid();
    peer.uid = geteuid();
    EXPECT_EQ(FindPipePeerOwner(peer), getpid());
    peer.uid = 0;
    EXPECT_EQ(FindPipePeerOwner(peer), getpid());
    // Picks a uid that is neither this user's nor root's: 4242 in general, and 4243 if the test
    // itself runs as 4242.
    peer.uid = geteuid() == 4242 ? 4243 : 4242;
    EXPECT_EQ(FindPipePeerOwner(peer), -1);
}

// ---- The request side of authorization, over a real connection of this process

class ClientRegistryAuthorize : public ::testing::Test {
protected:
    // This process is both client and server, so its own pid is the rightful owner of the
    // connection. A failed assertion here keeps the test body from running.
    void SetUp() override { ASSERT_TRUE(pair.Connect()); }

    // Mode is passed in for each call, so no global setting is touched. Headers are taken by
    // reference because a successful handshake appends the token line to them.
    bool Authorize(int32_t mode, int32_t method, const char* path, std::string& headers, uint8_t token[kTokenSize])
    {
        ClientPeer peer{&pair.connection, nullptr};
        return registry.AuthorizeRequest(mode, method, path, peer, headers, token);
    }
    std::string PidHeader() const { return "Host: 127.0.0.1\npid: " + std::to_string(getpid()) + "\n"; }

    IdleChild other; // made before the sockets, so it holds none of them
    LoopbackPair pair;
    ClientRegistry registry;
};

TEST_F(ClientRegistryAuthorize, HandshakeHandsOutTokenThatLaterRequestsCarry)
{
    std::string headers = PidHeader();
    uint8_t token[kTokenSize];
    ASSERT_TRUE(Authorize(kAuthorizationHandshake, kMethodGet, "/agent", headers, token));
    ASSERT_FALSE(IsZero(token));
    const std::string hex = Hex(token);
    // The handshake adds the new token to the request's own headers as an Authorization line, with
    // no space after the colon, and leaves the earlier lines as they were.
    EXPECT_EQ(headers, PidHeader() + "Authorization:" + hex + "\n");
    EXPECT_EQ(registry.GetClientCount(), 1u);
    ClientRecord record;
    ASSERT_TRUE(registry.GetClient(getpid(), &record));
    EXPECT_EQ(Hex(record.token), hex);

    // Tokens are issued in upper case; the lower-case copy shows that their digits are compared
    // without regard to case.
    std::string lower = hex;
    for (char& c : lower)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    // Token forms that are accepted on any path and verb.
    for (const std::string& line : {"Authorization: " + lower + "\n", "Authorization:\t" + hex + " \n",
                                    "Authorization: " + hex}) {
        // The accepted forms cover a space or a tab before the value, a space after it, and a last
        // line without a newline.
        SCOPED_TRACE(line);
        std::string later = "Host: x\n" + line;
        uint8_t seen[kTokenSize];
        // A POST to "/install" could never pass as a handshake, so only the token can have
        // admitted it.
        EXPECT_TRUE(Authorize(kAuthorizationHandshake, kMethodPost, "/install", later, seen));
        EXPECT_EQ(Hex(seen), hex);
        EXPECT_EQ(later, "Host: x\n" + line); // nothing appended
        EXPECT_TRUE(Authorize(kAuthorizationTokenOnly, kMethodDelete, "/install", later, seen));
    }

    // The token comes only from a header named Authorization (in any case) whose value is
    // exactly the 32 digits.
    const struct {
        std::string line;
        bool admitted;
    } forms[] = {
        {"authorization: " + hex + "\n", true},
        {"AUTHORIZATION: " + hex + "\r\n", true},
        {"X-Authorization: " + hex + "\n", false},
        {"Authorization: " + hex + "XYZ\n", false},
        {"Authorization: " + hex + "0\n", false},
        {"X-Foo: Authorization: " + hex + "\n", false},
        {"X-Foo: x\nAuthorization : " + hex + "\n", false},
    };
    for (const auto& form : forms) {
        SCOPED_TRACE(form.line);
        std::string later = "Host: x\n" + form.line;
        uint8_t seen[kTokenSize];
        // Token-only mode rules out a handshake, so the result depends on the header line alone.
        // For example, the value with an added "0" has 33 characters and is refused, while a
        // trailing carriage return is ignored.
        EXPECT_EQ(form.admitted, Authorize(kAuthorizationTokenOnly, kMethodPost, "/install", later, seen));
    }

    // The token never reaches a log.
    FlushAgentLogs();
    // The logs are flushed first, so that lines still waiting to be written are searched too.
    for (const char* file : {kAgentLogFile, kAgentErrorsLogFile})
        EXPECT_EQ(ReadAgentLog(file).find(hex), std::string::npos) << file;
}

TEST_F(ClientRegistryAuthorize, RequestsThatGetNoToken)
{
    const struct {
        int32_t mode;
        int32_t method;
        const char* path;
        std::string headers;
    } refused[] = {
        {kAuthorizationHandshake, kMethodGet, "/Agent", PidHeader()},        // the path is case-sensitive
        {kAuthorizationHandshake, kMethodPost, "/agent", PidHeader()},       // only GET
        {kAuthorizationHandshake, kMethodGet, "/game", PidHeader()},         // only "/agent"
        {kAuthorizationTokenOnly, kMethodGet, "/agent", PidHeader()},        // the elevated agent: no handshake
        {kAuthorizationHandshake, kMethodGet, "/agent", "pid: " + std::to_string(other.pid()) + "\n"}, // not its socket
        {kAuthorizationHandshake, kMethodGet, "/install", "Authorization: 0123\n"},                  // short value
        {kAuthorizationHandshake, kMethodGet, "/install", "authorization: " + std::string(32, 'A') + "\n"},
    };
    for (const auto& entry : refused) {
        SCOPED_TRACE(entry.path + (":" + entry.headers));
        std::string headers = entry.headers;
        uint8_t token[kTokenSize];
        // Filled with a non-zero pattern so that the check below proves the refused call cleared
        // the token, and did not just leave it alone.
        std::memset(token, 0xAA, sizeof(token));
        EXPECT_FALSE(Authorize(entry.mode, entry.method, entry.path, headers, token));
        EXPECT_TRUE(IsZero(token));
        // A refusal must not append an Authorization line either.
        EXPECT_EQ(headers, entry.headers);
    }
    // None of the refused requests may leave a record behind, not even the one that claimed
    // another process's pid.
    EXPECT_EQ(registry.GetClientCount(), 0u);

    // Mode 0 admits everything without a token.
    std::string headers;
    uint8_t token[kTokenSize];
    EXPECT_TRUE(Authorize(kAuthorizationOff, kMethodPut, "/anything", headers, token));
    EXPECT_TRUE(IsZero(token));
}

TEST_F(ClientRegistryAuthorize, PidHeaderIsFoundAnywhereWithoutCase)
{
    const std::string pid = std::to_string(getpid());
    for (const std::string& headers : {"PID: " + pid + "\n", "X-Pid: " + pid + "\n", std::string("Accept: */*\n")}) {
        SCOPED_TRACE(headers);
        std::string text = headers;
        uint8_t token[kTokenSize];
        // Without any pid value the kernel's holder is taken, so all three pass.
        EXPECT_TRUE(Authorize(kAuthorizationHandshake, kMethodGet, "/agent", text, token));
        ClientRecord record;
        ASSERT_TRUE(registry.GetClient(getpid(), &record));
        // Each round is a new handshake by the same pid in the same registry, so the record must
        // hold the token issued last.
        EXPECT_EQ(Hex(record.token), Hex(token));
    }
}

TEST_F(ClientRegistryAuthorize, BrowserIsRefused)
{
    // Names are matched whole and without regard to case, so "FIREFOX-BIN" is a browser while
    // "Safari2" is not.
    for (const char* browser : {"Safari", "FIREFOX-BIN", "google chrome", "chrome"})
        EXPECT_TRUE(registry.IsBrowser(browser)) << browser;
    for (const char* other : {"Safari2", "Googlebot", "Bootstrapper", ""})
        EXPECT_FALSE(registry.IsBrowser(other)) << other;

    // This process under a browser's name.
    ClientRegistry::ProcessFacts facts = ClientRegistry::kSystemProcessFacts;
    // Only the name is replaced. The other facts stay the system's, so the socket and pid checks
    // still see this real process and the name alone causes the refusal.
    facts.name = [](int32_t, char* buffer, size_t size) {
        std::snprintf(buffer, size, "Firefox");
        return true;
    };
    registry.SetProcessFacts(facts);
    std::string headers = PidHeader();
    uint8_t token[kTokenSize];
    EXPECT_FALSE(Authorize(kAuthorizationHandshake, kMethodGet, "/agent", headers, token));
    EXPECT_EQ(registry.GetClientCount(), 0u);
}

// ---- The registry's records and interests

class ClientRegistryRecords : public ResourceTest::DatabaseFixture {
protected:
    // The database comes first. The lock without a registry argument opens the registry that
    // ClientRegistryService works on, and the fake facts must be in place before a client
    // registers, since 101 and 102 are not real processes.
    void SetUp() override
    {
        DatabaseFixture::SetUp();
        g_processes.clear();
        g_processes[101] = FakeProcess{};
        g_processes[102] = FakeProcess{};
        ClientRegistryLock lock(true);
        lock->SetProcessFacts(kFakeFacts);
    }

    // The pid should already be in g_processes: looking up a missing one with [] would add a
    // living process with default values.
    void Register(int32_t pid, uint8_t token[kTokenSize])
    {
        // The lock gives access to the registry and is also handed to RegisterClient, which
        // requires the caller to hold it.
        ClientRegistryLock lock(true);
        ASSERT_TRUE(lock->RegisterClient(lock, g_processes[pid].name.c_str(), token, pid));
    }
    ResourceTest::Trace& AddLeaf(const char* uri)
    {
        ResourceTest::Trace& trace = NewTrace();
        database->Insert(UriKey(uri), new ResourceTest::TestLeaf(UriKey(uri), &trace));
        return trace;
    }
    bool Exists(const char* uri) { return bool(database->Find(UriKey(uri))); }
    int32_t Count(const char* uri)
    {
        // Count, Authorized and AddInterest each take the lock for one call and release it, so
        // tests call them only while holding no lock of their own.
        ClientRegistryLock lock(false);
        return lock->GetInterestCount(uri);
    }
    bool Authorized(const uint8_t token[kTokenSize])
    {
        ClientRegistryLock lock(false);
        return lock->IsAuthorized(token);
    }
    void AddInterest(const uint8_t token[kTokenSize], const char* uri)
    {
        ClientRegistryLock lock(true);
        lock->AddUriInterest(token, uri);
    }
};

TEST_F(ClientRegistryRecords, UriLivesUntilItsLastClientIsGone)
{
    AddLeaf("/install/game");
    uint8_t a[kTokenSize], b[kTokenSize];
    Register(101, a);
    Register(102, b);
    AddInterest(a, "/install/game");
    AddInterest(a, "/INSTALL/GAME"); // the same URI to the registry
    AddInterest(b, "/install/game");
    // Three calls but two clients: the second spelling adds nothing for the first client, because
    // URIs are compared without regard to case.
    EXPECT_EQ(Count("/install/game"), 2);

    g_processes[101].alive = false;
    EXPECT_FALSE(Authorized(a)); // refused at once, before any prune
    EXPECT_TRUE(ClientRegistryService::HasUserClient());
    // Pruning drops the dead client's interest, 2 to 1, and the resource stays because 102 still
    // wants it. The second prune takes the count from 1 to 0, and that removes the resource from
    // the database.
    ClientRegistryService::PruneDeadClients();
    EXPECT_EQ(Count("/install/game"), 1);
    EXPECT_TRUE(Exists("/install/game"));

    g_processes[102].alive = false;
    ClientRegistryService::PruneDeadClients();
    EXPECT_EQ(Count("/install/game"), 0);
    EXPECT_FALSE(Exists("/install/game"));
    EXPECT_FALSE(ClientRegistryService::HasUserClient());
    FlushAgentLogs();
    EXPECT_NE(ReadAgentLog(kAgentLogFile).find("Removing uri \"/install/game\" since it has no process interested in it."),
              std::string::npos);
}

TEST_F(ClientRegistryRecords, ReRegistrationKeepsCountsRight)
{
    AddLeaf("/install/kept");
    AddLeaf("/install/released");
    uint8_t first[kTokenSize], second[kTokenSize];
    Register(101, first);
    AddInterest(first, "/install/kept");

    // The same process asks again: a new token, the old one is dead, the interest stays once.
    Register(101, second);
    EXPECT_NE(Hex(first), Hex(second));
    EXPECT_FALSE(Authorized(first));
    EXPECT_TRUE(Authorized(second));
    // The start time is still 1000, so the registry sees the same process and carries its interest
    // over to the new token.
    EXPECT_EQ(Count("/install/kept"), 1);
    AddInterest(second, "/install/kept");
    EXPECT_EQ(Count("/install/kept"), 1);
    EXPECT_TRUE(Exists("/install/kept"));

    // Its pid now names another process (a later start): the old record's interests go.
    AddInterest(second, "/install/released");
    // The pid stays alive but its start time moves from 1000 to 2000, so the next registration is
    // for a different process and must inherit nothing.
    g_processes[101].started = 2000;
    uint8_t third[kTokenSize];
    Register(101, third);
    EXPECT_EQ(Count("/install/kept"), 0);
    EXPECT_EQ(Count("/install/released"), 0);
    // Dropping the old record's interests brought both counts to 0, so both resources left the
    // database without any prune.
    EXPECT_FALSE(Exists("/install/kept"));
    EXPECT_FALSE(Exists("/install/released"));

    // A record whose pid was reused no longer admits its token, and is pruned as dead,
    // though the pid exists.
    AddInterest(third, "/install/other");
    EXPECT_TRUE(Authorized(third));
    g_processes[101].started = 3000;
    EXPECT_FALSE(Authorized(third));
    ClientRegistryService::PruneDeadClients();
    // Held to the end of the test, so the count is read through this lock and not through Count(),
    // which would take a second one.
    ClientRegistryLock lock(false);
    EXPECT_EQ(lock->GetClientCount(), 0u);
    EXPECT_EQ(lock->GetInterestCount("/install/other"), 0);
}

TEST_F(ClientRegistryRecords, RemoveClientChildAgentsAndJson)
{
    AddLeaf("/update/x");
    uint8_t a[kTokenSize], b[kTokenSize];
    Register(101, a);
    Register(102, b);
    AddInterest(a, "/update/x");
    AddInterest(a, "/install/y"); // no resource: only the count is kept
    {
        ClientRegistryLock lock(true);
        // A child agent keeps its record and token but is left out of the JSON and does not count
        // as a user client.
        lock->MarkChildAgent(102);
        lock->MarkChildAgent(999); // no record: nothing
        json::Object out;
        lock->ToJson(out);
        std::string text;
        json::Writer::Write(out, text);
        json::Object expected;
        // The expected text is parsed and compared as values, so the writer's spacing does not
        // matter. The URIs are listed in the order they were added.
        json::Reader::Read(expected,
                           "{\"active_processes\": [{\"pid\": 101, \"process_name\": \"Bootstrapper\", "
                           "\"uris\": [\"/update/x\", \"/install/y\"]}]}");
        EXPECT_EQ(out, expected) << text;
    }
    EXPECT_TRUE(ClientRegistryService::HasUserClient());

    {
        ClientRegistryLock lock(true);
        // Removal takes effect at once, without a prune: the client's interests go, and
        // "/update/x", which no other client wants, leaves the database.
        lock->RemoveClient(a);
    }
    EXPECT_FALSE(Exists("/update/x"));
    EXPECT_EQ(Count("/install/y"), 0);
    EXPECT_FALSE(ClientRegistryService::HasUserClient()); // only the child agent is left
    EXPECT_TRUE(Authorized(b));
    const uint8_t zero[kTokenSize] = {};
    EXPECT_FALSE(Authorized(zero));
}

TEST(ClientRegistryHex, DigitsAndBufferSize)
{
    // The bytes use each hex digit in both the high and the low position. The first one, 0x01,
    // also shows that a leading zero is kept.
    const uint8_t digest[kTokenSize] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                        0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
    char text[kTokenHexSize];
    ASSERT_TRUE(HexFromDigest(digest, text, sizeof(text)));
    EXPECT_STREQ(text, "0123456789ABCDEFFEDCBA9876543210");
    // The 32 digits need one more byte for the terminator, so a size of 32 is refused and not cut
    // short.
    EXPECT_FALSE(HexFromDigest(digest, text, 32));
}

TEST(ClientRegistryNoDatabase, NoClientsAndNoTokens)
{
    // The test depends on no database being present; the service calls below must cope with that
    // and report no clients.
    ASSERT_EQ(ResourceDatabase::Instance(), nullptr);
    ClientRegistryService::PruneDeadClients();
    EXPECT_FALSE(ClientRegistryService::HasUserClient());
    // The mode is global to the program, so it is saved here and put back at the end for the tests
    // that follow.
    const int32_t mode = GetAuthorizationMode();
    SetAuthorizationMode(kAuthorizationHandshake);
    std::string headers = "pid: 1\n";
    uint8_t token[kTokenSize];
    // Unlike the fixture's helper, this function takes no mode argument and goes by the one set
    // above.
    EXPECT_FALSE(AuthorizeRequest(kMethodGet, "/agent", ClientPeer{}, headers, token));
    SetAuthorizationMode(mode);
}
