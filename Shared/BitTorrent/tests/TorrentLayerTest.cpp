// The torrent layer against real peers on 127.0.0.1: aria2c as seed and as downloader,
// opentracker as tracker, nginx as web seed. Every peer is started here on a free port
// and stopped again; every wait is bounded.
#include "Shared/BitTorrent/PresenceDiskIO.h"
#include "Shared/BitTorrent/TorrentLayer.h"
#include "TestSupport/TestServers.h"
#include "TorrentTestSupport.h"

#include "Packages/Storage/PartialFile.h"
#include "System/File.h"

#include <libtorrent/hex.hpp>
#include <libtorrent/torrent_info.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
namespace lt = libtorrent;
using namespace Shared::BitTorrent;
using namespace TorrentTest;

namespace {

const std::vector<TreeFile> kFiles = {{"a.bin", 300000}, {"sub/b.bin", 70000}, {"sub/deeper/c.bin", 1}, {"d.bin", 65536}};
constexpr int kPieceSize = 32768;
constexpr int kLimitMs = 60000;

LayerSettings LoopbackSettings(bool p2p)
{
    LayerSettings settings;
    settings.listenAddress = "127.0.0.1";
    settings.portMin = TestSupport::FreeLoopbackPort();
    settings.portMax = settings.portMin;
    settings.p2pEnabled = p2p;
    return settings;
}

// Runs one layer with peer-to-peer off until the request's torrent finished.
bool DownloadWithoutPeers(const AddRequest& request, EventLog* events)
{
    TorrentLayer layer(LoopbackSettings(false), events, std::make_shared<PartialFilePresenceStore>());
    if (!layer.Start() || layer.Add(request, nullptr, nullptr) == 0)
        return false;
    const bool finished = events->WaitFinished(kLimitMs);
    return layer.Stop(10000) && finished;
}

// `archive` names a file that keeps its record after its data: only its data are compared.
void ExpectSameTree(const std::string& seedRoot, const std::string& downloadRoot, bool ours = true, const std::string& archive = {})
{
    for (const TreeFile& file : kFiles) {
        if (file.path == archive)
            EXPECT_TRUE(ReadFile(seedRoot + "/tree/" + file.path) == ReadFile(downloadRoot + "/tree/" + file.path).substr(0, file.size)) << file.path;
        else
            EXPECT_EQ(Md5OfFile(seedRoot + "/tree/" + file.path), Md5OfFile(downloadRoot + "/tree/" + file.path)) << file.path;
    }
    if (ours) {
        EXPECT_FALSE(fs::exists(downloadRoot + "/tree/.pad")) << "pad files are never written";
    }
}

uint64_t PresentBlocksOf(const std::string& path, uint64_t size)
{
    PartialFilePresenceStore store;
    return store.Open(path, size)->PresentBlocks();
}

void ExpectPresenceFull(const std::string& root)
{
    for (const TreeFile& file : kFiles)
        EXPECT_EQ(PresentBlocksOf(root + "/tree/" + file.path, file.size), (file.size + kPresenceBlockSize - 1) / kPresenceBlockSize) << file.path;
}

// Reads a single-layout partial file's bitfield and trailer with python's struct, as a tool
// of another origin would: "ok" when the trailer is valid for the size and id and every
// block is present.
std::string TrailerVerdict(const std::string& path, uint64_t size, uint32_t id)
{
    const std::string script =
        "import struct,sys\n"
        "p,s,i=sys.argv[1],int(sys.argv[2]),int(sys.argv[3])\n"
        "d=open(p,'rb').read()\n"
        "n=(s+16383)//16384; b=(n+7)//8\n"
        "if len(d)!=s+b+24: print('length',len(d)); sys.exit()\n"
        "m,k,fid,size,bs=struct.unpack('<4sIIqI',d[-24:])\n"
        "if (m,k,fid,size,bs)!=(b'ptv3',3,i,s,16384): print('trailer',m,k,fid,size,bs); sys.exit()\n"
        "bits=int.from_bytes(d[s:s+b],'little')\n"
        "print('ok' if bits==(1<<n)-1 else 'bits %x'%bits)\n";
    WriteFile(path + ".check.py", std::vector<char>(script.begin(), script.end()));
    const std::string command = "python3 '" + path + ".check.py' '" + path + "' " + std::to_string(size) + " " + std::to_string(id);
    std::string verdict;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char line[256];
        while (std::fgets(line, sizeof(line), pipe))
            verdict += line;
        ::pclose(pipe);
    }
    fs::remove(path + ".check.py");
    while (!verdict.empty() && verdict.back() == '\n')
        verdict.pop_back();
    return verdict;
}

