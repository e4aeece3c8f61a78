// The range query of members, the locality helpers over archives that are not streamed, patch
// chains as pieces, covered ranges and sector locality.
#include "Packages/Tessar/ArchiveInternal.h"
#include "Packages/Tessar/GlobalState.h"
#include "Packages/Tessar/LocalityHelper.h"
#include "Packages/Tessar/TsrFormat.h"
#include "Packages/Util/Patch/Patch.h"

#include "ArchiveTestUtil.h"

using namespace TessarTest;
using namespace Vantrell::Tessar;

namespace {

// Builds the patch image that turns from into to. The difference is made from to alone; from
// enters only when the image is put together, so both must be the exact contents of the two
// levels.
Bytes LevelImage(const Bytes& from, const Bytes& to)
{
    std::vector<uint8_t> diff;
    std::vector<uint8_t> image;
    EXPECT_TRUE(Vantrell::Patch::BuildLiteralDifference(to.data(), to.size(), &diff));
    EXPECT_TRUE(Vantrell::Patch::BuildPatchImage(Vantrell::Patch::kTransformBSD0, from.data(), from.size(), to.data(),
                                                 to.size(), diff.data(), diff.size(), &image));
    return image;
}

// Puts the value together low byte first, whatever the machine's byte order: 32, 0, 0, 0 gives 32.
// All four bytes from at on must exist.
uint32_t Le32(const Bytes& bytes, size_t at)
{
    return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
           uint32_t(bytes[at + 3]) << 24;
}

// Gives each test an open archive with two members: one stored plainly with 100000 bytes, and one
// compressed with 5 * 16384 + 100 = 82020 bytes, whose last sector holds just 100 bytes of
// content. The archive is written, closed and opened again, so the tests work on what was stored.
class LogicalLocality : public ArchiveTest {
protected:
    void SetUp() override
    {
        ArchiveTest::SetUp();
        plain_ = Text(100000, 3);
        packed_ = Text(5 * 16384 + 100, 4);
        Layout layout;
        layout.chunkSize = 16384;
        uint64_t archive = CreateArchive(dir_ / "a.tsr", layout);
        ASSERT_TRUE(AddFile(archive, "plain", plain_, 0));
        ASSERT_TRUE(AddFile(archive, "packed", packed_, SFILE_FILE_COMPRESS));
        ASSERT_TRUE(SFileCloseArchive(archive));
        ASSERT_TRUE(SFileOpenArchive((dir_ / "a.tsr").c_str(), 0, 0, &archive_)) << SFileGetLastError();
    }
    void TearDown() override
    {
        // Closed before the base class cleans up, while the folder the archive lies in is still
        // there.
        SFileCloseArchive(archive_);
        ArchiveTest::TearDown();
    }
    Bytes plain_, packed_;
    uint64_t archive_ = 0;
};

} // namespace

