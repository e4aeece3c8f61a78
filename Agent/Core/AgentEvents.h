#pragma once
// The agent's own events: ending an agent that no user client needs any more, saving the
// resource database on the main loop, checking the clients, and ending a child agent whose
// parent stopped pinging it.
#include "Agent/Core/EventManager.h"

namespace Agent {

class AgentState;

// What the events act on: by default the process-wide manager, agent state, client
// registry and resource database; tests give their own.
struct AgentEventTargets {
    EventManager* manager;
    AgentState* state;
    void (*pruneDeadClients)();
    bool (*hasUserClient)();
    bool (*saveDatabase)();
};
const AgentEventTargets& DefaultEventTargets();

inline constexpr const char* kShutdownEventName = "shutdown event";
inline constexpr const char* kDatabaseFlushEventName = "database flush event";
inline constexpr const char* kAuthValidationEventName = "auth validation event";
inline constexpr const char* kForcedShutdownEventName = "forced shutdown event";

// How long an agent without user clients waits before it ends, and how often it checks.
inline constexpr int32_t kShutdownDelayMs = 10000;
inline constexpr int32_t kAuthValidationResolutionMs = 10000;
// A child agent ends this long after the last ping of its parent.
inline constexpr int32_t kForcedShutdownDelayMs = 300000;

// Ends the agent unless a user client is registered; when one is, it cancels the first
// periodic shutdown event instead.
class AgentShutdownEvent : public AgentEvent {
public:
    explicit AgentShutdownEvent(const AgentEventTargets& targets = DefaultEventTargets());
    bool Run() override;

private:
    AgentEventTargets targets_;
};

// Saves the resource database (fired through the database flush request). Every request
// made before a pass of the main loop is served by one save on that pass.
class AgentDatabaseFlushEvent : public AgentEvent {
public:
    explicit AgentDatabaseFlushEvent(const AgentEventTargets& targets = DefaultEventTargets());
    bool Run() override;
    bool Coalesces() const override { return true; }

private:
    AgentEventTargets targets_;
};

// Drops the clients whose processes are gone; when no user client remains (and the agent
// is not already ending) it schedules a shutdown event 10 s later.
class AgentAuthValidationEvent : public AgentEvent {
public:
    explicit AgentAuthValidationEvent(const AgentEventTargets& targets = DefaultEventTargets());
    bool Run() override;

private:
    AgentEventTargets targets_;
};

// Ends a child agent; its timer is reset whenever the parent pings.
class ForcedShutdownEvent : public AgentEvent {
public:
    explicit ForcedShutdownEvent(const AgentEventTargets& targets = DefaultEventTargets());
    bool Run() override;

    // Registers a new event as a periodic one, due 300 s from now and every 300 s after.
    static void Schedule(const AgentEventTargets& targets = DefaultEventTargets());
    // Counts the 300 s from now again.
    static void ResetTimer(const AgentEventTargets& targets = DefaultEventTargets());

private:
    AgentEventTargets targets_;
};

// Asks the main loop to save the resource database: fires the database flush event.
// Any thread may call it.
void RequestDatabaseFlush();

} // namespace Agent
