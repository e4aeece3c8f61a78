// The harness from the outside: substitution and formatting, table files, and the XML errors
// compared with what xmlwf reports for the same documents.
#include "InstallerRunSupport.h"
#include "ScriptModel/InstallerText.h"

#include <gtest/gtest.h>


namespace {

using InstallerTest::ReadFile;
using InstallerTest::TempFolder;
using InstallerTest::WriteFile;

using InstallerRunSupport::Result;
class InstallerRunTest : public InstallerRunSupport::Harness {};

TEST_F(InstallerRunTest, FormatsWithCheckedLocalizedValues)
{
    // A localized text is used as a format only if its directives suit those of the key.
    // "Installing%s" takes one string, so "%d", a second "%s", "%n" and "%*s" make the run fall
    // back to the key in angle brackets. The positional "%1$s" is accepted, and "%%" takes no
    // argument.
    struct Case {
        const char* value;
        const char* printed;
    } cases[] = {
        {"Installing %s now", "Installing a.dat now"},
        {"%d", "<Installinga.dat>"},
        {"%s %s", "<Installinga.dat>"},
        {"%n", "<Installinga.dat>"},
        {"%*s", "<Installinga.dat>"},
        {"%1$s", "a.dat"},
        {"100%% %s", "100% a.dat"},
    };
    for (const Case& c : cases) {
        // The first space ends the key, so the rest of the line, with its own spaces, is the
        // value.
        WriteFile(folder / "loc.txt", std::string("Installing%s ") + c.value + "\n");
        const Result result = InstallerRun({"--loc", folder / "loc.txt", "subst", "--format", "{Installing%s}", "a.dat"});
        EXPECT_EQ(result.exit, 0) << c.value;
        EXPECT_EQ(result.out, std::string(c.printed) + "\n") << c.value;
    }
    // With no table at all the result is the same fallback as for an unsuitable text.
    EXPECT_EQ(InstallerRun({"subst", "--format", "{Installing%s}", "a.dat"}).out, "<Installinga.dat>\n");
    // Arguments are used up from left to right across localized keys and plain directives: 12 goes
    // into the key and 2.5 to "%.1f".
    EXPECT_EQ(InstallerRun({"subst", "--format", "{Copied%dFiles} %.1f", "12", "2.5"}).out, "<Copied12Files> 2.5\n");
    // Each argument must be what its directive asks.
    EXPECT_EQ(InstallerRun({"subst", "--format", "{Copied%dFiles}", "twelve"}).exit, 64);
    // Too few arguments is a usage error, exit code 64, and not a partly filled text.
    EXPECT_EQ(InstallerRun({"subst", "--format", "%s %s", "one"}).exit, 64);
    // "%n" would make a printf function write to memory, so it is refused even with a number
    // supplied.
    EXPECT_EQ(InstallerRun({"subst", "--format", "%n", "1"}).exit, 64);
}

TEST_F(InstallerRunTest, Substitution)
{
    // Text is scanned once and inserted values are not scanned again: with A={B} and B=x, "{A}{B}"
    // gives "{B}x". A key runs from the first opening brace to the first closing one, so "{a{b}c}"
    // asks for "a{b". A missing key is handled by table: symbols leave it as written, loc puts it
    // in angle brackets and product_data gives nothing.
    struct Case {
        std::vector<std::string> args;
        const char* printed;
    } cases[] = {
        {{"--symbol", "ProductCode=tnh", "subst", "{ProductCode}-{Missing}"}, "tnh-{Missing}"},
        {{"subst", "--table", "loc", "{Missing}"}, "<Missing>"},
        {{"--symbol", "A={B}", "--symbol", "B=x", "subst", "{A}{B}"}, "{B}x"},
        {{"subst", "{a{b}c}"}, "{a{b}c}"},
        {{"subst", "--table", "loc", "{a{b}c}"}, "<a{b>c}"},
        {{"subst", "x{y}z}"}, "x{y}z}"},
        {{"subst", "}{"}, "}{"},
        {{"subst", "{}"}, "{}"},
        {{"subst", "--table", "loc", "{}"}, "<>"},
        {{"subst", "--table", "product_data", "{DisplayProductName}|{Other}"}, "Installer|"},
    };
    for (const Case& c : cases) {
        const Result result = InstallerRun(c.args);
        EXPECT_EQ(result.exit, 0) << c.args.back();
        EXPECT_EQ(result.out, std::string(c.printed) + "\n") << c.args.back();
    }

    const std::string config = folder / "run.cfg";
    // The spaces between key and value are dropped, but those before the trailing comment belong
    // to the value, which is why the brackets below enclose "q2" and two spaces.
    WriteFile(config, "# run settings\nsymbol.ProductCode  q2  # trailing comment\nparam.14 enUS\nadmin_result 3\n");
    EXPECT_EQ(InstallerRun({"--config", config, "subst", "[{ProductCode}]"}).out, "[q2  ]\n");
    // A symbol on the command line wins over the same one from the configuration.
    EXPECT_EQ(InstallerRun({"--config", config, "--symbol", "ProductCode=a3", "subst", "{ProductCode}"}).out, "a3\n");
    // An unknown configuration key is a usage error and not skipped, so a misspelt setting can't
    // go unnoticed.
    WriteFile(config, "bogus 1\n");
    EXPECT_EQ(InstallerRun({"--config", config, "subst", "x"}).exit, 64);
    EXPECT_EQ(InstallerRun({"--param", "43=x", "subst", "x"}).exit, 64);
}

TEST_F(InstallerRunTest, ListedVolumesAreReadAtEveryWalk)
{
    std::filesystem::create_directories(folder / "media/Disc1/Data");
    WriteFile(folder / "media/Disc1/Data/check.bin", "c");
    const std::string list = folder / "volumes";
    // The list starts out empty, so the first search finds no volume and prints just a line end.
    // The same arguments succeed once the list names the folder.
    WriteFile(list, "");
    const std::vector<std::string> args = {"--volumes", list, "volume", "disc1", "Data\\check.bin"};
    EXPECT_EQ(InstallerRun(args).out, "\n");
    WriteFile(list, folder / "media/Disc1\n");
    const Result found = InstallerRun(args);
    EXPECT_EQ(found.exit, 0) << found.err;
    // "disc1" finds the folder Disc1 whatever the case of its letters, and the backslash in the
    // searched path works as a separator. The answer is the volume's root as a Windows path.
    EXPECT_EQ(found.out, ToWindowsPath(folder / "media/Disc1/") + "\n");
}

TEST_F(InstallerRunTest, TablesReadAndWrite)
{
    // Both keys occur twice, yet the whole of standard error is a single warning that names k2.
    WriteFile(folder / "dup.txt", "k1 a\nk2 b\nk1 c\nk2 d\n");
    Result result = InstallerRun({"table", folder / "dup.txt"});
    EXPECT_EQ(result.exit, 0);
    EXPECT_EQ(result.err, "WARNING: A symbol table contains multiple entries with the key \"k2\". (SymbolTable::ReadTable)\n");
    EXPECT_EQ(result.out.substr(0, 2), "k1");

    WriteFile(folder / "metrics.xml", "<metrics>Width 10</metrics>");
    // By default a root element called metrics is refused; --element tells the reader which one to
    // accept.
    result = InstallerRun({"table", folder / "metrics.xml"});
    EXPECT_EQ(result.exit, 1);
    EXPECT_NE(result.err.find("Unknown element \"metrics\"!"), std::string::npos) << result.err;
    EXPECT_EQ(InstallerRun({"table", "--element", "metrics", folder / "metrics.xml"}).exit, 0);

    // The golden file: "%-49s %s" lines in key byte order, CR LF, escaped texts, a key over
    // 49 characters, an empty value and a line cut at 4095 characters.
    const std::string written = folder / "written.txt";
    result = InstallerRun({"table", VANTRELL_TEST_FIXTURES "/sample.txt", "--write", written});
    EXPECT_EQ(result.exit, 0) << result.err;
    // cmp exits with 0 only when the files are equal byte for byte, line ends included.
    EXPECT_EQ(Run("cmp", {written, VANTRELL_TEST_FIXTURES "/sample-written.txt"}).exit, 0);

    // A document of the same entries writes the same table.
    std::string document = ReadFile(VANTRELL_TEST_FIXTURES "/sample.txt");
    // In element text "<" and "&" would be read as markup. Both are replaced in one pass over the
    // original, so the "&" of a new "&lt;" isn't escaped again.
    std::string escaped;
    for (char c : document)
        escaped += c == '<' ? std::string("&lt;") : c == '&' ? std::string("&amp;") : std::string(1, c);
    WriteFile(folder / "sample.xml", "<localization>" + escaped + "</localization>");
    result = InstallerRun({"table", folder / "sample.xml", "--write", folder / "from-xml.txt"});
    EXPECT_EQ(result.exit, 0) << result.err;
    EXPECT_EQ(ReadFile(folder / "from-xml.txt"), ReadFile(VANTRELL_TEST_FIXTURES "/sample-written.txt"));
}

// Each broken document gives the text and line that xmlwf reports for it.
TEST_F(InstallerRunTest, XmlErrorsMatchXmlwf)
{
    struct Case {
        const char* name;
        std::string bytes;
        bool backslashes;
    } cases[] = {
        {"tag.xml", "<r>\n<b>\n</c>\n", false},
        {"junk.xml", "<r/>\n<s/>", false},
        {"empty.xml", "", false},
        {"utf8.xml", "<r>\n\n\xff\xfe</r>", false},
        {"bomb.xml", InstallerTest::EntityBomb(), false},
        {"late.xml", "<r>\n\n" + std::string(131072 - 5, 'x') + "<", false},
        {"slashes.xml", "<r>\n</s>", true},
    };
    for (const Case& c : cases) {
        const std::string path = folder / c.name;
        WriteFile(path, c.bytes);
        const Result reference = Run("xmlwf", {path});
        // "PATH:LINE:COLUMN: MESSAGE"
        const std::string line = reference.out.substr(0, reference.out.find('\n'));
        // An assertion that stops the test, since the offsets taken below make sense only if the
        // line begins with the path and a colon.
        ASSERT_EQ(line.compare(0, path.size() + 1, path + ":"), 0) << c.name << ": " << reference.out;
        const size_t lineEnd = line.find(':', path.size() + 1);
        const size_t columnEnd = line.find(": ", lineEnd + 1);
        ASSERT_NE(columnEnd, std::string::npos) << reference.out;
        // For PATH:3:2: mismatched tag, the number starts one past the path's colon and ends at
        // the next one, giving "3". The message starts two characters after the second colon, past
        // the space.
        const std::string lineNumber = line.substr(path.size() + 1, lineEnd - path.size() - 1);
        const std::string message = line.substr(columnEnd + 2);
        std::string given = path;
        if (c.backslashes)
            for (char& ch : given)
                if (ch == '/')
                    ch = '\\';
        // Even when the path was given with backslashes, the expected error shows it with forward
        // slashes, so the program has to convert it before use.
        const Result result = InstallerRun({"table", "--element", "r", given});
        EXPECT_EQ(result.exit, 1) << c.name;
        const std::string expected = "  ERROR: Expat: " + message + " at line " + lineNumber + " of \"" +
                                     path + "\". <ContactTechSupport> (XMLParser::InternalLoad)\n";
        // Comparing the complete text also proves that one broken document causes one error and
        // nothing else.
        EXPECT_EQ(result.err, expected) << c.name;
    }
}

TEST_F(InstallerRunTest, ExternalEntitiesAndOversizedDocuments)
{
    WriteFile(folder / "secret.txt", "SECRET");
    WriteFile(folder / "ext.xml", "<!DOCTYPE localization [<!ENTITY e SYSTEM \"" + (folder / "secret.txt") +
                                      "\">]><localization>Key &e;</localization>");
    const Result external = InstallerRun({"table", folder / "ext.xml"});
    // The entity points at a real, readable file, so its absence means that it was not loaded.
    // Both streams are searched because an error could quote the text as well.
    EXPECT_EQ(external.out.find("SECRET"), std::string::npos);
    EXPECT_EQ(external.err.find("SECRET"), std::string::npos);

    const std::string huge = folder / "huge.xml";
    // This is 67108865 bytes, one more than the limit. truncate sets the length without writing
    // data, so the file typically takes up hardly any disk space.
    ASSERT_EQ(Run("truncate", {"-s", std::to_string(64 * 1024 * 1024 + 1), huge}).exit, 0);
    const Result refused = InstallerRun({"table", huge});
    EXPECT_EQ(refused.exit, 1);
    // The error is about size and not about XML, although the file's zero bytes are no valid
    // document, so the check comes before parsing.
    EXPECT_EQ(refused.err, "  ERROR: Document \"" + huge +
                               "\" is larger than 67108864 bytes. <ContactTechSupport> (XMLParser::InternalLoad)\n");
}

} // namespace
