#pragma once
// The archive object: one per open archive (or view), reached through its 64-bit handle.
//
// The object lives in a block of the C heap and is reference counted through its handle slot
// (Vantrell::Tessar::GlobalState): the open holds the first reference, GetArchivePtr with the
// add-reference flag takes more, ReleaseArchivePtr drops them, and the last release writes the
// archive's pending changes, runs the destructor and frees the block.
#include "System/Lock.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace Vantrell::Tessar {

class TsrArchive {
public:
    // The recursive mutex that Vantrell::Lock::ScopedLock holds: the object's first member.
    Lock::Mutex mutex;

    // Set by AllocArchiveHandle: serial << 8 | slot index; 0 until then.
    uint64_t handle = 0;
    // Process-wide, never repeated, starting at 1; makes every handle unique.
    const uint64_t serial;

    // Fields read by the callers outside the library (they hold the handle open).
    uint32_t sectorSize = 0;        // chunk size S of the per-chunk MD5s; 0 when none
    uint32_t logicalSectorSize = 0; // U: logical bytes per sector of a transformed file
    uint64_t headerSize = 0;        // H: where file data starts
    uint32_t blockCount = 0;        // B: entries of the block table
    std::string viewFolder;         // empty, or the folder of a view ending with '\\'

    // A new object in a block of the C heap with a fresh serial; null when out of memory.
    static TsrArchive* Create();
    // Writes pending changes (last release) and destroys the object; frees its block.
    static void Destroy(TsrArchive* archive);

    // Writes the changes that the archive's file does not hold yet; true when there are none.
    bool WritePendingChanges();

    // Objects alive in the process, for leak checks.
    static uint32_t LiveCount();

    TsrArchive(const TsrArchive&) = delete;
    TsrArchive& operator=(const TsrArchive&) = delete;

private:
    TsrArchive();
    ~TsrArchive();
};

} // namespace Vantrell::Tessar
