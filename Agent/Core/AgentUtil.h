#pragma once
// Small services shared by the agent's parts: where the agent lives on disk, which version
// and branch it is, the guard that runs long operations one at a time, MD5 values found in
// names and computed over files, path checks, root tokens of client requests, special
// folders, removable media, process helpers and the network reachability test.
#include "Packages/Version/ProgramVersion.h"
#include "System/Lock.h"
#include "System/Regex.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Agent {

// ---- Location and identity
//
// The bundle shape: <data folder>/<holding folder>/Agent.app/Contents/MacOS/Agent. The
// folders end with '/'; each is worked out once per process.

// The folder that holds the running bundle, with a trailing '/'.
std::string GetBundleFolder();
// The running bundle's file name ("Agent.app").
std::string GetBundleName();
// The parent of the bundle folder, with a trailing '/': the port file, "agent.db", the
// named pipe and the crash reporter live there.
std::string GetDataFolder();
// The running bundle's version from its Contents/Info.plist; parts stay -1 when it cannot
// be read.
Version::ProgramVersion GetAgentVersion();
// GetAgentVersion joined with '.'.
std::string GetAgentVersionString();
// "retail", a branch word such as "beta", or "debug", from the name of the folder that
// holds the bundle (see BranchFromBundlePath).
std::string DetectBranch();

// The rules behind the accessors above, on a given bundle path (no trailing '/').
// "/d/Agent.7/Agent.app" -> "/d/Agent.7/".
std::string BundleFolderOf(const std::string& bundlePath);
// "/d/Agent.7/" -> "/d/".
std::string DataFolderOf(const std::string& bundleFolder);
// The holding folder's name against "^Agent\.(\w+\.)?(?:\d*)$" (caseless): "Agent.42" and
// "Agent." give "retail", "Agent.Beta.42" gives "Beta", anything else "debug".
std::string BranchFromBundlePath(const std::string& bundlePath);

// ---- Long operations
//
// Holding a guard holds one process-wide recursive lock, so the operations that take one
// run one at a time; a thread that holds a guard may take another. Shutdown waits until no
// guard is held or waited for. A guard must be released on the thread that acquired it
// (the lock is a mutex).
class ConcurrencyGuard : public Vantrell::Lock::RefCounted {
public:
    // Counts the guard, waits for the lock and returns a new guard that carries the
    // caller's reference; the last Release unlocks.
    static ConcurrencyGuard* Acquire();
    // Marks the process as closing and waits without limit until no guard is held or
    // waited for. Returns at once when none is.
    static void WaitForIdle();
    // Guards acquired or waiting to be acquired and not yet released.
    static int32_t ActiveCount();

    ~ConcurrencyGuard() override;

private:
    ConcurrencyGuard() = default;
};

// ---- MD5 values and regular expressions

