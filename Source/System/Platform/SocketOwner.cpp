/*
 * Looks up a TCP socket's inode and uid by its address pair, then matches that inode against the
 * descriptors of processes. FindTcpSocket asks netlink first and reads the text table only when
 * netlink cannot answer, which is why the query helpers keep 0 (no such socket) apart from -1
 * (source unusable). The inode it yields is the key for ProcessHoldsSocket and FindSocketHolder.
 * Each thread has its own netlink socket, so the state shared between threads is just the source
 * setting and the sequence counter, both atomic.
 */
#include "System/Platform/SocketOwner.h"

#include "System/Platform/ProcFs.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace Vantrell::Platform {

namespace {

std::atomic<SocketTableSource> gSource{SocketTableSource::kAuto};

// Compares raw network-order values, so a caller holding host-order ports has to convert them
// first.
bool Matches(const sockaddr_in& local, const sockaddr_in& remote, uint32_t localAddress, uint16_t localPort,
             uint32_t remoteAddress, uint16_t remotePort)
{
    return localAddress == local.sin_addr.s_addr && localPort == local.sin_port &&
           remoteAddress == remote.sin_addr.s_addr && remotePort == remote.sin_port;
}

// The lookup on a diag socket; answers of earlier lookups that came too late are passed over by
// their sequence number.
int QueryNetlinkOn(int fd, const sockaddr_in& local, const sockaddr_in& remote, TcpSocketFacts* out)
{
    // One exact lookup by the address pair, not a dump of the table.
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    // One counter serves all threads, so consecutive lookups on a socket carry different numbers
    // and a late reply can be told from the current one.
    static std::atomic<uint32_t> sequence{0};
    const uint32_t seq = ++sequence;
    message.header.nlmsg_len = sizeof(message);
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = seq;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    // All state bits are set, so the request excludes no TCP state.
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = local.sin_port;
    message.request.id.idiag_dport = remote.sin_port;
    message.request.id.idiag_src[0] = local.sin_addr.s_addr;
    message.request.id.idiag_dst[0] = remote.sin_addr.s_addr;
    // The no-cookie value makes the kernel look up by addresses and ports alone, without checking
    // that a particular socket is meant.
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, &message, sizeof(message), 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof(kernel)) !=
        ssize_t(sizeof(message)))
        return -1;

    // The buffer is read through nlmsghdr pointers and needs that type's alignment.
    alignas(nlmsghdr) char buffer[8192];
    for (;;) {
        sockaddr_nl from{};
        socklen_t fromLength = sizeof(from);
        ssize_t got = recvfrom(fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (got < 0) {
            // An interrupted receive is repeated. Running into the receive timeout set in
            // DiagSocket::Get ends here as -1 instead, so a missing reply cannot hold the caller
            // forever.
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (from.nl_pid != 0)
            continue; // only the kernel answers
        size_t left = size_t(got);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, left);
             header = NLMSG_NEXT(header, left)) {
            // When no message in the datagram carries this number, the outer loop receives the
            // next one.
            if (header->nlmsg_seq != seq)
                continue;
            if (header->nlmsg_type == NLMSG_ERROR) {
                // The length is checked before the payload is read as an nlmsgerr.
                if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
                    return -1;
                const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
                // ENOENT: no such socket. Anything else (no diag module, not permitted)
                // means this source cannot answer.
                return error->error == -ENOENT ? 0 : -1;
            }
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                return 0;
            const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
            // The reply is compared with the wanted pair again because the kernel's lookup can
            // settle on a listening socket, which has no such far end. A mismatch is the answer 0,
            // so the text table is not asked afterwards.
            if (diag->idiag_family != AF_INET || diag->idiag_inode == 0 || // inode 0: TIME_WAIT, owned by nobody
                !Matches(local, remote, diag->id.idiag_src[0], diag->id.idiag_sport, diag->id.idiag_dst[0],
                         diag->id.idiag_dport))
                return 0;
            out->inode = diag->idiag_inode;
            out->uid = diag->idiag_uid;
            return 1;
        }
    }
}

