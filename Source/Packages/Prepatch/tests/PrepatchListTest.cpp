// The pre-patch list over signed archives made at test time: the signature gate, the walk,
// the commands, and names that would leave the archive's folder.
#include "Packages/Prepatch/PrepatchList.h"
#include "Packages/Tessar/ArchiveSignature.h"
#include "Packages/Tessar/tests/ArchiveTestUtil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace {

namespace fs = std::filesystem;
using TessarTest::Bytes;

Bytes AsBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::string ReadText(const std::string& path)
{
    const Bytes bytes = TessarTest::FileBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

// Gives each test a fresh dir_, while the key files are made once and shared by the suite, because
// generating RSA keys is slow.
class PrepatchList : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        keys_ = new TessarTest::TempDir;
        // Needs the openssl program on the machine. The tests configure key.pem as the accepted
        // key; other.pem serves to sign an archive that must be refused.
        for (const char* name : {"key.pem", "other.pem"})
            ASSERT_EQ(TessarTest::RunProgram({"openssl", "genrsa", "-out", *keys_ / name, "2048"}, keys_->Path()).status, 0);
    }
    static void TearDownTestSuite()
    {
        delete keys_;
        keys_ = nullptr;
    }
    // Together with TearDown this gives each test the same starting key, even after a test that
    // changed or removed the variable.
    void SetUp() override { UseKey("key.pem"); }
    void TearDown() override { unsetenv(Kestrow::kPrepatchKeyVariable); }

    static std::string Pem(const char* name) { return ReadText(*keys_ / name); }
    static void UseKey(const char* name)
    {
        Vantrell::Tessar::ArchivePublicKey key;
        ASSERT_TRUE(Vantrell::Tessar::PublicKeyFromPem(Pem(name), "ARCHIVE", &key));
        // The last argument, 1, replaces a value that is already set, as when a test puts the key
        // back after "not a key".
        setenv(Kestrow::kPrepatchKeyVariable, Vantrell::Tessar::FormatPublicKeyText(key).c_str(), 1);
    }

    // An archive at `path` holding the list and the files, signed with the key (none: unsigned).
    static void MakeArchive(const std::string& path, const std::string& list,
                            const std::vector<std::pair<std::string, Bytes>>& files, const char* signer = "key.pem")
    {
        uint64_t archive = TessarTest::CreateArchive(path);
        // An empty list leaves "prepatch.lst" out altogether, which is what the kPrepatchNoList
        // case needs.
        if (!list.empty()) {
            ASSERT_TRUE(TessarTest::AddFile(archive, "prepatch.lst", AsBytes(list), 0));
        }
        for (const auto& [name, bytes] : files)
            ASSERT_TRUE(TessarTest::AddFile(archive, name, bytes, 0));
        // Signing comes last, because the signature has to cover the files added above.
        if (signer) {
            ASSERT_TRUE(SFileSignArchive(archive, Pem(signer), "ARCHIVE")) << SFileGetLastError();
        }
        ASSERT_TRUE(SFileCloseArchive(archive));
    }

    TessarTest::TempDir dir_;
    static TessarTest::TempDir* keys_;
};

TessarTest::TempDir* PrepatchList::keys_ = nullptr;

