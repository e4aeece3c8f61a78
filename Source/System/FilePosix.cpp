// The POSIX layer of the file stack: the layer that reaches the disk.
//
// Paths are taken with every '\\' turned into '/'. A path that does not exist exactly is
// looked up once more without regard to letter case (the system's data assume a volume
// that ignores case); new files and folders keep the case they were given.
#include "System/FilePosix.h"

#include "System/Memory.h"
#include "System/Platform/CaseInsensitivePath.h"
#include "System/Platform/FileSync.h"
#include "System/Strings.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace Vantrell;
using File::FileInfo;
using File::Handle;
using File::LayerRef;
using File::Request;

namespace FileStack_Posix {

// ---- Helpers

PosixPath::PosixPath(const char* path, bool allowLong)
{
    // A null path returns before text_ is assigned, and Check() later turns the missing text_ into
    // a failure.
    if (!path)
        return;
    length_ = std::strlen(path);
    char* target = inline_;
    // The terminator needs a byte too, so a path of kBufferSize - 1 characters is the longest that
    // stays in inline_. A longer one is refused or moved to the heap, depending on allowLong;
    // tooLong_ is set either way.
    if (length_ >= kBufferSize) {
        tooLong_ = true;
        if (!allowLong)
            return;
        heap_ = static_cast<char*>(Memory::Allocate(length_ + 1, 0));
        if (!heap_)
            return;
        target = heap_;
    }
    for (size_t i = 0; i < length_; ++i)
        target[i] = path[i] == '\\' ? '/' : path[i];
    target[length_] = 0;
    // Assigned last, so text_ is set only once a complete, terminated copy exists.
    text_ = target;
}

PosixPath::~PosixPath()
{
    Memory::Free(heap_);
}

// Sets the error code itself, so an operation can follow a failed check with a plain return false.
bool PosixPath::Check()
{
    if (text_)
        return true;
    File::SetLastErrorCode(File::kErrorFailure);
    return false;
}

// The message is built in a fixed stack buffer, with its size passed on as the limit, so reporting
// needs no buffer from Memory::Allocate.
void Report(int32_t code, const char* format, ...)
{
    char text[2048];
    va_list args;
    va_start(args, format);
    String::VFormat(text, sizeof text, format, args);
    va_end(args);
    File::ReportError(code, text, File::kKindFileLayer);
}

namespace {

// The constant false result lets a caller set the code and fail in one return statement.
bool SetCode(int32_t code)
{
    File::SetLastErrorCode(code);
    return false;
}

// Belongs right after the failing call, since a later library call may overwrite errno.
void SaveErrno()
{
    File::SetSystemError(errno);
}

// Moves whole POSIX seconds to the epoch of Time::Timestamp, then scales to nanoseconds. A time
// equal to the offset gives 0, and one second later gives kNanosecondsPerSecond. SetFileInfo does
// the reverse.
Time::Timestamp ToTimestamp(time_t seconds)
{
    return (static_cast<int64_t>(seconds) - Time::kPosixEpochOffsetSeconds) * Time::kNanosecondsPerSecond;
}

// The path found without regard to case, or false when it differs in nothing or is not there.
bool FindNoCase(const char* path, std::string* found)
{
    // A match equal to the given path is rejected because the caller has already tried that
    // spelling. Setting errno to ENOENT makes both outcomes look like an ordinary missing file to
    // callers that test or report errno.
    if (!Platform::FindPathNoCase(path, found, false) || *found == path) {
        errno = ENOENT;
        return false;
    }
    return true;
}

// Runs a path call on the exact path, and when that finds nothing, once more on the path
// found without regard to case.
template <typename Call>
int RetryNoCase(const char* path, Call&& call)
{
    // The call must follow the system convention of -1 plus errno. Only ENOENT leads to a second
    // try; a refusal such as EACCES means the exact entry was reached and is returned as it is. On
    // failure errno describes the last attempt.
    const int result = call(path);
    if (result != -1 || errno != ENOENT)
        return result;
    std::string found;
    if (!FindNoCase(path, &found))
        return -1;
    return call(found.c_str());
}

// Follows symbolic links, so the result describes the target of a link and a link to nothing
// counts as missing.
int StatNoCase(const char* path, struct stat* info)
{
    return RetryNoCase(path, [info](const char* p) { return ::stat(p, info); });
}

// The path itself when an entry of that name exists, else the one found without regard to
// case (kept in *found); null when there is none.
const char* ExistingPath(const char* path, std::string* found)
{
    struct stat info;
    // lstat looks at the entry itself, so a symbolic link counts as existing even when its target
    // is gone. The returned pointer refers either to the argument or to *found, and both must
    // outlive its use.
    if (::lstat(path, &info) == 0)
        return path;
    if (errno != ENOENT || !FindNoCase(path, found))
        return nullptr;
    return found->c_str();
}

// The path under which a new entry is made: its folder as found on disk, its own name as
// given. *exists tells whether an entry that differs only in case is already there.
std::string CreationPath(const char* path, bool* exists)
{
    std::string found;
    *exists = false;
    // When the lookup fails, the path goes back unchanged, so the system call that follows meets
    // the missing folder and reports it.
    if (Platform::FindPathNoCase(path, &found, true, exists))
        return found;
    return path;
}

// True when the handle's storage provides the file sizes itself. The size from stat must then not
// overwrite them.
bool SuppliesSizes(const Handle* handle)
{
    return handle->storage && handle->storage->suppliesSizes != 0;
}

void FillFromStat(FileInfo* info, const struct stat& st, bool sizes)
{
    // With sizes false, the two size fields keep the values they already hold; only the times are
    // taken from stat.
    if (sizes) {
        info->size = static_cast<uint64_t>(st.st_size);
        info->secondSize = static_cast<uint64_t>(st.st_size);
    }
    info->modificationTime = ToTimestamp(st.st_mtime);
    // The creation time is filled with the modification time, so the two are equal in what this
    // function produces.
    info->creationTime = info->modificationTime;
}

// Brings the cached info of an open handle up to date. WriteLoop, SetEndOfFile and Copy clear
// infoValid to force a new fstat; a handle opened with kModeWriteRefresh is read anew on each
// call.
void RefreshHandleInfo(Handle* handle)
{
    if (handle->infoValid && !(handle->mode & File::kModeWriteRefresh))
        return;
    struct stat st;
    if (::fstat(handle->descriptor, &st) == 0) {
        FillFromStat(&handle->info, st, !SuppliesSizes(handle));
        handle->info.type = S_ISDIR(st.st_mode) ? File::kTypeDirectory : File::kTypeFile;
    } else {
        handle->info.type = File::kTypeMissing;
    }
    // Set even when fstat failed: the flag says that an answer is cached, not that the file was
    // found. Such a handle holds kTypeMissing until something clears the flag.
    handle->infoValid = 1;
}

} // namespace

// ---- Entries

bool Query(const LayerRef&, Request&)
{
    return false;
}

bool SetWorkingDirectory(const LayerRef&, Request& request)
{
    PosixPath path(request.path, false);
    if (!path.Check())
        return false;
    // The working directory belongs to the whole process, so this changes how relative paths
    // resolve in other threads as well.
    return RetryNoCase(path.c_str(), [](const char* p) { return ::chdir(p); }) == 0;
}

bool Close(const LayerRef&, Request& request)
{
    Handle* handle = request.handle;
    if (!handle)
        return SetCode(File::kErrorFailure);
    // A handle without a descriptor holds a negative value here and is only freed.
    if (handle->descriptor >= 0)
        ::close(handle->descriptor);
    File::FreeHandle(handle);
    // The handle is gone at this point, so the request must not keep pointing at it.
    request.handle = nullptr;
    return true;
}

bool Unsupported(const LayerRef&, Request&)
{
    return SetCode(File::kErrorNotSupported);
}

bool GetWorkingDirectory(const LayerRef&, Request& request)
{
    if (!request.outBuffer || request.outSize < 1)
        return SetCode(File::kErrorFailure);
    std::memset(request.outBuffer, 0, request.outSize);
    // outSize has to cover the terminator as well: getcwd fails instead of cutting the path when
    // it does not fit.
    return ::getcwd(request.outBuffer, request.outSize) != nullptr;
}

// Walks one folder, without descending, and hands each file or folder to the callback. The walk
// ends early with false when the callback returns false or is missing; an empty folder gives true
// without needing a callback.
bool ProcessDirFast(const LayerRef& current, Request& request)
{
    PosixPath path(request.path, false);
    if (!path.Check())
        return false;
    // The entries' own paths are built on the folder as opened.
    std::string found;
    const char* walked = path.c_str();
    DIR* dir = ::opendir(walked);
    // Only a missing folder is looked up again. If that finds nothing, FindNoCase leaves ENOENT in
    // errno, which is what the report below then shows.
    if (!dir && errno == ENOENT && FindNoCase(path.c_str(), &found)) {
        walked = found.c_str();
        dir = ::opendir(walked);
    }
    if (!dir) {
        SaveErrno();
        Report(File::kErrorSystemBase + errno, "Posix ProcessDirFast (%d) - %s", errno, path.c_str());
        return false;
    }
    // A nonzero mode reports symbolic links as files without looking at their targets. With mode 0
    // each link is resolved and reported by the type of its target.
    const bool linksAsFiles = request.mode != 0;
    bool result = true;
    std::string joined;
    while (dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        bool isDirectory = false;
        if (entry->d_type == DT_DIR) {
            isDirectory = true;
        } else if (entry->d_type == DT_REG) {
            isDirectory = false;
        } else if (entry->d_type == DT_UNKNOWN || (entry->d_type == DT_LNK && !linksAsFiles)) {
            // The entry's own path, whole however long it is.
            joined.assign(walked).append("/").append(name);
            // Some file systems do not give a type in the directory entry, so it has to be asked
            // for with stat. Whatever is neither a folder nor a regular file is skipped, as in the
            // last branch below.
            if (entry->d_type == DT_UNKNOWN) {
                struct stat st;
                if (::stat(joined.c_str(), &st) != 0) {
                    SaveErrno();
                    Report(File::kErrorSystemBase + errno, "Posix ProcessDirFast (%d) - %s", errno, path.c_str());
                    result = false;
                    break;
                }
                if (S_ISDIR(st.st_mode))
                    isDirectory = true;
                else if (!S_ISREG(st.st_mode))
                    continue;
            } else {
                char resolved[PATH_MAX];
                // A link whose target does not exist has no real path and is left out of the walk
                // without failing it.
                if (!::realpath(joined.c_str(), resolved))
                    continue;
                // The type is asked through the stack from the current layer on, not straight from
                // stat, so the resolved target gets the answer the stack gives for that path.
                const uint32_t type = File::StackGetFileType(current, resolved);
                if (type == File::kTypeMissing)
                    continue;
                isDirectory = type == File::kTypeDirectory;
            }
        } else if (entry->d_type == DT_LNK) {
            isDirectory = false;
        } else {
            // Devices, pipes and sockets end up here and are not passed to the callback.
            continue;
        }
        // The record carries the folder path as the caller wrote it, even when the folder was
        // opened under another spelling. The name points into storage that the next readdir may
        // reuse, so a callback must not rely on it after returning.
        const File::DirectoryEntry record{request.path, name, request.context, isDirectory};
        if (!request.callback || !request.callback(record)) {
            result = false;
            break;
        }
    }
    ::closedir(dir);
    return result;
}

bool GetFileType(const LayerRef&, Request& request)
{
    FileInfo* info = request.info ? request.info : &request.infoData;
    // Set before anything can fail, so each way out leaves a definite type. Missing is an answer
    // here, not an error: the function returns true throughout, and a stat failure of any kind
    // reads as missing.
    info->type = File::kTypeMissing;
    PosixPath path(request.path, true);
    if (!path.Valid())
        return true;
    struct stat st;
    if (StatNoCase(path.c_str(), &st) == 0)
        info->type = S_ISDIR(st.st_mode) ? File::kTypeDirectory : File::kTypeFile;
    return true;
}

bool Flush(const LayerRef&, Request& request)
{
    if (!request.handle)
        return SetCode(File::kErrorFailure);
    return Platform::FullSync(request.handle->descriptor);
}

bool GetFileInfo(const LayerRef&, Request& request)
{
    // A path takes precedence over a handle when the request has both. The path form fills the
    // caller's info, or the request's own when none was given; the handle form returns a pointer
    // to the handle's cache.
    if (request.path) {
        FileInfo* info = request.info ? request.info : &request.infoData;
        PosixPath path(request.path, false);
        struct stat st;
        if (!path.Valid() || StatNoCase(path.c_str(), &st) != 0) {
            info->type = File::kTypeMissing;
            return SetCode(File::kErrorFailure);
        }
        FillFromStat(info, st, true);
        const bool directory = (st.st_mode & 0x4000) != 0;
        info->attributes = directory ? File::kAttributeDirectory : File::kAttributeFile;
        info->type = directory ? File::kTypeDirectory : File::kTypeFile;
        info->flag = (st.st_mode & 0x8000) ? 1 : 0;
        // The converted path lives only inside this block, so no name is handed out.
        info->name = nullptr;
        return true;
    }
    if (Handle* handle = request.handle) {
        RefreshHandleInfo(handle);
        // The pointer leads into the handle, so it is good only until the handle is closed, and
        // its contents change with the next refresh.
        request.info = &handle->info;
        return handle->infoValid != 0;
    }
    return SetCode(File::kErrorFailure);
}

// Gives the space available at the nearest folder that answers, so it also works for a path still
// to be created. For "/data/new/deep" it tries that path, then "/data/new", "/data" and "/" until
// one succeeds. The byte count comes back in request.offset.
bool GetFreeSpace(const LayerRef&, Request& request)
{
    if (!request.path || !*request.path)
        return SetCode(File::kErrorFailure);
    PosixPath path(request.path, false);
    if (!path.Check())
        return false;
    std::string probe = path.c_str();
    for (;;) {
        uint64_t bytes = 0;
        if (Platform::GetAvailableBytes(probe.c_str(), &bytes)) {
            request.offset = static_cast<int64_t>(bytes);
            return true;
        }
        // A relative path runs out of separators and then fails: after "new/deep" and "new" there
        // is nothing left to try, and the current folder is not taken in their place.
        const size_t slash = probe.find_last_of('/');
        if (slash == std::string::npos || probe == "/")
            break;
        // A slash at index 0 is kept, so "/data" shortens to "/" and not to an empty string.
        probe.resize(slash == 0 ? 1 : slash);
    }
    return SetCode(File::kErrorFailure);
}

bool GetFilePointer(const LayerRef&, Request& request)
{
    if (!request.handle)
        return SetCode(File::kErrorFailure);
    // Moving by zero from the current position changes nothing and returns the position. It fails
    // on a descriptor that cannot seek, such as a pipe.
    const off_t position = ::lseek(request.handle->descriptor, 0, SEEK_CUR);
    if (position < 0)
        return SetCode(File::kErrorFailure);
    request.offset = position;
    return true;
}

// Returns in request.offset how many leading characters form the root: 0 for a relative path, 1
// for an ordinary absolute one, more below a mount root. "/mnt/disk/a" gives 10, the length of
// "/mnt/disk/".
bool GetRootLength(const LayerRef&, Request& request)
{
    const char* path = request.path;
    request.offset = 0;
    if (!path || !String::IsSeparator(path[0]))
        return true;
    request.offset = 1;
    // Mount points of removable volumes: "/Volumes/NAME/", "/mnt/NAME/", "/media/USER/NAME/"
    // and "/run/media/USER/NAME/". The prefix names the folders before the volume's own.
    static const struct {
        const char* prefix;
        size_t length;
        int levels;
    } kMountRoots[] = {{"Volumes", 7, 0}, {"mnt", 3, 0}, {"media", 5, 1}, {"run/media", 9, 1}};
    for (const auto& root : kMountRoots) {
        bool match = true;
        for (size_t i = 0; i < root.length && match; ++i) {
            const char c = path[1 + i];
            // The test of c ends the match at the path's terminator, so a path shorter than the
            // prefix is not read beyond its end.
            match = root.prefix[i] == '/' ? String::IsSeparator(c)
                                          : c && String::ToLowerASCII(c) == String::ToLowerASCII(root.prefix[i]);
        }
        // The separator check keeps "/mntx/a" from being taken for a path below "/mnt".
        if (!match || !String::IsSeparator(path[1 + root.length]))
            continue;
        size_t end = 1 + root.length;
        // Each round steps over one folder name; the last one is the volume. For
        // "/media/USER/NAME/x" round 0 ends at the slash at index 11 and round 1 at the slash at
        // index 16, which gives a root length of 17.
        for (int level = 0; level <= root.levels; ++level) {
            const size_t begin = end + 1;
            // An empty name, as in "/mnt/" or "/mnt//x", means that no volume is named, so the
            // root stays the single leading separator.
            if (!path[begin] || String::IsSeparator(path[begin]))
                return true;
            end = begin;
            while (path[end] && !String::IsSeparator(path[end]))
                ++end;
            // "/media/USER" stops before a volume name, so it also keeps the root length of 1.
            if (level < root.levels && !path[end])
                return true;
        }
        // The separator after the volume belongs to the root when it is present: "/mnt/disk/"
        // gives 10 and "/mnt/disk" gives 9.
        request.offset = static_cast<int64_t>(path[end] ? end + 1 : end);
        return true;
    }
    return true;
}

bool IsAbsolutePath(const LayerRef&, Request& request)
{
    return request.path && String::IsSeparator(request.path[0]);
}

bool IsFileLocked(const LayerRef&, Request& request)
{
    // Tests the lock by trying to open the file with kModeTestWrite through the whole stack. True
    // means that this open failed, for whatever reason. False comes with kErrorFailure both when
    // the path is not a file and when the open succeeded.
    if (File::GetFileType(request.path) != File::kTypeFile)
        return SetCode(File::kErrorFailure);
    Handle* handle = nullptr;
    if (!File::StackOpen(File::GetStack(), request.path, File::kModeTestWrite, &handle))
        return true;
    File::Close(handle);
    return SetCode(File::kErrorFailure);
}

namespace {

// Removes "name/../", "./" and doubled separators, and the dot of a final "/.".
std::string NormalizeDots(const std::string& text)
{
    // Expects '/' as the only separator; MakeAbsolutePath converts the others first. The work is
    // purely textual: "/a/b/../c/" collects a and b, drops b at "..", adds c and yields "/a/c/".
    const bool absolute = !text.empty() && text[0] == '/';
    const bool trailing = text.size() > 1 && text.back() == '/';
    std::vector<std::string> parts;
    bool endsWithSeparator = trailing;
    size_t start = absolute ? 1 : 0;
    // The comparison includes text.size(), so a text ending in '/' gets one more round with an
    // empty component, which then leaves the loop.
    while (start <= text.size()) {
        size_t end = text.find('/', start);
        const bool followed = end != std::string::npos;
        if (!followed)
            end = text.size();
        std::string component = text.substr(start, end - start);
        start = end + 1;
        if (component.empty()) {
            if (!followed)
                break;
            continue;
        }
        if (component == ".") {
            if (followed)
                continue;
            // A final "/." becomes a trailing separator, so "/a/b/." turns into "/a/b/". Texts of
            // one or two characters, such as "." and "/.", keep their dot as a component.
            if (text.size() > 2) {
                endsWithSeparator = true;
                continue;
            }
        } else if (component == ".." && followed && !parts.empty() && parts.back() != "..") {
            parts.pop_back();
            continue;
        }
        parts.push_back(std::move(component));
        if (!followed)
            endsWithSeparator = false;
    }
    std::string result = absolute ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i)
            result += '/';
        result += parts[i];
    }
    // Without components there is no separator to add: "/" must not become "//", and an empty
    // relative result must not become the root.
    if (endsWithSeparator && !parts.empty())
        result += '/';
    return result;
}

