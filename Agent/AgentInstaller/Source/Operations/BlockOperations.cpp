// Block operations and their closers, the base path and pass operations, and the source and
// target folders: all act on the installer state's current values.
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerServices.h"
#include "Engine/InstallerState.h"
#include "Operations/Operations.h"
#include "ProductRules/InstallLog.h"
#include "ProductRules/ProductTables.h"
#include "ScriptModel/Conditions.h"
#include "ScriptModel/InstallerText.h"

#include <ctime>

// ---- Install

InstallerStatus BeginInstall::Preflight()
{
    // ctime_r needs a buffer of at least 26 bytes and returns null on failure, in which case the
    // log line goes out with an empty time.
    const time_t now = std::time(nullptr);
    char buffer[26] = {};
    std::string when = ctime_r(&now, buffer) ? buffer : "";
    if (when.size() > 255)
        when.resize(255);
    // ctime_r ends its text with a newline, so "Thu Jan  1 00:00:00 1970\n" is cut to 24
    // characters and the log entry stays on one line.
    const size_t newline = when.rfind('\n');
    if (newline != std::string::npos)
        when.resize(newline);
    // The first condition that holds picks the suffix, so the order of the tests matters. When
    // none holds, the product name is logged without one.
    const char* kind = "";
    if (Conditions::TestCondition("MigrationInstallQm"))
        kind = " - 2.x.x Migration Installer";
    else if (Conditions::TestCondition("24xMigrationInstallQm"))
        kind = " - 2.4.x Migration Installer";
    else if (Conditions::TestCondition("FullInstallQm"))
        kind = " - Full Installer";
    const std::string product = ProductDataTable().Substitute("{DisplayProductName}") + kind;
    InstallLog::Instance().AddText(FormatInstallerMessage("{Installing%sTo%sOn%s}", product,
                                                          ToPosixPath(InstallerState::Instance().installPath), when));
    return InstallerStatus();
}

// Registers the install log with ConflictManager like an installed file. An empty name means there
// is no log to register, which counts as success.
InstallerStatus FinishInstall::ConflictCheck()
{
    const std::string file = InstallLog::Instance().GetFileName();
    if (file.empty())
        return InstallerStatus();
    // Only a status above WARNING is passed on; a mere warning about the log file is replaced by
    // success.
    const InstallerStatus status = ConflictManager::AddFile(file, true);
    return status.code > WARNING ? status : InstallerStatus();
}

InstallerStatus FinishInstall::Postflight()
{
    return InstallerStatus(MESSAGE, FormatInstallerMessage("{InstallSuccessful}"), DefaultInstallerCategory());
}

// ---- Nonfatal regions

InstallerStatus BeginNonfatal::Execute()
{
    // Pairs with EndNonfatal::Execute, which leaves the block again; an unmatched call would leave
    // the state inside the region.
    InstallerState::Instance().EnterNonfatalBlock();
    return InstallerStatus();
}

InstallerStatus EndNonfatal::Execute()
{
    InstallerState::Instance().LeaveNonfatalBlock();
    return InstallerStatus();
}

// ---- Closers

InstallerStatus CloseArchive::Execute()
{
    // The lock is held for the whole pop. The mutex is recursive, so a thread that already owns it
    // can come through here without deadlocking.
    InstallerState& state = InstallerState::Instance();
    std::lock_guard<std::recursive_mutex> lock(state.Lock());
    return state.PopArchive();
}

// Drops the source path together with the disc details, so later operations do not combine one
// disc's path with another's information.
InstallerStatus CloseCD::Execute()
{
    InstallerState& state = InstallerState::Instance();
    state.sourcePath.clear();
    state.ClearDiscInfo();
    return InstallerStatus();
}

InstallerStatus CloseBasePath::Execute()
{
    InstallerState::Instance().basePath.clear();
    return InstallerStatus();
}

