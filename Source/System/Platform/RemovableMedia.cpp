/*
 * Maps paths and mounts to kernel block device names and tells whether the disk behind a name is
 * removable. The device number is looked up in sysfs first; only when that has no entry does a
 * "/dev/..." mount source serve instead. The names that come out, such as "sdb1", are what
 * IsRemovableDisk takes. Failures along the way are not reported apart: they end as an empty name
 * or false.
 */
#include "System/Platform/RemovableMedia.h"

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace Vantrell::Platform {
namespace {

std::string DecodeOctalEscapes(const std::string& field)
{
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        // All four characters must be present, otherwise the backslash is copied as it is. A first
        // digit of at most 3 keeps the value within one byte: "\377" is 255.
        const bool escape = field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
                            field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7';
        if (escape) {
            // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a blank.
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

std::string ReadFirstLine(const std::string& path)
{
    std::ifstream file(path);
    std::string line;
    if (file)
        std::getline(file, line);
    return line;
}

// realpath needs the whole path to exist; a missing entry or a dangling link gives "", which
// callers take as not found.
std::string ResolvedPath(const std::string& path)
{
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

std::string LastComponent(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool Exists(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

} // namespace

std::vector<MountEntry> ParseMountInfo(const std::string& text)
{
    // "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue"
    std::vector<MountEntry> entries;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, mountPoint;
        if (!(fields >> id >> parent >> device >> root >> mountPoint))
            continue;
        MountEntry entry;
        const size_t colon = device.find(':');
        if (colon == std::string::npos)
            continue;
        char* end = nullptr;
        entry.major = static_cast<uint32_t>(std::strtoul(device.c_str(), &end, 10));
        // The number must end exactly at the colon: "98:0" passes, while "98x:0" stops at the 'x'
        // and the line is skipped.
        if (end != device.c_str() + colon)
            continue;
        entry.minor = static_cast<uint32_t>(std::strtoul(device.c_str() + colon + 1, &end, 10));
        if (*end != '\0')
            continue;
        // Decoding has to come after the split into fields, since a decoded blank in a path would
        // otherwise cut the field in two.
        entry.mountPoint = DecodeOctalEscapes(mountPoint);
        std::string field;
        // The number of optional fields such as "master:1" varies from line to line, so the type
        // and source can only be located from the "-" that ends them.
        while (fields >> field && field != "-") {
        }
        std::string type, source;
        // A line without the "-" part is still kept, with an empty source.
        if (field == "-" && fields >> type >> source)
            entry.source = DecodeOctalEscapes(source);
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::string BlockDeviceForPath(const std::string& path, const std::string& sysRoot, const std::string& mountInfoPath)
{
    struct stat info;
    if (path.empty() || stat(path.c_str(), &info) != 0)
        return {};
    const uint32_t major = ::major(info.st_dev);
    const uint32_t minor = ::minor(info.st_dev);

    const std::string named = BlockDeviceName(major, minor, sysRoot);
    if (!named.empty())
        return named;

    // File systems on anonymous device numbers (btrfs and the like) name their disk in the
    // mount source only.
    std::ifstream file(mountInfoPath);
    if (!file)
        return {};
    std::ostringstream text;
    text << file.rdbuf();
    std::string source;
    // There is no break here, so when several mounts share the device number the source of the
    // last one listed is used.
    for (const MountEntry& entry : ParseMountInfo(text.str()))
        if (entry.major == major && entry.minor == minor)
            source = entry.source;
    if (source.compare(0, 5, "/dev/") != 0)
        return {};
    const std::string device = ResolvedPath(source);
    return device.empty() ? std::string() : LastComponent(device);
}

std::string BlockDeviceName(uint32_t major, uint32_t minor, const std::string& sysRoot)
{
    // The sysfs entry is a link into the device tree: 8:17 may resolve to a folder ending in
    // "/block/sdb/sdb1", whose last component is the name.
    const std::string sysEntry = ResolvedPath(sysRoot + "/dev/block/" + std::to_string(major) + ":" + std::to_string(minor));
    return sysEntry.empty() ? std::string() : LastComponent(sysEntry);
}

std::string BlockDeviceOfMount(const MountEntry& entry, const std::string& sysRoot)
{
    const std::string named = BlockDeviceName(entry.major, entry.minor, sysRoot);
    if (!named.empty() || entry.source.compare(0, 5, "/dev/") != 0)
        return named;
    const std::string device = ResolvedPath(entry.source);
    // When the source cannot be resolved its own last component still serves: "/dev/sdb1" gives
    // "sdb1". BlockDeviceForPath is stricter and returns "" in that case.
    return LastComponent(device.empty() ? entry.source : device);
}

bool IsRemovableDisk(const std::string& deviceName, const std::string& sysRoot)
{
    // The name becomes part of a sysfs path, so it has to stay a single component; ".." or "a/b"
    // would lead to another folder.
    if (deviceName.empty() || deviceName.front() == '.' || deviceName.find('/') != std::string::npos)
        return false;
    std::string folder = ResolvedPath(sysRoot + "/class/block/" + deviceName);
    if (folder.empty())
        return false;
    // A "partition" attribute marks a partition, and "removable" belongs to the whole disk one
    // folder up: ".../sdb/sdb1" is cut to ".../sdb".
    if (Exists(folder + "/partition")) {
        const size_t slash = folder.find_last_of('/');
        if (slash == std::string::npos || slash == 0)
            return false;
        folder.resize(slash);
    }
    // An attribute that cannot be read gives "", hence false.
    return ReadFirstLine(folder + "/removable") == "1";
}

} // namespace Vantrell::Platform
