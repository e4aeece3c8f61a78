// Logical locality of streamed archives served by nginx: which ranges a primed archive's open,
// a read and each kind of make-local request fetch, counted in nginx's access log.
#include "Packages/Streaming/Filestack_Streaming/Streaming.h"
#include "Packages/Streaming/tests/StreamingFixture.h"
#include "Packages/Tessar/ArchiveInternal.h"
#include "Packages/Tessar/ArchivePrimer.h"
#include "Packages/Tessar/GlobalState.h"
#include "Packages/Tessar/LocalityHelper.h"
#include "Packages/Tessar/tests/ArchiveTestUtil.h"
#include "Packages/Util/Patch/Patch.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>

using namespace Vantrell;
using namespace StreamingTest;

namespace {

// Blocks rounds requested ranges to this size. The archives made here use the same 16384 for their
// chunks, but a member can start anywhere in the archive, so one chunk may lie across two of these
// blocks.
constexpr int64_t kBlock = 16384;

// A completion the test waits for; it is not deleted by its last release.
class Waiter : public Streaming::CompletionCallback {
public:
    // The flags change and notify_all runs under the mutex, so the waiting test cannot return from
    // its wait, and delete this object, until this method has let the mutex go.
    void OnComplete() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
        ok_ = success.load();
        changed_.notify_all();
    }
    // Drops the test's own reference, then waits for the last part to finish.
    bool ReleaseAndWait()
    {
        // Released before the lock is taken: should this release itself run OnComplete on the same
        // thread, holding the non-recursive mutex here would deadlock. The predicate then sees
        // done_ already set and the wait ends at once. A timeout of 30 seconds and a completion
        // without success both give false.
        Release();
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return done_; }) && ok_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    bool ok_ = false;
};

struct Served {
    int64_t first = 0;
    int64_t last = 0; // inclusive, as in the Range header
};

// The partial file's blocks that hold [start, end): what a fetch of that range may request.
Served Blocks(int64_t start, int64_t end)
{
    // The end is exclusive on input and the last byte is inclusive on output. For [50000, 50010)
    // the start rounds down to 3 * 16384 = 49152 and the end up to 4 * 16384 = 65536, so the
    // result is 49152-65535.
    return {start / kBlock * kBlock, (end + kBlock - 1) / kBlock * kBlock - 1};
}

bool Within(const Served& range, const Served& span)
{
    // The last condition refuses an inverted range, which could otherwise pass both bounds.
    return range.first >= span.first && range.last <= span.last && range.first <= range.last;
}

// Bytes of [start, end) that the served ranges hold.
int64_t Overlap(const std::vector<Served>& served, int64_t start, int64_t end)
{
    // Adding 1 to the inclusive last byte makes both ends comparable, and the max drops ranges
    // that miss the span. Served 0-16383 against [16000, 20000) counts 16384 - 16000 = 384. A byte
    // held by two ranges is counted twice, so the ranges must not overlap.
    int64_t total = 0;
    for (const Served& range : served)
        total += std::max<int64_t>(0, std::min(end, range.last + 1) - std::max(start, range.first));
    return total;
}

TessarTest::Bytes Mixed(size_t size, uint32_t seed)
{
    // Half of each byte random: compresses to about half, so sectors spread over many blocks.
    const std::string random = Pattern(size, seed);
    TessarTest::Bytes out(size);
    // A random byte 0xA7 becomes 0x47: the low four bits stay and the high four are fixed, which
    // leaves sixteen possible values.
    for (size_t i = 0; i < size; ++i)
        out[i] = uint8_t((uint8_t(random[i]) & 0x0F) | 0x40);
    return out;
}

