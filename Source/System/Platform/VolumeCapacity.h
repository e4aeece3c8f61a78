#pragma once
// The total size of the volume that holds a path (the Carbon File Manager's volume size
// information for a file-system reference).
#include <cstdint>

namespace Vantrell::Platform {

// statvfs: fragment size times total blocks. False when the path cannot be asked; missing
// tells whether that was because the path (or a folder of it) does not exist.
bool GetVolumeCapacity(const char* path, uint64_t* bytes, bool* missing);

} // namespace Vantrell::Platform
