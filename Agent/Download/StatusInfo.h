#pragma once
// Progress record of one download (counted). The downloader writes it from the torrent
// layer's worker thread; tasks and request workers read it, every 200 ms, from their own
// threads. A reader always sees one whole update: done bytes and the three wanted-size
// counters (one per priority stage) change together under a small lock.
#include "Shared/BitTorrent/TorrentTypes.h"
#include "System/Lock.h"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace Agent {

class StatusInfo : public Vantrell::Lock::RefCounted {
public:
    StatusInfo() = default;

    // One status update of the torrent: done bytes, the wanted bytes of stages 0-2 and the
    // current rate.
    void Update(int64_t doneBytes, const int64_t wanted[3], int32_t rate);
    void Update(const Shared::BitTorrent::TorrentStatus& status);
    void SetErrorCode(int32_t code) { errorCode_.store(code); }

    int32_t GetErrorCode() const { return errorCode_.load(); }
    int64_t GetDoneBytes() const;
    int64_t GetWantedBytes(int stage) const;
    // The sum of the three wanted-size counters.
    int64_t GetTotalWantedBytes() const;
    int32_t GetCurrentRate() const { return rate_.load(); }
    // done / total wanted: 0.0 until the totals are known, never above 1 and never NaN.
    double GetProgressRatio() const;

private:
    mutable std::mutex mutex_;
    int64_t done_ = 0;
    int64_t wanted_[3] = {0, 0, 0};
    std::atomic<int32_t> rate_{0};
    std::atomic<int32_t> errorCode_{0};
};

} // namespace Agent
