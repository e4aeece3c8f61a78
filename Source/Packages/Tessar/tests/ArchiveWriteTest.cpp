// Writing archives: entries of unplanned sizes, writes at offsets, the library's MD5, several
// writers at once, replacement and removal, the "changing" mark, the compressor stream and the
// raw write of stored bytes, decoding from attached stored bytes, fast and slow copies, space
// accounting, archives in open files and writes into the backing file.
#include "Packages/Tessar/SFile.h"
#include "Packages/Tessar/TsrFormat.h"
#include "System/Memory.h"

#include "ArchiveTestUtil.h"

#include <gtest/gtest.h>

using namespace TessarTest;
using namespace Vantrell::Tessar;

namespace {

class TessarArchiveWrite : public ArchiveTest {
protected:
    // Closes the archive and opens it again, so that what follows is read from the file and not
    // from the state of the writing handle. The handle passed in is dead afterwards; callers
    // overwrite it with the result. Flags of 0 open for reading.
    uint64_t Reopen(uint64_t archive, const std::string& path, uint32_t flags = 0)
    {
        EXPECT_TRUE(SFileCloseArchive(archive));
        uint64_t opened = 0;
        EXPECT_TRUE(SFileOpenArchive(path.c_str(), 0, flags, &opened)) << SFileGetLastError();
        return opened;
    }
};

// Gives a member's bytes as they lie in the archive. Comparing two results tells whether a copy
// took the stored bytes over or compressed the content anew.
Bytes StoredOf(uint64_t archive, const char* name)
{
    return ReadMember(archive, name, SFILE_OPEN_RAW);
}

} // namespace

// The planned size is only a hint for compressed entries: it may be missing, far too large or
// changed before the first write, and the content must still come back whole.
TEST_F(TessarArchiveWrite, CompressedEntriesOfUnplannedSize)
{
    const std::string path = dir_ / "plan.tsr";
    uint64_t archive = CreateArchive(path, {.unit = 4096});
    // 12388 bytes: three full sectors of 4096 and a short last one of 100.
    const Bytes longer = Text(3 * 4096 + 100, 1);
    const Bytes shorter = Text(5000, 2);
    // Pieces of 999 bytes do not divide 4096, so single writes run across sector borders.
    ASSERT_TRUE(AddFile(archive, "unknown", longer, SFILE_FILE_COMPRESS, 999, 0));   // no size given
    ASSERT_TRUE(AddFile(archive, "smaller", shorter, SFILE_FILE_COMPRESS, 0, 400000)); // far less than planned
    HSFile* file = nullptr;
    ASSERT_TRUE(SFileCreateFile(archive, "replanned", 10, SFILE_FILE_COMPRESS, &file));
    // The plan goes from 10 to 12388 bytes while nothing has been written yet.
    ASSERT_TRUE(IOUnit::SetSize(file, int64_t(longer.size())));
    ASSERT_TRUE(IOUnit::Write(file, longer.data(), uint32_t(longer.size())));
    // Compressed content goes in order.
    EXPECT_FALSE(IOUnit::WriteAt(file, longer.data(), 5, 10));
    // The refused write must leave the entry intact: the close still succeeds and the content is
    // compared below.
    EXPECT_TRUE(SFileCloseFile(file));
    archive = Reopen(archive, path);
    EXPECT_EQ(ReadMember(archive, "unknown"), longer);
    EXPECT_EQ(ReadMember(archive, "smaller"), shorter);
    EXPECT_EQ(ReadMember(archive, "replanned"), longer);
    EXPECT_TRUE(SFileCloseArchive(archive));
}

