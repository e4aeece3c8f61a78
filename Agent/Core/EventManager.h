#pragma once
// Named events of the agent: units of periodic and deferred housekeeping that run only on
// the thread "Main Agent Loop".
//
// Any thread may register an event, fire a registered one by its name, or register,
// retime and unregister a periodic one. The main loop calls Process, which runs what is
// due, and Wait between passes; firing an event signals the manager, which cuts the wait
// short. Events run with no lock of the manager held, so an event may call the manager;
// what it fires or registers takes effect in the next pass.
//
// In one pass the periodic events that fell due run first, in the reverse of their
// registration order, then the fired events, the most recently fired first. An event fired
// several times before a pass runs as often, unless it coalesces (then once).
#include "Agent/Core/UriKey.h"
#include "System/Lock.h"

#include <cstdint>

namespace Agent {

// A named unit of work. The key's hash alone identifies the event; its text is the name
// that the log shows. Created on the heap and kept alive by the manager's references.
class AgentEvent : public Vantrell::Lock::RefCounted {
public:
    explicit AgentEvent(const UriKey& key) : key_(key) {}
    ~AgentEvent() override = default;

    // The work. The result is handed back by Process; nothing else acts on it.
    virtual bool Run() = 0;
    // True for an event whose firings before a pass all mean the same: fired again while
    // it waits for its run, it is not queued a second time.
    virtual bool Coalesces() const { return false; }

    const UriKey& GetKey() const { return key_; }

private:
    UriKey key_;
};

class EventManager {
public:
    class Impl;
    using TickSource = uint32_t (*)();

    EventManager();
    ~EventManager();
    EventManager(const EventManager&) = delete;
    EventManager& operator=(const EventManager&) = delete;

    // Keeps the event (a counted reference) for the life of the manager. True.
    bool RegisterEvent(AgentEvent* event);
    // Queues every registered event whose key hash equals the key's and signals the
    // manager. A key that matches nothing fires nothing.
    void FireEvent(const UriKey& key);

    // Runs the event whenever more than `resolution` ms have passed since its last run; the
    // first run is due `startDelay` ms after registration (0: at once). True.
    bool RegisterPeriodicEvent(AgentEvent* event, int32_t resolution, int32_t startDelay);
    // These act on the first periodic entry whose event has the key; unknown keys are
    // ignored. Unregistering releases the entry; later entries keep their order.
    void UnregisterPeriodicEvent(const UriKey& key);
    // A new resolution; the last run is kept.
    void ChangePeriodicTimer(const UriKey& key, int32_t resolution);
    // Counts the wait from now, so the next run is more than one resolution away.
    void ResetPeriodicTimer(const UriKey& key);

    // Runs what is due; the result of the last Run, false when nothing ran. Called only by
    // the main loop.
    bool Process();
    // Waits on the manager's signal for at most that many milliseconds; a negative value
    // waits without limit.
    void Wait(int32_t milliseconds);

    // Replaces the millisecond tick count that periodic events are timed by (null
    // restores Vantrell::Time::GetTickCount), so that tests can drive the clock.
    void SetTickSource(TickSource source);

private:
    Impl* impl_;
};

// The process-wide manager; it exists from before main until process exit.
EventManager* GetEventManager();

} // namespace Agent
