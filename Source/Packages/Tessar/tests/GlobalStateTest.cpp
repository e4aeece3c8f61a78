/*
 * Exercises the 256-slot table of open archives: claiming a slot, composing a handle from serial
 * and slot, counting references, walking the handles, and the lock guard that works on handles.
 * The fixture tests put archive objects into slots through OpenObject and have to give each one
 * back through CloseObject, because TearDown compares the number of live objects with the one
 * SetUp noted. The table and its cursor outlive a single test, so expectations start from the
 * cursor's present value. Two tests stand outside the fixture and check the per-thread error code
 * and the state after a shutdown.
 */
#include "Packages/Tessar/GlobalState.h"
#include "Packages/Tessar/SFileErrors.h"
#include "Packages/Tessar/ScopedLock.h"
#include "Packages/Tessar/TsrArchive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>
#include <vector>

using Vantrell::Tessar::GetGlobalState;
using Vantrell::Tessar::TsrArchive;

namespace {

// An archive object in a handle slot, as an open gives it; 0 when no slot is free.
uint64_t OpenObject(uint32_t* slot = nullptr)
{
    TsrArchive* archive = TsrArchive::Create();
    if (!AllocArchiveHandle(archive, slot)) {
        // The object exists before its slot does, so a failed claim has to destroy it here;
        // otherwise LiveCount would stay one too high.
        TsrArchive::Destroy(archive);
        return 0;
    }
    return archive->handle;
}

// Drops the opener's reference.
bool CloseObject(uint64_t handle)
{
    // Looks the pointer up with false, which adds no reference, so the release takes away the one
    // the open gave. With true the release would merely undo the lookup. A stale handle gives
    // null, for which ReleaseArchivePtr returns false.
    return ReleaseArchivePtr(GetArchivePtr(handle, false));
}

// Notes the live count before each test and compares it afterwards, so a leaked object is charged
// to the test that leaked it.
class TessarHandles : public ::testing::Test {
protected:
    void SetUp() override { baseline_ = TsrArchive::LiveCount(); }
    void TearDown() override
    {
        EXPECT_EQ(SFileGetOpenArchiveHandles(nullptr, 0), 0u) << "a test left an archive open";
        EXPECT_EQ(TsrArchive::LiveCount(), baseline_);
    }
    uint32_t baseline_ = 0;
};

} // namespace

TEST_F(TessarHandles, ClaimsTheSlotAfterTheCursorAndComposesTheHandle)
{
    // Read before the open because earlier tests have moved it. The claim begins one slot further
    // on: a cursor of 255 leads to (255 + 1) % 256 = 0.
    const uint32_t cursor = GetGlobalState()->cursor.load();
    uint32_t slot = 0;
    const uint64_t first = OpenObject(&slot);
    ASSERT_NE(first, 0u);
    EXPECT_EQ(slot, (cursor + 1) % 256);
    TsrArchive* archive = GetArchivePtr(first, false);
    ASSERT_NE(archive, nullptr);
    // The low 8 bits hold the slot and the serial sits above them: serial 3 in slot 5 gives 3 *
    // 256 + 5 = 773.
    EXPECT_EQ(first, archive->serial << 8 | slot);
    EXPECT_EQ(archive->handle, first);
    EXPECT_EQ(GetGlobalState()->cursor.load(), slot);

    uint32_t nextSlot = 0;
    const uint64_t second = OpenObject(&nextSlot);
    EXPECT_EQ(nextSlot, (slot + 1) % 256);
    // This has to hold even when the slot wraps from 255 to 0, which takes a larger serial and not
    // just a larger slot.
    EXPECT_GT(second, first);
    EXPECT_TRUE(CloseObject(first));
    EXPECT_TRUE(CloseObject(second));
}