TEST_F(TessarArchiveWrite, WritesAtOffsetsAndTheLibrarysDigest)
{
    const std::string path = dir_ / "offsets.tsr";
    uint64_t archive = CreateArchive(path);
    HSFile* file = nullptr;
    // Stored without compression, which is what permits writes at offsets; the planned size of 0
    // does not limit them.
    ASSERT_TRUE(SFileCreateFile(archive, "holes", 0, 0, &file));
    ASSERT_TRUE(IOUnit::WriteAt(file, "tail", 100, 4));
    ASSERT_TRUE(IOUnit::WriteAt(file, "head", 0, 4));
    EXPECT_TRUE(SFileCloseFile(file));
    // The tail ends at 100 + 4 = 104, which sets the size. Bytes 4 to 99 were never written and
    // must read as zeros.
    Bytes expected(104, 0);
    std::memcpy(expected.data(), "head", 4);
    std::memcpy(expected.data() + 100, "tail", 4);

    // The digest is there as soon as the planned size is written, before the close.
    const Bytes content = Text(3000, 3);
    ASSERT_TRUE(SFileCreateFile(archive, "digest", content.size(), SFILE_FILE_COMPRESS, &file));
    uint8_t md5[16];
    EXPECT_FALSE(SFileGetFileMD5(file, md5));
    // 2000 of the planned 3000 bytes are not enough for a digest; the next 1000 complete it.
    ASSERT_TRUE(IOUnit::Write(file, content.data(), 2000));
    EXPECT_FALSE(SFileGetFileMD5(file, md5));
    ASSERT_TRUE(IOUnit::Write(file, content.data() + 2000, 1000));
    EXPECT_TRUE(SFileGetFileMD5(file, md5));
    EXPECT_EQ(Bytes(md5, md5 + 16), Md5(content));
    EXPECT_TRUE(SFileCloseFile(file));

    archive = Reopen(archive, path);
    EXPECT_EQ(ReadMember(archive, "holes"), expected);
    ASSERT_TRUE(SFileOpenFile(archive, "holes", 0, &file));
    EXPECT_TRUE(SFileGetFileMD5(file, md5));
    EXPECT_EQ(Bytes(md5, md5 + 16), Md5(expected)); // computed again after writes out of order
    SFileCloseFile(file);
    EXPECT_TRUE(SFileCloseArchive(archive));
}

TEST_F(TessarArchiveWrite, SeveralWritersAtOnce)
{
    const std::string path = dir_ / "writers.tsr";
    // Small chunks of 512 bytes spread the three members over many chunk digests, which the
    // streamed open below goes through.
    uint64_t archive = CreateArchive(path, {.chunkSize = 512});
    const Bytes a = Text(40000, 1), b = Pattern(7000, 2), c = Text(900, 3);
    HSFile* first = nullptr;
    HSFile* second = nullptr;
    ASSERT_TRUE(SFileCreateFile(archive, "first", a.size(), SFILE_FILE_COMPRESS, &first));
    ASSERT_TRUE(SFileCreateFile(archive, "second", b.size(), 0, &second));
    // Half of the first entry, so that it is still open while the second is written and closed.
    ASSERT_TRUE(IOUnit::Write(first, a.data(), 20000));
    ASSERT_TRUE(IOUnit::Write(second, b.data(), uint32_t(b.size())));
    EXPECT_TRUE(SFileCloseFile(second)); // placed behind the first once that one is done
    EXPECT_FALSE(SFileFlushArchiveFile(archive)); // not while an entry is being written
    EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_ACCESS_DENIED);
    // The refused flush must not disturb the open entry, which takes its other 20000 bytes and
    // closes normally.
    ASSERT_TRUE(IOUnit::Write(first, a.data() + 20000, uint32_t(a.size() - 20000)));
    EXPECT_TRUE(SFileCloseFile(first));
    // Read through the writing handle, before any flush: the second entry already has its final
    // place.
    EXPECT_EQ(ReadMember(archive, "second"), b);
    ASSERT_TRUE(AddFile(archive, "third", c, SFILE_FILE_COMPRESS));
    EXPECT_TRUE(SFileFlushArchiveFile(archive));
    archive = Reopen(archive, path, SFILE_OPEN_STREAMED); // checks every chunk digest
    EXPECT_EQ(ReadMember(archive, "first"), a);
    EXPECT_EQ(ReadMember(archive, "second"), b);
    EXPECT_EQ(ReadMember(archive, "third"), c);
    EXPECT_TRUE(SFileCloseArchive(archive));
}

