#pragma once
// OVERVIEW
// Fetches of streamed ranges ahead of use. A request names a range of one storage record;
// the active queue (a BasicQueue with the thread "StreamingProcessThread") works on the
// request at its front, one missing run of blocks per step, until the range is present.
// Callers either wait (FetchRangeAndWait) or get a completion callback (FetchRangeAsync).
//
// A failing fetch is tried again after a pause that starts at 100 ms and doubles; after the
// retry limit the request ends as failed (state 5), and waiters see it at once. CancelAll
// ends every queued request as cancelled (state 3) and wakes its waiter.
#include "Packages/Streaming/StorageTracker.h"
#include "System/Lock.h"
#include "System/Thread.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>

namespace Vantrell::Streaming {

// Told the outcome of a request when its last reference goes.
class CompletionCallback {
public:
    virtual ~CompletionCallback() = default;
    // Called by the last Release; reads `success` and normally deletes the object.
    virtual void OnComplete() = 0;

    void AddRef() { references.fetch_add(1); }
    void Release();

    std::atomic<bool> success{false};
    std::atomic<int32_t> references{1};
};

class Request {
public:
    enum State : int32_t { kDone = 1, kQueued = 2, kCancelled = 3, kError = 4, kFailed = 5 };

    Request(const StorageFileRef& record, int64_t offset, int64_t length);
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    void AddRef() { references.fetch_add(1); }
    // The last release tells the completion (success when done) and frees the request.
    void Release();
    // Takes a reference to the completion; the one held before is told failure and released.
    void SetCompletion(CompletionCallback* callback);
    // Ends one holder's part; the last sets the final state (done when the range is present,
    // failed when `failed` was given) and wakes the waiter. Drops the caller's reference.
    void Complete(bool failed);
    bool RangePresent();

    StorageFileRef storage;
    int64_t offset;
    int64_t length;
    Lock::AgentEvent event;
    std::atomic<int32_t> state{0};
    std::atomic<bool> cancelled{false};
    CompletionCallback* completion = nullptr;
    int32_t priority = 0;
    std::atomic<int32_t> references{1};
    std::atomic<int32_t> pending{0};
    // Failed steps so far and the tick (ms) before which the next step waits.
    int32_t failures = 0;
    uint64_t retryAtMs = 0;

private:
    ~Request();
};

Request* NewRequest(const StorageFileRef& record, int64_t offset, int64_t length);

class IQueue {
public:
    virtual ~IQueue() = default;
    virtual void Enqueue(Request* request) = 0;
    virtual void Discard(Request* request) = 0;
    virtual void ProcessNow(Request* request) = 0;
    virtual bool Start(bool paused) = 0;
    virtual void CancelAll() = 0;
    virtual void Pause() = 0;
    virtual void Resume() = 0;
    // Works off the queue on the calling thread until it is empty.
    virtual void Wait() = 0;
};

// Retries of a failing request: the first pause and the number of failed steps after which
// the request fails.
struct QueueRetryPolicy {
    uint32_t firstPauseMs = 100;
    int32_t retryLimit = 5;
};
void SetQueueRetryPolicy(const QueueRetryPolicy& policy);
QueueRetryPolicy GetQueueRetryPolicy();

class BasicQueue : public IQueue {
public:
    BasicQueue();
    ~BasicQueue() override;

    void Enqueue(Request* request) override;
    void Discard(Request* request) override;
    void ProcessNow(Request* request) override;
    bool Start(bool paused) override;
    void CancelAll() override;
    void Pause() override;
    void Resume() override;
    void Wait() override;

    struct QueueState {
        QueueState();
        ~QueueState();
        std::deque<Request*> requests;
        std::atomic<bool> paused{false};
        std::atomic<bool> stop{false};
        Lock::AgentEvent event;
        Thread::Record* thread = nullptr;
        std::recursive_mutex mutex;
    };

private:
    static uint32_t ProcessLoop(void* queue);
    // The wait before the next step, or -1 when there is nothing to do.
    bool WaitForWork();
    // One step on the front request: false when it failed.
    bool ProcessFront();

    QueueState* state_ = nullptr;
    std::recursive_mutex mutex_;
};

// The queue fetch calls go to; null while streaming is stopped.
IQueue* GetActiveQueue();
void SetActiveQueue(IQueue* queue);
// Makes the process-wide BasicQueue once, starts it and makes it active.
bool StartProcessQueue();

// Outcome of a waited fetch: 0 present, 1 cancelled, 2 failed (in `code`).
struct FetchResult {
    int32_t unused0 = 0;
    int32_t unused1 = 0;
    int32_t code = 0;
};

// Queues the range of the record and waits for it; true when it is present or the wait was
// cancelled. A null record counts as present.
bool FetchRecordRangeAndWait(const StorageFileRef& record, int64_t offset, int64_t length, FetchResult* result,
                             int32_t priority);
// Queues the range; the completion (one reference taken) fires when the request ends.
bool FetchRecordRangeAsync(const StorageFileRef& record, int64_t offset, int64_t length,
                           CompletionCallback* completion, int32_t priority);

} // namespace Vantrell::Streaming
