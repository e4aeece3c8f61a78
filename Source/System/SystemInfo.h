#pragma once
// What the core library knows about the machine and the running program: core start-up and
// shutdown, processor and memory facts, the program's bundle and the standard folders, the
// operating-system version record, the command-line arguments and the permission helpers
// of the shared data folders.
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace Vantrell::System {

// ---- Start-up and shutdown

// Installs and removes the process-wide bitfield factory of partial files. The storage
// package registers these when it is linked in; without them start-up installs nothing.
using FactoryInstaller = void (*)();
using FactoryRemover = void (*)();
void SetBitfieldFactoryHooks(FactoryInstaller install, FactoryRemover remove);

// Any mode but 1: raises the open-file limit, then installs the shared bitfield factory
// (through the registered installer). Mode 1 does nothing. The agent passes 0.
void Startup(int32_t mode);
// Removes the installed factory (through the registered remover).
void Shutdown();

// The soft open-file limit for a hard limit: the hard limit, but at most 10240 (also when
// the hard limit is unlimited).
inline constexpr rlim_t kOpenFileLimitCap = 10240;
rlim_t ComputeOpenFileLimit(rlim_t hardLimit);
// Sets the soft RLIMIT_NOFILE to ComputeOpenFileLimit of the hard limit; true when
// setrlimit succeeded.
bool RaiseOpenFileLimit();

// ---- Machine facts (read once and kept)

// Processor feature bits of SystemDescription::features.
enum : uint32_t {
    kFeatureMMX = 0x02,
    kFeatureSSE = 0x04,
    kFeatureSSE2 = 0x10,
    kFeatureAltiVec = 0x20,
    kFeatureSSE3 = 0x80,
    kFeatureSSE4 = 0x100,
};

struct SystemDescription {
    uint32_t model;
    uint32_t extendedModel;
    uint32_t family;
    uint32_t extendedFamily;
    uint32_t stepping;
    uint32_t signature;
    uint32_t one;           // always 1
    uint32_t features;
    uint32_t physicalCount; // processor cores
    uint32_t logicalCount;  // logical processors
    uint32_t packageCount;
};

// Fills the description; always true.
bool GetSystemInfo(SystemDescription* description);
uint32_t GetCpuFeatures();
// Processor cores, or the logical processors when the cores are not known.
int32_t GetCpuCount();
int32_t GetLogicalCpuCount();
// Processor packages; 1 when not known.
int32_t GetPackageCount();
uint64_t GetPhysicalMemory();
// Nominal processor clock in Hz; 0 when not known.
uint64_t GetCpuFrequency();
// The machine's model name and the processor's brand text into a caller's buffer; the
// buffer is emptied when the system gives none.
void GetMachineModel(char* buffer, size_t size);
void GetCpuBrandString(char* buffer, size_t size);
// The name and release of the running kernel, for logs ("Linux 6.1.0-18-amd64").
std::string GetKernelRelease();

// ---- Bundle and folders
//
// The main bundle is the "Name.app" folder that holds the running executable
// (Contents/MacOS/Name); a program that does not lie in a bundle shape counts the folder
// that holds its executable as its bundle (System/Platform/BundleLocation.h). Paths have
// no trailing '/'. The functions with a result fail (buffer unchanged) when the path does
// not fit; GetBundlePaths cuts its texts to the buffers.

// The main bundle's path, its last component and the folder that holds it; a null buffer
// is skipped.
void GetBundlePaths(char* bundlePath, size_t bundlePathSize, char* bundleName, size_t bundleNameSize,
                    char* parentFolder, size_t parentFolderSize);
struct BundlePaths {
    char bundlePath[1024];
    char bundleName[64];
    char parentFolder[1024];
};
void GetBundlePaths(BundlePaths* paths);
// False without a buffer or with size 0.
bool GetBundlePath(char* buffer, size_t size);
// The folder that holds the main bundle: the default base of "Logs" and "Errors".
bool GetApplicationDirectory(char* buffer, size_t size);
// The executable of a bundle (null: the main bundle).
bool GetBundleExecutablePath(char* buffer, size_t size, const char* bundle);

// The folder whose content is cleared when the system starts next, created when missing;
// the buffer must hold at least 1024 bytes. False (buffer unchanged) on failure.
bool GetCleanupAtStartupFolder(char* buffer, size_t size);
// The user's shared data folder, created when missing. False (buffer unchanged) on failure.
bool GetSharedUserFolder(char* buffer, size_t size);
// With the flag the user's preferences folder, else the machine-wide shared folder
// (GetSharedVantrellFolder); "" on failure.
std::string GetDataFolder(bool preferences);

bool IsRoot();

// Copies the platform vendor's name as strncpy does: no terminator when the size is 20
// bytes or less.
void GetVendorName(char* buffer, size_t size);

// A record of the running application, cleared by InitApplicationInfo.
struct ApplicationInfo {
    uint32_t count;
    char directory[260];
    char secondText[260];
    uint32_t counters[4];
};
void InitApplicationInfo(ApplicationInfo* info);

// ---- Operating-system version

// Six numbers, the first three being major, minor and patch, then a fourth number and a
// service pack with its minor number; the kind of the system version is 4.
struct Version {
    int32_t fields[6];
    int32_t kind;
};
inline constexpr int32_t kVersionKindSystem = 4;

void ClearVersion(Version* version);
void ResetVersion(Version* version); // the same as ClearVersion
// Sets the six numbers; the kind stays.
void SetVersion(Version* version, int32_t first, int32_t second, int32_t third, int32_t fourth, int32_t fifth,
                int32_t sixth);
// -1 when a is the smaller, 0 when equal, 1 when a is the larger: the fields compare as
// signed numbers in the order first, second, third, fifth, sixth, fourth.
int CompareVersion(const Version& a, const Version& b);
int CompareVersionB(const Version& a, const Version& b);
// The same comparison of a record with six numbers.
int CompareVersionTo(const Version& a, int32_t first, int32_t second, int32_t third, int32_t fourth, int32_t fifth,
                     int32_t sixth);

// Reads the version that the system reports (System/Platform/OSVersion.h) into the
// process-wide record. Runs when the program is loaded; calling it again reads the setting
// again.
void InitOSVersion();
// Clears the record and fills the first three numbers with the system's version, kind 4.
void GetOSVersion(Version* version);
// "Mac OS X %d.%d.%d" of the first three numbers.
std::string OSVersionToString(const Version& version);
// The system's version as that text.
std::string GetOSVersionString();

// Whether the system's entry for opening an application with an argument vector exists.
// It does not on this platform: launches hand their arguments over through argv.
bool IsOpenApplicationAvailable();

// ---- Command line

// Keeps a copy of main's arguments; GetCommandLineArguments reads them. Without this call
// the arguments are read from /proc/self/cmdline.
void SetCommandLine(int argc, const char* const* argv);

} // namespace Vantrell::System

