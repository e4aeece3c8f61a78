#include "Agent/Products/VersionResource.h"

#include "Agent/Core/AgentLog.h"
#include "Agent/Core/AsyncTaskResource.h"
#include "Agent/Core/JsonHelpers.h"
#include "Agent/Core/PendingCollections.h"
#include "Agent/Products/GameResource.h"
#include "System/Strings.h"

namespace Agent {

namespace {

constexpr int32_t kErrorNoUid = 2312;
constexpr int32_t kErrorUnknownProduct = 2421;
constexpr int32_t kErrorManualUpdate = 2426;

UriNode* CreateVersionRoot(const UriKey& key) { return new VersionRootResource(key); }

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
}

uint32_t AsyncVersionHandler::Run()
{
    state_.store(kVersionStateChecking);
    result_.store(0);
    result_.store(product_->InitVersioner(Product::kAskService | Product::kWriteManifest));
    state_.store(kVersionStateFinished);
    return 0;
}

int32_t AsyncVersionHandler::GetStatus(json::Object& out)
{
    if (const int32_t result = result_.load(); result != 0)
        out["error"] = json::Number(result);
    out["state"] = json::Number(state_.load());
    Product& product = *product_;
    out["local_version"] = json::String(product.GetLocalBuildText(false));
    out["playable"] = json::Boolean(product.playable);
    out["needs_rebase"] = json::Boolean(product.NeedsRebase() || product.IsMigrationNeeded());
    out["current_version"] = json::Number(product.currentVersion);
    out["build"] = json::Number(product.config.build);
    out["patch_application_complete"] = json::Boolean(product.localBuild.patchApplicationComplete);
    out["download_complete"] = json::Boolean(product.localBuild.downloadComplete);
    out["background_download_available"] = json::Boolean(product.localBuild.backgroundDownloadAvailable);
    out["background_download_complete"] = json::Boolean(product.localBuild.backgroundDownloadComplete);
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
        if (!task)
            return false;
        handler = task->GetHandler();
    }
    if (!handler) {
        handler = new AsyncVersionHandler(uid, product);
        const Scoped<AsyncTaskResource> node(new AsyncTaskResource(UriKey(TaskUri(uid), false), handler.get()));
        AddChild(node.get(), false);
    }
    // Already running: the check under way answers this request too.
    if (auto* version = dynamic_cast<AsyncVersionHandler*>(handler.get()); version && !version->IsRunning()) {
        version->MarkChecking();
        if (!version->Start() && !version->IsRunning())
            version->MarkFailed(kErrorTaskThreadFailed);
        return true;
    }
    handler->Start();
    return true;
}

void VersionRootResource::PostData(const RequestContext& context, ResourceResult& result)
{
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
    if (Vantrell::String::EqualI(product->updateMethod.c_str(), "manual update")) {
        result.object["error"] = json::Number(kErrorManualUpdate);
        result.object["update method"] = json::String(product->updateMethod);
        return;
    }
    if (!StartVersionTask(uid, product.get()))
        result.object["error"] = json::Number(kErrorTaskBusy);
    result.object["response_uri"] = json::String(TaskUri(uid));
}

void VersionRootResource::RegisterNodeTypes() { SetRootCollectionFactory("version", &CreateVersionRoot); }

} // namespace Agent
