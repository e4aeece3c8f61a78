/*
 * Exercises the agent's helpers against known inputs: bundle paths and versions, the guard for
 * long operations, MD5 and regular expressions, folder lookup, child processes and the local
 * address. Pure functions get tables of inputs with expected answers, while file helpers work on a
 * temporary folder that each such test builds for itself. Environment changes go through a scoped
 * setter, so the previous values return when the test ends. The guard test and the process test
 * use real threads and forked processes, and so depend on the order of their steps and on short
 * waits.
 */
#include "Agent/Core/AgentUtil.h"

#include "Packages/Version/BundleVersion.h"
#include "System/Hash.h"
#include "System/SystemInfo.h"
#include "TestSupport/TempFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using TempFolder = TestSupport::TempFolder;

// Sets an environment variable for the scope of a test and restores it afterwards.
class ScopedEnv {
public:
    // Copies the old value before calling setenv, because the text that getenv returns may be
    // overwritten or moved by the change.
    ScopedEnv(const char* name, const std::string& value) : name_(name)
    {
        if (const char* old = std::getenv(name)) {
            had_ = true;
            old_ = old;
        }
        setenv(name, value.c_str(), 1);
    }
    // Runs at the end of the scope, also when an ASSERT leaves the test early. Several objects in
    // one scope are undone in reverse order, so two settings of the same name would unwind
    // correctly.
    ~ScopedEnv()
    {
        if (had_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass string
    // literals.
    const char* name_;
    // Tells a variable that was unset from one that was set to empty text. The first must be
    // removed again and the second put back.
    bool had_ = false;
    std::string old_;
};

// Writes the high half of each byte first, so 0xd4 becomes "d4": 0xd4 >> 4 is 13, the digit 'd',
// and 0xd4 & 15 is 4. The result has 32 lower-case characters and can be compared with a digest in
// text form.
std::string Hex(const uint8_t digest[16])
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < 16; ++i) {
        text += digits[digest[i] >> 4];
        text += digits[digest[i] & 15];
    }
    return text;
}

// Entries go in as they are, without escaping, so callers pass finished key and value elements.
// The "broken" case below does not use this helper because it needs a plist that is never closed.
std::string Plist(const std::string& entries)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + entries +
           "</dict>\n</plist>\n";
}

} // namespace

// ---- Location and identity

TEST(AgentUtilLocation, FoldersAndBranchFromTheBundlePath)
{
    struct Case {
        const char* bundle;
        const char* bundleFolder;
        const char* dataFolder;
        const char* branch;
    };
    // A branch needs a folder named "Agent", a dot, at most one branch part and a last part that
    // is digits or empty. "Agent.beta.42" gives "beta" and "Agent.42" gives "retail". "4x" is not
    // a number, "a.b" is one part too many and "MyAgent" does not begin the name, so these fall
    // back to "debug". The prefix also matches in lower case, while the branch keeps its own case.
    const Case cases[] = {
        {"/d/Agent.42/Agent.app", "/d/Agent.42/", "/d/", "retail"},
        {"/d/Agent./Agent.app", "/d/Agent./", "/d/", "retail"},
        {"/d/Agent.beta.42/Agent.app", "/d/Agent.beta.42/", "/d/", "beta"},
        {"/d/Agent.Beta.42/Agent.app", "/d/Agent.Beta.42/", "/d/", "Beta"},
        {"/d/agent.ptr.7/Agent.app", "/d/agent.ptr.7/", "/d/", "ptr"},
        {"/d/Agent.beta./Agent.app", "/d/Agent.beta./", "/d/", "beta"},
        {"/d/Agent/Agent.app", "/d/Agent/", "/d/", "debug"},
        {"/d/Agent.beta.4x/Agent.app", "/d/Agent.beta.4x/", "/d/", "debug"},
        {"/d/Agent.a.b.1/Agent.app", "/d/Agent.a.b.1/", "/d/", "debug"},
        {"/work/build/Agent.app", "/work/build/", "/work/", "debug"},
        {"/x/MyAgent.42/Agent.app", "/x/MyAgent.42/", "/x/", "debug"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bundle);
        EXPECT_EQ(Agent::BundleFolderOf(c.bundle), c.bundleFolder);
        // Takes the bundle folder with its closing slash and must go up one level from there, not
        // just drop the slash.
        EXPECT_EQ(Agent::DataFolderOf(c.bundleFolder), c.dataFolder);
        EXPECT_EQ(Agent::BranchFromBundlePath(c.bundle), c.branch);
    }
    // The parent of a folder directly below the root is the root itself, not empty text.
    EXPECT_EQ(Agent::DataFolderOf("/Agent.42/"), "/");
    EXPECT_EQ(Agent::BundleFolderOf(""), "");
}