enum class SeedKind { Aria2, Transmission };

class SeedTable : public ::testing::TestWithParam<SeedKind> {};

INSTANTIATE_TEST_SUITE_P(Seeds, SeedTable, ::testing::Values(SeedKind::Aria2, SeedKind::Transmission),
                         [](const auto& info) { return info.param == SeedKind::Aria2 ? "aria2c" : "transmission"; });

TEST_P(SeedTable, DownloadsFromTheSeedThroughTheTracker)
{
    TempFolder seed, download, work;
    Tracker tracker;
    WriteTree(seed.Path(), "tree", kFiles, 7);
    const std::vector<char> torrent = MakeTorrent(seed.Path(), "tree", kPieceSize, {tracker.Url()}, {});
    ASSERT_TRUE(tracker.Start(torrent));
    WritePadFiles(seed.Path(), torrent);
    WriteFile(work.Path() + "/t.torrent", torrent);
    const uint16_t seedPort = TestSupport::FreeLoopbackPort();
    Program peer(GetParam() == SeedKind::Aria2 ? Aria2(work.Path() + "/t.torrent", seed.Path(), seedPort, true)
                                               : Transmission(work.Path() + "/t.torrent", seed.Path(), seedPort, work.Path() + "/transmission"),
                 work.Path() + "/peer.log");
    ASSERT_TRUE(TestSupport::WaitForLoopbackPort(seedPort, 10000)) << ReadFile(work.Path() + "/peer.log");
    if (GetParam() == SeedKind::Transmission)
        WaitTransmissionSeeding(work.Path() + "/peer.log", 10000);

    // One file is already a streaming archive: its data and record share the file.
    const TreeFile& archive = kFiles[1];
    const std::string archivePath = download.Path() + "/tree/" + archive.path;
    delete Vantrell::Storage::PartialFile::Open(::GetLocalFileStack(), archivePath.c_str(), static_cast<int64_t>(archive.size), 41, nullptr);
    ASSERT_EQ(fs::file_size(archivePath), archive.size + 1 + Vantrell::Storage::kTrailerSize);

    EventLog events;
    TorrentLayer layer(LoopbackSettings(true), &events, std::make_shared<PartialFilePresenceStore>());
    ASSERT_TRUE(layer.Start());
    EXPECT_NE(layer.ListenPort(), 0);
    AddRequest request;
    request.torrentData = torrent;
    request.folder = download.Path();
    int32_t code = -1;
    std::string message;
    ASSERT_NE(layer.Add(request, &code, &message), 0u) << message;
    ASSERT_TRUE(events.WaitFinished(kLimitMs)) << events.errorMessage << ReadFile(work.Path() + "/peer.log");
    ASSERT_TRUE(layer.Stop(10000));

    ExpectSameTree(seed.Path(), download.Path(), true, archive.path);
    ExpectPresenceFull(download.Path());
    EXPECT_EQ(TrailerVerdict(archivePath, archive.size, 41), "ok");
    EXPECT_FALSE(fs::exists(archivePath + ".meta"));
    EXPECT_TRUE(fs::exists(download.Path() + "/tree/" + kFiles[0].path + ".meta"));
    std::lock_guard lock(events.mutex);
    EXPECT_TRUE(events.added);
    EXPECT_FALSE(events.seedOnly);
    ASSERT_EQ(events.files.size(), kFiles.size()); // pad files are not listed
    for (const FileInfo& file : events.files) {
        EXPECT_EQ(file.path.rfind(download.Path() + "/tree/", 0), 0u) << file.path;
        EXPECT_EQ(file.offset % kPieceSize, 0u) << "padded: " << file.path;
    }
    EXPECT_GE(events.checkingStarted, 1);
    const lt::torrent_info info(lt::span<char const>(torrent.data(), static_cast<std::ptrdiff_t>(torrent.size())), lt::from_span);
    EXPECT_EQ(static_cast<int>(events.passed.size()), info.num_pieces());
    EXPECT_EQ(events.threads, std::set<std::thread::id>{layer.WorkerThread()}) << "every event on the worker";
}

