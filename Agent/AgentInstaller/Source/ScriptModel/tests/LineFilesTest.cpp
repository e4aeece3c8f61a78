/*
 * Tests a reader that walks a memory block by lines and blank-separated tokens, and a writer that
 * collects text and passes it to a file in blocks. The reader accepts several line endings, while
 * the writer ends its lines with CR LF. Writer tests read the file back from a temporary folder to
 * see what has reached it at each stage.
 */
#include "InstallerTestSupport.h"
#include "ScriptModel/LineFiles.h"

#include <gtest/gtest.h>

namespace {

using InstallerTest::ReadFile;
using InstallerTest::TempFolder;
using InstallerTest::WriteFile;

std::vector<std::string> Lines(const std::string& text)
{
    LineReader reader;
    reader.Attach(text.data(), static_cast<uint32_t>(text.size()));
    std::vector<std::string> lines;
    while (!reader.AtEnd())
        lines.push_back(reader.ReadLine());
    return lines;
}

TEST(LineReader, LineEndings)
{
    // CR LF counts as one ending, a lone CR or LF as one each. LF followed by CR is therefore two
    // endings with an empty line between them.
    EXPECT_EQ(Lines("a\r\nb\rc\nd"), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(Lines("a\n\rb"), (std::vector<std::string>{"a", "", "b"}));
    // The explicit length keeps the NUL in the string; ReadLine treats it as ordinary text.
    EXPECT_EQ(Lines(std::string("x\0y\n", 4)), (std::vector<std::string>{std::string("x\0y", 3)}));
    LineReader empty;
    EXPECT_TRUE(empty.AtEnd());
    EXPECT_EQ(empty.ReadLine(), "");
    EXPECT_EQ(empty.ReadToken(), "");
}

TEST(LineReader, Tokens)
{
    const std::string line = "  key\t value\r\nnext";
    LineReader reader;
    reader.Attach(line.data(), static_cast<uint32_t>(line.size()));
    reader.SkipBlanks();
    EXPECT_EQ(reader.ReadToken(), "key");
    // The token ends at 5, and the tab and space after it are skipped as well, which leaves the
    // reader on the value.
    EXPECT_EQ(reader.Position(), 7u);
    EXPECT_EQ(reader.ReadLine(), "value");
    // The value ends at 12 and both bytes of the CR LF are consumed.
    EXPECT_EQ(reader.Position(), 14u);

    const std::string cr = "\rx";
    reader.Attach(cr.data(), 2);
    // ReadToken does not step over a line ending, so a loop made of token reads alone would stay
    // here; ReadLine has to move on.
    EXPECT_EQ(reader.ReadToken(), "");
    EXPECT_EQ(reader.Position(), 0u);

    const std::string nul("key\0\0value", 10);
    reader.Attach(nul.data(), 10);
    EXPECT_EQ(reader.ReadToken(), "key");
    // NUL bytes end a token and are skipped like blanks, so the position passes both.
    EXPECT_EQ(reader.Position(), 5u);

    // Bytes from 0x80 up belong to the token, including 0xA0, which is a no-break space in
    // Latin-1.
    const std::string high = "k\xe9y\xa0z rest";
    reader.Attach(high.data(), static_cast<uint32_t>(high.size()));
    EXPECT_EQ(reader.ReadToken(), "k\xe9y\xa0z");
}

TEST(LineWriter, AppendsToAnExistingFile)
{
    TempFolder folder;
    const std::string path = folder / "log.txt";
    WriteFile(path, std::string(100, 'p'));
    LineWriter writer;
    ASSERT_EQ(writer.Open(path).code, SUCCESS);
    EXPECT_EQ(writer.WriteLine("0123456789").code, SUCCESS);
    EXPECT_EQ(writer.Close().code, SUCCESS);
    EXPECT_EQ(ReadFile(path), std::string(100, 'p') + "0123456789\r\n");

    LineWriter missing;
    // Open does not create a file. The bracketed text relies on the localization table having no
    // entry for these keys.
    EXPECT_EQ(missing.Open(folder / "absent.txt").message, "<CouldntOpenFile" + (folder / "absent.txt") +
                                                                "> <ContactTechSupport> (InstallerFile::Open)");
}

TEST(LineWriter, BuffersUpTo4096Bytes)
{
    TempFolder folder;
    const std::string path = folder / "out.txt";
    LineWriter writer;
    ASSERT_EQ(writer.Create(path).code, SUCCESS);
    for (int i = 0; i < 4095; ++i)
        writer.Write("x");
    // One byte short of the limit, nothing has been written yet; the 4096th byte sends the whole
    // buffer out and empties it.
    EXPECT_EQ(writer.Buffered(), 4095u);
    EXPECT_EQ(ReadFile(path).size(), 0u);
    writer.Write("y");
    EXPECT_EQ(writer.Buffered(), 0u);
    EXPECT_EQ(ReadFile(path).size(), 4096u);
    EXPECT_EQ(writer.WriteLine("").code, SUCCESS);
    writer.Close();
    EXPECT_EQ(ReadFile(path).substr(4096), "\r\n");
}

TEST(LineWriter, BuildsTextBeforeTheFileExists)
{
    TempFolder folder;
    LineWriter writer;
    const std::string block(10000, 'b');
    EXPECT_EQ(writer.Write(block).code, SUCCESS);
    // With no file to flush to, the buffer grows past 4096 bytes, and Create keeps what was
    // gathered.
    EXPECT_EQ(writer.Buffered(), 10000u);
    ASSERT_EQ(writer.Create(folder / "late.txt").code, SUCCESS);
    EXPECT_EQ(writer.Close().code, SUCCESS);
    EXPECT_EQ(ReadFile(folder / "late.txt"), block);

    LineWriter never;
    never.Write("dropped");
    // Closing without a file succeeds and discards the text.
    EXPECT_EQ(never.Close().code, SUCCESS);
    EXPECT_EQ(never.Buffered(), 0u);
}

} // namespace
