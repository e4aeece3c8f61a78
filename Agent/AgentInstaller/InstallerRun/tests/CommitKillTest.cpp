// installer-run killed during its commit, then recovered: the tree is the old one or the new one,
// never a mix, and no temporary or trash name is left.
#include "InstallerRunSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <spawn.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

using InstallerRunSupport::Result;
using InstallerTest::TreeSnapshot;
using InstallerTest::WriteFile;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Also sets the least number of kills that the test accepts: 50 / 10 = 5.
constexpr int kRounds = 50;

// Runs the real program as a child process on a folder tree of its own, so that a kill hits a
// whole process and not a simulated failure.
class CommitKillTest : public InstallerRunSupport::Harness {
protected:
    void SetUp() override
    {
        for (const char* name : {"src", "home", "data", "config", "state"})
            fs::create_directories(folder / name);
        // One pass with 200 + 10 + 70 + 40 + 40 = 360 operations. The last three counts match the
        // files and folders that MakeOldTree lays out, so each delete and replace finds its
        // target.
        std::string script = "<install><pass><target location=\"user\">";
        // Mostly flat, so that the commit syncs few folders and its length is that of its renames.
        for (int i = 0; i < 200; ++i)
            script += "<create_folder path=\"new" + std::to_string(i) + "\"/>";
        for (int i = 0; i < 10; ++i)
            script += "<create_folder path=\"deep\\a" + std::to_string(i) + "\\b\"/>";
        for (int i = 0; i < 70; ++i)
            script += "<delete path=\"old" + std::to_string(i) + ".txt\"/>";
        for (int i = 0; i < 40; ++i)
            script += "<delete type=\"recursive_folder\" path=\"tree" + std::to_string(i) + "\"/>";
        for (int i = 0; i < 40; ++i)
            script += "<create_folder path=\"wipe" + std::to_string(i) + "\" conflict=\"replace\"/>";
        script += "</target></pass></install>";
        WriteFile(folder / "src/InstallerFileList.xml", script);
        WriteFile(folder / "pd.txt", "MacOS_SupportedOS 10,5\n");
        // The state folder set here is where the journal goes, so the test looks for it under
        // "state".
        WriteFile(folder / "run.cfg", "source " + (folder / "src") + "\ninstall_folder " + (folder / "game") +
                                          "/\nproduct_data " + (folder / "pd.txt") + "\nstate_folder " +
                                          (folder / "state") + "\n");
    }
    void MakeOldTree()
    {
        // Whatever the last round left is removed first, so every round starts from the same tree.
        fs::remove_all(folder / "game");
        for (int i = 0; i < 70; ++i) {
            // The remainder gives ten folders, keep0 to keep9, that no operation names; they must
            // come through both outcomes unchanged.
            fs::create_directories(folder / ("game/keep" + std::to_string(i % 10)));
            WriteFile(folder / ("game/old" + std::to_string(i) + ".txt"), "old " + std::to_string(i));
        }
        for (int i = 0; i < 40; ++i) {
            const std::string n = std::to_string(i);
            fs::create_directories(folder / ("game/tree" + n + "/sub"));
            WriteFile(folder / ("game/tree" + n + "/sub/t"), "t" + n);
            // The folder has content, so replacing it with an empty one shows up in the snapshot.
            fs::create_directories(folder / ("game/wipe" + n + "/in"));
            WriteFile(folder / ("game/wipe" + n + "/in/w"), "w" + n);
        }
    }
    std::vector<std::string> Environment()
    {
        std::vector<std::string> env = {"HOME=" + (folder / "home"), "XDG_DATA_HOME=" + (folder / "data"),
                                        "XDG_CONFIG_HOME=" + (folder / "config"), "VANTRELL_OS_VERSION=10.14"};
        // strncmp is not zero when the prefix differs. Inherited HOME and XDG_ entries are left
        // out because a second entry of the same name could win over the test's own and lead the
        // child to the real home.
        for (char** entry = environ; *entry; ++entry)
            if (std::strncmp(*entry, "HOME=", 5) && std::strncmp(*entry, "XDG_", 4))
                env.push_back(*entry);
        return env;
    }
    // Runs the install; once the commit has begun, kills it after the delay (none: lets it
    // finish). Answers how long the commit took when it was not killed.
    Clock::duration InstallKilledAfter(std::optional<Clock::duration> delay, bool* killed)
    {
        int out[2];
        EXPECT_EQ(pipe(out), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const std::string config = folder / "run.cfg";
        std::vector<std::string> args = {INSTALLER_RUN, "--config", config, "install"};
        std::vector<char*> argv, envp;
        // The pointers refer into the strings of the vector, so it must not be changed before the
        // spawn.
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        std::vector<std::string> env = Environment();
        for (std::string& entry : env)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, INSTALLER_RUN, &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        // The parent has to close its copy of the write end, or the read below would not see the
        // end of the output when the child is gone.
        close(out[1]);
        std::string text;
        // The zero value stands for "not seen yet", here and for the length, so each marker is
        // timed once.
        Clock::time_point begun{};
        Clock::duration length{};
        *killed = false;
        char buffer[4096];
        for (;;) {
            const ssize_t got = read(out[0], buffer, sizeof buffer);
            if (got <= 0)
                break;
            // The search runs over all the text so far, because a marker can be split between two
            // reads.
            text.append(buffer, static_cast<size_t>(got));
            if (begun == Clock::time_point{} && text.find("ConflictManager: commit begins\n") != std::string::npos) {
                begun = Clock::now();
                if (delay) {
                    std::this_thread::sleep_for(*delay);
                    *killed = kill(pid, SIGKILL) == 0;
                }
            }
            if (length == Clock::duration{} && text.find("ConflictManager: commit ends\n") != std::string::npos)
                length = Clock::now() - begun;
        }
        close(out[0]);
        int status = 0;
        // The wait status has the last word: kill also succeeds on a child that has exited but is
        // not yet reaped, and such a run does not count as killed.
        waitpid(pid, &status, 0);
        *killed = *killed && WIFSIGNALED(status);
        EXPECT_NE(begun, Clock::time_point{}) << text;
        return length;
    }
    std::string Tree() { return TreeSnapshot(folder.Path() / "game"); }
};

// The first run is left to finish and supplies the new tree and the length of a commit. Each round
// then kills a fresh run at a random point in that span, recovers and compares the tree with both
// snapshots.
TEST_F(CommitKillTest, KilledCommitsRecoverToTheOldOrTheNewTree)
{
    MakeOldTree();
    const std::string before = Tree();
    bool killed = false;
    Clock::duration length = InstallKilledAfter(std::nullopt, &killed);
    const std::string after = Tree();
    // If the install changed nothing, every later comparison would hold without proving anything.
    ASSERT_NE(before, after);
    ASSERT_EQ(after.find(".temp"), std::string::npos);
    ASSERT_GT(length.count(), 0);

    // The fixed seed repeats the same series of draws, though the delays still scale with the
    // measured length.
    std::mt19937 random(12345);
    int kills = 0, oldTrees = 0, newTrees = 0;
    for (int round = 0; round < kRounds; ++round) {
        MakeOldTree();
        // For a commit of 8 ms the span is 8000 and the delay falls between 0 and 8000
        // microseconds. The lower limit of 1 keeps the range valid for a very short commit.
        const auto span = std::chrono::duration_cast<std::chrono::microseconds>(length).count();
        const std::chrono::microseconds delay(std::uniform_int_distribution<long>(0, std::max<long>(span, 1))(random));
        (void)InstallKilledAfter(delay, &killed);
        kills += killed;
        // Recovery has to succeed in every round, also when the kill came too late and the commit
        // had already ended.
        const Result recovered = InstallerRun({"--config", folder / "run.cfg", "recover"});
        EXPECT_EQ(recovered.exit, 0) << recovered.err;
        const std::string tree = Tree();
        const bool isOld = tree == before, isNew = tree == after;
        EXPECT_TRUE(isOld || isNew) << "round " << round << " after " << delay.count() << " us:\n" << tree;
        EXPECT_EQ(tree.find(".Trash"), std::string::npos) << round;
        EXPECT_FALSE(fs::exists(folder / "state/transaction.journal")) << round;
        oldTrees += isOld;
        newTrees += isNew;
    }
    // A killed commit is also settled by the next run before its conflict pass.
    MakeOldTree();
    (void)InstallKilledAfter(std::chrono::duration_cast<Clock::duration>(length / 2), &killed);
    (void)InstallKilledAfter(std::nullopt, &killed);
    // The second install started from what the killed one left, without a recover in between, and
    // still has to reach the new tree.
    EXPECT_EQ(Tree(), after);
    EXPECT_FALSE(fs::exists(folder / "state/transaction.journal"));

    std::printf("commit %lld us; %d kills, %d old trees, %d new trees\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(length).count()), kills,
                oldTrees, newTrees);
    // The kills landed inside the commit and both outcomes occurred.
    EXPECT_GE(kills, kRounds / 10);
    // If one outcome were missing, the rounds would have tested recovery in one direction only.
    EXPECT_GT(oldTrees, 0);
    EXPECT_GT(newTrees, 0);
}

} // namespace
