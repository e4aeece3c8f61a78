#pragma once
// OVERVIEW: the record the agent keeps for every installed product. It holds what the
// product's instructions and configuration say (paths relative to the install folder,
// channels, update method, patch service URLs), the install's state (completion flags,
// locales, builds, progress), the running game sessions and the operations under way.
//
// Three JSON forms come from it: the stored record (the "/game/%s" value of the resource
// database), the client view and the session status; and one file, ".agent.db" in the
// install folder, by which an existing install is recognised. Keys are matched ignoring case
// and dispatched by JSON type, so a key of another type is ignored. Locks: action_mutex is
// taken before session_mutex; session_mutex guards the session map and active operations.
#include "Agent/Core/PostUpdateActions.h"
#include "Agent/Core/Scoped.h"
#include "Agent/Products/GameSession.h"
#include "Agent/Products/Operation.h"
#include "Agent/Products/ProductConfig.h"
#include "Agent/Products/RemoteVersioner.h"
#include "Packages/Json/Json.h"
#include "Packages/Version/ProgramVersion.h"
#include "System/Lock.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Vantrell::Streaming {
struct ActiveFile;
}

namespace Agent {

class GameSessionRootResource;

// Where the object handed to ApplySettings/RefreshFromConfig comes from. A client's request
// body may not name programs to start or actions to run.
enum class SettingsSource { Trusted, RequestBody };

struct PatchReference {
    std::string patchPath; // relative to install_dir
    std::string uri;
    uint64_t patchSize = 0;
};

struct LocalBuildInfo {
    LocalBuildInfo() = default;
    explicit LocalBuildInfo(std::string path) : binaryVersionFullPath(std::move(path)) {}

    std::string binaryVersionFullPath;
    std::string baseline;
    bool downloadComplete = false;
    bool patchApplicationComplete = false;
    bool stageComplete = false;
    bool backgroundDownloadAvailable = false;
    bool backgroundDownloadComplete = false;
    Version::ProgramVersion version;
    bool performOggToWav = false;
};

// Longest path text a path field holds (bytes, without the terminator).
inline constexpr size_t kMaxProductPath = 1023;

class Product : public Vantrell::Lock::RefCounted {
public:
    Product(const std::string& uid, bool newInstall);
    ~Product() override;

    // Installation-dependent fields back to their defaults (before a stored record is applied).
    void Reset();
    // False (nothing changed) for a path over kMaxProductPath bytes.
    bool SetInstallDir(const std::string& path);

    // ---- JSON forms
    void WriteConfigJson(json::Object& object) const;
    void WriteStateJson(json::Object& object) const;
    void WriteClientJson(json::Object& object);
    void WriteSessionStatusJson(int32_t session, json::Object& object);
    // Applies every member; json::Exception ("Bad cast") for a non-string element of a
    // string list, members before it staying applied.
    void ApplySettings(const json::Object& object, bool withState, SettingsSource source = SettingsSource::Trusted);
    void ApplyGameData(const std::string& text);
    void RefreshFromConfig(const json::Object& object, SettingsSource source = SettingsSource::Trusted);
    void LoadRecord(const json::UnknownElement& element);
    void ApplyFormGameDir(const json::Object& object);

    // ---- ".agent.db"
    bool WriteAgentDb(const std::string& uid);
    bool ReadAgentDb(const std::vector<std::string>& uids);
    bool ReadAgentDbForUid(const std::string& uid) { return ReadAgentDb(std::vector<std::string>{uid}); }
    // The file's path in the folder; false when it does not fit below 2,048 bytes.
    static bool GetAgentDbPath(const std::string& folder, std::string& path);
    bool HasAgentDb() const;
    bool IsAgentDbReadable() const;

    // ---- operations
    static Scoped<Operation> BeginOperation(Product* product, OperationKind kind);
    void RemoveActiveOperation(OperationKind kind);
    void WriteOperationsJson(json::Object& object);
    std::vector<OperationKind> GetActiveOperations();
    // Drops the sessions whose game has ended; true when any was dropped.
    bool PruneDeadSessions();

