// The background download task over a stand-in product, with an nginx web seed on 127.0.0.1.
#include "Agent/Core/Scoped.h"
#include "Agent/Download/BackfillDownloader.h"
#include "Agent/Download/DownloadEngine.h"
#include "Packages/Json/Json.h"
#include "DownloadTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace Agent;
using namespace TorrentTest;

namespace {

using DownloadTest::kLimitMs;
const std::vector<TreeFile> kFiles = {{"a.bin", 100000}, {"b.bin", 5000}};

struct FakeProduct : BackfillProduct {
    std::string torrent;
    int32_t versionerResult = 0;
    std::atomic<bool> complete{false};
    std::atomic<bool> available{true};
    std::atomic<int> flushes{0};
    std::string GetTorrentPath() override { return torrent; }
    void SetBackgroundDownloadComplete(bool on) override { complete = on; }
    void SetBackgroundDownloadAvailable(bool on) override { available = on; }
    void RequestDatabaseFlush() override { ++flushes; }
    int32_t InitVersionerAllBits() override { return versionerResult; }
};

struct Fixture {
    DownloadTest::WebSeed web;
    DownloadTest::LoopbackEngine loopback;
    Agent::DownloadEngine& engine = loopback.engine;
    std::shared_ptr<FakeProduct> product = std::make_shared<FakeProduct>();
    explicit Fixture(const std::string& nginxExtra = {}) : web(kFiles, 5, nginxExtra) {}
    bool Start()
    {
        if (!web.Start())
            return false;
        product->torrent = web.torrentPath;
        return true;
    }
};

json::Object Parse(const std::string& text)
{
    json::Object object;
    json::Reader::Read(object, text);
    return object;
}

bool WaitEnded(BackfillDownloader& task)
{
    for (int i = 0; i < kLimitMs / 50 && task.IsRunning(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return task.Join();
}

TEST(BackfillDownloader, RefusedPostChangesNothingAndARunFinishes)
{
    Fixture fixture;
    ASSERT_TRUE(fixture.Start());
    TempFolder folder;
    Scoped<BackfillDownloader> task(new BackfillDownloader(fixture.product, folder.Path(), fixture.engine.GetConfiguration(), &fixture.engine));
    EXPECT_STREQ(task->GetTypeName(), "backfill");

    const struct {
        const char* body;
        int32_t status;
        const char* reply;
    } posts[] = {
        {R"({"paused": "yes"})", 400, R"({"error": 2311, "paused": "yes"})"},
        {R"({"paused": true, "background_download": 3})", 400, R"({"error": 2311, "background_download": 3})"},
        {R"({"background_download": true})", 200, "{}"},
    };
    for (const auto& post : posts) {
        json::Object out;
        EXPECT_EQ(task->Post(Parse(post.body), out), post.status) << post.body;
        EXPECT_EQ(out, Parse(post.reply)) << post.body;
    }
    json::Object config;
    task->WriteConfig("config", config);
    EXPECT_EQ(config, Parse(R"({"config": {"paused": false, "background_download": true}})")) << "the refused POSTs changed nothing";

    json::Object none;
    EXPECT_TRUE(task->ShouldStart(none));
    json::Object status;
    task->GetStatus(status);
    EXPECT_EQ(static_cast<double>(status["state"].AsNumber()), 1008.0);

    ASSERT_TRUE(task->Start());
    ASSERT_TRUE(WaitEnded(*task));
    EXPECT_EQ(task->GetState(), BackfillState::kFinished);
    EXPECT_TRUE(fixture.product->complete.load());
    EXPECT_FALSE(fixture.product->available.load());
    EXPECT_EQ(fixture.product->flushes.load(), 1);
    json::Object done;
    task->GetStatus(done);
    EXPECT_EQ(static_cast<double>(done["progress"].AsNumber()), 1.0);
    EXPECT_EQ(static_cast<double>(done["download_remaining"].AsNumber()), 0.0);
    EXPECT_EQ(done.Find("error"), done.End());
    fixture.web.ExpectSameFiles(folder.Path());
}

TEST(BackfillDownloader, VersionerErrorsFailAndPausedTasksWaitForTheClient)
{
    Fixture fixture;
    ASSERT_TRUE(fixture.Start());
    TempFolder folder;
    {
        fixture.product->versionerResult = 2212;
        Scoped<BackfillDownloader> task(new BackfillDownloader(fixture.product, folder.Path(), fixture.engine.GetConfiguration(), &fixture.engine));
        ASSERT_TRUE(task->Start());
        ASSERT_TRUE(WaitEnded(*task));
        json::Object status;
        task->GetStatus(status);
        EXPECT_EQ(static_cast<double>(status["state"].AsNumber()), 1200.0);
        EXPECT_EQ(static_cast<double>(status["error"].AsNumber()), 2212.0);
        EXPECT_FALSE(fixture.product->complete.load());
        fixture.product->versionerResult = 0;
    }
    {
        // A broken torrent: its error pauses the task (1200, "paused"); {"paused": false}
        // clears the error and tries again, here with the torrent mended.
        const std::string good = fixture.product->torrent;
        fixture.product->torrent = fixture.web.root.Path() + "/missing.torrent";
        Scoped<BackfillDownloader> task(new BackfillDownloader(fixture.product, folder.Path(), fixture.engine.GetConfiguration(), &fixture.engine));
        ASSERT_TRUE(task->Start());
        for (int i = 0; i < kLimitMs / 50 && task->GetState() != BackfillState::kFailed; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        json::Object status;
        task->GetStatus(status);
        EXPECT_EQ(static_cast<double>(status["state"].AsNumber()), 1200.0);
        EXPECT_EQ(static_cast<double>(status["error"].AsNumber()), 2101.0);
        EXPECT_TRUE(status["paused"].AsBoolean().Value());
        json::Object none;
        EXPECT_FALSE(task->ShouldStart(none));
        EXPECT_TRUE(task->IsRunning()) << "the task waits for the client";
        fixture.product->torrent = good;
        json::Object out;
        EXPECT_EQ(task->Post(Parse(R"({"paused": false})"), out), 200);
        ASSERT_TRUE(WaitEnded(*task));
        EXPECT_EQ(task->GetState(), BackfillState::kFinished);
        EXPECT_TRUE(fixture.product->complete.load());
        json::Object done;
        task->GetStatus(done);
        EXPECT_EQ(done.Find("error"), done.End());
        EXPECT_EQ(done.Find("paused"), done.End());
    }
}

} // namespace
