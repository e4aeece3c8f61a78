#include "Agent/Core/AgentRootServices.h"

namespace Agent {

namespace SelfUpdateService {

IAsyncHandler* CreateSelfUpdateTask(AgentProduct*)
{
    // The self-updater is not built yet: there is no task, so "/agent" reports that none
    // runs (state 1004) and the agent never restarts itself.
    return nullptr;
}

} // namespace SelfUpdateService

namespace AdminService {

bool RepairPermissions(const std::string&, bool)
{
    // Without the elevated agent nothing can be repaired.
    return false;
}

} // namespace AdminService

} // namespace Agent
