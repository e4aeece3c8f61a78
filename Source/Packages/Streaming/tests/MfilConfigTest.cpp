// The download configuration: its document, the answer texts, and the manifest head written
// against a stand-in version service that also serves the document.
#include "Packages/Streaming/MfilConfig.h"
#include "TestSupport/TestServers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

using namespace Vantrell::Streaming;
using Version::ComponentCode;
using Version::ComponentRecord;
namespace fs = std::filesystem;

// Shortens the product and part codes that the tests below pass in nearly every call.
ComponentCode C(const char* text) { return ComponentCode::FromString(text); }

// Thirty-two hex digits in mixed case, used both in the document and in Game's answer. Exact
// comparison against it shows that neither path changes the case of the digits.
const char* const kMd5 = "0123456789abcdef0123456789ABCDEF";

// Builds one document that packs in the accepted and the rejected forms, so the order of elements
// matters. Servers and settings count only inside the version element of the configured product,
// while priorityfile elements count both before and after it. The nested version element ends the
// product's section, so the setting after it is dropped although the outer element is still open.
std::string Document()
{
    return std::string("<config>"
                       "<server id=\"outside\" url=\"http://outside/\"/>"
                       "<priorityfile product=\"Tnh\" type=\"Base\" url=\"files/") +
           kMd5 + ".lst\"/>"
                  "<version product=\"Tnh\">"
                  "<server id=\"s1\" url=\"http://a.example\"/>"
                  "<server url=\"http://b.example/x/\" id=\"s2\"/>"
                  "<server id=\"bad&#13;\" url=\"http://c.example/\"/>"
                  "<server url=\"http://d.example/&#10;server=evil\" id=\"s4\"/>"
                  "<server id=\"only-id\"/>"
                  "<threshold speed=\"100\" red=\"10\" yellow=\"20\"/>"
                  "<threshold speed=\"200\" red=\"30\" yellow=\"-1\"/>"
                  "<threshold speed=\"300\" red=\"40\" yellow=\"50\" trial_red=\"45\"/>"
                  "<setting name=\"PortRangeMin\" value=\"7000\"/>"
                  "<setting name=\"PortRangeMax\" value=\"6990\"/>"
                  "<setting name=\"baseline-enUS\" value=\"first\"/>"
                  "<setting name=\"baseline-enUS\" value=\"base-enUS.bin\"/>"
                  "<version product=\"Other\"/>"
                  "<setting name=\"after-nested\" value=\"ignored\"/>"
                  "</version>"
                  "<setting name=\"outside\" value=\"ignored\"/>"
                  "<priorityfile product=\"Tnh\" type=\"Short\" url=\"" +
           kMd5 + ".lst\"/>"
                  "</config>";
}

