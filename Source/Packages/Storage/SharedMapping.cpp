/*
 * Attaches processes to a named shared memory object whose header holds a lock word, an attachment
 * count and a table of pids with start times, followed by page-aligned data. Attach opens or
 * creates the object, drops slots of dead processes, takes a slot for this process and reports
 * whether it is the first user. Detach undoes that and removes the name once no live process is
 * left. Changes to the slot table happen under a flock on the object's descriptor, while a
 * mutex-guarded map counts the attachments inside this process. The flock comes first, then the
 * header changes, and the unmapping last.
 */
#include "Packages/Storage/Bitfield.h"

#include "System/PathKey.h"
#include "System/Process.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Vantrell::Storage {

namespace {

size_t PageSize()
{
    static const size_t page = [] {
        const long value = ::sysconf(_SC_PAGESIZE);
        return value > 0 ? size_t(value) : size_t(4096);
    }();
    return page;
}

// With a 4096-byte unit, 5000 becomes (5000 + 4095) / 4096 = 2 units, so 8192; an exact multiple
// stays as it is.
size_t RoundUp(size_t value, size_t unit) { return (value + unit - 1) / unit * unit; }

// Attachments of this process per object name: a process keeps its slot until its last
// attachment goes.
std::mutex gCountsMutex;
std::map<std::string, int32_t> gProcessAttachments;

int32_t LocalAttachments(const std::string& name)
{
    std::lock_guard<std::mutex> guard(gCountsMutex);
    auto found = gProcessAttachments.find(name);
    return found == gProcessAttachments.end() ? 0 : found->second;
}

// Returns the new count. An entry that falls to zero or below is erased, so the map holds positive
// counts only and an extra decrement leaves nothing negative behind.
int32_t AddLocalAttachment(const std::string& name, int32_t delta)
{
    std::lock_guard<std::mutex> guard(gCountsMutex);
    int32_t& count = gProcessAttachments[name];
    count += delta;
    if (count <= 0) {
        gProcessAttachments.erase(name);
        return 0;
    }
    return count;
}

// A signal can interrupt the wait for the lock, so EINTR starts it again; other errors go back to
// the caller. flock belongs to the open file description, so two attachments in one process, each
// with its own shm_open, exclude each other as well.
int LockDescriptor(int descriptor, int operation)
{
    int result;
    do {
        result = ::flock(descriptor, operation);
    } while (result != 0 && errno == EINTR);
    return result;
}

} // namespace

struct SharedMappingOps {
    static std::atomic_ref<int32_t> Word(int32_t* word) { return std::atomic_ref<int32_t>(*word); }

    // True when the process in slot i is still the one that took it.
    static bool SlotIsLive(const SharedMapping& mapping, uint32_t i)
    {
        const int32_t pid = Word(&mapping.Slots()[i]).load();
        if (pid <= 0)
            return false;
        if (pid == Process::GetCurrentProcessId())
            return true;
        // An existing pid is not proof enough, because the system reuses pids: the start time must
        // match the recorded one too. A recorded 0 offers nothing to compare, so the pid alone
        // decides.
        if (!Process::Exists(pid))
            return false;
        const uint64_t recorded = std::atomic_ref<uint64_t>(mapping.StartTimes()[i]).load();
        return recorded == 0 || uint64_t(Process::GetStartTime(pid)) == recorded;
    }

    static void ClearSlot(const SharedMapping& mapping, uint32_t i)
    {
        Word(&mapping.Slots()[i]).store(0);
        std::atomic_ref<uint64_t>(mapping.StartTimes()[i]).store(0);
    }