TEST_F(TessarHandles, RefusesStaleAndForgedHandles)
{
    uint32_t slot = 0;
    const uint64_t handle = OpenObject(&slot);
    ASSERT_TRUE(CloseObject(handle));

    // Zeroed so that the code read below can come only from the failed lookup.
    SFileSetLastError(0);
    EXPECT_EQ(GetArchivePtr(handle, true), nullptr);
    EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_INVALID_HANDLE);
    EXPECT_EQ(GetArchivePtr(0, false), nullptr);

    // Fill the table so that the old slot is claimed again: the old handle still fails.
    std::vector<uint64_t> handles;
    // The table is empty at this point, so opening until the first 0 fills all 256 slots, the old
    // one among them.
    for (uint64_t h; (h = OpenObject()) != 0;)
        handles.push_back(h);
    ASSERT_EQ(handles.size(), 256u);
    const uint64_t reused = GetGlobalState()->slots[slot].handle.load();
    EXPECT_NE(reused, handle);
    // Same low byte, other serial: if the closed handle was 773, serial 3 in slot 5, the new one
    // ends in slot 5 again but must differ from 773.
    EXPECT_EQ(reused & 0xFF, slot);
    EXPECT_EQ(GetArchivePtr(handle, false), nullptr);
    // The old serial paired with the neighbouring slot; the outer mask turns slot 255 + 1 into 0.
    // That slot is occupied, so a check of the slot alone would let this handle through.
    EXPECT_EQ(GetArchivePtr((handle & ~uint64_t(0xFF)) | ((slot + 1) & 0xFF), false), nullptr);
    for (uint64_t h : handles)
        EXPECT_TRUE(CloseObject(h));
}

TEST_F(TessarHandles, FullTableFailsAndAFreedSlotIsFoundAgain)
{
    std::vector<uint64_t> handles;
    for (uint64_t h; (h = OpenObject()) != 0;)
        handles.push_back(h);
    ASSERT_EQ(handles.size(), 256u);
    // Set by the 257th open. The code has to survive the Destroy call that OpenObject makes after
    // the failed claim.
    EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_TOO_MANY_ARCHIVES);

    // Free a slot far behind the cursor: the search wraps around to it.
    const uint64_t victim = handles[10];
    ASSERT_TRUE(CloseObject(victim));
    uint32_t slot = 0;
    // The table has a single free slot now, so the search must pass occupied ones and return
    // exactly the victim's.
    const uint64_t again = OpenObject(&slot);
    ASSERT_NE(again, 0u);
    EXPECT_EQ(slot, victim & 0xFF);
    // The new handle takes the closed one's place in the list, or the final loop would try to
    // close a stale handle.
    handles[10] = again;
    for (uint64_t h : handles)
        EXPECT_TRUE(CloseObject(h));
}

TEST_F(TessarHandles, ReferencesKeepTheArchiveUntilTheLastRelease)
{
    const uint64_t handle = OpenObject();
    // The lookup with true adds a second reference, matched by the release of held further down.
    TsrArchive* held = GetArchivePtr(handle, true);
    ASSERT_NE(held, nullptr);
    ASSERT_TRUE(CloseObject(handle));
    // The opener's reference is gone; the slot still serves the holder's.
    EXPECT_EQ(TsrArchive::LiveCount(), baseline_ + 1);
    EXPECT_EQ(GetArchivePtr(handle, false), held);
    EXPECT_TRUE(ReleaseArchivePtr(held));
    EXPECT_EQ(TsrArchive::LiveCount(), baseline_);
    EXPECT_EQ(GetArchivePtr(handle, false), nullptr);
    EXPECT_FALSE(ReleaseArchivePtr(nullptr));
}

TEST_F(TessarHandles, WalkVisitsEveryOpenArchiveInDescendingOrder)
{
    // 0 is both the start value of a walk and its end mark, so with nothing open the walk ends at
    // once.
    EXPECT_EQ(PreviousArchiveHandle(0), 0u);
    std::vector<uint64_t> opened;
    for (int i = 0; i < 5; ++i)
        opened.push_back(OpenObject());
    std::vector<uint64_t> walked;
    for (uint64_t h = SFileFindPreviousArchive(0); h != 0; h = SFileFindPreviousArchive(h))
        walked.push_back(h);
    std::vector<uint64_t> expected = opened;
    // Sorting through reverse iterators gives descending order. The serial fills the high bits, so
    // the latest open comes first whatever slot it has.
    std::sort(expected.rbegin(), expected.rend());
    EXPECT_EQ(walked, expected);
    EXPECT_EQ(PreviousArchiveHandle(expected.back()), 0u);
    for (uint64_t h : opened)
        EXPECT_TRUE(CloseObject(h));
}

