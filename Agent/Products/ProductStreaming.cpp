// The product's streamed data: starting streaming over its manifest, checking its archives
// and containers on disk, and the small path answers of the update tasks.
#include "Agent/Core/AgentLog.h"
#include "Agent/Products/Product.h"
#include "Agent/Products/UpdateServices.h"
#include "Packages/Storage/PartialFile.h"
#include "Packages/Streaming/Filestack_Streaming/Streaming.h"
#include "System/File.h"

#include <set>
#include <unistd.h>

namespace Agent {

namespace {

constexpr int32_t kArchivePatched = 4;
constexpr int32_t kArchiveRequired = 16;

// Whether the local file holds every block of its expected size: a partial file whose
// bitfield, after the data, has all its bits set.
bool IsArchiveComplete(const std::string& path, int64_t expectedSize)
{
    namespace File = Vantrell::File;
    File::Handle* handle = nullptr;
    if (!File::StackOpen(GetLocalFileStack(), path.c_str(), File::kModeReadExisting | File::kModeNoFollow, &handle))
        return false;
    File::FileInfo info;
    // The file has to be larger than expectedSize to have room for the bitfield: with 1000
    // expected, a file of 1000 bytes fails here and one of 1001 goes on to the bitfield test. The
    // sign test precedes the cast because a negative size would become a huge unsigned one.
    const bool complete = File::GetFileInfoByHandle(handle, &info) && expectedSize >= 0 &&
                          info.size > static_cast<uint64_t>(expectedSize) &&
                          Vantrell::Storage::IsPartialFileComplete(handle, expectedSize, static_cast<int64_t>(info.size));
    File::Close(handle);
    return complete;
}

// State carried through the walk over one set of containers. Because seen is shared, the first
// container that reports a name settles it, and the same name in a later container is passed over.
struct ContainerWalk {
    Product* product;
    std::set<std::string> seen; // lower case
    bool result = true;
};

// Compares one container file with the disk: it has to be a regular file of exactly the size the
// container gives. Names already settled and names on the MD5 list pass without a look at the disk
// and leave walk.result as it was.
bool CheckContainerFile(const FileContainer& container, const std::string& name, void* context)
{
    auto& walk = *static_cast<ContainerWalk*>(context);
    const std::string key = LowerCaseText(name);
    if (walk.seen.count(key) != 0 || MatchesMd5List(container, name))
        return true;
    // The name comes from the container: it must resolve beneath the install folder.
    const std::string path = walk.product->MakeInstallPath(name);
    int64_t expected = 0;
    Vantrell::File::FileInfo info;
    walk.result = !path.empty() && container.GetEntrySize(name, expected) &&
                  Vantrell::File::StackGetFileInfo(GetLocalFileStack(), path.c_str(), &info) &&
                  info.type == Vantrell::File::kTypeFile && static_cast<int64_t>(info.size) == expected;
    walk.seen.insert(key);
    return walk.result;
}

// Marks a name as settled without checking it, so a file of the same name that turns up later in
// the walk is skipped by CheckContainerFile.
bool NoteContainerEntry(const FileContainer&, const std::string& name, void* context)
{
    static_cast<ContainerWalk*>(context)->seen.insert(LowerCaseText(name));
    return true;
}

} // namespace

bool Product::RunUpdateEvents() { return RunOnUpdateEvents(onUpdateEvents, installDir); }

bool Product::InitStreaming()
{
    LogAndPrint(kAgentLogFile, 0, "Initialize Streaming\n");
    const std::string manifest = GetManifestFilePath();
    if (manifest.empty() || !InitializeStreaming(manifest.c_str(), installDir.c_str(), nullptr, nullptr))
        return false;
    std::vector<std::string> tags;
    GetExpansionTags(tags, false);
    // Streaming has to be initialized before this point. The reference taken here is given back by
    // the Release below.
    Vantrell::Streaming::ManifestInfo* info = Vantrell::Streaming::AcquireManifestInfo();
    Vantrell::Streaming::ForEachFile(info, tags);
    info->Release();
    return true;
}

void Product::VerifyStreamingData()
{
    namespace Streaming = Vantrell::Streaming;
    const std::string manifest = GetManifestFilePath();
    if (manifest.empty())
        return;
    auto* info = new Streaming::ManifestInfo();
    info->AddRef();
    if (Streaming::LoadManifestAndStartStorage(info, manifest.c_str(), installDir.c_str(), false)) {
        std::vector<std::string> tags;
        GetExpansionTags(tags, false);
        Streaming::ForEachFile(info, tags);
        // The thread's manifest info is set for the span of the checks and cleared again before
        // Release, so that the thread does not keep a pointer to an object that may be gone.
        Streaming::SetThreadManifestInfo(info);
        Streaming::ForEachActiveFileIn(
            info,
            [](const Streaming::ActiveFile& file, void* self) { return static_cast<Product*>(self)->CheckArchive(file); },
            this);
        if (playable && !useOldUpdater && !VerifyContainers())
            ClearCompletion();
        Streaming::SetThreadManifestInfo(nullptr);
    }
    // The last reference stops the storage thread that the load started.
    info->Release();
}

// Returns false, after ClearCompletion, when the archive is missing or a required one is
// incomplete. An incomplete optional archive just withdraws downloadComplete, and a missing patch
// cache just withdraws patchApplicationComplete; both of these return true.
bool Product::CheckArchive(const Vantrell::Streaming::ActiveFile& archive)
{
    const std::string& path = archive.absolutePath;
    if (!Vantrell::File::IsLocalFile(path.c_str())) {
        ClearCompletion();
        return false;
    }
    if (localBuild.downloadComplete && !IsArchiveComplete(path, archive.size)) {
        if ((archive.flags & kArchiveRequired) != 0) {
            ClearCompletion();
            return false;
        }
        localBuild.downloadComplete = false;
        return true;
    }
    // Flags of 4 reach the cache test, while 20 (4 + 16) does not, because the required bit rules
    // it out. A cache path that cannot be built counts like a missing cache file.
    if (localBuild.patchApplicationComplete && (archive.flags & kArchivePatched) != 0 &&
        (archive.flags & kArchiveRequired) == 0) {
        const CacheResolver resolver(GetDataDirPath(), updateIdentifier, std::string(),
                                     baseUpdateFilesDirSet ? baseUpdateFilesDir.c_str() : nullptr);
        char cache[1024];
        if (!BuildCacheArchivePath(resolver, path, "patch", cache, sizeof cache) || !Vantrell::File::LocalExists(cache))
            localBuild.patchApplicationComplete = false;
    }
    return true;
}

bool Product::VerifyContainers()
{
    const std::unique_ptr<FileContainerSet> set = MakeFileContainerSet(true);
    // Containers that cannot be opened give true, so VerifyStreamingData leaves the completion
    // state alone in that case.
    if (set->Open(this) != 0)
        return true;
    ContainerWalk walk{this, {}, true};
    for (const std::unique_ptr<FileContainer>& container : set->Containers()) {
        if (!walk.result)
            break;
        EnumerateContainerFiles(*container, &CheckContainerFile, &NoteContainerEntry, &walk);
    }
    return walk.result;
}

void Product::RemovePlaceholderArchive()
{
    if ((useSparse & 3) == 0)
        return;
    const std::string path = RegisterPlaceholderArchive(*this);
    if (!path.empty())
        ::unlink(path.c_str());
}

std::string Product::GetShortcutName() const
{
    if (!shortcutTargetPath.empty())
        return MakeInstallPath(shortcutTargetPath);
    std::string path = GetDefaultExecutableName(false);
    // Only a '.' of the file name itself starts an extension.
    const size_t dot = path.rfind('.');
    // In "bin/Game.exe" the dot is at 8 and the slash at 3, which gives "bin/Game Launcher.exe".
    // In "My.App/run" the dot at 2 lies before the slash at 6, so the path stays unchanged.
    const size_t slash = path.rfind('/');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
        path.insert(dot, " Launcher");
    return path;
}

} // namespace Agent
