// The file stack: layer nodes, the global holder, dispatch, the bootstrap and null layers,
// and the per-thread error state.
#include "System/File.h"

#include "System/Memory.h"
#include "System/Strings.h"
#include "System/ThreadLocalStorage.h"
#include "System/Using.h"

#include <cstring>

namespace Vantrell::File {

// ---- Nodes

LayerNode* NewLayer(const LayerOps* descriptor)
{
    void* block = Memory::Allocate(sizeof(LayerNode), Memory::kZeroFill);
    if (!block)
        return nullptr;
    LayerNode* node = new (block) LayerNode;
    // With a null descriptor all slots stay null, and Dispatch passes over such a node to the next
    // one.
    for (uint32_t i = 0; i < kOpCount; ++i)
        node->ops[i] = descriptor ? descriptor->ops[i] : nullptr;
    node->descriptor = descriptor;
    // A new node has no owner yet, so callers put it into a LayerRef at once.
    node->refCount.store(0, std::memory_order_relaxed);
    return node;
}

// fetch_sub returns the count before the decrement, so only the caller that saw 1 frees the node.
// The acquire-release order makes the other owners' writes visible before the memory goes.
void ReleaseLayer(LayerNode* node)
{
    if (!node || node->refCount.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    node->next.Release();
    node->~LayerNode();
    Memory::Free(node);
}

void AssignLayerRef(LayerRef& ref, LayerNode* node)
{
    if (ref.Get() == node)
        return;
    // The new node is held before the old one is let go, since it may be reachable only through
    // the old one, as when a reference moves on to its own next layer.
    LayerRef taken(node);
    ref = std::move(taken);
}

// ---- Dispatch

bool Dispatch(const LayerRef& stack, Request& request)
{
    // Operation codes are byte offsets into a table of 4-byte steps: code 8 selects entry 2, while
    // code 10 is refused because it is not a multiple of 4.
    const uint32_t entry = request.op / 4;
    if (entry >= kOpCount || (request.op & 3) != 0)
        return false;
    // This copy keeps the node alive while its operation runs, even if another thread pops the
    // layer meanwhile.
    LayerRef current = stack;
    while (current) {
        if (LayerOp op = current->ops[entry])
            return op(current, request);
        current = current->next;
    }
    return false;
}

// A layer's operation calls this with the node it was given, to hand the request to the layers
// below it. At the bottom of the chain the result is false.
bool ForwardRequest(const LayerRef& current, Request& request)
{
    if (!current)
        return false;
    return Dispatch(current->next, request);
}

// ---- The global holder

StackHolder::StackHolder()
{
    Lock::MutexInit(&mutex_);
}

StackHolder* GetGlobalStackHolder()
{
    // Made once and never destroyed, so requests during static destruction still work.
    static StackHolder* holder = new StackHolder;
    return holder;
}

namespace {

LayerRef MakeBootstrapNode()
{
    return LayerRef(NewLayer(&FileStack_Bootstrap::Descriptor));
}

bool IsBootstrap(const LayerRef& node)
{
    return node && node->descriptor == &FileStack_Bootstrap::Descriptor;
}

struct HolderLock {
    explicit HolderLock(Lock::Mutex* m) : mutex(m) { Lock::MutexLock(mutex); }
    ~HolderLock() { Lock::MutexUnlock(mutex); }
    Lock::Mutex* mutex;
};

} // namespace

// Installs the bootstrap node on first use and again after Clear, so the real chain is built only
// when a request arrives. The returned reference keeps the chain alive after the lock is released.
LayerRef StackHolder::Get()
{
    HolderLock lock(&mutex_);
    if (!top_)
        top_ = MakeBootstrapNode();
    return top_;
}

void StackHolder::Set(LayerRef top)
{
    {
        HolderLock lock(&mutex_);
        std::swap(top_, top);
    }
    // The old top is released here, outside the lock.
}

// Compare and swap: the top changes only if it is still the expected node, so of several threads
// that start from the same bootstrap node only one installs its chain.
bool StackHolder::Replace(const LayerRef& expected, LayerRef top)
{
    HolderLock lock(&mutex_);
    if (!(top_ == expected))
        return false;
    std::swap(top_, top);
    return true;
}

void StackHolder::Exchange(LayerRef& stack)
{
    // Built before the lock is taken, to keep the allocation out of it. It is needed only when the
    // caller brings no stack: the caller then takes the global chain and a bootstrap node stands
    // in its place.
    LayerRef fresh = stack ? LayerRef() : MakeBootstrapNode();
    HolderLock lock(&mutex_);
    if (stack) {
        std::swap(top_, stack);
    } else {
        stack = std::move(top_);
        top_ = std::move(fresh);
    }
}

void StackHolder::Push(const LayerOps* descriptor)
{
    LayerRef node(NewLayer(descriptor));
    if (!node)
        return;
    // A layer is always pushed onto a built chain, so the bootstrap node only ever sits
    // at the top and its first request can simply replace it.
    LayerRef chain = MakeDefaultChain();
    HolderLock lock(&mutex_);
    // The prepared chain is used only when no real one exists. A bootstrap node left below the new
    // layer would never equal the top in Replace, so each request reaching it would build another
    // chain.
    if (!top_ || IsBootstrap(top_))
        top_ = std::move(chain);
    node->next = std::move(top_);
    top_ = std::move(node);
}

bool StackHolder::PopIf(const LayerOps* descriptor)
{
    // Declared before the lock and so destroyed after it, which keeps the release of the node
    // outside the lock. The popped node keeps its own next link, so requests still running on it
    // can forward.
    LayerRef popped;
    {
        HolderLock lock(&mutex_);
        if (!top_ || top_->descriptor != descriptor)
            return false;
        popped = top_;
        top_ = popped->next;
    }
    return true;
}

void StackHolder::Clear()
{
    LayerRef old;
    HolderLock lock(&mutex_);
    std::swap(top_, old);
}

// The null layer lies at the bottom and the POSIX layer on top. If the second allocation fails,
// the null layer alone is returned, and requests on it fail.
LayerRef MakeDefaultChain()
{
    LayerRef chain(NewLayer(&FileStack_Null::Descriptor));
    if (chain)
        PushLayerOnto(chain, &FileStack_Posix::Descriptor);
    return chain;
}

LayerRef GetStack()
{
    return GetGlobalStackHolder()->Get();
}

// ---- Chain operations

void PushLayerOnto(LayerRef& stack, const LayerOps* descriptor)
{
    LayerRef node(NewLayer(descriptor));
    if (!node)
        return;
    node->next = std::move(stack);
    stack = std::move(node);
}

void PushLayer(const LayerOps* descriptor)
{
    GetGlobalStackHolder()->Push(descriptor);
}

bool PopLayerIf(LayerRef& stack, const LayerOps* descriptor)
{
    if (!stack || stack->descriptor != descriptor)
        return false;
    // The next layer needs its own reference first, because assigning to stack may free the node
    // that holds the link.
    LayerRef next = stack->next;
    stack = std::move(next);
    return true;
}

bool PopLayer(const LayerOps* descriptor)
{
    return GetGlobalStackHolder()->PopIf(descriptor);
}

LayerRef FindLayerIn(const LayerRef& stack, const LayerOps* descriptor)
{
    for (LayerNode* node = stack.Get(); node; node = node->next.Get())
        if (node->descriptor == descriptor)
            return LayerRef(node);
    return LayerRef();
}

LayerRef FindLayer(const LayerOps* descriptor)
{
    return FindLayerIn(GetStack(), descriptor);
}

// Builds new nodes from the descriptors, so slots that ResolveSlot or ReplaceSlotInStack changed
// in the source are not carried over. If an allocation fails, the nodes copied so far are released
// and the result is null.
LayerRef CloneStack(const LayerRef& stack)
{
    LayerRef top;
    LayerNode* last = nullptr;
    for (LayerNode* node = stack.Get(); node; node = node->next.Get()) {
        LayerNode* copy = NewLayer(node->descriptor);
        if (!copy)
            return LayerRef();
        if (last)
            AssignLayerRef(last->next, copy);
        else
            AssignLayerRef(top, copy);
        last = copy;
    }
    return top;
}

// Fills an empty slot of the top node with the first operation found below, which spares Dispatch
// the walk. The operation then receives the top node as current, not the node it came from.
void ResolveSlot(const LayerRef& stack, uint32_t op)
{
    const uint32_t entry = op / 4;
    if (!stack || entry >= kOpCount || stack->ops[entry])
        return;
    for (LayerNode* node = stack->next.Get(); node; node = node->next.Get()) {
        if (node->ops[entry]) {
            stack->ops[entry] = node->ops[entry];
            return;
        }
    }
}

void ResolveAllSlots(const LayerRef& stack)
{
    for (uint32_t entry = 0; entry < kOpCount; ++entry)
        ResolveSlot(stack, entry * 4);
}

void ReplaceSlotInStack(const LayerRef& stack, const LayerOps* oldOps, const LayerOps* newOps, uint32_t op)
{
    const uint32_t entry = op / 4;
    if (!oldOps || !newOps || entry >= kOpCount)
        return;
    // Slots are matched by function and not by the node's descriptor, so copies made by
    // ResolveSlot are replaced too.
    for (LayerNode* node = stack.Get(); node; node = node->next.Get())
        if (node->ops[entry] == oldOps->ops[entry])
            node->ops[entry] = newOps->ops[entry];
}

void ReplaceAllSlotsInStack(const LayerRef& stack, const LayerOps* oldOps, const LayerOps* newOps)
{
    if (!oldOps || !newOps)
        return;
    for (uint32_t entry = 0; entry < kOpCount; ++entry)
        ReplaceSlotInStack(stack, oldOps, newOps, entry * 4);
    // The descriptors change as well, so later searches and pops must name newOps.
    for (LayerNode* node = stack.Get(); node; node = node->next.Get())
        if (node->descriptor == oldOps)
            node->descriptor = newOps;
}

void ReplaceAllSlots(const LayerOps* oldOps, const LayerOps* newOps)
{
    ReplaceAllSlotsInStack(GetStack(), oldOps, newOps);
}

void SwapStack(LayerRef& stack)
{
    GetGlobalStackHolder()->Exchange(stack);
}

void DropGlobalStack()
{
    GetGlobalStackHolder()->Clear();
}

// The request has to run before the stack is dropped. If nothing used the stack before, the
// bootstrap layer builds a chain just to serve this request. A later GetStack starts again with a
// bootstrap node.
bool Shutdown()
{
    Request request(kOpShutdown);
    const bool result = Dispatch(GetStack(), request);
    DropGlobalStack();
    return result;
}

// ---- Error slots and records

namespace {

// One per thread. It owns the chain of records, which runs from the newest through older to the
// oldest.
struct ErrorSlot {
    int32_t code;
    int32_t systemError;
    ErrorRecord* record;
};

ThreadLocalStorage::Key gErrorSlotKey;
std::atomic<bool> gReportErrors{true};

constexpr int32_t kMaxRecordDepth = 15;
constexpr size_t kMaxFullText = 4096;

void FreeRecordFields(ErrorRecord* record)
{
    Memory::Free(record->fullText);
    Memory::Free(record->text);
}

void FreeChain(ErrorRecord* record)
{
    while (record) {
        ErrorRecord* older = record->older;
        FreeRecordFields(record);
        Memory::Free(record);
        record = older;
    }
}

void* NewErrorSlot(void*)
{
    return Memory::Allocate(sizeof(ErrorSlot), Memory::kZeroFill);
}

void FreeErrorSlot(void* value)
{
    auto* slot = static_cast<ErrorSlot*>(value);
    if (!slot)
        return;
    FreeChain(slot->record);
    Memory::Free(slot);
}

// The slot is made on a thread's first use. It is null when that fails, so callers check it, and
// the getters then report 0 or no record.
ErrorSlot* GetSlot()
{
    return static_cast<ErrorSlot*>(ThreadLocalStorage::GetOrCreate(&gErrorSlotKey, NewErrorSlot, nullptr, FreeErrorSlot));
}

} // namespace

int32_t GetLastError()
{
    ErrorSlot* slot = GetSlot();
    return slot ? slot->code : 0;
}

void SetLastErrorCode(int32_t code)
{
    if (ErrorSlot* slot = GetSlot())
        slot->code = code;
}

int32_t GetSystemError()
{
    ErrorSlot* slot = GetSlot();
    return slot ? slot->systemError : 0;
}

void SetSystemError(int32_t error)
{
    if (ErrorSlot* slot = GetSlot())
        slot->systemError = error;
}

ErrorRecord* GetErrorRecord()
{
    ErrorSlot* slot = GetSlot();
    return slot ? slot->record : nullptr;
}

// Takes ownership of the record and frees the previous chain, so the record must not be an older
// member of that chain. Null clears the chain; passing the current record again changes nothing.
void SetErrorRecord(ErrorRecord* record)
{
    ErrorSlot* slot = GetSlot();
    if (!slot || slot->record == record)
        return;
    FreeChain(slot->record);
    slot->record = record;
}

// The switch holds for all threads. While it is off, ReportError still stores the code but adds no
// record.
void SetErrorReporting(bool on)
{
    gReportErrors.store(on);
}

bool GetErrorReporting()
{
    return gReportErrors.load();
}

void ReportError(int32_t code, const char* text, int32_t kind)
{
    ErrorSlot* slot = GetSlot();
    if (!slot)
        return;
    slot->code = code;
    if (!gReportErrors.load(std::memory_order_relaxed))
        return;
    if (!text)
        text = "";

    ErrorRecord* newest = slot->record;
    const int32_t depth = newest ? newest->depth + 1 : 0;
    const char* olderFull = newest && newest->fullText ? newest->fullText : "";
    // The 101 extra bytes cover the prefix, both numbers, the line break and the terminator: a
    // text of 5 characters over an older one of 20 gets 126 bytes.
    size_t fullSize = std::strlen(text) + std::strlen(olderFull) + 101;
    if (fullSize > kMaxFullText)
        fullSize = kMaxFullText;
    char* fullText = static_cast<char*>(Memory::Allocate(fullSize, 0));
    char* textCopy = String::Duplicate(text);
    auto* moved = newest ? static_cast<ErrorRecord*>(Memory::Allocate(sizeof(ErrorRecord), 0)) : nullptr;
    ErrorRecord* target = newest ? newest : static_cast<ErrorRecord*>(Memory::Allocate(sizeof(ErrorRecord), 0));
    // All memory is obtained before the chain is touched, so a failure leaves the records as they
    // were, with only the code updated. An existing newest record is still in use and must not be
    // freed here.
    if (!fullText || !textCopy || !target || (newest && !moved)) {
        Memory::Free(fullText);
        Memory::Free(textCopy);
        Memory::Free(moved);
        if (!newest)
            Memory::Free(target);
        return;
    }
    String::Format(fullText, fullSize, "[%d] err=%d text=%s\n%s", depth, code, text, olderFull);

    // The newest record keeps its address: its contents move into a new block behind it.
    if (newest)
        *moved = *newest;
    // The moved copy now owns the old strings and the old link, so overwriting these fields loses
    // nothing. For the first record it is null and ends the chain.
    target->older = moved;
    target->depth = depth;
    target->fullText = fullText;
    target->text = textCopy;
    target->code = code;
    target->kind = kind;
    slot->record = target;

    // Depths 0 to 15 give 16 records. The report with depth 16 makes 17, and the oldest is cut
    // off; depth itself keeps counting up.
    if (depth > kMaxRecordDepth) {
        ErrorRecord* beforeOldest = target;
        while (beforeOldest->older && beforeOldest->older->older)
            beforeOldest = beforeOldest->older;
        FreeChain(beforeOldest->older);
        beforeOldest->older = nullptr;
    }
}

// ---- Handles

Handle* NewHandle(const char* name)
{
    const size_t length = name ? std::strlen(name) : 0;
    // The handle and its name share one block, and the zero fill supplies the terminator. A null
    // name becomes an empty one.
    auto* handle = static_cast<Handle*>(Memory::Allocate(sizeof(Handle) + length + 1, Memory::kZeroFill));
    if (!handle)
        return nullptr;
    new (&handle->info) FileInfo;
    // 0 is a valid descriptor, so the zero fill alone would not mark the handle as unopened.
    handle->descriptor = -1;
    handle->name = reinterpret_cast<char*>(handle + 1);
    if (length)
        std::memcpy(handle->name, name, length);
    handle->info.name = handle->name;
    return handle;
}

// Releases the name along with the handle, but does not close the descriptor.
void FreeHandle(Handle* handle)
{
    Memory::Free(handle);
}

namespace {
// Holds the module's use for the life of the program; its release at exit runs Shutdown.
Using::DeclareModule gFileModule("Vantrell::File", [] { Shutdown(); });
} // namespace

} // namespace Vantrell::File

// ---- The null and bootstrap layers

namespace {

using Vantrell::File::kOpCount;
using Vantrell::File::LayerOps;
using Vantrell::File::LayerRef;
using Vantrell::File::Request;

bool NullEntry(const LayerRef&, Request&)
{
    return false;
}

// Builds the default chain, installs it as the global top when the request came in through
// the global bootstrap node, and runs the request on it. When another thread installed its
// chain first, or the node belongs to a caller's own stack, the request runs on the chain
// just built, which behaves the same.
bool BootstrapEntry(const LayerRef& current, Request& request)
{
    using namespace Vantrell::File;
    LayerRef chain = MakeDefaultChain();
    if (!chain)
        return false;
    // The result does not matter, since the request runs on the local chain either way. Dispatch's
    // own reference keeps the bootstrap node alive while it is replaced, and the holder's lock is
    // free again before the request runs.
    GetGlobalStackHolder()->Replace(current, chain);
    return Dispatch(chain, request);
}

// Every slot is filled, so a request that reaches such a layer ends there instead of falling
// through.
template <bool (*Entry)(const LayerRef&, Request&)>
constexpr LayerOps FillOps()
{
    LayerOps ops{};
    for (uint32_t i = 0; i < kOpCount; ++i)
        ops.ops[i] = Entry;
    return ops;
}

} // namespace

const LayerOps FileStack_Null::Descriptor = FillOps<NullEntry>();
const LayerOps FileStack_Bootstrap::Descriptor = FillOps<BootstrapEntry>();
