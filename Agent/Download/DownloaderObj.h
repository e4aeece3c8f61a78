#pragma once
// A whole-torrent download: every file of the torrent into one folder, with its progress in
// the StatusInfo set on it. Used for content that has no priority layout (the tome, the
// self-update, the rebase): it follows no priority file and no tags, whatever the shared
// configuration holds for the last product.
//
// The run adds the torrent to the download engine and ends when every piece is present, at
// an error (its code goes into the status), at Stop or at a cancel. Stop and Cancel never wait
// for the torrent layer's worker, so they may be called from inside an event; once either has
// returned, no event of this download reaches the status any more.
#include "Agent/Core/AsyncTask.h"
#include "Agent/Core/Scoped.h"
#include "Agent/Download/DownloadInterfaces.h"
#include "Agent/Download/StatusInfo.h"
#include "Shared/BitTorrent/TorrentTypes.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace json {
class Object;
}

namespace Downloader {
class Configuration;
}

namespace Agent {

class DownloadEngine;

class DownloaderObj : public IAsyncTask, public IDownloader, private Shared::BitTorrent::TorrentEvents {
public:
    // A torrent file, or the torrent's bytes in memory; the folder receives the files. The
    // configuration's storage mode and forced check are copied when the run starts. engine
    // null: the process-wide engine (a reference is held while the object lives).
    DownloaderObj(std::string torrentPath, std::string folder, Downloader::Configuration* configuration,
                  DownloadEngine* engine = nullptr);
    DownloaderObj(std::vector<char> torrentData, std::string folder, Downloader::Configuration* configuration,
                  DownloadEngine* engine = nullptr);
    ~DownloaderObj() override;

    uint32_t Run() override;
    void OnCancel() override;

    // IDownloader
    void Stop() override;
    void SetStatusInfo(StatusInfo* status) override;
    bool IsSeedOnly() const override { return seedOnly_.load(); }

    // The statistics JSON of the torrent's last status (docs/download-engine.md).
    void GetDownloadStatistics(json::Object& out);

    // The error or refusal code of the run, 0 while none.
    int32_t GetErrorCode() const { return errorCode_.load(); }
    // The impediment that holds the download up now (800-809), 0 when none.
    int32_t GetImpediment() const { return impediment_.load(); }
    bool IsComplete() const { return complete_.load(); }

private:
    void OnTorrentAdded(Shared::BitTorrent::TorrentId, const std::vector<Shared::BitTorrent::FileInfo>&, bool seedOnly) override;
    void OnStatus(Shared::BitTorrent::TorrentId, const Shared::BitTorrent::TorrentStatus& status) override;
    void OnFinished(Shared::BitTorrent::TorrentId) override;
    void OnError(Shared::BitTorrent::TorrentId, int32_t code, const std::string& message) override;
    void OnImpediment(Shared::BitTorrent::TorrentId, int32_t code) override;

    void EndRun();
    void RemoveTorrent();
    Scoped<StatusInfo> Status();

    std::string torrentPath_;
    std::vector<char> torrentData_;
    const std::string folder_;
    Downloader::Configuration* configuration_;
    DownloadEngine* engine_;
    bool holdsEngine_ = false;

    std::mutex mutex_;
    std::condition_variable changed_;
    bool ended_ = false;
    Shared::BitTorrent::TorrentId id_ = 0;
    Scoped<StatusInfo> status_;
    Shared::BitTorrent::TorrentStatus lastStatus_;

    std::atomic<bool> stopped_{false};
    std::atomic<bool> seedOnly_{false};
    std::atomic<bool> complete_{false};
    std::atomic<int32_t> errorCode_{0};
    std::atomic<int32_t> impediment_{0};
};

} // namespace Agent
