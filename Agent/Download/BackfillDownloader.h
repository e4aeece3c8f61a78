#pragma once
// The background download of a product ("backfill"): the versioner started with all bits,
// then the product's whole torrent into its folder, stage after stage, through a
// DownloaderComponent. At the end the product's background_download_complete is set, its
// background_download_available cleared and a database flush requested.
//
// Settings: "paused" and "background_download" (booleans, written as "config" for the
// restore). A POST checks every member before it applies any. "paused" true pauses (the
// torrent is taken out, the files stay), false resumes and clears a stored error. An error
// pauses the download and ends the run's current pass with state 1200; a later
// {"paused": false} resumes it.
#include "Agent/Core/AsyncTask.h"
#include "Agent/Core/Scoped.h"
#include "Agent/Download/DownloadInterfaces.h"
#include "Agent/Download/DownloaderComponent.h"
#include "Agent/Download/StatusInfo.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace Downloader {
class Configuration;
}

namespace Agent {

class DownloadEngine;

// What the background download needs of the product record.
class BackfillProduct {
public:
    virtual ~BackfillProduct() = default;
    virtual std::string GetTorrentPath() = 0;
    virtual void SetBackgroundDownloadComplete(bool on) = 0;
    virtual void SetBackgroundDownloadAvailable(bool on) = 0;
    virtual void RequestDatabaseFlush() = 0;
    // The versioner start with every bit set; 0 on success, else its error.
    virtual int32_t InitVersionerAllBits() = 0;
};

namespace BackfillState {
constexpr int32_t kCreated = 1008;
constexpr int32_t kRunning = 1000;
constexpr int32_t kFinished = 1009;
constexpr int32_t kImpeded = 1100;
constexpr int32_t kFailed = 1200;
} // namespace BackfillState

class BackfillDownloader : public IAsyncHandler, public IDownloadInfoProvider, private UpdateListener {
public:
    BackfillDownloader(std::shared_ptr<BackfillProduct> product, std::string folder, Downloader::Configuration* configuration,
                       DownloadEngine* engine = nullptr);
    ~BackfillDownloader() override;

    uint32_t Run() override;
    void OnCancel() override;

    int32_t GetStatus(json::Object& out) override;
    int32_t Post(const json::Object& body, json::Object& out) override;
    bool ShouldStart(json::Object& out) override;
    bool AcceptsPostWhileRunning() override { return true; }
    void WriteConfig(const char* name, json::Object& out) override;
    const char* GetTypeName() override { return "backfill"; }

    // IDownloadInfoProvider: the statistics of the torrent.
    void GetDownloadInfo(json::Object& info) override;

    int32_t GetState() const { return state_.load(); }
    bool IsPaused() const;

private:
    // UpdateListener of the component, on the torrent layer's worker.
    void OnError(int source, int error) override;
    void SetImpediment(int source, int impediment) override;
    void OnProgress(int, int, int64_t) override {}
    void OnInitialized(int, const std::vector<int64_t>&, double) override {}
    void OnSectionComplete(int, int) override {}
    void OnComplete(int source) override;

    void Wake();

    std::shared_ptr<BackfillProduct> product_;
    const std::string folder_;
    Downloader::Configuration* configuration_;
    DownloadEngine* engine_;
    Scoped<StatusInfo> status_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool paused_ = false;
    bool backgroundDownload_ = false;
    int32_t error_ = 0;
    bool complete_ = false;
    bool passEnded_ = false;
    Scoped<DownloaderComponent> component_;
    std::atomic<int32_t> state_{BackfillState::kCreated};
};

} // namespace Agent