TEST_F(PrepatchList, CarriesOutTheCommandsOfTheList)
{
    const std::string folder = dir_ / "game/";
    fs::create_directories(folder);
    std::ofstream(folder + "old.txt") << "old";
    const std::string record = dir_ / "started";
    // One walk covers a name extracted with a backslash and executed with a slash, a keyword in
    // the wrong case, a missing file, a missing folder, an unknown line and a last line without
    // its ending. The tool's extract has to stay ahead of its execute, or the execute is refused.
    const std::string list = "extract Tools\\tool\r\n"
                             "Extract ignored.txt\r\n"
                             "extract data/readme.txt\r\n"
                             "execute Tools/tool\r\n"
                             "delete old.txt\r\n"
                             "delete missing.txt\r\n"
                             "delete gone/missing.txt\r\n"
                             "something else\r\n"
                             "extract last.txt";
    // The archive does hold ignored.txt and last.txt, so their absence from the disk later shows
    // that their lines were not run, not that the files could not be found.
    MakeArchive(folder + "patch.tsr", list,
                {{"Tools\\tool", TessarTest::FileBytes(VANTRELL_STANDIN_GAME)},
                 {"data\\readme.txt", AsBytes("readme")},
                 {"ignored.txt", AsBytes("x")},
                 {"last.txt", AsBytes("x")}});
    // These settings are meant for the started program, so they have to be in place before the
    // list is applied.
    setenv("VANTRELL_STANDIN_RECORD", record.c_str(), 1);
    setenv("VANTRELL_STANDIN_MODE", "exit", 1);
    const Kestrow::PrepatchResult result = Kestrow::ApplyPrepatchList((folder + "patch.tsr").c_str(), 0);
    unsetenv("VANTRELL_STANDIN_RECORD");
    unsetenv("VANTRELL_STANDIN_MODE");

    // This status also shows that deleting missing.txt and gone/missing.txt, neither of which
    // exists, is no failure.
    EXPECT_EQ(result.status, Kestrow::kPrepatchDone) << result.message;
    EXPECT_EQ(result.message, "");
    EXPECT_EQ(result.targetFolder, folder);
    EXPECT_EQ(ReadText(folder + "data/readme.txt"), "readme");
    EXPECT_EQ(TessarTest::FileBytes(folder + "Tools/tool"), TessarTest::FileBytes(VANTRELL_STANDIN_GAME));
    EXPECT_FALSE(fs::exists(folder + "old.txt"));
    EXPECT_FALSE(fs::exists(folder + "ignored.txt")) << "keywords are case-sensitive";
    EXPECT_FALSE(fs::exists(folder + "last.txt")) << "a line without its \\r\\n is not run";
    // The program runs without being waited for; it records its start.
    for (int i = 0; i < 500 && !fs::exists(record); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop above allows 500 waits of 10 ms, about 5 seconds, and ends early once the record
    // appears.
    EXPECT_TRUE(fs::exists(record));
    // Temporary names start with a dot, and directory_iterator lists such names too, so a leftover
    // would be seen here.
    for (const auto& entry : fs::directory_iterator(folder + "Tools"))
        EXPECT_EQ(entry.path().filename(), "tool") << "no temporary file is left";

    // With every skip bit the list is still read, and nothing is done.
    std::ofstream(folder + "old.txt") << "old";
    // With old.txt back and readme.txt gone, a delete or an extract that ran in spite of its skip
    // bit would show.
    fs::remove(folder + "data/readme.txt");
    const Kestrow::PrepatchResult skipped = Kestrow::ApplyPrepatchList(
        (folder + "patch.tsr").c_str(), Kestrow::kSkipExtract | Kestrow::kSkipDelete | Kestrow::kSkipExecute);
    EXPECT_EQ(skipped.status, Kestrow::kPrepatchDone);
    EXPECT_TRUE(fs::exists(folder + "old.txt"));
    EXPECT_FALSE(fs::exists(folder + "data/readme.txt"));
}

TEST_F(PrepatchList, OnlyAnAuthenticArchiveWithAListIsRun)
{
    const std::string list = "extract a.txt\r\n";
    const std::vector<std::pair<std::string, Bytes>> files = {{"a.txt", AsBytes("a")}};
    // The first three archives each depart from good.tsr in one respect: no signature, another
    // key, no list. The one without a list is signed with the accepted key, so it passes the
    // signature check and fails at the step after it.
    MakeArchive(dir_ / "unsigned.tsr", list, files, nullptr);
    MakeArchive(dir_ / "other.tsr", list, files, "other.pem");
    MakeArchive(dir_ / "nolist.tsr", "", files);
    MakeArchive(dir_ / "good.tsr", list, files);
    struct Case {
        std::string archive;
        int32_t status;
    } cases[] = {
        {dir_ / "unsigned.tsr", Kestrow::kPrepatchNotAuthentic},
        {dir_ / "other.tsr", Kestrow::kPrepatchNotAuthentic},
        {dir_ / "nolist.tsr", Kestrow::kPrepatchNoList},
        {dir_ / "absent.tsr", Kestrow::kPrepatchOpenFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        const Kestrow::PrepatchResult result = Kestrow::ApplyPrepatchList(c.archive.c_str(), 0);
        EXPECT_EQ(result.status, c.status);
        // Failures before the walk report the archive's path as it was passed in.
        EXPECT_EQ(result.message, c.archive);
    }
    // The unsigned archive and the one with the other key both list a.txt, so its absence shows
    // that they were refused before any command ran.
    EXPECT_FALSE(fs::exists(dir_ / "a.txt"));

    // Without a signing key nothing verifies, not even the archive that matches the setting.
    unsetenv(Kestrow::kPrepatchKeyVariable);
    // The build setting applies once the variable is unset. Since key.pem is generated anew for
    // each run of the suite, a key fixed at build time does not match it.
    EXPECT_EQ(Kestrow::ApplyPrepatchList((dir_ / "good.tsr").c_str(), 0).status, Kestrow::kPrepatchNotAuthentic);
    setenv(Kestrow::kPrepatchKeyVariable, "not a key", 1);
    EXPECT_EQ(Kestrow::ApplyPrepatchList((dir_ / "good.tsr").c_str(), 0).status, Kestrow::kPrepatchNotAuthentic);
    UseKey("key.pem");
    // The same archive is accepted once the key is back, so the two refusals above were due to the
    // key.
    EXPECT_EQ(Kestrow::ApplyPrepatchList((dir_ / "good.tsr").c_str(), 0).status, Kestrow::kPrepatchDone);
    EXPECT_EQ(ReadText(dir_ / "a.txt"), "a");
}

// The expected message tells how far a command came. A name that CheckName refuses is reported as
// the list wrote it, a file the archive lacks is reported by the archive's path, and a later
// failure by the folder plus the name.
TEST_F(PrepatchList, FailingCommandsStopTheWalkAndNamesStayInTheFolder)
{
    struct Case {
        std::string line;
        int32_t status;
        std::string message; // "@" stands for the archive's path, "%" for the folder
    } cases[] = {
        {"extract ../x", Kestrow::kPrepatchExtractFailed, "../x"},
        {"extract " + dir_ / "x", Kestrow::kPrepatchExtractFailed, dir_ / "x"},
        {"extract a//x", Kestrow::kPrepatchExtractFailed, "a//x"},
        {"extract ./x", Kestrow::kPrepatchExtractFailed, "./x"},
        {"extract x\x1b", Kestrow::kPrepatchExtractFailed, "x\x1b"},
        {"extract ", Kestrow::kPrepatchExtractFailed, ""},
        {"extract absent", Kestrow::kPrepatchExtractFailed, "@"},
        {"extract link/x", Kestrow::kPrepatchExtractFailed, "%link/x"},
        {"extract taken", Kestrow::kPrepatchExtractFailed, "%taken"},
        {"execute ", Kestrow::kPrepatchExecuteFailed, ""},
        {"execute ../x", Kestrow::kPrepatchExecuteFailed, "../x"},
        {"execute present", Kestrow::kPrepatchExecuteFailed, "%present"},
        {"delete ", Kestrow::kPrepatchDeleteFailed, ""},
        {"delete ..\\x", Kestrow::kPrepatchDeleteFailed, "..\\x"},
        {"delete link/x", Kestrow::kPrepatchDeleteFailed, "%link/x"},
        {"delete taken", Kestrow::kPrepatchDeleteFailed, "%taken"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Each case in a folder of its own below dir_: x and outside/x lie outside it.
        const std::string folder = dir_ / ("case" + std::to_string(n++) + "/");
        // Because "taken" is a directory with something in it, neither the rename of an extract
        // nor the unlink of a delete can replace or remove it.
        fs::create_directories(folder + "taken/inner");
        fs::create_directories(dir_ / "outside");
        std::ofstream(dir_ / "outside/x") << "outside";
        // The link leads out of the case's folder: if it were followed, link/x would be outside/x.
        fs::create_symlink(dir_ / "outside", folder + "link");
        // A script with its execute bit set, so the refusal comes from the missing extract record
        // and not from a file that could not be started.
        std::ofstream(folder + "present") << "#!/bin/sh\n";
        fs::permissions(folder + "present", fs::perms::owner_all);
        const std::string archive = folder + "p.tsr";
        // Each archive also holds "after", so only the stop at the first command keeps that file
        // off the disk. It holds "link\x" and "taken" as well, so those extracts get past the load
        // and fail at the folder.
        MakeArchive(archive, c.line + "\r\nextract after\r\n",
                    {{"x", AsBytes("x")}, {"link\\x", AsBytes("x")}, {"taken", AsBytes("x")}, {"after", AsBytes("after")}});
        const Kestrow::PrepatchResult result = Kestrow::ApplyPrepatchList(archive.c_str(), 0);
        EXPECT_EQ(result.status, c.status);
        // For the ninth case, "%taken" becomes the path of case8/taken below dir_, as the
        // numbering starts at 0.
        std::string message = c.message;
        if (message == "@")
            message = archive;
        else if (!message.empty() && message[0] == '%')
            message = folder + message.substr(1);
        EXPECT_EQ(result.message, message);
        EXPECT_FALSE(fs::exists(folder + "after")) << "the walk stops at the failing command";
        // Both "../x", seen from the case's folder, and the absolute name lead to this path.
        EXPECT_FALSE(fs::exists(dir_ / "x"));
        // An extract through the link would have changed this text, and a delete through it would
        // have removed the file.
        EXPECT_EQ(ReadText(dir_ / "outside/x"), "outside");
        EXPECT_TRUE(fs::is_directory(folder + "taken/inner"));
    }
}

} // namespace
