// Paths beneath the install folder, the launch path, redirects, the expansion list, the
// region's patch services and the permission check.
#include "Agent/Core/AgentRootResource.h"
#include "Agent/Core/AgentRootServices.h"
#include "Agent/Products/Product.h"
#include "ProductTestSupport.h"

#include <gtest/gtest.h>

using Agent::Product;
using Agent::Scoped;
using ProductTest::TempFolder;

namespace {

// Checks how a Product turns settings and relative names into paths and addresses. SetInstallDir
// stores the root, and the path methods join names to it, giving an empty string when the result
// would leave the folder or grow too long. Launch names, redirects and expansion names are derived
// from fields set directly or through ApplySettings. Region names are looked up in a table before
// they reach a patch address, and the install folder check can be handed to calls set on
// AdminService.
TEST(ProductPaths, InstallPathsStayBeneathTheFolder)
{
    TempFolder folder;
    const std::string root = folder / "Game";
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root + "/Data").c_str(), 0755), 0);
    // The link "out" leads to the parent of the install folder and "inside" leads to Data, so the
    // cases can tell links by where they end.
    ASSERT_EQ(::symlink(folder.Path().c_str(), (root + "/out").c_str()), 0);
    ASSERT_EQ(::symlink("Data", (root + "/inside").c_str()), 0);
    Scoped<Product> product(new Product("p", false));
    ASSERT_TRUE(product->SetInstallDir(root + "/"));
    EXPECT_EQ(product->installDir, root);

    // Separators become forward slashes and a leading slash is still taken as relative.
    // "Data/../x" is returned with its dots because it ends inside the root, while "Data/../../x"
    // climbs above it and gives an empty string. "inside/new.txt" shows that the file itself need
    // not exist.
    const std::pair<std::string, std::string> cases[] = {
        {"Data", root + "/Data"},
        {"Data\\Sub\\file.txt", root + "/Data/Sub/file.txt"},
        {"/etc/passwd", root + "/etc/passwd"},
        {"Data/../x", root + "/Data/../x"},
        {"inside/new.txt", root + "/inside/new.txt"},
        {"../../x", ""},
        {"Data/../../x", ""},
        {"out/secret", ""},
        {"out", ""},
        {std::string(1100, 'a'), ""},
    };
    for (const auto& [relative, expected] : cases) {
        SCOPED_TRACE(relative.substr(0, 40));
        EXPECT_EQ(product->MakeInstallPath(relative), expected);
    }
    product->dataDir = "Data";
    EXPECT_EQ(product->GetDataDirPath(), root + "/Data");
    product->rebaseInfo.patchPath = "../evil.patch";
    std::string out = "untouched";
    product->ResolveRebasePatchPath(out);
    // A refused path clears the output, so the caller cannot go on with an older value.
    EXPECT_EQ(out, "");
    product->migrationInfo.patchPath = "";
    out = "untouched";
    product->ResolveMigrationPatchPath(out);
    // An empty patch path means there is nothing to resolve, and the output keeps what it held.
    EXPECT_EQ(out, "untouched");
}

TEST(ProductPaths, OverlongPathsAreRefusedNotCut)
{
    Scoped<Product> product(new Product("p", false));
    // This path is 1024 characters long with its slash. It is refused and the field stays empty,
    // since a shortened path would name another folder.
    EXPECT_FALSE(product->SetInstallDir("/" + std::string(1023, 'x')));
    EXPECT_EQ(product->installDir, "");
    product->ApplySettings(ProductTest::Parse(R"({"data_dir":")" + std::string(1024, 'd') + R"("})"), false);
    EXPECT_EQ(product->dataDir, "");
    std::string path;
    // The path already has 2041 characters before the database name is appended.
    EXPECT_FALSE(Product::GetAgentDbPath("/" + std::string(2040, 'y'), path));
    EXPECT_TRUE(Product::GetAgentDbPath("C:\\Games\\X", path));
    EXPECT_EQ(path, "C:/Games/X/.agent.db");
}

TEST(ProductPaths, LaunchPaths)
{
    Scoped<Product> product(new Product("p", false));
    product->SetInstallDir("/Games/X");
    struct Case {
        const char* code;
        const char* launch;
        const char* launch64;
        const char* expected64;
    } cases[] = {
        {"TnHb", "TNH.exe", "", "/Games/X/tnh-64.exe"},
        {"tnhb", "Tarnhold.APP", "", "/Games/X/tarnhold-64.app"},
        {"wow", "tnh.exe", "", "/Games/X/tnh.exe"},
        {"tnhb", "other.exe", "", "/Games/X/other.exe"},
        {"wow", "a.exe", "b64.exe", "/Games/X/b64.exe"},
    };
    for (const Case& c : cases) {
        product->product = c.code;
        product->binaryLaunchPath = c.launch;
        product->binaryLaunchPath64 = c.launch64;
        // For the code "tnhb", in either case, the launch names of the first two rows are lowered
        // and get "-64" before their extension: "TNH.exe" becomes "tnh-64.exe". Another code or
        // another name leaves the file as it is, and the last row shows a given 64-bit path being
        // used directly.
        EXPECT_EQ(product->GetDefaultExecutableName(true), c.expected64) << c.code << " " << c.launch;
        EXPECT_EQ(product->GetDefaultExecutableName(false), std::string("/Games/X/") + c.launch);
    }
}

