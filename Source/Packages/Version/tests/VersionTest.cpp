// Version values, the version XML, locators and blueprints, readers and program tables.
#include "Packages/Version/ComponentDatabase.h"
#include "Packages/Version/ComponentLocator.h"
#include "Packages/Version/ComponentTables.h"
#include "Packages/Version/HttpPost.h"
#include "Packages/Version/VersionReaders.h"
#include "Packages/Version/VersionXml.h"
#include "Packages/Version/tests/VersionFixtures.h"
#include "Packages/Tessar/tests/ArchiveTestUtil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

namespace {

using namespace Version;
using namespace VersionFixtures;

ComponentCode C(const char* text) { return ComponentCode::FromString(text); }

ProgramVersion V(int a, int b, int c, int d)
{
    ProgramVersion v;
    v.Set(a, b, c, d);
    return v;
}

// Install folders by (root, key); the preference store's own reader is tested with the
// store itself.
std::map<std::pair<int32_t, std::string>, std::string>& Aliases()
{
    // A function-local static is built on first use and can be reached from ReadTestAlias, which
    // is passed as a plain function pointer and so cannot carry state of its own.
    static std::map<std::pair<int32_t, std::string>, std::string> aliases;
    return aliases;
}

// Stands in for the preference store. It returns false and leaves the buffer alone for another
// value name, an unknown (root, key) pair or a folder that does not fit.
bool ReadTestAlias(const char* key, const char* name, int32_t root, char* buffer, size_t size)
{
    if (std::string(name) != "InstallPath")
        return false;
    const auto it = Aliases().find({root, key});
    // The terminating null needs a byte too: a folder of 10 characters fits a buffer of 11 but not
    // one of 10.
    if (it == Aliases().end() || it->second.size() + 1 > size)
        return false;
    std::strcpy(buffer, it->second.c_str());
    return true;
}

class TempFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/VersionTest_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        // The map outlives a single test, so folders registered by an earlier one are dropped
        // before the reader is put in place.
        Aliases().clear();
        SetAliasReader(&ReadTestAlias);
    }
    void TearDown() override
    {
        // Takes the test reader out again, so that tests running later do not look into this
        // fixture's map.
        SetAliasReader(nullptr);
        fs::remove_all(root_);
    }
    fs::path root_;
};

// ---- Values and XML

TEST(ProgramVersion, ParseTable)
{
    struct Case {
        const char* text;
        ProgramVersion expected;
    };
    // Four numbers are required and text after the fourth is ignored, so "1.2.3.4.5" gives
    // 1.2.3.4. A plus sign or a blank before a number is accepted, but a negative part, leading
    // letters, empty text and null give InvalidVersion.
    const Case cases[] = {
        {"1.2.3.4", V(1, 2, 3, 4)},   {"1.2.3", InvalidVersion},        {"1.2.3.4.5", V(1, 2, 3, 4)},
        {"1.2.3.4 beta", V(1, 2, 3, 4)}, {"+1. 2.3.4", V(1, 2, 3, 4)}, {"1.2.3.-4", InvalidVersion},
        {"", InvalidVersion},         {nullptr, InvalidVersion},        {"x1.2.3.4", InvalidVersion},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ProgramVersion::Parse(c.text), c.expected) << (c.text ? c.text : "(null)");

    ProgramVersion fresh;
    EXPECT_FALSE(fresh.IsValid());
    EXPECT_EQ(fresh.JoinParts(), "-1.-1.-1.-1");
    fresh.Fill(0);
    EXPECT_TRUE(fresh.IsValid());
}

