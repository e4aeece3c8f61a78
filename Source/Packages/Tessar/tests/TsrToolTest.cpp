// The archive tool, run as a program over a temporary folder.
#include "ArchiveTestUtil.h"

#include <filesystem>
#include <map>

#include <csignal>

namespace TessarTest {
namespace {

namespace fs = std::filesystem;

using ToolRun = ProgramRun;

// Tool hands back the whole run, status, output and error text, and leaves the judging to the
// test. Each test works in its own dir_, as gtest builds a new fixture object for each.
class TsrToolTest : public ::testing::Test {
protected:
    ToolRun Tool(std::vector<std::string> args)
    {
        args.insert(args.begin(), VANTRELL_TSRTOOL);
        return RunProgram(std::move(args), dir_.Path());
    }

    // Every regular file below the folder, by its relative path.
    static std::map<std::string, Bytes> Tree(const std::string& folder)
    {
        // Folders leave no trace in the map, so two trees that differ only in empty folders
        // compare equal. The keys use forward slashes, while the tool lists names with
        // backslashes.
        std::map<std::string, Bytes> tree;
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            if (entry.is_regular_file())
                tree[entry.path().lexically_relative(folder).generic_string()] = FileBytes(entry.path());
        return tree;
    }

    // An archive made with the library holding the given names.
    std::string ArchiveWith(const std::vector<std::string>& names)
    {
        // Each call reuses this path, so a path returned earlier in the same test then names the
        // newest archive.
        const std::string path = dir_ / "made.tsr";
        const uint64_t archive = CreateArchive(path);
        // The names go straight to the library, so an archive can hold names that the tool would
        // not extract. Each member has the same 100 bytes, which tests can compare against.
        for (const std::string& name : names)
            EXPECT_TRUE(AddFile(archive, name, Text(100, 1), 0)) << name;
        EXPECT_TRUE(SFileCloseArchive(archive));
        return path;
    }

    TempDir dir_;
};

TEST_F(TsrToolTest, RoundTripEveryMethodAndVersion)
{
    // The tree mixes the sizes that matter with 8192-byte units: a text of 300000 bytes that needs
    // 37 of them, 70000 scattered bytes, an empty file and a single byte.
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
            // Each of the eight pairs of method and version gets its own archive and target
            // folder, so files left by an earlier pair cannot make a later one pass.
            const std::string archive = dir_ / (std::string(method) + version + ".tsr");
            const std::string target = dir_ / (std::string("out-") + method + version);
            ToolRun run = Tool({"create", "-m", method, "-v", version, "-u", "8192", archive, source});
            ASSERT_EQ(run.status, 0) << run.err;

            run = Tool({"list", archive});
            ASSERT_EQ(run.status, 0) << run.err;
            EXPECT_NE(run.out.find("  300000 "), std::string::npos) << run.out;
            // The name is found between a space and the line end, so it must be the full path and
            // the last column.
            EXPECT_NE(run.out.find(" nested\\deeper\\empty\n"), std::string::npos) << run.out;

            run = Tool({"verify", archive});
            EXPECT_EQ(run.status, 0) << run.err;
            // The four are text.txt, random.bin, empty and one: the empty file counts, folders do
            // not.
            EXPECT_NE(run.out.find("4 files"), std::string::npos) << run.out;

            run = Tool({"extract", archive, target});
            ASSERT_EQ(run.status, 0) << run.err;
            // Comparing the maps catches missing, extra and changed files alike.
            EXPECT_EQ(Tree(target), expected);

            // The version and method asked for are the archive's.
            uint64_t handle = 0;
            ASSERT_TRUE(SFileOpenArchive(archive.c_str(), 0, 0, &handle));
            // An MD5 chunk size other than zero serves as the sign of version 3; version 2 must
            // report zero.
            EXPECT_EQ(SFileGetArchiveMD5ChunkSize(handle) != 0, std::string(version) == "3");
            HSFile* file = nullptr;
            ASSERT_TRUE(SFileOpenFile(handle, "text.txt", 0, &file));
            EXPECT_EQ(SFileIsCompressed(file), std::string(method) != "none");
            SFileCloseFile(file);
            SFileCloseArchive(handle);
        }
    }
}

