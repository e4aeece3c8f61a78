#pragma once
// "/version": a client posts a product's uid and polls "/version/<uid>" while the agent
// compares the install with the version service (Product::InitVersioner with kAskService
// and kWriteManifest). Each uid has one task node, kept in memory only; a later POST for
// the same uid runs the check again on the same task, and a POST while it runs joins it.
#include "Agent/Core/AsyncTask.h"
#include "Agent/Core/ResourceNode.h"
#include "Agent/Core/Scoped.h"
#include "Agent/Products/Product.h"

#include <atomic>
#include <mutex>
#include <string>

namespace Agent {

inline constexpr int32_t kVersionStateChecking = 1007;
inline constexpr int32_t kVersionStateFinished = 1004;

// The body's "uid" string. Without one, logs "failed to find unique identifier" and
// answers false.
bool GetRequestUid(const json::Object& body, std::string& uid);

class AsyncVersionHandler : public IAsyncHandler {
public:
    AsyncVersionHandler(const std::string& uid, Product* product);

    uint32_t Run() override;
    void OnCancel() override {}
    // 200: "error" (only when not 0), "state", then the product's version snapshot.
    int32_t GetStatus(json::Object& out) override;
    void WriteConfig(const char*, json::Object&) override {}
    const char* GetTypeName() override { return "version"; }

    int32_t GetState() const { return state_.load(); }
    int32_t GetResult() const { return result_.load(); }
    // Before a new run is started: the status reads "checking" from then on, so a client
    // polling right after its POST never takes the previous run's outcome for this one's.
    void MarkChecking() { state_.store(kVersionStateChecking); }
    // The run could not be started.
    void MarkFailed(int32_t code)
    {
        result_.store(code);
        state_.store(kVersionStateFinished);
    }

private:
    // The product's version state as the task last saw it. Taken on the thread that owns the
    // record at that moment (the request that made the task, then the task's own thread
    // after each run), so a status request never reads the record while a check writes it.
    struct Snapshot {
        std::string localVersion;
        bool playable = false;
        bool needsRebase = false;
        int32_t currentVersion = 0;
        int32_t build = 0;
        bool patchApplicationComplete = false;
        bool downloadComplete = false;
        bool backgroundDownloadAvailable = false;
        bool backgroundDownloadComplete = false;
    };
    void TakeSnapshot();

    Scoped<Product> product_;
    std::atomic<int32_t> state_{kVersionStateChecking};
    std::atomic<int32_t> result_{0};
    std::mutex snapshotMutex_;
    Snapshot snapshot_;
};

class VersionRootResource : public BaseRootResource {
public:
    explicit VersionRootResource(const UriKey& key);
    ~VersionRootResource() override;
    const char* GetTypeName() const override { return "versionroot"; }
    // {"response_uri": "/version/<uid>"}, or 400 {"error": 2312} without a uid, {"error":
    // 2421} for an unknown product, {"error": 2426, "update method": ...} for a manual one.
    void PostData(const RequestContext& context, ResourceResult& result) override;

    // Starts (or restarts) the check of the uid's task, creating the task node when there is
    // none; false when the uid names a child that is not a task.
    bool StartVersionTask(const std::string& uid, Product* product);

    // Puts this class in place of the stand-in collection of "/version".
    static void RegisterNodeTypes();

private:
    Vantrell::Lock::Mutex startMutex_;
};

} // namespace Agent
