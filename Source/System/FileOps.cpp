// The public file operations: one request each on the global stack (or a given one), and
// the convenience operations built on them.
#include "System/File.h"

#include "System/Platform/WallClock.h"
#include "System/Strings.h"
#include "System/SystemInfo.h"
#include "System/Util.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

// Present only when the streaming code is linked in.
namespace FileStack_Streaming {
// Weak, so the linker leaves its address null when nothing defines it. Its address has to be
// tested before use, as GetLocalFileStack does.
extern const Vantrell::File::LayerOps Descriptor __attribute__((weak));
}

namespace Vantrell::File {
namespace {

// Answers come back in the request's own fields, which is why callers build it as a local and read
// it after this returns. The stack is fetched anew on each call.
bool Run(Request& request)
{
    return Dispatch(GetStack(), request);
}

// Serves as a sentinel as well as a value: GetFileInfoPtr returns its address on failure, and
// GetStoredFileInfoPtr recognises failure by comparing addresses, not contents.
const FileInfo kEmptyInfo{};

} // namespace

// A failed dispatch gives 0, which a caller cannot tell from a request that succeeded with a
// result of 0.
uint8_t Op0(const char* path)
{
    Request request(kOpQuery);
    request.path = path;
    return Run(request) ? request.result : 0;
}

bool SetWorkingDirectory(const char* path)
{
    Request request(kOpSetWorkingDirectory);
    request.path = path;
    return Run(request);
}

bool Close(Handle* handle)
{
    Request request(kOpClose);
    request.handle = handle;
    return Run(request);
}

bool GetWorkingDirectory(char* buffer, uint32_t size)
{
    Request request(kOpGetWorkingDirectory);
    request.outBuffer = buffer;
    request.outSize = size;
    return Run(request);
}

// Open, SetCacheMode and this operation all use the request's mode field, each with its own
// meaning; here it carries linksAsFiles as 1 or 0.
bool StackProcessDirectory(const LayerRef& stack, const char* path, void* context, DirectoryCallback callback,
                           bool linksAsFiles)
{
    Request request(kOpProcessDirectory);
    request.path = path;
    request.context = context;
    request.callback = callback;
    request.mode = linksAsFiles ? 1 : 0;
    return Dispatch(stack, request);
}

bool ProcessDirectory(const char* path, void* context, DirectoryCallback callback, bool linksAsFiles)
{
    return StackProcessDirectory(GetStack(), path, context, callback, linksAsFiles);
}

// A null path, a failed query and a query that brings back no info all come out as kTypeMissing,
// so callers need to test only one value.
uint32_t StackGetFileType(const LayerRef& stack, const char* path)
{
    if (!path)
        return kTypeMissing;
    Request request(kOpGetFileType);
    request.path = path;
    if (!Dispatch(stack, request) || !request.info)
        return kTypeMissing;
    return request.info->type;
}

uint32_t GetFileType(const char* path)
{
    return path ? StackGetFileType(GetStack(), path) : kTypeMissing;
}

bool StackFlush(const LayerRef& stack, Handle* handle)
{
    Request request(kOpFlush);
    request.handle = handle;
    return Dispatch(stack, request);
}

bool Flush(Handle* handle)
{
    return StackFlush(GetStack(), handle);
}

// The dispatch result is returned even when no info came back; *info is then left as it was. A
// null info turns the call into a plain test of whether the query succeeds.
bool StackGetFileInfo(const LayerRef& stack, const char* path, FileInfo* info)
{
    Request request(kOpGetFileInfo);
    request.path = path;
    if (!path)
        return false;
    const bool result = Dispatch(stack, request);
    if (result && info && request.info)
        *info = *request.info;
    return result;
}

bool GetFileInfo(const char* path, FileInfo* info)
{
    return StackGetFileInfo(GetStack(), path, info);
}

// Stricter than the query by path: success without an info pointer counts as failure here, so true
// with a non-null info means *info was filled.
bool GetFileInfoByHandle(Handle* handle, FileInfo* info)
{
    if (!handle)
        return false;
    Request request(kOpGetFileInfo);
    request.handle = handle;
    // Cleared before the dispatch so that a non-null pointer afterwards can only have been set
    // while this request was handled.
    request.info = nullptr;
    if (!Run(request) || !request.info)
        return false;
    if (info)
        *info = *request.info;
    return true;
}

// Never returns null: a null handle or a failed query gives the address of kEmptyInfo, so callers
// may read through the result without a check. No copy is made.
const FileInfo* GetFileInfoPtr(Handle* handle)
{
    if (!handle)
        return &kEmptyInfo;
    Request request(kOpGetFileInfo);
    request.handle = handle;
    request.info = nullptr;
    if (!Run(request) || !request.info)
        return &kEmptyInfo;
    return request.info;
}

const FileInfo* GetStoredFileInfoPtr(Handle* handle)
{
    const FileInfo* info = GetFileInfoPtr(handle);
    // This must come before handle is used. A null handle also yields the sentinel, so returning
    // here keeps the next line from dereferencing null.
    if (info == &kEmptyInfo)
        return info;
    return handle->storage ? &handle->storage->info : info;
}

// The byte count travels in the request's offset field. Failure gives 0, the same answer as a
// volume with no space left.
uint64_t GetFreeSpace(const char* path)
{
    Request request(kOpGetFreeSpace);
    request.path = path;
    return Run(request) ? static_cast<uint64_t>(request.offset) : 0;
}

// *position is written only on success, so a caller's earlier value survives a failure.
bool GetFilePointer(Handle* handle, int64_t* position)
{
    Request request(kOpGetFilePointer);
    request.handle = handle;
    request.whence = kFromCurrent;
    const bool result = Run(request);
    if (result && position)
        *position = request.offset;
    return result;
}

uint32_t GetRootLength(const char* path)
{
    Request request(kOpGetRootLength);
    request.path = path;
    return Run(request) ? static_cast<uint32_t>(request.offset) : 0;
}

bool IsAbsolutePath(const char* path)
{
    Request request(kOpIsAbsolutePath);
    request.path = path;
    return Run(request);
}

bool IsFileLocked(const char* path)
{
    Request request(kOpIsFileLocked);
    request.path = path;
    return Run(request);
}

bool MakeAbsolutePath(const char* path, char* buffer, uint32_t size, bool resolveLinks)
{
    Request request(kOpMakeAbsolutePath);
    request.path = path;
    request.outBuffer = buffer;
    request.outSize = size;
    request.resolveLinks = resolveLinks;
    return Run(request);
}

bool CreateDirectoryEx(const char* path, bool createParents, bool clearMask)
{
    Request request(kOpCreateDirectory);
    request.path = path;
    request.createParents = createParents;
    request.clearMask = clearMask;
    return Run(request);
}

bool CreateDirectory(const char* path, bool createParents)
{
    return CreateDirectoryEx(path, createParents, false);
}

bool Move(const char* source, const char* target)
{
    Request request(kOpMove);
    request.path = source;
    request.secondPath = target;
    return Run(request);
}

bool Copy(const char* source, const char* target, bool overwrite)
{
    Request request(kOpCopy);
    request.path = source;
    request.secondPath = target;
    request.overwrite = overwrite;
    return Run(request);
}

// On failure *handle is set to null whatever the request holds, so a caller never keeps a stale
// handle. With a null handle argument the open still runs, but its handle is not passed on.
bool StackOpenEx(const LayerRef& stack, const char* path, uint32_t mode, ProgressParams* extra, Handle** handle)
{
    Request request(kOpOpen);
    request.path = path;
    request.mode = mode;
    request.extra = extra;
    const bool result = Dispatch(stack, request);
    if (handle)
        *handle = result ? request.handle : nullptr;
    return result;
}

bool StackOpen(const LayerRef& stack, const char* path, uint32_t mode, Handle** handle)
{
    return StackOpenEx(stack, path, mode, nullptr, handle);
}

bool OpenEx(const char* path, uint32_t mode, ProgressParams* extra, Handle** handle)
{
    return StackOpenEx(GetStack(), path, mode, extra, handle);
}

bool Open(const char* path, uint32_t mode, Handle** handle)
{
    return StackOpenEx(GetStack(), path, mode, nullptr, handle);
}

// length is both input and output: the bytes wanted going in, the request's count coming out, even
// when the read fails. A null length asks for 0 bytes. Read and Write take no offset and send -1
// in its place.
bool Read(Handle* handle, void* buffer, uint32_t* length)
{
    Request request(kOpRead);
    request.handle = handle;
    request.buffer = buffer;
    request.length = length ? *length : 0;
    request.offset = -1;
    // The request already has its own copy of the count, so clearing the caller's value does not
    // change how much is asked for.
    if (length)
        *length = 0;
    const bool result = Run(request);
    if (length)
        *length = request.length;
    return result;
}

bool ReadEx(Handle* handle, void* buffer, int64_t offset, uint32_t* length, uint32_t flags)
{
    Request request(kOpReadAt);
    request.handle = handle;
    request.buffer = buffer;
    request.length = length ? *length : 0;
    request.offset = offset;
    request.extraWord = flags;
    if (length)
        *length = 0;
    const bool result = Run(request);
    if (length)
        *length = request.length;
    return result;
}

// Turns a short read into a failure. If 100 bytes are wanted and Read succeeds with 60, done
// becomes 60 and the result is false, though the buffer may already have been changed.
bool ReadExact(Handle* handle, void* buffer, uint32_t length)
{
    uint32_t done = length;
    return Read(handle, buffer, &done) && done == length;
}

bool ReadExactEx(Handle* handle, void* buffer, int64_t offset, uint32_t length, uint32_t flags)
{
    uint32_t done = length;
    return ReadEx(handle, buffer, offset, &done, flags) && done == length;
}

bool RemoveDirectory(const char* path)
{
    Request request(kOpRemoveDirectory);
    request.path = path;
    return Run(request);
}

bool SetCacheMode(Handle* handle, uint32_t mode)
{
    Request request(kOpSetCacheMode);
    request.handle = handle;
    request.mode = mode;
    return Run(request);
}

bool SetEndOfFile(Handle* handle, int64_t size, uint32_t whence)
{
    Request request(kOpSetEndOfFile);
    request.handle = handle;
    request.offset = size;
    request.whence = whence;
    return Run(request);
}

// setMask names the fields of infoData that count. The same operation serves SetFileTime, which
// goes by handle and marks only the modification time, so the unmarked fields must not be relied
// on.
bool SetFileInfo(const char* path, uint32_t attributes)
{
    Request request(kOpSetFileInfo);
    request.path = path;
    request.setMask = kSetAttributes;
    request.infoData.attributes = attributes;
    return Run(request);
}

bool SetFileTime(Handle* handle, Time::Timestamp modificationTime)
{
    Request request(kOpSetFileInfo);
    request.handle = handle;
    request.setMask = kSetModificationTime;
    request.infoData.modificationTime = modificationTime;
    return Run(request);
}

bool SetFilePointer(Handle* handle, int64_t offset, uint32_t whence)
{
    Request request(kOpSetFilePointer);
    request.handle = handle;
    request.offset = offset;
    request.whence = whence;
    return Run(request);
}

bool Op104(Handle* handle, bool flag)
{
    Request request(kOpHandleFlag);
    request.handle = handle;
    request.handleFlag = flag;
    return Run(request);
}

// Both offset and length are 64-bit here, so the length goes in secondValue and not in the length
// field that reads and writes use.
bool Op108(Handle* handle, int64_t offset, int64_t length)
{
    Request request(kOpHandleRange);
    request.handle = handle;
    request.offset = offset;
    request.secondValue = length;
    return Run(request);
}

bool Delete(const char* path)
{
    Request request(kOpDelete);
    request.path = path;
    return Run(request);
}

// On return *length holds the request's count whether or not the write succeeded, so a caller who
// needs the original size must keep a copy.
bool Write(Handle* handle, const void* buffer, uint32_t* length)
{
    Request request(kOpWrite);
    request.handle = handle;
    // Reads and writes share one untyped buffer field in the request, so const has to be cast
    // away. Layers handling a write must only read from it.
    request.buffer = const_cast<void*>(buffer);
    request.length = length ? *length : 0;
    request.offset = -1;
    const bool result = Run(request);
    if (length)
        *length = request.length;
    return result;
}

bool StackWriteEx(const LayerRef& stack, Handle* handle, const void* buffer, int64_t offset, uint32_t* length,
                  uint32_t flags)
{
    Request request(kOpWriteAt);
    request.handle = handle;
    request.buffer = const_cast<void*>(buffer);
    request.length = length ? *length : 0;
    request.offset = offset;
    request.extraWord = flags;
    const bool result = Dispatch(stack, request);
    if (length)
        *length = request.length;
    return result;
}

bool WriteEx(Handle* handle, const void* buffer, int64_t offset, uint32_t* length, uint32_t flags)
{
    return StackWriteEx(GetStack(), handle, buffer, offset, length, flags);
}

// length is a by-value copy, so the count that comes back is dropped and the caller learns only
// the bool.
bool WriteBuffer(Handle* handle, const void* buffer, uint32_t length)
{
    return Write(handle, buffer, &length);
}

bool WriteExBuffer(Handle* handle, const void* buffer, int64_t offset, uint32_t length, uint32_t flags)
{
    return WriteEx(handle, buffer, offset, &length, flags);
}

bool StackWriteExBuffer(const LayerRef& stack, Handle* handle, const void* buffer, int64_t offset, uint32_t length)
{
    return StackWriteEx(stack, handle, buffer, offset, &length, 0);
}

// ---- Convenience operations

bool IsFile(const char* path)
{
    return GetFileType(path) == kTypeFile;
}

bool IsDirectory(const char* path)
{
    return GetFileType(path) == kTypeDirectory;
}

// Asks the stack below the streaming layer, if there is one, so the answer may differ from IsFile,
// which asks the whole global stack.
bool IsLocalFile(const char* path)
{
    return path && StackGetFileType(GetLocalFileStack(), path) == kTypeFile;
}

bool LocalExists(const char* path)
{
    return path && StackGetFileType(GetLocalFileStack(), path) != kTypeMissing;
}

bool IsLocalDirectory(const char* path)
{
    return path && StackGetFileType(GetLocalFileStack(), path) == kTypeDirectory;
}

// The text is rendered into a fixed buffer, so at most 1023 bytes are written and longer text is
// cut. The terminating zero is not written to the file.
bool WriteString(Handle* handle, const TextSource& text)
{
    char buffer[1024];
    // Makes the buffer a valid empty string in case Render puts nothing in it; strlen then gives
    // 0.
    buffer[0] = 0;
    text.Render(buffer, sizeof buffer);
    // Guarantees a terminator for the strlen below, even if Render filled the whole buffer.
    buffer[sizeof buffer - 1] = 0;
    return WriteBuffer(handle, buffer, static_cast<uint32_t>(std::strlen(buffer)));
}

namespace {

// Moves the wall clock from the POSIX epoch to the one Timestamp uses, in nanoseconds, so the
// result can be stored as, or subtracted from, a modificationTime.
Time::Timestamp Now()
{
    return Platform::WallClockNanoseconds() - Time::kPosixEpochOffsetSeconds * Time::kNanosecondsPerSecond;
}

} // namespace

// Touch and IsOlderThan both use the wall clock, so that another process, even after a
// restart of the machine, reads a lock file's age correctly.
bool Touch(Handle* handle)
{
    return handle && SetFileTime(handle, Now());
}

// A non-null handle means the caller has the file open itself, so it is never reported as old and
// path is not looked at.
bool IsOlderThan(Handle* handle, const char* path, uint32_t limitSeconds)
{
    if (handle)
        return false;
    FileInfo info;
    // A lock file that is not there is held by nobody.
    if (!GetFileInfo(path, &info))
        return true;
    // The division drops fractions. With a limit of 10, an age of 10.9 seconds becomes 10 and is
    // not older, while 11 seconds is. A modification time ahead of the clock by a second or more
    // gives a negative age, which is never older.
    const int64_t age = (Now() - info.modificationTime) / Time::kNanosecondsPerSecond;
    return age > static_cast<int64_t>(limitSeconds);
}

// Returns true when the parent exists at the end, whoever made it, and also when the path has no
// parent. The first check asks the local stack, while creation and the last check go through the
// global one.
bool CreateParentDirectories(const char* path)
{
    if (!path)
        return false;
    // The parent is part of the path, so a buffer of the path's length plus one for the terminator
    // is large enough.
    std::string parent(std::strlen(path) + 1, '\0');
    String::SplitPath(path, parent.data(), static_cast<int>(parent.size()), nullptr, 0);
    // Cuts the padding zeros off. Without this the string would keep its full size and the empty
    // test below could never succeed.
    parent.resize(std::strlen(parent.c_str()));
    if (parent.empty())
        return true;
    if (StackGetFileType(GetLocalFileStack(), parent.c_str()) == kTypeDirectory)
        return true;
    if (CreateDirectory(parent.c_str(), true))
        return true;
    // Another thread or process may have made it meanwhile.
    return IsDirectory(parent.c_str());
}

// Always returns true so that one entry that cannot be deleted does not stop the walk. Failures
// are recorded in the context's result, which DeleteDirectoryContents reads once the walk is over.
bool DeleteTreeCallback(const DirectoryEntry& entry)
{
    auto* context = static_cast<DeleteTreeContext*>(entry.context);
    std::string child = entry.directory ? entry.directory : "";
    // The directory may come with or without a trailing separator: "a" and "a/" with the entry "b"
    // both give "a/b".
    if (!child.empty() && !String::IsSeparator(child.back()))
        child += '/';
    child += entry.name;
    if (entry.isDirectory) {
        child += '/';
        // The nested call works with a context of its own, so its failures reach this level only
        // through emptied. The removal below is tried in either case, and both must succeed.
        const bool emptied = DeleteDirectoryContents(child.c_str(), context->clearReadOnly);
        if (!RemoveDirectory(child.c_str()) || !emptied)
            context->result = false;
    } else {
        // The outcome is ignored on purpose of the next step: Delete alone decides whether this
        // entry failed.
        if (context->clearReadOnly)
            SetFileInfo(child.c_str(), kAttributeFile);
        if (!Delete(child.c_str()))
            context->result = false;
    }
    return true;
}

// Empties the folder but keeps the folder itself. It recurses through DeleteTreeCallback, and is
// true only if the walk finished and no entry at any depth failed. A path that is not a directory
// gives false.
bool DeleteDirectoryContents(const char* path, bool clearReadOnly)
{
    if (!IsDirectory(path))
        return false;
    DeleteTreeContext context{true, clearReadOnly};
    // The last argument asks for links to be handed over as files, so the callback deletes the
    // link and does not descend into what it points to.
    const bool walked = ProcessDirectory(path, &context, DeleteTreeCallback, true);
    return walked && context.result;
}

bool DeleteDirectoryTree(const char* path, bool clearReadOnly)
{
    const bool emptied = DeleteDirectoryContents(path, clearReadOnly);
    // RemoveDirectory stands on the left so that it runs even when emptying failed; with the
    // operands swapped, the && would skip it.
    return RemoveDirectory(path) && emptied;
}

namespace {

struct CollectedEntries {
    std::vector<std::pair<std::string, bool>> entries;
};

bool CollectEntry(const DirectoryEntry& entry)
{
    // The name is copied into a string because it is needed after the walk, when the entry passed
    // in is no longer current.
    static_cast<CollectedEntries*>(entry.context)->entries.emplace_back(entry.name, entry.isDirectory);
    return true;
}

} // namespace

// Works in two passes: the walk only gathers names, and the callback runs after it has ended, so a
// callback may add or delete entries without disturbing the walk. If the walk fails the callback
// is never called. A callback that returns false stops the rest and makes the result false.
bool GetDirectoryEntries(const LayerRef& stack, const char* path, void* context, DirectoryCallback callback,
                         bool linksAsFiles)
{
    CollectedEntries collected;
    if (!StackProcessDirectory(stack, path, &collected, CollectEntry, linksAsFiles))
        return false;
    // Without a callback the call only tells whether the directory could be walked.
    if (!callback)
        return true;
    for (const auto& [name, isDirectory] : collected.entries)
        if (!callback(DirectoryEntry{path, name.c_str(), context, isDirectory}))
            return false;
    return true;
}

bool GetDirectoryEntries(const char* path, void* context, DirectoryCallback callback, bool linksAsFiles)
{
    return GetDirectoryEntries(GetStack(), path, context, callback, linksAsFiles);
}

bool IsDirectoryEmpty(const char* path)
{
    // The callback refuses the first entry it is given, so true depends on the walk reporting
    // success only when there was nothing to refuse.
    return ProcessDirectory(path, nullptr, [](const DirectoryEntry&) { return false; }, true);
}

// Checks a single name, not a path, since '/' is among the refused characters. Backslash is not,
// so CreateTempDirectory tests for it separately. A null name gives false.
bool HasInvalidNameChars(const char* name)
{
    return name && std::strpbrk(name, "*/:><|?\"") != nullptr;
}

} // namespace Vantrell::File

