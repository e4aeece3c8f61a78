#include "Agent/Core/ClientRegistryService.h"

namespace Agent::ClientRegistryService {

void PruneDeadClients()
{
    // No registry yet, so no record to remove.
}

bool HasUserClient()
{
    return false; // no registry yet: no client is registered
}

} // namespace Agent::ClientRegistryService
