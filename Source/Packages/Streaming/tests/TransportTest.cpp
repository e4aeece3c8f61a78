/*
 * Checks ranged downloads from the arithmetic of stored files up to whole fetches against a local
 * python server. The layout tests work on memory alone; the RangeFetchTest cases share one folder
 * and one server for the suite, where the first part of the URL path picks how the server behaves.
 * A test prepares a request, calls Fetch, and compares the bytes with the source data, or looks at
 * the log, the error record and the server's own account of requests. Policy, timeout, cookie,
 * local root and weight source are process-wide, so tests that change them set them again before
 * they end.
 */
#include "Packages/Streaming/Transport.h"

#include "System/File.h"
#include "System/Hash.h"
#include "System/Log.h"
#include "System/Strings.h"
#include "Packages/Streaming/tests/StreamingFixture.h"
#include "TestSupport/TestServers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace Vantrell;
using namespace Vantrell::Streaming;
using namespace Vantrell::Streaming::Transport;

namespace {

using StreamingTest::ErrorText;
using StreamingTest::Pattern;
using StreamingTest::ReadWhole;
using StreamingTest::Stored;
using StreamingTest::WriteWhole;

// Gives -1 when the thread has no error record, which keeps that case apart from a recorded code.
int32_t ErrorCode()
{
    const File::ErrorRecord* record = File::GetErrorRecord();
    return record ? record->code : -1;
}

// The size is a multiple of neither unit, so the ends are short: 293 chunks with 3968 bytes in the
// last, and 19 parts, split.bin.0 to split.bin.18.
constexpr size_t kFileSize = 1200000;
constexpr int32_t kMd5 = 4096;
constexpr int32_t kSplit = 65536;

class RangeFetchTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        char pattern[] = "/tmp/transporttest_XXXXXX";
        folder = ::mkdtemp(pattern);
        data = Pattern(kFileSize);
        WriteWhole(folder + "/plain.bin", data);
        const std::string stored = Stored(data, kMd5);
        WriteWhole(folder + "/digest.bin", stored);
        // A part holds 65536 / 4096 = 16 chunks with their 32-character digests, so it is 66048
        // bytes on disk. Cutting the stored form at this step keeps a chunk and its digest in the
        // same part.
        const size_t part = kSplit + (kSplit / kMd5) * 32;
        for (size_t at = 0, k = 0; at < stored.size(); at += part, ++k)
            WriteWhole(folder + "/split.bin." + std::to_string(k), stored.substr(at, part));
        server = new TestSupport::ScriptServer(std::string(VANTRELL_STREAMING_TESTS) + "/streaming_server.py",
                                               {TestSupport::ScriptFolder(), folder});
        ASSERT_TRUE(server->Start());
    }
    static void TearDownTestSuite()
    {
        delete server;
        std::system(("rm -rf '" + folder + "'").c_str());
    }
    void SetUp() override
    {
        // Set before each test because one of them switches the process to the other policy.
        SetFetchPolicy(FetchPolicy::Agent());
        list = new URL::ServerList;
        // The fixture's own reference, given back in TearDown. It keeps the list alive for
        // requests made in the test body, which are gone by then.
        list->AddRef();
    }
    void TearDown() override { list->Release(); }

    // A request for `name` below the server's folder of one behaviour.
    void Prepare(Request& request, const std::string& kind, const std::string& name,
                 const Manifests::TransportItem* item = nullptr, int32_t tries = 3)
    {
        // Requests of one test share this list, so the server of the previous call has to go
        // first. The request keeps a pointer to `item`, which must therefore outlive it.
        list->Clear();
        list->AddServer(server->Url("/" + kind + "/").c_str());
        request.SetServers(list);
        request.transport = item;
        request.name = name;
        request.url = server->Url("/" + kind + "/" + name);
        request.tries = tries;
    }
    std::string Ranges() { return TestSupport::LoopbackGet(server->Port(), "/__ranges"); }
    std::string LogText()
    {
        char path[4096];
        // The files are closed before the log is read back. The log gathers lines from all tests
        // so far, so callers search for a URL or name that belongs to their own case.
        Log::CloseFiles(0);
        if (!Log::ResolveFileName(0, "Logs/Streaming.log", path, sizeof path, false))
            return {};
        return ReadWhole(path);
    }

    static std::string folder;
    static std::string data;
    static TestSupport::ScriptServer* server;
    URL::ServerList* list = nullptr;
};

