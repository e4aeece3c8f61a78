// installer-run install over the install transaction: a failed, a canceled and a plain run of
// one two-pass script against the same tree.
#include "InstallerRunSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using InstallerRunSupport::Result;
using InstallerTest::ReadFile;
using InstallerTest::WriteFile;
namespace fs = std::filesystem;

// The first pass creates, deletes and replaces, so one run exercises each kind of change. The
// second pass adds A\C inside the folder that the first pass made.
constexpr const char* kScript = "<install>"
                                "<pass><target location=\"user\">"
                                "<create_folder path=\"A\\B\"/>"
                                "<delete path=\"old.txt\"/>"
                                "<delete type=\"recursive_folder\" path=\"tree\"/>"
                                "<create_folder path=\"wipe\" conflict=\"replace\"/>"
                                "</target></pass>"
                                "<pass><target location=\"user\"><create_folder path=\"A\\C\"/></target></pass>"
                                "</install>";

class TransactionRunTest : public InstallerRunSupport::Harness {
protected:
    // The tree holds one item for each operation of kScript, plus keep, which no operation names
    // and which must come through unchanged. The product data asks for system 10,5, and Install
    // presents 10.14, so the version requirement is met.
    void SetUp() override
    {
        for (const char* name : {"src", "home", "data", "config", "game/tree/sub", "game/wipe/in"})
            fs::create_directories(folder / name);
        WriteFile(folder / "game/old.txt", "old");
        WriteFile(folder / "game/keep", "keep");
        WriteFile(folder / "game/tree/sub/t", "t");
        WriteFile(folder / "game/wipe/in/w", "w");
        WriteFile(folder / "src/InstallerFileList.xml", kScript);
        WriteFile(folder / "pd.txt", "MacOS_SupportedOS 10,5\n");
        WriteFile(folder / "run.cfg", "source " + (folder / "src") + "\ninstall_folder " + (folder / "game") +
                                          "/\nproduct_data " + (folder / "pd.txt") + "\n");
    }
    // Options in before go ahead of the install command and those in after behind it:
    // Install({"--param", "29=50"}, {"--trace"}) ends in "--param 29=50 install --trace".
    Result Install(const std::vector<std::string>& before, const std::vector<std::string>& after = {})
    {
        // The program is started through env so that HOME and the XDG folders point into the
        // test's own folder, which keeps the run away from the real user's files.
        std::vector<std::string> args = {"HOME=" + (folder / "home"), "XDG_DATA_HOME=" + (folder / "data"),
                                         "XDG_CONFIG_HOME=" + (folder / "config"), "VANTRELL_OS_VERSION=10.14",
                                         INSTALLER_RUN, "--config", folder / "run.cfg"};
        args.insert(args.end(), before.begin(), before.end());
        args.push_back("install");
        args.insert(args.end(), after.begin(), after.end());
        return Run("/usr/bin/env", args);
    }
    // Paths with type, mode and bytes beneath the install folder.
    std::string Snapshot()
    {
        // Directory iteration has no defined order, so the lines are collected and sorted;
        // otherwise two snapshots of the same tree could differ.
        std::vector<std::string> lines;
        const fs::path root = folder.Path() / "game";
        for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
            struct stat info {};
            // lstat describes a link itself instead of its target. The mode is printed in decimal,
            // so 0755 shows as 493 and 0644 as 420.
            lstat(it->path().c_str(), &info);
            std::string line = fs::relative(it->path(), root).string() + " " + std::to_string(info.st_mode & 07777);
            if (S_ISREG(info.st_mode))
                line += " " + ReadFile(it->path().string());
            lines.push_back(line);
        }
        std::sort(lines.begin(), lines.end());
        std::string text;
        for (const std::string& line : lines)
            text += line + "\n";
        return text;
    }
};

TEST_F(TransactionRunTest, FailedAndCanceledRunsChangeNothingAndAPlainRunCommits)
{
    const std::string before = Snapshot();

    // With parameter 7 set, InstallerEngine::Install executes all the operations and then stops
    // before ConflictManager::ResolveConflicts, marking the run as canceled. That is why the exit
    // code is 2 here and 1 for the failed move below.
    const Result canceled = Install({"--param", "7=1"});
    EXPECT_EQ(canceled.exit, 2) << canceled.out << canceled.err;
    EXPECT_EQ(Snapshot(), before);

    // A move in the middle of the commit fails: everything moved so far goes back.
    const Result failed = Install({"--fail-move", "*/B.temp"});
    EXPECT_EQ(failed.exit, 1) << failed.out << failed.err;
    EXPECT_NE(failed.out.find("ConflictManager: commit rolled back"), std::string::npos) << failed.out;
    EXPECT_EQ(Snapshot(), before);

    const Result plain = Install({});
    EXPECT_EQ(plain.exit, 0) << plain.out << plain.err;
    // old.txt and tree are gone, and wipe is still there but empty, because conflict="replace"
    // exchanged the folder for a new one. The 493 and 420 modes presume a umask of 022.
    EXPECT_EQ(Snapshot(), "A 493\nA/B 493\nA/C 493\nkeep 420 keep\nwipe 493\n");
}

