// Archives written and read back: every method, every format version, sizes around the sector
// boundaries, positional reads, raw reads, and the golden archive.
#include "Packages/Tessar/ArchiveInternal.h"
#include "Packages/Tessar/SFile.h"
#include "Packages/Tessar/TsrFormat.h"

#include "ArchiveTestUtil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

using namespace TessarTest;
using namespace Vantrell::Tessar;

namespace {

// Writes archives, reads them back and compares content, digests, sizes and stored bytes, and also
// checks that the written bytes themselves stay the same. The parameterized suite runs each row of
// kMethodCases, with and without chunk checksums, over the same sample files. Two tests prepare
// data that is not written in the ordinary way: one turns a finished archive into format 1, the
// other puts ready-made imploded data in as raw bytes. The golden test compares a newly written
// archive with a stored one after clearing the time stamps in both.
struct MethodCase {
    const char* name;
    uint32_t fileFlags;
    std::vector<uint16_t> methods;
};

// The row number is the test parameter, and the range is taken from the array's size, so a new row
// runs by itself. Each name must be unique, because it becomes part of the test name. An empty
// method list leaves the archive on its default method.
const MethodCase kMethodCases[] = {
    {"stored", 0, {}},
    {"zlib-default", SFILE_FILE_COMPRESS, {}},
    {"bzip2", SFILE_FILE_COMPRESS, {kMethodBzip2}},
    {"lzma", SFILE_FILE_COMPRESS, {kMethodLzma}},
    {"none-method", SFILE_FILE_COMPRESS, {kMethodNone}},
    {"shortest-of-three", SFILE_FILE_COMPRESS, {kMethodZlib, kMethodBzip2, kMethodLzma}},
    {"single-unit", SFILE_FILE_COMPRESS | SFILE_FILE_SINGLE_UNIT, {kMethodZlib}},
};

// Must be the sector size the archives are created with; otherwise the sample sizes and read
// ranges no longer fall on sector edges.
constexpr uint32_t kUnit = 4096;

// The sizes lie around the sector edge: 0, 1, 4095, 4096, 12305 (three sectors and 17 bytes) and
// 8197 (two and 5). The names mix both slashes and two spellings of the folder.
std::map<std::string, Bytes> SampleFiles()
{
    std::map<std::string, Bytes> files;
    files["empty"] = {};
    files["one"] = {0x42};
    files["unit-less-one"] = Text(kUnit - 1, 1);
    files["unit"] = Text(kUnit, 2);
    files["Folder\\three-units-and-some.txt"] = Text(3 * kUnit + 17, 3);
    files["folder/random.bin"] = Pattern(2 * kUnit + 5, 4);
    return files;
}

// Every positional read of a few shapes gives the right bytes.
void ExpectPositionalReads(uint64_t archive, const std::string& name, const Bytes& content)
{
    HSFile* file = nullptr;
    ASSERT_TRUE(SFileOpenFile(archive, name.c_str(), 0, &file));
    const size_t size = content.size();
    // The range at kUnit - 2 covers bytes 4094 to 4098 and so crosses from the first sector into
    // the second. The last two reach past the end: {1, size} must give size - 1 bytes, and {size,
    // 10} must succeed with a count of 0.
    const std::pair<size_t, size_t> ranges[] = {{0, 1}, {size / 2, 3}, {kUnit - 2, 5}, {1, size}, {size, 10}};
    for (auto [at, length] : ranges) {
        if (at > size)
            continue;
        Bytes got(length, 0xCC);
        uint32_t count = 0;
        ASSERT_TRUE(IOUnit::ReadAt(file, got.data(), int64_t(at), uint32_t(length), &count)) << name << " at " << at;
        const size_t expected = std::min(length, size - at);
        ASSERT_EQ(count, expected);
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + long(expected), content.begin() + long(at))) << name;
    }
    SFileCloseFile(file);
}

