#pragma once
// Constants of the TSR archive format (docs/tsr-format.md), the name hash, and the in-memory
// record of the hash table.
#include <cstddef>
#include <cstdint>

namespace Vantrell::Tessar {

// ---- Header record
inline constexpr uint8_t kMagic[4] = {'T', 'S', 'R', 0x1A};
inline constexpr uint32_t kHeaderRecordSize = 512;
inline constexpr uint32_t kHeaderMD5Offset = 496;
inline constexpr uint16_t kFormatVersionMin = 1;
inline constexpr uint16_t kFormatVersionMax = 3;
inline constexpr uint16_t kFormatChunkDigests = 3; // the version with per-chunk MD5s
inline constexpr uint32_t kAlignmentMin = 512;
inline constexpr uint32_t kAlignmentMax = 1048576;
inline constexpr uint32_t kStreamingAlignment = 16384;
inline constexpr uint32_t kChunkSizeMin = 512;
inline constexpr uint32_t kChunkSizeMax = 1048576;
inline constexpr uint32_t kSectorSizeMin = 512;
inline constexpr uint32_t kSectorSizeMax = 16777216;
inline constexpr uint32_t kFileLimitMax = 16777216;
inline constexpr uint32_t kEmbeddedSearchStep = 512;

// Archive flags.
inline constexpr uint32_t kArchiveKeepCrc = 0x00000001;
inline constexpr uint32_t kArchiveKeepMD5 = 0x00000002;
inline constexpr uint32_t kArchiveKeepTimes = 0x00000004;
inline constexpr uint32_t kArchiveStreamingLayout = 0x00000008;
inline constexpr uint32_t kArchiveNames = 0x00000400;
inline constexpr uint32_t kArchiveDefaultFlags = 0x00000407;
inline constexpr uint32_t kArchiveKnownFlags = 0x0000040F;
// The two header copies: slot 0 at the base, slot 1 at base + 512 (when H >= 1024).
inline constexpr uint32_t kHeaderSlotCount = 2;
inline constexpr uint32_t kHeaderSlotStride = 512;
// What the writer makes H at least, so that both copies fit.
inline constexpr uint32_t kHeaderSizeMinWritten = 1024;

// Table descriptors.
inline constexpr uint32_t kTableDescriptorOffset = 64;
inline constexpr uint32_t kTableDescriptorSize = 48;
inline constexpr uint32_t kTableCount = 8;
enum TableIndex : uint32_t {
    kTableHash = 0,
    kTableBlock = 1,
    kTableName = 2,
    kTablePatchMetadata = 3,
    kTableUserData = 4,
    kTableSignature = 5,
    kTableCheckValues = 6, // formats 1 and 2: a check value per U-byte unit of untransformed files
};
inline constexpr uint16_t kTableStored = 0;
inline constexpr uint16_t kTableZlib = 2;

// ---- Block table
inline constexpr uint32_t kBlockEntrySize = 80;
inline constexpr uint8_t kExtendedFlagsMarker = 0xEF;
inline constexpr uint32_t kNameLengthMax = 1024;

// File flags.
inline constexpr uint32_t kFileExists = 0x00000001;
inline constexpr uint32_t kFileDeleteMarker = 0x00000008;
inline constexpr uint32_t kFileImploded = 0x00000100;
inline constexpr uint32_t kFileCompressed = 0x00000200;
inline constexpr uint32_t kFileTransformMask = 0x0000FF00;
inline constexpr uint32_t kFileEncrypted = 0x00010000;
inline constexpr uint32_t kFileKeyByPosition = 0x00020000;
inline constexpr uint32_t kFileKeyMask = 0x000F0000;
inline constexpr uint32_t kFilePatch = 0x00100000;
inline constexpr uint32_t kFileSingleUnit = 0x01000000;
inline constexpr uint32_t kFileComplete = 0x02000000;

// Sector methods (the method byte of a compressed sector, and the interface's method codes).
inline constexpr uint16_t kMethodNone = 0x01;
inline constexpr uint16_t kMethodZlib = 0x02;
inline constexpr uint16_t kMethodImplode = 0x08;
inline constexpr uint16_t kMethodBzip2 = 0x10;
inline constexpr uint16_t kMethodLzma = 0x12;
inline constexpr uint16_t kMethodDefault = kMethodZlib;

inline constexpr uint32_t kChunkDigestSize = 16;

// ---- Names

// The name hash of a name of `length` bytes with `bits` bits (8 to 64): lookup3 over the name
// with ASCII letters lower-cased and '/' turned into '\\', both seeds 0, primary in the high
// word; then cut to the bits with the top bit set.
uint64_t NameHash(const char* name, size_t length, uint32_t bits = 64);
// The slot byte of a name hash: its top 8 bits (never 0).
uint8_t NameHashSlotByte(uint64_t hash, uint32_t bits = 64);
// Whether two names are the same name: ASCII case ignored, '/' equal to '\\'.
bool NamesEqual(const char* a, size_t aLength, const char* b, size_t bLength);

// ---- Records as decoded

struct TableDescriptor {
    uint64_t position = 0;
    uint64_t storedSize = 0;
    uint64_t size = 0;
    uint16_t method = 0;
    uint16_t flags = 0;
    uint8_t md5[16] = {};

