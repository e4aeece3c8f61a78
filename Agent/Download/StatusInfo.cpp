/*
 * Keeps one download's progress figures: Update writes done bytes and the three wanted counters
 * under a single lock hold, and the getters read them under the same lock. The rate and the error
 * code are atomics outside it, so a reader may see a new rate beside older byte counts.
 */
#include "Agent/Download/StatusInfo.h"

namespace Agent {

void StatusInfo::Update(int64_t doneBytes, const int64_t wanted[3], int32_t rate)
{
    {
        std::lock_guard lock(mutex_);
        done_ = doneBytes;
        for (int stage = 0; stage < 3; ++stage)
            wanted_[stage] = wanted[stage];
    }
    rate_.store(rate);
}

void StatusInfo::Update(const Shared::BitTorrent::TorrentStatus& status)
{
    // Without a priority layout every wanted byte belongs to stage 0.
    const int64_t wanted[3] = {status.wantedBytes, 0, 0};
    Update(status.doneBytes, wanted, status.downloadRate);
    // An update without an error leaves an earlier code in place.
    if (status.code != Shared::BitTorrent::Code::kNone)
        SetErrorCode(status.code);
}

int64_t StatusInfo::GetDoneBytes() const
{
    std::lock_guard lock(mutex_);
    return done_;
}

int64_t StatusInfo::GetWantedBytes(int stage) const
{
    if (stage < 0 || stage > 2)
        return 0;
    std::lock_guard lock(mutex_);
    return wanted_[stage];
}

int64_t StatusInfo::GetTotalWantedBytes() const
{
    std::lock_guard lock(mutex_);
    return wanted_[0] + wanted_[1] + wanted_[2];
}

double StatusInfo::GetProgressRatio() const
{
    int64_t done;
    int64_t total;
    {
        std::lock_guard lock(mutex_);
        done = done_;
        total = wanted_[0] + wanted_[1] + wanted_[2];
    }
    // Leaves a positive divisor: 10 done of {-100, 50, 0} totals -50 and gives 0.0.
    if (total <= 0 || done <= 0)
        return 0.0;
    if (done >= total)
        return 1.0;
    return static_cast<double>(done) / static_cast<double>(total);
}

} // namespace Agent
