/*
 * Implements the nodes of the resource tree: their keys, reference counts and children, and the
 * replies they give to requests. The Handle methods turn a request into a context, let GetData,
 * PostData or DeleteData fill a result, and pass it to WriteReply. Each key a node is registered
 * under is a link that holds one reference, and the release of the last reference hands the node
 * to the release queue or deletes it. Composites mirror their children in the database, so a
 * change of key or a removal passes down the tree. Where both are needed, a node's own mutex is
 * taken before its children mutex.
 */
#include "Agent/Core/ResourceNode.h"

#include "Agent/Core/AgentLog.h"
#include "Agent/Core/AgentRequest.h"
#include "Agent/Core/JsonHelpers.h"
#include "Agent/Core/ResourceDatabase.h"
#include "System/Strings.h"

#include <cstring>

namespace Agent {

namespace {

const char* RequestPath(const AgentRequest* request) { return request ? request->path : ""; }
// The body as the log shows it: cut and with secrets masked.
std::string RequestBody(const AgentRequest* request)
{
    return request ? LoggableBody(request->body, request->bodyLength) : std::string();
}

// Copies the full size of the context's array whatever it contains, so clientToken must be at
// least that large. Without a request the context's token is left as constructed.
void CopyToken(const AgentRequest* request, RequestContext& context)
{
    if (request)
        std::memcpy(context.token, request->clientToken, sizeof context.token);
}

// None means that no "mimetype" line was found and leads to an empty body; Unrecognized means a
// value that cannot be served and leads to status 406.
enum class BodyFormat { None, Json, Text, Unrecognized };

// The body format that the response's header text asks for: the last "mimetype" line
// decides, and an unknown value ends the scan.
BodyFormat ReadBodyFormat(const AgentResponse& response)
{
    BodyFormat format = BodyFormat::None;
    if (!response.headerText || response.headerCapacity == 0)
        return format;
    TextCursor cursor;
    // The length is bounded by the capacity, so header text that fills its buffer without a
    // terminator is not read past the end.
    cursor.Init(response.headerText, static_cast<unsigned>(strnlen(response.headerText, response.headerCapacity)));
    std::string line;
    while (cursor.ReadLine(line)) {
        const size_t colon = line.find(':');
        // Without a colon the whole line is the name and the value stays empty, so a bare
        // "mimetype" line counts as an unknown format.
        const std::string name = line.substr(0, colon);
        std::string value;
        if (colon != std::string::npos) {
            value = line.substr(colon + 1);
            // Only leading blanks are dropped. A value of nothing but blanks becomes empty, since
            // erasing up to npos clears it.
            value.erase(0, value.find_first_not_of(" \t"));
        }
        if (name.size() < 8 || Vantrell::String::CompareNI(name.c_str(), "mimetype", 8) != 0)
            continue;
        if (Vantrell::String::EqualI(value.c_str(), "JSON"))
            format = BodyFormat::Json;
        else if (value == "text")
            format = BodyFormat::Text;
        else
            return BodyFormat::Unrecognized;
    }
    return format;
}

} // namespace

// Stores the status first, then writes the body as terminated text in the format the headers ask
// for. A format that cannot be served leaves the body buffer untouched.
void WriteReply(int32_t status, const json::Object* object, AgentResponse* response)
{
    if (!response)
        return;
    response->status = status;
    const BodyFormat format = ReadBodyFormat(*response);
    if (format == BodyFormat::Unrecognized) {
        // An error status says more than the format problem and is kept: 200 becomes 406, 404
        // stays 404.
        if (status < 400)
            response->status = 406;
        return;
    }
    std::string body;
    // In every other case the body stays empty and one byte, the terminator, is written, so a body
    // left in the buffer earlier does not show.
    if (format == BodyFormat::Json && object)
        WriteJsonText(*object, body);
    const size_t needed = body.size() + 1;
    if (response->bodyCapacity < needed) {
        // A failed growth leaves the old buffer, which is too small: nothing is written.
        void* grown = response->reallocate ? response->reallocate(response->body, needed) : nullptr;
        if (!grown)
            return;
        // Pointer and capacity change together; the old pointer may no longer be valid once
        // reallocate has succeeded.
        response->body = static_cast<char*>(grown);
        response->bodyCapacity = needed;
    }
    std::memcpy(response->body, body.c_str(), needed);
}

// A code of 0 means no error object, so the body is empty even when JSON was asked for; any other
// code is sent as the member "error".
void ErrorReply(int32_t status, AgentResponse* response, int32_t code)
{
    if (code == 0) {
        WriteReply(status, nullptr, response);
        return;
    }
    json::Object object;
    object["error"] = json::Number(code);
    WriteReply(status, &object, response);
}

// ---- Release queue

namespace {
// Atomic because the collector sets and clears it while other threads may be releasing nodes.
std::atomic<NodeReleaseQueue> g_releaseQueue{nullptr};
}

void SetNodeReleaseQueue(NodeReleaseQueue queue) { g_releaseQueue.store(queue); }
NodeReleaseQueue GetNodeReleaseQueue() { return g_releaseQueue.load(); }

// ---- UriNode

UriNode::UriNode(const UriKey& key)
    : nameKey_(key.NameKey()), mainKey_(UriKey::Unset(key.IsPersistent()))
{
    // The node's methods take this mutex again while holding it (AddLink calls SetKey, OnRename
    // calls GetKey), so it has to allow re-entry by its owner. The main key is still unset here
    // and carries only the persistence flag; ComputeKeyLocked or SetKey completes it.
    Vantrell::Lock::MutexInit(&mutex_);
}

UriNode::~UriNode() { Vantrell::Lock::MutexDestroy(&mutex_); }

// Defaults for nodes with nothing to pass on. OnRename runs before the keys change and OnRemove
// after the last link is erased, both under the node mutex; Abort runs when the last reference is
// gone.
void UriNode::OnRename(const UriKey&) {}
void UriNode::OnRemove() {}
void UriNode::Abort(bool) {}
const char* UriNode::GetTypeName() const { return "default"; }

uint32_t UriNode::AddRef() { return Vantrell::Lock::AtomicIncrement(&count_); }

uint32_t UriNode::Release()
{
    const uint32_t left = Vantrell::Lock::AtomicDecrement(&count_);
    if (left != 0)
        return left;
    // Read now because a queued node may already be destroyed by the collector's thread when the
    // log line is written. After a successful queue call no member may be touched.
    const std::string typeName = GetTypeName();
    Abort(false);
    // Loaded once, so the null test and the call use the same value even if the queue is cleared
    // in between.
    const NodeReleaseQueue queue = g_releaseQueue.load();
    if (queue && queue(this)) {
        LogAndPrint(kAgentLogFile, 0, "Queue '%s' Resource for delete\n", typeName.c_str());
    } else {
        LogAndPrint(kAgentLogFile, 0, "Delete '%s' Resource\n", typeName.c_str());
        delete this;
    }
    return 0;
}

// The caller holds the node mutex, and the returned reference is good only while it does; GetKey
// therefore returns a copy.
const UriKey& UriNode::ComputeKeyLocked()
{
    if (!mainKey_.IsSet()) {
        mainKey_ /= nameKey_; // the unset key's empty text: "/" and the name
        parentKey_ = UriKey();
    }
    return mainKey_;
}

UriKey UriNode::GetKey()
{
    NodeLock lock(mutex_);
    return ComputeKeyLocked();
}

UriKey UriNode::GetParentKey()
{
    NodeLock lock(mutex_);
    // Comes before the test of parentKey_, because completing the main key resets the cached
    // parent. The parent is then computed once and kept until the next SetKey.
    const UriKey mainKey = ComputeKeyLocked();
    if (!parentKey_.IsSet())
        parentKey_ = mainKey.ParentKey();
    return parentKey_;
}

UriKey UriNode::GetNameKey()
{
    NodeLock lock(mutex_);
    return nameKey_;
}

// Returns a copy, so a caller can remove links while it walks the list.
std::vector<UriKey> UriNode::GetLinks()
{
    NodeLock lock(mutex_);
    return std::vector<UriKey>(links_.begin(), links_.end());
}

bool UriNode::HasLinks()
{
    NodeLock lock(mutex_);
    return !links_.empty();
}

// Spares the save a copy of the keys in the common case of a single link the caller already knows.
// The hash is compared first as the cheap test, the text then rules out a collision. Otherwise
// links receives all keys in key order. Everything is read under one lock, so the answers fit
// together.
UriNode::SaveKeys UriNode::GetSaveKeys(uint64_t knownHash, std::string_view knownText, std::vector<UriKey>& links)
{
    NodeLock lock(mutex_);
    SaveKeys keys;
    keys.mainPersistent = ComputeKeyLocked().IsPersistent();
    if (links_.size() == 1 && links_.begin()->GetHash() == knownHash && links_.begin()->GetText() == knownText) {
        keys.onlyKnown = true;
        keys.knownPersistent = links_.begin()->IsPersistent();
        links.clear();
    } else {
        links.assign(links_.begin(), links_.end());
    }
    return keys;
}

void UriNode::SetKey(const UriKey& key)
{
    NodeLock lock(mutex_);
    // Must precede the assignments: a composite's OnRename reads GetKey to learn the old key and
    // find the children below it.
    OnRename(key);
    mainKey_ = key;
    nameKey_ = key.NameKey();
    parentKey_ = UriKey();
}

// Adding a key twice changes nothing and takes no second reference. The first link becomes the
// main key whatever its kind: with transient A as main key, adding persistent B makes B the main
// key, and a later persistent C leaves B in place.
uint32_t UriNode::AddLink(const UriKey& key)
{
    NodeLock lock(mutex_);
    if (links_.count(key) != 0)
        return count_.load();
    if (links_.empty() || (!mainKey_.IsPersistent() && key.IsPersistent()))
        SetKey(key); // a persistent key wins over a transient one as the main key
    // One reference per link, given back by the Release at the end of RemoveLink.
    AddRef();
    links_.insert(key);
    return count_.load();
}

void UriNode::RemoveLink(const UriKey& key, bool rekey)
{
    {
        NodeLock lock(mutex_);
        // Only a registration that exists holds a reference to give back.
        if (links_.erase(key) == 0)
            return;
        // When the main key goes, the first persistent link in key order takes over, or the first
        // link if all are transient. With rekey false the node keeps the removed key as its main
        // key.
        if (key == mainKey_ && !links_.empty() && rekey) {
            const UriKey* next = &*links_.begin();
            for (const UriKey& link : links_) {
                if (link.IsPersistent()) {
                    next = &link;
                    break;
                }
            }
            // Passes a copy, so the key does not depend on the set element while OnRename runs.
            SetKey(UriKey(*next));
        }
        if (links_.empty())
            OnRemove();
    }
    // The caller holds a further reference (the database keeps one for the call), so this
    // is not the last one; released outside the mutex all the same.
    Release();
}

// ---- Resource

void Resource::HandleGet(AgentRequest* request, AgentResponse* response)
{
    LogAndPrint(kAgentLogFile, 0, "Request Issued: GET %s\n%s\n", RequestPath(request), RequestBody(request).c_str());
    ResourceResult result;
    RequestContext context;
    CopyToken(request, context);
    GetData(context, result);
    WriteReply(result.status, &result.object, response);
}

// Refused by status alone: WriteReply is not called, so the body buffer keeps its content. PUT
// does the same.
void Resource::HandlePatch(AgentRequest* request, AgentResponse* response)
{
    LogAndPrint(kAgentLogFile, 0, "Request Issued: PATCH %s\n%s\n", RequestPath(request), RequestBody(request).c_str());
    if (response)
        response->status = 405;
}

void Resource::HandlePut(AgentRequest* request, AgentResponse* response)
{
    LogAndPrint(kAgentLogFile, 0, "Request Issued: PUT %s\n%s\n", RequestPath(request), RequestBody(request).c_str());
    if (response)
        response->status = 405;
}

void Resource::HandlePost(AgentRequest* request, AgentResponse* response)
{
    LogAndPrint(kAgentLogFile, 0, "Request Issued: POST %s\n%s\n", RequestPath(request), RequestBody(request).c_str());
    // A missing request is parsed as empty text. The result has to live until PostData returns,
    // because the context only points into it.
    const JsonParseResult parsed(request ? request->body : "");
    if (!parsed.IsValid()) {
        ErrorReply(400, response, kErrorBadRequestBody);
        return;
    }
    ResourceResult result;
    RequestContext context;
    CopyToken(request, context);
    context.body = &parsed.Object();
    PostData(context, result);
    WriteReply(result.status, &result.object, response);
}

// DeleteData decides whether the node goes; its false leaves the node registered, as for the
// roots.
bool Resource::HandleDelete(AgentRequest* request, AgentResponse* response)
{
    LogAndPrint(kAgentLogFile, 0, "Request Issued: DELETE %s\n", GetKey().c_str());
    ResourceResult result;
    RequestContext context;
    CopyToken(request, context);
    const bool remove = DeleteData(context, &result);
    if (response)
        WriteReply(result.status, &result.object, response);
    // Comes after the reply because this may give up the last reference to the node; from here on
    // only the local flag is used.
    if (remove)
        RemoveFromDatabase();
    return remove;
}

void Resource::GetData(const RequestContext&, ResourceResult& result)
{
    WriteJson(result.object, 1);
    result.status = 200;
}

void Resource::PostData(const RequestContext&, ResourceResult& result) { result.status = 405; }

bool Resource::DeleteData(const RequestContext&, ResourceResult* result)
{
    if (result)
        result->status = 200;
    return true;
}

// A plain resource ignores the depth and appears as a link: "/a/b" written under the name "b"
// gives "b": {"link": "/a/b"}.
void Resource::WriteJson(json::Object& out, int, const std::string& name)
{
    json::Object entry;
    entry["link"] = json::String(GetKey().GetText());
    out[name] = std::move(entry);
}

void Resource::WriteJson(json::Object& out, const std::string& name) { WriteJson(out, 1, name); }
void Resource::WriteJson(json::Object& out, int depth) { WriteJson(out, depth, GetNameKey().GetText()); }
void Resource::WriteJson(json::Object& out) { WriteJson(out, 1, GetNameKey().GetText()); }

bool Resource::AddChild(UriNode*) { return false; }
Scoped<Resource> Resource::GetChild(const UriKey&) { return {}; }
bool Resource::KeepOnReplace(UriNode*) { return false; }

void Resource::RemoveFromDatabase()
{
    // The list is a copy, since each Remove below takes a key away from the node.
    const std::vector<UriKey> links = GetLinks();
    ResourceDatabase* database = ResourceDatabase::Instance();
    if (links.empty() || !database)
        return;
    // Each link holds a reference, so this one is safe to take; it keeps the node alive
    // until every key is gone.
    const Scoped<UriNode> self(this);
    for (const UriKey& key : links)
        database->Remove(key);
}

// ---- CompositeResource

CompositeResource::CompositeResource(const UriKey& key) : Resource(key)
{
    // Also entered again by its holder: Load keeps it while GetOrCreateChildSlot takes it.
    Vantrell::Lock::MutexInit(&childrenMutex_);
}

CompositeResource::~CompositeResource()
{
    // Deregisters the children still held while both mutexes exist. After an earlier OnRemove the
    // map is empty and nothing happens.
    CompositeResource::OnRemove();
    Vantrell::Lock::MutexDestroy(&childrenMutex_);
}

const char* CompositeResource::GetTypeName() const { return "composite"; }

// More than a test: a child that lost all its links, for example by removal straight from the
// database, is dropped from its holder here. The name stays in the map with an empty holder. Call
// it with the children mutex held.
bool CompositeResource::IsRegistered(Scoped<Resource>& holder)
{
    if (!holder)
        return false;
    if (holder->HasLinks())
        return true;
    holder.Reset();
    ChildrenChanged();
    return false;
}

// Visits the persistent names that have a child, with the children mutex held by the caller. Small
// maps are walked directly; from kSavedNamesFrom entries on, the names are kept as one joined text
// for later saves, and that list stays in use even if the map shrinks. The view passed to visit is
// good only during the call.
template <typename Visit>
void CompositeResource::ForEachSavedName(Visit visit)
{
    if (children_.size() < kSavedNamesFrom && !savedNames_) {
        for (const auto& entry : children_) {
            if (entry.first.IsPersistent() && entry.second)
                visit(std::string_view(entry.first.GetText()));
        }
        return;
    }
    if (!savedNames_)
        savedNames_ = std::make_unique<SavedNames>();
    SavedNames& saved = *savedNames_;
    if (!saved.valid) {
        saved.texts.clear();
        saved.ends.clear();
        saved.ends.reserve(children_.size());
        for (const auto& entry : children_) {
            if (entry.first.IsPersistent() && entry.second) {
                saved.texts += entry.first.GetText();
                saved.ends.push_back(saved.texts.size());
            }
        }
        saved.valid = true;
    }
    const std::string_view texts = saved.texts;
    // Each end is also the next start: the names "a" and "bc" are stored as "abc" with ends 1 and
    // 3, giving the slices [0,1) and [1,3).
    size_t start = 0;
    for (const size_t end : saved.ends) {
        visit(texts.substr(start, end - start));
        start = end;
    }
}

bool CompositeResource::AddChild(UriNode* node)
{
    if (!node)
        return false;
    return AddChild(node->GetNameKey(), node);
}

bool CompositeResource::AddChild(UriNode* node, bool persist)
{
    if (!node)
        return false;
    UriKey name = node->GetNameKey();
    // Changes only this copy of the name; the flag of the node's own keys is not touched here.
    name.SetPersistent(persist);
    return AddChild(name, node);
}

// Updates the map under the children mutex and notes what the database has to do, then does that
// after the mutex is released. A null node removes the child under the name; if there is none,
// nothing happens and the result is still true.
bool CompositeResource::AddChild(const UriKey& name, UriNode* node)
{
    enum class Action { None, Insert, Swap, Remove } action = Action::None;
    // The node's own key is read before the children mutex is taken (node mutex first).
    const UriKey childKey = GetKey() / name;
    Scoped<UriNode> keep(node);
    Resource* resource = dynamic_cast<Resource*>(node);
    {
        ChildrenLock lock(*this);
        ChildrenChanged();
        auto entry = children_.find(name);
        if (entry != children_.end() && entry->second) {
            // A map key cannot be changed in place, so to turn a transient entry persistent the
            // holder is moved out and entered again under the new name.
            if (!entry->first.IsPersistent() && childKey.IsPersistent()) {
                Scoped<Resource> holder = std::move(entry->second);
                children_.erase(entry);
                entry = children_.emplace(name, std::move(holder)).first;
            }
            // The present child may keep its place; the new node is then not registered, though
            // the call still returns true.
            if (entry->second->KeepOnReplace(node))
                return true;
            entry->second = resource;
            action = node ? Action::Swap : Action::Remove;
        } else if (node) {
            if (entry != children_.end())
                children_.erase(entry); // re-entered with the flag of this addition
            children_.emplace(name, Scoped<Resource>(resource));
            action = Action::Insert;
        }
    }
    ResourceDatabase* database = ResourceDatabase::Instance();
    if (!database)
        return true;
    switch (action) {
    case Action::Insert: database->Insert(childKey, node); break;
    case Action::Swap: database->Swap(childKey, node); break;
    case Action::Remove: database->Remove(childKey); break;
    case Action::None: break;
    }
    return true;
}

// The reference is taken under the lock, so the child stays alive for the caller even if it is
// removed right afterwards.
Scoped<Resource> CompositeResource::GetChild(const UriKey& name)
{
    ChildrenLock lock(*this);
    const auto entry = children_.find(name);
    if (entry == children_.end() || !IsRegistered(entry->second))
        return {};
    return entry->second;
}

void CompositeResource::RemoveChild(const UriKey& name)
{
    const UriKey childKey = GetKey() / name;
    ChildrenLock lock(*this);
    const auto entry = children_.find(name);
    if (entry == children_.end())
        return;
    if (IsRegistered(entry->second)) {
        if (ResourceDatabase* database = ResourceDatabase::Instance())
            database->Remove(childKey);
    }
    // Only the holder is emptied. The name still shows in GetChildNames and GetChildCount, but is
    // no longer saved.
    entry->second.Reset();
    ChildrenChanged();
}

// The reference outlives the lock. Later insertions do not move map entries, but AddChild may
// erase and re-enter one and OnRemove empties the map, so a caller should use the slot at once and
// not keep it.
Scoped<Resource>& CompositeResource::GetOrCreateChildSlot(const UriKey& name)
{
    ChildrenLock lock(*this);
    ChildrenChanged(); // the caller may fill the holder
    Scoped<Resource>& holder = children_[name];
    // Called for its effect: a child that is no longer registered is cleared, so the caller sees
    // an empty slot.
    IsRegistered(holder);
    return holder;
}

std::vector<UriKey> CompositeResource::GetChildNames()
{
    ChildrenLock lock(*this);
    std::vector<UriKey> names;
    names.reserve(children_.size());
    for (const auto& entry : children_)
        names.push_back(entry.first);
    return names;
}

// Unlike GetChildNames, leaves out names without a live child. Right after Load has read two
// names, the count is 2 while this list is empty.
std::vector<std::pair<UriKey, Scoped<Resource>>> CompositeResource::GetRegisteredChildren()
{
    ChildrenLock lock(*this);
    std::vector<std::pair<UriKey, Scoped<Resource>>> children;
    children.reserve(children_.size());
    for (auto& entry : children_) {
        if (IsRegistered(entry.second))
            children.emplace_back(entry.first, entry.second);
    }
    return children;
}

size_t CompositeResource::GetChildCount()
{
    ChildrenLock lock(*this);
    return children_.size();
}

// Moves the children along: with "/a" becoming "/b", child "c" is inserted as "/b/c" and removed
// as "/a/c". A child whose main key lies under another parent is left alone.
void CompositeResource::OnRename(const UriKey& newKey)
{
    NodeLock nodeLock(Mutex());
    const UriKey currentKey = GetKey();
    ChildrenLock lock(*this);
    ResourceDatabase* database = ResourceDatabase::Instance();
    for (auto& entry : children_) {
        if (!IsRegistered(entry.second))
            continue;
        Resource* child = entry.second.get();
        if (!database || child->GetParentKey() != currentKey)
            continue;
        // Read before Insert, which may give the child a new main key. Inserting before removing
        // means the child is never without a link, which would trigger its OnRemove.
        const UriKey oldKey = child->GetKey();
        database->Insert(newKey / child->GetNameKey(), child);
        database->Remove(oldKey);
    }
}

// Reached when the last key goes, from DeleteData and from the destructor, so it has to bear
// repeated calls.
void CompositeResource::OnRemove()
{
    NodeLock nodeLock(Mutex());
    const UriKey key = GetKey();
    ChildrenLock lock(*this);
    ResourceDatabase* database = ResourceDatabase::Instance();
    // Emptied first, so that nothing the removals call back into finds the old entries.
    std::map<UriKey, Scoped<Resource>> children;
    children.swap(children_);
    ChildrenChanged();
    for (auto& entry : children) {
        if (IsRegistered(entry.second) && database)
            database->Remove(key / entry.first);
        // Dropped only after the removal, so the holder keeps the child alive while its key is
        // taken away.
        entry.second.Reset();
    }
}

bool CompositeResource::DeleteData(const RequestContext& context, ResourceResult* result)
{
    // Takes the children off the database first; HandleDelete then removes this node itself.
    OnRemove();
    return Resource::DeleteData(context, result);
}

void CompositeResource::GetData(const RequestContext&, ResourceResult& result)
{
    json::Object scratch;
    WriteJson(scratch);
    // WriteJson puts the content under the node's own name. The reply carries only what is inside:
    // {"a": {"b": ...}} is sent as {"b": ...}.
    const auto own = scratch.Find(GetNameKey().GetText());
    if (own != scratch.End() && own->element.IsObject())
        result.object = own->element.AsObject();
    result.status = 200;
}

void CompositeResource::PostData(const RequestContext&, ResourceResult& result) { result.status = 200; }

// The depth is the number of levels written out. For "/a" with child "b", depth 1 gives "a": {"b":
// {"link": "/a/b"}} and depth 0 gives "a": {"link": "/a"}. Children appear under their name in
// this map, which may differ from their own.
void CompositeResource::WriteJson(json::Object& out, int depth, const std::string& name)
{
    json::Object entry;
    if (depth > 0) {
        ChildrenLock lock(*this);
        for (auto& child : children_) {
            if (IsRegistered(child.second))
                child.second->WriteJson(entry, depth - 1, child.first.GetText());
        }
    } else {
        entry["link"] = json::String(GetKey().GetText());
    }
    out[name] = std::move(entry);
}

bool CompositeResource::KeepOnReplace(UriNode*) { return false; }

// Stores only the children's names. WriteSerialized writes the same array straight to the writer,
// so the two must stay in step with each other and with what Load reads.
void CompositeResource::Serialize(json::Object& out)
{
    json::Array names;
    {
        ChildrenLock lock(*this);
        names.Reserve(children_.size());
        ForEachSavedName([&names](std::string_view name) { names.Insert(json::String(std::string(name))); });
    }
    out[GetTypeName()] = std::move(names);
}

void CompositeResource::WriteSerialized(json::ObjectWriter& writer)
{
    ChildrenLock lock(*this);
    writer.BeginArray(GetTypeName());
    ForEachSavedName([&writer](std::string_view name) { writer.ArrayString(name); });
    writer.EndArray();
}

// Restores names only, each as an empty slot to be filled once the child's node exists. Data that
// is no array is ignored.
void CompositeResource::Load(const json::UnknownElement& data)
{
    if (!data.IsArray())
        return;
    ChildrenLock lock(*this);
    for (const json::UnknownElement& element : data.AsArray()) {
        // Marked persistent, so the name is saved again once its slot holds a child.
        const UriKey name(element.IsString() ? element.AsString().Value() : std::string(), true);
        GetOrCreateChildSlot(name).Reset();
    }
}

// ---- BaseRootResource, RootResource

bool BaseRootResource::DeleteData(const RequestContext&, ResourceResult* result)
{
    if (result)
        result->status = 405;
    // False stops HandleDelete from removing the node, and no child is deregistered on this path.
    return false;
}

const char* RootResource::GetTypeName() const { return "root"; }

void RootResource::PostData(const RequestContext&, ResourceResult& result) { result.status = 405; }

} // namespace Agent