TEST(DownloadConfig, DocumentRules)
{
    DownloadConfig config(C("Tnh"));
    ASSERT_TRUE(ParseConfigurationDocument(Document(), &config));
    // Five servers stand in the section and two survive. The others fall out because of a carriage
    // return in the id, a line feed in the url and a missing url. Control characters must not get
    // through, since ids and urls are later written line by line into the manifest head, where a
    // line feed would start a new line.
    ASSERT_EQ(config.servers.size(), 2u);
    // The url was given without a closing slash and gets one, so that file names can be appended
    // directly. The s2 url already has one and is not given a second.
    EXPECT_EQ(config.servers[0], (std::pair<std::string, std::string>("s1", "http://a.example/")));
    EXPECT_EQ(config.servers[1], (std::pair<std::string, std::string>("s2", "http://b.example/x/")));
    // The threshold with yellow -1 is dropped, so index 1 is the one for speed 300.
    ASSERT_EQ(config.speedThresholds.size(), 2u);
    // Without a trial_red attribute the value falls back to red, here 10; the other entry states
    // its own 45.
    EXPECT_EQ(config.speedThresholds[0].trialRed, 10);
    EXPECT_EQ(config.speedThresholds[1].trialRed, 45);
    // For a repeated setting name the later value wins.
    EXPECT_EQ(config.GetSetting("baseline-enUS"), "base-enUS.bin");
    EXPECT_EQ(config.GetSetting("after-nested"), "");
    EXPECT_EQ(config.GetSetting("outside"), "");
    // The minimum 7000 lies above the maximum 6990, so it is lowered to the maximum and the range
    // is the single port 6990.
    EXPECT_EQ(config.GetPortRange(), (std::pair<int32_t, int32_t>(6990, 6990)));
    // Product and type are matched without regard to case. The digest is taken from the file name
    // in the url, between the last slash and the extension.
    EXPECT_EQ(config.GetPriorityFileMd5("tnh", "base"), kMd5);
    // The Short entry was read, as its url below shows, but that url has no slash before the file
    // name, and then no digest is found.
    EXPECT_EQ(config.GetPriorityFileMd5("Tnh", "Short"), "");
    // Moves to the second server, so the two urls below show that relative names are joined to the
    // current server and not just to the first.
    config.serverIndex = 1;
    EXPECT_EQ(config.GetPriorityFileUrl("Tnh", "Short"), std::string("http://b.example/x/") + kMd5 + ".lst");
    EXPECT_EQ(config.BaselineUrl("enUS"), "http://b.example/x/base-enUS.bin");
    // With servers in the list the call succeeds, and here it takes the index from 1 back to 0.
    EXPECT_TRUE(config.ChooseServer());
    EXPECT_EQ(config.serverIndex, 0);

    // No document is parsed into this one, so the checks show the values that hold before or
    // without a download.
    DownloadConfig defaults(C("Q2"));
    EXPECT_EQ(defaults.GetPortRange(), (std::pair<int32_t, int32_t>(6881, 6999)));
    EXPECT_EQ(defaults.GetServerUrl(), "");
    EXPECT_FALSE(defaults.ChooseServer());
    // Starts with a nonzero byte, so the zero found afterwards proves that the call wrote to the
    // array.
    uint8_t digest[16] = {1};
    defaults.GetTorrentMd5(digest);
    EXPECT_EQ(digest[0], 0);
    EXPECT_EQ(defaults.UpdatePeakSpeed(100), 100);
    // The peak does not drop straight to a lower speed: after 100, a reading of 50 gives 90. The
    // next reading, 85, is above what the peak would have decayed to, so it is returned as it is.
    EXPECT_EQ(defaults.UpdatePeakSpeed(50), 90);
    EXPECT_EQ(defaults.UpdatePeakSpeed(85), 85);

    // A rejected document keeps what was read before the error.
    DownloadConfig partial(C("Tnh"));
    // The text breaks off inside a tag, which makes the parse fail after the server has already
    // been stored. Callers therefore can't take a false result to mean an unchanged config.
    EXPECT_FALSE(ParseConfigurationDocument("<version product=\"Tnh\"><server id=\"a\" url=\"u\"/><", &partial));
    EXPECT_EQ(partial.servers.size(), 1u);
}

TEST(DownloadConfig, AnswerParts)
{
    // Spaces after a semicolon are skipped, while a space at the end of a part stays, as in "d ".
    // A closing semicolon adds an empty last part and an empty text gives one empty part, so the
    // part count alone does not show that the parts have content.
    EXPECT_EQ(SplitAnswer("a; b;  c;d "), (std::vector<std::string>{"a", "b", "c", "d "}));
    EXPECT_EQ(SplitAnswer("a;b;c;"), (std::vector<std::string>{"a", "b", "c", ""}));
    EXPECT_EQ(SplitAnswer("a;b;c").size(), 3u);
    EXPECT_EQ(SplitAnswer(""), (std::vector<std::string>{""}));
}

