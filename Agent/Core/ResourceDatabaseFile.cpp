#include "Agent/Core/ResourceDatabaseFile.h"

#include "Agent/Core/AgentInit.h"
#include "Agent/Core/AgentLog.h"
#include "Agent/Core/AgentRootResource.h"
#include "Agent/Core/AgentUtil.h"
#include "Agent/Core/AsyncTask.h"
#include "Agent/Core/AsyncTaskResource.h"
#include "Agent/Core/JsonHelpers.h"
#include "Agent/Core/PendingCollections.h"
#include "System/File.h"
#include "System/Platform/CaseInsensitivePath.h"
#include "System/Platform/FileSync.h"
#include "System/Strings.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <typeinfo>
#include <unistd.h>
#include <vector>
#include <utility>

using Vantrell::Platform::WriteAll;

namespace Agent {

namespace {

// ---- Save step hook

std::atomic<DatabaseSaveHook> g_saveHook{nullptr};
std::atomic<void*> g_saveHookContext{nullptr};
std::atomic<GameSessionRestorer> g_gameSessionRestorer{nullptr};

bool RunStep(DatabaseSaveStep step)
{
    const DatabaseSaveHook hook = g_saveHook.load();
    return !hook || hook(step, g_saveHookContext.load());
}

const char* StepName(DatabaseSaveStep step)
{
    switch (step) {
    case DatabaseSaveStep::kWriteNew: return "write";
    case DatabaseSaveStep::kSyncNew: return "flush";
    case DatabaseSaveStep::kMoveToOld: return "move aside";
    case DatabaseSaveStep::kMoveIntoPlace: return "move into place";
    case DatabaseSaveStep::kSyncFolder: return "flush folder";
    case DatabaseSaveStep::kDeleteOld: return "delete old";
    }
    return "?";
}

bool SaveFailed(DatabaseSaveStep step, const std::string& path)
{
    const int error = errno;
    LogAndPrint(kAgentErrorsLogFile, 0, "Database save failed (%s \"%s\"): %s\n", StepName(step), path.c_str(),
                std::strerror(error));
    return false;
}

// ---- Files

// The spelling on disk of a path given in another letter case, as the file layer finds it
// for reads; the exact path when it exists or nothing matches.
std::string ResolveOnDisk(const std::string& path)
{
    struct stat st;
    if (path.empty() || ::lstat(path.c_str(), &st) == 0)
        return path;
    std::string found;
    if (Vantrell::Platform::FindPathNoCase(path.c_str(), &found, true))
        return found;
    return path;
}

std::string FolderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

// Flushes the folder that holds the path, so that the names just moved or created in it
// survive a crash.
bool SyncFolder(const std::string& path)
{
    const int descriptor = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0)
        return false;
    const bool synced = Vantrell::Platform::FullSync(descriptor);
    ::close(descriptor);
    return synced;
}

// A fresh private file (0600) at the path: whatever was there is removed first, and the
// name is never followed as a symbolic link. -1 with errno set on failure.
int CreatePrivateFile(const std::string& path)
{
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return -1;
    int descriptor;
    do
        descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    while (descriptor < 0 && errno == EINTR);
    return descriptor;
}

// Writes a whole private file and flushes it and its folder.
bool WritePrivateFile(const std::string& path, const std::string& text)
{
    const int descriptor = CreatePrivateFile(path);
    if (descriptor < 0)
        return false;
    const bool written = WriteAll(descriptor, text) && Vantrell::Platform::FullSync(descriptor);
    const bool closed = ::close(descriptor) == 0;
    return written && closed && SyncFolder(path);
}

// The file steps of a save. The text reaches the device before any name moves, so at
// every moment one complete save exists under one of the three names, and the folder is
// flushed once the new text holds the path.
bool WriteDatabaseFile(const std::string& path, const std::string& text)
{
    const std::string newPath = path + kDatabaseNewSuffix;
    const std::string oldPath = path + kDatabaseOldSuffix;

    if (!RunStep(DatabaseSaveStep::kWriteNew))
        return false;
    const int descriptor = CreatePrivateFile(newPath);
    if (descriptor < 0)
        return SaveFailed(DatabaseSaveStep::kWriteNew, newPath);
    if (!WriteAll(descriptor, text)) {
        SaveFailed(DatabaseSaveStep::kWriteNew, newPath);
        ::close(descriptor);
        return false;
    }
    if (!RunStep(DatabaseSaveStep::kSyncNew)) {
        ::close(descriptor);
        return false;
    }
    if (!Vantrell::Platform::FullSync(descriptor)) {
        SaveFailed(DatabaseSaveStep::kSyncNew, newPath);
        ::close(descriptor);
        return false;
    }
    if (::close(descriptor) != 0)
        return SaveFailed(DatabaseSaveStep::kSyncNew, newPath);

    if (!RunStep(DatabaseSaveStep::kMoveToOld))
        return false;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && ::rename(path.c_str(), oldPath.c_str()) != 0)
        return SaveFailed(DatabaseSaveStep::kMoveToOld, path);

