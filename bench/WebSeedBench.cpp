// Whole-torrent download from a web seed against curl. One padded 1 GiB torrent (8 files)
// served by one nginx on 127.0.0.1; each round downloads it into a fresh folder once with
// DownloaderObj (peer-to-peer off, the web seed only) and once with curl fetching the same
// files from the same nginx onto the same filesystem, alternating which goes first.
// Ratio: curl time / ours (goal >= 0.9). One run of 3 rounds; the files live in a temporary folder.
#include "Agent/Core/Scoped.h"
#include "Agent/Core/SettingsStore.h"
#include "Agent/Download/DownloadEngine.h"
#include "Agent/Download/DownloaderObj.h"
#include "BenchSupport.h"
#include "Shared/BitTorrent/tests/TorrentTestSupport.h"
#include "TestSupport/TestServers.h"

#include <algorithm>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;
using Vantrell::Bench::Clock;
using Vantrell::Bench::Seconds;

namespace {

constexpr int kRounds = 3;
constexpr int kPieceSize = 1 << 20;

std::vector<TorrentTest::TreeFile> Files()
{
    std::vector<TorrentTest::TreeFile> files;
    for (int i = 0; i < 8; ++i)
        files.push_back({"data" + std::to_string(i) + ".bin", (128ull << 20) - 4099ull * static_cast<uint64_t>(i)});
    return files;
}

double OursDownload(Agent::DownloadEngine& engine, const std::vector<char>& torrent, const std::string& folder)
{
    Agent::Scoped<Agent::DownloaderObj> task(new Agent::DownloaderObj(torrent, folder, nullptr, &engine));
    const auto began = Clock::now();
    if (!task->Start() || !task->Join())
        return -1;
    const double took = Seconds(began);
    return task->IsComplete() ? took : -1;
}

} // namespace

int main()
{
    TorrentTest::TempFolder work;
    const std::string root = work.Path() + "/seed";
    std::printf("writing 1 GiB of data...\n");
    TorrentTest::WriteTree(root, "tree", Files(), 42);
    TestSupport::NginxServer nginx(root);
    if (!nginx.Start()) {
        std::fprintf(stderr, "nginx did not start\n");
        return 1;
    }
    const std::vector<char> torrent = TorrentTest::MakeTorrent(root, "tree", kPieceSize, {}, {nginx.Url("/")});

    const std::string port = std::to_string(TestSupport::FreeLoopbackPort());
    SettingsStore::Instance().Load(R"(<s><setting name="ListenAddress" value="127.0.0.1"/><setting name="PortRangeMin" value=")" + port +
                                          R"("/><setting name="PortRangeMax" value=")" + port + R"("/><setting name="update_p2p_enabled" value="0"/></s>)");
    Agent::DownloadEngine engine;
    engine.SignalStart();

    std::vector<double> ratios;
    for (int round = 0; round < kRounds; ++round) {
        std::error_code ec;
        fs::remove_all(work.Path() + "/ours", ec);
        fs::remove_all(work.Path() + "/theirs", ec);
        fs::create_directories(work.Path() + "/ours");
        fs::create_directories(work.Path() + "/theirs/tree");
        double ours = 0, theirs = 0;
        for (int turn = 0; turn < 2; ++turn) {
            if ((turn == 0) == (round % 2 == 0)) {
                ours = OursDownload(engine, torrent, work.Path() + "/ours");
            } else {
                std::vector<std::string> args = {"curl", "-s", "-f"};
                for (const TorrentTest::TreeFile& file : Files()) {
                    args.push_back("-o");
                    args.push_back(work.Path() + "/theirs/tree/" + file.path);
                    args.push_back(nginx.Url("/tree/" + file.path));
                }
                const auto began = Clock::now();
                theirs = Vantrell::Bench::RunProgram(args) == 0 ? Seconds(began) : -1;
            }
        }
        std::printf("round %d: ours %.2f s, curl %.2f s\n", round + 1, ours, theirs);
        if (ours > 0 && theirs > 0)
            ratios.push_back(theirs / ours);
    }
    engine.Shutdown();
    std::sort(ratios.begin(), ratios.end());
    if (!ratios.empty())
        std::printf("web seed: curl time / ours  min %.2f median %.2f max %.2f (goal >= 0.90)\n", ratios.front(),
                    Vantrell::Bench::Median(ratios), ratios.back());
    return 0;
}
