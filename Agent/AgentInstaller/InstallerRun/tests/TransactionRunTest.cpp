// installer-run install over the install transaction: a failed, a canceled and a plain run of
// one two-pass script against the same tree.
#include "InstallerRunSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>

namespace {

using InstallerRunSupport::Result;
using InstallerTest::ReadFile;
using InstallerTest::WriteFile;
namespace fs = std::filesystem;

constexpr const char* kScript = "<install>"
                                "<pass><target location=\"user\">"
                                "<create_folder path=\"A\\B\"/>"
                                "<delete path=\"old.txt\"/>"
                                "<delete type=\"recursive_folder\" path=\"tree\"/>"
                                "<create_folder path=\"wipe\" conflict=\"replace\"/>"
                                "</target></pass>"
                                "<pass><target location=\"user\"><create_folder path=\"A\\C\"/></target></pass>"
                                "</install>";

class TransactionRunTest : public InstallerRunSupport::Harness {
protected:
    void SetUp() override
    {
        for (const char* name : {"src", "home", "data", "config", "game/tree/sub", "game/wipe/in"})
            fs::create_directories(folder / name);
        WriteFile(folder / "game/old.txt", "old");
        WriteFile(folder / "game/keep", "keep");
        WriteFile(folder / "game/tree/sub/t", "t");
        WriteFile(folder / "game/wipe/in/w", "w");
        WriteFile(folder / "src/InstallerFileList.xml", kScript);
        WriteFile(folder / "pd.txt", "MacOS_SupportedOS 10,5\n");
        WriteFile(folder / "run.cfg", "source " + (folder / "src") + "\ninstall_folder " + (folder / "game") +
                                          "/\nproduct_data " + (folder / "pd.txt") + "\n");
    }
    Result Install(const std::vector<std::string>& before)
    {
        std::vector<std::string> args = {"HOME=" + (folder / "home"), "XDG_DATA_HOME=" + (folder / "data"),
                                         "XDG_CONFIG_HOME=" + (folder / "config"), "VANTRELL_OS_VERSION=10.14",
                                         INSTALLER_RUN, "--config", folder / "run.cfg"};
        args.insert(args.end(), before.begin(), before.end());
        args.push_back("install");
        return Run("/usr/bin/env", args);
    }
    // Paths with type, mode and bytes beneath the install folder.
    std::string Snapshot()
    {
        std::vector<std::string> lines;
        const fs::path root = folder.Path() / "game";
        for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
            struct stat info {};
            lstat(it->path().c_str(), &info);
            std::string line = fs::relative(it->path(), root).string() + " " + std::to_string(info.st_mode & 07777);
            if (S_ISREG(info.st_mode))
                line += " " + ReadFile(it->path().string());
            lines.push_back(line);
        }
        std::sort(lines.begin(), lines.end());
        std::string text;
        for (const std::string& line : lines)
            text += line + "\n";
        return text;
    }
};

TEST_F(TransactionRunTest, FailedAndCanceledRunsChangeNothingAndAPlainRunCommits)
{
    const std::string before = Snapshot();

    const Result canceled = Install({"--param", "7=1"});
    EXPECT_EQ(canceled.exit, 2) << canceled.out << canceled.err;
    EXPECT_EQ(Snapshot(), before);

    // A move in the middle of the commit fails: everything moved so far goes back.
    const Result failed = Install({"--fail-move", "*/B.temp"});
    EXPECT_EQ(failed.exit, 1) << failed.out << failed.err;
    EXPECT_NE(failed.out.find("ConflictManager: commit rolled back"), std::string::npos) << failed.out;
    EXPECT_EQ(Snapshot(), before);

    const Result plain = Install({});
    EXPECT_EQ(plain.exit, 0) << plain.out << plain.err;
    EXPECT_EQ(Snapshot(), "A 493\nA/B 493\nA/C 493\nkeep 420 keep\nwipe 493\n");
}

TEST_F(TransactionRunTest, ScriptPathsStayBeneathTheInstallFolder)
{
    WriteFile(folder / "src/InstallerFileList.xml",
              "<install><pass><target location=\"user\"><create_folder path=\"..\\outside\"/></target></pass></install>");
    const std::string before = Snapshot();
    const Result run = Install({});
    EXPECT_EQ(run.exit, 1);
    EXPECT_NE(run.out.find("lies outside the install folders"), std::string::npos) << run.out;
    EXPECT_EQ(Snapshot(), before);
    EXPECT_FALSE(fs::exists(folder.Path() / "outside"));
}

} // namespace
