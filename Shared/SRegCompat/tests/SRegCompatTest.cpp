/*
 * Drives the preference store through its calls against real files and compares exact file text,
 * folder listings and permission bits as well as loaded values. One temporary root holds both the
 * user's and the shared folder, and the environment must point there before the first store call.
 * Each test starts with empty folders and ends with a Flush, since the store's cache outlives a
 * single test. Within a test, Flush is also the step that forces the next load to read the file
 * again instead of the cache.
 */
#include "Shared/SRegCompat/SRegCompat.h"
#include "Shared/SRegCompat/VersionAliases.h"
#include "Packages/Version/ComponentDatabase.h"
#include "Packages/Version/tests/VersionFixtures.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// One temporary root for the whole program: the store looks its folders up once per
// process, so the environment is set before the first test runs.
fs::path gRoot;

class PrefsEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        char pattern[] = "/tmp/SRegCompatTest_XXXXXX";
        // mkdtemp writes the final name over the X characters, so the pattern must be a writable
        // array and not a string literal.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        gRoot = pattern;
        setenv("XDG_CONFIG_HOME", (gRoot / "config").c_str(), 1);
        setenv("VANTRELL_SHARED_ROOT", (gRoot / "shared").c_str(), 1);
    }
    void TearDown() override { fs::remove_all(gRoot); }
};
// The initialiser runs before main, which registers the environment ahead of the first test.
// GoogleTest takes ownership of the object and deletes it, so nothing here may free it.
[[maybe_unused]] ::testing::Environment* const gEnvironment =
    ::testing::AddGlobalTestEnvironment(new PrefsEnvironment);

// These two paths are spelled out here rather than taken from the store's own getters, so a change
// of the store's folder layout makes the tests fail.
fs::path UserFolder() { return gRoot / "config" / "Vantrell"; }
fs::path SharedFolder() { return gRoot / "shared" / "Shared"; }

