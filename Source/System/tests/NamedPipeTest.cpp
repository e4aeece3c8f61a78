/*
 * Runs the Unix socket transport's server and client against each other and against hand-made byte
 * streams. The fixture starts the server in a thread, on a socket in a private temporary folder,
 * with a dispatcher that records what it is given and answers with an echo; the test client feeds
 * a list of requests to ClientSend. Raw socket helpers build frames themselves, a 4-byte length
 * and then the body, to send split, unfinished or oversized ones. Errors surface in two places,
 * the process-wide log hook and the dispatcher's LogError, and the tests check which one is used.
 * State shared with the server thread is read as copies taken under a lock.
 */
#include "System/NamedPipe.h"
#include "System/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Vantrell;
using NamedPipe::Peer;

namespace {

// ---- Log capture: the transport's hook and the dispatchers' LogError ----

std::mutex gLogMutex;
// Filled by the hook, possibly on the server's thread, and read by the tests, so access goes
// through gLogMutex.
std::vector<std::string> gHookLines;

// Copies the line into a string, so nothing depends on how long the caller's buffer lives.
void CaptureHook(const char* line) {
    std::lock_guard<std::mutex> lock(gLogMutex);
    gHookLines.push_back(line);
}

// Stores the unexpanded format with the errno, so tests can compare the message without the random
// folder name in it. It has a lock of its own because the server reports from its thread.
struct ErrorLog {
    std::mutex mutex;
    std::vector<std::pair<std::string, int>> entries; // format, errno

    void Add(const char* format, int error) {
        std::lock_guard<std::mutex> lock(mutex);
        entries.emplace_back(format, error);
    }
    std::vector<std::pair<std::string, int>> Get() {
        std::lock_guard<std::mutex> lock(mutex);
        return entries;
    }
};

// ---- A server dispatcher that keeps one request buffer, as the agent's does ----

class TestServer : public NamedPipe::Dispatcher {
public:
    explicit TestServer(std::string name) : name_(std::move(name)) {}

    // Appends to one buffer whichever peer the chunk came from. That works because the transport
    // delivers a message's chunks without another message in between, which
    // ConnectionsKeepTheirOwnBuffers checks.
    void OnData(const char* bytes, size_t length, bool last, const Peer& peer) override {
        std::lock_guard<std::mutex> lock(mutex_);
        buffer_.append(bytes, length);
        chunks_.push_back({length, last});
        peers_.push_back(peer);
        if (last) {
            messages_.push_back(buffer_);
            buffer_.clear();
        }
    }
    // Answers the newest message, so it relies on being called after a last chunk and before
    // another message is delivered; with no message yet, back() would have nothing to return.
    void GetReply(std::string& out) override {
        std::string message;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            message = messages_.back();
            // The wait gives up the lock, so a test can still read Messages() while the reply is
            // held. The message was copied first and does not change if more arrive.
            released_.wait(lock, [&] { return !holdReplies_; });
        }
        // Above 1 MiB the reply is just the size, which keeps the test at the message limit from
        // needing a reply over that limit. "big:" and a number asks for that many b's: "big:3"
        // gives "bbb".
        if (message.size() > (1u << 20))
            out = "size:" + std::to_string(message.size());
        else if (message.rfind("big:", 0) == 0)
            out.assign(std::strtoul(message.c_str() + 4, nullptr, 10), 'b');
        else
            out = "reply:" + message;
    }
    bool IsRunning() override { return running_.load(); }
    const char* GetName() override { return name_.c_str(); }
    void LogError(const char* format, const char*, int error) override { errors.Add(format, error); }

    // Sets a flag and returns at once. The server learns of it through IsRunning, so whoever needs
    // it to have ended must join its thread as well.
    void Stop() { running_ = false; }
    void HoldReplies() {
        std::lock_guard<std::mutex> lock(mutex_);
        holdReplies_ = true;
    }
    void ReleaseReplies() {
        {
            // The flag changes under the lock, so the waiting thread cannot miss it between its
            // test and going to sleep.
            std::lock_guard<std::mutex> lock(mutex_);
            holdReplies_ = false;
        }
        released_.notify_all();
    }
    std::vector<std::string> Messages() {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }
    std::vector<std::pair<size_t, bool>> Chunks() {
        std::lock_guard<std::mutex> lock(mutex_);
        return chunks_;
    }
    std::vector<Peer> Peers() {
        std::lock_guard<std::mutex> lock(mutex_);
        return peers_;
    }

