#pragma once
// What the download tests share: an engine of the test's own on 127.0.0.1, and a tree of
// files served by nginx as a torrent's web seed.
#include "Agent/Download/DownloadEngine.h"
#include "Shared/BitTorrent/tests/TorrentTestSupport.h"
#include "TestSupport/TestServers.h"

#include <cstdint>
#include <string>
#include <vector>

namespace DownloadTest {

constexpr int kPieceSize = 32768;
constexpr int kLimitMs = 60000;

// Loads the settings of an engine listening on one free port of 127.0.0.1 only, with
// peer-to-peer on or off and further <setting> elements; the port chosen.
uint16_t LoadLoopbackSettings(bool p2p, const std::string& extraSettings = {});

// An engine of the test's own, started at once, shut down with the object.
struct LoopbackEngine {
    Agent::DownloadEngine engine;
    uint16_t port = 0;
    explicit LoopbackEngine(bool p2p = false, const std::string& extraSettings = {});
    ~LoopbackEngine();
};

// The files under root/tree, served by nginx (extra: text for its server block, such as a
// limit_rate); the torrent names nginx as its web seed and is also written to torrentPath.
struct WebSeed {
    TorrentTest::TempFolder root;
    TestSupport::NginxServer nginx;
    std::vector<TorrentTest::TreeFile> files;
    uint32_t seed;
    int pieceSize;
    std::vector<char> torrent;
    std::string torrentPath;

    WebSeed(std::vector<TorrentTest::TreeFile> files, uint32_t seed, const std::string& extra = {}, int pieceSize = kPieceSize);
    bool Start(const std::vector<std::string>& trackers = {});
    // Requests in nginx's access log whose line holds the fragment.
    size_t Requests(const std::string& fragment) const;
    // Whether folder/tree holds every file as served (a gtest failure per file that differs).
    bool ExpectSameFiles(const std::string& folder) const;
};

} // namespace DownloadTest
