// Numbered bundle copies, old-copy removal, the local build and the platform words.
#include "Agent/Products/AppBundle.h"
#include "Agent/Products/Platform.h"
#include "Agent/Products/Product.h"
#include "ProductTestSupport.h"

#include <gtest/gtest.h>

using namespace Agent;
using ProductTest::TempFolder;

namespace {

// Builds small bundle trees in a temporary folder with shell commands, then checks what AppBundle,
// Product and Platform read back from them. The tests share no state: each one that needs files
// makes its own TempFolder and fills it through the two helpers here. A finder is given the path
// of the plain bundle through Find before its result, path or clean-up is used. The Platform tests
// work on strings and on a folder of archive names.
void MakeBundle(const std::string& folder, const std::string& copy, const std::string& name = "Game")
{
    std::system(("mkdir -p '" + folder + "/" + copy + "/" + name + ".app/Contents'").c_str());
}

// Writes a property list with a single key. The last of the four number groups is what the product
// tests read as the build, so "1.2.3.4000" stands for build 4000.
void WriteVersion(const std::string& bundle, const std::string& version)
{
    ProductTest::WriteText(bundle + "/Contents/Info.plist",
                           "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>VantrellFileVersion</key>"
                           "<string>" + version + "</string></dict></plist>");
}

TEST(AppBundle, FindsTheNewestCopyInEveryMode)
{
    TempFolder folder;
    // The "." copy puts Game.app straight into the folder. It is the path handed to Find, yet a
    // numbered copy beside it is expected as the result.
    MakeBundle(folder.Path(), ".");
    // Other.50 holds a bundle of its own name and the highest number here, so it would win if the
    // finder did not compare names.
    for (const char* copy : {"Game.3", "Game.10", "Game.beta.12", "Game.ptr.", "Other.50"})
        MakeBundle(folder.Path(), copy, std::string(copy).rfind("Other", 0) == 0 ? "Other" : "Game");
    std::system(("mkdir -p '" + folder.Path() + "/Game.7'").c_str()); // no bundle inside
    ProductTest::WriteText(folder / "Game.8", "a file");
    // With 20 this would beat Game.beta.12 in kCopyAll mode, so it shows that two words between
    // name and number make an entry no copy.
    std::system(("mkdir -p '" + folder.Path() + "/Game.x.y.20/Game.app'").c_str()); // two words
    const std::string bundle = folder / "Game.app";

    struct Case {
        SearchFlags mode;
        // Zero is a real result: "Game.ptr." ends in its dot without digits, counts as number 0
        // and is still reported as found.
        int32_t number;
        int32_t kind;
        const char* copy;
    } cases[] = {
        {0, 10, kCopyRelease, "Game.10"},
        {kCopyAll, 12, kCopyBeta, "Game.beta.12"},
        {kCopyBeta, 12, kCopyBeta, "Game.beta.12"},
        {kCopyTest, 0, kCopyTest, "Game.ptr."},
        {kCopyRelease | kCopyTest, 10, kCopyRelease, "Game.10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        AppBundle finder(c.mode);
        finder.Find(bundle.c_str());
        EXPECT_EQ(finder.Name(), "Game");
        ASSERT_TRUE(finder.Found());
        EXPECT_EQ(finder.Result().bestNumber, c.number);
        EXPECT_EQ(finder.Result().bestKind, c.kind);
        EXPECT_EQ(finder.GetPath(), folder.Path() + "/" + c.copy + "/Game.app");
        // The rejected entries must be absent from the collected copies, not merely lose to a
        // higher number. 7 has no bundle, 8 is a file and 20 has two words.
        EXPECT_EQ(finder.Result().copies.count(7), 0u);
        EXPECT_EQ(finder.Result().copies.count(8), 0u);
        EXPECT_EQ(finder.Result().copies.count(20), 0u);
    }
}

TEST(AppBundle, ReleaseModeFallsBackToEveryKind)
{
    TempFolder folder;
    MakeBundle(folder.Path(), "Game.beta.2");
    // Mode 0 prefers release copies, but with a beta copy alone in the folder it takes that one.
    // An explicit kCopyTest has no such fallback and finds nothing.
    AppBundle finder(0);
    finder.Find((folder / "Game.app").c_str());
    EXPECT_EQ(finder.Result().bestNumber, 2);
    AppBundle none(kCopyTest);
    none.Find((folder / "Game.app").c_str());
    EXPECT_FALSE(none.Found());
}

TEST(AppBundle, CopyNumbersTakeTheNameLiterally)
{
    // -1 means that the entry is no copy, while 0 is a copy without digits. One optional word may
    // stand before the number, so "Game.1.2" reads "1" as the word and gives 2. The odd names hold
    // pattern characters: if ".*" kept its special meaning, "AxE.y.5" would pass for the last
    // name.
    const struct {
        const char* name;
        const char* entry;
        int32_t number;
    } cases[] = {
        {"Game", "Game.3", 3},        {"Game", "game.BETA.12", 12}, {"Game", "Game.", 0},
        {"Game", "Game.foo.3", 3},    {"Game", "Game.1.2", 2},      {"Game", "Game.3x", -1},
        {"Game", "Gamer.3", -1},      {"Game", "Game.a-b.3", -1},   {"Game", "Game..3", -1},
        {"G+me (x)", "G+me (x).4", 4}, {"G+me (x)", "GGme (x).4", -1}, {"A\\E.*", "A\\E.*.5", 5},
        {"A\\E.*", "AxE.y.5", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AppBundle::ParseCopyNumber(c.name, c.entry), c.number) << c.name << " " << c.entry;
    // Case is ignored for the name and for the kind word. "Game3" lacks the dot after the name, so
    // its kind is 0.
    EXPECT_EQ(AppBundle::ClassifyCopy("Game", "GAME.Ptr.3"), kCopyTest);
    EXPECT_EQ(AppBundle::ClassifyCopy("Game", "Game3"), 0);
}

TEST(AppBundle, RemovesOnlyOldMarkedCopies)
{
    TempFolder folder;
    // The copies live one level down, so that the "outside" folder is not among the entries beside
    // Game.app.
    const std::string root = folder / "apps";
    for (const char* copy : {"Game.1", "Game.2", "Game.3", "Game.4", "Game.5", "Game.beta.1"}) {
        MakeBundle(root, copy);
        ProductTest::WriteText(root + "/" + copy + "/" + kCopyMarkerName, "");
    }
    ::unlink((root + "/Game.2/" + kCopyMarkerName).c_str()); // a backup, not a copy of ours
    // This folder is marked and will be old, so a clean-up that followed the Game.0 link would
    // delete it.
    MakeBundle(folder.Path(), "outside");
    ProductTest::WriteText(folder / "outside/.agent-copy", "");
    ::symlink((folder / "outside").c_str(), (root + "/Game.0").c_str()); // a link to a marked folder
    // The times are set after the folders are filled, because adding an entry to a directory
    // renews its modification time. Game.5 is left out and stays fresh.
    for (const char* copy : {"Game.0", "Game.1", "Game.2", "Game.3", "Game.4", "Game.beta.1"})
        std::system(("touch -h -d '30 days ago' '" + root + "/" + copy + "/Game.app'").c_str());
    std::system(("touch -d '30 days ago' '" + folder.Path() + "/outside/Game.app'").c_str());

    // Release mode leaves Game.beta.1 alone although it is old and marked. Of the release copies 5
    // and 4 are kept as the newest two, 2 lacks the marker, and 3 and 1 go.
    AppBundle finder(kCopyRelease);
    finder.Find((root + "/Game.app").c_str());
    ASSERT_EQ(finder.Result().bestNumber, 5);
    EXPECT_TRUE(finder.RemoveOldCopies());
    auto exists = [](const std::string& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0;
    };
    EXPECT_TRUE(exists(root + "/Game.5"));
    EXPECT_TRUE(exists(root + "/Game.4"));  // kept: the newest two stay
    EXPECT_FALSE(exists(root + "/Game.3")); // old and marked
    EXPECT_TRUE(exists(root + "/Game.2"));  // old, unmarked
    EXPECT_FALSE(exists(root + "/Game.1"));
    EXPECT_TRUE(exists(root + "/Game.beta.1"));
    EXPECT_TRUE(exists(folder / "outside/Game.app"));
    EXPECT_FALSE(AppBundle::IsCopyOld(root + "/Game.5/Game.app"));
}

TEST(LocalBuild, VersionOfTheBundleOrTheChannel)
{
    TempFolder folder;
    Scoped<Product> product(new Product("p", false));
    product->SetInstallDir(folder.Path());
    product->ApplySettings(ProductTest::Parse(R"({"binary_version_path":"Game.app","beta":true})"), false);
    // No bundle exists yet, so the build cannot come from a version file. The beta setting yields
    // 3 and the text form says "<invalid>".
    EXPECT_EQ(product->GetLocalBuild(false), 3);
    EXPECT_EQ(product->GetLocalBuildText(true), "<invalid>");
    EXPECT_FALSE(product->IsMigrationNeeded());

    MakeBundle(folder.Path(), ".");
    WriteVersion(folder / "Game.app", "1.2.3.4000");
    EXPECT_EQ(product->GetLocalBuild(false), 4000);
    EXPECT_EQ(product->GetLocalBuildText(false), "1.2.3.4000");
    product->currentVersion = 4000;
    EXPECT_TRUE(product->IsLocalBuildCurrent());

    product->migrationRequiredBuild = 5000;
    product->universalPatchId = 3000;
    // Build 4000 lies below the required 5000, so migration is needed until .agent.db appears in
    // the install folder.
    EXPECT_TRUE(product->IsMigrationNeeded());
    ProductTest::WriteText(folder / ".agent.db", "{}");
    EXPECT_FALSE(product->IsMigrationNeeded());

    // A client-update product reads its newest numbered copy.
    MakeBundle(folder.Path(), "Game.7");
    WriteVersion(folder / "Game.7/Game.app", "1.2.3.4100");
    product->updateMethod = "client update";
    // Game.7 carries 4100 and the plain bundle still 4000, so the answer shows which of them was
    // read. With true the result is 3000, the universalPatchId set earlier.
    EXPECT_EQ(product->GetLocalBuild(false), 4100);
    EXPECT_EQ(product->GetLocalBuild(true), 3000);
}

TEST(Platform, WordsAndPlaceholders)
{
    EXPECT_STREQ(Platform::GetPlatformName(), "Mac");
    const std::pair<const char*, const char*> cases[] = {
        {"{OS}-{OS}", "OSX-OSX"}, {"{CPU}/{PLATFORM}.{EXT}", "PPC/PPC.app"}, {"", ""}, {"{os}", "{os}"}};
    // Expansion edits the string in place, replaces repeated placeholders and is case-sensitive:
    // "{os}" stays as it is.
    for (const auto& [in, out] : cases) {
        std::string text = in;
        Platform::ExpandPlaceholders(text);
        EXPECT_EQ(text, out);
    }
}

TEST(Platform, ArchiveNameMatch)
{
    TempFolder folder;
    for (const char* name : {"tnh-0-100-OSX-final.TSR", "TNH-0-120-osx-FINAL.tsr", "readme.txt"})
        ProductTest::WriteText(folder / name, "");
    ::mkdir((folder / "tnh-0-500-OSX-final.TSR").c_str(), 0755);
    const std::string second = folder / "TNH-0-120-osx-FINAL.tsr";
    // Either value selects the archive ending at 120: it beats 100 when nothing is installed, and
    // 100 is too low for 110. The directory with 500 is passed over because it is no file.
    for (int32_t wanted : {0, 110}) {
        Platform::ArchiveNameMatch match(folder.Path(), wanted);
        EXPECT_EQ(Platform::MatchArchiveName(match), second) << wanted;
    }
    // Nothing here goes beyond 120, so the result is empty. The object keeps its listing, and a
    // file added later needs a new ArchiveNameMatch to be seen.
    Platform::ArchiveNameMatch at120(folder.Path(), 120);
    EXPECT_EQ(Platform::MatchArchiveName(at120), "");
    ProductTest::WriteText(folder / "tnh-120-130-OSX-patch.TSR", "");
    EXPECT_EQ(Platform::MatchArchiveName(at120), ""); // listed once
    Platform::ArchiveNameMatch fresh(folder.Path(), 120);
    EXPECT_EQ(Platform::MatchArchiveName(fresh), folder / "tnh-120-130-OSX-patch.TSR");
}

} // namespace