TEST(TorrentLayer, SeedsACompleteFolderWithoutHashingToAria2)
{
    TempFolder seed, download, work;
    Tracker tracker;
    WriteTree(seed.Path(), "tree", kFiles, 11);
    const std::vector<char> torrent = MakeTorrent(seed.Path(), "tree", kPieceSize, {tracker.Url()}, {});
    ASSERT_TRUE(tracker.Start(torrent));
    WriteFile(work.Path() + "/t.torrent", torrent);
    // The installer recorded every file present.
    PartialFilePresenceStore store;
    for (const TreeFile& file : kFiles) {
        auto record = store.Open(seed.Path() + "/tree/" + file.path, file.size);
        record->MarkRangePresent(0, file.size);
        ASSERT_TRUE(record->Flush());
    }

    EventLog events;
    TorrentLayer layer(LoopbackSettings(true), &events, std::make_shared<PartialFilePresenceStore>());
    ASSERT_TRUE(layer.Start());
    AddRequest request;
    request.torrentData = torrent;
    request.folder = seed.Path();
    ASSERT_NE(layer.Add(request, nullptr, nullptr), 0u);
    ASSERT_TRUE(events.WaitState(TorrentState::Seeding, 10000));

    Program aria(Aria2(work.Path() + "/t.torrent", download.Path(), TestSupport::FreeLoopbackPort(), false), work.Path() + "/aria2.log");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLimitMs);
    while (aria.Running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(aria.Running()) << ReadFile(work.Path() + "/aria2.log");
    layer.Stop(10000);
    ExpectSameTree(seed.Path(), download.Path(), false); // aria2c writes pad files as zeros
    std::lock_guard lock(events.mutex);
    EXPECT_TRUE(events.seedOnly);
    EXPECT_TRUE(events.passed.empty());
    EXPECT_TRUE(events.failed.empty());
}

// The folder served by nginx; the web seed and the announce URL point at it.
struct WebSeed {
    TempFolder root;
    TestSupport::NginxServer nginx{root.Path()};
    std::vector<char> torrent;
    bool Start(uint32_t seed)
    {
        WriteTree(root.Path(), "tree", kFiles, seed);
        if (!nginx.Start())
            return false;
        torrent = MakeTorrent(root.Path(), "tree", kPieceSize, {nginx.Url("/announce")}, {nginx.Url("/")});
        return true;
    }
    AddRequest RequestInto(const std::string& folder) const
    {
        AddRequest request;
        request.torrentData = torrent;
        request.folder = folder;
        return request;
    }
    size_t Requests(const std::string& fragment) const
    {
        size_t count = 0;
        for (const std::string& line : nginx.AccessLog())
            count += line.find(fragment) != std::string::npos ? 1 : 0;
        return count;
    }
};

