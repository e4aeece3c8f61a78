/*
 * Checks how an event manager orders, times and repeats its events, and how the agent's own events
 * decide on shutdown and database saves. A test sets the fake tick g_now, registers or fires
 * events and calls Process, which runs what is due on the calling thread. Events note their runs
 * in a Journal or in the static counters of Clients, and the test compares those after the pass.
 * Set the tick before registering an event, as its delay counts from there.
 */
#include "Agent/Core/AgentEvents.h"
#include "Agent/Core/AgentMain.h"
#include "Agent/Core/EventManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Agent::AgentEvent;
using Agent::EventManager;
using Agent::UriKey;

// Shared by the tests here, so both fixtures set it in SetUp; a value left by an earlier test
// would shift the start.
std::atomic<uint32_t> g_now{1000};
uint32_t FakeTick()
{
    return g_now.load();
}

// Records the order in which events run, and the thread they run on.
struct Journal {
    std::mutex mutex;
    std::vector<std::string> runs;
    // Grows beside runs, but Take leaves it alone, so after a Take the two no longer match by
    // index.
    std::vector<std::thread::id> threads;

    void Add(const std::string& name)
    {
        std::lock_guard<std::mutex> lock(mutex);
        runs.push_back(name);
        threads.push_back(std::this_thread::get_id());
    }
    // Swaps the runs out under the lock and leaves the list empty, so taking after each pass shows
    // that pass alone.
    std::vector<std::string> Take()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> taken;
        taken.swap(runs);
        return taken;
    }
};

// Writes its label to the journal when it runs. Events that share a key can be told apart by
// label, which falls back to the name when null.
class RecordingEvent : public AgentEvent {
public:
    RecordingEvent(const char* name, Journal* journal, const char* label = nullptr)
        : AgentEvent(UriKey(name)), journal_(journal), label_(label ? label : name)
    {
    }
    bool Run() override
    {
        journal_->Add(label_);
        return true;
    }

private:
    Journal* journal_;
    std::string label_;
};

// Gives each test its own manager on the fake tick. Members are destroyed in reverse order, the
// journal before the manager, so an event may use its journal pointer in Run but not in a
// destructor.
class EventManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_now = 1000;
        manager_.SetTickSource(&FakeTick);
    }

    // Creates an event, hands it to the manager and drops the creator's reference.
    AgentEvent* Register(const char* name, const char* label = nullptr)
    {
        // The creator's reference keeps the event alive during the call. After the Release the
        // manager's registration holds it, and the returned pointer is good only for as long as
        // that lasts.
        auto* event = Hold(new RecordingEvent(name, &journal_, label));
        manager_.RegisterEvent(event);
        event->Release();
        return event;
    }
    void RegisterPeriodic(const char* name, int32_t resolution, int32_t delay, const char* label = nullptr)
    {
        auto* event = Hold(new RecordingEvent(name, &journal_, label));
        manager_.RegisterPeriodicEvent(event, resolution, delay);
        event->Release();
    }
    static AgentEvent* Hold(AgentEvent* event)
    {
        event->AddRef();
        return event;
    }
    std::vector<std::string> Pass()
    {
        manager_.Process();
        return journal_.Take();
    }

    EventManager manager_;
    Journal journal_;
};

using Runs = std::vector<std::string>;

TEST_F(EventManagerTest, FireRunsEveryEventOfTheNameOncePerFiring)
{
    Register("database flush event", "flush-1");
    Register("Database Flush Event", "flush-2"); // the same key: names match without case
    Register("other", "other");

    EXPECT_FALSE(manager_.Process()); // nothing fired: nothing runs
    manager_.FireEvent(UriKey("DATABASE FLUSH EVENT"));
    manager_.FireEvent(UriKey("no such event"));
    EXPECT_EQ(Pass(), (Runs{"flush-2", "flush-1"}));
    // A fired event runs once; the registration stays for later firings.
    EXPECT_EQ(Pass(), Runs{});
    // Firings of one name are not merged: two before a pass give two runs.
    manager_.FireEvent(UriKey("other"));
    manager_.FireEvent(UriKey("other"));
    EXPECT_EQ(Pass(), (Runs{"other", "other"}));
}

TEST_F(EventManagerTest, DuePeriodicEventsRunFirstThenFiredEventsNewestFirst)
{
    Register("F1");
    Register("F2");
    RegisterPeriodic("P1", 100, 0);
    RegisterPeriodic("P2", 100, 0);
    // The expected order reverses registration within each group: P2 before P1, F2 before F1. The
    // periodic events go first although they were registered last.
    manager_.FireEvent(UriKey("F1"));
    manager_.FireEvent(UriKey("F2"));
    EXPECT_EQ(Pass(), (Runs{"P2", "P1", "F2", "F1"}));
}

