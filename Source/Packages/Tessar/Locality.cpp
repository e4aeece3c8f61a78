/*
 * Answers whether the bytes behind a file, a file name or a single sector are already on local
 * storage. Queries by name list the file's pieces and turn each into a place inside a container
 * file, while queries on an open file work out that place from its entry. Both end in
 * IsFileRangeLocal, which asks the streaming layer and treats anything it cannot ask about as
 * local. Chunk digests lie behind the stored data, so the ranges include them. The file also
 * merges range records into one covering range.
 */
#include "Packages/Tessar/Locality.h"

#include "Packages/Streaming/Filestack_Streaming/Streaming.h"
#include "Packages/Tessar/ArchiveInternal.h"
#include "Packages/Tessar/ArchiveSupport.h"
#include "Packages/Tessar/GlobalState.h"
#include "Packages/Tessar/SFile.h"
#include "Packages/Tessar/SectorReader.h"
#include "Packages/Tessar/TsrArchive.h"

#include <algorithm>

namespace Vantrell::Tessar {

namespace {

// A folder piece has no range in a container, so it counts as local without a query.
bool PieceLocal(const FilePiece& piece)
{
    if (piece.folder)
        return true;
    const ArchiveFileLocation at = LocationOf(piece);
    return IsFileRangeLocal(at.container, at.position, int64_t(at.storedSize + at.digestBytes));
}

} // namespace

Vantrell::File::Handle* ArchiveContainer(const TsrArchive* archive)
{
    // An archive with a parent has its data in the parent's storage. Only one level is followed.
    const TsrArchive* tables = archive && archive->parent ? archive->parent : archive;
    if (!tables || !tables->storage || !tables->storage->file)
        return nullptr;
    return tables->storage->file->unit.file.handle;
}

Vantrell::File::Handle* LayerContainer(uint64_t layer)
{
    TsrArchive* archive = GetArchivePtr(layer, true);
    if (!archive)
        return nullptr;
    // The handle lives as long as the archive's storage; open archives keep theirs.
    Vantrell::File::Handle* handle = ArchiveContainer(archive);
    // The reference is needed only for the lookup. The caller gets a borrowed handle and must not
    // close it.
    ReleaseArchivePtr(archive);
    return handle;
}

ArchiveFileLocation LocationOf(const FilePiece& piece)
{
    ArchiveFileLocation location;
    location.position = int64_t(piece.info.position);
    location.storedSize = piece.info.storedSize;
    // Whatever the extent holds beyond the stored data is digests: extent 1064 with 1000 stored
    // bytes leaves 64.
    location.digestBytes = piece.info.extent - piece.info.storedSize;
    location.fileSize = piece.info.fileSize;
    location.flags = piece.info.flags;
    location.patch = piece.info.patched;
    location.archive = piece.layer;
    location.container = piece.folder ? nullptr : LayerContainer(piece.layer);
    return location;
}

bool LocateArchiveFile(uint64_t archive, const char* name, uint16_t locale, ArchiveFileLocation* location)
{
    if (!name || !location)
        return false;
    std::vector<FilePiece> pieces;
    // A patch entry is located even when its chain is incomplete: the entry itself is there.
    if (!ListFilePieces(archive, name, locale, &pieces) && pieces.empty())
        return false;
    // The first piece stands for the file. A folder has no place in an archive, so it is refused,
    // and location is not written on failure.
    if (pieces.empty() || pieces.front().folder)
        return false;
    *location = LocationOf(pieces.front());
    return true;
}

Vantrell::Streaming::StorageFileRef GetStorageFileRef(HSFile* file)
{
    if (!file || !file->object)
        return {};
    // A member's bytes lie in its archive, so the container's handle is used and not the one in
    // its own unit.
    if (MemberFile* member = AsMember(file))
        return member->archive ? Vantrell::Streaming::StorageOfHandle(ArchiveContainer(member->archive))
                               : Vantrell::Streaming::StorageFileRef{};
    return Vantrell::Streaming::StorageOfHandle(file->object->unit.file.handle);
}

bool IsFileRangeLocal(Vantrell::File::Handle* handle, int64_t offset, int64_t length)
{
    if (!IsStreamingEnabled() || !handle || length == 0)
        return true;
    // Only an answer of exactly 1 counts as local.
    return Vantrell::Streaming::IsFileRangeLocal(handle, offset, length) == 1;
}

// Gives -1 when the name is null or its pieces cannot be listed, 0 as soon as one piece is
// missing, and 1 when all are there.
int GetFileLocalAmountInternal(uint64_t archive, const char* name)
{
    std::vector<FilePiece> pieces;
    if (!name || !ListFilePieces(archive, name, 0, &pieces))
        return -1;
    for (const FilePiece& piece : pieces)
        if (!PieceLocal(piece))
            return 0;
    return 1;
}

uint64_t ChunkDigestBytes(uint32_t chunkSize, int64_t n)
{
    if (chunkSize == 0 || n <= 0)
        return 0;
    // Rounds up, since a partial last chunk has a digest too: 100000 bytes in chunks of 65536 make
    // 2 chunks.
    return (uint64_t(n) + chunkSize - 1) / chunkSize * kChunkDigestSize;
}

// Splits the 64-bit bounds into halves, so 0x100000002 is stored as low 2 and high 1. The unsigned
// cast comes before the shift so that no sign bits are involved.
RangeRecord RangeRecord::Make(int64_t start, int64_t end, uint32_t index, uint32_t flags, uint32_t tag)
{
    RangeRecord record;
    record.startLow = uint32_t(uint64_t(start));
    record.startHigh = uint32_t(uint64_t(start) >> 32);
    record.endLow = uint32_t(uint64_t(end));
    record.endHigh = uint32_t(uint64_t(end) >> 32);
    record.index = index;
    record.flags = flags;
    record.tag = tag;
    return record;
}

// The result is one span from the lowest start to the highest end, gaps included: 0 to 10 and 50
// to 60 give 0 to 60. The tag of an empty record is still collected, but its bounds are ignored.
void ComputeCoveredRange(CoveredRange* range, std::vector<uint32_t>* tags, const std::vector<RangeRecord>& records)
{
    CoveredRange covered;
    bool any = false;
    for (const RangeRecord& record : records) {
        if (tags)
            AppendUnique(*tags, record.tag);
        if (record.End() <= record.Start())
            continue;
        // The first non-empty record replaces the initial bounds, which would otherwise take part
        // in the comparison.
        covered.start = any ? std::min(covered.start, record.Start()) : record.Start();
        covered.end = any ? std::max(covered.end, record.End()) : record.End();
        any = true;
    }
    if (range)
        *range = covered;
}

} // namespace Vantrell::Tessar

