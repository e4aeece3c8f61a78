/*
 * Answers questions about the machine, the running program and its folders, and prepares the
 * process and its data folders for use. Facts come from the Platform helpers and pass through thin
 * functions that copy them into caller buffers or records. Three pieces of state are process-wide:
 * the factory hooks, which must be registered before Startup to be run by it, and the OS version
 * and the saved command line, each behind its own mutex. The permission helpers work on the file
 * system directly and walk folder trees by recursion through a directory callback.
 */
#include "System/SystemInfo.h"

#include "System/File.h"
#include "System/Platform/BundleLocation.h"
#include "System/Platform/OSVersion.h"
#include "System/Platform/ProcFacts.h"
#include "System/Platform/StandardFolders.h"
#include "System/Strings.h"
#include "System/Util.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace Vantrell::System {

// ---- Start-up and shutdown

namespace {
std::atomic<FactoryInstaller> gFactoryInstaller{nullptr};
std::atomic<FactoryRemover> gFactoryRemover{nullptr};
} // namespace

void SetBitfieldFactoryHooks(FactoryInstaller install, FactoryRemover remove)
{
    // Startup reads the installer once, so a hook registered after it has run is not called for
    // that start.
    gFactoryInstaller.store(install);
    gFactoryRemover.store(remove);
}

void Startup(int32_t mode)
{
    if (mode == 1)
        return;
    RaiseOpenFileLimit();
    // The pointer is loaded once into a local, so the null test and the call use the same value
    // even if the hooks are replaced meanwhile.
    if (FactoryInstaller install = gFactoryInstaller.load())
        install();
}

void Shutdown()
{
    if (FactoryRemover remove = gFactoryRemover.load())
        remove();
}

rlim_t ComputeOpenFileLimit(rlim_t hardLimit)
{
    // A hard limit of 4096 gives 4096, one of 1048576 gives 10240. RLIM_INFINITY is tested by name
    // so that the result does not depend on how the platform encodes it.
    if (hardLimit == RLIM_INFINITY || hardLimit > kOpenFileLimitCap)
        return kOpenFileLimitCap;
    return hardLimit;
}