TEST_F(TransactionRunTest, TemporaryAndTrashNamesComeAndGoAndTheOldLogIsReplaced)
{
    // The old log gives the run an existing file to replace, so that the .Trash steps for
    // install.log can be observed as well.
    WriteFile(folder / "game/install.log", "an older run's line\r\n");
    WriteFile(folder / "run.cfg", ReadFile(folder / "run.cfg") + "install_log " + (folder / "game/install.log") + "\n");
    // inotifywait reports "Watches established." once it watches the whole tree.
    const std::string events = folder / "events";
    // The shell puts the watcher in the background and prints its process id. Both output streams
    // of the watcher go to files, so it does not hold the pipe open and pclose waits for the shell
    // only.
    const std::string command = "inotifywait -q -m -r -e create,moved_from,moved_to,delete --format '%e %f' " +
                                InstallerRunSupport::Quote(folder / "game") + " >" + InstallerRunSupport::Quote(events) +
                                " 2>" + InstallerRunSupport::Quote(folder / "watch.err") + " & echo $!";
    FILE* started = popen(command.c_str(), "r");
    ASSERT_NE(started, nullptr);
    int watcher = 0;
    ASSERT_EQ(fscanf(started, "%d", &watcher), 1);
    pclose(started);
    // Waits at most 100 times 20 ms, about two seconds. Starting the install before the watches
    // exist would lose its first events.
    for (int wait = 0; wait < 100 && ReadFile(folder / "watch.err").find("Watches established") == std::string::npos; ++wait)
        usleep(20000);

    const Result plain = Install({});
    // Gives the watcher time to write the last events before it is stopped. It is a child of the
    // shell, not of this process, so it is ended by signal and not waited for.
    usleep(100000);
    kill(watcher, SIGTERM);
    EXPECT_EQ(plain.exit, 0) << plain.out << plain.err;
    const std::string seen = ReadFile(events);
    // New items are made under a .temp name and renamed into place, while the old log moves to
    // .Trash and is deleted. The search proves that each event occurred, not the order in which
    // they came.
    for (const char* name : {"CREATE,ISDIR A.temp", "MOVED_FROM,ISDIR A.temp", "MOVED_TO,ISDIR A", "CREATE install.log.temp",
                             "MOVED_TO install.log.Trash", "DELETE install.log.Trash", "MOVED_TO install.log"})
        EXPECT_NE(seen.find(name), std::string::npos) << name << "\n" << seen;
    const std::string tree = Snapshot();
    EXPECT_EQ(tree.find(".temp"), std::string::npos) << tree;
    EXPECT_EQ(tree.find(".Trash"), std::string::npos) << tree;
    const std::string log = ReadFile(folder / "game/install.log");
    EXPECT_EQ(log.find("an older run's line"), std::string::npos) << log;
    EXPECT_NE(log.find("InstallingInstallerTo"), std::string::npos) << log;
}

// Execution covers progress 0.02 to 0.98, so two of five equal steps give 0.02 + 0.96 * 2 / 5 =
// 0.404 and three give 0.596. With parameter 29 at 50 the third delete is the first to pass one
// half, and the run ends before step 4 is announced.
TEST_F(TransactionRunTest, StopPercentageEndsThePassAfterTheThirdOfFiveDeletes)
{
    std::string script = "<install><pass><target location=\"user\">";
    for (int i = 1; i <= 5; ++i) {
        WriteFile(folder / ("game/d" + std::to_string(i)), "d");
        script += "<progress message=\"step " + std::to_string(i) + "\"/><delete path=\"d" + std::to_string(i) + "\"/>";
    }
    WriteFile(folder / "src/InstallerFileList.xml", script + "</target></pass></install>");
    const std::string before = Snapshot();
    // 0.404 of the run after the second delete, 0.596 after the third.
    const Result run = Install({"--param", "29=50"}, {"--trace"});
    EXPECT_EQ(run.exit, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("step 3"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("step 4"), std::string::npos) << run.out;
    // The deletes of d1 to d3 had already been executed, so an equal snapshot shows that they were
    // undone.
    EXPECT_EQ(Snapshot(), before);
}

TEST_F(TransactionRunTest, HostilePathsAreRefusedOrContained)
{
    fs::create_directories(folder / "sentinel");
    WriteFile(folder / "sentinel/x", "mine");
    ASSERT_EQ(symlink((folder / "sentinel").c_str(), (folder / "game/Data").c_str()), 0);
    // This snapshot is compared after each case, so a change made through the link is pinned to
    // the case that caused it.
    const std::string sentinel = InstallerTest::TreeSnapshot(folder.Path() / "sentinel");
    struct Case {
        const char* what;
        const char* location;
        const char* element;
        int exit;
        const char* says; // "" when the run must not fail
    } cases[] = {
        {"climbing out", "user", "<create_folder path=\"..\\..\\outside\\x\"/>", 1, "lies outside the install folders"},
        {"absolute under root", "root", "<delete path=\"/etc/x\"/>", 1, "lies outside the install folders"},
        {"through a link", "user", "<create_folder path=\"Data\\x\"/>", 1, ""},
        {"tree delete of a link", "user", "<delete type=\"recursive_folder\" path=\"Data\"/>", 1, "ErrorDeletingFolder"},
        {"file delete of a link", "user", "<delete path=\"Data\\x\"/>", 0, ""},
        {"file delete of the link itself", "user", "<delete path=\"Data\"/>", 0, ""},
    };
    // The cases share one tree and their order matters: the last one removes game/Data, the link
    // that the three cases before it need.
    for (const Case& c : cases) {
        WriteFile(folder / "src/InstallerFileList.xml", std::string("<install><pass><target location=\"") + c.location + "\">" +
                                                            c.element + "</target></pass></install>");
        const Result run = Install({});
        EXPECT_EQ(run.exit, c.exit) << c.what << "\n" << run.out << run.err;
        EXPECT_NE(run.out.find(c.says), std::string::npos) << c.what << "\n" << run.out;
        EXPECT_EQ(InstallerTest::TreeSnapshot(folder.Path() / "sentinel"), sentinel) << c.what;
        EXPECT_FALSE(fs::exists(folder.Path() / "outside")) << c.what;
    }
    // The last case removed the link and only the link.
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "game/Data")));
    EXPECT_EQ(InstallerTest::TreeSnapshot(folder.Path() / "sentinel"), sentinel);
}

} // namespace
