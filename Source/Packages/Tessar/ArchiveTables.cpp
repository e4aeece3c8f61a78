// The tables of an open archive: loading and checking them, the name lookup and its changes,
// and writing them back behind the data.
#include "Packages/Tessar/ArchiveInternal.h"

#include "Packages/Tessar/Compression.h"
#include "Packages/Tessar/GlobalState.h"
#include "Packages/Tessar/RepairOnDemand.h"
#include "Packages/Tessar/SFile.h"
#include "Packages/Tessar/SFileErrors.h"
#include "System/Memory.h"

#include <algorithm>
#include <cstring>
#include <new>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace Vantrell::Tessar {

// ---- Storage

ArchiveStorage::ArchiveStorage(TsrFile* backing) : file(backing)
{
    // Takes a reference on the backing file that the destructor gives back, so the file outlives
    // the storage. `parallel` is decided once here and later tells IoGuard whether the mutex is
    // needed.
    Lock::MutexInit(&io);
    if (file)
        file->AddRef();
    // A plain file of the core file stack answers positional reads on any thread.
    parallel = file && file->unit.IsOpen() && !file->unit.handler &&
               System_Tessar::StackMask(file->unit.stack) == System_Tessar::kLayerFile;
}

ArchiveStorage::~ArchiveStorage()
{
    ReleaseFileObject(file);
    Lock::MutexDestroy(&io);
}

namespace {

// ReadAt and WriteAt take 32-bit counts, so longer transfers are cut into pieces of 1 GiB: 2.5 GiB
// go as 1, 1 and 0.5.
constexpr size_t kPiece = size_t(1) << 30;

// Holds the storage's I/O mutex unless reads may run at once.
class IoGuard {
public:
    // A null mutex_ records that no lock was taken, so that the destructor unlocks just what the
    // constructor locked.
    IoGuard(ArchiveStorage* storage, bool always) : mutex_(always || !storage->parallel ? &storage->io : nullptr)
    {
        if (mutex_)
            Lock::MutexLock(mutex_);
    }
    ~IoGuard()
    {
        if (mutex_)
            Lock::MutexUnlock(mutex_);
    }
    IoGuard(const IoGuard&) = delete;
    IoGuard& operator=(const IoGuard&) = delete;

private:
    Lock::Mutex* mutex_;
};

} // namespace

// Gives true only when the full length was read; a short read counts as a failure, and the buffer
// may then be partly filled. A length of 0 succeeds.
bool ArchiveStorage::Read(int64_t position, void* buffer, size_t length)
{
    if (position < 0)
        return false;
    IoGuard guard(this, false);
    auto* out = static_cast<uint8_t*>(buffer);
    while (length) {
        const auto piece = static_cast<uint32_t>(std::min(length, kPiece));
        uint32_t count = 0;
        if (!file->unit.ReadAt(out, position, piece, &count) || count != piece)
            return false;
        out += piece;
        position += piece;
        length -= piece;
    }
    return true;
}

// A false result does not mean that nothing was written: pieces before the failing one stay on
// disk. A storage marked parallel writes without the mutex, as it reads.
bool ArchiveStorage::Write(int64_t position, const void* buffer, size_t length)
{
    if (position < 0)
        return false;
    IoGuard guard(this, !parallel);
    const auto* in = static_cast<const uint8_t*>(buffer);
    while (length) {
        const auto piece = static_cast<uint32_t>(std::min(length, kPiece));
        if (!file->unit.WriteAt(in, position, piece))
            return false;
        in += piece;
        position += piece;
        length -= piece;
    }
    return true;
}

int64_t ArchiveStorage::Size()
{
    IoGuard guard(this, false);
    return file->unit.GetSize();
}

// The mutex keeps resizes and flushes apart from one another; parallel reads take no lock and are
// not held back by it.
bool ArchiveStorage::SetSize(int64_t size)
{
    IoGuard guard(this, true);
    return file->unit.SetSize(size);
}

bool ArchiveStorage::Flush()
{
    IoGuard guard(this, true);
    // Blocks a cache layer holds are written back before the file is synced.
    if ((System_Tessar::StackMask(file->unit.stack) & System_Tessar::kLayerCacheVerify) && !file->unit.FreeBlocks())
        return false;
    return file->unit.Flush();
}

// ---- Digest keys

bool DigestKey::operator==(const DigestKey& other) const
{
    return std::memcmp(bytes, other.bytes, 16) == 0;
}

// An MD5 is already evenly spread, so its first bytes serve as the hash without further mixing;
// memcpy avoids an unaligned read.
size_t DigestKeyHash::operator()(const DigestKey& key) const
{
    size_t value;
    std::memcpy(&value, key.bytes, sizeof value);
    return value;
}

