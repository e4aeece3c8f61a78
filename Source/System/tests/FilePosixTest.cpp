/*
 * Exercises the Vantrell file API on a real POSIX file system, from opening, reading and copying
 * to locking and preallocation. Set-up and checks mostly go through plain system calls, so a fault
 * in the tested layer cannot hide behind itself. The last error code and the error records outlive
 * a single call, which is why tests reset the code before provoking a failure and read it straight
 * afterwards. Two tests push an extra layer on the stack to refuse or count requests and must pop
 * it again before going on.
 */
#include "System/File.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace Vantrell;
using namespace Vantrell::File;

namespace {

// A fresh folder made by mkdtemp for each test, removed afterwards.
class FilePosixTest : public ::testing::Test {
protected:
    // Clears the last error code after making the folder, so a code left by an earlier test cannot
    // satisfy a check in this one.
    void SetUp() override
    {
        // Has to be a writable array, because mkdtemp replaces the six X characters in place and
        // the result is then read back from it.
        char pattern[] = "/tmp/FilePosixTest_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        SetLastErrorCode(0);
    }
    void TearDown() override
    {
        // rm -rf removes symbolic links without following them, so tests may link back to this
        // folder or to a parent inside it.
        const std::string command = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }

    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

    // Replaces former content through O_TRUNC and bypasses the tested API. A failed ASSERT returns
    // from this helper only; the calling test records the failure and runs on.
    static void WriteFile(const std::string& path, const std::string& data)
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0) << path;
        ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        ::close(fd);
    }
    // Returns a marker text for a file that cannot be opened, so a missing file never compares
    // equal to an empty one.
    static std::string ReadFile(const std::string& path)
    {
        std::string data;
        const int fd = ::open(path.c_str(), O_RDONLY);
        if (fd < 0)
            return "<missing>";
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
            data.append(buffer, static_cast<size_t>(n));
        ::close(fd);
        return data;
    }
    // Uses lstat, so a symbolic link counts as existing even when its target is gone.
    static bool Exists(const std::string& path)
    {
        struct stat st;
        return ::lstat(path.c_str(), &st) == 0;
    }
    // Masks off the file type and keeps the permission, set-id and sticky bits. It follows links
    // and gives 0 when stat fails, which no expected mode here equals.
    static mode_t Permissions(const std::string& path)
    {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }
    // Sorted, because readdir promises no order and tests compare against fixed lists. A folder
    // that cannot be opened gives an empty list too, so emptiness alone does not prove that the
    // folder exists.
    static std::vector<std::string> List(const std::string& path)
    {
        std::vector<std::string> names;
        if (DIR* d = ::opendir(path.c_str())) {
            while (dirent* e = ::readdir(d))
                if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
                    names.push_back(e->d_name);
            ::closedir(d);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string dir_;
};

// Gives an empty string when there is no record or the record has no text, so comparisons fail
// cleanly instead of reading through null.
std::string NewestText()
{
    ErrorRecord* record = GetErrorRecord();
    return record && record->text ? record->text : "";
}

// The number in these texts is the errno left by an earlier call; only the rest is fixed.
bool TextMatches(const std::string& start, const std::string& end)
{
    const std::string text = NewestText();
    // The length test comes first: it keeps the subtraction below from wrapping on a short text
    // and stops start and end from matching the same characters twice.
    return text.size() >= start.size() + end.size() && text.compare(0, start.size(), start) == 0 &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

} // namespace

TEST_F(FilePosixTest, OpenModesAndTheirErrors)
{
    const std::string file = Path("file.bin");
    Handle* handle = nullptr;

    // No read or write bit.
    EXPECT_FALSE(Open(file.c_str(), 0x1000, &handle));
    EXPECT_EQ(GetLastError(), kErrorFailure);
    EXPECT_EQ(NewestText(), "Posix Open - Bad file mode - " + file);
    // A failed open leaves the caller's handle at null here.
    EXPECT_EQ(handle, nullptr);

    // A missing file that must exist.
    EXPECT_FALSE(Open(file.c_str(), kModeReadExisting, &handle));
    EXPECT_EQ(GetLastError(), kErrorOpenFailed);
    // The errno stays available apart from the layer's own code, and the same number, 2 for
    // ENOENT, appears in brackets in the text below.
    EXPECT_EQ(GetSystemError(), ENOENT);
    EXPECT_EQ(NewestText(), "Posix Open (2) - " + file);

    // Created 0644 and written; open names the file.
    ASSERT_TRUE(Open(file.c_str(), kModeCreateWrite, &handle));
    EXPECT_STREQ(handle->name, file.c_str());
    EXPECT_TRUE(WriteBuffer(handle, "hello", 5));
    EXPECT_TRUE(Close(handle));
    EXPECT_EQ(Permissions(file), 0644u);
    EXPECT_EQ(ReadFile(file), "hello");

    // Create-new refuses an existing file.
    SetLastErrorCode(0);
    EXPECT_FALSE(Open(file.c_str(), kModeCreateNew, &handle));
    EXPECT_EQ(GetLastError(), kErrorOpenFailed);

    // Position at the end, then append.
    ASSERT_TRUE(Open(file.c_str(), 0x1202, &handle));
    EXPECT_TRUE(WriteBuffer(handle, " world", 6));
    int64_t position = 0;
    EXPECT_TRUE(GetFilePointer(handle, &position));
    // The 5 bytes of the first write plus the 6 appended give 11, so the pointer started at the
    // end and not at 0.
    EXPECT_EQ(position, 11);
    EXPECT_TRUE(Close(handle));
    EXPECT_EQ(ReadFile(file), "hello world");

    // Truncate.
    ASSERT_TRUE(Open(file.c_str(), 0x1102, &handle));
    EXPECT_EQ(GetFileInfoPtr(handle)->size, 0u);
    EXPECT_TRUE(Close(handle));

    // Removed right after the open; the handle keeps the data.
    WriteFile(file, "kept");
    ASSERT_TRUE(Open(file.c_str(), 0x1085, &handle));
    EXPECT_FALSE(Exists(file));
    // Zeroed and larger than the 4 bytes read, so the text is terminated for the string
    // comparison.
    char buffer[8] = {};
    EXPECT_TRUE(ReadExact(handle, buffer, 4));
    EXPECT_STREQ(buffer, "kept");
    EXPECT_TRUE(Close(handle));

    // A directory is not a file.
    SetLastErrorCode(0);
    // POSIX open accepts a directory for reading, so refusing it takes a check beyond the system
    // call. That check reports kErrorNotFound, not kErrorOpenFailed.
    EXPECT_FALSE(Open(dir_.c_str(), kModeReadExisting, &handle));
    EXPECT_EQ(GetLastError(), kErrorNotFound);
    EXPECT_TRUE(TextMatches("Posix Read (", ") - File not found - " + dir_)) << NewestText();
}

TEST_F(FilePosixTest, ReadsAndWritesReportLengthsAndCodes)
{
    const std::string file = Path("data");
    Handle* handle = nullptr;
    ASSERT_TRUE(Open(file.c_str(), kModeCreateReadWrite, &handle));
    uint32_t length = 10;
    EXPECT_TRUE(WriteEx(handle, "0123456789", 0, &length));
    EXPECT_EQ(length, 10u);
    // Overwrites offsets 4 and 5 inside the file, giving 0123AB6789, so the size must stay 10.
    EXPECT_TRUE(WriteExBuffer(handle, "AB", 4, 2));
    EXPECT_EQ(GetFileInfoPtr(handle)->size, 10u);

    char buffer[32] = {};
    length = 4;
    EXPECT_TRUE(ReadEx(handle, buffer, 2, &length));
    EXPECT_EQ(std::string(buffer, length), "23AB");

    // The end of the file: success with the shorter length and code 7.
    SetLastErrorCode(0);
    // The length is both request and result: 20 bytes are asked for at offset 6 of 10, and 4 come
    // back.
    length = 20;
    EXPECT_TRUE(ReadEx(handle, buffer, 6, &length));
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(GetLastError(), kErrorEndOfFile);
    EXPECT_TRUE(TextMatches("Posix Read (", ") - End of File - " + file)) << NewestText();
    // The exact variant turns the same short read into a failure, while asking for just the 4
    // bytes that remain succeeds.
    EXPECT_FALSE(ReadExactEx(handle, buffer, 6, 20));
    EXPECT_TRUE(ReadExactEx(handle, buffer, 6, 4));

    // Sequential reads follow the file pointer.
    EXPECT_TRUE(SetFilePointer(handle, 8, kFromStart));
    // From offset 8 only two of the five bytes exist, so a sequential read shortens its length at
    // the end as the positioned one does.
    length = 5;
    EXPECT_TRUE(Read(handle, buffer, &length));
    EXPECT_EQ(std::string(buffer, length), "89");
    length = 0;
    EXPECT_TRUE(Read(handle, buffer, &length)); // nothing asked, nothing done

    // Set end of file grows and cuts; the handle's information follows.
    EXPECT_TRUE(SetEndOfFile(handle, 3));
    EXPECT_EQ(GetFileInfoPtr(handle)->size, 3u);
    // Relative to the end, the value is added to the current size: 3 + 2 gives 5.
    EXPECT_TRUE(SetEndOfFile(handle, 2, kFromEnd));
    EXPECT_EQ(GetFileInfoPtr(handle)->size, 5u);
    EXPECT_TRUE(Flush(handle));
    EXPECT_TRUE(SetCacheMode(handle, kCacheModeNoCache));
    EXPECT_TRUE(Close(handle));

    // A failing system call leaves 100 + errno.
    ASSERT_TRUE(Open(file.c_str(), 0x1002, &handle));
    length = 4;
    // Reading through a handle opened for writing only gives EBADF, which is 9, so the code is the
    // base plus 9. The length is set to 0, so a caller who ignores the result does not take old
    // buffer content for data.
    EXPECT_FALSE(ReadEx(handle, buffer, 0, &length));
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(GetLastError(), kErrorSystemBase + EBADF);
    EXPECT_EQ(NewestText(), "Posix Read (9) - " + file);
    EXPECT_TRUE(Close(handle));
    ASSERT_TRUE(Open(file.c_str(), kModeReadExisting, &handle));
    EXPECT_FALSE(WriteBuffer(handle, "x", 1));
    EXPECT_EQ(GetLastError(), kErrorSystemBase + EBADF);
    EXPECT_TRUE(Close(handle));

    // Missing handles.
    SetLastErrorCode(0);
    length = 1;
    EXPECT_FALSE(Read(nullptr, buffer, &length));
    EXPECT_EQ(GetLastError(), kErrorFailure);
    // A null handle still yields a pointer that can be read, with the missing type in it, so
    // callers need no null test before looking at the type.
    EXPECT_EQ(GetFileInfoPtr(nullptr)->type, kTypeMissing);
}

TEST_F(FilePosixTest, FileInformationByPathAndHandle)
{
    const std::string file = Path("info");
    WriteFile(file, "12345");
    struct timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    // Timestamps count nanoseconds from the start of the year 2000 in UTC, which is Unix time
    // 946684800. Here 1700000000 - 946684800 leaves 753315200 seconds, times 1000000000.
    const int64_t expected = (1700000000LL - 946684800LL) * 1000000000LL;

    FileInfo info;
    ASSERT_TRUE(GetFileInfo(file.c_str(), &info));
    EXPECT_EQ(info.size, 5u);
    EXPECT_EQ(info.secondSize, 5u);
    EXPECT_EQ(info.type, kTypeFile);
    EXPECT_EQ(info.attributes, kAttributeFile);
    EXPECT_EQ(info.modificationTime, expected);
    // The file was made a moment ago, yet its creation time must equal the modification time set
    // above. The field therefore does not show when the file was really made.
    EXPECT_EQ(info.creationTime, expected);
    EXPECT_EQ(info.flag, 1);
    // A query by path leaves the name null; the query by handle further down fills it with the
    // handle's name.
    EXPECT_EQ(info.name, nullptr);

    ASSERT_TRUE(GetFileInfo(dir_.c_str(), &info));
    EXPECT_EQ(info.type, kTypeDirectory);
    EXPECT_EQ(info.attributes, kAttributeDirectory);
    SetLastErrorCode(0);
    EXPECT_FALSE(GetFileInfo(Path("missing").c_str(), &info));
    EXPECT_EQ(GetLastError(), kErrorFailure);

    Handle* handle = nullptr;
    ASSERT_TRUE(Open(file.c_str(), 0x1003, &handle));
    FileInfo byHandle;
    ASSERT_TRUE(GetFileInfoByHandle(handle, &byHandle));
    EXPECT_EQ(byHandle.size, 5u);
    EXPECT_STREQ(byHandle.name, file.c_str());
    // The pointer leads into the handle itself and is no copy, so changes to handle->info show
    // through it.
    EXPECT_EQ(GetStoredFileInfoPtr(handle), &handle->info);

    // A modification time set through the handle; seconds are kept.
    const Time::Timestamp stamp = expected + 3600LL * 1000000000LL;
    EXPECT_TRUE(SetFileTime(handle, stamp));
    EXPECT_TRUE(Close(handle));
    ASSERT_TRUE(GetFileInfo(file.c_str(), &info));
    EXPECT_EQ(info.modificationTime, stamp);

    // Sizes supplied by an attached storage object are left alone.
    ASSERT_TRUE(Open(file.c_str(), 0x100B, &handle));
    HandleStorage storage;
    storage.suppliesSizes = 1;
    storage.info.size = 999;
    handle->storage = &storage;
    handle->info.size = 999;
    // The write takes the real file from 5 to 9 bytes. While the storage says it supplies sizes,
    // the 999 must survive both the write and the query.
    EXPECT_TRUE(WriteExBuffer(handle, "more", 5, 4));
    EXPECT_EQ(GetFileInfoPtr(handle)->size, 999u);
    EXPECT_EQ(GetStoredFileInfoPtr(handle)->size, 999u);
    // The storage is a local of this test, so it is detached before the handle is used further and
    // closed. From here the size comes from the file again: 5 + 4 = 9.
    handle->storage = nullptr;
    EXPECT_EQ(GetFileInfoPtr(handle)->size, 9u); // mode 0x8 re-reads every time
    EXPECT_TRUE(Close(handle));

    EXPECT_EQ(GetFileType(file.c_str()), kTypeFile);
    EXPECT_EQ(GetFileType(dir_.c_str()), kTypeDirectory);
    EXPECT_EQ(GetFileType(Path("missing").c_str()), kTypeMissing);
    // None of the last three components exists, and the query still finds a volume to ask. Free
    // space can thus be checked before the folders are made.
    EXPECT_GT(GetFreeSpace(Path("missing/deeper/still").c_str()), 0u);
    SetLastErrorCode(0);
    // Zero alone could also mean a full volume; the last error code marks it as a failure.
    EXPECT_EQ(GetFreeSpace(""), 0u);
    EXPECT_EQ(GetLastError(), kErrorFailure);
}

TEST_F(FilePosixTest, ReadOnlyAttributeNeverMakesFilesWorldWritable)
{
    const std::string file = Path("attr");
    WriteFile(file, "x");
    // The mode given at creation passes through the umask, so it is set outright to make the
    // starting point certain.
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    EXPECT_TRUE(SetFileInfo(file.c_str(), kAttributeReadOnly));
    EXPECT_EQ(Permissions(file), 0444u);
    // Clearing the attribute gives the write bit back to the owner alone: 0444 becomes 0644 and
    // not 0666.
    EXPECT_TRUE(SetFileInfo(file.c_str(), kAttributeFile));
    EXPECT_EQ(Permissions(file), 0644u);
    SetLastErrorCode(0);
    EXPECT_FALSE(SetFileInfo(Path("missing").c_str(), kAttributeFile));
    EXPECT_EQ(GetLastError(), kErrorFailure);
}

TEST_F(FilePosixTest, ExistingPathsAreFoundWithoutRegardToCase)
{
    ASSERT_EQ(::mkdir(Path("Data").c_str(), 0755), 0);
    WriteFile(Path("Data/File.TXT"), "content");

    Handle* handle = nullptr;
    ASSERT_TRUE(Open(Path("data/file.txt").c_str(), kModeReadExisting, &handle));
    // The handle carries the spelling found on disk, not the one asked for, so later use of the
    // name hits the real entry.
    EXPECT_STREQ(handle->name, Path("Data/File.TXT").c_str());
    EXPECT_TRUE(Close(handle));
    EXPECT_EQ(GetFileType(Path("DATA/FILE.txt").c_str()), kTypeFile);
    EXPECT_TRUE(IsDirectory(Path("dAtA").c_str()));
    EXPECT_TRUE(IsDirectory(Path("dAtA/").c_str()));

    // Opening for writing finds the existing file instead of making a second one.
    ASSERT_TRUE(Open(Path("DATA/file.txt").c_str(), kModeCreateWrite, &handle));
    EXPECT_TRUE(WriteBuffer(handle, "new", 3));
    EXPECT_TRUE(Close(handle));
    EXPECT_EQ(List(Path("Data")), std::vector<std::string>{"File.TXT"});
    EXPECT_EQ(ReadFile(Path("Data/File.TXT")), "new");
    // Create-new has to count a name that differs only in case as existing, or the folder would
    // end up with two such files.
    EXPECT_FALSE(Open(Path("data/FILE.TXT").c_str(), kModeCreateNew, &handle));

    // New entries keep their given name inside the folder found.
    ASSERT_TRUE(Open(Path("DATA/New.bin").c_str(), kModeCreateWrite, &handle));
    EXPECT_TRUE(Close(handle));
    EXPECT_TRUE(CreateDirectory(Path("data/Sub/Deeper").c_str(), true));
    EXPECT_EQ(List(Path("Data")), (std::vector<std::string>{"File.TXT", "New.bin", "Sub"}));
    EXPECT_TRUE(Exists(Path("Data/Sub/Deeper")));

    // Moving, copying and deleting by another spelling.
    EXPECT_TRUE(Move(Path("data/new.BIN").c_str(), Path("DATA/sub/Moved.bin").c_str()));
    EXPECT_TRUE(Exists(Path("Data/Sub/Moved.bin")));
    // The target differs from Moved.bin only in case and is refused as an existing one.
    EXPECT_FALSE(Move(Path("Data/File.TXT").c_str(), Path("data/sub/moved.BIN").c_str()));
    EXPECT_TRUE(Copy(Path("data/file.txt").c_str(), Path("data/Copy.txt").c_str(), false));
    EXPECT_EQ(ReadFile(Path("Data/Copy.txt")), "new");
    EXPECT_TRUE(Delete(Path("DATA/COPY.TXT").c_str()));
    EXPECT_FALSE(Exists(Path("Data/Copy.txt")));
    EXPECT_TRUE(RemoveDirectory(Path("data/sub/deeper").c_str()));
    EXPECT_FALSE(Exists(Path("Data/Sub/Deeper")));

    // A component that matches nothing still fails.
    EXPECT_FALSE(Open(Path("other/file.txt").c_str(), kModeReadExisting, &handle));
    EXPECT_EQ(GetFileType(Path("Data/none.txt").c_str()), kTypeMissing);
}

// Folder listings remembered by the lookup follow changes made by others: entries added
// or removed outside the file stack are seen once the folder's times move on (the clock
// that stamps folders ticks every few milliseconds, hence the pause).
TEST_F(FilePosixTest, CaseLookupSeesChangesMadeOutsideTheStack)
{
    // Files made through the stack have to enter the remembered listing at once, without a pause;
    // the lookup of MANY7 below depends on that.
    for (int i = 0; i < 50; ++i) {
        Handle* handle = nullptr;
        ASSERT_TRUE(Open(Path("many" + std::to_string(i)).c_str(), kModeCreateWrite, &handle));
        EXPECT_TRUE(Close(handle));
    }
    EXPECT_EQ(List(dir_).size(), 50u);
    EXPECT_EQ(GetFileType(Path("MANY7").c_str()), kTypeFile);
    // This miss matters: it lets the lookup remember the folder without the entry, which the file
    // written next must then overcome.
    EXPECT_EQ(GetFileType(Path("Outside.txt").c_str()), kTypeMissing);

    ::usleep(50000);
    WriteFile(Path("Outside.txt"), "x");
    EXPECT_EQ(GetFileType(Path("outside.TXT").c_str()), kTypeFile);
    ::usleep(50000);
    ASSERT_EQ(::unlink(Path("Outside.txt").c_str()), 0);
    ::usleep(50000);
    // Same letters in another case than the file just removed. A stale listing would still offer
    // Outside.txt, which no longer exists, so the open must return the new spelling.
    WriteFile(Path("OUTSIDE.txt"), "y");
    Handle* handle = nullptr;
    ASSERT_TRUE(Open(Path("outside.txt").c_str(), kModeReadExisting, &handle));
    EXPECT_STREQ(handle->name, Path("OUTSIDE.txt").c_str());
    EXPECT_TRUE(Close(handle));
}

// A path that does not fit the layer's buffer fails instead of acting on the path cut
// short (which here names an existing, empty folder).
TEST_F(FilePosixTest, OverlongPathsFailInsteadOfBeingCut)
{
    std::string prefix = dir_;
    // Each round adds a slash and 200 characters, since a single name may not exceed 255 on common
    // file systems. From the 25 characters of dir_ the length goes 226, 427, 628, 829 and stops,
    // as 1030 would be too long.
    while (prefix.size() + 201 < 1023) {
        prefix += "/" + std::string(200, 'd');
        ASSERT_EQ(::mkdir(prefix.c_str(), 0755), 0);
    }
    // Fills up to exactly 1023 characters: after 829 come a slash and 193 letters. A path cut to
    // that length would name this folder, while longPath has 1025.
    prefix += "/" + std::string(1023 - prefix.size() - 1, 'e');
    ASSERT_EQ(prefix.size(), 1023u);
    ASSERT_EQ(::mkdir(prefix.c_str(), 0755), 0);
    const std::string longPath = prefix + "/x";

    FileInfo info;
    SetLastErrorCode(0);
    EXPECT_FALSE(GetFileInfo(longPath.c_str(), &info));
    EXPECT_EQ(GetLastError(), kErrorFailure);
    SetLastErrorCode(0);
    // Acting on the cut path would succeed here and remove the empty folder, which is why its
    // existence is checked afterwards.
    EXPECT_FALSE(RemoveDirectory(longPath.c_str()));
    EXPECT_EQ(GetLastError(), kErrorFailure);
    EXPECT_TRUE(Exists(prefix));
    SetLastErrorCode(0);
    EXPECT_FALSE(SetFileInfo(longPath.c_str(), kAttributeReadOnly));
    EXPECT_EQ(GetLastError(), kErrorFailure);
    // A cut path would have lost the folder its write bit, so unchanged permissions show that
    // nothing was touched.
    EXPECT_EQ(Permissions(prefix), 0755u);
    SetLastErrorCode(0);
    EXPECT_FALSE(CreateDirectory(longPath.c_str(), false));
    EXPECT_EQ(GetLastError(), kErrorFailure);
    EXPECT_FALSE(Move(longPath.c_str(), Path("target").c_str()));
    EXPECT_FALSE(SetWorkingDirectory(longPath.c_str()));
    // The path has 12 characters and needs 13 bytes with its terminator, so it cannot fit in 8.
    char out[8];
    EXPECT_FALSE(MakeAbsolutePath("/a/long/path", out, sizeof out, false));
    EXPECT_EQ(GetLastError(), kErrorFailure);

    // Open, delete and file type take long paths whole.
    EXPECT_EQ(GetFileType(longPath.c_str()), kTypeMissing);
    EXPECT_EQ(GetFileType((prefix + "/").c_str()), kTypeDirectory);
    Handle* handle = nullptr;
    ASSERT_TRUE(Open(longPath.c_str(), kModeCreateWrite, &handle));
    EXPECT_TRUE(Close(handle));
    EXPECT_TRUE(Delete(longPath.c_str()));
    EXPECT_TRUE(Exists(prefix));
}

TEST_F(FilePosixTest, MoveRefusesAnExistingTargetAndCrossesVolumes)
{
    WriteFile(Path("a"), "A");
    WriteFile(Path("b"), "B");
    SetLastErrorCode(0);
    // The rename system call replaces an existing target silently, so this refusal has to come
    // from the layer. Both contents are checked to show that neither file was touched.
    EXPECT_FALSE(Move(Path("a").c_str(), Path("b").c_str()));
    EXPECT_EQ(GetLastError(), kErrorFailure);
    EXPECT_EQ(ReadFile(Path("a")), "A");
    EXPECT_EQ(ReadFile(Path("b")), "B");
    EXPECT_TRUE(Move(Path("a").c_str(), Path("c").c_str()));
    EXPECT_FALSE(Exists(Path("a")));
    EXPECT_EQ(ReadFile(Path("c")), "A");
    SetLastErrorCode(0);
    EXPECT_FALSE(Move(Path("missing").c_str(), Path("d").c_str()));
    EXPECT_EQ(GetLastError(), kErrorFailure);
}

namespace {

// Refuses to delete one path, so that the source of a move across volumes stays.
std::string gUndeletable;
// Compares the path exactly, so gUndeletable must be spelled as it reaches the layer. It returns
// false without setting an error code; other deletes go on to the layer below.
bool RefuseOneDelete(const LayerRef& current, Request& request)
{
    if (request.path && gUndeletable == request.path)
        return false;
    return ForwardRequest(current, request);
}
// The operation number divided by 4 is the index into the table. The other slots stay null, and
// requests of those kinds are handled by the layers below.
constexpr LayerOps MakeRefuseDelete()
{
    LayerOps ops{};
    ops.ops[kOpDelete / 4] = RefuseOneDelete;
    return ops;
}
// Pushed and popped by address, so the table lives at namespace scope and outlasts the time it
// spends on the stack.
const LayerOps kRefuseDelete = MakeRefuseDelete();

} // namespace

TEST_F(FilePosixTest, MoveAcrossVolumesFailsWhenTheSourceStays)
{
    char pattern[] = "/dev/shm/FilePosixTest_XXXXXX";
    struct stat here, there;
    // On one device a move is a plain rename and never copies, so without a second volume there is
    // nothing to test.
    if (::stat("/dev/shm", &there) != 0 || ::stat(dir_.c_str(), &here) != 0 || here.st_dev == there.st_dev)
        GTEST_SKIP() << "no second volume";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string other = pattern;

    WriteFile(Path("move"), "payload");
    // A rename cannot cross devices, so the move has to copy the data and then delete the source.
    EXPECT_TRUE(Move(Path("move").c_str(), (other + "/moved").c_str()));
    EXPECT_FALSE(Exists(Path("move")));
    EXPECT_EQ(ReadFile(other + "/moved"), "payload");

    WriteFile(Path("stuck"), "stays");
    gUndeletable = Path("stuck");
    PushLayer(&kRefuseDelete);
    SetLastErrorCode(0);
    EXPECT_FALSE(Move(Path("stuck").c_str(), (other + "/stuck").c_str()));
    // Popped before the checks, so that the clean-up below runs without it. The code read on the
    // next line must come through the pop unchanged.
    EXPECT_TRUE(PopLayer(&kRefuseDelete));
    EXPECT_EQ(GetLastError(), kErrorFailure);
    EXPECT_EQ(ReadFile(Path("stuck")), "stays");
    EXPECT_FALSE(Exists(other + "/stuck")); // no second copy is left behind

    // This folder lies outside dir_, so TearDown would not remove it.
    EXPECT_TRUE(DeleteDirectoryTree(other.c_str(), false));
}

namespace {

// Passes reads and writes on and counts them.
std::atomic<int> gTransfers{0};
// Counts before forwarding, so a transfer that fails is counted as well. The counter is atomic and
// stays right if requests arrive on several threads.
bool CountTransfer(const LayerRef& current, Request& request)
{
    ++gTransfers;
    return ForwardRequest(current, request);
}
// Only the positioned read and write are taken over; opening, closing and the rest stay null in
// the table and pass by.
constexpr LayerOps MakeCountTransfers()
{
    LayerOps ops{};
    ops.ops[kOpReadAt / 4] = CountTransfer;
    ops.ops[kOpWriteAt / 4] = CountTransfer;
    return ops;
}
const LayerOps kCountTransfers = MakeCountTransfers();

} // namespace

TEST_F(FilePosixTest, CopyKeepsDataAndRefusesToTruncateItsSource)
{
    WriteFile(Path("empty"), "");
    // With no bytes to transfer, the copy still has to create the target.
    EXPECT_TRUE(Copy(Path("empty").c_str(), Path("empty2").c_str(), false));
    EXPECT_TRUE(Exists(Path("empty2")));
    EXPECT_EQ(ReadFile(Path("empty2")), "");

    // 10485760 + 12345 bytes, so the size is no round number and a short remainder is left at the
    // end.
    std::string big(0xA00000 + 12345, '\0');
    // i * 7 alone repeats every 256 bytes and would hide swapped blocks. Adding i >> 13 shifts the
    // pattern by one every 8192 bytes, so a misplaced block shows.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7 + (i >> 13));
    WriteFile(Path("big"), big);
    EXPECT_TRUE(Copy(Path("big").c_str(), Path("big2").c_str(), false));
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would try to print ten megabytes on failure.
    EXPECT_TRUE(ReadFile(Path("big2")) == big);
    // With a layer above that takes reads and writes, the copy goes through it in chunks.
    gTransfers = 0;
    PushLayer(&kCountTransfers);
    EXPECT_TRUE(Copy(Path("big").c_str(), Path("big3").c_str(), false));
    EXPECT_TRUE(PopLayer(&kCountTransfers));
    // Exactly 4 also means that the copy knows the size and makes no further read to discover the
    // end.
    EXPECT_EQ(gTransfers, 4); // two chunks read and written
    EXPECT_TRUE(ReadFile(Path("big3")) == big);

    SetLastErrorCode(0);
    // The last argument allows overwriting. Without it the existing target is refused and must
    // stay empty; with it the content is replaced.
    EXPECT_FALSE(Copy(Path("big").c_str(), Path("empty2").c_str(), false));
    EXPECT_EQ(GetLastError(), kErrorOpenFailed);
    EXPECT_EQ(ReadFile(Path("empty2")), "");
    EXPECT_TRUE(Copy(Path("big").c_str(), Path("empty2").c_str(), true));
    EXPECT_TRUE(ReadFile(Path("empty2")) == big);

    SetLastErrorCode(0);
    // BIG leads to the source itself through the case lookup. Opening it as a target would
    // truncate the data before it was read, so the copy fails even with overwriting allowed.
    EXPECT_FALSE(Copy(Path("big").c_str(), Path("BIG").c_str(), true));
    EXPECT_TRUE(ReadFile(Path("big")) == big);
    SetLastErrorCode(0);
    EXPECT_FALSE(Copy(Path("missing").c_str(), Path("x").c_str(), true));
    EXPECT_EQ(GetLastError(), kErrorNotFound);
}

TEST_F(FilePosixTest, PathTexts)
{
    // The length covers the volume folder and its slash if present: /Volumes/Disk/x gives 9 + 4 +
    // 1 = 14, and without the last slash 13. Below /media and /run/media a user folder comes
    // first, so /media/ann alone names no volume and counts as the plain root, 1. Relative paths
    // give 0, and /mediax shows that whole components are compared.
    struct RootCase {
        const char* path;
        uint32_t length;
    } roots[] = {{"/Volumes/Disk/x", 14}, {"/usr", 1}, {"a/b", 0}, {"\\Volumes\\Disk", 13},
                 {"/volumes/Disk/", 14}, {"/Volumes", 1}, {"/Volumes/", 1}, {"", 0},
                 {"/media/ann/Disc/x", 16}, {"/media/ann", 1}, {"/media/ann/", 1}, {"/run/media/ann/Disc", 19},
                 {"/mnt/usb/a", 9}, {"/mnt", 1}, {"/mediax/a/b", 1}, {"/run/x/a/b", 1}};
    for (const RootCase& c : roots)
        EXPECT_EQ(GetRootLength(c.path), c.length) << c.path;
    EXPECT_TRUE(IsAbsolutePath("/a"));
    EXPECT_TRUE(IsAbsolutePath("\\a"));
    EXPECT_FALSE(IsAbsolutePath("a/b"));
    EXPECT_FALSE(IsAbsolutePath(nullptr));

    // Works on the text alone: a double dot drops the component before it, a single dot and
    // doubled slashes vanish, and backslashes become slashes. A trailing slash is kept, and /a/.
    // ends in one too.
    struct AbsoluteCase {
        const char* path;
        const char* expected;
    } absolutes[] = {{"/a/b/../c/./d", "/a/c/d"}, {"/a//b", "/a/b"},     {"/a/.", "/a/"},
                     {"\\a\\b\\..\\c", "/a/c"},   {"/a/b/c/../../d", "/a/d"}, {"/", "/"},
                     {"/a/b/", "/a/b/"}};
    char out[256];
    for (const AbsoluteCase& c : absolutes) {
        ASSERT_TRUE(MakeAbsolutePath(c.path, out, sizeof out, false)) << c.path;
        EXPECT_STREQ(out, c.expected) << c.path;
    }

    char cwd[PATH_MAX];
    // The working directory belongs to the whole process. It is restored further down, or later
    // tests would run in a folder that TearDown has removed.
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_TRUE(SetWorkingDirectory(dir_.c_str()));
    // A relative path is joined to the working directory without looking at the disk; neither x
    // nor y exists.
    ASSERT_TRUE(MakeAbsolutePath("x/./y", out, sizeof out, false));
    EXPECT_EQ(std::string(out), dir_ + "/x/y");
    char here[PATH_MAX];
    EXPECT_TRUE(GetWorkingDirectory(here, sizeof here));
    EXPECT_EQ(std::string(here), dir_);
    ASSERT_EQ(::symlink(dir_.c_str(), Path("link").c_str()), 0);
    ASSERT_EQ(::mkdir(Path("real").c_str(), 0755), 0);
    // With the last argument true, links are resolved: link leads back to dir_ and drops out. The
    // final component does not exist and is kept as text, where a plain realpath would fail.
    ASSERT_TRUE(MakeAbsolutePath("link/real/missing", out, sizeof out, true));
    EXPECT_EQ(std::string(out), dir_ + "/real/missing");
    ASSERT_TRUE(SetWorkingDirectory(cwd));

    EXPECT_FALSE(GetWorkingDirectory(nullptr, 10));
    EXPECT_FALSE(SetWorkingDirectory(nullptr));
}

namespace {

// Travels through the walk as the context pointer. The default limit lies far above the entries
// made here, so a walk stops early only when a test lowers it.
struct Listing {
    std::vector<std::string> entries;
    size_t stopAfter = 1000;
};

// Marks folders with a slash, so name and kind compare as one string. The entry is stored before
// the limit is tested, so a limit of 2 leaves exactly two entries when false ends the walk.
bool Collect(const DirectoryEntry& entry)
{
    auto* listing = static_cast<Listing*>(entry.context);
    listing->entries.push_back(std::string(entry.name) + (entry.isDirectory ? "/" : ""));
    return listing->entries.size() < listing->stopAfter;
}

} // namespace

TEST_F(FilePosixTest, DirectoryWalks)
{
    ASSERT_EQ(::mkdir(Path("sub").c_str(), 0755), 0);
    WriteFile(Path("file"), "f");
    ASSERT_EQ(::symlink(Path("sub").c_str(), Path("dirlink").c_str()), 0);
    ASSERT_EQ(::symlink(Path("file").c_str(), Path("filelink").c_str()), 0);
    ASSERT_EQ(::symlink(Path("nowhere").c_str(), Path("dangling").c_str()), 0);
    ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0644), 0);

    Listing followed;
    // With false as the last argument links take the kind of their target, so dirlink counts as a
    // folder. The dangling link and the fifo are left out, being neither file nor folder.
    EXPECT_TRUE(ProcessDirectory(dir_.c_str(), &followed, Collect, false));
    std::sort(followed.entries.begin(), followed.entries.end());
    EXPECT_EQ(followed.entries, (std::vector<std::string>{"dirlink/", "file", "filelink", "sub/"}));

    Listing asFiles;
    // With true a link is reported as a file whatever it points to, so the dangling one appears
    // and dirlink loses its slash. The fifo stays out.
    EXPECT_TRUE(GetDirectoryEntries(dir_.c_str(), &asFiles, Collect, true));
    std::sort(asFiles.entries.begin(), asFiles.entries.end());
    EXPECT_EQ(asFiles.entries, (std::vector<std::string>{"dangling", "dirlink", "file", "filelink", "sub/"}));

    Listing stopped;
    stopped.stopAfter = 2;
    // A walk ended by the callback returns false just like a failed one, so the caller has to
    // remember which it was.
    EXPECT_FALSE(GetDirectoryEntries(GetStack(), dir_.c_str(), &stopped, Collect, false));
    EXPECT_EQ(stopped.entries.size(), 2u);

    SetLastErrorCode(0);
    Listing missing;
    EXPECT_FALSE(ProcessDirectory(Path("missing").c_str(), &missing, Collect, false));
    EXPECT_EQ(GetLastError(), kErrorSystemBase + ENOENT);
    EXPECT_EQ(NewestText(), "Posix ProcessDirFast (2) - " + Path("missing"));

    EXPECT_TRUE(IsDirectoryEmpty(Path("sub").c_str()));
    EXPECT_FALSE(IsDirectoryEmpty(dir_.c_str()));
    // A missing folder is not reported as empty, so false does not prove that it has entries.
    EXPECT_FALSE(IsDirectoryEmpty(Path("missing").c_str()));
}

