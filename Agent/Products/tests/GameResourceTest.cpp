// Product resources over a restored database: lookups by uid, removal of products whose
// folder is gone, folder claims, and the settings a client may change.
#include "Agent/Products/GameResource.h"

#include "Agent/Core/AgentInit.h"
#include "Agent/Core/ResourceDatabase.h"
#include "Agent/Core/tests/ResourceTestSupport.h"
#include "ProductTestSupport.h"

#include <gtest/gtest.h>

using namespace Agent;

namespace {

// Restores a small product database from a JSON file and checks lookups, folder claims and setting
// changes against it. The database is one process-wide instance, opened in SetUp and destroyed in
// TearDown, so each test starts from the same stored records. Some checks call GameResource and
// GameRootResource directly, others dispatch requests, and both act on the same nodes. Looking up
// a product can change the database, which makes the order of calls matter.
class GameResourceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An instance left by another test would mix its nodes with these. A fatal failure in
        // SetUp keeps the test body from running.
        ASSERT_EQ(ResourceDatabase::Instance(), nullptr);
        ::mkdir((folder_ / "one").c_str(), 0755);
        ::mkdir((folder_ / "two").c_str(), 0755);
        // "one" and "two" exist on disk and "gone" does not. m1 and m2 name the same folder in
        // different case, and both are migrating products.
        ProductTest::WriteText(folder_ / "agent.db", R"({
            "/game/one": {"resource": {"game": {"uid": "one", "install_dir": ")" + folder_ / "one" + R"(",
                          "supported_locales": ["enUS", "deDE"]}}, "links": ["/game/one"]},
            "/game/gone": {"resource": {"game": {"uid": "gone", "install_dir": ")" + folder_ / "gone" + R"("}},
                           "links": ["/game/gone"]},
            "/game/m1": {"resource": {"game": {"uid": "m1", "install_dir": ")" + folder_ / "two" + R"(",
                         "update_method": "migrate update"}}, "links": ["/game/m1"]},
            "/game/m2": {"resource": {"game": {"uid": "m2", "install_dir": ")" + folder_ / "TWO" + R"(",
                         "update_method": "migrate update"}}, "links": ["/game/m2"]},
            "/game": {"resource": {"gameroot": ["gone", "m1", "m2", "one"]}, "links": ["/game"]}
        })");
        ::chmod((folder_ / "agent.db").c_str(), 0600);
        // The node types are registered ahead of Open, which needs them to turn stored records
        // such as "game" and "gameroot" back into nodes.
        RegisterStoredNodeTypes();
        ASSERT_TRUE(ResourceDatabase::Open((folder_ / "agent.db").c_str(), false, true, true));
    }
    void TearDown() override { ResourceDatabase::DestroyInstance(); }

    // Asks through GET "/game", so the answer is what a client would see rather than the state of
    // a single node.
    static bool Listed(const std::string& uid)
    {
        ResourceTest::Call list(kMethodGet, "/game");
        list.Dispatch();
        const json::Object listing = list.Json();
        return listing.Find(uid) != listing.End();
    }

    ProductTest::TempFolder folder_;
};

TEST_F(GameResourceTest, LookupsAndRemovalOfProductsWhoseFolderIsGone)
{
    const Scoped<Product> one = GameResource::FindProduct("one");
    ASSERT_TRUE(one);
    EXPECT_EQ(one->uid, "one");
    EXPECT_FALSE(GameResource::FindProduct("missing"));

    // Listing comes first on purpose: it still shows the stale product. The lookup that follows
    // finds the folder missing, then drops both the node and its entry in the list.
    ASSERT_TRUE(Listed("gone"));
    EXPECT_FALSE(GameResource::FindProduct("gone"));
    EXPECT_FALSE(ResourceDatabase::Instance()->Find(UriKey("/game/gone")));
    EXPECT_FALSE(Listed("gone"));

    // The folders follow the order of the stored list, m1, m2, one. Spellings that differ in case
    // are not merged, and "gone" was removed by the lookup above.
    std::vector<std::string> dirs;
    GameRootResource::CollectInstallDirs(dirs);
    EXPECT_EQ(dirs, (std::vector<std::string>{folder_ / "two", folder_ / "TWO", folder_ / "one"}));
}

