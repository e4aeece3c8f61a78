// Registration: the regular-expression wrapper, install-option detection over a fixture
// folder, and "/register" with instructions inline, moved products and the game blob of a
// stand-in version service.
#include "Agent/Core/RegexMatcher.h"
#include "Agent/Products/GameResource.h"
#include "Agent/Products/InstructionFinder.h"
#include "Agent/Products/RegisterResource.h"

#include "Agent/Core/AgentInit.h"
#include "Agent/Core/ResourceDatabase.h"
#include "Agent/Core/tests/ResourceTestSupport.h"
#include "Agent/Products/Platform.h"
#include "ProductTestSupport.h"
#include "Shared/SRegCompat/SRegCompat.h"
#include "System/Hash.h"
#include "TestSupport/TestServers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace Agent;

namespace {

TEST(RegexMatcher, GroupsAndLimits)
{
    // The classes ask for two lower-case and two upper-case letters, but with case ignored "DEDE"
    // satisfies both halves and "data" satisfies "Data".
    RegexMatcher matcher("Data/(?<locale_name>[a-z]{2}[A-Z]{2})/");
    ASSERT_TRUE(matcher.Match("/x/data/DEDE/x.lang")); // caseless
    std::string locale;
    EXPECT_TRUE(matcher.GetGroupString("locale_name", locale));
    EXPECT_EQ(locale, "DEDE");
    // Three bytes hold two characters and the terminator, so "DEDE" is cut to "DE". The call still
    // reports success, so a caller can't learn of the cut from the result.
    char small[3];
    EXPECT_TRUE(matcher.GetGroup("locale_name", small, sizeof small));
    EXPECT_STREQ(small, "DE");
    EXPECT_FALSE(matcher.GetGroupString("other", locale));
    // A failed match also discards the groups of the earlier one: the next lookup must fail rather
    // than hand back the old "DEDE".
    EXPECT_FALSE(matcher.Match("/x/Data/x.lang"));
    EXPECT_FALSE(matcher.GetGroupString("locale_name", locale));

    std::string prefix, dataset;
    int build = 0;
    // The name must be letters, letters and digits joined by hyphens, with the build handed back
    // as an int. "wow-update.tsr" has no build part and is refused.
    RegexMatcher patch("^(?<prefix>[a-z]+)-(?<dataset>[a-z]+)-(?<build>\\d+)\\.tsr$");
    EXPECT_TRUE(patch.MatchPatchName("wow-update-12340.tsr", prefix, dataset, build));
    EXPECT_EQ(prefix + "/" + dataset + "/" + std::to_string(build), "wow/update/12340");
    EXPECT_FALSE(patch.MatchPatchName("wow-update.tsr", prefix, dataset, build));

    // A pattern that doesn't compile still leaves an object that can be called: IsValid tells of
    // it, and Match is false even for text equal to the pattern.
    RegexMatcher broken("(unclosed");
    EXPECT_FALSE(broken.IsValid());
    EXPECT_FALSE(broken.Match("(unclosed"));
    // Catastrophic backtracking reaches the match limit: no match, and no hang.
    RegexMatcher runaway("^(a+)+$");
    // The final "b" rules out a match, and a run of 40 letters can be divided between the nested
    // quantifiers in 2^39 ways before that is certain.
    EXPECT_FALSE(runaway.Match(std::string(40, 'a') + "b"));
}

// An install folder with files of two locales, and a link to a folder of a third that the
// walk must not follow.
class InstallOptions : public ::testing::Test {
protected:
    // A fatal assertion in here keeps the test body from running, so a test doesn't start on a
    // half-built tree.
    void SetUp() override
    {
        ASSERT_EQ(std::system(("mkdir -p '" + folder_ / "game/Data/enUS" + "' '" + folder_ / "game/Data/deDE" + "' '" +
                               folder_ / "elsewhere/Data/frFR" + "'")
                                  .c_str()),
                  0);
        for (const char* file : {"game/Data/enUS/x.lang", "game/Data/deDE/x.lang", "elsewhere/Data/frFR/x.lang"})
            ProductTest::WriteText(folder_ / file, "x");
        // The link lies inside "game", the folder being searched, so a walk that followed links
        // would reach frFR/x.lang and report a third locale.
        ASSERT_EQ(::symlink((folder_ / "elsewhere/Data").c_str(), (folder_ / "game/Linked").c_str()), 0);
    }
    ProductTest::TempFolder folder_;
};

// Each case adds its own members to the shared instructions and states the outcome. A hint or
// table moves its locale to the front of the list: with region "eu" mapped to frFR and deDE, frFR
// isn't installed, so deDE is chosen ahead of enUS. With locale hint frFR, the language list that
// contains frFR also offers deDE, and that one is taken.
TEST_F(InstallOptions, DetectionAndChoice)
{
    // The doubled backslash is for JSON, whose parser turns it into the single one that makes the
    // dot literal. The pattern is tied to the end of the path, so a locale counts through its
    // x.lang file.
    const std::string base = R"("locale_regex": "/(?<locale_name>[a-z]{2}[A-Z]{2})/x\\.lang$", "uid_format_string": "Tnh_%s")";
    struct Case {
        std::string rest; // further members of the instructions
        // Expected return value of the detection. 0 is success; in this table 800 answers when no
        // supported locale is installed and 2311 when a member has the wrong type.
        int32_t code;
        const char* uid;
        // Expected order, with the chosen locale first. A hint is put in front without removing
        // the folder's own spelling, hence "DEde" next to "deDE".
        std::vector<std::string> installed;
    } cases[] = {
        // The order of "supported_locales" decides, a number among them is ignored.
        {R"("supported_locales": ["deDE", 7, "enUS"])", 0, "tnh_dede", {"deDE", "enUS"}},
        {R"("supported_locales": ["enUS", "deDE"])", 0, "tnh_enus", {"enUS", "deDE"}},
        // A hint that matches ignoring case is taken as the client wrote it.
        {R"("supported_locales": ["enUS", "deDE"], "locale_hint": "DEde")", 0, "tnh_dede", {"DEde", "enUS", "deDE"}},
        {R"("supported_locales": ["enUS", "deDE"], "patch_region_hint": "eu",
            "region_hint_table": {"eu": ["frFR", "deDE"]})", 0, "tnh_dede", {"deDE", "enUS"}},
        {R"("supported_locales": ["enUS", "deDE"], "patch_region_hint": "eu", "region_hint_table": {"eu": ["frFR"]})",
         0, "tnh_enus", {"enUS", "deDE"}},
        {R"("supported_locales": ["enUS", "deDE"], "locale_hint": "frFR",
            "language_hint_table": {"en": ["enGB"], "de": ["frFR", "deDE"]})", 0, "tnh_dede", {"deDE", "enUS"}},
        // The linked folder's frFR is never seen.
        {R"("supported_locales": ["frFR"])", 800, "", {}},
        {R"("supported_locales": ["enUS"], "region_hint_table": "eu")", 2311, "", {}},
        {R"("supported_locales": "enUS")", 2311, "", {}},
    };
    for (const Case& c : cases) {
        // A new product for each case, so that a uid or locale list from one can't satisfy the
        // next.
        Scoped<Product> product(new Product("tnh_undetermined_", true));
        // The search starts at "game", which leaves "elsewhere" reachable through the link alone.
        product->SetInstallDir(folder_ / "game");
        const int32_t code = DetectInstallOptions(*product, ProductTest::Parse("{" + base + ", " + c.rest + "}"));
        EXPECT_EQ(code, c.code) << c.rest;
        // The uid and locale columns are placeholders in the failing cases and are not compared.
        if (code != 0)
            continue;
        // The uid is the format filled with the chosen locale and then lower-cased: "Tnh_%s" with
        // "DEde" gives "tnh_dede".
        EXPECT_EQ(product->uid, c.uid) << c.rest;
        EXPECT_EQ(product->installedLocales, c.installed) << c.rest;
        // The selected locale and the head of the installed list must agree.
        EXPECT_EQ(product->selectedLocale, c.installed.front()) << c.rest;
    }
    // The first text lacks the regex and the second the uid format. Both members are required, and
    // the lack of either gives the same code as a member of the wrong type.
    for (const char* missing : {R"({"uid_format_string": "%s", "supported_locales": []})",
                                R"({"locale_regex": "x", "supported_locales": []})"})
        EXPECT_EQ(DetectInstallOptions(*Scoped<Product>(new Product("u", true)), ProductTest::Parse(missing)), 2311);
}

TEST(InstallUids, FormatAndRefusal)
{
    EXPECT_EQ(FormatUid("Tnh_%s", "deDE"), "tnh_dede");
    EXPECT_EQ(FormatUid("%d%n%s%", "enUS"), "%d%nenus%"); // no other conversion is honoured
    // The result is capped at 1023 characters. Here the cut falls inside the run of letters, so
    // the locale is lost altogether.
    EXPECT_EQ(FormatUid(std::string(2000, 'a') + "%s", "x").size(), 1023u);
    // A uid becomes one segment of a resource path such as /game/tnh_dede, so an empty text,
    // either kind of slash and a line break are refused.
    for (const char* bad : {"", "a/b", "a\\b", "a\nb"})
        EXPECT_FALSE(IsPlainUid(bad)) << bad;
    EXPECT_TRUE(IsPlainUid("tnh_dede"));
    // Until the locale is known the uid is the lower-cased product code plus "_undetermined_". The
    // task test below polls under this name.
    EXPECT_EQ(GameBlobInstructionFinder("TnH", "u", "", "").GetUid(), "tnh_undetermined_");
}

// The blob names and the service's table both carry this digest, so it must be taken from exactly
// the text that is written to the file.
std::string Md5Hex(const std::string& text)
{
    uint8_t digest[16];
    Vantrell::Hash::MD5(digest, text.data(), text.size());
    return DigestText(digest);
}

// A database with one recorded product "known" and the collections of the registration.
class RegisterRoad : public InstallOptions {
protected:
    // The folder tree of the base fixture comes first, because the database and the product
    // "known" are placed in it.
    void SetUp() override
    {
        InstallOptions::SetUp();
        // The database is one instance for the whole process; one left over from another test
        // would answer in place of the one opened below.
        ASSERT_EQ(ResourceDatabase::Instance(), nullptr);
        ::mkdir((folder_ / "known").c_str(), 0755);
        ProductTest::WriteText(folder_ / "agent.db", R"({
            "/game/known": {"resource": {"game": {"uid": "known", "install_dir": ")" + folder_ / "known" + R"("}},
                            "links": ["/game/known"]},
            "/game": {"resource": {"gameroot": ["known"]}, "links": ["/game"]},
            "/register": {"resource": {"registerroot": []}, "links": ["/register"]}
        })");
        ::chmod((folder_ / "agent.db").c_str(), 0600);
        // Factories are registered before the database is opened, since the stored nodes name
        // their types ("game", "gameroot", "registerroot") and need them to be built again.
        RegisterStoredNodeTypes();
        ResourceDatabase::RegisterNodeFactory("registerroot", [](const UriKey& key) -> UriNode* {
            return new RegisterRootResource(key);
        });
        ASSERT_TRUE(ResourceDatabase::Open((folder_ / "agent.db").c_str(), false, true, true));
    }
    // Dropping the instance is what lets the next SetUp find none.
    void TearDown() override { ResourceDatabase::DestroyInstance(); }

