/*
 * Holds the state an installation shares: the open archives, the current paths and the worker
 * pools that carry out its jobs. Archives are pushed on per-channel stacks with the priority
 * current at that moment, and are popped by highest order across the channels. Reuse and patch
 * archives sit in separate lists that are visible to every channel. Lookups by channel go through
 * a cache of pointers into these vectors, so code that changes an archive list must mark the cache
 * dirty. Reset closes the archives and clears the run's values, and also runs when the state is
 * destroyed.
 */
#include "Engine/InstallerState.h"

#include "Packages/Tessar/SFileErrors.h"
#include "Pipeline/InstallerFiles.h"
#include "ScriptModel/InstallerText.h"
#include "System/SystemInfo.h"

#include <algorithm>
#include <strings.h>

// ---- Job controller

namespace {

// Packs four characters with the first in the highest byte: "read" becomes 0x72656164. The array
// size of 5 includes the terminator, so a literal of another length does not compile. The step
// through uint8_t prevents sign extension.
constexpr uint32_t JobType(const char (&code)[5])
{
    return static_cast<uint32_t>(static_cast<uint8_t>(code[0])) << 24 |
           static_cast<uint32_t>(static_cast<uint8_t>(code[1])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(code[2])) << 8 | static_cast<uint32_t>(static_cast<uint8_t>(code[3]));
}

} // namespace

InstallerJobController::InstallerJobController() : statusData_(new InstallerJobData)
{
    // This reference belongs to the controller and is given back in the destructor. The data
    // points at the controller's own queue, so it must not be used to post once the controller is
    // gone.
    statusData_->AddRef();
    statusData_->queue = &queue_;
}

InstallerJobController::~InstallerJobController()
{
    statusData_->Release();
}

bool InstallerJobController::SetJobLimits(int32_t low, int32_t high)
{
    // Invalid limits are refused before either value changes; equal limits are accepted.
    if (low < 0 || high < 0 || low > high)
        return false;
    highWater = high;
    lowWater = low;
    return true;
}

// Gives the longest single queue, not the sum: lengths 3, 7 and 2 give 7.
int32_t InstallerJobController::GetPendingJobCount()
{
    uint32_t most = 0;
    for (int32_t pool : {readPool, cpuPool, writePool})
        most = std::max(most, GetPoolQueueLength(pool));
    return static_cast<int32_t>(most);
}

void InstallerJobController::CreateWorkerPools()
{
    // Later calls keep the existing pools and type assignments and only resume the workers.
    if (poolsCreated) {
        ResumeAll();
        return;
    }
    const int32_t cores = Vantrell::System::GetCpuCount();
    readPool = AddWorkerPool(1);
    // Leaves two cores out of the count, with a minimum of one worker: 8 cores give 6 workers, 4
    // give 2, and 3 or fewer give 1.
    cpuPool = AddWorkerPool(cores - 2 < 2 ? 1 : cores - 2);
    writePool = AddWorkerPool(1);
    SetPoolForType(JobType("read"), readPool);
    SetPoolForType(JobType("mird"), writePool);
    for (uint32_t type : {JobType("dcmp"), JobType("cmpr"), JobType("psup"), JobType("ptch"), JobType("ogwa"), JobType("blke")})
        SetPoolForType(type, cpuPool);
    for (uint32_t type : {JobType("writ"), JobType("zwrt"), JobType("psst")})
        SetPoolForType(type, writePool);
    poolsCreated = true;
}

InstallerStatus InstallerJobController::WaitForJobs(bool)
{
    ++waits_;
    // Runs until no dispatch is pending. The statuses are folded only afterwards, so those that
    // finishing jobs put in the queue are included. Taking them empties the queue, so the next
    // wait starts afresh.
    while (DispatchFinished())
        WaitForFinished(10);
    InstallerStatus worst;
    while (auto status = TakeInstallerStatus(queue_))
        worst.Keep(*status);
    return worst;
}

void InstallerJobController::DrainJobs()
{
    // The order matters: cancelling and waiting comes first, resuming makes the pools ready for
    // later jobs, and clearing last also discards statuses left by the cancelled jobs.
    CancelAndWait();
    ResumeAll();
    queue_.Clear();
}

// ---- Patch list

