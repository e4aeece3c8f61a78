// Several open archives: the layered namespace with priorities and delete markers, content
// selection by digest, the handle walk and the life of closed archives, archive queries, and
// many readers at once.
#include "Packages/Tessar/SFile.h"
#include "Packages/Tessar/TsrFormat.h"

#include "ArchiveTestUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

using namespace TessarTest;
using namespace Vantrell::Tessar;

namespace {

// Opens several small archives at chosen priorities and checks which one answers for a name, a
// digest or a handle. ArchiveWith writes an archive, reopens it for reading and hands back the
// handle, which the test must close; ReadAny then asks all open archives at once and can tell
// which one answered. The set of open archives is shared by the whole process, so an archive left
// open by one step would change the counts, walks and lookups of the next.
Bytes Of(const char* text)
{
    return Bytes(text, text + std::strlen(text));
}

// Uses EXPECT and not ASSERT, since a fatal assertion can only stand in a function returning void.
// After a failure it therefore runs on, and the returned handle may be 0.
uint64_t ArchiveWith(const std::string& path, int32_t priority,
                     std::initializer_list<std::pair<const char*, const char*>> files,
                     std::initializer_list<const char*> markers = {})
{
    const uint64_t created = CreateArchive(path);
    for (const auto& [name, text] : files)
        EXPECT_TRUE(AddFile(created, name, Of(text), SFILE_FILE_COMPRESS));
    for (const char* name : markers)
        EXPECT_TRUE(SFileCreateFileReplace(created, name));
    EXPECT_TRUE(SFileCloseArchive(created));
    uint64_t archive = 0;
    EXPECT_TRUE(SFileOpenArchive(path.c_str(), priority, 0, &archive));
    return archive;
}

// On a miss the result is empty and *from keeps its earlier value, so check the content before
// relying on the handle. The archive is asked for while the file is still open, because the query
// needs the file.
Bytes ReadAny(const char* name, uint64_t* from = nullptr)
{
    HSFile* file = nullptr;
    Bytes out;
    if (SFileOpenFileAnyArchive(name, &file)) {
        ReadAll(file, &out);
        if (from)
            *from = SFileGetFileArchive(file);
    }
    SFileCloseFile(file);
    return out;
}

using TessarArchiveLayers = ArchiveTest;

} // namespace

TEST_F(TessarArchiveLayers, PriorityOrderAndDeleteMarkers)
{
    // The patch at 20 lies above the other two. Base and extra tie at 10, and extra, opened last,
    // wins that tie.
    const uint64_t base = ArchiveWith(dir_ / "base.tsr", 10, {{"a.txt", "base a"}, {"b.txt", "base b"}, {"c.txt", "base c"}});
    const uint64_t patch = ArchiveWith(dir_ / "patch.tsr", 20, {{"A.TXT", "patch a"}}, {"b.txt"});
    const uint64_t extra = ArchiveWith(dir_ / "extra.tsr", 10, {{"c.txt", "extra c"}});

    uint64_t from = 0;
    EXPECT_EQ(ReadAny("a.txt", &from), Of("patch a"));
    EXPECT_EQ(from, patch);
    EXPECT_EQ(ReadAny("c.txt", &from), Of("extra c")); // equal priorities: the newest first
    EXPECT_EQ(from, extra);
    HSFile* file = nullptr;
    EXPECT_FALSE(SFileOpenFileAnyArchive("b.txt", &file)); // hidden by the marker above it
    EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(SFileOpenFile(0, "b.txt", 0, &file));
    EXPECT_FALSE(SFileHasFile(0, "b.txt", 0));
    // The result is one more than the block index, with 0 for no entry. The marker in the patch
    // gives 0, while b.txt, the second file added to base, gives 2.
    EXPECT_EQ(SFileGetFileEntry(patch, "b.txt", 0, 0), 0u);
    EXPECT_EQ(ReadMember(base, "b.txt"), Of("base b")); // asked of its own archive it is there
    EXPECT_EQ(SFileGetFileEntry(base, "b.txt", 0, 0), 2u);

    Enumerator* e = nullptr;
    ASSERT_TRUE(SFileOpenArchiveEnumerator(patch, "", 11, &e));
    char name[1025];
    EXPECT_EQ(e->Next(name, sizeof name), kEnumFile);
    EXPECT_STREQ(name, "A.TXT");
    EXPECT_EQ(e->Next(name, sizeof name), kEnumDeletedEntry);
    EXPECT_STREQ(name, "b.txt");
    EXPECT_EQ(e->Next(name, sizeof name), kEnumEnd);
    Enumerator::Release(e);

    // Closing the patch takes its marker along with its files, so base's b.txt comes into view
    // again and a.txt falls back to base.
    EXPECT_TRUE(SFileCloseArchive(patch));
    EXPECT_EQ(ReadAny("b.txt", &from), Of("base b"));
    EXPECT_EQ(ReadAny("a.txt"), Of("base a"));
    EXPECT_TRUE(SFileCloseArchive(base));
    EXPECT_TRUE(SFileCloseArchive(extra));
}

