/*
 * Tests the buffer types for sizes, zero filling, ownership and refused requests. TextStream
 * stands in for storage and logs each read, so the growable buffer tests can check which ranges
 * were fetched as well as the bytes returned. Ownership tests mix heap blocks with static arrays,
 * where a wrong free would be an error. The last tests cover parameter defaults and the sparse
 * table's group masks and growth.
 */
#include "System/Buffers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

using Vantrell::Util::Buffer;
using Vantrell::Util::CopyParams;
using Vantrell::Util::GrowableBuffer;
using Vantrell::Util::IOParams;
using Vantrell::Util::ReadStream;

namespace {

// True for n of 0 without touching p, so a null pointer is fine then.
bool AllZero(const uint8_t* p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (p[i])
            return false;
    return true;
}

} // namespace

TEST(BuffersByteBuffer, ResizeKeepsTheCommonPrefixAndZeroFillsGrowth)
{
    ByteBuffer b;
    ASSERT_TRUE(b.Resize(0));
    EXPECT_EQ(0u, b.size);
    EXPECT_EQ(nullptr, b.data);

    ASSERT_TRUE(b.Resize(10));
    EXPECT_EQ(10u, b.size);
    EXPECT_TRUE(AllZero(b.data, 10));

    std::memcpy(b.data, "0123456789", 10);
    // Resizing to the current size must keep the same block, so pointers held by a caller stay
    // valid.
    const uint8_t* before = b.data;
    ASSERT_TRUE(b.Resize(10));
    EXPECT_EQ(before, b.data);

    ASSERT_TRUE(b.Resize(4));
    EXPECT_EQ(4u, b.size);
    EXPECT_EQ(0, std::memcmp(b.data, "0123", 4));

    // Bytes 4 to 7 held "4567" before the shrink; growing again must give zeros and not bring the
    // old text back.
    ASSERT_TRUE(b.Resize(8));
    EXPECT_EQ(0, std::memcmp(b.data, "0123", 4));
    EXPECT_TRUE(AllZero(b.data + 4, 4));

    ASSERT_TRUE(b.Resize(0));
    EXPECT_EQ(nullptr, b.data);
    ASSERT_TRUE(b.Resize(10));
    EXPECT_TRUE(AllZero(b.data, 10));
}

TEST(BuffersChunk, AllocateZeroFillsAndStartsTheCountAtTheSize)
{
    ChunkBuffer chunk;
    ASSERT_TRUE(ByteBuffer::Allocate(chunk, 64));
    EXPECT_EQ(64u, chunk.size);
    EXPECT_EQ(64u, chunk.count);
    EXPECT_EQ(nullptr, chunk.next);
    EXPECT_TRUE(AllZero(chunk.data, 64));

    std::memset(chunk.data, 0xAA, 64);
    // Clear works on count, not size: only the first 10 bytes are zeroed and byte 10 keeps 0xAA.
    chunk.count = 10;
    chunk.Clear();
    EXPECT_TRUE(AllZero(chunk.data, 10));
    EXPECT_EQ(0xAA, chunk.data[10]);

    chunk.count = 1000; // a count beyond the array clears only the array
    chunk.Clear();
    EXPECT_TRUE(AllZero(chunk.data, 64));
}

