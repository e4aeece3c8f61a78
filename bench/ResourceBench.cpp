// The resource tree and its database file, on a tree of 10,000 nodes.
//
// Dispatch: one GET of a leaf through DispatchRequest (key, lookup, the leaf's handler, the
// JSON reply, the request and response log lines) against a plain std::unordered_map
// look-up of the same path; once with the agent's logs written as in service, once with
// the log facility switched off, and the registry's Find alone. Standard output, which the
// log lines are echoed to, goes to /dev/null while the dispatch benchmarks run.
//
// After the usual table it prints each pair's median times and their ratio.
//
//   build/bench/ResourceBench [--benchmark_repetitions=N]
#include "Agent/Core/AgentRequest.h"
#include "Agent/Core/ResourceDatabase.h"
#include "Agent/Core/ResourceNode.h"
#include "System/Log.h"

#include "BenchSupport.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

constexpr int kTreeSize = 10000;

// ---- Comparison pairs, filled by each half of this program

using Vantrell::Bench::RatioPair;

std::vector<RatioPair>& RatioPairs()
{
    static std::vector<RatioPair> pairs;
    return pairs;
}

// Log files go to a temporary folder of this run, removed at the end.
const std::string& LogFolder()
{
    static const std::string folder = [] {
        char pattern[] = "/tmp/vantrell-resourcebench-XXXXXX";
        const char* made = mkdtemp(pattern);
        std::string path = made ? std::string(made) + "/" : std::string();
        if (!path.empty())
            Vantrell::Log::SetOption(0, Vantrell::Log::kOptionDirectory, reinterpret_cast<intptr_t>(path.c_str()));
        return path;
    }();
    return folder;
}

// Standard output to /dev/null for a scope.
class QuietStdout {
public:
    QuietStdout()
    {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, STDOUT_FILENO);
            close(null);
        }
    }
    ~QuietStdout()
    {
        std::fflush(stdout);
        if (saved_ >= 0) {
            dup2(saved_, STDOUT_FILENO);
            close(saved_);
        }
    }

private:
    int saved_ = -1;
};

// ---- Dispatch

class BenchLeaf : public Agent::Resource {
public:
    using Resource::Resource;
    void Serialize(json::Object& out) override { out["leaf"] = json::Object(); }
    const char* GetTypeName() const override { return "leaf"; }
};

std::string LeafPath(int i)
{
    char name[32];
    std::snprintf(name, sizeof name, "/game/p%05d", i);
    return name;
}

// "/" holding "/game" holding kTreeSize leaves, built once.
void BuildDispatchTree()
{
    static bool built = [] {
        LogFolder();
        QuietStdout quiet;
        Agent::ResourceDatabase* database = Agent::ResourceDatabase::CreateInstance("");
        database->SetFileEnabled(false);
        auto* root = new Agent::RootResource(Agent::UriKey("/"));
        database->Insert(Agent::UriKey("/"), root);
        auto* games = new Agent::CompositeResource(Agent::UriKey("game", true));
        root->AddChild(games);
        for (int i = 0; i < kTreeSize; ++i)
            games->AddChild(new BenchLeaf(Agent::UriKey(LeafPath(i).substr(6), true)));
        return true;
    }();
    (void)built;
}

void DispatchGet(benchmark::State& state, bool logs)
{
    BuildDispatchTree();
    const std::string path = LeafPath(kTreeSize / 2);
    Agent::AgentRequest request;
    request.method = Agent::kMethodGet;
    request.path = path.c_str();
    Vantrell::Log::SetOption(0, Vantrell::Log::kOptionDisabled, logs ? 0 : 1);
    {
        QuietStdout quiet;
        for (auto _ : state) {
            Agent::AgentResponse response;
            Agent::SetJsonMimeType(&response);
            benchmark::DoNotOptimize(Agent::DispatchRequest(&request, &response));
            if (response.status != 200)
                state.SkipWithError("GET of the leaf did not answer 200");
            Agent::FreeResponseBuffers(&response);
        }
    }
    Vantrell::Log::SetOption(0, Vantrell::Log::kOptionDisabled, 0);
}

void DispatchGetLeaf(benchmark::State& state) { DispatchGet(state, true); }
void DispatchGetLeafNoLog(benchmark::State& state) { DispatchGet(state, false); }

// The registry's part alone: the key made from the path and the lookup under the mutex.
void FindLeaf(benchmark::State& state)
{
    BuildDispatchTree();
    const std::string path = LeafPath(kTreeSize / 2);
    Agent::ResourceDatabase* database = Agent::ResourceDatabase::Instance();
    for (auto _ : state) {
        Agent::Scoped<Agent::UriNode> node = database->Find(Agent::UriKey(path.c_str()));
        benchmark::DoNotOptimize(node.get());
    }
}

void MapLookupLeaf(benchmark::State& state)
{
    std::unordered_map<std::string, BenchLeaf*> map;
    std::vector<BenchLeaf*> nodes;
    for (int i = 0; i < kTreeSize; ++i) {
        nodes.push_back(new BenchLeaf(Agent::UriKey(LeafPath(i))));
        map.emplace(LeafPath(i), nodes.back());
    }
    const std::string path = LeafPath(kTreeSize / 2);
    for (auto _ : state) {
        const auto found = map.find(path);
        benchmark::DoNotOptimize(found);
    }
    for (BenchLeaf* node : nodes)
        delete node;
}

BENCHMARK(DispatchGetLeaf);
BENCHMARK(DispatchGetLeafNoLog);
BENCHMARK(FindLeaf);
BENCHMARK(MapLookupLeaf);

const bool g_dispatchPairs = [] {
    RatioPairs().push_back({"dispatch GET leaf / map look-up (logs on)", "DispatchGetLeaf", "MapLookupLeaf", 0});
    RatioPairs().push_back({"dispatch GET leaf / map look-up (logs off)", "DispatchGetLeafNoLog", "MapLookupLeaf", 0});
    RatioPairs().push_back({"registry Find / map look-up", "FindLeaf", "MapLookupLeaf", 0});
    return true;
}();

// ---- Save and load of "agent.db" (the database file's benchmarks go here, each pair
// registered in RatioPairs() as above)

} // namespace

int main(int argc, char** argv)
{
    if (!Vantrell::Bench::Initialize(argc, argv))
        return 1;
    Vantrell::Bench::SampleReporter reporter(Vantrell::Bench::SampleReporter::Measure::RealTime, 1e9);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nMedian time per iteration, ours against the reference\n");
    Vantrell::Bench::PrintTimeRatios(reporter, RatioPairs(), {46, 12, 9, 1, "ns"});
    benchmark::Shutdown();
    if (!LogFolder().empty())
        std::system(("rm -rf '" + LogFolder() + "'").c_str());
    return 0;
}