    ErrorLog errors;

private:
    std::string name_;
    // Set by the test thread and read by the server's without mutex_, hence atomic.
    std::atomic<bool> running_{true};
    std::mutex mutex_;
    std::condition_variable released_;
    bool holdReplies_ = false;
    std::string buffer_;
    std::vector<std::string> messages_;
    std::vector<std::pair<size_t, bool>> chunks_;
    std::vector<Peer> peers_;
};

// ---- A client dispatcher that sends a list of requests ----

class TestClient : public NamedPipe::Dispatcher {
public:
    TestClient(std::string name, std::vector<std::string> requests)
        : name_(std::move(name)), requests_(std::move(requests)) {}

    // Needs no lock: the tests look at these fields after ClientSend has returned.
    void OnData(const char* bytes, size_t length, bool last, const Peer& peer) override {
        gathered_.append(bytes, length);
        chunks.push_back({length, last});
        this->peer = peer;
        if (last) {
            replies.push_back(gathered_);
            gathered_.clear();
        }
    }
    // On the client side the "reply" is the next request to send. It does not check the index, so
    // IsRunning has to be asked first; that turns false once the list is used up.
    void GetReply(std::string& out) override { out = requests_[next_++]; }
    bool IsRunning() override { return next_ < requests_.size(); }
    const char* GetName() override { return name_.c_str(); }
    void LogError(const char* format, const char*, int error) override { errors.Add(format, error); }

    std::vector<std::string> replies;
    std::vector<std::pair<size_t, bool>> chunks;
    Peer peer;
    ErrorLog errors;

private:
    std::string name_;
    std::vector<std::string> requests_;
    size_t next_ = 0;
    std::string gathered_;
};

// Callback for nftw. remove() handles files and empty folders alike, so the walk has to visit a
// folder's contents before the folder.
int RemoveEntry(const char* path, const struct stat*, int, FTW*) { return remove(path); }

// The length goes out in the machine's own byte order, as both ends run on the same host. "a"
// becomes 5 bytes: a length of 1 and the letter.
std::string Frame(const std::string& body) {
    uint32_t length = static_cast<uint32_t>(body.size());
    std::string framed(reinterpret_cast<const char*>(&length), 4);
    return framed + body;
}

// Returns -1 when nobody is listening, which is how StartServer polls. The address starts zeroed
// and the copy leaves out its last byte, so the path stays terminated.
int ConnectRaw(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// send may take just part of the data, so the loop goes on from where it stopped. MSG_NOSIGNAL
// turns a closed peer into an error instead of a SIGPIPE that would end the test program.
void SendRaw(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        done += size_t(n);
    }
}

// Reads exactly size bytes; false on end of stream or when nothing comes for 5 s.
bool ReadRaw(int fd, std::string* out, size_t size) {
    out->resize(size);
    size_t done = 0;
    while (done < size) {
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, 5000) <= 0)
            return false;
        ssize_t n = recv(fd, out->data() + done, size - done, 0);
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// A body of length 0 succeeds without reading further. If the peer ends the stream inside the
// prefix or the body, the result is false.
bool ReadFrame(int fd, std::string* body) {
    std::string header;
    if (!ReadRaw(fd, &header, 4))
        return false;
    uint32_t length;
    std::memcpy(&length, header.data(), 4);
    return ReadRaw(fd, body, length);
}

// True when the server closes the connection within 5 s.
bool ClosedByPeer(int fd) {
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, 5000) <= 0)
        return false;
    char byte;
    return recv(fd, &byte, 1, 0) <= 0; // end of stream, or a reset when our bytes went unread
}

