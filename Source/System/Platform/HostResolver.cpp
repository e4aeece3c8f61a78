/*
 * Resolves a host name into a caller-owned array of distinct IPv4 addresses. One process-wide
 * atomic pointer chooses the way: when set, the whole call goes to that function; otherwise
 * getaddrinfo builds a list that is filtered, copied and freed here.
 */
#include "System/Platform/HostResolver.h"

#include <atomic>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace Vantrell::Platform {

namespace {
std::atomic<ResolveIPv4Function> g_resolver{nullptr};
} // namespace

void SetResolveIPv4Function(ResolveIPv4Function function) { g_resolver.store(function); }

size_t ResolveIPv4(const char* host, uint32_t* addresses, size_t capacity) {
    // Loaded once, so a concurrent swap cannot fall between test and call; the replacement
    // receives the arguments before they are checked here.
    if (ResolveIPv4Function replacement = g_resolver.load())
        return replacement(host, addresses, capacity);
    if (!host || capacity == 0)
        return 0;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // With one socket type fixed, getaddrinfo does not repeat each address for every type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &list) != 0 || !list)
        return 0;
    size_t count = 0;
    for (addrinfo* it = list; it && count < capacity; it = it->ai_next) {
        if (it->ai_family != AF_INET || !it->ai_addr || it->ai_addrlen < sizeof(sockaddr_in))
            continue;
        uint32_t address = reinterpret_cast<const sockaddr_in*>(it->ai_addr)->sin_addr.s_addr;
        bool seen = false;
        for (size_t i = 0; i < count && !seen; ++i)
            seen = addresses[i] == address;
        if (!seen)
            addresses[count++] = address;
    }
    freeaddrinfo(list);
    return count;
}

} // namespace Vantrell::Platform
