// Configuration blobs: section selection, the merge, and the download with its codes.
#include "Agent/Products/RemoteConfig.h"
#include "Agent/Products/Platform.h"
#include "Agent/Products/ProductConfig.h"
#include "ProductTestSupport.h"
#include "System/Hash.h"
#include "TestSupport/TestServers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

using namespace Agent;

namespace {

// Removes blanks so that comparisons don't depend on the writer's layout. Blanks inside string
// values go too, so expected texts must contain none.
std::string Text(const json::Object& object)
{
    std::ostringstream out;
    json::Writer::Write(object, out);
    std::string text = out.str();
    text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\n' || c == '\t'; }),
               text.end());
    return text;
}

json::Object Obj(const std::string& text) { return ProductTest::Parse(text); }

// Requested names are lower-cased before the lookup, so "Mac" finds "mac". A selected inner
// section overrides the one around it: a is 1 under "all" and 2 under its "mac", giving 2. Without
// the name the result stays 1.
TEST(RemoteConfig, SectionSelection)
{
    struct Case {
        std::string blob;
        std::vector<std::string> names;
        std::string expected;
    };
    const Case cases[] = {
        {R"({"config":{"a":1}})", {}, R"({"a":1})"},
        {R"({"all":{"config":{"a":1}},"config":{"a":2}})", {}, R"({"a":1})"},
        {R"({"all":{"config":{"a":1},"mac":{"config":{"a":2}}}})", {"Mac"}, R"({"a":2})"},
        {R"({"all":{"config":{"a":1},"mac":{"config":{"a":2}}}})", {}, R"({"a":1})"},
        // upper-case names in a blob never match; unselected sections are not walked
        {R"({"all":{"Mac":{"config":{"a":2}},"x":{"mac":{"config":{"a":3}}}}})", {"mac"}, R"({})"},
        {R"({"all":{"config":{"a":1}},"enus":{"config":{"b":2}}})", {"enUS", "Mac"}, R"({"a":1,"b":2})"},
        {R"({"other":1})", {}, R"({})"},
    };
    for (const Case& c : cases) {
        RemoteConfigRequest request(c.names);
        json::Object out;
        // Sections are gathered into an object that starts empty, so a blob with nothing to select
        // gives {}.
        SelectConfigSections(out, request, Obj(c.blob));
        EXPECT_EQ(Text(out), c.expected) << c.blob;
    }
}

// The first object wins at the top level, the second one level down, and the first again below
// that: k is 1 against 2, and the result is 1, then 2, then 1 with depth. Arrays are joined with
// the second's elements in front, [0] and [1] giving [0,1]. Where the kinds differ, the first
// object's value stays.
TEST(RemoteConfig, MergeSwapsRolesPerLevel)
{
    struct Case {
        std::string a, b, expected;
    };
    const Case cases[] = {
        {R"({"x":[1]})", R"({"x":[0],"y":5})", R"({"x":[0,1],"y":5})"},
        {R"({"x":1})", R"({"x":[0]})", R"({"x":1})"},
        {R"({"s":{"k":1}})", R"({"s":{"k":2}})", R"({"s":{"k":2}})"},
        {R"({"s":{"t":{"k":1}}})", R"({"s":{"t":{"k":2}}})", R"({"s":{"t":{"k":1}}})"},
        {R"({"s":{"k":1}})", R"({"s":3})", R"({"s":{"k":1}})"},
    };
    for (const Case& c : cases) {
        json::Object out;
        MergeJsonObjects(out, Obj(c.a), Obj(c.b));
        EXPECT_EQ(Text(out), c.expected) << c.a << " over " << c.b;
    }
}

std::string Md5Hex(const std::string& text)
{
    uint8_t digest[16];
    Vantrell::Hash::MD5(digest, text.data(), text.size());
    return DigestText(digest);
}