bool RaiseOpenFileLimit()
{
    rlimit limit;
    // The call also fills in the hard limit, which setrlimit below hands back unchanged; only the
    // soft value differs.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    limit.rlim_cur = ComputeOpenFileLimit(limit.rlim_max);
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// ---- Machine facts

namespace {

void CopyOrClear(char* buffer, size_t size, const std::string& text)
{
    // A zero size is skipped because there would be no room even for the terminator.
    if (buffer && size > 0)
        String::Copy(buffer, text.c_str(), size);
}

// Copies the whole path or nothing: false when the buffer is missing or too small.
bool CopyWhole(char* buffer, size_t size, const std::string& path)
{
    // The size test keeps one byte for the terminator: a path of 1023 characters fits a buffer of
    // 1024, one of 1024 does not. An empty path counts as failure, so a lookup that found nothing
    // is not reported as success.
    if (!buffer || size == 0 || path.empty() || path.size() >= size)
        return false;
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return true;
}

} // namespace

uint32_t GetCpuFeatures()
{
    // Computed by the first call and kept; the language makes the initialisation of a local static
    // safe when several threads arrive together. A processor with only SSE and SSE2 gives 0x04 |
    // 0x10 = 0x14.
    static const uint32_t features = [] {
        const Platform::CpuFacts& facts = Platform::GetCpuFacts();
        uint32_t bits = 0;
        if (facts.mmx)
            bits |= kFeatureMMX;
        if (facts.sse)
            bits |= kFeatureSSE;
        if (facts.sse2)
            bits |= kFeatureSSE2;
        if (facts.sse3)
            bits |= kFeatureSSE3;
        if (facts.sse41)
            bits |= kFeatureSSE4;
        if (facts.altivec)
            bits |= kFeatureAltiVec;
        return bits;
    }();
    return features;
}

bool GetSystemInfo(SystemDescription* description)
{
    if (!description)
        return true;
    const Platform::CpuFacts& facts = Platform::GetCpuFacts();
    description->model = facts.model;
    description->extendedModel = facts.extendedModel;
    description->family = facts.family;
    description->extendedFamily = facts.extendedFamily;
    description->stepping = facts.stepping;
    description->signature = facts.signature;
    description->one = 1;
    description->features = GetCpuFeatures();
    // The raw core count, which stays 0 when unknown; GetCpuCount is the one that falls back to
    // the logical count. The package count below goes through its function and is therefore at
    // least 1 when the fact is missing.
    description->physicalCount = facts.physicalCount;
    description->logicalCount = facts.logicalCount;
    description->packageCount = uint32_t(GetPackageCount());
    return true;
}

int32_t GetCpuCount()
{
    const Platform::CpuFacts& facts = Platform::GetCpuFacts();
    return int32_t(facts.physicalCount != 0 ? facts.physicalCount : facts.logicalCount);
}

int32_t GetLogicalCpuCount()
{
    return int32_t(Platform::GetCpuFacts().logicalCount);
}

int32_t GetPackageCount()
{
    const uint32_t packages = Platform::GetCpuFacts().packageCount;
    return packages != 0 ? int32_t(packages) : 1;
}

uint64_t GetPhysicalMemory()
{
    return Platform::GetPhysicalMemoryBytes();
}

uint64_t GetCpuFrequency()
{
    return Platform::GetCpuFacts().frequencyHz;
}

void GetMachineModel(char* buffer, size_t size)
{
    CopyOrClear(buffer, size, Platform::GetMachineModel());
}

void GetCpuBrandString(char* buffer, size_t size)
{
    CopyOrClear(buffer, size, Platform::GetCpuFacts().brand);
}

std::string GetKernelRelease()
{
    return Platform::GetKernelRelease();
}

// ---- Bundle and folders

void GetBundlePaths(char* bundlePath, size_t bundlePathSize, char* bundleName, size_t bundleNameSize,
                    char* parentFolder, size_t parentFolderSize)
{
    // The path is looked up once, so the three texts describe the same bundle.
    const std::string path = Platform::GetMainBundlePath();
    CopyOrClear(bundlePath, bundlePathSize, path);
    CopyOrClear(bundleName, bundleNameSize, String::LastComponent(path));
    CopyOrClear(parentFolder, parentFolderSize, String::ParentFolder(path));
}

void GetBundlePaths(BundlePaths* paths)
{
    if (paths)
        GetBundlePaths(paths->bundlePath, sizeof paths->bundlePath, paths->bundleName, sizeof paths->bundleName,
                       paths->parentFolder, sizeof paths->parentFolder);
}

bool GetBundlePath(char* buffer, size_t size)
{
    return CopyWhole(buffer, size, Platform::GetMainBundlePath());
}

bool GetApplicationDirectory(char* buffer, size_t size)
{
    return CopyWhole(buffer, size, String::ParentFolder(Platform::GetMainBundlePath()));
}

bool GetBundleExecutablePath(char* buffer, size_t size, const char* bundle)
{
    // Only null selects the main bundle; an empty string is passed on as it is.
    const std::string path = bundle ? std::string(bundle) : Platform::GetMainBundlePath();
    return CopyWhole(buffer, size, Platform::BundleExecutablePath(path));
}

bool GetCleanupAtStartupFolder(char* buffer, size_t size)
{
    // Tested before the lookup, which may create the folder, so a short buffer fails without
    // touching the disk.
    if (size < 1024)
        return false;
    std::string path;
    return Platform::FindCleanupAtStartupFolder(true, &path) && CopyWhole(buffer, size, path);
}

bool GetSharedUserFolder(char* buffer, size_t size)
{
    std::string path;
    return Platform::FindSharedUserFolder(true, &path) && CopyWhole(buffer, size, path);
}

std::string GetDataFolder(bool preferences)
{
    if (!preferences)
        return GetSharedVantrellFolder();
    std::string path;
    return Platform::FindPreferencesFolder(true, &path) ? path : std::string();
}

bool IsRoot()
{
    return geteuid() == 0;
}

void GetVendorName(char* buffer, size_t size)
{
    static constexpr char kVendor[] = "Apple Computer, Inc.";
    if (!buffer)
        return;
    // strncpy: copy up to size bytes, pad the rest with zeros.
    const size_t length = sizeof kVendor - 1;
    // The loop runs over the whole buffer: a size of 24 receives the 20 characters and then four
    // zeros.
    for (size_t i = 0; i < size; ++i)
        buffer[i] = i < length ? kVendor[i] : '\0';
}

void InitApplicationInfo(ApplicationInfo* info)
{
    if (info)
        std::memset(info, 0, sizeof *info);
}

// ---- Operating-system version

void ClearVersion(Version* version)
{
    if (version)
        std::memset(version, 0, sizeof *version);
}

void ResetVersion(Version* version)
{
    ClearVersion(version);
}

void SetVersion(Version* version, int32_t first, int32_t second, int32_t third, int32_t fourth, int32_t fifth,
                int32_t sixth)
{
    if (!version)
        return;
    version->fields[0] = first;
    version->fields[1] = second;
    version->fields[2] = third;
    version->fields[3] = fourth;
    version->fields[4] = fifth;
    version->fields[5] = sixth;
}

int CompareVersion(const Version& a, const Version& b)
{
    // The fourth number is the last tie-breaker. For {10,4,8,9,0,0} against {10,4,8,1,1,0} the
    // first three are equal, then the fifth decides 0 < 1 and the result is -1, although the
    // fourth number of a is larger.
    static constexpr int kOrder[6] = {0, 1, 2, 4, 5, 3};
    for (int index : kOrder) {
        if (a.fields[index] < b.fields[index])
            return -1;
        if (a.fields[index] > b.fields[index])
            return 1;
    }
    return 0;
}

int CompareVersionB(const Version& a, const Version& b)
{
    return CompareVersion(a, b);
}

int CompareVersionTo(const Version& a, int32_t first, int32_t second, int32_t third, int32_t fourth, int32_t fifth,
                     int32_t sixth)
{
    // The kind stays 0 here, which does no harm because CompareVersion looks at the six numbers
    // only.
    Version b{};
    SetVersion(&b, first, second, third, fourth, fifth, sixth);
    return CompareVersion(a, b);
}

namespace {

// Guards the flag and the release record below. Both are declared before the loader object, since
// objects in one source file are initialised in order of declaration and the loader's constructor
// writes to them.
std::mutex gOSVersionMutex;
bool gOSVersionRead = false;
Platform::OSRelease gOSRelease;

// The caller must hold gOSVersionMutex. The function does not lock it itself, because a std::mutex
// must not be locked twice by one thread.
void ReadOSVersionLocked()
{
    gOSRelease = Platform::ReadOSReleaseSetting();
    gOSVersionRead = true;
}

// Reads the version when the program is loaded.
struct OSVersionLoader {
    OSVersionLoader() { InitOSVersion(); }
} gOSVersionLoader;

} // namespace

void InitOSVersion()
{
    std::lock_guard<std::mutex> lock(gOSVersionMutex);
    ReadOSVersionLocked();
}

void GetOSVersion(Version* version)
{
    if (!version)
        return;
    Platform::OSRelease release;
    {
        std::lock_guard<std::mutex> lock(gOSVersionMutex);
        // Covers a call that comes before the loader object has run, for example from a static
        // initialiser in another source file.
        if (!gOSVersionRead)
            ReadOSVersionLocked();
        // Copied out under the lock, so the caller's record is filled without holding it.
        release = gOSRelease;
    }
    ClearVersion(version);
    version->fields[0] = release.major;
    version->fields[1] = release.minor;
    version->fields[2] = release.patch;
    version->kind = kVersionKindSystem;
}

std::string OSVersionToString(const Version& version)
{
    // Large enough for any values: 9 characters of prefix, three numbers of at most 11 characters,
    // two dots and the terminator make 45.
    char text[64];
    String::Format(text, sizeof text, "Mac OS X %d.%d.%d", version.fields[0], version.fields[1], version.fields[2]);
    return text;
}

std::string GetOSVersionString()
{
    Version version;
    GetOSVersion(&version);
    return OSVersionToString(version);
}

bool IsOpenApplicationAvailable()
{
    return false;
}

// ---- Command line

namespace {

std::mutex gCommandLineMutex;
bool gCommandLineSet = false;
std::vector<std::string> gCommandLine;

std::vector<std::string> ReadProcessCommandLine()
{
    // If the file cannot be opened the text stays empty and so does the result.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    size_t start = 0;
    while (start < text.size()) {
        // Arguments are separated by zero bytes, and an empty one is kept here: "a\0\0b\0" gives
        // "a", "" and "b". A last argument without its zero byte runs to the end of the text.
        size_t end = text.find('\0', start);
        if (end == std::string::npos)
            end = text.size();
        arguments.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return arguments;
}

} // namespace

void SetCommandLine(int argc, const char* const* argv)
{
    // The list is built before the lock is taken, so the mutex is held only for the move. A null
    // argv gives an empty list, which GetCommandLineArguments treats like no list at all.
    std::vector<std::string> arguments;
    for (int i = 0; argv && i < argc; ++i)
        arguments.emplace_back(argv[i] ? argv[i] : "");
    std::lock_guard<std::mutex> lock(gCommandLineMutex);
    gCommandLine = std::move(arguments);
    gCommandLineSet = true;
}

// ---- Permissions

bool CheckWritable(const char* path, uint32_t mask)
{
    if (!path || !*path)
        return false;
    // AT_EACCESS asks for the effective user and group, where a plain access call would use the
    // real ones. A path that does not exist fails here when read is asked, before the probe below
    // is reached.
    if ((mask & kAccessRead) && faccessat(AT_FDCWD, path, R_OK, AT_EACCESS) != 0)
        return false;
    if ((mask & kAccessWrite) && faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) != 0) {
        // The answer may be wrong (a network volume, access lists): a probe folder decides,
        // made inside an existing folder (whose own permission is asked about) and beside a
        // path that does not exist yet (which can then be made). An existing file stays
        // with the answer.
        struct stat st;
        // lstat judges a link as itself, so a link to a folder that fails the write test is not
        // probed and the answer stays false.
        const bool exists = lstat(path, &st) == 0;
        if (exists && !S_ISDIR(st.st_mode))
            return false;
        std::string probe = path;
        probe += exists ? "/.temp_827236_" : ".temp_827236_";
        // An entry that already has the probe's name makes mkdir fail too, and the path then
        // counts as not writable.
        if (mkdir(probe.c_str(), 0700) != 0)
            return false;
        rmdir(probe.c_str());
    }
    if ((mask & kAccessExecute) && faccessat(AT_FDCWD, path, X_OK, AT_EACCESS) != 0)
        return false;
    return true;
}

bool TestPermissionBits(const char* path, uint32_t mask)
{
    struct stat st;
    // Only the mode bits are examined, not who is asking: another user's file with mode 0400
    // passes the read test here but can fail it in CheckWritable.
    if (!path || stat(path, &st) != 0)
        return true;
    if ((mask & kAccessRead) && !(st.st_mode & 0444))
        return false;
    if ((mask & kAccessWrite) && !(st.st_mode & 0222))
        return false;
    if ((mask & kAccessExecute) && !(st.st_mode & 0111))
        return false;
    return true;
}

uint32_t PermissionTarget(uint32_t mode, bool isDirectory)
{
    if (isDirectory || (mode & 0111))
        return 0755;
    return 0644;
}

namespace {

// Shared by all levels of one walk: stopAtFailure is the caller's choice, and result turns false
// at the first failure and is not set back.
struct PermissionWalk {
    bool stopAtFailure;
    bool result = true;
};

// Gives one path its target bits; true when nothing had to change or the change worked.
bool ExtendPermissions(const char* path, const struct stat& st)
{
    const mode_t mode = st.st_mode & 07777;
    const mode_t target = mode_t(PermissionTarget(mode, S_ISDIR(st.st_mode)));
    if ((mode & target) == target)
        return true;
    // Bits are added and none removed: a file of 0600 becomes 0644, one of 0711 becomes 0755, and
    // a folder of 02700 becomes 02755 with its set-group-ID bit kept.
    return chmod(path, mode | target) == 0;
}

bool WalkFolder(const char* folder, PermissionWalk* walk);

// Directory callback that handles one entry and, through WalkFolder, everything below it.
// Returning false asks for the listing to stop; in a nested folder that makes WalkFolder return
// false, which fails the entry one level up and so ends the outer walks as well.
bool WalkEntry(const File::DirectoryEntry& entry)
{
    auto* walk = static_cast<PermissionWalk*>(entry.context);
    std::string path = entry.directory;
    if (path.empty() || path.back() != '/')
        path += '/';
    path += entry.name;
    struct stat st;
    bool done = lstat(path.c_str(), &st) == 0;
    // Links are left alone: changing them would change what they point at, which may lie
    // outside the tree.
    if (done && !S_ISLNK(st.st_mode)) {
        // The folder gets its bits before it is listed, because its owner may lack the read and
        // search permission that the listing needs.
        done = ExtendPermissions(path.c_str(), st);
        if (done && S_ISDIR(st.st_mode))
            done = WalkFolder(path.c_str(), walk);
    }
    if (!done)
        walk->result = false;
    // Without stopAtFailure a failed entry is only recorded, and its siblings are still handled.
    return done || !walk->stopAtFailure;
}

// False when the folder could not be listed or the walk was stopped inside it.
bool WalkFolder(const char* folder, PermissionWalk* walk)
{
    if (File::ProcessDirectory(folder, walk, WalkEntry, true))
        return true;
    walk->result = false;
    return false;
}

bool ApplyPermissions(const char* path, bool stopAtFailure, bool leaveCompleteFile)
{
    struct stat st;
    // stat follows a link given as the starting path, unlike the lstat used for the entries below
    // it.
    if (!path || stat(path, &st) != 0)
        return false;
    const mode_t mode = st.st_mode & 07777;
    if (!S_ISDIR(st.st_mode)) {
        if (leaveCompleteFile && (mode & PermissionTarget(mode, false)) == PermissionTarget(mode, false))
            return true;
        return ExtendPermissions(path, st);
    }
    PermissionWalk walk{stopAtFailure};
    if (!ExtendPermissions(path, st)) {
        if (stopAtFailure)
            return false;
        // The contents are still walked when the folder itself could not be changed; the failure
        // is remembered for the final result.
        walk.result = false;
    }
    // The return value is not needed, since WalkFolder and WalkEntry record failures in
    // walk.result.
    WalkFolder(path, &walk);
    return walk.result;
}

} // namespace

bool SetPermissions(const char* path)
{
    return ApplyPermissions(path, false, true);
}

bool SetPermissionsRecursive(const char* path)
{
    return ApplyPermissions(path, true, false);
}

bool IsDataFolderWritable(const char* path)
{
    struct stat st;
    if (!path || stat(path, &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    return CheckWritable(path, kAccessRead);
}

bool PrepareDataFolder(const char* path)
{
    if (!path || !*path)
        return false;
    struct stat st;
    if (stat(path, &st) == 0)
        return SetPermissions(path);
    return File::CreateDirectoryEx(path, true, true);
}

} // namespace Vantrell::System

void GetCommandLineArguments(CommandLineArguments* record)
{
    if (!record)
        return;
    // Works on a private copy, so the mutex is released before any file is read or the record is
    // built.
    std::vector<std::string> all;
    {
        std::lock_guard<std::mutex> lock(Vantrell::System::gCommandLineMutex);
        if (Vantrell::System::gCommandLineSet)
            all = Vantrell::System::gCommandLine;
    }
    // Reached when SetCommandLine was not called and also when it stored an empty list.
    if (all.empty())
        all = Vantrell::System::ReadProcessCommandLine();

    record->arguments.clear();
    record->block.clear();
    // Offsets are collected first and turned into pointers only when the block is complete,
    // because a growing vector may move its storage and leave earlier pointers dangling. For
    // "/a/b", "" and "x" the block is "/a/b\0x\0" and the offsets are 0 and 5.
    std::vector<size_t> offsets;
    for (const std::string& argument : all) {
        // The comparison covers the first five characters, so "-psn_0_1" is dropped while the
        // shorter "-psn" is kept.
        if (argument.empty() || argument.compare(0, 5, "-psn_") == 0)
            continue;
        offsets.push_back(record->block.size());
        record->block.insert(record->block.end(), argument.begin(), argument.end());
        record->block.push_back('\0');
    }
    // The launch-argument hand-over of a launcher has no counterpart here: the arguments
    // come from argv only.
    for (size_t offset : offsets)
        record->arguments.push_back(record->block.data() + offset);
}