TEST_F(EventManagerTest, PeriodicDueTimes)
{
    // The checks go forward in time, because each run moves the next due time. With delay 500 the
    // event runs at +500; at +10500 exactly 10000 ms have passed, which is not enough, so it runs
    // at +10501.
    struct Case {
        int32_t resolution;
        int32_t startDelay;
        uint32_t start;
        std::vector<std::pair<uint32_t, bool>> checks; // ms after registration, runs then
    } cases[] = {
        // Due at once, then only after more than one resolution since that run.
        {10000, 0, 1000, {{0, true}, {5000, false}, {10000, false}, {10001, true}, {20001, false}, {20002, true}}},
        // Due exactly start delay ms after registration.
        {10000, 500, 1000, {{0, false}, {499, false}, {500, true}, {10500, false}, {10501, true}}},
        // Across the 32-bit wrap of the tick count.
        {100, 50, 0xFFFFFFF0u, {{49, false}, {50, true}, {150, false}, {151, true}}},
        // A resolution of 0 runs in every pass.
        {0, 0, 1000, {{0, true}, {0, false}, {1, true}, {2, true}}},
    };
    // The wrap case starts 16 ms below 2^32, so +50 is tick 34, numerically below the start, and
    // comparing ticks directly would misjudge it. With resolution 0 a second pass on the same tick
    // runs nothing, as 0 ms is not more than 0.
    for (const Case& c : cases) {
        EventManager manager;
        manager.SetTickSource(&FakeTick);
        g_now = c.start;
        auto* event = Hold(new RecordingEvent("tick", &journal_));
        manager.RegisterPeriodicEvent(event, c.resolution, c.startDelay);
        event->Release();
        for (const auto& [after, runs] : c.checks) {
            g_now = c.start + after;
            manager.Process();
            EXPECT_EQ(journal_.Take().size(), runs ? 1u : 0u)
                << "resolution " << c.resolution << " delay " << c.startDelay << " at +" << after;
        }
    }
}

TEST_F(EventManagerTest, TimerOperationsTouchOnlyTheFirstEntryOfAName)
{
    RegisterPeriodic("pair", 100, 0, "first");
    RegisterPeriodic("pair", 100, 0, "second");
    EXPECT_EQ(Pass(), (Runs{"second", "first"}));

    manager_.ChangePeriodicTimer(UriKey("PAIR"), 1000); // the first now waits 1000 ms
    // At 1101 both have waited 101 ms: more than the second's 100, far less than the first's 1000.
    g_now += 101;
    EXPECT_EQ(Pass(), Runs{"second"});

    manager_.ResetPeriodicTimer(UriKey("pair")); // the first counts from now
    // The reset was at 1101, so at 2101 the first has waited exactly 1000 ms and must still hold
    // back until 2102.
    g_now += 1000;
    EXPECT_EQ(Pass(), Runs{"second"});
    g_now += 1; // more than 1000 ms since the reset; the second ran 1 ms ago
    EXPECT_EQ(Pass(), Runs{"first"});

    manager_.UnregisterPeriodicEvent(UriKey("pair"));
    g_now += 5000;
    EXPECT_EQ(Pass(), Runs{"second"});
    manager_.UnregisterPeriodicEvent(UriKey("pair"));
    manager_.UnregisterPeriodicEvent(UriKey("pair")); // none left: ignored
    manager_.ChangePeriodicTimer(UriKey("unknown"), 5);
    manager_.ResetPeriodicTimer(UriKey("unknown"));
    g_now += 5000;
    EXPECT_EQ(Pass(), Runs{});
}

// An event that uses the manager while it runs: fires itself and registers another event.
class ReentrantEvent : public AgentEvent {
public:
    ReentrantEvent(EventManager* manager, Journal* journal)
        : AgentEvent(UriKey("again")), manager_(manager), journal_(journal)
    {
    }
    bool Run() override
    {
        journal_->Add("again");
        // Takes effect in the next pass; if the current pass picked it up, that pass would never
        // end.
        manager_->FireEvent(GetKey());
        if (!registered_) {
            registered_ = true;
            auto* late = new RecordingEvent("late", journal_);
            late->AddRef();
            manager_->RegisterPeriodicEvent(late, 1000, 0);
            late->Release();
        }
        return true;
    }

private:
    EventManager* manager_;
    Journal* journal_;
    bool registered_ = false;
};

TEST_F(EventManagerTest, EventsThatCallTheManagerTakeEffectInTheNextPass)
{
    auto* event = Hold(new ReentrantEvent(&manager_, &journal_));
    manager_.RegisterEvent(event);
    event->Release();

    manager_.FireEvent(UriKey("again"));
    // The first pass leaves behind a firing and a periodic event that is due at once. The second
    // runs late before again, as periodic events go first. In the third the tick is still 1000, so
    // late is not due.
    EXPECT_EQ(Pass(), Runs{"again"});
    EXPECT_EQ(Pass(), (Runs{"late", "again"}));
    EXPECT_EQ(Pass(), Runs{"again"});
    // The firing left the signal set, so a wait without limit returns at once.
    manager_.Wait(-1);
}

