#include "Packages/Tessar/TsrArchive.h"

#include "Packages/Tessar/ArchiveInternal.h"
#include "Packages/Tessar/GlobalState.h"

#include "Packages/Tessar/SFileErrors.h"
#include "System/Memory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>

namespace Vantrell::Tessar {

namespace {
std::atomic<uint64_t> gNextSerial{1};
std::atomic<uint32_t> gLiveCount{0};
} // namespace

TsrArchive::TsrArchive() : serial(gNextSerial.fetch_add(1, std::memory_order_relaxed))
{
    Lock::MutexInit(&mutex);
    gLiveCount.fetch_add(1, std::memory_order_relaxed);
}

TsrArchive::~TsrArchive()
{
    HashTable::Release(&hash);
    if (storage)
        storage->Release();
    if (!buildPath.empty())
        ::unlink(buildPath.c_str()); // never published
    if (lock >= 0)
        ::close(lock);
    if (targetLock >= 0)
        ::close(targetLock);
    if (parent)
        ReleaseArchivePtr(parent);
    Lock::MutexDestroy(&mutex);
    gLiveCount.fetch_sub(1, std::memory_order_relaxed);
}

TsrArchive* TsrArchive::Create()
{
    void* block = Memory::Allocate(sizeof(TsrArchive), Memory::kZeroFill);
    if (!block)
        return nullptr;
    return new (block) TsrArchive;
}

void TsrArchive::Destroy(TsrArchive* archive)
{
    if (!archive)
        return;
    archive->WritePendingChanges();
    archive->~TsrArchive();
    Memory::Free(archive);
}

bool TsrArchive::WritePendingChanges()
{
    Lock::MutexLock(&mutex);
    const bool written = discard || (FlushArchive(this) && PublishBuiltArchive(this));
    Lock::MutexUnlock(&mutex);
    return written;
}

namespace {

// The folder part of a path ("." when it has none).
std::string FolderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// An exclusive flock on a new open file description of the same file, so that two handles of
// one process conflict as two processes do. -1 when the file cannot be reopened, -2 when
// another writer holds the lock.
int LockDescriptor(int descriptor)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", descriptor);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        return error == EWOULDBLOCK ? -2 : -1;
    }
    return fd;
}

} // namespace

int LockPath(const char* path)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return -1;
    const int lock = LockDescriptor(fd);
    ::close(fd);
    return lock;
}

uint32_t LockArchiveFile(TsrArchive* archive)
{
    const System_Tessar::FileRecord& record = archive->storage->file->unit.file;
    if (!record.handle || record.handle->descriptor < 0)
        return 0; // a file in memory or inside another file: no other process reaches it
    const int fd = LockDescriptor(record.handle->descriptor);
    if (fd == -2)
        return SFILE_ERROR_ARCHIVE_LOCKED;
    archive->lock = fd;
    return 0;
}

bool PublishBuiltArchive(TsrArchive* archive)
{
    if (archive->buildPath.empty())
        return true;
    if (!archive->storage->Flush() || ::rename(archive->buildPath.c_str(), archive->targetPath.c_str()) != 0) {
        SFileSetLastError(SFILE_ERROR_WRITE);
        return false;
    }
    archive->buildPath.clear();
    // The new name reaches the disk with the folder.
    const int folder = ::open(FolderOf(archive->targetPath).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
    if (archive->targetLock >= 0) {
        ::close(archive->targetLock);
        archive->targetLock = -1;
    }
    return true;
}

uint32_t TsrArchive::LiveCount()
{
    return gLiveCount.load(std::memory_order_relaxed);
}

} // namespace Vantrell::Tessar
