/*
 * Checks the logging facility by what it leaves on disk: tests call Printf and its neighbours,
 * read the files back and compare them with headers rebuilt from the same clock and machine name.
 * The fixture gives a test its own temporary folder as channel 0's directory and a tick counter
 * that the test moves by hand, so which table entry is replaced or closed follows from chosen
 * numbers. The table is inspected through GetEntry, since the order of use decides which file
 * keeps its entry. Two of the thread tests swap in a facility with its default ticks, and the last
 * test borrows the process-wide facility and puts its directory back.
 */
#include "System/Log.h"

#include "System/File.h"
#include "System/Time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

using namespace Vantrell;
namespace fs = std::filesystem;

namespace {

// Tick source handed to the fixture's facility. It drives last-use order and idle time, while the
// printed times come from Time and do not follow it. Atomic, because writer threads may read it
// through FakeTicks while they log.
std::atomic<uint32_t> gTicks{1000};
uint32_t FakeTicks() { return gTicks.load(); }

// A file that cannot be opened reads as an empty string, so a check for a missing text would pass
// on it as well; tests that need a file to be absent ask fs::exists.
std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// SetOption takes its value as an integer whatever the option, so a string travels as its address.
// The text has to be alive at least for the length of that call.
intptr_t Word(const char* text) { return reinterpret_cast<intptr_t>(text); }

// 60 characters in total: the '#' and 59 dashes.
const std::string kRule = "#" + std::string(59, '-');

// Keeps the last two digits, padded with a zero: 2024 gives "24" and 5 gives "05". The year needs
// the remainder, because the stamps in file names carry two digits of it.
std::string TwoDigits(int value)
{
    char text[8];
    std::snprintf(text, sizeof text, "%02d", value % 100);
    return text;
}

// Uses the facility's own lookup, so header comparisons work on whatever machine runs them; they
// say nothing about whether the name itself is right.
std::string MachineName()
{
    char name[Log::kMachineNameSize];
    Log::GetMachineName(name, sizeof name);
    return name;
}

// Rebuilds the header of a file's first opening from the facility's start time: an empty line, a
// rule, the start, the machine name and a closing rule. The comparison is byte for byte, so a
// change in the facility's layout has to be repeated here.
std::string ExpectedStartHeader(Time::Timestamp start)
{
    Time::Calendar c;
    Time::ToCalendarUTC(start, &c);
    char text[256];
    // The last field is in ten-thousandths of a second: 123456789 ns / 100000 = 1234.
    std::snprintf(text, sizeof text, "# System started at %04d-%02d-%02d %02d:%02d:%02d.%04d\n", c.year, c.month,
                  c.day, c.hour, c.minute, c.second, c.nanosecond / 100000);
    return "\n" + kRule + "\n" + text + "# system: " + MachineName() + "\n" + kRule + "\n";
}

// Differs from the start header in its source and its detail: it takes the current UTC date, not
// the facility's start, and prints no time of day.
std::string ExpectedDayHeader()
{
    Time::Calendar c;
    Time::ToCalendarUTC(Time::GetTimestamp(), &c);
    char text[64];
    std::snprintf(text, sizeof text, "# %04d-%02d-%02d\n", c.year, c.month, c.day);
    return "\n" + kRule + "\n" + text + "# system: " + MachineName() + "\n" + kRule + "\n";
}

// "hh:mm:ss.ffff " at the start of the text.
bool StartsWithTimePrefix(const std::string& text)
{
    // A '0' stands for a digit and the other characters must match exactly. Without the
    // terminating zero the shape is 14 characters long, which is the 14 added to offsets
    // throughout these tests.
    static const char kShape[] = "00:00:00.0000 ";
    if (text.size() < sizeof kShape - 1)
        return false;
    for (size_t i = 0; i < sizeof kShape - 1; ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (kShape[i] == '0' ? !digit : text[i] != kShape[i])
            return false;
    }
    return true;
}

// Gives a test a fresh facility over an empty folder. folder_ has no trailing slash and base_ has
// one; the facility joins directory and name without adding a separator, so base_ is the one to
// hand over.
class LogFacilityTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so it needs the string's own
        // writable buffer.
        std::string pattern = (fs::temp_directory_path() / "logtest-XXXXXX").string();
        ASSERT_NE(nullptr, mkdtemp(pattern.data()));
        folder_ = pattern;
        base_ = folder_ + "/";
        // The counter is shared by the tests in this process and several leave it changed, so it
        // starts again from a known value.
        gTicks = 1000;
        log_ = std::make_unique<Log::Facility>(FakeTicks);
        // Channels without a directory of their own fall back to channel 0's, so this one option
        // moves their files into the temporary folder too.
        log_->SetOption(0, Log::kOptionDirectory, Word(base_.c_str()));
    }
    void TearDown() override
    {
        // The facility goes before its folder, so it is no longer there to write into the tree
        // being removed.
        log_.reset();
        // With an error code passed in, a failed removal is ignored instead of throwing out of
        // TearDown.
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    std::string At(const std::string& name) const { return base_ + name; }
    // Returns the index of the entry with this name, or -1. Just the name is compared, so an entry
    // whose file is closed is found as well; entries without a name are skipped.
    int FindEntry(const char* name)
    {
        for (int i = 0; i < Log::kOpenFileCount; ++i) {
            const Log::OpenFileEntry entry = log_->GetEntry(i);
            if (entry.name && std::strcmp(entry.name, name) == 0)
                return i;
        }
        return -1;
    }

    std::string folder_;
    std::string base_;
    std::unique_ptr<Log::Facility> log_;
};

} // namespace

