/*
 * Checks how a list of servers is built, ordered and walked when a download may be answered by
 * more than one of them. DownloadWithServerList takes a path, tries it below the servers of the
 * list and updates the counts and averages of each server tried, from which scores are computed.
 * The tests look at the result given to the caller, the requests the scripted server saw and the
 * statistics left in the entries. A list is reference counted and shared between threads, so
 * entries are read through a snapshot or under ServerListLock.
 */
#include "Packages/URL/MemoryFetch.h"
#include "Packages/URL/ServerList.h"
#include "System/Hash.h"
#include "System/Platform/HostResolver.h"
#include "UrlTestSupport.h"

#include <arpa/inet.h>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace {

using namespace Vantrell::URL;
using UrlTest::Recorder;
using Clock = std::chrono::steady_clock;

// Gives every server the same weight, so the order of a walk does not vary from run to run.
int32_t ConstantWeight() { return 50; }

class ServerListTest : public ::testing::TestWithParam<Policy> {
protected:
    void SetUp() override
    {
        ASSERT_NE(UrlTest::Scripted().Port(), 0);
        ServerList::SetWeightSource(ConstantWeight);
        list_ = new ServerList(GetParam());
        // The fixture holds this reference for the length of a test, and TearDown drops it. The
        // weight source is shared by all lists, so TearDown also resets it.
        list_->AddRef();
    }
    void TearDown() override
    {
        list_->Release();
        ServerList::SetWeightSource(nullptr);
    }
    std::string Url(const std::string& path) { return UrlTest::Scripted().Url(path); }
    bool Earlier() const { return GetParam().earlierServerList; }

    ServerList* list_ = nullptr;
};

TEST_P(ServerListTest, SilentFirstServerIsAbandonedAfterTheWait)
{
    // The three servers stay silent, answer 404 and answer 200, in that order. The walk should
    // give up on the first after the wait, then accept the 404 as final and leave the third alone.
    const std::string silent = UrlTest::Unique("stall-headers"), second = UrlTest::Unique("status/404"),
                      third = UrlTest::Unique("status/200");
    for (const std::string& prefix : {silent, second, third})
        list_->AddServer(Url(prefix).c_str());
    Recorder recorder;
    const auto start = Clock::now();
    ASSERT_TRUE(DownloadWithServerList(list_, "file", &recorder, 1000));
    ASSERT_TRUE(recorder.Wait());
    // The wait is 1000 ms; the bound of 950 leaves some room for timer and clock differences.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(950));
    EXPECT_EQ(recorder.result, kNotFound);

    const auto first = UrlTest::Requests(silent), next = UrlTest::Requests(second);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_GE(next[0]["t"].get<double>() - first[0]["t"].get<double>(), 0.95);
    EXPECT_EQ(UrlTest::Requests(third).size(), 0u) << "a 404 of a server that answers ends the walk";

    // Find returns a pointer into the list, so the lock is kept for as long as the entry is read.
    ServerListLock lock(list_);
    const ServerList::Entry* abandoned = list_->Find(Url(silent));
    ASSERT_NE(abandoned, nullptr);
    // Giving up on a server counts as one attempt and one time-out, while the 404 of the second
    // server is booked as a failure.
    EXPECT_EQ(abandoned->timeouts, 1.0);
    EXPECT_EQ(abandoned->attempts, 1.0);
    EXPECT_EQ(list_->Find(Url(second))->failures, 1.0);
}

TEST_P(ServerListTest, ListOfOneServerDoesNotWait)
{
    list_->AddServer(Url(UrlTest::Unique("stall-headers")).c_str());
    Recorder recorder(false, 1000);
    const auto start = Clock::now();
    ASSERT_TRUE(DownloadWithServerList(list_, "file", &recorder, 5000));
    // With no other server to move on to, the 5000 ms wait is pointless and the call returns at
    // once. The request then ends through the recorder's own timeout of 1000 ms.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
    ASSERT_TRUE(recorder.Wait());
    EXPECT_EQ(recorder.result, kTimedOut);
}

