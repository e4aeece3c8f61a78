/*
 * Finds a process's direct children by walking the numeric folders of a /proc tree, taking each
 * parent id from the stat text and adding the executable link for the matches.
 */
#include "System/Platform/ProcessList.h"

#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace Vantrell::Platform {

pid_t ParseParentFromStat(const std::string& statText)
{
    // "<pid> (<comm>) <state> <ppid> ..."
    const size_t close = statText.rfind(')');
    if (close == std::string::npos)
        return -1;
    // Counting starts after the last ')', as the name may hold one too: "7 (a) b) S 3 0" leaves "
    // S 3 0", so the parent is 3.
    std::istringstream fields(statText.substr(close + 1));
    std::string state;
    long parent = -1;
    if (!(fields >> state >> parent))
        return -1;
    return static_cast<pid_t>(parent);
}

std::vector<ProcessEntry> ListChildProcesses(pid_t parent, const std::string& procRoot)
{
    std::vector<ProcessEntry> children;
    DIR* folder = opendir(procRoot.c_str());
    if (!folder)
        return children;
    while (dirent* entry = readdir(folder)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // Only wholly numeric names are processes; "self" and "12x" are passed over.
        if (pid <= 0 || *end != '\0')
            continue;
        const std::string base = procRoot + "/" + entry->d_name;
        std::ifstream stat(base + "/stat");
        // A process can end between the listing and this open.
        if (!stat)
            continue;
        std::string text;
        std::getline(stat, text);
        if (ParseParentFromStat(text) != parent)
            continue;
        ProcessEntry child;
        child.pid = static_cast<pid_t>(pid);
        child.parent = parent;
        char buffer[PATH_MAX];
        // readlink writes no terminating null, so the copy goes by the returned length.
        const ssize_t length = readlink((base + "/exe").c_str(), buffer, sizeof buffer - 1);
        if (length > 0)
            child.executable.assign(buffer, static_cast<size_t>(length));
        children.push_back(std::move(child));
    }
    closedir(folder);
    return children;
}

} // namespace Vantrell::Platform