TEST(ProductPaths, RedirectsExpansionsAndIdentity)
{
    Scoped<Product> product(new Product("p", false));
    product->SetInstallDir("/Games/X");
    product->ApplySettings(
        ProductTest::Parse(R"({"catalog_redirect_list":{"data/a.tsr":"Other/b.tsr","data/abs.tsr":"/abs/c.tsr"}})"),
        false);
    // Redirects are found without regard to case or slash direction. A relative target is placed
    // beneath the install folder, an absolute one is used as it stands, and a name without a
    // redirect keeps its own spelling.
    EXPECT_EQ(product->ResolveInstallFilePath("DATA\\A.TSR"), "/Games/X/Other/b.tsr");
    EXPECT_EQ(product->ResolveInstallFilePath("Data/abs.tsr"), "/abs/c.tsr");
    EXPECT_EQ(product->ResolveInstallFilePath("Data/c.tsr"), "/Games/X/Data/c.tsr");

    std::vector<std::string> list;
    product->GetExpansionList(list, true);
    EXPECT_EQ(list, (std::vector<std::string>{"base", "OSX", "NEXT"}));
    product->installedLocales = {"enUS"};
    product->expansionLevel = 2;
    product->alternate = true;
    // The list still holds the three names from before, so it has to be emptied first. Installed
    // locales come ahead of the expansions, and level 2 gives both EXP1 and EXP2.
    product->GetExpansionList(list, false);
    EXPECT_EQ(list, (std::vector<std::string>{"base", "OSX", "enUS", "EXP1", "EXP2", "ALT"}));

    product->beta = product->ptr = true;
    // With both flags set, beta wins over ptr.
    EXPECT_EQ(product->GetUniversalPatchId(), 3);
    product->beta = false;
    EXPECT_EQ(product->GetUniversalPatchId(), 2);
    // The field starts at -1, which leaves the choice to the flags. Zero is a real value and
    // overrides ptr, which is still set.
    product->universalPatchId = 0;
    EXPECT_EQ(product->GetUniversalPatchId(), 0);
    product->product = "tnh";
    product->selectedLocale = "enGB";
    EXPECT_EQ(product->FormatProductKey(), "product=tnh;region=enGB;productvariant=0");
    product->updateMethod = "Patch On Demand";
    EXPECT_TRUE(product->IsPatchOnDemand());
    EXPECT_FALSE(product->IsClientUpdate());

    product->rebaseInfo.uri = "b2";
    product->localBuild.baseline = "B2";
    // The two build names are compared with case, so "b2" and "B2" count as different.
    EXPECT_TRUE(product->NeedsRebase());
    product->localBuild.baseline = "b2";
    EXPECT_FALSE(product->NeedsRebase());
}

TEST(ProductPaths, SetRegionTakesTheTableSpelling)
{
    const std::string host = Agent::PatchServerHost();
    Scoped<Product> product(new Product("p", false));
    EXPECT_TRUE(product->SetRegion("dede"));
    EXPECT_EQ(product->patchUrl, "http://deDE." + host + ":1119/patch");
    EXPECT_EQ(product->patchUrlBeta, "http://" + Agent::PublicTestPatchHost() + ":1119/patch");
    // All three spellings must lead to the China test host; the loop ends on "cn", the region that
    // the refusals below have to leave in place.
    for (const char* china : {"zhCN", "ENCN", "cn"}) {
        EXPECT_TRUE(product->SetRegion(china));
        EXPECT_EQ(product->patchUrlBeta, "http://" + Agent::ChinaTestPatchHost() + ":1119/patch") << china;
    }
    // A name must match a table entry in full apart from case, so even "deDE." with its dot is
    // refused. This keeps free text out of the host name.
    for (const char* refused : {"evil.example/x?", "", "deDE.", "xxXX"}) {
        EXPECT_FALSE(product->SetRegion(refused)) << refused;
        EXPECT_EQ(product->patchUrl, "http://cn." + host + ":1119/patch");
    }
    // The settings reader has to apply the same check as a direct call.
    product->ApplySettings(ProductTest::Parse(R"({"region":"evil.example/x?"})"), true);
    EXPECT_EQ(product->patchUrl, "http://cn." + host + ":1119/patch");
    product->ApplySettings(ProductTest::Parse(R"({"region":"KR"})"), true);
    EXPECT_EQ(product->patchUrl, "http://kr." + host + ":1119/patch");
}

TEST(ProductPaths, CheckInstallDirGoesThroughTheAdminSeam)
{
    TempFolder folder;
    Scoped<Product> product(new Product("p", false));
    product->SetInstallDir(folder.Path());
    ProductTest::WriteText(folder / "a.txt", "x");
    EXPECT_TRUE(product->CheckInstallDir(false));
    EXPECT_FALSE(product->CheckInstallDir(true));
    // Root may write to a file whatever its mode bits say, so this step would prove nothing there.
    if (::geteuid() != 0) {
        ::chmod((folder / "a.txt").c_str(), 0444);
        EXPECT_FALSE(product->CheckInstallDir(false));
    }
    // A static can be used by a lambda that captures nothing.
    static std::string seen;
    Agent::AdminService::SetPermissionCalls(nullptr, [](const std::string& path, bool) {
        seen = path;
        return true;
    });
    // The read-only file is still in the folder, yet the result is now true, because the admin
    // form takes its answer from the call set above.
    EXPECT_TRUE(product->CheckInstallDir(true));
    EXPECT_EQ(seen, folder.Path());
    // The calls are set on the class and not on one product, so they would stay in force for later
    // tests.
    Agent::AdminService::SetPermissionCalls(nullptr, nullptr);
}

} // namespace
