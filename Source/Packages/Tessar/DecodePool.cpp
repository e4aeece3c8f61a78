#include "Packages/Tessar/DecodePool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace Vantrell::Tessar::DecodePool {

namespace {

constexpr uint32_t kMaxHelpers = 7;
// Batches come in bursts (one a read of a large file): a helper that finished one watches for
// the next this long before it sleeps, and a caller waits this long for its helpers' last
// items before it sleeps. Waking a sleeping thread costs more than most sectors take.
constexpr auto kSpin = std::chrono::microseconds(100);

void Pause()
{
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
}

// Spins until done() or kSpin has passed; whether done() held.
template <class Done>
bool SpinUntil(Done done)
{
    const auto until = std::chrono::steady_clock::now() + kSpin;
    for (uint32_t round = 0;; ++round) {
        if (done())
            return true;
        if (round % 64 == 63 && std::chrono::steady_clock::now() >= until)
            return false;
        Pause();
    }
}

struct Batch {
    Work work = nullptr;
    void* context = nullptr;
    uint32_t count = 0;
    std::atomic<uint32_t> next{0};
    std::atomic<uint32_t> users{0}; // helpers that joined and have not left (changed under the mutex)
    bool listed = false;            // on the pool's list of batches with items left
    Batch* link = nullptr;
};

void Take(Batch& batch)
{
    for (uint32_t i; (i = batch.next.fetch_add(1, std::memory_order_relaxed)) < batch.count;)
        batch.work(batch.context, i);
}

class Pool {
public:
    // Never destroyed: a static destructor would have to stop threads that may be inside a batch.
    static Pool& Get()
    {
        static Pool* pool = new Pool;
        return *pool;
    }

    void Run(uint32_t count, Work work, void* context)
    {
        Batch batch;
        batch.work = work;
        batch.context = context;
        batch.count = count;
        bool wake = false;
        {
            // Posted even with every helper busy: one that finishes its batch takes it up.
            std::lock_guard lock(mutex_);
            Append(&batch);
            posted_.fetch_add(1, std::memory_order_release);
            wake = idle_ > 0 && spinning_.load(std::memory_order_relaxed) == 0;
        }
        if (wake)
            work_.notify_one(); // that helper wakes the next one when items are left
        Take(batch);
        std::unique_lock lock(mutex_);
        Unlist(&batch); // no helper joins from now on
        if (batch.users.load(std::memory_order_acquire) == 0)
            return;
        lock.unlock();
        if (SpinUntil([&] { return batch.users.load(std::memory_order_acquire) == 0; }))
            return;
        lock.lock();
        done_.wait(lock, [&] { return batch.users.load(std::memory_order_acquire) == 0; });
    }

private:
    Pool()
    {
        for (uint32_t i = 0, helpers = HelperCount(); i < helpers; ++i) {
            try {
                std::thread(&Pool::Helper, this).detach();
            } catch (const std::system_error&) {
                break; // fewer helpers; the callers do the rest
            }
        }
    }

    void Append(Batch* batch)
    {
        batch->listed = true;
        batch->link = nullptr;
        Batch** at = &head_;
        while (*at)
            at = &(*at)->link;
        *at = batch;
    }

    void Unlist(Batch* batch)
    {
        if (!batch->listed)
            return;
        for (Batch** at = &head_; *at; at = &(*at)->link) {
            if (*at == batch) {
                *at = batch->link;
                break;
            }
        }
        batch->listed = false;
    }

    void Helper()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            Batch* batch = head_;
            if (!batch) {
                const uint32_t seen = posted_.load(std::memory_order_acquire);
                spinning_.fetch_add(1, std::memory_order_relaxed);
                lock.unlock();
                SpinUntil([&] { return posted_.load(std::memory_order_acquire) != seen; });
                spinning_.fetch_sub(1, std::memory_order_relaxed);
                lock.lock();
                if (head_)
                    continue;
                ++idle_;
                work_.wait(lock);
                --idle_;
                continue;
            }
            const uint32_t taken = batch->next.load(std::memory_order_relaxed);
            if (taken >= batch->count) {
                Unlist(batch); // taken to the end; its caller waits only for its users
                continue;
            }
            const uint32_t users = batch->users.fetch_add(1, std::memory_order_relaxed) + 1;
            const bool more = batch->count - taken > users + 1 && idle_ > 0;
            lock.unlock();
            if (more)
                work_.notify_one();
            Take(*batch);
            lock.lock();
            Unlist(batch);
            if (batch->users.fetch_sub(1, std::memory_order_release) == 1)
                done_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable work_;       // a batch was posted
    std::condition_variable done_;       // a batch lost its last helper
    Batch* head_ = nullptr;
    uint32_t idle_ = 0;                  // helpers asleep on work_
    std::atomic<uint32_t> posted_{0};    // batches posted so far, watched by spinning helpers
    std::atomic<uint32_t> spinning_{0};  // helpers watching posted_
};

} // namespace

uint32_t HelperCount()
{
    const uint32_t hardware = std::thread::hardware_concurrency();
    return std::min(hardware > 1 ? hardware - 1 : 0, kMaxHelpers);
}

void Run(uint32_t count, Work work, void* context)
{
    if (count == 0)
        return;
    if (count == 1 || HelperCount() == 0) {
        for (uint32_t i = 0; i < count; ++i)
            work(context, i);
        return;
    }
    Pool::Get().Run(count, work, context);
}

} // namespace Vantrell::Tessar::DecodePool
