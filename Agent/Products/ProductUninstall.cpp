// Uninstalling a product: its uninstaller when it has one, then its install folder. The
// folder is deleted only when it is plainly the product's own: never the root, the home
// folder or a folder above it, a system or standard folder, a mount point or a link.
#include "Agent/Admin/AdminCommands.h"
#include "Agent/Core/AgentLog.h"
#include "Agent/Products/Product.h"
#include "System/File.h"
#include "System/Platform/StandardFolders.h"
#include "System/Platform/UserFolders.h"

#include <climits>
#include <cstdlib>
#include <sys/stat.h>

namespace Agent {

namespace {

// Turns a path into its absolute form without links. A path that does not exist or cannot be
// resolved gives an empty string, which IsAtOrAbove treats as no match.
std::string Resolved(const std::string& path)
{
    char buffer[PATH_MAX];
    return ::realpath(path.c_str(), buffer) != nullptr ? std::string(buffer) : std::string();
}

// True when the folder is the other one or lies above it.
bool IsAtOrAbove(const std::string& folder, const std::string& other)
{
    if (other.empty())
        return false;
    if (folder == other)
        return true;
    // The added slash keeps the match to whole names: "/home/ann" is above "/home/ann/x" but not
    // above "/home/anna". The root already ends in a slash, and "//" would match nothing.
    const std::string prefix = folder == "/" ? folder : folder + "/";
    return other.compare(0, prefix.size(), prefix) == 0;
}

// Why the folder must not be deleted; empty when it may be.
std::string RefusalOf(const std::string& folder)
{
    if (folder.empty() || folder.front() != '/')
        return "not an absolute path";
    if (folder.size() > kMaxProductPath)
        return "path too long";
    struct stat st {};
    // lstat looks at the entry itself, so that a link can be told from its target. When it fails
    // there is no refusal, and RunUninstall goes on to its own test for a missing folder.
    if (::lstat(folder.c_str(), &st) != 0)
        return {};
    if (S_ISLNK(st.st_mode))
        return "a symbolic link";
    if (!S_ISDIR(st.st_mode))
        return "not a folder";
    const std::string real = Resolved(folder);
    if (real.empty())
        return "cannot be resolved";
    if (real == "/")
        return "the root folder";
    struct stat parent {};
    // A folder on another device than its parent is where a file system is mounted. The parent is
    // taken from the resolved path, so links in the spelling of the folder do not lead to a
    // different one.
    if (::stat((real + "/..").c_str(), &parent) != 0 || parent.st_dev != st.st_dev)
        return "a mount point";
    static const char* const kSystem[] = {"/bin", "/boot", "/dev", "/etc", "/home", "/lib", "/lib32", "/lib64",
                                          "/media", "/mnt", "/opt", "/proc", "/root", "/run", "/sbin", "/srv",
                                          "/sys", "/tmp", "/usr", "/var", "/Applications", "/Users"};
    // Refuses a system folder and what lies above it, but not a folder inside: "/opt" is refused
    // and "/opt/game" passes this test. The names are resolved first, so where "/lib" is a link to
    // "/usr/lib" the latter is refused too.
    for (const char* system : kSystem) {
        if (IsAtOrAbove(real, Resolved(system)) || real == system)
            return "a system folder";
    }
    std::vector<std::string> standard;
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != 0)
        standard.push_back(Resolved(home));
    standard.push_back(Resolved(Vantrell::Platform::TemporaryFolder()));
    std::string found;
    if (Vantrell::Platform::FindUsersFolder(false, &found))
        standard.push_back(Resolved(found));
    if (Vantrell::Platform::FindPreferencesFolder(false, &found))
        standard.push_back(Resolved(found));
    if (Vantrell::Platform::FindSharedUserFolder(false, &found))
        standard.push_back(Resolved(found));
    if (Vantrell::Platform::FindCleanupAtStartupFolder(false, &found))
        standard.push_back(Resolved(found));
    for (auto kind : {Vantrell::Platform::UserFolder::Desktop, Vantrell::Platform::UserFolder::Documents}) {
        if (Vantrell::Platform::FindUserFolder(kind, false, &found))
            standard.push_back(Resolved(found));
    }
    // The same rule as for the system folders: a home of "/home/ann" rules out "/home" and
    // "/home/ann", but not "/home/ann/game". Entries that did not resolve are empty and match
    // nothing.
    for (const std::string& other : standard) {
        if (IsAtOrAbove(real, other))
            return "a standard folder or one above it";
    }
    return {};
}

} // namespace

