#include "Agent/Core/AgentRootServices.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace Agent {

namespace SelfUpdateService {

IAsyncHandler* CreateSelfUpdateTask(AgentProduct*)
{
    // The self-updater is not built yet: there is no task, so "/agent" reports that none
    // runs (state 1004) and the agent never restarts itself.
    return nullptr;
}

} // namespace SelfUpdateService

namespace AdminService {

namespace {
PermissionCall g_check = nullptr;
PermissionCall g_repair = nullptr;

bool EntriesAllowed(const std::string& folder, bool recursive)
{
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return false;
    bool allowed = true;
    while (allowed) {
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr)
            break;
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        const std::string path = folder + "/" + entry->d_name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode))
            continue;
        if (S_ISDIR(st.st_mode))
            allowed = ::access(path.c_str(), R_OK | W_OK | X_OK) == 0 && (!recursive || EntriesAllowed(path, true));
        else
            allowed = ::access(path.c_str(), R_OK | W_OK) == 0;
    }
    ::closedir(dir);
    return allowed;
}
} // namespace

void SetPermissionCalls(PermissionCall check, PermissionCall repair)
{
    g_check = check;
    g_repair = repair;
}

bool CheckPermissions(const std::string& path, bool recursive)
{
    if (g_check != nullptr)
        return g_check(path, recursive);
    struct stat st {};
    if (path.empty() || ::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    return ::access(path.c_str(), R_OK | W_OK | X_OK) == 0 && EntriesAllowed(path, recursive);
}

bool RepairPermissions(const std::string& path, bool repair)
{
    if (g_repair != nullptr)
        return g_repair(path, repair);
    // Without the elevated agent nothing can be repaired.
    return false;
}

} // namespace AdminService

} // namespace Agent
