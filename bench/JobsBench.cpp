// Scaling of the job system: one graph of 10,000 independent jobs, each inflating the same
// 64 KiB zlib block, run on a pool of 1 worker and on a pool of 8. The dispatching thread
// either waits for finished jobs (WaitForFinished) or yields between dispatches, as the
// installer's wait loop does. The peer is the same inflates of the same block on the same
// number of bare threads without any job system. After the runs the ratio of each graph to
// its peer is printed, with the CPU time of both sides and the context switches per job, as
// min / median / max over the repetitions (5 unless --benchmark_repetitions says otherwise),
// which run interleaved.
#include "System/Jobs.h"
#include "System/Time.h"

#include "BenchSupport.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <sys/resource.h>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace Vantrell;

namespace {

constexpr int kJobs = 10000;
constexpr size_t kBlockSize = 64 * 1024;
constexpr uint32_t kInflateType = Jobs::MakeJobType("dcmp");

// Text of words from a fixed pseudo-random vocabulary with numbers in between: it deflates
// to roughly a third, so inflating it does real work (literals and matches alike).
std::vector<uint8_t> MakeSourceBlock()
{
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    std::vector<std::string> words;
    for (int i = 0; i < 400; ++i) {
        std::string word;
        const int length = 3 + next() % 8;
        for (int c = 0; c < length; ++c)
            word += static_cast<char>('a' + next() % 26);
        words.push_back(word);
    }
    std::vector<uint8_t> block;
    block.reserve(kBlockSize);
    while (block.size() < kBlockSize) {
        std::string piece = words[next() % words.size()];
        piece += (next() % 5 == 0) ? " " + std::to_string(next() % 100000) + "\n" : " ";
        for (char ch : piece) {
            if (block.size() == kBlockSize)
                break;
            block.push_back(static_cast<uint8_t>(ch));
        }
    }
    return block;
}

struct CompressedBlock : Jobs::JobData {
    std::vector<uint8_t> bytes;
};

const CompressedBlock* SharedBlock()
{
    static CompressedBlock* block = [] {
        const std::vector<uint8_t> source = MakeSourceBlock();
        auto* made = new CompressedBlock;
        made->AddRef(); // kept for the life of the program
        uLongf size = compressBound(source.size());
        made->bytes.resize(size);
        if (compress2(made->bytes.data(), &size, source.data(), source.size(), 6) != Z_OK) {
            std::fprintf(stderr, "compress2 failed\n");
            std::abort();
        }
        made->bytes.resize(size);
        return made;
    }();
    return block;
}

std::atomic<int> failures{0};

// CPU time of the whole process and its context switches, for the counters of a run.
struct Usage {
    double cpuMs = 0;
    double switches = 0;
};
Usage ProcessUsage()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    Usage result;
    result.cpuMs = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                   (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    result.switches = static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw);
    return result;
}

void SetUsageCounters(benchmark::State& state, const Usage& before)
{
    const Usage after = ProcessUsage();
    const double runs = state.iterations() > 0 ? static_cast<double>(state.iterations()) : 1.0;
    state.counters["cpu_ms"] = (after.cpuMs - before.cpuMs) / runs;
    state.counters["csw_per_job"] = (after.switches - before.switches) / (runs * kJobs);
}

class InflateJob : public Jobs::Job {
public:
    InflateJob() : Job(1) {}
    bool Run() override
    {
        thread_local std::vector<uint8_t> out(kBlockSize);
        const auto* block = static_cast<const CompressedBlock*>(GetInput(0));
        uLongf size = out.size();
        const int result = uncompress(out.data(), &size, block->bytes.data(), block->bytes.size());
        if (result != Z_OK || size != kBlockSize) {
            ++failures;
            return false;
        }
        return true;
    }
    uint32_t GetType() const override { return kInflateType; }
};

void BM_InflateGraph(benchmark::State& state)
{
    const int workers = static_cast<int>(state.range(0));
    const bool yieldLoop = state.range(1) != 0;
    Jobs::JobData* input = const_cast<CompressedBlock*>(SharedBlock());
    Jobs::JobController controller;
    controller.AddWorkerPool(workers);
    controller.SetPoolForType(kInflateType, 0);
    failures = 0;
    const Usage before = ProcessUsage();
    for (auto _ : state) {
        state.PauseTiming();
        Jobs::JobGraph graph;
        for (int i = 0; i < kJobs; ++i) {
            Jobs::RefPtr<Jobs::Job> job(new InflateJob);
            job->SetData(0, input);
            graph.AddJob(job);
        }
        state.ResumeTiming();

        if (!graph.Start(&controller)) {
            state.SkipWithError("Start refused the graph");
            break;
        }
        graph.Destroy();
        while (controller.DispatchFinished()) {
            if (yieldLoop)
                Thread::Sleep(0);
            else
                controller.WaitForFinished(10);
        }
    }
    SetUsageCounters(state, before);
    if (failures.load() != 0)
        state.SkipWithError("a job failed to inflate its block");
    state.counters["workers"] = workers;
    state.counters["yieldLoop"] = yieldLoop ? 1 : 0;
    state.SetItemsProcessed(state.iterations() * kJobs);
    state.SetBytesProcessed(state.iterations() * kJobs * static_cast<int64_t>(kBlockSize));
}

BENCHMARK(BM_InflateGraph)
    ->ArgNames({"workers", "yieldLoop"})
    ->Args({1, 0})
    ->Args({8, 0})
    ->Args({1, 1})
    ->Args({8, 1})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The same inflates split over bare threads: the machine's own scaling.