void WriteText(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    // The stream is a temporary: it is destroyed at the end of the statement, so the text is on
    // disk and the file closed before the store reads it.
    std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened gives an empty string, so a missing file shows up as a text
// mismatch and not as an exception.
std::string ReadText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Keeps the permission bits with set-id and sticky bits, and drops the file type. The struct is
// zeroed so that a failed stat returns 0 after reporting; an ASSERT cannot be used in a function
// that returns a value.
mode_t Mode(const fs::path& path)
{
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Directory order is unspecified and the result is not sorted, so compare it only with lists of at
// most one name, as the tests here do. Throws when the folder does not exist.
std::vector<std::string> Names(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    return names;
}

class SRegCompatTest : public ::testing::Test {
protected:
    void SetUp() override { Wipe(); }
    void TearDown() override
    {
        // Flush must come before Wipe. It drops the values this test cached, which the next test
        // would otherwise find, and may write changed ones to files; Wipe then removes those
        // files.
        SRegCompat::Flush();
        Wipe();
    }
    static void Wipe()
    {
        // Only the folders' contents go, not the folders: the store looks them up and creates them
        // once per process.
        for (const fs::path& folder : {UserFolder(), SharedFolder()}) {
            // With the error code, a folder that does not exist yet gives an empty iteration
            // instead of an exception.
            std::error_code error;
            for (const auto& entry : fs::directory_iterator(folder, error))
                fs::remove_all(entry.path());
        }
    }
};

TEST_F(SRegCompatTest, LoadsAgentLoggingFromItsFile)
{
    // Each record is a line with a type mark (# integer, $ string, @ data) and the value path,
    // then a line with the value. The unknown record has no value line: a reader that skipped two
    // lines for it would swallow the Logging path and lose that value.
    WriteText(UserFolder() / "com.vantrell.Agent.prefs",
              "$Current User\\Agent\\Name\nAgent%%\n"
              "?unknown record\n"
              "#Current User\\Agent\\Logging\n1\n"
              "@Current User\\Agent\\Blob\n%0001%\n");
    int32_t value = 0;
    ASSERT_TRUE(SRegCompat::LoadInteger("Agent", "Logging", SRegCompat::kFlagCurrentUser, &value));
    EXPECT_EQ(value, 1);
    // Another case of key and name finds the same record.
    value = 0;
    EXPECT_TRUE(SRegCompat::LoadInteger("AGENT", "logging", 1, &value));
    EXPECT_EQ(value, 1);

    char text[16];
    EXPECT_TRUE(SRegCompat::LoadString("Agent", "Name", 1, text, sizeof text));
    EXPECT_STREQ(text, "Agent%");
    // The type must match; a value of another root is not there.
    EXPECT_FALSE(SRegCompat::LoadString("Agent", "Logging", 1, text, sizeof text));
    EXPECT_FALSE(SRegCompat::LoadInteger("Agent", "Name", 1, &value));
    EXPECT_FALSE(SRegCompat::LoadInteger("Agent", "Logging", SRegCompat::kFlagLocalMachine, &value));
    size_t size = 0;
    // Without a buffer the call reports the full length: %0001% decodes to the two bytes 00 and
    // 01.
    EXPECT_TRUE(SRegCompat::LoadData("Agent", "Blob", 1, nullptr, 0, &size));
    EXPECT_EQ(size, 2u);
}

TEST_F(SRegCompatTest, FileOfAnotherCaseIsRead)
{
    // File name and record both say "agent" while the calls say "Agent", so on a case-sensitive
    // file system opening the exact name would find nothing.
    WriteText(UserFolder() / "com.vantrell.agent.prefs", "#Current User\\agent\\Logging\n7\n");
    int32_t value = 0;
    ASSERT_TRUE(SRegCompat::LoadInteger("Agent", "Logging", 1, &value));
    EXPECT_EQ(value, 7);
    ASSERT_TRUE(SRegCompat::SaveInteger("Agent", "Logging", 1, 8, 0));
    ASSERT_TRUE(SRegCompat::Flush());
    // The existing file is replaced, not duplicated in another case.
    EXPECT_EQ(Names(UserFolder()), std::vector<std::string>{"com.vantrell.agent.prefs"});
    EXPECT_EQ(ReadText(UserFolder() / "com.vantrell.agent.prefs"), "#Current User\\agent\\Logging\n8\n");
}

TEST_F(SRegCompatTest, RecordsFiledInTheWrongFileAreIgnored)
{
    // Game's file holds a record of Agent's, and one of another root; Agent's file is read
    // after it.
    WriteText(UserFolder() / "com.vantrell.Game.prefs",
              "#Current User\\Agent\\Logging\n9\n#Local Machine\\Game\\A\n5\n#Current User\\Game\\A\n1\n");
    // Game's file is read first. If its stray Agent record entered the cache, the Logging value
    // below could come out as 9 instead of 1.
    WriteText(UserFolder() / "com.vantrell.Agent.prefs", "#Current User\\Agent\\Logging\n1\n");
    int32_t value = 0;
    ASSERT_TRUE(SRegCompat::LoadInteger("Game", "A", 1, &value));
    EXPECT_EQ(value, 1);
    ASSERT_TRUE(SRegCompat::LoadInteger("Agent", "Logging", 1, &value));
    EXPECT_EQ(value, 1);
    // A file that was only read is not rewritten, so each file needs a changed value before Flush
    // can show which records it would write.
    ASSERT_TRUE(SRegCompat::SaveInteger("Game", "B", 1, 2, 0));
    ASSERT_TRUE(SRegCompat::SaveInteger("Agent", "Other", 1, 3, 0));
    ASSERT_TRUE(SRegCompat::Flush());
    // Neither file takes the stray records.
    EXPECT_EQ(ReadText(UserFolder() / "com.vantrell.Game.prefs"), "#Current User\\Game\\A\n1\n#Current User\\Game\\B\n2\n");
    EXPECT_EQ(ReadText(UserFolder() / "com.vantrell.Agent.prefs"),
              "#Current User\\Agent\\Logging\n1\n#Current User\\Agent\\Other\n3\n");
}

TEST_F(SRegCompatTest, ValuePathsIgnoreCase)
{
    // No file exists yet, so this first save fixes the spelling of both the record and the file
    // name. The later save as AGENT\logging changes the same record to -7 without renaming it.
    ASSERT_TRUE(SRegCompat::SaveInteger("agent", "Logging", 1, 5, 0));
    int32_t value = 0;
    ASSERT_TRUE(SRegCompat::LoadInteger("Agent", "LOGGING", 1, &value));
    EXPECT_EQ(value, 5);
    ASSERT_TRUE(SRegCompat::SaveInteger("AGENT", "logging", 1, -7, 0));
    ASSERT_TRUE(SRegCompat::Flush());
    // One record, under the spelling that made it.
    EXPECT_EQ(ReadText(UserFolder() / "com.vantrell.agent.prefs"), "#Current User\\agent\\Logging\n-7\n");
    EXPECT_TRUE(SRegCompat::LoadInteger("Agent", "Logging", 1, &value));
    EXPECT_EQ(value, -7);
}

// Outside a run, '%' is doubled and a control or high byte opens a run of hex pairs between '%'
// signs; 7F counts as plain. Inside a run, '%' becomes 25, and one printable byte stays in the run
// if the byte after it needs escaping. For 01 'A' 'B' '%', the 'A' is followed by a plain 'B', so
// the run closes after 01, AB is written as is and the last '%' is doubled: %01%AB%%.
TEST_F(SRegCompatTest, EscapedForm)
{
    struct Case {
        std::string bytes;
        std::string escaped;
    };
    // Literals are split after a hex escape where a hex digit follows, because "\x01B" would be
    // read as a single escape. The first case passes its length, as its zero byte would otherwise
    // end the string.
    const Case cases[] = {
        {std::string("A\x00\x01" "B", 4), "A%0001%B"},
        {"%A", "%%A"},
        {"\n", "%0A%"},
        {"plain text 100", "plain text 100"},
        {"\x7F", "\x7F"},
        {"\xFF\xFE", "%FFFE%"},
        {"\x01%", "%0125%"},         // '%' inside a run
        {"\x01" "A\x02", "%014102%"}, // a printable byte between two that keep the run open
        {"\x01" "A%", "%014125%"},
        {"\x01" "AB%", "%01%AB%%"},   // the run closes before a printable byte
        {"C:\\Games\n100%\x01", "C:\\Games%0A%100%%%01%"},
        {"", ""},
    };
    for (const Case& c : cases) {
        std::string out;
        SRegCompat::WriteHex(out, c.bytes.data(), c.bytes.size());
        EXPECT_EQ(out, c.escaped);
        EXPECT_EQ(SRegCompat::ReadHex(c.escaped.data(), c.escaped.size()), c.bytes) << c.escaped;
    }
    // Lower-case digits are read too.
    EXPECT_EQ(SRegCompat::ReadHex("x%0a0b%y", 8), "x\n\x0By");

    // Every mixture of plain, '%' and other bytes comes back unchanged and stays one line.
    uint32_t seed = 12345;
    // 'A', '0' and 'f' are also hex digits, so plain text in the mixture can look like the inside
    // of a run.
    const char palette[] = {'A', '%', '0', '\n', '\0', '\x7F', '\x80', '\xFF', ' ', 'f'};
    for (int round = 0; round < 3000; ++round) {
        // Unsigned overflow wraps by definition, so the fixed seed gives the same strings on every
        // run and a failure can be repeated.
        seed = seed * 1103515245u + 12345u;
        // The top four bits give a length from 0 to 15. The first round's seed is 3554416254,
        // which gives 13 bytes.
        std::string bytes(seed >> 28, ' ');
        for (char& byte : bytes) {
            seed = seed * 1103515245u + 12345u;
            // The low bits of such a generator repeat after short periods, so the index is taken
            // from the upper half.
            byte = palette[(seed >> 16) % sizeof palette];
        }
        std::string out;
        SRegCompat::WriteHex(out, bytes.data(), bytes.size());
        // A line feed ends a value in the file, so one left in the escaped form would cut the
        // record in two.
        ASSERT_EQ(out.find('\n'), std::string::npos);
        ASSERT_EQ(SRegCompat::ReadHex(out.data(), out.size()), bytes) << out;
    }
}

TEST_F(SRegCompatTest, StringAndDataRoundTripThroughTheFile)
{
    // Holds the three kinds of byte that need escaping: a line feed, a '%' outside a run and a
    // control character. The '%' is doubled before the run for 01 opens, which gives 100%%%01% in
    // the file.
    const char text[] = "C:\\Games\n100%\x01";
    ASSERT_TRUE(SRegCompat::SaveString("Installer", "Path", 1, text, 0));
    const unsigned char percentA[] = {0x25, 0x41};
    ASSERT_TRUE(SRegCompat::SaveData("Installer", "Blob", 1, percentA, sizeof percentA, 0));
    const unsigned char feed = 0x0A;
    ASSERT_TRUE(SRegCompat::SaveData("Installer", "Feed", 1, &feed, 1, 0));
    ASSERT_TRUE(SRegCompat::Flush());
    // Records come out ordered by value path, not by time of saving or by type: Path was saved
    // first but is written last.
    EXPECT_EQ(ReadText(UserFolder() / "com.vantrell.Installer.prefs"),
              "@Current User\\Installer\\Blob\n%%A\n"
              "@Current User\\Installer\\Feed\n%0A%\n"
              "$Current User\\Installer\\Path\nC:\\Games%0A%100%%%01%\n");

    char buffer[64];
    ASSERT_TRUE(SRegCompat::LoadString("Installer", "Path", 1, buffer, sizeof buffer));
    EXPECT_STREQ(buffer, text);
    // The bounded copy stays terminated.
    ASSERT_TRUE(SRegCompat::LoadString("Installer", "Path", 1, buffer, 4));
    EXPECT_STREQ(buffer, "C:\\");

    size_t size = 0;
    ASSERT_TRUE(SRegCompat::LoadData("Installer", "Blob", 1, nullptr, 0, &size));
    EXPECT_EQ(size, 2u);
    unsigned char bytes[8] = {};
    // The buffer takes one byte of the two, and the count reports the bytes copied, min(2, 1) = 1,
    // not the stored length.
    ASSERT_TRUE(SRegCompat::LoadData("Installer", "Blob", 1, bytes, 1, &size));
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(bytes[0], 0x25);
    ASSERT_TRUE(SRegCompat::LoadData("Installer", "Blob", 1, bytes, sizeof bytes, &size));
    EXPECT_EQ(size, 2u);
    EXPECT_EQ(bytes[1], 0x41);
    EXPECT_FALSE(SRegCompat::LoadData("Installer", "Path", 1, bytes, sizeof bytes, &size));

    // A string read back from the file counts its terminator.
    char valuePath[1024];
    char filePath[1024];
    ASSERT_TRUE(SRegCompat::BuildPaths("Installer", "Path", 1, valuePath, sizeof valuePath, filePath,
                                       sizeof filePath));
    EXPECT_STREQ(valuePath, "Current User\\Installer\\Path");
    EXPECT_EQ(std::string(filePath), (UserFolder() / "com.vantrell.Installer.prefs").string());
    // The text has 14 characters, so the length is 15 with the terminator. This holds only because
    // Flush emptied the cache and the value was read back: a string just saved has length 0.
    EXPECT_EQ(SRegCompat::FindValue(valuePath, filePath)->length, sizeof text);

    // Empty data and empty strings survive too.
    ASSERT_TRUE(SRegCompat::SaveData("Installer", "Empty", 1, nullptr, 0, 0));
    ASSERT_TRUE(SRegCompat::SaveString("Installer", "Blank", 1, "", 0));
    ASSERT_TRUE(SRegCompat::Flush());
    ASSERT_TRUE(SRegCompat::LoadData("Installer", "Empty", 1, nullptr, 0, &size));
    EXPECT_EQ(size, 0u);
    ASSERT_TRUE(SRegCompat::LoadString("Installer", "Blank", 1, buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "");
}

TEST_F(SRegCompatTest, SavingKeepsTheFilesOtherValues)
{
    WriteText(UserFolder() / "com.vantrell.Game.prefs",
              "#Current User\\Game\\A\n1\n$Current User\\Game\\Sub\\B\nx\n");
    // The first component of Game\Other is Game, so this goes to the existing file. Nothing was
    // loaded before, so the save itself must read that file, or the rewrite would lose A and
    // Sub\B.
    ASSERT_TRUE(SRegCompat::SaveInteger("Game\\Other", "C", 1, 3, 0));
    ASSERT_TRUE(SRegCompat::Flush());
    EXPECT_EQ(ReadText(UserFolder() / "com.vantrell.Game.prefs"),
              "#Current User\\Game\\A\n1\n#Current User\\Game\\Other\\C\n3\n$Current User\\Game\\Sub\\B\nx\n");
}

TEST_F(SRegCompatTest, DeletingTheLastValueDeletesTheFile)
{
    const fs::path file = UserFolder() / "com.vantrell.Game.prefs";
    WriteText(file, "#Current User\\Game\\A\n1\n");
    int32_t value = 0;
    ASSERT_TRUE(SRegCompat::LoadInteger("Game", "A", 1, &value));
    ASSERT_TRUE(SRegCompat::DeleteValue("Game", "A", 1));
    // The deletion takes effect in the cache at once, while the file still holds the record until
    // Flush.
    EXPECT_FALSE(SRegCompat::LoadInteger("Game", "A", 1, &value));
    ASSERT_TRUE(SRegCompat::Flush());
    EXPECT_FALSE(fs::exists(file));
    // Deleting a value that is not there changes nothing.
    EXPECT_TRUE(SRegCompat::DeleteValue("Game", "A", 1));
    EXPECT_TRUE(SRegCompat::Flush());
}

TEST_F(SRegCompatTest, DeleteReadsAFileNotYetRead)
{
    const fs::path file = UserFolder() / "com.vantrell.Game.prefs";
    WriteText(file, "#Current User\\Game\\A\n1\n#Current User\\Game\\B\n2\n");
    // Deleting without a load first: if the file were not read here, Flush would know nothing of B
    // and could not keep it.
    ASSERT_TRUE(SRegCompat::DeleteValue("Game", "A", 1));
    ASSERT_TRUE(SRegCompat::Flush());
    EXPECT_EQ(ReadText(file), "#Current User\\Game\\B\n2\n");
}

TEST_F(SRegCompatTest, EmptyOrRefusedKeysAndNames)
{
    struct Args {
        const char* key;
        const char* name;
    };
    // 1100 characters exceed the path limit of 1023 on their own, whatever root and key come
    // before them.
    static const std::string longName(1100, 'n');
    const Args refused[] = {
        {"", "Name"},
        {nullptr, "Name"},
        {"Key", ""},
        {"Key", nullptr},
        {"../Escape", "Name"},
        {"a/b", "Name"},
        {"..", "Name"},
        {"..\\Sub", "Name"},
        {"a..b", "Name"},
        {"Bad\x01", "Name"},
        {"Bad\x7F", "Name"},
        {"Line\nFeed", "Name"},
        {"Key", "Line\nFeed"},
        {"Key", longName.c_str()}, // value path over 1023 characters
    };
    const unsigned char byte = 1;
    for (const Args& a : refused) {
        SCOPED_TRACE(a.key ? a.key : "(null)");
        int32_t value = 0;
        char buffer[16];
        size_t size = 0;
        EXPECT_FALSE(SRegCompat::SaveInteger(a.key, a.name, 1, 1, 0));
        EXPECT_FALSE(SRegCompat::SaveString(a.key, a.name, 1, "x", 0));
        EXPECT_FALSE(SRegCompat::SaveData(a.key, a.name, 1, &byte, 1, 0));
        // The path "/" exists and is a valid alias, so a refusal can only come from the key or the
        // name. The other saves pass valid values for the same reason.
        EXPECT_FALSE(SRegCompat::SaveAlias(a.key, a.name, 1, "/", 0));
        EXPECT_FALSE(SRegCompat::LoadInteger(a.key, a.name, 1, &value));
        EXPECT_FALSE(SRegCompat::LoadString(a.key, a.name, 1, buffer, sizeof buffer));
        EXPECT_FALSE(SRegCompat::LoadData(a.key, a.name, 1, nullptr, 0, &size));
        EXPECT_FALSE(SRegCompat::LoadAlias(a.key, a.name, 1, buffer, sizeof buffer));
        EXPECT_FALSE(SRegCompat::DeleteValue(a.key, a.name, 4));
    }
    EXPECT_TRUE(SRegCompat::Flush());
    EXPECT_TRUE(Names(UserFolder()).empty());
    // A key such as ../Escape would land beside the user's folder and not in it, so the parent
    // folder is checked too.
    EXPECT_EQ(Names(gRoot / "config"), std::vector<std::string>{"Vantrell"});

    // Only the first component names the file: later components may hold anything.
    ASSERT_TRUE(SRegCompat::SaveInteger("Good\\sub/../x", "Name", 1, 9, 0));
    ASSERT_TRUE(SRegCompat::Flush());
    EXPECT_EQ(Names(UserFolder()), std::vector<std::string>{"com.vantrell.Good.prefs"});
}

TEST_F(SRegCompatTest, RecordsOfARefusedComponentInAFileAreNotWrittenOut)
{
    WriteText(UserFolder() / "com.vantrell.Game.prefs",
              "#Current User\\..\\x\n1\n#Current User\\a/b\\x\n1\n#Current User\\Game\\A\n1\n");
    // The save marks Game's file as changed. Without it Flush would leave the file alone, and the
    // refused records would stay in it unnoticed.
    ASSERT_TRUE(SRegCompat::SaveInteger("Game", "B", 1, 2, 0));
    ASSERT_TRUE(SRegCompat::Flush());
    EXPECT_EQ(Names(UserFolder()), std::vector<std::string>{"com.vantrell.Game.prefs"});
    EXPECT_EQ(ReadText(UserFolder() / "com.vantrell.Game.prefs"),
              "#Current User\\Game\\A\n1\n#Current User\\Game\\B\n2\n");
    EXPECT_TRUE(Names(gRoot / "config") == std::vector<std::string>{"Vantrell"});
}

TEST_F(SRegCompatTest, RootsFoldersAndModes)
{
    // umask can only be read by setting it, so a temporary value is set and the old one put back
    // at once.
    const mode_t mask = umask(022);
    umask(mask);

    ASSERT_TRUE(SRegCompat::SaveInteger("Game", "User", SRegCompat::kFlagCurrentUser, 1, 0));
    ASSERT_TRUE(SRegCompat::SaveInteger("Game", "Machine", SRegCompat::kFlagLocalMachine, 2, 0));
    ASSERT_TRUE(SRegCompat::SaveInteger("Game", "Maker", SRegCompat::kFlagCorvane, 3, 0));
    // Corvane's flag wins over Local Machine's.
    ASSERT_TRUE(SRegCompat::SaveInteger("Game", "Both", SRegCompat::kFlagCorvane | SRegCompat::kFlagLocalMachine, 4, 0));
    ASSERT_TRUE(SRegCompat::Flush());

    EXPECT_EQ(ReadText(UserFolder() / "com.vantrell.Game.prefs"), "#Current User\\Game\\User\n1\n");
    EXPECT_EQ(ReadText(SharedFolder() / "Vantrell" / "com.vantrell.Game.prefs"), "#Local Machine\\Game\\Machine\n2\n");
    // Both was saved with flags 2 | 4 = 6 and is expected beside Maker: the Corvane bit is tested
    // first, and the Local Machine file above must not contain it.
    EXPECT_EQ(ReadText(SharedFolder() / "Corvane" / "com.vantrell.Game.prefs"),
              "#Corvane\\Game\\Both\n4\n#Corvane\\Game\\Maker\n3\n");

    // The user's values are open to their owner only; the shared folders and files can be read by
    // everyone but written by their owner alone.
    EXPECT_EQ(Mode(UserFolder()), 0700u);
    EXPECT_EQ(Mode(UserFolder() / "com.vantrell.Game.prefs"), 0600u);
    for (const char* root : {"Vantrell", "Corvane"}) {
        EXPECT_EQ(Mode(SharedFolder() / root), 0755u);
        EXPECT_EQ(Mode(SharedFolder() / root / "com.vantrell.Game.prefs"), 0644u);
    }
    // A world-writable folder left by an older version is tightened.
    chmod((SharedFolder() / "Vantrell").c_str(), 0777);
    // The folder's mode is corrected when a file in it is written, so a changed value is needed
    // before Flush.
    ASSERT_TRUE(SRegCompat::SaveInteger("Game", "Machine", SRegCompat::kFlagLocalMachine, 5, 0));
    ASSERT_TRUE(SRegCompat::Flush());
    EXPECT_EQ(Mode(SharedFolder() / "Vantrell"), 0755u);

    // Setting the saved mask returns the one in force, which shows that the store left the
    // process's mask as it found it.
    EXPECT_EQ(umask(mask), mask);
}

TEST_F(SRegCompatTest, FlushReplacesTheFileByRenameAndLeavesUnchangedFilesAlone)
{
    const fs::path file = UserFolder() / "com.vantrell.Game.prefs";
    WriteText(file, "#Current User\\Game\\A\n1\n");
    const fs::path link = gRoot / "old-content";
    // The link is a second name for the same file. Writing in place would change the text under
    // both names, while a rename over the first name leaves the old content under the link. It
    // lies outside the wiped folders, so the test removes it itself.
    fs::create_hard_link(file, link);

    int32_t value = 0;
    ASSERT_TRUE(SRegCompat::LoadInteger("Game", "A", 1, &value));
    ASSERT_TRUE(SRegCompat::Flush());
    EXPECT_TRUE(fs::equivalent(file, link)); // only read: not rewritten

    ASSERT_TRUE(SRegCompat::SaveInteger("Game", "A", 1, 2, 0));
    ASSERT_TRUE(SRegCompat::Flush());
    // The old file was never truncated: a new one took its name.
    EXPECT_EQ(ReadText(link), "#Current User\\Game\\A\n1\n");
    EXPECT_EQ(ReadText(file), "#Current User\\Game\\A\n2\n");
    EXPECT_EQ(Names(UserFolder()), std::vector<std::string>{"com.vantrell.Game.prefs"});
    fs::remove(link);
}

TEST_F(SRegCompatTest, FailedFlushIsReportedAndKeepsTheValues)
{
    // A file where the Local Machine folder should be.
    const fs::path blocker = SharedFolder() / "Vantrell";
    // A plain file under the folder's name stops the folder from being created or used, even when
    // the tests run as root, whom permission bits would not stop.
    WriteText(blocker, "not a folder");
    ASSERT_TRUE(SRegCompat::SaveInteger("Game", "Machine", SRegCompat::kFlagLocalMachine, 2, 0));
    ASSERT_TRUE(SRegCompat::SaveInteger("Game", "User", 1, 1, 0));
    EXPECT_FALSE(SRegCompat::Flush());
    // The file that could be written was.
    EXPECT_EQ(ReadText(UserFolder() / "com.vantrell.Game.prefs"), "#Current User\\Game\\User\n1\n");
    int32_t value = 0;
    // There is no file this value could be read from, so the 2 comes from the cache kept by the
    // failed Flush.
    ASSERT_TRUE(SRegCompat::LoadInteger("Game", "Machine", SRegCompat::kFlagLocalMachine, &value));
    EXPECT_EQ(value, 2);
    EXPECT_FALSE(SRegCompat::Flush());

    fs::remove(blocker);
    // No value is saved again before this call: the change mark has to survive both failed
    // attempts for the record to be written now.
    ASSERT_TRUE(SRegCompat::Flush());
    EXPECT_EQ(ReadText(blocker / "com.vantrell.Game.prefs"), "#Local Machine\\Game\\Machine\n2\n");
}

TEST_F(SRegCompatTest, FailedFlushDoesNotRereadTheOldFile)
{
    const fs::path folder = SharedFolder() / "Corvane";
    const fs::path file = folder / "com.vantrell.Game.prefs";
    WriteText(file, "#Corvane\\Game\\A\n1\n#Corvane\\Game\\B\n1\n");
    // Saving A reads the file first, which puts B = 1 in the cache beside the new A = 2.
    ASSERT_TRUE(SRegCompat::SaveInteger("Game", "A", SRegCompat::kFlagCorvane, 2, 0));

    // The real folder is moved aside and a plain file takes its name, so that Flush fails;
    // afterwards the folder returns with its old file, in which A is still 1.
    fs::rename(folder, gRoot / "moved");
    WriteText(folder, "not a folder");
    EXPECT_FALSE(SRegCompat::Flush());
    fs::remove(folder);
    fs::rename(gRoot / "moved", folder);

    // The cached value is newer than the file that came back.
    int32_t value = 0;
    ASSERT_TRUE(SRegCompat::LoadInteger("Game", "A", SRegCompat::kFlagCorvane, &value));
    EXPECT_EQ(value, 2);
    ASSERT_TRUE(SRegCompat::Flush());
    // B was never changed, yet it must be written as well: a failed Flush has to keep the file's
    // unchanged values too, since the next one replaces the whole file.
    EXPECT_EQ(ReadText(file), "#Corvane\\Game\\A\n2\n#Corvane\\Game\\B\n1\n");
}

TEST_F(SRegCompatTest, FailedReplaceLeavesNoTemporaryFile)
{
    // A folder where the preference file should be: the rename fails.
    const fs::path target = UserFolder() / "com.vantrell.Game.prefs";
    // A regular file cannot be renamed over a folder, so the failure comes at the last step, when
    // the new content has already been written under a temporary name. The folder listing below
    // shows that this name was cleaned up.
    fs::create_directories(target);
    ASSERT_TRUE(SRegCompat::SaveString("Game", "A", 1, "x", 0));
    EXPECT_FALSE(SRegCompat::Flush());
    EXPECT_EQ(Names(UserFolder()), std::vector<std::string>{"com.vantrell.Game.prefs"});
    EXPECT_TRUE(fs::is_directory(target));

    // This removes a folder only when it is empty, so it would throw if the store had put anything
    // inside.
    fs::remove(target);
    ASSERT_TRUE(SRegCompat::Flush());
    EXPECT_EQ(ReadText(target), "$Current User\\Game\\A\nx\n");
}

TEST_F(SRegCompatTest, AliasesArePaths)
{
    const fs::path target = gRoot / "Install Folder";
    fs::create_directories(target);
    ASSERT_TRUE(SRegCompat::SaveAlias("Game", "InstallPath", 1, target.c_str(), 0));
    ASSERT_TRUE(SRegCompat::Flush());

    char buffer[1024];
    ASSERT_TRUE(SRegCompat::LoadAlias("Game", "InstallPath", 1, buffer, sizeof buffer));
    EXPECT_EQ(std::string(buffer), target.string());
    size_t size = 0;
    // An alias is an ordinary data value, so its length is the path's byte count without a
    // terminator.
    ASSERT_TRUE(SRegCompat::LoadData("Game", "InstallPath", 1, nullptr, 0, &size));
    EXPECT_EQ(size, target.string().size());

    // The stored value stays as it was; only its target disappears. LoadAlias must now fail
    // because it checks that the path exists.
    fs::remove(target);
    EXPECT_FALSE(SRegCompat::LoadAlias("Game", "InstallPath", 1, buffer, sizeof buffer));
    EXPECT_FALSE(SRegCompat::LoadAlias("Game", "Missing", 1, buffer, sizeof buffer));
    EXPECT_FALSE(SRegCompat::SaveAlias("Game", "Empty", 1, "", 0));
    EXPECT_FALSE(SRegCompat::SaveAlias("Game", "Null", 1, nullptr, 0));
}

TEST_F(SRegCompatTest, InstallFoldersOfTheComponentTables)
{
    // The Tarnhold install folder is a machine-wide value; the current user's is tried first.
    const fs::path install = gRoot / "Programs" / "Tarnhold";
    // The folder must exist before the lookup, since an alias whose path is gone counts as
    // missing.
    VersionFixtures::MakeTarnhold(install);
    // Saved under Local Machine only, so the lookup has to fail for the current user and go on to
    // root 2, which the reader turns into this flag.
    ASSERT_TRUE(SRegCompat::SaveAlias("Tarnhold", "InstallPath", SRegCompat::kFlagLocalMachine, install.c_str(), 0));
    ASSERT_TRUE(SRegCompat::Flush());
    SRegCompat::InstallVersionAliasReader();
    // Dropping the database after the reader is set makes sure that the records below do not come
    // from one built without it.
    Version::DestroyComponentDatabase();
    std::vector<Version::ComponentRecord> records;
    ASSERT_TRUE(Version::GetComponentDatabase(1)->GetAllRecords(&records));
    // An ASSERT, because the lines below index records 0 and 3 and must not run on a shorter list.
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].location, (install / "Tarnhold.app").string());
    EXPECT_EQ(records[3].program.ToString(), "Corv");
    Version::DestroyComponentDatabase();
    // The reader is shared by the whole process, so it is taken out again and later tests do not
    // look into this store.
    Version::SetAliasReader(nullptr);
}

} // namespace
