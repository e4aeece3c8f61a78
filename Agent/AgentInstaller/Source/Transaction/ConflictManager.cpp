/*
 * Plans file and folder changes pass by pass, stages new objects under temporary names and renames
 * them into place in one commit. The add and delete calls change the per-pass states in gRecords.
 * CreateAllObjects then makes the staged objects, and either ResolveConflicts commits them or
 * UncreateAllObjects deletes them. If a journal folder is set, staged names and moves are written
 * there before they happen, and RecoverInterruptedCommit uses them to finish or undo a run that
 * was cut off. One recursive mutex guards the shared state.
 */
#include "Transaction/ConflictManager.h"

#include "Agent/Admin/AdminCommands.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerServices.h"
#include "Engine/InstallerState.h"
#include "ProductRules/InstallLog.h"
#include "ProductRules/ProductSpecific.h"
#include "ProductRules/ProductTables.h"
#include "ScriptModel/InstallerText.h"
#include "System/Debug.h"
#include "System/File.h"
#include "Transaction/CommitJournal.h"
#include "Transaction/TransactionFileSystem.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <strings.h>
#include <sys/random.h>
#include <unistd.h>

namespace ConflictManager {
namespace {

// Limit in bytes for a working path. A staged name is longer than the final one, so a path that
// would fit after the commit can still be refused.
constexpr size_t kMaxWorkingPath = 1023;
// Depth budget of FindObjectsRecursive. The starting folder gets 15 and each level below one less,
// so a folder 14 levels down is still listed and one 15 levels down is an error.
constexpr int kScanDepth = 15;

// Recursive because the functions call one another while holding it: AddFile, for instance,
// reaches CheckPath, FindObject and GetWorkingPath, which lock again.
std::recursive_mutex gMutex;
// A folder's key is a prefix of its children's keys and so sorts before them. A forward walk meets
// folders before their contents and a backward walk meets contents first; CreateObjects,
// CollectDoomed and PlanCommit depend on that.
std::map<std::string, std::unique_ptr<ObjectRecord>, CaseLess> gRecords;
std::vector<std::string> gExtraRoots;
// Disk paths of the staged objects made so far, in order of creation, plus the trash names the
// commit has used.
std::vector<std::string> gMadeNames;
// Set once the commit's moves are through. From then on the objects flagged created are the
// installed ones, so un-staging must leave them alone.
bool gCommitted = false;
// The retry limits of this run, computed at its first delete and first move.
std::optional<uint32_t> gDeleteLimit;
std::optional<uint32_t> gMoveLimit;

using Lock = std::lock_guard<std::recursive_mutex>;
using Transaction::CurrentFileSystem;
using Transaction::ObjectType;

// Supplies the random part of temporary and trash names. If getrandom gives no full value, a stack
// address mixed with the clock stands in; that is enough here because the number only has to avoid
// name clashes.
uint32_t Random32()
{
    uint32_t value = 0;
    if (getrandom(&value, sizeof value, 0) != sizeof value)
        value = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&value)) ^ static_cast<uint32_t>(CurrentFileSystem().NowMs());
    return value;
}

// "\\" form, trailing separators removed.
std::string KeyOf(const std::string& path) { return StripTrailingSeparators(ToWindowsPath(path)); }

std::string DiskPath(const std::string& windowsPath)
{
    // An empty result stands for the root folder, which disk calls need as "/".
    const std::string posix = ToPosixPath(windowsPath);
    return posix.empty() ? "/" : posix;
}

std::string ParentKey(const std::string& key)
{
    const size_t slash = key.find_last_of('\\');
    return slash == std::string::npos ? std::string() : StripTrailingSeparators(key.substr(0, slash));
}

std::string LastComponent(const std::string& path)
{
    const size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// These tests use the states' numbers: 0 nothing, 1 file removed, 2 file created, 3 file replaced
// by file, 4 file replaced by folder, 5 file here, 6 folder removed, 7 folder created, 8 folder
// replaced by file, 9 folder here. Renumbering the states would break these tests and the name
// table in DumpKnownObjects.
bool IsFileAfter(ObjectState state) { return state == 2 || state == 3 || state == 5 || state == 8; }
bool IsFolderAfter(ObjectState state) { return state == 4 || state == 7 || state == 9; }
// The replacements 3, 4 and 8 count both as removing and as staging: the old object goes and a new
// one is made.
bool Removes(ObjectState state) { return state == 1 || state == 3 || state == 4 || state == 6 || state == 8; }
bool Stages(ObjectState state) { return state == 2 || state == 3 || state == 4 || state == 7 || state == 8; }

InstallerStatus Error(const std::string& message) { return InstallerStatus(ERROR, message, DefaultInstallerCategory()); }
InstallerStatus Warning(const std::string& message) { return InstallerStatus(WARNING, message, DefaultInstallerCategory()); }

InstallerStatus PassZero(const char* who)
{
    return Error(std::string("File operations must be wrapped inside a <pass> block. (ConflictManager::") + who + ")");
}

// A required object needs the folders above it, so the flag is cleared along the whole parent
// chain.
void ClearOptional(ObjectRecord* record)
{
    for (; record; record = record->parent)
        record->optional = false;
}

// A record that later passes did not touch has fewer entries, and its last one stands in for them:
// a name set in pass 1 is also the answer for pass 3. The record must have at least one entry.
const PassEntry& EntryAt(const ObjectRecord* record, uint32_t pass)
{
    return pass < record->entries.size() ? record->entries[pass] : record->entries.back();
}

// Compares without case and on whole components. For root "/opt/App" the path "/opt/App2" shares
// the prefix, but its next character is '2' and not '/', so it does not count as beneath.
bool BeneathOrAt(const std::string& posix, std::string root)
{
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    if (root.empty() || root[0] != '/')
        return false;
    if (strncasecmp(posix.c_str(), root.c_str(), root.size()) != 0)
        return false;
    return posix.size() == root.size() || posix[root.size()] == '/' || root == "/";
}

// The roots are the install path, the uninstall folder and whatever AddRoot added. Empty settings
// are skipped, so an unset path opens nothing.
bool IsRootOrBeneath(const std::string& key)
{
    const std::string posix = DiskPath(key);
    const InstallerState& state = InstallerState::Instance();
    for (const std::string& root : {ToPosixPath(state.installPath), ToPosixPath(state.uninstallFolder)})
        if (!root.empty() && BeneathOrAt(posix, root))
            return true;
    for (const std::string& root : gExtraRoots)
        if (BeneathOrAt(posix, ToPosixPath(root)))
            return true;
    return false;
}

// Turns a caller's path into its record key, refusing relative paths before the roots are looked
// at. key is filled in even when the status is a failure, so callers have to test the status
// before using it.
InstallerStatus Convert(const std::string& path, std::string& key)
{
    key = KeyOf(path);
    InstallerStatus status = IsAbsolutePath(key);
    if (status.IsFailure())
        return status;
    status.Keep(CheckPath(key));
    return status;
}

} // namespace

// Two spellings of a path that differ in case share one record, and the spelling that came first
// stays the key.
bool CaseLess::operator()(const std::string& a, const std::string& b) const { return strcasecmp(a.c_str(), b.c_str()) < 0; }

void AddRoot(const std::string& path)
{
    // A root must name a folder below "/": the whole disk is never a root.
    const std::string posix = ToPosixPath(StripTrailingSeparators(path));
    if (posix.size() < 2 || posix[0] != '/')
        return;
    Lock lock(gMutex);
    gExtraRoots.push_back(path);
}

// Refuses a path with a "." or ".." part, and one that is neither a root nor beneath one. The root
// test compares text, so for root "/opt/App" it would accept "/opt/App/../x", which leads
// elsewhere; that is why the parts are checked as well.
InstallerStatus CheckPath(const std::string& path)
{
    Lock lock(gMutex);
    const std::string posix = ToPosixPath(path);
    size_t start = 0;
    bool refused = false;
    while (start <= posix.size()) {
        size_t end = posix.find('/', start);
        if (end == std::string::npos)
            end = posix.size();
        const std::string part = posix.substr(start, end - start);
        if (part == "." || part == "..")
            refused = true;
        start = end + 1;
    }
    if (refused || !IsRootOrBeneath(KeyOf(path)))
        return InstallerStatus(ERROR,
                               FormatInstallerMessage("Path \"%s\" lies outside the install folders. {ContactTechSupport} "
                                                      "(ConflictManager::CheckPath)",
                                                      posix),
                               MessageInstallerCategory());
    return InstallerStatus();
}

