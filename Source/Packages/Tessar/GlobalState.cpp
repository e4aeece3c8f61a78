/*
 * Holds the archive library's process-wide record and turns open archives into numeric handles.
 * Code here reaches the record through GetGlobalState, which builds it on first use; Shutdown
 * takes it down in place so that a later use can build it again. An archive enters a slot through
 * AllocArchiveHandle, is found again by GetArchivePtr and leaves when the last reference is
 * dropped, which also destroys it. Slots change by atomic operations alone, while the base path,
 * the switches and the worker list are touched under the record's mutex.
 */
#include "Packages/Tessar/GlobalState.h"

#include "Packages/Tessar/OggToWav.h"
#include "Packages/Tessar/SFileErrors.h"
#include "Packages/Tessar/TsrArchive.h"
#include "Packages/Util/Patch/Patch.h"
#include "System/Strings.h"
#include "System/Using.h"

namespace Vantrell::Tessar {

namespace {

// GetGlobalState and Shutdown both test its done word; Shutdown clears the record so that
// BuildState can run again.
Lock::OnceFlag gStateOnce;

// Lives for the whole process; Init and Destroy set it up and take it down in place.
GlobalState& StateRecord()
{
    // Allocated once and not deleted, so no static destructor takes the record away while other
    // static objects are still being torn down.
    static GlobalState* state = new GlobalState;
    return *state;
}

void BuildState(void* record)
{
    InitGlobalState(static_cast<GlobalState*>(record));
}

// The module: the archive library uses memory, files, thread-local storage and its I/O stack
// manager; its declaration also records that thread-local storage uses memory.
struct TessarModuleDeclaration {
    // Being a member, this is initialised before the constructor body, so the module and its
    // Shutdown are handed over before the dependencies are added.
    Using::ScopedUse use{"Vantrell::Tessar", Shutdown};
    TessarModuleDeclaration()
    {
        Using::AddDependency("Vantrell::Tessar", "Vantrell::Memory");
        Using::AddDependency("Vantrell::Tessar", "Vantrell::File");
        Using::AddDependency("Vantrell::Tessar", "Vantrell::ThreadLocalStorage");
        Using::AddDependency("Vantrell::Tessar", "System_Tessar::IOStackManager");
        Using::AddDependency("Vantrell::ThreadLocalStorage", "Vantrell::Memory");
        // The patch library sits below this one (patch entries apply through it), so its "CPOG"
        // transform gets the Ogg decoding core from here rather than linking up to it.
        Patch::SetOggDecoder(DecodeOggToWav);
    }
};

// A namespace-scope object, so the declaration and the decoder registration happen during static
// initialisation.
TessarModuleDeclaration gTessarModule;

} // namespace

// The same memory is set up again after a shutdown, so each field is reset explicitly instead of
// relying on its initialiser. Relaxed stores are enough because other threads get here through the
// run-once record, which publishes the result.
void InitGlobalState(GlobalState* state)
{
    for (HandleSlot& slot : state->slots) {
        slot.handle.store(0, std::memory_order_relaxed);
        slot.object.store(nullptr, std::memory_order_relaxed);
        slot.claim.store(0, std::memory_order_relaxed);
        slot.word.store(0, std::memory_order_relaxed);
    }
    state->cursor.store(0, std::memory_order_relaxed);
    System::InitApplicationInfo(&state->appInfo);
    Lock::MutexInit(&state->mutex);
    state->workers.clear();
    state->repairDisabled = 0;
    state->standaloneMode = 0;
    state->streamingEnabled = 0;
}

// The workers are swapped out under the mutex but stopped without it: a worker that is still
// running may read a switch, which needs that same mutex. The mutex goes last for the same reason.
void DestroyGlobalState(GlobalState* state)
{
    std::vector<Thread::Worker*> workers;
    Vantrell::Lock::MutexLock(&state->mutex);
    workers.swap(state->workers);
    Vantrell::Lock::MutexUnlock(&state->mutex);
    for (Thread::Worker* worker : workers) {
        worker->Stop();
        delete worker;
    }
    Lock::MutexDestroy(&state->mutex);
}

void Shutdown()
{
    // A state that was not built is left alone; going through GetGlobalState here would build one
    // only to destroy it.
    if (!gStateOnce.done.load(std::memory_order_acquire))
        return;
    DestroyGlobalState(&StateRecord());
    // The done word is cleared before the release store to entries, so a thread that acquires the
    // cleared entries also sees done cleared.
    gStateOnce.done.store(0, std::memory_order_relaxed);
    gStateOnce.entries.store(0, std::memory_order_release);
}

GlobalState* GetGlobalState()
{
    GlobalState* state = &StateRecord();
    // The acquire load keeps the usual path free of the run-once call and makes the finished
    // record visible to this thread.
    if (!gStateOnce.done.load(std::memory_order_acquire))
        Lock::CallOnce(&gStateOnce, BuildState, state);
    return state;
}

bool GetBasePath(char* buffer, size_t size)
{
    if (!buffer || size == 0)
        return false;
    GlobalState* state = GetGlobalState();
    Vantrell::Lock::MutexLock(&state->mutex);
    const size_t length = String::Length(state->appInfo.directory);
    // Strictly less, to leave room for the terminator: a 10-character path needs a buffer of 11.
    // When it does not fit, the buffer is left untouched.
    const bool fits = length != 0 && length < size;
    if (fits)
        String::Copy(buffer, state->appInfo.directory, size);
    Vantrell::Lock::MutexUnlock(&state->mutex);
    return fits;
}

namespace {

// The member pointer selects the switch, so the locking is written once for them.
void StoreSwitch(uint8_t GlobalState::*field, uint8_t value)
{
    GlobalState* state = GetGlobalState();
    Vantrell::Lock::MutexLock(&state->mutex);
    state->*field = value;
    Vantrell::Lock::MutexUnlock(&state->mutex);
}

bool ReadSwitch(uint8_t GlobalState::*field)
{
    GlobalState* state = GetGlobalState();
    Vantrell::Lock::MutexLock(&state->mutex);
    // Any nonzero byte counts as on, which matters because SFileSetRepairDisabled stores its
    // argument unchanged.
    const bool on = state->*field != 0;
    Vantrell::Lock::MutexUnlock(&state->mutex);
    return on;
}

} // namespace

void SetStandaloneMode(bool on)
{
    StoreSwitch(&GlobalState::standaloneMode, on ? 1 : 0);
}

bool IsStandaloneMode()
{
    return ReadSwitch(&GlobalState::standaloneMode);
}

bool IsRepairDisabled()
{
    return ReadSwitch(&GlobalState::repairDisabled);
}

bool IsStreamingEnabled()
{
    return ReadSwitch(&GlobalState::streamingEnabled);
}

// Hand a worker over once only: DestroyGlobalState deletes each pointer in the list, so a
// duplicate would be deleted twice.
void AdoptWorker(Thread::Worker* worker)
{
    if (!worker)
        return;
    GlobalState* state = GetGlobalState();
    Vantrell::Lock::MutexLock(&state->mutex);
    state->workers.push_back(worker);
    Vantrell::Lock::MutexUnlock(&state->mutex);
}

} // namespace Vantrell::Tessar