    // Dispatches the request and gives back the parsed body. The status is stored when the caller
    // passes a place for it.
    static json::Object Post(const std::string& path, const std::string& body, int32_t* status = nullptr)
    {
        ResourceTest::Call call(kMethodPost, path, body);
        call.Dispatch();
        if (status)
            *status = call.response.status;
        return call.Json();
    }
    static json::Object Get(const std::string& path)
    {
        ResourceTest::Call call(kMethodGet, path);
        call.Dispatch();
        return call.Json();
    }
    static std::string Text(const json::Object& object) { return ProductTest::Text(object); }
};

TEST_F(RegisterRoad, RequestsWithAUidAndMoves)
{
    int32_t status = 0;
    // A product code without the address of its instructions is an incomplete request: 2311 in the
    // body and 400 as the status.
    EXPECT_EQ(Text(Post("/register", R"({"instructions_product": "Tnh"})", &status)), R"({"error":2311})");
    EXPECT_EQ(status, 400);
    EXPECT_EQ(Text(Post("/register", R"({"uid": "a/b"})", &status)), R"({"error":2311})");
    // A uid that is already recorded, with nothing to change, is answered with its existing
    // resource.
    EXPECT_EQ(Text(Post("/register", R"({"uid": "known"})")), R"({"result_uri":"/game/known"})");

    // Inline: the first candidate is missing (rank 4), the second holds no .agent.db (rank 1).
    // The "config" is the client's own: it names no program to start.
    ProductTest::WriteText(folder_ / "outside.sh", "#!/bin/sh\ntouch '" + folder_ / "ran" + "'\n");
    // Everything needed to find the install travels in the request, so no version service takes
    // part.
    const std::string inline_ = R"({"uid": "tnh_dede", "search_dirs": [")" + folder_ / "missing" + R"(", ")" +
                                folder_ / "game" + R"("], "locale_regex": "/(?<locale_name>[a-z]{2}[A-Z]{2})/x\\.lang$",
        "uid_format_string": "Tnh_%s", "supported_locales": ["deDE", "enUS"],
        "config": {"binary_launch_path": ")" + folder_ / "outside.sh" + R"(", "product": "Tnh"}})";
    // The result comes back at once, whereas instructions from a service answer with a
    // response_uri to poll.
    EXPECT_EQ(Text(Post("/register", inline_)), R"({"result_uri":"/game/tnh_dede"})");
    const Scoped<Product> registered = GameResource::FindProduct("tnh_dede");
    ASSERT_TRUE(registered);
    // The lower rank wins: 1 for "game" beats 4 for the missing folder, although that one is
    // listed first.
    EXPECT_EQ(registered->installDir, folder_ / "game");
    // The product code is taken over from the client's config, but the launch path next to it is
    // not.
    EXPECT_EQ(registered->product, "Tnh");
    EXPECT_TRUE(registered->binaryLaunchPath.empty());
    // An install found on disk, not one under way: clients may change it.
    EXPECT_EQ(Product::BeginOperation(registered.get(), kOperationModify)->GetState(), kOperationGranted);
    // A folder that a recorded product holds is no candidate.
    EXPECT_EQ(Text(Post("/register", R"({"uid": "other", "search_dirs": [")" + folder_ / "game" + R"("]})")),
              R"({"error":800})");

    // A move to a folder whose .agent.db carries the uid, then to one without.
    ::mkdir((folder_ / "moved").c_str(), 0755);
    const Scoped<Product> known = GameResource::FindProduct("known");
    ASSERT_TRUE(known);
    // The product is pointed at "moved" just long enough to write the .agent.db there, then set
    // back. Afterwards "moved" has the file and "known" has none, which the two moves below depend
    // on.
    ASSERT_TRUE(known->SetInstallDir(folder_ / "moved"));
    ASSERT_TRUE(known->WriteAgentDb("known"));
    ASSERT_TRUE(known->SetInstallDir(folder_ / "known"));
    // A successful move answers with an empty object and changes the product already held here, as
    // the next check shows.
    EXPECT_EQ(Text(Post("/register", R"({"uid": "known", "install_dir": ")" + folder_ / "moved" + R"("})")), "{}");
    EXPECT_EQ(known->installDir, folder_ / "moved");
    EXPECT_EQ(Text(Post("/register", R"({"uid": "known", "install_dir": ")" + folder_ / "known" + R"("})")),
              R"({"error_details":{"file":")" + folder_ / "known" + R"(/.agent.db"},"error":2424})");
    // The refused move also costs the product its record: it can't be found any more and is gone
    // from the /game listing.
    EXPECT_FALSE(GameResource::FindProduct("known"));
    const json::Object listing = Get("/game");
    EXPECT_EQ(listing.Find("known"), listing.End());
}