TEST_F(TessarHandles, OpenHandlesComeInSlotOrder)
{
    std::vector<uint64_t> opened;
    for (int i = 0; i < 4; ++i)
        opened.push_back(OpenObject());
    uint64_t all[256] = {};
    ASSERT_EQ(SFileGetOpenArchiveHandles(all, 256), 4u);
    std::vector<uint64_t> listed(all, all + 4);
    std::vector<uint64_t> bySlot = opened;
    // Slot order can differ from opening order: opens that land in slots 254, 255, 0 and 1 are
    // listed as 0, 1, 254, 255.
    std::sort(bySlot.begin(), bySlot.end(), [](uint64_t a, uint64_t b) { return (a & 0xFF) < (b & 0xFF); });
    EXPECT_EQ(listed, bySlot);
    uint64_t two[2] = {};
    // With four archives open and room for two, the result is the number written, and the lowest
    // slots are the ones kept.
    EXPECT_EQ(SFileGetOpenArchiveHandles(two, 2), 2u);
    EXPECT_EQ(two[0], bySlot[0]);
    EXPECT_EQ(two[1], bySlot[1]);
    for (uint64_t h : opened)
        EXPECT_TRUE(CloseObject(h));
}

TEST_F(TessarHandles, ScopedLockHoldsTheMutexAndAReference)
{
    const uint64_t handle = OpenObject();
    TsrArchive* archive = GetArchivePtr(handle, false);
    // Tries the mutex from a second thread, since a try by the holder itself would succeed on a
    // recursive mutex and prove nothing. The join lets got be a plain bool.
    auto lockedElsewhere = [archive] {
        bool got = false;
        std::thread([&] {
            if (Vantrell::Lock::MutexTryLockNow(&archive->mutex)) {
                got = true;
                Vantrell::Lock::MutexUnlock(&archive->mutex);
            }
        }).join();
        return !got;
    };
    {
        Vantrell::Lock::ScopedLock guard(handle);
        ASSERT_EQ(guard.Get(), archive);
        EXPECT_TRUE(guard.IsLocked());
        EXPECT_TRUE(lockedElsewhere());
        ASSERT_TRUE(CloseObject(handle)); // the guard's reference keeps it
        EXPECT_EQ(TsrArchive::LiveCount(), baseline_ + 1);
    }
    // Leaving the block dropped the guard's reference, which was the last one after the close
    // inside.
    EXPECT_EQ(TsrArchive::LiveCount(), baseline_);

    Vantrell::Lock::ScopedLock invalid(handle);
    EXPECT_EQ(invalid.Get(), nullptr);
    // IsLocked tells the guard's own state, not that a mutex is held: with a stale handle it is
    // true until Unlock.
    EXPECT_TRUE(invalid.IsLocked());
    invalid.Unlock();
    EXPECT_FALSE(invalid.IsLocked());
}

TEST_F(TessarHandles, RelockMovesTheGuardToAnotherArchive)
{
    const uint64_t a = OpenObject();
    const uint64_t b = OpenObject();
    TsrArchive* first = GetArchivePtr(a, false);
    TsrArchive* second = GetArchivePtr(b, false);
    auto heldElsewhere = [](TsrArchive* archive) {
        bool got = false;
        std::thread([&] {
            if (Vantrell::Lock::MutexTryLockNow(&archive->mutex)) {
                got = true;
                Vantrell::Lock::MutexUnlock(&archive->mutex);
            }
        }).join();
        return !got;
    };

    Vantrell::Lock::ScopedLock guard(a);
    guard.Relock(b);
    EXPECT_EQ(guard.Get(), second);
    EXPECT_TRUE(guard.IsLocked());
    EXPECT_FALSE(heldElsewhere(first));
    EXPECT_TRUE(heldElsewhere(second));

    guard.Relock(0); // to an invalid handle: nothing held, still counted as locked
    EXPECT_EQ(guard.Get(), nullptr);
    EXPECT_TRUE(guard.IsLocked());
    EXPECT_FALSE(heldElsewhere(second));
    // The guard stayed in its locked state while it had no archive, so moving to a real one takes
    // that mutex.
    guard.Relock(a);
    EXPECT_EQ(guard.Get(), first);
    EXPECT_TRUE(heldElsewhere(first));

    guard.Unlock();
    guard.Relock(b); // not locked before, so not locked after
    EXPECT_EQ(guard.Get(), second);
    EXPECT_FALSE(guard.IsLocked());
    EXPECT_FALSE(heldElsewhere(second));
    guard.Unlock();
    EXPECT_TRUE(CloseObject(a));
    EXPECT_TRUE(CloseObject(b));
}

