#pragma once
// Flushing, cache control, space reservation and free space of open files and volumes.
#include <cstddef>
#include <cstdint>
#include <string>

namespace Vantrell::Platform {

// Writes every byte at the descriptor's position, going on after short writes and EINTR.
// False with errno set (EIO when the system wrote nothing).
bool WriteAll(int descriptor, const void* data, size_t length);
inline bool WriteAll(int descriptor, const std::string& text) { return WriteAll(descriptor, text.data(), text.size()); }

// Writes the file's data and metadata through to the device (fsync). False with errno set.
bool FullSync(int descriptor);

// Keeps the file's data out of the system cache (on) or lets it be cached again (off).
// Cached pages of the file are dropped when turned on; advisory, so it cannot fail.
void SetNoCache(int descriptor, bool on);

// Reserves the bytes [0, size) of the file on the device, extending the file to at least
// size (fallocate). 0 on success, else the errno (EOPNOTSUPP where the file system cannot
// reserve space).
int ReserveSpace(int descriptor, uint64_t size);

// Bytes available to the caller on the volume that holds the path (statvfs: fragment
// size times available blocks). False with errno set when the path cannot be examined.
bool GetAvailableBytes(const char* path, uint64_t* bytes);

// Replaces the file with the bytes so that a crash leaves the old or the new contents: writes
// "<path>.new" (mode, no link followed), syncs it, renames it over the path and syncs the
// folder. False with errno set; the old file then stays.
bool ReplaceFileDurably(const std::string& path, const std::string& bytes, unsigned mode);

} // namespace Vantrell::Platform
