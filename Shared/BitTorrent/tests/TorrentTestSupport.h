#pragma once
// Torrents, trees of files and peer programs for the torrent layer's tests.
#include "Shared/BitTorrent/TorrentTypes.h"
#include "TestSupport/TempFolder.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace TorrentTest {

struct TreeFile {
    std::string path; // beneath the tree's top folder
    uint64_t size;
};

using TempFolder = TestSupport::TempFolder;

// Writes the files under root/name with content drawn from the seed.
void WriteTree(const std::string& root, const std::string& name, const std::vector<TreeFile>& files, uint32_t seed);
// A padded v1 torrent of root/name (pad files aligning every file to a piece).
std::vector<char> MakeTorrent(const std::string& root, const std::string& name, int pieceSize, const std::vector<std::string>& trackers,
                              const std::vector<std::string>& webSeeds);
// Writes the zero-filled pad files that a peer treating them as ordinary files expects.
void WritePadFiles(const std::string& root, const std::vector<char>& torrent);
std::string Md5OfFile(const std::string& path);
void WriteFile(const std::string& path, const std::vector<char>& data);
std::string ReadFile(const std::string& path);

// A program started with an argument vector, in its own process group, killed at the end.
class Program {
public:
    explicit Program(std::vector<std::string> argv, const std::string& logPath = {});
    ~Program();
    bool Running();
    void Stop();
    pid_t Pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// Records the layer's events and the threads they arrived on.
class EventLog : public Shared::BitTorrent::TorrentEvents {
public:
    void OnTorrentAdded(Shared::BitTorrent::TorrentId, const std::vector<Shared::BitTorrent::FileInfo>& files, bool seedOnly) override;
    void OnCheckingStarted(Shared::BitTorrent::TorrentId) override;
    void OnPiecePassed(Shared::BitTorrent::TorrentId, int32_t piece) override;
    void OnHashFailed(Shared::BitTorrent::TorrentId, int32_t piece) override;
    void OnStatus(Shared::BitTorrent::TorrentId, const Shared::BitTorrent::TorrentStatus& status) override;
    void OnFinished(Shared::BitTorrent::TorrentId) override;
    void OnError(Shared::BitTorrent::TorrentId, int32_t code, const std::string& message) override;

    // Waits until the torrent finished (or failed); false after limitMs.
    bool WaitFinished(int limitMs);
    // Waits until a status of that state arrived.
    bool WaitState(Shared::BitTorrent::TorrentState state, int limitMs);

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Shared::BitTorrent::FileInfo> files;
    bool added = false;
    bool seedOnly = false;
    int checkingStarted = 0;
    std::vector<int32_t> passed;
    std::vector<int32_t> failed;
    bool finished = false;
    int32_t errorCode = 0;
    std::string errorMessage;
    Shared::BitTorrent::TorrentStatus last;
    std::set<std::thread::id> threads;
};

// opentracker on a free port of 127.0.0.1, tracking only the torrent it is started for (its
// package is built to allow listed torrents only).
class Tracker {
public:
    Tracker();
    std::string Url() const;
    bool Start(const std::vector<char>& torrent);

private:
    uint16_t port_;
    TempFolder folder_;
    std::unique_ptr<Program> program_;
};

// aria2c's arguments: a seed of the folder's files as they are (seed) or a downloader that
// ends once it has everything; no DHT, peer exchange or local discovery.
std::vector<std::string> Aria2(const std::string& torrent, const std::string& folder, uint16_t port, bool seed);
// transmission-cli's arguments for a seed on 127.0.0.1 that verifies its files, then serves;
// the settings are written to configFolder.
std::vector<std::string> Transmission(const std::string& torrent, const std::string& folder, uint16_t port, const std::string& configFolder);
// Waits until transmission-cli's log says it seeds, and a little more: it announces once its
// files are verified, and a tracker answer before that names no peer.
bool WaitTransmissionSeeding(const std::string& logPath, int limitMs);

} // namespace TorrentTest