TEST(VersionXml, OneLineWithEscapedValues)
{
    // The old content shows that the formatter replaces the string and does not append to it.
    std::string xml = "old";
    FormatVersionXml(xml, "Q2", {});
    EXPECT_EQ(xml, "<version program=\"Q2\"></version>");

    // A value of 3000 characters has to come out whole, so the formatter must not cut at a fixed
    // buffer size.
    const std::string longVersion(3000, '7');
    FormatVersionXml(xml, "Tnh",
                     {ComponentRecord(C("Tnh"), C("Game"), "/a", "1.2.3.4"),
                      ComponentRecord(C("Q2"), C("enUS"), "/b", "1\"<&>2"),
                      ComponentRecord(C("Q2"), C("Mac"), "/c", longVersion)});
    // The records' locations do not appear in the XML; only program, component and version are
    // written.
    EXPECT_EQ(xml, "<version program=\"Tnh\">"
                   "<record program=\"Tnh\" component=\"Game\" version=\"1.2.3.4\" />"
                   "<record program=\"Q2\" component=\"enUS\" version=\"1&quot;&lt;&amp;&gt;2\" />"
                   "<record program=\"Q2\" component=\"Mac\" version=\"" +
                       longVersion + "\" /></version>");
}

TEST(VersionReply, AnswersGoToTheFirstPendingRecordWhoseCodeIsAPrefix)
{
    // Posted: enUS, then en, then the empty code; each answer takes the first pending record
    // (in posting order) whose code is a prefix of the answer's component text.
    const std::vector<ComponentRecord> posted = {ComponentRecord(C("Q2"), C("enUS"), "/1", "a"),
                                                 ComponentRecord(C("Q2"), C("en"), "/2", "b"),
                                                 ComponentRecord(C("Q2"), ComponentCode(), "/3", "c")};
    // Each match takes its record off the pending list, so a record is answered at most once. The
    // fourth answer finds no record left and is dropped, and the reply still parses successfully.
    HttpPostReply reply(posted);
    ASSERT_TRUE(reply.ParseReply("<v><record program=\"Q2\" component=\"enGB\">first</record>"
                                 "<record program=\"Q2\" component=\"enUS\">second</record>"
                                 "<record program=\"Q2\" component=\"xx\">third</record>"
                                 "<record program=\"Q2\" component=\"enUS\">none left</record></v>"));
    AnswerMap answers;
    reply.GetRecords(&answers);
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[posted[1]], "first");  // "en" is the first prefix of "enGB"
    EXPECT_EQ(answers[posted[0]], "second");
    EXPECT_EQ(answers[posted[2]], "third");  // the empty code matches any short text
}

// ---- Locators and blueprints

class ListLocator : public ComponentLocator {
public:
    // Reports a given path without looking at the disk, while the source kind passed to the base
    // class makes the inherited GetRecords read that path as a bundle.
    explicit ListLocator(std::string path) : ComponentLocator(kSourceBundleXml), path_(std::move(path)) {}
    bool Locate(std::string* path) const override
    {
        *path = path_;
        return true;
    }
    // Copying a blueprint clones its locators. The base class can be instantiated, so leaving this
    // override out would still compile, but copies would no longer be ListLocator objects with
    // their path.
    ComponentLocator* Clone() const override { return new ListLocator(path_); }

private:
    std::string path_;
};

