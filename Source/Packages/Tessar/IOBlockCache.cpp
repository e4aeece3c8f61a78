// The block cache (IOAlignUnit) and the write verifier below it. Both work in blocks of 1 MiB
// counted from offset 0: the cache sends down only block-aligned requests that cover whole
// blocks (except at the file's end), which is what the verifier demands, and the verifier
// reads every block it passes down back and compares its Adler-32.
#include "Packages/Tessar/IOStack.h"

#include "System/Memory.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace System_Tessar {

namespace {

using Vantrell::Util::BlockCacheEntry;

// A short read counts as a failure, so callers must ask only for bytes that exist below.
bool ReadBelow(const IOLayer* position, const IORequest& request, void* destination, int64_t offset, uint32_t length)
{
    uint32_t count = 0;
    return IOUnit::ReadRequest(position, request, destination, offset, length, &count) && count == length;
}

// Offset and length are passed separately from the request, so one request from above can become
// several smaller ones below.
bool WriteBelow(const IOLayer* position, const IORequest& request, const void* source, int64_t offset, uint32_t length)
{
    return IOUnit::WriteRequest(position, request, source, offset, length);
}

// The sum starts from 0, not from the customary 1, so its values are meant for comparison with
// each other only.
uint32_t Adler(const void* data, size_t length)
{
    return static_cast<uint32_t>(adler32_z(0, static_cast<const Bytef*>(data), length));
}

// ---- Block cache

int64_t BlockStart(const BlockCacheState* state, int64_t position)
{
    // The division drops the remainder: with base 0 and 1 MiB blocks, a position of 2.5 MiB gives
    // 2 MiB. Positions below the base are not expected here.
    return state->base + (position - state->base) / state->blockSize * state->blockSize;
}

bool AllocateBlocks(BlockCacheState* state)
{
    // The extra alignment - 1 bytes leave room to move the start up to an aligned address without
    // losing any of the last block.
    const size_t bytes = size_t(state->entryCount) * state->blockSize + state->alignment - 1;
    auto* memory = static_cast<uint8_t*>(Vantrell::Memory::Allocate(bytes, Vantrell::Memory::kZeroFill));
    if (!memory)
        return false;
    // The mask works only for an alignment that is a power of two. The unaligned pointer is kept
    // in memory because that is the one to free.
    const uintptr_t aligned = (reinterpret_cast<uintptr_t>(memory) + state->alignment - 1) &
                              ~uintptr_t(state->alignment - 1);
    state->memory = memory;
    state->alignedStart = reinterpret_cast<uint8_t*>(aligned);
    // A blockStart of -1 marks an empty entry; it can match no real block, as those start at 0 or
    // above.
    for (uint32_t i = 0; i < state->entryCount; ++i)
        state->entries[i] = BlockCacheEntry{-1, 0, state->alignedStart + size_t(i) * state->blockSize};
    return true;
}

// Drops dirty data without writing it, so callers write back first. Resetting the entries also
// clears their pointers into the freed memory; GetBlock allocates again when needed.
void FreeBlocks(BlockCacheState* state)
{
    Vantrell::Memory::Free(state->memory);
    state->memory = nullptr;
    state->alignedStart = nullptr;
    for (uint32_t i = 0; i < state->entryCount; ++i)
        state->entries[i] = BlockCacheEntry{};
}

// Moves the entry at index to index 0; the ones before it shift up by one.
void MoveToFront(BlockCacheState* state, uint32_t index)
{
    // Entries move together with their data pointers, so no block contents are copied. Index 0 is
    // the most recently used block and the last entry is the next to be evicted.
    std::rotate(state->entries, state->entries + index, state->entries + index + 1);
}

bool WriteBackBlock(const IOLayer* position, const IORequest& request, BlockCacheState* state, BlockCacheEntry& entry)
{
    if (!entry.dirty)
        return true;
    const int64_t start = entry.blockStart;
    const int64_t block = state->blockSize;
    // Cuts the block at the end of the file: a block at 2 MiB with cachedSize 2.5 MiB gives 0.5
    // MiB. A block wholly beyond the end would give a negative count, which is raised to 0.
    int64_t count = std::min(block, std::min(start + block, state->cachedSize) - start);
    if (count < 0)
        count = 0;
    // Without directEnd only full blocks may go down, so the part behind the file's end is filled
    // with zeros and written too.
    if (!state->directEnd) {
        std::memset(entry.data + count, 0, size_t(block - count));
        count = block;
    }
    const bool written = WriteBelow(position, request, entry.data, start, static_cast<uint32_t>(count));
    if (written)
        state->storedSize = std::max(state->storedSize, start + count);
    // A block that could not be written stays dirty, so a later write-back tries it again.
    entry.dirty = written ? 0 : 1;
    return written;
}

bool WriteBackAll(const IOLayer* position, const IORequest& request, BlockCacheState* state)
{
    if (!state->memory)
        return true;
    // Sorting makes the writes go down in ascending order. It also replaces the order of use, so
    // the next miss evicts the block with the highest offset.
    std::sort(state->entries, state->entries + state->entryCount,
              [](const BlockCacheEntry& a, const BlockCacheEntry& b) { return a.blockStart < b.blockStart; });
    // One failure does not stop the loop; the other dirty blocks still get their chance and the
    // result reports the loss.
    bool all = true;
    for (uint32_t i = 0; i < state->entryCount; ++i)
        if (!WriteBackBlock(position, request, state, state->entries[i]))
            all = false;
    return all;
}

// Writes back (keeping them cached) the dirty blocks that start in [from, to).
bool WriteBackRange(const IOLayer* position, const IORequest& request, BlockCacheState* state, int64_t from, int64_t to)
{
    if (!state->memory)
        return true;
    bool all = true;
    for (uint32_t i = 0; i < state->entryCount; ++i) {
        BlockCacheEntry& entry = state->entries[i];
        // The test is for overlap, so a block that begins before from but reaches into the range
        // is written as well. For the range 1.5 to 2 MiB the block at 1 MiB qualifies.
        if (entry.blockStart >= 0 && entry.blockStart + state->blockSize > from && entry.blockStart < to &&
            !WriteBackBlock(position, request, state, entry))
            all = false;
    }
    return all;
}

// The cached block that starts at `start`, read in when needed; null when a write-back or a
// read fails.
uint8_t* GetBlock(const IOLayer* position, const IORequest& request, BlockCacheState* state, int64_t start, bool dirty)
{
    if (!state->memory && !AllocateBlocks(state))
        return nullptr;
    for (uint32_t i = 0; i < state->entryCount; ++i) {
        if (state->entries[i].blockStart == start) {
            MoveToFront(state, i);
            state->entries[0].dirty |= dirty ? 1 : 0;
            return state->entries[0].data;
        }
    }
    const uint32_t last = state->entryCount - 1;
    BlockCacheEntry& entry = state->entries[last];
    // When the old block cannot be written, it stays cached and dirty, and the new one is not
    // loaded.
    if (!WriteBackBlock(position, request, state, entry))
        return nullptr;
    // The entry is emptied before the read, so that a failed read does not leave half-replaced
    // data under the old offset.
    entry.blockStart = -1;
    entry.dirty = 0;
    const int64_t block = state->blockSize;
    // Only bytes below storedSize can be read. With storedSize 2.5 MiB, the block at 2 MiB reads
    // 0.5 MiB and zeroes the rest, while the block at 3 MiB is all zeros without a read.
    if (start + block > state->storedSize) {
        int64_t present = 0;
        if (start < state->storedSize) {
            present = state->storedSize - start;
            if (!ReadBelow(position, request, entry.data, start, static_cast<uint32_t>(present)))
                return nullptr;
        }
        std::memset(entry.data + present, 0, size_t(block - present));
    } else if (!ReadBelow(position, request, entry.data, start, state->blockSize)) {
        return nullptr;
    }
    entry.blockStart = start;
    MoveToFront(state, last);
    // Uses entries[0] because after the move the reference entry names a different block.
    state->entries[0].dirty |= dirty ? 1 : 0;
    return state->entries[0].data;
}

bool CacheOpen(const IOLayer* position, IORequest& request)
{
    // The layers below must open the file first, since the size asked for next comes from them.
    if (!PassOn(position, request))
        return false;
    IORequest size;
    size.code = kRequestGetSize;
    size.file = request.file;
    if (!PassOn(position, size))
        return false;
    auto* state = new (std::nothrow) BlockCacheState{};
    if (!state)
        return false;
    state->base = 0;
    // cachedSize is the size as seen from above, including data still in the cache; storedSize is
    // how far the data below reaches. They are equal until a write stays in the cache.
    state->cachedSize = state->storedSize = size.position;
    state->blockSize = kCacheBlockSize;
    // With wholeBlocks a run of blocks goes down as a single request, and with directEnd the short
    // last piece of the file may go down as it is.
    state->wholeBlocks = 1;
    state->directEnd = 1;
    state->alignment = kCacheAlignment;
    state->noFlush = 1;
    state->entryCount = kCacheEntries;
    // A cache of one entry uses the one embedded in the state, which DeleteCacheState must
    // therefore not free as an array.
    state->entries = kCacheEntries > 1 ? new (std::nothrow) BlockCacheEntry[kCacheEntries] : &state->single;
    if (!state->entries) {
        delete state;
        return false;
    }
    delete request.file->cache;
    request.file->cache = state;
    return true;
}

// Does not write anything back; CacheRelease does that beforehand.
void DeleteCacheState(BlockCacheState* state)
{
    FreeBlocks(state);
    if (state->entries != &state->single)
        delete[] state->entries;
    delete state;
}

bool CacheRelease(const IOLayer* position, IORequest& request)
{
    BlockCacheState* state = request.file->cache;
    bool written = true;
    if (state) {
        written = WriteBackAll(position, request, state);
        DeleteCacheState(state);
        request.file->cache = nullptr;
    }
    // The layers below are released even after a failed write-back, so that nothing below
    // (the open file, the verifier's table) is left behind; the result tells of the loss.
    const bool passed = PassOn(position, request);
    return written && passed;
}

bool CacheRangeError()
{
    Vantrell::File::SetLastErrorCode(Vantrell::File::kErrorOutsideCache);
    Vantrell::File::ReportError(Vantrell::File::kErrorOutsideCache, "IOAlignUnit::Read - Range Error",
                                Vantrell::File::kKindFileLayer);
    return false;
}

// Reads [at, at + length) below, writing back first whatever of it is dirty in the cache.
bool ReadDirect(const IOLayer* position, const IORequest& request, BlockCacheState* state, uint8_t* destination,
                int64_t at, uint32_t length)
{
    return WriteBackRange(position, request, state, at, at + length) &&
           ReadBelow(position, request, destination, at, length);
}

// Splits the range into a partial first block, a run of whole blocks and a partial last one.
// Partial blocks come from the cache and whole ones are read straight into the caller's buffer.
// Reading 3 MiB from 0.5 MiB of a 4.5 MiB file takes 0.5 MiB from block 0, reads 1 to 3 MiB
// directly and takes 0.5 MiB from the block at 3 MiB.
bool CacheRead(const IOLayer* position, IORequest& request)
{
    BlockCacheState* state = request.file->cache;
    if (!state)
        return PassOn(position, request);
    const int64_t p = request.position;
    // Starting exactly at the end is no error; it succeeds with a length of 0, as the next test
    // shows.
    if (p < state->base || p > state->cachedSize)
        return CacheRangeError();
    if (request.length == 0 || p == state->cachedSize) {
        request.length = 0;
        return true;
    }
    const int64_t block = state->blockSize;
    // The read is cut at the file's end, and request.length later tells the caller how much was
    // delivered.
    const auto count = static_cast<uint32_t>(std::min<int64_t>(request.length, state->cachedSize - p));
    uint32_t remaining = count;
    auto* destination = static_cast<uint8_t*>(request.buffer);
    int64_t at = p;

    const int64_t headStart = BlockStart(state, p);
    if (p != headStart) {
        const uint8_t* data = GetBlock(position, request, state, headStart, false);
        if (!data)
            return false;
        const auto take = static_cast<uint32_t>(std::min<int64_t>(remaining, block - (p - headStart)));
        std::memcpy(destination, data + (p - headStart), take);
        destination += take;
        remaining -= take;
        at = headStart + block;
    }
    if (remaining == 0) {
        request.length = count;
        return true;
    }
    // The rest reaches exactly to the file's end, so whole blocks and the short tail can be read
    // in one request without loading the tail into the cache.
    if (state->wholeBlocks && state->directEnd && at + remaining == state->cachedSize) {
        if (!ReadDirect(position, request, state, destination, at, remaining))
            return false;
        request.length = count;
        return true;
    }
    if (remaining >= block) {
        const auto whole = static_cast<uint32_t>(remaining / block * block);
        // The direct read bypasses the cache, so newer data held there must go down first or the
        // caller would get the old bytes.
        if (!WriteBackRange(position, request, state, at, at + whole))
            return false;
        if (state->wholeBlocks) {
            if (!ReadBelow(position, request, destination, at, whole))
                return false;
        } else {
            for (uint32_t done = 0; done < whole; done += state->blockSize)
                if (!ReadBelow(position, request, destination + done, at + done, state->blockSize))
                    return false;
        }
        destination += whole;
        at += whole;
        remaining -= whole;
    }
    if (remaining > 0) {
        // With both switches set the earlier test has already taken this case, because at +
        // remaining does not change in between. It applies only when wholeBlocks is clear.
        if (state->directEnd && at + remaining == state->cachedSize) {
            if (!ReadDirect(position, request, state, destination, at, remaining))
                return false;
        } else {
            const uint8_t* data = GetBlock(position, request, state, at, false);
            if (!data)
                return false;
            std::memcpy(destination, data, remaining);
        }
    }
    request.length = count;
    return true;
}

// Splits like CacheRead: writing 2 MiB from 0.5 MiB changes the second half of block 0 in the
// cache, sends the block at 1 MiB straight down and puts 0.5 MiB into the cached block at 2 MiB.
bool CacheWrite(const IOLayer* position, IORequest& request)
{
    BlockCacheState* state = request.file->cache;
    if (!state)
        return PassOn(position, request);
    const int64_t p = request.position;
    if (p < state->base)
        return false;
    const int64_t block = state->blockSize;
    uint32_t remaining = request.length;
    const auto* source = static_cast<const uint8_t*>(request.buffer);
    int64_t at = p;

    const int64_t headStart = BlockStart(state, p);
    if (p != headStart && remaining > 0) {
        // The block is loaded before it is changed, so the bytes around the written part survive
        // the later write-back of the whole block.
        uint8_t* data = GetBlock(position, request, state, headStart, true);
        if (!data)
            return false;
        const auto take = static_cast<uint32_t>(std::min<int64_t>(remaining, block - (p - headStart)));
        std::memcpy(data + (p - headStart), source, take);
        // Raised after the copy, because WriteBackBlock cuts the block at cachedSize and would
        // otherwise leave out newly appended bytes.
        state->cachedSize = std::max(state->cachedSize, p + take);
        source += take;
        remaining -= take;
        at = headStart + block;
    }
    if (remaining >= block) {
        const auto whole = static_cast<uint32_t>(remaining / block * block);
        // Cached copies of these blocks are superseded by the data going down.
        for (uint32_t i = state->entryCount; i-- > 0;) {
            BlockCacheEntry& entry = state->entries[i];
            if (entry.blockStart >= at && entry.blockStart < at + whole) {
                entry.blockStart = -1;
                entry.dirty = 0;
                Vantrell::Util::MoveToBack(state->entries, state->entryCount, i);
            }
        }
        // With noFlush clear, the remaining dirty blocks go down before this data does.
        if (!state->noFlush && !WriteBackAll(position, request, state))
            return false;
        if (state->wholeBlocks) {
            if (!WriteBelow(position, request, source, at, whole))
                return false;
        } else {
            for (uint32_t done = 0; done < whole; done += state->blockSize)
                if (!WriteBelow(position, request, source + done, at + done, state->blockSize))
                    return false;
        }
        source += whole;
        at += whole;
        remaining -= whole;
        state->cachedSize = std::max(state->cachedSize, at);
        // These bytes are already below, so storedSize rises too; for the cached head and tail it
        // rises only when they are written back.
        state->storedSize = std::max(state->storedSize, at);
    }
    if (remaining > 0) {
        // at is a block start here, so the copy begins at the block's first byte and the rest of
        // the block keeps its contents.
        uint8_t* data = GetBlock(position, request, state, at, true);
        if (!data)
            return false;
        std::memcpy(data, source, remaining);
        state->cachedSize = std::max(state->cachedSize, at + remaining);
    }
    return true;
}

// Writes back but keeps the state and its memory; those go in CacheRelease. The close is passed
// down even when a write-back failed.
bool CacheClose(const IOLayer* position, IORequest& request)
{
    BlockCacheState* state = request.file->cache;
    const bool written = state ? WriteBackAll(position, request, state) : true;
    const bool passed = PassOn(position, request);
    return written && passed;
}

bool CacheGetSize(const IOLayer* position, IORequest& request)
{
    BlockCacheState* state = request.file->cache;
    if (!state)
        return PassOn(position, request);
    // Answered here, since the layers below do not yet know of data appended only in the cache.
    request.position = state->cachedSize;
    return true;
}

bool CacheSetSize(const IOLayer* position, IORequest& request)
{
    BlockCacheState* state = request.file->cache;
    if (!state)
        return PassOn(position, request);
    const int64_t size = request.position;
    if (state->memory && size < state->cachedSize) {
        // The start of the block holding the last remaining byte. A size of 2.5 MiB gives 2 MiB,
        // and exactly 2 MiB gives 1 MiB, so the block at 2 MiB is dropped. For size 0 the division
        // rounds toward zero and gives block 0, which is then cleared completely.
        const int64_t last = state->base + (size - 1 - state->base) / state->blockSize * state->blockSize;
        for (uint32_t i = state->entryCount; i-- > 0;) {
            BlockCacheEntry& entry = state->entries[i];
            // Blocks behind the new end are forgotten even when dirty; writing them later would
            // make the file grow again.
            if (entry.blockStart > last) {
                entry.blockStart = -1;
                entry.dirty = 0;
                Vantrell::Util::MoveToBack(state->entries, state->entryCount, i);
            } else if (entry.blockStart == last && entry.blockStart >= 0) {
                const int64_t keep = std::max<int64_t>(0, size - last);
                // Clears the part behind the new end, so that old bytes do not reappear if the
                // file grows again while the block is cached.
                std::memset(entry.data + keep, 0, size_t(state->blockSize - keep));
            }
        }
    }
    state->cachedSize = size;
    // What lies below ends at the new size too; a later block access must not read past it.
    state->storedSize = std::min(state->storedSize, size);
    return PassOn(position, request);
}

bool CacheFreeBlocks(const IOLayer* position, IORequest& request)
{
    BlockCacheState* state = request.file->cache;
    bool written = true;
    if (state) {
        // Dirty blocks go down first, so that giving up the memory loses nothing.
        written = WriteBackAll(position, request, state);
        // After a failed write-back the memory is kept, as it holds the only copy of the unwritten
        // data. The state itself stays either way, and the next GetBlock allocates new blocks.
        if (written)
            FreeBlocks(state);
    }
    const bool passed = PassOn(position, request);
    return written && passed;
}

// ---- Write verifier

bool VerifyOpen(const IOLayer* position, IORequest& request)
{
    // The file information read below needs the handle of the opened file, so the open is passed
    // down first.
    if (!PassOn(position, request))
        return false;
    auto* state = new (std::nothrow) WriteVerifyState{};
    if (!state)
        return false;
    state->table = new (std::nothrow) SparseValueTable;
    if (!state->table) {
        delete state;
        return false;
    }
    if (WriteVerifyState* old = request.file->verify) {
        delete old->table;
        delete old;
    }
    // Attached before the size is checked, so that when the check fails VerifyRelease still finds
    // the state and frees it.
    request.file->verify = state;
    const Vantrell::File::FileInfo* info = Vantrell::File::GetFileInfoPtr(request.file->handle);
    if (info->size == UINT64_MAX)
        return false;
    state->base = 0;
    state->blockSize = kCacheBlockSize;
    state->size = static_cast<int64_t>(info->size);
    return true;
}

bool VerifyRelease(const IOLayer* position, IORequest& request)
{
    if (WriteVerifyState* state = request.file->verify) {
        delete state->table;
        delete state;
        request.file->verify = nullptr;
    }
    return PassOn(position, request);
}

bool VerifyWrite(const IOLayer* position, IORequest& request)
{
    WriteVerifyState* state = request.file->verify;
    if (!state)
        return PassOn(position, request);
    const int64_t p = request.position;
    const int64_t length = request.length;
    const int64_t block = state->blockSize;
    // Refuses a write that does not start on a block boundary, since the checksums are kept by
    // block index.
    if (p < state->base || (p - state->base) % block != 0)
        return false;
    // Only a write that reaches the file's end may have a partial last block. With a size of 2.5
    // MiB, 0.5 MiB at 2 MiB is accepted, but 0.5 MiB at 1 MiB is refused.
    if (p + length < state->size) {
        if (length % block != 0)
            return false;
    } else {
        state->size = p + length;
    }
    if (!PassOn(position, request))
        return false;

    // Read every block back into a page-aligned buffer and compare.
    constexpr size_t kPage = 4096;
    const size_t workSize = size_t(block) + kPage - 1;
    // Large enough for blocks of up to 16384 bytes plus the 4095 spare bytes for alignment; larger
    // blocks, such as the 1 MiB set in VerifyOpen, use the heap.
    uint8_t stackWork[20479];
    uint8_t* heapWork = nullptr;
    uint8_t* work = stackWork;
    if (workSize > sizeof stackWork) {
        heapWork = static_cast<uint8_t*>(Vantrell::Memory::Allocate(workSize, 0));
        if (!heapWork)
            return false;
        work = heapWork;
    }
    // Rounds up to the next page, so 0x1234 becomes 0x2000. heapWork keeps the original address
    // for the free.
    work = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(work) + kPage - 1) & ~uintptr_t(kPage - 1));
    const auto* data = static_cast<const uint8_t*>(request.buffer);
    bool ok = true;
    auto index = static_cast<uint32_t>((p - state->base) / block);
    for (int64_t verified = 0; verified < length; ++index) {
        const int64_t piece = std::min(block, length - verified);
        const uint32_t expected = Adler(data + verified, size_t(piece));
        // The expected sum stays in the table until the block has been read back correctly, so a
        // block that fails keeps its entry.
        state->table->Set(index, expected);
        const int64_t at = state->base + int64_t(index) * block;
        // Cut at the file's end, which makes it equal to piece: a short last piece is read back at
        // its own length, and the two sums cover the same number of bytes.
        const auto back = static_cast<uint32_t>(std::min(block, state->size - at));
        if (!ReadBelow(position, request, work, at, back) || Adler(work, back) != expected) {
            ok = false;
            break;
        }
        state->table->Clear(index);
        verified += piece;
    }
    Vantrell::Memory::Free(heapWork);
    return ok;
}