// Builds the patch that turns one version of a file into the next, as the content of a member in a
// patch archive. The difference is made from the target's bytes alone, while the image is given
// both versions, so the levels of a chain must be built from neighbouring versions in order.
// EXPECT is used because ASSERT cannot return from a function with a result.
TessarTest::Bytes LevelImage(const TessarTest::Bytes& from, const TessarTest::Bytes& to)
{
    std::vector<uint8_t> diff, image;
    EXPECT_TRUE(Patch::BuildLiteralDifference(to.data(), to.size(), &diff));
    EXPECT_TRUE(Patch::BuildPatchImage(Patch::kTransformBSD0, from.data(), from.size(), to.data(), to.size(),
                                       diff.data(), diff.size(), &image));
    return image;
}

// Runs a real nginx over root_ and streams from it into data_. A test creates and closes its
// archives first, then calls Start, then Prime if wanted, then Open; NewRequests tells what each
// later step fetched.
class StreamedLocality : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Built here and not in a member initializer, so that a server that fails to start ends
        // the test through the ASSERT before its body runs.
        nginx_ = std::make_unique<TestSupport::NginxServer>(root_.Path());
        ASSERT_TRUE(nginx_->Start());
    }
    void TearDown() override
    {
        // Puts back the switch that Start turned off, so later tests in the process do not inherit
        // it. Archives are closed before streaming shuts down, since they read through it.
        System_Tessar::SetProcessSwitch(true);
        for (uint64_t archive : open_)
            SFileCloseArchive(archive);
        Streaming::ShutdownStreaming();
    }

    // A format-3 archive in the streaming layout, in the served folder.
    uint64_t Create(const std::string& name)
    {
        // Hands back the archive still open for adding members. The caller must close it before
        // Start, which takes the size from the disk.
        TessarTest::Layout layout;
        layout.chunkSize = 16384;
        layout.flags = 0x8;
        return TessarTest::CreateArchive(root_ / name, layout);
    }
    // Streams the named served files into the data folder.
    void Start(const std::vector<std::string>& names)
    {
        // One server item and one file item per name, each with the size the file has now; an
        // archive changed after this call would no longer match its manifest.
        std::string manifest = "version=2\nserver=s1\n\tlocation=" + nginx_->Url("/") + "\n\tmaxretry=2\n";
        for (const std::string& name : names)
            manifest += "file=" + name + "\n\tname=" + name + "\n\tsize=" +
                        std::to_string(std::filesystem::file_size(root_ / name)) + "\n\tfileversion=1\n";
        // The manifest's name carries the MD5 of its text, against which a download is checked, so
        // the name can only be formed once the text is complete.
        const std::string manifestName = "prod-1-" + Md5Hex(manifest) + ".mfil";
        WriteWhole(root_ / manifestName, manifest);
        Streaming::SetStartupPolicy(Streaming::StartupPolicy::Agent());
        ASSERT_TRUE(InitializeStreaming(nginx_->Url("/" + manifestName).c_str(), data_.Path().c_str(), nullptr, nullptr))
            << ErrorText();
        System_Tessar::SetProcessSwitch(false);
    }
    void Prime(const std::string& name)
    {
        // The tool builds the primer from the served copy, and Extract then lays down the partial
        // file in the data folder under the archive's own name. This has to come before Open,
        // which would otherwise start from a copy without the primer's bytes.
        std::filesystem::create_directories(data_ / "primers");
        const std::string primer = data_ / ("primers/" + name + ".primer");
        const TessarTest::ProgramRun run =
            TessarTest::RunProgram({VANTRELL_TSRTOOL, "primer", root_ / name, primer}, data_.Path());
        ASSERT_EQ(run.status, 0) << run.err;
        Tessar::ArchivePrimer extract;
        ASSERT_TRUE(extract.Extract(primer.c_str(), (data_ / name).c_str()));
    }
    uint64_t Open(const std::string& name, int32_t priority = 0)
    {
        // The handle goes into open_ and TearDown closes it, so a test must not close an archive
        // it got from here. The priority matters only where several archives hold the same name,
        // as in the patch chain.
        uint64_t archive = 0;
        EXPECT_TRUE(SFileOpenArchive((data_ / name).c_str(), priority, SFILE_OPEN_STREAMED, &archive))
            << SFileGetLastError();
        open_.push_back(archive);
        return archive;
    }
    // The ranges nginx served of the file since the last call, in order.
    std::vector<Served> NewRequests(const std::string& name)
    {
        std::vector<Served> out;
        // The whole log is read each time and seen_ marks where the last call stopped.
        const std::vector<std::string> log = nginx_->AccessLog();
        for (size_t i = seen_; i < log.size(); ++i) {
            // The space after the name ends the match, so a longer file name with the same
            // beginning is not counted.
            if (log[i].rfind("GET /" + name + " ", 0) != 0)
                continue;
            // A request without a byte range keeps the defaults and is listed as 0-0.
            Served range;
            const size_t at = log[i].find("bytes=");
            if (at != std::string::npos)
                std::sscanf(log[i].c_str() + at, "bytes=%ld-%ld", &range.first, &range.last);
            out.push_back(range);
        }
        // Moves past every line, not just those of this file: asking for one archive also discards
        // the new requests of the others.
        seen_ = log.size();
        return out;
    }
    int64_t PositionOf(uint64_t archive, const char* name)
    {
        // The position counts from the start of the archive, which is also the offset in the
        // served file, so it can be compared with the logged ranges directly.
        Tessar::ArchiveFileLocation at;
        EXPECT_TRUE(Tessar::LocateArchiveFile(archive, name, 0, &at));
        return at.position;
    }

    // Both folders are declared before the server and so are destroyed after it.
    TempFolder root_;
    TempFolder data_;
    std::unique_ptr<TestSupport::NginxServer> nginx_;
    std::vector<uint64_t> open_;
    size_t seen_ = 0;
};

} // namespace