TEST(TorrentLayer, WebSeedWithPeerToPeerOffThenRepairOfOneFlippedByte)
{
    WebSeed web;
    ASSERT_TRUE(web.Start(23));
    TempFolder download;
    const lt::torrent_info info(lt::span<char const>(web.torrent.data(), static_cast<std::ptrdiff_t>(web.torrent.size())), lt::from_span);
    AddRequest request = web.RequestInto(download.Path());
    {
        EventLog events;
        TorrentLayer layer(LoopbackSettings(false), &events, std::make_shared<PartialFilePresenceStore>());
        ASSERT_TRUE(layer.Start());
        EXPECT_EQ(layer.ListenPort(), 0) << "no socket of ours listens";
        ASSERT_NE(layer.Add(request, nullptr, nullptr), 0u);
        ASSERT_TRUE(events.WaitFinished(kLimitMs)) << events.errorMessage;
        EXPECT_EQ(layer.ListenPort(), 0);
        layer.Stop(10000);
    }
    ExpectSameTree(web.root.Path(), download.Path());
    ExpectPresenceFull(download.Path());
    EXPECT_EQ(web.Requests("/announce"), 0u) << "no tracker contact with peer-to-peer off";
    EXPECT_GT(web.Requests("/tree/"), 0u);

    // One flipped byte in the second piece of a.bin.
    const std::string victim = download.Path() + "/tree/a.bin";
    {
        std::fstream file(victim, std::ios::in | std::ios::out | std::ios::binary);
        file.seekg(kPieceSize + 100);
        const char old = static_cast<char>(file.get());
        file.seekp(kPieceSize + 100);
        file.put(static_cast<char>(old ^ 0x5a));
    }
    const size_t fetchesBefore = web.Requests("/tree/");

    {
        // A normal start trusts the records: nothing is hashed or fetched.
        EventLog events;
        TorrentLayer layer(LoopbackSettings(false), &events, std::make_shared<PartialFilePresenceStore>());
        ASSERT_TRUE(layer.Start());
        ASSERT_NE(layer.Add(request, nullptr, nullptr), 0u);
        ASSERT_TRUE(events.WaitState(TorrentState::Seeding, 10000));
        layer.Stop(10000);
        std::lock_guard lock(events.mutex);
        EXPECT_TRUE(events.seedOnly);
        EXPECT_TRUE(events.passed.empty());
        EXPECT_EQ(web.Requests("/tree/"), fetchesBefore);
    }
    {
        // A forced check finds the piece, clears it and fetches only it.
        EventLog events;
        TorrentLayer layer(LoopbackSettings(false), &events, std::make_shared<PartialFilePresenceStore>());
        ASSERT_TRUE(layer.Start());
        request.forceFullCheck = true;
        ASSERT_NE(layer.Add(request, nullptr, nullptr), 0u);
        ASSERT_TRUE(events.WaitFinished(kLimitMs)) << events.errorMessage;
        layer.Stop(10000);
        std::lock_guard lock(events.mutex);
        EXPECT_FALSE(events.seedOnly);
        EXPECT_GE(events.checkingStarted, 1);
        const int flipped = static_cast<int>(info.files().map_file(lt::file_index_t(0), kPieceSize + 100, 1).piece);
        EXPECT_EQ(events.passed, std::vector<int32_t>{flipped});
    }
    ExpectSameTree(web.root.Path(), download.Path());
    ExpectPresenceFull(download.Path());
}

TEST(TorrentLayer, APieceCompletedByOthersIsGivenBackWithoutAFetch)
{
    WebSeed web;
    ASSERT_TRUE(web.Start(61));
    TempFolder download;
    AddRequest request = web.RequestInto(download.Path());
    {
        EventLog events;
        ASSERT_TRUE(DownloadWithoutPeers(request, &events)) << events.errorMessage;
    }
    web.nginx.Stop(); // from now on only what is on disk counts
    // The data of a.bin's second piece is on disk, but its record says missing, as after an
    // installer wrote it without telling the torrent.
    {
        PartialFilePresenceStore store;
        auto record = store.Open(download.Path() + "/tree/a.bin", kFiles[0].size);
        record->MarkRangeMissing(kPieceSize, kPieceSize);
        ASSERT_TRUE(record->Flush());
    }
    EventLog events;
    TorrentLayer layer(LoopbackSettings(false), &events, std::make_shared<PartialFilePresenceStore>());
    ASSERT_TRUE(layer.Start());
    const TorrentId id = layer.Add(request, nullptr, nullptr);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(events.WaitState(TorrentState::Downloading, 10000));
    layer.AddPresentPiece(id, 1);
    ASSERT_TRUE(events.WaitFinished(kLimitMs)) << events.errorMessage;
    layer.Stop(10000);
    std::lock_guard lock(events.mutex);
    EXPECT_EQ(events.passed, std::vector<int32_t>{1});
    ExpectPresenceFull(download.Path());
    ExpectSameTree(web.root.Path(), download.Path());
}

