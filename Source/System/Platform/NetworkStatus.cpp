/*
 * Walks the system's interface list and stops at the first non-loopback interface that is both up
 * and running, then frees the list whatever the outcome.
 */
#include "System/Platform/NetworkStatus.h"

#include <ifaddrs.h>
#include <net/if.h>

namespace Vantrell::Platform {

NetworkStatus GetNetworkStatus()
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return NetworkStatus::Unknown;
    NetworkStatus status = NetworkStatus::Down;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        const unsigned flags = entry->ifa_flags;
        if ((flags & IFF_UP) && (flags & IFF_RUNNING) && !(flags & IFF_LOOPBACK)) {
            status = NetworkStatus::Up;
            break;
        }
    }
    freeifaddrs(list);
    return status;
}

} // namespace Vantrell::Platform