    bool Present() const { return storedSize != 0 || size != 0; }
};

struct ArchiveHeader {
    uint16_t version = 2;
    uint16_t recordLength = kHeaderRecordSize;
    uint32_t flags = kArchiveDefaultFlags;
    uint32_t alignment = kAlignmentMin;
    uint64_t headerSize = kHeaderRecordSize; // H
    uint64_t dataEnd = kHeaderRecordSize;    // E
    uint64_t archiveSize = kHeaderRecordSize; // Z
    uint32_t chunkSize = 0;                  // S
    uint32_t logicalSectorSize = 16384;      // U
    uint32_t fileLimit = 0;                  // N
    uint32_t blockCount = 0;                 // B
    uint32_t generation = 0;                 // raised by every rewrite; the newest copy wins
    uint16_t slot = 0;                       // which header copy this record is
    TableDescriptor tables[kTableCount];
};

struct BlockEntry {
    uint64_t position = 0;
    uint64_t storedSize = 0;
    uint64_t fileSize = 0;
    int64_t time = 0;
    uint64_t nameHash = 0;
    uint8_t md5[16] = {};
    uint32_t crc = 0;
    uint32_t flags = 0;
    uint32_t nameOffset = 0;
    uint16_t nameLength = 0;
    uint16_t locale = 0;
    uint8_t marker = 0;

    bool InUse() const { return flags != 0; }
    bool Transformed() const { return (flags & kFileTransformMask) != 0; }
};

// Writes the 512-byte header record with its MD5 (no check of the fields).
void EncodeHeader(const ArchiveHeader& header, uint8_t* record);
// Decodes and checks a header record (docs/tsr-format.md, "Checks on reading"): `available`
// bytes are at hand from the base, `fileBytes` is how many the file holds from the base.
// 0 when it passes, else SFILE_ERROR_NOT_ARCHIVE (or SFILE_ERROR_NOT_SUPPORTED for a newer
// version or unknown flags).
uint32_t DecodeHeader(const uint8_t* record, size_t available, uint64_t fileBytes, ArchiveHeader* header);

void EncodeBlockEntry(const BlockEntry& entry, uint8_t* bytes);
void DecodeBlockEntry(const uint8_t* bytes, BlockEntry* entry);
// Chunk digest bytes behind Q stored bytes (0 unless the header has a chunk size).
uint64_t ChunkDigestBytes(const ArchiveHeader& header, uint64_t storedSize);
// Checks an entry in use against the header, the name table (null when the archive keeps no
// names) and the hash table's name-hash width: 0 or SFILE_ERROR_NOT_ARCHIVE.
uint32_t CheckBlockEntry(const ArchiveHeader& header, const BlockEntry& entry, const uint8_t* names,
                         uint64_t namesSize, uint32_t nameHashBits = 64);

// Checks a transformed file's sector offset table of n + 2 entries (n from the file size and
// the sector unit u): 0 or SFILE_ERROR_FILE_CORRUPT.
uint32_t CheckSectorTable(const uint32_t* offsets, uint64_t storedSize, uint64_t fileSize, uint32_t unit);
// The number of sectors of a transformed file.
uint64_t SectorCount(uint64_t fileSize, uint32_t unit);

} // namespace Vantrell::Tessar

// The in-memory record of an archive's hash table.
struct HashTable {
    uint32_t totalIndexBits;  // bits of one index field
    uint32_t extraBits;       // reserved bits above the index in a field
    uint32_t indexBits;       // bits of a block index; all ones marks an empty slot
    uint8_t* nameHashBytes;   // one slot byte per slot (core allocator)
    uint8_t* indexes;         // the packed index fields; made by the table's owner
    uint32_t capacity;        // entries the table is made for
    uint32_t slotCount;       // capacity x 100 / 75
    uint32_t nameHashBits;
    uint64_t andMask;         // 2^bits - 1
    uint64_t orMask;          // 2^(bits - 1)

    // Clears the first five fields, sets the capacity, the slot count, the index widths (the
    // bit length of the capacity, no extra bits) and the masks, and allocates the zeroed slot
    // bytes. The packed indexes stay null.
    static void Init(HashTable* table, uint32_t capacity, uint32_t nameHashBits);
    // Frees the slot bytes and the packed indexes.
    static void Release(HashTable* table);

    // Bytes of the packed index fields (padded so that a field can be read with one 8-byte load).
    size_t IndexBytes() const;
    // Makes the packed indexes with every field all ones (every slot empty); false when out
    // of memory.
    bool AllocateIndexes();
    uint32_t GetIndex(uint32_t slot) const;
    void SetIndex(uint32_t slot, uint32_t index);
    uint32_t EmptyIndex() const { return indexBits >= 32 ? 0xFFFFFFFFu : (1u << indexBits) - 1; }

    // Bytes of the stored table for a capacity and field width.
    static uint64_t StoredSize(uint32_t capacity, uint32_t totalIndexBits);
    // The stored form: header, slot bytes, packed fields.
    bool Encode(uint8_t* out, size_t size) const;
    // Loads and checks a stored table against the header (capacity N, the widths, its size);
    // every non-empty slot must name an entry in use below B whose hash gives its slot byte.
    // 0 or SFILE_ERROR_NOT_ARCHIVE (SFILE_ERROR_NOT_ENOUGH_MEMORY when memory runs out).
    static uint32_t Decode(const uint8_t* bytes, size_t size, const Vantrell::Tessar::ArchiveHeader& header,
                           const Vantrell::Tessar::BlockEntry* entries, HashTable* table);
};