    // Opens, sizes and maps the object once. 1 done, 0 failure, -1 damaged (the caller
    // removes the name and tries again once). The object's flock is held on success.
    static int OpenObject(SharedMapping* mapping)
    {
        const size_t header = SharedMapping::HeaderSize();
        const size_t total = header + mapping->bytes_;
        // Another round is needed only when the name changed while we waited for the flock; eight
        // such losses count as failure.
        for (int tries = 0; tries < 8; ++tries) {
            const int descriptor = ::shm_open(mapping->name_.c_str(), O_RDWR | O_CREAT, 0600);
            if (descriptor < 0)
                return 0;
            if (LockDescriptor(descriptor, LOCK_EX) != 0) {
                ::close(descriptor);
                return 0;
            }
            struct stat st;
            if (::fstat(descriptor, &st) != 0) {
                ::close(descriptor);
                return 0;
            }
            // An object of another user, or one that others may write, is not ours to trust.
            if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
                ::close(descriptor);
                return 0;
            }
            // The name may have been removed by a last detacher between our open and our
            // lock: then this object is orphaned and a fresh one must be made.
            const int check = ::shm_open(mapping->name_.c_str(), O_RDWR, 0600);
            struct stat current;
            const bool same = check >= 0 && ::fstat(check, &current) == 0 && current.st_ino == st.st_ino &&
                              current.st_dev == st.st_dev;
            if (check >= 0)
                ::close(check);
            if (!same) {
                ::close(descriptor);
                continue;
            }
            // From here the mapping owns the descriptor, so the later failure returns leave
            // closing it, and with it the flock, to Unmap or Release.
            mapping->descriptor_ = descriptor;
            // Size 0 means that nobody has set the object up yet. ftruncate fills it with zeros,
            // which reads as an unlocked header with no attachments and empty slots.
            if (st.st_size == 0) {
                if (::ftruncate(descriptor, off_t(total)) != 0)
                    return 0;
            } else if (size_t(st.st_size) != total) {
                return -1;
            }
            void* head = ::mmap(nullptr, header, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
            if (head == MAP_FAILED)
                return 0;
            mapping->header_ = static_cast<uint8_t*>(head);
            mapping->headerLength_ = header;
            // mmap refuses a length of zero, so an empty object still maps one page.
            const size_t dataLength = RoundUp(mapping->bytes_ ? mapping->bytes_ : 1, PageSize());
            void* data = ::mmap(nullptr, dataLength, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, off_t(header));
            if (data == MAP_FAILED)
                return 0;
            mapping->data_ = static_cast<uint8_t*>(data);
            mapping->dataLength_ = dataLength;
            return mapping->HeaderIsSound() ? 1 : -1;
        }
        return 0;
    }

    // Closing the descriptor also drops the flock. The name and byte count stay, so OpenObject can
    // fill the same mapping again.
    static void Unmap(SharedMapping* mapping)
    {
        if (mapping->data_)
            ::munmap(mapping->data_, mapping->dataLength_);
        if (mapping->header_)
            ::munmap(mapping->header_, mapping->headerLength_);
        if (mapping->descriptor_ >= 0)
            ::close(mapping->descriptor_);
        mapping->data_ = mapping->header_ = nullptr;
        mapping->descriptor_ = -1;
    }
};

// Rounded to whole pages because the data is mapped at this file offset, and mmap accepts only
// multiples of the page size.
size_t SharedMapping::HeaderSize() { return RoundUp(kStartTimesOffset + kSlotCount * 8, PageSize()); }

// Only negative values count as damage. A positive lock word passes, since a holder that died
// leaves its pid there although the kernel has released its flock.
bool SharedMapping::HeaderIsSound() const
{
    if (SharedMappingOps::Word(LockWord()).load() < 0 || SharedMappingOps::Word(AttachCount()).load() < 0)
        return false;
    for (uint32_t i = 0; i < kSlotCount; ++i)
        if (SharedMappingOps::Word(&Slots()[i]).load() < 0)
            return false;
    return true;
}

// Returns 0 on failure, 1 when this is the only attachment in use, so the contents are new or left
// over, and 2 when it joins others. A result of 1 does not clear the data.
int SharedMapping::Attach(const char* path, uint32_t bytes, SharedMapping** out)
{
    if (!path || !out)
        return 0;
    *out = nullptr;
    auto* mapping = new SharedMapping;
    mapping->name_ = "/" + String::MakePathKey(path, bytes);
    mapping->bytes_ = bytes;
    int opened = SharedMappingOps::OpenObject(mapping);
    if (opened < 0) {
        // A damaged object is removed and made anew, once.
        ::shm_unlink(mapping->name_.c_str());
        // The name was removed with the flock still held, so an opener waiting on the old object
        // finds the mismatch and retries.
        SharedMappingOps::Unmap(mapping);
        opened = SharedMappingOps::OpenObject(mapping);
    }
    if (opened != 1) {
        Release(mapping);
        return 0;
    }
    // The object's flock is held from here on.
    const int32_t pid = Process::GetCurrentProcessId();
    SharedMappingOps::Word(mapping->LockWord()).store(pid);

    int32_t live = 0;
    int32_t freeSlot = -1;
    bool present = false;
    // Dead slots are cleared and become free. With slots empty, dead, live of another process, the
    // scan ends with live = 1 and freeSlot = 1; taking that slot makes live 2.
    for (uint32_t i = 0; i < kSlotCount; ++i) {
        const int32_t slot = SharedMappingOps::Word(&mapping->Slots()[i]).load();
        if (slot != 0 && !SharedMappingOps::SlotIsLive(*mapping, i)) {
            SharedMappingOps::ClearSlot(*mapping, i);
        } else if (slot != 0) {
            ++live;
            if (slot == pid)
                present = true;
            continue;
        }
        freeSlot = int32_t(i);
    }
    bool ok = true;
    if (!present) {
        // A full table of live processes makes the attach fail, with the attachment count
        // untouched.
        if (freeSlot < 0) {
            ok = false;
        } else {
            SharedMappingOps::Word(&mapping->Slots()[freeSlot]).store(pid);
            std::atomic_ref<uint64_t>(mapping->StartTimes()[freeSlot]).store(uint64_t(Process::GetStartTime(pid)));
            ++live;
        }
    }
    int result = 2;
    // The local count matters because a process has one slot however often it attaches: a second
    // attach here also sees live == 1, but must get 2 and keep the count.
    if (ok && live == 1 && LocalAttachments(mapping->name_) == 0) {
        // Nobody else uses the object: whatever it holds is left over from the dead.
        SharedMappingOps::Word(mapping->AttachCount()).store(0);
        result = 1;
    }
    if (ok) {
        SharedMappingOps::Word(mapping->AttachCount()).fetch_add(1);
        AddLocalAttachment(mapping->name_, 1);
    }
    // Cleared before the flock goes, or it could wipe the pid of the next holder.
    SharedMappingOps::Word(mapping->LockWord()).store(0);
    LockDescriptor(mapping->descriptor_, LOCK_UN);
    if (!ok) {
        Release(mapping);
        return 0;
    }
    *out = mapping;
    return result;
}