bool Product::RunUninstall()
{
    LogAndPrint(kAgentLogFile, 0, "Agent::Product::RunUninstall() - Begin Waiting\n");
    // Held to the end, through the uninstaller and the deletion, so StartSession, which takes the
    // same mutex, cannot launch the game meanwhile.
    Vantrell::Lock::MutexLock(&actionMutex);
    LogAndPrint(kAgentLogFile, 0, "Agent::Product::RunUninstall() - End Waiting\n");

    bool elevatedAllowed = true;
    bool succeeded = false;
    // A stored absolute path counts only inside the install folder.
    std::string relative = uninstallPath;
    // With an install folder of "/opt/game", "/opt/game/un/run" becomes "un/run". An absolute path
    // elsewhere becomes "/", which the next step reads as no uninstaller to run.
    if (!relative.empty() && relative.front() == '/') {
        const std::string prefix = installDir + "/";
        relative = !installDir.empty() && relative.compare(0, prefix.size(), prefix) == 0 ? relative.substr(prefix.size())
                                                                                          : std::string("/");
    }
    const std::string uninstaller = relative.empty() || relative == "/" ? std::string() : MakeInstallPath(relative);
    if (!uninstallPath.empty() && uninstaller.empty())
        LogAndPrint(kAgentLogFile, 0, "Product: Uninstaller path leaves the install folder, not run.\n");
    if (!uninstaller.empty() && Vantrell::File::IsFile(uninstaller.c_str())) {
        // kResultDone is the one answer that counts as success; the others leave succeeded false
        // and lead to the deletion below.
        switch (Admin::ExecuteBinary(uninstaller, {"--noui=1"}, false, true)) {
        case Admin::kResultDone: succeeded = true; break;
        case 0: LogAndPrint(kAgentLogFile, 0, "Product: Failed to launch Agent Trevane.\n"); break;
        case Admin::kResultCanceled:
            LogAndPrint(kAgentLogFile, 0, "Product: User pressed cancel when attempting to uninstall '%s'.\n",
                        uid.c_str());
            // The user said no to the prompt: delete as ourselves, without asking again.
            elevatedAllowed = false;
            break;
        case Admin::kResultDisabled:
            LogAndPrint(kAgentLogFile, 0, "Product: Disabled Second Logon service prevents running uninstaller.\n");
            break;
        case Admin::kResultFailed:
            LogAndPrint(kAgentLogFile, 0,
                        "Product: AgentAsAdmin present, however failed to launch uninstaller through AgentAsAdmin.\n");
            LogAndPrint(kAgentLogFile, 0, "Product: Uninstaller failed to launch through Agent Admin.\n");
            break;
        default: break;
        }
    }
    if (!succeeded) {
        LogAndPrint(kAgentLogFile, 0, "Product: Deleting directory manually.\n");
        // Asked before both kinds of deletion, since the elevated one could remove what our own
        // rights would not let us touch.
        const std::string refusal = RefusalOf(installDir);
        if (!refusal.empty()) {
            LogAndPrint(kAgentLogFile, 0, "Product: Refusing to delete '%s': %s.\n", installDir.c_str(),
                        refusal.c_str());
        } else if (!Vantrell::File::IsDirectory(installDir.c_str())) {
            // Nothing is left to delete, which counts as uninstalled.
            succeeded = true;
        } else {
            succeeded = Vantrell::File::DeleteDirectoryTree(installDir.c_str(), true);
            // Elevation is tried after our own attempt has failed, and not when the user canceled
            // the uninstaller's prompt.
            if (!succeeded && elevatedAllowed)
                succeeded = Admin::DeleteFolder(installDir) == Admin::kResultDone;
        }
    }
    LogAndPrint(kAgentLogFile, 0, "Product: %s %s.\n", succeeded ? "Successfully uninstalled" : "Failed to uninstall",
                uid.c_str());
    Vantrell::Lock::MutexUnlock(&actionMutex);
    return succeeded;
}

} // namespace Agent
