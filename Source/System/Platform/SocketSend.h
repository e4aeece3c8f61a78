#pragma once
// Writes to sockets that never raise SIGPIPE. The platform the system was designed for marks
// a socket once (SO_NOSIGPIPE); here every send asks for it (MSG_NOSIGNAL), so all socket
// writes of the library go through these two calls.
#include <sys/types.h>
#include <sys/uio.h>
#include <cstddef>

namespace Vantrell::Platform {

// One send call; a peer that has gone away gives -1 with EPIPE instead of a signal. A
// descriptor that is not a socket is written with write().
ssize_t SendNoSignal(int fd, const void* data, size_t size);
// One sendmsg call over the given pieces, with the same rules.
ssize_t SendVectorNoSignal(int fd, const iovec* pieces, int count);

} // namespace Vantrell::Platform
