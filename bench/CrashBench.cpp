// Start-up cost of crash handling: a program that installs crash handling as the agent does
// and ends (CrashProbe "none"), started with the handler and with it switched off
// (VANTRELL_DISABLE_EXCEPTION_HANDLER=1), side by side. The difference of the two medians
// is what the installation adds to a start; the goal is under 1 ms.
#include "BenchSupport.h"

#include <cstdlib>

namespace {

int StartProbe(bool disabled)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "VANTRELL_DISABLE_EXCEPTION_HANDLER=", 35) != 0)
            env.emplace_back(*e);
    if (disabled)
        env.emplace_back("VANTRELL_DISABLE_EXCEPTION_HANDLER=1");
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    char probe[] = VANTRELL_CRASH_PROBE;
    char mode[] = "none";
    char* argv[] = {probe, mode, nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, probe, nullptr, nullptr, argv, envp.data()) != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_StartWithCrashHandling(benchmark::State& state)
{
    for (auto _ : state)
        if (StartProbe(false) != 0)
            state.SkipWithError("probe failed");
}
BENCHMARK(BM_StartWithCrashHandling)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

void BM_StartWithoutCrashHandling(benchmark::State& state)
{
    for (auto _ : state)
        if (StartProbe(true) != 0)
            state.SkipWithError("probe failed");
}
BENCHMARK(BM_StartWithoutCrashHandling)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

} // namespace

int main(int argc, char** argv)
{
    if (!Vantrell::Bench::Initialize(argc, argv))
        return 1;
    Vantrell::Bench::SampleReporter reporter(Vantrell::Bench::SampleReporter::Measure::RealTime, 1e3);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const Vantrell::Bench::RatioPair pairs[] = {
        {"start with/without crash handling", "BM_StartWithCrashHandling", "BM_StartWithoutCrashHandling", 0},
    };
    Vantrell::Bench::PrintTimeRatios(reporter, pairs, {36, 10, 8, 3, "ms"});
    const double added = reporter.Median("BM_StartWithCrashHandling") - reporter.Median("BM_StartWithoutCrashHandling");
    std::printf("installation adds %.3f ms to a start (goal: under 1 ms): %s\n", added, added < 1.0 ? "met" : "MISSED");
    benchmark::Shutdown();
    return 0;
}
