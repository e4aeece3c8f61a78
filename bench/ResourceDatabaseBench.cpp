// Saving and loading "agent.db" with a tree of 10,000 nodes (a root, one collection and
// 10,000 product-like records under it).
//
// Save: ResourceDatabase's whole save (walk the tree, serialise every node, write
// "agent.db.new", flush it, move it into place, flush the folder) against nlohmann::json
// serialising the same document and writing it through the same file steps (new file,
// flush, renames, folder flush), which is the fair pair; plain dump + write and dump + write
// + flush are shown beside it. The text alone is compared as well.
// The JSON facade's writer alone on the same values shows what the text costs beyond the
// nodes' own Serialize calls. The records keep their values as members (set when made and
// when loaded) and copy them into their object at each save, as a product's record copies
// the strings it keeps: nlohmann's side dumps a document whose strings are built already, so
// neither side formats values per save. Load: a fresh database opened on the file (read, parse,
// create and register every node, link the children) against nlohmann reading and parsing
// the same file (into nlohmann::json, its faster form for an object of many members).
//
// The file lives in $TMPDIR (default /tmp): put it on the disk the agent uses, since the
// flushes cost what the device makes them cost. The log facility is switched off, and
// standard output goes to /dev/null while the tree is built and loaded (every insert is
// logged).
// After the usual table it prints each pair's median times and their ratio. Then the save
// and its fair pair run side by side, interleaved round by round so that both meet the same
// load of the machine and the disk, at 10,000 records and again once the collection has grown
// to 100,000: min/median/max of the wall and CPU time of each side and of their ratio, and
// how the save grows from the one size to the other, beside how nlohmann's side grows. Each
// table also gives the text alone (the save's serialisation against nlohmann's dump, CPU
// time, without the disk), and says whether the saved file holds the same text as nlohmann's
// dump of its document.
//
//   build/bench/ResourceDatabaseBench [--benchmark_repetitions=N]
#include "Agent/Core/ResourceDatabase.h"
#include "Agent/Core/ResourceDatabaseFile.h"
#include "Agent/Core/ResourceNode.h"
#include "System/Log.h"

#include "BenchSupport.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
constexpr int kTreeSize = 10000;
constexpr int kLargeTreeSize = 100000;
constexpr int kSideBySideRounds = 12;

// ---- A product-like stored record

class BenchRecord : public Agent::CompositeResource {
public:
    explicit BenchRecord(const Agent::UriKey& key, int index = 0) : CompositeResource(key) { SetIndex(index); }
    const char* GetTypeName() const override { return "benchrecord"; }
    // The record's values are kept as they are stored and copied into the object, as a
    // product's record copies the strings it keeps.
    void Serialize(json::Object& out) override
    {
        json::Object record;
        record["uid"] = json::String(GetNameKey().GetText());
        record["install_dir"] = json::String(installDir_);
        record["version"] = json::String(version_);
        record["size"] = json::Number(size_);
        record["preinstalled"] = json::Boolean(preinstalled_);
        out["benchrecord"] = std::move(record);
    }
    void Load(const json::UnknownElement& data) override
    {
        installDir_ = data["install_dir"].AsString().Value();
        version_ = data["version"].AsString().Value();
        size_ = data["size"].AsNumber().Value();
        preinstalled_ = data["preinstalled"].AsBoolean().Value();
    }

private:
    void SetIndex(int index)
    {
        installDir_ = "/Applications/Games/Product " + std::to_string(index);
        version_ = "1.4." + std::to_string(index % 97) + ".5821";
        size_ = 1048576.0 * (index % 4096);
        preinstalled_ = index % 3 == 0;
    }

    std::string installDir_;
    std::string version_;
    double size_ = 0;
    bool preinstalled_ = false;
};

Agent::UriNode* CreateRecord(const Agent::UriKey& key) { return new BenchRecord(key); }

