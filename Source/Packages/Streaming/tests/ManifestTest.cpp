/*
 * Checks manifests from text to use: a text is parsed into the items of a ManifestInfo, Link then
 * resolves the references between the items, and WriteFile puts the items back into text. Further
 * tests cover includes and downloads, the lookup of files by name and path, and the daily usage
 * schedules of servers. The fixture gives each test a temporary base folder and installs a fake
 * downloader through a global setter, which it clears again afterwards. Linking comes after
 * loading, because an item may name another that appears later in the text. One last test replaces
 * the fake with the real HTTP client and a local server.
 */
#include "Packages/Streaming/ManifestInfo.h"
#include "TestSupport/TestServers.h"

#include "System/File.h"
#include "System/Hash.h"
#include "System/Strings.h"
#include "TestSupport/TempFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>

using namespace Vantrell;
using namespace Vantrell::Streaming;

namespace {

using TempDir = TestSupport::TempFolder;

// Binary mode keeps the carriage returns that the expected texts spell out. A file that cannot be
// opened gives an empty string, not an error.
std::string ReadWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The temporary stream is closed at the end of the statement, so the text is on disk before the
// next line reads it.
void WriteWhole(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Gives an empty string when there is no record or no text, so a search in it fails an expectation
// without crashing.
std::string ErrorText()
{
    const File::ErrorRecord* record = File::GetErrorRecord();
    return record && record->fullText ? record->fullText : "";
}

// Taken by value, so the reader gets a writable buffer of its own and neither literals nor the
// caller's string can be changed by parsing.
bool Load(ManifestInfo& info, std::string text)
{
    return info.ReadDirectFileFromBuffer(text.data(), uint32_t(text.size()));
}

std::string Md5Hex(const std::string& text)
{
    uint8_t digest[16];
    Hash::MD5(digest, text.data(), text.size());
    std::string hex;
    for (uint8_t byte : digest) {
        // High half first, as in the usual spelling of a digest. The second call passes the byte
        // unmasked and relies on HexDigit using the low four bits alone.
        hex += String::HexDigit(byte >> 4);
        hex += String::HexDigit(byte);
    }
    return hex;
}

// Serves documents by URL and counts the requests.
class FakeDownloader : public IManifestDownloader {
public:
    // With servers, the path is appended to each server's URL and the results are tried in order;
    // without them, or with an empty list, the path is itself the URL. Data goes to the callback
    // in one piece, followed by completion code 0.
    bool Download(URL::ServerList* servers, const char* path, System_Streaming::HttpCallback& callback,
                  uint32_t) override
    {
        std::vector<std::string> urls;
        if (servers)
            for (const std::string& server : servers->Urls())
                urls.push_back(server + path);
        if (urls.empty())
            urls.emplace_back(path);
        for (const std::string& url : urls) {
            // Counted before the lookup, so a miss counts too and a test can see how often a URL
            // was tried.
            ++hits[url];
            auto found = documents.find(url);
            if (found != documents.end()) {
                callback.OnData(reinterpret_cast<const uint8_t*>(found->second.data()), int32_t(found->second.size()));
                callback.OnComplete(0);
                return true;
            }
        }
        // Failure is reported by a nonzero code to the callback, while the return value stays true
        // as on success.
        callback.OnComplete(7);
        return true;
    }
    // Keyed by the exact, complete URL; a difference in case or a missing slash is a miss.
    std::map<std::string, std::string> documents;
    std::map<std::string, int> hits;
};

class ManifestSetTest : public ::testing::Test {
protected:
    // File names in the manifests resolve beneath this folder. The installed downloader is a
    // member of the fixture, so it must be uninstalled before the fixture is destroyed, which
    // TearDown does.
    void SetUp() override
    {
        info.baseFolder = dir.Path();
        SetManifestDownloader(&downloader);
    }
    void TearDown() override { SetManifestDownloader(nullptr); }

    // The output goes to a file in the fixture's folder and is read back, so the comparison is
    // with the exact bytes WriteFile produced.
    std::string Written()
    {
        const std::string path = dir / "out.txt";
        EXPECT_TRUE(info.WriteFile(path.c_str()));
        return ReadWhole(path);
    }

    TempDir dir;
    ManifestInfo info;
    FakeDownloader downloader;
};

} // namespace

TEST(ManifestLine, SplitsKeyAndValueAndSkipsTheLineEnd)
{
    // The value starts after the last equals sign, so "a=b=" is dropped, and blanks around key and
    // value are trimmed. Consumed also covers the empty line that follows, which puts the next
    // call directly at "next". The lines are arrays because the parser takes writable text.
    char line[] = "  Key = a=b= value\t\r\n\r\nnext";
    char *key, *value;
    uint32_t consumed;
    ASSERT_TRUE(ParseManifestLine(nullptr, line, &key, &value, &consumed));
    EXPECT_STREQ(key, "Key");
    EXPECT_STREQ(value, "value");
    EXPECT_STREQ(line + consumed, "next");
    char blank[] = " \t \n";
    // A blank line is a success with a null key, so callers must test the key before using it. A
    // line with text but no equals sign is the failure.
    EXPECT_TRUE(ParseManifestLine(nullptr, blank, &key, &value, &consumed));
    EXPECT_EQ(key, nullptr);
    char bare[] = "no equals\n";
    EXPECT_FALSE(ParseManifestLine(nullptr, bare, &key, &value, &consumed));
}

// The text given to the reader and the exact text WriteFile must produce from it.
struct WriteCase {
    const char* name;
    const char* text;
    const char* written;
};

class ManifestWriteTest : public ManifestSetTest, public ::testing::WithParamInterface<WriteCase> {};

// The written text need not equal the text read: it is normalized in order, line ends and
// defaults.
TEST_P(ManifestWriteTest, WritesTheItemsRead)
{
    ASSERT_TRUE(Load(info, GetParam().text));
    EXPECT_EQ(Written(), GetParam().written);
}

// What the cases fix: lines end in CRLF whatever came in; validserver, parameter and timeslot
// items are read but not written; a size beyond 32 bits survives; a version line inside a file
// item sets the manifest's version and leaves the item open; files with size zero or less are left
// out; transports come before servers and servers before server paths, with servers sorted by
// name; an unknown tag takes its own attributes with it, so widget's size does not reach another
// item.
INSTANTIATE_TEST_SUITE_P(
    Texts, ManifestWriteTest,
    ::testing::Values(
        WriteCase{"FileWithEveryAttribute",
                  "version=2\r\nfile=data/a.bin\r\n\tname=a.bin\r\n\tsize=1234567890123\r\n\tfileversion=7\r\n"
                  "\tflags=3\r\n\tpath=sp\r\n\ttransportitem=tr\r\n\tpriority=4\r\n\tvalidserver=s1\r\n"
                  "\tvalidserver=s2\r\n\ttag=enUS\r\n\ttag=deDE\r\n",
                  "version=2\r\nfile=data/a.bin\r\n\tname=a.bin\r\n\tsize=1234567890123\r\n\tfileversion=7\r\n"
                  "\tflags=3\r\n\tpath=sp\r\n\ttransportitem=tr\r\n\tpriority=4\r\n\ttag=enUS\r\n\ttag=deDE\r\n"},
        WriteCase{"LineFeedsCapitalsAndBlankLines",
                  "FILE = b.bin \n SIZE=5\n \t  \n\tVersion=3\n\tfileversion=2\n",
                  "version=3\r\nfile=b.bin\r\n\tname=\r\n\tsize=5\r\n\tfileversion=2\r\n\tflags=0\r\n\tpath=\r\n"},
        WriteCase{"NothingForSizeZeroOrNegative", "version=2\nfile=zero\n\tsize=0\nfile=neg\n\tsize=-4\n",
                  "version=2\r\n"},
        WriteCase{"GroupsInOrderAndTheLastLocationWins",
                  "version=2\nserver=zeta\n\tlocation=http://z/\nserver=alpha\n\tlocation=http://old/\n"
                  "\tlocation=http://a/\nserverpath=sp\n\tpath=dir/\ntransport=tr\n\tmd5size=16384\n\tsplitsize=65536\n"
                  "parameter=p\n\tvalue=x=y=z\ntimeslot=night\n\tstarttime=1:00\n",
                  "version=2\r\ntransport=tr\r\n\tmd5size=16384\r\n\tsplitsize=65536\r\nserver=alpha\r\n"
                  "\tlocation=http://a/\r\nserver=zeta\r\n\tlocation=http://z/\r\nserverpath=sp\r\n\tpath=dir/\r\n"},
        WriteCase{"UnknownTagIsSkipped", "version=2\nwidget=w\n\tsize=3\nfile=c\n\tsize=1\n",
                  "version=2\r\nfile=c\r\n\tname=\r\n\tsize=1\r\n\tfileversion=0\r\n\tflags=0\r\n\tpath=\r\n"}),
    [](const ::testing::TestParamInfo<WriteCase>& param) { return std::string(param.param.name); });

TEST_F(ManifestSetTest, ParametersRepeatedItemsAndFailures)
{
    // "x" and "./x" resolve to one path, so the second item, with size 2, takes the place of the
    // first. The parameter keeps only what follows the last equals sign.
    ASSERT_TRUE(Load(info, "parameter=p\n\tvalue=a=b\nfile=x\n\tsize=1\nfile=./x\n\tsize=2\n"));
    EXPECT_EQ(info.GetParameter("p"), "b");
    ASSERT_EQ(info.files.size(), 1u) << "a name resolving to the same path replaces the item";
    EXPECT_EQ(info.files.begin()->second.size, 2);
    EXPECT_FALSE(Load(info, "version=1\n"));
    EXPECT_FALSE(Load(info, "file=y\nsize\n"));
    EXPECT_NE(ErrorText().find("GetItemTag failed"), std::string::npos);
}

TEST_F(ManifestSetTest, FileNamesMustStayBeneathTheBaseFolder)
{
    // The third name starts inside the folder but climbs out of it, and the last uses a backslash
    // as its root. Each is loaded into a fresh ManifestInfo, so the empty file list belongs to
    // that name alone.
    for (const char* name : {"/x", "../x", "a/../../x", "\\x"}) {
        ManifestInfo other;
        other.baseFolder = dir.Path();
        EXPECT_FALSE(Load(other, std::string("file=") + name + "\n\tsize=5\n")) << name;
        EXPECT_TRUE(other.files.empty()) << name;
        EXPECT_NE(ErrorText().find("must be relative"), std::string::npos);
    }
    // The check belongs to reading text; an item handed straight to AddFile keeps its absolute
    // path.
    Manifests::FileItem item;
    item.name = "/abs/kept";
    item.size = 1;
    info.AddFile("/abs/kept", item);
    EXPECT_EQ(info.files.begin()->second.absolutePath, "/abs/kept") << "the installer's own paths are kept";
}

TEST_F(ManifestSetTest, IncludesFollowButNeverLoop)
{
    // The inner items land in the same ManifestInfo as the outer ones, and one digest is kept per
    // manifest read, which gives two of each.
    WriteWhole(dir / "inner.txt", "file=in\n\tsize=3\n");
    WriteWhole(dir / "outer.txt", "manifest=" + (dir / "inner.txt") + "\nfile=out\n\tsize=4\n");
    ASSERT_TRUE(Manifests::ReadDirectFile(&info, (dir / "outer.txt").c_str()));
    EXPECT_EQ(info.files.size(), 2u);
    EXPECT_EQ(info.digests.size(), 2u);

    // Both the direct loop and the loop through a second file must end in an error and not in
    // endless recursion.
    WriteWhole(dir / "self.txt", "manifest=" + (dir / "self.txt") + "\n");
    EXPECT_FALSE(Manifests::ReadDirectFile(&info, (dir / "self.txt").c_str()));
    WriteWhole(dir / "a.txt", "manifest=" + (dir / "b.txt") + "\n");
    WriteWhole(dir / "b.txt", "manifest=" + (dir / "a.txt") + "\n");
    EXPECT_FALSE(Manifests::ReadDirectFile(&info, (dir / "a.txt").c_str()));
    EXPECT_NE(ErrorText().find("includes itself"), std::string::npos);

    // A chain of ten distinct manifests is cut at the eighth.
    for (int i = 0; i < 10; ++i)
        WriteWhole(dir / ("c" + std::to_string(i)), i < 9 ? "manifest=" + (dir / ("c" + std::to_string(i + 1))) + "\n" : "");
    // c0 leads through ten manifests to c9 and is refused for depth, although no name repeats.
    EXPECT_FALSE(Manifests::ReadDirectFile(&info, (dir / "c0").c_str()));
    EXPECT_NE(ErrorText().find("more than 8 deep"), std::string::npos);
    // From c3 to c9 there are seven manifests, within the limit of eight; c9 is empty, which is
    // still a valid manifest.
    EXPECT_TRUE(Manifests::ReadDirectFile(&info, (dir / "c3").c_str()));
}

TEST_F(ManifestSetTest, DownloadedManifestMustMatchTheDigestInItsName)
{
    const std::string text = "version=2\nfile=remote.bin\n\tsize=9\n";
    // The fake serves the text under a name formed from that text's own MD5, the value the reader
    // compares with.
    const std::string url = "http://srv/dir/prod-1-" + Md5Hex(text) + ".mfil";
    downloader.documents[url] = text;
    ASSERT_TRUE(ReadManifest(&info, url.c_str()));
    EXPECT_EQ(info.files.size(), 1u);
    EXPECT_EQ(info.GetDigestText(), Md5Hex(text));
    EXPECT_EQ(downloader.hits[url], 1);

    // Changes the content while the URL, and with it the expected digest, stays the same.
    downloader.documents[url][5] = 'X';
    ManifestInfo other;
    other.baseFolder = dir.Path();
    EXPECT_FALSE(ReadManifest(&other, url.c_str()));
    // One successful request from before plus ten failed tries. A mismatch is retried like a
    // failed transfer, and the message says "no error" because the transfer itself had succeeded.
    EXPECT_EQ(downloader.hits[url], 11);
    EXPECT_NE(ErrorText().find("FileManifest::ReadIndirectFile - DownloadURL failed with no error"), std::string::npos);
}

TEST_F(ManifestSetTest, WithoutADownloaderEveryDownloadFails)
{
    // Replaces the fake that SetUp installed; a null downloader must lead to a reported failure
    // and not a crash.
    SetManifestDownloader(nullptr);
    EXPECT_FALSE(ReadManifest(&info, "http://srv/x.mfil"));
    EXPECT_NE(ErrorText().find("DownloadURL failed with no error"), std::string::npos);
}

TEST_F(ManifestSetTest, PartialManifestBeforeAnyServerIsReadAsAURL)
{
    // No server is known when the line is read, so its value is used as a complete URL.
    downloader.documents["http://h/x/part.txt"] = "file=p\n\tsize=1\n";
    ASSERT_TRUE(Load(info, "manifest_partial=http://h/x/part.txt\n"));
    EXPECT_EQ(downloader.hits["http://h/x/part.txt"], 1);
    EXPECT_EQ(info.files.size(), 1u);

    ManifestInfo withServer;
    withServer.baseFolder = dir.Path();
    downloader.documents["http://mirror/part2.txt"] = "file=q\n\tsize=1\n";
    // Here the server item stands before the partial manifest, whose path is appended to the
    // server's location. The order in the text matters, because the partial manifest is fetched
    // during the load.
    ASSERT_TRUE(Load(withServer, "server=m\n\tlocation=http://mirror/\nmanifest_partial=part2.txt\n"));
    EXPECT_EQ(downloader.hits["http://mirror/part2.txt"], 1);
}

TEST_F(ManifestSetTest, LinkResolvesReferencesAndRefusesBadTransports)
{
    // The file names its path and transport by id, and the server appears only after the file, so
    // none of this can be settled while reading.
    ASSERT_TRUE(Load(info, "version=2\nserverpath=sp\n\tpath=remote/dir/\ntransport=tr\n\tmd5size=16384\n\tsplitsize=1048576\n"
                           "file=a\n\tsize=10\n\tpath=sp\n\ttransportitem=tr\n"
                           "server=s\n\tlocation=http://s/\n\tcandeactivate=1\n\tmaxretry=3\n"));
    ASSERT_TRUE(info.Link());
    const Manifests::FileItem& file = info.files.begin()->second;
    // Link replaced the id "sp" with the path it stands for, and the transport id with a pointer
    // into info's own transports. That pointer is good only as long as info keeps the item.
    EXPECT_EQ(file.path, "remote/dir/");
    EXPECT_EQ(file.transport, &info.transports["tr"]);
    const int32_t id = info.files.begin()->first;
    // The server is found by comparing the URL with its location, ignoring case. A URL of no known
    // server gets 10 tries.
    EXPECT_EQ(info.GetServerMaxRetry("HTTP://S/file", id), 3);
    EXPECT_EQ(info.GetServerMaxRetry("http://elsewhere/file", id), 10);
    // The server's item says candeactivate=1, which this test relies on to see it turned off.
    info.DeactivateServer("http://s/x", id);
    EXPECT_EQ(info.servers["s"].active, 0);

    // Zero or missing md5size and a negative splitsize. The text loads in every case; the refusal
    // comes from Link, so a caller that skips its result would go on with a bad transport.
    for (const char* transport : {"\tmd5size=0\n\tsplitsize=5\n", "\tmd5size=5\n\tsplitsize=-1\n", "\tsplitsize=5\n"}) {
        ManifestInfo bad;
        bad.baseFolder = dir.Path();
        ASSERT_TRUE(Load(bad, std::string("transport=t\n") + transport + "file=b\n\tsize=1\n\ttransportitem=t\n"));
        EXPECT_FALSE(bad.Link()) << transport;
    }
    // An id with no matching item also passes the load and fails in Link.
    ManifestInfo unknown;
    unknown.baseFolder = dir.Path();
    ASSERT_TRUE(Load(unknown, "version=2\nfile=c\n\tsize=1\n\ttransportitem=missing\n"));
    EXPECT_FALSE(unknown.Link());
}

TEST_F(ManifestSetTest, ListsFilesAndSubfolders)
{
    ASSERT_TRUE(Load(info, "file=top.bin\n\tsize=1\nfile=a/b/deep.bin\n\tsize=2\nfile=a/dir\n\tsize=0\nfile=a/c.bin\n\tsize=3\n"));
    // Files are listed for the folder itself, not for those below, and by bare name. The entry
    // "a/dir" of size 0 appears in neither list.
    EXPECT_EQ(info.ListFiles(dir.Path().c_str()), std::vector<std::string>{"top.bin"});
    EXPECT_EQ(info.ListFiles((dir / "a").c_str()), std::vector<std::string>{"c.bin"});
    // Subfolders are given at every depth, relative to the folder asked for, with a closing slash
    // and the deeper one first.
    EXPECT_EQ(info.ListSubfolders(dir.Path().c_str()), (std::vector<std::string>{"a/b/", "a/"}));
    // Removal takes the full path, unlike the bare names that ListFiles returns.
    info.RemoveFile((dir / "top.bin").c_str());
    EXPECT_TRUE(info.ListFiles(dir.Path().c_str()).empty());
}

TEST_F(ManifestSetTest, WriteFileReplacesTheOldTextAtomically)
{
    const std::string path = dir / "m.txt";
    WriteWhole(path, "old");
    ASSERT_TRUE(Load(info, "version=2\n"));
    // The old text must be gone entirely, not just overwritten at its start.
    ASSERT_TRUE(info.WriteFile(path.c_str()));
    EXPECT_EQ(ReadWhole(path), "version=2\r\n");
    std::string listing;
    for (const char* name : {"m.txt"})
        listing += name;
    // Counts the entries in the folder: m.txt must be the only one, so a leftover under another
    // name would fail this.
    EXPECT_EQ(std::system(("test $(ls '" + dir.Path() + "' | wc -l) -eq 1").c_str()), 0) << "no temporary file is left";
    // The parent folder does not exist and is not created.
    EXPECT_FALSE(info.WriteFile((dir / "missing/folder/m.txt").c_str()));
}

TEST(FileTableKeys, CollidingHashesStayTwoPaths)
{
    PathHash a("/one"), b("/two");
    // Forces the collision, so the two keys can be told apart by their paths alone.
    b.hash = a.hash;
    std::map<PathHash, int> table{{a, 1}, {b, 2}};
    EXPECT_EQ(table.size(), 2u);
    // The subscript inserts a zero when the key is missing, so a lookup that minded case would
    // show up as 0 here.
    EXPECT_EQ(table[PathHash("/ONE")], 1) << "keys ignore case";
    FileTable files;
    const int32_t id = files.RegisterName("n", "/base/file");
    // A name already tied to one path is refused with -1 for another, and the first registration
    // stays in force under both its name and its path.
    EXPECT_EQ(files.RegisterName("n", "/base/other"), -1);
    EXPECT_EQ(files.Find("n"), id);
    EXPECT_EQ(files.Find("/base/file"), id);
    EXPECT_NE(files.Find("/base/third"), id);
}

namespace {
// One hour in nanoseconds, the unit of the times in a schedule; the product does not fit in 32
// bits.
constexpr int64_t H = 3600LL * 1000000000LL;
// Each entry is a start hour and the usage that holds from then until the next entry. Fractions
// work as hours, so 8.5 is 8:30.
Schedule Slots(std::initializer_list<std::pair<double, int32_t>> entries)
{
    Schedule schedule;
    for (const auto& [hours, usage] : entries)
        schedule.push_back({int64_t(hours * double(H)), usage});
    return schedule;
}
// Builds the slot without going through text, so these cases test the merging and not the parsing
// of times.
Manifests::TimeslotItem Slot(double start, double end, int32_t usage)
{
    Manifests::TimeslotItem slot;
    slot.startTime = int64_t(start * double(H));
    slot.endTime = int64_t(end * double(H));
    slot.usage = usage;
    return slot;
}
} // namespace

// A slot sets its usage from start to end, drops the entries it covers and adds one at its end
// that restores the usage in force there before. In "over others", 60 applies from 8:30, so 60 and
// not 70 returns at 9. An end at midnight needs no such entry. A slot across midnight splits in
// two, 0 to 2 and 22 to 24. Equal start and end mean the whole day. With an empty schedule, 100
// follows the slot and nothing precedes it.
TEST(Timeslots, InsertAndMergeSlots)
{
    struct Case {
        const char* name;
        Schedule before;
        Manifests::TimeslotItem slot;
        Schedule after;
    };
    const Case cases[] = {
        {"simple", Slots({{0, 100}}), Slot(8, 9, 50), Slots({{0, 100}, {8, 50}, {9, 100}})},
        {"over others", Slots({{0, 100}, {8, 70}, {8.5, 60}, {10, 100}}), Slot(8, 9, 50),
         Slots({{0, 100}, {8, 50}, {9, 60}, {10, 100}})},
        {"after the last entry", Slots({{0, 100}, {8, 70}}), Slot(20, 21, 50), Slots({{0, 100}, {8, 70}, {20, 50}, {21, 70}})},
        {"ending at midnight", Slots({{0, 100}, {8, 70}}), Slot(22, 0, 30), Slots({{0, 100}, {8, 70}, {22, 30}})},
        {"across midnight", Slots({{0, 100}}), Slot(22, 2, 30), Slots({{0, 30}, {2, 100}, {22, 30}})},
        {"whole day", Slots({{0, 100}, {8, 70}}), Slot(5, 5, 40), Slots({{0, 40}})},
        {"empty schedule", Schedule{}, Slot(8, 9, 50), Slots({{8, 50}, {9, 100}})},
    };
    for (const Case& test : cases) {
        // UpdateTimeslot changes the schedule in place, so it works on a copy of the constant
        // case.
        Schedule schedule = test.before;
        UpdateTimeslot(schedule, test.slot);
        EXPECT_EQ(schedule, test.after) << test.name;
    }
}

TEST_F(ManifestSetTest, LinkBuildsServerSchedules)
{
    ASSERT_TRUE(Load(info, "timeslot=day\n\tstarttime=8:00\n\tendtime=9:00\n\tusage=50\n"
                           "server=s\n\tlocation=http://s/\n\ttimeslotid=day\n"));
    ASSERT_TRUE(info.Link());
    // Link starts the day at usage 100 and merges the named slot into it, which yields the first
    // and last entries.
    EXPECT_EQ(info.servers["s"].schedule, Slots({{0, 100}, {8, 50}, {9, 100}}));
    ManifestInfo missing;
    ASSERT_TRUE(Load(missing, "server=s\n\ttimeslotid=none\n"));
    // A server naming a timeslot that does not exist makes Link fail, as an unknown transport
    // does.
    EXPECT_FALSE(missing.Link());
}

TEST_F(ManifestSetTest, BaseVersionFileIsAddedFromItsTrailer)
{
    const std::string path = dir / "base.bin";
    {
        // Opening creates a partial file of 20000 bytes with 12 as its id. The inner scope closes
        // it, so its trailer is read back from disk and not from a live object.
        std::unique_ptr<Storage::PartialFile> file(
            Storage::PartialFile::Open(File::GetStack(), path.c_str(), 20000, 12, nullptr));
        ASSERT_TRUE(file);
    }
    ManifestInfo current;
    // AddBaseVersionFile adds to the manifest set for the current thread, which here is a local
    // variable.
    SetThreadManifestInfo(&current);
    uint32_t block = 0;
    int64_t size = 0;
    int32_t id = 0;
    EXPECT_TRUE(AddBaseVersionFile(path.c_str(), &block, &size, &id));
    // A file that does not exist fails, and the output pointers may then be null.
    EXPECT_FALSE(AddBaseVersionFile((dir / "nothing").c_str(), nullptr, nullptr, nullptr));
    // Reset before the ASSERT below, which could leave the test early and keep the thread pointing
    // at a destroyed object.
    SetThreadManifestInfo(nullptr);
    EXPECT_EQ(block, 16384u);
    EXPECT_EQ(size, 20000);
    EXPECT_EQ(id, 12);
    ASSERT_EQ(current.files.size(), 1u);
    EXPECT_EQ(current.files.begin()->second.path, "old-version1-base");
}

// A manifest named by its MD5 loads from a real server through the HTTP client; a changed
// byte makes every one of the ten tries fail the digest.
TEST_F(ManifestSetTest, DownloadsThroughTheHttpClient)
{
    // The same form of name as with the fake, but the text now has to exist as a file in the
    // folder the script serves.
    const std::string text = "version=2\nfile=over/http.bin\n\tsize=77\n";
    const std::string name = "prod-3-" + Md5Hex(text) + ".mfil";
    WriteWhole(dir / name, text);
    const std::string script = std::string(VANTRELL_STREAMING_TESTS) + "/streaming_server.py";
    TestSupport::ScriptServer server(script, {TestSupport::ScriptFolder(), dir.Path()});
    ASSERT_TRUE(server.Start());
    // Takes the place of the fake for this test; TearDown clears it like the other.
    SetManifestDownloader(&HttpManifestDownloader());

    ASSERT_TRUE(ReadManifest(&info, server.Url("/files/" + name).c_str())) << ErrorText();
    ASSERT_EQ(info.files.size(), 1u);
    EXPECT_EQ(info.files.begin()->second.size, 77);

    std::string changed = text;
    // The last digit before the line feed turns size 77 into 78. The text keeps its length and
    // still parses, so the digest is the one thing that can refuse it.
    changed[text.size() - 2] = '8';
    WriteWhole(dir / name, changed);
    ManifestInfo other;
    other.baseFolder = dir.Path();
    EXPECT_FALSE(ReadManifest(&other, server.Url("/files/" + name).c_str()));
    // The server's own count, as text: one request for the good copy and ten for the changed one.
    EXPECT_EQ(TestSupport::LoopbackGet(server.Port(), "/__hits?path=/files/" + name), "11");
    EXPECT_NE(ErrorText().find("FileManifest::ReadIndirectFile - DownloadURL failed with no error"), std::string::npos);
}
