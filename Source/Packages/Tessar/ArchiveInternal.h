#pragma once
// Inside the archive library: the backing storage of an archive, the table operations on an
// archive object, and the file objects of archive members (readers, writers, compressors).
// Callers outside the library use SFile.h.
#include "Packages/Tessar/IOStack.h"
#include "Packages/Tessar/SectorReader.h"
#include "Packages/Tessar/StreamReader.h"
#include "Packages/Tessar/TsrArchive.h"
#include "Packages/Tessar/TsrFile.h"
#include "Packages/Tessar/TsrFormat.h"
#include "System/Buffers.h"
#include "System/Hash.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Vantrell::Tessar {

// ---- Backing storage: the file that holds an archive, shared by the archive and its members.
//
// Positions are those of the backing file. A plain disk file is read by several threads at
// once (each read is one positional read); any other backing unit (a memory file, a member of
// another archive, a cached stack) is reached under the storage's I/O mutex.
struct ArchiveStorage : Lock::RefCounted {
    explicit ArchiveStorage(TsrFile* file); // takes a reference to the file
    ~ArchiveStorage() override;

    // Exactly `length` bytes, or false.
    bool Read(int64_t position, void* buffer, size_t length);
    bool Write(int64_t position, const void* buffer, size_t length);
    int64_t Size();
    bool SetSize(int64_t size);
    bool Flush();

    TsrFile* file;
    Lock::Mutex io;
    bool parallel; // reads need no lock
};

// ---- Table operations. The caller holds the archive's mutex (or is its only user).

// Reads the header (searching the file at 512-byte steps when `search` is set) and every table,
// checking each as docs/tsr-format.md asks. 0, or the error code.
uint32_t LoadArchive(TsrArchive* archive, bool search);

// Parameters of a new archive.
struct NewArchiveParams {
    uint32_t flags = kArchiveDefaultFlags;
    uint32_t alignment = 0;         // 0: 512, or 16384 with the streaming layout flag
    uint32_t logicalSectorSize = 0; // 0: 16384
    uint32_t chunkSize = 0;         // 0: none (format 2); else format 3
    uint32_t fileLimit = 0;         // 0: a small first capacity that grows
};
// 0 when the parameters make an archive, else the error code (checked before any file is made).
uint32_t CheckNewArchiveParams(const NewArchiveParams& params);
// Makes the tables of an empty archive and writes it. 0 or the error code.
uint32_t InitNewArchive(TsrArchive* archive, const NewArchiveParams& params);

// The entry of the name (ASCII case ignored, '/' equal to '\\') and locale; with a locale
// other than 0 and no such entry, the neutral one. -1 when there is none.
int64_t FindEntry(const TsrArchive* archive, const char* name, size_t length, uint16_t locale);
// The first live entry (not a delete marker, not a patch) whose content MD5 is the digest and
// whose stored size is at most the limit; -1 when there is none.
int64_t FindEntryByDigest(TsrArchive* archive, const uint8_t* digest, uint64_t sizeLimit);
// The entry's name (valid while the mutex is held and the tables do not change).
std::string EntryName(const TsrArchive* archive, const BlockEntry& entry);

// Enters a new entry under the name (stored with '\\' separators; the name hash is computed
// here), replacing an entry of the same name and locale; grows the hash table when it is full.
// False when the archive cannot hold more entries or memory runs out.
bool AddEntry(TsrArchive* archive, BlockEntry entry, const char* name, size_t length, uint32_t* index);
// Frees the entry (its data stays where it is as unused bytes).
void FreeEntry(TsrArchive* archive, uint32_t index);

// Formats 1 and 2 check untransformed stored data by a check value per U-byte unit (format 3 has its
// chunk digests); the count of such values for the entry (0: none needed).
uint64_t UnitCheckCount(const ArchiveHeader& header, const BlockEntry& entry);
// The check value of one unit of stored bytes: CRC-32C in three lanes (docs/tsr-format.md,
// "Check values").
uint32_t UnitCheck(const uint8_t* data, size_t length);
// The check values of the stored bytes, one per unit of `unit` bytes.
std::vector<uint32_t> UnitChecks(const uint8_t* data, size_t length, uint32_t unit);
// Loads the check values once; 0 or the error code (kept for later calls).
uint32_t LoadCheckValues(TsrArchive* archive);
// Keeps an entry's check values (with its index from AddEntry).
void SetEntryCheckValues(TsrArchive* archive, uint32_t index, std::vector<uint32_t>&& values);

