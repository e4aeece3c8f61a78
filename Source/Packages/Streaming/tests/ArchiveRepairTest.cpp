// Repair on demand of archives that lie in streamed files: stored bytes or tables that fail
// their digest are fetched again from the server, unless repair is off or the process runs
// stand-alone.
#include "Packages/Streaming/Filestack_Streaming/Streaming.h"
#include "Packages/Streaming/tests/StreamingFixture.h"
#include "Packages/Tessar/GlobalState.h"
#include "Packages/Tessar/Locality.h"
#include "Packages/Tessar/RepairOnDemand.h"
#include "Packages/Tessar/tests/ArchiveTestUtil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace Vantrell;
using namespace StreamingTest;

namespace {

// Built on first use and shared by reference afterwards, so the archive and the expected content
// are the same bytes. At 16384 bytes a chunk, 70000 bytes make four full chunks and a last one of
// 4464 bytes.
const TessarTest::Bytes& Plain()
{
    static const TessarTest::Bytes bytes = [] {
        TessarTest::Bytes b(70000);
        for (size_t i = 0; i < b.size(); ++i)
            b[i] = uint8_t(i * 7 + (i >> 9));
        return b;
    }();
    return bytes;
}

const TessarTest::Bytes& Packed()
{
    static const TessarTest::Bytes bytes = TessarTest::Text(200000, 3);
    return bytes;
}

// Changes one byte behind the back of the streaming layer: the block stays marked as present, so
// only a digest check can notice. The offset counts from the start of the archive and must lie
// inside the file.
void FlipByte(const std::string& path, int64_t offset)
{
    // Opening for both reading and writing keeps the existing content; output mode alone would
    // truncate the file. The stream closes on return, which flushes the byte before the archive is
    // read again.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(offset);
    char c = 0;
    file.get(c);
    // The read moved the position on by one, so it is set back. XOR with a value other than zero
    // changes any byte, and a second flip at the same offset would restore it.
    file.seekp(offset);
    file.put(char(c ^ 0x5A));
}

// A format-3 archive in the streaming layout with a stored and a compressed file.
void BuildArchive(const std::string& path)
{
    TessarTest::Layout layout;
    layout.chunkSize = 16384;
    layout.flags = 0x8;
    uint64_t archive = TessarTest::CreateArchive(path, layout);
    // "plain" is added with flags 0, so its bytes lie in the archive as they are, and an offset in
    // the content is also an offset in the stored data. A failed assertion here leaves only this
    // helper, not the calling test.
    ASSERT_TRUE(TessarTest::AddFile(archive, "plain", Plain(), 0));
    ASSERT_TRUE(TessarTest::AddFile(archive, "packed", Packed(), SFILE_FILE_COMPRESS));
    ASSERT_TRUE(SFileCloseArchive(archive));
}

// Reads the member whole; on failure *error holds the last error.
bool Read(uint64_t archive, const char* name, TessarTest::Bytes* out, uint32_t* error)
{
    HSFile* file = nullptr;
    // Clears what an earlier call left behind, so that the error reported belongs to this read.
    SFileSetLastError(0);
    bool ok = SFileOpenFile(archive, name, 0, &file) && TessarTest::ReadAll(file, out);
    *error = ok ? 0 : SFileGetLastError();
    // The close comes after the error has been taken, so it cannot replace it.
    SFileCloseFile(file);
    return ok;
}

// Reads the member once so that it is present, and waits until its blocks are written.
void MakePresent(uint64_t archive, const char* name, Tessar::ArchiveFileLocation* at)
{
    TessarTest::Bytes content;
    uint32_t error = 0;
    // Reading through the archive is what brings the blocks in; there is no separate fetch.
    ASSERT_TRUE(Read(archive, name, &content, &error)) << error;
    ASSERT_TRUE(Tessar::LocateArchiveFile(archive, name, 0, at));
    // Presence may be recorded a little after the read returns, so this polls for up to 500 x 10
    // ms, which is five seconds, before the assertion decides.
    for (int i = 0; i < 500 && Tessar::GetFileLocalAmountInternal(archive, name) != 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(Tessar::GetFileLocalAmountInternal(archive, name), 1);
    Streaming::StorageFileRef storage = Streaming::StorageOfHandle(at->container);
    ASSERT_TRUE(storage);
    // The callers damage the file on disk next. A block still waiting to be written could land on
    // top of the flipped byte and undo the damage.
    for (int i = 0; i < 500 && storage->HasPending(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Returns the whole log, which keeps growing across cases. Callers note its length beforehand and
// look only at the text after it.
std::string RepairLog() { return ReadWhole(LogFolder() + "/Logs/repair-on-demand.log"); }

// The archive served by the scripted server under /files/, and a data folder for its partial
// file.
class ArchiveRepair : public ::testing::Test {
protected:
    // The archive is built straight into the folder that the server publishes. `path` names a file
    // of the same name in the data folder, where nothing exists until streaming creates it.
    void SetUp() override
    {
        ASSERT_TRUE(served.server->Start());
        const std::string built = served.root / "a.tsr";
        BuildArchive(built);
        archiveBytes = ReadWhole(built);
        path = data / "a.tsr";
    }

    // The test framework runs this after a failed assertion too, so the process-wide switches do
    // not leak into the next test. Streaming stops here, while the server and the data folder
    // still exist, because members are destroyed only afterwards.
    void TearDown() override
    {
        SFileSetRepairDisabled(0);
        Tessar::SetStandaloneMode(false);
        System_Tessar::SetProcessSwitch(true);
        Streaming::ShutdownStreaming();
    }

    // Starts streaming with the archive served as `servedName`, in the chunk-digest layout of
    // the transport when `digestLayout` is set.
    void StartStreaming(const std::string& servedName = "a.tsr", bool digestLayout = false)
    {
        // "file=" is the local name and "name=" the one asked of the server, so a different copy
        // can be served under the same local path. The size is that of the archive itself, even
        // when the served copy also carries transport digests.
        const std::string manifest = served.Manifest() + "file=a.tsr\n\tname=" + servedName + "\n\tsize=" +
                                     std::to_string(archiveBytes.size()) + "\n\tfileversion=1\n" +
                                     (digestLayout ? "\ttransportitem=chunks\n" : "");
        const std::string manifestName = "prod-1-" + Md5Hex(manifest) + ".mfil";
        WriteWhole(served.root / manifestName, manifest);
        Streaming::SetStartupPolicy(Streaming::StartupPolicy::Agent());
        ASSERT_TRUE(InitializeStreaming(served.server->Url("/files/" + manifestName).c_str(), data.Path().c_str(),
                                        nullptr, nullptr))
            << ErrorText();
        System_Tessar::SetProcessSwitch(false);
    }

    // Requests the server has seen for the archive.
    size_t Requests(const std::string& servedName = "a.tsr") const
    {
        const std::string ranges = served.Ranges();
        size_t count = 0;
        // The slash before and the space after the name keep longer names from counting: "/a.tsr "
        // is not found in a line about bad.tsr.
        for (size_t at = ranges.find("/" + servedName + " "); at != std::string::npos;
             at = ranges.find("/" + servedName + " ", at + 1))
            ++count;
        return count;
    }

    ServedFiles served{16384};
    TempFolder data;
    // The archive as built. Tests that need a damaged server copy change a copy of this string.
    std::string archiveBytes;
    std::string path;
};

} // namespace

TEST_F(ArchiveRepair, ByteFlippedOnDiskIsFetchedAgain)
{
    StartStreaming();
    uint64_t archive = 0;
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, SFILE_OPEN_STREAMED, &archive)) << SFileGetLastError();
    // A stored chunk in the middle of a file, and a chunk of a compressed file's sectors.
    struct Case {
        const char* name;
        const TessarTest::Bytes* content;
        uint64_t offset;
    };
    // Offset 20000 lies in chunk 1 of "plain", which covers 16384 to 32767, and offset 100 lies in
    // chunk 0 of "packed". For the compressed file the offset counts in stored bytes, not in
    // content.
    for (const Case& c : {Case{"plain", &Plain(), 20000}, Case{"packed", &Packed(), 100}}) {
        SCOPED_TRACE(c.name);
        Tessar::ArchiveFileLocation at;
        MakePresent(archive, c.name, &at);
        // Taken after MakePresent, so the text cut off below holds only what the repair of this
        // case wrote.
        const std::string logBefore = RepairLog();
        FlipByte(path, at.position + int64_t(c.offset));
        const size_t before = Requests();
        TessarTest::Bytes content;
        uint32_t error = 0;
        EXPECT_TRUE(Read(archive, c.name, &content, &error)) << error;
        EXPECT_EQ(content, *c.content);
        // The damaged chunk and its digest come again (one request each when they lie in
        // different blocks), and nothing else.
        const int64_t chunkBlock = (at.position + int64_t(c.offset)) / 16384;
        // The digests follow the stored data, 16 bytes for each chunk. For "plain" the digest of
        // chunk 1 starts at 70000 + 16 = 70016, which is 50016 bytes past the flipped byte and so
        // in another block: two requests. A compressed file that is short enough can have both in
        // one block.
        const int64_t digestBlock = (at.position + int64_t(at.storedSize + c.offset / 16384 * 16)) / 16384;
        EXPECT_EQ(Requests() - before, chunkBlock == digestBlock ? 1u : 2u) << served.Ranges();
        const std::string log = RepairLog().substr(logBefore.size());
        EXPECT_NE(log.find("chunk " + std::to_string(c.offset / 16384) + " of \"" + c.name + "\""), std::string::npos)
            << log;
        // A second try would mean that the first fetch did not mend the chunk.
        EXPECT_NE(log.find("try 1 of 3"), std::string::npos) << log;
        EXPECT_EQ(log.find("try 2 of 3"), std::string::npos) << log;
    }
    SFileCloseArchive(archive);
}

TEST_F(ArchiveRepair, RepairOffOrStandaloneFailsAtOnceWithoutRequests)
{
    StartStreaming();
    uint64_t archive = 0;
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, SFILE_OPEN_STREAMED, &archive)) << SFileGetLastError();
    Tessar::ArchiveFileLocation at;
    MakePresent(archive, "plain", &at);
    // Offset 40000 falls in chunk 2, which covers 32768 to 49151.
    FlipByte(path, at.position + 40000);
    // The same file opened without the streamed flag is not repaired either.
    uint64_t unflagged = 0;
    // This open succeeds on the damaged file because the damage lies in a member's data, which is
    // checked when it is read.
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &unflagged)) << SFileGetLastError();
    enum Mode { kRepairOff, kStandalone, kNotStreamed };
    for (const Mode mode : {kRepairOff, kStandalone, kNotStreamed}) {
        SCOPED_TRACE(mode);
        // Both switches are set on every pass, so no mode inherits the one before it. In the last
        // mode both allow repair, and only the way the archive was opened makes the read fail.
        SFileSetRepairDisabled(mode == kRepairOff ? 1 : 0);
        Tessar::SetStandaloneMode(mode == kStandalone);
        const size_t before = Requests();
        TessarTest::Bytes content;
        uint32_t error = 0;
        EXPECT_FALSE(Read(mode == kNotStreamed ? unflagged : archive, "plain", &content, &error));
        EXPECT_EQ(error, SFILE_ERROR_CHECKSUM_MISMATCH);
        EXPECT_EQ(Requests(), before);
    }
    SFileCloseArchive(unflagged);
    // With repair allowed again the same file heals.
    SFileSetRepairDisabled(0);
    Tessar::SetStandaloneMode(false);
    TessarTest::Bytes content;
    uint32_t error = 0;
    // The failed reads left the damaged byte on disk, and the archive handle is still usable, so
    // this read meets the same damage and can repair it.
    EXPECT_TRUE(Read(archive, "plain", &content, &error)) << error;
    EXPECT_EQ(content, Plain());
    SFileCloseArchive(archive);
}

