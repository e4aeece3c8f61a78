// Opening, creating, querying and closing archives.
#include "Packages/Tessar/SFile.h"

#include "Packages/Tessar/ArchiveCipher.h"
#include "Packages/Tessar/ArchiveInternal.h"
#include "Packages/Tessar/ScopedLock.h"
#include "System/File.h"
#include "System/Strings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

using namespace Vantrell::Tessar;

namespace {

// Returning false from here lets a caller store the code and leave in one expression, either as
// `return Fail(code)` or behind `||`, where it runs only if the left side was false.
bool Fail(uint32_t code)
{
    SFileSetLastError(code);
    return false;
}

// A relative path is taken below the base path.
std::string ResolvePath(const char* path)
{
    char base[1024];
    // Reads path[0] unchecked, so callers must reject a null or empty path first, as both do. An
    // absolute path comes back unchanged, and so does a relative one when there is no base path;
    // the system then takes it from the working directory.
    if (Vantrell::String::IsSeparator(path[0]) || !GetBasePath(base, sizeof base))
        return path;
    std::string result;
    Vantrell::String::JoinPathString(result, base, path);
    return result;
}

// A new archive object over the file (which it keeps a reference to); null with the last error.
TsrArchive* NewArchive(TsrFile* file, const char* name, int32_t priority, uint32_t flags, bool writable)
{
    TsrArchive* archive = TsrArchive::Create();
    // Storage is only tried when the archive exists, so the single null check below covers both
    // allocations.
    auto* storage = archive ? new (std::nothrow) ArchiveStorage(file) : nullptr;
    if (!storage) {
        TsrArchive::Destroy(archive);
        SFileSetLastError(SFILE_ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    storage->AddRef();
    archive->storage = storage;
    archive->name = name ? name : "";
    archive->priority = priority;
    // The write bit follows `writable`, not just the caller's flags: SFileCreateArchive passes
    // flags 0, and its archive still ends up with SFILE_OPEN_WRITE set.
    archive->openFlags = flags | (writable ? SFILE_OPEN_WRITE : 0);
    archive->writable = writable;
    return archive;
}

// Takes over the archive: with no handle to give it, the archive is destroyed here, so callers
// must not touch it after a false result. `*handle` is written only on success, which leaves the 0
// set by the public functions in place on failure.
bool Publish(TsrArchive* archive, uint64_t* handle)
{
    if (!AllocArchiveHandle(archive)) {
        TsrArchive::Destroy(archive);
        return false;
    }
    *handle = archive->handle;
    return true;
}

bool OpenArchiveObject(TsrFile* file, const char* name, int32_t priority, uint32_t flags, uint64_t* handle);

// An encrypted archive is recognised by its head and read, read-only, through a decrypting
// layer; any other file is opened as it is.
bool OpenOn(TsrFile* file, const char* name, int32_t priority, uint32_t flags, uint64_t* handle)
{
    uint8_t head[kEncryptedHeadBytes];
    uint32_t got = 0;
    // A failed read is not reported here; the file goes down the plain path, where loading
    // decides. `got` is passed along because a file shorter than the head fills only part of the
    // buffer.
    if (!file->unit.ReadAt(head, 0, sizeof head, &got) || !IsEncryptedArchiveHead(head, got))
        return OpenArchiveObject(file, name, priority, flags, handle);
    if (flags & SFILE_OPEN_WRITE)
        return Fail(SFILE_ERROR_ACCESS_DENIED);
    uint32_t error = 0;
    TsrFile* decrypted = OpenDecryptedArchiveFile(file, &error);
    if (!decrypted)
        return Fail(error);
    // The head was matched at offset 0, so the search flag is dropped and LoadArchive is told not
    // to search. The archive's storage keeps its own reference to the decrypting file, which is
    // why ours is released afterwards whether or not the open succeeded.
    const bool opened = OpenArchiveObject(decrypted, name, priority, flags & ~SFILE_OPEN_SEARCH, handle);
    ReleaseFileObject(decrypted);
    return opened;
}

bool OpenArchiveObject(TsrFile* file, const char* name, int32_t priority, uint32_t flags, uint64_t* handle)
{
    TsrArchive* archive = NewArchive(file, name, priority, flags, (flags & SFILE_OPEN_WRITE) != 0);
    if (!archive)
        return false;
    // Only a writer takes the file lock, and it does so before the tables are loaded, so that no
    // other locking writer can change them between the load and the lock.
    uint32_t code = archive->writable ? LockArchiveFile(archive) : 0;
    if (code == 0)
        code = LoadArchive(archive, (flags & SFILE_OPEN_SEARCH) != 0);
    if (code) {
        // Clearing `dirty` leaves Destroy no changes to write into a file that failed to lock or
        // load. Fail comes after Destroy so that the code reported is the one that stopped the
        // open.
        archive->dirty = false;
        TsrArchive::Destroy(archive);
        return Fail(code);
    }
    return Publish(archive, handle);
}

// `build` is the temporary file that becomes `target` at the first flush or close (empty:
// the archive is made in the file itself); `targetLock` the lock of the file it replaces.
bool CreateOn(TsrFile* file, const char* name, int32_t priority, uint32_t flags, const NewArchiveParams& params,
              uint64_t* handle, const std::string& build = {}, const std::string& target = {}, int targetLock = -1)
{
    TsrArchive* archive = NewArchive(file, name, priority, flags, true);
    // Without an archive nothing else owns the target's lock or the temporary file, so both are
    // given up here. Once they are stored in the archive below, cleaning them up goes with
    // destroying it, and later failures must not close or unlink them again.
    if (!archive) {
        if (targetLock >= 0)
            ::close(targetLock);
        if (!build.empty())
            ::unlink(build.c_str());
        return false;
    }
    archive->buildPath = build;
    archive->targetPath = target;
    archive->targetLock = targetLock;
    uint32_t code = LockArchiveFile(archive);
    if (code == 0)
        code = InitNewArchive(archive, params);
    if (code) {
        archive->dirty = false;
        // Set before Destroy so that a half-made archive counts as one to throw away, not as a
        // finished build to put in the target's place.
        archive->discard = true;
        TsrArchive::Destroy(archive);
        return Fail(code);
    }
    return Publish(archive, handle);
}

bool NameMatches(const TsrArchive* archive, const char* name)
{
    // A null name matches nothing. The comparison is with the name given at opening, not the
    // resolved path, so an archive opened by a relative path is not found by its absolute one.
    return name && NamesEqual(archive->name.data(), archive->name.size(), name, std::strlen(name));
}

} // namespace

bool SFileOpenArchive(const char* path, int32_t priority, uint32_t flags, uint64_t* archive)
{
    if (!archive)
        return Fail(SFILE_ERROR_INVALID_PARAMETER);
    *archive = 0;
    if (!path || !*path)
        return Fail(SFILE_ERROR_INVALID_PARAMETER);
    const std::string resolved = ResolvePath(path);
    if (Vantrell::File::GetFileType(resolved.c_str()) == Vantrell::File::kTypeDirectory)
        return OpenFolderArchive(resolved, path, priority, flags, archive);
    // Both modes demand an existing file, so opening never creates one; a missing archive fails in
    // SFileOpenDiskFile, whose error is left as it is.
    const uint32_t mode = (flags & SFILE_OPEN_WRITE)
                              ? (Vantrell::File::kModeRead | Vantrell::File::kModeWrite | Vantrell::File::kModeMustExist)
                              : (Vantrell::File::kModeReadShared | Vantrell::File::kModeMustExist);
    HSFile* file = nullptr;
    if (!SFileOpenDiskFile(resolved.c_str(), mode, 0, 0, &file))
        return false;
    const bool opened = OpenOn(file->object, path, priority, flags, archive);
    SFileCloseFile(file);
    return opened;
}

// The caller's file handle stays the caller's to close: the archive holds its own reference to the
// file object beneath it.
bool SFileOpenArchiveFromFile(HSFile* file, const char* name, int32_t priority, uint32_t flags, uint64_t* archive)
{
    if (!archive)
        return Fail(SFILE_ERROR_INVALID_PARAMETER);
    *archive = 0;
    if (!file || !file->object || !file->object->unit.IsOpen())
        return Fail(SFILE_ERROR_INVALID_HANDLE);
    return OpenOn(file->object, name, priority, flags, archive);
}

bool SFileCreateArchive(const char* path, uint64_t* archive, const Vantrell::Util::CopyParams& params)
{
    if (!archive)
        return Fail(SFILE_ERROR_INVALID_PARAMETER);
    *archive = 0;
    if (!path || !*path)
        return Fail(SFILE_ERROR_INVALID_PARAMETER);
    NewArchiveParams p;
    // The generic copy parameters carry archive settings under unrelated names, and this mapping
    // is the only key to them; `value1` is used further down as the priority. Default flags are
    // ORed in, so a caller can add flags but not remove the defaults.
    p.flags = params.value2 | kArchiveDefaultFlags;
    p.alignment = params.callerField;
    p.logicalSectorSize = params.io.blockSize;
    p.chunkSize = params.io.value1;
    p.fileLimit = params.io.value2;
    // Nothing is touched before the parameters pass; the archive is then built under a new
    // name beside the path and replaces the file there only once it is complete.
    if (const uint32_t code = CheckNewArchiveParams(p))
        return Fail(code);
    const std::string resolved = ResolvePath(path);
    if (Vantrell::File::GetFileType(resolved.c_str()) == Vantrell::File::kTypeDirectory)
        return Fail(SFILE_ERROR_FILE_INVALID);
    // A lock on the file being replaced is taken before anything is built. The result -2 means
    // another writer has it; any other negative value means there is no descriptor to close, hence
    // the `>= 0` tests on the failure paths.
    const int targetLock = LockPath(resolved.c_str());
    if (targetLock == -2)
        return Fail(SFILE_ERROR_ARCHIVE_LOCKED);
    const size_t slash = resolved.rfind('/');
    // The build sits in the target's own directory, so it can be renamed over it within one file
    // system. For "/data/a.tsr" the slash is at 5, giving "/data/.a.tsr.XXXXXX"; for "a.tsr" there
    // is no slash, giving ".a.tsr.XXXXXX".
    std::string build = (slash == std::string::npos ? std::string() : resolved.substr(0, slash + 1)) + "." +
                        resolved.substr(slash == std::string::npos ? 0 : slash + 1) + ".XXXXXX";
    // mkstemp replaces the six X's in place, so from here `build` holds the real name that the
    // later unlink and create calls need.
    const int fd = ::mkstemp(build.data());
    if (fd < 0) {
        if (targetLock >= 0)
            ::close(targetLock);
        return Fail(SFILE_ERROR_FILE_INVALID);
    }
    // mkstemp makes the file 0600; an archive is an ordinary file (0644). The umask is never
    // read by clearing it, which would open a window for other threads' files.
    ::fchmod(fd, 0644);
    ::close(fd);
    HSFile* file = nullptr;
    if (!SFileCreateDiskFile(build.c_str(), SFILE_CREATE_NEW, 0, 0, &file)) {
        ::unlink(build.c_str());
        if (targetLock >= 0)
            ::close(targetLock);
        return false;
    }
    const bool created = CreateOn(file->object, path, int32_t(params.value1), 0, p, archive, build, resolved, targetLock);
    SFileCloseFile(file);
    return created;
}

bool SFileCreateArchiveOnFile(HSFile* file, const char* path, int32_t priority, uint32_t flags, uint64_t* archive,
                              const Vantrell::Util::IOParams& block)
{
    if (!archive)
        return Fail(SFILE_ERROR_INVALID_PARAMETER);
    *archive = 0;
    if (!file || !file->object || !file->object->unit.IsOpen())
        return Fail(SFILE_ERROR_INVALID_HANDLE);
    const int64_t size = file->object->unit.GetSize();
    if (size < 0)
        return Fail(SFILE_ERROR_MEDIA_READ);
    if (size > 0)
        return Fail(SFILE_ERROR_ALREADY_EXISTS); // an archive is only created in an empty file
    NewArchiveParams p;
    p.logicalSectorSize = block.blockSize;
    p.chunkSize = block.value1;
    // Either a chunk size or the streamed flag selects the streaming layout; with a chunk size of
    // 0 and no such flag, the default flags stand.
    if (block.value1 || (flags & SFILE_OPEN_STREAMED))
        p.flags |= kArchiveStreamingLayout;
    return CreateOn(file->object, path, priority, flags, p, archive);
}

bool SFileCloseArchive(uint64_t handle)
{
    TsrArchive* archive = GetArchivePtr(handle, true);
    if (!archive)
        return false;
    // The exchange lets exactly one closer through. A second one gives back only the reference it
    // just took; if it went on, the opener's reference would be dropped twice.
    if (archive->closeRequested.exchange(true)) {
        ReleaseArchivePtr(archive);
        return Fail(SFILE_ERROR_INVALID_HANDLE);
    }
    HideArchiveHandle(handle);
    // Changes are written now so that their failure is seen; an entry still being written
    // keeps the archive alive, and its last release writes them then.
    Vantrell::Lock::MutexLock(&archive->mutex);
    // With writers still open nothing is flushed and the result is true, so a later write failure
    // is not seen here. Otherwise a failed flush stops the chain, and an incomplete build is not
    // published over the target.
    const bool written = archive->openWriters != 0 || (FlushArchive(archive) && PublishBuiltArchive(archive));
    Vantrell::Lock::MutexUnlock(&archive->mutex);
    ReleaseArchivePtr(archive); // the opener's
    ReleaseArchivePtr(archive); // ours
    return written;
}

bool SFileCloseArchiveAndFile(uint64_t handle)
{
    TsrArchive* archive = GetArchivePtr(handle, true);
    if (!archive)
        return false;
    if (archive->closeRequested.exchange(true)) {
        ReleaseArchivePtr(archive);
        return Fail(SFILE_ERROR_INVALID_HANDLE);
    }
    HideArchiveHandle(handle);
    // Nothing more is written: the header on disk still names the tables of the last flush,
    // and the bytes written behind them since are not part of the archive.
    Vantrell::Lock::MutexLock(&archive->mutex);
    // Both flags must be set before the references go, since the last release would otherwise
    // write the pending changes.
    archive->dirty = false;
    archive->discard = true;
    if (archive->storage && !archive->parent) {
        IOUnit& unit = archive->storage->file->unit;
        unit.Close();
        unit.Flush();
    }
    Vantrell::Lock::MutexUnlock(&archive->mutex);
    ReleaseArchivePtr(archive);
    ReleaseArchivePtr(archive);
    return true;
}

uint64_t SFileFindOpenArchive(const char* path, const char* second)
{
    uint64_t handles[kHandleSlotCount];
    const uint32_t count = SFileGetOpenArchiveHandles(handles, kHandleSlotCount);
    for (uint32_t i = 0; i < count; ++i) {
        TsrArchive* archive = GetArchivePtr(handles[i], true);
        // The handles are a snapshot, so one may have been closed since; it is skipped. The handle
        // returned carries no reference either, and another thread can close it before the caller
        // uses it.
        if (!archive)
            continue;
        // Archives answer, never views.
        const bool match = !archive->parent && NameMatches(archive, second ? second : path);
        ReleaseArchivePtr(archive);
        if (match)
            return handles[i];
    }
    return 0;
}

uint64_t SFileIsArchiveOpen(const char* name)
{
    return name ? SFileFindOpenArchive(name, nullptr) : 0;
}

bool SFileGetArchiveName(uint64_t handle, char* buffer, size_t size)
{
    Vantrell::Lock::ScopedLock lock(handle);
    if (!lock)
        return false;
    if (!buffer || size == 0)
        return Fail(SFILE_ERROR_INVALID_PARAMETER);
    Vantrell::String::Copy(buffer, lock->name.c_str(), size);
    return true;
}

bool SFileGetArchivePriority(uint64_t handle, int32_t* priority)
{
    TsrArchive* archive = GetArchivePtr(handle, true);
    if (!archive)
        return false;
    if (priority)
        *priority = archive->priority;
    ReleaseArchivePtr(archive);
    return true;
}

uintptr_t SFileGetArchiveContext(uint64_t handle)
{
    TsrArchive* archive = GetArchivePtr(handle, true);
    if (!archive)
        return 0;
    // Acquire here pairs with the release store in SFileSetArchiveContext: whatever a thread wrote
    // before storing a pointer is visible to the thread that reads it. A result of 0 can mean a
    // bad handle or a stored 0.
    const uintptr_t value = archive->context.load(std::memory_order_acquire);
    ReleaseArchivePtr(archive);
    return value;
}

bool SFileSetArchiveContext(uint64_t handle, uintptr_t value)
{
    TsrArchive* archive = GetArchivePtr(handle, true);
    if (!archive)
        return false;
    archive->context.store(value, std::memory_order_release);
    ReleaseArchivePtr(archive);
    return true;
}

bool SFileIsArchiveStreamed(uint64_t handle)
{
    TsrArchive* archive = GetArchivePtr(handle, true);
    if (!archive)
        return false;
    const bool streamed = (archive->openFlags & SFILE_OPEN_STREAMED) != 0;
    ReleaseArchivePtr(archive);
    return streamed;
}

bool SFileGetArchiveFileHandle(uint64_t handle, HSFile** file)
{
    if (!file)
        return Fail(SFILE_ERROR_INVALID_PARAMETER);
    *file = nullptr;
    TsrArchive* archive = GetArchivePtr(handle, true);
    if (!archive)
        return false;
    if (!archive->storage) { // a folder archive has no backing file
        ReleaseArchivePtr(archive);
        return Fail(SFILE_ERROR_FILE_NOT_FOUND);
    }
    *file = HSFile::Wrap(archive->storage->file);
    ReleaseArchivePtr(archive);
    return *file != nullptr || Fail(SFILE_ERROR_NOT_ENOUGH_MEMORY);
}

bool SFileFlushArchiveFile(uint64_t handle)
{
    Vantrell::Lock::ScopedLock lock(handle);
    if (!lock)
        return false;
    if (!FlushArchive(lock.Get()))
        return false;
    // A read-only archive is done at this point. For a writable one the storage is flushed first,
    // and a failure there sets the write error and skips publishing, so a build replaces its
    // target only after its bytes went out.
    return !lock->writable || ((lock->storage->Flush() || Fail(SFILE_ERROR_WRITE)) && PublishBuiltArchive(lock.Get()));
}

bool SFileSyncArchiveFile(uint64_t handle)
{
    Vantrell::Lock::ScopedLock lock(handle);
    if (!lock)
        return false;
    if (!lock->storage)
        return true;
    // File access is guarded by the storage's own `io` mutex, taken after the archive's lock; keep
    // that order.
    Vantrell::Lock::MutexLock(&lock->storage->io);
    const bool synced = lock->storage->file->unit.Sync();
    Vantrell::Lock::MutexUnlock(&lock->storage->io);
    return synced;
}

uint32_t SFileGetArchiveMD5ChunkSize(uint64_t handle)
{
    Vantrell::Lock::ScopedLock lock(handle);
    return lock ? lock->header.chunkSize : 0;
}

bool SFileGetPatchMetadata(uint64_t handle, std::string* text)
{
    Vantrell::Lock::ScopedLock lock(handle);
    if (!lock)
        return false;
    std::string value;
    // The tables may belong to another archive than the handle's, so they are read under their own
    // mutex. The text goes into a local first, leaving `*text` untouched on failure; a null `text`
    // just asks whether metadata exists.
    TsrArchive* tables = TablesOf(lock.Get());
    Vantrell::Lock::MutexLock(&tables->mutex);
    const bool found = GetPatchMetadataText(tables, &value);
    Vantrell::Lock::MutexUnlock(&tables->mutex);
    if (!found)
        return Fail(SFILE_ERROR_FILE_NOT_FOUND);
    if (text)
        *text = std::move(value);
    return true;
}

bool SFileSetPatchMetadata(uint64_t handle, const char* text)
{
    Vantrell::Lock::ScopedLock lock(handle);
    if (!lock)
        return false;
    if (!lock->writable)
        return Fail(SFILE_ERROR_ACCESS_DENIED);
    // Null text is passed on as an empty string of length 0.
    return SetPatchMetadataText(lock.Get(), text ? text : "", text ? std::strlen(text) : 0) ||
           Fail(SFILE_ERROR_INVALID_PARAMETER);
}
