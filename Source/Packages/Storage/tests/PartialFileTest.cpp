/*
 * Checks partial files from the outside: what lands on disk, which blocks count as present, who
 * may write the bits, and what survives a killed writer. Many tests write through a PartialFile in
 * an inner scope, let its destructor flush and close, and then inspect the bytes with Python or
 * open the file again. Helper processes stand in for other openers, since the lock and the memory
 * of half-written blocks behave differently across processes. Each test works in its own TempDir,
 * so no state passes between them.
 */
#include "Packages/Storage/PartialFile.h"
#include "StorageTestUtil.h"

#include "System/File.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sys/stat.h>
#include <thread>

using namespace Vantrell;
using namespace Vantrell::Storage;
using StorageTest::Child;
using StorageTest::TempDir;

namespace {

constexpr uint32_t B = kBlockSize;

// The first byte equals the seed, which lets a test recognise a block from one byte, as the lock
// test does with seed 9.
std::vector<uint8_t> Pattern(uint32_t length, uint8_t seed)
{
    std::vector<uint8_t> data(length);
    for (uint32_t i = 0; i < length; ++i)
        data[i] = uint8_t(i * 7 + seed);
    return data;
}

// Gives -1 if the path cannot be examined, which the lock test uses to wait for a file to appear.
int64_t FileSize(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The caller owns the result, which is null if the open fails. The default id 7 is the one the
// Python check expects in the trailer.
PartialFile* OpenSingle(const std::string& path, int64_t size, int32_t id = 7)
{
    return PartialFile::Open(File::GetStack(), path.c_str(), size, id, nullptr);
}

} // namespace

TEST(PartialFileLayout, SingleFileReadsBackWithPythonStruct)
{
    TempDir dir;
    const std::string path = dir / "data.bin";
    const int64_t size = 3 * B + 100; // four blocks, the last one short
    {
        std::unique_ptr<PartialFile> file(OpenSingle(path, size));
        ASSERT_TRUE(file);
        EXPECT_FALSE(file->IsReadOnly());
        const auto block = Pattern(B, 1);
        const auto tail = Pattern(100, 2);
        EXPECT_TRUE(file->WriteBlocks(block.data(), B, B));
        // 99 bytes are neither a whole block nor do they reach the end at 3 * B + 100; the 100
        // bytes written below do.
        EXPECT_FALSE(file->WriteBlocks(tail.data(), 3 * B, 99)) << "a short block must end at the size";
        EXPECT_FALSE(file->WriteBlocks(block.data(), 1, B)) << "unaligned offsets are refused";
        EXPECT_TRUE(file->WriteBlocks(tail.data(), 3 * B, 100));
        EXPECT_TRUE(file->IsRangePresent(B, B));
        EXPECT_FALSE(file->IsRangePresent(0, 2 * B));
        // The range has ten bytes on each side of the border between block 0, which is missing,
        // and block 1, which is present.
        EXPECT_EQ(file->GetPresentBytesInRange(B - 10, 20), 10);
    }
    // The single-file layout is data, bitfield, then a 24-byte trailer. For 49252 bytes there are
    // four blocks and so one bitfield byte; blocks 1 and 3 are present, which gives 2 + 8 = 10 at
    // d[S].
    const char* script = R"(
import struct, sys
d = open(sys.argv[1], 'rb').read()
S = int(sys.argv[2]); B = (S + 16383) // 16384; nb = (B + 7) // 8
magic, kind, ident, size, bs = struct.unpack('<4sIIqI', d[S + nb:])
ok = d[16384:16384 + 4] == bytes([(i * 7 + 1) & 255 for i in range(4)])
print(len(d) == S + nb + 24, d[S], magic.decode(), kind, ident, size, bs, ok)
)";
    EXPECT_EQ(StorageTest::RunPython(script, {path, std::to_string(size)}),
              "True 10 ptv3 3 7 " + std::to_string(size) + " 16384 True\n");
}

