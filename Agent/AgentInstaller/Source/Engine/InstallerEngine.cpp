// The engine's run: prepare, the install thread, the installing passes and the end of a run.
#include "Engine/InstallerEngine.h"

#include "Agent/Admin/AdminCommands.h"
#include "Engine/InstallerServices.h"
#include "Engine/InstallerState.h"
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
#include "System/Platform/Sleep.h"

#include <cerrno>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Built before main, as the state is.
[[maybe_unused]] InstallerEngine& gEngineAtStart = InstallerEngine::Instance();

// The argument is the engine that PrepareInstall passes to Thread::Create. The return value
// carries no outcome; that is kept in the engine's succeeded flag.
uint32_t InstallThreadEntry(void* argument)
{
    static_cast<InstallerEngine*>(argument)->InstallThread();
    return 0;
}

// stat follows links, so a link to a regular file counts, while a folder or a missing path does
// not.
bool IsFile(const std::string& path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

InstallerStatusList FailuresOf(const InstallerStatusList& list)
{
    InstallerStatusList failures;
    for (const auto& status : list)
        if (status.IsFailure())
            failures.Append(status);
    return failures;
}

// One file-name component: not empty, no separator, not "." or "..".
bool IsPlainName(const std::string& name)
{
    // The zero byte is checked because a std::string can contain one, while the system calls would
    // cut the name off there.
    return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// The path's components with "." dropped; false when one is "..".
bool Components(const std::string& path, std::vector<std::string>& parts)
{
    // Empty parts are skipped, so "/a//./b/" yields a and b. On a false return parts keeps what
    // was gathered before the "..".
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string part = path.substr(start, end - start);
        if (part == "..")
            return false;
        if (!part.empty() && part != ".")
            parts.push_back(part);
        start = end + 1;
    }
    return true;
}

// Compares whole components, so "/apps/game2" is not beneath "/apps/game", and the root is not
// beneath itself. Both paths must be absolute and free of "..", and names are compared with regard
// to case.
bool LiesBeneath(const std::string& path, const std::string& root)
{
    std::vector<std::string> inner;
    std::vector<std::string> outer;
    const std::string posixPath = ToPosixPath(path);
    const std::string posixRoot = ToPosixPath(root);
    if (posixPath.empty() || posixPath[0] != '/' || posixRoot.empty() || posixRoot[0] != '/')
        return false;
    if (!Components(posixPath, inner) || !Components(posixRoot, outer) || inner.size() <= outer.size())
        return false;
    for (size_t i = 0; i < outer.size(); ++i)
        if (inner[i] != outer[i])
            return false;
    return true;
}

// Problems with the link go to the log as warnings and are not added to the errors of the run, so
// a missing link does not turn a finished install into a failed one.
void LinkWarning(const std::string& text)
{
    InstallLog::Instance().AddStatus(
        InstallerStatus(WARNING, text + " (InstallerEngine::Install/desktop link)", DefaultInstallerCategory()));
}

// The desktop link of a finished run: parameter 39 names it, 41 is its target, which must lie
// beneath the install folder. Made here, as the user, as a symbolic link; an existing entry
// of that name that is not a link stays.
void CreateDesktopLink()
{
    // Both "all" and "user", in either case of letters, lead to the same link on this desktop;
    // another value, or none, means no link.
    const std::string& kind = GetInstallerParameter(38);
    if (strcasecmp(kind.c_str(), "all") != 0 && strcasecmp(kind.c_str(), "user") != 0)
        return;
    const std::string& name = GetInstallerParameter(39);
    const std::string& target = GetInstallerParameter(41);
    // The name is appended to the desktop path below, so a separator or ".." in it would place the
    // link somewhere else.
    if (!IsPlainName(name)) {
        LinkWarning(FormatString("The desktop link name \"%s\" is not a plain file name.", name.c_str()));
        return;
    }
    if (!LiesBeneath(target, InstallerState::Instance().installPath)) {
        LinkWarning(FormatString("The desktop link target \"%s\" is outside the install folder.", target.c_str()));
        return;
    }
    const std::string desktop = GetDesktopPath();
    if (desktop.empty()) {
        LinkWarning("There is no desktop folder for the link.");
        return;
    }
    // Nothing is put between the two parts, so this relies on GetDesktopPath ending in a
    // separator.
    const std::string link = ToPosixPath(desktop) + name;
    struct stat info {};
    // lstat looks at the entry itself, so an older link is recognized even if its target is gone.
    // It has to be removed first because symlink fails when the name exists.
    if (lstat(link.c_str(), &info) == 0) {
        if (!S_ISLNK(info.st_mode)) {
            LinkWarning(FormatString("\"%s\" exists and is not a link; it was left alone.", link.c_str()));
            return;
        }
        unlink(link.c_str());
    }
    if (symlink(ToPosixPath(target).c_str(), link.c_str()) != 0)
        LinkWarning(FormatString("Error %d creating the link \"%s\".", errno, link.c_str()));
}

} // namespace

