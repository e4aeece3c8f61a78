/*
 * Runs agent tasks on real threads and checks how they start, cancel, finish, report to listeners,
 * answer requests and come back from their stored form. A test handler counts its calls in a probe
 * and stops its body at a gate, so that a test can look at the task while it runs and then let it
 * go. The probe must outlive the handler, which still writes to it from its destructor. The
 * fixtures end each test by waiting until no task runs and then processing the events that
 * finished operations left behind. Node tests send requests through a database, and the restore
 * tests build on the same fixture.
 */
#include "Agent/Core/AgentEvents.h"
#include "Agent/Core/AgentLog.h"
#include "Agent/Core/AsyncTask.h"
#include "Agent/Core/AsyncTaskResource.h"
#include "Agent/Core/EventManager.h"
#include "AgentLogTestSupport.h"
#include "EventTestSupport.h"
#include "ResourceTestSupport.h"
#include "System/Thread.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Agent::AsyncTaskResource;
using Agent::IAsyncHandler;
using Agent::Scoped;
using Agent::UriKey;
using ResourceTest::Call;
using ResourceTest::ParseObject;

// The limit for waits that are expected to succeed; only a failing test takes this long.
constexpr auto kLongWait = std::chrono::seconds(10);

// A one-way gate: threads wait until it is opened.
class Gate {
public:
    // May be called more than once, as when both a cancel and the test open the same gate. It
    // never closes again, so a second run with the same probe passes straight through.
    void Open()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // False means that the limit passed first. Checking the flag inside the wait covers a gate
    // opened before the call and wake-ups without a cause.
    bool Wait(std::chrono::milliseconds limit = std::chrono::duration_cast<std::chrono::milliseconds>(kLongWait))
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return open_; });
    }
    bool IsOpen()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return open_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// Polls a condition for up to the long wait (for things that happen after a thread's end).
template <class Condition>
bool Eventually(Condition condition)
{
    // The steady clock keeps the limit right when the system time is changed.
    const auto deadline = std::chrono::steady_clock::now() + kLongWait;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The order in which bodies of several tasks began and ended.
struct Journal {
    // Locked because bodies on several threads write here. The test reads the entries without the
    // lock, but only after joining those threads.
    void Add(const std::string& entry)
    {
        std::lock_guard<std::mutex> lock(mutex);
        entries.push_back(entry);
    }
    std::mutex mutex;
    std::vector<std::string> entries;
};

// Everything a test task reports; outlives the task.
struct Probe {
    Gate entered;  // opened when a body begins
    Gate release;  // the body returns once it is open (or, with wakeOnCancel, on a cancel)
    // When false, the body goes on after a cancel until the test opens the gate, like a task that
    // is slow to notice.
    bool wakeOnCancel = true;
    // The counters are atomic because the task's thread and the test's thread both use them.
    std::atomic<int> runs{0};
    std::atomic<int> cancels{0};
    std::atomic<int> posts{0};
    std::atomic<int> deletes{0};
    std::atomic<bool> destroyed{false};
    // Guards the two names and the last post.
    std::mutex mutex;
    std::string fullThreadName;   // as the thread record keeps it
    std::string systemThreadName; // as the system keeps it
    json::Object lastPost;
    // Set before the start; null leaves the body unrecorded.
    Journal* journal = nullptr; // "<name>+" and "<name>-" around each body
};

// A handler whose hooks answer what the test sets.
class TestHandler : public IAsyncHandler {
public:
    // With holdGuard the base class runs the body under the process-wide guard, so two such bodies
    // never overlap.
    TestHandler(const char* name, Probe* probe, bool holdGuard = false) : IAsyncHandler(name, holdGuard), probe_(probe) {}
    // Can run on the task's thread when that drops the last reference, hence the atomic flag.
    ~TestHandler() override { probe_->destroyed = true; }

    // Counts the run, notes both thread names, announces itself and then stays at the gate until
    // it is released.
    uint32_t Run() override
    {
        ++probe_->runs;
        {
            std::lock_guard<std::mutex> lock(probe_->mutex);
            probe_->fullThreadName = Vantrell::Thread::GetCurrentRecord()->Name();
            char name[64] = {};
            // The system keeps a shorter name than the thread record does, so both are stored for
            // comparison.
            pthread_getname_np(pthread_self(), name, sizeof name);
            probe_->systemThreadName = name;
        }
        if (probe_->journal)
            probe_->journal->Add(GetName() + "+");
        // Opened after the count, the names and the journal entry are written, so a test that gets
        // past entered.Wait() can rely on them.
        probe_->entered.Open();
        // The result is ignored: after the long wait the body returns anyway, so a forgotten gate
        // cannot hang the test program.
        probe_->release.Wait();
        if (probe_->journal)
            probe_->journal->Add(GetName() + "-");
        return 7;
    }
    // Called from within Cancel(), so the count is already right when that returns. One task may
    // be cancelled more than once.
    void OnCancel() override
    {
        ++probe_->cancels;
        if (probe_->wakeOnCancel)
            probe_->release.Open();
    }
    int32_t GetStatus(json::Object& out) override
    {
        out["runs"] = json::Number(probe_->runs.load());
        return 200;
    }
    // Keeps a copy of the body for the test and adds a member to the answer, which shows whether
    // the hook's output reaches the caller.
    int32_t Post(const json::Object& body, json::Object& out) override
    {
        ++probe_->posts;
        {
            std::lock_guard<std::mutex> lock(probe_->mutex);
            probe_->lastPost = body;
        }
        out["posted"] = json::Boolean(true);
        return postStatus;
    }
    // Counts the call and leaves the work to the default hook, which cancels the task.
    int32_t Delete(json::Object& out) override
    {
        ++probe_->deletes;
        return IAsyncHandler::Delete(out);
    }
    bool ShouldStart(json::Object&) override { return shouldStart; }
    bool AcceptsPostWhileRunning() override { return acceptsPostWhileRunning; }
    void WriteConfig(const char* name, json::Object& out) override { out[name] = config; }
    // Written to the stored form as "type", by which a restorer is later found.
    const char* GetTypeName() override { return typeName; }

    // The body never reads these settings, so a test may change them while the task runs.
    int32_t postStatus = 200;
    bool shouldStart = true;
    bool acceptsPostWhileRunning = false;
    const char* typeName = "test";
    json::Object config;

private:
    Probe* probe_;
};

// A handler that keeps every default hook.
class DefaultHandler : public IAsyncHandler {
public:
    explicit DefaultHandler(Probe* probe) : IAsyncHandler("Default", false), probe_(probe) {}
    uint32_t Run() override
    {
        ++probe_->runs;
        probe_->entered.Open();
        probe_->release.Wait();
        return 0;
    }
    // Opens the gate, so that a delete request, which cancels through the default hook, also ends
    // the body.
    void OnCancel() override
    {
        ++probe_->cancels;
        probe_->release.Open();
    }
    // Stores an empty config, so that the node can still be written out.
    void WriteConfig(const char* name, json::Object& out) override { out[name] = json::Object(); }

private:
    Probe* probe_;
};

// A product operation record: counts as held while it exists.
class TestOperation : public Vantrell::Lock::RefCounted {
public:
    explicit TestOperation(std::atomic<bool>* destroyed) : destroyed_(destroyed) {}
    // Runs when the last reference goes, which is how the tests see that a product is free again.
    ~TestOperation() override { *destroyed_ = true; }

private:
    std::atomic<bool>* destroyed_;
};

// Moves on by one character after each hit, so overlapping hits count too: "aa" is found twice in
// "aaa".
size_t Count(const std::string& text, const std::string& what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

// Every task body of these tests ends within its test; operations request database saves
// when they end, which are run here so that no request is left for later tests.
class TaskTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // The wait has to come first. An operation requests its save as its body ends, so
        // processing earlier could leave that request to the next test.
        EXPECT_TRUE(Eventually([] { return Agent::IAsyncTask::GetRunningTaskCount() == 0; }));
        Agent::GetEventManager()->Process();
    }
};

