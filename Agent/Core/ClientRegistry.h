#pragma once
// Who may use the local API, and the agent's table of client processes.
//
// A request is admitted by a 16-byte client token sent as 32 hexadecimal digits in its
// "Authorization:" header. A client without one asks for one with a GET of "/agent" that
// carries a "pid:" header (the pid handshake). The process behind the request is taken from
// the kernel, never from the header alone:
// - over TCP, the kernel's socket table gives the client socket of the connection's exact
//   address pair (its inode and owner uid); the pid named in the header must hold that
//   socket, and without such a header the holder is looked for among the processes;
// - over the named pipe, the peer's pid and uid are the kernel's (SO_PEERCRED).
// A client whose uid is neither the agent's nor root's, a browser, or a process whose name
// cannot be read gets no token. Tokens are 128 random bits from getrandom; no token is ever
// written to a log.
//
// The registry keeps one record per client pid: its token, process name and the resource
// URIs it is interested in. Each URI has a count of the records that hold it; when the last
// one lets go (the process ended, deregistered, or registered anew as another process), the
// URI's resource is deleted. Re-registering a live process gives it a new token and keeps
// its interests; a record of a pid that now belongs to another process is released.
//
// Locking: every access goes through ClientRegistryLock. Read mode holds the registry
// mutex; write mode holds the writer mutex and then the registry mutex, so any two accesses
// exclude each other. Both are recursive. The registry lock is taken before a node's mutex
// and the resource database's mutex, never while holding them; releasing a URI calls the
// node's delete with the registry lock held.
#include "Agent/Core/Scoped.h"
#include "Agent/Core/UriKey.h"
#include "Packages/Json/Json.h"
#include "System/Lock.h"
#include "System/NamedPipe.h"
#include "System/Platform/ProcessWatch.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <vector>

namespace Agent {

class UriNode;
class ClientRegistry;
class ResourceDatabase;

inline constexpr size_t kTokenSize = 16;
inline constexpr size_t kTokenHexSize = 33; // 32 digits and the terminator

// How requests are admitted: set once by the HTTP server's start, before it listens.
enum AuthorizationMode : int32_t {
    kAuthorizationOff = 0,       // "--nohttpauth": every request passes
    kAuthorizationHandshake = 1, // a valid token, or the pid handshake on GET "/agent"
    kAuthorizationTokenOnly = 2, // the elevated agent: a valid token only
};
void SetAuthorizationMode(int32_t mode);
int32_t GetAuthorizationMode();

// The two ends of an accepted TCP connection, as the socket reports them (network order).
struct TcpConnection {
    sockaddr_in local{}; // the server's end
    sockaddr_in peer{};  // the client's end
};
// Reads both ends of a connected IPv4 socket. False when the descriptor is none.
bool ReadTcpConnection(int fd, TcpConnection* out);

// The kernel's view of the requesting process: the TCP connection, the pipe's peer
// credentials, or neither (then only a valid token admits the request).
struct ClientPeer {
    const TcpConnection* tcp = nullptr;
    const Vantrell::NamedPipe::Peer* pipe = nullptr;
};

// 32 upper-case hexadecimal digits and a terminator; false when size is below 33.
bool HexFromDigest(const uint8_t digest[kTokenSize], char* buffer, size_t size);

// Admits a request (see the top of this file) in the process's authorization mode.
// tokenOut receives the client's token, or stays zero. A token handed out by the handshake
// is also appended to headerText as "Authorization:<32 digits>\n". Uses the process's
// registry (the resource database's); without one only mode 0 admits anything.
bool AuthorizeRequest(int32_t method, const char* path, const ClientPeer& peer, std::string& headerText,
                      uint8_t tokenOut[kTokenSize]);

// The pid of the process whose socket is the client end of the connection. claimedPid (the
// request's "pid:" header, -1 without one) is accepted only when that process holds the
// socket; without a claim the holder is searched for. -1 when the socket is unknown, its
// uid is neither this process's nor root's, or no holder is found. A root client whose
// descriptors this process may not read is taken at its word when the claimed pid is a
// root process.
int32_t FindConnectionOwner(const TcpConnection& connection, int32_t claimedPid);
// The pipe peer's pid, when the kernel gave credentials and its uid is this process's or
// root's; else -1.
int32_t FindPipePeerOwner(const Vantrell::NamedPipe::Peer& peer);
// The process exists and runs with effective user id 0.
bool IsRootProcess(int32_t pid);

struct ClientRecord {
    uint8_t token[kTokenSize] = {};
    int32_t pid = -1;
    std::string processName;       // at most 1023 bytes
    std::vector<std::string> uris; // no duplicates (ignoring case), in order of addition
    bool childAgent = false;
    int64_t startTime = 0;         // when the process started; tells a reused pid apart
    // The registered process itself, where the system gave a descriptor for it: whether it
    // still lives is then one poll, with no pid or start time to compare.
    std::shared_ptr<const Vantrell::Platform::ProcessWatch> watch;

