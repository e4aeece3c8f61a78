// Torrent layer against aria2c. Peer and work: one padded 1 GiB torrent (8 files) tracked by
// opentracker and seeded by one local aria2c on 127.0.0.1; each round downloads it into a
// fresh folder once with our torrent layer and once with aria2c (alternating which goes
// first), and then checks our complete download with a forced full check (every piece
// hashed with the core SHA-1) against `sha1sum` of the same files, warm cache.
// Ratios: aria2c time / ours for the download (goal >= 1.0), sha1sum time / ours for the
// check (goal >= 0.9). One run of 3 rounds; the files live in a temporary folder.
#include "BenchSupport.h"
#include "Shared/BitTorrent/TorrentLayer.h"
#include "Shared/BitTorrent/tests/TorrentTestSupport.h"
#include "TestSupport/TestServers.h"

#include <libtorrent/hex.hpp>
#include <libtorrent/torrent_info.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
namespace lt = libtorrent;
using namespace Shared::BitTorrent;
using Vantrell::Bench::Clock;
using Vantrell::Bench::Seconds;

namespace {

constexpr int kRounds = 3;
// Pieces of 1 MiB: each file, padded to 128 MiB, fills 128 of them, which makes 1024 for the
// torrent.
constexpr int kPieceSize = 1 << 20;

// File i is 4099 * i bytes short of 128 MiB, so all but the first end inside a piece and need
// padding; the last one lacks 28,693 bytes. main calls this twice, for writing and for the sha1sum
// list, so it must return the same list each time.
std::vector<TorrentTest::TreeFile> Files()
{
    std::vector<TorrentTest::TreeFile> files;
    for (int i = 0; i < 8; ++i)
        files.push_back({"data" + std::to_string(i) + ".bin", (128ull << 20) - 4099ull * static_cast<uint64_t>(i)});
    return files;
}

// Serves both measurements: a download runs with p2p on, a forced check with p2p off on files
// already there. Gives the seconds taken, or -1 if the layer does not start, the torrent is not
// accepted or the wait runs out. Each call builds its own layer and presence store, so the check
// does not reuse the download's objects.
double OursDownload(const std::vector<char>& torrent, const std::string& folder, bool forceCheck, bool p2p)
{
    // Declared before the layer, which holds a pointer to it, so that it is destroyed after the
    // layer.
    TorrentTest::EventLog events;
    LayerSettings settings;
    settings.listenAddress = "127.0.0.1";
    settings.portMin = settings.portMax = TestSupport::FreeLoopbackPort();
    settings.p2pEnabled = p2p;
    TorrentLayer layer(settings, &events, std::make_shared<PartialFilePresenceStore>());
    if (!layer.Start())
        return -1;
    AddRequest request;
    request.torrentData = torrent;
    request.folder = folder;
    request.forceFullCheck = forceCheck;
    // Starting the layer is left out of the time, and so is Stop, since took is read before it.
    const auto began = Clock::now();
    if (layer.Add(request, nullptr, nullptr) == 0)
        return -1;
    // A forced check is over when the torrent reaches Seeding; a download ends with the finished
    // event.
    const bool done = forceCheck ? events.WaitState(TorrentState::Seeding, 600000) : events.WaitFinished(600000);
    const double took = Seconds(began);
    layer.Stop(10000);
    return done ? took : -1;
}

// Takes a copy, so sorting leaves the caller's list alone. With no valid round it prints nothing.
void Report(const char* label, std::vector<double> ratios, double goal)
{
    std::sort(ratios.begin(), ratios.end());
    if (ratios.empty())
        return;
    std::printf("%-34s min %.2f median %.2f max %.2f (goal >= %.2f)\n", label, ratios.front(), Vantrell::Bench::Median(ratios), ratios.back(), goal);
}

} // namespace

