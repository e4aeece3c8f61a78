#pragma once
// Mounted removable volumes for the installer: which one carries a disc title and a check file,
// whether a path lies on removable media, and the conversions between paths and volume and file
// references. A volume reference is the volume's index in the walk; a file reference is its
// path. The walk goes through a VolumeProvider, the system's (/proc/self/mountinfo in order,
// mounts whose block device is removable) unless a test installs another.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

using VolumeRef = int16_t;
using FileRef = std::string;

struct MountedVolume {
    std::string mountPoint; // without a trailing "/"
    std::string name;       // the last component of the mount point
};

class VolumeProvider {
public:
    virtual ~VolumeProvider() = default;
    // The mounted volumes on removable media, in a stable order.
    virtual std::vector<MountedVolume> RemovableVolumes() = 0;
    // True when the existing path lies on removable media.
    virtual bool IsOnRemovableMedia(const std::string& path);
};

// The system's volumes, read from a mountinfo text and a sysfs tree (the real ones by default).
class SystemVolumeProvider : public VolumeProvider {
public:
    explicit SystemVolumeProvider(std::string mountInfoPath = "/proc/self/mountinfo", std::string sysRoot = "/sys")
        : mountInfoPath_(std::move(mountInfoPath)), sysRoot_(std::move(sysRoot))
    {
    }
    std::vector<MountedVolume> RemovableVolumes() override;
    bool IsOnRemovableMedia(const std::string& path) override;

private:
    std::string mountInfoPath_;
    std::string sysRoot_;
};

// Volumes listed in a file, one mount point a line, read again at every walk, so that a test
// can insert a disc while a run waits.
class ListedVolumeProvider : public VolumeProvider {
public:
    explicit ListedVolumeProvider(std::string listPath) : listPath_(std::move(listPath)) {}
    std::vector<MountedVolume> RemovableVolumes() override;

private:
    std::string listPath_;
};

// Null restores the system's provider.
void SetVolumeProvider(std::shared_ptr<VolumeProvider> provider);

// The process's file-creation mask, left unchanged: the installer sets modes explicitly
// (folders 0755, files 0644) rather than clearing the mask.
mode_t SetUmaskZero();
bool IsEjectableMedia(const std::string& deviceName);
bool IsPathOnEjectableMedia(const std::string& path);
// Calls the visitor for each removable volume in walk order until it answers true.
void ForEachVolume(const std::function<bool(VolumeRef, const std::string& name)>& visitor);
// The volume's mount point followed by "/"; empty when there is no such volume.
std::string GetVolumePath(VolumeRef volume);
std::string FSRefToPath(const FileRef& ref);
bool PathToFSRef(const std::string& path, FileRef& ref);
// The root of the first removable volume whose name equals the title ignoring case (any volume
// for an empty title) and that holds the check file (when given), in "\\" form with a trailing
// "\\"; empty when none matches.
std::string FindRemovableVolume(const std::string& title, const std::string& checkFile);