// The process's arguments: pointers into one owned block of texts, the first being the
// program path. Arguments that begin with "-psn_" and empty ones are left out.
struct CommandLineArguments {
    CommandLineArguments() = default;
    CommandLineArguments(const CommandLineArguments&) = delete; // the pointers lead into block
    CommandLineArguments& operator=(const CommandLineArguments&) = delete;
    CommandLineArguments(CommandLineArguments&&) = default;
    CommandLineArguments& operator=(CommandLineArguments&&) = default;

    std::vector<const char*> arguments;
    std::vector<char> block;

    size_t Count() const { return arguments.size(); }
    const char* operator[](size_t index) const { return arguments[index]; }
};
void GetCommandLineArguments(CommandLineArguments* record);

namespace Vantrell::System {

// ---- Permissions

// Access bits of CheckWritable and TestPermissionBits.
enum : uint32_t { kAccessRead = 1, kAccessWrite = 2, kAccessExecute = 4 };

// True when the process may do every asked access to the path: bit 1 read, bit 2 write,
// bit 4 execute (search for a folder). When the write test fails, a probe folder is made
// (mode 0700) and removed: "<path>/.temp_827236_" for an existing folder,
// "<path>.temp_827236_" for a path that does not exist; when that works the path counts as
// writable. An existing file that fails the write test is not writable.
bool CheckWritable(const char* path, uint32_t mask);
// Whether the path's permission bits hold some read (bit 1), write (bit 2) or execute (bit
// 4) bit for anyone; true when they cannot be read.
bool TestPermissionBits(const char* path, uint32_t mask);

// The bits that the permission helpers give: folders 0755, executable files (some
// execute bit set) 0755, other files 0644; never write for group or others.
uint32_t PermissionTarget(uint32_t mode, bool isDirectory);

// Extends the permissions of the path, and of everything below a folder, by their target
// bits. A file that already has them is left at once; a folder is always walked. Links
// below the path are not followed. True when every needed change succeeded.
bool SetPermissions(const char* path);
// The same, stopping at the first failure.
bool SetPermissionsRecursive(const char* path);

// The data folder exists as a folder and passes CheckWritable with bit 1.
bool IsDataFolderWritable(const char* path);
// An existing data folder gets SetPermissions; a missing one is made with its missing
// parents, mode 0755.
bool PrepareDataFolder(const char* path);

} // namespace Vantrell::System