// A null thread_ means that no server is running. server_ outlives its thread, so tests can read
// its records after StopServer.
class NamedPipeTest : public ::testing::Test {
protected:
    void SetUp() override {
        char folder[] = "/tmp/vantrell-pipe-XXXXXX";
        // mkdtemp creates the folder for its owner alone, which the listen socket needs: a folder
        // that others may write to is refused. The short path also leaves room in the socket
        // address.
        ASSERT_NE(mkdtemp(folder), nullptr);
        folder_ = folder;
        path_ = folder_ + "/Agent.pipe";
        {
            std::lock_guard<std::mutex> lock(gLogMutex);
            gHookLines.clear();
        }
        NamedPipe::SetLogHook(CaptureHook);
    }
    void TearDown() override {
        // The server is stopped first, since its thread could still call the hook that is taken
        // away next.
        StopServer();
        NamedPipe::SetLogHook(nullptr);
        // The deadline is process-wide, so a test that shortens it must not pass it on to the next
        // one.
        NamedPipe::SetMessageDeadline(0);
        // FTW_DEPTH visits contents before their folder, and FTW_PHYS keeps the walk from
        // following links out of it.
        nftw(folder_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    }

    // Starts the server thread and waits until its socket accepts connections.
    void StartServer() {
        server_ = std::make_unique<TestServer>(path_);
        ASSERT_TRUE(NamedPipe::StartServerThread(server_.get(), &thread_));
        // Up to 500 tries 2 ms apart, about one second. The probing connection is closed without a
        // byte sent, so it adds no message to the server's records.
        for (int i = 0; i < 500; ++i) {
            int fd = ConnectRaw(path_);
            if (fd >= 0) {
                close(fd);
                return;
            }
            usleep(2000);
        }
        FAIL() << "server did not come up";
    }
    // Can be called again after the server has stopped and then returns 0, as TearDown does after
    // tests that stop it themselves.
    uint32_t StopServer() {
        if (!thread_)
            return 0;
        server_->Stop();
        EXPECT_TRUE(Thread::Join(thread_));
        // Read between Join and Release: before the join the thread may not have set it, and after
        // the release the record is no longer ours.
        uint32_t result = thread_->result;
        Thread::Release(thread_);
        thread_ = nullptr;
        return result;
    }
    std::vector<std::string> HookLines() {
        std::lock_guard<std::mutex> lock(gLogMutex);
        return gHookLines;
    }

    std::string folder_, path_;
    std::unique_ptr<TestServer> server_;
    Thread::Record* thread_ = nullptr;
};

} // namespace

TEST_F(NamedPipeTest, ExchangeDeliversChunksRepliesAndPeer) {
    StartServer();
    std::string large(20000, 'x');
    TestClient client(path_, {"hello", large, "x"});
    EXPECT_EQ(NamedPipe::ClientSend(&client), 0);

    ASSERT_EQ(client.replies.size(), 3u);
    EXPECT_EQ(client.replies[0], "reply:hello");
    EXPECT_EQ(client.replies[1], "reply:" + large);
    EXPECT_EQ(client.replies[2], "reply:x");
    // The client hands replies over in chunks of at most 16384 bytes too.
    std::vector<std::pair<size_t, bool>> expectClient = {{11, true}, {16384, false}, {3622, true}, {7, true}};
    // "reply:" adds 6 characters, so the large answer is 20006 bytes and arrives as 16384 + 3622.
    // The short ones are 11 and 7 bytes and fit in one chunk.
    EXPECT_EQ(client.chunks, expectClient);
    EXPECT_EQ(client.peer.pid, getpid());
    EXPECT_TRUE(client.errors.Get().empty());

    auto chunks = server_->Chunks();
    std::vector<std::pair<size_t, bool>> expectServer = {{5, true}, {16384, false}, {3616, true}, {1, true}};
    // On the server's side the request has no added text: 20000 = 16384 + 3616.
    EXPECT_EQ(chunks, expectServer);
    for (const Peer& peer : server_->Peers()) {
        EXPECT_TRUE(peer.known);
        // Client and server run in one process, so the peer's pid is our own.
        EXPECT_EQ(peer.pid, getpid());
        EXPECT_EQ(peer.uid, getuid());
        EXPECT_EQ(peer.gid, getgid());
    }
    EXPECT_EQ(StopServer(), 0u);
    EXPECT_TRUE(server_->errors.Get().empty());
    struct stat gone {};
    EXPECT_NE(lstat(path_.c_str(), &gone), 0); // the socket file is removed on stop
}