InstallerEngine& InstallerEngine::Instance()
{
    static InstallerEngine engine;
    return engine;
}

InstallerEngine::InstallerEngine()
{
    Vantrell::Lock::MutexInit(&mutex);
    for (Vantrell::Lock::Event& event : events)
        Vantrell::Lock::EventCreate(&event);
}

// Releasing the handle does not wait for the thread. The thread uses this object, so it must have
// ended, normally through WaitForInstallThread, before the engine is destroyed.
InstallerEngine::~InstallerEngine()
{
    ReleaseInstallThread();
    for (Vantrell::Lock::Event& event : events)
        Vantrell::Lock::EventDestroy(&event);
    Vantrell::Lock::MutexDestroy(&mutex);
}

// Falls back to the base rules when no product has set its own, so callers can use the result
// without a null check.
BaseProductSpecific& InstallerEngine::ProductRules()
{
    static BaseProductSpecific base;
    BaseProductSpecific* rules = GetCurrentProductRules();
    return rules ? *rules : base;
}

// Ignored while flagsLocked is set, which Install does from the commit to its end, so a late
// report cannot mark a run that is already being committed.
void InstallerEngine::SetFailed()
{
    if (!flagsLocked.load())
        failed.store(true);
}

// A cancel sets failed as well, so code that only asks whether to stop can test failed alone.
// canceled is stored first, so a thread that sees failed set here can also see why.
void InstallerEngine::SetCanceled()
{
    if (flagsLocked.load())
        return;
    canceled.store(true);
    failed.store(true);
}

// Polls every 10 ms instead of joining at once, so that the keep-alive call can be made during a
// long install. It is due every keepAlivePolls rounds: a value of 100 means about once a second.
// Join comes last, when the thread has stopped running.
void InstallerEngine::WaitForInstallThread()
{
    uint32_t polls = 0;
    while (Vantrell::Thread::IsRunning(installThread)) {
        Vantrell::Platform::SleepMicroseconds(10000);
        if (++polls >= keepAlivePolls) {
            polls = 0;
            if (keepAlive)
                keepAlive();
            else
                Agent::Admin::PingAdminAgent();
        }
    }
    Vantrell::Thread::Join(installThread);
}

// Can be called repeatedly, since the handle is cleared after its release.
void InstallerEngine::ReleaseInstallThread()
{
    if (installThread)
        Vantrell::Thread::Release(installThread);
    installThread = nullptr;
}

// The path is worked out on the first call and kept for the life of the process; a later change of
// the symbol has no effect.
const std::string& GetInstallerFileListPath()
{
    static const std::string path = MainSymbols().HasSymbol("InstallerFileListPath")
                                        ? MainSymbols().Substitute("{InstallerFileListPath}")
                                        : std::string("InstallCD\\InstallerFileList\\InstallerFileList.xml");
    return path;
}

