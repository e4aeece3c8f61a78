#pragma once
// Every operation class of the installer script, with the element that creates it.
#include "Operations/FileOperation.h"

#define VANTRELL_OPERATION_NAME(Name)                                                                                  \
    const char* ClassName() const override { return #Name; }

// Classes without attributes.
class BeginInstall final : public PendingOperation<FileOperation> {
public:
    VANTRELL_OPERATION_NAME(BeginInstall)
    static InstallerStatus Create(OperationPtr& out, const char** attributes);
};
class BeginNonfatal final : public PendingOperation<FileOperation> {
public:
    VANTRELL_OPERATION_NAME(BeginNonfatal)
    static InstallerStatus Create(OperationPtr& out, const char** attributes);
};

// End-tag classes.
#define VANTRELL_END_OPERATION(Name, Base)                                                                             \
    class Name final : public Base {                                                                                   \
    public:                                                                                                            \
        VANTRELL_OPERATION_NAME(Name)                                                                                  \
        static InstallerStatus Create(OperationPtr& out, const char** attributes)                                      \
        {                                                                                                              \
            return CreateAtEnd<Name>(out, attributes);                                                                 \
        }                                                                                                              \
    };

class PendingClosePath : public PendingOperation<CloseSourceOrTargetPath> {
public:
    InstallerStatus ClearCurrentPath() override { return OperationNotBuilt(ClassName()); }
};
class PendingOpenPath : public PendingOperation<OpenSourceOrTargetPath> {
public:
    void SetCurrentPath(const std::string&) override {}
};
class PendingGamesExplorerTask : public PendingOperation<GamesExplorerTask> {
public:
    InstallerStatus AddTask() override { return OperationNotBuilt(ClassName()); }
};

VANTRELL_END_OPERATION(CloseArchive, PendingOperation<FileOperation>)
VANTRELL_END_OPERATION(CloseCD, PendingOperation<FileOperation>)
VANTRELL_END_OPERATION(CloseBasePath, PendingOperation<FileOperation>)
VANTRELL_END_OPERATION(CloseRepackTarget, PendingOperation<FileOperation>)
VANTRELL_END_OPERATION(CloseSourcePath, PendingClosePath)
VANTRELL_END_OPERATION(CloseTargetPath, PendingClosePath)
VANTRELL_END_OPERATION(EndNonfatal, PendingOperation<FileOperation>)
VANTRELL_END_OPERATION(FinishInstall, PendingOperation<FileOperation>)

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
VANTRELL_PENDING_OPERATION(CreateFolder, PendingOperation<FileOperation>)
VANTRELL_PENDING_OPERATION(CreateRegistryKey, PendingOperation<FileOperation>)
VANTRELL_PENDING_OPERATION(CreateShortcut, PendingOperation<FileOperation>)
VANTRELL_PENDING_OPERATION(CreateStreamingManifest, PendingOperation<FileOperation>)
VANTRELL_PENDING_OPERATION(CreateUninstallData, PendingOperation<FileOperation>)
VANTRELL_PENDING_OPERATION(DeleteFile, PendingOperation<FileOperation>)
VANTRELL_PENDING_OPERATION(GamesExplorerPlayTask, PendingGamesExplorerTask)
VANTRELL_PENDING_OPERATION(GamesExplorerSupportTask, PendingGamesExplorerTask)
VANTRELL_PENDING_OPERATION(LaunchOnShutdown, PendingOperation<FileOperation>)
VANTRELL_PENDING_OPERATION(MustExist, PendingOperation<FileOperation>)
VANTRELL_PENDING_OPERATION(OpenArchive, PendingOperation<FileOperation>)
VANTRELL_PENDING_OPERATION(OpenBasePath, PendingOperation<FileOperation>)
VANTRELL_PENDING_OPERATION(OpenPass, PendingOperation<FileOperation>)
VANTRELL_PENDING_OPERATION(OpenRepackTarget, PendingOperation<FileOperation>)
VANTRELL_PENDING_OPERATION(OpenSourcePath, PendingOpenPath)
VANTRELL_PENDING_OPERATION(OpenTargetPath, PendingOpenPath)
VANTRELL_PENDING_OPERATION(PadInstallSize, PendingOperation<FileOperation>)
VANTRELL_PENDING_OPERATION(RegisterFileAssociation, PendingOperation<FileOperation>)
VANTRELL_PENDING_OPERATION(RegisterInGamesExplorer, PendingOperation<FileOperation>)
VANTRELL_PENDING_OPERATION(RemoveRegistryKey, PendingOperation<FileOperation>)
VANTRELL_PENDING_OPERATION(RenameAddRemoveProgramsEntry, PendingOperation<FileOperation>)
VANTRELL_PENDING_OPERATION(Repack, PendingOperation<FileOperation>)
VANTRELL_PENDING_OPERATION(RequestCD, PendingOperation<FileOperation>)
VANTRELL_PENDING_OPERATION(UpdateAddRemoveProgramsVersion, PendingOperation<FileOperation>)
VANTRELL_PENDING_OPERATION(UpdateUninstallData, PendingOperation<FileOperation>)
VANTRELL_PENDING_OPERATION(WindowsFirewallAddApp, PendingOperation<FileOperation>)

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
