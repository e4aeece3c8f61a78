/*
 * Runs documents through an Expat-based parser whose virtual methods receive the events. A load
 * from file or memory calls BeginParse, then the element and text handlers, and EndParse if the
 * XML was well formed. The parser object keeps the first load's failure, so a test takes a new one
 * for each document. Files are read in chunks of 131072 bytes and documents above a size limit are
 * turned away before parsing.
 */
#include "InstallerTestSupport.h"
#include "ScriptModel/SymbolTable.h"
#include "ScriptModel/XMLParser.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

using InstallerTest::TempFolder;
using InstallerTest::WriteFile;

// Records the events; an element named "fail" answers ERROR.
class Recorder : public XMLParser {
public:
    int begins = 0;
    int ends = 0;
    std::vector<std::string> elements;
    std::string text;

protected:
    InstallerStatus BeginParse() override
    {
        ++begins;
        return InstallerStatus();
    }
    InstallerStatus StartElement(const char* name, const char**) override
    {
        elements.push_back(name);
        // The message carries the element's number, which shows which of several failures was
        // kept.
        if (std::string(name) == "fail")
            return MakeInstallerError(std::string("failed at ") + std::to_string(elements.size()));
        return InstallerStatus();
    }
    InstallerStatus CharacterData(const char* data, int length) override
    {
        // Appends because the text of one element can arrive in several calls.
        text.append(data, static_cast<size_t>(length));
        return InstallerStatus();
    }
    InstallerStatus EndElement(const char*) override { return InstallerStatus(); }
    InstallerStatus EndParse() override
    {
        ++ends;
        return InstallerStatus();
    }
};

class XMLParserTest : public ::testing::Test {
protected:
    // The expected messages contain the bracketed form of a key that has no translation.
    void SetUp() override { InstallerLocalizationTable().Clear(); }
    TempFolder folder;
};

// A document of exactly the size, made of one element whose text fills it.
std::string DocumentOfSize(size_t size)
{
    // The size must be at least 7, the length of the two tags, or the unsigned subtraction wraps
    // around.
    const std::string open = "<r>", close = "</r>";
    return open + std::string(size - open.size() - close.size(), 'x') + close;
}

TEST_F(XMLParserTest, ChunkBoundaries)
{
    // One full chunk, one chunk plus a byte, and a size that needs three chunks.
    for (size_t size : {size_t(131072), size_t(131073), size_t(300000)}) {
        const std::string path = folder / "doc.xml";
        WriteFile(path, DocumentOfSize(size));
        Recorder parser;
        EXPECT_EQ(parser.LoadXMLFromFile(path).code, SUCCESS) << size;
        EXPECT_EQ(parser.text.size(), size - 7);
        EXPECT_EQ(parser.ends, 1);
    }
    // An error in byte 131,073, the first of the second chunk, on line 3.
    std::string bad = "<r>\n\n" + std::string(131072 - 5, 'x') + "<";
    ASSERT_EQ(bad.size(), 131073u);
    WriteFile(folder / "bad.xml", bad);
    Recorder parser;
    const InstallerStatus status = parser.LoadXMLFromFile(folder / "bad.xml");
    EXPECT_EQ(status.code, ERROR);
    EXPECT_NE(status.message.find("at line 3 of"), std::string::npos) << status.message;
    // A syntax error skips EndParse, unlike an error returned by a handler.
    EXPECT_EQ(parser.ends, 0);
}

TEST_F(XMLParserTest, ErrorsNameTheFileInSlashForm)
{
    WriteFile(folder / "empty.xml", "");
    Recorder empty;
    EXPECT_EQ(empty.LoadXMLFromFile(folder / "empty.xml").message,
              "Expat: no element found at line 1 of \"" + (folder / "empty.xml") +
                  "\". <ContactTechSupport> (XMLParser::InternalLoad)");
    // BeginParse has already run when Expat finds that the file is empty.
    EXPECT_EQ(empty.begins, 1);

    WriteFile(folder / "tag.xml", "<a>\n<b>\n</c>\n");
    Recorder tag;
    // The load accepts a path with backslashes, and the message shows it with slashes.
    std::string backslashed = folder / "tag.xml";
    for (char& c : backslashed)
        if (c == '/')
            c = '\\';
    EXPECT_EQ(tag.LoadXMLFromFile(backslashed).message,
              "Expat: mismatched tag at line 3 of \"" + (folder / "tag.xml") +
                  "\". <ContactTechSupport> (XMLParser::InternalLoad)");

    Recorder memory;
    // A document from memory has no name, so the message gives the line alone.
    EXPECT_EQ(memory.LoadXMLFromMemory("<a>\n</b>", 8).message,
              "Expat: mismatched tag at line 2. <ContactTechSupport> (XMLParser::LoadXMLFromMemory)");
}

