/*
 * Checks that ordinary File calls on paths under a data folder reach files that a manifest
 * describes and a test server holds. The fixture publishes the manifest, each of its tests starts
 * streaming itself, and the data then passes from the server through the partial files on disk to
 * the reader. Results are compared with the served bytes, and the server's request log shows what
 * was fetched and what was already present. The startup policy must be set before the start, and
 * it and the write switches outlast a single call. The final test runs this program again as a
 * child process.
 */
#include "Packages/Streaming/Filestack_Streaming/Streaming.h"

#include "Packages/Streaming/Transport.h"
#include "Packages/Streaming/tests/StreamingFixture.h"
#include "System/File.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <thread>
#include <unistd.h>

using namespace Vantrell;
using namespace Vantrell::Streaming;
using namespace StreamingTest;

namespace {

// The size of a block, in bytes, in which presence is tracked and data is requested. Offsets below
// are written as multiples of it.
constexpr int64_t kBlock = 16384;

// Gives an empty string when the folder cannot be read or its path does not fit the buffer.
std::string Cwd()
{
    char buffer[4096];
    return ::getcwd(buffer, sizeof buffer) ? buffer : "";
}

// Reads the whole file through the file stack in pieces.
std::string ReadThroughStack(const std::string& path, uint32_t piece = 1 << 20)
{
    File::Handle* handle = nullptr;
    // Failures come back as text in place of the content, so a comparison with the source fails
    // and prints the reason.
    if (!File::Open(path.c_str(), File::kModeReadExisting, &handle))
        return "<open failed>";
    File::FileInfo info;
    File::GetFileInfoByHandle(handle, &info);
    std::string out(size_t(info.size), '\0');
    for (uint64_t at = 0; at < info.size;) {
        // The last piece is cut at the end of the file. The fixture's files hold 328680 bytes, so
        // the default piece reads one in a single call, while pieces of 100 bytes take 3287 calls.
        uint32_t length = uint32_t(std::min<uint64_t>(piece, info.size - at));
        // The call writes back how much it read, and the loop moves on by that amount. A count of
        // zero is treated as a failure, because otherwise the loop would not end.
        if (!File::ReadEx(handle, out.data() + at, int64_t(at), &length) || length == 0) {
            File::Close(handle);
            return "<read failed at " + std::to_string(at) + ">";
        }
        at += length;
    }
    File::Close(handle);
    return out;
}

class LayerTest : public ::testing::Test {
protected:
    // Twenty whole blocks and a tail of 1000 bytes, so that reads also meet a last block that is
    // not full.
    LayerTest() : served(20 * kBlock + 1000) {}
    void SetUp() override
    {
        ASSERT_TRUE(served.server->Start());
        SetStartupPolicy(StartupPolicy::Agent());
        // A folder entry, a file in a folder only the manifest knows, and the three layouts.
        manifest = served.Manifest() + "file=only/in/manifest.bin\n\tname=plain.bin\n\tsize=" +
                   std::to_string(served.data.size()) + "\n\tfileversion=1\n" + "file=emptyfolder\n\tsize=0\n";
        manifestName = "prod-1-" + Md5Hex(manifest) + ".mfil";
        WriteWhole(served.root / manifestName, manifest);
        url = served.server->Url("/files/" + manifestName);
    }
    // Some tests have already shut streaming down by then, so this relies on a second shutdown
    // doing no harm.
    void TearDown() override { ShutdownStreaming(); }

    // Left to the tests rather than to SetUp, so that they can change the url, the policy or the
    // manifest first. It can be called again after a shutdown.
    bool Start(const char* alternate = nullptr)
    {
        return InitializeStreaming(url.c_str(), data.Path().c_str(), nullptr, alternate);
    }

    ServedFiles served;
    TempFolder data;
    std::string manifest;
    std::string manifestName;
    std::string url;
};

} // namespace

