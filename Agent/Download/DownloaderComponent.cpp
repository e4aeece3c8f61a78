/*
 * Runs one torrent download as an update component. Run reads the priority file, checks the
 * torrent, adds it to the engine with gated piece priorities and sleeps until completion, an error
 * or a stop. Meanwhile the engine delivers events on another thread, which update the piece
 * information, open further pieces and notify the listeners. eventMutex_ serialises those
 * notifications and the layout state; mutex_ guards the torrent id, the status records and the end
 * flag. Where both are needed, eventMutex_ is taken first.
 */
#include "Agent/Download/DownloaderComponent.h"

#include "Agent/Core/AgentLog.h"
#include "Agent/Download/DownloadConfiguration.h"
#include "Agent/Download/DownloadEngine.h"
#include "Agent/Download/DownloadStatistics.h"
#include "Shared/BitTorrent/TorrentCheck.h"

#include <algorithm>

namespace Agent {

namespace Code = Shared::BitTorrent::Code;

// Progress and section rows go out only once the layout is known, while the rate is always sent.
// All progress rows precede the completions, and sectionSent_ keeps a finished section from being
// announced again on each status.
void DownloaderComponent::StatusHandler::OnStatusUpdate(int source, const Shared::BitTorrent::TorrentStatus& status,
                                                        const int64_t done[kStageCount], const bool ended[kStageCount], bool layoutKnown)
{
    if (layoutKnown) {
        for (int k = 0; k < kStageCount; ++k)
            updates_.Send(&UpdateListener::OnProgress, source, k, done[k]);
        for (int k = 0; k < kStageCount; ++k) {
            if (ended[k] && !sectionSent_[k]) {
                sectionSent_[k] = true;
                updates_.Send(&UpdateListener::OnSectionComplete, source, k);
            }
        }
    }
    pieces_.Send(&PieceListener::OnRateChanged, static_cast<int>(status.downloadRate));
}

DownloaderComponent::DownloaderComponent(std::string torrentPath, std::string folder, Downloader::Configuration* configuration,
                                         DownloadEngine* engine, double speed)
    : IUpdateComponent("Download"), torrentPath_(std::move(torrentPath)), folder_(std::move(folder)), configuration_(configuration),
      engine_(engine), handler_(new StatusHandler(speed))
{
    // An engine passed in is borrowed. One found through Instance carries a reference, which
    // holdsEngine_ tells the destructor to release.
    if (!engine_) {
        engine_ = DownloadEngine::Instance();
        holdsEngine_ = engine_ != nullptr;
    }
}

DownloaderComponent::~DownloaderComponent()
{
    {
        // Taking the lock waits for a notification in progress, and the flag stops later ones.
        // RemoveTorrent then takes this object out of the engine's sinks before its members are
        // destroyed.
        std::lock_guard lock(eventMutex_);
        cancelled_ = true;
    }
    RemoveTorrent();
    if (holdsEngine_)
        engine_->Release();
}

// Null is ignored, so handler_ always has an object and the event code uses it without a test.
void DownloaderComponent::SetListener(StatusHandler* handler)
{
    if (handler)
        handler_.reset(handler);
}

// Returns a counted reference, so the record stays alive for the caller even if SetStatusInfo
// replaces it meanwhile.
Scoped<StatusInfo> DownloaderComponent::Status()
{
    std::lock_guard lock(mutex_);
    return status_;
}

void DownloaderComponent::SetStatusInfo(StatusInfo* status)
{
    // Declared before the lock so that it is destroyed after it: following the swap it holds the
    // old record, whose reference is dropped with mutex_ already released.
    Scoped<StatusInfo> held(status);
    std::lock_guard lock(mutex_);
    std::swap(status_, held);
}

bool DownloaderComponent::Start()
{
    {
        // This run's own copy: a later task's setters on the shared configuration do not reach it.
        std::lock_guard lock(eventMutex_);
        tags_.clear();
        priorityPath_.clear();
        if (configuration_) {
            tags_ = configuration_->GetTags();
            priorityPath_ = configuration_->GetPriorityFilePath();
        }
    }
    return IUpdateComponent::Start();
}

namespace {

// The torrent's files as the torrent layer lists them (pad files left out).
std::vector<Shared::BitTorrent::FileInfo> ListFiles(const libtorrent::torrent_info& info, const std::string& folder)
{
    std::vector<Shared::BitTorrent::FileInfo> list;
    const libtorrent::file_storage& files = info.files();
    for (const libtorrent::file_index_t index : files.file_range()) {
        if (files.pad_file_at(index))
            continue;
        Shared::BitTorrent::FileInfo file;
        file.path = folder + "/" + files.file_path(index);
        file.size = static_cast<uint64_t>(files.file_size(index));
        file.offset = static_cast<uint64_t>(files.file_offset(index));
        file.fileIndex = static_cast<int32_t>(index);
        // With a piece length of 100, a file at offset 250 with 100 bytes spans pieces 2 to 3, as
        // its last byte is at 349. An empty file gets a last piece one below its first, so a loop
        // from first to last does nothing.
        file.firstPiece = static_cast<int32_t>(file.offset / static_cast<uint64_t>(info.piece_length()));
        file.lastPiece = file.size == 0 ? file.firstPiece - 1
                                        : static_cast<int32_t>((file.offset + file.size - 1) / static_cast<uint64_t>(info.piece_length()));
        list.push_back(std::move(file));
    }
    return list;
}

} // namespace

// Blocks for the whole download and returns 0 or an error code. Failures on the way go through
// Fail, which records the code and tells the listeners before the return.
uint32_t DownloaderComponent::Run()
{
    if (stopped_.load())
        return Code::kCancelled;
    std::string priorityPath;
    {
        std::lock_guard lock(eventMutex_);
        priorityPath = priorityPath_;
        thresholds_ = GetThresholds();
        std::vector<int32_t> ignored;
        // The thresholds have just been read in full, so a change still pending is consumed and
        // dropped. Otherwise the first event would regroup the sections for values already in use.
        TakeChangedThresholds(ignored);
        finishedSent_ = false;
        for (bool& sent : handler_->sectionSent_)
            sent = false;
    }
    std::string message;
    if (!priorityPath.empty()) {
        std::vector<PriorityEntry> entries;
        const int32_t code = ReadPriorityFile(priorityPath, &entries, &message);
        if (code != 0) {
            Log(kAgentDownloadLogFile, 0, "Download: priority file refused (%d): %s\n", code, message.c_str());
            std::lock_guard lock(eventMutex_);
            Fail(code);
            return static_cast<uint32_t>(code);
        }
        std::lock_guard lock(eventMutex_);
        entries_ = std::move(entries);
    }
    Shared::BitTorrent::CheckedTorrent checked;
    int32_t code = Shared::BitTorrent::CheckTorrentFile(torrentPath_, folder_, &checked, &message);
    // StartDownloader may wait a long time for the engine to be started; passing stopped_ lets
    // Stop end that wait. A null answer is then told apart as a cancellation or a failed session.
    if (code == 0 && (!engine_ || !engine_->StartDownloader(&stopped_)))
        code = stopped_.load() ? Code::kCancelled : Code::kSessionFailed;
    if (code != 0) {
        Log(kAgentDownloadLogFile, 0, "Download: torrent refused (%d): %s\n", code, message.c_str());
        std::lock_guard lock(eventMutex_);
        Fail(code);
        return static_cast<uint32_t>(code);
    }
    {
        std::lock_guard lock(eventMutex_);
        pieceSize_ = checked.info->piece_length();
        pieceCount_ = checked.info->num_pieces();
    }
    {
        std::lock_guard lock(mutex_);
        // Cleared before the torrent is added, because events can end the run before AddTorrent
        // returns. Clearing it later would erase that end and leave the wait below sleeping.
        ended_ = false;
    }
    Shared::BitTorrent::AddRequest request;
    request.torrentPath = torrentPath_;
    request.folder = folder_;
    request.forceFullCheck = configuration_ && configuration_->GetForceFullFileCheck();
    {
        // Gated from the first request on, as if nothing were present; the check refines it.
        std::lock_guard lock(eventMutex_);
        const std::vector<Shared::BitTorrent::FileInfo> files = ListFiles(*checked.info, folder_);
        TorrentShape shape;
        shape.folder = folder_;
        shape.files = &files;
        shape.pieceSize = pieceSize_;
        shape.pieceCount = pieceCount_;
        Scoped<PriorityInfo> initial = BuildPriorityInfo(shape, entries_, tags_);
        // Kept in gate_ as well as in the request, so that Regate compares against what the
        // torrent was added with.
        gate_ = GatePriorities(*initial, thresholds_);
        request.piecePriorities = gate_;
    }
    // Called without eventMutex_. AddTorrent takes the engine's sinkMutex_, and events arrive
    // holding that mutex and then take eventMutex_, so holding it here could deadlock.
    const Shared::BitTorrent::TorrentId id = engine_->AddTorrent(request, this, &code, &message);
    if (id == 0) {
        std::lock_guard lock(eventMutex_);
        Fail(code != 0 ? code : Code::kDownloadFailed);
        return static_cast<uint32_t>(errorCode_.load());
    }
    std::unique_lock lock(mutex_);
    id_ = id; // a Stop before this point is seen by the wait below
    changed_.wait(lock, [this] { return ended_ || stopped_.load(); });
    lock.unlock();
    // A stop that comes after completion does not turn a finished download into a cancelled one.
    if (stopped_.load() && !finishedSent_)
        return Code::kCancelled;
    return static_cast<uint32_t>(errorCode_.load());
}

// Exchanging the id for 0 means that of several callers, such as Stop and the destructor, only one
// removes the torrent. The engine is called after mutex_ is released, because a handler may hold
// the engine's sink lock while waiting for mutex_.
void DownloaderComponent::RemoveTorrent()
{
    Shared::BitTorrent::TorrentId id;
    {
        std::lock_guard lock(mutex_);
        id = std::exchange(id_, 0);
    }
    if (id != 0 && engine_)
        engine_->RemoveTorrent(id);
}

void DownloaderComponent::Stop()
{
    stopped_.store(true);
    RemoveTorrent();
    // Notifying under mutex_ closes the gap between Run testing stopped_ and going to sleep, in
    // which the wake-up would be lost.
    std::lock_guard lock(mutex_);
    changed_.notify_all();
}

void DownloaderComponent::OnCancel()
{
    {
        // Waits for a notification in progress on another thread; none follows.
        std::lock_guard lock(eventMutex_);
        cancelled_ = true;
    }
    Stop();
}

void DownloaderComponent::EndRun()
{
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
}

// Callers hold eventMutex_. The code is stored before EndRun wakes Run, which returns it. After a
// cancel the code is still recorded, but no listener hears of it.
void DownloaderComponent::Fail(int32_t code)
{
    errorCode_.store(code);
    if (Scoped<StatusInfo> info = Status())
        info->SetErrorCode(code);
    if (!cancelled_)
        handler_->Updates().Send(&UpdateListener::OnError, GetSource(), static_cast<int>(code));
    EndRun();
}

void DownloaderComponent::OnTorrentAdded(Shared::BitTorrent::TorrentId, const std::vector<Shared::BitTorrent::FileInfo>& files, bool seedOnly)
{
    std::lock_guard lock(eventMutex_);
    seedOnly_.store(seedOnly);
    files_ = files;
    if (!cancelled_)
        handler_->Pieces().Send(&PieceListener::OnFileList, files_, static_cast<int>(pieceSize_));
}

void DownloaderComponent::OnCheckingStarted(Shared::BitTorrent::TorrentId)
{
    std::lock_guard lock(eventMutex_);
    if (!cancelled_)
        handler_->Pieces().Send(&PieceListener::OnCheckingStarted);
}

// Builds the real layout from the pieces found on disk, replacing the assumption that nothing was
// present. The order matters: the later steps read info_ and pieceBytes_. FinishIfComplete is
// needed here because a download that is already complete may get no piece event.
void DownloaderComponent::OnTorrentChecked(Shared::BitTorrent::TorrentId, const std::vector<bool>& present)
{
    std::lock_guard lock(eventMutex_);
    if (cancelled_)
        return;
    TorrentShape shape;
    shape.folder = folder_;
    shape.files = &files_;
    shape.pieceSize = pieceSize_;
    shape.pieceCount = pieceCount_;
    shape.present = present;
    info_ = BuildPriorityInfo(shape, entries_, tags_);
    pieceBytes_ = WantedBytesPerPiece(shape, WantedFiles(shape, entries_, tags_));
    SendLayout();
    Regate();
    FinishIfComplete();
}

// Announces the bytes still missing in each stage and resets the section flags to match. Called
// with eventMutex_ held, after the check and again whenever the thresholds change.
void DownloaderComponent::SendLayout()
{
    if (cancelled_ || !info_)
        return;
    const int source = GetSource();
    int64_t missing[kStageCount];
    StageBytes(*info_, pieceBytes_, thresholds_, false, missing);
    handler_->Updates().Send(&UpdateListener::OnInitialized, source, std::vector<int64_t>(missing, missing + kStageCount),
                             handler_->GetSpeed());
    int leading = 0;
    // Only the unbroken run of empty stages at the front is completed here. With missing bytes of
    // 0, 500 and 0, stage 0 is reported now, and stage 2 waits for the next status row or the
    // finish.
    while (leading < kStageCount && missing[leading] == 0) {
        handler_->sectionSent_[leading] = true;
        handler_->Updates().Send(&UpdateListener::OnSectionComplete, source, leading);
        ++leading;
    }
    for (int k = leading; k < kStageCount; ++k)
        handler_->sectionSent_[k] = false;
    if (leading == kStageCount)
        handler_->Updates().Send(&UpdateListener::OnComplete, source);
    Scoped<PriorityInfo> info = info_;
    handler_->Pieces().Send(&PieceListener::OnPriorityInfo, info);
}

void DownloaderComponent::TakeThresholds()
{
    // New thresholds regroup the sections: the layout row again, and the gating with it.
    std::vector<int32_t> changed;
    // info_ is tested first, so a change that arrives before the layout exists is not consumed and
    // stays pending for a later event.
    if (!info_ || !TakeChangedThresholds(changed))
        return;
    thresholds_ = changed;
    SendLayout();
    Regate();
}

void DownloaderComponent::Regate()
{
    if (!info_)
        return;
    std::vector<uint8_t> gate = GatePriorities(*info_, thresholds_);
    // Runs after each passed piece, and the priorities often stay the same; the engine is called
    // only when they differ.
    if (gate == gate_)
        return;
    gate_ = gate;
    Shared::BitTorrent::TorrentId id;
    {
        std::lock_guard lock(mutex_);
        id = id_;
    }
    if (id != 0)
        engine_->SetPiecePriorities(id, std::move(gate));
}

// Ends the run once every wanted piece is present, and at most once per run through finishedSent_.
// If no piece is wanted, the loop finds nothing missing and the run completes at once.
void DownloaderComponent::FinishIfComplete()
{
    if (cancelled_ || finishedSent_ || !info_)
        return;
    for (int32_t p = 0; p < static_cast<int32_t>(info_->pieces.size()); ++p)
        if (info_->IsWanted(p) && !info_->IsPresent(p))
            return;
    finishedSent_ = true;
    if (Scoped<StatusInfo> status = Status()) {
        int64_t done[kStageCount];
        StageBytes(*info_, pieceBytes_, thresholds_, true, done);
        // Nothing wanted is missing any more, so the done bytes also serve as the wanted bytes,
        // and the rate is reported as 0.
        status->Update(done[0] + done[1] + done[2], done, 0);
    }
    // A stage whose last piece came between two status rows still gets its notification,
    // before the finished row.
    for (int k = 0; k < kStageCount; ++k) {
        if (!handler_->sectionSent_[k]) {
            handler_->sectionSent_[k] = true;
            handler_->Updates().Send(&UpdateListener::OnSectionComplete, GetSource(), k);
        }
    }
    handler_->Pieces().Send(&PieceListener::OnDownloadFinished);
    handler_->Updates().Send(&UpdateListener::OnComplete, GetSource());
    handler_->Pieces().Send(&PieceListener::OnPieceComplete, 0, true);
    // Comes last, so Run wakes only after the listeners have received the whole closing sequence.
    EndRun();
}

void DownloaderComponent::OnPiecePassed(Shared::BitTorrent::TorrentId, int32_t piece)
{
    std::lock_guard lock(eventMutex_);
    if (cancelled_)
        return;
    // A piece that passes before the layout is known, or with an index out of range, is not marked
    // but is still reported. Marking comes before Regate and FinishIfComplete, which read the
    // presence.
    if (info_ && piece >= 0 && piece < static_cast<int32_t>(info_->pieces.size()))
        info_->SetPresent(piece);
    handler_->Pieces().Send(&PieceListener::OnPieceComplete, static_cast<int>(piece), false);
    TakeThresholds();
    Regate();
    FinishIfComplete();
}

// Copies the status under mutex_ and formats it afterwards, so building the JSON does not hold up
// the event thread.
void DownloaderComponent::GetDownloadStatistics(json::Object& out)
{
    Shared::BitTorrent::TorrentStatus status;
    {
        std::lock_guard lock(mutex_);
        status = lastStatus_;
    }
    Agent::GetDownloadStatistics(status, engine_, out);
}

void DownloaderComponent::OnStatus(Shared::BitTorrent::TorrentId, const Shared::BitTorrent::TorrentStatus& status)
{
    {
        std::lock_guard lock(mutex_);
        // Stored before the cancel test, so the statistics keep the latest status even after a
        // cancel.
        lastStatus_ = status;
    }
    std::lock_guard lock(eventMutex_);
    if (cancelled_)
        return;
    TakeThresholds();
    int64_t done[kStageCount] = {0, 0, 0};
    int64_t missing[kStageCount] = {0, 0, 0};
    bool ended[kStageCount] = {false, false, false};
    if (info_) {
        StageBytes(*info_, pieceBytes_, thresholds_, true, done);
        StageBytes(*info_, pieceBytes_, thresholds_, false, missing);
        // A stage with nothing missing counts as ended, including one that never had any bytes.
        // With done 300, 0, 0 and missing 100, 200, 0, only stage 2 has ended; the record gets
        // wanted 400, 200, 0 and 300 done.
        for (int k = 0; k < kStageCount; ++k)
            ended[k] = missing[k] == 0;
        if (Scoped<StatusInfo> record = Status()) {
            const int64_t wanted[kStageCount] = {done[0] + missing[0], done[1] + missing[1], done[2] + missing[2]};
            record->Update(done[0] + done[1] + done[2], wanted, status.downloadRate);
        }
    } else if (Scoped<StatusInfo> record = Status()) {
        // Until the check has built the layout there are no stage figures, so the record takes the
        // torrent's own status.
        record->Update(status);
    }
    handler_->OnStatusUpdate(GetSource(), status, done, ended, info_.get() != nullptr);
}

void DownloaderComponent::OnFinished(Shared::BitTorrent::TorrentId)
{
    // The engine finishes whenever the gated pieces are in; the run finishes when every
    // wanted piece is, which the piece events decide.
    std::lock_guard lock(eventMutex_);
    FinishIfComplete();
}

void DownloaderComponent::OnError(Shared::BitTorrent::TorrentId, int32_t code, const std::string& message)
{
    Log(kAgentDownloadLogFile, 0, "Download: failed (%d): %s\n", code, message.c_str());
    std::lock_guard lock(eventMutex_);
    Fail(code);
}

void DownloaderComponent::OnImpediment(Shared::BitTorrent::TorrentId, int32_t code)
{
    std::lock_guard lock(eventMutex_);
    if (!cancelled_)
        handler_->Updates().Send(&UpdateListener::SetImpediment, GetSource(), static_cast<int>(code));
}

} // namespace Agent
