// Encrypted entries (tsrtool create -e) and whole encrypted archives (tsrtool encrypt), under
// archive keys given through the environment.
#include "Packages/Tessar/ArchiveCipher.h"
#include "Packages/Tessar/ArchiveInternal.h"
#include "Packages/Tessar/SFile.h"
#include "Packages/Tessar/TsrFormat.h"

#include "ArchiveTestUtil.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace TessarTest;
using namespace Vantrell::Tessar;

namespace {

// Both keys are written as 64 hex digits, which is 32 bytes.
const char kKey[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const char kOtherKey[] = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

// Puts kKey in the environment before each test and the earlier value back afterwards, so a test
// may change the variable midway. Neither the library calls nor the tool get a key in their
// arguments.
class TessarEncryption : public ArchiveTest {
protected:
    void SetUp() override
    {
        ArchiveTest::SetUp();
        // The value is copied into saved_ before setenv, which may invalidate the pointer from
        // getenv. An unset variable is saved as an empty string and comes back as one.
        const char* old = std::getenv("VANTRELL_ARCHIVE_KEY");
        saved_ = old ? old : "";
        setenv("VANTRELL_ARCHIVE_KEY", kKey, 1);
    }
    void TearDown() override
    {
        setenv("VANTRELL_ARCHIVE_KEY", saved_.c_str(), 1);
        ArchiveTest::TearDown();
    }
    void Tool(std::vector<std::string> args)
    {
        args.insert(args.begin(), VANTRELL_TSRTOOL);
        const ProgramRun run = RunProgram(args, dir_.Path());
        // ASSERT_EQ needs a function that returns void. A failure leaves Tool, while the calling
        // test goes on.
        ASSERT_EQ(run.status, 0) << run.err;
    }
    std::string saved_;
};

TEST_F(TessarEncryption, EncryptedEntriesReadBackUnderTheirKeyOnly)
{
    const std::string source = dir_ / "source";
    std::filesystem::create_directories(source);
    const Bytes text = Text(100000, 1), small = Pattern(300, 2);
    WriteBytes(source + "/text.txt", text);
    WriteBytes(source + "/small.bin", small);
    const std::string plainPath = dir_ / "plain.tsr", sealedPath = dir_ / "sealed.tsr";
    // Both archives come from the same source and differ only in -e, so their stored bytes can be
    // compared below.
    Tool({"create", plainPath, source});
    Tool({"create", "-e", sealedPath, source});

    uint64_t plain = 0, sealed = 0;
    ASSERT_TRUE(SFileOpenArchive(plainPath.c_str(), 0, 0, &plain));
    ASSERT_TRUE(SFileOpenArchive(sealedPath.c_str(), 0, 0, &sealed));
    EXPECT_EQ(ReadMember(sealed, "text.txt"), text);
    EXPECT_EQ(ReadMember(sealed, "small.bin"), small);
    HSFile* file = nullptr;
    ASSERT_TRUE(SFileOpenFile(sealed, "text.txt", 0, &file));
    EXPECT_TRUE(SFileGetFlags(file) & kFileEncrypted);
    // The stored sectors differ from a plain copy's; the sector tables are alike.
    const Bytes sealedRaw = ReadMember(sealed, "text.txt", SFILE_OPEN_RAW);
    const Bytes plainRaw = ReadMember(plain, "text.txt", SFILE_OPEN_RAW);
    ASSERT_EQ(sealedRaw.size(), plainRaw.size());
    // The first table entry is the offset of the first sector, and so also the length of the
    // table.
    const uint32_t table = GetLE32(plainRaw.data());
    EXPECT_TRUE(std::equal(plainRaw.begin(), plainRaw.begin() + table, sealedRaw.begin()));
    size_t same = 0;
    for (size_t i = table; i < plainRaw.size(); ++i)
        same += plainRaw[i] == sealedRaw[i];
    // Unrelated bytes agree about once in 256, so over 5000 bytes some 20 matches are expected and
    // the limit is 100. Sectors left unencrypted would match throughout.
    EXPECT_LT(same, (plainRaw.size() - table) / 50);

    // A copy takes the slow path and gives a plain entry.
    EXPECT_FALSE(SFileIsSameArchiveFile(file, plain, 0, 0, 0));
    const std::string copyPath = dir_ / "copy.tsr";
    const uint64_t copy = CreateArchive(copyPath);
    EXPECT_TRUE(SFileCopyFile(file, copy, "copied.txt", SFILE_FILE_COMPRESS, 0, 0)) << SFileGetLastError();
    SFileCloseFile(file);
    EXPECT_EQ(ReadMember(copy, "copied.txt"), text);
    ASSERT_TRUE(SFileOpenFile(copy, "copied.txt", 0, &file));
    EXPECT_FALSE(SFileGetFlags(file) & kFileKeyMask);
    SFileCloseFile(file);
    EXPECT_TRUE(SFileCloseArchive(copy));

    // Another key fails every sector's check; no key fails the open with its own code.
    setenv("VANTRELL_ARCHIVE_KEY", kOtherKey, 1);
    // The archive was opened under kKey and is still open, so this also shows that the key set
    // when a member is read counts, not the one set at archive open.
    for (const char* name : {"text.txt", "small.bin"}) {
        bool ok = true;
        EXPECT_EQ(ReadMember(sealed, name, 0, &ok), Bytes()) << name;
        EXPECT_FALSE(ok);
        EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_CHECKSUM_MISMATCH) << name;
    }
    setenv("VANTRELL_ARCHIVE_KEY", "", 1);
    EXPECT_FALSE(SFileOpenFile(sealed, "text.txt", 0, &file));
    EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_NO_KEY);
    EXPECT_EQ(ReadMember(plain, "text.txt"), text); // plain entries need no key
    EXPECT_TRUE(SFileCloseArchive(sealed));
    EXPECT_TRUE(SFileCloseArchive(plain));
}

