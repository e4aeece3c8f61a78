// Initialisation of the agent, from the parsed command line to a serving process.
#include "Agent/Core/AgentInit.h"

#include "Agent/Core/AgentCommunication.h"
#include "Agent/Core/AgentEvents.h"
#include "Agent/Core/AgentLog.h"
#include "Agent/Core/AgentMain.h"
#include "Agent/Core/AgentOptions.h"
#include "Agent/Core/AgentRootResource.h"
#include "Agent/Core/AgentServices.h"
#include "Agent/Core/AgentUtil.h"
#include "Agent/Core/AsyncTaskResource.h"
#include "Agent/Core/ClientRegistry.h"
#include "Agent/Core/EventManager.h"
#include "Agent/Core/HttpServer.h"
#include "Agent/Core/PendingCollections.h"
#include "Agent/Core/PipeDispatcher.h"
#include "Agent/Core/ResourceDatabase.h"
#include "Agent/Core/UsageReport.h"
#include "Agent/Products/GameResource.h"
#include "Agent/Products/VersionResource.h"
#include "System/Log.h"
#include "System/SystemInfo.h"

#include <algorithm>
#include <cstdint>

namespace Agent {

// AgentInit installs this as the callback of the system library's log, which sends those messages
// to the agent's error log. Null texts are written as empty ones, because passing null for %s is
// undefined behaviour.
void LogToErrorFile(const char* fileName, const char* text)
{
    LogAndPrint(kAgentErrorsLogFile, 0, "%s: %s\n", fileName ? fileName : "", text ? text : "");
}

// Fails only for an elevated agent without root rights. Root rights without the elevated option
// are logged and accepted.
bool CheckAdministratorMode()
{
    const bool root = Vantrell::System::IsRoot();
    if (root)
        LogAndPrint(kAgentLogFile, 0, "Agent is running as Administrator.\n");
    if (GetOptions().elevated && !root) {
        LogAndPrint(kAgentErrorsLogFile, 0, "AgentAsAdmin launched without Administrator privileges.\n");
        return false;
    }
    return true;
}

// Each option alone is allowed with a warning; only the pair is refused. The warnings come before
// that test, so a refused start leaves three messages in the error log.
bool CheckNetworkOptions(const AgentOptions& options)
{
    if (options.allowExternalAddresses)
        LogAndPrint(kAgentErrorsLogFile, 0,
                    "Warning: \"--allowexternip\" was given: the local API listens on every network interface, not "
                    "only on 127.0.0.1, and no longer refuses requests by their Referer, User-Agent or Host.\n");
    if (options.noHttpAuthorization)
        LogAndPrint(kAgentErrorsLogFile, 0,
                    "Warning: \"--nohttpauth\" was given: the local API admits every request without a token.\n");
    if (options.allowExternalAddresses && options.noHttpAuthorization) {
        LogAndPrint(kAgentErrorsLogFile, 0,
                    "Refusing to start: \"--allowexternip\" together with \"--nohttpauth\" would let any machine on "
                    "the network use the local API without authorization.\n");
        return false;
    }
    return true;
}

// AgentInit calls this before it opens the database, so that the types are known by the time
// stored nodes are read back.
void RegisterStoredNodeTypes()
{
    AgentRootResource::RegisterNodeType();
    AsyncTaskResource::RegisterNodeType();
    GameResource::RegisterNodeTypes();
    VersionRootResource::RegisterNodeTypes();
    RegisterRootCollectionTypes();
}

namespace {

// Adds the child under `name` unless the root has one (it may have come from the database):
// a new node on the name's key with the persist flag set, so that it is stored.
template <class Create>
void EnsureRootChild(Resource& root, const char* name, Create create)
{
    // An existing child is left untouched, so a node restored from the database keeps its
    // contents.
    if (root.GetChild(UriKey(name, false)))
        return;
    const Scoped<UriNode> child(create(UriKey(name, true)));
    root.AddChild(child.get());
}

} // namespace

// Takes the root from the database or inserts a new one, then adds only the children that are
// missing. A first start and a restart therefore go through the same code. False means that there
// is no database or that the root could not be inserted.
bool BuildResourceTree(bool elevated)
{
    ResourceDatabase* database = ResourceDatabase::Instance();
    if (!database)
        return false;
    Scoped<Resource> root = ScopedCast<Resource>(database->Find(UriKey("/")));
    if (!root) {
        root = new RootResource(UriKey("/", false));
        if (!database->Insert(UriKey("/", true), root.get()))
            return false;
    }

    if (elevated) {
        // The elevated agent's tree is never stored: "/admin" is made anew on every start.
        const Scoped<UriNode> admin(new PendingCollection(UriKey("admin", false), "adminroot"));
        root->AddChild(admin.get());
        return true;
    }

    EnsureRootChild(*root, "agent", [](const UriKey& key) -> UriNode* {
        return new AgentRootResource(key, DefaultPatchUrl(GetOptions().locale));
    });
    // The index is captured by value and selects both the name and the collection created under
    // it, so the two stay in step.
    for (size_t i = 0; i < kRootCollectionCount; ++i)
        EnsureRootChild(*root, kRootCollections[i].name, [i](const UriKey& key) { return CreateRootCollection(i, key); });
    return true;
}

void StartAgentUpdateThread()
{
    if (const Scoped<AgentRootResource> agent = FindAgentRoot())
        agent->StartUpdateThread();
}

// Call it once the server has its port. The agent node learns the port first, and a beta agent
// then asks the previous agent to end.
void PublishHttpPort(int32_t port)
{
    if (const Scoped<AgentRootResource> agent = FindAgentRoot()) {
        agent->SetPort(port);
        const int32_t previous = GetPreviousAgentPort();
        // A beta agent takes over from the retail agent that the port file named.
        if (previous > 0 && agent->IsBeta()) {
            LogAndPrint(kAgentLogFile, 0, "Asking the Agent on port %d to shut down.\n", previous);
            // The answer is not looked at: start-up goes on even if the other agent refuses,
            // though waiting for it can delay this point by seconds.
            ForceShutdownRetailAgent(previous);
        }
    }
    // Done last and also without an agent node, so whoever reads this value sees the port only
    // after the steps above.
    GetHttpPort()->store(port);
}

bool IsIdenticalAgentRunning()
{
    // Starting from 0 means that, if ReadPortFile sets nothing, the check below reports no running
    // agent.
    int32_t port = 0;
    ReadPortFile(port);
    if (port < 1)
        return false;
    AgentCommunication link;
    link.SetPort(port);
    // Needs the version and branch texts that AgentInit fills in beforehand.
    if (!link.IsSameAgentRunning(*GetAgentVersionText(), *GetAgentBranch()))
        return false;
    LogAndPrint(kAgentLogFile, 0, "An Agent of the same version and branch answers on port %d; this one ends.\n", port);
    return true;
}

// Brings the agent up in a fixed order: options and checks, node types, database, tree, server,
// then the periodic events. False means that start-up failed. True does not always mean a serving
// agent: when an identical one is running, the shutdown has already been requested and no server
// was started.
bool AgentInit()
{
    AgentOptions& options = GetOptions();
    AgentOptions::Parse(options);
    Vantrell::Log::SetCallback(&LogToErrorFile);
    if (!CheckNetworkOptions(options))
        return false;
    if (!CheckAdministratorMode())
        return false;
    const bool elevated = options.elevated != 0;

    RegisterStoredNodeTypes();
    ResourceDatabase* database = ResourceDatabase::Open(options.databasePath, true, !elevated, !elevated);
    if (!database)
        return false;

    *GetAgentVersionText() = GetAgentVersionString();
    *GetAgentBranch() = DetectBranch();

    if (!BuildResourceTree(elevated))
        return false;

    UsageReport::Instance().Init(options.locale);

    if (!elevated) {
        // Asked before the update thread and the server are started, so that stepping aside leaves
        // neither to be undone.
        if (IsIdenticalAgentRunning()) {
            // Leave the running agent and its database alone: this one binds nothing and
            // writes nothing.
            database->SetSaveEnabled(false);
            database->SetFileEnabled(false);
            GetAgentState()->RequestShutdown();
            return true;
        }
        StartAgentUpdateThread();
        database->RestorePendingTasks();
    }

    // The option to switch authorization off is tested first and so wins over elevated: an agent
    // given both runs with kAuthorizationOff.
    const int32_t mode = options.noHttpAuthorization ? kAuthorizationOff
                         : elevated                  ? kAuthorizationTokenOnly
                                                     : kAuthorizationHandshake;
    PipeFrontEnd pipe;
    pipe.start = &NamedPipe::StartPipeServer;
    pipe.stop = &NamedPipe::StopPipeServer;
    // Set ahead of InitHttpServer, so that the pipe's start and stop functions are in place when
    // the server comes up.
    SetPipeFrontEnd(pipe);
    int32_t port = options.port;
    if (!InitHttpServer(port, !options.allowExternalAddresses, mode))
        return false;
    PublishHttpPort(port);

    if (!elevated) {
        // Request forwarding to child agents needs no set-up. The download engine may now
        // make its downloader.
        if (DownloadEngine* engine = DownloadEngine::Instance()) {
            engine->SignalStart();
            // Gives back the reference obtained from Instance; the engine is not used here after
            // the signal.
            engine->Release();
        }
    }

    // With authorization switched off this event is not registered, so its check for remaining
    // clients does not run.
    if (!options.noHttpAuthorization) {
        auto* validation = new AgentAuthValidationEvent;
        validation->AddRef();
        // Seconds to milliseconds without overflow: a delay past the 32-bit range waits
        // as long as it can.
        const int64_t delay = std::clamp<int64_t>(int64_t(options.autoCloseDelay) * 1000, INT32_MIN, INT32_MAX);
        // The check repeats every 10 s once the delay is over. An autoCloseDelay of 30 gives 30000
        // ms; 3000000 would give 3000000000 and is held at 2147483647 ms, almost 25 days.
        GetEventManager()->RegisterPeriodicEvent(validation, kAuthValidationResolutionMs, int32_t(delay));
        validation->Release();
    }

    // A parent port marks a child agent. The 300 s timer is scheduled only after registration has
    // succeeded, so an agent without a parent is not ended for want of pings.
    if (options.parentPort > 0) {
        AgentCommunication& parent = GetParentLink();
        parent.SetPort(options.parentPort);
        if (!parent.Register(true))
            return false;
        ForcedShutdownEvent::Schedule();
    }
    return true;
}

} // namespace Agent
