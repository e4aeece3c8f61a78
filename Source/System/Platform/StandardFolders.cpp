/*
 * Works out each folder from environment variables with a fallback below the home folder, then
 * either creates it or only checks that it exists. The Find functions write the caller's path only
 * on success. UserDataHome and TemporaryFolder just return a string and do not look at the disk.
 * XDG variables and TMPDIR count only when they hold an absolute path, while the shared root is
 * taken as it is set.
 */
#include "System/Platform/StandardFolders.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Vantrell::Platform {

namespace {

std::string Environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

std::string HomeFolder()
{
    std::string home = Environment("HOME");
    if (!home.empty())
        return home;

    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it knows no limit; 16384 bytes are used then.
    std::vector<char> work(hint > 0 ? size_t(hint) : 16384);
    passwd entry;
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, work.data(), work.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return {};
}

void StripTrailingSlashes(std::string& path)
{
    // The size check keeps the root folder: "///" becomes "/", not an empty string.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
}

bool IsFolder(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Makes every missing folder of the path, each with the mode (0755 unless given; less what
// the umask takes).
bool MakeFolders(const std::string& path, mode_t mode = 0755)
{
    // Searching from index 1 passes over the leading slash. "/a/b" yields the prefix "/a" and
    // then, when no further slash is found, the whole path "/a/b".
    for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
        const std::string prefix = path.substr(0, at);
        if (!prefix.empty() && mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST)
            return false;
        if (at == std::string::npos)
            break;
    }
    // EEXIST is accepted above even when the existing entry is a plain file, so the final path is
    // checked once more.
    return IsFolder(path);
}

// The variable when it holds an absolute path, else "<home>/<fallback>"; "" without a home.
std::string BaseDirectory(const char* variable, const char* fallback)
{
    std::string base = Environment(variable);
    if (!base.empty() && base.front() == '/') {
        StripTrailingSlashes(base);
        return base;
    }
    std::string home = HomeFolder();
    if (home.empty())
        return {};
    StripTrailingSlashes(home);
    // With the root as home, clearing it gives "/.config" instead of "//.config".
    if (home == "/")
        home.clear();
    return home + "/" + fallback;
}

// The mode applies only to folders made here; those that already exist keep theirs.
bool Finish(std::string folder, bool create, mode_t mode, std::string* path)
{
    StripTrailingSlashes(folder);
    if (!(create ? MakeFolders(folder, mode) : IsFolder(folder)))
        return false;
    *path = folder;
    return true;
}

} // namespace

std::string UserDataHome()
{
    std::string data = Environment("XDG_DATA_HOME");
    if (!data.empty() && data.front() == '/')
        return data;
    std::string home = HomeFolder();
    if (home.empty())
        return {};
    StripTrailingSlashes(home);
    return home == "/" ? "/.local/share" : home + "/.local/share";
}

bool FindUsersFolder(bool create, std::string* path)
{
    std::string folder = Environment(kSharedRootVariable);
    if (folder.empty()) {
        folder = UserDataHome();
        if (folder.empty())
            return false;
        StripTrailingSlashes(folder);
        if (folder == "/")
            folder.clear();
        folder += "/Vantrell/Users";
    }
    // The shared root comes straight from the environment and may still end in slashes.
    StripTrailingSlashes(folder);

    if (!(create ? MakeFolders(folder) : IsFolder(folder)))
        return false;
    *path = folder;
    return true;
}

bool FindPreferencesFolder(bool create, std::string* path)
{
    const std::string base = BaseDirectory("XDG_CONFIG_HOME", ".config");
    if (base.empty())
        return false;
    return Finish(base + "/Vantrell", create, 0755, path);
}

bool FindSharedUserFolder(bool create, std::string* path)
{
    std::string base = UserDataHome();
    if (base.empty())
        return false;
    StripTrailingSlashes(base);
    if (base == "/")
        base.clear();
    return Finish(base + "/Vantrell", create, 0755, path);
}

bool FindCleanupAtStartupFolder(bool create, std::string* path)
{
    std::string runtime = Environment("XDG_RUNTIME_DIR");
    StripTrailingSlashes(runtime);
    // The runtime folder itself must already exist and is never created here. An unset variable, a
    // relative path or the root itself leads to the cache folder instead.
    if (!runtime.empty() && runtime.front() == '/' && runtime != "/" && IsFolder(runtime))
        return Finish(runtime + "/Vantrell", create, 0700, path);
    const std::string cache = BaseDirectory("XDG_CACHE_HOME", ".cache");
    if (cache.empty())
        return false;
    // In the cache the content gets a "Cleanup" level of its own, so clearing it need not touch
    // anything else under "Vantrell".
    return Finish(cache + "/Vantrell/Cleanup", create, 0700, path);
}

std::string TemporaryFolder()
{
    std::string folder = Environment("TMPDIR");
    if (folder.empty() || folder.front() != '/')
        return "/tmp";
    StripTrailingSlashes(folder);
    return folder;
}

} // namespace Vantrell::Platform
