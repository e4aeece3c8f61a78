#pragma once
// Waiting for readiness of several descriptors. Stands in for select(), which cannot take
// descriptors from 1024 up; the process raises its open-file limit well beyond that.
#include <cstddef>
#include <cstdint>

namespace Vantrell::Platform {

struct WaitEntry {
    int fd = -1;
    bool wantRead = false;
    bool wantWrite = false;
    bool readable = false; // out; also set on hang-up and error, as select() reports them
    bool writable = false; // out; also set on error
};

// Waits until one of the entries is ready or the time runs out (timeoutMicroseconds < 0:
// no limit). Returns the number of ready entries, 0 on time-out, -1 on failure (errno set;
// a descriptor that is not open fails with EBADF). Entries with fd < 0 are skipped.
int WaitForDescriptors(WaitEntry* entries, size_t count, int64_t timeoutMicroseconds);

} // namespace Vantrell::Platform