TEST_F(LayerTest, StreamedReadsGiveTheSourceAndFetchOnlyMissingBlocks)
{
    const std::string cwd = Cwd();
    ASSERT_TRUE(Start()) << ErrorText();
    EXPECT_EQ(Cwd(), cwd) << "the working directory never changes";
    EXPECT_TRUE(IsStreamedFile((data / "plain.bin").c_str()));
    EXPECT_FALSE(IsStreamedFile((data / "other.bin").c_str()));
    for (const char* name : {"plain.bin", "digest.bin", "split.bin"})
        EXPECT_EQ(ReadThroughStack(data / name), served.data) << name << " " << ErrorText();
    const std::string ranges = served.Ranges();
    // Every request is a span of whole 16 KiB blocks (the last one cut at the file's end).
    std::istringstream lines(ranges);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(".mfil") != std::string::npos)
            continue;
        const size_t eq = line.find("bytes=");
        ASSERT_NE(eq, std::string::npos) << line;
        const int64_t first = std::stoll(line.substr(eq + 6));
        // In the served form with digests each block is followed by 32 more bytes. Block 3
        // therefore starts at 3 x 16384 = 49152 in plain.bin, but at 3 x 16416 = 49248 in the
        // others.
        const int64_t stride = line.find("plain.bin") != std::string::npos ? kBlock : kBlock + 32;
        const int64_t inPart = line.find("split.bin.") != std::string::npos ? first % (4 * stride) : first;
        EXPECT_EQ(inPart % stride, 0) << line;
    }
    EXPECT_NE(ranges.find("/files/split.bin.0 bytes=0-"), std::string::npos) << ranges;
    EXPECT_NE(ranges.find("/files/split.bin.1 bytes=0-"), std::string::npos) << ranges;

    // Read again, and again after a fresh start on the same folder: no request.
    for (const char* name : {"plain.bin", "digest.bin", "split.bin"})
        EXPECT_EQ(ReadThroughStack(data / name), served.data) << name;
    // What is present must be recorded in the data folder, since the state in memory goes away
    // here and the next start has to find it again.
    ShutdownStreaming();
    EXPECT_FALSE(IsStreamedFile((data / "plain.bin").c_str()));
    ASSERT_TRUE(Start()) << ErrorText();
    for (const char* name : {"plain.bin", "digest.bin", "split.bin"})
        EXPECT_EQ(ReadThroughStack(data / name), served.data) << name;
    std::string after = served.Ranges();
    // Cuts off the requests seen before the second round. The restart may ask for the manifest
    // again, so only names with .bin count as a fetch.
    after.erase(0, ranges.size());
    EXPECT_EQ(after.find(".bin"), std::string::npos) << after;
}