TEST(BuffersBlockMap, CountsBlocksIn64BitsAndRefusesWhatItCannotHold)
{
    struct Case {
        uint32_t blockSize;
        uint64_t total;
        bool table;
        bool valid;
        uint32_t blocks;
    };
    const uint64_t GiB = 1ull << 30;
    // The block count is the total divided by the block size, rounded up: 2^20 + 1 bytes in blocks
    // of 2^20 need 2. The cases with the largest counts ask for no table, because 16 bytes for
    // each of 0xFFFFFFFF blocks would take almost 64 GiB.
    const Case cases[] = {
        {1 << 20, 0, true, true, 0},
        {1 << 20, 1, true, true, 1},
        {1 << 20, 1 << 20, true, true, 1},
        {1 << 20, (1 << 20) + 1, true, true, 2},
        {1 << 20, 5 * GiB, true, true, 5120},           // beyond 32 bits
        {1 << 20, 2 * GiB - 1, false, true, 2048},      // beyond the signed 32-bit sum
        {0xFFFFFFFFu, 0xFFFFFFFFull * 3, false, true, 3},
        {1, 0xFFFFFFFFull, false, true, 0xFFFFFFFFu},   // the largest block count
        {1, 0x100000000ull, false, false, 0},           // one block more
        {0, 100, true, false, 0},                       // no block size
    };
    for (const Case& c : cases) {
        BlockMappedBuffer map(c.blockSize, c.total, c.table);
        EXPECT_EQ(c.valid, map.IsValid()) << c.blockSize << " " << c.total;
        EXPECT_EQ(c.blocks, map.blockCount) << c.blockSize << " " << c.total;
        EXPECT_EQ(0u, map.position);
        EXPECT_EQ(0u, map.data.size);
        // A refused map must also report zero sizes, so that nobody can use the rejected values.
        if (!c.valid) {
            EXPECT_EQ(0u, map.blockSize);
            EXPECT_EQ(0u, map.totalSize);
            EXPECT_EQ(0u, map.blockTable.size);
            continue;
        }
        EXPECT_EQ(c.total, map.totalSize);
        // A map without blocks has no table even when one is asked for. Otherwise each block takes
        // 16 bytes, so 5120 blocks give 81920.
        const bool hasTable = c.table && c.blocks != 0;
        EXPECT_EQ(hasTable, map.hasBlockTable != 0);
        EXPECT_EQ(hasTable ? size_t(c.blocks) * 16 : 0u, map.blockTable.size);
        if (hasTable) {
            EXPECT_TRUE(AllZero(map.blockTable.data, map.blockTable.size));
        }
    }
}

namespace {

// A stream over a fixed text that records its reads and can be told to fail.
class TextStream : public ReadStream {
public:
    explicit TextStream(std::string text) : text_(std::move(text)) {}

    uint64_t GetSize() override { return text_.size(); }
    size_t Read(uint64_t position, void* destination, size_t count) override
    {
        // Logged before the failure check, so failed reads are counted too.
        reads.push_back({position, count});
        // Fails as a short read: half the count is reported and nothing is copied.
        if (failing)
            return count / 2;
        // There is no range check here; the buffer under test must keep its requests inside the
        // text.
        std::memcpy(destination, text_.data() + position, count);
        return count;
    }

    struct Call {
        uint64_t position;
        size_t count;
    };
    std::vector<Call> reads;
    bool failing = false;

private:
    std::string text_;
};

} // namespace

TEST(BuffersGrowable, LoadsInOrderUpToTheFurthestByteAskedFor)
{
    TextStream stream("abcdefghijklmnopqrstuvwxyz");
    GrowableBuffer buffer;
    ASSERT_TRUE(buffer.Init(&stream));
    EXPECT_EQ(26u, buffer.totalSize);
    EXPECT_EQ(0u, buffer.loaded);
    EXPECT_EQ(1u, buffer.initialised);

    char out[8] = {};
    // Loading has no gaps: asking for bytes 10 to 14 fetches 0 to 14 in one read of 15.
    ASSERT_TRUE(buffer.ReadAt(10, out, 5));
    EXPECT_EQ(std::string("klmno"), std::string(out, 5));
    ASSERT_EQ(1u, stream.reads.size());
    EXPECT_EQ(0u, stream.reads[0].position);
    EXPECT_EQ(15u, stream.reads[0].count);

    ASSERT_TRUE(buffer.ReadAt(2, out, 3)); // already loaded: no read
    EXPECT_EQ(std::string("cde"), std::string(out, 3));
    EXPECT_EQ(1u, stream.reads.size());

    // Bytes up to 26 are needed and 15 are present, so the read starts at 15 and takes 11.
    ASSERT_TRUE(buffer.ReadAt(20, out, 6));
    EXPECT_EQ(std::string("uvwxyz"), std::string(out, 6));
    ASSERT_EQ(2u, stream.reads.size());
    EXPECT_EQ(15u, stream.reads[1].position);
    EXPECT_EQ(11u, stream.reads[1].count);
    EXPECT_EQ(26u, buffer.loaded);

    // 20 + 7 is one byte past the end. In the next call the position plus the count wraps to 1,
    // which a plain comparison of the sum would let through.
    EXPECT_FALSE(buffer.ReadAt(20, out, 7));
    EXPECT_FALSE(buffer.ReadAt(size_t(-1), out, 2));
}