TEST_F(TempFolder, BlueprintsTakeUsableLocatorsAndEvaluateInOrder)
{
    // Null locators are skipped, so a blueprint may end up with an empty list.
    ComponentBlueprint empty(C("Q2"), C("Game"), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_TRUE(empty.locators.empty());
    ComponentBlueprint unusable(C("Q2"), C("Game"), new AbsolutePathLocator("/x", kSourceUnusable));
    EXPECT_TRUE(unusable.locators.empty());
    // A pointer that is not null and must not be dereferenced: it shows that a failed evaluation
    // sets the result to null and does not leave the old value.
    ComponentRecord* record = reinterpret_cast<ComponentRecord*>(1);
    EXPECT_FALSE(EvaluateBlueprint(unusable, &record));
    EXPECT_EQ(record, nullptr);

    // The first bundle lists other components only; the second has the wanted one.
    MakeBundle(root_ / "First.app", {}, Description(Component("Q2", "Mac", "1") + Component("Tnh", "Game", "2")));
    MakeBundle(root_ / "Second.app", {}, Description(Component("Q2", "Game", "3.0.0.1")));
    // Evaluation goes on past a locator that yields nothing usable: Missing.app does not exist,
    // First.app has Q2 only with Mac and Game only with Tnh, and Second.app then supplies 3.0.0.1.
    ComponentBlueprint blueprint(C("Q2"), C("Game"), new AbsolutePathLocator((root_ / "Missing.app").string(), 4),
                                 new ListLocator((root_ / "First.app").string()),
                                 new AbsolutePathLocator((root_ / "Second.app").string(), 4));
    ComponentBlueprint copy(C("A3"), C("Mac"));
    // The assignment replaces the codes as well as the locators. With its former A3/Mac codes the
    // copy would find no record in these bundles.
    copy = blueprint;
    ASSERT_EQ(copy.locators.size(), 3u);
    // Different pointers mean that each blueprint has its own locators and that destroying one
    // does not affect the other.
    EXPECT_NE(copy.locators[0], blueprint.locators[0]);
    ASSERT_TRUE(EvaluateBlueprint(copy, &record));
    EXPECT_EQ(record->version, "3.0.0.1");
    EXPECT_EQ(record->location, (root_ / "Second.app").string());
    // A successful evaluation hands over a record that the caller has to delete.
    delete record;

    // Kind 11 reads nothing; the list is emptied first, also when Locate fails.
    std::vector<ComponentRecord> records(2);
    EXPECT_FALSE(AbsolutePathLocator((root_ / "Second.app").string(), 11).GetRecords(&records));
    EXPECT_TRUE(records.empty());
    records.resize(1);
    // The plain base class has no place to look, so its Locate fails and no reading takes place.
    EXPECT_FALSE(ComponentLocator(4).GetRecords(&records));
    EXPECT_TRUE(records.empty());
}

TEST_F(TempFolder, RegistryLocatorsUseTheAlternateRootAndDoNotCheckTheDisk)
{
    // Slashes in the key become backslashes, so entries in the alias map have to use the backslash
    // form to be found.
    const PreferencePath preference(1, "Games/Tarnhold", "InstallPath");
    EXPECT_EQ(preference.key, "Games\\Tarnhold");
    Aliases()[{2, "Games\\Tarnhold"}] = (root_ / "machine").string();
    std::string path;
    // Root 2 given here overrides root 1 of the preference. The result is the registered folder
    // joined with the file name, and it succeeds although Nowhere.app does not exist.
    EXPECT_TRUE(RegistryPathLocator(preference, 2, "Nowhere.app", 4).Locate(&path));
    EXPECT_EQ(path, (root_ / "machine" / "Nowhere.app").string());
    // Without an alternate root the preference's own root 1 is used, which has no entry yet. The
    // failure also empties the path left by the call before.
    EXPECT_FALSE(RegistryPathLocator(preference, "Nowhere.app", 4).Locate(&path));
    EXPECT_TRUE(path.empty());
    Aliases()[{1, "Games\\Tarnhold"}] = (root_ / "user").string();
    EXPECT_TRUE(RegistryPathLocator(preference, "Nowhere.app", 4).Locate(&path));
    EXPECT_EQ(path, (root_ / "user" / "Nowhere.app").string());

    // No process of this name is expected to run, so the lookup fails and again leaves the path
    // empty.
    EXPECT_FALSE(ProcessPathLocator("surely-not-here-1234", 4).Locate(&path));
    EXPECT_TRUE(path.empty());
}

// ---- Readers

TEST_F(TempFolder, ComponentDescriptions)
{
    std::vector<ComponentRecord> records;
    // Two components in order; one without a name; texts split by the parser are joined
    // and trimmed; the program code is the first four characters.
    const std::string xml = "<c><component><product>Vr2</product><name>Game</name>"
                            "<version>\r\n\t 1.2&amp;3\n4 </version></component>"
                            "<component><product>Tarnhold</product><version>5</version></component></c>";
    // The entity splits the version text into pieces that must be joined. Blanks and line ends
    // around the text are removed, but the line break inside it stays, giving "1.2&3", a line
    // break and "4".
    ASSERT_TRUE(ParseComponentXml(&records, "/loc", xml));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].program.ToString(), "Vr2");
    EXPECT_EQ(records[0].component.ToString(), "Game");
    EXPECT_EQ(records[0].version, "1.2&3\n4");
    EXPECT_EQ(records[0].location, "/loc");
    EXPECT_EQ(records[1].program.ToString(), "Tarn");
    // A component without a name is still recorded, with an empty code.
    EXPECT_EQ(records[1].component.ToString(), "");

    // Malformed text fails even after records were appended.
    records.clear();
    EXPECT_FALSE(ParseComponentXml(&records, "/loc", "<c><component><product>A3</product></component><c"));
    // The record was added when its component element closed, before the parser reached the broken
    // tag. Callers therefore have to use the return value and not the list size to tell success.
    EXPECT_EQ(records.size(), 1u);

    MakeBundle(root_ / "Empty.app", {}, "");
    WriteFile(root_ / "Empty.app/Contents/Resources/VantrellComponent.xml", "");
    // The list still holds the record from the malformed text, so finding it empty afterwards
    // shows that the bundle reader clears it even when the description is empty.
    EXPECT_FALSE(ReadBundleComponentXml((root_ / "Empty.app").string(), &records));
    EXPECT_TRUE(records.empty());
}

