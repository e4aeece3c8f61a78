/*
 * Converts an archive's header, block entries and hash table between memory and little-endian
 * bytes, and checks them on reading. Reading has an order: DecodeHeader settles the limits and
 * table positions, CheckBlockEntry measures entries against them, and HashTable::Decode needs both
 * the header and the decoded entries. Names tie the tables together: a name is folded and hashed,
 * the hash's top byte marks a slot, and the slot's packed index leads to the block entry holding
 * the full hash. The checks answer 0 or an error code, so later code can rely on the ranges they
 * establish.
 */
#include "Packages/Tessar/TsrFormat.h"

#include "System/Hash.h"
#include "System/Memory.h"
#include "System/Strings.h"

#include <algorithm>
#include <cstring>

namespace Vantrell::Tessar {

namespace {

// Hashing and comparing both fold through this, so "Dir/A.txt" and "dir\a.TXT" are one name.
// Changing it would change the hashes that existing archives store.
constexpr char Normalize(char c)
{
    return c == '/' ? '\\' : String::ToLowerASCII(c);
}

} // namespace

// Returns 0 only when a long name finds no memory; every real hash has its top bit set. With 8
// bits, a low hash byte of 0x12 becomes 0x92.
uint64_t NameHash(const char* name, size_t length, uint32_t bits)
{
    uint32_t primary = 0;
    uint32_t secondary = 0;
    // Names within the format's limit are folded on the stack; longer ones need a heap copy. The
    // terminator isn't hashed, so both ways give the same kind of result.
    if (length <= kNameLengthMax) {
        char normal[kNameLengthMax + 1];
        for (size_t i = 0; i < length; ++i)
            normal[i] = Normalize(name[i]);
        normal[length] = 0;
        Lookup3Hash(normal, length, &primary, &secondary);
    } else {
        auto* normal = static_cast<char*>(Memory::Allocate(length, 0));
        if (!normal)
            return 0;
        for (size_t i = 0; i < length; ++i)
            normal[i] = Normalize(name[i]);
        Lookup3Hash(normal, length, &primary, &secondary);
        Memory::Free(normal);
    }
    // The slot byte takes 8 bits from the top, so narrower widths can't work; any width out of
    // range counts as 64, here and in NameHashSlotByte.
    if (bits < 8 || bits > 64)
        bits = 64;
    const uint64_t hash = uint64_t(primary) << 32 | secondary;
    // Shifting a 64-bit value by 64 is undefined, hence the separate case for the full width.
    const uint64_t andMask = bits == 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1;
    return (hash & andMask) | (uint64_t(1) << (bits - 1));
}

uint8_t NameHashSlotByte(uint64_t hash, uint32_t bits)
{
    if (bits < 8 || bits > 64)
        bits = 64;
    // For a 40-bit hash this shifts by 32. The set top bit makes the byte 128 to 255, which leaves
    // 0 to mark empty slots.
    return static_cast<uint8_t>(hash >> (bits - 8));
}

bool NamesEqual(const char* a, size_t aLength, const char* b, size_t bLength)
{
    if (aLength != bLength)
        return false;
    for (size_t i = 0; i < aLength; ++i)
        if (Normalize(a[i]) != Normalize(b[i]))
            return false;
    return true;
}

} // namespace Vantrell::Tessar

void HashTable::Init(HashTable* table, uint32_t capacity, uint32_t nameHashBits)
{
    table->totalIndexBits = 0;
    table->extraBits = 0;
    table->indexBits = 0;
    table->nameHashBytes = nullptr;
    table->indexes = nullptr;
    table->capacity = capacity;
    // Capacity 100 gives 133 slots and 3 gives 4, while 1 and 2 get no spare slot. The 32-bit
    // product holds for capacities up to kFileLimitMax (1677721600).
    table->slotCount = static_cast<uint32_t>(capacity * 100u / 75u);
    uint32_t bitLength = 0;
    // Capacity 100 needs 7 bits, whose all-ones value is 127. Indexes below the capacity stay
    // under that value, so none can be mistaken for the empty mark.
    for (uint32_t n = capacity; n != 0; n >>= 1)
        ++bitLength;
    table->indexBits = bitLength;
    table->totalIndexBits = bitLength;
    table->extraBits = 0;
    // Init reports no failure: a caller with slots must test nameHashBytes for null, as Decode
    // does.
    if (table->slotCount)
        table->nameHashBytes =
            static_cast<uint8_t*>(Vantrell::Memory::Allocate(table->slotCount, Vantrell::Memory::kZeroFill));
    table->nameHashBits = nameHashBits;
    // Widths of 64 and 0 are handled apart, because the shifts would otherwise be by 64 or by a
    // wrapped negative count.
    table->andMask = nameHashBits >= 64 ? ~uint64_t(0) : (uint64_t(1) << nameHashBits) - 1;
    table->orMask = nameHashBits == 0 ? 0 : uint64_t(1) << (nameHashBits - 1);
}

