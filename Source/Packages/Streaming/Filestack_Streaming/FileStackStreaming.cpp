// The streaming layer of the file stack: manifest paths are served through storage records,
// everything else passes down.
#include "Packages/Streaming/Filestack_Streaming/Streaming.h"

#include "Packages/Storage/PartialFile.h"
#include "Packages/Streaming/StorageFetch.h"
#include "System/Hash.h"
#include "System/Strings.h"
#include "System/Util.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

namespace Vantrell::Streaming {

namespace {

constexpr int32_t kKindStreaming = 20;

// Gates the requests and lookups that go by path. Requests on a handle go by its owner tag
// instead, so a streamed handle that is still open keeps being served after this turns false.
std::atomic<bool> gRunning{false};
std::atomic<bool> gWritesAllowed{false};
// Matters only while writes are allowed: the range is then marked present and the request's buffer
// is left unread.
std::atomic<bool> gMarkOnly{false};
std::atomic<bool> gFlushOnClose{false};

// One streamed file open in the process; all opens of it share the handle.
struct StreamedEntry {
    // The entry owns the handle, and FreeEntry releases both together.
    File::Handle* handle = nullptr;
    // Holds the storage record for as long as the file is open.
    StorageFileRef storage;
    int32_t index = 0;
    int32_t openCount = 0;
};

// The owner tag of the handles this layer makes: a request on any other handle passes without
// the table's lock, so the layers below (a partial file flushing under its own lock) never
// wait for it.
const char kStreamedHandleTag = 0;

// The address of the tag is compared, not its value, so no other owner pointer can match by
// chance.
bool IsTaggedHandle(const File::Handle* handle) { return handle && handle->owner == &kStreamedHandleTag; }

// The storage record of a request's handle (live while the request runs).
StorageFileRef StorageOfRequest(const File::Request& request)
{
    // An empty reference means that the handle is not one of this layer's, and the callers then
    // pass the request down.
    return IsTaggedHandle(request.handle) ? StorageOfHandle(request.handle) : StorageFileRef();
}

// Does not touch the registry's maps. The caller must take the entry out of both, or drop them,
// under the same lock, or a later lookup would return freed memory.
void FreeEntry(StreamedEntry* streamed)
{
    streamed->storage.Reset();
    File::FreeHandle(streamed->handle);
    delete streamed;
}

// The table's mutex lives to process exit, so that a late caller never locks a destroyed one.
std::recursive_mutex& FileTableMutex()
{
    static auto* mutex = new std::recursive_mutex;
    return *mutex;
}

OpenFileRegistry* gFileTable = nullptr; // guarded by FileTableMutex

// Holds the table's mutex for a scope; the table is made on first use.
class FileTableScope {
public:
    // The guard is declared before the table pointer and so is built first: the mutex is already
    // held when GetFileTable runs. GetFileTable locks it again, which is one reason why it has to
    // be recursive. The pointer is good only within the scope, since DestroyFileTable takes the
    // same mutex.
    FileTableScope() : guard_(FileTableMutex()), table_(GetFileTable()) {}
    OpenFileRegistry* operator->() const { return table_; }

private:
    std::lock_guard<std::recursive_mutex> guard_;
    OpenFileRegistry* table_;
};

} // namespace

// The streamed-handle table: the open streamed files by index and by handle.
class OpenFileRegistry {
public:
    OpenFileRegistry() = default;
    // Both maps point to the same entries, so they are freed through one map only. Going through
    // byIndex as well would free each of them twice.
    ~OpenFileRegistry()
    {
        for (auto& [handle, streamed] : byHandle)
            FreeEntry(streamed);
    }
    OpenFileRegistry(const OpenFileRegistry&) = delete;
    OpenFileRegistry& operator=(const OpenFileRegistry&) = delete;

    StreamedEntry* Find(File::Handle* handle)
    {
        auto found = byHandle.find(handle);
        return found == byHandle.end() ? nullptr : found->second;
    }