// ---- Surroundings: a folder for the file, quiet logs and standard output

struct Setup {
    fs::path folder;
    fs::path path;
    std::string savedText;          // the text of one save
    nlohmann::ordered_json document; // the same document in nlohmann's form
    json::Array values;              // the entries' values in the JSON facade's form
};

// Standard output to /dev/null for a scope.
class QuietStdout {
public:
    QuietStdout()
    {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) {
            ::dup2(null, STDOUT_FILENO);
            ::close(null);
        }
    }
    ~QuietStdout()
    {
        std::fflush(stdout);
        if (saved_ >= 0) {
            ::dup2(saved_, STDOUT_FILENO);
            ::close(saved_);
        }
    }
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

private:
    int saved_ = -1;
};

// nlohmann's ordered form of a saved text, member by member: its own parse looks every new
// member up among all the earlier ones, which takes minutes at 100,000 members.
nlohmann::ordered_json OrderedDocument(const std::string& savedText)
{
    json::Object stored;
    json::Reader::Read(stored, savedText);
    nlohmann::ordered_json document = nlohmann::ordered_json::object();
    auto& members = document.get_ref<nlohmann::ordered_json::object_t&>();
    members.reserve(stored.Size());
    std::string text;
    for (const json::Object::Member& member : stored) {
        json::Writer::Write(member.element, text);
        members.emplace_back(member.name, nlohmann::ordered_json::parse(text));
    }
    return document;
}