TEST_F(TsrToolTest, PrimerCarriesTheHeaderAndTablesOnWholeBlocks)
{
    Layout layout;
    layout.chunkSize = 16384;
    layout.flags = 0x8;
    const std::string path = dir_ / "streamed.tsr";
    const uint64_t archive = CreateArchive(path, layout);
    // 50000 bytes make four chunks of 16384, the last with 50000 - 49152 = 848 bytes. The digest
    // counts below depend on this.
    ASSERT_TRUE(AddFile(archive, "big", Text(50000, 2), 0));
    ASSERT_TRUE(SFileCloseArchive(archive));
    const Bytes bytes = FileBytes(path);

    const ToolRun run = Tool({"primer", "-V", "3", path, dir_ / "out.primer"});
    ASSERT_EQ(run.status, 0) << run.err;
    const Bytes primer = FileBytes(dir_ / "out.primer");
    // Reads a little-endian number of count bytes from its highest byte down. Access through at()
    // throws on a primer that is too short instead of reading past its end.
    auto le = [&](size_t at, int count) {
        uint64_t value = 0;
        for (int i = count - 1; i >= 0; --i)
            value = value << 8 | primer.at(at + size_t(i));
        return value;
    };
    ASSERT_GE(primer.size(), 12u + 2 * 40 + 16);
    EXPECT_EQ(le(4, 4), 3u) << "the streamed file version";
    ASSERT_EQ(le(8, 4), 2u) << "the header and the tables";
    // An entry is 40 bytes: position in the primer at 0, length at 8, MD5 at 16 and position in
    // the archive at 32. The first entry is the header, so its archive position is 0.
    EXPECT_EQ(le(12 + 32, 8), 0u);
    EXPECT_EQ(le(12 + 40 + 32, 8) % 16384, 0u);
    EXPECT_EQ(le(12 + 40 + 32, 8) + le(12 + 40 + 8, 8), bytes.size()) << "the tables run to the archive's end";
    // Visits the entries at 12 and 52.
    for (size_t entry = 12; entry < 12 + 80; entry += 40) {
        const uint64_t at = le(entry, 8), amount = le(entry + 8, 8), archiveAt = le(entry + 32, 8);
        EXPECT_EQ(at % 16384, 0u);
        // After an entry's data there must be room for 16 bytes for each block of 16384 it begins:
        // 20000 bytes begin two blocks and need 32. It is an ASSERT because the comparisons below
        // would otherwise read past the primer's end.
        ASSERT_LE(at + amount + (amount + 16383) / 16384 * 16, primer.size());
        EXPECT_TRUE(std::equal(primer.begin() + ptrdiff_t(at), primer.begin() + ptrdiff_t(at + amount),
                               bytes.begin() + ptrdiff_t(archiveAt)));
        // The digest is taken over the archive's own bytes and not over the primer's copy.
        EXPECT_EQ(Md5(Bytes(bytes.begin() + ptrdiff_t(archiveAt), bytes.begin() + ptrdiff_t(archiveAt + amount))),
                  Bytes(primer.begin() + ptrdiff_t(entry + 16), primer.begin() + ptrdiff_t(entry + 32)));
    }
    // Without an output path the command must fail.
    EXPECT_NE(Tool({"primer", path}).status, 0);

    // The MD5 list: one record for the file, its chunk digests as they follow its data.
    const ToolRun list = Tool({"md5list", path, dir_ / "out-md5.lst"});
    ASSERT_EQ(list.status, 0) << list.err;
    const Bytes md5 = FileBytes(dir_ / "out-md5.lst");
    // A 12-byte head, a 12-byte record and four digests of 16 bytes, 88 in all.
    ASSERT_EQ(md5.size(), 12u + 12 + 4 * 16);
    const Bytes expected(md5.begin() + 4, md5.begin() + 12);
    EXPECT_EQ(expected, (Bytes{1, 0, 0, 0, 4, 0, 0, 0})) << "one record, four digests";
    uint32_t position = 0;
    std::memcpy(&position, md5.data() + 12, 4);
    // The record starts at 12 with the position of the file's data and holds its digest count at
    // 20; the digests follow from 24.
    EXPECT_EQ(md5[20], 4);
    // The member is stored uncompressed, so its digests in the archive start exactly 50000 bytes
    // after its data does.
    EXPECT_TRUE(std::equal(md5.begin() + 24, md5.end(), bytes.begin() + ptrdiff_t(position) + 50000));
    // The first digest is also computed afresh from the first 16384 bytes, so the list cannot pass
    // by merely copying what the archive says.
    EXPECT_EQ(Md5(Bytes(bytes.begin() + position, bytes.begin() + position + 16384)), Bytes(md5.begin() + 24, md5.begin() + 40));
}

