/*
 * Hands out a 16-byte identifier that stays the same between runs as long as its file can be kept.
 * The stored file is tried first; failing that, fresh random bytes go to the caller and then, if
 * possible, to disk.
 */
#include "Packages/Telemetry/InstallId.h"
#include "System/Platform/FileSync.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

using Vantrell::Platform::WriteAll;

namespace Tracker {
namespace {

bool ReadExisting(const std::string& path, uint8_t id[16])
{
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info;
    // The checks use the open descriptor, so they describe the very file that is read next.
    bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid() &&
              (info.st_mode & (S_IWGRP | S_IWOTH)) == 0 && info.st_size == 16;
    ok = ok && read(fd, id, 16) == 16;
    close(fd);
    return ok;
}

// A temporary file in the same folder, written and flushed, renamed over the target, and
// the folder flushed.
bool StoreAtomically(const std::string& folder, const std::string& path, const uint8_t id[16])
{
    // Staying in the same folder keeps the rename within one file system.
    std::string pattern = path + ".XXXXXX";
    const int fd = mkstemp(pattern.data());
    if (fd < 0)
        return false;
    bool ok = fchmod(fd, 0600) == 0 && WriteAll(fd, id, 16) && fsync(fd) == 0;
    // close comes first in the expression so that it runs even after a failed write.
    ok = close(fd) == 0 && ok;
    if (ok)
        ok = rename(pattern.c_str(), path.c_str()) == 0;
    if (!ok) {
        unlink(pattern.c_str());
        return false;
    }
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return true;
}

} // namespace

bool LoadOrCreateInstallId(const std::string& folder, uint8_t id[16])
{
    const std::string path = folder + "/" + kInstallIdFileName;
    if (!folder.empty() && ReadExisting(path, id))
        return true;
    uint8_t fresh[16];
    if (getrandom(fresh, sizeof fresh, 0) != static_cast<ssize_t>(sizeof fresh))
        return false;
    std::memcpy(id, fresh, sizeof fresh);
    // The result is ignored: if storing fails, the next call makes a different identifier.
    if (!folder.empty())
        StoreAtomically(folder, path, fresh);
    return true;
}

} // namespace Tracker