    if (!RunStep(DatabaseSaveStep::kMoveIntoPlace))
        return false;
    if (::rename(newPath.c_str(), path.c_str()) != 0)
        return SaveFailed(DatabaseSaveStep::kMoveIntoPlace, newPath);

    if (!RunStep(DatabaseSaveStep::kSyncFolder))
        return false;
    if (!SyncFolder(path))
        return SaveFailed(DatabaseSaveStep::kSyncFolder, path);

    if (!RunStep(DatabaseSaveStep::kDeleteOld))
        return false;
    if (::unlink(oldPath.c_str()) != 0 && errno != ENOENT)
        return SaveFailed(DatabaseSaveStep::kDeleteOld, oldPath);
    return true;
}

enum class ReadResult { kMissing, kEmpty, kFailed, kRead, kRefused };

// Why a database file is not to be trusted; null when it may be read.
const char* DistrustOf(const struct stat& st, const std::string& path)
{
    if (!S_ISREG(st.st_mode))
        return S_ISLNK(st.st_mode) ? "it is a symbolic link" : "it is not a regular file";
    const uid_t self = ::geteuid();
    bool owned = st.st_uid == self;
    if (!owned && self == 0) {
        // A root agent acts for the user whose data folder this is.
        struct stat folder;
        owned = st.st_uid == 0 || (::lstat(FolderOf(path).c_str(), &folder) == 0 && st.st_uid == folder.st_uid);
    }
    if (!owned)
        return "another user owns it";
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return "others may write it";
    if (uint64_t(st.st_size) > kMaxDatabaseFileBytes)
        return "it is larger than the database may be";
    return nullptr;
}

// Moves a refused file aside unread; a regular file is made private there.
void SetAside(const std::string& path, const char* why)
{
    const std::string aside = path + kDatabaseRefusedSuffix;
    if (::rename(path.c_str(), aside.c_str()) != 0) {
        LogAndPrint(kAgentErrorsLogFile, 0, "Database file \"%s\" not loaded (%s) and could not be moved aside: %s\n",
                    path.c_str(), why, std::strerror(errno));
        return;
    }
    const int descriptor = ::open(aside.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (descriptor >= 0) {
        struct stat st;
        if (::fstat(descriptor, &st) == 0 && S_ISREG(st.st_mode))
            ::fchmod(descriptor, 0600);
        ::close(descriptor);
    }
    LogAndPrint(kAgentErrorsLogFile, 0, "Database file \"%s\" not loaded (%s); kept unread in \"%s\"\n",
                path.c_str(), why, aside.c_str());
}

// The whole text of a trusted regular file; an untrusted one is set aside (kRefused).
ReadResult ReadDatabaseText(const std::string& path, std::string& text)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? ReadResult::kMissing : ReadResult::kFailed;
    if (const char* why = DistrustOf(st, path)) {
        SetAside(path, why);
        return ReadResult::kRefused;
    }
    int descriptor;
    do
        descriptor = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0)
        return ReadResult::kFailed;
    // The file that was opened is the one that was judged (not one swapped in since).
    struct stat opened;
    ReadResult result = ReadResult::kEmpty;
    if (::fstat(descriptor, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino ||
        DistrustOf(opened, path)) {
        result = ReadResult::kFailed;
    } else if (opened.st_size > 0) {
        text.assign(static_cast<size_t>(opened.st_size), '\0');
        size_t done = 0;
        result = ReadResult::kRead;
        while (done < text.size()) {
            const ssize_t got = ::read(descriptor, text.data() + done, text.size() - done);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                result = ReadResult::kFailed;
                break;
            }
            done += size_t(got);
        }
    }
    ::close(descriptor);
    if (result != ReadResult::kRead)
        text.clear();
    return result;
}