TEST_F(NamedPipeTest, EmptyAndSplitFramesOnTheWire) {
    StartServer();
    int fd = ConnectRaw(path_);
    ASSERT_GE(fd, 0);
    // A request of length 0 gets no reply: the next reply belongs to "a".
    SendRaw(fd, Frame(""));
    SendRaw(fd, Frame("a"));
    std::string reply;
    ASSERT_TRUE(ReadFrame(fd, &reply));
    EXPECT_EQ(reply, "reply:a");

    // A length prefix and body that arrive in pieces make one message.
    std::string framed = Frame("split");
    // The frame has 9 bytes and is cut into 2, 4 and 3: the first cut falls inside the length
    // prefix, the second after "sp". The pauses give the server a chance to read the pieces one by
    // one.
    SendRaw(fd, framed.substr(0, 2));
    usleep(20000);
    SendRaw(fd, framed.substr(2, 4));
    usleep(20000);
    SendRaw(fd, framed.substr(6));
    ASSERT_TRUE(ReadFrame(fd, &reply));
    EXPECT_EQ(reply, "reply:split");
    close(fd);

    // The empty frame must not appear here either, so it is swallowed before a message is
    // recorded.
    EXPECT_EQ(server_->Messages(), (std::vector<std::string>{"a", "split"}));
}

// Chunks of two connections never mix, so a dispatcher with one buffer sees whole messages,
// and a peer that leaves mid-message leaves nothing behind for the next one.
TEST_F(NamedPipeTest, ConnectionsKeepTheirOwnBuffers) {
    StartServer();
    std::string longMessage(40000, 'L');
    std::string framedLong = Frame(longMessage);

    int a = ConnectRaw(path_), b = ConnectRaw(path_), c = ConnectRaw(path_);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_GE(c, 0);
    // 20000 bytes are more than one chunk of 16384. If chunks were handed over as they arrive,
    // this part would already sit in the dispatcher's buffer when "short" comes in on b.
    SendRaw(a, framedLong.substr(0, 20000));
    // Announces 30000 bytes but sends 96 of them after the prefix, so this message cannot be
    // completed.
    SendRaw(c, Frame(std::string(30000, 'C')).substr(0, 100));
    usleep(20000);
    close(c); // gone mid-message
    SendRaw(b, Frame("short"));
    std::string reply;
    ASSERT_TRUE(ReadFrame(b, &reply));
    EXPECT_EQ(reply, "reply:short");
    SendRaw(a, framedLong.substr(20000));
    ASSERT_TRUE(ReadFrame(a, &reply));
    EXPECT_EQ(reply, "reply:" + longMessage);
    close(a);
    close(b);

    // Messages are listed in the order they were completed, not begun: a started first but
    // finishes after b, and c's part is missing.
    EXPECT_EQ(server_->Messages(), (std::vector<std::string>{"short", longMessage}));
    EXPECT_EQ(StopServer(), 0u);
    EXPECT_TRUE(server_->errors.Get().empty()); // peers that leave are dropped silently
}

TEST_F(NamedPipeTest, OversizedMessageDropsOnlyThatClient) {
    StartServer();
    int bad = ConnectRaw(path_);
    ASSERT_GE(bad, 0);
    uint32_t length = NamedPipe::kMaxMessageSize + 1;
    // Three bytes follow a prefix that announces one more than the limit, so the server has to
    // refuse on the length alone, without waiting for the body.
    SendRaw(bad, std::string(reinterpret_cast<const char*>(&length), 4) + "xyz");
    EXPECT_TRUE(ClosedByPeer(bad));
    close(bad);

    auto lines = HookLines();
    // One line for one refusal. The hook gets it rather than the dispatcher, and the line brings
    // its own newline.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("over the limit"), std::string::npos);
    EXPECT_EQ(lines[0].back(), '\n');

    TestClient client(path_, {"still here"});
    EXPECT_EQ(NamedPipe::ClientSend(&client), 0);
    ASSERT_EQ(client.replies.size(), 1u);
    EXPECT_EQ(client.replies[0], "reply:still here");

    // Exactly at the limit is accepted.
    int edge = ConnectRaw(path_);
    ASSERT_GE(edge, 0);
    std::string atLimit(NamedPipe::kMaxMessageSize, 'm');
    // Sent from a second thread, so the test is already waiting for the reply while the large
    // frame is still on its way.
    std::thread writer([&] { SendRaw(edge, Frame(atLimit)); });
    std::string reply;
    EXPECT_TRUE(ReadFrame(edge, &reply));
    writer.join();
    // The test server answers a message this large with its size, which shows that the full length
    // arrived.
    EXPECT_EQ(reply, "size:" + std::to_string(NamedPipe::kMaxMessageSize));
    close(edge);
}