// Rewrites an archive of format 2 as format 1: no extended flags, no marker.
void DowngradeToVersion1(const std::string& path)
{
    Bytes bytes = FileBytes(path);
    ArchiveHeader h;
    ASSERT_EQ(DecodeHeader(bytes.data(), bytes.size(), bytes.size(), &h), 0u);
    ASSERT_EQ(h.version, 2);
    // A reference, so that the new digest set below lands in h and goes out with the header.
    TableDescriptor& block = h.tables[kTableBlock];
    for (uint32_t i = 0; i < h.blockCount; ++i) {
        uint8_t* raw = bytes.data() + block.position + i * kBlockEntrySize;
        BlockEntry e;
        DecodeBlockEntry(raw, &e);
        e.marker = 0;
        e.flags &= ~kFileComplete;
        EncodeBlockEntry(e, raw);
    }
    // The order matters: the digest is taken over the changed entries, and only then is the header
    // that carries it encoded.
    Vantrell::Hash::MD5(block.md5, bytes.data() + block.position, block.storedSize);
    h.version = 1;
    EncodeHeader(h, bytes.data());
    WriteBytes(path, bytes);
}

using TessarArchiveFormats = ArchiveTest;

// The parameters are the row in kMethodCases and the chunk size, where 0 gives format 2 and 512
// gives format 3.
class TessarRoundTrip : public ArchiveTest, public ::testing::WithParamInterface<std::tuple<int, uint32_t>> {};

} // namespace

TEST_P(TessarRoundTrip, EveryMethodAndSizeReadsBack)
{
    const auto& method = kMethodCases[std::get<0>(GetParam())];
    const uint32_t chunkSize = std::get<1>(GetParam());
    const std::string path = dir_ / "round.tsr";
    const auto files = SampleFiles();
    {
        const uint64_t archive = CreateArchive(path, {.chunkSize = chunkSize, .unit = kUnit});
        ASSERT_NE(archive, 0u);
        // Has to come before the files are added, since the choice applies to files created after
        // it.
        ASSERT_TRUE(SFileSetCompressionMethods(archive, uint32_t(method.methods.size()), method.methods.data()));
        for (const auto& [name, content] : files)
            ASSERT_TRUE(AddFile(archive, name, content, method.fileFlags, 1000)) << name << " " << SFileGetLastError();
        EXPECT_EQ(SFileGetArchiveMD5ChunkSize(archive), chunkSize);
        ASSERT_TRUE(SFileCloseArchive(archive));
    }
    uint64_t archive = 0;
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, SFILE_OPEN_STREAMED, &archive)) << SFileGetLastError();
    for (const auto& [name, content] : files) {
        bool ok = false;
        EXPECT_EQ(ReadMember(archive, name, 0, &ok), content) << method.name << " " << name;
        EXPECT_TRUE(ok) << SFileGetLastError();
        HSFile* file = nullptr;
        ASSERT_TRUE(SFileOpenFile(archive, name.c_str(), 0, &file));
        EXPECT_EQ(SFileGetFileSize64(file), int64_t(content.size()));
        uint8_t md5[16];
        EXPECT_TRUE(SFileGetFileMD5(file, md5));
        EXPECT_EQ(Bytes(md5, md5 + 16), Md5(content)) << name;
        const bool transformed = (SFileGetFlags(file) & kFileTransformMask) != 0;
        // A file asked to be compressed counts as transformed whatever the method, even with
        // kMethodNone. The empty file is the exception: it has nothing to transform.
        EXPECT_EQ(transformed, method.fileFlags != 0 && !content.empty()) << name;
        EXPECT_EQ(SFileIsCompressed(file), transformed);
        // Taken before the file is closed, to be held against the length of the raw read below.
        const int64_t stored = SFileGetFileStoredSize(file);
        SFileCloseFile(file);
        // Raw reads give exactly the stored bytes.
        Bytes raw = ReadMember(archive, name, SFILE_OPEN_RAW, &ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ(int64_t(raw.size()), stored);
        if (!transformed) {
            EXPECT_EQ(raw, content);
        }
        if (!content.empty())
            ExpectPositionalReads(archive, name, content);
    }
    EXPECT_TRUE(SFileCloseArchive(archive));
}

// Seven rows times two chunk sizes make 14 tests.
INSTANTIATE_TEST_SUITE_P(Methods, TessarRoundTrip,
                         ::testing::Combine(::testing::Range(0, int(std::size(kMethodCases))),
                                            ::testing::Values(0u, 512u)),
                         [](const auto& info) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, so the dashes are replaced: "single-unit" with 512 becomes
                             // "single_unit_format3".
                             std::string name = kMethodCases[std::get<0>(info.param)].name;
                             for (char& c : name)
                                 if (c == '-')
                                     c = '_';
                             return name + (std::get<1>(info.param) ? "_format3" : "_format2");
                         });