TEST_F(TsrToolTest, ExtractRefusesHostileNamesAndWritesNothing)
{
    // These names climb out of the target, directly or after a step down, start at the root with
    // either slash, hold a ".", an empty or a missing last part, or carry control bytes.
    const std::string names[] = {"..\\escaped", "a\\..\\..\\escaped", "\\escaped", "/escaped", "a\\.\\b",
                                 "a\\\\b", "trailing\\", "bell\x07name", "tab\tname", "del\x7Fname"};
    for (const std::string& bad : names) {
        SCOPED_TRACE(bad);
        // The good member stands beside the bad one, so the empty target checked below shows that
        // one bad name stops the whole extraction before anything is written.
        const std::string archive = ArchiveWith({"good.txt", bad});
        // The target lies one folder deeper than needed, so "..\escaped" and "a\..\..\escaped"
        // would both land in dir_/target, where the test can look for them.
        const std::string target = (dir_ / "target") + "/inner";
        fs::create_directories(target);
        const ToolRun run = Tool({"extract", archive, target});
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find("refusing member name"), std::string::npos) << run.err;
        EXPECT_TRUE(fs::is_empty(target));
        EXPECT_FALSE(fs::exists((dir_ / "target") + "/escaped"));
        EXPECT_FALSE(fs::exists(dir_ / "escaped"));
        EXPECT_FALSE(fs::exists("/escaped"));
        // Cleared for the next name, whose check needs an empty target.
        fs::remove_all(dir_ / "target");
    }
}

TEST_F(TsrToolTest, ExtractNeverWritesThroughLinks)
{
    const std::string outside = dir_ / "outside";
    const std::string target = dir_ / "target";
    fs::create_directories(outside);
    fs::create_directories(target);
    // Both links lead into the folder outside. The second names a file that does not exist yet, so
    // writing through it would create one there.
    fs::create_symlink(outside, target + "/link");
    fs::create_symlink(outside + "/file", target + "/file");

    // A folder link is refused; a link in a member's place is replaced, not followed.
    ToolRun run = Tool({"extract", ArchiveWith({"link\\planted"}), target});
    EXPECT_EQ(run.status, 1);
    run = Tool({"extract", ArchiveWith({"file"}), target});
    EXPECT_EQ(run.status, 0) << run.err;
    // One check covers both runs: neither "planted" nor "file" may have appeared outside.
    EXPECT_TRUE(fs::is_empty(outside));
    // symlink_status looks at the entry itself; a plain status would follow a link and could
    // report the file behind it.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target + "/file")));

    // A hard link to a file outside, under a member's name: the outside file keeps its bytes.
    WriteBytes(outside + "/kept", Bytes{1, 2, 3});
    // Both names share one file on disk, so opening the target's name and writing over it would
    // change the outside file too. The member has to arrive as a new file that takes over the
    // name.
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
    // Verified while sound, so the failure after the flip can only come from that byte.
    ASSERT_EQ(Tool({"verify", archive}).status, 0);

    // A byte inside the stored data of the only file (it starts at the header size, 512).
    Bytes bytes = FileBytes(archive);
    // Makes sure that byte 1500 exists and is not near the file's end.
    ASSERT_GT(bytes.size(), 2000u);
    bytes[1500] ^= 0x20;
    WriteBytes(archive, bytes);
    EXPECT_EQ(Tool({"verify", archive}).status, 1);

    // The exit status tells two kinds of failure apart: 1 for an archive that is missing or
    // damaged, 2 for a command line that makes no sense, such as an unknown method or command.
    EXPECT_EQ(Tool({"verify", dir_ / "missing.tsr"}).status, 1);
    EXPECT_EQ(Tool({"create", "-m", "rot13", archive, source}).status, 2);
    EXPECT_EQ(Tool({"frobnicate"}).status, 2);
}

