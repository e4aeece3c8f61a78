#pragma once
// The archive library's per-file I/O stack.
//
// Every file that the library reads or writes (a member of an archive, the disk file that
// holds an archive, a file held in memory, an entry being written into an archive) is an
// IOUnit: a file record, a stack of layers and a position. A request (IORequest) starts at the
// top layer and travels down; a layer's entry for the request code either answers it or passes
// it on to the layers below. A layer that has no entry for a code does not take part in that
// request, which then goes to the next layer that has one.
//
// Stacks are built once per layer mask by the process-wide IOStackManager and shared by every
// file with that mask; the per-file state of each layer lives in the file record.
//
// Layers from top to bottom (mask bit: layer):
//   0x200   repair layer (answers get-size from the file record)
//   0x8     checksum keeper (running CRC-32 + MD5 of a file read or written in order)
//   0x4000  block aligner (widens range queries to whole blocks of the file's block map)
//   -       offset shifter (adds the file's base offset; left out with 0x8000)
//   0x100   block cache (its own table word is 0x80) above the write verifier (0x100)
//   0x2     callback sink (bottom: writes handed to a sink object)
//   0x4     buffer holder (bottom: the file is a byte buffer in memory)
//   0x10    unit (bottom: the file lies inside another I/O unit)
//   0x1     file (bottom: a file of the core file stack)
// A stack normally has one bottom layer; the first one present answers.
//
// Requests on one file must not run on two threads at once; different files (even over the
// same disk file) may.
#include "System/Buffers.h"
#include "System/Containers.h"
#include "System/File.h"
#include "System/Hash.h"
#include "System/Lock.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

class SparseValueTable;
class HSFile;

namespace Vantrell::Tessar {
class TsrFile;
}

