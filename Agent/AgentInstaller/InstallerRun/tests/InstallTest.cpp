// installer-run install: whole runs of the engine with their exit codes, logs and progress.
#include "InstallerRunSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using InstallerRunSupport::Result;
using InstallerTest::ReadFile;
using InstallerTest::WriteFile;

// The smallest script that passes as a complete install: one target holding one log message and no
// files, so a test that uses it fails only for the setting it changes.
constexpr const char* kScript = "<install><target location=\"user\"><log message=\"x\"/></target></install>";

bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Runs the whole engine inside the temporary folder. The members game, productData and os are
// inputs that Command reads on each call, so a test sets them and then calls Install or
// InstallAndCancel. A change stays in force for later runs of the same test, while googletest
// builds a new fixture for the next one.
class InstallTest : public InstallerRunSupport::Harness {
protected:
    void SetUp() override
    {
        // Command points HOME and the two XDG variables into these folders, which keeps a run away
        // from the real user's files.
        for (const char* name : {"src", "home", "data", "config"})
            mkdir((folder / name).c_str(), 0755);
        game = folder / "game";
        // A run is refused without a supported system version, as SystemRequirements shows with
        // empty data, so the default names 10.5, which the default os of 10.6.8 meets.
        productData = "MacOS_SupportedOS 10,5\n";
    }

    // The configuration and the environment of one run; extra words go after "install".
    std::vector<std::string> Command(const std::string& script, const std::vector<std::string>& before,
                                     const std::vector<std::string>& after)
    {
        // Each run starts with fresh logs.
        unlink((folder / "install.log").c_str());
        unlink((folder / "messages.log").c_str());
        WriteFile(folder / "src/InstallerFileList.xml", script);
        WriteFile(folder / "pd.txt", productData);
        // The two logs are set in different ways, install_log by its own key and the message log
        // as parameter 6, and the tests read them separately because they hold different lines.
        WriteFile(folder / "run.cfg", "source " + (folder / "src") + "\ninstall_folder " + game + "\ninstall_log " +
                                          (folder / "install.log") + "\nparam.6 " + (folder / "messages.log") +
                                          "\nproduct_data " + (folder / "pd.txt") + "\n");
        // The list is for env: words of the form NAME=value become the environment, and the first
        // word without an equals sign, here the program's path, is what env starts. The variables
        // must therefore come first.
        std::vector<std::string> args = {"HOME=" + (folder / "home"), "XDG_DATA_HOME=" + (folder / "data"),
                                         "XDG_CONFIG_HOME=" + (folder / "config"), "VANTRELL_OS_VERSION=" + os,
                                         INSTALLER_RUN, "--config", folder / "run.cfg"};
        args.insert(args.end(), before.begin(), before.end());
        args.push_back("install");
        args.insert(args.end(), after.begin(), after.end());
        return args;
    }
    // Goes through Harness::Run and returns once the run has ended, with both output streams.
    // Settings such as --param belong in before, while options of the install command such as
    // --trace belong in after.
    Result Install(const std::string& script, const std::vector<std::string>& before = {},
                   const std::vector<std::string>& after = {})
    {
        return Run("/usr/bin/env", Command(script, before, after));
    }

    // Runs with --hold-at and sends SIGTERM once the run reports that it is held.
    Result InstallAndCancel(const std::string& script, const char* at)
    {
        // Harness::Run can't serve here, because std::system gives no process id to signal and
        // returns only at the end. The arguments are made before the fork, so the log and
        // configuration files are ready when the child starts.
        const std::vector<std::string> args = Command(script, {}, {"--hold-at", at});
        int out[2];
        EXPECT_EQ(pipe(out), 0);
        // The child becomes env, and env then becomes installer-run in the same process, so the
        // signal sent to this id reaches the installer itself.
        const pid_t child = fork();
        if (child == 0) {
            // Only standard output goes into the pipe. Standard error stays that of the test
            // program, so err is empty in the result.
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>("/usr/bin/env"));
            // The pointers borrow the strings of args, which the child has as its own copy and
            // keeps until execv replaces it.
            for (const auto& arg : args)
                argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            execv("/usr/bin/env", argv.data());
            // Reached only when execv fails. _exit skips the exit handlers and buffers copied from
            // the test program, and 127 is the shell's status for a command that can't be run.
            _exit(127);
        }
        // The parent must give up its own write end, or read would never report the end of the
        // output after the child exits.
        close(out[1]);
        Result result;
        char buffer[4096];
        bool signalled = false;
        for (;;) {
            const ssize_t got = read(out[0], buffer, sizeof buffer);
            if (got <= 0)
                break;
            result.out.append(buffer, static_cast<size_t>(got));
            // The search covers the text gathered so far, since "held at" may be split between two
            // reads. The flag limits the run to one signal even though the words stay in the text.
            if (!signalled && Has(result.out, "held at")) {
                signalled = true;
                kill(child, SIGTERM);
            }
        }
        close(out[0]);
        int status = 0;
        waitpid(child, &status, 0);
        // A child killed by the signal gives -1, so an expected exit code of 2 also proves that
        // the program caught SIGTERM and ended by itself.
        result.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // Without this a run that was never held could pass as one that ignored the cancel.
        EXPECT_TRUE(signalled);
        return result;
    }

    std::string InstallLog() { return ReadFile(folder / "install.log"); }
    std::string MessageLog() { return ReadFile(folder / "messages.log"); }

    // The install folder written to the next run's configuration. SetUp doesn't create it.
    std::string game;
    std::string productData;
    // The system version the run is told through its environment, so results don't depend on the
    // machine running the test.
    std::string os = "10.6.8";
};