// Returns the record for a key, registering it and its parent chain on first use, and makes sure
// it has an entry for the pass. Entry 0 describes the disk at registration, and later entries
// start from the outcome of the one before. The map owns the record, so the pointer holds until
// Reset.
ObjectRecord* FindObject(uint32_t pass, const std::string& key)
{
    Lock lock(gMutex);
    auto found = gRecords.find(key);
    if (found == gRecords.end()) {
        auto record = std::make_unique<ObjectRecord>();
        ObjectRecord* raw = record.get();
        // The record enters the map before its parent is looked up. raw stays valid while the
        // recursion adds the folders above, because the map holds the record by pointer.
        gRecords.emplace(key, std::move(record));
        PassEntry first;
        first.uninstall = &UninstallInfo::NormalRecord();
        if (key.empty()) {
            first.name = key;
        } else {
            first.name = LastComponent(key);
            raw->parent = FindObject(0, ParentKey(key));
        }
        const ObjectType type = key.empty() ? ObjectType::Folder : CurrentFileSystem().Type(DiskPath(key));
        // This snapshot is not refreshed later. FindObjectsRecursive compares the disk with it to
        // notice objects that changed in between.
        first.state = type == ObjectType::File ? fileIsHere : type == ObjectType::Folder ? folderIsHere : nothingIsHere;
        // An existing object keeps its spelling on disk, whatever spelling registered it.
        if (type != ObjectType::Nothing && !key.empty()) {
            std::string leaf;
            const int parent = Transaction::OpenParentFolder(DiskPath(key), &leaf);
            if (parent >= 0) {
                close(parent);
                first.name = leaf;
            }
        }
        raw->entries.push_back(first);
        found = gRecords.find(key);
    }
    ObjectRecord* record = found->second.get();
    // An outcome turns into a starting point: a file created in pass 1 (state 2) is simply here
    // (state 5) in pass 2. An entry is derived once, when first asked for, and a later change to
    // an earlier pass does not reach it, so passes have to be planned in ascending order.
    while (record->entries.size() <= pass) {
        const PassEntry& last = record->entries.back();
        PassEntry next;
        next.name = last.name;
        if (IsFolderAfter(last.state)) {
            next.state = folderIsHere;
            next.uninstall = last.uninstall;
        } else if (IsFileAfter(last.state)) {
            next.state = fileIsHere;
            next.uninstall = last.uninstall;
        } else {
            next.uninstall = &UninstallInfo::NormalRecord();
        }
        record->entries.push_back(next);
    }
    return record;
}

// Builds the path an object has after the given pass by joining the names of its parent chain as
// they are in that pass. A file staged in a staged folder gives, for example,
// \opt\App.temp\a.bin.temp.
std::string GetWorkingPath(uint32_t pass, const ObjectRecord* record)
{
    Lock lock(gMutex);
    std::vector<const std::string*> names;
    for (const ObjectRecord* level = record; level; level = level->parent)
        names.push_back(&EntryAt(level, pass).name);
    std::string path;
    // names runs from the object up to the root, so it is read backwards. The root's name is empty
    // and comes first, which gives the path its leading separator.
    for (size_t index = names.size(); index-- > 0;) {
        if (index + 1 != names.size())
            path += '\\';
        path += *names[index];
    }
    return path;
}

// Where the pass has to write the object: its working path, with staged names, not its final one.
// The lookup registers the object if it is new.
std::string GetTargetPath(uint32_t pass, const std::string& path)
{
    Lock lock(gMutex);
    return GetWorkingPath(pass, FindObject(pass, KeyOf(path)));
}

// Where the object lies before the pass: at the previous pass's working path, or at the path as
// given when there is no previous pass.
std::string GetSourcePath(uint32_t pass, const std::string& path)
{
    if (pass == 0)
        return path;
    return GetTargetPath(pass - 1, path);
}

// Returns 1 for a file, 2 for a folder and 0 for nothing. State 4 counts as a file and 8 as a
// folder here, since a replacement is judged by the old object; GetObjectTypeAfterPass judges it
// by the new one.
int GetObjectTypeBeforePass(uint32_t pass, const std::string& path)
{
    Lock lock(gMutex);
    const ObjectState state = FindObject(pass, KeyOf(path))->entries[pass].state;
    if (state == 1 || state == 3 || state == 4 || state == 5)
        return 1;
    return state == 6 || state == 8 || state == 9 ? 2 : 0;
}

int GetObjectTypeAfterPass(uint32_t pass, const std::string& path)
{
    Lock lock(gMutex);
    const ObjectState state = FindObject(pass, KeyOf(path))->entries[pass].state;
    return IsFileAfter(state) ? 1 : IsFolderAfter(state) ? 2 : 0;
}

// True when CreateObjects has made a file for this pass and the pass leaves a file behind. A file
// that was merely there already does not count.
bool IsFlaggedFileAfterPass(uint32_t pass, const std::string& path)
{
    Lock lock(gMutex);
    const PassEntry& entry = FindObject(pass, KeyOf(path))->entries[pass];
    return entry.created && IsFileAfter(entry.state);
}

bool IsChangedInLaterPass(uint32_t pass, const std::string& path)
{
    Lock lock(gMutex);
    // Looked up with pass 0 so that the question itself adds no entries for later passes.
    const ObjectRecord* record = FindObject(0, KeyOf(path));
    for (size_t index = pass + 1; index < record->entries.size(); ++index) {
        const ObjectState state = record->entries[index].state;
        if (state != nothingIsHere && state != fileIsHere && state != folderIsHere)
            return true;
    }
    return false;
}

uint32_t GetLastPassIndex()
{
    Lock lock(gMutex);
    // Starting at 1 gives index 0 when there are no records, so the subtraction below cannot wrap.
    size_t most = 1;
    for (const auto& [key, record] : gRecords)
        most = std::max(most, record->entries.size());
    return static_cast<uint32_t>(most - 1);
}

InstallerStatus IsAbsolutePath(const std::string& path)
{
    const std::string probe = ToPosixPath(path);
    if (probe.empty() || probe[0] != '/')
        return Error(FormatInstallerMessage("{File%sNotFound} {ContactTechSupport} (IsAbsolutePath/path is not absolute)",
                                            ToPosixPath(path)));
    return InstallerStatus();
}

// Picks the staged name from the original leaf: "a.txt" becomes "a.txt.temp", or a form like
// "a.txt.1f2e3d4c.temp" when that is taken. It writes to the record's newest entry, so the entry
// of the pass being planned must be the last one.
void MakeTempName(ObjectRecord* record, const std::string& key, const char* suffix)
{
    Lock lock(gMutex);
    const std::string& base = record->entries[0].name;
    const std::string folder = record->parent ? GetWorkingPath(0, record->parent) : std::string();
    std::string candidate = base + suffix;
    for (int round = 0; round < 64; ++round) {
        // Tested in the object's final folder, since the staged object will often lie right beside
        // the one it replaces.
        bool taken = CurrentFileSystem().Type(DiskPath(ParentKey(key) + "\\" + candidate)) != ObjectType::Nothing;
        // The record's earlier passes may still hold this name. The newest entry is left out of
        // the comparison, so planning the same object twice in a pass does not force a random
        // name.
        for (size_t index = 0; !taken && index + 1 < record->entries.size(); ++index)
            taken = record->entries[index].state != nothingIsHere &&
                    strcasecmp(record->entries[index].name.c_str(), candidate.c_str()) == 0;
        if (!taken)
            break;
        candidate = FormatString("%s.%08x%s", base.c_str(), Random32(), suffix);
    }
    (void)folder;
    record->entries.back().name = candidate;
}

// Makes sure that a folder and those above it exist after the pass, working from the top down and
// planning the ones that are missing. An existing folder above the roots is accepted, but a new
// one has to lie at or beneath a root. On success with a non-empty folder, out receives the record
// of the folder itself.
InstallerStatus CreateFoldersForPath(uint32_t pass, const std::string& folder, const UninstallInfo* uninstall,
                                     ObjectRecord** out)
{
    Lock lock(gMutex);
    std::vector<std::string> chain;
    // Collects the folder first and the topmost one last; the root's empty key ends the walk and
    // is not added.
    for (std::string level = StripTrailingSeparators(folder); !level.empty(); level = ParentKey(level))
        chain.push_back(level);
    for (size_t index = chain.size(); index-- > 0;) {
        const std::string& level = chain[index];
        ObjectRecord* record = FindObject(pass, level);
        if (index == 0 && out)
            *out = record;
        PassEntry& entry = record->entries[pass];
        // The two recursive uninstall types go to the requested folder alone. Otherwise folders
        // made on the way to it would be marked for recursive uninstall too. Other types apply to
        // the whole new chain.
        const bool self = index == 0;
        if ((entry.state == nothingIsHere || entry.state == fileWillBeRemoved || entry.state == folderWillBeRemoved) &&
            (self || (uninstall->type != UninstallInfo::Recursive && uninstall->type != UninstallInfo::ForceRecursive)))
            entry.uninstall = uninstall;
        switch (entry.state) {
        case nothingIsHere:
        case fileWillBeRemoved:
            // A folder made by the run must itself lie beneath a root.
            if (!IsRootOrBeneath(level))
                return CheckPath(level);
            // The state is chosen from its old value before that is overwritten: nothing becomes
            // folder-created (7), a removed file becomes replaced-by-folder (4).
            entry.state = entry.state == nothingIsHere ? folderWillBeCreated : fileWillBeReplacedByFolder;
            MakeTempName(record, level, ".temp");
            break;
        // The folder is kept instead of being removed and made again. Contents already marked for
        // removal stay marked.
        case folderWillBeRemoved:
            entry.state = folderIsHere;
            break;
        case fileWillBeCreated:
        case fileWillBeReplacedByFile:
        case folderWillBeReplacedByFile:
            return Error(FormatInstallerMessage(
                "{CouldntCreateFolder%s} {ContactTechSupport} (ConflictManager::CreateFoldersForPath/overlapping)",
                ToPosixPath(level)));
        case fileIsHere:
            return Error(FormatInstallerMessage("{CouldntCreateFolder%s} ", ToPosixPath(level)) +
                         FormatInstallerMessage("{File%sAlreadyExists} (ConflictManager::CreateFoldersForPath)",
                                                LastComponent(level)));
        default:
            break;
        }
    }
    return InstallerStatus();
}

