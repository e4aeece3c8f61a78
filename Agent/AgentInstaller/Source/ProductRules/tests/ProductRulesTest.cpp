/*
 * Exercises the product rules against the process-wide tables they read: how the product code is
 * chosen, what the base rules answer, how an installed product's folder is found, how statuses
 * become text, how data files are found in an archive or a plain folder, and what the log writes.
 * Because those tables and settings are global, the fixture empties them around each test. Inside
 * a test the steps build on one another, so an expectation often depends on symbols or settings
 * made several lines earlier and can't be moved on its own.
 */
#include "../../ScriptModel/tests/InstallerTestSupport.h"
#include "ProductRules/DataSources.h"
#include "ProductRules/InstallLog.h"
#include "ProductRules/ProductSpecific.h"
#include "ProductRules/ProductTables.h"
#include "ScriptModel/InstallerParameters.h"
#include "ScriptModel/SymbolTable.h"
#include "ScriptModel/XMLParser.h"

#include <gtest/gtest.h>

namespace {

using InstallerTest::ReadFile;
using InstallerTest::TempFolder;
using InstallerTest::WriteFile;

// Cleaning both before and after keeps leftovers of other tests out and leaves none behind.
// InstallLog isn't part of Clean, so the log test resets that singleton itself.
class ProductRulesTest : public ::testing::Test {
protected:
    void SetUp() override { Clean(); }
    void TearDown() override { Clean(); }
    static void Clean()
    {
        MainSymbols().Clear();
        ProductDefsTable().Clear();
        ProductDataTable().Clear();
        InstallerLocalizationTable().Clear();
        ClearInstallerParameters();
        SetInstallerDataSource("");
        SetLauncherFolder("");
    }
    TempFolder folder;
};

TEST_F(ProductRulesTest, ProductTypeCodeAndProductData)
{
    EXPECT_EQ(GetProductTypeCode(), "{ProductCode}");
    ProductDefsTable().SetSymbol("ProductCode", "defs");
    EXPECT_EQ(GetProductTypeCode(), "{ProductCode}"); // the main table keeps a missing key
    // An empty value counts as present, so the placeholder disappears and the lookup falls through
    // to the definitions table.
    MainSymbols().SetSymbol("ProductCode", "");
    EXPECT_EQ(GetProductTypeCode(), "defs");
    MainSymbols().SetSymbol("ProductCode", "tnh");
    EXPECT_EQ(GetProductTypeCode(), "tnh");
    // An empty ProductTypeCode is passed over, while a non-empty one wins even over the main
    // table's ProductCode.
    ProductDefsTable().SetSymbol("ProductTypeCode", "");
    EXPECT_EQ(GetProductTypeCode(), "tnh");
    ProductDefsTable().SetSymbol("ProductTypeCode", "q2");
    EXPECT_EQ(GetProductTypeCode(), "q2");

    // Unlike the main table, the product data table drops an unknown key. DisplayProductName still
    // gives a default although the table is empty here.
    EXPECT_EQ(ProductDataTable().Substitute("[{DisplayProductName}][{Other}]"), "[Installer][]");
    BaseProductSpecific rules;
    EXPECT_EQ(rules.GetDisplayName(), "Installer");
    EXPECT_EQ(rules.GetFolderConflictKind(ConflictKind::OverlayFolders, "C:\\x"), ConflictKind::OverlayFolders);
    EXPECT_TRUE(rules.IncludeDataset({"a", "b"}));
    EXPECT_TRUE(rules.PrepareReleaseNotes());
    EXPECT_FALSE(rules.SkipsSystemRequirements());
    EXPECT_EQ(rules.GetKindCode(), -1);
}

TEST_F(ProductRulesTest, FindInstalledProduct)
{
    BaseProductSpecific rules;
    std::string install = "/nowhere/";
    std::string companion;
    EXPECT_EQ(rules.FindInstalledProduct(install, companion, false).message, "Unable to find installed product.");
    SetLauncherFolder("/apps/launcher");
    install = "/nowhere/";
    EXPECT_EQ(rules.FindInstalledProduct(install, companion, false).code, SUCCESS);
    // The result is rewritten with backslashes and a trailing separator, whatever form the
    // launcher folder was given in.
    EXPECT_EQ(install, "\\apps\\launcher\\");

    SetInstallerParameter("/games/tnh", 30);
    SetInstallerParameter("/games/tnh/Uninstall.exe", 37);
    // The launcher folder is still set, yet with the parameters present and the last argument true
    // both paths come out as the games folder.
    EXPECT_EQ(rules.FindInstalledProduct(install, companion, true).code, SUCCESS);
    EXPECT_EQ(install, "\\games\\tnh\\");
    EXPECT_EQ(companion, "\\games\\tnh\\");
    // A name without any separator has no parent, which gives an empty string and not an error.
    EXPECT_EQ(ParentPathOf("name"), "");
}

TEST_F(ProductRulesTest, StatusListText)
{
    InstallerStatusList list;
    EXPECT_EQ(FormatInstallerStatusList(list), "");
    list.Append(MakeInstallerWarning("w"));
    list.Append(MakeInstallerError("e"));
    // Entries are joined by CR LF, with none after the last, and the prefixes are padded to equal
    // width, hence two spaces before ERROR.
    EXPECT_EQ(FormatInstallerStatusList(list), "WARNING: w\r\n  ERROR: e");
    // A status with neither prefix nor text still takes its place in the list, so only its
    // separator shows.
    list.Append(InstallerStatus(MESSAGE));
    EXPECT_EQ(FormatInstallerStatusList(list), "WARNING: w\r\n  ERROR: e\r\n");
}

TEST_F(ProductRulesTest, DataSourcesOverATomeAndAFolder)
{
    const std::string tome = folder / "Installer Tome.tsr";
    ASSERT_TRUE(InstallerTest::MakeArchive(
        tome, {{"InstallCD\\ALL\\Localization.xml", "<localization>Hi Hello</localization>"},
               {"InstallCD\\tnh\\Data.xml", "<product_data>LogFileName Install</product_data>"},
               {"InstallCD\\Unpack\\x.txt", "x"}}));
    TSRArchive holder;
    // Without a data source the call must fail and not leave a usable archive behind in the
    // holder.
    EXPECT_EQ(ResolveDataSourcePath(holder, 2, 0).code, ERROR); // nothing configured
    SetInstallerDataSource(tome);
    ASSERT_EQ(ResolveDataSourcePath(holder, 2, 0).code, SUCCESS);
    // The lookups below work through this handle, so the holder has to stay open until they are
    // done.
    const uint64_t archive = holder.Handle();
    EXPECT_EQ(GetProductDataFolder(archive, "Localization.xml"), "InstallCD\\ALL\\Localization.xml");
    // Data.xml lies only in the tnh folder, so it can't be found until ProductCode names that
    // folder; the ALL folder needs no code.
    EXPECT_EQ(GetProductDataFolder(archive, "Data.xml"), "");
    MainSymbols().SetSymbol("ProductCode", "tnh");
    EXPECT_EQ(GetProductDataFolder(archive, "Data.xml"), "InstallCD\\tnh\\Data.xml");

    SymbolTableParser loc(InstallerLocalizationTable(), "localization", true);
    EXPECT_EQ(loc.LoadXMLFromDataSource(archive, "Localization.xml").code, SUCCESS);
    EXPECT_EQ(InstallerLocalizationTable().Substitute("{Hi}"), "Hello");
    SymbolTableParser optional(ProductDataTable(), "product_data", true);
    // The third argument makes a missing file acceptable; left at its default, the same missing
    // file is an ERROR.
    EXPECT_EQ(optional.LoadXMLFromDataSource(archive, "Absent.xml", true).code, SUCCESS);
    EXPECT_EQ(optional.LoadXMLFromDataSource(archive, "Absent.xml").code, ERROR);

    EXPECT_EQ(FindDataFile("InstallCD\\Unpack\\x.txt", 0, 3, 0).code, SUCCESS);
    // With 1 as second argument and a trailing backslash a folder is asked for, and an entry below
    // it is enough for success.
    EXPECT_EQ(FindDataFile("InstallCD\\Unpack\\", 1, 3, 0).code, SUCCESS);
    EXPECT_EQ(FindDataFile("InstallCD\\Nothing\\", 1, 3, 0).code, ERROR);
    holder.Close();

    WriteFile(folder / "loose.txt", "x");
    SetInstallerDataSource(folder.Path().string());
    TSRArchive none;
    // For a plain folder success doesn't mean that an archive was opened, so callers must ask
    // IsOpen before they use the handle.
    EXPECT_EQ(ResolveDataSourcePath(none, 3, 0).code, SUCCESS);
    EXPECT_FALSE(none.IsOpen());
    EXPECT_EQ(FindDataFile("loose.txt", 0, 3, 0).code, SUCCESS);
    EXPECT_EQ(FindDataFile("other.txt", 0, 3, 0).code, ERROR);
}

TEST_F(ProductRulesTest, InstallLogAppendsLines)
{
    InstallLog& log = InstallLog::Instance();
    log.Clear();
    const std::string path = folder / "logs/install.log";
    log.SetFileName(path);
    EXPECT_TRUE(log.IsEmpty());
    log.AddText("one\r\ntwo");
    log.AddStatus(MakeInstallerWarning("careful"));
    // A SUCCESS status leaves no line in the log, as the expected text below shows.
    log.AddStatus(InstallerStatus(SUCCESS));
    EXPECT_EQ(log.Write().code, SUCCESS);
    EXPECT_TRUE(log.IsEmpty());
    // The first write emptied the buffer, so the second adds only this line to the end of the file
    // and doesn't repeat the earlier ones.
    log.AddText("three");
    EXPECT_EQ(log.Write().code, SUCCESS);
    EXPECT_EQ(ReadFile(path), "one\r\ntwo\r\n<Warning>: careful\r\nthree\r\n");
    // The singleton outlives the temporary folder, so it must not keep a path into it.
    log.SetFileName("");
}

} // namespace