// ---- Task lifecycle

using AsyncTaskLifecycle = TaskTest;

TEST_F(AsyncTaskLifecycle, StartRunsTheBodyOnAThreadNamedAfterTheTask)
{
    // Declared before the task and so destroyed after it; the handler's destructor still writes to
    // it.
    Probe probe;
    Scoped<TestHandler> task(new TestHandler("Update abcdefghijklmnop", &probe));
    EXPECT_TRUE(task->Join()) << "never started: at once";
    EXPECT_FALSE(task->IsRunning());
    EXPECT_FALSE(task->HasFinished());

    ASSERT_TRUE(task->Start());
    ASSERT_TRUE(probe.entered.Wait());
    EXPECT_TRUE(task->IsRunning());
    EXPECT_TRUE(task->HasStarted());
    EXPECT_FALSE(task->HasFinished());
    // The refusal must not disturb the running thread; the count of 1 below shows that the body
    // was not entered twice.
    EXPECT_FALSE(task->Start()) << "a second start while the thread runs";

    probe.release.Open();
    EXPECT_TRUE(task->Join());
    EXPECT_FALSE(task->IsRunning());
    EXPECT_TRUE(task->HasFinished());
    EXPECT_EQ(probe.runs.load(), 1);
    EXPECT_EQ(probe.fullThreadName, "Update abcdefghijklmnop");
    // Linux keeps 15 characters and a terminator for a thread name, so this one is cut to "Update
    // abcdefgh".
    EXPECT_EQ(probe.systemThreadName, std::string("Update abcdefghijklmnop").substr(0, 15));

    // A finished task may run again.
    ASSERT_TRUE(task->Start());
    // The gate is still open from the first run, so this body returns without further help.
    EXPECT_TRUE(task->Join());
    EXPECT_EQ(probe.runs.load(), 2);
    EXPECT_TRUE(task->HasFinished());
}

TEST_F(AsyncTaskLifecycle, CancelBeforeStartSkipsTheBody)
{
    Probe probe;
    Scoped<TestHandler> task(new TestHandler("Skipped", &probe));
    // Nothing runs yet, but the hook is called and the request is remembered for the later start.
    task->Cancel();
    EXPECT_TRUE(task->IsCancelRequested());
    EXPECT_EQ(probe.cancels.load(), 1);
    ASSERT_TRUE(task->Start()) << "a thread is still created";
    EXPECT_TRUE(task->Join());
    EXPECT_EQ(probe.runs.load(), 0);
    // Started refers to the body and finished to the thread. Here the thread ran to its end
    // without entering the body, so the first is false and the second true.
    EXPECT_FALSE(task->HasStarted());
    EXPECT_TRUE(task->HasFinished());
}

TEST_F(AsyncTaskLifecycle, CancelWakesARunningBodyWithoutWaitingForIt)
{
    Probe probe;
    Scoped<TestHandler> task(new TestHandler("Cancelled", &probe));
    ASSERT_TRUE(task->Start());
    ASSERT_TRUE(probe.entered.Wait());
    // Only asks the body to stop, here by opening its gate; Join() below does the waiting.
    task->Cancel();
    EXPECT_TRUE(task->IsCancelRequested());
    EXPECT_TRUE(task->Join());
    EXPECT_TRUE(task->HasFinished());
    EXPECT_TRUE(task->HasStarted());
}