// Bytes of an entry's extent: stored data plus its chunk digests.
uint64_t ExtentBytes(const ArchiveHeader& header, const BlockEntry& entry);

// Whether the header has room for its second copy at base + 512.
bool HasTwoHeaderCopies(const ArchiveHeader& header);
// Syncs what was written, then writes the header (one generation on) over the copy that was
// not read, syncs, and writes the other copy; the archive then holds it as its header. False
// with SFILE_ERROR_WRITE.
bool CommitHeader(TsrArchive* archive, ArchiveHeader header);
// Where the next entry's stored bytes go: behind both the data end and everything the header
// on disk names.
uint64_t AppendPosition(const TsrArchive* archive);
// Writes the tables behind everything on disk, syncs, writes the header over its older copy
// and syncs again; true when nothing was pending. False while an entry is being written.
bool FlushArchive(TsrArchive* archive);
// A new archive built under its temporary name is renamed over its path and the folder is
// synced; true when there was nothing to rename.
bool PublishBuiltArchive(TsrArchive* archive);
// Takes the exclusive writer's lock of the archive's backing file (SFILE_ERROR_ARCHIVE_LOCKED
// when another handle or process holds it); 0 or the error code.
uint32_t LockArchiveFile(TsrArchive* archive);
// Takes the writer's lock of the file at the path, if it exists (-1 when it does not); -2 when
// another writer holds it.
int LockPath(const char* path);

// Replaces the patch metadata text (empty removes it).
bool SetPatchMetadataText(TsrArchive* archive, const char* text, size_t length);
// The patch metadata text; false when the archive has none (or it cannot be decoded).
bool GetPatchMetadataText(TsrArchive* archive, std::string* text);

// Whether a table or chunk whose MD5 does not match may be fetched again (repair on demand):
// never with the repair-off switch or in stand-alone mode, and only for streamed archives.
bool RepairAllowed(const TsrArchive* archive);

// ---- Open files of archive members

class MemberReader;
class SectorReadWriteHandler;
class Compressor;

class MemberFile : public TsrFile {
public:
    enum class Kind : uint8_t { Reader, Writer, Compressor };

    explicit MemberFile(Kind fileKind) : kind(fileKind) {}
    ~MemberFile() override;

    // Drops the reference to the archive; the file keeps reading from the archive's storage.
    void DropArchive();
    // The last handle of a writer finishes the entry.
    bool Close() override;

    const Kind kind;
    TsrArchive* archive = nullptr;  // one reference, null once dropped
    uint64_t archiveHandle = 0;     // 0 once dropped
    uint64_t metadataArchive = 0;   // the archive the file came from, kept when dropped
    std::string name;               // as stored ('\\' separators)
    uint32_t blockIndex = 0xFFFFFFFFu;
    BlockEntry entry;               // a reader's copy; a writer's entry as it grows
    int64_t base = 0;               // the archive's base in its file
    uint16_t version = 0;           // the archive's format record
    uint32_t unitSize = 0;
    uint32_t chunkSize = 0;
    bool raw = false;               // reads and writes carry the stored bytes
    // Encrypted sectors: the archive cipher key and the entry's file key.
    bool ciphered = false;
    uint8_t cipherKey[32] = {};
    uint32_t fileKey = 0;
    // Formats 1 and 2, untransformed: the check value of each unit of the stored bytes (a reader's
    // copy, or what a writer computed); unitCheckError makes every read fail when the values
    // could not be had.
    std::vector<uint32_t> unitChecks;
    uint32_t unitCheckError = 0;
    System_Tessar::IOHandler* handler = nullptr; // owned
    // A patch entry read for its result: the chain below the layer it was found in (by that
    // layer's priority and handle) is resolved, applied and kept on the first read.
    struct PatchChain {
        std::string lookupName; // the name as it was asked for
        uint16_t locale = 0;
        int32_t priority = 0;
        uint64_t layer = 0;
        bool built = false;
        uint32_t error = 0;    // the first build's failure, answered by every later read
        std::string text;      // why it failed
        std::vector<uint8_t> content;
    };
    std::unique_ptr<PatchChain> chain;
};