TEST_F(TessarArchiveWrite, ReplaceRemoveAndGrow)
{
    const std::string path = dir_ / "change.tsr";
    uint64_t archive = CreateArchive(path);
    ASSERT_TRUE(AddFile(archive, "x", Text(100, 1), 0));
    // Names are compared without regard to case, so this replaces "x"; after the reopen "x" has
    // the 200 bytes of seed 2.
    ASSERT_TRUE(AddFile(archive, "X", Text(200, 2), SFILE_FILE_COMPRESS)); // the same name
    for (int i = 0; i < 300; ++i)                                          // past the first capacity
        ASSERT_TRUE(AddFile(archive, "many\\" + std::to_string(i), Text(10 + i, i), 0));
    ASSERT_TRUE(SFileRemoveFile(archive, "many\\7", 0));
    // Removing the same name twice fails the second time with a plain not-found error.
    EXPECT_FALSE(SFileRemoveFile(archive, "many\\7", 0));
    EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_FILE_NOT_FOUND);
    ASSERT_TRUE(AddFile(archive, "gone", Text(50, 3), 0));
    // The marker hides the file: after the reopen "gone" is reported as absent although its
    // content was added before.
    ASSERT_TRUE(SFileCreateFileReplace(archive, "gone")); // a marker replaces the file
    archive = Reopen(archive, path, SFILE_OPEN_WRITE);
    EXPECT_EQ(ReadMember(archive, "x"), Text(200, 2));
    EXPECT_FALSE(SFileHasFile(archive, "many\\7", 0));
    EXPECT_FALSE(SFileHasFile(archive, "gone", 0));
    // Steps of 37 sample nine members from 0 to 296 and pass by the removed 7.
    for (int i = 0; i < 300; i += 37)
        EXPECT_EQ(ReadMember(archive, "many\\" + std::to_string(i)), Text(10 + i, i)) << i;
    // The removed entry is reused.
    const uint32_t before = GetArchivePtr(archive, false)->blockCount;
    // One removal and one addition must balance out: the new entry takes the freed place, so the
    // block count stays equal.
    ASSERT_TRUE(SFileRemoveFile(archive, "many\\8", 0));
    ASSERT_TRUE(AddFile(archive, "reuse", Text(30, 4), 0));
    EXPECT_EQ(GetArchivePtr(archive, false)->blockCount, before);
    archive = Reopen(archive, path);
    EXPECT_EQ(ReadMember(archive, "reuse"), Text(30, 4));
    // The last of the 300 members: 10 + 299 = 309 bytes from seed 299.
    EXPECT_EQ(ReadMember(archive, "many\\299"), Text(309, 299));
    EXPECT_TRUE(SFileCloseArchive(archive));
}