std::string RangeFetchTest::folder;
std::string RangeFetchTest::data;
TestSupport::ScriptServer* RangeFetchTest::server = nullptr;

} // namespace

TEST(StoredLayout, AlignRangeAndSplitParts)
{
    // 100 bytes from 10 bytes into the second chunk of 4096.
    int64_t first = 4096 + 10, last = 4096 + 109;
    // Bytes 4106 to 4205 lie in chunk 1, whose stored form starts after one digest at 4128 and
    // ends with its own digest at 8255. The result, 10, is how much data to skip at the front of
    // the checked chunk.
    EXPECT_EQ(Storage::AlignRange(&first, &last, 4096, 100000), 10);
    EXPECT_EQ(first, 4096 + 32);
    EXPECT_EQ(last, 2 * 4096 - 1 + 2 * 32);

    // Ending in the shorter last chunk: up to the file end plus its digest.
    first = 9000, last = 9999;
    // Byte 9000 is in chunk 2, stored from 8192 + 64 = 8256. That chunk ends with the file at
    // 9999, so three digests move the last stored byte to 10095 and not to a full chunk's end.
    Storage::AlignRange(&first, &last, 4096, 10000);
    EXPECT_EQ(first, 2 * 4096 + 64);
    EXPECT_EQ(last, 9999 + 3 * 32);

    // Across a part boundary: the tail of part 0, the head of part 1.
    const int64_t partSize = 8192 + 2 * 32;
    first = 4096, last = 12287;
    const int64_t skip = Storage::AlignRange(&first, &last, 4096, 100000);
    // The aligned range is 4128 to 12383 in the stored form. Part 0 ends at 8255, so part 1 gets
    // the rest, counted from its own start: 12383 - 8256 = 4127. The length of a part counts data
    // without digests.
    const auto parts = BuildSplitParts("f", first, last, skip, 8192, 4096, 100000);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].name, "f.0");
    EXPECT_EQ(parts[0].first, 4096 + 32);
    EXPECT_EQ(parts[0].last, partSize - 1);
    EXPECT_EQ(parts[0].length, 4096);
    EXPECT_EQ(parts[1].name, "f.1");
    EXPECT_EQ(parts[1].first, 0);
    EXPECT_EQ(parts[1].last, 4096 + 31);
    EXPECT_EQ(parts[1].length, 4096);
}

TEST(StoredLayout, CheckChunkedMD5StripsDigestsAndFindsDamage)
{
    const std::string data = Pattern(10000);
    std::string stored = Stored(data, 4096);
    // The check works in place: on success the text has lost its digests and equals the source.
    EXPECT_TRUE(URL::CheckChunkedMD5(stored, 4096));
    EXPECT_EQ(stored, data);

    std::string damaged = Stored(data, 4096);
    // Stored byte 5000 is data of the second chunk, which starts at 4128, so a check of the first
    // chunk alone would miss it.
    damaged[5000] ^= 1;
    EXPECT_FALSE(URL::CheckChunkedMD5(damaged, 4096));
    std::string empty;
    // Empty input counts as a failure, so a reply without a body cannot pass as checked data.
    EXPECT_FALSE(URL::CheckChunkedMD5(empty, 4096));
}

TEST(StoredLayout, CopyCheckedChunksCopiesTheAskedDataOut)
{
    const std::string data = Pattern(10000);
    const std::string stored = Stored(data, 4096);
    const struct {
        int64_t skip;
        int64_t length;
        int64_t result;
    } cases[] = {
        {0, 10000, 10000},   // everything
        {4000, 200, 200},    // across the first chunk boundary
        {100, 9000, 9000},   // from inside the first chunk into the last
        {9999, 1, 1},        // the last byte
        {9000, 1001, 0},     // past the data: nothing
    };
    for (const auto& c : cases) {
        // The filler shows whether anything was written: a refused copy must leave the buffer as
        // it was.
        std::string out(size_t(c.length), '-');
        EXPECT_EQ(URL::CopyCheckedChunks(stored, 4096, c.skip, reinterpret_cast<uint8_t*>(out.data()), c.length),
                  c.result)
            << c.skip;
        if (c.result > 0)
            EXPECT_EQ(out, data.substr(size_t(c.skip), size_t(c.length))) << c.skip;
        else
            EXPECT_EQ(out, std::string(size_t(c.length), '-')) << c.skip;
    }
    std::string damaged = stored;
    damaged[9000] ^= 1; // in the last chunk: the first stays uncopied too
    std::string out(100, '-');
    // The 100 bytes asked for lie in an intact chunk, yet the damage further on gives -1. All
    // chunks are checked before the first byte is copied out, and -1 stays distinct from the 0 for
    // a range past the data.
    EXPECT_EQ(URL::CopyCheckedChunks(damaged, 4096, 0, reinterpret_cast<uint8_t*>(out.data()), 100), -1);
    EXPECT_EQ(out, std::string(100, '-'));
}