// Builds the patched content of a patch entry from its image (read and checked by the caller):
// the levels below, each checked with VerifyTarget and applied through PatchLevel, then the
// entry's MD5. 0 or the error code; *text tells why, and nothing is kept on failure.
uint32_t BuildPatchedContent(MemberFile* file, const std::vector<uint8_t>& image, std::string* text);

// The member behind a handle; null for other files.
MemberFile* AsMember(HSFile* file);

// Reads an entry: stored bytes from the archive's storage (or from an attached file), sector
// tables, sector checks, decompression, and the chunk digests of streamed format-3 archives.
class MemberReader : public System_Tessar::IOHandler {
public:
    MemberReader(MemberFile* owner, ArchiveStorage* storage, bool checkChunks);
    ~MemberReader() override;

    bool Read(IOUnit& unit, void* buffer, int64_t position, uint32_t length, uint32_t* count) override;
    bool Write(IOUnit& unit, const void* buffer, int64_t position, uint32_t length) override;

    // Stored bytes [offset, offset + length) of the entry (length bytes or false).
    bool ReadStored(uint64_t offset, void* buffer, size_t length);
    // For a stored copy of a transformed entry without chunk digests: checks the sector table
    // and every sector against its checksum. *checkable is false when some sector has none.
    bool VerifySectors(bool* checkable);
    // Stored bytes from storedOffset on come from the other file at otherOffset.
    bool AttachSource(TsrFile* other, int64_t otherOffset, int64_t storedOffset);
    // Request 48: the range of the archive's file that a range of what the file reads needs
    // (Locality.h, "MemberRanges.cpp").
    bool MapRange(IOUnit& unit, int64_t* position, uint32_t* length, uint32_t flag) override;

private:
    bool ReadRawStored(uint64_t offset, void* buffer, size_t length);
    bool ReadChecked(uint64_t offset, void* buffer, uint32_t length);
    bool ReadChunksChecked(uint64_t offset, void* buffer, uint32_t length);
    // Asks the file's error handler to have chunk k fetched again (the attempt-th time).
    bool RepairChunk(uint64_t k, uint32_t attempt);
    bool ReadUnitChecked(uint64_t offset, uint8_t* buffer, uint32_t length);
    bool CheckChunk(uint64_t index, const uint8_t* data, size_t length);
    bool LoadSectorTable();
    bool DecodeSector(uint64_t index, uint8_t* destination);
    // Checks, deciphers (in place) and decodes sector `index` from its stored bytes at `in`;
    // 0 or the error code; a failing sector kept as it was leaves zeros at `destination`. It
    // changes nothing of the reader, so sectors decode on several threads at once.
    uint32_t TransformSector(uint64_t index, uint8_t* in, uint8_t* destination) const;
    // Bytes of sector `index` once decoded (the last sector may be short).
    uint32_t LogicalSize(uint64_t index) const;
    // The whole sectors first..last into out, in slices whose stored bytes are read in one
    // piece and decoded on the decode pool's threads too.
    bool DecodeWholeSectors(uint64_t first, uint64_t last, uint8_t* out);
    enum class SliceResult : uint8_t { Done, Failed, Sequential };
    SliceResult DecodeSlice(uint64_t first, uint64_t last, uint8_t* out);
    bool ReadContent(uint8_t* buffer, uint64_t position, uint32_t length);
    bool ReadPatched(uint8_t* buffer, uint64_t position, uint32_t length);

    static bool SourceRead(void* context, void* buffer, int64_t position, uint32_t* count);

    MemberFile* owner_;
    ArchiveStorage* storage_;
    bool checkChunks_;
    int64_t sourceOffset_ = 0;
    int64_t sourceStart_ = 0;
    bool hasSource_ = false;

    bool tableLoaded_ = false;
    std::vector<uint32_t> offsets_;
    std::vector<uint32_t> checks_;
    std::vector<uint8_t> stored_;
    std::vector<uint8_t> decoded_;
    int64_t decodedIndex_ = -1;

    bool checkUnits_ = false;
    std::vector<uint8_t> unit_;     // the last unit read whole for a part of it
    int64_t unitIndex_ = -1;

    bool digestsLoaded_ = false;
    std::vector<uint8_t> digests_;
    static constexpr uint64_t kNoMismatch = UINT64_MAX;
    uint64_t mismatch_ = kNoMismatch; // the chunk whose digest failed last
    bool streamed_ = false;           // the archive was opened as streamed
    System_Tessar::StreamReader stream_;
};