int main()
{
    TorrentTest::TempFolder work;
    const std::string seedRoot = work.Path() + "/seed";
    std::printf("writing 1 GiB of data...\n");
    TorrentTest::WriteTree(seedRoot, "tree", Files(), 99);

    // The port is chosen before the torrent is made, because the announce URL is stored inside it.
    const uint16_t trackerPort = TestSupport::FreeLoopbackPort();
    const std::string tracker = "http://127.0.0.1:" + std::to_string(trackerPort) + "/announce";
    const std::vector<char> torrent = TorrentTest::MakeTorrent(seedRoot, "tree", kPieceSize, {tracker}, {});
    TorrentTest::WritePadFiles(seedRoot, torrent);
    TorrentTest::WriteFile(work.Path() + "/t.torrent", torrent);
    const lt::torrent_info info(lt::span<char const>(torrent.data(), static_cast<std::ptrdiff_t>(torrent.size())), lt::from_span);
    // opentracker's whitelist holds one hex info hash per line, here the v1 hash.
    const std::string hex = lt::aux::to_hex(info.info_hashes().v1) + "\n";
    // Lets other users enter the folder, so that a tracker running under another account can reach
    // the whitelist.
    fs::permissions(work.Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    TorrentTest::WriteFile(work.Path() + "/whitelist", std::vector<char>(hex.begin(), hex.end()));
    TorrentTest::Program opentracker({"opentracker", "-i", "127.0.0.1", "-p", std::to_string(trackerPort), "-P", std::to_string(trackerPort), "-w",
                                      work.Path() + "/whitelist"});
    TestSupport::WaitForLoopbackPort(trackerPort, 5000);
    const uint16_t seedPort = TestSupport::FreeLoopbackPort();
    // DHT, local discovery and peer exchange are off, so peers are found through the tracker
    // alone. The data is served without being hashed first, so the tree and its pad files must be
    // complete by now. A ratio of 0.0 keeps it seeding however much it has sent.
    TorrentTest::Program seed({"aria2c", "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false", "--enable-peer-exchange=false",
                               "--listen-port=" + std::to_string(seedPort), "--dir=" + seedRoot, "--bt-seed-unverified=true", "--seed-ratio=0.0",
                               "--check-integrity=false", "--bt-tracker-interval=1", "--summary-interval=0", "--bt-max-peers=0",
                               "--max-overall-upload-limit=0", work.Path() + "/t.torrent"});
    if (!TestSupport::WaitForLoopbackPort(seedPort, 20000)) {
        std::fprintf(stderr, "the aria2c seed did not start\n");
        return 1;
    }

    // Lists the eight data files without the padding, which leaves out 114,772 bytes in total.
    std::vector<std::string> sha1sumArgs = {"sha1sum"};
    for (const TorrentTest::TreeFile& file : Files())
        sha1sumArgs.push_back(work.Path() + "/ours/tree/" + file.path);

    std::vector<double> downloadRatios, checkRatios;
    for (int round = 0; round < kRounds; ++round) {
        std::error_code ec;
        fs::remove_all(work.Path() + "/ours", ec);
        fs::remove_all(work.Path() + "/theirs", ec);
        fs::create_directories(work.Path() + "/ours");
        fs::create_directories(work.Path() + "/theirs");
        double ours = 0, theirs = 0;
        for (int turn = 0; turn < 2; ++turn) {
            // In round 0 ours goes first, in round 1 aria2c does, and in round 2 ours again.
            if ((turn == 0) == (round % 2 == 0)) {
                ours = OursDownload(torrent, work.Path() + "/ours", false, true);
            } else {
                const auto began = Clock::now();
                // A seed time of 0 makes aria2c exit once the download is complete, so its time
                // includes starting and ending the process. It gives up after 600 s.
                const int status = Vantrell::Bench::RunProgram(
                    {"aria2c", "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false", "--enable-peer-exchange=false",
                     "--listen-port=" + std::to_string(TestSupport::FreeLoopbackPort()), "--dir=" + work.Path() + "/theirs", "--seed-time=0",
                     "--file-allocation=none", "--summary-interval=0", "--bt-tracker-interval=1", "--stop=600", work.Path() + "/t.torrent"});
                theirs = status == 0 ? Seconds(began) : -1;
            }
        }
        // Warm cache for both checks, then each once.
        Vantrell::Bench::RunProgram(sha1sumArgs);
        auto began = Clock::now();
        Vantrell::Bench::RunProgram(sha1sumArgs);
        const double sha1sum = Seconds(began);
        // Runs on the files just downloaded into ours, so it must come before the next round
        // clears that folder.
        const double check = OursDownload(torrent, work.Path() + "/ours", true, false);
        std::printf("round %d: download ours %.2f s, aria2c %.2f s; check ours %.2f s, sha1sum %.2f s\n", round + 1, ours, theirs, check, sha1sum);
        // A side that failed holds -1, and its round then adds no ratio. Download and check are
        // judged separately, so one can count without the other.
        if (ours > 0 && theirs > 0)
            downloadRatios.push_back(theirs / ours);
        if (check > 0 && sha1sum > 0)
            checkRatios.push_back(sha1sum / check);
    }
    Report("download: aria2c time / ours", downloadRatios, 1.0);
    Report("forced check: sha1sum time / ours", checkRatios, 0.9);
    return 0;
}
