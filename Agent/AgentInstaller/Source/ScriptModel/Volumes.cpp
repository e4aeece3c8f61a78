/*
 * Finds removable volumes and answers path questions about them through one shared provider,
 * created on first use and replaceable at run time. Mount lists, volume lists and the process
 * status are read as whole texts and parsed afresh on every call, so nothing is cached between
 * walks. ForEachVolume numbers the volumes of one walk, GetVolumePath resolves such a number
 * against a new walk, and FindRemovableVolume joins the two to match a title and a check file.
 */
#include "ScriptModel/Volumes.h"

#include "ScriptModel/InstallerText.h"
#include "System/File.h"
#include "System/Strings.h"
#include "System/Platform/RemovableMedia.h"

#include <fstream>
#include <limits.h>
#include <mutex>
#include <sstream>
#include <stdlib.h>
#include <sys/stat.h>

namespace {

std::mutex gProviderMutex;
std::shared_ptr<VolumeProvider> gProvider;

// Returns a shared copy, so a caller in the middle of a walk keeps its provider alive even if
// SetVolumeProvider swaps it meanwhile. The lock covers the lookup and not the walk, which lets a
// visitor call GetVolumePath without deadlock.
std::shared_ptr<VolumeProvider> Provider()
{
    std::lock_guard<std::mutex> lock(gProviderMutex);
    if (!gProvider)
        gProvider = std::make_shared<SystemVolumeProvider>();
    return gProvider;
}

// A file that cannot be opened gives an empty string, which the callers treat as a text without
// lines.
std::string ReadText(const std::string& path)
{
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

MountedVolume VolumeAt(std::string mountPoint)
{
    // Trailing slashes go first so that the name is not empty: "/media/disc/" becomes
    // "/media/disc" with the name "disc". The size test keeps "/" itself, whose name is empty.
    while (mountPoint.size() > 1 && mountPoint.back() == '/')
        mountPoint.pop_back();
    const size_t slash = mountPoint.find_last_of('/');
    return {mountPoint, slash == std::string::npos ? mountPoint : mountPoint.substr(slash + 1)};
}

bool Beneath(const std::string& path, const std::string& root)
{
    // A bare prefix is not enough: "/media/disc2" starts with "/media/disc", but the character
    // after the prefix is "2", so it does not match. The root "/" already ends in the separator
    // and needs its own case.
    return path.compare(0, root.size(), root) == 0 &&
           (path.size() == root.size() || path[root.size()] == '/' || root == "/");
}

} // namespace

bool VolumeProvider::IsOnRemovableMedia(const std::string& path)
{
    struct stat info;
    if (stat(path.c_str(), &info) != 0)
        return false;
    for (const MountedVolume& volume : RemovableVolumes())
        if (Beneath(path, volume.mountPoint))
            return true;
    return false;
}

std::vector<MountedVolume> SystemVolumeProvider::RemovableVolumes()
{
    std::vector<MountedVolume> volumes;
    for (const Vantrell::Platform::MountEntry& entry : Vantrell::Platform::ParseMountInfo(ReadText(mountInfoPath_)))
        if (Vantrell::Platform::IsRemovableDisk(Vantrell::Platform::BlockDeviceOfMount(entry, sysRoot_), sysRoot_))
            volumes.push_back(VolumeAt(entry.mountPoint));
    return volumes;
}

bool SystemVolumeProvider::IsOnRemovableMedia(const std::string& path)
{
    return IsEjectableMedia(Vantrell::Platform::BlockDeviceForPath(path, sysRoot_, mountInfoPath_));
}

std::vector<MountedVolume> ListedVolumeProvider::RemovableVolumes()
{
    std::vector<MountedVolume> volumes;
    std::istringstream lines(ReadText(listPath_));
    std::string line;
    while (std::getline(lines, line))
        if (!line.empty() && line[0] == '/')
            volumes.push_back(VolumeAt(line));
    return volumes;
}

void SetVolumeProvider(std::shared_ptr<VolumeProvider> provider)
{
    std::lock_guard<std::mutex> lock(gProviderMutex);
    // After a null, the next Provider() call creates a fresh system provider.
    gProvider = std::move(provider);
}

mode_t SetUmaskZero()
{
    // The kernel reports the mask without changing it; only where it does not is the mask
    // read by setting it and putting it back at once.
    std::istringstream lines(ReadText("/proc/self/status"));
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind("Umask:", 0) == 0)
            return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
    // The mask belongs to the whole process, so files other threads create between these two calls
    // get 022.
    const mode_t mask = umask(022);
    umask(mask);
    return mask;
}

bool IsEjectableMedia(const std::string& deviceName)
{
    return Vantrell::Platform::IsRemovableDisk(deviceName);
}

bool IsPathOnEjectableMedia(const std::string& path)
{
    return !path.empty() && Provider()->IsOnRemovableMedia(path);
}

void ForEachVolume(const std::function<bool(VolumeRef, const std::string& name)>& visitor)
{
    const std::vector<MountedVolume> volumes = Provider()->RemovableVolumes();
    // The bound keeps the index within the 16-bit VolumeRef; volumes past 32767 are not visited.
    for (size_t index = 0; index < volumes.size() && index <= INT16_MAX; ++index)
        if (visitor(static_cast<VolumeRef>(index), volumes[index].name))
            return;
}

std::string GetVolumePath(VolumeRef volume)
{
    // The reference is an index into this new walk, so it names the same volume only while the
    // list is unchanged.
    const std::vector<MountedVolume> volumes = Provider()->RemovableVolumes();
    if (volume < 0 || static_cast<size_t>(volume) >= volumes.size())
        return {};
    const std::string& root = volumes[static_cast<size_t>(volume)].mountPoint;
    return root == "/" ? root : root + "/";
}

std::string FSRefToPath(const FileRef& ref)
{
    struct stat info;
    // lstat does not follow a final symbolic link, so a dangling link still converts here, while
    // PathToFSRef uses stat and refuses it.
    if (ref.empty() || ref.size() > 1024 || lstat(ref.c_str(), &info) != 0)
        return {};
    return ref;
}

bool PathToFSRef(const std::string& path, FileRef& ref)
{
    struct stat info;
    if (path.empty() || stat(path.c_str(), &info) != 0)
        return false;
    ref = path;
    return true;
}

std::string FindRemovableVolume(const std::string& title, const std::string& checkFile)
{
    // The check file stays beneath the volume's root.
    const std::string relative = ToPosixPath(checkFile);
    // The added slashes make ".." match as a whole component at either end: "../x" becomes
    // "/../x/" and is refused, while "a..b" passes.
    if (("/" + relative + "/").find("/../") != std::string::npos)
        return {};
    std::string found;
    ForEachVolume([&](VolumeRef volume, const std::string& name) {
        // Returning false moves on to the next volume; returning true ends the walk.
        if (!title.empty() && !Vantrell::String::EqualI(name.c_str(), title.c_str()))
            return false;
        const std::string root = GetVolumePath(volume);
        if (root.empty())
            return false;
        if (!checkFile.empty() && !Vantrell::File::IsFile((root + relative).c_str()))
            return false;
        found = root;
        return true;
    });
    return ToWindowsPath(found);
}
