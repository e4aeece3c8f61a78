/*
 * Resolves a path by opening its parent folder from "/" down, one component at a time, and then
 * changes the last component relative to that descriptor. The walk refuses links and dot
 * components, and accepts an entry that differs in letter case when no exact one exists. A small
 * shared cache of open folders saves repeated walks; renames and tree removals drop the paths they
 * touch from it before they act. Callers reach the operations through one process-wide object,
 * which can be swapped for a wrapper that fails chosen paths with EIO and can count sleeps instead
 * of waiting.
 */
#include "Transaction/TransactionFileSystem.h"

#include "System/Platform/BeneathPath.h"

#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <stdio.h>
#include <strings.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace Transaction {
namespace {

// Guards the pointer, not the operations: CurrentFileSystem hands out a plain reference after
// releasing the lock, so SetFileSystem must not drop the last owner while another thread still
// uses the object.
std::mutex gFileSystemMutex;
std::shared_ptr<FileSystem> gFileSystem;

// The name in the folder that equals `name` ignoring case (the exact name first); empty when
// none does.
std::string MatchInFolder(int folder, const std::string& name)
{
    struct stat info;
    // The exact name costs one stat; the folder is listed only when that stat fails.
    if (fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
        return name;
    // A descriptor of its own: a copy would share its position with the folder's, which other
    // threads may be listing through the same kept folder.
    const int copy = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0)
        return std::string();
    DIR* listing = fdopendir(copy);
    if (!listing) {
        // fdopendir owns the descriptor only when it succeeds, so it is closed by hand here and by
        // closedir below.
        close(copy);
        return std::string();
    }
    std::string best;
    while (dirent* entry = readdir(listing)) {
        // Among several matches the lowest in byte order wins, whatever order readdir gives: for
        // "A.DAT" with "a.dat" and "A.dat" on disk the result is "A.dat".
        if (strcasecmp(entry->d_name, name.c_str()) == 0 && (best.empty() || best.compare(entry->d_name) > 0))
            best = entry->d_name;
    }
    closedir(listing);
    return best;
}

std::vector<std::string> Components(const std::string& path)
{
    std::vector<std::string> parts;
    size_t start = 0;
    // Empty pieces are skipped, so repeated and trailing slashes do not matter: "/a//b/" gives "a"
    // and "b".
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        if (end > start)
            parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// The last folders that walks reached, so that a run of changes in one folder walks once. An
// entry is dropped when this file system renames or removes it or a folder above it, and is not
// used once its folder was deleted (no links left).
class FolderCache {
public:
    static FolderCache& Instance()
    {
        static FolderCache cache;
        return cache;
    }
    // A descriptor of its own for the caller, or -1.
    int Find(const std::string& path)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (Entry& entry : entries_) {
            // The comparison is exact, so a folder reached under another spelling misses here and
            // is walked again.
            if (entry.fd < 0 || entry.path != path)
                continue;
            struct stat info;
            // An open descriptor outlives the deletion of its folder; a link count of 0 reveals
            // that, and the miss makes the caller walk to whatever now bears the path.
            if (fstat(entry.fd, &info) != 0 || info.st_nlink == 0) {
                Drop(entry);
                return -1;
            }
            return fcntl(entry.fd, F_DUPFD_CLOEXEC, 0);
        }
        return -1;
    }
    void Add(const std::string& path, int fd)
    {
        const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0)
            return;
        std::lock_guard<std::mutex> lock(mutex_);
        // The slots are reused in a ring: the ninth folder added replaces the first, whether or
        // not that one was used lately.
        Entry& entry = entries_[next_++ % entries_.size()];
        Drop(entry);
        entry.path = path;
        entry.fd = copy;
    }
    // Drops the path and everything beneath it; an empty path drops all.
    void Forget(const std::string& path)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The slash test keeps siblings apart: forgetting "/a/b" drops "/a/b" and "/a/b/c" but
        // leaves "/a/bc".
        for (Entry& entry : entries_)
            if (entry.fd >= 0 && (path.empty() || entry.path == path ||
                                  (entry.path.size() > path.size() && entry.path.compare(0, path.size(), path) == 0 &&
                                   entry.path[path.size()] == '/')))
                Drop(entry);
    }

private:
    struct Entry {
        std::string path;
        int fd = -1;
    };
    // Called with mutex_ held. A slot with fd -1 is free, and Find and Forget skip it.
    static void Drop(Entry& entry)
    {
        if (entry.fd >= 0)
            close(entry.fd);
        entry.fd = -1;
        entry.path.clear();
    }
    std::mutex mutex_;
    std::array<Entry, 8> entries_;
    size_t next_ = 0;
};

