#pragma once
#include "ScriptModel/InstallerText.h"
// Every operation class of the installer script, with the element that creates it.
#include "Operations/FileOperation.h"

#define VANTRELL_OPERATION_NAME(Name)                                                                                  \
    const char* ClassName() const override { return #Name; }

// ---- Blocks and closers: they act on the installer state's current values, again in every
// pass in which they act, so that each pass sees the same values at the same place.

#define VANTRELL_END_CREATE(Name)                                                                                      \
    static InstallerStatus Create(OperationPtr& out, const char** attributes)                                          \
    {                                                                                                                  \
        return CreateAtEnd<Name>(out, attributes);                                                                     \
    }

// First operation of "install" and start of "multipass_install": the install log's first line.
class BeginInstall final : public FileOperation {
public:
    VANTRELL_OPERATION_NAME(BeginInstall)
    static InstallerStatus Create(OperationPtr& out, const char** attributes);
    InstallerStatus Validate() override { return InstallerStatus(); }
    InstallerStatus Preflight() override;
    InstallerStatus Execute() override { return InstallerStatus(); }
};

// Last operation of "install": registers the install log file and reports the success message.
class FinishInstall final : public FileOperation {
public:
    VANTRELL_OPERATION_NAME(FinishInstall)
    VANTRELL_END_CREATE(FinishInstall)
    InstallerStatus Validate() override { return InstallerStatus(); }
    InstallerStatus ConflictCheck() override;
    InstallerStatus Execute() override { return InstallerStatus(); }
    InstallerStatus Postflight() override;
};

// "nonfatal": errors of the execute steps inside become messages.
class BeginNonfatal final : public FileOperation {
public:
    VANTRELL_OPERATION_NAME(BeginNonfatal)
    static InstallerStatus Create(OperationPtr& out, const char** attributes);
    InstallerStatus Validate() override { return InstallerStatus(); }
    InstallerStatus Execute() override;
};
class EndNonfatal final : public FileOperation {
public:
    VANTRELL_OPERATION_NAME(EndNonfatal)
    VANTRELL_END_CREATE(EndNonfatal)
    InstallerStatus Validate() override { return InstallerStatus(); }
    InstallerStatus Execute() override;
};

// End of "archive": closes the most recently opened source archive.
class CloseArchive final : public FileOperation {
public:
    VANTRELL_OPERATION_NAME(CloseArchive)
    VANTRELL_END_CREATE(CloseArchive)
    InstallerStatus Validate() override { return InstallerStatus(); }
    InstallerStatus Execute() override;
};

// End of "disc": empties the source folder and the current disc.
class CloseCD final : public FileOperation {
public:
    VANTRELL_OPERATION_NAME(CloseCD)
    VANTRELL_END_CREATE(CloseCD)
    InstallerStatus Validate() override { return InstallerStatus(); }
    InstallerStatus Execute() override;
};

// End of "base": empties the base path.
class CloseBasePath final : public FileOperation {
public:
    VANTRELL_OPERATION_NAME(CloseBasePath)
    VANTRELL_END_CREATE(CloseBasePath)
    InstallerStatus Validate() override { return InstallerStatus(); }
    InstallerStatus Execute() override;
};

// End of "repack_into": forgets the write-cache backup path and releases the current target,
// in every pass but validation.
class CloseRepackTarget final : public FileOperation {
public:
    VANTRELL_OPERATION_NAME(CloseRepackTarget)
    VANTRELL_END_CREATE(CloseRepackTarget)
    InstallerStatus Validate() override { return InstallerStatus(); }
    InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
    InstallerStatus ConflictCheck() override { return Close(); }
    InstallerStatus Preflight() override { return Close(); }
    InstallerStatus Preload() override { return Close(); }
    InstallerStatus Execute() override { return Close(); }
    InstallerStatus Postflight() override { return Close(); }

private:
    InstallerStatus Close();
};

// Ends of "source" and "target": empty their folder in every pass but the sizing pass. The
// outer value of a nested block is not restored.
class CloseSourceOrTargetPathBase : public CloseSourceOrTargetPath {
public:
    InstallerStatus Validate() override { return ClearCurrentPath(); }
    InstallerStatus ConflictCheck() override { return ClearCurrentPath(); }
    InstallerStatus Preflight() override { return ClearCurrentPath(); }
    InstallerStatus Preload() override { return ClearCurrentPath(); }
    InstallerStatus Execute() override { return ClearCurrentPath(); }
    InstallerStatus Postflight() override { return ClearCurrentPath(); }
};
class CloseSourcePath final : public CloseSourceOrTargetPathBase {
public:
    VANTRELL_OPERATION_NAME(CloseSourcePath)
    VANTRELL_END_CREATE(CloseSourcePath)
    InstallerStatus ClearCurrentPath() override;
};
class CloseTargetPath final : public CloseSourceOrTargetPathBase {
public:
    VANTRELL_OPERATION_NAME(CloseTargetPath)
    VANTRELL_END_CREATE(CloseTargetPath)
    InstallerStatus ClearCurrentPath() override;
};

// "base": the name prefix of source names, set in the execute (and preload) step.
class OpenBasePath final : public FileOperation {
public:
    VANTRELL_OPERATION_NAME(OpenBasePath)
    static InstallerStatus Create(OperationPtr& out, const char** attributes);
    InstallerStatus Validate() override { return InstallerStatus(); }
    InstallerStatus Preload() override;
    InstallerStatus Execute() override;
    std::string DescribeFields() const override { return "path=\"" + path + "\""; }

    std::string path;
};

// "pass" (and "install"): raises the pass number in every pass, so each operation sees the
// number of pass starts before it.
class OpenPass final : public FileOperation {
public:
    VANTRELL_OPERATION_NAME(OpenPass)
    static InstallerStatus Create(OperationPtr& out, const char** attributes);
    InstallerStatus Validate() override { return Raise(); }
    InstallerStatus CalculateDiskSpaceAndInstallDuration() override { return Raise(); }
    InstallerStatus ConflictCheck() override { return Raise(); }
    InstallerStatus Preflight() override { return Raise(); }
    InstallerStatus Preload() override { return Raise(); }
    InstallerStatus Execute() override { return Raise(); }
    InstallerStatus Postflight() override { return Raise(); }

private:
    static InstallerStatus Raise();
};

// "source" and "target": resolve their location keyword to a folder in every pass but sizing.
class OpenSourceOrTargetPathBase : public OpenSourceOrTargetPath {
public:
    InstallerStatus Validate() override;
    InstallerStatus ConflictCheck() override { return InternalExecute(); }
    InstallerStatus Preflight() override { return InternalExecute(); }
    InstallerStatus Preload() override { return InternalExecute(); }
    InstallerStatus Execute() override { return InternalExecute(); }
    InstallerStatus Postflight() override { return InternalExecute(); }
    std::string DescribeFields() const override;

    InstallerStatus SetLocation(const char* value);
    InstallerStatus InternalExecute();

    uint32_t location = 0;
};
class OpenSourcePath final : public OpenSourceOrTargetPathBase {
public:
    VANTRELL_OPERATION_NAME(OpenSourcePath)
    static InstallerStatus Create(OperationPtr& out, const char** attributes);
    void SetCurrentPath(const std::string& folder) override;
};
class OpenTargetPath final : public OpenSourceOrTargetPathBase {
public:
    VANTRELL_OPERATION_NAME(OpenTargetPath)
    static InstallerStatus Create(OperationPtr& out, const char** attributes);
    void SetCurrentPath(const std::string& folder) override;
};

// The location keywords of "source" and "target" (codes 1 to 11).
const KeywordTable& LocationKeywords();

class PendingGamesExplorerTask : public PendingOperation<GamesExplorerTask> {
public:
    InstallerStatus AddTask() override { return OperationNotBuilt(ClassName()); }
};

// Classes with attributes whose own Part comes later: they keep their pairs.
#define VANTRELL_PENDING_OPERATION(Name, Base)                                                                         \
    class Name final : public Base {                                                                                   \
    public:                                                                                                            \
        VANTRELL_OPERATION_NAME(Name)                                                                                  \
        static InstallerStatus Create(OperationPtr& out, const char** attributes)                                      \
        {                                                                                                              \
            return CreatePending<Name>(out, attributes);                                                               \
        }                                                                                                              \
    };

VANTRELL_PENDING_OPERATION(CreateAddRemoveProgramsEntry, PendingOperation<FileOperation>)
VANTRELL_PENDING_OPERATION(CreateRegistryKey, PendingOperation<FileOperation>)
VANTRELL_PENDING_OPERATION(CreateShortcut, PendingOperation<FileOperation>)
VANTRELL_PENDING_OPERATION(CreateStreamingManifest, PendingOperation<FileOperation>)
VANTRELL_PENDING_OPERATION(CreateUninstallData, PendingOperation<FileOperation>)
VANTRELL_PENDING_OPERATION(GamesExplorerPlayTask, PendingGamesExplorerTask)
VANTRELL_PENDING_OPERATION(GamesExplorerSupportTask, PendingGamesExplorerTask)
VANTRELL_PENDING_OPERATION(OpenArchive, PendingOperation<FileOperation>)
VANTRELL_PENDING_OPERATION(OpenRepackTarget, PendingOperation<FileOperation>)
VANTRELL_PENDING_OPERATION(RegisterFileAssociation, PendingOperation<FileOperation>)
VANTRELL_PENDING_OPERATION(RegisterInGamesExplorer, PendingOperation<FileOperation>)
VANTRELL_PENDING_OPERATION(RemoveRegistryKey, PendingOperation<FileOperation>)
VANTRELL_PENDING_OPERATION(RenameAddRemoveProgramsEntry, PendingOperation<FileOperation>)
VANTRELL_PENDING_OPERATION(Repack, PendingOperation<FileOperation>)
VANTRELL_PENDING_OPERATION(RequestCD, PendingOperation<FileOperation>)
VANTRELL_PENDING_OPERATION(UpdateAddRemoveProgramsVersion, PendingOperation<FileOperation>)
VANTRELL_PENDING_OPERATION(UpdateUninstallData, PendingOperation<FileOperation>)
VANTRELL_PENDING_OPERATION(WindowsFirewallAddApp, PendingOperation<FileOperation>)

// ---- File and folder operations: they register their changes with the install transaction.

// "create_folder": registers the folder (current target folder + path) in the conflict-check pass.
class CreateFolder final : public FileOperation {
public:
    VANTRELL_OPERATION_NAME(CreateFolder)
    static InstallerStatus Create(OperationPtr& out, const char** attributes);
    InstallerStatus Validate() override { return uninstall.ValidateForFolder(); }
    InstallerStatus ConflictCheck() override;
    InstallerStatus Execute() override { return InstallerStatus(); }
    std::string DescribeFields() const override;

    ConflictResolution conflict;
    std::string path;
    UninstallInfo uninstall;
    bool grantEveryone = true;
    bool optional = false;
};

// "delete": registers the deletion of a file, an empty folder or a folder tree.
class DeleteFile final : public FileOperation {
public:
    enum Type : uint32_t { File = 0, Folder = 1, RecursiveFolder = 2 };
    VANTRELL_OPERATION_NAME(DeleteFile)
    static InstallerStatus Create(OperationPtr& out, const char** attributes);
    InstallerStatus Validate() override;
    InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
    InstallerStatus ConflictCheck() override;
    InstallerStatus Execute() override { return InstallerStatus(); }
    std::string DescribeFields() const override;

    std::string path;
    InstallerStatus warning;
    bool optional = false;
    bool useSourcePath = false;
    uint32_t type = File;
};

// "launch_on_shutdown": names a program that the end of the run starts. Only a file that this
// run committed beneath the install path is recorded, with its MD5.
class LaunchOnShutdown final : public FileOperation {
public:
    VANTRELL_OPERATION_NAME(LaunchOnShutdown)
    static InstallerStatus Create(OperationPtr& out, const char** attributes);
    InstallerStatus Validate() override;
    InstallerStatus Postflight() override;
    InstallerStatus Execute() override { return InstallerStatus(); }
    std::string DescribeFields() const override { return FormatString("path=\"%s\"", path.c_str()); }

    std::string path;
    bool skip = false;
};

// "must_exist": the conflict-check pass fails (or warns) when a file or folder is absent, on disk
// or, while archives are open for channel 0, inside them.
class MustExist final : public FileOperation {
public:
    VANTRELL_OPERATION_NAME(MustExist)
    static InstallerStatus Create(OperationPtr& out, const char** attributes);
    InstallerStatus Validate() override;
    InstallerStatus ConflictCheck() override;
    InstallerStatus Execute() override { return InstallerStatus(); }
    std::string DescribeFields() const override { return FormatString("path=\"%s\" type=\"%u\"", path.c_str(), itemType); }

    std::string path;
    uint32_t itemType = 0;
    InstallerStatus failure;
};

// "pad_install_size": adds megabytes to the space the install needs; writes nothing.
class PadInstallSize final : public FileOperation {
public:
    VANTRELL_OPERATION_NAME(PadInstallSize)
    static InstallerStatus Create(OperationPtr& out, const char** attributes);
    InstallerStatus Validate() override;
    InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
    InstallerStatus Execute() override { return InstallerStatus(); }
    std::string DescribeFields() const override { return FormatString("megabytes=\"%u\"", megabytes); }

    uint32_t megabytes = 4294967295u;
};

// ---- Message operations

// "flunk": the validating pass fails with the message (ERROR, category 111).
class Flunk final : public Message {
public:
    VANTRELL_OPERATION_NAME(Flunk)
    static InstallerStatus Create(OperationPtr& out, const char** attributes);
    InstallerStatus SetMessage(const char* text) override;
};

// "warn": the validating pass reports the message as a WARNING.
class Warn final : public Message {
public:
    VANTRELL_OPERATION_NAME(Warn)
    static InstallerStatus Create(OperationPtr& out, const char** attributes);
    InstallerStatus SetMessage(const char* text) override;
};

namespace Installer {
// "log": the validating pass reports the message as a MESSAGE.
class Log final : public Message {
public:
    const char* ClassName() const override { return "Installer::Log"; }
    static InstallerStatus Create(OperationPtr& out, const char** attributes);
    InstallerStatus SetMessage(const char* text) override;
};
} // namespace Installer

// "progress": the execute pass shows the message as the progress text.
class ProgressMessage final : public FileOperation {
public:
    VANTRELL_OPERATION_NAME(ProgressMessage)
    static InstallerStatus Create(OperationPtr& out, const char** attributes);
    InstallerStatus Validate() override { return InstallerStatus(); }
    InstallerStatus Execute() override;
    std::string DescribeFields() const override;

    std::string message;
};
