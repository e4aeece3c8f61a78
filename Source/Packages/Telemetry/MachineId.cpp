/*
 * Gathers facts about the machine at fixed offsets of a byte record and hashes that record into an
 * identifier. The host name, address and capacity helpers each end in a fallback value, so
 * BuildRecord has no failure to report. The digest covers the whole record, so moving an offset,
 * changing a width or altering a fallback gives the same machine a different identifier.
 */
#include "Packages/Telemetry/MachineId.h"

#include "System/Hash.h"
#include "System/Platform/MachineName.h"
#include "System/Platform/PrimaryMac.h"
#include "System/Platform/VolumeCapacity.h"
#include "System/SystemInfo.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace MachineId {
namespace {

// Lowest byte first whatever the host's byte order: 0x0102 in 4 bytes becomes 02 01 00 00. At most
// 8 bytes, since a longer shift of a 64-bit value is undefined.
void PutLE(uint8_t* at, uint64_t value, size_t bytes)
{
    for (size_t i = 0; i < bytes; ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * i));
}

} // namespace

void GetHostName(char name[256])
{
    std::memset(name, 0, 256);
    if (!Vantrell::Platform::GetMachineName(name, 256)) {
        // Clears whatever the failed call wrote, because all 256 bytes are hashed, not just the
        // text.
        std::memset(name, 0, 256);
        std::strcpy(name, "<unknown>");
    }
}

void GetPrimaryMac(uint8_t mac[6])
{
    if (Vantrell::Platform::GetPrimaryMacAddress(mac) || Vantrell::Platform::GetEthersAddress("localhost", mac))
        return;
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
        uint64_t bytes = 0;
        bool missing = false;
        if (Vantrell::Platform::GetVolumeCapacity(path.c_str(), &bytes, &missing))
            return bytes;
        // A path that does not exist (any more) is asked again without its last component.
        const size_t slash = path.rfind('/');
        // Only a missing path is shortened; another kind of failure, or arriving at "/", ends the
        // search.
        if (!missing || slash == std::string::npos || path == "/")
            return 0;
        // "/data/x" becomes "/data", and "/data" becomes "/" rather than an empty string.
        path.resize(slash == 0 ? 1 : slash);
    }
}

void BuildRecord(uint8_t record[kRecordSize])
{
    std::memset(record, 0, kRecordSize);
    GetHostName(reinterpret_cast<char*>(record));
    // The address fills bytes 256 to 261; 262 and 263 stay zero, so the integers start at 264.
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
