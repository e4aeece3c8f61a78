/*
 * Checks two I/O layers, a block cache and a write verifier, by sending requests through an IOUnit
 * and looking at what arrives below. Most tests stack one layer on a recording store, whose
 * operation log shows which requests went down, in what order and with what ranges. The cache
 * writes back whole blocks or a last piece that reaches the end of the file, and those are the
 * shapes the verifier accepts. The last test runs a cached, verified file on disk through the
 * public calls.
 */
#include "Packages/Tessar/IOStack.h"
#include "Packages/Tessar/TsrFile.h"

#include "TestLayers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

using namespace System_Tessar;
using TessarTest::HandStack;
using TessarTest::Pattern;
using TessarTest::Store;

namespace {

constexpr int64_t B = kCacheBlockSize;

// A unit whose block cache sits on a recording store.
struct CachedUnit {
    Store store;
    HandStack stack{&kBlockCacheLayer, &TessarTest::kStoreLayer};
    IOUnit unit;

    explicit CachedUnit(std::vector<uint8_t> initial = {})
    {
        store.bytes = std::move(initial);
        // gtest's ASSERT macros return from the function and can't be used in a constructor, so a
        // failed open is recorded while the test body still runs.
        unit.file.sinkContext = &store;
        EXPECT_TRUE(unit.OpenStack(stack.Top()));
    }
    ~CachedUnit()
    {
        // Some tests close or release the unit themselves. The body runs before the members are
        // destroyed, so a late write-back still finds the store and the stack alive.
        if (unit.IsOpen())
            unit.Release();
    }
    BlockCacheState* State() { return unit.file.cache; }
};

// A unit whose write verifier sits on a recording store.
struct VerifiedUnit {
    Store store;
    HandStack stack{&kWriteVerifyLayer, &TessarTest::kStoreLayer};
    IOUnit unit;

    VerifiedUnit()
    {
        unit.file.sinkContext = &store;
        EXPECT_TRUE(unit.OpenStack(stack.Top()));
    }
    ~VerifiedUnit() { unit.Release(); }
};

std::string TempPath(const char* name)
{
    // The process id keeps test runs in parallel from sharing a file; within one process each test
    // needs its own name.
    return std::string(::testing::TempDir()) + "tessar-" + std::to_string(::getpid()) + "-" + name;
}

} // namespace

TEST(TessarBlockCache, SmallWriteAcrossABoundaryStaysCachedUntilClose)
{
    CachedUnit file;
    const auto data = Pattern(10, 1);
    // Six bytes land in block 0 and four in block 1, so the size becomes B - 6 + 10 = B + 4 while
    // the store has seen no write.
    ASSERT_TRUE(file.unit.WriteAt(data.data(), B - 6, 10));
    EXPECT_TRUE(file.store.Writes().empty());
    EXPECT_EQ(file.unit.GetSize(), B + 4);

    ASSERT_TRUE(file.unit.Close());
    // Block 0 goes down whole although only its last six bytes were written. Block 1 stops at the
    // end of the file, so its write is 4 bytes and not B.
    const std::vector<Store::Op> expected = {{kRequestWrite, 0, uint32_t(B)}, {kRequestWrite, B, 4}};
    EXPECT_EQ(file.store.Writes(), expected);
    ASSERT_EQ(file.store.bytes.size(), size_t(B + 4));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), file.store.bytes.begin() + (B - 6)));
}

TEST(TessarBlockCache, WholeBlocksGoDownInOneWriteAndSupersedeCachedCopies)
{
    CachedUnit file;
    const auto stale = Pattern(10, 2);
    ASSERT_TRUE(file.unit.WriteAt(stale.data(), B + 5, 10)); // block 1 cached and dirty
    const auto data = Pattern(size_t(3 * B), 3);
    // The range covers blocks 0 to 2 and so replaces all of dirty block 1. Writing that block back
    // later would put old bytes over the new data.
    ASSERT_TRUE(file.unit.WriteAt(data.data(), 0, uint32_t(3 * B)));
    const std::vector<Store::Op> one = {{kRequestWrite, 0, uint32_t(3 * B)}};
    EXPECT_EQ(file.store.Writes(), one);

    ASSERT_TRUE(file.unit.Close());
    EXPECT_EQ(file.store.Writes(), one) << "the superseded block must not be written back";
    EXPECT_EQ(file.store.bytes, data);
}

TEST(TessarBlockCache, AFifthBlockReusesTheOneUsedLongestAgo)
{
    CachedUnit file;
    const uint8_t byte = 0x42;
    // One byte at offset 1 of each block is never a whole block, so each write must occupy a cache
    // entry. Four fit without a write-back.
    for (int64_t block = 0; block < 4; ++block)
        ASSERT_TRUE(file.unit.WriteAt(&byte, block * B + 1, 1));
    EXPECT_TRUE(file.store.Writes().empty());
    ASSERT_TRUE(file.unit.WriteAt(&byte, 4 * B + 1, 1));
    const std::vector<Store::Op> expected = {{kRequestWrite, 0, uint32_t(B)}};
    EXPECT_EQ(file.store.Writes(), expected);
    // Block 0 was touched first, so its entry is the one that now holds block 4.
    EXPECT_EQ(file.State()->entries[0].blockStart, 4 * B);
}