// Four producers fire one event 200 times each while a single thread runs the passes. No firing
// may get lost, so work must run 800 times, and each journaled run must carry the loop thread's
// id.
TEST_F(EventManagerTest, EventsFiredFromOtherThreadsRunOnTheLoopThread)
{
    manager_.SetTickSource(nullptr);
    Register("work");
    constexpr int kThreads = 4;
    constexpr int kFirings = 200;
    std::atomic<bool> stop{false};
    std::thread::id loopId;
    std::thread loop([&] {
        loopId = std::this_thread::get_id();
        while (!stop.load()) {
            manager_.Process();
            manager_.Wait(100);
        }
        // The producers are joined before stop is set, so their firings are all in by now; this
        // pass runs those the previous one did not see.
        manager_.Process();
    });
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
        producers.emplace_back([&, t] {
            for (int i = 0; i < kFirings; ++i) {
                manager_.FireEvent(UriKey("work"));
                if (i % 50 == 0) {
                    // Thread and index make the name unique, so the reset and removal reach this
                    // thread's own entry. A pass may or may not run the event before it is
                    // removed, so its runs are not counted.
                    const std::string name = "periodic " + std::to_string(t) + "/" + std::to_string(i);
                    auto* event = Hold(new RecordingEvent(name.c_str(), &journal_, "periodic"));
                    manager_.RegisterPeriodicEvent(event, 1000000, 0);
                    event->Release();
                    manager_.ResetPeriodicTimer(UriKey(name));
                    manager_.UnregisterPeriodicEvent(UriKey(name));
                }
            }
        });
    }
    for (std::thread& producer : producers)
        producer.join();
    stop = true;
    manager_.FireEvent(UriKey("no such event"));
    loop.join();

    std::lock_guard<std::mutex> lock(journal_.mutex);
    size_t work = 0;
    for (const std::string& run : journal_.runs)
        work += run == "work";
    EXPECT_EQ(work, size_t(kThreads * kFirings));
    for (const std::thread::id& id : journal_.threads)
        EXPECT_EQ(id, loopId);
}

// ---- The agent's events

struct Clients {
    // Static because the event targets take plain function addresses, which carry no object. The
    // values outlast a test, so SetUp resets them.
    static inline std::atomic<bool> userClient{false};
    static inline std::atomic<int> prunes{0};
    static inline std::atomic<int> saves{0};
    static inline std::atomic<int> userQueries{0};
    static void Prune() { ++prunes; }
    static bool HasUser()
    {
        ++userQueries;
        return userClient.load();
    }
    static bool Save()
    {
        ++saves;
        return true;
    }
};

class AgentEventsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_now = 5000;
        manager_.SetTickSource(&FakeTick);
        Clients::userClient = false;
        Clients::prunes = 0;
        Clients::saves = 0;
        Clients::userQueries = 0;
    }
    // The targets only point to the fixture's manager and state, so these must exist for as long
    // as an event using them can run.
    Agent::AgentEventTargets Targets()
    {
        return {&manager_, &state_, &Clients::Prune, &Clients::HasUser, &Clients::Save};
    }
    void AddPeriodic(AgentEvent* event, int32_t resolution, int32_t delay)
    {
        event->AddRef();
        manager_.RegisterPeriodicEvent(event, resolution, delay);
        event->Release();
    }
    void AddRegistered(AgentEvent* event)
    {
        event->AddRef();
        manager_.RegisterEvent(event);
        event->Release();
    }

    EventManager manager_;
    Agent::AgentState state_;
};

TEST_F(AgentEventsTest, AgentWithoutUserClientsEndsAfterValidationAndDelay)
{
    AddPeriodic(new Agent::AgentAuthValidationEvent(Targets()), Agent::kAuthValidationResolutionMs, 0);
    manager_.Process(); // validation: no client, a shutdown event is scheduled 10 s ahead
    EXPECT_EQ(Clients::prunes.load(), 1);
    EXPECT_FALSE(state_.IsShutdownRequested());

    // The shutdown event was scheduled at 5000 and is due at 15000: the pass at 14999 leaves the
    // state alone, the one at 15000 requests the shutdown. A start delay is met on the exact
    // millisecond, unlike a resolution.
    g_now += 9999;
    manager_.Process();
    EXPECT_FALSE(state_.IsShutdownRequested());
    g_now += 1;
    manager_.Process();
    EXPECT_TRUE(state_.IsShutdownRequested());
}