// Changes reach a reader only once the archive is written out: neither a copy taken in the middle
// of a write nor a close that drops the changes may alter the old content.
TEST_F(TessarArchiveWrite, HalfWrittenChangeLeavesTheOldArchiveAndDroppedChangesToo)
{
    const std::string path = dir_ / "half.tsr";
    uint64_t archive = CreateArchive(path);
    ASSERT_TRUE(AddFile(archive, "kept", Text(5000, 1), 0));
    // The first member is now complete on disk; this second session is the one that gets
    // interrupted.
    archive = Reopen(archive, path, SFILE_OPEN_WRITE);
    HSFile* file = nullptr;
    ASSERT_TRUE(SFileCreateFile(archive, "new", 100000, 0, &file));
    const Bytes big = Pattern(100000, 2);
    ASSERT_TRUE(IOUnit::Write(file, big.data(), uint32_t(big.size()))); // behind the old tables
    const std::string copy = dir_ / "crashed.tsr";
    // The copy is taken while the entry and the archive are still open, so the file's own tables
    // do not name "new" yet. Opening the copy leaves the writer's handle on the original
    // undisturbed.
    WriteBytes(copy, FileBytes(path)); // what a crash would leave
    uint64_t old = 0;
    ASSERT_TRUE(SFileOpenArchive(copy.c_str(), 0, 0, &old)) << SFileGetLastError();
    EXPECT_EQ(ReadMember(old, "kept"), Text(5000, 1));
    EXPECT_FALSE(SFileHasFile(old, "new", 0));
    EXPECT_TRUE(SFileCloseArchive(old));
    // The original session goes on to its end, and now both members must be there.
    EXPECT_TRUE(SFileCloseFile(file));
    archive = Reopen(archive, path, SFILE_OPEN_WRITE);
    EXPECT_EQ(ReadMember(archive, "new"), big);
    EXPECT_EQ(ReadMember(archive, "kept"), Text(5000, 1));

    // A delete marker alone changes nothing on disk until it is written; dropping it leaves
    // the archive as it was.
    ASSERT_TRUE(SFileCreateFileReplace(archive, "kept"));
    // This close drops the pending marker, where SFileCloseArchive would write it out.
    EXPECT_TRUE(SFileCloseArchiveAndFile(archive));
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &archive));
    EXPECT_EQ(ReadMember(archive, "kept"), Text(5000, 1));
    EXPECT_TRUE(SFileCloseArchive(archive));
}

// Compresses content into memory, then puts the result into the archive as stored bytes with the
// metadata taken from the compressor.
TEST_F(TessarArchiveWrite, CompressorStreamIntoARawEntry)
{
    const std::string path = dir_ / "compressor.tsr";
    uint64_t archive = CreateArchive(path, {.unit = 4096});
    const Bytes content = Text(20000, 5);
    HSFile* compressor = nullptr;
    ASSERT_TRUE(SFileOpenTessarCompressor(archive, 0, SFILE_FILE_COMPRESS | 4, &compressor));
    // The stream was opened with size 0, so the content size has to be set before the output can
    // be bounded.
    ASSERT_TRUE(IOUnit::SetSize(compressor, int64_t(content.size())));
    // Before any data is written the size is an upper bound for the output, not the content size,
    // and the buffer is made that large.
    const int64_t bound = IOUnit::GetSize(compressor);
    EXPECT_GE(bound, int64_t(content.size()));
    ByteBuffer output;
    ASSERT_TRUE(output.Resize(size_t(bound)));
    HSFile* memory = nullptr;
    ASSERT_TRUE(SFileOpenMemoryFile(&memory, &output));
    // Attaches the memory file as the place the compressor writes to. The handle can be closed at
    // once, but the buffer must outlive the compressor.
    ASSERT_TRUE(HSFile::SetPatchRange(compressor, memory, 0, 0));
    SFileCloseFile(memory);
    ASSERT_TRUE(IOUnit::Write(compressor, content.data(), uint32_t(content.size())));
    // Read after the whole content went in; from here on only this many bytes of the output buffer
    // count.
    const int64_t stored = SFileGetFileStoredSize(compressor);
    ASSERT_GT(stored, 0);
    EXPECT_LT(stored, int64_t(content.size()));
    EXPECT_TRUE(SFileIsCompressed(compressor));

    HSFile* entry = nullptr;
    // A raw entry is planned with the stored size, since that is what will be written to it.
    ASSERT_TRUE(SFileCreateFile(archive, "packed", uint64_t(stored), SFILE_FILE_RAW | SFILE_FILE_COMPRESS | 1, &entry));
    // The metadata must come before the bytes: from it the entry learns its content size, so
    // GetSize now gives 20000 although nothing has been written.
    ASSERT_TRUE(CopyFileMetadata(entry, compressor));
    EXPECT_EQ(IOUnit::GetSize(entry), int64_t(content.size()));
    ASSERT_TRUE(IOUnit::Write(entry, output.data, uint32_t(stored)));
    // The extra 100 bytes are refused without spoiling the entry, which still closes and reads
    // back.
    EXPECT_FALSE(IOUnit::Write(entry, output.data, 100)); // past the stored bytes
    EXPECT_TRUE(SFileCloseFile(entry));
    SFileCloseFile(compressor);

    // A raw entry that got fewer bytes than its metadata promised is refused.
    ASSERT_TRUE(SFileOpenTessarCompressor(archive, content.size(), SFILE_FILE_COMPRESS, &compressor));
    ASSERT_TRUE(SFileOpenMemoryFile(&memory, &output));
    ASSERT_TRUE(HSFile::SetPatchRange(compressor, memory, 0, 0));
    SFileCloseFile(memory);
    ASSERT_TRUE(IOUnit::Write(compressor, content.data(), uint32_t(content.size())));
    ASSERT_TRUE(SFileCreateFile(archive, "short", 0, SFILE_FILE_RAW, &entry));
    ASSERT_TRUE(CopyFileMetadata(entry, compressor));
    // Ten bytes are far fewer than the metadata announces. The write itself succeeds; the close
    // detects the gap, and after the reopen no "short" exists.
    ASSERT_TRUE(IOUnit::Write(entry, output.data, 10));
    EXPECT_FALSE(SFileCloseFile(entry));
    SFileCloseFile(compressor);

    archive = Reopen(archive, path);
    EXPECT_EQ(ReadMember(archive, "packed"), content);
    EXPECT_FALSE(SFileHasFile(archive, "short", 0));
    HSFile* file = nullptr;
    ASSERT_TRUE(SFileOpenFile(archive, "packed", 0, &file));
    // The digest is that of the uncompressed content, though the entry was given only stored
    // bytes: it came along with the metadata.
    EXPECT_EQ(Bytes(SFileGetFileMD5Ptr(file), SFileGetFileMD5Ptr(file) + 16), Md5(content));
    SFileCloseFile(file);
    EXPECT_TRUE(SFileCloseArchive(archive));
}

