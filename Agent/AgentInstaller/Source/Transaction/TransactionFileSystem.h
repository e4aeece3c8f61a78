#pragma once
// Every disk change of the install transaction goes through this interface: type queries,
// folder and file creation, renames, unlinks, tree removal and listings, plus the clock and
// the sleep of the retry frame. Paths are absolute and in '/' form. The real implementation
// walks down from "/" one component at a time with openat(O_NOFOLLOW | O_DIRECTORY), matching
// names without regard to letter case when the exact name is missing, and changes entries
// relative to their parent's descriptor, so no symbolic link is ever followed: a link counts
// as a file and is renamed or removed as itself. Tests wrap it to inject failures.
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Transaction {

enum class ObjectType { Nothing = 0, File = 1, Folder = 2 };

class FileSystem {
public:
    virtual ~FileSystem() = default;
    // lstat semantics: a link (to anything) is a File; Nothing also when a parent is missing,
    // not a folder or a link.
    virtual ObjectType Type(const std::string& path);
    // mkdirat with exactly `mode` (the creation mask is not consulted: the mode is set after
    // creation). Fails on EEXIST.
    virtual bool MakeFolder(const std::string& path, mode_t mode);
    // An empty file, openat(O_CREAT | O_EXCL | O_NOFOLLOW), mode 0644. Fails on EEXIST.
    virtual bool MakeFile(const std::string& path);
    // renameat2 between the two parents; with noReplace, fails (EEXIST) when `to` exists.
    virtual bool Rename(const std::string& from, const std::string& to, bool noReplace);
    // unlinkat of a file or link.
    virtual bool Unlink(const std::string& path);
    // The entry with everything beneath it; a link is removed, never descended. True when gone.
    virtual bool RemoveTree(const std::string& path);
    // The names in a folder, without "." and "..", in the order the folder gives them.
    virtual bool List(const std::string& path, std::vector<std::string>& names);
    // Writes the folders' entries through to their devices: fsync of each folder, or one
    // syncfs of a volume that holds many of them. False when one could not be synced.
    virtual bool SyncFolders(const std::vector<std::string>& paths);
    // The retry frame's clock (milliseconds, monotonic) and sleep.
    virtual uint64_t NowMs();
    virtual void SleepMs(uint32_t milliseconds);
};

// The file system the transaction uses; the real one unless a test or installer-run set
// another. Null restores the real one.
FileSystem& CurrentFileSystem();
void SetFileSystem(std::shared_ptr<FileSystem> fileSystem);

// Opens the folder holding the path's last component, walking from "/" without following
// links and matching case-insensitively when needed; `leaf` receives the last component as it
// is spelled on disk when an entry matches it ignoring case, as given otherwise. -1 (errno
// set) on failure. The caller closes the descriptor.
int OpenParentFolder(const std::string& path, std::string* leaf);
// Closes the folders that recent walks kept open (a new run starts from "/" again).
void ForgetOpenFolders();

// A file system that fails chosen operations: every Rename whose source or target matches the
// glob (fnmatch, case ignored) fails with EIO, likewise deletes and creations; everything else
// goes to the wrapped one. With virtualTime, sleeps only advance its clock, so a retry frame
// runs to its time limit at once.
class FailingFileSystem : public FileSystem {
public:
    explicit FailingFileSystem(std::shared_ptr<FileSystem> inner) : inner(std::move(inner)) {}
    std::string failMoveGlob;
    std::string failDeleteGlob;
    std::string failCreateGlob;
    bool virtualTime = false;

    ObjectType Type(const std::string& path) override { return inner->Type(path); }
    bool MakeFolder(const std::string& path, mode_t mode) override;
    bool MakeFile(const std::string& path) override;
    bool Rename(const std::string& from, const std::string& to, bool noReplace) override;
    bool Unlink(const std::string& path) override;
    bool RemoveTree(const std::string& path) override;
    bool List(const std::string& path, std::vector<std::string>& names) override { return inner->List(path, names); }
    bool SyncFolders(const std::vector<std::string>& paths) override { return inner->SyncFolders(paths); }
    uint64_t NowMs() override { return inner->NowMs() + slept; }
    void SleepMs(uint32_t milliseconds) override;

private:
    std::shared_ptr<FileSystem> inner;
    uint64_t slept = 0;
};

} // namespace Transaction