    // ---- paths (empty: no path, the result would leave install_dir or does not fit)
    std::string MakeInstallPath(const std::string& relative) const;
    std::string GetDataDirPath() const { return MakeInstallPath(dataDir); }
    std::string GetTorrentFilePath() const { return MakeInstallPath(torrentFilePath); }
    std::string GetManifestFilePath() const { return MakeInstallPath(manifestFilePath); }
    std::string GetPriorityFilePath() const { return MakeInstallPath(priorityFilePath); }
    std::string GetBinaryVersionPath() const;
    void ResolveMigrationPatchPath(std::string& out) const;
    void ResolveRebasePatchPath(std::string& out) const;
    static std::string NormalizePath(const std::string& text);
    std::string GetDefaultExecutableName(bool want64) const;
    std::string ResolveInstallFilePath(const std::string& relative) const;
    bool InstallDirExists() const;
    bool CheckInstallDir(bool repair) const;
    void GetExpansionList(std::vector<std::string>& out, bool withNext) const;
    // The same tags in the form the streaming manifests take (their tag lists).
    void GetExpansionTags(std::vector<std::string>& out, bool withNext) const;

    // ---- identity, channels, update method
    int32_t GetUniversalPatchId() const;
    std::string FormatProductKey() const;
    bool IsPatchOnDemand() const;
    bool IsClientUpdate() const;
    bool IsSimpleUpdate() const;
    bool NeedsRebase() const { return !rebaseInfo.uri.empty() && rebaseInfo.uri != localBuild.baseline; }
    const std::string& GetMigrationUri() const { return migrationInfo.uri; }
    const std::string& GetRebaseUri() const { return rebaseInfo.uri; }
    uint64_t GetMigrationPatchSize() const { return migrationInfo.patchSize; }
    uint64_t GetRebasePatchSize() const { return rebaseInfo.patchSize; }

    void SetPlayable(bool flag);
    void SetEverPlayable(bool flag);
    bool SetOptInFeedback(bool flag)
    {
        optInFeedback = flag;
        return true;
    }
    void SetAlternate(bool flag) { alternate = flag; }
    void SetUid(const std::string& text) { uid = text; }
    bool SetUidOverride(const std::string& text)
    {
        uidOverride = text;
        return true;
    }
    // The patch service URLs of a known region; false (nothing changed) for any other text.
    bool SetRegion(const std::string& region);
    // Locale setters: refused (false) when supported_locales is not empty and lacks the value.
    bool SetSelectedLocale(const std::string& locale);
    bool SetSelectedAssetLocale(const std::string& locale);
    // The installed data no longer matches: completion flags and playable cleared.
    void ClearCompletion();

    // ---- version service (result codes of InitVersioner: 0, 2400, 2220, 2211, 2222, 2112, 2212)
    enum VersionerFlags : int32_t {
        kRepairPermissions = 1,
        kAskService = 2,
        kForceAnswer = 4,
        kWriteManifest = 8,
        kFetchFiles = 16,
    };
    int32_t InitVersioner(int32_t flags);
    RemoteVersionerRef CreateVersioner();
    bool ApplyVersionerAnswer(RemoteVersioner* answered);
    bool WriteManifestFile();
    bool FetchTorrentAndPriorityFiles();
    int32_t QueryLocalBuild(bool channelOnly);
    // The post-update actions of "on_update_events" in order; false at the first that fails.
    bool RunUpdateEvents();

    // ---- streamed data (flags of an archive entry: 4 patched through a cache archive, 16
    // required)
    // Starts streaming for the process over the product's manifest and activates the files
    // of its expansions; false when streaming cannot start.
    bool InitStreaming();
    // Checks the streamed data on disk against a manifest loaded for this thread only and
    // lowers the completion flags for what is missing. Never fails.
    void VerifyStreamingData();
    // One archive of the manifest; false stops the walk (a required archive is missing).
    bool CheckArchive(const Vantrell::Streaming::ActiveFile& archive);
    // The files that the product's containers list exist with their sizes.
    bool VerifyContainers();
    void RemovePlaceholderArchive();
    // The full path that a shortcut to the product points to.
    std::string GetShortcutName() const;
    // The uninstaller (beneath install_dir), then the install folder itself when it is plainly
    // the product's own; true when uninstalled.
    bool RunUninstall();
    // The number a new session takes: the highest free number not above the session count
    // plus one. Under sessionMutex.
    int32_t NextSessionNumber();

