#pragma once
// What the tests of the agent program share: a data folder of its own with a copy of the
// built bundle, the environment that points the agent's standard folders into it, starting
// programs with their output in a file, and waiting for text, ports and ends of processes.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace AgentTest {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The whole file; "" when it cannot be read.
std::string ReadFile(const fs::path& path);

// A port on 127.0.0.1 that was free a moment ago.
uint16_t FreePort();

// Checks the condition, then again every interval until it holds or the limit has passed.
bool WaitFor(const std::function<bool()>& condition, Clock::duration limit, Clock::duration interval);
// Whether the file comes to hold the text within the limit.
bool WaitForText(const fs::path& file, const std::string& text, Clock::duration limit, Clock::duration interval);

// The wait status once the process has ended within the limit, else -1.
int WaitForExit(pid_t pid, Clock::duration limit);

// Starts a program (searched on PATH when argv[0] has no slash) in the folder, with stdout
// and stderr going to the output file; -1 when it could not be started.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
            const fs::path& output, const fs::path& folder);

// A temporary folder that the agent takes for its data folder: the bundle is copied to
// <root>/Agent.7/Agent.app, and home, XDG and shared folders are made below <root>.
struct AgentSandbox {
    fs::path root;
    fs::path holder;     // <root>/Agent.7
    fs::path executable; // the agent program inside the copied bundle

    // Makes the folder from the mkdtemp pattern; a fatal test failure when that fails.
    void Create(const std::string& pattern);
    void Remove() const;

    // This process's environment without HOME, XDG_*, VANTRELL_* and the entries that begin
    // with one of the dropped prefixes, then the folders of the sandbox, then the added entries.
    std::vector<std::string> Environment(const std::vector<std::string>& dropped = {},
                                         const std::vector<std::string>& added = {}) const;
};

} // namespace AgentTest