// Compares the accessors with the path functions checked above, fed with the path of the running
// program. No fixed path is expected, so the test holds wherever it is built.
TEST(AgentUtilLocation, AccessorsFollowTheRunningBundle)
{
    char bundle[2048] = {};
    ASSERT_TRUE(Vantrell::System::GetBundlePath(bundle, sizeof bundle));
    EXPECT_EQ(Agent::GetBundleFolder(), Agent::BundleFolderOf(bundle));
    EXPECT_EQ(Agent::GetDataFolder(), Agent::DataFolderOf(Agent::GetBundleFolder()));
    // Folder and name must join to the full path with nothing between them, so the slash belongs
    // to the folder.
    EXPECT_EQ(Agent::GetBundleFolder() + Agent::GetBundleName(), bundle);
    EXPECT_EQ(Agent::DetectBranch(), Agent::BranchFromBundlePath(bundle));
    EXPECT_EQ(Agent::GetBundleFolder().back(), '/');
    EXPECT_EQ(Agent::GetDataFolder().back(), '/');
}

TEST(AgentUtilVersion, BundleVersionFromInfoPlist)
{
    TempFolder folder;
    // With an empty path the names below would start at the root of the file system, so the test
    // stops here.
    ASSERT_FALSE(folder.Path().empty());
    struct Case {
        const char* name;
        std::string plist;
        bool readable;
        // Compared only when readable is true; the failing rows leave it at its default.
        Version::ProgramVersion expected;
    };
    // Makes a version in one expression so that it can stand in the table below.
    auto version = [](int a, int b, int c, int d) {
        Version::ProgramVersion v;
        v.Set(a, b, c, d);
        return v;
    };
    // VantrellFileVersion wins when it has four parts. With "2.0" the reader falls back to
    // CFBundleVersion, where fewer parts are enough: "7" reads as 7.0.0.0. Keys of an inner dict
    // do not count, so "nested" gives 3.1 and not 3.3.3.3. "broken" holds a good version but fails
    // because its plist element is not closed.
    const Case cases[] = {
        {"both", Plist("<key>VantrellFileVersion</key><string>2.0.1.9</string>"
                       "<key>CFBundleVersion</key><string>7</string>"),
         true, version(2, 0, 1, 9)},
        {"short", Plist("<key>VantrellFileVersion</key><string>2.0</string>"
                        "<key>CFBundleVersion</key><string>7</string>"),
         true, version(7, 0, 0, 0)},
        {"plain", Plist("<key>CFBundleVersion</key><string>1.0.0.1</string><key>LSBackgroundOnly</key><true/>"),
         true, version(1, 0, 0, 1)},
        {"nested", Plist("<key>Inner</key><dict><key>CFBundleVersion</key><string>3.3.3.3</string></dict>"
                         "<key>Skip</key><integer>5</integer><key>CFBundleVersion</key><string>3.1</string>"),
         true, version(3, 1, 0, 0)},
        {"neither", Plist("<key>CFBundleName</key><string>Agent</string>"), false, {}},
        {"not a number", Plist("<key>CFBundleVersion</key><string>abc</string>"), false, {}},
        {"broken", "<plist><dict><key>CFBundleVersion</key><string>1.2.3.4</string></dict>", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a bundle of its own name, so none can read the plist of an earlier one.
        const std::string bundle = folder.Make(std::string(c.name) + ".app/Contents");
        folder.Write(std::string(c.name) + ".app/Contents/Info.plist", c.plist);
        const std::string path = folder.Path() + "/" + c.name + ".app";
        // Made anew for each case: its parts start at -1, which is how the failure branch sees
        // that nothing was written.
        Version::ProgramVersion read;
        EXPECT_EQ(Version::ReadBundleVersion(path.c_str(), &read), c.readable);
        if (c.readable)
            EXPECT_EQ(read.JoinParts(), c.expected.JoinParts());
        else
            EXPECT_EQ(read.JoinParts(), "-1.-1.-1.-1"); // unchanged on failure
    }
    // One object goes through all three failures: a missing bundle, an empty path and a null path.
    // A write by any of them would show in the last check.
    Version::ProgramVersion untouched;
    EXPECT_FALSE(Version::ReadBundleVersion((folder.Path() + "/missing.app").c_str(), &untouched));
    EXPECT_FALSE(Version::ReadBundleVersion("", &untouched));
    EXPECT_FALSE(Version::ReadBundleVersion(nullptr, &untouched));
    EXPECT_FALSE(untouched.IsValid());
}

// ---- Long operations

TEST(AgentUtilConcurrencyGuard, OneHolderAtATimeAndShutdownWaitsForAll)
{
    // No guard held: the wait returns at once.
    Agent::ConcurrencyGuard::WaitForIdle();

    Agent::ConcurrencyGuard* first = Agent::ConcurrencyGuard::Acquire();
    // The holder may take another one (the lock is recursive).
    Agent::ConcurrencyGuard* nested = Agent::ConcurrencyGuard::Acquire();
    // Gives back one level only. This thread still holds the guard through first, which the checks
    // below rely on.
    nested->Release();

    std::atomic<bool> secondHeld{false};
    std::atomic<bool> releaseSecond{false};
    // The second request has to come from another thread, since the recursive lock would grant it
    // to this one at once.
    std::thread second([&] {
        Agent::ConcurrencyGuard* guard = Agent::ConcurrencyGuard::Acquire();
        secondHeld = true;
        while (!releaseSecond)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        guard->Release();
    });
    // The count includes threads that still wait for the guard. It reaches 2 while the second
    // thread is blocked in Acquire(), so the check below does not run before the request was made.
    while (Agent::ConcurrencyGuard::ActiveCount() < 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Gives a wrongly granted guard time to show itself. A correct guard passes however slow the
    // machine is.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(secondHeld) << "the second guard was granted while the first was held";

    std::atomic<bool> idle{false};
    // Starts waiting while the count is 2: one holder and one waiting thread.
    std::thread closer([&] {
        Agent::ConcurrencyGuard::WaitForIdle();
        idle = true;
    });
    // Hands the guard to the second thread. The count drops from 2 to 1, not to 0, so the closer
    // has to go on waiting.
    first->Release();
    while (!secondHeld)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(idle) << "the wait ended while the second guard was held";

    releaseSecond = true;
    // The second thread is joined first, because the closer can return only after that guard is
    // released. Joining the closer before reading idle makes the flag final.
    second.join();
    closer.join();
    EXPECT_TRUE(idle);
    // The count is shared by the whole process, so a guard left behind here would disturb later
    // tests.
    EXPECT_EQ(Agent::ConcurrencyGuard::ActiveCount(), 0);
}

// ---- MD5 values and regular expressions

TEST(AgentUtilMd5, DigestsFoundInText)
{
    uint8_t digest[16] = {};
    // Upper-case digits are accepted too; Hex() prints the same bytes in lower case.
    EXPECT_TRUE(Agent::Util::FindMd5InText("http://cdn.example/data/0123456789ABCDEFabcdef0123456789.mfil", digest));
    EXPECT_EQ(Hex(digest), "0123456789abcdefabcdef0123456789");

    // 33 digits: the first 32 are the digest.
    EXPECT_TRUE(Agent::Util::FindMd5InText("x=ffffffffffffffffffffffffffffffff1", digest));
    EXPECT_EQ(Hex(digest), "ffffffffffffffffffffffffffffffff");

    uint8_t untouched[16];
    // A fill other than zero, so that clearing the digest or writing part of it would be noticed
    // in the loop below.
    std::memset(untouched, 0x5A, sizeof untouched);
    EXPECT_FALSE(Agent::Util::FindMd5InText("0123456789abcdef0123456789abcde/", untouched)); // 31 digits
    // Two runs of 16 digits are not joined across the dash.
    EXPECT_FALSE(Agent::Util::FindMd5InText("0123456789abcdef-0123456789abcdef", untouched));
    EXPECT_FALSE(Agent::Util::FindMd5InText(nullptr, untouched));
    for (uint8_t byte : untouched)
        EXPECT_EQ(byte, 0x5A);

    // Unlike the search, this conversion does not refuse bad characters: "zz" and "XY" each become
    // a zero byte and the pairs between them are read as usual.
    Agent::Util::DigestFromHex("zz0123456789abcdef0123456789abXY", digest);
    EXPECT_EQ(Hex(digest), "000123456789abcdef0123456789ab00");
    // A null text leaves the digest as the call before made it.
    Agent::Util::DigestFromHex(nullptr, digest);
    EXPECT_EQ(Hex(digest), "000123456789abcdef0123456789ab00");

    uint8_t a[16] = {};
    uint8_t b[16] = {};
    EXPECT_FALSE(Agent::DigestNotEqual(a, b));
    // Only the last byte differs, so a comparison that stopped early would miss it.
    b[15] = 1;
    EXPECT_TRUE(Agent::DigestNotEqual(a, b));
}

TEST(AgentUtilMd5, FileDigests)
{
    TempFolder folder;
    ASSERT_FALSE(folder.Path().empty());
    uint8_t digest[16] = {};

    EXPECT_TRUE(Agent::Util::ComputeFileMd5(digest, folder.Write("empty", "").c_str()));
    EXPECT_EQ(Hex(digest), "d41d8cd98f00b204e9800998ecf8427e");

    // Several 4096-byte pieces and a short last one.
    std::string data(3 * 4096 + 123, '\0');
    // The second term keeps the pieces from being alike: i * 7 alone repeats every 256 bytes. With
    // it, the first piece starts with 0 and the second, at 4096, with 16, so a piece read twice or
    // out of order changes the digest.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7 + (i >> 8));
    const std::string path = folder.Write("data", data);
    uint8_t expected[16];
    // Hashes the whole buffer in one call, as the reference for the digest built up from the file.
    Vantrell::Hash::MD5(expected, data.data(), data.size());
    EXPECT_TRUE(Agent::Util::ComputeFileMd5(digest, path.c_str()));
    EXPECT_EQ(Hex(digest), Hex(expected));
    EXPECT_TRUE(Agent::Util::FileMatchesMd5(expected, digest, path.c_str()));
    // One flipped bit is enough for a mismatch; the file itself stays the same.
    expected[0] ^= 1;
    EXPECT_FALSE(Agent::Util::FileMatchesMd5(expected, digest, path.c_str()));

    EXPECT_FALSE(Agent::Util::ComputeFileMd5(digest, (folder.Path() + "/missing").c_str()));
    // A folder exists but has no bytes to read as a file, so it must fail like a missing path.
    EXPECT_FALSE(Agent::Util::ComputeFileMd5(digest, folder.Path().c_str()));
}

TEST(AgentUtilRegex, GroupsAndCompileFailure)
{
    // For "AAb" group 0 is the whole match, group 1 is "AA" at 0 and group 3 is "b" at 2. Group 2
    // takes no part, but keeps its place with a start of -1, so the numbers of later groups do not
    // shift.
    Agent::Util::Regex pattern("^(a+)(x)?(b)$", Agent::Util::Regex::kCaseless);
    std::vector<Agent::Util::Regex::Group> groups;
    ASSERT_TRUE(pattern.Search(std::string("AAb"), &groups));
    ASSERT_EQ(groups.size(), 4u);
    EXPECT_EQ(groups[1].start, 0);
    EXPECT_EQ(groups[1].length, 2u);
    EXPECT_EQ(groups[2].start, -1);
    EXPECT_EQ(groups[3].start, 2);
    // The blank after the "b" keeps "$" from matching.
    EXPECT_FALSE(pattern.Search(std::string("ab "), &groups));

    // FAIL() returns from the test and does not throw, so the handler below sees only what the
    // constructor throws.
    try {
        Agent::Util::Regex bad("(unclosed");
        FAIL() << "a bad pattern compiled";
    } catch (const Agent::Util::Exception& error) {
        EXPECT_STREQ(error.what(), "Agent::Util::Regex - failed to compile regular expression");
    }
}

// ---- Paths and folders

TEST(AgentUtilPaths, PathTextAndSystemFolders)
{
    EXPECT_TRUE(Agent::IsValidPathText("/Users/me/Games/Tarnhold"));
    EXPECT_TRUE(Agent::IsValidPathText(""));
    // Each text has a single refused character, so a failure names the one that slipped through.
    for (const char* bad : {"a;b", "a<b", "a>b", "a|b", "a?b", "a*b", "a\"b", "100%"})
        EXPECT_FALSE(Agent::IsValidPathText(bad)) << bad;

    // The beginning of the path is compared without regard to case and with a backslash equal to a
    // slash. No separator has to follow, which is why "/SYSTEMatic" counts, while "/Sys" is too
    // short and "x/System" does not begin with it.
    EXPECT_TRUE(Agent::IsSystemFolder("/System"));
    EXPECT_TRUE(Agent::IsSystemFolder("/system/Library"));
    EXPECT_TRUE(Agent::IsSystemFolder("/SYSTEMatic"));
    EXPECT_TRUE(Agent::IsSystemFolder("\\System\\Library"));
    EXPECT_FALSE(Agent::IsSystemFolder("/Library"));
    EXPECT_FALSE(Agent::IsSystemFolder("/Sys"));
    EXPECT_FALSE(Agent::IsSystemFolder("x/System"));
    EXPECT_FALSE(Agent::IsSystemFolder(nullptr));
}

TEST(AgentUtilPaths, RootTokensAndSpecialFolders)
{
    TempFolder home;
    ASSERT_FALSE(home.Path().empty());
    home.Make("Desktop");
    home.Make("config");
    // Names a documents folder that does not exist yet; the lookup further down has to read this
    // entry and make the folder.
    home.Write("config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/My Docs\"\n");
    // Declared after the temporary folder, so the variables are restored before that folder goes
    // away.
    ScopedEnv homeVariable("HOME", home.Path());
    ScopedEnv config("XDG_CONFIG_HOME", home.Path() + "/config");
    ScopedEnv data("XDG_DATA_HOME", home.Path() + "/data");
    // Keeps the machine's own desktop and documents settings out of the test, so that the files
    // made above decide.
    ScopedEnv desktop("XDG_DESKTOP_DIR", "");
    ScopedEnv documents("XDG_DOCUMENTS_DIR", "");

    // Texts chosen for their 32-bit FNV-1a hashes.
    EXPECT_EQ(Agent::Util::Fnv1a32("wcthfks"), Agent::kRootTokenInstallPath);
    EXPECT_EQ(Agent::Util::Fnv1a32("w_lahrw"), Agent::kRootTokenDesktop5);
    EXPECT_EQ(Agent::Util::Fnv1a32("lvcydol"), Agent::kRootTokenFolder7);
    EXPECT_EQ(Agent::Util::Fnv1a32(""), 0x811C9DC5u);

    std::string out = "untouched";
    // This token stands for the install path and gives back the second argument unchanged.
    EXPECT_TRUE(Agent::ResolveRootPath("wcthfks", "/games/Tarnhold", &out));
    EXPECT_EQ(out, "/games/Tarnhold");
    out = "untouched";
    EXPECT_FALSE(Agent::ResolveRootPath("WCTHFKS", "/games/Tarnhold", &out)); // case matters
    EXPECT_FALSE(Agent::ResolveRootPath("", "/games/Tarnhold", &out));
    EXPECT_EQ(out, "untouched");
    // Success does not promise a path: this token is known and replaces the output with empty
    // text.
    EXPECT_TRUE(Agent::ResolveRootPath("lvcydol", "/games/Tarnhold", &out));
    EXPECT_EQ(out, "");
    // The desktop does not depend on the install path, so null is accepted for it.
    EXPECT_TRUE(Agent::ResolveRootPath("w_lahrw", nullptr, &out));
    EXPECT_EQ(out, home.Path() + "/Desktop");

    EXPECT_EQ(Agent::GetSpecialFolder(Agent::kFolderDesktop), home.Path() + "/Desktop");
    // This folder is fixed text with a closing slash, unlike the ones below the home folder.
    EXPECT_EQ(Agent::GetSpecialFolder(Agent::kFolderApplications), "/Applications/");
    // Numbers without a folder give empty text.
    EXPECT_EQ(Agent::GetSpecialFolder(7), "");
    EXPECT_EQ(Agent::GetSpecialFolder(-1), "");
    // Documents are made when missing; the desktop is not.
    EXPECT_EQ(Agent::GetSpecialFolder(Agent::kFolderDocuments), home.Path() + "/My Docs");
    struct stat info;
    // The test never made this folder, so finding it shows that the lookup did.
    EXPECT_EQ(stat((home.Path() + "/My Docs").c_str(), &info), 0);
    std::system(("rmdir '" + home.Path() + "/Desktop'").c_str());
    EXPECT_EQ(Agent::GetSpecialFolder(Agent::kFolderDesktop), "");
    EXPECT_EQ(Agent::GetSpecialFolder(Agent::kFolderPreferences), home.Path() + "/config/Vantrell");
    EXPECT_EQ(Agent::GetSpecialFolder(Agent::kFolderSharedUserData), home.Path() + "/data/Vantrell");
}

TEST(AgentUtilPaths, RemovableMediaRefusesWhatItCannotFind)
{
    EXPECT_FALSE(Agent::IsOnRemovableMedia("/no/such/path"));
    EXPECT_FALSE(Agent::IsOnRemovableMedia(""));
    EXPECT_FALSE(Agent::IsOnRemovableMedia(nullptr));
    // A device name with path parts in it must be refused, not followed.
    EXPECT_FALSE(Agent::IsEjectableWholeMedia("../../devices"));
    EXPECT_FALSE(Agent::IsEjectableWholeMedia(nullptr));
    // The build folder lies on a fixed disk (or on none, in a container).
    EXPECT_FALSE(Agent::IsOnRemovableMedia("/proc"));
}

// ---- Processes and network

TEST(AgentUtilProcesses, ChildLookupAndKill)
{
    // A parent of our own with exactly one child: both end up running sleep.
    char sleepPath[] = "/bin/sleep";
    // Limits how long the two processes live if an ASSERT ends the test before they are killed.
    char seconds[] = "30";
    // Built before the fork, so that the new process has nothing left to do but fork again and
    // call execv.
    char* argv[] = {sleepPath, seconds, nullptr};
    const pid_t parent = fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
        // The result is not needed: both processes go on to execv, which gives one parent and one
        // child that run the same program.
        fork();
        execv(sleepPath, argv);
        // Reached only when execv fails. _exit leaves without running the exit handlers and
        // without flushing the buffers copied from the test program.
        _exit(127);
    }

    pid_t child = 0;
    std::string bundle;
    // Called right after the fork, when the child may not exist yet; the repeated passes of the
    // lookup cover that gap.
    ASSERT_TRUE(Agent::FindChildProcess(parent, &child, &bundle));
    EXPECT_GT(child, 0);
    EXPECT_NE(child, parent);
    EXPECT_FALSE(bundle.empty());

    // A process without children: three passes, 250 ms apart, then false.
    const auto start = std::chrono::steady_clock::now();
    pid_t none = 0;
    EXPECT_FALSE(Agent::FindChildProcess(child, &none, &bundle));
    // Three passes have two pauses between them, 500 ms in all; the bound is set a little lower.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(450));
    EXPECT_EQ(none, 0);

    // For the system's kill call 0 means the caller's own process group and -1 every process it
    // may signal, so both must be refused before they get there.
    EXPECT_FALSE(Agent::KillProcess(0));
    EXPECT_FALSE(Agent::KillProcess(-1));
    EXPECT_TRUE(Agent::KillProcess(child));
    EXPECT_TRUE(Agent::KillProcess(parent));
    int status = 0;
    // The parent was forked by this process and keeps its id until it is collected here. The
    // "gone" check below needs that to have happened.
    ASSERT_EQ(waitpid(parent, &status, 0), parent);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    EXPECT_FALSE(Agent::BringProcessToFront(0));
    EXPECT_FALSE(Agent::BringProcessToFront(parent)); // gone
    // Without a display no window can be raised.
    ::unsetenv("DISPLAY");
    // This process surely exists, so the refusal comes from the missing display and not from the
    // id.
    EXPECT_FALSE(Agent::BringProcessToFront(getpid()));
    EXPECT_FALSE(Agent::BringPsnToFront(Agent::ProcessSerialNumber{0, static_cast<uint32_t>(getpid())}));
    EXPECT_TRUE(Agent::IsSecondaryLogonEnabled());
}

TEST(AgentUtilNetwork, LocalAddressIsDottedText)
{
    const std::string address = Agent::GetLocalAddressText();
    int parts[4];
    char end = 0;
    EXPECT_EQ(std::sscanf(address.c_str(), "%d.%d.%d.%d%c", &parts[0], &parts[1], &parts[2], &parts[3], &end), 4)
        << address;
}
