// Whole-torrent downloads from an nginx web seed on 127.0.0.1 with peer-to-peer off.
#include "Agent/Core/Scoped.h"
#include "Agent/Download/DownloadEngine.h"
#include "Agent/Download/DownloaderObj.h"
#include "Agent/Download/StatusInfo.h"
#include "Packages/Json/Json.h"
#include "DownloadTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;
using namespace Agent;
using namespace TorrentTest;
using DownloadTest::kLimitMs;
using DownloadTest::LoopbackEngine;

namespace {

// 435537 bytes in all, which the expected "total" repeats term by term. Two of the files lie in a
// subfolder, so the download has to create it.
const std::vector<TreeFile> kFiles = {{"a.bin", 300000}, {"sub/b.bin", 70000}, {"sub/c.bin", 1}, {"d.bin", 65536}};

struct WebSeed : DownloadTest::WebSeed {
    explicit WebSeed(const std::string& extra = {}) : DownloadTest::WebSeed(kFiles, 7, extra) {}
};

// Polls the status every 200 ms until the task ends; the ratios seen.
std::vector<double> Poll(DownloaderObj& task, StatusInfo& status)
{
    // One reading before the first wait and one after the loop, so even a task that ends at once
    // gives two ratios. The loop gives up after 300 rounds, and the caller's check of the last
    // ratio then shows the unfinished download.
    std::vector<double> ratios{status.GetProgressRatio()};
    for (int i = 0; i < kLimitMs / 200 && task.IsRunning(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ratios.push_back(status.GetProgressRatio());
    }
    ratios.push_back(status.GetProgressRatio());
    return ratios;
}

// Runs the same download twice, from the torrent's path and from its bytes in memory, and expects
// the same results and statistics from both.
TEST(DownloaderObj, DownloadsEveryFileFromFileAndFromMemory)
{
    // Slow enough that the 435537 bytes take over a second on one connection, so the 200 ms polls
    // can catch ratios between 0 and 1.
    WebSeed web("limit_rate 256k;");
    ASSERT_TRUE(web.Start());
    LoopbackEngine loopback;
    const std::string& torrentFile = web.torrentPath;
    for (const bool fromMemory : {false, true}) {
        SCOPED_TRACE(fromMemory ? "memory" : "file");
        // A new folder for each pass; with a shared one the second pass would find the files
        // already complete.
        TempFolder folder;
        Scoped<StatusInfo> status(new StatusInfo);
        Scoped<DownloaderObj> task(fromMemory ? new DownloaderObj(web.torrent, folder.Path(), nullptr, &loopback.engine)
                                              : new DownloaderObj(torrentFile, folder.Path(), nullptr, &loopback.engine));
        // Attached before Start, so that the record follows the task from its first status.
        task->SetStatusInfo(status.get());
        ASSERT_TRUE(task->Start());
        const std::vector<double> ratios = Poll(*task, *status);
        ASSERT_TRUE(task->Join());
        EXPECT_EQ(ratios.front(), 0.0);
        EXPECT_EQ(ratios.back(), 1.0);
        // The ratio may stand still between two polls but must not fall.
        for (size_t i = 1; i < ratios.size(); ++i)
            EXPECT_GE(ratios[i], ratios[i - 1]);
        EXPECT_TRUE(task->IsComplete());
        EXPECT_EQ(task->GetErrorCode(), 0);
        EXPECT_EQ(status->GetErrorCode(), 0);
        // The folder started empty, so the task had something to fetch.
        EXPECT_FALSE(task->IsSeedOnly());
        web.ExpectSameFiles(folder.Path());

        // Web seed only, peer-to-peer off: every byte is "direct".
        json::Object stats;
        task->GetDownloadStatistics(stats);
        const auto number = [&](const char* name) { return static_cast<double>(stats[name].AsNumber()); };
        EXPECT_GE(number("direct_download"), number("total"));
        EXPECT_EQ(number("p2p_download"), 0.0);
        EXPECT_EQ(number("downloaded"), number("direct_download"));
        EXPECT_EQ(number("p2p_download_rate"), 0.0);
        EXPECT_EQ(number("total"), 300000.0 + 70000 + 1 + 65536);
        // The exact number of statistics: a value added or removed changes this count too.
        EXPECT_EQ(stats.Size(), 12u);
        EXPECT_TRUE(stats["public_address"].IsString());
    }
}

// Follows a task stopped halfway and then one refused for its torrent. In both the outcome is read
// from the error code after Join, and in the second the attached status must show the same code.
TEST(DownloaderObj, StopKeepsTheFilesAndRefusalsReachTheStatus)
{
    WebSeed web("limit_rate 32k;");
    ASSERT_TRUE(web.Start());
    LoopbackEngine loopback;
    TempFolder folder;
    Scoped<StatusInfo> status(new StatusInfo);
    Scoped<DownloaderObj> task(new DownloaderObj(web.torrent, folder.Path(), nullptr, &loopback.engine));
    task->SetStatusInfo(status.get());
    ASSERT_TRUE(task->Start());
    // Stopping makes sense once bytes have arrived. At 32 KB per second the whole tree takes about
    // 13 seconds on one connection, so the task is still far from done here.
    for (int i = 0; i < kLimitMs / 50 && status->GetDoneBytes() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_GT(status->GetDoneBytes(), 0);
    task->Stop();
    ASSERT_TRUE(task->Join());
    EXPECT_FALSE(task->IsComplete());
    EXPECT_EQ(task->GetErrorCode(), Shared::BitTorrent::Code::kCancelled);
    // Read after Join, then compared with a reading 1.5 seconds later: a status row that still
    // came in would change it.
    const int64_t done = status->GetDoneBytes();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(status->GetDoneBytes(), done) << "no status after Stop";
    EXPECT_TRUE(fs::exists(folder.Path() + "/tree/a.bin")) << "Stop leaves the files";
    const std::string copy = folder.Path() + ".moved";
    std::error_code ec;
    fs::rename(folder.Path(), copy, ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_GT(fs::remove_all(copy, ec), 0u) << ec.message();
    // Recreated because the refused task below is given the same path, which the rename took away.
    fs::create_directory(folder.Path(), ec);

    // A refused torrent: its code in the status, no thread left running.
    Scoped<StatusInfo> refusedStatus(new StatusInfo);
    Scoped<DownloaderObj> refused(new DownloaderObj(std::vector<char>{'x'}, folder.Path(), nullptr, &loopback.engine));
    refused->SetStatusInfo(refusedStatus.get());
    // Start succeeds even for a torrent that cannot be parsed; the refusal is reported through the
    // error codes, which are valid after Join.
    ASSERT_TRUE(refused->Start());
    ASSERT_TRUE(refused->Join());
    EXPECT_EQ(refusedStatus->GetErrorCode(), Shared::BitTorrent::Code::kTorrentMalformed);
    EXPECT_EQ(refused->GetErrorCode(), Shared::BitTorrent::Code::kTorrentMalformed);

    // SetStatusInfo drops the old record's reference.
    Scoped<StatusInfo> other(new StatusInfo);
    refused->SetStatusInfo(other.get());
    // A count of one is the test's own Scoped, so the task has let go of the record it held.
    EXPECT_EQ(refusedStatus->RefCount(), 1u);
    // A null pointer detaches the record without putting another in its place.
    refused->SetStatusInfo(nullptr);
    EXPECT_EQ(other->RefCount(), 1u);
}

} // namespace
