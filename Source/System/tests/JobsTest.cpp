/*
 * Exercises the job system from its queue and reference pointer up to whole graphs spread over
 * several pools. A test wires jobs into a graph, starts it on a controller and then pumps the
 * controller: finished jobs hand their outputs to their successors, which are queued once their
 * inputs are complete. Work runs on pool threads, while handing on and inline jobs happen on the
 * thread that pumps. Global counters of living jobs and values reveal a leak or a double release,
 * so tests let go of their references before the counters are checked.
 */
#include "System/Jobs.h"
#include "System/ThreadSafeQueue.h"

#include "System/Time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

using namespace Vantrell;
using Jobs::Job;
using Jobs::JobController;
using Jobs::JobData;
using Jobs::JobGraph;
using Jobs::RefPtr;
using Clock = std::chrono::steady_clock;

namespace {

// Job types are four-character codes; a controller uses them to choose the pool.
constexpr uint32_t kRead = Jobs::MakeJobType("read");
constexpr uint32_t kWork = Jobs::MakeJobType("work");
constexpr uint32_t kWrite = Jobs::MakeJobType("writ");

// Atomic because values are created and released on worker threads as well as on the test's
// thread.
std::atomic<int> liveValues{0};
std::atomic<int> liveJobs{0};

// The payload of the tests. Its destructor is virtual through JobData, so the counter also drops
// when a job releases it through the base type.
struct Value : JobData {
    explicit Value(int v) : value(v) { ++liveValues; }
    ~Value() override { --liveValues; }
    int value;
};

// A job whose work is a function of the job; it counts its runs and remembers its thread.
class FnJob : public Job {
public:
    using Body = std::function<bool(FnJob&)>;

    // The base class limits the number of inputs to 4, so a larger request does not fail here. An
    // empty body is allowed and counts as success.
    FnJob(int32_t inputs, Body body, uint32_t type = kWork) : Job(inputs), body_(std::move(body)), type_(type)
    {
        ++liveJobs;
    }
    ~FnJob() override { --liveJobs; }

    bool Run() override
    {
        ++runs;
        // Stored before the body runs. The field is not atomic, so tests read it after draining,
        // when the job has been handed back to the dispatching thread.
        thread = std::this_thread::get_id();
        return body_ ? body_(*this) : true;
    }
    uint32_t GetType() const override { return type_; }

    int In(int32_t slot) const { return static_cast<const Value*>(GetInput(slot))->value; }
    // Usable on a job that kept its output. After an output has been passed to a successor the
    // pointer is null and must not be read through here.
    int Out() const { return static_cast<const Value*>(GetOutput())->value; }

    std::atomic<int> runs{0};
    std::thread::id thread;

private:
    Body body_;
    uint32_t type_;
};

RefPtr<FnJob> MakeJob(int32_t inputs, FnJob::Body body = {}, uint32_t type = kWork)
{
    return RefPtr<FnJob>(new FnJob(inputs, std::move(body), type));
}

bool AddOne(FnJob& job)
{
    // The job takes hold of the new object, so the body does not release it. The controller later
    // moves it into the linked slot of the next job.
    job.SetOutput(new Value(job.In(0) + 1));
    return true;
}

bool Sum(FnJob& job)
{
    int total = 0;
    // Adds up every slot the job has, so all of them must be filled; the job is not started before
    // they are.
    for (int32_t slot = 0; slot < job.GetInputCount(); ++slot)
        total += job.In(slot);
    job.SetOutput(new Value(total));
    return true;
}

bool Fail(FnJob&) { return false; }

// Dispatches until no pool has work; false when that takes longer than the limit.
bool Drain(JobController& controller, bool yieldOnly = false, int64_t limitMs = 20000)
{
    const auto start = Clock::now();
    // One call hands on the results of finished jobs and starts queued ones, and it returns true
    // while work remains. Calling it once is therefore not enough for a chain, since a later job
    // becomes ready only after an earlier result was handed on.
    while (controller.DispatchFinished()) {
        // Turns a graph that never finishes into a failed test instead of a hanging one.
        if (Clock::now() - start > std::chrono::milliseconds(limitMs))
            return false;
        if (yieldOnly)
            Thread::Sleep(0); // the installer's loop
        else
            controller.WaitForFinished(10);
    }
    return true;
}

// Gives each test a controller with one pool of two threads, which must get index 0. TearDown
// destroys the controller before it looks at the counters, because queued or finished jobs may
// still be referenced from there; the test's own pointers and graphs went away when its body
// returned.
class JobsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        controller = std::make_unique<JobController>();
        ASSERT_EQ(0, controller->AddWorkerPool(2));
    }
    void TearDown() override
    {
        controller.reset();
        EXPECT_EQ(0, liveJobs.load()) << "jobs leaked or freed twice";
        EXPECT_EQ(0, liveValues.load()) << "job data leaked or freed twice";
    }

    std::unique_ptr<JobController> controller;
};

} // namespace

// ---- ThreadSafeQueue and RefPtr

