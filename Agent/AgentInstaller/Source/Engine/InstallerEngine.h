#pragma once
// The installer engine: one process-wide object that runs an installation. PrepareInstall
// loads the script, runs the validating, sizing and conflict passes, settles the install
// folder and starts the install thread, which runs preflight, execute, the commit and
// postflight and ends the run with Finish. The caller waits for the thread, reads the outcome
// from the flags and resets the installer's globals.
//
// The flags are single atomic bytes that any thread sets and the passes poll; flagsLocked
// keeps a cancel that arrives during the commit and postflight from failing the run.
#include "ScriptModel/InstallerStatus.h"
#include "ScriptModel/OperationList.h"
#include "System/Lock.h"
#include "System/Thread.h"

#include <atomic>
#include <cstdint>
#include <string>

class BaseProductSpecific;

class InstallerEngine {
public:
    static InstallerEngine& Instance();
    InstallerEngine();
    ~InstallerEngine();
    InstallerEngine(const InstallerEngine&) = delete;
    InstallerEngine& operator=(const InstallerEngine&) = delete;

    // True when the install thread was started.
    bool PrepareInstall(const std::string& options);
    InstallerStatus LoadFileList();
    bool Install(InstallerStatusList& errors);
    void InstallThread();
    void Finish();

    void SetFailed();
    void SetCanceled();
    bool IsFailed() const { return failed.load(); }
    bool IsCanceled() const { return canceled.load() && failed.load(); }
    void WaitForInstallThread();
    void ReleaseInstallThread();

    // Checks and records the install folder; an optional sub-folder is appended.
    bool FindInstall(const std::string& path, const char* subFolder = nullptr);
    uint64_t GetRequiredSpace();

    // The current product rules; the base rules when none are set.
    BaseProductSpecific& ProductRules();

    OperationList operations;
    std::atomic<bool> failed{false};
    std::atomic<bool> canceled{false};
    std::atomic<bool> threadStarted{false};
    std::atomic<bool> busy{false};
    std::atomic<bool> executing{false};
    std::string notesPath;
    std::atomic<bool> succeeded{false};
    std::atomic<bool> flagsLocked{false};
    // The engine's own lock and its three events, made with the engine and destroyed at exit.
    Vantrell::Lock::Mutex mutex;
    Vantrell::Lock::Event events[3];
    Vantrell::Thread::Record* installThread = nullptr;
    std::string restartMessage;
    int32_t loggingLevel = -1;
    // Polls between keep-alives of WaitForInstallThread, and the keep-alive itself (tests).
    uint32_t keepAlivePolls = 6000;
    void (*keepAlive)() = nullptr;
};

// The passes over the operation list. Each runs one step of every operation in order, folds
// the results into the error list (warnings and errors), stops at the first failure and
// closes the state's archives at its end; true when it ran to its end without a failure.
bool ValidateOperations(OperationList& list, InstallerStatusList& errors);
bool NormalizeInstallDurations(OperationList& list, InstallerStatusList& errors);
bool CheckOperationConflicts(OperationList& list, InstallerStatusList& errors);
bool PreflightOperations(OperationList& list, InstallerStatusList& errors);
bool ExecuteOperations(OperationList& list, InstallerStatusList& errors);
bool PostflightOperations(OperationList& list, InstallerStatusList& errors);
uint64_t GetOperationListDiskSpace(const OperationList& list);
// Decides from one step's status whether the pass goes on; the status is updated in place.
bool HandleOperationResult(InstallerStatus& status, InstallerStatusList& errors, bool& cancelReported);

void ResetInstallerGlobals();
// When the product rules unload a product: deletes the operations and resets the state.
void ResetAfterLoad();
void SetOptionsFromList(const std::string& text);
void ReportFailures(const InstallerStatusList& list);
// "InstallCD\\InstallerFileList\\InstallerFileList.xml" or "{InstallerFileListPath}", fixed at
// the first call.
const std::string& GetInstallerFileListPath();

// ---- Install location and system checks
bool HasApplicationAt(std::string& path, const std::string& name);
InstallerStatus InstallerCanInstallToPath(const std::string& path);
// Six numbers: major, minor, third, fourth, service pack, service pack minor.
struct InstallerOSVersion {
    int32_t value[6] = {0, 0, 0, 0, 0, 0};
};
int CompareOSVersion(const InstallerOSVersion& a, const InstallerOSVersion& b);
InstallerOSVersion GetRunningOSVersion();
bool ParseWindowsVersion(const std::string& text, InstallerOSVersion& record);
bool CheckSystemRequirements();
void ReportRecommendedRequirements();

// ---- Standard folders of the install locations
const char* GetSystemFolderName();
std::string InstallerLocationPath();
std::string GetDesktopPath();
std::string GetUserApplicationSupportPath();
std::string GetSharedDataPath();
