#include "Transaction/ConflictManager.h"

#include "Engine/InstallerState.h"
#include "ProductRules/InstallLog.h"
#include "ProductRules/ProductSpecific.h"
#include "ProductRules/ProductTables.h"
#include "ScriptModel/InstallerText.h"
#include "System/Debug.h"
#include "Transaction/TransactionFileSystem.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <strings.h>
#include <sys/random.h>
#include <unistd.h>

namespace ConflictManager {
namespace {

constexpr size_t kMaxWorkingPath = 1023;
constexpr int kScanDepth = 15;

std::recursive_mutex gMutex;
std::map<std::string, std::unique_ptr<ObjectRecord>, CaseLess> gRecords;
std::vector<std::string> gExtraRoots;
std::vector<std::string> gMadeNames;
bool gCommitted = false;

using Lock = std::lock_guard<std::recursive_mutex>;
using Transaction::CurrentFileSystem;
using Transaction::ObjectType;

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

bool IsFileAfter(ObjectState state) { return state == 2 || state == 3 || state == 5 || state == 8; }
bool IsFolderAfter(ObjectState state) { return state == 4 || state == 7 || state == 9; }
bool Removes(ObjectState state) { return state == 1 || state == 3 || state == 4 || state == 6 || state == 8; }
bool Stages(ObjectState state) { return state == 2 || state == 3 || state == 4 || state == 7 || state == 8; }

InstallerStatus Error(const std::string& message) { return InstallerStatus(ERROR, message, DefaultInstallerCategory()); }
InstallerStatus Warning(const std::string& message) { return InstallerStatus(WARNING, message, DefaultInstallerCategory()); }

InstallerStatus PassZero(const char* who)
{
    return Error(std::string("File operations must be wrapped inside a <pass> block. (ConflictManager::") + who + ")");
}

void ClearOptional(ObjectRecord* record)
{
    for (; record; record = record->parent)
        record->optional = false;
}

const PassEntry& EntryAt(const ObjectRecord* record, uint32_t pass)
{
    return pass < record->entries.size() ? record->entries[pass] : record->entries.back();
}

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

InstallerStatus Convert(const std::string& path, std::string& key)
{
    key = KeyOf(path);
    InstallerStatus status = IsAbsolutePath(key);
    if (status.IsFailure())
        return status;
    status.Keep(CheckPath(key));
    return status;
}

// Moves with the new-name rule: the target must not exist.
bool Move(const std::string& from, const std::string& to)
{
    return CurrentFileSystem().Rename(DiskPath(from), DiskPath(to), true);
}

bool Delete(const std::string& path, bool folder)
{
    Transaction::FileSystem& disk = CurrentFileSystem();
    return folder ? disk.RemoveTree(DiskPath(path)) : disk.Unlink(DiskPath(path));
}

} // namespace

bool CaseLess::operator()(const std::string& a, const std::string& b) const { return strcasecmp(a.c_str(), b.c_str()) < 0; }

void AddRoot(const std::string& path)
{
    Lock lock(gMutex);
    gExtraRoots.push_back(path);
}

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

ObjectRecord* FindObject(uint32_t pass, const std::string& key)
{
    Lock lock(gMutex);
    auto found = gRecords.find(key);
    if (found == gRecords.end()) {
        auto record = std::make_unique<ObjectRecord>();
        ObjectRecord* raw = record.get();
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

std::string GetWorkingPath(uint32_t pass, const ObjectRecord* record)
{
    Lock lock(gMutex);
    std::vector<const std::string*> names;
    for (const ObjectRecord* level = record; level; level = level->parent)
        names.push_back(&EntryAt(level, pass).name);
    std::string path;
    for (size_t index = names.size(); index-- > 0;) {
        if (index + 1 != names.size())
            path += '\\';
        path += *names[index];
    }
    return path;
}

std::string GetTargetPath(uint32_t pass, const std::string& path)
{
    Lock lock(gMutex);
    return GetWorkingPath(pass, FindObject(pass, KeyOf(path)));
}

std::string GetSourcePath(uint32_t pass, const std::string& path)
{
    if (pass == 0)
        return path;
    return GetTargetPath(pass - 1, path);
}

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

bool IsFlaggedFileAfterPass(uint32_t pass, const std::string& path)
{
    Lock lock(gMutex);
    const PassEntry& entry = FindObject(pass, KeyOf(path))->entries[pass];
    return entry.created && IsFileAfter(entry.state);
}

bool IsChangedInLaterPass(uint32_t pass, const std::string& path)
{
    Lock lock(gMutex);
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

void MakeTempName(ObjectRecord* record, const std::string& key, const char* suffix)
{
    Lock lock(gMutex);
    const std::string& base = record->entries[0].name;
    const std::string folder = record->parent ? GetWorkingPath(0, record->parent) : std::string();
    std::string candidate = base + suffix;
    for (int round = 0; round < 64; ++round) {
        bool taken = CurrentFileSystem().Type(DiskPath(ParentKey(key) + "\\" + candidate)) != ObjectType::Nothing;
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

InstallerStatus CreateFoldersForPath(uint32_t pass, const std::string& folder, const UninstallInfo* uninstall,
                                     ObjectRecord** out)
{
    Lock lock(gMutex);
    std::vector<std::string> chain;
    for (std::string level = StripTrailingSeparators(folder); !level.empty(); level = ParentKey(level))
        chain.push_back(level);
    for (size_t index = chain.size(); index-- > 0;) {
        const std::string& level = chain[index];
        ObjectRecord* record = FindObject(pass, level);
        if (index == 0 && out)
            *out = record;
        PassEntry& entry = record->entries[pass];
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
            entry.state = entry.state == nothingIsHere ? folderWillBeCreated : fileWillBeReplacedByFolder;
            MakeTempName(record, level, ".temp");
            break;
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
    if (!optional)
        ClearOptional(record);
    MakeTempName(record, key, ".temp");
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

InstallerStatus AddFile(const std::string& path, bool optional)
{
    return AddFileOptional(InstallerState::Instance().passNumber, path, &UninstallInfo::NormalRecord(),
                           ConflictResolution::ReplaceOwned(), optional);
}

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

InstallerStatus FindObjectsRecursive(uint32_t pass, const std::string& folder, int depth)
{
    Lock lock(gMutex);
    const std::string key = KeyOf(folder);
    if (depth <= 0 || GetObjectTypeBeforePass(pass, key) != 2)
        return InstallerStatus();
    std::vector<std::string> names;
    if (!CurrentFileSystem().List(DiskPath(GetSourcePath(pass, key).empty() ? key : key), names))
        return InstallerStatus();
    for (const std::string& name : names) {
        const std::string child = key + "\\" + name;
        ObjectRecord* record = FindObject(pass, child);
        if (record->entries[0].state == folderIsHere)
            (void)FindObjectsRecursive(pass, child, depth - 1);
    }
    return InstallerStatus();
}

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
        const std::string prefix = key + "\\";
        int erased = 0;
        std::vector<std::string> keys;
        for (const auto& [path, record] : gRecords)
            if (strncasecmp(path.c_str(), prefix.c_str(), prefix.size()) == 0)
                keys.push_back(path);
        for (const std::string& path : keys) {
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
        entry.state = folderWillBeRemoved;
        return ResolveConflictsAgainstFolderContents(pass, key, ConflictResolution::ReplaceOwned(), false);
    }
}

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
        if ((state >= 2 && state <= 5) || state >= 7) {
            empty = false;
            break;
        }
    }
    return result;
}

void Reset()
{
    Lock lock(gMutex);
    gRecords.clear();
    gExtraRoots.clear();
    gMadeNames.clear();
    gCommitted = false;
}

bool IsCommitted()
{
    Lock lock(gMutex);
    return gCommitted;
}

bool IsCommittedFileBeneathInstallPath(const std::string& path)
{
    Lock lock(gMutex);
    const std::string key = KeyOf(path);
    const std::string install = ToPosixPath(InstallerState::Instance().installPath);
    if (!gCommitted || install.empty() || !BeneathOrAt(DiskPath(key), install))
        return false;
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

// ---- Staging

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
        const bool folder = entry.state == fileWillBeReplacedByFolder || entry.state == folderWillBeCreated;
        InstallerStatus status;
        // A name taken meanwhile gets a fresh random one; the create itself refuses to reuse.
        for (int round = 0; round < 16; ++round) {
            const std::string working = DiskPath(GetWorkingPath(pass, record));
            const bool made = folder ? disk.MakeFolder(working, 0755) : disk.MakeFile(working);
            if (made) {
                entry.created = true;
                gMadeNames.push_back(working);
                status = InstallerStatus();
                break;
            }
            const int error = errno;
            status = Error(FormatInstallerMessage(folder ? "{CouldntCreateFolder%s} (ConflictManager::CreateObjects)"
                                                         : "{CouldntCreateFile%s} (ConflictManager::CreateObjects)",
                                                  working));
            if (error != EEXIST)
                break;
            entry.name = FormatString("%s.%08x.temp", record->entries[0].name.c_str(), Random32());
        }
        if (status.code > MESSAGE) {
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
    const uint32_t last = GetLastPassIndex();
    for (uint32_t pass = 0; pass <= last; ++pass)
        if (!CreateObjects(pass, errors))
            return WorstInstallerStatus(errors);
    return InstallerStatus();
}

void UncreateObjects(uint32_t pass, InstallerStatusList& errors)
{
    Lock lock(gMutex);
    if (gCommitted)
        return;
    for (auto it = gRecords.rbegin(); it != gRecords.rend(); ++it) {
        ObjectRecord* record = it->second.get();
        if (record->entries.size() <= pass || !record->entries[pass].created)
            continue;
        PassEntry& entry = record->entries[pass];
        const std::string working = GetWorkingPath(pass, record);
        const bool folder = entry.state == fileWillBeReplacedByFolder || entry.state == folderWillBeCreated;
        if (!Delete(working, folder))
            errors.Append(Warning(FormatInstallerMessage(folder ? "{ErrorDeletingFolder%s} (ConflictManager::UncreateObjects)"
                                                                : "{ErrorDeletingFile%s} (ConflictManager::UncreateObjects)",
                                                         ToPosixPath(working))));
        entry.created = false;
    }
}

InstallerStatus UncreateAllObjects(InstallerStatusList& errors)
{
    Lock lock(gMutex);
    if (gCommitted)
        return InstallerStatus();
    const std::string backup = InstallerState::Instance().writeCacheBackupPath;
    if (!backup.empty() && CurrentFileSystem().Type(DiskPath(backup)) != ObjectType::Nothing)
        (void)CurrentFileSystem().Unlink(DiskPath(backup));
    for (uint32_t pass = GetLastPassIndex() + 1; pass-- > 0;)
        UncreateObjects(pass, errors);
    return InstallerStatus();
}

void RemoveObjects(uint32_t pass, InstallerStatusList& errors)
{
    Lock lock(gMutex);
    for (auto it = gRecords.rbegin(); it != gRecords.rend(); ++it) {
        ObjectRecord* record = it->second.get();
        if (record->entries.size() <= pass)
            continue;
        PassEntry& entry = record->entries[pass];
        if (!Removes(entry.state) || entry.removed)
            continue;
        const std::string old = pass == 0 ? it->first : GetWorkingPath(pass - 1, record);
        const bool wasFolder = entry.state == folderWillBeRemoved || entry.state == folderWillBeReplacedByFile;
        Transaction::FileSystem& disk = CurrentFileSystem();
        const bool gone = disk.RemoveTree(DiskPath(old)) || disk.Type(DiskPath(old)) == ObjectType::Nothing;
        if (gone)
            entry.removed = true;
        else
            errors.Append(Error(FormatInstallerMessage(wasFolder ? "{ErrorDeletingFolder%s} (ConflictManager::RemoveObjects)"
                                                                 : "{ErrorDeletingFile%s} (ConflictManager::RemoveObjects)",
                                                       ToPosixPath(old))));
    }
}

namespace {

struct RenameStep {
    ObjectRecord* record;
    std::string working;
    std::string final;
    std::string trash;
};

bool HasRemoval(const ObjectRecord* record)
{
    for (const PassEntry& entry : record->entries)
        if (Removes(entry.state))
            return true;
    return false;
}

} // namespace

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
    std::printf("ConflictManager: commit begins\n");
    std::fflush(stdout);
    Transaction::FileSystem& disk = CurrentFileSystem();
    std::vector<std::pair<std::string, std::string>> moved;
    std::vector<RenameStep> steps;
    std::vector<std::string> mergedFolders;
    InstallerStatus commit;
    for (auto it = gRecords.rbegin(); it != gRecords.rend() && !commit.IsFailure(); ++it) {
        ObjectRecord* record = it->second.get();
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
        const std::string final = ParentKey(working) + "\\" + record->entries[0].name;
        if (strcasecmp(working.c_str(), final.c_str()) == 0)
            continue;
        const std::string workingName = LastComponent(working);
        const std::string finalName = LastComponent(final);
        const ObjectType there = disk.Type(DiskPath(final));
        const bool stagedFolder = disk.Type(DiskPath(working)) == ObjectType::Folder;
        auto fail = [&](const char* which, const std::string& from, const std::string& to) {
            if (!record->optional)
                commit.Keep(Error(FormatInstallerMessage(
                    std::string("{CouldntRename%sTo%s} {ContactTechSupport} (ConflictManager::ResolveConflicts/") + which + ")",
                    ToPosixPath(from), ToPosixPath(to))));
        };
        if (there != ObjectType::Nothing && stagedFolder && !HasRemoval(record)) {
            std::vector<std::string> names;
            bool merged = disk.List(DiskPath(working), names);
            for (size_t index = 0; merged && index < names.size(); ++index) {
                const std::string from = working + "\\" + names[index];
                const std::string to = final + "\\" + names[index];
                merged = Move(from, to);
                if (merged)
                    moved.emplace_back(from, to);
            }
            if (!merged) {
                fail("4", working, final);
                continue;
            }
            steps.push_back({record, workingName, finalName, std::string()});
            mergedFolders.push_back(working);
            continue;
        }
        if (there != ObjectType::Nothing) {
            std::string trash = final + ".Trash";
            bool aside = false;
            for (int round = 0; round < 16 && !aside; ++round) {
                aside = Move(final, trash);
                if (!aside && errno == EEXIST)
                    trash = FormatString("%s.%08x.Trash", final.c_str(), Random32());
                else if (!aside)
                    break;
            }
            if (!aside) {
                fail("3", final, trash);
                continue;
            }
            gMadeNames.push_back(DiskPath(trash));
            moved.emplace_back(final, trash);
            if (!Move(working, final)) {
                fail("2", working, final);
                continue;
            }
            moved.emplace_back(working, final);
            steps.push_back({record, workingName, finalName, LastComponent(trash)});
            continue;
        }
        if (!Move(working, final)) {
            fail("1", working, final);
            continue;
        }
        moved.emplace_back(working, final);
        steps.push_back({record, workingName, finalName, std::string()});
    }
    if (commit.IsFailure()) {
        errors.Append(commit);
        for (auto pair = moved.rbegin(); pair != moved.rend(); ++pair)
            if (!Move(pair->second, pair->first))
                errors.Append(Warning(FormatInstallerMessage("{CouldntRename%sTo%s} (ConflictManager::ResolveConflicts/rollback)",
                                                             ToPosixPath(pair->second), ToPosixPath(pair->first))));
        std::printf("ConflictManager: commit rolled back\n");
        std::fflush(stdout);
        return false;
    }
    gCommitted = true;
    for (const RenameStep& step : steps)
        for (PassEntry& entry : step.record->entries) {
            if (strcasecmp(entry.name.c_str(), step.final.c_str()) == 0) {
                if (!step.trash.empty())
                    entry.name = step.trash;
            } else if (strcasecmp(entry.name.c_str(), step.working.c_str()) == 0) {
                entry.name = step.final;
            }
        }
    for (const std::string& folder : mergedFolders)
        (void)disk.RemoveTree(DiskPath(folder));
    for (uint32_t pass = 0; pass <= last; ++pass)
        RemoveObjects(pass, errors);
    std::printf("ConflictManager: commit ends\n");
    std::fflush(stdout);
    return true;
}

// ---- Change lists and diagnostics

void ForEachObject(PathMap& addedFiles, PathMap& replacedFiles, PathSet& removedFiles, PathMap& addedFolders,
                   PathMap& replacedFolders, PathSet& removedFolders)
{
    Lock lock(gMutex);
    char line[1024];
    for (const auto& [key, record] : gRecords) {
        int files = 0, folders = 0, explicitFolders = 0;
        enum { None, Unchanged, ReplacedFile, ReplacedFolder } change = Unchanged;
        for (const PassEntry& entry : record->entries) {
            switch (entry.state) {
            case 1: files -= 1; change = None; break;
            case 2: files += 1; change = ReplacedFile; break;
            case 3: change = ReplacedFile; break;
            case 4: files -= 1; folders += 1; change = ReplacedFolder; break;
            case 6: folders -= 1; change = None; break;
            case 7: folders += 1; change = ReplacedFolder; break;
            case 8: files += 1; folders -= 1; change = ReplacedFile; break;
            case 9: change = Unchanged; explicitFolders += record->explicitlyCreatedFolder ? 1 : 0; break;
            default: change = Unchanged; break;
            }
        }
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
