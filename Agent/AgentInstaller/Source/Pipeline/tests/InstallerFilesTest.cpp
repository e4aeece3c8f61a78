/*
 * Runs the archive and file holders against real files in a temporary folder. The tests check
 * statuses, message texts and what is left on disk, and that a holder is free again after a failed
 * open. The elevated agent is replaced by a preset answer and a command counter, so the repair
 * steps of a creation can be followed without real elevation. That answer, the engine's failed
 * flag and the installer's error code are process-wide, which is why the fixture resets them
 * around each test.
 */
#include "../../ScriptModel/tests/InstallerTestSupport.h"
#include "Agent/Admin/AdminCommands.h"
#include "Pipeline/InstallerFiles.h"
#include "Engine/InstallerEngine.h"
#include "ScriptModel/InstallerUIState.h"
#include "ScriptModel/SymbolTable.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using InstallerTest::ReadFile;
using InstallerTest::TempFolder;
using InstallerTest::WriteFile;

class InstallerFilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Without translations, keys and their arguments appear in angle brackets, so the expected
        // messages can be spelled out exactly.
        InstallerLocalizationTable().Clear();
        ResetInstallerUIState();
        // The engine is a single instance, and a canceled or disabled elevation in an earlier case
        // leaves this flag set.
        InstallerEngine::Instance().failed.store(false);
        Agent::Admin::ResetCommandCount();
    }
    // Puts the preset answer back, so one chosen here does not carry over into other tests.
    void TearDown() override { Agent::Admin::SetCommandResult(Agent::Admin::kResultDisabled); }
    TempFolder folder;
};

TEST_F(InstallerFilesTest, OpenReadOverwriteAndSizes)
{
    const std::string path = folder / "data.bin";
    InstallerFile file;
    const InstallerStatus missing = file.Open(path);
    EXPECT_EQ(missing.code, ERROR);
    EXPECT_EQ(missing.category, 108u);
    EXPECT_EQ(missing.message, "<CouldntOpenFile" + path + "> <ContactTechSupport> (InstallerFile::Open)");
    EXPECT_FALSE(file.IsOpen());
    // The null buffer does no harm, as a holder that is not open answers before it reads.
    EXPECT_EQ(file.Read(1, nullptr).message, "<CouldntOpenFile> <ContactTechSupport> (InstallerFile::Read)");

    WriteFile(path, "hello world");
    ASSERT_EQ(file.Open(path).code, SUCCESS); // a failed open leaves the holder free
    // The same path is refused too: the check is whether the holder is in use, not which file it
    // has.
    EXPECT_EQ(file.Open(path).message,
              "<File" + path + "AlreadyOpenedAs" + path + "> <ContactTechSupport> (InstallerFile::Open)");
    uint32_t size = 0;
    EXPECT_EQ(file.GetFileSize(size).code, SUCCESS);
    EXPECT_EQ(size, 11u);
    char buffer[5] = {};
    EXPECT_EQ(file.Read(5, buffer).code, SUCCESS);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    // Reading and writing share one position: after 5 bytes were read, this turns "hello world"
    // into "hello___rld". That is why the cut to 4 bytes below leaves "hell".
    EXPECT_EQ(file.Overwrite(3, "___").code, SUCCESS);
    // The position is now 8 of 11, so 3 bytes are left and a request for 100 has to fail.
    const InstallerStatus past = file.Read(100, buffer);
    EXPECT_EQ(past.code, ERROR);
    EXPECT_EQ(past.category, 102u);
    EXPECT_EQ(past.detail, path);
    EXPECT_EQ(file.Resize(4).code, SUCCESS);
    EXPECT_EQ(file.Close().code, SUCCESS);
    EXPECT_EQ(ReadFile(path), "hell");

    EXPECT_TRUE(InstallerFileExists(path));
    EXPECT_FALSE(InstallerFileExists(folder.Path().string()));
    ByteBuffer whole;
    WriteFile(path, "whole file");
    EXPECT_EQ(ReadWholeFile(path, whole).code, SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(whole.data), whole.size), "whole file");
    // The buffer still has the content of the previous call; the failed open must be reported all
    // the same.
    EXPECT_EQ(ReadWholeFile(folder / "absent", whole).code, ERROR);
}

