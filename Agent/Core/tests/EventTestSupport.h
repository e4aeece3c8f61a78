#pragma once
// Test help for the agent's main-loop events.
#include "Agent/Core/AgentEvents.h"
#include "Agent/Core/EventManager.h"

#include <atomic>

// Runs the events that are due, as the main loop would, and answers how many database
// flushes have run in this test program so far.
inline int ProcessedFlushes()
{
    static std::atomic<int> flushes{0};
    class FlushCounter : public Agent::AgentEvent {
    public:
        FlushCounter() : AgentEvent(Agent::UriKey(Agent::kDatabaseFlushEventName)) {}
        bool Run() override
        {
            ++flushes;
            return true;
        }
    };
    static const bool registered = [] {
        auto* counter = new FlushCounter;
        counter->AddRef();
        Agent::GetEventManager()->RegisterEvent(counter);
        counter->Release();
        return true;
    }();
    (void)registered;
    Agent::GetEventManager()->Process();
    return flushes.load();
}
