#pragma once
// What the comparing benchmark programs share: a console reporter that also keeps one sample
// per repetition, the median of those samples, the table of "ours against the reference"
// time ratios, the start-up that runs 5 repetitions unless the command line asks otherwise,
// and, for the programs that time other programs, a stopwatch, a way to run a program and
// whole-file reads and writes.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <span>
#include <string>
#include <vector>

extern char** environ;

namespace Vantrell::Bench {

using Clock = std::chrono::steady_clock;

// Seconds since the given moment.
inline double Seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// Runs the program (looked up on PATH) with an argument vector, never through a shell, its
// standard output (and, when quiet, its errors) to /dev/null; its exit status, or -1. With an
// output path, standard output goes to that file, made anew.
inline int RunProgram(const std::vector<std::string>& args, bool quiet = true, const char* output = nullptr)
{
    std::vector<char*> argv;
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output)
        posix_spawn_file_actions_addopen(&actions, 1, output, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (quiet)
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The whole file into *data; false when it cannot be read.
inline bool ReadAll(const std::string& path, std::vector<uint8_t>* data)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0;
    if (ok) {
        data->resize(size_t(st.st_size));
        for (size_t done = 0; ok && done < data->size();) {
            const ssize_t n = read(fd, data->data() + done, data->size() - done);
            ok = n > 0;
            done += ok ? size_t(n) : 0;
        }
    }
    close(fd);
    return ok;
}

// The bytes as the whole of the file, created or truncated.
inline bool WriteAll(const std::string& path, const uint8_t* data, size_t size)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = true;
    for (size_t done = 0; ok && done < size;) {
        const ssize_t n = write(fd, data + done, size - done);
        ok = n > 0;
        done += ok ? size_t(n) : 0;
    }
    return close(fd) == 0 && ok;
}

inline bool Exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The middle value (the mean of the two middle ones for an even count); 0 for none.
inline double Median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Keeps the console output and remembers, by benchmark name ("Function" or "Function/args"),
// one sample of every repetition: its real time per iteration or its bytes per second.
class SampleReporter : public benchmark::ConsoleReporter {
public:
    enum class Measure { RealTime, BytesPerSecond };

    // RealTime samples are seconds times perSecond (1e9: nanoseconds, 1e3: milliseconds).
    explicit SampleReporter(Measure measure, double perSecond = 1) : measure_(measure), perSecond_(perSecond) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred)
                continue;
            std::string name = run.run_name.function_name;
            if (!run.run_name.args.empty())
                name += "/" + run.run_name.args;
            if (measure_ == Measure::RealTime) {
                samples_[name].push_back(run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) *
                                         perSecond_);
            } else if (const auto it = run.counters.find("bytes_per_second"); it != run.counters.end()) {
                samples_[name].push_back(it->second.value);
            }
        }
    }

    // The median sample of the benchmark; 0 when it did not run.
    double Median(const std::string& name) const
    {
        const auto it = samples_.find(name);
        return it == samples_.end() ? 0 : Bench::Median(it->second);
    }

private:
    Measure measure_;
    double perSecond_;
    std::map<std::string, std::vector<double>> samples_;
};

struct RatioPair {
    const char* label;
    const char* ours;   // benchmark name
    const char* theirs; // benchmark name
    double goal;        // ours / theirs at most this; 0: no goal
};

// Column widths and decimals of the ratio table.
struct RatioLayout {
    int labelWidth;
    int timeWidth;
    int ratioWidth;
    int decimals;
    const char* unit; // of the times: "ns", "ms"
};

// One row per pair whose two benchmarks both ran: the median times, their ratio and whether
// the goal was met (a lower ratio is better).
inline void PrintTimeRatios(const SampleReporter& reporter, std::span<const RatioPair> pairs,
                            const RatioLayout& layout)
{
    const std::string ours = std::string("ours ") + layout.unit;
    const std::string theirs = std::string("ref ") + layout.unit;
    std::printf("%-*s %*s %*s %*s %s\n", layout.labelWidth, "pair", layout.timeWidth, ours.c_str(), layout.timeWidth,
                theirs.c_str(), layout.ratioWidth, "ratio", "goal");
    for (const RatioPair& pair : pairs) {
        const double oursTime = reporter.Median(pair.ours);
        const double theirsTime = reporter.Median(pair.theirs);
        if (oursTime <= 0 || theirsTime <= 0)
            continue;
        const double ratio = oursTime / theirsTime;
        char goal[32] = "-";
        if (pair.goal > 0)
            std::snprintf(goal, sizeof goal, "%.2f %s", pair.goal, ratio <= pair.goal ? "met" : "MISSED");
        std::printf("%-*s %*.*f %*.*f %*.*f %s\n", layout.labelWidth, pair.label, layout.timeWidth, layout.decimals,
                    oursTime, layout.timeWidth, layout.decimals, theirsTime, layout.ratioWidth, layout.decimals, ratio,
                    goal);
    }
}

// benchmark::Initialize with "--benchmark_repetitions=5" unless the command line names a
// repetition count. False when an argument was not understood (it has been reported).
inline bool Initialize(int argc, char** argv)
{
    // Kept for the whole run: the library may hold on to what it was given.
    static std::vector<char*> args;
    static char defaultRepetitions[] = "--benchmark_repetitions=5";
    args.assign(argv, argv + argc);
    if (std::none_of(args.begin(), args.end(),
                     [](const char* a) { return std::strncmp(a, "--benchmark_repetitions", 23) == 0; }))
        args.insert(args.begin() + 1, defaultRepetitions);
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    return !benchmark::ReportUnrecognizedArguments(count, args.data());
}

} // namespace Vantrell::Bench