    // Lets a second open of a file find the first one's entry, while byHandle serves the requests
    // that follow. An entry must be added to and removed from both maps together.
    std::map<int32_t, StreamedEntry*> byIndex;
    std::map<File::Handle*, StreamedEntry*> byHandle;
};

OpenFileRegistry* GetFileTable()
{
    std::lock_guard<std::recursive_mutex> guard(FileTableMutex());
    if (!gFileTable)
        gFileTable = new OpenFileRegistry;
    return gFileTable;
}

void DestroyFileTable()
{
    // Freeing the registry also frees the handles still in it. The pointer is reset so that the
    // next use makes a new, empty table.
    std::lock_guard<std::recursive_mutex> guard(FileTableMutex());
    delete gFileTable;
    gFileTable = nullptr;
}

namespace {

// The manifest set for one call, with a reference held.
class ManifestScope {
public:
    // Takes a reference on the current manifest set and gives it back in the destructor, so items
    // found through the scope must not be used after it ends. Copying is ruled out because two
    // scopes would release one reference twice.
    ManifestScope() : info_(AcquireManifestInfo()) {}
    ~ManifestScope() { info_->Release(); }
    ManifestScope(const ManifestScope&) = delete;
    ManifestScope& operator=(const ManifestScope&) = delete;
    ManifestInfo* operator->() const { return info_; }
    ManifestInfo* Get() const { return info_; }

private:
    ManifestInfo* info_;
};

// A null path gives -1, and Find has negative answers of its own for unknown paths. Callers need
// no separate test, as FindActiveFile returns null for an index without an item.
int32_t IndexOf(ManifestInfo* info, const char* path) { return path ? info->pathTable.Find(path) : -1; }

void Report(const char* text) { File::ReportError(0, text, kKindStreaming); }

// An item of size 0 stands for a folder: size 0 gives the directory type and size 1 the file type.
// StreamingFileType applies the same rule, so the two must change together.
void FillInfo(File::FileInfo* info, const char* name, int64_t size)
{
    *info = File::FileInfo{};
    info->name = name;
    info->size = uint64_t(size);
    info->secondSize = uint64_t(size);
    info->attributes = File::kAttributeFile;
    info->type = size == 0 ? File::kTypeDirectory : File::kTypeFile;
}

// ---- Entries

bool StreamingOpen(const File::LayerRef& current, File::Request& request)
{
    if (!gRunning.load() || !request.path)
        return File::ForwardRequest(current, request);
    ManifestScope info;
    const int32_t index = IndexOf(info.Get(), request.path);
    // A path that the manifest lacks and a file that is present but not listed are treated alike:
    // both go to the layers below.
    Manifests::FileItem* entry = FindActiveFile(info.Get(), index);
    if (!entry)
        return File::ForwardRequest(current, request);

    // The lock is held until the new entry is in both maps. Otherwise two threads opening the same
    // file could both miss it here and make two entries for one index.
    FileTableScope table;
    if (auto found = table->byIndex.find(index); found != table->byIndex.end()) {
        // A second open takes the count from 1 to 2 and returns the same handle, which keeps the
        // mode of the first open.
        ++found->second->openCount;
        request.handle = found->second->handle;
        return true;
    }
    StorageFileRef record(info->storageTracker.GetOrCreateRecord(index));
    const std::string path = entry->absolutePath;
    // The record may already have a store from earlier use. It is kept only if path, size and
    // version still match the manifest, so a new version of a file gets a new store.
    if (!record->backingStore || !record->backingStore->MatchesFile(path.c_str(), entry->size, entry->fileVersion)) {
        // Both kinds of store get the layer below this one, so their own file access does not come
        // back through StreamingOpen.
        Storage::BackingStore* store = nullptr;
        if (request.mode & File::kModeSplitStorage)
            store = Storage::SplitPartialFile::Create(current->next, path.c_str(), entry->size, entry->fileVersion,
                                                       request.extra);
        else
            store = Storage::PartialFile::Open(current->next, path.c_str(), entry->size, entry->fileVersion,
                                               request.extra);
        // On failure the record still has its former store, if any, and no entry has been made, so
        // there is nothing to undo.
        if (!store) {
            Report("FileStack_Streaming::StreamingOpen - Unable to open the storage file");
            return false;
        }
        record->fileSize = entry->size;
        // The new store is put in place before the old one is deleted, so the record never points
        // to a deleted store. The sources are set last, when the record has its new size and
        // store.
        Storage::BackingStore* old = record->backingStore;
        record->backingStore = store;
        delete old;
        Storage::SetCacheSource(record.Get());
        Storage::SetHttpSource(record.Get(), index, entry->size);
    }
    auto* streamed = new StreamedEntry;
    streamed->handle = File::NewHandle(request.path);
    // The other entry points recognise a streamed handle by this tag alone. Without it, reads,
    // writes and the close would pass to the layers below.
    streamed->handle->owner = &kStreamedHandleTag;
    streamed->handle->mode = request.mode;
    FillInfo(&streamed->handle->info, streamed->handle->name, entry->size);
    streamed->handle->info.flag = 1;
    streamed->handle->infoValid = 1;
    streamed->storage = record;
    streamed->index = index;
    streamed->openCount = 1;
    table->byIndex.emplace(index, streamed);
    table->byHandle.emplace(streamed->handle, streamed);
    request.handle = streamed->handle;
    return true;
}

bool StreamingClose(const File::LayerRef& current, File::Request& request)
{
    // The table's mutex is held throughout, so that no shutdown frees the entry meanwhile;
    // the flush of a streamed handle comes back to this layer and takes it again.
    if (!IsTaggedHandle(request.handle))
        return File::ForwardRequest(current, request);
    FileTableScope table;
    StreamedEntry* streamed = table->Find(request.handle);
    if (!streamed)
        return File::ForwardRequest(current, request);
    // Runs on each close, not just the last one, and while the entry is still in the table, so
    // that StreamingFlush can find its record.
    if (gFlushOnClose.load())
        File::Flush(request.handle);
    // With two opens the first close takes the count from 2 to 1 and leaves the handle valid for
    // the other user. Only the step to 0 frees it.
    if (--streamed->openCount > 0)
        return true;
    // The index and the handle are read from the entry itself, so both erasures must come before
    // FreeEntry.
    table->byIndex.erase(streamed->index);
    table->byHandle.erase(streamed->handle);
    FreeEntry(streamed);
    return true;
}

bool StreamingReadSequential(const File::LayerRef& current, File::Request& request)
{
    if (StorageOfRequest(request))
        return false; // streamed handles have no position
    return File::ForwardRequest(current, request);
}

bool StreamingWriteAt(const File::LayerRef& current, File::Request& request)
{
    // The local reference keeps the record for the whole write, even if another thread closes the
    // handle meanwhile.
    const StorageFileRef record = StorageOfRequest(request);
    if (!record)
        return File::ForwardRequest(current, request);
    // A refused write fails here and is not forwarded, because the handle was made by this layer.
    if (!gWritesAllowed.load() || !record->backingStore) {
        File::SetLastErrorCode(File::kErrorFailure);
        return false;
    }
    std::lock_guard<std::recursive_mutex> guard(record->mutex);
    // The record's mutex is held for marking as well as for writing, so the two cannot interleave
    // on one record.
    if (gMarkOnly.load())
        return record->backingStore->MarkRangePresent(request.offset, request.length);
    return record->backingStore->Write(request.buffer, request.offset, request.length);
}

bool StreamingFlush(const File::LayerRef& current, File::Request& request)
{
    if (StorageOfRequest(request))
        return true; // the partial file writes its own bitfield
    return File::ForwardRequest(current, request);
}

bool StreamingFileType(const File::LayerRef& current, File::Request& request)
{
    // A request without a path is answered as missing and counts as handled, so the layers below
    // never see it.
    if (!request.path) {
        request.info->type = File::kTypeMissing;
        return true;
    }
    if (gRunning.load()) {
        ManifestScope info;
        if (Manifests::FileItem* entry = FindActiveFile(info.Get(), IndexOf(info.Get(), request.path))) {
            request.info->type = entry->size == 0 ? File::kTypeDirectory : File::kTypeFile;
            return true;
        }
    }
    return File::ForwardRequest(current, request);
}

bool StreamingFileInfo(const File::LayerRef& current, File::Request& request)
{
    if (IsTaggedHandle(request.handle)) {
        FileTableScope table;
        if (StreamedEntry* streamed = table->Find(request.handle)) {
            // The size is taken anew from the current manifest each time. If the file is no longer
            // listed there, the handle keeps the last size it had.
            ManifestScope info;
            if (Manifests::FileItem* entry = FindActiveFile(info.Get(), streamed->index))
                streamed->handle->info.size = streamed->handle->info.secondSize = uint64_t(entry->size);
            // The request is pointed at the handle's own info instead of having its fields filled
            // in, so the answer is valid only while the handle is open.
            request.info = &streamed->handle->info;
            return true;
        }
        return File::ForwardRequest(current, request);
    }
    if (request.handle)
        return File::ForwardRequest(current, request);
    if (gRunning.load() && request.path) {
        ManifestScope info;
        if (Manifests::FileItem* entry = FindActiveFile(info.Get(), IndexOf(info.Get(), request.path))) {
            FillInfo(request.info, request.path, entry->size);
            // An answer by path carries no name, unlike one for a streamed handle, where the info
            // has the handle's name.
            request.info->name = nullptr;
            // The layers below see the request too, but the manifest's answer stands: the
            // partial file on disk is not the file's size.
            File::Request below(File::kOpGetFileInfo);
            below.path = request.path;
            File::ForwardRequest(current, below);
            return true;
        }
    }
    return File::ForwardRequest(current, request);
}

bool StreamingDelete(const File::LayerRef& current, File::Request& request)
{
    if (!gRunning.load() || !request.path)
        return File::ForwardRequest(current, request);
    // The path is copied out of the item so that the manifest reference can be given up before the
    // deletions begin.
    std::string path;
    {
        ManifestScope info;
        const int32_t index = IndexOf(info.Get(), request.path);
        Manifests::FileItem* entry = FindActiveFile(info.Get(), index);
        if (!entry)
            return File::ForwardRequest(current, request);
        // A record is enough to refuse the deletion, whether or not a handle is open at the
        // moment.
        if (info->storageTracker.FindRecord(index)) {
            File::SetLastErrorCode(File::kErrorFailure); // the file is in use
            return false;
        }
        path = entry->absolutePath;
    }
    // The partial file goes with its sidecars.
    for (const char* suffix : {".meta", ".lock"}) {
        // For "a.pak" these are "a.pak.meta" and "a.pak.lock". Their results are ignored, so a
        // sidecar that does not exist stops nothing, and only the deletion of the main file
        // decides the answer.
        const std::string sidecar = path + suffix;
        File::Request side(File::kOpDelete);
        side.path = sidecar.c_str();
        File::ForwardRequest(current, side);
    }
    File::Request main(File::kOpDelete);
    // The manifest's absolute path is used and not the request's, which may be a logical name or
    // another spelling.
    main.path = path.c_str();
    return File::ForwardRequest(current, main);
}

void FreeAllHandles()
{
    // Entries are freed whatever their open count, so handles still held by callers are invalid
    // afterwards. Both maps are cleared under the same lock, before anyone else can look up a
    // freed entry.
    FileTableScope table;
    for (auto& [handle, streamed] : table->byHandle)
        FreeEntry(streamed);
    table->byHandle.clear();
    table->byIndex.clear();
}

bool StreamingShutdown(const File::LayerRef& current, File::Request& request)
{
    // The order matters: streaming stops first, then the table goes with its remaining handles,
    // and the layers below, which the stores were given for their file access, shut down last.
    ShutdownStreaming();
    DestroyFileTable();
    return File::ForwardRequest(current, request);
}

} // namespace

} // namespace Vantrell::Streaming

