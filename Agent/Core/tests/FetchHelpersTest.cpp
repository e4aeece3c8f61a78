/*
 * Exercises the agent's download and post helpers and the settings download against local test
 * servers. A test passes a URL and a target (string, buffer or file) to a helper, then checks the
 * content, the requests the server saw and the agent's log. The number of attempts comes from the
 * process-wide settings store, which the fixture sets to 3 and puts back to 10 afterwards. Digests
 * are MD5, given as 16 bytes or as hex in the file name.
 */
#include "Agent/Core/AgentEvents.h"
#include "Agent/Core/AgentLog.h"
#include "Agent/Core/AgentServices.h"
#include "Agent/Core/ClientRegistry.h"
#include "Agent/Core/FetchHelpers.h"
#include "Agent/Core/SettingsStore.h"
#include "Agent/Download/DownloadEngine.h"
#include "AgentLogTestSupport.h"
#include "EventTestSupport.h"
#include "Packages/URL/tests/UrlTestSupport.h"
#include "System/Hash.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

std::string Md5Hex(const std::string& text)
{
    uint8_t digest[16];
    Vantrell::Hash::MD5(digest, text.data(), text.size());
    // Room for 32 hex digits of the 16-byte digest and the terminating zero that the conversion to
    // a string relies on.
    char hex[33];
    Agent::HexFromDigest(digest, hex, sizeof hex);
    return hex;
}

void Md5Of(const std::string& text, uint8_t digest[16]) { Vantrell::Hash::MD5(digest, text.data(), text.size()); }

class FetchHelpersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(UrlTest::Scripted().Port(), 0);
        SetRetries(3);
    }
    // The store is shared by the whole test program, so the count must not stay at 3 for later
    // tests.
    void TearDown() override { SetRetries(10); }
    static void SetRetries(int count)
    {
        ASSERT_TRUE(SettingsStore::Instance().Load("<s><setting name=\"url_retry\" value=\"" + std::to_string(count) +
                                                   "\"/></s>"));
    }
    std::string Url(const std::string& path) { return UrlTest::Scripted().Url(path); }
};

TEST_F(FetchHelpersTest, RetriesAgainstAFailingServerAndSkipsAMatchingTarget)
{
    const std::string prefix = UrlTest::Unique("fail");
    std::string text;
    const uint8_t none[16] = {};
    EXPECT_FALSE(Agent::SyncToString(text, none, Url(prefix + "doc.xml").c_str(), "", nullptr));
    EXPECT_EQ(UrlTest::Hits(prefix + "doc.xml"), 3);

    text = "already here";
    uint8_t digest[16];
    // The target already has the wanted digest, so the helper succeeds without a request and
    // leaves the text as it is.
    Md5Of(text, digest);
    EXPECT_TRUE(Agent::SyncToString(text, digest, Url(prefix + "other.xml").c_str(), "", nullptr));
    EXPECT_EQ(UrlTest::Hits(prefix + "other.xml"), 0);
    EXPECT_EQ(text, "already here");
}

TEST_F(FetchHelpersTest, UnopenableTargetEndsAtOnce)
{
    const std::string prefix = UrlTest::Unique("size");
    const uint8_t none[16] = {};
    // No folder can be created under /proc, not even by root, so the target cannot be opened. The
    // call ends before any request and is not retried.
    EXPECT_FALSE(Agent::SyncToFile("/proc/no-such-folder/target.bin", none, Url("/size/10").c_str(), "", nullptr));
    EXPECT_NE(ReadAgentLog(kAgentDownloadLogFile).find("Exception in DownloadToFile: failed to open file for write"),
              std::string::npos);
    // This path is not unique: the zero holds only while no other test in the program requests
    // /size/10.
    EXPECT_EQ(UrlTest::Hits("/size/10"), 0);
}

TEST_F(FetchHelpersTest, UrlToStringChecksTheDigestInItsName)
{
    // The server answers with the body parameter, and the name holds the MD5 of that same text, so
    // the check passes.
    const std::string good = UrlTest::Unique("status/200") + Md5Hex("hello") + ".txt?body=hello";
    std::string text;
    EXPECT_TRUE(Agent::SyncUrlToString(Url(good).c_str(), text, nullptr));
    EXPECT_EQ(text, "hello");

    // The name holds the digest of "other" but the body is "hello", so all 3 attempts fail. Hits
    // are counted by path without the query, while the log names the article with it.
    const std::string badPath = UrlTest::Unique("status/200") + Md5Hex("other") + ".txt";
    text.clear();
    EXPECT_FALSE(Agent::SyncUrlToString(Url(badPath + "?body=hello").c_str(), text, nullptr));
    EXPECT_EQ(UrlTest::Hits(badPath), 3);
    EXPECT_NE(ReadAgentLog(kAgentDownloadLogFile).find("SyncToString Validation failed for article: " +
                                                      Md5Hex("other") + ".txt?body=hello\nBad hash: " +
                                                      Md5Hex("hello")),
              std::string::npos);

    // Without a digest: one unchecked transfer.
    const std::string plain = UrlTest::Unique("fail") + "plain.txt";
    EXPECT_FALSE(Agent::SyncUrlToString(Url(plain).c_str(), text, nullptr));
    EXPECT_EQ(UrlTest::Hits(plain), 1);
}

