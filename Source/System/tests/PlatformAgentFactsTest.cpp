// Mount table, removable disks, user folders, the process list and the signal waiter.
#include "System/Platform/NetworkStatus.h"
#include "System/Platform/ProcessList.h"
#include "System/Platform/RemovableMedia.h"
#include "System/Platform/Signals.h"
#include "System/Platform/UserFolders.h"
#include "TestSupport/TempFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <pthread.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace Vantrell::Platform;

// POSIX leaves this declaration to the program; posix_spawn below needs it to hand on the
// environment.
extern char** environ;

namespace {

using TempFolder = TestSupport::TempFolder;

} // namespace

TEST(PlatformMountInfo, ParsesEntriesAndEscapes)
{
    // The number of optional fields before the lone dash varies: one in the first entry, none in
    // the third. The source can therefore be found only by counting from the dash. A space in a
    // path is written as the octal escape \040.
    const std::string text =
        "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue\n"
        "40 36 8:17 / /media/My\\040Stick rw shared:5 - vfat /dev/sdb1 rw\n"
        "41 36 0:45 / /home rw - btrfs /dev/nvme0n1p2 rw\n"
        "garbage line\n"
        "42 36 0:5 / /proc rw - proc proc rw\n";
    const std::vector<MountEntry> entries = ParseMountInfo(text);
    // Five lines give four entries: the malformed one is dropped without ending the parse and
    // leaves no gap, so index 3 is the proc line.
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].major, 98u);
    EXPECT_EQ(entries[0].mountPoint, "/mnt2");
    EXPECT_EQ(entries[0].source, "/dev/root");
    EXPECT_EQ(entries[1].major, 8u);
    EXPECT_EQ(entries[1].minor, 17u);
    EXPECT_EQ(entries[1].mountPoint, "/media/My Stick");
    EXPECT_EQ(entries[1].source, "/dev/sdb1");
    EXPECT_EQ(entries[2].minor, 45u);
    EXPECT_EQ(entries[2].source, "/dev/nvme0n1p2");
    EXPECT_EQ(entries[3].source, "proc");
}

TEST(PlatformRemovableDisk, WholeDiskAndPartitionsFromSysfs)
{
    TempFolder sys;
    ASSERT_FALSE(sys.Path().empty());
    // Mirrors the sysfs layout: a partition's directory lies inside that of its disk, and only the
    // disk has a "removable" file. For sdb1 the answer has to come from one level up.
    sys.Make("devices/usb/block/sdb/sdb1");
    sys.Make("devices/ata/block/sda/sda1");
    sys.Make("class/block");
    sys.Write("devices/usb/block/sdb/removable", "1\n");
    sys.Write("devices/usb/block/sdb/sdb1/partition", "1\n");
    sys.Write("devices/ata/block/sda/removable", "0\n");
    sys.Write("devices/ata/block/sda/sda1/partition", "1\n");
    for (const char* link : {"sdb", "sdb1", "sda", "sda1"}) {
        const std::string name(link);
        const std::string disk = name.substr(0, 3);
        // The target is relative to class/block, so two steps up reach the root of the tree; sdb1
        // becomes ../../devices/usb/block/sdb/sdb1.
        const std::string target = name.size() == 3 ? "../../devices/" + std::string(disk == "sdb" ? "usb" : "ata") +
                                                          "/block/" + disk
                                                    : "../../devices/" + std::string(disk == "sdb" ? "usb" : "ata") +
                                                          "/block/" + disk + "/" + name;
        ASSERT_EQ(symlink(target.c_str(), (sys.Path() + "/class/block/" + name).c_str()), 0);
    }

    EXPECT_TRUE(IsRemovableDisk("sdb", sys.Path()));
    EXPECT_TRUE(IsRemovableDisk("sdb1", sys.Path()));
    EXPECT_FALSE(IsRemovableDisk("sda", sys.Path()));
    EXPECT_FALSE(IsRemovableDisk("sda1", sys.Path()));
    EXPECT_FALSE(IsRemovableDisk("sdc", sys.Path()));
    EXPECT_FALSE(IsRemovableDisk("", sys.Path()));
    EXPECT_FALSE(IsRemovableDisk("../usb", sys.Path()));
    // Through the link sdb this path does exist and belongs to a removable disk, so false shows
    // that names containing a slash are refused, not followed.
    EXPECT_FALSE(IsRemovableDisk("sdb/sdb1", sys.Path()));
}

