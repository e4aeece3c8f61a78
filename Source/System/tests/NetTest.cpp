/*
 * Runs the socket layer against the real kernel over loopback, without mocks. Tests that need a
 * peer open a LoopbackListener on a port the kernel picks, connect a client, accept the other end
 * on the same thread and then look at the descriptors from outside with fcntl, getsockopt or recv.
 * Failures are checked twice: by the socket variable, which must end as kNoSocket, and by the code
 * from GetLastError. That code and errno outlive the call that set them, so a test reads them
 * before making another call that may fail.
 */
#include "System/Net.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <set>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Vantrell;
using Net::Socket;

namespace {

// A loopback listener on a free port, closed at the end of the test.
struct LoopbackListener {
    Socket socket = Net::kNoSocket;
    // Kept in host byte order, the form in which Connect and Listen take it.
    uint16_t port = 0;

    explicit LoopbackListener(bool nonBlocking = false) {
        // Port 0 lets the kernel choose, so test runs side by side do not collide. A constructor
        // cannot use ASSERT_TRUE, which returns from the function; after a failed Listen the test
        // therefore goes on, with port 0.
        EXPECT_TRUE(Net::Listen(0, &socket, false, 8, -1, -1, true, nonBlocking));
        sockaddr_in address{};
        socklen_t length = sizeof(address);
        // The chosen port is known only after binding, and getsockname is the way to learn it.
        getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~LoopbackListener() { Net::CloseSocket(&socket); }
};

int BufferSize(int fd, int option) {
    int value = 0;
    socklen_t length = sizeof(value);
    getsockopt(fd, SOL_SOCKET, option, &value, &length);
    return value;
}

// What the kernel reports for a fresh socket given `size` (or left alone with -1).
int ReferenceSize(int option, int size) {
    int fd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // Linux doubles the size it is given and clamps it to system limits, so 16384 usually reads
    // back as 32768. Asking a second plain socket for the same size avoids repeating that
    // arithmetic in the expectations.
    if (size >= 0)
        setsockopt(fd, SOL_SOCKET, option, &size, sizeof(size));
    int value = BufferSize(fd, option);
    close(fd);
    return value;
}

// Needs an open descriptor: on failure fcntl gives -1, which has every bit set, and the answer
// would be true.
bool IsNonBlocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

// The address stays in network byte order, as inet_pton writes it; the other fields are zero.
Net::AddressRecord Record(const char* dotted) {
    Net::AddressRecord record{};
    inet_pton(AF_INET, dotted, &record.address);
    return record;
}

} // namespace

TEST(NetSocketTest, BufferSizesFollowTheRequest) {
    // The expected values go to ReferenceSize, where -1 means that no size is set at all.
    struct Case { int32_t receive, send; int expectReceive, expectSend; };
    const Case cases[] = {
        {0, 0, 16384, 16384},       // 0 means the layer's standard size
        {-1, -1, -1, -1},           // the system's defaults stay
        {65536, 8192, 65536, 8192}, // anything else is applied
    };
    for (const Case& c : cases) {
        Socket s = Net::kNoSocket;
        ASSERT_TRUE(Net::CreateSocket(&s, c.receive, c.send));
        EXPECT_EQ(BufferSize(s, SO_RCVBUF), ReferenceSize(SO_RCVBUF, c.expectReceive)) << c.receive;
        EXPECT_EQ(BufferSize(s, SO_SNDBUF), ReferenceSize(SO_SNDBUF, c.expectSend)) << c.send;
        // Without this flag a program started by the process would inherit the socket and keep it
        // open.
        EXPECT_TRUE(fcntl(s, F_GETFD) & FD_CLOEXEC);
        Net::CloseSocket(&s);
        EXPECT_EQ(s, Net::kNoSocket);
    }
}

TEST(NetSocketTest, CloseSocketKeepsErrnoAndIgnoresNone) {
    Socket s = Net::kNoSocket;
    ASSERT_TRUE(Net::CreateSocket(&s, -1, -1));
    // CloseSocket overwrites s, so the number is copied to be probed afterwards.
    int fd = s;
    // An arbitrary marker that must survive the call, so that cleanup on an error path does not
    // hide the error being reported.
    errno = ENOENT;
    EXPECT_TRUE(Net::CloseSocket(&s));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(s, Net::kNoSocket);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1); // really closed
    EXPECT_TRUE(Net::CloseSocket(&s)); // -1: nothing happens
}