TEST_F(LogicalLocality, RangeQueryMapsStoredBytesAndSectorSpans)
{
    HSFile* plain = nullptr;
    ASSERT_TRUE(SFileOpenFile(archive_, "plain", 0, &plain));
    // Where the member's stored bytes begin in the container; the expected positions are counted
    // from here.
    const int64_t p = int64_t(SFileGetFilePosition(plain));
    struct Case {
        int64_t offset;
        uint32_t length;
        int64_t position;
        uint32_t mapped;
    } plainCases[] = {
        {0, 10, p, 10},
        {99990, 100, p + 99990, 10},  // cut at the stored size
        {200000, 5, p + 100000, 0},   // beyond the end
    };
    for (const Case& c : plainCases) {
        int64_t position = c.offset;
        uint32_t length = c.length;
        // The query rewrites both values in place, from an offset in the member to a position in
        // the container. A start beyond the end is no failure: 200000 is pulled back to p + 100000
        // with a length of 0.
        ASSERT_TRUE(IOUnit::QueryRange(plain, &position, &length, kMapOnlyWhenLocal)) << c.offset;
        EXPECT_EQ(position, c.position) << c.offset;
        EXPECT_EQ(length, c.mapped) << c.offset;
    }
    SFileCloseFile(plain);

    // The compressed file: sectors from its own table, read raw.
    HSFile* packed = nullptr;
    ASSERT_TRUE(SFileOpenFile(archive_, "packed", 0, &packed));
    const int64_t q = int64_t(SFileGetFilePosition(packed));
    // The raw read keeps the sector table and the compressed sectors as stored, so the expected
    // spans come from the file's own table.
    const Bytes stored = ReadMember(archive_, "packed", SFILE_OPEN_RAW);
    const uint32_t n = 6;
    // 82020 bytes take six sectors, and the table has n + 2 = 8 entries of 4 bytes. Its first
    // entry is therefore 32: sector 0 starts right behind the table.
    ASSERT_EQ(Le32(stored, 0), 4 * (n + 2));
    auto e = [&](uint32_t i) { return Le32(stored, 4 * i); };
    // A compressed sector can be used only as a whole, so one byte maps the full sector. Offset
    // 16383 with length 2 touches the last byte of sector 0 and the first of sector 1, which gives
    // everything from e(0) to e(2).
    const Case packedCases[] = {
        {0, 1, q + e(0), e(1) - e(0)},                       // inside the first sector
        {16383, 2, q + e(0), e(2) - e(0)},                   // across a sector boundary
        {2 * 16384, 16384, q + e(2), e(3) - e(2)},           // one whole sector
        {5 * 16384, 100, q + e(5), uint32_t(stored.size()) - e(5)}, // the last: up to the checksums' end
        {5 * 16384 + 100, 7, q + e(6), 0},                   // at the end
    };
    for (const Case& c : packedCases) {
        int64_t position = c.offset;
        uint32_t length = c.length;
        ASSERT_TRUE(IOUnit::QueryRange(packed, &position, &length, kMapOnlyWhenLocal)) << c.offset;
        EXPECT_EQ(position, c.position) << c.offset;
        EXPECT_EQ(length, c.mapped) << c.offset;
    }
    SFileCloseFile(packed);

    // A raw open reads stored bytes: they map one to one.
    ASSERT_TRUE(SFileOpenFile(archive_, "packed", SFILE_OPEN_RAW, &packed));
    int64_t position = 8;
    uint32_t length = 4;
    ASSERT_TRUE(IOUnit::QueryRange(packed, &position, &length, 0));
    EXPECT_EQ(position, q + 8);
    EXPECT_EQ(length, 4u);
    // A negative position is refused outright, not pulled to 0 the way a start beyond the end is
    // pulled back.
    position = -1;
    EXPECT_FALSE(IOUnit::QueryRange(packed, &position, &length, 0));
    SFileCloseFile(packed);
}

