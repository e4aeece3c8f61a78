// The stack manager, request dispatch and the unit's operations.
#include "Packages/Tessar/IOStack.h"

#include "System/Memory.h"
#include "System/Using.h"

#include <new>

namespace System_Tessar {

namespace {

constexpr const char* kManagerModule = "System_Tessar::IOStackManager";

// Written only while gCreateMutex is held. Create's first look reads it without the lock, which is
// why the loads acquire and the store releases.
std::atomic<IOStackManager*> gManager{nullptr};
// Create and Destroy both run this flag before they lock, because either may be the first to need
// the mutex.
Vantrell::Lock::OnceFlag gCreateOnce;
Vantrell::Lock::Mutex gCreateMutex;

void InitCreateMutex(void*)
{
    Vantrell::Lock::MutexInit(&gCreateMutex);
}

// The layer tables in stack order, top first. The offset shifter is there unless the mask
// has kLayerNoShifter; kLayerCacheVerify brings the block cache above the write verifier.
struct LayerChoice {
    const IOLayer* table;
    uint32_t selectBit;
    bool presentUnlessBit;
};

// GetStack walks this list from the front, so the row order is the stack order. One bit may choose
// two rows: mask 0x109 gives checksum keeper, offset shifter (0x8000 is clear), block cache, write
// verifier and file layer.
const LayerChoice kLayerOrder[] = {
    {&kRepairLayer, kLayerRepair, false},
    {&kChecksumLayer, kLayerChecksum, false},
    {&kAlignerLayer, kLayerAligner, false},
    {&kShifterLayer, kLayerNoShifter, true},
    {&kBlockCacheLayer, kLayerCacheVerify, false},
    {&kWriteVerifyLayer, kLayerCacheVerify, false},
    {&kSinkLayer, kLayerSink, false},
    {&kBufferLayer, kLayerBuffer, false},
    {&kUnitLayer, kLayerUnit, false},
    {&kFileLayer, kLayerFile, false},
};

// The link is read before its layer is freed. The const is cast away only because links are const;
// the chain must consist of copies from Vantrell::Memory, never the constant tables. A null chain
// is fine.
void FreeChain(const IOLayer* layer)
{
    while (layer) {
        const IOLayer* next = layer->next;
        Vantrell::Memory::Free(const_cast<IOLayer*>(layer));
        layer = next;
    }
}

} // namespace

// ---- Manager

IOStackManager::IOStackManager()
{
    Vantrell::Lock::MutexInit(&mutex_);
    Vantrell::Using::AddUse("Vantrell::Memory");
}

IOStackManager::~IOStackManager()
{
    // FreeNodeTree leaves the entry it is given to the caller, so the head is deleted here.
    if (Entry* first = first_.exchange(nullptr)) {
        FreeNodeTree(first);
        delete first;
    }
    Vantrell::Lock::MutexDestroy(&mutex_);
    // Given back last, since freeing the layer copies above still goes through Vantrell::Memory.
    Vantrell::Using::ReleaseUse("Vantrell::Memory");
}

// Returns null when the allocation fails. Nothing is stored then, so a later call tries again.
IOStackManager* IOStackManager::Create()
{
    if (IOStackManager* manager = gManager.load(std::memory_order_acquire))
        return manager;
    Vantrell::Lock::CallOnce(&gCreateOnce, InitCreateMutex, nullptr);
    Vantrell::Lock::MutexLock(&gCreateMutex);
    // Another thread may have made the manager between the first look and the lock, so the pointer
    // is read again before a second one is built.
    IOStackManager* manager = gManager.load(std::memory_order_acquire);
    if (!manager) {
        manager = new (std::nothrow) IOStackManager;
        if (manager) {
            gManager.store(manager, std::memory_order_release);
            // The archive library's module holds the use that keeps this module alive until
            // the library shuts down; without it (the library already shut down) the manager
            // takes a use of its own.
            Vantrell::Using::ModuleRecord* record = Vantrell::Using::FindOrAddModule(kManagerModule);
            if (record->useCount > 0)
                record->shutdown = Destroy;
            else
                Vantrell::Using::ProcessRegistry().Declare(kManagerModule, Destroy);
        }
    }
    Vantrell::Lock::MutexUnlock(&gCreateMutex);
    return manager;
}

// The pointer is taken out under the lock and deleted after it, so a later Create builds a new
// manager. Stacks from GetStack die here too: a unit still open on one would be left with a
// dangling stack pointer.
void IOStackManager::Destroy()
{
    Vantrell::Lock::CallOnce(&gCreateOnce, InitCreateMutex, nullptr);
    Vantrell::Lock::MutexLock(&gCreateMutex);
    IOStackManager* manager = gManager.exchange(nullptr, std::memory_order_acq_rel);
    Vantrell::Lock::MutexUnlock(&gCreateMutex);
    delete manager;
}

// Entries are only put in front and stay unchanged until the manager is destroyed, so the first
// search needs no lock. A caller may keep the returned pointer as long as the manager lives.
const IOLayer* IOStackManager::GetStack(uint32_t mask)
{
    for (Entry* entry = first_.load(std::memory_order_acquire); entry;
         entry = entry->next.load(std::memory_order_acquire))
        if (entry->mask == mask)
            return entry->top;

    Vantrell::Lock::MutexLock(&mutex_);
    // Searched again under the lock, because another thread may have built the same mask
    // meanwhile. The head read here also becomes the new entry's next link, so it must not change
    // before the store below.
    Entry* first = first_.load(std::memory_order_acquire);
    for (Entry* entry = first; entry; entry = entry->next.load(std::memory_order_acquire)) {
        if (entry->mask == mask) {
            Vantrell::Lock::MutexUnlock(&mutex_);
            return entry->top;
        }
    }

    // Copy the chosen tables; an empty stack is one table without entries.
    IOLayer* top = nullptr;
    IOLayer* last = nullptr;
    bool failed = false;
    for (const LayerChoice& choice : kLayerOrder) {
        const bool selected = choice.presentUnlessBit ? (mask & choice.selectBit) == 0 : (mask & choice.selectBit) != 0;
        if (!selected)
            continue;
        // Each stack needs its own copy because the link to the layer below differs from stack to
        // stack.
        auto* copy = static_cast<IOLayer*>(Vantrell::Memory::Allocate(sizeof(IOLayer), 0));
        if (!copy) {
            failed = true;
            break;
        }
        *copy = *choice.table;
        // Ends the chain after every step, so that FreeChain can release a half-built stack if the
        // next allocation fails.
        copy->next = nullptr;
        if (last)
            last->next = copy;
        else
            top = copy;
        last = copy;
    }
    // Mask 0x8000 alone chooses no row. The zeroed table gives such a stack a non-null address,
    // which tells it from a failure, and takes part in no request: open and release succeed and a
    // read fails.
    if (!failed && !top) {
        top = static_cast<IOLayer*>(Vantrell::Memory::Allocate(sizeof(IOLayer), Vantrell::Memory::kZeroFill));
        failed = top == nullptr;
    }
    Entry* entry = failed ? nullptr : new (std::nothrow) Entry{mask, top, {first}};
    // Nothing has been recorded for the mask yet, so the next request for it starts afresh.
    if (!entry) {
        FreeChain(top);
        Vantrell::Lock::MutexUnlock(&mutex_);
        return nullptr;
    }
    // The entry is complete and linked to the old head before it becomes visible to searches that
    // run without the lock.
    first_.store(entry, std::memory_order_release);
    Vantrell::Lock::MutexUnlock(&mutex_);
    return top;
}

// Recurses one level per entry, and there is one entry per distinct mask. No other thread may be
// searching the list by then.
void FreeNodeTree(IOStackManager::Entry* entry)
{
    if (!entry)
        return;
    if (IOStackManager::Entry* next = entry->next.load(std::memory_order_acquire)) {
        FreeNodeTree(next);
        delete next;
    }
    FreeChain(entry->top);
    entry->top = nullptr;
    entry->next.store(nullptr, std::memory_order_relaxed);
}

// Collects the words of the tables, not the mask that was asked for. The two can differ: a stack
// built for 0x8000 alone gives 0.
uint32_t StackMask(const IOLayer* top)
{
    uint32_t mask = 0;
    for (const IOLayer* layer = top; layer; layer = layer->next)
        mask |= layer->mask;
    return mask;
}

// ---- Dispatch

bool SendRequest(const IOLayer* top, IORequest& request)
{
    // A read has code 16, so its index is (16 - 8) / 4 = 2. A code below 8 wraps around to a huge
    // index and fails the range test, while 18 would also give 2 and is stopped by the remainder
    // test.
    const uint32_t index = EntryIndex(request.code);
    if (index >= kEntryCount || request.code % 4 != 0)
        return false;
    // The first entry found decides the result. It gets its own layer as position, so that PassOn
    // can go on from there.
    for (const IOLayer* layer = top; layer; layer = layer->next)
        if (IOEntry entry = layer->entries[index])
            return entry(layer, request);
    // Nothing below has state to make or free.
    return request.code == kRequestOpen || request.code == kRequestRelease;
}

// Starting one layer further down keeps an entry from calling itself again. Below the bottom
// layer, open and release succeed and other codes fail, as SendRequest decides for an empty chain.
bool PassOn(const IOLayer* position, IORequest& request)
{
    return position ? SendRequest(position->next, request) : false;
}

// ---- Handler

bool IOHandler::DeliverSector(int64_t, uint32_t*, void*, uint32_t)
{
    return false;
}

bool IOHandler::FetchStored(int64_t, uint32_t*, void*, uint32_t)
{
    return false;
}

bool IOHandler::StoreSector(int64_t, uint32_t*, void*, uint32_t)
{
    return false;
}

// Must use QueryLayers: QueryRange would hand the query back to the handler and recurse without
// end.
bool IOHandler::MapRange(IOUnit& unit, int64_t* position, uint32_t* length, uint32_t flag)
{
    return unit.QueryLayers(position, length, flag);
}

// The context must have been converted to void* from an IOHandler pointer. A pointer to a derived
// class with several bases could have another address, which the cast back would not correct.
bool CallHandlerDeliver(void* handler, int64_t position, uint32_t* count, void* buffer, uint32_t length)
{
    return static_cast<IOHandler*>(handler)->DeliverSector(position, count, buffer, length);
}

bool CallHandlerFetch(void* handler, int64_t position, uint32_t* count, void* buffer, uint32_t length)
{
    return static_cast<IOHandler*>(handler)->FetchStored(position, count, buffer, length);
}

bool CallHandlerStore(void* handler, int64_t position, uint32_t* count, void* buffer, uint32_t length)
{
    return static_cast<IOHandler*>(handler)->StoreSector(position, count, buffer, length);
}

// ---- Unit

bool IOUnit::Open(uint32_t mask, void* buffer, uint32_t flags)
{
    if (stack)
        return false;
    IOStackManager* manager = IOStackManager::Create();
    // OpenStack refuses a null stack, so running out of memory shows up as a failed open.
    return OpenStack(manager ? manager->GetStack(mask) : nullptr, buffer, flags);
}

bool IOUnit::OpenStack(const IOLayer* top, void* buffer, uint32_t flags)
{
    if (stack || !top)
        return false;
    IORequest request;
    request.code = kRequestOpen;
    request.file = &file;
    request.flags = flags;
    request.buffer = buffer;
    if (!SendRequest(top, request)) {
        // Layers below the one that failed may hold state already.
        IORequest release;
        // Sent directly, because the stack is not recorded in the unit yet and Release would do
        // nothing.
        release.code = kRequestRelease;
        release.file = &file;
        SendRequest(top, release);
        return false;
    }
    stack = top;
    position = 0;
    return true;
}

bool IOUnit::Release()
{
    if (!stack)
        return false;
    IORequest request;
    request.code = kRequestRelease;
    request.file = &file;
    const bool result = SendRequest(stack, request);
    // Cleared even when the request failed, so a second Release returns false instead of reaching
    // the layers again.
    stack = nullptr;
    return result;
}

bool IOUnit::ReadAt(void* buffer, int64_t offset, uint32_t length, uint32_t* count)
{
    if (count)
        *count = 0;
    if (!stack)
        return false;
    // A handler gets the whole read and reports its own count. It receives the unit so that it can
    // reach the layers itself.
    if (handler)
        return handler->Read(*this, buffer, offset, length, count);
    IORequest request;
    request.code = kRequestRead;
    request.file = &file;
    request.buffer = buffer;
    request.position = offset;
    request.length = length;
    const bool result = SendRequest(stack, request);
    // The length field carries the amount asked for on the way down and the amount done on the way
    // back. After a failure it may hold either, so the count is 0.
    if (count)
        *count = result ? request.length : 0;
    return result;
}

bool IOUnit::WriteAt(const void* buffer, int64_t offset, uint32_t length)
{
    if (!stack)
        return false;
    if (handler)
        return handler->Write(*this, buffer, offset, length);
    IORequest request;
    request.code = kRequestWrite;
    request.file = &file;
    request.buffer = const_cast<void*>(buffer);
    request.position = offset;
    request.length = length;
    return SendRequest(stack, request);
}

bool IOUnit::Read(void* buffer, uint32_t length, uint32_t* count)
{
    uint32_t done = 0;
    const bool result = ReadAt(buffer, position, length, &done);
    // Advances even when the read failed, by whatever a handler reported as done. Without a
    // handler a failed read reports 0 and the position stays.
    position += done;
    if (count)
        *count = done;
    return result;
}

bool IOUnit::Write(const void* buffer, uint32_t length)
{
    // WriteAt reports no partial count, so a failed write leaves the position alone even if some
    // bytes were stored.
    if (!WriteAt(buffer, position, length))
        return false;
    position += length;
    return true;
}

void IOUnit::Seek(int64_t offset, uint32_t origin)
{
    int64_t target = offset;
    if (origin == 1)
        target = position + offset;
    else if (origin == 2)
        target = GetSize() + offset;
    // From position 5, an offset of -8 with origin 1 gives -3 and so 0. There is no upper limit: a
    // position past the end is kept.
    position = target < 0 ? 0 : target;
}

int64_t IOUnit::GetSize()
{
    if (!stack)
        return -1;
    IORequest request;
    request.code = kRequestGetSize;
    request.file = &file;
    // The layers return the size in the position field.
    return SendRequest(stack, request) ? request.position : -1;
}

namespace {

// Serves the requests that answer only true or false. Set-size carries its new size in the
// position field.
bool SendSimple(const IOLayer* stack, FileRecord* file, uint32_t code, int64_t value = 0)
{
    if (!stack)
        return false;
    IORequest request;
    request.code = code;
    request.file = file;
    request.position = value;
    return SendRequest(stack, request);
}

} // namespace

bool IOUnit::SetSize(int64_t size)
{
    return SendSimple(stack, &file, kRequestSetSize, size);
}

// Leaves the stack in place, so the unit still needs Release afterwards.
bool IOUnit::Close()
{
    return SendSimple(stack, &file, kRequestClose);
}

bool IOUnit::Flush()
{
    return SendSimple(stack, &file, kRequestFlush);
}

bool IOUnit::Sync()
{
    return SendSimple(stack, &file, kRequestSync);
}

bool IOUnit::FreeBlocks()
{
    return SendSimple(stack, &file, kRequestFreeBlocks);
}

bool IOUnit::QueryRange(int64_t* offset, uint32_t* length, uint32_t flag)
{
    if (!stack || !offset || !length)
        return false;
    return handler ? handler->MapRange(*this, offset, length, flag) : QueryLayers(offset, length, flag);
}

bool IOUnit::QueryLayers(int64_t* offset, uint32_t* length, uint32_t flag)
{
    if (!stack || !offset || !length)
        return false;
    // The layers change this request and not the caller's values, which stay as they were if the
    // query fails.
    IORequest request;
    request.code = kRequestQueryRange;
    request.file = &file;
    request.flags = flag;
    request.position = *offset;
    request.length = *length;
    if (!SendRequest(stack, request))
        return false;
    *offset = request.position;
    *length = request.length;
    return true;
}

// Here position is the calling layer, not a file offset. A separate request is built so that the
// fields of the one being served survive the read.
bool IOUnit::ReadRequest(const IOLayer* position, const IORequest& request, void* destination, int64_t offset,
                         uint32_t length, uint32_t* count)
{
    IORequest read;
    read.code = kRequestRead;
    read.file = request.file;
    read.buffer = destination;
    read.position = offset;
    read.length = length;
    const bool result = PassOn(position, read);
    if (count)
        *count = result ? read.length : 0;
    return result;
}

bool IOUnit::WriteRequest(const IOLayer* position, const IORequest& request, const void* source, int64_t offset,
                          uint32_t length)
{
    IORequest write;
    write.code = kRequestWrite;
    write.file = request.file;
    write.buffer = const_cast<void*>(source);
    write.position = offset;
    write.length = length;
    return PassOn(position, write);
}

// ---- Checksum finishers

namespace {

bool ReportAttributes(FileRecord* file)
{
    // A file without a callback counts as reported. The finishers store their values first,
    // because the callback receives the record that holds them.
    return file->onAttributes ? file->onAttributes(file->attributesContext, file) : true;
}

} // namespace

bool FinishChecksumCrcMd5(FileRecord* file, ChecksumState* state)
{
    Vantrell::Hash::MD5Final(&state->sum.md5, file->md5);
    file->crc = state->sum.crc;
    return ReportAttributes(file);
}

bool FinishChecksumMd5(FileRecord* file, ChecksumState* state)
{
    Vantrell::Hash::MD5Final(&state->sum.md5, file->md5);
    return ReportAttributes(file);
}

bool FinishChecksumCrc(FileRecord* file, ChecksumState* state)
{
    file->crc = state->sum.crc;
    return ReportAttributes(file);
}

} // namespace System_Tessar