TEST(NetSocketTest, BlockingModeSwitches) {
    Socket s = Net::kNoSocket;
    ASSERT_TRUE(Net::CreateSocket(&s, -1, -1));
    EXPECT_TRUE(Net::SetNonBlocking(s));
    EXPECT_TRUE(IsNonBlocking(s));
    EXPECT_TRUE(Net::SetBlocking(s));
    EXPECT_FALSE(IsNonBlocking(s));
    Net::CloseSocket(&s);

    // A negative descriptor makes the mode change fail, and each direction has its own error code.
    EXPECT_FALSE(Net::SetNonBlocking(-5));
    EXPECT_EQ(Net::GetLastError(), Net::kErrorNonBlocking);
    EXPECT_FALSE(Net::SetBlocking(-5));
    EXPECT_EQ(Net::GetLastError(), Net::kErrorBlocking);
}

TEST(NetSocketTest, StepErrnoTranslation) {
    struct Case { int step, error, expect; };
    // The step decides what an errno means: EAGAIN is translated for receive and send but not for
    // connect, EINPROGRESS for connect but not for receive. Other values pass unchanged, even with
    // an unknown step such as 1234.
    const Case cases[] = {
        {Net::kStepReceive, EAGAIN, Net::kErrnoWouldBlock},
        {Net::kStepSend, EAGAIN, Net::kErrnoWouldBlock},
        {Net::kStepConnect, EINPROGRESS, Net::kErrnoInProgress},
        {Net::kStepConnect, EAGAIN, EAGAIN},
        {Net::kStepReceive, EINPROGRESS, EINPROGRESS},
        {Net::kStepSend, 0, 0},
        {1234, ECONNRESET, ECONNRESET},
    };
    for (const Case& c : cases) {
        // GetStepErrno gets only the step as argument and takes the error from errno, so this must
        // come directly before it.
        errno = c.error;
        EXPECT_EQ(Net::GetStepErrno(c.step), c.expect) << c.step << " " << c.error;
    }
}

TEST(NetSocketTest, RandomIntStaysInRange) {
    std::set<int> seen;
    for (int i = 0; i < 1000; ++i) {
        int value = Net::RandomInt(5, 9);
        EXPECT_GE(value, 5);
        EXPECT_LT(value, 9);
        seen.insert(value);
    }
    // The upper bound is exclusive, leaving 5, 6, 7 and 8. With even odds, the chance that 1000
    // draws miss one of them is negligible.
    EXPECT_EQ(seen.size(), 4u);
    EXPECT_EQ(Net::RandomInt(3, 3), 3); // empty range
}

TEST(NetListenTest, PortInUseFailsWithBindCodeAndNoSocket) {
    LoopbackListener first;
    // On Linux address reuse does not let a second socket bind a port that is still being listened
    // on, so both settings must fail alike.
    for (bool reuse : {false, true}) {
        // Starts as something other than kNoSocket, so the check below proves that Listen itself
        // reset it.
        Socket second = 12345;
        EXPECT_FALSE(Net::Listen(first.port, &second, reuse, 5, 0, 0, true, false));
        EXPECT_EQ(second, Net::kNoSocket);
        EXPECT_EQ(Net::GetLastError(), Net::kErrorBind);
    }
}

