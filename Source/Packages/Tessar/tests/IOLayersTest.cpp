/*
 * Checks the layers from which file units are stacked: the manager that builds a stack for a mask,
 * single layers over a bottom chosen by the test, and disk and memory files opened through the
 * SFile calls. A request enters at the top layer and can pass down through next to a bottom that
 * deals with the bytes, such as a buffer, a sink, a parent unit or a test store. Where a layer
 * needs a base offset, a block size or a sink, the test sets it in unit.file before the open.
 * Whatever the unit points to has to outlive its release.
 */
#include "Packages/Tessar/IOStack.h"
#include "Packages/Tessar/SFileErrors.h"
#include "Packages/Tessar/TsrFile.h"

#include "TestLayers.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace System_Tessar;
using TessarTest::HandStack;
using TessarTest::Pattern;
using TessarTest::Store;

namespace {

// The process id in the name keeps two test runs at the same time away from each other's files.
std::string TempPath(const std::string& name)
{
    return std::string(::testing::TempDir()) + "tessar-io-" + std::to_string(::getpid()) + "-" + name;
}

// Computed with zlib directly, as a reference independent of the checksum layer.
uint32_t Crc(const std::vector<uint8_t>& bytes, size_t length)
{
    return static_cast<uint32_t>(crc32_z(0, bytes.data(), length));
}

} // namespace

TEST(TessarStackManager, BuildsOneStackPerMaskInLayerOrder)
{
    IOStackManager* manager = IOStackManager::Create();
    // A second Create has to give the first manager back, and below the same mask has to give the
    // same stack, so stacks can be compared by pointer.
    ASSERT_EQ(manager, IOStackManager::Create());
    const uint32_t mask = kLayerRepair | kLayerChecksum | kLayerAligner | kLayerCacheVerify | kLayerFile;
    const IOLayer* stack = manager->GetStack(mask);
    ASSERT_NE(stack, nullptr);
    EXPECT_EQ(manager->GetStack(mask), stack);
    std::vector<uint32_t> order;
    for (const IOLayer* layer = stack; layer; layer = layer->next)
        order.push_back(layer->mask);
    // The offset shifter's table has no bit of its own.
    const std::vector<uint32_t> expected = {kLayerRepair, kLayerChecksum, kLayerAligner, 0,
                                            kLayerCacheWord, kLayerCacheVerify, kLayerFile};
    EXPECT_EQ(order, expected);
    // The mask did not ask for kLayerCacheWord, yet the stack has it. The mask of a finished stack
    // can therefore hold more bits than the one it was requested with.
    EXPECT_EQ(StackMask(stack), mask | kLayerCacheWord);

    // With the shifter kept out, the buffer layer is both top and bottom, hence the null next.
    const IOLayer* plain = manager->GetStack(kLayerBuffer | kLayerNoShifter);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->mask, kLayerBuffer);
    EXPECT_EQ(plain->next, nullptr);

    // A mask that selects nothing gives a stack that opens but serves nothing.
    IOUnit unit;
    ASSERT_TRUE(unit.Open(kLayerNoShifter));
    uint8_t byte = 0;
    uint32_t count = 0;
    EXPECT_FALSE(unit.ReadAt(&byte, 0, 1, &count));
    EXPECT_EQ(unit.GetSize(), -1);
    EXPECT_TRUE(unit.Release());
}