namespace {

bool IsZeroDigest(const uint8_t* digest)
{
    static const uint8_t zeros[16] = {};
    return std::memcmp(digest, zeros, 16) == 0;
}

DigestKey KeyOf(const uint8_t* digest)
{
    DigestKey key;
    std::memcpy(key.bytes, digest, 16);
    return key;
}

bool IsLive(const BlockEntry& e)
{
    return e.InUse() && !(e.flags & (kFileDeleteMarker | kFilePatch));
}

// Rounds up to the next multiple: 1000 at 512 gives (1000 + 511) / 512 * 512 = 1024, and 1024
// stays 1024. The alignment must not be 0.
uint64_t AlignUp(uint64_t value, uint64_t alignment)
{
    return (value + alignment - 1) / alignment * alignment;
}

void Md5Of(const void* data, size_t length, uint8_t* digest)
{
    Hash::MD5(digest, data, length);
}

// ---- Hash table in memory

uint32_t HomeSlot(const HashTable& table, uint64_t nameHash)
{
    return static_cast<uint32_t>(nameHash % table.slotCount);
}

// Probes linearly from the home slot, wrapping at the end of the table. An index equal to or above
// EmptyIndex is refused, since that value marks a free slot; false also means that no slot is
// free.
bool InsertSlot(HashTable& table, uint32_t index, uint64_t nameHash)
{
    if (table.slotCount == 0 || index >= table.EmptyIndex())
        return false;
    uint32_t slot = HomeSlot(table, nameHash);
    for (uint32_t step = 0; step < table.slotCount; ++step) {
        if (table.GetIndex(slot) == table.EmptyIndex()) {
            table.SetIndex(slot, index);
            table.nameHashBytes[slot] = NameHashSlotByte(nameHash, table.nameHashBits);
            return true;
        }
        slot = slot + 1 == table.slotCount ? 0 : slot + 1;
    }
    return false;
}

// Backward-shift deletion: the entries behind the freed slot move up when their home allows,
// so that no probe sequence is broken and the table never needs tombstones.
void RemoveSlot(HashTable& table, const std::vector<BlockEntry>& entries, uint32_t index)
{
    // The search starts from the entry's stored name hash, so the entry must still be intact when
    // this runs; FreeEntry clears it afterwards.
    if (table.slotCount == 0 || index >= entries.size())
        return;
    const uint32_t s = table.slotCount;
    uint32_t slot = HomeSlot(table, entries[index].nameHash);
    uint32_t step = 0;
    for (; step < s; ++step) {
        const uint32_t at = table.GetIndex(slot);
        if (at == table.EmptyIndex())
            return;
        if (at == index)
            break;
        slot = slot + 1 == s ? 0 : slot + 1;
    }
    if (step == s)
        return;
    uint32_t hole = slot;
    uint32_t next = slot;
    for (uint32_t moved = 0; moved < s; ++moved) {
        next = next + 1 == s ? 0 : next + 1;
        const uint32_t at = table.GetIndex(next);
        if (at == table.EmptyIndex() || next == hole)
            break;
        const uint32_t home = at < entries.size() ? HomeSlot(table, entries[at].nameHash) : next;
        // The entry at `next` may fill the hole unless its home lies cyclically in (hole, next].
        const bool homeBetween = hole <= next ? (home > hole && home <= next) : (home > hole || home <= next);
        // With hole 5 and next 7, an entry whose home is 6 stays, because slot 5 lies before the
        // place its lookup starts; one with home 4 or 5 moves. Across the wrap, hole 6 and next 1
        // of 8 slots keep homes 7, 0 and 1 in place.
        if (homeBetween)
            continue;
        table.SetIndex(hole, at);
        table.nameHashBytes[hole] = table.nameHashBytes[next];
        hole = next;
    }
    table.SetIndex(hole, table.EmptyIndex());
    table.nameHashBytes[hole] = 0;
}

// A new table of the capacity holding every entry in use; false when memory runs out or an
// entry does not fit.
bool RebuildHash(TsrArchive* archive, uint32_t capacity)
{
    // The new table is filled on the side and the old one is released only once every entry in use
    // has a slot, so a failure leaves the archive's lookup as it was.
    HashTable table{};
    // The hash width is kept, since the entries' name hashes were made with it and a lookup with
    // another width would not match them.
    HashTable::Init(&table, capacity, archive->hash.nameHashBits ? archive->hash.nameHashBits : 64);
    if ((table.slotCount && !table.nameHashBytes) || !table.AllocateIndexes()) {
        HashTable::Release(&table);
        return false;
    }
    for (uint32_t i = 0; i < archive->entries.size(); ++i) {
        if (archive->entries[i].InUse() && !InsertSlot(table, i, archive->entries[i].nameHash)) {
            HashTable::Release(&table);
            return false;
        }
    }
    HashTable::Release(&archive->hash);
    archive->hash = table;
    archive->header.fileLimit = capacity;
    return true;
}

// Does nothing until FindEntryByDigest has built the index; from then on AddEntry and FreeEntry
// keep it in step.
void DigestIndexAdd(TsrArchive* archive, uint32_t index)
{
    const BlockEntry& e = archive->entries[index];
    if (archive->digestIndexBuilt && IsLive(e) && !IsZeroDigest(e.md5))
        archive->digestIndex.emplace(KeyOf(e.md5), index);
}

// Several entries may share a digest, so the one to erase is picked by its index. The entry must
// still hold its MD5 when this runs.
void DigestIndexRemove(TsrArchive* archive, uint32_t index)
{
    const BlockEntry& e = archive->entries[index];
    if (!archive->digestIndexBuilt || IsZeroDigest(e.md5))
        return;
    auto [first, last] = archive->digestIndex.equal_range(KeyOf(e.md5));
    for (auto it = first; it != last; ++it) {
        if (it->second == index) {
            archive->digestIndex.erase(it);
            return;
        }
    }
}

// ---- Loading

constexpr uint32_t kNotArchive = SFILE_ERROR_NOT_ARCHIVE;
// The patch metadata is a short text; its decoded size is bounded so that a damaged
// descriptor cannot ask for a large allocation.
constexpr uint64_t kPatchMetadataMax = 1 << 20;

// Reads a table's stored bytes and checks their MD5. A streamed archive's table that fails
// is fetched again and checked again while the error handler allows it.
uint32_t ReadTableData(TsrArchive* archive, const TableDescriptor& t, std::vector<uint8_t>* stored)
{
    try {
        stored->resize(size_t(t.storedSize));
    } catch (const std::bad_alloc&) {
        return SFILE_ERROR_NOT_ENOUGH_MEMORY;
    }
    // The loop ends with matching bytes, a read error or the handler's refusal; the attempt
    // number, counted from 1, lets the handler decide when to give up.
    for (uint32_t attempt = 1;; ++attempt) {
        if (!archive->storage->Read(archive->base + int64_t(t.position), stored->data(), stored->size()))
            return SFILE_ERROR_MEDIA_READ;
        uint8_t digest[16];
        Md5Of(stored->data(), stored->size(), digest);
        if (std::memcmp(digest, t.md5, 16) == 0)
            return 0;
        RepairRequest request;
        request.what = "table";
        // The table's number is recovered by comparing addresses, so the descriptor passed in must
        // be the one inside archive->header, not a copy.
        for (uint32_t i = 0; i < kTableCount; ++i)
            if (&archive->header.tables[i] == &t)
                request.index = i;
        request.name = archive->name.c_str();
        request.streamed = (archive->openFlags & SFILE_OPEN_STREAMED) != 0;
        request.container = archive->storage->file ? archive->storage->file->unit.file.handle : nullptr;
        // The range counts from the start of the containing file, hence the added base, which is
        // not 0 for an embedded archive.
        request.ranges[0] = {archive->base + int64_t(t.position), int64_t(t.storedSize)};
        request.rangeCount = 1;
        if (!SelectErrorHandler()->OnChecksumMismatch(request, attempt))
            return SFILE_ERROR_CHECKSUM_MISMATCH;
    }
}

// Takes over the stored bytes, so an uncompressed table is moved rather than copied. Other methods
// are decoded as zlib into a buffer of t.size bytes, and a failure other than a lack of memory
// marks the file as not an archive.
uint32_t DecodeTable(const TableDescriptor& t, std::vector<uint8_t>&& stored, std::vector<uint8_t>* decoded)
{
    if (t.method == kTableStored) {
        *decoded = std::move(stored);
        return 0;
    }
    try {
        decoded->resize(size_t(t.size));
    } catch (const std::bad_alloc&) {
        return SFILE_ERROR_NOT_ENOUGH_MEMORY;
    }
    const auto status = System_SComp::DecompressPayload(kMethodZlib, stored.data(), stored.size(), decoded->data(),
                                                        decoded->size());
    if (status == System_SComp::CodecStatus::NoMemory)
        return SFILE_ERROR_NOT_ENOUGH_MEMORY;
    return status == System_SComp::CodecStatus::Ok ? 0 : kNotArchive;
}

// An absent table is no error here and gives empty output, so callers have to compare the size
// with what they expect.
uint32_t LoadTable(TsrArchive* archive, uint32_t index, std::vector<uint8_t>* decoded)
{
    decoded->clear();
    const TableDescriptor& t = archive->header.tables[index];
    if (!t.Present())
        return 0;
    std::vector<uint8_t> stored;
    if (const uint32_t code = ReadTableData(archive, t, &stored))
        return code;
    return DecodeTable(t, std::move(stored), decoded);
}

// Tries the header copy of `slot` of an archive based at `base`; 0 when it passes.
uint32_t TryHeader(ArchiveStorage* storage, int64_t base, uint32_t slot, int64_t fileSize, ArchiveHeader* header)
{
    const int64_t at = base + int64_t(slot) * kHeaderSlotStride;
    uint8_t record[kHeaderRecordSize];
    if (base < 0 || fileSize - at < int64_t(kHeaderRecordSize) || !storage->Read(at, record, sizeof record))
        return kNotArchive;
    if (std::memcmp(record, kMagic, 4) != 0)
        return kNotArchive;
    // The record's length stands little-endian in bytes 6 and 7: 00 02 means 512. A longer record
    // is read again in full for DecodeHeader; otherwise the bytes already read are enough.
    const uint16_t length = uint16_t(record[6] | record[7] << 8);
    uint32_t code = 0;
    if (length <= kHeaderRecordSize) {
        code = DecodeHeader(record, sizeof record, uint64_t(fileSize - base), header);
    } else {
        if (fileSize - at < int64_t(length))
            return kNotArchive;
        std::vector<uint8_t> longer(length);
        if (!storage->Read(at, longer.data(), length))
            return kNotArchive;
        code = DecodeHeader(longer.data(), length, uint64_t(fileSize - base), header);
    }
    // A copy must name the slot it was read from; otherwise base and slot do not belong together.
    return code == 0 && header->slot != slot ? kNotArchive : code;
}

// The newest valid header copy of the archive based at `base`. A rewrite writes its header
// over the older copy, so a write torn by a crash leaves the other one intact.
uint32_t ChooseHeader(ArchiveStorage* storage, int64_t base, int64_t fileSize, ArchiveHeader* header)
{
    ArchiveHeader copies[kHeaderSlotCount];
    uint32_t codes[kHeaderSlotCount];
    for (uint32_t slot = 0; slot < kHeaderSlotCount; ++slot)
        codes[slot] = TryHeader(storage, base, slot, fileSize, &copies[slot]);
    if (codes[0] != 0 && codes[1] != 0)
        return codes[0];
    // With two good copies the higher generation wins, so 7 and 8 pick copy 1; equal generations,
    // as a finished change leaves them, pick copy 0. A single good copy is taken whatever its
    // generation.
    const uint32_t pick = codes[0] != 0 ? 1 : codes[1] != 0 ? 0 : (copies[1].generation > copies[0].generation ? 1 : 0);
    *header = copies[pick];
    return 0;
}

// A valid header at offset 0 wins without a search. When the search finds nothing, the code of
// that first try is returned, so the caller learns why offset 0 failed; a read error during the
// search is reported as itself.
uint32_t FindHeader(TsrArchive* archive, bool search, int64_t fileSize)
{
    const uint32_t first = ChooseHeader(archive->storage, 0, fileSize, &archive->header);
    if (first == 0 || !search) {
        archive->base = 0;
        return first;
    }
    // Look for the magic at every 512-byte step, a block at a time, and try each hit; the copy
    // found names its slot, and so the base.
    constexpr size_t kBlock = 65536;
    std::vector<uint8_t> block(kBlock);
    // Starts one step in, because offset 0 has been tried; the block length is a multiple of the
    // 512-byte step, so the steps carry on evenly from block to block.
    for (int64_t at = kEmbeddedSearchStep; at + int64_t(kHeaderRecordSize) <= fileSize; at += kBlock) {
        const auto count = size_t(std::min<int64_t>(kBlock, fileSize - at));
        if (!archive->storage->Read(at, block.data(), count))
            return SFILE_ERROR_MEDIA_READ;
        for (size_t step = 0; step + 4 <= count; step += kEmbeddedSearchStep) {
            // The slot field ends at byte 62 of a record, so a hit closer than that to the end of
            // the bytes read is passed over.
            if (std::memcmp(block.data() + step, kMagic, 4) != 0 || step + 62 > count)
                continue;
            const uint32_t slot = uint32_t(block[step + 60] | block[step + 61] << 8);
            if (slot >= kHeaderSlotCount)
                continue;
            // A hit on the second copy lies one slot stride behind its base. Going back to the
            // base lets ChooseHeader weigh both copies, even when the first is damaged.
            const int64_t base = at + int64_t(step) - int64_t(slot) * kHeaderSlotStride;
            if (base <= 0)
                continue;
            if (ChooseHeader(archive->storage, base, fileSize, &archive->header) == 0) {
                archive->base = base;
                return 0;
            }
        }
    }
    return first;
}

// No two entries in use carry the same name and locale, and the extents of entries with data
// are pairwise disjoint (so no byte is counted or read as two files).
bool EntriesAreDistinct(const TsrArchive* archive, bool keepsNames)
{
    const std::vector<BlockEntry>& entries = archive->entries;
    std::vector<uint32_t> order;
    std::vector<std::pair<uint64_t, uint64_t>> extents;
    for (uint32_t i = 0; i < entries.size(); ++i) {
        if (!entries[i].InUse())
            continue;
        order.push_back(i);
        if (const uint64_t bytes = ExtentBytes(archive->header, entries[i]))
            extents.emplace_back(entries[i].position, entries[i].position + bytes);
    }
    // Once sorted by start, comparing neighbours is enough to find an overlap. Ends are exclusive,
    // so 100 to 200 followed by 200 to 300 passes.
    std::sort(extents.begin(), extents.end());
    for (size_t i = 1; i < extents.size(); ++i)
        if (extents[i].first < extents[i - 1].second)
            return false;
    // Sorting by hash and locale puts possible duplicates side by side, so the inner loop can stop
    // at the first entry that differs. Two different names with the same hash are accepted as long
    // as the archive keeps names.
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        return std::pair(entries[a].nameHash, entries[a].locale) < std::pair(entries[b].nameHash, entries[b].locale);
    });
    for (size_t i = 0; i < order.size(); ++i) {
        const BlockEntry& a = entries[order[i]];
        for (size_t j = i + 1; j < order.size(); ++j) {
            const BlockEntry& b = entries[order[j]];
            if (b.nameHash != a.nameHash || b.locale != a.locale)
                break;
            // Without names, entries are known by their hash alone.
            if (!keepsNames || NamesEqual(archive->names.data() + a.nameOffset, a.nameLength,
                                          archive->names.data() + b.nameOffset, b.nameLength))
                return false;
        }
    }
    return true;
}

