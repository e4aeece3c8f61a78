/*
 * Converts numbers to and from text, measures a transfer rate, produces pseudo-random numbers and
 * slows transfers down to a set rate. The transfer functions share gTransfer under gTransferMutex:
 * AddBytes stores running totals in a ring, and Rate compares two of them. The generator keeps its
 * state in one atomic that is seeded on first use. BandwidthThrottle carries a time budget from
 * call to call under its own mutex, but sleeps with that mutex released.
 */
#include "System/Util.h"

#include "System/Lock.h"
#include "System/Platform/StandardFolders.h"
#include "System/Strings.h"
#include "System/Time.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>

// ---- Number texts ----

namespace Vantrell::String {

int64_t ToInt64(const char* text) { return text ? std::atoll(text) : 0; }
int CToInt(const char* text) { return text ? std::atoi(text) : 0; }
int ToInt(const std::string& text) { return std::atoi(text.c_str()); }
int64_t StringToInt64(const std::string& text) { return std::atoll(text.c_str()); }

std::string FormatDouble(double value)
{
    char work[100];
    Format(work, sizeof work, "%0.2f", value);
    return work;
}

std::string FormatHex64(uint64_t value)
{
    // Sixteen hex digits and the terminator need 17 bytes.
    char work[18];
    Format(work, sizeof work, "%llx", static_cast<unsigned long long>(value));
    return work;
}

std::string FormatInt64(int64_t value)
{
    // The longest text, -9223372036854775808, takes 20 characters plus the terminator.
    char work[22];
    Format(work, sizeof work, "%lld", static_cast<long long>(value));
    return work;
}

} // namespace Vantrell::String

