// The parts of initialisation whose services exist: options, the core log callback, the
// administrator check, version and branch, the usage report, the download engine's start
// and the client check. The resource database and tree, the check for an identical agent,
// the self-update thread, the restored tasks, the HTTP server with the named pipe and the
// registration with a parent agent come with their components (docs/placeholders.md).
#include "Agent/Core/AgentInit.h"

#include "Agent/Core/AgentEvents.h"
#include "Agent/Core/AgentLog.h"
#include "Agent/Core/AgentMain.h"
#include "Agent/Core/AgentOptions.h"
#include "Agent/Core/AgentServices.h"
#include "Agent/Core/AgentUtil.h"
#include "Agent/Core/EventManager.h"
#include "Agent/Core/UsageReport.h"
#include "System/Log.h"
#include "System/SystemInfo.h"

#include <algorithm>
#include <cstdint>

namespace Agent {

void LogToErrorFile(const char* fileName, const char* text)
{
    LogAndPrint(kAgentErrorsLogFile, 0, "%s: %s\n", fileName ? fileName : "", text ? text : "");
}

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

bool AgentInit()
{
    AgentOptions& options = GetOptions();
    AgentOptions::Parse(options);
    Vantrell::Log::SetCallback(&LogToErrorFile);
    if (!CheckAdministratorMode())
        return false;

    *GetAgentVersionText() = GetAgentVersionString();
    *GetAgentBranch() = DetectBranch();

    UsageReport::Instance().Init(options.locale);

    if (DownloadEngine* engine = DownloadEngine::Instance()) {
        engine->SignalStart();
        engine->Release();
    }

    if (!options.noHttpAuthorization) {
        auto* validation = new AgentAuthValidationEvent;
        validation->AddRef();
        // Seconds to milliseconds without overflow: a delay past the 32-bit range waits
        // as long as it can.
        const int64_t delay = std::clamp<int64_t>(int64_t(options.autoCloseDelay) * 1000, INT32_MIN, INT32_MAX);
        GetEventManager()->RegisterPeriodicEvent(validation, kAuthValidationResolutionMs, int32_t(delay));
        validation->Release();
    }

    if (options.parentPort > 0) {
        // A child agent must register with its parent, and the link to other agents is not
        // built yet: starting without it would leave an agent that no parent knows.
        LogAndPrint(kAgentErrorsLogFile, 0,
                    "AgentCommunication: Failed to establish a connection to the parent Agent on port %d.\n",
                    options.parentPort);
        return false;
    }
    return true;
}

} // namespace Agent