TEST_F(LayerTest, HandlesFoldersListingsWritesAndDeletes)
{
    ASSERT_TRUE(Start()) << ErrorText();
    const std::string plain = data / "plain.bin";
    File::Handle* first = nullptr;
    File::Handle* second = nullptr;
    ASSERT_TRUE(File::Open(plain.c_str(), File::kModeReadExisting, &first));
    ASSERT_TRUE(File::Open(plain.c_str(), File::kModeReadExisting, &second));
    EXPECT_EQ(first, second) << "two opens share one handle";
    EXPECT_TRUE(IsStreamedHandle(first));

    // Opening a file fetches nothing, so block 0 is absent until the write below marks it.
    EXPECT_EQ(IsFileRangeLocal(first, 0, kBlock), 0);
    // Writes fail until allowed; mark-only marks without writing.
    const std::string bytes(kBlock, 'w');
    EXPECT_FALSE(File::WriteExBuffer(first, bytes.data(), 0, uint32_t(kBlock)));
    SetWritesAllowed(true);
    // With this switch on, the write succeeds and block 0 counts as present although its bytes
    // were not stored. The content of that block is therefore not read in this test.
    SetMarkOnlyWrites(true);
    EXPECT_TRUE(File::WriteExBuffer(first, bytes.data(), 0, uint32_t(kBlock)));
    EXPECT_EQ(IsRangeLocalByPath(plain.c_str(), 0, kBlock), 1);
    EXPECT_EQ(IsRangeLocalByPath(plain.c_str(), kBlock, kBlock), 0);
    EXPECT_EQ(IsFileRangeLocal(first, 0, kBlock), 1);
    // The range covers two blocks and only the first is marked, so the answer is 16384 and not
    // 32768.
    EXPECT_EQ(GetPresentBytesInRange(first, 0, 2 * kBlock), uint64_t(kBlock));
    SetMarkOnlyWrites(false);
    // A real write this time: block 1 is stored and marked, and the read that follows gets it from
    // the disk without a request.
    EXPECT_TRUE(File::WriteExBuffer(first, bytes.data(), kBlock, uint32_t(kBlock)));
    std::string back(kBlock, '\0');
    uint32_t length = uint32_t(kBlock);
    ASSERT_TRUE(File::ReadEx(first, back.data(), kBlock, &length));
    EXPECT_EQ(back, bytes);
    EXPECT_EQ(served.Ranges().find("plain.bin"), std::string::npos) << "nothing was fetched";
    SetWritesAllowed(false);

    // A streamed path in use cannot be deleted.
    EXPECT_FALSE(File::Delete(plain.c_str()));
    EXPECT_EQ(File::GetLastError(), File::kErrorFailure);
    // The handle was opened twice, so it takes two closes to end it. Until then both pointers stay
    // valid.
    EXPECT_TRUE(File::Close(first));
    EXPECT_TRUE(IsStreamedHandle(second)) << "the first close keeps it open";
    EXPECT_TRUE(File::Close(second));
    EXPECT_FALSE(IsStreamedHandle(second));
    // Without a live record the partial file goes.
    ASSERT_TRUE(File::LocalExists(plain.c_str()));
    EXPECT_TRUE(File::Delete(plain.c_str()));
    EXPECT_FALSE(File::LocalExists(plain.c_str()));

    // Size 0 is a folder; a folder only the manifest knows lists its files and subfolders.
    EXPECT_EQ(File::GetFileType((data / "emptyfolder").c_str()), File::kTypeDirectory);
    File::FileInfo info;
    ASSERT_TRUE(File::GetFileInfo((data / "emptyfolder").c_str(), &info));
    EXPECT_EQ(info.type, File::kTypeDirectory);
    ASSERT_TRUE(File::GetFileInfo((data / "digest.bin").c_str(), &info));
    // The size comes from the manifest, as nothing of this file has been fetched yet.
    EXPECT_EQ(info.size, served.data.size());
    std::vector<std::pair<std::string, bool>> listed;
    // The lambda captures nothing, so it can be passed as a plain function pointer, and the list
    // travels through the entry's context. Names are copied into strings, so the list does not
    // depend on the entry afterwards.
    auto collect = [](const File::DirectoryEntry& entry) {
        static_cast<std::vector<std::pair<std::string, bool>>*>(entry.context)->emplace_back(entry.name, entry.isDirectory);
        return true;
    };
    ASSERT_TRUE(File::ProcessDirectory((data / "only").c_str(), &listed, collect, false));
    EXPECT_EQ(listed, (std::vector<std::pair<std::string, bool>>{{"in", true}}));
    listed.clear();
    ASSERT_TRUE(File::ProcessDirectory((data / "only/in").c_str(), &listed, collect, false));
    EXPECT_EQ(listed, (std::vector<std::pair<std::string, bool>>{{"manifest.bin", false}}));
    // digest.bin exists on disk (its partial file) and in the manifest: listed once.
    ReadThroughStack(data / "digest.bin", 100);
    listed.clear();
    ASSERT_TRUE(File::ProcessDirectory(data.Path().c_str(), &listed, collect, false));
    // The pair also demands that the entry is a file; a second listing from the other source would
    // make the count 2.
    EXPECT_EQ(std::count(listed.begin(), listed.end(), std::make_pair(std::string("digest.bin"), false)), 1);

    // Plain files still pass through.
    const std::string other = data / "other.txt";
    WriteWhole(other, "local");
    EXPECT_FALSE(IsStreamedFile(other.c_str()));
    File::Handle* plainHandle = nullptr;
    ASSERT_TRUE(File::Open(other.c_str(), File::kModeReadExisting, &plainHandle));
    EXPECT_FALSE(IsStreamedHandle(plainHandle));
    // A plain handle has no record of present blocks, so the answer is the largest 64-bit value
    // and not the 5 bytes asked for. Callers have to treat it as a special value and not add it
    // up.
    EXPECT_EQ(GetPresentBytesInRange(plainHandle, 0, 5), UINT64_MAX) << "all of a plain file is present";
    EXPECT_TRUE(File::Flush(plainHandle));
    File::Close(plainHandle);
}