TEST_F(LogicalLocality, UnstreamedArchivesAreLocalEverywhere)
{
    // With the switch off, presence is tracked, which the 0 for a missing name further down
    // depends on. The end of the test turns the switch on and sees the same question answered with
    // 1.
    System_Tessar::SetProcessSwitch(false);
    for (const char* name : {"plain", "packed"}) {
        // The ranges need not fit the member: 50000 + 40000 = 90000 lies inside plain but past the
        // 82020 bytes of packed, 1 << 20 is longer than either, and the last range starts beyond
        // both.
        for (auto [offset, length] : {std::pair<int64_t, int64_t>{0, 100}, {50000, 40000}, {0, 1 << 20}, {1 << 20, 1}}) {
            EXPECT_TRUE(SFileIsLogicalLocal(archive_, name, nullptr, offset, length)) << name << " " << offset;
            Vantrell::Streaming::FetchResult result;
            result.code = 7;
            EXPECT_TRUE(SFileMakeLogicalLocal(archive_, name, nullptr, offset, length, true, &result, nullptr, 0))
                << name << " " << offset;
        }
        EXPECT_EQ(SFileIsFileNameLocal(archive_, name), 1);
        EXPECT_EQ(GetFileLocalAmountInternal(archive_, name), 1);
    }
    EXPECT_FALSE(SFileIsLogicalLocal(archive_, "missing", nullptr, 0, 1));
    EXPECT_EQ(SFileIsFileNameLocal("missing"), 0) << "streaming tracks presence and the name is nowhere";

    HSFile* file = nullptr;
    ASSERT_TRUE(SFileOpenFile(archive_, "packed", 0, &file));
    EXPECT_EQ(SFileGetFileLocalAmount(file, 0), 1);
    EXPECT_TRUE(SFileIsLogicalLocalByHandle(file, 100, 30000));
    // The counters are added to, never cleared.
    uint64_t present = 5, total = 5;
    SFileGetIsLogicalLocalAmountByHandle(file, 0, int64_t(packed_.size()), &present, &total);
    SFileGetIsLogicalLocalAmountByHandle(file, 0, int64_t(packed_.size()), &present, &total);
    EXPECT_EQ(present, total);
    EXPECT_GT(total, 10u);
    SFileCloseFile(file);

    // Without a handle: local, counters untouched, nothing made local.
    EXPECT_TRUE(SFileIsLogicalLocalByHandle(nullptr, 0, 1));
    SFileGetIsLogicalLocalAmountByHandle(nullptr, 0, 1, &present, &total);
    EXPECT_EQ(present, total);
    EXPECT_FALSE(SFileMakeLogicalLocalByHandle(nullptr, 0, 1, true, nullptr, nullptr, 0));
    System_Tessar::SetProcessSwitch(true);
    EXPECT_EQ(SFileIsFileNameLocal("missing"), 1) << "presence is not tracked";
}