TEST(TorrentLayer, AFileRemovedOrCutShortLosesItsClaimAndIsFetchedAgain)
{
    WebSeed web;
    ASSERT_TRUE(web.Start(71));
    TempFolder download;
    const AddRequest request = web.RequestInto(download.Path());
    {
        EventLog events;
        ASSERT_TRUE(DownloadWithoutPeers(request, &events)) << events.errorMessage;
    }
    fs::remove(download.Path() + "/tree/sub/b.bin");
    fs::resize_file(download.Path() + "/tree/a.bin", kPieceSize * 3 + 5);
    EventLog events;
    ASSERT_TRUE(DownloadWithoutPeers(request, &events)) << events.errorMessage;
    ExpectSameTree(web.root.Path(), download.Path());
    ExpectPresenceFull(download.Path());
    std::lock_guard lock(events.mutex);
    // a.bin keeps its first three pieces; the fourth (cut) and the rest, and all of b.bin, come again.
    EXPECT_EQ(std::count_if(events.passed.begin(), events.passed.end(), [](int32_t piece) { return piece < 3; }), 0);
    EXPECT_FALSE(events.passed.empty());
}

long ResidentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

TEST(TorrentLayer, AHostileWebSeedNeitherMarksAWrongPieceNorExhaustsMemory)
{
#if defined(__SANITIZE_ADDRESS__)
    // Now and then AddressSanitizer reports a use after free inside the torrent engine's own
    // web-seed connection (a receive into a buffer another of its threads freed) while this
    // test drops the endless seed; the normal build runs it.
    GTEST_SKIP() << "the torrent engine's web-seed teardown is not clean under AddressSanitizer";
#endif
    // Two web seeds: a python one that corrupts one piece and sends an endless body for
    // another file, and nginx serving the right data.
    WebSeed good;
    ASSERT_TRUE(good.Start(53));
    TempFolder download;
    const int badOffset = kPieceSize + 77; // in the second piece of a.bin
    TestSupport::ScriptServer hostile(std::string(VANTRELL_TEST_FIXTURES) + "/hostileseed.py",
                                      {TestSupport::ScriptFolder(), good.root.Path(), "tree/a.bin", std::to_string(badOffset), "tree/d.bin"});
    ASSERT_TRUE(hostile.Start());
    const std::vector<char> torrent = MakeTorrent(good.root.Path(), "tree", kPieceSize, {}, {hostile.Url("/"), good.nginx.Url("/")});

    const long residentBefore = ResidentKiB();
    long residentPeak = residentBefore;
    EventLog events;
    TorrentLayer layer(LoopbackSettings(false), &events, std::make_shared<PartialFilePresenceStore>());
    ASSERT_TRUE(layer.Start());
    AddRequest request;
    request.torrentData = torrent;
    request.folder = download.Path();
    ASSERT_NE(layer.Add(request, nullptr, nullptr), 0u);
    bool finished = false;
    for (int i = 0; i < kLimitMs / 100 && !finished; ++i) {
        finished = events.WaitFinished(100);
        residentPeak = std::max(residentPeak, ResidentKiB());
    }
    layer.Stop(10000);
    ASSERT_TRUE(finished) << events.errorMessage;
    ExpectSameTree(good.root.Path(), download.Path());
    ExpectPresenceFull(download.Path());
    EXPECT_LT(residentPeak - residentBefore, 256 * 1024) << "KiB held while the endless body streamed";
    // Only the corrupted piece and those of the endless file can fail.
    const lt::torrent_info info(lt::span<char const>(torrent.data(), static_cast<std::ptrdiff_t>(torrent.size())), lt::from_span);
    std::set<int32_t> suspects = {1};
    for (const lt::file_index_t index : info.files().file_range())
        if (info.files().file_path(index) == "tree/d.bin")
            for (int64_t at = 0; at < info.files().file_size(index); at += kPieceSize)
                suspects.insert(static_cast<int32_t>(info.files().map_file(index, at, 1).piece));
    std::lock_guard lock(events.mutex);
    for (int32_t piece : events.failed)
        EXPECT_EQ(suspects.count(piece), 1u) << "piece " << piece << " failed";
    std::map<int32_t, int> passes;
    for (int32_t piece : events.passed)
        ++passes[piece];
    for (const auto& [piece, count] : passes)
        EXPECT_EQ(count, 1) << "piece " << piece;
}

