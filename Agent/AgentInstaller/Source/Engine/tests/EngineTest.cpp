/*
 * Exercises the installer engine inside one process: the passes over an operation list, the state
 * they share, the script's block operations, the install location and system checks, and whole
 * runs on the install thread. The engine, the state, the conditions, the symbol tables and the log
 * are process-wide, so the fixture resets them around each test. The pass tests put operations
 * with preset answers through the real pass functions and then read what ran, which errors were
 * collected and whether the engine is marked failed. The run tests write a script to a temporary
 * folder, let PrepareInstall load it, and wait for the thread before they look at the results.
 */
#include "../../ScriptModel/tests/InstallerTestSupport.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerServices.h"
#include "Engine/InstallerState.h"
#include "Operations/Operations.h"
#include "Pipeline/InstallerFiles.h"
#include "ProductRules/DataSources.h"
#include "ProductRules/InstallLog.h"
#include "ProductRules/InstallerProgress.h"
#include "ProductRules/ProductSpecific.h"
#include "ProductRules/ProductTables.h"
#include "ScriptModel/Conditions.h"
#include "ScriptModel/FileListParser.h"
#include "ScriptModel/InstallerParameters.h"
#include "ScriptModel/InstallerText.h"
#include "ScriptModel/InstallerUIState.h"
#include "ScriptModel/SymbolTable.h"
#include "System/File.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/statvfs.h>

using InstallerTest::TempFolder;
using InstallerTest::WriteFile;

namespace {

// An operation whose steps answer what the test sets and record what ran.
class TestOperation final : public FileOperation {
public:
    const char* ClassName() const override { return "TestOperation"; }
    // Validate and Execute answer the same result, so one preset error can be tried in either
    // pass.
    InstallerStatus Validate() override { return result; }
    // Copies the preset numbers on each call, because normalizing overwrites weight while
    // sizeWeight must keep what the test set. It succeeds even when result holds an error.
    InstallerStatus CalculateDiskSpaceAndInstallDuration() override
    {
        weight = sizeWeight;
        diskSpace = sizeBytes;
        return InstallerStatus();
    }
    InstallerStatus Execute() override
    {
        ++executed;
        // Read inside the step, so the number covers only the waits made before Execute, not the
        // one that may follow it.
        waitsBefore = InstallerState::Instance().Jobs().WaitCount();
        return result;
    }
    uint32_t GetJobWaitFlags() const override { return waitFlags; }

    InstallerStatus result;
    float sizeWeight = 0;
    uint64_t sizeBytes = 0;
    // By default the execute pass waits for jobs before this step and not after it.
    uint32_t waitFlags = 2;
    int executed = 0;
    uint32_t waitsBefore = 0;
};

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetInstallerGlobals();
        Conditions::ClearAll();
        ClearInstallerParameters();
        InstallerLocalizationTable().Clear();
        ProductDataTable().Clear();
        MainSymbols().Clear();
        ResetInstallerUIState();
        InstallLog::Instance().SetFileName("");
        // When left on, this flag makes FindInstall skip its free space check, so each test starts
        // with it off.
        InstallerState::Instance().rebaseline = false;
    }
    // Removes what a test may have installed process-wide: the unpack override, the requested path
    // and the product rules.
    void TearDown() override
    {
        ResetInstallerGlobals();
        SetBuildInstallCDSearchPathsOverride(nullptr);
        SetRequestedInstallPath("");
        SetCurrentProductRules(nullptr);
    }

    // The list owns the operation. The reference is taken before the move and stays valid as long
    // as the list keeps the operation, since the move hands over the pointer and not the object.
    TestOperation& Add(OperationList& list)
    {
        auto op = std::make_unique<TestOperation>();
        TestOperation& ref = *op;
        list.Add(std::move(op));
        return ref;
    }
};

// While flagsLocked is set, SetFailed and SetCanceled have no effect; once it is cleared they work
// again. The failed and canceled flags are separate, so failing does not also cancel.
TEST_F(EngineTest, FlagsFollowTheLock)
{
    InstallerEngine& engine = InstallerEngine::Instance();
    EXPECT_FALSE(engine.IsFailed());
    EXPECT_EQ(engine.loggingLevel, -1);
    // The engine's events were made with it: each passes on a signal.
    for (Vantrell::Lock::Event& event : engine.events) {
        Vantrell::Lock::EventSignal(&event);
        // A timeout of 0 only polls, so the wait returns the event because the signal came first.
        EXPECT_EQ(Vantrell::Lock::EventWaitTimeout(0, &event), &event);
    }
    engine.SetFailed();
    EXPECT_TRUE(engine.IsFailed());
    EXPECT_FALSE(engine.IsCanceled());
    // Clears the failed flag set above; otherwise the checks under the lock could not tell a
    // refused call from an old flag.
    ResetInstallerGlobals();
    engine.flagsLocked = true;
    engine.SetCanceled();
    engine.SetFailed();
    EXPECT_FALSE(engine.IsFailed());
    EXPECT_FALSE(engine.IsCanceled());
    engine.flagsLocked = false;
    engine.SetCanceled();
    EXPECT_TRUE(engine.IsCanceled());
    // No thread was started here, so this also covers releasing when there is nothing to release.
    engine.ReleaseInstallThread();
    EXPECT_EQ(engine.installThread, nullptr);
}

