#include "Packages/Telemetry/MachineId.h"

#include "System/Hash.h"
#include "System/SystemInfo.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <netinet/ether.h>
#include <string>
#include <sys/statvfs.h>
#include <unistd.h>

namespace MachineId {
namespace {

void PutLE(uint8_t* at, uint64_t value, size_t bytes)
{
    for (size_t i = 0; i < bytes; ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// The interface of the default route: the first line of /proc/net/route whose destination
// is 00000000.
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

bool ReadInterfaceAddress(const std::string& name, uint8_t mac[6])
{
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return false;
    std::ifstream file("/sys/class/net/" + name + "/address");
    std::string text;
    if (!std::getline(file, text))
        return false;
    unsigned int b[6];
    if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6)
        return false;
    for (int i = 0; i < 6; ++i)
        mac[i] = static_cast<uint8_t>(b[i]);
    return true;
}

} // namespace

void GetHostName(char name[256])
{
    std::memset(name, 0, 256);
    if (gethostname(name, 255) != 0) {
        std::memset(name, 0, 256);
        std::strcpy(name, "<unknown>");
    }
    name[255] = '\0';
}

void GetPrimaryMac(uint8_t mac[6])
{
    std::memset(mac, 0, 6);
    if (ReadInterfaceAddress(DefaultRouteInterface(), mac))
        return;
    std::memset(mac, 0, 6);
    struct ether_addr address;
    if (ether_hostton("localhost", &address) == 0) {
        std::memcpy(mac, address.ether_addr_octet, 6);
        return;
    }
    for (int i = 0; i < 6; ++i)
        mac[i] = static_cast<uint8_t>(std::rand());
}

uint64_t GetBootVolumeInfo()
{
    char resolved[PATH_MAX];
    if (realpath(".", resolved) == nullptr)
        return 0;
    std::string path = resolved;
    for (;;) {
        struct statvfs volume;
        if (statvfs(path.c_str(), &volume) == 0)
            return static_cast<uint64_t>(volume.f_frsize) * volume.f_blocks;
        if (errno != ENOENT && errno != ENOTDIR)
            return 0;
        const size_t slash = path.rfind('/');
        if (slash == std::string::npos || path == "/")
            return 0;
        path.resize(slash == 0 ? 1 : slash);
    }
}

void BuildRecord(uint8_t record[kRecordSize])
{
    std::memset(record, 0, kRecordSize);
    GetHostName(reinterpret_cast<char*>(record));
    GetPrimaryMac(record + 256);
    Vantrell::System::SystemDescription description{};
    Vantrell::System::GetSystemInfo(&description);
    PutLE(record + 264, description.one, 4);
    PutLE(record + 268, description.features, 4);
    PutLE(record + 272, description.physicalCount != 0 ? description.physicalCount : description.logicalCount, 4);
    PutLE(record + 276, description.logicalCount, 4);
    PutLE(record + 280, Vantrell::System::GetPhysicalMemory(), 8);
    PutLE(record + 288, GetBootVolumeInfo(), 8);
}

void Compute(uint8_t id[16])
{
    uint8_t record[kRecordSize];
    BuildRecord(record);
    uint8_t digest[20];
    Vantrell::Hash::SHA1(digest, record, sizeof record);
    std::memcpy(id, digest, 16);
}

bool Get(uint8_t id[16])
{
    Compute(id);
    return true;
}

} // namespace MachineId
