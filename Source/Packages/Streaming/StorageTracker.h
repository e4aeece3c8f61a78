#pragma once
// OVERVIEW
// Storage records of streamed files and the tracker that holds them.
//
// Every streamed file in use has one StorageFile: its backing store (a partial file) and the
// sources that fill it. The StorageTracker of a manifest set keeps the records by file index,
// owns the pool of 128 chunk buffers through which fetched data passes, and runs the
// "Streaming Storage Thread" that writes queued chunks into the backing stores.
#include "Packages/Storage/PartialFile.h"
#include "System/Lock.h"
#include "System/Thread.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>

namespace Vantrell::Storage {

class StorageTracker;

// Fixed pool of 128 chunk buffers. A run of slots is named by a handle: bits 0-6 the first
// slot, bits 7-13 the slot count; 0 is no run.
class ChunkPool {
public:
    static constexpr uint32_t kSlots = 128;

    explicit ChunkPool(uint32_t chunkSize);
    ~ChunkPool();
    ChunkPool(const ChunkPool&) = delete;
    ChunkPool& operator=(const ChunkPool&) = delete;

    uint32_t AllocateRun(uint32_t count);
    // The longest free run up to `count` slots when no run of `count` exists; 0 when full.
    uint32_t AllocateLongestRun(uint32_t count);
    void FreeRun(uint32_t handle);
    uint8_t* Buffer(uint32_t handle) const;

    struct Statistics {
        uint32_t highestEnd = 0;
        uint32_t longestRun = 0;
        uint64_t totalSlots = 0;
        uint32_t inUse = 0;
        uint32_t peakInUse = 0;
    };
    Statistics GetStatistics();

private:
    uint32_t Allocate(uint32_t count, bool longest);
    uint32_t Take(uint32_t first, uint32_t count);

    std::recursive_mutex mutex_;
    uint8_t* buffer_;
    uint8_t useCounts_[kSlots] = {};
    uint32_t chunkSize_;
    Statistics statistics_;
};

} // namespace Vantrell::Storage

namespace Vantrell::Streaming {

// A chunk waiting to be written by the storage thread. `complete` (may be null) is told the
// outcome of the write.
struct PendingChunk {
    void* request = nullptr;
    void (*complete)(void* request, bool ok) = nullptr;
    uint32_t poolHandle = 0;
    int64_t offset = 0;
    uint32_t length = 0;
};

class StorageFile {
public:
    explicit StorageFile(Storage::StorageTracker* owner);
    ~StorageFile();
    StorageFile(const StorageFile&) = delete;
    StorageFile& operator=(const StorageFile&) = delete;

    void AddRef() { references.fetch_add(1); }
    // The last release removes the record from its tracker and destroys it.
    void Release();

    // Writes queued chunks until the queue is empty or `budget` bytes are written; true when
    // the queue is empty.
    bool WritePending(int64_t budget);
    // Drains the queue, then flushes the backing store's bitfield.
    bool Flush();
    // Bytes of the range present in the backing store; 0 without one.
    int64_t GetPresentBytesInRange(int64_t offset, int64_t length);
    bool HasPending();
    bool WriteBlocks(const void* buffer, int64_t offset, uint32_t length);
    bool HasId(int32_t id);

    int64_t fileSize = 0;
    uint32_t chunkSize;
    std::atomic<int32_t> references{0};
    Storage::BackingStore* backingStore = nullptr;
    Storage::StorageSource* cacheSource = nullptr;
    Storage::StorageSource* httpSource = nullptr;
    std::deque<PendingChunk> pending;
    Storage::StorageTracker* owner;
    std::recursive_mutex mutex;
};

// Holds one reference to a record.
class StorageFileRef {
public:
    StorageFileRef() = default;
    explicit StorageFileRef(StorageFile* record) { Assign(record); }
    StorageFileRef(const StorageFileRef& other) { Assign(other.record_); }
    StorageFileRef& operator=(const StorageFileRef& other)
    {
        Assign(other.record_);
        return *this;
    }
    ~StorageFileRef() { Reset(); }

    void Assign(StorageFile* record);
    void Reset() { Assign(nullptr); }
    StorageFile* Get() const { return record_; }
    StorageFile* operator->() const { return record_; }
    explicit operator bool() const { return record_ != nullptr; }

private:
    StorageFile* record_ = nullptr;
};

// The storage loop: waits on the tracker's event and drains records with pending chunks until
// the tracker stops.
uint32_t StorageThreadMain(void* tracker);
bool StartStorageThread(Storage::StorageTracker* tracker);

} // namespace Vantrell::Streaming

namespace Vantrell::Storage {

class StorageTracker {
public:
    StorageTracker();
    virtual ~StorageTracker();
    StorageTracker(const StorageTracker&) = delete;
    StorageTracker& operator=(const StorageTracker&) = delete;

    // Stops and joins the storage thread, then empties the table of saved partial blocks.
    void Stop();
    // Wakes the storage thread (after chunks were queued).
    void Signal();
    Streaming::StorageFile* GetOrCreateRecord(int32_t index);
    // No reference is added.
    Streaming::StorageFile* FindRecord(int32_t index);
    void RemoveRecord(Streaming::StorageFile* record);
    void GetTotals(int64_t* present, int64_t* total);
    ChunkPool& Pool() { return pool_; }
    bool ThreadRunning();

private:
    friend uint32_t Streaming::StorageThreadMain(void* tracker);
    friend bool Streaming::StartStorageThread(StorageTracker* tracker);

    std::atomic<bool> stop_{false};
    std::map<int32_t, Streaming::StorageFile*> records_;
    Lock::AgentEvent event_;
    std::recursive_mutex mutex_;
    Thread::Record* thread_ = nullptr;
    ChunkPool pool_;
};

} // namespace Vantrell::Storage