bool ParseQuietly(json::Object& object, const std::string& text)
{
    try {
        ReadJsonObject(object, text);
        return true;
    } catch (const json::Exception&) {
        return false;
    }
}

void KeepUnreadableText(const std::string& path, const std::string& text)
{
    const std::string badPath = path + kDatabaseBadSuffix;
    if (WritePrivateFile(badPath, text))
        LogAndPrint(kAgentErrorsLogFile, 0, "Unreadable database text kept in \"%s\"\n", badPath.c_str());
    else
        LogAndPrint(kAgentErrorsLogFile, 0, "Could not keep the unreadable database text in \"%s\": %s\n",
                    badPath.c_str(), std::strerror(errno));
}

// Stored types that the agent writes but does not restore: initialisation makes their
// nodes afresh at every start, so an entry of theirs is no unreadable text.
bool IsRecreatedAtStart(const std::string& typeName)
{
    for (const RootCollectionInfo& collection : kRootCollections) {
        if (!collection.stored && Vantrell::String::EqualI(collection.typeName, typeName.c_str()))
            return true;
    }
    return false;
}

// ---- Load

struct DatabaseLoader {
    std::vector<Scoped<UriNode>> games;
    std::vector<Scoped<CompositeResource>> composites;
    std::vector<ResourceDatabase::PendingTaskLoad> pendingTasks;
};

enum class EntryResult { kLoaded, kNoResource, kUnreadable };

void InsertLinks(ResourceDatabase& database, const json::Array& links, UriNode* node)
{
    for (const json::UnknownElement& link : links) {
        const std::string text = link.IsString() ? link.AsString().Value() : std::string();
        database.Insert(UriKey(text, true), node);
    }
}

EntryResult LoadEntry(ResourceDatabase& database, DatabaseLoader& loader, const std::string& name,
                      const json::UnknownElement& value)
{
    static const json::Object kNoObject;
    static const json::Array kNoArray;
    const json::Object& entry = value.IsObject() ? value.AsObject() : kNoObject;
    const auto resourceMember = entry.Find("resource");
    const auto linksMember = entry.Find("links");
    const bool hasResource = resourceMember != entry.End() && resourceMember->element.IsObject();
    const json::Object& resource = hasResource ? resourceMember->element.AsObject() : kNoObject;
    const json::Array& links =
        linksMember != entry.End() && linksMember->element.IsArray() ? linksMember->element.AsArray() : kNoArray;

    // An empty resource object is what a task that had finished leaves behind.
    if (hasResource && resource.Empty())
        return EntryResult::kNoResource;
    if (resource.Size() != 1) {
        LogAndPrint(kAgentErrorsLogFile, 0, "Database entry \"%s\" skipped: its resource has %zu members\n",
                    name.c_str(), resource.Size());
        return EntryResult::kUnreadable;
    }
    const json::Object::Member& stored = *resource.Begin();
    const UriKey key(name, false);

    if (stored.name == kAsyncTaskTypeName) {
        const Scoped<UriNode> node(new AsyncTaskResource(key, nullptr));
        loader.pendingTasks.emplace_back(node, stored.element);
        InsertLinks(database, links, node.get());
        return EntryResult::kLoaded;
    }

    Scoped<UriNode> node(ResourceDatabase::CreateNode(stored.name.c_str(), key));
    if (!node && IsRecreatedAtStart(stored.name))
        return EntryResult::kNoResource;
    auto* composite = dynamic_cast<CompositeResource*>(node.get());
    if (!composite) {
        LogAndPrint(kAgentErrorsLogFile, 0, "Database entry \"%s\" skipped: unknown resource type \"%s\"\n",
                    name.c_str(), stored.name.c_str());
        return EntryResult::kUnreadable;
    }
    composite->Load(stored.element);
    if (Vantrell::String::EqualI(stored.name.c_str(), "game"))
        loader.games.push_back(node);
    if (composite->GetChildCount() > 0)
        loader.composites.emplace_back(composite);
    InsertLinks(database, links, node.get());
    return EntryResult::kLoaded;
}