// ---- Names

TEST_F(LogFacilityTest, ResolvesNamesBelowTheChannelDirectory)
{
    Time::Calendar start;
    char out[Log::kPathSize];
    ASSERT_TRUE(log_->ResolveFileName(0, "Logs/Agent-%T.log", out, sizeof out, true));
    // %T expands to the facility's start, not to the time of the call, so the expected stamp is
    // built from StartTime: 2024-03-05 07:08:09 gives "240305-070809".
    Time::ToCalendarUTC(log_->StartTime(), &start);
    const std::string day = TwoDigits(start.year) + TwoDigits(start.month) + TwoDigits(start.day);
    const std::string stamp = day + "-" + TwoDigits(start.hour) + TwoDigits(start.minute) + TwoDigits(start.second);
    EXPECT_EQ(At("Logs/Agent-" + stamp + ".log"), out);
    EXPECT_TRUE(fs::is_directory(At("Logs"))); // the folder is made

    struct Case {
        const char* name;
        std::string expected;
    };
    // In the first case %Q disappears with its letter, %% leaves one percent sign, %Y gives the
    // six digits of the day rather than a year, and the lone % at the end is dropped. Backslashes
    // come out as slashes, also at the start of an absolute name.
    const Case cases[] = {
        {"Logs/a%Qb%%c%Yd%", At("Logs/ab%c" + day + "d")},          // unknown keywords vanish
        {"Logs/Agent-20240102-030405006.log", At("Logs/Agent-20240102-030405006.log")}, // a caller's run stamp
        {"Logs\\Sub\\x.log", At("Logs/Sub/x.log")},
        {"Shutdown.log", At("Shutdown.log")},                        // no folder part: the base itself
        {"\\abs\\x.log", "/abs/x.log"},                              // absolute: no channel directory
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(log_->ResolveFileName(0, c.name, out, sizeof out, false));
        EXPECT_EQ(c.expected, out) << c.name;
    }

    // The expansion stops 20 bytes before the end of the output.
    const std::string longName = "/a/b/" + std::string(100, 'n');
    // 64 - 20 leaves 44 characters: 5 for "/a/b/" and 39 of the 100 n's. The call still returns
    // true, so the result alone does not tell a caller that the name was cut.
    char small[64];
    ASSERT_TRUE(log_->ResolveFileName(0, longName.c_str(), small, sizeof small, false));
    EXPECT_EQ("/a/b/" + std::string(39, 'n'), small);
}

