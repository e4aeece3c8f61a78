/*
 * Answers a POST to "/version" by starting a background check of one product and giving the client
 * a URI to poll. The root resource reads the uid, looks up the product and finds or creates the
 * task node, whose handler runs the check. The handler publishes its outcome through two atomics
 * and a snapshot behind a mutex; the run writes the state last and the status request reads it
 * first, so a finished state comes with its own results.
 */
#include "Agent/Products/VersionResource.h"

#include "Agent/Core/AgentLog.h"
#include "Agent/Core/AsyncTaskResource.h"
#include "Agent/Core/JsonHelpers.h"
#include "Agent/Core/PendingCollections.h"
#include "Agent/Products/GameResource.h"
#include "System/Strings.h"

namespace Agent {

namespace {

// The missing uid is answered with HTTP status 400; the other two codes travel in the body of a
// 200 answer.
constexpr int32_t kErrorNoUid = 2312;
constexpr int32_t kErrorUnknownProduct = 2421;
constexpr int32_t kErrorManualUpdate = 2426;

UriNode* CreateVersionRoot(const UriKey& key) { return new VersionRootResource(key); }

// The same text names the task node and goes to the client as "response_uri", so the two must stay
// in step.
std::string TaskUri(const std::string& uid) { return "/version/" + uid; }

} // namespace

bool GetRequestUid(const json::Object& body, std::string& uid)
{
    if (JsonGetString(body, "uid", uid))
        return true;
    LogAndPrint(kAgentLogFile, 0, "failed to find unique identifier\n");
    return false;
}

// ---- AsyncVersionHandler

AsyncVersionHandler::AsyncVersionHandler(const std::string& uid, Product* product)
    : IAsyncHandler("Version " + uid, false), product_(product)
{
    // Gives a status request real values even before the first run has finished.
    TakeSnapshot();
}

void AsyncVersionHandler::TakeSnapshot()
{
    Product& product = *product_;
    Snapshot taken;
    taken.localVersion = product.GetLocalBuildText(false);
    taken.playable = product.playable;
    taken.needsRebase = product.NeedsRebase() || product.IsMigrationNeeded();
    taken.currentVersion = product.currentVersion;
    taken.build = product.config.build;
    taken.patchApplicationComplete = product.localBuild.patchApplicationComplete;
    taken.downloadComplete = product.localBuild.downloadComplete;
    taken.backgroundDownloadAvailable = product.localBuild.backgroundDownloadAvailable;
    taken.backgroundDownloadComplete = product.localBuild.backgroundDownloadComplete;
    // The product is questioned before the lock is taken, so a status request waits at most for
    // the move below and not for the product's own work.
    std::lock_guard<std::mutex> lock(snapshotMutex_);
    snapshot_ = std::move(taken);
}

uint32_t AsyncVersionHandler::Run()
{
    state_.store(kVersionStateChecking);
    result_.store(0);
    const int32_t result = product_->InitVersioner(Product::kAskService | Product::kWriteManifest);
    // The order matters: snapshot, then result, then state. Were the state stored earlier, a poll
    // could read "finished" together with the values of the previous run.
    TakeSnapshot();
    result_.store(result);
    state_.store(kVersionStateFinished);
    // The thread's return value is 0 even when the check failed; the failure is reported through
    // the stored result.
    return 0;
}

int32_t AsyncVersionHandler::GetStatus(json::Object& out)
{
    // The state first: once it reads finished, the snapshot is that of the finished run.
    const int32_t state = state_.load();
    const int32_t result = result_.load();
    Snapshot taken;
    {
        std::lock_guard<std::mutex> lock(snapshotMutex_);
        taken = snapshot_;
    }
    // Clients can take the mere presence of "error" as failure, since a result of 0 adds no such
    // field.
    if (result != 0)
        out["error"] = json::Number(result);
    out["state"] = json::Number(state);
    out["local_version"] = json::String(taken.localVersion);
    out["playable"] = json::Boolean(taken.playable);
    out["needs_rebase"] = json::Boolean(taken.needsRebase);
    out["current_version"] = json::Number(taken.currentVersion);
    out["build"] = json::Number(taken.build);
    out["patch_application_complete"] = json::Boolean(taken.patchApplicationComplete);
    out["download_complete"] = json::Boolean(taken.downloadComplete);
    out["background_download_available"] = json::Boolean(taken.backgroundDownloadAvailable);
    out["background_download_complete"] = json::Boolean(taken.backgroundDownloadComplete);
    // A failed check is still a successful status request, hence 200 in both cases.
    return 200;
}

// ---- VersionRootResource

VersionRootResource::VersionRootResource(const UriKey& key) : BaseRootResource(key)
{
    Vantrell::Lock::MutexInit(&startMutex_);
}

VersionRootResource::~VersionRootResource() { Vantrell::Lock::MutexDestroy(&startMutex_); }

bool VersionRootResource::StartVersionTask(const std::string& uid, Product* product)
{
    // One lookup-or-create at a time, so two quick POSTs for a uid share one task.
    NodeLock lock(startMutex_);
    Scoped<IAsyncHandler> handler;
    if (const Scoped<Resource> child = GetChild(UriKey(uid))) {
        const Scoped<AsyncTaskResource> task = ScopedCast<AsyncTaskResource>(child);
        // The child under this uid is some other kind of node, which must not be replaced; the
        // caller reports this as kErrorTaskBusy.
        if (!task)
            return false;
        handler = task->GetHandler();
    }
    if (!handler) {
        handler = new AsyncVersionHandler(uid, product);
        // The node is added before the handler starts, and under the lock, so the URI already
        // resolves when the client gets its answer and a second POST finds this task.
        const Scoped<AsyncTaskResource> node(new AsyncTaskResource(UriKey(TaskUri(uid), false), handler.get()));
        AddChild(node.get(), false);
    }
    // Already running: the check under way answers this request too.
    if (auto* version = dynamic_cast<AsyncVersionHandler*>(handler.get()); version && !version->IsRunning()) {
        version->MarkChecking();
        // A refused start counts as a failure only if no run is under way. Marking it finished
        // ends the client's polling, and since the function still returns true, the error is seen
        // in the task's status and not in the POST answer.
        if (!version->Start() && !version->IsRunning())
            version->MarkFailed(kErrorTaskThreadFailed);
        return true;
    }
    // Reached by a check that is already running and by a handler of another type, for which no
    // state is marked.
    handler->Start();
    return true;
}

void VersionRootResource::PostData(const RequestContext& context, ResourceResult& result)
{
    // Stands in for an absent body, which then fails the uid lookup like a body without one and is
    // answered with 400.
    static const json::Object kEmptyBody;
    result.status = 200;
    std::string uid;
    if (!GetRequestUid(context.body ? *context.body : kEmptyBody, uid)) {
        result.status = 400;
        result.object["error"] = json::Number(kErrorNoUid);
        return;
    }
    const Scoped<Product> product = GameResource::FindProduct(uid);
    if (!product) {
        result.object["error"] = json::Number(kErrorUnknownProduct);
        return;
    }
    // Such products get no task at all. The comparison ignores case, while the answer repeats the
    // method as the product spells it.
    if (Vantrell::String::EqualI(product->updateMethod.c_str(), "manual update")) {
        result.object["error"] = json::Number(kErrorManualUpdate);
        result.object["update method"] = json::String(product->updateMethod);
        return;
    }
    if (!StartVersionTask(uid, product.get()))
        result.object["error"] = json::Number(kErrorTaskBusy);
    // The URI is sent along with the busy error too, as the status stays 200.
    result.object["response_uri"] = json::String(TaskUri(uid));
}

void VersionRootResource::RegisterNodeTypes() { SetRootCollectionFactory("version", &CreateVersionRoot); }

} // namespace Agent