TEST(TorrentLayer, WebSeedsGoThroughTheSystemProxy)
{
    WebSeed web;
    ASSERT_TRUE(web.Start(41));
    // nginx answers a proxy's absolute-URI requests by their path: a proxy that serves the
    // same folder and logs what passed through it.
    TestSupport::NginxServer proxy(web.root.Path());
    ASSERT_TRUE(proxy.Start());
    const char* saved[] = {"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"};
    std::map<std::string, std::string> old;
    for (const char* name : saved) {
        if (const char* value = std::getenv(name))
            old[name] = value;
        ::unsetenv(name);
    }
    ::setenv("http_proxy", ("http://user:secret@127.0.0.1:" + std::to_string(proxy.Port())).c_str(), 1);
    TempFolder download;
    EventLog events;
    LayerSettings settings = LoopbackSettings(false);
    settings.useSystemProxy = true;
    TorrentLayer layer(settings, &events, std::make_shared<PartialFilePresenceStore>());
    ASSERT_TRUE(layer.Start());
    AddRequest request = web.RequestInto(download.Path());
    ASSERT_NE(layer.Add(request, nullptr, nullptr), 0u);
    const bool finished = events.WaitFinished(kLimitMs);
    layer.Stop(10000);
    ::unsetenv("http_proxy");
    for (const auto& [name, value] : old)
        ::setenv(name.c_str(), value.c_str(), 1);
    ASSERT_TRUE(finished) << events.errorMessage;
    ExpectSameTree(web.root.Path(), download.Path());
    size_t proxied = 0;
    for (const std::string& line : proxy.AccessLog())
        proxied += line.find("/tree/") != std::string::npos ? 1 : 0;
    EXPECT_GT(proxied, 0u);
    EXPECT_EQ(web.Requests("/tree/"), 0u) << "no direct web-seed request";
}

// The pieces the on-disk records of the download show present.
std::set<int> PresentPieces(const std::vector<char>& torrent, const std::string& folder)
{
    auto info = std::make_shared<lt::torrent_info>(lt::span<char const>(torrent.data(), static_cast<std::ptrdiff_t>(torrent.size())), lt::from_span);
    std::vector<std::string> paths;
    for (const lt::file_index_t index : info->files().file_range())
        paths.push_back(folder + "/" + info->files().file_path(index));
    PartialFilePresenceStore store;
    const TorrentPresence presence(info, paths, store);
    std::set<int> present;
    for (int piece = 0; piece < info->num_pieces(); ++piece)
        if (presence.IsPiecePresent(piece))
            present.insert(piece);
    return present;
}

TEST(TorrentLayer, RestartAfterAKillFetchesNoPieceTheRecordsShowedPresent)
{
    WebSeed web;
    ASSERT_TRUE(web.Start(31));
    TempFolder download;
    AddRequest request = web.RequestInto(download.Path());
    const int pieces = lt::torrent_info(lt::span<char const>(web.torrent.data(), static_cast<std::ptrdiff_t>(web.torrent.size())), lt::from_span).num_pieces();

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A slow download that is killed part way.
        EventLog events;
        LayerSettings settings = LoopbackSettings(false);
        settings.downloadRateLimit = 40 * 1024;
        TorrentLayer layer(settings, &events, std::make_shared<PartialFilePresenceStore>());
        if (layer.Start() && layer.Add(request, nullptr, nullptr) != 0)
            std::this_thread::sleep_for(std::chrono::seconds(60));
        ::_exit(0);
    }
    std::set<int> before;
    for (int i = 0; i < 300 && static_cast<int>(before.size()) < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        before = PresentPieces(web.torrent, download.Path());
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    before = PresentPieces(web.torrent, download.Path());
    ASSERT_GE(before.size(), 3u);
    ASSERT_LT(static_cast<int>(before.size()), pieces) << "the rate limit should have kept the download unfinished";

    EventLog events;
    ASSERT_TRUE(DownloadWithoutPeers(request, &events)) << events.errorMessage;
    std::lock_guard lock(events.mutex);
    std::set<int> fetched(events.passed.begin(), events.passed.end());
    for (int piece : before)
        EXPECT_EQ(fetched.count(piece), 0u) << "piece " << piece << " was present and fetched again";
    EXPECT_EQ(before.size() + fetched.size(), static_cast<size_t>(pieces));
    ExpectSameTree(web.root.Path(), download.Path());
}