    // Adds the URI unless the record holds it already (ignoring case); true when added.
    bool AddUri(const std::string& uri);
    // {"pid", "process_name", "uris"}.
    void ToJson(json::Object& out) const;
};

// A scope guard over the registry in read or write mode.
class ClientRegistryLock {
public:
    // The process's registry (the resource database's); Get() is null when there is none.
    explicit ClientRegistryLock(bool write);
    ClientRegistryLock(ClientRegistry& registry, bool write);
    ~ClientRegistryLock();
    ClientRegistryLock(const ClientRegistryLock&) = delete;
    ClientRegistryLock& operator=(const ClientRegistryLock&) = delete;

    ClientRegistry* Get() const { return registry_; }
    ClientRegistry* operator->() const { return registry_; }
    explicit operator bool() const { return registry_ != nullptr; }
    bool IsWrite() const { return write_; }

private:
    ClientRegistry* registry_ = nullptr;
    bool write_ = false;
    ResourceDatabase* database_ = nullptr; // set when the lock is the database's
};

class ClientRegistry {
public:
    // Finds the resource node of a URI whose last interest is released; the default asks
    // the resource database.
    using NodeFinder = Scoped<UriNode> (*)(const UriKey& key);
    // What the registry asks the system about processes; tests give their own.
    struct ProcessFacts {
        bool (*exists)(int32_t pid);
        int64_t (*startTime)(int32_t pid);
        bool (*name)(int32_t pid, char* buffer, size_t size);
        // A watch of the process that has the pid now; null (as facts without one give) or
        // an invalid watch: the pid and start time are checked instead.
        std::shared_ptr<const Vantrell::Platform::ProcessWatch> (*watch)(int32_t pid) = nullptr;
    };
    static const ProcessFacts kSystemProcessFacts;

    ClientRegistry();
    ~ClientRegistry();
    ClientRegistry(const ClientRegistry&) = delete;
    ClientRegistry& operator=(const ClientRegistry&) = delete;

    // The lock pair behind ClientRegistryLock (and the resource database's LockClients and
    // UnlockClients). Unlock with the mode that was locked.
    void Lock(bool write);
    void Unlock(bool write);

    // AuthorizeRequest on this registry, in the given mode.
    bool AuthorizeRequest(int32_t mode, int32_t method, const char* path, const ClientPeer& peer,
                          std::string& headerText, uint8_t tokenOut[kTokenSize]);

    // Under the lock (read): some record has the token and its process is alive; the first
    // record in pid order with that token decides. The zero token never matches.
    bool IsAuthorized(const uint8_t token[kTokenSize]);
    // The pid handshake for the kernel's peer; headerPid is the request's "pid:" value (-1
    // without one). True when a token was handed out into tokenOut.
    bool AuthorizePid(const ClientPeer& peer, uint8_t tokenOut[kTokenSize], int32_t headerPid);
    // Caller holds the lock (write). Stores a record with a new token for the pid and
    // replaces the pid's old record: a live process re-registering keeps its URIs (and its
    // counts); the URIs of a record whose pid now names another process are released.
    // Requests a deferred save of the resource database. False only when no random token
    // could be made.
    bool RegisterClient(ClientRegistryLock& lock, const char* processName, uint8_t tokenOut[kTokenSize], int32_t pid);
    // Caller holds the lock. Marks the pid's record as a child agent; nothing without one.
    void MarkChildAgent(int32_t pid);
    // Under the lock (write): every record with the token takes the URI (once); each one
    // that took it counts once more. Requests a deferred save, also when nothing matched.
    void AddUriInterest(const uint8_t token[kTokenSize], const char* uri);
    // Caller holds the lock (write). One interest in the URI less; at none, its resource is
    // deleted (logged) and the count forgotten.
    void ReleaseUri(const char* uri);
    // Under the lock (write): records of ended processes release their URIs and go.
    void PruneDeadClients();
    // Under the lock (write): the same for every record with the token, alive or not.
    void RemoveClient(const uint8_t token[kTokenSize]);
    // Under the lock (read): some record is not a child agent.
    bool HasUserClient();
    // The process name is a browser's (case-insensitive hash compare).
    bool IsBrowser(const char* processName) const;
    // Caller holds the lock. out["active_processes"] = one object per record with URIs.
    void ToJson(json::Object& out);

    // For tests and diagnostics, under the lock (read).
    int32_t GetInterestCount(const char* uri);
    size_t GetClientCount();
    bool GetClient(int32_t pid, ClientRecord* out);

    void SetNodeFinder(NodeFinder finder);
    void SetProcessFacts(const ProcessFacts& facts);

private:
    bool IsAlive(const ClientRecord& record) const;
    void ReleaseRecord(ClientRecord& record);
    // Caller holds the lock (write). Every record that `which` picks releases its URIs and
    // goes (a release may change the map, so the picks are made first); a save is requested
    // when any went.
    void RemoveRecords(const std::function<bool(const ClientRecord&)>& which);

    Vantrell::Lock::Mutex mutex_;
    Vantrell::Lock::Mutex writerMutex_;
    std::map<int32_t, ClientRecord> records_;
    std::vector<uint32_t> browsers_;
    std::map<uint64_t, int32_t> interest_;
    NodeFinder finder_;
    ProcessFacts facts_;
};

} // namespace Agent