TEST_F(LayerTest, DestroyedHandleTableFreesOpenHandlesAndIsMadeAgain)
{
    ASSERT_TRUE(Start()) << ErrorText();
    const std::string plain = data / "plain.bin";
    File::Handle* handle = nullptr;
    ASSERT_TRUE(File::Open(plain.c_str(), File::kModeReadExisting, &handle));
    ASSERT_TRUE(IsStreamedHandle(handle));
    DestroyFileTable(); // frees the handle, which is not used again
    // The pointer now refers to freed memory, so this query must be answered without looking at
    // what it points to.
    EXPECT_FALSE(IsStreamedHandle(handle));
    EXPECT_EQ(ReadThroughStack(plain), served.data) << "a new open makes a new table";
}

TEST_F(LayerTest, StreamRangesFetchAtTheStreamBaseAndStopAtItsEnd)
{
    ASSERT_TRUE(Start()) << ErrorText();
    const std::string plain = data / "plain.bin";
    File::Handle* file = nullptr;
    ASSERT_TRUE(File::Open(plain.c_str(), File::kModeReadExisting, &file));
    // A stream of two and a half blocks starting at block 3 of the file.
    const StreamExtent stream{file, 3 * kBlock, 2 * kBlock + kBlock / 2};

    EXPECT_FALSE(FetchStreamRange({file, 0, 0}, 0, kBlock, true, nullptr, nullptr, 0)) << "empty stream";
    EXPECT_FALSE(FetchStreamRange(stream, stream.size + 1, 1, true, nullptr, nullptr, 0)) << "beyond its end";

    // Waiting: the last half block of the stream, asked with a length far past its end.
    FetchResult result;
    // Stream offset 2 x 16384 is file offset 81920. Only 8192 bytes are left before the stream
    // ends at 90112, so the length is cut to that.
    EXPECT_TRUE(FetchStreamRange(stream, 2 * kBlock, 100 * kBlock, true, &result, nullptr, 0));
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(IsFileRangeLocal(file, 5 * kBlock, kBlock / 2), 1);
    // The check starts at block 6. The second half of block 5 lies outside the stream too, but may
    // arrive with its block, so it is left unchecked.
    EXPECT_EQ(IsFileRangeLocal(file, 6 * kBlock, 1), 0) << "nothing past the stream is fetched";
    EXPECT_EQ(IsFileRangeLocal(file, 3 * kBlock, kBlock), 0);

    // Not waiting: the completion reports the first block of the stream.
    struct Done : CompletionCallback {
        std::atomic<int>* calls;
        std::atomic<bool>* ok;
        void OnComplete() override
        {
            // Stored before the call is counted: once the waiting loop sees the count, the result
            // is already in place.
            ok->store(success.load());
            calls->fetch_add(1);
            delete this;
        }
    };
    std::atomic<int> calls{0};
    std::atomic<bool> ok{false};
    auto* done = new Done;
    done->calls = &calls;
    done->ok = &ok;
    EXPECT_TRUE(FetchStreamRange(stream, 0, kBlock, false, nullptr, done, 0));
    // From here on the completion may have deleted the object, so the test looks only at the two
    // atomics.
    done->Release();
    // Waits at most five seconds, so a completion that does not come fails the check below instead
    // of hanging the test.
    for (int i = 0; i < 500 && calls.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(ok.load());
    EXPECT_EQ(IsFileRangeLocal(file, 3 * kBlock, kBlock), 1);
    File::Close(file);
}

TEST_F(LayerTest, ServerListTextNamesServersWithTimeSlots)
{
    manifest += "timeslot=t1\n\tstarttime=1:00\n\tendtime=2:00\n\tusage=5\n"
                "timeslot=t2\n\tstarttime=3:00\n\tendtime=4:00\n\tusage=5\n"
                "server=slotted\n\tlocation=http://127.0.0.1:1/\n\ttimeslotid=t1\n\ttimeslotid=t2\n";
    // The added lines change the digest, so the manifest gets a new name, a new file and a new url
    // before the start.
    manifestName = "prod-2-" + Md5Hex(manifest) + ".mfil";
    WriteWhole(served.root / manifestName, manifest);
    url = served.server->Url("/files/" + manifestName);
    ASSERT_TRUE(Start()) << ErrorText();
    const std::string text = FormatServerList();
    // A search backwards from position 0 can match only at the very start, which makes this a test
    // for a prefix.
    EXPECT_EQ(text.rfind("b,", 0), 0u) << text;
    EXPECT_NE(text.find(",slotted,2,1"), std::string::npos) << text;
    EXPECT_EQ(text.find(",s1,"), std::string::npos) << "servers without time slots are left out";
    std::vector<ManifestInfo::ServerSummary> servers;
    ManifestInfo::GetServerList(&servers);
    EXPECT_EQ(servers, (std::vector<ManifestInfo::ServerSummary>{{"http://127.0.0.1:1/", 2, 0, "slotted"}}));
}

TEST(ManifestTags, OnlyFilesOfTheWantedTagsStayActive)
{
    ManifestInfo info;
    info.AddRef();
    TempFolder folder;
    info.baseFolder = folder.Path();
    std::string text = "file=a\n\tsize=1\n\ttag=enUS\nfile=b\n\tsize=1\n\ttag=deDE\nfile=c\n\tsize=1\n"
                       "file=d\n\tsize=1\n\ttag=enUS\n\ttag=x\n";
    ASSERT_TRUE(info.ReadDirectFileFromBuffer(text.data(), uint32_t(text.size())));
    // Despite its name this call decides which entries stay listed. An entry stays when all of its
    // tags are wanted: a matches, c has no tags, b has another one, and d is dropped because x is
    // not wanted even though enUS is.
    ForEachFile(&info, {"enUS"});
    std::string active;
    for (const auto& [index, entry] : info.files)
        if (entry.listed)
            active += entry.name;
    EXPECT_EQ(active, "ac");
    EXPECT_TRUE(SetFilePath(&info, (folder / "a").c_str(), "sp/"));
    EXPECT_EQ(FindInactiveFileByPath(&info, (folder / "b").c_str())->name, "b");
    EXPECT_EQ(FindInactiveFileByPath(&info, (folder / "a").c_str()), nullptr) << "a is active";
    EXPECT_EQ(FindFileEntry(&info, (folder / "a").c_str())->path, "sp/");
    // A path that the manifest does not know is reported as a failure and not added.
    EXPECT_FALSE(SetFilePath(&info, (folder / "zz").c_str(), "sp/"));
}

TEST_F(LayerTest, AlternateCopyStandsInForAnUnreachableManifest)
{
    const std::string alternate = data / "copy.mfil";
    ASSERT_TRUE(Start(alternate.c_str())) << ErrorText();
    EXPECT_FALSE(IsAlternateManifest());
    const std::string copy = ReadWhole(alternate);
    EXPECT_NE(copy.find("file="), std::string::npos) << "a good start rewrites the copy";
    ShutdownStreaming();

    // Only the address of the manifest changes. The servers named inside the copy still work, so
    // the data can be fetched as before.
    url = served.server->Url("/fail/" + manifestName);
    ASSERT_TRUE(Start(alternate.c_str())) << ErrorText();
    EXPECT_TRUE(IsAlternateManifest());
    EXPECT_EQ(ReadThroughStack(data / "plain.bin"), served.data);
    ShutdownStreaming();
    EXPECT_FALSE(IsStreamedFile((data / "plain.bin").c_str()));
    // With streaming shut down every range counts as local, even for a path that does not exist.
    EXPECT_EQ(IsRangeLocalByPath((data / "anything").c_str(), 0, 10), 1);
}

TEST_F(LayerTest, SetupProgramPolicyStartsToo)
{
    SetStartupPolicy(StartupPolicy::Bootstrapper());
    // A marker value put into the received counter before the start. The check is for at least
    // this much, because the start itself may add to it.
    Transport::GetSettings().bytesReceived.store(12345);
    ASSERT_TRUE(Start()) << ErrorText();
    EXPECT_GE(Transport::GetBytesReceived64(), 12345) << "the counters are kept";
    EXPECT_EQ(ReadThroughStack(data / "split.bin"), served.data);
    ShutdownStreaming();
    SetStartupPolicy(StartupPolicy::Agent());
    ASSERT_TRUE(Start()) << ErrorText();
    // The zero has to be exact, so it also shows that the earlier reads are no longer counted.
    EXPECT_EQ(Transport::GetBytesReceived64(), 0) << "the agent zeroes them";
}

TEST_F(LayerTest, ThreadsReadingOneFileAtRandomGetTheSource)
{
    ASSERT_TRUE(Start()) << ErrorText();
    const std::string path = data / "digest.bin";
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            // Seeding with the thread's number gives each thread its own sequence, the same on
            // every run.
            std::mt19937 random{uint32_t(t)};
            // Opens of one path share a handle, so the threads read through the same one at the
            // same time while blocks are still arriving.
            File::Handle* handle = nullptr;
            if (!File::Open(path.c_str(), File::kModeReadExisting, &handle)) {
                // Failures are counted in an atomic and checked once after the join, so the
                // threads themselves make no assertions.
                ++wrong;
                return;
            }
            for (int i = 0; i < 20; ++i) {
                const int64_t offset = int64_t(random() % served.data.size());
                // Between 1 and 40000 bytes, cut at the end of the file: from offset 328000 at
                // most 680 remain. The longest reads touch up to four blocks, so neighbouring
                // reads overlap in blocks being fetched.
                uint32_t length = uint32_t(std::min<int64_t>(1 + random() % 40000, int64_t(served.data.size()) - offset));
                std::string out(length, '\0');
                if (!File::ReadEx(handle, out.data(), offset, &length) ||
                    out != served.data.substr(size_t(offset), length))
                    ++wrong;
            }
            File::Close(handle);
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0) << ErrorText();
}

