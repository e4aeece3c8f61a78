// The commit's deletes and moves with retries, and the journal that lets a killed commit be
// rolled back or forward.
#include "Transaction/CommitJournal.h"
#include "Transaction/ConflictManager.h"

#include "Agent/Admin/AdminCommands.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerServices.h"
#include "Engine/InstallerState.h"
#include "ProductRules/InstallLog.h"
#include "ScriptModel/tests/InstallerTestSupport.h"
#include "Transaction/TransactionFileSystem.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using InstallerTest::ReadFile;
using InstallerTest::TempFolder;
using InstallerTest::WriteFile;
namespace fs = std::filesystem;
namespace CM = ConflictManager;
namespace Admin = Agent::Admin;

// Fails deletes and moves matching its globs, on a clock that only its sleeps advance.
class ClockedDisk : public Transaction::FailingFileSystem {
public:
    // Wraps an ordinary file system, so calls that match no glob still change the real disk.
    ClockedDisk() : FailingFileSystem(std::make_shared<Transaction::FileSystem>()) {}
    uint64_t NowMs() override { return now; }
    // No real time passes here. The elapsed times in the log are therefore exact sums of the
    // sleeps the retry code asked for, and tests can compare whole lines.
    void SleepMs(uint32_t milliseconds) override
    {
        now += milliseconds;
        ++sleeps;
    }
    // The log shows time since the first attempt, so its first line reads 0ms although the clock
    // starts at 1000.
    uint64_t now = 1000;
    int sleeps = 0;
};

// The file system, the log, the elevated agent's answer and the engine's failed flag are
// process-wide. SetUp puts each into a known state and TearDown undoes it, so that no later test
// inherits a failing disk.
class RetryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        CM::Reset();
        InstallerState::Instance().Reset();
        InstallerState::Instance().installPath = install.Path().string();
        disk = std::make_shared<ClockedDisk>();
        Transaction::SetFileSystem(disk);
        InstallLog::Instance().Clear();
        InstallLog::Instance().SetFileName(logs / "install.log");
        InstallerEngine::Instance().failed.store(false);
        // With this answer a failed attempt is retried. The other answers, covered by
        // ElevatedAgentAnswers, settle the call at the first attempt.
        Admin::SetCommandResult(Admin::kResultFailed);
        Admin::ResetCommandCount();
        WriteFile(install / "f", "f");
        fs::create_directories(install / "tree/sub");
    }
    void TearDown() override
    {
        Transaction::SetFileSystem(nullptr);
        InstallLog::Instance().Clear();
        InstallLog::Instance().SetFileName("");
        Admin::SetCommandResult(Admin::kResultDisabled);
        InstallerEngine::Instance().failed.store(false);
        CM::Reset();
        InstallerState::Instance().Reset();
    }
    // Returns the lines logged since the previous call, because the file is removed once it has
    // been read. Only text ending in CR LF counts as a line; an unterminated tail is dropped.
    std::vector<std::string> LogLines()
    {
        InstallLog::Instance().Flush();
        std::vector<std::string> lines;
        std::string text = ReadFile(logs / "install.log");
        for (size_t start = 0, end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
            lines.push_back(text.substr(start, end - start));
        fs::remove(logs / "install.log");
        return lines;
    }

    TempFolder install;
    TempFolder logs;
    std::shared_ptr<ClockedDisk> disk;
};

TEST(RetryLimitTest, GrowsWithTheInstallBetweenFiveSecondsAndFiveMinutes)
{
    // The limit is 60 ms per million bytes, clamped at both ends. 100,000,000 bytes give 6000 ms;
    // 83,333,333 bytes come to just under 5000 and are raised to it; 10,000,000,000 bytes would
    // give 600000 and are cut to 300000.
    const std::pair<uint64_t, uint32_t> cases[] = {
        {0, 5000}, {83'333'333, 5000}, {100'000'000, 6000}, {1'000'000'000, 60000}, {10'000'000'000, 300000}};
    for (const auto& [bytes, limit] : cases)
        EXPECT_EQ(CM::RetryLimitMs(bytes), limit) << bytes;
}

