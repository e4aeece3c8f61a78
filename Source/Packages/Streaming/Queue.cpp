/*
 * Fetches ranges of storage files in the background, one request at a time from the front of a
 * queue. NewRequest makes a request, and the two fetch functions hand it to the active queue, so
 * StartProcessQueue or SetActiveQueue has to come first. The worker runs
 * StorageFetch::PrefetchStep on the front request until it is finished or has failed too often; a
 * waiter learns of it by the request's event, an asynchronous caller by its CompletionCallback.
 * Requests are reference-counted, with the queue and the caller each holding a reference. In
 * BasicQueue, mutex_ guards starting and stopping and is taken before the state's mutex, which
 * guards the list.
 */
#include "Packages/Streaming/Queue.h"

#include "Packages/Streaming/StorageFetch.h"
#include "System/Time.h"

#include <algorithm>

namespace Vantrell::Streaming {

namespace {

// The longest single sleep, so a stop or a resume is noticed within about 100 ms even if a signal
// is missed.
constexpr uint32_t kWaitStepMs = 100;
// One hour per wait; with four timed-out waits a caller gives up after about four hours.
constexpr uint32_t kWaiterTimeoutMs = 3600000;
constexpr int kWaiterWaits = 4;

std::mutex gRetryMutex;
QueueRetryPolicy gRetry;
std::atomic<IQueue*> gActiveQueue{nullptr};

uint64_t NowMs() { return Time::GetTickNanoseconds() / 1000000u; }

} // namespace

void SetQueueRetryPolicy(const QueueRetryPolicy& policy)
{
    std::lock_guard<std::mutex> guard(gRetryMutex);
    gRetry = policy;
}

QueueRetryPolicy GetQueueRetryPolicy()
{
    // The policy is copied under the lock so that its limit and its pause come from the same
    // setting.
    std::lock_guard<std::mutex> guard(gRetryMutex);
    return gRetry;
}

// ---- Completions and requests

void CompletionCallback::Release()
{
    // fetch_sub returns the count before the subtraction, so 1 means the last reference.
    // OnComplete runs on whichever thread drops it, and the object is not deleted here.
    if (references.fetch_sub(1) == 1)
        OnComplete();
}

Request::Request(const StorageFileRef& record, int64_t rangeOffset, int64_t rangeLength)
    : storage(record), offset(rangeOffset), length(rangeLength)
{
    Lock::EventCreate(&event);
}

Request::~Request()
{
    // The completion hears of the result when the request is destroyed, not when its state
    // changes. Success is stored before the release because that release may run OnComplete.
    if (completion) {
        completion->success.store(state.load() == kDone);
        completion->Release();
    }
    Lock::EventDestroy(&event);
}

// Kept out of line: inlined into its callers, the count trips a false overflow warning of GCC.
[[gnu::noinline]] void Request::Release()
{
    if (references.fetch_sub(1) == 1)
        delete this;
}

void Request::SetCompletion(CompletionCallback* callback)
{
    // The new callback is referenced before the old one is released, so setting the same callback
    // twice cannot drop its count to zero in between.
    if (callback)
        callback->AddRef();
    if (completion) {
        // The completion replaced is told that this request did not succeed for it.
        completion->success.store(false);
        completion->Release();
    }
    completion = callback;
}

bool Request::RangePresent()
{
    return storage && storage->backingStore && storage->backingStore->IsRangePresent(offset, length);
}

void Request::Complete(bool failed)
{
    if (failed)
        state.store(kFailed);
    // The last pending part decides the end. The bytes overrule the flag: a request marked failed
    // whose range is present after all ends as kDone. The state is stored before the signal so
    // that a woken waiter reads the final one.
    if (pending.fetch_sub(1) == 1) {
        if (RangePresent())
            state.store(kDone);
        Lock::EventSignal(&event);
    }
    // Gives up the queue's reference taken in Enqueue, so the caller must have removed the request
    // from the list first.
    Release();
}

Request* NewRequest(const StorageFileRef& record, int64_t offset, int64_t length)
{
    auto* request = new Request(record, offset, length);
    // A range already present is done without queueing. A null record becomes kError; anything
    // else waits with one pending part, which Complete counts down.
    if (request->RangePresent()) {
        request->state.store(Request::kDone);
    } else if (record) {
        request->state.store(Request::kQueued);
        request->pending.store(1);
    } else {
        request->state.store(Request::kError);
    }
    return request;
}

// ---- The queue

BasicQueue::QueueState::QueueState() { Lock::EventCreate(&event); }
BasicQueue::QueueState::~QueueState() { Lock::EventDestroy(&event); }

BasicQueue::BasicQueue() = default;

BasicQueue::~BasicQueue()
{
    // The worker must be joined before the state is deleted, since its loop reads the state
    // without taking mutex_.
    CancelAll();
    delete state_;
}

bool BasicQueue::Start(bool paused)
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    if (!state_)
        state_ = new QueueState;
    if (!state_->thread || !Thread::IsRunning(state_->thread)) {
        // A thread that has ended still has to be joined and released before its handle is reused.
        if (state_->thread) {
            Thread::Join(state_->thread);
            Thread::Release(state_->thread);
            state_->thread = nullptr;
        }
        // Cleared before the thread exists; a flag left over from CancelAll would end the new loop
        // at once.
        state_->stop.store(false);
        if (!Thread::Create(ProcessLoop, this, &state_->thread, "StreamingProcessThread", 0, 0)) {
            delete state_;
            state_ = nullptr;
            return false;
        }
    }
    state_->paused.store(paused);
    if (!paused)
        Lock::EventSignal(&state_->event);
    return true;
}