TEST_F(LogFacilityTest, ChannelDirectoriesCombineWithChannelZero)
{
    char out[Log::kPathSize];
    // A channel without a directory of its own follows channel 0.
    ASSERT_TRUE(log_->ResolveFileName(5, "Logs/Streaming.log", out, sizeof out, false));
    EXPECT_EQ(At("Logs/Streaming.log"), out);
    // A relative directory is appended to channel 0's absolute one, with no separator added.
    log_->SetOption(5, Log::kOptionDirectory, Word("five\\"));
    // The option's own trailing backslash is the separator here: it comes out as '/' between
    // "five" and "Logs".
    ASSERT_TRUE(log_->ResolveFileName(5, "Logs/Streaming.log", out, sizeof out, false));
    EXPECT_EQ(At("five/Logs/Streaming.log"), out);
    // An absolute directory of the channel replaces channel 0's.
    const std::string other = folder_ + "/other/";
    log_->SetOption(5, Log::kOptionDirectory, Word(other.c_str()));
    ASSERT_TRUE(log_->ResolveFileName(5, "x.log", out, sizeof out, false));
    EXPECT_EQ(other + "x.log", out);
    // Passing 0 takes the channel's own directory away, so it falls back to channel 0's again.
    log_->SetOption(5, Log::kOptionDirectory, 0);
    ASSERT_TRUE(log_->ResolveFileName(5, "x.log", out, sizeof out, false));
    EXPECT_EQ(At("x.log"), out);

    // Channels 1 to 4 are copies made when the table was first grown: they keep the
    // directory they had then, while channel 5 follows channel 0's new one.
    const Log::Channel one = log_->GetChannel(1);
    // SetUp's SetOption was the first call to touch the table, so the copies were made before the
    // test folder had been stored in channel 0.
    ASSERT_NE(nullptr, one.directory);
    EXPECT_NE(base_, one.directory);
    // The built-in channels start with differing settings: 1 and 2 have an open limit of 1 ms, 3
    // starts disabled and 4 has the default limit.
    EXPECT_EQ(1u, one.maxOpenMs);
    EXPECT_EQ(1u, log_->GetChannel(2).maxOpenMs);
    EXPECT_EQ(1, log_->GetChannel(3).disabled);
    EXPECT_EQ(Log::kDefaultMaxOpenMs, log_->GetChannel(4).maxOpenMs);
    EXPECT_EQ(Log::kDefaultMaxIdleMs, log_->GetChannel(0).maxIdleMs);
    EXPECT_STREQ("a", log_->GetChannel(0).mode);
    // Channel 5 holds a zero of its own, not a copy of channel 0's limit.
    EXPECT_EQ(0u, log_->GetChannel(5).maxOpenMs);
}

// The fraction is cut, not rounded: 123456789 ns is 1234.56789 ten-thousandths and prints as 1234,
// where rounding would give 1235. The returned 14 leaves out the terminating zero.
TEST(LogTimePrefix, ShowsTheUtcTimeOfDayInTenThousandths)
{
    const Time::Calendar when{2024, 3, 5, 7, 8, 9, 123456789, 0, 0};
    char text[32];
    EXPECT_EQ(14, Log::WriteTimePrefix(text, sizeof text, Time::FromCalendarUTC(when)));
    EXPECT_STREQ("07:08:09.1234 ", text);
}

// ---- Files and headers

TEST_F(LogFacilityTest, WritesHeaderThenEntriesStraightToThePrivateFile)
{
    // An arbitrary value that the file work inside Printf would be unlikely to set itself, so a
    // lost code shows up.
    File::SetLastErrorCode(77);
    log_->Printf(0, "Logs/Agent.log", "first %d\n", 1);
    EXPECT_EQ(77, File::GetLastError()); // the caller's File error code is kept

    const std::string path = At("Logs/Agent.log");
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    // The wide mask brings in the setuid, setgid and sticky bits too, so the mode has to be read
    // and write for the owner and nothing else.
    EXPECT_EQ(mode_t(0600), st.st_mode & 07777);

    // Nothing is held back: the entry is in the file before any close.
    const std::string header = ExpectedStartHeader(log_->StartTime());
    std::string text = ReadText(path);
    // Stops the test on a mismatch, because the offsets below count from the end of this header.
    ASSERT_EQ(0u, text.find(header));
    const std::string first = text.substr(header.size());
    EXPECT_TRUE(StartsWithTimePrefix(first)) << first;
    EXPECT_EQ("first 1\n", first.substr(14));

    // One prefix per call, no newline added, no second header.
    log_->Printf(0, "Logs/Agent.log", "two\nlines");
    log_->Printf(0, "Logs/Agent.log", "!\n");
    text = ReadText(path).substr(header.size() + first.size());
    EXPECT_EQ("two\nlines", text.substr(14, 9));
    // The first 14 is the prefix of the "two" entry, 9 is the length of "two\nlines", and the
    // second 14 is the next prefix. That prefix stands in the middle of a line, since the entry
    // before it did not end with a newline.
    EXPECT_EQ("!\n", text.substr(14 + 9 + 14));

    // Long entries are written whole.
    const std::string big(10000, 'b');
    log_->Printf(0, "Logs/Agent.log", "%s", big.c_str());
    // Finding the text as one run shows that it was neither cut nor broken up by a second prefix.
    EXPECT_NE(std::string::npos, ReadText(path).find(big));
}