void BM_InflatePlainThreads(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    const CompressedBlock* block = SharedBlock();
    failures = 0;
    const Usage before = ProcessUsage();
    for (auto _ : state) {
        std::vector<std::thread> running;
        for (int t = 0; t < threads; ++t)
            running.emplace_back([block, count = kJobs / threads + (t < kJobs % threads ? 1 : 0)] {
                std::vector<uint8_t> out(kBlockSize);
                for (int i = 0; i < count; ++i) {
                    uLongf size = out.size();
                    if (uncompress(out.data(), &size, block->bytes.data(), block->bytes.size()) != Z_OK ||
                        size != kBlockSize)
                        ++failures;
                }
            });
        for (std::thread& thread : running)
            thread.join();
    }
    SetUsageCounters(state, before);
    if (failures.load() != 0)
        state.SkipWithError("an inflate failed");
    state.counters["workers"] = threads;
    state.counters["yieldLoop"] = 2; // not a job graph
    state.SetItemsProcessed(state.iterations() * kJobs);
}

BENCHMARK(BM_InflatePlainThreads)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(8)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Console output plus, for each way of dispatching and each worker count, the graph's time
// over that of the same number of bare threads: repetition i of the graph against repetition
// i of the bare threads (the repetitions of all benchmarks run interleaved), as min / median
// / max over the repetitions.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.iterations == 0)
                continue;
            const auto workers = run.counters.find("workers");
            const auto yieldLoop = run.counters.find("yieldLoop");
            const auto cpu = run.counters.find("cpu_ms");
            if (workers == run.counters.end() || yieldLoop == run.counters.end() || cpu == run.counters.end())
                continue;
            const auto switches = run.counters.find("csw_per_job");
            samples_[{static_cast<int>(yieldLoop->second.value), static_cast<int>(workers->second.value)}].push_back(
                {run.GetAdjustedRealTime(), cpu->second.value,
                 switches == run.counters.end() ? 0.0 : switches->second.value});
        }
    }

    void PrintRatios() const
    {
        const char* names[] = {"job graph, waiting for finished jobs", "job graph, yielding between dispatches"};
        std::printf("\nCompressed block: %zu bytes for %zu; min / median / max over the repetitions\n",
                    SharedBlock()->bytes.size(), kBlockSize);
        for (int mode = 0; mode < 2; ++mode) {
            for (int workers : {1, 8}) {
                const auto graph = samples_.find({mode, workers});
                const auto bare = samples_.find({2, workers});
                if (graph == samples_.end() || bare == samples_.end())
                    continue;
                const size_t count = std::min(graph->second.size(), bare->second.size());
                std::vector<double> ratio, graphWall, bareWall, graphCpu, bareCpu, switches;
                for (size_t i = 0; i < count; ++i) {
                    const Figures& g = graph->second[i];
                    const Figures& b = bare->second[i];
                    ratio.push_back(g.wallMs / b.wallMs);
                    graphWall.push_back(g.wallMs);
                    bareWall.push_back(b.wallMs);
                    graphCpu.push_back(g.cpuMs);
                    bareCpu.push_back(b.cpuMs);
                    switches.push_back(g.switchesPerJob);
                }
                const double goal = workers == 1 ? 1.05 : 1.15;
                const Spread r = SpreadOf(ratio);
                std::printf("%s, %d worker(s) vs %d bare thread(s), %zu runs:\n"
                            "  wall ratio %.3f / %.3f / %.3f (goal <= %.2f: %s)\n"
                            "  wall ms %s vs %s\n  CPU ms  %s vs %s\n  context switches per job %s\n",
                            names[mode], workers, workers, count, r.min, r.median, r.max, goal,
                            r.median <= goal ? "met" : "MISSED", Text(SpreadOf(graphWall), 1).c_str(),
                            Text(SpreadOf(bareWall), 1).c_str(), Text(SpreadOf(graphCpu), 1).c_str(),
                            Text(SpreadOf(bareCpu), 1).c_str(), Text(SpreadOf(switches), 3).c_str());
            }
        }
    }

private:
    struct Figures {
        double wallMs;
        double cpuMs;
        double switchesPerJob;
    };
    struct Spread {
        double min = 0, median = 0, max = 0;
    };
    static Spread SpreadOf(std::vector<double> values)
    {
        Spread spread;
        if (values.empty())
            return spread;
        std::sort(values.begin(), values.end());
        spread.min = values.front();
        spread.max = values.back();
        const size_t middle = values.size() / 2;
        spread.median = values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
        return spread;
    }
    static std::string Text(const Spread& spread, int decimals)
    {
        char text[96];
        std::snprintf(text, sizeof text, "%.*f / %.*f / %.*f", decimals, spread.min, decimals, spread.median,
                      decimals, spread.max);
        return text;
    }
    std::map<std::pair<int, int>, std::vector<Figures>> samples_; // (mode, workers) -> one per repetition
};

} // namespace

int main(int argc, char** argv)
{
    // Five repetitions unless asked otherwise, with the repetitions of all benchmarks run
    // interleaved, so that the graphs and the bare threads meet the same load of the machine.
    static std::vector<char*> args(argv, argv + argc);
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    if (std::none_of(args.begin(), args.end(),
                     [](const char* a) { return std::strncmp(a, "--benchmark_enable_random_interleaving", 38) == 0; }))
        args.insert(args.begin() + 1, interleave);
    if (!Vantrell::Bench::Initialize(static_cast<int>(args.size()), args.data()))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
