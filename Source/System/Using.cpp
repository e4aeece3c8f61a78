/*
 * Keeps counts of module uses in fixed tables and calls a module's shutdown function once its
 * count is zero or less. Lookups by name go through FindOrAddModule, which creates the record on
 * first mention. A dependency edge counts as a use of the module it points to, so shutting one
 * module down can make the next one due in RunDueShutdowns. ScopedUse ties a use to an object's
 * lifetime, and the free functions forward to the single gProcessRegistry.
 */
#include "System/Using.h"

#include <cstdio>
#include <cstdlib>

namespace Vantrell::Using {

namespace {

[[noreturn]] void RegistryFull(const char* table, const char* name)
{
    std::fprintf(stderr, "module registry full: no room in the %s for module \"%s\"\n", table, name ? name : "");
    std::abort();
}

// constinit rejects an initialiser that needs run-time code, so static constructors elsewhere can
// rely on the tables being ready.
constinit Registry gProcessRegistry;

} // namespace

void NoShutdown() {}

uint32_t HashName(const char* name)
{
    uint32_t h = 16777619u;
    if (name) {
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p)
            h = (h ^ *p) * 16777619u;
    }
    // 0 marks an empty slot, so a name hashing to 0 would look unregistered; it becomes 1 instead.
    return h == 0 ? 1 : h;
}

char* Registry::CopyName(const char* name)
{
    if (!name)
        name = "";
    uint32_t length = 0;
    while (name[length])
        ++length;
    // Subtracting from the pool size cannot wrap, as the used part never exceeds it. In an empty
    // pool a name of 1023 characters plus its terminator just fits.
    if (length + 1 > kNamePoolSize - namePoolUsed_)
        RegistryFull("name pool", name);
    char* copy = namePool_ + namePoolUsed_;
    for (uint32_t i = 0; i < length; ++i)
        copy[i] = name[i];
    copy[length] = '\0';
    namePoolUsed_ += length + 1;
    return copy;
}

ModuleRecord* Registry::FindOrAddModule(const char* name)
{
    const uint32_t h = HashName(name);
    // Linear probing: hashes 2 and 66 both start at slot 2, so the later one lands in slot 3.
    // Slots are never emptied and 32 records cannot fill 64 slots, so a probe always meets an
    // empty slot and stops.
    for (uint32_t slot = h % kSlotCount; slots_[slot].hash != 0; slot = (slot + 1) % kSlotCount) {
        if (slots_[slot].hash == h)
            return &records_[slots_[slot].id];
    }
    if (nextId_ >= kRecordCount)
        RegistryFull("module records", name);
    if (usedSlots_ >= kSlotCount)
        RegistryFull("slot table", name);

    const uint16_t id = nextId_++;
    ModuleRecord& record = records_[id];
    record.name = CopyName(name);
    record.id = id;
    record.useCount = 0;
    record.shutdown = NoShutdown;
    record.edgeCount = 0;
    record.edges = nullptr;

    uint32_t slot = h % kSlotCount;
    while (slots_[slot].hash != 0)
        slot = (slot + 1) % kSlotCount;
    slots_[slot].hash = h;
    slots_[slot].id = id;
    ++usedSlots_;
    return &record;
}

ModuleRecord* Registry::AddUse(const char* name)
{
    ModuleRecord* record = FindOrAddModule(name);
    ++record->useCount;
    return record;
}

void Registry::ReleaseUse(const char* name)
{
    // A name not seen before is registered here, drops to -1 and is retired at once with
    // NoShutdown.
    --FindOrAddModule(name)->useCount;
    RunDueShutdowns();
}

void Registry::AddDependency(const char* user, const char* used)
{
    ModuleRecord* userRecord = FindOrAddModule(user);
    ModuleRecord* usedRecord = FindOrAddModule(used);
    // tail ends on the null link to fill, either the record's own head or the last edge's next, so
    // an empty list needs no special case.
    UseEdge** tail = &userRecord->edges;
    for (; *tail; tail = &(*tail)->next) {
        if ((*tail)->usedId == usedRecord->id)
            return;
    }
    if (nextEdge_ >= kEdgeCount)
        RegistryFull("use edges", user);
    UseEdge* edge = &edges_[nextEdge_++];
    edge->usedId = usedRecord->id;
    edge->next = nullptr;
    *tail = edge;
    ++userRecord->edgeCount;
    ++usedRecord->useCount;
}

ModuleRecord* Registry::Declare(const char* name, ShutdownFunction shutdown)
{
    ModuleRecord* record = AddUse(name);
    record->shutdown = shutdown ? shutdown : NoShutdown;
    return record;
}

void Registry::RunDueShutdowns()
{
    // Dropping edges can make a module in an earlier slot due. If slot 5 uses slot 2, the first
    // pass shuts down 5, the second 2, and the third finds nothing and ends.
    bool changed;
    do {
        changed = false;
        for (uint32_t slot = 0; slot < kSlotCount; ++slot) {
            if (slots_[slot].hash == 0)
                continue;
            ModuleRecord& record = records_[slots_[slot].id];
            if (!record.shutdown || record.useCount > 0)
                continue;
            // Cleared first: a shutdown that re-enters the registry never runs itself again.
            const ShutdownFunction shutdown = record.shutdown;
            record.shutdown = nullptr;
            shutdown();
            // Dropped only after shutdown() returns, so the modules it uses are still up while it
            // runs.
            for (UseEdge* edge = record.edges; edge; edge = edge->next)
                --records_[edge->usedId].useCount;
            record.edgeCount = 0;
            record.edges = nullptr;
            changed = true;
        }
    } while (changed);
}

Registry& ProcessRegistry() { return gProcessRegistry; }

ModuleRecord* FindOrAddModule(const char* name) { return gProcessRegistry.FindOrAddModule(name); }
ModuleRecord* AddUse(const char* name) { return gProcessRegistry.AddUse(name); }
void ReleaseUse(const char* name) { gProcessRegistry.ReleaseUse(name); }
void AddDependency(const char* user, const char* used) { gProcessRegistry.AddDependency(user, used); }
void RunDueShutdowns() { gProcessRegistry.RunDueShutdowns(); }

ScopedUse::ScopedUse(const char* name, ShutdownFunction shutdown) : name_(name)
{
    gProcessRegistry.Declare(name, shutdown);
}

ScopedUse::~ScopedUse() { gProcessRegistry.ReleaseUse(name_); }

DeclareModule::DeclareModule(const char* name, ShutdownFunction shutdown) : ScopedUse(name, shutdown)
{
    gProcessRegistry.AddDependency(name, "Vantrell::Memory");
    gProcessRegistry.AddDependency(name, "Vantrell::ThreadLocalStorage");
}

namespace {

// The global-use module: no shutdown work, uses files and memory.
struct GlobalUseDeclaration {
    // The member is built before the constructor body, so the module already holds its use when
    // the edges are added.
    ScopedUse use{kGlobalUse, NoShutdown};
    GlobalUseDeclaration()
    {
        gProcessRegistry.AddDependency(kGlobalUse, "Vantrell::File");
        gProcessRegistry.AddDependency(kGlobalUse, "Vantrell::Memory");
    }
};

GlobalUseDeclaration gGlobalUse;

} // namespace

} // namespace Vantrell::Using