TEST(PartialFileLayout, SplitLayoutKeepsDataAndMetaApart)
{
    TempDir dir;
    const std::string path = dir / "split.bin";
    const int64_t size = 9 * B; // nine blocks, two bitfield bytes
    {
        std::unique_ptr<SplitPartialFile> file(SplitPartialFile::Create(File::GetStack(), path.c_str(), size, 5, nullptr));
        ASSERT_TRUE(file);
        const auto block = Pattern(B, 3);
        EXPECT_TRUE(file->WriteBlocks(block.data(), 8 * B, B));
        // An unaligned-capable Write sets the bit too when its piece covers the whole block, so
        // block 0 counts as present from here on.
        EXPECT_TRUE(file->Write(block.data(), 0, B));
        EXPECT_FALSE(file->Write(block.data(), size - B + 1, B)) << "one byte past the size";
        EXPECT_TRUE(file->Write(block.data(), size - B, B));
    }
    EXPECT_EQ(FileSize(path), size);
    // Nine blocks need two bitfield bytes, hence 24 + 2 = 26. Block 0 is the lowest bit of m[24]
    // and block 8 the lowest bit of m[25], so both bytes read 1.
    const char* script = R"(
import struct, sys
m = open(sys.argv[1] + '.meta', 'rb').read()
magic, size, ident, bs = struct.unpack('<8sqII', m[:24])
print(len(m), magic.decode(), size, ident, bs, m[24], m[25])
)";
    EXPECT_EQ(StorageTest::RunPython(script, {path}), "26 PARTIAL1 " + std::to_string(size) + " 5 16384 1 1\n");

    // Size and id match the header, so this open must load the recorded bits and not reset them.
    std::unique_ptr<SplitPartialFile> again(SplitPartialFile::Create(File::GetStack(), path.c_str(), size, 5, nullptr));
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->IsBlockPresent(0));
    EXPECT_TRUE(again->IsBlockPresent(8));
    EXPECT_FALSE(again->IsBlockPresent(4));
}

TEST(PartialFileLayout, TrailerOfAnotherFileStartsOverAndSignOfIdIsIgnored)
{
    TempDir dir;
    const std::string path = dir / "ids.bin";
    const auto block = Pattern(B, 4);
    {
        std::unique_ptr<PartialFile> file(OpenSingle(path, 2 * B, 9));
        ASSERT_TRUE(file->WriteBlocks(block.data(), 0, B));
    }
    {
        std::unique_ptr<PartialFile> file(OpenSingle(path, 2 * B, -9));
        EXPECT_TRUE(file->IsBlockPresent(0)) << "a negated id names the same file";
    }
    // Whichever sign the previous open left in the trailer, its absolute value is 9, so 10 cannot
    // match.
    std::unique_ptr<PartialFile> file(OpenSingle(path, 2 * B, 10));
    EXPECT_FALSE(file->IsBlockPresent(0)) << "another id: every block missing";
}

// The bytes are all there, but with no trailer nothing vouches for them, so both blocks start as
// missing. Opening adds one bitfield byte and the 24-byte trailer: 32768 + 25 = 32793.
TEST(PartialFileLayout, FileOfExactlyTheDataSizeOpensAllMissing)
{
    TempDir dir;
    const std::string path = dir / "plain.bin";
    const auto data = Pattern(2 * B, 5);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    {
        std::unique_ptr<PartialFile> file(OpenSingle(path, 2 * B));
        ASSERT_TRUE(file);
        EXPECT_FALSE(file->IsComplete());
        EXPECT_FALSE(file->IsBlockPresent(0));
        EXPECT_FALSE(file->IsBlockPresent(1));
    }
    EXPECT_EQ(FileSize(path), 2 * B + 1 + 24) << "the trailer is added";
}

TEST(PartialFileLayout, LinksInPlaceOfTheFilesAreNotFollowed)
{
    TempDir dir;
    const std::string outside = dir / "outside.bin";
    std::ofstream(outside) << "keep";
    // The link is removed after each round, so the second round tests the lock path alone and not
    // a leftover data link.
    for (const char* linked : {"data.bin", "data.bin.lock"}) {
        const std::string path = dir / "data.bin";
        ASSERT_EQ(::symlink(outside.c_str(), (dir / linked).c_str()), 0);
        EXPECT_EQ(OpenSingle(path, B), nullptr) << linked;
        EXPECT_EQ(SplitPartialFile::Create(File::GetStack(), path.c_str(), B, 1, nullptr), nullptr) << linked;
        ::unlink((dir / linked).c_str());
    }
    // Still the four bytes of "keep"; an open that followed a link could have resized or
    // overwritten them.
    EXPECT_EQ(FileSize(outside), 4);
}