TEST(TessarLayers, BufferHolderCutsReadsAndGrowsOnWrites)
{
    ByteBuffer buffer;
    ASSERT_TRUE(buffer.Resize(100));
    HSFile* file = nullptr;
    ASSERT_TRUE(SFileOpenMemoryFile(&file, &buffer));
    uint8_t out[10];
    uint32_t count = 0;
    // A read that starts inside the data is cut and still succeeds: ten bytes asked at 95 of 100
    // give 5. A start exactly at the end succeeds with a count of 0, and one byte further is a
    // failure.
    EXPECT_TRUE(IOUnit::ReadAt(file, out, 95, 10, &count));
    EXPECT_EQ(count, 5u);
    EXPECT_TRUE(IOUnit::ReadAt(file, out, 100, 10, &count));
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(IOUnit::ReadAt(file, out, 101, 10, &count));
    const auto data = Pattern(10, 1);
    // Ten bytes at 95 end at 105, so the 100-byte buffer has to grow by 5.
    ASSERT_TRUE(IOUnit::WriteAt(file, data.data(), 95, 10));
    EXPECT_EQ(buffer.size, 105u);
    EXPECT_EQ(IOUnit::GetSize(file), 105);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), buffer.data + 95));
    // 2^32 needs 33 bits and is refused; the buffer can still be resized afterwards.
    EXPECT_FALSE(IOUnit::SetSize(file, int64_t(1) << 32));
    ASSERT_TRUE(IOUnit::SetSize(file, 3));
    EXPECT_EQ(buffer.size, 3u);
    SFileCloseFile(file);

    // Without a buffer the file holds one of its own.
    ASSERT_TRUE(SFileOpenMemoryFile(&file, nullptr));
    EXPECT_EQ(IOUnit::GetSize(file), int64_t(Vantrell::Util::Buffer::kOwnedSize));
    SFileCloseFile(file);
}

TEST(TessarLayers, OffsetShifterWorksRelativeToTheBase)
{
    Store store;
    store.bytes = Pattern(1100, 2);
    HandStack stack{&kShifterLayer, &TessarTest::kStoreLayer};
    IOUnit unit;
    unit.file.sinkContext = &store;
    // The file begins at byte 1000 of the store, so 1100 stored bytes leave a size of 100,
    // position 7 reads byte 1007, and SetSize(10) cuts the store to 1010.
    unit.file.baseOffset = 1000;
    ASSERT_TRUE(unit.OpenStack(stack.Top()));
    EXPECT_EQ(unit.GetSize(), 100);
    uint8_t byte = 0;
    uint32_t count = 0;
    ASSERT_TRUE(unit.ReadAt(&byte, 7, 1, &count));
    EXPECT_EQ(byte, store.bytes[1007]);
    ASSERT_TRUE(unit.SetSize(10));
    EXPECT_EQ(store.bytes.size(), 1010u);
    EXPECT_EQ(unit.GetSize(), 10);
    unit.Release();
}

TEST(TessarLayers, BlockAlignerWidensRangesToWholeBlocks)
{
    Store store;
    HandStack stack{&kAlignerLayer, &TessarTest::kStoreLayer};
    struct Case {
        uint64_t total;
        int64_t position;
        uint32_t length;
        int64_t wantPosition;
        uint32_t wantLength;
    };
    // The start is rounded down and the end up to a multiple of 16, then the end is cut at the
    // total. Position 15 with length 3 ends at 18, which gives 0 to 32, but with a total of 20 the
    // end is 20.
    const Case cases[] = {
        {64, 5, 10, 0, 16},  // inside one block
        {64, 15, 3, 0, 32},  // across a boundary
        {20, 15, 3, 0, 20},  // not beyond the file
        {64, 32, 16, 32, 16}, // already whole
    };
    for (const Case& c : cases) {
        IOUnit unit;
        unit.file.sinkContext = &store;
        unit.file.alignBlockSize = 16;
        unit.file.alignTotalSize = c.total;
        ASSERT_TRUE(unit.OpenStack(stack.Top()));
        // QueryRange rewrites both values in place, so each case works on copies and keeps its
        // originals for the messages.
        int64_t position = c.position;
        uint32_t length = c.length;
        ASSERT_TRUE(unit.QueryRange(&position, &length, 0));
        EXPECT_EQ(position, c.wantPosition) << c.position << "+" << c.length;
        EXPECT_EQ(length, c.wantLength) << c.position << "+" << c.length;
        unit.Release();
    }
}

namespace {

// A checksum layer over a buffer, with a count of how often the completion callback ran. The
// callback gets this as its context, so the object must not move while the unit is open. The
// destructor releases the unit while the buffer and the stack still exist.
struct ChecksumUnit {
    ByteBuffer buffer;
    HandStack stack{&kChecksumLayer, &kBufferLayer};
    IOUnit unit;
    int finished = 0;