// Every stored slot names a distinct entry in use, and every entry in use has a slot.
bool SlotsMatchEntries(const TsrArchive* archive)
{
    const HashTable& t = archive->hash;
    std::vector<bool> seen(archive->entries.size(), false);
    size_t slots = 0;
    for (uint32_t slot = 0; slot < t.slotCount; ++slot) {
        const uint32_t index = t.GetIndex(slot);
        if (index == t.EmptyIndex())
            continue;
        if (seen[index])
            return false;
        seen[index] = true;
        ++slots;
    }
    const size_t used = size_t(
        std::count_if(archive->entries.begin(), archive->entries.end(), [](const BlockEntry& e) { return e.InUse(); }));
    return used == slots;
}

} // namespace

// A non-zero result can leave the archive partly filled. The order matters: block entries are
// decoded before the hash table, whose decoder takes them, and the names are stored before
// EntriesAreDistinct compares them.
uint32_t LoadArchive(TsrArchive* archive, bool search)
{
    const int64_t fileSize = archive->storage->Size();
    if (fileSize < 0)
        return SFILE_ERROR_MEDIA_READ;
    if (const uint32_t code = FindHeader(archive, search, fileSize))
        return code;
    ArchiveHeader& h = archive->header;

    std::vector<uint8_t> hashBytes;
    std::vector<uint8_t> blockBytes;
    std::vector<uint8_t> nameBytes;
    for (const auto& [index, out] : {std::pair{kTableHash, &hashBytes}, std::pair{kTableBlock, &blockBytes},
                                     std::pair{kTableName, &nameBytes}})
        if (const uint32_t code = LoadTable(archive, index, out))
            return code;
    // Absent tables arrive here as empty vectors. The exact block table size keeps the entry loop
    // inside its bytes, and the 24 bytes asked of the hash table cover the hash width read at
    // offset 8 below.
    if (blockBytes.size() != size_t(h.blockCount) * kBlockEntrySize || hashBytes.size() < 24)
        return kNotArchive;

    const uint32_t hashBits = GetLE32(hashBytes.data() + 8);
    const bool keepsNames = (h.flags & kArchiveNames) != 0;
    try {
        archive->entries.resize(h.blockCount);
    } catch (const std::bad_alloc&) {
        return SFILE_ERROR_NOT_ENOUGH_MEMORY;
    }
    for (uint32_t i = 0; i < h.blockCount; ++i) {
        BlockEntry& e = archive->entries[i];
        DecodeBlockEntry(blockBytes.data() + size_t(i) * kBlockEntrySize, &e);
        if (!e.InUse()) {
            e = BlockEntry{};
            archive->freeEntries.push_back(i);
            continue;
        }
        if (CheckBlockEntry(h, e, keepsNames ? nameBytes.data() : nullptr, nameBytes.size(), hashBits) != 0)
            return kNotArchive;
    }
    if (const uint32_t code = HashTable::Decode(hashBytes.data(), hashBytes.size(), h, archive->entries.data(),
                                                &archive->hash))
        return code;
    if (!SlotsMatchEntries(archive))
        return kNotArchive;
    archive->names.assign(nameBytes.begin(), nameBytes.end());
    if (!EntriesAreDistinct(archive, keepsNames))
        return kNotArchive;

    // The patch metadata, user data and check values travel with every rewrite of a writable
    // archive.
    if (archive->writable) {
        // FlushArchive writes the check values again and refuses an entry that lacks them, so a
        // writable archive has to load them up front.
        if (const uint32_t code = LoadCheckValues(archive))
            return code;
        for (const auto& [index, out] : {std::pair{kTablePatchMetadata, &archive->patchMetadata},
                                         std::pair{kTableUserData, &archive->userData}}) {
            // These two are kept in stored form, without decoding, because FlushArchive writes the
            // same bytes back under their old size, method and MD5.
            const TableDescriptor& t = h.tables[index];
            if (t.Present())
                if (const uint32_t code = ReadTableData(archive, t, out))
                    return code;
        }
    }

    archive->sectorSize = h.chunkSize;
    archive->logicalSectorSize = h.logicalSectorSize;
    archive->headerSize = h.headerSize;
    archive->blockCount = h.blockCount;
    archive->diskEnd = h.archiveSize;
    return 0;
}