// Holds the parent's descriptor for the length of one operation. When fd is -1 the walk failed and
// leaf must not be used; errno tells why.
struct Parent {
    int fd = -1;
    std::string leaf;
    explicit Parent(const std::string& path) { fd = OpenParentFolder(path, &leaf); }
    ~Parent()
    {
        if (fd >= 0)
            close(fd);
    }
    // A copy would close the same descriptor a second time.
    Parent(const Parent&) = delete;
    Parent& operator=(const Parent&) = delete;
};

bool Matches(const std::string& glob, const std::string& path)
{
    return !glob.empty() && fnmatch(glob.c_str(), path.c_str(), FNM_CASEFOLD) == 0;
}

} // namespace

namespace {

// The folder itself, opened without following a link; -1 on failure.
int OpenFolder(const std::string& path)
{
    // The root has no last component, so OpenParentFolder would refuse it with EINVAL.
    if (path == "/")
        return open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    Parent parent(path);
    if (parent.fd < 0)
        return -1;
    return openat(parent.fd, parent.leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

} // namespace

int OpenParentFolder(const std::string& path, std::string* leaf)
{
    std::vector<std::string> parts = Components(path);
    if (path.empty() || path[0] != '/' || parts.empty()) {
        errno = EINVAL;
        return -1;
    }
    // Dot components are refused before anything is opened: ".." would climb out of the folder
    // just checked, and both would give one folder several cache keys.
    for (const std::string& part : parts)
        if (part == "." || part == "..") {
            errno = EINVAL;
            return -1;
        }
    // Rebuilt from the components, so "/a//b/" and "/a/b" share the key "/a". For an entry
    // directly beneath "/" it stays empty, and an empty key is never added to the cache.
    std::string parentPath;
    for (size_t index = 0; index + 1 < parts.size(); ++index)
        parentPath += "/" + parts[index];
    int folder = FolderCache::Instance().Find(parentPath);
    if (folder >= 0) {
        const std::string found = MatchInFolder(folder, parts.back());
        if (leaf)
            *leaf = found.empty() ? parts.back() : found;
        return folder;
    }
    folder = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return -1;
    for (size_t index = 0; index + 1 < parts.size(); ++index) {
        // When nothing matches, the name is kept as given, so that the openat below fails and sets
        // the errno that the caller sees.
        std::string name = MatchInFolder(folder, parts[index]);
        if (name.empty())
            name = parts[index];
        const int next = openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // close may overwrite errno, so the reason openat failed is put aside first.
        const int saved = errno;
        close(folder);
        if (next < 0) {
            errno = saved;
            return -1;
        }
        folder = next;
    }
    if (!parentPath.empty())
        FolderCache::Instance().Add(parentPath, folder);
    const std::string found = MatchInFolder(folder, parts.back());
    if (leaf)
        *leaf = found.empty() ? parts.back() : found;
    return folder;
}

void ForgetOpenFolders()
{
    FolderCache::Instance().Forget(std::string());
}

ObjectType FileSystem::Type(const std::string& path)
{
    if (path == "/")
        return ObjectType::Folder;
    Parent parent(path);
    struct stat info;
    // A failed walk or stat reads as Nothing whatever the errno, so a folder that may not be
    // searched looks the same as a missing one.
    if (parent.fd < 0 || fstatat(parent.fd, parent.leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return ObjectType::Nothing;
    return S_ISDIR(info.st_mode) ? ObjectType::Folder : ObjectType::File;
}

bool FileSystem::MakeFolder(const std::string& path, mode_t mode)
{
    // The leaf takes the spelling on disk, so making "data" where "Data" exists fails with EEXIST
    // instead of adding a second entry that differs only in case.
    Parent parent(path);
    // Created with 0700 so that other users cannot enter before the final mode is set; fchmod then
    // sets that mode regardless of the umask.
    if (parent.fd < 0 || mkdirat(parent.fd, parent.leaf.c_str(), 0700) != 0)
        return false;
    const int folder = openat(parent.fd, parent.leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0)
        return false;
    const bool set = fchmod(folder, mode) == 0;
    close(folder);
    return set;
}

bool FileSystem::MakeFile(const std::string& path)
{
    Parent parent(path);
    if (parent.fd < 0)
        return false;
    // O_EXCL refuses an existing entry, links included. The file starts private and is opened up
    // to 0644 by fchmod, which ignores the umask.
    const int file = openat(parent.fd, parent.leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file < 0)
        return false;
    const bool set = fchmod(file, 0644) == 0;
    close(file);
    return set;
}

bool FileSystem::Rename(const std::string& from, const std::string& to, bool noReplace)
{
    // Must come before the walks: a kept descriptor follows its folder to the new name, and a
    // later look-up of the old path would still reach it.
    FolderCache::Instance().Forget(from);
    FolderCache::Instance().Forget(to);
    Parent source(from);
    Parent target(to);
    if (source.fd < 0 || target.fd < 0)
        return false;
    // Because the target leaf is matched ignoring case, noReplace also fails with EEXIST when only
    // "F" exists and the target is "f".
    return renameat2(source.fd, source.leaf.c_str(), target.fd, target.leaf.c_str(), noReplace ? RENAME_NOREPLACE : 0) == 0;
}

bool FileSystem::Unlink(const std::string& path)
{
    Parent parent(path);
    // With flags 0 unlinkat refuses folders. The cache holds nothing but folders, so there is
    // nothing to forget here.
    return parent.fd >= 0 && unlinkat(parent.fd, parent.leaf.c_str(), 0) == 0;
}

bool FileSystem::RemoveTree(const std::string& path)
{
    FolderCache::Instance().Forget(path);
    Parent parent(path);
    // A missing parent means the tree is already gone, which counts as success; other walk errors
    // do not.
    if (parent.fd < 0)
        return errno == ENOENT;
    return Vantrell::Platform::RemoveTreeAt(parent.fd, parent.leaf.c_str());
}

bool FileSystem::List(const std::string& path, std::vector<std::string>& names)
{
    names.clear();
    const int folder = OpenFolder(path);
    if (folder < 0)
        return false;
    DIR* listing = fdopendir(folder);
    if (!listing) {
        close(folder);
        return false;
    }
    while (dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(listing);
    return true;
}

bool FileSystem::SyncFolders(const std::vector<std::string>& paths)
{
    // The fsyncs run side by side, so that a journaling file system commits them together
    // instead of once per folder.
    constexpr size_t kSyncThreads = 8;
    // Hands each index to exactly one thread; a thread stops once it draws one past the end.
    std::atomic<size_t> next{0};
    std::atomic<bool> synced{true};
    auto work = [&] {
        for (size_t index; (index = next.fetch_add(1)) < paths.size();) {
            const int folder = OpenFolder(paths[index]);
            // A failure is noted but does not stop the work, so the remaining folders are still
            // synced.
            if (folder < 0 || fsync(folder) != 0)
                synced.store(false);
            if (folder >= 0)
                close(folder);
        }
    };
    std::vector<std::thread> helpers;
    // One helper per 16 paths, at most 8, next to the calling thread: 15 paths run on the caller
    // alone, 40 get 2 helpers, 128 or more get 8.
    for (size_t count = std::min(kSyncThreads, paths.size() / 16); helpers.size() < count;)
        helpers.emplace_back(work);
    work();
    for (std::thread& helper : helpers)
        helper.join();
    return synced.load();
}

uint64_t FileSystem::NowMs()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

void FileSystem::SleepMs(uint32_t milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

FileSystem& CurrentFileSystem()
{
    std::lock_guard<std::mutex> lock(gFileSystemMutex);
    // Made on first use, and again on the first call after SetFileSystem was given null.
    if (!gFileSystem)
        gFileSystem = std::make_shared<FileSystem>();
    return *gFileSystem;
}

void SetFileSystem(std::shared_ptr<FileSystem> fileSystem)
{
    std::lock_guard<std::mutex> lock(gFileSystemMutex);
    gFileSystem = std::move(fileSystem);
}

void FailingFileSystem::SleepMs(uint32_t milliseconds)
{
    // NowMs adds slept to the real clock, so a virtual sleep of 500 ms moves the time on by 500
    // without waiting.
    if (virtualTime)
        slept += milliseconds;
    else
        inner->SleepMs(milliseconds);
}

bool FailingFileSystem::MakeFolder(const std::string& path, mode_t mode)
{
    if (Matches(failCreateGlob, path)) {
        errno = EIO;
        return false;
    }
    return inner->MakeFolder(path, mode);
}

bool FailingFileSystem::MakeFile(const std::string& path)
{
    if (Matches(failCreateGlob, path)) {
        errno = EIO;
        return false;
    }
    return inner->MakeFile(path);
}

bool FailingFileSystem::Rename(const std::string& from, const std::string& to, bool noReplace)
{
    // Either end can trigger the failure, so a glob can name the staged path a move starts from or
    // the final path it leads to.
    if (Matches(failMoveGlob, from) || Matches(failMoveGlob, to)) {
        errno = EIO;
        return false;
    }
    return inner->Rename(from, to, noReplace);
}

bool FailingFileSystem::Unlink(const std::string& path)
{
    if (Matches(failDeleteGlob, path)) {
        errno = EIO;
        return false;
    }
    return inner->Unlink(path);
}

bool FailingFileSystem::RemoveTree(const std::string& path)
{
    // Shares its glob with Unlink and tests only the path it was given: a glob that matches just
    // an entry inside the tree does not stop the removal.
    if (Matches(failDeleteGlob, path)) {
        errno = EIO;
        return false;
    }
    return inner->RemoveTree(path);
}

} // namespace Transaction