void BasicQueue::Enqueue(Request* request)
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    if (!state_)
        return;
    // The queue's own reference, given back by Complete, by CancelAll or when a cancelled request
    // is dropped. The caller keeps its reference and releases it separately.
    request->AddRef();
    {
        std::lock_guard<std::recursive_mutex> inner(state_->mutex);
        state_->requests.push_back(request);
    }
    if (!state_->paused.load())
        Lock::EventSignal(&state_->event);
}

void BasicQueue::Discard(Request* request)
{
    // The pair leaves the count unchanged and fetches nothing; the caller still has to release its
    // own reference.
    request->AddRef();
    request->Release();
}

void BasicQueue::ProcessNow(Request* request)
{
    request->AddRef();
    request->Release();
}

void BasicQueue::CancelAll()
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    if (!state_)
        return;
    // The flag is set before the signal so that the woken worker sees it. The join happens with
    // mutex_ held, which works because the worker's loop takes only the inner mutex; it has to
    // stay that way.
    state_->stop.store(true);
    Lock::EventSignal(&state_->event);
    if (state_->thread) {
        Thread::Join(state_->thread);
        Thread::Release(state_->thread);
        state_->thread = nullptr;
    }
    std::deque<Request*> dropped;
    {
        std::lock_guard<std::recursive_mutex> inner(state_->mutex);
        dropped.swap(state_->requests);
    }
    // Every waiter learns that its request is gone.
    for (Request* request : dropped) {
        request->state.store(Request::kCancelled);
        Lock::EventSignal(&request->event);
        request->Release();
    }
}

void BasicQueue::Pause()
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    // A step already running is not interrupted; the worker checks the flag before taking the next
    // one.
    if (state_)
        state_->paused.store(true);
}

void BasicQueue::Resume()
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    if (state_) {
        state_->paused.store(false);
        Lock::EventSignal(&state_->event);
    }
}

void BasicQueue::Wait()
{
    // The calling thread does not just wait but works through the list itself, even while the
    // queue is paused. Both locks are released before it sleeps or processes, so the worker and
    // other callers can go on.
    for (;;) {
        uint64_t retryAt = 0;
        {
            std::lock_guard<std::recursive_mutex> guard(mutex_);
            if (!state_)
                return;
            std::lock_guard<std::recursive_mutex> inner(state_->mutex);
            if (state_->requests.empty())
                return;
            retryAt = state_->requests.front()->retryAtMs;
        }
        const uint64_t now = NowMs();
        if (retryAt > now)
            Thread::Sleep(uint32_t(std::min<uint64_t>(retryAt - now, kWaitStepMs)));
        else
            ProcessFront();
    }
}

uint32_t BasicQueue::ProcessLoop(void* argument)
{
    auto* queue = static_cast<BasicQueue*>(argument);
    while (!queue->state_->stop.load())
        if (queue->WaitForWork())
            queue->ProcessFront();
    return 0;
}

bool BasicQueue::WaitForWork()
{
    QueueState* state = state_;
    for (;;) {
        if (state->stop.load())
            return false;
        uint32_t waitMs = kWaitStepMs;
        if (!state->paused.load()) {
            std::lock_guard<std::recursive_mutex> inner(state->mutex);
            if (!state->requests.empty()) {
                // Only the front request's retry time counts, so requests behind one that is
                // pausing wait with it. A retry due in 30 ms waits 30 ms, one due in 5 seconds
                // waits in steps of 100 ms.
                const uint64_t now = NowMs();
                const uint64_t retryAt = state->requests.front()->retryAtMs;
                if (retryAt <= now)
                    return true;
                waitMs = uint32_t(std::min<uint64_t>(retryAt - now, kWaitStepMs));
            }
        }
        Lock::EventWaitTimeout(waitMs, &state->event);
    }
}