TEST_F(LogFacilityTest, PlantedLinksAndOpenFoldersAreNotWrittenThrough)
{
    // A dangling link where a log file would be made, and one to an existing file.
    ASSERT_TRUE(fs::create_directories(At("Logs")));
    // Sets the folder's mode regardless of the umask. Otherwise the folder itself might be refused
    // and the links would go untested.
    ASSERT_EQ(0, chmod(At("Logs").c_str(), 0755));
    ASSERT_EQ(0, symlink(At("planted").c_str(), At("Logs/Agent.log").c_str()));
    // The temporary stream is closed at the end of this statement, so "keep" is on disk before the
    // facility sees the link.
    std::ofstream(At("victim")) << "keep";
    ASSERT_EQ(0, symlink(At("victim").c_str(), At("Logs/Other.log").c_str()));
    log_->Printf(0, "Logs/Agent.log", "through the link\n");
    log_->Printf(0, "Logs/Other.log", "through the link\n");
    EXPECT_FALSE(fs::exists(At("planted")));
    // Checked by content, because the file existed before: both an append and a truncation would
    // show.
    EXPECT_EQ(ReadText(At("victim")), "keep");

    // A Logs folder that is a link, or that others may write, gets no files.
    ASSERT_TRUE(fs::create_directories(At("elsewhere")));
    ASSERT_EQ(0, symlink(At("elsewhere").c_str(), At("Linked").c_str()));
    log_->Printf(0, "Linked/Agent.log", "through the folder link\n");
    EXPECT_FALSE(fs::exists(At("elsewhere/Agent.log")));
    ASSERT_TRUE(fs::create_directories(At("Open")));
    // A separate chmod is needed because the umask takes bits away from the mode that
    // create_directories asks for.
    ASSERT_EQ(0, chmod(At("Open").c_str(), 0777));
    log_->Printf(0, "Open/Agent.log", "in a shared folder\n");
    EXPECT_FALSE(fs::exists(At("Open/Agent.log")));

    // A plain file beside them is still written.
    log_->Printf(0, "Logs/Plain.log", "fine\n");
    // Uses the same Logs folder as the two links, so the refusals above were about the links and
    // not about the folder.
    EXPECT_NE(ReadText(At("Logs/Plain.log")).find("fine\n"), std::string::npos);
}

TEST_F(LogFacilityTest, ReopeningAppendsAndAMissingFileGetsTheDayHeader)
{
    const std::string path = At("Logs/Agent.log");
    log_->Printf(0, "Logs/Agent.log", "one\n");
    log_->CloseFiles(0);
    EXPECT_EQ(nullptr, log_->GetEntry(0).file);
    EXPECT_STREQ("Logs/Agent.log", log_->GetEntry(0).name); // the entry keeps its name
    log_->Printf(0, "Logs/Agent.log", "two\n");
    const std::string header = ExpectedStartHeader(log_->StartTime());
    std::string text = ReadText(path);
    // "one\n" and "two\n" are 4 characters each after a 14-character prefix, so a second header
    // would show in the size.
    EXPECT_EQ(header.size() + 2 * (14 + 4), text.size()); // appended, no further header

    // Closed before the removal, so that the next Printf has to open the path again and makes a
    // new file instead of writing to the unlinked one.
    log_->CloseFiles(0);
    fs::remove(path);
    log_->Printf(0, "Logs/Agent.log", "three\n");
    text = ReadText(path);
    const std::string day = ExpectedDayHeader();
    ASSERT_EQ(0u, text.find(day));
    EXPECT_EQ("three\n", text.substr(day.size() + 14));
    // The start header belongs to the entry's first opening. This entry has already written it, so
    // the new file gets the shorter one.
    EXPECT_EQ(std::string::npos, text.find("System started"));

    // Mode "w" starts the file again at each open.
    log_->SetOption(0, Log::kOptionMode, Word("w"));
    // The mode matters when a file is opened, so the open one has to be closed before "w" can show
    // an effect.
    log_->CloseFiles(0);
    log_->Printf(0, "Logs/Agent.log", "four\n");
    text = ReadText(path);
    EXPECT_EQ(std::string::npos, text.find("three"));
    EXPECT_NE(std::string::npos, text.find("four\n"));
}