// Each prefix up to and including the next '/' is replaced by its real path when it has one.
void ResolveLinks(std::string& text)
{
    // The search goes on from position, behind what has been resolved. If "/a/l" is a link to
    // "/b", then "/a/l/f" passes "/" and "/a/" unchanged, "/a/l/" becomes "/b/", the text is now
    // "/b/f", and the last round resolves that as a whole.
    size_t position = 0;
    for (;;) {
        const size_t slash = text.find('/', position);
        const bool whole = slash == std::string::npos;
        const std::string prefix = whole ? text : text.substr(0, slash + 1);
        char resolved[PATH_MAX];
        if (!prefix.empty() && ::realpath(prefix.c_str(), resolved)) {
            std::string replaced = resolved;
            // realpath returns no trailing slash except for the root itself, so the separator that
            // was part of the prefix has to be put back before the rest is appended.
            if (!whole && replaced.back() != '/')
                replaced += '/';
            const std::string rest = whole ? std::string() : text.substr(slash + 1);
            text = replaced + rest;
            position = replaced.size();
        } else {
            // A prefix without a real path stays as written and the scan moves past it, so a path
            // that does not exist yet still has its existing folders resolved.
            position = whole ? text.size() : slash + 1;
        }
        if (whole || position >= text.size())
            break;
    }
}

} // namespace

