// installer-run parse: the operation lists and statuses of scripts, the xmlwf case and a tome.
#include "InstallerRunSupport.h"

#include <gtest/gtest.h>

namespace {

using InstallerTest::WriteFile;
using InstallerRunSupport::Result;

// Checks what a script turns into without running it: Parse returns the listing, in which each
// line holds an index, a class name and then the attributes, and Names reduces it to the class
// names where the attributes don't matter.
class ParseTest : public InstallerRunSupport::Harness {
protected:
    // Writes the script and lists it; extra arguments go before the script.
    Result Parse(const std::string& script, std::vector<std::string> args = {})
    {
        WriteFile(folder / "script.xml", script);
        // The order matters: the general options of prefix come before the command word, the
        // options of parse after it and the script last.
        std::vector<std::string> all = prefix;
        all.push_back("parse");
        all.insert(all.end(), args.begin(), args.end());
        all.push_back(folder / "script.xml");
        return InstallerRun(all);
    }
    // The class names of the listed operations, one word each.
    static std::string Names(const Result& result)
    {
        // Takes the second word of each line: from "0 FinishInstall" comes "FinishInstall". Each
        // listed line has to end with a line feed, as the next start is computed from its
        // position.
        std::string names;
        size_t start = 0;
        while (start < result.out.size()) {
            const size_t end = result.out.find('\n', start);
            const std::string line = result.out.substr(start, end - start);
            const size_t first = line.find(' ');
            const size_t second = line.find(' ', first + 1);
            // With no second space the line has no attributes, and npos as the length takes the
            // rest of it.
            names += (names.empty() ? "" : " ") + line.substr(first + 1, second == std::string::npos ? second : second - first - 1);
            start = end + 1;
        }
        return names;
    }
    // General options for each later Parse of the same test. They stay until the test changes or
    // clears them.
    std::vector<std::string> prefix;
};

TEST_F(ParseTest, InstallAndTheUninstallBlock)
{
    EXPECT_EQ(Names(Parse("<install/>")), "BeginInstall OpenPass FinishInstall");
    // The condition Win32 adds the uninstall steps between OpenPass and FinishInstall, though the
    // script asks for none.
    const Result win32 = Parse("<install/>", {"--cond", "Win32"});
    EXPECT_EQ(Names(win32), "BeginInstall OpenPass OpenTargetPath CreateUninstallData CloseTargetPath FinishInstall");
    EXPECT_NE(win32.out.find("OpenTargetPath location=\"uninstall\""), std::string::npos);
    EXPECT_NE(win32.out.find("CreateUninstallData path=\"Uninstall.xml\""), std::string::npos);

    // With a base uninstall key in the product data, the same block updates existing uninstall
    // data and doesn't create it.
    WriteFile(folder / "data.txt", "BaseUninstallRegistryKey Vantrell\\Tarnhold\n");
    WriteFile(folder / "run.cfg", "product_data " + (folder / "data.txt") + "\ncondition Win32\n");
    prefix = {"--config", folder / "run.cfg"};
    EXPECT_EQ(Names(Parse("<install/>")),
              "BeginInstall OpenPass OpenTargetPath UpdateUninstallData CloseTargetPath FinishInstall");
    // Otherwise the cases below would also run under Win32 and list the uninstall steps.
    prefix.clear();

    const Result attributes = Parse("<install a=\"1\"/>");
    EXPECT_EQ(attributes.exit, 1);
    // The failed install element leaves no BeginInstall or OpenPass behind, so FinishInstall takes
    // index 0.
    EXPECT_EQ(attributes.out, "0 FinishInstall\n");
    EXPECT_NE(attributes.err.find("Unrecognized attribute. <ContactTechSupport> (OpenPass::Create)"), std::string::npos);
    EXPECT_EQ(Parse("<install/>", {"--count"}).out, "3\n");
}

TEST_F(ParseTest, DeprecatedElements)
{
    const std::string head = "<install>\n<!-- two -->\n\n";
    Result copy = Parse(head + "<copy from=\"a\" to=\"b\"/>\n</install>");
    EXPECT_EQ(copy.exit, 0);
    // Numbering starts at 2 because BeginInstall and OpenPass take 0 and 1. One copy becomes an
    // open, a repack and a close.
    EXPECT_NE(copy.out.find("2 OpenRepackTarget type=\"file\"\n3 Repack input0=\"a\" to=\"b\"\n4 CloseRepackTarget\n"),
              std::string::npos)
        << copy.out;
    EXPECT_EQ(copy.err, "WARNING: The <copy> and <extract> tags are deprecated. (Used on line 4 of the installer file "
                        "list.) <ContactTechSupport> (FileListParser::SynthesizeCopyOp)\n");

    // "from" is another way to write input0, and whichever of the two comes later wins. An empty
    // size is dropped, and type_and_creator moves into the options of the target. A move first
    // lists a DeleteFile for the source, which shifts the rest by one. Only optional="1" adds the
    // nonfatal pair, moving Repack from 4 to 5; "0" and "word" count as not optional.
    struct Case {
        const char* element;
        const char* listed;
    } cases[] = {
        {"<extract from=\"a\" to=\"b\"/>", "OpenRepackTarget type=\"file\"\n3 Repack input0=\"a\" to=\"b\"\n"},
        {"<copy from=\"a\" input0=\"c\" to=\"b\"/>", "Repack input0=\"c\" to=\"b\"\n"},
        {"<copy input0=\"c\" from=\"a\" to=\"b\"/>", "Repack input0=\"a\" to=\"b\"\n"},
        {"<copy from=\"a\" to=\"b\" type_and_creator=\"T!srTnh!\" conflict=\"replace\"/>",
         "OpenRepackTarget type=\"file\" conflict=\"replace\" options=\"type_and_creator/T!srTnh!\"\n"},
        {"<copy from=\"a\" to=\"b\" size=\"\"/>", "Repack input0=\"a\" to=\"b\"\n"},
        {"<move from=\"a\" to=\"b\" optional=\"1\"/>",
         "DeleteFile type=\"file\" path=\"a\" optional=\"1\" __use_source_path__=\"1\"\n3 OpenRepackTarget type=\"file\"\n"
         "4 BeginNonfatal\n5 Repack input0=\"a\" to=\"b\" size=\"1?\"\n6 EndNonfatal\n7 CloseRepackTarget\n"},
        {"<move from=\"a\" to=\"b\" optional=\"0\"/>", "4 Repack input0=\"a\" to=\"b\" size=\"1?\"\n5 CloseRepackTarget\n"},
        {"<move from=\"a\" to=\"b\" optional=\"word\"/>", "4 Repack input0=\"a\" to=\"b\" size=\"1?\"\n5 CloseRepackTarget\n"},
        {"<move from=\"a\" to=\"b\"/>", "4 Repack input0=\"a\" to=\"b\" size=\"1?\"\n5 CloseRepackTarget\n"},
    };
    for (const Case& c : cases) {
        const Result result = Parse(head + c.element + "\n</install>");
        EXPECT_EQ(result.exit, 0) << c.element;
        EXPECT_NE(result.out.find(c.listed), std::string::npos) << c.element << "\n" << result.out;
        EXPECT_NE(result.err.find("deprecated. (Used on line 4 "), std::string::npos) << c.element;
    }

    const Result skipped = Parse("<install>\n<if true_condition=\"Nobody\">\n<copy from=\"a\" to=\"b\"/>\n</if>\n</install>");
    EXPECT_EQ(Names(skipped), "BeginInstall OpenPass FinishInstall");
    EXPECT_NE(skipped.err.find("WARNING: The <copy> and <extract> tags are deprecated. (Used on line 3"), std::string::npos);

    const Result unknown = Parse("<install><copy from=\"a\" colour=\"red\"/></install>");
    EXPECT_EQ(unknown.exit, 1);
    EXPECT_NE(unknown.err.find("Unrecognized attribute \"colour\". <ContactTechSupport> (FileListParser::SynthesizeCopyOp)"),
              std::string::npos);
    // The refused copy leaves no partial operations, while the steps around it are still listed.
    EXPECT_EQ(Names(unknown), "BeginInstall OpenPass FinishInstall");
}

// Each case wraps <log message="taken"/> in the block; "taken" appears when it was taken.
TEST_F(ParseTest, ConditionTruthTable)
{
    // Sets the condition A, the option O, the symbol Name with the value A, and a condition whose
    // name is literally "{Literal}", braces included. B, Unset and Nobody are not set.
    prefix = {"--cond", "A", "--option", "O", "--symbol", "Name=A", "--cond", "{Literal}"};
    // Each % marks where the log element goes. Attributes are applied from left to right to a
    // value that starts as false: a plain one is joined by "or", an "and_" one by "and". So A
    // followed by and B is false, but and B followed by A gives (false and B) or A, which is true.
    // An else without an if is skipped, and what comes after it is taken again.
    struct Case {
        std::string block;
        bool taken;
    } cases[] = {
        {"<if true_condition=\"O\">%</if>", true}, // an option tests as a condition does
        {"<if true_condition=\"A\">%</if>", true},
        {"<if true_condition=\"B\">%</if>", false},
        {"<if true_condition=\"A\" and_true_condition=\"B\">%</if>", false},   // (A and B)
        {"<if and_true_condition=\"B\" true_condition=\"A\">%</if>", true},    // (false and B) or A
        {"<if true_condition=\"A\" and_false_condition=\"B\">%</if>", true},
        {"<if true_condition=\"A\" and_false_condition=\"O\">%</if>", false},
        {"<if false_condition=\"Unset\">%</if>", true},
        {"<if>%</if>", false},
        {"<if true_condition=\"{Name}\">%</if>", true},
        {"<if true_condition=\"{Missing}\">%</if>", false},
        {"<if true_condition=\"{Literal}\">%</if>", true}, // a missing key is tested as written
        {"<if or_true_condition3=\"B\" or_true_condition9=\"A\">%</if>", true},
        {"<if true_condition=\"A\"><then>%</then><else><log message=\"other\"/></else></if>", true},
        {"<if true_condition=\"B\"><then><log message=\"other\"/></then><else>%</else></if>", true},
        {"<if true_condition=\"B\"><if true_condition=\"A\"><then>%</then><else>%</else></if></if>", false},
        {"<if true_condition=\"B\"><if true_condition=\"A\">%</if><else>%</else></if>", true}, // the outer's else
        {"<else>%</else>", false},
        {"<else><log message=\"x\"/></else>%", true},
        {"<dataset name=\"any\">%</dataset>", true},
    };
    for (const Case& c : cases) {
        std::string block = c.block;
        // Ends because the inserted element contains no percent sign of its own.
        for (size_t at; (at = block.find('%')) != std::string::npos;)
            block.replace(at, 1, "<log message=\"taken\"/>");
        const Result result = Parse("<install>" + block + "</install>");
        EXPECT_EQ(result.exit, 0) << c.block << result.err;
        // Compared in both directions, so a block taken by mistake fails as surely as one wrongly
        // skipped.
        EXPECT_EQ(result.out.find("message=\"taken\"") != std::string::npos, c.taken) << c.block << "\n" << result.out;
    }

    // 40 nested levels stay balanced: the outermost skipped block skips to its end.
    std::string deep = "<install><if true_condition=\"B\">";
    // The inner conditions are true, so only the outermost block, whose B is false, keeps the
    // content out. Together they make 40 levels.
    for (int i = 0; i < 39; ++i)
        deep += "<if true_condition=\"A\">";
    deep += "<log message=\"inner\"/>";
    // A message follows each inner end tag, still within the outermost block. If one of those tags
    // closed a level too many, "level" would show up in the listing.
    for (int i = 0; i < 39; ++i)
        deep += "</if><log message=\"level\"/>";
    deep += "</if><log message=\"after\"/></install>";
    const Result nested = Parse(deep);
    EXPECT_EQ(nested.out.find("inner"), std::string::npos);
    EXPECT_EQ(nested.out.find("level"), std::string::npos);
    EXPECT_NE(nested.out.find("after"), std::string::npos);

    // A failed "if" pushes a skipping bit, so its end tag does not pop the enclosing block's.
    const Result failed = Parse("<install><if true_condition=\"B\"><if colour=\"x\"></if><log message=\"inside\"/></if></install>");
    EXPECT_EQ(failed.exit, 1);
    EXPECT_EQ(failed.out.find("inside"), std::string::npos);
}

TEST_F(ParseTest, UnknownElementsAndAttributes)
{
    // An element of unknown name is reported in the words used for attributes. The bogus element
    // shows that names are checked even inside a skipped block. The dataset and patch_archive
    // cases have known names and fail later, when they are handled.
    struct Case {
        const char* script;
        const char* error;
    } cases[] = {
        {"<install><Warn/></install>", "Unrecognized attribute \"Warn\". (AttributeParser::Parse)"},
        {"<install><install_directx/></install>", "Unrecognized attribute \"install_directx\". (AttributeParser::Parse)"},
        {"<install><if true_condition=\"B\"><bogus/></if></install>", "Unrecognized attribute \"bogus\". (AttributeParser::Parse)"},
        {"<install><dataset/></install>", "A dataset tag is missing its name. <ContactTechSupport> (DatasetParser::StartDataset)"},
        {"<install><patch_archive path=\"p\"/></install>", "Operation patch_archive is not built yet. (FileOperation)"},
    };
    for (const Case& c : cases) {
        const Result result = Parse(c.script);
        EXPECT_EQ(result.exit, 1) << c.script;
        EXPECT_NE(result.err.find(c.error), std::string::npos) << c.script << "\n" << result.err;
    }
    const Result flunk = Parse("<install><flunk message=\"no %s\" colour=\"red\"/></install>");
    EXPECT_EQ(flunk.exit, 1);
    // The wrong attribute makes the parse fail, yet the flunk is still listed, with its "%s" left
    // unformatted.
    EXPECT_NE(flunk.out.find("2 Flunk message=\"no %s\""), std::string::npos) << flunk.out;
    // The patch_archive that fails above causes no error in a skipped block, and preallocate is
    // accepted with an arbitrary attribute.
    EXPECT_EQ(Parse("<install><if true_condition=\"B\"><patch_archive/></if><preallocate any=\"1\"/></install>").exit, 0);
}

TEST_F(ParseTest, ReplaceThroughLogMessages)
{
    // A value is expanded when its replace element is read and not when it is used. B is x at the
    // time A is set, so A holds x, and after B becomes y the message "{A}{B}" gives "xy" and not
    // "yy". The skipped replace leaves A as it was, and one without "with" sets an empty text.
    const Result result = Parse(
        "<install><replace symbol=\"B\" with=\"x\"/><replace symbol=\"A\" with=\"{B}\"/>"
        "<replace symbol=\"B\" with=\"y\"/><log message=\"{A}{B}\"/>"
        "<if true_condition=\"Nobody\"><replace symbol=\"A\" with=\"skipped\"/></if><log message=\"{A}\"/>"
        "<replace symbol=\"E\"/><log message=\"[{E}]\"/></install>");
    EXPECT_EQ(result.exit, 0) << result.err;
    EXPECT_NE(result.out.find("message=\"xy\""), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("message=\"x\""), std::string::npos);
    EXPECT_NE(result.out.find("message=\"[]\""), std::string::npos);

    const Result missing = Parse("<install><replace with=\"v\"/></install>");
    EXPECT_EQ(missing.exit, 1);
    EXPECT_NE(missing.err.find("A replace tag is missing its symbol."), std::string::npos);

    // Under "MacOS" with the product type "KRV", a disc title already set is kept.
    prefix = {"--cond", "MacOS", "--symbol", "ProductCode=KRV", "--symbol", "DiscTitle1=Disc One"};
    // DiscTitle1 has a value from the command line and keeps it, while DiscTitle2 has none and
    // takes "Two". This shows that only a title already set is protected.
    const Result kept = Parse("<install><replace symbol=\"DiscTitle1\" with=\"Other\"/><replace symbol=\"DiscTitle2\" "
                              "with=\"Two\"/><log message=\"{DiscTitle1}/{DiscTitle2}\"/></install>");
    EXPECT_NE(kept.out.find("message=\"Disc One/Two\""), std::string::npos) << kept.out;
}

TEST_F(ParseTest, BrokenScriptsAndTomes)
{
    const std::string broken = "<install>\n<log message=\"before\"/>\n</instal>\n";
    // xmlwf needs the text on disk before Parse has written its own copy, so the document is
    // stored under a name of its own.
    WriteFile(folder / "broken.xml", broken);
    const Result reference = Run("xmlwf", {folder / "broken.xml"});
    const std::string path = folder / "broken.xml";
    const std::string line = reference.out.substr(path.size() + 1, reference.out.find(':', path.size() + 1) - path.size() - 1);
    // Checked by itself, so that a failure to cut the number out of xmlwf's output isn't mistaken
    // for a wrong line from the parser.
    EXPECT_EQ(line, "3");
    const Result result = Parse(broken);
    EXPECT_EQ(result.exit, 1);
    EXPECT_NE(result.err.find("Expat: mismatched tag at line " + line + " of"), std::string::npos) << result.err;
    // The operations read before the error stay listed, but FinishInstall is missing because the
    // end of the install element was not reached.
    EXPECT_EQ(Names(result), "BeginInstall OpenPass Installer::Log");

    // The same script as a loose file and through the configured tome.
    const std::string script = "<install>\n<log message=\"from the tome\"/>\n<create_folder path=\"Data\"/>\n</install>\n";
    // The script has to lie at this place within the packed folder, since the later call to parse
    // names no script and looks it up in the configured tome.
    InstallerTest::fs::create_directories(folder.Path() / "tome/InstallCD/InstallerFileList");
    WriteFile(folder / "tome/InstallCD/InstallerFileList/InstallerFileList.xml", script);
    // Stops the test on failure, as the comparison below has nothing to read without the tome.
    ASSERT_EQ(Run(TSRTOOL, {"create", folder / "Installer Tome.tsr", folder / "tome"}).exit, 0);
    WriteFile(folder / "run.cfg", "source " + (folder / "Installer Tome.tsr") + "\n");
    const Result fromTome = InstallerRun({"--config", folder / "run.cfg", "parse"});
    EXPECT_EQ(fromTome.exit, 0) << fromTome.err;
    // Equal listings show that the source of the script makes no difference, and the check that
    // follows rules out that both are merely empty.
    EXPECT_EQ(fromTome.out, Parse(script).out);
    EXPECT_NE(fromTome.out.find("CreateFolder path=\"Data\""), std::string::npos);
    EXPECT_EQ(InstallerRun({"parse"}).exit, 1); // neither a script nor a tome
}

} // namespace