TEST_F(XMLParserTest, HandlerErrorsDoNotStopTheParseAndStick)
{
    WriteFile(folder / "f.xml", "<r><fail/><ok/><fail/></r>");
    Recorder parser;
    const InstallerStatus status = parser.LoadXMLFromFile(folder / "f.xml");
    // The elements are r, fail, ok and fail; the error from number 2 is overwritten by the one
    // from number 4.
    EXPECT_EQ(status.message, "failed at 4"); // the later of two errors
    EXPECT_EQ(parser.elements.size(), 4u);
    EXPECT_EQ(parser.ends, 1);

    // The object's status stays: a second load does not parse at all.
    WriteFile(folder / "g.xml", "<r/>");
    EXPECT_EQ(parser.LoadXMLFromFile(folder / "g.xml").message, "failed at 4");
    EXPECT_EQ(parser.begins, 1);
}

TEST_F(XMLParserTest, HostileDocuments)
{
    // External entities are never read: their content does not reach the handlers.
    WriteFile(folder / "secret.txt", "SECRET");
    WriteFile(folder / "ext.xml", "<!DOCTYPE r [<!ENTITY e SYSTEM \"file://" + (folder / "secret.txt") +
                                      "\">]><r>&e;</r>");
    Recorder external;
    external.LoadXMLFromFile(folder / "ext.xml");
    EXPECT_EQ(external.text.find("SECRET"), std::string::npos);

    // Expat's amplification limit stops an entity bomb.
    WriteFile(folder / "bomb.xml", InstallerTest::EntityBomb());
    Recorder bombed;
    const InstallerStatus status = bombed.LoadXMLFromFile(folder / "bomb.xml");
    EXPECT_EQ(status.code, ERROR);
    EXPECT_NE(status.message.find("amplification"), std::string::npos) << status.message;
    // Some expanded text may reach the handler before the limit applies, so the test bounds the
    // amount and does not ask for none.
    EXPECT_LT(bombed.text.size(), 100000000u);
}

TEST_F(XMLParserTest, OversizedDocumentsAreRefusedUnparsed)
{
    const std::string path = folder / "huge.xml";
    const int descriptor = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(descriptor, 0);
    // One byte over the limit. Extending an empty file this way takes up almost no disk space.
    ASSERT_EQ(::ftruncate(descriptor, static_cast<off_t>(kXMLMaxDocumentSize + 1)), 0); // sparse
    ::close(descriptor);
    Recorder parser;
    EXPECT_EQ(parser.LoadXMLFromFile(path).message,
              "Document \"" + path + "\" is larger than 67108864 bytes. <ContactTechSupport> (XMLParser::InternalLoad)");
    EXPECT_EQ(parser.begins, 0);

    Recorder memory;
    static const char kByte = '<';
    // Just one byte stands behind the claimed length, so the size must be rejected before the data
    // is read.
    EXPECT_EQ(memory.LoadXMLFromMemory(&kByte, kXMLMaxDocumentSize + 1).code, ERROR);
    EXPECT_EQ(memory.begins, 0);
}

TEST_F(XMLParserTest, SymbolTableDocuments)
{
    LocalizationTable table;
    table.SetSymbol("old", "gone");
    SymbolTableParser parser(table, "localization", true);
    // Expat delivers the "&amp;" as a separate piece of text, so the pieces must be joined before
    // they are split into lines.
    const std::string text = "<?xml version=\"1.0\"?><localization>\nHello Hello &amp; welcome\r\nBye Bye</localization>";
    EXPECT_EQ(parser.LoadXMLFromMemory(text.data(), text.size()).code, SUCCESS);
    // Loading replaces the earlier contents, which is why "old" is now an unknown key.
    EXPECT_EQ(table.Substitute("{Hello}|{Bye}|{old}"), "Hello & welcome|Bye|<old>");

    LocalizationTable other;
    // The parser is told which root element to expect, and "metrics" does not match it.
    SymbolTableParser wrong(other, "localization", true);
    const std::string metrics = "<metrics>a b</metrics>";
    const InstallerStatus status = wrong.LoadXMLFromMemory(metrics.data(), metrics.size());
    EXPECT_EQ(status.code, ERROR);
    EXPECT_EQ(status.category, 111u);
    EXPECT_NE(status.message.find("Unknown element \"metrics\"!"), std::string::npos);
}

} // namespace
