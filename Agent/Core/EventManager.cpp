#include "Agent/Core/EventManager.h"

#include "Agent/Core/AgentLog.h"
#include "System/Time.h"

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

namespace Agent {

namespace {

class Guard {
public:
    explicit Guard(Vantrell::Lock::Mutex* mutex) : mutex_(mutex) { Vantrell::Lock::MutexLock(mutex_); }
    ~Guard() { Vantrell::Lock::MutexUnlock(mutex_); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

private:
    Vantrell::Lock::Mutex* mutex_;
};

// A list of counted references to events: each entry holds one, dropped with the list.
class EventList {
public:
    EventList() = default;
    EventList(const EventList&) = delete;
    EventList& operator=(const EventList&) = delete;
    ~EventList()
    {
        for (AgentEvent* event : events_)
            event->Release();
    }

    void Append(AgentEvent* event)
    {
        events_.push_back(event);
        event->AddRef();
    }
    void Swap(EventList& other) { events_.swap(other.events_); }
    bool Empty() const { return events_.empty(); }
    // Removes the last entry and hands its reference to the caller.
    AgentEvent* TakeLast()
    {
        AgentEvent* event = events_.back();
        events_.pop_back();
        return event;
    }
    const std::vector<AgentEvent*>& Events() const { return events_; }
    bool Contains(const AgentEvent* event) const
    {
        return std::find(events_.begin(), events_.end(), event) != events_.end();
    }

private:
    std::vector<AgentEvent*> events_;
};

} // namespace

class EventManager::Impl {
public:
    class PeriodicEvent : public Vantrell::Lock::RefCounted {
    public:
        PeriodicEvent(AgentEvent* event, int32_t resolution, uint32_t lastRun)
            : event(event), resolution(resolution), lastRun(lastRun)
        {
            event->AddRef();
        }
        ~PeriodicEvent() override { event->Release(); }

        AgentEvent* const event;
        int32_t resolution; // the event runs when more than this many ms passed since lastRun
        uint32_t lastRun;   // tick count
    };

    Impl()
    {
        Vantrell::Lock::EventCreate(&signal);
        Vantrell::Lock::MutexInit(&lockA);
        Vantrell::Lock::MutexInit(&lockB);
        Vantrell::Lock::MutexInit(&lockC);
    }

    ~Impl()
    {
        for (PeriodicEvent* entry : periodic)
            entry->Release();
        Vantrell::Lock::EventDestroy(&signal);
        Vantrell::Lock::MutexDestroy(&lockC);
        Vantrell::Lock::MutexDestroy(&lockB);
        Vantrell::Lock::MutexDestroy(&lockA);
    }

    uint32_t Now() const { return tickSource.load()(); }

    // The first periodic entry of the key; lock C is held.
    PeriodicEvent* FindPeriodic(const UriKey& key, size_t* index = nullptr)
    {
        for (size_t i = 0; i < periodic.size(); ++i) {
            if (periodic[i]->event->GetKey() == key) {
                if (index)
                    *index = i;
                return periodic[i];
            }
        }
        return nullptr;
    }

