/*
 * Wraps IPv4 TCP sockets for callers that want true or false plus an error code. Failures that go
 * through Fail leave a code in one process-wide variable, while errno keeps the system's own
 * reason. An outgoing connection runs through name resolution, socket creation, blocking mode and
 * connect; a non-blocking one is then finished by waiting until the socket is ready and asking
 * CheckConnection for the outcome. The wait functions turn socket lists or sets into entries for
 * the platform's wait call and hand back only the sockets that are ready.
 */
#include "System/Net.h"

#include "System/Platform/HostResolver.h"
#include "System/Platform/SocketSend.h"
#include "System/Platform/SocketWait.h"
#include "System/Memory.h"
#include "System/Time.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace Vantrell::Net {

namespace {

// Shared by all threads, so a failure on one thread replaces the code another has yet to read.
// Success does not reset it; the value means something only right after a call returned false.
std::atomic<uint32_t> gLastError{0};

// Returns false in every case, so a caller can record the code and fail in one return statement.
bool Fail(uint32_t code) {
    gLastError.store(code, std::memory_order_relaxed);
    return false;
}

// A size of kSystemBufferSize leaves the socket alone and 0 selects kDefaultBufferSize. For a
// wanted size of 65536 the kernel reports 131072 once it is set; half of that matches, so the
// second call is skipped. A refused size is ignored and the socket stays usable.
void ApplyBufferSize(Socket socket, int option, int32_t size) {
    if (size == kSystemBufferSize)
        return;
    int wanted = size == 0 ? kDefaultBufferSize : size;
    int current = 0;
    socklen_t length = sizeof(current);
    // Linux reports twice the size it was given (the rest is its bookkeeping).
    if (getsockopt(socket, SOL_SOCKET, option, &current, &length) == 0 && current / 2 == wanted)
        return;
    setsockopt(socket, SOL_SOCKET, option, &wanted, sizeof(wanted));
}

bool SetFlag(Socket socket, bool nonBlocking) {
    int flags = fcntl(socket, F_GETFL, 0);
    if (flags < 0)
        return false;
    int updated = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return updated == flags || fcntl(socket, F_SETFL, updated) == 0;
}

} // namespace

uint32_t GetLastError() { return gLastError.load(std::memory_order_relaxed); }
void SetLastError(uint32_t code) { gLastError.store(code, std::memory_order_relaxed); }

bool Startup() { return true; }
bool Cleanup() { return true; }

int GetErrno() { return errno; }

// Must run directly after the failed call, before anything else can change errno. The translation
// depends on the step: EAGAIN becomes kErrnoWouldBlock only for receive and send, EINPROGRESS
// becomes kErrnoInProgress only for connect, and everything else passes through unchanged.
int GetStepErrno(int step) {
    int error = errno;
    if ((step == kStepReceive || step == kStepSend) && (error == EAGAIN || error == EWOULDBLOCK))
        return kErrnoWouldBlock;
    if (step == kStepConnect && error == EINPROGRESS)
        return kErrnoInProgress;
    return error;
}

// The return value says nothing about the outcome; callers have to look at *written.
bool WriteDescriptor(int fd, const void* data, size_t size, ssize_t* written) {
    *written = Platform::SendNoSignal(fd, data, size);
    return true;
}

bool CreateSocket(Socket* out, int32_t receiveSize, int32_t sendSize) {
    *out = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (*out < 0) {
        *out = kNoSocket;
        return Fail(kErrorCreate);
    }
    ApplyBufferSize(*out, SO_RCVBUF, receiveSize);
    ApplyBufferSize(*out, SO_SNDBUF, sendSize);
    // No SO_NOSIGPIPE here: every send passes MSG_NOSIGNAL instead (Platform/SocketSend.h).
    return true;
}

// Fail runs only when SetFlag returned false, and its own false then becomes the result.
bool SetNonBlocking(Socket socket) { return SetFlag(socket, true) || Fail(kErrorNonBlocking); }
bool SetBlocking(Socket socket) { return SetFlag(socket, false) || Fail(kErrorBlocking); }

bool CloseSocket(Socket* socket) {
    if (*socket != kNoSocket) {
        // Error paths close the socket before returning, so errno is put back to let the caller
        // still read why bind or connect failed.
        int saved = errno;
        SetFlag(*socket, false);
        close(*socket);
        *socket = kNoSocket;
        errno = saved;
    }
    return true;
}

void CloseDescriptor(int fd) {
    if (fd != -1)
        close(fd);
}

// Takes over the cell as well as the descriptor in it: the pointer is dead after this call.
void CloseHeapDescriptor(int* cell) {
    if (!cell)
        return;
    CloseDescriptor(*cell);
    Memory::Free(cell);
}