bool MakeAbsolutePath(const LayerRef&, Request& request)
{
    if (!request.path)
        return SetCode(File::kErrorFailure);
    std::string text;
    // A relative path is placed behind the working directory, which needs a closing separator
    // first so that the two names do not run together.
    if (!File::IsAbsolutePath(request.path)) {
        char directory[PATH_MAX];
        if (!File::GetWorkingDirectory(directory, sizeof directory))
            return SetCode(File::kErrorFailure);
        ::AddTrailingSeparator(directory, sizeof directory, '/');
        text = directory;
    }
    text += request.path;
    for (char& c : text)
        if (c == '\\')
            c = '/';
    // Dots are removed before links are resolved, so ".." acts on the written name: "/link/../x"
    // becomes "/x", wherever the link leads. Resolving first would give a different path.
    text = NormalizeDots(text);
    if (request.resolveLinks)
        ResolveLinks(text);
    if (text.empty())
        return false;
    // A result that does not fit fails rather than naming another path.
    if (!request.outBuffer || text.size() + 1 > request.outSize)
        return SetCode(File::kErrorFailure);
    std::memcpy(request.outBuffer, text.c_str(), text.size() + 1);
    return true;
}

// Succeeds when the folder is already there and fails when something else has the name.
// CreateDirectory depends on this, since it calls this function for each leading folder, existing
// ones included.
bool MakeDirectory(const char* path, bool exactMode)
{
    struct stat st;
    if (StatNoCase(path, &st) == 0)
        return S_ISDIR(st.st_mode);
    bool exists = false;
    const std::string target = CreationPath(path, &exists);
    if (exists)
        return ::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (::mkdir(target.c_str(), 0755) != 0) {
        // Another thread or process may have made it meanwhile.
        return errno == EEXIST && ::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    // Reported only after the folder really exists; Move and OpenNoCase do the same for the names
    // they create.
    Platform::NoteEntryCreated(target.c_str());
    // The mode given to mkdir is reduced by the process's creation mask, while chmod ignores the
    // mask. With a mask of 077, mkdir alone leaves 0700 and this call makes it 0755.
    if (exactMode)
        ::chmod(target.c_str(), 0755);
    return true;
}

bool CreateDirectory(const LayerRef&, Request& request)
{
    if (!request.path)
        return SetCode(File::kErrorFailure);
    PosixPath path(request.path, false);
    if (!path.Check())
        return false;
    // The creation mask is never changed: with the clear-mask flag the new folders get
    // their mode explicitly instead.
    const bool exactMode = request.clearMask;
    if (!request.createParents)
        return MakeDirectory(path.c_str(), exactMode);
    char prefix[PosixPath::kBufferSize];
    const char* text = path.c_str();
    // Each prefix is made with its closing slash, parents first: "/a/b/c" makes "/", "/a/" and
    // "/a/b/" here, and the full path after the loop. Folders made before a failure are left in
    // place.
    for (const char* slash = std::strchr(text, '/'); slash; slash = std::strchr(slash + 1, '/')) {
        const size_t length = static_cast<size_t>(slash - text) + 1;
        // A length equal to the buffer size is refused as well, because the terminator written
        // below needs one more byte.
        if (length >= sizeof prefix)
            return SetCode(File::kErrorFailure);
        std::memcpy(prefix, text, length);
        prefix[length] = 0;
        if (!MakeDirectory(prefix, exactMode))
            return SetCode(File::kErrorFailure);
    }
    if (!MakeDirectory(text, exactMode))
        return SetCode(File::kErrorFailure);
    return true;
}

bool Move(const LayerRef&, Request& request)
{
    PosixPath source(request.path, false);
    PosixPath target(request.secondPath, false);
    if (!source.Check() || !target.Check())
        return false;
    struct stat st;
    std::string sourceFound;
    // The entry is found with lstat, so a symbolic link is moved itself and not what it points to.
    // If nothing is found, the given path is used and rename supplies the error.
    const char* from = ExistingPath(source.c_str(), &sourceFound);
    if (!from)
        from = source.c_str();
    bool targetExists = ::lstat(target.c_str(), &st) == 0;
    std::string to = target.c_str();
    if (!targetExists && errno == ENOENT)
        to = CreationPath(target.c_str(), &targetExists);
    // A target that is there under any letter case stops the move; nothing is replaced. Because
    // lstat was used, a link to nothing blocks it too.
    if (targetExists)
        return SetCode(File::kErrorFailure);

    // RENAME_NOREPLACE makes the kernel refuse a target that appeared after the check above.
    // EINVAL comes from file systems without support for the flag and ENOSYS from kernels without
    // the call; plain rename is used then.
    int result = ::renameat2(AT_FDCWD, from, AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    if (result != 0 && (errno == EINVAL || errno == ENOSYS))
        result = ::rename(from, to.c_str());
    if (result == 0) {
        Platform::NoteEntryCreated(to.c_str());
        return true;
    }
    // Only EXDEV, a target on another file system, can be solved by copying. Other errors end the
    // move.
    if (errno != EXDEV)
        return SetCode(File::kErrorFailure);

    // Another volume: copy, then delete the source. When the source cannot be deleted the
    // move has not happened: the copy is removed again (while the source is still there)
    // and the move fails.
    if (!File::Copy(from, to.c_str(), false))
        return false;
    if (File::Delete(from))
        return true;
    // If the source is gone although Delete reported failure, the copy may be the only one left,
    // so it is kept. The move still returns false in that case.
    if (::lstat(from, &st) == 0)
        File::Delete(to.c_str());
    return SetCode(File::kErrorFailure);
}

namespace {

// True when reads and writes at an offset sent down the stack are served by this layer
// itself, so that a copy between the two descriptors inside the kernel does exactly what
// the copy through the stack would do.
bool ReadsAndWritesReachThisLayer(const LayerRef& stack)
{
    for (const uint32_t op : {File::kOpReadAt, File::kOpWriteAt}) {
        // Operation codes are spaced four apart, as the numbers beside the Descriptor table show,
        // so ReadAt at 80 is entry 20.
        const uint32_t entry = op / 4;
        File::LayerNode* node = stack.Get();
        // A layer with an empty entry does not handle the operation, so the first layer with a
        // filled one serves it. If that function is not this layer's own, the bytes could be
        // changed on the way and the kernel must not copy them directly.
        while (node && !node->ops[entry])
            node = node->next.Get();
        if (!node || node->ops[entry] != Descriptor.ops[entry])
            return false;
    }
    return true;
}

// Copies in the kernel from *offset on; the offset tells how far it got.
void KernelCopy(int source, int target, uint64_t size, uint64_t* offset)
{
    while (*offset < size) {
        // copy_file_range advances the offsets it is given, so both sides get their own copy of
        // the position. The descriptors' file positions are not moved.
        loff_t in = static_cast<loff_t>(*offset);
        loff_t out = in;
        const ssize_t count = ::copy_file_range(source, &in, target, &out, size - *offset, 0);
        if (count < 0 && errno == EINTR)
            continue;
        // Zero means that the source ended early, and a negative count that the kernel cannot go
        // on with this pair of files. Neither is reported: *offset stays at the last byte copied
        // and Copy carries on from there.
        if (count <= 0)
            return;
        *offset += static_cast<uint64_t>(count);
    }
}

} // namespace

// Opens both files through the stack, lets the kernel copy what it can and moves the rest through
// ReadEx and WriteEx. Both handles are closed on each way out.
bool Copy(const LayerRef&, Request& request)
{
    constexpr uint32_t kChunk = 0xA00000;
    Handle* source = nullptr;
    if (!File::Open(request.path, File::kModeReadExisting, &source))
        return SetCode(File::kErrorNotFound);
    // Copying a file onto itself with overwrite would truncate it before it is read.
    struct stat sourceStat;
    struct stat targetStat;
    PosixPath target(request.secondPath, true);
    // Device and inode identify the file itself, so another spelling, a hard link and a symbolic
    // link are recognised as well. The check has to come before the target is opened.
    if (target.Valid() && ::fstat(source->descriptor, &sourceStat) == 0 &&
        StatNoCase(target.c_str(), &targetStat) == 0 && sourceStat.st_dev == targetStat.st_dev &&
        sourceStat.st_ino == targetStat.st_ino) {
        File::Close(source);
        return SetCode(File::kErrorFailure);
    }
    Handle* destination = nullptr;
    const uint32_t mode = request.overwrite ? File::kModeCreateWrite : File::kModeCreateNew;
    if (!File::Open(request.secondPath, mode, &destination)) {
        File::Close(source);
        return SetCode(File::kErrorOpenFailed);
    }
    // Read once: bytes added to the source during the copy are not taken along.
    const uint64_t size = File::GetFileInfoPtr(source)->size;
    uint64_t offset = 0;
    if (!source->storage && !destination->storage && ReadsAndWritesReachThisLayer(File::GetStack()))
        KernelCopy(source->descriptor, destination->descriptor, size, &offset);
    // The kernel copy does not pass through WriteLoop, which otherwise clears this flag, so the
    // cached size would be out of date.
    destination->infoValid = 0;
    // What the kernel did not copy goes through the stack in chunks.
    const uint64_t left = size - offset;
    // The buffer is no larger than what is left. 3000 bytes take a buffer of 3000, while 25 MiB
    // take one of 10 MiB and three rounds of 10, 10 and 5 MiB. With nothing left there is no
    // buffer, and that is not an error.
    const uint32_t bufferSize = left < kChunk ? static_cast<uint32_t>(left) : kChunk;
    void* buffer = bufferSize ? Memory::Allocate(bufferSize, 0) : nullptr;
    bool ok = bufferSize == 0 || buffer != nullptr;
    if (!ok)
        File::SetLastErrorCode(File::kErrorFailure);
    while (ok && offset < size) {
        const uint64_t rest = size - offset;
        uint32_t length = rest < bufferSize ? static_cast<uint32_t>(rest) : bufferSize;
        ok = File::ReadEx(source, buffer, static_cast<int64_t>(offset), &length);
        if (!ok || length == 0)
            break; // the source ended early: what was there has been copied
        // WriteEx puts the number of bytes written into length, so the number read is kept aside
        // for comparison. A short write counts as failure.
        const uint32_t read = length;
        ok = File::WriteEx(destination, buffer, static_cast<int64_t>(offset), &length) && length == read;
        offset += read;
    }
    Memory::Free(buffer);
    File::Close(source);
    File::Close(destination);
    // Runs after both handles are closed and removes the incomplete target, so a failed copy does
    // not leave a partial file that looks finished.
    if (!ok)
        File::Delete(request.secondPath);
    return ok;
}

namespace {

// Translates the mode bits into open flags. Without any access bit the result would be read-only,
// but Open rejects such modes before it gets here.
int OpenFlags(uint32_t mode)
{
    const bool read = (mode & (File::kModeRead | File::kModeReadShared)) != 0;
    const bool write = (mode & (File::kModeWrite | File::kModeWriteRefresh)) != 0;
    // Keeps the descriptor from being inherited by programs this process starts with exec.
    int flags = O_CLOEXEC;
    if (read && write)
        flags |= O_RDWR;
    else if (write)
        flags |= O_WRONLY;
    else
        flags |= O_RDONLY;
    if (mode & File::kModeTruncate)
        flags |= O_TRUNC;
    if (mode & File::kModeCreateTruncate)
        flags |= O_CREAT | O_TRUNC;
    if (mode & File::kModeExclusive)
        flags |= O_EXCL;
    // Creation is the default: a mode has to carry kModeMustExist to prevent it, and even then
    // kModeCreateTruncate asks for it.
    if (!(mode & File::kModeMustExist))
        flags |= O_CREAT;
    return flags;
}

// Opens the exact path when it exists, else the one found without regard to case; a new
// file keeps its name as given, in its folder as found. *opened names what was opened.
int OpenNoCase(const char* path, int flags, std::string* opened)
{
    constexpr mode_t kPermissions = 0644;
    // Without O_CREAT there are at most two attempts, the exact path and the one found. *opened is
    // filled only when a different spelling is used, and Open takes an empty value to mean the
    // given path.
    if (!(flags & O_CREAT)) {
        const int descriptor = ::open(path, flags);
        if (descriptor >= 0 || errno != ENOENT)
            return descriptor;
        std::string found;
        if (!FindNoCase(path, &found))
            return -1;
        *opened = found;
        return ::open(found.c_str(), flags);
    }
    // An exclusive open must not touch an existing file, so the exact name is only looked at with
    // lstat. Other opens try the existing file first.
    if (flags & O_EXCL) {
        struct stat st;
        if (::lstat(path, &st) == 0)
            return ::open(path, flags, kPermissions); // fails with EEXIST
        if (errno != ENOENT)
            return -1;
    } else {
        // Without creating first, so that a file spelt in another case is not duplicated.
        const int descriptor = ::open(path, flags & ~O_CREAT);
        if (descriptor >= 0 || errno != ENOENT)
            return descriptor;
    }
    bool exists = false;
    std::string found;
    if (!Platform::FindPathNoCase(path, &found, true, &exists))
        return ::open(path, flags, kPermissions); // the folder is missing: open says so
    // An entry that differs only in case counts as existing for an exclusive open. errno is set by
    // hand so that Open reports it like a refusal from the system.
    if (exists && (flags & O_EXCL)) {
        errno = EEXIST;
        return -1;
    }
    if (found != path)
        *opened = found;
    const int descriptor = ::open(found.c_str(), flags, kPermissions);
    // Only a new entry is announced; a file that was already there under another spelling is
    // merely opened.
    if (descriptor >= 0 && !exists)
        Platform::NoteEntryCreated(found.c_str());
    return descriptor;
}

} // namespace

bool Open(const LayerRef&, Request& request)
{
    uint32_t mode = request.mode;
    const uint32_t preallocation = File::kModePreallocateFast | File::kModePreallocateSlow;
    if ((mode & preallocation) && request.extra) {
        File::ProgressParams* params = request.extra;
        File::OpenPreallocated(request.path, mode, params);
        // When preallocation did not finish, the open fails before a descriptor exists, so there
        // is nothing to close here.
        if (params->status == File::ProgressParams::kStatusNotDone ||
            params->status == File::ProgressParams::kStatusCanceled)
            return false;
        // The file was just made and preallocated: the open that follows must neither
        // truncate it nor refuse it for existing.
        mode &= ~(File::kModeTruncate | File::kModeCreateTruncate | File::kModeExclusive);
    }
    PosixPath path(request.path, true);
    if (!path.Check())
        return false;
    if (!(mode & (File::kModeRead | File::kModeReadShared | File::kModeWrite | File::kModeWriteRefresh))) {
        Report(File::kErrorFailure, "Posix Open - Bad file mode - %s", path.c_str());
        return false;
    }
    std::string opened;
    const int descriptor = OpenNoCase(path.c_str(), OpenFlags(mode), &opened);
    if (descriptor < 0) {
        SaveErrno();
        Report(File::kErrorOpenFailed, "Posix Open (%d) - %s", errno, path.c_str());
        return false;
    }
    // The name as found on disk, needed below for unlink and for the handle.
    const char* name = opened.empty() ? path.c_str() : opened.c_str();
    // The lock applies to handles that write without kModeReadShared. LOCK_NB makes the open fail
    // at once when another holder has the lock, instead of waiting. flock is advisory: it holds
    // off only those who ask for it too, and it ends when the descriptor is closed.
    if ((mode & File::kModeLockOnOpen) && (mode & (File::kModeWrite | File::kModeReadShared)) == File::kModeWrite) {
        if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
            SaveErrno();
            Report(File::kErrorOpenFailed, "Posix Open");
            ::close(descriptor);
            return false;
        }
    }
    if (mode & File::kModeSeekToEnd)
        ::lseek(descriptor, 0, SEEK_END);
    struct stat st;
    // The system lets a folder be opened for reading, so it has to be turned away here.
    if (::fstat(descriptor, &st) != 0 || S_ISDIR(st.st_mode)) {
        SaveErrno();
        Report(File::kErrorNotFound, "Posix Read (%d) - File not found - %s", errno, path.c_str());
        ::close(descriptor);
        return false;
    }
    if (mode & File::kModeNoCache)
        Platform::SetNoCache(descriptor, true);
    // The name disappears at once, but the data stays usable through the descriptor until it is
    // closed. This must therefore come after the open and the checks.
    if (mode & File::kModeDeleteOnOpen)
        ::unlink(name);

    Handle* handle = request.handle;
    // A request may bring its own handle, which is then filled in place; otherwise a new one is
    // made. If that fails, the descriptor has no owner and must be closed here.
    if (!handle) {
        handle = File::NewHandle(name);
        if (!handle) {
            ::close(descriptor);
            return SetCode(File::kErrorFailure);
        }
    }
    handle->descriptor = descriptor;
    // Stores the mode as requested, not the local copy from which the truncate and exclusive bits
    // may have been removed.
    handle->mode = request.mode;
    FillFromStat(&handle->info, st, !SuppliesSizes(handle));
    handle->info.attributes = File::kAttributeFile;
    handle->info.type = File::kTypeFile;
    handle->info.name = handle->name;
    handle->infoValid = 1;
    request.handle = handle;
    return true;
}

namespace {

// Shared by Read and ReadAt. A negative offset uses and advances the file position; otherwise
// pread reads at the offset and leaves the position alone. On return request.length holds the
// number of bytes actually read.
bool ReadLoop(Request& request, int64_t offset)
{
    Handle* handle = request.handle;
    const uint32_t wanted = request.length;
    if (wanted == 0)
        return true;
    if (!handle || !request.buffer) {
        request.length = 0;
        return SetCode(File::kErrorFailure);
    }
    char* buffer = static_cast<char*>(request.buffer);
    uint32_t done = 0;
    bool result = true;
    // A single call may deliver less than asked, so the loop goes on until the request is filled,
    // the file ends or an error occurs.
    while (done < wanted) {
        const size_t rest = wanted - done;
        const ssize_t count = offset < 0 ? ::read(handle->descriptor, buffer + done, rest)
                                         : ::pread(handle->descriptor, buffer + done, rest, offset);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            SaveErrno();
            Report(File::kErrorSystemBase + errno, "Posix Read (%d) - %s", errno, handle->name);
            result = false;
            break;
        }
        // The end of the file is reported but is not a failure. Asking for 100 bytes when 60
        // remain gives 60, then 0, and returns true with length 60, so callers must look at the
        // length.
        if (count == 0) {
            SaveErrno();
            Report(File::kErrorEndOfFile, "Posix Read (%d) - End of File - %s", errno, handle->name);
            break;
        }
        done += static_cast<uint32_t>(count);
        if (offset >= 0)
            offset += count;
    }
    request.length = done;
    return result;
}

bool WriteLoop(Request& request, int64_t offset)
{
    Handle* handle = request.handle;
    if (!handle)
        return SetCode(File::kErrorFailure);
    // Cleared before the write starts, so even a partial write makes the next info request fetch
    // the size again.
    handle->infoValid = 0;
    const uint32_t wanted = request.length;
    if (wanted == 0)
        return true;
    if (!request.buffer) {
        request.length = 0;
        return SetCode(File::kErrorFailure);
    }
    const char* buffer = static_cast<const char*>(request.buffer);
    uint32_t done = 0;
    while (done < wanted) {
        const size_t rest = wanted - done;
        const ssize_t count = offset < 0 ? ::write(handle->descriptor, buffer + done, rest)
                                         : ::pwrite(handle->descriptor, buffer + done, rest, offset);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            SaveErrno();
            Report(File::kErrorSystemBase + errno, "Posix Write (%d) - %s", errno, handle->name);
            break;
        }
        // Leaving here keeps a write that makes no progress from looping forever.
        if (count == 0) {
            SaveErrno();
            Report(File::kErrorNothingWritten, "Posix Write (%d) - %s", errno, handle->name);
            break;
        }
        done += static_cast<uint32_t>(count);
        if (offset >= 0)
            offset += count;
    }
    request.length = done;
    // Unlike reading, anything short of the full amount is a failure, and request.length still
    // tells how much was written.
    return done == wanted;
}

} // namespace

