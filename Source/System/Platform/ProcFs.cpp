/*
 * Answers questions about processes through /proc and a signal probe. Lookups by id refuse zero
 * and negative ids first, and the /proc readers write the caller's result only on full success.
 * Two pieces of state are shared between threads, both atomic: the replaceable existence probe and
 * the cached boot time. A process may end between listing and lookup, so callers must expect a
 * lookup to fail.
 */
#include "System/Platform/ProcFs.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace Vantrell::Platform {

namespace {

int KillProbe(int32_t pid)
{
    // Signal 0 delivers nothing; kill merely checks that the target exists and may be signalled.
    return kill(pid_t(pid), 0) == 0 ? 0 : errno;
}

std::atomic<ProcessProbe> g_probe{&KillProbe};

// Reads a small /proc file whole; false when it cannot be opened.
bool ReadSmallFile(const char* path, std::string* text)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    text->clear();
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            close(fd);
            // Zero is the end of the file and counts as success; a negative result is a read
            // error.
            return got == 0;
        }
        text->append(buffer, size_t(got));
        if (text->size() > (1u << 20)) { // no /proc file we read is this large
            close(fd);
            return false;
        }
    }
}

std::string ProcPath(int32_t pid, const char* leaf)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/%s", int(pid), leaf);
    return path;
}

// The boot time does not change while the system runs: read once (a read of /proc/stat
// walks every interrupt counter and costs far more than the process's own stat file).
bool ReadBootTime(int64_t* seconds)
{
    static std::atomic<int64_t> known{0};
    // Zero marks the time as not read yet. Threads that arrive together may each read the file,
    // which costs only the repeated work.
    if (const int64_t cached = known.load(std::memory_order_acquire); cached != 0) {
        *seconds = cached;
        return true;
    }
    std::string text;
    if (!ReadSmallFile("/proc/stat", &text))
        return false;
    // The leading newline ties the match to the start of a line; the seven matched characters are
    // skipped to reach the number.
    const size_t at = text.find("\nbtime ");
    if (at == std::string::npos)
        return false;
    *seconds = std::strtoll(text.c_str() + at + 7, nullptr, 10);
    known.store(*seconds, std::memory_order_release);
    return true;
}

} // namespace

bool ProcessIdExists(int32_t pid)
{
    // kill gives zero and negative ids a process-group meaning, so they must not reach the probe.
    if (pid <= 0)
        return false;
    const int error = g_probe.load()(pid);
    // EPERM means that the process exists but may not be signalled by this one.
    return error == 0 || error == EPERM;
}

void SetProcessProbe(ProcessProbe probe)
{
    g_probe.store(probe ? probe : &KillProbe);
}

bool ReadProcessCommandName(int32_t pid, std::string* name)
{
    if (pid <= 0)
        return false;
    std::string text;
    if (!ReadSmallFile(ProcPath(pid, "comm").c_str(), &text))
        return false;
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    *name = text;
    return true;
}

bool ReadProcessStartTime(int32_t pid, int64_t* unixSeconds)
{
    if (pid <= 0)
        return false;
    std::string text;
    if (!ReadSmallFile(ProcPath(pid, "stat").c_str(), &text))
        return false;
    // The command name in parentheses may hold spaces and parentheses: fields are counted
    // from the last ')'. The state is field 3, the start tick field 22.
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return false;
    const char* cursor = text.c_str() + close + 1;
    // Skips fields 3 to 21 and stops at the space before field 22, which strtoull then passes
    // over.
    for (int field = 3; field < 22; ++field) {
        while (*cursor == ' ')
            ++cursor;
        while (*cursor && *cursor != ' ')
            ++cursor;
        if (!*cursor)
            return false;
    }
    char* end = nullptr;
    const unsigned long long startTicks = std::strtoull(cursor, &end, 10);
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    int64_t bootSeconds = 0;
    // With a boot time of 1700000000, 12345 ticks at 100 per second give 1700000123; the fraction
    // of a second is dropped.
    if (end == cursor || ticksPerSecond <= 0 || !ReadBootTime(&bootSeconds))
        return false;
    *unixSeconds = bootSeconds + int64_t(startTicks / (unsigned long long)ticksPerSecond);
    return true;
}

bool ReadProcessExecutable(int32_t pid, std::string* path)
{
    if (pid <= 0)
        return false;
    char buffer[4096];
    // readlink adds no terminator, so one byte is held back for it.
    const ssize_t length = readlink(ProcPath(pid, "exe").c_str(), buffer, sizeof buffer - 1);
    if (length <= 0)
        return false;
    buffer[length] = '\0';
    static constexpr char kDeleted[] = " (deleted)";
    const size_t deletedLength = sizeof kDeleted - 1;
    // Linux appends this suffix once the running file has been unlinked, when the path no longer
    // names it.
    if (size_t(length) > deletedLength && std::strcmp(buffer + length - deletedLength, kDeleted) == 0)
        return false;
    *path = buffer;
    return true;
}

bool ForEachProcessId(ProcessVisitor visit, void* context)
{
    DIR* directory = opendir("/proc");
    if (!directory)
        return false;
    while (const dirent* entry = readdir(directory)) {
        const char* name = entry->d_name;
        if (*name < '1' || *name > '9')
            continue;
        char* end = nullptr;
        const long pid = std::strtol(name, &end, 10);
        if (*end != '\0' || pid <= 0 || pid > INT32_MAX)
            continue;
        // Stopping early at the visitor's wish still counts as success; false means that /proc
        // could not be opened.
        if (!visit(int32_t(pid), context))
            break;
    }
    closedir(directory);
    return true;
}

} // namespace Vantrell::Platform
