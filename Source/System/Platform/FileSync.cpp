/*
 * Small file helpers over system calls, for replacing a file whole, writing in full, syncing,
 * reserving space and asking for free space. They share no state and report failure by their
 * result, with the reason in errno or, for ReserveSpace, as the returned code.
 */
#include "System/Platform/FileSync.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace Vantrell::Platform {

bool ReplaceFileDurably(const std::string& path, const std::string& bytes, unsigned mode)
{
    // Written beside the target because rename replaces a file in one step only within one file
    // system.
    const std::string fresh = path + ".new";
    const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    // The mode given to open is reduced by the umask and does not apply to a leftover file, so it
    // is set again here.
    bool ok = ::fchmod(fd, mode) == 0;
    for (size_t done = 0; ok && done < bytes.size();) {
        const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        ok = wrote > 0;
        if (ok)
            done += static_cast<size_t>(wrote);
    }
    // The contents must reach the disk before the rename, or a crash could leave the name on an
    // incomplete file.
    ok = ok && ::fsync(fd) == 0;
    // Kept because close and unlink may overwrite errno.
    const int saved = errno;
    ::close(fd);
    if (!ok || ::rename(fresh.c_str(), path.c_str()) != 0) {
        const int failed = ok ? errno : saved;
        ::unlink(fresh.c_str());
        errno = failed;
        return false;
    }
    const size_t slash = path.find_last_of('/');
    // The rename is recorded in the folder, which needs its own sync: "a/b" gives "a", "/b" gives
    // "/" and "b" gives ".".
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

bool WriteAll(int descriptor, const void* data, size_t length)
{
    const char* at = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t written = ::write(descriptor, at, length);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (written == 0) {
            errno = EIO;
            return false;
        }
        at += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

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
    // off_t is signed, so a larger size would turn negative in the cast.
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