// A preference value names the folder, ahead of every other candidate; one that cannot be
// read answers 2131 when no candidate ranks at all.
TEST_F(RegisterRoad, PreferenceValueCandidate)
{
    ::setenv("XDG_CONFIG_HOME", (folder_ / "config").c_str(), 1);
    // Stored under the same key, value name and flags that the requests below give in
    // "registry_info".
    ASSERT_TRUE(SRegCompat::SaveString("Tnh\\Install", "Path", 1, (folder_ / "game").c_str(), 0));
    // "known" is held by a recorded product and is no candidate, so the preference value supplies
    // the folder. With a uid in the request no locale rules are needed.
    EXPECT_EQ(Text(Post("/register", R"({"uid": "tnh_pref", "search_dirs": [")" + folder_ / "known" + R"("],
        "registry_info": {"key": "Tnh\\Install", "value": "Path", "flags": 1}})")),
              R"({"result_uri":"/game/tnh_pref"})");
    EXPECT_EQ(GameResource::FindProduct("tnh_pref")->installDir, folder_ / "game");
    // "Missing" was not stored and there is no search folder to fall back on, so the unreadable
    // value itself becomes the answer.
    EXPECT_EQ(Text(Post("/register", R"({"uid": "tnh_none",
        "registry_info": {"key": "Tnh\\Install", "value": "Missing", "flags": 1}})")),
              R"({"error":2131})");
    // Any candidate at all ranks 4 at worst, which is better.
    EXPECT_EQ(Text(Post("/register", R"({"uid": "tnh_none", "search_dirs": [")" + folder_ / "known" + R"("],
        "registry_info": {"key": "Tnh\\Install", "value": "Missing", "flags": 1}})")),
              R"({"error":800})");
    ::unsetenv("XDG_CONFIG_HOME");
}

