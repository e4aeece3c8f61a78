/*
 * Sets up what a download test runs against: an engine bound to one loopback port, and nginx
 * serving a file tree that a torrent describes. LoopbackEngine loads the process-wide settings
 * first and signals the start afterwards, so the start comes after the settings. WebSeed works in
 * two steps: its constructor stores the description of the tree, and Start writes the files and
 * fills torrent and torrentPath, which stay empty until then.
 */
#include "DownloadTestSupport.h"

#include "Agent/Core/SettingsStore.h"

#include <gtest/gtest.h>

namespace DownloadTest {

uint16_t LoadLoopbackSettings(bool p2p, const std::string& extraSettings)
{
    const uint16_t port = TestSupport::FreeLoopbackPort();
    const std::string text = std::to_string(port);
    // Minimum and maximum get the same port, so the range has a single choice. The extra elements
    // come last, inside the root element.
    SettingsStore::Instance().Load(R"(<s><setting name="ListenAddress" value="127.0.0.1"/><setting name="PortRangeMin" value=")" + text +
                                   R"("/><setting name="PortRangeMax" value=")" + text + R"("/><setting name="update_p2p_enabled" value=")" +
                                   (p2p ? "1" : "0") + R"("/>)" + extraSettings + "</s>");
    return port;
}

LoopbackEngine::LoopbackEngine(bool p2p, const std::string& extraSettings)
{
    port = LoadLoopbackSettings(p2p, extraSettings);
    engine.SignalStart();
}

LoopbackEngine::~LoopbackEngine()
{
    engine.Shutdown();
}

WebSeed::WebSeed(std::vector<TorrentTest::TreeFile> treeFiles, uint32_t treeSeed, const std::string& extra, int size)
    : nginx(root.Path(), extra), files(std::move(treeFiles)), seed(treeSeed), pieceSize(size)
{
}

bool WebSeed::Start(const std::vector<std::string>& trackers)
{
    TorrentTest::WriteTree(root.Path(), "tree", files, seed);
    if (!nginx.Start())
        return false;
    // The torrent carries nginx's URL and is built from the files on disk, so the tree and the
    // server come first.
    torrent = TorrentTest::MakeTorrent(root.Path(), "tree", pieceSize, trackers, {nginx.Url("/")});
    torrentPath = root.Path() + "/tree.torrent";
    TorrentTest::WriteFile(torrentPath, torrent);
    return true;
}

size_t WebSeed::Requests(const std::string& fragment) const
{
    size_t count = 0;
    for (const std::string& line : nginx.AccessLog())
        count += line.find(fragment) != std::string::npos ? 1 : 0;
    return count;
}

bool WebSeed::ExpectSameFiles(const std::string& folder) const
{
    // No early return: a differing file does not keep the later ones from being compared and
    // reported.
    bool same = true;
    for (const TorrentTest::TreeFile& file : files) {
        const std::string ours = TorrentTest::Md5OfFile(folder + "/tree/" + file.path);
        EXPECT_EQ(ours, TorrentTest::Md5OfFile(root.Path() + "/tree/" + file.path)) << file.path;
        same = same && ours == TorrentTest::Md5OfFile(root.Path() + "/tree/" + file.path);
    }
    return same;
}

} // namespace DownloadTest
