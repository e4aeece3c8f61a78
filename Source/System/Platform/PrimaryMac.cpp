/*
 * Finds a hardware address in one of two independent ways: the interface carrying the default
 * route leads to its sysfs address file, or a host name is looked up in the ethers database. The
 * route way zeroes the output first; the ethers way writes it on success only.
 */
#include "System/Platform/PrimaryMac.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <netinet/ether.h>
#include <string>

namespace Vantrell::Platform {
namespace {

// The first line of /proc/net/route whose destination is 00000000.
std::string DefaultRouteInterface()
{
    std::ifstream routes("/proc/net/route");
    std::string line;
    std::getline(routes, line); // heading
    while (std::getline(routes, line)) {
        char name[64] = {};
        unsigned long destination = 1;
        if (std::sscanf(line.c_str(), "%63s %lx", name, &destination) == 2 && destination == 0)
            return name;
    }
    return {};
}

} // namespace

bool GetPrimaryMacAddress(uint8_t mac[6])
{
    std::memset(mac, 0, 6);
    const std::string name = DefaultRouteInterface();
    // The name becomes one path component below, so a slash or a dot entry, which would lead
    // elsewhere, is refused.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return false;
    std::ifstream file("/sys/class/net/" + name + "/address");
    std::string text;
    // Parsed apart from mac, which stays zero unless all six pairs are read.
    unsigned int b[6];
    if (!std::getline(file, text) ||
        std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6)
        return false;
    for (int i = 0; i < 6; ++i)
        mac[i] = static_cast<uint8_t>(b[i]);
    return true;
}

bool GetEthersAddress(const char* host, uint8_t mac[6])
{
    struct ether_addr address;
    if (host == nullptr || ether_hostton(host, &address) != 0)
        return false;
    std::memcpy(mac, address.ether_addr_octet, 6);
    return true;
}

} // namespace Vantrell::Platform