// A zero alignment or sector size stands for a default, which InitNewArchive works out again in
// the same way, so the two must change together.
uint32_t CheckNewArchiveParams(const NewArchiveParams& params)
{
    const uint32_t flags = params.flags | kArchiveDefaultFlags;
    if (flags & ~kArchiveKnownFlags)
        return SFILE_ERROR_NOT_SUPPORTED;
    const uint32_t alignment =
        params.alignment ? params.alignment : ((flags & kArchiveStreamingLayout) ? kStreamingAlignment : kAlignmentMin);
    // A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 6 & 5 is 4.
    // Zero would pass that test and is excluded by itself.
    const auto powerOfTwo = [](uint64_t v) { return v != 0 && (v & (v - 1)) == 0; };
    if (!powerOfTwo(alignment) || alignment < kAlignmentMin || alignment > kAlignmentMax)
        return SFILE_ERROR_INVALID_PARAMETER;
    const uint32_t unit = params.logicalSectorSize ? params.logicalSectorSize : 16384;
    if (!powerOfTwo(unit) || unit < kSectorSizeMin || unit > kSectorSizeMax)
        return SFILE_ERROR_INVALID_PARAMETER;
    if (params.chunkSize && (!powerOfTwo(params.chunkSize) || params.chunkSize < kChunkSizeMin ||
                             params.chunkSize > kChunkSizeMax))
        return SFILE_ERROR_INVALID_PARAMETER;
    return 0;
}

uint32_t InitNewArchive(TsrArchive* archive, const NewArchiveParams& params)
{
    if (const uint32_t code = CheckNewArchiveParams(params))
        return code;
    ArchiveHeader& h = archive->header;
    h = ArchiveHeader{};
    h.flags = params.flags | kArchiveDefaultFlags;
    const uint32_t alignment = params.alignment ? params.alignment
                                                : ((h.flags & kArchiveStreamingLayout) ? kStreamingAlignment : kAlignmentMin);
    const uint32_t unit = params.logicalSectorSize ? params.logicalSectorSize : 16384;
    // A chunk size selects the format with chunk digests, for which UnitCheckCount gives 0;
    // version 2 relies on the unit check values instead.
    h.version = params.chunkSize ? kFormatChunkDigests : 2;
    h.alignment = alignment;
    // At least kHeaderSizeMinWritten, the size from which HasTwoHeaderCopies finds room for two
    // copies.
    h.headerSize = std::max(alignment, kHeaderSizeMinWritten);
    h.dataEnd = h.headerSize;
    h.archiveSize = h.headerSize;
    archive->diskEnd = 0;
    h.chunkSize = params.chunkSize;
    h.logicalSectorSize = unit;
    // A limit of 0 becomes 64 and a limit of 1 becomes 4; AddEntry enlarges the table later when
    // it fills.
    const uint32_t capacity = std::clamp<uint32_t>(params.fileLimit ? params.fileLimit : 64, 4, kFileLimitMax);
    archive->entries.clear();
    archive->names.clear();
    archive->checkValues.clear();
    // State 1 counts as loaded, so LoadCheckValues will not look for a table that a new archive
    // does not have.
    archive->checkValuesState = 1;
    HashTable::Release(&archive->hash);
    archive->hash.nameHashBits = 64;
    if (!RebuildHash(archive, capacity))
        return SFILE_ERROR_NOT_ENOUGH_MEMORY;
    archive->sectorSize = h.chunkSize;
    archive->logicalSectorSize = h.logicalSectorSize;
    archive->headerSize = h.headerSize;
    archive->blockCount = 0;
    // An empty archive has no change to record, so the flag is set by hand to make FlushArchive
    // write its header and tables.
    archive->dirty = true;
    return FlushArchive(archive) ? 0 : SFILE_ERROR_WRITE;
}

// ---- Lookups

int64_t FindEntry(const TsrArchive* archive, const char* name, size_t length, uint16_t locale)
{
    // Gives the entry with the asked locale, else one with locale 0, else -1. A caller that needs
    // the exact locale has to compare it, as AddEntry does.
    const HashTable& t = archive->hash;
    if (!name || length == 0 || length > kNameLengthMax || t.slotCount == 0)
        return -1;
    const uint64_t hash = NameHash(name, length, t.nameHashBits);
    const uint8_t byte = NameHashSlotByte(hash, t.nameHashBits);
    const bool names = (archive->header.flags & kArchiveNames) && !archive->names.empty();
    int64_t neutral = -1;
    uint32_t slot = HomeSlot(t, hash);
    for (uint32_t step = 0; step < t.slotCount; ++step) {
        const uint32_t index = t.GetIndex(slot);
        // An empty slot ends the probe run; RemoveSlot closes the gaps it makes, so nothing sought
        // can lie behind it.
        if (index == t.EmptyIndex())
            break;
        if (t.nameHashBytes[slot] == byte && index < archive->entries.size()) {
            const BlockEntry& e = archive->entries[index];
            const bool named = names && uint64_t(e.nameOffset) + e.nameLength <= archive->names.size();
            const bool same = e.nameHash == hash &&
                              (!named || NamesEqual(archive->names.data() + e.nameOffset, e.nameLength, name, length));
            if (same && e.locale == locale)
                return index;
            // A match with locale 0 is remembered but the probing goes on, because the exact
            // locale may sit further along.
            if (same && e.locale == 0)
                neutral = index;
        }
        slot = slot + 1 == t.slotCount ? 0 : slot + 1;
    }
    return neutral;
}

