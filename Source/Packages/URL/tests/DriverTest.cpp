/*
 * Runs downloads against local servers and checks what a caller sees: the return value of
 * Download, the result code and the order of callback events. A test typically fills in a
 * Recorder, hands it to Download, then reads what the recorder gathered or what the scripted
 * server logged. Asynchronous requests call back on another thread, so a test waits for completion
 * before it reads the recorder. The DriverTest cases run once per Policy, while the nginx,
 * escaping, cookie and browser tests pass no policy.
 */
#include "Packages/URL/URL.h"
#include "UrlTestSupport.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using namespace Vantrell::URL;
using UrlTest::Recorder;
namespace fs = std::filesystem;

class DriverTest : public ::testing::TestWithParam<Policy> {
protected:
    // The resolver reads its options from the environment when it initialises, so they are set
    // before the suite makes a request. Asking for the port starts the scripted server, which the
    // later tests then share.
    static void SetUpTestSuite()
    {
        // One quick resolver attempt for the ".invalid" case.
        setenv("RES_OPTIONS", "attempts:1 timeout:1", 1);
        ASSERT_NE(UrlTest::Scripted().Port(), 0);
    }
    std::string Url(const std::string& path) { return UrlTest::Scripted().Url(path); }
};

// Expected results are kept separately for the two modes because some failures are reported
// differently: an unknown host gives kHostLookupFailed asynchronously but kNoNetwork
// synchronously.
struct ResultCase {
    const char* name;
    std::string url; // a path of the scripted server, or a full URL
    int32_t async;
    int32_t sync;
    uint32_t timeoutMs = 60000;
};

TEST_P(DriverTest, ResultCodesAsynchronousAndSynchronous)
{
    // The trickle case allows 1000 ms but asks for ten pieces at an interval of 0.3 and still
    // expects kOk, so the timeout must not be applied as a limit on the whole transfer. The silent
    // case uses the same 1000 ms and has to fail, because there no answer arrives.
    const std::vector<ResultCase> cases = {
        {"200", "/status/200/a", kOk, kOk},
        {"404", "/status/404/a", kNotFound, kNotFound},
        {"304", "/status/304/a", kNotModified, kNotModified},
        {"403", "/status/403/a", kForbidden, kForbidden},
        {"400", "/status/400/a", kBadRequest, kBadRequest},
        {"500", "/status/500/a", kFailed, kFailed},
        {"invalid host", "http://no-such-host.invalid/x", kHostLookupFailed, kNoNetwork},
        {"closed without answer", "/close/a", kNoNetwork, kNoNetwork},
        {"silent", "/stall-headers/a", kTimedOut, kNoNetwork, 1000},
        {"redirect to file", "/redirect-to?url=file:///etc/passwd", kFailed, kNoNetwork},
        {"redirect loop", "/loop/a", kFailed, kNoNetwork},
        {"trickle", "/trickle/a?count=10&interval=0.3", kOk, kOk, 1000},
    };
    for (const ResultCase& c : cases) {
        // Only a leading "http" marks a full URL. The redirect case contains another URL but
        // starts with a slash, so it still gets the scripted server's address in front.
        const std::string url = c.url.rfind("http", 0) == 0 ? c.url : Url(c.url);
        for (bool sync : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (sync ? " sync" : " async"));
            Recorder recorder(sync, c.timeoutMs);
            const bool ok = Download(url.c_str(), &recorder, GetParam());
            const int32_t expected = sync ? c.sync : c.async;
            // An asynchronous Download returns true once the request is started, even if it fails
            // later. A synchronous one returns true only for kOk, so a 404 gives true in the first
            // pass and false in the second.
            EXPECT_EQ(ok, !sync || expected == kOk);
            ASSERT_TRUE(recorder.Wait());
            EXPECT_EQ(recorder.result, expected);
            const std::string events = recorder.Events();
            if (sync) {
                // OnComplete, then OnFinished, last.
                EXPECT_EQ(events.substr(events.size() - 2), ",F") << events;
            }
            if (std::string(c.name) == "304") {
                // No response, length or data token may appear between status and completion: a
                // 304 goes straight from S304 to C4, and only the synchronous run adds F.
                EXPECT_EQ(events, sync ? "S304,C4,F" : "S304,C4");
            } else if (std::string(c.name) == "404") {
                EXPECT_EQ(events, sync ? "S404,C3,F" : "S404,C3");
            } else if (std::string(c.name) == "trickle") {
                EXPECT_EQ(recorder.body, "tttttttttt");
            }
        }
    }
}

