#pragma once
// OVERVIEW
// Every torrent is bounded and checked here before the torrent engine sees it: the decoder
// limits, the piece length, the format version, the raw path components of every file and
// where each path lands on disk. The engine itself renames bad names silently, so the raw
// names are read from the bencoded info dictionary. A refusal is a code of
// Shared/BitTorrent/TorrentTypes.h and creates nothing on disk.
#include <libtorrent/fwd.hpp>
#include <libtorrent/torrent_info.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace Shared::BitTorrent {

constexpr int kMaxTorrentBytes = 10000000;
constexpr int kMaxTorrentPieces = 0x200000;
constexpr int kMaxTorrentDepth = 100;
constexpr int kMaxTorrentTokens = 3000000;

struct CheckedTorrent {
    std::shared_ptr<libtorrent::torrent_info> info;
    // Files whose path exists on disk in another letter case: index -> path beneath the
    // folder as found there.
    std::map<int, std::string> renamed;
};

// Decodes and checks a torrent for downloading into folder (an absolute path). Returns 0
// and fills *out, or the refusal's code with the reason in *message.
int32_t CheckTorrent(const char* data, size_t size, const std::string& folder, CheckedTorrent* out, std::string* message);

// Reads a torrent file (at most kMaxTorrentBytes) and checks it as above.
int32_t CheckTorrentFile(const std::string& path, const std::string& folder, CheckedTorrent* out, std::string* message);

} // namespace Shared::BitTorrent