TEST_F(EngineTest, JobControllerLimitsAndPools)
{
    InstallerJobController& jobs = InstallerState::Instance().Jobs();
    // The jobs report into the controller's own status queue.
    ASSERT_NE(jobs.StatusData(), nullptr);
    EXPECT_EQ(jobs.StatusData()->queue, &jobs.StatusQueue());
    EXPECT_FALSE(jobs.SetJobLimits(-1, 5));
    EXPECT_FALSE(jobs.SetJobLimits(6, 5));
    EXPECT_TRUE(jobs.SetJobLimits(25, 100));
    EXPECT_EQ(jobs.lowWater, 25);
    EXPECT_EQ(jobs.highWater, 100);
    jobs.CreateWorkerPools();
    // The second call must resume the existing pools and not add more: the count stays 3, with
    // read, CPU and write at indexes 0, 1 and 2.
    jobs.CreateWorkerPools();
    EXPECT_TRUE(jobs.poolsCreated);
    EXPECT_EQ(jobs.GetPoolCount(), 3);
    EXPECT_EQ(jobs.readPool, 0);
    EXPECT_EQ(jobs.cpuPool, 1);
    EXPECT_EQ(jobs.writePool, 2);
    EXPECT_EQ(jobs.GetPendingJobCount(), 0);
}

// Covers an ordinary list, a list whose weights add up to 0 and an empty list. The expected shares
// are exact in binary floating point, so they can be compared for equality.
TEST_F(EngineTest, NormalizeWeights)
{
    struct Case {
        std::vector<float> weights;
        std::vector<float> expected;
    };
    const Case cases[] = {
        {{1, 1, 2}, {0.25f, 0.25f, 0.5f}},
        {{0, 0}, {0, 0}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        OperationList list;
        for (float w : c.weights) {
            TestOperation& op = Add(list);
            op.sizeWeight = w;
            op.sizeBytes = 10;
        }
        InstallerStatusList errors;
        ASSERT_TRUE(NormalizeInstallDurations(list, errors));
        for (size_t i = 0; i < c.weights.size(); ++i) {
            EXPECT_FALSE(std::isnan(list[i].weight));
            EXPECT_EQ(list[i].weight, c.expected[i]);
        }
        // Each operation claims 10 bytes whatever its weight, so the total shows that weightless
        // operations still count towards the disk space.
        EXPECT_EQ(GetOperationListDiskSpace(list), 10 * c.weights.size());
    }
}

// Flags 6 combine the wait before the step (2) with the wait after it (4); flags 0 ask for
// neither. The pass's own final wait happens in both cases.
TEST_F(EngineTest, JobWaitFlags)
{
    for (uint32_t flags : {6u, 0u}) {
        OperationList list;
        TestOperation& op = Add(list);
        op.waitFlags = flags;
        InstallerJobController& jobs = InstallerState::Instance().Jobs();
        // The wait counter belongs to the process-wide controller and carries over between rounds,
        // so only differences from this value are checked.
        const uint32_t start = jobs.WaitCount();
        InstallerStatusList errors;
        ASSERT_TRUE(ExecuteOperations(list, errors));
        // Before the step, after it, and the pass's final wait.
        EXPECT_EQ(op.waitsBefore - start, flags == 6 ? 1u : 0u);
        EXPECT_EQ(jobs.WaitCount() - start, flags == 6 ? 3u : 1u);
    }
}

// Runs the same failing operation with and without a nonfatal block around it. Inside the block
// the error becomes a message: the next operation runs, nothing is collected and the engine is not
// failed. Outside it the pass stops, one error is collected and the next operation does not run.
TEST_F(EngineTest, ErrorsInsideAndOutsideNonfatal)
{
    for (bool nonfatal : {true, false}) {
        OperationList list;
        if (nonfatal)
            list.Add(std::make_unique<BeginNonfatal>());
        TestOperation& failing = Add(list);
        failing.result = MakeInstallerError("broken");
        TestOperation& after = Add(list);
        if (nonfatal)
            list.Add(std::make_unique<EndNonfatal>());
        InstallerCategory category;
        category.category = 108;
        failing.result = InstallerStatus(ERROR, "broken", category);
        InstallerStatusList errors;
        EXPECT_EQ(ExecuteOperations(list, errors), nonfatal);
        EXPECT_EQ(after.executed, nonfatal ? 1 : 0);
        EXPECT_EQ(errors.size(), nonfatal ? 0u : 1u);
        EXPECT_EQ(InstallerEngine::Instance().IsFailed(), !nonfatal);
        ResetInstallerGlobals();
    }
}

// The failed flag is looked at after a step and not before it, so the first operation still runs.
// Its success is then replaced by CANCEL, which stops the pass without entering the error list.
TEST_F(EngineTest, FailedEngineGivesUncollectedCancel)
{
    OperationList list;
    TestOperation& first = Add(list);
    TestOperation& second = Add(list);
    InstallerEngine::Instance().SetFailed();
    InstallerStatusList errors;
    EXPECT_FALSE(ExecuteOperations(list, errors));
    EXPECT_EQ(first.executed, 1);
    EXPECT_EQ(second.executed, 0);
    EXPECT_TRUE(errors.empty());
    // The same rule called directly with a fresh flag: a successful status is rewritten in place
    // and the flag is set for the caller's next call.
    bool reported = false;
    InstallerStatus status;
    EXPECT_FALSE(HandleOperationResult(status, errors, reported));
    EXPECT_TRUE(reported);
    EXPECT_EQ(status.code, CANCEL);
    // SetUp emptied the localization table, so the unknown name {InstallCanceled} comes out in
    // angle brackets.
    EXPECT_EQ(status.message, "<InstallCanceled>");
}

TEST_F(EngineTest, StopPercentageEndsOnlyTheExecutePass)
{
    // Puts the stop mark at 0.5 of the run.
    SetInstallerParameter("50", 29);
    OperationList list;
    std::vector<TestOperation*> ops;
    for (float w : {0.3f, 0.3f, 0.4f}) {
        ops.push_back(&Add(list));
        ops.back()->sizeWeight = w;
    }
    InstallerStatusList errors;
    ASSERT_TRUE(NormalizeInstallDurations(list, errors));
    // The other passes run to their end even with the progress past the mark.
    InstallerProgress::SetProgress(1.0f);
    ASSERT_TRUE(ValidateOperations(list, errors));
    ASSERT_TRUE(PreflightOperations(list, errors));
    // Without this the execute pass would begin with the progress already past the mark and stop
    // after its first operation.
    InstallerProgress::Reset();
    EXPECT_FALSE(ExecuteOperations(list, errors));
    // 0.3 after the first, 0.6 after the second: the pass stops there.
    EXPECT_EQ(ops[0]->executed, 1);
    EXPECT_EQ(ops[1]->executed, 1);
    EXPECT_EQ(ops[2]->executed, 0);
    // Stopping at the mark counts as a stopped pass, so the engine is failed although no operation
    // reported an error.
    EXPECT_TRUE(InstallerEngine::Instance().IsFailed());
}

// Pushes the same job error twice and lets a different wait find it each time. What differs is the
// engine's failed flag: a failing step sets it, a failing final wait does not.
TEST_F(EngineTest, FailingFinalWaitDoesNotMarkFailed)
{
    OperationList list;
    // The default flag 2 makes the step wait before Execute, so the queued error is returned in
    // place of running the operation.
    Add(list);
    InstallerState::Instance().Jobs().StatusQueue().Push(MakeInstallerError("job broke"));
    InstallerStatusList errors;
    // The step's own wait collects the status: the pass stops and fails the engine.
    EXPECT_FALSE(ExecuteOperations(list, errors));
    EXPECT_TRUE(InstallerEngine::Instance().IsFailed());
    // A failed flag left from the first half would turn the second half's result into a cancel.
    ResetInstallerGlobals();

    OperationList unwaited;
    TestOperation& op = Add(unwaited);
    // Without flags the step does not wait. The operation runs, and only the final wait of the
    // pass meets the queued error.
    op.waitFlags = 0;
    InstallerState::Instance().Jobs().StatusQueue().Push(MakeInstallerError("job broke"));
    errors.clear();
    EXPECT_FALSE(ExecuteOperations(unwaited, errors));
    EXPECT_EQ(op.executed, 1);
    EXPECT_FALSE(InstallerEngine::Instance().IsFailed());
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, "job broke");
}

