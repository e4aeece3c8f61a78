#pragma once
// What the engine asks of the product rules, the streaming layer and the install transaction
// around a run. Several answers are stand-ins until their subsystems are built
// (docs/placeholders.md); ParentPathOf, FindExistingAncestor, CheckFreeDiskSpace and the two
// report functions are the product rules' own.
#include "Packages/Streaming/Filestack_Streaming/Streaming.h"
#include "Packages/URL/URL.h"
#include "ScriptModel/InstallerStatus.h"
#include "System/Strings.h"
#include "Transaction/ConflictManager.h"

#include <cstdint>
#include <functional>
#include <string>

// ---- Product rules

// The first existing copy of the file in the installer's resource folders: the configured
// data folder; the name itself when it is not there.
std::string FindLocalizedFile(const std::string& name, const InstallerStatus& status, int flag);
// Makes the install-disc data folder available: SUCCESS when the data source exists.
InstallerStatus BuildInstallCDSearchPaths(const std::string& folder, int mode, uint32_t flags);
// Tests replace the answer of BuildInstallCDSearchPaths; null restores it.
void SetBuildInstallCDSearchPathsOverride(std::function<InstallerStatus()> answer);
// The install folder the caller asked for; empty when none.
void SetRequestedInstallPath(const std::string& path);
const std::string& GetRequestedInstallPath();
// The path unchanged: there are no alias records here.
std::string ResolveAliasPathFor(const std::string& path, int mode);
// Cuts the path before the product's application bundle name.
std::string PathWithoutAppBundle(const std::string& path);
// The clean-up at the end of a run; starts nothing.
void UnloadInstallerProduct();

// The longest leading part of the path that exists ('/' form); its root part when none does:
// "/" for an absolute path, "." (the working folder) for a relative one.
std::string FindExistingAncestor(const std::string& path);
// SUCCESS when the volume of the path's nearest existing parent has at least `required` bytes
// free; otherwise ERROR category 105 with the shortfall as detail and the format filled with
// the product name, the required and the free size.
InstallerStatus CheckFreeDiskSpace(const std::string& path, const std::string& productName, const char* format,
                                   uint64_t required);
// The free bytes of that volume (statvfs), for the check above; false when it cannot be read.
bool GetFreeDiskSpace(const std::string& path, uint64_t& free);

// Appends "%s: %s" of a status with a message to the message log (parameter 6) and makes it
// the installer's error message; the list form does the same with the list's text.
void ReportInstallerStatus(const InstallerStatus& status);
void ReportInstallerStatusList(const InstallerStatusList& list);
// Every reported text also goes to the listener (installer-run prints it).
void SetInstallerReportListener(std::function<void(const std::string&)> listener);

// ---- Streaming layer (Vantrell::Streaming::IsInitialized, IsStreamedFile) and the scope of
// the install thread's body (Vantrell::AutoreleasePool, which needs nothing here): the core's.

// ---- Install transaction: Transaction/ConflictManager.h

// ---- File-system helpers of the run (stand-ins)
void ArchiveMapClear();
InstallerStatus RemoveItemsWithExtension(const std::string& folder, const char* extension, int depth);

// ---- Logs of the installer's data work, through the agent's log files (Agent/Core/AgentLog.h),
// in the "Logs/" folder of the running program.
inline constexpr const char* kInstallerErrorsLogFile = "Logs/InstallerErrors.log";
// One line to "Logs/AgentInstallDebug.log" and, with the same text, to standard output.
void InstallerDebugLog(const char* format, ...) VANTRELL_PRINTF(1, 2);
// One entry to "Logs/InstallerErrors.log" (the format ends its own line).
void InstallerErrorLog(const char* format, ...) VANTRELL_PRINTF(1, 2);