TEST(JobsQueue, FifoOperationsAndEmptyQueue)
{
    Util::ThreadSafeQueue<int> queue;
    int out = 42;
    EXPECT_FALSE(queue.TryPop(out));
    EXPECT_EQ(42, out) << "TryPop on an empty queue must leave the out value unchanged";
    EXPECT_FALSE(queue.PopFront());
    // Front shows the oldest element without removing it and gives null for an empty queue. Below,
    // 1 is dropped by PopFront, 2 comes out through TryPop and 3 is left for Clear.
    EXPECT_EQ(nullptr, queue.Front());

    for (int i = 1; i <= 3; ++i)
        queue.Push(i);
    ASSERT_NE(nullptr, queue.Front());
    EXPECT_EQ(1, *queue.Front());
    EXPECT_TRUE(queue.PopFront());
    EXPECT_TRUE(queue.TryPop(out));
    EXPECT_EQ(2, out);
    EXPECT_EQ(1u, queue.Size());
    queue.Clear();
    EXPECT_TRUE(queue.IsEmpty());
}

TEST(JobsQueue, RefPtrElementsHoldReferences)
{
    {
        // Declared first and so destroyed last: when the block ends, `out` and `value` let go
        // before the queue, whose destructor then releases the final reference.
        Util::ThreadSafeQueue<RefPtr<Value>> queue;
        RefPtr<Value> value(new Value(7));
        queue.Push(value);
        queue.Push(value);
        EXPECT_EQ(3u, value->RefCount());
        RefPtr<Value> out;
        EXPECT_TRUE(queue.TryPop(out));
        // Still 3: the popped element's reference moved from the queue to `out`. The holders are
        // `value`, `out` and the one element left.
        EXPECT_EQ(3u, value->RefCount());
        queue.Clear();
        EXPECT_EQ(2u, value->RefCount());
        queue.Push(value); // released by the queue's destructor
    }
    EXPECT_EQ(0, liveValues.load());
}

TEST(JobsQueue, ManyProducersOneConsumer)
{
    // Producer t pushes the numbers from t * 2000 to t * 2000 + 1999, so value / 2000 tells who
    // sent an item. Items of different producers may mix freely, but those of one producer must
    // arrive in rising order.
    Util::ThreadSafeQueue<int> queue;
    constexpr int kThreads = 4;
    constexpr int kEach = 2000;
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t)
        producers.emplace_back([&queue, t] {
            for (int i = 0; i < kEach; ++i)
                queue.Push(t * kEach + i);
        });
    long long sum = 0;
    int got = 0;
    std::vector<int> lastOf(kThreads, -1);
    while (got < kThreads * kEach) {
        int value;
        if (!queue.TryPop(value)) {
            // An empty queue means that the producers are behind, not that they are done; the loop
            // ends by the number of items received.
            std::this_thread::yield();
            continue;
        }
        const int producer = value / kEach;
        EXPECT_LT(lastOf[producer], value) << "one producer's items must stay in order";
        lastOf[producer] = value;
        sum += value;
        ++got;
    }
    for (auto& producer : producers)
        producer.join();
    // The sum of 0 to n - 1, for n = 8000 it is 31996000. Together with the number of items it
    // guards against one that is lost while another arrives twice.
    const long long n = kThreads * kEach;
    EXPECT_EQ(n * (n - 1) / 2, sum);
}

TEST(JobsRefPtr, AssignCopyMoveAdoptDetach)
{
    {
        // A pointer built from a raw object holds the one reference to it. Copying adds a
        // reference, while moving transfers it and leaves the source empty.
        RefPtr<Value> a(new Value(1));
        EXPECT_EQ(1u, a->RefCount());
        a.Assign(a.Get()); // self-assignment must not free the object
        EXPECT_EQ(1u, a->RefCount());
        a.AssignIfDifferent(a.Get());
        EXPECT_EQ(1u, a->RefCount());

        RefPtr<Value> b = a;
        EXPECT_EQ(2u, a->RefCount());
        RefPtr<Value> c = std::move(b);
        EXPECT_FALSE(b);
        EXPECT_EQ(2u, a->RefCount());

        c = new Value(2); // releases the old object, holds the new one
        EXPECT_EQ(1u, a->RefCount());
        EXPECT_EQ(2, c->value);
        EXPECT_EQ(2, liveValues.load());

        // Detach gives up the pointer without releasing the reference, and Adopt takes it over
        // without adding one, so the count stays 1. Building a RefPtr from `raw` in the ordinary
        // way would add a second reference that nobody releases.
        Value* raw = c.Detach();
        EXPECT_FALSE(c);
        RefPtr<Value> adopted = RefPtr<Value>::Adopt(raw);
        EXPECT_EQ(1u, adopted->RefCount());
    }
    EXPECT_EQ(0, liveValues.load());
}

// ---- Jobs and graph wiring