TEST_F(StreamedLocality, PrimedArchiveOpensWithoutRequestsAndReadsFetchOnlyTheFile)
{
    // Both members are added without compression, so an offset in a member is the same offset in
    // its stored bytes.
    uint64_t archive = Create("a.tsr");
    const std::string small = Pattern(5000, 1), big = Pattern(200000, 2);
    ASSERT_TRUE(TessarTest::AddFile(archive, "small", TessarTest::Bytes(small.begin(), small.end()), 0));
    ASSERT_TRUE(TessarTest::AddFile(archive, "big", TessarTest::Bytes(big.begin(), big.end()), 0));
    ASSERT_TRUE(SFileCloseArchive(archive));
    Start({"a.tsr"});
    Prime("a.tsr");
    // Discards whatever Start and Prime caused, so the next call shows the requests of Open alone.
    NewRequests("a.tsr");

    archive = Open("a.tsr");
    EXPECT_TRUE(NewRequests("a.tsr").empty()) << "the primer holds the header and tables";
    const int64_t p = PositionOf(archive, "small");
    EXPECT_EQ(Tessar::GetFileLocalAmountInternal(archive, "small"), 0);
    const TessarTest::Bytes read = TessarTest::ReadMember(archive, "small");
    EXPECT_EQ(std::string(read.begin(), read.end()), small);
    // Only the blocks of the file's data and digests (at most two: they may straddle a block).
    const std::vector<Served> served = NewRequests("a.tsr");
    ASSERT_GE(served.size(), 1u);
    EXPECT_LE(served.size(), 2u);
    // 5000 bytes fit in one chunk, so a single 16-byte digest follows the data and the span ends
    // at p + 5016.
    for (const Served& range : served)
        EXPECT_TRUE(Within(range, Blocks(p, p + 5000 + 16))) << range.first << "-" << range.last;
    // The amount went from 0 to 1 for the member that was read, and its neighbour must not have
    // changed with it.
    EXPECT_EQ(Tessar::GetFileLocalAmountInternal(archive, "small"), 1);
    EXPECT_EQ(Tessar::GetFileLocalAmountInternal(archive, "big"), 0);

    // A plain file of the I/O stack: its own handle's ranges.
    HSFile* disk = nullptr;
    ASSERT_TRUE(SFileOpenDiskFile((data_ / "a.tsr").c_str(), File::kModeReadShared, 0, 0, &disk));
    EXPECT_TRUE(SFileIsLogicalLocalByHandle(disk, 0, 100)) << "the primed header";
    // A disk file handle knows nothing of members, so the offset must include the member's
    // position in the archive.
    const int64_t middle = PositionOf(archive, "big") + 100000;
    EXPECT_FALSE(SFileIsLogicalLocalByHandle(disk, middle, 10));
    EXPECT_EQ(SFileGetFileLocalAmount(disk, 0), 0);
    ASSERT_TRUE(SFileMakeLogicalLocalByHandle(disk, middle, 10, true, nullptr, nullptr, 0));
    EXPECT_TRUE(SFileIsLogicalLocalByHandle(disk, middle, 10));
    const std::vector<Served> fetched = NewRequests("a.tsr");
    // One request is enough at this level: the ten bytes are asked for as plain file content,
    // without the digest request a member's range needs.
    ASSERT_EQ(fetched.size(), 1u);
    EXPECT_TRUE(Within(fetched[0], Blocks(middle, middle + 10)));
    SFileCloseFile(disk);
}

