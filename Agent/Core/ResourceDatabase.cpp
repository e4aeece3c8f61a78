/*
 * Maps URI keys to reference-counted nodes and routes requests to them: DispatchRequest finds the
 * node of the path and calls its handler for the method. Insert, Remove and Swap change the map
 * under the database mutex but call the nodes only after releasing it, so node code can come back
 * into the database. CreateInstance publishes the one instance, and DestroyInstance empties the
 * map before deleting it. Node factories and abort handlers sit in process-wide tables with a
 * mutex of their own, independent of the instance.
 */
#include "Agent/Core/ResourceDatabase.h"

#include "Agent/Core/AgentEvents.h"
#include "Agent/Core/AgentLog.h"
#include "Agent/Core/AgentRequest.h"
#include "Agent/Core/ClientRegistry.h"
#include "System/Strings.h"

#include <cstring>
#include <set>
#include <string_view>

namespace Agent {

namespace {

// Holds the mutex for a scope, early returns included. A copy would unlock it a second time, so
// copying is disabled.
class MutexHold {
public:
    explicit MutexHold(Vantrell::Lock::Mutex* mutex) : mutex_(mutex) { Vantrell::Lock::MutexLock(mutex_); }
    ~MutexHold() { Vantrell::Lock::MutexUnlock(mutex_); }
    MutexHold(const MutexHold&) = delete;
    MutexHold& operator=(const MutexHold&) = delete;

private:
    Vantrell::Lock::Mutex* mutex_;
};

Vantrell::Lock::Mutex* NewMutex()
{
    auto* mutex = new Vantrell::Lock::Mutex;
    Vantrell::Lock::MutexInit(mutex);
    return mutex;
}

// Guards the publication of the instance.
Vantrell::Lock::Mutex* InstanceMutex()
{
    // Made on first use and not freed, so it stays usable while static objects are destroyed at
    // exit.
    static Vantrell::Lock::Mutex* mutex = NewMutex();
    return mutex;
}

std::atomic<ResourceDatabase*> g_instance{nullptr};

// ---- Process-wide tables of type names: the node factories and the shutdown handlers.

struct FactoryEntry {
    std::string typeName;
    ResourceDatabase::NodeFactory factory;
    bool exactCase;
};

struct TypeTables {
    Vantrell::Lock::Mutex* mutex = NewMutex();
    std::vector<FactoryEntry> factories;
    std::vector<std::pair<std::string, ResourceDatabase::AbortHandler>> abortHandlers;
};

UriNode* CreateComposite(const UriKey& key) { return new CompositeResource(key); }
UriNode* CreateRoot(const UriKey& key) { return new RootResource(key); }

TypeTables& Tables()
{
    // The initializer runs once, even with several threads arriving together, so the two built-in
    // types are in the table before another registration can be added.
    static TypeTables* tables = [] {
        auto* created = new TypeTables;
        created->factories.push_back({"composite", &CreateComposite, false});
        created->factories.push_back({"root", &CreateRoot, false});
        return created;
    }();
    return *tables;
}

// The client's token as it appears in reply bodies: 32 hexadecimal digits.
std::string TokenHex(const uint8_t* token)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(kClientTokenSize * 2);
    for (size_t i = 0; i < kClientTokenSize; ++i) {
        // The high half comes first: 0xA7 becomes "A7".
        text += digits[token[i] >> 4];
        text += digits[token[i] & 0x0F];
    }
    return text;
}

// The reply body as it goes to the log: the client's own token (which "/agent" hands out
// in its reply) is replaced, so no token reaches a log file.
std::string BodyForLog(const AgentRequest& request, const AgentResponse& response)
{
    std::string text(ResponseBodyText(response));
    static const uint8_t zero[kClientTokenSize] = {};
    // A text shorter than the token's digits cannot contain it, which saves the lower-case copy.
    if (std::memcmp(request.clientToken, zero, kClientTokenSize) == 0 || text.size() < kClientTokenSize * 2)
        return text;
    // Searched in a lower-case copy (the same positions), so a long body costs one pass.
    const auto lower = [](std::string value) {
        for (char& c : value)
            c = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
        return value;
    };
    const std::string token = lower(TokenHex(request.clientToken));
    const std::string folded = lower(text);
    size_t at = folded.find(token);
    if (at == std::string::npos)
        return text;
    std::string out;
    out.reserve(text.size());
    // `done` is the end of what has been handled. For "id=", 32 digits and ";" the match is at 3:
    // "id=" is copied, the mark added, `done` becomes 35 and the rest is ";". The pieces come from
    // the original text, so its case is kept.
    size_t done = 0;
    for (; at != std::string::npos; at = folded.find(token, done)) {
        out.append(text, done, at - done);
        out += "(token)";
        done = at + token.size();
    }
    out.append(text, done, std::string::npos);
    return out;
}

} // namespace

