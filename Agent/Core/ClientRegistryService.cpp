/*
 * Forwards both calls to the process's registry while a scoped lock is held.
 */
#include "Agent/Core/ClientRegistryService.h"

#include "Agent/Core/ClientRegistry.h"

namespace Agent::ClientRegistryService {

void PruneDeadClients()
{
    ClientRegistryLock lock(true);
    if (lock)
        lock->PruneDeadClients();
}

bool HasUserClient()
{
    ClientRegistryLock lock(false);
    // The lock is tested first because its arrow operator may yield null.
    return lock && lock->HasUserClient();
}

} // namespace Agent::ClientRegistryService