using Vantrell::Tessar::GetGlobalState;
using Vantrell::Tessar::GlobalState;
using Vantrell::Tessar::HandleSlot;
using Vantrell::Tessar::kHandleSlotCount;
using Vantrell::Tessar::kSlotClosing;
using Vantrell::Tessar::kSlotHidden;
using Vantrell::Tessar::TsrArchive;

namespace {

// Drops one reference held on the slot's archive. The last one marks the slot as closing,
// clears its handle and object, frees it for new claims and only then destroys the archive,
// so that no lookup can reach an archive that is going away.
bool ReleaseSlotReference(HandleSlot& slot)
{
    uint32_t claim = slot.claim.load(std::memory_order_acquire);
    // A failed exchange reloads claim, so the tests for a free or closing slot are repeated on the
    // fresh value. A claim of 3 becomes 2 and the call is done; a claim of 1 becomes kSlotClosing.
    for (;;) {
        if (claim == 0 || (claim & kSlotClosing))
            return false;
        // Going to kSlotClosing instead of 0 keeps the slot out of reach while it is emptied:
        // AllocArchiveHandle takes only a claim of 0, and GetArchivePtr refuses to add a reference
        // to a closing one.
        const uint32_t next = claim == 1 ? kSlotClosing : claim - 1;
        if (slot.claim.compare_exchange_weak(claim, next, std::memory_order_acq_rel))
            break;
    }
    // After a successful exchange claim still holds the count from before it, so 1 means this call
    // dropped the last reference.
    if (claim != 1)
        return true;
    TsrArchive* archive = slot.object.exchange(nullptr, std::memory_order_acq_rel);
    slot.handle.store(0, std::memory_order_release);
    slot.word.store(0, std::memory_order_release);
    // Must be the last store to the slot. Once the claim is 0 another thread may fill the slot,
    // and a later clear would wipe out its handle or object.
    slot.claim.store(0, std::memory_order_release);
    TsrArchive::Destroy(archive);
    return true;
}

} // namespace

