// Removable volumes from a mountinfo fixture over a fake sysfs tree.
#include "ScriptModel/Volumes.h"

#include "InstallerTestSupport.h"
#include "ScriptModel/InstallerText.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using InstallerTest::TempFolder;
using InstallerTest::WriteFile;
namespace fs = std::filesystem;

// Builds mounts and devices as ordinary files, so the walk needs no real disc. A mount's device
// number leads through dev/block to a partition folder, and the removable flag is in the disk
// folder above it.
class VolumesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // sdb is removable with a partition, sda is a fixed disk.
        MakeDisk("sda", 8, 0, false);
        // Partitions number upward from the disk's minor, so 8:17 to 8:19 are the three on sdb,
        // and 8:1 is the first on sda.
        MakeDisk("sdb", 8, 16, true);
        for (const char* name : {"one", "two", "Fixed", "Other"})
            fs::create_directories(media / (std::string(name) + "/GAME"));
        std::string mounts;
        int id = 40;
        // In walk order: a removable "GAME" without the check file, a fixed "GAME" with it,
        // another removable "game" with it, and one more removable volume.
        for (const auto& [point, device] : std::vector<std::pair<std::string, std::string>>{
                 {media / "one/GAME", "8:17"}, {media / "Fixed/GAME", "8:1"}, {media / "two/GAME", "8:18"},
                 {media / "Other/GAME", "8:19"}}) {
            // In this format the third field is the device number and the fifth the mount point,
            // the two values that vary here.
            mounts += std::to_string(id++) + " 1 " + device + " / " + point + " rw - iso9660 /dev/x ro\n";
        }
        // A mount with no block device in the tree, which the walk has to pass over.
        mounts += "50 1 0:22 / /proc rw - proc proc rw\n";
        WriteFile(sys / "mountinfo", mounts);
        WriteFile(media / "Fixed/GAME/setup.dat", "s");
        fs::create_directories(media / "two/GAME/Disc");
        fs::create_directories(media / "Other/GAME/Disc");
        WriteFile(media / "two/GAME/Disc/check.bin", "c");
        WriteFile(media / "Other/GAME/Disc/check.bin", "c");
        SetVolumeProvider(std::make_shared<SystemVolumeProvider>(sys / "mountinfo", sys.Path().string()));
    }
    // Runs before the temporary folders are deleted, so no provider is left pointing at them.
    void TearDown() override { SetVolumeProvider(nullptr); }

    void MakeDisk(const std::string& name, int major, int minor, bool removable)
    {
        const fs::path disk = sys.Path() / "devices/pci/block" / name;
        fs::create_directories(disk);
        fs::create_directories(sys.Path() / "class/block");
        fs::create_directories(sys.Path() / "dev/block");
        // The flag is written for the disk alone; partitions have none of their own.
        WriteFile((disk / "removable").string(), removable ? "1\n" : "0\n");
        fs::create_symlink(disk, sys.Path() / "class/block" / name);
        // The link named by device number is what connects a mountinfo line with its disk.
        fs::create_symlink(disk, sys.Path() / "dev/block" / (std::to_string(major) + ":" + std::to_string(minor)));
        for (int part = 1; part <= 3; ++part) {
            const std::string partName = name + std::to_string(part);
            fs::create_directories(disk / partName);
            WriteFile((disk / partName / "partition").string(), std::to_string(part));
            fs::create_symlink(disk / partName, sys.Path() / "class/block" / partName);
            fs::create_symlink(disk / partName,
                               sys.Path() / "dev/block" / (std::to_string(major) + ":" + std::to_string(minor + part)));
        }
    }

    TempFolder sys;
    TempFolder media;
};