TEST_F(StreamedLocality, MakeLocalFetchesWhatEachRangeNeeds)
{
    uint64_t archive = Create("a.tsr");
    const std::string big = Pattern(200000, 2), tail = Pattern(70000, 3);
    ASSERT_TRUE(TessarTest::AddFile(archive, "big", TessarTest::Bytes(big.begin(), big.end()), 0));
    ASSERT_TRUE(TessarTest::AddFile(archive, "tail", TessarTest::Bytes(tail.begin(), tail.end()), 0));
    // Random data that still compresses gives the member a sector table and spreads its sectors,
    // so a range in the middle can be local while another is not.
    const TessarTest::Bytes packed = Mixed(300000, 4);
    ASSERT_TRUE(TessarTest::AddFile(archive, "packed", packed, SFILE_FILE_COMPRESS));
    // The primer carries the last block of the data; keep the files above out of it.
    ASSERT_TRUE(TessarTest::AddFile(archive, "pad", TessarTest::Bytes(40000, 'p'), 0));
    ASSERT_TRUE(SFileCloseArchive(archive));
    Start({"a.tsr"});
    Prime("a.tsr");
    archive = Open("a.tsr");
    NewRequests("a.tsr");

    // A middle range: its chunk digests first, then its chunk, two requests.
    const int64_t big0 = PositionOf(archive, "big");
    Streaming::FetchResult result;
    // Offset 50000 lies in chunk 3, which covers 49152 to 65535. Digests follow the 200000 data
    // bytes at 16 bytes each, so that chunk's digest starts at 200000 + 48.
    ASSERT_TRUE(SFileMakeLogicalLocal(archive, "big", nullptr, 50000, 10, true, &result, nullptr, 0));
    EXPECT_EQ(result.code, 0);
    std::vector<Served> served = NewRequests("a.tsr");
    ASSERT_EQ(served.size(), 2u);
    EXPECT_TRUE(Within(served[0], Blocks(big0 + 200000 + 3 * 16, big0 + 200000 + 4 * 16))) << "the chunk's digest";
    EXPECT_TRUE(Within(served[1], Blocks(big0 + 3 * 16384, big0 + 4 * 16384))) << "the chunk that holds the range";
    // The full chunk must arrive even though ten bytes were asked for, because its digest covers
    // the chunk as a whole.
    EXPECT_LE(served[1].first, big0 + 3 * 16384);
    EXPECT_GE(served[1].last, big0 + 4 * 16384 - 1);
    EXPECT_TRUE(SFileIsLogicalLocal(archive, "big", nullptr, 50000, 10));
    // 100000 is in chunk 6, beyond the blocks that chunk 3 can touch.
    EXPECT_FALSE(SFileIsLogicalLocal(archive, "big", nullptr, 100000, 10));
    EXPECT_FALSE(SFileIsLogicalLocal(archive, "big", nullptr, 0, 200000));
    uint64_t present = 0, total = 0;
    SFileGetIsLogicalLocalAmount(archive, "big", nullptr, 0, 200000, &present, &total);
    // 200000 / 16384 rounds up to 13 chunks, so the total is 200000 + 208 = 200208.
    EXPECT_EQ(total, 200000u + 13 * 16) << "the whole file: data and digests";
    // The amount present includes the extra bytes that came with whole blocks, so it is compared
    // with the log and not with the ten bytes asked for. This holds only while the primer carries
    // no part of this member, which is what the pad ensures.
    EXPECT_EQ(int64_t(present), Overlap(served, big0, big0 + 200000 + 13 * 16));
    // What was made local is read without a request.
    HSFile* file = nullptr;
    ASSERT_TRUE(SFileOpenFile(archive, "big", 0, &file));
    char bytes[10];
    IOUnit::Seek(file, 50000, 0);
    ASSERT_TRUE(SFileReadFile(file, bytes, 10, nullptr, 0));
    EXPECT_EQ(std::string(bytes, 10), big.substr(50000, 10));
    SFileCloseFile(file);
    EXPECT_TRUE(NewRequests("a.tsr").empty());

    // The last bytes of a file: data and digests in one request.
    const int64_t tail0 = PositionOf(archive, "tail");
    // Without the wait flag the call returns early and the outcome arrives through the callback.
    // The test holds its own reference until ReleaseAndWait gives it up, and deletes the object
    // itself afterwards.
    auto* waiter = new Waiter;
    EXPECT_TRUE(SFileMakeLogicalLocal(archive, "tail", nullptr, 69990, 10, false, nullptr, waiter, 0));
    EXPECT_TRUE(waiter->ReleaseAndWait());
    delete waiter;
    served = NewRequests("a.tsr");
    ASSERT_EQ(served.size(), 1u);
    EXPECT_TRUE(Within(served[0], Blocks(tail0 + 4 * 16384, tail0 + 70000 + 5 * 16)));
    EXPECT_LE(served[0].first, tail0 + 4 * 16384);
    EXPECT_GE(served[0].last, tail0 + 70000 + 5 * 16 - 1);
    EXPECT_TRUE(SFileIsLogicalLocal(archive, "tail", nullptr, 69990, 10));

    // Beyond the end: complete at once, nothing fetched.
    waiter = new Waiter;
    // 80000 is past the 70000 bytes of the member. The callback must still complete with success,
    // or a caller waiting on an empty range would hang.
    EXPECT_TRUE(SFileMakeLogicalLocal(archive, "tail", nullptr, 80000, 5, false, nullptr, waiter, 0));
    EXPECT_TRUE(waiter->ReleaseAndWait());
    delete waiter;
    EXPECT_TRUE(SFileIsLogicalLocal(archive, "tail", nullptr, 80000, 5));
    EXPECT_TRUE(NewRequests("a.tsr").empty());

    // A compressed file whose sector table is not here: waiting cannot map the range; without
    // waiting the table's digests and the table come first, then the sectors of the range.
    const int64_t packed0 = PositionOf(archive, "packed");
    EXPECT_FALSE(SFileIsLogicalLocal(archive, "packed", nullptr, 150000, 100));
    // Asked by name with the wait flag, the call fails and must not start a fetch on the way.
    EXPECT_FALSE(SFileMakeLogicalLocal(archive, "packed", nullptr, 150000, 100, true, nullptr, nullptr, 0));
    EXPECT_TRUE(NewRequests("a.tsr").empty());
    waiter = new Waiter;
    EXPECT_TRUE(SFileMakeLogicalLocal(archive, "packed", nullptr, 150000, 100, false, nullptr, waiter, 0));
    EXPECT_TRUE(waiter->ReleaseAndWait());
    delete waiter;
    served = NewRequests("a.tsr");
    // At least one request each for the digest, the table and the sectors.
    ASSERT_GE(served.size(), 3u);
    Tessar::ArchiveFileLocation at;
    ASSERT_TRUE(Tessar::LocateArchiveFile(archive, "packed", 0, &at));
    // The digests follow the stored, compressed bytes, so their start comes from storedSize and
    // not from the 300000 bytes of content.
    const int64_t digests0 = packed0 + int64_t(at.storedSize);
    EXPECT_TRUE(Within(served[0], Blocks(digests0, digests0 + 16))) << "the table chunk's digest first";
    // The table sits at the front of the stored data, in chunk 0, and so that chunk has to be
    // verified and read first.
    EXPECT_TRUE(Within(served[1], Blocks(packed0, packed0 + 16384))) << "then the table";
    EXPECT_GE(served[1].last, packed0 + 16384 - 1);
    // 150000 falls in sector 9 (147456 to 163839) and 250000 in sector 15, whose stored bytes lie
    // well apart.
    EXPECT_TRUE(SFileIsLogicalLocal(archive, "packed", nullptr, 150000, 100));
    EXPECT_FALSE(SFileIsLogicalLocal(archive, "packed", nullptr, 250000, 100));

    // By handle with the wait flag the table may be read to map the range.
    ASSERT_TRUE(SFileOpenFile(archive, "packed", 0, &file));
    // The query does not fetch anything itself, so sector 15 is still missing until the next call
    // brings it in.
    EXPECT_FALSE(SFileIsLogicalLocalByHandle(file, 250000, 100));
    EXPECT_TRUE(SFileMakeLogicalLocalByHandle(file, 250000, 100, true, &result, nullptr, 0));
    EXPECT_TRUE(SFileIsLogicalLocalByHandle(file, 250000, 100));
    EXPECT_FALSE(NewRequests("a.tsr").empty());
    // Reading the range back shows that the sectors mapped through the table were the right ones.
    TessarTest::Bytes part(100);
    IOUnit::Seek(file, 250000, 0);
    ASSERT_TRUE(SFileReadFile(file, part.data(), 100, nullptr, 0)) << SFileGetLastError();
    EXPECT_TRUE(std::equal(part.begin(), part.end(), packed.begin() + 250000));
    SFileCloseFile(file);
}