// Runs a script server that answers version queries from table.json and serves the files of the
// same temporary folder, with a fresh component database for each test.
class MfilService : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/MfilService_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete before the server starts.
        std::ofstream(folder_ / "config.xml") << Document();
        // Each entry sets up one case: Game has four parts and a document that exists, enUS has
        // four parts but names a file that is not in the folder, and Mac has only three parts.
        std::ofstream(folder_ / "table.json")
            << "{\"Tnh/Game\": \"{base}/files/config.xml;TTTT; " << kMd5 << ";15005\","
            << " \"Tnh/enUS\": \"{base}/files/missing.xml;TTTT;MMMM;15005\","
            << " \"Tnh/Mac\": \"{base}/files/config.xml;TTTT;MMMM\"}";
        server_ = std::make_unique<TestSupport::ScriptServer>(
            TestSupport::ScriptFolder() + "/version_service.py",
            std::vector<std::string>{(folder_ / "table.json").string(), folder_.string()});
        ASSERT_TRUE(server_->Start());
        // Destroyed first, so the pointer taken next does not belong to a database that an earlier
        // test has used.
        Version::DestroyComponentDatabase();
        database_ = Version::GetComponentDatabase(1);
    }
    void TearDown() override
    {
        Version::DestroyComponentDatabase();
        // The server reads from the folder, so it is stopped before the folder is removed.
        server_.reset();
        fs::remove_all(folder_);
    }

    std::vector<ComponentRecord> Records() const
    {
        return {ComponentRecord(C("Tnh"), C("Game"), "/a", "1"), ComponentRecord(C("Tnh"), C("enUS"), "/b", "2"),
                ComponentRecord(C("Tnh"), C("Mac"), "/c", "3")};
    }

    fs::path folder_;
    std::unique_ptr<TestSupport::ScriptServer> server_;
    Version::ComponentDatabase* database_ = nullptr;
};

TEST_F(MfilService, WritesTheManifestHead)
{
    MfilConfig mfil(database_, C("Tnh"));
    ASSERT_TRUE(mfil.Query(Records(), server_->Url("/patch")));
    // The answer's four parts are placed in front of what the vector already holds, so "tail" ends
    // up at index 4.
    std::vector<std::string> parts = {"tail"};
    ASSERT_TRUE(mfil.GetAnswerParts(C("Tnh"), C("Game"), &parts));
    ASSERT_EQ(parts.size(), 5u);
    EXPECT_EQ(parts[3], "15005");
    EXPECT_EQ(parts[4], "tail");

    // A marker text: a failed call must leave the caller's string as it was.
    std::string manifest = "untouched";
    EXPECT_FALSE(mfil.WriteManifest(C("Tnh"), C("Mac"), "", &manifest)); // three parts
    EXPECT_FALSE(mfil.WriteManifest(C("Tnh"), C("Base"), "", &manifest)); // no answer
    EXPECT_EQ(manifest, "untouched");

    ASSERT_TRUE(mfil.WriteManifest(C("Tnh"), C("Game"), "", &manifest));
    // Servers come in document order, each as two CRLF lines. The last line joins the lower-case
    // product, the answer's fourth part and its third part, and has no line end after it.
    EXPECT_EQ(manifest, std::string("version=2\r\n"
                                    "server=s1\r\n\tlocation=http://a.example/\r\n"
                                    "server=s2\r\n\tlocation=http://b.example/x/\r\n"
                                    "manifest_partial=tnh-15005-") +
                            kMd5 + ".mfil");
    EXPECT_TRUE(mfil.Loaded());
    EXPECT_EQ(mfil.Config().TorrentFileName(), "tnh-15005-TTTT.torrent");
    // Loaded: no second download, the same servers.
    ASSERT_TRUE(mfil.WriteManifest(C("Tnh"), C("Game"), "", &manifest));
    // A second parse into the same config would have appended the servers again and given 4.
    EXPECT_EQ(mfil.Config().servers.size(), 2u);
    EXPECT_EQ(TestSupport::LoopbackGet(server_->Port(), "/__hits?path=/files/config.xml"), "1");
}

TEST_F(MfilService, MissingDocumentGivesFalseAndNoOutput)
{
    MfilConfig mfil(database_, C("Tnh"));
    ASSERT_TRUE(mfil.Query(Records(), server_->Url("/patch")));
    std::string manifest = "untouched";
    EXPECT_FALSE(mfil.WriteManifest(C("Tnh"), C("enUS"), "", &manifest));
    EXPECT_EQ(manifest, "untouched");
    EXPECT_FALSE(mfil.Loaded());
    EXPECT_TRUE(mfil.Config().servers.empty());
    // The download is tried ten times before the call gives up.
    EXPECT_EQ(TestSupport::LoopbackGet(server_->Port(), "/__hits?path=/files/missing.xml"), "10");
}

} // namespace