// Fills every restored composite's child entries with the nodes registered under its key
// / the entry's name; runs under the database mutex before any other thread uses the tree.
void LinkChildren(ResourceDatabase& database, DatabaseLoader& loader)
{
    for (const Scoped<CompositeResource>& composite : loader.composites) {
        const UriKey parentKey = composite->GetKey();
        for (const UriKey& childName : composite->GetChildNames()) {
            const Scoped<UriNode> found = database.Find(parentKey / childName);
            composite->GetOrCreateChildSlot(childName) = dynamic_cast<Resource*>(found.get());
        }
    }
}

} // namespace

// ---- Interface

void SetDatabaseSaveHook(DatabaseSaveHook hook, void* context)
{
    g_saveHookContext.store(context);
    g_saveHook.store(hook);
}

void SetGameSessionRestorer(GameSessionRestorer restorer) { g_gameSessionRestorer.store(restorer); }


ResourceDatabase* ResourceDatabase::Open(const char* path, bool save, bool file, bool load)
{
    // The factory table; registering again only replaces the same rows.
    RegisterStoredNodeTypes();
    const std::string chosen = path && *path ? std::string(path) : GetDataFolder() + kDatabaseFileName;
    ResourceDatabase* database = CreateInstance(chosen);
    database->SetSaveEnabled(save);
    database->SetFileEnabled(file);
    database->SetLoadEnabled(load);
    database->Load();
    return database;
}

void ResourceDatabase::Load()
{
    if (!IsLoadEnabled() || !IsFileEnabled())
        return;
    const std::string path = ResolveOnDisk(GetPath());
    struct stat folder;
    if (::stat(FolderOf(path).c_str(), &folder) == 0 && (folder.st_mode & (S_IWGRP | S_IWOTH)))
        LogAndPrint(kAgentErrorsLogFile, 0,
                    "Warning: the data folder \"%s\" may be written by other users; its files are checked before "
                    "they are trusted.\n",
                    FolderOf(path).c_str());

    // The file at the path, else the complete text of an interrupted save, else the save
    // before it.
    json::Object document;
    std::string text;
    std::string source;
    std::string unreadable;
    std::string mainText;
    if (ReadDatabaseText(path, mainText) == ReadResult::kRead) {
        if (ParseDatabaseJson(document, mainText)) {
            text.swap(mainText);
            source = path;
        } else {
            unreadable = mainText;
        }
    }
    if (source.empty()) {
        for (const char* suffix : {kDatabaseNewSuffix, kDatabaseOldSuffix}) {
            const std::string sibling = path + suffix;
            std::string siblingText;
            if (ReadDatabaseText(sibling, siblingText) == ReadResult::kRead && ParseQuietly(document, siblingText)) {
                text.swap(siblingText);
                source = sibling;
                break;
            }
        }
    }
    if (!unreadable.empty())
        KeepUnreadableText(path, unreadable);
    if (source.empty())
        return;
    if (source != path) {
        if (::rename(source.c_str(), path.c_str()) == 0 && SyncFolder(path))
            LogAndPrint(kAgentLogFile, 0, "Database restored from \"%s\"\n", source.c_str());
        else
            LogAndPrint(kAgentErrorsLogFile, 0, "Database loaded from \"%s\", which could not be moved to \"%s\"\n",
                        source.c_str(), path.c_str());
    }

    bool skipped = false;
    {
        // No database mutex around the load: node code takes its own mutexes first and the
        // database's inside them (each Insert takes it by itself), and nothing else uses the
        // tree before the start-up load has ended.
        DatabaseLoader loader;
        for (const json::Object::Member& member : document) {
            try {
                if (LoadEntry(*this, loader, member.name, member.element) == EntryResult::kUnreadable)
                    skipped = true;
            } catch (const std::exception&) {
                LogAndPrint(kAgentErrorsLogFile, 0, "Database parse failure\n");
                skipped = true;
            }
        }
        LinkChildren(*this, loader);

        const GameSessionRestorer restorer = g_gameSessionRestorer.load();
        const Scoped<UriNode> sessions = Find(UriKey("/gamesession"));
        if (restorer && sessions) {
            for (const Scoped<UriNode>& game : loader.games)
                restorer(sessions.get(), game.get());
        }
        std::swap(PendingTaskLoads(), loader.pendingTasks);
    }
    // The nodes of the skipped entries are gone from the next save: keep their text, unless
    // the unreadable file at the path was kept already.
    if (skipped && unreadable.empty())
        KeepUnreadableText(path, text);
}

