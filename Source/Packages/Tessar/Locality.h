#pragma once
// Where an archive member's bytes lie in the disk file that holds the archive, and whether
// they are present there yet. A streamed archive (open flag 0x8) lies in a partial file whose
// blocks arrive through the streaming layer; every other archive counts as local.
#include "Packages/Streaming/StorageTracker.h"
#include "Packages/Tessar/SFile.h"
#include "System/File.h"

#include <cstdint>
#include <vector>

class HSFile;

namespace System_Tessar {
struct SectorReader;
}

namespace Vantrell::Tessar {

class TsrArchive;

// Range query flag (request 48 on a member file): map a transformed file's range only when its
// sector table is already present, never fetching it.
inline constexpr uint32_t kMapOnlyWhenLocal = 0x1;

// A located member: its stored bytes [position, position + storedSize) in the container, the
// chunk digests right behind them (digestBytes, format 3), and the layer that holds it.
struct ArchiveFileLocation {
    int64_t position = 0;
    uint64_t storedSize = 0;
    uint64_t digestBytes = 0;
    uint64_t fileSize = 0;
    uint32_t flags = 0;
    bool patch = false;                    // a patch entry: its content is built from a chain
    uint64_t archive = 0;                  // the layer the name resolved in
    Vantrell::File::Handle* container = nullptr; // the disk file of that layer (null: none)
};

// Resolves the name in the archive (or with archive 0 in every open archive) and fills its
// location. False for a name not found or a file of a folder archive (it has no container).
bool LocateArchiveFile(uint64_t archive, const char* name, uint16_t locale, ArchiveFileLocation* location);

// One entry that a file's content is built from: the entry the name resolves to and, for a
// patch entry, every level below it down to the base, in the order a patched read searches.
struct FilePiece {
    SFileEntryInfo info;   // empty for a file of a folder archive
    uint64_t layer = 0;    // the archive (or view) that holds it
    int32_t priority = 0;
    bool folder = false;   // a file on disk of a folder archive
};
// False (with the last error) when the name is not found or the chain has no base.
bool ListFilePieces(uint64_t archive, const char* name, uint16_t locale, std::vector<FilePiece>* pieces);
// The piece's location: its container is that of its layer (null for a folder's file).
ArchiveFileLocation LocationOf(const FilePiece& piece);

// The disk file that holds an archive (a view: its parent's); null for one in memory.
Vantrell::File::Handle* ArchiveContainer(const TsrArchive* archive);
// The same for an open archive handle (the handle stays valid while the archive is open).
Vantrell::File::Handle* LayerContainer(uint64_t layer);

// The streaming record of the disk file behind an open file (a member: its archive's file);
// empty when there is none.
Vantrell::Streaming::StorageFileRef GetStorageFileRef(HSFile* file);

// True when streaming is off, the handle is null or not streamed, or the length is 0;
// otherwise whether the backing store holds the whole range.
bool IsFileRangeLocal(Vantrell::File::Handle* handle, int64_t offset, int64_t length);

// 1 when the stored bytes and chunk digests of the file and of every piece of its patch chain
// are present, 0 when some are missing, -1 when the name or a piece cannot be located.
int GetFileLocalAmountInternal(uint64_t archive, const char* name);

// Bytes of chunk digests that n stored bytes have: ceil(n / chunkSize) x 16 (0 without chunks).
uint64_t ChunkDigestBytes(uint32_t chunkSize, int64_t n);

// A range that a fetch of several pieces covers. Seven 32-bit words: the start and the end of
// the range (each low word, then high word), the piece's index, its flags, and the tag that the
// caller groups records by (the layer's slot, for example).
struct RangeRecord {
    uint32_t startLow = 0;
    uint32_t startHigh = 0;
    uint32_t endLow = 0;
    uint32_t endHigh = 0;
    uint32_t index = 0;
    uint32_t flags = 0;
    uint32_t tag = 0;

    int64_t Start() const { return int64_t(uint64_t(startHigh) << 32 | startLow); }
    int64_t End() const { return int64_t(uint64_t(endHigh) << 32 | endLow); }
    static RangeRecord Make(int64_t start, int64_t end, uint32_t index, uint32_t flags, uint32_t tag);
};
struct CoveredRange {
    int64_t start = 0;
    int64_t end = 0; // start == end: nothing covered
};
// The smallest range that holds every non-empty record, and each record's tag once, in the
// order they first appear (appended to `tags`).
void ComputeCoveredRange(CoveredRange* range, std::vector<uint32_t>* tags, const std::vector<RangeRecord>& records);

} // namespace Vantrell::Tessar

// 1 when the open file's stored bytes are present (also when no presence is tracked for it),
// 0 when they are not. For a patched member, every piece of its chain. The second argument is 0.
int SFileGetFileLocalAmount(HSFile* file, uint32_t reserved);
// 1 when presence is not tracked (the streaming switch is clear); otherwise 1 when the named
// file (searched in every open archive, or in the one given) and its chain are all present.
int SFileIsFileNameLocal(const char* name);
int SFileIsFileNameLocal(uint64_t archive, const char* name);
// Whether the stored bytes of the sector the reader is on, and the chunk digests that cover
// them, are present. An empty sector, or an index beyond the table, is local.
bool SFileIsSectorLocal(const System_Tessar::SectorReader* reader);
