#pragma once
// The installer's run-time context, carried from one operation to the next: the job
// controller with its status queue, the source archives the script opened (a stack per
// channel, plus patch and reuse archives), the current repack target, disc and folders, the
// pass number and the per-run values that the product rules and the operations hand on.
//
// One process-wide instance, built before main. The archive lists are guarded by the state's
// recursive lock, which callers take around GetArchivesForChannel and the use of its result;
// the job status queue has its own lock.
#include "ScriptModel/InstallerStatus.h"
#include "System/Jobs.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// One open source archive: handle 0 holds none; order is the priority counter's value at the
// push, -1 for a reuse archive, -2 for a patch archive.
struct ArchiveEntry {
    uint64_t handle = 0;
    int32_t order = 0;
};

using Digest16 = std::array<uint8_t, 16>;

struct PatchListRecord {
    Digest16 key{};
    Digest16 second{};
    Digest16 third{};
    std::string firstText;
    std::string secondText;
};

// Ordered by the key's bytes, first byte most significant.
class PatchListTable {
public:
    void Insert(const PatchListRecord& record) { records_[record.key] = record; }
    bool Lookup(const Digest16& key, PatchListRecord& out) const;
    void Clear() { records_.clear(); }
    size_t Size() const { return records_.size(); }

private:
    std::map<Digest16, PatchListRecord> records_;
};

// The disc that the script requested last.
struct DiscRequest {
    std::string title;
    std::string checkFile;
    std::string name;
};

// The destination of a repack block; the state owns the current one until ReleaseTarget.
class RepackTarget {
public:
    virtual ~RepackTarget() = default;
    // Finishes the target's work; the state destroys it afterwards.
    virtual InstallerStatus ReleaseTarget() = 0;
};

// The installer's job controller: three pools over the core job system. Until the job graphs
// exist nothing queues installer jobs, so a wait only collects the statuses that reached the
// status queue, and a drain empties it.
// What the installer's jobs report through: the controller's status queue, not owned.
class InstallerJobData : public Vantrell::Jobs::JobData {
public:
    InstallerStatusQueue* queue = nullptr;
};

class InstallerJobController : public Vantrell::Jobs::JobController {
public:
    InstallerJobController();
    ~InstallerJobController() override;

    // False (nothing changed) when either is negative or low is above high.
    bool SetJobLimits(int32_t low, int32_t high);
    // The largest number of pending jobs among the three pools.
    virtual int32_t GetPendingJobCount();
    // The first call creates the read, CPU and write pools and binds the job types; later
    // calls resume them.
    void CreateWorkerPools();

    // Waits for the queued jobs and returns the worst status they reported (SUCCESS when
    // none); lowWaterStop returns once the pending count is at the low-water mark.
    InstallerStatus WaitForJobs(bool lowWaterStop);
    // Stops the pools and empties the status queue.
    void DrainJobs();

    InstallerStatusQueue& StatusQueue() { return queue_; }
    // The status data the controller holds one reference on; its queue is StatusQueue().
    InstallerJobData* StatusData() const { return statusData_; }
    uint32_t WaitCount() const { return waits_; }

    int32_t highWater = 0;
    int32_t lowWater = 0;
    int32_t readPool = 0;
    int32_t writePool = 0;
    int32_t cpuPool = 0;
    bool poolsCreated = false;

private:
    InstallerJobData* statusData_ = nullptr;
    InstallerStatusQueue queue_;
    uint32_t waits_ = 0;
};

inline constexpr int32_t kInstallerPriorityStart = 6000;
inline constexpr int kInstallerChannelCount = 8;

class InstallerState {
public:
    static InstallerState& Instance();
    InstallerState();
    ~InstallerState();
    InstallerState(const InstallerState&) = delete;
    InstallerState& operator=(const InstallerState&) = delete;

    // ---- Archives
    void PushArchive(int channel, uint64_t handle);
    InstallerStatus PopArchive();
    const ArchiveEntry* GetTopArchive() const;
    void AddReuseArchive(uint64_t handle);
    void AddPatchArchive(uint64_t handle);
    bool HasReuseArchives() const { return !reuse_.empty(); }
    // Reuse archives, then patch archives, then the channel's stack bottom to top; cached
    // until a list it was built from changes.
    const std::vector<const ArchiveEntry*>& GetArchivesForChannel(int channel);
    void ForgetClosedArchives(const std::string& path);
    InstallerStatus ClearReuseArchives();
    InstallerStatus ClearPatchArchives();
    void CloseAllArchives();
    // Raises the priority counter and returns the new value (the archive operations' priority).
    int32_t NextPriority() { return ++priority; }

    // ---- Other state
    void SetCurrentRepackTarget(std::unique_ptr<RepackTarget> target) { repackTarget_ = std::move(target); }
    RepackTarget* GetCurrentRepackTarget() const { return repackTarget_.get(); }
    InstallerStatus CloseCurrentRepackTarget();
    void EnterNonfatalBlock() { ++nonfatalDepth; }
    void LeaveNonfatalBlock() { --nonfatalDepth; }
    bool IsInNonfatalBlock() const { return nonfatalDepth != 0; }
    void SetDiscInfo(const DiscRequest& disc) { currentDisc = disc; }
    void ClearDiscInfo() { currentDisc = DiscRequest(); }
    PatchListTable& GetPatchList() { return patchList; }
    bool HasLanguage(const std::string& code) const;
    // Null empties both patch paths.
    void SetPatchFilePath(const char* path);
    void Reset();

    std::recursive_mutex& Lock() { return lock_; }
    InstallerJobController& Jobs() { return jobs_; }

    DiscRequest currentDisc;
    std::string writeCacheBackupPath;
    std::string installPath;
    std::string dataSubPath;
    std::string uninstallFolder;
    std::string sourcePath;
    std::string basePath;
    std::string targetPath;
    int32_t priority = kInstallerPriorityStart;
    int32_t nonfatalDepth = 0;
    uint32_t passNumber = 0;
    uint64_t bytesWritten = 0;
    std::vector<std::string> uninstallLines;
    std::string dataSourcePath;
    uint32_t patchMode = 0;
    std::string patchRulesText;
    std::array<std::string, 5> registrationTexts;
    std::string patchFilePath;
    // The MD5 (hex) of the program at patchFilePath when launch_on_shutdown recorded it.
    std::string patchFileMd5;
    std::string derivedPatchPath;
    bool patchFilePending = true;
    bool rebaseline = false;
    bool localeLoaded = false;
    std::vector<std::string> languages;
    uint32_t jobSizeLimit = 20971520;
    std::vector<std::string> installOptions;
    PatchListTable patchList;

private:
    InstallerStatus ClearList(std::vector<ArchiveEntry>& list, const char* where);

    InstallerJobController jobs_;
    std::array<std::vector<ArchiveEntry>, kInstallerChannelCount> channels_;
    std::vector<ArchiveEntry> reuse_;
    std::vector<ArchiveEntry> patches_;
    std::vector<const ArchiveEntry*> cached_;
    std::unique_ptr<RepackTarget> repackTarget_;
    bool cacheDirty_ = true;
    int cachedChannel_ = 0;
    std::recursive_mutex lock_;
};