TEST_F(GameResourceTest, FolderClaims)
{
    // The path is compared without regard to case, so "ONE" belongs to product one. A product's
    // own claim does not count against it, as the next check shows.
    EXPECT_TRUE(GameRootResource::IsFolderClaimed(folder_ / "ONE", "other"));
    EXPECT_FALSE(GameRootResource::IsFolderClaimed(folder_ / "one", "one"));
    EXPECT_FALSE(GameRootResource::IsFolderClaimed(folder_ / "three", "other"));
    // Two migrating products on one folder: the check ends, and each sees the other.
    EXPECT_TRUE(GameRootResource::IsFolderClaimed(folder_ / "two", "other"));
    // m1 asks about its own folder here, so the claim has to come from m2 with its "TWO" spelling.
    EXPECT_TRUE(GameRootResource::IsFolderClaimed(folder_ / "two", "m1"));
}

TEST_F(GameResourceTest, GetAndMissingFolder)
{
    ResourceTest::Call get(kMethodGet, "/game/one");
    get.Dispatch();
    EXPECT_EQ(get.response.status, 200);
    EXPECT_EQ(get.Json()["install_dir"].AsString().Value(), folder_ / "one");

    // The / operator binds tighter than +, so the path is joined before the quotes are put around
    // it.
    ASSERT_EQ(std::system(("rm -rf '" + folder_ / "one" + "'").c_str()), 0);
    // The request itself notices the missing folder: it answers 404 and takes the product out of
    // the listing without a separate lookup.
    ResourceTest::Call again(kMethodGet, "/game/one");
    again.Dispatch();
    EXPECT_EQ(again.response.status, 404);
    EXPECT_FALSE(Listed("one"));
}

TEST_F(GameResourceTest, RestrictedSettings)
{
    // The reference is held across the requests, so the checks at the end look at the same object
    // that the posts changed.
    const Scoped<Product> one = GameResource::FindProduct("one");
    ASSERT_TRUE(one);
    // A known key with a wrong type is answered with "invalid_type", an unknown one with
    // "invalid_key". Locales must be among the supported enUS and deDE, so frFR is refused. Key
    // names are matched without regard to case.
    struct Case {
        const char* body;
        int32_t status;
        const char* answer; // compact text of the reply
    } cases[] = {
        {R"({"region": "enUS", "bogus": "x"})", 400, R"({"error":2311,"invalid_key":"bogus"})"},
        {R"({"alternate": true, "region": "deDE"})", 200, "{}"},
        {R"({"alternate": 1})", 400, R"({"error":2311,"invalid_type":"alternate"})"},
        {R"({"active_data_sets": []})", 400, R"({"error":2311})"},
        {R"({"other_list": []})", 400, R"({"error":2311,"invalid_key":"other_list"})"},
        {R"({"selected_locale": "frFR"})", 400, R"({"error":2311,"selected_locale":"frFR"})"},
        {R"({"SELECTED_LOCALE": "deDE", "REGION": "enUS"})", 200, "{}"},
        {R"({"region": "evil.example/x?"})", 400, R"({"error":2311,"region":"evil.example/x?"})"},
        {R"({"opt_in_feedback": false, "flag": true})", 400, R"({"error":2311,"invalid_key":"flag"})"},
    };
    // The bodies run in order against one product, so accepted values carry over to the later
    // cases.
    for (const Case& c : cases) {
        ResourceTest::Call post(kMethodPost, "/game/one", c.body);
        post.Dispatch();
        EXPECT_EQ(post.response.status, c.status) << c.body;
        EXPECT_EQ(ProductTest::Compact(post.Body()), c.answer) << c.body;
    }
    // Still true from the second case: the later body with the number 1 for this key was refused
    // without touching it.
    EXPECT_TRUE(one->alternate);
    EXPECT_EQ(one->selectedLocale, "deDE");
    // The last region applied is enUS; the refused one changed nothing.
    EXPECT_NE(one->patchUrl.find("enUS."), std::string::npos);
}

} // namespace
