#pragma once
// Nodes of the agent's URI resource tree.
//
// UriNode: the reference count, the keys and the link set (every key under which the
// resource database holds the node), and one virtual handler per verb. Resource: the
// default verbs, which turn a request into calls of the data hooks (GetData, PostData,
// DeleteData) and write the hooks' result object as the reply. CompositeResource: a
// resource with named children, each registered in the database under the parent's key /
// the child's name. BaseRootResource and RootResource: the top-level collections.
//
// Lock order: a node's mutex, then a composite's children mutex, then the resource
// database's mutex, parent before child. The database never calls a node while it holds
// its own mutex, and the verb handlers hold no lock while a hook runs.
#include "Agent/Core/Scoped.h"
#include "Agent/Core/UriKey.h"
#include "Packages/Json/Json.h"
#include "System/Lock.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace Agent {

struct AgentRequest;
struct AgentResponse;
class UriNode;
class Resource;

// What the data hooks learn of a request.
struct RequestContext {
    uint8_t token[16] = {};             // the client's token, zero without a request
    const json::Object* body = nullptr; // the parsed body, for POST only
};

// What the data hooks answer: the HTTP status and the object that becomes the body.
struct ResourceResult {
    int32_t status = 404;
    json::Object object;
};

// Sets the response's status and writes the body in the format that the response's header
// text asks for: a "mimetype" line with the value "JSON" writes the object's JSON text (the
// empty text without an object), "text" the empty text; without such a line the body is
// the empty text. Any other value leaves the body alone and turns a status below 400 into
// 406. The body buffer is grown through the response's reallocation function when it is
// too small. A null response is ignored.
void WriteReply(int32_t status, const json::Object* object, AgentResponse* response);
// WriteReply with {"error": code} (a number), or with no object when the code is 0.
void ErrorReply(int32_t status, AgentResponse* response, int32_t code);

// The error code of a POST body that is no JSON object (status 400).
inline constexpr int32_t kErrorBadRequestBody = 2311;

// The deferred deleter of released nodes (the resource garbage collector). It answers true
// when it took the node (and will destroy it on its own thread), false when the caller is
// to destroy it at once. Installed by the collector while it runs; null otherwise.
using NodeReleaseQueue = bool (*)(UriNode* node);
void SetNodeReleaseQueue(NodeReleaseQueue queue);
NodeReleaseQueue GetNodeReleaseQueue();

// Holds a node's mutex for a scope.
class NodeLock {
public:
    explicit NodeLock(Vantrell::Lock::Mutex& mutex) : mutex_(mutex) { Vantrell::Lock::MutexLock(&mutex_); }
    ~NodeLock() { Vantrell::Lock::MutexUnlock(&mutex_); }
    NodeLock(const NodeLock&) = delete;
    NodeLock& operator=(const NodeLock&) = delete;

private:
    Vantrell::Lock::Mutex& mutex_;
};

class UriNode {
public:
    // Count 0, name key = the key's name key, main key unset with the key's persist flag.
    explicit UriNode(const UriKey& key);
    UriNode(const UriNode&) = delete;
    UriNode& operator=(const UriNode&) = delete;

    // Called before the main key changes, with the old keys still in place.
    virtual void OnRename(const UriKey& newKey);
    // Called when the last link is removed.
    virtual void OnRemove();
    virtual ~UriNode();

    virtual void HandleGet(AgentRequest* request, AgentResponse* response) = 0;
    virtual void HandlePatch(AgentRequest* request, AgentResponse* response) = 0;
    virtual void HandlePut(AgentRequest* request, AgentResponse* response) = 0;
    virtual void HandlePost(AgentRequest* request, AgentResponse* response) = 0;
    // The request and the response are null when the agent deletes a node itself.
    virtual bool HandleDelete(AgentRequest* request, AgentResponse* response) = 0;
    // Stops whatever work the node drives; keep is true at shutdown (the node is to be
    // stored and restored), false at the last release. Called with no lock held.
    virtual void Abort(bool keep);
    // Writes the node's stored form: one member named by the type name.
    virtual void Serialize(json::Object& out) = 0;
    // The type name that the database file stores.
    virtual const char* GetTypeName() const;

