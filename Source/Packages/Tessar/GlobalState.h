#pragma once
// The archive library's process-wide state: the 256 handle slots of the open archives, the
// base path for relative archive names, the repair and stand-alone switches, and a set of
// worker threads.
//
// The state is built by the first operation that needs it (a run-once record) and destroyed
// by the "Vantrell::Tessar" module's shutdown, after which the next operation builds it again
// with every slot free and every switch off.
//
// Handles: a slot's index is the handle's low byte, the archive's serial number the bits
// above, so a handle is never reused and a stale one is refused. A slot's claim word is 0 when
// the slot is free and otherwise the number of references to its archive; slots are claimed,
// referenced and released with atomic operations only, so handles may be looked up from any
// thread while others open and close archives.
#include "System/Lock.h"
#include "System/SystemInfo.h"
#include "System/Thread.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Vantrell::Tessar {

class TsrArchive;

inline constexpr uint32_t kHandleSlotCount = 256;

struct HandleSlot {
    std::atomic<uint64_t> handle{0};          // 0 while the slot is free
    std::atomic<TsrArchive*> object{nullptr};
    std::atomic<uint32_t> claim{0};           // 0 free; else references; kSlotClosing while it is emptied
    std::atomic<uint32_t> word{0};            // kSlotHidden once the opener closed the archive
};

inline constexpr uint32_t kSlotClosing = 0x80000000u;
// The archive was closed by its opener but open files keep it alive: its handle still works
// for them, but the walks and the searches by name pass it over.
inline constexpr uint32_t kSlotHidden = 0x1u;

struct GlobalState {
    HandleSlot slots[kHandleSlotCount];
    std::atomic<uint32_t> cursor{0};          // the search for a free slot starts behind it
    System::ApplicationInfo appInfo{};        // directory: the base path of relative archive names
    Lock::Mutex mutex{};                      // guards the base path, the switches and the workers
    std::vector<Thread::Worker*> workers;     // owned
    uint8_t repairDisabled = 0;               // SFileSetRepairDisabled
    uint8_t standaloneMode = 0;               // SetStandaloneMode
    uint8_t streamingEnabled = 0;             // System_Tessar::SetProcessSwitch
};

// Clears the slots and the cursor, the application information record, the switches, and
// makes the mutex and an empty worker set.
void InitGlobalState(GlobalState* state);
// Stops and frees the workers, then destroys the mutex.
void DestroyGlobalState(GlobalState* state);
// The module's shutdown: destroys the state when it was built and resets the run-once record,
// so that the next use builds a fresh one.
void Shutdown();

// The process's state, built on first use.
GlobalState* GetGlobalState();

// The base path (the application record's directory text) into the buffer; false when it
// does not fit or is empty.
bool GetBasePath(char* buffer, size_t size);
// Stores the stand-alone flag under the state's mutex: table checksum mismatches then fail
// instead of being repaired on demand, and archives use the stand-alone repair error handler.
void SetStandaloneMode(bool on);
bool IsStandaloneMode();
bool IsRepairDisabled();
// The process-wide streaming switch: set while streaming runs, so that locality questions are
// asked of the streaming layer; when it is clear every range counts as local.
bool IsStreamingEnabled();

// Takes ownership of a started worker; the state stops and frees it when it is destroyed.
void AdoptWorker(Thread::Worker* worker);

} // namespace Vantrell::Tessar

// Claims a free slot for the archive: from the slot after the cursor, at most 256 slots, a
// slot whose claim word is 0 is taken by compare-and-swap; the object, the claim word 1 and
// the handle (serial << 8 | slot) are stored, the handle also in the archive. The claim is the
// opener's reference. False (last error SFILE_ERROR_TOO_MANY_ARCHIVES) when every slot is taken.
bool AllocArchiveHandle(Vantrell::Tessar::TsrArchive* archive, uint32_t* slotIndex = nullptr);
// The archive of an open handle, or null (last error SFILE_ERROR_INVALID_HANDLE). With addRef
// the caller receives a reference of its own, which it drops with ReleaseArchivePtr; without it
// the pointer is valid only while the caller otherwise keeps the archive open.
Vantrell::Tessar::TsrArchive* GetArchivePtr(uint64_t handle, bool addRef);
// Drops one reference; the last one frees the slot, writes the archive's pending changes and
// destroys it. False for null or an archive that holds no slot.
bool ReleaseArchivePtr(Vantrell::Tessar::TsrArchive* archive);
// The largest open handle below the bound (0: no bound); 0 when there is none. Takes no lock:
// an archive opened or closed during a walk may or may not be visited. Hidden handles (closed
// by their opener, kept alive by open files) are passed over.
uint64_t PreviousArchiveHandle(uint64_t bound);
// Marks the open handle's slot as hidden.
void HideArchiveHandle(uint64_t handle);

uint64_t SFileFindPreviousArchive(uint64_t handle);
// Copies the open handles in slot order into the array (at most length) and returns how many
// it copied; with no array, the number of open archives. Hidden handles are passed over.
uint32_t SFileGetOpenArchiveHandles(uint64_t* handles, uint32_t length);
// The base for relative archive names (cut to 259 bytes); null or "" clears it.
void SFileSetBasePath(const char* path);
// The repair-off switch: files get the plain error handler instead of repair on demand, and a
// table whose MD5 does not match fails instead of being fetched again.
void SFileSetRepairDisabled(uint8_t disabled);

namespace System_Tessar {
// Stores the negation of its argument as the streaming switch, under the state's mutex; the
// streaming start-up passes false.
void SetProcessSwitch(bool off);
} // namespace System_Tessar