TEST(NetListenTest, ConnectAcceptAndExchange) {
    LoopbackListener listener;
    for (const char* host : {"127.0.0.1", "localhost"}) {
        Socket client = Net::kNoSocket;
        // A blocking connect finishes as soon as the kernel has queued the connection in the
        // listener's backlog, so one thread can connect first and accept later.
        ASSERT_TRUE(Net::Connect(host, listener.port, &client, 0, 0, true)) << host;
        EXPECT_FALSE(IsNonBlocking(client));

        Socket server = Net::kNoSocket;
        sockaddr_in peer{};
        ASSERT_TRUE(Net::Accept(listener.socket, &server, &peer));
        // INADDR_LOOPBACK is in host byte order, the peer address in network order.
        EXPECT_EQ(ntohl(peer.sin_addr.s_addr), INADDR_LOOPBACK);
        EXPECT_FALSE(IsNonBlocking(server)); // the listener's mode
        EXPECT_TRUE(fcntl(server, F_GETFD) & FD_CLOEXEC);

        ssize_t written = 0;
        EXPECT_TRUE(Net::WriteDescriptor(client, "ping", 4, &written));
        EXPECT_EQ(written, 4);
        // Four bytes arrive without a terminator; the zeroed rest of the buffer ends the string
        // for the comparison.
        char buffer[8] = {};
        EXPECT_EQ(recv(server, buffer, sizeof(buffer), 0), 4);
        EXPECT_STREQ(buffer, "ping");

        Net::CloseSocket(&server);
        Net::CloseSocket(&client);
    }
}

// By default SIGPIPE ends the process, so reaching the last check is itself part of the result.
TEST(NetListenTest, WriteToVanishedPeerGivesErrorNotSignal) {
    LoopbackListener listener;
    Socket client = Net::kNoSocket, server = Net::kNoSocket;
    ASSERT_TRUE(Net::Connect("127.0.0.1", listener.port, &client, -1, -1, true));
    ASSERT_TRUE(Net::Accept(listener.socket, &server, nullptr));
    Net::CloseSocket(&server);
    // The first write may be accepted before the reset arrives; a later one must fail.
    ssize_t written = 0;
    // Stops at the first failed write. The short sleep gives the reset time to arrive, and the
    // limit of 100 rounds keeps a missing error from looping forever.
    for (int i = 0; i < 100 && written >= 0; ++i) {
        Net::WriteDescriptor(client, "x", 1, &written);
        usleep(1000);
    }
    EXPECT_EQ(written, -1);
    Net::CloseSocket(&client);
}

TEST(NetListenTest, NonBlockingListenerAndAccept) {
    LoopbackListener listener(true);
    EXPECT_TRUE(IsNonBlocking(listener.socket));

    Socket nothing = 7;
    // This returns at once only because the listener is non-blocking; otherwise it would wait for
    // a client that is created further down.
    EXPECT_FALSE(Net::Accept(listener.socket, &nothing, nullptr)); // nobody is waiting
    EXPECT_EQ(nothing, Net::kNoSocket);
    EXPECT_EQ(Net::GetLastError(), Net::kErrorAccept);

    Socket client = Net::kNoSocket;
    // False does not have to mean failure here: a connection in progress also gives false but
    // leaves the socket open, so the socket variable tells the two apart.
    bool connected = Net::Connect("127.0.0.1", listener.port, &client, -1, -1, false);
    ASSERT_NE(client, Net::kNoSocket); // connected at once or still in progress: open either way
    EXPECT_TRUE(IsNonBlocking(client));
    if (!connected) {
        // Socket lists carry no length; kNoSocket marks their end.
        Socket writeList[] = {client, Net::kNoSocket};
        ASSERT_TRUE(Net::WaitForSockets(nullptr, writeList, 2000000));
        // The answer has three values: 1 for connected, -1 for failed and 0 for not decided yet.
        EXPECT_EQ(Net::CheckConnection(client, Net::kReadyWrite), 1);
    }
    Socket readList[] = {listener.socket, Net::kNoSocket};
    // Accept does not wait on this listener, so the connection must be seen as pending first, or
    // it could fail like the attempt above.
    ASSERT_TRUE(Net::WaitForSockets(readList, nullptr, 2000000));
    Socket server = Net::kNoSocket;
    ASSERT_TRUE(Net::Accept(listener.socket, &server, nullptr));
    // On Linux an accepted socket does not inherit O_NONBLOCK from its listener, so Accept has to
    // carry the mode over.
    EXPECT_TRUE(IsNonBlocking(server));
    Net::CloseSocket(&server);
    Net::CloseSocket(&client);
}