// Separates reading from decoding: the stored bytes are fetched first, then a second handle
// decodes them from memory with the archive already closed.
TEST_F(TessarArchiveWrite, RawReadThenDecodeFromAttachedStoredBytes)
{
    const std::string path = dir_ / "decode.tsr";
    uint64_t archive = CreateArchive(path, {.unit = 4096});
    const Bytes content = Text(30000, 6);
    ASSERT_TRUE(AddFile(archive, "f", content, SFILE_FILE_COMPRESS));
    archive = Reopen(archive, path);

    HSFile* raw = nullptr;
    ASSERT_TRUE(SFileOpenFileEx(archive, "f", nullptr, 0, SFILE_OPEN_RAW, &raw));
    ByteBuffer stored;
    // The buffer needs the stored size, not the 30000 bytes of the content.
    ASSERT_TRUE(stored.Resize(size_t(SFileGetFileStoredSize64(raw))));
    ASSERT_TRUE(SFileReadFile(raw, stored.data, uint32_t(stored.size), nullptr, 0));
    SFileCloseFile(raw);

    HSFile* decoder = nullptr;
    ASSERT_TRUE(SFileOpenFile(archive, "f", 0, &decoder));
    // Must come before the archive is closed. The handle keeps what it needs for decoding but
    // loses its source of bytes, which the memory file replaces below.
    EXPECT_TRUE(SFileReleaseArchiveReferences(decoder));
    EXPECT_TRUE(SFileCloseArchive(archive)); // the decoder no longer needs it
    HSFile* memory = nullptr;
    ASSERT_TRUE(SFileOpenMemoryFile(&memory, &stored));
    // On a reading handle the attached file is the source of the stored bytes, while on a
    // compressor it takes the output. The buffer must outlive the decoder.
    ASSERT_TRUE(HSFile::SetPatchRange(decoder, memory, 0, 0));
    SFileCloseFile(memory);
    Bytes got;
    ASSERT_TRUE(ReadAll(decoder, &got));
    EXPECT_EQ(got, content);
    SFileCloseFile(decoder);
}