// The tool builds a plain format 3 archive and encrypts it as a whole. Under the right key the
// result must list and read like a plain one, but refuse to be opened for writing.
TEST_F(TessarEncryption, WholeEncryptedArchivesOpenListAndReadOnly)
{
    const std::string source = dir_ / "source";
    std::filesystem::create_directories(source + "/sub");
    WriteBytes(source + "/sub/a.txt", Text(30000, 3));
    WriteBytes(source + "/b.bin", Pattern(5000, 4));
    const std::string plainPath = dir_ / "plain.tsr", sealedPath = dir_ / "sealed.tsre";
    Tool({"create", "-v", "3", plainPath, source});
    Tool({"encrypt", plainPath, sealedPath});
    const Bytes sealedBytes = FileBytes(sealedPath);
    ASSERT_TRUE(IsEncryptedArchiveHead(sealedBytes.data(), sealedBytes.size()));

    uint64_t archive = 0;
    ASSERT_TRUE(SFileOpenArchive(sealedPath.c_str(), 0, 0, &archive)) << SFileGetLastError();
    Enumerator* e = nullptr;
    ASSERT_TRUE(SFileOpenArchiveEnumerator(archive, "", kEnumFiles | kEnumRecurse, &e));
    std::vector<std::string> names;
    char name[256];
    // Next returns the kind of item it found, so the loop ends at the first result that isn't a
    // file, the end of the list included.
    while (e->Next(name, sizeof name) == kEnumFile)
        names.emplace_back(name);
    Enumerator::Release(e);
    EXPECT_EQ(names, (std::vector<std::string>{"b.bin", "sub\\a.txt"}));
    EXPECT_EQ(ReadMember(archive, "sub\\a.txt"), Text(30000, 3));
    EXPECT_EQ(ReadMember(archive, "b.bin"), Pattern(5000, 4));
    EXPECT_TRUE(SFileCloseArchive(archive));

    // The right key is still set here, so the refusal comes from the write flag.
    EXPECT_FALSE(SFileOpenArchive(sealedPath.c_str(), 0, SFILE_OPEN_WRITE, &archive));
    EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_ACCESS_DENIED);
    setenv("VANTRELL_ARCHIVE_KEY", kOtherKey, 1);
    // A wrong key makes the whole archive unrecognisable, where for an encrypted entry it gives a
    // checksum mismatch. A missing key has the same code in both cases.
    EXPECT_FALSE(SFileOpenArchive(sealedPath.c_str(), 0, 0, &archive));
    EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_NOT_ARCHIVE);
    setenv("VANTRELL_ARCHIVE_KEY", "", 1);
    EXPECT_FALSE(SFileOpenArchive(sealedPath.c_str(), 0, 0, &archive));
    EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_NO_KEY);
}

} // namespace
