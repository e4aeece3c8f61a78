// Enumerators: the flag cases the callers use (3, 5, 7, 11, 19), patterns, folder entries made
// from the names, small buffers.
#include "Packages/Tessar/Enumerator.h"
#include "Packages/Tessar/SFile.h"

#include "ArchiveTestUtil.h"

#include <gtest/gtest.h>

using namespace TessarTest;
using namespace Vantrell::Tessar;

namespace {

// Builds one archive whose names mix case, slash style and depth, adds a delete marker, and then
// lists that archive with different flags and patterns. SetUp writes and closes it before opening
// it for reading, and the tests share the handle in archive_, which TearDown closes. Most checks
// go through the two List helpers, which drain an enumerator into "kind:name" strings, so an
// expectation covers kinds, spelling and order together. The last test drives Next, SetPrefix and
// MakeEntryName directly.
class TessarEnumerator : public ArchiveTest {
protected:
    void SetUp() override
    {
        ArchiveTest::SetUp();
        const std::string path = dir_ / "tree.tsr";
        const uint64_t created = CreateArchive(path);
        for (const char* name : {"a.txt", "Agent\\Agent.1234\\Agent.app\\Contents\\Info.plist",
                                 "Agent\\Agent.1234\\Agent.app\\Contents\\MacOS\\Agent", "agent/Agent.beta.99/x.txt",
                                 "Agent\\readme.txt", "dir\\b.txt"})
            ASSERT_TRUE(AddFile(created, name, Text(50, 1), 0));
        // Leaves a delete marker and no content. The lists show it as kind 4 when the flags
        // contain 8.
        ASSERT_TRUE(SFileCreateFileReplace(created, "dir\\gone.txt"));
        ASSERT_TRUE(SFileCloseArchive(created));
        ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &archive_));
    }
    void TearDown() override
    {
        EXPECT_TRUE(SFileCloseArchive(archive_));
        ArchiveTest::TearDown();
    }

    // "kind:name" of every entry.
    static std::vector<std::string> List(Enumerator* e)
    {
        std::vector<std::string> out;
        char name[1025];
        // Only kEnumEnd stops the loop. An error kind would be put in the list like an entry and
        // so fail the comparison.
        for (int kind; (kind = e->Next(name, sizeof name)) != kEnumEnd;)
            out.push_back(std::to_string(kind) + ":" + name);
        // The helper uses up the enumerator: after List(e) the caller's pointer must not be used
        // until another open fills it.
        Enumerator::Release(e);
        return out;
    }
    std::vector<std::string> List(const char* subPath, uint32_t flags)
    {
        Enumerator* e = nullptr;
        EXPECT_TRUE(SFileOpenArchiveEnumerator(archive_, subPath, flags, &e));
        return e ? List(e) : std::vector<std::string>{};
    }

    uint64_t archive_ = 0;
};

using Names = std::vector<std::string>;

} // namespace

TEST_F(TessarEnumerator, FilesBelowTheRoot)
{
    EXPECT_EQ(List("", 3), (Names{"2:a.txt", "2:Agent\\Agent.1234\\Agent.app\\Contents\\Info.plist",
                                  "2:Agent\\Agent.1234\\Agent.app\\Contents\\MacOS\\Agent",
                                  "2:agent\\Agent.beta.99\\x.txt", "2:Agent\\readme.txt", "2:dir\\b.txt"}));
    // Folders are reported below a non-empty prefix only.
    EXPECT_EQ(List("", 7), List("", 3));
}

TEST_F(TessarEnumerator, OneFolderWithItsSubfolders)
{
    // 5 is 1 + 4: the folder's own files plus its direct subfolders, with no descent.
    // Agent.beta.99 was stored below "agent" in lower case with forward slashes, so both spellings
    // have to fall into one folder.
    EXPECT_EQ(List("Agent", 5), (Names{"3:Agent.1234", "3:Agent.beta.99", "2:readme.txt"}));
    EXPECT_EQ(List("/agent/", 5), List("Agent", 5));
    EXPECT_EQ(List("Agent", 1), (Names{"2:readme.txt"}));
}

