#pragma once
// Thin layer over IPv4 TCP sockets: creation with chosen buffer sizes, listening, accepting,
// connecting by host name, blocking mode, waiting on several sockets, and host-name
// resolution that spreads clients over the addresses of a name.
//
// Sockets are plain descriptors (-1 = none). Every operation returns a success flag and, on
// failure, leaves one of the codes below in one process-wide variable (GetLastError). The
// variable is shared by all threads: a code read after a failure may come from another
// thread's failure. Success never clears it.
//
// Sockets are created close-on-exec, so programs the process starts never inherit them.
// Writes to sockets must go through Platform/SocketSend.h, which keeps a vanished peer from
// raising SIGPIPE.
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

struct sockaddr_in;

namespace Vantrell::Net {

using Socket = int32_t;
inline constexpr Socket kNoSocket = -1;

enum ErrorCode : uint32_t {
    kErrorCreate = 8000,       // socket creation
    kErrorNonBlocking = 8001,  // switching to non-blocking mode
    kErrorBlocking = 8002,     // switching to blocking mode
    kErrorNoSigPipe = 8003,    // protecting an accepted socket from SIGPIPE
    kErrorResolve = 8004,      // resolving the host of a connection
    kErrorReuseAddress = 8005, // SO_REUSEADDR on a listening socket
    kErrorAccept = 8006,
    kErrorBind = 8007,
    kErrorListen = 8008,
    kErrorConnect = 8009,      // connect, other than "in progress"
};

// Buffer size meaning "leave the system's default"; 0 means kDefaultBufferSize.
inline constexpr int32_t kSystemBufferSize = -1;
inline constexpr int32_t kDefaultBufferSize = 16384;

// Resolver record: laid out as an IPv4 socket address of 16 bytes (length and family
// bytes, port, address, 8 zero bytes). The resolver fills only the address (network order).
struct AddressRecord {
    uint8_t length;
    uint8_t family;
    uint16_t port;
    uint32_t address;
    uint8_t zero[8];
};
static_assert(sizeof(AddressRecord) == 16);

inline constexpr uint32_t kResolveCapacity = 64;

// Readiness bits of CheckConnection.
enum : uint32_t { kReadyRead = 1, kReadyWrite = 2 };

// Step numbers of GetStepErrno and the codes it turns errno into.
enum : int { kStepConnect = 7000, kStepReceive = 7001, kStepSend = 7002 };
enum : int { kErrnoInProgress = 9000, kErrnoWouldBlock = 9001 };

uint32_t GetLastError();
void SetLastError(uint32_t code);

// Module hooks; nothing to do on this platform.
bool Startup();
bool Cleanup();

// The calling thread's errno.
int GetErrno();
// errno after a failed step: EAGAIN after a receive or send becomes kErrnoWouldBlock,
// EINPROGRESS after a connect becomes kErrnoInProgress; any other value is returned as is.
int GetStepErrno(int step);
// One write of the buffer; stores the byte count, or -1, in *written. Always true.
bool WriteDescriptor(int fd, const void* data, size_t size, ssize_t* written);

// socket(AF_INET, SOCK_STREAM, IPPROTO_TCP). Sizes: kSystemBufferSize keeps the default,
// 0 means kDefaultBufferSize, anything else is applied with SO_RCVBUF / SO_SNDBUF (failures
// ignored; Linux reports back twice the size it was given). Failure: *out = -1, code 8000.
bool CreateSocket(Socket* out, int32_t receiveSize, int32_t sendSize);

bool SetNonBlocking(Socket socket); // code 8001
bool SetBlocking(Socket socket);    // code 8002

// Unless *socket is -1: switches it back to blocking mode, closes it and sets it to -1,
// leaving errno as it was. Always true.
bool CloseSocket(Socket* socket);
// Closes fd unless it is -1.
void CloseDescriptor(int fd);
// Closes the descriptor held in a heap cell from Vantrell::Memory (unless -1) and frees the cell.
void CloseHeapDescriptor(int* cell);

// Creates, configures, binds (127.0.0.1 when loopbackOnly, else every interface) and
// listens. Any failure closes the socket, leaves *out = -1 and the failing step's code.
bool Listen(uint16_t port, Socket* out, bool reuseAddress, int backlog, int32_t receiveSize,
            int32_t sendSize, bool loopbackOnly, bool nonBlocking);

// Accepts one connection; peer may be null. The new socket is in the listening socket's
// blocking mode. Failure: *out = -1, code 8006.
bool Accept(Socket listening, Socket* out, sockaddr_in* peer);

// Resolves host (null: this machine's own name) into at most *count records and sets *count
// to the number stored. The records are sorted by address and then shuffled, so callers
// spread over the addresses of a name. True when an address was found.
bool ResolveHost(const char* host, AddressRecord* records, uint32_t* count);
// The first address of ResolveHost (capacity 64) into address->sin_addr; other fields untouched.
bool ResolveHostAddress(const char* host, sockaddr_in* address);

// Connects to host:port. Resolving fails: closes *out (when set), code 8004. Then creates the
// socket with the sizes and the asked blocking mode (failure: socket closed). True when
// connected; false with the socket left open when the connection is in progress (for the
// caller to wait on); any other failure closes it with code 8009.
bool Connect(const char* host, uint16_t port, Socket* out, int32_t receiveSize, int32_t sendSize,
             bool blocking);

// For a socket reported ready (kReadyRead and/or kReadyWrite): 1 when connected, -1 with
// errno set to the connection's error, 0 when neither bit is given.
int CheckConnection(Socket socket, uint32_t readyEvents);

// Each list holds descriptors ended by -1 (either may be null). Waits up to the time-out
// (microseconds; negative: no limit), then rewrites each list in place to hold only its
// ready descriptors, again ended by -1. True when something is ready. Descriptors of any
// value may be given.
bool WaitForSockets(Socket* readList, Socket* writeList, int64_t timeoutMicroseconds);

// A small set of descriptors, filled by WaitAny with the ready ones.
class SocketSet {
public:
    static constexpr int kCapacity = 64;
    void Clear() { count_ = 0; }
    bool Add(Socket socket);
    bool Contains(Socket socket) const;
    int Count() const { return count_; }
    Socket At(int index) const { return sockets_[index]; }

private:
    int count_ = 0;
    Socket sockets_[kCapacity] = {};
};

// Waits for count descriptors (int varargs; -1 entries are skipped, at most
// SocketSet::kCapacity) for reading into readSet and writing into writeSet (either may be
// null). Each set is replaced by the descriptors ready for it. False when no descriptor was
// given or on time-out; true when something is ready.
bool WaitAny(SocketSet* readSet, SocketSet* writeSet, int64_t timeoutMicroseconds, int count, ...);

// rand() % (high - low) + low over [low, high); low when the range is empty.
int RandomInt(int low, int high);

namespace Detail {
// Sorts the records by address (as a number in host order) and shuffles them with a
// generator seeded from seed and advanced five times.
void SortAndShuffle(AddressRecord* records, uint32_t count, uint32_t seed);
} // namespace Detail

} // namespace Vantrell::Net
