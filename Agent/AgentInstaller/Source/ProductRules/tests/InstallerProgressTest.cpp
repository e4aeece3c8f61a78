/*
 * Checks that nested ranges map onto the whole run, that scopes close properly and that the
 * tracker holds up under parallel use. The tracker and the UI state are process-wide, so the
 * fixture resets both around each test. A stepping clock lets the single-threaded tests see every
 * report in "last", while the threaded test installs its own clock setting and callback.
 */
#include "ProductRules/InstallerProgress.h"
#include "ScriptModel/InstallerUIState.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

namespace {

int64_t gNow = 0;
// Each reading is a second later, so every change of the fraction is reported.
int64_t SteppingClock() { return gNow += 1000000000; }

class InstallerProgressTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetInstallerUIState();
        SetInstallerUIClock(SteppingClock);
        SetInstallerProgressCallback([this](double value) { last = value; });
        InstallerProgress::Reset();
    }
    void TearDown() override
    {
        // The callback captures the fixture, so the shared UI state is reset before the fixture is
        // destroyed.
        ResetInstallerUIState();
        SetInstallerUIClock(nullptr);
        InstallerProgress::Reset();
    }
    // Lies outside the reported range of 0 to 1, so it shows that no report has arrived yet.
    double last = -1;
};

TEST_F(InstallerProgressTest, RangesMapOntoTheWholeRun)
{
    InstallerProgress::SetProgress(0.5f);
    EXPECT_FLOAT_EQ(static_cast<float>(last), 0.501f);
    EXPECT_FLOAT_EQ(InstallerProgress::GetCurrent(), 0.5f);
    // 0.9995 + 0.001 would pass the end, so the report is capped at 1.
    InstallerProgress::SetProgress(0.9995f);
    EXPECT_FLOAT_EQ(static_cast<float>(last), 1.0f);

    InstallerProgress::Reset();
    InstallerProgress::PushRange(0.5f, 0.25f);
    EXPECT_FLOAT_EQ(static_cast<float>(last), 0.501f); // the new range's start is reported
    InstallerProgress::SetProgress(1.0f);
    // The range is {0.5, 0.25}, so its end is 0.5 + 1.0 * 0.25 = 0.75.
    EXPECT_FLOAT_EQ(InstallerProgress::GetCurrent(), 0.75f);
    InstallerProgress::PopRange();
    // Popping does not move the position; 0.75 is now read against the root range.
    EXPECT_FLOAT_EQ(InstallerProgress::GetFraction(), 0.75f);

    InstallerProgress::PushRange(2.0f, -1.0f); // clamped: {parent end, 0}
    EXPECT_FLOAT_EQ(InstallerProgress::GetCurrent(), 1.0f);
    // The range has size 0, so the fraction is 0 although the position is at the end of the run.
    EXPECT_FLOAT_EQ(InstallerProgress::GetFraction(), 0.0f);
    InstallerProgress::PopRange();

    InstallerProgress::Reset();
    InstallerProgress::SetProgress(0.9f);
    // 0.9 + 0.3 = 1.2 is limited to the end of the range.
    InstallerProgress::Advance(0.3f);
    EXPECT_FLOAT_EQ(InstallerProgress::GetFraction(), 1.0f);
    InstallerProgress::SetProgress(std::nanf(""));
    EXPECT_FLOAT_EQ(InstallerProgress::GetCurrent(), 0.0f);

    // The root range is never popped.
    InstallerProgress::PopRange();
    InstallerProgress::PopRange();
    InstallerProgress::SetProgress(0.25f);
    EXPECT_FLOAT_EQ(InstallerProgress::GetCurrent(), 0.25f);
}

TEST_F(InstallerProgressTest, Scopes)
{
    ProgressScope scope;
    InstallerProgress::BeginScope(scope, 0.0f, 0.5f);
    InstallerProgress::SetProgress(0.2f);
    InstallerProgress::EndScope(scope, true);
    EXPECT_FALSE(scope.open);
    // Completing moves from 0.2 * 0.5 = 0.1 to the end of the range {0, 0.5}.
    EXPECT_FLOAT_EQ(InstallerProgress::GetCurrent(), 0.5f);
    EXPECT_FLOAT_EQ(InstallerProgress::GetFraction(), 0.5f); // back in the root range
    InstallerProgress::EndScope(scope, true);                // already ended: nothing
    EXPECT_FLOAT_EQ(InstallerProgress::GetFraction(), 0.5f);

    ProgressScope incomplete;
    InstallerProgress::BeginScope(incomplete, 0.5f, 0.5f);
    InstallerProgress::SetProgress(0.5f);
    InstallerProgress::EndScope(incomplete, false);
    // Half of {0.5, 0.5} is 0.75. An incomplete scope leaves the position there instead of moving
    // it to 1.
    EXPECT_FLOAT_EQ(InstallerProgress::GetCurrent(), 0.75f);

    InstallerProgress::AddBytes(10);
    InstallerProgress::AddBytes(5);
    EXPECT_EQ(InstallerProgress::GetBytes(), 15u);
}

// Four pool threads advance progress and set texts while the install thread pushes and pops
// ranges: no race (ThreadSanitizer runs this), the root range survives, the bytes all count.
TEST_F(InstallerProgressTest, ThreadsAdvanceWhileRangesChange)
{
    // SteppingClock changes gNow, a plain integer, so calls from several threads would be a data
    // race.
    SetInstallerUIClock(nullptr);
    // Atomic because the callback can run on the workers and on the main thread.
    std::atomic<int> reports{0};
    SetInstallerProgressCallback([&](double value) {
        EXPECT_GE(value, 0.0);
        EXPECT_LE(value, 1.0);
        reports.fetch_add(1);
    });
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t)
        workers.emplace_back([&stop, t] {
            // Each worker does at least 1000 rounds even if stop is set early, which the byte
            // check below relies on. The break further down bounds the loop if stop comes late.
            for (int i = 0; !stop.load() || i < 1000; ++i) {
                InstallerProgress::Advance(0.001f);
                InstallerProgress::AddBytes(1);
                SetInstallerProgressMessage("job " + std::to_string(t));
                (void)InstallerProgress::GetFraction();
                if (i > 100000)
                    break;
            }
        });
    for (int i = 0; i < 2000; ++i) {
        ProgressScope scope;
        InstallerProgress::BeginScope(scope, 0.1f, 0.5f);
        InstallerProgress::PushRange(0.0f, 0.5f);
        InstallerProgress::SetProgress(0.5f);
        InstallerProgress::PopRange();
        // Odd rounds end complete and even rounds incomplete, so both paths of EndScope run
        // against the workers.
        InstallerProgress::EndScope(scope, (i & 1) != 0);
    }
    stop.store(true);
    // All workers must be finished before the final checks, as a late Advance could move the
    // position; the threads also have to be joined before their destructors run.
    for (std::thread& worker : workers)
        worker.join();
    // Four workers with at least 1000 single-byte additions each give 4000 or more.
    EXPECT_GE(InstallerProgress::GetBytes(), 4000u);
    // Pushes and pops were balanced, so these extra pops meet the root range. Full progress then
    // reaches 1 only if that range is intact.
    InstallerProgress::PopRange();
    InstallerProgress::PopRange();
    InstallerProgress::SetProgress(1.0f);
    EXPECT_FLOAT_EQ(InstallerProgress::GetCurrent(), 1.0f);
    EXPECT_GT(reports.load(), 0);
}

} // namespace