TEST(JobsJob, InputsAndReadiness)
{
    {
        RefPtr<FnJob> job = MakeJob(6);
        EXPECT_EQ(4, job->GetInputCount()) << "input count is cut to 4";
        EXPECT_FALSE(job->IsReady());
        // Fills three of the four slots. Readiness needs all of them, so it stays false until slot
        // 3 is set as well.
        for (int32_t slot = 0; slot < 3; ++slot)
            job->SetData(slot, new Value(slot));
        EXPECT_FALSE(job->IsReady());
        EXPECT_FALSE(job->HasInput(3));
        job->SetData(3, new Value(3));
        EXPECT_TRUE(job->IsReady());
        EXPECT_FALSE(job->HasInput(-1));
        EXPECT_FALSE(job->HasInput(4));
        RefPtr<Value> stray(new Value(9));
        job->SetData(4, stray.Get()); // no such slot: ignored
        // The count is unchanged, which shows that the refused value was not kept.
        EXPECT_EQ(1u, stray->RefCount());
        stray.Reset();
        job->SetData(0, new Value(5)); // replaces and releases the old value
        // One value per slot: the replaced value and the stray one are both gone.
        EXPECT_EQ(4, liveValues.load());

        RefPtr<FnJob> none = MakeJob(0);
        EXPECT_TRUE(none->IsReady());
        EXPECT_FALSE(none->HasFailed());
        // Execute runs the job right here on the calling thread, without a controller.
        EXPECT_TRUE(none->Execute());
        EXPECT_EQ(1, none->runs.load());
    }
    EXPECT_EQ(0, liveJobs.load());
    EXPECT_EQ(0, liveValues.load());
}

TEST(JobsGraph, ConnectRules)
{
    JobGraph graph;
    const int32_t a = graph.AddJob(MakeJob(1));
    const int32_t b = graph.AddJob(MakeJob(2));
    const int32_t c = graph.AddJob(MakeJob(1));
    EXPECT_EQ(-1, graph.AddJob(RefPtr<Job>()));
    // Makes slot 0 of c occupied by data, which one of the cases below relies on.
    graph.GetJob(c)->SetData(0, new Value(1));

    struct Case {
        int32_t from, to, slot;
        bool accepted;
        const char* why;
    };
    // The rows depend on their order, since the first accepted link stays in place for those after
    // it. Each refused row is meant to break one rule: slot 1 of b is still free when a asks for
    // it, so the refusal comes from the link a already has.
    const Case cases[] = {
        {a, b, 0, true, "a first link"},
        {a, b, 0, false, "the same link again"},
        {a, b, 1, false, "a second outgoing link of a"},
        {b, b, 0, false, "a slot that is already linked"},
        {b, c, 0, false, "a slot that holds data"},
        {b, a, 1, false, "a slot not below the input count"},
        {b, a, -1, false, "a negative slot"},
        {3, a, 0, false, "an unknown source"},
        {b, -1, 0, false, "an unknown target"},
        {c, b, 1, true, "the second input of b"},
    };
    for (const Case& test : cases)
        EXPECT_EQ(test.accepted, graph.ConnectJobs(test.from, test.to, test.slot)) << test.why;
    EXPECT_FALSE(graph.GetJob(3));
    EXPECT_FALSE(graph.GetJob(-1));
}

// ConnectJobs looks at one link at a time, so faults of the graph as a whole show up in Start.
// Each block builds one such fault, and the last check makes sure that the ready jobs in these
// graphs were not queued before the refusal.
TEST_F(JobsTest, StartRefusesMalformedGraphs)
{
    { // a link from a job to itself is accepted, but the graph has a cycle
        JobGraph graph;
        graph.AddJob(MakeJob(1));
        EXPECT_TRUE(graph.ConnectJobs(0, 0, 0));
        EXPECT_FALSE(graph.Start(controller.get()));
    }
    { // a longer cycle behind a valid source
        // Job 0 is ready and feeds job 1, whose other input comes from job 2, which waits for job
        // 1. Every slot is linked, so the cycle is the sole reason to refuse.
        JobGraph graph;
        graph.AddJob(MakeJob(0));
        graph.AddJob(MakeJob(2));
        graph.AddJob(MakeJob(1));
        ASSERT_TRUE(graph.ConnectJobs(0, 1, 0));
        ASSERT_TRUE(graph.ConnectJobs(1, 2, 0));
        ASSERT_TRUE(graph.ConnectJobs(2, 1, 1));
        EXPECT_FALSE(graph.Start(controller.get()));
    }
    { // a linked slot that was given data afterwards
        // The slot was free when the link was made, so the conflict arises later and Start has to
        // look at it again.
        JobGraph graph;
        graph.AddJob(MakeJob(0));
        graph.AddJob(MakeJob(1));
        ASSERT_TRUE(graph.ConnectJobs(0, 1, 0));
        graph.GetJob(1)->SetData(0, new Value(1));
        EXPECT_FALSE(graph.Start(controller.get()));
    }
    { // a slot that is neither given nor linked
        JobGraph graph;
        graph.AddJob(MakeJob(0));
        graph.AddJob(MakeJob(2));
        ASSERT_TRUE(graph.ConnectJobs(0, 1, 0));
        EXPECT_FALSE(graph.Start(controller.get()));
    }
    EXPECT_FALSE(controller->DispatchFinished()) << "a refused graph submits nothing";
}

