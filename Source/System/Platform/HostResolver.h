#pragma once
// IPv4 addresses of a host name, through the re-entrant resolver (getaddrinfo): no shared
// result buffers, so any number of threads may resolve at once.
#include <cstddef>
#include <cstdint>

namespace Vantrell::Platform {

// Stores at most capacity distinct addresses (network byte order) in the resolver's order and
// returns how many; 0 when the name has no IPv4 address or cannot be resolved.
size_t ResolveIPv4(const char* host, uint32_t* addresses, size_t capacity);

// Replaces the system resolver behind ResolveIPv4 (null restores it), so that tests can give
// a name several addresses without a name server.
using ResolveIPv4Function = size_t (*)(const char* host, uint32_t* addresses, size_t capacity);
void SetResolveIPv4Function(ResolveIPv4Function function);

} // namespace Vantrell::Platform