TEST(NetConnectTest, FailuresCloseTheSocketWithTheirCode) {
    uint16_t closedPort;
    {
        // The inner scope closes the listener, leaving a port number that was valid a moment ago
        // and now has nobody listening.
        LoopbackListener gone;
        closedPort = gone.port;
    }
    Socket s = Net::kNoSocket;
    EXPECT_FALSE(Net::Connect("127.0.0.1", closedPort, &s, -1, -1, true));
    EXPECT_EQ(s, Net::kNoSocket);
    EXPECT_EQ(Net::GetLastError(), Net::kErrorConnect);

    // A name that cannot be resolved: the socket variable given is closed as well.
    ASSERT_TRUE(Net::CreateSocket(&s, -1, -1));
    int old = s;
    EXPECT_FALSE(Net::Connect("", 80, &s, -1, -1, true));
    EXPECT_EQ(s, Net::kNoSocket);
    EXPECT_EQ(fcntl(old, F_GETFD), -1);
    EXPECT_EQ(Net::GetLastError(), Net::kErrorResolve);

    // Non-blocking: in progress, then the refusal shows up on the connection check.
    bool connected = Net::Connect("127.0.0.1", closedPort, &s, -1, -1, false);
    // Loopback may refuse during the connect call or only afterwards, and both are valid, so each
    // branch checks its own outcome.
    if (!connected && s != Net::kNoSocket) {
        Socket writeList[] = {s, Net::kNoSocket};
        // A refused connection also makes the socket ready, so the wait ends without running into
        // its time-out.
        ASSERT_TRUE(Net::WaitForSockets(nullptr, writeList, 2000000));
        // Cleared so that ECONNREFUSED can only come from the check that follows.
        errno = 0;
        EXPECT_EQ(Net::CheckConnection(s, Net::kReadyRead | Net::kReadyWrite), -1);
        EXPECT_EQ(errno, ECONNREFUSED);
        // With no readiness reported the answer is 0, even though this connection has already
        // failed.
        EXPECT_EQ(Net::CheckConnection(s, 0), 0);
    } else {
        EXPECT_EQ(s, Net::kNoSocket); // refused at once
        EXPECT_EQ(Net::GetLastError(), Net::kErrorConnect);
    }
    Net::CloseSocket(&s);
}

TEST(NetResolveTest, LocalNamesGiveLoopback) {
    for (const char* host : {"127.0.0.1", "localhost"}) {
        Net::AddressRecord records[Net::kResolveCapacity] = {};
        // Goes in as the capacity of the array and comes back as the number of records filled.
        uint32_t count = Net::kResolveCapacity;
        ASSERT_TRUE(Net::ResolveHost(host, records, &count)) << host;
        ASSERT_GE(count, 1u);
        std::set<uint32_t> found;
        for (uint32_t i = 0; i < count; ++i)
            found.insert(ntohl(records[i].address));
        // Looks for the address anywhere in the result, as a name may give several records and
        // their order is not fixed.
        EXPECT_TRUE(found.count(INADDR_LOOPBACK)) << host;
        EXPECT_EQ(records[0].family, 0); // only the address is filled
    }
    sockaddr_in address{};
    // Set beforehand to show that resolving replaces the address and leaves the port alone.
    address.sin_port = htons(99);
    ASSERT_TRUE(Net::ResolveHostAddress("127.0.0.1", &address));
    EXPECT_EQ(ntohl(address.sin_addr.s_addr), INADDR_LOOPBACK);
    EXPECT_EQ(ntohs(address.sin_port), 99);

    uint32_t count = 4;
    Net::AddressRecord records[4];
    EXPECT_FALSE(Net::ResolveHost("", records, &count));
    EXPECT_EQ(count, 0u);
}

