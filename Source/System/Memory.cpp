/*
 * Forwards allocation, release and copying to the C runtime; each allocating and freeing function
 * here works on the same malloc heap, so their blocks can be mixed freely.
 */
#include "System/Memory.h"

#include <cstdlib>
#include <cstring>

namespace Vantrell::Memory {

void* Allocate(size_t size, uint32_t flags)
{
    // Without kZeroFill the block's contents are indeterminate, so the caller must write before
    // reading.
    return (flags & kZeroFill) ? std::calloc(1, size) : std::malloc(size);
}

void* AllocateDebug(size_t size, uint32_t flags, const char*, int, const char*)
{
    return Allocate(size, flags);
}

void* AllocateUninitialized(size_t size) { return Allocate(size, 0); }

void Free(void* ptr)
{
    if (ptr)
        std::free(ptr);
}

void FreeIfSet(void* ptr) { Free(ptr); }

bool FreeChecked(void* ptr)
{
    Free(ptr);
    return true;
}

void FreeUnchecked(void* ptr) { std::free(ptr); }

void* Reallocate(void* ptr, size_t size) { return std::realloc(ptr, size); }
void* Reallocate2(void* ptr, size_t size) { return std::realloc(ptr, size); }
void* Reallocate3(void*, void* ptr, size_t size) { return std::realloc(ptr, size); }
void* Reallocate4(void* ptr, size_t size) { return std::realloc(ptr, size); }

void Copy(void* dst, const void* src, size_t n)
{
    // Returning early lets an empty copy come with null pointers, which memcpy does not permit.
    if (n == 0)
        return;
    auto* d = static_cast<unsigned char*>(dst);
    auto* s = static_cast<const unsigned char*>(src);
    // With n 8 and dst at 100, a src at 104 overlaps (104 < 108) and needs memmove; one at 108
    // does not.
    if (s + n > d && s < d + n)
        std::memmove(d, s, n);
    else
        std::memcpy(d, s, n);
}

bool CopyExact(const void* src, size_t srcSize, void* dst, size_t dstSize)
{
    if (srcSize != dstSize)
        return false;
    Copy(dst, src, srcSize);
    return true;
}

void Fill(void* dst, size_t count, uint8_t value)
{
    if (count)
        std::memset(dst, value, count);
}

} // namespace Vantrell::Memory