bool Listen(uint16_t port, Socket* out, bool reuseAddress, int backlog, int32_t receiveSize,
            int32_t sendSize, bool loopbackOnly, bool nonBlocking) {
    if (!CreateSocket(out, receiveSize, sendSize))
        return false;
    uint32_t code = 0;
    int one = 1;
    if (reuseAddress && setsockopt(*out, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
        code = kErrorReuseAddress;
    } else if (nonBlocking && !SetNonBlocking(*out)) {
        code = kErrorNonBlocking;
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(loopbackOnly ? INADDR_LOOPBACK : INADDR_ANY);
        if (bind(*out, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
            code = kErrorBind;
        else if (listen(*out, backlog) != 0)
            code = kErrorListen;
    }
    // On any failure past this point the socket is closed and *out is kNoSocket, so the caller has
    // nothing to release.
    if (code == 0)
        return true;
    CloseSocket(out);
    return Fail(code);
}

bool Accept(Socket listening, Socket* out, sockaddr_in* peer) {
    // Accepted sockets take over the listener's blocking mode, as on the BSD systems the
    // callers were written for (Linux would otherwise always give a blocking socket).
    int listenFlags = fcntl(listening, F_GETFL, 0);
    int flags = SOCK_CLOEXEC | ((listenFlags >= 0 && (listenFlags & O_NONBLOCK)) ? SOCK_NONBLOCK : 0);
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    int fd;
    do {
        // accept4 overwrites length, so each retry after a signal has to start from the full size
        // again.
        length = sizeof(address);
        fd = accept4(listening, reinterpret_cast<sockaddr*>(&address), &length, flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        *out = kNoSocket;
        return Fail(kErrorAccept);
    }
    // SIGPIPE protection is per send on this platform (MSG_NOSIGNAL), so code 8003 never
    // arises here.
    *out = fd;
    if (peer)
        *peer = address;
    return true;
}

namespace Detail {

// Sorting first makes the result depend only on the addresses and the seed, not on the order the
// resolver gave them in.
void SortAndShuffle(AddressRecord* records, uint32_t count, uint32_t seed) {
    std::sort(records, records + count, [](const AddressRecord& a, const AddressRecord& b) {
        return ntohl(a.address) < ntohl(b.address);
    });
    // A private generator: the resolver must not disturb, nor race on, the C library's.
    unsigned state = seed;
    for (int i = 0; i < 5; ++i)
        rand_r(&state);
    // Each slot swaps with a random one at or after it. With 3 records, slot 0 picks from 0 to 2
    // and slot 1 from 1 to 2. Writing the test as i + 1 < count keeps a count of 0 from wrapping
    // around.
    for (uint32_t i = 0; i + 1 < count; ++i) {
        uint32_t j = static_cast<uint32_t>(rand_r(&state)) % (count - i) + i;
        std::swap(records[i], records[j]);
    }
}

} // namespace Detail

// *count is the room in records on entry and the number found on return, 0 on failure. A null host
// means this machine's own name. No error code is recorded here; Connect does that.
bool ResolveHost(const char* host, AddressRecord* records, uint32_t* count) {
    char ownName[256];
    if (!host) {
        if (gethostname(ownName, sizeof(ownName)) != 0)
            ownName[0] = '\0';
        // gethostname may leave a cut-off name without a terminator.
        ownName[sizeof(ownName) - 1] = '\0';
        host = ownName;
    }
    uint32_t addresses[kResolveCapacity];
    uint32_t capacity = std::min<uint32_t>(*count, kResolveCapacity);
    uint32_t found = static_cast<uint32_t>(Platform::ResolveIPv4(host, addresses, capacity));
    for (uint32_t i = 0; i < found; ++i)
        records[i].address = addresses[i];
    *count = found;
    if (found == 0)
        return false;
    Detail::SortAndShuffle(records, found, Time::GetTickCount());
    return true;
}

// Fills in only the address; family and port stay with the caller. Taking the first record after
// the shuffle spreads connections over a host's addresses.
bool ResolveHostAddress(const char* host, sockaddr_in* address) {
    AddressRecord records[kResolveCapacity];
    uint32_t count = kResolveCapacity;
    if (!ResolveHost(host, records, &count))
        return false;
    address->sin_addr.s_addr = records[0].address;
    return true;
}

// False has two meanings: with *out equal to kNoSocket the attempt failed, with *out still open it
// is under way and no code was recorded. *out must hold kNoSocket or an owned socket on entry,
// because a failed lookup closes it.
bool Connect(const char* host, uint16_t port, Socket* out, int32_t receiveSize, int32_t sendSize,
             bool blocking) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (!ResolveHostAddress(host, &address)) {
        CloseSocket(out);
        return Fail(kErrorResolve);
    }
    address.sin_port = htons(port);
    if (!CreateSocket(out, receiveSize, sendSize))
        return false;
    if (!(blocking ? SetBlocking(*out) : SetNonBlocking(*out))) {
        CloseSocket(out);
        return false;
    }
    if (connect(*out, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0)
        return true;
    // An interrupted connect goes on in the background like a non-blocking one.
    if (errno == EINPROGRESS || errno == EINTR)
        return false;
    CloseSocket(out);
    return Fail(kErrorConnect);
}

// Gives 0 while the socket is not ready, 1 once connected and -1 on failure with errno set.
// Reading SO_ERROR also clears it, so a failure is seen by one call only.
int CheckConnection(Socket socket, uint32_t readyEvents) {
    if ((readyEvents & (kReadyRead | kReadyWrite)) == 0)
        return 0;
    int error = 0;
    socklen_t length = sizeof(error);
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return -1;
    if (error == 0)
        return 1;
    errno = error;
    return -1;
}

// Both lists end in kNoSocket and either may be null. They are rewritten in place: {5, 7, 9, end}
// with only 7 ready becomes {7, end}. A timeout or failed wait empties them, so callers must
// rebuild the lists before each wait.
bool WaitForSockets(Socket* readList, Socket* writeList, int64_t timeoutMicroseconds) {
    size_t readCount = 0, writeCount = 0;
    while (readList && readList[readCount] != kNoSocket)
        ++readCount;
    while (writeList && writeList[writeCount] != kNoSocket)
        ++writeCount;

    std::vector<Platform::WaitEntry> entries(readCount + writeCount);
    for (size_t i = 0; i < readCount; ++i) {
        entries[i].fd = readList[i];
        entries[i].wantRead = true;
    }
    for (size_t i = 0; i < writeCount; ++i) {
        entries[readCount + i].fd = writeList[i];
        entries[readCount + i].wantWrite = true;
    }
    int ready = Platform::WaitForDescriptors(entries.data(), entries.size(), timeoutMicroseconds);
    if (ready < 0)
        ready = 0; // nothing counts as ready after a failed wait

    size_t kept = 0;
    for (size_t i = 0; i < readCount; ++i)
        if (ready > 0 && entries[i].readable)
            readList[kept++] = entries[i].fd;
    if (readList)
        readList[kept] = kNoSocket;
    kept = 0;
    for (size_t i = 0; i < writeCount; ++i)
        if (ready > 0 && entries[readCount + i].writable)
            writeList[kept++] = entries[readCount + i].fd;
    if (writeList)
        writeList[kept] = kNoSocket;
    return ready > 0;
}

// A socket already present is not stored twice, and adding it still succeeds while there is room.
bool SocketSet::Add(Socket socket) {
    if (socket < 0 || count_ >= kCapacity)
        return false;
    if (!Contains(socket))
        sockets_[count_++] = socket;
    return true;
}

bool SocketSet::Contains(Socket socket) const {
    return std::find(sockets_, sockets_ + count_, socket) != sockets_ + count_;
}

// The sets are output only: their old contents are dropped, and a null set means no interest in
// that direction. The sockets to watch are the count trailing arguments, each passed as an int.
bool WaitAny(SocketSet* readSet, SocketSet* writeSet, int64_t timeoutMicroseconds, int count, ...) {
    Platform::WaitEntry entries[SocketSet::kCapacity];
    size_t used = 0;
    va_list args;
    va_start(args, count);
    for (int i = 0; i < count; ++i) {
        // Read before the skip test, so that a kNoSocket argument is still consumed and the next
        // one lines up.
        Socket socket = va_arg(args, int);
        if (socket == kNoSocket || used == SocketSet::kCapacity)
            continue;
        entries[used].fd = socket;
        entries[used].wantRead = readSet != nullptr;
        entries[used].wantWrite = writeSet != nullptr;
        ++used;
    }
    va_end(args);
    if (readSet)
        readSet->Clear();
    if (writeSet)
        writeSet->Clear();
    // With nothing to watch this returns at once instead of sleeping through the timeout.
    if (used == 0)
        return false;
    int ready = Platform::WaitForDescriptors(entries, used, timeoutMicroseconds);
    if (ready <= 0)
        return false;
    for (size_t i = 0; i < used; ++i) {
        if (readSet && entries[i].readable)
            readSet->Add(entries[i].fd);
        if (writeSet && entries[i].writable)
            writeSet->Add(entries[i].fd);
    }
    return true;
}

// high itself is never returned: for 3 and 7, a rand() of 10 gives 10 % 4 + 3 = 5, and results run
// from 3 to 6.
int RandomInt(int low, int high) {
    if (high <= low)
        return low; // an empty range would divide by zero
    return rand() % (high - low) + low;
}

} // namespace Vantrell::Net
