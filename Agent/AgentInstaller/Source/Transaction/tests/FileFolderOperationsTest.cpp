/*
 * Runs installer operations through the stages an install takes them through, against a small real
 * folder tree, and compares the status each one ends with. One test feeds a table of attribute
 * lists through creation, validation, disk-space calculation and conflict check. The other follows
 * a single operation to its postflight step, before and after a file is committed through
 * ConflictManager. Both lean on the ConflictManager and InstallerState singletons, so the fixture
 * resets them before and after each test.
 */
#include "Engine/InstallerState.h"
#include "Operations/Operations.h"
#include "ScriptModel/tests/InstallerTestSupport.h"
#include "Transaction/ConflictManager.h"

#include <gtest/gtest.h>

namespace {

using InstallerTest::TempFolder;
using InstallerTest::WriteFile;
namespace fs = std::filesystem;

class FileFolderOperationsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ConflictManager::Reset();
        InstallerState& state = InstallerState::Instance();
        state.Reset();
        state.installPath = install.Path().string();
        state.targetPath = install.Path().string() + "/";
        state.passNumber = 1;
        fs::create_directories(install / "full");
        WriteFile(install / "full/f", "f");
        fs::create_directories(install / "empty");
    }
    void TearDown() override
    {
        ConflictManager::Reset();
        InstallerState::Instance().Reset();
    }
    // Stops at the first stage that reports a failure and returns that status, so a table row can
    // expect an error without naming the stage it comes from. When nothing fails earlier, the
    // status of ConflictCheck is the result.
    InstallerStatus Check(InstallerStatus (*create)(OperationPtr&, const char**), std::vector<const char*> attributes)
    {
        // Create gets a flat list of name, value, name, value with a null at the end. The vector
        // is taken by value, so the terminator never lands in the caller's table.
        attributes.push_back(nullptr);
        OperationPtr op;
        const InstallerStatus made = create(op, attributes.data());
        if (made.IsFailure())
            return made;
        const InstallerStatus valid = op->Validate();
        if (valid.IsFailure())
            return valid;
        (void)op->CalculateDiskSpaceAndInstallDuration();
        // Written only after creation and validation pass; when a call fails earlier, the value of
        // a previous call stays here.
        lastDiskSpace = op->diskSpace;
        return op->ConflictCheck();
    }

    TempFolder install;
    uint64_t lastDiskSpace = 0;
};

