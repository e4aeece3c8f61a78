// Changes that survive a crash at any write, and writers kept apart by the archive's lock.
#include "Packages/Tessar/SFile.h"

#include "ArchiveTestUtil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <set>

using namespace TessarTest;

namespace {

namespace fs = std::filesystem;

class TessarSafety : public ArchiveTest {
protected:
    // The member names of the archive, or an empty set when it does not open.
    static std::set<std::string> Names(const std::string& path)
    {
        std::set<std::string> names;
        uint64_t archive = 0;
        if (!SFileOpenArchive(path.c_str(), 0, 0, &archive))
            return names;
        Vantrell::Tessar::Enumerator* enumerator = nullptr;
        if (SFileOpenArchiveEnumerator(archive, "", Vantrell::Tessar::kEnumFiles | Vantrell::Tessar::kEnumRecurse,
                                       &enumerator)) {
            char name[1100];
            while (enumerator->Next(name, sizeof name) == Vantrell::Tessar::kEnumFile)
                names.insert(name);
            Vantrell::Tessar::Enumerator::Release(enumerator);
        }
        SFileCloseArchive(archive);
        return names;
    }
};

// A tool run killed at the n-th call of a write-family system call, for every n until the run
// completes: after each kill the archive verifies and holds the old set of names or the new one.
TEST_F(TessarSafety, KilledAtAnyWriteTheArchiveHoldsTheOldOrTheNewSet)
{
    const std::string base = dir_ / "base.tsr";
    const uint64_t archive = CreateArchive(base);
    std::set<std::string> old;
    for (int i = 0; i < 1000; ++i) {
        const std::string name = "dir" + std::to_string(i % 10) + "\\file" + std::to_string(i);
        ASSERT_TRUE(AddFile(archive, name, Text(40 + i % 300, uint32_t(i)), i % 2 ? SFILE_FILE_COMPRESS : 0));
        old.insert(name);
    }
    ASSERT_TRUE(SFileCloseArchive(archive));
    const Bytes original = FileBytes(base);
    WriteBytes(dir_ / "added.txt", Text(70000, 5000));

    struct Series {
        const char* what;
        std::vector<std::string> command;
        std::set<std::string> changed;
    } series[] = {
        {"add", {"add", "-C", dir_.Path(), dir_ / "work.tsr", "added.txt"}, old},
        {"remove", {"remove", dir_ / "work.tsr", "dir3\\file3"}, old},
    };
    series[0].changed.insert("added.txt");
    series[1].changed.erase("dir3\\file3");

    const std::string work = dir_ / "work.tsr";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (const Series& s : series) {
        for (const char* call : {"pwrite64", "write", "fsync", "fdatasync", "rename", "ftruncate"}) {
            for (int n = 1; n <= 64 && std::chrono::steady_clock::now() < deadline; ++n) {
                SCOPED_TRACE(std::string(s.what) + " killed at " + call + " #" + std::to_string(n));
                WriteBytes(work, original);
                // The leak checker of a sanitizer build cannot run under ptrace.
                std::vector<std::string> args = {"env", "ASAN_OPTIONS=detect_leaks=0", "strace", "-f", "-qq", "-o",
                                                 "/dev/null", "-e",
                                                 std::string("inject=") + call + ":signal=SIGKILL:when=" +
                                                     std::to_string(n),
                                                 VANTRELL_TSRTOOL};
                args.insert(args.end(), s.command.begin(), s.command.end());
                const ProgramRun run = RunProgram(args, dir_.Path());
                const std::set<std::string> names = Names(work);
                const ProgramRun verify = RunProgram({VANTRELL_TSRTOOL, "verify", work}, dir_.Path());
                EXPECT_EQ(verify.status, 0) << verify.err;
                if (run.status == 0) {
                    EXPECT_EQ(names, s.changed);
                    break; // the change completed before the n-th call
                }
                EXPECT_EQ(run.status, 128 + SIGKILL) << run.err;
                EXPECT_TRUE(names == old || names == s.changed) << names.size();
            }
        }
    }
}

TEST_F(TessarSafety, ASecondWriterIsRefusedAndReadersSeeTheLastFlush)
{
    const std::string path = dir_ / "locked.tsr";
    uint64_t writer = CreateArchive(path);
    ASSERT_TRUE(AddFile(writer, "first", Text(100, 1), 0));
    ASSERT_TRUE(SFileCloseArchive(writer));
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, SFILE_OPEN_WRITE, &writer));
    ASSERT_TRUE(AddFile(writer, "second", Text(100, 2), 0)); // entered, not yet flushed

    // A second handle of this process, a creation over the path, and another process.
    uint64_t other = 0;
    EXPECT_FALSE(SFileOpenArchive(path.c_str(), 0, SFILE_OPEN_WRITE, &other));
    EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_ARCHIVE_LOCKED);
    HSFile* file = nullptr;
    ASSERT_TRUE(SFileOpenDiskFile(path.c_str(), 4, 0, 0, &file));
    EXPECT_FALSE(SFileOpenArchiveFromFile(file, "again", 0, SFILE_OPEN_WRITE, &other));
    EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_ARCHIVE_LOCKED);
    SFileCloseFile(file);
    Vantrell::Util::CopyParams params;
    params.Init();
    EXPECT_FALSE(SFileCreateArchive(path.c_str(), &other, params));
    EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_ARCHIVE_LOCKED);
    WriteBytes(dir_ / "x", Bytes{1});
    const ProgramRun run = RunProgram({VANTRELL_TSRTOOL, "add", "-C", dir_.Path(), path, "x"}, dir_.Path());
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("archive is locked by another writer (error 1010)"), std::string::npos) << run.err;

    // Readers need no lock and see what the last flush wrote.
    EXPECT_EQ(Names(path), (std::set<std::string>{"first"}));
    ASSERT_TRUE(SFileFlushArchiveFile(writer));
    EXPECT_EQ(Names(path), (std::set<std::string>{"first", "second"}));
    ASSERT_TRUE(SFileCloseArchive(writer));
    ASSERT_TRUE(SFileOpenArchive(path.c_str(), 0, SFILE_OPEN_WRITE, &writer));
    EXPECT_TRUE(SFileCloseArchive(writer));
}

} // namespace
