/*
 * Gives the rest of the agent its own location, version and branch, a process-wide guard for long
 * operations, and helpers for digests, folders, processes and the network. The folder accessors
 * read values derived once from the running bundle's path, while the version and branch are worked
 * out again on each call. Guards share one state block: acquiring counts first and locks second,
 * releasing unlocks first and counts down second, and the shutdown wait relies on that order. Root
 * tokens are hashed and mapped to special folders, and the digest helpers build on one another
 * from a single hex digit up to a whole file check.
 */
#include "Agent/Core/AgentUtil.h"

#include "Packages/Version/BundleVersion.h"

#include "System/File.h"
#include "System/Hash.h"
#include "System/Net.h"
#include "System/Platform/BundleLocation.h"
#include "System/Platform/NetworkStatus.h"
#include "System/Platform/ProcessList.h"
#include "System/Platform/RemovableMedia.h"
#include "System/Platform/StandardFolders.h"
#include "System/Platform/UserFolders.h"
#include "System/Platform/WindowFront.h"
#include "System/Process.h"
#include "System/Regex.h"
#include "System/Strings.h"
#include "System/SystemInfo.h"
#include "System/Thread.h"
#include "System/Time.h"

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstring>
#include <netinet/in.h>

namespace Agent {

// ---- Location and identity

namespace {

std::string RunningBundlePath()
{
    char path[2048] = {};
    // On failure the empty path flows through the rules below, so the bundle folder and data
    // folder come out empty too and the branch becomes "debug".
    if (!Vantrell::System::GetBundlePath(path, sizeof path))
        return {};
    return path;
}

// Filled once by Paths() and only read afterwards, which is why the accessors can copy the strings
// without taking a lock.
struct CachedPaths {
    Vantrell::Lock::OnceFlag once;
    std::string bundleFolder;
    std::string bundleName;
    std::string dataFolder;
};

CachedPaths& Paths()
{
    static CachedPaths paths;
    // Every caller passes through here, so a thread that arrives during the first call must not
    // get the reference before the strings are set. The lambda captures nothing and reaches the
    // object through its argument.
    Vantrell::Lock::CallOnce(
        &paths.once,
        [](void* argument) {
            auto* cached = static_cast<CachedPaths*>(argument);
            // For "/d/Agent.7/Agent.app" the bundle folder is "/d/Agent.7/", the data folder "/d/"
            // and the name "Agent.app". The data folder is derived from the bundle folder, so that
            // one must be set first.
            const std::string bundle = RunningBundlePath();
            cached->bundleFolder = BundleFolderOf(bundle);
            cached->dataFolder = DataFolderOf(cached->bundleFolder);
            char name[1024] = {};
            Vantrell::String::SplitPath(bundle.c_str(), nullptr, 0, name, sizeof name);
            cached->bundleName = name;
        },
        &paths);
    return paths;
}

} // namespace

std::string BundleFolderOf(const std::string& bundlePath)
{
    std::string path = bundlePath;
    // Trailing separators go first; otherwise the search below would stop at the one after
    // "Agent.app" and return the bundle itself. The size test keeps a lone "/" intact.
    while (path.size() > 1 && (path.back() == '/' || path.back() == '\\'))
        path.pop_back();
    const size_t slash = path.find_last_of("/\\");
    if (slash == std::string::npos)
        return {};
    return path.substr(0, slash + 1);
}

std::string DataFolderOf(const std::string& bundleFolder)
{
    if (bundleFolder.empty())
        return {};
    std::string folder = bundleFolder;
    // The input normally ends with a separator, which has to go so that the search finds the one
    // before the folder's name. A lone "/" is kept and so is its own parent.
    if (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\'))
        folder.pop_back();
    const size_t slash = folder.find_last_of("/\\");
    if (slash == std::string::npos)
        return {};
    return folder.substr(0, slash + 1);
}

std::string BranchFromBundlePath(const std::string& bundlePath)
{
    // "/d/Agent.Beta.42/Agent.app" becomes "/d/Agent.Beta.42/", then loses its last slash, and is
    // finally cut to "Agent.Beta.42" for the match.
    std::string holder = BundleFolderOf(bundlePath);
    if (!holder.empty())
        holder.pop_back();
    const size_t slash = holder.find_last_of("/\\");
    if (slash != std::string::npos)
        holder = holder.substr(slash + 1);

    // Compiled on the first call and shared by later ones, as searches do not change it.
    static const Util::Regex pattern("^Agent\\.(\\w+\\.)?(?:\\d*)$", Util::Regex::kCaseless);
    std::vector<Util::Regex::Group> groups;
    if (!pattern.Search(holder, &groups))
        return "debug";
    // Group 1 includes its closing dot, so one character is cut: in "Agent.Beta.42" it starts at 6
    // with length 5, giving "Beta". In "Agent.42" no dot follows the digits, the group takes no
    // part, its start is -1 and the result is "retail".
    if (groups.size() > 1 && groups[1].start >= 0 && groups[1].length > 1)
        return holder.substr(static_cast<size_t>(groups[1].start), groups[1].length - 1);
    return "retail";
}

std::string GetBundleFolder() { return Paths().bundleFolder; }
std::string GetBundleName() { return Paths().bundleName; }
std::string GetDataFolder() { return Paths().dataFolder; }

Version::ProgramVersion GetAgentVersion()
{
    Version::ProgramVersion version;
    Version::ReadBundleVersion(RunningBundlePath().c_str(), &version);
    return version;
}

std::string GetAgentVersionString() { return GetAgentVersion().JoinParts(); }

std::string DetectBranch() { return BranchFromBundlePath(RunningBundlePath()); }

// ---- Long operations

namespace {

// The count covers holders and threads still waiting for the lock. The event is signalled only
// once closing is set, so ordinary releases cost no signal.
struct GuardState {
    Vantrell::Lock::Mutex lock;
    std::atomic<int32_t> count{0};
    std::atomic<uint8_t> closing{0};
    Vantrell::Lock::Event idle;

    GuardState()
    {
        Vantrell::Lock::MutexInit(&lock);
        Vantrell::Lock::EventCreate(&idle);
    }
};

GuardState& Guards()
{
    static GuardState* state = new GuardState; // lives for the whole process
    return *state;
}

} // namespace

ConcurrencyGuard* ConcurrencyGuard::Acquire()
{
    GuardState& state = Guards();
    // Counted before the lock is taken, so that a thread blocked on the next line already keeps
    // WaitForIdle from returning.
    Vantrell::Lock::AtomicIncrement(&state.count);
    Vantrell::Lock::MutexLock(&state.lock);
    auto* guard = new ConcurrencyGuard;
    guard->AddRef();
    return guard;
}

ConcurrencyGuard::~ConcurrencyGuard()
{
    GuardState& state = Guards();
    // The lock is given up before the count drops, so that once WaitForIdle sees zero no guard
    // still has the lock to release. This destructor runs on the thread that drops the last
    // reference, and that must be the thread that locked.
    Vantrell::Lock::MutexUnlock(&state.lock);
    if (Vantrell::Lock::AtomicDecrement(&state.count) == 0 && state.closing.load())
        Vantrell::Lock::EventSignal(&state.idle);
}

void ConcurrencyGuard::WaitForIdle()
{
    GuardState& state = Guards();
    // Set before the first look at the count: a guard released after that look then finds closing
    // set and signals, so the wait cannot miss it. Nothing here clears the flag again.
    state.closing.store(1);
    // The count decides; a signal left over from an earlier release only costs one more
    // look at it.
    while (state.count.load() != 0)
        Vantrell::Lock::EventWait(&state.idle);
}

int32_t ConcurrencyGuard::ActiveCount() { return Guards().count.load(); }

// ---- MD5 values and regular expressions

namespace Util {

Regex::Regex(const char* pattern, uint32_t flags)
    : regex_(std::make_unique<Vantrell::Regex>(pattern, (flags & kCaseless) ? Vantrell::Regex::kCaseless : 0u))
{
    // A pattern held in a function's static variable is compiled on first use, so a bad one throws
    // from that call and not at program start.
    if (!regex_->IsValid())
        throw Exception("Agent::Util::Regex - failed to compile regular expression");
}

Regex::~Regex() = default;

bool Regex::Search(const char* text, size_t length, std::vector<Group>* groups) const
{
    return regex_->Search(text, length, groups);
}

namespace {

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 0;
}

} // namespace

void DigestFromHex(const char* hex, uint8_t digest[16])
{
    if (!hex)
        return;
    // Each byte takes two characters: "a3" gives 10 << 4 | 3, which is 0xA3. The length is not
    // checked, so the caller must supply 32 characters; FindMd5InText does so through its pattern.
    for (int i = 0; i < 16; ++i)
        digest[i] = static_cast<uint8_t>(HexValue(hex[2 * i]) << 4 | HexValue(hex[2 * i + 1]));
}

bool FindMd5InText(const char* text, uint8_t digest[16])
{
    if (!text)
        return false;
    // The pattern has no boundaries, so a run of 40 digits also matches and its first 32 are used.
    static const Regex pattern("[A-Fa-f0-9]{32}", Regex::kCaseless);
    std::vector<Regex::Group> groups;
    if (!pattern.Search(text, std::strlen(text), &groups))
        return false;
    DigestFromHex(text + groups[0].start, digest);
    return true;
}

bool ComputeFileMd5(uint8_t digest[16], const char* path)
{
    Vantrell::File::Handle* handle = nullptr;
    if (!Vantrell::File::Open(path, Vantrell::File::kModeReadExisting, &handle))
        return false;
    Vantrell::File::FileInfo info;
    bool ok = Vantrell::File::GetFileInfoByHandle(handle, &info);
    if (ok) {
        Vantrell::Hash::MD5Context context;
        Vantrell::Hash::MD5Init(&context);
        uint8_t piece[4096];
        // The size read above fixes how much is hashed, so bytes appended meanwhile are left out
        // and a file that shrinks fails the exact read. An empty file skips the loop and yields
        // the MD5 of no data.
        for (uint64_t offset = 0; ok && offset < info.size;) {
            // A file of 10000 bytes is read as 4096, 4096 and 1808.
            const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(sizeof piece, info.size - offset));
            ok = Vantrell::File::ReadExactEx(handle, piece, static_cast<int64_t>(offset), length);
            if (ok)
                Vantrell::Hash::MD5Update(&context, piece, length);
            offset += length;
        }
        // The digest is written only after every piece was read, so a failed read leaves the
        // caller's buffer as it was.
        if (ok)
            Vantrell::Hash::MD5Final(&context, digest);
    }
    Vantrell::File::Close(handle);
    if (!ok)
        return false;
    static const uint8_t zero[16] = {};
    return DigestNotEqual(digest, zero);
}

bool FileMatchesMd5(const uint8_t expected[16], uint8_t digest[16], const char* path)
{
    // The order matters: the digest holds a computed value only after success. On a mismatch it
    // keeps the file's actual MD5 for the caller.
    return ComputeFileMd5(digest, path) && !DigestNotEqual(expected, digest);
}

uint32_t Fnv1a32(const char* text)
{
    uint32_t hash = 0x811C9DC5u;
    for (const char* c = text ? text : ""; *c; ++c) {
        // The cast keeps bytes above 0x7F from being sign-extended, which would flip the upper
        // bits of the hash. The multiplication wraps modulo 2^32, as the algorithm needs.
        hash ^= static_cast<uint8_t>(*c);
        hash *= 16777619u;
    }
    return hash;
}

} // namespace Util