using namespace Vantrell;

// Returns the part of the global stack below the streaming layer. For layers A, streaming, B, C
// the result starts at B, so A is skipped too. If the streaming layer is absent or is the last
// one, the whole stack is returned.
File::LayerRef GetLocalFileStack()
{
    File::LayerRef stack = File::GetStack();
    if (&FileStack_Streaming::Descriptor != nullptr) {
        File::LayerRef streaming = File::FindLayerIn(stack, &FileStack_Streaming::Descriptor);
        if (streaming && streaming->next)
            return streaming->next;
    }
    return stack;
}

// The returned handle is open and belongs to the caller; closing it is the caller's task. Null
// means the lock was not obtained, and the failure has then already been reported.
File::Handle* CreateLockFile(const char* path)
{
    File::Handle* handle = nullptr;
    // The lock is asked for by this open alone; other opens never take it.
    if (File::StackOpen(GetLocalFileStack(), path, File::kModeCreateReadWrite | File::kModeLockOnOpen, &handle))
        return handle;
    char text[2048];
    String::Format(text, sizeof text, "%s - Fail to create lock: %s", "CreateLockFile", path ? path : "");
    File::ReportError(File::kErrorLockFile, text, File::kKindLockFile);
    // Set after the report, so kErrorLockFile is the code left behind whatever reporting did to
    // it.
    File::SetLastErrorCode(File::kErrorLockFile);
    return nullptr;
}

