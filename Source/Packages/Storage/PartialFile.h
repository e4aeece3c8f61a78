#pragma once
// OVERVIEW
// Partial files: local files of known final size whose 16384-byte blocks arrive over time,
// with a bitfield that records which blocks are present (docs/partial-files.md).
//
// Two layouts: PartialFile keeps data, bitfield and a 24-byte "ptv3" trailer in one file;
// SplitPartialFile keeps the data file alone with a ".meta" sidecar ("PARTIAL1" header and
// the bitfield). Both use a ".lock" sidecar: only the holder of its exclusive lock writes
// the bitfield to disk; other openers still write data and set bits in memory (shared with
// every opener when the shared bitfield factory is installed).
//
// A typical writer:
//   PartialFile* file = PartialFile::Open(File::GetStack(), path, size, id, nullptr);
//   file->WriteBlocks(data, 3 * kBlockSize, kBlockSize);   // block 3 arrives
//   file->IsBlockPresent(3);                               // true
//   file->MarkRangeMissing(0, size);                       // everything to fetch again
//   file->FlushBitfield();
//   delete file;                                           // closes and flushes
//
// The object is safe to use from several threads: its bookkeeping is guarded by its own
// mutex, data writes run outside it.
#include "Packages/Storage/Bitfield.h"
#include "System/File.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace Vantrell::Storage {

inline constexpr uint32_t kBlockSize = 16384;
// The process-wide storage chunk size: the block size of every partial file.
uint32_t GetChunkSize();

// A byte range; `blocks` is filled by AlignRange.
struct StorageRange {
    int64_t offset = 0;
    int64_t length = 0;
    uint32_t blocks = 0;
};

class StorageSource {
public:
    explicit StorageSource(uint8_t kind) : kind_(kind) {}
    virtual ~StorageSource() = default;
    virtual bool Read(void* buffer, int64_t offset, int64_t length) = 0;
    virtual bool SkipPresentPrefix(StorageRange& range) = 0;
    virtual bool TrimToMissingPrefix(StorageRange& range) = 0;
    virtual void AlignRange(StorageRange& range) = 0;
    uint8_t Kind() const { return kind_; }

private:
    uint8_t kind_;
};

class BackingStore : public StorageSource {
public:
    BackingStore() : StorageSource(3) {}
    virtual uint32_t GetBlockSize() = 0;
    virtual int64_t GetPresentBytes() = 0;
    virtual bool WriteBlocks(const void* buffer, int64_t offset, uint32_t length) = 0;
    virtual bool FlushBitfield() = 0;
    virtual bool Close() = 0;
    virtual bool Write(const void* buffer, int64_t offset, uint32_t length) = 0;
    virtual bool MarkRangePresent(int64_t offset, uint32_t length) = 0;
    virtual bool IsRangePresent(int64_t offset, int64_t length) = 0;
    virtual int64_t GetPresentBytesInRange(int64_t offset, int64_t length) = 0;
    virtual bool MarkRangeMissing(int64_t offset, int64_t length) = 0;
    virtual bool IsComplete() = 0;
    virtual bool IsReadOnly() = 0;
    virtual bool FindMissingRun(int64_t offset, int64_t length, StorageRange& run) = 0;
    virtual bool MatchesFile(const char* path, int64_t size, int32_t id) = 0;
    virtual bool HasId(int32_t id) = 0;
};

// Byte intervals received inside blocks that are not yet whole. A block's bit is set only
// when its intervals cover it, so overlapping writes never count twice. The intervals of a
// path survive the tracker within the process (until ClearSavedPartialBlocks), never
// across processes.
class PartialBlockTracker {
public:
    PartialBlockTracker(const char* path, int64_t size, uint32_t blockSize);
    ~PartialBlockTracker();
    PartialBlockTracker(const PartialBlockTracker&) = delete;
    PartialBlockTracker& operator=(const PartialBlockTracker&) = delete;

    // Adds bytes [begin, begin + count) of the block (offsets inside the block); true when
    // the block is now covered (its intervals are then dropped).
    bool AddBytes(uint32_t block, uint32_t begin, uint32_t count);
    void Forget(uint32_t block) { blocks_.erase(block); }
    size_t PendingBlocks() const { return blocks_.size(); }

    using Intervals = std::map<uint32_t, uint32_t>; // begin -> end
    using BlockMap = std::map<uint32_t, Intervals>;

private:
    uint32_t lastBlockBytes_;
    uint32_t blockSize_;
    uint32_t blockCount_;
    BlockMap blocks_;
    std::string path_;
};
// Empties the process-wide table of saved partial-block intervals (storage trackers do this
// when they stop).
void ClearSavedPartialBlocks();
size_t SavedPartialBlockPaths();

// The ".lock" sidecar: the handle while the lock is held, and the path.
struct LockFile {
    File::Handle* handle = nullptr;
    std::string path;
    // Closes the handle and deletes the lock file when it was held.
    void Release();
};
File::Handle* CreateLockFileAt(const char* path);

// Trailer of the single-file layout, little-endian on disk.
struct PartialTrailer {
    char magic[4];
    uint32_t kind;
    uint32_t id;
    int64_t size;
    uint32_t blockSize;
};
inline constexpr uint32_t kTrailerSize = 24;
void EncodeTrailer(uint8_t* out, uint32_t id, int64_t size, uint32_t blockSize);
bool DecodeTrailer(const uint8_t* in, PartialTrailer* trailer);

class PartialFileBase : public BackingStore {
public:
    PartialFileBase(int64_t size, int32_t id, uint32_t blockSize);
    ~PartialFileBase() override;