TEST_F(StreamedLocality, SectorLocalityFollowsItsBytesAndDigests)
{
    uint64_t archive = Create("a.tsr");
    const TessarTest::Bytes packed = Mixed(200000, 5);
    ASSERT_TRUE(TessarTest::AddFile(archive, "packed", packed, SFILE_FILE_COMPRESS));
    ASSERT_TRUE(TessarTest::AddFile(archive, "pad", TessarTest::Bytes(40000, 'p'), 0));
    ASSERT_TRUE(SFileCloseArchive(archive));
    // The sector table as the served copy holds it.
    ASSERT_TRUE(SFileOpenArchive((root_ / "a.tsr").c_str(), 0, 0, &archive));
    const TessarTest::Bytes stored = TessarTest::ReadMember(archive, "packed", SFILE_OPEN_RAW);
    SFileCloseArchive(archive);
    // The first table entry is the offset of the first sector, which is also the table's length in
    // bytes: 60 / 4 gives 15 entries. Its low 16 bits are enough for a table this short.
    std::vector<uint32_t> table(stored.size() >= 4 ? (stored[0] | stored[1] << 8) / 4 : 0);
    // Checked before the copy below, whose length depends on it. 200000 bytes make 13 sectors, and
    // the table has two entries more.
    ASSERT_EQ(table.size(), 13u + 2);
    std::memcpy(table.data(), stored.data(), table.size() * 4);

    Start({"a.tsr"});
    Prime("a.tsr");
    archive = Open("a.tsr");
    HSFile* file = nullptr;
    ASSERT_TRUE(SFileOpenFile(archive, "packed", 0, &file));
    // The reader is filled by hand with the table taken from the served copy, so the check needs
    // no table from the streamed one. It keeps a pointer into the vector, which must outlive it.
    System_Tessar::SectorReader reader;
    reader.sectorOffsets = table.data();
    reader.sectorIndex = 8;
    reader.base = int64_t(SFileGetFilePosition(file));
    reader.file = file->object;
    reader.checksumBlockSize = 16384;
    EXPECT_FALSE(SFileIsSectorLocal(&reader));
    // Sector 8 covers content bytes 131072 to 147455, exactly the range requested.
    ASSERT_TRUE(SFileMakeLogicalLocalByHandle(file, 8 * 16384, 16384, true, nullptr, nullptr, 0));
    EXPECT_TRUE(SFileIsSectorLocal(&reader));
    // Sectors run from 0 to 12, so 14 has no bytes that could be missing.
    reader.sectorIndex = 14;
    EXPECT_TRUE(SFileIsSectorLocal(&reader)) << "past the sectors";
    SFileCloseFile(file);
}

