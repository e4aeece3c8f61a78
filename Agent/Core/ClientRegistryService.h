#pragma once
// What the agent's events ask of the client registry (the table of client processes and
// their tokens). Until the registry is built, no client can register: the registry is
// empty and these calls answer for an empty registry (docs/placeholders.md).

namespace Agent::ClientRegistryService {

// Removes the records of clients whose processes have ended.
void PruneDeadClients();
// True when a client other than a child agent is registered.
bool HasUserClient();

} // namespace Agent::ClientRegistryService
