/*
 * Keeps the records of streamed files by index, the pool of buffers that carry their chunks, and
 * the thread that writes pending chunks to the backing stores. A pool handle stays in a record's
 * pending list until WritePending has written its run and freed it. The thread sleeps on the
 * tracker's event, then drains one record at a time, taking the tracker's mutex before the
 * record's. The map holds plain pointers, so a record takes itself out on its last Release. The
 * tracker's destructor calls Stop before it destroys the event, because the thread waits on it.
 */
#include "Packages/Streaming/StorageTracker.h"

#include "System/Memory.h"

#include <cstring>

namespace Vantrell::Storage {

// ---- Chunk pool

ChunkPool::ChunkPool(uint32_t chunkSize)
    : buffer_(static_cast<uint8_t*>(Memory::Allocate(size_t(kSlots) * chunkSize, 0))), chunkSize_(chunkSize)
{
}

ChunkPool::~ChunkPool() { Memory::FreeIfSet(buffer_); }

// The caller holds the mutex and has found the slots free. The handle packs the first slot into
// the low 7 bits and the count above them: slot 5 with 3 slots gives 5 | 384 = 389. As the count
// is at least 1, a real handle is never 0, which leaves 0 to mean failure.
uint32_t ChunkPool::Take(uint32_t first, uint32_t count)
{
    for (uint32_t i = first; i < first + count; ++i)
        useCounts_[i] = 1;
    statistics_.highestEnd = std::max(statistics_.highestEnd, first + count);
    statistics_.longestRun = std::max(statistics_.longestRun, count);
    statistics_.totalSlots += count;
    statistics_.inUse += count;
    statistics_.peakInUse = std::max(statistics_.peakInUse, statistics_.inUse);
    return first | (count << 7);
}

uint32_t ChunkPool::Allocate(uint32_t count, bool longest)
{
    if (count == 0 || count >= kSlots || !buffer_)
        return 0;
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    uint32_t bestStart = 0, bestLength = 0;
    // A run of the asked length must end before the last slot; a shorter one may end anywhere.
    for (uint32_t position = 0; position < kSlots && (longest || position + count < kSlots);) {
        if (useCounts_[position]) {
            ++position;
            continue;
        }
        uint32_t run = 0;
        while (position + run < kSlots && !useCounts_[position + run] && run < count)
            ++run;
        if (run == count && position + count < kSlots)
            return Take(position, count);
        // Remembers the longest run that was too short, the earlier one on a tie. When 4 slots are
        // asked and the free runs are 2 at slot 0 and 3 at slot 5, `longest` yields the 3 at slot
        // 5, while a plain request gets 0.
        if (run > bestLength) {
            bestStart = position;
            bestLength = run;
        }
        position += run;
    }
    return longest && bestLength ? Take(bestStart, bestLength) : 0;
}

uint32_t ChunkPool::AllocateRun(uint32_t count) { return Allocate(count, false); }

// Capped at kSlots - 1, since Allocate refuses larger counts. The caller must read the granted
// count from the handle.
uint32_t ChunkPool::AllocateLongestRun(uint32_t count) { return Allocate(count < kSlots ? count : kSlots - 1, true); }

void ChunkPool::FreeRun(uint32_t handle)
{
    if (handle == 0)
        return;
    const uint32_t first = handle & 0x7F;
    const uint32_t count = (handle >> 7) & 0x7F;
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    // Slots that are already free are skipped, so neither their use count nor inUse can drop below
    // zero.
    for (uint32_t i = first; i < first + count && i < kSlots; ++i)
        if (useCounts_[i] && --useCounts_[i] == 0)
            --statistics_.inUse;
}

uint8_t* ChunkPool::Buffer(uint32_t handle) const
{
    return handle ? buffer_ + size_t(handle & 0x7F) * chunkSize_ : nullptr;
}

ChunkPool::Statistics ChunkPool::GetStatistics()
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return statistics_;
}

// ---- Tracker

StorageTracker::StorageTracker() : pool_(GetChunkSize()) { Lock::EventCreate(&event_); }

StorageTracker::~StorageTracker()
{
    Stop();
    Lock::EventDestroy(&event_);
}

void StorageTracker::Stop()
{
    Thread::Record* thread = nullptr;
    {
        std::lock_guard<std::recursive_mutex> guard(mutex_);
        // Set before the signal, so that the woken thread sees it. The loop then ends even if
        // chunks are still pending.
        stop_.store(true);
        Lock::EventSignal(&event_);
        thread = thread_;
        thread_ = nullptr;
    }
    // Joined outside the mutex: the loop takes it while it drains.
    if (thread) {
        Thread::Join(thread);
        Thread::Release(thread);
    }
    ClearSavedPartialBlocks();
}

void StorageTracker::Signal() { Lock::EventSignal(&event_); }

bool StorageTracker::ThreadRunning()
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return thread_ && Thread::IsRunning(thread_);
}

Streaming::StorageFile* StorageTracker::GetOrCreateRecord(int32_t index)
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    auto found = records_.find(index);
    if (found != records_.end())
        return found->second;
    auto* record = new Streaming::StorageFile(this);
    records_.emplace(index, record);
    return record;
}

