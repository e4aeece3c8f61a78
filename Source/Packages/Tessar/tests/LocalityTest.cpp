/*
 * Writes an archive with one plain and one compressed member and checks where each lies in the
 * container, with its stored size and its digest bytes. The same archive, which is not streamed,
 * then answers the locality questions, and a folder archive shows a file that has no location.
 */
#include "Packages/Tessar/Locality.h"

#include "ArchiveTestUtil.h"

using namespace TessarTest;
using namespace Vantrell::Tessar;

TEST(Locality, MembersAreLocatedInTheirContainerAndUnstreamedArchivesAreLocal)
{
    TempDir dir;
    Bytes plain(40000);
    // i * 131 alone repeats every 256 bytes; i >> 7 adds 2 over that distance, so data read from a
    // position 256 bytes off does not match.
    for (size_t i = 0; i < plain.size(); ++i)
        plain[i] = uint8_t(i * 131 + (i >> 7));
    const Bytes packed(100000, 'a');
    const std::string path = dir / "a.tsr";
    Layout layout;
    layout.chunkSize = 16384;
    uint64_t archive = CreateArchive(path, layout);
    ASSERT_TRUE(AddFile(archive, "dir\\plain", plain, 0));
    ASSERT_TRUE(AddFile(archive, "packed", packed, SFILE_FILE_COMPRESS));
    ASSERT_TRUE(SFileCloseArchive(archive));
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &archive)) << SFileGetLastError();

    // The stored bytes of an untransformed file are its content, found at the position.
    ArchiveFileLocation at;
    // Added with a backslash and found with a slash: both spellings name the same member.
    ASSERT_TRUE(LocateArchiveFile(archive, "dir/plain", 0, &at));
    EXPECT_EQ(at.archive, archive);
    ASSERT_NE(at.container, nullptr);
    EXPECT_EQ(at.storedSize, plain.size());
    EXPECT_EQ(at.digestBytes, 3u * 16) << "three chunks, one digest each";
    Bytes onDisk(plain.size());
    ASSERT_TRUE(Vantrell::File::ReadExactEx(at.container, onDisk.data(), at.position, uint32_t(onDisk.size())));
    EXPECT_EQ(onDisk, plain);

    ArchiveFileLocation packedAt;
    ASSERT_TRUE(LocateArchiveFile(archive, "packed", 0, &packedAt));
    EXPECT_LT(packedAt.storedSize, packed.size());
    // Digests cover chunks of the stored bytes, not of the content, with the count rounded up: 1
    // to 16384 stored bytes give one digest of 16 bytes.
    EXPECT_EQ(packedAt.digestBytes, (packedAt.storedSize + 16383) / 16384 * 16);
    EXPECT_EQ(packedAt.fileSize, packed.size());

    EXPECT_FALSE(LocateArchiveFile(archive, "missing", 0, &at));
    EXPECT_EQ(GetFileLocalAmountInternal(archive, "missing"), -1);
    // Not streamed: everything counts as local, and no file has a streaming record.
    EXPECT_EQ(GetFileLocalAmountInternal(archive, "dir\\plain"), 1);
    EXPECT_EQ(GetFileLocalAmountInternal(archive, "packed"), 1);
    EXPECT_TRUE(IsFileRangeLocal(nullptr, 0, 100));
    EXPECT_TRUE(IsFileRangeLocal(at.container, 0, 100));
    HSFile* file = nullptr;
    ASSERT_TRUE(SFileOpenFile(archive, "packed", 0, &file));
    EXPECT_FALSE(GetStorageFileRef(file));
    EXPECT_FALSE(GetStorageFileRef(nullptr));
    SFileCloseFile(file);
    SFileCloseArchive(archive);

    // A folder archive's files have no container to locate them in.
    std::filesystem::create_directories(dir / "folder");
    std::ofstream(dir / "folder/x") << "x";
    ASSERT_TRUE(SFileOpenArchive((dir / "folder").c_str(), 0, 0, &archive));
    EXPECT_FALSE(LocateArchiveFile(archive, "x", 0, &at));
    SFileCloseArchive(archive);
}
