#pragma once
// The archive object: one per open archive (or view), reached through its 64-bit handle.
//
// The object lives in a block of the C heap and is reference counted through its handle slot
// (Vantrell::Tessar::GlobalState): the open holds the first reference, GetArchivePtr with the
// add-reference flag takes more, ReleaseArchivePtr drops them, and the last release writes the
// archive's pending changes, runs the destructor and frees the block.
//
// Everything below the fields read by outside callers is guarded by `mutex`: the tables are
// looked up, changed and written under it.
#include "Packages/Tessar/TsrFormat.h"
#include "System/Lock.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace Vantrell::Tessar {

struct ArchiveStorage;
class SectorReadWriteHandler;

// The 16-byte content digest as a key of the archive's digest index.
struct DigestKey {
    uint8_t bytes[16];
    bool operator==(const DigestKey& other) const;
};
struct DigestKeyHash {
    size_t operator()(const DigestKey& key) const;
};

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

    // ---- Views and folder archives (constant once the handle is published).
    // A view shows the entries of its parent's tables below `viewFolder`, named relative to it;
    // it holds one reference to the parent (always an archive with tables, never a view), its
    // own slot, priority and context. Writes through it go to the parent under the folder.
    TsrArchive* parent = nullptr;
    bool viewWritable = false;
    // A folder archive: the regular files below this folder on disk, read-only ("" otherwise).
    std::string folderRoot;

    // ---- Set when the archive is opened or created, constant afterwards.
    std::string name;               // as the caller gave it
    int32_t priority = 0;
    uint32_t openFlags = 0;
    bool writable = false;
    ArchiveStorage* storage = nullptr; // one reference
    int64_t base = 0;               // the archive's first byte in its file

    // A writable archive's lock: an open file description of its own on the backing file,
    // holding an exclusive flock (-1: none, e.g. in memory). A new archive is built under a
    // temporary name beside its path and renamed over it at the first flush or close; until
    // then `targetLock` holds the lock of the file it replaces.
    int lock = -1;
    int targetLock = -1;
    std::string buildPath;          // the temporary file; empty once renamed (or never)
    std::string targetPath;
    bool discard = false;           // pending changes are dropped, a new archive is not published

    // Read and written without the mutex.
    std::atomic<uintptr_t> context{0};
    std::atomic<bool> closeRequested{false}; // the opener's reference has been given back

    // ---- Tables (guarded by the mutex).
    ArchiveHeader header;
    std::vector<BlockEntry> entries; // B entries; a free entry has flags 0
    std::vector<uint32_t> freeEntries; // free entries to reuse (some may lie past the end)
    std::vector<char> names;         // the name table: each name followed by a zero byte
    HashTable hash{};
    // Stored bytes of the patch metadata and user data tables, carried into every rewrite.
    std::vector<uint8_t> patchMetadata;
    std::vector<uint8_t> userData;
    // Content digest -> entry index, built on the first digest lookup and kept up to date.
    std::unordered_multimap<DigestKey, uint32_t, DigestKeyHash> digestIndex;
    bool digestIndexBuilt = false;
    // Formats 1 and 2: the check value of every U-byte unit of each untransformed entry with data,
    // by block index; loaded from its table on first use (at open when writable).
    std::vector<std::vector<uint32_t>> checkValues;
    uint32_t checkValuesState = 0; // 0 not loaded, 1 loaded, else the error that stopped the load

    // ---- Writing (guarded by the mutex).
    uint32_t ioFlags = 0;
    std::vector<uint16_t> methods;  // empty: the default method
    uint64_t accountedSpace = 0;    // SFileAccountFileSpace
    SectorReadWriteHandler* tailWriter = nullptr; // the writer that appends at the data end
    std::vector<SectorReadWriteHandler*> waitingWriters; // finished in memory, placed when the tail frees
    uint32_t openWriters = 0;
    bool dirty = false;             // the tables in memory differ from those on disk
    // The end of what the newest header on disk names. Nothing below it is written again until
    // a new header has replaced that one, so a crash at any write leaves a valid archive.
    uint64_t diskEnd = 0;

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