    uint32_t AddRef();
    // The last release aborts the node and hands it to the release queue, or destroys it
    // at once when there is none or it refuses the node.
    uint32_t Release();
    uint32_t RefCount() const { return count_.load(); }

    // The main key. A node that was never registered answers "/" followed by its name, and
    // keeps that as its main key.
    UriKey GetKey();
    // The parent key of the main key, computed once per main key.
    UriKey GetParentKey();
    // The name key of the main key (of the construction key before the first registration).
    UriKey GetNameKey();
    // The keys under which the database holds the node, in key order.
    std::vector<UriKey> GetLinks();
    bool HasLinks();
    // The keys a save writes, read together under the node's mutex: whether the main key
    // persists, and the links. When the node's one link is the known key (same hash and
    // text), `links` is emptied and onlyKnown set instead, so the usual node copies no key.
    struct SaveKeys {
        bool mainPersistent = false;
        bool onlyKnown = false;
        bool knownPersistent = false; // the one link's flag, when onlyKnown
    };
    SaveKeys GetSaveKeys(uint64_t knownHash, std::string_view knownText, std::vector<UriKey>& links);

    // For the resource database only.
    void SetKey(const UriKey& key);
    uint32_t AddLink(const UriKey& key);
    void RemoveLink(const UriKey& key, bool rekey);

protected:
    Vantrell::Lock::Mutex& Mutex() { return mutex_; }

private:
    const UriKey& ComputeKeyLocked();

    std::atomic<uint32_t> count_{0};
    Vantrell::Lock::Mutex mutex_;
    UriKey parentKey_;
    UriKey nameKey_;
    UriKey mainKey_;
    std::set<UriKey> links_;
};

class Resource : public UriNode {
public:
    explicit Resource(const UriKey& key) : UriNode(key) {}

    void HandleGet(AgentRequest* request, AgentResponse* response) override;
    void HandlePatch(AgentRequest* request, AgentResponse* response) override;
    void HandlePut(AgentRequest* request, AgentResponse* response) override;
    void HandlePost(AgentRequest* request, AgentResponse* response) override;
    bool HandleDelete(AgentRequest* request, AgentResponse* response) override;

    // Default: the node's JSON (depth 1) and status 200.
    virtual void GetData(const RequestContext& context, ResourceResult& result);
    // Default: status 405.
    virtual void PostData(const RequestContext& context, ResourceResult& result);
    // Default: status 200 when a result is given; true (the node leaves the database).
    virtual bool DeleteData(const RequestContext& context, ResourceResult* result);
    // Default: out[name] := {"link": <main key text>}; depth is not used.
    virtual void WriteJson(json::Object& out, int depth, const std::string& name);
    virtual void WriteJson(json::Object& out, const std::string& name);
    virtual void WriteJson(json::Object& out, int depth);
    virtual void WriteJson(json::Object& out);
    // Default: no children.
    virtual bool AddChild(UriNode* node);
    virtual Scoped<Resource> GetChild(const UriKey& name);
    // Asked of an existing child when another node is added under its name: true keeps the
    // existing child and drops the newcomer.
    virtual bool KeepOnReplace(UriNode* replacement);

    // Removes every key of the link set from the resource database.
    void RemoveFromDatabase();
};

class CompositeResource : public Resource {
public:
    explicit CompositeResource(const UriKey& key);
    ~CompositeResource() override;

