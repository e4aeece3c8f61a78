/*
 * Runs range requests through a started queue against a local file server and checks how each one
 * ends: done, held by a pause, failed after retries, or cancelled. The fixture makes its queue the
 * active one, which the fetch helpers use, and loads a manifest whose record for plain.bin has an
 * empty partial file behind it. The active queue, the retry policy and the manifest outlive a
 * single test, so TearDown puts them back. The last test needs no queue and follows only the
 * ownership of completions.
 */
#include "Packages/Streaming/Queue.h"

#include "Packages/Streaming/StorageFetch.h"
#include "Packages/Streaming/tests/StreamingFixture.h"
#include "System/File.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using namespace Vantrell;
using namespace Vantrell::Streaming;
using namespace StreamingTest;

namespace {

constexpr int64_t kBlock = 16384;

// Passes the outcome to the test through a promise and deletes itself when it fires. That can
// happen on the queue's thread, so a test must take the future before it hands the object over and
// must not touch the object after giving up its own reference.
class Signal : public CompletionCallback {
public:
    void OnComplete() override
    {
        fired.set_value(success.load());
        delete this;
    }
    std::promise<bool> fired;
};

class QueueTest : public ::testing::Test {
protected:
    QueueTest() : served(12 * kBlock) {}
    void SetUp() override
    {
        ASSERT_TRUE(served.server->Start());
        // The 3 limits the failed steps of a request; the failing-server test counts on it.
        SetQueueRetryPolicy({10, 3});
        ASSERT_TRUE(queue.Start(false));
        SetActiveQueue(&queue);
    }
    void TearDown() override
    {
        // The helpers lose the queue first, so no new request can reach it through them while the
        // open ones are cancelled. The record is let go before the manifest whose tracker handed
        // it out.
        SetActiveQueue(nullptr);
        queue.CancelAll();
        record.Reset();
        DropProcessManifestInfo();
        SetQueueRetryPolicy({});
    }
    // Reads and links the served manifest, then looks up plain.bin by its local path. The base
    // folder has to be set before reading, because the path table is searched with paths below it.
    void Load(ManifestInfo& info, const std::string& kind)
    {
        info.baseFolder = local.Path();
        std::string text = served.Manifest(kind);
        ASSERT_TRUE(info.ReadDirectFileFromBuffer(text.data(), uint32_t(text.size())));
        ASSERT_TRUE(info.Link());
        const int32_t index = info.pathTable.Find((local / "plain.bin").c_str());
        record.Assign(info.storageTracker.GetOrCreateRecord(index));
        record->fileSize = int64_t(served.data.size());
        record->backingStore =
            Storage::PartialFile::Open(File::GetStack(), (local / "plain.bin").c_str(), record->fileSize, 1, nullptr);
        Storage::SetHttpSource(record.Get(), index, record->fileSize);
    }

    ServedFiles served;
    TempFolder local;
    BasicQueue queue;
    StorageFileRef record;
};

} // namespace

