// The download configuration: reading the document, digests, adoption, file names, speed
// levels, and the download of the document through a server list.
#include "Agent/Core/SettingsStore.h"
#include "Agent/Products/Product.h"
#include "ProductTestSupport.h"
#include "System/Hash.h"
#include "TestSupport/TestServers.h"

#include <gtest/gtest.h>

#include <cstring>

using Agent::ProductConfig;
using ProductTest::TempFolder;

namespace {

// Tests ProductConfig, which holds a download document together with its digests, game data and
// the values parsed from it. Parse turns the text into servers, settings, thresholds and priority
// files for one product, and Validate and Adopt decide by MD5 digest whether text and parsed
// values may stay. File names and addresses are then built from the build number, the digests and
// the first server. The last test fetches a document over HTTP, where the digest again decides
// whether the text is kept.
std::string Md5Text(const std::string& text)
{
    uint8_t digest[16];
    Vantrell::Hash::MD5(digest, text.data(), text.size());
    return Agent::DigestText(digest);
}

// Each oddity here feeds a check below: server "a" lacks its trailing slash, server "b" has its
// attributes swapped, one priority file stands before the servers and another after, one has no
// digest in its name, two thresholds share the speed 50 and one has a negative speed.
const char* const kDocument = R"(<config>
  <priorityfile product="tnh" type="enUS" url="early-00112233445566778899aabbccddeeff.prio"/>
  <version product="tnh">
    <server id="a" url="http://a.example/files"/>
    <server url="http://b.example/" id="b"/>
    <setting name="PortRangeMin" value="7000"/>
    <threshold speed="50" red="5" yellow="6"/>
    <threshold speed="100" red="1" yellow="2"/>
    <threshold speed="50" red="7" yellow="8"/>
    <threshold speed="-1" red="9" yellow="9"/>
  </version>
  <version product="other"><server id="c" url="http://c.example/"/><setting name="x" value="y"/></version>
  <priorityfile product="TNH" type="deDE" url="late-FFEEDDCCBBAA99887766554433221100.prio"/>
  <priorityfile product="tnh" type="frFR" url="no-digest.prio"/>
</config>)";

TEST(ProductConfig, ParsesTheDocument)
{
    ProductConfig config;
    config.SetConfigText(kDocument);
    ASSERT_TRUE(config.Parse("tnh"));
    ASSERT_EQ(config.servers.size(), 2u);
    // Parsing adds the slash that the document leaves out, so a file name can be appended
    // directly.
    EXPECT_EQ(config.servers[0], (std::pair<std::string, std::string>{"a", "http://a.example/files/"}));
    EXPECT_EQ(config.GetFirstServerUrl(), "http://a.example/files/");
    std::string value;
    EXPECT_TRUE(config.GetSetting("PortRangeMin", value));
    // The setting "x" belongs to the version block of "other", and blocks of other products are
    // not read.
    EXPECT_FALSE(config.GetSetting("x", value));
    // Just the lower bound is given, as 7000, and both ends of the range come out as 6999.
    EXPECT_EQ(config.GetPortRange(), (std::pair<int32_t, int32_t>{6999, 6999}));

    // Four thresholds are in the document; the one with speed -1 is dropped. The rest are sorted
    // from the highest speed down, giving 100, 50, 50.
    ASSERT_EQ(config.thresholds.size(), 3u);
    EXPECT_EQ(config.thresholds[0].speed, 100);
    EXPECT_EQ(config.thresholds[1].red, 5); // equal speeds keep document order
    EXPECT_EQ(config.thresholds[2].red, 7);

    // Product and type are matched without regard to case, here and in the lookup of "dede" below.
    const ProductConfig::PriorityFile* early = config.FindPriorityFile("TNH", "ENUS");
    ASSERT_NE(early, nullptr);
    EXPECT_EQ(early->fullUrl, "early-00112233445566778899aabbccddeeff.prio"); // before the first server
    EXPECT_EQ(Agent::DigestText(early->md5), "00112233445566778899AABBCCDDEEFF");
    const ProductConfig::PriorityFile* late = config.FindPriorityFile("tnh", "dede");
    ASSERT_NE(late, nullptr);
    // A server was already known when this entry was read, so its address was put in front of the
    // relative name.
    EXPECT_EQ(late->fullUrl, "http://a.example/files/late-FFEEDDCCBBAA99887766554433221100.prio");
    // An entry whose file name carries no digest cannot be found afterwards.
    EXPECT_EQ(config.FindPriorityFile("tnh", "frFR"), nullptr);

    // A second parse of the same text replaces rather than repeats.
    EXPECT_TRUE(config.Parse("tnh"));
    EXPECT_EQ(config.servers.size(), 2u);
    EXPECT_EQ(config.thresholds.size(), 3u);

    // A rejected document keeps what was read before; an accepted one without the product
    // leaves nothing of it.
    config.SetConfigText("<config><version product=\"tnh\">");
    EXPECT_FALSE(config.Parse("tnh"));
    EXPECT_EQ(config.servers.size(), 2u);
    config.SetConfigText(kDocument);
    // The product name of a version block is matched with case, unlike that of a priority file, so
    // "TNH" finds no block.
    EXPECT_FALSE(config.Parse("TNH"));
    EXPECT_TRUE(config.servers.empty());
}