bool AllocArchiveHandle(TsrArchive* archive, uint32_t* slotIndex)
{
    if (!archive) {
        SFileSetLastError(SFILE_ERROR_INVALID_PARAMETER);
        return false;
    }
    GlobalState* state = GetGlobalState();
    const uint32_t start = state->cursor.load(std::memory_order_relaxed);
    for (uint32_t step = 1; step <= kHandleSlotCount; ++step) {
        // Steps run from 1 to 256, so the slot at the cursor is tried last. With the cursor at 255
        // the first index tried is 0.
        const uint32_t index = (start + step) % kHandleSlotCount;
        HandleSlot& slot = state->slots[index];
        uint32_t expected = 0;
        // The plain load skips taken slots cheaply; the exchange decides between threads that want
        // the same free slot.
        if (slot.claim.load(std::memory_order_relaxed) != 0 ||
            !slot.claim.compare_exchange_strong(expected, 1, std::memory_order_acq_rel))
            continue;
        // With serial 5 and slot 3 the handle is 5 * 256 + 3 = 1283, and 1283 % 256 leads back to
        // slot 3.
        const uint64_t handle = archive->serial << 8 | index;
        archive->handle = handle;
        slot.word.store(0, std::memory_order_relaxed);
        slot.object.store(archive, std::memory_order_release);
        // Stored after the object, so a lookup that sees this handle also sees the archive behind
        // it.
        slot.handle.store(handle, std::memory_order_release);
        state->cursor.store(index, std::memory_order_relaxed);
        if (slotIndex)
            *slotIndex = index;
        return true;
    }
    SFileSetLastError(SFILE_ERROR_TOO_MANY_ARCHIVES);
    return false;
}