bool DigestNotEqual(const uint8_t a[16], const uint8_t b[16]) { return std::memcmp(a, b, 16) != 0; }

// ---- Paths and folders

bool IsValidPathText(const char* text)
{
    return !text || std::strpbrk(text, "<>|?*\";%") == nullptr;
}

bool IsSystemFolder(const char* path)
{
    char copy[1024];
    Vantrell::String::CopyPathForward(path ? path : "", copy, sizeof copy);
    return Vantrell::String::EqualNI(copy, "/System", 7);
}

bool ResolveRootPath(const char* token, const char* installPath, std::string* out)
{
    // True means that the token was recognised, not that a folder was found: the text is empty for
    // a null install path or a failed lookup.
    switch (Util::Fnv1a32(token)) {
    case kRootTokenInstallPath:
        *out = installPath ? installPath : "";
        return true;
    case kRootTokenDesktop5:
        *out = GetSpecialFolder(5);
        return true;
    case kRootTokenDesktop4:
        *out = GetSpecialFolder(4);
        return true;
    case kRootTokenFolder7:
        *out = GetSpecialFolder(7);
        return true;
    case kRootTokenFolder8:
        *out = GetSpecialFolder(8);
        return true;
    default:
        return false;
    }
}

std::string GetSpecialFolder(int kind)
{
    namespace Platform = Vantrell::Platform;
    std::string path;
    bool found = false;
    switch (kind) {
    case kFolderDesktop:
    case kFolderDesktopAlt:
        found = Platform::FindUserFolder(Platform::UserFolder::Desktop, false, &path);
        break;
    case kFolderApplications:
        return "/Applications/";
    case kFolderDocuments:
        found = Platform::FindUserFolder(Platform::UserFolder::Documents, true, &path);
        break;
    case kFolderPreferences:
        found = Platform::FindPreferencesFolder(true, &path);
        break;
    case kFolderSharedUserData:
        found = Platform::FindSharedUserFolder(true, &path);
        break;
    case kFolderCleanupAtStartup:
        found = Platform::FindCleanupAtStartupFolder(true, &path);
        break;
    default:
        break;
    }
    // The flag decides, so text left in path by a failed lookup never reaches the caller.
    return found ? path : std::string();
}