TEST_F(TessarArchiveLayers, ContentDigestIsPreferredWithinTheSizeLimit)
{
    const Bytes wanted = Text(5000, 1);
    const std::string lowPath = dir_ / "low.tsr";
    {
        const uint64_t created = CreateArchive(lowPath);
        ASSERT_TRUE(AddFile(created, "x", wanted, 0));
        ASSERT_TRUE(AddFile(created, "elsewhere", Of("other content"), 0));
        ASSERT_TRUE(SFileCloseArchive(created));
    }
    uint64_t low = 0;
    ASSERT_TRUE(SFileOpenArchive(lowPath.c_str(), 1, 0, &low));
    const uint64_t high = ArchiveWith(dir_ / "high.tsr", 2, {{"x", "newer x"}});

    const Bytes digest = Md5(wanted);
    HSFile* file = nullptr;
    // By name alone high would win with priority 2 against 1. The digest outweighs the priority
    // and leads to the older content in low.
    ASSERT_TRUE(SFileOpenFileEx(0, "x", digest.data(), 0, 0, &file));
    Bytes got;
    ReadAll(file, &got);
    EXPECT_EQ(got, wanted);
    EXPECT_EQ(SFileGetFileArchive(file), low);
    SFileCloseFile(file);

    // The digest finds the content under another name too.
    const Bytes otherDigest = Md5(Of("other content"));
    uint64_t found = 0;
    uint32_t index = 0;
    ASSERT_TRUE(SFileGetFileEntryEx(0, "x", otherDigest.data(), 0, &found, &index, UINT64_MAX));
    EXPECT_EQ(found, low);
    // Here the index counts from 0: "elsewhere" was added second. The name asked for was still
    // "x".
    EXPECT_EQ(index, 1u);
    // Beyond the size limit the stored file is passed over and the name decides.
    ASSERT_TRUE(SFileGetFileEntryEx(0, "x", digest.data(), 0, &found, &index, 4999));
    // The wanted content has 5000 bytes, one more than the limit of 4999, so its digest no longer
    // counts and the higher priority wins.
    EXPECT_EQ(found, high);
    // An unknown digest resolves the name.
    const Bytes unknown(16, 0x5A);
    ASSERT_TRUE(SFileGetFileEntryEx(0, "x", unknown.data(), 0, &found, &index, UINT64_MAX));
    EXPECT_EQ(found, high);
    // Within one archive as well.
    SFileOpenOptions options;
    // Both the name "x" and the digest exist in this archive but belong to different entries. The
    // digest is followed, so the text of "elsewhere" comes back.
    std::memcpy(options.md5, otherDigest.data(), 16);
    ASSERT_TRUE(SFileOpenFileEx(low, "x", options, &file));
    ReadAll(file, &got);
    EXPECT_EQ(got, Of("other content"));
    SFileCloseFile(file);
    EXPECT_TRUE(SFileCloseArchive(low));
    EXPECT_TRUE(SFileCloseArchive(high));
}