// The operations keep the pass number and the target folder current in the shared state, and they
// must do so alike in validation, conflict check and execution. The test calls the steps directly
// and compares what was recorded after each one.
TEST_F(EngineTest, PassNumbersAndFolders)
{
    TempFolder folder;
    const std::string script = folder / "s.xml";
    WriteFile(script, "<install><pass/><target location=\"user\"><target location=\"root\"></target>"
                      "<log message=\"x\"/></target><pass/><base path=\"Data\\\"/></install>");
    OperationList list;
    ASSERT_EQ(LoadFileList(script, list).code, SUCCESS);
    InstallerState& state = InstallerState::Instance();
    // Record the pass number and target folder each operation sees, in every pass.
    std::vector<std::pair<uint32_t, std::string>> seen[3];
    for (int pass = 0; pass < 3; ++pass) {
        state.installPath = "/inst\\";
        for (size_t i = 0; i < list.Size(); ++i) {
            // The returned statuses are dropped, because only the effect on the state is compared.
            if (pass == 0)
                (void)list[i].Validate();
            else if (pass == 1)
                (void)list[i].ConflictCheck();
            else
                (void)list[i].Execute();
            seen[pass].emplace_back(state.passNumber, state.targetPath);
        }
        // Takes the pass number back to 0, so the next round counts from the beginning as RunPass
        // arranges for the real passes.
        state.CloseAllArchives();
        EXPECT_EQ(state.passNumber, 0u);
    }
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(seen[0], seen[2]);
    // BeginInstall, OpenPass (install), OpenPass, target user, target root, close, log, close,
    // OpenPass, base, close base, FinishInstall.
    std::vector<uint32_t> passes;
    for (const auto& [pass, target] : seen[0])
        passes.push_back(pass);
    // "install" opens a pass of its own before the two "pass" elements.
    EXPECT_EQ(passes, (std::vector<uint32_t>{0, 1, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3}));
    // The nested target empties the folder; the outer one is not restored.
    bool sawUser = false;
    bool emptiedAfterUser = false;
    // An empty folder counts only after the user folder was seen, since the folder is also empty
    // before the first target opens.
    for (const auto& [pass, target] : seen[0]) {
        if (target == "/inst\\")
            sawUser = true;
        else if (sawUser && target.empty())
            emptiedAfterUser = true;
    }
    EXPECT_TRUE(sawUser);
    EXPECT_TRUE(emptiedAfterUser);
}

// A refused attribute must leave the caller's pointer null, so no half-built operation can reach
// the list.
TEST_F(EngineTest, PassElementRefusesAttributes)
{
    OperationPtr op;
    const char* attributes[] = {"x", "1", nullptr};
    const InstallerStatus status = OpenPass::Create(op, attributes);
    EXPECT_EQ(status.code, ERROR);
    EXPECT_EQ(status.message, "Unrecognized attribute. <ContactTechSupport> (OpenPass::Create)");
    EXPECT_EQ(op, nullptr);
}

