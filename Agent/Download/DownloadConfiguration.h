#pragma once
// The download engine's configuration: what the update tasks set before a download (full
// file check, tags, priority file, storage mode, thresholds, file filter) and what the
// engine reads of the agent's settings (listen address, port range, peer-to-peer switch,
// rate limits; docs/download-engine.md lists the keys). Counted; every field is guarded by
// the configuration's own mutex and read as a copy.
#include "System/Lock.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace Downloader {

// The port range of the "PortRangeMin" and "PortRangeMax" texts: each read as a decimal
// number (leading digits), 6881 and 6999 when it reads as 0 or as no port at all (above
// 65535); then low = min(low, high).
void GetPortRange(const std::string& minText, const std::string& maxText, int32_t* low, int32_t* high);

class Configuration : public Vantrell::Lock::RefCounted {
public:
    Configuration();

    // Reads the engine's keys from the agent's settings store (a peer-to-peer switch set
    // through SetP2PEnabled is kept).
    void LoadSettings();

    // Each logs the change to "Logs/AgentDownload.log".
    void SetForceFullFileCheck(bool on);
    void SetTags(const std::vector<std::string>& tags);
    void SetPriorityFilePath(const std::string& path);
    // The flag the engine passes when it adds a torrent: its storage mode. Set: sparse files
    // (space taken as data arrives, as the partial files defer it); clear: preallocated.
    void SetPaused(bool sparse);
    void SetThresholds(const std::vector<int32_t>& thresholds);
    // Empties the list of excluded files.
    void ClearFileFilter();
    void SetP2PEnabled(bool on);

    bool GetForceFullFileCheck() const;
    std::vector<std::string> GetTags() const;
    std::string GetPriorityFilePath() const;
    bool GetPaused() const;
    std::vector<int32_t> GetThresholds() const;
    std::vector<std::string> GetFileFilter() const;
    bool IsP2PEnabled() const;
    std::string GetListenAddress() const;
    void GetPortRange(int32_t* low, int32_t* high) const;
    int32_t GetDownloadRateLimit() const;
    int32_t GetUploadRateLimit() const;
    int32_t GetConnectionsLimit() const;
    int32_t GetNoSourceDelayMs() const;

private:
    mutable std::recursive_mutex mutex_;
    bool forceFullFileCheck_ = false;
    std::vector<std::string> tags_;
    std::string priorityFilePath_;
    bool paused_ = true;
    std::vector<int32_t> thresholds_;
    std::vector<std::string> fileFilter_;
    bool p2pEnabled_ = true;
    bool p2pSet_ = false;
    std::string listenAddress_ = "0.0.0.0";
    int32_t portMin_ = 6881;
    int32_t portMax_ = 6999;
    int32_t downloadRateLimit_ = 0;
    int32_t uploadRateLimit_ = 0;
    int32_t connectionsLimit_ = 50;
    int32_t noSourceDelayMs_ = 30000;
};

} // namespace Downloader