TEST_F(TessarArchiveFormats, FormatOneArchivesRead)
{
    const std::string path = dir_ / "v1.tsr";
    const Bytes text = Text(20000, 9);
    {
        const uint64_t archive = CreateArchive(path, {.unit = kUnit});
        ASSERT_TRUE(AddFile(archive, "packed", text, SFILE_FILE_COMPRESS));
        ASSERT_TRUE(AddFile(archive, "plain", text, 0));
        ASSERT_TRUE(SFileCloseArchive(archive));
    }
    // Works on the finished file on disk, so the archive must be closed before it and opened after
    // it.
    DowngradeToVersion1(path);
    uint64_t archive = 0;
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &archive)) << SFileGetLastError();
    EXPECT_EQ(ReadMember(archive, "packed"), text);
    EXPECT_EQ(ReadMember(archive, "plain"), text);
    HSFile* file = nullptr;
    ASSERT_TRUE(SFileOpenFile(archive, "packed", 0, &file));
    const SFileEntryInfo info = SFileGetFileEntryInfo(file);
    EXPECT_EQ(info.marker, 0);
    EXPECT_TRUE(info.complete); // without the marker an entry counts as complete
    SFileCloseFile(file);
    EXPECT_TRUE(SFileCloseArchive(archive));
}

TEST_F(TessarArchiveFormats, ImplodedEntriesRead)
{
    // "Tessar: : : : : : : : : : !!!" as PKWARE DCL data, one sector behind its table.
    const Bytes imploded = {0x00, 0x04, 0xa8, 0x94, 0x99, 0x33, 0x27, 0x8c, 0x1c,
                            0x1d, 0x20, 0x91, 0x0e, 0x21, 0x3b, 0x01, 0xff};
    const std::string text = "Tessar: : : : : : : : : : !!!";
    // The table in front of the data takes three 32-bit values, 12 bytes. The sector starts right
    // behind it at 12 and ends at 12 + 17 = 29; the third value repeats that end.
    Bytes stored(12);
    PutLE32(stored.data(), 12);
    PutLE32(stored.data() + 4, uint32_t(12 + imploded.size()));
    PutLE32(stored.data() + 8, uint32_t(12 + imploded.size()));
    stored.insert(stored.end(), imploded.begin(), imploded.end());

    const std::string path = dir_ / "implode.tsr";
    const uint64_t archive = CreateArchive(path);
    HSFile* file = nullptr;
    // The size given for a raw file is that of the stored bytes, table included: 29, not the
    // length of the text.
    ASSERT_TRUE(SFileCreateFile(archive, "old.dat", stored.size(), SFILE_FILE_RAW, &file));
    BlockEntry source;
    // These fields describe the unpacked file. They are what later makes the reader explode the
    // sector and check the text's size and digest.
    source.flags = kFileExists | kFileImploded;
    source.fileSize = text.size();
    source.storedSize = stored.size();
    const Bytes digest = Md5(Bytes(text.begin(), text.end()));
    std::memcpy(source.md5, digest.data(), 16);
    // Must come before the write, so that the entry takes over these flags and sizes. The cast is
    // unchecked and relies on a file created raw having this handler.
    ASSERT_TRUE(static_cast<SectorReadWriteHandler*>(AsMember(file)->handler)->TakeMetadata(source, 16384));
    ASSERT_TRUE(IOUnit::Write(file, stored.data(), uint32_t(stored.size())));
    ASSERT_TRUE(SFileCloseFile(file));
    const Bytes back = ReadMember(archive, "old.dat");
    EXPECT_EQ(std::string(back.begin(), back.end()), text);
    // Imploded entries are never written by the library.
    EXPECT_FALSE(SFileCreateFile(archive, "new.dat", 10, kFileImploded, &file));
    EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_FILE_INVALID);
    EXPECT_TRUE(SFileCloseArchive(archive));
}