TEST_F(TempFolder, ComponentDescriptionsInArchives)
{
    using TessarTest::Bytes;
    auto xml = [](const char* version) {
        const std::string text = std::string("<c><component><product>Vr2</product><name>Game</name><version>") +
                                 version + "</version></component></c>";
        return Bytes(text.begin(), text.end());
    };
    const std::string archivePath = (root_ / "patch-x.Vr2Archive").string();
    // The archive holds one description at the top and one in each of two language folders, with
    // different versions, so the version read tells which file was chosen.
    uint64_t archive = TessarTest::CreateArchive(archivePath);
    ASSERT_NE(archive, 0u);
    ASSERT_TRUE(TessarTest::AddFile(archive, "VantrellComponent.xml", xml("1.0"), 0));
    ASSERT_TRUE(TessarTest::AddFile(archive, "enUS\\VantrellComponent.xml", xml("2.0"), 0));
    ASSERT_TRUE(TessarTest::AddFile(archive, "deDE\\VantrellComponent.xml", {}, 0));
    // The archive is closed before the cases below open the same file for reading.
    ASSERT_TRUE(SFileCloseArchive(archive));

    // A folder archive: a plain folder with the description below the folder part.
    WriteFile(root_ / "Folder.Vr2Data/frFR/VantrellComponent.xml",
              "<c><component><product>Vr2</product><name>Game</name><version>3.0</version></component></c>");

    struct Case {
        // An archive or folder path, optionally followed by "#" and a folder inside it: "#enUS"
        // leads to enUS\VantrellComponent.xml and so to version 2.0.
        std::string located;
        bool read;
        const char* version;
    };
    const Case cases[] = {
        {archivePath, true, "1.0"},
        {archivePath + "#enUS", true, "2.0"},
        {archivePath + "#deDE", false, nullptr},                // empty description
        {archivePath + "#itIT", false, nullptr},                // no such file
        {(root_ / "missing.Vr2Archive").string(), false, nullptr},
        {"", false, nullptr},
        {(root_ / "Folder.Vr2Data").string() + "#frFR", true, "3.0"},
    };
    for (const Case& c : cases) {
        // The list starts with one blank record, so an empty list after a failure shows that the
        // reader cleared it, and a size of one after success shows that it did not append.
        std::vector<ComponentRecord> records{ComponentRecord()};
        EXPECT_EQ(ReadComponentXmlFile(c.located, &records), c.read) << c.located;
        if (!c.read) {
            EXPECT_TRUE(records.empty()) << c.located;
            continue;
        }
        ASSERT_EQ(records.size(), 1u) << c.located;
        EXPECT_EQ(records[0].version, c.version);
        EXPECT_EQ(records[0].location, c.located) << "the location is the whole located path";
    }
}

