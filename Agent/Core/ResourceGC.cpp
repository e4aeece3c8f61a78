#include "Agent/Core/ResourceGC.h"

#include "Agent/Core/AgentLog.h"
#include "Agent/Core/ResourceNode.h"
#include "System/Thread.h"

#include <deque>
#include <string>

namespace Agent {

struct ResourceGarbageCollector::State {
    Vantrell::Thread::Record* thread = nullptr;
    std::deque<UriNode*> queue;
    bool running = false;
    Vantrell::Lock::Event wake;
    Vantrell::Lock::Mutex mutex;
};

namespace {

// Guards the process-wide collector pointer. Queue holds it while it appends, so a
// collector that is being destroyed (which clears the pointer under it first) is never
// handed a node after it stopped looking.
Vantrell::Lock::Mutex* CollectorMutex()
{
    static Vantrell::Lock::Mutex* mutex = [] {
        auto* created = new Vantrell::Lock::Mutex;
        Vantrell::Lock::MutexInit(created);
        return created;
    }();
    return mutex;
}

// Holds no reference: the main routine's holder keeps the collector alive, and the
// destructor clears this first.
ResourceGarbageCollector* g_collector = nullptr;

class MutexScope {
public:
    explicit MutexScope(Vantrell::Lock::Mutex* mutex) : mutex_(mutex) { Vantrell::Lock::MutexLock(mutex_); }
    ~MutexScope() { Vantrell::Lock::MutexUnlock(mutex_); }
    MutexScope(const MutexScope&) = delete;
    MutexScope& operator=(const MutexScope&) = delete;

private:
    Vantrell::Lock::Mutex* mutex_;
};

// Takes the front node off the queue and destroys it outside the mutex; false when the
// queue was empty.
bool DestroyOne(ResourceGarbageCollector::State* state)
{
    UriNode* node = nullptr;
    {
        MutexScope lock(&state->mutex);
        if (state->queue.empty())
            return false;
        node = state->queue.front();
        state->queue.pop_front();
    }
    const std::string typeName = node->GetTypeName();
    LogAndPrint(kAgentLogFile, 0, "Deferred delete of '%s' Resource\n", typeName.c_str());
    delete node;
    LogAndPrint(kAgentLogFile, 0, "Deferred delete of '%s' Resource completed\n", typeName.c_str());
    return true;
}

bool IsRunningLocked(ResourceGarbageCollector::State* state)
{
    MutexScope lock(&state->mutex);
    return state->running;
}

uint32_t CleanupThreadMain(void* argument)
{
    auto* state = static_cast<ResourceGarbageCollector::State*>(argument);
    while (IsRunningLocked(state)) {
        // The event is auto-reset; a signal that comes while nodes are being destroyed
        // stays pending, and the wait ends after 3 s at the latest anyway.
        Vantrell::Lock::EventWaitTimeout(3000, &state->wake);
        while (DestroyOne(state)) {
        }
    }
    while (DestroyOne(state)) {
    }
    return 0;
}

bool QueueNode(UriNode* node)
{
    return ResourceGarbageCollector::Queue(node);
}

} // namespace

ResourceGarbageCollector::ResourceGarbageCollector() : state_(new State)
{
    Vantrell::Lock::EventCreate(&state_->wake);
    Vantrell::Lock::MutexInit(&state_->mutex);
}

ResourceGarbageCollector::~ResourceGarbageCollector()
{
    {
        MutexScope lock(CollectorMutex());
        if (g_collector == this) {
            g_collector = nullptr;
            SetNodeReleaseQueue(nullptr);
        }
    }
    if (state_->thread && Vantrell::Thread::IsRunning(state_->thread)) {
        {
            MutexScope lock(&state_->mutex);
            state_->running = false;
        }
        Vantrell::Lock::EventSignal(&state_->wake);
        LogAndPrint(kAgentLogFile, 0, "Deleting remaining resources\n");
        Vantrell::Thread::Join(state_->thread);
    }
    if (state_->thread) {
        Vantrell::Thread::Release(state_->thread);
        state_->thread = nullptr;
    }
    Vantrell::Lock::MutexDestroy(&state_->mutex);
    Vantrell::Lock::EventDestroy(&state_->wake);
    delete state_;
}

bool ResourceGarbageCollector::Start()
{
    MutexScope lock(&state_->mutex);
    if (!state_->thread || !Vantrell::Thread::IsRunning(state_->thread)) {
        if (state_->thread) {
            Vantrell::Thread::Release(state_->thread);
            state_->thread = nullptr;
        }
        // Set before the thread runs, so that its first test of the flag finds it.
        state_->running = true;
        state_->running =
            Vantrell::Thread::Create(&CleanupThreadMain, state_, &state_->thread, "ResourceCleanup", 0, 0);
    }
    return state_->running;
}

void ResourceGarbageCollector::Get(Scoped<ResourceGarbageCollector>& out)
{
    MutexScope lock(CollectorMutex());
    if (!g_collector) {
        auto* created = new ResourceGarbageCollector;
        g_collector = created;
        if (created->Start())
            SetNodeReleaseQueue(&QueueNode);
    }
    out = g_collector;
}

ResourceGarbageCollector* ResourceGarbageCollector::Get()
{
    Scoped<ResourceGarbageCollector> holder;
    Get(holder);
    ResourceGarbageCollector* collector = holder.get();
    if (collector)
        collector->AddRef(); // the caller's reference; the holder drops its own
    return collector;
}

bool ResourceGarbageCollector::Queue(UriNode* node)
{
    if (!node)
        return false;
    MutexScope lock(CollectorMutex());
    ResourceGarbageCollector* collector = g_collector;
    if (!collector)
        return false;
    State* state = collector->state_;
    {
        MutexScope stateLock(&state->mutex);
        if (!state->running)
            return false;
        state->queue.push_back(node);
    }
    Vantrell::Lock::EventSignal(&state->wake);
    return true;
}

bool ResourceGarbageCollector::IsRunning() const
{
    MutexScope lock(&state_->mutex);
    return state_->running;
}

} // namespace Agent
