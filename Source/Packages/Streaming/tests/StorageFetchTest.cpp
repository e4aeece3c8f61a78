/*
 * Reads file ranges through FetchData, which gets missing blocks over HTTP, keeps them in a
 * partial file and serves later reads from there. The fixture installs its manifest for the test's
 * thread and opens records by file name. The tests compare the bytes with the served data and the
 * server's log of ranges with the expected transfers. The last test covers server choice by time
 * of day and starts this same program again as a child process.
 */
#include "Packages/Streaming/StorageFetch.h"

#include "Packages/Streaming/tests/StreamingFixture.h"
#include "System/File.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

using namespace Vantrell;
using namespace Vantrell::Streaming;
using namespace StreamingTest;

namespace {

constexpr int64_t kBlock = 16384;

class StorageFetchTest : public ::testing::Test {
protected:
    // The 100 extra bytes make the last block a short one, so reads up to the end of the file are
    // covered too.
    StorageFetchTest() : served(40 * kBlock + 100) {}
    void SetUp() override
    {
        ASSERT_TRUE(served.server->Start());
        // The manifest is a member and not a heap object. This reference is not given back, so
        // releases by other holders can't bring the count to zero.
        info.AddRef();
        info.baseFolder = local.Path();
        std::string text = served.Manifest();
        ASSERT_TRUE(info.ReadDirectFileFromBuffer(text.data(), uint32_t(text.size())));
        ASSERT_TRUE(info.Link());
        SetThreadManifestInfo(&info);
    }
    void TearDown() override
    {
        // The records come from the manifest's tracker, so they are released while the manifest is
        // still in place.
        for (StorageFileRef& ref : refs)
            ref.Reset();
        SetThreadManifestInfo(nullptr);
    }

    // The record of a manifest file with a fresh partial file below the local folder.
    StorageFile* Open(const std::string& name)
    {
        const int32_t index = info.pathTable.Find((local / name).c_str());
        StorageFile* record = info.storageTracker.GetOrCreateRecord(index);
        // Keeps a reference until TearDown, which is what makes the returned raw pointer usable
        // for the whole test.
        refs.emplace_back(record);
        // This is the size of the source data, also for files that are stored on the server with
        // digests or in parts.
        record->fileSize = int64_t(served.data.size());
        record->backingStore =
            Storage::PartialFile::Open(File::GetStack(), (local / name).c_str(), record->fileSize, 1, nullptr);
        Storage::SetCacheSource(record);
        Storage::SetHttpSource(record, index, record->fileSize);
        return record;
    }

    // The amount goes in as the wanted length and comes back as the length read, which is smaller
    // when the range runs past the end of the file. The buffer is sized for the full request first
    // and then cut. After a failure it holds the full length, so its content should not be used.
    bool Read(StorageFile* record, int64_t offset, int64_t amount, std::string* out)
    {
        out->assign(size_t(amount), '\0');
        if (!FetchData(record, offset, &amount, out->data()))
            return false;
        out->resize(size_t(amount));
        return true;
    }

    ServedFiles served;
    TempFolder local;
    ManifestInfo info;
    std::vector<StorageFileRef> refs;
};

} // namespace