namespace System_Tessar {

// ---- Request codes: the byte position of the entry in a layer table.
inline constexpr uint32_t kRequestOpen = 8;
inline constexpr uint32_t kRequestRelease = 12;   // the file object goes away
inline constexpr uint32_t kRequestRead = 16;
inline constexpr uint32_t kRequestWrite = 20;
inline constexpr uint32_t kRequestClose = 24;     // finish writing
inline constexpr uint32_t kRequestGetSize = 28;
inline constexpr uint32_t kRequestSetSize = 32;
inline constexpr uint32_t kRequestFlush = 36;     // hand written data to the device
inline constexpr uint32_t kRequestSync = 40;      // forget what is known of the file (the medium changed)
inline constexpr uint32_t kRequestFreeBlocks = 44; // give up cached block memory
inline constexpr uint32_t kRequestQueryRange = 48;
inline constexpr uint32_t kEntryCount = 11;

constexpr uint32_t EntryIndex(uint32_t code) { return (code - kRequestOpen) / 4; }

// ---- Layer mask bits
inline constexpr uint32_t kLayerFile = 0x1;
inline constexpr uint32_t kLayerSink = 0x2;
inline constexpr uint32_t kLayerBuffer = 0x4;
inline constexpr uint32_t kLayerChecksum = 0x8;
inline constexpr uint32_t kLayerUnit = 0x10;
inline constexpr uint32_t kLayerCacheWord = 0x80;     // the block cache table's own word
inline constexpr uint32_t kLayerCacheVerify = 0x100;  // block cache + write verifier
inline constexpr uint32_t kLayerRepair = 0x200;
inline constexpr uint32_t kLayerAligner = 0x4000;
inline constexpr uint32_t kLayerNoShifter = 0x8000;

// Flags of an open request (IORequest::flags).
// The file layer takes over FileRecord::handle, and FileRecord::fileStack when it is set (the
// other bits are the file-stack open mode).
inline constexpr uint32_t kOpenAdoptHandle = 0x80000000u;

struct IORequest;
struct IOLayer;
struct FileRecord;
struct IOUnit;

// An entry gets the layer that holds it (whose next layer continues the request).
using IOEntry = bool (*)(const IOLayer* position, IORequest& request);

// A layer table: its bit, the link to the layer below once copied into a stack, and one entry
// per request code 8 to 48 (null: the layer does not take part).
struct IOLayer {
    uint32_t mask;
    const IOLayer* next;
    IOEntry entries[kEntryCount];
};

struct IORequest {
    uint32_t code = 0;
    FileRecord* file = nullptr;
    uint32_t flags = 0;
    void* buffer = nullptr;
    int64_t position = 0; // or a size
    uint32_t length = 0;  // asked for on input, done on output
};

// ---- The sink below a file written into an archive (or anywhere else).

// Writes length bytes at position; true when all were taken.
using SinkWrite = bool (*)(void* context, const void* buffer, int64_t position, uint32_t length);

class IOSink {
public:
    virtual ~IOSink() = default;
    // Adjusts a range query (the file lies at some place of the sink's storage).
    virtual bool QueryRange(int64_t* position, uint32_t* length, bool flag) = 0;
    // The file is finished.
    virtual bool Close() = 0;
    // The file grows to newSize; the answer is the set-size request's result.
    virtual bool Grow(FileRecord* file, int64_t newSize) = 0;
};

// Told about a failed write (the request fails whatever it answers).
class IOErrorHandler {
public:
    virtual ~IOErrorHandler() = default;
    virtual bool OnWriteError(FileRecord* file, const void* buffer, int64_t position) = 0;
};

// ---- Layer states

struct ChecksumState;
using ChecksumUpdate = void (*)(Vantrell::Hash::FileChecksum* record, const void* data, size_t length);
using ChecksumFinish = bool (*)(FileRecord* file, ChecksumState* state);

// The checksum keeper's state: the checksum, whose count is the hashed position (every byte
// before it has been hashed, in order), the end (the file's size), and the two functions.
struct ChecksumState {
    Vantrell::Hash::FileChecksum sum;
    uint64_t end;
    ChecksumUpdate update;
    ChecksumFinish finish;
};

// The three finishers: CRC-32 and MD5, MD5 only, CRC-32 only. Each stores its values in the
// file record and then calls the record's attribute callback (the archive rewrites the file's
// entry); its answer is the finisher's. The CRC-only finisher goes with the CRC-only update.
bool FinishChecksumCrcMd5(FileRecord* file, ChecksumState* state);
bool FinishChecksumMd5(FileRecord* file, ChecksumState* state);
bool FinishChecksumCrc(FileRecord* file, ChecksumState* state);

struct BlockCacheState;
struct WriteVerifyState;

// Called by the checksum finishers once the file's CRC-32 and MD5 are known.
using AttributeCallback = bool (*)(void* context, FileRecord* file);

// ---- The file record: what the layers of one file share.
struct FileRecord {
    int64_t size = 0;          // the file's size as the sink and repair layers report it
    int64_t writePosition = 0; // where the sink takes the next write
    int64_t baseOffset = 0;    // where the file's data starts below the offset shifter

    IOSink* sink = nullptr;
    SinkWrite sinkWrite = nullptr;
    void* sinkContext = nullptr;
    IOErrorHandler* errorHandler = nullptr;

    Vantrell::File::Handle* handle = nullptr; // the file layer's file on the core file stack
    bool ownsHandle = false;                  // closed by the release
    Vantrell::File::LayerRef fileStack;       // the chain the file layer sends its requests to
    IOUnit* parent = nullptr;                 // the unit layer's outer unit (not owned)

    // One state per layer, made by its open and freed by its release.
    ChecksumState* checksum = nullptr;
    Vantrell::Util::Buffer* buffer = nullptr;
    BlockMappedBuffer* blockMap = nullptr;
    BlockCacheState* cache = nullptr;
    WriteVerifyState* verify = nullptr;

    // Set by the opener before the open request.
    ChecksumUpdate checksumUpdate = nullptr; // with a finisher: the checksum keeper keeps a checksum
    ChecksumFinish checksumFinish = nullptr;
    uint32_t alignBlockSize = 0;             // with the aligner: the block map's block size
    uint64_t alignTotalSize = 0;             // and the file's total size

    // Filled by the checksum finishers.
    uint32_t crc = 0;
    uint8_t md5[16] = {};
    AttributeCallback onAttributes = nullptr;
    void* attributesContext = nullptr;
};

// ---- The process-wide stack manager

class IOStackManager {
public:
    // One built stack per mask; the chain of layer copies hangs from `top`.
    struct Entry {
        uint32_t mask;
        IOLayer* top;
        std::atomic<Entry*> next;
    };