TEST_F(AsyncTaskLifecycle, TheThreadKeepsItsTaskAliveUntilTheBodyReturns)
{
    Probe probe;
    probe.wakeOnCancel = false;
    Scoped<TestHandler> task(new TestHandler("Outlives its holder", &probe));
    ASSERT_TRUE(task->Start());
    ASSERT_TRUE(probe.entered.Wait());
    task->Cancel();
    task.Reset(); // the last holder goes while the body runs
    // The thread holds a reference of its own. Without it the object would be gone while its body
    // is still in Run().
    EXPECT_FALSE(probe.destroyed.load());
    probe.release.Open();
    // The test no longer has the task to join, so it polls the probe.
    EXPECT_TRUE(Eventually([&] { return probe.destroyed.load(); })) << "freed once its body has returned";
}

TEST_F(AsyncTaskLifecycle, ThreadCreationFailureLeavesNoThreadBehind)
{
    Probe probe;
    Scoped<TestHandler> task(new TestHandler("No stack", &probe));
    const size_t stack = Vantrell::Thread::GetDefaultStackSize();
    // A stack of 2^50 bytes is more than the system can provide, so creating the thread fails.
    Vantrell::Thread::SetDefaultStackSize(size_t(1) << 50);
    // The result is checked only after the default stack size is back. An ASSERT here would leave
    // the test and the huge size would stay for later ones.
    const bool started = task->Start();
    Vantrell::Thread::SetDefaultStackSize(stack);
    ASSERT_FALSE(started);
    EXPECT_FALSE(task->IsRunning());
    // Start() takes a reference for the new thread before creating it. If that were kept after a
    // failure, the task would never be freed.
    EXPECT_EQ(task->RefCount(), 1u) << "the thread's reference was given back";
    EXPECT_EQ(Agent::IAsyncTask::GetRunningTaskCount(), 0u);
    // The failure is not final: the same task starts normally once threads can be created again.
    probe.release.Open();
    ASSERT_TRUE(task->Start());
    EXPECT_TRUE(task->Join());
}

TEST_F(AsyncTaskLifecycle, ShutdownWaitForCancelledTasksIsBoundedAndLogged)
{
    Probe stubborn;
    stubborn.wakeOnCancel = false; // ignores the cancel until released
    Probe bystander;               // runs on, never cancelled
    Scoped<TestHandler> cancelled(new TestHandler("Stubborn Task", &stubborn));
    Scoped<TestHandler> running(new TestHandler("Bystander Task", &bystander));
    ASSERT_TRUE(cancelled->Start());
    ASSERT_TRUE(running->Start());
    // Both bodies must have begun, so that the waits below meet one cancelled and one ordinary
    // running task.
    ASSERT_TRUE(stubborn.entered.Wait());
    ASSERT_TRUE(bystander.entered.Wait());

    // Returns true although two tasks run, because only cancelled ones count.
    EXPECT_TRUE(Agent::IAsyncTask::WaitForCancelledTasks(5000)) << "nothing cancelled yet";

    cancelled->Cancel();
    // Gives up after the limit. The log entry then names the tasks that are still running, which
    // here means just the cancelled one.
    EXPECT_FALSE(Agent::IAsyncTask::WaitForCancelledTasks(50));
    const std::string errors = ReadAgentLog(kAgentErrorsLogFile);
    EXPECT_NE(errors.find("Cancelled tasks still running after 50 ms: 1 (\"Stubborn Task\")"), std::string::npos)
        << errors;
    EXPECT_EQ(errors.find("Bystander Task"), std::string::npos);

    stubborn.release.Open();
    EXPECT_TRUE(Agent::IAsyncTask::WaitForCancelledTasks(10000));
    EXPECT_TRUE(cancelled->HasFinished());
    EXPECT_TRUE(running->IsRunning()) << "the wait is for cancelled tasks only";
    // Nothing cancels this task, so the test has to let it go itself.
    bystander.release.Open();
    EXPECT_TRUE(running->Join());
}

// ---- Operations

using AsyncOperationTest = TaskTest;

TEST_F(AsyncOperationTest, TheOperationIsReleasedWhenTheBodyReturnsAndASaveIsRequested)
{
    // The number grows over the whole test run, so only the difference can be checked.
    const int before = ProcessedFlushes();

    Probe probe;
    std::atomic<bool> operationGone{false};
    Scoped<TestHandler> task(new TestHandler("Operation", &probe));
    // The test keeps no reference, so the flag turns true when the task gives up the record.
    task->SetOperation(new TestOperation(&operationGone));
    ASSERT_TRUE(task->Start());
    ASSERT_TRUE(probe.entered.Wait());
    EXPECT_TRUE(task->HasOperation());
    task->Cancel(); // the body has begun: the record stays until it returns
    EXPECT_TRUE(task->Join());
    EXPECT_TRUE(operationGone.load());
    EXPECT_FALSE(task->HasOperation());
    // Exactly one save for the one finished operation, even though the task was also cancelled.
    EXPECT_EQ(ProcessedFlushes(), before + 1);
}

TEST_F(AsyncOperationTest, CancelBeforeTheBodyReleasesTheOperationAtOnce)
{
    Probe probe;
    std::atomic<bool> operationGone{false};
    Scoped<TestHandler> task(new TestHandler("Early cancel", &probe));
    task->SetOperation(new TestOperation(&operationGone));
    task->Cancel();
    // Checked before any start: no body will ever use the product, so keeping it until a thread
    // ends would block others for nothing.
    EXPECT_TRUE(operationGone.load());
    ASSERT_TRUE(task->Start());
    EXPECT_TRUE(task->Join());
    EXPECT_EQ(probe.runs.load(), 0);
}

