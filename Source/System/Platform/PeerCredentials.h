#pragma once
// The process on the other end of a local (UNIX-domain) connection, as the kernel reports it.
#include <cstdint>

namespace Vantrell::Platform {

struct PeerCredentials {
    int32_t pid = 0;
    uint32_t uid = 0xFFFFFFFFu;
    uint32_t gid = 0xFFFFFFFFu;
    bool known = false; // false: the kernel gave no credentials; the other fields are unset
};

// Reads the credentials the kernel recorded when the connection was made (SO_PEERCRED).
// False (errno set) when the descriptor is not a connected local socket.
bool GetPeerCredentials(int fd, PeerCredentials* out);

} // namespace Vantrell::Platform
