// The archive tool, run as a program over a temporary folder.
#include "ArchiveTestUtil.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>

extern char** environ;

namespace TessarTest {
namespace {

namespace fs = std::filesystem;

struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

std::string ReadText(const std::string& path)
{
    const Bytes bytes = FileBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

class TsrToolTest : public ::testing::Test {
protected:
    // Runs the tool with the arguments (no shell), its output kept in files of the folder.
    ToolRun Tool(std::vector<std::string> args)
    {
        args.insert(args.begin(), VANTRELL_TSRTOOL);
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        const std::string outPath = dir_ / "stdout", errPath = dir_ / "stderr";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = 0;
        ToolRun run;
        const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(spawned, 0);
        if (spawned != 0)
            return run;
        int status = 0;
        waitpid(pid, &status, 0);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        run.out = ReadText(outPath);
        run.err = ReadText(errPath);
        return run;
    }

    // Every regular file below the folder, by its relative path.
    static std::map<std::string, Bytes> Tree(const std::string& folder)
    {
        std::map<std::string, Bytes> tree;
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            if (entry.is_regular_file())
                tree[entry.path().lexically_relative(folder).generic_string()] = FileBytes(entry.path());
        return tree;
    }

    // An archive made with the library holding the given names.
    std::string ArchiveWith(const std::vector<std::string>& names)
    {
        const std::string path = dir_ / "made.tsr";
        const uint64_t archive = CreateArchive(path);
        for (const std::string& name : names)
            EXPECT_TRUE(AddFile(archive, name, Text(100, 1), 0)) << name;
        EXPECT_TRUE(SFileCloseArchive(archive));
        return path;
    }

    TempDir dir_;
};

TEST_F(TsrToolTest, RoundTripEveryMethodAndVersion)
{
    const std::string source = dir_ / "source";
    fs::create_directories(source + "/nested/deeper");
    fs::create_directories(source + "/emptyfolder-holder");
    WriteBytes(source + "/text.txt", Text(300000, 3));
    Bytes random(70000);
    for (size_t i = 0; i < random.size(); ++i)
        random[i] = uint8_t((i * 2654435761u) >> 13);
    WriteBytes(source + "/nested/random.bin", random);
    WriteBytes(source + "/nested/deeper/empty", {});
    WriteBytes(source + "/emptyfolder-holder/one", Bytes{7});
    const auto expected = Tree(source);

    for (const char* method : {"none", "zlib", "bzip2", "lzma"}) {
        for (const char* version : {"2", "3"}) {
            SCOPED_TRACE(std::string(method) + " v" + version);
            const std::string archive = dir_ / (std::string(method) + version + ".tsr");
            const std::string target = dir_ / (std::string("out-") + method + version);
            ToolRun run = Tool({"create", "-m", method, "-v", version, "-u", "8192", archive, source});
            ASSERT_EQ(run.status, 0) << run.err;

            run = Tool({"list", archive});
            ASSERT_EQ(run.status, 0) << run.err;
            EXPECT_NE(run.out.find("  300000 "), std::string::npos) << run.out;
            EXPECT_NE(run.out.find(" nested\\deeper\\empty\n"), std::string::npos) << run.out;

            run = Tool({"verify", archive});
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_NE(run.out.find("4 files"), std::string::npos) << run.out;

            run = Tool({"extract", archive, target});
            ASSERT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(Tree(target), expected);

            // The version and method asked for are the archive's.
            uint64_t handle = 0;
            ASSERT_TRUE(SFileOpenArchive(archive.c_str(), 0, 0, &handle));
            EXPECT_EQ(SFileGetArchiveMD5ChunkSize(handle) != 0, std::string(version) == "3");
            HSFile* file = nullptr;
            ASSERT_TRUE(SFileOpenFile(handle, "text.txt", 0, &file));
            EXPECT_EQ(SFileIsCompressed(file), std::string(method) != "none");
            SFileCloseFile(file);
            SFileCloseArchive(handle);
        }
    }
}

TEST_F(TsrToolTest, ExtractRefusesHostileNamesAndWritesNothing)
{
    const std::string names[] = {"..\\escaped", "a\\..\\..\\escaped", "\\escaped", "/escaped", "a\\.\\b",
                                 "a\\\\b", "trailing\\", "bell\x07name", "tab\tname", "del\x7Fname"};
    for (const std::string& bad : names) {
        SCOPED_TRACE(bad);
        const std::string archive = ArchiveWith({"good.txt", bad});
        const std::string target = (dir_ / "target") + "/inner";
        fs::create_directories(target);
        const ToolRun run = Tool({"extract", archive, target});
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find("refusing member name"), std::string::npos) << run.err;
        EXPECT_TRUE(fs::is_empty(target));
        EXPECT_FALSE(fs::exists((dir_ / "target") + "/escaped"));
        EXPECT_FALSE(fs::exists(dir_ / "escaped"));
        EXPECT_FALSE(fs::exists("/escaped"));
        fs::remove_all(dir_ / "target");
    }
}

TEST_F(TsrToolTest, ExtractNeverWritesThroughLinks)
{
    const std::string outside = dir_ / "outside";
    const std::string target = dir_ / "target";
    fs::create_directories(outside);
    fs::create_directories(target);
    fs::create_symlink(outside, target + "/link");
    fs::create_symlink(outside + "/file", target + "/file");

    // A folder link is refused; a link in a member's place is replaced, not followed.
    ToolRun run = Tool({"extract", ArchiveWith({"link\\planted"}), target});
    EXPECT_EQ(run.status, 1);
    run = Tool({"extract", ArchiveWith({"file"}), target});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target + "/file")));

    // A hard link to a file outside, under a member's name: the outside file keeps its bytes.
    WriteBytes(outside + "/kept", Bytes{1, 2, 3});
    fs::create_hard_link(outside + "/kept", target + "/hard");
    run = Tool({"extract", ArchiveWith({"hard"}), target});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(FileBytes(outside + "/kept"), (Bytes{1, 2, 3}));
    EXPECT_EQ(FileBytes(target + "/hard"), Text(100, 1));
}

TEST_F(TsrToolTest, VerifyReportsDamageAndBadInput)
{
    const std::string source = dir_ / "source";
    fs::create_directories(source);
    WriteBytes(source + "/data", Text(200000, 9));
    const std::string archive = dir_ / "a.tsr";
    ASSERT_EQ(Tool({"create", archive, source}).status, 0);
    ASSERT_EQ(Tool({"verify", archive}).status, 0);

    // A byte inside the stored data of the only file (it starts at the header size, 512).
    Bytes bytes = FileBytes(archive);
    ASSERT_GT(bytes.size(), 2000u);
    bytes[1500] ^= 0x20;
    WriteBytes(archive, bytes);
    EXPECT_EQ(Tool({"verify", archive}).status, 1);

    EXPECT_EQ(Tool({"verify", dir_ / "missing.tsr"}).status, 1);
    EXPECT_EQ(Tool({"create", "-m", "rot13", archive, source}).status, 2);
    EXPECT_EQ(Tool({"frobnicate"}).status, 2);
}

} // namespace
} // namespace TessarTest