// Maps each location keyword to the folder that Execute puts into targetPath. The desktop and data
// folders are steered through the XDG environment variables, so the expected values do not depend
// on the machine.
TEST_F(EngineTest, Locations)
{
    TempFolder home;
    const std::string desktop = home / "Desk";
    const std::string data = home / "data";
    // The folders have to exist, because a missing one takes the fallback that is tested further
    // down.
    mkdir(desktop.c_str(), 0755);
    mkdir(data.c_str(), 0755);
    mkdir((data + "/Vantrell").c_str(), 0755);
    setenv("XDG_DESKTOP_DIR", desktop.c_str(), 1);
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    InstallerState& state = InstallerState::Instance();
    state.installPath = "/games/x\\";
    state.uninstallFolder = "/games/x\\Uninstall\\";
    const std::string desktopWin = ToWindowsPath(desktop) + "\\";
    const std::pair<const char*, std::string> cases[] = {
        {"root", ""},
        {"user", state.installPath},
        {"uninstall", state.uninstallFolder},
        {"desktop", desktopWin},
        {"start_menu", state.installPath},
        {"start_menu_root", state.installPath},
        {"start_menu_user", state.installPath},
        {"start_menu_user_root", state.installPath},
        {"my_documents_user", data + "\\"},
        {"appdata_user", state.installPath},
        {"appdata_common", data + "/Vantrell\\"},
    };
    // Both attribute names accept the same keywords and must lead to the same folders.
    for (const char* attribute : {"location", "destination"}) {
        for (const auto& [keyword, expected] : cases) {
            OperationPtr op;
            const char* attributes[] = {attribute, keyword, nullptr};
            ASSERT_EQ(OpenTargetPath::Create(op, attributes).code, SUCCESS) << keyword;
            // A leftover value shows that Execute really writes the path, above all for "root",
            // which has to empty it.
            state.targetPath = "stale";
            EXPECT_EQ(op->Execute().code, SUCCESS);
            EXPECT_EQ(state.targetPath, expected) << keyword;
        }
    }
    // Missing folders: no desktop gives "", no Application Support gives the install path.
    setenv("XDG_DESKTOP_DIR", (home / "none").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "none").c_str(), 1);
    EXPECT_EQ(GetDesktopPath(), "");
    EXPECT_EQ(GetUserApplicationSupportPath(), state.installPath);
    EXPECT_EQ(GetSharedDataPath(), state.installPath);
    // The environment is shared by the whole process, so later tests must not inherit the missing
    // folders.
    unsetenv("XDG_DESKTOP_DIR");
    unsetenv("XDG_DATA_HOME");

    OperationPtr op;
    const char* bad[] = {"location", "moon", nullptr};
    EXPECT_EQ(OpenSourcePath::Create(op, bad).message, "Unrecognized location \"moon\". (OpenSourceOrTargetPath::SetLocation)");
    const char* none[] = {nullptr};
    // Create accepts an operation without a location. The omission is reported by Validate, and
    // Execute refuses it as well with a message of its own.
    ASSERT_EQ(OpenSourcePath::Create(op, none).code, SUCCESS);
    EXPECT_EQ(op->Validate().message, "Location not specified. <ContactTechSupport> (OpenSourceOrTargetPath::Validate)");
    EXPECT_EQ(op->Execute().message, "Unknown target location. (OpenSourceOrTargetPath::InternalExecute)");
}

TEST_F(EngineTest, BlockOperations)
{
    InstallerState& state = InstallerState::Instance();
    state.installPath = "C:\\Games\\X\\";
    // Each condition selects the installer title in the log's opening line, and the null entry
    // sets no condition. The line shows the install path with forward slashes although the state
    // holds backslashes.
    const std::pair<const char*, const char*> kinds[] = {
        {nullptr, "<InstallingInstallerToC:/Games/X/On"},
        {"FullInstallQm", "<InstallingInstaller - Full InstallerToC:/Games/X/On"},
        {"24xMigrationInstallQm", "<InstallingInstaller - 2.4.x Migration InstallerTo"},
        {"MigrationInstallQm", "<InstallingInstaller - 2.x.x Migration InstallerTo"},
    };
    const std::string logFile = "/nonexistent-dir/log.txt";
    for (const auto& [condition, line] : kinds) {
        Conditions::ClearAll();
        if (condition)
            Conditions::SetCondition(condition, true);
        // The log points to a file in a folder that does not exist, so the line from Preflight
        // stays pending until the log gets a usable file below.
        InstallLog::Instance().SetFileName(logFile);
        InstallLog::Instance().Clear();
        BeginInstall begin;
        EXPECT_EQ(begin.Preflight().code, SUCCESS);
        // The only pending line is the one written; write it out to read it.
        TempFolder folder;
        InstallLog::Instance().SetFileName(folder / "log.txt");
        ASSERT_FALSE(InstallLog::Instance().IsEmpty());
        (void)InstallLog::Instance().Write();
        // Compares only the beginning of the file, because rfind with position 0 matches nowhere
        // else; the rest of the line is left open.
        EXPECT_EQ(InstallerTest::ReadFile(folder / "log.txt").rfind(line, 0), 0u) << line;
    }
    InstallLog::Instance().SetFileName("");

    FinishInstall finish;
    EXPECT_EQ(finish.ConflictCheck().code, SUCCESS);
    // The closing text is a MESSAGE, a code that HandleOperationResult logs without stopping the
    // pass or collecting it.
    EXPECT_EQ(finish.Postflight().code, MESSAGE);
    EXPECT_EQ(finish.Postflight().message, "<InstallSuccessful>");

    // Closers with nothing open.
    CloseArchive archive;
    EXPECT_EQ(archive.Execute().message, "Archive stack is unbalanced. (InstallerState::PopArchive)");
    CloseRepackTarget repack;
    // Closing a repack block clears the backup path even when no target is open.
    state.writeCacheBackupPath = "x.writeCacheBackup";
    EXPECT_EQ(repack.Execute().code, SUCCESS);
    EXPECT_EQ(state.writeCacheBackupPath, "");

    // A target that is released when its block closes, in every pass but validation.
    struct Target final : RepackTarget {
        // The counter lives outside the target, because the state destroys the target after
        // releasing it and the test still has to read the count.
        int* released;
        explicit Target(int* r) : released(r) {}
        InstallerStatus ReleaseTarget() override
        {
            ++*released;
            // A warning makes it visible that the release's status is passed on to the closing
            // operation's caller.
            return MakeInstallerWarning("late");
        }
    };
    int released = 0;
    state.SetCurrentRepackTarget(std::make_unique<Target>(&released));
    EXPECT_EQ(repack.Validate().code, SUCCESS);
    EXPECT_EQ(released, 0);
    // Closing takes no install time of its own, so the calculation must replace this 3 with 0.
    repack.weight = 3;
    EXPECT_EQ(repack.CalculateDiskSpaceAndInstallDuration().code, WARNING);
    EXPECT_EQ(repack.weight, 0);
    EXPECT_EQ(released, 1);
    EXPECT_EQ(state.GetCurrentRepackTarget(), nullptr);

    state.sourcePath = "disc";
    // The disc block sets the source path and the disc request, and its closer must clear both.
    state.SetDiscInfo({"T", "F", "N"});
    CloseCD cd;
    EXPECT_EQ(cd.Execute().code, SUCCESS);
    EXPECT_EQ(state.sourcePath, "");
    EXPECT_EQ(state.currentDisc.name, "");
    state.basePath = "Data\\";
    CloseBasePath base;
    EXPECT_EQ(base.Execute().code, SUCCESS);
    EXPECT_EQ(state.basePath, "");
}

