#include "Packages/Tessar/TsrArchive.h"

#include "Packages/Tessar/ArchiveInternal.h"

#include "System/Memory.h"

#include <new>

namespace Vantrell::Tessar {

namespace {
std::atomic<uint64_t> gNextSerial{1};
std::atomic<uint32_t> gLiveCount{0};
} // namespace

TsrArchive::TsrArchive() : serial(gNextSerial.fetch_add(1, std::memory_order_relaxed))
{
    Lock::MutexInit(&mutex);
    gLiveCount.fetch_add(1, std::memory_order_relaxed);
}

TsrArchive::~TsrArchive()
{
    HashTable::Release(&hash);
    if (storage)
        storage->Release();
    Lock::MutexDestroy(&mutex);
    gLiveCount.fetch_sub(1, std::memory_order_relaxed);
}

TsrArchive* TsrArchive::Create()
{
    void* block = Memory::Allocate(sizeof(TsrArchive), Memory::kZeroFill);
    if (!block)
        return nullptr;
    return new (block) TsrArchive;
}

void TsrArchive::Destroy(TsrArchive* archive)
{
    if (!archive)
        return;
    archive->WritePendingChanges();
    archive->~TsrArchive();
    Memory::Free(archive);
}

bool TsrArchive::WritePendingChanges()
{
    Lock::MutexLock(&mutex);
    const bool written = FlushArchive(this);
    Lock::MutexUnlock(&mutex);
    return written;
}

uint32_t TsrArchive::LiveCount()
{
    return gLiveCount.load(std::memory_order_relaxed);
}

} // namespace Vantrell::Tessar
