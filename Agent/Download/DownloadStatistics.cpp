/*
 * Turns a torrent's status into JSON members, deriving the peer-to-peer figures by subtracting the
 * direct share from the totals.
 */
#include "Agent/Download/DownloadStatistics.h"

#include "Agent/Download/DownloadEngine.h"
#include "Packages/Json/Json.h"

#include <algorithm>

namespace Agent {

void GetDownloadStatistics(const Shared::BitTorrent::TorrentStatus& status, const DownloadEngine* engine, json::Object& out)
{
    // Clamping keeps the peer share from going negative when the direct counter runs ahead: with
    // 100 downloaded and 120 direct, direct becomes 100 and p2p 0.
    const int64_t direct = std::clamp<int64_t>(status.directDownloadedBytes, 0, status.downloadedBytes);
    const int32_t directRate = std::clamp<int32_t>(status.directDownloadRate, 0, status.downloadRate);
    // JSON numbers are doubles here, so byte counts are exact up to 2^53.
    auto number = [](int64_t value) { return json::Number(static_cast<double>(value)); };
    out["total"] = number(status.wantedBytes);
    out["completed"] = number(status.doneBytes);
    out["downloaded"] = number(status.downloadedBytes);
    out["download_rate"] = number(status.downloadRate);
    out["local_address"] = json::String(engine ? engine->GetLocalAddress() : std::string());
    out["public_address"] = json::String(engine ? engine->GetPublicAddress() : std::string());
    out["p2p_download"] = number(status.downloadedBytes - direct);
    out["p2p_download_rate"] = number(status.downloadRate - directRate);
    out["direct_download"] = number(direct);
    out["direct_download_rate"] = number(directRate);
    out["uploaded"] = number(status.uploadedBytes);
    out["upload_rate"] = number(status.uploadRate);
}

} // namespace Agent
