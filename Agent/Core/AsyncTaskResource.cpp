/*
 * Passes the HTTP verbs of a task's node on to its handler, and takes the task into storage and
 * back. Each operation first copies the handler holder under the node mutex and works on the copy,
 * so this code calls the task's hooks without holding that mutex. Serialize writes the task's
 * type, uid and config. Load finds the type in a process-wide table of restorers, which must
 * therefore be filled before stored nodes are loaded.
 */
#include "Agent/Core/AsyncTaskResource.h"

#include "Agent/Core/AgentLog.h"
#include "Agent/Core/ResourceDatabase.h"

#include <map>
#include <mutex>

namespace Agent {

namespace {

struct Restorers {
    std::mutex mutex;
    std::map<std::string, AsyncTaskResource::TaskRestorer> byType;
};

Restorers& GetRestorers()
{
    // Never deleted, so the table stays usable while other statics are destroyed at exit.
    static Restorers* restorers = new Restorers;
    return *restorers;
}

// Answers a copy of the function pointer, so the restorer runs after the table's mutex is released
// and may itself use the table.
AsyncTaskResource::TaskRestorer FindRestorer(const std::string& type)
{
    Restorers& restorers = GetRestorers();
    std::lock_guard<std::mutex> lock(restorers.mutex);
    const auto it = restorers.byType.find(type);
    return it == restorers.byType.end() ? nullptr : it->second;
}

UriNode* CreateFromStorage(const UriKey& key) { return new AsyncTaskResource(key, nullptr); }

const UriKey& InstallRootKey()
{
    static const UriKey key("/install");
    return key;
}

const UriKey& UpdateRootKey()
{
    static const UriKey key("/update");
    return key;
}

} // namespace

AsyncTaskResource::AsyncTaskResource(const UriKey& key, IAsyncHandler* handler) : Resource(key), handler_(handler) {}

AsyncTaskResource::~AsyncTaskResource() = default;

// The returned holder has its own reference, so the task outlives the caller's work even if the
// node goes away meanwhile.
Scoped<IAsyncHandler> AsyncTaskResource::GetHandler()
{
    NodeLock lock(Mutex());
    return handler_;
}

const char* AsyncTaskResource::GetTypeName() const { return kAsyncTaskTypeName; }

void AsyncTaskResource::GetData(const RequestContext&, ResourceResult& result)
{
    const Scoped<IAsyncHandler> handler = GetHandler();
    if (!handler) {
        result.status = 404; // not loaded yet: not served
        return;
    }
    result.status = handler->GetStatus(result.object);
}

void AsyncTaskResource::PostData(const RequestContext& context, ResourceResult& result)
{
    const Scoped<IAsyncHandler> handler = GetHandler();
    if (!handler) {
        result.status = 404;
        return;
    }
    static const json::Object kEmptyBody;
    const json::Object& body = context.body ? *context.body : kEmptyBody;
    json::Object& out = result.object;
    result.status = 200;

    if (handler->IsRunning()) {
        if (handler->AcceptsPostWhileRunning()) {
            result.status = handler->Post(body, out);
        } else {
            // The status stays 200, so a client learns of the refusal only from these members.
            out["error"] = json::Number(kErrorTaskBusy);
            out["state"] = json::Number(kTaskBusyState);
        }
        return;
    }

    result.status = handler->Post(body, out);
    // Only 200 to 299 goes on to the start; a 405 from the default Post, for example, returns here
    // with no thread created.
    if (result.status < 200 || result.status > 299)
        return;
    if (!handler->ShouldStart(out)) {
        result.status = 201;
        return;
    }
    if (!handler->Start()) {
        out["error"] = json::Number(kErrorTaskThreadFailed);
        LogAndPrint(kAgentErrorsLogFile, 0, "AsyncTaskResource - Failed to Create Thread.\n");
    }
}

bool AsyncTaskResource::DeleteData(const RequestContext&, ResourceResult* result)
{
    const Scoped<IAsyncHandler> handler = GetHandler();
    if (!handler) {
        if (result)
            result->status = 404; // not loaded yet: not served
        return false;
    }
    // Without a result the task's Delete still needs an object to write to; this one is then
    // dropped.
    json::Object scratch;
    json::Object& out = result ? result->object : scratch;
    const int32_t status = handler->IsRunning() ? handler->Delete(out) : 200;
    if (result)
        result->status = status;
    // The product stays taken while a cancelled body is still ending (the task releases
    // it when the body returns); a task whose body never began or has ended frees it now.
    if (!handler->HasStarted() || handler->HasFinished())
        handler->ReleaseOperation();
    // The node leaves whatever status the task's Delete answered.
    RemoveFromParent();
    return true;
}

void AsyncTaskResource::Abort(bool keep)
{
    const Scoped<IAsyncHandler> handler = GetHandler();
    if (!handler)
        return;
    // Set before Cancel, because the body may end at any moment afterwards and Serialize would
    // then leave the task out. A task that had already finished keeps its earlier mark.
    if (!handler->HasFinished())
        keepWhenFinished_.store(keep);
    handler->Cancel();
}

void AsyncTaskResource::Serialize(json::Object& out)
{
    const Scoped<IAsyncHandler> handler = GetHandler();
    if (!handler)
        return;
    // An unfinished task is stored whatever the mark says; a finished one only after Abort(true)
    // caught it unfinished.
    if (handler->HasFinished() && !keepWhenFinished_.load())
        return;
    json::Object task;
    task["type"] = json::String(handler->GetTypeName());
    task["uid"] = json::String(GetNameKey().GetText());
    handler->WriteConfig("config", task);
    out[kAsyncTaskTypeName] = std::move(task);
}

bool AsyncTaskResource::Load(const json::UnknownElement& element)
{
    Scoped<IAsyncHandler> task;
    json::Object scratch;
    try {
        const json::Object& stored = element.AsObject();
        if (stored.Empty())
            return false;
        const std::string uid = stored["uid"].AsString().Value();
        const std::string type = stored["type"].AsString().Value();

        if (const TaskRestorer restorer = FindRestorer(type))
            task = restorer(uid, stored);
        if (!task)
            return false;

        if (type == "update" && GetParentKey() == InstallRootKey()) {
            // An update that was stored under "/install" belongs under "/update".
            ResourceDatabase* database = ResourceDatabase::Instance();
            // Without a database or a fitting "/update" node, the task is still restored but stays
            // under "/install".
            const Scoped<UriNode> root = database ? database->Find(UpdateRootKey()) : Scoped<UriNode>();
            if (auto* updateRoot = dynamic_cast<Resource*>(root.get())) {
                updateRoot->AddChild(this);
                RemoveFromParent();
            }
        }
        if (type == "install" || type == "backfill") {
            const json::Object& config = stored["config"];
            // No client waits for this reply, so it goes to the scratch object.
            task->Post(config, scratch);
        }
    } catch (const json::Exception&) {
        // A task created before the exception is let go with its local holder, and handler_ stays
        // empty.
        LogAndPrint(kAgentErrorsLogFile, 0, "Database parse failure\n");
        return false;
    }

    {
        // Published only after the stored config was posted, so no request reaches a half-restored
        // task; until then GET, POST and DELETE answer 404.
        NodeLock lock(Mutex());
        handler_ = task;
    }
    if (task->ShouldStart(scratch))
        task->Start();
    return true;
}

void AsyncTaskResource::RemoveFromParent()
{
    ResourceDatabase* database = ResourceDatabase::Instance();
    if (!database)
        return;
    // Looked up by key, so a parent that is already gone, or is no collection, changes nothing.
    const Scoped<UriNode> parent = database->Find(GetParentKey());
    if (auto* composite = dynamic_cast<CompositeResource*>(parent.get()))
        composite->RemoveChild(GetNameKey());
}

void AsyncTaskResource::RegisterTaskRestorer(const std::string& type, TaskRestorer restorer)
{
    Restorers& restorers = GetRestorers();
    std::lock_guard<std::mutex> lock(restorers.mutex);
    if (restorer)
        restorers.byType[type] = restorer;
    else
        restorers.byType.erase(type);
}

void AsyncTaskResource::RegisterNodeType()
{
    // Installs only the node factory; each task type still needs its own restorer, or Load answers
    // false.
    ResourceDatabase::RegisterNodeFactory(kAsyncTaskTypeName, &CreateFromStorage, true);
}

} // namespace Agent
