#pragma once
// The archive guard: looks an archive object up by its 64-bit handle, takes a reference to it
// and holds its recursive mutex. It lives with the archive library (it needs the handle slots)
// but keeps its place in the lock namespace.
#include <cstdint>

namespace Vantrell::Tessar {
class TsrArchive;
}

namespace Vantrell::Lock {

class ScopedLock {
public:
    // Looks the handle up with GetArchivePtr (taking a reference) and locks the object's mutex
    // when there is one. In either case the guard counts as locked.
    explicit ScopedLock(uint64_t handle);
    // Unlock.
    ~ScopedLock();
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

    // Unlocks and releases the current object (when locked), looks the new handle up the same
    // way and, when the guard was locked, locks the new object and counts as locked again.
    void Relock(uint64_t handle);
    // When locked, unlocks the object's mutex and clears the flag; then drops the reference.
    void Unlock();

    // The archive, null when the handle was not valid.
    Tessar::TsrArchive* Get() const { return archive_; }
    Tessar::TsrArchive* operator->() const { return archive_; }
    explicit operator bool() const { return archive_ != nullptr; }
    bool IsLocked() const { return locked_ != 0; }

private:
    Tessar::TsrArchive* archive_ = nullptr;
    uint8_t locked_ = 0;
};

} // namespace Vantrell::Lock