bool Read(const LayerRef&, Request& request)
{
    return ReadLoop(request, -1);
}

bool ReadAt(const LayerRef&, Request& request)
{
    return ReadLoop(request, request.offset);
}

bool Write(const LayerRef&, Request& request)
{
    return WriteLoop(request, -1);
}

bool WriteAt(const LayerRef&, Request& request)
{
    return WriteLoop(request, request.offset);
}

bool RemoveDirectory(const LayerRef&, Request& request)
{
    if (!request.path)
        return SetCode(File::kErrorFailure);
    PosixPath path(request.path, false);
    if (!path.Check())
        return false;
    // rmdir removes only an empty folder; contents are not deleted along with it.
    return RetryNoCase(path.c_str(), [](const char* p) { return ::rmdir(p); }) == 0;
}

bool SetCacheMode(const LayerRef& current, Request& request)
{
    if (!request.handle)
        return SetCode(File::kErrorFailure);
    // Data written so far is flushed before caching changes. The switch happens even when the
    // flush fails, and the result speaks of the flush alone.
    const bool flushed = Flush(current, request);
    Platform::SetNoCache(request.handle->descriptor, (request.mode & File::kCacheModeNoCache) != 0);
    return flushed;
}

bool SetEndOfFile(const LayerRef&, Request& request)
{
    Handle* handle = request.handle;
    if (!handle)
        return SetCode(File::kErrorFailure);
    // The new end is wherever this seek lands, so offset 0 from the current position cuts the file
    // right there. The file pointer remains at the new end afterwards.
    if (!File::SetFilePointer(handle, request.offset, request.whence))
        return false;
    int64_t position = 0;
    if (!File::GetFilePointer(handle, &position))
        return false;
    handle->infoValid = 0;
    // Works in both directions: a position beyond the old end lengthens the file, and the added
    // part reads as zeros.
    if (::ftruncate(handle->descriptor, position) != 0) {
        SaveErrno();
        return SetCode(errno == ENOSPC ? File::kErrorNoSpace : File::kErrorFailure);
    }
    return true;
}