TEST_P(DriverTest, RedirectChainReportsOnlyTheLastStatus)
{
    // The server is asked for three redirects, but their 302 codes must stay hidden from the
    // callback. The first event is therefore already the final S200.
    for (bool sync : {false, true}) {
        Recorder recorder(sync);
        Download(Url("/redirect/3/x").c_str(), &recorder, GetParam());
        ASSERT_TRUE(recorder.Wait());
        EXPECT_EQ(recorder.result, kOk);
        EXPECT_EQ(recorder.events.front(), "S200");
        EXPECT_EQ(std::count(recorder.events.begin(), recorder.events.end(), "S302"), 0);
        EXPECT_EQ(recorder.body, "redirected");
    }
}

TEST_P(DriverTest, BodiesAreSentWithTheirLineEndOnlyForTheirMethods)
{
    struct BodyCase {
        const char* method;
        bool sent;
    };
    // Whether DELETE carries a body depends on the policy, so the expectation is taken from it.
    // POST and PUT send theirs and GET drops it under both policies.
    const bool deleteBody = GetParam().deleteCarriesBody;
    for (const BodyCase& c : {BodyCase{"POST", true}, BodyCase{"PUT", true}, BodyCase{"DELETE", deleteBody},
                              BodyCase{"GET", false}}) {
        SCOPED_TRACE(c.method);
        // A fresh path for each method keeps the log lookup down to one request, since Requests
        // matches by path prefix and the server's log covers the whole test program.
        const std::string path = UrlTest::Unique("echo");
        Recorder recorder(true);
        recorder.post = "abc";
        recorder.method = c.method;
        EXPECT_TRUE(Download(Url(path).c_str(), &recorder, GetParam()));
        const auto requests = UrlTest::Requests(path);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0]["method"], c.method);
        if (c.sent) {
            // The driver appends a carriage return and line feed, so the three bytes "abc" arrive
            // as five.
            EXPECT_EQ(requests[0]["body"], "abc\r\n");
            EXPECT_EQ(requests[0]["headers"]["Content-type"], "text/html");
        } else {
            EXPECT_EQ(requests[0]["body"], "");
            EXPECT_FALSE(requests[0]["headers"].contains("Content-type"));
        }
    }
}

TEST_P(DriverTest, ExtraHeadersReplaceBuiltOnes)
{
    const std::string path = UrlTest::Unique("echo");
    Recorder recorder(true);
    // Post data is set so that the driver has a Content-type of its own to build, which the header
    // map must then override instead of merely adding to it.
    recorder.post = "x";
    recorder.headers = {{"Content-type", "text/xml"}, {"X-Extra", "1"}};
    EXPECT_TRUE(Download(Url(path).c_str(), &recorder, GetParam()));
    const auto requests = UrlTest::Requests(path);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["headers"]["Content-type"], "text/xml");
    EXPECT_EQ(requests[0]["headers"]["X-Extra"], "1");
}

TEST_P(DriverTest, TwoSlowRequestsOverlapOnTheOneUrlThread)
{
    const std::string a = UrlTest::Unique("slow"), b = UrlTest::Unique("slow");
    Recorder first, second;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(Download(Url(a + "?delay=1").c_str(), &first, GetParam()));
    ASSERT_TRUE(Download(Url(b + "?delay=1").c_str(), &second, GetParam()));
    ASSERT_TRUE(first.Wait());
    ASSERT_TRUE(second.Wait());
    // One after the other, the two delayed answers would need at least two seconds. A limit of
    // 1900 ms therefore passes only if the requests overlap.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
    const auto ra = UrlTest::Requests(a), rb = UrlTest::Requests(b);
    ASSERT_EQ(ra.size(), 1u);
    ASSERT_EQ(rb.size(), 1u);
    // The server's own arrival times show the overlap as well: the second request came in before
    // the first could have been answered.
    EXPECT_LT(std::abs(ra[0]["t"].get<double>() - rb[0]["t"].get<double>()), 0.5);
    // The recorder notes the calling thread in OnData and OnComplete, so neither list is empty
    // after the waits. Every entry must be the same thread, and not the one running the test.
    std::vector<std::thread::id> threads = first.threads;
    threads.insert(threads.end(), second.threads.begin(), second.threads.end());
    for (const auto& id : threads)
        EXPECT_EQ(id, threads.front());
    EXPECT_NE(threads.front(), std::this_thread::get_id());
}

