/*
 * Checks on which thread, in which order and how often released nodes are destroyed, both with a
 * live collector and without one. A MortalNode reports its name and the current thread to a shared
 * Deaths from its destructor. A gate can hold that destructor, so a test can fill the queue while
 * the cleanup thread stands still and open the gate afterwards. Nodes reach Deaths and gate
 * through raw pointers, so both must outlive the nodes that use them.
 */
#include "Agent/Core/ResourceGC.h"

#include "Agent/Core/ResourceNode.h"
#include "AgentLogTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using Agent::ResourceGarbageCollector;
using Agent::Scoped;
using Agent::UriKey;

// Who was destroyed, in which order, on which thread.
struct Deaths {
    std::mutex mutex;
    std::vector<std::string> order;
    std::vector<std::string> threads;

    void Add(const std::string& name)
    {
        // Linux limits a thread name to 16 bytes with its terminator; "ResourceCleanup" has 15
        // characters and just fits.
        char thread[16] = {};
        pthread_getname_np(pthread_self(), thread, sizeof thread);
        // Both vectors grow under one lock, so the same index in order and threads describes the
        // same death.
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back(name);
        threads.push_back(thread);
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return order.size();
    }
};

class MortalNode : public Agent::Resource {
public:
    MortalNode(const char* name, Deaths* deaths, const char* typeName = "mortal")
        : Resource(UriKey(name)), name_(name), deaths_(deaths), typeName_(typeName)
    {
    }
    ~MortalNode() override
    {
        if (gate_) {
            // Holds the cleanup thread until the test lets it go.
            while (!gate_->load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Recorded before inner_ is released, so a held node appears after its holder even when
        // the release destroys it at once.
        deaths_->Add(name_);
        inner_.Reset(); // may be the last reference of another node
    }
    void Serialize(json::Object&) override {}
    const char* GetTypeName() const override { return typeName_; }

    void Hold(Agent::UriNode* node) { inner_ = node; }
    void WaitInDestructor(std::atomic<bool>* gate) { gate_ = gate; }

private:
    std::string name_;
    Deaths* deaths_;
    // Kept as a pointer, not copied; the tests pass string literals.
    const char* typeName_;
    Scoped<Agent::UriNode> inner_;
    std::atomic<bool>* gate_ = nullptr;
};

// Drops the last reference of a node created with count 0.
void Drop(Agent::UriNode* node)
{
    // The count goes from 0 to 1 and back to 0, and reaching 0 in Release is what starts the
    // destruction.
    node->AddRef();
    node->Release();
}

// Polls until at least count deaths are recorded. After 10 seconds it gives up with false, so a
// stuck cleanup thread fails the test instead of hanging it.
bool WaitFor(Deaths& deaths, size_t count)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (deaths.Count() < count) {
        if (std::chrono::steady_clock::now() > limit)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(ResourceGarbageCollectorTest, DestroysReleasedNodesOnItsThreadInQueueOrder)
{
    Scoped<ResourceGarbageCollector> collector;
    ResourceGarbageCollector::Get(collector);
    ASSERT_TRUE(collector);
    ASSERT_TRUE(collector->IsRunning());
    Scoped<ResourceGarbageCollector> again;
    ResourceGarbageCollector::Get(again);
    EXPECT_EQ(again.get(), collector.get());
    again.Reset();

    Deaths deaths;
    std::atomic<bool> gate{false};
    auto* first = new MortalNode("A", &deaths, "gc_first");
    first->WaitInDestructor(&gate);
    // C is held by B alone: B's destructor releases it, and C is queued behind B.
    auto* third = new MortalNode("C", &deaths);
    auto* second = new MortalNode("B", &deaths);
    // Hold raises C's count from 0 to 1. C must not be dropped by the test as well, since B gives
    // back that one reference.
    second->Hold(third);
    auto* fourth = new MortalNode("D", &deaths);

    // A waits at the closed gate, so B and D are both queued before B's destructor can run. C
    // therefore joins after D, which gives A, B, D, C.
    Drop(first);
    Drop(second);
    Drop(fourth);
    gate = true;
    ASSERT_TRUE(WaitFor(deaths, 4));
    EXPECT_EQ(deaths.order, (std::vector<std::string>{"A", "B", "D", "C"}));
    EXPECT_EQ(deaths.threads, std::vector<std::string>(4, "ResourceCleanup"));

    const std::string log = ReadAgentLog("Logs/Agent.log");
    EXPECT_NE(log.find("Queue 'gc_first' Resource for delete\n"), std::string::npos);
    EXPECT_NE(log.find("Deferred delete of 'gc_first' Resource\n"), std::string::npos);
    EXPECT_NE(log.find("Deferred delete of 'gc_first' Resource completed\n"), std::string::npos);
}

TEST(ResourceGarbageCollectorTest, DestructionDrainsTheQueueBeforeItReturns)
{
    Deaths deaths;
    std::atomic<bool> gate{false};
    {
        Scoped<ResourceGarbageCollector> collector;
        ResourceGarbageCollector::Get(collector);
        ASSERT_TRUE(collector);
        auto* busy = new MortalNode("busy", &deaths);
        busy->WaitInDestructor(&gate);
        Drop(busy);
        for (const char* name : {"q1", "q2", "q3"})
            Drop(new MortalNode(name, &deaths));
        // The closed gate keeps "busy" from recording itself, and the three nodes behind it have
        // to wait for it.
        EXPECT_EQ(deaths.Count(), 0u);
        // Must come before the scope ends: the collector's destruction waits for the queue, and a
        // closed gate would block it forever.
        gate = true;
        // The last reference: the collector stops and finishes its queue.
    }
    EXPECT_EQ(deaths.order, (std::vector<std::string>{"busy", "q1", "q2", "q3"}));
    EXPECT_NE(ReadAgentLog("Logs/Agent.log").find("Deleting remaining resources\n"), std::string::npos);

    // Gone: a release destroys the node at once, on the releasing thread.
    auto* unqueued = new MortalNode("unqueued", &deaths);
    // False means that nobody took the node, so the test still owns it and deletes it itself.
    EXPECT_FALSE(ResourceGarbageCollector::Queue(unqueued));
    delete unqueued;
    auto* late = new MortalNode("late", &deaths, "gc_late");
    Drop(late);
    // Four deaths from the block above, then "unqueued" and "late". No wait is needed, as both
    // were destroyed on this thread.
    ASSERT_EQ(deaths.Count(), 6u);
    EXPECT_EQ(deaths.order.back(), "late");
    EXPECT_NE(deaths.threads.back(), "ResourceCleanup");
    EXPECT_NE(ReadAgentLog("Logs/Agent.log").find("Delete 'gc_late' Resource\n"), std::string::npos);

    // A later Get starts a new collector.
    Scoped<ResourceGarbageCollector> next;
    ResourceGarbageCollector::Get(next);
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->IsRunning());
    Drop(new MortalNode("after", &deaths));
    // Dropping the last reference drains the queue before it returns, so the seventh death can be
    // checked without WaitFor.
    next.Reset();
    ASSERT_EQ(deaths.Count(), 7u);
    EXPECT_EQ(deaths.threads.back(), "ResourceCleanup");
}

TEST(ResourceGarbageCollectorTest, ReleasesFromManyThreadsAreAllDestroyedOnce)
{
    Deaths deaths;
    {
        Scoped<ResourceGarbageCollector> collector;
        ResourceGarbageCollector::Get(collector);
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            // t is captured by value because the loop changes it while the threads run.
            threads.emplace_back([&deaths, t] {
                for (int i = 0; i < 50; ++i)
                    Drop(new MortalNode(("n" + std::to_string(t) + "_" + std::to_string(i)).c_str(), &deaths));
            });
        }
        // Joined while the collector is still held; a release after its end would destroy the node
        // on the releasing thread and break the name check below.
        for (std::thread& thread : threads)
            thread.join();
    }
    // 8 threads times 50 nodes; a lost node would give less, a double destruction more.
    EXPECT_EQ(deaths.Count(), 400u);
    for (const std::string& thread : deaths.threads)
        EXPECT_EQ(thread, "ResourceCleanup");
}

} // namespace