// ---- Entries that other code names

namespace FileStack_Streaming {

using namespace Vantrell;
using namespace Vantrell::Streaming;

bool StreamingRead(const File::LayerRef& current, File::Request& request)
{
    const StorageFileRef record = StorageOfRequest(request);
    if (!record)
        return File::ForwardRequest(current, request);
    // The amount goes in as the wanted length and comes back as what was delivered. If 65536 bytes
    // are asked for and 1000 come back, the request ends with length 1000 and success. A failure
    // always reports length 0.
    int64_t amount = request.length;
    const bool ok = FetchData(record.Get(), request.offset, &amount, request.buffer);
    request.length = ok ? uint32_t(amount) : 0;
    return ok;
}

namespace {
// The listing of a directory: entry name -> is a folder.
struct Collected {
    // The map removes duplicates and sorts by name. emplace keeps the first entry, so for a name
    // found both on disk and in the manifest the kind seen on disk stands.
    std::map<std::string, bool> entries;
};
} // namespace

bool StreamingCollectEntry(const File::DirectoryEntry& entry)
{
    // The context must be a Collected, so this callback fits only the local request of
    // StreamingProcessDirectory.
    static_cast<Collected*>(entry.context)->entries.emplace(entry.name, entry.isDirectory);
    return true;
}

bool StreamingProcessDirectory(const File::LayerRef& current, File::Request& request)
{
    if (!gRunning.load() || !request.path || !request.callback)
        return File::ForwardRequest(current, request);
    Collected collected;
    // The lower layers get a request with a callback of its own, so their entries are gathered
    // first and the caller does not see a name twice.
    File::Request local(File::kOpProcessDirectory);
    local.path = request.path;
    local.mode = request.mode;
    local.context = &collected;
    local.callback = StreamingCollectEntry;
    const bool listed = File::ForwardRequest(current, local);
    bool manifest = false;
    {
        // The scope ends before the caller's callback runs, so no manifest reference is held
        // during foreign code.
        ManifestScope info;
        for (const std::string& name : info->ListFiles(request.path)) {
            collected.entries.emplace(name, false);
            manifest = true;
        }
        for (std::string folder : info->ListSubfolders(request.path)) {
            // Only the first level counts: "maps/day" becomes "maps". A text that starts with a
            // separator is cut to nothing and skipped.
            const size_t cut = folder.find_first_of("/\\");
            if (cut != std::string::npos)
                folder.resize(cut);
            if (!folder.empty()) {
                collected.entries.emplace(folder, true);
                manifest = true;
            }
        }
    }
    // One source is enough. A folder known only to the manifest is listed although the disk has
    // none, and an empty folder on disk is a success without entries.
    if (!listed && !manifest)
        return false;
    for (const auto& [name, isDirectory] : collected.entries) {
        // Names are cut to 1023 characters. The cut string must live until the callback returns,
        // because the entry points into it.
        const std::string cut = name.substr(0, 1023);
        File::DirectoryEntry entry{request.path, cut.c_str(), request.context, isDirectory};
        if (!request.callback(entry))
            return false;
    }
    return true;
}

} // namespace FileStack_Streaming