void HashTable::Release(HashTable* table)
{
    Vantrell::Memory::Free(table->nameHashBytes);
    Vantrell::Memory::Free(table->indexes);
    table->nameHashBytes = nullptr;
    table->indexes = nullptr;
}

size_t HashTable::IndexBytes() const
{
    // Rounds up to whole bytes: 133 slots of 7 bits are 931 bits, so 117 bytes. This is the stored
    // length; the padding is added in AllocateIndexes.
    return (size_t(slotCount) * totalIndexBits + 7) / 8;
}

bool HashTable::AllocateIndexes()
{
    Vantrell::Memory::Free(indexes);
    // GetIndex and SetIndex move 8 bytes from the byte where a field starts. The extra 8 keep that
    // within the allocation for the last slot.
    const size_t bytes = IndexBytes() + 8;
    indexes = static_cast<uint8_t*>(Vantrell::Memory::Allocate(bytes, 0));
    if (!indexes)
        return false;
    std::memset(indexes, 0xFF, bytes);
    return true;
}

uint32_t HashTable::GetIndex(uint32_t slot) const
{
    // With 7-bit fields, slot 3 starts at bit 21: byte 2, shifted right by 5. The shift is at most
    // 7, so a field of up to 32 bits fits the word. Masking with EmptyIndex drops the extra bits
    // above the index.
    const uint64_t bit = uint64_t(slot) * totalIndexBits;
    uint64_t word;
    std::memcpy(&word, indexes + bit / 8, sizeof word);
    word >>= bit % 8;
    return static_cast<uint32_t>(word) & EmptyIndex();
}

void HashTable::SetIndex(uint32_t slot, uint32_t index)
{
    const uint64_t bit = uint64_t(slot) * totalIndexBits;
    // The mask spans the whole field, so the extra bits are written as zero and neighbouring
    // fields keep their bits. Those neighbours are still rewritten with the word, so writers of
    // nearby slots must not run at the same time.
    const uint64_t fieldMask = (totalIndexBits >= 64 ? ~uint64_t(0) : (uint64_t(1) << totalIndexBits) - 1) << (bit % 8);
    uint64_t word;
    std::memcpy(&word, indexes + bit / 8, sizeof word);
    word = (word & ~fieldMask) | ((uint64_t(index & EmptyIndex()) << (bit % 8)) & fieldMask);
    std::memcpy(indexes + bit / 8, &word, sizeof word);
}

// ---- Codecs and checks

#include "Packages/Tessar/SFileErrors.h"