TEST_F(LogicalLocality, PatchChainsAreListedDownToTheirBase)
{
    const Bytes base = Text(30000, 7), mid = Text(31000, 8), top = Text(29000, 9);
    const Layout layout; // format 2
    uint64_t low = CreateArchive(dir_ / "base.tsr", layout);
    ASSERT_TRUE(AddFile(low, "f", base, 0));
    ASSERT_TRUE(SFileCloseArchive(low));
    uint64_t p1 = CreateArchive(dir_ / "p1.tsr", layout);
    // p1 holds the step from base to mid and p2 the one from mid to top, so the content of top
    // needs all three archives.
    ASSERT_TRUE(AddFile(p1, "f", LevelImage(base, mid), 0x100000));
    ASSERT_TRUE(SFileCloseArchive(p1));
    uint64_t p2 = CreateArchive(dir_ / "p2.tsr", layout);
    ASSERT_TRUE(AddFile(p2, "f", LevelImage(mid, top), 0x100000));
    ASSERT_TRUE(SFileCloseArchive(p2));

    ASSERT_TRUE(SFileOpenArchive((dir_ / "p2.tsr").c_str(), 300, 0, &p2));
    std::vector<FilePiece> pieces;
    // An archive of 0 leaves the layer to the search over the open archives. Only p2 is open here:
    // a list of pieces needs the whole chain and fails, and the local amount is -1, while
    // LocateArchiveFile is content with the patch entry it finds first.
    EXPECT_FALSE(ListFilePieces(0, "f", 0, &pieces)) << "no base yet";
    EXPECT_EQ(GetFileLocalAmountInternal(0, "f"), -1);
    ArchiveFileLocation at;
    EXPECT_TRUE(LocateArchiveFile(0, "f", 0, &at)) << "the patch entry itself is there";
    EXPECT_TRUE(at.patch);
    ASSERT_TRUE(SFileOpenArchive((dir_ / "p1.tsr").c_str(), 200, 0, &p1));
    ASSERT_TRUE(SFileOpenArchive((dir_ / "base.tsr").c_str(), 100, 0, &low));

    ASSERT_TRUE(ListFilePieces(0, "f", 0, &pieces));
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0].layer, p2);
    EXPECT_EQ(pieces[1].layer, p1);
    EXPECT_EQ(pieces[2].layer, low);
    EXPECT_TRUE(pieces[0].info.patched && pieces[1].info.patched && !pieces[2].info.patched);
    EXPECT_EQ(pieces[2].info.storedSize, base.size());
    // Asked of the middle layer, the chain starts there.
    ASSERT_TRUE(ListFilePieces(p1, "f", 0, &pieces));
    EXPECT_EQ(pieces.size(), 2u);

    EXPECT_EQ(GetFileLocalAmountInternal(0, "f"), 1);
    EXPECT_TRUE(SFileIsLogicalLocal(0, "f", nullptr, 10, 10));
    // Listed again because the query from p1 left only two pieces in the vector.
    ASSERT_TRUE(ListFilePieces(0, "f", 0, &pieces));
    uint64_t extents = 0;
    for (const FilePiece& piece : pieces)
        extents += piece.info.extent;
    uint64_t present = 0, total = 0;
    // A range of the patched content does not match a range of stored bytes in any one piece.
    // Asking for a single byte therefore counts the sum of all three extents.
    SFileGetIsLogicalLocalAmount(0, "f", nullptr, 0, 1, &present, &total);
    EXPECT_EQ(total, extents) << "every piece counts whole";
    EXPECT_EQ(present, total);
    EXPECT_TRUE(SFileMakeLogicalLocal(0, "f", nullptr, 0, 1, true, nullptr, nullptr, 0));
    HSFile* file = nullptr;
    ASSERT_TRUE(SFileOpenFile(0, "f", 0, &file));
    EXPECT_EQ(SFileGetFileLocalAmount(file, 0), 1);
    Bytes read;
    EXPECT_TRUE(ReadAll(file, &read));
    // The content comes out as top only when the base passes through p1 and then p2.
    EXPECT_TRUE(read == top);
    SFileCloseFile(file);
    SFileCloseArchive(low);
    SFileCloseArchive(p1);
    SFileCloseArchive(p2);
}

TEST(LocalityRanges, CoveredRangeAndTags)
{
    // The range runs from the lowest start to the highest end: 50 to 60, 10 to 20 and 15 to 55
    // give 10 to 60. A tag is listed once however many records have it, so 1, 2, 1 becomes 1, 2.
    // In the last case the empty record at 5 must not pull the start down to 5.
    struct Case {
        std::vector<RangeRecord> records;
        CoveredRange range;
        std::vector<uint32_t> tags;
    } cases[] = {
        {{}, {0, 0}, {}},
        {{RangeRecord::Make(10, 20, 0, 0, 7)}, {10, 20}, {7}},
        {{RangeRecord::Make(50, 60, 0, 0, 1), RangeRecord::Make(10, 20, 1, 0, 2), RangeRecord::Make(15, 55, 2, 0, 1)},
         {10, 60}, {1, 2}},
        // Empty records give their tag but no range; ranges past 4 GiB keep their high words.
        {{RangeRecord::Make(5, 5, 0, 0, 3), RangeRecord::Make(int64_t(5) << 32, (int64_t(5) << 32) + 9, 1, 0, 4)},
         {int64_t(5) << 32, (int64_t(5) << 32) + 9}, {3, 4}},
    };
    for (const Case& c : cases) {
        // Filled with -1 so that the 0, 0 expected for no records shows that the function wrote
        // the result itself.
        CoveredRange range{-1, -1};
        std::vector<uint32_t> tags;
        ComputeCoveredRange(&range, &tags, c.records);
        EXPECT_EQ(range.start, c.range.start);
        EXPECT_EQ(range.end, c.range.end);
        EXPECT_EQ(tags, c.tags);
    }
}
