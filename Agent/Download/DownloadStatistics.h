#pragma once
// The statistics JSON of one download (docs/download-engine.md, "Download statistics"): bytes
// and rates split by connection type, web seeds "direct" and peers "p2p", so that downloaded
// = p2p_download + direct_download; the engine's listening and public addresses.
#include "Shared/BitTorrent/TorrentTypes.h"

namespace json {
class Object;
}

namespace Agent {

class DownloadEngine;

// Writes the members from the torrent's last status; engine null: addresses "".
void GetDownloadStatistics(const Shared::BitTorrent::TorrentStatus& status, const DownloadEngine* engine, json::Object& out);

} // namespace Agent