// Plans a file for the pass without creating it. Folders come first, then the staged name and its
// length check, then the state change. A second call for a file already planned in the same pass
// succeeds and leaves its state and uninstall record as they were.
InstallerStatus AddFile(uint32_t pass, const std::string& path, const UninstallInfo* uninstall,
                        const ConflictResolution& policy, bool optional)
{
    Lock lock(gMutex);
    if (pass == 0)
        return PassZero("AddFile");
    std::string key;
    InstallerStatus result = Convert(path, key);
    if (result.IsFailure())
        return result;
    result.Keep(CreateFoldersForPath(pass, ParentKey(key), uninstall, nullptr));
    if (result.IsFailure())
        return result;
    ObjectRecord* record = FindObject(pass, key);
    // Must reach the parents too: CreateObjects tolerates a failed optional folder, and this file
    // could not be made without it.
    if (!optional)
        ClearOptional(record);
    MakeTempName(record, key, ".temp");
    // Measured after the staged name is set, because the staged path is the one that has to be
    // opened.
    if (GetWorkingPath(pass, record).size() > kMaxWorkingPath)
        return Error(FormatInstallerMessage("{PathTooLong}"));
    PassEntry& entry = record->entries[pass];
    switch (entry.state) {
    case nothingIsHere:
        entry.state = fileWillBeCreated;
        entry.uninstall = uninstall;
        break;
    case fileWillBeRemoved:
        entry.state = fileWillBeReplacedByFile;
        entry.uninstall = uninstall;
        break;
    case folderWillBeRemoved:
        entry.state = folderWillBeReplacedByFile;
        entry.uninstall = uninstall;
        break;
    // The file was not removed by an earlier plan, so the policy decides how replacing it is
    // reported. The state is already changed when the policy answers.
    case fileIsHere:
        entry.state = fileWillBeReplacedByFile;
        entry.uninstall = uninstall;
        result.Keep(ConflictResolution::ReplaceFile(policy, ToPosixPath(key), record->readOnly));
        break;
    case fileWillBeCreated:
    case fileWillBeReplacedByFile:
    case folderWillBeReplacedByFile:
        break;
    default:
        return Error(FormatInstallerMessage("{CouldntCreateFile%s} ", ToPosixPath(key)) +
                     FormatInstallerMessage("{Folder%sAlreadyExists} (ConflictManager::AddFile)", LastComponent(key)));
    }
    return result;
}

// Turns ERROR and CANCEL into a WARNING without text for optional objects, so one of them cannot
// stop the run. Other codes pass through unchanged.
static InstallerStatus Demote(InstallerStatus status, bool optional)
{
    if (optional && (status.code == ERROR || status.code == CANCEL))
        return InstallerStatus(WARNING, std::string(), DefaultInstallerCategory());
    return status;
}

InstallerStatus AddFileOptional(uint32_t pass, const std::string& path, const UninstallInfo* uninstall,
                                const ConflictResolution& policy, bool optional)
{
    return Demote(AddFile(pass, path, uninstall, policy, optional), optional);
}

// Short form for the current pass, with the normal uninstall record and the ReplaceOwned policy.
InstallerStatus AddFile(const std::string& path, bool optional)
{
    return AddFileOptional(InstallerState::Instance().passNumber, path, &UninstallInfo::NormalRecord(),
                           ConflictResolution::ReplaceOwned(), optional);
}

// Plans a folder and, if there was one already, applies the policy to its contents. The access
// flag is stored on the folder and on all folders above it, so the latest call decides its value
// there.
InstallerStatus AddFolder(uint32_t pass, const std::string& path, const UninstallInfo* uninstall,
                          const ConflictResolution& policy, bool optional, bool grantEveryone)
{
    Lock lock(gMutex);
    if (pass == 0)
        return PassZero("AddFolder");
    std::string key;
    InstallerStatus result = Convert(path, key);
    if (result.IsFailure())
        return result;
    // Has to be asked before the folders are planned; afterwards the answer would be 2 for a new
    // folder as well.
    const bool existed = GetObjectTypeAfterPass(pass, key) == 2;
    ObjectRecord* record = nullptr;
    result.Keep(CreateFoldersForPath(pass, key, uninstall, &record));
    if (result.IsFailure())
        return result;
    for (ObjectRecord* level = record; level; level = level->parent) {
        if (!optional)
            level->optional = false;
        level->grantEveryone = grantEveryone;
    }
    if (GetWorkingPath(pass, record).size() > kMaxWorkingPath)
        return Error(FormatInstallerMessage("{PathTooLong}"));
    // CreateFoldersForPath leaves the uninstall record of an existing folder alone, so it is set
    // here. The explicit flag makes ForEachObject list the folder as added although the run did
    // not create it.
    if (existed) {
        record->entries[pass].uninstall = uninstall;
        record->explicitlyCreatedFolder = true;
        result.Keep(ResolveConflictsAgainstFolderContents(pass, key, policy, true));
    }
    return result;
}

InstallerStatus AddFolderOptional(uint32_t pass, const std::string& path, const UninstallInfo* uninstall,
                                  const ConflictResolution& policy, bool optional, bool grantEveryone)
{
    return Demote(AddFolder(pass, path, uninstall, policy, optional, grantEveryone), optional);
}

// Registers everything on disk beneath a folder, so that later steps find a record for each
// object. Files are handled before subfolders, and an error in a subfolder ends the scan with part
// of the tree registered.
InstallerStatus FindObjectsRecursive(uint32_t pass, const std::string& folder, int depth)
{
    Lock lock(gMutex);
    const std::string key = KeyOf(folder);
    const std::string shown = ToPosixPath(key);
    if (depth <= 0)
        return InstallerStatus(ERROR,
                               FormatInstallerMessage("{ErrorDeletingFolder%s} {ContactTechSupport} "
                                                      "(ConflictManager::FindObjectsRecursive/too deep)",
                                                      shown),
                               DefaultInstallerCategory());
    InstallerStatus result = IsAbsolutePath(key);
    if (result.code > WARNING)
        return result;
    // Nothing to scan if the folder was not on disk when it was registered. Folders that exist
    // just in the plan end here with success.
    if (FindObject(0, key)->entries[0].state != folderIsHere)
        return InstallerStatus();
    // Links are files (lstat semantics), so a link to a folder is registered, never scanned.
    std::vector<std::string> names;
    if (!CurrentFileSystem().List(DiskPath(key), names))
        return Error(FormatInstallerMessage(
            "{ErrorDeletingFolder%s} {ContactTechSupport} (ConflictManager::FindObjectsRecursive/no folder)", shown));
    std::vector<std::string> files, folders;
    for (const std::string& name : names)
        (CurrentFileSystem().Type(DiskPath(key + "\\" + name)) == ObjectType::Folder ? folders : files).push_back(name);
    for (const std::string& name : files) {
        const std::string child = FormatString("%s\\%s", key.c_str(), name.c_str());
        // FindObject returns an older record if there is one. If its snapshot does not say file,
        // the object changed after registration and the plan no longer fits the disk.
        if (FindObject(pass, child)->entries[0].state != fileIsHere)
            return Error(FormatInstallerMessage(
                "{ErrorDeletingFile%s} {ContactTechSupport} (ConflictManager::FindObjectsRecursive/phantom file)",
                ToPosixPath(child)));
    }
    for (const std::string& name : folders) {
        const std::string child = FormatString("%s\\%s", key.c_str(), name.c_str());
        if (FindObject(pass, child)->entries[0].state != folderIsHere)
            return Error(FormatInstallerMessage(
                "{ErrorDeletingFolder%s} {ContactTechSupport} (ConflictManager::FindObjectsRecursive/phantom folder)",
                ToPosixPath(child)));
        result.Keep(FindObjectsRecursive(pass, child, depth - 1));
        if (result.code > WARNING)
            return result;
    }
    return result;
}

