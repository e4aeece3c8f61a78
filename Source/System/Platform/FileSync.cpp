#include "System/Platform/FileSync.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace Vantrell::Platform {

bool FullSync(int descriptor)
{
    return ::fsync(descriptor) == 0;
}

void SetNoCache(int descriptor, bool on)
{
    ::posix_fadvise(descriptor, 0, 0, on ? POSIX_FADV_DONTNEED : POSIX_FADV_NORMAL);
}

int ReserveSpace(int descriptor, uint64_t size)
{
    if (size == 0)
        return 0;
    if (size > static_cast<uint64_t>(INT64_MAX))
        return EFBIG;
    int result;
    do
        result = ::fallocate(descriptor, 0, 0, static_cast<off_t>(size));
    while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : errno;
}

bool GetAvailableBytes(const char* path, uint64_t* bytes)
{
    struct statvfs info;
    if (::statvfs(path, &info) != 0)
        return false;
    const uint64_t blockSize = info.f_frsize ? info.f_frsize : info.f_bsize;
    *bytes = blockSize * static_cast<uint64_t>(info.f_bavail);
    return true;
}

} // namespace Vantrell::Platform
