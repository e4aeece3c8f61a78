#pragma once
// OVERVIEW
// Block bitfields of partial files and the factories that make them.
//
// Every partial file keeps one bit per 16384-byte block (bit n in byte n / 8 at bit n % 8,
// low bit first). Partial files never allocate their bitfield themselves: they ask the
// process-wide factory. The built-in LocalBitfieldFactory hands out private arrays; the
// SharedLocalityFactory, which core start-up installs, makes every opener of one data file
// on the machine share one array through a named shared-memory object (SharedMapping), so
// that two processes streaming the same file see the same presence bits.
//
// Bits are always changed with atomic read-modify-write operations (SetBit, ClearBit), in
// every process, so concurrent writers never lose each other's bits.
#include <atomic>
#include <cstdint>
#include <string>

namespace Vantrell::Storage {

// A bitfield record: made and released only by a factory.
struct Bitfield {
    using ReleaseFunction = bool (*)(void* owner);

    uint8_t* data = nullptr;
    uint32_t bits = 0;
    uint32_t bytes = 0;          // (bits + 7) / 8
    void* owner = nullptr;       // what the release function frees
    ReleaseFunction release = nullptr;
    // Set when the bytes belong to a shared object that another live process had already
    // filled: the opener must not overwrite them with what it read from disk.
    bool joined = false;
};

inline bool TestBit(const Bitfield* field, uint32_t n)
{
    return (std::atomic_ref<uint8_t>(field->data[n >> 3]).load(std::memory_order_relaxed) >> (n & 7)) & 1;
}
inline void SetBit(Bitfield* field, uint32_t n)
{
    std::atomic_ref<uint8_t>(field->data[n >> 3]).fetch_or(uint8_t(1u << (n & 7)), std::memory_order_relaxed);
}
inline void ClearBit(Bitfield* field, uint32_t n)
{
    std::atomic_ref<uint8_t>(field->data[n >> 3]).fetch_and(uint8_t(~(1u << (n & 7))), std::memory_order_relaxed);
}
// True when bits first..last (inclusive) are all set; true for an empty field.
bool AllBitsSet(const Bitfield* field, uint32_t first, uint32_t last);
uint32_t CountBits(const Bitfield* field);
// Sets every bit (the spare bits of the last byte stay 0).
void SetAllBits(Bitfield* field);
// Copies the bytes atomically, byte by byte, into or out of a field that others may change.
void CopyIntoField(Bitfield* field, const uint8_t* source, uint32_t bytes);
void CopyOutOfField(const Bitfield* field, uint8_t* target, uint32_t bytes);

class IBitfieldFactory {
public:
    virtual ~IBitfieldFactory() = default;
    // A bitfield shared by every opener of the file, filled from `source` when this process
    // is its first user; null when sharing is not possible (the caller keeps `source`).
    virtual Bitfield* CreateForFile(const char* path, uint64_t bits, Bitfield* source) = 0;
    // A private zero-filled bitfield; null when memory is short or bits exceed 32 bits.
    virtual Bitfield* Create(uint64_t bits) = 0;
    // Calls the record's release function with its owner and frees the record.
    virtual void Destroy(Bitfield* field) = 0;
};

class LocalBitfieldFactory : public IBitfieldFactory {
public:
    Bitfield* CreateForFile(const char* path, uint64_t bits, Bitfield* source) override;
    Bitfield* Create(uint64_t bits) override;
    void Destroy(Bitfield* field) override;
};

class SharedLocalityFactory : public LocalBitfieldFactory {
public:
    Bitfield* CreateForFile(const char* path, uint64_t bits, Bitfield* source) override;
};

// The process-wide factory: the static local instance until start-up installs another.
IBitfieldFactory* GetBitfieldFactory();
LocalBitfieldFactory* GetLocalBitfieldFactory();
// Installs a factory (ownership passes), deleting the previous one unless it is the
// static local instance. Null reinstalls the local instance.
void SetBitfieldFactory(IBitfieldFactory* factory);
// Installs a new SharedLocalityFactory / goes back to the local one.
void InstallSharedFactory();
void RemoveSharedFactory();
// Hands InstallSharedFactory and RemoveSharedFactory to core start-up and shutdown. A
// program calls this before Vantrell::System::Startup: a static registrar inside a static
// library would be dropped by the linker.
void RegisterStorageFactories();

// ---- Shared-memory objects behind shared bitfields
//
// One object per data file and byte count, named "/" + MakePathKey(path, bytes). Layout:
// lock word (int32, the holder's pid or 0), attach count (int32), 64 process-id slots
// (int32, 0 = empty), at offset 264 the start times of the slots' processes (64 x uint64),
// then, at H = 264 rounded up to the page size, the B bitfield bytes. The object is
// exactly H + B bytes long and created with mode 0600.
class SharedMapping {
public:
    static constexpr uint32_t kSlotCount = 64;
    static constexpr uint32_t kSlotsOffset = 8;
    static constexpr uint32_t kStartTimesOffset = 264;

    // 0 failure, 1 this process is the object's only user (its bits are the caller's to
    // fill), 2 joined an object that another live process uses.
    static int Attach(const char* path, uint32_t bytes, SharedMapping** out);
    // Drops one attachment: the process's slot is cleared with its last attachment, and the
    // object's name is removed when no live slot remains. Also the release function of
    // shared bitfields. Null is ignored.
    static bool Detach(void* mapping);
    // Unmaps, closes and frees; true when every step succeeded.
    static bool Release(SharedMapping* mapping);

    const std::string& Name() const { return name_; }
    uint8_t* Data() const { return data_; }
    uint32_t Bytes() const { return bytes_; }
    int Descriptor() const { return descriptor_; }
    // The header size H for this machine's page size.
    static size_t HeaderSize();
    // Takes the object's header lock (an exclusive flock on the descriptor, the pid in the
    // lock word) and drops it again.
    bool LockHeader(int32_t pid);
    void UnlockHeader();

private:
    std::string name_;
    uint32_t bytes_ = 0;
    int descriptor_ = -1;
    uint8_t* data_ = nullptr;
    uint8_t* header_ = nullptr;
    size_t dataLength_ = 0;
    size_t headerLength_ = 0;

    int32_t* LockWord() const { return reinterpret_cast<int32_t*>(header_); }
    int32_t* AttachCount() const { return reinterpret_cast<int32_t*>(header_ + 4); }
    int32_t* Slots() const { return reinterpret_cast<int32_t*>(header_ + kSlotsOffset); }
    uint64_t* StartTimes() const { return reinterpret_cast<uint64_t*>(header_ + kStartTimesOffset); }
    bool HeaderIsSound() const;
    friend struct SharedMappingOps;
};

} // namespace Vantrell::Storage

namespace Vantrell::Lock {

// The lock of a shared object's header: an exclusive flock on the object's descriptor
// (the kernel drops it when the holder dies), with the holder's pid in the lock word for
// readers of the header.
class InterprocessLock {
public:
    static bool Acquire(InterprocessLock* lock, int32_t pid, Storage::SharedMapping* mapping);
    void ReleaseLock();

private:
    int32_t pid_ = 0;
    Storage::SharedMapping* mapping_ = nullptr;
};

} // namespace Vantrell::Lock
