#pragma once
// What the agent's events ask of the client registry (the table of client processes and
// their tokens, Agent/Core/ClientRegistry.h): the process's registry, held by the resource
// database. Without a database there is no client: nothing to prune, and no user client.

namespace Agent::ClientRegistryService {

// Removes the records of clients whose processes have ended.
void PruneDeadClients();
// True when a client other than a child agent is registered.
bool HasUserClient();

} // namespace Agent::ClientRegistryService