    explicit ChecksumUnit(const std::vector<uint8_t>& content)
    {
        EXPECT_TRUE(buffer.Resize(content.size()));
        std::memcpy(buffer.data, content.data(), content.size());
        unit.file.size = int64_t(content.size());
        unit.file.checksumUpdate = Vantrell::Hash::FileChecksum::Update;
        unit.file.checksumFinish = FinishChecksumCrcMd5;
        unit.file.onAttributes = [](void* context, FileRecord*) {
            ++static_cast<ChecksumUnit*>(context)->finished;
            return true;
        };
        unit.file.attributesContext = this;
        EXPECT_TRUE(unit.OpenStack(stack.Top(), &buffer));
    }
    ~ChecksumUnit() { unit.Release(); }
    // Hashing goes strictly forward from byte 0, so this count is also the position up to which
    // the content has been hashed.
    uint64_t Hashed() const { return unit.file.checksum->sum.count; }
    // A short read counts as a failure too, so a true result means the whole range was delivered.
    bool Read(int64_t at, uint32_t length)
    {
        std::vector<uint8_t> out(length);
        uint32_t count = 0;
        return unit.ReadAt(out.data(), at, length, &count) && count == length;
    }
};

} // namespace

TEST(TessarLayers, ChecksumKeeperFillsSmallGapsAndFinishesOnce)
{
    const auto content = Pattern(4096, 3);
    ChecksumUnit file(content);
    ASSERT_TRUE(file.Read(0, 100));
    EXPECT_EQ(file.Hashed(), 100u);
    ASSERT_TRUE(file.Read(612, 100)); // 512 bytes skipped: read and hashed first
    // 100 bytes from the first read, 512 from the gap and 100 from this one make 712.
    EXPECT_EQ(file.Hashed(), 712u);
    ASSERT_TRUE(file.Read(612, 100)); // the same range again
    EXPECT_EQ(file.Hashed(), 712u);
    // Begins 12 bytes before the hashed position of 712. Those 12 must not be hashed twice, or the
    // digest compared below would come out different.
    ASSERT_TRUE(file.Read(700, 4096 - 700));
    EXPECT_EQ(file.finished, 1);
    uint8_t md5[16];
    Vantrell::Hash::MD5(md5, content.data(), content.size());
    EXPECT_EQ(0, std::memcmp(file.unit.file.md5, md5, 16));
    EXPECT_EQ(file.unit.file.crc, Crc(content, content.size()));
    // Reading the whole file again after the finish must not run the callback a second time.
    ASSERT_TRUE(file.Read(0, 4096));
    EXPECT_EQ(file.finished, 1);
}

TEST(TessarLayers, ChecksumKeeperLeavesALargeSkipBehind)
{
    const auto content = Pattern(100000, 4);
    ChecksumUnit file(content);
    ASSERT_TRUE(file.Read(0, 100));
    ASSERT_TRUE(file.Read(20000, 80000)); // 19,900 skipped: over 1024 and over a tenth
    // Bytes behind a gap cannot be hashed out of order, so the count stays at 100 and the callback
    // does not run even though the read reaches the end of the file.
    EXPECT_EQ(file.Hashed(), 100u);
    EXPECT_EQ(file.finished, 0);
}

namespace {

// Logs each write as position and length, refused ones included, because the entry is added before
// fail is looked at. QueryRange adds 1000 to the position and the flag to the length, which lets a
// test see that both the call and its flag came through.
struct RecordingSink : IOSink {
    std::vector<std::pair<int64_t, uint32_t>> writes;
    bool fail = false;
    int closes = 0;
    int64_t grownTo = -1;
    bool QueryRange(int64_t* position, uint32_t* length, bool flag) override
    {
        *position += 1000;
        *length += flag ? 1 : 0;
        return true;
    }
    bool Close() override
    {
        ++closes;
        return true;
    }
    bool Grow(FileRecord*, int64_t newSize) override
    {
        grownTo = newSize;
        return true;
    }
    static bool Write(void* context, const void*, int64_t position, uint32_t length)
    {
        auto* sink = static_cast<RecordingSink*>(context);
        sink->writes.emplace_back(position, length);
        return !sink->fail;
    }
};

struct CountingErrorHandler : IOErrorHandler {
    int calls = 0;
    int64_t position = -1;
    bool OnWriteError(FileRecord*, const void*, int64_t at) override
    {
        ++calls;
        position = at;
        return true; // the write fails all the same
    }
};

} // namespace

