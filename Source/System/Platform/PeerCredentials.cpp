/*
 * Asks the kernel for the peer of a local socket, resetting the result first so that a failed call
 * leaves known false and no old ids behind.
 */
#include "System/Platform/PeerCredentials.h"

#include <sys/socket.h>

namespace Vantrell::Platform {

bool GetPeerCredentials(int fd, PeerCredentials* out) {
    *out = PeerCredentials{};
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof(credentials))
        return false;
    out->pid = credentials.pid;
    out->uid = credentials.uid;
    out->gid = credentials.gid;
    out->known = true;
    return true;
}

} // namespace Vantrell::Platform
