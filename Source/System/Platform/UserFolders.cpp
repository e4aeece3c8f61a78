/*
 * Finds a named folder by trying the environment variable, then the entry in user-dirs.dirs, then
 * a fixed name below the home folder. An empty result string means "not found yet" and passes
 * control from one source to the next. Only the path chosen in the end is created or checked, so a
 * missing folder fails the call and does not lead on to the next source.
 */
#include "System/Platform/UserFolders.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <pwd.h>
#include <sstream>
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

void StripTrailingSlashes(std::string& path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
}

std::string HomeFolder()
{
    std::string home = Environment("HOME");
    if (home.empty()) {
        long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
        std::vector<char> work(hint > 0 ? size_t(hint) : 16384);
        passwd entry;
        passwd* found = nullptr;
        if (getpwuid_r(getuid(), &entry, work.data(), work.size(), &found) == 0 && found && found->pw_dir)
            home = found->pw_dir;
    }
    // Stripped here so that callers can append "/..." directly; only a home of "/" needs separate
    // care.
    StripTrailingSlashes(home);
    return home;
}

bool IsFolder(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool MakeFolders(const std::string& path)
{
    for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
        const std::string prefix = path.substr(0, at);
        if (!prefix.empty() && mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
        if (at == std::string::npos)
            break;
    }
    return IsFolder(path);
}

} // namespace

// Reads the text line by line as plain data, without running a shell. An entry that cannot be used
// is passed over and leaves the result of an earlier one in place. With home "/home/u", the line
// XDG_DESKTOP_DIR="$HOME/Desk/" gives "/home/u/Desk".
std::string ParseUserDirsEntry(const std::string& text, const char* variable, const std::string& home)
{
    std::istringstream lines(text);
    std::string line;
    std::string result;
    const size_t nameLength = std::strlen(variable);
    while (std::getline(lines, line)) {
        size_t at = line.find_first_not_of(" \t");
        if (at == std::string::npos || line[at] == '#')
            continue;
        if (line.compare(at, nameLength, variable) != 0)
            continue;
        at += nameLength;
        // The name must be followed directly by '=', so a longer name that merely begins with the
        // variable does not match.
        if (at >= line.size() || line[at] != '=')
            continue;
        std::string value = line.substr(at + 1);
        // Trailing blanks, and the '\r' of a CRLF line end, have to go first, or the closing quote
        // would not be the last character below.
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
            value.pop_back();
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        // "$HOME" must end the value or be followed by '/'; "$HOMES/x" fails here and is then
        // dropped as not absolute.
        if (value.compare(0, 5, "$HOME") == 0 && (value.size() == 5 || value[5] == '/')) {
            if (home.empty())
                continue;
            value = home + value.substr(5);
        } else if (value.empty() || value.front() != '/') {
            continue; // only "$HOME/..." and absolute paths are allowed
        }
        StripTrailingSlashes(value);
        result = value; // the last entry wins, as when the file is sourced
    }
    return result;
}

bool FindUserFolder(UserFolder folder, bool create, std::string* path)
{
    // Any value other than Desktop is treated as Documents.
    const char* variable = folder == UserFolder::Desktop ? "XDG_DESKTOP_DIR" : "XDG_DOCUMENTS_DIR";
    const char* fallback = folder == UserFolder::Desktop ? "Desktop" : "Documents";

    const std::string home = HomeFolder();
    std::string result = Environment(variable);
    // A relative value counts as unset. An absolute one is final, and the file is not read.
    if (result.empty() || result.front() != '/') {
        result.clear();
        std::string configHome = Environment("XDG_CONFIG_HOME");
        if (configHome.empty() || configHome.front() != '/')
            configHome = home.empty() ? std::string() : home + "/.config";
        if (!configHome.empty()) {
            std::ifstream file(configHome + "/user-dirs.dirs");
            // A file that cannot be opened is no error; the result stays empty and the fixed name
            // is used.
            if (file) {
                std::ostringstream text;
                text << file.rdbuf();
                result = ParseUserDirsEntry(text.str(), variable, home);
            }
        }
    }
    if (result.empty()) {
        if (home.empty())
            return false;
        // A home of "/" is replaced by nothing, which gives "/Desktop" and not "//Desktop".
        result = (home == "/" ? std::string() : home) + "/" + fallback;
    }
    StripTrailingSlashes(result);
    if (create ? !MakeFolders(result) : !IsFolder(result))
        return false;
    // The caller may pass null to only check or create the folder.
    if (path)
        *path = result;
    return true;
}

} // namespace Vantrell::Platform