const char* MethodName(int32_t method)
{
    switch (method) {
    case kMethodGet: return "GET";
    case kMethodPost: return "POST";
    case kMethodPut: return "PUT";
    case kMethodDelete: return "DELETE";
    case kMethodPatch: return "PATCH";
    // Unknown codes get a text too, so the result can go straight into a log format.
    default: return "UNKNOWN VERB";
    }
}

// ---- Instance

ResourceDatabase::ResourceDatabase(std::string path) : path_(std::move(path)), clients_(new ClientRegistry)
{
    Vantrell::Lock::MutexInit(&mutex_);
}

ResourceDatabase::~ResourceDatabase()
{
    // Emptied by hand because the members' own destructors would run only after this body, when
    // the mutex is already destroyed.
    pendingTaskLoads_.clear();
    clients_.reset();
    entries_.clear();
    Vantrell::Lock::MutexDestroy(&mutex_);
}

// Takes no lock: the acquire here pairs with the release in CreateInstance, so a thread that sees
// the pointer also sees the finished object.
ResourceDatabase* ResourceDatabase::Instance() { return g_instance.load(std::memory_order_acquire); }

ResourceDatabase* ResourceDatabase::CreateInstance(const std::string& path)
{
    MutexHold hold(InstanceMutex());
    ResourceDatabase* database = g_instance.load();
    // Later calls return the existing instance and ignore their path.
    if (!database) {
        database = new ResourceDatabase(path);
        g_instance.store(database, std::memory_order_release);
    }
    return database;
}

void ResourceDatabase::DestroyInstance()
{
    MutexHold hold(InstanceMutex());
    ResourceDatabase* database = g_instance.load();
    if (!database)
        return;
    // The nodes are called outside the database mutex: closing is set under it, then each
    // key is removed on its own. Removals may take further keys with them (a composite's
    // children), and node code may still register some, so this runs until the map is empty.
    for (;;) {
        std::vector<UriKey> keys;
        {
            MutexHold lock(&database->mutex_);
            // Set under the same mutex under which Remove reads it, so removals from here on know
            // that the database is closing.
            database->closing_.store(true);
            for (const auto& entry : database->entries_)
                keys.push_back(entry.first);
        }
        if (keys.empty())
            break;
        // A key that went with an earlier one in this list is no problem: Remove returns when it
        // finds no entry.
        for (const UriKey& key : keys)
            database->Remove(key);
    }
    // Until here Instance still returns the database, so node code called by the removals can
    // reach it. The pointer is cleared before the object is deleted.
    g_instance.store(nullptr, std::memory_order_release);
    delete database;
}

// ---- Registry

Scoped<UriNode> ResourceDatabase::Find(const UriKey& key)
{
    MutexHold lock(&mutex_);
    const auto entry = entries_.find(key);
    if (entry == entries_.end())
        return {};
    // The copy takes its own reference while the mutex is held, so the node outlives a removal
    // that follows at once.
    return entry->second;
}

void ResourceDatabase::FindEach(const UriKey* keys, size_t count, Scoped<UriNode>* found)
{
    // One lock covers the whole list, so the results belong to the same state of the map. Keys
    // without an entry give an empty holder, and `found` needs room for `count` of them.
    MutexHold lock(&mutex_);
    for (size_t i = 0; i < count; ++i) {
        const auto entry = entries_.find(keys[i]);
        found[i] = entry == entries_.end() ? Scoped<UriNode>() : entry->second;
    }
}

bool ResourceDatabase::Insert(const UriKey& key, UriNode* node)
{
    Scoped<UriNode> keep;
    {
        MutexHold lock(&mutex_);
        LogAndPrint(kAgentLogFile, 0, "Database Insert: %s\n", key.c_str());
        // An existing entry is not replaced; that is what Swap is for.
        if (!node || entries_.count(key) != 0)
            return false;
        entries_.emplace(key, Scoped<UriNode>(node));
        entriesChanged_ = true;
        keep = node; // the entry's reference may go with a concurrent Remove
    }
    // The entry is already in the map, so a lookup made from within AddLink can find the node.
    node->AddLink(key);
    if (key.IsPersistent())
        RequestDatabaseFlush(); // the stored tree changed
    return true;
}