Setup& GetSetup()
{
    static Setup* setup = [] {
        auto* made = new Setup;
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vantrell-dbbench-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            return made;
        made->folder = pattern;
        made->path = made->folder / "agent.db";
        static std::string logFolder = pattern + "/";
        Vantrell::Log::SetOption(0, Vantrell::Log::kOptionDirectory, reinterpret_cast<intptr_t>(logFolder.c_str()));
        Vantrell::Log::SetOption(0, Vantrell::Log::kOptionDisabled, 1);
        QuietStdout quiet;

        Agent::ResourceDatabase::RegisterNodeFactory("benchrecord", &CreateRecord);
        Agent::ResourceDatabase* database = Agent::ResourceDatabase::Open(made->path.c_str(), true, true, false);
        auto* root = new Agent::RootResource(Agent::UriKey("/", true));
        database->Insert(Agent::UriKey("/", true), root);
        auto* games = new Agent::CompositeResource(Agent::UriKey("game", true));
        root->AddChild(games);
        for (int i = 0; i < kTreeSize; ++i) {
            char uid[32];
            std::snprintf(uid, sizeof uid, "prod%05d", i);
            games->AddChild(new BenchRecord(Agent::UriKey(uid, true), i));
        }
        Agent::SaveResourceDatabase();
        std::ifstream in(made->path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        made->savedText = text.str();
        made->document = OrderedDocument(made->savedText);
        json::Object stored;
        json::Reader::Read(stored, made->savedText);
        for (json::Object::Member& member : stored)
            made->values.Insert(std::move(member.element));
        return made;
    }();
    return *setup;
}

bool WriteFile(const fs::path& path, const std::string& text, bool flush)
{
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (descriptor < 0)
        return false;
    bool ok = ::write(descriptor, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (flush)
        ok = ::fsync(descriptor) == 0 && ok;
    return ::close(descriptor) == 0 && ok;
}

// ---- Save

void SaveTree(benchmark::State& state)
{
    Setup& setup = GetSetup();
    for (auto _ : state) {
        if (!Agent::SaveResourceDatabase())
            state.SkipWithError("the save failed");
    }
    state.counters["bytes"] = static_cast<double>(setup.savedText.size());
    state.counters["entries"] = static_cast<double>(setup.document.size());
}

void SerializeTree(benchmark::State& state)
{
    GetSetup();
    Agent::ResourceDatabase* database = Agent::ResourceDatabase::Instance();
    for (auto _ : state)
        benchmark::DoNotOptimize(Agent::SerializeDatabase(*database));
}

// The JSON facade's writer on the entries' values, built beforehand: what the save's text
// costs beyond the nodes' own Serialize calls.
void FacadeWrite(benchmark::State& state)
{
    Setup& setup = GetSetup();
    std::string text;
    for (auto _ : state) {
        json::Writer::Write(setup.values, text);
        benchmark::DoNotOptimize(text.data());
    }
}

void NlohmannDump(benchmark::State& state)
{
    Setup& setup = GetSetup();
    for (auto _ : state)
        benchmark::DoNotOptimize(setup.document.dump(1, '\t'));
}

void NlohmannDumpAndWrite(benchmark::State& state, bool flush)
{
    Setup& setup = GetSetup();
    const fs::path target = setup.folder / "nlohmann.json";
    for (auto _ : state) {
        if (!WriteFile(target, setup.document.dump(1, '\t'), flush))
            state.SkipWithError("the write failed");
    }
}

void NlohmannWrite(benchmark::State& state) { NlohmannDumpAndWrite(state, false); }
void NlohmannWriteFlushed(benchmark::State& state) { NlohmannDumpAndWrite(state, true); }

bool SyncFolderOf(const fs::path& path)
{
    const int descriptor = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0)
        return false;
    const bool synced = ::fsync(descriptor) == 0;
    return ::close(descriptor) == 0 && synced;
}

// The same file steps as the save: the text to a new file, flushed, the old file moved
// aside, the new one into place, the folder flushed, the old file deleted.
void NlohmannSaveSteps(benchmark::State& state)
{
    Setup& setup = GetSetup();
    const fs::path target = setup.folder / "nlohmann.json";
    const fs::path newPath = setup.folder / "nlohmann.json.new";
    const fs::path oldPath = setup.folder / "nlohmann.json.old";
    WriteFile(target, "{}", false);
    for (auto _ : state) {
        const bool ok = WriteFile(newPath, setup.document.dump(1, '\t'), true) &&
                        ::rename(target.c_str(), oldPath.c_str()) == 0 &&
                        ::rename(newPath.c_str(), target.c_str()) == 0 && SyncFolderOf(target) &&
                        ::unlink(oldPath.c_str()) == 0;
        if (!ok)
            state.SkipWithError("the write failed");
    }
}

// ---- Load

void LoadTree(benchmark::State& state)
{
    Setup& setup = GetSetup();
    Agent::SaveResourceDatabase(); // the file holds the whole tree
    QuietStdout quiet;             // every insert is logged
    for (auto _ : state) {
        state.PauseTiming();
        Agent::ResourceDatabase::DestroyInstance();
        state.ResumeTiming();
        Agent::ResourceDatabase* database = Agent::ResourceDatabase::Open(setup.path.c_str(), true, true, true);
        if (database->GetEntryCount() != static_cast<size_t>(kTreeSize + 2))
            state.SkipWithError("the load did not restore the tree");
    }
}

void NlohmannParse(benchmark::State& state)
{
    Setup& setup = GetSetup();
    for (auto _ : state) {
        std::ifstream in(setup.path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        benchmark::DoNotOptimize(nlohmann::json::parse(text.str()));
    }
}

BENCHMARK(SaveTree)->Unit(benchmark::kMillisecond);
BENCHMARK(NlohmannWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(NlohmannWriteFlushed)->Unit(benchmark::kMillisecond);
BENCHMARK(NlohmannSaveSteps)->Unit(benchmark::kMillisecond);
BENCHMARK(SerializeTree)->Unit(benchmark::kMillisecond);
BENCHMARK(FacadeWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(NlohmannDump)->Unit(benchmark::kMillisecond);
BENCHMARK(LoadTree)->Unit(benchmark::kMillisecond);
BENCHMARK(NlohmannParse)->Unit(benchmark::kMillisecond);

// ---- Side by side: the save against its fair pair, interleaved

double ThreadCpuSeconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

struct Sample {
    double wall = 0;
    double cpu = 0;
};

template <typename Step>
Sample Measure(Step step)
{
    const auto start = Vantrell::Bench::Clock::now();
    const double cpuStart = ThreadCpuSeconds();
    step();
    Sample sample;
    sample.cpu = ThreadCpuSeconds() - cpuStart;
    sample.wall = Vantrell::Bench::Seconds(start);
    return sample;
}

struct Spread {
    double min = 0, median = 0, max = 0;
};

Spread SpreadOf(const std::vector<double>& values)
{
    Spread spread;
    if (values.empty())
        return spread;
    spread.min = *std::min_element(values.begin(), values.end());
    spread.max = *std::max_element(values.begin(), values.end());
    spread.median = Vantrell::Bench::Median(values);
    return spread;
}

// The save's file steps done for nlohmann's text of the same document.
bool NlohmannSaveOnce(const Setup& setup)
{
    const fs::path target = setup.folder / "nlohmann.json";
    const fs::path newPath = setup.folder / "nlohmann.json.new";
    const fs::path oldPath = setup.folder / "nlohmann.json.old";
    return WriteFile(newPath, setup.document.dump(1, '\t'), true) && ::rename(target.c_str(), oldPath.c_str()) == 0 &&
           ::rename(newPath.c_str(), target.c_str()) == 0 && SyncFolderOf(target) && ::unlink(oldPath.c_str()) == 0;
}

// The median wall times of both sides.
struct Medians {
    double ours = 0;
    double theirs = 0;
};

// Rounds of (save, nlohmann's pair) with the order swapped every round.
Medians SideBySide(Setup& setup, int records, int rounds)
{
    WriteFile(setup.folder / "nlohmann.json", "{}", false);
    std::vector<double> oursWall, theirsWall, oursCpu, theirsCpu, ratio, oursText, theirsText, textRatio;
    bool failed = false;
    Agent::ResourceDatabase* database = Agent::ResourceDatabase::Instance();
    for (int round = 0; round < rounds; ++round) {
        Sample ours, theirs, ourText, theirText;
        auto runOurs = [&] {
            ours = Measure([&] { failed |= !Agent::SaveResourceDatabase(); });
            ourText = Measure([&] { benchmark::DoNotOptimize(Agent::SerializeDatabase(*database)); });
        };
        auto runTheirs = [&] {
            theirs = Measure([&] { failed |= !NlohmannSaveOnce(setup); });
            theirText = Measure([&] { benchmark::DoNotOptimize(setup.document.dump(1, '\t')); });
        };
        if (round % 2 == 0) {
            runOurs();
            runTheirs();
        } else {
            runTheirs();
            runOurs();
        }
        oursWall.push_back(ours.wall * 1e3);
        theirsWall.push_back(theirs.wall * 1e3);
        oursCpu.push_back(ours.cpu * 1e3);
        theirsCpu.push_back(theirs.cpu * 1e3);
        ratio.push_back(ours.wall / theirs.wall);
        oursText.push_back(ourText.cpu * 1e3);
        theirsText.push_back(theirText.cpu * 1e3);
        textRatio.push_back(ourText.cpu / theirText.cpu);
    }
    if (failed)
        std::printf("a save failed\n");
    auto row = [](const char* label, const std::vector<double>& values, const char* unit) {
        const Spread spread = SpreadOf(values);
        std::printf("  %-34s %9.2f %9.2f %9.2f %s\n", label, spread.min, spread.median, spread.max, unit);
    };
    std::printf("\nSide by side, %d records, %d rounds (min / median / max)\n", records, rounds);
    row("save, wall", oursWall, "ms");
    row("nlohmann + the same file steps, wall", theirsWall, "ms");
    row("save, CPU", oursCpu, "ms");
    row("nlohmann + the same file steps, CPU", theirsCpu, "ms");
    row("ratio of the round's wall times", ratio, "(goal <= 1.5)");
    row("text alone: serialise, CPU", oursText, "ms");
    row("text alone: nlohmann dump, CPU", theirsText, "ms");
    row("ratio of the text's CPU times", textRatio, "");
    std::ifstream in(setup.path, std::ios::binary);
    std::ostringstream saved;
    saved << in.rdbuf();
    std::printf("  saved text %s nlohmann's dump\n", saved.str() == setup.document.dump(1, '\t') ? "equals" : "DIFFERS FROM");
    const Spread spread = SpreadOf(ratio);
    std::printf("  median ratio %.2f: goal %s\n", spread.median, spread.median <= 1.5 ? "met" : "MISSED");
    return {SpreadOf(oursWall).median, SpreadOf(theirsWall).median};
}

// Adds records to the collection until it holds `records`, saves once and takes the saved
// text as nlohmann's document.
void GrowTo(Setup& setup, int records)
{
    QuietStdout quiet;
    Agent::ResourceDatabase* database = Agent::ResourceDatabase::Instance();
    const Agent::Scoped<Agent::UriNode> found = database->Find(Agent::UriKey("/game"));
    auto* games = dynamic_cast<Agent::CompositeResource*>(found.get());
    if (!games)
        return;
    for (int i = kTreeSize; i < records; ++i) {
        char uid[32];
        std::snprintf(uid, sizeof uid, "prod%06d", i);
        games->AddChild(new BenchRecord(Agent::UriKey(uid, true), i));
    }
    Agent::SaveResourceDatabase();
    std::ifstream in(setup.path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    setup.document = OrderedDocument(text.str());
}

using Vantrell::Bench::RatioPair;

const RatioPair kPairs[] = {
    {"save / nlohmann dump + the save's file steps", "SaveTree", "NlohmannSaveSteps", 1.5},
    {"save / nlohmann dump + write", "SaveTree", "NlohmannWrite", 0},
    {"save / nlohmann dump + write + fsync", "SaveTree", "NlohmannWriteFlushed", 0},
    {"serialised text / nlohmann dump", "SerializeTree", "NlohmannDump", 0},
    {"JSON facade writer / nlohmann dump", "FacadeWrite", "NlohmannDump", 0},
    {"load / nlohmann read + parse", "LoadTree", "NlohmannParse", 0},
};

} // namespace

int main(int argc, char** argv)
{
    if (!Vantrell::Bench::Initialize(argc, argv))
        return 1;
    GetSetup(); // the tree is built before the first benchmark, with standard output quiet
    Vantrell::Bench::SampleReporter reporter(Vantrell::Bench::SampleReporter::Measure::RealTime, 1e3);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nMedian time per iteration, ours against the reference (tree of %d records, file in %s)\n",
                kTreeSize, GetSetup().folder.c_str());
    Vantrell::Bench::PrintTimeRatios(reporter, kPairs, {46, 10, 7, 2, "ms"});
    benchmark::Shutdown();

    // The load benchmark left a fresh database opened on the file: the tree is whole.
    Setup& setup = GetSetup();
    const Medians small = SideBySide(setup, kTreeSize, kSideBySideRounds);
    GrowTo(setup, kLargeTreeSize);
    const Medians large = SideBySide(setup, kLargeTreeSize, kSideBySideRounds);
    std::printf("\nsave of %d records / save of %d: %.1fx (goal <= 11); nlohmann's side: %.1fx\n", kLargeTreeSize,
                kTreeSize, large.ours / small.ours, large.theirs / small.theirs);
    const fs::path folder = GetSetup().folder;
    {
        QuietStdout quiet;
        Agent::ResourceDatabase::DestroyInstance();
    }
    if (!folder.empty())
        fs::remove_all(folder);
    return 0;
}
