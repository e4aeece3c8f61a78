#pragma once
// Who owns the other end of a local TCP connection, from the kernel's socket table: the
// socket's inode and owner uid through NETLINK_SOCK_DIAG (inet_diag), falling back on
// /proc/net/tcp where that family is not available; and whether a process holds that socket
// (one of its descriptors in /proc/<pid>/fd is "socket:[inode]").
#include <cstdint>
#include <netinet/in.h>

namespace Vantrell::Platform {

struct TcpSocketFacts {
    uint64_t inode = 0;
    uint32_t uid = 0xFFFFFFFFu;
};

// The IPv4 TCP socket whose own end is `local` and whose far end is `remote` (addresses and
// ports in network byte order, as sockets give them). To find the client of a connection
// that a server accepted, pass the client's address as local and the server's as remote.
// False when the kernel knows no such socket.
bool FindTcpSocket(const sockaddr_in& local, const sockaddr_in& remote, TcpSocketFacts* out);

// How FindTcpSocket asks the kernel; tests force the fallback.
enum class SocketTableSource { kAuto, kNetlink, kProcNetTcp };
void SetSocketTableSource(SocketTableSource source);

// True when one of the process's descriptors is the socket with that inode. False with errno
// 0 when the process holds no such descriptor, and with errno set when its descriptor table
// cannot be read (EACCES for another user's process, ENOENT when there is no such process).
bool ProcessHoldsSocket(int32_t pid, uint64_t inode);

// The first process, in /proc order, that holds the socket; -1 when none whose descriptor
// table this process may read does.
int32_t FindSocketHolder(uint64_t inode);

// The effective user id of a process (/proc/<pid>/status). False when there is no such
// process or it cannot be read.
bool ReadProcessEffectiveUid(int32_t pid, uint32_t* uid);

} // namespace Vantrell::Platform