bool BasicQueue::ProcessFront()
{
    QueueState* state = state_;
    Request* request = nullptr;
    {
        std::lock_guard<std::recursive_mutex> inner(state->mutex);
        if (state->requests.empty())
            return true;
        request = state->requests.front();
        // The waiter that set this flag has already given up and stored the final state, so only
        // the queue's reference is dropped.
        if (request->cancelled.load()) {
            state->requests.pop_front();
            request->Release();
            return true;
        }
        request->AddRef(); // held while the step runs outside the mutex
    }
    // While the step ran without the lock, CancelAll or a thread in Wait may have taken the
    // request off the list. Only the thread that pops it may call Complete, or the queue's
    // reference would be released twice.
    auto popIfFront = [&] {
        std::lock_guard<std::recursive_mutex> inner(state->mutex);
        if (!state->requests.empty() && state->requests.front() == request) {
            state->requests.pop_front();
            return true;
        }
        return false;
    };
    // 0 means the request is finished and 2 that the step failed; after any other result it stays
    // at the front for another step.
    const int step = StorageFetch::PrefetchStep(request->storage.Get(), request, request->offset, request->length);
    bool ok = true;
    if (step == 0) {
        if (popIfFront())
            request->Complete(false);
    } else if (step == 2) {
        ok = false;
        const QueueRetryPolicy policy = GetQueueRetryPolicy();
        if (++request->failures >= policy.retryLimit) {
            if (popIfFront())
                request->Complete(true);
        } else {
            // For a queued request kError is not final: waiters keep waiting through it until the
            // retries end in kDone or kFailed.
            request->state.store(Request::kError);
            // The pause doubles with each failure: a first pause of 500 ms is followed by 1000 and
            // 2000. The cap of 20 and the 64-bit operand keep the shift from overflowing.
            const uint32_t shift = uint32_t(std::min(request->failures - 1, 20));
            request->retryAtMs = NowMs() + (uint64_t(policy.firstPauseMs) << shift);
        }
    }
    request->Release();
    return ok;
}

// ---- Active queue and fetches

IQueue* GetActiveQueue() { return gActiveQueue.load(); }
// The queue is not owned here, so it must outlive its time as the active one.
void SetActiveQueue(IQueue* queue) { gActiveQueue.store(queue); }

bool StartProcessQueue()
{
    static BasicQueue queue;
    if (!queue.Start(false))
        return false;
    SetActiveQueue(&queue);
    return true;
}

bool FetchRecordRangeAndWait(const StorageFileRef& record, int64_t offset, int64_t length, FetchResult* result,
                             int32_t priority)
{
    IQueue* queue = GetActiveQueue();
    if (!queue)
        return false;
    Request* request = NewRequest(record, offset, length);
    request->priority = priority;
    const int32_t initial = request->state.load();
    // These two early exits never enter the queue; kError here means that the record was null,
    // which counts as nothing to fetch.
    if (initial == Request::kDone) {
        queue->Discard(request);
        request->Release();
        return true;
    }
    if (initial == Request::kError) {
        queue->ProcessNow(request);
        request->Release();
        if (result)
            result->code = 0;
        return true;
    }
    queue->Enqueue(request);
    // Only time-outs use up waits; the queue signals when the request has ended.
    for (int waits = 0;;) {
        const bool signalled = Lock::EventWaitTimeout(kWaiterTimeoutMs, &request->event) != nullptr;
        const int32_t now = request->state.load();
        if (now == Request::kDone || now == Request::kCancelled || now == Request::kFailed)
            break;
        if (!signalled && ++waits >= kWaiterWaits) {
            // The flag makes the queue drop the request when it reaches the front, instead of
            // fetching for nobody.
            request->cancelled.store(true);
            request->state.store(Request::kCancelled);
            Lock::EventSignal(&request->event);
            break;
        }
    }
    const int32_t final = request->state.load();
    // Codes: 0 for done, 1 for cancelled, 2 for failed. A cancelled request also returns true, so
    // the code has to be read to know whether the bytes arrived.
    if (result)
        result->code = final == Request::kDone ? 0 : (final == Request::kQueued || final == Request::kCancelled) ? 1 : 2;
    request->Release();
    return final == Request::kDone || final == Request::kCancelled;
}

bool FetchRecordRangeAsync(const StorageFileRef& record, int64_t offset, int64_t length,
                           CompletionCallback* completion, int32_t priority)
{
    // This extra reference keeps OnComplete from running before the end of the function, where
    // success can still be corrected.
    if (completion)
        completion->AddRef();
    IQueue* queue = GetActiveQueue();
    bool ok = false;
    if (queue) {
        Request* request = NewRequest(record, offset, length);
        request->SetCompletion(completion);
        request->priority = priority;
        const int32_t initial = request->state.load();
        if (initial == Request::kDone) {
            queue->Discard(request);
            ok = true;
        } else if (initial == Request::kQueued) {
            queue->Enqueue(request);
            ok = true;
        } else {
            queue->ProcessNow(request);
            ok = !record;
        }
        // A queued request lives on through the queue's reference.
        request->Release();
    }
    if (completion) {
        if (!ok)
            completion->success.store(false);
        completion->Release();
    }
    return ok;
}

} // namespace Vantrell::Streaming
