#pragma once
// The named pipe: the local API's second transport beside HTTP. A pipe is a UNIX-domain
// stream socket bound to a path; the server answers one reply per request message on each
// connection. The transport moves opaque messages; a Dispatcher says what they mean.
//
// Wire format, both directions: a 4-byte unsigned length in the machine's byte order
// (little-endian), then that many bytes. A connection carries any number of request/reply
// pairs in turn; a reply always follows its request. A request of length 0 gets no reply.
// Messages over kMaxMessageSize are refused: the sender of one is dropped.
//
// Safety: the socket is created with mode 0600 in a folder that must not be world-writable;
// only a socket file is ever removed from the path; a path longer than a socket address
// holds is refused, never cut; each message reaches the dispatcher with the peer's pid and
// uid as the kernel reports them.
#include "System/Platform/EventQueue.h"
#include "System/Platform/PeerCredentials.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Vantrell::Thread {
struct Record;
}

namespace Vantrell::NamedPipe {

inline constexpr size_t kChunkSize = 16384;                  // bytes per OnData call
inline constexpr uint32_t kMaxMessageSize = 16u * 1024 * 1024; // either direction
inline constexpr uint32_t kMessageDeadlineMs = 30000;        // default: to receive or send one message
inline constexpr int kListenBacklog = 5;
inline constexpr int kPollIntervalMs = 100;                  // how often the server checks IsRunning

// The process at the other end of a connection (kernel credentials, not what it claims).
using Peer = Platform::PeerCredentials;

// Plugs a message handler into the transport. On the server, OnData receives each request
// and GetReply gives its reply; on the client, GetReply gives each request and OnData
// receives its reply. The server calls OnData and GetReply on its one thread only.
class Dispatcher {
public:
    virtual ~Dispatcher();
    // One chunk (at most kChunkSize bytes) of a received message; last is true on the chunk
    // that ends it. The chunks of one message arrive one after the other, never mixed with
    // another connection's; a message of length 0 gives one empty chunk with last set (on the
    // client only: the server ignores empty requests). peer is the process that sent it.
    virtual void OnData(const char* bytes, size_t length, bool last, const Peer& peer) = 0;
    // The next outgoing message: the reply to the message just received (server), or the next
    // request (client; an empty request ends the exchange).
    virtual void GetReply(std::string& out) = 0;
    // The server serves while true; the client sends while true. Called from the transport's
    // thread while the owner may stop the dispatcher from another: keep it thread-safe.
    virtual bool IsRunning() = 0;
    // The path of the socket.
    virtual const char* GetName() = 0;
    // A transport error; format holds one %s (the name) and one %d (errno). Does nothing here.
    virtual void LogError(const char* format, const char* name, int error);
};

// Where the transport writes problems that are not a dispatcher's business (a peer dropped
// for an oversized or overdue message). One line, ending in "\n". The default writes to
// standard error. Returns the hook it replaces; null restores the default.
using LogHook = void (*)(const char* line);
LogHook SetLogHook(LogHook hook);

// How long the server gives a connection to deliver one request once it has begun, or to
// take one reply; a connection over it is dropped with a log line. 0 restores the default.
void SetMessageDeadline(uint32_t milliseconds);

// A listening socket at path, or -1 with errno set: ENAMETOOLONG for a path that does not
// fit a socket address, EPERM when the path's folder is world-writable, EADDRINUSE when
// something other than a socket is at the path. A socket file already there is replaced.
int CreateListenSocket(const char* path);

// One connection of the server.
struct Client {
    int fd = -1;
    Peer peer;
    // Receiving: the length prefix, then the message into its own buffer.
    uint8_t header[4] = {};
    uint32_t headerBytes = 0;
    uint32_t expected = 0;   // bytes of the current message still to come (0 = a length is next)
    std::string message;     // this connection's receive buffer
    uint32_t messageStart = 0; // tick count at the first byte of the current message
    // Sending: one framed reply at a time; while it is pending the connection is not read.
    uint8_t replyHeader[4] = {};
    std::string reply;
    size_t replySent = 0;    // bytes of header + reply written so far
    bool sending = false;
    uint32_t sendStart = 0;
};
using ClientList = std::vector<std::unique_ptr<Client>>;

// Accepts one pending connection, records its peer and appends it to the list (not yet
// registered with any queue). Null when accept fails.
Client* AcceptClient(int listening, ClientList& clients);
// Removes client from the queue and the list and closes its descriptor.
void RemoveClient(Platform::EventQueue& queue, ClientList& clients, Client* client);

// Serves the pipe at dispatcher->GetName() until IsRunning() turns false: 0 then (the socket
// file is removed), -1 on a fatal error (reported through LogError).
int ServerLoop(Dispatcher* dispatcher);

// Runs ServerLoop on the thread "NamedPipe Server Thread"; the caller owns *record (join it
// after stopping the dispatcher, then release it).
bool StartServerThread(Dispatcher* dispatcher, Thread::Record** record);

// Connects to the pipe and exchanges requests and replies while IsRunning(): 0 when every
// request was answered, -1 on failure (reported through LogError; the replies received
// before it stay delivered). One synchronous call on the caller's thread.
int ClientSend(Dispatcher* dispatcher);

// Creates a new empty file named directory + '/' (unless present) + prefix + "XXXXXXXX"
// (the X's made unique) and copies its path to out. False when the path does not fit
// (1022 characters, or outSize) or the file cannot be created.
bool MakeUniqueFile(const char* directory, const char* prefix, char* out, size_t outSize);

} // namespace Vantrell::NamedPipe
