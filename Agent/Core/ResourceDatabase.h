#pragma once
// The resource database: the process-wide registry of the resource tree (URI key to node),
// the dispatch of API requests into it, the client registry, and the state of the database
// file "agent.db" (whose load, save and shutdown live in ResourceDatabaseFile.cpp).
//
// Each entry holds one reference to its node, and the node's link for that key a second
// one, so a node lives while it is registered under any key. The database mutex guards the
// entries only: Insert, Remove and Swap change the map under it and call the node
// (AddLink, RemoveLink) after releasing it, so node code never runs under the database
// mutex and nodes may call into the database while they hold their own mutexes.
#include "Agent/Core/ResourceNode.h"
#include "Agent/Core/Scoped.h"
#include "Agent/Core/UriKey.h"
#include "Packages/Json/Json.h"
#include "System/Lock.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Agent {

struct AgentRequest;
struct AgentResponse;
class ClientRegistry;

class ResourceDatabase {
public:
    // The instance; null before Open and after Shutdown.
    static ResourceDatabase* Instance();

    // A holder (with its own reference) of the node registered under exactly this key,
    // compared by hash; empty when there is none.
    Scoped<UriNode> Find(const UriKey& key);
    // Find for each of `count` keys into found[0..count), under one hold of the mutex.
    void FindEach(const UriKey* keys, size_t count, Scoped<UriNode>* found);
    // Registers the node under the key; false, changing nothing, when the key is taken.
    bool Insert(const UriKey& key, UriNode* node);
    // Drops the key's registration (nothing when it has none). The node's last reference
    // may go with it.
    void Remove(const UriKey& key);
    // Registers the node under the key in place of whatever node was there (an insert when
    // there was none). A null node removes the key.
    void Swap(const UriKey& key, UriNode* node);
    // At shutdown: every task node is aborted with keep set, and the nodes whose type has
    // an abort handler (the agent root's self-update) are handed to it.
    void AbortAll(bool atShutdown);

    // The client registry, with its read lock (write false) or write lock (write true)
    // taken; UnlockClients(write) gives the same lock back. ClientRegistryLock is the scope
    // guard over this pair.
    ClientRegistry& LockClients(bool write);
    void UnlockClients(bool write);

    // ---- Database file (ResourceDatabaseFile.cpp)

    // Creates the instance on the first call (a null or empty path: the data folder's
    // "agent.db"), sets the three flags and loads the file.
    static ResourceDatabase* Open(const char* path, bool save, bool file, bool load);
    void Load();
    void Save();
    void RestorePendingTasks();
    // Aborts the tasks, waits for the long operations, saves, and destroys the instance.
    static void Shutdown();

    // ---- Instance

    // Creates and publishes the instance when there is none; answers the instance.
    static ResourceDatabase* CreateInstance(const std::string& path);
    // Destroys the instance: closing is set, every entry is removed without re-keying any
    // node, then the instance is no longer published.
    static void DestroyInstance();

    // ---- For the database file

    struct Entry {
        UriKey key;
        Scoped<UriNode> node;
    };
    // Every entry (key with its persist flag, and a reference to the node) in map order,
    // copied under the mutex.
    std::vector<Entry> CopyEntries();
    // The same in the form the save walks: each entry's key hash and node, its key text at
    // [textStart, textStart + textSize) of `texts`, which holds every key text end to end
    // (one buffer for the save instead of one string per key). Both are replaced.
    struct KeyedNode {
        uint64_t hash;
        size_t textStart;
        size_t textSize;
        Scoped<UriNode> node;
    };
    void CopyEntries(std::vector<KeyedNode>& entries, std::string& texts);
    size_t GetEntryCount();
    // The database mutex (recursive). It is taken after a node's mutexes, never before
    // them.
    Vantrell::Lock::Mutex& GetMutex() { return mutex_; }

    bool IsClosing() const { return closing_.load(); }
    bool IsSaveEnabled() const { return saveEnabled_.load(); }
    bool IsLoadEnabled() const { return loadEnabled_.load(); }
    bool IsFileEnabled() const { return fileEnabled_.load(); }
    void SetSaveEnabled(bool enabled) { saveEnabled_.store(enabled); }
    void SetLoadEnabled(bool enabled) { loadEnabled_.store(enabled); }
    void SetFileEnabled(bool enabled) { fileEnabled_.store(enabled); }
    const std::string& GetPath() const { return path_; }

    // Task nodes read by the load, restored by RestorePendingTasks: the node and a copy of
    // its stored "async_task" value.
    using PendingTaskLoad = std::pair<Scoped<UriNode>, json::UnknownElement>;
    std::vector<PendingTaskLoad>& PendingTaskLoads() { return pendingTaskLoads_; }

    // ---- Node factory: stored type name to node class

    using NodeFactory = UriNode* (*)(const UriKey& key);
    // Registers (or replaces) the factory of a type name. Type names are matched ignoring
    // case unless exactCase is set. "composite" and "root" are registered from the start.
    static void RegisterNodeFactory(const char* typeName, NodeFactory factory, bool exactCase = false);
    // A new node (count 0) of the type, built on the key; null for an unknown type name.
    static UriNode* CreateNode(const char* typeName, const UriKey& key);

    // ---- Shutdown abort handlers

    // Called by AbortAll at shutdown for a node of that exact type name (the agent root
    // cancels its self-update). Task nodes ("async_task") are aborted with keep set without
    // a handler.
    using AbortHandler = void (*)(UriNode* node);
    static void RegisterAbortHandler(const char* typeName, AbortHandler handler);

    ResourceDatabase(const ResourceDatabase&) = delete;
    ResourceDatabase& operator=(const ResourceDatabase&) = delete;

private:
    explicit ResourceDatabase(std::string path);
    ~ResourceDatabase();

    std::atomic<bool> closing_{false};
    std::atomic<bool> saveEnabled_{true};
    std::atomic<bool> loadEnabled_{true};
    std::atomic<bool> fileEnabled_{true};
    std::string path_;
    std::map<UriKey, Scoped<UriNode>> entries_;
    // The map's entries in its order, key texts end to end, as the save copies them: built
    // by the first save after the map changed, so saving an unchanged map copies two blocks
    // instead of walking it. The nodes stay alive through the map's references, since every
    // change of the map drops the copy (entriesChanged_). Guarded by the mutex.
    struct FlatEntry {
        uint64_t hash;
        size_t textStart;
        size_t textSize;
        UriNode* node;
    };
    std::vector<FlatEntry> flatEntries_;
    std::string flatTexts_;
    bool entriesChanged_ = true;
    std::unique_ptr<ClientRegistry> clients_;
    Vantrell::Lock::Mutex mutex_;
    std::vector<PendingTaskLoad> pendingTaskLoads_;
};

// Hands a request to the node registered under its path: 0 when a node handled it, -1
// when there is none (status 404) or the method code is unknown (the response untouched).
int32_t DispatchRequest(AgentRequest* request, AgentResponse* response);

// The method's name for the logs: "GET", "POST", "PUT", "DELETE", "PATCH", "UNKNOWN VERB".
const char* MethodName(int32_t method);

} // namespace Agent
