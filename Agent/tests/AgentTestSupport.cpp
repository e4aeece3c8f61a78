/*
 * Gives the agent tests a throwaway folder tree, a child process started in it, and polling to see
 * what that process does. Create comes first, since the paths and Environment build on the root it
 * sets; Spawn then takes the program, the environment and an output file. WaitForText rereads a
 * file and WaitForExit asks the kernel for the child's end, both through the loop in WaitFor.
 * Remove belongs last, once the process has been reaped.
 */
#include "AgentTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace AgentTest {

std::string ReadFile(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    // For a file that could not be opened this inserts nothing and sets failbit, so the result is
    // "" without an exception.
    text << file.rdbuf();
    return text.str();
}

uint16_t FreePort()
{
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    // Port 0, left by the zeroed address, makes the kernel choose a free port, which getsockname
    // then reads. The socket is closed so that the caller's program can bind the number.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(s);
    return ntohs(address.sin_port);
}

bool WaitFor(const std::function<bool()>& condition, Clock::duration limit, Clock::duration interval)
{
    const auto end = Clock::now() + limit;
    // Checks once even with a zero limit, but not after the last sleep: 20 ms with a 5 ms interval
    // gives tries at about 0, 5, 10 and 15 ms.
    do {
        if (condition())
            return true;
        std::this_thread::sleep_for(interval);
    } while (Clock::now() < end);
    return false;
}

bool WaitForText(const fs::path& file, const std::string& text, Clock::duration limit, Clock::duration interval)
{
    return WaitFor([&] { return ReadFile(file).find(text) != std::string::npos; }, limit, interval);
}

int WaitForExit(pid_t pid, Clock::duration limit)
{
    int status = -1;
    const bool ended = WaitFor(
        [&] {
            int result = 0;
            // waitpid gives 0 while the child runs. Success reaps it, so the status can be had
            // only once.
            if (waitpid(pid, &result, WNOHANG) != pid)
                return false;
            status = result;
            return true;
        },
        limit, std::chrono::milliseconds(5));
    return ended ? status : -1;
}

pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
            const fs::path& output, const fs::path& folder)
{
    // The pointers lead into these copies, which must stay unchanged until the spawn call.
    std::vector<std::string> arguments = argv;
    std::vector<char*> argvPointers;
    for (std::string& text : arguments)
        argvPointers.push_back(text.data());
    argvPointers.push_back(nullptr);
    std::vector<std::string> variables = environment;
    std::vector<char*> envPointers;
    for (std::string& text : variables)
        envPointers.push_back(text.data());
    envPointers.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in the child in this order. The dup makes stdout and stderr share one file
    // offset, so neither overwrites the other, and a relative output path is opened before the
    // change of folder.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    pid_t pid = -1;
    const int result = posix_spawnp(&pid, argvPointers[0], &actions, nullptr, argvPointers.data(), envPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    return result == 0 ? pid : -1;
}

void AgentSandbox::Create(const std::string& pattern)
{
    // mkdtemp writes the chosen name over the X's, so it needs a writable, terminated buffer. If
    // it fails, root stays empty and Remove does nothing.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    ASSERT_NE(mkdtemp(name.data()), nullptr);
    root = name.data();
    // The data folder is the temporary folder: <root>/Agent.7/Agent.app.
    holder = root / "Agent.7";
    fs::create_directories(holder);
    fs::copy(AGENT_BUNDLE_PATH, holder / "Agent.app", fs::copy_options::recursive);
    executable = holder / "Agent.app" / "Contents" / "MacOS" / "Agent";
    ASSERT_TRUE(fs::exists(executable));
    for (const char* folder : {"home", "config", "data", "cache", "shared", "run"})
        fs::create_directories(root / folder);
    // The XDG specification demands mode 0700 for the runtime folder, while create_directories
    // follows the umask.
    fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
}

void AgentSandbox::Remove() const
{
    if (root.empty())
        return;
    std::error_code ignored;
    fs::remove_all(root, ignored);
}

std::vector<std::string> AgentSandbox::Environment(const std::vector<std::string>& dropped,
                                                   const std::vector<std::string>& added) const
{
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        // Inherited entries must go, not just be followed by new ones, because getenv commonly
        // returns the first match. The "=" spares names that merely begin with HOME.
        bool drop = text.rfind("HOME=", 0) == 0 || text.rfind("XDG_", 0) == 0 || text.rfind("VANTRELL_", 0) == 0;
        for (const std::string& prefix : dropped)
            drop = drop || text.rfind(prefix, 0) == 0;
        if (!drop)
            environment.push_back(text);
    }
    environment.push_back("HOME=" + (root / "home").string());
    environment.push_back("XDG_CONFIG_HOME=" + (root / "config").string());
    environment.push_back("XDG_DATA_HOME=" + (root / "data").string());
    environment.push_back("XDG_CACHE_HOME=" + (root / "cache").string());
    environment.push_back("XDG_RUNTIME_DIR=" + (root / "run").string());
    environment.push_back("VANTRELL_SHARED_ROOT=" + (root / "shared").string());
    // Not filtered, so a test can add a VANTRELL_ variable of its own.
    environment.insert(environment.end(), added.begin(), added.end());
    return environment;
}

} // namespace AgentTest