// Builds the digest index on first use, which is why the archive is not const. Among equal digests
// within the size limit the lowest entry index wins, so the answer does not depend on the order in
// the container.
int64_t FindEntryByDigest(TsrArchive* archive, const uint8_t* digest, uint64_t sizeLimit)
{
    if (!digest || IsZeroDigest(digest))
        return -1;
    if (!archive->digestIndexBuilt) {
        archive->digestIndex.clear();
        // Set before the loop, because DigestIndexAdd does nothing while the index counts as not
        // built.
        archive->digestIndexBuilt = true;
        for (uint32_t i = 0; i < archive->entries.size(); ++i)
            DigestIndexAdd(archive, i);
    }
    auto [first, last] = archive->digestIndex.equal_range(KeyOf(digest));
    int64_t best = -1;
    for (auto it = first; it != last; ++it) {
        const BlockEntry& e = archive->entries[it->second];
        if (IsLive(e) && e.storedSize <= sizeLimit && (best < 0 || it->second < best))
            best = it->second;
    }
    return best;
}

// An empty string means that the archive keeps no names or that the entry's range runs past them;
// the sum is made in 64 bits so that it cannot wrap.
std::string EntryName(const TsrArchive* archive, const BlockEntry& entry)
{
    if (archive->names.empty() || uint64_t(entry.nameOffset) + entry.nameLength > archive->names.size())
        return std::string();
    return std::string(archive->names.data() + entry.nameOffset, entry.nameLength);
}

uint64_t ExtentBytes(const ArchiveHeader& header, const BlockEntry& entry)
{
    return entry.storedSize + ChunkDigestBytes(header, entry.storedSize);
}

// ---- Changes