bool IsDiskSpaceLow()
{
    return Vantrell::File::GetFreeSpace(GetBundleFolder().c_str()) < 100000000u;
}

bool IsOnRemovableMedia(const char* path)
{
    if (!path || !*path)
        return false;
    char copy[1024];
    Vantrell::String::CopyPathForward(path, copy, sizeof copy);
    // The question is settled in two steps, from path to block device and from device to disk; a
    // path with no device counts as not removable.
    const std::string device = Vantrell::Platform::BlockDeviceForPath(copy);
    return !device.empty() && IsEjectableWholeMedia(device.c_str());
}

bool IsEjectableWholeMedia(const char* deviceName)
{
    return deviceName && Vantrell::Platform::IsRemovableDisk(deviceName);
}

// ---- Processes and network

bool FindChildProcess(pid_t parent, pid_t* pid, std::string* bundlePath)
{
    for (int pass = 0; pass < 3; ++pass) {
        // The first child listed wins, and either output may be null. Later passes give a child
        // that is just being launched time to appear.
        for (const Vantrell::Platform::ProcessEntry& child : Vantrell::Platform::ListChildProcesses(parent)) {
            if (pid)
                *pid = child.pid;
            if (bundlePath)
                *bundlePath = Vantrell::Platform::BundlePathForExecutable(child.executable);
            return true;
        }
        // No pause follows the last pass, so a failed search sleeps for 500 ms in total on the
        // calling thread.
        if (pass < 2)
            Vantrell::Thread::Sleep(250);
    }
    return false;
}

bool KillProcess(pid_t pid)
{
    if (pid < 1)
        return false;
    kill(pid, SIGKILL);
    return true;
}

bool BringProcessToFront(pid_t pid)
{
    if (pid < 1 || !Vantrell::Process::Exists(pid))
        return false;
    return Vantrell::Platform::RaiseWindowOfProcess(int32_t(pid));
}

bool BringPsnToFront(const ProcessSerialNumber& psn)
{
    // The high word is ignored. A low word above 0x7FFFFFFF turns negative as a pid and is refused
    // by the check for pids below 1.
    return BringProcessToFront(static_cast<pid_t>(psn.lowLongOfPSN));
}

bool IsSecondaryLogonEnabled() { return true; }

bool IsNetworkAvailable()
{
    return Vantrell::Platform::GetNetworkStatus() != Vantrell::Platform::NetworkStatus::Down;
}

std::string GetLocalAddressText()
{
    sockaddr_in address{};
    if (!Vantrell::Net::ResolveHostAddress(nullptr, &address))
        return "0.0.0.0";
    char text[INET_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET, &address.sin_addr, text, sizeof text))
        return "0.0.0.0";
    return text;
}

} // namespace Agent