TEST_F(TessarEnumerator, EverythingBelowAFolderWithFolders)
{
    // 7 also descends. A folder comes once, before the first entry below it: Contents holds two
    // files here but is listed a single time.
    EXPECT_EQ(List("Agent\\", 7),
              (Names{"3:Agent.1234", "3:Agent.1234\\Agent.app", "3:Agent.1234\\Agent.app\\Contents",
                     "2:Agent.1234\\Agent.app\\Contents\\Info.plist", "3:Agent.1234\\Agent.app\\Contents\\MacOS",
                     "2:Agent.1234\\Agent.app\\Contents\\MacOS\\Agent", "3:Agent.beta.99", "2:Agent.beta.99\\x.txt",
                     "2:readme.txt"}));
}

TEST_F(TessarEnumerator, DeleteMarkersOnlyWhenAsked)
{
    // 11 is 3 + 8, and the 8 is what lets gone.txt through.
    EXPECT_EQ(List("dir", 11), (Names{"2:b.txt", "4:gone.txt"}));
    EXPECT_EQ(List("dir", 3), (Names{"2:b.txt"}));
}

TEST_F(TessarEnumerator, BlockOrderAndPatterns)
{
    // The files were added in this order, which is also their name order, so the list equals that
    // of flags 3.
    EXPECT_EQ(List("", 19), (Names{"2:a.txt", "2:Agent\\Agent.1234\\Agent.app\\Contents\\Info.plist",
                                   "2:Agent\\Agent.1234\\Agent.app\\Contents\\MacOS\\Agent",
                                   "2:agent\\Agent.beta.99\\x.txt", "2:Agent\\readme.txt", "2:dir\\b.txt"}));
    Enumerator* e = nullptr;
    ASSERT_TRUE(SFileOpenArchiveEnumerator(archive_, 19, "*.TXT", &e));
    EXPECT_EQ(List(e), (Names{"2:a.txt", "2:agent\\Agent.beta.99\\x.txt", "2:Agent\\readme.txt", "2:dir\\b.txt"}));
    // A star also spans separators: the first covers "Agent.1234\Agent.app", the second both
    // "Info.plist" and "MacOS\Agent", hence two matches.
    ASSERT_TRUE(SFileOpenArchiveEnumerator(archive_, 3, "agent/*/contents/*", &e));
    EXPECT_EQ(List(e).size(), 2u);
    ASSERT_TRUE(SFileOpenArchiveEnumerator(archive_, 3, "dir", &e)); // no wildcard: a sub-path
    EXPECT_EQ(List(e), (Names{"2:b.txt"}));
}

TEST_F(TessarEnumerator, SmallBufferPrefixRestartAndEntryNames)
{
    Enumerator* e = nullptr;
    ASSERT_TRUE(SFileOpenArchiveEnumerator(archive_, "dir", 3, &e));
    // "b.txt" needs six bytes with its terminator, and there are four.
    char tiny[4];
    EXPECT_EQ(e->Next(tiny, sizeof tiny), kEnumError); // "b.txt" does not fit; passed over
    EXPECT_EQ(e->Next(tiny, sizeof tiny), kEnumEnd);
    // Setting a prefix starts the walk again, even after the end was reported.
    e->SetPrefix("Agent\\Agent.beta.99\\");
    char name[64];
    EXPECT_EQ(e->Next(name, sizeof name), kEnumFile);
    EXPECT_STREQ(name, "x.txt");
    Enumerator::Release(e);
    EXPECT_FALSE(Enumerator::Release(nullptr));
    EXPECT_FALSE(SFileOpenArchiveEnumerator(archive_ + 1, "", 3, &e));

    TSREnumerator names(GetArchivePtr(archive_, false), 7, nullptr);
    names.SetPrefix("a\\");
    // These calls depend on their order, because a returned folder becomes known. The first yields
    // a\b, the nearest unknown folder below the prefix; the second then finds a\b known and goes
    // one level deeper; the third has nothing new left to report.
    EXPECT_EQ(names.MakeEntryName("a\\b\\c\\file"), "a\\b");
    EXPECT_EQ(names.MakeEntryName("A\\B\\C\\file"), "A\\B\\C"); // known folders ignore case
    EXPECT_EQ(names.MakeEntryName("a\\b\\c\\other"), "");       // its own folder is known
    EXPECT_EQ(names.MakeEntryName("x\\y\\file"), "");           // nothing of it is known
    EXPECT_EQ(names.MakeEntryName("file"), "");
    EXPECT_EQ(names.MakeEntryName(""), "");
}
