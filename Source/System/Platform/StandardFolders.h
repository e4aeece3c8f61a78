#pragma once
// Standard folders of the system, mapped to the XDG base directories.
#include <string>

namespace Vantrell::Platform {

// The environment setting that names the machine-wide shared root.
inline constexpr const char* kSharedRootVariable = "VANTRELL_SHARED_ROOT";

// $XDG_DATA_HOME when it is an absolute path, else "<home>/.local/share", the home folder
// being $HOME or, without it, the user's entry in the password database. "" when no home
// folder is known.
std::string UserDataHome();

// The system's users folder, the root of the machine-wide shared data: $VANTRELL_SHARED_ROOT
// when it is set and not empty, else "<UserDataHome()>/Vantrell/Users"; no trailing '/'.
// With create, missing folders of the path are made with mode 0755. False when no path is
// known, the folder is missing (and not made) or the path is not a folder.
bool FindUsersFolder(bool create, std::string* path);

} // namespace Vantrell::Platform