TEST(TessarBlockCache, ReadsAtAndBeyondTheCachedSize)
{
    CachedUnit file(Pattern(100, 4));
    uint8_t buffer[8];
    // A start value other than zero proves that the call stored the count itself.
    uint32_t count = 99;
    EXPECT_TRUE(file.unit.ReadAt(buffer, 100, 8, &count));
    EXPECT_EQ(count, 0u);
    // Clears the code so that one left by an earlier call can't satisfy the check below. Offset
    // 100 equals the size and reads zero bytes successfully; 101 lies past it and fails.
    Vantrell::File::SetLastErrorCode(0);
    EXPECT_FALSE(file.unit.ReadAt(buffer, 101, 8, &count));
    EXPECT_EQ(Vantrell::File::GetLastError(), Vantrell::File::kErrorOutsideCache);
}

TEST(TessarBlockCache, ReadToTheEndTakesTheHeadFromTheCacheAndTheRestDirectly)
{
    const auto content = Pattern(size_t(B + 1), 5);
    CachedUnit file(content);
    uint8_t buffer[2];
    uint32_t count = 0;
    ASSERT_TRUE(file.unit.ReadAt(buffer, B - 1, 2, &count));
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(buffer[0], content[size_t(B - 1)]);
    EXPECT_EQ(buffer[1], content[size_t(B)]);
    // Byte B - 1 makes the cache load all of block 0. The last byte starts block 1 and reaches the
    // end of the file, so it is read directly as a single byte.
    const std::vector<Store::Op> expected = {{kRequestRead, 0, uint32_t(B)}, {kRequestRead, B, 1}};
    EXPECT_EQ(file.store.Reads(), expected);
}

TEST(TessarBlockCache, ShrinkingZeroesTheRestOfItsBlockAndDropsLaterOnes)
{
    CachedUnit file;
    const uint8_t byte = 0x77;
    for (int64_t block = 0; block < 3; ++block)
        ASSERT_TRUE(file.unit.WriteAt(&byte, block * B + 150, 1));
    // The cut falls inside block 1: its byte at offset 150 is past the new end and must be
    // cleared, while block 2 goes entirely.
    ASSERT_TRUE(file.unit.SetSize(B + 100));
    ASSERT_TRUE(file.unit.SetSize(3 * B)); // grow again: what was cut must read as zero
    uint8_t buffer[1] = {1};
    uint32_t count = 0;
    ASSERT_TRUE(file.unit.ReadAt(buffer, B + 150, 1, &count));
    EXPECT_EQ(buffer[0], 0);
    ASSERT_TRUE(file.unit.ReadAt(buffer, 2 * B + 150, 1, &count));
    EXPECT_EQ(buffer[0], 0);
    ASSERT_TRUE(file.unit.ReadAt(buffer, 150, 1, &count));
    EXPECT_EQ(buffer[0], byte);

    ASSERT_TRUE(file.unit.Close());
    for (const Store::Op& op : file.store.Writes())
        EXPECT_LT(op.position, 2 * B) << "the dropped block was written back";
    EXPECT_EQ(file.store.bytes[size_t(B + 150)], 0);
}

TEST(TessarBlockCache, DirtyDataSurvivesFreeingTheBlocksAndDirectReads)
{
    CachedUnit file(Pattern(size_t(B + 100), 6));
    const auto data = Pattern(4, 7);
    ASSERT_TRUE(file.unit.WriteAt(data.data(), B + 50, 4));

    // A read from a block start to the end goes down directly; the dirty block goes first.
    std::vector<uint8_t> tail(100);
    uint32_t count = 0;
    // Offset 50 of the result is file position B + 50, where the cached change sits. Reading below
    // without writing that block first would return the old bytes.
    ASSERT_TRUE(file.unit.ReadAt(tail.data(), B, 100, &count));
    ASSERT_EQ(count, 100u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), tail.begin() + 50));

    ASSERT_TRUE(file.unit.WriteAt(data.data(), 10, 4));
    // Once the memory is gone, the read below can get the new bytes only if they were written to
    // the store first.
    ASSERT_TRUE(file.unit.FreeBlocks());
    EXPECT_EQ(file.State()->memory, nullptr);
    uint8_t again[4] = {};
    ASSERT_TRUE(file.unit.ReadAt(again, 10, 4, &count));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), again));
}

TEST(TessarBlockCache, AFailedFinalWriteBackFailsTheReleaseButReleasesBelow)
{
    CachedUnit file;
    const uint8_t byte = 1;
    ASSERT_TRUE(file.unit.WriteAt(&byte, 3, 1));
    // Set after the write, which succeeds because it stays in the cache; the failure first shows
    // when Release writes the block back.
    file.store.failWrites = true;
    EXPECT_FALSE(file.unit.Release());
    EXPECT_TRUE(file.store.released);
}

