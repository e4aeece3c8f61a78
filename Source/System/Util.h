#pragma once
// Small shared helpers: number texts, the process-wide transfer statistics, a small
// pseudo-random generator, the bandwidth throttle and the machine-wide shared folder.
#include <cstdint>
#include <mutex>
#include <string>

namespace Vantrell::String {

// Text to number with the C library's atoi/atoll; a null text counts as empty (0).
int64_t ToInt64(const char* text);
int CToInt(const char* text);
int ToInt(const std::string& text);
int64_t StringToInt64(const std::string& text);

// "%0.2f", "%llx" (lower case, no prefix) and "%lld".
std::string FormatDouble(double value);
std::string FormatHex64(uint64_t value);
std::string FormatInt64(int64_t value);

} // namespace Vantrell::String

namespace Vantrell::Util {

// Process-wide count of the bytes read from storage, with a ring of samples of the running
// total from which a transfer rate is taken. Samples are at least 101 ms apart.
class TransferStats {
public:
    static constexpr uint32_t kSampleCount = 51;
    static constexpr uint32_t kSampleSpacingMs = 101;

    struct Sample {
        uint64_t total; // running total when the sample was taken
        uint32_t tick;  // milliseconds of the tick count; 0 marks an empty sample
    };

    using TickSource = uint32_t (*)();

    // Clears the total, the samples and the newest index and sets the start tick to now.
    // Runs once when the program starts.
    static void Init();
    // Adds to the total; takes a new sample when the newest is 101 ms old or older.
    static void AddBytes(uint64_t count);
    // Bytes per second over the samples, 0 without enough samples.
    static uint32_t Rate();
    // "b,%d" of the rate.
    static std::string FormatRate();

    // Sets the start tick to now.
    static void RestartClock();
    // Sets the start tick to now, takes a sample and marks the statistics as reported.
    static void StartReport();

    static uint64_t Total();
    static uint32_t StartTick();
    static uint32_t NewestIndex();
    static Sample GetSample(uint32_t index);
    static bool Reported();

    // Replaces the tick count (null restores it), so that tests can drive the clock.
    static void SetTickSource(TickSource source);
};

// A 32-bit pseudo-random number from a linear congruential generator seeded once from the
// tick count.
uint32_t Random();
// Sets the generator's state.
void SeedRandom(uint32_t seed);

// Holds transfers to a rate: each transfer adds the time it should have taken at the rate
// to a budget and subtracts the time it took; more than 10 ms owed is slept off, and at
// most one second of credit is kept. Thread-safe.
class BandwidthThrottle {
public:
    static constexpr int64_t kDefaultRate = 56888; // bytes per second
    static constexpr int64_t kMaxCreditNs = 1000000000;
    static constexpr int64_t kSleepThresholdNs = 10000000;

    using SleepFunction = bool (*)(uint32_t milliseconds);

    // Sleeps with Vantrell::Thread::Sleep unless another function is given.
    explicit BandwidthThrottle(SleepFunction sleep = nullptr);

    // The process-wide throttle.
    static BandwidthThrottle& Process();

    // A fixed delay slept before every transfer (0: none).
    void SetDelay(int32_t milliseconds);
    // Bytes per second; 0 or below lets transfers through unthrottled.
    void SetRate(int64_t bytesPerSecond);
    // Nanoseconds owed (positive) or credited (negative).
    int64_t Budget() const;

    // Accounts for a transfer of byteCount bytes that took elapsedNs nanoseconds, and
    // sleeps as the budget asks.
    void Throttle(uint64_t byteCount, int64_t elapsedNs);

private:
    SleepFunction sleep_;
    mutable std::mutex mutex_;
    int32_t delayMs_ = 0;
    int64_t rate_ = kDefaultRate;
    int64_t budgetNs_ = 0;
};

} // namespace Vantrell::Util

namespace Vantrell::System {

// "<users folder>/Shared/Vantrell", the users folder being the machine-wide shared root
// (created when missing); "" when that folder cannot be found or made.
std::string GetSharedVantrellFolder();

} // namespace Vantrell::System