TEST(TransportSettings, ResetKeepsSettingsAndCounterClamps)
{
    SetTimeoutMs(1234);
    SetCookie("n", "v");
    ResetStatistics();
    // The counter is 64 bits wide but is reported as 32, so a value above INT32_MAX must clamp and
    // not wrap to a negative one.
    GetSettings().bytesReceived.store(int64_t(INT32_MAX) + 10);
    EXPECT_EQ(GetBytesReceived(), INT32_MAX);
    ResetStatistics();
    GetSettings().AddRate(100);
    GetSettings().AddRate(300);
    // The average of the two samples, (100 + 300) / 2.
    EXPECT_EQ(GetAverageRate(), 200);
    ResetStatistics();
    EXPECT_EQ(GetBytesReceived(), 0);
    EXPECT_EQ(GetAverageRate(), 0);
    EXPECT_EQ(GetSettings().timeoutMs.load(), 1234);
    EXPECT_EQ(GetSettings().cookieName, "n");
    // The reset leaves settings alone, so the short timeout and the cookie would otherwise stay in
    // force for later tests.
    SetTimeoutMs(10000);
    SetCookie("", "");

    std::string buffer;
    TransportHttpCallback callback(16, &buffer);
    // Both ends are inclusive, so 0 to 3 has room for four bytes. Of the six that arrive, "abcd"
    // is kept and the surplus dropped; the callback reports this through `full` and still returns
    // true.
    callback.SetRange(0, 3);
    EXPECT_TRUE(callback.OnData(reinterpret_cast<const uint8_t*>("ab"), 0));
    EXPECT_EQ(callback.received, 0);
    EXPECT_FALSE(callback.full.load());
    EXPECT_TRUE(callback.OnData(reinterpret_cast<const uint8_t*>("abcdef"), 6));
    EXPECT_EQ(buffer, "abcd");
    EXPECT_TRUE(callback.full.load());
}

TEST_F(RangeFetchTest, ThreeLayoutsGiveTheSourceBytes)
{
    Manifests::TransportItem digests;
    digests.md5Size = kMd5;
    Manifests::TransportItem split = digests;
    split.splitSize = kSplit;
    // The cases cover the file's start, its end and the seams. The fifth takes 100 bytes from part
    // 0 and 200 from part 1; the last spans three whole parts and 17 bytes of a fourth.
    struct Case {
        const char* name;
        const Manifests::TransportItem* item;
        int64_t offset;
        int32_t size;
    } cases[] = {
        {"plain.bin", nullptr, 5, 100},
        {"plain.bin", nullptr, kFileSize - 10, 10},
        {"digest.bin", &digests, 4096 + 10, 100},
        {"digest.bin", &digests, kFileSize - 500, 500},
        {"split.bin", &split, kSplit - 100, 300},
        {"split.bin", &split, 0, 3 * kSplit + 17},
    };
    for (const Case& c : cases) {
        Request request;
        Prepare(request, "files", c.name, c.item);
        std::string out(size_t(c.size), '\0');
        ASSERT_TRUE(Fetch(&request, out.data(), kFileSize, c.offset, c.size)) << c.name << " " << ErrorText();
        EXPECT_EQ(out, data.substr(size_t(c.offset), size_t(c.size))) << c.name << " at " << c.offset;
    }
    const std::string ranges = Ranges();
    // The third case asked for 100 bytes from 4106, but a digest can be checked only over its
    // whole chunk, so the request on the wire covers stored bytes 4128 to 8255.
    EXPECT_NE(ranges.find("/files/digest.bin bytes=4128-8255"), std::string::npos) << ranges;
    const int64_t part = kSplit + (kSplit / kMd5) * 32;
    // The fifth case needs the last chunk of part 0, stored bytes 61920 to 66047, and the first
    // chunk of part 1, bytes 0 to 4127.
    EXPECT_NE(ranges.find("/files/split.bin.0 bytes=" + std::to_string(part - kMd5 - 32) + "-" + std::to_string(part - 1)),
              std::string::npos)
        << ranges;
    EXPECT_NE(ranges.find("/files/split.bin.1 bytes=0-" + std::to_string(kMd5 + 31)), std::string::npos) << ranges;
}

