#pragma once
// Whether the machine has a network connection, as the interface list tells it.
namespace Vantrell::Platform {

enum class NetworkStatus {
    Unknown, // the interface list could not be read
    Down,    // no interface other than loopback is up and running
    Up,      // some interface other than loopback is up and running
};

// From getifaddrs: an interface counts when it is up and running (IFF_UP and IFF_RUNNING)
// and not a loopback interface.
NetworkStatus GetNetworkStatus();

} // namespace Vantrell::Platform