TEST(TorrentLayer, AFullDiskIsImpediment801UntilThereIsRoomAgain)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a full disk is made with a small tmpfs, which only root can mount";
    WebSeed web;
    ASSERT_TRUE(web.Start(73));
    TempFolder download;
    const std::string disk = download.Path() + "/disk";
    fs::create_directories(disk);
    // Smaller than the tree (about 425 KiB), so the download runs out of room on the way.
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=192k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{disk};

    EventLog events;
    TorrentLayer layer(LoopbackSettings(false), &events, std::make_shared<PartialFilePresenceStore>());
    ASSERT_TRUE(layer.Start());
    ASSERT_NE(layer.Add(web.RequestInto(disk), nullptr, nullptr), 0u);
    {
        std::unique_lock lock(events.mutex);
        ASSERT_TRUE(events.changed.wait_for(lock, std::chrono::milliseconds(kLimitMs), [&] { return events.last.code == Code::kImpedimentDiskSpace || events.finished; }));
        EXPECT_EQ(events.last.code, Code::kImpedimentDiskSpace);
        EXPECT_FALSE(events.finished) << "no silent stop";
        EXPECT_EQ(events.errorCode, 0) << events.errorMessage;
    }
    // Room again: the impediment ends and the download completes with nothing marked wrongly.
    ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", MS_REMOUNT, "size=4m"), 0) << std::strerror(errno);
    const bool done = events.WaitFinished(kLimitMs);
    {
        std::lock_guard lock(events.mutex);
        ASSERT_TRUE(done) << events.errorMessage << " state " << static_cast<int>(events.last.state) << " code " << events.last.code << " passed " << events.passed.size() << " failed " << events.failed.size();
    }
    ASSERT_TRUE(layer.Stop(10000));
    ExpectSameTree(web.root.Path(), disk);
    ExpectPresenceFull(disk);
    std::lock_guard lock(events.mutex);
    EXPECT_EQ(events.errorCode, 0) << events.errorMessage;
    // A piece whose blocks were lost when the disk ran full may fail its hash once room is
    // back (the engine re-reads it); it is fetched again and must pass in the end.
    for (const int32_t piece : events.failed) {
        SCOPED_TRACE(piece);
        EXPECT_NE(std::find(events.passed.begin(), events.passed.end(), piece), events.passed.end());
    }
}

TEST(SelectListenPort, TakesTheFirstFreePortOfTheRange)
{
    const uint16_t port = TestSupport::FreeLoopbackPort();
    EXPECT_EQ(SelectListenPort("127.0.0.1", port, port), port);
    EXPECT_EQ(SelectListenPort("127.0.0.1", 0, port), port);
    EXPECT_EQ(SelectListenPort("127.0.0.1", port, 0), port);
    EXPECT_EQ(SelectListenPort("not an address", port, port), 0);
    // A port in use is skipped.
    TestSupport::NginxServer busy(fs::temp_directory_path().string());
    ASSERT_TRUE(busy.Start());
    const uint16_t taken = busy.Port();
    const uint16_t next = SelectListenPort("127.0.0.1", taken, static_cast<uint16_t>(taken + 20));
    EXPECT_NE(next, taken);
    EXPECT_GT(next, taken);
}

} // namespace
