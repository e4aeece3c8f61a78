/*
 * Manages heap arrays and the records around them, from plain byte buffers to a lazily loaded
 * stream and a growing table of optional values. ByteBuffer is the building block:
 * BlockMappedBuffer keeps its block table in one, and Buffer borrows one or makes its own.
 * GrowableBuffer sends its reads through Reserve, which extends a single loaded prefix, so ReadAt
 * copies bytes that are already in memory.
 */
#include "System/Buffers.h"

#include "System/Memory.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <new>
#include <utility>

using namespace Vantrell;

// ---- ByteBuffer ----

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : size(std::exchange(other.size, 0)), data(std::exchange(other.data, nullptr))
{
}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept
{
    if (this != &other) {
        delete[] data;
        size = std::exchange(other.size, 0);
        data = std::exchange(other.data, nullptr);
    }
    return *this;
}

bool ByteBuffer::Resize(size_t newSize)
{
    if (newSize == 0) {
        delete[] data;
        data = nullptr;
        size = 0;
        return true;
    }
    if (newSize == size)
        return true;

    // The new array is made before the old one is touched, so a failure leaves the buffer as it
    // was. Growing from 4 to 10 bytes copies 4 and zeroes 6.
    auto* fresh = new (std::nothrow) uint8_t[newSize];
    if (!fresh)
        return false;
    const size_t kept = std::min(size, newSize);
    Memory::Copy(fresh, data, kept);
    Memory::Fill(fresh + kept, newSize - kept, 0);
    delete[] data;
    data = fresh;
    size = newSize;
    return true;
}

bool ByteBuffer::Allocate(ChunkBuffer& chunk, size_t size)
{
    delete[] chunk.data;
    chunk.data = new (std::nothrow) uint8_t[size]();
    const size_t got = chunk.data ? size : 0;
    chunk.size = got;
    chunk.count = got;
    chunk.next = nullptr;
    return chunk.data != nullptr;
}

void ChunkBuffer::Clear()
{
    if (data)
        Memory::Fill(data, std::min(count, size), 0);
}

// ---- BlockMappedBuffer ----

BlockMappedBuffer::BlockMappedBuffer(uint32_t blockSize_, uint64_t totalSize_, bool withBlockTable)
{
    if (blockSize_ == 0)
        return;
    // Rounds up without adding to totalSize_, which could overflow: 100000 bytes in blocks of
    // 16384 make 6 full blocks and a rest, so 7.
    const uint64_t blocks = totalSize_ / blockSize_ + (totalSize_ % blockSize_ != 0);
    if (blocks > std::numeric_limits<uint32_t>::max())
        return;
    if (withBlockTable && blocks != 0) {
        if (!blockTable.Resize(size_t(blocks) * kBytesPerBlockEntry))
            return;
        hasBlockTable = 1;
    }
    // Set last, so that each early return above leaves blockSize 0 and IsValid() false.
    blockSize = blockSize_;
    totalSize = totalSize_;
    blockCount = uint32_t(blocks);
}

namespace Vantrell::Util {

// ---- GrowableBuffer ----

void GrowableBuffer::Release()
{
    if (initialised)
        Memory::Free(data);
    loaded = 0;
    data = nullptr;
    totalSize = 0;
    initialised = 0;
    stream = nullptr;
}

bool GrowableBuffer::Init(ReadStream* source)
{
    Release();
    if (!source)
        return false;
    const uint64_t size = source->GetSize();
    if (size > std::numeric_limits<size_t>::max())
        return false;
    auto* p = static_cast<uint8_t*>(Memory::AllocateUninitialized(size_t(size)));
    if (!p && size != 0)
        return false;
    data = p;
    totalSize = size_t(size);
    initialised = 1;
    stream = source;
    return true;
}

bool GrowableBuffer::Reserve(size_t offset, size_t length)
{
    // Testing length first keeps totalSize - length from wrapping, and offset + length is not
    // formed for a range that does not fit.
    if (length > totalSize || offset > totalSize - length)
        return false;
    const size_t end = offset + length;
    if (end <= loaded)
        return true;
    if (!stream)
        return false;
    // The gap is read too: with 40 bytes loaded, a request for 20 bytes at offset 60 fetches bytes
    // 40 to 79.
    const size_t missing = end - loaded;
    if (stream->Read(loaded, data + loaded, missing) != missing)
        return false;
    loaded = end;
    return true;
}

void GrowableBuffer::Delete(GrowableBuffer* holder)
{
    delete holder; // the destructor frees an owned data array
}

bool GrowableBuffer::ReadAt(size_t offset, void* destination, size_t length)
{
    if (!Reserve(offset, length))
        return false;
    Memory::Copy(destination, data + offset, length);
    return true;
}

// ---- Buffer ----

bool Buffer::Attach(ByteBuffer* buffer)
{
    Detach();
    if (buffer) {
        record_ = buffer;
        return true;
    }
    auto* own = new (std::nothrow) ByteBuffer;
    if (!own)
        return false;
    if (!own->Resize(kOwnedSize)) {
        delete own;
        return false;
    }
    record_ = own;
    owned_ = true;
    return true;
}

void Buffer::Detach()
{
    if (owned_)
        delete record_;
    record_ = nullptr;
    owned_ = false;
}

// ---- ScopedFree ----

ScopedFree::~ScopedFree()
{
    if (block_)
        std::free(block_);
}

void* ScopedFree::Release() { return std::exchange(block_, nullptr); }

// ---- Parameter records ----

void CopyParams::Init()
{
    // Set member by member, because assigning a fresh CopyParams would also reset callerField.
    value1 = 0;
    value2 = 0;
    io.Init();
    progress.Init();
}

} // namespace Vantrell::Util

// ---- SparseValueTable ----

void SparseValueTable::Set(uint32_t i, uint32_t value)
{
    const size_t group = i / 32;
    if (group >= groups_.size()) {
        // Entry 100 lies in group 3, so an empty table steps through 1 and 2 to 4 groups.
        size_t count = groups_.size() < 2 ? 1 : groups_.size();
        while (count <= group)
            count *= 2;
        groups_.resize(count, Group{});
    }
    Group& g = groups_[group];
    g.mask |= Bit(i);
    g.values[i % 32] = value;
}

void SparseValueTable::Truncate(uint32_t n)
{
    // This can also add empty groups. For n = 35 two groups remain, and the second one's mask
    // keeps entries 32 to 34.
    groups_.resize(size_t(n / 32) + 1, Group{});
    groups_[n / 32].mask &= ~(0xFFFFFFFFu >> (n % 32));
}

void SparseValueTable::Clear(uint32_t i)
{
    if (i / 32 < groups_.size())
        groups_[i / 32].mask &= ~Bit(i);
}

bool SparseValueTable::Contains(uint32_t i) const
{
    return i / 32 < groups_.size() && (groups_[i / 32].mask & Bit(i));
}

uint32_t SparseValueTable::Get(uint32_t i) const
{
    // The presence mask is not consulted, so a cleared entry still yields its last value.
    return i / 32 < groups_.size() ? groups_[i / 32].values[i % 32] : 0;
}

