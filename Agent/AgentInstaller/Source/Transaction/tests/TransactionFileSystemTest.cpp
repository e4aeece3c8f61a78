/*
 * Exercises the installer's disk layer against real temporary folders. Symbolic links count as
 * files and are not entered, creation is exclusive and ignores letter case, and the failing
 * wrapper refuses moves and deletes whose path matches a glob. Steps within a test build on the
 * ones before, so their order matters.
 */
#include "Transaction/TransactionFileSystem.h"

#include "ScriptModel/tests/InstallerTestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using InstallerTest::TempFolder;
using InstallerTest::WriteFile;
using Transaction::ObjectType;
namespace fs = std::filesystem;

mode_t ModeOf(const std::string& path)
{
    struct stat info {};
    // lstat looks at a link itself, not its target. If it fails, info stays zeroed and the answer
    // is 0.
    lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

TEST(TransactionFileSystemTest, LinksAreFilesAndNeverFollowed)
{
    TempFolder root;
    TempFolder sentinel;
    WriteFile(sentinel / "keep.txt", "x");
    ASSERT_EQ(symlink(sentinel.Path().c_str(), (root / "Data").c_str()), 0);
    Transaction::FileSystem disk;

    EXPECT_EQ(disk.Type(root / "Data"), ObjectType::File);
    EXPECT_EQ(disk.Type(root / "Data/keep.txt"), ObjectType::Nothing);
    EXPECT_FALSE(disk.MakeFile(root / "Data/new.txt"));
    std::vector<std::string> names;
    EXPECT_FALSE(disk.List(root / "Data", names));
    EXPECT_TRUE(disk.RemoveTree(root / "Data"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "Data")));
    EXPECT_TRUE(fs::exists(sentinel / "keep.txt"));
    EXPECT_FALSE(fs::exists(sentinel / "new.txt"));
    // "." and ".." components are refused, never folded away.
    EXPECT_EQ(disk.Type(root.Path().string() + "/../" + root.Path().filename().string()), ObjectType::Nothing);
}

TEST(TransactionFileSystemTest, CreatesExclusivelyWithFixedModesAndMatchesCase)
{
    TempFolder root;
    // With the mask cleared, the modes read below are those the disk layer asked for; a mask of
    // 022 would turn a request for 0666 into 0644 and hide the difference.
    const mode_t old = umask(0);
    Transaction::FileSystem disk;
    EXPECT_TRUE(disk.MakeFolder(root / "Folder", 0755));
    EXPECT_FALSE(disk.MakeFolder(root / "folder", 0755));
    EXPECT_TRUE(disk.MakeFile(root / "FOLDER/A.dat"));
    EXPECT_FALSE(disk.MakeFile(root / "folder/a.DAT"));
    // umask returns the mask it replaces, so this restores the old one and also shows that the
    // disk calls left it at 0.
    EXPECT_EQ(umask(old), 0);
    EXPECT_EQ(ModeOf(root / "Folder"), 0755u);
    EXPECT_EQ(ModeOf(root / "Folder/A.dat"), 0644u);
    EXPECT_EQ(disk.Type(root / "folder/a.dat"), ObjectType::File);

    WriteFile(root / "b.dat", "b");
    // With true an existing target is refused, even when spelled in another case; with false it is
    // replaced.
    EXPECT_FALSE(disk.Rename(root / "b.dat", root / "folder/a.dat", true));
    EXPECT_TRUE(disk.Rename(root / "b.dat", root / "folder/a.dat", false));
    EXPECT_EQ(InstallerTest::ReadFile(root / "Folder/A.dat"), "b");
    EXPECT_TRUE(disk.Unlink(root / "folder/A.DAT"));
    EXPECT_TRUE(disk.RemoveTree(root / "FOLDER"));
    EXPECT_EQ(disk.Type(root / "Folder"), ObjectType::Nothing);
}

TEST(TransactionFileSystemTest, InjectedFailuresMatchTheGlob)
{
    TempFolder root;
    WriteFile(root / "a.temp", "a");
    WriteFile(root / "b.temp", "b");
    Transaction::FailingFileSystem disk(std::make_shared<Transaction::FileSystem>());
    // The move glob is held against the source path without regard to case: b.temp fails, while
    // a.temp moves to the name that the delete glob then protects.
    disk.failMoveGlob = "*/B.TEMP";
    disk.failDeleteGlob = "*/A";
    EXPECT_FALSE(disk.Rename(root / "b.temp", root / "b", false));
    EXPECT_TRUE(disk.Rename(root / "a.temp", root / "a", false));
    EXPECT_FALSE(disk.Unlink(root / "a"));
    EXPECT_TRUE(disk.Unlink(root / "b.temp"));
}

} // namespace
