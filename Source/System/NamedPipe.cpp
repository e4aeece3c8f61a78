/*
 * Carries requests and replies between local processes over a Unix-domain stream socket, a message
 * being a 4-byte length in host byte order followed by that many bytes. The server waits on an
 * event queue, gathers a request in Receive, hands it to the dispatcher in Dispatch and pushes the
 * reply out in Send, so a connection has one request in progress at a time. Progress is kept in
 * the Client record, which lets a transfer stop and resume at any byte. ClientSend speaks the same
 * framing with calls that wait for completion, taking its requests from GetReply and passing
 * replies to OnData.
 */
#include "System/NamedPipe.h"

#include "System/Platform/SocketSend.h"
#include "System/Strings.h"
#include "System/Thread.h"
#include "System/Time.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace Vantrell::NamedPipe {

namespace {

constexpr size_t kReadStep = 65536;            // largest single read into a message buffer
constexpr size_t kKeptBufferCapacity = 1u << 20; // larger buffers are freed after their message
constexpr int kReadsPerEvent = 64;             // fairness between connections
// Bounds both the events taken from one wait and the connections accepted per wake-up of the
// listener.
constexpr int kEventBatch = 16;

void DefaultLog(const char* line) {
    fputs(line, stderr);
    fflush(stderr);
}

// Null stands for DefaultLog. Atomic because a hook may be installed while a server thread is
// logging.
std::atomic<LogHook> gLogHook{nullptr};
std::atomic<uint32_t> gMessageDeadline{kMessageDeadlineMs};

void LogLine(const char* format, ...) VANTRELL_PRINTF(1, 2);
void LogLine(const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    String::VFormat(line, sizeof(line), format, args);
    va_end(args);
    // The hook is loaded once into a local, so a concurrent SetLogHook cannot turn it null between
    // the test and the call.
    LogHook hook = gLogHook.load();
    (hook ? hook : DefaultLog)(line);
}

// Fills a socket address with path; false (ENAMETOOLONG / EINVAL) when it does not fit.
bool MakeAddress(const char* path, sockaddr_un* address, socklen_t* length) {
    *address = sockaddr_un{};
    address->sun_family = AF_UNIX;
    size_t size = path ? strlen(path) : 0;
    if (size == 0) {
        errno = EINVAL;
        return false;
    }
    // The comparison is >= because the terminating zero must fit in sun_path too; the copy below
    // takes size + 1 bytes.
    if (size >= sizeof(address->sun_path)) {
        errno = ENAMETOOLONG;
        return false;
    }
    memcpy(address->sun_path, path, size + 1);
    *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + size + 1);
    return true;
}

