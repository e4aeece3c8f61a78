/*
 * Walks a relative path one folder at a time from an open root, and deletes trees the same way,
 * always through descriptors rather than full paths. SplitRelativePath checks the text before
 * OpenParentBeneath opens anything, and each opened folder becomes the base for the next. Holding
 * descriptors means that renaming a folder during the walk cannot redirect it.
 */
#include "System/Platform/BeneathPath.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Vantrell::Platform {

bool SplitRelativePath(const std::string& relative, size_t maxLength, std::string* folders, std::string* leaf)
{
    if (relative.empty() || relative.size() > maxLength || relative.find('\0') != std::string::npos)
        return false;
    std::string path = relative;
    for (char& c : path)
        if (c == '\\')
            c = '/';
    // Tested after the conversion, so a leading '\\' is refused as well.
    if (path[0] == '/')
        return false;
    size_t start = 0;
    for (;;) {
        const size_t end = path.find('/', start);
        const std::string component = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (component.empty() || component == "." || component == "..")
            return false;
        // For "a\\b/c.txt" the last component starts at 4, so leaf is "c.txt" and folders is
        // "a/b", without the slash between them.
        if (end == std::string::npos) {
            *leaf = component;
            *folders = start ? path.substr(0, start - 1) : std::string();
            return true;
        }
        start = end + 1;
    }
}

int OpenParentBeneath(const std::string& root, const std::string& relative, size_t maxLength, std::string* leaf,
                      bool createFolders)
{
    std::string folders;
    if (!SplitRelativePath(relative, maxLength, &folders, leaf)) {
        errno = EINVAL;
        return -1;
    }
    // The root itself may be a link, as O_NOFOLLOW applies only to the components below it.
    int current = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    size_t start = 0;
    while (current >= 0 && start < folders.size()) {
        size_t end = folders.find('/', start);
        if (end == std::string::npos)
            end = folders.size();
        const std::string component = folders.substr(start, end - start);
        int next = openat(current, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // EEXIST counts as success because another process may have made the folder since the
        // first attempt; the second open still refuses a link.
        if (next < 0 && errno == ENOENT && createFolders &&
            (mkdirat(current, component.c_str(), 0755) == 0 || errno == EEXIST))
            next = openat(current, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int error = errno;
        struct stat info;
        // Opening a link with O_DIRECTORY and O_NOFOLLOW can report ENOTDIR, so the entry is
        // looked at again to report ELOOP instead.
        if (next < 0 && fstatat(current, component.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode))
            error = ELOOP;
        close(current);
        // Restored because close may change errno, which the caller reads when the result is -1.
        errno = error;
        current = next;
        start = end + 1;
    }
    return current;
}

bool RemoveTreeAt(int parent, const char* name)
{
    struct stat info;
    if (fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(info.st_mode))
        return unlinkat(parent, name, 0) == 0 || errno == ENOENT;
    const int folder = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0)
        return false;
    // On success the stream owns the descriptor and closedir closes it; only the failure path
    // closes it directly.
    DIR* listing = fdopendir(folder);
    if (!listing) {
        close(folder);
        return false;
    }
    bool removed = true;
    while (dirent* entry = readdir(listing)) {
        const std::string child = entry->d_name;
        if (child == "." || child == "..")
            continue;
        // The recursive call stands first so that the remaining entries are still removed after
        // one has failed.
        removed = RemoveTreeAt(dirfd(listing), child.c_str()) && removed;
    }
    closedir(listing);
    return removed && (unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT);
}

} // namespace Vantrell::Platform
