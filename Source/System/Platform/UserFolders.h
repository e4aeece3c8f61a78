#pragma once
// The user's named folders (desktop, documents), as the XDG user-directories convention
// defines them: the environment variable XDG_DESKTOP_DIR / XDG_DOCUMENTS_DIR when it holds
// an absolute path, else the entry of "<config home>/user-dirs.dirs" (lines of the form
// XDG_DESKTOP_DIR="$HOME/Desktop"), else "<home>/Desktop" and "<home>/Documents". The
// config home is $XDG_CONFIG_HOME when absolute, else "<home>/.config". No trailing '/'.
#include <string>

namespace Vantrell::Platform {

enum class UserFolder { Desktop, Documents };

// The folder's path. With create, missing folders of the path are made with mode 0755.
// False when no home folder is known, or the folder is missing (and not made).
bool FindUserFolder(UserFolder folder, bool create, std::string* path);

// The value that a user-dirs.dirs text gives for the variable (with "$HOME" expanded to
// home), or "" when the text has no usable entry for it.
std::string ParseUserDirsEntry(const std::string& text, const char* variable, const std::string& home);

} // namespace Vantrell::Platform
