#pragma once
// Thin wrappers over the C allocator used by every module of the core library.
#include <cstddef>
#include <cstdint>

namespace Vantrell::Memory {

enum : uint32_t { kZeroFill = 1 };

void* Allocate(size_t size, uint32_t flags);
// The caller's file, line and tag identify the allocation site; they are not recorded.
void* AllocateDebug(size_t size, uint32_t flags, const char* file, int line, const char* tag);
void* AllocateUninitialized(size_t size);

void Free(void* ptr);
void FreeIfSet(void* ptr);
bool FreeChecked(void* ptr);
void FreeUnchecked(void* ptr);

void* Reallocate(void* ptr, size_t size);
void* Reallocate2(void* ptr, size_t size);
void* Reallocate3(void* ignored, void* ptr, size_t size);
void* Reallocate4(void* ptr, size_t size);

// Copies n bytes; overlapping ranges are moved as memmove does.
void Copy(void* dst, const void* src, size_t n);
// Copies only when both sizes agree.
bool CopyExact(const void* src, size_t srcSize, void* dst, size_t dstSize);
void Fill(void* dst, size_t count, uint8_t value);

} // namespace Vantrell::Memory