// Applies a policy to a folder that is to be reused. The product rules, if present, may swap the
// policy's kind for this folder. AlreadyInstalled gives an error and Warn a warning, both just
// when the folder existed before the pass; Replace marks the contents for removal.
InstallerStatus ResolveConflictsAgainstFolderContents(uint32_t pass, const std::string& folder,
                                                      const ConflictResolution& policy, bool report)
{
    Lock lock(gMutex);
    const std::string key = KeyOf(folder);
    BaseProductSpecific* rules = GetCurrentProductRules();
    const ConflictKind policyKind = static_cast<ConflictKind>(policy.kind);
    const ConflictKind kind = rules ? rules->GetFolderConflictKind(policyKind, ToPosixPath(key)) : policyKind;
    const bool wasFolder = GetObjectTypeBeforePass(pass, key) == 2;
    switch (kind) {
    case ConflictKind::AlreadyInstalled:
        if (!wasFolder)
            return InstallerStatus();
        return Error(!policy.message.empty() ? policy.message
                                             : FormatInstallerMessage("{%sAlreadyInstalled}",
                                                                      ProductDataTable().Substitute("{DisplayProductName}")));
    case ConflictKind::Warn:
        if (!wasFolder)
            return InstallerStatus();
        return Warning(!policy.message.empty() ? policy.message
                                               : FormatInstallerMessage("{Folder%sAlreadyExists}", ToPosixPath(key)));
    case ConflictKind::Replace: {
        InstallerStatus result = FindObjectsRecursive(pass, key, kScanDepth);
        if (result.IsFailure())
            return result;
        // The trailing separator keeps \opt\App from matching \opt\App2, and it leaves the folder
        // itself out of the marking.
        const std::string prefix = key + "\\";
        int erased = 0;
        std::vector<std::string> keys;
        for (const auto& [path, record] : gRecords)
            if (strncasecmp(path.c_str(), prefix.c_str(), prefix.size()) == 0)
                keys.push_back(path);
        for (const std::string& path : keys) {
            // Records found on disk or left from earlier passes are brought to this pass here.
            // Objects already marked for removal fall to the default case and are not counted in
            // erased.
            PassEntry& entry = FindObject(pass, path)->entries[pass];
            switch (entry.state) {
            case fileIsHere:
                entry.state = fileWillBeRemoved;
                ++erased;
                break;
            case folderIsHere:
                entry.state = folderWillBeRemoved;
                ++erased;
                break;
            // An object planned in this pass cannot also be cleared by it, so a folder has to be
            // cleared before its new contents are added. Marks set earlier in this loop stay when
            // the error returns.
            case fileWillBeCreated:
            case fileWillBeReplacedByFile:
            case folderWillBeReplacedByFile:
                return Error(FormatInstallerMessage("File \"%s\" is being created and deleted in the same pass. "
                                                    "{ContactTechSupport} (ConflictManager::ResolveConflictsAgainstFolderContents)",
                                                    ToPosixPath(path)));
            case fileWillBeReplacedByFolder:
            case folderWillBeCreated:
                return Error(FormatInstallerMessage("Folder \"%s\" is being created and deleted in the same pass. "
                                                    "{ContactTechSupport} (ConflictManager::ResolveConflictsAgainstFolderContents)",
                                                    ToPosixPath(path)));
            default:
                break;
            }
        }
        // DeleteFolder passes false, as the caller asked for the removal and needs no warning
        // about it.
        if (report) {
            std::string text = !policy.message.empty() ? policy.message
                                                       : FormatInstallerMessage("{Folder%sAlreadyExists}", ToPosixPath(key));
            if (erased > 0)
                text += FormatInstallerMessage(" {FolderContentsWillBeErased}");
            result.Keep(Warning(text));
        }
        return result;
    }
    default:
        return InstallerStatus();
    }
}

// Plans the removal of a file. Deleting it twice in a pass is accepted, a missing file gives a
// warning, and a folder in its place or a file planned in the same pass is an error.
InstallerStatus DeleteFile(uint32_t pass, const std::string& path)
{
    Lock lock(gMutex);
    if (pass == 0)
        return PassZero("DeleteFile");
    std::string key;
    const InstallerStatus checked = Convert(path, key);
    if (checked.IsFailure())
        return checked;
    ObjectRecord* record = FindObject(pass, key);
    const std::string shown = ToPosixPath(key);
    if (record->readOnly)
        return Error(FormatInstallerMessage("{File%sIsReadOnly} (ConflictManager::DeleteFile)", shown));
    PassEntry& entry = record->entries[pass];
    switch (entry.state) {
    case fileIsHere:
        entry.state = fileWillBeRemoved;
        return InstallerStatus();
    case fileWillBeRemoved:
        return InstallerStatus();
    case nothingIsHere:
    case folderWillBeRemoved:
        return Warning(FormatInstallerMessage("{RequiredFile%sMissing} (ConflictManager::DeleteFile/missing)", shown));
    case fileWillBeCreated:
    case fileWillBeReplacedByFile:
    case folderWillBeReplacedByFile:
        return Error(FormatInstallerMessage("File \"%s\" is being created and deleted in the same pass. {ContactTechSupport} "
                                            "(ConflictManager::DeleteFile)",
                                            shown));
    default:
        return Error(FormatInstallerMessage("{RequiredFile%sMissing} (ConflictManager::DeleteFile/folder)", shown));
    }
}

// Plans the removal of a folder with its contents. Missing folders give a warning; a file at the
// path, or a folder planned in the same pass, is an error.
InstallerStatus DeleteFolder(uint32_t pass, const std::string& path)
{
    Lock lock(gMutex);
    if (pass == 0)
        return PassZero("DeleteFolder");
    std::string key;
    const InstallerStatus checked = Convert(path, key);
    if (checked.IsFailure())
        return checked;
    ObjectRecord* record = FindObject(pass, key);
    const std::string shown = ToPosixPath(key);
    if (record->readOnly)
        return InstallerStatus(ERROR, FormatInstallerMessage("{File%sIsReadOnly} (ConflictManager::DeleteFolder)", shown),
                               InstallerCategory{103, std::string()});
    PassEntry& entry = record->entries[pass];
    switch (entry.state) {
    case nothingIsHere:
    case fileWillBeRemoved:
        return Warning(FormatInstallerMessage(
            "{RequiredFolder%sMissing} {ContactTechSupport} (ConflictManager::DeleteFolder/missing)", shown));
    case fileWillBeCreated:
    case fileWillBeReplacedByFile:
    case fileIsHere:
    case folderWillBeReplacedByFile:
        return Error(FormatInstallerMessage("{ErrorDeletingFolder%s}", shown) +
                     FormatInstallerMessage(" {File%sAlreadyExists} (ConflictManager::DeleteFolder/file)", LastComponent(key)));
    case fileWillBeReplacedByFolder:
    case folderWillBeCreated:
        return Error(FormatInstallerMessage("Folder \"%s\" is being created and deleted in the same pass. {ContactTechSupport} "
                                            "(ConflictManager::DeleteFolder)",
                                            shown));
    default:
        // The folder is marked here because the content walk matches just the keys beneath it. If
        // that walk fails, this mark stays.
        entry.state = folderWillBeRemoved;
        return ResolveConflictsAgainstFolderContents(pass, key, ConflictResolution::ReplaceOwned(), false);
    }
}

// Tells whether anything is left beneath a folder once the pass is done. It scans the disk first,
// so that objects the plan has not mentioned count too. empty starts as true and keeps that value
// on failure, so the status must be tested first.
InstallerStatus IsFolderEmptyAfterPass(uint32_t pass, const std::string& path, bool& empty)
{
    Lock lock(gMutex);
    empty = true;
    const std::string key = KeyOf(path);
    InstallerStatus result = IsAbsolutePath(key);
    if (result.IsFailure())
        return result;
    result.Keep(FindObjectsRecursive(pass, key, kScanDepth));
    if (result.IsFailure())
        return result;
    const std::string prefix = key + "\\";
    std::vector<std::string> keys;
    for (const auto& [other, record] : gRecords)
        if (strncasecmp(other.c_str(), prefix.c_str(), prefix.size()) == 0)
            keys.push_back(other);
    for (const std::string& other : keys) {
        const ObjectState state = FindObject(pass, other)->entries[pass].state;
        // States 0, 1 and 6 leave nothing behind; the other seven leave a file or folder.
        if ((state >= 2 && state <= 5) || state >= 7) {
            empty = false;
            break;
        }
    }
    return result;
}

// Returns to the state before planning and invalidates the record pointers handed out earlier. The
// journal folder is kept, and roots have to be added again.
void Reset()
{
    Lock lock(gMutex);
    gRecords.clear();
    gExtraRoots.clear();
    gMadeNames.clear();
    gCommitted = false;
    gDeleteLimit.reset();
    gMoveLimit.reset();
    Transaction::ForgetOpenFolders();
}

bool IsCommitted()
{
    Lock lock(gMutex);
    return gCommitted;
}

// Says whether a path is a file this run installed below the install path: it needs a finished
// commit, a file as the last outcome and at least one pass that made a file there.
bool IsCommittedFileBeneathInstallPath(const std::string& path)
{
    Lock lock(gMutex);
    const std::string key = KeyOf(path);
    const std::string install = ToPosixPath(InstallerState::Instance().installPath);
    if (!gCommitted || install.empty() || !BeneathOrAt(DiskPath(key), install))
        return false;
    // Searched directly and not through FindObject, so that asking about an unknown path does not
    // register it.
    const auto found = gRecords.find(key);
    if (found == gRecords.end())
        return false;
    const ObjectRecord& record = *found->second;
    return IsFileAfter(record.entries.back().state) &&
           std::any_of(record.entries.begin(), record.entries.end(),
                       [](const PassEntry& entry) { return entry.created && IsFileAfter(entry.state); });
}

std::vector<std::string> MadeNames()
{
    Lock lock(gMutex);
    return gMadeNames;
}

// ---- Deletes and moves with retries

uint32_t RetryLimitMs(uint64_t bytes)
{
    // The result is in milliseconds. 1,000,000,000 bytes give 60,000 ms; up to about 83 MB the
    // floor of 5,000 holds, and from 5,000,000,000 bytes on the ceiling of 300,000.
    const double limit = std::clamp(static_cast<double>(bytes) * 0.00006, 5000.0, 300000.0);
    return static_cast<uint32_t>(limit);
}