TEST_F(RetryTest, FailingDeleteRetriesWithGrowingSleepsUntilTheLimit)
{
    disk->failDeleteGlob = "*/f";
    EXPECT_FALSE(CM::DeleteWithRetry(install / "f"));
    const std::vector<std::string> lines = LogLines();
    // Attempt n is followed by a sleep of n * 100 ms. After nine sleeps 4500 ms have passed, still
    // under the 5000 ms limit, so a tenth sleep follows. It brings the total to 5500 ms, and the
    // eleventh failure is final: ten retry lines and one closing line.
    ASSERT_EQ(lines.size(), 11u);
    const std::string shown = install / "f";
    int elapsed = 0;
    for (int attempt = 1; attempt <= 10; ++attempt) {
        EXPECT_EQ(lines[attempt - 1], "Error deleting " + shown + ".  Will retry.  (" + std::to_string(attempt) +
                                          " attempt(s) in " + std::to_string(elapsed) + "ms)");
        // Added after the comparison, since a line reports the time before its own sleep: attempt
        // 3 shows 100 + 200 = 300ms.
        elapsed += attempt * 100;
    }
    EXPECT_EQ(lines[10], "Failed to delete " + shown + ".  (11 attempt(s) in 5500ms)");
    // Every failed attempt asked the elevated agent, which answered "failed".
    EXPECT_EQ(Admin::GetCommandCount(), 11u);
    EXPECT_TRUE(fs::exists(install / "f"));

    // Nothing there: false at once, without a line.
    EXPECT_FALSE(CM::DeleteWithRetry(install / "none"));
    EXPECT_TRUE(LogLines().empty());
}

TEST_F(RetryTest, AStreamedFileStillOnTheDiskIsNotTakenForDeleted)
{
    // A manifest that lists the install's "f": the streaming layer serves it, but its bytes are
    // on the local disk, so a delete that fails is a failure like any other.
    TempFolder manifests;
    const std::string manifest = manifests / "prod-1.mfil";
    WriteFile(manifest, "version=2\nserver=s1\n\tlocation=http://127.0.0.1:9/\n\tmaxretry=1\n"
                        "file=f\n\tname=f\n\tsize=1\n\tfileversion=1\n");
    ASSERT_TRUE(InitializeStreaming(manifest.c_str(), install.Path().c_str(), nullptr, nullptr));
    // Guards the setup: if the manifest did not take effect, the rest would only repeat the plain
    // failing delete.
    ASSERT_TRUE(Vantrell::Streaming::IsStreamedFile((install / "f").c_str()));
    disk->failDeleteGlob = "*/f";
    // Kept in a variable so that streaming is shut down before the checks; a failing ASSERT below
    // would otherwise return with it still running.
    const bool deleted = CM::DeleteWithRetry(install / "f");
    Vantrell::Streaming::ShutdownStreaming();
    EXPECT_FALSE(deleted);
    EXPECT_TRUE(fs::exists(install / "f"));
    const std::vector<std::string> lines = LogLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Failed to delete " + (install / "f") + ".  (11 attempt(s) in 5500ms)");
}

TEST_F(RetryTest, TheAttemptBoundEndsALongLimitAndEachRunHasItsOwnLimit)
{
    disk->failMoveGlob = "*/tree";
    // The first move of the run fixes its limit at 5 s: a larger total later changes nothing.
    EXPECT_FALSE(CM::MoveWithRetry(install / "tree", install / "moved"));
    // RetryLimitMs would turn this total into 300000 ms, yet the second move must still stop after
    // 5500 ms.
    InstallerState::Instance().bytesWritten = 10'000'000'000;
    EXPECT_FALSE(CM::MoveWithRetry(install / "tree", install / "moved"));
    std::vector<std::string> lines = LogLines();
    // Two calls of eleven lines each; index 21 is the closing line of the second.
    ASSERT_EQ(lines.size(), 22u);
    EXPECT_EQ(lines[21], "Failed to move " + (install / "tree") + " to " + (install / "moved") + ".  (11 attempt(s) in 5500ms)");

    // The next run computes its own limit from its own total: 5 minutes, so 50 attempts end it.
    CM::Reset();
    InstallerState::Instance().bytesWritten = 10'000'000'000;
    disk->sleeps = 0;
    EXPECT_FALSE(CM::MoveWithRetry(install / "tree", install / "moved"));
    lines = LogLines();
    // 49 sleeps add up to 100 * (1 + 2 + ... + 49) = 122500 ms, well below the 300000 ms limit, so
    // it is the bound of 50 attempts that ends the call. Nothing is slept after the last attempt,
    // hence 49 sleeps.
    ASSERT_EQ(lines.size(), 50u);
    EXPECT_EQ(disk->sleeps, 49);
    EXPECT_EQ(lines[49], "Failed to move " + (install / "tree") + " to " + (install / "moved") + ".  (50 attempt(s) in 122500ms)");
}