TEST_F(FetchHelpersTest, TransfersAbove10000BytesReportTheirRate)
{
    Agent::DownloadEngine* engine = Agent::DownloadEngine::Create();
    ASSERT_NE(engine, nullptr);
    // Cleared so that a later value above 0 must come from a transfer. DownloadTo is given no
    // engine, so the sample has to be shared with the one it uses.
    engine->ReportSpeedSample(0);
    std::string text;
    EXPECT_TRUE(Agent::DownloadTo(text, Url("/size/10000").c_str(), "", nullptr, nullptr));
    EXPECT_EQ(engine->GetLastSpeedSample(), 0);
    text.clear();
    uint64_t size = 0;
    EXPECT_TRUE(Agent::DownloadTo(text, Url("/size/10001").c_str(), "", &size, nullptr));
    EXPECT_EQ(size, 10001u);
    EXPECT_GT(engine->GetLastSpeedSample(), 0);
    engine->Release();
}

TEST_F(FetchHelpersTest, MemoryBufferGrowsAndKeepsOnlyTheLastAttempt)
{
    ByteBuffer buffer;
    // Smaller than the 150 bytes to come, so the transfer has to enlarge it; size then counts the
    // bytes received.
    ASSERT_TRUE(buffer.Resize(100));
    const uint8_t none[16] = {};
    EXPECT_TRUE(Agent::SyncToMemory(buffer, none, Url(UrlTest::Unique("nolength") + "f?size=150").c_str(), "", nullptr));
    EXPECT_EQ(buffer.size, 150u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data), buffer.size), std::string(150, 'a'));

    // A long bad answer, then a good short one: the short one validates.
    const std::string path = UrlTest::Unique("longthenshort") + "file";
    uint8_t digest[16];
    Md5Of("short", digest);
    // The first answer writes 200 bytes and fails the check, the second writes 5. The size must
    // drop to 5, or the digest would cover leftovers of the first attempt.
    EXPECT_TRUE(Agent::SyncToMemory(buffer, digest, Url(path + "?long=200&short=short").c_str(), "", nullptr));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data), buffer.size), "short");
    EXPECT_EQ(UrlTest::Hits(path), 2);
}

TEST_F(FetchHelpersTest, FilesAndPosts)
{
    const fs::path folder = fs::temp_directory_path() / ("fetch_" + std::to_string(getpid()));
    const std::string target = (folder / "deep" / "file.bin").string();
    const uint8_t none[16] = {};
    // The folders do not exist yet; the helper has to create both levels.
    EXPECT_TRUE(Agent::SyncToFile(target.c_str(), none, Url("/size/20000").c_str(), "", nullptr));
    EXPECT_EQ(fs::file_size(target), 20000u);
    uint64_t size = 0;
    // Writes over the file of 20000 bytes, which must shrink to 30 rather than keep its old tail.
    EXPECT_TRUE(Agent::DownloadUrlToFile(Url("/size/30").c_str(), target.c_str(), &size, nullptr));
    EXPECT_EQ(size, 30u);
    EXPECT_EQ(fs::file_size(target), 30u);
    fs::remove_all(folder);

    std::string reply;
    EXPECT_TRUE(Agent::PostTo(Url(UrlTest::Unique("echo")).c_str(), "abc", "text/html", reply, nullptr));
    EXPECT_EQ(reply, "POST 5 text/html");
    EXPECT_NE(ReadAgentLog(kAgentDownloadLogFile).find("PostTo succeeded status: 0 for url: "), std::string::npos);
}

TEST_F(FetchHelpersTest, SettingsDownloadValidatesAgainstTheDigestInTheName)
{
    const fs::path root = fs::temp_directory_path() / ("settings_" + std::to_string(getpid()));
    fs::create_directories(root);
    const std::string document = R"(<settings><setting name="url_retry" value="4"/></settings>)";
    const std::string changed = R"(<settings><setting name="url_retry" value="9"/><setting name="new" value="1"/></settings>)";
    const std::string good = "settings-" + Md5Hex(document) + ".xml";
    // Named after the digest of document but filled with the changed text, so its check has to
    // fail.
    const std::string stale = "stale-" + Md5Hex(document) + ".xml";
    std::ofstream(root / good) << document;
    std::ofstream(root / stale) << changed;
    TestSupport::NginxServer nginx(root.string());
    ASSERT_TRUE(nginx.Start());

    SettingsStore store;
    // Has to come before the download: the first call in the program registers the counting event,
    // and each call runs flushes still pending, which settles the starting count.
    const int flushes = ProcessedFlushes();
    EXPECT_TRUE(store.Download(nginx.Url("/" + good).c_str(), "", nullptr));
    EXPECT_EQ(store.GetInt("url_retry", 10), 4);
    EXPECT_EQ(store.GetText(), document);
    // A new settings text is stored with the agent's record: a save is requested.
    EXPECT_EQ(ProcessedFlushes(), flushes + 1);
    // The stored text has the digest already: no second transfer and nothing to save.
    EXPECT_TRUE(store.Download(nginx.Url("/" + good).c_str(), "", nullptr));
    EXPECT_EQ(nginx.AccessLog().size(), 1u);
    EXPECT_EQ(ProcessedFlushes(), flushes + 1);

    // A document that no longer has the digest of its name fails after the attempts.
    const std::string earlier = R"(<settings><setting name="url_retry" value="2"/></settings>)";
    SettingsStore other;
    ASSERT_TRUE(other.Load(earlier));
    EXPECT_FALSE(other.Download(nginx.Url("/" + stale).c_str(), "", nullptr));
    // One earlier request plus 3 attempts. The 3 comes from the process-wide store set by the
    // fixture, not from the url_retry of 2 in this one.
    EXPECT_EQ(nginx.AccessLog().size(), 1u + 3u);
    // The failed download must leave the earlier settings whole: no 9 and no "new" from the
    // changed text, and no save requested.
    EXPECT_EQ(other.GetInt("url_retry", 10), 2);
    EXPECT_EQ(other.GetString("new", "absent"), "absent");
    EXPECT_EQ(other.GetText(), earlier);
    EXPECT_EQ(ProcessedFlushes(), flushes + 1);
    fs::remove_all(root);
}

} // namespace