TEST(TessarWriteVerifier, RefusesUnalignedAndShortWrites)
{
    const std::string path = TempPath("verify-2mib");
    {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::vector<uint8_t> zeros(size_t(2 * B));
        // Exactly two blocks, so that a write at 2 * B starts both on a block boundary and at the
        // end of the file.
        std::fwrite(zeros.data(), 1, zeros.size(), f);
        std::fclose(f);
    }
    HandStack stack{&kWriteVerifyLayer, &kFileLayer};
    IOUnit unit;
    ASSERT_TRUE(unit.OpenStack(stack.Top(), const_cast<char*>(path.c_str()), Vantrell::File::kModeRead |
                                                                                 Vantrell::File::kModeWrite));
    const auto data = Pattern(1000, 8);
    EXPECT_FALSE(unit.WriteAt(data.data(), 100, 1000)) << "not a block start";
    EXPECT_FALSE(unit.WriteAt(data.data(), 0, 1000)) << "neither whole blocks nor reaching the end";
    EXPECT_EQ(unit.GetSize(), 2 * B);
    const auto block = Pattern(size_t(B), 12);
    EXPECT_TRUE(unit.WriteAt(block.data(), B, uint32_t(B))) << "a whole block";
    // A short length is accepted here because the write starts on a block boundary and runs past
    // the current end.
    EXPECT_TRUE(unit.WriteAt(data.data(), 2 * B, 1000)) << "past the end";
    EXPECT_EQ(unit.GetSize(), 2 * B + 1000);
    unit.Release();
    std::remove(path.c_str());
}

TEST(TessarWriteVerifier, AcceptsAWriteIntoAnEmptyFileAndSizesItselfFromIt)
{
    VerifiedUnit file;
    const auto data = Pattern(1000, 9);
    ASSERT_TRUE(file.unit.WriteAt(data.data(), 0, 1000));
    EXPECT_EQ(file.unit.GetSize(), 1000);
    // The check reads back just the 1000 bytes written, not a full block.
    const std::vector<Store::Op> readBack = {{kRequestRead, 0, 1000}};
    EXPECT_EQ(file.store.Reads(), readBack);
}

TEST(TessarWriteVerifier, AMismatchOnReadBackFailsTheWriteAndKeepsTheData)
{
    VerifiedUnit file;
    file.store.corruptReads = true;
    const auto data = Pattern(1000, 10);
    EXPECT_FALSE(file.unit.WriteAt(data.data(), 0, 1000));
    // The failed result doesn't undo the write: the bytes stay in the store, and only the
    // read-back was altered.
    EXPECT_EQ(file.store.bytes, data);
}

TEST(TessarWriteVerifier, SettingTheSameSizeStaysAbove)
{
    VerifiedUnit file;
    ASSERT_TRUE(file.unit.SetSize(0));
    EXPECT_TRUE(file.store.ops.empty());
    ASSERT_TRUE(file.unit.SetSize(10));
    // For a size request the position field carries the new size and the length is zero.
    const std::vector<Store::Op> expected = {{kRequestSetSize, 10, 0}};
    EXPECT_EQ(file.store.ops, expected);
}

TEST(TessarBlockCache, CachedAndVerifiedDiskFileRoundTrip)
{
    const std::string path = TempPath("cached-disk");
    const auto data = Pattern(size_t(3 * B + B / 2 + 7), 11);
    HSFile* file = nullptr;
    ASSERT_TRUE(SFileCreateDiskFile(path.c_str(), SFILE_CREATE_NEW | SFILE_CREATE_VERIFIED, 0, 0, &file));
    // Odd pieces: heads, tails and runs of whole blocks.
    const size_t pieces[] = {5, size_t(B) - 5, 100, size_t(2 * B), 3};
    size_t at = 0;
    for (size_t piece : pieces) {
        ASSERT_TRUE(IOUnit::Write(file, data.data() + at, uint32_t(piece)));
        at += piece;
    }
    ASSERT_TRUE(IOUnit::Write(file, data.data() + at, uint32_t(data.size() - at)));
    EXPECT_EQ(IOUnit::GetSize(file), int64_t(data.size()));
    ASSERT_TRUE(SFileCloseFile(file));

    // Opening the file anew makes the comparison depend on what reached the disk, not on blocks
    // cached by the writer.
    ASSERT_TRUE(SFileOpenDiskFile(path.c_str(), Vantrell::File::kModeReadShared, 0, 0, &file));
    std::vector<uint8_t> back(data.size());
    ASSERT_TRUE(SFileReadFile(file, back.data(), uint32_t(back.size()), nullptr, 0));
    EXPECT_EQ(back, data);
    SFileCloseFile(file);
    std::remove(path.c_str());
}