TEST_F(FilePosixTest, DeleteTreeJoinsPathsAndClearsReadOnly)
{
    const std::string root = Path("tree");
    ASSERT_TRUE(CreateDirectory((root + "/a/b/c").c_str(), true));
    EXPECT_EQ(Permissions(root + "/a/b"), 0755u);
    WriteFile(root + "/top", "1");
    WriteFile(root + "/a/mid", "2");
    WriteFile(root + "/a/b/c/leaf", "3");
    // Points to the folder above the tree; following it would delete the file outside and lead
    // back into the tree itself.
    ASSERT_EQ(::symlink(dir_.c_str(), (root + "/a/up").c_str()), 0); // removed, not followed
    WriteFile(Path("outside"), "safe");

    EXPECT_TRUE(DeleteDirectoryContents(root.c_str(), true)); // no trailing separator
    EXPECT_TRUE(List(root).empty());
    EXPECT_EQ(ReadFile(Path("outside")), "safe");
    // Succeeds only if the call before removed the contents and kept the folder; the empty list
    // above would look the same for a missing root.
    EXPECT_TRUE(DeleteDirectoryTree(root.c_str(), false));
    EXPECT_FALSE(Exists(root));
    EXPECT_FALSE(DeleteDirectoryTree(root.c_str(), false));
    // The path names a file, so there are no contents to delete and the call fails.
    EXPECT_FALSE(DeleteDirectoryContents(Path("outside").c_str(), false));
}