TEST_F(StorageFetchTest, MissingBlocksAreFetchedOnceThenReadLocally)
{
    StorageFile* record = Open("plain.bin");
    std::string out;
    // Ten bytes inside a missing block fetch that block.
    ASSERT_TRUE(Read(record, 2 * kBlock + 5, 10, &out)) << ErrorText();
    EXPECT_EQ(out, served.data.substr(2 * kBlock + 5, 10));
    // Three and a half blocks from a block boundary: one aligned transfer, one unaligned piece.
    ASSERT_TRUE(Read(record, 4 * kBlock, 3 * kBlock + kBlock / 2, &out)) << ErrorText();
    EXPECT_EQ(out, served.data.substr(4 * kBlock, 3 * kBlock + kBlock / 2));
    // Across present and missing blocks, and cut at the file's end.
    ASSERT_TRUE(Read(record, kBlock, 40 * kBlock, &out)) << ErrorText();
    EXPECT_EQ(out, served.data.substr(kBlock));
    std::string ranges = served.Ranges();
    // The first line is block 2 for the ten-byte read. The next two are blocks 4 to 6 in one
    // transfer and then all of block 7, of which half was wanted. The last read starts at block 1,
    // skips the present blocks 2 and 4 to 7, and so asks for block 1, block 3, blocks 8 to 39 and
    // the final 100 bytes.
    EXPECT_EQ(ranges, "/files/plain.bin bytes=32768-49151\n"
                      "/files/plain.bin bytes=65536-114687\n"
                      "/files/plain.bin bytes=114688-131071\n"
                      "/files/plain.bin bytes=16384-32767\n"
                      "/files/plain.bin bytes=49152-65535\n"
                      "/files/plain.bin bytes=131072-655359\n"
                      "/files/plain.bin bytes=655360-655459\n");
    // Everything is present now: no more requests.
    ASSERT_TRUE(Read(record, 0, int64_t(served.data.size()), &out));
    EXPECT_EQ(out, served.data);
    ranges = served.Ranges();
    // The reads above leave out block 0, so the whole-file read may ask for it. Both searches give
    // the same position as long as it was asked for no more than once.
    EXPECT_EQ(ranges.find("bytes=0-16383"), ranges.rfind("bytes=0-16383"));
    std::string beyond;
    // A read that starts exactly at the end fails; it does not succeed with zero bytes.
    EXPECT_FALSE(Read(record, int64_t(served.data.size()), 1, &beyond));
}

TEST_F(StorageFetchTest, StoredLayoutsGiveTheSourceBytes)
{
    // The read starts 7 bytes into chunk 3 and ends in chunk 5. In the split file chunk 3 is the
    // last of part 0 and chunk 4 the first of part 1, so the read crosses from one part into the
    // next.
    for (const char* name : {"digest.bin", "split.bin"}) {
        StorageFile* record = Open(name);
        std::string out;
        ASSERT_TRUE(Read(record, 3 * kBlock + 7, 2 * kBlock, &out)) << name << ErrorText();
        EXPECT_EQ(out, served.data.substr(3 * kBlock + 7, 2 * kBlock)) << name;
    }
    const std::string ranges = served.Ranges();
    // 16 KiB chunks with 32 digest characters each; split parts of four chunks.
    EXPECT_NE(ranges.find("/files/digest.bin bytes=" + std::to_string(3 * (kBlock + 32)) + "-"), std::string::npos)
        << ranges;
    // A stored chunk takes 16384 + 32 = 16416 bytes, so chunk 3 covers bytes 49248 to 65663 of
    // part 0. In part 1 the offsets start again at 0.
    EXPECT_NE(ranges.find("/files/split.bin.0 bytes=" + std::to_string(3 * (kBlock + 32)) + "-" +
                          std::to_string(4 * (kBlock + 32) - 1)),
              std::string::npos)
        << ranges;
    EXPECT_NE(ranges.find("/files/split.bin.1 bytes=0-" + std::to_string(kBlock + 32 - 1)), std::string::npos)
        << ranges;
}

TEST_F(StorageFetchTest, FullPoolFailsTheUnalignedRead)
{
    StorageFile* record = Open("plain.bin");
    Storage::ChunkPool& pool = info.storageTracker.Pool();
    // The two runs together use up the pool, which an unaligned read needs for its whole-block
    // buffer. A return of 0 would mean that nothing was allocated.
    const uint32_t most = pool.AllocateLongestRun(127);
    const uint32_t last = pool.AllocateLongestRun(1);
    ASSERT_NE(most, 0u);
    ASSERT_NE(last, 0u);
    std::string out;
    EXPECT_FALSE(Read(record, 10, 10, &out));
    EXPECT_NE(ErrorText().find("FetchData - fail to fetch remote unaligned data: offset 10 amount 10"), std::string::npos);
    pool.FreeRun(most);
    pool.FreeRun(last);
    // The same read works once the runs are back, so the failure left nothing behind in the record
    // or the pool.
    EXPECT_TRUE(Read(record, 10, 10, &out));
}