TEST_F(AgentEventsTest, ReturningClientCancelsTheScheduledShutdown)
{
    AddPeriodic(new Agent::AgentAuthValidationEvent(Targets()), Agent::kAuthValidationResolutionMs, 0);
    manager_.Process(); // schedules the first shutdown event (due at +10000)
    g_now += 10001;
    // Set before the pass, since the shutdown event looks for clients when it runs, not when it is
    // scheduled.
    Clients::userClient = true;
    manager_.Process(); // the shutdown event finds a client and unregisters itself
    EXPECT_FALSE(state_.IsShutdownRequested());

    Clients::userClient = false;
    g_now += 9999; // the cancelled event would have run again by now
    manager_.Process();
    EXPECT_FALSE(state_.IsShutdownRequested());
}

TEST_F(AgentEventsTest, ValidationSchedulesNothingWhenEndingOrClientPresent)
{
    for (bool ending : {false, true}) {
        EventManager manager;
        manager.SetTickSource(&FakeTick);
        Agent::AgentState state;
        Agent::AgentEventTargets targets = Targets();
        targets.manager = &manager;
        targets.state = &state;
        // Gives each round one reason to schedule nothing: first a client is present, then there
        // is none but the agent is already ending.
        Clients::userClient = !ending;
        if (ending)
            state.RequestShutdown();
        auto* validation = new Agent::AgentAuthValidationEvent(targets);
        validation->AddRef();
        manager.RegisterPeriodicEvent(validation, 1000000, 0); // runs once here
        validation->Release();

        manager.Process();
        // A snapshot, because the counter runs on across both rounds. In the ending round the
        // state is set already, so only an unchanged count can show that no shutdown event ran.
        const int asked = Clients::userQueries.load();
        Clients::userClient = false;
        g_now += 10001;
        manager.Process();
        // A scheduled shutdown event would have asked for clients again and ended the agent.
        EXPECT_EQ(Clients::userQueries.load(), asked) << ending;
        EXPECT_EQ(state.IsShutdownRequested(), ending);
    }
}

TEST_F(AgentEventsTest, ShutdownEventFiredOnce)
{
    // Registered without a timer, so it runs when its name is fired. The second firing shows that
    // the registration survives a run that found a client.
    AddRegistered(new Agent::AgentShutdownEvent(Targets()));
    Clients::userClient = true;
    manager_.FireEvent(UriKey(Agent::kShutdownEventName));
    manager_.Process();
    EXPECT_FALSE(state_.IsShutdownRequested());
    Clients::userClient = false;
    manager_.FireEvent(UriKey(Agent::kShutdownEventName));
    manager_.Process();
    EXPECT_TRUE(state_.IsShutdownRequested());
}

TEST_F(AgentEventsTest, ForcedShutdownAfterParentStopsPinging)
{
    Agent::ForcedShutdownEvent::Schedule(Targets());
    // The reset comes at 304999. At 604999 exactly 300000 ms have passed since then, which is not
    // yet enough; at 605000 the shutdown is requested.
    g_now += 299999;
    manager_.Process();
    Agent::ForcedShutdownEvent::ResetTimer(Targets()); // the parent pings
    g_now += 300000;
    manager_.Process();
    EXPECT_FALSE(state_.IsShutdownRequested());
    g_now += 1;
    manager_.Process();
    EXPECT_TRUE(state_.IsShutdownRequested());
}

TEST_F(AgentEventsTest, FlushRequestsBeforeAPassMakeOneSaveOnThatPass)
{
    // The request goes to the process-wide manager, where registrations stay for the life
    // of the process: one flush event that saves into the test's counter, registered once.
    static const bool registered = [] {
        // Static because the event stays registered after the test returns; a state from the
        // fixture would leave it with a dangling pointer.
        static Agent::AgentState state;
        auto* flush = new Agent::AgentDatabaseFlushEvent(
            {Agent::GetEventManager(), &state, &Clients::Prune, &Clients::HasUser, &Clients::Save});
        flush->AddRef();
        Agent::GetEventManager()->RegisterEvent(flush);
        flush->Release();
        return true;
    }();
    ASSERT_TRUE(registered);

    // A thousand registrations between two passes cost one save.
    for (int i = 0; i < 1000; ++i)
        Agent::RequestDatabaseFlush();
    // A request only leaves work for the next pass, and unlike direct firings, repeated requests
    // merge into one run.
    EXPECT_EQ(Clients::saves.load(), 0);
    Agent::GetEventManager()->Process();
    EXPECT_EQ(Clients::saves.load(), 1);
    Agent::GetEventManager()->Process();
    EXPECT_EQ(Clients::saves.load(), 1);
    // A request after the pass makes the next pass save again.
    Agent::RequestDatabaseFlush();
    Agent::GetEventManager()->Process();
    EXPECT_EQ(Clients::saves.load(), 2);
}

} // namespace