bool PatchListTable::Lookup(const Digest16& key, PatchListRecord& out) const
{
    const auto found = records_.find(key);
    if (found == records_.end())
        return false;
    // Written only on a match; a miss leaves the caller's record as it was.
    out = found->second;
    return true;
}

// ---- State

namespace {

InstallerStatus CloseError(const char* where, uint64_t handle)
{
    // The name is fetched before closing, because the handle can no longer be looked up once the
    // archive is closed.
    const std::string name = GetFileNameForArchiveHandle(handle);
    const bool closed = SFileCloseArchive(handle);
    if (closed)
        return InstallerStatus();
    InstallerStatus status = MakeInstallerError(FormatInstallerMessage(
        std::string("{Error%dClosing%s} {ContactTechSupport} (") + where + ")", static_cast<int>(SFileGetLastError()), name));
    return status;
}

// Built before main; the function-local object keeps the order of construction safe.
[[maybe_unused]] InstallerState& gStateAtStart = InstallerState::Instance();

} // namespace

InstallerState& InstallerState::Instance()
{
    static InstallerState state;
    return state;
}

InstallerState::InstallerState() = default;

InstallerState::~InstallerState()
{
    Reset();
}

// The entry takes the current priority as its order, so priority must be set before the push. A
// channel out of range is ignored and nothing is stored.
void InstallerState::PushArchive(int channel, uint64_t handle)
{
    if (channel < 0 || channel >= kInstallerChannelCount)
        return;
    channels_[static_cast<size_t>(channel)].push_back({handle, priority});
    // Growing the vector can move its entries and leave the cached pointers dangling, so the cache
    // must be rebuilt before its next use.
    if (cachedChannel_ == channel)
        cacheDirty_ = true;
}

// Compares only the last entry of each stack. The strict comparison lets the lowest channel win a
// tie: tops of 3, 5 and 5 select channel 1. PopArchive uses the same rule, so it removes the entry
// shown here. Null when every stack is empty.
const ArchiveEntry* InstallerState::GetTopArchive() const
{
    const ArchiveEntry* top = nullptr;
    for (const auto& stack : channels_)
        if (!stack.empty() && (!top || stack.back().order > top->order))
            top = &stack.back();
    return top;
}

InstallerStatus InstallerState::PopArchive()
{
    int best = -1;
    for (int channel = 0; channel < kInstallerChannelCount; ++channel) {
        const auto& stack = channels_[static_cast<size_t>(channel)];
        if (!stack.empty() && (best < 0 || stack.back().order > channels_[static_cast<size_t>(best)].back().order))
            best = channel;
    }
    if (best < 0)
        return InstallerStatus(ERROR, "Archive stack is unbalanced. (InstallerState::PopArchive)",
                               MessageInstallerCategory());
    const ArchiveEntry entry = channels_[static_cast<size_t>(best)].back();
    channels_[static_cast<size_t>(best)].pop_back();
    if (best == cachedChannel_)
        cacheDirty_ = true;
    // A zero handle is an entry without an archive: it is popped to keep pushes and pops balanced,
    // but there is nothing to close.
    if (entry.handle == 0)
        return InstallerStatus();
    InstallerStatus status = CloseError("InstallerState::PopArchive", entry.handle);
    if (status.IsFailure())
        status.category = kInstallerCategoryMessage;
    return status;
}

// Marks the cache dirty whichever channel it holds, since reuse and patch archives are part of
// each channel's list.
void InstallerState::AddReuseArchive(uint64_t handle)
{
    reuse_.push_back({handle, -1});
    cacheDirty_ = true;
}

void InstallerState::AddPatchArchive(uint64_t handle)
{
    patches_.push_back({handle, -2});
    cacheDirty_ = true;
}

// The list runs reuse archives, patch archives, then the channel's own, each in the order added; a
// channel out of range gets only the first two groups. The result is the shared cache: use it
// before archives are added or removed or another channel is requested.
const std::vector<const ArchiveEntry*>& InstallerState::GetArchivesForChannel(int channel)
{
    if (!cacheDirty_ && cachedChannel_ == channel)
        return cached_;
    cached_.clear();
    for (const auto& entry : reuse_)
        cached_.push_back(&entry);
    for (const auto& entry : patches_)
        cached_.push_back(&entry);
    if (channel >= 0 && channel < kInstallerChannelCount)
        for (const auto& entry : channels_[static_cast<size_t>(channel)])
            cached_.push_back(&entry);
    cachedChannel_ = channel;
    cacheDirty_ = false;
    return cached_;
}

