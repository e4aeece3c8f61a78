/*
 * Builds archives, member contents and child processes for the tests, and checks after each test
 * that nothing stayed open. A test takes its paths from the fixture's folder, gets a handle from
 * CreateArchive, fills it through AddFile and reads it back through ReadMember, comparing with
 * content made again from the same size and seed. Failures inside the helpers are recorded as
 * expectations or returned as false, so the caller keeps running and decides itself whether to
 * stop.
 */
#pragma once
// Helpers of the archive tests: a temporary folder, archives made through the interface, whole
// files in and out.
#include "Packages/Tessar/SFile.h"
#include "Packages/Tessar/TsrArchive.h"
#include "System/Hash.h"

#include "TestLayers.h"
#include "TestSupport/TempFolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace TessarTest {

using Bytes = std::vector<uint8_t>;

using TempDir = TestSupport::TempFolder;

// Text that compresses well.
inline Bytes Text(size_t size, uint32_t seed)
{
    static const char* const words[] = {"archive ", "sector ", "table ", "stream ", "digest ", "layer ", "\n"};
    Bytes out;
    out.reserve(size);
    // The words depend on the seed alone, so a test can call Text again with the same arguments
    // instead of keeping the bytes.
    uint32_t x = seed * 2654435761u + 7;
    while (out.size() < size) {
        x = x * 1103515245u + 12345u;
        const char* word = words[(x >> 16) % 7];
        // The last word is cut where the size is reached: Text(10, s) has exactly 10 bytes, and a
        // size of 0 gives an empty result.
        for (const char* c = word; *c && out.size() < size; ++c)
            out.push_back(uint8_t(*c));
    }
    return out;
}

inline Bytes FileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void WriteBytes(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline Bytes Md5(const Bytes& bytes)
{
    Bytes digest(16);
    Vantrell::Hash::MD5(digest.data(), bytes.data(), bytes.size());
    return digest;
}

struct Layout {
    uint32_t chunkSize = 0;    // 0: format 2
    uint32_t unit = 16384;     // logical sector size
    uint32_t flags = 0;        // archive flags beyond 0x407
    uint32_t alignment = 0;
    int32_t priority = 0;
};

inline uint64_t CreateArchive(const std::string& path, const Layout& layout = {})
{
    Vantrell::Util::CopyParams params;
    params.Init();
    // The cast keeps the bit pattern: a priority of -1 goes in as 4294967295.
    params.value1 = uint32_t(layout.priority);
    params.value2 = layout.flags;
    params.callerField = layout.alignment;
    params.io.blockSize = layout.unit;
    params.io.value1 = layout.chunkSize;
    uint64_t archive = 0;
    // ASSERT_TRUE needs a function returning void, so a failed creation is only recorded here.
    EXPECT_TRUE(SFileCreateArchive(path.c_str(), &archive, params)) << SFileGetLastError();
    return archive;
}

// Writes the file in pieces of `piece` bytes (0: one write).
inline bool AddFile(uint64_t archive, const std::string& name, const Bytes& bytes, uint32_t flags,
                    size_t piece = 0, uint64_t plannedSize = UINT64_MAX)
{
    HSFile* file = nullptr;
    if (!SFileCreateFile(archive, name.c_str(), plannedSize == UINT64_MAX ? bytes.size() : plannedSize, flags, &file))
        return false;
    bool written = true;
    for (size_t at = 0; written && at < bytes.size();) {
        // With 12388 bytes and a piece of 999 this makes twelve full writes and a last one of 400;
        // empty content makes no write.
        const size_t count = piece ? std::min(piece, bytes.size() - at) : bytes.size();
        written = IOUnit::Write(file, bytes.data() + at, uint32_t(count));
        at += count;
    }
    // The close stands first so that it runs even after a failed write.
    return SFileCloseFile(file) && written;
}

inline bool ReadAll(HSFile* file, Bytes* out)
{
    const int64_t size = IOUnit::GetSize(file);
    if (size < 0)
        return false;
    out->assign(size_t(size), 0);
    return size == 0 || SFileReadFile(file, out->data(), uint32_t(size), nullptr, 0);
}

// The member's content (or stored bytes with SFILE_OPEN_RAW); empty with *ok false on failure.
inline Bytes ReadMember(uint64_t archive, const std::string& name, uint32_t flags = 0, bool* ok = nullptr)
{
    HSFile* file = nullptr;
    Bytes out;
    bool done = SFileOpenFile(archive, name.c_str(), flags, &file) && ReadAll(file, &out);
    SFileCloseFile(file);
    if (ok)
        *ok = done;
    // ReadAll sizes the buffer before it reads, so after a failed read it may hold zeros or
    // partial bytes; these are dropped.
    return done ? out : Bytes();
}

struct ProgramRun {
    int status = -1; // the exit status, or 128 + the signal that ended the program
    std::string out;
    std::string err;
};

// Runs a program with the arguments (no shell); its output goes through files of the folder.
inline ProgramRun RunProgram(std::vector<std::string> args, const std::string& folder)
{
    // The pointers lead into the strings of args, which must stay unchanged until the child has
    // started.
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    // A full pipe could block the child while the parent sits in waitpid; files cannot. The names
    // are fixed, so runs in one folder must follow each other.
    const std::string outPath = folder + "/.stdout", errPath = folder + "/.stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    ProgramRun run;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0) << args[0];
    if (spawned != 0)
        return run;
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by SIGKILL, signal 9, gives 137.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    const Bytes out = FileBytes(outPath), err = FileBytes(errPath);
    run.out.assign(out.begin(), out.end());
    run.err.assign(err.begin(), err.end());
    std::remove(outPath.c_str());
    std::remove(errPath.c_str());
    return run;
}

// Checks that no test leaves an archive or archive object behind.
class ArchiveTest : public ::testing::Test {
protected:
    // Objects alive before the test are not its fault, so TearDown compares with this count and
    // not with zero.
    void SetUp() override { baseline_ = Vantrell::Tessar::TsrArchive::LiveCount(); }
    void TearDown() override
    {
        EXPECT_EQ(SFileGetOpenArchiveHandles(nullptr, 0), 0u) << "a test left an archive open";
        EXPECT_EQ(Vantrell::Tessar::TsrArchive::LiveCount(), baseline_) << "an archive object is still alive";
    }
    TempDir dir_;
    uint32_t baseline_ = 0;
};

} // namespace TessarTest