bool VerifyGetSize(const IOLayer* position, IORequest& request)
{
    WriteVerifyState* state = request.file->verify;
    if (!state)
        return PassOn(position, request);
    // The size tracked by VerifyWrite and VerifySetSize is answered without asking below.
    request.position = state->size;
    return true;
}

bool VerifySetSize(const IOLayer* position, IORequest& request)
{
    WriteVerifyState* state = request.file->verify;
    if (!state)
        return PassOn(position, request);
    // An unchanged size is answered at once and not passed down.
    if (request.position == state->size)
        return true;
    // Counts only blocks that lie completely inside the new size: 2.5 MiB gives 2, leaving out the
    // partial third block. The result is held between 0 and the largest 32-bit value before it is
    // narrowed.
    const int64_t blocks = std::max<int64_t>(0, (request.position - state->base) / state->blockSize);
    state->table->Truncate(static_cast<uint32_t>(std::min<int64_t>(blocks, UINT32_MAX)));
    state->size = request.position;
    return PassOn(position, request);
}

// Builds a layer's table from pairs of request code and function. EntryIndex gives the place of
// each code, so the pairs may be listed in any order, and codes not listed keep an empty entry.
template <size_t N>
constexpr IOLayer MakeLayer(uint32_t mask, const std::pair<uint32_t, IOEntry> (&entries)[N])
{
    IOLayer layer{mask, nullptr, {}};
    for (const auto& [code, entry] : entries)
        layer.entries[EntryIndex(code)] = entry;
    return layer;
}

} // namespace

const IOLayer kBlockCacheLayer = MakeLayer(kLayerCacheWord, {
    {kRequestOpen, CacheOpen},
    {kRequestRelease, CacheRelease},
    {kRequestRead, CacheRead},
    {kRequestWrite, CacheWrite},
    {kRequestClose, CacheClose},
    {kRequestGetSize, CacheGetSize},
    {kRequestSetSize, CacheSetSize},
    {kRequestFreeBlocks, CacheFreeBlocks},
});

// There is no entry for reads, so data is checked only at the time it is written.
const IOLayer kWriteVerifyLayer = MakeLayer(kLayerCacheVerify, {
    {kRequestOpen, VerifyOpen},
    {kRequestRelease, VerifyRelease},
    {kRequestWrite, VerifyWrite},
    {kRequestGetSize, VerifyGetSize},
    {kRequestSetSize, VerifySetSize},
});

} // namespace System_Tessar