bool SetFileInfo(const LayerRef&, Request& request)
{
    // Each change clears its bit in setMask once it is done, so a caller can see what is still
    // open. A bit this layer does not handle stays set and makes the result false.
    const FileInfo& wanted = request.infoData;
    if (request.setMask & File::kSetModificationTime) {
        Handle* handle = request.handle;
        if (!handle)
            return SetCode(File::kErrorFailure);
        int64_t seconds = wanted.modificationTime / Time::kNanosecondsPerSecond;
        // Division rounds towards zero, so times before the epoch need a correction to round down.
        // With a billion nanoseconds per second, -1500000000 divides to -1 with a negative
        // remainder and becomes -2.
        if (wanted.modificationTime % Time::kNanosecondsPerSecond < 0)
            --seconds;
        seconds += Time::kPosixEpochOffsetSeconds;
        // The seconds are limited to the range of a signed 32-bit value, so a time outside it is
        // stored as the nearest limit.
        if (seconds > INT32_MAX)
            seconds = INT32_MAX;
        if (seconds < INT32_MIN)
            seconds = INT32_MIN;
        // The access time is set along with the modification time, and the fraction of a second is
        // dropped on disk.
        const struct timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
        if (::futimens(handle->descriptor, times) != 0) {
            SaveErrno();
            return SetCode(File::kErrorFailure);
        }
        handle->info.modificationTime = wanted.modificationTime;
        request.setMask &= ~File::kSetModificationTime;
    }
    // Attributes are changed through the path and the time above through the handle, so a request
    // for both needs both. If this part fails, a time already set stays set.
    if (request.setMask & File::kSetAttributes) {
        PosixPath path(request.path, false);
        struct stat st;
        std::string found;
        const char* target = path.Valid() ? ExistingPath(path.c_str(), &found) : nullptr;
        if (!target || ::stat(target, &st) != 0)
            return SetCode(File::kErrorFailure);
        // Clearing read-only gives the owner write permission; setting it takes write
        // permission from everyone. Nothing is made writable for group or others.
        const mode_t permissions = st.st_mode & 07777;
        // 0664 becomes 0444 when read-only is set and 0644 when it is cleared again: the group's
        // write permission does not come back.
        const mode_t changed = (wanted.attributes & File::kAttributeReadOnly) ? (permissions & ~0222)
                                                                              : (permissions | 0200);
        if (::chmod(target, changed) != 0) {
            SaveErrno();
            return SetCode(File::kErrorFailure);
        }
        request.setMask &= ~File::kSetAttributes;
    }
    return request.setMask == 0;
}