TEST_F(AsyncOperationTest, GuardedBodiesRunOneAtATimeAndOthersAlongside)
{
    Journal journal;
    Probe first, second, free;
    first.journal = second.journal = free.journal = &journal;
    Scoped<TestHandler> a(new TestHandler("A", &first, true));
    Scoped<TestHandler> b(new TestHandler("B", &second, true));
    Scoped<TestHandler> c(new TestHandler("C", &free, false));
    // Opened in advance, so that B ends by itself as soon as it gets the guard.
    second.release.Open();

    ASSERT_TRUE(a->Start());
    // A must be inside its body, and so hold the guard, before B starts. Otherwise either of them
    // could go first.
    ASSERT_TRUE(first.entered.Wait());
    ASSERT_TRUE(b->Start());
    EXPECT_TRUE(b->IsRunning()) << "counted as running from its start";
    ASSERT_TRUE(c->Start());
    ASSERT_TRUE(free.entered.Wait()) << "an unguarded body runs beside the guarded one";
    // Here the wait is expected to run out, so it gets a short limit instead of the long one.
    EXPECT_FALSE(second.entered.Wait(std::chrono::milliseconds(100))) << "B waits for A's guard";

    first.release.Open();
    free.release.Open();
    EXPECT_TRUE(a->Join());
    EXPECT_TRUE(b->Join());
    EXPECT_TRUE(c->Join());
    // C is left out because its end may fall anywhere among the other entries. The guarded ones
    // have a single valid order: A ends before B begins.
    std::vector<std::string> guarded;
    for (const std::string& entry : journal.entries)
        if (entry[0] != 'C')
            guarded.push_back(entry);
    EXPECT_EQ(guarded, (std::vector<std::string>{"A+", "A-", "B+", "B-"}));
}

// ---- Listener registries

struct Recorder : Agent::UpdateListener, Agent::PieceListener {
    // Several recorders can write to one list, each with its name in front, so the list shows the
    // order between listeners as well as between events.
    explicit Recorder(std::string recorderName, std::vector<std::string>* log) : name(std::move(recorderName)), calls(log) {}
    // Not locked: events come from one thread at a time, and the list is read after that thread
    // was joined.
    void Add(const std::string& what) { calls->push_back(name + ":" + what); }

    void OnError(int source, int error) override { Add("error " + std::to_string(source) + " " + std::to_string(error)); }
    void SetImpediment(int, int) override { Add("impediment"); }
    void OnProgress(int source, int section, int64_t progress) override
    {
        Add("progress " + std::to_string(source) + " " + std::to_string(section) + " " + std::to_string(progress));
    }
    void OnInitialized(int, const std::vector<int64_t>& thresholds, double) override
    {
        // Notes only how many thresholds arrived, which is enough to see that the list was passed
        // on.
        Add("initialized " + std::to_string(thresholds.size()));
    }
    void OnSectionComplete(int, int) override { Add("section"); }
    void OnComplete(int) override { Add("complete"); }

    void OnPieceComplete(int piece, bool finished) override
    {
        Add("piece " + std::to_string(piece) + (finished ? " finished" : ""));
    }
    void OnFileList(const std::vector<Shared::BitTorrent::FileInfo>&, int) override { Add("files"); }
    void OnPriorityInfo(Scoped<Agent::PriorityInfo>&) override { Add("priorities"); }
    void OnRateChanged(int rate) override { Add("rate " + std::to_string(rate)); }
    void OnCheckingStarted() override { Add("checking"); }
    void OnDownloadFinished() override { Add("downloaded"); }

    std::string name;
    std::vector<std::string>* calls;
};

// Counts how often the hook for a new listener is called, also when the same one is added again.
template <class T>
class CountingRegistry : public Agent::ListenerRegistry<T> {
public:
    void OnListenerAdded(T*) override { ++added; }
    int added = 0;
};

TEST(ListenerRegistryTest, NotifiesInOrderOfAdditionOncePerAddition)
{
    std::vector<std::string> calls;
    Recorder one("1", &calls), two("2", &calls), never("x", &calls);
    CountingRegistry<Agent::UpdateListener> registry;
    registry.AddListener(&one);
    registry.AddListener(&two);
    registry.AddListener(&one);
    EXPECT_EQ(registry.added, 3);

    // Calls the given member on each entry in turn with the same arguments. A listener that was
    // added twice is called twice, at both of its places.
    registry.Send(&Agent::UpdateListener::OnProgress, 3, 1, int64_t(42));
    registry.Send(&Agent::UpdateListener::OnInitialized, 3, std::vector<int64_t>{1, 2, 3}, 1.5);
    EXPECT_EQ(calls, (std::vector<std::string>{"1:progress 3 1 42", "2:progress 3 1 42", "1:progress 3 1 42",
                                               "1:initialized 3", "2:initialized 3", "1:initialized 3"}));

    calls.clear();
    registry.RemoveListener(&never); // never added: nothing changes
    EXPECT_EQ(registry.GetListenerCount(), 3u);
    // The list one, two, one becomes two, one, so the next event reaches "2" first.
    registry.RemoveListener(&one); // the first occurrence only
    registry.Notify([](Agent::UpdateListener* listener) { listener->OnError(4, 9); });
    EXPECT_EQ(calls, (std::vector<std::string>{"2:error 4 9", "1:error 4 9"}));
}

TEST(ListenerRegistryTest, PieceEventsReachEveryListener)
{
    std::vector<std::string> calls;
    Recorder one("1", &calls), two("2", &calls);
    Agent::ListenerRegistry<Agent::PieceListener> registry;
    registry.AddListener(&one);
    registry.AddListener(&two);
    // An event goes to all listeners before the next one is sent, so the pairs below do not mix.
    registry.Send(&Agent::PieceListener::OnCheckingStarted);
    registry.Send(&Agent::PieceListener::OnPieceComplete, 0, true);
    registry.Send(&Agent::PieceListener::OnRateChanged, 512);
    EXPECT_EQ(calls, (std::vector<std::string>{"1:checking", "2:checking", "1:piece 0 finished", "2:piece 0 finished",
                                               "1:rate 512", "2:rate 512"}));
}

