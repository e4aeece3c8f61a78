/*
 * Each call tries the socket function with MSG_NOSIGNAL first and falls back to plain write or
 * writev only on ENOTSOCK. Short counts and other errors go back to the caller unchanged, with no
 * retry.
 */
#include "System/Platform/SocketSend.h"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace Vantrell::Platform {

ssize_t SendNoSignal(int fd, const void* data, size_t size) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK)
        n = write(fd, data, size);
    return n;
}

ssize_t SendVectorNoSignal(int fd, const iovec* pieces, int count) {
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(pieces);
    message.msg_iovlen = static_cast<size_t>(count);
    ssize_t n = sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK)
        n = writev(fd, pieces, count);
    return n;
}

} // namespace Vantrell::Platform