TEST(ProductConfig, SpeedLevels)
{
    ProductConfig config;
    // The members are red, yellow and speed. A row applies when the measured speed is above its
    // own: 101 takes {1, 2}, while 100 is not above 100 and falls to {5, 6}. A speed of 10 is
    // below both and takes the last row. With the first flag set, the top row is taken whatever
    // the speed.
    config.thresholds = {{1, 2, 100}, {5, 6, 50}};
    const struct {
        int64_t speed;
        bool first;
        std::vector<int32_t> levels;
    } cases[] = {{100, false, {5, 6}}, {10, false, {5, 6}}, {101, false, {1, 2}}, {0, true, {1, 2}}};
    for (const auto& c : cases) {
        std::vector<int32_t> levels;
        EXPECT_TRUE(config.SelectSpeedLevels(c.speed, c.first, levels));
        EXPECT_EQ(levels, c.levels) << c.speed;
        // The result tells whether the caller's vector changed. It already holds the chosen levels
        // from the call above, so the same question now gives false.
        EXPECT_FALSE(config.SelectSpeedLevels(c.speed, c.first, levels));
    }
    ProductConfig empty;
    std::vector<int32_t> levels{9};
    EXPECT_TRUE(empty.SelectSpeedLevels(5, false, levels));
    // Without thresholds the levels become -1 and the largest 32-bit value, replacing what the
    // vector held.
    EXPECT_EQ(levels, (std::vector<int32_t>{-1, 2147483647}));
}

TEST(ProductConfig, ValidateDropsTextsThatFailTheirDigests)
{
    ProductConfig config;
    config.configUrl = "http://h/cfg.xml";
    EXPECT_FALSE(config.Validate("tnh"));
    EXPECT_EQ(config.configUrl, ""); // no digest known anywhere

    config.SetConfigText(kDocument);
    // configMd5 is never set in this test; the digest that Validate checks against comes from the
    // file name in the address.
    config.configUrl = "http://h/tnh-" + Md5Text(kDocument) + ".xml";
    config.SetGameData("blob");
    // The digest of a different text makes the game data fail. It is dropped along with its
    // digest, but the result stays true because the document itself passed.
    Agent::ParseDigestText(Md5Text("other blob"), config.gameDataMd5);
    EXPECT_TRUE(config.Validate("tnh"));
    EXPECT_EQ(config.gameData, "");
    EXPECT_TRUE(Agent::IsZeroDigest(config.gameDataMd5));
    // Parse was not called here, so Validate must have read the document itself.
    EXPECT_EQ(config.servers.size(), 2u);

    // One added space changes the digest while the address still names the old one, so both text
    // and address are emptied.
    config.SetConfigText(std::string(kDocument) + " ");
    EXPECT_FALSE(config.Validate("tnh"));
    EXPECT_EQ(config.configText, "");
    EXPECT_EQ(config.configUrl, "");
}