// An update stage that reports every threshold change it takes.
class TestStage : public Agent::IUpdateComponent {
public:
    TestStage() : IUpdateComponent("Patch Application") {}
    uint32_t Run() override
    {
        std::vector<int32_t> thresholds;
        // True only when thresholds were set since the last call. The error event is borrowed to
        // carry their number, so a test can see each time they are taken.
        if (TakeChangedThresholds(thresholds))
            listeners_.Send(&Agent::UpdateListener::OnError, GetSource(), static_cast<int>(thresholds.size()));
        listeners_.Send(&Agent::UpdateListener::OnComplete, GetSource());
        return 0;
    }
    void OnCancel() override {}
    void AddUpdateListener(Agent::UpdateListener* listener) override { listeners_.AddListener(listener); }
    void RemoveUpdateListener(Agent::UpdateListener* listener) override { listeners_.RemoveListener(listener); }

private:
    Agent::ListenerRegistry<Agent::UpdateListener> listeners_;
};

TEST_F(AsyncTaskLifecycle, UpdateStagesReportUnderTheirSourceAndTakeNewThresholdsOnce)
{
    std::vector<std::string> calls;
    Recorder updater("u", &calls);
    Scoped<TestStage> stage(new TestStage);
    stage->AddUpdateListener(&updater);
    stage->SetSource(4);
    stage->SetThresholds({10, 20, 30});
    // Reading the thresholds does not take them: the first run below still sees them as changed.
    EXPECT_EQ(stage->GetThresholds(), (std::vector<int32_t>{10, 20, 30}));
    ASSERT_TRUE(stage->Start());
    EXPECT_TRUE(stage->Join());
    ASSERT_TRUE(stage->Start()); // the same thresholds: not taken again
    EXPECT_TRUE(stage->Join());
    stage->RemoveUpdateListener(&updater);
    // The third run has nobody left to tell, so nothing is added to the list.
    ASSERT_TRUE(stage->Start());
    EXPECT_TRUE(stage->Join());
    // The first run reports source 4 with 3 thresholds and then its end; the second reports its
    // end only.
    EXPECT_EQ(calls, (std::vector<std::string>{"u:error 4 3", "u:complete", "u:complete"}));
}

// ---- Task nodes

// "/install" and "/update" collections in a database without a file.
class AsyncTaskResourceTest : public ResourceTest::DatabaseFixture {
protected:
    void SetUp() override
    {
        // The base class has to make the database before the collections can be put into it.
        DatabaseFixture::SetUp();
        install = new Agent::CompositeResource(UriKey("/install", true));
        update = new Agent::CompositeResource(UriKey("/update", true));
        database->Insert(UriKey("/install", true), install.get());
        database->Insert(UriKey("/update", true), update.get());
    }
    void TearDown() override
    {
        install.Reset();
        update.Reset();
        // The database goes before the wait, because its destruction releases the tasks still in
        // it. Events are processed last, when no body can add another.
        DatabaseFixture::TearDown();
        EXPECT_TRUE(Eventually([] { return Agent::IAsyncTask::GetRunningTaskCount() == 0; }));
        Agent::GetEventManager()->Process();
    }

    // A task node "/install/<uid>" as a collection makes it.
    Scoped<AsyncTaskResource> AddTask(const char* uid, IAsyncHandler* handler)
    {
        Scoped<AsyncTaskResource> node(new AsyncTaskResource(UriKey(std::string("/install/") + uid, true), handler));
        // The collection now holds the node, so a test may ignore the returned reference. The same
        // call makes the node reachable under its path in the database.
        install->AddChild(node.get());
        return node;
    }

    // Probes outlive the database, whose destruction releases the tasks still in it.
    Probe& NewProbe() { return probes_.emplace_back(); }

    Scoped<Agent::CompositeResource> install;
    Scoped<Agent::CompositeResource> update;

private:
    // A deque leaves its elements in place as it grows, so the references handed out earlier stay
    // valid.
    std::deque<Probe> probes_;
};

TEST_F(AsyncTaskResourceTest, DefaultHooksAnswer405AndDeleteCancelsARunningTask)
{
    Probe& probe = NewProbe();
    Scoped<DefaultHandler> task(new DefaultHandler(&probe));
    AddTask("abc", task.get());

    Call get(Agent::kMethodGet, "/install/abc");
    get.Dispatch();
    // Neither the get nor the post hook is overridden in this handler, so both requests answer
    // "method not allowed".
    EXPECT_EQ(get.response.status, 405);
    Call post(Agent::kMethodPost, "/install/abc", "{}");
    post.Dispatch();
    EXPECT_EQ(post.response.status, 405);
    EXPECT_EQ(probe.runs.load(), 0) << "a refused post starts nothing";

    json::Object stored;
    database->Find(UriKey("/install/abc"))->Serialize(stored);
    // The type name of a handler that does not give one. No restorer is registered for it, so such
    // a task cannot come back.
    EXPECT_EQ(stored["async_task"]["type"].AsString().Value(), "unknown");

    ASSERT_TRUE(task->Start());
    ASSERT_TRUE(probe.entered.Wait());
    Call remove(Agent::kMethodDelete, "/install/abc");
    remove.Dispatch();
    EXPECT_EQ(remove.response.status, 200);
    EXPECT_GE(probe.cancels.load(), 1);
    // Works although the node is removed, because the test holds its own reference to the task.
    EXPECT_TRUE(task->Join());
    EXPECT_FALSE(database->Find(UriKey("/install/abc")));
}

// One post: what the hook answers and whether the task wants to start, then the status the caller
// gets and whether the body runs.
struct PostCase {
    int32_t postStatus;
    bool shouldStart;
    int32_t answer;
    bool started;
};