// With B = 16384 the first three writes cover bytes 0 to 8292, and the fourth covers 8292 to
// 16384. Adding up lengths would already have reached a full block after the repeated half, so
// coverage has to be tracked by position.
TEST(PartialFileBlocks, OverlappingPiecesSetABitOnlyWhenTheyCoverTheBlock)
{
    TempDir dir;
    const std::string path = dir / "pieces.bin";
    const auto data = Pattern(B, 6);
    {
        std::unique_ptr<PartialFile> file(OpenSingle(path, 2 * B));
        EXPECT_TRUE(file->Write(data.data(), 0, B / 2));
        EXPECT_TRUE(file->Write(data.data(), 0, B / 2));
        EXPECT_FALSE(file->IsBlockPresent(0)) << "the same half twice is not the whole block";
        EXPECT_TRUE(file->Write(data.data(), 100, B / 2));
        EXPECT_FALSE(file->IsBlockPresent(0));
        EXPECT_TRUE(file->Write(data.data(), B / 2 + 100, B / 2 - 100));
        EXPECT_TRUE(file->IsBlockPresent(0));
        // Block 1: half now, the other half after a reopen.
        EXPECT_TRUE(file->Write(data.data(), B, B / 2));
    }
    // The first object is gone by now, so the half it wrote can only be known from state that
    // outlives a PartialFile.
    std::unique_ptr<PartialFile> file(OpenSingle(path, 2 * B));
    EXPECT_FALSE(file->IsBlockPresent(1));
    EXPECT_TRUE(file->Write(data.data(), B + B / 2, B / 2));
    EXPECT_TRUE(file->IsBlockPresent(1)) << "the first half is remembered within the process";
}

TEST(PartialFileBlocks, HalvesWrittenByAnotherProcessAreNotCounted)
{
    TempDir dir;
    const std::string path = dir / "other.bin";
    Child helper({VANTRELL_STORAGEHELPER, "half", path, std::to_string(2 * B)});
    ASSERT_EQ(helper.Wait(), 0);
    std::unique_ptr<PartialFile> file(OpenSingle(path, 2 * B, 1));
    const auto data = Pattern(B, 7);
    // The upper half is the only piece this process has seen, and pieces are remembered per
    // process, so block 0 must stay missing.
    EXPECT_TRUE(file->Write(data.data(), B / 2, B / 2));
    EXPECT_FALSE(file->IsBlockPresent(0));
}

TEST(PartialFileBlocks, MissingRangesAndRuns)
{
    TempDir dir;
    std::unique_ptr<PartialFile> file(OpenSingle(dir / "runs.bin", 8 * B));
    const auto data = Pattern(B, 8);
    for (uint32_t n : {0u, 1u, 4u, 7u})
        ASSERT_TRUE(file->WriteBlocks(data.data(), int64_t(n) * B, B));
    StorageRange run;
    // Blocks 2, 3, 5 and 6 are missing. The first run is 2 and 3, and the result is false because
    // 5 and 6 follow it.
    EXPECT_FALSE(file->FindMissingRun(0, 8 * B, run)) << "missing blocks remain after the first run";
    EXPECT_EQ(run.offset, 2 * B);
    EXPECT_EQ(run.blocks, 2u);
    // The window runs from B + 10 to 7 * B + 10. Skipping block 1 moves its start to 2 * B but not
    // its end, so it touches blocks 2 to 7, six in all.
    StorageRange window{B + 10, 6 * B, 0};
    EXPECT_TRUE(file->SkipPresentPrefix(window));
    EXPECT_EQ(window.offset, 2 * B);
    file->AlignRange(window);
    EXPECT_EQ(window.blocks, 6u);
    // The range ends at 4 * B + 1 and so reaches one byte into block 4. Partly touched blocks are
    // cleared as well, which leaves only 0 and 7 present.
    EXPECT_TRUE(file->MarkRangeMissing(B + 1, 3 * B));
    EXPECT_FALSE(file->IsBlockPresent(1));
    EXPECT_FALSE(file->IsBlockPresent(4));
    EXPECT_TRUE(file->IsBlockPresent(0));
    EXPECT_EQ(file->GetPresentBytes(), 2 * B);
}