TEST_P(ServerListTest, EmptyListAndFullUrls)
{
    // The agent's form fetches the path itself; the earlier form has nothing to walk.
    Recorder empty(true);
    EXPECT_EQ(DownloadWithServerList(list_, Url("/status/200/e").c_str(), &empty, 1000), !Earlier());

    // This server would answer 404, so a kOk below can only come from the full URL being fetched
    // directly instead of being appended to the server's address.
    list_->AddServer(Url("/status/404/never/").c_str());
    Recorder full(true);
    const std::string path = UrlTest::Unique("status/200");
    std::string upper = Url(path);
    // An upper-case scheme must still be recognised as a full URL. The result is checked only for
    // the policy that treats full URLs this way.
    upper.replace(0, 4, "HTTP");
    DownloadWithServerList(list_, upper.c_str(), &full, 1000);
    if (!Earlier()) {
        EXPECT_EQ(full.result, kOk);
        EXPECT_EQ(UrlTest::Hits(path), 1);
    }
}

TEST_P(ServerListTest, SynchronousInnerCallbackIsFinishedAfterItsCompletion)
{
    list_->AddServer(Url("/status/200/s/").c_str());
    Recorder recorder(true);
    EXPECT_TRUE(DownloadWithServerList(list_, "x", &recorder, 1000));
    // The tries run asynchronously; OnFinished comes through the list for the caller.
    ASSERT_TRUE(recorder.Wait());
    const std::string events = recorder.Events();
    EXPECT_EQ(events.substr(events.size() - 2), ",F") << events;
}

// Stands in for the system resolver and returns the number of addresses written. Other names, or
// room for fewer than two, give 0. The addresses are in network byte order, as inet_addr returns
// them.
size_t TwoAddresses(const char* host, uint32_t* addresses, size_t capacity)
{
    if (std::string(host) != "multi.test" || capacity < 2)
        return 0;
    addresses[0] = inet_addr("127.0.0.1");
    addresses[1] = inet_addr("127.0.0.2");
    return 2;
}

TEST_P(ServerListTest, NameWithTwoAddressesGivesThreeEntriesAndSendsHost)
{
    // The replacement is needed only while the server is added, because that is when the name is
    // resolved. Later requests work from the stored entries.
    Vantrell::Platform::SetResolveIPv4Function(TwoAddresses);
    const std::string port = std::to_string(UrlTest::Scripted().Port());
    const std::string path = UrlTest::Unique("echo");
    list_->AddServer(("http://multi.test:" + port + path).c_str());
    Vantrell::Platform::SetResolveIPv4Function(nullptr);
    const auto entries = list_->Snapshot();
    // The earlier form does not expand names: it keeps a single entry and no separate host.
    if (Earlier()) {
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].host, "");
        return;
    }
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].url, "http://127.0.0.1:" + port + path);
    EXPECT_EQ(entries[1].url, "http://127.0.0.2:" + port + path);
    // Entries that use an address lose the name from their URL, so it is kept here, with the port,
    // for the Host header. The last entry still has the name in its URL and needs none.
    EXPECT_EQ(entries[0].host, "multi.test:" + port);
    EXPECT_EQ(entries[2].url, "http://multi.test:" + port + path);
    EXPECT_EQ(entries[2].host, "");

    Recorder recorder;
    ASSERT_TRUE(DownloadWithServerList(list_, "f", &recorder, 2000));
    ASSERT_TRUE(recorder.Wait());
    EXPECT_EQ(recorder.result, kOk);
    const auto requests = UrlTest::Requests(path);
    ASSERT_EQ(requests.size(), 1u);
    // The request must carry the original name even though it was sent to a numeric address.
    EXPECT_EQ(requests[0]["headers"]["Host"], "multi.test:" + port);
}

