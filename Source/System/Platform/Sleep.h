#pragma once
// Suspends the calling thread.
#include <cstdint>

namespace Vantrell::Platform {

// Sleeps for the given number of microseconds (one system call; resumed after a signal
// until the whole time has passed). 0 still yields to the system once.
void SleepMicroseconds(uint64_t microseconds);

} // namespace Vantrell::Platform