TEST_F(JobsTest, StartSubmitsAllReadyJobsOrNone)
{
    // Two ready jobs; the second one's type is mapped to a pool that does not exist.
    const uint32_t orphan = 0x6f727068;
    // The controller has pool 0 alone, so a job of this type has nowhere to go. The mapping itself
    // is accepted, and the trouble appears when the job is to be queued.
    controller->SetPoolForType(orphan, 7);
    RefPtr<FnJob> first = MakeJob(0);
    RefPtr<FnJob> second = MakeJob(0, {}, orphan);
    RefPtr<FnJob> sink = MakeJob(1);
    JobGraph graph;
    graph.AddJob(first);
    graph.AddJob(sink);
    // Added last, so that a Start which queued jobs one by one would already have queued `first`
    // before meeting this one.
    graph.AddJob(second);
    ASSERT_TRUE(graph.ConnectJobs(0, 1, 0));
    EXPECT_FALSE(graph.Start(controller.get()));
    EXPECT_EQ(0u, controller->GetPoolQueueLength(0)) << "the job that had a pool was not queued either";
    EXPECT_FALSE(controller->DispatchFinished());
    EXPECT_EQ(0, first->runs.load());
    EXPECT_FALSE(first->GetNext()) << "no links are left behind";
}

// ---- Running graphs

TEST_F(JobsTest, LinearChainPassesOutputsInOrder)
{
    std::vector<RefPtr<FnJob>> chain = {MakeJob(1, AddOne), MakeJob(1, AddOne), MakeJob(1, AddOne)};
    JobGraph graph;
    for (auto& job : chain)
        graph.AddJob(job);
    // The value grows by one per job: 10 goes in, the links carry 11 and 12, and the last output
    // is 13.
    chain[0]->SetData(0, new Value(10));
    ASSERT_TRUE(graph.ConnectJobs(0, 1, 0));
    ASSERT_TRUE(graph.ConnectJobs(1, 2, 0));
    ASSERT_TRUE(graph.Start(controller.get()));
    EXPECT_EQ(1u, controller->GetPoolQueueLength(0)) << "only the first job is ready";

    ASSERT_TRUE(Drain(*controller));
    for (auto& job : chain) {
        EXPECT_EQ(1, job->runs.load());
        EXPECT_FALSE(job->HasFailed());
        EXPECT_NE(std::this_thread::get_id(), job->thread);
    }
    // Passing an output moves it into the successor's slot. The last job has no successor, so its
    // output stays and can be read after the drain.
    EXPECT_EQ(nullptr, chain[0]->GetOutput()) << "a passed output is not kept";
    EXPECT_EQ(12, chain[2]->In(0));
    EXPECT_EQ(13, chain[2]->Out()) << "the last job keeps its output for the caller";
    EXPECT_EQ(13, static_cast<Value*>(graph.GetJob(2)->GetOutput())->value);
    EXPECT_FALSE(controller->DispatchFinished());
}

// The join gets 100 in slot 0 and 1 + 1 = 2 in slot 1, with 5 already in slot 2. Its sum of 107
// reaches the sink, which makes it 108.
TEST_F(JobsTest, FanInWaitsForEveryInput)
{
    RefPtr<FnJob> left = MakeJob(1, AddOne);
    RefPtr<FnJob> right = MakeJob(0, [](FnJob& job) {
        // Delays one input so that the join is likely to have its other slots filled first; it
        // must neither start early nor run twice.
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // arrives last
        job.SetOutput(new Value(100));
        return true;
    });
    RefPtr<FnJob> middle = MakeJob(1, AddOne);
    RefPtr<FnJob> join = MakeJob(3, Sum);
    RefPtr<FnJob> sink = MakeJob(1, AddOne);
    JobGraph graph;
    graph.AddJob(left);   // 0
    graph.AddJob(right);  // 1
    graph.AddJob(middle); // 2
    graph.AddJob(join);   // 3
    graph.AddJob(sink);   // 4
    left->SetData(0, new Value(1));
    middle->SetData(0, new Value(1000));
    join->SetData(2, new Value(5)); // a slot given at build time beside two linked ones
    ASSERT_TRUE(graph.ConnectJobs(0, 3, 1));
    ASSERT_TRUE(graph.ConnectJobs(1, 3, 0));
    ASSERT_TRUE(graph.ConnectJobs(3, 4, 0));
    ASSERT_TRUE(graph.Start(controller.get()));

    ASSERT_TRUE(Drain(*controller));
    EXPECT_EQ(1, join->runs.load());
    // The inputs are still in their slots after the run, so they can be checked here.
    EXPECT_EQ(100 + 2 + 5, join->In(0) + join->In(1) + join->In(2));
    EXPECT_EQ(108, sink->Out());
    EXPECT_EQ(1, middle->runs.load()) << "a ready job that feeds no other job runs too";
    EXPECT_EQ(1001, middle->Out());
}