TEST(BuffersGrowable, AFailedStreamReadIsNotRecordedAsLoaded)
{
    TextStream stream("abcdefghijklmnopqrstuvwxyz");
    GrowableBuffer buffer;
    ASSERT_TRUE(buffer.Init(&stream));
    ASSERT_TRUE(buffer.Reserve(0, 4));

    stream.failing = true;
    char out[8] = {};
    // The stream reports 2 of 4 bytes. loaded must stay at 4, or a later read would return bytes
    // that never arrived.
    EXPECT_FALSE(buffer.Reserve(4, 4));
    EXPECT_EQ(4u, buffer.loaded);
    EXPECT_FALSE(buffer.ReadAt(4, out, 4));
    EXPECT_EQ(4u, buffer.loaded);

    stream.failing = false;
    ASSERT_TRUE(buffer.ReadAt(4, out, 4));
    EXPECT_EQ(std::string("efgh"), std::string(out, 4));
    // The retry starts again at 4, the first byte not yet loaded.
    EXPECT_EQ(4u, stream.reads.back().position);

    // A range beyond the total size is refused without touching the stream.
    const size_t reads = stream.reads.size();
    EXPECT_FALSE(buffer.Reserve(20, 10));
    EXPECT_EQ(reads, stream.reads.size());
}

TEST(BuffersGrowable, ABufferFilledByHandBorrowsItsData)
{
    static uint8_t image[4] = {1, 2, 3, 4};
    auto* buffer = new GrowableBuffer;
    // With loaded equal to totalSize every valid range is already present, so ReadAt needs no
    // stream and Init is not called.
    buffer->loaded = sizeof image;
    buffer->data = image;
    buffer->totalSize = sizeof image;
    uint8_t out[4];
    ASSERT_TRUE(buffer->ReadAt(0, out, 4));
    EXPECT_EQ(4, out[3]);
    delete buffer; // must not free the image
    EXPECT_EQ(1, image[0]);
}

// Delete frees what the buffer owns (the sanitizer build reports a leak or a wrong free) and
// takes null.
TEST(BuffersGrowable, DeleteReleasesAnOwnedOrBorrowedBuffer)
{
    GrowableBuffer::Delete(nullptr);
    TextStream stream("abc");
    auto* owned = new GrowableBuffer;
    ASSERT_TRUE(owned->Init(&stream));
    ASSERT_TRUE(owned->Reserve(0, 3));
    GrowableBuffer::Delete(owned);

    // Static storage again, so a free of the borrowed bytes would be an error.
    static uint8_t image[2] = {5, 6};
    auto* borrowed = new GrowableBuffer;
    borrowed->data = image;
    borrowed->loaded = borrowed->totalSize = sizeof image;
    GrowableBuffer::Delete(borrowed);
    EXPECT_EQ(5, image[0]);
}

TEST(BuffersHolder, AttachBorrowsAGivenRecordAndOwnsItsOwn)
{
    Buffer holder;
    // Given null, the holder makes its own zeroed record of 32768 bytes.
    ASSERT_TRUE(holder.Attach(nullptr));
    ASSERT_NE(nullptr, holder.Get());
    EXPECT_TRUE(holder.Owns());
    EXPECT_EQ(32768u, holder.Get()->size);
    EXPECT_TRUE(AllZero(holder.Get()->data, 32768));

    ByteBuffer mine;
    ASSERT_TRUE(mine.Resize(3));
    ASSERT_TRUE(holder.Attach(&mine)); // frees the owned record
    EXPECT_EQ(&mine, holder.Get());
    EXPECT_FALSE(holder.Owns());
    // Letting go of a borrowed record must leave it intact, which the size check on mine confirms.
    holder.Detach();
    EXPECT_EQ(3u, mine.size);
}

TEST(BuffersScopedFree, FreesTheBlockUnlessReleased)
{
    {
        Vantrell::Util::ScopedFree owner(std::malloc(16));
        EXPECT_NE(nullptr, owner.Get());
    }
    void* kept = nullptr;
    {
        Vantrell::Util::ScopedFree owner(std::malloc(16));
        kept = owner.Release();
    }
    // Had the holder freed the block in spite of Release, this would be a second free.
    std::free(kept);
}

