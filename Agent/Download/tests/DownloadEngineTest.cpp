/*
 * Checks the download engine and its helpers against real objects: speed figures, moving average,
 * progress record, port range, logged settings and the start latch. The arithmetic tests run
 * tables of cases through them, while the threaded ones start callers and watch when they return.
 * Tests that look for log lines flush the agent logs before reading the file. The latch test loads
 * its settings before it makes an engine and compares thread counts around the engine's life.
 */
#include "Agent/Core/AgentLog.h"
#include "Agent/Core/SettingsStore.h"
#include "Agent/Core/tests/AgentLogTestSupport.h"
#include "Agent/Download/DownloadConfiguration.h"
#include "Agent/Download/DownloadEngine.h"
#include "Agent/Download/StatusInfo.h"
#include "TestSupport/TestServers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <dirent.h>
#include <thread>
#include <vector>

using namespace Agent;

namespace {

// Linux lists one entry per thread of the process in this folder; the names starting with a dot
// are not threads. Returns 0 if the folder cannot be opened.
int ThreadCount()
{
    int count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(dir))
            count += entry->d_name[0] != '.' ? 1 : 0;
        closedir(dir);
    }
    return count;
}

TEST(DownloadEngine, SpeedFigures)
{
    struct Step {
        bool sample;  // ReportSpeedSample, else DownloaderProgress::SetRange
        int64_t rate;
        int64_t current;
        uint64_t peak;
        int64_t average;
    };
    // One engine goes through all the rows, so each builds on those before it. A sample enters the
    // average as at least a tenth of the peak: 100 counts as 300, giving (1000 + 3000 + 300) / 3 =
    // 1433, and the later 0 counts as 5000, giving 9300 / 4 = 2325. The current figure stays the
    // raw value, even -5.
    const Step steps[] = {
        {true, 1000, 1000, 1000, 1000},
        {true, 3000, 3000, 3000, 2000},
        {true, 100, 100, 3000, 1433},     // max(100, 3000 / 10) = 300
        {false, 50000, 50000, 50000, 1433}, // a fetch's rate: current and peak, not the average
        {true, 0, 0, 50000, 2325},        // max(0, 5000)
        {false, 20, 20, 50000, 2325},     // the peak never falls
        {true, -5, -5, 50000, 2860},      // max(-5, 5000)
    };
    DownloadEngine engine;
    for (const Step& step : steps) {
        if (step.sample)
            engine.ReportSpeedSample(step.rate);
        else
            DownloaderProgress::SetRange(&engine, step.rate);
        EXPECT_EQ(engine.GetLastSpeedSample(), step.current) << step.rate;
        EXPECT_EQ(engine.GetMaximumSpeed(), step.peak) << step.rate;
        EXPECT_EQ(engine.GetAverageSpeed(), step.average) << step.rate;
    }
}

TEST(MovingAverage, MeanOverTheFilledEntriesThenTheWindow)
{
    MovingAverage average;
    MovingAverage::Push(average, 10);
    // The mean divides by the entries filled so far, not by the window size, so a single sample is
    // its own mean.
    EXPECT_EQ(average.mean, 10);
    MovingAverage::Push(average, 20);
    EXPECT_EQ(average.mean, 15);
    for (int i = 0; i < MovingAverage::kWindow; ++i)
        MovingAverage::Push(average, 100);
    EXPECT_EQ(average.mean, 100) << "older samples left the window";
    // The window holds nothing but 100s here. Replacing one of them adds 10 * kWindow to the sum,
    // which is 10 more on the mean.
    MovingAverage::Push(average, 100 + 10 * MovingAverage::kWindow);
    EXPECT_EQ(average.mean, 110);
    MovingAverage big;
    // A plain 64-bit sum of these two would overflow, yet their mean fits.
    MovingAverage::Push(big, INT64_MAX);
    MovingAverage::Push(big, INT64_MAX);
    EXPECT_EQ(big.mean, INT64_MAX) << "no overflow";
}