void ResourceDatabase::Remove(const UriKey& key)
{
    Scoped<UriNode> node;
    bool rekey = true;
    {
        MutexHold lock(&mutex_);
        const auto entry = entries_.find(key);
        if (entry == entries_.end())
            return;
        LogAndPrint(kAgentLogFile, 0, "Database Remove: %s\n", key.c_str());
        // This reference keeps the node alive past the erase, so that it can be unlinked after the
        // mutex is released.
        node = entry->second;
        entries_.erase(entry);
        entriesChanged_ = true;
        // While closing, the node is told not to rekey and no flush is requested, so taking the
        // tree down does not count as a change to be stored.
        rekey = !closing_.load();
    }
    node->RemoveLink(key, rekey);
    // If this was the last reference, the node is destroyed here, outside the mutex.
    node.Reset();
    if (rekey && key.IsPersistent())
        RequestDatabaseFlush();
}

void ResourceDatabase::Swap(const UriKey& key, UriNode* node)
{
    if (!node) {
        Remove(key);
        return;
    }
    // Keeps the node alive for AddLink below, even if another thread removes the new entry as soon
    // as the mutex is free.
    const Scoped<UriNode> keep(node);
    Scoped<UriNode> old;
    {
        MutexHold lock(&mutex_);
        LogAndPrint(kAgentLogFile, 0, "Database Swap: %s\n", key.c_str());
        const auto entry = entries_.find(key);
        if (entry != entries_.end()) {
            // Taking over the old reference first means that the assignment below cannot destroy
            // the old node under the mutex.
            old = entry->second;
            entry->second = node;
        } else {
            entries_.emplace(key, Scoped<UriNode>(node));
        }
        entriesChanged_ = true;
    }
    // The same node under the same key keeps its link: unlinking it first would make it
    // drop its children as if it had left the tree.
    if (key.IsPersistent())
        RequestDatabaseFlush();
    if (old == node)
        return;
    // The old node gives up the key before the new one receives it.
    if (old)
        old->RemoveLink(key, true);
    node->AddLink(key);
}

// Works on copies of the nodes and handlers, each taken under its own mutex, and calls them with
// neither held, so an abort may change the database. Nodes inserted after the copy are not
// reached.
void ResourceDatabase::AbortAll(bool atShutdown)
{
    std::vector<Scoped<UriNode>> nodes;
    {
        MutexHold lock(&mutex_);
        nodes.reserve(entries_.size());
        for (const auto& entry : entries_)
            nodes.push_back(entry.second);
    }
    std::vector<std::pair<std::string, AbortHandler>> handlers;
    {
        TypeTables& tables = Tables();
        MutexHold lock(tables.mutex);
        handlers = tables.abortHandlers;
    }
    std::set<UriNode*> done; // a node under several keys is aborted once
    for (const Scoped<UriNode>& node : nodes) {
        if (!done.insert(node.get()).second)
            continue;
        const std::string typeName = node->GetTypeName();
        // Tasks are aborted on each call. Other types are touched only at shutdown, and only if a
        // handler is registered under exactly their type name.
        if (typeName == "async_task") {
            node->Abort(true);
            continue;
        }
        if (!atShutdown)
            continue;
        for (const auto& handler : handlers) {
            if (handler.first == typeName) {
                handler.second(node.get());
                break;
            }
        }
    }
}

std::vector<ResourceDatabase::Entry> ResourceDatabase::CopyEntries()
{
    MutexHold lock(&mutex_);
    std::vector<Entry> copy;
    copy.reserve(entries_.size());
    for (const auto& entry : entries_)
        copy.push_back({entry.first, entry.second});
    return copy;
}

void ResourceDatabase::CopyEntries(std::vector<KeyedNode>& entries, std::string& texts)
{
    // Done before locking, because dropping the caller's old references may destroy nodes.
    entries.clear();
    MutexHold lock(&mutex_);
    // The flat copy is rebuilt only after a change. Its node pointers hold no reference: they stay
    // valid because the map holds one for as long as the flag is clear. Code that changes entries_
    // must therefore set the flag, as Insert, Remove and Swap do.
    if (entriesChanged_) {
        flatEntries_.clear();
        flatTexts_.clear();
        flatEntries_.reserve(entries_.size());
        for (const auto& entry : entries_) {
            const std::string& text = entry.first.GetText();
            // The texts lie end to end without separators: "/a" and "/agent" give "/a/agent" with
            // starts 0 and 2 and sizes 2 and 6.
            flatEntries_.push_back({entry.first.GetHash(), flatTexts_.size(), text.size(), entry.second.get()});
            flatTexts_ += text;
        }
        entriesChanged_ = false;
    }
    texts.assign(flatTexts_);
    // The references are taken with each node fetched a few ahead: an atomic increment on a
    // node not yet cached would hold up the copy at every entry.
    entries.reserve(flatEntries_.size());
    constexpr size_t kFetchAhead = 8;
    for (size_t i = 0; i < flatEntries_.size(); ++i) {
        // With 10 entries only the first two rounds fetch ahead, for entries 8 and 9; the check
        // keeps the index inside the vector.
        if (i + kFetchAhead < flatEntries_.size())
            __builtin_prefetch(flatEntries_[i + kFetchAhead].node, 1);
        const FlatEntry& flat = flatEntries_[i];
        // The reference is taken while the mutex is still held, so the caller can use the node
        // after the call.
        entries.push_back({flat.hash, flat.textStart, flat.textSize, Scoped<UriNode>(flat.node)});
    }
}

