#pragma once
// Which volumes lie on removable media. The volume of a path is found from its device
// number (stat) in /proc/self/mountinfo; the disk behind it from sysfs: the whole disk of a
// partition is the folder above the partition's, and a disk is removable when its
// "removable" attribute reads 1.
#include <cstdint>
#include <string>
#include <vector>

namespace Vantrell::Platform {

struct MountEntry {
    uint32_t major = 0;
    uint32_t minor = 0;
    std::string mountPoint;
    std::string source; // the mount source ("/dev/sdb1"), "" when not given
};

// The entries of a mountinfo text, in order; malformed lines are skipped. Octal escapes
// ("\040") in the mount point and the source are decoded.
std::vector<MountEntry> ParseMountInfo(const std::string& text);

// The kernel name of the block device that holds the path ("sdb1"): the device's entry in
// <sysRoot>/dev/block/<major>:<minor>, else the mount source of the file system that has
// the path's device number (a "/dev/..." source, links resolved). "" when the path does not
// exist or lies on no block device.
std::string BlockDeviceForPath(const std::string& path, const std::string& sysRoot = "/sys",
                               const std::string& mountInfoPath = "/proc/self/mountinfo");

// The kernel name of the block device with that number ("sdb1"), from the entry in
// <sysRoot>/dev/block/<major>:<minor>; "" when there is none.
std::string BlockDeviceName(uint32_t major, uint32_t minor, const std::string& sysRoot = "/sys");

// The block device of a mount: by its device number, else a "/dev/..." mount source (links
// resolved when they can be). "" for mounts without a block device.
std::string BlockDeviceOfMount(const MountEntry& entry, const std::string& sysRoot = "/sys");

// True when the named block device is a removable whole disk or a partition of one, read
// from <sysRoot>/class/block/<name>. Names with '/' or a leading '.' are refused (false).
bool IsRemovableDisk(const std::string& deviceName, const std::string& sysRoot = "/sys");

} // namespace Vantrell::Platform