bool SetFilePointer(const LayerRef&, Request& request)
{
    if (!request.handle)
        return SetCode(File::kErrorFailure);
    // Any value other than the start or the current position counts from the end.
    const int whence = request.whence == File::kFromStart ? SEEK_SET
                     : request.whence == File::kFromCurrent ? SEEK_CUR
                                                            : SEEK_END;
    // Seeking beyond the end is allowed and does not lengthen the file; only a later write or
    // SetEndOfFile does.
    if (::lseek(request.handle->descriptor, request.offset, whence) < 0) {
        SaveErrno();
        return SetCode(errno == ENOSPC ? File::kErrorNoSpace : File::kErrorFailure);
    }
    return true;
}

bool Refuse(const LayerRef&, Request&)
{
    return false;
}

bool Delete(const LayerRef&, Request& request)
{
    PosixPath path(request.path, true);
    if (!path.Valid())
        return false;
    // unlink removes the name itself: a symbolic link goes and its target stays. Folders are not
    // removed this way but through RemoveDirectory.
    return RetryNoCase(path.c_str(), [](const char* p) { return ::unlink(p); }) == 0;
}

bool Shutdown(const LayerRef&, Request&)
{
    return true;
}

} // namespace FileStack_Posix

// The position in this table is the contract: an operation's code divided by four selects its
// entry, so an entry inserted in the middle would redirect those after it. Operations this layer
// does not offer are filled with Unsupported or Refuse instead of being left empty, because an
// empty entry would send the search on to the next layer.
const File::LayerOps FileStack_Posix::Descriptor = {{
    FileStack_Posix::Query,               // 0
    FileStack_Posix::SetWorkingDirectory, // 4
    FileStack_Posix::Close,               // 8
    FileStack_Posix::Unsupported,         // 12
    FileStack_Posix::GetWorkingDirectory, // 16
    FileStack_Posix::ProcessDirFast,      // 20
    FileStack_Posix::GetFileType,         // 24
    FileStack_Posix::Flush,               // 28
    FileStack_Posix::GetFileInfo,         // 32
    FileStack_Posix::GetFreeSpace,        // 36
    FileStack_Posix::GetFilePointer,      // 40
    FileStack_Posix::GetRootLength,       // 44
    FileStack_Posix::IsAbsolutePath,      // 48
    FileStack_Posix::IsFileLocked,        // 52
    FileStack_Posix::MakeAbsolutePath,    // 56
    FileStack_Posix::CreateDirectory,     // 60
    FileStack_Posix::Move,                // 64
    FileStack_Posix::Copy,                // 68
    FileStack_Posix::Open,                // 72
    FileStack_Posix::Read,                // 76
    FileStack_Posix::ReadAt,              // 80
    FileStack_Posix::RemoveDirectory,     // 84
    FileStack_Posix::SetCacheMode,        // 88
    FileStack_Posix::SetEndOfFile,        // 92
    FileStack_Posix::SetFileInfo,         // 96
    FileStack_Posix::SetFilePointer,      // 100
    FileStack_Posix::Refuse,              // 104
    FileStack_Posix::Refuse,              // 108
    FileStack_Posix::Delete,              // 112
    FileStack_Posix::Write,               // 116
    FileStack_Posix::WriteAt,             // 120
    FileStack_Posix::Shutdown,            // 124
}};