TEST_F(TempFolder, BundleVersionsAndGameRecords)
{
    struct Case {
        std::vector<std::pair<std::string, std::string>> plist;
        bool read;
        ProgramVersion expected;
    };
    const Case cases[] = {
        {{{"VantrellFileVersion", "2.0.1.9"}, {"CFBundleVersion", "7"}}, true, V(2, 0, 1, 9)},
        {{{"VantrellFileVersion", "2.0"}, {"CFBundleVersion", "7"}}, true, V(7, 0, 0, 0)},
        {{{"CFBundleVersion", "3.1"}}, true, V(3, 1, 0, 0)},
        {{{"CFBundleName", "x"}}, false, V(0, 0, 0, 0)},
    };
    int n = 0;
    for (const Case& c : cases) {
        // The counter gives each case a bundle of its own, so no property list from an earlier
        // case can be picked up.
        const fs::path bundle = root_ / ("B" + std::to_string(n++) + ".app");
        MakeBundle(bundle, c.plist, "");
        ProgramVersion version;
        EXPECT_EQ(ReadInfoPlistVersion(bundle.c_str(), &version), c.read) << bundle;
        EXPECT_EQ(version, c.expected) << bundle;
    }

    struct Game {
        const char* version;
        const char* program;
        const char* build;
    };
    // The record keeps only the fourth part as its version, so 4.3.0.15005 becomes "15005". The
    // two versions also lead to different program codes.
    for (const Game& g : {Game{"0.3.0.15000", "TnhT", "15000"}, Game{"4.3.0.15005", "Tnh", "15005"}}) {
        const fs::path bundle = root_ / (std::string(g.program) + ".app");
        MakeBundle(bundle, {{"VantrellFileVersion", g.version}}, "");
        std::vector<ComponentRecord> records;
        ASSERT_TRUE(ReadGameVersionRecord(bundle.string(), &records));
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].program.ToString(), g.program);
        EXPECT_EQ(records[0].component.ToString(), "Game");
        EXPECT_EQ(records[0].version, g.build);
        EXPECT_EQ(records[0].location, bundle.string());
    }
}

TEST_F(TempFolder, MachOSections)
{
    // The two descriptions differ only in their version, which makes visible which processor's
    // image was read from a universal file.
    const std::string intel = Description(Component("Corv", "Mac", "intel"));
    const std::string ppc = Description(Component("Corv", "Mac", "ppc"));
    struct Case {
        const char* name;
        std::string bytes;
        const char* version;      // null: no records
        const char* stderrText;   // expected on standard error, null for nothing in particular
    };
    // The four flags of MachO select 64-bit, swapped byte order, presence of the section and a
    // load command of size zero. In Universal, 7 marks the Intel image and 18 the PowerPC one:
    // Intel is chosen even when it comes second, and PowerPC is read when it is alone.
    const Case cases[] = {
        {"thin32", MachO({false, false, true, false, intel}), "intel", nullptr},
        {"thin64", MachO({true, false, true, false, intel}), "intel", nullptr},
        {"swapped", MachO({false, true, true, false, ppc}), "ppc", nullptr},
        {"swapped64", MachO({true, true, true, false, ppc}), "ppc", nullptr},
        {"universal", Universal({{18, MachO({false, true, true, false, ppc})}, {7, MachO({false, false, true, false, intel})}}),
         "intel", nullptr},
        {"universal-ppc-only", Universal({{18, MachO({false, true, true, false, ppc})}}), "ppc", nullptr},
        {"universal-empty", Universal({}), nullptr, "Universal binary has no architectures\n"},
        {"no-section", MachO({false, false, false, false, intel}), nullptr,
         "Couldn't find requested segment/section __TEXT/VANTRELLCOMPONENT\n"},
        {"zero-command-size", MachO({false, false, true, true, intel}), nullptr, "Unable to read command header\n"},
        {"not-macho", std::string("plain text, not an executable"), nullptr, nullptr},
    };
    for (const Case& c : cases) {
        const fs::path file = root_ / c.name;
        WriteFile(file, c.bytes);
        std::vector<ComponentRecord> records;
        // Only the read is captured, and the text is fetched before the first check, because an
        // ASSERT that returns early would otherwise leave the capture open.
        testing::internal::CaptureStderr();
        const bool read = ReadMachOComponentXml(file.string(), &records);
        const std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_EQ(read, c.version != nullptr) << c.name;
        if (c.version) {
            ASSERT_EQ(records.size(), 1u) << c.name;
            EXPECT_EQ(records[0].version, c.version) << c.name;
            EXPECT_EQ(records[0].location, file.string());
        } else {
            EXPECT_TRUE(records.empty()) << c.name;
        }
        // A null text means that the error output is not checked, not that it has to be empty.
        if (c.stderrText) {
            EXPECT_EQ(errors, c.stderrText) << c.name;
        }
    }

    // A universal header that claims more architectures than the file holds, and a
    // section that reaches past the end, end with false.
    std::string claims = Universal({{7, MachO({false, false, true, false, intel})}});
    // Offset 4 of a universal header holds the number of architectures, stored big-endian. The
    // file has one entry, so the reader must notice that the claimed count does not fit.
    Put32(claims, 4, 0x7FFFFFFF, true);
    WriteFile(root_ / "claims", claims);
    std::string cut = MachO({false, false, true, false, intel});
    // The headers still give the full section size, but the last 40 bytes of the file are gone.
    cut.resize(cut.size() - 40);
    WriteFile(root_ / "cut", cut);
    std::vector<ComponentRecord> records;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ReadMachOComponentXml((root_ / "claims").string(), &records));
    EXPECT_FALSE(ReadMachOComponentXml((root_ / "cut").string(), &records));
    // The messages are not compared, but the capture has to be ended before another one can start.
    testing::internal::GetCapturedStderr();
}