// BeginNonfatal raises the depth only when it executes. In the validate pass the block has no
// effect, so the error between its ends is collected and stops the pass.
TEST_F(EngineTest, NonfatalCoversOnlyTheExecuteSteps)
{
    OperationList list;
    list.Add(std::make_unique<BeginNonfatal>());
    TestOperation& failing = Add(list);
    failing.result = MakeInstallerError("conflict");
    list.Add(std::make_unique<EndNonfatal>());
    InstallerStatusList errors;
    EXPECT_FALSE(ValidateOperations(list, errors));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, ERROR);
}

// ---- State

TEST_F(EngineTest, ArchiveStacks)
{
    TempFolder folder;
    InstallerState& state = InstallerState::Instance();
    // Popping with nothing open is an error and not a silent success, and a repeated pop answers
    // the same.
    EXPECT_EQ(state.PopArchive().message, "Archive stack is unbalanced. (InstallerState::PopArchive)");
    EXPECT_EQ(state.PopArchive().category, 111u);

    uint64_t handles[2] = {};
    for (int i = 0; i < 2; ++i) {
        const std::string path = folder / ("a" + std::to_string(i) + ".tsr");
        ASSERT_TRUE(InstallerTest::MakeArchive(path, {{"m", "x"}}));
        ASSERT_TRUE(SFileOpenArchive(path.c_str(), 100, 0, &handles[i]));
    }
    // The counter is raised before each push, so the two entries get different orders, 6001 and
    // then 6002.
    state.NextPriority();
    state.PushArchive(3, handles[0]);
    state.NextPriority();
    // The later archive goes to the lower channel. That it is the top one shows that the push
    // order decides across channels and not the channel number.
    state.PushArchive(1, handles[1]);
    EXPECT_EQ(state.GetTopArchive()->handle, handles[1]);
    EXPECT_EQ(state.PopArchive().code, SUCCESS);
    EXPECT_EQ(state.GetTopArchive()->handle, handles[0]);
    EXPECT_EQ(state.PopArchive().code, SUCCESS);
    EXPECT_EQ(state.GetTopArchive(), nullptr);
    // Popping also closes the archive, so its handle no longer leads to a file name.
    EXPECT_EQ(GetFileNameForArchiveHandle(handles[0]), "<unknown>");

    // An entry with handle 0 takes part in the stack like any other, but there is no archive to
    // close.
    state.PushArchive(2, 0);
    EXPECT_EQ(state.PopArchive().code, SUCCESS);

    // Reuse archives of a path are closed and forgotten; the name is compared in '/' form,
    // without regard to case.
    const std::string path = folder / "a0.tsr";
    uint64_t reuse = 0;
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 100, 0, &reuse));
    state.AddReuseArchive(reuse);
    state.ForgetClosedArchives(ToWindowsPath(folder.Path().string()) + "\\A0.TSR");
    EXPECT_FALSE(state.HasReuseArchives());
    EXPECT_EQ(GetFileNameForArchiveHandle(reuse), "<unknown>");
}

TEST_F(EngineTest, ArchivesForChannelOrderAndCache)
{
    InstallerState& state = InstallerState::Instance();
    // Zero handles: the lists are what is tested, nothing is closed.
    state.PushArchive(2, 0);
    state.AddReuseArchive(0);
    state.AddPatchArchive(0);
    // Asks the state again on each call, so every comparison sees the list as it is after the
    // latest change.
    auto orders = [&](int channel) {
        std::vector<int32_t> result;
        for (const ArchiveEntry* entry : state.GetArchivesForChannel(channel))
            result.push_back(entry->order);
        return result;
    };
    // Reuse archives (-1) come first, then patch archives (-2), then the channel's own entry,
    // which carries the starting priority 6000.
    EXPECT_EQ(orders(2), (std::vector<int32_t>{-1, -2, 6000}));
    const auto* cached = &state.GetArchivesForChannel(2);
    state.PushArchive(5, 0);
    // The push went to channel 5 and must not show up in channel 2's list.
    EXPECT_EQ(orders(2).size(), 3u);
    state.NextPriority();
    state.PushArchive(2, 0);
    EXPECT_EQ(orders(2), (std::vector<int32_t>{-1, -2, 6000, 6001}));
    state.AddPatchArchive(0);
    // Adding a patch archive after the list was cached has to rebuild it, and the new entry
    // belongs before the channel's entries, not at the end.
    EXPECT_EQ(orders(2), (std::vector<int32_t>{-1, -2, -2, 6000, 6001}));
    // The state refills one vector for all channels. A caller has to finish with the returned list
    // before asking for another channel or changing an archive list.
    EXPECT_EQ(cached, &state.GetArchivesForChannel(2));
    // The entry on channel 5 was pushed before the counter was raised, so it still has 6000.
    EXPECT_EQ(orders(5), (std::vector<int32_t>{-1, -2, -2, 6000}));
}