// Volume numbers count removable volumes from 0, so the fixed disk between "one" and "two" uses up
// no number. Returning false continues the walk and true ends it.
TEST_F(VolumesTest, WalkTakesRemovableMountsInOrder)
{
    std::vector<std::pair<VolumeRef, std::string>> seen;
    ForEachVolume([&](VolumeRef volume, const std::string& name) {
        seen.emplace_back(volume, name);
        return false;
    });
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], (std::pair<VolumeRef, std::string>{0, "GAME"}));
    EXPECT_EQ(seen[1].first, 1);
    EXPECT_EQ(GetVolumePath(0), media / "one/GAME/");
    EXPECT_EQ(GetVolumePath(1), media / "two/GAME/");
    // Numbers outside 0 to 2 give an empty path.
    EXPECT_EQ(GetVolumePath(3), "");
    EXPECT_EQ(GetVolumePath(-1), "");
    int visits = 0;
    ForEachVolume([&](VolumeRef, const std::string&) { return ++visits == 2; });
    EXPECT_EQ(visits, 2);
}

TEST_F(VolumesTest, FindRemovableVolumeCases)
{
    const std::string two = ToWindowsPath(media / "two/GAME/");
    // An empty title or check file matches anything. A found root comes back in Windows form with
    // a trailing backslash, and no match gives an empty string.
    struct Case {
        const char* title;
        const char* check;
        std::string root;
    } cases[] = {
        {"game", "Disc\\check.bin", two},                       // title ignoring case; only the second has the file
        {"GAME", "setup.dat", ""},                              // only the fixed volume has it
        {"", "Disc/check.bin", two},                            // any title
        {"", "", ToWindowsPath(media / "one/GAME/")},           // the first removable volume
        {"NoSuchDisc", "", ""},
        {"GAME", "..\\..\\Fixed\\GAME\\setup.dat", ""},          // the check file stays beneath the root
    };
    // The last case climbs from one/GAME to the folder above and down to Fixed/GAME/setup.dat.
    // That file exists, so the empty result comes from refusing the climb and not from a missing
    // file.
    for (const Case& c : cases)
        EXPECT_EQ(FindRemovableVolume(c.title, c.check), c.root) << c.title << " " << c.check;
    EXPECT_TRUE(two.ends_with("\\two\\GAME\\"));
}

TEST_F(VolumesTest, ListedVolumesAreReadAtEveryWalk)
{
    const std::string list = sys / "volumes";
    SetVolumeProvider(std::make_shared<ListedVolumeProvider>(list));
    // The list file does not exist yet, which counts as no volumes and not as an error.
    EXPECT_EQ(FindRemovableVolume("GAME", "Disc/check.bin"), "");
    WriteFile(list, media / "one/GAME\n" + media / "Other/GAME/\n");
    // The same provider sees the new file without being set again. The first listed volume lacks
    // the check file, so the search moves on to the second, and a trailing slash in the list makes
    // no difference.
    EXPECT_EQ(FindRemovableVolume("GAME", "Disc/check.bin"), ToWindowsPath(media / "Other/GAME/"));
    EXPECT_TRUE(IsPathOnEjectableMedia(media / "Other/GAME/Disc/check.bin"));
    // The path must exist as well as lie on a listed volume; the last path exists, but its volume
    // is not listed.
    EXPECT_FALSE(IsPathOnEjectableMedia(media / "Other/GAME/none"));
    EXPECT_FALSE(IsPathOnEjectableMedia(media / "two/GAME/Disc/check.bin"));
}

TEST(FileRefTest, PathsAreReferencesOfExistingObjects)
{
    TempFolder folder;
    FileRef ref;
    EXPECT_TRUE(PathToFSRef(folder.Path().string(), ref));
    EXPECT_EQ(FSRefToPath(ref), folder.Path().string());
    EXPECT_FALSE(PathToFSRef(folder / "none", ref));
    // The conversion back to a path also checks that the object exists.
    EXPECT_EQ(FSRefToPath(folder / "none"), "");
    EXPECT_EQ(FSRefToPath(""), "");
}

TEST(UmaskTest, TheMaskIsReportedAndLeftAlone)
{
    // The mask can be read just by setting it. A known value goes in first, and the final call
    // both restores the old mask and shows that 027 was still in force.
    const mode_t old = umask(027);
    EXPECT_EQ(SetUmaskZero(), 027u);
    EXPECT_EQ(umask(old), 027u);
}

} // namespace
