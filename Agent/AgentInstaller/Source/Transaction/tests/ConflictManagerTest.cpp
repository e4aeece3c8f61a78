/*
 * Runs the install transaction against real temporary folders and checks what is left on disk. A
 * typical test registers paths, stages them with CreateAllObjects, may write to the staged names
 * or disturb the disk, commits with ResolveConflicts and compares a textual snapshot of the folder
 * with the expected one. Failures are provoked by swapping in a file system that refuses moves
 * matching a glob. Records, installer state and file system are process-wide, so the fixture
 * resets them around each test. Other tests stop after registration and check status codes,
 * messages, depth and length limits, or the logged lists.
 */
#include "Transaction/ConflictManager.h"

#include "Engine/InstallerServices.h"
#include "Engine/InstallerState.h"
#include "ScriptModel/tests/InstallerTestSupport.h"
#include "Transaction/TransactionFileSystem.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using InstallerTest::ReadFile;
using InstallerTest::TempFolder;
using InstallerTest::WriteFile;
namespace fs = std::filesystem;
namespace CM = ConflictManager;

// Every path beneath the folder with its type, size and bytes, for before/after comparisons.
std::string Snapshot(const fs::path& root)
{
    std::string text;
    std::vector<std::string> lines;
    // The iterator does not descend into links to folders by default, so what lies behind a link
    // stays out of the snapshot.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path& path = it->path();
        std::string line = fs::relative(path, root).string();
        // Links are tested first, because is_directory follows them and would report a link to a
        // folder as "d". An empty file gives a line ending in "f " with the trailing space, which
        // the expected texts rely on.
        if (fs::is_symlink(fs::symlink_status(path)))
            line += " l";
        else if (fs::is_directory(path))
            line += " d";
        else
            line += " f " + ReadFile(path.string());
        lines.push_back(line);
    }
    // Directory order is unspecified; sorting makes two snapshots comparable as strings.
    std::sort(lines.begin(), lines.end());
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

class ConflictManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        CM::Reset();
        InstallerState::Instance().Reset();
        // The install path is a root of the run, which is what lets paths beneath the temporary
        // folder be registered. It is set after the state's reset so that the reset cannot undo
        // it.
        InstallerState::Instance().installPath = install.Path().string();
        Transaction::SetFileSystem(nullptr);
    }
    void TearDown() override
    {
        // Also runs after a failed assertion, so a failing file system or leftover records do not
        // reach the next test.
        CM::Reset();
        Transaction::SetFileSystem(nullptr);
        InstallerState::Instance().Reset();
    }
    std::string At(const std::string& relative) const { return install.Path().string() + "/" + relative; }

    TempFolder install;
    const UninstallInfo* normal = &UninstallInfo::NormalRecord();
    const ConflictResolution& replace = ConflictResolution::ReplaceOwned();
};

TEST_F(ConflictManagerTest, SpellingsAddressOneRecordAndCommitReplacesInPlace)
{
    fs::create_directories(At("folder"));
    WriteFile(At("folder/a.dat"), "old");
    const std::string base = ToWindowsPath(install.Path().string());
    // Covers both separators, differing letter case and a trailing slash. Registering the same
    // file again in the same pass must succeed each time.
    for (const std::string& spelling : {base + "\\Folder\\A.dat", base + "\\FOLDER\\a.DAT", At("folder/a.dat"), At("folder/a.dat/")})
        EXPECT_EQ(CM::AddFile(1, spelling, normal, replace, false).code, SUCCESS) << spelling;
    // Equal pointers show that there is one record, not merely two with the same content.
    EXPECT_EQ(CM::FindObject(1, base + "\\folder\\A.DAT"), CM::FindObject(1, base + "\\Folder\\a.dat"));

    InstallerStatusList errors;
    EXPECT_EQ(CM::CreateAllObjects(errors).code, SUCCESS);
    const std::string working = ToPosixPath(CM::GetTargetPath(1, At("folder/a.dat")));
    // The folder already exists and keeps its name; only the file that is to be replaced gets a
    // staged name beside the old one.
    EXPECT_EQ(working, At("folder/a.dat.temp"));
    // Stands in for the installer writing the new content: it goes to the staged name, and "old"
    // stays in place until the commit.
    WriteFile(working, "new");
    ASSERT_TRUE(CM::ResolveConflicts(errors));
    // The snapshot covers the whole folder, so it also shows that neither the staged name nor a
    // moved-aside original is left.
    EXPECT_EQ(Snapshot(install.Path()), "folder d\nfolder/a.dat f new\n");
    // The committed entry now carries the final name; un-staging after a commit keeps it.
    EXPECT_EQ(ToPosixPath(CM::GetTargetPath(1, At("folder/a.dat"))), At("folder/a.dat"));
    EXPECT_EQ(CM::UncreateAllObjects(errors).code, SUCCESS);
    EXPECT_EQ(ReadFile(At("folder/a.dat")), "new");
}

