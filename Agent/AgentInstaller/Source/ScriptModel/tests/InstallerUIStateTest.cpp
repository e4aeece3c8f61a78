/*
 * Drives the process-wide record that holds the installer's error, messages, impediment, progress
 * and cancel flag. Progress goes through a throttle that reads a replaceable clock, so the fixture
 * installs one that moves when a test advances it. Callbacks and cancel listeners are called as
 * the setters run. Because the record is shared by the tests, each starts and ends with a reset.
 */
#include "ScriptModel/InstallerUIState.h"
#include "ScriptModel/SymbolTable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// The time the throttle sees, in nanoseconds; it stands still until a test changes it.
int64_t gNow = 0;
int64_t TestClock() { return gNow; }

constexpr int64_t kMillisecond = 1000000;

class InstallerUIStateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ResetInstallerUIState();
        SetInstallerUIClock(TestClock);
        // Starting at five seconds puts the first report well clear of the one-second wait.
        gNow = 5000 * kMillisecond;
        SetInstallerProgressCallback([this](double fraction) { reports.push_back(fraction); });
    }
    void TearDown() override
    {
        ResetInstallerUIState();
        // Takes the test clock out again so that later tests do not depend on gNow.
        SetInstallerUIClock(nullptr);
    }
    std::vector<double> reports;
};

TEST_F(InstallerUIStateTest, ProgressThrottle)
{
    // The last two reports show the wait being counted from the previous report: 0.510 goes out at
    // 5020 ms, 0.400 is held back at 5030 ms and goes out at 6030 ms, 1010 ms after it.
    struct Step {
        int64_t advanceMs;
        float fraction;
        bool reported;
    } steps[] = {
        {0, 0.500f, true},     // more than a second since the reset
        {10, 0.505f, false},   // too soon and too small
        {10, 0.510f, true},    // a rise of 0.01 is enough
        {10, 0.400f, false},   // a decrease waits for the second
        {1000, 0.400f, true},
        {1001, 0.400f, false}, // the same fraction never twice
    };
    size_t expected = 0;
    for (const Step& step : steps) {
        gNow += step.advanceMs * kMillisecond;
        SetInstallerProgress(step.fraction);
        if (step.reported)
            ++expected;
        // A fatal assertion, since one wrong step would shift the count for the steps that follow.
        ASSERT_EQ(reports.size(), expected) << step.fraction;
        if (step.reported) {
            EXPECT_FLOAT_EQ(static_cast<float>(reports.back()), step.fraction);
        }
    }
}

TEST_F(InstallerUIStateTest, TextsAndCodes)
{
    // A code of 0 replaces the text but keeps the earlier code, so 2160 survives the second call.
    SetInstallerError(2160, "first");
    SetInstallerError(0, "second");
    EXPECT_EQ(GetInstallerErrorCode(), 2160);
    EXPECT_EQ(GetInstallerMessage(0), "second");
    // An index with no message gives an empty string.
    EXPECT_EQ(GetInstallerMessage(5), "");
    SetInstallerProgressNotes("notes");
    SetInstallerProgressMessage("message");
    EXPECT_EQ(GetInstallerMessage(2), "notes");
    EXPECT_EQ(GetInstallerMessage(3), "message");
    InstallerLocalizationTable().SetSymbol("Installing%s", "Installing %s...");
    // The argument comes before the format here, the reverse of FormatInstallerMessage.
    SetInstallerProgressMessageFormatted("a.dat", "{Installing%s}");
    EXPECT_EQ(GetInstallerMessage(3), "Installing a.dat...");
    InstallerLocalizationTable().Clear();
    SetInstallerUninstallPath("/Apps/Game/");
    EXPECT_EQ(GetInstallerUninstallPath(), "/Apps/Game/Uninstall.exe");

    std::vector<int32_t> impediments;
    SetInstallerImpedimentCallback([&](int32_t code) { impediments.push_back(code); });
    SetInstallerImpediment(802, "insert the disc");
    EXPECT_EQ(GetInstallerMessage(1), "insert the disc");
    ClearInstallerImpediment();
    // Clearing an impediment is reported to the callback too, as code 0.
    EXPECT_EQ(impediments, (std::vector<int32_t>{802, 0}));
    SetInstallerImpediment(803, "again");

    ResetInstallerUIState();
    EXPECT_EQ(GetInstallerErrorCode(), 0);
    EXPECT_EQ(GetInstallerMessage(0), "");
    EXPECT_EQ(GetInstallerImpedimentCode(), 803); // kept by the reset
    ClearInstallerImpediment();                   // the callback is forgotten
    // The three entries are 802, 0 and 803; the clear after the reset adds none.
    EXPECT_EQ(impediments.size(), 3u);
}

void CountCancel(void* context) { ++*static_cast<int*>(context); }
void SelfRemoving(void* context)
{
    ++*static_cast<int*>(context);
    // Removes itself while CancelInstaller is still calling listeners, so the notification has to
    // cope with its list changing under it.
    UnregisterInstallerCancelListener(SelfRemoving);
}

TEST_F(InstallerUIStateTest, CancelListeners)
{
    CancelInstaller();
    EXPECT_TRUE(IsInstallerCanceled());
    ResetInstallerUIState();
    EXPECT_FALSE(IsInstallerCanceled());

    int first = 0, second = 0, removing = 0;
    RegisterInstallerCancelListener(CountCancel, &first);
    // Listeners are identified by function, so one function cannot be registered with two contexts
    // at once.
    RegisterInstallerCancelListener(CountCancel, &second); // replaces the context
    RegisterInstallerCancelListener(SelfRemoving, &removing);
    CancelInstaller();
    CancelInstaller();
    EXPECT_EQ(first, 0);
    // Each cancel notifies again, even when the installer is already canceled.
    EXPECT_EQ(second, 2);
    EXPECT_EQ(removing, 1);
    // The context points to a local variable, so the listener must be gone before the test
    // returns.
    UnregisterInstallerCancelListener(CountCancel);
    CancelInstaller();
    EXPECT_EQ(second, 2);
}

// Jobs set texts and report from pool threads while another thread cancels and registers.
TEST_F(InstallerUIStateTest, ThreadsShareTheRecord)
{
    SetInstallerUIClock(nullptr);
    // Atomic because the progress callback can run on any of the four reporting threads.
    std::atomic<int> calls{0};
    SetInstallerProgressCallback([&](double) { calls.fetch_add(1); });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 2000; ++i) {
                SetInstallerProgress(static_cast<float>(i) / 2000.0f);
                SetInstallerProgressMessage("file " + std::to_string(t * 10000 + i));
                (void)GetInstallerMessage(3);
            }
        });
    int canceled = 0;
    for (int i = 0; i < 200; ++i) {
        // One registration, one cancel and one removal per round gives exactly 200 calls. This is
        // the one thread that cancels.
        RegisterInstallerCancelListener(CountCancel, &canceled);
        CancelInstaller();
        UnregisterInstallerCancelListener(CountCancel);
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(canceled, 200);
    EXPECT_GT(calls.load(), 0);
    // Which thread wrote last is unknown, so just the prefix is compared; a torn text could fail
    // it.
    EXPECT_EQ(GetInstallerMessage(3).rfind("file ", 0), 0u);
}

} // namespace
