/*
 * Runs a product's background download as a series of passes, each with a fresh
 * DownloaderComponent, until one completes or the task is cancelled. Run sleeps on changed_; the
 * component's callbacks and Post change the flags under mutex_ and wake it, and OnCancel wakes it
 * too. Run itself then takes the pass down and decides whether to finish, wait for a resume or
 * start again. The callbacks take mutex_, which is not recursive, so Run releases it before it
 * starts, cancels or joins a component.
 */
#include "Agent/Download/BackfillDownloader.h"

#include "Agent/Core/AgentLog.h"
#include "Agent/Core/ResourceNode.h"
#include "Packages/Json/Json.h"

namespace Agent {

BackfillDownloader::BackfillDownloader(std::shared_ptr<BackfillProduct> product, std::string folder, Downloader::Configuration* configuration,
                                       DownloadEngine* engine)
    : IAsyncHandler("Backfill Downloader", false), product_(std::move(product)), folder_(std::move(folder)), configuration_(configuration),
      engine_(engine), status_(new StatusInfo)
{
}

BackfillDownloader::~BackfillDownloader()
{
    Scoped<DownloaderComponent> component;
    {
        // The component is moved out under the lock but cancelled outside it, because a callback
        // may need the same mutex.
        std::lock_guard lock(mutex_);
        component = std::move(component_);
    }
    if (component)
        component->Cancel();
}

bool BackfillDownloader::IsPaused() const
{
    std::lock_guard lock(mutex_);
    return paused_;
}

void BackfillDownloader::Wake()
{
    // Run tests its wait conditions under this mutex, so taking it here keeps a wake-up from
    // falling between that test and the sleep.
    std::lock_guard lock(mutex_);
    changed_.notify_all();
}

uint32_t BackfillDownloader::Run()
{
    state_.store(BackfillState::kRunning);
    const int32_t versioner = product_->InitVersionerAllBits();
    if (versioner != 0) {
        Log(kAgentDownloadLogFile, 0, "Backfill: versioner start failed (%d)\n", versioner);
        std::lock_guard lock(mutex_);
        error_ = versioner;
        state_.store(BackfillState::kFailed);
        return static_cast<uint32_t>(versioner);
    }
    std::unique_lock lock(mutex_);
    while (!IsCancelRequested()) {
        if (paused_ || error_ != 0) {
            // A stored error holds the download just as a pause does. Post with "paused" false
            // clears both, and a cancel request ends the wait as well.
            changed_.wait(lock, [this] { return IsCancelRequested() || (!paused_ && error_ == 0); });
            continue;
        }
        // One pass: until the download completes, fails, or is paused.
        lock.unlock();
        const std::string torrent = product_->GetTorrentPath();
        lock.lock();
        Scoped<DownloaderComponent> component(new DownloaderComponent(torrent, folder_, configuration_, engine_));
        // One StatusInfo serves every pass, so GetStatus has figures to read even while no
        // component exists.
        component->SetStatusInfo(status_.get());
        component->AddUpdateListener(this);
        // Published for GetDownloadInfo and the destructor; the local reference keeps the
        // component alive after component_ is cleared below.
        component_ = component;
        // Reset before Start, since a callback may end the pass before Run begins to wait; the
        // wait condition then holds at once.
        passEnded_ = false;
        state_.store(BackfillState::kRunning);
        lock.unlock();
        const bool started = component->Start();
        lock.lock();
        if (!started) {
            error_ = Shared::BitTorrent::Code::kDownloadFailed;
        } else {
            changed_.wait(lock, [this] { return IsCancelRequested() || paused_ || passEnded_; });
        }
        component_ = nullptr;
        // Released before the join: a callback still under way may be waiting for this mutex, and
        // Join would then never return.
        lock.unlock();
        component->Cancel(); // never waits for the worker; no notification follows
        component->Join();
        component->RemoveUpdateListener(this);
        lock.lock();
        // Completion wins over a pause, an error or a cancel request that arrived during the same
        // pass.
        if (complete_)
            break;
        if (error_ != 0) {
            paused_ = true; // the client's {"paused": false} resumes
            state_.store(BackfillState::kFailed);
        }
    }
    if (!complete_)
        return Shared::BitTorrent::Code::kCancelled;
    // The product is called without the lock, and the state turns to kFinished only after its
    // flags are set and the flush is requested.
    lock.unlock();
    product_->SetBackgroundDownloadComplete(true);
    product_->SetBackgroundDownloadAvailable(false);
    product_->RequestDatabaseFlush();
    state_.store(BackfillState::kFinished);
    return 0;
}

void BackfillDownloader::OnCancel()
{
    Wake();
}

void BackfillDownloader::OnError(int, int error)
{
    std::lock_guard lock(mutex_);
    error_ = error;
    passEnded_ = true;
    changed_.notify_all();
}

void BackfillDownloader::SetImpediment(int, int impediment)
{
    // The exchange succeeds only between kRunning and kImpeded, so a late report cannot overwrite
    // another state: an impediment reported at kFailed changes nothing.
    int32_t expected = impediment != 0 ? BackfillState::kRunning : BackfillState::kImpeded;
    state_.compare_exchange_strong(expected, impediment != 0 ? BackfillState::kImpeded : BackfillState::kRunning);
}

void BackfillDownloader::OnComplete(int)
{
    std::lock_guard lock(mutex_);
    complete_ = true;
    passEnded_ = true;
    changed_.notify_all();
}

int32_t BackfillDownloader::GetStatus(json::Object& out)
{
    const int64_t total = status_->GetTotalWantedBytes();
    const int64_t current = status_->GetDoneBytes();
    out["state"] = json::Number(state_.load());
    out["progress"] = json::Number(status_->GetProgressRatio());
    out["download_rate"] = json::Number(status_->GetCurrentRate());
    // The clamp keeps the remainder from going negative: 100 bytes wanted and 120 done give 0, not
    // -20.
    out["download_remaining"] = json::Number(static_cast<double>(std::max<int64_t>(total - current, 0)));
    out["download_total"] = json::Number(static_cast<double>(total));
    out["download_current"] = json::Number(static_cast<double>(current));
    std::lock_guard lock(mutex_);
    if (error_ != 0)
        out["error"] = json::Number(error_);
    if (paused_)
        out["paused"] = json::Boolean(true);
    return 200;
}

int32_t BackfillDownloader::Post(const json::Object& body, json::Object& out)
{
    // Every member is checked before any is applied.
    for (const char* name : {"paused", "background_download"}) {
        const auto found = body.Find(name);
        // A body with "paused" false and "background_download" 1 is refused with 400 and the
        // second member echoed, and the pause stays as it was. A member that is absent passes and
        // keeps its setting.
        if (found != body.End() && !found->element.IsBoolean()) {
            out["error"] = json::Number(kErrorBadRequestBody);
            out[name] = found->element;
            return 400;
        }
    }
    {
        std::lock_guard lock(mutex_);
        if (const auto found = body.Find("background_download"); found != body.End())
            backgroundDownload_ = found->element.AsBoolean().Value();
        if (const auto found = body.Find("paused"); found != body.End()) {
            paused_ = found->element.AsBoolean().Value();
            // Run's wait needs paused_ false and error_ zero, so a resume has to drop the error
            // too.
            if (!paused_ && error_ != 0) {
                error_ = 0;
                state_.store(BackfillState::kRunning);
            }
        }
        changed_.notify_all();
    }
    return 200;
}

bool BackfillDownloader::ShouldStart(json::Object&)
{
    return !IsPaused();
}

void BackfillDownloader::WriteConfig(const char* name, json::Object& out)
{
    json::Object config;
    std::lock_guard lock(mutex_);
    // A failed pass also sets paused_, so a config written after it records a pause.
    config["paused"] = json::Boolean(paused_);
    config["background_download"] = json::Boolean(backgroundDownload_);
    out[name] = config;
}

void BackfillDownloader::GetDownloadInfo(json::Object& info)
{
    Scoped<DownloaderComponent> component;
    {
        std::lock_guard lock(mutex_);
        // The copied reference keeps the component valid if its pass ends while the statistics are
        // read without the lock. Between passes info is left untouched.
        component = component_;
    }
    if (component)
        component->GetDownloadStatistics(info);
}

} // namespace Agent