bool AddEntry(TsrArchive* archive, BlockEntry entry, const char* name, size_t length, uint32_t* index)
{
    if (!name || length == 0 || length > kNameLengthMax || std::memchr(name, 0, length))
        return false;
    if (archive->hash.nameHashBits == 0)
        archive->hash.nameHashBits = 64;
    entry.nameHash = NameHash(name, length, archive->hash.nameHashBits);
    // FindEntry may fall back to locale 0, so the locale is compared before the old entry is
    // freed; otherwise adding a localised file would remove the neutral one. A freed index goes to
    // the end of the free list, so the loop below hands it to the replacement.
    const int64_t old = FindEntry(archive, name, length, entry.locale);
    if (old >= 0 && archive->entries[size_t(old)].locale == entry.locale)
        FreeEntry(archive, uint32_t(old));

    // Name offsets are 32-bit. Freed names keep their bytes in the buffer until FlushArchive packs
    // it.
    if (archive->names.size() + length + 1 > UINT32_MAX)
        return false;
    // A free entry is reused; otherwise the table grows, and the hash table with it.
    uint32_t slot = uint32_t(archive->entries.size());
    // FlushArchive drops trailing entries without editing the free list, so a listed index may lie
    // past the end by now; such an index is discarded.
    while (!archive->freeEntries.empty()) {
        const uint32_t candidate = archive->freeEntries.back();
        archive->freeEntries.pop_back();
        if (candidate < archive->entries.size() && !archive->entries[candidate].InUse()) {
            slot = candidate;
            break;
        }
    }
    try {
        if (slot == archive->entries.size()) {
            if (slot >= kFileLimitMax)
                return false;
            // The limit doubles, with a floor of 64 and a cap of kFileLimitMax: the 65th entry
            // takes a limit of 64 to 128, and a limit of 4 goes to 64 at once.
            if (slot + 1 > archive->header.fileLimit &&
                !RebuildHash(archive, std::min<uint32_t>(kFileLimitMax, std::max<uint32_t>(archive->header.fileLimit * 2, 64))))
                return false;
            archive->entries.emplace_back();
        }
        entry.nameOffset = uint32_t(archive->names.size());
        entry.nameLength = uint16_t(length);
        for (size_t i = 0; i < length; ++i)
            archive->names.push_back(name[i] == '/' ? '\\' : name[i]);
        archive->names.push_back(0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    // The entry is stored before it gets a slot, because RebuildHash walks the stored entries: if
    // InsertSlot finds no room, the larger table already includes this one.
    archive->entries[slot] = entry;
    if (!InsertSlot(archive->hash, slot, entry.nameHash) &&
        (!RebuildHash(archive, std::min<uint32_t>(kFileLimitMax, archive->header.fileLimit * 2)))) {
        archive->entries[slot] = BlockEntry{};
        return false;
    }
    DigestIndexAdd(archive, slot);
    archive->header.blockCount = uint32_t(archive->entries.size());
    archive->blockCount = archive->header.blockCount;
    archive->dirty = true;
    if (index)
        *index = slot;
    return true;
}

// Rounds up, so a short last unit counts: 40000 stored bytes in units of 16384 give 2 + 1 = 3.
// LoadCheckValues splits the stored table by this count alone and FlushArchive tests against it,
// so a change here changes the table's layout.
uint64_t UnitCheckCount(const ArchiveHeader& header, const BlockEntry& entry)
{
    if (header.version >= kFormatChunkDigests || !entry.InUse() || entry.Transformed() || entry.storedSize == 0)
        return 0;
    const uint64_t u = header.logicalSectorSize;
    return entry.storedSize / u + (entry.storedSize % u != 0);
}

namespace {

// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78), register kept without the final
// inversion; carry-less multiplication on 512-bit vectors where the machine has it, then its
// crc32 instruction, else a table.
struct Crc32cTable {
    // A table element holds the register after one byte has gone through the eight shift steps, so
    // Crc32cByte handles a byte with a single lookup.
    uint32_t entries[256];
    Crc32cTable()
    {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = c & 1 ? (c >> 1) ^ 0x82F63B78u : c >> 1;
            entries[i] = c;
        }
    }
};

uint32_t Crc32cByte(uint32_t crc, uint8_t byte)
{
    static const Crc32cTable table;
    return table.entries[(crc ^ byte) & 0xFF] ^ (crc >> 8);
}

uint32_t Crc32cWord(uint32_t crc, uint64_t word)
{
    for (int i = 0; i < 8; ++i)
        crc = Crc32cByte(crc, uint8_t(word >> (8 * i)));
    return crc;
}

// The first word of the data goes to lane 0, so a caller that resumes in the middle must have done
// a multiple of three words.
void LanesPortable(const uint8_t* data, size_t words, uint32_t* lanes)
{
    for (size_t i = 0; i < words; ++i) {
        uint64_t word;
        std::memcpy(&word, data + 8 * i, 8);
        lanes[i % 3] = Crc32cWord(lanes[i % 3], word);
    }
}

#if defined(__x86_64__)
// The three registers run side by side without depending on one another, which lets the processor
// overlap the crc32 instructions instead of waiting for the previous result.
__attribute__((target("sse4.2"))) void LanesHardware(const uint8_t* data, size_t words, uint32_t* lanes)
{
    uint64_t a = lanes[0], b = lanes[1], c = lanes[2];
    size_t i = 0;
    for (; i + 3 <= words; i += 3) {
        uint64_t x, y, z;
        std::memcpy(&x, data + 8 * i, 8);
        std::memcpy(&y, data + 8 * i + 8, 8);
        std::memcpy(&z, data + 8 * i + 16, 8);
        a = __builtin_ia32_crc32di(a, x);
        b = __builtin_ia32_crc32di(b, y);
        c = __builtin_ia32_crc32di(c, z);
    }
    lanes[0] = uint32_t(a);
    lanes[1] = uint32_t(b);
    lanes[2] = uint32_t(c);
    LanesPortable(data + 8 * i, words - i, lanes); // fewer than three words: they start at lane 0
}

// A 16-byte block moved on by the distance the constants stand for.
__attribute__((target("pclmul"))) __m128i Fold(__m128i block, __m128i by)
{
    return _mm_xor_si128(_mm_clmulepi64_si128(block, by, 0x00), _mm_clmulepi64_si128(block, by, 0x11));
}

// Each lane's register carried over whole steps of 24 words (eight a lane) by carry-less
// multiplication: a lane's words, in order, form its own message; four 16-byte accumulators
// of each lane take every fourth block of it and are moved 64 bytes on per step, then folded
// into one block whose CRC-32C from 0 is the lane's register. Gives the number of words done
// (a multiple of three, so that the lanes go on in step).
__attribute__((target("avx512f,avx512vl,vpclmulqdq,pclmul,sse4.2"))) size_t LanesFolded(const uint8_t* data,
                                                                                      size_t words, uint32_t* lanes)
{
    // One step is 192 bytes, three 64-byte vectors, and gives each lane 64 bytes, exactly one
    // accumulator vector. 50 words make 2 steps: 48 words are done here and 2 are left to the
    // caller.
    constexpr size_t kStep = 24;
    const size_t steps = words / kStep;
    if (steps == 0)
        return 0;
    // x^(D+31) and x^(D-33) modulo the polynomial, bit-reflected: moving a block D bits on.
    const __m512i by512 = _mm512_set_epi64(0x9e4addf8, 0x740eef02, 0x9e4addf8, 0x740eef02, 0x9e4addf8, 0x740eef02,
                                           0x9e4addf8, 0x740eef02);
    // After the loop the earlier blocks of an accumulator lie 384, 256 and 128 bits ahead of the
    // last one; these constants close those distances.
    const __m128i by384 = _mm_set_epi64x(0xddc0152b, 0x1c291d04);
    const __m128i by256 = _mm_set_epi64x(0xba4fc28e, 0x3da6d0cb);
    const __m128i by128 = _mm_set_epi64x(0x493c7d27, 0xf20c0dfe);
    // Lane j's eight words of a step are words j, j+3, ..., j+21: the first ones from the step's
    // first 16 words, the rest from its last 8.
    const __m512i first0 = _mm512_setr_epi64(0, 3, 6, 9, 12, 15, 0, 0), last0 = _mm512_setr_epi64(0, 0, 0, 0, 0, 0, 2, 5);
    // Indexes 0 to 7 pick from the first source and 8 to 15 from the second. The masked permute
    // then fills the top places from the third: for lane 1, words 16, 19 and 22 are words 0, 3 and
    // 6 of that vector, so its mask covers three places, while lane 0 needs just two.
    const __m512i first1 = _mm512_setr_epi64(1, 4, 7, 10, 13, 0, 0, 0), last1 = _mm512_setr_epi64(0, 0, 0, 0, 0, 0, 3, 6);
    const __m512i first2 = _mm512_setr_epi64(2, 5, 8, 11, 14, 0, 0, 0), last2 = _mm512_setr_epi64(0, 0, 0, 0, 0, 1, 4, 7);
    // The first step: the registers go into each lane's first bytes.
    const __m512i a0 = _mm512_loadu_si512(data), b0 = _mm512_loadu_si512(data + 64), c0 = _mm512_loadu_si512(data + 128);
    // XORing the old register into the first 32 bits has the same effect as starting the CRC from
    // it, so the rest can run as if from 0.
    __m512i x = _mm512_xor_si512(_mm512_set_epi64(0, 0, 0, 0, 0, 0, 0, int64_t(lanes[0])),
                                 _mm512_mask_permutexvar_epi64(_mm512_permutex2var_epi64(a0, first0, b0), 0xC0, last0, c0));
    __m512i y = _mm512_xor_si512(_mm512_set_epi64(0, 0, 0, 0, 0, 0, 0, int64_t(lanes[1])),
                                 _mm512_mask_permutexvar_epi64(_mm512_permutex2var_epi64(a0, first1, b0), 0xE0, last1, c0));
    __m512i z = _mm512_xor_si512(_mm512_set_epi64(0, 0, 0, 0, 0, 0, 0, int64_t(lanes[2])),
                                 _mm512_mask_permutexvar_epi64(_mm512_permutex2var_epi64(a0, first2, b0), 0xE0, last2, c0));
    for (size_t step = 1; step < steps; ++step) {
        const uint8_t* at = data + step * kStep * 8;
        const __m512i a = _mm512_loadu_si512(at), b = _mm512_loadu_si512(at + 64), c = _mm512_loadu_si512(at + 128);
        const __m512i mine0 = _mm512_mask_permutexvar_epi64(_mm512_permutex2var_epi64(a, first0, b), 0xC0, last0, c);
        const __m512i mine1 = _mm512_mask_permutexvar_epi64(_mm512_permutex2var_epi64(a, first1, b), 0xE0, last1, c);
        const __m512i mine2 = _mm512_mask_permutexvar_epi64(_mm512_permutex2var_epi64(a, first2, b), 0xE0, last2, c);
        // The accumulator is moved on by 512 bits, low and high halves multiplied apart, and
        // joined with the new words; the constant 0x96 makes the ternary operation a three-way
        // XOR.
        x = _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(x, by512, 0x00), _mm512_clmulepi64_epi128(x, by512, 0x11),
                                      mine0, 0x96);
        y = _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(y, by512, 0x00), _mm512_clmulepi64_epi128(y, by512, 0x11),
                                      mine1, 0x96);
        z = _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(z, by512, 0x00), _mm512_clmulepi64_epi128(z, by512, 0x11),
                                      mine2, 0x96);
    }
    const __m512i acc[3] = {x, y, z};
    for (int j = 0; j < 3; ++j) {
        // Block 3 is the latest and stays where it is; the earlier blocks are carried forward onto
        // it by their distance.
        __m128i block = _mm512_maskz_extracti32x4_epi32(0xF, acc[j], 3);
        block = _mm_xor_si128(block, Fold(_mm512_maskz_extracti32x4_epi32(0xF, acc[j], 2), by128));
        block = _mm_xor_si128(block, Fold(_mm512_maskz_extracti32x4_epi32(0xF, acc[j], 1), by256));
        block = _mm_xor_si128(block, Fold(_mm512_maskz_extracti32x4_epi32(0xF, acc[j], 0), by384));
        const uint64_t low = uint64_t(_mm_cvtsi128_si64(block)), high = uint64_t(_mm_extract_epi64(block, 1));
        lanes[j] = uint32_t(_mm_crc32_u64(_mm_crc32_u64(0, low), high));
    }
    return steps * kStep;
}
#endif

} // namespace

// The three code paths must give the same value, because the values are stored in archives. For
// example, 30 bytes put words 0, 1 and 2 into lanes 0, 1 and 2 and the last six bytes into lane 0.
uint32_t UnitCheck(const uint8_t* data, size_t length)
{
    // Word i (8 bytes, little-endian) goes to lane i mod 3; the bytes after the last whole word
    // go to lane 0; the value is the CRC-32C of the three lanes' registers (little-endian, lane
    // 0 first), each register started from 0xFFFFFFFF, the result inverted.
    uint32_t lanes[3] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
    const size_t words = length / 8;
#if defined(__x86_64__)
    static const bool hardware = __builtin_cpu_supports("sse4.2");
    static const bool folded = hardware && __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("avx512f") &&
                               __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("vpclmulqdq");
    if (hardware) {
        const size_t done = folded ? LanesFolded(data, words, lanes) : 0;
        // `done` is a multiple of three, so the remaining words start again at lane 0.
        LanesHardware(data + 8 * done, words - done, lanes);
    } else
#endif
        LanesPortable(data, words, lanes);
    for (size_t i = words * 8; i < length; ++i)
        lanes[0] = Crc32cByte(lanes[0], data[i]);
    uint32_t crc = 0xFFFFFFFFu;
    for (const uint32_t lane : lanes)
        for (int k = 0; k < 4; ++k)
            crc = Crc32cByte(crc, uint8_t(lane >> (8 * k)));
    return ~crc;
}