TEST_F(AsyncTaskResourceTest, PostAnswersWhatThePostHookSaysAndStartsOnlyWhenAskedTo)
{
    // The status decides first: 400 starts nothing even though shouldStart is true. An accepted
    // post of a task that is not ready is answered with 201, whichever success status the hook
    // gave.
    const PostCase cases[] = {
        {400, true, 400, false}, // refused: no thread
        {200, true, 200, true},
        {202, false, 201, false}, // accepted, not ready to start
    };
    for (const PostCase& c : cases) {
        SCOPED_TRACE(c.postStatus);
        Probe& probe = NewProbe();
        // Opened before the post, so a body that starts returns at once.
        probe.release.Open();
        Scoped<TestHandler> task(new TestHandler("Posted", &probe));
        task->postStatus = c.postStatus;
        task->shouldStart = c.shouldStart;
        AddTask("posted", task.get());
        Call post(Agent::kMethodPost, "/install/posted", R"({"agree": true})");
        post.Dispatch();
        EXPECT_EQ(post.response.status, c.answer);
        // The hook's output reaches the caller in the refused case too.
        EXPECT_TRUE(post.Json()["posted"].AsBoolean());
        EXPECT_EQ(probe.posts.load(), 1);
        EXPECT_TRUE(probe.lastPost["agree"].AsBoolean());
        // Returns at once for a task that was never started, so all rows can share it.
        EXPECT_TRUE(task->Join());
        EXPECT_EQ(probe.runs.load(), c.started ? 1 : 0);
        // Frees the path for the next row. The collection knows its children by the last part of
        // the path.
        install->RemoveChild(UriKey("posted"));
    }
}

TEST_F(AsyncTaskResourceTest, PostToARunningTaskIsRefusedUnlessItTakesPostsAndAFinishedOneRestarts)
{
    Probe& probe = NewProbe();
    Scoped<TestHandler> task(new TestHandler("Running", &probe));
    AddTask("abc", task.get());
    ASSERT_TRUE(task->Start());
    ASSERT_TRUE(probe.entered.Wait());

    Call refused(Agent::kMethodPost, "/install/abc", "{}");
    refused.Dispatch();
    // The request itself succeeds; the refusal is told by the error number in the answer. The hook
    // is not asked, as the count below shows.
    EXPECT_EQ(refused.response.status, 200);
    EXPECT_EQ(refused.Json(), ParseObject(R"({"error": 2410, "state": 1005})"));
    EXPECT_EQ(probe.posts.load(), 0);

    task->acceptsPostWhileRunning = true;
    task->postStatus = 202;
    Call taken(Agent::kMethodPost, "/install/abc", "{}");
    taken.Dispatch();
    // While the body runs, the hook's status is passed on unchanged and no second run begins.
    EXPECT_EQ(taken.response.status, 202);
    EXPECT_EQ(probe.posts.load(), 1);

    probe.release.Open();
    EXPECT_TRUE(task->Join());
    task->postStatus = 200;
    // The same task takes a post again once it has finished, and this one starts a second run.
    Call again(Agent::kMethodPost, "/install/abc", "{}");
    again.Dispatch();
    EXPECT_EQ(again.response.status, 200);
    // Waits for the second run, so that both the count and the status request below see it.
    EXPECT_TRUE(task->Join());
    EXPECT_EQ(probe.runs.load(), 2);

    Call get(Agent::kMethodGet, "/install/abc");
    get.Dispatch();
    EXPECT_EQ(get.response.status, 200);
    EXPECT_EQ(get.Json(), ParseObject(R"({"runs": 2})"));
}

TEST_F(AsyncTaskResourceTest, ThreadCreationFailureAfterAPostIsReported)
{
    Probe& probe = NewProbe();
    Scoped<TestHandler> task(new TestHandler("No stack", &probe));
    AddTask("abc", task.get());
    const size_t stack = Vantrell::Thread::GetDefaultStackSize();
    Vantrell::Thread::SetDefaultStackSize(size_t(1) << 50);
    Call post(Agent::kMethodPost, "/install/abc", "{}");
    post.Dispatch();
    // Restored before any check, so that later tests get normal threads whatever happens here.
    Vantrell::Thread::SetDefaultStackSize(stack);
    EXPECT_EQ(post.response.status, 200);
    // The hook had accepted the post, but the caller still learns that no thread was made; the log
    // gets an entry as well.
    EXPECT_EQ(post.Json()["error"].AsNumber().Value(), 2151);
    EXPECT_NE(ReadAgentLog(kAgentErrorsLogFile).find("AsyncTaskResource - Failed to Create Thread.\n"),
              std::string::npos);
}

TEST_F(AsyncTaskResourceTest, DeleteOfAFinishedTaskSkipsItsDeleteHookAndRemovesTheNode)
{
    Probe& probe = NewProbe();
    probe.release.Open();
    Scoped<TestHandler> task(new TestHandler("Finished", &probe));
    AddTask("abc", task.get());
    ASSERT_TRUE(task->Start());
    EXPECT_TRUE(task->Join());

    Call remove(Agent::kMethodDelete, "/install/abc");
    remove.Dispatch();
    EXPECT_EQ(remove.response.status, 200);
    // There is nothing left to cancel, so the node handles the request itself.
    EXPECT_EQ(probe.deletes.load(), 0);
    EXPECT_FALSE(database->Find(UriKey("/install/abc")));
    // The node is listed in two places, the database and its collection, and must leave both.
    EXPECT_FALSE(install->GetChild(UriKey("abc")));
}