    void OnRename(const UriKey& newKey) override;
    void OnRemove() override;
    void Serialize(json::Object& out) override;
    // Writes what Serialize builds, the array of persistent child names under the type
    // name, as a member of the writer's open object, without building the array.
    void WriteSerialized(json::ObjectWriter& writer);
    const char* GetTypeName() const override;
    void GetData(const RequestContext& context, ResourceResult& result) override;
    // Status 200; nothing else.
    void PostData(const RequestContext& context, ResourceResult& result) override;
    // The children leave the database, then the default.
    bool DeleteData(const RequestContext& context, ResourceResult* result) override;
    using Resource::WriteJson;
    // depth > 0: one member per registered child, written by the child with depth - 1;
    // otherwise {"link": <main key text>}.
    void WriteJson(json::Object& out, int depth, const std::string& name) override;
    bool AddChild(UriNode* node) override;
    Scoped<Resource> GetChild(const UriKey& name) override;
    bool KeepOnReplace(UriNode* replacement) override;

    // The node under its name key with the persist flag replaced.
    virtual bool AddChild(UriNode* node, bool persist);
    // Registers (or replaces) the child under name; a null node removes the child. Always
    // true.
    virtual bool AddChild(const UriKey& name, UriNode* node);
    // Restores the children's names from the stored form (an array of names); their nodes
    // are linked once the whole database has been read.
    virtual void Load(const json::UnknownElement& data);

    // Removes the registered child of that name from the database; the name stays with an
    // empty holder.
    void RemoveChild(const UriKey& name);
    // The holder for the name, created empty when missing and emptied when its child is no
    // longer registered. The reference stays valid until the entry is erased; callers
    // other than the start-up load hold the children mutex (ChildrenLock) while using it.
    Scoped<Resource>& GetOrCreateChildSlot(const UriKey& name);
    // The names of all entries (with the persist flag each was added with), in map order.
    std::vector<UriKey> GetChildNames();
    size_t GetChildCount();
    // The registered children with their names, in map order, taken under one hold of the
    // children lock.
    std::vector<std::pair<UriKey, Scoped<Resource>>> GetRegisteredChildren();

    class ChildrenLock : public NodeLock {
    public:
        explicit ChildrenLock(CompositeResource& node) : NodeLock(node.childrenMutex_) {}
    };

private:
    // A child counts as registered when its holder is set and it has links; a holder whose
    // child is not registered is emptied. Caller holds the children mutex.
    bool IsRegistered(Scoped<Resource>& holder);

    // The names a save stores (persistent key, holder set), in map order, end to end. A
    // large collection keeps them, rebuilt by the first save after its children changed,
    // so saving an unchanged collection reads one block instead of walking the map.
    struct SavedNames {
        std::string texts;
        std::vector<size_t> ends; // where each name ends in texts
        bool valid = false;
    };
    static constexpr size_t kSavedNamesFrom = 64; // children from which the names are kept
    // Every change of an entry or a holder calls this; caller holds the children mutex.
    void ChildrenChanged()
    {
        if (savedNames_)
            savedNames_->valid = false;
    }
    // Calls visit(name) for each name a save stores; caller holds the children mutex.
    template <typename Visit>
    void ForEachSavedName(Visit visit);

    std::map<UriKey, Scoped<Resource>> children_;
    std::unique_ptr<SavedNames> savedNames_;
    Vantrell::Lock::Mutex childrenMutex_;
};

// Base of the top-level collections: POST is the subclass's, and DELETE answers 405 so a
// collection itself is never deleted through the API.
class BaseRootResource : public CompositeResource {
public:
    explicit BaseRootResource(const UriKey& key) : CompositeResource(key) {}
    ~BaseRootResource() override = default;

    void PostData(const RequestContext& context, ResourceResult& result) override = 0;
    bool DeleteData(const RequestContext& context, ResourceResult* result) override;
};

// The tree's top node "/".
class RootResource : public BaseRootResource {
public:
    explicit RootResource(const UriKey& key) : BaseRootResource(key) {}
    const char* GetTypeName() const override;
    // 405.
    void PostData(const RequestContext& context, ResourceResult& result) override;
};

} // namespace Agent