// The derived path puts ".patch" before the file's extension, or at the end when the file has
// none. The dot in the folder "/a.b" must not be taken for an extension, and backslashes come out
// as forward slashes.
TEST_F(EngineTest, PatchPathsAndReset)
{
    InstallerState& state = InstallerState::Instance();
    const std::pair<const char*, const char*> cases[] = {
        {"C:\\dir\\x.exe", "C:/dir/x.patch.exe"},
        {"/a.b/name", "/a.b/name.patch"},
    };
    for (const auto& [path, derived] : cases) {
        state.SetPatchFilePath(path);
        EXPECT_EQ(state.derivedPatchPath, derived);
    }
    state.SetPatchFilePath(nullptr);
    EXPECT_EQ(state.patchFilePath, "");
    EXPECT_EQ(state.derivedPatchPath, "");

    EXPECT_TRUE(state.HasLanguage("deDE"));
    state.NextPriority();
    state.passNumber = 4;
    state.installPath = "x";
    state.EnterNonfatalBlock();
    // Reset has to bring the nonfatal depth back to 0 although the block was never left; otherwise
    // later errors would be softened to messages.
    state.Reset();
    EXPECT_EQ(state.priority, 6000);
    EXPECT_EQ(state.passNumber, 0u);
    EXPECT_EQ(state.installPath, "");
    EXPECT_FALSE(state.IsInNonfatalBlock());
}

// ---- Install location

class FindInstallRules final : public BaseProductSpecific {
public:
    // Names the application whose presence in a folder makes FindInstall accept it as an existing
    // install.
    FindInstallRules() { SetApplicationName("Game.app"); }
};

// A folder counts as an install when the product's application is in it. FindInstall then uses up
// the FindInstall condition, sets OptionsChanged, and stores the path with a trailing slash in
// both the symbol and the state.
TEST_F(EngineTest, FindInstallRecognisesAnExistingInstall)
{
    TempFolder folder;
    mkdir((folder / "Game.app").c_str(), 0755);
    WriteFile(folder / "InstallerFileList.xml", "<install><log message=\"x\"/></install>");
    SetCurrentProductRules(std::make_unique<FindInstallRules>());
    InstallerEngine& engine = InstallerEngine::Instance();

    Conditions::SetCondition("FindInstall", true);
    const std::string path = folder.Path().string();
    ASSERT_TRUE(engine.FindInstall(path));
    EXPECT_FALSE(Conditions::TestCondition("FindInstall"));
    EXPECT_TRUE(Conditions::TestCondition("OptionsChanged"));
    EXPECT_EQ(MainSymbols().Substitute("{OriginalInstallPath}"), path + "/");
    EXPECT_EQ(InstallerState::Instance().installPath, path + "/");

    // With no application there, the install path stays.
    InstallerState::Instance().installPath = "kept";
    Conditions::SetCondition("FindInstall", true);
    // The path now points into the application folder, which does not contain another one. The
    // call still succeeds, as a folder without an install is allowed.
    ASSERT_TRUE(engine.FindInstall(folder / "Game.app"));
    EXPECT_EQ(InstallerState::Instance().installPath, "kept");
}

// A prepared script is kept from one run to the next, and finding an install is what causes it to
// be loaded again. The operation count tells the two cases apart, since the rewritten script has
// one more element.
TEST_F(EngineTest, FoundInstallReloadsTheScript)
{
    TempFolder folder;
    mkdir((folder / "Game.app").c_str(), 0755);
    WriteFile(folder / "InstallerFileList.xml", "<install/>");
    SetInstallerDataSource(folder.Path().string());
    SetCurrentProductRules(std::make_unique<FindInstallRules>());
    SetRequestedInstallPath(folder.Path().string());
    InstallerEngine& engine = InstallerEngine::Instance();
    auto run = [&] {
        // A failed ASSERT returns only from this lambda, which is why it has no result; the wait
        // and the release are then skipped.
        ASSERT_TRUE(engine.PrepareInstall(""));
        engine.WaitForInstallThread();
        engine.ReleaseInstallThread();
    };
    run();
    const size_t first = engine.operations.Size();
    WriteFile(folder / "InstallerFileList.xml", "<install><log message=\"x\"/></install>");
    run();
    // The file has changed, but nothing asked for a reload, so the old list is used again.
    EXPECT_EQ(engine.operations.Size(), first);
    Conditions::SetCondition("FindInstall", true);
    // This run finds the install and sets OptionsChanged; the count is checked after the following
    // run, which has the new script loaded.
    run();
    EXPECT_TRUE(Conditions::TestCondition("OptionsChanged"));
    run();
    EXPECT_EQ(engine.operations.Size(), first + 1);
    SetInstallerDataSource("");
}