// Closing takes no space or time of its own, but the target must still be closed in this phase, so
// the status of Close is returned here too.
InstallerStatus CloseRepackTarget::CalculateDiskSpaceAndInstallDuration()
{
    weight = 0;
    diskSpace = 0;
    return Close();
}

// Clears the write cache backup path before the state closes the current repack target, whose
// status becomes the result.
InstallerStatus CloseRepackTarget::Close()
{
    InstallerState& state = InstallerState::Instance();
    state.writeCacheBackupPath.clear();
    return state.CloseCurrentRepackTarget();
}

InstallerStatus CloseSourcePath::ClearCurrentPath()
{
    InstallerState::Instance().sourcePath.clear();
    return InstallerStatus();
}

// After this, operations that prefix targetPath use their own path exactly as written, until
// another target folder is opened.
InstallerStatus CloseTargetPath::ClearCurrentPath()
{
    InstallerState::Instance().targetPath.clear();
    return InstallerStatus();
}

// ---- Base path and pass

namespace {

InstallerStatus SetBasePathText(OpenBasePath& op, const char* value)
{
    return SetTextAttribute(op.path, value);
}

} // namespace

InstallerStatus OpenBasePath::Create(OperationPtr& out, const char** attributes)
{
    // The table is built once, on the first call, and then shared by all later ones.
    static const AttributeTable<OpenBasePath> table{{"path", SetBasePathText}};
    auto op = std::make_unique<OpenBasePath>();
    // The reference is taken before ownership moves to out. The object stays at the same heap
    // address, so parsing can go on filling it, and on a parse error out still holds the partly
    // filled operation.
    OpenBasePath& base = *op;
    out = std::move(op);
    return ParseAllAttributes(table, base, attributes);
}

// Sets the same value as Execute, so operations that need the base path during preloading already
// find it.
InstallerStatus OpenBasePath::Preload()
{
    InstallerState::Instance().basePath = path;
    return InstallerStatus();
}

InstallerStatus OpenBasePath::Execute()
{
    InstallerState::Instance().basePath = path;
    return InstallerStatus();
}

InstallerStatus OpenPass::Create(OperationPtr& out, const char** attributes)
{
    return CreateWithoutAttributes(out, attributes, std::make_unique<OpenPass>(), "OpenPass::Create");
}

// Moves on to the next pass. CreateFolder and DeleteFile hand this number to ConflictManager, so
// changes checked before and after the call belong to different passes.
InstallerStatus OpenPass::Raise()
{
    ++InstallerState::Instance().passNumber;
    return InstallerStatus();
}

// ---- Source and target folders

namespace {

// Numbering starts at 1 so that 0 can mean "no location given", which Validate rejects.
// DescribeFields indexes its name list with these values, so a new entry needs a matching name
// there and a case in InternalExecute.
enum Location : uint32_t {
    kRoot = 1,
    kUser,
    kUninstall,
    kDesktop,
    kStartMenu,
    kStartMenuRoot,
    kStartMenuUser,
    kStartMenuUserRoot,
    kMyDocumentsUser,
    kAppDataUser,
    kAppDataCommon,
};

InstallerStatus SetLocationText(OpenSourceOrTargetPathBase& op, const char* value)
{
    return op.SetLocation(value);
}

// Builds either path operation through their common base. Both attribute names lead to the same
// setter, so if a script gives both, the one parsed last decides the location.
template <class Op>
InstallerStatus CreatePathOperation(OperationPtr& out, const char** attributes)
{
    static const AttributeTable<OpenSourceOrTargetPathBase> table{{"location", SetLocationText},
                                                                  {"destination", SetLocationText}};
    auto op = std::make_unique<Op>();
    OpenSourceOrTargetPathBase& path = *op;
    out = std::move(op);
    return ParseAllAttributes(table, path, attributes);
}

} // namespace