namespace Vantrell::Streaming {

namespace {

constexpr File::LayerOps MakeDescriptor()
{
    // The op code divided by four is the slot, so a code of 8 would land in slot 2. Slots not set
    // below stay empty from the initialisation. Sequential and positional reads have separate
    // slots, and only the positional one delivers streamed data.
    File::LayerOps ops{};
    ops.ops[File::kOpClose / 4] = StreamingClose;
    ops.ops[File::kOpProcessDirectory / 4] = FileStack_Streaming::StreamingProcessDirectory;
    ops.ops[File::kOpGetFileType / 4] = StreamingFileType;
    ops.ops[File::kOpFlush / 4] = StreamingFlush;
    ops.ops[File::kOpGetFileInfo / 4] = StreamingFileInfo;
    ops.ops[File::kOpOpen / 4] = StreamingOpen;
    ops.ops[File::kOpRead / 4] = StreamingReadSequential;
    ops.ops[File::kOpReadAt / 4] = FileStack_Streaming::StreamingRead;
    ops.ops[File::kOpDelete / 4] = StreamingDelete;
    ops.ops[File::kOpWriteAt / 4] = StreamingWriteAt;
    ops.ops[File::kOpShutdown / 4] = StreamingShutdown;
    return ops;
}

} // namespace

void ReleaseStreamedHandles() { FreeAllHandles(); }
void SetRunning(bool running) { gRunning.store(running); }

// ---- Switches

bool IsInitialized() { return gRunning.load(); }
void SetWritesAllowed(bool allowed) { gWritesAllowed.store(allowed); }
bool GetWritesAllowed() { return gWritesAllowed.load(); }
void SetMarkOnlyWrites(bool markOnly) { gMarkOnly.store(markOnly); }
bool GetMarkOnlyWrites() { return gMarkOnly.load(); }
void SetFlushOnClose(bool flush) { gFlushOnClose.store(flush); }

// ---- Lookups

Manifests::FileItem* FindActiveFile(ManifestInfo* info, int32_t index)
{
    if (!info)
        return nullptr;
    // The result points into the manifest's map, so it is good only while the caller holds its
    // reference to the manifest.
    auto found = info->files.find(index);
    return found != info->files.end() && found->second.listed ? &found->second : nullptr;
}

Manifests::FileItem* FindFileEntry(ManifestInfo* info, const char* path)
{
    return info ? FindActiveFile(info, IndexOf(info, path)) : nullptr;
}

Manifests::FileItem* FindInactiveFile(ManifestInfo* info, int32_t index)
{
    if (!info)
        return nullptr;
    auto found = info->files.find(index);
    // Null has two meanings here: the file is unknown, or it is listed and therefore active.
    return found != info->files.end() && !found->second.listed ? &found->second : nullptr;
}

Manifests::FileItem* FindInactiveFileByPath(ManifestInfo* info, const char* path)
{
    return info ? FindInactiveFile(info, IndexOf(info, path)) : nullptr;
}

void SetFileActive(ManifestInfo* info, int32_t index, bool active)
{
    if (!info)
        return;
    auto found = info->files.find(index);
    if (found != info->files.end())
        found->second.listed = active;
}

bool SetFilePath(ManifestInfo* info, const char* path, const char* newPath)
{
    if (!info || !newPath)
        return false;
    // Searches the items directly, so unlisted files can be changed too. The id and the local
    // absolute path stay as they are; only the remote part, which ForEachActiveFileIn joins with
    // the file name, is replaced.
    auto found = info->files.find(IndexOf(info, path));
    if (found == info->files.end())
        return false;
    found->second.path = newPath;
    return true;
}

void ForEachFile(ManifestInfo* info, const std::vector<std::string>& tags)
{
    if (!info)
        return;
    // A file is listed when each of its tags is among the given ones. With tags "en" and "hd" it
    // is unlisted for the set "en" and listed for "en", "hd", "fr"; a file without tags is always
    // listed. The flag is set both ways, so a later call can bring a file back.
    for (auto& [index, entry] : info->files)
        entry.listed = std::all_of(entry.tags.begin(), entry.tags.end(), [&](const std::string& tag) {
            return std::find(tags.begin(), tags.end(), tag) != tags.end();
        });
}

bool IsStreamedFile(const char* path)
{
    if (!gRunning.load() || !path)
        return false;
    ManifestScope info;
    return FindFileEntry(info.Get(), path) != nullptr;
}

bool GetStreamedFileSize(const char* path, int64_t* size)
{
    // Cleared first, so that the caller reads 0 on each failing path.
    if (size)
        *size = 0;
    if (!gRunning.load() || !path)
        return false;
    ManifestScope info;
    Manifests::FileItem* entry = FindFileEntry(info.Get(), path);
    if (!entry)
        return false;
    if (size)
        *size = entry->size;
    return true;
}

bool IsAlternateManifest()
{
    ManifestScope info;
    return info->alternate;
}

bool ForEachActiveFile(bool (*callback)(const ActiveFile& file, void* context), void* context)
{
    // False is kept for a callback that stopped the walk, so having nothing to visit counts as
    // success.
    if (!gRunning.load() || !callback)
        return true;
    ManifestScope info;
    return ForEachActiveFileIn(info.Get(), callback, context);
}

bool ForEachActiveFileIn(ManifestInfo* info, bool (*callback)(const ActiveFile& file, void* context), void* context)
{
    if (!info || !callback)
        return true;
    for (auto& [index, entry] : info->files) {
        // Items of size 0 are folders and are left out together with unlisted files.
        if (entry.size == 0 || !entry.listed)
            continue;
        // The two parts are joined without a separator, so the path must bring its own: "data/"
        // and "a.bin" give "data/a.bin".
        entry.fullRemotePath = entry.path + entry.fileName;
        if (!callback(ActiveFile{entry.absolutePath, entry.fullRemotePath, entry.flags, entry.size}, context))
            return false;
    }
    return true;
}

void ListActiveFiles(std::vector<ActiveFile>* list)
{
    // The lambda captures nothing, as it has to convert to a plain function pointer. The list
    // travels through the context and must not be null.
    ForEachActiveFile(
        [](const ActiveFile& file, void* context) {
            static_cast<std::vector<ActiveFile>*>(context)->push_back(file);
            return true;
        },
        list);
}

void ListServers(std::vector<std::string>* list)
{
    if (!list || !gRunning.load())
        return;
    ManifestScope info;
    for (std::string& text : info->ServerTexts())
        list->push_back(std::move(text));
}

std::string FormatServerList()
{
    if (!gRunning.load())
        return Util::TransferStats::FormatRate();
    ManifestScope info;
    return info->FormatServerList();
}

std::string GetManifestDigests()
{
    ManifestScope info;
    return info->GetDigestText();
}

// ---- Storage records by path and handle

StorageFile* FindStorageRecord(const char* path, bool lookupOnly)
{
    if (!path)
        return nullptr;
    ManifestScope info;
    const int32_t index = IndexOf(info.Get(), path);
    if (!FindActiveFile(info.Get(), index))
        return nullptr;
    // With lookupOnly no record is made, so a mere question leaves the tracker unchanged.
    // Otherwise a missing record is made, but it has no backing store until the file is opened.
    return lookupOnly ? info->storageTracker.FindRecord(index) : info->storageTracker.GetOrCreateRecord(index);
}

void FindStorageFileEx(StorageFileRef* ref, const char* path, bool lookupOnly)
{
    if (ref)
        ref->Assign(FindStorageRecord(path, lookupOnly));
}

void FindStorageFile(StorageFileRef* ref, const char* path) { FindStorageFileEx(ref, path, false); }

int IsRangeLocalByPath(const char* path, int64_t offset, int64_t length)
{
    if (!path)
        return -1;
    if (!gRunning.load() || length == 0)
        return 1;
    StorageFileRef record;
    // Asks without creating a record, because a record would make StreamingDelete treat the file
    // as in use.
    FindStorageFileEx(&record, path, true);
    if (!record)
        return 1;
    if (!record->backingStore)
        return 0;
    return record->backingStore->IsRangePresent(offset, length) ? 1 : 0;
}

bool MarkRangeMissingByPath(const char* path, int64_t offset, int64_t length)
{
    StorageFileRef record;
    FindStorageFile(&record, path);
    // False covers a path that is not streamed, a record without a store and a refusal by the
    // store alike.
    return record && record->backingStore && record->backingStore->MarkRangeMissing(offset, length);
}

bool IsStreamedHandle(File::Handle* handle) { return bool(StorageOfHandle(handle)); }

int IsFileRangeLocal(File::Handle* handle, int64_t offset, int64_t length)
{
    const StorageFileRef record = StorageOfHandle(handle);
    // Data behind a handle of another layer needs no fetching, so it counts as local, as does an
    // empty range.
    if (!record || length == 0)
        return 1;
    if (!record->backingStore)
        return 0;
    return record->backingStore->IsRangePresent(offset, length) ? 1 : 0;
}

uint64_t GetPresentBytesInRange(File::Handle* handle, int64_t offset, int64_t length)
{
    const StorageFileRef record = StorageOfHandle(handle);
    // The largest value marks a handle that is not streamed, which keeps it apart from 0, a
    // streamed range with nothing present.
    if (!record)
        return UINT64_MAX;
    return uint64_t(record->GetPresentBytesInRange(offset, length));
}

StorageFileRef StorageOfHandle(File::Handle* handle)
{
    if (!handle)
        return {};
    // The handle is only compared as a map key and never dereferenced. The reference is copied
    // while the lock is held, so a close on another thread cannot free the entry in between.
    FileTableScope table;
    StreamedEntry* streamed = table->Find(handle);
    return streamed ? streamed->storage : StorageFileRef();
}

bool FetchRangeAndWait(File::Handle* handle, int64_t offset, int64_t length, FetchResult* result, int32_t priority)
{
    return FetchRecordRangeAndWait(StorageOfHandle(handle), offset, length, result, priority);
}

bool FetchRangeAsync(File::Handle* handle, int64_t offset, int64_t length, CompletionCallback* completion,
                     int32_t priority)
{
    return FetchRecordRangeAsync(StorageOfHandle(handle), offset, length, completion, priority);
}

bool FetchStreamRange(const StreamExtent& stream, int64_t offset, int64_t length, bool wait, FetchResult* result,
                      CompletionCallback* completion, int32_t priority)
{
    if (stream.size <= 0 || offset < 0 || offset > stream.size || length < 0)
        return false;
    // Subtracting from the size avoids the overflow that offset plus length could cause. For a
    // stream of size 1000 at base 5000, offset 900 with length 300 becomes 100 bytes at 5900. An
    // offset equal to the size is allowed and gives length 0.
    length = std::min(length, stream.size - offset);
    if (wait)
        return FetchRangeAndWait(stream.file, stream.base + offset, length, result, priority);
    return FetchRangeAsync(stream.file, stream.base + offset, length, completion, priority);
}

} // namespace Vantrell::Streaming