TEST_F(LogFacilityTest, SeventeenthNameTakesOverTheLeastRecentlyUsedEntry)
{
    // Fills the table with sixteen names whose last use runs from 100 to 115, so there are no ties
    // in age.
    for (int i = 0; i < 16; ++i) {
        gTicks = 100 + i;
        log_->Printf(0, ("f" + std::to_string(i) + ".log").c_str(), "entry\n");
    }
    gTicks = 200;
    // Moves f0 from 100 to 200, which leaves f1 with the lowest tick, 101.
    log_->Printf(0, "f0.log", "again\n"); // f1 is now the least recently used
    // The slot is looked up, not assumed, so the test does not depend on the order in which
    // entries are filled.
    const int slot = FindEntry("f1.log");
    ASSERT_GE(slot, 0);

    gTicks = 300;
    log_->Printf(0, "f16.log", "new\n");
    EXPECT_EQ(slot, FindEntry("f16.log"));
    EXPECT_EQ(-1, FindEntry("f1.log"));
    // The entry had written its start header already: the new file gets the day header.
    const std::string text = ReadText(At("f16.log"));
    EXPECT_EQ(0u, text.find(ExpectedDayHeader()));
    EXPECT_EQ(std::string::npos, text.find("System started"));
    // The old file was closed whole, and writing to it again reopens and appends.
    EXPECT_NE(std::string::npos, ReadText(At("f1.log")).find("entry\n"));
    gTicks = 400;
    // f1 lost its entry but not its file, so this call has to take over another entry and open the
    // existing file for appending.
    log_->Printf(0, "f1.log", "back\n");
    EXPECT_NE(std::string::npos, ReadText(At("f1.log")).find("back\n"));
}

// An entry without an open file costs nothing to give up, so it goes first even when an open one
// has been unused for longer.
TEST_F(LogFacilityTest, ClosedEntriesAreTakenOverBeforeOpenOnes)
{
    for (int i = 0; i < 16; ++i) {
        gTicks = 100 + i;
        log_->Printf(0, ("f" + std::to_string(i) + ".log").c_str(), "entry\n");
    }
    // A name whose open fails keeps its entry, named but without a file.
    fs::create_directory(At("blocked"));
    gTicks = 200;
    // A folder cannot be opened for writing, so this open fails. As the seventeenth name it has
    // already taken the entry of f0, last used at 100, which leaves f1 as the oldest open one.
    log_->Printf(0, "blocked", "lost\n");
    const int blocked = FindEntry("blocked");
    ASSERT_GE(blocked, 0);
    EXPECT_EQ(nullptr, log_->GetEntry(blocked).file);

    // f1 (open, last used at 101) is older than the closed entry (200), yet loses nothing.
    gTicks = 300;
    log_->Printf(0, "f16.log", "new\n");
    EXPECT_EQ(blocked, FindEntry("f16.log"));
    const int f1 = FindEntry("f1.log");
    ASSERT_GE(f1, 0);
    EXPECT_NE(nullptr, log_->GetEntry(f1).file);
}

TEST_F(LogFacilityTest, NamePoolKeepsOnlyTheTableNamesAsItGrows)
{
    std::vector<std::string> names;
    // Forty names of 209 or 210 characters pass through sixteen entries, so the storage for names
    // has to drop old ones while it takes new ones. The letters repeat after 26, and the number in
    // front keeps d0 and d26 apart.
    for (int i = 0; i < 40; ++i)
        names.push_back("d" + std::to_string(i) + "/" + std::string(200, char('a' + i % 26)) + "/f.log");
    for (size_t i = 0; i < names.size(); ++i) {
        gTicks = 100 + uint32_t(i);
        log_->Printf(0, names[i].c_str(), "entry %zu\n", i);
    }
    std::set<std::string> inTable;
    for (int i = 0; i < Log::kOpenFileCount; ++i) {
        const Log::OpenFileEntry entry = log_->GetEntry(i);
        ASSERT_NE(nullptr, entry.name);
        ASSERT_NE(nullptr, entry.path);
        // Compares name and path in full, so text damaged or mixed up while the storage was
        // reorganised would show.
        EXPECT_EQ(At(entry.name), entry.path);
        inTable.insert(entry.name);
    }
    // The survivors are entries 24 to 39, the last sixteen used.
    EXPECT_EQ(std::set<std::string>(names.end() - 16, names.end()), inTable);
    // The 24 files that lost their entries must hold their text as well.
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_NE(std::string::npos, ReadText(At(names[i])).find("entry " + std::to_string(i) + "\n"));
}

TEST_F(LogFacilityTest, IdlePassClosesOnlyIdleFiles)
{
    // At tick 1200 a.log has been idle for 200, over the limit of 100, and b.log for 50. The ticks
    // skip from one value to the next, so no waiting is needed.
    log_->SetOption(0, Log::kOptionMaxIdleMs, 100);
    gTicks = 1000;
    log_->Printf(0, "a.log", "a\n");
    gTicks = 1150;
    log_->Printf(0, "b.log", "b\n");
    gTicks = 1200;
    log_->CloseIdle();
    // The closed entry can still be found because closing leaves its name in place.
    EXPECT_EQ(nullptr, log_->GetEntry(FindEntry("a.log")).file);
    EXPECT_NE(nullptr, log_->GetEntry(FindEntry("b.log")).file);
}