TEST_F(AsyncTaskResourceTest, DeleteWhileRunningFreesTheProductAndTheTaskWhenItsBodyEnds)
{
    Probe& probe = NewProbe();
    probe.wakeOnCancel = false; // the body takes its time to notice
    std::atomic<bool> operationGone{false};
    {
        // A plain pointer on purpose: a counted one would keep the task alive and hide when it is
        // freed. It is used only while the node still exists.
        auto* task = new TestHandler("Deleted while running", &probe);
        task->SetOperation(new TestOperation(&operationGone));
        AddTask("abc", task); // the node holds the only reference
        ASSERT_TRUE(task->Start());
    }
    ASSERT_TRUE(probe.entered.Wait());

    Call remove(Agent::kMethodDelete, "/install/abc");
    remove.Dispatch();
    EXPECT_EQ(remove.response.status, 200);
    // Unlike with a finished task, the hook is called here, since the body has to be told to stop.
    EXPECT_EQ(probe.deletes.load(), 1);
    EXPECT_GE(probe.cancels.load(), 1);
    // A second operation on the product must not start beside the cancelled body.
    EXPECT_FALSE(operationGone.load()) << "the product stays taken while the body still runs";
    EXPECT_FALSE(database->Find(UriKey("/install/abc")));
    EXPECT_FALSE(probe.destroyed.load()) << "node gone, task still running";

    probe.release.Open();
    // No reference is left to join, so the end shows only in the flags. First the product is
    // freed, then the task itself.
    EXPECT_TRUE(Eventually([&] { return operationGone.load(); }));
    EXPECT_TRUE(Eventually([&] { return probe.destroyed.load(); }));
}

TEST_F(AsyncTaskResourceTest, StoredFormOmitsTasksThatFinishedOnTheirOwnAndKeepsThoseAbortedAtShutdown)
{
    Probe& done = NewProbe();
    Probe& aborted = NewProbe();
    done.release.Open();
    Scoped<TestHandler> finished(new TestHandler("Done", &done));
    Scoped<TestHandler> running(new TestHandler("Aborted", &aborted));
    running->config = ParseObject(R"({"install_dir": "/games/abc", "language": "deDE"})");
    Scoped<AsyncTaskResource> finishedNode = AddTask("done", finished.get());
    Scoped<AsyncTaskResource> runningNode = AddTask("abc", running.get());

    ASSERT_TRUE(finished->Start());
    EXPECT_TRUE(finished->Join());
    json::Object omitted;
    finishedNode->Serialize(omitted);
    // A task that ended by itself has nothing to continue at the next start, so its node writes an
    // empty object.
    EXPECT_TRUE(omitted.Empty());

    ASSERT_TRUE(running->Start());
    ASSERT_TRUE(aborted.entered.Wait());
    // Cancels the body, whose gate opens on a cancel. The task then counts as finished too, but
    // the node remembers the abort and still writes it.
    runningNode->Abort(true); // the database closing
    EXPECT_TRUE(running->Join());
    json::Object kept;
    runningNode->Serialize(kept);
    // The uid is the last part of the node's path, and the config is what the handler wrote.
    EXPECT_EQ(kept, ParseObject(R"({"async_task": {"type": "test", "uid": "abc",
        "config": {"install_dir": "/games/abc", "language": "deDE"}}})"));
}

// ---- Restore

Probe* g_restoreProbe = nullptr;
// Global because restorers are plain functions and cannot carry a reference to the test.
std::vector<std::string> g_restored; // "<type> <uid>" per restorer call

// Notes the call and returns a new task, which the node takes over. All restored tasks report to
// the one probe of the running test.
IAsyncHandler* RestoreTestTask(const std::string& uid, const json::Object& stored)
{
    const std::string type = stored["type"].AsString().Value();
    g_restored.push_back(type + " " + uid);
    auto* task = new TestHandler("Restored", g_restoreProbe);
    // The handler keeps only the pointer, so it gets literals; the text of the local string would
    // be gone after the return.
    task->typeName = type == "install" ? "install" : "update";
    task->shouldStart = type != "install"; // an install waits for its form
    return task;
}

// Stands for a type that is known but has no task to offer.
IAsyncHandler* RestoreNothing(const std::string&, const json::Object&) { return nullptr; }

class AsyncTaskRestoreTest : public AsyncTaskResourceTest {
protected:
    void SetUp() override
    {
        AsyncTaskResourceTest::SetUp();
        // The factory must know the node type before LoadedNode() asks for it.
        AsyncTaskResource::RegisterNodeType();
        AsyncTaskResource::RegisterTaskRestorer("update", &RestoreTestTask);
        AsyncTaskResource::RegisterTaskRestorer("install", &RestoreTestTask);
        AsyncTaskResource::RegisterTaskRestorer("backfill", &RestoreNothing);
        // Restored tasks may start during the load, so the gate is opened first and their bodies
        // return at once.
        probe.release.Open();
        g_restoreProbe = &probe;
        // The list lives on between tests and would still hold the calls of the previous one.
        g_restored.clear();
    }
    void TearDown() override
    {
        // The restorers are registered for the whole process; null takes them out again, so later
        // tests do not find them.
        AsyncTaskResource::RegisterTaskRestorer("update", nullptr);
        AsyncTaskResource::RegisterTaskRestorer("install", nullptr);
        AsyncTaskResource::RegisterTaskRestorer("backfill", nullptr);
        AsyncTaskResourceTest::TearDown();
    }

    // A node as the database load makes it: from the factory, registered under its
    // persistent key, with its place in the collection.
    Scoped<AsyncTaskResource> LoadedNode(const char* key)
    {
        Scoped<Agent::UriNode> created(Agent::ResourceDatabase::CreateNode("async_task", UriKey(key)));
        Scoped<AsyncTaskResource> node(dynamic_cast<AsyncTaskResource*>(created.get()));
        EXPECT_TRUE(node);
        // Hands back the empty reference and leaves it to the caller's ASSERT to end the test.
        if (!node)
            return node;
        // The factory knows only the path. The task appears later, when Load() has read the stored
        // form.
        EXPECT_FALSE(node->GetHandler());
        database->Insert(UriKey(key, true), node.get());
        // Puts the node straight into its slot, since the database entry was already made above.
        install->GetOrCreateChildSlot(node->GetNameKey()) = node.get();
        return node;
    }

