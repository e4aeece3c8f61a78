#pragma once
// OVERVIEW
// The values that pass between the torrent layer and the download engine: a torrent's
// files, its status, the codes of refusals and failures, the layer's settings and the event
// interface through which the layer reports. The engine implements `TorrentEvents`; every
// call arrives on the layer's worker thread.
#include <cstdint>
#include <string>
#include <vector>

namespace Shared::BitTorrent {

// Codes of the download engine that the torrent layer produces (docs/download-engine.md).
namespace Code {
constexpr int32_t kNone = 0;
constexpr int32_t kImpedimentDiskSpace = 801;   // the disk is full; lasts until space returns
constexpr int32_t kImpedimentNoSource = 803;    // no tracker, peer or web seed is reachable
constexpr int32_t kTorrentUnreadable = 2101;    // the torrent file cannot be read
constexpr int32_t kTorrentMalformed = 2102;     // not a torrent, or over the size limits
constexpr int32_t kTorrentPieceLength = 2103;   // piece length not a power of two in 16 KiB..16 MiB
constexpr int32_t kTorrentVersion = 2104;       // neither a v1 nor a hybrid torrent
constexpr int32_t kTorrentBadPath = 2105;       // a raw path component is empty, ".", "..", absolute or holds NUL or a separator
constexpr int32_t kTorrentDuplicatePath = 2106; // two paths equal when letter case is ignored
constexpr int32_t kTorrentPathEscapes = 2107;   // a path resolves outside the folder or through a symbolic link
constexpr int32_t kTorrentSymlink = 2108;       // a file carries the symbolic-link attribute
constexpr int32_t kTorrentDuplicate = 2109;     // the torrent is already added
constexpr int32_t kStorageWrite = 2110;         // writing the product's files failed
constexpr int32_t kStorageRead = 2111;          // reading the product's files failed
constexpr int32_t kSessionFailed = 2200;        // the torrent engine could not start
constexpr int32_t kDownloadFailed = 2210;       // the torrent failed for another reason
constexpr int32_t kTrackerFailed = 2211;        // every tracker answered with an error
constexpr int32_t kSourceNotFetched = 2212;     // torrent or priority file not fetched
constexpr int32_t kCancelled = 2213;            // stopped before it completed
constexpr int32_t kShutdownTimeout = 2214;      // the engine did not stop within its bound
} // namespace Code

// States of a torrent as the layer reports them.
enum class TorrentState : int32_t {
    Queued = 0,      // added, waiting for its check
    Allocating = 1,  // reserving its files
    Checking = 2,    // checking files; progress is the check's fraction
    Downloading = 3, // fetching pieces
    Finished = 4,    // every wanted piece present
    Seeding = 5,     // every piece present, serving others
    Error = 6,       // stopped by an error (see the status code)
};

// One file of a torrent; pad files are never listed.
struct FileInfo {
    std::string path;      // absolute, '/' separated, as on disk
    uint64_t size = 0;
    uint64_t offset = 0;   // in the torrent's byte stream
    int32_t priority = 4;  // 0 skipped .. 7 highest
    int32_t firstPiece = 0;
    int32_t lastPiece = 0; // inclusive; firstPiece - 1 for an empty file
    int32_t fileIndex = 0; // in the torrent, pad files counted
};

struct TorrentStatus {
    TorrentState state = TorrentState::Queued;
    float progress = 0.0f;     // of the check while checking, else of the wanted bytes
    int64_t doneBytes = 0;     // wanted bytes present
    int64_t wantedBytes = 0;   // bytes of the files not skipped
    int64_t totalBytes = 0;    // every file, pad files excluded
    int32_t downloadRate = 0;  // bytes per second, payload
    int32_t uploadRate = 0;
    int64_t downloadedBytes = 0; // payload fetched this session
    int64_t uploadedBytes = 0;   // payload served this session
    int64_t directDownloadedBytes = 0; // of downloadedBytes, fetched from web seeds
    int32_t directDownloadRate = 0;    // of downloadRate, from web seeds
    int32_t peers = 0;
    int32_t seeds = 0;
    int32_t code = Code::kNone; // error or impediment

    TorrentState GetState() const { return state; }
    float GetProgress() const { return progress; }
};

// What the layer reads of the engine's configuration.
struct LayerSettings {
    std::string listenAddress = "0.0.0.0";
    uint16_t portMin = 6881;
    uint16_t portMax = 6999;
    bool p2pEnabled = true;
    int32_t downloadRateLimit = 0; // bytes per second, 0 = none
    int32_t uploadRateLimit = 0;
    int32_t connectionsLimit = 50;
    int32_t noSourceDelayMs = 30000; // downloading without any source this long: impediment 803
    std::string webSeedProxy;      // "host:port" for web seeds and trackers, "" = direct
    bool useSystemProxy = false;   // ask the system (GetSystemProxyForUrl) for the web seeds' proxy
};

using TorrentId = uint32_t;

// What the layer reports. Every call comes from the layer's worker thread.
class TorrentEvents {
public:
    virtual ~TorrentEvents() = default;
    virtual void OnTorrentAdded(TorrentId, const std::vector<FileInfo>& files, bool seedOnly) = 0;
    virtual void OnCheckingStarted(TorrentId) {}
    // The check is over: which pieces are present (one flag per piece).
    virtual void OnTorrentChecked(TorrentId, const std::vector<bool>& /*present*/) {}
    virtual void OnPiecePassed(TorrentId, int32_t /*piece*/) {}
    virtual void OnHashFailed(TorrentId, int32_t /*piece*/) {}
    virtual void OnStatus(TorrentId, const TorrentStatus&) {}
    virtual void OnFinished(TorrentId) {}
    // code is an error (2100-2700) or an impediment (800-809); an impediment with code 0
    // is over.
    virtual void OnError(TorrentId, int32_t /*code*/, const std::string& /*message*/) {}
    virtual void OnImpediment(TorrentId, int32_t /*code*/) {}
    virtual void OnListen(const std::string& /*address*/, uint16_t /*port*/) {}
    virtual void OnExternalAddress(const std::string& /*address*/) {}
};

} // namespace Shared::BitTorrent