Streaming::StorageFile* StorageTracker::FindRecord(int32_t index)
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    auto found = records_.find(index);
    return found == records_.end() ? nullptr : found->second;
}

void StorageTracker::RemoveRecord(Streaming::StorageFile* record)
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    for (auto it = records_.begin(); it != records_.end(); ++it)
        if (it->second == record) {
            records_.erase(it);
            return;
        }
}

// Adds to the values passed in, so the caller sets their starting point. Records without a backing
// store count in neither sum.
void StorageTracker::GetTotals(int64_t* present, int64_t* total)
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    for (const auto& [index, record] : records_) {
        if (!record->backingStore)
            continue;
        *total += record->fileSize;
        *present += record->backingStore->GetPresentBytes();
    }
}

} // namespace Vantrell::Storage

namespace Vantrell::Streaming {

StorageFile::StorageFile(Storage::StorageTracker* tracker) : chunkSize(Storage::GetChunkSize()), owner(tracker) {}

StorageFile::~StorageFile()
{
    // Chunks left over are dropped without being written or completed; only their pool slots are
    // given back.
    for (const PendingChunk& chunk : pending)
        if (owner)
            owner->Pool().FreeRun(chunk.poolHandle);
    delete backingStore;
    delete cacheSource;
    delete httpSource;
}

void StorageFile::Release()
{
    if (references.fetch_sub(1) != 1)
        return;
    if (owner)
        owner->RemoveRecord(this);
    delete this;
}

int64_t StorageFile::GetPresentBytesInRange(int64_t offset, int64_t length)
{
    return backingStore ? backingStore->GetPresentBytesInRange(offset, length) : 0;
}

bool StorageFile::HasPending()
{
    std::lock_guard<std::recursive_mutex> guard(mutex);
    return !pending.empty();
}

// The budget is tested before each chunk, so a call can pass it by one chunk: with a budget of 100
// and chunks of 60, two are written. A failed write is reported to the chunk's completion and not
// tried again. The completion runs under the mutex and before the slots are freed.
bool StorageFile::WritePending(int64_t budget)
{
    std::lock_guard<std::recursive_mutex> guard(mutex);
    int64_t written = 0;
    while (!pending.empty() && written <= budget) {
        PendingChunk chunk = pending.front();
        bool ok = false;
        if (backingStore && owner)
            ok = backingStore->WriteBlocks(owner->Pool().Buffer(chunk.poolHandle), chunk.offset, chunk.length);
        if (chunk.complete)
            chunk.complete(chunk.request, ok);
        if (owner)
            owner->Pool().FreeRun(chunk.poolHandle);
        pending.pop_front();
        written += chunk.length;
    }
    return pending.empty();
}

bool StorageFile::Flush()
{
    std::lock_guard<std::recursive_mutex> guard(mutex);
    // WritePending locks the same mutex again, which works because it is recursive. Failed chunk
    // writes do not show in the result, which comes from the bitfield alone.
    while (!WritePending(10485760)) {
    }
    return !backingStore || backingStore->FlushBitfield();
}

bool StorageFile::WriteBlocks(const void* buffer, int64_t offset, uint32_t length)
{
    return backingStore && backingStore->WriteBlocks(buffer, offset, length);
}

bool StorageFile::HasId(int32_t id) { return backingStore && backingStore->HasId(id); }

void StorageFileRef::Assign(StorageFile* record)
{
    // The new reference is taken first: if the same record is assigned again and this is its last
    // holder, releasing first would delete it.
    if (record)
        record->AddRef();
    StorageFile* old = record_;
    record_ = record;
    if (old)
        old->Release();
}

uint32_t StorageThreadMain(void* argument)
{
    auto* tracker = static_cast<Storage::StorageTracker*>(argument);
    while (!tracker->stop_.load()) {
        Lock::EventWait(&tracker->event_);
        while (!tracker->stop_.load()) {
            // Held during the write, so that a record on its last Release waits in RemoveRecord
            // and is not deleted while in use. The limit on each pass lets other users of the
            // tracker in between passes.
            std::lock_guard<std::recursive_mutex> guard(tracker->mutex_);
            StorageFile* busy = nullptr;
            for (const auto& [index, record] : tracker->records_)
                if (record->HasPending()) {
                    busy = record;
                    break;
                }
            if (!busy)
                break;
            busy->WritePending(1048576);
        }
    }
    return 0;
}

bool StartStorageThread(Storage::StorageTracker* tracker)
{
    if (!tracker)
        return false;
    std::lock_guard<std::recursive_mutex> guard(tracker->mutex_);
    if (tracker->thread_)
        return true;
    // Cleared before the thread is created; a flag left by an earlier Stop would end the new loop
    // at once.
    tracker->stop_.store(false);
    return Thread::Create(StorageThreadMain, tracker, &tracker->thread_, "Streaming Storage Thread", 0, 0);
}

} // namespace Vantrell::Streaming