// The failure has to travel from `first` through `second` and `join` to `last`, while `other`
// succeeds and fills the second slot of the join. Jobs behind a failure are completed without
// running, because otherwise their successors would wait for inputs that never come and the drain
// would not end.
TEST_F(JobsTest, FailureCompletesTheRestOfTheChainWithoutRunning)
{
    struct Case {
        const char* what;
        FnJob::Body first;
    };
    const Case cases[] = {
        {"a job that fails", Fail},
        {"a job that succeeds without output", [](FnJob&) { return true; }},
        {"a job that fails after setting an output",
         [](FnJob& job) {
             job.SetOutput(new Value(1));
             return false;
         }},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        RefPtr<FnJob> first = MakeJob(1, test.first);
        RefPtr<FnJob> second = MakeJob(1, AddOne);
        RefPtr<FnJob> other = MakeJob(0, [](FnJob& job) {
            job.SetOutput(new Value(1));
            return true;
        });
        RefPtr<FnJob> join = MakeJob(2, Sum);
        RefPtr<FnJob> last = MakeJob(1, AddOne);
        JobGraph graph;
        graph.AddJob(first);
        graph.AddJob(second);
        graph.AddJob(other);
        graph.AddJob(join);
        graph.AddJob(last);
        first->SetData(0, new Value(0));
        ASSERT_TRUE(graph.ConnectJobs(0, 1, 0));
        ASSERT_TRUE(graph.ConnectJobs(1, 3, 0));
        ASSERT_TRUE(graph.ConnectJobs(2, 3, 1));
        ASSERT_TRUE(graph.ConnectJobs(3, 4, 0));
        ASSERT_TRUE(graph.Start(controller.get()));
        ASSERT_TRUE(Drain(*controller)) << "a failing chain must still drain";

        EXPECT_EQ(1, first->runs.load());
        for (FnJob* skipped : {second.Get(), join.Get(), last.Get()}) {
            EXPECT_EQ(0, skipped->runs.load());
            EXPECT_TRUE(skipped->HasFailedInput());
            EXPECT_TRUE(skipped->HasFailed());
        }
        ASSERT_TRUE(second->HasInput(0)) << "the failed input is an empty data object";
        // The slot is filled, so the job can complete, but its object is not a Value. This is why
        // HasFailedInput has to be asked before an input is cast.
        EXPECT_EQ(nullptr, dynamic_cast<Value*>(second->GetInput(0)));
        EXPECT_EQ(1, other->runs.load());
        // Calling Execute directly gives the same refusal, so the check does not depend on the
        // controller.
        EXPECT_FALSE(join->Execute()) << "a job with a failed input never runs";
        EXPECT_EQ(0, join->runs.load());
    }
}

TEST_F(JobsTest, IsolatedAndSingleJobGraphsRun)
{
    { // a graph of one job
        RefPtr<FnJob> only = MakeJob(1, AddOne);
        JobGraph graph;
        graph.AddJob(only);
        only->SetData(0, new Value(1));
        ASSERT_TRUE(graph.Start(controller.get()));
        ASSERT_TRUE(Drain(*controller));
        EXPECT_EQ(1, only->runs.load());
        EXPECT_EQ(2, only->Out());
    }
    { // a job without inputs or links beside a chain
        // Has neither inputs nor links, so it is ready at the start and produces nothing. That is
        // no fault, because no other job waits for it.
        RefPtr<FnJob> alone = MakeJob(0);
        RefPtr<FnJob> head = MakeJob(0, [](FnJob& job) {
            job.SetOutput(new Value(3));
            return true;
        });
        RefPtr<FnJob> tail = MakeJob(1, AddOne);
        JobGraph graph;
        graph.AddJob(alone);
        graph.AddJob(head);
        graph.AddJob(tail);
        ASSERT_TRUE(graph.ConnectJobs(1, 2, 0));
        ASSERT_TRUE(graph.Start(controller.get()));
        ASSERT_TRUE(Drain(*controller));
        EXPECT_EQ(1, alone->runs.load());
        EXPECT_EQ(4, tail->Out());
    }
    { // an empty graph
        JobGraph graph;
        // Starting nothing counts as success, and no work is left to dispatch.
        EXPECT_TRUE(graph.Start(controller.get()));
        EXPECT_FALSE(controller->DispatchFinished());
    }
}