TEST_F(TessarArchiveLayers, WalkSkipsClosedArchivesThatOpenFilesKeepAlive)
{
    // Priorities 0, 1 and 2 rise with the opening order, so the walk, which goes from the top
    // down, visits the handles from last to first.
    uint64_t handles[3];
    for (int i = 0; i < 3; ++i)
        handles[i] = ArchiveWith(dir_ / ("walk" + std::to_string(i) + ".tsr"), i, {{"f", "content"}});
    // With no array and a capacity of 0 the call just returns the count.
    EXPECT_EQ(SFileGetOpenArchiveHandles(nullptr, 0), 3u);
    EXPECT_EQ(PreviousArchiveHandle(0), handles[2]);
    EXPECT_EQ(SFileFindPreviousArchive(handles[2]), handles[1]);
    EXPECT_EQ(SFileFindPreviousArchive(handles[1]), handles[0]);
    EXPECT_EQ(SFileFindPreviousArchive(handles[0]), 0u);
    // The path on disk is in lower case; the lookup of an open archive ignores case.
    EXPECT_EQ(SFileIsArchiveOpen((dir_ / "WALK1.TSR").c_str()), handles[1]);

    HSFile* file = nullptr;
    ASSERT_TRUE(SFileOpenFile(handles[1], "f", 0, &file));
    // Counts archive objects that still exist, not handles that are still open. Taken with the
    // file open, it is the base for the checks below.
    const uint32_t alive = TsrArchive::LiveCount();
    EXPECT_TRUE(SFileCloseArchive(handles[1]));
    EXPECT_FALSE(SFileCloseArchive(handles[1])); // the opener's reference is given back once
    EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_INVALID_HANDLE);
    EXPECT_EQ(TsrArchive::LiveCount(), alive);   // the file keeps it
    // The closed archive still exists but is no longer part of the walk, which steps from 2
    // straight to 0.
    EXPECT_EQ(SFileFindPreviousArchive(handles[2]), handles[0]);
    EXPECT_EQ(SFileIsArchiveOpen((dir_ / "walk1.tsr").c_str()), 0u);
    EXPECT_EQ(SFileGetOpenArchiveHandles(nullptr, 0), 2u);
    Bytes got;
    EXPECT_TRUE(ReadAll(file, &got));
    EXPECT_EQ(got, Of("content"));
    EXPECT_EQ(SFileGetFileArchive(file), handles[1]);
    int32_t priority = -1;
    // Queries by handle go on working on a closed archive for as long as a file holds it. Once
    // that file is closed, the object is gone and the same call fails.
    EXPECT_TRUE(SFileGetArchivePriority(handles[1], &priority));
    EXPECT_EQ(priority, 1);
    SFileCloseFile(file);
    EXPECT_EQ(TsrArchive::LiveCount(), alive - 1);
    EXPECT_FALSE(SFileGetArchivePriority(handles[1], &priority));

    // An unpinned file reads on after its archive has gone.
    ASSERT_TRUE(SFileOpenFile(handles[0], "f", 0, &file));
    // Must come before the archive is closed: the file gives up its hold on the archive, and
    // closing can then destroy the object at once.
    EXPECT_TRUE(SFileReleaseArchiveReferences(file));
    EXPECT_EQ(SFileGetFileArchive(file), handles[0]); // the metadata archive remains
    EXPECT_TRUE(SFileCloseArchive(handles[0]));
    // One less for handles[1], which went with its file, and one less for handles[0], although a
    // file from it is still open.
    EXPECT_EQ(TsrArchive::LiveCount(), alive - 2);
    EXPECT_TRUE(ReadAll(file, &got));
    EXPECT_EQ(got, Of("content"));
    SFileCloseFile(file);
    EXPECT_TRUE(SFileCloseArchive(handles[2]));
}