TEST(NetResolveTest, OwnHostNameWhenNoneIsGiven) {
    char name[256] = {};
    // One byte is held back because a truncated name may come without a terminator.
    gethostname(name, sizeof(name) - 1);
    Net::AddressRecord expected[Net::kResolveCapacity];
    uint32_t expectedCount = Net::kResolveCapacity;
    if (!Net::ResolveHost(name, expected, &expectedCount))
        GTEST_SKIP() << "this machine's own name does not resolve";
    Net::AddressRecord records[Net::kResolveCapacity];
    uint32_t count = Net::kResolveCapacity;
    ASSERT_TRUE(Net::ResolveHost(nullptr, records, &count));
    // Only the counts are compared, since two lookups may order the same addresses differently.
    EXPECT_EQ(count, expectedCount);
}

TEST(NetResolveTest, ShuffleSpreadsSortedAddresses) {
    const char* dotted[] = {"10.0.0.9", "10.0.0.1", "192.168.1.1", "10.0.0.3", "172.16.0.5"};
    std::set<uint32_t> all;
    for (const char* d : dotted)
        all.insert(Record(d).address);

    std::set<uint32_t> firsts;
    std::set<std::vector<uint32_t>> orders;
    for (uint32_t seed = 0; seed < 200; ++seed) {
        Net::AddressRecord records[5];
        for (int i = 0; i < 5; ++i)
            records[i] = Record(dotted[i]);
        Net::Detail::SortAndShuffle(records, 5, seed);
        std::vector<uint32_t> order;
        for (auto& r : records)
            order.push_back(r.address);
        // All five addresses differ, so five results forming the same set of five means none was
        // lost or doubled.
        EXPECT_EQ(std::set<uint32_t>(order.begin(), order.end()), all); // a permutation
        firsts.insert(order[0]);
        orders.insert(order);

        // The same seed gives the same order, whatever order the resolver gave.
        Net::AddressRecord again[5];
        for (int i = 0; i < 5; ++i)
            again[i] = Record(dotted[4 - i]);
        Net::Detail::SortAndShuffle(again, 5, seed);
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(again[i].address, order[i]);
    }
    EXPECT_EQ(firsts, all); // every address gets its turn at the front
    // Five addresses have 120 orders. Merely rotating the sorted list would give 5, so more than
    // 20 proves real mixing.
    EXPECT_GT(orders.size(), 20u);

    Net::AddressRecord one[1] = {Record("10.1.2.3")};
    Net::Detail::SortAndShuffle(one, 1, 7);
    EXPECT_EQ(one[0].address, Record("10.1.2.3").address);
}

TEST(NetWaitTest, WaitForSocketsRewritesListsWithReadyOnes) {
    LoopbackListener listener;
    Socket client = Net::kNoSocket, server = Net::kNoSocket;
    ASSERT_TRUE(Net::Connect("127.0.0.1", listener.port, &client, -1, -1, true));
    ASSERT_TRUE(Net::Accept(listener.socket, &server, nullptr));

    // An empty read list and a write list: only writability is waited for.
    Socket emptyRead[] = {Net::kNoSocket};
    Socket writeList[] = {client, Net::kNoSocket};
    // A new connection has an empty send buffer, so the client is writable at once.
    EXPECT_TRUE(Net::WaitForSockets(emptyRead, writeList, 1000000));
    EXPECT_EQ(emptyRead[0], Net::kNoSocket);
    EXPECT_EQ(writeList[0], client);
    EXPECT_EQ(writeList[1], Net::kNoSocket);

    // Nothing to read yet: time-out, lists emptied.
    Socket readList[] = {server, client, Net::kNoSocket};
    EXPECT_FALSE(Net::WaitForSockets(readList, nullptr, 20000));
    EXPECT_EQ(readList[0], Net::kNoSocket);

    ssize_t written = 0;
    Net::WriteDescriptor(client, "z", 1, &written);
    // A fresh list is needed because the previous wait overwrote the old one.
    Socket readList2[] = {client, server, Net::kNoSocket};
    Socket writeList2[] = {server, Net::kNoSocket};
    EXPECT_TRUE(Net::WaitForSockets(readList2, writeList2, 1000000));
    // The client comes first in the input but has nothing to read, so the server moves from index
    // 1 to 0 and the end mark follows at index 1.
    EXPECT_EQ(readList2[0], server);
    EXPECT_EQ(readList2[1], Net::kNoSocket);
    EXPECT_EQ(writeList2[0], server);

    Net::SocketSet readable, writable;
    // The 3 is the number of sockets that follow; a -1 among them counts but is skipped. The byte
    // sent above was never read, so the server is still readable.
    EXPECT_TRUE(Net::WaitAny(&readable, &writable, 1000000, 3, client, -1, server));
    EXPECT_EQ(readable.Count(), 1);
    EXPECT_TRUE(readable.Contains(server));
    EXPECT_TRUE(writable.Contains(server));
    EXPECT_TRUE(writable.Contains(client));
    EXPECT_FALSE(Net::WaitAny(&readable, &writable, 1000, 2, -1, -1)); // nothing given
    // The sets are emptied even when there was nothing to wait for, so the server from the
    // previous call is gone.
    EXPECT_EQ(readable.Count(), 0);

    Net::CloseSocket(&server);
    Net::CloseSocket(&client);
}