void InstallerState::ForgetClosedArchives(const std::string& path)
{
    const std::string wanted = ReplaceChar(path, '\\', '/');
    // Walks backwards so that an erase shifts only entries already visited. Names are compared
    // with slashes unified and case ignored. An entry whose archive fails to close stays in the
    // list.
    for (size_t i = reuse_.size(); i-- > 0;) {
        const std::string name = ReplaceChar(GetFileNameForArchiveHandle(reuse_[i].handle), '\\', '/');
        if (strcasecmp(name.c_str(), wanted.c_str()) == 0 && SFileCloseArchive(reuse_[i].handle)) {
            reuse_.erase(reuse_.begin() + static_cast<std::ptrdiff_t>(i));
            cacheDirty_ = true;
        }
    }
}

// Closes from the newest entry back and stops at the first failure. The entry is removed before
// its close, so a failing handle is not tried again, while the older ones stay for a later call.
InstallerStatus InstallerState::ClearList(std::vector<ArchiveEntry>& list, const char* where)
{
    while (!list.empty()) {
        const ArchiveEntry entry = list.back();
        list.pop_back();
        cacheDirty_ = true;
        if (entry.handle == 0)
            continue;
        InstallerStatus status = CloseError(where, entry.handle);
        if (status.IsFailure()) {
            status.category = kInstallerCategoryMessage;
            return status;
        }
    }
    return InstallerStatus();
}

InstallerStatus InstallerState::ClearReuseArchives()
{
    return ClearList(reuse_, "InstallerState::ClearReuseArchives");
}

InstallerStatus InstallerState::ClearPatchArchives()
{
    return ClearList(patches_, "InstallerState::ClearPatchArchives");
}

// PopArchive may take from a channel other than the one being looped over, but each call shortens
// some stack, so the loops end with all channels empty. Close failures are dropped. Reuse and
// patch archives stay open here; Reset closes them.
void InstallerState::CloseAllArchives()
{
    for (auto& stack : channels_)
        while (!stack.empty())
            (void)PopArchive();
    (void)CloseCurrentRepackTarget();
    ClearDiscInfo();
    sourcePath.clear();
    basePath.clear();
    targetPath.clear();
    priority = kInstallerPriorityStart;
    passNumber = 0;
}

InstallerStatus InstallerState::CloseCurrentRepackTarget()
{
    InstallerStatus status;
    // Releasing the target before dropping it lets its status reach the caller; without a target
    // the result is a default status.
    if (repackTarget_) {
        status.Keep(repackTarget_->ReleaseTarget());
        repackTarget_.reset();
    }
    return status;
}

bool InstallerState::HasLanguage(const std::string& code) const
{
    // An empty language list means no restriction, so any code is accepted; otherwise the match is
    // exact, including case.
    if (languages.empty())
        return true;
    for (const auto& language : languages)
        if (language == code)
            return true;
    return false;
}

void InstallerState::SetPatchFilePath(const char* path)
{
    if (!path) {
        patchFilePath.clear();
        patchFileMd5.clear();
        derivedPatchPath.clear();
        return;
    }
    patchFilePath = ReplaceChar(path, '\\', '/');
    const size_t slash = patchFilePath.rfind('/');
    const size_t dot = patchFilePath.rfind('.');
    // A dot counts as an extension only after the last slash: "data/base.pak" gives
    // "data/base.patch.pak", while "data.v1/base" gives "data.v1/base.patch".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        derivedPatchPath = patchFilePath + ".patch";
    else
        derivedPatchPath = patchFilePath.substr(0, dot) + ".patch" + patchFilePath.substr(dot);
}

void InstallerState::Reset()
{
    CloseAllArchives();
    installPath.clear();
    uninstallFolder.clear();
    uninstallLines.clear();
    nonfatalDepth = 0;
    bytesWritten = 0;
    (void)ClearReuseArchives();
    (void)ClearPatchArchives();
}