TEST(BuffersParams, InitSetsTheDefaultsAndLeavesTheCallersField)
{
    IOParams io;
    // Fills every field with a nonzero pattern, so that a field Init forgets shows up in the
    // checks.
    std::memset(static_cast<void*>(&io), 0x5A, sizeof io);
    io.Init();
    EXPECT_EQ(16384u, io.blockSize);
    EXPECT_EQ(0u, io.value1);
    EXPECT_EQ(0, io.flag1);
    EXPECT_EQ(0, io.flag2);
    EXPECT_EQ(0u, io.value2);
    EXPECT_EQ(1, io.flag3);
    EXPECT_EQ(0u, io.value3);
    EXPECT_EQ(0u, io.value4);

    CopyParams copy;
    copy.value1 = copy.value2 = 9;
    // The one field Init must leave alone; it still has to be 7 afterwards.
    copy.callerField = 7;
    copy.io.blockSize = 1;
    copy.progress.targetSize = 99;
    copy.progress.status = 4;
    copy.progress.blockSize = 5;
    copy.progress.flag = 1;
    copy.Init();
    EXPECT_EQ(0u, copy.value1);
    EXPECT_EQ(0u, copy.value2);
    EXPECT_EQ(7u, copy.callerField);
    EXPECT_EQ(16384u, copy.io.blockSize);
    EXPECT_EQ(1, copy.io.flag3);
    EXPECT_EQ(0u, copy.progress.targetSize);
    EXPECT_EQ(1u, copy.progress.status);
    EXPECT_EQ(nullptr, copy.progress.callback);
    EXPECT_EQ(nullptr, copy.progress.context);
    EXPECT_EQ(1000000u, copy.progress.blockSize);
    EXPECT_EQ(0, copy.progress.flag);
}

TEST(BuffersSparseTable, SetGrowsByDoublingAndUsesHighBitsFirst)
{
    SparseValueTable table;
    table.Set(0, 11);
    EXPECT_EQ(1u, table.GroupCount());
    // Index i lies in group i / 32, and its mask bit counts down from the top. Index 0 is
    // therefore 0x80000000, and index 33 is the second bit of group 1, 0x40000000.
    EXPECT_EQ(0x80000000u, table.Groups()[0].mask);
    EXPECT_EQ(11u, table.Groups()[0].values[0]);

    table.Set(33, 22); // group 1: the count doubles to 2
    EXPECT_EQ(2u, table.GroupCount());
    EXPECT_EQ(0x40000000u, table.Groups()[1].mask);
    EXPECT_EQ(22u, table.Groups()[1].values[1]);

    // 200 / 32 is 6, so at least 7 groups are needed and doubling arrives at 8.
    table.Set(200, 33); // group 6: 2 -> 4 -> 8
    EXPECT_EQ(8u, table.GroupCount());
    EXPECT_EQ(0u, table.Groups()[5].mask);
    EXPECT_TRUE(table.Contains(200));
    EXPECT_EQ(33u, table.Get(200));

    // Clear drops only the mask bit. Get does not look at the mask and still returns the old
    // value, so Contains has to decide whether an entry exists.
    table.Clear(33);
    EXPECT_FALSE(table.Contains(33));
    EXPECT_EQ(22u, table.Get(33));
}

TEST(BuffersSparseTable, TruncateKeepsTheEntriesBelowN)
{
    SparseValueTable table;
    for (uint32_t i : {0u, 31u, 32u, 33u, 40u, 64u, 100u})
        table.Set(i, i + 1000);
    // Index 100 is in group 3, reached by doubling from 1 to 2 to 4.
    ASSERT_EQ(4u, table.GroupCount());

    table.Truncate(34); // entries 32 and 33 stay, 40 goes; values are left as they are
    EXPECT_EQ(2u, table.GroupCount());
    EXPECT_TRUE(table.Contains(31));
    EXPECT_TRUE(table.Contains(32));
    EXPECT_TRUE(table.Contains(33));
    EXPECT_FALSE(table.Contains(40));
    EXPECT_EQ(1040u, table.Get(40));

    // Truncate sets the count to n / 32 + 1, so 32 keeps a second group although no entry in it
    // survives.
    table.Truncate(32); // a whole group: its mask is cleared
    EXPECT_EQ(2u, table.GroupCount());
    EXPECT_EQ(0u, table.Groups()[1].mask);
    EXPECT_TRUE(table.Contains(31));

    // 200 / 32 + 1 is 7: unlike Set, Truncate does not round up to a power of two.
    table.Truncate(200); // grows with empty groups
    EXPECT_EQ(7u, table.GroupCount());
    EXPECT_EQ(0u, table.Groups()[6].mask);
}