// The first empty field ends the list, so options that follow it are not set.
void SetOptionsFromList(const std::string& text)
{
    for (int n = 0;; ++n) {
        const std::string field = GetField(text.c_str(), ',', n);
        if (field.empty())
            break;
        Conditions::SetOption(field, true);
    }
}

void ReportFailures(const InstallerStatusList& list)
{
    const InstallerStatusList failures = FailuresOf(list);
    if (!failures.empty())
        ReportInstallerStatusList(failures);
}

// Does the work that must precede the install thread: options, file list, install path, recovery
// and conflict checks, in that order. True means the thread was started, not that the install
// succeeded. After a false result the cause has usually been reported and the run's state reset by
// Finish.
bool InstallerEngine::PrepareInstall(const std::string& options)
{
    if (busy.load())
        return false;
    const InstallerStatus unpack = BuildInstallCDSearchPaths("Unpack", 3, 0);
    if (unpack.IsFailure()) {
        ReportInstallerStatus(unpack);
        return false;
    }
    if (unpack.code == WARNING)
        InstallLog::Instance().AddStatus(unpack);
    busy.store(true);
    // From here on busy is held, so each early return has to go through this helper to let a later
    // call in.
    auto fail = [this] {
        busy.store(false);
        return false;
    };

    SetOptionsFromList(options);
    // An empty list is loaded again too: Finish and ResetInstallerGlobals delete the operations.
    if (Conditions::TestCondition("OptionsChanged") || !Conditions::TestCondition("FileListFirstTimeLoaded") ||
        operations.IsEmpty()) {
        const InstallerStatus load = LoadFileList();
        if (load.IsFailure()) {
            Finish();
            return fail();
        }
        // Cleared only after a successful load, so a failed one is tried again on the next call.
        Conditions::SetCondition("OptionsChanged", false);
        Conditions::SetOption("OptionsChanged", false);
        Conditions::SetCondition("FileListFirstTimeLoaded", true);
    }

    const std::string& requested = GetRequestedInstallPath();
    // FindInstall has already called Finish when it returns false, so nothing but the busy flag is
    // left to handle.
    if (!requested.empty() && !FindInstall(requested))
        return fail();

    InstallerProductData& data = ProductDataTable();
    if (Conditions::TestCondition("SetInstallPathToBaseReg") && data.HasSymbol("BaseInstallRegistryKey")) {
        std::string path = ResolveAliasPathFor(data.Substitute("{BaseInstallRegistryKey}"), 4);
        path = EnsureTrailingChar(PathWithoutAppBundle(path), '\\');
        if (!FindInstall(path))
            return fail();
    }

    InstallerStatusList conflicts;
    // An interrupted run's commit is settled before this run looks at the disk.
    const InstallerStatus recovered = ConflictManager::RecoverInterruptedCommit();
    if (recovered.IsFailure()) {
        ReportInstallerStatus(recovered);
        Finish();
        return fail();
    }
    // The roots are registered before the conflict check and the creation of objects, the first
    // steps here that work on the operations' targets.
    for (const std::string& root : {GetDesktopPath(), GetUserApplicationSupportPath(), GetSharedDataPath()})
        if (!root.empty())
            ConflictManager::AddRoot(root);
    (void)CheckOperationConflicts(operations, conflicts);
    // Objects are created only if the check found no failure, so a conflict known beforehand
    // leaves nothing to undo.
    if (!HasFailure(conflicts))
        conflicts.Append(ConflictManager::CreateAllObjects(conflicts));
    // Plain successes are dropped, so that an uneventful check does not produce a report. Warnings
    // are kept, and are shown even though the run goes on.
    InstallerStatusList checked;
    for (const auto& status : conflicts)
        if (status.code != SUCCESS)
            checked.Append(status);
    const InstallerStatusList failures = FailuresOf(checked);
    if (!failures.empty()) {
        ReportInstallerStatusList(failures);
        Finish();
        return fail();
    }
    if (!checked.empty())
        ReportInstallerStatusList(checked);

    (void)ProductRules().PrepareReleaseNotes();
    busy.store(false);
    // Set before the thread exists, so that the new thread cannot run while the flag is still
    // false; it is taken back if creation fails.
    threadStarted.store(true);
    if (!Vantrell::Thread::Create(InstallThreadEntry, this, &installThread, nullptr, 0, 0)) {
        installThread = nullptr;
        threadStarted.store(false);
        Finish();
        return false;
    }
    return true;
}

