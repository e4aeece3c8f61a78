// Symbol substitution (SymbolTable::Substitute) against sed doing the same replacements, on 1 MB
// of text built in a temporary folder, side by side in one run:
//   - one key used 20,000 times: sed's best case, a single "s/{Key}/value/g";
//   - 1,000 distinct keys, each used 20 times: sed runs one "s///g" command per key.
// Both outputs are compared byte for byte before timing. sed's time includes starting the
// program (a few hundred microseconds against milliseconds of work). Goal: the single-key row
// at least as fast as sed (ratio <= 1.0). sed is started with an argument vector, never through
// a shell. Usage: SubstituteBench [benchmark options]
#include "BenchSupport.h"
#include "ScriptModel/SymbolTable.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Vantrell::Bench::RatioPair;
using Vantrell::Bench::RunProgram;

constexpr size_t kTextSize = 1000000;
constexpr int kUses = 20000;

struct Workload {
    std::string text;
    Symbols table;
    std::string input;   // the text as a file
    std::string script;  // the sed script
    bool checked = false;
};

std::string& Folder()
{
    static std::string folder = [] {
        std::string pattern = (fs::temp_directory_path() / "substitute-bench-XXXXXX").string();
        return std::string(mkdtemp(pattern.data()) ? pattern : "");
    }();
    return folder;
}

void WriteText(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Filler words and kUses keys spread evenly over about 1 MB of lines.
Workload* MakeWorkload(int distinctKeys)
{
    auto* work = new Workload;
    const std::string filler = "lorem ipsum dolor sit amet, consectetur adipiscing elit ";
    const size_t gap = (kTextSize - size_t(kUses) * 8) / size_t(kUses);
    std::string script;
    for (int k = 0; k < distinctKeys; ++k) {
        const std::string key = distinctKeys == 1 ? "Key" : "Key" + std::to_string(k);
        const std::string value = "value-" + std::to_string(k);
        work->table.SetSymbol(key, value);
        script += "s/{" + key + "}/" + value + "/g\n";
    }
    for (int use = 0; use < kUses; ++use) {
        work->text += filler.substr(0, gap % filler.size());
        for (size_t n = gap / filler.size(); n > 0; --n)
            work->text += filler;
        const int k = use % distinctKeys;
        work->text += distinctKeys == 1 ? "{Key}" : "{Key" + std::to_string(k) + "}";
        if (use % 4 == 3)
            work->text += '\n';
    }
    work->text += '\n';
    const std::string tag = std::to_string(distinctKeys);
    work->input = Folder() + "/input-" + tag + ".txt";
    work->script = Folder() + "/script-" + tag + ".sed";
    WriteText(work->input, work->text);
    WriteText(work->script, script);
    // The check: sed writes its result with a final "w" command.
    const std::string checkScript = Folder() + "/check-" + tag + ".sed";
    const std::string checkOut = Folder() + "/check-" + tag + ".out";
    WriteText(checkScript, script + "w " + checkOut + "\n");
    if (RunProgram({"sed", "-n", "-f", checkScript, work->input}) == 0)
        work->checked = ReadText(checkOut) == work->table.Substitute(work->text);
    return work;
}

Workload& Work(int distinctKeys)
{
    static Workload* single = MakeWorkload(1);
    static Workload* many = MakeWorkload(1000);
    return distinctKeys == 1 ? *single : *many;
}

void Ours(benchmark::State& state)
{
    Workload& work = Work(static_cast<int>(state.range(0)));
    if (!work.checked) {
        state.SkipWithError("output differs from sed's");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(work.table.Substitute(work.text));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(work.text.size()));
}

void Sed(benchmark::State& state)
{
    Workload& work = Work(static_cast<int>(state.range(0)));
    for (auto _ : state)
        if (RunProgram({"sed", "-f", work.script, work.input}) != 0)
            state.SkipWithError("sed failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(work.text.size()));
}

BENCHMARK(Ours)->Arg(1)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Sed)->Arg(1)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

const RatioPair kPairs[] = {
    {"one key x 20,000 (sed: one s///g)", "Ours/1", "Sed/1", 1.0},
    {"1,000 keys x 20 (sed: 1,000 s///g)", "Ours/1000", "Sed/1000", 0},
};

} // namespace

int main(int argc, char** argv)
{
    if (!Vantrell::Bench::Initialize(argc, argv))
        return 1;
    Vantrell::Bench::SampleReporter reporter(Vantrell::Bench::SampleReporter::Measure::RealTime, 1e3);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nMedian time per iteration, ours against sed\n");
    Vantrell::Bench::PrintTimeRatios(reporter, kPairs, {36, 10, 8, 3, "ms"});
    benchmark::Shutdown();
    if (!Folder().empty())
        fs::remove_all(Folder());
    return 0;
}