TEST_F(TessarArchiveWrite, FastCopyKeepsStoredBytesAndSlowCopyRecompresses)
{
    const std::string sourcePath = dir_ / "source.tsr";
    uint64_t source = CreateArchive(sourcePath, {.unit = 4096});
    const Bytes content = Text(25000, 7);
    // A method set on the source alone, so that stored bytes taken over can be told from bytes
    // compressed again by a target.
    const uint16_t bzip2 = kMethodBzip2;
    // Has to precede AddFile, which compresses with the methods in force at that moment.
    ASSERT_TRUE(SFileSetCompressionMethods(source, 1, &bzip2));
    ASSERT_TRUE(AddFile(source, "f", content, SFILE_FILE_COMPRESS));
    source = Reopen(source, sourcePath);
    // One target shares the source's sector size of 4096 and can take its sectors as they are; the
    // other has 16384 and cannot.
    const uint64_t same = CreateArchive(dir_ / "same.tsr", {.unit = 4096});
    const uint64_t other = CreateArchive(dir_ / "other.tsr", {.unit = 16384});

    HSFile* file = nullptr;
    ASSERT_TRUE(SFileOpenFileEx(source, "f", nullptr, 0, SFILE_OPEN_RAW, &file)); // as the installer opens it
    // The same question with three answers: equal layout passes, a different flag value fails, and
    // so does a different sector size.
    EXPECT_TRUE(SFileIsSameArchiveFile(file, same, 0x200, 0, 0));
    EXPECT_FALSE(SFileIsSameArchiveFile(file, same, 0x100000, 0, 0));
    EXPECT_FALSE(SFileIsSameArchiveFile(file, other, 0x200, 0, 0));
    ASSERT_TRUE(SFileCopyFile(file, same, "copy", SFILE_FILE_COMPRESS, 0, 0)) << SFileGetLastError();
    ASSERT_TRUE(SFileCopyFile(file, other, "copy", SFILE_FILE_COMPRESS, 0, 0)) << SFileGetLastError();
    SFileCloseFile(file);

    // Equal stored bytes prove that nothing was compressed again, even though bzip2 was never set
    // on this target.
    EXPECT_EQ(StoredOf(same, "copy"), StoredOf(source, "f"));
    EXPECT_EQ(ReadMember(same, "copy"), content);
    EXPECT_EQ(ReadMember(other, "copy"), content);
    EXPECT_NE(StoredOf(other, "copy"), StoredOf(source, "f")); // zlib sectors of 16384 bytes now
    ASSERT_TRUE(SFileOpenFile(other, "copy", 0, &file));
    // The slow copy went through decoding, and the digest still matches the content.
    EXPECT_EQ(Bytes(SFileGetFileMD5Ptr(file), SFileGetFileMD5Ptr(file) + 16), Md5(content));
    SFileCloseFile(file);

    // A source whose bytes are damaged fails the copy with a read error and adds nothing.
    EXPECT_TRUE(SFileCloseArchive(source));
    // The whole file is taken while the archive is closed, to be changed in memory and written
    // back.
    Bytes bytes = FileBytes(sourcePath);
    ASSERT_TRUE(SFileOpenArchive(sourcePath.c_str(), 0, 0, &source));
    ASSERT_TRUE(SFileOpenFile(source, "f", 0, &file));
    // The position is where the member's stored bytes begin in the archive file, so it also serves
    // as an index into the bytes read above.
    const uint64_t position = SFileGetFilePosition(file);
    SFileCloseFile(file);
    EXPECT_TRUE(SFileCloseArchive(source));
    // Exclusive or with a nonzero value changes the byte whatever it held; offset 40 lies inside
    // the stored data of "f".
    bytes[position + 40] ^= 0x22;
    WriteBytes(sourcePath, bytes);
    ASSERT_TRUE(SFileOpenArchive(sourcePath.c_str(), 0, 0, &source));
    ASSERT_TRUE(SFileOpenFile(source, "f", 0, &file));
    EXPECT_FALSE(SFileCopyFile(file, other, "broken", SFILE_FILE_COMPRESS, 0, 0));
    EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_SOURCE_READ);
    // The target was open for the failed copy and must not list a partial member.
    EXPECT_FALSE(SFileHasFile(other, "broken", 0));
    SFileCloseFile(file);
    EXPECT_TRUE(SFileCloseArchive(source));
    EXPECT_TRUE(SFileCloseArchive(same));
    EXPECT_TRUE(SFileCloseArchive(other));
}

