#pragma once
// The hardware address of the machine's primary network interface (the interface that
// IOKit marks primary): here the interface of the default route.
#include <cstdint>

namespace Vantrell::Platform {

// The address of the default route's interface (/proc/net/route, then
// /sys/class/net/<name>/address); false, with the bytes zero, when there is none.
bool GetPrimaryMacAddress(uint8_t mac[6]);
// The ethers database's address of the host name; false when it has none.
bool GetEthersAddress(const char* host, uint8_t mac[6]);

} // namespace Vantrell::Platform