// A loose InstallerFileList.xml takes precedence over the one in the archive. On failure the
// errors have been reported and Finish has been called before the status is returned.
InstallerStatus InstallerEngine::LoadFileList()
{
    InstallerState& state = InstallerState::Instance();
    // A reload starts from an empty list; otherwise the new operations would be added to those of
    // the previous load.
    if (!operations.IsEmpty()) {
        operations.Clear();
        (void)state.ClearReuseArchives();
    }
    InstallerStatus load;
    const std::string loose = FindLocalizedFile("InstallerFileList.xml", InstallerStatus(), 1);
    if (IsFile(loose)) {
        load = ::LoadFileList(loose, operations);
    } else {
        // The archive object is local to this branch, so the list has to be read completely before
        // the branch ends.
        TSRArchive tome;
        load = ResolveDataSourcePath(tome, 2, 0);
        if (!load.IsFailure()) {
            if (tome.IsOpen())
                load = LoadFileListFromArchive(tome.Handle(), GetInstallerFileListPath(), operations);
            else
                load = MakeInstallerError(FormatInstallerMessage("{CouldntOpenFile%s} (InstallerEngine::LoadFileList)",
                                                                 "InstallerFileList.xml"));
        }
    }
    if (load.IsFailure()) {
        ReportInstallerStatus(load);
        Finish();
        return load;
    }
    state.uninstallLines.clear();
    InstallerStatusList errors;
    // Durations are normalized only for operations that passed validation, because the second call
    // is skipped when the first one fails.
    if (!ValidateOperations(operations, errors) || !NormalizeInstallDurations(operations, errors)) {
        ReportInstallerStatusList(errors);
        Finish();
        return MakeInstallerCancel(FormatInstallerStatusList(errors).c_str());
    }
    if (load.code == WARNING)
        errors.Append(load);
    if (!errors.empty())
        ReportInstallerStatusList(errors);
    return load;
}

