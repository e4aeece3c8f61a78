/*
 * Drives a storage tracker with its background thread, the pool that lends it buffers, and the
 * partial files it writes into. The first test follows one block from a pool run through a
 * record's pending list to disk, then stops the thread and drops the record. The others check the
 * pool's slot arithmetic and what a stop does to half-written blocks. Threads are counted by name
 * through /proc, so this needs Linux.
 */
#include "Packages/Streaming/ManifestInfo.h"
#include "Packages/Streaming/StorageTracker.h"

#include "System/File.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <thread>

using namespace Vantrell;

namespace {

int CountThreadsNamed(const std::string& name)
{
    int count = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    // A failed opendir ends the loop at once and gives 0. A thread that exits during the scan has
    // no readable comm file and is skipped.
    while (dirent* entry = tasks ? ::readdir(tasks) : nullptr) {
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string line;
        if (std::getline(comm, line) && line == name)
            ++count;
    }
    if (tasks)
        ::closedir(tasks);
    return count;
}

} // namespace

TEST(StorageTracker, StorageThreadWritesQueuedChunksAndIsJoinedByStop)
{
    char pattern[] = "/tmp/trackertest_XXXXXX";
    ASSERT_TRUE(::mkdtemp(pattern));
    const std::string path = std::string(pattern) + "/f.bin";
    // Linux keeps 15 characters of a thread name, so comm reads "Streaming Stora"; the full name
    // would never match.
    const std::string shortName = std::string("Streaming Storage Thread").substr(0, 15);
    // Other tests of the program may leave the process's own storage thread running.
    const int before = CountThreadsNamed(shortName);
    {
        Storage::StorageTracker tracker;
        ASSERT_TRUE(Streaming::StartStorageThread(&tracker));
        ASSERT_TRUE(Streaming::StartStorageThread(&tracker)) << "a running thread is kept";
        // The new thread's name may show up late, so this polls for about a second at most. The
        // exact before + 1 below also proves that the second start added no thread.
        for (int i = 0; i < 500 && CountThreadsNamed(shortName) == before; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(CountThreadsNamed(shortName), before + 1);

        Streaming::StorageFileRef record(tracker.GetOrCreateRecord(3));
        EXPECT_EQ(tracker.FindRecord(3), record.Get());
        record->fileSize = 2 * Storage::kBlockSize;
        record->backingStore =
            Storage::PartialFile::Open(File::GetStack(), path.c_str(), record->fileSize, 1, nullptr);
        ASSERT_TRUE(record->backingStore);
        const uint32_t run = tracker.Pool().AllocateRun(1);
        ASSERT_NE(run, 0u);
        std::memset(tracker.Pool().Buffer(run), 0x42, Storage::kBlockSize);
        {
            // The storage thread works on the same list, so the push needs the record's mutex. The
            // lock ends before Signal, leaving the woken thread free to take it.
            std::lock_guard<std::recursive_mutex> guard(record->mutex);
            record->pending.push_back({nullptr, nullptr, run, int64_t(Storage::kBlockSize), Storage::kBlockSize});
        }
        tracker.Signal();
        for (int i = 0; i < 500 && record->HasPending(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_FALSE(record->HasPending());
        EXPECT_TRUE(record->backingStore->IsRangePresent(Storage::kBlockSize, Storage::kBlockSize));
        // The test never frees the run itself: the write has to hand it back to the pool.
        EXPECT_EQ(tracker.Pool().GetStatistics().inUse, 0u);
        int64_t present = 0, total = 0;
        tracker.GetTotals(&present, &total);
        EXPECT_EQ(present, int64_t(Storage::kBlockSize));
        EXPECT_EQ(total, 2 * int64_t(Storage::kBlockSize));

        tracker.Stop();
        EXPECT_FALSE(tracker.ThreadRunning());
        // No polling here: Stop must have joined the thread by the time it returns.
        EXPECT_EQ(CountThreadsNamed(shortName), before);
        record.Reset();
        EXPECT_EQ(tracker.FindRecord(3), nullptr) << "the last reference removes the record";
    }
    std::system((std::string("rm -rf ") + pattern).c_str());
}

TEST(StorageTracker, ChunkPoolRuns)
{
    Storage::ChunkPool pool(16);
    const uint32_t a = pool.AllocateRun(100);
    ASSERT_NE(a, 0u);
    EXPECT_EQ(pool.AllocateRun(30), 0u) << "a run must end before slot 128";
    // Slots 0 to 99 are taken, so a wish for 60 is cut to 128 - 100 = 28. The handle carries that
    // length in the seven bits from bit 7.
    const uint32_t longest = pool.AllocateLongestRun(60);
    EXPECT_EQ((longest >> 7) & 0x7F, 28u);
    EXPECT_EQ(pool.Buffer(longest) - pool.Buffer(a), 100 * 16);
    pool.FreeRun(a);
    pool.FreeRun(longest);
    EXPECT_EQ(pool.GetStatistics().inUse, 0u);
    // The peak is 100 + 28 and survives both frees.
    EXPECT_EQ(pool.GetStatistics().peakInUse, 128u);
}

TEST(StorageTracker, StoppingForgetsSavedPartialBlocks)
{
    char pattern[] = "/tmp/trackertest_XXXXXX";
    ASSERT_TRUE(::mkdtemp(pattern));
    const std::string path = std::string(pattern) + "/p.bin";
    std::vector<uint8_t> half(Storage::kBlockSize / 2, 1);
    {
        std::unique_ptr<Storage::PartialFile> file(
            Storage::PartialFile::Open(File::GetStack(), path.c_str(), Storage::kBlockSize, 1, nullptr));
        file->Write(half.data(), 0, uint32_t(half.size()));
    }
    Streaming::ManifestInfo().storageTracker.Stop();
    std::unique_ptr<Storage::PartialFile> file(
        Storage::PartialFile::Open(File::GetStack(), path.c_str(), Storage::kBlockSize, 1, nullptr));
    file->Write(half.data(), Storage::kBlockSize / 2, uint32_t(half.size()));
    // The two halves cover the whole block between them, so it would count as present if the first
    // half were still remembered after Stop.
    EXPECT_FALSE(file->IsBlockPresent(0));
    file.reset();
    std::system((std::string("rm -rf ") + pattern).c_str());
}
