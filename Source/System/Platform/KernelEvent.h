#pragma once
// Auto-reset kernel event on an eventfd: a signal sets it, the wait that consumes it clears it,
// and signals given while it is set do not accumulate.
#include <cstdint>

namespace Vantrell::Platform {

struct KernelEvent {
    int fd = -1; // -1: creation failed; timed waits then sleep out their time
};

bool KernelEventCreate(KernelEvent* event);
void KernelEventSignal(KernelEvent* event);
// Waits until the event is signalled and clears it. timeoutMs < 0 waits without limit.
// Returns false when the time ran out, the event is invalid (after sleeping the time-out)
// or the wait failed.
// With several waiters, the one whose read takes the signal returns; the others go on waiting.
bool KernelEventWait(KernelEvent* event, int64_t timeoutMs);
void KernelEventDestroy(KernelEvent* event);

} // namespace Vantrell::Platform