TEST_F(JobsTest, GraphMayBeDestroyedRightAfterStart)
{
    // Only the last job of each chain is kept by the test; every other job lives on through
    // the pools and the links alone.
    std::vector<RefPtr<FnJob>> lasts;
    {
        JobGraph graph;
        for (int chain = 0; chain < 20; ++chain) {
            // Each chain has one first job and three more, and each adds 1, so chain 7 goes from
            // 70 to 74.
            const int32_t first = graph.AddJob(MakeJob(1, AddOne));
            graph.GetJob(first)->SetData(0, new Value(chain * 10));
            int32_t previous = first;
            for (int step = 0; step < 3; ++step) {
                const int32_t next = graph.AddJob(MakeJob(1, AddOne));
                ASSERT_TRUE(graph.ConnectJobs(previous, next, 0));
                previous = next;
            }
            lasts.push_back(RefPtr<FnJob>(static_cast<FnJob*>(graph.GetJob(previous).Get())));
        }
        ASSERT_TRUE(graph.Start(controller.get()));
        // From here the first job of each chain is held by the pool's queue and the later ones by
        // the links. Nothing has been dispatched yet, so all 80 jobs must still be alive.
        graph.Destroy();
        EXPECT_EQ(0, graph.GetJobCount());
        EXPECT_EQ(20 * 4, liveJobs.load()) << "the started jobs must outlive the graph";
    }
    ASSERT_TRUE(Drain(*controller));
    for (int chain = 0; chain < 20; ++chain)
        EXPECT_EQ(chain * 10 + 4, lasts[chain]->Out());
    // What remains are the 20 last jobs held by `lasts`; the other 60 were freed as they were
    // dispatched.
    EXPECT_EQ(20, liveJobs.load()) << "dispatched jobs are freed once nothing holds them";
}

TEST_F(JobsTest, JobThatClearsItsLinkEndsItsChainQuietly)
{
    // Clearing the link while running cuts the chain. Although the job then reports failure, no
    // failed input is handed on, because there is no successor to receive it.
    RefPtr<FnJob> head = MakeJob(1, [](FnJob& job) {
        job.ClearNext();
        return false;
    });
    std::atomic<int>* laterRuns = nullptr;
    {
        JobGraph graph;
        graph.AddJob(head);
        head->SetData(0, new Value(1));
        graph.AddJob(MakeJob(1, AddOne));
        graph.AddJob(MakeJob(1, AddOne));
        ASSERT_TRUE(graph.ConnectJobs(0, 1, 0));
        ASSERT_TRUE(graph.ConnectJobs(1, 2, 0));
        // Points into a job that the graph owns, so it must be read before the graph goes out of
        // scope.
        laterRuns = &static_cast<FnJob*>(graph.GetJob(1).Get())->runs;
        ASSERT_TRUE(graph.Start(controller.get()));
        ASSERT_TRUE(Drain(*controller));
        EXPECT_EQ(0, laterRuns->load());
        EXPECT_FALSE(graph.GetJob(1)->HasInput(0)) << "nothing is handed on";
        EXPECT_FALSE(graph.GetJob(1)->HasFailedInput());
    }
    EXPECT_EQ(nullptr, head->GetNext());
    EXPECT_EQ(1, liveJobs.load()) << "the abandoned jobs are freed with the graph";
}

TEST_F(JobsTest, InlineJobsRunOnTheDispatchingThreadAndMayStartGraphs)
{
    JobController* shared = controller.get();
    RefPtr<FnJob> started; // the last job of the graph that the inline job builds
    // Runs inside DispatchFinished on the pumping thread, so it may start another graph on the
    // same controller. The surrounding drain then goes on until the new graph is finished too.
    RefPtr<FnJob> setup = MakeJob(1, [shared, &started](FnJob& job) {
        JobGraph more;
        // The value is copied into the body because `a` runs later on a worker, when the reference
        // to `job` may no longer be valid.
        RefPtr<FnJob> a = MakeJob(0, [value = job.In(0)](FnJob& self) {
            self.SetOutput(new Value(value * 2));
            return true;
        });
        RefPtr<FnJob> b = MakeJob(1, AddOne);
        more.AddJob(a);
        more.AddJob(b);
        if (!more.ConnectJobs(0, 1, 0))
            return false;
        // Keeps the last job of the new graph reachable, since the graph object is destroyed on
        // return. The source value 21 is doubled to 42 and raised to 43.
        started = b;
        return more.Start(shared); // the graph object goes away right here
    });
    setup->SetRunInline(true);
    RefPtr<FnJob> source = MakeJob(0, [](FnJob& job) {
        job.SetOutput(new Value(21));
        return true;
    });
    JobGraph graph;
    graph.AddJob(source);
    graph.AddJob(setup);
    ASSERT_TRUE(graph.ConnectJobs(0, 1, 0));
    ASSERT_TRUE(graph.Start(controller.get()));
    graph.Destroy();

    ASSERT_TRUE(Drain(*controller));
    EXPECT_EQ(1, setup->runs.load());
    // The setup job sets no output, which is no failure here because nothing follows it.
    EXPECT_FALSE(setup->HasFailed());
    EXPECT_EQ(std::this_thread::get_id(), setup->thread);
    EXPECT_NE(std::this_thread::get_id(), source->thread);
    ASSERT_TRUE(started);
    EXPECT_EQ(43, started->Out());
}