namespace {

constexpr int kMaxAttempts = 50;

// Done and Stop both end the retries, as success and as failure; Failed asks for another attempt.
enum class Attempt { Done, Stop, Failed };

// Computed from the bytes written at the first call and then kept until Reset, so bytes written
// later do not change the limit.
uint32_t LimitOf(std::optional<uint32_t>& slot)
{
    if (!slot)
        slot = RetryLimitMs(InstallerState::Instance().bytesWritten);
    return *slot;
}

// The elevated agent is asked only about a path that lies beneath a root of the run and is
// reached without a link, the object itself included (a move's target may be missing); it
// checks again on its side.
bool MayElevate(const std::string& posix, bool mayBeMissing = false)
{
    if (CheckPath(posix).IsFailure())
        return false;
    std::string leaf;
    const int parent = Transaction::OpenParentFolder(posix, &leaf);
    if (parent < 0)
        return false;
    struct stat info;
    // A missing object passes just for a move's target, and just when the error is ENOENT. errno
    // is read here, before close can change it.
    const bool plain = fstatat(parent, leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 ? !S_ISLNK(info.st_mode)
                                                                                      : errno == ENOENT && mayBeMissing;
    close(parent);
    return plain;
}

// Answers 1 (declined) and 2 (disabled) end the retries and fail the run; 3 is done.
Attempt Escalated(int answer, const std::string& disabledLine)
{
    if (answer == Agent::Admin::kResultCanceled || answer == Agent::Admin::kResultDisabled) {
        InstallerEngine::Instance().SetFailed();
        if (answer == Agent::Admin::kResultDisabled)
            InstallLog::Instance().AddText(disabledLine);
        return Attempt::Stop;
    }
    return answer == Agent::Admin::kResultDone ? Attempt::Done : Attempt::Failed;
}

// Repeats the attempt with growing sleeps (100 ms more each time) until it is done, stops,
// the attempt bound is reached or the time since the start exceeds the limit.
bool WithRetries(uint32_t limit, const std::function<Attempt()>& attempt, const std::string& retryFormat,
                 const std::string& finalFormat)
{
    // The callers hold gMutex for the whole loop, sleeps included, so other threads that need it
    // wait until the retries end.
    Transaction::FileSystem& disk = CurrentFileSystem();
    const uint64_t start = disk.NowMs();
    uint32_t sleep = 100;
    for (int attempts = 1;; ++attempts) {
        const Attempt result = attempt();
        if (result != Attempt::Failed)
            return result == Attempt::Done;
        const int elapsed = static_cast<int>(disk.NowMs() - start);
        // If the attempts themselves take no time, the sleeps add up to 100, 300, 600 ms and so
        // on. With the 5,000 ms limit, 4,500 ms have passed at attempt 10 and 5,500 at attempt 11,
        // which is then the last. For limits above 122,500 ms the bound of 50 attempts ends the
        // loop first.
        if (attempts >= kMaxAttempts || static_cast<uint64_t>(elapsed) > limit) {
            InstallLog::Instance().AddText(FormatString(finalFormat.c_str(), attempts, elapsed));
            return false;
        }
        InstallLog::Instance().AddText(FormatString(retryFormat.c_str(), attempts, elapsed));
        disk.SleepMs(sleep);
        sleep += 100;
    }
}

// A "%" in a path must not act as a directive of the line formats.
std::string Literal(const std::string& text)
{
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '%')
            out += '%';
    }
    return out;
}

} // namespace

// Deletes a file or a whole folder tree, trying the elevated agent when the plain call fails. It
// returns false when there was nothing to delete, so a caller for whom absence is fine has to
// check for it, as DeleteDoomed does.
bool DeleteWithRetry(const std::string& path)
{
    Lock lock(gMutex);
    if (path.empty())
        return false;
    const std::string posix = DiskPath(KeyOf(path));
    Transaction::FileSystem& disk = CurrentFileSystem();
    // Read once; the attempts keep treating the object as this type even if it changes between
    // them.
    const ObjectType type = disk.Type(posix);
    if (type == ObjectType::Nothing)
        return false;
    const uint32_t limit = LimitOf(gDeleteLimit);
    const std::string shown = Literal(posix);
    const std::string disabled = FormatString("Failed to delete %s.  (SecondLogin disabled)", posix.c_str());
    auto attempt = [&]() {
        if (type == ObjectType::Folder) {
            if (disk.RemoveTree(posix))
                return Attempt::Done;
            return MayElevate(posix) ? Escalated(Agent::Admin::DeleteFolder(posix), disabled) : Attempt::Failed;
        }
        // The second test covers an object that disappeared by other means during the retries.
        if (disk.Unlink(posix) || disk.Type(posix) == ObjectType::Nothing)
            return Attempt::Done;
        // A streamed file counts as deleted only when nothing of it is on the local disk.
        if (Vantrell::Streaming::IsStreamedFile(posix.c_str()) && !Vantrell::File::LocalExists(posix.c_str()))
            return Attempt::Done;
        if (!MayElevate(posix))
            return Attempt::Failed;
        // The agent repairs the permissions and the delete itself is then tried again in this
        // process. For folders the agent does the deletion.
        const Attempt fixed = Escalated(Agent::Admin::FixFilePermissions(posix), disabled);
        if (fixed != Attempt::Done)
            return fixed;
        return disk.Unlink(posix) ? Attempt::Done : Attempt::Failed;
    };
    return WithRetries(limit, attempt, "Error deleting " + shown + ".  Will retry.  (%d attempt(s) in %dms)",
                       "Failed to delete " + shown + ".  (%d attempt(s) in %dms)");
}

// Renames without replacing an existing target, with the same retries and the same elevated
// fallback. When the attempts fail, errno tells the caller why: EEXIST for a taken target, EIO for
// other reasons. ResolveConflicts uses this to decide whether a new trash name is worth trying.
bool MoveWithRetry(const std::string& from, const std::string& to)
{
    Lock lock(gMutex);
    if (from.empty() || to.empty())
        return false;
    const std::string source = DiskPath(KeyOf(from));
    const std::string target = DiskPath(KeyOf(to));
    Transaction::FileSystem& disk = CurrentFileSystem();
    if (disk.Type(source) == ObjectType::Nothing)
        return false;
    const uint32_t limit = LimitOf(gMoveLimit);
    const std::string disabled = FormatString("Failed to move %s to %s.  (SecondLogin Disabled)", source.c_str(), target.c_str());
    bool taken = false;
    auto attempt = [&]() {
        // errno is tested right after the call, before the elevation checks can overwrite it.
        if (disk.Rename(source, target, true))
            return Attempt::Done;
        // A taken target does not clear by waiting: the caller chooses another name.
        if (errno == EEXIST) {
            taken = true;
            return Attempt::Stop;
        }
        if (!MayElevate(source) || !MayElevate(target, true))
            return Attempt::Failed;
        return Escalated(Agent::Admin::MovePath(source, target), disabled);
    };
    const std::string pair = Literal(source) + " to " + Literal(target);
    const bool moved = WithRetries(limit, attempt, "Error moving " + pair + ".  Will retry.  (%d attempt(s) in %dms)",
                                   "Failed to move " + pair + ".  (%d attempt(s) in %dms)");
    // Set after the retries have ended, because logging and sleeping may have changed errno since
    // the rename.
    if (!moved)
        errno = taken ? EEXIST : EIO;
    return moved;
}

// ---- Staging

namespace {

bool IsFolderStage(ObjectState state) { return state == fileWillBeReplacedByFolder || state == folderWillBeCreated; }

// The journal as last built. ResolveConflicts adds moves and deletions to it and keeps the staged
// names, which undoing an interrupted commit needs.
Transaction::Journal gJournal;
// Empty means that no journal is kept; each use tests for this.
std::string gJournalFolder;

// The journal lists every staged working name before its object is made: those made so far
// and the planned ones.
void WriteStagingJournal()
{
    if (gJournalFolder.empty())
        return;
    // Started afresh, so names from the previous write that were given up do not stay listed.
    gJournal = Transaction::Journal();
    gJournal.made = gMadeNames;
    const uint32_t last = GetLastPassIndex();
    // Folders are listed before their contents within a pass, and recovery deletes the list in
    // reverse. Entries already created are skipped because gMadeNames holds their paths.
    for (uint32_t pass = 0; pass <= last; ++pass)
        for (auto& [key, owned] : gRecords) {
            const ObjectRecord* record = owned.get();
            if (record->entries.size() > pass && !record->entries[pass].created && Stages(record->entries[pass].state))
                gJournal.made.push_back(DiskPath(GetWorkingPath(pass, record)));
        }
    (void)Transaction::WriteJournal(gJournalFolder, gJournal);
}

// One object to delete. entry points into a record in gRecords, so the list has to be used before
// the records are cleared.
struct Doomed {
    PassEntry* entry;
    std::string path;
    bool folder;
};

// The pass's staged objects (staged) or the objects it removes, children first. A staged
// object inside a staged folder of the same pass goes with that folder.
std::vector<Doomed> CollectDoomed(uint32_t pass, bool staged)
{
    std::vector<Doomed> doomed;
    for (auto it = gRecords.rbegin(); it != gRecords.rend(); ++it) {
        ObjectRecord* record = it->second.get();
        if (record->entries.size() <= pass)
            continue;
        PassEntry& entry = record->entries[pass];
        if (staged) {
            if (!entry.created)
                continue;
            const ObjectRecord* parent = record->parent;
            // The backward walk makes this work for nested folders: an inner object sees its
            // folder's flag before that folder is visited and has its own flag cleared.
            if (parent && parent->entries.size() > pass && parent->entries[pass].created) {
                entry.created = false;
                continue;
            }
            doomed.push_back({&entry, GetWorkingPath(pass, record), IsFolderStage(entry.state)});
        } else if (Removes(entry.state) && !entry.removed) {
            // The object still has the name of the previous pass, as the entry of this pass may
            // already hold the name of its replacement. For state 8 the old object is a folder
            // although the new one is a file.
            doomed.push_back({&entry, pass == 0 ? it->first : GetWorkingPath(pass - 1, record),
                              entry.state == folderWillBeRemoved || entry.state == folderWillBeReplacedByFile});
        }
    }
    return doomed;
}

// One walk for un-staging (a failure is a WARNING) and for the commit's removals (an ERROR).
void DeleteDoomed(const std::vector<Doomed>& doomed, bool staged, InstallerStatusList& errors)
{
    const std::string who = staged ? "UncreateObjects" : "RemoveObjects";
    for (const Doomed& item : doomed) {
        // DeleteWithRetry also returns false for an object that was not there, so absence is
        // checked separately and counts as success.
        const bool gone = DeleteWithRetry(item.path) || CurrentFileSystem().Type(DiskPath(item.path)) == ObjectType::Nothing;
        // A staged object loses its flag even when the delete failed, so it is not tried again. A
        // removal is flagged just when the object is gone.
        if (staged)
            item.entry->created = false;
        else if (gone)
            item.entry->removed = true;
        if (gone)
            continue;
        const std::string format =
            std::string(item.folder ? "{ErrorDeletingFolder%s}" : "{ErrorDeletingFile%s}") + " (ConflictManager::" + who + ")";
        errors.Append(InstallerStatus(staged ? WARNING : ERROR, FormatInstallerMessage(format, ToPosixPath(item.path)),
                                      DefaultInstallerCategory()));
    }
}

} // namespace