TEST_F(RetryTest, ElevatedAgentAnswers)
{
    // Each direct attempt fails, so the outcome of a row depends on the agent's answer alone.
    disk->failDeleteGlob = "*";
    disk->failMoveGlob = "*";
    // Each answer must settle the call with one command and no retry. A declined request fails the
    // run without a log line, a disabled agent fails it with one, and "done" counts as success.
    // The agent's answer is canned and nothing on the disk changes, so later rows can use "f" and
    // "tree" again.
    struct Case {
        const char* what;
        int answer;
        std::function<bool()> call;
        bool result;
        const char* line; // the only log line, "" for none
        bool failsRun;
    } cases[] = {
        {"declined delete", Admin::kResultCanceled, [&] { return CM::DeleteWithRetry(install / "f"); }, false, "", true},
        {"disabled delete", Admin::kResultDisabled, [&] { return CM::DeleteWithRetry(install / "tree"); }, false,
         "Failed to delete %s/tree.  (SecondLogin disabled)", true},
        {"disabled move", Admin::kResultDisabled, [&] { return CM::MoveWithRetry(install / "f", install / "g"); }, false,
         "Failed to move %s/f to %s/g.  (SecondLogin Disabled)", true},
        {"done folder delete", Admin::kResultDone, [&] { return CM::DeleteWithRetry(install / "tree"); }, true, "", false},
        {"done move", Admin::kResultDone, [&] { return CM::MoveWithRetry(install / "f", install / "g"); }, true, "", false},
    };
    for (const Case& c : cases) {
        Admin::SetCommandResult(c.answer);
        Admin::ResetCommandCount();
        // A row that fails the run leaves this flag set, which would spoil the next row that
        // expects false.
        InstallerEngine::Instance().failed.store(false);
        EXPECT_EQ(c.call(), c.result) << c.what;
        EXPECT_EQ(Admin::GetCommandCount(), 1u) << c.what;
        EXPECT_EQ(InstallerEngine::Instance().IsFailed(), c.failsRun) << c.what;
        const std::vector<std::string> lines = LogLines();
        std::string expected = c.line;
        // Puts the install folder in place of each %s; the move line has two.
        for (size_t at; (at = expected.find("%s")) != std::string::npos;)
            expected.replace(at, 2, install.Path().string());
        EXPECT_EQ(lines.empty() ? std::string() : lines[0], expected) << c.what;
        // The comparison above sees only the first line, so this catches a second one.
        EXPECT_LE(lines.size(), 1u) << c.what;
    }
}

TEST_F(RetryTest, TheElevatedAgentIsNeverAskedAboutUncheckedPaths)
{
    TempFolder outside;
    WriteFile(outside / "x", "x");
    // Makes install/Data a link to a folder outside the install, so a path can look as if it lies
    // inside and still lead out.
    ASSERT_EQ(symlink(outside.Path().c_str(), (install / "Data").c_str()), 0);
    disk->failDeleteGlob = "*";
    disk->failMoveGlob = "*";
    // If the agent were asked, this answer would make the calls return true. The false results and
    // the count of 0 together show that the path check comes before the request.
    Admin::SetCommandResult(Admin::kResultDone);
    EXPECT_FALSE(CM::DeleteWithRetry(outside / "x"));
    EXPECT_FALSE(CM::DeleteWithRetry(install / "Data"));                     // a link, not its target
    EXPECT_FALSE(CM::MoveWithRetry(install / "f", outside / "y"));          // a target outside the roots
    EXPECT_FALSE(CM::MoveWithRetry(install / "f", install / "Data/y"));     // a target behind a link
    EXPECT_EQ(Admin::GetCommandCount(), 0u);
    EXPECT_TRUE(fs::exists(outside / "x"));
}

// ---- Journal and recovery

// Ends the process at the n-th disk change after it is armed, as a kill would.
class CrashingDisk : public Transaction::FileSystem {
public:
    // The tick comes before the change, here and in the other overrides, so a kill at step n
    // leaves exactly n changes on the disk.
    bool Rename(const std::string& from, const std::string& to, bool noReplace) override
    {
        Tick();
        return FileSystem::Rename(from, to, noReplace);
    }
    bool Unlink(const std::string& path) override
    {
        Tick();
        return FileSystem::Unlink(path);
    }
    bool RemoveTree(const std::string& path) override
    {
        Tick();
        return FileSystem::RemoveTree(path);
    }
    // Negative means disarmed: changes pass through uncounted.
    int countdown = -1;

private:
    void Tick()
    {
        // With a countdown of 2, two changes go through and the third ends the process.
        if (countdown >= 0 && countdown-- == 0)
            _exit(7);
    }
};