TEST(PartialFileLock, SecondOpenerWritesDataButNoBitsUntilTheLockAges)
{
    TempDir dir;
    const std::string path = dir / "locked.bin";
    const std::string lock = path + ".lock";
    const int64_t size = 2 * B;
    const auto data = Pattern(B, 9);
    delete OpenSingle(path, size); // made by an earlier holder
    Child holder({"/usr/bin/flock", "-n", lock, "/bin/sleep", "60"});
    // Waits up to two seconds for the lock file; the extra pause below gives flock time to take
    // the lock after creating it.
    for (int i = 0; i < 200 && FileSize(lock) < 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::unique_ptr<PartialFile> file(OpenSingle(path, size));
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->IsReadOnly());
    EXPECT_TRUE(file->WriteBlocks(data.data(), B, B));
    // True although nothing reaches the bitfield: without the lock, a flush of the bits counts as
    // done.
    EXPECT_TRUE(file->FlushBitfield());
    const char* readBit = "import sys; d = open(sys.argv[1], 'rb').read(); print(d[int(sys.argv[2])], d[16384] == 9)";
    EXPECT_EQ(StorageTest::RunPython(readBit, {path, std::to_string(size)}), "0 True\n") << "data written, bits not";

    holder.Kill();
    holder.Wait();
    // With the holder gone and the lock file looking two minutes old, the next flush can take
    // over. It then writes the bit of block 1, so the byte at d[size] goes from 0 to 2.
    ASSERT_EQ(StorageTest::Run("touch -d '-2 minutes' '" + lock + "'"), 0);
    EXPECT_TRUE(file->FlushBitfield());
    EXPECT_FALSE(file->IsReadOnly());
    EXPECT_EQ(StorageTest::RunPython(readBit, {path, std::to_string(size)}), "2 True\n");
}

namespace {
// The block number is added because 131 * 16384 is a multiple of 256, so without it every block
// would look alike. Offset 0 gives 0 and offset 16384 gives 1, which exposes data that landed in
// the wrong block.
uint8_t HelperPattern(int64_t offset) { return uint8_t((offset * 131 + (offset >> 14)) & 0xFF); }
} // namespace

TEST(PartialFileCrash, KilledWriterLeavesOnlyBlocksThatHoldTheirData)
{
    TempDir dir;
    const std::string path = dir / "crash.bin";
    const int64_t size = 48 * int64_t(B) + 1000;
    // A fixed seed repeats the same series of delays, from 1 to 40 ms, though where each kill
    // lands still depends on timing.
    std::mt19937 random(20);
    for (int round = 0; round < 20; ++round) {
        {
            Child writer({VANTRELL_STORAGEHELPER, "write", path, std::to_string(size), std::to_string(round)});
            ASSERT_EQ(writer.ReadLine(), "ready");
            std::this_thread::sleep_for(std::chrono::milliseconds(1 + random() % 40));
            writer.Kill();
            writer.Wait();
        }
        // Under another id than the writer's, the open would start over with every block missing
        // and the loop below would check nothing. The path stays the same in all rounds, so blocks
        // kept from earlier ones are checked again.
        std::unique_ptr<PartialFile> file(OpenSingle(path, size, 1));
        ASSERT_TRUE(file) << "round " << round;
        std::vector<uint8_t> block(B);
        for (uint32_t n = 0; n < file->BlockCount(); ++n) {
            // A missing bit is acceptable after a kill, as it only costs a rewrite. The failure
            // looked for is a set bit over wrong data.
            if (!file->IsBlockPresent(n))
                continue;
            const int64_t offset = int64_t(n) * B;
            const uint32_t length = uint32_t(std::min<int64_t>(B, size - offset));
            ASSERT_TRUE(file->Read(block.data(), offset, length));
            for (uint32_t i = 0; i < length; ++i)
                ASSERT_EQ(block[i], HelperPattern(offset + i)) << "round " << round << " block " << n;
        }
    }
}

TEST(PartialTrailerHelpers, RecognisesTrailersAndCompleteRegions)
{
    TempDir dir;
    const std::string path = dir / "t.bin";
    {
        std::unique_ptr<PartialFile> file(OpenSingle(path, 3 * B, 4));
        const auto data = Pattern(B, 1);
        for (int n = 0; n < 3; ++n)
            file->WriteBlocks(data.data(), n * B, B);
    }
    EXPECT_TRUE(IsPartialTrailerFile(path.c_str()));
    File::Handle* handle = nullptr;
    ASSERT_TRUE(File::Open(path.c_str(), File::kModeReadExisting, &handle));
    EXPECT_TRUE(HasPartialTrailer(handle));
    EXPECT_TRUE(CheckPartialTrailer(handle, 3 * B, 4));
    EXPECT_FALSE(CheckPartialTrailer(handle, 3 * B, 5));
    // Three blocks need one bitfield byte, so the whole region is 49152 + 1 + 24 = 49177 bytes.
    EXPECT_TRUE(IsPartialFileComplete(handle, 3 * B, 3 * B + 1 + 24)) << "all bits set";
    File::Close(handle);
}