// The last unit may be short: 40000 bytes at 16384 give units of 16384, 16384 and 7232 bytes. The
// unit must not be 0, as the length is divided by it.
std::vector<uint32_t> UnitChecks(const uint8_t* data, size_t length, uint32_t unit)
{
    std::vector<uint32_t> values;
    values.reserve(length / unit + 1);
    for (size_t at = 0; at < length; at += unit) {
        const size_t count = std::min<size_t>(unit, length - at);
        values.push_back(UnitCheck(data + at, count));
    }
    return values;
}

// The state is 0 before the first try, 1 once the values are in memory, and otherwise the error
// code of a failed try, which later calls return without reading again.
uint32_t LoadCheckValues(TsrArchive* archive)
{
    if (archive->checkValuesState == 1)
        return 0;
    if (archive->checkValuesState != 0)
        return archive->checkValuesState;
    const ArchiveHeader& h = archive->header;
    uint64_t total = 0;
    for (const BlockEntry& e : archive->entries)
        total += UnitCheckCount(h, e);
    uint32_t code = 0;
    std::vector<uint8_t> bytes;
    const TableDescriptor& t = h.tables[kTableCheckValues];
    if (total == 0)
        code = 0;
    else if (!t.Present())
        code = SFILE_ERROR_CHECKSUM_MISMATCH; // nothing to check the stored bytes against
    else if (t.size != total * 4)
        code = kNotArchive;
    else
        code = LoadTable(archive, kTableCheckValues, &bytes);
    if (code == 0 && bytes.size() != total * 4)
        code = kNotArchive;
    if (code == 0) {
        try {
            archive->checkValues.assign(archive->entries.size(), {});
            // The table has no index of its own: values follow in entry order, and the number
            // taken for an entry is its UnitCheckCount. With counts 3, 0 and 2, entry 2 starts at
            // byte 12.
            size_t at = 0;
            for (size_t i = 0; i < archive->entries.size(); ++i) {
                const uint64_t n = UnitCheckCount(h, archive->entries[i]);
                std::vector<uint32_t>& values = archive->checkValues[i];
                values.resize(size_t(n));
                for (uint64_t k = 0; k < n; ++k, at += 4)
                    values[size_t(k)] = GetLE32(bytes.data() + at);
            }
        } catch (const std::bad_alloc&) {
            code = SFILE_ERROR_NOT_ENOUGH_MEMORY;
        }
    }
    archive->checkValuesState = code ? code : 1;
    return code;
}

void SetEntryCheckValues(TsrArchive* archive, uint32_t index, std::vector<uint32_t>&& values)
{
    if (archive->checkValues.size() <= index)
        archive->checkValues.resize(size_t(index) + 1);
    archive->checkValues[index] = std::move(values);
}

// The digest index and the hash table are cleaned first, because they find the entry through its
// MD5 and name hash, which the reset wipes. The file's bytes stay on disk and its name in the
// buffer; the next flush leaves the name out. An unknown or already free index is ignored.
void FreeEntry(TsrArchive* archive, uint32_t index)
{
    if (index >= archive->entries.size() || !archive->entries[index].InUse())
        return;
    if (index < archive->checkValues.size())
        archive->checkValues[index] = {};
    DigestIndexRemove(archive, index);
    RemoveSlot(archive->hash, archive->entries, index);
    archive->entries[index] = BlockEntry{};
    archive->freeEntries.push_back(index);
    archive->dirty = true;
}

bool RepairAllowed(const TsrArchive* archive)
{
    return (archive->openFlags & 0x8) != 0 && !IsRepairDisabled() && !IsStandaloneMode();
}

// ---- Writing the tables

namespace {

bool WriteHeader(TsrArchive* archive, const ArchiveHeader& header)
{
    uint8_t record[kHeaderRecordSize];
    EncodeHeader(header, record);
    return archive->storage->Write(archive->base + int64_t(header.slot) * kHeaderSlotStride, record, sizeof record);
}

// The stored form of a table that may be compressed: zlib when that is shorter.
void PackTable(std::vector<uint8_t>&& plain, std::vector<uint8_t>* stored, TableDescriptor* t)
{
    t->size = plain.size();
    t->method = kTableStored;
    if (plain.size() > 64) {
        std::vector<uint8_t> packed(plain.size());
        size_t written = 0;
        // The output room is one byte less than the input, so success means that the packed form
        // is shorter.
        if (System_SComp::CompressPayload(kMethodZlib, plain.data(), plain.size(), packed.data(), packed.size() - 1,
                                          &written) == System_SComp::CodecStatus::Ok) {
            packed.resize(written);
            *stored = std::move(packed);
            t->method = kTableZlib;
        }
    }
    if (t->method == kTableStored)
        *stored = std::move(plain);
    t->storedSize = stored->size();
    // The MD5 covers the stored form, which ReadTableData checks before anything is decoded.
    Md5Of(stored->data(), stored->size(), t->md5);
}

} // namespace

bool HasTwoHeaderCopies(const ArchiveHeader& h)
{
    return h.headerSize >= kHeaderSizeMinWritten;
}

// The header is taken by value, and archive->header changes after the writes have succeeded.
// Record length, generation and slot are set here whatever the caller put in them;
// SFileSignArchive works out the same generation beforehand for its digest.
bool CommitHeader(TsrArchive* archive, ArchiveHeader h)
{
    // The data and tables reach the disk before the header that names them. The header goes
    // over the copy that was not read, is synced, and then replaces the other copy too, so that
    // a write torn by a crash always leaves one whole copy, and a finished change two equal
    // ones (a header size of 512 leaves room for one copy only).
    const bool twoCopies = HasTwoHeaderCopies(h) && h.recordLength == kHeaderRecordSize;
    h.recordLength = kHeaderRecordSize;
    h.generation = archive->header.generation + 1;
    h.slot = twoCopies ? uint16_t(1 - archive->header.slot) : 0;
    if (!archive->storage->Flush() || !WriteHeader(archive, h) || !archive->storage->Flush()) {
        SFileSetLastError(SFILE_ERROR_WRITE);
        return false;
    }
    if (twoCopies) {
        h.slot = uint16_t(1 - h.slot);
        if (!WriteHeader(archive, h)) {
            SFileSetLastError(SFILE_ERROR_WRITE);
            return false;
        }
    }
    archive->header = h;
    archive->diskEnd = h.archiveSize;
    // A stand-alone archive's file ends with it (a streamed file keeps its own layout).
    if (archive->base == 0 && !(archive->openFlags & 0x8) && archive->storage->Size() > int64_t(h.archiveSize))
        archive->storage->SetSize(int64_t(h.archiveSize));
    return true;
}

// Takes the larger of the two ends, so that new bytes overlap neither data added since the last
// flush nor the tables that the header on disk names.
uint64_t AppendPosition(const TsrArchive* archive)
{
    return std::max(archive->header.dataEnd, archive->diskEnd);
}

