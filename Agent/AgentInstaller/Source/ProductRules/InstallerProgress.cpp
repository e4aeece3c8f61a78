/*
 * Turns the progress of nested stages into one position between 0 and 1 for the whole run. Pushing
 * a range maps later fractions onto part of the range above it, and popping returns to that parent
 * without moving the position. Changes are made under the tracker's mutex by the "Locked" helpers,
 * whose callers must already hold it, and the resulting value is sent to the UI state after
 * unlocking. The byte counter runs beside this and does not affect the position.
 */
#include "ProductRules/InstallerProgress.h"

#include "ScriptModel/InstallerUIState.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

namespace {

// Absolute values in the scale of the whole run, not relative to the parent range.
struct Range {
    float start;
    float size;
};

struct Tracker {
    std::mutex mutex;
    // Never empty: the helpers call back() without a check, so each pop has to leave the root
    // entry.
    std::vector<Range> stack{{0.0f, 1.0f}};
    float current = 0.0f;
    std::atomic<uint64_t> bytes{0};
};

Tracker& Instance()
{
    static Tracker tracker;
    return tracker;
}

float Clamp(float value)
{
    // A NaN fraction counts as 0, which puts the position at the start of the range.
    if (std::isnan(value))
        return 0.0f;
    return std::max(0.0f, std::min(value, 1.0f));
}

// Sets the position inside the top range under the lock; answers what to report.
float SetLocked(Tracker& tracker, float fraction)
{
    const Range& top = tracker.stack.back();
    const float position = Clamp(fraction) * top.size + top.start;
    tracker.current = position;
    // Only the reported value is raised by 0.001, not the stored position: 0.5 is reported as
    // 0.501, and 0.9995 is capped at 1.
    return std::min(position + 0.001f, 1.0f);
}

float FractionLocked(const Tracker& tracker)
{
    const Range& top = tracker.stack.back();
    // An empty range has no inner position, and this keeps its size from being used as a divisor.
    if (!(top.size > 0.0f))
        return 0.0f;
    return (tracker.current - top.start) / top.size;
}

void PushLocked(Tracker& tracker, float start, float size)
{
    const Range parent = tracker.stack.back();
    // With a parent of {0.5, 0.25}, pushing (0.5, 0.5) gives start 0.5 + 0.5 * 0.25 = 0.625 and
    // size 0.125.
    Range range{parent.start + Clamp(start) * parent.size, Clamp(size) * parent.size};
    range.size = std::min(range.size, parent.size);
    tracker.stack.push_back(range);
}

} // namespace

namespace InstallerProgress {

void Reset()
{
    Tracker& tracker = Instance();
    std::lock_guard<std::mutex> lock(tracker.mutex);
    tracker.stack.assign(1, Range{0.0f, 1.0f});
    tracker.current = 0.0f;
    tracker.bytes.store(0);
}

void PushRange(float start, float size)
{
    Tracker& tracker = Instance();
    float report;
    {
        std::lock_guard<std::mutex> lock(tracker.mutex);
        PushLocked(tracker, start, size);
        report = SetLocked(tracker, 0.0f);
    }
    // Sent without the lock, so code run by the report may use the tracker again without deadlock.
    SetInstallerProgress(report);
}

void PopRange()
{
    Tracker& tracker = Instance();
    std::lock_guard<std::mutex> lock(tracker.mutex);
    // The position stays where the stage left it, so GetFraction now measures it against the
    // parent.
    if (tracker.stack.size() > 1)
        tracker.stack.pop_back();
}

void SetProgress(float fraction)
{
    Tracker& tracker = Instance();
    float report;
    {
        std::lock_guard<std::mutex> lock(tracker.mutex);
        report = SetLocked(tracker, fraction);
    }
    SetInstallerProgress(report);
}

void Advance(float delta)
{
    Tracker& tracker = Instance();
    float report;
    {
        std::lock_guard<std::mutex> lock(tracker.mutex);
        // Reading and setting share one lock, so parallel advances add up instead of overwriting
        // each other. A negative delta moves back, at most to the start of the range.
        report = SetLocked(tracker, std::min(FractionLocked(tracker) + delta, 1.0f));
    }
    SetInstallerProgress(report);
}

float GetFraction()
{
    Tracker& tracker = Instance();
    std::lock_guard<std::mutex> lock(tracker.mutex);
    return FractionLocked(tracker);
}

float GetCurrent()
{
    Tracker& tracker = Instance();
    std::lock_guard<std::mutex> lock(tracker.mutex);
    return tracker.current;
}

void BeginScope(ProgressScope& scope, float start, float size)
{
    PushRange(start, size);
    scope.open = true;
}

void EndScope(ProgressScope& scope, bool complete)
{
    if (!scope.open)
        return;
    scope.open = false;
    Tracker& tracker = Instance();
    // Negative means nothing to report, since real reports lie between 0 and 1.
    float report = -1.0f;
    {
        std::lock_guard<std::mutex> lock(tracker.mutex);
        // Must come before the pop, or the end of the parent range would be set instead.
        if (complete)
            report = SetLocked(tracker, 1.0f);
        if (tracker.stack.size() > 1)
            tracker.stack.pop_back();
    }
    if (report >= 0.0f)
        SetInstallerProgress(report);
}

void AddBytes(uint64_t count)
{
    // Relaxed order is enough for a plain total; the counter does not publish other data to
    // readers.
    Instance().bytes.fetch_add(count, std::memory_order_relaxed);
}

uint64_t GetBytes()
{
    return Instance().bytes.load(std::memory_order_relaxed);
}

} // namespace InstallerProgress
