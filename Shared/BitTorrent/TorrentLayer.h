#pragma once
// OVERVIEW
// The torrent layer: one torrent-engine session, made, driven and destroyed on the layer's
// own worker thread. Other threads never touch the session; they queue calls that the
// worker runs. The engine's alert hook only wakes the worker, which pops the alerts and
// turns them into `TorrentEvents` calls (Shared/BitTorrent/TorrentTypes.h), all made from
// the worker thread.
//
// Torrents are checked (Shared/BitTorrent/TorrentCheck.h) on the calling thread before the
// engine sees them. Their pieces are stored through the presence disk back-end
// (Shared/BitTorrent/PresenceDiskIO.h); the presence records are flushed every few seconds
// and at stop. Removing a torrent keeps its files.
//
// Peer-to-peer: while it is on, the session listens on one TCP port of the configured range
// at the configured address, and trackers are announced to; while it is off, nothing
// listens and no tracker or peer is contacted; web seeds go on. DHT, local peer discovery,
// UPnP, NAT-PMP and uTP stay off.
#include "Shared/BitTorrent/PiecePresence.h"
#include "Shared/BitTorrent/TorrentTypes.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace libtorrent {
struct session;
}

namespace Shared::BitTorrent {

struct AddRequest {
    std::string torrentPath;        // a torrent file, or
    std::vector<char> torrentData;  // the torrent in memory
    std::string folder;             // absolute; the files go beneath it
    bool forceFullCheck = false;    // hash every piece instead of trusting the presence records
    bool sparse = true;             // sparse files (space taken as data arrives), else preallocated
    std::vector<std::string> webSeeds; // more web seeds besides the torrent's own
    std::vector<uint8_t> piecePriorities; // from the start, one per piece (0-7); empty: all 4
};

// The first port of [portMin, portMax] that a TCP socket can bind at address, 0 when none.
// A minimum above the maximum, or 0, is read as the single port portMax (or portMin).
uint16_t SelectListenPort(const std::string& address, uint16_t portMin, uint16_t portMax);

class TorrentLayer {
public:
    TorrentLayer(LayerSettings settings, TorrentEvents* events, std::shared_ptr<PresenceStore> store);
    ~TorrentLayer();
    TorrentLayer(const TorrentLayer&) = delete;
    TorrentLayer& operator=(const TorrentLayer&) = delete;

    // Starts the worker, which makes the session; false when the session could not start.
    bool Start();
    // Flushes presence and ends the session, waiting at most limitMs for the engine to stop;
    // false when it did not stop in time (the worker is then left to finish on its own).
    bool Stop(int limitMs);

    // Checks the torrent and queues it; its id, or 0 with the refusal's code and reason.
    TorrentId Add(const AddRequest& request, int32_t* code, std::string* message);
    // Takes the torrent out of the session; its files stay.
    void Remove(TorrentId id);

    // One priority per piece, 0 (not fetched) to 7; a shorter list leaves the rest as they are.
    void SetPiecePriorities(TorrentId id, std::vector<uint8_t> priorities);
    void SetP2PEnabled(bool enabled);
    void SetRateLimits(int32_t downloadLimit, int32_t uploadLimit);
    // A piece that streaming or the installer completed: given back to the engine, which
    // checks it and counts it present.
    void AddPresentPiece(TorrentId id, int32_t piece);
    // Writes the presence records now (also done every few seconds and at stop).
    void FlushPresence();

    std::thread::id WorkerThread() const { return workerId_; }
    // The port the session listens on, 0 while nothing listens.
    uint16_t ListenPort() const { return listenPort_.load(); }

private:
    struct Torrent;
    using Call = std::function<void()>;
    void Queue(Call call);
    void Run();
    void ApplySettings();
    void HandleAlerts();
    void PostUpdates();
    void SyncPresenceAfterCheck(Torrent& torrent);
    void CountDirect(Torrent& torrent, TorrentStatus* status);
    Torrent* FindByHandle(const void* alert);

    LayerSettings settings_;
    TorrentEvents* events_;
    std::shared_ptr<PresenceStore> store_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Call> calls_;
    bool alertsPending_ = false;
    bool stopping_ = false;
    bool started_ = false;
    bool startFailed_ = false;
    bool finished_ = false;
    std::thread worker_;
    std::thread::id workerId_;
    std::atomic<TorrentId> nextId_{1};
    std::atomic<uint16_t> listenPort_{0};

    // Touched on the worker only.
    std::unique_ptr<libtorrent::session> session_;
    std::vector<std::unique_ptr<Torrent>> torrents_;
    std::shared_ptr<class PresenceRegistry> registry_;
};

} // namespace Shared::BitTorrent