TEST_F(EngineTest, FindInstallChecksSpace)
{
    TempFolder folder;
    InstallerEngine& engine = InstallerEngine::Instance();
    std::string reported;
    // The listener holds a reference to a local string, so it has to be removed before the test
    // returns.
    SetInstallerReportListener([&](const std::string& text) { reported += text; });
    // About 10 to the 17th bytes: more than the test's disk has free, yet still within 64 bits, so
    // the number is used as written.
    ProductDataTable().SetSymbol("RequiredSpace", "99999999999999999");
    EXPECT_FALSE(engine.FindInstall(folder / "new"));
    EXPECT_NE(reported.find("CertainDiskHas"), std::string::npos);
    // In rebaseline mode the same impossible requirement is passed over.
    InstallerState::Instance().rebaseline = true;
    EXPECT_TRUE(engine.FindInstall(folder / "new"));
    InstallerState::Instance().rebaseline = false;
    SetInstallerReportListener(nullptr);

    // Only a plain decimal number that fits in 64 bits is taken. The other texts fall back to the
    // 7 bytes of the operation list: a fraction with a unit, no text, a number above the 64-bit
    // maximum of about 1.8 times 10 to the 19th, and a negative number.
    const std::pair<const char*, uint64_t> values[] = {{"1500000000", 1500000000ull}, {"1.5GB", 7}, {"", 7},
                                                       {"99999999999999999999", 7}, {"-1", 7}};
    auto op = std::make_unique<TestOperation>();
    op->sizeBytes = 7;
    (void)op->CalculateDiskSpaceAndInstallDuration();
    engine.operations.Add(std::move(op));
    for (const auto& [text, bytes] : values) {
        InstallLog::Instance().Clear();
        ProductDataTable().SetSymbol("RequiredSpace", text);
        EXPECT_EQ(engine.GetRequiredSpace(), bytes) << text;
        // Each fallback leaves a line in the log, while an accepted number leaves it empty.
        EXPECT_EQ(InstallLog::Instance().IsEmpty(), bytes != 7) << text;
    }
}

TEST_F(EngineTest, FreeSpaceShortfall)
{
    TempFolder folder;
    const std::string path = folder / "a/b/c";
    // None of a, b and c exists, so the search climbs up to the temporary folder. A relative path
    // without any existing part ends at ".".
    EXPECT_EQ(FindExistingAncestor(path), folder.Path().string());
    EXPECT_EQ(FindExistingAncestor("/"), "/");
    EXPECT_EQ(FindExistingAncestor("no-such-folder-here/x"), ".");
    struct statvfs volume {};
    ASSERT_EQ(statvfs(folder.Path().c_str(), &volume), 0);
    // f_bavail counts the blocks open to ordinary users, in units of f_frsize.
    const uint64_t free = static_cast<uint64_t>(volume.f_bavail) * volume.f_frsize;
    // Asking for 2 to the 40th bytes more than is free makes that amount the expected shortfall,
    // which the status carries as a number in its detail text.
    const uint64_t required = free + (1ull << 40);
    const InstallerStatus status = CheckFreeDiskSpace(path, "Game", "{CertainDiskHas%sButNeeds%sToInstall%s}", required);
    EXPECT_EQ(status.code, ERROR);
    EXPECT_EQ(status.category, 105u);
    const long long shortfall = std::atoll(status.detail.c_str());
    // Within what the disk may drift while the test runs.
    EXPECT_NEAR(static_cast<double>(shortfall), static_cast<double>(1ull << 40), 1e9);
    EXPECT_EQ(CheckFreeDiskSpace(path, "Game", "{X}", 1).code, SUCCESS);
}

// A system folder is matched without regard to case or slash direction, and only as a whole name
// at the start of the path: "/usr" and "/USR/x" are refused, while "/usrx" and "/opt/usr/x" are
// accepted.
TEST_F(EngineTest, SystemFolderRefused)
{
    const std::pair<const char*, bool> cases[] = {
        {"/usr/x", true}, {"/USR/x", true}, {"/usr", true}, {"\\etc\\games\\", true},
        {"/usrx", false}, {"/opt/usr/x", false}, {"", false},
    };
    for (const auto& [path, refused] : cases) {
        const InstallerStatus status = InstallerCanInstallToPath(path);
        EXPECT_EQ(status.code == ERROR && status.message == "<CannotInstallInSystemDirectory>", refused) << path;
        if (!refused) {
            EXPECT_EQ(status.code, SUCCESS) << path;
        }
    }
}

// The supported versions form a list separated by colons, and the record receives the entry that
// applies to the running system. System 10.6.2 takes 10,6,3 from "10,5:10,6,3", while 10.7.0 has
// no entry of its own there and takes 10,5.
TEST_F(EngineTest, OSRequirements)
{
    struct Case {
        const char* os;
        const char* supported;
        InstallerOSVersion record;
    };
    auto version = [](int a, int b, int c) {
        InstallerOSVersion v;
        v.value[0] = a;
        v.value[1] = b;
        v.value[2] = c;
        return v;
    };
    const Case cases[] = {
        {"10.6.2", "10,5:10,6,3", version(10, 6, 3)},
        {"10.7.0", "10,5:10,6,3", version(10, 5, 0)},
        {"10.4.11", "10,4,11 label", version(10, 4, 11)},
        {"10.6.0", "10,5,8:10,6", version(10, 6, 8)},
        {"10.6.0", "", version(99, 99, 0)},
    };
    for (const auto& c : cases) {
        setenv("VANTRELL_OS_VERSION", c.os, 1);
        InstallerOSVersion record;
        ParseWindowsVersion(c.supported, record);
        EXPECT_EQ(CompareOSVersion(record, c.record), 0) << c.os << " " << c.supported;
    }
    setenv("VANTRELL_OS_VERSION", "10.6.2", 1);
    // For 10.6 the list demands at least 10.6.3, so 10.6.2 fails, while 10.7.0 is measured against
    // 10.5 and passes.
    ProductDataTable().SetSymbol("MacOS_SupportedOS", "10,5:10,6,3");
    EXPECT_FALSE(CheckSupportedOS());
    setenv("VANTRELL_OS_VERSION", "10.7.0", 1);
    EXPECT_TRUE(CheckSupportedOS());
    // Without a recommended version in the table the check passes; once 10,8 is set, 10.7.0 falls
    // short of it.
    EXPECT_TRUE(CheckRecommendedOS());
    ProductDataTable().SetSymbol("MacOS_RecommendedOS", "10,8");
    EXPECT_FALSE(CheckRecommendedOS());
    ProductDataTable().Clear();
    // The requirement is gone from the cleared table, and the check then refuses the system
    // instead of letting it through.
    EXPECT_FALSE(CheckSupportedOS());
    unsetenv("VANTRELL_OS_VERSION");
}

