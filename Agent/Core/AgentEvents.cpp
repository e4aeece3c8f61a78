/*
 * Decides when the agent ends and when its database is saved, as events that the event manager
 * runs. The validation event prunes dead clients and, once no user client is left, registers a
 * shutdown event, which checks again before it requests the shutdown. Each event works on its own
 * copy of the targets, so the struct passed in need not outlive it, but what its pointers name
 * must.
 */
#include "Agent/Core/AgentEvents.h"

#include "Agent/Core/AgentMain.h"
#include "Agent/Core/AgentServices.h"
#include "Agent/Core/ClientRegistryService.h"

namespace Agent {

const AgentEventTargets& DefaultEventTargets()
{
    static const AgentEventTargets targets{
        GetEventManager(),
        GetAgentState(),
        &ClientRegistryService::PruneDeadClients,
        &ClientRegistryService::HasUserClient,
        &ResourceDatabaseService::Save,
    };
    return targets;
}

AgentShutdownEvent::AgentShutdownEvent(const AgentEventTargets& targets)
    : AgentEvent(UriKey(kShutdownEventName)), targets_(targets)
{
}

bool AgentShutdownEvent::Run()
{
    // A client may have registered while the delay ran, so the question is asked again here.
    if (targets_.hasUserClient())
        targets_.manager->UnregisterPeriodicEvent(UriKey(kShutdownEventName));
    else
        targets_.state->RequestShutdown();
    return true;
}

AgentDatabaseFlushEvent::AgentDatabaseFlushEvent(const AgentEventTargets& targets)
    : AgentEvent(UriKey(kDatabaseFlushEventName)), targets_(targets)
{
}

bool AgentDatabaseFlushEvent::Run()
{
    targets_.saveDatabase();
    return true;
}

AgentAuthValidationEvent::AgentAuthValidationEvent(const AgentEventTargets& targets)
    : AgentEvent(UriKey(kAuthValidationEventName)), targets_(targets)
{
}

bool AgentAuthValidationEvent::Run()
{
    targets_.pruneDeadClients();
    if (targets_.hasUserClient() || targets_.state->IsShutdownRequested())
        return true;
    auto* shutdown = new AgentShutdownEvent(targets_);
    // This reference keeps the event alive during the registration call; after Release it lives
    // only as long as others hold it.
    shutdown->AddRef();
    targets_.manager->RegisterPeriodicEvent(shutdown, kShutdownDelayMs, kShutdownDelayMs);
    shutdown->Release();
    return true;
}

ForcedShutdownEvent::ForcedShutdownEvent(const AgentEventTargets& targets)
    : AgentEvent(UriKey(kForcedShutdownEventName)), targets_(targets)
{
}

bool ForcedShutdownEvent::Run()
{
    targets_.state->RequestShutdown();
    return true;
}

void ForcedShutdownEvent::Schedule(const AgentEventTargets& targets)
{
    auto* event = new ForcedShutdownEvent(targets);
    event->AddRef();
    targets.manager->RegisterPeriodicEvent(event, kForcedShutdownDelayMs, kForcedShutdownDelayMs);
    event->Release();
}

void ForcedShutdownEvent::ResetTimer(const AgentEventTargets& targets)
{
    // The event is found by its name, so no caller has to keep a pointer to the scheduled one.
    targets.manager->ResetPeriodicTimer(UriKey(kForcedShutdownEventName));
}

void RequestDatabaseFlush()
{
    GetEventManager()->FireEvent(UriKey(kDatabaseFlushEventName));
}

} // namespace Agent