TEST_F(TessarArchiveWrite, ArchiveInAnOpenFileAndWritesIntoTheBackingFile)
{
    const std::string path = dir_ / "target.tsr";
    HSFile* disk = nullptr;
    ASSERT_TRUE(SFileCreateDiskFile(path.c_str(), SFILE_CREATE_NEW, 0, 0, &disk));
    Vantrell::Util::IOParams block;
    block.Init();
    block.value1 = 16384; // per-chunk MD5s: format 3
    uint64_t archive = 0;
    ASSERT_TRUE(SFileCreateArchiveOnFile(disk, path.c_str(), 2000, 0, &archive, block)) << SFileGetLastError();
    uint64_t refused = 0;
    // The first creation has already written to the file, so a second one over the same handle
    // must fail.
    EXPECT_FALSE(SFileCreateArchiveOnFile(disk, path.c_str(), 2000, 0, &refused, block)); // not empty now
    // The archive keeps using the file after the caller closes its own handle.
    SFileCloseFile(disk);
    EXPECT_EQ(SFileGetArchiveMD5ChunkSize(archive), 16384u);
    EXPECT_EQ(GetArchivePtr(archive, false)->headerSize, 16384u); // the streaming layout
    const Bytes data = Text(40000, 8);
    ASSERT_TRUE(AddFile(archive, "slot", data, 0));
    HSFile* file = nullptr;
    ASSERT_TRUE(SFileOpenFile(archive, "slot", 0, &file));
    ASSERT_TRUE(SFileAccountFileSpace(file));
    // 40000 bytes touch three chunks of 16384, the last only partly, and each adds a 16-byte MD5:
    // 40000 + 48 = 40048.
    EXPECT_EQ(GetArchivePtr(archive, false)->accountedSpace, 40000u + 3 * 16);
    // Kept for the direct writes below, which need the place of the stored bytes in the file.
    const uint64_t position = SFileGetFilePosition(file);
    SFileCloseFile(file);
    ASSERT_TRUE(SFileCloseArchive(archive));

    // Opened again over an open file, as the repack target does, and written straight into.
    ASSERT_TRUE(SFileOpenDiskFile(path.c_str(), 4 | 1 | 2, 0, 0, &disk));
    ASSERT_TRUE(SFileOpenArchiveFromFile(disk, path.c_str(), 2000, SFILE_OPEN_WRITE, &archive));
    SFileCloseFile(disk);
    HSFile* backing = nullptr;
    ASSERT_TRUE(SFileGetArchiveFileHandle(archive, &backing));
    // Bytes that do not match the chunk digests are never handed out; the right ones are.
    const Bytes zeros(data.size(), 0);
    // Goes past the archive straight into the file and covers the whole member, so its recorded
    // digests no longer match.
    ASSERT_TRUE(IOUnit::WriteAt(backing, zeros.data(), int64_t(position), uint32_t(zeros.size())));
    bool ok = true;
    // An empty member would also give empty bytes; the flag tells the failure apart.
    EXPECT_EQ(ReadMember(archive, "slot", 0, &ok), Bytes());
    EXPECT_FALSE(ok);
    EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_CHECKSUM_MISMATCH);
    // The same archive handle must read the member again once the bytes are right: an earlier
    // mismatch is not remembered.
    ASSERT_TRUE(IOUnit::WriteAt(backing, data.data(), int64_t(position), uint32_t(data.size())));
    SFileCloseFile(backing);
    EXPECT_EQ(ReadMember(archive, "slot"), data);
    // Direct writes into the file do not keep the archive from taking new entries.
    ASSERT_TRUE(AddFile(archive, "later", Text(100, 9), SFILE_FILE_COMPRESS));
    EXPECT_TRUE(SFileFlushArchiveFile(archive));
    EXPECT_TRUE(SFileSyncArchiveFile(archive));
    EXPECT_TRUE(SFileCloseArchive(archive));
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, 0, &archive));
    EXPECT_EQ(ReadMember(archive, "later"), Text(100, 9));
    EXPECT_TRUE(SFileCloseArchive(archive));
}