// The body of the install thread: runs Install, undoes the changes if it fails, reports the
// outcome and ends the run. Finish comes last because it resets the state, including the install
// path used here.
void InstallerEngine::InstallThread()
{
    [[maybe_unused]] Vantrell::AutoreleasePool pool;
    InstallerState& state = InstallerState::Instance();
    busy.store(true);
    SetInstallerProgressNotes(notesPath);
    SetInstallerProgressMessage(FormatInstallerMessage("{PreparingToInstall}"));
    ArchiveMapClear();

    InstallerStatusList errors;
    // Stored before anything else happens, since Finish reads the flag to decide whether to undo
    // the changes.
    succeeded.store(Install(errors));
    const std::string repairTool = ToPosixPath(FormatString("%s\\Repair.exe", state.installPath.c_str()));
    if (succeeded.load()) {
        InstallLog::Instance().Flush();
        SetInstallerProgressMessage(FormatInstallerMessage("{InstallSuccessful}"));
    } else {
        // A full disk is a likely cause of an otherwise obscure failure, so space is checked again
        // before the undo frees some. The limit of 41943040 bytes is 40 * 1024 * 1024.
        const InstallerStatus space = CheckFreeDiskSpace(
            state.installPath, ProductDataTable().Substitute("{DisplayProductName}"), "{DiskIsTooFullFor%s}", 41943040);
        if (space.code > MESSAGE) {
            errors.Append(space);
            InstallLog::Instance().AddStatus(space);
        }
        SetInstallerProgressMessage(
            FormatInstallerMessage(Vantrell::Streaming::IsInitialized() ? "{StoppingInstallation}" : "{CleaningUp}"));
        (void)ConflictManager::UncreateAllObjects(errors);
        // The hint to use the repair tool is given only if the failed flag is not set, parameter 6
        // is empty and the tool is present in the install folder.
        if (!failed.load() && GetInstallerParameter(6).empty() && IsFile(repairTool))
            errors.Append(InstallerStatus(MESSAGE, FormatInstallerMessage("{ClickRepairButton}"), DefaultInstallerCategory()));
        // A cancel is logged by the passes but not collected; a run that ended without a
        // collected failure says what ended it.
        if (!HasFailure(errors)) {
            const InstallerStatus ended =
                IsCanceled() ? InstallerStatus(CANCEL, FormatInstallerMessage("{InstallCanceled}"), DefaultInstallerCategory())
                             : MakeInstallerError(FormatInstallerMessage("{InstallStopped}"));
            errors.Append(ended);
        }
        InstallLog::Instance().Flush();
    }
    if (!errors.empty()) {
        // The download errors (kind 21) that the file layer recorded on this thread.
        for (const Vantrell::File::ErrorRecord* record = Vantrell::File::GetErrorRecord(); record; record = record->older)
            if (record->kind == 21)
                errors.Append(MakeInstallerErrorWithDetail(record->text ? record->text : "", DefaultInstallerCategory()));
        ReportInstallerStatusList(errors);
    } else if (succeeded.load() && !GetInstallerParameter(6).empty())
        ReportInstallerStatus(InstallerStatus(MESSAGE, FormatInstallerMessage("{InstallSuccessful}"), DefaultInstallerCategory()));
    busy.store(false);
    Finish();
}

// Runs preflight, the operations, the commit and postflight, and returns at the first that fails;
// InstallThread then does the undoing. The progress ranges are a start and a length: 0 to 0.02,
// 0.02 to 0.98, 0.98 to 0.99 and 0.99 to 1. Each PushRange needs its PopRange on every way out.
bool InstallerEngine::Install(InstallerStatusList& errors)
{
    InstallerState& state = InstallerState::Instance();
    InstallerJobController& jobs = state.Jobs();

    InstallerProgress::PushRange(0, 0.02f);
    if (!PreflightOperations(operations, errors)) {
        InstallerProgress::PopRange();
        return false;
    }
    InstallerProgress::PopRange();

    InstallerProgress::PushRange(0.02f, 0.96f);
    jobs.CreateWorkerPools();
    jobs.SetJobLimits(25, 100);
    InstallerProductData& data = ProductDataTable();
    if (data.HasSymbol("SizeLimitForJob"))
        state.jobSizeLimit = static_cast<uint32_t>(InstallerAtoi(data.Substitute("{SizeLimitForJob}").c_str()));
    // Brackets the passes exactly, so the flag is down again whether they succeed or fail.
    executing.store(true);
    const bool executed = ExecuteOperations(operations, errors);
    executing.store(false);
    InstallerProgress::PopRange();
    if (!executed)
        return false;

    // The operations have been executed but not committed at this point. Returning false makes
    // InstallThread undo them, and canceled makes the run count as a cancel and not as an error.
    if (!GetInstallerParameter(7).empty()) {
        failed.store(true);
        canceled.store(true);
        errors.Append(MakeInstallerCancel(
            "Installation completed successfully in non-destructive mode. All changes have been undone."));
        return false;
    }

    // From here a cancel or failure request is ignored, because stopping halfway through the
    // commit would leave a mix of old and new files. Each return below has to release the lock, or
    // the next run could not be canceled.
    flagsLocked.store(true);
    InstallerProgress::PushRange(0.98f, 0.01f);
    if (!ConflictManager::ResolveConflicts(errors)) {
        flagsLocked.store(false);
        InstallerProgress::PopRange();
        return false;
    }
    InstallerProgress::SetProgress(0.5f);
    // Recorded only after the commit, when the objects are in their final places.
    ConflictManager::RecordInstalledObjects();
    InstallerProgress::SetProgress(1.0f);
    InstallerProgress::PopRange();

    InstallerProgress::PushRange(0.99f, 0.01f);
    // The commit is already done when postflight fails, so the undo may not reach everything. The
    // warning about files left behind goes to both the log and the report.
    if (!PostflightOperations(operations, errors)) {
        const InstallerStatus left(WARNING, FormatInstallerMessage("{FilesMayBeLeftBehind} (InstallerEngine::Install)"),
                                   DefaultInstallerCategory());
        InstallLog::Instance().AddStatus(left);
        errors.Append(left);
        flagsLocked.store(false);
        InstallerProgress::PopRange();
        return false;
    }
    // Sweeps up items with the working extensions left in the earlier install folder, and in the
    // current one too if it is a different folder. The comparison ignores case so that one folder
    // is not swept twice.
    const std::string original = MainSymbols().Substitute("{OriginalInstallPath}");
    for (const char* extension : {"temp", "Temporary", "Trash"})
        (void)RemoveItemsWithExtension(original, extension, 6);
    if (strcasecmp(original.c_str(), state.installPath.c_str()) != 0)
        for (const char* extension : {"temp", "Temporary", "Trash"})
            (void)RemoveItemsWithExtension(state.installPath, extension, 6);
    InstallerProgress::PopRange();

    // Comes after the commit, so the link does not appear for an install that was rolled back.
    CreateDesktopLink();
    InstallerProgress::SetProgress(1.0f);
    flagsLocked.store(false);
    return true;
}

