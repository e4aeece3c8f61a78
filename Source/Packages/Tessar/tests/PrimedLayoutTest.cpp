// A streamed archive rebuilt from its primer and its files' stored bytes alone: the primer's
// ranges and each file's extent written at their positions into a zero-filled file of the
// archive's size make an archive that tsrtool verifies.
#include "Packages/Tessar/Locality.h"

#include "ArchiveTestUtil.h"

using namespace TessarTest;

TEST(PrimedLayout, PrimerAndStoredBytesAtTheirPositionsMakeAWholeArchive)
{
    TempDir dir;
    Layout layout;
    layout.chunkSize = 16384;
    layout.flags = 0x8;
    const std::string path = dir / "streamed.tsr";
    uint64_t archive = CreateArchive(path, layout);
    const Bytes plain = Text(70000, 1), packed = Text(120000, 2);
    ASSERT_TRUE(AddFile(archive, "plain", plain, 0));
    ASSERT_TRUE(AddFile(archive, "dir\\packed", packed, SFILE_FILE_COMPRESS));
    ASSERT_TRUE(AddFile(archive, "empty", {}, 0));
    ASSERT_TRUE(SFileCloseArchive(archive));
    const Bytes original = FileBytes(path);
    const ProgramRun primed = RunProgram({VANTRELL_TSRTOOL, "primer", path, dir / "a.primer"}, dir.Path());
    ASSERT_EQ(primed.status, 0) << primed.err;
    const Bytes primer = FileBytes(dir / "a.primer");

    auto le = [&](size_t at) {
        uint64_t value = 0;
        for (int i = 7; i >= 0; --i)
            value = value << 8 | primer.at(at + size_t(i));
        return value;
    };
    Bytes rebuilt(original.size(), 0);
    const uint32_t entries = uint32_t(le(8) & 0xFFFFFFFFu);
    ASSERT_EQ(entries, 2u);
    for (uint32_t i = 0; i < entries; ++i) {
        const size_t entry = 12 + 40 * size_t(i);
        const uint64_t at = le(entry), amount = le(entry + 8), archiveAt = le(entry + 32);
        ASSERT_LE(archiveAt + amount, rebuilt.size());
        std::copy(primer.begin() + ptrdiff_t(at), primer.begin() + ptrdiff_t(at + amount),
                  rebuilt.begin() + ptrdiff_t(archiveAt));
    }
    // Each file's extent: its stored bytes and the chunk digests behind them.
    std::vector<std::pair<int64_t, int64_t>> extents;
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &archive));
    for (const char* name : {"plain", "dir\\packed", "empty"}) {
        Vantrell::Tessar::ArchiveFileLocation at;
        ASSERT_TRUE(Vantrell::Tessar::LocateArchiveFile(archive, name, 0, &at)) << name;
        extents.emplace_back(at.position, at.position + int64_t(at.storedSize + at.digestBytes));
    }
    SFileCloseArchive(archive);
    auto withExtents = [&](size_t skip) {
        Bytes out = rebuilt;
        for (size_t i = 0; i < extents.size(); ++i)
            if (i != skip)
                std::copy(original.begin() + extents[i].first, original.begin() + extents[i].second,
                          out.begin() + extents[i].first);
        return out;
    };
    WriteBytes(dir / "rebuilt.tsr", withExtents(extents.size()));
    const ProgramRun verified = RunProgram({VANTRELL_TSRTOOL, "verify", dir / "rebuilt.tsr"}, dir.Path());
    EXPECT_EQ(verified.status, 0) << verified.err;
    // Without one file's stored bytes (zeros in their place) the check finds the gap.
    WriteBytes(dir / "gap.tsr", withExtents(0));
    EXPECT_NE(RunProgram({VANTRELL_TSRTOOL, "verify", dir / "gap.tsr"}, dir.Path()).status, 0);
}
