#pragma once
// Standard folders of the system, mapped to the XDG base directories (the table is in
// docs/folders.md). Each path has no trailing '/'.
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

// The user's preferences folder: "<config home>/Vantrell", the config home being
// $XDG_CONFIG_HOME when it is an absolute path, else "<home>/.config". With create,
// missing folders are made with mode 0755.
bool FindPreferencesFolder(bool create, std::string* path);

// The user's shared data folder: "<UserDataHome()>/Vantrell"; missing folders made with
// mode 0755 when create is set.
bool FindSharedUserFolder(bool create, std::string* path);

// The folder whose content the system clears at the next start: "$XDG_RUNTIME_DIR/Vantrell"
// when $XDG_RUNTIME_DIR is an absolute path to a folder (the system removes it when the
// user's last session ends), else "<cache home>/Vantrell/Cleanup", the cache home being
// $XDG_CACHE_HOME when absolute, else "<home>/.cache". Missing folders are made with mode
// 0700 when create is set.
bool FindCleanupAtStartupFolder(bool create, std::string* path);

// The temporary folder: $TMPDIR when it is an absolute path, else "/tmp".
std::string TemporaryFolder();

} // namespace Vantrell::Platform