TEST_F(ArchiveRepair, DamagedServerCopyFailsAfterThreeTries)
{
    // The server's copy has one damaged chunk; its transport digests are made from that copy,
    // so only the archive's own digest can tell.
    Tessar::ArchiveFileLocation at;
    {
        uint64_t archive = 0;
        // The archive is opened as a plain local file before streaming starts, only to learn where
        // the member lies. The position also holds for the damaged copy, since changing a bit
        // moves nothing.
        ASSERT_TRUE(SFileOpenArchive((served.root / "a.tsr").c_str(), 0, 0, &archive));
        ASSERT_TRUE(Tessar::LocateArchiveFile(archive, "plain", 0, &at));
        SFileCloseArchive(archive);
    }
    std::string damaged = archiveBytes;
    // 30000 / 16384 is 1, so chunk 1 is the one that the log must name.
    damaged[size_t(at.position) + 30000] ^= 1;
    WriteWhole(served.root / "bad.tsr", Stored(damaged, ServedFiles::kMd5));
    StartStreaming("bad.tsr", true);

    uint64_t archive = 0;
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, SFILE_OPEN_STREAMED, &archive)) << SFileGetLastError();
    const std::string logBefore = RepairLog();
    TessarTest::Bytes content;
    uint32_t error = 0;
    // The blocks pass the transport's check and then fail the archive's digest. Each new fetch
    // brings the same bad bytes, so the tries run out and the checksum error remains.
    EXPECT_FALSE(Read(archive, "plain", &content, &error));
    EXPECT_EQ(error, SFILE_ERROR_CHECKSUM_MISMATCH);
    const std::string log = RepairLog().substr(logBefore.size());
    EXPECT_NE(log.find("chunk 1 of \"plain\""), std::string::npos) << log;
    EXPECT_NE(log.find("try 3 of 3"), std::string::npos) << log;
    EXPECT_EQ(log.find("try 4"), std::string::npos) << log;
    // A second read finds the chunk present and still damaged: three more tries, each
    // fetching the chunk's block and its digest's block again, and nothing else.
    const size_t before = Requests("bad.tsr");
    EXPECT_FALSE(Read(archive, "plain", &content, &error));
    EXPECT_EQ(error, SFILE_ERROR_CHECKSUM_MISMATCH);
    EXPECT_EQ(Requests("bad.tsr") - before, 6u) << served.Ranges();
    // The other files of the archive still read.
    EXPECT_TRUE(Read(archive, "packed", &content, &error)) << error;
    EXPECT_EQ(content, Packed());
    SFileCloseArchive(archive);
}