TEST_F(StreamedLocality, PatchChainIsLocalOnceEveryPieceIs)
{
    // Three versions of different lengths, so a read that stops at a lower level cannot pass for
    // the final one.
    const TessarTest::Bytes base = Mixed(40000, 6), mid = Mixed(41000, 7), top = Mixed(39000, 8);
    uint64_t layer = Create("base.tsr");
    ASSERT_TRUE(TessarTest::AddFile(layer, "f", base, 0));
    ASSERT_TRUE(SFileCloseArchive(layer));
    layer = Create("p1.tsr");
    ASSERT_TRUE(TessarTest::AddFile(layer, "f", LevelImage(base, mid), 0x100000));
    ASSERT_TRUE(SFileCloseArchive(layer));
    layer = Create("p2.tsr");
    ASSERT_TRUE(TessarTest::AddFile(layer, "f", LevelImage(mid, top), 0x100000));
    ASSERT_TRUE(SFileCloseArchive(layer));
    Start({"base.tsr", "p1.tsr", "p2.tsr"});
    // Rising priorities put the patches above the base. None of these archives is primed, and the
    // log is not looked at until the pieces have been made local.
    const uint64_t low = Open("base.tsr", 100);
    Open("p1.tsr", 200);
    Open("p2.tsr", 300);

    // Asked without an archive, the name stands for the whole chain; asked with one, as below, for
    // that archive's piece alone.
    EXPECT_EQ(SFileIsFileNameLocal("f"), 0);
    ASSERT_TRUE(SFileMakeLogicalLocal(low, "f", nullptr, 0, int64_t(base.size()), true, nullptr, nullptr, 0));
    EXPECT_EQ(SFileIsFileNameLocal(low, "f"), 1);
    EXPECT_EQ(SFileIsFileNameLocal("f"), 0) << "the two patch levels are still missing";
    EXPECT_FALSE(SFileIsLogicalLocal(0, "f", nullptr, 0, 10));

    auto* waiter = new Waiter;
    // Archive 0 takes the name through the open archives. Ten bytes of the patched result are
    // enough to bring in every level, since a patched file cannot be produced from part of its
    // pieces.
    EXPECT_TRUE(SFileMakeLogicalLocal(0, "f", nullptr, 0, 10, false, nullptr, waiter, 0));
    EXPECT_TRUE(waiter->ReleaseAndWait());
    delete waiter;
    EXPECT_EQ(SFileIsFileNameLocal("f"), 1);
    EXPECT_TRUE(SFileIsLogicalLocal(0, "f", nullptr, 0, 10));
    // Clears the log before the read, so that the last check sees the read's own requests.
    NewRequests("p1.tsr");
    NewRequests("p2.tsr");
    HSFile* file = nullptr;
    ASSERT_TRUE(SFileOpenFile(0, "f", 0, &file));
    EXPECT_EQ(SFileGetFileLocalAmount(file, 0), 1);
    TessarTest::Bytes read;
    EXPECT_TRUE(TessarTest::ReadAll(file, &read)) << SFileGetLastError();
    // The base patched by p1 gives mid, and p2 turns that into top; equality shows both steps were
    // applied in order.
    EXPECT_TRUE(read == top);
    SFileCloseFile(file);
    EXPECT_TRUE(NewRequests("p2.tsr").empty()) << "the patched read finds every level local";
}
