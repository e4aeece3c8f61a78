#pragma once
// The install transaction. Operations declare, in the conflict-check pass, the paths that
// each pass creates, replaces or deletes; the transaction keeps one record per path (letter
// case ignored), stages new objects under temporary names, commits them by renaming, and
// moves everything back when the commit cannot finish. Keys are absolute paths in "\\" form
// without trailing separators; every path that is registered must lie beneath a root of the
// run (the install path, the uninstall folder and the roots added with AddRoot). All disk
// changes go through Transaction::CurrentFileSystem(). One mutex guards every entry point.
#include "Operations/UninstallInfo.h"
#include "ScriptModel/AttributeParser.h"
#include "ScriptModel/InstallerStatus.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace ConflictManager {

enum ObjectState : uint32_t {
    nothingIsHere = 0,
    fileWillBeRemoved = 1,
    fileWillBeCreated = 2,
    fileWillBeReplacedByFile = 3,
    fileWillBeReplacedByFolder = 4,
    fileIsHere = 5,
    folderWillBeRemoved = 6,
    folderWillBeCreated = 7,
    folderWillBeReplacedByFile = 8,
    folderIsHere = 9,
};

struct PassEntry {
    ObjectState state = nothingIsHere;
    const UninstallInfo* uninstall = nullptr;
    bool created = false;
    bool removed = false;
    std::string name;
};

struct ObjectRecord {
    ObjectRecord* parent = nullptr;
    bool readOnly = false;
    bool optional = true;
    bool grantEveryone = true;
    bool explicitlyCreatedFolder = false;
    std::vector<PassEntry> entries;
};

struct CaseLess {
    bool operator()(const std::string& a, const std::string& b) const;
};
using PathMap = std::map<std::string, const UninstallInfo*, CaseLess>;
using PathSet = std::set<std::string, CaseLess>;

// ---- Roots of the run: the install path and the uninstall folder of the installer state are
// always roots; others (desktop, shared data) are added here and cleared by Reset.
void AddRoot(const std::string& path);
// SUCCESS when the path ("\\" or "/" form) has no "." or ".." component and lies beneath a
// root; otherwise ERROR category 111.
InstallerStatus CheckPath(const std::string& path);

// ---- Records and look-ups
ObjectRecord* FindObject(uint32_t pass, const std::string& key);
std::string GetWorkingPath(uint32_t pass, const ObjectRecord* record);
std::string GetTargetPath(uint32_t pass, const std::string& path);
std::string GetSourcePath(uint32_t pass, const std::string& path);
int GetObjectTypeBeforePass(uint32_t pass, const std::string& path);
int GetObjectTypeAfterPass(uint32_t pass, const std::string& path);
bool IsFlaggedFileAfterPass(uint32_t pass, const std::string& path);
bool IsChangedInLaterPass(uint32_t pass, const std::string& path);
uint32_t GetLastPassIndex();
InstallerStatus IsAbsolutePath(const std::string& path);

// ---- Registration
InstallerStatus AddFile(uint32_t pass, const std::string& path, const UninstallInfo* uninstall,
                        const ConflictResolution& policy, bool optional);
InstallerStatus AddFileOptional(uint32_t pass, const std::string& path, const UninstallInfo* uninstall,
                                const ConflictResolution& policy, bool optional);
// The installer's own file (the install log) in the current pass: replaced when it exists.
InstallerStatus AddFile(const std::string& path, bool optional);
InstallerStatus AddFolder(uint32_t pass, const std::string& path, const UninstallInfo* uninstall,
                          const ConflictResolution& policy, bool optional, bool grantEveryone);
InstallerStatus AddFolderOptional(uint32_t pass, const std::string& path, const UninstallInfo* uninstall,
                                  const ConflictResolution& policy, bool optional, bool grantEveryone);
InstallerStatus DeleteFile(uint32_t pass, const std::string& path);
InstallerStatus DeleteFolder(uint32_t pass, const std::string& path);
InstallerStatus IsFolderEmptyAfterPass(uint32_t pass, const std::string& path, bool& empty);
InstallerStatus CreateFoldersForPath(uint32_t pass, const std::string& folder, const UninstallInfo* uninstall,
                                     ObjectRecord** record);
InstallerStatus ResolveConflictsAgainstFolderContents(uint32_t pass, const std::string& folder,
                                                      const ConflictResolution& policy, bool report);
// Registers what is on disk beneath the folder, `depth` levels deep; links are files.
InstallerStatus FindObjectsRecursive(uint32_t pass, const std::string& folder, int depth);
void MakeTempName(ObjectRecord* record, const std::string& key, const char* suffix);
void Reset();

// ---- Deletes and moves of the commit, retried for a time that grows with the install's size
// (the installer state's bytes written, read at the run's first delete and first move).
// Each failed attempt asks the elevated agent about a checked, link-free path; its answers 1
// and 2 end the retries and fail the run. A move never replaces: a taken target ends it at
// once with errno EEXIST.
uint32_t RetryLimitMs(uint64_t bytes);
bool DeleteWithRetry(const std::string& path);
bool MoveWithRetry(const std::string& from, const std::string& to);

// ---- Commit journal: kept in the folder given here (none when empty), 0600, replaced
// atomically. Recover rolls an interrupted run's commit back (moves undone in reverse, staged
// names deleted) or, once all its moves were done, forward (its deletions finished).
void SetJournalFolder(const std::string& folder);
std::string GetJournalFolder();
InstallerStatus RecoverInterruptedCommit();

// ---- Staging, commit and roll-back
bool CreateObjects(uint32_t pass, InstallerStatusList& errors);
InstallerStatus CreateAllObjects(InstallerStatusList& errors);
void UncreateObjects(uint32_t pass, InstallerStatusList& errors);
InstallerStatus UncreateAllObjects(InstallerStatusList& errors);
void RemoveObjects(uint32_t pass, InstallerStatusList& errors);
bool ResolveConflicts(InstallerStatusList& errors);
// True from a successful ResolveConflicts until Reset: un-staging then leaves everything in place.
bool IsCommitted();
void ForEachObject(PathMap& addedFiles, PathMap& replacedFiles, PathSet& removedFiles, PathMap& addedFolders,
                   PathMap& replacedFolders, PathSet& removedFolders);
void RecordInstalledObjects();
void LogChangeList();
void DumpKnownObjects();
// True when the run has committed and the path names a file that it created or replaced,
// beneath the install path.
bool IsCommittedFileBeneathInstallPath(const std::string& path);
// The temporary and trash paths ('/' form) this run made, for the leftover sweep.
std::vector<std::string> MadeNames();

} // namespace ConflictManager