// The journal gets a folder of its own outside the install tree, so snapshots of the tree compare
// product files only.
class RecoveryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        CM::Reset();
        InstallerState::Instance().Reset();
        InstallerState::Instance().installPath = install.Path().string();
        CM::SetJournalFolder(state.Path().string());
        Transaction::SetFileSystem(nullptr);
        Admin::SetCommandResult(Admin::kResultFailed);
    }
    void TearDown() override
    {
        CM::SetJournalFolder("");
        Transaction::SetFileSystem(nullptr);
        Admin::SetCommandResult(Admin::kResultDisabled);
        CM::Reset();
        InstallerState::Instance().Reset();
    }
    void MakeOldTree()
    {
        // Removes the install root as well, so nothing from an earlier round, such as a leftover
        // working file, can reach the next snapshot.
        fs::remove_all(install.Path());
        fs::create_directories(install / "keep");
        fs::create_directories(install / "tree/sub");
        fs::create_directories(install / "wipe/in");
        WriteFile(install / "keep/a", "old a");
        WriteFile(install / "keep/b", "old b");
        WriteFile(install / "gone", "gone");
        WriteFile(install / "tree/sub/t", "t");
        WriteFile(install / "wipe/in/w", "w");
    }
    // Registers and stages the change and writes the new bytes; the commit is left to the caller.
    void Stage()
    {
        const UninstallInfo* normal = &UninstallInfo::NormalRecord();
        const ConflictResolution& replace = ConflictResolution::ReplaceOwned();
        // A failing ASSERT in this helper leaves only the helper; the calling test carries on.
        ASSERT_EQ(CM::AddFile(1, install / "keep/a", normal, replace, false).code, SUCCESS);
        ASSERT_EQ(CM::AddFile(1, install / "new/deep/n", normal, replace, false).code, SUCCESS);
        ASSERT_EQ(CM::DeleteFile(1, install / "gone").code, SUCCESS);
        ASSERT_EQ(CM::DeleteFolder(1, install / "tree").code, SUCCESS);
        // This step may report a warning, so anything up to WARNING is accepted.
        ASSERT_TRUE(CM::AddFolder(1, install / "wipe", normal, replace, false, true).code <= WARNING);
        ASSERT_EQ(CM::AddFile(2, install / "keep/b", normal, replace, false).code, SUCCESS);
        InstallerStatusList errors;
        ASSERT_EQ(CM::CreateAllObjects(errors).code, SUCCESS);
        // The new bytes go to the working name that GetTargetPath returns, not to the final path,
        // which keeps the old tree readable until the commit. This works only after
        // CreateAllObjects has made the objects.
        WriteFile(ToPosixPath(CM::GetTargetPath(1, install / "keep/a")), "new a");
        WriteFile(ToPosixPath(CM::GetTargetPath(1, install / "new/deep/n")), "new n");
        WriteFile(ToPosixPath(CM::GetTargetPath(2, install / "keep/b")), "new b");
    }
    std::string Snapshot() { return InstallerTest::TreeSnapshot(install.Path()); }

    TempFolder install;
    TempFolder state;
};

// An undisturbed commit first supplies the expected new tree. The loop then stages the same change
// again and again, kills a child at disk change 0, 1, 2 and so on, and lets the parent recover. It
// ends once a child gets through the whole commit.
TEST_F(RecoveryTest, AKillAnywhereInTheCommitRecoversTheOldOrTheNewTree)
{
    MakeOldTree();
    const std::string before = Snapshot();
    Stage();
    ASSERT_TRUE(CM::ResolveConflicts(*std::make_unique<InstallerStatusList>()));
    const std::string after = Snapshot();
    // If the two trees were equal, each recovery would match and the test would prove nothing.
    ASSERT_NE(before, after);
    EXPECT_FALSE(fs::exists(Transaction::JournalPath(state.Path().string())));

    int oldSeen = 0, newSeen = 0;
    for (int step = 0;; ++step) {
        CM::Reset();
        MakeOldTree();
        Stage();
        auto crashing = std::make_shared<CrashingDisk>();
        // Installed after staging, so the countdown covers only changes made by the commit, and
        // before the fork, so the child inherits it.
        Transaction::SetFileSystem(crashing);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Armed in the child only. Memory is separate after the fork, so the parent's copy
            // stays disarmed.
            crashing->countdown = step;
            InstallerStatusList errors;
            (void)CM::ResolveConflicts(errors);
            // The child must not return into the test framework: its fixture would be torn down
            // and remove the temporary folders the parent still needs.
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        Transaction::SetFileSystem(nullptr);
        // Drops the staging records held in memory, as a newly started process would have none.
        // Recovery then has to work from the journal and the disk.
        CM::Reset();
        InstallerState::Instance().installPath = install.Path().string();
        EXPECT_EQ(CM::RecoverInterruptedCommit().code, SUCCESS) << step;
        const std::string recovered = Snapshot();
        EXPECT_TRUE(recovered == before || recovered == after) << "step " << step << ":\n" << recovered;
        // The comparison adds 1 or 0, so these count how many rounds ended in each tree.
        oldSeen += recovered == before;
        newSeen += recovered == after;
        EXPECT_FALSE(fs::exists(Transaction::JournalPath(state.Path().string()))) << step;
        // Exit code 0 means the step lies beyond the last disk change. The checks above have
        // already run for this round too, so recovery after a complete commit is covered.
        if (WEXITSTATUS(status) == 0)
            break;
        // Stops the loop if the child never reaches a clean exit.
        ASSERT_LT(step, 100);
    }
    EXPECT_GT(oldSeen, 2);
    // The final, unkilled round accounts for one new tree, so more than one requires at least one
    // killed commit to have been rolled forward.
    EXPECT_GT(newSeen, 1);
}