size_t ResourceDatabase::GetEntryCount()
{
    MutexHold lock(&mutex_);
    return entries_.size();
}

// ---- Client registry

ClientRegistry& ResourceDatabase::LockClients(bool write)
{
    // The lock is still held on return. The caller has to end it with UnlockClients and the same
    // `write` value, and must not use the reference after that.
    clients_->Lock(write);
    return *clients_;
}

void ResourceDatabase::UnlockClients(bool write) { clients_->Unlock(write); }

// ---- Type tables

void ResourceDatabase::RegisterNodeFactory(const char* typeName, NodeFactory factory, bool exactCase)
{
    if (!typeName || !factory)
        return;
    TypeTables& tables = Tables();
    MutexHold lock(tables.mutex);
    for (FactoryEntry& entry : tables.factories) {
        // A name registered before, in the same spelling, is replaced where it stands. Its place
        // matters, since CreateNode takes the first entry that matches.
        if (entry.typeName == typeName) {
            entry.factory = factory;
            entry.exactCase = exactCase;
            return;
        }
    }
    tables.factories.push_back({typeName, factory, exactCase});
}

// The node is only created, not entered in the database. An unknown type gives null.
UriNode* ResourceDatabase::CreateNode(const char* typeName, const UriKey& key)
{
    if (!typeName)
        return nullptr;
    NodeFactory factory = nullptr;
    {
        TypeTables& tables = Tables();
        MutexHold lock(tables.mutex);
        for (const FactoryEntry& entry : tables.factories) {
            const bool match = entry.exactCase ? entry.typeName == typeName
                                               : Vantrell::String::EqualI(entry.typeName.c_str(), typeName);
            if (match) {
                factory = entry.factory;
                break;
            }
        }
    }
    // Called after the table's mutex is released, so a factory can use the tables itself.
    return factory ? factory(key) : nullptr;
}

void ResourceDatabase::RegisterAbortHandler(const char* typeName, AbortHandler handler)
{
    if (!typeName || !handler)
        return;
    TypeTables& tables = Tables();
    MutexHold lock(tables.mutex);
    // Each name has at most one handler: a later registration replaces the earlier one, and
    // AbortAll can stop at its first match.
    for (auto& entry : tables.abortHandlers) {
        if (entry.first == typeName) {
            entry.second = handler;
            return;
        }
    }
    tables.abortHandlers.emplace_back(typeName, handler);
}

// ---- Dispatch

int32_t DispatchRequest(AgentRequest* request, AgentResponse* response)
{
    if (!request || !response)
        return -1;
    // A null path is looked up as an empty text.
    const char* path = request->path ? request->path : "";
    ResourceDatabase* database = ResourceDatabase::Instance();
    // The holder keeps the node alive while its handler runs.
    const Scoped<UriNode> node = database ? database->Find(UriKey(path)) : Scoped<UriNode>();
    // A database that does not exist yet, or no longer, is answered like an unknown path.
    if (!node) {
        LogAndPrint(kAgentLogFile, 0, "Request Issued to non-existent Uri: %s - %s\n", MethodName(request->method),
                    path);
        response->status = 404;
        return -1;
    }
    switch (request->method) {
    case kMethodGet: node->HandleGet(request, response); break;
    case kMethodPatch: node->HandlePatch(request, response); break;
    case kMethodPut: node->HandlePut(request, response); break;
    case kMethodPost: node->HandlePost(request, response); break;
    case kMethodDelete: node->HandleDelete(request, response); break;
    default:
        LogAndPrint(kAgentLogFile, 0, "Unrecognized request type: %d\n", request->method);
        // The status is left as it was, so the caller has to supply one; the pipe dispatcher turns
        // a 0 into 500.
        return -1;
    }
    LogAndPrint(kAgentLogFile, 0, "Response: %d\n%s\n", response->status, BodyForLog(*request, *response).c_str());
    // Zero says that a handler ran, not that it succeeded: the outcome is in the response's
    // status.
    return 0;
}

} // namespace Agent
