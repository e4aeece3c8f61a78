#pragma once
// OVERVIEW
// The download stage of an update or a repair: a torrent downloaded into the install folder
// in the order of its priority file, stage after stage, reported to UpdateListener and
// PieceListener in a fixed order from the torrent layer's worker thread:
//
//   added            OnFileList (files, piece size)
//   checking started OnCheckingStarted (always after the list)
//   piece passed     OnPieceComplete (piece, false)
//   layout known     OnInitialized (missing bytes per stage, speed); OnSectionComplete for the
//                    leading empty stages; OnComplete when all three are empty; OnPriorityInfo
//   status           OnProgress per stage (done bytes); OnSectionComplete as stages end;
//                    OnRateChanged
//   finished         OnDownloadFinished; OnComplete; OnPieceComplete (0, true); once per run
//   error            OnError (the run ends without OnComplete); impediments SetImpediment
//
// The configuration (priority file, tags) is copied when the run starts, so that a later
// task's setters do not change this download; only the peer-to-peer switch and SetThresholds
// reach it. A cancelled component sends nothing: Cancel and Stop never wait for the worker
// from the worker, and no listener is called once either has returned. The torrent stays,
// seeding while peer-to-peer is on, until Stop, a cancel or the release.
#include "Agent/Core/AsyncTask.h"
#include "Agent/Core/Scoped.h"
#include "Agent/Download/DownloadInterfaces.h"
#include "Agent/Download/PriorityFile.h"
#include "Agent/Download/StatusInfo.h"
#include "Shared/BitTorrent/TorrentTypes.h"

#include <atomic>
#include <condition_variable>
#include <memory>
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

class DownloaderComponent : public IUpdateComponent, public IDownloader, private Shared::BitTorrent::TorrentEvents {
public:
    // What a status update of the torrent means for the stages; sends the notifications.
    // Everything it is given arrives on the torrent layer's worker thread.
    class StatusHandler {
    public:
        explicit StatusHandler(double speed = 0.0) : speed_(speed) {}
        virtual ~StatusHandler() = default;

        ListenerRegistry<UpdateListener>& Updates() { return updates_; }
        ListenerRegistry<PieceListener>& Pieces() { return pieces_; }
        double GetSpeed() const { return speed_; }

        // The status row: OnProgress per stage, OnSectionComplete for stages that ended since
        // the last one, OnRateChanged. An override runs this first, then its own work.
        virtual void OnStatusUpdate(int source, const Shared::BitTorrent::TorrentStatus& status, const int64_t done[kStageCount],
                                    const bool ended[kStageCount], bool layoutKnown);

    private:
        ListenerRegistry<UpdateListener> updates_;
        ListenerRegistry<PieceListener> pieces_;
        const double speed_;
        bool sectionSent_[kStageCount] = {false, false, false};
        friend class DownloaderComponent;
    };

    // engine null: the process-wide engine (a reference is held while the object lives).
    DownloaderComponent(std::string torrentPath, std::string folder, Downloader::Configuration* configuration,
                        DownloadEngine* engine = nullptr, double speed = 0.0);
    ~DownloaderComponent() override;

    // Replaces the status handler (owned from then on); only before Start. Listeners already
    // added stay with the old handler, so add them after.
    void SetListener(StatusHandler* handler);
    StatusHandler& GetStatusHandler() { return *handler_; }

    void AddUpdateListener(UpdateListener* listener) override { handler_->Updates().AddListener(listener); }
    void RemoveUpdateListener(UpdateListener* listener) override { handler_->Updates().RemoveListener(listener); }
    void AddPieceListener(PieceListener* listener) { handler_->Pieces().AddListener(listener); }
    void RemovePieceListener(PieceListener* listener) { handler_->Pieces().RemoveListener(listener); }

    // Copies the configuration's priority file path and tags, then starts the thread.
    bool Start() override;
    uint32_t Run() override;
    void OnCancel() override;

    // IDownloader
    void Stop() override;
    void SetStatusInfo(StatusInfo* status) override;
    bool IsSeedOnly() const override { return seedOnly_.load(); }

    // The statistics JSON of the torrent's last status (docs/download-engine.md).
    void GetDownloadStatistics(json::Object& out);

    int32_t GetErrorCode() const { return errorCode_.load(); }

private:
    void OnTorrentAdded(Shared::BitTorrent::TorrentId, const std::vector<Shared::BitTorrent::FileInfo>& files, bool seedOnly) override;
    void OnCheckingStarted(Shared::BitTorrent::TorrentId) override;
    void OnTorrentChecked(Shared::BitTorrent::TorrentId, const std::vector<bool>& present) override;
    void OnPiecePassed(Shared::BitTorrent::TorrentId, int32_t piece) override;
    void OnStatus(Shared::BitTorrent::TorrentId, const Shared::BitTorrent::TorrentStatus& status) override;
    void OnFinished(Shared::BitTorrent::TorrentId) override;
    void OnError(Shared::BitTorrent::TorrentId, int32_t code, const std::string& message) override;
    void OnImpediment(Shared::BitTorrent::TorrentId, int32_t code) override;

    // Under eventMutex_, on the worker.
    void SendLayout();
    void Regate();
    void TakeThresholds();
    void FinishIfComplete();
    void Fail(int32_t code);
    void EndRun();
    void RemoveTorrent();
    Scoped<StatusInfo> Status();

    const std::string torrentPath_;
    const std::string folder_;
    Downloader::Configuration* configuration_;
    DownloadEngine* engine_;
    bool holdsEngine_ = false;
    std::unique_ptr<StatusHandler> handler_;

    // Held while an event is handled and listeners are called; Cancel takes it, so that no
    // listener runs once Cancel has returned (recursive: a listener may cancel).
    std::recursive_mutex eventMutex_;
    bool cancelled_ = false;
    // The run's copy of the configuration and the torrent's layout (under eventMutex_).
    std::vector<PriorityEntry> entries_;
    std::vector<std::string> tags_;
    std::string priorityPath_;
    std::vector<int32_t> thresholds_;
    std::vector<Shared::BitTorrent::FileInfo> files_;
    int64_t pieceSize_ = 0;
    int32_t pieceCount_ = 0;
    Scoped<PriorityInfo> info_;
    std::vector<int64_t> pieceBytes_;
    std::vector<uint8_t> gate_;
    bool finishedSent_ = false;

    std::mutex mutex_;
    std::condition_variable changed_;
    bool ended_ = false;
    Shared::BitTorrent::TorrentId id_ = 0;
    Scoped<StatusInfo> status_;
    Shared::BitTorrent::TorrentStatus lastStatus_;

    std::atomic<bool> stopped_{false};
    std::atomic<bool> seedOnly_{false};
    std::atomic<int32_t> errorCode_{0};
};

} // namespace Agent
