#pragma once
// Paths from outside (downloaded configurations) resolved beneath a folder they belong to,
// without following symbolic links: each folder component is opened with O_NOFOLLOW |
// O_DIRECTORY relative to the one before, so neither ".." nor a link can lead out.
#include <string>

namespace Vantrell::Platform {

// Checks a relative path and splits it: false for an empty or absolute path, a NUL byte,
// an empty, "." or ".." component, or a path longer than maxLength. '\\' counts as '/'.
bool SplitRelativePath(const std::string& relative, size_t maxLength, std::string* folders, std::string* leaf);

// Opens the folder that holds the path's last component, beneath root; -1 (errno set) when
// the path is refused (EINVAL) or a component is missing (ENOENT), not a folder (ENOTDIR)
// or a link (ELOOP). `leaf` receives
// the last component. The caller closes the descriptor. With createFolders, missing folders
// are made (0755) on the way.
int OpenParentBeneath(const std::string& root, const std::string& relative, size_t maxLength, std::string* leaf,
                      bool createFolders = false);

// Removes the entry `name` of the folder `parent` with everything inside it; links are
// removed, never followed. True when it is gone.
bool RemoveTreeAt(int parent, const char* name);

} // namespace Vantrell::Platform