TEST(TessarLayers, CallbackSinkTakesWritesInOrderAndReportsFailures)
{
    RecordingSink sink;
    CountingErrorHandler handler;
    IOUnit unit;
    unit.file.sink = &sink;
    unit.file.sinkWrite = RecordingSink::Write;
    unit.file.sinkContext = &sink;
    unit.file.errorHandler = &handler;
    unit.file.size = 50;
    ASSERT_TRUE(unit.Open(kLayerSink));
    const auto data = Pattern(30, 5);
    // Write takes no position; the unit uses writePosition and moves it on by the length: 0 + 10 =
    // 10, then 10 + 20 = 30.
    ASSERT_TRUE(unit.Write(data.data(), 10));
    ASSERT_TRUE(unit.Write(data.data() + 10, 20));
    const std::vector<std::pair<int64_t, uint32_t>> expected = {{0, 10}, {10, 20}};
    EXPECT_EQ(sink.writes, expected);
    EXPECT_EQ(unit.file.writePosition, 30);

    sink.fail = true;
    // A failed write leaves writePosition at 30, and the handler is told that same position.
    EXPECT_FALSE(unit.Write(data.data(), 5));
    EXPECT_EQ(handler.calls, 1);
    EXPECT_EQ(handler.position, 30);
    EXPECT_EQ(unit.file.writePosition, 30);

    EXPECT_EQ(unit.GetSize(), 50);
    // The size is 50, so going down to 40 succeeds without a call to Grow, and grownTo keeps its
    // -1. Going up to 80 does reach the sink.
    ASSERT_TRUE(unit.SetSize(40));
    EXPECT_EQ(sink.grownTo, -1);
    ASSERT_TRUE(unit.SetSize(80));
    EXPECT_EQ(sink.grownTo, 80);
    int64_t position = 5;
    uint32_t length = 7;
    // The sink's own arithmetic shows up in the result: 5 + 1000 = 1005, and 7 + 1 = 8 for a flag
    // of 1.
    ASSERT_TRUE(unit.QueryRange(&position, &length, 1));
    EXPECT_EQ(position, 1005);
    EXPECT_EQ(length, 8u);
    ASSERT_TRUE(unit.Close());
    EXPECT_EQ(sink.closes, 1);
    unit.Release();
}

TEST(TessarDiskFiles, CreateWriteSeekAndReadBack)
{
    const std::string path = TempPath("plain");
    HSFile* file = nullptr;
    ASSERT_TRUE(SFileCreateDiskFile(path.c_str(), SFILE_CREATE_NEW, 0, 0, &file));
    const auto data = Pattern(5000, 6);
    ASSERT_TRUE(IOUnit::Write(file, data.data(), 3000));
    // Written at an explicit position, exactly where the sequential write ended, so the file has
    // 5000 bytes without a hole.
    ASSERT_TRUE(IOUnit::WriteAt(file, data.data() + 3000, 3000, 2000));
    EXPECT_EQ(IOUnit::GetSize(file), 5000);
    ASSERT_TRUE(SFileCloseFile(file));

    ASSERT_TRUE(SFileOpenDiskFile(path.c_str(), Vantrell::File::kModeReadShared, 0, 0, &file));
    EXPECT_EQ(IOUnit::GetSizeEntry(file), 5000);
    EXPECT_EQ(IOUnit::GetSizeLow(file), 5000u);
    // Origin 2 counts from the end, 0 from the start and 1 from the current position; here 5000 -
    // 100 = 4900.
    IOUnit::Seek(file, -100, 2);
    std::vector<uint8_t> out(200);
    uint32_t count = 0;
    SFileSetLastError(0);
    // Unlike IOUnit::ReadAt on a memory file, SFileReadFile reports a short read as a failure, yet
    // it still delivers the bytes and their count.
    EXPECT_FALSE(SFileReadFile(file, out.data(), 200, &count, 0)) << "only 100 bytes are left";
    EXPECT_EQ(count, 100u);
    EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_END_OF_FILE);
    EXPECT_TRUE(std::equal(data.end() - 100, data.end(), out.begin()));
    IOUnit::Seek(file, -10, 0); // before the start: 0
    // Lands at 40 because the seek before it stopped at 0; a kept position of -10 would lead to
    // 30.
    IOUnit::Seek(file, 40, 1);
    ASSERT_TRUE(SFileReadFile(file, out.data(), 10, nullptr, 0));
    EXPECT_TRUE(std::equal(data.begin() + 40, data.begin() + 50, out.begin()));
    HSFile* copy = nullptr;
    // The copy shares the position as well: the original has read up to 50, so the copy goes on
    // from there.
    ASSERT_TRUE(HSFileRef::Copy(&copy, file));
    ASSERT_TRUE(SFileCloseFile(file));
    ASSERT_TRUE(SFileReadFile(copy, out.data(), 10, nullptr, 0)) << "the copy keeps the file open";
    EXPECT_TRUE(std::equal(data.begin() + 50, data.begin() + 60, out.begin()));
    SFileCloseFile(copy);

    // The sized form makes the file of that size.
    ASSERT_TRUE(SFileCreateDiskFile(0, 0, path.c_str(), 123456, SFILE_CREATE_NEW | SFILE_CREATE_SIZED, &file));
    EXPECT_EQ(IOUnit::GetSize(file), 123456);
    SFileCloseFile(file);
    std::remove(path.c_str());
}