TEST(ProductConfig, AdoptKeepsWhatAnUnchangedDigestVouchesFor)
{
    ProductConfig mine;
    mine.SetConfigText(kDocument);
    mine.Parse("tnh");
    Agent::ParseDigestText(Md5Text(kDocument), mine.configMd5);
    ProductConfig fresh;
    fresh.build = 77;
    fresh.configUrl = "u";
    std::memcpy(fresh.configMd5, mine.configMd5, 16);
    fresh.torrentMd5[0] = 0xAB;
    // This differs from the zero digest in mine, so the new blob is taken over.
    fresh.gameDataMd5[0] = 1;
    fresh.gameData = "new blob";
    mine.Adopt(fresh);
    EXPECT_EQ(mine.build, 77);
    EXPECT_EQ(mine.configUrl, "u");
    EXPECT_EQ(mine.servers.size(), 2u); // same document digest: parsed values stay
    EXPECT_EQ(mine.gameData, "new blob");
    EXPECT_EQ(mine.torrentMd5[0], 0xAB);

    // Flipping one bit is enough to make the document digest differ. The values parsed from the
    // old text then no longer count, and fresh brings no text to replace them.
    fresh.configMd5[0] ^= 1;
    fresh.configText = "";
    mine.Adopt(fresh);
    EXPECT_TRUE(mine.servers.empty());
}

TEST(ProductConfig, FileNames)
{
    ProductConfig config;
    config.build = 15050;
    Agent::ParseDigestText("00112233445566778899aabbccddeeff", config.torrentMd5);
    config.servers = {{"a", "http://a/"}};
    EXPECT_EQ(config.TorrentFileName("TnH"), "tnh-15050-00112233445566778899AABBCCDDEEFF.torrent");
    // The manifest digest was never set, and the name is still formed, with 32 zeros in its place.
    // The product code is lowered and the digest is written in capitals.
    EXPECT_EQ(config.MfilFileName("TnH"), "tnh-15050-00000000000000000000000000000000.mfil");
    EXPECT_EQ(config.TorrentUrl("tnh"), "http://a/tnh-15050-00112233445566778899AABBCCDDEEFF.torrent");
}

TEST(ProductConfig, DownloadsTheDocumentFromTheSecondServer)
{
    // The list is ranked at random on every attempt, so the dead server may come first more than
    // once in a row; enough attempts make reaching the live one all but certain.
    ASSERT_TRUE(SettingsStore::Instance().Load("<s><setting name=\"url_retry\" value=\"8\"/></s>"));
    TempFolder folder;
    const std::string good = std::string(kDocument);
    const std::string goodName = "tnh-" + Md5Text(good) + ".xml";
    ProductTest::WriteText(folder / goodName, good);
    const std::string badName = "tnh-" + Md5Text(good + "x") + ".xml";
    ProductTest::WriteText(folder / badName, good); // one byte short of what its name vouches for
    TestSupport::ScriptServer server(VANTRELL_TEST_FIXTURES "/static_server.py",
                                     {TestSupport::ScriptFolder(), folder.Path()});
    ASSERT_TRUE(server.Start());
    // Nothing listens on this port, so requests to it fail and the next server has to be tried.
    const std::string dead = "http://127.0.0.1:" + std::to_string(TestSupport::FreeLoopbackPort()) + "/";
    const std::string live = server.Url("/");

    ProductConfig config;
    config.SetConfigText(std::string("<c><version product=\"tnh\"><server id=\"1\" url=\"") + dead +
                         "\"/><server id=\"2\" url=\"" + live + "\"/></version></c>");
    ASSERT_TRUE(config.Parse("tnh"));
    // The address points at the dead server although the file lies on the live one. Success
    // therefore requires that the file name be looked up on the listed servers.
    config.configUrl = dead + goodName;
    ASSERT_TRUE(Agent::ParseDigestText(Md5Text(good), config.configMd5));
    EXPECT_TRUE(config.DownloadConfigText());
    EXPECT_EQ(config.configText, good);

    config.configUrl = dead + badName;
    ASSERT_TRUE(Agent::ParseDigestText(Md5Text(good + "x"), config.configMd5));
    // The file can be fetched, but its content does not match configMd5. The text from the earlier
    // successful download is gone afterwards too.
    EXPECT_FALSE(config.DownloadConfigText());
    EXPECT_EQ(config.configText, "");
    // SettingsStore is one shared instance, so the retry count set above would otherwise carry
    // over into later tests.
    ASSERT_TRUE(SettingsStore::Instance().Load("<s><setting name=\"url_retry\" value=\"10\"/></s>"));
}

} // namespace
