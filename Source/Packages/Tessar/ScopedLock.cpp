/*
 * Keeps reference and mutex paired: the reference is taken before locking and dropped after
 * unlocking, since the last release destroys the mutex along with its archive.
 */
#include "Packages/Tessar/ScopedLock.h"

#include "Packages/Tessar/GlobalState.h"
#include "Packages/Tessar/TsrArchive.h"

namespace Vantrell::Lock {

ScopedLock::ScopedLock(uint64_t handle) : archive_(GetArchivePtr(handle, true)), locked_(1)
{
    if (archive_)
        MutexLock(&archive_->mutex);
}

ScopedLock::~ScopedLock()
{
    Unlock();
}

void ScopedLock::Relock(uint64_t handle)
{
    const bool wasLocked = locked_ != 0;
    if (wasLocked && archive_)
        MutexUnlock(&archive_->mutex);
    ReleaseArchivePtr(archive_);
    archive_ = GetArchivePtr(handle, true);
    if (wasLocked) {
        if (archive_)
            MutexLock(&archive_->mutex);
        locked_ = 1;
    }
}

void ScopedLock::Unlock()
{
    if (locked_) {
        if (archive_)
            MutexUnlock(&archive_->mutex);
        locked_ = 0;
    }
    Tessar::TsrArchive* archive = archive_;
    // Cleared before the release, so the destructor after an explicit Unlock does not drop the
    // same reference twice.
    archive_ = nullptr;
    ReleaseArchivePtr(archive);
}

} // namespace Vantrell::Lock