// ---- Channels

TEST(LogChannels, NewChannelsAreNumberedFromFive)
{
    {
        Log::Facility log;
        // Numbers 0 to 4 belong to the built-in channels, so two new ones make 5 and 6 and a count
        // of 7.
        EXPECT_EQ(5, log.CreateChannel());
        EXPECT_EQ(6, log.CreateChannel());
        EXPECT_EQ(7, log.ChannelCount());
    }
    {
        Log::Facility log;
        // Setting an option on an unknown channel grows the table up to it: 0 to 9 exist
        // afterwards, and the next new one is 10.
        log.SetOption(9, Log::kOptionDisabled, 0);
        EXPECT_EQ(10, log.CreateChannel());
    }
    {
        // The first growth makes channels 0 to 5, so a channel made afterwards is 6.
        Log::Facility log;
        char out[Log::kPathSize];
        log.ResolveFileName(0, "x", out, sizeof out, false);
        EXPECT_EQ(6, log.ChannelCount());
        EXPECT_EQ(6, log.CreateChannel());
    }
}

TEST_F(LogFacilityTest, DisabledChannelsAndTheMasterSwitch)
{
    // Channel 3 kept its early directory, so without one of its own here the missing file under
    // base_ would prove nothing.
    log_->SetOption(3, Log::kOptionDirectory, Word(base_.c_str()));
    log_->Printf(3, "three.log", "never\n");
    EXPECT_FALSE(fs::exists(At("three.log")));

    // Static, because a lambda that is to become a plain function pointer cannot capture a local.
    // It is set to zero separately for the case that the test runs more than once in a process.
    static int calls = 0;
    calls = 0;
    log_->SetCallback([](const char*, const char*) { ++calls; });
    // Disabling channel 0 silences the others too, including the callback channel 4, although
    // their own flags are not set.
    log_->SetOption(0, Log::kOptionDisabled, 1);
    log_->Printf(0, "zero.log", "x\n");
    log_->Printf(5, "five.log", "x\n");
    log_->Printf(4, "cb", "x\n");
    EXPECT_FALSE(fs::exists(At("zero.log")));
    EXPECT_FALSE(fs::exists(At("five.log")));
    EXPECT_EQ(0, calls);

    log_->SetOption(0, Log::kOptionDisabled, 0);
    log_->Printf(5, "five.log", "x\n");
    log_->Printf(4, "cb", "x\n");
    EXPECT_TRUE(fs::exists(At("five.log")));
    EXPECT_EQ(1, calls);
    log_->SetOption(5, Log::kOptionDisabled, 1);
    // Uses a new name, because five.log exists by now and could not show that nothing was written.
    log_->Printf(5, "five-b.log", "x\n");
    EXPECT_FALSE(fs::exists(At("five-b.log")));
    log_->SetCallback(nullptr);
}

TEST_F(LogFacilityTest, TimePrefixCanBeSwitchedOffPerChannelOrForAll)
{
    const std::string header = ExpectedStartHeader(log_->StartTime());
    log_->SetOption(5, Log::kOptionNoTimestamp, 1);
    log_->Printf(5, "five.log", "bare\n");
    log_->Printf(0, "zero.log", "stamped\n");
    EXPECT_EQ(header + "bare\n", ReadText(At("five.log")));
    // The prefix is 14 characters and "stamped\n" is 8. Channel 5's option must not reach channel
    // 0.
    EXPECT_EQ(header.size() + 14 + 8, ReadText(At("zero.log")).size());

    // The flag is now cleared on channel 5 and set on channel 0, so the bare lines that follow
    // come from channel 0's setting alone. Channel 6 shows the same for a channel that has not
    // been configured.
    log_->SetOption(5, Log::kOptionNoTimestamp, 0);
    log_->SetOption(0, Log::kOptionNoTimestamp, 1);
    log_->Printf(6, "six.log", "bare\n");
    log_->Printf(5, "five.log", "bare\n");
    EXPECT_EQ(header + "bare\n", ReadText(At("six.log")));
    EXPECT_EQ(header + "bare\nbare\n", ReadText(At("five.log")));
}

