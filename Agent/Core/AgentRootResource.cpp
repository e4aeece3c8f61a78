/*
 * Answers requests on the agent's own node and runs its self-update, both working from one shared
 * AgentProduct record. Load fills that record from stored JSON and files the saved clients by URI;
 * RegisterRestoredClients later turns them into registrations, and Serialize writes the state back
 * under the same member names. StartUpdateThread refreshes the record before it creates the task,
 * and updateMutex_ guards the task pointer from then on. RegisterNodeType ties the class to the
 * database, for creation as well as for cancelling at shutdown.
 */
#include "Agent/Core/AgentRootResource.h"

#include "Agent/Core/AgentEvents.h"
#include "Agent/Core/AgentLog.h"
#include "Agent/Core/AgentMain.h"
#include "Agent/Core/AgentRequest.h"
#include "Agent/Core/AgentRootServices.h"
#include "Agent/Core/AgentUtil.h"
#include "Agent/Core/ClientRegistry.h"
#include "Agent/Core/JsonHelpers.h"
#include "Agent/Core/ResourceDatabase.h"
#include "Agent/Core/SettingsStore.h"
#include "System/File.h"
#include "System/Process.h"
#include "System/Strings.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>

namespace Agent {

namespace {

void LogParseFailure() { LogAndPrint(kAgentErrorsLogFile, 0, "Database parse failure\n"); }

// An all-zero token stands for a request without a client, so GetData leaves out "authorization"
// and HandleDelete removes nobody.
bool IsZeroToken(const uint8_t* token)
{
    static const uint8_t zero[kTokenSize] = {};
    return std::memcmp(token, zero, kTokenSize) == 0;
}

// A JSON number as a process id: truncated, and out-of-range values clamped so that the
// conversion is always defined.
int32_t NumberToPid(double value)
{
    // NaN would pass through the clamp unchanged and make the cast undefined. The -1 given instead
    // is dropped later by the pid test in RestoreClients; an ordinary 1234.9 becomes 1234.
    if (std::isnan(value))
        return -1;
    return static_cast<int32_t>(std::clamp(value, double(INT32_MIN), double(INT32_MAX)));
}

// The node starts with an empty patch URL, which Load is expected to fill from the stored
// settings.
UriNode* CreateFromStorage(const UriKey& key) { return new AgentRootResource(key); }

void CancelOnShutdown(UriNode* node)
{
    if (auto* root = dynamic_cast<AgentRootResource*>(node))
        root->CancelUpdateThread();
}

} // namespace

// ---- Patch service

std::string PatchServerHost()
{
    // A variable that is set but empty counts as unset, here and in the two test hosts below.
    const char* host = std::getenv("VANTRELL_PATCH_HOST");
    return host && *host ? host : kDefaultPatchServerHost;
}

std::string PublicTestPatchHost()
{
    // The fallback builds on PatchServerHost, so VANTRELL_PATCH_HOST alone moves the test host as
    // well: "patch.local" gives "public-test.patch.local".
    const char* host = std::getenv("VANTRELL_TEST_PATCH_HOST");
    return host && *host ? host : "public-test." + PatchServerHost();
}

std::string ChinaTestPatchHost()
{
    const char* host = std::getenv("VANTRELL_CN_TEST_PATCH_HOST");
    return host && *host ? host : "cn-test." + PatchServerHost();
}

namespace {

std::string PatchUrlFor(const std::string& host)
{
    char url[1024];
    Vantrell::String::Format(url, sizeof url, "http://%s:1119/patch", host.c_str());
    return url;
}
} // namespace

std::string DefaultPatchUrl(const char* locale)
{
    return PatchUrlFor(std::string(locale && *locale ? locale : "enUS") + "." + PatchServerHost());
}

std::string DefaultBetaPatchUrl() { return PatchUrlFor(PublicTestPatchHost()); }

// ---- AgentProduct

AgentProduct::AgentProduct(std::string url) : patchUrl(std::move(url)) {}

void AgentProduct::Refresh()
{
    type = DetectBranch();
    version = GetAgentVersionString();
    dataFolder = GetDataFolder();
    // A beta URL restored by Load is kept. Only a newly filled default asks for a flush, because
    // this member is part of what Serialize stores.
    if (patchUrlBeta.empty()) {
        patchUrlBeta = DefaultBetaPatchUrl();
        RequestDatabaseFlush();
    }
    char path[2048];
    // Reads dataFolder, so it must come after the assignment above.
    Vantrell::String::JoinPath(path, sizeof path, dataFolder.c_str(), GetBundleName().c_str());
    restartPath = path;
}

void AgentProduct::SetOptInFeedback(bool optIn)
{
    // The exchange stores and compares in one atomic step, so when two requests set the same new
    // value at once, only one of them goes on to flush and notify.
    if (optInFeedback.exchange(optIn) == optIn)
        return;
    RequestDatabaseFlush(); // a stored member: on disk after the next pass of the main loop
    Notify([optIn](AgentSettingsListener* listener) { listener->OnOptInChanged(optIn); });
}

void RequestRestart(AgentProduct& product)
{
    AgentState* state = GetAgentState();
    // The restart path and arguments are set before the shutdown is requested, so they are in
    // place when the main loop ends.
    state->SetRestart(product.restartPath, product.optInFeedback ? std::string("--trevaneall")
                                                                 : state->RestartArguments());
    state->RequestShutdown();
}

// ---- AgentRootResource

AgentRootResource::AgentRootResource(const UriKey& key, const std::string& patchUrl)
    : CompositeResource(key), pid_(Vantrell::Process::GetCurrentProcessId()), product_(new AgentProduct(patchUrl))
{
    Vantrell::Lock::MutexInit(&updateMutex_);
}

AgentRootResource::AgentRootResource(const UriKey& key) : AgentRootResource(key, std::string()) {}

AgentRootResource::~AgentRootResource()
{
    // The order matters: cancelling locks updateMutex_, so the mutex has to outlive that call and
    // is destroyed last.
    CancelUpdateThread();
    updateTask_.Reset();
    Vantrell::Lock::MutexDestroy(&updateMutex_);
}

const char* AgentRootResource::GetTypeName() const { return kAgentRootTypeName; }

Scoped<IAsyncHandler> AgentRootResource::GetUpdateTask()
{
    // The holder is copied under the lock, so the caller can go on using the task after the mutex
    // is released.
    NodeLock lock(updateMutex_);
    return updateTask_;
}

void AgentRootResource::GetData(const RequestContext& context, ResourceResult& result)
{
    json::Object& out = result.object;
    if (ResourceDatabase* database = ResourceDatabase::Instance()) {
        static const UriKey kParts[] = {"/update", "/install", "/backfill", "/download", "/config"};
        constexpr size_t kCount = sizeof kParts / sizeof kParts[0];
        Scoped<UriNode> nodes[kCount];
        // The order of kParts sets the order of the collections in the reply. An entry without a
        // node fails the cast below and is skipped.
        database->FindEach(kParts, kCount, nodes);
        for (const Scoped<UriNode>& node : nodes)
            if (auto* resource = dynamic_cast<Resource*>(node.get()))
                resource->WriteJson(out);
    }
    out["pid"] = json::Number(pid_);
    // The local holder keeps the task alive while it writes its status, without blocking
    // StartUpdateThread or CancelUpdateThread.
    if (const Scoped<IAsyncHandler> task = GetUpdateTask())
        task->GetStatus(out);
    else
        out["state"] = json::Number(kAgentStateNoUpdateTask);
    out["version"] = json::String(product_->version);
    out["type"] = json::String(product_->type);
    out["opt_in_feedback"] = json::Boolean(product_->optInFeedback.load());
    if (!IsZeroToken(context.token)) {
        char hex[kTokenHexSize];
        HexFromDigest(context.token, hex, sizeof hex);
        out["authorization"] = json::String(hex);
    }
    // The bound port, so that a client that reached the agent another way (the pipe, an
    // old port file) learns where its HTTP server listens.
    out["port"] = json::Number(GetPort());
    result.status = 200;
}

void AgentRootResource::PostData(const RequestContext& context, ResourceResult& result)
{
    result.status = 200;
    if (!context.body)
        return;
    bool value = false;
    if (JsonGetBool(*context.body, "opt_in_feedback", value))
        product_->SetOptInFeedback(value);
    // The value is tested only after a successful read, so what "opt_in_feedback" left in the
    // variable cannot trigger a flush; "log_flush": false does nothing.
    if (JsonGetBool(*context.body, "log_flush", value) && value)
        FlushAgentLogs();
}

bool AgentRootResource::HandleDelete(AgentRequest* request, AgentResponse* response)
{
    const json::Object empty;
    // Without a request there is neither token nor body to act on, so only the empty reply is
    // written.
    if (!request) {
        WriteReply(200, &empty, response);
        return true;
    }
    LogAndPrint(kAgentLogFile, 0, "Request Issued: DELETE %s\n", request->path);
    if (!IsZeroToken(request->clientToken)) {
        // The inner block releases the registry before the body is parsed and the reply written.
        // The argument is true where the registry is changed and false where Serialize only reads
        // it.
        ClientRegistryLock lock(true);
        if (lock)
            lock->RemoveClient(request->clientToken);
    }
    if (request->body && request->body[0] != '\0') {
        json::Object body;
        bool forced = false;
        // A body that does not parse, or lacks a true "forced_shutdown", is ignored and still
        // answered with 200.
        if (ParseJSON(request->body, body) && JsonGetBool(body, "forced_shutdown", forced) && forced) {
            LogAndPrint(kAgentLogFile, 0, "AgentRootResource - force shutdown requested.\n");
            // This only asks for the end; the handler carries on and writes its reply.
            GetAgentState()->RequestShutdown();
        }
    }
    WriteReply(200, &empty, response);
    return true;
}

void AgentRootResource::Serialize(json::Object& out)
{
    json::Object settings;
    settings["patch_url"] = json::String(product_->patchUrl);
    settings["patch_url_beta"] = json::String(product_->patchUrlBeta);
    settings["uninstall_version"] = json::Number(product_->uninstallVersion);
    settings["opt_in_feedback"] = json::Boolean(product_->optInFeedback.load());
    settings["config_xml"] = json::String(SettingsStore::Instance().GetText());
    {
        ClientRegistryLock lock(false);
        if (lock)
            lock->ToJson(settings);
    }
    // Keeps the member present as an empty array when the registry is unavailable or added none.
    if (settings.Find("active_processes") == settings.End())
        settings["active_processes"] = json::Array();
    // settings is moved from here, so members must be added above this line.
    out[kAgentRootTypeName] = std::move(settings);
}

// Works through the members in order and does not roll back: a bad "config_xml" keeps the URLs and
// flags already read but leaves the saved clients unread.
void AgentRootResource::Load(const json::UnknownElement& element)
{
    if (!element.IsObject()) {
        LogParseFailure();
        return;
    }
    const json::Object& object = element.AsObject();
    AgentProduct& product = *product_;
    JsonMapGetString(object, "patch_url", product.patchUrl);
    JsonMapGetString(object, "patch_url_beta", product.patchUrlBeta);
    JsonGetUInt(object, "uninstall_version", product.uninstallVersion);
    bool optIn = false;
    if (JsonMapGetBool(object, "opt_in_feedback", optIn))
        product.optInFeedback = optIn; // restored, not changed: no listener is told

    const auto config = object.Find("config_xml");
    if (config != object.End()) {
        if (!config->element.IsString()) {
            LogParseFailure();
            return;
        }
        SettingsStore::Instance().Load(config->element.AsString().Value());
    }
    const auto active = object.Find("active_processes");
    if (active != object.End()) {
        if (!active->element.IsArray() || !RestoreClients(active->element.AsArray())) {
            LogParseFailure();
            return;
        }
    }
}

// Files each saved client that is still running under every URI it wanted. Records accepted before
// a bad one stay filed: if the second of three lacks "pid", the first is kept and the third is
// never reached.
bool AgentRootResource::RestoreClients(const json::Array& array)
{
    for (const json::UnknownElement& element : array) {
        if (!element.IsObject())
            return false;
        const json::Object& entry = element.AsObject();
        const auto pid = entry.Find("pid");
        const auto name = entry.Find("process_name");
        const auto uris = entry.Find("uris");
        if (pid == entry.End() || !pid->element.IsNumber() || name == entry.End() || !name->element.IsString() ||
            uris == entry.End() || !uris->element.IsArray())
            return false;
        RestoredClient client;
        client.pid = NumberToPid(pid->element.AsNumber().Value());
        client.processName = name->element.AsString().Value();
        for (const json::UnknownElement& uri : uris->element.AsArray()) {
            // Checked before the process is looked up, so a malformed URI stops the load even if
            // its client has already ended.
            if (!uri.IsString())
                return false;
            client.uris.push_back(uri.AsString().Value());
        }
        // Only a process that still runs under the same name is the client that was saved.
        char running[1024];
        // The name guards against a process id that now belongs to another program. A client that
        // is gone is no error, so the loop moves on to the next record.
        if (client.pid < 1 || !Vantrell::System::GetProcessName(client.pid, running, sizeof running) ||
            client.processName != running)
            continue;
        std::set<std::string> filed;
        for (const std::string& uri : client.uris) {
            // The set drops repeats: "/a", "/a", "/b" makes two entries. Otherwise the multimap
            // would hold the client twice under "/a", and RegisterRestoredClients would register
            // it twice.
            if (filed.insert(uri).second)
                restoredClients_.emplace(uri, client);
        }
    }
    return true;
}

std::vector<RestoredClient> AgentRootResource::GetRestoredClients(const std::string& uri) const
{
    std::vector<RestoredClient> clients;
    // Entries with equal keys keep their insertion order, so the clients come back in the order of
    // the saved array.
    const auto range = restoredClients_.equal_range(uri);
    for (auto entry = range.first; entry != range.second; ++entry)
        clients.push_back(entry->second);
    return clients;
}

bool AgentRootResource::RegisterRestoredClients(const std::string& uri)
{
    ClientRegistryLock lock(true);
    const auto range = restoredClients_.equal_range(uri);
    // The result tells whether clients were filed under the URI, not whether each registration
    // succeeded.
    if (range.first == range.second)
        return false;
    for (auto entry = range.first; entry != range.second && lock; ++entry) {
        uint8_t token[kTokenSize] = {};
        // RegisterClient fills the token that AddUriInterest then uses to find the client, so the
        // interest is added only after a successful registration.
        if (lock->RegisterClient(lock, entry->second.processName.c_str(), token, entry->second.pid))
            lock->AddUriInterest(token, uri.c_str());
    }
    return true;
}

bool AgentRootResource::StartUpdateThread()
{
    bool started = false;
    {
        // The mutex is held from the test to the start, so two callers cannot both create a task.
        NodeLock lock(updateMutex_);
        if (!updateTask_) {
            // Must come first: the folder test, CheckDataFolder and the new task all use fields
            // that Refresh sets.
            product_->Refresh();
            if (Vantrell::File::IsDirectory(product_->restartPath.c_str())) {
                CheckDataFolder();
                updateTask_ = SelfUpdateService::CreateSelfUpdateTask(product_.get());
                started = updateTask_ && updateTask_->Start();
            }
        }
    }
    if (!started)
        LogAndPrint(kAgentErrorsLogFile, 0, "StartUpdateThread Failed to start self-update thread in AgentRootResource.\r\n");
    return started;
}

void AgentRootResource::CancelUpdateThread()
{
    NodeLock lock(updateMutex_);
    // The task stays held after cancelling, so GetData goes on reporting its status instead of
    // 1004.
    if (updateTask_)
        updateTask_->Cancel();
}

void AgentRootResource::CheckDataFolder()
{
    const std::string& folder = product_->dataFolder;
    // A missing folder is logged but does not stop StartUpdateThread, which goes on to create the
    // task.
    if (!Vantrell::File::IsDirectory(folder.c_str())) {
        LogAndPrint(kAgentErrorsLogFile, 0, "AgentRootResource - Could not properly detect corvane folder.\n");
        return;
    }
    AdminService::RepairPermissions(folder, true);
}

// Until Refresh has detected the branch, the type is the initial "retail" and the answer is false.
bool AgentRootResource::IsBeta() { return Vantrell::String::EqualI(product_->type.c_str(), "beta"); }

void AgentRootResource::RegisterNodeType()
{
    // The factory is registered under the same name that Serialize uses as its key, so the two
    // have to change together.
    ResourceDatabase::RegisterNodeFactory(kAgentRootTypeName, &CreateFromStorage);
    ResourceDatabase::RegisterAbortHandler(kAgentRootTypeName, &CancelOnShutdown);
}

Scoped<AgentRootResource> FindAgentRoot()
{
    ResourceDatabase* database = ResourceDatabase::Instance();
    // Before the database exists the caller gets the same empty holder as for a missing node, so
    // one test covers both.
    if (!database)
        return {};
    return ScopedCast<AgentRootResource>(database->Find(UriKey("/agent")));
}

} // namespace Agent