TEST_F(ArchiveRepair, DamagedTableIsFetchedAgainAtOpen)
{
    StartStreaming();
    uint64_t archive = 0;
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, SFILE_OPEN_STREAMED, &archive)) << SFileGetLastError();
    Tessar::TsrArchive* opened = GetArchivePtr(archive, false);
    ASSERT_NE(opened, nullptr);
    // Copied by value, because the descriptor is needed after the archive has been closed.
    const Tessar::TableDescriptor table = opened->header.tables[0];
    ASSERT_TRUE(table.Present());
    SFileCloseArchive(archive);
    Streaming::StorageFileRef storage;
    // No handle is open any more, so the streaming record is looked up by path.
    Streaming::FindStorageFile(&storage, path.c_str());
    ASSERT_TRUE(storage);
    for (int i = 0; i < 500 && storage->HasPending(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    // The middle of the stored table is hit, well away from its neighbours on both sides.
    FlipByte(path, int64_t(table.position + table.storedSize / 2));
    SFileSetRepairDisabled(1);
    // With repair off the damage stops the open itself, so no member can be reached. It also
    // proves that the flip hit bytes that the open checks.
    EXPECT_FALSE(SFileOpenArchive(path.c_str(), 0, SFILE_OPEN_STREAMED, &archive));
    EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_CHECKSUM_MISMATCH);

    SFileSetRepairDisabled(0);
    const std::string logBefore = RepairLog();
    const size_t before = Requests();
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, SFILE_OPEN_STREAMED, &archive)) << SFileGetLastError();
    EXPECT_EQ(Requests() - before, 1u) << served.Ranges();
    // The number is the table's index in the header, the same 0 that was used to find it above.
    EXPECT_NE(RepairLog().substr(logBefore.size()).find("table 0 of"), std::string::npos);
    TessarTest::Bytes content;
    uint32_t error = 0;
    EXPECT_TRUE(Read(archive, "plain", &content, &error)) << error;
    SFileCloseArchive(archive);
}