// Creates the staged files and folders of one pass. The forward walk makes a folder before its
// contents, and objects already made are skipped, so a repeated call continues where the last one
// ended. It returns false at the first failure of a required object.
bool CreateObjects(uint32_t pass, InstallerStatusList& errors)
{
    Lock lock(gMutex);
    Transaction::FileSystem& disk = CurrentFileSystem();
    for (auto& [key, owned] : gRecords) {
        ObjectRecord* record = owned.get();
        if (record->entries.size() <= pass)
            continue;
        PassEntry& entry = record->entries[pass];
        if (entry.created || !Stages(entry.state))
            continue;
        const bool folder = IsFolderStage(entry.state);
        InstallerStatus status;
        // A name taken meanwhile gets a fresh random one, written to the journal before the
        // object is made; the create itself refuses to reuse a name.
        for (int round = 0; round < 16; ++round) {
            // Computed anew in each round, so it picks up a changed name of this object or of a
            // folder above it.
            const std::string working = DiskPath(GetWorkingPath(pass, record));
            const bool made = folder ? disk.MakeFolder(working, 0755) : disk.MakeFile(working);
            if (made) {
                entry.created = true;
                gMadeNames.push_back(working);
                status = InstallerStatus();
                break;
            }
            // Saved before the message is built, since those calls may change errno.
            const int error = errno;
            status = Error(FormatInstallerMessage(folder ? "{CouldntCreateFolder%s} (ConflictManager::CreateObjects)"
                                                         : "{CouldntCreateFile%s} (ConflictManager::CreateObjects)",
                                                  working));
            if (error != EEXIST)
                break;
            // The name has to change before the journal is written, because the journal takes the
            // planned names from the entries.
            entry.name = FormatString("%s.%08x.temp", record->entries[0].name.c_str(), Random32());
            WriteStagingJournal();
        }
        if (status.code > MESSAGE) {
            // The warning carries no text and the loop goes on. The entry stays without its
            // created flag, so PlanCommit does not take it for a staged object.
            if (record->optional)
                status = InstallerStatus(WARNING, std::string(), DefaultInstallerCategory());
            errors.Append(status);
            if (status.IsFailure())
                return false;
        }
    }
    return true;
}

InstallerStatus CreateAllObjects(InstallerStatusList& errors)
{
    Lock lock(gMutex);
    // Comes before the first create, so an interruption at a later point finds the names already
    // on record.
    WriteStagingJournal();
    const uint32_t last = GetLastPassIndex();
    for (uint32_t pass = 0; pass <= last; ++pass)
        if (!CreateObjects(pass, errors))
            return WorstInstallerStatus(errors);
    return InstallerStatus();
}

// Deletes what the pass staged. After the commit it does nothing, because the created flags then
// belong to installed objects.
void UncreateObjects(uint32_t pass, InstallerStatusList& errors)
{
    Lock lock(gMutex);
    if (gCommitted)
        return;
    DeleteDoomed(CollectDoomed(pass, true), true, errors);
}

// Takes back the staging of all passes when there was no commit, along with the write cache's
// backup file if there is one. Failures are added to errors as warnings while the returned status
// stays a success.
InstallerStatus UncreateAllObjects(InstallerStatusList& errors)
{
    Lock lock(gMutex);
    if (gCommitted)
        return InstallerStatus();
    const std::string backup = InstallerState::Instance().writeCacheBackupPath;
    if (!backup.empty() && CurrentFileSystem().Type(DiskPath(backup)) != ObjectType::Nothing)
        (void)CurrentFileSystem().Unlink(DiskPath(backup));
    const size_t before = errors.size();
    // Later passes go first, since they may have put objects into folders that an earlier pass
    // staged.
    for (uint32_t pass = GetLastPassIndex() + 1; pass-- > 0;)
        UncreateObjects(pass, errors);
    // Everything staged is gone and every move was undone: nothing is left to recover.
    if (!gJournalFolder.empty() && errors.size() == before)
        Transaction::RemoveJournal(gJournalFolder);
    return InstallerStatus();
}

// Deletes the objects the pass replaces or removes. After the commit the replaced ones lie under
// their trash names, so ApplyStepNames has to run before this.
void RemoveObjects(uint32_t pass, InstallerStatusList& errors)
{
    Lock lock(gMutex);
    DeleteDoomed(CollectDoomed(pass, false), false, errors);
}