TEST(JobsPool, TwoThreadsNeverRunMoreThanTwoJobs)
{
    // The counters are declared before the controller because the bodies refer to them; the
    // controller is gone before they are.
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::vector<RefPtr<FnJob>> jobs;
    {
        JobController controller;
        controller.AddWorkerPool(2);
        JobGraph graph;
        for (int i = 0; i < 5; ++i) {
            jobs.push_back(MakeJob(0, [&](FnJob&) {
                const int now = ++running;
                int seen = most.load();
                // Raises the maximum without a lock. A failed exchange reloads `seen`, so the loop
                // ends once the value is stored or another thread has recorded one at least as
                // high.
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                --running;
                return true;
            }));
            graph.AddJob(jobs.back());
        }
        ASSERT_TRUE(graph.Start(&controller));
        // Start puts the ready jobs into the queue but does not run them. They begin with the
        // first dispatch call, which leaves 5 - 2 = 3 waiting.
        EXPECT_EQ(5u, controller.GetPoolQueueLength(0));
        EXPECT_TRUE(controller.DispatchFinished());
        EXPECT_EQ(3u, controller.GetPoolQueueLength(0)) << "one pump starts at most two jobs";
        ASSERT_TRUE(Drain(controller));
    }
    EXPECT_EQ(2, most.load());
    for (auto& job : jobs)
        EXPECT_EQ(1, job->runs.load());
}

TEST(JobsPool, TypesRunOnTheirPoolsAndUnmappedOnesOnPoolZero)
{
    JobController controller;
    EXPECT_FALSE(controller.DispatchFinished()) << "no pools, no work";
    ASSERT_EQ(0, controller.AddWorkerPool(1));
    ASSERT_EQ(1, controller.AddWorkerPool(1));
    controller.SetPoolForType(kWrite, 1);
    controller.SetPoolForType(kRead, 0);

    RefPtr<FnJob> write = MakeJob(0, {}, kWrite);
    // A type without a mapping goes to pool 0 rather than being refused.
    RefPtr<FnJob> unmapped = MakeJob(0, {}, Jobs::MakeJobType("rmex"));
    RefPtr<FnJob> notReady = MakeJob(1, {}, kWrite);
    // One input is still empty, so the job is turned away and is not queued for later either.
    EXPECT_FALSE(controller.SubmitJob(notReady));
    EXPECT_TRUE(controller.SubmitJob(write));
    EXPECT_EQ(1u, controller.GetPoolQueueLength(1));
    EXPECT_EQ(0u, controller.GetPoolQueueLength(0));
    EXPECT_TRUE(controller.SubmitJob(unmapped));
    EXPECT_EQ(1u, controller.GetPoolQueueLength(0));
    EXPECT_EQ(2u, controller.GetTotalQueueLength());
    // Asking for a pool that does not exist gives 0 and is no error.
    EXPECT_EQ(0u, controller.GetPoolQueueLength(7));

    ASSERT_TRUE(Drain(controller));
    EXPECT_EQ(1, write->runs.load());
    EXPECT_EQ(1, unmapped->runs.load());
    // The pools have one thread each and do not share it, so different pools mean different
    // threads.
    EXPECT_NE(write->thread, unmapped->thread);
    EXPECT_EQ(0, notReady->runs.load());
}

TEST(JobsPool, CancelAndWaitReturnsAfterRunningJobsAndDropsTheRest)
{
    std::atomic<bool> started{false};
    std::atomic<bool> returned{false};
    RefPtr<FnJob> slow = MakeJob(0, [&](FnJob&) {
        started = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        returned = true;
        return true;
    });
    RefPtr<FnJob> after = MakeJob(1);
    RefPtr<FnJob> waiting = MakeJob(0);
    {
        JobController controller;
        controller.AddWorkerPool(1);
        JobGraph graph;
        graph.AddJob(slow);
        graph.AddJob(after);
        ASSERT_TRUE(graph.ConnectJobs(0, 1, 0));
        graph.AddJob(waiting);
        ASSERT_TRUE(graph.Start(&controller));
        EXPECT_TRUE(controller.DispatchFinished());
        // Waits until the slow job is really inside its body. Without this the cancel might come
        // before the job began, and `returned` would stay false.
        while (!started)
            std::this_thread::yield();

        controller.CancelAndWait();
        EXPECT_TRUE(returned.load()) << "CancelAndWait must wait for the running job";
        EXPECT_EQ(0u, controller.GetTotalQueueLength());
        EXPECT_FALSE(controller.DispatchFinished());
        EXPECT_EQ(0, after->runs.load());
        // The slow job did finish, but its result is discarded, so its successor receives neither
        // an output nor a failed input.
        EXPECT_FALSE(after->HasInput(0)) << "a finished job is dropped, not dispatched";
        EXPECT_EQ(0, waiting->runs.load());

        // Stopped pools start nothing until they are resumed.
        RefPtr<FnJob> again = MakeJob(0);
        // A stopped pool still accepts jobs and keeps them queued. Dispatching therefore reports
        // work left but starts nothing until ResumeAll.
        EXPECT_TRUE(controller.SubmitJob(again));
        EXPECT_TRUE(controller.DispatchFinished());
        EXPECT_EQ(1u, controller.GetPoolQueueLength(0));
        controller.ResumeAll();
        ASSERT_TRUE(Drain(controller));
        EXPECT_EQ(1, again->runs.load());
    }
    EXPECT_EQ(1, slow->runs.load());
}