// The whole road with a service: the post starts a task under a provisional uid, the task fetches
// both blobs and searches the folders, and polling shows the final uid. The install blob gives the
// product code, the game blob the launch path and the search rules.
TEST_F(RegisterRoad, GameBlobRegistrationAsATask)
{
    ProductTest::TempFolder docs;
    const std::string game = R"({"config": {"binary_launch_path": "Game.app", "supported_locales": ["enUS", "deDE"],
        "register_game_info": {"valid_uids": ["tnh_enus", "tnh_dede"], "search_dirs": [")" +
                             folder_ / "missing" + R"(", ")" + folder_ / "game" + R"("],
            "locale_regex": "/(?<locale_name>[a-z]{2}[A-Z]{2})/x\\.lang$", "uid_format_string": "Tnh_%s"}}})";
    const std::string install = R"({"config": {"product": "Tnh"}})";
    ProductTest::WriteText(docs / ("tnh_install_" + Md5Hex(install) + ".blob"), install);
    ProductTest::WriteText(docs / ("tnh_game_" + Md5Hex(game) + ".blob"), game);
    // The row is keyed by program and component; its value lists the base address, the install
    // digest and the game digest, in that order.
    ProductTest::WriteText(docs / "table.json",
                           "{\"Tnh/blob\": \"{base}/files;" + Md5Hex(install) + ";" + Md5Hex(game) + "\"}");
    TestSupport::ScriptServer server(TestSupport::ScriptFolder() + "/version_service.py", {docs / "table.json", docs.Path()});
    ASSERT_TRUE(server.Start());

    const std::string body = R"({"instructions_product": "Tnh", "instructions_patch_url": ")" + server.Url("/patch") +
                             R"(", "primary_locale_hint": "deDE"})";
    // The locale, and so the real uid, is unknown when the post returns, hence the provisional
    // name in the address.
    EXPECT_EQ(Text(Post("/register", body)), R"({"response_uri":"/register/tnh_undetermined_"})");
    json::Object status;
    // At most 200 polls 25 ms apart, about five seconds. If the task isn't done by then, the
    // comparison after the loop fails and shows the last answer.
    for (int i = 0; i < 200; ++i) {
        status = Get("/register/tnh_undetermined_");
        // An answer may come without a "status", so its presence is tested before the number is
        // read.
        if (status.Find("status") != status.End() && status["status"].AsNumber().Value() == 1009)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_EQ(Text(status), R"({"result_uri":"/game/tnh_dede","status":1009})");
    const Scoped<Product> product = GameResource::FindProduct("tnh_dede");
    ASSERT_TRUE(product);
    // The blob lists enUS first, but the primary hint deDE overrides that order; this gives uid
    // tnh_dede, one of the valid_uids.
    EXPECT_EQ(product->selectedLocale, "deDE");
    EXPECT_EQ(product->installedLocales, (std::vector<std::string>{"deDE", "enUS"}));
    // From a blob the launch path is accepted, unlike the client's own config in the inline test.
    EXPECT_EQ(product->binaryLaunchPath, "Game.app");
    // The chosen locale has to show up in the patch address kept with the product.
    EXPECT_NE(product->patchUrl.find("deDE"), std::string::npos) << product->patchUrl;
}

} // namespace