// Frees the mapping whether or not the header lock was obtained; without it, only the local count
// is lowered and the shared header stays untouched.
bool SharedMapping::Detach(void* object)
{
    auto* mapping = static_cast<SharedMapping*>(object);
    if (!mapping)
        return false;
    Lock::InterprocessLock lock;
    const int32_t pid = Process::GetCurrentProcessId();
    if (Lock::InterprocessLock::Acquire(&lock, pid, mapping)) {
        auto count = SharedMappingOps::Word(mapping->AttachCount());
        // Stays at zero or above, because HeaderIsSound takes a negative count for damage.
        if (count.load() > 0)
            count.fetch_sub(1);
        if (AddLocalAttachment(mapping->name_, -1) == 0) {
            int32_t live = 0;
            for (uint32_t i = 0; i < kSlotCount; ++i) {
                const int32_t slot = SharedMappingOps::Word(&mapping->Slots()[i]).load();
                if (slot == 0)
                    continue;
                if (slot == pid || !SharedMappingOps::SlotIsLive(*mapping, i))
                    SharedMappingOps::ClearSlot(*mapping, i);
                else
                    ++live;
            }
            // Unlinking under the flock lets a waiting Attach see that its object lost the name.
            // Existing maps remain valid until released.
            if (live == 0)
                ::shm_unlink(mapping->name_.c_str());
        }
        // Must come before Release, which deletes the mapping that the lock points to.
        lock.ReleaseLock();
    } else {
        AddLocalAttachment(mapping->name_, -1);
    }
    return Release(mapping);
}

// Waits until the flock is granted; the word merely records the holder. Nested calls are not
// counted, so the first UnlockHeader drops the lock.
bool SharedMapping::LockHeader(int32_t pid)
{
    if (descriptor_ < 0 || !header_ || LockDescriptor(descriptor_, LOCK_EX) != 0)
        return false;
    SharedMappingOps::Word(LockWord()).store(pid);
    return true;
}

void SharedMapping::UnlockHeader()
{
    if (descriptor_ < 0 || !header_)
        return;
    SharedMappingOps::Word(LockWord()).store(0);
    LockDescriptor(descriptor_, LOCK_UN);
}

// Carries on after a failed step, so the object is deleted in any case and false only reports the
// failure. Slots and counts are left alone; Detach settles those first.
bool SharedMapping::Release(SharedMapping* mapping)
{
    if (!mapping)
        return false;
    bool ok = true;
    if (mapping->data_ && ::munmap(mapping->data_, mapping->dataLength_) != 0)
        ok = false;
    if (mapping->header_ && ::munmap(mapping->header_, mapping->headerLength_) != 0)
        ok = false;
    if (mapping->descriptor_ >= 0 && ::close(mapping->descriptor_) != 0)
        ok = false;
    delete mapping;
    return ok;
}

} // namespace Vantrell::Storage

namespace Vantrell::Lock {

// The lock is filled in only on success and keeps a plain pointer, so the mapping must outlive it
// until ReleaseLock.
bool InterprocessLock::Acquire(InterprocessLock* lock, int32_t pid, Storage::SharedMapping* mapping)
{
    if (!lock || !mapping || !mapping->LockHeader(pid))
        return false;
    lock->pid_ = pid;
    lock->mapping_ = mapping;
    return true;
}

// Clearing the pointer makes a second call do nothing.
void InterprocessLock::ReleaseLock()
{
    if (mapping_)
        mapping_->UnlockHeader();
    mapping_ = nullptr;
    pid_ = 0;
}

} // namespace Vantrell::Lock
