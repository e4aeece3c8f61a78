/*
 * Makes, fills and releases block bitfields. Once a field exists, its bytes are read and written
 * through atomic_ref, because the array may be mapped by other processes too.
 * LocalBitfieldFactory::Create builds private zeroed fields, while
 * SharedLocalityFactory::CreateForFile attaches a SharedMapping and seeds it from the caller's
 * field. Each record carries its own release function, so Destroy works whichever factory made it.
 * The current factory sits in one atomic pointer that starts at the static local instance.
 */
#include "Packages/Storage/Bitfield.h"

#include "System/File.h"
#include "System/Memory.h"
#include "System/PathKey.h"
#include "System/SystemInfo.h"

#include <atomic>
#include <cstring>
#include <new>

namespace Vantrell::Storage {

bool AllBitsSet(const Bitfield* field, uint32_t first, uint32_t last)
{
    // Bits at or past field->bits are not tested, so a range that runs over the end passes when
    // its existing part is set.
    for (uint32_t n = first; n <= last && n < field->bits; ++n)
        if (!TestBit(field, n))
            return false;
    return true;
}

uint32_t CountBits(const Bitfield* field)
{
    uint32_t count = 0;
    for (uint32_t i = 0; i < field->bytes; ++i)
        count += uint32_t(__builtin_popcount(std::atomic_ref<uint8_t>(field->data[i]).load(std::memory_order_relaxed)));
    return count;
}

void SetAllBits(Bitfield* field)
{
    if (field->bits == 0)
        return;
    // Full bytes are stored at once, the rest bit by bit: 10 bits give byte 0 = 0xFF, then bits 8
    // and 9 make byte 1 = 0x03.
    const uint32_t whole = field->bits / 8;
    for (uint32_t i = 0; i < whole; ++i)
        std::atomic_ref<uint8_t>(field->data[i]).store(0xFF, std::memory_order_relaxed);
    for (uint32_t n = whole * 8; n < field->bits; ++n)
        SetBit(field, n);
}

void CopyIntoField(Bitfield* field, const uint8_t* source, uint32_t bytes)
{
    for (uint32_t i = 0; i < bytes && i < field->bytes; ++i)
        std::atomic_ref<uint8_t>(field->data[i]).store(source[i], std::memory_order_relaxed);
}

void CopyOutOfField(const Bitfield* field, uint8_t* target, uint32_t bytes)
{
    for (uint32_t i = 0; i < bytes && i < field->bytes; ++i)
        target[i] = std::atomic_ref<uint8_t>(field->data[i]).load(std::memory_order_relaxed);
}

namespace {

bool FreeBytes(void* owner)
{
    Memory::FreeIfSet(owner);
    return true;
}

} // namespace

Bitfield* LocalBitfieldFactory::Create(uint64_t bits)
{
    if (bits > 0xFFFFFFF8u)
        return nullptr;
    const uint32_t bytes = uint32_t((bits + 7) / 8);
    // At least one byte is allocated, so a field of zero bits still has a data pointer and null
    // means failure alone.
    auto* data = static_cast<uint8_t*>(Memory::Allocate(bytes ? bytes : 1, 0));
    if (!data)
        return nullptr;
    std::memset(data, 0, bytes ? bytes : 1);
    auto* field = new (std::nothrow) Bitfield;
    if (!field) {
        Memory::Free(data);
        return nullptr;
    }
    field->data = data;
    field->bits = uint32_t(bits);
    field->bytes = bytes;
    field->owner = data;
    field->release = FreeBytes;
    return field;
}

// Returns the caller's own record, so a caller must compare the result with source before it
// destroys either.
Bitfield* LocalBitfieldFactory::CreateForFile(const char*, uint64_t, Bitfield* source) { return source; }

void LocalBitfieldFactory::Destroy(Bitfield* field)
{
    if (!field)
        return;
    if (field->release)
        field->release(field->owner);
    delete field;
}

Bitfield* SharedLocalityFactory::CreateForFile(const char* path, uint64_t bits, Bitfield* source)
{
    if (!path || bits > 0xFFFFFFF8u)
        return nullptr;
    const uint32_t bytes = uint32_t((bits + 7) / 8);
    char absolute[1024];
    if (!File::MakeAbsolutePathSlashes(absolute, sizeof absolute, path))
        return nullptr;
    SharedMapping* mapping = nullptr;
    const int result = SharedMapping::Attach(absolute, bytes, &mapping);
    if (result == 0)
        return nullptr;
    auto* field = new (std::nothrow) Bitfield;
    if (!field) {
        // Gives back the attachment just made, since no record exists to release it later.
        SharedMapping::Detach(mapping);
        return nullptr;
    }
    field->data = mapping->Data();
    field->bits = uint32_t(bits);
    field->bytes = bytes;
    field->owner = mapping;
    field->release = SharedMapping::Detach;
    field->joined = result == 2;
    // Only the first user seeds the array; a joined one holds the bits of live openers. The source
    // record stays the caller's to destroy.
    if (result == 1 && source) {
        uint8_t* copy = static_cast<uint8_t*>(Memory::Allocate(bytes ? bytes : 1, 0));
        if (copy) {
            CopyOutOfField(source, copy, bytes);
            CopyIntoField(field, copy, bytes);
            Memory::Free(copy);
        }
    }
    return field;
}

namespace {

LocalBitfieldFactory gLocalFactory;
std::atomic<IBitfieldFactory*> gFactory{&gLocalFactory};

} // namespace

IBitfieldFactory* GetBitfieldFactory() { return gFactory.load(std::memory_order_acquire); }
LocalBitfieldFactory* GetLocalBitfieldFactory() { return &gLocalFactory; }

void SetBitfieldFactory(IBitfieldFactory* factory)
{
    // The swap comes first, so new callers of GetBitfieldFactory no longer get the old factory
    // when it is deleted.
    IBitfieldFactory* previous = gFactory.exchange(factory ? factory : &gLocalFactory, std::memory_order_acq_rel);
    // Bitfields made by the old factory stay valid: Destroy only calls their own release.
    if (previous != &gLocalFactory && previous != factory)
        delete previous;
}

void InstallSharedFactory() { SetBitfieldFactory(new SharedLocalityFactory); }
void RemoveSharedFactory() { SetBitfieldFactory(nullptr); }

void RegisterStorageFactories() { System::SetBitfieldFactoryHooks(InstallSharedFactory, RemoveSharedFactory); }

} // namespace Vantrell::Storage
