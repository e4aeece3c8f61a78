/*
 * Answers the engine's questions about paths and disk space, reports messages and removes the
 * temporary items of a run. Reports go through one function that appends to the message log, sets
 * the installer's error text and then calls the listener. The disk check builds on the search for
 * the nearest existing folder, so it works for an install folder that has yet to be created. The
 * replaceable search answer and the listener are shared state behind one mutex.
 */
#include "Engine/InstallerServices.h"
#include "Pipeline/InstallerFiles.h"
#include "Transaction/TransactionFileSystem.h"

#include "ProductRules/DataSources.h"
#include "ProductRules/InstallLog.h"
#include "ScriptModel/InstallerParameters.h"
#include "ScriptModel/InstallerText.h"
#include "ScriptModel/InstallerUIState.h"
#include "Agent/Core/AgentLog.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// Guards the two callbacks below. Users copy the callback under the lock and call the copy after
// releasing it, so a callback may itself install or clear a callback without deadlocking on this
// non-recursive mutex.
std::mutex gServicesMutex;
std::function<InstallerStatus()> gCDSearchOverride;
std::function<void(const std::string&)> gReportListener;
std::string gRequestedInstallPath;

bool Exists(const std::string& path)
{
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

// Logging is best effort: without a configured path, or when the file cannot be opened, the text
// is dropped silently and the run goes on. O_NOFOLLOW makes the open fail when the log's last path
// component is a symbolic link.
void AppendToMessageLog(const std::string& text)
{
    const std::string& path = GetInstallerParameter(6);
    if (path.empty())
        return;
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    const std::string line = text + "\r\n";
    size_t done = 0;
    // write may accept only part of the line, so the loop continues from the bytes done; an
    // interrupted call is retried, and other errors end the attempt.
    while (done < line.size()) {
        const ssize_t wrote = write(fd, line.data() + done, line.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            break;
        done += static_cast<size_t>(wrote);
    }
    close(fd);
}

void Report(const std::string& text)
{
    AppendToMessageLog(text);
    SetInstallerError(0, text);
    std::function<void(const std::string&)> listener;
    {
        std::lock_guard<std::mutex> lock(gServicesMutex);
        listener = gReportListener;
    }
    if (listener)
        listener(text);
}

} // namespace

// A failed status gives an empty string, which callers can tell apart from the plain name returned
// when the data source lacks the file.
std::string FindLocalizedFile(const std::string& name, const InstallerStatus& status, int)
{
    if (status.IsFailure())
        return {};
    const std::string& source = GetInstallerDataSource();
    struct stat info {};
    if (!source.empty() && stat(source.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        const std::string path = EnsureTrailingChar(source, '/') + name;
        if (Exists(path))
            return path;
    }
    return name;
}

InstallerStatus BuildInstallCDSearchPaths(const std::string& folder, int, uint32_t)
{
    std::function<InstallerStatus()> answer;
    {
        std::lock_guard<std::mutex> lock(gServicesMutex);
        answer = gCDSearchOverride;
    }
    if (answer)
        return answer();
    const std::string& source = GetInstallerDataSource();
    if (!source.empty() && Exists(source))
        return InstallerStatus();
    // The message names the configured source, or the caller's folder when no source is
    // configured.
    return MakeInstallerError(FormatInstallerMessage("{CouldntFindFolder%s} (BuildInstallCDSearchPaths)",
                                                     source.empty() ? folder : source));
}

void SetBuildInstallCDSearchPathsOverride(std::function<InstallerStatus()> answer)
{
    std::lock_guard<std::mutex> lock(gServicesMutex);
    gCDSearchOverride = std::move(answer);
}

void SetRequestedInstallPath(const std::string& path)
{
    gRequestedInstallPath = path;
}

const std::string& GetRequestedInstallPath()
{
    return gRequestedInstallPath;
}

std::string ResolveAliasPathFor(const std::string& path, int)
{
    return path;
}

std::string PathWithoutAppBundle(const std::string& path)
{
    // Case-sensitive, and the first match anywhere in the path counts:
    // "/opt/Tarnhold.app/Contents" becomes "/opt/", with the slash kept.
    const size_t found = path.find("Tarnhold.app");
    return found == std::string::npos ? path : path.substr(0, found);
}

void UnloadInstallerProduct() {}

// Cuts one component at a time until something exists. With only "/opt" present, "/opt/games/new"
// is tried, then "/opt/games", then "/opt" is returned. A relative "a/b" with neither part present
// ends at ".".
std::string FindExistingAncestor(const std::string& path)
{
    std::string current = ToPosixPath(path);
    // Trailing slashes go first, so that each cut below removes a real name; the size test keeps a
    // lone "/" whole.
    while (current.size() > 1 && current.back() == '/')
        current.pop_back();
    while (!current.empty()) {
        if (Exists(current))
            return current;
        const size_t slash = current.rfind('/');
        if (slash == std::string::npos)
            return ".";
        if (slash == 0)
            return "/";
        current.resize(slash);
    }
    return ".";
}

bool GetFreeDiskSpace(const std::string& path, uint64_t& free)
{
    const std::string folder = FindExistingAncestor(path);
    struct statvfs volume {};
    if (statvfs(folder.c_str(), &volume) != 0)
        return false;
    // f_bavail counts the blocks open to unprivileged users and is measured in f_frsize units:
    // 1000 blocks of 4096 bytes give 4096000. Both factors are widened before multiplying. The
    // output is left untouched on failure.
    free = static_cast<uint64_t>(volume.f_bavail) * static_cast<uint64_t>(volume.f_frsize);
    return true;
}

InstallerStatus CheckFreeDiskSpace(const std::string& path, const std::string& productName, const char* format,
                                   uint64_t required)
{
    uint64_t free = 0;
    if (!GetFreeDiskSpace(path, free))
        return MakeInstallerError(FormatInstallerMessage("{Error%dOpening%s} {ContactTechSupport} (CheckFreeDiskSpace)",
                                                         errno, FindExistingAncestor(path)));
    // An exact fit passes, which also keeps the subtraction below from wrapping: 5000 required and
    // 3000 free give the detail "2000".
    if (free >= required)
        return InstallerStatus();
    InstallerCategory category;
    category.category = 105;
    category.detail = FormatString("%lld", static_cast<long long>(required - free));
    return InstallerStatus(ERROR, FormatInstallerMessage(format, productName, FormatSizeText(required), FormatSizeText(free)),
                           category);
}

// A status without a message is not reported, whatever its code.
void ReportInstallerStatus(const InstallerStatus& status)
{
    if (status.message.empty())
        return;
    Report(InstallerStatus::CodeName(status));
}

void ReportInstallerStatusList(const InstallerStatusList& list)
{
    const std::string text = FormatInstallerStatusList(list);
    if (!text.empty())
        Report(text);
}

void SetInstallerReportListener(std::function<void(const std::string&)> listener)
{
    std::lock_guard<std::mutex> lock(gServicesMutex);
    gReportListener = std::move(listener);
}

void ArchiveMapClear() { ArchiveMapClear(InstallerArchiveMap()); }

InstallerStatus RemoveItemsWithExtension(const std::string& folder, const char* extension, int depth)
{
    // Only the temporary and trash names that this run's transaction made are candidates, so a
    // user's own "notes.temp" and names that merely contain the extension stay.
    const std::string root = ToPosixPath(StripTrailingSeparators(folder));
    if (root.empty() || !extension)
        return InstallerStatus();
    const std::string suffix = std::string(".") + extension;
    Transaction::FileSystem& disk = Transaction::CurrentFileSystem();
    for (const std::string& path : ConflictManager::MadeNames()) {
        // The length test comes first because it makes the index at root.size() valid. The slash
        // test keeps "/games/app2/x.temp" out when the root is "/games/app". The folder is
        // compared without regard to case, the extension with it.
        if (path.size() <= root.size() + 1 || strncasecmp(path.c_str(), root.c_str(), root.size()) != 0 ||
            path[root.size()] != '/' || !path.ends_with(suffix))
            continue;
        // Depth counts the slashes after the root: for root "/games/app", "/games/app/x.temp" has
        // depth 1 and "/games/app/data/x.temp" depth 2, so a limit of 1 skips the second.
        if (std::count(path.begin() + static_cast<long>(root.size()), path.end(), '/') > depth)
            continue;
        // A name may already be gone, for instance with a parent removed earlier in this loop.
        // Removal failures are ignored, and the function reports success regardless.
        if (disk.Type(path) != Transaction::ObjectType::Nothing)
            (void)disk.RemoveTree(path);
    }
    return InstallerStatus();
}

void InstallerDebugLog(const char* format, ...)
{
    char text[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // The finished text is passed as an argument, not as the format, so a percent sign in it is
    // not interpreted again. Text beyond 4095 characters is cut.
    LogAndPrint(kAgentInstallDebugLogFile, 0, "%s\n", text);
}

void InstallerErrorLog(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    LogV(kInstallerErrorsLogFile, 0, format, args);
    va_end(args);
}