    // The manager, made on first use; declares the module "System_Tessar::IOStackManager"
    // with Destroy as its shutdown.
    static IOStackManager* Create();
    // Deletes the manager (its stacks, its mutex, its use of "Vantrell::Memory").
    static void Destroy();

    // The stack for the mask: the layer tables whose bits are set, one above the other, each
    // linked to the one below; its mask is the union of their bits. Built on first request,
    // shared afterwards; null only when memory runs out.
    const IOLayer* GetStack(uint32_t mask);

    ~IOStackManager();
    IOStackManager(const IOStackManager&) = delete;
    IOStackManager& operator=(const IOStackManager&) = delete;

private:
    IOStackManager();
    Vantrell::Lock::Mutex mutex_;
    std::atomic<Entry*> first_{nullptr};
};

// Frees the entries that follow the given one (the last first) and the entry's chain of
// layer copies, and clears both links; the entry itself belongs to its owner.
void FreeNodeTree(IOStackManager::Entry* entry);

// The stack mask's union of layer bits (what GetStack reports for a built stack).
uint32_t StackMask(const IOLayer* top);

// ---- Sending requests

// Runs the request from `top` down: the first layer with an entry for the code answers. When
// none takes part, open and release succeed (there is nothing to set up or free) and every
// other request fails.
bool SendRequest(const IOLayer* top, IORequest& request);
// For use inside an entry: continues the request below `position`; false when no layer below
// takes part.
bool PassOn(const IOLayer* position, IORequest& request);

// ---- The unit: a file record over a stack, with a position.

// Reads and writes of a file above its stack (the sector code of an archive member). The
// unit's reads and writes go to the handler when it has one, else straight into the stack.
class IOHandler {
public:
    // Releases the archive file object the handler holds, if any.
    virtual ~IOHandler();
    virtual bool Read(IOUnit& unit, void* buffer, int64_t position, uint32_t length, uint32_t* count) = 0;
    virtual bool Write(IOUnit& unit, const void* buffer, int64_t position, uint32_t length) = 0;
    // The three operations the sector code reaches through its callbacks (CallHandler*):
    // a sector delivered by the sector reader, stored bytes fetched for it, and a finished
    // sector to store. Each gets the position, the count (in: asked, out: done), the buffer and
    // its length.
    virtual bool DeliverSector(int64_t position, uint32_t* count, void* buffer, uint32_t length);
    virtual bool FetchStored(int64_t position, uint32_t* count, void* buffer, uint32_t length);
    virtual bool StoreSector(int64_t position, uint32_t* count, void* buffer, uint32_t length);
    // Request 48 on a unit whose reads the handler serves: maps a range of what the unit reads
    // to the range of the backing file that holds it. The base asks the unit's layers.
    virtual bool MapRange(IOUnit& unit, int64_t* position, uint32_t* length, uint32_t flag);

    // An archive file object the handler holds a reference to (the file it reads from).
    Vantrell::Tessar::TsrFile* heldFile = nullptr;
};

struct IOUnit {
    FileRecord file;
    const IOLayer* stack = nullptr;
    int64_t position = 0;
    IOHandler* handler = nullptr; // not owned

    IOUnit() = default;
    IOUnit(const IOUnit&) = delete;
    IOUnit& operator=(const IOUnit&) = delete;

    // Takes the manager's stack for the mask and sends the open request (buffer and flags go
    // to the layers: the file layer opens the path in `buffer` with the file-stack mode in
    // `flags`, or adopts the record's handle with kOpenAdoptHandle; the buffer holder attaches
    // the ByteBuffer in `buffer`). False leaves the unit unopened.
    bool Open(uint32_t mask, void* buffer = nullptr, uint32_t flags = 0);
    // The same on a stack built elsewhere (it must outlive the unit).
    bool OpenStack(const IOLayer* top, void* buffer = nullptr, uint32_t flags = 0);
    // Sends the release request (once); every layer frees its state.
    bool Release();
    bool IsOpen() const { return stack != nullptr; }