TEST_F(NamedPipeTest, UnfinishedMessageIsDroppedAfterTheDeadline) {
    // Set before the server starts, so it holds from the first connection on.
    NamedPipe::SetMessageDeadline(150);
    StartServer();
    int slow = ConnectRaw(path_);
    ASSERT_GE(slow, 0);
    // Seven bytes are the complete prefix and "nev", so the server knows that a message has begun
    // and waits for the rest.
    SendRaw(slow, Frame("never finished").substr(0, 7));
    EXPECT_TRUE(ClosedByPeer(slow));
    close(slow);
    auto lines = HookLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("to send a message"), std::string::npos);

    // An idle connection between messages is not late.
    int idle = ConnectRaw(path_);
    ASSERT_GE(idle, 0);
    // 400 ms is well past the 150 ms deadline. The connection survives because the time counts for
    // a message that has begun, not for silence between two.
    usleep(400000);
    SendRaw(idle, Frame("late but fine"));
    std::string reply;
    ASSERT_TRUE(ReadFrame(idle, &reply));
    EXPECT_EQ(reply, "reply:late but fine");
    close(idle);
}

// A client that does not read its large reply does not hold up the others.
TEST_F(NamedPipeTest, SlowReaderDoesNotBlockOtherClients) {
    StartServer();
    int slow = ConnectRaw(path_);
    ASSERT_GE(slow, 0);
    const size_t bigSize = 8u << 20;
    // Asks for a reply of 8 MiB, meant to be more than the socket buffers take, so the server
    // cannot finish writing until this client reads.
    SendRaw(slow, Frame("big:" + std::to_string(bigSize)));
    SendRaw(slow, Frame("after big")); // waits in the kernel until the big reply is taken
    usleep(50000);

    TestClient quick(path_, {"quick"});
    EXPECT_EQ(NamedPipe::ClientSend(&quick), 0);
    ASSERT_EQ(quick.replies.size(), 1u);
    EXPECT_EQ(quick.replies[0], "reply:quick");

    std::string reply;
    ASSERT_TRUE(ReadFrame(slow, &reply));
    EXPECT_EQ(reply, std::string(bigSize, 'b'));
    // The second request on this connection was not lost while its first reply was stuck, and the
    // answers come in the order of the requests.
    ASSERT_TRUE(ReadFrame(slow, &reply));
    EXPECT_EQ(reply, "reply:after big");
    close(slow);
}

TEST_F(NamedPipeTest, WriteFailureIsReportedAndServingGoesOn) {
    StartServer();
    // Holds the answer back so that the client can be gone before the server tries to write;
    // otherwise the reply might slip into the socket buffer without an error.
    server_->HoldReplies();
    int gone = ConnectRaw(path_);
    ASSERT_GE(gone, 0);
    SendRaw(gone, Frame("nobody will read this"));
    // Waits up to about a second for the request to be delivered. A close before that could count
    // as a peer leaving instead of a failed write.
    for (int i = 0; i < 500 && server_->Messages().empty(); ++i)
        usleep(2000);
    close(gone);
    server_->ReleaseReplies();

    TestClient client(path_, {"next"});
    EXPECT_EQ(NamedPipe::ClientSend(&client), 0);
    ASSERT_EQ(client.replies.size(), 1u);
    auto errors = server_->errors.Get();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].first, "Error writing to pipe (%s). Errno: %d\n");
    // EPIPE comes back as an error code; had the signal been raised with its default action, the
    // test program would have ended.
    EXPECT_EQ(errors[0].second, EPIPE);
}

TEST_F(NamedPipeTest, ManyClientsAtOnce) {
    StartServer();
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            std::vector<std::string> requests;
            // The padding grows with the thread number, from nothing to 7 * 5000 = 35000
            // characters, so one-chunk messages compete with messages of three chunks.
            for (int i = 0; i < 20; ++i)
                requests.push_back(std::to_string(t) + ":" + std::to_string(i) + std::string(size_t(t) * 5000, 'p'));
            TestClient client(path_, requests);
            // Leaving early skips the increment, so a mismatch in a worker thread shows up as a
            // count below 8 after the join.
            if (NamedPipe::ClientSend(&client) != 0 || client.replies.size() != requests.size())
                return;
            for (size_t i = 0; i < requests.size(); ++i)
                if (client.replies[i] != "reply:" + requests[i])
                    return;
            ++good;
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(good.load(), 8);
    // 8 clients with 20 requests each.
    EXPECT_EQ(server_->Messages().size(), 160u);
}

