// Reading an installer script: `installer-run parse --count` against `xmlwf` (package expat) on
// the same generated script of 50,000 operations (blocks, conditions, symbols in values,
// messages, operations with attributes; fixed seed), side by side in one run. Both are whole
// programs started with an argument vector, so both times include starting a process.
// Goal: parsing at most 1.5x xmlwf's time. Usage: ParseBench [benchmark options]
#include "BenchSupport.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace {

namespace fs = std::filesystem;
using Vantrell::Bench::RatioPair;
using Vantrell::Bench::RunProgram;

constexpr int kOperations = 50000;

const std::string& Folder()
{
    static const std::string folder = [] {
        std::string pattern = (fs::temp_directory_path() / "parse-bench-XXXXXX").string();
        return std::string(mkdtemp(pattern.data()) ? pattern : "");
    }();
    return folder;
}

// About kOperations operations: archive and repack blocks with files, conditional blocks (some
// skipped), symbols set and used, messages.
const std::string& Script()
{
    static const std::string path = [] {
        std::mt19937 random(20261226);
        std::string text = "<?xml version=\"1.0\"?>\n<install>\n<replace symbol=\"Data\" with=\"Data\\Game\"/>\n";
        int operations = 3;
        while (operations < kOperations) {
            const int block = static_cast<int>(random() % 4);
            if (block == 0) {
                text += "<if true_condition=\"Win32\">\n<log message=\"skipped {Data}\"/>\n</if>\n";
            } else if (block == 1) {
                text += "<if true_condition=\"MacOS\" and_false_condition=\"Beta\">\n<then><warn message=\"{Data} "
                        "taken\"/></then>\n<else><flunk message=\"no\"/></else>\n</if>\n";
                operations += 1;
            } else {
                text += "<archive path=\"{Data}\\Archive" + std::to_string(random() % 100) + ".tsr\">\n";
                text += "<repack_into path=\"{Data}\\Out" + std::to_string(random() % 100) + ".tsr\" type=\"archive\">\n";
                for (int i = 0; i < 8; ++i)
                    text += "<repack input0=\"File" + std::to_string(random()) + ".dat\" to=\"{Data}\\File" +
                            std::to_string(i) + ".dat\" size=\"" + std::to_string(random() % 100000) + "\"/>\n";
                text += "</repack_into>\n<progress message=\"Installing {Data}\"/>\n</archive>\n";
                operations += 13;
            }
        }
        text += "</install>\n";
        const std::string file = Folder() + "/InstallerFileList.xml";
        std::ofstream(file, std::ios::binary) << text;
        return file;
    }();
    return path;
}

void Ours(benchmark::State& state)
{
    const std::string script = Script();
    for (auto _ : state)
        if (RunProgram({INSTALLER_RUN, "--cond", "MacOS", "parse", "--count", script}) != 0)
            state.SkipWithError("installer-run failed");
}

void Xmlwf(benchmark::State& state)
{
    const std::string script = Script();
    for (auto _ : state)
        if (RunProgram({"xmlwf", script}) != 0)
            state.SkipWithError("xmlwf failed");
}

BENCHMARK(Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Xmlwf)->Unit(benchmark::kMillisecond)->UseRealTime();

const RatioPair kPairs[] = {{"parse 50,000 operations / xmlwf", "Ours", "Xmlwf", 1.5}};

} // namespace

int main(int argc, char** argv)
{
    if (!Vantrell::Bench::Initialize(argc, argv))
        return 1;
    Vantrell::Bench::SampleReporter reporter(Vantrell::Bench::SampleReporter::Measure::RealTime, 1e3);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nMedian time per run, ours against xmlwf\n");
    Vantrell::Bench::PrintTimeRatios(reporter, kPairs, {34, 10, 8, 3, "ms"});
    benchmark::Shutdown();
    if (!Folder().empty())
        fs::remove_all(Folder());
    return 0;
}