    bool ReadAt(void* buffer, int64_t offset, uint32_t length, uint32_t* count);
    bool WriteAt(const void* buffer, int64_t offset, uint32_t length);
    // At the position, which then advances by what was done.
    bool Read(void* buffer, uint32_t length, uint32_t* count);
    bool Write(const void* buffer, uint32_t length);
    // Origins 0 start, 1 current, 2 end; a position before the start becomes 0.
    void Seek(int64_t offset, uint32_t origin);
    // -1 on failure.
    int64_t GetSize();
    bool SetSize(int64_t size);
    bool Close();
    bool Flush();
    bool Sync();
    bool FreeBlocks();
    // Sends request 48: the range comes back adjusted (widened to blocks, moved to where the
    // data lies below).
    bool QueryRange(int64_t* position, uint32_t* length, uint32_t flag);
    // The same request sent to the layers only, past the handler.
    bool QueryLayers(int64_t* position, uint32_t* length, uint32_t flag);

    // The same operations on the unit of an open file handle. GetSize and its two forms answer
    // -1 (GetSizeLow: its low 32 bits) without a unit; Seek does nothing without one.
    static int64_t GetSize(HSFile* file);
    static int64_t GetSizeEntry(HSFile* file);
    static uint32_t GetSizeLow(HSFile* file);
    static void Seek(HSFile* file, int64_t offset, uint32_t origin);
    static bool SetSize(HSFile* file, int64_t size);
    static bool Write(HSFile* file, const void* buffer, uint32_t length);
    static bool WriteAt(HSFile* file, const void* buffer, int64_t offset, uint32_t length);
    static bool ReadAt(HSFile* file, void* buffer, int64_t offset, uint32_t length, uint32_t* count);
    static bool QueryRange(HSFile* file, int64_t* offset, uint32_t* length, uint32_t flag);

    // Sends a read (16) for the request's file to the layers below `position`.
    static bool ReadRequest(const IOLayer* position, const IORequest& request, void* destination,
                            int64_t offset, uint32_t length, uint32_t* count);
    static bool WriteRequest(const IOLayer* position, const IORequest& request, const void* source,
                             int64_t offset, uint32_t length);
};

// The callbacks the sector code hands out: each calls one operation of the IOHandler given as
// context.
bool CallHandlerDeliver(void* handler, int64_t position, uint32_t* count, void* buffer, uint32_t length);
bool CallHandlerFetch(void* handler, int64_t position, uint32_t* count, void* buffer, uint32_t length);
bool CallHandlerStore(void* handler, int64_t position, uint32_t* count, void* buffer, uint32_t length);

// ---- Layer tables (for tests and for stacks built by hand)
extern const IOLayer kRepairLayer;
extern const IOLayer kChecksumLayer;
extern const IOLayer kAlignerLayer;
extern const IOLayer kShifterLayer;
extern const IOLayer kBlockCacheLayer;
extern const IOLayer kWriteVerifyLayer;
extern const IOLayer kSinkLayer;
extern const IOLayer kBufferLayer;
extern const IOLayer kUnitLayer;
extern const IOLayer kFileLayer;

// Block cache and verifier geometry.
inline constexpr uint32_t kCacheBlockSize = 1048576;
inline constexpr uint32_t kCacheAlignment = 65536;
inline constexpr uint32_t kCacheEntries = 4;

// The block cache's state (IOAlignUnit), exposed for tests.
struct BlockCacheState {
    int64_t base;
    int64_t cachedSize; // the file's size above this layer, dirty blocks included
    int64_t storedSize; // how far the layers below hold the file's data
    uint32_t blockSize;
    uint8_t wholeBlocks; // runs of whole blocks go down in one request
    uint8_t directEnd;   // a read or write that reaches the end goes down unpadded
    uint32_t alignment;
    uint8_t noFlush;     // no write-back of the whole cache before direct writes
    uint32_t entryCount;
    Vantrell::Util::BlockCacheEntry* entries; // `single` or a heap array
    Vantrell::Util::BlockCacheEntry single;
    uint8_t* alignedStart;
    uint8_t* memory;     // as allocated; null until the first block access
};

struct WriteVerifyState {
    SparseValueTable* table;
    int64_t base;
    uint32_t blockSize;
    int64_t size;
};

} // namespace System_Tessar

using System_Tessar::IOUnit;