TEST_F(NamedPipeTest, SocketFileIsPrivateAndUmaskStays) {
    // With an empty umask nothing is taken from a new file's mode, so the 0600 checked below has
    // to come from CreateListenSocket itself.
    mode_t old = umask(0);
    int fd = NamedPipe::CreateListenSocket(path_.c_str());
    // umask returns the value it replaces, so this one call restores the old mask and shows what
    // was in force after the socket was made.
    mode_t during = umask(old);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(during, 0u); // the umask was left alone
    struct stat info {};
    ASSERT_EQ(lstat(path_.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Closing a Unix socket does not remove its file, which leaves a stale one at the path for the
    // next part.
    close(fd);

    // The stale socket file left behind is replaced by the next server.
    StartServer();
    TestClient client(path_, {"fresh"});
    EXPECT_EQ(NamedPipe::ClientSend(&client), 0);
    ASSERT_EQ(lstat(path_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(NamedPipeTest, UnsafePlacesAreRefused) {
    // Something other than a socket at the path is never removed.
    FILE* file = fopen(path_.c_str(), "w");
    ASSERT_NE(file, nullptr);
    fclose(file);
    errno = 0;
    // The path holds an ordinary file, so the call must fail and leave it there. errno was zeroed
    // before, so the value read next comes from this call.
    EXPECT_EQ(NamedPipe::CreateListenSocket(path_.c_str()), -1);
    EXPECT_EQ(errno, EADDRINUSE);
    struct stat info {};
    ASSERT_EQ(lstat(path_.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));

    TestServer server(path_);
    // Runs on the test's own thread: the loop returns at once because its socket cannot be
    // created.
    EXPECT_EQ(NamedPipe::ServerLoop(&server), -1);
    auto errors = server.errors.Get();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].first, "Error creating pipe (%s). Errno: %d\n");
    EXPECT_EQ(errors[0].second, EADDRINUSE);
    unlink(path_.c_str());

    // A path too long for a socket address is refused, not cut.
    std::string longPath = folder_ + "/" + std::string(sizeof(sockaddr_un::sun_path), 'n');
    errno = 0;
    EXPECT_EQ(NamedPipe::CreateListenSocket(longPath.c_str()), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    std::string longest = folder_ + "/";
    // Fills the path to one byte less than the address field, which leaves room for the
    // terminating zero.
    longest += std::string(sizeof(sockaddr_un::sun_path) - 1 - longest.size(), 'k');
    int fd = NamedPipe::CreateListenSocket(longest.c_str());
    EXPECT_GE(fd, 0); // the longest path that fits works
    close(fd);
    TestClient tooLong(longPath, {"x"});
    // The client applies the same length check and reports it through its dispatcher, not through
    // the hook.
    EXPECT_EQ(NamedPipe::ClientSend(&tooLong), -1);
    ASSERT_EQ(tooLong.errors.Get().size(), 1u);
    EXPECT_EQ(tooLong.errors.Get()[0].second, ENAMETOOLONG);

    // A folder that anyone may write to is refused.
    ASSERT_EQ(chmod(folder_.c_str(), 0777), 0);
    errno = 0;
    EXPECT_EQ(NamedPipe::CreateListenSocket(path_.c_str()), -1);
    EXPECT_EQ(errno, EPERM);
    chmod(folder_.c_str(), 0700);
}

TEST_F(NamedPipeTest, ClientFailures) {
    // No server.
    TestClient nobody(path_, {"x"});
    // No socket file exists yet at the path, hence ENOENT below.
    EXPECT_EQ(NamedPipe::ClientSend(&nobody), -1);
    auto errors = nobody.errors.Get();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].first, "Error connecting pipe (%s). Errno: %d\n");
    EXPECT_EQ(errors[0].second, ENOENT);

    // A request over the limit is not sent.
    StartServer();
    // One byte over the limit. The client itself has to refuse it, and the server's empty list
    // shows that no such message was delivered.
    TestClient huge(path_, {std::string(NamedPipe::kMaxMessageSize + 1, 'h')});
    EXPECT_EQ(NamedPipe::ClientSend(&huge), -1);
    EXPECT_TRUE(server_->Messages().empty());
    // Frees the path for the scripted peers below, which listen on it themselves.
    StopServer();

    // A server that answers once, then announces an oversized reply, then hangs up.
    struct Script {
        std::string second;
    };
    // Three ways for the second reply to go wrong: no reply at all, a prefix over the limit, and a
    // body that breaks off.
    for (const Script& script : {Script{"close"}, Script{"oversize"}, Script{"half"}}) {
        int listening = NamedPipe::CreateListenSocket(path_.c_str());
        ASSERT_GE(listening, 0);
        std::thread peer([&] {
            int fd = accept(listening, nullptr, nullptr);
            std::string request;
            ReadFrame(fd, &request);
            SendRaw(fd, Frame("first"));
            // The second request is read before anything goes wrong, so the client is waiting for
            // its reply by then. Unread bytes at the close could turn a plain end of stream into a
            // reset.
            ReadFrame(fd, &request);
            if (script.second == "oversize") {
                uint32_t length = NamedPipe::kMaxMessageSize + 1;
                SendRaw(fd, std::string(reinterpret_cast<const char*>(&length), 4));
            } else if (script.second == "half") {
                // The frame has 14 bytes; 9 of them are the prefix and half of the ten digits.
                SendRaw(fd, Frame("0123456789").substr(0, 9));
            }
            close(fd);
        });
        TestClient client(path_, {"one", "two", "three"});
        EXPECT_EQ(NamedPipe::ClientSend(&client), -1) << script.second;
        peer.join();
        close(listening);
        unlink(path_.c_str());
        // The reply from before the failure is kept, and the broken one is not passed on as a
        // message.
        ASSERT_EQ(client.replies, std::vector<std::string>{"first"}) << script.second;
        errors = client.errors.Get();
        ASSERT_EQ(errors.size(), 1u);
        // An oversized length counts as a read error, while a missing or broken-off reply counts
        // as a disconnect.
        if (script.second == "oversize")
            EXPECT_EQ(errors[0].first, "Error reading from pipe (%s). Errno: %d\n");
        else
            EXPECT_EQ(errors[0].first, "Pipe (%s) disconnected. Errno: %d\n") << script.second;
    }
}

// An empty request works as an end mark: ClientSend returns success and "never sent" stays in the
// list. The server leaves empty frames unanswered, so waiting for a reply to one would not end.
TEST_F(NamedPipeTest, EmptyRequestEndsTheExchange) {
    StartServer();
    TestClient client(path_, {"a", "", "never sent"});
    EXPECT_EQ(NamedPipe::ClientSend(&client), 0);
    EXPECT_EQ(client.replies, std::vector<std::string>{"reply:a"});
    EXPECT_EQ(server_->Messages(), std::vector<std::string>{"a"});
}

TEST_F(NamedPipeTest, MakeUniqueFile) {
    char first[1024], second[1024];
    ASSERT_TRUE(NamedPipe::MakeUniqueFile(folder_.c_str(), "tmp.", first, sizeof(first)));
    // The trailing slash must not lead to a double one, which the length check below would miss as
    // it looks at the first name.
    ASSERT_TRUE(NamedPipe::MakeUniqueFile((folder_ + "/").c_str(), "tmp.", second, sizeof(second)));
    EXPECT_STRNE(first, second);
    std::string expectPrefix = folder_ + "/tmp.";
    EXPECT_EQ(std::string(first).rfind(expectPrefix, 0), 0u);
    // The unique part is 8 characters long, right after the given prefix.
    EXPECT_EQ(std::strlen(first), expectPrefix.size() + 8);
    struct stat info {};
    ASSERT_EQ(stat(first, &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Too small for the folder's path alone, so the call has to fail rather than cut the name.
    char small[16];
    EXPECT_FALSE(NamedPipe::MakeUniqueFile(folder_.c_str(), "tmp.", small, sizeof(small)));
    std::string deep(1100, 'd');
    // 1100 characters do not fit into the 1024-byte buffer, whatever the folder.
    EXPECT_FALSE(NamedPipe::MakeUniqueFile(folder_.c_str(), deep.c_str(), first, sizeof(first)));
    // The folder is not created on demand, so a missing one makes the call fail.
    EXPECT_FALSE(NamedPipe::MakeUniqueFile((folder_ + "/missing").c_str(), "tmp.", first, sizeof(first)));
}
