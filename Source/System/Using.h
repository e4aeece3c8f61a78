#pragma once
// Module-use registry: counts the uses of each core module by name, records which module
// uses which, and runs a module's shutdown once nothing uses it, in dependency order.
//
// The process-wide registry lives in constant-initialised static storage and is never
// freed, so modules may declare themselves during static initialisation in any order and
// release their uses during static destruction. No lock guards it: declarations run before
// threads start, and run-time users take and drop uses on one thread.
#include <cstdint>

namespace Vantrell::Using {

using ShutdownFunction = void (*)();

// The shutdown function of a module without shutdown work.
void NoShutdown();

struct UseEdge {
    uint16_t usedId = 0;
    UseEdge* next = nullptr;
};

struct ModuleRecord {
    const char* name = nullptr;         // in the registry's name pool
    uint16_t id = 0;                    // index of the record
    int16_t useCount = 0;               // may go below 0; due like 0
    ShutdownFunction shutdown = nullptr; // null once the module has shut down
    uint16_t edgeCount = 0;             // number of modules this one uses
    UseEdge* edges = nullptr;
};

struct ModuleSlot {
    uint32_t hash = 0; // 0: empty slot
    uint16_t id = 0;
};

// 32-bit hash of a module name (FNV-1a with the FNV prime as start value); never 0.
// Modules with the same hash are one module.
uint32_t HashName(const char* name);

// The registry's logic over its fixed tables. Registering more than the tables hold stops
// the program with a message on stderr.
class Registry {
public:
    static constexpr uint32_t kSlotCount = 64;
    static constexpr uint32_t kRecordCount = 32;
    static constexpr uint32_t kEdgeCount = 128;
    static constexpr uint32_t kNamePoolSize = 1024;

    constexpr Registry() = default;
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // The module's record, created on first mention (a null name counts as "").
    ModuleRecord* FindOrAddModule(const char* name);
    ModuleRecord* AddUse(const char* name);
    // Drops one use, then runs the shutdowns that became due.
    void ReleaseUse(const char* name);
    // Records once per pair that `user` uses `used`; that counts as one use of `used`.
    void AddDependency(const char* user, const char* used);
    // Takes a use and sets the shutdown function (null: no shutdown work); a module that
    // has already shut down may be declared again this way.
    ModuleRecord* Declare(const char* name, ShutdownFunction shutdown);
    // Passes over the slots until none changes anything; each due module (use count 0 or
    // less, not yet shut down) is shut down and then drops its uses of other modules.
    void RunDueShutdowns();

    uint32_t UsedSlotCount() const { return usedSlots_; }
    uint32_t ModuleCount() const { return nextId_; }
    uint32_t EdgesUsed() const { return nextEdge_; }
    const ModuleSlot& Slot(uint32_t index) const { return slots_[index]; }
    ModuleRecord* Record(uint16_t id) { return &records_[id]; }

private:
    char* CopyName(const char* name);

    ModuleSlot slots_[kSlotCount] = {};
    uint32_t usedSlots_ = 0;
    ModuleRecord records_[kRecordCount] = {};
    uint16_t nextId_ = 0;
    UseEdge edges_[kEdgeCount] = {};
    uint32_t nextEdge_ = 0;
    char namePool_[kNamePoolSize] = {};
    uint32_t namePoolUsed_ = 0;
};

// The process-wide registry that the functions below work on.
Registry& ProcessRegistry();

ModuleRecord* FindOrAddModule(const char* name);
ModuleRecord* AddUse(const char* name);
void ReleaseUse(const char* name);
void AddDependency(const char* user, const char* used);
void RunDueShutdowns();

// Holds one use of a module for its lifetime and sets the module's shutdown function.
// The name must outlive the object (normally a string literal).
class ScopedUse {
public:
    ScopedUse(const char* name, ShutdownFunction shutdown);
    ~ScopedUse();
    ScopedUse(const ScopedUse&) = delete;
    ScopedUse& operator=(const ScopedUse&) = delete;

    const char* Name() const { return name_; }

private:
    const char* name_;
};

// A module declaration that also records the module's use of "Vantrell::Memory" and
// "Vantrell::ThreadLocalStorage".
class DeclareModule : public ScopedUse {
public:
    DeclareModule(const char* name, ShutdownFunction shutdown);
};

// Name of the module that long-lived users of both files and memory take a use of.
inline constexpr const char* kGlobalUse = "Vantrell::Using::GlobalUse";

} // namespace Vantrell::Using
