/*
 * Turns a JSON array into action objects and runs them inside an install folder.
 * ReadOnUpdateEvents picks each action with Create and lets it read its own members;
 * RunOnUpdateEvents then executes them in order, and what earlier actions did stays done when a
 * later one fails. The actions on files go through OpenParent, which yields an open folder and a
 * leaf name. Their later calls work relative to that descriptor, so the path is not walked again
 * between a check and its use.
 */
#include "Agent/Core/PostUpdateActions.h"

#include "Agent/Core/AgentLog.h"
#include "Agent/Core/JsonHelpers.h"
#include "System/Platform/BeneathPath.h"
#include "System/Strings.h"
#include "System/Platform/FileSync.h"

#include <cerrno>
#include <fcntl.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

using Vantrell::Platform::WriteAll;

namespace Agent {

namespace UpdateEvent {

namespace {

constexpr size_t kFullPathSize = 1024;

// The longest relative path whose full form (folder, '/', path) fits the full-path buffer.
size_t MaxRelativeLength(const std::string& installFolder)
{
    const size_t used = installFolder.size() + 1;
    // A folder of 20 bytes uses 21 with the slash and leaves 1002: together 1023 bytes and the
    // terminating zero. From 1022 bytes on the answer is 0, which also keeps the unsigned
    // subtraction from wrapping.
    return used >= kFullPathSize - 1 ? 0 : kFullPathSize - 1 - used;
}

// Closes its descriptor at the end of the scope. Code that closes it earlier must set fd back to
// -1.
struct Descriptor {
    int fd = -1;
    ~Descriptor()
    {
        if (fd >= 0)
            close(fd);
    }
};

// What lies at the path: 0 nothing, 1 file, 2 folder, 3 something else (a link, a device).
// -1 when the path is refused or one of its folders is a link.
int TypeAt(int parent, const std::string& leaf)
{
    struct stat info;
    // Without following links, a link is reported as itself and ends as 3, whatever it points to.
    if (fstatat(parent, leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : -1;
    if (S_ISREG(info.st_mode))
        return 1;
    if (S_ISDIR(info.st_mode))
        return 2;
    return 3;
}

// Opens the parent of a relative path. False when the path must not be acted on; a
// missing folder on the way sets `missing` instead.
bool OpenParent(const std::string& installFolder, const std::string& relative, Descriptor* parent, std::string* leaf,
                bool* missing)
{
    *missing = false;
    parent->fd = Vantrell::Platform::OpenParentBeneath(installFolder, relative, MaxRelativeLength(installFolder), leaf);
    if (parent->fd >= 0)
        return true;
    // When a component on the way is no folder, the leaf cannot exist either, so this counts as
    // missing too. The result is then true with fd still -1: callers must look at `missing` before
    // they use the parent.
    if (errno == ENOENT || errno == ENOTDIR) {
        *missing = true;
        return true;
    }
    return false;
}

// Removes the entries of one type (1 files, 2 folders) at each path.
bool RemoveEach(const std::string& installFolder, const std::vector<std::string>& paths, int wanted)
{
    // Stops at the first path that is refused or cannot be removed; entries removed before it stay
    // removed.
    for (const std::string& relative : paths) {
        Descriptor parent;
        std::string leaf;
        bool missing = false;
        if (!OpenParent(installFolder, relative, &parent, &leaf, &missing))
            return false;
        if (missing)
            continue;
        const int type = TypeAt(parent.fd, leaf);
        if (type < 0 || type == 3)
            return false; // a link (or a device) is never removed through or for the product
        // This also passes over type 0, a leaf that does not exist.
        if (type != wanted)
            continue;
        const bool removed = wanted == 1 ? unlinkat(parent.fd, leaf.c_str(), 0) == 0
                                         : Vantrell::Platform::RemoveTreeAt(parent.fd, leaf.c_str());
        // A failed call counts only while such an entry is still there. If something else removed
        // it in the meantime, the goal is reached.
        if (!removed && TypeAt(parent.fd, leaf) == wanted)
            return false;
    }
    return true;
}

} // namespace

bool FirewallException::FromJson(const json::Object& object)
{
    return JsonMapGetString(object, "relative_path", relativePath) && JsonMapGetString(object, "description", description);
}

bool FirewallException::Execute(const std::string& installFolder)
{
    Log(kAgentLogFile, 0, "Firewall exception for %s/%s (%s): nothing to add on this system\n", installFolder.c_str(),
        relativePath.c_str(), description.c_str());
    return true;
}

bool WriteConfigFile::FromJson(const json::Object& object)
{
    return JsonMapGetString(object, "relative_path", relativePath) && JsonMapGetString(object, "contents", contents);
}

bool WriteConfigFile::Execute(const std::string& installFolder)
{
    Descriptor parent;
    std::string leaf;
    bool missing = false;
    // Unlike the removals, writing fails on a missing folder; none is created.
    if (!OpenParent(installFolder, relativePath, &parent, &leaf, &missing) || missing)
        return false;
    const int type = TypeAt(parent.fd, leaf);
    if (type != 0 && type != 1)
        return false;
    mode_t mode = 0644;
    struct stat info;
    // An existing file hands its permissions on to its replacement. The mask strips the file type:
    // 0100640 becomes 0640.
    if (type == 1 && fstatat(parent.fd, leaf.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
        mode = info.st_mode & 07777;

    // A new file beside the old one, put in its place in one step.
    std::string temporary;
    Descriptor file;
    // Only a name already taken leads to another attempt, with at most 16 names tried; other
    // errors end the action at once.
    for (int attempt = 0; attempt < 16 && file.fd < 0; ++attempt) {
        uint32_t random = 0;
        if (getrandom(&random, sizeof random, 0) != sizeof random)
            return false;
        char suffix[16];
        Vantrell::String::Format(suffix, sizeof suffix, ".%08x", random);
        // For "app.json" and the number 0xbeef the name is ".app.json.0000beef". The suffix needs
        // 10 of the 16 bytes with its zero. Being in the same folder keeps the rename within one
        // file system.
        temporary = "." + leaf + suffix;
        // O_EXCL makes the call fail if anything, even a link, already has this name.
        file.fd = openat(parent.fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (file.fd < 0 && errno != EEXIST)
            return false;
    }
    if (file.fd < 0)
        return false;
    // The mode given to openat is reduced by the umask, so fchmod sets it in full. The contents
    // are synced before the rename, so that after a crash the final name does not stand for a file
    // whose data was not yet stored.
    const bool written = WriteAll(file.fd, contents) && fchmod(file.fd, mode) == 0 && fsync(file.fd) == 0;
    close(file.fd);
    // Keeps the destructor from closing the same number twice, which by then could belong to
    // another file.
    file.fd = -1;
    if (!written || renameat(parent.fd, temporary.c_str(), parent.fd, leaf.c_str()) != 0) {
        unlinkat(parent.fd, temporary.c_str(), 0);
        return false;
    }
    // Syncing the folder makes the rename itself durable. The new file is already in place, so the
    // result does not change the outcome.
    fsync(parent.fd);
    return true;
}

bool RemoveFiles::FromJson(const json::Object& object)
{
    return JsonGetStringArray(object, "relative_paths", relativePaths);
}

bool RemoveFiles::Execute(const std::string& installFolder)
{
    return RemoveEach(installFolder, relativePaths, 1);
}

bool RemoveFolders::FromJson(const json::Object& object)
{
    return JsonGetStringArray(object, "relative_paths", relativePaths);
}

bool RemoveFolders::Execute(const std::string& installFolder)
{
    return RemoveEach(installFolder, relativePaths, 2);
}

// The action comes back with empty members; FromJson has to succeed before Execute makes sense.
std::unique_ptr<Impl> Create(const std::string& type)
{
    if (!strcasecmp(type.c_str(), "firewall_exception"))
        return std::make_unique<FirewallException>();
    if (!strcasecmp(type.c_str(), "write_config_file"))
        return std::make_unique<WriteConfigFile>();
    if (!strcasecmp(type.c_str(), "remove_files"))
        return std::make_unique<RemoveFiles>();
    if (!strcasecmp(type.c_str(), "remove_folders"))
        return std::make_unique<RemoveFolders>();
    return nullptr;
}

} // namespace UpdateEvent

bool OnUpdateEvent::FromJson(const json::Object& object, Scoped<OnUpdateEvent>& out)
{
    std::string type;
    // Create compares C strings, which end at the first zero byte: "remove_files" followed by a
    // zero and more text would pass as the plain name, so such a type is refused.
    if (!JsonMapGetString(object, "type", type) || type.find('\0') != std::string::npos)
        return false;
    std::unique_ptr<UpdateEvent::Impl> impl = UpdateEvent::Create(type);
    if (!impl || !impl->FromJson(object))
        return false;
    out = new OnUpdateEvent(std::move(impl));
    return true;
}

std::vector<Scoped<OnUpdateEvent>> ReadOnUpdateEvents(const json::Array& array)
{
    std::vector<Scoped<OnUpdateEvent>> events;
    for (const json::UnknownElement& element : array) {
        if (!element.IsObject())
            continue;
        Scoped<OnUpdateEvent> event;
        if (OnUpdateEvent::FromJson(element.AsObject(), event))
            events.push_back(event);
    }
    return events;
}

bool RunOnUpdateEvents(const std::vector<Scoped<OnUpdateEvent>>& events, const std::string& installFolder)
{
    // An empty list counts as success.
    for (const Scoped<OnUpdateEvent>& event : events)
        if (!event->Execute(installFolder))
            return false;
    return true;
}

} // namespace Agent
