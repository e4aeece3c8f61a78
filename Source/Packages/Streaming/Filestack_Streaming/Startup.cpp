// Switching streaming on and off for the process.
#include "Packages/Streaming/Filestack_Streaming/Streaming.h"

#include "Packages/Streaming/Transport.h"
#include "Packages/Tessar/GlobalState.h"
#include "System/Strings.h"

#include <cstring>
#include <mutex>
#include <sys/stat.h>

namespace Vantrell::Streaming {

void ReleaseStreamedHandles();
void SetRunning(bool running);

namespace {

constexpr int32_t kKindStartup = 1;
constexpr int32_t kKindManifestLoad = 20;

std::mutex gPolicyMutex;
StartupPolicy gPolicy;

bool IsDirectory(const char* path)
{
    // stat follows symbolic links, so a link to a directory counts; a null or empty path is turned
    // away before the call.
    struct stat info;
    return path && *path && ::stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

bool IsHttp(const char* source) { return source && String::EqualNI(source, "http://", 7); }

// A relative local source resolves against the base folder.
std::string Resolve(const char* source, const std::string& base)
{
    if (!source)
        return {};
    // An empty base leaves a relative name to the working directory. With base "/data" and source
    // "main.txt" the result is "/data/main.txt".
    if (IsHttp(source) || base.empty() || File::IsAbsolutePath(source))
        return source;
    return base + "/" + source;
}

// The setup program's storage: one tracker and thread for the process, made on the first
// start and kept; making it never fails the start.
void StartProcessStorage()
{
    static std::once_flag once;
    // call_once lets one start make the tracker even when two race here. The tracker is never
    // deleted, because its thread may use it until the process ends.
    std::call_once(once, [] {
        static Storage::StorageTracker* tracker = new Storage::StorageTracker;
        StartStorageThread(tracker);
    });
}

} // namespace

void SetStartupPolicy(const StartupPolicy& policy)
{
    std::lock_guard<std::mutex> guard(gPolicyMutex);
    gPolicy = policy;
}

StartupPolicy GetStartupPolicy()
{
    std::lock_guard<std::mutex> guard(gPolicyMutex);
    return gPolicy;
}

std::string EnterDirectoryIfExists(const char* folder) { return IsDirectory(folder) ? folder : std::string(); }

std::string EnterDataDirectory(const char* folder, const char* source)
{
    std::string base = EnterDirectoryIfExists(folder);
    if (!base.empty() || !source || IsHttp(source))
        return base;
    // Reached only without a usable folder. A source "/srv/set/main.txt" gives "/srv/set";
    // "/main.txt" has an empty parent, which stands for the root; a bare "main.txt" gives no base
    // at all.
    const char* slash = std::strrchr(source, '/');
    if (!slash)
        return {};
    const std::string parent(source, size_t(slash - source));
    return EnterDirectoryIfExists(parent.empty() ? "/" : parent.c_str());
}

bool LoadManifestAndStartStorage(ManifestInfo* info, const char* source, const char* folder, bool isAlternate)
{
    if (!source)
        return true;
    // Has to be set before the read: file names in the manifest resolve against the base folder
    // while they are parsed.
    if (folder && *folder)
        info->baseFolder = folder;
    // Link needs the whole manifest, includes too, because an entry may name a transport or server
    // path that comes later in the text.
    bool ok = ReadManifest(info, source) && info->Link();
    if (ok && !GetStartupPolicy().processStorage)
        ok = StartStorageThread(&info->storageTracker);
    if (!ok) {
        info->Reset();
        return false;
    }
    if (isAlternate)
        info->alternate = true;
    return true;
}

bool LoadManifest(const char* source, const char* folder, const char* alternate)
{
    ManifestInfo* info = AcquireManifestInfo();
    bool ok = true;
    // Without a source nothing is read, the alternate is ignored and the answer is true.
    if (source) {
        ok = LoadManifestAndStartStorage(info, source, folder, false);
        if (!ok) {
            // A failed load clears the base folder along with the items, which is why the folder
            // is passed again for the alternate.
            info->Reset();
            if (alternate)
                ok = LoadManifestAndStartStorage(info, alternate, folder, true);
        } else if (alternate) {
            info->WriteFile(alternate); // the copy follows the last manifest that loaded
        }
    }
    info->Release();
    return ok;
}

void ShutdownStreaming()
{
    if (!IsInitialized())
        return;
    if (IQueue* queue = GetActiveQueue()) {
        // Taken out of the active slot first, so code that asks for the active queue no longer
        // gets one that is being cancelled.
        SetActiveQueue(nullptr);
        queue->CancelAll();
    }
    SetRunning(false);
    // Open streamed handles hold storage records of the manifest set's tracker: they go
    // before the set does.
    ReleaseStreamedHandles();
    DropProcessManifestInfo();
    File::LayerRef top = File::GetStack();
    // The layer gets its shutdown request only when it was on top and has really been popped; top
    // still refers to it for the dispatch.
    if (top && top->descriptor == &FileStack_Streaming::Descriptor && File::PopLayer(&FileStack_Streaming::Descriptor)) {
        File::Request request(File::kOpShutdown);
        File::Dispatch(top, request);
    }
}

} // namespace Vantrell::Streaming

bool InitializeStreaming(const char* source, const char* folder, Vantrell::Streaming::IQueue* queue,
                         const char* alternate)
{
    using namespace Vantrell;
    using namespace Vantrell::Streaming;
    if (IsInitialized())
        return true;
    // Neither the working directory nor the locale changes: other threads run meanwhile.
    const std::string base = EnterDataDirectory(folder, source);
    const std::string resolvedSource = Resolve(source, base);
    const std::string resolvedAlternate = Resolve(alternate, base);
    // A missing name stays null instead of becoming an empty string, since LoadManifest tests the
    // pointers to see what was given.
    if (!LoadManifest(source ? resolvedSource.c_str() : nullptr, base.empty() ? nullptr : base.c_str(),
                      alternate ? resolvedAlternate.c_str() : nullptr)) {
        File::ReportError(0, "InitializeStreaming - Could not load manifest", kKindManifestLoad);
        return false;
    }
    const StartupPolicy policy = GetStartupPolicy();
    if (policy.processStorage)
        StartProcessStorage();
    if (queue)
        SetActiveQueue(queue);
    else if (!StartProcessQueue()) {
        File::ReportError(0, "InitializeStreaming - Could not start the request queue", kKindStartup);
        return false;
    }
    {
        ManifestInfo* info = AcquireManifestInfo();
        info->serverList->Rank();
        info->Release();
    }
    File::PushLayer(&FileStack_Streaming::Descriptor);
    System_Tessar::SetProcessSwitch(false);
    if (policy.resetsCounters)
        ResetStatistics();
    // Set last, once manifest, queue and layer are in place; a failed start returns before this
    // line.
    SetRunning(true);
    return true;
}