// Maps script keywords to Location values. The null entry ends the list, so new keywords go above
// it.
const KeywordTable& LocationKeywords()
{
    static const KeywordEntry kEntries[] = {
        {"root", kRoot},
        {"user", kUser},
        {"uninstall", kUninstall},
        {"desktop", kDesktop},
        {"start_menu", kStartMenu},
        {"start_menu_root", kStartMenuRoot},
        {"start_menu_user", kStartMenuUser},
        {"start_menu_user_root", kStartMenuUserRoot},
        {"my_documents_user", kMyDocumentsUser},
        {"appdata_user", kAppDataUser},
        {"appdata_common", kAppDataCommon},
        {nullptr, 0},
    };
    static const KeywordTable table(kEntries);
    return table;
}

// A null or unknown keyword returns an error and leaves location as it was; null is shown as an
// empty string in the message.
InstallerStatus OpenSourceOrTargetPathBase::SetLocation(const char* value)
{
    int32_t found = 0;
    if (value && LocationKeywords().Find(value, found)) {
        location = static_cast<uint32_t>(found);
        return InstallerStatus();
    }
    return MakeInstallerError(
        FormatString("Unrecognized location \"%s\". (OpenSourceOrTargetPath::SetLocation)", value ? value : ""));
}

// Also performs the operation: after the check for 0 it sets the current folder, so operations
// validated later already see the right path.
InstallerStatus OpenSourceOrTargetPathBase::Validate()
{
    if (location == 0)
        return MakeInstallerError(
            FormatInstallerMessage("Location not specified. {ContactTechSupport} (OpenSourceOrTargetPath::Validate)"));
    return InternalExecute();
}

// Turns the location into a folder and passes it to SetCurrentPath, which stores it as source or
// target. For example, "start_menu_user" is 7 and gives the install path, as do five other
// keywords.
InstallerStatus OpenSourceOrTargetPathBase::InternalExecute()
{
    InstallerState& state = InstallerState::Instance();
    std::string folder;
    switch (location) {
    // The folder stays empty for the root, so a path appended to it is used unchanged.
    case kRoot:
        break;
    case kUser:
    case kStartMenu:
    case kStartMenuRoot:
    case kStartMenuUser:
    case kStartMenuUserRoot:
    case kAppDataUser:
        folder = state.installPath;
        break;
    case kUninstall:
        folder = state.uninstallFolder;
        break;
    case kDesktop:
        folder = GetDesktopPath();
        break;
    case kMyDocumentsUser:
        folder = GetUserApplicationSupportPath();
        break;
    case kAppDataCommon:
        folder = GetSharedDataPath();
        break;
    default:
        return MakeInstallerError("Unknown target location. (OpenSourceOrTargetPath::InternalExecute)");
    }
    SetCurrentPath(folder);
    return InstallerStatus();
}

std::string OpenSourceOrTargetPathBase::DescribeFields() const
{
    static const char* const kNames[] = {"",           "root",           "user",           "uninstall",
                                         "desktop",    "start_menu",     "start_menu_root", "start_menu_user",
                                         "start_menu_user_root", "my_documents_user", "appdata_user", "appdata_common"};
    // The bound matches the 12 names, with index 0 blank for an unset location. A value of 5
    // prints location="start_menu"; 12 or more prints nothing.
    return location < 12 ? FormatString("location=\"%s\"", kNames[location]) : std::string();
}

// DeleteFile reads this path instead of the target path when its useSourcePath flag is set.
void OpenSourcePath::SetCurrentPath(const std::string& folder)
{
    InstallerState::Instance().sourcePath = folder;
}

void OpenTargetPath::SetCurrentPath(const std::string& folder)
{
    InstallerState::Instance().targetPath = folder;
}

InstallerStatus OpenSourcePath::Create(OperationPtr& out, const char** attributes)
{
    return CreatePathOperation<OpenSourcePath>(out, attributes);
}

InstallerStatus OpenTargetPath::Create(OperationPtr& out, const char** attributes)
{
    return CreatePathOperation<OpenTargetPath>(out, attributes);
}
