// Idle cost of the agent: starts the built agent from build/Agent.app in a temporary data
// folder, lets it settle, then samples its processor time, resident memory and wake-ups
// over a quiet period with no client. Run by hand:
//
//     build/bench/AgentIdleBench [bundle path] [seconds]
//
// Goal: below 1% of one core over 10 s, and a resident size below 8 MiB.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Processor times and wake-ups are running totals, so only the difference of two samples describes
// a period; the memory figures and the thread count are used as they stand.
struct Sample {
    double cpuSeconds = 0;     // user + system time of all threads (clock ticks)
    double runSeconds = 0;     // time on a processor of all threads (schedstat, nanoseconds)
    long rssKiB = 0;           // VmRSS
    long peakKiB = 0;          // VmHWM
    long wakeups = 0;          // voluntary context switches of all threads
    int threads = 0;
};

// Gathers everything from /proc. A file that cannot be read leaves its fields at zero.
Sample Read(pid_t pid)
{
    Sample sample;
    const std::string base = "/proc/" + std::to_string(pid);
    std::ifstream stat(base + "/stat");
    std::string text;
    std::getline(stat, text);
    // The command name sits in parentheses and may itself contain spaces or ')', so splitting
    // starts after the last ')'. Skipping two characters makes values[0] the state, which is field
    // 3 of the file, and so values[11] is field 14.
    const size_t close = text.rfind(')');
    if (close != std::string::npos) {
        std::istringstream fields(text.substr(close + 2));
        std::vector<std::string> values;
        for (std::string value; fields >> value;)
            values.push_back(value);
        // Fields 14 and 15 of the file (utime, stime) are 11 and 12 after the state.
        if (values.size() > 12)
            sample.cpuSeconds = (std::stod(values[11]) + std::stod(values[12])) / double(sysconf(_SC_CLK_TCK));
    }
    std::ifstream status(base + "/status");
    for (std::string line; std::getline(status, line);) {
        // atol skips the padding and stops at the unit: "VmRSS:    5120 kB" gives 5120.
        if (line.rfind("VmRSS:", 0) == 0)
            sample.rssKiB = std::atol(line.c_str() + 6);
        else if (line.rfind("VmHWM:", 0) == 0)
            sample.peakKiB = std::atol(line.c_str() + 6);
        else if (line.rfind("Threads:", 0) == 0)
            sample.threads = std::atoi(line.c_str() + 8);
    }
    std::error_code error;
    // With the error code, a task folder that cannot be opened gives an empty loop instead of an
    // exception.
    for (const auto& task : fs::directory_iterator(base + "/task", error)) {
        std::ifstream schedstat(task.path() / "schedstat");
        double ran = 0;
        if (schedstat >> ran)
            sample.runSeconds += ran / 1e9;
        std::ifstream taskStatus(task.path() / "status");
        // The match must be at position 0, or "nonvoluntary_ctxt_switches:" would be counted too.
        for (std::string line; std::getline(taskStatus, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                sample.wakeups += std::atol(line.c_str() + 24);
    }
    return sample;
}

} // namespace

int main(int argc, char** argv)
{
    // The default is found from the benchmark's own location, not the working directory:
    // build/bench/AgentIdleBench leads to build/Agent.app.
    const fs::path bundle =
        argc > 1 ? fs::path(argv[1]) : fs::read_symlink("/proc/self/exe").parent_path() / ".." / "Agent.app";
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
    if (!fs::exists(bundle / "Contents" / "MacOS" / "Agent")) {
        std::fprintf(stderr, "no agent bundle at %s\n", bundle.c_str());
        return 2;
    }

    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/vantrell-idle-XXXXXX";
    if (!mkdtemp(pattern))
        return 2;
    const fs::path root = pattern;
    fs::create_directories(root / "Agent.1");
    fs::copy(bundle, root / "Agent.1" / "Agent.app", fs::copy_options::recursive);
    for (const char* folder : {"home", "shared"})
        fs::create_directories(root / folder);
    // The agent inherits this process's environment, so it is changed before the spawn. The XDG
    // variables go because programs that honour them prefer them to folders under HOME.
    setenv("HOME", (root / "home").c_str(), 1);
    setenv("VANTRELL_SHARED_ROOT", (root / "shared").c_str(), 1);
    for (const char* variable : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"})
        unsetenv(variable);

    const std::string executable = (root / "Agent.1" / "Agent.app" / "Contents" / "MacOS" / "Agent").string();
    std::vector<char*> arguments = {const_cast<char*>(executable.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only standard output is discarded, which keeps the report readable; the agent's errors still
    // reach the terminal.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawn(&pid, executable.c_str(), &actions, nullptr, arguments.data(), environ) != 0)
        return 2;
    posix_spawn_file_actions_destroy(&actions);

    std::this_thread::sleep_for(std::chrono::seconds(1)); // start-up
    const Sample before = Read(pid);
    // The clock is read again after the second sample, so the rates below are divided by the time
    // that really passed, not by the requested seconds.
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const Sample after = Read(pid);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    kill(pid, SIGTERM);
    int status = 0;
    // Waiting collects the exit status and makes sure the agent has ended before its folder is
    // deleted.
    waitpid(pid, &status, 0);
    std::error_code ignored;
    fs::remove_all(root, ignored);

    const double cpu = after.cpuSeconds - before.cpuSeconds;
    // The percentage uses this finer figure: at 100 ticks per second, one tick is already 0.1% of
    // a 10 s period. For example, 0.02 s over 10 s prints as 0.2000%.
    const double ran = after.runSeconds - before.runSeconds;
    std::printf("idle period          %.1f s\n", wall);
    std::printf("processor time       %.3f s by clock ticks, %.6f s by schedstat (%.4f%% of one core; goal < 1%%)\n",
                cpu, ran, 100.0 * ran / wall);
    std::printf("resident memory      %ld KiB (peak %ld KiB; goal < 8192 KiB)\n", after.rssKiB, after.peakKiB);
    std::printf("threads              %d\n", after.threads);
    std::printf("wake-ups             %.1f per second (voluntary switches, all threads)\n",
                double(after.wakeups - before.wakeups) / wall);
    // Prints -1 when a signal ended the agent instead of a normal exit.
    std::printf("exit status          %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return 0;
}
