// Bringing a product up to date with the version service: making and querying its remote
// versioner, applying the answer to the record, and the manifest, torrent and priority
// files that follow from it.
#include "Agent/Core/AgentLog.h"
#include "Agent/Core/FetchHelpers.h"
#include "Agent/Core/UsageReport.h"
#include "Agent/Products/OnDemandVersioner.h"
#include "Agent/Products/Product.h"
#include "Packages/Streaming/MfilConfig.h"
#include "System/Hash.h"
#include "System/Strings.h"
#include "System/Thread.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace Agent {

namespace {

std::mutex gMakerMutex;
OnDemandVersionerMaker gOnDemandMaker;

// The usage report's stage of a failed version check.
constexpr int32_t kVersionReportStage = 1;

bool MethodIs(const std::string& method, const char* name) { return Vantrell::String::EqualI(method.c_str(), name); }

bool SameDigest(const uint8_t a[16], const uint8_t b[16]) { return std::memcmp(a, b, 16) == 0; }

// Writes the text to a temporary file beside the target, flushes it, renames it over the
// target and flushes the folder, so the target holds either the old or the new text.
bool ReplaceFileAtomically(const std::string& target, const std::string& text)
{
    const size_t slash = target.find_last_of('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : target.substr(0, slash);
    // The temporary file has to be in the target's folder because rename cannot cross file
    // systems. mkstemp replaces the six X in place, which is why the string is passed as writable
    // data.
    std::string temporary = target + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0)
        return false;
    bool ok = true;
    size_t written = 0;
    // write may take just a part of the text, so the loop goes on from what was written. An
    // interrupted call is repeated; a result of 0 counts as a failure.
    while (ok && written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            written += static_cast<size_t>(n);
    }
    // mkstemp creates the file for its owner alone, so the mode is widened before the rename. The
    // fsync has to precede the rename, or a crash could leave the new name with incomplete
    // contents.
    ok = ok && ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temporary.c_str(), target.c_str()) == 0;
    if (!ok) {
        ::unlink(temporary.c_str());
        return false;
    }
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

// O_NOFOLLOW makes the open fail when the last part of the path is a link. After a read error the
// text holds what came before it, so callers must go by the return value.
bool ReadWholeFile(const std::string& path, std::string& text)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    std::ostringstream out;
    char buffer[65536];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        out.write(buffer, n);
    }
    ::close(fd);
    text = out.str();
    return ok;
}

} // namespace

void SetOnDemandVersionerMaker(OnDemandVersionerMaker maker)
{
    std::lock_guard<std::mutex> lock(gMakerMutex);
    gOnDemandMaker = std::move(maker);
}

RemoteVersionerRef MakeOnDemandVersioner(const std::string& serviceUrl, const std::string& productCode,
                                         const std::string& key)
{
    OnDemandVersionerMaker maker;
    {
        // The maker is copied under the lock and called after its release, so a slow maker, or one
        // that calls SetOnDemandVersionerMaker, does not block. Without a maker the result is an
        // empty reference, which InitVersioner turns into code 2400.
        std::lock_guard<std::mutex> lock(gMakerMutex);
        maker = gOnDemandMaker;
    }
    return maker ? maker(serviceUrl, productCode, key) : RemoteVersionerRef();
}

// Tells the versioner which build is installed. For "client update" this is the fourth number of
// the binary's version, so 1.2.3.4567 gives 4567; if that version is invalid, the call falls back
// to GetUniversalPatchId, as it does with channelOnly.
int32_t Product::QueryLocalBuild(bool channelOnly)
{
    if (!channelOnly) {
        if (MethodIs(updateMethod, "client update")) {
            const Version::ProgramVersion& version = GetLocalBuildInfo(true, beta ? 0 : 1);
            if (version.IsValid())
                return version.parts[3];
            LogAndPrint(kAgentErrorsLogFile, 0, "Failed to get local build information for %s using binary version path %s.",
                        uid.c_str(), localBuild.binaryVersionFullPath.c_str());
        } else {
            return GetLocalBuild(false);
        }
    }
    return GetUniversalPatchId();
}

