// The record itself: construction, reset, locales, completion flags, channels, the region,
// operations and the session map.
#include "Agent/Products/Product.h"

#include "Agent/Core/AgentRootResource.h"
#include "Agent/Core/ClientRegistryService.h"
#include "System/Strings.h"

#include <algorithm>

namespace Agent {

namespace {
// "abc-100-200-OSX-final.tsr" fits with game abc, srcbuild 100, build 200 and platform OSX. There
// is no anchor at the start, so text in front of the name does not prevent a match.
constexpr const char* kArchiveNamePattern =
    "(?P<game>\\w+)-(?P<srcbuild>\\d+)-(?P<build>\\d+)-(?P<platform>\\w+)-final\\.tsr$";

// Holds sessionMutex for a scope; that mutex guards both the session map and the list of active
// operations. BeginOperation holds it while PruneDeadSessions takes it again on the same thread,
// so the mutex has to be recursive.
class SessionLock {
public:
    explicit SessionLock(Product& product) : mutex_(&product.sessionMutex) { Vantrell::Lock::MutexLock(mutex_); }
    ~SessionLock() { Vantrell::Lock::MutexUnlock(mutex_); }
    // A copy would unlock the same mutex a second time.
    SessionLock(const SessionLock&) = delete;
    SessionLock& operator=(const SessionLock&) = delete;

private:
    Vantrell::Lock::Mutex* mutex_;
};
} // namespace

Product::Product(const std::string& uidText, bool newInstall) : archiveNamePattern(kArchiveNamePattern), uid(uidText)
{
    Vantrell::Lock::MutexInit(&actionMutex);
    Vantrell::Lock::MutexInit(&versionerMutex);
    Vantrell::Lock::MutexInit(&sessionMutex);
    // These entries have no Operation handle behind them, so they stay until RemoveActiveOperation
    // is called for their kind. The game entry makes a further install request refused, and the
    // install entry lets an update join.
    activeOperations.push_back(kOperationGame);
    if (newInstall)
        activeOperations.push_back(kOperationInstall);
}

Product::~Product()
{
    // Sessions hold operations that point back here only while a holder keeps us; by now
    // they are the last references, so dropping them releases nothing of ours again.
    sessions.clear();
    onUpdateEvents.clear();
    Vantrell::Lock::MutexDestroy(&sessionMutex);
    Vantrell::Lock::MutexDestroy(&versionerMutex);
    Vantrell::Lock::MutexDestroy(&actionMutex);
}

// Clears what configuration and play state have filled in, but keeps the uid, the install folder,
// the supported locales, the active operations and the sessions. The flags in localBuild are not
// touched either, because playable is cleared directly and not through SetPlayable.
void Product::Reset()
{
    for (std::string* text : {&uidOverride, &selectedLocale, &selectedAssetLocale, &uninstallPath, &dataDir,
                              &baseUpdateFilesDir, &torrentFilePath, &manifestFilePath, &priorityFilePath,
                              &binaryVersionPath, &binaryLaunchPath, &binaryLaunchPath64})
        text->clear();
    expansionLevel = 0;
    currentVersion = 0;
    for (bool* flag : {&playable, &everPlayable, &ptr, &beta, &supportsMultibox, &fullpathHash, &baseUpdateFilesDirSet,
                       &trevane, &sideBySidePatching, &alternate, &optInFeedback})
        *flag = false;
    useSparse = 0;
    useOldUpdater = true;
    // A negative id means none is set. As beta and ptr were cleared above, GetUniversalPatchId
    // then returns 1.
    universalPatchId = -1;
    updateProgress = 0.0;
    updatePlayableProgress = 0.0;
    opaqueProductSpecific.Clear();
    launchArguments.clear();
    installedLocales.clear();
}

bool Product::SetInstallDir(const std::string& path)
{
    // The length is checked on the path as given, before it is normalised, and a refusal leaves
    // the old folder in place.
    if (path.size() > kMaxProductPath)
        return false;
    installDir = NormalizePath(path);
    RecomputeBinaryVersionPath();
    return true;
}

// ---- completion flags and locales

void Product::ClearCompletion()
{
    // everPlayable is left alone, so the product still counts as having been playable once.
    localBuild.downloadComplete = false;
    localBuild.patchApplicationComplete = false;
    localBuild.stageComplete = false;
    playable = false;
}

// The two directions are not mirror images. True also sets everPlayable and stageComplete but
// leaves the download and patch flags as they are; false clears those flags and stageComplete but
// keeps everPlayable.
void Product::SetPlayable(bool flag)
{
    if (flag) {
        everPlayable = true;
    } else {
        localBuild.downloadComplete = false;
        localBuild.patchApplicationComplete = false;
    }
    playable = flag;
    localBuild.stageComplete = flag;
}

void Product::SetEverPlayable(bool flag)
{
    // Keeps the rule that a playable product is also everPlayable: the flag cannot be cleared
    // until playable is false.
    if (!flag && playable)
        return;
    everPlayable = flag;
}

namespace {
// Shared by both locale setters, with field being the one to change. An empty supported list
// accepts any locale; otherwise the text must match an entry exactly, case included, and a refusal
// changes nothing.
bool AcceptLocale(Product& product, std::string& field, const std::string& locale)
{
    if (!product.supportedLocales.empty() &&
        std::find(product.supportedLocales.begin(), product.supportedLocales.end(), locale) ==
            product.supportedLocales.end())
        return false;
    // Only a switch from one locale to another voids the completion flags. Going from "enUS" to
    // "deDE" clears them, while a first choice or setting the same locale again does not.
    if (!field.empty() && field != locale)
        product.ClearCompletion();
    // The list only grows here: after the switch to "deDE" it holds both locales, without
    // duplicates.
    if (!locale.empty() && std::find(product.installedLocales.begin(), product.installedLocales.end(), locale) ==
                               product.installedLocales.end())
        product.installedLocales.push_back(locale);
    field = locale;
    product.RecomputeBinaryVersionPath();
    return true;
}
} // namespace

bool Product::SetSelectedLocale(const std::string& locale) { return AcceptLocale(*this, selectedLocale, locale); }
bool Product::SetSelectedAssetLocale(const std::string& locale)
{
    return AcceptLocale(*this, selectedAssetLocale, locale);
}

// ---- identity and channels

int32_t Product::GetUniversalPatchId() const
{
    // An id that was set wins, 0 included. Otherwise beta gives 3 even when ptr is set as well.
    if (universalPatchId >= 0)
        return universalPatchId;
    return beta ? 3 : ptr ? 2 : 1;
}

// The region field carries the selected locale, as in "product=abc;region=enUS;productvariant=1".
// The variant follows the patch id, so changing beta or ptr can change the key.
std::string Product::FormatProductKey() const
{
    char key[1024];
    Vantrell::String::Format(key, sizeof key, "product=%s;region=%s;productvariant=%d", product.c_str(),
                             selectedLocale.c_str(), GetUniversalPatchId());
    return key;
}

bool Product::IsPatchOnDemand() const { return Vantrell::String::EqualI(updateMethod.c_str(), "patch on demand"); }
bool Product::IsClientUpdate() const { return Vantrell::String::EqualI(updateMethod.c_str(), "client update"); }
bool Product::IsSimpleUpdate() const { return Vantrell::String::EqualI(updateMethod.c_str(), "simple update"); }

namespace {
// Regions a client may name: the locale codes of the games plus the region groups. The host
// name is built from the table's spelling, never from the client's text.
constexpr const char* kRegions[] = {"enUS", "enGB", "esMX", "ptBR", "esES", "frFR", "deDE", "itIT",
                                    "jaJP", "plPL", "ruRU", "koKR", "zhCN", "zhTW", "ptPT", "enCN",
                                    "us",   "eu",   "kr",   "cn",   "tw"};

std::string PatchUrlOf(const std::string& host) { return "http://" + host + ":1119/patch"; }
} // namespace

// Matching ignores case, so "ENUS" selects "enUS". An unknown region returns false before either
// URL is changed.
bool Product::SetRegion(const std::string& region)
{
    const char* known = nullptr;
    for (const char* entry : kRegions)
        if (Vantrell::String::EqualI(entry, region.c_str()))
            known = entry;
    if (known == nullptr)
        return false;
    patchUrl = PatchUrlOf(std::string(known) + "." + PatchServerHost());
    // These three codes select the other test host for the beta URL; "zhTW" and "tw" use the
    // public one.
    const bool china = Vantrell::String::EqualI(known, "zhCN") || Vantrell::String::EqualI(known, "enCN") ||
                       Vantrell::String::EqualI(known, "cn");
    patchUrlBeta = PatchUrlOf(china ? ChinaTestPatchHost() : PublicTestPatchHost());
    return true;
}

// ---- operations and sessions

Scoped<Operation> Product::BeginOperation(Product* product, OperationKind kind)
{
    Scoped<Operation> operation(new Operation(product, kind));
    // One lock spans the check and the insertion, so two threads cannot both be granted kinds that
    // exclude each other.
    SessionLock lock(*product);
    // Must come before the check: releasing a dead session can end its operation, whose kind would
    // otherwise still stand in the way.
    product->PruneDeadSessions();
    CheckOperationConflict(operation->Record(), product->activeOperations, product->supportsMultibox,
                           product->sideBySidePatching);
    // A joined operation is listed as well, because its destructor will remove one entry just as a
    // granted one does.
    if (operation->GetState() != kOperationRefused)
        product->activeOperations.push_back(kind);
    return operation;
}

void Product::RemoveActiveOperation(OperationKind kind)
{
    SessionLock lock(*this);
    // Erases a single entry, since the same kind may be listed several times. After a joined
    // update the list can be 0, 2, 2, and ending one of the two leaves 0, 2.
    auto found = std::find(activeOperations.begin(), activeOperations.end(), kind);
    if (found != activeOperations.end())
        activeOperations.erase(found);
}

std::vector<OperationKind> Product::GetActiveOperations()
{
    SessionLock lock(*this);
    // Returns a copy, so the caller can walk it without holding the lock.
    return activeOperations;
}

void Product::WriteOperationsJson(json::Object& object)
{
    std::vector<OperationKind> active;
    {
        // The lock covers only pruning and the copy; the JSON is built from the copy afterwards.
        SessionLock lock(*this);
        PruneDeadSessions();
        active = activeOperations;
    }
    // Both tables are indexed by the operation kind, so their rows must keep the order of the
    // enum. The patterns differ from those in Operation.cpp: uninstall, move and modify point to
    // the game URI here.
    static const char* const kNames[] = {nullptr,     "install", "update",   "version", "gamesession",
                                         "repair",    "uninstall", "backfill", "move",    "modify"};
    static const char* const kPatterns[] = {nullptr,       "/install/%s", "/update/%s",   "/version/%s",
                                            "/gamesession/%s", "/repair/%s",  "/game/%s",     "/backfill/%s",
                                            "/game/%s",    "/game/%s"};
    json::Array operations;
    for (OperationKind kind : active) {
        // Skips the game kind, whose rows are null, and keeps the index inside the ten rows.
        if (kind < kOperationInstall || kind > kOperationModify)
            continue;
        char uri[1024];
        Vantrell::String::Format(uri, sizeof uri, kPatterns[kind], uid.c_str());
        json::Object entry;
        entry.Insert(json::Object::Member(kNames[kind], json::String(uri)));
        operations.Insert(std::move(entry));
    }
    // Written even when nothing qualifies, as an empty array. A kind that is active twice appears
    // twice.
    object["operations"] = std::move(operations);
}

// Returns true when at least one session was dropped. A null entry in the map counts as dead.
bool Product::PruneDeadSessions()
{
    std::vector<Scoped<GameSession>> dropped;
    {
        SessionLock lock(*this);
        for (auto it = sessions.begin(); it != sessions.end();) {
            if (it->second && it->second->IsRunning()) {
                ++it;
                continue;
            }
            // The reference is copied before the erase, so the erase does not destroy the session
            // while the map is being changed.
            dropped.push_back(it->second);
            it = sessions.erase(it);
        }
    }
    if (dropped.empty())
        return false;
    // The sessions (and their operations) go when `dropped` does, outside the map's walk.
    dropped.clear();
    ClientRegistryService::PruneDeadClients();
    return true;
}

} // namespace Agent