namespace Vantrell::Util {

// ---- Transfer statistics ----

namespace {

struct TransferRecord {
    uint64_t total = 0;
    uint32_t startTick = 0;
    TransferStats::Sample samples[TransferStats::kSampleCount] = {};
    uint32_t newest = 0;
    bool reported = false;
    TransferStats::TickSource tick = &Time::GetTickCount;
};

// Readers and writers come from the storage threads and the streaming transport.
std::mutex gTransferMutex;
TransferRecord gTransfer;

// Both helpers wrap around the ring: Next(50) is 0 and Previous(0) is 50.
uint32_t Next(uint32_t index) { return index + 1 == TransferStats::kSampleCount ? 0 : index + 1; }
uint32_t Previous(uint32_t index) { return index == 0 ? TransferStats::kSampleCount - 1 : index - 1; }

// The caller must hold gTransferMutex. The tick source is called under that lock, so it must not
// call back into TransferStats, whose mutex is not recursive.
void AddBytesLocked(uint64_t count)
{
    TransferRecord& r = gTransfer;
    r.total += count;
    const uint32_t now = r.tick();
    // The unsigned difference survives a wrap of the tick count: from 0xFFFFFFF0 to 0x60 is 112
    // ms, enough for a new sample. Bytes that arrive sooner stay in the total and show up in the
    // next sample.
    if (uint32_t(now - r.samples[r.newest].tick) < TransferStats::kSampleSpacingMs)
        return;
    r.newest = Next(r.newest);
    r.samples[r.newest] = TransferStats::Sample{r.total, now};
}

// Index of the first non-empty sample when walking from `from` with step, never reaching
// the newest sample; kSampleCount when there is none.
template <class Step>
uint32_t FindSample(const TransferRecord& r, uint32_t from, Step step)
{
    uint32_t i = from;
    // 50 steps from a neighbour of the newest sample visit each other index once.
    for (uint32_t left = TransferStats::kSampleCount - 1; left; --left, i = step(i))
        if (r.samples[i].tick != 0)
            return i;
    return TransferStats::kSampleCount;
}

struct TransferInit {
    TransferInit() { TransferStats::Init(); }
} gTransferInit;

} // namespace

void TransferStats::Init()
{
    std::lock_guard lock(gTransferMutex);
    // The tick source outlives the reset, so a clock set through SetTickSource stays in force.
    const TickSource tick = gTransfer.tick;
    gTransfer = TransferRecord{};
    gTransfer.tick = tick;
    gTransfer.startTick = tick();
}

void TransferStats::AddBytes(uint64_t count)
{
    std::lock_guard lock(gTransferMutex);
    AddBytesLocked(count);
}

uint32_t TransferStats::Rate()
{
    std::lock_guard lock(gTransferMutex);
    const TransferRecord& r = gTransfer;
    // The newest sample is left out of both searches. With samples at 1, 2 and 3 and 3 the newest,
    // the rate is taken between 1 and 2; with just one sample so far, both searches fail and the
    // rate is 0.
    const uint32_t oldest = FindSample(r, Next(r.newest), Next);
    const uint32_t latest = FindSample(r, Previous(r.newest), Previous);
    if (oldest == kSampleCount || latest == kSampleCount)
        return 0;

    int64_t bytes;
    uint32_t ms;
    if (oldest == latest) {
        // One sample besides the newest: the rate since the start.
        const Sample& after = r.samples[Next(oldest)];
        if (after.tick == 0)
            return 0;
        bytes = int64_t(after.total);
        ms = after.tick - r.startTick;
    } else {
        bytes = int64_t(r.samples[latest].total - r.samples[oldest].total);
        ms = r.samples[latest].tick - r.samples[oldest].tick;
    }
    if (bytes <= 0 || ms == 0)
        return 0;
    // Dividing first gives whole bytes per millisecond, so the result is a multiple of 1000: 2500
    // bytes in 101 ms give 24, hence 24000.
    return uint32_t(uint64_t(bytes) / ms * 1000);
}

std::string TransferStats::FormatRate()
{
    char work[1024];
    FormatToBuffer(work, "b,%d", int(Rate()));
    return work;
}

void TransferStats::RestartClock()
{
    std::lock_guard lock(gTransferMutex);
    gTransfer.startTick = gTransfer.tick();
}

void TransferStats::StartReport()
{
    std::lock_guard lock(gTransferMutex);
    gTransfer.startTick = gTransfer.tick();
    // AddBytes would lock the held mutex again. Adding 0 leaves the total alone and takes a sample
    // only if one is due.
    AddBytesLocked(0);
    gTransfer.reported = true;
}

uint64_t TransferStats::Total()
{
    std::lock_guard lock(gTransferMutex);
    return gTransfer.total;
}

uint32_t TransferStats::StartTick()
{
    std::lock_guard lock(gTransferMutex);
    return gTransfer.startTick;
}

uint32_t TransferStats::NewestIndex()
{
    std::lock_guard lock(gTransferMutex);
    return gTransfer.newest;
}

TransferStats::Sample TransferStats::GetSample(uint32_t index)
{
    std::lock_guard lock(gTransferMutex);
    return index < kSampleCount ? gTransfer.samples[index] : Sample{0, 0};
}

bool TransferStats::Reported()
{
    std::lock_guard lock(gTransferMutex);
    return gTransfer.reported;
}

void TransferStats::SetTickSource(TickSource source)
{
    std::lock_guard lock(gTransferMutex);
    gTransfer.tick = source ? source : &Time::GetTickCount;
}

// ---- Random numbers ----

namespace {

std::atomic<uint32_t> gRandomState{0};
Lock::OnceFlag gRandomSeeded;

void SeedFromTickCount(void*) { gRandomState.store(Time::GetTickCount(), std::memory_order_relaxed); }

} // namespace

uint32_t Random()
{
    Lock::CallOnce(&gRandomSeeded, &SeedFromTickCount, nullptr);
    uint32_t state = gRandomState.load(std::memory_order_relaxed);
    uint32_t x1, x2;
    // A failed exchange reloads state, so both steps are recomputed and no two calls consume the
    // same state. Each call advances two steps and joins their upper halves, because the low bits
    // of such a generator repeat quickly. After SeedRandom(0) the steps are 12345 and 3554416254,
    // and the result is 54236.
    do {
        x1 = state * 1103515245u + 12345u;
        x2 = x1 * 1103515245u + 12345u;
    } while (!gRandomState.compare_exchange_weak(state, x2, std::memory_order_relaxed));
    return (x1 & 0xFFFF0000u) | (x2 >> 16);
}

void SeedRandom(uint32_t seed)
{
    // Uses up the one-time seeding first; otherwise the first Random call would overwrite the
    // given seed.
    Lock::CallOnce(&gRandomSeeded, &SeedFromTickCount, nullptr);
    gRandomState.store(seed, std::memory_order_relaxed);
}

// ---- Bandwidth throttle ----

BandwidthThrottle::BandwidthThrottle(SleepFunction sleep) : sleep_(sleep ? sleep : &Thread::Sleep) {}

BandwidthThrottle& BandwidthThrottle::Process()
{
    static BandwidthThrottle throttle;
    return throttle;
}

void BandwidthThrottle::SetDelay(int32_t milliseconds)
{
    std::lock_guard lock(mutex_);
    delayMs_ = milliseconds;
}

void BandwidthThrottle::SetRate(int64_t bytesPerSecond)
{
    std::lock_guard lock(mutex_);
    rate_ = bytesPerSecond;
}

int64_t BandwidthThrottle::Budget() const
{
    std::lock_guard lock(mutex_);
    return budgetNs_;
}

void BandwidthThrottle::Throttle(uint64_t byteCount, int64_t elapsedNs)
{
    int32_t delay;
    {
        std::lock_guard lock(mutex_);
        delay = delayMs_;
    }
    if (delay > 0)
        sleep_(uint32_t(delay));

    uint32_t pay = 0;
    {
        std::lock_guard lock(mutex_);
        int64_t owed = 0;
        if (rate_ > 0) {
            // The time the transfer should have taken, in single precision as designed;
            // bounded so that absurd counts cannot overflow the budget.
            const float ns = float(byteCount) / float(rate_) * 1e9f;
            owed = ns < 1e18f ? int64_t(ns) : int64_t(1000000000000000000);
        }
        // Limits the elapsed time to 10^15 ns either way, so that the sum below stays within 64
        // bits.
        const int64_t elapsed = std::clamp<int64_t>(elapsedNs, -kMaxCreditNs * 1000000, kMaxCreditNs * 1000000);
        budgetNs_ += owed - elapsed;
        if (budgetNs_ < -kMaxCreditNs) {
            budgetNs_ = -kMaxCreditNs;
            return;
        }
        // At the default rate 56888 bytes owe one second; if they took 0.4 s, 600 ms are slept.
        // The remainder below a millisecond stays in the budget: 12345678 ns sleep 12 ms and keep
        // 345678.
        if (budgetNs_ > kSleepThresholdNs) {
            const int64_t ms = budgetNs_ / 1000000;
            budgetNs_ %= 1000000;
            pay = uint32_t(std::min<int64_t>(ms, UINT32_MAX));
        }
    }
    // The debt was taken off under the lock, so another thread cannot pay it again, and the sleep
    // does not block other callers.
    if (pay)
        sleep_(pay);
}

} // namespace Vantrell::Util

// ---- Shared folder ----

namespace Vantrell::System {

std::string GetSharedVantrellFolder()
{
    std::string users;
    // Returning here keeps a path from being built on an empty root.
    if (!Platform::FindUsersFolder(true, &users))
        return {};
    char path[1025];
    String::Format(path, sizeof path, "%s/Shared/Vantrell", users.c_str());
    return path;
}

} // namespace Vantrell::System