TEST(NetWaitTest, DescriptorsAboveOldSelectLimit) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // An fd_set holds descriptors 0 to 1023, so 1500 works only if waiting does not depend on one.
    const int high = 1500;
    // The limit is one above the highest usable number: a limit of 1500 ends at descriptor 1499.
    if (limit.rlim_cur <= rlim_t(high)) {
        rlimit raised = limit;
        raised.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
        if (raised.rlim_cur <= rlim_t(high) || setrlimit(RLIMIT_NOFILE, &raised) != 0)
            GTEST_SKIP() << "open-file limit too low";
    }
    LoopbackListener listener;
    Socket client = Net::kNoSocket, server = Net::kNoSocket;
    ASSERT_TRUE(Net::Connect("127.0.0.1", listener.port, &client, -1, -1, true));
    ASSERT_TRUE(Net::Accept(listener.socket, &server, nullptr));
    // Gives the connection a high number without opening 1500 files. Both descriptors now refer to
    // the same socket, and each needs its own close.
    Socket moved = dup2(server, high);
    ASSERT_EQ(moved, high);
    ssize_t written = 0;
    Net::WriteDescriptor(client, "q", 1, &written);
    Socket readList[] = {moved, Net::kNoSocket};
    EXPECT_TRUE(Net::WaitForSockets(readList, nullptr, 1000000));
    EXPECT_EQ(readList[0], high);
    Net::CloseSocket(&moved);
    Net::CloseSocket(&server);
    Net::CloseSocket(&client);
    // The limit applies to the whole process, so later tests would otherwise run with the raised
    // one.
    setrlimit(RLIMIT_NOFILE, &limit);
}

TEST(NetConcurrencyTest, FailuresAndResolvesFromManyThreads) {
    LoopbackListener busy;
    std::vector<std::thread> threads;
    std::atomic<int> resolved{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                Socket s = Net::kNoSocket;
                // Odd threads fail to bind on purpose, so error codes are written and read from
                // several threads at the same time. A failed Listen leaves no socket to close.
                if (t % 2)
                    Net::Listen(busy.port, &s, false, 1, -1, -1, true, false);
                sockaddr_in address{};
                if (Net::ResolveHostAddress(t % 2 ? "localhost" : "127.0.0.1", &address) &&
                    ntohl(address.sin_addr.s_addr) == INADDR_LOOPBACK)
                    ++resolved;
                (void)Net::GetLastError();
            }
        });
    }
    for (auto& t : threads)
        t.join();
    // 8 threads with 20 rounds each, all of which must resolve.
    EXPECT_EQ(resolved.load(), 160);
    // The failures happened on the worker threads but are read on this one, so the last error is
    // shared by all threads. The successful lookups after them did not clear it.
    EXPECT_EQ(Net::GetLastError(), Net::kErrorBind);
}