// A flush of a handle that is not streamed reaches the disk while streaming runs: the program
// runs itself under strace, once flushing and once not, and counts the fsync calls.
TEST(LayerFlush, PlainHandleFlushReachesTheDisk)
{
    // This branch is the child's part. The variable is set only by the command built below, and
    // returning here keeps the child from starting children of its own.
    if (const char* mode = std::getenv("STREAMING_FLUSH_MODE")) {
        TempFolder folder;
        // The manifest is read from a local file, and no data of f.bin is asked for, so the server
        // it names is not needed.
        WriteWhole(folder / "m.txt", "version=2\nserver=s\n\tlocation=http://127.0.0.1:1/\nfile=f.bin\n\tsize=10\n");
        ASSERT_TRUE(InitializeStreaming((folder / "m.txt").c_str(), folder.Path().c_str(), nullptr, nullptr));
        File::Handle* handle = nullptr;
        ASSERT_TRUE(File::Open((folder / "plain.txt").c_str(), File::kModeCreateWrite, &handle));
        ASSERT_TRUE(File::WriteExBuffer(handle, "text", 0, 4));
        if (std::string(mode) == "flush") {
            EXPECT_TRUE(File::Flush(handle));
        }
        File::Close(handle);
        ShutdownStreaming();
        return;
    }
    char self[4096];
    // readlink does not add a terminating null, so one byte is kept free for it.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    TempFolder traces;
    auto count = [&](const char* mode) {
        const std::string trace = traces / mode;
        // The filter makes the child run just this test, and -f makes strace follow its threads.
        // Leak detection is switched off because it does not work in a traced process and would
        // fail the run.
        const std::string command = std::string("ASAN_OPTIONS=detect_leaks=0 STREAMING_FLUSH_MODE=") + mode +
                                    " strace -f -e trace=fsync -o '" + trace + "' '" + self +
                                    "' --gtest_filter=LayerFlush.* > /dev/null 2>&1";
        // A failed assertion in the child gives a non-zero exit status, so its checks count here
        // although its output is thrown away.
        EXPECT_EQ(std::system(command.c_str()), 0) << mode;
        const std::string text = ReadWhole(trace);
        size_t calls = 0;
        // The opening bracket matters: a call that strace splits in two is resumed on a line
        // without it, so it is counted once.
        for (size_t at = text.find("fsync("); at != std::string::npos; at = text.find("fsync(", at + 1))
            ++calls;
        return calls;
    };
    // Other parts of the run may call fsync as well, so the run without the flush serves as the
    // baseline and only the difference is tested.
    EXPECT_GT(count("flush"), count("noflush"));
}
