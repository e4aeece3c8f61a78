#pragma once
// The run's progress tracker: a stack of ranges, each an absolute (start, size) of the whole
// run, and the current absolute position. Stages push the part of their range that their work
// fills and pop it at the end; positions are reported to the UI state, which throttles them.
//
// The install thread pushes and pops while jobs on the pools advance, so the tracker has a
// mutex; reports go out after it is let go. The root range is never popped, and the byte count
// that the write jobs raise is atomic.
#include <atomic>
#include <cstdint>

// One stage's range: open from its push until EndScope.
struct ProgressScope {
    bool open = false;
};

namespace InstallerProgress {

void Reset();
// Both clamped to 0..1, as fractions of the top range; reports the new range's start.
void PushRange(float start, float size);
// Drops the top range; the root range stays.
void PopRange();
void SetProgress(float fraction);
void Advance(float delta);
float GetFraction();
float GetCurrent();

// Pushes the range and marks the scope open.
void BeginScope(ProgressScope& scope, float start, float size);
// For an open scope: moves to the end of its range when complete, pops it and closes it.
void EndScope(ProgressScope& scope, bool complete);

void AddBytes(uint64_t count);
uint64_t GetBytes();

} // namespace InstallerProgress