using namespace Vantrell::Tessar;

int SFileGetFileLocalAmount(HSFile* file, uint32_t)
{
    if (!file || !file->object)
        return 0;
    MemberFile* member = AsMember(file);
    if (!member)
        return IsFileRangeLocal(file->object->unit.file.handle, 0, IOUnit::GetSize(file)) ? 1 : 0;
    // A chained member is put together from several pieces, so every one is checked by name. A
    // failed listing (-1) becomes 0.
    if (member->chain)
        return GetFileLocalAmountInternal(member->metadataArchive, member->name.c_str()) == 1 ? 1 : 0;
    const int64_t start = member->base + int64_t(member->entry.position);
    const uint64_t extent = member->entry.storedSize + ChunkDigestBytes(member->chunkSize, int64_t(member->entry.storedSize));
    Vantrell::File::Handle* container = member->archive ? ArchiveContainer(member->archive)
                                                        : LayerContainer(member->metadataArchive);
    return IsFileRangeLocal(container, start, int64_t(extent)) ? 1 : 0;
}

int SFileIsFileNameLocal(uint64_t archive, const char* name)
{
    // With streaming off the name is not looked up, so even an unknown name gives 1; with it on,
    // such a name gives 0.
    if (!IsStreamingEnabled())
        return 1;
    return GetFileLocalAmountInternal(archive, name) == 1 ? 1 : 0;
}

int SFileIsFileNameLocal(const char* name)
{
    return SFileIsFileNameLocal(0, name);
}

bool SFileIsSectorLocal(const System_Tessar::SectorReader* reader)
{
    if (!reader || !reader->sectorOffsets || !reader->file)
        return true;
    const uint32_t* e = reader->sectorOffsets;
    // The first sector starts right behind the offset table, so its offset is also the table's
    // size in bytes. A value of 20 means 5 entries: 4 sectors and the end of the last.
    const uint64_t entries = e[0] / 4;
    const uint64_t i = reader->sectorIndex;
    // The index test comes before the offsets are read and keeps i + 1 inside the table. An empty
    // sector needs no data.
    if (entries < 2 || i + 1 >= entries || e[i] >= e[i + 1])
        return true;
    Vantrell::File::Handle* container = nullptr;
    if (auto* member = dynamic_cast<MemberFile*>(reader->file))
        container = member->archive ? ArchiveContainer(member->archive) : LayerContainer(member->metadataArchive);
    else
        container = reader->file->unit.file.handle;
    if (!IsFileRangeLocal(container, reader->base + e[i], int64_t(e[i + 1] - e[i])))
        return false;
    const uint32_t b = reader->checksumBlockSize;
    // The chunk digests lie behind the stored data, whose size is the table's last entry.
    const int64_t table = reader->base + (reader->blockChecksumPosition ? reader->blockChecksumPosition
                                                                        : int64_t(e[entries - 1]));
    // Without a block size there are no digests to check. The zero length makes the answer true,
    // and the divisions below are avoided.
    if (b == 0)
        return IsFileRangeLocal(container, table, 0);
    // Every chunk the sector touches, also when it straddles a chunk boundary.
    const uint64_t first = e[i] / b;
    // Uses the sector's last byte, so a sector that ends on a chunk boundary does not claim the
    // next digest. With b = 65536, offsets 60000 to 70000 touch chunks 0 and 1, hence two digests.
    const uint64_t last = (uint64_t(e[i + 1]) - 1) / b;
    return IsFileRangeLocal(container, table + int64_t(first * kChunkDigestSize),
                            int64_t((last - first + 1) * kChunkDigestSize));
}