TEST(StatusInfo, ProgressRatio)
{
    struct Case {
        int64_t done;
        int64_t wanted[3];
        double ratio;
    };
    // Covers totals still unknown, more done than wanted, and negative figures: {-100, 50, 0} sums
    // to -50 and counts as unknown. The last row takes two quarters of INT64_MAX, so the sum of
    // the counters still fits.
    const Case cases[] = {
        {0, {0, 0, 0}, 0.0},       {500, {0, 0, 0}, 0.0},        {0, {100, 0, 0}, 0.0},        {50, {100, 0, 0}, 0.5},
        {50, {25, 25, 50}, 0.5},   {150, {100, 0, 0}, 1.0},      {-5, {100, 0, 0}, 0.0},       {10, {-100, 50, 0}, 0.0},
        {1, {INT64_MAX / 4, INT64_MAX / 4, 0}, 1.0 / (2.0 * static_cast<double>(INT64_MAX / 4))},
    };
    for (const Case& c : cases) {
        StatusInfo status;
        status.Update(c.done, c.wanted, 7);
        EXPECT_DOUBLE_EQ(status.GetProgressRatio(), c.ratio) << c.done;
        EXPECT_EQ(status.GetTotalWantedBytes(), c.wanted[0] + c.wanted[1] + c.wanted[2]);
        EXPECT_EQ(status.GetCurrentRate(), 7);
    }
}

TEST(StatusInfo, ReadersNeverSeeATornUpdate)
{
    auto* status = new StatusInfo;
    // The test holds a counted reference of its own until both kinds of threads have been joined;
    // the Release() at the end gives it up.
    status->AddRef();
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int64_t k = 1; !stop.load(); ++k) {
            // The counters add up to 4k for k done, so whole updates give exactly 0.25. A done
            // value from one update with totals from another would give a different ratio.
            const int64_t wanted[3] = {k, k, 2 * k};
            status->Update(k, wanted, static_cast<int32_t>(k)); // always a quarter done
        }
    });
    std::vector<std::thread> readers;
    std::atomic<int> torn{0};
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&] {
            for (int i = 0; i < 200000; ++i) {
                const double ratio = status->GetProgressRatio();
                // 0.0 is what a reader gets before the writer's first update.
                if (ratio != 0.0 && ratio != 0.25)
                    torn.fetch_add(1);
            }
        });
    for (auto& reader : readers)
        reader.join();
    // The writer is stopped after the readers have finished, so they read against a running writer
    // up to their last pass.
    stop.store(true);
    writer.join();
    EXPECT_EQ(torn.load(), 0);
    status->Release();
}

TEST(DownloadConfiguration, PortRange)
{
    struct Case {
        const char* min;
        const char* max;
        int32_t low, high;
    };
    // Each end is settled by itself first: empty, zero, negative, too large or non-numeric text
    // gives the default 6881 or 6999, while "6900x" keeps its leading digits. A low end above the
    // high one then comes down to it, so "7000" with an empty maximum gives 6999 to 6999.
    const Case cases[] = {
        {"", "", 6881, 6999},          {"0", "0", 6881, 6999},      {"7000", "6990", 6990, 6990}, {"7000", "", 6999, 6999},
        {"abc", "7100", 6881, 7100},   {"6900x", "6950", 6900, 6950}, {"-1", "70000", 6881, 6999},  {"50000", "50010", 50000, 50010},
    };
    for (const Case& c : cases) {
        int32_t low = 0;
        int32_t high = 0;
        Downloader::GetPortRange(c.min, c.max, &low, &high);
        EXPECT_EQ(low, c.low) << c.min << " " << c.max;
        EXPECT_EQ(high, c.high) << c.min << " " << c.max;
    }
}