namespace {

// The part of the commit that concerns one record. working, final and trash are leaf names, not
// paths, and trash is empty when nothing is moved aside.
struct RenameStep {
    std::string key;
    ObjectRecord* record;
    std::string working;
    std::string final;
    std::string trash;
    bool skipped = false;
};

// One rename of the commit: "1" a new object to its name, "2" a new object over an old one,
// "3" the old one aside to a trash name, "4" an entry of a staged folder merged into an
// existing folder.
struct PlannedMove {
    std::string from;
    std::string to;
    // Index into the plan's steps; an object that replaces another has two moves with the same
    // index.
    size_t step;
    const char* which;
    bool firstOfStep;
};

// The order of moves is the order of execution, and ResolveConflicts matches the journal's moves
// to them by index.
struct CommitPlan {
    std::vector<PlannedMove> moves;
    std::vector<RenameStep> steps;
    std::vector<std::string> mergedFolders;
};

// Tells a planned replacement from a folder that merely turned up. If no pass removes anything at
// the path, whatever lies there now was not seen when the record was made.
bool HasRemoval(const ObjectRecord* record)
{
    for (const PassEntry& entry : record->entries)
        if (Removes(entry.state))
            return true;
    return false;
}

// The trash object stays beside the original, as in "a.txt.Trash". Names already planned have to
// be tested as well, because none of them is on disk yet.
std::string TrashNameFor(const std::string& final, const PathSet& taken)
{
    std::string trash = final + ".Trash";
    while (taken.count(trash) || CurrentFileSystem().Type(DiskPath(trash)) != ObjectType::Nothing)
        trash = FormatString("%s.%08x.Trash", final.c_str(), Random32());
    return trash;
}

// Every rename of the commit, in order, before any is made: children before their folders.
CommitPlan PlanCommit()
{
    Transaction::FileSystem& disk = CurrentFileSystem();
    CommitPlan plan;
    PathSet trashNames;
    for (auto it = gRecords.rbegin(); it != gRecords.rend(); ++it) {
        ObjectRecord* record = it->second.get();
        // Ends as the last pass whose staged object is still in place. A removal in between
        // discards an earlier one, and -1 means there is nothing to rename.
        int staged = -1;
        for (size_t index = 0; index < record->entries.size(); ++index) {
            if (record->entries[index].removed)
                staged = -1;
            if (record->entries[index].created)
                staged = static_cast<int>(index);
        }
        if (staged < 0)
            continue;
        const std::string working = GetWorkingPath(static_cast<uint32_t>(staged), record);
        // The object takes its original leaf while its folder still has its staged name, and the
        // folder's own rename then carries it along. So \opt\App.temp\a.bin.temp first becomes
        // \opt\App.temp\a.bin, and afterwards \opt\App.temp becomes \opt\App.
        const std::string final = ParentKey(working) + "\\" + record->entries[0].name;
        if (strcasecmp(working.c_str(), final.c_str()) == 0)
            continue;
        const size_t step = plan.steps.size();
        const size_t first = plan.moves.size();
        const ObjectType there = disk.Type(DiskPath(final));
        // A folder has appeared at the final name although the plan removes nothing there. Its
        // contents must survive, so the staged entries are moved into it one by one.
        if (there != ObjectType::Nothing && disk.Type(DiskPath(working)) == ObjectType::Folder && !HasRemoval(record)) {
            // The folder's entries as they will be named once the earlier renames inside it are done.
            std::vector<std::string> names;
            (void)disk.List(DiskPath(working), names);
            // The disk still shows the staged names, but those moves will have run by then.
            // Following them in order turns "a.bin.temp" into "a.bin" in the list.
            for (const PlannedMove& move : plan.moves)
                if (strcasecmp(ParentKey(move.from).c_str(), working.c_str()) == 0)
                    for (std::string& name : names)
                        if (strcasecmp(name.c_str(), LastComponent(move.from).c_str()) == 0)
                            name = LastComponent(move.to);
            for (const std::string& name : names)
                plan.moves.push_back({working + "\\" + name, final + "\\" + name, step, "4", false});
            plan.mergedFolders.push_back(working);
            plan.steps.push_back({it->first, record, LastComponent(working), LastComponent(final), std::string()});
        } else if (there != ObjectType::Nothing) {
            const std::string trash = TrashNameFor(final, trashNames);
            trashNames.insert(trash);
            // The old object is moved aside, not deleted, so that a failed commit can put it back.
            plan.moves.push_back({final, trash, step, "3", false});
            plan.moves.push_back({working, final, step, "2", false});
            plan.steps.push_back({it->first, record, LastComponent(working), LastComponent(final), LastComponent(trash)});
        } else {
            plan.moves.push_back({working, final, step, "1", false});
            plan.steps.push_back({it->first, record, LastComponent(working), LastComponent(final), std::string()});
        }
        // An empty merged folder adds a step without moves, in which case there is nothing to
        // flag.
        if (plan.moves.size() > first)
            plan.moves[first].firstOfStep = true;
    }
    return plan;
}

// The committed names: a staged object takes its final name, a replaced one its trash name.
void ApplyStepNames(const std::vector<RenameStep>& steps)
{
    for (const RenameStep& step : steps) {
        if (step.skipped)
            continue;
        for (PassEntry& entry : step.record->entries) {
            // For the names "a.txt" and "a.txt.temp" the result is "a.txt.Trash" and "a.txt". The
            // else matters: an entry that has just become final must not be renamed once more.
            if (strcasecmp(entry.name.c_str(), step.final.c_str()) == 0) {
                if (!step.trash.empty())
                    entry.name = step.trash;
            } else if (strcasecmp(entry.name.c_str(), step.working.c_str()) == 0) {
                entry.name = step.final;
            }
        }
    }
}

// What the clean-up after the moves deletes, computed before them for the journal.
std::vector<std::string> PlannedDeletions(const CommitPlan& plan)
{
    // CollectDoomed builds paths from the entries' names, so the names are set to their committed
    // form for the duration of the walk and then put back. Without the restore, a failed commit
    // would leave names that do not match the disk.
    std::vector<std::pair<PassEntry*, std::string>> saved;
    for (const RenameStep& step : plan.steps)
        for (PassEntry& entry : step.record->entries)
            saved.emplace_back(&entry, entry.name);
    ApplyStepNames(plan.steps);
    std::vector<std::string> deletions;
    // Same order as the clean-up in ResolveConflicts: merged folders first, then the removals pass
    // by pass.
    for (const std::string& folder : plan.mergedFolders)
        deletions.push_back(DiskPath(folder));
    const uint32_t last = GetLastPassIndex();
    for (uint32_t pass = 0; pass <= last; ++pass)
        for (const Doomed& item : CollectDoomed(pass, false))
            deletions.push_back(DiskPath(item.path));
    for (auto& [entry, name] : saved)
        entry->name = name;
    return deletions;
}

void Announce(const char* what)
{
    std::printf("ConflictManager: commit %s\n", what);
    // Flushed at once, so the line is out even if the process ends abruptly during the commit.
    std::fflush(stdout);
}

} // namespace

// Commits the staged objects: plan the renames, journal them, carry them out, sync, then clean up.
// A failed rename puts the finished ones back and returns false without setting gCommitted, so
// un-staging still works. Once the commit has succeeded the result is true, even if the clean-up
// adds errors.
bool ResolveConflicts(InstallerStatusList& errors)
{
    Lock lock(gMutex);
    const uint32_t last = GetLastPassIndex();
    InstallerState& state = InstallerState::Instance();
    InstallerStatus closed = state.ClearReuseArchives();
    closed.Keep(state.ClearPatchArchives());
    if (closed.IsFailure()) {
        errors.Append(closed);
        return false;
    }
    CommitPlan plan = PlanCommit();
    if (!gJournalFolder.empty()) {
        gJournal.state = Transaction::Journal::State::Moving;
        gJournal.moves.clear();
        for (const PlannedMove& move : plan.moves)
            gJournal.moves.emplace_back(DiskPath(move.from), DiskPath(move.to));
        // Listed before the first move, so that a run interrupted after the last one still knows
        // what to delete.
        gJournal.deletions = PlannedDeletions(plan);
        (void)Transaction::WriteJournal(gJournalFolder, gJournal);
    }
    Announce("begins");
    // Points into plan.moves, which must not grow from here on.
    std::vector<const PlannedMove*> moved;
    InstallerStatus commit;
    for (size_t index = 0; index < plan.moves.size() && !commit.IsFailure(); ++index) {
        PlannedMove& move = plan.moves[index];
        RenameStep& step = plan.steps[move.step];
        if (step.skipped)
            continue;
        bool done = MoveWithRetry(move.from, move.to);
        // A trash name taken since the plan: a new one, journaled before the move.
        for (int round = 0; !done && errno == EEXIST && move.which[0] == '3' && round < 16; ++round) {
            move.to = FormatString("%s.%08x.Trash", move.from.c_str(), Random32());
            // The step has to carry the new name before PlannedDeletions runs; otherwise the
            // journal would list a trash object that does not exist, and ApplyStepNames would set
            // a wrong name.
            step.trash = LastComponent(move.to);
            if (!gJournalFolder.empty()) {
                gJournal.moves[index].second = DiskPath(move.to);
                gJournal.deletions = PlannedDeletions(plan);
                (void)Transaction::WriteJournal(gJournalFolder, gJournal);
            }
            done = MoveWithRetry(move.from, move.to);
        }
        if (done) {
            moved.push_back(&move);
            if (move.which[0] == '3')
                gMadeNames.push_back(DiskPath(move.to));
            continue;
        }
        // An optional object that cannot take its place is left out whole; any other failure,
        // and one halfway through an object, ends the commit.
        if (step.record->optional && move.firstOfStep) {
            // The step's remaining moves are skipped as well, so a replacement is not attempted
            // when the old object could not be set aside.
            step.skipped = true;
            // The old object is still in its place, and the flag keeps the clean-up from deleting
            // it.
            for (PassEntry& entry : step.record->entries)
                entry.removed = true;
            continue;
        }
        commit = Error(FormatInstallerMessage(
            std::string("{CouldntRename%sTo%s} {ContactTechSupport} (ConflictManager::ResolveConflicts/") + move.which + ")",
            ToPosixPath(move.from), ToPosixPath(move.to)));
    }
    if (commit.IsFailure()) {
        errors.Append(commit);
        // Undone in reverse, so that a new object leaves the final name before the old one returns
        // from the trash, and folders get their staged names back before their contents do.
        for (auto it = moved.rbegin(); it != moved.rend(); ++it)
            if (!MoveWithRetry((*it)->to, (*it)->from))
                errors.Append(Warning(FormatInstallerMessage("{CouldntRename%sTo%s} (ConflictManager::ResolveConflicts/rollback)",
                                                             ToPosixPath((*it)->to), ToPosixPath((*it)->from))));
        Announce("rolled back");
        return false;
    }
    // The renames reach the disk before the journal says they are all done: every object now
    // sits at its record's path, so the folders to sync are those paths' parents (and the
    // folders that took merged entries).
    PathSet touched;
    for (const RenameStep& step : plan.steps)
        if (!step.skipped)
            touched.insert(ParentKey(step.key));
    for (const PlannedMove* move : moved)
        if (move->which[0] == '4')
            touched.insert(ParentKey(move->to));
    std::vector<std::string> folders;
    for (const std::string& folder : touched)
        folders.push_back(DiskPath(folder));
    (void)CurrentFileSystem().SyncFolders(folders);
    if (!gJournalFolder.empty()) {
        // Recovery from this state only deletes. Written too early, it could discard the old
        // objects while the renames were not yet on disk.
        gJournal.state = Transaction::Journal::State::Renamed;
        (void)Transaction::WriteJournal(gJournalFolder, gJournal);
    }
    gCommitted = true;
    // Has to come before RemoveObjects, which would otherwise look for the replaced objects under
    // their former names and find the new ones there.
    ApplyStepNames(plan.steps);
    // Their entries have been moved out, so just the staged shells are left.
    for (const std::string& folder : plan.mergedFolders)
        (void)CurrentFileSystem().RemoveTree(DiskPath(folder));
    for (uint32_t pass = 0; pass <= last; ++pass)
        RemoveObjects(pass, errors);
    // Comes last: until the clean-up has run, an interrupted run still needs the list of
    // deletions.
    if (!gJournalFolder.empty())
        Transaction::RemoveJournal(gJournalFolder);
    Announce("ends");
    return true;
}