TEST_F(InstallTest, SimpleRunSucceedsWithRisingProgress)
{
    const Result result = Install(kScript, {}, {"--trace"});
    ASSERT_EQ(result.exit, 0) << result.out << result.err;
    // No localization table is configured, so a message appears as its key in angle brackets with
    // the arguments already filled in, here the folder between "To" and "On".
    EXPECT_TRUE(Has(InstallLog(), "<InstallingInstallerTo" + game + "On")) << InstallLog();
    EXPECT_TRUE(Has(InstallLog(), "<InstallSuccessful>"));
    EXPECT_TRUE(Has(MessageLog(), "MESSAGE: <InstallSuccessful>"));
    std::vector<double> values;
    size_t at = 0;
    // The word "progress " is 9 characters long, so the number starts at at + 9. Moving on by the
    // same 9 keeps the next search from finding the same line again.
    while ((at = result.out.find("progress ", at)) != std::string::npos) {
        values.push_back(std::strtod(result.out.c_str() + at + 9, nullptr));
        at += 9;
    }
    ASSERT_FALSE(values.empty());
    // Equal neighbours are allowed; only a step backwards fails.
    for (size_t i = 1; i < values.size(); ++i)
        EXPECT_GE(values[i], values[i - 1]);
    EXPECT_EQ(values.back(), 1.0);
}

TEST_F(InstallTest, FlunkOnAnOption)
{
    const std::string script = "<install><if true_condition=\"Broken\"><flunk message=\"broken here\"/></if></install>";
    // Parameter 5 holds a comma-separated list of options. "Other,Broken" sets Broken, so the
    // block is taken and the flunk ends the run with 1; with "Other" alone the same script
    // succeeds.
    const Result flunked = Install(script, {"--param", "5=Other,Broken"});
    EXPECT_EQ(flunked.exit, 1);
    EXPECT_TRUE(Has(flunked.out, "ERROR: broken here")) << flunked.out;
    EXPECT_FALSE(Has(MessageLog(), "InstallSuccessful"));
    EXPECT_EQ(Install(script, {"--param", "5=Other"}).exit, 0);
}

TEST_F(InstallTest, NonDestructiveRunEndsCanceled)
{
    // Parameter 7 asks for a non-destructive run. It does its work, undoes it and exits with 2,
    // the code of a canceled run, and the message log must not claim success.
    const Result result = Install(kScript, {"--param", "7=1"});
    EXPECT_EQ(result.exit, 2);
    EXPECT_TRUE(Has(result.out, "Installation completed successfully in non-destructive mode. All changes have been undone."));
    EXPECT_FALSE(Has(MessageLog(), "InstallSuccessful")) << MessageLog();
}

TEST_F(InstallTest, CancelAtTheStartOfExecute)
{
    // At 0.02 the run can still be stopped, so the signal must end it with 2 and leave the cancel
    // message in both logs.
    const Result result = InstallAndCancel(kScript, "0.02");
    EXPECT_EQ(result.exit, 2) << result.out;
    EXPECT_TRUE(Has(InstallLog(), "<InstallCanceled>")) << InstallLog();
    EXPECT_FALSE(Has(InstallLog(), "InstallSuccessful"));
    EXPECT_FALSE(Has(MessageLog(), "InstallSuccessful"));
    EXPECT_TRUE(Has(MessageLog(), "CANCEL: <InstallCanceled>")) << MessageLog();
}

TEST_F(InstallTest, CancelDuringTheCommitIsIgnored)
{
    // At 0.98 the commit has begun and the signal must have no effect: the exit code is 0 and
    // success is logged.
    const Result result = InstallAndCancel(kScript, "0.98");
    EXPECT_EQ(result.exit, 0) << result.out;
    EXPECT_TRUE(Has(MessageLog(), "InstallSuccessful"));
}