TEST_F(RangeFetchTest, ServerThatIgnoresRangeStillGivesTheRightBytes)
{
    Request request;
    Prepare(request, "ignorerange", "plain.bin");
    std::string out(1000, '\0');
    // The range starts far into the file, so taking the reply's first 1000 bytes as the answer
    // would fail the comparison.
    ASSERT_TRUE(Fetch(&request, out.data(), kFileSize, 1000000, 1000)) << ErrorText();
    EXPECT_EQ(out, data.substr(1000000, 1000));
}

TEST_F(RangeFetchTest, FailuresAreLoggedAndRecorded)
{
    Manifests::TransportItem digests;
    digests.md5Size = kMd5;
    std::string out(100, '\0');
    {
        Request request;
        Prepare(request, "corrupt", "digest.bin", &digests, 2);
        EXPECT_FALSE(Fetch(&request, out.data(), kFileSize, 0, 100));
        // A digest failure uses up a try like any other: two tries, two requests. The log line
        // still shows status 206, since the HTTP exchange itself succeeded.
        EXPECT_EQ(TestSupport::LoopbackGet(server->Port(), "/__hits?path=/corrupt/digest.bin"), "2");
        EXPECT_NE(LogText().find("    ERROR: 0 (206) - MD5 check failed - " + request.url + "\n"), std::string::npos)
            << LogText();
    }
    {
        Request request;
        Prepare(request, "files", "missing.bin");
        EXPECT_FALSE(Fetch(&request, out.data(), kFileSize, 0, 100));
        EXPECT_NE(LogText().find("DownloadURL failed - File not found - " + request.url), std::string::npos);
        EXPECT_EQ(ErrorCode(), 3);
    }
    {
        Request request;
        Prepare(request, "fail", "plain.bin");
        EXPECT_FALSE(Fetch(&request, out.data(), kFileSize, 0, 100));
        EXPECT_NE(LogText().find("    ERROR: 1 (500) - DownloadURL failed - " + request.url + "\n"), std::string::npos);
        EXPECT_NE(ErrorText().find("DownloadURL failed - " + request.url + " (500)"), std::string::npos);
    }
    {
        Request request;
        Prepare(request, "short", "plain.bin");
        EXPECT_FALSE(Fetch(&request, out.data(), kFileSize, 0, 100));
        EXPECT_NE(ErrorText().find("Downloaded smaller than expected"), std::string::npos);
    }
    // No tries, and a chunk size that cannot be laid out: nothing is sent.
    Manifests::TransportItem bad;
    // The first pair has a valid layout but no tries, the second has tries but a default item. No
    // attempt is made in either, so the record holds the general "Unknown error" text.
    for (auto [item, tries] : {std::pair<const Manifests::TransportItem*, int>{nullptr, 0}, {&bad, 3}}) {
        Request request;
        Prepare(request, "files", "never.bin", item, tries);
        EXPECT_FALSE(Fetch(&request, out.data(), kFileSize, 0, 100));
        EXPECT_NE(ErrorText().find("Unknown error"), std::string::npos);
    }
    // No other test asks for this name, so finding it in the server's list could only mean that
    // one of these two requests went out.
    EXPECT_EQ(Ranges().find("never.bin"), std::string::npos);
}

TEST_F(RangeFetchTest, SetupProgramPolicyWritesNoLogLineAndNoRate)
{
    SetFetchPolicy(FetchPolicy::Bootstrapper());
    // Earlier fetches may have left rate samples, which would spoil the check for 0 below.
    ResetStatistics();
    Request request;
    Prepare(request, "fail", "bootstrapper.bin");
    std::string out(100, '\0');
    EXPECT_FALSE(Fetch(&request, out.data(), kFileSize, 0, 100));
    EXPECT_EQ(LogText().find("bootstrapper.bin"), std::string::npos);
    // The policy silences the log, not the error record: callers can still learn why the fetch
    // failed.
    EXPECT_NE(ErrorText().find("DownloadURL failed - " + request.url), std::string::npos);
    Prepare(request, "files", "plain.bin");
    ASSERT_TRUE(Fetch(&request, out.data(), kFileSize, 0, 100));
    EXPECT_EQ(GetAverageRate(), 0);
    SetFetchPolicy(FetchPolicy::Agent());
    // The same request under the agent policy yields a rate, which shows that the 0 above came
    // from the policy and not from the transfer.
    ASSERT_TRUE(Fetch(&request, out.data(), kFileSize, 0, 100));
    EXPECT_GT(GetAverageRate(), 0);
}

