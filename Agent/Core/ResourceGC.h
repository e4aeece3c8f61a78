#pragma once
// The resource garbage collector: resource nodes whose last reference goes away are not
// destroyed on the releasing thread but queued here and destroyed, one at a time and in
// the order they came, on the collector's own thread "ResourceCleanup". A node's
// destructor may release further nodes; they are queued behind it.
//
// The agent's main routine creates the collector before initialisation and holds it until
// the agent ends, after the resource database has shut down, so that the nodes the
// database's destruction releases are destroyed on "ResourceCleanup" before the collector
// goes. Without a running collector (before it exists, after it is gone, or when its
// thread could not be started) released nodes are destroyed at once by the releaser.
#include "Agent/Core/Scoped.h"
#include "System/Lock.h"

namespace Agent {

class UriNode;

class ResourceGarbageCollector : public Vantrell::Lock::RefCounted {
public:
    // The process-wide collector, created and started on the first call (and again after
    // the previous one was destroyed); stored in `out` with a reference taken. `out` stays
    // empty only when the collector could not be created.
    static void Get(Scoped<ResourceGarbageCollector>& out);
    // The same, returned with a reference taken for the caller; null on failure.
    static ResourceGarbageCollector* Get();

    // Hands over a node whose count reached 0. False when there is no collector or it is
    // not running: the caller then destroys the node itself.
    static bool Queue(UriNode* node);

    // True from a successful start of the thread until the collector's destruction.
    bool IsRunning() const;

    // Stops taking nodes, lets the thread destroy every node still queued (logging
    // "Deleting remaining resources"), and waits for it to end.
    ~ResourceGarbageCollector() override;

    struct State;

private:
    ResourceGarbageCollector();
    bool Start();

    State* state_;
};

} // namespace Agent