// The golden archive: made once by the library (TESSAR_WRITE_GOLDEN=<path> writes it anew).
// Reading it checks the reader against the format as it was; writing the same content again
// must give the same bytes, time stamps aside.
namespace {

const char kGoldenName[] = "golden-v3.tsr";

// Every name, size, seed, method and the order of the calls shape the resulting bytes. A change to
// any of them calls for a newly written golden file. A method setting holds for the files added
// after it, so zlib.txt still gets the default.
void WriteGolden(const std::string& path)
{
    const uint64_t archive = CreateArchive(path, {.chunkSize = 512, .unit = 4096});
    ASSERT_NE(archive, 0u);
    ASSERT_TRUE(AddFile(archive, "readme.txt", Text(700, 1), 0));
    ASSERT_TRUE(AddFile(archive, "data\\zlib.txt", Text(9000, 2), SFILE_FILE_COMPRESS));
    const uint16_t bzip2 = kMethodBzip2;
    ASSERT_TRUE(SFileSetCompressionMethods(archive, 1, &bzip2));
    ASSERT_TRUE(AddFile(archive, "data\\bzip2.txt", Text(5000, 3), SFILE_FILE_COMPRESS));
    const uint16_t lzma = kMethodLzma;
    ASSERT_TRUE(SFileSetCompressionMethods(archive, 1, &lzma));
    ASSERT_TRUE(AddFile(archive, "data\\lzma.bin", Pattern(300, 4), SFILE_FILE_COMPRESS));
    ASSERT_TRUE(SFileCreateFileReplace(archive, "gone.txt"));
    ASSERT_TRUE(SFileSetPatchMetadata(archive, "golden-set"));
    ASSERT_TRUE(SFileCloseArchive(archive));
}

// The archive with every block entry's time set to zero (and the checksums that cover it).
Bytes WithoutTimes(Bytes bytes)
{
    // An unreadable header gives an empty result, which the caller must rule out before comparing.
    ArchiveHeader h;
    if (DecodeHeader(bytes.data(), bytes.size(), bytes.size(), &h) != 0)
        return {};
    TableDescriptor& block = h.tables[kTableBlock];
    // The time takes bytes 24 to 31 of an entry.
    for (uint32_t i = 0; i < h.blockCount; ++i)
        std::memset(bytes.data() + block.position + i * kBlockEntrySize + 24, 0, 8);
    Vantrell::Hash::MD5(block.md5, bytes.data() + block.position, block.storedSize);
    // Each header copy carries the block table's digest and its own slot number, so after the
    // change all of them are encoded again, each at its own place.
    for (uint16_t slot = 0; slot < kHeaderSlotCount; ++slot) {
        h.slot = slot;
        EncodeHeader(h, bytes.data() + slot * kHeaderSlotStride);
    }
    return bytes;
}

} // namespace

TEST_F(TessarArchiveFormats, GoldenArchive)
{
    const std::string golden = std::string(VANTRELL_TEST_FIXTURES) + "/" + kGoldenName;
    // The variable only names where to write. The test goes on to read the fixture path, so it
    // sees the new archive in the same run only if both are the same file.
    if (const char* target = std::getenv("TESSAR_WRITE_GOLDEN"))
        WriteGolden(target);
    uint64_t archive = 0;
    ASSERT_TRUE(SFileOpenArchive(golden.c_str(), 0, SFILE_OPEN_STREAMED, &archive)) << SFileGetLastError();
    EXPECT_EQ(ReadMember(archive, "readme.txt"), Text(700, 1));
    EXPECT_EQ(ReadMember(archive, "DATA/zlib.txt"), Text(9000, 2));
    EXPECT_EQ(ReadMember(archive, "data\\bzip2.txt"), Text(5000, 3));
    EXPECT_EQ(ReadMember(archive, "data\\lzma.bin"), Pattern(300, 4));
    EXPECT_FALSE(SFileHasFile(archive, "gone.txt", 0));
    std::string metadata;
    EXPECT_TRUE(SFileGetPatchMetadata(archive, &metadata));
    EXPECT_EQ(metadata, "golden-set");
    EXPECT_EQ(SFileGetArchiveMD5ChunkSize(archive), 512u);
    EXPECT_TRUE(SFileCloseArchive(archive));

    const std::string fresh = dir_ / "fresh.tsr";
    WriteGolden(fresh);
    const Bytes expected = WithoutTimes(FileBytes(golden));
    // Two unreadable archives would both come out empty and compare as equal; this check prevents
    // that.
    ASSERT_FALSE(expected.empty());
    // Compared inside EXPECT_TRUE, so a mismatch prints the message and not both archives byte by
    // byte.
    EXPECT_TRUE(WithoutTimes(FileBytes(fresh)) == expected) << "the library now writes another format";
}
