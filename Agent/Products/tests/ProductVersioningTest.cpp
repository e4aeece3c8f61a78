// A product's versioner against the stand-in version service: the query cycle and its codes,
// the build answer with its game blob, and the manifest file it writes.
#include "Agent/Products/OnDemandVersioner.h"
#include "Agent/Products/Platform.h"
#include "Agent/Products/Product.h"
#include "ProductTestSupport.h"
#include "System/Hash.h"
#include "TestSupport/TestServers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

using namespace Agent;
using ProductTest::TempFolder;

namespace {

// Drives a product's versioner against a local script server and checks the return codes, the
// fields the answers set and the files written to the install folder. The fixture writes the
// served documents and an answer table, starts the server, then installs a fake application bundle
// of build 1234 and points the product's patch URL at the server. InitVersioner runs the query
// cycle, and the server's own records of posts and hits show how much traffic it caused. Tests
// that change the table start a new server, and must then take the patch URL from it again.
std::string Md5Hex(const std::string& text)
{
    uint8_t digest[16];
    Vantrell::Hash::MD5(digest, text.data(), text.size());
    return DigestText(digest);
}

// The search resumes one character after each match, so overlapping matches count: "aa" is found
// twice in "aaa".
int CountOf(const std::string& text, const std::string& part)
{
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// Holds two temporary folders: docs_ is what the server offers, install_ is where the product
// lives.
class ProductVersioning : public ::testing::Test {
protected:
    void SetUp() override
    {
        // This setting reaches the product only through the blob, so supportsMultibox tells the
        // tests whether the blob was applied.
        const std::string blob = R"({"all":{"config":{"supports_multibox":true}}})";
        gameMd5_ = Md5Hex(blob);
        ProductTest::WriteText(docs_ / ("tnh_game_" + gameMd5_ + ".blob"), blob);
        // A blob whose bytes miss their digest.
        badMd5_ = std::string(32, 'A');
        ProductTest::WriteText(docs_ / ("tnh_game_" + badMd5_ + ".blob"), blob);
        WriteTable(gameMd5_);
        server_ = std::make_unique<TestSupport::ScriptServer>(TestSupport::ScriptFolder() + "/version_service.py",
                                                              std::vector<std::string>{docs_ / "table.json", docs_.Path()});
        // A fatal failure here keeps the test body from running against a server that is not
        // there.
        ASSERT_TRUE(server_->Start());

        std::system(("mkdir -p '" + install_.Path() + "/Tarnhold.app/Contents'").c_str());
        // The last part of 1.0.0.1234 is the installed build, which the product later reports in
        // its request.
        ProductTest::WriteText(install_ / "Tarnhold.app/Contents/Info.plist",
                               "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>VantrellFileVersion</key>"
                               "<string>1.0.0.1234</string></dict></plist>");
        product_ = Scoped<Product>(new Product("tnh_enus", false));
        product_->SetInstallDir(install_.Path());
        product_->ApplySettings(ProductTest::Parse(R"({"product":"Tnh","update_method":"simple update",
                                                      "binary_version_path":"Tarnhold.app"})"),
                                false);
        product_->patchUrl = server_->Url("/patch");
    }
    // The maker set in one test captures that test's local counter by reference, so it must be
    // gone before the next test.
    void TearDown() override { SetOnDemandVersionerMaker(nullptr); }

    // Rows are keyed by program and component, with fields split by semicolons. The third field of
    // the build row becomes the current version, here 1300, and the third field of the blob row is
    // the digest under which the game blob is served.
    void WriteTable(const std::string& gameMd5)
    {
        const std::string mac = Platform::GetPlatformName();
        ProductTest::WriteText(docs_ / "table.json",
                               "{\"Vida/cdn\": \"{base}/files/\", \"Vida/cfg\": \"{base}/files/cfg.xml\","
                               " \"Tnh/" + mac + "\": \"{base}/a.tsr;{base}/b.tsr;1300;1234;1200\","
                               " \"Tnh/blob\": \"{base}/files;" + std::string(32, '0') + ";" + gameMd5 + "\"}");
    }

    // The record comes back as JSON text, so the quotes inside a logged request body appear
    // escaped, and the expected strings must spell them that way.
    std::string Posts() const { return TestSupport::LoopbackGet(server_->Port(), "/__posts"); }

    TempFolder docs_;
    TempFolder install_;
    std::string gameMd5_;
    std::string badMd5_;
    std::unique_ptr<TestSupport::ScriptServer> server_;
    Scoped<Product> product_;
};

// Checks that one query fills both the version and the blob settings, and that a repeated call
// makes no new request unless it is forced.
TEST_F(ProductVersioning, BuildAnswerIsAppliedAndReusedForAMinute)
{
    EXPECT_EQ(product_->InitVersioner(10), 0);
    EXPECT_EQ(product_->currentVersion, 1300);
    // The answer says 1300 while the bundle is at 1234, so the product needs an update before it
    // can be played.
    EXPECT_FALSE(product_->playable);
    EXPECT_TRUE(product_->supportsMultibox);
    EXPECT_EQ(DigestText(product_->config.gameDataMd5), gameMd5_);

    const std::string mac = Platform::GetPlatformName();
    const std::string posts = Posts();
    EXPECT_EQ(CountOf(posts, "\"body\""), 1);
    // The build row carries the installed build 1234, the other rows version 1. The match covers
    // the order of the rows and the line end after the closing tag.
    EXPECT_NE(posts.find("<version program=\\\"Tnh\\\"><record program=\\\"Corv\\\" component=\\\"" + mac +
                         "\\\" version=\\\"1\\\" /><record program=\\\"Vida\\\" component=\\\"cdn\\\" version=\\\"1\\\" />"
                         "<record program=\\\"Vida\\\" component=\\\"cfg\\\" version=\\\"1\\\" /><record program=\\\"Tnh\\\" "
                         "component=\\\"" + mac + "\\\" version=\\\"1234\\\" /><record program=\\\"Tnh\\\" "
                         "component=\\\"blob\\\" version=\\\"1\\\" /></version>\\r\\n"),
              std::string::npos)
        << posts;

    EXPECT_EQ(product_->InitVersioner(10), 0);
    // The count is a running total: still 1 means that the second call was answered from the held
    // result.
    EXPECT_EQ(CountOf(Posts(), "\"body\""), 1);
    EXPECT_EQ(product_->InitVersioner(6), 0); // forced
    EXPECT_EQ(CountOf(Posts(), "\"body\""), 2);
}

TEST_F(ProductVersioning, BlobMissingItsDigestIsNotApplied)
{
    WriteTable(badMd5_);
    server_ = std::make_unique<TestSupport::ScriptServer>(TestSupport::ScriptFolder() + "/version_service.py",
                                                          std::vector<std::string>{docs_ / "table.json", docs_.Path()});
    ASSERT_TRUE(server_->Start());
    product_->patchUrl = server_->Url("/patch");
    // A bad blob does not fail the cycle. The build row is still applied, and the blob's digest
    // stays zero, so the configuration does not claim a blob that was never taken.
    EXPECT_EQ(product_->InitVersioner(2), 0);
    EXPECT_EQ(product_->currentVersion, 1300);
    EXPECT_FALSE(product_->supportsMultibox);
    EXPECT_TRUE(IsZeroDigest(product_->config.gameDataMd5));
}

// The post count carries through the whole test: the failing address accounts for 2 requests, and
// none of the later steps may add to it.
TEST_F(ProductVersioning, CodesOfTheQueryCycle)
{
    product_->patchUrl = server_->Url("/fail/patch");
    EXPECT_EQ(product_->InitVersioner(10), 2220);
    const std::string posts = Posts();
    EXPECT_EQ(CountOf(posts, "\"body\""), 2);
    const std::string mac = Platform::GetPlatformName();
    // At least one of the two failed requests reports version 1 for the build row, where a query
    // that succeeds at once reports the installed 1234.
    EXPECT_NE(posts.find("component=\\\"" + mac + "\\\" version=\\\"1\\\" /><record program=\\\"Tnh\\\" component=\\\"blob"),
              std::string::npos);

    // No versioner maker for on-demand products yet.
    product_->updateMethod = "patch on demand";
    EXPECT_EQ(product_->InitVersioner(2), 2400);

    // A versioner that answers but is never the same as the held one runs out of queries.
    struct Restless : OnDemandVersioner {
        Restless(int* count) : OnDemandVersioner("", "Tnh", ""), queries(count) {}
        bool Query() override
        {
            ++*queries;
            StampAnswer();
            return true;
        }
        bool IsSame(const RemoteVersioner*) const override { return false; }
        void BuildRows(const std::string&) override {}
        bool ApplyAnswer() override { return true; }
        int* queries;
    };
    int queries = 0;
    // Each call makes a new versioner, but all of them share one counter, so the 5 below is the
    // total over the whole cycle, however many objects it used.
    SetOnDemandVersionerMaker([&](const std::string&, const std::string&, const std::string&) {
        RemoteVersionerRef made(new Restless(&queries));
        made->answerTime = 0;
        return made;
    });
    EXPECT_EQ(product_->InitVersioner(2), 2222);
    EXPECT_EQ(queries, 5);

    // A manual product answers without traffic.
    product_->updateMethod = "manual update";
    product_->patchUrl = server_->Url("/patch");
    EXPECT_EQ(product_->InitVersioner(2), 0);
    EXPECT_EQ(CountOf(Posts(), "\"body\""), 2);
}

// Checks both directions of the playable flag: an answer that matches the install raises it, and a
// newer current version lowers it.
TEST_F(ProductVersioning, BuildAnswerFlags)
{
    // An answer equal to the installed build makes the product playable.
    WriteTable(gameMd5_);
    const std::string mac = Platform::GetPlatformName();
    // Replaces the table with a single build row whose third field, 1234, equals the installed
    // build. The rows for the blob and the other program are gone, and the cycle must still return
    // 0.
    ProductTest::WriteText(docs_ / "table.json", "{\"Tnh/" + mac + "\": \"x;y;1234;1;1\"}");
    server_ = std::make_unique<TestSupport::ScriptServer>(TestSupport::ScriptFolder() + "/version_service.py",
                                                          std::vector<std::string>{docs_ / "table.json", docs_.Path()});
    ASSERT_TRUE(server_->Start());
    product_->patchUrl = server_->Url("/patch");
    EXPECT_EQ(product_->InitVersioner(2), 0);
    EXPECT_TRUE(product_->playable);
    EXPECT_TRUE(product_->everPlayable);
    EXPECT_EQ(product_->currentVersion, 1234);

    // A playable product whose install is older than the current version is no longer playable.
    product_->currentVersion = 1300;
    // The result rests on the value set just above: the installed 1234 is lower than 1300, so the
    // flag falls although the call itself succeeds.
    EXPECT_EQ(product_->InitVersioner(0), 0);
    EXPECT_FALSE(product_->playable);
}

TEST_F(ProductVersioning, ManifestFileIsReplacedOnlyWhenItChanges)
{
    product_->manifestFilePath = "tnh.manifest";
    // The second name contains a line break, which would begin a server line of its own in the
    // manifest. The expected text leaves out that server entirely and keeps its neighbours.
    product_->config.servers = {{"a", "http://a/"}, {"b\nserver=evil", "http://b/"}, {"c", "http://c/"}};
    product_->config.build = 1300;
    const std::string target = install_ / "tnh.manifest";
    ASSERT_TRUE(product_->WriteManifestFile());
    const std::string expected = "version=2\nserver=a\n\tlocation=http://a/\nserver=c\n\tlocation=http://c/\n"
                                 "manifest_partial=" + product_->config.MfilFileName("Tnh");
    EXPECT_EQ(ProductTest::ReadText(target), expected);
    // A search from the back limited to position 0 tests for a prefix: the program name in lower
    // case, then the build.
    EXPECT_EQ(product_->config.MfilFileName("Tnh").rfind("tnh-1300-", 0), 0u);

    struct stat before {};
    ASSERT_EQ(::stat(target.c_str(), &before), 0);
    // The file is dated far back because a rewrite within the same second could leave the time in
    // seconds unchanged. If 1000 survives, the file was not written again.
    struct timespec old[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), old, 0), 0);
    ASSERT_TRUE(product_->WriteManifestFile());
    struct stat after {};
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    EXPECT_EQ(after.st_mtime, 1000);

    // An unreadable file is treated as changed and replaced.
    if (::geteuid() != 0) {
        // The text already equals what would be written, so a replacement can be caused only by
        // the failed read.
        ProductTest::WriteText(target, expected);
        ::chmod(target.c_str(), 0);
        ASSERT_TRUE(product_->WriteManifestFile());
        ::chmod(target.c_str(), 0644);
        EXPECT_EQ(ProductTest::ReadText(target), expected);
        ASSERT_EQ(::stat(target.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode & 0777, 0644u);
    }

    // A manifest path that leaves the install folder is refused.
    product_->manifestFilePath = "../outside.manifest";
    EXPECT_FALSE(product_->WriteManifestFile());
}

