// The installer's small file-system helpers: the archive map, the line reader, the folder test.
#include "../../ScriptModel/tests/InstallerTestSupport.h"
#include "Pipeline/InstallerFiles.h"
#include "ScriptModel/InstallerText.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

using InstallerTest::TempFolder;
using InstallerTest::WriteFile;

TEST(ArchiveMapTest, BitsPerNameWithinTheirFirstCount)
{
    ArchiveMap map;
    EXPECT_FALSE(ArchiveMapContains(map, "a.tsr", 3));
    // Ten bits take two bytes, so 16 is the first index that falls outside the array.
    ArchiveMapAdd(map, "a.tsr", 3, 10);
    ArchiveMapAdd(map, "a.tsr", 9, 1000); // the first count holds: bit 9 of 10
    ArchiveMapAdd(map, "a.tsr", 16, 1000); // beyond the first count: ignored
    EXPECT_TRUE(ArchiveMapContains(map, "a.tsr", 3));
    EXPECT_FALSE(ArchiveMapContains(map, "a.tsr", 4));
    EXPECT_TRUE(ArchiveMapContains(map, "a.tsr", 9));
    EXPECT_FALSE(ArchiveMapContains(map, "a.tsr", 16));
    EXPECT_FALSE(ArchiveMapContains(map, "A.tsr", 3)); // names compare byte by byte
    // A huge index must be answered from the size check, without touching memory beyond the array.
    EXPECT_FALSE(ArchiveMapContains(map, "a.tsr", 1u << 31));
    ArchiveMapClear(map);
    EXPECT_FALSE(ArchiveMapContains(map, "a.tsr", 3));
    EXPECT_TRUE(map.empty());
}

TEST(ForEachLineInFileTest, LinesPiecesAndStopping)
{
    TempFolder folder;
    const std::string path = folder / "lines.txt";
    // Covers the ways a line can end: a plain line feed, a carriage return before it, the length
    // limit (2500 is cut into 1999 and 501) and the end of the file.
    WriteFile(path, "one\nx\r\n" + std::string(2500, 'L') + "\nlast");
    // Collects the lines and answers false once stopAfter of them have arrived; 100 is more than
    // the file has, so it reads to the end.
    auto read = [&](bool strip, size_t stopAfter) {
        std::vector<std::string> lines;
        ForEachLineInFile(path, [&](const std::string& line) {
            lines.push_back(line);
            return lines.size() < stopAfter;
        }, strip);
        return lines;
    };
    const std::vector<std::string> kept = read(false, 100);
    ASSERT_EQ(kept.size(), 5u);
    EXPECT_EQ(kept[0], "one\n");
    EXPECT_EQ(kept[1], "x\r\n");
    EXPECT_EQ(kept[2], std::string(1999, 'L')); // a long line arrives in 1999-byte pieces
    EXPECT_EQ(kept[3], std::string(501, 'L') + "\n");
    EXPECT_EQ(kept[4], "last"); // no line feed at the end
    // Reading stops after the second line, and stripping takes the line feed but leaves the
    // carriage return.
    const std::vector<std::string> stripped = read(true, 2);
    EXPECT_EQ(stripped, (std::vector<std::string>{"one", "x\r"}));
    // Stripping shortens the lines but does not change where they are split.
    EXPECT_TRUE(read(true, 100).size() == 5);

    int calls = 0;
    // The callback counts its calls and would go on reading, so zero means it was not called at
    // all.
    ForEachLineInFile(folder / "missing", [&](const std::string&) { return ++calls > 0; }, true);
    EXPECT_EQ(calls, 0);
}

TEST(InstallerFolderExistsTest, FoldersOnly)
{
    TempFolder folder;
    WriteFile(folder / "file", "f");
    ASSERT_EQ(symlink(folder.Path().c_str(), (folder / "link").c_str()), 0);
    EXPECT_TRUE(InstallerFolderExists(folder.Path().string()));
    // The path is converted before the check, so the Windows spelling finds the same folder.
    EXPECT_TRUE(InstallerFolderExists(ToWindowsPath(folder.Path().string())));
    EXPECT_FALSE(InstallerFolderExists(folder / "file"));
    EXPECT_FALSE(InstallerFolderExists(folder / "none"));
}

} // namespace
