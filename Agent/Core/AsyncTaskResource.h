#pragma once
// The task node: the resource through which clients see and drive one asynchronous task
// ("/install/<uid>", "/update/<uid>", "/repair/<uid>", "/backfill/<uid>", ...). GET polls
// the task's status, POST feeds it data and starts its thread, DELETE cancels it and
// removes the node. The node owns none of the task's logic: every verb goes to the task's
// hooks (IAsyncHandler).
//
// Stored form, under the type name "async_task":
//   {"type": <the task's GetTypeName>, "uid": <the node's leaf name>, "config": <WriteConfig>}
// A task that finished on its own is not stored; one that was aborted at shutdown while
// unfinished is. At the next start the database creates the node without a task and
// RestorePendingTasks calls Load, which recreates the task through the restorer registered
// for its type (RegisterTaskRestorer).
//
// The node has no lock of its own beyond the one around its handler holder; the task
// guards its own state.
#include "Agent/Core/AsyncTask.h"
#include "Agent/Core/ResourceNode.h"

#include <string>

namespace Agent {

// The error members of the task node's replies.
inline constexpr int32_t kErrorTaskBusy = 2410;          // a POST reached a running task
inline constexpr int32_t kTaskBusyState = 1005;          // the "state" sent with it
inline constexpr int32_t kErrorTaskThreadFailed = 2151;  // the task's thread could not start

inline constexpr const char* kAsyncTaskTypeName = "async_task";

class AsyncTaskResource : public Resource {
public:
    // Recreates the task of a stored "async_task" object of one type: `uid` is the stored
    // "uid", `stored` the whole stored object (with its "config"). A restorer of a product's
    // task finds the product of the uid (whose install folder must still exist), begins the
    // product operation of the task's kind and, when that is granted, creates the task and
    // hands it the operation record (SetOperation). Answers the new task (count 0), or null
    // when there is none to restore (no product, a conflicting operation, no such task).
    using TaskRestorer = IAsyncHandler* (*)(const std::string& uid, const json::Object& stored);

    // Builds the node on the key and takes a reference on the handler; a null handler only
    // for a node that the database creates from storage and loads afterwards.
    AsyncTaskResource(const UriKey& key, IAsyncHandler* handler);
    ~AsyncTaskResource() override;

    // GET: the task's status (IAsyncHandler::GetStatus).
    void GetData(const RequestContext& context, ResourceResult& result) override;
    // POST: to a running task only when it accepts posts while running (else 200 with
    // {"error": 2410, "state": 1005}); otherwise the task's Post, and on a 2xx answer the
    // thread is started when the task wants to start now (201 when it does not).
    void PostData(const RequestContext& context, ResourceResult& result) override;
    // DELETE: a running task gets its Delete hook (default: cancel, 200); the operation
    // record is released once no body runs any more (at once when none began or it has
    // ended, else by the task as its body returns), the node leaves its parent, and the
    // caller removes its links (true).
    bool DeleteData(const RequestContext& context, ResourceResult* result) override;
    // Cancels the task (cancel and release). With keep (the database closing at shutdown)
    // a task that has not finished stays in storage even once its thread has ended.
    void Abort(bool keep) override;
    void Serialize(json::Object& out) override;
    const char* GetTypeName() const override;

    // Restores the task from its stored "async_task" value; false when nothing was
    // restored (the database then removes the node). A stored "update" task found under
    // "/install" moves under "/update"; the stored "config" of "install" and "backfill"
    // tasks is posted to the new task; a restored task is started when it wants to be.
    virtual bool Load(const json::UnknownElement& element);

    // Takes the node out of its parent collection (CompositeResource::RemoveChild).
    void RemoveFromParent();

    // The task, or an empty holder before Load.
    Scoped<IAsyncHandler> GetHandler();

    // The restorer for a stored type (replacing an earlier one); null removes it. Types
    // without a restorer are not restored.
    static void RegisterTaskRestorer(const std::string& type, TaskRestorer restorer);
    // Registers the database's factory of "async_task" nodes (exact case): each is built
    // without a task, to be loaded by RestorePendingTasks.
    static void RegisterNodeType();

private:
    Scoped<IAsyncHandler> handler_; // guarded by the node mutex
    std::atomic<bool> keepWhenFinished_{false};
};

} // namespace Agent
