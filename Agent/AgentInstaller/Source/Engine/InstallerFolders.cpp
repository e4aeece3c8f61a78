// The standard folders of the install locations. The desktop keeps '\\' throughout; the
// Application Support and shared data folders keep '/' and end with one '\\'.
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"
#include "ScriptModel/InstallerText.h"
#include "System/Platform/StandardFolders.h"
#include "System/Platform/UserFolders.h"

#include <sys/stat.h>

namespace {

bool IsFolder(const std::string& path)
{
    // stat follows symbolic links, so a link to a folder counts as one; an empty path or a failed
    // stat does not.
    struct stat info {};
    return !path.empty() && stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string WithTrailingBackslash(const std::string& path)
{
    return EnsureTrailingChar(path, '\\');
}

} // namespace

const char* GetSystemFolderName()
{
    return "\\System\\";
}

std::string InstallerLocationPath()
{
    return InstallerState::Instance().installPath;
}

std::string GetDesktopPath()
{
    std::string folder;
    // A desktop that is recorded but missing on disk gives an empty string. There is no fall-back
    // to the install folder here, unlike in the two functions below, so callers must handle the
    // empty result.
    if (!Vantrell::Platform::FindUserFolder(Vantrell::Platform::UserFolder::Desktop, false, &folder) || !IsFolder(folder))
        return {};
    return ToWindowsPath(WithTrailingBackslash(folder));
}

std::string GetUserApplicationSupportPath()
{
    const std::string folder = Vantrell::Platform::UserDataHome();
    // The fall-back is the install path exactly as stored; the closing backslash is added only to
    // a folder that was found.
    if (!IsFolder(folder))
        return InstallerState::Instance().installPath;
    return WithTrailingBackslash(folder);
}

std::string GetSharedDataPath()
{
    std::string folder;
    if (!Vantrell::Platform::FindSharedUserFolder(false, &folder) || !IsFolder(folder))
        return InstallerState::Instance().installPath;
    return WithTrailingBackslash(folder);
}
