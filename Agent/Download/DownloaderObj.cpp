/*
 * Runs one torrent through the download engine and turns its events into a run result. Run adds
 * the torrent and sleeps on changed_, while the event handlers record the status, the completion
 * or an error code and wake it through EndRun; Stop wakes it as well. The torrent id, ended_ and
 * the status record are guarded by mutex_, the flags and codes are atomics. Calls into the engine
 * are made without mutex_, because the handlers take it while the engine holds its own lock.
 */
#include "Agent/Download/DownloaderObj.h"

#include "Agent/Core/AgentLog.h"
#include "Agent/Download/DownloadConfiguration.h"
#include "Agent/Download/DownloadEngine.h"
#include "Agent/Download/DownloadStatistics.h"

namespace Agent {

namespace Code = Shared::BitTorrent::Code;

DownloaderObj::DownloaderObj(std::string torrentPath, std::string folder, Downloader::Configuration* configuration,
                             DownloadEngine* engine)
    : IAsyncTask("DownloaderObj"), torrentPath_(std::move(torrentPath)), folder_(std::move(folder)), configuration_(configuration),
      engine_(engine)
{
    if (!engine_) {
        engine_ = DownloadEngine::Instance();
        holdsEngine_ = engine_ != nullptr;
    }
}

DownloaderObj::DownloaderObj(std::vector<char> torrentData, std::string folder, Downloader::Configuration* configuration,
                             DownloadEngine* engine)
    : DownloaderObj(std::string(), std::move(folder), configuration, engine)
{
    torrentData_ = std::move(torrentData);
}

DownloaderObj::~DownloaderObj()
{
    // The torrent goes first: RemoveTorrent calls through engine_, which must still be held at
    // that point.
    RemoveTorrent();
    if (holdsEngine_)
        engine_->Release();
}

Scoped<StatusInfo> DownloaderObj::Status()
{
    std::lock_guard lock(mutex_);
    return status_;
}

void DownloaderObj::SetStatusInfo(StatusInfo* status)
{
    // Declared before the lock, so it is destroyed after it: mutex_ is free again when the old
    // record goes.
    Scoped<StatusInfo> held(status);
    std::lock_guard lock(mutex_);
    std::swap(status_, held); // the old record is released outside the lock
}

uint32_t DownloaderObj::Run()
{
    auto fail = [this](int32_t code) {
        errorCode_.store(code);
        if (Scoped<StatusInfo> status = Status())
            status->SetErrorCode(code);
        return static_cast<uint32_t>(code);
    };
    if (!engine_)
        return fail(Code::kSessionFailed);
    // No method here clears stopped_, so an object once stopped refuses a later Run at this point.
    if (stopped_.load())
        return fail(Code::kCancelled);
    if (!engine_->StartDownloader(&stopped_))
        return fail(stopped_.load() ? Code::kCancelled : Code::kSessionFailed);

    Shared::BitTorrent::AddRequest request;
    request.torrentPath = torrentPath_;
    request.torrentData = torrentData_;
    request.folder = folder_;
    request.forceFullCheck = configuration_ && configuration_->GetForceFullFileCheck();
    {
        // Cleared before AddTorrent, not after it: an event may arrive before that call returns,
        // and an ended_ set by it must still stand when the wait begins.
        std::lock_guard lock(mutex_);
        ended_ = false;
    }
    // Not under mutex_: the engine hands events on under its own lock, and they take mutex_.
    int32_t code = 0;
    std::string message;
    const Shared::BitTorrent::TorrentId id = engine_->AddTorrent(request, this, &code, &message);
    if (id == 0) {
        Log(kAgentDownloadLogFile, 0, "DownloaderObj: torrent refused (%d): %s\n", code, message.c_str());
        return fail(code != 0 ? code : Code::kDownloadFailed);
    }
    {
        std::unique_lock lock(mutex_);
        id_ = id; // a Stop before this point is seen by the wait below
        changed_.wait(lock, [this] { return ended_ || stopped_.load(); });
    }
    // Covers a Stop that came before id_ was stored: it found 0 and removed nothing, so the
    // torrent is taken out here. After a later Stop id_ is already 0 and this does nothing.
    RemoveTorrent();
    // A Stop after the last piece does not turn a finished download into a cancelled one.
    if (stopped_.load() && !complete_.load())
        return fail(Code::kCancelled);
    return static_cast<uint32_t>(errorCode_.load());
}

void DownloaderObj::RemoveTorrent()
{
    Shared::BitTorrent::TorrentId id;
    {
        std::lock_guard lock(mutex_);
        // Run, Stop and the destructor all come here; the exchange hands the id to one of them, so
        // the engine is asked once per torrent.
        id = std::exchange(id_, 0);
    }
    // After RemoveTorrent the engine hands this object no further event.
    if (id != 0 && engine_)
        engine_->RemoveTorrent(id);
}

void DownloaderObj::Stop()
{
    // Set before mutex_ is taken: a Run that tested its condition just earlier is asleep by the
    // time of the notify and is woken, and one that tests later sees the flag.
    stopped_.store(true);
    RemoveTorrent();
    std::lock_guard lock(mutex_);
    changed_.notify_all();
}

void DownloaderObj::OnCancel()
{
    Stop();
}

void DownloaderObj::EndRun()
{
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
}

void DownloaderObj::OnTorrentAdded(Shared::BitTorrent::TorrentId, const std::vector<Shared::BitTorrent::FileInfo>&, bool seedOnly)
{
    seedOnly_.store(seedOnly);
}

void DownloaderObj::GetDownloadStatistics(json::Object& out)
{
    Shared::BitTorrent::TorrentStatus status;
    {
        std::lock_guard lock(mutex_);
        status = lastStatus_;
    }
    Agent::GetDownloadStatistics(status, engine_, out);
}

void DownloaderObj::OnStatus(Shared::BitTorrent::TorrentId, const Shared::BitTorrent::TorrentStatus& status)
{
    {
        std::lock_guard lock(mutex_);
        lastStatus_ = status;
    }
    if (Scoped<StatusInfo> info = Status())
        info->Update(status);
}

void DownloaderObj::OnFinished(Shared::BitTorrent::TorrentId)
{
    // Set before EndRun, so that Run sees the completion when it wakes.
    complete_.store(true);
    if (Scoped<StatusInfo> info = Status()) {
        // The last status may predate the final piece: report the whole as done.
        const int64_t total = info->GetTotalWantedBytes();
        const int64_t wanted[3] = {info->GetWantedBytes(0), info->GetWantedBytes(1), info->GetWantedBytes(2)};
        if (total > 0)
            info->Update(total, wanted, 0);
    }
    EndRun();
}

void DownloaderObj::OnError(Shared::BitTorrent::TorrentId, int32_t code, const std::string& message)
{
    Log(kAgentDownloadLogFile, 0, "DownloaderObj: download failed (%d): %s\n", code, message.c_str());
    // Stored before EndRun, since Run returns this code once awake.
    errorCode_.store(code);
    if (Scoped<StatusInfo> info = Status())
        info->SetErrorCode(code);
    EndRun();
}

void DownloaderObj::OnImpediment(Shared::BitTorrent::TorrentId, int32_t code)
{
    // An impediment does not end the run: the code is only kept for GetImpediment.
    impediment_.store(code);
}

} // namespace Agent
