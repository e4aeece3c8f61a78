#pragma once
// Owned byte buffers, chunk buffers, the block map of a file, a buffer that loads a stream
// lazily, a holder that borrows or owns a buffer, default parameter records of the archive
// library, and a sparse table of 32-bit values.
#include "System/FileProgress.h"

#include <cstddef>
#include <cstdint>
#include <vector>

struct ChunkBuffer;

// An owned byte array and its size; the array is null when the size is 0.
struct ByteBuffer {
    size_t size = 0;
    uint8_t* data = nullptr;

    ByteBuffer() = default;
    ~ByteBuffer() { delete[] data; }
    ByteBuffer(ByteBuffer&& other) noexcept;
    ByteBuffer& operator=(ByteBuffer&& other) noexcept;
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;

    // 0 frees the array; the same size changes nothing; any other size moves the common
    // prefix into a new array whose further bytes are zero. False, with the buffer
    // unchanged, when the memory cannot be had.
    bool Resize(size_t newSize);

    // Fills a chunk with a zero-filled array of size bytes, its count equal to the size
    // and no next chunk. False, with the chunk empty, when the memory cannot be had.
    static bool Allocate(ChunkBuffer& chunk, size_t size);
};

// One link of a chain of data chunks. The chunk owns its array; destroying a chunk frees
// that array, not the chunks chained behind it.
struct ChunkBuffer {
    uint8_t* data = nullptr;
    size_t size = 0;
    // Fill or read position of the chunk's user; starts equal to the size.
    size_t count = 0;
    ChunkBuffer* next = nullptr;

    ChunkBuffer() = default;
    ~ChunkBuffer() { delete[] data; }
    ChunkBuffer(const ChunkBuffer&) = delete;
    ChunkBuffer& operator=(const ChunkBuffer&) = delete;

    // Sets the first count bytes to zero (never beyond the array).
    void Clear();
};

// The block map of a file: an optional table of 16 bytes per block, a buffer left to its
// owner, and the block geometry. A geometry it cannot hold (block size 0, or more blocks
// than a 32-bit count) leaves an empty map for which IsValid() is false.
struct BlockMappedBuffer {
    static constexpr size_t kBytesPerBlockEntry = 16;

    ByteBuffer blockTable;
    ByteBuffer data;
    uint32_t blockSize = 0;
    uint64_t totalSize = 0;
    uint32_t blockCount = 0;
    uint64_t position = 0;
    uint8_t hasBlockTable = 0;
    uint32_t counters[2] = {0, 0};

    BlockMappedBuffer() = default;
    // With withBlockTable and at least one block, the block table is allocated and zeroed.
    BlockMappedBuffer(uint32_t blockSize, uint64_t totalSize, bool withBlockTable);

    bool IsValid() const { return blockSize != 0; }
};

namespace Vantrell::Util {

// The source of a GrowableBuffer.
class ReadStream {
public:
    virtual ~ReadStream() = default;
    virtual uint64_t GetSize() = 0;
    // Reads up to count bytes at position into destination; returns the bytes read.
    virtual size_t Read(uint64_t position, void* destination, size_t count) = 0;
};

// A buffer over a stream that is read in order, on demand, up to the furthest byte asked
// for; it never shrinks. An initialised buffer owns its data (freed with the buffer); one
// whose fields are filled by hand with initialised = 0 borrows it.
struct GrowableBuffer {
    size_t loaded = 0;
    uint8_t* data = nullptr;
    size_t totalSize = 0;
    uint32_t initialised = 0;
    ReadStream* stream = nullptr;

    GrowableBuffer() = default;
    ~GrowableBuffer() { Release(); }
    GrowableBuffer(const GrowableBuffer&) = delete;
    GrowableBuffer& operator=(const GrowableBuffer&) = delete;

    // Takes the stream's size as the total size and allocates the data array. False when
    // there is no stream or the memory cannot be had.
    bool Init(ReadStream* source);
    // Makes sure [offset, offset + length) is loaded, reading from the loaded end on.
    // False when the range reaches beyond the total size or the stream delivers less than
    // asked; the loaded end then stays where it was.
    bool Reserve(size_t offset, size_t length);
    // False when the range reaches beyond the total size or cannot be loaded; else copies
    // it into destination.
    bool ReadAt(size_t offset, void* destination, size_t length);

    // Releases a record made with new: nothing for null; else the data array when the
    // buffer owns it, then the record.
    static void Delete(GrowableBuffer* holder);

private:
    void Release();
};

// Holds a buffer record: a caller's, borrowed, or one of its own of 32768 bytes.
class Buffer {
public:
    static constexpr size_t kOwnedSize = 32768;

    Buffer() = default;
    ~Buffer() { Detach(); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    // A given record is borrowed; for null the holder allocates a zeroed record of
    // kOwnedSize bytes and owns it. False when that memory cannot be had.
    bool Attach(ByteBuffer* buffer);
    // Frees an owned record and holds nothing.
    void Detach();

    ByteBuffer* Get() const { return record_; }
    bool Owns() const { return owned_; }

private:
    ByteBuffer* record_ = nullptr;
    bool owned_ = false;
};

// Frees a block of the C heap with free() when it goes out of scope.
class ScopedFree {
public:
    explicit ScopedFree(void* block = nullptr) : block_(block) {}
    ~ScopedFree();
    ScopedFree(const ScopedFree&) = delete;
    ScopedFree& operator=(const ScopedFree&) = delete;

    void* Get() const { return block_; }
    // Gives the block up without freeing it.
    void* Release();

private:
    void* block_;
};

// Default parameters with which an archive is opened as a repack target. The archive
// library gives the fields other than the block size their meaning.
struct IOParams {
    uint32_t blockSize = 16384;
    uint32_t value1 = 0;
    uint8_t flag1 = 0;
    uint8_t flag2 = 0;
    uint32_t value2 = 0;
    uint8_t flag3 = 1;
    uint32_t value3 = 0;
    uint32_t value4 = 0;

    void Init() { *this = IOParams{}; }
};

// Default parameters of the archive library's copy and create operations: two values, a
// field left to the caller, the I/O parameters and the progress block.
struct CopyParams {
    uint32_t value1 = 0;
    uint32_t value2 = 0;
    uint32_t callerField = 0; // Init leaves it as it is
    IOParams io;
    File::ProgressParams progress;

    void Init();
};

} // namespace Vantrell::Util

// Entries i = 0, 1, 2, ... of 32-bit values, each present or not, in groups of 32: a
// presence mask (0x80000000 >> (i % 32) for entry i) followed by the 32 values.
class SparseValueTable {
public:
    struct Group {
        uint32_t mask;
        uint32_t values[32];
    };

    // Grows the table to hold entry i when needed (the group count starts at 1 and
    // doubles), then marks the entry present with that value.
    void Set(uint32_t i, uint32_t value);
    // Keeps the entries below n: the table becomes n / 32 + 1 groups, and the entries from
    // n on lose their presence bits; values stay as they are.
    void Truncate(uint32_t n);
    // Marks entry i absent.
    void Clear(uint32_t i);
    bool Contains(uint32_t i) const;
    // The value of entry i, 0 when its group does not exist.
    uint32_t Get(uint32_t i) const;

    size_t GroupCount() const { return groups_.size(); }
    const Group* Groups() const { return groups_.data(); }

    static constexpr uint32_t Bit(uint32_t i) { return 0x80000000u >> (i % 32); }

private:
    std::vector<Group> groups_;
};