TEST_P(DriverTest, ChunkResultsRefusedAndCancelled)
{
    Recorder refused;
    refused.acceptData = false;
    ASSERT_TRUE(Download(Url("/size/100000").c_str(), &refused, GetParam()));
    ASSERT_TRUE(refused.Wait());
    EXPECT_EQ(refused.result, kRefused);

    Recorder cancelled;
    cancelled.acceptData = false;
    // The recorder stores the chunk before it returns false, so the body is no longer empty and
    // IsCancelled already answers true. With both signals present, cancellation has to win over
    // refusal.
    cancelled.cancelAfterData = true;
    ASSERT_TRUE(Download(Url("/size/100000").c_str(), &cancelled, GetParam()));
    ASSERT_TRUE(cancelled.Wait());
    EXPECT_EQ(cancelled.result, kCancelled);
}

TEST_P(DriverTest, SynchronousBodiesOverTheMemoryLimitAreRefused)
{
    const MemoryLimits saved = GetMemoryLimits();
    // The limit is global to the process, so it is put back before the expectations run. Only the
    // size changes; the deadline is carried over. A body of 5000 bytes exceeds 1000 and must be
    // refused without any of it reaching OnData.
    SetMemoryLimits(MemoryLimits{1000, saved.deadlineMs});
    Recorder recorder(true);
    EXPECT_FALSE(Download(Url("/size/5000").c_str(), &recorder, GetParam()));
    SetMemoryLimits(saved);
    EXPECT_EQ(recorder.result, kRefused);
    EXPECT_EQ(recorder.body, "");
}

// Covers every TEST_P of this suite, including the one defined further down, because the test
// library expands parameterised tests only when it initialises.
INSTANTIATE_TEST_SUITE_P(Policies, DriverTest, ::testing::Values(Policy::Agent(), Policy::Bootstrapper()),
                         [](const auto& info) { return info.param.earlierServerList ? "Bootstrapper" : "Agent"; });

// ---- Against nginx: ranges and 64-bit lengths.

class NginxDriverTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The process id in the folder name keeps test programs that run at the same time apart.
        root_ = new fs::path(fs::temp_directory_path() / ("urlnginx_" + std::to_string(getpid())));
        fs::create_directories(*root_);
        // The temporary stream closes at the end of this statement, so the ten bytes are on disk
        // before the server starts.
        std::ofstream(*root_ / "ten.txt") << "0123456789";
        nginx_ = new TestSupport::NginxServer(root_->string());
        ASSERT_TRUE(nginx_->Start());
    }
    static void TearDownTestSuite()
    {
        // The server goes first because it serves files from the folder removed next.
        delete nginx_;
        fs::remove_all(*root_);
        delete root_;
    }
    static fs::path* root_;
    static TestSupport::NginxServer* nginx_;
};
fs::path* NginxDriverTest::root_ = nullptr;
TestSupport::NginxServer* NginxDriverTest::nginx_ = nullptr;

TEST_F(NginxDriverTest, RangesAreValidatedAndSent)
{
    Recorder backwards;
    // An end before the start is rejected up front: Download returns false and no callback method
    // that records an event is called, not even OnComplete.
    backwards.range = {0, -1};
    EXPECT_FALSE(Download(nginx_->Url("/ten.txt").c_str(), &backwards));
    EXPECT_EQ(backwards.Events(), "");

    for (bool sync : {false, true}) {
        Recorder single(sync);
        // Both ends of a range are inclusive, so 5 to 5 asks for exactly one byte, the digit "5".
        single.range = {5, 5};
        Download(nginx_->Url("/ten.txt").c_str(), &single);
        ASSERT_TRUE(single.Wait());
        EXPECT_EQ(single.result, kOk);
        EXPECT_EQ(single.body, "5");
    }
    const auto log = nginx_->AccessLog();
    // Two entries, one for each mode, also prove that the backwards range never reached the
    // server.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], "GET /ten.txt 206 1 \"bytes=5-5\"");
}

TEST_P(DriverTest, ContentLengthBeyond32BitsArrivesWhole)
{
    Recorder recorder;
    // The size is 5 GiB, above the 4294967296 that 32 bits can count; cut to 32 bits it would read
    // 1073741824. The recorder only counts the bytes, so the test does not hold them in memory.
    recorder.keepBody = false;
    ASSERT_TRUE(Download(Url("/huge/5368709120").c_str(), &recorder, GetParam()));
    ASSERT_TRUE(recorder.Wait(120000));
    EXPECT_EQ(recorder.result, kOk);
    EXPECT_EQ(recorder.contentLength, 5368709120ll);
    EXPECT_EQ(recorder.received, 5368709120ull);
}