TEST_F(FileFolderOperationsTest, ElementsAcrossTheirCases)
{
    // Several rows differ only in "optional": deleting the non-empty folder "full" gives ERROR
    // with category 103, and the same row with optional set to 1 gives SUCCESS.
    struct Case {
        const char* what;
        InstallerStatus (*create)(OperationPtr&, const char**);
        std::vector<const char*> attributes;
        uint32_t code;
        uint32_t category;
        const char* contains;
    } cases[] = {
        {"pad 4000", PadInstallSize::Create, {"megabytes", "4000"}, SUCCESS, kInstallerNoCategory, ""},
        {"pad 4001", PadInstallSize::Create, {"megabytes", "4001"}, ERROR, 111, "too large"},
        {"pad -1", PadInstallSize::Create, {"megabytes", "-1"}, ERROR, 111, "too large"},
        {"pad none", PadInstallSize::Create, {}, ERROR, 111, "too large"},
        {"delete file no path", DeleteFile::Create, {}, ERROR, 111, "Path not specified"},
        {"delete non-empty folder", DeleteFile::Create, {"type", "folder", "path", "full"}, ERROR, 103, "not empty"},
        {"delete non-empty folder, optional", DeleteFile::Create, {"type", "folder", "path", "full", "optional", "1"},
         SUCCESS, kInstallerNoCategory, ""},
        {"delete empty folder", DeleteFile::Create, {"type", "folder", "path", "empty"}, SUCCESS, kInstallerNoCategory, ""},
        {"delete with warning", DeleteFile::Create, {"path", "full/f", "warning", "careful"}, WARNING, 100, "careful"},
        {"optional file delete of a folder", DeleteFile::Create, {"path", "full", "optional", "1"}, SUCCESS,
         kInstallerNoCategory, ""},
        {"bad delete type", DeleteFile::Create, {"type", "tree"}, ERROR, 111, "Unrecognized delete type"},
        {"folder over a file", CreateFolder::Create, {"path", "full/f"}, ERROR, 100, "AlreadyExists"},
        {"folder over a file, optional", CreateFolder::Create, {"path", "full/f", "optional", "1"}, SUCCESS,
         kInstallerNoCategory, ""},
        {"must_exist present file", MustExist::Create, {"path", "full/f", "type", "file"}, SUCCESS, kInstallerNoCategory, ""},
        {"must_exist absent file", MustExist::Create, {"path", "full/none", "type", "file"}, ERROR, 108, "RequiredFile"},
        {"must_exist file is a folder", MustExist::Create, {"path", "full", "type", "file", "warning", "w", "error", "e"},
         ERROR, 111, "e"},
        {"must_exist folder, warning", MustExist::Create, {"path", "nothing", "type", "folder", "error", "e", "warning", "w"},
         WARNING, 111, "w"}, // assignment keeps the category of the earlier error
        {"must_exist no type", MustExist::Create, {"path", "full"}, ERROR, 111, "Type not specified"},
        {"must_exist ..", MustExist::Create, {"path", "..\\x", "type", "file"}, ERROR, 111, "lies outside"},
        {"option message with normal uninstall", CreateFolder::Create, {"path", "x", "option_message", "m"}, ERROR, 0, ""},
    };
    for (const Case& c : cases) {
        // Rows share one ConflictManager, so what one row registered has to go before the next
        // row's conflict check.
        ConflictManager::Reset();
        const InstallerStatus status = Check(c.create, c.attributes);
        EXPECT_EQ(status.code, c.code) << c.what << ": " << status.message;
        // A category of 0 in the table means it is not compared; the option_message row uses this.
        if (c.category != 0) {
            EXPECT_EQ(status.category, c.category) << c.what;
        }
        // An empty "contains" is found at position 0 of any message, so those rows put no demand
        // on the text.
        EXPECT_NE(status.message.find(c.contains), std::string::npos) << c.what << ": " << status.message;
    }
    // Repeated because later rows of the loop may have overwritten lastDiskSpace. The expected
    // 4000 * 1048576 = 4194304000 bytes exceeds a signed 32-bit int, hence the ull factors.
    EXPECT_EQ(Check(PadInstallSize::Create, {"megabytes", "4000"}).code, SUCCESS);
    EXPECT_EQ(lastDiskSpace, 4000ull * 1048576ull);
    // The optional file delete of a folder registered nothing.
    EXPECT_FALSE(ConflictManager::IsChangedInLaterPass(0, install / "full"));
}

TEST_F(FileFolderOperationsTest, LaunchOnShutdownRecordsOnlyCommittedFiles)
{
    const char* attributes[] = {"path", "tool", nullptr};
    OperationPtr op;
    ASSERT_EQ(LaunchOnShutdown::Create(op, attributes).code, SUCCESS);
    // Validation has to pass while "tool" is still absent; the file is looked for at postflight.
    ASSERT_EQ(op->Validate().code, SUCCESS);
    // Written straight to the disk, without ConflictManager, so the file exists but the run has no
    // record of committing it.
    WriteFile(install / "tool", "#!/bin/sh\n");
    const InstallerStatus foreign = op->Postflight();
    EXPECT_EQ(foreign.code, WARNING);
    EXPECT_NE(foreign.message.find("was not installed by this run"), std::string::npos) << foreign.message;
    EXPECT_TRUE(InstallerState::Instance().patchFilePath.empty());

    // The same name committed by the run is recorded with its MD5.
    ASSERT_EQ(ConflictManager::AddFile(1, install / "tool", &UninstallInfo::NormalRecord(), ConflictResolution::ReplaceOwned(),
                                       false)
                  .code,
              SUCCESS);
    InstallerStatusList errors;
    // Staging comes first, then the commit. The test puts no bytes of its own into the staged
    // file, so the MD5 below belongs to the committed file and not to the script text written
    // earlier.
    ASSERT_EQ(ConflictManager::CreateAllObjects(errors).code, SUCCESS);
    ASSERT_TRUE(ConflictManager::ResolveConflicts(errors));
    // The same operation object now succeeds, which shows that postflight consults the commit
    // records at the time of the call.
    EXPECT_EQ(op->Postflight().code, SUCCESS);
    EXPECT_EQ(InstallerState::Instance().patchFilePath, install / "tool");
    EXPECT_EQ(InstallerState::Instance().patchFileMd5, "d41d8cd98f00b204e9800998ecf8427e");
    InstallerState::Instance().SetPatchFilePath(nullptr);
}

} // namespace