// The sector writer shared by entries and compressor streams: cuts content into sectors,
// compresses them with the method list and lays out the sector table and checks.
class SectorPacker {
public:
    // Stored bytes go to the function at stored offsets.
    using StoreFunction = bool (*)(void* context, uint64_t offset, const void* data, size_t length);

    void Begin(uint32_t unit, uint64_t plannedSize, const std::vector<uint16_t>& methods, StoreFunction store,
               void* context);
    // Appends content; sectors are stored as they fill.
    bool Append(const uint8_t* data, size_t length);
    // Stores the last sector and the table; moves the sectors when their count differs from
    // the planned one. *storedSize receives the stored size.
    bool Finish(uint64_t* storedSize, bool (*move)(void*, uint64_t, uint64_t, uint64_t));
    uint64_t ContentSize() const { return content_; }
    uint32_t LastError() const { return error_; }
    // Sectors are stored ciphered: Salsa20 under the key with nonce file key + sector index.
    void SetCipher(const uint8_t* key, uint32_t fileKey);

private:
    bool StoreSector(const uint8_t* data, size_t length);

    uint32_t unit_ = 0;
    uint64_t plannedSectors_ = 0;
    std::vector<uint16_t> methods_;
    StoreFunction store_ = nullptr;
    void* context_ = nullptr;
    std::vector<uint8_t> pending_;
    std::vector<uint8_t> packed_;
    std::vector<uint32_t> offsets_; // sector starts, from the planned table's end
    std::vector<uint32_t> checks_;
    uint64_t content_ = 0;
    uint64_t storedEnd_ = 0;
    uint32_t error_ = 0;
    bool cipher_ = false;
    uint8_t key_[32] = {};
    uint32_t fileKey_ = 0;
};

// Writes a new entry: content through the sector packer (compressed files) or as it is, or
// stored bytes as they come (raw); computes the content's CRC-32 and MD5, the chunk digests of
// format 3, and enters the entry into the archive when it is finished. Its destructor finishes
// an entry not finished yet (the pending sectors and the sector table are written then).
class SectorReadWriteHandler : public System_Tessar::IOHandler, public System_Tessar::IOSink {
public:
    SectorReadWriteHandler(MemberFile* owner, TsrArchive* archive, uint32_t createFlags, uint64_t plannedSize);
    ~SectorReadWriteHandler() override;

    bool Read(IOUnit& unit, void* buffer, int64_t position, uint32_t length, uint32_t* count) override;
    bool Write(IOUnit& unit, const void* buffer, int64_t position, uint32_t length) override;

    // IOSink
    bool QueryRange(int64_t* position, uint32_t* length, bool flag) override;
    bool Close() override;
    bool Grow(System_Tessar::FileRecord* file, int64_t newSize) override;

    // Takes the sizes, flags, digests and time of another file: the written bytes are then
    // its stored bytes. False once content has been written.
    bool TakeMetadata(const BlockEntry& source, uint32_t sourceUnit);
    // Finishes the entry (once); the result of the first call is kept.
    bool Finish();
    // Ends the writer without entering anything into the archive.
    void Abandon(uint32_t code);
    // The entry's sectors are stored ciphered (key bits 0x10000, 0x20000); only for compressed
    // entries, and before any content is written. False otherwise.
    bool EnableCipher(const uint8_t* key, uint32_t keyFlags);

    bool atTail = false;           // set by the creator: writes go straight to the data end
    int64_t position = 0;          // the entry's place in the archive (at the tail)
    std::vector<uint8_t> memory;   // the stored bytes while not at the tail
    uint64_t storedWritten = 0;    // the highest stored byte written, + 1

    bool PlaceFromMemory();        // with the archive's mutex held

private:
    bool WriteStored(uint64_t offset, const void* data, size_t length);
    bool ReadStoredBack(uint64_t offset, void* data, size_t length);
    bool MoveStored(uint64_t from, uint64_t to, uint64_t length);
    bool HashInOrder(uint64_t offset, const uint8_t* data, size_t length);
    bool RecomputeContentDigest();
    bool WriteChunkDigests(uint64_t storedSize);
    bool ComputeUnitChecks();
    bool TakePatchImage();
    bool Register();
    void Fail(uint32_t code);