namespace FileStack_Streaming {
// The table comes from a constexpr function, so it can be filled at compile time and does not
// depend on the order in which static objects are built.
const Vantrell::File::LayerOps Descriptor = Vantrell::Streaming::MakeDescriptor();
} // namespace FileStack_Streaming

// ---- Local-file helpers

namespace Vantrell::File {

bool ReadWholeFile(Handle* handle, char** buffer, uint32_t* length)
{
    if (!handle || !buffer)
        return false;
    FileInfo info;
    // An empty file counts as a failure. The upper limit leaves room for the terminator: the
    // largest accepted size, 4294967294, plus one still fits 32 bits.
    if (!GetFileInfoByHandle(handle, &info) || info.size == 0 || info.size >= UINT32_MAX)
        return false;
    const uint32_t size = uint32_t(info.size);
    char* data = new char[size + 1];
    if (!ReadExactEx(handle, data, 0, size)) {
        delete[] data;
        return false;
    }
    // The terminator lets text be used as a C string, but it is not counted in the length. The
    // caller owns the buffer and frees it with delete[].
    data[size] = '\0';
    *buffer = data;
    if (length)
        *length = size;
    return true;
}

bool ReadWholeFileByPath(const char* path, char** buffer, uint32_t* length, uint32_t mode)
{
    Handle* handle = nullptr;
    if (!Open(path, mode | 0x1001, &handle))
        return false;
    // The handle is closed whether or not the read succeeded, and the buffer does not depend on
    // it.
    const bool ok = ReadWholeFile(handle, buffer, length);
    Close(handle);
    return ok;
}

bool ReadRangeExact(Handle* handle, void* buffer, int64_t offset, uint32_t length)
{
    return ReadExactEx(handle, buffer, offset, length);
}

bool HashRangeMD5(Handle* handle, int64_t length, uint8_t digest[16])
{
    Hash::MD5Context context;
    Hash::MD5Init(&context);
    std::vector<uint8_t> scratch(1 << 20);
    // Hashes from the start of the file in pieces of 1 MiB, so 2.5 MiB take three reads, the last
    // of 524288 bytes. The digest is written only at the end, and a failed read leaves it
    // untouched.
    for (int64_t at = 0; at < length;) {
        const uint32_t n = uint32_t(std::min<int64_t>(length - at, int64_t(scratch.size())));
        if (!ReadExactEx(handle, scratch.data(), at, n))
            return false;
        Hash::MD5Update(&context, scratch.data(), n);
        at += n;
    }
    Hash::MD5Final(&context, digest);
    return true;
}

bool CopyRangeExact(Handle* source, int64_t offset, Handle* target, int64_t targetOffset, int64_t length)
{
    std::vector<uint8_t> scratch(1 << 20);
    // Copies from front to back in pieces of up to 1 MiB, and a failure leaves the earlier pieces
    // in the target. Within one file, a longer range must not overlap a target that lies ahead of
    // it, since later pieces would read bytes already overwritten.
    for (int64_t at = 0; at < length;) {
        const uint32_t n = uint32_t(std::min<int64_t>(length - at, int64_t(scratch.size())));
        if (!ReadExactEx(source, scratch.data(), offset + at, n) ||
            !WriteExBuffer(target, scratch.data(), targetOffset + at, n))
            return false;
        at += n;
    }
    return true;
}

} // namespace Vantrell::File
