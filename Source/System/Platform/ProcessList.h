#pragma once
// The running processes, read from /proc: each process's parent (from /proc/<pid>/stat)
// and its executable (/proc/<pid>/exe, links resolved).
#include <string>
#include <sys/types.h>
#include <vector>

namespace Vantrell::Platform {

struct ProcessEntry {
    pid_t pid = 0;
    pid_t parent = 0;
    std::string executable; // "" when it cannot be read (another user's process, a zombie)
};

// The parent process id in the text of a /proc/<pid>/stat file; -1 when it cannot be read.
// The command name in parentheses may itself hold blanks and parentheses.
pid_t ParseParentFromStat(const std::string& statText);

// The processes whose parent is the given process, in the order /proc lists them.
std::vector<ProcessEntry> ListChildProcesses(pid_t parent, const std::string& procRoot = "/proc");

} // namespace Vantrell::Platform
