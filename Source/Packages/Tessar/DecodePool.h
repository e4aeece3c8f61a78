#pragma once
// Helper threads for batches of independent items, such as the sectors of one large read. The
// caller posts a batch, takes items itself by an atomic index and returns once every item is
// done; idle helpers take items of the same batch meanwhile. With every helper busy, or none
// at all, the caller simply does the whole batch in order. The helpers start with the first
// batch and live as long as the process (nothing joins them at exit); several callers may run
// batches at once and share them.
#include <cstdint>

namespace Vantrell::Tessar::DecodePool {

using Work = void (*)(void* context, uint32_t item);

// The number of helper threads the pool has or will start: hardware threads - 1, at most 7.
// Starts none.
uint32_t HelperCount();

// Runs work(context, i) for every i below count, on the calling thread and idle helpers, and
// returns when all have returned. Work must not throw.
void Run(uint32_t count, Work work, void* context);

} // namespace Vantrell::Tessar::DecodePool