TEST(RemoteConfig, DownloadAndCodes)
{
    ProductTest::TempFolder docs;
    const std::string install = R"({"all":{"config":{"a":1,"patch_url":"own"}}})";
    const std::string game = R"({"config":{"a":2,"b":3}})";
    const std::string installMd5 = Md5Hex(install);
    const std::string gameMd5 = Md5Hex(game);
    ProductTest::WriteText(docs / ("tnh_install_" + installMd5 + ".blob"), install);
    ProductTest::WriteText(docs / ("tnh_game_" + gameMd5 + ".blob"), game);
    // A valid install blob for "Bad", so that its failure comes from the game blob.
    ProductTest::WriteText(docs / ("bad_install_" + gameMd5 + ".blob"), game);
    const std::string notJsonMd5 = Md5Hex("not json");
    // Named with the true digest of its content: the download passes that far and fails because
    // the text isn't JSON.
    ProductTest::WriteText(docs / ("bad_game_" + notJsonMd5 + ".blob"), "not json");
    ProductTest::WriteText(docs / ("hex_install_" + installMd5 + ".blob"), install);
    // "Hex" has a proper install digest and "zz" for the game, which is the malformed digest
    // behind 2214.
    ProductTest::WriteText(docs / "table.json",
                           "{\"Tnh/blob\": \"{base}/files;" + installMd5 + ";" + gameMd5 + "\","
                           " \"Hex/blob\": \"{base}/files;" + installMd5 + ";zz\","
                           " \"Bad/blob\": \"{base}/files;" + gameMd5 + ";" + notJsonMd5 + "\"}");
    TestSupport::ScriptServer server(TestSupport::ScriptFolder() + "/version_service.py",
                                     {docs / "table.json", docs.Path()});
    ASSERT_TRUE(server.Start());

    json::Object out;
    RemoteConfigRequest request(server.Url("/patch"), "Tnh", {});
    ASSERT_EQ(DownloadRemoteConfig(request, out), 0);
    // The install blob takes precedence: its a of 1 hides the game's 2, while b comes from the
    // game blob. Its own patch_url is kept.
    EXPECT_EQ(Text(out), R"({"a":1,"b":3,"patch_url":"own"})");

    // One object is passed through all four failures; that it still holds "keep" at the end shows
    // that a failed download leaves the output alone.
    json::Object untouched = Obj(R"({"keep":1})");
    // An empty product code is refused with 2311, while a code the service has no row for gives
    // 2211.
    RemoteConfigRequest noCode(server.Url("/patch"), "", {});
    EXPECT_EQ(DownloadRemoteConfig(noCode, untouched), 2311);
    RemoteConfigRequest noRow(server.Url("/patch"), "Nob", {});
    EXPECT_EQ(DownloadRemoteConfig(noRow, untouched), 2211);
    RemoteConfigRequest hex(server.Url("/patch"), "Hex", {});
    EXPECT_EQ(DownloadRemoteConfig(hex, untouched), 2214);
    RemoteConfigRequest bad(server.Url("/patch"), "Bad", {});
    EXPECT_EQ(DownloadRemoteConfig(bad, untouched), 2311);
    EXPECT_EQ(Text(untouched), R"({"keep":1})");

    // Without its own patch_url the effective configuration takes the request's.
    ProductTest::WriteText(docs / "table.json", "{\"Tnh/blob\": \"{base}/files;" + gameMd5 + ";" + gameMd5 + "\"}");
    // The same text serves as both blobs, so it needs a second file under the install name.
    ProductTest::WriteText(docs / ("tnh_install_" + gameMd5 + ".blob"), game);
    TestSupport::ScriptServer second(TestSupport::ScriptFolder() + "/version_service.py",
                                     {docs / "table.json", docs.Path()});
    ASSERT_TRUE(second.Start());
    RemoteConfigRequest again(second.Url("/patch"), "Tnh", {});
    // The output still holds the first download's result. The comparison shows that success
    // replaces it: neither the old a of 1 nor the "own" address survives.
    ASSERT_EQ(DownloadRemoteConfig(again, out), 0);
    EXPECT_EQ(Text(out), "{\"a\":2,\"b\":3,\"patch_url\":\"" + second.Url("/patch") + "\"}");
}

} // namespace