TEST_F(TsrToolTest, MessagesOptionsAfterOperandsHelpAndEscapedNames)
{
    const std::string source = dir_ / "source";
    fs::create_directories(source);
    WriteBytes(source + "/a.txt", Text(5000, 1));
    const std::string archive = dir_ / "x.tsr";
    // Options after the operands.
    ToolRun run = Tool({"create", archive, source, "-m", "bzip2", "-v", "3"});
    ASSERT_EQ(run.status, 0) << run.err;
    uint64_t handle = 0;
    ASSERT_TRUE(SFileOpenArchive(archive.c_str(), 0, 0, &handle));
    // A chunk size other than zero shows that the "-v 3" given after the operands was taken and
    // not dropped.
    EXPECT_NE(SFileGetArchiveMD5ChunkSize(handle), 0u);
    SFileCloseArchive(handle);

    WriteBytes(dir_ / "junk.tsr", Text(4000, 2));
    run = Tool({"list", dir_ / "junk.tsr"});
    EXPECT_EQ(run.status, 1);
    // The message must name the path as given, the reason in words and the library's error number.
    EXPECT_NE(run.err.find("cannot open " + (dir_ / "junk.tsr") + ": not an archive (error 1001)"), std::string::npos)
        << run.err;

    run = Tool({"--help"});
    EXPECT_EQ(run.status, 0);
    // The spaces on both sides keep a command's name from being found inside another word of the
    // help text.
    for (const char* command : {"create", "add", "remove", "list", "verify", "extract"})
        EXPECT_NE(run.out.find(std::string("  ") + command + " "), std::string::npos) << command;

    // Control bytes in names are shown escaped.
    run = Tool({"list", ArchiveWith({"esc\x1b[2Jname", "plain"})});
    EXPECT_EQ(run.status, 0) << run.err;
    // The text looked for is a backslash followed by x1b, four plain characters, while the next
    // check makes sure that the raw escape byte is nowhere in the output.
    EXPECT_NE(run.out.find("esc\\x1b[2Jname"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
}

TEST_F(TsrToolTest, AddAndRemoveChangeTheArchiveInPlace)
{
    const std::string source = dir_ / "source";
    fs::create_directories(source + "/sub");
    WriteBytes(source + "/one", Text(3000, 1));
    const std::string archive = dir_ / "x.tsr";
    ASSERT_EQ(Tool({"create", archive, source}).status, 0);
    WriteBytes(source + "/sub/two", Text(7000, 2));
    // The member is looked up below the -C folder but stored by the relative name given, which the
    // list then shows as sub\two.
    ToolRun run = Tool({"add", archive, "sub/two", "-C", source, "-m", "none"});
    ASSERT_EQ(run.status, 0) << run.err;
    // Verifying after the add covers both members, so the one that was there before must still be
    // sound.
    EXPECT_EQ(Tool({"verify", archive}).out.substr(0, 7), "2 files");
    run = Tool({"remove", archive, "one"});
    ASSERT_EQ(run.status, 0) << run.err;
    run = Tool({"list", archive});
    // The space before and the line end after keep the name from matching as part of a longer one.
    EXPECT_EQ(run.out.find(" one\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(" sub\\two\n"), std::string::npos) << run.out;
    run = Tool({"remove", archive, "missing"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("cannot remove missing: no such file (error 2)"), std::string::npos) << run.err;
}

TEST_F(TsrToolTest, RefusedOrKilledCreateLeavesTheOldArchive)
{
    const std::string source = dir_ / "source";
    fs::create_directories(source);
    WriteBytes(source + "/a", Text(300000, 1));
    const std::string archive = dir_ / "x.tsr";
    ASSERT_EQ(Tool({"create", archive, source}).status, 0);
    // This is the yardstick for all three failures below: the old archive must stay the same to
    // the byte.
    const Bytes old = FileBytes(archive);

    // A bad unit is a command line error and gives 2, while the name that is too long, further
    // down, is found in the source folder and gives 1.
    ToolRun run = Tool({"create", "-u", "1000", archive, source});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("must be a power of two"), std::string::npos) << run.err;
    EXPECT_EQ(FileBytes(archive), old);

    // Six folders of 200 letters, five separators and "/f" give a name of 1207 bytes, over the
    // limit of 1024, while each single folder name stays within the 255 bytes that common file
    // systems allow.
    std::string deep = dir_ / "deep";
    for (int i = 0; i < 6; ++i)
        deep += "/" + std::string(200, char('a' + i));
    fs::create_directories(deep);
    WriteBytes(deep + "/f", Bytes{1});
    run = Tool({"create", archive, dir_ / "deep"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("longer than 1024 bytes"), std::string::npos) << run.err;
    EXPECT_EQ(FileBytes(archive), old);

    // Killed at its third write, a create leaves the old archive and no half-made one.
    WriteBytes(source + "/b", Text(300000, 2));
    // strace sends SIGKILL at the third pwrite64, so the tool gets no chance to clean up after
    // itself. Leak detection is off because it does not work in a process that is being traced.
    run = RunProgram({"env", "ASAN_OPTIONS=detect_leaks=0", "strace", "-f", "-qq", "-o", "/dev/null", "-e",
                      "inject=pwrite64:signal=SIGKILL:when=3",
                      VANTRELL_TSRTOOL, "create", archive, source},
                     dir_.Path());
    // 128 + 9 = 137. Any other status would mean that the create ended in some other way and the
    // checks below proved nothing.
    EXPECT_EQ(run.status, 128 + SIGKILL) << run.err;
    EXPECT_EQ(FileBytes(archive), old);
    EXPECT_EQ(Tool({"verify", archive}).status, 0);
}

// Members are extracted on many threads but named in member order: a run with damaged members
// leaves exactly the members before the first of them, tells only that one, and leaves no
// temporary file.
TEST_F(TsrToolTest, ExtractOnManyThreadsStopsAtTheFirstDamagedMember)
{
    const std::string source = dir_ / "source";
    std::vector<std::string> members; // in member order: one-letter folders, then the files
    for (const char folder : std::string("abcde")) {
        fs::create_directories(source + "/" + folder);
        for (int i = 0; i < 20; ++i) {
            char name[16];
            // Two digits keep the order of names equal to the order of numbers; without the zero,
            // f10 would sort before f2.
            std::snprintf(name, sizeof name, "%c/f%02d", folder, i);
            members.push_back(name);
            // Sizes run from 1000 to 220406 bytes and differ for all files of a folder, as 7 and
            // 23 share no factor. For a/f00, 97 % 23 is 5, which gives 50865. With small and large
            // members mixed, a later one can be decoded before an earlier one.
            WriteBytes(source + "/" + name, Text(size_t(1000 + 9973 * ((i * 7 + folder) % 23)), uint32_t(i + folder)));
        }
    }
    const auto expected = Tree(source);
    for (const char* method : {"zlib", "none"}) {
        const std::string archive = dir_ / (std::string(method) + ".tsr");
        // The sound archives are extracted first, so a difference in the damaged run comes from
        // the damage.
        ASSERT_EQ(Tool({"create", "-m", method, "-u", "8192", archive, source}).status, 0);
        const std::string target = dir_ / (std::string("out-") + method);
        const ToolRun run = Tool({"extract", archive, target});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(Tree(target), expected) << method;
    }

    const std::string archive = dir_ / "none.tsr";
    uint64_t handle = 0;
    ASSERT_TRUE(SFileOpenArchive(archive.c_str(), 0, 0, &handle));
    std::vector<uint64_t> positions;
    // The members lie at places 45 and 90 of 100, so the second damage may well be met by one
    // thread while another still works on the first.
    for (const char* name : {"c\\f05", "e\\f10"}) {
        HSFile* file = nullptr;
        ASSERT_TRUE(SFileOpenFile(handle, name, 0, &file)) << name;
        positions.push_back(SFileGetFilePosition(file));
        SFileCloseFile(file);
    }
    SFileCloseArchive(handle);
    Bytes bytes = FileBytes(archive);
    // Even the smallest member has 1000 bytes and is stored as it is, so offset 100 falls inside
    // its data.
    for (const uint64_t at : positions)
        bytes[at + 100] ^= 1;
    WriteBytes(archive, bytes);

    const std::string target = dir_ / "out-damaged";
    const ToolRun run = Tool({"extract", archive, target});
    EXPECT_EQ(run.status, 1);
    // Only the first damaged member in order may be named, even if a thread came upon the other
    // one sooner.
    EXPECT_NE(run.err.find("c\\f05"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("e\\f10"), std::string::npos) << run.err;
    std::map<std::string, Bytes> before;
    // Collects what should be left: the 40 files of folders a and b and c/f00 to c/f04, 45 in all.
    // Extra files after the damaged one fail the comparison just as missing ones do.
    for (const std::string& member : members) {
        if (member == "c/f05")
            break;
        before[member] = expected.at(member);
    }
    EXPECT_EQ(Tree(target), before);
    // rfind with position 0 tests only whether the name starts with a dot. No member's name does,
    // so such a file would be a leftover of the tool.
    for (const auto& entry : fs::recursive_directory_iterator(target))
        EXPECT_EQ(entry.path().filename().string().rfind(".", 0), std::string::npos) << entry.path();
}

TEST_F(TsrToolTest, FailedExtractLeavesNoFileAndProgressShowsOnATerminal)
{
    const std::string source = dir_ / "source";
    fs::create_directories(source);
    for (int i = 0; i < 50; ++i)
        WriteBytes(source + "/f" + std::to_string(i), Text(2000, uint32_t(i)));
    const std::string archive = dir_ / "x.tsr";
    ASSERT_EQ(Tool({"create", "-m", "none", archive, source}).status, 0);

    // Under a terminal the long runs show a progress line; in a file they do not.
    const std::string script = "import os, pty, sys\n"
                               "pid, fd = pty.fork()\n"
                               "if pid == 0:\n"
                               "    os.execv(sys.argv[1], sys.argv[1:])\n"
                               "out = b''\n"
                               "while True:\n"
                               "    try:\n"
                               "        data = os.read(fd, 4096)\n"
                               "    except OSError:\n"
                               "        break\n"
                               "    if not data:\n"
                               "        break\n"
                               "    out += data\n"
                               "os.waitpid(pid, 0)\n"
                               "sys.stdout.buffer.write(out)\n";
    // The script runs the tool on a pseudo-terminal and prints all it wrote there, output and
    // error text together. It reads until the terminal closes, which Linux reports as an OSError
    // rather than an empty read, and only then collects the child.
    ToolRun run = RunProgram({"python3", "-c", script, VANTRELL_TSRTOOL, "verify", archive}, dir_.Path());
    EXPECT_NE(run.out.find("verify: 50/50 files"), std::string::npos) << run.out;
    // The closing count goes to standard output, so any "files" in the error text would be a
    // progress line shown without a terminal.
    EXPECT_EQ(Tool({"verify", archive}).err.find("files"), std::string::npos);

    // A damaged member: its extraction fails and leaves nothing under its name or another.
    uint64_t handle = 0;
    ASSERT_TRUE(SFileOpenArchive(archive.c_str(), 0, 0, &handle));
    HSFile* file = nullptr;
    ASSERT_TRUE(SFileOpenFile(handle, "f7", 0, &file));
    const uint64_t at = SFileGetFilePosition(file);
    SFileCloseFile(file);
    SFileCloseArchive(handle);
    Bytes bytes = FileBytes(archive);
    // Each member has 2000 bytes stored uncompressed, so this byte belongs to f7's data and to no
    // other file.
    bytes[at + 100] ^= 1;
    WriteBytes(archive, bytes);
    const std::string target = dir_ / "out";
    run = Tool({"extract", archive, target});
    EXPECT_EQ(run.status, 1);
    EXPECT_FALSE(fs::exists(target + "/f7"));
    // The members have no folders, so one level is enough. The target itself must exist after the
    // failed run, or the iterator throws.
    for (const auto& entry : fs::directory_iterator(target))
        EXPECT_EQ(entry.path().filename().string().rfind(".", 0), std::string::npos) << entry.path();
}

} // namespace
} // namespace TessarTest