// Builds a versioner from the current settings but keeps the stored one when both are the same, so
// an answer already received is not thrown away. InitVersioner depends on this when it calls again
// after an answer.
RemoteVersionerRef Product::CreateVersioner()
{
    RemoteVersionerRef made;
    if (MethodIs(updateMethod, "simple update") || MethodIs(updateMethod, "client update")) {
        // The callback keeps a bare pointer to this product, so it must not run after the product
        // is gone.
        auto callback = [this](bool alternate) { return QueryLocalBuild(alternate); };
        if (optInFeedback)
            made = new ToolRemoteVersioner(ToolRemoteVersioner::Channels{{product, patchUrl}, {product, patchUrlBeta}},
                                           callback);
        else
            made = new ToolRemoteVersioner(patchUrl, product, callback);
    } else if (MethodIs(updateMethod, "patch on demand")) {
        made = MakeOnDemandVersioner(patchUrl, product, FormatProductKey());
    } else {
        made = new UnsupportedVersioner();
    }
    if (made.Get() == nullptr)
        return RemoteVersionerRef();
    if (!made->IsSame(versioner.Get()))
        versioner = made;
    return versioner;
}

int32_t Product::InitVersioner(int32_t flags)
{
    if ((flags & kRepairPermissions) != 0 || playable) {
        if (!CheckInstallDir((flags & kRepairPermissions) != 0))
            ClearCompletion();
    }
    if ((flags & kAskService) != 0) {
        Vantrell::Lock::MutexLock(&versionerMutex);
        int32_t code = 0;
        RemoteVersionerRef current = CreateVersioner();
        if (current.Get() == nullptr) {
            LogAndPrint(kAgentErrorsLogFile, 0, "Failed to initialize versioner for '%s'.\n", uid.c_str());
            code = 2400;
        } else {
            if ((flags & kForceAnswer) != 0)
                current->answerTime = 0;
            int queries = 0;
            // Applying an answer can change the settings, so the versioner is made anew and tested
            // again until its answer is fresh. Four queries may pass: a fresh answer then finds
            // queries at 4 and gives 0. After a fifth the result is 2222 either way, by the
            // freshness branch or by the counter reaching 6.
            for (;;) {
                if (current->IsAnswerFresh()) {
                    code = queries <= 4 ? 0 : 2222;
                    break;
                }
                if (++queries == 6) {
                    code = 2222;
                    break;
                }
                if (!current->Query()) {
                    LogAndPrint(kAgentErrorsLogFile, 0,
                                "LDAP communication - Failed to get remote version info for '%s'.\n", uid.c_str());
                    code = 2220;
                    break;
                }
                if (!ApplyVersionerAnswer(current.Get())) {
                    code = 2211;
                    break;
                }
                current = CreateVersioner();
                if (current.Get() == nullptr) {
                    LogAndPrint(kAgentErrorsLogFile, 0, "Failed to initialize versioner for '%s'.\n", uid.c_str());
                    code = 2400;
                    break;
                }
            }
        }
        current = RemoteVersionerRef();
        Vantrell::Lock::MutexUnlock(&versionerMutex);
        if (code != 0) {
            UsageReport::Instance().Report(kVersionReportStage, code);
            return code;
        }
    }
    if (playable && GetLocalBuild(false) < currentVersion)
        ClearCompletion();
    // The manifest must be written before VerifyStreamingData, which loads it from disk.
    if ((flags & kWriteManifest) != 0 && !manifestFilePath.empty()) {
        if (!WriteManifestFile())
            return 2112;
        if (playable)
            VerifyStreamingData();
    }
    if ((flags & kFetchFiles) != 0 && !FetchTorrentAndPriorityFiles())
        return 2212;
    return 0;
}