TEST_F(TessarArchiveWrite, LoadsDiskNamesAndRefusals)
{
    const std::string path = dir_ / "misc.tsr";
    uint64_t archive = CreateArchive(path);
    ASSERT_TRUE(AddFile(archive, "text", Text(333, 1), SFILE_FILE_COMPRESS));
    HSFile* file = nullptr;
    EXPECT_FALSE(SFileCreateFile(archive, "", 0, 0, &file));
    EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_FILE_INVALID);
    EXPECT_FALSE(SFileCreateFile(archive, std::string(1025, 'n').c_str(), 0, 0, &file));
    // A handle one beyond the real one belongs to no archive and must be reported as such.
    EXPECT_FALSE(SFileCreateFile(archive + 1, "x", 0, 0, &file));
    EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_INVALID_HANDLE);
    archive = Reopen(archive, path);
    EXPECT_FALSE(SFileCreateFile(archive, "x", 0, 0, &file)); // opened for reading
    EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_FILE_INVALID);

    void* data = nullptr;
    uint32_t size = 0;
    // The 2 asks for two zero bytes behind the content. They are not counted in the size, which
    // stays 333, but positions 333 and 334 can be read.
    ASSERT_TRUE(SFileLoadFile(archive, "text", &data, &size, 2, 0));
    EXPECT_EQ(size, 333u);
    EXPECT_EQ(Bytes(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size), Text(333, 1));
    EXPECT_EQ(static_cast<uint8_t*>(data)[333], 0);
    EXPECT_EQ(static_cast<uint8_t*>(data)[334], 0);
    // The loaded buffer belongs to the caller and goes back through the library's own memory
    // functions.
    EXPECT_TRUE(Vantrell::Memory::FreeChecked(data));
    EXPECT_FALSE(SFileLoadFile(archive, "missing", &data, &size, 0, 0));
    EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_FILE_NOT_FOUND);
    // Without chunk digests the result equals the number of stored bytes.
    EXPECT_EQ(SFileGetFileSectorCount(archive, "text"), StoredOf(archive, "text").size()); // no chunk digests
    EXPECT_TRUE(SFileCloseArchive(archive));

    // Archive 0: names on disk.
    const std::string loose = dir_ / "made/inside/loose.txt";
    ASSERT_TRUE(SFileCreateFile(0, loose.c_str(), 0, 0, &file)); // the folders are made
    ASSERT_TRUE(IOUnit::Write(file, "abc", 3));
    SFileCloseFile(file);
    ASSERT_TRUE(SFileOpenFile(0, loose.c_str(), SFILE_OPEN_DISK | 1, &file));
    Bytes got;
    ASSERT_TRUE(ReadAll(file, &got));
    EXPECT_EQ(got, (Bytes{'a', 'b', 'c'}));
    SFileCloseFile(file);
    ASSERT_TRUE(SFileOpenFile(0, loose.c_str(), 0, &file)); // absolute, in no archive: from disk
    SFileCloseFile(file);
    // With archive 0 the removal deletes the file on disk, which the failing open after it
    // confirms.
    EXPECT_TRUE(SFileRemoveFile(0, loose.c_str(), 0));
    EXPECT_FALSE(SFileOpenFile(0, loose.c_str(), SFILE_OPEN_DISK, &file));
}
