#pragma once
// "/agent": the agent's own node of the resource tree.
//
// A client's first request comes here: a GET with a "pid:" header is the handshake that
// hands the client its token, and the reply carries that token in "authorization". Clients
// poll the agent's self-update through GET, change its settings with POST
// ({"opt_in_feedback": bool}, {"log_flush": true}), and say goodbye with DELETE (a body of
// {"forced_shutdown": true} also ends the agent).
//
// The node owns the self-update task, keeps the agent's settings in the resource database
// (stored type "agentroot"), and remembers which clients wanted which tasks when the
// database was last saved, so that restored tasks are handed back to those processes.
//
// GET reply, in this order: the "update", "install", "backfill", "download" and "config"
// collections that exist; "pid"; the self-update task's status members (or "state": 1004
// when no task runs); "version"; "type"; "opt_in_feedback"; "authorization" (only for a
// request that carried or obtained a token); "port", the port the HTTP server bound (0
// until it is known).
#include "Agent/Core/AsyncTask.h"
#include "Agent/Core/ResourceNode.h"
#include "Agent/Core/Scoped.h"
#include "Packages/Json/Json.h"
#include "System/Lock.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Agent {

class AgentSettingsListener {
public:
    virtual ~AgentSettingsListener() = default;
    // The user joined (true) or left (false) the beta programme.
    virtual void OnOptInChanged(bool optIn) = 0;
};

// The agent's own settings record, read by the self-update task. Its fields have no lock of
// their own: they change at start-up (Load, Refresh) and through POST.
class AgentProduct : public Vantrell::Lock::RefCounted, public ListenerRegistry<AgentSettingsListener> {
public:
    explicit AgentProduct(std::string patchUrl = std::string());

    // type := the branch, version := the bundle's version, data folder := the agent's, an
    // empty beta patch URL := the default one, restart path := data folder + bundle name.
    void Refresh();
    // Stores a changed value and tells every listener; an unchanged value tells nobody.
    void SetOptInFeedback(bool optIn);

    std::string version;
    std::string patchUrl;
    std::string patchUrlBeta;
    std::string type = "retail";
    std::string restartPath;
    std::string dataFolder;
    uint32_t uninstallVersion = 0;
    // Read by GET and the self-update task while POST may change it.
    std::atomic<bool> optInFeedback{false};
};

// The patch service: "http://<host>:1119/patch". The retail host is the patch server's host
// with the locale as its first label ("enUS.patch.<domain>"); the beta build's is the
// public-test server ("public-test.patch.<domain>"). The patch server's host is the
// environment variable VANTRELL_PATCH_HOST, else a name under the reserved ".invalid"
// domain, which never resolves, so no build talks to a server nobody configured.
std::string DefaultPatchUrl(const char* locale);
std::string DefaultBetaPatchUrl();
inline constexpr const char* kDefaultPatchServerHost = "patch.vantrell.invalid";
// The hosts themselves: the patch server (VANTRELL_PATCH_HOST), the public test service
// (VANTRELL_TEST_PATCH_HOST, else "public-test.<patch host>") and the China test service
// (VANTRELL_CN_TEST_PATCH_HOST, else "cn-test.<patch host>").
std::string PatchServerHost();
std::string PublicTestPatchHost();
std::string ChinaTestPatchHost();

// Asks for a restart into the product's restart path ("--trevaneall" as the restart
// arguments when the user takes part in the beta programme, else the arguments stay) and
// ends the main loop.
void RequestRestart(AgentProduct& product);

// One entry of the stored "active_processes".
struct RestoredClient {
    int32_t pid = -1;
    std::string processName;
    std::vector<std::string> uris;
};

inline constexpr const char* kAgentRootTypeName = "agentroot";
// "state" of the GET reply while no self-update task is held.
inline constexpr int32_t kAgentStateNoUpdateTask = 1004;

class AgentRootResource : public CompositeResource {
public:
    // The node on the key with the retail patch URL; the database's factory uses the
    // form without one (Load fills the settings).
    AgentRootResource(const UriKey& key, const std::string& patchUrl);
    explicit AgentRootResource(const UriKey& key);
    ~AgentRootResource() override;

    // Status 200 and the status object (see the top of this file).
    void GetData(const RequestContext& context, ResourceResult& result) override;
    // Always 200 with an empty object; applies "opt_in_feedback" and "log_flush".
    void PostData(const RequestContext& context, ResourceResult& result) override;
    // Ends the caller's registration (its token's records and their interests) and, for a
    // body {"forced_shutdown": true}, the agent. Always 200 and true; the node stays.
    bool HandleDelete(AgentRequest* request, AgentResponse* response) override;
    void Serialize(json::Object& out) override;
    const char* GetTypeName() const override;
    // Restores the settings and the clients of "active_processes" (see the .cpp).
    void Load(const json::UnknownElement& element) override;

    // Starts the self-update task once; false (logged) when one is held already, the
    // restart path is no folder or the task did not start.
    bool StartUpdateThread();
    // Cancels the self-update task, when one is held (does not wait for it).
    void CancelUpdateThread();
    // The agent's type is "beta" (any case).
    bool IsBeta();
    // Registers every restored client that wanted the URI (each gets a new token) and adds
    // the URI to its interests; true when at least one was filed under it.
    bool RegisterRestoredClients(const std::string& uri);

    // The port the HTTP server bound, for the GET reply.
    void SetPort(int32_t port) { port_.store(port); }
    int32_t GetPort() const { return port_.load(); }

    Scoped<AgentProduct> GetProduct() const { return product_; }
    // The task held, or an empty holder.
    Scoped<IAsyncHandler> GetUpdateTask();
    // The restored clients filed under the URI, in order.
    std::vector<RestoredClient> GetRestoredClients(const std::string& uri) const;

    // The database's factory for "agentroot" and the shutdown handler that cancels the
    // self-update; registered once before the database is opened.
    static void RegisterNodeType();

private:
    // Logs (and otherwise ignores) a data folder that is not a folder; repairs the
    // permissions of one that is.
    void CheckDataFolder();
    // False at the first bad record (the load then stops).
    bool RestoreClients(const json::Array& array);

    const int32_t pid_;
    Vantrell::Lock::Mutex updateMutex_;
    Scoped<IAsyncHandler> updateTask_; // guarded by updateMutex_
    Scoped<AgentProduct> product_;
    std::multimap<std::string, RestoredClient> restoredClients_;
    std::atomic<int32_t> port_{0};
};

// Looks "/agent" up in the resource database; empty when it is missing or of another class.
Scoped<AgentRootResource> FindAgentRoot();

} // namespace Agent
