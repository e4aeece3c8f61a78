// "/version" in process: one task per uid that concurrent POSTs share, the state of a rerun,
// an error that a later good run clears, and a uid whose child is no task.
#include "Agent/Core/AsyncTask.h"
#include "Agent/Core/tests/ResourceTestSupport.h"
#include "Agent/Products/GameResource.h"
#include "Agent/Products/OnDemandVersioner.h"
#include "Agent/Products/VersionResource.h"
#include "ProductTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace Agent;
using ResourceTest::Call;

namespace {

// The on-demand versioner of the test: each query waits until the test opens the gate.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = true;
    // Pass raises this before it waits, so a test that reads 1 knows that a query has arrived,
    // even while the gate still holds it. It is atomic because tests read it without the mutex.
    std::atomic<int> queries{0};

    // The flag changes under the mutex, so a waiter cannot test the old value and then miss the
    // notification. Closing holds back later queries but does not recall one that has already
    // passed.
    void Set(bool flag)
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = flag;
        changed.notify_all();
    }
    void Pass()
    {
        ++queries;
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return open; });
    }
};

// Its overrides neither contact the address nor parse anything; a query succeeds as soon as the
// gate lets it through.
struct GatedVersioner : OnDemandVersioner {
    explicit GatedVersioner(Gate* g) : OnDemandVersioner("http://127.0.0.1:9/patch", "Tnh", "key"), gate(g) {}
    bool Query() override
    {
        gate->Pass();
        StampAnswer();
        return true;
    }
    void BuildRows(const std::string&) override {}
    bool ApplyAnswer() override { return true; }
    // Not owned: the fixture's gate has to outlive every task that may still be in Query.
    Gate* gate;
};

// Tests the condition up to 1000 times with 5 ms between, so it gives up after roughly five
// seconds at the earliest. A condition that already holds returns without sleeping.
bool Eventually(const std::function<bool()>& condition)
{
    for (int i = 0; i < 1000; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

class VersionResourceTest : public ResourceTest::DatabaseFixture {
protected:
    void SetUp() override
    {
        DatabaseFixture::SetUp();
        root_ = new VersionRootResource(UriKey("/version", true));
        database->Insert(UriKey("/version", true), root_.get());
        for (const char* uid : {"tnh", "odd"}) {
            Scoped<Product> product(new Product(uid, false));
            product->SetInstallDir(install_.Path());
            product->updateMethod = "patch on demand";
            Scoped<GameResource> game(new GameResource(UriKey(std::string("/game/") + uid, true)));
            game->SetProduct(product.get());
            database->Insert(UriKey(std::string("/game/") + uid, true), game.get());
            games_.push_back(game);
        }
        // The maker captures the fixture, so it must not stay installed after the test; TearDown
        // replaces it.
        SetOnDemandVersionerMaker([this](const std::string&, const std::string&, const std::string&) {
            return RemoteVersionerRef(new GatedVersioner(&gate_));
        });
    }
    void TearDown() override
    {
        // A test that stopped at a failed ASSERT may have left the gate closed. Its query would
        // then never return, and the wait for running tasks below would time out.
        gate_.Set(true);
        EXPECT_TRUE(Eventually([] { return IAsyncTask::GetRunningTaskCount() == 0; }));
        SetOnDemandVersionerMaker(nullptr);
        games_.clear();
        root_.Reset();
        DatabaseFixture::TearDown();
    }

    // The uid goes into the JSON text unescaped, so it must not contain quotes or backslashes.
    static json::Object Post(const char* uid)
    {
        Call call(kMethodPost, "/version", std::string("{\"uid\": \"") + uid + "\"}");
        call.Dispatch();
        return call.Json();
    }
    static json::Object Status(const char* uid)
    {
        Call call(kMethodGet, std::string("/version/") + uid);
        call.Dispatch();
        return call.Json();
    }
    // Gives -1 for a reply without "state", so polling can go on instead of reading a missing
    // value.
    static int State(const char* uid)
    {
        const json::Object status = Status(uid);
        return status.Find("state") == status.End() ? -1 : int(json::Number(status["state"]).Value());
    }

    ProductTest::TempFolder install_;
    Scoped<VersionRootResource> root_;
    std::vector<Scoped<GameResource>> games_;
    Gate gate_;
};

TEST_F(VersionResourceTest, ConcurrentPostsShareOneCheckAndARerunReadsCheckingAtOnce)
{
    gate_.Set(false);
    EXPECT_EQ(ProductTest::Text(Post("tnh")), R"({"response_uri":"/version/tnh"})");
    // Holding the first query here makes sure that the second POST arrives while the check is
    // still running.
    ASSERT_TRUE(Eventually([&] { return gate_.queries.load() == 1; }));
    EXPECT_EQ(ProductTest::Text(Post("tnh")), R"({"response_uri":"/version/tnh"})");
    EXPECT_EQ(State("tnh"), kVersionStateChecking);
    gate_.Set(true);
    ASSERT_TRUE(Eventually([&] { return State("tnh") == kVersionStateFinished; }));
    // Two POSTs but one query: the second joined the running check.
    EXPECT_EQ(gate_.queries.load(), 1);
    const json::Object status = Status("tnh");
    EXPECT_EQ(status.Find("error"), status.End());

    // A new check reads "checking" from its POST on, never the earlier run's outcome.
    gate_.Set(false);
    Scoped<Product> product = GameResource::FindProduct("tnh");
    product->versioner->answerTime = 0;
    Post("tnh");
    // The closed gate keeps a rerun from completing its query, so "finished" here could only be
    // left over from the first run.
    EXPECT_EQ(State("tnh"), kVersionStateChecking);
    gate_.Set(true);
    EXPECT_TRUE(Eventually([&] { return State("tnh") == kVersionStateFinished; }));
}

TEST_F(VersionResourceTest, AFailedCheckReportsItsCodeUntilAGoodRun)
{
    SetOnDemandVersionerMaker(nullptr); // no versioner: 2400
    Post("tnh");
    ASSERT_TRUE(Eventually([&] { return State("tnh") == kVersionStateFinished; }));
    EXPECT_EQ(json::Number(Status("tnh")["error"]).Value(), 2400);

    SetOnDemandVersionerMaker([this](const std::string&, const std::string&, const std::string&) {
        return RemoteVersionerRef(new GatedVersioner(&gate_));
    });
    gate_.Set(false);
    Post("tnh");
    // The failed run had no versioner and left the count at 0, so 1 means the second run is under
    // way. Polling the state alone could be satisfied by the failed run's "finished".
    ASSERT_TRUE(Eventually([&] { return gate_.queries.load() == 1; }));
    gate_.Set(true);
    ASSERT_TRUE(Eventually([&] { return State("tnh") == kVersionStateFinished; }));
    const json::Object status = Status("tnh");
    EXPECT_EQ(status.Find("error"), status.End()) << ProductTest::Text(status);
}

TEST_F(VersionResourceTest, AChildThatIsNoTaskAnswers2410)
{
    // The leaf occupies the path that belongs to "odd" before the POST. SetUp registered that
    // product, so the error does not come from an unknown uid.
    Scoped<ResourceTest::TestLeaf> leaf(new ResourceTest::TestLeaf(UriKey("/version/odd")));
    root_->AddChild(leaf.get(), false);
    EXPECT_EQ(ProductTest::Text(Post("odd")), R"({"error":2410,"response_uri":"/version/odd"})");
    EXPECT_EQ(gate_.queries.load(), 0);
}

} // namespace