TEST_F(RecoveryTest, JournalIsPrivateAndAFailedCommitLeavesNone)
{
    MakeOldTree();
    const std::string before = Snapshot();
    Stage();
    struct stat info {};
    // Staging alone has already written the journal, so a kill before the commit can be recovered
    // as well.
    ASSERT_EQ(stat(Transaction::JournalPath(state.Path().string()).c_str(), &info), 0);
    // The mask drops the file type bits; 0600 leaves read and write to the owner only.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    Transaction::Journal journal;
    ASSERT_TRUE(Transaction::ReadJournal(state.Path().string(), journal));
    EXPECT_EQ(journal.state, Transaction::Journal::State::Staging);
    EXPECT_EQ(journal.made.size(), 5u); // keep/a, new, new/deep, new/deep/n, keep/b's working names

    auto failing = std::make_shared<Transaction::FailingFileSystem>(std::make_shared<Transaction::FileSystem>());
    // Matches the working name of the new folder "new/deep", so the commit breaks off at that move
    // while other changes are already registered.
    failing->failMoveGlob = "*/deep.temp";
    failing->virtualTime = true;
    Transaction::SetFileSystem(failing);
    InstallerStatusList errors;
    EXPECT_FALSE(CM::ResolveConflicts(errors));
    // After the failed commit the journal is still there, with its planned moves and deletions. It
    // goes only when UncreateAllObjects has put the old tree back.
    ASSERT_TRUE(Transaction::ReadJournal(state.Path().string(), journal));
    EXPECT_EQ(journal.state, Transaction::Journal::State::Moving);
    EXPECT_FALSE(journal.moves.empty());
    EXPECT_FALSE(journal.deletions.empty());
    EXPECT_EQ(CM::UncreateAllObjects(errors).code, SUCCESS);
    EXPECT_EQ(Snapshot(), before);
    EXPECT_FALSE(fs::exists(Transaction::JournalPath(state.Path().string())));
}

TEST(CommitJournalTest, PathsWithSeparatorBytesRoundTripAndTornFilesAreRefused)
{
    TempFolder state;
    Transaction::Journal journal;
    journal.state = Transaction::Journal::State::Renamed;
    // Newline, tab, carriage return and percent must all survive the file format. "/z%25" is the
    // telling case: it has to come back unchanged, so a reader that unescaped a percent sign the
    // writer had not escaped would return "/z%".
    journal.made = {"/a/with\nline", "/b/100%\tdone"};
    journal.moves = {{"/x\ty", "/z%25"}};
    journal.deletions = {"/d\r"};
    ASSERT_TRUE(Transaction::WriteJournal(state.Path().string(), journal));
    Transaction::Journal read;
    ASSERT_TRUE(Transaction::ReadJournal(state.Path().string(), read));
    EXPECT_EQ(read.state, journal.state);
    EXPECT_EQ(read.made, journal.made);
    EXPECT_EQ(read.moves, journal.moves);
    EXPECT_EQ(read.deletions, journal.deletions);

    const std::string text = ReadFile(Transaction::JournalPath(state.Path().string()));
    // Cutting off the last four bytes imitates a write that was interrupted. ReadJournal must
    // refuse such a file as a whole, since acting on part of a journal could leave a tree that is
    // neither old nor new.
    WriteFile(Transaction::JournalPath(state.Path().string()), text.substr(0, text.size() - 4));
    EXPECT_FALSE(Transaction::ReadJournal(state.Path().string(), read));
}

} // namespace