TEST(JobsPool, WaitForFinishedWakesForWorkFromOtherThreads)
{
    JobController controller;
    controller.AddWorkerPool(1);
    auto start = Clock::now();
    EXPECT_FALSE(controller.WaitForFinished(20)) << "nothing runs: the wait runs out";
    // Allows a few milliseconds less than the requested 20, so that timer rounding does not fail
    // the test.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(15));

    // A job submitted by another thread while the dispatcher waits wakes it.
    RefPtr<FnJob> job = MakeJob(0);
    std::thread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        controller.SubmitJob(job);
    });
    start = Clock::now();
    // The limit is far above the 20 ms delay of the producer. Returning within half of it shows
    // that the submission woke the wait and that it did not just run out.
    EXPECT_TRUE(controller.WaitForFinished(5000));
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500));
    // Joined first, so that SubmitJob has returned before the controller is drained and destroyed.
    producer.join();
    ASSERT_TRUE(Drain(controller));
    EXPECT_EQ(1, job->runs.load());
}

// Many small graphs on three pools, started while earlier ones are still being dispatched,
// each destroyed right after its start. Meant to be run under ThreadSanitizer as well.
class JobsStress : public ::testing::TestWithParam<bool> {};

TEST_P(JobsStress, ManyGraphsOnThreePools)
{
    constexpr int kGraphs = 12;
    constexpr int kChains = 25;
    // One element per chain, 12 * 25 = 300 in all. Each is written by at most one job, so the
    // writes need no lock, and -1 marks a chain whose write job did not run.
    std::vector<int> results(kGraphs * kChains, -1);
    {
        JobController controller;
        controller.AddWorkerPool(1); // read
        controller.AddWorkerPool(3); // work
        controller.AddWorkerPool(1); // write
        controller.SetPoolForType(kRead, 0);
        controller.SetPoolForType(kWork, 1);
        controller.SetPoolForType(kWrite, 2);
        auto produce = [](int value) {
            // Copies the value into the body, because the graph and the loop variables are gone by
            // the time many of these jobs run.
            return [value](FnJob& job) {
                job.SetOutput(new Value(value));
                return true;
            };
        };

        for (int g = 0; g < kGraphs; ++g) {
            JobGraph graph;
            for (int c = 0; c < kChains; ++c) {
                const int id = g * kChains + c;
                // read(id) -> +1 --> join (third input 1000 given) -> write(result)
                // read(2 id) ------^
                const int32_t a = graph.AddJob(MakeJob(0, id % 7 == 3 ? FnJob::Body(Fail) : produce(id), kRead));
                const int32_t b = graph.AddJob(MakeJob(1, AddOne));
                const int32_t r = graph.AddJob(MakeJob(0, produce(2 * id), kRead));
                const int32_t j = graph.AddJob(MakeJob(3, Sum));
                // The given slot sits beside two linked ones, so the join waits for two arrivals
                // and not three.
                graph.GetJob(j)->SetData(2, new Value(1000));
                const int32_t w = graph.AddJob(MakeJob(1, [&results, id](FnJob& job) {
                    results[id] = job.In(0);
                    return true;
                }, kWrite));
                ASSERT_TRUE(graph.ConnectJobs(a, b, 0));
                ASSERT_TRUE(graph.ConnectJobs(b, j, 0));
                ASSERT_TRUE(graph.ConnectJobs(r, j, 1));
                ASSERT_TRUE(graph.ConnectJobs(j, w, 0));
            }
            ASSERT_TRUE(graph.Start(&controller));
            graph.Destroy();
            // The result is ignored: the call is there to mix the starting of new graphs with the
            // dispatching of older ones.
            controller.DispatchFinished(); // let earlier graphs advance meanwhile
        }
        // The test parameter chooses between polling and waiting for the controller's signal, so
        // both ways of pumping see the same load.
        ASSERT_TRUE(Drain(controller, GetParam()));
    }
    // A chain with id % 7 == 3 starts with a failing read, so its write is skipped. For id 5 the
    // result is (5 + 1) + 10 + 1000 = 1016.
    for (int id = 0; id < kGraphs * kChains; ++id) {
        if (id % 7 == 3)
            EXPECT_EQ(-1, results[id]) << id;
        else
            EXPECT_EQ(id + 1 + 2 * id + 1000, results[id]) << id;
    }
    // This fixture has no TearDown of its own, so the counters are checked here, after the block
    // above has destroyed the controller.
    EXPECT_EQ(0, liveJobs.load());
    EXPECT_EQ(0, liveValues.load());
}

// The second argument of the generator maps to YieldLoop and the first to EventWait, so a failure
// report names the way of pumping and not just an index.
INSTANTIATE_TEST_SUITE_P(JobsDispatch, JobsStress, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("YieldLoop") : std::string("EventWait");
                         });