void ResourceDatabase::RestorePendingTasks()
{
    const Scoped<AgentRootResource> agentRoot = FindAgentRoot();
    std::vector<PendingTaskLoad> pending;
    pending.swap(PendingTaskLoads());
    for (PendingTaskLoad& load : pending) {
        auto* task = dynamic_cast<AsyncTaskResource*>(load.first.get());
        const std::string uri = load.first->GetKey().GetText();
        if (task && agentRoot && agentRoot->RegisterRestoredClients(uri) && task->Load(load.second))
            continue;
        if (task) {
            task->RemoveFromParent();
            // Every key: a node without its task must neither be served nor saved.
            task->RemoveFromDatabase();
        } else {
            Remove(load.first->GetKey());
        }
    }
}

namespace {

// The keys already written, by hash: open addressing over a table of at least twice the
// expected count. Hash 0 (an unset key) marks a free slot and is kept apart.
class KeySet {
public:
    explicit KeySet(size_t expected)
    {
        size_t size = 16;
        while (size < expected * 2)
            size *= 2;
        slots_.assign(size, 0);
    }
    bool Contains(uint64_t hash) const
    {
        if (hash == 0)
            return hasZero_;
        for (size_t i = Start(hash);; i = (i + 1) & (slots_.size() - 1)) {
            if (slots_[i] == hash)
                return true;
            if (slots_[i] == 0)
                return false;
        }
    }
    void Insert(uint64_t hash)
    {
        if (hash == 0) {
            hasZero_ = true;
            return;
        }
        if ((count_ + 1) * 2 > slots_.size())
            Grow();
        for (size_t i = Start(hash);; i = (i + 1) & (slots_.size() - 1)) {
            if (slots_[i] == hash)
                return;
            if (slots_[i] == 0) {
                slots_[i] = hash;
                ++count_;
                return;
            }
        }
    }

private:
    // The hashes are spread already; the multiply mixes their low bits once more.
    size_t Start(uint64_t hash) const
    {
        return size_t((hash * 0x9E3779B97F4A7C15ull) >> 32) & (slots_.size() - 1);
    }
    void Grow()
    {
        std::vector<uint64_t> old(slots_.size() * 2, 0);
        old.swap(slots_);
        count_ = 0;
        for (uint64_t hash : old)
            if (hash != 0)
                Insert(hash);
    }

    std::vector<uint64_t> slots_;
    size_t count_ = 0;
    bool hasZero_ = false;
};

// The sizes of the last save's text and of its key texts: the next one reserves them at
// once instead of growing its buffers step by step.
std::atomic<size_t> g_lastSaveSize{0};
std::atomic<size_t> g_lastKeyTextsSize{0};

} // namespace