TEST_F(TempFolder, OffsetFilesAndNumbers)
{
    const std::string xml = Description(Component("Tool", "Mac", "9"));
    std::string bytes(4, '\0');
    const uint32_t n = static_cast<uint32_t>(xml.size());
    std::memcpy(bytes.data(), &n, 4);
    // Padding brings the file to n bytes, the number stored in its first four, and the text of n
    // bytes follows. With a description of 100 bytes the file is 200 bytes long and the text
    // starts at 100.
    bytes.resize(n, ' ');
    bytes += xml;
    WriteFile(root_ / "offset.bin", bytes);
    std::vector<ComponentRecord> records;
    ASSERT_TRUE(ReadComponentFile((root_ / "offset.bin").string(), &records));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].version, "9");
    // Without its last 10 bytes the description is incomplete, and the read has to fail.
    bytes.resize(bytes.size() - 10);
    WriteFile(root_ / "short.bin", bytes);
    EXPECT_FALSE(ReadComponentFile((root_ / "short.bin").string(), &records));

    // The -5 shows which outputs were written: an optional group that takes no part in the match
    // leaves its number untouched.
    int32_t first = -5, second = -5;
    // "Base42" matches a pattern that says "base", so case is ignored.
    EXPECT_TRUE(ExtractNumbers("^base(\\d+)(?:-(\\d+))?$", "Base42", &first, &second));
    EXPECT_EQ(first, 42);
    EXPECT_EQ(second, -5);
    // Without anchors the pattern may match inside the text, so the leading "v" is skipped and 3
    // and 14 are found.
    EXPECT_TRUE(ExtractNumbers("(\\d+)\\.(\\d+)", "v3.14", &first, &second));
    EXPECT_EQ(first, 3);
    EXPECT_EQ(second, 14);
    // A pattern that is not a valid expression gives false, the same as text that does not match,
    // and no exception reaches the caller.
    EXPECT_FALSE(ExtractNumbers("(\\d+", "1", &first, &second));
    EXPECT_FALSE(ExtractNumbers("^x$", "y", &first, &second));
}

// ---- Tables

