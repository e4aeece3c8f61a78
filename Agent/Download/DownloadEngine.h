#pragma once
// The agent's process-wide download engine: its speed figures (current, peak and a moving
// average), the peer-to-peer switch, the download configuration, and the torrent layer
// that it makes on the first StartDownloader after the agent's initialisation let it start.
// An idle agent holds no torrent thread or socket.
//
// The engine receives the torrent layer's events (on the layer's worker thread) and hands
// each to the sink that added the torrent.
#include "Agent/Download/DownloadConfiguration.h"
#include "Shared/BitTorrent/TorrentLayer.h"
#include "System/Lock.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Agent {

// The mean of the last kWindow samples (fewer until the window has filled).
struct MovingAverage {
    static constexpr int kWindow = 10;
    int64_t samples[kWindow] = {};
    int count = 0;
    int next = 0;
    int64_t mean = 0;

    // Adds a sample, dropping the oldest once the window is full, and recomputes the mean.
    static void Push(MovingAverage& average, int64_t sample);
};

class DownloadEngine : public Vantrell::Lock::RefCounted, private Shared::BitTorrent::TorrentEvents {
public:
    // The process-wide engine, created on the first call; returned with a reference taken
    // for the caller.
    static DownloadEngine* Create();
    // The engine with a reference taken, null before Create.
    static DownloadEngine* Instance();

    // Lets the engine make its torrent layer: called once, after the HTTP server runs. A
    // latch: every waiter, earlier or later, goes on.
    void SignalStart();
    bool IsStarted() const;

    // The torrent layer, made on the first call: waits for SignalStart (or until cancel is
    // set or the engine shuts down, then null). Null also when the layer cannot start.
    Shared::BitTorrent::TorrentLayer* StartDownloader(const std::atomic<bool>* cancel = nullptr);
    // Adds a torrent to the layer with the configuration's storage mode (`SetPaused`) and
    // forced check; its events go to sink until RemoveTorrent. 0 with the refusal's code
    // when the torrent was refused or the layer is not running.
    Shared::BitTorrent::TorrentId AddTorrent(const Shared::BitTorrent::AddRequest& request, Shared::BitTorrent::TorrentEvents* sink,
                                             int32_t* code, std::string* message);
    void RemoveTorrent(Shared::BitTorrent::TorrentId id);
    // Passed on to the torrent layer (nothing while it is not running).
    void SetPiecePriorities(Shared::BitTorrent::TorrentId id, std::vector<uint8_t> priorities);

    // Stops the torrent layer (presence flushed, the engine stopped within a logged bound)
    // and wakes every StartDownloader waiter. Later StartDownloader calls answer null.
    void Shutdown();

    // ---- Speed figures
    // A torrent's download rate: current := rate, peak raised to it, the moving average
    // gets max(rate, peak / 10).
    void ReportSpeedSample(int64_t rate);
    uint64_t GetMaximumSpeed() const { return maximumSpeed_.load(); }
    int64_t GetLastSpeedSample() const { return lastSpeedSample_.load(); }
    int64_t GetAverageSpeed() const;
    bool GetIgnoreSpeedTest() const { return ignoreSpeedTest_.load(); }
    void SetIgnoreSpeedTest(bool on) { ignoreSpeedTest_.store(on); }

    // ---- Peer-to-peer: the configuration's "update_p2p_enabled", applied at once
    bool IsP2PEnabled() const;
    void SetP2PEnabled(bool on);

    // The configuration (no reference taken: it lives as long as the engine).
    Downloader::Configuration* GetConfiguration() const { return configuration_; }

    std::string GetLocalAddress() const;
    std::string GetPublicAddress() const;

    // For tests: an engine of its own, with the presence store given (null: the partial files).
    explicit DownloadEngine(std::shared_ptr<Shared::BitTorrent::PresenceStore> store = nullptr);
    ~DownloadEngine() override;

private:
    friend struct DownloaderProgress;
    void SetRange(int64_t rate);

    // TorrentEvents, from the layer's worker thread.
    void OnTorrentAdded(Shared::BitTorrent::TorrentId, const std::vector<Shared::BitTorrent::FileInfo>&, bool) override;
    void OnCheckingStarted(Shared::BitTorrent::TorrentId) override;
    void OnTorrentChecked(Shared::BitTorrent::TorrentId, const std::vector<bool>&) override;
    void OnPiecePassed(Shared::BitTorrent::TorrentId, int32_t) override;
    void OnHashFailed(Shared::BitTorrent::TorrentId, int32_t) override;
    void OnStatus(Shared::BitTorrent::TorrentId, const Shared::BitTorrent::TorrentStatus&) override;
    void OnFinished(Shared::BitTorrent::TorrentId) override;
    void OnError(Shared::BitTorrent::TorrentId, int32_t, const std::string&) override;
    void OnImpediment(Shared::BitTorrent::TorrentId, int32_t) override;
    void OnListen(const std::string&, uint16_t) override;
    void OnExternalAddress(const std::string&) override;
    Shared::BitTorrent::TorrentEvents* SinkOf(Shared::BitTorrent::TorrentId id);

    Downloader::Configuration* configuration_;
    std::shared_ptr<Shared::BitTorrent::PresenceStore> store_;

    mutable std::mutex startMutex_;
    std::condition_variable startChanged_;
    bool started_ = false;
    bool shutDown_ = false;
    std::unique_ptr<Shared::BitTorrent::TorrentLayer> layer_;
    bool layerFailed_ = false;

    // Held while a torrent is added and while an event is handed on, so that no event
    // reaches a torrent before its sink is known.
    std::recursive_mutex sinkMutex_;
    std::map<Shared::BitTorrent::TorrentId, Shared::BitTorrent::TorrentEvents*> sinks_;

    std::atomic<uint64_t> maximumSpeed_{0};
    std::atomic<int64_t> lastSpeedSample_{0};
    mutable std::mutex averageMutex_;
    MovingAverage average_;
    std::atomic<bool> ignoreSpeedTest_{false};

    mutable std::mutex addressMutex_;
    std::string localAddress_;
    std::string publicAddress_;
};

// The rate of a completed HTTP fetch of more than 10000 bytes, in bytes per second: the
// engine keeps it as its current rate and raises its peak to it.
struct DownloaderProgress {
    static void SetRange(DownloadEngine* engine, int64_t rate);
};

} // namespace Agent