TEST_F(FilePosixTest, CreateDirectoryVariants)
{
    EXPECT_TRUE(CreateDirectory(Path("one").c_str(), false));
    EXPECT_TRUE(CreateDirectory(Path("one").c_str(), false)); // already there
    // Missing parents are made only when asked for, so this fails while two does not exist.
    EXPECT_FALSE(CreateDirectory(Path("two/three").c_str(), false));
    EXPECT_TRUE(CreateDirectoryEx(Path("two/three/").c_str(), true, true));
    EXPECT_EQ(Permissions(Path("two")), 0755u);
    WriteFile(Path("file"), "");
    SetLastErrorCode(0);
    // Creating parents cannot get past a component that is a file, and an existing file does not
    // pass as a folder that is already there.
    EXPECT_FALSE(CreateDirectory(Path("file/sub").c_str(), true));
    EXPECT_EQ(GetLastError(), kErrorFailure);
    EXPECT_FALSE(CreateDirectory(Path("file").c_str(), false));
    // Made as root, a folder keeps its owner.
    struct stat st;
    ASSERT_EQ(::stat(Path("one").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());

    // The last component is taken as a file name and not created. A bare name has no parents,
    // which counts as success.
    EXPECT_TRUE(CreateParentDirectories(Path("p/q/r.txt").c_str()));
    EXPECT_TRUE(IsDirectory(Path("p/q").c_str()));
    EXPECT_TRUE(CreateParentDirectories("plain.txt"));
    EXPECT_TRUE(RemoveDirectory(Path("one").c_str()));
    // Still holds three, and a plain removal takes only empty folders.
    EXPECT_FALSE(RemoveDirectory(Path("two").c_str()));
}

TEST_F(FilePosixTest, LockFilesLockOnlyTheirOwnOpen)
{
    const std::string lock = Path("data.lock");
    Handle* first = CreateLockFile(lock.c_str());
    ASSERT_NE(first, nullptr);

    SetLastErrorCode(0);
    // Both opens come from the same process, so the lock must belong to the open file. Classic
    // fcntl locks belong to the process and would let this second one pass.
    EXPECT_EQ(CreateLockFile(lock.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), kErrorLockFile);
    ASSERT_NE(GetErrorRecord(), nullptr);
    EXPECT_EQ(GetErrorRecord()->kind, kKindLockFile);
    EXPECT_EQ(NewestText(), "CreateLockFile - Fail to create lock: " + lock);
    // Records are chained from newest to oldest: the lock failure lies on top of the open failure
    // that caused it.
    ASSERT_NE(GetErrorRecord()->older, nullptr);
    EXPECT_STREQ(GetErrorRecord()->older->text, "Posix Open");

    // Ordinary opens for writing take no lock, so they pass beside the holder.
    Handle* plain = nullptr;
    ASSERT_TRUE(Open(lock.c_str(), kModeCreateReadWrite, &plain));
    Handle* second = nullptr;
    ASSERT_TRUE(Open(lock.c_str(), kModeCreateReadWrite, &second));
    EXPECT_TRUE(Close(second));
    EXPECT_TRUE(Close(plain));

    EXPECT_TRUE(Close(first));
    Handle* again = CreateLockFile(lock.c_str());
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(Close(again));

    // The lock test by open for writing.
    SetLastErrorCode(0);
    EXPECT_FALSE(IsFileLocked(lock.c_str()));
    // The answer is false with kErrorFailure left behind, although the handles above are closed,
    // so the code alone does not signal a lock.
    EXPECT_EQ(GetLastError(), kErrorFailure);
    EXPECT_FALSE(IsFileLocked(dir_.c_str()));
}

TEST_F(FilePosixTest, TouchAndAge)
{
    const std::string lock = Path("age.lock");
    Handle* handle = CreateLockFile(lock.c_str());
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(Touch(handle));
    EXPECT_FALSE(IsOlderThan(handle, lock.c_str(), 50)); // held
    EXPECT_FALSE(IsOlderThan(nullptr, lock.c_str(), 50));
    FileInfo info;
    ASSERT_TRUE(GetFileInfo(lock.c_str(), &info));
    // Timestamps are in nanoseconds, so this sets the file back 100 seconds. That is older than 50
    // and younger than 200, with wide margins for a slow run.
    EXPECT_TRUE(SetFileTime(handle, info.modificationTime - 100LL * 1000000000LL));
    EXPECT_TRUE(IsOlderThan(nullptr, lock.c_str(), 50));
    EXPECT_FALSE(IsOlderThan(nullptr, lock.c_str(), 200));
    EXPECT_TRUE(Close(handle));
    // A missing file counts as old, so a caller that waits for a lock file to expire need not wait
    // for one that is gone.
    EXPECT_TRUE(IsOlderThan(nullptr, Path("missing.lock").c_str(), 50));
    EXPECT_FALSE(Touch(nullptr));
}

namespace {

struct CancelAfter {
    uint64_t limit;
    uint64_t last = 0;
};

// Notes the progress before deciding, so last holds the final report even when it stops the work.
// A limit of 1000000 stops at the first report that reaches it; UINT64_MAX lets any real size
// finish.
bool StopAt(uint64_t done, void* context)
{
    auto* cancel = static_cast<CancelAfter*>(context);
    cancel->last = done;
    return done < cancel->limit;
}

} // namespace

TEST_F(FilePosixTest, Preallocation)
{
    // Writing zeroes cuts a larger file to the target.
    const std::string big = Path("slow/big");
    ASSERT_TRUE(CreateParentDirectories(big.c_str()));
    WriteFile(big, std::string(3000000, 'x'));
    ProgressParams params;
    params.targetSize = 2500000;
    EXPECT_TRUE(OpenPreallocated(big.c_str(), 0x4003 | kModeMustExist, &params));
    EXPECT_EQ(params.status, ProgressParams::kStatusZeroFilled);
    FileInfo info;
    ASSERT_TRUE(GetFileInfo(big.c_str(), &info));
    EXPECT_EQ(info.size, 2500000u);

    // Growing with zeroes in blocks, reported to the callback.
    const std::string grown = Path("deep/er/grown");
    // The struct is reused for the next run, so Init comes first and the target, callback and
    // context are set after it.
    params.Init();
    // An odd size is no multiple of an even block size, so the last block is short. The final
    // report must still equal the exact size.
    params.targetSize = 2500001;
    CancelAfter never{UINT64_MAX};
    params.callback = StopAt;
    params.context = &never;
    EXPECT_TRUE(OpenPreallocated(grown.c_str(), 0x4402, &params));
    EXPECT_EQ(params.status, ProgressParams::kStatusZeroFilled);
    EXPECT_EQ(never.last, 2500001u);
    EXPECT_EQ(ReadFile(grown), std::string(2500001, '\0'));

    // A callback that stops it.
    params.Init();
    params.targetSize = 5000000;
    CancelAfter early{1000000};
    params.callback = StopAt;
    params.context = &early;
    SetLastErrorCode(0);
    EXPECT_FALSE(OpenPreallocated(Path("canceled").c_str(), 0x4402, &params));
    EXPECT_EQ(params.status, ProgressParams::kStatusCanceled);
    // Cancelling shares its code with unsupported operations; the status field is what tells them
    // apart.
    EXPECT_EQ(GetLastError(), kErrorNotSupported);
    EXPECT_EQ(NewestText(), "PreallocateSlow - canceled - " + Path("canceled"));

    // The fast way (root only) falls back to zeroes otherwise.
    params.Init();
    params.targetSize = 4096 * 1000;
    EXPECT_TRUE(OpenPreallocated(Path("fast").c_str(), 0x6402, &params));
    EXPECT_EQ(params.status, ::geteuid() == 0 ? ProgressParams::kStatusPreallocated : ProgressParams::kStatusZeroFilled);
    ASSERT_TRUE(GetFileInfo(Path("fast").c_str(), &info));
    EXPECT_EQ(info.size, 4096u * 1000u);

    // A preallocating open that would create or truncate keeps the preallocated size.
    params.Init();
    params.targetSize = 1234567;
    Handle* handle = nullptr;
    ASSERT_TRUE(OpenEx(Path("opened").c_str(), 0x4C02, &params, &handle));
    EXPECT_EQ(params.status, ProgressParams::kStatusZeroFilled);
    EXPECT_EQ(GetFileInfoPtr(handle)->size, 1234567u);
    // By the handle's own mode.
    params.targetSize = 2000000;
    EXPECT_TRUE(Preallocate(handle, &params));
    EXPECT_EQ(GetFileInfoPtr(handle)->size, 2000000u);
    EXPECT_TRUE(Close(handle));
    ASSERT_TRUE(Open(Path("opened").c_str(), kModeCreateReadWrite, &handle));
    EXPECT_FALSE(Preallocate(handle, &params));
    EXPECT_TRUE(Close(handle));

    // An archive file without preallocation is only created.
    params.Init();
    EXPECT_TRUE(CreateArchiveDiskFile(Path("archive").c_str(), kModeCreateWrite, &params));
    EXPECT_EQ(params.status, ProgressParams::kStatusCreated);
    // The parent folder does not exist, so creation fails and the status must not keep the earlier
    // success.
    EXPECT_FALSE(CreateArchiveDiskFile(Path("none/archive").c_str(), kModeCreateWrite | kModeMustExist, &params));
    EXPECT_EQ(params.status, ProgressParams::kStatusNotDone);
}

TEST_F(FilePosixTest, TemporaryFoldersArePrivateAndUnique)
{
    char first[1024];
    char second[1024];
    ASSERT_TRUE(System::CreateTempDirectory("FileTest", first, sizeof first));
    // A null name falls back to Temp as the prefix, seen in the path checked below.
    ASSERT_TRUE(System::CreateTempDirectory(nullptr, second, sizeof second));
    EXPECT_STRNE(first, second);
    EXPECT_NE(std::strstr(first, "/Vantrell/FileTest_"), nullptr);
    EXPECT_NE(std::strstr(second, "/Vantrell/Temp_"), nullptr);
    // Owner access only, so other users can neither list nor enter the folder.
    EXPECT_EQ(Permissions(first), 0700u);
    EXPECT_TRUE(IsDirectory(first));
    EXPECT_TRUE(RemoveDirectory(first));
    EXPECT_TRUE(RemoveDirectory(second));
    char tiny[8];
    EXPECT_FALSE(System::CreateTempDirectory("FileTest", tiny, sizeof tiny));
    // The name becomes part of a path, so one with separators could lead out of the temporary
    // folder and is refused.
    EXPECT_FALSE(System::CreateTempDirectory("../escape", first, sizeof first));
}

TEST(FileNamesTest, InvalidNameCharacters)
{
    for (const char* bad : {"a*b", "a/b", "c:d", "x>y", "x<y", "a|b", "why?", "say\"hi\""})
        EXPECT_TRUE(HasInvalidNameChars(bad)) << bad;
    // A backslash is allowed inside a name, although the path functions tested above treat it as a
    // separator. Empty and null names contain no bad character and pass, so callers must test for
    // them separately.
    for (const char* good : {"plain.txt", "with space", "back\\slash", ""})
        EXPECT_FALSE(HasInvalidNameChars(good)) << good;
    EXPECT_FALSE(HasInvalidNameChars(nullptr));
}