TEST_F(InstallerFilesTest, CreateEmptiesAndMakesFolders)
{
    const std::string path = folder / "a/b/new.txt";
    InstallerFile file;
    // Neither a nor a/b exists yet, so the creation has to make both.
    ASSERT_EQ(file.Create(path).code, SUCCESS);
    EXPECT_EQ(file.Overwrite(4, "data").code, SUCCESS);
    file.Close();
    EXPECT_EQ(ReadFile(path), "data");
    // Creating over an existing file succeeds and drops its "data".
    ASSERT_EQ(file.Create(path).code, SUCCESS);
    file.Close();
    EXPECT_EQ(ReadFile(path), "");
    // Creations that work at the first attempt must not bother the elevated agent.
    EXPECT_EQ(Agent::Admin::GetCommandCount(), 0u);
}

// A symbolic link at the path is never created over, so its target keeps its bytes.
TEST_F(InstallerFilesTest, CreateRefusesASymbolicLink)
{
    const std::string target = folder / "target.txt";
    WriteFile(target, "precious");
    const std::string link = folder / "link.txt";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    const std::string dangling = folder / "dangling.txt";
    ASSERT_EQ(::symlink((folder / "nowhere.txt").c_str(), dangling.c_str()), 0);

    // With this answer the repair steps neither end the creation nor retry it, so the plain
    // creation error comes back.
    Agent::Admin::SetCommandResult(Agent::Admin::kResultFailed);
    InstallerFile file;
    EXPECT_EQ(file.Create(link).message,
              "<CouldntCreateFile" + link + "> <ContactTechSupport> (InstallerFile::Create)");
    EXPECT_EQ(ReadFile(target), "precious");
    EXPECT_EQ(file.Create(dangling).code, ERROR);
    struct stat st;
    // Creating through the dangling link would have made its target, so the target must still be
    // missing.
    EXPECT_NE(::stat((folder / "nowhere.txt").c_str(), &st), 0);
}

// Creations that fail even for root: a folder at the path (the path exists, so the file's
// permissions are repaired first) and a name over 255 bytes (only the folder's).
TEST_F(InstallerFilesTest, CreateEscalatesThroughTheElevatedAgent)
{
    ASSERT_EQ(::mkdir((folder / "folder").c_str(), 0755), 0);
    const std::string existing = folder / "folder";
    // 300 characters are more than a file name may have, so nothing exists at this path and no
    // repair can make the creation work.
    const std::string tooLong = folder / std::string(300, 'n');
    // One creation: the agent's answer, then the expected status, interface error code and number
    // of commands sent. Answer 3 on the existing folder costs two commands, the file's repair and
    // then the folder's; the long name skips the first and costs one.
    struct Case {
        const std::string* path;
        int answer;
        uint32_t code;
        const char* message; // null: the creation error
        int32_t errorCode;
        uint32_t commands;
    } cases[] = {
        {&existing, 1, CANCEL, "Elevation canceled", 2160, 1},
        {&existing, 2, ERROR, "SecondLogon disabled", 2601, 1},
        {&existing, 3, ERROR, nullptr, 0, 2},
        {&existing, 4, ERROR, nullptr, 0, 2},
        {&tooLong, 1, CANCEL, "Elevation canceled", 2160, 1},
        {&tooLong, 2, ERROR, "SecondLogon Disabled", 2601, 1},
        {&tooLong, 3, ERROR, nullptr, 0, 1},
        {&tooLong, 4, ERROR, nullptr, 0, 1},
    };
    for (const Case& c : cases) {
        // Run again for each case, so the command count, failed flag and error code start from
        // zero.
        SetUp();
        Agent::Admin::SetCommandResult(c.answer);
        InstallerFile file;
        const InstallerStatus status = file.Create(*c.path);
        // The last six characters, "folder" or "nnnnnn", are enough to tell the two paths apart in
        // a failure report.
        SCOPED_TRACE(std::to_string(c.answer) + " " + c.path->substr(c.path->size() - 6));
        EXPECT_EQ(status.code, c.code);
        if (c.message) {
            EXPECT_EQ(status.message, c.message);
            // An ended elevation fails the whole install, while an ordinary creation error leaves
            // that to the caller.
            EXPECT_TRUE(InstallerEngine::Instance().IsFailed());
        } else {
            EXPECT_EQ(status.message, "<CouldntCreateFile" + *c.path + "> <ContactTechSupport> (InstallerFile::Create)");
            EXPECT_EQ(status.category, 108u);
            EXPECT_FALSE(InstallerEngine::Instance().IsFailed());
        }
        EXPECT_EQ(GetInstallerErrorCode(), c.errorCode);
        EXPECT_EQ(Agent::Admin::GetCommandCount(), c.commands);
        // A failed creation must not leave the holder marked as open.
        EXPECT_FALSE(file.IsOpen());
    }
}