// Gives true also when there is nothing to do. It works on a copy of the header and writes the
// tables behind the old ones; until CommitHeader writes, the header on disk still names the former
// tables, and `dirty` stays set after a failure so that a later call tries again.
bool FlushArchive(TsrArchive* archive)
{
    if (!archive->writable)
        return true;
    // While an entry is being written the archive on disk is in the middle of a change.
    if (archive->openWriters) {
        SFileSetLastError(SFILE_ERROR_ACCESS_DENIED);
        return false;
    }
    if (!archive->dirty)
        return true;
    ArchiveHeader h = archive->header;
    const uint64_t tail = AppendPosition(archive);
    try {
        // Entries without data sit at the data end, trailing free entries go, names are
        // packed again.
        while (!archive->entries.empty() && !archive->entries.back().InUse())
            archive->entries.pop_back();
        archive->checkValues.resize(archive->entries.size());
        std::vector<char> names;
        for (BlockEntry& e : archive->entries) {
            if (!e.InUse())
                continue;
            if (ExtentBytes(h, e) == 0)
                e.position = h.dataEnd;
            // EntryName reads the old buffer, so the packed names grow in a separate vector that
            // is swapped in after the loop.
            const std::string name = EntryName(archive, e);
            e.nameOffset = uint32_t(names.size());
            names.insert(names.end(), name.begin(), name.end());
            names.push_back(0);
        }
        archive->names.swap(names);
        h.blockCount = uint32_t(archive->entries.size());

        std::vector<uint8_t> tables[kTableCount];
        TableDescriptor descriptors[kTableCount];
        descriptors[kTableHash].size = descriptors[kTableHash].storedSize =
            HashTable::StoredSize(archive->hash.capacity, archive->hash.totalIndexBits);
        tables[kTableHash].resize(size_t(descriptors[kTableHash].size));
        if (!archive->hash.Encode(tables[kTableHash].data(), tables[kTableHash].size()))
            return false;
        tables[kTableBlock].resize(size_t(h.blockCount) * kBlockEntrySize);
        for (uint32_t i = 0; i < h.blockCount; ++i)
            EncodeBlockEntry(archive->entries[i], tables[kTableBlock].data() + size_t(i) * kBlockEntrySize);
        descriptors[kTableBlock].size = descriptors[kTableBlock].storedSize = tables[kTableBlock].size();
        if ((h.flags & kArchiveNames) && !archive->names.empty())
            PackTable(std::vector<uint8_t>(archive->names.begin(), archive->names.end()), &tables[kTableName],
                      &descriptors[kTableName]);
        if (h.version >= 2) {
            if (!archive->patchMetadata.empty()) {
                // The kept bytes are already in stored form, so their descriptor supplies size,
                // method and MD5; the position and the stored size are set again in the write
                // loop.
                descriptors[kTablePatchMetadata] = h.tables[kTablePatchMetadata];
                tables[kTablePatchMetadata] = archive->patchMetadata;
            }
            if (!archive->userData.empty()) {
                descriptors[kTableUserData] = h.tables[kTableUserData];
                tables[kTableUserData] = archive->userData;
            }
        }
        if (h.version < kFormatChunkDigests) {
            std::vector<uint8_t>& values = tables[kTableCheckValues];
            for (size_t i = 0; i < archive->entries.size(); ++i) {
                const uint64_t n = UnitCheckCount(h, archive->entries[i]);
                if (archive->checkValues[i].size() != n) {
                    SFileSetLastError(SFILE_ERROR_FILE_INVALID);
                    return false; // an entry whose stored bytes nothing could check
                }
                for (const uint32_t v : archive->checkValues[i]) {
                    uint8_t le[4];
                    PutLE32(le, v);
                    values.insert(values.end(), le, le + 4);
                }
            }
            descriptors[kTableCheckValues].size = values.size();
            descriptors[kTableCheckValues].method = kTableStored;
            Md5Of(values.data(), values.size(), descriptors[kTableCheckValues].md5);
        }
        // A signature does not survive a change; the tables follow everything on disk at the
        // alignment, so the tables that the header on disk names stay as they are. The
        // signature block, when there is one, is the last table.
        uint64_t at = AlignUp(tail, h.alignment);
        static constexpr uint32_t kWriteOrder[kTableCount] = {kTableHash,     kTableBlock,     kTableName,
                                                              kTablePatchMetadata, kTableUserData, kTableCheckValues,
                                                              kTableSignature, 7};
        for (const uint32_t i : kWriteOrder) {
            // An empty table gets a blank descriptor, and tables[kTableSignature] is not filled
            // above, which is how an old signature is dropped.
            if (tables[i].empty()) {
                descriptors[i] = TableDescriptor{};
                continue;
            }
            descriptors[i].position = at;
            descriptors[i].storedSize = tables[i].size();
            if (i == kTableHash || i == kTableBlock)
                Md5Of(tables[i].data(), tables[i].size(), descriptors[i].md5);
            if (!archive->storage->Write(archive->base + int64_t(at), tables[i].data(), tables[i].size())) {
                SFileSetLastError(SFILE_ERROR_WRITE);
                return false;
            }
            at += tables[i].size();
        }
        for (uint32_t i = 0; i < kTableCount; ++i)
            h.tables[i] = descriptors[i];
        h.archiveSize = at;
        // The space between the last bytes on disk and the tables is zero.
        const uint64_t gap = AlignUp(tail, h.alignment) - tail;
        // With the tail at 1000 and an alignment of 512, the tables begin at 1024 and 24 zero
        // bytes fill the space.
        if (gap) {
            std::vector<uint8_t> zeros(static_cast<size_t>(gap));
            if (!archive->storage->Write(archive->base + int64_t(tail), zeros.data(), zeros.size())) {
                SFileSetLastError(SFILE_ERROR_WRITE);
                return false;
            }
        }
    } catch (const std::bad_alloc&) {
        SFileSetLastError(SFILE_ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    if (!CommitHeader(archive, h))
        return false;
    archive->dirty = false;
    archive->sectorSize = h.chunkSize;
    archive->logicalSectorSize = h.logicalSectorSize;
    archive->headerSize = h.headerSize;
    archive->blockCount = h.blockCount;
    return true;
}

// Packs the text straight away and leaves its descriptor in the header in memory; FlushArchive
// later writes the bytes and sets the position. An empty text removes the table, and the limit
// matches the one GetPatchMetadataText applies.
bool SetPatchMetadataText(TsrArchive* archive, const char* text, size_t length)
{
    TableDescriptor& t = archive->header.tables[kTablePatchMetadata];
    if (archive->header.version < 2)
        return false;
    if (length > kPatchMetadataMax)
        return false;
    if (length == 0) {
        archive->patchMetadata.clear();
        t = TableDescriptor{};
    } else {
        PackTable(std::vector<uint8_t>(text, text + length), &archive->patchMetadata, &t);
    }
    archive->dirty = true;
    return true;
}

// A text set or loaded earlier is taken from memory, so one not yet flushed is seen too; an
// archive that is not writable loads no such copy and is read from disk.
bool GetPatchMetadataText(TsrArchive* archive, std::string* text)
{
    const TableDescriptor& t = archive->header.tables[kTablePatchMetadata];
    if (!t.Present() || t.size > kPatchMetadataMax)
        return false;
    std::vector<uint8_t> stored = archive->patchMetadata;
    if (stored.empty() && ReadTableData(archive, t, &stored) != 0)
        return false;
    std::vector<uint8_t> decoded;
    if (DecodeTable(t, std::move(stored), &decoded) != 0)
        return false;
    text->assign(decoded.begin(), decoded.end());
    return true;
}

} // namespace Vantrell::Tessar