// The folder that holds path must exist and must not be writable by everyone.
bool FolderIsSafe(const char* path) {
    const char* slash = strrchr(path, '/');
    // "a.sock" gives ".", "/a.sock" gives "/", and "/run/app/a.sock" gives "/run/app".
    std::string folder = !slash ? std::string(".") : slash == path ? std::string("/") : std::string(path, slash);
    struct stat info {};
    if (stat(folder.c_str(), &info) != 0)
        return false;
    if (!S_ISDIR(info.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    // The sticky bit makes no difference: a socket placed directly in a folder of mode 1777 is
    // refused as well. Setting errno matters because the callers report it.
    if (info.st_mode & S_IWOTH) {
        errno = EPERM;
        return false;
    }
    return true;
}

// Owns one descriptor and closes it on scope exit unless release() handed it over. The destructor
// restores errno, since callers such as Server::Run print it after the failing function has
// already unwound.
class ScopedFd {
public:
    explicit ScopedFd(int fd) : fd_(fd) {}
    ~ScopedFd() {
        if (fd_ >= 0) {
            int saved = errno;
            close(fd_);
            errno = saved;
        }
    }
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

bool IsRetryable(int error) { return error == EINTR || error == EAGAIN || error == EWOULDBLOCK; }

// Waits without a time limit. The result is not looked at, because the caller simply repeats its
// send or recv, which reports any real error.
void WaitReady(int fd, short events) {
    pollfd entry{fd, events, 0};
    poll(&entry, 1, -1);
}

// Blocking-style helpers of the client: loop until complete, retrying only EINTR/EAGAIN.
bool WriteAll(int fd, const uint8_t* header, const std::string& body) {
    // The header counts as the first 4 bytes of the total, so one counter covers both pieces. With
    // done at 2, the call offers header bytes 2 and 3 and the whole body; with done at 10, it
    // offers the body from byte 6.
    size_t total = 4 + body.size(), done = 0;
    while (done < total) {
        iovec pieces[2];
        int count = 0;
        if (done < 4)
            pieces[count++] = {const_cast<uint8_t*>(header) + done, 4 - done};
        size_t bodyDone = done > 4 ? done - 4 : 0;
        if (bodyDone < body.size())
            pieces[count++] = {const_cast<char*>(body.data()) + bodyDone, body.size() - bodyDone};
        ssize_t n = Platform::SendVectorNoSignal(fd, pieces, count);
        if (n < 0) {
            if (!IsRetryable(errno))
                return false;
            if (errno != EINTR)
                WaitReady(fd, POLLOUT);
            continue;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// 1: all size bytes read; 0: the peer closed first; -1: error (errno set).
int ReadAll(int fd, void* buffer, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = recv(fd, static_cast<char*>(buffer) + done, size - done, 0);
        if (n < 0) {
            if (!IsRetryable(errno))
                return -1;
            if (errno != EINTR)
                WaitReady(fd, POLLIN);
            continue;
        }
        if (n == 0)
            return 0;
        done += static_cast<size_t>(n);
    }
    return 1;
}

// ---- Server ----

class Server {
public:
    explicit Server(Dispatcher* dispatcher) : dispatcher_(dispatcher), name_(dispatcher->GetName()) {}
    ~Server();
    int Run();

private:
    // After kRemoved the Client has been destroyed and its pointer must not be used again.
    enum class Outcome { kKeep, kRemoved };

    Client* Find(int fd);
    void Drop(Client* client) { RemoveClient(queue_, clients_, client); }
    bool AcceptPending(); // false on a fatal failure, already reported
    Outcome Receive(Client* client);
    Outcome Dispatch(Client* client);
    Outcome Send(Client* client);
    void Sweep(uint32_t now);

    Dispatcher* dispatcher_;
    const char* name_;
    int listening_ = -1;
    // Device and inode of the socket file as bound, compared in the destructor so that a file
    // since put at the same path by another server is left alone.
    struct stat socketFile_ {};
    bool haveSocketFile_ = false;
    Platform::EventQueue queue_;
    ClientList clients_;
    // True only while the listener is really unwatched; Sweep resumes it after at least one poll
    // interval.
    bool listenerPaused_ = false;
    uint32_t pausedAt_ = 0;
};

Server::~Server() {
    for (auto& client : clients_)
        close(client->fd);
    clients_.clear();
    queue_.Close();
    if (listening_ >= 0)
        close(listening_);
    // Remove the socket file only if it is still the one this server made.
    struct stat now {};
    if (haveSocketFile_ && lstat(name_, &now) == 0 && S_ISSOCK(now.st_mode) &&
        now.st_dev == socketFile_.st_dev && now.st_ino == socketFile_.st_ino)
        unlink(name_);
}

Client* Server::Find(int fd) {
    for (auto& client : clients_)
        if (client->fd == fd)
            return client.get();
    return nullptr;
}

// Returns 0 once the dispatcher stops running and -1 after a failure it has reported. Cleanup is
// left to the destructor on every path.
int Server::Run() {
    listening_ = CreateListenSocket(name_);
    if (listening_ < 0) {
        dispatcher_->LogError("Error creating pipe (%s). Errno: %d\n", name_, errno);
        return -1;
    }
    haveSocketFile_ = lstat(name_, &socketFile_) == 0;
    int flags = fcntl(listening_, F_GETFL, 0);
    // AcceptPending calls accept until nothing is left, so a blocking listener would hang the
    // whole loop there.
    fcntl(listening_, F_SETFL, flags | O_NONBLOCK);
    if (!queue_.Create() || !queue_.Add(listening_, true, false)) {
        dispatcher_->LogError("Error with pipe (%s) event (1). Errno: %d\n", name_, errno);
        return -1;
    }

    Platform::QueueEvent events[kEventBatch];
    uint32_t lastSweep = Time::GetTickCount();
    while (dispatcher_->IsRunning()) {
        // The timeout makes the loop come round without traffic too, so that IsRunning is checked
        // again and Sweep gets its turn.
        int count = queue_.Wait(events, kEventBatch, kPollIntervalMs);
        if (count < 0) {
            dispatcher_->LogError("Error with pipe (%s) event (2). Errno: %d\n", name_, errno);
            return -1;
        }
        for (int i = 0; i < count; ++i) {
            if (events[i].fd == listening_) {
                if (!AcceptPending())
                    return -1;
                continue;
            }
            Client* client = Find(events[i].fd);
            // An event whose descriptor belongs to no client in the list is skipped.
            if (!client)
                continue;
            // While a reply is pending, either flag leads to Send and not to Receive: reading
            // another request now could reach Dispatch, which clears the reply that is only partly
            // sent.
            if (client->sending) {
                if (events[i].writable || events[i].readable)
                    Send(client);
            } else if (events[i].readable) {
                Receive(client);
            }
        }
        uint32_t now = Time::GetTickCount();
        // The tick check keeps steady traffic from running a sweep on every wake-up.
        if (Time::TickDelta(lastSweep, now) >= uint32_t(kPollIntervalMs)) {
            lastSweep = now;
            Sweep(now);
        }
    }
    return 0;
}

bool Server::AcceptPending() {
    for (int i = 0; i < kEventBatch; ++i) {
        Client* client = AcceptClient(listening_, clients_);
        if (!client) {
            // The listed errors mean that no connection is waiting or that one vanished before it
            // was accepted, so watching simply goes on.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
                // Out of descriptors or the like: stop watching the listener for a moment
                // rather than waking at once, over and over.
                listenerPaused_ = queue_.Modify(listening_, false, false);
                pausedAt_ = Time::GetTickCount();
            }
            return true;
        }
        if (!queue_.Add(client->fd, true, false)) {
            dispatcher_->LogError("Error with pipe (%s) event (3). Errno: %d\n", name_, errno);
            return false;
        }
    }
    return true;
}

// Advances the request by whatever bytes are there. expected is 0 while the 4-byte header is being
// read and otherwise holds the body bytes still missing. The 64 reads per event, at most 65536
// bytes each, cap one connection's turn at 4 MiB, after which the others are served.
Server::Outcome Server::Receive(Client* client) {
    for (int reads = 0; reads < kReadsPerEvent; ++reads) {
        ssize_t n;
        size_t have = 0;
        if (client->expected == 0) {
            n = recv(client->fd, client->header + client->headerBytes, 4 - client->headerBytes, 0);
        } else {
            have = client->message.size();
            size_t want = std::min<size_t>(client->expected, kReadStep);
            client->message.resize(have + want);
            n = recv(client->fd, client->message.data() + have, want, 0);
            // Cuts the string back to the bytes received, so message.size() stays the true fill
            // level even when recv failed.
            client->message.resize(have + (n > 0 ? size_t(n) : 0));
        }
        if (n < 0) {
            int error = errno;
            if (error == EINTR)
                continue;
            if (error == EAGAIN || error == EWOULDBLOCK)
                return Outcome::kKeep;
            if (error != ECONNRESET)
                dispatcher_->LogError("Error reading from pipe (%s). Errno: %d\n", name_, error);
            Drop(client);
            return Outcome::kRemoved;
        }
        // Each recv above asks for at least one byte, so 0 can only mean that the peer closed.
        if (n == 0) { // the peer closed its end
            Drop(client);
            return Outcome::kRemoved;
        }

        if (client->expected == 0) {
            // The deadline clock starts with the first header byte, not at connect, so an idle
            // connection is never late.
            if (client->headerBytes == 0)
                client->messageStart = Time::GetTickCount();
            client->headerBytes += static_cast<uint32_t>(n);
            if (client->headerBytes < 4)
                continue;
            client->headerBytes = 0;
            uint32_t length;
            memcpy(&length, client->header, 4);
            if (length == 0)
                continue; // an empty request gets no reply
            if (length > kMaxMessageSize) {
                LogLine("Pipe (%s): message of %u bytes from pid %d is over the limit of %u bytes; "
                        "client dropped\n", name_, length, int(client->peer.pid), kMaxMessageSize);
                Drop(client);
                return Outcome::kRemoved;
            }
            client->expected = length;
            client->message.clear();
            // Reserves 64 KiB at most, whatever the header claims; beyond that the buffer grows
            // only as data arrives. A body of 100000 bytes takes at least two reads, of up to
            // 65536 and 34464 bytes.
            client->message.reserve(std::min<size_t>(length, kReadStep));
            continue;
        }

        client->expected -= static_cast<uint32_t>(n);
        if (client->expected == 0)
            return Dispatch(client); // one message per wake-up; the queue reports the rest
    }
    return Outcome::kKeep;
}

// Hands the complete request to the dispatcher in chunks of up to kChunkSize, the last one
// flagged, then collects the reply and tries to send it at once. Called only when no reply is
// pending.
Server::Outcome Server::Dispatch(Client* client) {
    const char* data = client->message.data();
    size_t total = client->message.size(), offset = 0;
    do {
        size_t n = std::min(kChunkSize, total - offset);
        offset += n;
        dispatcher_->OnData(data + offset - n, n, offset == total, client->peer);
    } while (offset < total);

    client->reply.clear();
    dispatcher_->GetReply(client->reply);
    // clear() keeps the capacity, which suits the next request; swapping with an empty string
    // really gives a large buffer back.
    if (client->message.capacity() > kKeptBufferCapacity)
        std::string().swap(client->message);
    else
        client->message.clear();

    if (client->reply.size() > kMaxMessageSize) {
        LogLine("Pipe (%s): reply of %zu bytes is over the limit of %u bytes; client dropped\n", name_,
                client->reply.size(), kMaxMessageSize);
        Drop(client);
        return Outcome::kRemoved;
    }
    uint32_t length = static_cast<uint32_t>(client->reply.size());
    memcpy(client->replyHeader, &length, 4);
    // Counts header and body together, from 0 to 4 + reply.size(), and is what lets Send resume.
    client->replySent = 0;
    client->sendStart = Time::GetTickCount();
    return Send(client);
}

// Writes as much of the pending reply as the socket takes. While a reply waits for room the
// connection is watched for writability only, so its next request waits in the kernel.
Server::Outcome Server::Send(Client* client) {
    size_t bodySize = client->reply.size(), total = 4 + bodySize;
    while (client->replySent < total) {
        iovec pieces[2];
        int count = 0;
        size_t sent = client->replySent;
        if (sent < 4)
            pieces[count++] = {client->replyHeader + sent, 4 - sent};
        size_t bodySent = sent > 4 ? sent - 4 : 0;
        if (bodySent < bodySize)
            pieces[count++] = {client->reply.data() + bodySent, bodySize - bodySent};
        ssize_t n = Platform::SendVectorNoSignal(client->fd, pieces, count);
        if (n < 0) {
            int error = errno;
            if (error == EINTR)
                continue;
            if (error == EAGAIN || error == EWOULDBLOCK) {
                // The switch to writability is made once, on the first full socket; later wake-ups
                // find sending already set. The flag is set only after Modify succeeded, so it
                // matches what the queue watches.
                if (!client->sending) {
                    if (!queue_.Modify(client->fd, false, true)) {
                        dispatcher_->LogError("Error with pipe (%s) event (3). Errno: %d\n", name_, errno);
                        Drop(client);
                        return Outcome::kRemoved;
                    }
                    client->sending = true;
                }
                return Outcome::kKeep;
            }
            dispatcher_->LogError("Error writing to pipe (%s). Errno: %d\n", name_, error);
            Drop(client);
            return Outcome::kRemoved;
        }
        client->replySent += static_cast<size_t>(n);
    }
    std::string().swap(client->reply);
    // A reply that went out in the first attempt never changed the watch, so there is nothing to
    // switch back.
    if (client->sending) {
        client->sending = false;
        if (!queue_.Modify(client->fd, true, false)) {
            dispatcher_->LogError("Error with pipe (%s) event (3). Errno: %d\n", name_, errno);
            Drop(client);
            return Outcome::kRemoved;
        }
    }
    return Outcome::kKeep;
}

// Drops connections whose message has been under way longer than the deadline, and lets
// a paused listener be watched again.
void Server::Sweep(uint32_t now) {
    // If Modify fails, the flag stays true and the next sweep tries again.
    if (listenerPaused_ && Time::TickDelta(pausedAt_, now) >= uint32_t(kPollIntervalMs))
        listenerPaused_ = !queue_.Modify(listening_, true, false);
    uint32_t deadline = gMessageDeadline.load();
    for (size_t i = 0; i < clients_.size();) {
        Client* client = clients_[i].get();
        // One clock covers the whole message: trickling bytes does not extend the deadline.
        bool receiving = client->headerBytes > 0 || client->expected > 0;
        bool late = (receiving && Time::TickDelta(client->messageStart, now) >= deadline) ||
                    (client->sending && Time::TickDelta(client->sendStart, now) >= deadline);
        if (!late) {
            ++i;
            continue;
        }
        LogLine("Pipe (%s): pid %d took over %u ms to %s a message; client dropped\n", name_,
                int(client->peer.pid), deadline, receiving ? "send" : "take");
        // Drop erases entry i and the next client moves into its place, so i is not advanced. The
        // log line comes first because it reads the client's pid.
        Drop(client);
    }
}

uint32_t ServerThreadEntry(void* argument) {
    // A failed run's -1 becomes 4294967295 as the thread's exit value.
    return static_cast<uint32_t>(ServerLoop(static_cast<Dispatcher*>(argument)));
}

} // namespace

Dispatcher::~Dispatcher() = default;

// By default errors are discarded; a dispatcher that wants them overrides this.
void Dispatcher::LogError(const char*, const char*, int) {}

LogHook SetLogHook(LogHook hook) {
    LogHook previous = gLogHook.exchange(hook);
    // Never returns null, so the result can be called directly or passed back later to restore the
    // earlier state.
    return previous ? previous : DefaultLog;
}

void SetMessageDeadline(uint32_t milliseconds) {
    // Zero restores the built-in deadline. Sweep loads the value each time, so servers already
    // running follow the change.
    gMessageDeadline.store(milliseconds ? milliseconds : kMessageDeadlineMs);
}

// Returns a listening descriptor that the caller must close, or -1 with errno set. The order is
// fixed: mode before bind, and listen only once the file's mode has been checked.
int CreateListenSocket(const char* path) {
    sockaddr_un address;
    socklen_t length;
    if (!MakeAddress(path, &address, &length) || !FolderIsSafe(path))
        return -1;
    ScopedFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0)
        return -1;
    // The socket file takes its mode from the socket at bind time, so it is never open to
    // others, and the process's umask stays as it is.
    if (fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0)
        return -1;

    struct stat existing {};
    // lstat does not follow links, so a symbolic link at the path is not taken for a socket and is
    // left in place.
    if (lstat(path, &existing) == 0 && S_ISSOCK(existing.st_mode))
        unlink(path); // a stale socket; anything else at the path makes bind fail
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0)
        return -1;

    // Nobody can connect before listen, so the mode can still be put right here.
    struct stat made {};
    bool ok = lstat(path, &made) == 0 && S_ISSOCK(made.st_mode) &&
              ((made.st_mode & (S_IRWXG | S_IRWXO)) == 0 || chmod(path, S_IRUSR | S_IWUSR) == 0);
    if (!ok || listen(fd.get(), kListenBacklog) != 0) {
        // unlink may overwrite errno, and the caller reports the error that made the setup fail.
        int saved = errno;
        unlink(path);
        errno = saved;
        return -1;
    }
    return fd.release();
}

// The list owns the new Client; the returned pointer stays good while the list grows, until
// RemoveClient. Null means accept failed, with its errno left for AcceptPending to judge.
Client* AcceptClient(int listening, ClientList& clients) {
    int fd;
    do {
        fd = accept4(listening, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return nullptr;
    auto client = std::make_unique<Client>();
    client->fd = fd;
    Platform::GetPeerCredentials(fd, &client->peer);
    clients.push_back(std::move(client));
    return clients.back().get();
}

void RemoveClient(Platform::EventQueue& queue, ClientList& clients, Client* client) {
    auto it = std::find_if(clients.begin(), clients.end(),
                           [client](const std::unique_ptr<Client>& c) { return c.get() == client; });
    if (it == clients.end())
        return;
    // The descriptor leaves the queue before it is closed, since after close its number can be
    // given to another file. The erase then destroys the Client.
    queue.Remove(client->fd);
    close(client->fd);
    clients.erase(it);
}

int ServerLoop(Dispatcher* dispatcher) {
    Server server(dispatcher);
    return server.Run();
}

bool StartServerThread(Dispatcher* dispatcher, Thread::Record** record) {
    // The dispatcher is passed as a bare pointer, so it must outlive the thread.
    return Thread::Create(ServerThreadEntry, dispatcher, record, "NamedPipe Server Thread", 0, 0);
}

// The dispatcher's roles are mirrored here: GetReply supplies the next request and OnData receives
// the server's answer. Requests go strictly one after another over one connection, and the
// function returns 0 when there are no more or the dispatcher stops, -1 on failure.
int ClientSend(Dispatcher* dispatcher) {
    const char* name = dispatcher->GetName();
    ScopedFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        dispatcher->LogError("Error creating domain socket for pipe (%s). Errno: %d\n", name, errno);
        return -1;
    }
    sockaddr_un address;
    socklen_t length;
    if (!MakeAddress(name, &address, &length) ||
        connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        dispatcher->LogError("Error connecting pipe (%s). Errno: %d\n", name, errno);
        return -1;
    }
    Peer peer;
    Platform::GetPeerCredentials(fd.get(), &peer);

    std::unique_ptr<char[]> chunk(new char[kChunkSize]);
    std::string request;
    while (dispatcher->IsRunning()) {
        request.clear();
        dispatcher->GetReply(request);
        if (request.empty())
            break; // nothing more to send (an empty request would get no reply)
        if (request.size() > kMaxMessageSize) {
            LogLine("Pipe (%s): request of %zu bytes is over the limit of %u bytes\n", name, request.size(),
                    kMaxMessageSize);
            // No system call failed here, so EMSGSIZE is passed explicitly instead of a leftover
            // errno.
            dispatcher->LogError("Error writing to pipe (%s). Errno: %d\n", name, EMSGSIZE);
            return -1;
        }
        uint8_t header[4];
        uint32_t size = static_cast<uint32_t>(request.size());
        memcpy(header, &size, 4);
        if (!WriteAll(fd.get(), header, request)) {
            dispatcher->LogError("Error writing to pipe (%s). Errno: %d\n", name, errno);
            return -1;
        }

        int got = ReadAll(fd.get(), header, 4);
        if (got <= 0) {
            if (got == 0)
                dispatcher->LogError("Pipe (%s) disconnected. Errno: %d\n", name, 0);
            else
                dispatcher->LogError("Error reading from pipe (%s). Errno: %d\n", name, errno);
            return -1;
        }
        uint32_t remaining;
        memcpy(&remaining, header, 4);
        if (remaining > kMaxMessageSize) {
            LogLine("Pipe (%s): reply of %u bytes is over the limit of %u bytes\n", name, remaining,
                    kMaxMessageSize);
            dispatcher->LogError("Error reading from pipe (%s). Errno: %d\n", name, EMSGSIZE);
            return -1;
        }
        // An empty reply still produces one final OnData call, so the dispatcher learns that its
        // request was answered.
        if (remaining == 0)
            dispatcher->OnData(chunk.get(), 0, true, peer);
        while (remaining > 0) {
            size_t n = std::min<size_t>(remaining, kChunkSize);
            got = ReadAll(fd.get(), chunk.get(), n);
            if (got <= 0) {
                if (got == 0)
                    dispatcher->LogError("Pipe (%s) disconnected. Errno: %d\n", name, 0);
                else
                    dispatcher->LogError("Error reading from pipe (%s). Errno: %d\n", name, errno);
                return -1;
            }
            remaining -= static_cast<uint32_t>(n);
            // remaining is reduced first, so the final flag is true exactly on the last chunk: a
            // reply of two and a half chunks gives three calls, the third flagged.
            dispatcher->OnData(chunk.get(), n, remaining == 0, peer);
        }
    }
    return 0;
}

// Creates an empty file with a unique name and writes its path to out; the file stays on disk for
// the caller to use and remove. On failure out is left untouched.
bool MakeUniqueFile(const char* directory, const char* prefix, char* out, size_t outSize) {
    constexpr size_t kMaxPath = 1022;
    std::string path = directory ? directory : "";
    if (path.empty() || path.back() != '/')
        path += '/';
    path += prefix ? prefix : "";
    path += "XXXXXXXX";
    // Directory "/tmp" and prefix "job" make 16 characters, so outSize must be at least 17 for the
    // terminating zero.
    if (path.size() > kMaxPath || !out || path.size() >= outSize)
        return false; // refused rather than cut: a cut name would not be the file made
    // mkstemp replaces trailing Xs inside path's own buffer and creates the file in the same step,
    // so no other process can claim the name in between.
    int fd = mkstemp(path.data());
    if (fd < 0)
        return false;
    close(fd);
    memcpy(out, path.c_str(), path.size() + 1);
    return true;
}

} // namespace Vantrell::NamedPipe