TsrArchive* GetArchivePtr(uint64_t handle, bool addRef)
{
    GlobalState* state = GetGlobalState();
    HandleSlot& slot = state->slots[handle % kHandleSlotCount];
    // The slot index alone proves nothing, since a later archive may sit in the same slot; the
    // whole handle has to match.
    if (handle == 0 || slot.handle.load(std::memory_order_acquire) != handle) {
        SFileSetLastError(SFILE_ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!addRef) {
        TsrArchive* archive = slot.object.load(std::memory_order_acquire);
        if (!archive)
            SFileSetLastError(SFILE_ERROR_INVALID_HANDLE);
        return archive;
    }
    uint32_t claim = slot.claim.load(std::memory_order_acquire);
    for (;;) {
        if (claim == 0 || (claim & kSlotClosing) || slot.handle.load(std::memory_order_acquire) != handle) {
            SFileSetLastError(SFILE_ERROR_INVALID_HANDLE);
            return nullptr;
        }
        // Succeeds only while the claim is still the value just tested, so a slot that has dropped
        // to 0 or is closing cannot be revived by an increment.
        if (slot.claim.compare_exchange_weak(claim, claim + 1, std::memory_order_acq_rel))
            break;
    }
    // The reference is on whatever archive holds the slot now. If the slot was emptied and
    // claimed again between the handle test and the increment, give that reference back.
    TsrArchive* archive = slot.object.load(std::memory_order_acquire);
    if (!archive || slot.handle.load(std::memory_order_acquire) != handle) {
        ReleaseSlotReference(slot);
        SFileSetLastError(SFILE_ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return archive;
}

// The archive is read before anything is checked in its slot, so the caller must still hold the
// reference it is dropping.
bool ReleaseArchivePtr(TsrArchive* archive)
{
    if (!archive || archive->handle == 0)
        return false;
    HandleSlot& slot = GetGlobalState()->slots[archive->handle % kHandleSlotCount];
    if (slot.object.load(std::memory_order_acquire) != archive)
        return false;
    return ReleaseSlotReference(slot);
}

// Start a walk with 0 and pass each result back in. With 700, 1283 and 2050 open the answers are
// 2050, 1283, 700 and then 0. The serial is in the high bits, so higher serials come first.
uint64_t PreviousArchiveHandle(uint64_t bound)
{
    GlobalState* state = GetGlobalState();
    if (bound == 0)
        bound = UINT64_MAX;
    uint64_t best = 0;
    for (const HandleSlot& slot : state->slots) {
        const uint64_t handle = slot.handle.load(std::memory_order_acquire);
        if (handle != 0 && handle < bound && handle > best && !(slot.word.load(std::memory_order_acquire) & kSlotHidden))
            best = handle;
    }
    return best;
}

void HideArchiveHandle(uint64_t handle)
{
    HandleSlot& slot = GetGlobalState()->slots[handle % kHandleSlotCount];
    // The claim is not changed, and GetArchivePtr does not look at the word, so references stay
    // valid and the handle can still be looked up.
    if (handle != 0 && slot.handle.load(std::memory_order_acquire) == handle)
        slot.word.fetch_or(kSlotHidden, std::memory_order_acq_rel);
}

uint64_t SFileFindPreviousArchive(uint64_t handle)
{
    return PreviousArchiveHandle(handle);
}

uint32_t SFileGetOpenArchiveHandles(uint64_t* handles, uint32_t length)
{
    GlobalState* state = GetGlobalState();
    uint32_t count = 0;
    for (const HandleSlot& slot : state->slots) {
        const uint64_t handle = slot.handle.load(std::memory_order_acquire);
        if (handle == 0 || (slot.word.load(std::memory_order_acquire) & kSlotHidden))
            continue;
        // Without an array the length is ignored and the whole table is counted; with one, the
        // walk stops as soon as the array is full.
        if (handles) {
            if (count == length)
                break;
            handles[count] = handle;
        }
        ++count;
    }
    return count;
}

void SFileSetBasePath(const char* path)
{
    GlobalState* state = GetGlobalState();
    Vantrell::Lock::MutexLock(&state->mutex);
    Vantrell::String::Copy(state->appInfo.directory, path, sizeof state->appInfo.directory);
    Vantrell::Lock::MutexUnlock(&state->mutex);
}

void SFileSetRepairDisabled(uint8_t disabled)
{
    GlobalState* state = GetGlobalState();
    Vantrell::Lock::MutexLock(&state->mutex);
    state->repairDisabled = disabled;
    Vantrell::Lock::MutexUnlock(&state->mutex);
}

namespace System_Tessar {

void SetProcessSwitch(bool off)
{
    GlobalState* state = GetGlobalState();
    Vantrell::Lock::MutexLock(&state->mutex);
    state->streamingEnabled = off ? 0 : 1;
    Vantrell::Lock::MutexUnlock(&state->mutex);
}

} // namespace System_Tessar
