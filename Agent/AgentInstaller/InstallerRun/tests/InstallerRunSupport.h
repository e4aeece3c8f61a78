/*
 * Runs a program through the shell and hands back its exit code and both output streams as a
 * Result. Test fixtures derive from Harness, which gives each test its own temporary folder. Run
 * quotes each word, sends the streams to two files in that folder and reads them back once the
 * program has ended. A second Run overwrites those files, so earlier output survives only in its
 * Result.
 */
#pragma once
// Runs installer-run (and reference programs) with their output in files of a temporary folder.
#include "../../Source/ScriptModel/tests/InstallerTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/wait.h>
#include <vector>

namespace InstallerRunSupport {

using InstallerTest::ReadFile;
using InstallerTest::TempFolder;
using InstallerTest::WriteFile;

struct Result {
    // Stays -1 when the program did not exit normally, for example when a signal ended it.
    int exit = -1;
    std::string out;
    std::string err;
};

// Nothing is special to the shell within single quotes except the quote itself, so that one is
// closed, escaped and reopened: a'b becomes 'a'\''b'.
inline std::string Quote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

class Harness : public ::testing::Test {
protected:
    Result Run(const std::string& program, const std::vector<std::string>& args)
    {
        std::string command = Quote(program);
        for (const std::string& arg : args)
            command += " " + Quote(arg);
        const std::string out = folder / "stdout", err = folder / "stderr";
        command += " >" + Quote(out) + " 2>" + Quote(err);
        const int status = std::system(command.c_str());
        Result result;
        // The status from std::system is in the form of waitpid and must be unpacked; a program
        // that exits with 1 would otherwise read as 256 on common systems.
        result.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.out = ReadFile(out);
        result.err = ReadFile(err);
        return result;
    }
    Result InstallerRun(const std::vector<std::string>& args) { return Run(INSTALLER_RUN, args); }

    TempFolder folder;
};

} // namespace InstallerRunSupport
