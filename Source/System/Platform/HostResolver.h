#pragma once
// IPv4 addresses of a host name, through the re-entrant resolver (getaddrinfo): no shared
// result buffers, so any number of threads may resolve at once.
#include <cstddef>
#include <cstdint>

namespace Vantrell::Platform {

// Stores at most capacity distinct addresses (network byte order) in the resolver's order and
// returns how many; 0 when the name has no IPv4 address or cannot be resolved.
size_t ResolveIPv4(const char* host, uint32_t* addresses, size_t capacity);

} // namespace Vantrell::Platform