TEST_F(ArchiveRepair, DroppedConnectionFailsTheReadWithAClearError)
{
    // Set before streaming starts and reset to the defaults at the end of the test, because the
    // fixture's TearDown does not touch it.
    Streaming::SetQueueRetryPolicy({10, 2});
    StartStreaming();
    uint64_t archive = 0;
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, SFILE_OPEN_STREAMED, &archive)) << SFileGetLastError();
    Tessar::ArchiveFileLocation at;
    // "plain" has to be present and damaged before the server begins to drop connections, while
    // "packed" is left unread so that its first fetch meets the drop.
    MakePresent(archive, "plain", &at);
    FlipByte(path, at.position + 100);
    ASSERT_EQ(TestSupport::LoopbackGet(served.server->Port(), "/__drop?on=1"), "ok");

    const auto start = std::chrono::steady_clock::now();
    TessarTest::Bytes content;
    uint32_t error = 0;
    // A file never fetched, and the repair of a damaged one: both end with a read error.
    EXPECT_FALSE(Read(archive, "packed", &content, &error));
    // A read error and not a checksum mismatch: the bytes could not be had at all, which callers
    // can tell from bytes that arrived wrong.
    EXPECT_EQ(error, SFILE_ERROR_MEDIA_READ);
    EXPECT_FALSE(Read(archive, "plain", &content, &error));
    EXPECT_EQ(error, SFILE_ERROR_MEDIA_READ);
    EXPECT_NE(ErrorText(), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60)) << "no hang";

    ASSERT_EQ(TestSupport::LoopbackGet(served.server->Port(), "/__drop?on=0"), "ok");
    // A repair that failed for lack of a connection is not final; the next read tries again.
    EXPECT_TRUE(Read(archive, "plain", &content, &error)) << error;
    EXPECT_EQ(content, Plain());
    SFileCloseArchive(archive);
    Streaming::SetQueueRetryPolicy({});
}