TEST_F(TessarHandles, OpenCloseAndLookupRaceSafely)
{
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each of these threads keeps one archive open at a time, so the race uses few slots at
        // once and is about reuse, not about a full table.
        threads.emplace_back([t] {
            for (int i = 0; i < 2000; ++i) {
                const uint64_t h = OpenObject();
                if (h == 0)
                    continue;
                if (TsrArchive* extra = GetArchivePtr(h, true)) {
                    // The guard is destroyed at the end of this block, before the opener's
                    // reference goes in CloseObject.
                    Vantrell::Lock::ScopedLock guard(h);
                    EXPECT_EQ(guard.Get(), extra);
                    EXPECT_TRUE(ReleaseArchivePtr(extra));
                }
                // The sum staggers the yields: thread 0 yields at i = 0, 3, 6 and thread 1 at i =
                // 2, 5, 8.
                if ((i + t) % 3 == 0)
                    std::this_thread::yield();
                EXPECT_TRUE(CloseObject(h));
            }
        });
    }
    // Lookups of whatever handles are around, including stale ones.
    threads.emplace_back([&stop] {
        std::mt19937 random(7);
        while (!stop.load()) {
            for (uint64_t h = PreviousArchiveHandle(0); h != 0; h = PreviousArchiveHandle(h)) {
                // The archive may be closed between the walk step and this line; the guard then
                // has a null archive, and the walk goes on from the handle's value.
                Vantrell::Lock::ScopedLock guard(h);
                if (random() % 2)
                    guard.Relock(h);
            }
        }
    });
    // The lookup thread loops until stop is set, so the openers are joined first and the flag
    // comes before the last join.
    for (int t = 0; t < 4; ++t)
        threads[t].join();
    stop = true;
    threads.back().join();
}

TEST(TessarLastError, IsKeptPerThread)
{
    SFileSetLastError(SFILE_ERROR_FILE_INVALID);
    // Starts at 1 so that the 0 expected below must come from the new thread's own error code.
    uint32_t seen = 1;
    std::thread([&] {
        seen = SFileGetLastError();
        SFileSetLastError(SFILE_ERROR_WRITE);
    }).join();
    EXPECT_EQ(seen, 0u);
    EXPECT_EQ(SFileGetLastError(), SFILE_ERROR_FILE_INVALID);
}

TEST(TessarState, SwitchesBasePathAndRebuildAfterShutdown)
{
    ASSERT_EQ(SFileGetOpenArchiveHandles(nullptr, 0), 0u);
    char path[260] = {};
    SFileSetBasePath("/data/game");
    ASSERT_TRUE(Vantrell::Tessar::GetBasePath(path, sizeof path));
    EXPECT_STREQ(path, "/data/game");
    // The path has 10 characters and needs 11 bytes with its terminator; with room for 5 the call
    // fails instead of cutting it.
    EXPECT_FALSE(Vantrell::Tessar::GetBasePath(path, 5)) << "does not fit";

    SFileSetRepairDisabled(1);
    Vantrell::Tessar::SetStandaloneMode(true);
    System_Tessar::SetProcessSwitch(false);
    EXPECT_TRUE(Vantrell::Tessar::IsRepairDisabled());
    EXPECT_TRUE(Vantrell::Tessar::IsStandaloneMode());
    // Enabled by standalone mode while the process switch is false; setting the switch turns it
    // off although the mode stays on.
    EXPECT_TRUE(Vantrell::Tessar::IsStreamingEnabled());
    System_Tessar::SetProcessSwitch(true);
    EXPECT_FALSE(Vantrell::Tessar::IsStreamingEnabled());
    // Set to false again so that streaming found disabled after Shutdown comes from the cleared
    // mode and not from the switch.
    System_Tessar::SetProcessSwitch(false);

    auto* worker = new Vantrell::Thread::Worker;
    ASSERT_TRUE(worker->Start());
    // Hands the worker over to the global state, so the test must not delete it.
    Vantrell::Tessar::AdoptWorker(worker);

    Vantrell::Tessar::Shutdown(); // stops and frees the worker
    EXPECT_FALSE(Vantrell::Tessar::IsRepairDisabled());
    EXPECT_FALSE(Vantrell::Tessar::IsStandaloneMode());
    EXPECT_FALSE(Vantrell::Tessar::IsStreamingEnabled());
    EXPECT_FALSE(Vantrell::Tessar::GetBasePath(path, sizeof path));
    EXPECT_TRUE(GetGlobalState()->workers.empty());

    // The table has to serve opens again after Shutdown, without a separate call to start it.
    const uint64_t handle = OpenObject();
    EXPECT_NE(GetArchivePtr(handle, false), nullptr);
    EXPECT_TRUE(CloseObject(handle));
    SFileSetBasePath(nullptr);
}