// False means that the answer could not be used and becomes code 2211 in InitVersioner. An answer
// of another type than the update method expects is passed over with true.
bool Product::ApplyVersionerAnswer(RemoteVersioner* answered)
{
    if (MethodIs(updateMethod, "simple update") || MethodIs(updateMethod, "client update")) {
        auto* tool = dynamic_cast<ToolRemoteVersioner*>(answered);
        if (tool == nullptr)
            return true;
        ToolRemoteVersionerRef newest = ToolRemoteVersioner::SelectNewest(tool);
        const int32_t remote = newest->updateInfo.newestBuild;
        const int32_t local = GetLocalBuild(false);
        // With 100 installed, a remote build of 120 clears the completion, 90 changes nothing and
        // 100 marks the product playable. A remote 0 also takes the last branch, and
        // currentVersion then becomes the local 100.
        if (remote > local) {
            ClearCompletion();
        } else if (remote != local && remote > 0) {
            // The install is newer than the answer.
        } else {
            everPlayable = true;
            localBuild.stageComplete = true;
            playable = true;
        }
        currentVersion = remote > 0 ? remote : local;
        // A zero digest stands for no game data. A failed download is not an error here: the
        // stored digest stays as it was, so the next answer with this digest tries again.
        if (!IsZeroDigest(newest->gameBlobMd5) && !SameDigest(newest->gameBlobMd5, config.gameDataMd5)) {
            ClearCompletion();
            std::string text;
            if (!newest->gameBlobUrl.empty() &&
                SyncToString(text, newest->gameBlobMd5, newest->gameBlobUrl.c_str(), "", nullptr)) {
                ApplyGameData(text);
                std::memcpy(config.gameDataMd5, newest->gameBlobMd5, 16);
                config.SetGameData(text);
            }
        }
        return true;
    }
    if (MethodIs(updateMethod, "patch on demand")) {
        auto* onDemand = dynamic_cast<OnDemandVersioner*>(answered);
        if (onDemand == nullptr)
            return true;
        // A reference, so what is downloaded below lands in the versioner's own answer. The
        // product's config is left alone until Adopt, so after a false return the next attempt
        // sees the same differences again, although ClearCompletion may already have run.
        ProductConfig& answer = onDemand->answerConfig;
        if (answer.build != config.build)
            ClearCompletion();
        if (!SameDigest(answer.configMd5, config.configMd5)) {
            ClearCompletion();
            if (!answer.DownloadConfigText() || !answer.Parse(product))
                return false;
        } else if (IsZeroDigest(answer.configMd5) && !answer.configUrl.empty()) {
            LogAndPrint(kAgentErrorsLogFile, 0, "Config xml file is missing MD5 in filename (%s).\n",
                        answer.configUrl.c_str());
            return false;
        }
        if (!SameDigest(answer.gameDataMd5, config.gameDataMd5)) {
            ClearCompletion();
            if (!answer.DownloadGameData(onDemand->gameBlobName))
                return false;
            ApplyGameData(answer.gameData);
        } else if (IsZeroDigest(answer.gameDataMd5) && !onDemand->gameBlobName.empty()) {
            LogAndPrint(kAgentErrorsLogFile, 0, "Game Blob is missing MD5 in filename (%s).\n",
                        onDemand->gameBlobName.c_str());
            return false;
        }
        if (!SameDigest(answer.mfilMd5, config.mfilMd5))
            ClearCompletion();
        // This needs the old digest, so it has to come before Adopt. A product that had no torrent
        // so far is not marked for a background download.
        if (!IsZeroDigest(config.torrentMd5) && !SameDigest(config.torrentMd5, answer.torrentMd5)) {
            localBuild.backgroundDownloadAvailable = true;
            localBuild.backgroundDownloadComplete = false;
        }
        config.Adopt(answer);
        currentVersion = config.build;
        return true;
    }
    return true;
}

bool Product::WriteManifestFile()
{
    const std::string text = Vantrell::Streaming::FormatManifestHead(config.servers, config.MfilFileName(product), "\n");
    const std::string target = GetManifestFilePath();
    if (target.empty())
        return false;
    // When the text on disk is already the same, the file is left untouched.
    std::string existing;
    // An unreadable file counts as changed, so it is replaced.
    if (ReadWholeFile(target, existing) && existing == text)
        return true;
    for (int attempt = 1; attempt <= 5; ++attempt) {
        if (ReplaceFileAtomically(target, text))
            return true;
        if (attempt < 5)
            Vantrell::Thread::Sleep(100);
    }
    return false;
}

bool Product::FetchTorrentAndPriorityFiles()
{
    // Without a torrent digest or path the call succeeds at once, and the priority file is skipped
    // as well.
    if (IsZeroDigest(config.torrentMd5) || torrentFilePath.empty())
        return true;
    const std::string torrentTarget = GetTorrentFilePath();
    if (torrentTarget.empty())
        return false;
    bool result = SyncToFile(torrentTarget.c_str(), config.torrentMd5, config.TorrentUrl(product).c_str(), "", nullptr);
    const ProductConfig::PriorityFile* priority = config.FindPriorityFile(priorityFileLayout, selectedLocale);
    if (priority != nullptr && !IsZeroDigest(priority->md5) && !priorityFilePath.empty()) {
        const std::string priorityTarget = GetPriorityFilePath();
        if (priorityTarget.empty())
            return false;
        result = SyncToFile(priorityTarget.c_str(), priority->md5, priority->fullUrl.c_str(), "", nullptr);
    }
    return result;
}

// Picks a free number by counting down from one past the number of sessions: with 1 and 3 in use
// it starts at 3, which is taken, and returns 2. N sessions cannot fill N + 1 numbers, so when
// those above 1 are taken, 1 is free. StartSession calls this with sessionMutex held, so the mutex
// has to let the same thread take it again.
int32_t Product::NextSessionNumber()
{
    Vantrell::Lock::MutexLock(&sessionMutex);
    int32_t number = static_cast<int32_t>(sessions.size()) + 1;
    while (number > 1 && sessions.count(number) != 0)
        --number;
    Vantrell::Lock::MutexUnlock(&sessionMutex);
    return number;
}

} // namespace Agent