TEST_F(ProductVersioning, TorrentAndPriorityFilesAreFetchedUnlessTheyHaveTheirDigest)
{
    const std::string torrent = "d8:announce0:e";
    const std::string priority = "priority layout";
    // The digest is stored before the file name is taken from the configuration; that one name
    // then serves for the offered file and for the hit count.
    ASSERT_TRUE(ParseDigestText(Md5Hex(torrent), product_->config.torrentMd5));
    const std::string torrentName = product_->config.TorrentFileName("Tnh");
    // The priority file's expected digest travels in its name, as the configuration below gives no
    // other value to check the bytes against.
    const std::string priorityName = "early-" + Md5Hex(priority) + ".prio";
    ProductTest::WriteText(docs_ / torrentName, torrent);
    ProductTest::WriteText(docs_ / priorityName, priority);
    // The priority file's URL is taken from the first server read before it.
    product_->config.SetConfigText("<config><version product=\"Tnh\"><server id=\"a\" url=\"" +
                                   server_->Url("/files") + "\"/></version><priorityfile product=\"tnh\" "
                                   "type=\"enUS\" url=\"" + priorityName + "\"/></config>");
    ASSERT_TRUE(product_->config.Parse("Tnh"));
    // Layout and locale must match the product and type of a priorityfile entry for that entry to
    // be chosen.
    product_->priorityFileLayout = "tnh";
    product_->selectedLocale = "enUS";
    product_->torrentFilePath = "tnh.torrent";
    product_->priorityFilePath = "tnh.prio";

    // The server counts requests by path and answers with the number as text.
    auto hits = [&](const std::string& name) {
        return TestSupport::LoopbackGet(server_->Port(), "/__hits?path=/files/" + name);
    };
    ASSERT_TRUE(product_->FetchTorrentAndPriorityFiles()) << TestSupport::LoopbackGet(server_->Port(), "/__log");
    EXPECT_EQ(ProductTest::ReadText(install_ / "tnh.torrent"), torrent);
    EXPECT_EQ(ProductTest::ReadText(install_ / "tnh.prio"), priority);
    EXPECT_EQ(hits(torrentName), "1");
    EXPECT_EQ(hits(priorityName), "1");

    // Files that already have their digests are not fetched again.
    ASSERT_TRUE(product_->FetchTorrentAndPriorityFiles());
    EXPECT_EQ(hits(torrentName), "1");
    EXPECT_EQ(hits(priorityName), "1");

    // A priority file whose bytes miss their digest fails the step (flag 16: 2212).
    ProductTest::WriteText(docs_ / priorityName, "something else");
    ::unlink((install_ / "tnh.prio").c_str());
    EXPECT_FALSE(product_->FetchTorrentAndPriorityFiles());
    EXPECT_EQ(product_->InitVersioner(16), 2212);

    // No torrent digest: nothing to fetch.
    std::memset(product_->config.torrentMd5, 0, 16);
    EXPECT_TRUE(product_->FetchTorrentAndPriorityFiles());
}

} // namespace