// Ends a run in any state, including one that never got as far as the thread. Unless the run
// succeeded, the created objects are removed first, while the state is still there; the state is
// reset at the very end.
void InstallerEngine::Finish()
{
    busy.store(false);
    if (!succeeded.load()) {
        InstallerStatusList discarded;
        (void)ConflictManager::UncreateAllObjects(discarded);
    }
    // The options are cleared before InstallComplete is set, as the clearing would otherwise wipe
    // out the result of this run.
    Conditions::ClearOptions();
    RunProductInstallTypeCheck();
    Conditions::SetOption("InstallComplete", succeeded.load());
    // The request is cleared when it is read, so one run's restart message is not produced again
    // by the next Finish.
    if (Conditions::TestCondition("PromptForRestart")) {
        Conditions::SetCondition("PromptForRestart", false);
        restartMessage = succeeded.load()
                             ? FormatInstallerMessage("{Win32_SuccessfulInstall%sRestartMessage}",
                                                      ProductDataTable().Substitute("{DisplayProductName}"))
                             : FormatInstallerMessage("{Win32_GenericRestartMessage}");
    }
    InstallerState::Instance().Reset();
}

// Prepares the process for another run, clearing the outcome flags, log, progress and operations.
// It must not be called while the install thread is working, since that thread uses the same
// operations and state.
void ResetInstallerGlobals()
{
    InstallerEngine& engine = InstallerEngine::Instance();
    Conditions::ClearOptions();
    InstallerProgress::Reset();
    ConflictManager::Reset();
    InstallerState::Instance().Reset();
    InstallLog::Instance().Clear();
    engine.operations.Clear();
    engine.failed.store(false);
    engine.canceled.store(false);
    engine.threadStarted.store(false);
    engine.succeeded.store(false);
}

// The smaller reset: it drops the loaded operations and the state but keeps the conditions, the
// log and the outcome flags.
void ResetAfterLoad()
{
    InstallerEngine::Instance().operations.Clear();
    InstallerState::Instance().Reset();
}