    EventList registered;                 // lock A
    std::vector<PeriodicEvent*> periodic; // lock C; one reference each
    EventList fired;                      // lock B
    Vantrell::Lock::Event signal;
    Vantrell::Lock::Mutex lockA{};
    Vantrell::Lock::Mutex lockB{};
    Vantrell::Lock::Mutex lockC{};
    std::atomic<TickSource> tickSource{&Vantrell::Time::GetTickCount};
};

EventManager::EventManager() : impl_(new Impl) {}

EventManager::~EventManager()
{
    delete impl_;
}

// Every operation writes its message to "Logs/Agent.log" and standard output before it
// acts; each event run is noted in the file only.

bool EventManager::RegisterEvent(AgentEvent* event)
{
    LogAndPrint(kAgentLogFile, 0, "Registered Event: \"%s\"\n", event->GetKey().c_str());
    Guard a(&impl_->lockA);
    impl_->registered.Append(event);
    return true;
}

void EventManager::FireEvent(const UriKey& key)
{
    LogAndPrint(kAgentLogFile, 0, "Firing Event: \"%s\"\n", key.c_str());
    Guard a(&impl_->lockA);
    for (AgentEvent* event : impl_->registered.Events()) {
        if (event->GetKey() != key)
            continue;
        Guard b(&impl_->lockB);
        if (event->Coalesces() && impl_->fired.Contains(event))
            continue;
        impl_->fired.Append(event);
        Vantrell::Lock::EventSignal(&impl_->signal);
    }
}

bool EventManager::RegisterPeriodicEvent(AgentEvent* event, int32_t resolution, int32_t startDelay)
{
    LogAndPrint(kAgentLogFile, 0,
                "Registered Periodic Event: \"%s\" with a resolution of %d and a start delay of %d\n",
                event->GetKey().c_str(), int(resolution), int(startDelay));
    Guard c(&impl_->lockC);
    // Due exactly startDelay ms from now: now - lastRun = resolution - startDelay + 1.
    const uint32_t lastRun = impl_->Now() + (uint32_t(startDelay) - uint32_t(resolution)) - 1u;
    auto* entry = new Impl::PeriodicEvent(event, resolution, lastRun);
    entry->AddRef();
    impl_->periodic.push_back(entry);
    return true;
}

void EventManager::UnregisterPeriodicEvent(const UriKey& key)
{
    LogAndPrint(kAgentLogFile, 0, "Unregistered Periodic Event: \"%s\"\n", key.c_str());
    Impl::PeriodicEvent* removed = nullptr;
    {
        Guard c(&impl_->lockC);
        size_t index = 0;
        removed = impl_->FindPeriodic(key, &index);
        if (removed)
            impl_->periodic.erase(impl_->periodic.begin() + std::ptrdiff_t(index));
    }
    // Released outside the lock: the event's destructor may call the manager.
    if (removed)
        removed->Release();
}

void EventManager::ChangePeriodicTimer(const UriKey& key, int32_t resolution)
{
    LogAndPrint(kAgentLogFile, 0, "Changing Timer for Periodic Event: \"%s\" to %d\n", key.c_str(),
                int(resolution));
    Guard c(&impl_->lockC);
    if (Impl::PeriodicEvent* entry = impl_->FindPeriodic(key))
        entry->resolution = resolution;
}

void EventManager::ResetPeriodicTimer(const UriKey& key)
{
    LogAndPrint(kAgentLogFile, 0, "Resetting Timer for Periodic Event: \"%s\"\n", key.c_str());
    Guard c(&impl_->lockC);
    if (Impl::PeriodicEvent* entry = impl_->FindPeriodic(key))
        entry->lastRun = impl_->Now();
}

bool EventManager::Process()
{
    EventList due;
    {
        Guard b(&impl_->lockB);
        due.Swap(impl_->fired);
    }
    {
        Guard c(&impl_->lockC);
        const uint32_t now = impl_->Now();
        for (Impl::PeriodicEvent* entry : impl_->periodic) {
            if (int32_t(now - entry->lastRun) > entry->resolution) {
                due.Append(entry->event);
                entry->lastRun = now;
            }
        }
    }
    // No lock is held from here on: an event may call any operation of the manager.
    bool result = false;
    while (!due.Empty()) {
        AgentEvent* event = due.TakeLast();
        struct Drop {
            AgentEvent* event;
            ~Drop() { event->Release(); }
        } drop{event};
        Log(kAgentLogFile, 0, "Handle Event: \"%s\"\n", event->GetKey().c_str());
        result = event->Run();
    }
    return result;
}

void EventManager::Wait(int32_t milliseconds)
{
    if (milliseconds < 0)
        Vantrell::Lock::EventWait(&impl_->signal);
    else
        Vantrell::Lock::EventWaitTimeout(uint32_t(milliseconds), &impl_->signal);
}

void EventManager::SetTickSource(TickSource source)
{
    impl_->tickSource.store(source ? source : &Vantrell::Time::GetTickCount);
}

EventManager* GetEventManager()
{
    static EventManager manager;
    return &manager;
}

namespace {
// The manager exists before main runs, so no start-up order can find it missing.
[[maybe_unused]] EventManager* const g_createdBeforeMain = GetEventManager();
} // namespace

} // namespace Agent
