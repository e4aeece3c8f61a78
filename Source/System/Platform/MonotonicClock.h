#pragma once
// Monotonic clock: nanoseconds since system start, unaffected by changes of the wall clock.
#include <cstdint>
#include <ctime>

namespace Vantrell::Platform {

inline uint64_t MonotonicNanoseconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

} // namespace Vantrell::Platform