TEST_F(InstallerFilesTest, ArchiveHolders)
{
    const std::string tome = folder / "tome.tsr";
    ASSERT_TRUE(InstallerTest::MakeArchive(tome, {{"InstallCD\\ALL\\a.txt", "alpha"}, {"b.txt", "beta"}}));
    EXPECT_EQ(GetFileNameForArchiveHandle(0), "<any>");
    {
        TSRArchive archive;
        const InstallerStatus status = archive.Open(folder / "missing.tsr", 2000, 0);
        EXPECT_EQ(status.category, 108u);
        EXPECT_NE(status.message.find("(TSRArchive::Open)"), std::string::npos);
        EXPECT_FALSE(archive.FileExists());
        // The same holder is used again after the failed open, which must have left it free.
        ASSERT_EQ(archive.Open(tome, 2000, 0).code, SUCCESS);
        EXPECT_EQ(archive.Name(), tome);
        const InstallerStatus twice = archive.Open(tome, 2000, 0);
        EXPECT_EQ(twice.message,
                  "<File" + tome + "AlreadyOpenedAs" + tome + "> <ContactTechSupport> (TSRArchive::Open)");
        EXPECT_TRUE(archive.IsOpen());

        TSRFile file;
        ASSERT_EQ(TSRFile::Open(file, "InstallCD\\ALL\\a.txt", archive.Handle()).code, SUCCESS);
        EXPECT_TRUE(file.IsOpen());
        EXPECT_EQ(TSRFile::GetFileName(file), "InstallCD\\ALL\\a.txt");
        EXPECT_EQ(TSRFile::GetArchiveName(file), tome);
        TSRFile::Close(file);
        // Closing the file also forgets its archive, although the archive itself is still open.
        EXPECT_EQ(TSRFile::GetArchiveName(file), "<unknown>");

        // Over every open archive (handle 0).
        ASSERT_EQ(TSRFile::Open(file, "b.txt", 0).code, SUCCESS);
        // The holder still has b.txt open. Open closes it before looking for c.txt, so the failure
        // leaves the holder empty.
        const InstallerStatus absent = TSRFile::Open(file, "c.txt", archive.Handle());
        EXPECT_EQ(absent.category, 108u);
        EXPECT_NE(absent.message.find("(TSRFile::OpenFromArchive)"), std::string::npos);
        EXPECT_FALSE(file.IsOpen());

        // Kept aside because Close sets the holder's handle to zero, and zero would be reported as
        // "<any>".
        const uint64_t handle = archive.Handle();
        EXPECT_EQ(archive.Close().code, SUCCESS);
        EXPECT_FALSE(archive.IsOpen());
        EXPECT_EQ(GetFileNameForArchiveHandle(handle), "<unknown>");
    }
    TSRArchive notArchive;
    WriteFile(folder / "plain.txt", "not an archive");
    // The file is there but is no archive, so the open fails while FileExists answers true, unlike
    // for the missing archive above.
    EXPECT_EQ(notArchive.Open(folder / "plain.txt", 0, 0).code, ERROR);
    EXPECT_TRUE(notArchive.FileExists());
}

} // namespace