std::string SerializeDatabase(ResourceDatabase& database)
{
    // The entries with every key text in one string, reserved at the last save's size, and
    // the keys of the node at hand, reused from node to node.
    std::vector<ResourceDatabase::KeyedNode> entries;
    std::string keyTexts;
    keyTexts.reserve(g_lastKeyTextsSize.load(std::memory_order_relaxed));
    database.CopyEntries(entries, keyTexts);
    g_lastKeyTextsSize.store(keyTexts.size(), std::memory_order_relaxed);
    std::vector<UriKey> links;
    // The further keys of the nodes written so far: an entry under one of them is that node
    // again. Only nodes with links besides their entry's key add any, so the set stays small
    // and cached (each entry's own key comes once, as the map holds each key once).
    KeySet visited(16);
    std::string text;
    const size_t lastSize = g_lastSaveSize.load(std::memory_order_relaxed);
    text.reserve(lastSize + lastSize / 8);
    // Each entry's value is built, written and freed in turn: the document is never held as
    // one tree of every node. The entry's own object is written member by member around the
    // node's value, which reuses one object, and its links, written straight from the keys.
    json::ObjectWriter writer(text);
    json::Object resource;
    // The walk goes in key order, which scatters the nodes in memory: each node is fetched
    // a few entries ahead, and released as soon as it is written, while it is still cached.
    constexpr size_t kFetchAhead = 8;
    constexpr size_t kFetchLines = 8; // a node's keys, links and its own first members
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i + kFetchAhead < entries.size()) {
            const char* ahead = reinterpret_cast<const char*>(entries[i + kFetchAhead].node.get());
            for (size_t line = 0; line < kFetchLines; ++line)
                __builtin_prefetch(ahead + line * 64);
        }
        ResourceDatabase::KeyedNode& entry = entries[i];
        const Scoped<UriNode> node = std::move(entry.node);
        if (visited.Contains(entry.hash))
            continue;
        const std::string_view keyText = std::string_view(keyTexts).substr(entry.textStart, entry.textSize);
        const UriNode::SaveKeys keys = node->GetSaveKeys(entry.hash, keyText, links);
        if (!keys.mainPersistent)
            continue;

        // Names are unique: the map holds each key once, and a node seen under another key
        // is skipped above.
        writer.BeginObject(keyText);
        if (typeid(*node) == typeid(CompositeResource)) {
            // A plain collection's names go straight into the text: the bytes of its
            // Serialize, without an array of every name in between.
            writer.BeginObject("resource");
            static_cast<CompositeResource&>(*node).WriteSerialized(writer);
            writer.EndObject();
        } else {
            resource.Clear();
            node->Serialize(resource);
            writer.Member("resource", resource);
        }
        writer.BeginArray("links");
        if (keys.onlyKnown && keys.knownPersistent)
            writer.ArrayString(keyText);
        for (const UriKey& link : links) {
            if (link.IsPersistent())
                writer.ArrayString(link.GetText());
            visited.Insert(link.GetHash());
        }
        writer.EndArray();
        writer.EndObject();
    }
    writer.Finish();
    g_lastSaveSize.store(text.size(), std::memory_order_relaxed);
    return text;
}

namespace {

bool SaveDatabase(ResourceDatabase& database)
{
    if (!database.IsSaveEnabled())
        return false;
    const std::string text = SerializeDatabase(database);
    if (!database.IsFileEnabled()) {
        LogAndPrint(kAgentLogFile, 0, "Serialized Database:\n-------------------------------------------\n\n%s\n",
                    text.c_str());
        return true;
    }
    return WriteDatabaseFile(ResolveOnDisk(database.GetPath()), text);
}

} // namespace

bool SaveResourceDatabase()
{
    ResourceDatabase* database = ResourceDatabase::Instance();
    return database && SaveDatabase(*database);
}

void ResourceDatabase::Save() { SaveDatabase(*this); }

void ResourceDatabase::Shutdown()
{
    if (ResourceDatabase* database = Instance()) {
        database->AbortAll(true);
        ConcurrencyGuard::WaitForIdle();
        // The tasks just cancelled end on their own threads; the database outlives them
        // unless one overruns the bound (which is logged).
        IAsyncTask::WaitForCancelledTasks(kShutdownTaskWaitMs);
        database->Save();
    }
    DestroyInstance();
}

} // namespace Agent
