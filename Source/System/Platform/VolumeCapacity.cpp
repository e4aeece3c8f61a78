/*
 * Asks statvfs once; the size is computed in 64 bits, and on failure the caller's byte count stays
 * untouched.
 */
#include "System/Platform/VolumeCapacity.h"

#include <cerrno>
#include <sys/statvfs.h>

namespace Vantrell::Platform {

bool GetVolumeCapacity(const char* path, uint64_t* bytes, bool* missing)
{
    struct statvfs volume;
    if (statvfs(path, &volume) != 0) {
        *missing = errno == ENOENT || errno == ENOTDIR;
        return false;
    }
    *missing = false;
    *bytes = static_cast<uint64_t>(volume.f_frsize) * volume.f_blocks;
    return true;
}

} // namespace Vantrell::Platform