TEST(UrlEscape, OnlyBytesThatMayNotAppearAreEscaped)
{
    // An existing %20 is left alone instead of becoming %2520, and the delimiters ?, =, & and #
    // keep their meaning. The space, the angle brackets and both bytes of the non-ASCII letter are
    // escaped.
    EXPECT_EQ(EscapeUrl("http://h/a b%20\xC3\xBC?q=1&r=<x>#f"), "http://h/a%20b%20%C3%BC?q=1&r=%3Cx%3E#f");
}

TEST(UrlDriver, UnparsableUrlIsNotStarted)
{
    Recorder recorder;
    EXPECT_FALSE(Download("", &recorder));
    EXPECT_FALSE(Download(nullptr, &recorder));
    // A request that is not started gives no completion either, so a caller must go by the return
    // value and not wait.
    EXPECT_EQ(recorder.Events(), "");
}

} // namespace

namespace {

using namespace Vantrell::URL;

// Adds the two cookie answers to a Recorder that is always synchronous, so the server's log can be
// read as soon as Download returns.
class CookieRecorder : public UrlTest::Recorder {
public:
    CookieRecorder(bool disable, Cookie cookie) : Recorder(true), disable_(disable), cookie_(cookie) {}
    bool DisableCookieHandling() override { return disable_; }
    Cookie GetCookie() override { return cookie_; }

private:
    bool disable_;
    Cookie cookie_;
};

TEST(UrlCookies, StoreIsSharedUnlessARequestTurnsItOff)
{
    const std::string value = "v" + std::to_string(getpid());
    // The first request makes the server set a cookie, the second must send it back from the
    // store, and the third turns the store off and supplies its own. The exact match on "mine=1"
    // shows that the stored cookie did not leak into it.
    CookieRecorder set(false, {});
    ASSERT_TRUE(Download(UrlTest::Scripted().Url("/setcookie/c?name=shared&value=" + value).c_str(), &set));

    const std::string withStore = UrlTest::Unique("echo"), withoutStore = UrlTest::Unique("echo");
    CookieRecorder sent(false, {});
    ASSERT_TRUE(Download(UrlTest::Scripted().Url(withStore).c_str(), &sent));
    CookieRecorder own(true, {"mine", "1"});
    ASSERT_TRUE(Download(UrlTest::Scripted().Url(withoutStore).c_str(), &own));

    const auto a = UrlTest::Requests(withStore), b = UrlTest::Requests(withoutStore);
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(a[0]["headers"]["Cookie"], "shared=" + value);
    EXPECT_EQ(b[0]["headers"]["Cookie"], "mine=1");
}

TEST(UrlBrowser, OpensThroughXdgOpen)
{
    const std::string folder = fs::temp_directory_path() / ("browser_" + std::to_string(getpid()));
    fs::create_directories(folder);
    const std::string marker = folder + "/opened";
    {
        std::ofstream script(folder + "/xdg-open");
        script << "#!/bin/sh\nprintf '%s' \"$1\" > '" << marker << "'\n";
    }
    fs::permissions(folder + "/xdg-open", fs::perms::owner_all);
    const std::string savedPath = getenv("PATH") != nullptr ? getenv("PATH") : "";
    setenv("PATH", (folder + ":" + savedPath).c_str(), 1);
    EXPECT_TRUE(OpenInBrowser("http://example.invalid/a b"));
    setenv("PATH", savedPath.c_str(), 1);
    // The script runs as a separate process, so its marker is polled for up to 200 times 10 ms,
    // about two seconds.
    for (int i = 0; i < 200 && !fs::exists(marker); ++i)
        usleep(10000);
    // The shell creates the marker before printf fills it, so existence alone does not mean the
    // text is there.
    usleep(20000);
    std::ifstream in(marker);
    std::string opened;
    std::getline(in, opened);
    // The URL arrives as one argument with its space intact, neither split by a shell nor escaped.
    EXPECT_EQ(opened, "http://example.invalid/a b");
    EXPECT_FALSE(OpenInBrowser(""));
    EXPECT_EQ(&Vantrell::Process::GetLaunchArgumentTable(), &Vantrell::Process::GetLaunchArgumentTable());
    fs::remove_all(folder);
}

} // namespace