TEST(DownloadConfiguration, SettersLogTheirChanges)
{
    auto* configuration = new Downloader::Configuration;
    configuration->AddRef();
    // Set and set back, so the log must show a change in each direction with its previous value.
    configuration->SetForceFullFileCheck(true);
    configuration->SetForceFullFileCheck(false);
    configuration->SetTags({"enGB", "hd"});
    configuration->SetPaused(false);
    configuration->SetThresholds({10, 20});
    configuration->ClearFileFilter();
    EXPECT_FALSE(configuration->GetForceFullFileCheck());
    EXPECT_EQ(configuration->GetTags(), (std::vector<std::string>{"enGB", "hd"}));
    EXPECT_FALSE(configuration->GetPaused());
    EXPECT_EQ(configuration->GetThresholds(), (std::vector<int32_t>{10, 20}));
    EXPECT_TRUE(configuration->GetFileFilter().empty());
    configuration->Release();
    // Lines may still be waiting to be written, so they are flushed before the file is read.
    FlushAgentLogs();
    const std::string log = ReadAgentLog(kAgentDownloadLogFile);
    for (const char* line : {"Change force_full_file_check - previous: false new: true", "Change force_full_file_check - previous: true new: false",
                             "clearing old tags"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

TEST(DownloadEngine, StartIsALatchThatCancelAndShutdownEnd)
{
    // Taken before any engine exists, as the baseline for both later counts.
    const int threadsBefore = ThreadCount();
    const std::string port = std::to_string(TestSupport::FreeLoopbackPort());
    // Minimum and maximum are the same free port, so the range leaves one choice. Peer-to-peer
    // starts off, which the test needs to see the port open later.
    SettingsStore::Instance().Load(R"(<s><setting name="ListenAddress" value="127.0.0.1"/><setting name="PortRangeMin" value=")" + port +
                                   R"("/><setting name="PortRangeMax" value=")" + port + R"("/><setting name="update_p2p_enabled" value="0"/></s>)");
    {
        DownloadEngine engine;
        EXPECT_EQ(ThreadCount(), threadsBefore) << "an idle engine holds no thread";
        // Two early callers both go on once the start is signalled.
        std::atomic<int> woke{0};
        std::thread first([&] { woke += engine.StartDownloader() != nullptr ? 1 : 0; });
        std::thread second([&] { woke += engine.StartDownloader() != nullptr ? 1 : 0; });
        // Gives both threads time to reach the wait; a count still at 0 then shows that neither
        // went on without the signal.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        EXPECT_EQ(woke.load(), 0);
        engine.SignalStart();
        first.join();
        second.join();
        EXPECT_EQ(woke.load(), 2);
        // The signal stays set, so a caller that comes later gets the layer without a second one.
        Shared::BitTorrent::TorrentLayer* layer = engine.StartDownloader();
        ASSERT_NE(layer, nullptr);
        EXPECT_FALSE(engine.IsP2PEnabled());
        EXPECT_EQ(layer->ListenPort(), 0) << "peer-to-peer off: nothing listens";

        // Switching peer-to-peer on reaches the running layer at once.
        engine.SetP2PEnabled(true);
        // The port opens some time after the setter returns, so it is polled for up to 2 seconds
        // (100 times 20 ms).
        for (int i = 0; i < 100 && layer->ListenPort() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_NE(layer->ListenPort(), 0);
        engine.SetP2PEnabled(false);
        for (int i = 0; i < 100 && layer->ListenPort() != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(layer->ListenPort(), 0);

        int32_t code = 0;
        Shared::BitTorrent::AddRequest bad;
        // A single 'x' is not a torrent, so the call itself must refuse it, with id 0 and the code
        // filled in.
        bad.torrentData = {'x'};
        bad.folder = "/tmp";
        EXPECT_EQ(engine.AddTorrent(bad, nullptr, &code, nullptr), 0u);
        EXPECT_EQ(code, Shared::BitTorrent::Code::kTorrentMalformed);
        engine.Shutdown();
        // After a shutdown the call returns null instead of waiting, although the start was
        // signalled before.
        EXPECT_EQ(engine.StartDownloader(), nullptr);
    }
    EXPECT_EQ(ThreadCount(), threadsBefore) << "the layer's threads end with the shutdown";
    FlushAgentLogs();
    const std::string log = ReadAgentLog(kAgentDownloadLogFile);
    EXPECT_NE(log.find("Torrent layer stopped in "), std::string::npos) << log;
    EXPECT_NE(log.find("Change update_p2p_enabled - previous: false new: true"), std::string::npos) << log;

    {
        // This engine is not signalled, so its callers can leave the wait just by cancel or
        // shutdown.
        DownloadEngine engine;
        std::atomic<bool> cancel{false};
        std::thread waiter([&] { EXPECT_EQ(engine.StartDownloader(&cancel), nullptr); });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The flag alone must end the wait, as nothing notifies the engine; if it did not, the
        // join would hang.
        cancel.store(true);
        waiter.join();
        std::thread another([&] { EXPECT_EQ(engine.StartDownloader(), nullptr); });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Frees a caller that passed no cancel flag. Should that thread be late and call after the
        // shutdown, it gets null as well, so the short sleep does not decide the result.
        engine.Shutdown();
        another.join();
    }
}

} // namespace