TEST_F(TempFolder, NewestBaseFolders)
{
    const fs::path install = root_ / "Vr2";
    Aliases()[{2, "Vorreach II Retail"}] = install.string();
    auto base = [&](const std::string& relative, bool withPatch) {
        fs::create_directories(install / relative);
        if (withPatch)
            WriteFile(install / relative / "patch.Vr2Archive", "x");
    };
    // Returns the folder found, relative to the install folder, or "-" if there is none. The
    // callback accepts only folders that hold the patch archive.
    auto newest = [&](int32_t index) {
        std::string path;
        return FindNewestVr2Base(index, &path, [](const std::string& folder, const std::string&) {
            return fs::exists(folder + "/patch.Vr2Archive");
        }, {}) ? path : std::string("-");
    };
    EXPECT_EQ(newest(2), "-");
    base("Versions/Base16117", true);
    base("Versions/Base16939", false);
    // The higher number loses as long as its folder has no patch archive; once the archive is
    // there, 16939 wins.
    EXPECT_EQ(newest(2), "Versions/Base16117");
    base("Versions/Base16939", true);
    EXPECT_EQ(newest(2), "Versions/Base16939");
    base("Versions/base42000", true);
    // The result is built from the number and not copied from the disk: "base42000" comes back as
    // "Base42000", and "Base0070000" below as "Base70000".
    EXPECT_EQ(newest(2), "Versions/Base42000");
    base("Versions/Base0070000", true);
    EXPECT_EQ(newest(2), "Versions/Base70000");
    WriteFile(install / "Versions/Base99999", "a plain file");
    base("Versions/Base99999999999", true);                 // beyond 32 bits
    base("Versions/Base" + std::string(240, '1') + "x", true); // backtracks; the limits end it
    EXPECT_EQ(newest(2), "Versions/Base70000");
    base("Test/Versions/Base", true);
    // Index 2 ignores the folder under Test and index 3 looks only there. A base folder without
    // digits counts as number 0, hence "Base0".
    EXPECT_EQ(newest(2), "Versions/Base70000");
    EXPECT_EQ(newest(3), "Test/Versions/Base0");
}

TEST_F(TempFolder, TableSizes)
{
    // The folder is registered but does not exist yet, so the first tables are built without any
    // base folder.
    Aliases()[{2, "Vorreach II Retail"}] = (root_ / "Vr2").string();
    ComponentBlueprints tnh;
    BuildTnhBlueprints(1, &tnh);
    // The sizes and positions in this test are those of the built-in tables, so adding, removing
    // or moving a blueprint means changing the numbers here.
    EXPECT_EQ(tnh.size(), 41u);
    EXPECT_EQ(tnh.front()->program.ToString(), "Tnh");
    EXPECT_EQ(tnh.back()->program.ToString(), "Corv");

    ComponentBlueprints release;
    BuildVr2Blueprints(2, &release);
    EXPECT_EQ(release.size(), 33u);
    ComponentBlueprints test;
    BuildVr2Blueprints(3, &test);
    ASSERT_EQ(test.size(), 33u);
    // Index 3 gives the two Corv entries more places to look than index 2: three against two for
    // the base, four against two for Mac.
    EXPECT_EQ(test[30]->locators.size(), 3u); // (Corv, base)
    EXPECT_EQ(test[31]->locators.size(), 4u); // (Corv, Mac)
    EXPECT_EQ(release[30]->locators.size(), 2u);
    EXPECT_EQ(release[31]->locators.size(), 2u);
    EXPECT_EQ(release[0]->locators.size(), 4u); // no base folder: the installed campaigns only
    EXPECT_EQ(release[1]->locators.size(), 1u); // (Q2, enUS)

    // With the game data, the application and the English patch in a base folder.
    const fs::path base = root_ / "Vr2/Versions/Base20000";
    // The base folder is searched while the table is being built, so its files have to exist
    // before BuildVr2Blueprints runs.
    WriteFile(base / "patch.Vr2Archive", "x");
    WriteFile(base / "patch-enUS.Vr2Archive", "x");
    fs::create_directories(base / "Vr2.app");
    ComponentBlueprints found;
    BuildVr2Blueprints(2, &found);
    // Two blueprints more than without a base folder. The Mac one comes in at position 1, which
    // moves (Q2, enUS) to position 2 and gives it a second locator.
    ASSERT_EQ(found.size(), 35u);
    EXPECT_EQ(found[0]->locators.size(), 8u);
    EXPECT_EQ(found[1]->component.ToString(), "Mac");
    EXPECT_EQ(found[2]->locators.size(), 2u);
    std::string path;
    // The patch archive comes first in the list, so evaluation tries it before the older locator.
    // The part after "#" is the folder inside the archive.
    ASSERT_TRUE(found[2]->locators[0]->Locate(&path));
    EXPECT_EQ(path, (base / "patch-enUS.Vr2Archive").string() + "#Mods/Core.Vr2Mod/enUS.Vr2Data");

    ComponentBlueprints a3, client;
    BuildA3Blueprints(4, &a3);
    BuildClientBlueprints(5, &client);
    EXPECT_EQ(a3.size(), 3u);
    EXPECT_EQ(client.size(), 1u);
}