    // ---- game sessions (action_mutex, then session_mutex)
    // Launches the product's executable with the caller's arguments followed by the
    // product's own, and stores the session under a new number; it keeps the operation.
    // False (no session stored) when the launch failed.
    bool StartSession(Operation* operation, bool run64bit, std::vector<std::string>& arguments, int32_t& number);
    // Drops the session of that number, killing its game first with kill set.
    void EndSession(int32_t number, bool kill);
    // Publishes every stored session under "/gamesession", in ascending order.
    void AttachSessions(GameSessionRootResource& root);

    // ---- local build
    const Version::ProgramVersion& GetLocalBuildInfo(bool force, int32_t searchMode);
    int32_t GetLocalBuild(bool fromRecordOnly);
    std::string GetLocalBuildText(bool force);
    bool IsMigrationNeeded();
    bool IsLocalBuildCurrent();
    void RecomputeBinaryVersionPath()
    {
        if (applyDepth_ == 0)
            localBuild.binaryVersionFullPath = GetBinaryVersionPath();
    }

    Vantrell::Lock::Mutex actionMutex;
    Vantrell::Lock::Mutex versionerMutex;
    RemoteVersionerRef versioner; // under versionerMutex
    Vantrell::Lock::Mutex sessionMutex;

    std::vector<std::string> installedLocales;
    std::vector<std::string> displayLocales;
    std::vector<std::string> supportedLocales;
    std::string selectedLocale;
    std::string selectedAssetLocale;
    int32_t currentVersion = 0;
    bool everPlayable = false;
    json::Object opaqueProductSpecific;
    bool ptr = false;
    bool beta = false;
    bool supportsMultibox = false;
    bool fullpathHash = false;
    bool baseUpdateFilesDirSet = false;
    std::string archiveOverrideSubpath;
    std::string priorityFileLayout;
    std::string product;
    std::string updaterProduct;
    std::string updateIdentifier;
    std::string updateMethod;
    std::string updateRegex;
    std::string archiveNamePattern;
    std::string patchUrl;
    std::string patchUrlBeta;
    std::string uninstallPath;
    std::vector<std::string> launchArguments;
    int64_t lastPlayed = 0;
    bool trevane = false;
    bool sideBySidePatching = false;
    bool supportsOffline = false;
    int32_t migrationRequiredBuild = -1;
    LocalBuildInfo localBuild;
    ProductConfig config;
    double updateProgress = 0.0;
    double updatePlayableProgress = 0.0;
    int32_t universalPatchId = -1;
    int32_t useSparse = 0;
    int32_t expansionLevel = 0;
    bool playable = false;
    bool alternate = false;
    bool useOldUpdater = true;
    std::string installDir;
    std::string dataDir;
    std::string baseUpdateFilesDir;
    std::string torrentFilePath;
    std::string manifestFilePath;
    std::string priorityFilePath;
    std::string binaryVersionPath;
    std::string binaryLaunchPath;
    std::string binaryLaunchPath64;
    std::string shortcutTargetPath;
    std::vector<OperationKind> activeOperations;
    std::string uid;
    std::string uidOverride;
    bool optInFeedback = false;
    std::map<int32_t, Scoped<GameSession>> sessions;
    std::vector<Scoped<OnUpdateEvent>> onUpdateEvents;
    std::map<uint64_t, std::string> catalogRedirectList;
    json::Array uninstall;
    PatchReference migrationInfo;
    PatchReference rebaseInfo;

private:
    // Inside ApplySettings the bundle path is recomputed once, at its end.
    int applyDepth_ = 0;

    bool ApplyConfigString(const std::string& name, const std::string& value, SettingsSource source);
    bool ApplyConfigNumber(const std::string& name, double value);
    bool ApplyConfigBoolean(const std::string& name, bool value);
    bool ApplyConfigStructured(const std::string& name, const json::UnknownElement& value, SettingsSource source);
    bool ApplyStateString(const std::string& name, const std::string& value);
    bool ApplyStateNumber(const std::string& name, double value);
    bool ApplyStateBoolean(const std::string& name, bool value);
    bool ApplyStateStructured(const std::string& name, const json::UnknownElement& value);
    void ApplyInstalledLocales(const json::Array& array);
    bool SetPathField(std::string& field, const std::string& value);
    void TakeStateFrom(const Product& other);
};

} // namespace Agent