// To be set before CreateAllObjects, which writes the first journal, and before
// RecoverInterruptedCommit, which reads the old one.
void SetJournalFolder(const std::string& folder)
{
    Lock lock(gMutex);
    gJournalFolder = folder;
}

std::string GetJournalFolder()
{
    Lock lock(gMutex);
    return gJournalFolder;
}

// Finishes or undoes what a journal from an earlier run describes. If the renames were done, the
// leftovers are deleted; otherwise the moves are reversed and the staged objects deleted. Without
// a journal folder, or with a journal that cannot be read, it returns success and touches nothing.
InstallerStatus RecoverInterruptedCommit()
{
    Lock lock(gMutex);
    Transaction::Journal journal;
    if (gJournalFolder.empty() || !Transaction::ReadJournal(gJournalFolder, journal))
        return InstallerStatus();
    Transaction::FileSystem& disk = CurrentFileSystem();
    bool complete = true;
    auto remove = [&](const std::string& path) {
        if (disk.Type(path) != ObjectType::Nothing && !disk.RemoveTree(path))
            complete = false;
    };
    if (journal.state == Transaction::Journal::State::Renamed) {
        for (const std::string& path : journal.deletions)
            remove(path);
    } else {
        // A move has happened if its target exists and its source does not; others are skipped. If
        // a run stopped after "a.txt" went to "a.txt.Trash" and "a.txt.temp" to "a.txt", the
        // second is undone first and the first after it, and "a.txt" is the old file again.
        for (auto it = journal.moves.rbegin(); it != journal.moves.rend(); ++it)
            if (disk.Type(it->second) != ObjectType::Nothing && disk.Type(it->first) == ObjectType::Nothing &&
                !disk.Rename(it->second, it->first, true))
                complete = false;
        // Follows the moves, because a new object has to be back at its staged name before it can
        // be deleted under it.
        for (auto it = journal.made.rbegin(); it != journal.made.rend(); ++it)
            remove(*it);
    }
    // The journal is kept in this case, so the next call can try the rest again.
    if (!complete)
        return Error(FormatInstallerMessage("{ErrorDeletingFolder%s} {ContactTechSupport} (ConflictManager::RecoverInterruptedCommit)",
                                            Transaction::JournalPath(gJournalFolder)));
    Transaction::RemoveJournal(gJournalFolder);
    return InstallerStatus();
}

// ---- Change lists and diagnostics

void ForEachObject(PathMap& addedFiles, PathMap& replacedFiles, PathSet& removedFiles, PathMap& addedFolders,
                   PathMap& replacedFolders, PathSet& removedFolders)
{
    Lock lock(gMutex);
    char line[1024];
    for (const auto& [key, record] : gRecords) {
        // Net change over all entries. A file created in pass 1 and removed in pass 2 gives 1 - 1
        // = 0 and appears in no list.
        int files = 0, folders = 0, explicitFolders = 0;
        enum { None, Unchanged, ReplacedFile, ReplacedFolder } change = Unchanged;
        for (const PassEntry& entry : record->entries) {
            switch (entry.state) {
            case 1: files -= 1; change = None; break;
            case 2: files += 1; change = ReplacedFile; break;
            case 3: change = ReplacedFile; break;
            // A change of kind counts on both sides: the path ends up among the removed files and
            // the added folders.
            case 4: files -= 1; folders += 1; change = ReplacedFolder; break;
            case 6: folders -= 1; change = None; break;
            case 7: folders += 1; change = ReplacedFolder; break;
            case 8: files += 1; folders -= 1; change = ReplacedFile; break;
            case 9: change = Unchanged; explicitFolders += record->explicitlyCreatedFolder ? 1 : 0; break;
            default: change = Unchanged; break;
            }
        }
        // One path can gain or lose one object at most, so a larger sum means the states do not
        // follow from one another. It is reported and the walk goes on.
        if (files < -1 || files > 1) {
            std::snprintf(line, sizeof line, "Unbalanced file count %d. path=%s\n", files, key.c_str());
            Vantrell::Debug::WriteStderr(line);
        }
        if (folders < -1 || folders > 1) {
            std::snprintf(line, sizeof line, "Unbalanced folder count %d. path=%s\n", folders, key.c_str());
            Vantrell::Debug::WriteStderr(line);
        }
        if (files + folders < -1 || files + folders > 1) {
            std::snprintf(line, sizeof line, "Unbalanced object count %d+%d. path=%s\n", files, folders, key.c_str());
            Vantrell::Debug::WriteStderr(line);
        }
        const UninstallInfo* info = record->entries.back().uninstall;
        if (files < 0)
            removedFiles.insert(key);
        else if (files > 0)
            addedFiles[key] = info;
        if (folders < 0)
            removedFolders.insert(key);
        else if (folders > 0 || (folders == 0 && explicitFolders > 0))
            addedFolders[key] = info;
        if (files == 0 && folders == 0) {
            if (change == ReplacedFile)
                replacedFiles[key] = info;
            else if (change == ReplacedFolder)
                replacedFolders[key] = info;
        }
    }
}

void RecordInstalledObjects()
{
    PathMap addedFiles, replacedFiles, addedFolders, replacedFolders;
    PathSet removedFiles, removedFolders;
    ForEachObject(addedFiles, replacedFiles, removedFiles, addedFolders, replacedFolders, removedFolders);
    InstallLog& log = InstallLog::Instance();
    // Folders are logged before files here and after them for the removals, so the log reads in
    // the order of a normal install.
    for (const PathMap* list : {&addedFolders, &replacedFolders})
        for (const auto& [path, info] : *list)
            log.AddText(FormatInstallerMessage("{InstalledFolder%s}", ToPosixPath(path)));
    for (const PathMap* list : {&addedFiles, &replacedFiles})
        for (const auto& [path, info] : *list)
            log.AddText(FormatInstallerMessage("{InstalledFile%s}", ToPosixPath(path)));
    for (const std::string& path : removedFiles)
        log.AddText(FormatInstallerMessage("{DeletedFile%s}", ToPosixPath(path)));
    for (const std::string& path : removedFolders)
        log.AddText(FormatInstallerMessage("{DeletedFolder%s}", ToPosixPath(path)));
}

void LogChangeList()
{
    PathMap addedFiles, replacedFiles, addedFolders, replacedFolders;
    PathSet removedFiles, removedFolders;
    ForEachObject(addedFiles, replacedFiles, removedFiles, addedFolders, replacedFolders, removedFolders);
    char line[1024];
    Vantrell::Debug::WriteStderr("\n\nConflict Manager change list:\n");
    auto write = [&](const char* format, const std::string& path) {
        // A path that would overrun the buffer is cut off, not written past the end.
        std::snprintf(line, sizeof line, format, path.c_str());
        Vantrell::Debug::WriteStderr(line);
    };
    for (const auto& [path, info] : addedFolders) write("Added folder   : %s \n", path);
    for (const auto& [path, info] : replacedFolders) write("Replaced folder: %s \n", path);
    for (const auto& [path, info] : addedFiles) write("Added file     : %s \n", path);
    for (const auto& [path, info] : replacedFiles) write("Replaced file  : %s \n", path);
    for (const std::string& path : removedFiles) write("Removed file   : %s \n", path);
    for (const std::string& path : removedFolders) write("Removed folder : %s \n", path);
}

void DumpKnownObjects()
{
    Lock lock(gMutex);
    // Indexed by the state's number, so the order has to match the state values exactly.
    static const char* const kStates[] = {"nothingIsHere",        "fileWillBeRemoved",    "fileWillBeCreated",
                                          "fileWillBeReplacedByFile", "fileWillBeReplacedByFolder", "fileIsHere",
                                          "folderWillBeRemoved",  "folderWillBeCreated",  "folderWillBeReplacedByFile",
                                          "folderIsHere"};
    static const char* const kTypes[] = {"", "skipUninstall", "deferUninstall", "recursiveUninstall", "recursiveForceUninstall"};
    char line[1024];
    Vantrell::Debug::WriteStderr("\n\nConflict Manager known objects:\n");
    const uint32_t last = GetLastPassIndex();
    for (uint32_t pass = 0; pass <= last; ++pass) {
        std::snprintf(line, sizeof line, "\n  ==== PASS %d ====\n", static_cast<int>(pass));
        Vantrell::Debug::WriteStderr(line);
        for (const auto& [key, record] : gRecords) {
            // Unlike the lookups elsewhere, this prints the entries that exist and adds none, so a
            // dump does not change the plan.
            if (record->entries.size() <= pass)
                continue;
            const PassEntry& entry = record->entries[pass];
            const uint32_t type = entry.uninstall ? entry.uninstall->type : 0;
            std::snprintf(line, sizeof line, "%-120s : %c%c %s %s %s %s (working path = %s)\n", key.c_str(),
                          entry.removed ? 'R' : '.', entry.created ? 'C' : '.',
                          entry.state <= 9 ? kStates[entry.state] : "???", record->readOnly ? "read-only" : "",
                          record->optional ? "optional" : "", type <= 4 ? kTypes[type] : "???",
                          GetWorkingPath(pass, record.get()).c_str());
            Vantrell::Debug::WriteStderr(line);
        }
    }
}

} // namespace ConflictManager
