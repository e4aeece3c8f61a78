#pragma once
// Wall clock: the system's calendar time, nanoseconds since 1970-01-01 00:00:00 UTC.
#include <cstdint>
#include <ctime>

namespace Vantrell::Platform {

inline int64_t WallClockNanoseconds()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

} // namespace Vantrell::Platform