TEST_F(RangeFetchTest, LocalCopyOnlyBelowItsRoot)
{
    Request request;
    // The capital letters check that the scheme is matched without regard to case. No server list
    // is set, as a local copy needs none.
    request.url = "FILE://" + folder + "/plain.bin";
    std::string out(50, '\0');
    SetLocalRoot("");
    EXPECT_FALSE(Fetch(&request, out.data(), kFileSize, 10, 50)) << "no root configured";
    SetLocalRoot(folder.c_str());
    ASSERT_TRUE(Fetch(&request, out.data(), kFileSize, 10, 50));
    EXPECT_EQ(out, data.substr(10, 50));
    // Just 10 bytes remain at that offset. A partial read counts as a failure, not as a short
    // success.
    EXPECT_FALSE(Fetch(&request, out.data(), kFileSize, kFileSize - 10, 50)) << "short read";
    // The text begins with the root but resolves to /etc/passwd, so comparing prefixes without
    // resolving the ".." steps would let it through.
    request.url = "file://" + folder + "/../" + folder.substr(folder.rfind('/') + 1) + "/../../etc/passwd";
    EXPECT_FALSE(Fetch(&request, out.data(), kFileSize, 0, 10));
    // A link below the root that leads out of it is refused.
    const std::string link = folder + "/outside.link";
    ASSERT_EQ(::symlink("/etc/passwd", link.c_str()), 0);
    // Here the path text stays below the root and the link target does not, so the decision has to
    // rest on the resolved file.
    EXPECT_FALSE(Storage::FileTransport("file://" + link).Read(out.data(), 0, 10));
    ::unlink(link.c_str());
    EXPECT_TRUE(Storage::FileTransport("file://" + folder + "/plain.bin").Read(out.data(), 0, 50));
    request.url = "ftp://x/plain.bin";
    EXPECT_FALSE(Fetch(&request, out.data(), kFileSize, 0, 10));
    // The root is process-wide; the empty value turns local copies off again for the tests that
    // follow.
    SetLocalRoot("");
}

TEST(ReceiveText, EachThreadHasItsOwnAndItGoesWithTheThread)
{
    std::string* mine = ReceiveText();
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(ReceiveText(), mine);
    std::string* other = nullptr;
    std::thread([&] {
        other = ReceiveText();
        other->assign(1000, 'x'); // freed when the thread ends (a leak check would see it)
    }).join();
    // The other thread's text is already freed, so its pointer is compared and never followed. The
    // addresses must differ because this thread's text was alive the whole time.
    EXPECT_NE(other, mine);
    // Deleting a null text must be harmless; the check is that the call returns.
    String::DeleteHeapText(nullptr);
}

TEST_F(RangeFetchTest, SilentFirstServerHandsOverToTheSecond)
{
    // A constant weight takes chance out of the choice between the two servers, so the stalling
    // one, added first, is tried first.
    URL::ServerList::SetWeightSource([] { return int32_t(50); });
    Request request;
    Prepare(request, "files", "plain.bin", nullptr, 1);
    // The request already points to this list, so servers exchanged after Prepare still apply to
    // it.
    list->Clear();
    list->AddServer(server->Url("/stall/").c_str());
    list->AddServer(server->Url("/files/").c_str());
    std::string out(100, '\0');
    EXPECT_TRUE(Fetch(&request, out.data(), kFileSize, 500, 100)) << ErrorText();
    EXPECT_EQ(out, data.substr(500, 100));
    // With one try allowed, the silent server is asked once and the fetch still moves on to the
    // next server.
    EXPECT_EQ(TestSupport::LoopbackGet(server->Port(), "/__hits?path=/stall/plain.bin"), "1");
    URL::ServerList::SetWeightSource(nullptr);
}