TEST_F(LogFacilityTest, HeaderProducersCanBeReplaced)
{
    // The plus sign turns the lambda into an ordinary function pointer, which can then be cast to
    // the option's integer type.
    log_->SetOption(5, Log::kOptionStartHeader, reinterpret_cast<intptr_t>(+[]() -> char* {
                        return String::Duplicate("custom start\n");
                    }));
    log_->SetOption(5, Log::kOptionNoTimestamp, 1);
    log_->Printf(5, "five.log", "x\n");
    // The producer's text stands for the whole header: no rule, machine name or start time is
    // added around it.
    EXPECT_EQ("custom start\nx\n", ReadText(At("five.log")));
}

namespace {
// The callback receives two strings and no context pointer, so its results and the facility it
// logs to have to be global.
std::string gCallbackFile;
std::string gCallbackText;
Log::Facility* gCallbackLog = nullptr;
// Logs to channel 0, which goes to a file. A Printf to channel 4 from here would come back into
// this function without end.
void Record(const char* fileName, const char* text)
{
    gCallbackFile = fileName ? fileName : "";
    gCallbackText = text;
    // The callback runs under the facility's lock and may log itself.
    gCallbackLog->Printf(0, "nested.log", "from callback\n");
}
} // namespace

TEST_F(LogFacilityTest, ChannelFourGoesToTheCallbackCutTo1023Characters)
{
    gCallbackLog = log_.get();
    // Gives channel 4 the test folder, so that a file written by mistake would appear where the
    // test looks for cb.log.
    log_->SetOption(4, Log::kOptionDirectory, Word(base_.c_str()));
    log_->Printf(4, "cb.log", "nobody listens\n"); // no callback: dropped
    EXPECT_EQ("", gCallbackText);

    log_->SetCallback(Record);
    const std::string text(2000, 'c');
    log_->Printf(4, "cb.log", "%s", text.c_str());
    // The callback gets the name as the caller wrote it, not the resolved path.
    EXPECT_EQ("cb.log", gCallbackFile);
    EXPECT_EQ(text.substr(0, 1023), gCallbackText);
    EXPECT_FALSE(fs::exists(At("cb.log")));
    EXPECT_NE(std::string::npos, ReadText(At("nested.log")).find("from callback\n"));
    // The callback is removed before the pointer it uses is cleared; the other way round, a late
    // call would go through null.
    log_->SetCallback(nullptr);
    gCallbackLog = nullptr;
}

// ---- Shutdown and threads

TEST_F(LogFacilityTest, EveryCallAfterShutdownDoesNothing)
{
    log_->Printf(0, "a.log", "before\n");
    EXPECT_EQ(1, log_->Status());
    log_->Shutdown();
    EXPECT_EQ(-1, log_->Status());
    // Taken after the shutdown, so the comparison below covers just the calls that follow it.
    const std::string before = ReadText(At("a.log"));
    EXPECT_NE(std::string::npos, before.find("before\n"));

    // Two paths are tried: a name that had an entry before the shutdown, and one that would need a
    // new entry and file.
    log_->Printf(0, "a.log", "after\n");
    log_->Printf(0, "b.log", "after\n");
    log_->SetOption(0, Log::kOptionDisabled, 1);
    log_->CloseFiles(0);
    log_->CloseIdle();
    EXPECT_EQ(before, ReadText(At("a.log")));
    EXPECT_FALSE(fs::exists(At("b.log")));
    char out[Log::kPathSize];
    EXPECT_FALSE(log_->ResolveFileName(0, "x", out, sizeof out, false));
    EXPECT_EQ(0, log_->ChannelCount());
    log_->Shutdown(); // twice is fine
    EXPECT_EQ(-1, log_->Status());
}

