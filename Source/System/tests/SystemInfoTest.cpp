/*
 * Checks start-up, machine facts, folders, versions, the command line and permissions against a
 * real Linux system. Parsing and rule functions are fed fixed texts, while the functions that
 * touch the system work in temporary folders. Environment variables, the main bundle path, the
 * factory hooks and the stored command line belong to the whole process, so tests that change them
 * put them back or reset them. The permission checks may run in a child process, because root
 * would pass tests that an ordinary user fails.
 */
#include "System/SystemInfo.h"

#include "System/Platform/BundleLocation.h"
#include "System/Platform/OSVersion.h"
#include "System/Platform/ProcFacts.h"
#include "System/Platform/StandardFolders.h"
#include "System/Util.h"
#include "TestSupport/TempFolder.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace Vantrell;
namespace fs = std::filesystem;

namespace {

using TempFolder = TestSupport::TempFolder;

// Sets environment variables for one test and puts the old values back afterwards.
class ScopedEnvironment {
public:
    ~ScopedEnvironment()
    {
        // An empty optional means that the variable did not exist before, so it is removed rather
        // than set to an empty text.
        for (const auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }
    void Set(const char* name, const char* value)
    {
        // Only the first Set of a name records the old value. A later Set of the same name would
        // otherwise save the test's own value and restore that.
        if (!saved_.count(name)) {
            const char* old = getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// The mode is set by chmod after the file is written, because the mode of a newly created file is
// reduced by the process's creation mask. The temporary stream is closed at the end of its
// statement, so even a mode without write permission works.
void MakeFile(const std::string& path, mode_t mode)
{
    std::ofstream(path) << "x";
    chmod(path.c_str(), mode);
}

// Uses lstat, so a symbolic link reports its own mode and not that of its target. Failure gives
// mode_t(-1), which no value masked with 07777 can equal, so a missing path fails the comparison.
mode_t ModeOf(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : mode_t(-1);
}

} // namespace

// ---- Start-up

TEST(SystemInfoStartup, OpenFileLimitIsTheHardLimitCappedAt10240)
{
    struct Case {
        rlim_t hard;
        rlim_t soft;
    };
    const Case cases[] = {
        {2048, 2048}, {RLIM_INFINITY, 10240}, {10240, 10240}, {10241, 10240}, {1048576, 10240}, {256, 256},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.soft, System::ComputeOpenFileLimit(c.hard)) << c.hard;

    ASSERT_TRUE(System::RaiseOpenFileLimit());
    rlimit limit;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
    // The soft limit is compared with what the rule gives for the hard limit read back now, so the
    // test does not depend on the limits of the machine it runs on.
    EXPECT_EQ(System::ComputeOpenFileLimit(limit.rlim_max), limit.rlim_cur);
}

namespace {
// The hooks are plain functions without a context argument, so they count in globals. The test
// resets both before use.
int gInstalls = 0;
int gRemovals = 0;
void CountInstall() { ++gInstalls; }
void CountRemoval() { ++gRemovals; }
} // namespace

TEST(SystemInfoStartup, ModeOneDoesNothingOtherModesInstallTheFactory)
{
    gInstalls = gRemovals = 0;
    System::SetBitfieldFactoryHooks(CountInstall, CountRemoval);
    System::Startup(1);
    EXPECT_EQ(0, gInstalls);
    System::Startup(0);
    EXPECT_EQ(1, gInstalls);
    System::Shutdown();
    EXPECT_EQ(1, gRemovals);
    // Takes the hooks out again, as they would otherwise stay installed for later tests. The
    // counters remaining at 1 after the next Startup and Shutdown show that neither hook was
    // called.
    System::SetBitfieldFactoryHooks(nullptr, nullptr);
    System::Startup(0); // without hooks: only the limit
    System::Shutdown();
    EXPECT_EQ(1, gInstalls);
    EXPECT_EQ(1, gRemovals);
}

// ---- Machine facts

TEST(SystemInfoCpu, ParsesCoresPackagesAndFeaturesFromCpuInfo)
{
    // Two packages of two cores with two threads each.
    std::string text;
    int processor = 0;
    for (int package = 0; package < 2; ++package)
        for (int core = 0; core < 2; ++core)
            for (int thread = 0; thread < 2; ++thread) {
                text += "processor\t: " + std::to_string(processor++) + "\n";
                text += "vendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 158\n";
                text += "model name\t: Test CPU @ 3.00GHz\nstepping\t: 10\ncpu MHz\t\t: 2999.5\n";
                text += "physical id\t: " + std::to_string(package) + "\n";
                // Core ids have gaps (0 and 4) and repeat in both packages. Counting different
                // core ids alone would give 2, and the highest id plus one would give 5; only
                // pairs of package and core give the expected 4.
                text += "core id\t\t: " + std::to_string(core * 4) + "\n";
                text += "flags\t\t: fpu mmx sse sse2 pni ssse3 sse4_1 sse4_2\n\n";
            }
    const Platform::CpuFacts facts = Platform::ParseCpuInfo(text);
    EXPECT_EQ(8u, facts.logicalCount);
    EXPECT_EQ(4u, facts.physicalCount);
    EXPECT_EQ(2u, facts.packageCount);
    EXPECT_EQ(6u, facts.family);
    EXPECT_EQ(158u, facts.model);
    // Model 158 is 0x9E, which splits into extended model 9 and base model 0xE. The signature
    // packs the parts as the processor does: 9 at bit 16, family 6 at bit 8, 0xE at bit 4 and
    // stepping 10 (0xA) at the bottom, giving 0x906EA.
    EXPECT_EQ(9u, facts.extendedModel);
    EXPECT_EQ(0u, facts.extendedFamily);
    EXPECT_EQ(0x906EAu, facts.signature);
    EXPECT_EQ("Test CPU @ 3.00GHz", facts.brand);
    EXPECT_EQ(2999500000u, facts.frequencyHz);
    // SSE3 is listed under the name "pni" in the flags, so sse3 must be derived from that word.
    EXPECT_TRUE(facts.mmx && facts.sse && facts.sse2 && facts.sse3 && facts.sse41);
    EXPECT_FALSE(facts.altivec);
}

TEST(SystemInfoCpu, DerivesExtendedFieldsAndLeavesMissingFactsAtZero)
{
    const Platform::CpuFacts amd =
        Platform::ParseCpuInfo("processor\t: 0\ncpu family\t: 26\nmodel\t\t: 2\nstepping\t: 1\nflags\t\t: sse\n");
    // Families above 15 are split: 26 is base family 15 plus extended family 11. The signature is
    // then 0xB at bit 20, 0xF at bit 8, model 2 at bit 4 and stepping 1, which is 0xB00F21.
    EXPECT_EQ(11u, amd.extendedFamily);
    EXPECT_EQ(0u, amd.extendedModel);
    EXPECT_EQ(0xB00F21u, amd.signature);
    EXPECT_EQ(1u, amd.logicalCount);
    EXPECT_EQ(0u, amd.physicalCount); // no physical ids shown
    EXPECT_EQ(0u, amd.packageCount);
    EXPECT_FALSE(amd.mmx);
    EXPECT_TRUE(amd.sse);

    const Platform::CpuFacts empty = Platform::ParseCpuInfo("");
    EXPECT_EQ(0u, empty.logicalCount);
    EXPECT_EQ(0u, empty.signature);
}

TEST(SystemInfoCpu, DescribesTheRunningMachine)
{
    System::SystemDescription description;
    // Fills the record with a pattern that is not zero, so that a field the call fails to write
    // does not pass for a cleared one.
    std::memset(&description, 0xFF, sizeof description);
    ASSERT_TRUE(System::GetSystemInfo(&description));
    EXPECT_EQ(1u, description.one);
    EXPECT_GE(description.logicalCount, 1u);
    EXPECT_GE(description.packageCount, 1u);
    EXPECT_EQ(System::GetCpuFeatures(), description.features);
    EXPECT_GE(System::GetCpuCount(), 1);
    EXPECT_LE(System::GetCpuCount(), System::GetLogicalCpuCount());
    EXPECT_GE(System::GetPackageCount(), 1);
    EXPECT_GT(System::GetPhysicalMemory(), 0u);
    EXPECT_FALSE(System::GetKernelRelease().empty());

    char brand[8];
    std::memset(brand, 'x', sizeof brand);
    System::GetCpuBrandString(brand, sizeof brand);
    // A length below the buffer size shows that the brand was cut to at most 7 characters and
    // terminated; the fill of 'x' contains no terminator that could hide a missing one.
    EXPECT_LT(std::strlen(brand), sizeof brand);
}

// ---- Bundle and folders

TEST(SystemInfoBundle, FindsTheBundleShapeAboveTheExecutable)
{
    struct Case {
        const char* executable;
        const char* bundle;
    };
    // The bundle is accepted only for the exact shape "name.app/Contents/MacOS/executable";
    // otherwise the folder of the executable is returned. A folder called just ".app" has no name
    // in front of the extension and does not count.
    const Case cases[] = {
        {"/opt/games/Agent.app/Contents/MacOS/Agent", "/opt/games/Agent.app"},
        {"/Agent.app/Contents/MacOS/Agent", "/Agent.app"},
        {"/work/build/Source/SystemTests", "/work/build/Source"},
        {"/work/Contents/MacOS/Agent", "/work/Contents/MacOS"},      // no "*.app" above
        {"/work/Agent.app/MacOS/Agent", "/work/Agent.app/MacOS"},    // no Contents
        {"/work/.app/Contents/MacOS/Agent", "/work/.app/Contents/MacOS"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.bundle, Platform::BundlePathForExecutable(c.executable)) << c.executable;

    // A test program is not in a bundle: its folder is the bundle.
    const std::string executable = Platform::GetExecutablePath();
    ASSERT_FALSE(executable.empty());
    char bundle[PATH_MAX];
    ASSERT_TRUE(System::GetBundlePath(bundle, sizeof bundle));
    EXPECT_EQ(fs::path(executable).parent_path().string(), bundle);
    char path[PATH_MAX];
    ASSERT_TRUE(System::GetBundleExecutablePath(path, sizeof path, nullptr));
    EXPECT_EQ(executable, path);
}

TEST(SystemInfoBundle, FolderRulesFollowTheMainBundle)
{
    TempFolder root;
    const std::string bundle = root / "Agent.app";
    // The override is given with a trailing slash, and the expected bundle path below has none, so
    // the slash must be removed before name and parent are split off.
    Platform::SetMainBundlePathOverride((bundle + "/").c_str());

    System::BundlePaths paths;
    System::GetBundlePaths(&paths);
    EXPECT_EQ(bundle, paths.bundlePath);
    EXPECT_STREQ("Agent.app", paths.bundleName);
    EXPECT_EQ(root.Path(), paths.parentFolder);

    char name[4];
    char parent[1024];
    // Each output is optional: a null buffer with size 0 is skipped and the other two are still
    // filled. In contrast to GetBundlePath, a name that is too long is cut here instead of
    // failing.
    System::GetBundlePaths(nullptr, 0, name, sizeof name, parent, sizeof parent);
    EXPECT_STREQ("Age", name); // cut to the buffer
    EXPECT_EQ(root.Path(), parent);

    char buffer[1024];
    ASSERT_TRUE(System::GetApplicationDirectory(buffer, sizeof buffer));
    EXPECT_EQ(root.Path(), buffer);
    ASSERT_TRUE(System::GetBundleExecutablePath(buffer, sizeof buffer, nullptr));
    EXPECT_EQ(bundle + "/Contents/MacOS/Agent", buffer);
    // For another bundle the executable is named after the folder without ".app". A path that
    // lacks the extension offers no name to derive and is refused.
    ASSERT_TRUE(System::GetBundleExecutablePath(buffer, sizeof buffer, "/x/Bootstrapper.app"));
    EXPECT_STREQ("/x/Bootstrapper.app/Contents/MacOS/Bootstrapper", buffer);
    EXPECT_FALSE(System::GetBundleExecutablePath(buffer, sizeof buffer, "/x/plain-folder"));

    // Paths that do not fit fail and leave the buffer alone.
    char small[8] = "keep";
    EXPECT_FALSE(System::GetBundlePath(small, sizeof small));
    EXPECT_STREQ("keep", small);
    EXPECT_FALSE(System::GetBundlePath(small, 0));

    // Null removes the override, which applies to the whole process, and the lookup returns to the
    // real executable.
    Platform::SetMainBundlePathOverride(nullptr);
    ASSERT_TRUE(System::GetBundlePath(buffer, sizeof buffer));
    EXPECT_NE(bundle, buffer);
}

TEST(SystemInfoFolders, StandardFoldersFollowTheXdgSettings)
{
    TempFolder root;
    ScopedEnvironment environment;
    // HOME points into the temporary folder as well, so the defaults used for unset variables do
    // not touch the real user's folders. The environment object is declared after the root and is
    // therefore restored before the folder goes away.
    environment.Set("HOME", root.Path().c_str());
    environment.Set("XDG_CONFIG_HOME", (root / "config").c_str());
    environment.Set("XDG_DATA_HOME", (root / "data").c_str());
    environment.Set("XDG_RUNTIME_DIR", nullptr);
    environment.Set("XDG_CACHE_HOME", nullptr);
    environment.Set("VANTRELL_SHARED_ROOT", (root / "users").c_str());

    EXPECT_EQ(root / "config/Vantrell", System::GetDataFolder(true));
    // Asking for the folder also creates it, including the missing "config" level above.
    EXPECT_TRUE(fs::is_directory(root / "config/Vantrell"));
    EXPECT_EQ(System::GetSharedVantrellFolder(), System::GetDataFolder(false));
    EXPECT_EQ(root / "users/Shared/Vantrell", System::GetDataFolder(false));

    char buffer[1024];
    ASSERT_TRUE(System::GetSharedUserFolder(buffer, sizeof buffer));
    EXPECT_EQ(root / "data/Vantrell", buffer);
    EXPECT_TRUE(fs::is_directory(buffer));

    // Without a runtime folder: below the cache home (here the default ~/.cache), private.
    ASSERT_TRUE(System::GetCleanupAtStartupFolder(buffer, sizeof buffer));
    EXPECT_EQ(root / ".cache/Vantrell/Cleanup", buffer);
    EXPECT_EQ(mode_t(0700), ModeOf(buffer));

    fs::create_directory(root / "run");
    environment.Set("XDG_RUNTIME_DIR", (root / "run").c_str());
    ASSERT_TRUE(System::GetCleanupAtStartupFolder(buffer, sizeof buffer));
    EXPECT_EQ(root / "run/Vantrell", buffer);
    EXPECT_EQ(mode_t(0700), ModeOf(buffer));

    char small[512] = "keep";
    // A buffer of 512 bytes is turned down here although 1024 bytes were accepted above, and the
    // failed call leaves the old text in place.
    EXPECT_FALSE(System::GetCleanupAtStartupFolder(small, sizeof small));
    EXPECT_STREQ("keep", small);

    // Relative settings are ignored, as the base-directory rules say.
    environment.Set("XDG_CONFIG_HOME", "relative/config");
    // With the relative value ignored, the folder comes from the default below HOME, just as if
    // the variable were not set.
    EXPECT_EQ(root / ".config/Vantrell", System::GetDataFolder(true));

    environment.Set("TMPDIR", (root / "tmp").c_str());
    EXPECT_EQ(root / "tmp", Platform::TemporaryFolder());
    environment.Set("TMPDIR", "relative");
    EXPECT_EQ("/tmp", Platform::TemporaryFolder());
}

TEST(SystemInfoFolders, VendorNameIsCopiedAsStrncpyDoes)
{
    char buffer[32];
    std::memset(buffer, '#', sizeof buffer);
    System::GetVendorName(buffer, 8);
    // Compared with memcmp because the 8 bytes carry no terminator. The full name has 20
    // characters, so a size of 20 also leaves none, and only a larger size gives a text that can
    // be read as a C string.
    EXPECT_EQ(0, std::memcmp(buffer, "Apple Co", 8));
    EXPECT_EQ('#', buffer[8]); // no terminator written
    std::memset(buffer, '#', sizeof buffer);
    System::GetVendorName(buffer, 20);
    EXPECT_EQ('#', buffer[20]);
    System::GetVendorName(buffer, sizeof buffer);
    EXPECT_STREQ("Apple Computer, Inc.", buffer);
    EXPECT_EQ('\0', buffer[31]); // padded with zeros
}

// ---- Version

TEST(SystemInfoVersion, ComparesInTheOrderFirstSecondThirdFifthSixthFourth)
{
    struct Case {
        int32_t a[6];
        int32_t b[6];
        int expected;
    };
    // In the first row the fourth field says a is newer (2 against 1), but the sixth is looked at
    // earlier and says older (0 against 1), so the result is -1. The row with -1 would come out
    // the other way if the fields were compared as unsigned numbers.
    const Case cases[] = {
        {{10, 5, 0, 2, 0, 0}, {10, 5, 0, 1, 0, 1}, -1}, // the sixth is compared before the fourth
        {{10, 5, 0, 1, 0, 1}, {10, 5, 0, 2, 0, 0}, 1},
        {{10, 5, 0, 2, 0, 0}, {10, 5, 0, 1, 0, 0}, 1},  // the fourth decides last
        {{10, 5, 0, 0, 1, 0}, {10, 5, 0, 0, 0, 9}, 1},  // the fifth before the sixth
        {{10, 4, 11, 0, 0, 0}, {10, 5, 0, 0, 0, 0}, -1},
        {{10, 6, 8, 0, 0, 0}, {10, 6, 8, 0, 0, 0}, 0},
        {{-1, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}, -1},  // signed
    };
    for (const Case& c : cases) {
        System::Version a;
        System::Version b;
        // Two different functions clear the records, and the comparisons that follow must not
        // depend on which one was used.
        System::ClearVersion(&a);
        System::ResetVersion(&b);
        System::SetVersion(&a, c.a[0], c.a[1], c.a[2], c.a[3], c.a[4], c.a[5]);
        System::SetVersion(&b, c.b[0], c.b[1], c.b[2], c.b[3], c.b[4], c.b[5]);
        EXPECT_EQ(c.expected, System::CompareVersion(a, b));
        EXPECT_EQ(c.expected, System::CompareVersionB(a, b));
        EXPECT_EQ(c.expected, System::CompareVersionTo(a, c.b[0], c.b[1], c.b[2], c.b[3], c.b[4], c.b[5]));
    }
}

TEST(SystemInfoVersion, ReportsTheReleaseOfTheSetting)
{
    struct Case {
        const char* text;
        bool valid;
        int major, minor, patch;
    };
    // Accepted are two or three numbers separated by dots, with a missing third one read as 0.
    // Spaces, letters, a fourth number or a dot at the end make the whole text invalid.
    const Case cases[] = {
        {"10.6.8", true, 10, 6, 8}, {"10.5", true, 10, 5, 0},   {"11.0.1", true, 11, 0, 1},
        {"10.6.8.1", false, 0, 0, 0}, {"10", false, 0, 0, 0},   {"10.x", false, 0, 0, 0},
        {"", false, 0, 0, 0},         {" 10.6", false, 0, 0, 0}, {"10.6.", false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // Starts from -1, a value the valid rows do not contain, so that a partial write for a
        // rejected text such as "10.x" would be noticed.
        Platform::OSRelease release{-1, -1, -1};
        EXPECT_EQ(c.valid, Platform::ParseOSRelease(c.text, &release)) << c.text;
        if (c.valid) {
            EXPECT_EQ(c.major, release.major);
            EXPECT_EQ(c.minor, release.minor);
            EXPECT_EQ(c.patch, release.patch);
        } else {
            EXPECT_EQ(-1, release.major); // untouched
        }
    }

    ScopedEnvironment environment;
    environment.Set(Platform::kOSVersionVariable, "10.5.3");
    // The setting is read here, so InitOSVersion has to be called again after each change of the
    // variable for the new value to show.
    System::InitOSVersion();
    System::Version version;
    // The fill makes sure that the three zero fields are really written by GetOSVersion and are
    // not left over from the record.
    std::memset(&version, 0x55, sizeof version);
    System::GetOSVersion(&version);
    EXPECT_EQ(10, version.fields[0]);
    EXPECT_EQ(5, version.fields[1]);
    EXPECT_EQ(3, version.fields[2]);
    EXPECT_EQ(0, version.fields[3]);
    EXPECT_EQ(0, version.fields[4]);
    EXPECT_EQ(0, version.fields[5]);
    EXPECT_EQ(System::kVersionKindSystem, version.kind);
    EXPECT_EQ("Mac OS X 10.5.3", System::GetOSVersionString());

    environment.Set(Platform::kOSVersionVariable, "not a version");
    // A text that cannot be parsed leads to the same release, 10.6.8, as no setting at all; the
    // earlier 10.5.3 must not survive.
    System::InitOSVersion();
    EXPECT_EQ("Mac OS X 10.6.8", System::GetOSVersionString());
    environment.Set(Platform::kOSVersionVariable, nullptr);
    System::InitOSVersion();
    EXPECT_EQ("Mac OS X 10.6.8", System::GetOSVersionString());
    EXPECT_FALSE(System::IsOpenApplicationAvailable());
}

// ---- Command line

TEST(SystemInfoCommandLine, DropsProcessSerialNumbersAndEmptyArguments)
{
    // Keeps the command line as it was, since SetCommandLine replaces it for the whole process.
    // The record stays alive until the end because the restore list holds pointers into it.
    CommandLineArguments before;
    GetCommandLineArguments(&before);
    ASSERT_GE(before.Count(), 1u); // read from /proc/self/cmdline or what main stored

    // Of the seven arguments, the empty one and the two that begin with "-psn_" are dropped,
    // leaving four. "x-psn_" stays because the marker counts only at the start.
    const char* argv[] = {"/opt/Agent.app/Contents/MacOS/Agent", "-psn_0_1234567", "", "--port=1120", "-psn_",
                          "x-psn_", "--show"};
    System::SetCommandLine(int(std::size(argv)), argv);
    CommandLineArguments record;
    GetCommandLineArguments(&record);
    ASSERT_EQ(4u, record.Count());
    EXPECT_STREQ("/opt/Agent.app/Contents/MacOS/Agent", record[0]);
    EXPECT_STREQ("--port=1120", record[1]);
    EXPECT_STREQ("x-psn_", record[2]);
    EXPECT_STREQ("--show", record[3]);

    // The texts live in the record's own block and move with it.
    CommandLineArguments moved = std::move(record);
    EXPECT_STREQ("--show", moved[3]);

    std::vector<const char*> restore;
    for (size_t i = 0; i < before.Count(); ++i)
        restore.push_back(before[i]);
    System::SetCommandLine(int(restore.size()), restore.data());
}

// ---- Permissions

namespace {

// Runs the checks as an ordinary user: in a child that gives up root when the tests run as
// root, else in this process. The callable returns true on success.
template <typename Checks>
void RunAsUser(uid_t user, Checks checks)
{
    // The checks report through a bool because a failed EXPECT inside the forked child would be
    // recorded only in the child's memory and never reach the parent.
    if (geteuid() != 0) {
        EXPECT_TRUE(checks());
        return;
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group has to change first: once the user id is given up, the process may no longer
        // change its group.
        if (setgid(user) != 0 || setuid(user) != 0)
            _exit(2);
        // Leaves with _exit so that the child does not run the parent's exit handlers or flush
        // copied output buffers. Code 1 means failed checks and 2, above, a failed change of user.
        _exit(checks() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
}

constexpr uid_t kNobody = 65534;

} // namespace

TEST(SystemInfoPermissions, WriteTestProbesInsideTheFolder)
{
    TempFolder root;
    const std::string parent = root / "parent";
    const std::string target = parent + "/target";
    const std::string locked = root / "locked";
    fs::create_directory(parent);
    fs::create_directory(target);
    fs::create_directory(locked);
    fs::create_directory(locked + "/target");
    const bool asRoot = geteuid() == 0;
    const uid_t user = asRoot ? kNobody : geteuid();
    // Opens the root folder for reading and passing through, since the child's user may not be its
    // owner and could not reach the folders inside otherwise.
    chmod(root.Path().c_str(), 0755);
    if (asRoot) {
        // The user may write the parent but not the target; neither in "locked".
        ASSERT_EQ(0, chown(parent.c_str(), user, user));
        chmod(target.c_str(), 0755);
        chmod(locked.c_str(), 0755);
    } else {
        // An ordinary user owns these folders and cannot give them away, so write permission is
        // removed instead of changing the owner.
        chmod(target.c_str(), 0555);
        chmod(locked.c_str(), 0555);
    }
    chmod((locked + "/target").c_str(), 0555);

    RunAsUser(user, [&] {
        bool ok = true;
        // A read-only folder in a writable parent is not writable; the parent is.
        ok &= !System::CheckWritable(target.c_str(), System::kAccessWrite);
        ok &= System::CheckWritable(parent.c_str(), System::kAccessWrite);
        ok &= !fs::exists(parent + "/.temp_827236_"); // removed again
        ok &= System::CheckWritable(target.c_str(), System::kAccessRead | System::kAccessExecute);
        ok &= !System::CheckWritable((locked + "/target").c_str(), System::kAccessWrite);
        // A missing path passes the write test when it could be created in its parent, but it
        // fails the read test.
        ok &= System::CheckWritable((parent + "/missing").c_str(), System::kAccessWrite);
        ok &= !System::CheckWritable((parent + "/missing").c_str(), System::kAccessRead);
        ok &= !System::CheckWritable(nullptr, System::kAccessRead);
        return ok;
    });
    // These names are what results from joining folder and probe name without a slash; finding one
    // would mean that the probe was made in the parent.
    EXPECT_FALSE(fs::exists(target + ".temp_827236_"));
    EXPECT_FALSE(fs::exists(locked + "/target.temp_827236_"));
}

TEST(SystemInfoPermissions, PermissionBitTestLooksAtAnyoneBits)
{
    TempFolder root;
    const std::string file = root / "file";
    MakeFile(file, 0600);
    EXPECT_TRUE(System::TestPermissionBits(file.c_str(), System::kAccessRead | System::kAccessWrite));
    EXPECT_FALSE(System::TestPermissionBits(file.c_str(), System::kAccessExecute));
    // Only the others' execute bit is set. It is enough for a positive answer even though the
    // owner has no such bit, so this looks at the stored bits and does not say what the calling
    // user may do.
    chmod(file.c_str(), 0001);
    EXPECT_TRUE(System::TestPermissionBits(file.c_str(), System::kAccessExecute));
    EXPECT_FALSE(System::TestPermissionBits(file.c_str(), System::kAccessRead));
    EXPECT_TRUE(System::TestPermissionBits((root / "missing").c_str(), 7)); // unreadable attributes
}

TEST(SystemInfoPermissions, SetPermissionsExtendsTheTreeWithoutWriteForOthers)
{
    // Both entry points must give the same result on a fresh copy of the same tree.
    for (const bool recursiveForm : {false, true}) {
        TempFolder root;
        TempFolder outside;
        const std::string top = root / "top";
        fs::create_directories(top + "/sub/deeper");
        MakeFile(top + "/plain", 0600);
        MakeFile(top + "/tool", 0700);
        MakeFile(top + "/shared", 0666);
        MakeFile(top + "/sub/deeper/readonly", 0400);
        MakeFile(outside / "target", 0600);
        // The link leads out of the tree. Following it would change a file that does not belong to
        // the folder, so its target must keep 0600.
        fs::create_symlink(outside / "target", top + "/link");
        chmod((top + "/sub/deeper").c_str(), 0700);
        chmod((top + "/sub").c_str(), 0700);
        chmod(top.c_str(), 0700);

        // The mask can be read only by setting a new one, so each reading takes two calls, the
        // second putting the old value back.
        const mode_t mask = umask(022);
        umask(mask);
        const bool result = recursiveForm ? System::SetPermissionsRecursive(top.c_str())
                                          : System::SetPermissions(top.c_str());
        EXPECT_TRUE(result);
        const mode_t maskAfter = umask(022);
        umask(maskAfter);
        EXPECT_EQ(mask, maskAfter); // the creation mask is never changed

        EXPECT_EQ(mode_t(0755), ModeOf(top));
        EXPECT_EQ(mode_t(0755), ModeOf(top + "/sub"));
        EXPECT_EQ(mode_t(0755), ModeOf(top + "/sub/deeper"));
        EXPECT_EQ(mode_t(0644), ModeOf(top + "/plain"));
        EXPECT_EQ(mode_t(0755), ModeOf(top + "/tool"));
        EXPECT_EQ(mode_t(0666), ModeOf(top + "/shared")); // only ever extended
        // A file with 0400 also gains write permission for its owner, not just read permission for
        // group and others.
        EXPECT_EQ(mode_t(0644), ModeOf(top + "/sub/deeper/readonly"));
        EXPECT_EQ(mode_t(0600), ModeOf(outside / "target")); // links are not followed
    }
}

TEST(SystemInfoPermissions, SetPermissionsOnSingleFilesAndFailures)
{
    TempFolder root;
    const std::string file = root / "file";
    MakeFile(file, 0644);
    EXPECT_TRUE(System::SetPermissions(file.c_str()));
    EXPECT_EQ(mode_t(0644), ModeOf(file));
    // The owner can write but not read this file; the missing read bits are added for everyone,
    // which gives 0644 again.
    chmod(file.c_str(), 0200);
    EXPECT_TRUE(System::SetPermissions(file.c_str()));
    EXPECT_EQ(mode_t(0644), ModeOf(file));
    EXPECT_FALSE(System::SetPermissions((root / "missing").c_str()));
    EXPECT_FALSE(System::SetPermissionsRecursive(nullptr));
    // The owner's execute bit alone selects 0755, and without it a file gets 0644. Existing bits
    // are kept, so 0100 becomes 0755 and 0600 becomes 0644.
    EXPECT_EQ(0755u, System::PermissionTarget(0100, false));
    EXPECT_EQ(0644u, System::PermissionTarget(0600, false));
    EXPECT_EQ(0755u, System::PermissionTarget(0700, true));
}

TEST(SystemInfoPermissions, DataFolderSetUpAndTest)
{
    TempFolder root;
    const std::string folder = root / "a/b/Vantrell";
    // The folder does not exist yet, and the test must answer false; the call after it creates the
    // missing levels.
    EXPECT_FALSE(System::IsDataFolderWritable(folder.c_str()));
    ASSERT_TRUE(System::PrepareDataFolder(folder.c_str()));
    EXPECT_EQ(mode_t(0755), ModeOf(folder));
    EXPECT_EQ(mode_t(0755), ModeOf(root / "a/b"));
    EXPECT_TRUE(System::IsDataFolderWritable(folder.c_str()));

    chmod(folder.c_str(), 0700);
    MakeFile(folder + "/data", 0600);
    // A second call on an existing folder repairs modes inside it as well: the folder goes from
    // 0700 to 0755 and the file from 0600 to 0644.
    ASSERT_TRUE(System::PrepareDataFolder(folder.c_str()));
    EXPECT_EQ(mode_t(0755), ModeOf(folder));
    EXPECT_EQ(mode_t(0644), ModeOf(folder + "/data"));

    EXPECT_FALSE(System::IsDataFolderWritable((folder + "/data").c_str())); // not a folder
}

TEST(SystemInfoApplication, InfoRecordIsClearedAtSetUp)
{
    System::ApplicationInfo info;
    // Fills the record with non-zero bytes first, so that the checks on later array elements show
    // that the arrays were cleared beyond their first entry.
    std::memset(&info, 0x7F, sizeof info);
    System::InitApplicationInfo(&info);
    EXPECT_EQ(0u, info.count);
    EXPECT_EQ('\0', info.directory[0]);
    EXPECT_EQ('\0', info.secondText[259]);
    EXPECT_EQ(0u, info.counters[3]);
}