TEST_F(StorageFetchTest, FailingServerIsDeactivatedWhenAllowed)
{
    ManifestInfo failing;
    failing.AddRef();
    failing.baseFolder = local.Path();
    std::string text = served.Manifest("fail");
    // The 12 is the length of the replaced line, with its tab and line end. The line is put back
    // with candeactivate=1 after it, which permits the server to be switched off.
    text.replace(text.find("\tmaxretry=2\n"), 12, "\tmaxretry=2\n\tcandeactivate=1\n");
    ASSERT_TRUE(failing.ReadDirectFileFromBuffer(text.data(), uint32_t(text.size())));
    ASSERT_TRUE(failing.Link());
    // FetchData works with the thread's manifest, so the fixture's own is swapped out until the
    // end of the test.
    SetThreadManifestInfo(&failing);
    const int32_t index = failing.pathTable.Find((local / "plain.bin").c_str());
    StorageFileRef record(failing.storageTracker.GetOrCreateRecord(index));
    record->fileSize = int64_t(served.data.size());
    record->backingStore =
        Storage::PartialFile::Open(File::GetStack(), (local / "plain.bin").c_str(), record->fileSize, 1, nullptr);
    Storage::SetHttpSource(record.Get(), index, record->fileSize);
    std::string out;
    EXPECT_FALSE(Read(record.Get(), 0, kBlock, &out));
    EXPECT_EQ(served.Hits("/fail/plain.bin"), "2") << "maxretry tries";
    EXPECT_EQ(failing.servers["s1"].active, 0);
    // The server leaves the list that choices are made from as well as losing its active flag, so
    // the second read fails without sending a request.
    EXPECT_EQ(failing.serverList->Size(), 0u);
    EXPECT_FALSE(Read(record.Get(), 0, kBlock, &out));
    EXPECT_EQ(served.Hits("/fail/plain.bin"), "2") << "a deactivated server is not chosen again";
    // The record belongs to the local manifest's tracker and must go before that manifest does.
    // The thread's pointer is then moved back, so it doesn't refer to a destroyed object.
    record.Reset();
    SetThreadManifestInfo(&info);
}

// Two servers whose slots give each the whole weight for half of the day. The program runs
// itself under faketime at two times of day; the child checks the choice.
TEST(ChooseServer, FollowsTheTimeSlotsOfTheDay)
{
    // Set only for the child process, so it decides which of the two roles this run plays.
    const char* expected = std::getenv("STREAMING_EXPECT_SERVER");
    if (expected) {
        ManifestInfo info;
        info.AddRef();
        TempFolder folder;
        info.baseFolder = folder.Path();
        // Usage 0 takes a server out during its slot, so each server is tied to the slot in which
        // it must not be used. At 03:00 the night slot, which runs past midnight, rules out the
        // server named day and leaves night; at 12:30 it is the other way round.
        std::string text = "version=2\n"
                           "timeslot=night\n\tstarttime=20:00\n\tendtime=8:00\n\tusage=0\n"
                           "timeslot=day\n\tstarttime=8:00\n\tendtime=20:00\n\tusage=0\n"
                           "server=day\n\tlocation=http://day/\n\ttimeslotid=night\n"
                           "server=night\n\tlocation=http://night/\n\ttimeslotid=day\n";
        ASSERT_TRUE(info.ReadDirectFileFromBuffer(text.data(), uint32_t(text.size())));
        ASSERT_TRUE(info.Link());
        // The choice is weighted, so a single draw could be right by luck; twenty equal results
        // make a leftover weight on the other server very unlikely.
        for (int i = 0; i < 20; ++i)
            EXPECT_EQ(Storage::ChooseServer(&info, {}), expected);
        EXPECT_EQ(info.servers[std::string(expected).substr(7, std::string(expected).size() - 8)].uses, 20);
        return;
    }
    char self[4096];
    // readlink does not end the text with a null, so one byte is held back for it.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    for (auto [when, server] : {std::pair<const char*, const char*>{"2026-06-01 03:00:00", "http://night/"},
                                {"2026-06-01 12:30:00", "http://day/"}}) {
        // UTC keeps the slot times and the faked clock in the same zone. The link order check is
        // off because faketime preloads a library ahead of the AddressSanitizer runtime. The
        // filter limits the child to this test.
        const std::string command = std::string("TZ=UTC ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0 STREAMING_EXPECT_SERVER=") + server + " faketime '" + when +
                                    "' '" + self + "' --gtest_filter=ChooseServer.* > /dev/null 2>&1";
        // The child's output is discarded, so a wrong choice shows only as a nonzero exit status.
        EXPECT_EQ(std::system(command.c_str()), 0) << when;
    }
}