TEST_F(ConflictManagerTest, NestedFoldersStageUnderTempNamesWithFixedModes)
{
    // Occupies the staged name that "f" would get first.
    WriteFile(At("f.temp"), "user");
    const mode_t old = umask(022);
    ASSERT_EQ(CM::AddFile(1, At("X/Y/f.dat"), normal, replace, false).code, SUCCESS);
    ASSERT_EQ(CM::AddFile(1, At("f"), normal, replace, false).code, SUCCESS);
    // New folders are staged under temporary names too, so each level of the path carries the
    // suffix, not just the file.
    EXPECT_TRUE(ToPosixPath(CM::GetTargetPath(1, At("X/Y/f.dat"))).ends_with("/X.temp/Y.temp/f.dat.temp"));
    // "f.temp" is taken by a user's file: "f.%08x.temp".
    const std::string name = fs::path(ToPosixPath(CM::GetTargetPath(1, At("f")))).filename().string();
    // 15 characters: "f." is 2, the hexadecimal digits are 8 and ".temp" is 5.
    EXPECT_TRUE(name.size() == 15 && name.starts_with("f.") && name.ends_with(".temp") &&
                name.substr(2, 8).find_first_not_of("0123456789abcdef") == std::string::npos)
        << name;
    EXPECT_EQ(CM::GetSourcePath(0, "/x/y"), "/x/y");

    InstallerStatusList errors;
    EXPECT_EQ(CM::CreateAllObjects(errors).code, SUCCESS);
    struct stat info {};
    ASSERT_EQ(lstat(At("X.temp/Y.temp").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    ASSERT_EQ(lstat(At("X.temp/Y.temp/f.dat.temp").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    ASSERT_TRUE(CM::ResolveConflicts(errors));
    // umask returns the mask it replaces, so this line restores the old one and also checks that
    // staging and commit left 022 untouched.
    EXPECT_EQ(umask(old), 022);
    // The user's "f.temp" keeps its content although "f" was staged beside it. Uppercase names
    // sort before lowercase ones, hence "X" before "f".
    EXPECT_EQ(Snapshot(install.Path()), "X d\nX/Y d\nX/Y/f.dat f \nf f \nf.temp f user\n");
}

TEST_F(ConflictManagerTest, FailedMoveRollsBackEverything)
{
    for (const char* name : {"a", "b", "c", "d", "e"})
        WriteFile(At(name), std::string("old ") + name);
    fs::create_directories(At("tree/sub"));
    WriteFile(At("tree/sub/x"), "x");
    // Taken before anything is staged, so the comparison at the end also fails if a staged name is
    // left behind.
    const std::string before = Snapshot(install.Path());
    for (const char* name : {"a", "b", "c", "d", "e"})
        ASSERT_EQ(CM::AddFile(1, At(name), normal, replace, false).code, SUCCESS);
    ASSERT_EQ(CM::DeleteFolder(1, At("tree")).code, SUCCESS);
    InstallerStatusList errors;
    ASSERT_EQ(CM::CreateAllObjects(errors).code, SUCCESS);
    auto failing = std::make_shared<Transaction::FailingFileSystem>(std::make_shared<Transaction::FileSystem>());
    // Only the replacement of "c" is refused; the other four files and the tree's removal can
    // proceed and then have to be undone.
    failing->failMoveGlob = "*/c.temp";
    Transaction::SetFileSystem(failing);
    EXPECT_FALSE(CM::ResolveConflicts(errors));
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors[0].message.find("ConflictManager::ResolveConflicts/2"), std::string::npos) << errors[0].message;
    // The failed commit does not count as committed, so un-staging removes the staged files here,
    // unlike after a successful commit.
    EXPECT_EQ(CM::UncreateAllObjects(errors).code, SUCCESS);
    EXPECT_EQ(Snapshot(install.Path()), before);
}

TEST_F(ConflictManagerTest, RegistrationConflicts)
{
    fs::create_directories(At("folder/inner"));
    WriteFile(At("file"), "f");
    WriteFile(At("folder/inner/x"), "x");
    // Each row gives a call, the status code it must return and a piece of the message. The rows
    // run in order on the same records without a reset between them, so a new row must not depend
    // on untouched paths. A missing file to delete is a WARNING; the other rows are errors.
    struct Case {
        const char* what;
        std::function<InstallerStatus()> call;
        uint32_t code;
        const char* contains;
    } cases[] = {
        {"pass 0", [&] { return CM::AddFile(0, At("n"), normal, replace, false); }, ERROR, "<pass> block"},
        {"file over folder", [&] { return CM::AddFile(1, At("folder"), normal, replace, false); }, ERROR, "(ConflictManager::AddFile)"},
        {"folder over file", [&] { return CM::AddFolder(1, At("file/sub"), normal, replace, false, true); }, ERROR,
         "(ConflictManager::CreateFoldersForPath)"},
        {"missing delete", [&] { return CM::DeleteFile(1, At("none")); }, WARNING, "DeleteFile/missing"},
        {"outside", [&] { return CM::AddFile(1, At("../outside/x"), normal, replace, false); }, ERROR, "lies outside"},
        {"absolute elsewhere", [&] { return CM::DeleteFile(1, "/etc/x"); }, ERROR, "lies outside"},
        {"the disk is no root", [&] {
             // If one of these three were taken as a root, "/etc/x" could pass as lying beneath
             // it, so the refusal below shows that they are ignored.
             CM::AddRoot("\\");
             CM::AddRoot("/");
             CM::AddRoot("relative");
             return CM::DeleteFile(1, "/etc/x");
         }, ERROR, "lies outside"},
        {"created then erased", [&] {
             (void)CM::AddFile(2, At("folder/inner/new"), normal, replace, false);
             // Replacing the folder in pass 2 would erase the file that the same pass has just
             // registered inside it.
             return CM::AddFolder(2, At("folder"), normal, replace, false, true);
         }, ERROR, "is being created and deleted in the same pass"},
        {"long path", [&] { return CM::AddFile(1, At(std::string(1100, 'n')), normal, replace, false); }, ERROR, "PathTooLong"},
    };
    for (const Case& c : cases) {
        const InstallerStatus status = c.call();
        EXPECT_EQ(status.code, c.code) << c.what << ": " << status.message;
        EXPECT_NE(status.message.find(c.contains), std::string::npos) << c.what << ": " << status.message;
    }
}

TEST_F(ConflictManagerTest, LinksAreContained)
{
    // Lies outside the install folder and is reachable from it only through the link, so a change
    // here would show that a link was followed.
    TempFolder sentinel;
    WriteFile(sentinel / "keep", "k");
    ASSERT_EQ(symlink(sentinel.Path().c_str(), At("Data").c_str()), 0);
    const std::string before = Snapshot(sentinel.Path());
    // The link is refused as a parent folder here and as a folder to delete on the next line;
    // deleting it as a file is what works.
    EXPECT_TRUE(CM::AddFile(1, At("Data/x"), normal, replace, false).IsFailure());
    EXPECT_TRUE(CM::DeleteFolder(1, At("Data")).IsFailure());
    EXPECT_EQ(CM::DeleteFile(2, At("Data")).code, SUCCESS);
    InstallerStatusList errors;
    ASSERT_EQ(CM::CreateAllObjects(errors).code, SUCCESS);
    ASSERT_TRUE(CM::ResolveConflicts(errors));
    // symlink_status looks at the link itself. A plain exists would follow it and answer for the
    // target folder.
    EXPECT_FALSE(fs::exists(fs::symlink_status(At("Data"))));
    EXPECT_EQ(Snapshot(sentinel.Path()), before);
}

TEST_F(ConflictManagerTest, LeftoverSweepRemovesOnlyNamesTheRunMade)
{
    // One user file ends in the swept extension and the other has it in the middle; neither was
    // made by the run, so both must survive.
    WriteFile(At("notes.temp"), "user");
    WriteFile(At("a.temp.b"), "user");
    ASSERT_EQ(CM::AddFile(1, At("sub/new"), normal, replace, false).code, SUCCESS);
    InstallerStatusList errors;
    ASSERT_EQ(CM::CreateAllObjects(errors).code, SUCCESS);
    // Makes sure there is something to sweep: nothing is committed, so the staged folder and file
    // are still under their temporary names.
    ASSERT_TRUE(fs::exists(At("sub.temp/new.temp")));
    EXPECT_EQ(RemoveItemsWithExtension(install.Path().string(), "temp", 6).code, SUCCESS);
    EXPECT_EQ(Snapshot(install.Path()), "a.temp.b f user\nnotes.temp f user\n");
}

} // namespace

namespace {

TEST_F(ConflictManagerTest, WorkingPathsUpTo1023Characters)
{
    // The working name of a file is its name followed by ".temp".
    const std::string base = ToWindowsPath(install.Path().string());
    // The longest working path that is accepted, and one character more.
    for (const size_t length : {size_t(1023), size_t(1024)}) {
        std::string relative;
        // Builds a relative path whose working path has exactly the wanted length: base, one
        // separator, the path, and 5 for ".temp". With a base of 30 characters and a length of
        // 1023 the room shrinks through 987, 787, 586, 385 and 184 to 0. Pieces of at most 200
        // stay within the usual limit of 255 for one name.
        while (base.size() + 1 + relative.size() + 5 < length) {
            const size_t room = length - (base.size() + 1 + relative.size() + 5);
            if (!relative.empty())
                relative += "\\";
            relative += std::string(std::min<size_t>(room > 1 ? room - 1 : 1, 200), 'p');
        }
        // Guards the arithmetic: for some base lengths the last piece could overshoot by one, and
        // the test should then stop here rather than check the wrong limit.
        ASSERT_EQ(base.size() + 1 + relative.size() + 5, length);
        // The folders exist, so their working names are their names.
        fs::create_directories(ToPosixPath(base + "\\" + relative.substr(0, relative.find_last_of('\\'))));
        const InstallerStatus status = CM::AddFile(1, base + "\\" + relative, normal, replace, false);
        EXPECT_EQ(status.code, length == 1023 ? SUCCESS : ERROR) << length << ": " << status.message;
        // Drops the first length's records so that the second is judged on its own.
        CM::Reset();
    }
}

TEST_F(ConflictManagerTest, FolderScanStopsAtItsDepthAndAtPhantoms)
{
    // Folders 14 levels down are scanned; one 15 levels down fails the scan.
    std::string deep = "s";
    // The first "s" and 13 more make 14 levels.
    for (int level = 1; level < 14; ++level)
        deep += "/s";
    fs::create_directories(At(deep));
    // At("") is the install path with a trailing slash, so the scan begins at the install folder
    // itself.
    const InstallerStatus scanned = CM::FindObjectsRecursive(1, At(""), 15);
    EXPECT_EQ(scanned.code, SUCCESS) << scanned.message;
    CM::Reset();
    fs::create_directories(At(deep + "/s"));
    const InstallerStatus tooDeep = CM::FindObjectsRecursive(1, At(""), 15);
    EXPECT_EQ(tooDeep.code, ERROR);
    EXPECT_NE(tooDeep.message.find("FindObjectsRecursive/too deep"), std::string::npos) << tooDeep.message;

    // Records that say "nothing here" where the disk now holds something.
    CM::Reset();
    // Leaves the install folder empty, so that the scans below meet only what is planted next.
    fs::remove_all(At("s"));
    (void)CM::FindObject(0, ToWindowsPath(At("late")));
    (void)CM::FindObject(0, ToWindowsPath(At("lateFolder")));
    // Must follow the look-ups above: they made records while the paths were still free, and the
    // scan compares those records with the disk.
    WriteFile(At("late"), "l");
    EXPECT_NE(CM::FindObjectsRecursive(1, At(""), 15).message.find("phantom file"), std::string::npos);
    // Without this removal the next scan could stop at the file again and not reach the folder.
    fs::remove(At("late"));
    fs::create_directories(At("lateFolder"));
    EXPECT_NE(CM::FindObjectsRecursive(1, At(""), 15).message.find("phantom folder"), std::string::npos);
    // A link to a folder is a file: registered, never scanned.
    CM::Reset();
    fs::remove_all(At("lateFolder"));
    TempFolder elsewhere;
    WriteFile(elsewhere / "inside", "i");
    ASSERT_EQ(symlink(elsewhere.Path().c_str(), At("link").c_str()), 0);
    EXPECT_EQ(CM::FindObjectsRecursive(1, At(""), 15).code, SUCCESS);
    // Entry 0 is the state before the first pass, so the link is known as an existing file.
    EXPECT_EQ(CM::FindObject(0, ToWindowsPath(At("link")))->entries[0].state, CM::fileIsHere);
    EXPECT_EQ(CM::GetLastPassIndex(), 1u);
}

TEST_F(ConflictManagerTest, StagedFolderMergesIntoAFolderMadeMeanwhile)
{
    // Both folders are new, so they are staged under temporary names and would normally be renamed
    // as a whole.
    ASSERT_EQ(CM::AddFile(1, At("m/f"), normal, replace, false).code, SUCCESS);
    ASSERT_EQ(CM::AddFile(1, At("n/g"), normal, replace, false).code, SUCCESS);
    InstallerStatusList errors;
    ASSERT_EQ(CM::CreateAllObjects(errors).code, SUCCESS);
    // Once the final names are taken by folders with user files, a rename that never replaces
    // cannot succeed; the staged entries have to be moved in one by one.
    for (const char* folder : {"m", "n"}) {
        fs::create_directories(At(folder));
        WriteFile(At(std::string(folder) + "/user"), "u");
    }
    // n's entries cannot move into the folder that appeared: the commit fails with the merge step.
    auto failing = std::make_shared<Transaction::FailingFileSystem>(std::make_shared<Transaction::FileSystem>());
    // Matches the final name of n's file, so the move into "n" fails while the merge into "m" is
    // not blocked.
    failing->failMoveGlob = "*/n/g";
    // The refused move is retried until its time limit; virtual sleeps let that limit pass without
    // waiting.
    failing->virtualTime = true;
    Transaction::SetFileSystem(failing);
    // Taken after staging and after the user's folders appeared, so the roll-back must bring back
    // the staged names as well.
    const std::string before = Snapshot(install.Path());
    EXPECT_FALSE(CM::ResolveConflicts(errors));
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors[0].message.find("ConflictManager::ResolveConflicts/4"), std::string::npos) << errors[0].message;
    EXPECT_EQ(Snapshot(install.Path()), before);

    Transaction::SetFileSystem(nullptr);
    InstallerStatusList again;
    // The same records commit without being registered or staged again, which shows that the
    // failed attempt left them usable. A fresh list is passed because the first one holds the
    // earlier failure.
    ASSERT_TRUE(CM::ResolveConflicts(again));
    EXPECT_EQ(Snapshot(install.Path()), "m d\nm/f f \nm/user f u\nn d\nn/g f \nn/user f u\n");
}

TEST_F(ConflictManagerTest, ChangeListsAndKnownObjects)
{
    // The objects are chosen so that each of the five kinds of change appears in the list. Nothing
    // is staged in this test; the lines come from the records alone.
    fs::create_directories(At("old"));
    WriteFile(At("gone"), "g");
    WriteFile(At("kept"), "k");
    ASSERT_EQ(CM::AddFile(1, At("new/file"), normal, replace, false).code, SUCCESS);
    ASSERT_EQ(CM::AddFile(1, At("kept"), normal, replace, false).code, SUCCESS);
    ASSERT_EQ(CM::DeleteFile(1, At("gone")).code, SUCCESS);
    ASSERT_EQ(CM::DeleteFolder(1, At("old")).code, SUCCESS);
    // A record created twice is unbalanced; the lines report it and change nothing.
    CM::ObjectRecord* twice = CM::FindObject(2, ToWindowsPath(At("twice")));
    // Set by hand in passes 1 and 2 with no removal in between. The look-up with pass 2 comes
    // first because it makes the entries up to that index.
    twice->entries[1].state = CM::fileWillBeCreated;
    twice->entries[2].state = CM::fileWillBeCreated;

    const std::string base = ToWindowsPath(install.Path().string());
    testing::internal::CaptureStderr();
    CM::LogChangeList();
    const std::string changes = testing::internal::GetCapturedStderr();
    EXPECT_NE(changes.find("Unbalanced file count 2. path=" + base + "\\twice\n"), std::string::npos) << changes;
    EXPECT_NE(changes.find("Unbalanced object count 2+0. path=" + base + "\\twice\n"), std::string::npos) << changes;
    // The unbalanced lines are checked separately above; cutting at the heading lets the rest be
    // compared as a whole. "twice" is listed once there despite its two creations.
    const std::string list = changes.substr(changes.find("\n\nConflict Manager change list:\n"));
    EXPECT_EQ(list, "\n\nConflict Manager change list:\n"
                    "Added folder   : " + base + "\\new \n"
                    "Added file     : " + base + "\\new\\file \n"
                    "Added file     : " + base + "\\twice \n"
                    "Replaced file  : " + base + "\\kept \n"
                    "Removed file   : " + base + "\\gone \n"
                    "Removed folder : " + base + "\\old \n");

    CM::Reset();
    InstallerState::Instance().installPath = install.Path().string();
    // Only this file is registered after the reset, so a row for an object of the first half would
    // make the final comparison fail.
    ASSERT_EQ(CM::AddFile(1, At("kept"), normal, replace, true).code, SUCCESS);
    testing::internal::CaptureStderr();
    CM::DumpKnownObjects();
    const std::string dump = testing::internal::GetCapturedStderr();
    // Pads the key to 120 columns; a longer key is not cut but pushes the rest of the row to the
    // right.
    auto row = [](const std::string& key, const std::string& flags) {
        char line[1024];
        std::snprintf(line, sizeof line, "%-120s : %s\n", key.c_str(), flags.c_str());
        return std::string(line);
    };
    std::string golden = "\n\nConflict Manager known objects:\n\n  ==== PASS 0 ====\n";
    // Every ancestor of the install folder has a record, down from the root ("").
    std::vector<std::string> chain;
    // Strips one component per step and inserts at the front: "\\tmp\\x" gives "\\tmp", then
    // "\\tmp\\x". The loop ends at the empty string, which is therefore added separately.
    for (std::string level = base; !level.empty(); level = level.substr(0, level.find_last_of('\\')))
        chain.insert(chain.begin(), level);
    chain.insert(chain.begin(), "");
    for (uint32_t pass = 0; pass <= 1; ++pass) {
        if (pass == 1)
            golden += "\n  ==== PASS 1 ====\n";
        for (const std::string& key : chain)
            if (pass == 0 || !key.empty()) // the root's record is only ever looked at in pass 0
                golden += row(key, ".. folderIsHere  optional  (working path = " + key + ")");
        // Pass 0 shows the file as found, under its own name; pass 1 shows the planned replacement
        // with its staged name.
        golden += row(base + "\\kept", pass == 0 ? ".. fileIsHere  optional  (working path = " + base + "\\kept)"
                                                  : ".. fileWillBeReplacedByFile  optional  (working path = " + base +
                                                        "\\kept.temp)");
    }
    EXPECT_EQ(dump, golden);
}

} // namespace
