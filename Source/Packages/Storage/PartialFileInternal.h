#pragma once
// Helpers shared by the two partial-file layouts.
#include "System/File.h"

#include <cstdint>
#include <string>
#include <sys/stat.h>

namespace Vantrell::Storage::Internal {

// Pauses after failed open attempts 1 to 11.
inline constexpr uint32_t kRetrySleeps[11] = {100, 500, 1000, 2000, 3000, 5000, 7000, 10000, 12000, 15000, 1};

inline uint32_t BlocksFor(int64_t size, uint32_t blockSize)
{
    return blockSize == 0 || size <= 0 ? 0 : uint32_t((uint64_t(size) + blockSize - 1) / blockSize);
}

inline int64_t HandleSize(File::Handle* handle)
{
    File::FileInfo info;
    return File::GetFileInfoByHandle(handle, &info) ? int64_t(info.size) : -1;
}

// A symbolic link in place of a data or sidecar file is never followed: a downloaded name
// could otherwise point a write anywhere.
inline bool IsLink(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

inline int64_t AbsoluteId(int32_t id) { return id < 0 ? -int64_t(id) : int64_t(id); }

// Little-endian fields of the on-disk headers.
inline void Put32(uint8_t* out, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out[i] = uint8_t(value >> (8 * i));
}
inline void Put64(uint8_t* out, uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        out[i] = uint8_t(value >> (8 * i));
}
inline uint32_t Get32(const uint8_t* in)
{
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | in[i];
    return value;
}
inline uint64_t Get64(const uint8_t* in)
{
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | in[i];
    return value;
}

} // namespace Vantrell::Storage::Internal