TEST_F(TessarArchiveLayers, ArchiveQueriesAndBasePath)
{
    const std::string path = dir_ / "query.tsr";
    SFileCloseArchive(ArchiveWith(path, 0, {{"f", "x"}}));
    // The base path completes the relative name in the next open. It is cleared right after, which
    // the second open of "query.tsr" near the end relies on in order to fail.
    SFileSetBasePath(dir_.Path().c_str());
    uint64_t archive = 0;
    ASSERT_TRUE(SFileOpenArchive("query.tsr", 7, SFILE_OPEN_STREAMED | 0x800, &archive)) << SFileGetLastError();
    SFileSetBasePath(nullptr);
    char name[64];
    EXPECT_TRUE(SFileGetArchiveName(archive, name, sizeof name));
    // The name is reported as it was given to the open call, without the base path.
    EXPECT_STREQ(name, "query.tsr");
    EXPECT_TRUE(SFileIsArchiveStreamed(archive));
    int value = 0;
    EXPECT_EQ(SFileGetArchiveContext(archive), 0u);
    EXPECT_TRUE(SFileSetArchiveContext(archive, reinterpret_cast<uintptr_t>(&value)));
    EXPECT_EQ(SFileGetArchiveContext(archive), reinterpret_cast<uintptr_t>(&value));
    // ArchiveWith sets no chunk size, so the archive carries no chunk checksums and reports 0.
    EXPECT_EQ(SFileGetArchiveMD5ChunkSize(archive), 0u);
    TsrArchive* object = GetArchivePtr(archive, false);
    // Has to be fatal, because the checks below dereference the object.
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->headerSize, 1024u); // room for both header copies
    EXPECT_EQ(object->blockCount, 1u);
    EXPECT_EQ(object->logicalSectorSize, 16384u);
    std::string metadata;
    EXPECT_FALSE(SFileGetPatchMetadata(archive, &metadata));
    EXPECT_FALSE(SFileCreateFileReplace(archive, "f")); // opened for reading only
    EXPECT_TRUE(SFileCloseArchive(archive));
    EXPECT_FALSE(SFileOpenArchive("query.tsr", 0, 0, &archive)); // no base path any more
    EXPECT_FALSE(SFileGetArchiveName(archive, name, sizeof name));
    // A folder is a read-only folder archive.
    EXPECT_FALSE(SFileOpenArchive(dir_.Path().c_str(), 0, SFILE_OPEN_WRITE, &archive));
    EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_ACCESS_DENIED);
}

TEST_F(TessarArchiveLayers, ManyReadersOnSeveralThreads)
{
    const std::string path = dir_ / "shared.tsr";
    std::vector<std::pair<std::string, Bytes>> files;
    {
        // Small sectors make most files span several: the largest, i = 23, has 1000 + 3000 * 23 =
        // 70000 bytes and takes 18 sectors. Odd numbers are compressed and even ones stored, so
        // both read paths run side by side.
        const uint64_t archive = CreateArchive(path, {.unit = 4096});
        for (int i = 0; i < 24; ++i) {
            files.emplace_back("dir\\file" + std::to_string(i), i % 3 ? Text(1000 + 3000 * i, i) : Pattern(5000 + i, i));
            ASSERT_TRUE(AddFile(archive, files.back().first, files.back().second, i % 2 ? SFILE_FILE_COMPRESS : 0));
        }
        ASSERT_TRUE(SFileCloseArchive(archive));
    }
    uint64_t archive = 0;
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 5, 0, &archive));
    // The threads only count what goes wrong. The total is judged once, on the main thread, after
    // they have all been joined.
    std::atomic<int> failures{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 6; ++t) {
        // t is captured by value because the loop goes on changing it. The rest is captured by
        // reference, which holds since the threads are joined before those variables go away. Each
        // thread has its own generator, seeded with t, so its choice of files and offsets repeats
        // from run to run.
        readers.emplace_back([&, t] {
            std::mt19937 random(t);
            for (int round = 0; round < 40; ++round) {
                const auto& [name, content] = files[random() % files.size()];
                HSFile* file = nullptr;
                // Odd threads search all open archives, whose set the churn thread keeps changing;
                // even threads ask the one archive that stays open.
                const bool opened = t % 2 ? SFileOpenFileAnyArchive(name.c_str(), &file)
                                          : SFileOpenFile(archive, name.c_str(), 0, &file);
                if (!opened) {
                    ++failures;
                    continue;
                }
                Bytes got;
                if (!ReadAll(file, &got) || got != content)
                    ++failures;
                // No file is shorter than 4000 bytes (i = 1), so the modulo is never by zero. Near
                // the end fewer than 700 bytes come back: starting 100 bytes before the end, count
                // is 100, and only those are compared.
                const size_t at = random() % content.size();
                uint8_t piece[700];
                uint32_t count = 0;
                if (!IOUnit::ReadAt(file, piece, int64_t(at), sizeof piece, &count) ||
                    !std::equal(piece, piece + count, content.begin() + long(at)))
                    ++failures;
                SFileCloseFile(file);
            }
        });
    }
    // Meanwhile other archives open and close.
    std::thread churn([&] {
        const std::string other = dir_ / "other.tsr";
        // Priority 9 puts this archive above the shared one at 5, so while it is open it comes
        // first in a search. Its only member has a name the readers don't ask for, so their
        // results must not change.
        SFileCloseArchive(ArchiveWith(other, 9, {{"unrelated", "x"}}));
        while (!stop) {
            uint64_t handle = 0;
            if (SFileOpenArchive(other.c_str(), 9, 0, &handle))
                SFileCloseArchive(handle);
        }
    });
    // Readers first, then the flag: that way archives keep opening and closing for as long as
    // anyone reads.
    for (std::thread& reader : readers)
        reader.join();
    stop = true;
    churn.join();
    EXPECT_EQ(failures, 0);
    EXPECT_TRUE(SFileCloseArchive(archive));
}