// Repeats the repair against a real web server, whose access log gives a count that does not
// depend on the scripted server. It does not use the fixture, so it writes its own manifest and
// does its own clean-up.
TEST(ArchiveRepairNginx, FlippedByteCostsItsChunkAndDigestRequestsOnly)
{
    TempFolder root, data;
    const std::string built = root / "a.tsr";
    BuildArchive(built);
    TestSupport::NginxServer nginx(root.Path());
    ASSERT_TRUE(nginx.Start());
    // Declared after the folders and the server, so it is destroyed before them, also when an
    // assertion ends the test early.
    struct StopStreaming {
        ~StopStreaming()
        {
            System_Tessar::SetProcessSwitch(true);
            Streaming::ShutdownStreaming();
        }
    } stop;
    const std::string manifest = "version=2\nserver=s1\n\tlocation=" + nginx.Url("/") +
                                 "\n\tmaxretry=2\nfile=a.tsr\n\tname=a.tsr\n\tsize=" +
                                 std::to_string(ReadWhole(built).size()) + "\n\tfileversion=1\n";
    const std::string manifestName = "prod-1-" + Md5Hex(manifest) + ".mfil";
    WriteWhole(root / manifestName, manifest);
    Streaming::SetStartupPolicy(Streaming::StartupPolicy::Agent());
    ASSERT_TRUE(InitializeStreaming(nginx.Url("/" + manifestName).c_str(), data.Path().c_str(), nullptr, nullptr))
        << ErrorText();
    System_Tessar::SetProcessSwitch(false);

    const std::string path = data / "a.tsr";
    uint64_t archive = 0;
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, SFILE_OPEN_STREAMED, &archive)) << SFileGetLastError();
    Tessar::ArchiveFileLocation at;
    MakePresent(archive, "plain", &at);
    // 50000 / 16384 is 3. The digest of that chunk starts at 70000 + 48 = 70048, which is 20048
    // bytes further on and more than a block away, so chunk and digest cannot share a request for
    // one block.
    FlipByte(path, at.position + 50000);
    const size_t before = nginx.AccessLog().size();
    TessarTest::Bytes content;
    uint32_t error = 0;
    EXPECT_TRUE(Read(archive, "plain", &content, &error)) << error;
    EXPECT_EQ(content, Plain());
    // Chunk 3 and the digest block behind the data: one range request each.
    const std::vector<std::string> log = nginx.AccessLog();
    // An assertion that ends the test, so that the loop below runs over exactly the two new lines.
    ASSERT_EQ(log.size() - before, 2u);
    for (size_t i = before; i < log.size(); ++i)
        EXPECT_NE(log[i].find("GET /a.tsr 206"), std::string::npos) << log[i];
    SFileCloseArchive(archive);
}

TEST(ArchiveRepairHandlers, SwitchesChooseTheHandlerAndUnstreamedArchivesAreNeverRepaired)
{
    SFileSetRepairDisabled(0);
    Tessar::SetStandaloneMode(false);
    EXPECT_NE(dynamic_cast<Tessar::TsrRepairOnDemandErrorHandler*>(Tessar::SelectErrorHandler()), nullptr);
    // A cast to the repair class alone would not tell which handler was chosen, so the stand-alone
    // class is ruled out separately.
    EXPECT_EQ(dynamic_cast<Tessar::TsrStandaloneRepairErrorHandler*>(Tessar::SelectErrorHandler()), nullptr);
    Tessar::SetStandaloneMode(true);
    EXPECT_NE(dynamic_cast<Tessar::TsrStandaloneRepairErrorHandler*>(Tessar::SelectErrorHandler()), nullptr);
    // Stand-alone mode is still on here, so this shows that turning repair off wins over it.
    SFileSetRepairDisabled(1);
    EXPECT_EQ(dynamic_cast<Tessar::TsrRepairOnDemandErrorHandler*>(Tessar::SelectErrorHandler()), nullptr);
    SFileSetRepairDisabled(0);
    Tessar::SetStandaloneMode(false);

    // Not streamed, or with no streaming record behind the file: nothing to fetch from.
    Tessar::RepairRequest request;
    request.rangeCount = 1;
    request.ranges[0] = {0, 16};
    Tessar::TsrErrorHandler* handler = Tessar::SelectErrorHandler();
    EXPECT_FALSE(handler->OnChecksumMismatch(request, 1));
    request.streamed = true;
    // Marking the request as streamed is not enough: it names no file with a streaming record, so
    // the handler still declines.
    EXPECT_FALSE(handler->OnChecksumMismatch(request, 1));
}
