#pragma once
// Facts about running processes, from the kernel's process table: liveness through a null
// signal, names, start times and executables from /proc.
#include <cstdint>
#include <string>

namespace Vantrell::Platform {

// The liveness probe: 0 when a null signal could be sent to the process, else the errno
// (ESRCH: no such process, EPERM: the process exists but belongs to another user).
using ProcessProbe = int (*)(int32_t pid);

// True when a process with that id exists, also one of another user (EPERM) and one that
// has ended but was not yet collected by its parent. Ids of 0 and below name no single
// process and give false.
bool ProcessIdExists(int32_t pid);
// Replaces the probe (null restores kill(pid, 0)), so that tests can give any answer.
void SetProcessProbe(ProcessProbe probe);

// The kernel's command name of the process (at most 15 bytes, /proc/<pid>/comm).
bool ReadProcessCommandName(int32_t pid, std::string* name);
// The process's start time in whole seconds since 1970-01-01 00:00:00 UTC (the boot time
// of /proc/stat plus the start tick of /proc/<pid>/stat).
bool ReadProcessStartTime(int32_t pid, int64_t* unixSeconds);
// The process's executable with links resolved (/proc/<pid>/exe); false when it cannot be
// read (a process of another user, a kernel thread) or the file has been deleted.
bool ReadProcessExecutable(int32_t pid, std::string* path);

// Calls visit for every process id in /proc, in the order listed, until it returns false.
// False when /proc cannot be read.
using ProcessVisitor = bool (*)(int32_t pid, void* context);
bool ForEachProcessId(ProcessVisitor visit, void* context);

} // namespace Vantrell::Platform
