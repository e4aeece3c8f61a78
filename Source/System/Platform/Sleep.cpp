/*
 * Sleeps through nanosleep, going on with the remaining time whenever a signal interrupts it.
 */
#include "System/Platform/Sleep.h"

#include <cerrno>
#include <ctime>

namespace Vantrell::Platform {

void SleepMicroseconds(uint64_t microseconds)
{
    timespec wanted;
    wanted.tv_sec = static_cast<time_t>(microseconds / 1000000);
    // 1500000 splits into 1 second and 500000000 nanoseconds; tv_nsec must stay below 1000000000.
    wanted.tv_nsec = static_cast<long>((microseconds % 1000000) * 1000);
    timespec left;
    while (nanosleep(&wanted, &left) == -1 && errno == EINTR)
        wanted = left;
}

} // namespace Vantrell::Platform