// Creates the file and leaves no handle open for the caller. With either preallocation bit set,
// OpenPreallocated takes over completely and receives params; otherwise the file is opened, closed
// at once, and the outcome noted in params if given.
bool CreateArchiveDiskFile(const char* path, uint32_t mode, File::ProgressParams* params)
{
    if (mode & (File::kModePreallocateFast | File::kModePreallocateSlow))
        return File::OpenPreallocated(path, mode, params);
    File::Handle* handle = nullptr;
    const bool opened = File::Open(path, mode, &handle);
    if (opened)
        File::Close(handle);
    if (params)
        params->status = opened ? File::ProgressParams::kStatusCreated : File::ProgressParams::kStatusNotDone;
    return opened;
}

// ---- Temporary folders

namespace {

// The folder that holds the temporary folders must be ours alone: a real folder (not a
// link), owned by this user and writable by nobody else, so that nobody can swap what is
// made in it.
bool IsPrivateFolder(const char* path)
{
    struct stat info;
    // lstat does not follow links, so a link to a folder fails S_ISDIR. Mask 022 covers the write
    // bits of group and others: mode 0755 gives 0 and passes, 0775 gives 020 and is refused.
    return ::lstat(path, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
           (info.st_mode & 022) == 0;
}

} // namespace

// Makes a new folder named prefix, underscore and six generated characters inside the "Vantrell"
// folder under the startup cleanup folder, and puts its path in buffer. The buffer is written only
// on success, and size must include room for the terminating zero.
bool Vantrell::System::CreateTempDirectory(const char* prefix, char* buffer, uint32_t size)
{
    if (!prefix || !*prefix)
        prefix = "Temp";
    // The prefix becomes part of one folder name. A separator in it would move the new folder out
    // of the one checked below.
    if (File::HasInvalidNameChars(prefix) || std::strchr(prefix, '\\')) {
        File::SetLastErrorCode(File::kErrorFailure);
        return false;
    }
    char cleanup[1024];
    if (!System::GetCleanupAtStartupFolder(cleanup, sizeof cleanup)) {
        File::SetLastErrorCode(File::kErrorFailure);
        return false;
    }
    std::string folder = cleanup;
    if (folder.empty() || folder.back() != '/')
        folder += '/';
    folder += "Vantrell";
    // The second IsDirectory call covers another process creating the folder between the first
    // check and CreateDirectory, which then fails although the folder is there.
    if (!File::IsDirectory(folder.c_str()) && !File::CreateDirectory(folder.c_str(), true) &&
        !File::IsDirectory(folder.c_str()))
        return false;
    // Checked even when the folder was already there, since it may have been made by another user.
    // This must stay ahead of mkdtemp.
    if (!IsPrivateFolder(folder.c_str())) {
        File::SetLastErrorCode(File::kErrorFailure);
        return false;
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Built afresh for each attempt because mkdtemp works in place on the string and needs the
        // six X characters at its end.
        std::string pattern = folder + "/" + prefix + "_XXXXXX";
        if (!::mkdtemp(pattern.data()))
            continue;
        // A path of 40 characters needs a size of at least 41. When it does not fit, the new and
        // still empty folder is removed again, as the caller would have no way to learn its name.
        if (!buffer || pattern.size() + 1 > size) {
            ::rmdir(pattern.c_str());
            File::SetLastErrorCode(File::kErrorFailure);
            return false;
        }
        std::memcpy(buffer, pattern.c_str(), pattern.size() + 1);
        return true;
    }
    File::SetLastErrorCode(File::kErrorFailure);
    return false;
}