TEST(TessarDiskFiles, MissingAndUncreatableFilesFailWithTheirCodes)
{
    // Not null at the start, so the null check below shows that a failed open resets the pointer.
    HSFile* file = reinterpret_cast<HSFile*>(1);
    EXPECT_FALSE(SFileOpenDiskFile(TempPath("missing").c_str(), Vantrell::File::kModeReadExisting, 0, 0, &file));
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(SFileReadFile(nullptr, nullptr, 0, nullptr, 0));
    EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_INVALID_HANDLE);
    EXPECT_EQ(IOUnit::GetSize(nullptr), -1);
    EXPECT_FALSE(SFileCloseFile(nullptr));

    // A folder in the way: nothing can be created there.
    const std::string folder = TempPath("folder");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    // The calls above left their own code behind; cleared so that the next check sees the code of
    // the failed create.
    SFileSetLastError(0);
    EXPECT_FALSE(CreateDiskFileWithDirectories(folder.c_str(), SFILE_CREATE_NEW, &file));
    EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_FILE_INVALID);
    ::rmdir(folder.c_str());
}

TEST(TessarDiskFiles, CreateWithDirectoriesMakesTheFolders)
{
    const std::string root = TempPath("tree");
    const std::string path = root + "/a/b/file.bin";
    HSFile* file = nullptr;
    ASSERT_TRUE(CreateDiskFileWithDirectories(path.c_str(), SFILE_CREATE_NEW, &file));
    const uint8_t byte = 9;
    ASSERT_TRUE(IOUnit::Write(file, &byte, 1));
    SFileCloseFile(file);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_size, 1);
    // rmdir removes a folder only when it is empty, so the file goes first and then the folders
    // from the deepest up.
    std::remove(path.c_str());
    ::rmdir((root + "/a/b").c_str());
    ::rmdir((root + "/a").c_str());
    ::rmdir(root.c_str());
}

TEST(TessarLayers, UnitBottomReadsInsideAnotherFile)
{
    const auto content = Pattern(300, 7);
    ByteBuffer buffer;
    ASSERT_TRUE(buffer.Resize(content.size()));
    std::memcpy(buffer.data, content.data(), content.size());
    HSFile* outer = nullptr;
    ASSERT_TRUE(SFileOpenMemoryFile(&outer, &buffer));

    IOUnit inner;
    // A plain pointer into the outer file, which therefore has to stay open until inner is
    // released.
    inner.file.parent = &outer->object->unit;
    inner.file.baseOffset = 100;
    ASSERT_TRUE(inner.Open(kLayerUnit));
    // From base 100 in a parent of 300 bytes, 200 are left, and position 10 of the inner unit is
    // byte 110 of the parent.
    EXPECT_EQ(inner.GetSize(), 200);
    uint8_t out[50];
    uint32_t count = 0;
    ASSERT_TRUE(inner.ReadAt(out, 10, 50, &count));
    EXPECT_EQ(count, 50u);
    EXPECT_TRUE(std::equal(out, out + 50, content.begin() + 110));
    inner.Release();
    SFileCloseFile(outer);
}
