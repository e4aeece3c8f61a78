// Views over an archive's tables, folder archives (the files below a folder on disk, read
// through the core file stack) and the on-disk enumerator.
#include "Packages/Tessar/ArchiveInternal.h"
#include "Packages/Tessar/Enumerator.h"
#include "Packages/Tessar/SFile.h"
#include "Packages/Tessar/ScopedLock.h"
#include "System/File.h"
#include "System/Strings.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace Vantrell::Tessar {

namespace {

// Returns false so that a caller can set the error and leave in one statement, as in `return
// Fail(code)`.
bool Fail(uint32_t code)
{
    SFileSetLastError(code);
    return false;
}

// '\\' separators, no separator in front, one behind (empty stays empty).
std::string FolderForm(const char* path)
{
    // A null path counts as empty, which stands for the top folder.
    std::string folder = path ? path : "";
    for (char& c : folder)
        if (c == '/')
            c = '\\';
    // Only separators at the two ends are removed, so "/Data/Units//" becomes "Data\Units\". A
    // path made of nothing but separators finds no first character and is erased whole. Doubled
    // separators inside the path stay.
    const size_t first = folder.find_first_not_of('\\');
    folder.erase(0, first == std::string::npos ? folder.size() : first);
    while (!folder.empty() && folder.back() == '\\')
        folder.pop_back();
    if (!folder.empty())
        folder += '\\';
    return folder;
}

// The component of `folder` whose name equals `part` with ASCII case ignored (the exact name
// first); empty when there is none.
std::string MatchComponent(const std::string& folder, const std::string& part)
{
    struct stat info {};
    const std::string exact = folder + "/" + part;
    if (::lstat(exact.c_str(), &info) == 0)
        return part;
    // Reached when no entry has the exact spelling. A folder that cannot be opened gives the same
    // empty result as a missing name.
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return std::string();
    std::string found;
    while (dirent* entry = ::readdir(dir)) {
        // When several entries differ only in case, the first one `readdir` delivers wins, and
        // that order is not defined. The name is copied because the entry does not outlive
        // `closedir`.
        if (::strcasecmp(entry->d_name, part.c_str()) == 0) {
            found = entry->d_name;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

} // namespace

// `name` needs no terminating null, as `length` alone bounds it. With a view folder of "Units\",
// the name "a/b.txt" becomes "Units\a\b.txt".
std::string NameInTables(const TsrArchive* layer, const char* name, size_t length)
{
    std::string full = layer->viewFolder;
    full.append(name, length);
    for (char& c : full)
        if (c == '/')
            c = '\\';
    return full;
}

// A plain prefix test, so `folder` has to end in its separator: "Data" without one would also be a
// prefix of "Database". The strict size test keeps the comparison inside `name` and means that a
// folder is not below itself.
bool BelowFolder(const std::string& name, const std::string& folder)
{
    return name.size() > folder.size() && NamesEqual(name.data(), folder.size(), folder.data(), folder.size());
}

// Resolves the name one component at a time from the folder root, taking the spelling found on
// disk: with root "/data" and "Units\Orc.txt", `current` may become "/data/units" and then
// "/data/units/orc.txt". `*path` is written on success only.
bool FindInFolder(const TsrArchive* archive, const char* name, std::string* path)
{
    if (archive->folderRoot.empty() || !name || !*name)
        return false;
    std::string current = archive->folderRoot;
    const std::string text = name;
    size_t start = 0;
    for (;;) {
        // Both separators are accepted. A leading, doubled or trailing one yields an empty
        // component, so "a//b" and "a\" are refused below.
        const size_t end = text.find_first_of("\\/", start);
        const std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // No component may leave the folder or stand for it.
        if (part.empty() || part == "." || part == "..")
            return false;
        const std::string match = MatchComponent(current, part);
        if (match.empty())
            return false;
        current += "/" + match;
        struct stat info {};
        // `lstat` reports on the last component without following it. As the check runs after each
        // component is added, every step below the root has passed it.
        if (::lstat(current.c_str(), &info) != 0 || S_ISLNK(info.st_mode))
            return false; // links are never followed, inside or out
        if (end == std::string::npos) {
            if (!S_ISREG(info.st_mode))
                return false;
            *path = current;
            return true;
        }
        // More components follow, so this one has to be a folder.
        if (!S_ISDIR(info.st_mode))
            return false;
        start = end + 1;
    }
}

// ---- On-disk enumerator

OnDiskEnumerator::OnDiskEnumerator(TsrArchive* archive, uint32_t flags, const char* pattern)
    : Enumerator(archive, flags, pattern)
{
}

OnDiskEnumerator::~OnDiskEnumerator() = default;

// The prefix has to be in place before the listing starts again, because `Start` builds its disk
// path from it.
void OnDiskEnumerator::SetPrefix(const char* prefix)
{
    prefix_ = FolderForm(prefix);
    Start();
}

// Joins root, prefix and relative name and turns '\' into '/'. With root "/data", prefix "Units\"
// and an empty name, the result is "/data/Units"; the closing separator is dropped, but a lone "/"
// is kept.
std::string OnDiskEnumerator::DiskPath(const std::string& relative) const
{
    std::string path = root_ + "/";
    for (const char c : prefix_ + relative)
        path += c == '\\' ? '/' : c;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// Receives its enumerator through the entry's context and returns true for skipped entries as well
// as for recorded ones.
bool OnDiskEnumerator::WalkCallback(const File::DirectoryEntry& entry)
{
    auto* self = static_cast<OnDiskEnumerator*>(entry.context);
    const std::string name = entry.name ? entry.name : "";
    if (name.empty() || name == "." || name == "..")
        return true;
    // Only regular files and folders, never links: lstat decides, not the walk.
    struct stat info {};
    const std::string path = std::string(entry.directory) + "/" + name;
    if (::lstat(path.c_str(), &info) != 0 || S_ISLNK(info.st_mode))
        return true;
    const bool folder = S_ISDIR(info.st_mode);
    if (!folder && !S_ISREG(info.st_mode))
        return true;
    // Names are kept relative to the prefix, with '\' between components, in the form `DiskPath`
    // takes back.
    const std::string relative = self->scanning_.empty() ? name : self->scanning_ + "\\" + name;
    auto& map = folder ? self->directories_ : self->files_;
    // `emplace` refuses a name that is already known, so scanning the same folder again appends
    // new names only. `Next` depends on this for its repeated scans.
    if (map.emplace(relative, Info{uint64_t(info.st_size), folder}).second)
        self->order_.push_back(relative);
    return true;
}

// `scanning_` must be set before the walk, since the callback takes the parent folder from it.
// `grown` reports names added to a list that was not empty before, and may be null when the caller
// does not need it.
bool OnDiskEnumerator::ScanDirectory(OnDiskEnumerator* enumerator, const std::string& relative, bool* grown)
{
    const size_t before = enumerator->order_.size();
    enumerator->scanning_ = relative;
    const bool walked = File::ProcessDirectory(enumerator->DiskPath(relative).c_str(), enumerator, WalkCallback, true);
    if (grown)
        *grown = before != 0 && enumerator->order_.size() > before;
    return walked;
}

// Drops everything from an earlier listing, then scans and sorts the top folder. It returns false
// with an empty list when there is no root or the prefix does not lead to a folder.
bool OnDiskEnumerator::Start()
{
    files_.clear();
    directories_.clear();
    order_.clear();
    pending_.clear();
    cursor_ = 0;
    current_.clear();
    root_ = archive_ ? archive_->folderRoot : std::string();
    if (root_.empty() || File::GetFileType(DiskPath("").c_str()) != File::kTypeDirectory)
        return false;
    ScanDirectory(this, "", nullptr);
    std::sort(order_.begin(), order_.end());
    return true;
}

// Lists folder by folder, breadth first: `order_` holds the names found so far, `cursor_` the next
// one to hand out, and `pending_` the subfolders still to be scanned.
int OnDiskEnumerator::Next(char* buffer, size_t size)
{
    for (;;) {
        // Names added to the folder being listed meanwhile are listed too, in order.
        bool grown = false;
        ScanDirectory(this, current_, &grown);
        // Sorting starts at the cursor because the names in front of it have been handed out.
        // Moving them would make the cursor repeat some names and miss others.
        if (grown)
            std::sort(order_.begin() + long(cursor_), order_.end());
        if (cursor_ >= order_.size()) {
            if (pending_.empty())
                return kEnumEnd;
            current_ = pending_.front();
            pending_.erase(pending_.begin());
            const size_t before = order_.size();
            ScanDirectory(this, current_, nullptr);
            // Only the new folder's names are sorted, which keeps them grouped behind those of the
            // folders before it.
            std::sort(order_.begin() + long(before), order_.end());
            continue;
        }
        const std::string name = order_[cursor_++];
        const bool folder = directories_.count(name) != 0;
        // Queued before the kind filter below, so a recursive listing of files alone still
        // descends into folders.
        if (folder && (flags_ & kEnumRecurse))
            pending_.push_back(name);
        const int kind = folder ? kEnumFolder : kEnumFile;
        if (folder ? !(flags_ & kEnumFolders) : !(flags_ & kEnumFiles))
            continue;
        // The terminating null needs room too: a name of 10 characters takes a buffer of 11 bytes.
        if (name.size() + 1 > size || !buffer) {
            SFileSetLastError(SFILE_ERROR_INVALID_PARAMETER);
            return kEnumError;
        }
        std::memcpy(buffer, name.c_str(), name.size() + 1);
        return kind;
    }
}

// ---- Folder archives

bool OpenFolderArchive(const std::string& root, const char* name, int32_t priority, uint32_t flags, uint64_t* handle)
{
    if (flags & SFILE_OPEN_WRITE)
        return Fail(SFILE_ERROR_ACCESS_DENIED); // folder archives are read-only
    TsrArchive* archive = TsrArchive::Create();
    if (!archive)
        return Fail(SFILE_ERROR_NOT_ENOUGH_MEMORY);
    archive->folderRoot = root;
    // Trailing separators go because paths are built by appending "/" and a name. A root of "/"
    // alone is kept.
    while (archive->folderRoot.size() > 1 && archive->folderRoot.back() == '/')
        archive->folderRoot.pop_back();
    archive->name = name ? name : "";
    archive->priority = priority;
    archive->openFlags = flags;
    archive->header.version = 0; // no tables, no chunk digests
    archive->header.chunkSize = 0;
    // Until a handle exists, this function owns the archive and has to destroy it on failure.
    if (!AllocArchiveHandle(archive)) {
        TsrArchive::Destroy(archive);
        return false;
    }
    *handle = archive->handle;
    return true;
}

} // namespace Vantrell::Tessar

using namespace Vantrell::Tessar;

bool SFileOpenArchiveView(uint64_t archive, const char* subPath, int32_t priority, uint64_t* view)
{
    if (!view)
        return Fail(SFILE_ERROR_INVALID_PARAMETER);
    *view = 0;
    Vantrell::Lock::ScopedLock lock(archive);
    if (!lock)
        return false;
    TsrArchive* layer = lock.Get();
    // A view of a view is built on the archive that holds the tables, not on the view in between.
    TsrArchive* base = TablesOf(layer);
    if (!base->folderRoot.empty())
        return Fail(SFILE_ERROR_NOT_SUPPORTED);
    TsrArchive* made = TsrArchive::Create();
    if (!made)
        return Fail(SFILE_ERROR_NOT_ENOUGH_MEMORY);
    // The parent is taken before anything is copied, so that a failure here has only the new
    // archive to undo.
    made->parent = GetArchivePtr(base->handle, true);
    if (!made->parent) {
        TsrArchive::Destroy(made);
        return false;
    }
    // The base's fields are copied under its mutex, so that they belong together. No path returns
    // between the lock and the unlock.
    Vantrell::Lock::MutexLock(&base->mutex);
    // Folders add up when views are nested: "Data\" in the layer and "/Units" as the sub path give
    // "Data\Units\". A null sub path keeps the layer's folder.
    made->viewFolder = layer->viewFolder + FolderForm(subPath);
    made->storage = base->storage;
    // The view shares the base's storage and takes a reference of its own.
    made->storage->AddRef();
    made->name = base->name;
    made->priority = priority;
    // The view is opened without the write flag; whether the base was writable is kept apart in
    // `viewWritable`.
    made->openFlags = base->openFlags & ~SFILE_OPEN_WRITE;
    made->viewWritable = base->writable;
    made->base = base->base;
    made->header = base->header;
    made->sectorSize = base->sectorSize;
    made->logicalSectorSize = base->logicalSectorSize;
    made->headerSize = base->headerSize;
    made->blockCount = base->blockCount;
    Vantrell::Lock::MutexUnlock(&base->mutex);
    if (!AllocArchiveHandle(made)) {
        TsrArchive::Destroy(made);
        return false;
    }
    *view = made->handle;
    return true;
}
