#pragma once
// Names and identities of system threads. The kernel keeps at most 15 bytes of a thread's
// name; our thread records keep the whole name, and logs use that.
#include <cstddef>
#include <cstdint>

namespace Vantrell::Platform {

constexpr size_t kSystemThreadNameMaxBytes = 15;

// Names the calling thread for debuggers and process listings. Longer names are cut to
// 15 bytes, never inside a UTF-8 sequence. An empty or null name changes nothing.
void SetCurrentThreadName(const char* name);

// Copies the calling thread's system name into buffer (size counts the terminator);
// false when it cannot be read.
bool GetCurrentThreadName(char* buffer, size_t size);

// The kernel's identifier of the calling thread (what process listings show per thread).
uint32_t GetKernelThreadId();

} // namespace Vantrell::Platform