namespace Util {

class Exception : public std::exception {
public:
    explicit Exception(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// A compiled regular expression (the core library's Vantrell::Regex, with its match and depth
// limits). Compiling a bad pattern throws Exception
// "Agent::Util::Regex - failed to compile regular expression". Searches may run on any
// number of threads at once.
class Regex {
public:
    enum : uint32_t { kCaseless = 1 };

    // A group's position in the searched text; start -1 when it took no part.
    using Group = Vantrell::Regex::Group;

    explicit Regex(const char* pattern, uint32_t flags = 0);
    ~Regex();
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    // Searches the text from its start. On a match, groups (when given) receives the whole
    // match followed by every group of the pattern.
    bool Search(const char* text, size_t length, std::vector<Group>* groups = nullptr) const;
    bool Search(const std::string& text, std::vector<Group>* groups = nullptr) const
    {
        return Search(text.data(), text.size(), groups);
    }

private:
    std::unique_ptr<Vantrell::Regex> regex_;
};

// The first run of 32 hexadecimal digits anywhere in the text, decoded. False (digest
// untouched) when there is none or the text is null.
bool FindMd5InText(const char* text, uint8_t digest[16]);
// 32 hexadecimal characters to 16 bytes, high nibble first; a character that is no hex
// digit counts as 0. A null text leaves the digest untouched.
void DigestFromHex(const char* hex, uint8_t digest[16]);
// MD5 of the whole file, read in 4096-byte pieces through the file stack. False when the
// file cannot be opened, its size or a piece cannot be read, and when the digest is
// sixteen zero bytes.
bool ComputeFileMd5(uint8_t digest[16], const char* path);
// ComputeFileMd5 succeeded and its digest equals the expected one.
bool FileMatchesMd5(const uint8_t expected[16], uint8_t digest[16], const char* path);

// 32-bit FNV-1a of the bytes of the text (offset basis 0x811C9DC5, prime 16777619).
uint32_t Fnv1a32(const char* text);

} // namespace Util

// True when two 16-byte values differ.
bool DigestNotEqual(const uint8_t a[16], const uint8_t b[16]);

// ---- Paths and folders

// No '<', '>', '|', '?', '*', '"', ';' or '%' anywhere in the text.
bool IsValidPathText(const char* text);
// The path ('\\' read as '/', cut at 1023 characters) begins with "/System", any case.
bool IsSystemFolder(const char* path);

// Hashes (Util::Fnv1a32, so case-sensitive) of the root tokens of client requests.
enum : uint32_t {
    kRootTokenInstallPath = 0x89F58DE5,
    kRootTokenDesktop5 = 0x841A3877,
    kRootTokenDesktop4 = 0x7C65B65E,
    kRootTokenFolder7 = 0x8B51B822,
    kRootTokenFolder8 = 0x3AB036EB,
};
// The folder a root token stands for: the given install path, or a special folder. False
// (out untouched) for any other token.
bool ResolveRootPath(const char* token, const char* installPath, std::string* out);

// Special folder kinds of GetSpecialFolder.
enum : int {
    kFolderDesktop = 4,
    kFolderDesktopAlt = 5,
    kFolderApplications = 9, // the fixed text "/Applications/"
    kFolderDocuments = 10,
    kFolderPreferences = 11,
    kFolderSharedUserData = 12,
    kFolderCleanupAtStartup = 13,
};
// The folder of the kind (no trailing '/', except kind 9); "" when the lookup fails or the
// kind is unknown. Kinds 10 to 13 are made when missing; the desktop is not.
std::string GetSpecialFolder(int kind);

// Less than 100000000 bytes free on the volume that holds the bundle.
bool IsDiskSpaceLow();
// The path lies on a removable disk. False when the path does not exist or any step fails.
bool IsOnRemovableMedia(const char* path);
// The named block device ("sdb1") is a removable disk or a partition of one.
bool IsEjectableWholeMedia(const char* deviceName);

// ---- Processes and network

// A process's identity in requests that name one; on this platform the low word is the
// process id.
struct ProcessSerialNumber {
    uint32_t highLongOfPSN = 0;
    uint32_t lowLongOfPSN = 0;
};

// A child of the parent process (its pid and bundle path), looked for in up to 3 passes
// 250 ms apart. False when none is found.
bool FindChildProcess(pid_t parent, pid_t* pid, std::string* bundlePath);
// Sends SIGKILL. Process ids below 1 are refused (false): for kill() they name process
// groups or every process.
bool KillProcess(pid_t pid);
// Makes the process's window the front one (X11). False for pid below 1, for a process that
// does not exist, without a display, and when no window of the process is found.
bool BringProcessToFront(pid_t pid);
bool BringPsnToFront(const ProcessSerialNumber& psn);
// True on this platform.
bool IsSecondaryLogonEnabled();
// False only when the system knows the network is down (no interface but loopback is up).
bool IsNetworkAvailable();
// The first IPv4 address of this machine's own host name, dotted; "0.0.0.0" without one.
std::string GetLocalAddressText();

} // namespace Agent