    Probe probe;
};

TEST_F(AsyncTaskRestoreTest, AStoredUpdateUnderInstallComesBackUnderUpdate)
{
    Scoped<AsyncTaskResource> node = LoadedNode("/install/abc");
    ASSERT_TRUE(node);
    Call beforeLoad(Agent::kMethodGet, "/install/abc");
    beforeLoad.Dispatch();
    // The node is in the database but has no task behind it, so a request must not find it yet.
    EXPECT_EQ(beforeLoad.response.status, 404) << "not served before its load";
    json::Object unsaved;
    node->Serialize(unsaved);
    // A save between creation and load would otherwise write a node without its task.
    EXPECT_TRUE(unsaved.Empty()) << "not saved before its load";

    json::Object stored = ParseObject(R"({"type": "update", "uid": "abc", "config": {}})");
    // Load() finds the restorer by type, gives the node its task, moves it to the collection for
    // updates and starts it.
    ASSERT_TRUE(node->Load(stored));
    EXPECT_EQ(g_restored, (std::vector<std::string>{"update abc"}));
    EXPECT_EQ(node->GetKey().GetText(), "/update/abc");
    EXPECT_TRUE(node->GetKey().IsPersistent());
    // After the move the node must be gone from the old path and present at the new one, in the
    // database as well as in both collections.
    EXPECT_FALSE(database->Find(UriKey("/install/abc")));
    EXPECT_EQ(database->Find(UriKey("/update/abc")).get(), node.get());
    EXPECT_FALSE(install->GetChild(UriKey("abc")));
    EXPECT_EQ(update->GetChild(UriKey("abc")).get(), node.get());
    ASSERT_TRUE(node->GetHandler());
    // No post was sent: the task starts because it says that it should.
    EXPECT_TRUE(node->GetHandler()->Join());
    EXPECT_EQ(probe.runs.load(), 1) << "started after its restore";
}

TEST_F(AsyncTaskRestoreTest, AStoredInstallGetsItsConfigPostedAndWaitsWhenItSaysSo)
{
    // The stored form that a running install writes ...
    Probe original;
    Scoped<TestHandler> task(new TestHandler("Install", &original));
    task->typeName = "install";
    task->config = ParseObject(R"({"language": "frFR"})");
    Scoped<AsyncTaskResource> running = AddTask("xyz", task.get());
    json::Object saved;
    // This task never ran, so it is not finished and its stored form is complete.
    running->Serialize(saved);
    // Frees the path, so that the restored node can take the same one.
    install->RemoveChild(UriKey("xyz"));

    // ... is what a later start restores from.
    Scoped<AsyncTaskResource> node = LoadedNode("/install/xyz");
    ASSERT_TRUE(node);
    // Load() takes the inner object, not the wrapper with the "async_task" name that Serialize()
    // writes.
    ASSERT_TRUE(node->Load(saved["async_task"]));
    EXPECT_EQ(g_restored, (std::vector<std::string>{"install xyz"}));
    // The stored config goes through the same hook as a request from outside, so the task sets
    // itself up in one way only.
    EXPECT_EQ(probe.posts.load(), 1);
    EXPECT_EQ(probe.lastPost, ParseObject(R"({"language": "frFR"})"));
    // The post was accepted, but this task says that it should not start yet, so it waits for
    // another one.
    EXPECT_FALSE(node->GetHandler()->IsRunning());
    EXPECT_EQ(node->GetKey().GetText(), "/install/xyz") << "only updates move";
    json::Object again;
    node->Serialize(again);
    // The restored node can be saved again under the same uid, so a waiting install survives
    // further restarts.
    EXPECT_EQ(again["async_task"]["uid"].AsString().Value(), "xyz");
}

struct LoadCase {
    const char* stored;
    bool parseFailure;
};

TEST_F(AsyncTaskRestoreTest, StoredTasksThatCannotBeRestoredAnswerFalse)
{
    // In the first three rows the form can be read but gives no task, so nothing is logged. The
    // others have the wrong shape: a list instead of an object, a missing uid, a uid that is a
    // number and a config that is text. These are logged as parse failures.
    const LoadCase cases[] = {
        {R"({"type": "unknown", "uid": "abc", "config": {}})", false},  // no restorer for the type
        {R"({"type": "backfill", "uid": "abc", "config": {}})", false}, // no task to restore
        {R"({})", false},
        {R"([1, 2])", true},
        {R"({"type": "update"})", true},
        {R"({"type": "update", "uid": 5})", true},
        {R"({"type": "install", "uid": "abc", "config": "text"})", true},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.stored);
        Scoped<AsyncTaskResource> node = LoadedNode("/install/abc");
        ASSERT_TRUE(node);
        // Takes whatever kind of element the text holds, since one row is a list and not an
        // object.
        json::UnknownElement element;
        json::Reader::Read(element, c.stored);
        // Earlier rows may have logged the same message, so the entries are counted before the
        // load and compared afterwards.
        const size_t failures = Count(ReadAgentLog(kAgentErrorsLogFile), "Database parse failure\n");
        EXPECT_FALSE(node->Load(element));
        EXPECT_FALSE(node->GetHandler());
        EXPECT_EQ(Count(ReadAgentLog(kAgentErrorsLogFile), "Database parse failure\n"), failures + (c.parseFailure ? 1 : 0));
        // A failed load leaves the node in place. It is removed here, so that the next row can use
        // the same path.
        node->RemoveFromParent();
        EXPECT_FALSE(database->Find(UriKey("/install/abc")));
    }
    EXPECT_EQ(probe.runs.load(), 0);
}

} // namespace
