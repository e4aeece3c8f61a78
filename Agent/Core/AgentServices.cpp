#include "Agent/Core/AgentServices.h"

#include "Agent/Core/AgentUtil.h"
#include "Agent/Core/ResourceDatabase.h"
#include "Agent/Core/ResourceDatabaseFile.h"
#include "System/File.h"
#include "System/Platform/BundleLocation.h"

namespace Agent {

// ---- Resource database

namespace ResourceDatabaseService {

void Shutdown()
{
    // Without a database there is nothing to abort or save, but the long operations are
    // still waited for.
    if (!ResourceDatabase::Instance())
        ConcurrencyGuard::WaitForIdle();
    ResourceDatabase::Shutdown();
}

bool Save() { return SaveResourceDatabase(); }

} // namespace ResourceDatabaseService

} // namespace Agent