TEST_F(TessarArchiveLayers, ArchivesHeldInOtherFiles)
{
    const std::string innerPath = dir_ / "inner.tsr";
    SFileCloseArchive(ArchiveWith(innerPath, 0, {{"deep.txt", "from the inner archive"}}));
    const Bytes inner = FileBytes(innerPath);

    // A member of another archive (stored compressed), then a file in memory.
    const std::string outerPath = dir_ / "outer.tsr";
    // The inner archive is compressed in 4096-byte sectors, so reading a member of it also means
    // unpacking sectors of the outer one.
    uint64_t outer = CreateArchive(outerPath, {.unit = 4096});
    ASSERT_TRUE(AddFile(outer, "nested.tsr", inner, SFILE_FILE_COMPRESS));
    HSFile* member = nullptr;
    ASSERT_TRUE(SFileOpenFile(outer, "nested.tsr", 0, &member));
    uint64_t nested = 0;
    ASSERT_TRUE(SFileOpenArchiveFromFile(member, "nested.tsr", 3, 0, &nested)) << SFileGetLastError();
    SFileCloseFile(member); // the archive keeps its own reference
    EXPECT_EQ(ReadMember(nested, "deep.txt"), Of("from the inner archive"));
    // The first name belongs to no open archive, so the match comes from the second, whatever its
    // case.
    EXPECT_EQ(SFileFindOpenArchive("other", "NESTED.TSR"), nested);
    EXPECT_TRUE(SFileCloseArchive(nested));
    EXPECT_TRUE(SFileCloseArchive(outer));

    ByteBuffer memory;
    ASSERT_TRUE(memory.Resize(inner.size()));
    std::memcpy(memory.data, inner.data(), inner.size());
    HSFile* file = nullptr;
    ASSERT_TRUE(SFileOpenMemoryFile(&file, &memory));
    ASSERT_TRUE(SFileOpenArchiveFromFile(file, "memory", 0, 0, &nested));
    SFileCloseFile(file);
    // All earlier archives are closed by now, so the search over all archives can only be answered
    // by the one in memory.
    EXPECT_EQ(ReadAny("deep.txt"), Of("from the inner archive"));
    EXPECT_TRUE(SFileCloseArchive(nested));

    // Behind a program: found at a 512-byte step when asked to search.
    Bytes host = Pattern(1536, 3);
    // 1536 is 3 * 512, so the archive begins exactly on a step of the search. Another length for
    // the host bytes would have to stay a multiple of 512.
    host.insert(host.end(), inner.begin(), inner.end());
    const std::string hostPath = dir_ / "setup.exe";
    WriteBytes(hostPath, host);
    // Without the search flag only the start of the file is considered, and that holds the host's
    // bytes.
    EXPECT_FALSE(SFileOpenArchive(hostPath.c_str(), 0, 0, &nested));
    EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_NOT_ARCHIVE);
    ASSERT_TRUE(SFileOpenArchive(hostPath.c_str(), 0, SFILE_OPEN_SEARCH | 0x8000, &nested));
    HSFile* deep = nullptr;
    ASSERT_TRUE(SFileOpenFile(nested, "deep.txt", 0, &deep));
    Bytes got;
    EXPECT_TRUE(ReadAll(deep, &got));
    EXPECT_EQ(got, Of("from the inner archive"));
    EXPECT_GE(SFileGetFilePosition(deep), 1536u); // positions are those of the host file
    SFileCloseFile(deep);
    EXPECT_TRUE(SFileCloseArchive(nested));
}