    virtual void MarkDirty(int32_t firstBlock, int32_t lastBlock) = 0;

    // Block-level access for callers that track pieces of their own.
    uint32_t BlockCount() const;
    bool IsBlockPresent(uint32_t block);
    void MarkBlockPresent(uint32_t block);
    void MarkBlockMissing(uint32_t block);

    bool Read(void* buffer, int64_t offset, int64_t length) override;
    bool SkipPresentPrefix(StorageRange& range) override;
    bool TrimToMissingPrefix(StorageRange& range) override;
    void AlignRange(StorageRange& range) override;
    uint32_t GetBlockSize() override { return blockSize_; }
    int64_t GetPresentBytes() override;
    bool MarkRangePresent(int64_t offset, uint32_t length) override;
    bool IsRangePresent(int64_t offset, int64_t length) override;
    int64_t GetPresentBytesInRange(int64_t offset, int64_t length) override;
    bool MarkRangeMissing(int64_t offset, int64_t length) override;
    bool IsComplete() override;
    bool IsReadOnly() override { return lock_.handle == nullptr; }
    bool FindMissingRun(int64_t offset, int64_t length, StorageRange& run) override;
    bool MatchesFile(const char* path, int64_t size, int32_t id) override;
    bool HasId(int32_t id) override { return id_ == id; }

    void SetId(int32_t id) { id_ = id; }
    int64_t Size() const { return size_; }
    int32_t Id() const { return id_; }
    const Bitfield* GetBitfield() const { return bitfield_; }

protected:
    bool BlockPresentLocked(uint32_t block) const;
    virtual File::Handle* DataHandle() const = 0;
    // Takes over a stale lock: when the lock file is not held and has not been touched for
    // more than 50 seconds.
    void RetakeStaleLock();

    int64_t size_;
    uint32_t blockSize_;
    int32_t id_;
    Bitfield* bitfield_ = nullptr;
    bool complete_ = false;
    LockFile lock_;
    PartialBlockTracker* tracker_ = nullptr;
    std::recursive_mutex mutex_;
};

class PartialFile : public PartialFileBase {
public:
    // Opens or creates a single-file partial file (11 attempts with growing pauses).
    static PartialFile* Open(const File::LayerRef& stack, const char* path, int64_t size, int32_t id,
                             File::ProgressParams* options);
    static PartialFile* OpenBelowStreaming(const char* path, int64_t size, int32_t id,
                                           File::ProgressParams* options);
    ~PartialFile() override;

    bool WriteBlocks(const void* buffer, int64_t offset, uint32_t length) override;
    bool FlushBitfield() override;
    bool Close() override;
    bool Write(const void* buffer, int64_t offset, uint32_t length) override;
    void MarkDirty(int32_t firstBlock, int32_t lastBlock) override;

    bool RebuildHeader();
    bool WriteTrailer(bool flush);
    bool WriteBitfieldRange(uint32_t firstBlock, uint32_t lastBlock);
    void AnnounceMissingRanges();
    bool CreateBitfield(bool allPresent);

    // Over a handle that the caller opened and keeps.
    friend PartialFile* OpenPartialFile(File::Handle* handle, bool fresh, bool withLock);

private:
    PartialFile(int64_t size, int32_t id, uint32_t blockSize);
    bool Initialize();
    File::Handle* DataHandle() const override { return handle_; }

    File::Handle* handle_ = nullptr;
    File::ProgressParams options_;
    int32_t dirtyFirst_ = -1;
    int32_t dirtyLast_ = -1;
    uint32_t lastFlushTick_;
    uint8_t openDigest_[16] = {};
    bool open_ = false;
    bool ownsHandle_ = false;
    bool completeAtOpen_ = false;
    bool diskFailure_ = false; // a disk error ends Open's retries
};
PartialFile* OpenPartialFile(File::Handle* handle, bool fresh, bool withLock);

class SplitPartialFile : public PartialFileBase {
public:
    static SplitPartialFile* Create(const File::LayerRef& stack, const char* path, int64_t size, int32_t id,
                                    File::ProgressParams* options);
    ~SplitPartialFile() override;

    bool WriteBlocks(const void* buffer, int64_t offset, uint32_t length) override;
    bool FlushBitfield() override;
    bool Close() override;
    bool Write(const void* buffer, int64_t offset, uint32_t length) override;
    void MarkDirty(int32_t, int32_t) override {}

    static bool WriteHeader(File::Handle* meta, LockFile& lock, int64_t size, uint32_t blockSize, int32_t id,
                            const Bitfield* bitfield);
    // Fills the outputs from the header; the bitfield only when `readBits`.
    static bool ReadHeader(File::Handle* meta, int64_t* size, uint32_t* blockSize, int32_t* id, Bitfield* bitfield,
                           bool readBits);

private:
    SplitPartialFile(int64_t size, int32_t id, uint32_t blockSize);
    File::Handle* DataHandle() const override { return data_; }

    File::Handle* data_ = nullptr;
    File::Handle* meta_ = nullptr;
};

// Trailer helpers over open files.
bool ReadPartialTrailer(File::Handle* handle, Bitfield** bitfield, uint32_t* blockSize, int64_t* size, int32_t* id);
bool HasPartialTrailer(File::Handle* handle);
bool IsPartialTrailerFile(const char* path);
bool CheckPartialTrailer(File::Handle* handle, int64_t size, int32_t id);
bool HasVersionTag(const PartialTrailer& trailer, int64_t size);
bool IsPartialFileComplete(File::Handle* handle, int64_t start, int64_t end);

} // namespace Vantrell::Storage