namespace Vantrell::Tessar {

namespace {

void Put16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void Put32(uint8_t* p, uint32_t v)
{
    // Low byte first, whatever the machine's own order: 0x11223344 is written as 44 33 22 11.
    // Working by bytes also lets p be unaligned.
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}
void Put64(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = uint8_t(v >> (8 * i));
}
uint16_t Get16(const uint8_t* p)
{
    return uint16_t(p[0] | p[1] << 8);
}
uint32_t Get32(const uint8_t* p)
{
    // Each byte is widened to unsigned before the shift; a high byte of 0x80 or more would
    // otherwise shift into the sign bit of an int.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t Get64(const uint8_t* p)
{
    return uint64_t(Get32(p)) | uint64_t(Get32(p + 4)) << 32;
}

constexpr bool PowerOfTwo(uint64_t v)
{
    return v != 0 && (v & (v - 1)) == 0;
}

// [position, position + size) without overflow inside [from, to).
bool Inside(uint64_t position, uint64_t size, uint64_t from, uint64_t to)
{
    uint64_t end;
    // The overflow test comes first: a position of 2^64 - 1 with size 2 would wrap to an end of 1
    // and look small. An empty range may lie at `to` itself.
    return !__builtin_add_overflow(position, size, &end) && position >= from && end <= to;
}

// The digest field counts as 16 zero bytes, so the result is the same before and after it is
// filled in. Bytes of a longer record behind the field are covered too. The length must reach at
// least kHeaderMD5Offset.
void HeaderDigest(const uint8_t* record, size_t length, uint8_t* digest)
{
    static const uint8_t zeros[16] = {};
    Hash::MD5Context context;
    Hash::MD5Init(&context);
    Hash::MD5Update(&context, record, kHeaderMD5Offset);
    Hash::MD5Update(&context, zeros, 16);
    if (length > kHeaderMD5Offset + 16)
        Hash::MD5Update(&context, record + kHeaderMD5Offset + 16, length - kHeaderMD5Offset - 16);
    Hash::MD5Final(&context, digest);
}

uint32_t BitLength(uint32_t n)
{
    uint32_t bits = 0;
    for (; n; n >>= 1)
        ++bits;
    return bits;
}

constexpr uint32_t kNotArchive = SFILE_ERROR_NOT_ARCHIVE;

// Runs after DecodeHeader has checked the sizes and counts in h, since the bounds here are built
// from them.
uint32_t CheckTables(const ArchiveHeader& h)
{
    for (uint32_t i = 0; i < kTableCount; ++i) {
        const TableDescriptor& t = h.tables[i];
        if (!t.Present()) {
            // An absent table must have these fields zero as well, so a half-filled descriptor is
            // refused.
            if (t.position != 0 || t.method != 0 || t.flags != 0)
                return kNotArchive;
            continue;
        }
        // Version 1 may hold tables 0 to 2 and 6, version 2 tables 0 to 6, and version 3 tables 0
        // to 5, as chunk digests take the place of check values there.
        if (i > kTableCheckValues || (i == kTableCheckValues && h.version >= kFormatChunkDigests) ||
            (h.version < 2 && i >= kTablePatchMetadata && i != kTableCheckValues))
            return kNotArchive;
        if ((t.method != kTableStored && t.method != kTableZlib) || t.flags != 0 || t.storedSize == 0)
            return kNotArchive;
        // A table lies wholly between the header record and the file data, or wholly behind the
        // data; it can't overlap file bytes.
        if (!Inside(t.position, t.storedSize, h.recordLength, h.headerSize) &&
            !Inside(t.position, t.storedSize, h.dataEnd, h.archiveSize))
            return kNotArchive;
        // Deflate can't expand beyond about 1032 to 1, so 100 stored bytes may claim at most
        // 103264. This bounds what a reader would allocate for the unpacked table.
        if (t.method == kTableStored ? t.size != t.storedSize : t.size > t.storedSize * 1032 + 64)
            return kNotArchive;
    }
    const TableDescriptor& hash = h.tables[kTableHash];
    // A file limit of 100 needs at least 24 + 133 = 157 bytes. The exact size depends on the field
    // width, which HashTable::Decode reads later.
    const uint64_t slots = uint64_t(h.fileLimit) * 100 / 75;
    // The widths come from the table itself; its size must at least hold its header and slots.
    if (!hash.Present() || hash.method != kTableStored || hash.size < 24 + slots)
        return kNotArchive;
    const TableDescriptor& block = h.tables[kTableBlock];
    // The block table is there exactly when there are entries, and its size follows from their
    // count: 3 entries make 240 bytes.
    if (block.Present() != (h.blockCount != 0))
        return kNotArchive;
    if (block.Present() && (block.method != kTableStored || block.size != uint64_t(h.blockCount) * kBlockEntrySize))
        return kNotArchive;
    const TableDescriptor& names = h.tables[kTableName];
    // Each entry accounts for at most one name of kNameLengthMax bytes and its terminator. The
    // flag and the table must agree unless there are no entries.
    if (names.Present() && (!(h.flags & kArchiveNames) || names.size > uint64_t(h.blockCount) * (kNameLengthMax + 1)))
        return kNotArchive;
    if ((h.flags & kArchiveNames) && h.blockCount != 0 && !names.Present())
        return kNotArchive;
    const TableDescriptor& signature = h.tables[kTableSignature];
    // A signature must be the last thing in the archive. The sum can't wrap, since Inside has
    // already accepted this range.
    if (signature.Present() && (signature.method != kTableStored || signature.position + signature.storedSize != h.archiveSize))
        return kNotArchive;
    return 0;
}

} // namespace

void EncodeHeader(const ArchiveHeader& h, uint8_t* r)
{
    // Clearing the whole record first makes the gaps between fields zero, so equal headers give
    // equal bytes. The caller provides all 512 bytes.
    std::memset(r, 0, kHeaderRecordSize);
    std::memcpy(r, kMagic, 4);
    Put16(r + 4, h.version);
    Put16(r + 6, kHeaderRecordSize);
    Put32(r + 8, h.flags);
    Put32(r + 12, h.alignment);
    Put64(r + 16, h.headerSize);
    Put64(r + 24, h.dataEnd);
    Put64(r + 32, h.archiveSize);
    Put32(r + 40, h.chunkSize);
    Put32(r + 44, h.logicalSectorSize);
    Put32(r + 48, h.fileLimit);
    Put32(r + 52, h.blockCount);
    Put32(r + 56, h.generation);
    Put16(r + 60, h.slot);
    for (uint32_t i = 0; i < kTableCount; ++i) {
        // Descriptors start at 64 and take 48 bytes each, so the eighth ends at 448, clear of the
        // digest at 496.
        uint8_t* d = r + kTableDescriptorOffset + i * kTableDescriptorSize;
        const TableDescriptor& t = h.tables[i];
        Put64(d, t.position);
        Put64(d + 8, t.storedSize);
        Put64(d + 16, t.size);
        Put16(d + 24, t.method);
        Put16(d + 26, t.flags);
        std::memcpy(d + 32, t.md5, 16);
    }
    // Comes last because the digest covers every field written above.
    HeaderDigest(r, kHeaderRecordSize, r + kHeaderMD5Offset);
}

uint32_t DecodeHeader(const uint8_t* r, size_t available, uint64_t fileBytes, ArchiveHeader* out)
{
    if (!r || available < kHeaderRecordSize || std::memcmp(r, kMagic, 4) != 0)
        return kNotArchive;
    ArchiveHeader h;
    h.version = Get16(r + 4);
    h.recordLength = Get16(r + 6);
    h.flags = Get32(r + 8);
    h.alignment = Get32(r + 12);
    h.headerSize = Get64(r + 16);
    h.dataEnd = Get64(r + 24);
    h.archiveSize = Get64(r + 32);
    h.chunkSize = Get32(r + 40);
    h.logicalSectorSize = Get32(r + 44);
    h.fileLimit = Get32(r + 48);
    h.blockCount = Get32(r + 52);
    h.generation = Get32(r + 56);
    h.slot = Get16(r + 60);
    // HeaderDigest reads recordLength bytes, so the length must be known to fit what is at hand
    // before hashing.
    if (h.recordLength < kHeaderRecordSize || h.recordLength > available)
        return kNotArchive;
    uint8_t digest[16];
    HeaderDigest(r, h.recordLength, digest);
    // The digest is compared before the version, so a damaged record counts as no archive rather
    // than as a newer format.
    if (std::memcmp(digest, r + kHeaderMD5Offset, 16) != 0)
        return kNotArchive;
    if (h.version < kFormatVersionMin)
        return kNotArchive;
    if (h.version > kFormatVersionMax || (h.flags & ~kArchiveKnownFlags))
        return SFILE_ERROR_NOT_SUPPORTED;
    if (h.slot >= kHeaderSlotCount)
        return kNotArchive;
    if (!PowerOfTwo(h.alignment) || h.alignment < kAlignmentMin || h.alignment > kAlignmentMax)
        return kNotArchive;
    // Keeps the order recordLength <= headerSize <= dataEnd <= archiveSize <= fileBytes, which the
    // later range checks build on. The second copy sits 512 bytes in, so it needs a header area of
    // 1024 and a record of exactly 512.
    if (h.headerSize % h.alignment != 0 || h.headerSize < h.recordLength || h.headerSize > h.dataEnd ||
        (h.slot == 1 && (h.recordLength != kHeaderRecordSize || h.headerSize < kHeaderSizeMinWritten)) ||
        h.dataEnd > h.archiveSize || h.archiveSize > fileBytes)
        return kNotArchive;
    // Only version 3 has chunks. Older versions must have 0 here, which makes ChunkDigestBytes
    // answer 0 for them.
    if (h.version == kFormatChunkDigests
            ? !PowerOfTwo(h.chunkSize) || h.chunkSize < kChunkSizeMin || h.chunkSize > kChunkSizeMax
            : h.chunkSize != 0)
        return kNotArchive;
    if (!PowerOfTwo(h.logicalSectorSize) || h.logicalSectorSize < kSectorSizeMin ||
        h.logicalSectorSize > kSectorSizeMax)
        return kNotArchive;
    if (h.fileLimit > kFileLimitMax || h.blockCount > h.fileLimit)
        return kNotArchive;
    for (uint32_t i = 0; i < kTableCount; ++i) {
        const uint8_t* d = r + kTableDescriptorOffset + i * kTableDescriptorSize;
        TableDescriptor& t = h.tables[i];
        t.position = Get64(d);
        t.storedSize = Get64(d + 8);
        t.size = Get64(d + 16);
        t.method = Get16(d + 24);
        t.flags = Get16(d + 26);
        std::memcpy(t.md5, d + 32, 16);
    }
    if (const uint32_t code = CheckTables(h))
        return code;
    // The caller's header is written only after all checks pass; with a null pointer the call just
    // checks.
    if (out)
        *out = h;
    return 0;
}

void EncodeBlockEntry(const BlockEntry& e, uint8_t* b)
{
    // Bytes 73 to 79 have no field and stay zero.
    std::memset(b, 0, kBlockEntrySize);
    Put64(b, e.position);
    Put64(b + 8, e.storedSize);
    Put64(b + 16, e.fileSize);
    Put64(b + 24, uint64_t(e.time));
    Put64(b + 32, e.nameHash);
    std::memcpy(b + 40, e.md5, 16);
    Put32(b + 56, e.crc);
    Put32(b + 60, e.flags);
    Put32(b + 64, e.nameOffset);
    Put16(b + 68, e.nameLength);
    Put16(b + 70, e.locale);
    b[72] = e.marker;
}

// Only unpacks; the values aren't to be relied on until CheckBlockEntry has passed them.
void DecodeBlockEntry(const uint8_t* b, BlockEntry* e)
{
    e->position = Get64(b);
    e->storedSize = Get64(b + 8);
    e->fileSize = Get64(b + 16);
    e->time = int64_t(Get64(b + 24));
    e->nameHash = Get64(b + 32);
    std::memcpy(e->md5, b + 40, 16);
    e->crc = Get32(b + 56);
    e->flags = Get32(b + 60);
    e->nameOffset = Get32(b + 64);
    e->nameLength = Get16(b + 68);
    e->locale = Get16(b + 70);
    e->marker = b[72];
}

uint64_t ChunkDigestBytes(const ArchiveHeader& header, uint64_t storedSize)
{
    if (header.chunkSize == 0 || storedSize == 0)
        return 0;
    // Counts a partial chunk as a whole one: 10000 bytes in chunks of 4096 are 3 chunks, so 48
    // digest bytes. Dividing first avoids the overflow that adding chunkSize - 1 could cause.
    return (storedSize / header.chunkSize + (storedSize % header.chunkSize != 0)) * kChunkDigestSize;
}

uint32_t CheckBlockEntry(const ArchiveHeader& h, const BlockEntry& e, const uint8_t* names, uint64_t namesSize,
                         uint32_t bits)
{
    // An unused entry passes unread, so callers must test InUse before using its other fields.
    if (!e.InUse())
        return 0;
    uint32_t known = kFileExists | kFileDeleteMarker | kFileImploded | kFileCompressed | kFileKeyMask | kFileSingleUnit;
    if (h.version >= 2)
        known |= kFilePatch | kFileComplete;
    // Flags outside the version's set are refused, because reading on without knowing them could
    // return wrong data.
    if (!(e.flags & kFileExists) || (e.flags & ~known) || (e.flags & kFileTransformMask & ~(kFileImploded | kFileCompressed)))
        return kNotArchive;
    if ((e.flags & kFileImploded) && (e.flags & kFileCompressed))
        return kNotArchive;
    if (e.marker != 0 && (e.marker != kExtendedFlagsMarker || h.version < 2))
        return kNotArchive;
    // A delete marker records only that a name is gone, so it may carry no bytes.
    if ((e.flags & kFileDeleteMarker) && (e.storedSize != 0 || e.fileSize != 0))
        return kNotArchive;
    // A patch entry stores its image as it is; its file size is the patched result's.
    if (e.flags & kFilePatch) {
        if (e.Transformed() || (e.flags & kFileDeleteMarker) || e.storedSize > 0xFFFFFFFFu || e.fileSize > 0xFFFFFFFFu)
            return kNotArchive;
    } else if (e.Transformed() ? e.storedSize > 0xFFFFFFFFu : e.storedSize != e.fileSize) {
        // Sector offsets are 32 bits wide, which caps a transformed file's stored size. An
        // untransformed file is stored byte for byte, so both sizes must match.
        return kNotArchive;
    }
    // The chunk digests follow directly behind the stored bytes and must also end within the data
    // area. The first test proves that the sum in the second doesn't wrap.
    if (!Inside(e.position, e.storedSize, h.headerSize, h.dataEnd) ||
        !Inside(e.position + e.storedSize, ChunkDigestBytes(h, e.storedSize), h.headerSize, h.dataEnd))
        return kNotArchive;
    // Shifting right by bits - 1 must leave exactly 1: the top bit set and nothing above it. The
    // width is tested first, as a shift of 64 or more is undefined.
    if (bits < 8 || bits > 64 || (e.nameHash >> (bits - 1)) != 1)
        return kNotArchive;
    if (names) {
        // The extra byte is the terminator, so the reads below stay inside the name table.
        if (e.nameLength == 0 || e.nameLength > kNameLengthMax ||
            !Inside(e.nameOffset, uint64_t(e.nameLength) + 1, 0, namesSize))
            return kNotArchive;
        // A zero inside the name would make it look shorter to code that treats it as a C string.
        if (std::memchr(names + e.nameOffset, 0, e.nameLength) || names[e.nameOffset + e.nameLength] != 0)
            return kNotArchive;
        // The stored hash must be the name's: a lookup by name must find what a listing shows.
        if (NameHash(reinterpret_cast<const char*>(names) + e.nameOffset, e.nameLength, bits) != e.nameHash)
            return kNotArchive;
    }
    return 0;
}

uint64_t SectorCount(uint64_t fileSize, uint32_t unit)
{
    // A unit of 0 gives 0 sectors, which CheckSectorTable refuses.
    return unit ? fileSize / unit + (fileSize % unit != 0) : 0;
}

// The caller must supply n + 2 offsets: n sector starts, the end of the last sector, and the end
// of the stored bytes.
uint32_t CheckSectorTable(const uint32_t* e, uint64_t storedSize, uint64_t fileSize, uint32_t unit)
{
    const uint64_t n = SectorCount(fileSize, unit);
    // The table comes first in the stored bytes, so the first offset equals the table's own size.
    // For 40000 bytes in units of 16384, n is 3 and that offset is 4 * 5 = 20.
    if (!e || n == 0 || e[0] != 4 * (n + 2) || e[0] > storedSize || storedSize > 0xFFFFFFFFu)
        return SFILE_ERROR_FILE_CORRUPT;
    for (uint64_t i = 0; i < n; ++i) {
        // The last sector may be short, here 40000 - 32768 = 7232 bytes. No sector may be empty or
        // take more room than its plain bytes.
        const uint64_t logical = std::min<uint64_t>(unit, fileSize - i * unit);
        if (e[i + 1] <= e[i] || e[i + 1] - e[i] > logical)
            return SFILE_ERROR_FILE_CORRUPT;
    }
    // What follows the last sector is either nothing or 4 bytes per sector, 12 in the example. If
    // the offsets run backwards this value wraps, but the next test catches that first.
    const uint64_t checks = uint64_t(e[n + 1]) - e[n];
    if (e[n + 1] < e[n] || e[n + 1] != storedSize || (checks != 0 && checks != 4 * n))
        return SFILE_ERROR_FILE_CORRUPT;
    return 0;
}

} // namespace Vantrell::Tessar

uint64_t HashTable::StoredSize(uint32_t capacity, uint32_t totalIndexBits)
{
    // Must round just as Init and IndexBytes do, or Encode and Decode would disagree on the size.
    // Capacity 100 with 7-bit fields gives 24 + 133 + 117 = 274.
    const uint64_t slots = uint64_t(capacity) * 100 / 75;
    return 24 + slots + (slots * totalIndexBits + 7) / 8;
}

bool HashTable::Encode(uint8_t* out, size_t size) const
{
    using namespace Vantrell::Tessar;
    // Needs the exact size, not just enough room. With any slots, both arrays must have been
    // allocated beforehand.
    if (size != StoredSize(capacity, totalIndexBits))
        return false;
    Put32(out, capacity);
    Put32(out + 4, slotCount);
    Put32(out + 8, nameHashBits);
    Put32(out + 12, totalIndexBits);
    Put32(out + 16, extraBits);
    Put32(out + 20, indexBits);
    if (slotCount) {
        std::memcpy(out + 24, nameHashBytes, slotCount);
        std::memcpy(out + 24 + slotCount, indexes, IndexBytes());
    }
    return true;
}

// Overwrites the table without freeing what it held, so pass an empty or released one. On failure
// no arrays are left for the caller to free.
uint32_t HashTable::Decode(const uint8_t* bytes, size_t size, const Vantrell::Tessar::ArchiveHeader& header,
                           const Vantrell::Tessar::BlockEntry* entries, HashTable* table)
{
    using namespace Vantrell::Tessar;
    if (!bytes || size < 24)
        return kNotArchive;
    const uint32_t capacity = Get32(bytes);
    const uint32_t slots = Get32(bytes + 4);
    const uint32_t hashBits = Get32(bytes + 8);
    const uint32_t total = Get32(bytes + 12);
    const uint32_t extra = Get32(bytes + 16);
    const uint32_t index = Get32(bytes + 20);
    if (capacity != header.fileLimit || slots != uint32_t(capacity * 100u / 75u) || hashBits < 8 || hashBits > 64)
        return kNotArchive;
    // Both parts are limited to 32 before they are added, so the sum can't wrap. An index must be
    // wide enough for the capacity, or a real entry could read as empty.
    if (index > 32 || extra > 32 || index + extra != total || total > 32 || index < BitLength(capacity))
        return kNotArchive;
    // The exact size is what keeps both copies below within the input.
    if (size != StoredSize(capacity, total))
        return kNotArchive;
    HashTable::Init(table, capacity, hashBits);
    // The stored widths replace the defaults from Init before AllocateIndexes, which sizes the
    // array by totalIndexBits.
    table->totalIndexBits = total;
    table->extraBits = extra;
    table->indexBits = index;
    if ((slots && !table->nameHashBytes) || !table->AllocateIndexes()) {
        HashTable::Release(table);
        return SFILE_ERROR_NOT_ENOUGH_MEMORY;
    }
    if (slots) {
        std::memcpy(table->nameHashBytes, bytes + 24, slots);
        std::memcpy(table->indexes, bytes + 24 + slots, table->IndexBytes());
    }
    for (uint32_t slot = 0; slot < slots; ++slot) {
        const uint32_t entry = table->GetIndex(slot);
        const uint8_t byte = table->nameHashBytes[slot];
        // An empty slot must have byte 0. A used one must point to an entry below blockCount that
        // is in use and whose hash gives this byte, so a lookup can follow the index without
        // testing its range again.
        const bool ok = entry == table->EmptyIndex()
                            ? byte == 0
                            : entry < header.blockCount && entries && entries[entry].InUse() &&
                                  byte == NameHashSlotByte(entries[entry].nameHash, hashBits);
        if (!ok) {
            HashTable::Release(table);
            return kNotArchive;
        }
    }
    return 0;
}
