/*
 * Sends the log files of the test program to a fresh temporary folder and reads them back. A
 * global test environment, registered during static initialisation, makes sure the folder exists
 * before the tests run, and after them flushes the logs and deletes it. The folder is made once,
 * by whichever call comes first, and its path is empty when it could not be created.
 */
#include "AgentLogTestSupport.h"

#include "Agent/Core/AgentLog.h"
#include "System/Log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

class LogFolderEnvironment : public ::testing::Environment {
public:
    void SetUp() override { AgentLogTestFolder(); }
    void TearDown() override
    {
        // Flushing comes first, while the folder that holds the files still exists.
        FlushAgentLogs();
        std::system(("rm -rf '" + AgentLogTestFolder() + "'").c_str());
    }
};

// The test framework takes ownership of the environment and deletes it, so it must not be deleted
// here.
const ::testing::Environment* const g_logFolderEnvironment =
    ::testing::AddGlobalTestEnvironment(new LogFolderEnvironment);

} // namespace

const std::string& AgentLogTestFolder()
{
    static const std::string folder = [] {
        char pattern[] = "/tmp/vantrell-agentlog-XXXXXX";
        const char* made = mkdtemp(pattern);
        std::string path = made != nullptr ? std::string(made) + "/" : std::string();
        if (!path.empty())
            Vantrell::Log::SetOption(0, Vantrell::Log::kOptionDirectory, reinterpret_cast<intptr_t>(path.c_str()));
        return path;
    }();
    return folder;
}

std::string ReadAgentLog(const char* fileName)
{
    char name[kAgentLogNameSize];
    BuildLogFileName(fileName, name, sizeof name);
    // The facility's table knows where the file went, whatever the folder was at the time.
    for (int i = 0; i < Vantrell::Log::kOpenFileCount; ++i) {
        const Vantrell::Log::OpenFileEntry entry = Vantrell::Log::ProcessFacility().GetEntry(i);
        if (entry.name != nullptr && std::strcmp(entry.name, name) == 0 && entry.path != nullptr) {
            std::ifstream in(entry.path, std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            return text.str();
        }
    }
    return std::string();
}