TEST_P(ServerListTest, MultiServerUrlSplitsAtTheFirstAlternativeFound)
{
    // "y1" is not in the URL but "x1" is, so the URL is cut after "x1" and the rest becomes the
    // path. Each alternative then takes the place of "x1", in the order given, which makes two
    // servers.
    MultiServerURL alternatives("http://a.invalid/x1/dir/file.txt", "y1|x1", GetParam());
    EXPECT_EQ(alternatives.path, "/dir/file.txt");
    std::vector<std::string> urls = alternatives.servers->Urls();
    EXPECT_EQ(urls, (std::vector<std::string>{"http://a.invalid/y1", "http://a.invalid/x1"}));

    // When no alternative occurs, the URL is cut after its last slash and gives a single server.
    // The form without alternatives below behaves the same way.
    MultiServerURL none("http://a.invalid/dir/file.txt", "q9|z9", GetParam());
    EXPECT_EQ(none.path, "file.txt");
    EXPECT_EQ(none.servers->Urls(), std::vector<std::string>{"http://a.invalid/dir/"});

    MultiServerURL plain("http://a.invalid/settings-0123.xml", GetParam());
    EXPECT_EQ(plain.path, "settings-0123.xml");
    EXPECT_EQ(plain.servers->Urls(), std::vector<std::string>{"http://a.invalid/"});
}

TEST_P(ServerListTest, FetchToMemoryChecksTheDigest)
{
    list_->AddServer(Url("/size/").c_str());
    uint8_t digest[16];
    // The server answers "/size/100" with 100 letters b, so the digest can be computed here
    // without a stored value.
    const std::string expected(100, 'b');
    Vantrell::Hash::MD5(digest, expected.data(), expected.size());
    std::string body;
    MemoryFetch fetch = FetchToMemory(list_, "100", digest, &body, 1000);
    EXPECT_EQ(fetch.result, kOk);
    EXPECT_EQ(fetch.status, 200);
    EXPECT_TRUE(fetch.digestMatched);
    EXPECT_EQ(body, expected);
    // One byte more makes the digest differ, yet the result remains kOk. A caller therefore has to
    // check digestMatched as well as the result.
    fetch = FetchToMemory(list_, "101", digest, &body, 1000);
    EXPECT_EQ(fetch.result, kOk);
    EXPECT_FALSE(fetch.digestMatched);
}

INSTANTIATE_TEST_SUITE_P(Policies, ServerListTest, ::testing::Values(Policy::Agent(), Policy::Bootstrapper()),
                         [](const auto& info) { return info.param.earlierServerList ? "Bootstrapper" : "Agent"; });

// ---- Scores and statistics

TEST(ServerScore, UntriedFailedAndSlowServers)
{
    ServerList::Entry fresh;
    // An untried server gets the full value of each factor: 1.1 for failures, 110 for latency, 1.1
    // for time-outs and 1.1 for rate, together 146.41.
    EXPECT_DOUBLE_EQ(ServerList::Score(fresh, 0.0, 1000.0), 146.41000000000008);

    ServerList::Entry failing;
    // Four failures in four attempts lower the failure factor from 1.1 to 0.1, so the score drops
    // from 146.41 to 13.31 but never to zero, and the server can still be chosen.
    failing.attempts = 4;
    failing.failures = 4;
    // Failure factor 0.1, latency 110, time-outs 1.1, rate 1.1.
    EXPECT_NEAR(ServerList::Score(failing, 0.0, 1000.0), 0.1 * 110 * 1.1 * 1.1, 1e-9);

    ServerList::Entry slow;
    slow.attempts = 1;
    // Samples are in nanoseconds while the reference passed to Score is in milliseconds. Twice the
    // reference lowers the latency factor from 110 to about 10.
    slow.latency.Add(2e9); // two seconds against a one-second reference
    EXPECT_NEAR(ServerList::Score(slow, 0.0, 1000.0), 1.1 * 10.000000000000009 * 1.1 * 1.1, 1e-9);
    // A reference latency of 0 gives a number, never NaN.
    ServerList::Entry quick;
    quick.attempts = 1;
    EXPECT_FALSE(std::isnan(ServerList::Score(quick, 0.0, 0.0)));
}

TEST(ServerScore, WindowAveragesTheLastTwentySamples)
{
    // The window holds twenty samples, so 1 to 5 have been pushed out and the average is 15.5;
    // over all 25 it would be 13.
    ServerList::Window window;
    for (int i = 1; i <= 25; ++i)
        window.Add(i);
    // Samples 6 to 25.
    EXPECT_DOUBLE_EQ(window.average, (6 + 25) / 2.0);
}