    static bool StoreThunk(void* context, uint64_t offset, const void* data, size_t length);
    static bool MoveThunk(void* context, uint64_t from, uint64_t to, uint64_t length);
    static bool OnChecksum(void* context, System_Tessar::FileRecord* file);

    MemberFile* owner_;
    TsrArchive* archive_;          // not owned: the owner holds the reference
    bool compress_;
    bool metadata_ = false;        // TakeMetadata was called
    bool patch_ = false;           // a patch entry: the written bytes are a patch image
    bool contentWritten_ = false;
    System_Tessar::ChecksumState sum_{};
    bool inOrder_ = true;
    bool digestReady_ = false;
    SectorPacker packer_;
    bool finished_ = false;
    bool result_ = false;
    uint32_t failure_ = 0;
};

// The entry writer that appends in place, at the end of the archive's file, from its first byte
// (the first writer of an archive); the others keep their bytes in memory until they can be
// placed. It adds nothing to the base class.
class SectorInPlaceReadWriteHandler : public SectorReadWriteHandler {
public:
    SectorInPlaceReadWriteHandler(MemberFile* owner, TsrArchive* archive, uint32_t createFlags, uint64_t plannedSize)
        : SectorReadWriteHandler(owner, archive, createFlags, plannedSize)
    {
    }
    ~SectorInPlaceReadWriteHandler() override = default;
};

// The compressor stream: content in, the stored bytes of a new entry out (into an attached
// file), with the content's digest and the stored size for the entry that takes them.
class Compressor : public System_Tessar::IOHandler {
public:
    Compressor(MemberFile* owner, uint32_t flags, uint32_t unit, std::vector<uint16_t> methods);

    bool Read(IOUnit& unit, void* buffer, int64_t position, uint32_t length, uint32_t* count) override;
    bool Write(IOUnit& unit, const void* buffer, int64_t position, uint32_t length) override;

    // The input size is set: plans the output and gives its bound.
    int64_t PlanInput(int64_t size);
    bool AttachOutput(TsrFile* other, int64_t otherOffset, int64_t storedOffset);
    uint64_t StoredSize() const { return stored_; }

private:
    static bool StoreThunk(void* context, uint64_t offset, const void* data, size_t length);
    bool Finish();

    MemberFile* owner_;
    const bool requested_; // the flags ask for compression
    bool compress_;
    uint32_t unit_;
    std::vector<uint16_t> methods_;
    int64_t input_ = -1;
    uint64_t written_ = 0;
    int64_t outputOffset_ = 0;
    int64_t outputStart_ = 0;
    SectorPacker packer_;
    Hash::FileChecksum sum_{};
    uint64_t stored_ = 0;
    bool finished_ = false;
};

// The stack of a compressor stream: set size plans the input, get size answers the bound.
extern const System_Tessar::IOLayer kCompressorLayer;

// ---- Views and folder archives

// The object whose tables answer for the handle's object: a view's parent, else itself.
inline TsrArchive* TablesOf(TsrArchive* archive)
{
    return archive->parent ? archive->parent : archive;
}
// The name as the tables know it: a view's folder in front ('\\' separators either way).
std::string NameInTables(const TsrArchive* layer, const char* name, size_t length);
// Whether the stored name lies below the folder (ends with '\\'; ASCII case ignored, '/' = '\\').
bool BelowFolder(const std::string& name, const std::string& folder);
// A folder archive's file: the path on disk of the name, found component by component with
// ASCII case ignored; false when there is none, when a component is a link, "." or "..", or
// when the name is not a regular file.
bool FindInFolder(const TsrArchive* archive, const char* name, std::string* path);

// A read-only archive of the regular files below the folder; 0 or false with the last error.
bool OpenFolderArchive(const std::string& root, const char* name, int32_t priority, uint32_t flags, uint64_t* handle);

// Opens a reader on an entry of the locked archive; null with the last error set.
HSFile* OpenMemberLocked(TsrArchive* archive, uint32_t index, uint32_t flags);

// Little-endian helpers for the table codecs.
inline void PutLE32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}
inline uint32_t GetLE32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

} // namespace Vantrell::Tessar

// The entry writers under the names of the archive I/O handlers.
namespace System_Tessar {
using Vantrell::Tessar::SectorInPlaceReadWriteHandler;
using Vantrell::Tessar::SectorReadWriteHandler;
} // namespace System_Tessar