TEST(PlatformRemovableDisk, BlockDeviceOfAPath)
{
    TempFolder root;
    ASSERT_FALSE(root.Path().empty());
    root.Write("file", "x");
    struct stat info;
    ASSERT_EQ(stat((root.Path() + "/file").c_str(), &info), 0);
    // The form major:minor, such as 8:17, is both the name of the entry in sys/dev/block and the
    // third field of a mountinfo line.
    const std::string number = std::to_string(major(info.st_dev)) + ":" + std::to_string(minor(info.st_dev));

    // The device's sysfs entry names it.
    root.Make("sys/dev/block");
    root.Make("sys/devices/block/sdz");
    ASSERT_EQ(symlink("../../devices/block/sdz", (root.Path() + "/sys/dev/block/" + number).c_str()), 0);
    // The mount table path does not exist, so the name can only come from the target of the sysfs
    // link.
    EXPECT_EQ(BlockDeviceForPath(root.Path() + "/file", root.Path() + "/sys", "/nonexistent"), "sdz");

    // Without one, the mount source of the file system with that number does.
    root.Make("dev");
    root.Write("dev/vdq3", "");
    root.Write("mountinfo", "1 0 " + number + " / / rw - btrfs " + root.Path() + "/dev/vdq3 rw\n");
    // There is no nosys folder, so the mount table decides. Its source exists but is an ordinary
    // file, not a device node, and gives no name.
    EXPECT_EQ(BlockDeviceForPath(root.Path() + "/file", root.Path() + "/nosys", root.Path() + "/mountinfo"), "");
    root.Write("mountinfo", "1 0 " + number + " / / rw - btrfs /dev/null rw\n");
    // /dev/null is a device node found on every Linux system, so this needs no special rights; the
    // result is the last part of its path.
    EXPECT_EQ(BlockDeviceForPath(root.Path() + "/file", root.Path() + "/nosys", root.Path() + "/mountinfo"), "null");
    root.Write("mountinfo", "1 0 " + number + " / / rw - overlay overlay rw\n");
    // The source "overlay" is a label and not a path to a device.
    EXPECT_EQ(BlockDeviceForPath(root.Path() + "/file", root.Path() + "/nosys", root.Path() + "/mountinfo"), "");

    EXPECT_EQ(BlockDeviceForPath(root.Path() + "/missing"), "");
    EXPECT_EQ(BlockDeviceForPath(""), "");
}

TEST(PlatformUserFolders, UserDirsEntries)
{
    const std::string text = "# comment\n"
                             "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
                             "XDG_DOCUMENTS_DIR=\"/data/docs/\"\n"
                             "XDG_MUSIC_DIR=\"relative/music\"\n"
                             "  XDG_PICTURES_DIR=\"$HOME\"\n"
                             "XDG_DESKTOP_DIRX=\"/wrong\"\n";
    // The key must match as a whole. If XDG_DESKTOP_DIRX counted too, its later line would win and
    // give /wrong.
    EXPECT_EQ(ParseUserDirsEntry(text, "XDG_DESKTOP_DIR", "/home/u"), "/home/u/Schreibtisch");
    // A trailing slash is removed.
    EXPECT_EQ(ParseUserDirsEntry(text, "XDG_DOCUMENTS_DIR", "/home/u"), "/data/docs");
    // A path that is neither absolute nor based on $HOME is treated as missing.
    EXPECT_EQ(ParseUserDirsEntry(text, "XDG_MUSIC_DIR", "/home/u"), "");
    EXPECT_EQ(ParseUserDirsEntry(text, "XDG_PICTURES_DIR", "/home/u"), "/home/u");
    EXPECT_EQ(ParseUserDirsEntry(text, "XDG_VIDEOS_DIR", "/home/u"), "");
    // When a key is repeated, the last line wins, as it would if a shell read the file.
    EXPECT_EQ(ParseUserDirsEntry("XDG_DESKTOP_DIR=\"$HOME/a\"\nXDG_DESKTOP_DIR=\"$HOME/b\"\n", "XDG_DESKTOP_DIR", "/h"),
              "/h/b");
}