TEST(ServerScore, RateOfHugeTransfersDoesNotOverflow)
{
    auto* list = new ServerList(Policy::Agent());
    list->AddRef();
    list->AddServer("http://127.0.0.1:1/");
    auto* callback = new MultiServerCallback(nullptr, "http://127.0.0.1:1/", "", list);
    // Gives the transfer a measurable duration, so the rate is not computed from an elapsed time
    // near zero.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    static const uint8_t byte = 0;
    uint64_t total = 0;
    // Ten times 2147483647 is 21474836470 bytes. Multiplied by the 1e9 nanoseconds of a second,
    // that is about 2.1e19 and no longer fits in 64 bits, so an integer calculation of the rate
    // would wrap.
    for (int i = 0; i < 10; ++i) {
        callback->OnData(&byte, INT32_MAX); // counted, not read: the inner callback is null
        total += INT32_MAX;
    }
    // Completion is what writes the rate into the server's entry, so it has to come before the
    // snapshot.
    callback->OnComplete(kOk);
    callback->Release();
    const auto entries = list->Snapshot();
    ASSERT_EQ(entries.size(), 1u);
    // About 21.5 GB in at least 10 ms: at least 2e12 bytes a second, below 21.5e18.
    EXPECT_GT(entries[0].rate.average, 1e12);
    EXPECT_LT(entries[0].rate.average, static_cast<double>(total) * 1e9);
    EXPECT_EQ(list->BestRate(), entries[0].rate.average);
    list->Release();
}

TEST(EarlierServerList, OrderAfterAWalkFollowsItsFormulaBetweenShuffles)
{
    ASSERT_NE(UrlTest::Scripted().Port(), 0);
    auto* list = new ServerList(Policy::Bootstrapper());
    list->AddRef();
    for (int i = 0; i < 6; ++i)
        list->AddServer(UrlTest::Scripted().Url(UrlTest::Unique("status/200")).c_str());
    {
        ServerListLock lock(list);
        // This is a reference to the live entries and may be used only inside the block that holds
        // the lock.
        auto& entries = list->EntriesLocked();
        for (size_t i = 0; i < entries.size(); ++i) {
            // Failures rise from 0 to 4 in ten attempts over the first five servers, which gives
            // them clearly different scores.
            entries[i].attempts = 10;
            entries[i].failures = static_cast<double>(i);
        }
        entries[5].attempts = 0; // a new server: its terms count as 1, the key is no NaN
        entries[5].failures = 0;
    }
    // Calls 1 and 6 shuffle the list, so the order is checked only after calls 2 to 5. There each
    // score must be at least as high as the next one.
    for (int call = 1; call <= 6; ++call) {
        Recorder recorder;
        ASSERT_TRUE(DownloadWithServerList(list, "x", &recorder, 2000));
        ASSERT_TRUE(recorder.Wait());
        const auto entries = list->Snapshot();
        ASSERT_EQ(entries.size(), 6u);
        if (call == 1 || call == 6)
            continue; // shuffled
        SCOPED_TRACE(call);
        for (size_t i = 1; i < entries.size(); ++i)
            EXPECT_GE(list->EarlierScore(entries[i - 1]), list->EarlierScore(entries[i]));
        // Only the server with no failures in ten attempts and the new one can be in front.
        EXPECT_EQ(entries[0].failures, 0.0);
    }
    list->Release();
}

TEST(ServerListConcurrency, ServersAddedDuringAWalkAreSafe)
{
    ASSERT_NE(UrlTest::Scripted().Port(), 0);
    auto* list = new ServerList(Policy::Agent());
    list->AddRef();
    list->AddServer(UrlTest::Scripted().Url("/status/200/c/").c_str());
    std::atomic<bool> stop{false};
    std::thread adder([&] {
        // The cap of 2000 bounds the list even if the downloads are slow. Each address is
        // different, so the list really grows while the main thread walks it.
        for (int i = 0; !stop.load() && i < 2000; ++i)
            list->AddServer(("http://127.0.0.1:1/" + std::to_string(i) + "/").c_str());
    });
    for (int i = 0; i < 20; ++i) {
        Recorder recorder;
        ASSERT_TRUE(DownloadWithServerList(list, "x", &recorder, 2000));
        ASSERT_TRUE(recorder.Wait());
    }
    stop.store(true);
    // The thread uses the list through a plain pointer without a reference of its own, so it must
    // have ended before the list is released.
    adder.join();
    list->Release();
}

} // namespace