// The queue's thread runs the fetches; the test's thread installs the manifest for itself
// only, so the requests here use the process-wide set.
TEST_F(QueueTest, AsyncFetchFiresItsCompletionAndPresentRangesReturnAtOnce)
{
    ManifestInfo& info = *GetManifestInfo();
    Load(info, "files");
    auto* signal = new Signal;
    // Taken before the call below, since the signal may already be deleted when that call returns.
    auto fired = signal->fired.get_future();
    ASSERT_TRUE(FetchRecordRangeAsync(record, kBlock + 5, 3 * kBlock, signal, 0));
    signal->Release();
    ASSERT_EQ(fired.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(fired.get());
    // The request runs from 5 bytes into block 1 to 5 bytes into block 4. Presence is checked from
    // the start of block 1, ahead of the requested offset, because blocks are fetched whole.
    EXPECT_TRUE(record->backingStore->IsRangePresent(kBlock, 4 * kBlock));

    FetchResult result;
    // A value that no outcome in these tests uses, so an untouched result can be told from a
    // written one.
    result.code = 77;
    EXPECT_TRUE(FetchRecordRangeAndWait(record, kBlock, 3 * kBlock, &result, 0));
    EXPECT_EQ(result.code, 77) << "a present range leaves the result untouched";
    EXPECT_TRUE(FetchRecordRangeAndWait(StorageFileRef(), 0, 10, &result, 0));
    EXPECT_EQ(result.code, 0) << "a file without a record counts as present";
    EXPECT_TRUE(FetchRecordRangeAndWait(record, 4 * kBlock, 0, &result, 0)) << "zero length";

    SetActiveQueue(nullptr);
    // Block 0 was not part of the earlier request, so this range is missing, and without an active
    // queue nothing can fetch it.
    EXPECT_FALSE(FetchRecordRangeAndWait(record, 0, 10, &result, 0));
}

TEST_F(QueueTest, PausedQueueWaitsForResume)
{
    ManifestInfo& info = *GetManifestInfo();
    Load(info, "files");
    queue.Pause();
    FetchResult result;
    auto waiter = std::async(std::launch::async, [&] { return FetchRecordRangeAndWait(record, 0, kBlock, &result, 0); });
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(400)), std::future_status::timeout);
    // The timeout alone could mean a slow transfer; zero hits show that the request was never
    // sent.
    EXPECT_EQ(served.Hits("/files/plain.bin"), "0");
    queue.Resume();
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
    EXPECT_EQ(result.code, 0);
}

TEST_F(QueueTest, FailingServerEndsTheRequestAfterTheRetryLimit)
{
    ManifestInfo& info = *GetManifestInfo();
    Load(info, "fail");
    FetchResult result;
    EXPECT_FALSE(FetchRecordRangeAndWait(record, 0, kBlock, &result, 0));
    EXPECT_EQ(result.code, 2);
    // Three failed steps of two tries each (the server's maxretry).
    EXPECT_EQ(served.Hits("/fail/plain.bin"), "6");

    // Wait on the caller's thread ends too.
    queue.Pause();
    // The pause keeps the queue's own thread away from this request, so Wait has to bring it to an
    // end. The test keeps its reference until it has read the state.
    Request* request = NewRequest(record, kBlock, kBlock);
    queue.Enqueue(request);
    queue.Wait();
    EXPECT_EQ(request->state.load(), Request::kFailed);
    request->Release();
}

TEST_F(QueueTest, CancelAllWakesWaitersAtOnce)
{
    ManifestInfo& info = *GetManifestInfo();
    Load(info, "files");
    queue.Pause();
    FetchResult result;
    auto waiter = std::async(std::launch::async, [&] { return FetchRecordRangeAndWait(record, 0, kBlock, &result, 0); });
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    queue.CancelAll();
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // A cancelled wait returns true, unlike a failed one, and only code 1 tells it from a finished
    // fetch with code 0. A caller that needs the data has to look at both.
    EXPECT_TRUE(waiter.get());
    EXPECT_EQ(result.code, 1);
}

TEST(QueueRequest, ReplacedCompletionIsToldFailure)
{
    auto* first = new Signal;
    auto* second = new Signal;
    auto firstFired = first->fired.get_future();
    auto secondFired = second->fired.get_future();
    Request* request = NewRequest(StorageFileRef(), 0, 10);
    // The request takes its own reference, so the Release that follows does not fire the signal
    // and the pointer stays valid for the store below.
    request->SetCompletion(first);
    first->Release();
    // Set to true on purpose: the false received later proves that the replacement overwrites it.
    first->success.store(true);
    request->SetCompletion(second);
    second->Release();
    // Waiting zero seconds shows that the old completion fires inside SetCompletion itself, not at
    // some later point.
    ASSERT_EQ(firstFired.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_FALSE(firstFired.get());
    EXPECT_EQ(secondFired.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "held by the request";
    request->Release();
    ASSERT_EQ(secondFired.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_FALSE(secondFired.get()) << "a request without a record never completes as done";
}