TEST_F(InstallTest, InstallFolderChecks)
{
    game = "/usr/vantrell-test-game";
    Result result = Install(kScript);
    EXPECT_EQ(result.exit, 1);
    EXPECT_TRUE(Has(result.out, "ERROR: <CannotInstallInSystemDirectory>")) << result.out;

    // The valid folder comes back first, so that the next refusal can only be about disk space.
    game = folder / "game";
    // This number fits an unsigned 64-bit value, whose maximum is about 18.4e18, but not a signed
    // one, whose maximum is about 9.2e18. Read as signed it could wrap and let the run through.
    productData += "RequiredSpace 18000000000000000000\n";
    result = Install(kScript);
    EXPECT_EQ(result.exit, 1);
    EXPECT_TRUE(Has(result.out, "<CertainDiskHas")) << result.out;

    // The data is replaced and not extended, which drops the huge requirement. A value that is no
    // plain number is logged and doesn't stop the run.
    productData = "MacOS_SupportedOS 10,5\nRequiredSpace 1.5GB\n";
    result = Install(kScript);
    EXPECT_EQ(result.exit, 0) << result.out;
    EXPECT_TRUE(Has(InstallLog(), "\"RequiredSpace\" is \"1.5GB\", not a number of bytes")) << InstallLog();
}

TEST_F(InstallTest, SystemRequirements)
{
    struct Case {
        const char* os;
        const char* data;
        int exit;
        const char* code;
    };
    // With "10,5:10,6,3" version 10.6.2 is refused although it is above 10.5, while 10.7.0 passes.
    // Empty data refuses the run too. An unmet memory suggestion changes only the reported code,
    // to 2512, and the exit code stays 0.
    const Case cases[] = {
        {"10.6.2", "MacOS_SupportedOS 10,5:10,6,3\n", 1, "error code 2511"},
        {"10.7.0", "MacOS_SupportedOS 10,5:10,6,3\n", 0, "error code 0"},
        {"10.6.8", "", 1, "error code 2511"},
        {"10.6.8", "MacOS_SupportedOS 10,5\nMacOS_SuggestedRAM 2000000000\n", 0, "error code 2512"},
    };
    for (const auto& c : cases) {
        os = c.os;
        productData = c.data;
        const Result result = Install(kScript);
        EXPECT_EQ(result.exit, c.exit) << c.os << " " << c.data << result.out;
        EXPECT_TRUE(Has(result.out, c.code)) << c.os << " " << c.data << result.out;
    }
}

TEST_F(InstallTest, DesktopLinkIsCheckedAndMadeAsTheUser)
{
    const std::string desktop = folder / "home/Desktop";
    mkdir(desktop.c_str(), 0755);
    struct Case {
        const char* name;
        std::string target;
        bool made;
    };
    // A link is made only for a plain name with a target inside the game folder. "../Evil" would
    // land outside the desktop, and the target of "Up" begins with the game folder's path but
    // leaves it through "..", so comparing prefixes alone would not catch it.
    const Case cases[] = {
        {"Game", game + "/Game.app", true},
        {"../Evil", game + "/Game.app", false},
        {"Other", folder / "elsewhere", false},
        {"Up", game + "/../elsewhere", false},
    };
    for (const auto& c : cases) {
        const Result result = Install(kScript, {"--param", "38=USER", "--param", std::string("39=") + c.name, "--param",
                                                "41=" + c.target});
        EXPECT_EQ(result.exit, 0) << result.out;
        struct stat info {};
        const std::string link = desktop + "/" + c.name;
        // lstat looks at the link itself and not its target, which matters because nothing creates
        // Game.app and the link dangles. For "../Evil" the path leads to the home folder, where no
        // link may appear either.
        EXPECT_EQ(lstat(link.c_str(), &info) == 0 && S_ISLNK(info.st_mode), c.made) << c.name;
        if (!c.made) {
            EXPECT_TRUE(Has(InstallLog(), "desktop link")) << c.name;
        }
    }
    // An entry of that name that is not a link stays as it was.
    WriteFile(desktop + "/Kept", "mine");
    // The refusal to replace the file is only logged, and the install still succeeds.
    EXPECT_EQ(Install(kScript, {"--param", "38=all", "--param", "39=Kept", "--param", "41=" + game + "/x"}).exit, 0);
    EXPECT_EQ(ReadFile(desktop + "/Kept"), "mine");
    EXPECT_TRUE(Has(InstallLog(), "is not a link"));
}

} // namespace