TEST_F(TempFolder, DatabaseOfTarnhold)
{
    const fs::path install = root_ / "Tarnhold";
    MakeTarnhold(install);
    Aliases()[{1, "Tarnhold"}] = install.string();
    // The database keeps the index of the call that created it, so a leftover has to be destroyed
    // first. The call with index 5 below returns the existing Tarnhold database.
    DestroyComponentDatabase();
    ComponentDatabase* database = GetComponentDatabase(1);
    EXPECT_EQ(GetComponentDatabase(5), database);
    std::vector<ComponentRecord> records;
    ASSERT_TRUE(database->GetAllRecords(&records));
    ASSERT_EQ(records.size(), 4u);
    // Records come in blueprint order. For Tnh the version is only the build number "15005", while
    // TnhB keeps its four parts.
    const char* expected[][3] = {{"Tnh", "Game", "15005"}, {"TnhB", "Game", "4.3.0.15010"}, {"Tool", "Mac", "1.2.0.7"},
                                 {"Corv", "Mac", "3.0.0.1"}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(records[i].program.ToString(), expected[i][0]) << i;
        EXPECT_EQ(records[i].component.ToString(), expected[i][1]) << i;
        EXPECT_EQ(records[i].version, expected[i][2]) << i;
    }
    EXPECT_EQ(records[0].location, (install / "Tarnhold.app").string());
    // Without this the next call would return the Tarnhold database again and not one for index 5.
    DestroyComponentDatabase();

    ComponentDatabase* client = GetComponentDatabase(5);
    std::string name;
    client->GetProgramName(&name);
    EXPECT_EQ(name, "CLNT");
    DestroyComponentDatabase();
    // 0 and 6 lie just outside the indexes 1 to 5. They still give a database, not null, but it
    // has no blueprints, and GetAllRecords fails and clears the records left from above.
    for (int32_t index : {0, 6}) {
        ComponentDatabase* none = GetComponentDatabase(index);
        EXPECT_EQ(none->BlueprintCount(), 0u);
        EXPECT_FALSE(none->GetAllRecords(&records));
        EXPECT_TRUE(records.empty());
        DestroyComponentDatabase();
    }
}

} // namespace

namespace {

// Last in the program: the replaced install key stays for the rest of the process.
TEST(Vr2InstallKey, SuffixReplacesTheKeyOnce)
{
    // The suffix is added to the key after a backslash and the root stays 2. If this ran earlier,
    // the Vr2 tests above would miss their folders, because they register them under the key
    // without a suffix; shuffling the test order would do the same.
    Version::SetVr2KeySuffix("Suite 7");
    EXPECT_EQ(Version::GetVr2InstallPath().key, "Vorreach II Retail\\Suite 7");
    EXPECT_EQ(Version::GetVr2InstallPath().root, 2);
    // A second suffix is ignored: it neither replaces the first nor is added behind it.
    Version::SetVr2KeySuffix("Other");
    EXPECT_EQ(Version::GetVr2InstallPath().key, "Vorreach II Retail\\Suite 7");
}

} // namespace