// Each thread keeps its diag socket between lookups (a server asks once a connection); a
// socket that failed is closed and the next lookup opens a new one.
class DiagSocket {
public:
    ~DiagSocket() { Drop(); }
    int Get()
    {
        if (fd_ < 0) {
            fd_ = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
            if (fd_ >= 0) {
                timeval timeout{1, 0};
                // Limits each receive to one second; without it a lost reply would block the
                // thread for good.
                setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
            }
        }
        return fd_;
    }
    void Drop()
    {
        if (fd_ >= 0)
            close(fd_);
        // The -1 makes the next Get open a new socket and a repeated Drop do nothing.
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// One socket per thread means no lock is needed and no thread can take another's reply; it is
// closed when the thread ends.
thread_local DiagSocket t_diag;

// 1 found, 0 the kernel knows no such socket, -1 the netlink family cannot be used.
int QueryNetlink(const sockaddr_in& local, const sockaddr_in& remote, TcpSocketFacts* out)
{
    const int fd = t_diag.Get();
    if (fd < 0)
        return -1;
    const int found = QueryNetlinkOn(fd, local, remote, out);
    // Closing also discards replies still queued on the failed socket. A result of 0 is a proper
    // answer and keeps it open.
    if (found < 0)
        t_diag.Drop();
    return found;
}

// The same from the text table: "sl local rem st queues timer retrnsmt uid timeout inode".
// Addresses are the raw 32-bit word in hexadecimal, ports in host order.
int QueryProcNetTcp(const sockaddr_in& local, const sockaddr_in& remote, TcpSocketFacts* out)
{
    // The "e" opens the file close-on-exec, so a program started meanwhile does not inherit it.
    FILE* file = fopen("/proc/net/tcp", "re");
    if (!file)
        return -1;
    char line[512];
    int found = 0;
    bool first = true;
    while (fgets(line, sizeof(line), file)) {
        if (first) { // the column titles
            first = false;
            continue;
        }
        unsigned localAddress, localPort, remoteAddress, remotePort, state;
        unsigned long uid;
        unsigned long long inode;
        // The starred fields are parsed but neither stored nor counted, so a complete row yields
        // 7.
        if (sscanf(line, " %*u: %8X:%4X %8X:%4X %2X %*x:%*x %*x:%*x %*x %lu %*d %llu", &localAddress, &localPort,
                   &remoteAddress, &remotePort, &state, &uid, &inode) != 7)
            continue;
        // The table prints port 8080 as 1F90, a host-order number, so htons is needed before
        // comparing with sin_port. The address word is already in the form of s_addr. Rows with
        // inode 0 have no owner to report, and the search goes on past them.
        if (inode == 0 || !Matches(local, remote, localAddress, htons(uint16_t(localPort)), remoteAddress,
                                   htons(uint16_t(remotePort))))
            continue;
        out->inode = inode;
        out->uid = static_cast<uint32_t>(uid);
        found = 1;
        break;
    }
    fclose(file);
    return found;
}

} // namespace

void SetSocketTableSource(SocketTableSource source) { gSource.store(source); }

bool FindTcpSocket(const sockaddr_in& local, const sockaddr_in& remote, TcpSocketFacts* out)
{
    *out = TcpSocketFacts{};
    // Read once, so a change of the setting during the lookup cannot mix two choices.
    const SocketTableSource source = gSource.load();
    // Starting at -1 sends a forced kProcNetTcp straight to the table. With kNetlink a failure
    // stays -1 and ends as false.
    int found = -1;
    if (source != SocketTableSource::kProcNetTcp)
        found = QueryNetlink(local, remote, out);
    if (found < 0 && source != SocketTableSource::kNetlink)
        found = QueryProcNetTcp(local, remote, out);
    if (found != 1)
        *out = TcpSocketFacts{};
    return found == 1;
}

bool ProcessHoldsSocket(int32_t pid, uint64_t inode)
{
    if (pid < 1 || inode == 0)
        return false;
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/fd", int(pid));
    DIR* folder = opendir(path);
    if (!folder)
        return false;
    char wanted[48];
    // The longest text is 8 + 20 + 1 = 29 characters, which fits both buffers.
    const int wantedLength = snprintf(wanted, sizeof(wanted), "socket:[%" PRIu64 "]", inode);
    bool held = false;
    // This descriptor belongs to the folder stream, and closedir closes it as well.
    const int folderFd = dirfd(folder);
    while (dirent* entry = readdir(folder)) {
        if (entry->d_name[0] == '.')
            continue;
        char target[64];
        // The target comes without a terminating null, hence the comparison by length and memcmp.
        // A longer target cut at 64 bytes cannot match, as the wanted text is shorter.
        const ssize_t length = readlinkat(folderFd, entry->d_name, target, sizeof(target));
        if (length == wantedLength && memcmp(target, wanted, size_t(length)) == 0) {
            held = true;
            break;
        }
    }
    closedir(folder);
    errno = 0; // the table was read: not holding the socket is an answer, not an error
    return held;
}

int32_t FindSocketHolder(uint64_t inode)
{
    // The visitor is a plain function pointer, so the lambda may capture nothing; the inode goes
    // in and the pid comes out through this struct.
    struct Search {
        uint64_t inode;
        int32_t pid;
    } search{inode, -1};
    ForEachProcessId(
        [](int32_t pid, void* context) {
            auto* s = static_cast<Search*>(context);
            // Processes whose descriptor table cannot be read also give false here and are passed
            // over.
            if (!ProcessHoldsSocket(pid, s->inode))
                return true;
            s->pid = pid;
            // Returning false stops the walk at the first holder.
            return false;
        },
        &search);
    return search.pid;
}

bool ReadProcessEffectiveUid(int32_t pid, uint32_t* uid)
{
    if (pid < 1)
        return false;
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/status", int(pid));
    FILE* file = fopen(path, "re");
    if (!file)
        return false;
    char line[256];
    bool found = false;
    while (fgets(line, sizeof(line), file)) {
        unsigned long real, effective;
        // The line lists the real id before the effective one, so "Uid: 1000 0 0 0" gives 0. Other
        // lines fail to match the "Uid:" prefix and are skipped.
        if (sscanf(line, "Uid: %lu %lu", &real, &effective) == 2) {
            *uid = static_cast<uint32_t>(effective);
            found = true;
            break;
        }
    }
    fclose(file);
    return found;
}

} // namespace Vantrell::Platform