TEST(PlatformProcessList, ParentFromStatAndChildren)
{
    EXPECT_EQ(ParseParentFromStat("1234 (bash) S 99 1234 1234 0 -1"), 99);
    // A process name may itself contain spaces and parentheses, so the fields start after the last
    // closing one: state R, then parent 7. Stopping at the first would read "name" as the state.
    EXPECT_EQ(ParseParentFromStat("1234 (odd) name (x)) R 7 1 1"), 7);
    EXPECT_EQ(ParseParentFromStat("garbage"), -1);

    pid_t child = 0;
    const char* argv[] = {"/bin/sleep", "5", nullptr};
    ASSERT_EQ(posix_spawn(&child, "/bin/sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    bool found = false;
    // The test process may have other children, so the entry is looked up by pid and not by
    // position.
    for (const ProcessEntry& entry : ListChildProcesses(getpid()))
        if (entry.pid == child) {
            found = true;
            EXPECT_EQ(entry.parent, getpid());
            // Only part of the path is compared, as /bin may be a link to /usr/bin.
            EXPECT_NE(entry.executable.find("sleep"), std::string::npos) << entry.executable;
        }
    EXPECT_TRUE(found);
    kill(child, SIGKILL);
    // Without this the killed child would remain as a zombie and still count as a child of the
    // test process.
    waitpid(child, nullptr, 0);
}

TEST(PlatformSignals, WaiterTakesPendingSignalsAndWakes)
{
    // Must come before the signal is sent: unblocked, SIGUSR1 would end the process by default.
    // Threads started later inherit the mask, the waker included.
    ASSERT_TRUE(BlockSignals({SIGUSR1}));
    EXPECT_TRUE(IsSignalBlocked(SIGUSR1));
    SignalWaiter waiter;
    ASSERT_TRUE(waiter.Open({SIGUSR1}));

    // A signal that arrived before the wait is taken by it.
    pthread_kill(pthread_self(), SIGUSR1);
    EXPECT_EQ(waiter.Wait(), SIGUSR1);

    // A wake from another thread ends a wait that has nothing to take, and stays.
    std::thread waker([&] {
        usleep(20000);
        waiter.Wake();
    });
    EXPECT_EQ(waiter.Wait(), 0);
    waker.join();
    // Returns at once, as the first wait did not use up the wake.
    EXPECT_EQ(waiter.Wait(), 0);

    // A pending signal still comes before the wake.
    pthread_kill(pthread_self(), SIGUSR1);
    // The wake is still set at this point, so getting the signal shows that signals are looked at
    // first; the next wait reports the wake again.
    EXPECT_EQ(waiter.Wait(), SIGUSR1);
    EXPECT_EQ(waiter.Wait(), 0);

    waiter.Close();
    // A closed waiter returns 0 straight away and does not block.
    EXPECT_EQ(waiter.Wait(), 0);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    // Restores the mask for later tests. Both signals sent were taken by waits, so none is left to
    // strike when the block is lifted.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

TEST(PlatformNetworkStatus, ReadsTheInterfaceList)
{
    // Whether the machine is online is not known to the test, so any answer except Unknown is
    // accepted.
    EXPECT_NE(GetNetworkStatus(), NetworkStatus::Unknown);
}