// ---- Prepare and run

TEST_F(EngineTest, PrepareRefusesOnlyFailures)
{
    TempFolder folder;
    WriteFile(folder / "InstallerFileList.xml", "<install><log message=\"x\"/></install>");
    SetInstallerDataSource(folder.Path().string());
    SetRequestedInstallPath(folder / "game");
    InstallerEngine& engine = InstallerEngine::Instance();
    std::string reported;
    SetInstallerReportListener([&](const std::string& text) { reported += text + "\n"; });

    // An error from the unpack step ends the preparation. It is reported, and busy is cleared
    // again, since a set flag would refuse the next attempt.
    SetBuildInstallCDSearchPathsOverride([] { return MakeInstallerError("no unpack"); });
    EXPECT_FALSE(engine.PrepareInstall(""));
    EXPECT_NE(reported.find("no unpack"), std::string::npos);
    EXPECT_FALSE(engine.busy);

    // A warning from the same step does not refuse the run; it ends up in the install log.
    SetBuildInstallCDSearchPathsOverride([] { return MakeInstallerWarning("unpack warning"); });
    // The log file is named before the run so that the run itself writes the log to it.
    InstallLog::Instance().SetFileName(folder / "install.log");
    ASSERT_TRUE(engine.PrepareInstall(""));
    engine.WaitForInstallThread();
    engine.ReleaseInstallThread();
    EXPECT_TRUE(engine.succeeded);
    EXPECT_NE(InstallerTest::ReadFile(folder / "install.log").find("unpack warning"), std::string::npos);
    InstallLog::Instance().SetFileName("");

    // Finish emptied the list: the next run loads the script again instead of running nothing.
    ResetInstallerGlobals();
    EXPECT_TRUE(engine.operations.IsEmpty());
    ASSERT_TRUE(engine.PrepareInstall(""));
    EXPECT_FALSE(engine.operations.IsEmpty());
    engine.WaitForInstallThread();
    engine.ReleaseInstallThread();
    EXPECT_TRUE(engine.succeeded);
    SetInstallerReportListener(nullptr);
    SetInstallerDataSource("");
}

TEST_F(EngineTest, FailedRunReportsDownloadErrors)
{
    InstallerEngine& engine = InstallerEngine::Instance();
    auto op = std::make_unique<TestOperation>();
    op->result = MakeInstallerError("broken");
    // The operation goes straight into the engine's list and InstallThread is called on the test's
    // own thread, so neither a script nor a wait is needed.
    engine.operations.Add(std::move(op));
    std::string reported;
    SetInstallerReportListener([&](const std::string& text) { reported += text; });
    // Of the two recorded file errors only the one reported with 21 may appear in the final
    // report, and the later record must not hide it.
    Vantrell::File::ReportError(7, "server gone", 21);
    Vantrell::File::ReportError(8, "not a download", 3);
    engine.InstallThread();
    SetInstallerReportListener(nullptr);
    Vantrell::File::SetErrorRecord(nullptr);
    EXPECT_FALSE(engine.succeeded);
    EXPECT_NE(reported.find("ERROR: broken"), std::string::npos) << reported;
    EXPECT_NE(reported.find("ERROR: server gone"), std::string::npos) << reported;
    EXPECT_EQ(reported.find("not a download"), std::string::npos) << reported;
    EXPECT_EQ(reported.find("InstallSuccessful"), std::string::npos);
}

// A busy engine refuses before it applies the options, so the condition "a" is not set.
TEST_F(EngineTest, BusyRefusesAndOptionsSplit)
{
    InstallerEngine& engine = InstallerEngine::Instance();
    engine.busy = true;
    EXPECT_FALSE(engine.PrepareInstall("a"));
    EXPECT_FALSE(Conditions::TestCondition("a"));
    engine.busy = false;
    // The option list ends at the first empty item: "one" is set, and "three" after the double
    // comma is not.
    SetOptionsFromList("one,,three");
    EXPECT_TRUE(Conditions::TestCondition("one"));
    EXPECT_FALSE(Conditions::TestCondition("three"));
}

TEST_F(EngineTest, WaitSendsKeepAlives)
{
    InstallerEngine& engine = InstallerEngine::Instance();
    static int pings = 0;
    // The static is initialized only once in the process, so it is set to 0 again for a repeated
    // run of the test. Being static also lets the callback use it without a capture.
    pings = 0;
    engine.keepAlivePolls = 3;
    engine.keepAlive = [] { ++pings; };
    // Stands in for the install thread and sleeps for 100 ms, which leaves the wait time for
    // several polls and so for at least one callback.
    ASSERT_TRUE(Vantrell::Thread::Create([](void*) -> uint32_t {
        usleep(100000);
        return 0;
    }, nullptr, &engine.installThread, nullptr, 0, 0));
    engine.WaitForInstallThread();
    engine.ReleaseInstallThread();
    EXPECT_GE(pings, 1);
    // The engine outlives the test, so the short poll count and the callback must not stay behind.
    engine.keepAlivePolls = 6000;
    engine.keepAlive = nullptr;
}

} // namespace