TEST_F(LogFacilityTest, ConcurrentWritersKeepEveryLineWhileEntriesChangeHands)
{
    // Replaces the facility made in SetUp, so the directory has to be set again along with the
    // other options.
    log_ = std::make_unique<Log::Facility>(); // real ticks
    log_->SetOption(0, Log::kOptionDirectory, Word(base_.c_str()));
    log_->SetOption(0, Log::kOptionStartHeader, 0); // keeps the count simple: no headers
    log_->SetOption(0, Log::kOptionDayHeader, 0);
    constexpr int kThreads = 8;
    constexpr int kLines = 300;
    constexpr int kFiles = 20; // more than the table holds
    std::atomic<bool> done{false};
    // Keeps closing files under the writers, so that opening, closing and taking over entries
    // overlap with writing as often as possible.
    std::thread closer([&] {
        while (!done) {
            log_->CloseFiles(0);
            log_->CloseIdle();
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&, t] {
            // The thread number shifts the starting file, so the writers move through the same
            // twenty files out of step and keep displacing one another's entries.
            for (int i = 0; i < kLines; ++i)
                log_->Printf(0, ("Logs/t" + std::to_string((t + i) % kFiles) + ".log").c_str(), "thread %d line %d\n",
                             t, i);
        });
    for (std::thread& writer : writers)
        writer.join();
    // Set after the writers have been joined, so the closer is at work for as long as they are.
    done = true;
    closer.join();

    int total = 0;
    for (int f = 0; f < kFiles; ++f) {
        std::istringstream text(ReadText(At("Logs/t" + std::to_string(f) + ".log")));
        for (std::string entry; std::getline(text, entry);) {
            // A line torn by another writer would fail here, and a lost one would be missing from
            // the total of 8 * 300 = 2400.
            EXPECT_TRUE(StartsWithTimePrefix(entry) && entry.compare(14, 7, "thread ") == 0 &&
                        entry.find(" line ") != std::string::npos)
                << entry;
            ++total;
        }
    }
    EXPECT_EQ(kThreads * kLines, total);
}

TEST_F(LogFacilityTest, LargeEntriesOfConcurrentWritersStayWholeInOneFile)
{
    log_ = std::make_unique<Log::Facility>();
    log_->SetOption(0, Log::kOptionDirectory, Word(base_.c_str()));
    log_->SetOption(0, Log::kOptionStartHeader, 0);
    log_->SetOption(0, Log::kOptionDayHeader, 0);
    constexpr int kThreads = 4;
    constexpr int kEntries = 50;
    constexpr size_t kWidth = 6000; // past the formatting buffer on the stack
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&, t] {
            // One letter per thread makes mixing visible: a body has to consist of a single
            // repeated character.
            const std::string body(kWidth, char('a' + t));
            for (int i = 0; i < kEntries; ++i)
                log_->Printf(0, "Logs/shared.log", "%s\n", body.c_str());
        });
    for (std::thread& writer : writers)
        writer.join();

    std::istringstream text(ReadText(At("Logs/shared.log")));
    int total = 0;
    for (std::string entry; std::getline(text, entry); ++total) {
        // An assertion that ends the test, because substr(14) below would throw on a line shorter
        // than the prefix.
        ASSERT_TRUE(StartsWithTimePrefix(entry)) << entry.substr(0, 40);
        const std::string body = entry.substr(14);
        ASSERT_EQ(kWidth, body.size());
        EXPECT_EQ(std::string::npos, body.find_first_not_of(body[0])) << "entries interleaved";
    }
    EXPECT_EQ(kThreads * kEntries, total);
}

TEST_F(LogFacilityTest, ShutdownWhileOtherThreadsWrite)
{
    std::vector<std::thread> writers;
    std::atomic<int> written{0};
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                // Eighteen names over a table of sixteen, so entries are also changing hands when
                // the shutdown arrives.
                log_->Printf(0, ("w" + std::to_string((t + i) % 18) + ".log").c_str(), "%d\n", i);
                ++written;
            }
        });
    // Waits for 200 of the 8000 calls, so the shutdown comes after writing has begun and probably
    // in the midst of it. The writers then run on to the end, their remaining calls doing nothing.
    while (written < 200)
        std::this_thread::yield();
    log_->Shutdown();
    for (std::thread& writer : writers)
        writer.join();
    EXPECT_EQ(-1, log_->Status());
}

// ---- The process's facility

TEST(LogProcess, RepairOnDemandWritesBelowChannelZerosDirectory)
{
    std::string pattern = (fs::temp_directory_path() / "logproc-XXXXXX").string();
    ASSERT_NE(nullptr, mkdtemp(pattern.data()));
    const std::string base = pattern + "/";
    const Log::Channel zero = Log::ProcessFacility().GetChannel(0);
    // The previous directory is copied into a string before the option is replaced, so restoring
    // it does not depend on the old pointer.
    const std::string previous = zero.directory ? zero.directory : "";

    Log::SetOption(0, Log::kOptionDirectory, Word(base.c_str()));
    LogRepairOnDemand("repair %s\n", "done");
    EXPECT_NE(std::string::npos, ReadText(base + "Logs/repair-on-demand.log").find("repair done\n"));
    // Lets go of the file before its folder is removed below.
    Log::CloseFiles(0);

    // An empty string stands for a directory that was null or empty, and is put back as 0. The
    // facility serves the whole process, so a leftover test path would affect later users.
    Log::SetOption(0, Log::kOptionDirectory, previous.empty() ? 0 : Word(previous.c_str()));
    std::error_code ignored;
    fs::remove_all(pattern, ignored);
}
